// The [n, 3, height, width] input shape of a backbone.
#pragma once

#include "NvInferRuntime.h"

namespace brisal_tracker::tracking_runtime::tracker::atom {

inline nvinfer1::Dims input_dims(int64_t n, int64_t height, int64_t width) {
  nvinfer1::Dims d{};
  d.nbDims = 4;
  d.d[0] = n;
  d.d[1] = 3;
  d.d[2] = height;
  d.d[3] = width;
  return d;
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
