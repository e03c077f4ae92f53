// Streaming mirror latency and load, in one process, each party on an executor thread of its own
// as in the deployment: both cameras' streaming servers (StreamServerNode components, ephemeral
// ports), the ground control node, and this program's station.
//
// 1. "preset_level" set on camera 0's server through its parameter service, alternating 2 and 3:
//    time from the request to the device value "presetLevel" on "/ground_app/status", beside the
//    time to the same change on a plain "/parameter_events" subscriber in the same iteration.
// 2. At rest (mirror complete, nothing changing): the requests the node sends to the servers,
//    per second and per rescan of the followed parameters.
//
//   ground_control_streaming_bench [iterations] [rest_seconds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../test/RequestLog.hpp"
#include "BenchFigures.hpp"
#include "BenchSpinner.hpp"
#include "ground_control_app/GroundControlApp.hpp"
#include "rcl_interfaces/srv/get_parameters.hpp"
#include "rclcpp_components/component_loader.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using device_linker::msg::DeviceMessageArray;

namespace {

using gc_bench::Figures;
using gc_bench::figures;
using gc_bench::print;

// Only converts the measured rate into requests per rescan; changing it here does not change how
// often the node rescans.
constexpr double kRescanSeconds = 2.0;  // the node's rescan period of the followed parameters
// Serves twice: as the number of distinct keys per camera that marks the mirror as complete, and
// as the ceiling for requests per server and rescan.
constexpr int kFollowedSettings = 28;

using gc_bench::Spinner;

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  // At least 4 s, so that the window at rest spans two rescan periods or more.
  const int restSeconds = argc > 2 ? std::max(4, std::atoi(argv[2])) : 10;
  ::setenv("AMENT_PREFIX_PATH", PAYLOAD_PREFIX_PATH, 0);
  ::setenv("GST_PLUGIN_PATH", PAYLOAD_PREFIX_PATH "/lib/gstreamer-1.0-standins", 0);
  // Installed before rclcpp::init and before any node exists, so the requests of the start-up
  // fetch are in the log as well.
  const auto log = gc_test::RequestLog::install();
  if (!log) return 1;
  char dirTemplate[] = "/tmp/ground_control_streaming_bench_XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string dir = dirTemplate;
  if (::chdir(dir.c_str()) != 0) return 1;
  rclcpp::init(0, nullptr);
  int code = 0;
  {
    // Executors first, then the loader, then the servers: destruction runs the other way, so the
    // server handles are released while the loader still exists.
    Spinner video;
    Spinner console;
    Spinner station;
    rclcpp_components::container::ComponentLoader loader;
    std::vector<rclcpp::node_interfaces::NodeBaseInterface::SharedPtr> servers;
    // Both servers get the same node name in different namespaces, which yields
    // "/camera0/RtspServer" and "/camera1/RtspServer", and both run on the video executor. Port 0
    // lets the system choose, so they cannot collide.
    for (const char* ns : {"/camera0", "/camera1"}) {
      rclcpp_components::container::ComponentRequest request;
      request.package = "server_streaming";
      request.plugin = "StreamServerNode";
      request.ros_arguments = {
          "-r", "__node:=RtspServer", "-r", std::string("__ns:=") + ns, "-p", "port:=0"};
      servers.push_back(loader.load(request).get_node_base_interface());
      video.add(servers.back());
    }

    auto node = std::make_shared<rclcpp::Node>("bench_station");
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, int> settings[2];  // last value per key, cameras 0 and 1
    Clock::time_point eventAt, valueAt;
    // -1 is neither of the preset levels set below, so nothing matches before a real value has
    // arrived.
    int64_t eventValue = -1, deviceValue = -1;
    auto status = node->create_subscription<DeviceMessageArray>(
        "/ground_app/status", rclcpp::QoS(1000).reliable(), [&](const DeviceMessageArray& a) {
          const auto now = Clock::now();
          std::lock_guard<std::mutex> lock(mutex);
          for (const auto& m : a.messages) {
            // Also guards the array index in the next statement: 0x90 becomes 0 and 0x91 becomes
            // 1, and any other item would fall outside the two maps.
            if (m.message_id != 0x90 && m.message_id != 0x91) continue;
            settings[m.message_id - 0x90][m.key] = static_cast<int>(m.value.integer_value);
            if (m.message_id == 0x90 && m.key == "presetLevel") {
              deviceValue = m.value.integer_value;
              valueAt = now;
            }
          }
          cv.notify_all();
        });
    auto events = node->create_subscription<rcl_interfaces::msg::ParameterEvent>(
        "/parameter_events", rclcpp::ParameterEventsQoS(),
        [&](const rcl_interfaces::msg::ParameterEvent& e) {
          const auto now = Clock::now();
          // The topic carries the events of every node, including the other camera's server, whose
          // "preset_level" must not be taken for this one.
          if (e.node != "/camera0/RtspServer") return;
          for (const auto& p : e.changed_parameters) {
            if (p.name != "preset_level") continue;
            std::lock_guard<std::mutex> lock(mutex);
            eventValue = p.value.integer_value;
            eventAt = now;
            cv.notify_all();
          }
        });
    // Shares the station's node, so its answers are handled on the station's thread and the main
    // thread never has to spin.
    auto client = std::make_shared<rclcpp::AsyncParametersClient>(node, "/camera0/RtspServer");
    station.add(node->get_node_base_interface());

    GroundControlApp::Seams seams;
    seams.commandRunner = [](const std::vector<std::string>&) {
      return platform::OperationResult{false, "bench"};
    };
    seams.streamingWatchDelay = 100ms;
    // Read before the construction, so the start-up time covers the constructor, the 100 ms watch
    // delay and the fetch.
    const auto started = Clock::now();
    auto app = std::make_shared<GroundControlApp>(rclcpp::NodeOptions(), seams);
    console.add(app->get_node_base_interface());

    // Counts distinct keys, so a setting published twice does not bring completion closer. It
    // reads the maps without locking and must be called with the mutex held, as wait_for does.
    const auto complete = [&] {
      return settings[0].size() == kFollowedSettings && settings[1].size() == kFollowedSettings;
    };
    {
      std::unique_lock<std::mutex> lock(mutex);
      // An incomplete mirror sets the code and skips the latency part. The start-up and rest
      // figures are still printed, which helps to see how far it got.
      if (!cv.wait_for(lock, 30s, complete)) {
        std::fprintf(
            stderr,
            "ground_control_streaming_bench: the mirror did not complete (%zu and %zu settings)\n",
            settings[0].size(), settings[1].size());
        code = 1;
      }
    }
    const double startupMs =
        std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::printf("ground_control_streaming_bench: %d iterations, %d s at rest\n\n", iterations,
                restSeconds);
    std::printf(
        "  both cameras' 28 settings on /ground_app/status %.0f ms after construction (watch after "
        "100 ms)\n",
        startupMs);
    // A copy taken now, before the latency loop adds parameter requests of its own to the log.
    const auto startup = log->all();
    for (const std::string ns : {"/camera0", "/camera1"}) {
      const std::string get = ns + "/RtspServer/get_parameters";
      const auto reads =
          std::count_if(startup.begin(), startup.end(), [&](const gc_test::RequestLog::Request& r) {
            // The service name is compared first because the logged message is untyped: only a
            // request to this service may be cast to GetParameters. Reads of a single name are
            // left out.
            return r.service == get &&
                   std::static_pointer_cast<const rcl_interfaces::srv::GetParameters::Request>(
                       r.message)
                           ->names.size() > 1;
          });
      std::printf("  %s: %zu list and %zu multi-name read(s) by the mirror's fetch\n", ns.c_str(),
                  log->count(ns + "/RtspServer/list_parameters"), static_cast<size_t>(reads));
    }
    std::printf("\n");

    // 1. Latency of one change.
    std::vector<double> toEvent, toValue, gap;
    for (int i = 0; code == 0 && i < iterations; ++i) {
      // Gives 2, 3, 2, 3 and so on. Each target differs from the previous one, so values left over
      // from the last iteration cannot satisfy the wait.
      const int target = 2 + i % 2;
      const auto t0 = Clock::now();
      // The returned future is not used; the change counts as done when both subscriptions have
      // reported it.
      client->set_parameters({rclcpp::Parameter("preset_level", target)});
      std::unique_lock<std::mutex> lock(mutex);
      // Waits for both paths, whichever reports first, so that each iteration yields a complete
      // pair of times.
      if (!cv.wait_for(lock, 5s, [&] { return eventValue == target && deviceValue == target; })) {
        std::fprintf(stderr, "ground_control_streaming_bench: iteration %d: no change seen\n", i);
        code = 1;
        break;
      }
      // The times come from the callbacks and are read with the lock held. An event at 300 us and
      // a value at 380 us give 300, 380 and a gap of 80.
      toEvent.push_back(std::chrono::duration<double, std::micro>(eventAt - t0).count());
      toValue.push_back(std::chrono::duration<double, std::micro>(valueAt - t0).count());
      gap.push_back(std::chrono::duration<double, std::micro>(valueAt - eventAt).count());
      // Released before the pause; otherwise the station's callbacks would be blocked for those 5
      // ms.
      lock.unlock();
      std::this_thread::sleep_for(5ms);
    }
    if (code == 0) {
      const Figures event = figures(toEvent);
      const Figures value = figures(toValue);
      print("set -> plain /parameter_events subscriber", event);
      print("set -> \"presetLevel\" on /ground_app/status", value);
      print("event -> device value (the mirror's own part)", figures(gap));
      const double ratio = value.p50 / event.p50;
      std::printf("  p50 ratio device value / event %.2f (target at most 1.5) -> %s\n\n", ratio,
                  ratio <= 1.5 ? "met" : "MISSED");
    }

    // 2. Load at rest.
    std::this_thread::sleep_for(2500ms);  // the last change's reads are over
    log->clear();
    const auto restStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(restSeconds));
    // The rates use the measured time and not restSeconds, because a sleep may last longer than
    // asked.
    const double rest = std::chrono::duration<double>(Clock::now() - restStart).count();
    std::map<std::string, size_t> byService;
    for (const auto& r : log->all()) {
      // rfind with position 0 is a prefix test. It keeps the requests to both cameras' nodes and
      // drops everything else in the log.
      if (r.service.rfind("/camera", 0) == 0) ++byService[r.service];
    }
    size_t total = 0;
    for (const auto& [service, n] : byService) {
      std::printf("  at rest: %-42s %6.1f requests/s\n", service.c_str(), n / rest);
      total += n;
    }
    // Divided by 2 for the two servers. 280 requests in 10 s are 28 per second, times 2 s and
    // halved: 28 per server and rescan, which meets the limit of 28.5.
    const double perServerPerRescan = total / rest * kRescanSeconds / 2.0;
    std::printf(
        "  at rest: %.1f requests/s to the two servers, %.1f per server per rescan (at most %d "
        "followed)"
        " -> %s\n",
        total / rest, perServerPerRescan, kFollowedSettings,
        perServerPerRescan <= kFollowedSettings + 0.5 ? "met" : "MISSED");

    // Each node leaves its executor before it is released. The ground control node goes first,
    // while the servers it talks to are still running.
    console.remove(app->get_node_base_interface());
    app.reset();
    station.remove(node->get_node_base_interface());
    for (const auto& server : servers) video.remove(server);
  }
  rclcpp::shutdown();
  // A failed clean-up turns a good result into 1 but does not replace an earlier error code.
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) code = code ? code : 1;
  return code;
}
