#pragma once

// Helpers shared by the GStreamer frame sources: one-time GStreamer initialisation, size and
// frame-rate normalisation, and turning an NV12 sample into a picture of the imaging library.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct _GstSample GstSample;

namespace vision {
class VisionPicture;
}

namespace media_backend::gst_source {

// gst_init once per process, from any thread.
void ensure_initialized();
// Values below 3 give 2; others are rounded down to even.
uint32_t even_dimension(uint32_t value);
// Frame rate as a reduced fraction of millihertz, limited to 0.1..240 fps.
std::pair<int, int> fps_fraction(double fps);
// Copies an NV12 sample into a new picture; `scratch` is reused for repacking strided layouts.
// Empty with `error` set on failure. The caller keeps ownership of the sample.
std::shared_ptr<vision::VisionPicture> picture_from_nv12_sample(GstSample* sample,
                                                                std::vector<uint8_t>& scratch,
                                                                std::string& error);

}  // namespace media_backend::gst_source
