#include "HostCommandQueue.hpp"

#include <exception>

namespace ground_control {

HostCommandQueue::HostCommandQueue(std::function<void(const std::string&)> onFailure)
    : onFailure_(std::move(onFailure)), thread_([this] { run_(); }) {}

HostCommandQueue::~HostCommandQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

bool HostCommandQueue::post(const std::string& key, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    for (auto& waiting : jobs_) {
      if (waiting.first == key) {
        waiting.second = std::move(job);
        return true;
      }
    }
    jobs_.emplace_back(key, std::move(job));
  }
  wake_.notify_one();
  return false;
}

void HostCommandQueue::run_() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front().second);
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      if (onFailure_) onFailure_(e.what());
    }
    job = nullptr;  // what it holds goes before the next wait
    lock.lock();
  }
}

}  // namespace ground_control
