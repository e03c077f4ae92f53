// Host forms of the classifier's two steps: the feature projection and the same-size correlation
// with the filter. The GPU classifier computes the same numbers on the device; localisation uses
// these when the GPU path is unavailable.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace brisal_tracker::tracking_runtime::tracker::atom {

// Projects `num` samples (sample, channel, row, column) of `in_channels` channels with the
// row-major out_channels x in_channels matrix: each sample becomes P X, X being the sample as a
// channels x (height x width) matrix. Empty when a size is not positive or a vector is too short.
std::vector<float> project_feature_values(const std::vector<float>& features, int32_t num,
                                          int32_t in_channels, int32_t height, int32_t width,
                                          const std::vector<float>& projection,
                                          int32_t out_channels);

// Same-size cross-correlation (filter not flipped) of one sample of `channels` planes with a
// channels x filter_rows x filter_cols filter: every plane gets a zero border of filter_rows / 2
// rows above and below and filter_cols / 2 columns left and right, so the response keeps
// rows x cols also for even filter sizes. A CV_32F rows x cols matrix; empty when a size is not
// positive or a vector is too short.
cv::Mat classify_single_sample(const std::vector<float>& features, int32_t channels, int32_t rows,
                               int32_t cols, const std::vector<float>& filter, int32_t filter_rows,
                               int32_t filter_cols);

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
