// Host projection and correlation of feature maps.
#include "tracking_runtime/cuda_runtime_backend_features.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

std::vector<float> project_feature_values(const std::vector<float>& features, int32_t num,
                                          int32_t in_channels, int32_t height, int32_t width,
                                          const std::vector<float>& projection,
                                          int32_t out_channels) {
  if (num <= 0 || in_channels <= 0 || height <= 0 || width <= 0 || out_channels <= 0) return {};
  const size_t plane = static_cast<size_t>(height) * static_cast<size_t>(width);
  const size_t in_sample = static_cast<size_t>(in_channels) * plane;
  const size_t out_sample = static_cast<size_t>(out_channels) * plane;
  if (features.size() < static_cast<size_t>(num) * in_sample ||
      projection.size() < static_cast<size_t>(out_channels) * static_cast<size_t>(in_channels))
    return {};
  std::vector<float> out(static_cast<size_t>(num) * out_sample, 0.0f);
  for (int32_t n = 0; n < num; ++n) {
    const float* x = features.data() + n * in_sample;
    for (int32_t o = 0; o < out_channels; ++o) {
      float* dst = out.data() + n * out_sample + o * plane;
      const float* p = projection.data() + static_cast<size_t>(o) * in_channels;
      for (int32_t c = 0; c < in_channels; ++c) {
        const float weight = p[c];
        const float* src = x + c * plane;
        for (size_t k = 0; k < plane; ++k) dst[k] += weight * src[k];
      }
    }
  }
  return out;
}

cv::Mat classify_single_sample(const std::vector<float>& features, int32_t channels, int32_t rows,
                               int32_t cols, const std::vector<float>& filter, int32_t filter_rows,
                               int32_t filter_cols) {
  if (channels <= 0 || rows <= 0 || cols <= 0 || filter_rows <= 0 || filter_cols <= 0) return {};
  const size_t plane = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  const size_t taps = static_cast<size_t>(filter_rows) * static_cast<size_t>(filter_cols);
  if (features.size() < static_cast<size_t>(channels) * plane ||
      filter.size() < static_cast<size_t>(channels) * taps)
    return {};
  const int pad_y = filter_rows / 2;
  const int pad_x = filter_cols / 2;
  cv::Mat response = cv::Mat::zeros(rows, cols, CV_32F);
  for (int32_t c = 0; c < channels; ++c) {
    const float* x = features.data() + c * plane;
    const float* f = filter.data() + c * taps;
    for (int i = 0; i < rows; ++i) {
      float* out = response.ptr<float>(i);
      for (int j = 0; j < cols; ++j) {
        // padded(i + a, j + b) is x(i + a - pad_y, j + b - pad_x), zero in the border.
        float sum = 0.0f;
        for (int a = 0; a < filter_rows; ++a) {
          const int y = i + a - pad_y;
          if (y < 0 || y >= rows) continue;
          for (int b = 0; b < filter_cols; ++b) {
            const int xx = j + b - pad_x;
            if (xx >= 0 && xx < cols) sum += x[y * cols + xx] * f[a * filter_cols + b];
          }
        }
        out[j] += sum;
      }
    }
  }
  return response;
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
