#pragma once
// An algorithm manager in the test's own process, as the plugins' node tests drive it: the
// manager node under its namespace, a helper node for the service calls and the picture ids, and
// one executor thread serving both until the harness ends. Pictures go through the namespace's
// picture registry and their payloads come back through the registry contracts, as in the
// deployment.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "SwJsonObject.h"
#include "algomanager/srv/add_algo.hpp"
#include "algomanager/srv/running_algo.hpp"
#include "algomanager_node.hpp"
#include "payload_test/wait.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace algomanager_testing {

using namespace std::chrono_literals;

// Which frames `process` sends again when they bring no payload.
enum class Resend {
  Skipped,  // only a frame the instance skipped as busy; no answer or another state ends it
  Any,      // every frame without a payload (a fresh instance's first frame only initialises it)
};

// The outcome of one frame under one payload key.
struct FrameOutcome {
  std::optional<SwJsonObject> payload;
  std::string state;   // the frame's state ("skipped", "failed", ...) when it has no payload
  std::string reason;  // and why; both empty when nothing was written in time
  bool answered() const { return payload.has_value() || !state.empty(); }
};

class AlgoManagerHarness {
 public:
  // The manager of `ns` (node "AlgoManager") with `overrides`; picture ids go out on `imageTopic`.
  AlgoManagerHarness(std::string ns, const std::string& imageTopic,
                     std::vector<rclcpp::Parameter> overrides = {})
      : ns_(std::move(ns)) {
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
    rclcpp::NodeOptions options;
    options.arguments({"--ros-args", "-r", "__node:=AlgoManager", "-r", "__ns:=" + ns_});
    options.parameter_overrides(std::move(overrides));
    node_ = std::make_shared<AlgoManagerNode>(options);
    helper_ = std::make_shared<rclcpp::Node>("helper", ns_);
    advertise(imageTopic);
    imageTopic_ = imageTopic;
    executor_.add_node(node_->get_node_base_interface());
    executor_.add_node(helper_);
    spinner_ = std::thread([this] {
      while (!stop_) executor_.spin_once(10ms);
    });
  }

  ~AlgoManagerHarness() {
    stop_ = true;
    if (spinner_.joinable()) spinner_.join();
    executor_.remove_node(helper_);
    executor_.remove_node(node_->get_node_base_interface());
  }

  AlgoManagerHarness(const AlgoManagerHarness&) = delete;
  AlgoManagerHarness& operator=(const AlgoManagerHarness&) = delete;

  const std::string& ns() const { return ns_; }
  const rclcpp::Node::SharedPtr& helper() const { return helper_; }
  AlgoManagerNode& node() { return *node_; }

  // Another topic `publish` may send picture ids on (a second camera's, say).
  void advertise(const std::string& topic) {
    if (publishers_.count(topic) != 0) return;
    rclcpp::QoS qos(rclcpp::KeepLast(32));
    qos.best_effort();
    publishers_[topic] = helper_->create_publisher<std_msgs::msg::UInt64>(topic, qos);
  }

  // The answer of the manager's service `service` (a default request when none is given).
  template <typename Srv>
  typename Srv::Response::SharedPtr call(const std::string& service,
                                         typename Srv::Request::SharedPtr request = nullptr) {
    if (!request) request = std::make_shared<typename Srv::Request>();
    auto client = helper_->create_client<Srv>(ns_ + "/AlgoManager/" + service);
    EXPECT_TRUE(client->wait_for_service(payload_test::kDefaultWait)) << service;
    auto future = client->async_send_request(request);
    EXPECT_EQ(future.wait_for(payload_test::kDefaultWait), std::future_status::ready) << service;
    return future.get();
  }

  // Starts `cls` on the normalised region, as ground control asks; the instance's uuid, empty
  // when refused.
  std::string addAlgo(const std::string& cls, float x = 0, float y = 0, float w = 1, float h = 1) {
    auto request = std::make_shared<algomanager::srv::AddAlgo::Request>();
    request->class_name = cls;
    request->x = x;
    request->y = y;
    request->w = w;
    request->h = h;
    return call<algomanager::srv::AddAlgo>("add_algo", request)->algo_uuid;
  }

  bool running(const std::string& uuid) {
    const auto answer = call<algomanager::srv::RunningAlgo>("running_algo");
    for (const std::string& u : answer->uuids) {
      if (u == uuid) return true;
    }
    return false;
  }

