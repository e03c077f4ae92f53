// A cv::Mat allocator that counts the bytes of matrix data alive and their peak: installed as
// the default allocator, it sees every matrix OpenCV allocates, its internal temporaries
// included. Matrices allocated through it return to it, so it must outlive them.
#pragma once

#include <atomic>
#include <cstddef>

#include <opencv2/core.hpp>

namespace csrt_test {

class CountingMatAllocator : public cv::MatAllocator {
 public:
  CountingMatAllocator() : std_(cv::Mat::getStdAllocator()) {}

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    cv::UMatData* u = std_->allocate(dims, sizes, type, data, step, flags, usage);
    if (u != nullptr) {
      u->currAllocator = this;
      const size_t now = live_.fetch_add(u->size) + u->size;
      size_t peak = peak_.load();
      while (now > peak && !peak_.compare_exchange_weak(peak, now)) {}
    }
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return std_->allocate(u, flags, usage);
  }
  void deallocate(cv::UMatData* u) const override {
    if (u == nullptr) return;
    live_.fetch_sub(u->size);
    u->currAllocator = std_;
    std_->deallocate(u);
  }
  // The peak from now on, above what is alive now.
  void restartPeak() { peak_.store(live_.load()); }
  size_t peakAbove(size_t base) const { return peak_.load() - base; }
  size_t live() const { return live_.load(); }

 private:
  cv::MatAllocator* std_;
  mutable std::atomic<size_t> live_{0};
  mutable std::atomic<size_t> peak_{0};
};

// Installs an allocator as the default for its lifetime.
class DefaultMatAllocatorScope {
 public:
  explicit DefaultMatAllocatorScope(cv::MatAllocator* allocator)
      : previous_(cv::Mat::getDefaultAllocator()) {
    cv::Mat::setDefaultAllocator(allocator);
  }
  ~DefaultMatAllocatorScope() { cv::Mat::setDefaultAllocator(previous_); }
  DefaultMatAllocatorScope(const DefaultMatAllocatorScope&) = delete;
  DefaultMatAllocatorScope& operator=(const DefaultMatAllocatorScope&) = delete;

 private:
  cv::MatAllocator* previous_;
};

}  // namespace csrt_test
