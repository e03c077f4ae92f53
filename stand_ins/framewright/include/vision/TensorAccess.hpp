// Network-input tensors sampled from pictures. On this machine there is no GPU: tensors live in
// host memory owned by the returned batch, written before the call returns, and the event
// handles are never recorded (the GPU layer counts a never-recorded event as complete).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vision/FrameRecords.hpp"
#include "vision/VisionPicture.hpp"

namespace vision {

// CUDA's event and stream handle types (declared by name only, so the imaging layer needs no
// GPU headers); null means "nothing to wait for".
}  // namespace vision
struct CUevent_st;
struct CUstream_st;
namespace vision {
using CudaEventHandle = CUevent_st*;
using CudaStreamHandle = CUstream_st*;

// Output pixel (u, v) samples the picture at (x0 + u * sx, y0 + v * sy), pixel centres at
// integer coordinates.
struct AffineCrop {
  float x0 = 0.0f;
  float y0 = 0.0f;
  float sx = 1.0f;
  float sy = 1.0f;
};

// n images of c planes of h rows of w values. `data` stays valid while the batch (or a copy of
// it) is held.
struct TensorBatch {
  float* data = nullptr;
  uint64_t bytes = 0;
  int32_t n = 0;
  int32_t c = 0;
  int32_t h = 0;
  int32_t w = 0;
  uint8_t isHalf = 0;
  uint8_t isInt8 = 0;
  CudaEventHandle readyEvent = nullptr;
  std::shared_ptr<void> storage;
};

namespace tensor_access {

// Colour orders and normalisation presets.
enum ColourOrder : int32_t { kRGB = 0, kBGR = 1 };
enum Preset : int32_t {
  kUnit = 0,      // values / 255, in [0, 1]
  kRaw255 = 1,    // values 0..255
  kImageNet = 2,  // (values / 255 - mean) / std, ImageNet means and deviations, RGB order
};
// Element types of getBatchInto.
enum ElementType : int32_t { kFloat32 = 0, kFloat16 = 1, kInt8 = 2 };

// One width x height image per crop, planar; points outside the picture take the nearest
// edge pixel.
TensorBatch getAffineBatchFloat32(const std::shared_ptr<const VisionPicture>& picture,
                                  const std::vector<AffineCrop>& crops, int32_t width,
                                  int32_t height, int32_t colourOrder = kRGB,
                                  int32_t preset = kRaw255, bool flag = false, bool* ok = nullptr);

// [1, 3, outHeight, outWidth] float tensor of `rect` resized (bilinear) to the output size,
// the parts of the rect outside the picture filled with the padding colour (B, G, R, 0..255).
TensorBatch getCropFloat32Padded(const std::shared_ptr<const VisionPicture>& picture,
                                 const Rect& rect, int32_t outWidth, int32_t outHeight, float padB,
                                 float padG, float padR, int32_t colourOrder = kRGB,
                                 int32_t preset = kImageNet, bool flag = false, bool* ok = nullptr);

// Fills the caller's buffer with one planar 3 x side x side tensor per rectangle, each
// rectangle scaled onto the whole tensor with independent factors (outside the picture: black).
// int8 elements hold round(value * 127) of the kUnit scale. The event is left alone.
TensorBatch getBatchInto(const std::shared_ptr<const VisionPicture>& picture,
                         const std::vector<Rect>& rects, void* buffer, uint64_t byteSize,
                         int32_t elementType, int32_t side, int32_t colourOrder, int32_t preset,
                         CudaEventHandle event, bool* ok = nullptr);

}  // namespace tensor_access
}  // namespace vision
