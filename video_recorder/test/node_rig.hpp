#pragma once
// Helpers of the recorder node's tests and benchmark: a camera that registers pool pictures in
// a namespace and publishes their ids (with KLV and audio beside them) as capture does, and the
// node with a helper node on one executor.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_input/msg/encoded_audio_packet.hpp"
#include "node_utility/KlvPictureStamp.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "std_msgs/msg/string.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "ffprobe_support.hpp"
#include "test_support.hpp"
#include "video_recorder/VideoDiskRecorderNode.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPicturePool.hpp"
#include "vision/VisionPictureRegistry.hpp"
#include "payload_test/wait.hpp"

namespace recorder_test {

using namespace std::chrono_literals;
using Trigger = std_srvs::srv::Trigger;

inline uint64_t steadyNowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

using payload_test::waitUntil;

// Pool pictures registered in `ns`, their ids published on `imageTopic` of `node`, as capture
// does (the last pictures stay referenced, as capture's keep-alive ring holds them).
class Camera {
 public:
  Camera(const rclcpp::Node::SharedPtr& node, const std::string& ns, uint32_t width,
         uint32_t height)
      : ns_(ns), width_(width), height_(height) {
    vision::VisionPicturePoolConfig config;
    config.capacity = 32;
    config.name = "recorder_node_test";
    pool_.configure(width, height, config);
    pictures_ = node->create_publisher<std_msgs::msg::UInt64>(
        "image", rclcpp::QoS(rclcpp::KeepLast(32)).best_effort());
    klv_ = node->create_publisher<std_msgs::msg::ByteMultiArray>(
        "metadata/klv", rclcpp::QoS(rclcpp::KeepLast(32)).best_effort());
    audio_ = node->create_publisher<audio_input::msg::EncodedAudioPacket>(
        "audio/opus", rclcpp::QoS(rclcpp::KeepLast(64)).best_effort());
  }
  ~Camera() { stop(); }

  // Registers and publishes one picture now; its id, 0 when the pool is exhausted.
  // `beforePublish` sees the id once the picture is registered.
  uint64_t publishPicture(const std::function<void(uint64_t)>& beforePublish = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto picture = pool_.acquireWritable();
    if (!picture) return 0;
    uint8_t* luma = picture->lumaData();
    for (uint32_t y = 0; y < height_; ++y) {
      std::fill(luma + static_cast<size_t>(y) * picture->pitch(),
                luma + static_cast<size_t>(y) * picture->pitch() + width_,
                static_cast<uint8_t>((y + count_ * 3) & 0xFF));
    }
    std::fill(picture->chromaData(),
              picture->chromaData() + static_cast<size_t>(picture->pitch()) * height_ / 2, 128);
    picture->setTimestamp(steadyNowNs());
    stamps_.push_back(picture->getTimestamp());
    if (utcUs_ != 0) {
      vision::VisionPicture::BaseMetadata metadata;
      metadata.setUInt64(vision::VisionPicture::BaseMetadata::Keys::kUtcTimestampUs, utcUs_);
      picture->setBaseMetadata(metadata);
    }
    std_msgs::msg::UInt64 id;
    id.data = vision::VisionPictureRegistry::instance(ns_).add(picture);
    kept_.push_back(picture);
    if (kept_.size() > 8) kept_.pop_front();
    count_ += 1;
    if (beforePublish) beforePublish(id.data);
    pictures_->publish(id);
    return id.data;
  }

  // A packet; with a stamp, it names the picture it was built for, as the KLV node does.
  void publishKlv(const std::vector<uint8_t>& bytes, uint64_t pictureStamp = 0) {
    std_msgs::msg::ByteMultiArray message;
    message.data = bytes;
    node_utility::setKlvPictureStamp(message, pictureStamp);
    klv_->publish(message);
  }

  void publishAudio(const std::string& codec) {
    audio_input::msg::EncodedAudioPacket packet;
    packet.codec = codec;
    packet.pts_ns = steadyNowNs();
    packet.duration_ns = 20000000;
    packet.sample_rate = 48000;
    packet.channels = 1;
    packet.data = {0xF8, 0xFF, 0xFE};  // an Opus packet of 20 ms of silence (code 0, CELT)
    audio_->publish(packet);
  }

  // Pictures are stamped with this UTC time (microseconds since 1970), 0 for none.
  void stampUtc(uint64_t utcUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    utcUs_ = utcUs;
  }

