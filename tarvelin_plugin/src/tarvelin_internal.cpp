// Helpers of the tracker plugin without instance state, and the overlays.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <variant>

#include "cuda_runtime.h"
#include "tarvelin_plugin/TarvelinInternal.hpp"
#include "vision/TensorAccess.hpp"

// Runs first in the overlay chain and counts low scores in a row. With publishAfterConfirmFrames
// below 1 the timeout declares the track dead. Otherwise it leaves ctx.alive alone and latches,
// withholding the box until enough good frames follow.
void ScoreTimeoutOverlay::process(TrackingContext& ctx) {
  const int n = lostAfterLowScoreFrames;
  const int m = publishAfterConfirmFrames;
  const bool low = ctx.score < lostScoreThreshold;
  if (m < 1) {
    if (low) {
      ++lowScoreCount;
      // A limit of 0 or less switches the timeout off. The count is not cleared on reaching the
      // limit, so each further low frame declares death again, which the debouncer needs to see an
      // unbroken run.
      if (n > 0 && lowScoreCount >= n) {
        ctx.alive = false;
        ctx.accepted = false;
      }
    } else {
      lowScoreCount = 0;
    }
    return;
  }
  if (!latched) {
    if (low) {
      ++lowScoreCount;
      if (n > 0 && lowScoreCount >= n) {
        confirmCount = 0;
        latched = true;
        ctx.accepted = false;
      }
    } else {
      lowScoreCount = 0;
    }
    return;
  }
  if (low) {
    // One low frame while latched restarts the confirmation from zero.
    confirmCount = 0;
    ctx.accepted = false;
    return;
  }
  ++confirmCount;
  // With m = 2 the first good frame after the latch is still withheld; the second keeps the
  // accepted value it came with.
  if (confirmCount < m) {
    ctx.accepted = false;
  } else {
    reset();
  }
}

void StatusDebouncerOverlay::process(TrackingContext& ctx) {
  if (ctx.alive) {
    deadCount = 0;
    return;
  }
  ++deadCount;
  // Revives the track until enough dead frames came in a row: with a limit of 2 the first is
  // overridden and the second stands; a limit of 0 or 1 lets the first through. Setting accepted
  // too undoes the rejection that came with the death, so the box is still published.
  if (std::max(deadCount, 0) < deadStatusConfirmFrames) {
    ctx.alive = true;
    ctx.accepted = true;
  }
}

