// The mask blend of the segmentation overlay on a mapped NV12 picture, on the CPU.
#pragma once

#include <cstdint>

namespace seg_mask_cuda {

// Blends the colour (Y, U, V) with weight alpha into the luma pixels of the inclusive box
// (x0, y0)-(x1, y1) where the mask is set, and into the chroma samples cx in [x0/2, (x1+1)/2),
// cy in [y0/2, (y1+1)/2) with weight alpha times the share of the sample's 2x2 luma block that
// the mask covers inside the box (as the Painter blends chroma). The mask covers the box only:
// luma pixel (x, y) reads mask[(y - y0) * maskPitch + (x - x0)]. The box is clamped to the
// picture; nothing is done for unusable arguments. The stream is accepted and ignored (the CPU
// blend is complete when the call returns).
void launch_segmask_overlay_nv12(uint8_t* yPlane, int32_t yPitch, uint8_t* uvPlane, int32_t uvPitch,
                                 int32_t width, int32_t height, const uint8_t* mask,
                                 int32_t maskPitch, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                 uint8_t Y, uint8_t U, uint8_t V, float alpha, void* stream);

}  // namespace seg_mask_cuda