  // Publishes at `fps` on a thread of its own until stop(); `each` runs after every picture.
  void start(int fps, std::function<void(uint64_t index)> each = nullptr) {
    stop();
    running_ = true;
    feeder_ = std::thread([this, fps, each] {
      auto next = std::chrono::steady_clock::now();
      for (uint64_t i = 0; running_.load(); ++i) {
        publishPicture();
        if (each) each(i);
        // A feeder that fell behind on a loaded machine does not catch up in a burst: pictures
        // taken less than 1 ms apart are moved apart by the recorder, which a camera never needs.
        next = std::max(next + std::chrono::nanoseconds(1000000000LL / fps),
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(2));
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    running_ = false;
    if (feeder_.joinable()) feeder_.join();
  }
  uint64_t published() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Capture stamps of every picture published, in order.
  std::vector<uint64_t> stamps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_;
  }
  // Capture stamp of the last published picture.
  uint64_t lastStamp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.empty() ? 0 : kept_.back()->getTimestamp();
  }

 private:
  std::string ns_;
  uint32_t width_;
  uint32_t height_;
  mutable std::mutex mutex_;
  vision::VisionPicturePool pool_;
  std::deque<std::shared_ptr<vision::VisionPicture>> kept_;
  uint64_t count_ = 0;
  std::vector<uint64_t> stamps_;
  uint64_t utcUs_ = 0;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr pictures_;
  rclcpp::Publisher<std_msgs::msg::ByteMultiArray>::SharedPtr klv_;
  rclcpp::Publisher<audio_input::msg::EncodedAudioPacket>::SharedPtr audio_;
  std::atomic<bool> running_{false};
  std::thread feeder_;
};

struct RigOptions {
  std::vector<rclcpp::Parameter> parameters;
  size_t threads = 3;  // 1: a single-threaded executor
  uint32_t width = 160;
  uint32_t height = 120;
  std::string ns = "/rectest";
  std::string userConfig;  // the node's user configuration file, written before it starts
};

// The node under test in a fresh working folder (its configuration files) with the media root
// below it, a helper node that plays the camera and reads the disk status, and one executor.
class RecorderRig {
 public:
  explicit RecorderRig(RigOptions options = RigOptions()) : ns_(options.ns) {
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
    char pattern[] = "/tmp/recorder_node_test_XXXXXX";
    workDir = ::mkdtemp(pattern);
    oldDir = std::filesystem::current_path();
    std::filesystem::current_path(workDir);
    mediaRoot = std::filesystem::path(workDir) / "media";
    if (!options.userConfig.empty()) {
      std::string part = ns_.substr(1);
      std::replace(part.begin(), part.end(), '/', '_');
      std::filesystem::create_directories("systemConfig/user");
      std::ofstream("systemConfig/user/" + part + "_video_disk_recorder.json")
          << options.userConfig;
    }

    std::vector<rclcpp::Parameter> parameters = {{"media_root", mediaRoot.string()},
                                                 {"input_topic", "image"},
                                                 {"codec", "h264"},
                                                 {"bitrate", 500000},
                                                 {"min_fs_free_mb", 0}};
    if (std::getenv("RECORDER_TEST_DEBUG")) parameters.emplace_back("private_debug_mode", true);
    for (const auto& p : options.parameters) parameters.push_back(p);
    rclcpp::NodeOptions nodeOptions;
    nodeOptions.parameter_overrides(parameters);
    nodeOptions.arguments({"--ros-args", "-r", "__ns:=" + ns_});
    node = std::make_shared<VideoDiskRecorderNode>(nodeOptions);

    helper = std::make_shared<rclcpp::Node>("recorder_test_helper", ns_);
    camera = std::make_unique<Camera>(helper, ns_, options.width, options.height);
    status_ = helper->create_subscription<std_msgs::msg::String>(
        "disk_status", rclcpp::QoS(rclcpp::KeepLast(20)).reliable(),
        [this](const std_msgs::msg::String& message) {
          std::lock_guard<std::mutex> lock(statusMutex_);
          statuses_.push_back(message.data);
        });
    params =
        std::make_shared<rclcpp::AsyncParametersClient>(helper, node->get_fully_qualified_name());
    if (options.threads > 1) {
      executor = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(
          rclcpp::ExecutorOptions(), options.threads);
    } else {
      executor = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    }
    executor->add_node(node->get_node_base_interface());
    executor->add_node(helper);
    spinner_ = std::thread([this] { executor->spin(); });
  }

  ~RecorderRig() {
    camera->stop();
    stopSpinning();
    node.reset();
    std::filesystem::current_path(oldDir);
    std::filesystem::remove_all(workDir);
  }

  void stopSpinning() {
    if (!spinner_.joinable()) return;
    executor->cancel();
    spinner_.join();
    executor->remove_node(node->get_node_base_interface());
    executor->remove_node(helper);
  }

  Trigger::Response call(const std::string& service, std::chrono::seconds limit = 30s) {
    auto client = helper->create_client<Trigger>(ns_ + "/" + service);
    auto future = client->async_send_request(std::make_shared<Trigger::Request>());
    Trigger::Response response;
    if (future.wait_for(limit) != std::future_status::ready) {
      response.message = "no answer";
      return response;
    }
    return *future.get();
  }

  rcl_interfaces::msg::SetParametersResult set(const rclcpp::Parameter& parameter) {
    auto future = params->set_parameters({parameter});
    rcl_interfaces::msg::SetParametersResult result;
    if (future.wait_for(payload_test::kDefaultWait) != std::future_status::ready) {
      result.reason = "no answer";
      return result;
    }
    return future.get().at(0);
  }

  rclcpp::Parameter get(const std::string& name) {
    auto future = params->get_parameters({name});
    if (future.wait_for(payload_test::kDefaultWait) != std::future_status::ready)
      return rclcpp::Parameter();
    return future.get().at(0);
  }

  std::vector<std::string> statuses() const {
    std::lock_guard<std::mutex> lock(statusMutex_);
    return statuses_;
  }
  size_t statusCount() const { return statuses().size(); }
  std::string lastStatus() const {
    std::lock_guard<std::mutex> lock(statusMutex_);
    return statuses_.empty() ? std::string() : statuses_.back();
  }

  // Starts a recording with pictures flowing; the answer.
  Trigger::Response startWithPictures(int fps = 30) {
    camera->start(fps);
    return call("start_recording");
  }

  bool waitForStopWorker(std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return waitUntil([&] { return node->stopWorkerDone() && !node->stopping(); }, limit);
  }

  std::string workDir;
  std::filesystem::path oldDir;
  std::filesystem::path mediaRoot;
  std::shared_ptr<VideoDiskRecorderNode> node;
  rclcpp::Node::SharedPtr helper;
  std::unique_ptr<Camera> camera;
  std::shared_ptr<rclcpp::AsyncParametersClient> params;
  std::unique_ptr<rclcpp::Executor> executor;

 private:
  std::string ns_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr status_;
  mutable std::mutex statusMutex_;
  std::vector<std::string> statuses_;
  std::thread spinner_;
};

}  // namespace recorder_test
