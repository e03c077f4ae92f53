#include "ElementTypes.hpp"

namespace gpu_layer {
namespace nvinfer {

namespace {
template <typename T>
void widen(const void* src, float* dst, size_t n) {
  const T* s = static_cast<const T*>(src);
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(s[i]);
}
template <typename I>
void narrow(const float* src, void* dst, size_t n) {
  I* d = static_cast<I*>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = castToInteger<I>(src[i]);
}
}  // namespace

void toFloat(nvinfer1::DataType t, const void* src, float* dst, size_t n) {
  using nvinfer1::DataType;
  switch (t) {
    case DataType::kFLOAT:
      std::memcpy(dst, src, n * sizeof(float));
      break;
    case DataType::kHALF: {
      const uint16_t* s = static_cast<const uint16_t*>(src);
      for (size_t i = 0; i < n; ++i) dst[i] = halfToFloat(s[i]);
      break;
    }
    case DataType::kBF16: {
      const uint16_t* s = static_cast<const uint16_t*>(src);
      for (size_t i = 0; i < n; ++i) dst[i] = bf16ToFloat(s[i]);
      break;
    }
    case DataType::kINT8:
      widen<int8_t>(src, dst, n);
      break;
    case DataType::kUINT8:
      widen<uint8_t>(src, dst, n);
      break;
    case DataType::kINT32:
      widen<int32_t>(src, dst, n);
      break;
    case DataType::kINT64:
      widen<int64_t>(src, dst, n);
      break;
    case DataType::kBOOL: {
      const uint8_t* s = static_cast<const uint8_t*>(src);
      for (size_t i = 0; i < n; ++i) dst[i] = s[i] != 0 ? 1.0f : 0.0f;
      break;
    }
    default:
      std::memset(dst, 0, n * sizeof(float));
      break;
  }
}

void fromFloat(nvinfer1::DataType t, const float* src, void* dst, size_t n) {
  using nvinfer1::DataType;
  switch (t) {
    case DataType::kFLOAT:
      std::memcpy(dst, src, n * sizeof(float));
      break;
    case DataType::kHALF: {
      uint16_t* d = static_cast<uint16_t*>(dst);
      for (size_t i = 0; i < n; ++i) d[i] = floatToHalf(src[i]);
      break;
    }
    case DataType::kBF16: {
      uint16_t* d = static_cast<uint16_t*>(dst);
      for (size_t i = 0; i < n; ++i) d[i] = floatToBf16(src[i]);
      break;
    }
    case DataType::kINT8:
      narrow<int8_t>(src, dst, n);
      break;
    case DataType::kUINT8:
      narrow<uint8_t>(src, dst, n);
      break;
    case DataType::kINT32:
      narrow<int32_t>(src, dst, n);
      break;
    case DataType::kINT64:
      narrow<int64_t>(src, dst, n);
      break;
    case DataType::kBOOL: {
      uint8_t* d = static_cast<uint8_t*>(dst);
      for (size_t i = 0; i < n; ++i) d[i] = src[i] != 0.0f ? 1 : 0;
      break;
    }
    default:
      break;
  }
}

}  // namespace nvinfer
}  // namespace gpu_layer
