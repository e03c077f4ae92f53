// Active gimbal tracking, in one process on the in-process transport: a "detection.v1" event
// with 10 tracked detections published to the node, time until its rate command reaches a
// subscriber of the output topic; beside it, in the same run and interleaved, the same event
// published to a bare subscription (the floor the node sits on). Then GimbalTracker::update
// alone, and the event parsing the node does per frame.
// Usage: gimbal_follow_bench [events, default 3000]. Not run by the tests.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "active_gimbal_tracking/active_gimbal_tracking_node.hpp"
#include "rcutils/logging.h"
#include "treeform/RegistryBridgeCodec.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using device_linker::msg::DeviceMessageArray;
using registry_bridge::msg::RegistryEvent;

// Shared by the payload, the printed figures and runUpdate, which takes frame[3] as its single
// box, so at least 4 is needed.
constexpr int kDetections = 10;

// In the unit of the samples given: microseconds for the round trip, nanoseconds for update. All
// zero when there were no samples.
struct Percentiles {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// Takes its own copy because it sorts; the caller's samples keep their order.
Percentiles percentiles(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  // Nearest sample at index floor(q * n), without interpolation: 100 samples give index 50 for
  // p50. The early return above matters, since size() - 1 would wrap on an empty vector.
  const auto at = [&v](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  p.p50 = at(0.50);
  p.p90 = at(0.90);
  p.p99 = at(0.99);
  p.max = v.back();
  return p;
}

// Ten tracked boxes in pixels, moving a little from frame to frame.
SwJsonValue detectionsPayload(int frame) {
  SwJsonArray list;
  for (int i = 0; i < kDetections; ++i) {
    SwJsonObject d;
    // Box 3 of frame 7 lies at x = 600 + 123 + 7 = 730, y = 400 + 51 + 7 = 458. Every box stays
    // inside the 1920x1080 picture that makeEvent declares.
    d.insert("x", SwJsonValue(600 + 41 * i + frame % 40));
    d.insert("y", SwJsonValue(400 + 17 * i + frame % 25));
    d.insert("w", SwJsonValue(60 + i));
    d.insert("h", SwJsonValue(40 + i));
    d.insert("class_id", SwJsonValue(i % 3));
    d.insert("class_name", SwJsonValue(i % 2 ? "car" : "person"));
    d.insert("class_info", SwJsonValue(""));
    // The same ids 0 to 9 return in each frame, so the boxes read as continuing tracks; a negative
    // id would mean no track.
    d.insert("tracker_id", SwJsonValue(i));
    d.insert("score", SwJsonValue(0.6 + 0.03 * i));
    list.append(SwJsonValue(d));
  }
  SwJsonObject payload;
  payload.insert("detections", SwJsonValue(list));
  return SwJsonValue(payload);
}

// `frame` sets both the id and the box positions. The payload is turned into nodes here, so
// callers can keep that cost outside their timings.
RegistryEvent makeEvent(int frame) {
  RegistryEvent ev;
  ev.version = "1.0";
  ev.source_ns = "/camera0";
  ev.frame_id = static_cast<uint64_t>(frame);
  ev.type = "detection.v1";
  ev.provider = "AlgoManager";
  ev.producer = "detector";
  ev.uuid = "bench";
  ev.registry_key = "AlgoManager/bench/detection.v1";
  ev.img.width = 1920;
  ev.img.height = 1080;
  ev.nodes = RegistryBridgeCodec::jsonToNodes(detectionsPayload(frame));
  return ev;
}

// What the node exposes to its derived classes, for the parsing figure.
class ParseProbe : public ActiveGimbalTracking {
 public:
  using ActiveGimbalTracking::ActiveGimbalTracking;
  using ActiveGimbalTracking::parseDetectionsFromEvent_;
};

// One arrival awaited by the publishing thread.
class Arrival {
 public:
  void arrived() {
    // Read before taking the lock, so that waiting for the mutex does not count as latency.
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      at_ = now;
      done_ = true;
    }
    cv_.notify_one();
  }
  // Call before publishing: a flag left from the previous round would end the next wait at once,
  // and arming after the publication could erase its arrival.
  void arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = false;
  }
  // Microseconds from `sent` to the arrival, or -1 after a second without one.
  double waitSince(Clock::time_point sent) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers an arrival that came before the wait began, as well as spurious
    // wake-ups.
    if (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) return -1.0;
    return std::chrono::duration<double, std::micro>(at_ - sent).count();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  Clock::time_point at_;
};

