// Where the slave camera's picture goes over the main camera's picture so that a scene detail
// shows at the same size in both: sized by the ratio of the two fields of view, centred, shifted
// by a fixed offset plus one interpolated from a calibration table keyed by the main camera's
// horizontal field of view, and cropped to its centre when the slave camera sees wider.
// Stateless; the fields of view come from the pictures' metadata ("hfov_deg", "vfov_deg").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algomanager/IAlgoPlugin.hpp"
#include "vision/VisionPicture.hpp"

namespace fusion_algo {

class FusionOverlayPlanner {
 public:
  // One camera's field of view; the other fields mean nothing unless `valid`.
  struct FovInfo {
    double hfovDeg = 0.0;
    double vfovDeg = 0.0;
    double tanHalfH = 0.0;
    double tanHalfV = 0.0;
    double linearTan = 0.0;     // sqrt(tanHalfH * tanHalfV)
    double tanPerPixelX = 0.0;  // image-plane extent of one pixel column at unit distance
    double tanPerPixelY = 0.0;
    bool valid = false;
  };

  struct PictureState {
    bool present = false;
    bool hasMetadata = false;
    vision::VisionPicture::BaseMetadata metadata;  // kept for the caller
    int32_t width = 0;
    int32_t height = 0;
    uint64_t timestamp = 0;
    FovInfo fov;
  };

  // Extra inset shift (fractions of the main picture) measured at a main horizontal field of view.
  struct CalibrationPoint {
    double hfovDeg = 0.0;
    double offsetX = 0.0;
    double offsetY = 0.0;
  };

  struct Options {
    double opacity = 0.92;
    double offsetX = 0.0;
    double offsetY = 0.0;
    std::vector<CalibrationPoint> calibration;  // ascending, distinct hfovDeg
  };

  // Part of the slave picture, fractions of it: top-left corner, width, height.
  struct CropRect {
    bool enabled = false;
    double x = 0.0;
    double y = 0.0;
    double w = 1.0;
    double h = 1.0;
  };

  struct Hint {
    std::string mode = "detail";  // "detail", "context" or "hidden"
    std::string reason = "ok";    // "ok", "missing_slave_picture" or "missing_fov_metadata"
    double linearFovScale = 1.0;  // slave linearTan / main linearTan
    double x = 0.0;               // inset top-left corner and size, fractions of the main picture
    double y = 0.0;
    double w = 0.24;
    double h = 0.24;
    double opacity = 0.0;
    double offsetX = 0.0;  // total shift applied: fixed offset plus calibration
    double offsetY = 0.0;
    double hfovDeg = 0.0;  // main horizontal field of view used for the calibration look-up
    CropRect crop;
  };

  struct Plan {
    Hint hint;
    PictureState main;
    PictureState slave;
  };

  // pictures[0] is the main picture, pictures[1] (when present) the slave picture.
  Plan plan(const AlgoPictureList& pictures, const Options& options) const;

  static FovInfo readFov_(const std::shared_ptr<vision::VisionPicture>& picture);
  static PictureState readPictureState_(const std::shared_ptr<vision::VisionPicture>& picture);
  // Fraction of the main picture's width and height the slave picture covers at the main
  // picture's angle per pixel, each within 0.01..8.
  static std::pair<double, double> computePhysicalOverlaySize_(
      const FovInfo& main, const FovInfo& slave, int32_t mainWidth, int32_t mainHeight,
      int32_t slaveWidth, int32_t slaveHeight);
  static CropRect computeFitCropForProjectedSize_(double projectedW, double projectedH);
  static void clampCrop_(CropRect& crop);
  // Linear between neighbouring points, extended linearly beyond the ends; (0, 0) without points
  // or without a usable field of view.
  static std::pair<double, double> interpolateCalibrationOffset_(
      const std::vector<CalibrationPoint>& points, double hfovDeg);
  static void applyOffsetToHint_(Hint& hint, const Options& options);
  static void applyCenterToHint_(Hint& hint);
  static Hint buildHiddenHint_(const PictureState& state, const std::string& reason,
                               const std::string& mode);

 private:
  static FovInfo fovFromMetadata_(const vision::VisionPicture::BaseMetadata& metadata,
                                  uint32_t width, uint32_t height);
};

}  // namespace fusion_algo
