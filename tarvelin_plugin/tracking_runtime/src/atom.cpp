#include "tracking_runtime/atom.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace brisal_tracker::tracking_runtime::tracker::atom {

namespace {

bool finite_box(const base::BBox& b) {
  return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.w) && std::isfinite(b.h);
}

// Nearest integer, halves away from zero.
long round_half_away(float v) {
  return std::lround(v);
}

}  // namespace

bool clamp_bbox(base::BBox* box, float frameWidth, float frameHeight) {
  // A position that is not a number would pass every comparison below and reach the caller's
  // box; the track fails instead.
  if (std::isnan(box->x) || std::isnan(box->y)) return false;
  const float wf = std::max(frameWidth, 1.0f);
  const float hf = std::max(frameHeight, 1.0f);
  float w = std::isnan(box->w) ? 1.0f : (box->w > 1.0f ? box->w : 1.0f);
  float h = std::isnan(box->h) ? 1.0f : (box->h > 1.0f ? box->h : 1.0f);
  w = std::min(w, wf);
  h = std::min(h, hf);
  const float x = box->x < 0.0f ? 0.0f : std::min(box->x, std::max(wf - w, 0.0f));
  const float y = box->y < 0.0f ? 0.0f : std::min(box->y, std::max(hf - h, 0.0f));
  *box = {x, y, w, h};
  return true;
}

ATOM::ATOM(NativeCppBackend::Config config) : config_(std::move(config)) {}

ATOM::~ATOM() = default;

AtomInitResult ATOM::initialize(const cv::Mat& image, const base::BBox& box) {
  const auto t0 = std::chrono::steady_clock::now();
  AtomInitResult result;
  if (image.empty()) {
    result.status = "initialize failed: empty image";
    return result;
  }
  if (!finite_box(box) || !(box.w > 1.0f) || !(box.h > 1.0f)) {
    result.status = "initialize failed: invalid init bbox";
    return result;
  }
  backend_.reset();
  imageWidth_ = static_cast<float>(image.cols);
  imageHeight_ = static_cast<float>(image.rows);

  const long W = std::max(image.cols, 1);
  const long H = std::max(image.rows, 1);
  const long w = std::min(std::max(round_half_away(box.w), 1L), W);
  const long h = std::min(std::max(round_half_away(box.h), 1L), H);
  long x = std::max(round_half_away(box.x), 0L);
  long y = std::max(round_half_away(box.y), 0L);
  if (x + w > W) x = W - w;
  if (y + h > H) y = H - h;
  lastBox_ = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
              static_cast<float>(h)};

  NativeCppBackend::Config copy = config_;
  if (const char* env = std::getenv("BRISAL_TRACKER_ATOM_TRT_ENGINE"); env && *env)
    copy.trt_engine_path = env;
  if (copy.search_scales.empty()) copy.search_scales = {1.0f};

  backend_ = std::make_unique<NativeCppBackend>(std::move(copy));
  backend_->setCancelFlag(cancel_);
  std::string detail;
  const cv::Rect rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                      static_cast<int>(h));
  if (backend_->initialize(image, rect, &detail)) {
    initialized_ = true;
    result.ok = true;
    result.status = "ok_atom_native_cpp_backend";
  } else {
    initialized_ = false;
    result.status = "initialize failed: " + detail;
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  result.elapsedMs = static_cast<double>(ns / 1000) / 1000.0;
  return result;
}

AtomTrackResult ATOM::track(const cv::Mat& image) {
  return trackWithOffset(image, 0, 0);
}

