// Gaussian training labels of the correlation-filter classifier.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

namespace brisal_tracker::tracking_runtime::libs::dcf {

struct SizeYX {
  int32_t y = 0;  // rows
  int32_t x = 0;  // columns
};

// A (size.y + endPad[0]) x (size.x + endPad[1]) CV_32F map L(i, j) = gy(i) gx(j) of two
// separable Gaussians peaking at `center`, measured from the middle of the map. Component [0]
// of each vector is for rows, [1] for columns. Even sizes sample half-integer positions, so
// their origin falls between the two middle cells; endPad adds samples at the high end only.
// A map with no rows or no columns is returned empty.
cv::Mat label_function_spatial(const SizeYX& size, const cv::Vec2f& sigma, const cv::Vec2f& center,
                               const cv::Vec2i& endPad);

}  // namespace brisal_tracker::tracking_runtime::libs::dcf
