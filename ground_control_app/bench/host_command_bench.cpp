// The executor while a network command's host commands run. In one process, the node and this
// program's station each on an executor thread of their own; nmcli is a stand-in behind the
// node's command runner seam whose "connection modify" runs a real `sleep` for the given time
// (fork/exec, as the host layer runs nmcli) and answers as NetworkManager would.
//
// 1. At rest: item 0x02 (main camera) sent, one at a time, and timed to "mainCamId" on
//    "/ground_app/status"; the recording ticker's beat ("recordTimeSec0") is timed meanwhile.
// 2. While a network command (item 0x40) runs: the same, from the command's publish until its
//    "networkInfo" answer arrives, for each of the given number of network commands.
//
//   ground_control_host_bench [network_commands] [modify_seconds]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.hpp"
#include "BenchSpinner.hpp"
#include "ground_control_app/GroundControlApp.hpp"
#include "platform/operation.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;
using rcl_interfaces::msg::ParameterType;

namespace {

// Leaves the value unset; the callers fill in the type and the matching field.
DeviceMessage entry(uint32_t item, const std::string& key) {
  DeviceMessage m;
  m.device_id = 128;
  m.message_id = item;
  m.key = key;
  return m;
}

DeviceMessageArray mainCamera(int cam) {
  DeviceMessage m = entry(0x02, "camid");
  m.value.type = ParameterType::PARAMETER_INTEGER;
  m.value.integer_value = cam;
  DeviceMessageArray a;
  a.messages = {m};
  return a;
}

// The three settings travel as entries of one array under the same item, so they reach the node
// together as one command. They equal what standInNmcli reports for "show", so a read after the
// change agrees with the request.
DeviceMessageArray networkCommand() {
  DeviceMessageArray a;
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"ipcidr", "192.168.1.20/24"}, {"gateway", "192.168.1.1"}, {"dns", "192.168.1.2"}}) {
    DeviceMessage m = entry(0x40, key);
    m.value.type = ParameterType::PARAMETER_STRING;
    m.value.string_value = value;
    a.messages.push_back(m);
  }
  return a;
}

// nmcli as NetworkManager answers it; "connection modify" takes `modifySeconds`.
platform::OperationResult standInNmcli(const std::vector<std::string>& argv, int modifySeconds) {
  // Matches a whole argument, not a part of one, so a field name that merely contains the word
  // does not count.
  const auto has = [&argv](const char* word) {
    return std::find(argv.begin(), argv.end(), word) != argv.end();
  };
  // Blocks the calling thread for the whole sleep, which is the load this bench is about. The
  // sleep's own result is passed on, so a failed start shows up as a failed modify.
  if (has("modify")) {
    const auto slept = platform::runCommand({"sleep", std::to_string(modifySeconds)});
    return {slept.success, slept.message};
  }
  if (has("show")) {
    std::string out;
    // The requested field list decides which answer is given: one with "ipv4.method" gets the
    // stored settings, one with "IP4.ADDRESS" the active ones. A "show" with neither succeeds with
    // empty output.
    for (const std::string& field : argv) {
      if (field.find("ipv4.method") != std::string::npos) {
        out =
            "ipv4.method:manual\nipv4.addresses:192.168.1.20/"
            "24\nipv4.gateway:192.168.1.1\nipv4.dns:192.168.1.2\n";
      } else if (field.find("IP4.ADDRESS") != std::string::npos) {
        out =
            "GENERAL.DEVICES:eth0\nGENERAL.STATE:activated\nconnection.type:802-3-ethernet\n"
            "IP4.ADDRESS[1]:192.168.1.20/24\nIP4.GATEWAY:192.168.1.1\nIP4.DNS[1]:192.168.1.2\n";
      }
    }
    return {true, out};
  }
  // Any other nmcli call succeeds at once without output, so only "modify" costs time.
  return {true, ""};
}

