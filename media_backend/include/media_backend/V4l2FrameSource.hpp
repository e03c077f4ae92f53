#pragma once

// Pictures from a V4L2 device read through GStreamer, converted to NV12 of the requested size
// and rate. The pipeline keeps running between calls and is rebuilt when the configuration
// changes. Used from one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

namespace vision {
class VisionPicture;
}

namespace media_backend {

struct V4l2FrameSourceConfig {
  std::string devicePath;
  uint32_t width = 1280;
  uint32_t height = 720;
  double fps = 30.0;
};

class V4l2FrameSource {
 public:
  V4l2FrameSource();
  ~V4l2FrameSource();
  V4l2FrameSource(const V4l2FrameSource&) = delete;
  V4l2FrameSource& operator=(const V4l2FrameSource&) = delete;

  // Empty picture with empty error: no frame this time. Empty picture with an error: failure
  // (the source is then stopped and restarts on the next call).
  std::shared_ptr<vision::VisionPicture> capture(const V4l2FrameSourceConfig& config,
                                                 int64_t timeoutNs, std::string& error);
  void stop();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace media_backend
