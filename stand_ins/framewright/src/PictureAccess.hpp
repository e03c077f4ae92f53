// Library-internal access to a picture's surface.
#pragma once

#include <functional>
#include <memory>

#include "NV12Surface.hpp"
#include "vision/VisionPicture.hpp"

namespace vision {

struct PictureAccess {
  static std::shared_ptr<VisionPicture> make(std::shared_ptr<NV12Surface> surface);
  // A picture whose deleter calls `onRelease` after the picture is gone.
  static std::shared_ptr<VisionPicture> makePooled(std::shared_ptr<NV12Surface> surface,
                                                   std::function<void()> onRelease);
  static const std::shared_ptr<NV12Surface>& surface(const VisionPicture& p) {
    return p.surface_;
  }
  static bool pooled(const VisionPicture& p) { return p.pooled_; }
  // Pixels, timestamp and metadata of `src`'s view into `dst`'s view of the same size.
  static bool copyInto(const VisionPicture& src, VisionPicture& dst);
};

}  // namespace vision
