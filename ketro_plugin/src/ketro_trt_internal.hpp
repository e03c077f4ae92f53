// Helpers shared by the tracker runtime's units.
#pragma once

#include <chrono>
#include <string>

#include <opencv2/core.hpp>

#include "ketro_plugin/KetroTrt.hpp"
#include "vision/TensorAccess.hpp"

namespace ketro_plugin {
namespace internal {

using Clock = std::chrono::steady_clock;

inline double msBetween(Clock::time_point a, Clock::time_point b) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) /
         1e6;
}

inline std::string rectText(const cv::Rect& r) {
  return "[" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) +
         "," + std::to_string(r.height) + "]";
}

// The normalised float crop of `rect` at side x side; `accepted` when it is the tensor the
// engine needs ([1, 3, side, side] float on the device).
vision::TensorBatch cropTensor(const KetroTrt::PicturePtr& picture, const cv::Rect& rect, int side,
                               const cv::Scalar& pad, bool& accepted);
// " tensor_bytes=.. dims=[..] fp16=false int8=false ready_evt=.." of the tensor trace lines.
std::string tensorFieldsText(const vision::TensorBatch& batch);

}  // namespace internal
}  // namespace ketro_plugin