AtomTrackResult ATOM::finishTrack_(bool ok, const base::BBox& raw, float score,
                                   const std::string& detail, float frameW, float frameH,
                                   int offsetX, int offsetY) {
  AtomTrackResult result;
  if (!ok) {
    result.status = detail.empty() ? "native_cpp_track_failed" : detail;
    return result;
  }
  base::BBox box{raw.x + static_cast<float>(offsetX), raw.y + static_cast<float>(offsetY), raw.w,
                 raw.h};
  if (!clamp_bbox(&box, frameW <= 0.0f ? 1.0f : frameW, frameH <= 0.0f ? 1.0f : frameH)) {
    result.status = "non_finite_bbox";
    return result;
  }
  lastBox_ = box;
  result.ok = true;
  result.box = box;
  result.score = std::isnan(score) ? 0.0f : std::min(std::max(score, 0.0f), 1.0f);
  result.status = detail.empty() ? "ok_atom_native_cpp_backend" : detail;
  return result;
}

AtomTrackResult ATOM::trackWithOffset(const cv::Mat& image, int offsetX, int offsetY) {
  AtomTrackResult result;
  if (!initialized_) return result;
  if (image.empty()) {
    result.status = "empty_image";
    return result;
  }
  if (!backend_) {
    result.status = "missing_backend";
    return result;
  }
  base::BBox raw;
  float score = 0.0f;
  std::string detail;
  const bool ok = backend_->track(image, &raw, &score, &detail);
  float fw = std::round(imageWidth_);
  float fh = std::round(imageHeight_);
  if (ok && (fw <= 0.0f || fh <= 0.0f)) {
    fw = std::max(std::ceil(static_cast<float>(offsetX) + raw.x + raw.w),
                  static_cast<float>(image.cols));
    fh = std::max(std::ceil(static_cast<float>(offsetY) + raw.y + raw.h),
                  static_cast<float>(image.rows));
  }
  return finishTrack_(ok, raw, score, detail, fw, fh, offsetX, offsetY);
}

AtomTrackResult ATOM::trackViewWithOffset(const std::shared_ptr<vision::VisionPicture>& picture,
                                          float scaleX, float scaleY, int width, int height,
                                          int offsetX, int offsetY) {
  AtomTrackResult result;
  if (!initialized_) return result;
  if (!picture) {
    result.status = "null_frame_view";
    return result;
  }
  if (!backend_) {
    result.status = "missing_backend";
    return result;
  }
  base::BBox raw;
  float score = 0.0f;
  std::string detail;
  const bool ok = backend_->track(picture, scaleX, scaleY, width, height, &raw, &score, &detail);
  float fw = std::round(imageWidth_);
  float fh = std::round(imageHeight_);
  if (ok && (fw <= 0.0f || fh <= 0.0f)) {
    fw = std::ceil(static_cast<float>(offsetX) + raw.x + raw.w);
    fh = std::ceil(static_cast<float>(offsetY) + raw.y + raw.h);
  }
  return finishTrack_(ok, raw, score, detail, fw, fh, offsetX, offsetY);
}

bool ATOM::teleport(const base::BBox& box, std::string* status) {
  if (!initialized_) {
    if (status) *status = "not_initialized";
    return false;
  }
  if (!backend_) {
    if (status) *status = "missing_backend";
    return false;
  }
  if (finite_box(box) && box.w > 1.0f && box.h > 1.0f) {
    base::BBox moved;
    if (!backend_->teleport(box, &moved, status)) return false;
    lastBox_ = moved;
    return true;
  }
  if (status) *status = "invalid_expected_bbox";
  return false;
}

bool ATOM::zoomChanged(float scaleFactor, std::string* status) {
  if (!initialized_) {
    if (status) *status = "not_initialized";
    return false;
  }
  if (!backend_) {
    if (status) *status = "missing_backend";
    return false;
  }
  if (scaleFactor > 0.0f && std::isfinite(scaleFactor)) {
    base::BBox moved;
    if (!backend_->zoomChanged(scaleFactor, &moved, status)) return false;
    lastBox_ = moved;
    return true;
  }
  if (status) *status = "invalid_scale_factor";
  return false;
}

bool ATOM::updateConfig(NativeCppBackend::Config config, std::string* detail) {
  if (backend_) {
    const bool ok = backend_->updateConfig(std::move(config), detail);
    if (ok) config_ = backend_->config();
    return ok;
  }
  config_ = std::move(config);
  if (detail) detail->clear();
  return true;
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
