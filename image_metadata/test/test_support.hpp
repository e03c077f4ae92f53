// Shared helpers of the image metadata tests: log recording, a temporary working directory, the
// node loaded as a component and a probe node that plays capture, the platform bus and the
// ground station, and reads the forwarded ids.
#pragma once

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

#include "device_linker/msg/device_message_array.hpp"
#include "rclcpp/parameter_client.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/component_loader.hpp"
#include "payload_test/log_recorder.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPicturePool.hpp"
#include "vision/VisionPictureRegistry.hpp"
#include "payload_test/wait.hpp"

namespace imn_test {

using namespace std::chrono_literals;

using payload_test::LogRecorder;

// A fresh working directory with the node configuration layout, removed at the end.
class TempWorkDir {
 public:
  TempWorkDir() {
    char tmpl[] = "/tmp/image_metadata_testXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (::getcwd(old_, sizeof old_) == nullptr) old_[0] = '\0';
    if (::chdir(dir_.c_str()) != 0) std::abort();
  }
  ~TempWorkDir() {
    if (old_[0] && ::chdir(old_) != 0) std::abort();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

 private:
  std::string dir_;
  char old_[4096];
};

// One ImageMetadataNode loaded through the ament index and the class loader, as a container
// loads it, in `ns` with the given parameter overrides ("name:=value").
class LoadedNode {
 public:
  LoadedNode(const std::string& ns, const std::vector<std::string>& parameters) {
    rclcpp_components::container::ComponentRequest request;
    request.package = "image_metadata";
    request.plugin = "ImageMetadataNode";
    request.ros_arguments = {"-r", "__ns:=" + ns};
    for (const std::string& p : parameters) {
      request.ros_arguments.push_back("-p");
      request.ros_arguments.push_back(p);
    }
    wrapper_ = loader_.load(request);
  }
  ~LoadedNode() { loader_.unloadAll(); }
  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr base() {
    return wrapper_.get_node_base_interface();
  }

 private:
  rclcpp_components::container::ComponentLoader loader_;
  rclcpp_components::NodeInstanceWrapper wrapper_;
};

inline rcl_interfaces::msg::ParameterValue textValue(const std::string& text) {
  rcl_interfaces::msg::ParameterValue v;
  v.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING;
  v.string_value = text;
  return v;
}

inline device_linker::msg::DeviceMessage deviceMessage(uint32_t device, uint32_t id,
                                                       const std::string& key,
                                                       const std::string& text) {
  device_linker::msg::DeviceMessage m;
  m.device_id = device;
  m.message_id = id;
  m.key = key;
  m.value = textValue(text);
  return m;
}

// Plays capture for one camera namespace (pooled pictures, ids on the capture topic), the
// platform bus and the ground station, and collects the ids forwarded by the node.
class Probe {
 public:
  explicit Probe(const std::string& ns, uint32_t poolCapacity = 8)
      : ns_(ns), node_(std::make_shared<rclcpp::Node>("probe", ns)) {
    vision::VisionPicturePoolConfig config;
    config.capacity = poolCapacity;
    config.name = "probe";
    pool_.configure(64, 48, config);
    capture_ =
        node_->create_publisher<std_msgs::msg::UInt64>("capture", rclcpp::QoS(32).best_effort());
    platform_ = node_->create_publisher<device_linker::msg::DeviceMessageArray>(
        "/platform_metadata/input", rclcpp::QoS(50).reliable());
    groundTime_ = node_->create_publisher<std_msgs::msg::UInt64>("/controlStation/time_update",
                                                                 rclcpp::QoS(10).reliable());
    forwarded_ = node_->create_subscription<std_msgs::msg::UInt64>(
        "image_metadata/image", rclcpp::QoS(32).best_effort(),
        [this](const std_msgs::msg::UInt64& msg) { received.push_back(msg.data); });
  }

  rclcpp::Node::SharedPtr node() { return node_; }

  // A new registered picture, not yet published.
  std::shared_ptr<vision::VisionPicture> picture(uint64_t& id) {
    auto p = pool_.acquireWritable();
    id = vision::VisionPictureRegistry::instance(ns_).add(p);
    return p;
  }
  void publishId(uint64_t id) {
    std_msgs::msg::UInt64 m;
    m.data = id;
    capture_->publish(m);
  }
  void publishPlatform(const std::vector<device_linker::msg::DeviceMessage>& messages) {
    device_linker::msg::DeviceMessageArray array;
    array.messages = messages;
    platform_->publish(array);
  }
  void publishPlatform(const device_linker::msg::DeviceMessageArray& array) {
    platform_->publish(array);
  }
  void publishGroundTime(uint64_t ms) {
    std_msgs::msg::UInt64 m;
    m.data = ms;
    groundTime_->publish(m);
  }

  std::vector<uint64_t> received;

 private:
  std::string ns_;
  rclcpp::Node::SharedPtr node_;
  vision::VisionPicturePool pool_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr capture_;
  rclcpp::Publisher<device_linker::msg::DeviceMessageArray>::SharedPtr platform_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr groundTime_;
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr forwarded_;
};

// Spins until `condition` holds or `limit` has passed; true when it holds.
inline bool spinUntil(rclcpp::Executor& executor, const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = payload_test::kDefaultWait) {
  return payload_test::spinUntil(executor, condition, limit);
}

// Spins whatever is ready now and for a short while after (nothing is expected to arrive).
inline void settle(rclcpp::Executor& executor, std::chrono::milliseconds span = 100ms) {
  payload_test::spinFor(executor, span);
}

}  // namespace imn_test
