// The extended parameters and the RC override end to end, in the deployed two-container layout
// (node-mavlink, transport, manager, "/mavlink/commandes"): a full parameter list of both cameras
// (14 PARAM_EXT_VALUE) beside the COMMAND_LONG/COMMAND_ACK round trip, and the delay from a
// stick deflection (the first RC_CHANNELS of it at the peer) to the first velocity array on
// "/mavlink/commandes". This program reports the device values the parameters read. Runs in a
// private network namespace with a tap interface, like the system test.
//   mavlink_rc_params_bench [lists, default 200] [round trips, default 200] [deflections, default
//   40]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deployed_layout.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "payload_launch/testing/LaunchedSystem.hpp"
#include "private_netns.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rclcpp/rclcpp.hpp"

using namespace mavlink_test_netns;
using payload_launch::testing::LaunchedSystem;
using payload_launch::testing::readFile;

namespace {
constexpr char kHost[] = "10.200.0.1";
// The launch description and the peer's --payload argument both use this port, so the two ends
// agree only while they share it.
constexpr int kPort = 14555;

// Takes a copy, so sorting leaves the caller's samples in order. The rank is cut to a whole index
// and held at the last element: with 40 samples p50 reads v[20], p99 gives 39.6 and reads v[39],
// and p100 gives 40, held at v[39], the maximum.
double percentile(std::vector<double> v, double p) {
  // Without this return, size() - 1 would wrap around for an empty set and the read below would
  // leave the vector.
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()))];
}

// Arrivals are stamped with this clock and compared directly with the times the peer prints, so
// both sides have to stay on the same monotonic nanosecond clock.
int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sets the type tag together with the integer field; a reader that selects by type finds v there,
// and the other value fields keep their defaults.
device_linker::msg::DeviceMessage value(uint16_t device, uint16_t message, const char* key,
                                        int64_t v) {
  device_linker::msg::DeviceMessage m;
  m.device_id = device;
  m.message_id = message;
  m.key = key;
  m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
  m.value.integer_value = v;
  return m;
}
}  // namespace

