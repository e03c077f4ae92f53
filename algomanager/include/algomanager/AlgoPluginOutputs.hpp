// Builders of the payloads the tracker, detector and stabilisation plugins write, so every writer
// produces the same member names, order and kinds, and the reader of "detection.v1" beside its
// writer, so every consumer walks the payload the same way. Header-only, part of
// algomanager::plugin_support.
#pragma once

#include <utility>

#include "SwJsonArray.h"
#include "SwJsonObject.h"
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

// Whether a stored payload names a "detections" member at all (of any kind): a consumer looking
// back over earlier frames stops at the first that does.
inline bool hasDetectionList(const SwJsonObject& payload) {
  return !payload.empty() && payload.contains("detections");
}

// The "detections" list of a stored "detection.v1" payload, or null when the payload has none or
// the member is not a list. An empty list is still a list: its producer reported no target.
inline const SwJsonArray* detectionList(const SwJsonObject& payload) {
  if (payload.empty()) return nullptr;
  const auto it = payload.find("detections");
  if (it == payload.end() || !it->second.isArray()) return nullptr;
  return &it->second.toArray();
}

// Calls visit(const SwJsonObject&) for each element of the list that is an object, in order,
// while it returns true; other elements are skipped. The members ("x", "y", "w", "h", "class_id",
// "tracker_id", "score", "class_name", "class_info") are read by each consumer for its own use:
// pixels or fractions, ids and scores of any JSON kind.
template <typename Visit>
void forEachDetection(const SwJsonObject& payload, Visit&& visit) {
  const SwJsonArray* list = detectionList(payload);
  if (list == nullptr) return;
  for (const SwJsonValue& item : *list) {
    if (!item.isObject()) continue;
    if (!visit(item.toObject())) return;
  }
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
