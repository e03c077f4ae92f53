// The setpoint path end to end: node-mavlink streams GIMBAL_MANAGER_SET_PITCHYAW at 50 Hz
// through the transport and the manager (the deployed two-container layout) to
// "/mavlink/commandes", where this program receives the gimbal's pose requests; latency per
// setpoint from the peer's send to the array's arrival (both on the monotonic clock), beside the
// COMMAND_LONG to COMMAND_ACK round trip in the same layout, back to back (as the manager's
// round-trip benchmark measures it) and paced like the setpoints (an idle path wakes up at every
// hop). Runs in a private network namespace with a tap interface, like the system test.
//   mavlink_setpoint_stream_bench [setpoints, default 1000] [round trips, default 2000]
//                                 [rate in Hz, default 50]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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
#include "rclcpp/rclcpp.hpp"

using namespace mavlink_test_netns;
using payload_launch::testing::LaunchedSystem;
using payload_launch::testing::readFile;

namespace {
constexpr char kHost[] = "10.200.0.1";
constexpr int kPort = 14555;

// The index is held at the last element, so p = 100 gives the maximum: 1000 samples give 1000,
// held at v[999]. An empty set gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()))];
}

// The arguments common to the stream and the round-trip peers. Port 0 lets the system pick a free
// local port, so successive peers need not reuse one.
std::vector<std::string> peerArgs(const std::string& script) {
  return {"node",      PAYLOAD_PEER_DIR "/" + script,
          "--bind",    std::string(kHost) + ":0",
          "--payload", std::string(kHost) + ":" + std::to_string(kPort)};
}
}  // namespace

