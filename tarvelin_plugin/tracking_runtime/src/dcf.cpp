#include "tracking_runtime/dcf.hpp"

#include <cmath>

namespace brisal_tracker::tracking_runtime::libs::dcf {

namespace {

// 1 x (n + end_pad) profile sampled at k = -(n - 1) / 2, -(n - 1) / 2 + 1, ...: whole numbers
// for odd n, half-integers for even n. Single precision throughout, as the labels are compared
// with single-precision responses.
cv::Mat gauss_spatial(int n, float sigma, float center, int end_pad) {
  const int count = n + end_pad;
  if (count < 1) return {};
  cv::Mat profile(1, count, CV_32F);
  const float scale = -1.0f / ((sigma + sigma) * sigma);
  const float first = -static_cast<float>(n - 1) / 2.0f;
  for (int j = 0; j < count; ++j) {
    const float d = first + static_cast<float>(j) - center;
    profile.at<float>(0, j) = std::exp(d * d * scale);
  }
  return profile;
}

}  // namespace

cv::Mat label_function_spatial(const SizeYX& size, const cv::Vec2f& sigma, const cv::Vec2f& center,
                               const cv::Vec2i& endPad) {
  const cv::Mat rows = gauss_spatial(size.y, sigma[0], center[0], endPad[0]);
  const cv::Mat cols = gauss_spatial(size.x, sigma[1], center[1], endPad[1]);
  if (rows.empty() || cols.empty()) return {};
  // Outer product of the column profile and the row profile.
  cv::Mat label(rows.cols, cols.cols, CV_32F);
  for (int i = 0; i < label.rows; ++i) {
    const float gy = rows.at<float>(0, i);
    float* out = label.ptr<float>(i);
    for (int j = 0; j < label.cols; ++j) out[j] = gy * cols.at<float>(0, j);
  }
  return label;
}

}  // namespace brisal_tracker::tracking_runtime::libs::dcf
