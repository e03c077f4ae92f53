// Helpers of the transport node tests: a scripted host address, log capture through rcutils, and
// a peer node on "/mavlink/rx" and "/mavlink/tx".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mavlink_transport/mav_transport_node.hpp"
#include "rclcpp/rclcpp.hpp"
#include "payload_test/log_recorder.hpp"
#include "rcutils/logging.h"

namespace mavlink_transport_test {

// The host address a test decides, read by the node's system utility in place of the host's
// interfaces (it rescans every second and at each activation).
class ScriptedHost {
 public:
  explicit ScriptedHost(std::string address) : address_(std::move(address)) {}
  void set(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    address_ = address;
  }
  mavlink_transport::MavTransportNodeEnvironment environment() {
    mavlink_transport::MavTransportNodeEnvironment env;
    env.hostInfo = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return node_utility::HostNetworkInfo{address_.empty() ? "none" : "test0 " + address_,
                                           address_};
    };
    return env;
  }

 private:
  std::mutex mutex_;
  std::string address_;
};

}  // namespace mavlink_transport_test
