// Library-internal access to a picture's surface.
#pragma once

#include <functional>
#include <memory>

#include "NV12Surface.hpp"
#include "vision/VisionPicture.hpp"

namespace cv {
class Mat;
}

namespace vision {

struct PictureAccess {
  static std::shared_ptr<VisionPicture> make(std::shared_ptr<NV12Surface> surface);
  // A picture whose deleter calls `onRelease` after the picture is gone.
  static std::shared_ptr<VisionPicture> makePooled(std::shared_ptr<NV12Surface> surface,
                                                   std::function<void()> onRelease);
  static const std::shared_ptr<NV12Surface>& surface(const VisionPicture& p) { return p.surface_; }
  static bool pooled(const VisionPicture& p) { return p.pooled_; }
  // BGR of the view region (x, y, cols, rows), which must lie inside the view, into `out`
  // (8-bit, 3 channels, that size; may be a region of a larger image). Large regions are
  // converted by OpenCV's workers.
  static void toBgr(const VisionPicture& p, int64_t x, int64_t y, int cols, int rows, cv::Mat out);
  // Called before handing work to OpenCV's workers (ThreadSanitizer builds keep them off).
  static void openCvWorkersForSanitizers();
  // Pixels, timestamp and metadata of `src`'s view into `dst`'s view of the same size.
  static bool copyInto(const VisionPicture& src, VisionPicture& dst);
};

}  // namespace vision
