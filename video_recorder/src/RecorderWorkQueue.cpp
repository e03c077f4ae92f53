#include "video_recorder/RecorderWorkQueue.hpp"

namespace video_recorder {

void RecorderWorkQueue::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  video_.clear();
  audio_.clear();
  accepting_ = true;
}

void RecorderWorkQueue::close() {
  std::deque<VideoWorkItem> video;
  std::deque<AudioWorkItem> audio;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = false;
    video.swap(video_);
    audio.swap(audio_);
  }
  cv_.notify_all();
  // The pictures are released outside the lock: the last reference may recycle a pool surface.
}

bool RecorderWorkQueue::accepting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepting_;
}

template <typename T>
bool RecorderWorkQueue::push_(std::deque<T>& queue, T item, size_t capacity, uint64_t& queued,
                              uint64_t& dropped) {
  std::optional<T> oldest;  // released outside the lock: it may hold the last picture reference
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_) {
      dropped += 1;
      return false;
    }
    if (queue.size() >= capacity) {
      oldest = std::move(queue.front());
      queue.pop_front();
      dropped += 1;
    }
    queue.push_back(std::move(item));
    queued += 1;
  }
  cv_.notify_one();
  return true;
}

bool RecorderWorkQueue::pushVideo(VideoWorkItem item) {
  return push_(video_, std::move(item), kVideoCapacity, counters_.videoQueued,
               counters_.videoDropped);
}

bool RecorderWorkQueue::pushAudio(AudioWorkItem item) {
  return push_(audio_, std::move(item), kAudioCapacity, counters_.audioQueued,
               counters_.audioDropped);
}

std::optional<RecorderWorkQueue::Item> RecorderWorkQueue::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return !accepting_ || !video_.empty() || !audio_.empty(); });
  if (!accepting_) return std::nullopt;
  if (!video_.empty()) {
    Item item(std::move(video_.front()));
    video_.pop_front();
    return item;
  }
  Item item(std::move(audio_.front()));
  audio_.pop_front();
  return item;
}

RecorderWorkQueue::Counters RecorderWorkQueue::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

}  // namespace video_recorder
