#pragma once
// Shared helpers of the capture tests: a log recorder, a temporary working directory for the
// node's configuration files, a picture-id listener in the same process and bounded waits.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "payload_test/log_recorder.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"
#include "payload_test/wait.hpp"
#include "payload_test/work_dir.hpp"

namespace capture_test {

inline std::string readFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
  }
  return out;
}

using payload_test::waitUntil;

using payload_test::LogRecorder;

// A fresh working directory with the node configuration layout, removed at the end.
using TempWorkDir = payload_test::ConfigWorkDir;

// Subscribes to a picture-id topic and resolves every id in the registry of a namespace, as a
// consumer in the producer's process does.
class PictureListener {
 public:
  struct Received {
    uint64_t id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t timestamp = 0;
    uint64_t arrivedNs = 0;  // steady clock, when the id came
    bool resolved = false;
    uint8_t firstLuma = 0;
  };

  PictureListener(const std::string& topic, const std::string& ns)
      : ns_(ns), node_(std::make_shared<rclcpp::Node>("listener", ns)) {
    sub_ = node_->create_subscription<std_msgs::msg::UInt64>(
        topic, rclcpp::QoS(50).best_effort(), [this](const std_msgs::msg::UInt64& msg) {
          Received r;
          r.id = msg.data;
          r.arrivedNs =
              static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
          auto picture = vision::VisionPictureRegistry::instance(ns_).get(msg.data);
          if (picture) {
            r.resolved = true;
            r.width = picture->width();
            r.height = picture->height();
            r.timestamp = picture->getTimestamp();
            r.firstLuma = picture->lumaData()[0];
            std::lock_guard<std::mutex> lock(mutex_);
            last_ = picture;
          }
          std::lock_guard<std::mutex> lock(mutex_);
          received_.push_back(r);
        });
    executor_.add_node(node_);
    thread_ = std::thread([this]() {
      while (running_) executor_.spin_once(std::chrono::milliseconds(10));
    });
  }
  ~PictureListener() {
    running_ = false;
    thread_.join();
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
  }
  std::shared_ptr<vision::VisionPicture> lastPicture() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  // Waits for `count` pictures of the given size received after the call.
  bool waitForSize(uint32_t w, uint32_t h, size_t count,
                   std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    const size_t start = size();
    return waitUntil(
        [&]() {
          auto all = received();
          size_t n = 0;
          for (size_t i = start; i < all.size(); ++i)
            n += all[i].resolved && all[i].width == w && all[i].height == h;
          return n >= count;
        },
        limit);
  }
  rclcpp::Node::SharedPtr node() { return node_; }

 private:
  std::string ns_;
  rclcpp::Node::SharedPtr node_;
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr sub_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::vector<Received> received_;
  std::shared_ptr<vision::VisionPicture> last_;
};

}  // namespace capture_test
