#pragma once

// Pictures from a media file decoded through GStreamer to NV12 of the requested size, read at
// the caller's pace, optionally looping. Used from one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

namespace vision {
class VisionPicture;
}

namespace media_backend {

struct MediaFileFrameSourceConfig {
  std::string path;
  uint32_t width = 1280;
  uint32_t height = 720;
  double fps = 30.0;
  bool loop = true;
};

class MediaFileFrameSource {
 public:
  MediaFileFrameSource();
  ~MediaFileFrameSource();
  MediaFileFrameSource(const MediaFileFrameSource&) = delete;
  MediaFileFrameSource& operator=(const MediaFileFrameSource&) = delete;

  // Empty picture with empty error: no frame this time (time-out, or end without looping).
  std::shared_ptr<vision::VisionPicture> capture(const MediaFileFrameSourceConfig& config,
                                                 int64_t timeoutNs, std::string& error);
  void stop();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace media_backend
