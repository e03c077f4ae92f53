// Tracker replace latency, in one process, each party on an executor thread of its own: the
// algorithm managers of "/camera0" and "/camera1" (AlgoManagerNode components with the test
// prefix's idle plugins), the ground control node and this program's station.
//
// Per iteration, interleaved, from the same state (camera 0 runs the tracker the node recorded,
// camera 1 a tracker started elsewhere):
// - the station sends a tracking request for camera 0 (item 0x00) and times it to "numTrackers"
//   1 on "/ground_app/status": the node asks both managers "running_algo", removes both
//   trackers and adds the new one;
// - the station makes the same calls itself: "running_algo" on both cameras, then "remove_algo"
//   of both trackers, then "add_algo" on camera 0 (the calls of one step sent together).
// The tracker the station added is handed to the node as its own before the next iteration (not
// timed), and a tracker is started on camera 1 before each sequence (not timed).
//
//   ground_control_tracking_bench [iterations]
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

// The same name is used in the node's command, in the station's add request and in the filter for
// removals. All three must agree, or the two sequences would not handle the same trackers.
constexpr char kTracker[] = "CSRTTrackingAlgo";

using gc_bench::Spinner;

// The node, with its record of trackers reachable so that the bench can hand it one.
class BenchApp : public GroundControlApp {
 public:
  using GroundControlApp::GroundControlApp;
  // Replaces the whole record with one entry, since the trackers recorded before have been removed
  // by the station's own calls. The lock is needed because the node runs on the console thread.
  void adoptTracker(int cam, const std::string& uuid) {
    std::lock_guard<std::mutex> lock(localTrackersMutex);
    localTrackers.clear();
    localTrackers[cam] = uuid;
  }
};

// Returns nullptr after 5 s without an answer. It blocks, so it belongs on the main thread: the
// station's thread has to stay free to deliver that answer.
template <typename ServiceT>
typename ServiceT::Response::SharedPtr wait(
    typename rclcpp::Client<ServiceT>::SharedFuture future) {
  if (future.wait_for(5s) != std::future_status::ready) return nullptr;
  return future.get();
}

