#include "fusion_algo/FusionOverlayPlanner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fusion_algo {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kTiny = std::numeric_limits<double>::min();

bool positiveFinite(double v) {
  return std::isfinite(v) && v > 0.0;
}

}  // namespace

FusionOverlayPlanner::Plan FusionOverlayPlanner::plan(const AlgoPictureList& pictures,
                                                      const Options& options) const {
  Plan plan;
  plan.main = readPictureState_(pictures.empty() ? nullptr : pictures[0]);
  plan.slave = readPictureState_(pictures.size() < 2 ? nullptr : pictures[1]);
  if (!plan.main.present || !plan.slave.present) {
    plan.hint = buildHiddenHint_(plan.main, "missing_slave_picture", "hidden");
    return plan;
  }
  if (!plan.main.fov.valid || !plan.slave.fov.valid) {
    plan.hint = buildHiddenHint_(plan.main, "missing_fov_metadata", "hidden");
    return plan;
  }
  const auto [sx, sy] = computePhysicalOverlaySize_(
      plan.main.fov, plan.slave.fov, std::max(plan.main.width, 1), std::max(plan.main.height, 1),
      std::max(plan.slave.width, 1), std::max(plan.slave.height, 1));
  const double scale = plan.slave.fov.linearTan / std::max(plan.main.fov.linearTan, kTiny);
  Hint& hint = plan.hint;
  hint.mode = scale >= 1.0 ? "context" : "detail";
  hint.reason = "ok";
  hint.linearFovScale = scale;
  hint.hfovDeg = plan.main.fov.hfovDeg;
  hint.opacity = options.opacity;
  hint.crop = computeFitCropForProjectedSize_(sx, sy);
  hint.w = std::min(sx, 1.0);
  hint.h = std::min(sy, 1.0);
  applyCenterToHint_(hint);
  applyOffsetToHint_(hint, options);
  return plan;
}

FusionOverlayPlanner::FovInfo FusionOverlayPlanner::fovFromMetadata_(
    const vision::VisionPicture::BaseMetadata& metadata, uint32_t width, uint32_t height) {
  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  FovInfo fov;
  const std::optional<double> h = metadata.getDouble(Keys::kHfovDeg);
  std::optional<double> v = metadata.getDouble(Keys::kVfovDeg);
  if (v && !positiveFinite(*v)) v.reset();
  if (!h) return fov;
  const double w = width == 0 ? 1.0 : static_cast<double>(width);
  const double ht = height == 0 ? 1.0 : static_cast<double>(height);
  if (!v && positiveFinite(*h)) {
    const double derived = 2.0 * std::atan(std::tan(*h * 0.5 * kDegToRad) * ht / w) * kRadToDeg;
    if (positiveFinite(derived)) v = derived;
  }
  if (!positiveFinite(*h) || !v) return fov;
  const double tanHalfH = std::tan(*h * 0.5 * kDegToRad);
  const double tanHalfV = std::tan(*v * 0.5 * kDegToRad);
  if (!positiveFinite(tanHalfH) || !positiveFinite(tanHalfV)) return fov;
  const double perPixelX = 2.0 * tanHalfH / w;
  const double perPixelY = 2.0 * tanHalfV / ht;
  if (!positiveFinite(perPixelX) || !positiveFinite(perPixelY)) return fov;
  fov.hfovDeg = *h;
  fov.vfovDeg = *v;
  fov.tanHalfH = tanHalfH;
  fov.tanHalfV = tanHalfV;
  fov.linearTan = std::sqrt(tanHalfH * tanHalfV);
  fov.tanPerPixelX = perPixelX;
  fov.tanPerPixelY = perPixelY;
  fov.valid = true;
  return fov;
}

FusionOverlayPlanner::FovInfo FusionOverlayPlanner::readFov_(
    const std::shared_ptr<vision::VisionPicture>& picture) {
  if (!picture || !picture->hasBaseMetadata()) return FovInfo{};
  return fovFromMetadata_(picture->baseMetadata(), picture->width(), picture->height());
}

FusionOverlayPlanner::PictureState FusionOverlayPlanner::readPictureState_(
    const std::shared_ptr<vision::VisionPicture>& picture) {
  PictureState state;
  if (!picture) return state;
  state.present = true;
  state.width = static_cast<int32_t>(picture->width());
  state.height = static_cast<int32_t>(picture->height());
  state.timestamp = picture->getTimestamp();
  // One copy of the metadata serves both the caller and the field of view.
  if (picture->hasBaseMetadata()) {
    state.hasMetadata = true;
    state.metadata = picture->baseMetadata();
    state.fov = fovFromMetadata_(state.metadata, picture->width(), picture->height());
  }
  return state;
}