  // The uuid of the running instance of class `name`, once it runs; empty when it never did.
  std::string runningUuid(const std::string& name) {
    std::string uuid;
    payload_test::waitUntil([&] {
      const auto answer = call<algomanager::srv::RunningAlgo>("running_algo");
      for (size_t i = 0; i < answer->names.size(); ++i) {
        if (answer->names[i] == name) uuid = answer->uuids.at(i);
      }
      return !uuid.empty();
    });
    return uuid;
  }

  // Registers `picture` in the registry of `registryNs` (default: the manager's), stamps it
  // from its id and sends the id on `topic` (default: the image topic). The last pictures stay
  // alive here, as the capture keeps its ring of frames.
  uint64_t publish(const std::shared_ptr<vision::VisionPicture>& picture, std::string topic = {},
                   std::string registryNs = {}) {
    if (topic.empty()) topic = imageTopic_;
    if (registryNs.empty()) registryNs = ns_;
    kept_.push_back(picture);
    if (kept_.size() > keptMax_) kept_.erase(kept_.begin());
    const uint64_t id = vision::VisionPictureRegistry::instance(registryNs).add(picture);
    picture->setTimestamp(timestampBase_ + id * timestampStep_);
    publishId(id, topic);
    return id;
  }

  // Sends `id` on `topic` (default: the image topic) as it is, registered or not.
  void publishId(uint64_t id, const std::string& topic = {}) {
    std_msgs::msg::UInt64 msg;
    msg.data = id;
    publishers_.at(topic.empty() ? imageTopic_ : topic)->publish(msg);
  }

  // The timestamp `publish` gives a picture: base + id x step, in nanoseconds (default: 30 fps
  // from 0).
  void setTimestamps(uint64_t base, uint64_t step) {
    timestampBase_ = base;
    timestampStep_ = step;
  }
  // How many of the last pictures `publish` keeps alive (default 24).
  void setKeptPictures(size_t count) { keptMax_ = count; }

  // Waits up to `limit` for the payload of frame `id` under `key`, or for its frame state.
  FrameOutcome awaitFrame(uint64_t id, const std::string& key,
                          std::chrono::milliseconds limit = payload_test::kDefaultWait) const {
    vision::RegistryContractConsumer consumer(ns_);
    FrameOutcome outcome;
    payload_test::waitUntil(
        [&] {
          const SwAny value = consumer.readFramePayload(id, key);
          if (value.holds<SwJsonObject>()) {
            outcome.payload = value.get<SwJsonObject>();
            return true;
          }
          const SwAny state = consumer.readFramePayload(id, key + "/__frame_state__");
          if (!state.holds<SwJsonObject>()) return false;
          SwJsonObject s = state.get<SwJsonObject>();
          outcome.state = s["state"].stringValue();
          outcome.reason = s["reason"].stringValue();
          return true;
        },
        limit);
    return outcome;
  }

  struct Pace {
    Resend resend = Resend::Any;
    std::chrono::milliseconds perFrame = 3000ms;  // for one frame's outcome
    std::chrono::seconds total = 30s;             // for all of them
  };

  // Publishes pictures made by `make` one at a time until one gets a payload under `key`: the
  // payload, or nothing when none came as `pace` allows (`lastOutcome()` then says why).
  template <typename Make>
  std::optional<SwJsonObject> process(const std::string& key, Make&& make, Pace pace) {
    const auto deadline = std::chrono::steady_clock::now() + pace.total;
    while (std::chrono::steady_clock::now() < deadline) {
      const uint64_t id = publish(make());
      last_ = awaitFrame(id, key, pace.perFrame);
      if (last_.payload) return last_.payload;
      if (pace.resend == Resend::Skipped && last_.state != "skipped") return std::nullopt;
      std::this_thread::sleep_for(10ms);  // the instance is still busy
    }
    return std::nullopt;
  }
  template <typename Make>
  std::optional<SwJsonObject> process(const std::string& key, Make&& make) {
    return process(key, std::forward<Make>(make), Pace{});
  }

  // What the last frame of `process` came to, for a failure message.
  std::string lastOutcome() const {
    if (last_.payload) return "payload";
    if (last_.state.empty()) return "no answer";
    return last_.state + " " + last_.reason;
  }

 private:
  std::string ns_;
  std::string imageTopic_;
  std::shared_ptr<AlgoManagerNode> node_;
  rclcpp::Node::SharedPtr helper_;
  std::map<std::string, rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr> publishers_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread spinner_;
  std::atomic<bool> stop_{false};
  std::vector<std::shared_ptr<vision::VisionPicture>> kept_;
  uint64_t timestampBase_ = 0;
  uint64_t timestampStep_ = 33'333'333u;
  size_t keptMax_ = 24;
  FrameOutcome last_;
};

}  // namespace algomanager_testing
