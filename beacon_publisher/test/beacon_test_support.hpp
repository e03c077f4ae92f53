// What the beacon tests share: a temporary working directory, node options that keep every
// announcement on this machine, and blocking service calls through a real client.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "payload_test/wait.hpp"
#include "payload_test/work_dir.hpp"

namespace beacon_test {

using namespace std::chrono_literals;

// ROS inside this process only, whatever the environment says: a test that asks the beacon to
// shut every other node down must never reach a node of another process.
inline void initRosInProcess() {
  ::setenv("PAYLOAD_ROS_TRANSPORT", "in_process", 1);
  if (!rclcpp::ok()) rclcpp::init(0, nullptr);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

using payload_test::waitUntil;

// A UDP socket on 127.0.0.1 with a port of its own; receives with a bounded wait.
class LoopbackReceiver {
 public:
  LoopbackReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    socklen_t length = sizeof(local);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    timeval timeout{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~LoopbackReceiver() { ::close(fd_); }
  LoopbackReceiver(const LoopbackReceiver&) = delete;
  LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

  int port() const { return port_; }
  // One datagram, or empty text when none came within the limit.
  std::string receive(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n >= 0) return std::string(buffer, static_cast<std::size_t>(n));
    }
    return "";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A temporary working directory with the configuration folders and an identity file.
class WorkingDirectory : public payload_test::ConfigWorkDir {
 public:
  WorkingDirectory() : ConfigWorkDir("beacon_test_") { writeFile(identityFile(), "payload\n"); }
  std::string identityFile() const { return path() + "/identity"; }
};

// Options of a beacon whose announcements stay on loopback: JSON to 127.0.0.1, SSDP on no
// chosen interface, ports of the test's own.
inline std::vector<rclcpp::Parameter> confinedParameters(const std::string& identityFile,
                                                         int udpPort, int ssdpPort) {
  return {rclcpp::Parameter("version_xattr_target", identityFile),
          rclcpp::Parameter("udp_destination", "127.0.0.1"), rclcpp::Parameter("udp_port", udpPort),
          rclcpp::Parameter("ssdp_port", ssdpPort),
          rclcpp::Parameter("announce_interfaces", std::vector<std::string>{})};
}

inline rclcpp::NodeOptions withParameters(std::vector<rclcpp::Parameter> base,
                                          const std::vector<rclcpp::Parameter>& extra = {}) {
  base.insert(base.end(), extra.begin(), extra.end());
  return rclcpp::NodeOptions().parameter_overrides(base);
}

// Calls a service of the beacon from a node of the test, spun by `executor` on this thread.
template <typename ServiceT>
typename ServiceT::Response::SharedPtr call(rclcpp::Node::SharedPtr client,
                                            rclcpp::Executor& executor, const std::string& name,
                                            typename ServiceT::Request::SharedPtr request,
                                            std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto handle = client->create_client<ServiceT>(name);
  if (!handle->wait_for_service(std::chrono::seconds(2))) return nullptr;
  auto future = handle->async_send_request(request);
  if (executor.spin_until_future_complete(future.future, limit) !=
      rclcpp::FutureReturnCode::SUCCESS)
    return nullptr;
  return future.get();
}

}  // namespace beacon_test