namespace tarvelin_algo_internal {

// Accepts only an entry stored as a double, not one stored as an integer. On false, out keeps its
// old value.
bool readFiniteMetadataDouble(const Metadata& meta, const std::string& key, double& out) {
  const auto it = meta.find(key);
  if (it == meta.end()) return false;
  const double* v = std::get_if<double>(&it->second);
  if (v == nullptr || !std::isfinite(*v)) return false;
  out = *v;
  return true;
}

// Takes int32_t, uint64_t or a finite double, where nonzero means true. Another type or a missing
// key returns false and leaves out untouched.
bool readMetadataFlag(const Metadata& meta, const std::string& key, bool& out) {
  const auto it = meta.find(key);
  if (it == meta.end()) return false;
  if (const int32_t* i = std::get_if<int32_t>(&it->second)) {
    out = *i != 0;
    return true;
  }
  if (const uint64_t* u = std::get_if<uint64_t>(&it->second)) {
    out = *u != 0;
    return true;
  }
  const double* d = std::get_if<double>(&it->second);
  if (d == nullptr || !std::isfinite(*d)) return false;
  out = *d != 0.0;
  return true;
}

// Moves the box inside the frame instead of cropping it; only a box larger than the frame shrinks.
// In a frame 100 wide, x = 90 with width 20 becomes x = 80, still 20 wide. As the width is limited
// first, the shift cannot make x negative.
cv::Rect fitRectInsidePreserveSize(const cv::Rect& rect, int width, int height) {
  const int W = std::max(width, 1);
  const int H = std::max(height, 1);
  cv::Rect r;
  r.width = std::min(std::max(rect.width, 1), W);
  r.height = std::min(std::max(rect.height, 1), H);
  r.x = std::max(rect.x, 0);
  r.y = std::max(rect.y, 0);
  if (r.x + r.width > W) r.x = W - r.width;
  if (r.y + r.height > H) r.y = H - r.height;
  return r;
}

// Keeps size within a ratio band around reference: reference 40, size 100 and ratios 0.5 to 2 give
// 80. Without a usable reference the band is dropped.
double clampSizeFromReference(double reference, double size, double minRatio, double maxRatio) {
  if (!std::isfinite(reference) || !std::isfinite(size) || !(reference > 1e-6) || !(size > 1e-6)) {
    return std::max(size, 1.0);
  }
  const double lo = std::max(minRatio, 0.01);
  // Raising hi to at least lo keeps the band from being empty when the limits are given in the
  // wrong order.
  const double hi = std::max(maxRatio, lo);
  return std::min(std::max(size, reference * lo), reference * hi);
}

// Wraps into [-180, 180), so 190 becomes -170 and 180 becomes -180. A value that is not finite is
// returned as it came.
double normalizeAngle180(double deg) {
  if (!std::isfinite(deg)) return deg;
  double r = std::fmod(deg + 180.0, 360.0);
  // fmod keeps the sign of its first argument: -190 gives -10 here, then 350, and finally 170.
  if (r < 0.0) r += 360.0;
  return r - 180.0;
}

// The signed turn by the shorter way: from 170 to -170 the raw difference is -340 and the result
// is 20.
double shortestAngleDeltaDeg(double fromDeg, double toDeg) {
  const double d = toDeg - fromDeg;
  if (!std::isfinite(d)) return d;
  return normalizeAngle180(d);
}

// The steady clock does not jump with the wall clock, but its epoch is arbitrary, so only
// differences between two readings mean anything.
uint64_t steadyNowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

cv::Mat buildBgrFromVisionTensor(const std::shared_ptr<vision::VisionPicture>& picture, int width,
                                 int height) {
  if (!picture || width <= 0 || height <= 0) return {};
  // Sizes are rounded down to even, with 2 as the least, so the returned image can be smaller than
  // asked for: 641 gives 640.
  const int W = std::max(width & ~1, 2);
  const int H = std::max(height & ~1, 2);
  vision::AffineCrop crop;
  crop.sx = static_cast<float>(picture->width()) / static_cast<float>(W);
  crop.sy = static_cast<float>(picture->height()) / static_cast<float>(H);
  // Aligns pixel centres: going from 1920 to 640 columns, sx is 3 and x0 is 1, the middle of
  // source pixels 0 to 2.
  crop.x0 = crop.sx * 0.5f - 0.5f;
  crop.y0 = crop.sy * 0.5f - 0.5f;
  bool ok = false;
  const vision::TensorBatch batch =
      vision::tensor_access::getAffineBatchFloat32(picture, {crop}, W, H, 0, 1, false, &ok);
  if (!ok || batch.data == nullptr || batch.n != 1 || batch.c != 3 || batch.w != W ||
      batch.h != H) {
    return {};
  }
  // The GPU may still be writing the batch, so the copy has to wait for its event; a null event
  // means there is nothing to wait for.
  if (batch.readyEvent != nullptr &&
      cudaEventSynchronize(reinterpret_cast<cudaEvent_t>(batch.readyEvent)) != cudaSuccess) {
    return {};
  }
  const size_t plane = static_cast<size_t>(W) * static_cast<size_t>(H);
  std::vector<float> host(plane * 3);
  if (cudaMemcpy(host.data(), batch.data, host.size() * sizeof(float), cudaMemcpyDeviceToHost) !=
      cudaSuccess) {
    return {};
  }
  cv::Mat bgr(H, W, CV_8UC3);
  // Clamped before the cast, because converting an out-of-range float to uint8_t is undefined.
  auto to8 = [](float v) {
    const float r = std::round(v);
    return static_cast<uint8_t>(std::min(std::max(r, 0.0f), 255.0f));
  };
  for (int y = 0; y < H; ++y) {
    uint8_t* row = bgr.ptr<uint8_t>(y);
    const size_t base = static_cast<size_t>(y) * static_cast<size_t>(W);
    for (int x = 0; x < W; ++x) {
      const size_t i = base + static_cast<size_t>(x);
      // The tensor holds whole planes in R, G, B order, while OpenCV wants interleaved B, G, R, so
      // the third plane is read first.
      row[3 * x + 0] = to8(host[2 * plane + i]);
      row[3 * x + 1] = to8(host[plane + i]);
      row[3 * x + 2] = to8(host[i]);
    }
  }
  return bgr;
}

// The order matters: the debouncer judges the alive flag that the score overlay has just set.
// Building new objects also drops the counts of the previous track.
void rebuildOverlays(std::vector<std::unique_ptr<ITrackingOverlay>>* overlays,
                     const TarvelinConfig& config) {
  if (overlays == nullptr) return;
  overlays->clear();
  overlays->push_back(std::make_unique<ScoreTimeoutOverlay>(config));
  overlays->push_back(std::make_unique<StatusDebouncerOverlay>(config));
}

// The outputs may be partly overwritten even when this returns false, so callers must not use them
// then.
bool tryReadViewGeometry(const Metadata& meta, double& panDeg, double& tiltDeg, double& hfovDeg,
                         double& vfovDeg) {
  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  if (!readFiniteMetadataDouble(meta, Keys::kPanDeg, panDeg) ||
      !readFiniteMetadataDouble(meta, Keys::kTiltDeg, tiltDeg) ||
      !readFiniteMetadataDouble(meta, Keys::kHfovDeg, hfovDeg) ||
      !readFiniteMetadataDouble(meta, Keys::kVfovDeg, vfovDeg)) {
    return false;
  }
  panDeg = normalizeAngle180(panDeg);
  // Callers divide by both angles, so a view of zero or negative width is refused.
  return hfovDeg > 1e-6 && vfovDeg > 1e-6;
}

// Turns the box centre into camera angles, taking angle as linear across the view. With pan 10, a
// 60 degree view and a centre at 1440 of 1920, u is 0.25 and the target pan is 25. The pan is not
// wrapped here; the targets are written only on success.
bool tryBuildPrepositionTarget(const Metadata& meta, const BBox& box, int frameWidth,
                               int frameHeight, double& targetPanDeg, double& targetTiltDeg) {
  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  if (frameWidth < 1 || frameHeight < 1 || box.w < 1 || box.h < 1) return false;
  double pan = 0, tilt = 0, hfov = 0, vfov = 0;
  if (!readFiniteMetadataDouble(meta, Keys::kPanDeg, pan) ||
      !readFiniteMetadataDouble(meta, Keys::kTiltDeg, tilt) ||
      !readFiniteMetadataDouble(meta, Keys::kHfovDeg, hfov) ||
      !readFiniteMetadataDouble(meta, Keys::kVfovDeg, vfov)) {
    return false;
  }
  const double cx = box.x + box.w / 2.0;
  const double cy = box.y + box.h / 2.0;
  const double u = cx / frameWidth - 0.5;
  const double v = cy / frameHeight - 0.5;
  const double p = pan + u * hfov;
  // Subtracted because image rows grow downwards while tilt grows upwards.
  const double t = tilt - v * vfov;
  if (!std::isfinite(p) || !std::isfinite(t)) return false;
  targetPanDeg = p;
  targetTiltDeg = t;
  return true;
}

// The geometric mean of the horizontal and vertical magnification, above 1 when the view narrows:
// from 60x40 to 30x20 degrees the product is 4 and the factor 2. On false, factor is left as it
// was.
bool tryComputeZoomScaleFactor(double refHfovDeg, double refVfovDeg, double hfovDeg, double vfovDeg,
                               float& factor) {
  for (const double v : {refHfovDeg, refVfovDeg, hfovDeg, vfovDeg}) {
    if (!std::isfinite(v) || !(v > 1e-6)) return false;
  }
  const double p = (refHfovDeg / hfovDeg) * (refVfovDeg / vfovDeg);
  if (p <= 1e-12) return false;
  const double f = std::sqrt(p);
  if (!std::isfinite(f) || !(f > 1e-6)) return false;
  factor = static_cast<float>(f);
  return true;
}

}  // namespace tarvelin_algo_internal
