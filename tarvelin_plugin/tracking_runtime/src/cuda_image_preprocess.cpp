// Packed 8-bit BGR patches into the network's planar float R, G, B input (values 0..255).
#include <string>

#include "cuda_runtime.h"
#include "tracking_runtime/cuda_runtime_backend.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

bool launch_bgr8_to_rgb_planar_float(const uint8_t* src, uint64_t src_image_stride,
                                     uint64_t src_row_pitch, float* dst, int32_t batch,
                                     int32_t width, int32_t height, cudaStream_t stream,
                                     std::string* error) {
  if (!src || !dst || batch < 1 || width < 1 || height < 1) {
    if (error) *error = "invalid CUDA image preprocess arguments";
    return false;
  }
  const int64_t plane = static_cast<int64_t>(width) * height;
  const int64_t count = plane * batch;
  const unsigned blocks = static_cast<unsigned>((count + 255) / 256);
  // bgr8_to_rgb_planar_float_kernel: one pixel per thread.
  gpu_layer::launch(blocks, 256, 0, stream, count, [=](int64_t p) {
    const int64_t b = p / plane;
    const int64_t within = p - b * plane;
    const int64_t y = within / width;
    const int64_t x = within - y * width;
    const uint8_t* px = src + b * src_image_stride + y * src_row_pitch + 3 * x;
    float* out = dst + b * 3 * plane + within;
    out[0] = static_cast<float>(px[2]);
    out[plane] = static_cast<float>(px[1]);
    out[2 * plane] = static_cast<float>(px[0]);
  });
  const cudaError_t status = cudaGetLastError();
  if (status != cudaSuccess) {
    if (error)
      *error = std::string("launch bgr8_to_rgb_planar_float kernel: ") + cudaGetErrorString(status);
    return false;
  }
  return true;
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
