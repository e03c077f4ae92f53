// Version of the TensorRT interface our layer implements (TensorRT 10 semantics).
#pragma once

#define NV_TENSORRT_MAJOR 10
#define NV_TENSORRT_MINOR 3
#define NV_TENSORRT_PATCH 0
#define NV_TENSORRT_BUILD 0
// major * 10000 + minor * 100 + patch, as TensorRT 10 numbers its interface.
#define NV_TENSORRT_VERSION \
  ((NV_TENSORRT_MAJOR * 10000) + (NV_TENSORRT_MINOR * 100) + NV_TENSORRT_PATCH)
