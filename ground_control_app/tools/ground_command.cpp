// ground_command: sends one device-128 group to the ground control node and prints the device
// values it answers with.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "GroundCommandArgs.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "rclcpp/rclcpp.hpp"

namespace {

using namespace std::chrono_literals;
using device_linker::msg::DeviceMessageArray;
using Clock = std::chrono::steady_clock;

// Discovery over DDS takes a moment, and many seconds on a machine loaded beyond what the
// deployment needs; the group is sent once both ends are matched.
constexpr auto kMatchLimit = 30s;
// The node publishes its recording values every second, so it is heard within about a second
// of its status writer matching our reader.
constexpr auto kHeardLimit = 5s;
constexpr auto kAckLimit = 30s;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all = rclcpp::init_and_remove_ros_arguments(argc, argv);
  const std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  std::string error;
  const auto parsed = ground_command::parseArguments(args, error);
  if (!parsed) {
    if (!error.empty()) std::cerr << "ground_command: " << error << "\n";
    std::cerr << ground_command::kUsage;
    rclcpp::shutdown();
    return error.empty() ? 0 : 2;
  }
  const ground_command::Arguments& arguments = *parsed;

  auto node = std::make_shared<rclcpp::Node>("ground_command");
  auto input = node->create_publisher<DeviceMessageArray>(
      arguments.inputTopic, rclcpp::QoS(rclcpp::KeepLast(10)).reliable());
  // With a group to send, only what arrives after it is printed: what came before is no answer.
  bool heard = false;
  bool printing = !arguments.item;
  auto status = node->create_subscription<DeviceMessageArray>(
      arguments.statusTopic, rclcpp::QoS(rclcpp::KeepLast(100)).reliable(),
      [&heard, &printing](const DeviceMessageArray& array) {
        heard = true;
        if (!printing) return;
        for (const auto& message : array.messages)
          std::cout << ground_command::describe(message) << std::endl;
      });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);

  int code = 0;
  if (arguments.item) {
    const auto matchEnd = Clock::now() + kMatchLimit;
    while (rclcpp::ok() && Clock::now() < matchEnd &&
           (input->get_subscription_count() == 0 || status->get_publisher_count() == 0)) {
      executor.spin_once(20ms);
    }
    if (input->get_subscription_count() == 0) {
      std::cerr << "ground_command: nothing subscribes to " << arguments.inputTopic
                << " (is payload_console running?)\n";
      code = 1;
    } else {
      // Discovery is not symmetric: our reader has matched the node's status writer, but that
      // writer may match our reader seconds later under load, and what it publishes before then
      // (the immediate answer to a fast command) never reaches us. A status heard from it shows
      // that it has.
      const auto heardEnd = Clock::now() + kHeardLimit;
      while (rclcpp::ok() && !heard && Clock::now() < heardEnd) executor.spin_once(20ms);
      if (!heard) {
        std::cerr << "ground_command: warning: nothing heard on " << arguments.statusTopic
                  << " within "
                  << std::chrono::duration_cast<std::chrono::seconds>(kHeardLimit).count()
                  << " s; an immediate answer may be missed\n";
      }
      DeviceMessageArray array;
      array.messages = arguments.group;
      printing = true;
      input->publish(array);
      // The node's reader may match ours only now: the group is known to have arrived once it
      // is acknowledged, and the answers are awaited from then on. A reader that never
      // acknowledges (one of a process that died, until discovery drops it) is reported, and the
      // answers are listened for all the same.
      if (!input->wait_for_all_acked(kAckLimit)) {
        std::cerr << "ground_command: warning: not every reader of " << arguments.inputTopic
                  << " acknowledged the group within "
                  << std::chrono::duration_cast<std::chrono::seconds>(kAckLimit).count()
                  << " s; listening for the answers anyway\n";
      }
    }
  }
  if (code == 0) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(arguments.seconds));
    while (rclcpp::ok()) {
      const auto left = end - Clock::now();
      if (left <= Clock::duration::zero()) break;
      executor.spin_once(std::min<Clock::duration>(50ms, left));
    }
  }
  executor.remove_node(node);
  rclcpp::shutdown();
  return code;
}
