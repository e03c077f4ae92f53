// Detection switch-on latency, in one process, each party on an executor thread of its own: the
// algorithm manager of "/camera0" (the AlgoManagerNode component with the test prefix's idle
// plugins), the ground control node and this program's station.
//
// Per iteration, interleaved: the station sends a detection switch-on for camera 0 (item 0x04)
// and times it to "detectionCamMask.camera0" on "/ground_app/status" (the node asks
// "running_algo", then "add_algo"); then the station itself makes the same two calls and times
// them. Each instance is removed before the next iteration (not timed). The transport logs when
// each request leaves, which splits the node's time into its legs.
//
//   ground_control_detection_bench [iterations]
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../test/RequestLog.hpp"
#include "BenchFigures.hpp"
#include "AlgoBenchSupport.hpp"
#include "BenchSpinner.hpp"
#include "algomanager/srv/add_algo.hpp"
#include "algomanager/srv/remove_algo.hpp"
#include "algomanager/srv/running_algo.hpp"
#include "ground_control_app/GroundControlApp.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rclcpp_components/component_loader.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using algomanager::srv::AddAlgo;
using algomanager::srv::RemoveAlgo;
using algomanager::srv::RunningAlgo;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;
using rcl_interfaces::msg::ParameterType;

namespace {

// Named both in the station's command and in its direct add_algo request, so the two timed paths
// add the same class.
constexpr char kDetector[] = "RAZorureDaro";

using gc_bench::Spinner;

// Blocks the calling thread until the answer comes, for at most 5 s; null means a time-out. The
// future is completed by the executor thread that spins the client's node, so calling this from
// one of that node's callbacks would hold up the very thread it waits for. ServiceT can't be
// deduced and has to be named.
template <typename ServiceT>
typename ServiceT::Response::SharedPtr call(
    const typename rclcpp::Client<ServiceT>::SharedPtr& client,
    typename ServiceT::Request::SharedPtr request) {
  auto future = client->async_send_request(request);
  if (future.wait_for(5s) != std::future_status::ready) return nullptr;
  return future.get();
}

// Leaves the value unset: the caller fills in value.type together with the field that belongs to
// that type.
DeviceMessage entry(const std::string& key) {
  DeviceMessage m;
  m.device_id = 128;
  m.message_id = 4;
  m.key = key;
  return m;
}

}  // namespace

