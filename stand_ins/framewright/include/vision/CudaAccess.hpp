// Plane access as the GPU plugins expect it. There is no GPU here: the "device" headers point at
// host memory, so they can be passed around and inspected but no cv::cuda algorithm can run on
// them. Host code should use host_access instead. Either header is valid only while the picture
// stays referenced.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/core/cuda.hpp>

#include "vision/VisionPicture.hpp"

namespace vision {
namespace cuda_access {
// CV_8UC1 header over the luma plane of the picture's view.
cv::cuda::GpuMat y(const VisionPicture& picture);
// CV_8UC2 header over the interleaved chroma plane (half width, half height).
cv::cuda::GpuMat uv(const VisionPicture& picture);
inline cv::cuda::GpuMat y(const std::shared_ptr<const VisionPicture>& p) {
  return p ? y(*p) : cv::cuda::GpuMat();
}
inline cv::cuda::GpuMat uv(const std::shared_ptr<const VisionPicture>& p) {
  return p ? uv(*p) : cv::cuda::GpuMat();
}
}  // namespace cuda_access

namespace host_access {
cv::Mat y(const VisionPicture& picture);
cv::Mat uv(const VisionPicture& picture);
}  // namespace host_access
}  // namespace vision
