// Builders of the payloads the tracker, detector and stabilisation plugins write, so every writer
// produces the same member names, order and kinds. Header-only, part of
// algomanager::plugin_support.
#pragma once

#include <utility>

#include "algomanager/IAlgoPlugin.hpp"

namespace algo_out {

// "detection.v1": {"detections": [{"x", "y", "w", "h", "class_id", "class_name", "class_info",
// "tracker_id", "score"}, ...]}, one element per detection in result order.
inline AlgoOutput detections(const DetectionResult& result) {
  AlgoArray list;
  list.reserve(result.detections.size());
  for (const DetectionResult::Det& d : result.detections) {
    list.push_back(AlgoValue::object({{"x", d.x},
                                      {"y", d.y},
                                      {"w", d.w},
                                      {"h", d.h},
                                      {"class_id", d.class_id},
                                      {"class_name", d.class_name},
                                      {"class_info", d.class_info},
                                      {"tracker_id", d.tracker_id},
                                      {"score", static_cast<double>(d.score)}}));
  }
  return {"detection.v1", AlgoValue::object({{"detections", AlgoValue::array(std::move(list))}})};
}

// "gimbal_preposition.v1": the absolute gimbal angles (degrees) that centre a target.
inline AlgoOutput preposition(double targetPanDeg, double targetTiltDeg) {
  return {"gimbal_preposition.v1", AlgoValue::object({{"target_pan_deg", targetPanDeg},
                                                      {"target_tilt_deg", targetTiltDeg}})};
}

// "transformation.v1": the correction of one frame (docs/vision.md, "Transform convention"):
// {"translation_x", "translation_y" (fractions of the frame), "rotation_deg", "translation_x_px",
// "translation_y_px" (pixels), "translation_unit": "normalized"}. Each writer decides how its
// fractions and pixels relate; the values are written as given.
inline AlgoOutput transformation(double translationX, double translationY, double rotationDeg,
                                 double translationXPx, double translationYPx) {
  return {"transformation.v1", AlgoValue::object({{"translation_x", translationX},
                                                  {"translation_y", translationY},
                                                  {"rotation_deg", rotationDeg},
                                                  {"translation_x_px", translationXPx},
                                                  {"translation_y_px", translationYPx},
                                                  {"translation_unit", "normalized"}})};
}

}  // namespace algo_out
