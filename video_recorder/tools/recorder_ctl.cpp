// recorder_ctl: calls one service of a camera's recorder over the ROS graph and prints its
// answer.
//   recorder_ctl <namespace> start|stop|snapshot
// Exit status: 0 when the recorder answers success, 1 when it answers failure, 2 for a bad
// command line, 3 when no answer came within 5 s.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "std_srvs/srv/trigger.hpp"

namespace {

using namespace std::chrono_literals;
using Trigger = std_srvs::srv::Trigger;
using Clock = std::chrono::steady_clock;

constexpr auto kAnswerLimit = 5s;
constexpr const char* kUsage = "usage: recorder_ctl <namespace> start|stop|snapshot\n";

// "camera0", "/camera0/" and "/camera0" all name the recorder of "/camera0".
std::string serviceName(std::string ns, const std::string& service) {
  while (ns.size() > 1 && ns.back() == '/') ns.pop_back();
  if (ns.empty() || ns == "/") return "/" + service;
  if (ns.front() != '/') ns.insert(ns.begin(), '/');
  return ns + "/" + service;
}

int finish(int code) {
  rclcpp::shutdown();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = rclcpp::init_and_remove_ros_arguments(argc, argv);
  const std::map<std::string, std::string> services = {
      {"start", "start_recording"}, {"stop", "stop_recording"}, {"snapshot", "snapshot"}};
  if (args.size() != 3 || services.count(args[2]) == 0) {
    std::cerr << kUsage;
    return finish(2);
  }
  const auto deadline = Clock::now() + kAnswerLimit;
  const std::string name = serviceName(args[1], services.at(args[2]));

  auto node = std::make_shared<rclcpp::Node>("recorder_ctl");
  rclcpp::Client<Trigger>::SharedPtr client;
  try {
    client = node->create_client<Trigger>(name);
  } catch (const std::exception& e) {
    std::cerr << "recorder_ctl: " << e.what() << "\n";
    return finish(2);
  }
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  // Discovery and the answer share the one limit.
  if (!client->wait_for_service(deadline - Clock::now())) {
    std::cerr << "recorder_ctl: no answer from " << name << " within 5 s\n";
    return finish(3);
  }
  auto future = client->async_send_request(std::make_shared<Trigger::Request>());
  const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
  if (executor.spin_until_future_complete(future, left) != rclcpp::FutureReturnCode::SUCCESS) {
    std::cerr << "recorder_ctl: no answer from " << name << " within 5 s\n";
    return finish(3);
  }
  const auto response = future.get();
  std::cout << "success: " << (response->success ? "true" : "false") << "\n"
            << "message: " << response->message << std::endl;
  return finish(response->success ? 0 : 1);
}