std::pair<double, double> FusionOverlayPlanner::computePhysicalOverlaySize_(
    const FovInfo& main, const FovInfo& slave, int32_t mainWidth, int32_t mainHeight,
    int32_t slaveWidth, int32_t slaveHeight) {
  const double sx = (slave.tanPerPixelX / std::max(main.tanPerPixelX, kTiny)) * slaveWidth /
                    std::max(mainWidth, 1);
  const double sy = (slave.tanPerPixelY / std::max(main.tanPerPixelY, kTiny)) * slaveHeight /
                    std::max(mainHeight, 1);
  return {std::clamp(sx, 0.01, 8.0), std::clamp(sy, 0.01, 8.0)};
}

FusionOverlayPlanner::CropRect FusionOverlayPlanner::computeFitCropForProjectedSize_(
    double projectedW, double projectedH) {
  CropRect crop;
  crop.enabled = projectedW > 1.0 || projectedH > 1.0;
  if (projectedW > 1.0) {
    crop.w = 1.0 / projectedW;
    crop.x = 0.5 - 0.5 / projectedW;
  }
  if (projectedH > 1.0) {
    crop.h = 1.0 / projectedH;
    crop.y = 0.5 - 0.5 / projectedH;
  }
  clampCrop_(crop);
  return crop;
}

void FusionOverlayPlanner::clampCrop_(CropRect& crop) {
  crop.x = std::clamp(crop.x, 0.0, 1.0);
  crop.y = std::clamp(crop.y, 0.0, 1.0);
  crop.w = std::clamp(crop.w, 0.01, 1.0);
  crop.h = std::clamp(crop.h, 0.01, 1.0);
  crop.x = std::min(crop.x, std::max(0.0, 1.0 - crop.w));
  crop.y = std::min(crop.y, std::max(0.0, 1.0 - crop.h));
}

std::pair<double, double> FusionOverlayPlanner::interpolateCalibrationOffset_(
    const std::vector<CalibrationPoint>& points, double hfovDeg) {
  if (points.empty() || !std::isfinite(hfovDeg) || hfovDeg <= 0.0) return {0.0, 0.0};
  if (points.size() == 1) return {points[0].offsetX, points[0].offsetY};
  size_t q = 1;
  if (hfovDeg <= points.front().hfovDeg) {
    q = 1;
  } else if (hfovDeg >= points.back().hfovDeg) {
    q = points.size() - 1;
  } else {
    while (q < points.size() && points[q].hfovDeg < hfovDeg) ++q;
  }
  const CalibrationPoint& a = points[q - 1];
  const CalibrationPoint& b = points[q];
  double d = b.hfovDeg - a.hfovDeg;
  if (std::fabs(d) < kTiny) d = kTiny;
  const double t = (hfovDeg - a.hfovDeg) / d;
  return {a.offsetX + (b.offsetX - a.offsetX) * t, a.offsetY + (b.offsetY - a.offsetY) * t};
}

void FusionOverlayPlanner::applyOffsetToHint_(Hint& hint, const Options& options) {
  const auto [cx, cy] = interpolateCalibrationOffset_(options.calibration, hint.hfovDeg);
  const double dx = options.offsetX + cx;
  const double dy = options.offsetY + cy;
  hint.offsetX = dx;
  hint.offsetY = dy;
  hint.x += dx;
  hint.y += dy;
}

void FusionOverlayPlanner::applyCenterToHint_(Hint& hint) {
  hint.x = (1.0 - hint.w) * 0.5;
  hint.y = (1.0 - hint.h) * 0.5;
}

FusionOverlayPlanner::Hint FusionOverlayPlanner::buildHiddenHint_(const PictureState&,
                                                                  const std::string& reason,
                                                                  const std::string& mode) {
  Hint hint;
  hint.mode = mode.empty() ? "hidden" : mode;
  hint.reason = reason.empty() ? "hidden" : reason;
  hint.linearFovScale = 1.0;
  hint.w = 1.0;
  hint.h = 1.0;
  hint.opacity = 0.0;
  hint.offsetX = 0.0;
  hint.offsetY = 0.0;
  hint.hfovDeg = 0.0;
  hint.crop = CropRect{};
  applyCenterToHint_(hint);
  return hint;
}

}  // namespace fusion_algo
