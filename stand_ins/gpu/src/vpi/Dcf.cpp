// The CPU correlation filter behind the DCF submissions, and the crop scaler's patch cutting.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "VpiInternal.hpp"

namespace gpu_layer {
namespace vpi {

namespace {

// Lower bound in frame pixels, so that a tiny or empty box still gives a region to sample.
constexpr float kMinRegionSide = 16.0f;
// Half size of the area around the peak left out of the sidelobe statistics.
constexpr int kPeakExclusion = 5;

// The frame region a patch covers: the box centre, VPI_CROP_SCALER_REGION_SCALE times its size.
struct Region {
  float cx, cy, w, h;
};

// cropScale cuts the patch with this region and localize scales shifts back with it, so both must
// use the same formula.
Region regionOf(const VPIAxisAlignedBoundingBoxF32& box) {
  return {box.x + box.width * 0.5f, box.y + box.height * 0.5f,
          std::max(kMinRegionSide, box.width * VPI_CROP_SCALER_REGION_SCALE),
          std::max(kMinRegionSide, box.height * VPI_CROP_SCALER_REGION_SCALE)};
}

// Preprocessed patch spectrum: log intensities, zero mean and unit deviation, cosine window.
cv::Mat spectrum(const cv::Mat& patch, const cv::Mat& window) {
  cv::Mat f;
  patch.convertTo(f, CV_32F);
  // Keeps the logarithm finite for black pixels: log(0 + 1) is 0.
  f += 1.0f;
  cv::log(f, f);
  cv::Scalar mean, stddev;
  cv::meanStdDev(f, mean, stddev);
  // The small term avoids dividing by zero on a flat patch, which comes out as zeros.
  f = (f - mean[0]) / (stddev[0] + 1e-5);
  f = f.mul(window);
  cv::Mat out;
  cv::dft(f, out, cv::DFT_COMPLEX_OUTPUT);
  return out;
}

// Window and label spectrum for this patch side and label width, made once per payload.
void prepare(DcfState& s, int side, float sigma, cv::Mat& window, cv::Mat& label) {
  // Patches are handled in parallel and share this cache. The returned headers point at the cached
  // data, so callers may only read them.
  std::lock_guard<std::mutex> lock(s.cacheMutex);
  if (s.cachedSide != side || s.cachedSigma != sigma) {
    cv::createHanningWindow(s.window, cv::Size(side, side), CV_32F);
    cv::Mat g(side, side, CV_32F);
    const float c = side / 2.0f;
    // The label peaks at side / 2, not in the corner. With sigma 2, k is -0.125, and two pixels
    // from the peak the label is exp(-0.5), about 0.61.
    const float k = -0.5f / (sigma * sigma);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        g.at<float>(y, x) = std::exp(k * ((x - c) * (x - c) + (y - c) * (y - c)));
    cv::dft(g, s.labelSpectrum, cv::DFT_COMPLEX_OUTPUT);
    s.cachedSide = side;
    s.cachedSigma = sigma;
  }
  window = s.window;
  label = s.labelSpectrum;
}

// Numerator G x conj(F) and denominator |F|^2 of one training patch.
void trainingTerms(const cv::Mat& F, const cv::Mat& label, cv::Mat& numerator,
                   cv::Mat& denominator) {
  cv::mulSpectrums(label, F, numerator, 0, true);
  cv::Mat planes[2];
  cv::split(F, planes);
  denominator = planes[0].mul(planes[0]) + planes[1].mul(planes[1]);
}

// Offset of the top of the parabola through three neighbours: 0.5, 1.0, 0.7 gives 0.5 * -0.2 /
// -0.8 = 0.125. A straight line has no top and gives 0.
float parabolicOffset(float left, float centre, float right) {
  const float d = left - 2.0f * centre + right;
  if (std::abs(d) < 1e-12f) return 0.0f;
  return std::clamp(0.5f * (left - right) / d, -0.5f, 0.5f);
}

}  // namespace

void cropScale(const cv::Mat& luma, const VPIAxisAlignedBoundingBoxF32& box, cv::Mat patch) {
  if (luma.empty() || !std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.width) ||
      !std::isfinite(box.height)) {
    patch.setTo(0);
    return;
  }
  const Region r = regionOf(box);
  const double sx = r.w / patch.cols;
  const double sy = r.h / patch.rows;
  // Output pixel centres map to region pixel centres.
  const double x0 = r.cx - r.w * 0.5 + 0.5 * sx - 0.5;
  const double y0 = r.cy - r.h * 0.5 + 0.5 * sy - 0.5;
  // Maps patch to frame: a region 100 wide around 200 and 50 columns give sx 2 and x0 150.5,
  // midway between the two frame pixels that column 0 covers.
  const cv::Matx23d m(sx, 0.0, x0, 0.0, sy, y0);
  // patch wraps the caller's storage; its size and type must match the result, or OpenCV would
  // allocate a new matrix and the caller would see nothing.
  cv::warpAffine(luma, patch, m, patch.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_REPLICATE);
}

// Filters belong to the array index, so a record must keep its place between calls.
void update(DcfState& state, int index, const cv::Mat& patch, VPIDCFTrackedBoundingBox& record,
            const VPIDCFTrackerParams& params) {
  if (record.state == VPI_TRACKING_STATE_LOST) return;
  cv::Mat window, label;
  prepare(state, patch.cols, params.labelSigma, window, label);
  ObjectFilter& f = state.objects[static_cast<size_t>(index)];
  cv::Mat numerator, denominator;
  trainingTerms(spectrum(patch, window), label, numerator, denominator);
  // A new object replaces whatever filter the slot held; a record without a filter gets its first
  // one here but keeps its state.
  if (record.state == VPI_TRACKING_STATE_NEW || !f.ready) {
    f.numerator = numerator;
    f.denominator = denominator;
    f.ready = true;
    if (record.state == VPI_TRACKING_STATE_NEW) record.state = VPI_TRACKING_STATE_TRACKED;
    return;
  }
  const double rate = std::clamp(static_cast<double>(record.filterLR), 0.0, 1.0);
  // With rate 0.25, an old 8 and a new 4 blend to 7. Both matrices need the same size, so the
  // patch side must not change while a filter lives.
  cv::addWeighted(numerator, rate, f.numerator, 1.0 - rate, 0.0, f.numerator);
  cv::addWeighted(denominator, rate, f.denominator, 1.0 - rate, 0.0, f.denominator);
}

void localize(DcfState& state, int index, const cv::Mat& patch, VPIDCFTrackedBoundingBox& record,
              const VPIDCFTrackerParams& params) {
  ObjectFilter& f = state.objects[static_cast<size_t>(index)];
  if (!f.ready || record.state == VPI_TRACKING_STATE_LOST) return;
  cv::Mat window, label;
  prepare(state, patch.cols, params.labelSigma, window, label);
  const int side = patch.cols;
  // Filter H* = numerator / (denominator + lambda), applied to the new patch's spectrum.
  const double lambda = std::max(1e-6, params.regularization * cv::mean(f.denominator)[0]);
  cv::Mat planes[2];
  cv::split(f.numerator, planes);
  const cv::Mat denom = f.denominator + lambda;
  planes[0] /= denom;
  planes[1] /= denom;
  cv::Mat filter, responseSpectrum, response;
  cv::merge(planes, 2, filter);
  cv::mulSpectrums(spectrum(patch, window), filter, responseSpectrum, 0, false);
  cv::idft(responseSpectrum, response, cv::DFT_REAL_OUTPUT | cv::DFT_SCALE);

  double peak = 0.0;
  cv::Point at;
  cv::minMaxLoc(response, nullptr, &peak, nullptr, &at);
  // Peak-to-sidelobe ratio: the peak against the response outside a small area around it.
  cv::Mat mask(response.size(), CV_8U, cv::Scalar(255));
  cv::rectangle(mask, cv::Point(at.x - kPeakExclusion, at.y - kPeakExclusion),
                cv::Point(at.x + kPeakExclusion, at.y + kPeakExclusion), cv::Scalar(0), cv::FILLED);
  cv::Scalar mean, stddev;
  cv::meanStdDev(response, mean, stddev, mask);
  const double ratio = stddev[0] > 1e-12 ? (peak - mean[0]) / stddev[0] : 0.0;
  if (!std::isfinite(ratio) || ratio < params.shadowPeakRatio) {
    record.state = VPI_TRACKING_STATE_LOST;
    return;
  }
  // The response is periodic, so the neighbour of column 0 is column side - 1.
  auto value = [&](int x, int y) {
    return response.at<float>((y + side) % side, (x + side) % side);
  };
  const float px =
      at.x + parabolicOffset(value(at.x - 1, at.y), value(at.x, at.y), value(at.x + 1, at.y));
  const float py =
      at.y + parabolicOffset(value(at.x, at.y - 1), value(at.x, at.y), value(at.x, at.y + 1));
  const Region r = regionOf(record.bbox);
  // No movement puts the peak here, as in the label. With side 64 and a region 128 wide, a peak at
  // 35 moves the box by 3 * 128 / 64 = 6 pixels.
  const float centre = side / 2.0f;
  record.bbox.x += (px - centre) * r.w / side;
  record.bbox.y += (py - centre) * r.h / side;
  // With the default limits 12 and 7, a ratio of 15 is tracked, 9 is shadow tracked and 5 was
  // already lost above.
  record.state = ratio >= params.trackedPeakRatio ? VPI_TRACKING_STATE_TRACKED
                                                  : VPI_TRACKING_STATE_SHADOW_TRACKED;
}

}  // namespace vpi
}  // namespace gpu_layer