double us(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Both arguments have a lower bound of 1, which also covers text that atoi reads as 0. The
  // report relies on at least one network command having run.
  const int networkCommands = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int modifySeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  rclcpp::init(0, nullptr);
  int code = 0;
  {
    // Declared first in this block, so the executors are destroyed after the nodes, the
    // subscription and the state its callback uses. The block itself ends before rclcpp::shutdown.
    gc_bench::Spinner console;
    gc_bench::Spinner station;
    auto node = std::make_shared<rclcpp::Node>("bench_station");
    std::mutex mutex;
    std::condition_variable cv;
    // The counters, the time stamp and the tick list are written by the station's thread and read
    // by the main thread, always under the mutex.
    int cameraAnswers = 0;
    Clock::time_point cameraAt;
    int networkAnswers = 0;  // "networkInfo" values naming a configured connection
    std::vector<Clock::time_point> ticks;
    auto status = node->create_subscription<DeviceMessageArray>(
        "/ground_app/status", rclcpp::QoS(1000).reliable(), [&](const DeviceMessageArray& a) {
          // Taken before the lock, so time spent waiting for the mutex does not enter the latency.
          const auto now = Clock::now();
          std::lock_guard<std::mutex> lock(mutex);
          for (const auto& m : a.messages) {
            if (m.key == "mainCamId") {
              ++cameraAnswers;
              cameraAt = now;
            } else if (m.key == "recordTimeSec0") {
              // Beats are appended in order of arrival; longestBeat relies on this when it
              // compares neighbours.
              ticks.push_back(now);
            } else if (m.key == "networkInfo" &&
                       m.value.string_value.find("configured") != std::string::npos) {
              ++networkAnswers;
            }
          }
          cv.notify_all();
        });
    auto input = node->create_publisher<DeviceMessageArray>("/ground_app/input",
                                                            rclcpp::QoS(100).reliable());
    station.add(node->get_node_base_interface());

    GroundControlApp::Seams seams;
    seams.commandRunner = [modifySeconds](const std::vector<std::string>& a) {
      return standInNmcli(a, modifySeconds);
    };
    // An hour is far beyond a run with the default arguments, which keeps the periodic algorithm
    // list fetch and the streaming watch out of the figures.
    seams.algoListFetchPeriod = std::chrono::hours(1);
    seams.streamingWatchDelay = std::chrono::hours(1);
    rclcpp::NodeOptions options;
    options.parameter_overrides(
        {rclcpp::Parameter("video_ns", std::vector<std::string>{"/camera0"})});
    auto app = std::make_shared<GroundControlApp>(options, seams);
    console.add(app->get_node_base_interface());
    // Waits at most 500 times 10 ms, about 5 s, for both directions to be connected, then goes on
    // regardless. A connection still missing shows up as the first camera command without an
    // answer.
    for (int i = 0;
         i < 500 && (input->get_subscription_count() == 0 || status->get_publisher_count() == 0);
         ++i) {
      std::this_thread::sleep_for(10ms);
    }

    // One main camera command, timed to its answer; nothing when none came within 10 s.
    int cam = 0;
    const auto cameraCommand = [&]() -> std::optional<double> {
      // The lock is released around the publish so that the station's callback can record the
      // answer. An answer that comes before the lock is taken again is still seen, because the
      // counter has already passed the earlier value.
      std::unique_lock<std::mutex> lock(mutex);
      const int before = cameraAnswers;
      lock.unlock();
      const auto t0 = Clock::now();
      // Alternates between cameras 0 and 1, so each command names a different camera from the one
      // before.
      input->publish(mainCamera(cam++ % 2));
      lock.lock();
      if (!cv.wait_for(lock, 10s, [&] { return cameraAnswers > before; })) return std::nullopt;
      // Uses the time stamped by the callback, so the wake-up of this thread is not counted.
      // wait_for returns with the mutex held, which covers this read.
      return us(t0, cameraAt);
    };
    // The longest gap between ticker beats within [from, to].
    const auto longestBeat = [&](Clock::time_point from, Clock::time_point to) {
      std::lock_guard<std::mutex> lock(mutex);
      double longest = 0.0;
      // A gap counts in full as soon as it overlaps the window. With beats at 1.0 s and 2.5 s and
      // a window from 1.2 s to 2.0 s, the result is 1500 ms. Fewer than two beats give 0.
      for (std::size_t i = 1; i < ticks.size(); ++i) {
        if (ticks[i] < from || ticks[i - 1] > to) continue;
        longest = std::max(longest, us(ticks[i - 1], ticks[i]) / 1000.0);
      }
      return longest;
    };

    std::printf("ground_control_host_bench: %d network command(s), nmcli modify %d s\n\n",
                networkCommands, modifySeconds);
    std::vector<double> idle, busy, network;
    const auto restFrom = Clock::now();
    // Rest is measured for three times the modify time, 6 s by default, so that several ticker
    // beats fall into it.
    while (code == 0 && Clock::now() - restFrom < std::chrono::seconds(3 * modifySeconds)) {
      const auto latency = cameraCommand();
      if (!latency) {
        std::fprintf(stderr, "ground_control_host_bench: no main camera answer at rest\n");
        code = 1;
        break;
      }
      idle.push_back(*latency);
      std::this_thread::sleep_for(10ms);
    }
    const double restBeat = longestBeat(restFrom, Clock::now());

    const auto busyFrom = Clock::now();
    for (int n = 0; code == 0 && n < networkCommands; ++n) {
      int before = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        before = networkAnswers;
      }
      const auto t0 = Clock::now();
      input->publish(networkCommand());
      // Polled instead of waited for, because the main thread has to keep sending camera commands
      // while the network command runs.
      const auto answered = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return networkAnswers > before;
      };
      // With the default 2 s the limit is 4 * 2 + 10 = 18 s. It is tested between camera commands,
      // each of which may itself wait up to 10 s. A command without an answer adds no sample.
      while (!answered() && Clock::now() - t0 < std::chrono::seconds(4 * modifySeconds + 10)) {
        const auto latency = cameraCommand();
        if (latency) busy.push_back(*latency);
        std::this_thread::sleep_for(10ms);
      }
      // The loop ends on an answer or on the time limit, and asking once more tells the two apart.
      if (!answered()) {
        std::fprintf(stderr, "ground_control_host_bench: network command %d got no answer\n", n);
        code = 1;
        break;
      }
      // Taken when the loop ends, so it includes the rest of the camera command in progress and
      // the 10 ms pause.
      network.push_back(us(t0, Clock::now()) / 1000.0);
    }
    const double busyBeat = longestBeat(busyFrom, Clock::now());

    // With code still 0, idle and network each hold at least one value, so busy is the only list
    // left to check before the figures and front() and back() are used.
    if (code == 0 && !busy.empty()) {
      const gc_bench::Figures rest = gc_bench::figures(idle);
      const gc_bench::Figures during = gc_bench::figures(busy);
      gc_bench::print("item 0x02 -> \"mainCamId\", at rest", rest);
      gc_bench::print("item 0x02 -> \"mainCamId\", nmcli running", during);
      std::printf("  %zu commands at rest, %zu while nmcli ran\n", idle.size(), busy.size());
      std::printf("  network command -> \"networkInfo\": %.0f ms (first), %.0f ms (last)\n",
                  network.front(), network.back());
      std::printf("  longest recording ticker gap: %.0f ms at rest, %.0f ms while nmcli ran\n",
                  restBeat, busyBeat);
      // Compares the slow end, where a blocked executor would show: a p99 of 400 us at rest allows
      // 1200 us while nmcli runs.
      const double ratio = during.p99 / rest.p99;
      std::printf("  p99 ratio nmcli running / at rest %.2f (target at most 3) -> %s\n", ratio,
                  ratio <= 3.0 ? "met" : "MISSED");
      std::printf("  ticker gap while nmcli ran %.0f ms (target under 1500 ms) -> %s\n", busyBeat,
                  busyBeat < 1500.0 ? "met" : "MISSED");
    } else if (code == 0) {
      std::fprintf(stderr, "ground_control_host_bench: no command answered while nmcli ran\n");
      code = 1;
    }
    // The node leaves its executor before it is destroyed, so none of its callbacks is dispatched
    // during destruction. The station goes last because its callback writes to the locals above.
    console.remove(app->get_node_base_interface());
    app.reset();
    station.remove(node->get_node_base_interface());
  }
  rclcpp::shutdown();
  return code;
}
