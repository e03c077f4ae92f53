// Another process for the cross-process following test: a streaming-server node "RtspServer" in
// the namespace given as first argument, with the integer parameter "port" (second argument).
// SIGUSR1 sets "port" to the third argument; SIGINT/SIGTERM end it (or 60 s).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "rclcpp/rclcpp.hpp"

namespace {
std::atomic<bool> changeRequested{false};
void onUsr1(int) {
  changeRequested = true;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string ns = argv[1];
  const long first = std::strtol(argv[2], nullptr, 10);
  const long second = std::strtol(argv[3], nullptr, 10);
  ::signal(SIGUSR1, onUsr1);
  rclcpp::init(1, argv);
  auto node = std::make_shared<rclcpp::Node>("RtspServer", ns);
  node->declare_parameter("port", first);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rclcpp::ok() && std::chrono::steady_clock::now() < deadline) {
    if (changeRequested.exchange(false)) node->set_parameter(rclcpp::Parameter("port", second));
    executor.spin_once(std::chrono::milliseconds(50));
  }
  rclcpp::shutdown();
  return 0;
}
