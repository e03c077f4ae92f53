// The newest pictures of a second camera's stream (the slave input), from which each main frame
// is paired with the one that arrived last before it. Shared by the render node and the
// algorithm manager; every operation is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace vision {
class VisionPicture;
}

namespace render_node_pkg {

class SlavePictureTracker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct StoredFrame {
    uint64_t pictureId = 0;
    std::string sourceNamespace;  // where the picture was looked up
    std::shared_ptr<vision::VisionPicture> picture;
    TimePoint receivedAt;
  };

  // An empty candidate has `found` false, id 0, no namespace and no picture.
  struct Candidate {
    uint64_t pictureId = 0;
    std::string sourceNamespace;
    std::shared_ptr<vision::VisionPicture> picture;
    bool found = false;
  };

  static constexpr size_t kMaxFrames = 8;

  // The registry namespace the slave topic's ids live in (resolveSourceNamespace_); forgets every
  // stored frame.
  void configure(const std::string& slaveTopic, const std::string& localNamespace);
  std::string configuredSourceNamespace() const;
  // Stores the picture registered under `pictureId` in the source namespace; false for id 0 or an
  // unknown id. At most kMaxFrames stay, the oldest going first.
  bool saveFrame(uint64_t pictureId);
  // The newest stored frame that arrived at `mainFrameAt` or before; when none did, the newest
  // one. Pairing leaves the frame stored. No candidate when the chosen frame arrived more than
  // the maximum age before `mainFrameAt`: a stopped second camera leaves no frozen inset.
  Candidate candidateForMain(TimePoint mainFrameAt) const;
  // The oldest a paired frame may be; zero or less: no limit (the default).
  void setMaxAge(std::chrono::milliseconds maxAge);
  // Forgets the stored frames; the namespace stays.
  void clear();

  // Without leading and trailing blanks, tabs, carriage returns and line feeds.
  static std::string trim_(const std::string& text);
  // An absolute topic without its last two segments ("/" when it has two or fewer); the local
  // namespace ("/" when empty) for a relative or empty topic.
  static std::string resolveSourceNamespace_(const std::string& topic,
                                             const std::string& localNamespace);

 private:
  mutable std::mutex mutex_;
  std::string sourceNamespace_;
  std::deque<StoredFrame> frames_;
  std::chrono::milliseconds maxAge_{0};
};

}  // namespace render_node_pkg
