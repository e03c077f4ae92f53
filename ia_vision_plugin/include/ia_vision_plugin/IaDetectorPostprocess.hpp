// From raw detector tensors to boxes and masks: element types and their conversion to float,
// recognition of the usual YOLO output layouts, the decodes, non-maximum suppression, binary
// masks and the "SEG1|" mask text. Plain host code on float data, without state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "NvInferRuntime.h"

namespace ia_vision {

// One decoded box: corners in region pixels.
struct RawDet {
  float x1 = 0.0f;
  float y1 = 0.0f;
  float x2 = 0.0f;
  float y2 = 0.0f;
  float score = 0.0f;
  int32_t class_id = 0;
};

// One segmentation candidate: centre and size in network-input pixels, with its coefficients.
struct SegDet {
  float cx = 0.0f;
  float cy = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  int32_t class_id = 0;
  float score = 0.0f;
  std::vector<float> coeffs;
};

// A binary mask, row-major, `width` bytes per row; 0 outside, non-zero inside.
struct MaskU8 {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> data;

  MaskU8() = default;
  MaskU8(int32_t rows, int32_t cols, uint8_t fill);
  bool empty() const { return width <= 0 || height <= 0 || data.empty(); }
  uint8_t* ptr(int32_t row) { return data.data() + static_cast<size_t>(row) * width; }
  const uint8_t* ptr(int32_t row) const { return data.data() + static_cast<size_t>(row) * width; }
};

// Bits of one element of a TensorRT data type (4 for the packed INT4), 0 for a type this code
// does not know.
int32_t typeBits(nvinfer1::DataType type);
// Bytes per element, rounded up (INT4: 1); 0 for an unknown type.
size_t typeSize(nvinfer1::DataType type);
// Bytes of `count` elements (INT4 packs two per byte).
size_t tensorBytes(nvinfer1::DataType type, int64_t count);
// Every element of `count` in `src` as float: half, bfloat16 and FP8 (E4M3) exactly, integers
// and bool by value, INT4 sign-extended from packed nibbles (low nibble first). False, and
// nothing written, for an unknown type.
bool convertToFloat(nvinfer1::DataType type, const void* src, int64_t count, float* dst);

int64_t vol(const nvinfer1::Dims64& dims);
bool hasDynamic(const nvinfer1::Dims64& dims);
float halfToFloat(uint16_t bits);
float bf16ToFloat(uint16_t bits);
float fp8e4m3ToFloat(uint8_t bits);

// Recognises the layout of one region's output (three dimensions, the first 1) and decodes its
// boxes above `scoreThreshold` into `out`, scaled to the region. False (out untouched) for a
// layout it does not know.
bool decodeRawTensor_(const float* data, size_t count, const nvinfer1::Dims64& shape,
                      uint32_t regionWidth, uint32_t regionHeight, int32_t side,
                      float scoreThreshold, std::vector<RawDet>& out);

// Indices kept by class-wise suppression (IoU strictly above the threshold), best first.
std::vector<int32_t> nms_indices(const std::vector<RawDet>& boxes, float iouThreshold);
std::vector<int32_t> seg_nms_indices(const std::vector<SegDet>& candidates, float iouThreshold);

MaskU8 resizeNearestU8(const MaskU8& source, int32_t width, int32_t height);
// "SEG1|<w>|<h>|<base64 of the packed bits>" of a frame mask, reduced by `downscale` (rounded
// up) when it is 2 or more.
std::string maskText(const MaskU8& frameMask, int32_t downscale);

}  // namespace ia_vision