int main(int argc, char** argv) {
  // Has to precede the launch, the ROS node and the peers, so that their sockets are created in
  // the private namespace.
  const std::string failed =
      enterNamespaceWithInterface(argc, argv, "mav0", std::string(kHost) + "/24");
  if (!failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  ::setenv("AMENT_PREFIX_PATH", PAYLOAD_PREFIX_DIR, 1);
  ::setenv("PAYLOAD_ROS_TRANSPORT", "dds", 1);
  const int setpoints = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::string rate = argc > 3 ? argv[3] : "50";
  char tmpl[] = "/tmp/mavlink_stream_XXXXXX";
  // mkdtemp writes the chosen name into tmpl itself, which is why tmpl is a writable array and is
  // copied to dir only afterwards.
  if (!::mkdtemp(tmpl)) {
    return 1;
  }
  const std::string dir = tmpl;
  const std::string launch = mavlink_test_layout::writeTwoContainerLaunch(
      dir, PAYLOAD_COMPONENT_CONTAINER, kPort,
      "{package: mavlink_manager, plugin: mavlink_manager::MavlinkManagerNode, name: "
      "mavlink_manager}");
  LaunchedSystem launched(PAYLOAD_LAUNCH_PROGRAM, launch, dir + "/out.txt");

  rclcpp::init(0, nullptr);
  std::mutex mutex;
  // Filled by the spinner thread and read here after it has been joined.
  std::map<int, int64_t> arrivals;  // setpoint index -> arrival, ns of the monotonic clock
  auto node = std::make_shared<rclcpp::Node>("setpoint_probe");
  rclcpp::QoS qos(rclcpp::KeepLast(200));
  qos.reliable();
  auto subscription = node->create_subscription<device_linker::msg::DeviceMessageArray>(
      "/mavlink/commandes", qos, [&](device_linker::msg::DeviceMessageArray::ConstSharedPtr a) {
        // The time is taken first, so neither the key comparison nor the lock adds to the measured
        // latency.
        const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        // The empty test has to come first, since the second condition reads messages[0].
        if (a->messages.empty() || a->messages[0].key != "panPose") {
          return;
        }
        // The pan value carries the setpoint's number in tenths: 12.3 is setpoint 123. Rounding
        // matters because 12.3 has no exact binary form, and truncating a product just under 123
        // would give 122.
        const int index = static_cast<int>(std::lround(a->messages[0].value.double_value * 10));
        std::lock_guard<std::mutex> lock(mutex);
        // emplace leaves an existing entry alone, so a repeated array with the same index cannot
        // replace the first arrival time.
        arrivals.emplace(index, now);
      });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  std::atomic<bool> spinning{true};
  std::thread spinner([&] {
    while (spinning) {
      // Returns after at most 10 ms without work, so clearing the flag ends the thread promptly.
      executor.spin_once(std::chrono::milliseconds(10));
    }
  });

  std::vector<std::string> args = peerArgs("stream_pitchyaw.js");
  args.insert(args.end(), {"--count", std::to_string(setpoints), "--rate", rate});
  // The limit is a minute plus the stream's nominal length: 1000 setpoints at 50 Hz give 60 + 20 =
  // 80 s.
  const int streamStatus =
      runWithOutput(args, dir + "/stream.txt",
                    std::chrono::seconds(60 + setpoints / std::max(1, std::stoi(rate))));
  // Grace period for the last setpoints, which may still be in transit when the peer exits.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  spinning = false;
  spinner.join();

  std::vector<double> latencyUs;
  std::istringstream lines(readFile(dir + "/stream.txt"));
  // The first number is the setpoint's index, the second its send time in nanoseconds.
  const std::regex sent("SENT ([0-9]+) ([0-9]+)");
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, sent)) {
        // Brings the peer's running number into the range 0 to 2999, which corresponds to pan
        // values 0.0 to 299.9. With the default 1000 setpoints it changes nothing.
        const auto it = arrivals.find(std::stoi(m[1]) % 3000);
        if (it != arrivals.end()) {
          latencyUs.push_back((it->second - std::stoll(m[2])) / 1000.0);
          // Each arrival serves one SENT line at most, so the number of latencies never exceeds
          // the number of recorded arrivals.
          arrivals.erase(it);
        }
      }
    }
  }
  struct Trips {
    bool ok = false;
    double p50 = 0;
    double p99 = 0;
  };
  // Runs one round-trip peer to its end and parses its summary line. Both calls write to rtt.txt,
  // so they have to run one after the other.
  const auto roundTrips = [&dir](int n, const std::string& paceMs) {
    std::vector<std::string> a = peerArgs("e2e_check.js");
    a.insert(a.end(), {"--round-trips", std::to_string(n), "--pace-ms", paceMs});
    Trips t;
    // The time limit grows with the pace: 500 trips at 20 ms get 60 s + 500 x 21 ms = 70.5 s.
    t.ok = runWithOutput(a, dir + "/rtt.txt",
                         std::chrono::seconds(60) +
                             n * std::chrono::milliseconds(1 + std::stoi(paceMs))) == 0;
    const std::string text = readFile(dir + "/rtt.txt");
    std::smatch m;
    if (std::regex_search(text, m, std::regex("p50 ([0-9.]+) us, p99 ([0-9.]+) us"))) {
      t.p50 = std::stod(m[1]);
      t.p99 = std::stod(m[2]);
    } else {
      // A peer that exits with 0 but prints no figures still counts as failed, which keeps the
      // default zeros out of the ratios below.
      t.ok = false;
    }
    return t;
  };
  const Trips backToBack = roundTrips(trips, "0");
  // Paced at the setpoint interval, 1000 / 50 = 20 ms. A quarter of the trips keeps the run short:
  // 2000 become 500, about 10 s; fewer than 4 requested still give one.
  const Trips paced = roundTrips(std::max(1, trips / 4), std::to_string(1000 / std::stoi(rate)));
  int launchStatus = 0;
  // The system has to stay up until here, because the round trips use the same launch as the
  // stream.
  launched.interrupt(std::chrono::seconds(15), launchStatus);
  rclcpp::shutdown();
  std::filesystem::remove_all(dir);
  // Leaves before the ratios are formed, but after the cleanup.
  if (streamStatus != 0 || !backToBack.ok || !paced.ok) {
    std::fprintf(stderr, "a peer failed (stream %d, round trips %d, paced %d)\n", streamStatus,
                 backToBack.ok, paced.ok);
    return 1;
  }
  const double p50 = percentile(latencyUs, 50);
  const double p99 = percentile(latencyUs, 99);
  std::printf(
      "GIMBAL_MANAGER_SET_PITCHYAW at %s Hz to \"/mavlink/commandes\": %zu/%d arrived, "
      "p50 %.1f us, p99 %.1f us, max %.1f us\n",
      rate.c_str(), latencyUs.size(), setpoints, p50, p99, percentile(latencyUs, 100));
  std::printf(
      "COMMAND_LONG to COMMAND_ACK, back to back: p50 %.1f us, p99 %.1f us; "
      "setpoint/ACK p50 %.2f, p99 %.2f (target at most 1.20)\n",
      backToBack.p50, backToBack.p99, p50 / backToBack.p50, p99 / backToBack.p99);
  std::printf(
      "COMMAND_LONG to COMMAND_ACK, one every %d ms: p50 %.1f us, p99 %.1f us; "
      "setpoint/ACK p50 %.2f, p99 %.2f\n",
      1000 / std::stoi(rate), paced.p50, paced.p99, p50 / paced.p50, p99 / paced.p99);
  // A single setpoint without a matched arrival makes the exit status 1; the latency target is
  // only printed.
  return latencyUs.size() == static_cast<size_t>(setpoints) ? 0 : 1;
}