// Returns 1 for a failed setup, iteration or clean-up. A missed ratio target is only printed and
// leaves the exit code at 0.
int main(int argc, char** argv) {
  // No argument gives 300; a smaller number, or text that atoi reads as 0, is raised to 10.
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  std::shared_ptr<gc_test::RequestLog> log;
  // Comes before rclcpp::init and the spinners because it sets environment variables and changes
  // the working directory, both process-wide, while no executor thread runs yet.
  const std::string dir =
      gc_bench::enterAlgoBenchDir("ground_control_detection_bench", GC_TEST_PREFIX_PATH, log);
  if (dir.empty()) return 1;
  rclcpp::init(0, nullptr);
  // Failures inside the block set this instead of returning, so that the nodes are still taken off
  // their executors and the folder is removed.
  int code = 0;
  {
    Spinner video;
    Spinner console;
    Spinner station;
    rclcpp_components::container::ComponentLoader loader;
    const auto manager = gc_bench::loadManager(loader, "/camera0", dir);
    video.add(manager);

    auto node = std::make_shared<rclcpp::Node>("bench_station");
    // Guards valueAt, seen and lastOn, which the station's executor thread writes and the main
    // thread reads.
    std::mutex mutex;
    std::condition_variable cv;
    Clock::time_point valueAt;
    int seen = 0;  // "detectionCamMask.camera0" values received
    bool lastOn = false;
    auto status = node->create_subscription<DeviceMessageArray>(
        "/ground_app/status", rclcpp::QoS(1000).reliable(), [&](const DeviceMessageArray& a) {
          // Taken before the lock, so that waiting for the mutex isn't counted as latency.
          const auto now = Clock::now();
          std::lock_guard<std::mutex> lock(mutex);
          for (const auto& m : a.messages) {
            if (m.key != "detectionCamMask.camera0") continue;
            ++seen;
            lastOn = m.value.bool_value;
            valueAt = now;
          }
          cv.notify_all();
        });
    auto input = node->create_publisher<DeviceMessageArray>("/ground_app/input",
                                                            rclcpp::QoS(100).reliable());
    auto running = node->create_client<RunningAlgo>("/camera0/AlgoManager/running_algo");
    auto add = node->create_client<AddAlgo>("/camera0/AlgoManager/add_algo");
    auto remove = node->create_client<RemoveAlgo>("/camera0/AlgoManager/remove_algo");
    station.add(node->get_node_base_interface());

    const GroundControlApp::Seams seams = gc_bench::benchSeams();
    rclcpp::NodeOptions options;
    options.parameter_overrides(
        {rclcpp::Parameter("video_ns", std::vector<std::string>{"/camera0"})});
    auto app = std::make_shared<GroundControlApp>(options, seams);
    console.add(app->get_node_base_interface());
    // On failure the iterations are skipped through the loop's code == 0 condition, and the
    // teardown below still runs.
    if (!running->wait_for_service(5s) || !add->wait_for_service(5s)) {
      std::fprintf(stderr, "ground_control_detection_bench: the manager's services are missing\n");
      code = 1;
    }
    // The station's topics matched both ways before the first command.
    for (int i = 0;
         i < 500 && (input->get_subscription_count() == 0 || status->get_publisher_count() == 0);
         ++i) {
      // Gives up after 500 rounds of 10 ms, about 5 s, and goes on regardless.
      std::this_thread::sleep_for(10ms);
    }

    const auto switchCommand = [&](bool on) {
      DeviceMessageArray array;
      DeviceMessage enable = entry("detectionEnabled");
      enable.value.type = ParameterType::PARAMETER_BOOL;
      enable.value.bool_value = on;
      DeviceMessage mask = entry("targetcammask");
      mask.value.type = ParameterType::PARAMETER_INTEGER;
      mask.value.integer_value = 1;
      DeviceMessage algo = entry("algorithmName");
      algo.value.type = ParameterType::PARAMETER_STRING;
      algo.value.string_value = kDetector;
      array.messages = {enable, mask, algo};
      return array;
    };
    // Sends a switch and waits for the camera's value; returns the time to it.
    const auto viaNode = [&](bool on) -> std::optional<double> {
      std::unique_lock<std::mutex> lock(mutex);
      // Only values counted after this point can end the wait, so an earlier report of the same
      // state isn't taken for the answer. With seen at 7, an "off" arriving as number 8 doesn't
      // end a wait for "on"; an "on" arriving as number 9 does.
      const int before = seen;
      // Released while publishing, so that the status callback can record values meanwhile.
      lock.unlock();
      const auto t0 = Clock::now();
      input->publish(switchCommand(on));
      lock.lock();
      if (!cv.wait_for(lock, 5s, [&] { return seen > before && lastOn == on; }))
        return std::nullopt;
      // Uses the time of receipt noted by the callback, which leaves out the main thread's
      // wake-up.
      return std::chrono::duration<double, std::micro>(valueAt - t0).count();
    };

    std::vector<double> node_us, direct_us, toRunning_us, runningToAdd_us, addToValue_us,
        directRunningToAdd_us, directAddToEnd_us;
    // When the first request to `service` left since the log was cleared.
    const auto sentAt = [&](const std::string& service) -> std::optional<Clock::time_point> {
      const auto sent = log->requests(service);
      if (sent.empty()) return std::nullopt;
      return sent.front().sent;
    };
    const auto us = [](Clock::time_point from, Clock::time_point to) {
      return std::chrono::duration<double, std::micro>(to - from).count();
    };
    std::printf("ground_control_detection_bench: %d iterations\n\n", iterations);
    for (int i = 0; code == 0 && i < iterations; ++i) {
      // sentAt takes the first logged request, so the log must hold this iteration's requests
      // only.
      log->clear();
      // Slightly earlier than viaNode's own start, so the three legs add up to a little more than
      // its result: with that start 3 us later, legs of 103, 400 and 500 make 1003 against 1000.
      const auto commandAt = Clock::now();
      const auto onNode = viaNode(true);
      const auto runningSent = sentAt("/camera0/AlgoManager/running_algo");
      const auto addSent = sentAt("/camera0/AlgoManager/add_algo");
      Clock::time_point valueSeen;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Copied before the switch-off below, whose answer overwrites valueAt.
        valueSeen = valueAt;
      }
      // The switch-off is sent only when everything before it succeeded. Its time is dropped, but
      // its answer is awaited before the direct calls begin.
      if (!onNode || !runningSent || !addSent || !viaNode(false)) {
        std::fprintf(stderr, "ground_control_detection_bench: iteration %d: no camera value\n", i);
        code = 1;
        break;
      }
      node_us.push_back(*onNode);
      toRunning_us.push_back(us(commandAt, *runningSent));
      runningToAdd_us.push_back(us(*runningSent, *addSent));
      addToValue_us.push_back(us(*addSent, valueSeen));

      // Drops the node's requests, since the station's direct calls go to the same service names.
      log->clear();
      const auto t0 = Clock::now();
      const auto list = call<RunningAlgo>(running, std::make_shared<RunningAlgo::Request>());
      auto addRequest = std::make_shared<AddAlgo::Request>();
      addRequest->class_name = kDetector;
      addRequest->w = 1.0f;
      addRequest->h = 1.0f;
      // The list's content isn't used; a null list just skips the add, and the check below then
      // reports the failure.
      const auto added = list ? call<AddAlgo>(add, addRequest) : nullptr;
      const auto t1 = Clock::now();
      if (!added || added->algo_uuid.empty()) {
        std::fprintf(stderr, "ground_control_detection_bench: iteration %d: direct add failed\n",
                     i);
        code = 1;
        break;
      }
      direct_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      if (const auto directAdd = sentAt("/camera0/AlgoManager/add_algo")) {
        // Starts at t0, before the call, whereas the node's matching leg starts at the logged
        // send. The two direct legs therefore add up to exactly the direct total.
        directRunningToAdd_us.push_back(us(t0, *directAdd));
        directAddToEnd_us.push_back(us(*directAdd, t1));
      }
      auto removeRequest = std::make_shared<RemoveAlgo::Request>();
      removeRequest->algo_uuid = added->algo_uuid;
      call<RemoveAlgo>(remove, removeRequest);
      std::this_thread::sleep_for(2ms);
    }
    // Code 0 means that every iteration ran, so both totals hold at least the ten values figures()
    // can index. With just ten, p90, p99 and max are all the largest value, at index 9.
    if (code == 0) {
      const gc_bench::Figures byNode = gc_bench::figures(node_us);
      const gc_bench::Figures direct = gc_bench::figures(direct_us);
      gc_bench::print("command -> \"detectionCamMask.camera0\"", byNode);
      gc_bench::print("running_algo + add_algo by the station", direct);
      gc_bench::print("  command -> running_algo request sent", gc_bench::figures(toRunning_us));
      gc_bench::print("  running_algo sent -> add_algo sent", gc_bench::figures(runningToAdd_us));
      gc_bench::print("  add_algo sent -> camera value received", gc_bench::figures(addToValue_us));
      gc_bench::print("  direct: running_algo -> add_algo sent",
                      gc_bench::figures(directRunningToAdd_us));
      gc_bench::print("  direct: add_algo sent -> answer", gc_bench::figures(directAddToEnd_us));
      const double ratio = byNode.p50 / direct.p50;
      // The verdict uses the unrounded ratio: 1180 us against 1000 us is 1.18 and met, while 1.204
      // prints as 1.20 and is MISSED.
      std::printf("  p50 ratio command / direct calls %.2f (target at most 1.2) -> %s\n", ratio,
                  ratio <= 1.2 ? "met" : "MISSED");
    }
    // Each node leaves its executor before it is destroyed, and the app goes first, while the
    // manager and the station are still being spun.
    console.remove(app->get_node_base_interface());
    app.reset();
    station.remove(node->get_node_base_interface());
    video.remove(manager);
  }
  rclcpp::shutdown();
  // A failed removal turns a successful run into exit code 1; an earlier failure keeps its code.
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) code = code ? code : 1;
  return code;
}
