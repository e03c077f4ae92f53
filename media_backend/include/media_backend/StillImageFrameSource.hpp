#pragma once

// A still image file decoded in colour and converted to a full-range BT.601 NV12 picture.

#include <memory>
#include <string>

namespace vision {
class VisionPicture;
}

namespace media_backend {

struct StillImageFrameSourceConfig {
  std::string path;
};

class StillImageFrameSource {
 public:
  std::shared_ptr<vision::VisionPicture> load(const StillImageFrameSourceConfig& config,
                                              std::string& error) const;
};

}  // namespace media_backend
