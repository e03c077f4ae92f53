#pragma once
// The work between the recorder node's callbacks and its push worker: short queues of pictures
// and Opus frames that drop their oldest entry when full, so that a slow pipeline loses frames
// rather than memory or latency. Pictures are served before audio.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "media_backend/AudioContinuityGuard.hpp"

namespace vision {
class VisionPicture;
}

namespace video_recorder {

// One picture to record, with the KLV packet paired with it (empty when none was waiting).
struct VideoWorkItem {
  std::shared_ptr<const vision::VisionPicture> picture;
  std::shared_ptr<const std::vector<uint8_t>> klv;
  uint64_t id = 0;
  bool mireChanged = false;  // the "Mire" payload appeared or went away with this picture
  // The producer names pictures: the packet is taken by the picture's capture stamp when the
  // picture is recorded, in picture order.
  bool pairKlvOnPush = false;
};

using AudioWorkItem = media_backend::EncodedAudioFrame;

class RecorderWorkQueue {
 public:
  static constexpr size_t kVideoCapacity = 2;
  static constexpr size_t kAudioCapacity = 64;

  using Item = std::variant<VideoWorkItem, AudioWorkItem>;

  struct Counters {
    uint64_t videoQueued = 0;
    uint64_t videoDropped = 0;  // pushed out by newer pictures, or refused while closed
    uint64_t audioQueued = 0;
    uint64_t audioDropped = 0;
  };

  // Empties both queues and accepts work.
  void open();
  // Refuses further work, empties both queues and wakes the consumer.
  void close();
  bool accepting() const;

  // False (and the item dropped) while closed.
  bool pushVideo(VideoWorkItem item);
  bool pushAudio(AudioWorkItem item);

  // The oldest picture, else the oldest audio frame; waits while both queues are empty. Nothing
  // once closed.
  std::optional<Item> take();

  Counters counters() const;

 private:
  template <typename T>
  bool push_(std::deque<T>& queue, T item, size_t capacity, uint64_t& queued, uint64_t& dropped);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool accepting_ = false;
  std::deque<VideoWorkItem> video_;
  std::deque<AudioWorkItem> audio_;
  Counters counters_;
};

}  // namespace video_recorder