// The subscription callbacks hold references to the local Arrival objects, so the spinning thread
// is joined on each way out. Returns 1 if following cannot be enabled, otherwise 0, even when
// events were lost.
int runRoundTrip(int events) {
  auto node = std::make_shared<ParseProbe>(rclcpp::NodeOptions());
  auto peer = std::make_shared<rclcpp::Node>("bench_peer");
  const auto eventQos = rclcpp::QoS(rclcpp::KeepLast(100)).best_effort();
  auto toNode = peer->create_publisher<RegistryEvent>("/RegistryBridge/events", eventQos);
  auto toEcho = peer->create_publisher<RegistryEvent>("/bench/echo", eventQos);

  Arrival command;
  Arrival echo;
  auto commands = peer->create_subscription<DeviceMessageArray>(
      "/gimbal/device_linker/set_values", 10, [&](DeviceMessageArray::ConstSharedPtr array) {
        for (const auto& m : array->messages) {
          // The topic also carries state and position arrays; "Azi" marks a rate command, and only
          // that ends the wait.
          if (m.key == "Azi") command.arrived();
        }
      });
  auto echoes = peer->create_subscription<RegistryEvent>(
      "/bench/echo", eventQos, [&](RegistryEvent::ConstSharedPtr) { echo.arrived(); });

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node->get_node_base_interface());
  executor.add_node(peer);
  // Must be running before the service call below: this thread delivers the request to the node
  // and the answer to the peer, while the calling thread blocks.
  std::thread spinner([&executor] { executor.spin(); });

  auto enable = peer->create_client<std_srvs::srv::SetBool>("/set_follow_me_enable");
  auto request = std::make_shared<std_srvs::srv::SetBool::Request>();
  request->data = true;
  auto answer = enable->async_send_request(request).share();
  // get() is reached only once the answer is ready, otherwise it would block past the five
  // seconds.
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready ||
      !answer.get()->success) {
    std::fprintf(stderr, "follow-me could not be switched on\n");
    executor.cancel();
    spinner.join();
    return 1;
  }

  // Prepared ahead: building the message is the producer's cost, not the road's.
  std::vector<RegistryEvent> prepared;
  for (int i = 0; i < 64; ++i) prepared.push_back(makeEvent(i + 1));

  std::vector<double> nodeUs;
  std::vector<double> echoUs;
  int lost = 0;
  const int warmUp = 100;
  // With 3000 events there are 3100 rounds, and samples are kept from i = 100 on. A timeout during
  // warm-up still counts as lost.
  for (int i = 0; i < events + warmUp; ++i) {
    RegistryEvent ev = prepared[static_cast<std::size_t>(i) % prepared.size()];
    // The 64 prepared events repeat, so the id is rewritten to keep rising: round 100 reuses
    // prepared[36] but carries id 101.
    ev.frame_id = static_cast<uint64_t>(i + 1);
    // Interleaved, so that both roads see the same machine load.
    echo.arm();
    auto sent = Clock::now();
    toEcho->publish(ev);
    const double e = echo.waitSince(sent);
    command.arm();
    // Restarted here so that the echo's round trip is not charged to the node.
    sent = Clock::now();
    toNode->publish(ev);
    const double c = command.waitSince(sent);
    // A loss on either road drops the whole pair, which keeps both sample sets equal in size and
    // drawn from the same rounds.
    if (e < 0 || c < 0) {
      ++lost;
    } else if (i >= warmUp) {
      echoUs.push_back(e);
      nodeUs.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // The executor is stopped before the parsing figure, so no callback uses the node while this
  // thread calls it directly.
  executor.cancel();
  spinner.join();

  const Percentiles n = percentiles(nodeUs);
  const Percentiles b = percentiles(echoUs);
  std::printf("event -> rate command, %d detections, in-process transport, %zu samples (%d lost)\n",
              kDetections, nodeUs.size(), lost);
  std::printf("  %-34s %9s %9s %9s %9s\n", "road", "p50 us", "p90 us", "p99 us", "max us");
  std::printf("  %-34s %9.1f %9.1f %9.1f %9.1f\n", "event -> rate command (node)", n.p50, n.p90,
              n.p99, n.max);
  std::printf("  %-34s %9.1f %9.1f %9.1f %9.1f\n", "bare publish -> callback (echo)", b.p50, b.p90,
              b.p99, b.max);
  // Without any samples the echo's p50 is 0, and the ratio prints as 0.00 instead of dividing by
  // zero.
  std::printf("  p50 ratio node/echo %.2f (target <= 3.00); p99 %.1f us (target < 1000)\n",
              b.p50 > 0 ? n.p50 / b.p50 : 0.0, n.p99);

  // The node's own work per event: the codec and the reading of ten detections.
  const RegistryEvent ev = makeEvent(7);
  const int rounds = 20000;
  const auto t0 = Clock::now();
  std::size_t parsed = 0;
  // Summing the sizes uses each result and doubles as a check: 200000 parsed over 20000 rounds
  // prints 10 detections read.
  for (int i = 0; i < rounds; ++i) parsed += node->parseDetectionsFromEvent_(ev).size();
  const double parseUs =
      std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
  std::printf("  parseDetectionsFromEvent_ (%zu nodes): %.2f us per event (%zu detections read)\n",
              ev.nodes.size(), parseUs, parsed / rounds);
  return 0;
}

void runUpdate() {
  GimbalTracker tracker;
  GimbalTracker::Params p;
  p.panKp = 170.0f;
  p.panKi = 680.0f;
  p.panKd = 21.0f;
  p.tiltKp = 100.0f;
  p.tiltKi = 400.0f;
  p.tiltKd = 15.0f;
  p.integratorLimit = 200.0f;
  p.inputLpfHz = 2.0f;
  p.antiWindupKw = 0.5f;
  p.cmdMaxDegS = 100000.0f;
  p.kiVelEnable = true;  // every rule on: the slowest path
  p.errSoftEnable = true;
  p.errSoftMinNorm = 0.3f;
  p.stuckMaxScale = 2.0f;
  p.stuckStep = 1.0f;
  tracker.init(p);

  // 64 frames of ten boxes, and the barycenter the policy hands over (one box).
  std::vector<std::vector<GimbalTracker::Detection>> tens;
  std::vector<std::vector<GimbalTracker::Detection>> ones;
  for (int f = 0; f < 64; ++f) {
    std::vector<GimbalTracker::Detection> frame;
    for (int i = 0; i < kDetections; ++i) {
      GimbalTracker::Detection d;
      d.x = 0.3f + 0.02f * i + 0.001f * f;
      d.y = 0.35f + 0.015f * i;
      d.w = 0.03f;
      d.h = 0.04f;
      d.tracker_id = i;
      frame.push_back(d);
    }
    tens.push_back(frame);
    // Box 3 alone stands in for the barycenter; for f = 10 its x is 0.3 + 0.06 + 0.01 = 0.37.
    ones.push_back({frame[3]});
  }

  for (const auto* set : {&ones, &tens}) {
    const int calls = 2000000;
    double now = 1.0;
    float sink = 0.0f;
    std::vector<double> batchNs;
    const int batch = 1000;
    // One call is short compared with reading the clock, so 1000 are timed together. The
    // percentiles therefore rank 2000 batch means, and a single slow call is averaged into its
    // batch.
    for (int done = 0; done < calls; done += batch) {
      const auto t0 = Clock::now();
      for (int i = 0; i < batch; ++i) {
        // Simulated time advances by one frame at 30 fps per call, so the law sees realistic
        // intervals however fast the loop runs.
        now += 1.0 / 30.0;
        const auto cmd =
            tracker.update((*set)[static_cast<std::size_t>(done + i) % set->size()], now, true);
        // The dereference relies on no list being empty, the case where update returns nothing.
        sink += cmd->first;
      }
      batchNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                        batch);
    }
    const Percentiles q = percentiles(batchNs);
    // The trailing "%s" depends on `sink`, which keeps the compiler from discarding the update
    // results as unused.
    std::printf(
        "GimbalTracker::update, %zu detection(s): mean over 1000-call batches p50 %.1f ns, "
        "p99 %.1f ns, max %.1f ns (target < 2000 ns)%s\n",
        (*set)[0].size(), q.p50, q.p99, q.max, sink == 12345.0f ? " " : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Fewer than 100 events are raised to 100, and so is text that is not a number, since atoi gives
  // 0 for it.
  const int events = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;
  // The final 0 leaves a value already in the environment untouched. Set before rclcpp::init so
  // that it is in place when the client library starts.
  setenv("PAYLOAD_ROS_TRANSPORT", "in_process", 0);
  // A writable array, because mkdtemp replaces the X characters in place. Moving there makes files
  // written to relative paths land in the directory removed at the end.
  char scratch[] = "/tmp/gimbal_follow_benchXXXXXX";
  if (::mkdtemp(scratch) == nullptr || ::chdir(scratch) != 0) return 1;
  rclcpp::init(argc, argv);
  rcutils_logging_set_default_logger_level(RCUTILS_LOG_SEVERITY_WARN);
  const int rc = runRoundTrip(events);
  rclcpp::shutdown();
  // Needs no client library, so it runs after shutdown, and also when the round trip failed; `rc`
  // still reports that failure.
  runUpdate();
  std::system(("rm -rf '" + std::string(scratch) + "'").c_str());
  return rc;
}
