// Recent pictures of the slave (second camera) stream, from which each main frame takes the
// newest one that arrived before it.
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

namespace algo_host {

class SlavePictureTracker {
 public:
  struct Candidate {
    uint64_t id = 0;
    std::string sourceNamespace;
    std::shared_ptr<vision::VisionPicture> picture;
    bool valid = false;
  };

  // The registry namespace a picture topic's ids resolve in: the topic path without its last two
  // segments ("/" for one or two), the node namespace for an empty or relative topic.
  static std::string namespaceForTopic(const std::string& topic, const std::string& nodeNamespace);

  void configure(const std::string& slaveTopic, const std::string& nodeNamespace);
  bool saveFrame(uint64_t id);
  Candidate candidateForMain(std::chrono::steady_clock::time_point at) const;
  void clear();
  std::string sourceNamespace() const;

 private:
  struct Frame {
    uint64_t id = 0;
    std::shared_ptr<vision::VisionPicture> picture;
    std::chrono::steady_clock::time_point arrival;
  };
  static constexpr size_t kMaxFrames = 8;
  mutable std::mutex mutex_;
  std::string sourceNamespace_ = "/";
  std::deque<Frame> frames_;
};

}  // namespace algo_host
