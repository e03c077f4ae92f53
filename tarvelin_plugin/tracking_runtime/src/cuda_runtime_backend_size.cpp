// The target's size checked against its look on the designation frame: the box's surroundings
// resampled at several sizes around the current one and compared with the designated box.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "tracking_runtime/cuda_runtime_backend.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

namespace {
constexpr float kTemplateArea = 32.0f * 32.0f;  // pixels of the kept look
constexpr float kShiftMargin = 0.15f;           // share of the box searched for its centre
constexpr int kFactors = 17;
constexpr float kLogStep = 0.025f;  // factors exp(-0.2) .. exp(0.2)

cv::Mat grey_float(const cv::Mat& m) {
  cv::Mat grey;
  if (m.channels() == 3)
    cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
  else if (m.channels() == 4)
    cv::cvtColor(m, grey, cv::COLOR_BGRA2GRAY);
  else
    grey = m;
  cv::Mat out;
  grey.convertTo(out, CV_32F);
  return out;
}

// The box of `size` (plane pixels) at `centre`, `factor` times its size and `margin` of it more
// on each side, resampled so that the box covers `model` pixels. `reduced` is the plane around
// the centre already reduced by (ax, ay), so large boxes are averaged, not aliased.
cv::Mat resampled_box(const cv::Mat& reduced, float ax, float ay, cv::Size2f size, float factor,
                      float margin, cv::Size model) {
  const cv::Size out(static_cast<int>(std::lround(model.width * (1.0f + 2.0f * margin))),
                     static_cast<int>(std::lround(model.height * (1.0f + 2.0f * margin))));
  const float kx = size.width * factor * ax / static_cast<float>(model.width);
  const float ky = size.height * factor * ay / static_cast<float>(model.height);
  const float cx = (reduced.cols - 1) / 2.0f, cy = (reduced.rows - 1) / 2.0f;
  const float ox = (out.width - 1) / 2.0f, oy = (out.height - 1) / 2.0f;
  const cv::Matx23f m(kx, 0.0f, cx - kx * ox, 0.0f, ky, cy - ky * oy);
  cv::Mat dst;
  cv::warpAffine(reduced, dst, m, out, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_REPLICATE);
  return dst;
}

// The plane around `centre`, wide enough for the largest factor and the shift margin, reduced
// to about twice the model's resolution.
cv::Mat reduced_surroundings(const cv::Mat& plane, cv::Point2f centre, cv::Size2f size,
                             float extent, cv::Size model, float* ax, float* ay) {
  const cv::Size side(std::max(4, static_cast<int>(std::ceil(size.width * extent)) + 4),
                      std::max(4, static_cast<int>(std::ceil(size.height * extent)) + 4));
  cv::Mat region;
  cv::getRectSubPix(plane, side, centre, region);
  cv::Mat grey = grey_float(region);
  const float k = std::min(1.0f, 2.0f * static_cast<float>(model.width) / size.width);
  if (k >= 1.0f) {
    *ax = *ay = 1.0f;
    return grey;
  }
  cv::Mat reduced;
  cv::resize(grey, reduced,
             cv::Size(std::max(4, static_cast<int>(std::lround(grey.cols * k))),
                      std::max(4, static_cast<int>(std::lround(grey.rows * k)))),
             0, 0, cv::INTER_AREA);
  *ax = static_cast<float>(reduced.cols) / grey.cols;
  *ay = static_cast<float>(reduced.rows) / grey.rows;
  return reduced;
}

cv::Size model_of(cv::Size2f size) {
  const float k = std::sqrt(kTemplateArea / std::max(size.width * size.height, 1.0f));
  return {std::max(8, static_cast<int>(std::lround(size.width * k))),
          std::max(8, static_cast<int>(std::lround(size.height * k)))};
}
}  // namespace

void CudaRuntimeBackend::keep_size_template_(const cv::Mat& image, cv::Point2f centre,
                                             cv::Size2f size) {
  size_template_.release();
  if (image.empty() || !(size.width >= 8.0f) || !(size.height >= 8.0f)) return;
  const cv::Size model = model_of(size);
  float ax = 1.0f, ay = 1.0f;
  const cv::Mat reduced = reduced_surroundings(image, centre, size, 1.0f, model, &ax, &ay);
  size_template_ = resampled_box(reduced, ax, ay, size, 1.0f, 0.0f, model);
}

CudaRuntimeBackend::SizeMeasure CudaRuntimeBackend::measure_size_(const cv::Mat& plane,
                                                                  cv::Point2f centre,
                                                                  cv::Size2f size) const {
  SizeMeasure r;
  if (size_template_.empty() || plane.empty() || !(size.width >= 8.0f) || !(size.height >= 8.0f) ||
      !std::isfinite(centre.x) || !std::isfinite(centre.y))
    return r;
  const cv::Size model = size_template_.size();
  const float largest = std::exp(kLogStep * (kFactors / 2));
  float ax = 1.0f, ay = 1.0f;
  const cv::Mat reduced = reduced_surroundings(
      plane, centre, size, largest * (1.0f + 2.0f * kShiftMargin), model, &ax, &ay);
  float ncc[kFactors];
  int best = 0;
  for (int i = 0; i < kFactors; ++i) {
    const float f = std::exp(kLogStep * static_cast<float>(i - kFactors / 2));
    const cv::Mat view = resampled_box(reduced, ax, ay, size, f, kShiftMargin, model);
    cv::Mat response;
    cv::matchTemplate(view, size_template_, response, cv::TM_CCOEFF_NORMED);
    double peak = -1.0;
    cv::minMaxLoc(response, nullptr, &peak);
    ncc[i] = std::isfinite(peak) ? static_cast<float>(peak) : -1.0f;
    if (ncc[i] > ncc[best]) best = i;
  }
  float offset = static_cast<float>(best - kFactors / 2);
  if (best > 0 && best + 1 < kFactors) {
    const float a = ncc[best - 1], b = ncc[best], c = ncc[best + 1];
    const float d = a - 2.0f * b + c;
    if (d < -1e-6f) offset += std::clamp(0.5f * (a - c) / d, -0.5f, 0.5f);
  }
  r.valid = true;
  r.factor = std::exp(kLogStep * offset);
  r.peak = ncc[best];
  r.at_current = ncc[kFactors / 2];
  return r;
}

std::optional<float> CudaRuntimeBackend::size_from_look_(const cv::Mat& plane, float plane_sx,
                                                         float plane_sy,
                                                         cv::Point_<float> centre) const {
  if (!config_.size_from_designated_look) return std::nullopt;
  const SizeMeasure m = measure_size_(plane, {centre.x * plane_sx, centre.y * plane_sy},
                                      {target_sz_.width * plane_sx, target_sz_.height * plane_sy});
  if (!m.valid || m.peak < config_.size_look_min_correlation) return std::nullopt;
  const float gain = std::clamp(config_.size_look_gain, 0.0f, 1.0f);
  return std::max(target_scale_, 1e-6f) * std::pow(m.factor, gain);
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