int main(int argc, char** argv) {
  // Comes before the launch, the ROS node and the peer, because sockets and child processes belong
  // to the network namespace they are created in. An empty string means success.
  const std::string failed =
      enterNamespaceWithInterface(argc, argv, "mav0", std::string(kHost) + "/24");
  if (!failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  ::setenv("AMENT_PREFIX_PATH", PAYLOAD_PREFIX_DIR, 1);
  ::setenv("PAYLOAD_ROS_TRANSPORT", "dds", 1);
  const std::string lists = argc > 1 ? argv[1] : "200";
  const std::string trips = argc > 2 ? argv[2] : "200";
  // Stays text for the peer's command line and is parsed once more for the exit status, so it has
  // to be a whole number.
  const std::string deflections = argc > 3 ? argv[3] : "40";
  char tmpl[] = "/tmp/mavlink_rc_params_XXXXXX";
  if (!::mkdtemp(tmpl)) {
    return 1;
  }
  const std::string dir = tmpl;
  // RC handling is switched on here and channel 1 drives pan as a centred axis; without this
  // mapping a stick deflection would have no velocity array to be timed against.
  const std::string launch = mavlink_test_layout::writeTwoContainerLaunch(
      dir, PAYLOAD_COMPONENT_CONTAINER, kPort,
      "{package: mavlink_manager, plugin: mavlink_manager::MavlinkManagerNode, "
      "name: mavlink_manager, parameters: [{autopilot_system_id: 1, autopilot_component_id: 1, "
      "handle_rc_channels: true, RcOverrideActionsConfig: '{\"enabled\": true, \"channels\": "
      "{\"1\": {\"action\": \"pan\", \"input\": \"axis_centered\"}}}'}]}");
  LaunchedSystem launched(PAYLOAD_LAUNCH_PROGRAM, launch, dir + "/out.txt");

  rclcpp::init(0, nullptr);
  std::mutex mutex;
  // Stays in ascending order, since one executor thread appends stamps of a monotonic clock. The
  // binary search further down depends on that.
  std::vector<int64_t> moving;  // arrivals of velocity arrays with a non-zero pan rate
  auto node = std::make_shared<rclcpp::Node>("rc_params_probe");
  rclcpp::QoS qos(rclcpp::KeepLast(200));
  qos.reliable();
  auto subscription = node->create_subscription<device_linker::msg::DeviceMessageArray>(
      "/mavlink/commandes", qos, [&](device_linker::msg::DeviceMessageArray::ConstSharedPtr a) {
        // Stamped before the filter and the lock, so waiting for the mutex does not count as
        // latency.
        const int64_t now = monotonicNs();
        if (a->messages.empty()) {
          return;
        }
        const auto& m = a->messages[0];
        // Only the first message of an array is examined. A zero rate is dropped, otherwise an
        // array without motion could be taken for the answer to the next deflection.
        if (m.device_id == 0x90 && m.message_id == 6 && m.value.double_value != 0.0) {
          std::lock_guard<std::mutex> lock(mutex);
          moving.push_back(now);
        }
      });
  auto status =
      node->create_publisher<device_linker::msg::DeviceMessageArray>("/mavlink/status", qos);
  device_linker::msg::DeviceMessageArray report;
  report.messages = {value(0xA1, 0x81, "camStatus", 1), value(0x90, 0x80, "generalStatus", 1 << 14),
                     value(0xA2, 0x81, "palette", 2)};
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  std::atomic<bool> spinning{true};
  // One thread both publishes the report and serves the subscription. The report is repeated
  // because a subscriber that joins later would not get an earlier one under this QoS.
  std::thread spinner([&] {
    auto next = std::chrono::steady_clock::now();
    while (spinning) {
      if (std::chrono::steady_clock::now() >= next) {
        status->publish(report);
        // Advances from the planned time, not from now, so delays do not add up: a report sent at
        // 507 ms still leaves the next one due at 1000 ms.
        next += std::chrono::milliseconds(500);
      }
      // The 10 ms limit returns control to the loop when no array arrives, which keeps the report
      // near its schedule and lets the thread notice the stop flag.
      executor.spin_once(std::chrono::milliseconds(10));
    }
  });

  const std::vector<std::string> args{
      "node",          PAYLOAD_PEER_DIR "/bench_rc_params.js",
      "--bind",        std::string(kHost) + ":0",
      "--payload",     std::string(kHost) + ":" + std::to_string(kPort),
      "--lists",       lists,
      "--trips",       trips,
      "--deflections", deflections};
  // Blocks this thread for the peer's whole run, at most 300 s, while the spinner keeps collecting
  // arrivals.
  const int peerStatus = runWithOutput(args, dir + "/peer.txt", std::chrono::seconds(300));
  // Leaves arrays still on their way time to be received before the spinner stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  spinning = false;
  spinner.join();

  std::vector<double> listUs;
  std::vector<double> ackUs;
  std::vector<double> deflectMs;
  std::istringstream lines(readFile(dir + "/peer.txt"));
  const std::regex deflect("DEFLECT ([0-9]+) ([0-9]+)");
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      // rfind with position 0 is a prefix test, and 8 is the length of the prefix with its space:
      // "LIST_US 5120.5" gives 5120.5.
      if (line.rfind("LIST_US ", 0) == 0) {
        listUs.push_back(std::stod(line.substr(8)));
      } else if (line.rfind("ACK_US ", 0) == 0) {
        ackUs.push_back(std::stod(line.substr(7)));
      } else if (std::regex_match(line, m, deflect)) {
        const int64_t sent = std::stoll(m[2]);
        // Finds the first moving array at or after the deflection. Sent at 5,000,000,000 ns with
        // an arrival at 5,042,000,000 ns gives 42 ms; a first arrival a second or more later
        // yields no sample.
        const auto it = std::lower_bound(moving.begin(), moving.end(), sent);
        if (it != moving.end() && *it - sent < 1'000'000'000) {
          deflectMs.push_back((*it - sent) / 1e6);
        }
      }
    }
  }
  int launchStatus = 0;
  launched.interrupt(std::chrono::seconds(15), launchStatus);
  rclcpp::shutdown();
  std::filesystem::remove_all(dir);
  // Tested only after the shutdown and the removal of the directory, so a failed peer leaves
  // neither behind.
  if (peerStatus != 0) {
    std::fprintf(stderr, "the peer failed (%d)\n", peerStatus);
    return 1;
  }
  std::printf(
      "full PARAM_EXT list of both cameras (14 values): %zu lists, p50 %.1f us, "
      "p99 %.1f us, max %.1f us (target: complete within 20 ms)\n",
      listUs.size(), percentile(listUs, 50), percentile(listUs, 99), percentile(listUs, 100));
  // The divisor is held at 1 us or more, because percentile returns 0 when the peer printed no ACK
  // times.
  std::printf(
      "COMMAND_LONG to COMMAND_ACK, back to back: %zu trips, p50 %.1f us, p99 %.1f us; "
      "list/ACK p50 %.2f\n",
      ackUs.size(), percentile(ackUs, 50), percentile(ackUs, 99),
      percentile(listUs, 50) / std::max(1.0, percentile(ackUs, 50)));
  std::printf(
      "stick deflection to the first velocity array: %zu of %s, p50 %.1f ms, p99 %.1f ms, "
      "max %.1f ms (target p99 under 60 ms)\n",
      deflectMs.size(), deflections.c_str(), percentile(deflectMs, 50), percentile(deflectMs, 99),
      percentile(deflectMs, 100));
  // Success means one matched array per requested deflection. The printed targets do not affect
  // the exit status.
  return deflectMs.size() == static_cast<size_t>(std::stoi(deflections)) ? 0 : 1;
}