DeviceMessage real(const std::string& key, double v) {
  DeviceMessage m;
  m.device_id = 128;
  m.message_id = 0;
  m.key = key;
  m.value.type = ParameterType::PARAMETER_DOUBLE;
  m.value.double_value = v;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  std::shared_ptr<gc_test::RequestLog> log;
  // Also fills in log, which the loop below uses without a check; an empty directory name means
  // the set-up failed.
  const std::string dir =
      gc_bench::enterAlgoBenchDir("ground_control_tracking_bench", GC_TEST_PREFIX_PATH, log);
  if (dir.empty()) return 1;
  rclcpp::init(0, nullptr);
  int code = 0;
  {
    // Each manager has a thread to itself, so requests sent to both cameras together can be
    // handled at the same time.
    Spinner video0;
    Spinner video1;
    Spinner console;
    Spinner station;
    rclcpp_components::container::ComponentLoader loader;
    const auto manager0 = gc_bench::loadManager(loader, "/camera0", dir);
    const auto manager1 = gc_bench::loadManager(loader, "/camera1", dir);
    video0.add(manager0);
    video1.add(manager1);

    auto node = std::make_shared<rclcpp::Node>("bench_station");
    // Guards oneAt and ones, which the station's thread writes and the main thread reads.
    std::mutex mutex;
    std::condition_variable cv;
    Clock::time_point oneAt;
    int ones = 0;  // "numTrackers" 1 values received
    auto status = node->create_subscription<DeviceMessageArray>(
        "/ground_app/status", rclcpp::QoS(1000).reliable(), [&](const DeviceMessageArray& a) {
          const auto now = Clock::now();
          std::lock_guard<std::mutex> lock(mutex);
          for (const auto& m : a.messages) {
            // Other counts, such as 0 once the old trackers are gone, are ignored; only the value
            // that marks the end of a replacement is timed.
            if (m.key != "numTrackers" || m.value.integer_value != 1) continue;
            ++ones;
            oneAt = now;
          }
          cv.notify_all();
        });
    auto input = node->create_publisher<DeviceMessageArray>("/ground_app/input",
                                                            rclcpp::QoS(100).reliable());
    const std::string ns[2] = {"/camera0", "/camera1"};
    // The index in these three arrays is the camera number, as in ns.
    rclcpp::Client<RunningAlgo>::SharedPtr running[2];
    rclcpp::Client<RemoveAlgo>::SharedPtr remove[2];
    rclcpp::Client<AddAlgo>::SharedPtr add[2];
    for (int c = 0; c < 2; ++c) {
      running[c] = node->create_client<RunningAlgo>(ns[c] + "/AlgoManager/running_algo");
      remove[c] = node->create_client<RemoveAlgo>(ns[c] + "/AlgoManager/remove_algo");
      add[c] = node->create_client<AddAlgo>(ns[c] + "/AlgoManager/add_algo");
      // A missing service sets the code, so the loop does not run, but the nodes are still taken
      // down in order.
      if (!running[c]->wait_for_service(5s) || !remove[c]->wait_for_service(5s) ||
          !add[c]->wait_for_service(5s)) {
        std::fprintf(stderr, "ground_control_tracking_bench: the services of %s are missing\n",
                     ns[c].c_str());
        code = 1;
      }
    }
    station.add(node->get_node_base_interface());

    const GroundControlApp::Seams seams = gc_bench::benchSeams();
    auto app = std::make_shared<BenchApp>(rclcpp::NodeOptions(), seams);
    console.add(app->get_node_base_interface());
    // Up to about 5 s for both directions to connect. The loop then ends either way, and a missing
    // connection appears as a timeout in the first iteration.
    for (int i = 0;
         i < 500 && (input->get_subscription_count() == 0 || status->get_publisher_count() == 0);
         ++i) {
      std::this_thread::sleep_for(10ms);
    }

    // Returns the new tracker's id, or an empty string when no answer came. The four numbers are
    // those of the command below, so both ways ask for the same tracker region.
    const auto addTracker = [&](int cam) -> std::string {
      auto rq = std::make_shared<AddAlgo::Request>();
      rq->class_name = kTracker;
      rq->x = 0.4f;
      rq->y = 0.4f;
      rq->w = 0.2f;
      rq->h = 0.2f;
      const auto answer = wait<AddAlgo>(add[cam]->async_send_request(rq).future.share());
      return answer ? answer->algo_uuid : std::string();
    };
    // Built once and published unchanged in every iteration.
    DeviceMessageArray command;
    command.messages = {real("trackingPosX", 0.4), real("trackingPosY", 0.4), real("roiWidth", 0.2),
                        real("roiHeight", 0.2)};
    {
      // message_id is left at its default of 0, the item that real() sets explicitly, so all six
      // entries belong to one tracking request. The mask value 1 has only bit 0 set, for camera 0.
      DeviceMessage mask;
      mask.device_id = 128;
      mask.key = "targetcammask";
      mask.value.type = ParameterType::PARAMETER_INTEGER;
      mask.value.integer_value = 1;
      DeviceMessage algo;
      algo.device_id = 128;
      algo.key = "algorithmName";
      algo.value.type = ParameterType::PARAMETER_STRING;
      algo.value.string_value = kTracker;
      command.messages.push_back(mask);
      command.messages.push_back(algo);
    }

    std::vector<double> node_us, direct_us;
    std::size_t nodeRequests = 0, directRequests = 0;
    std::printf("ground_control_tracking_bench: %d iterations\n\n", iterations);
    // The node's tracker on camera 0 to start with.
    const std::string seed = addTracker(0);
    if (seed.empty()) code = 1;
    app->adoptTracker(0, seed);
    for (int i = 0; code == 0 && i < iterations; ++i) {
      // Through the node.
      if (addTracker(1).empty()) {
        std::fprintf(stderr,
                     "ground_control_tracking_bench: iteration %d: no tracker on camera 1\n", i);
        code = 1;
        break;
      }
      log->clear();
      std::unique_lock<std::mutex> lock(mutex);
      // The count before the publish separates this command's answer from earlier ones. The lock
      // is released meanwhile so that the callback can run.
      const int before = ones;
      lock.unlock();
      const auto t0 = Clock::now();
      input->publish(command);
      lock.lock();
      if (!cv.wait_for(lock, 5s, [&] { return ones > before; })) {
        std::fprintf(stderr, "ground_control_tracking_bench: iteration %d: no \"numTrackers\" 1\n",
                     i);
        code = 1;
        break;
      }
      // oneAt was stamped on arrival and is read under the lock, so the wake-up of this thread is
      // not part of the result.
      node_us.push_back(std::chrono::duration<double, std::micro>(oneAt - t0).count());
      lock.unlock();
      // The log was cleared just before the command and the station sends no request in between,
      // so these are the requests the command led to.
      nodeRequests += log->all().size();

      // By the station.
      if (addTracker(1).empty()) {
        code = 1;
        break;
      }
      log->clear();
      const auto s0 = Clock::now();
      // Both requests are sent before either answer is awaited, so the step costs about the slower
      // answer: 300 us and 350 us take some 350 us, not 650.
      auto list0 =
          running[0]->async_send_request(std::make_shared<RunningAlgo::Request>()).future.share();
      auto list1 =
          running[1]->async_send_request(std::make_shared<RunningAlgo::Request>()).future.share();
      const RunningAlgo::Response::SharedPtr lists[2] = {wait<RunningAlgo>(list0),
                                                         wait<RunningAlgo>(list1)};
      std::vector<rclcpp::Client<RemoveAlgo>::SharedFuture> removals;
      // Stops at the first camera without an answer. The inner loop is bounded by both lists,
      // because names and uuids are paired by index.
      for (int c = 0; c < 2 && lists[c]; ++c) {
        for (std::size_t k = 0; k < lists[c]->uuids.size() && k < lists[c]->names.size(); ++k) {
          // Other algorithms running on a manager are left alone.
          if (lists[c]->names[k] != kTracker) continue;
          auto rq = std::make_shared<RemoveAlgo::Request>();
          rq->algo_uuid = lists[c]->uuids[k];
          removals.push_back(remove[c]->async_send_request(rq).future.share());
        }
      }
      // The removals overlap each other, but the add has to wait for them; otherwise the new
      // tracker would run beside the old ones.
      for (auto& r : removals) wait<RemoveAlgo>(r);
      const std::string added = addTracker(0);
      const auto s1 = Clock::now();
      // Exactly two removals, one per camera, show that the iteration began in the expected state.
      // With any other number the time would not be comparable.
      if (!lists[0] || !lists[1] || removals.size() != 2 || added.empty()) {
        std::fprintf(stderr,
                     "ground_control_tracking_bench: iteration %d: direct sequence failed\n", i);
        code = 1;
        break;
      }
      direct_us.push_back(std::chrono::duration<double, std::micro>(s1 - s0).count());
      directRequests += log->all().size();
      // The tracker the node had recorded was removed by these calls. Without the handover, its
      // record would name a tracker that no longer exists, and the next iteration would start from
      // a different state.
      app->adoptTracker(0, added);
      std::this_thread::sleep_for(2ms);
    }
    if (code == 0) {
      const gc_bench::Figures byNode = gc_bench::figures(node_us);
      const gc_bench::Figures direct = gc_bench::figures(direct_us);
      gc_bench::print("command -> \"numTrackers\" 1", byNode);
      gc_bench::print("running x2, remove x2, add by the station", direct);
      // Dividing by iterations holds because code 0 means that none was cut short. The station's
      // own sequence makes two list calls, two removals and one add, five in all.
      std::printf("  requests per iteration: node %.2f, station %.2f\n",
                  static_cast<double>(nodeRequests) / iterations,
                  static_cast<double>(directRequests) / iterations);
      // A direct sequence of 1000 us allows the node 1200 us, which has to cover its own work and
      // the two topic hops.
      const double ratio = byNode.p50 / direct.p50;
      std::printf("  p50 ratio command / direct calls %.2f (target at most 1.2) -> %s\n", ratio,
                  ratio <= 1.2 ? "met" : "MISSED");
    }
    // The node is taken down before the managers it calls, and each party leaves its executor
    // before it is destroyed.
    console.remove(app->get_node_base_interface());
    app.reset();
    station.remove(node->get_node_base_interface());
    video0.remove(manager0);
    video1.remove(manager1);
  }
  rclcpp::shutdown();
  // Removed once everything in this process has shut down. An earlier error code takes precedence
  // over a failed removal.
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) code = code ? code : 1;
  return code;
}
