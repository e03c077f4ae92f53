// The registry bridge under a deployment-like load, in one process: two cameras at 30 fps, each
// frame with three payloads written by a provider of the camera's namespace ("detection.v1" with
// 20 detections, "stanag.v1" with the ST 0601 values and a 20-target VMTI list,
// "gimbal_preposition.v1"), and a ground tool writing "detection.v1" with 20 detections through
// "~/writes" for each frame. Measures write to event callback in another node of the process,
// then the codec round trip against the JSON text round trip of the same payload, then the
// throughput of the bridge's write handlers called directly (what each write costs the executor).
// Usage: registry_bridge_bench [seconds, default 10] [road|codec|writes] [write rounds, default
// 15]. Not run by the tests.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "rcutils/logging.h"
#include "registry_bridge/registry_bridge_node.hpp"
#include "treeform/RegistryBridgeCodec.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using registry_bridge::msg::RegistryEvent;
using registry_bridge::msg::RegistryWrite;

// The content depends only on the arguments, so runs are comparable. `frame` shifts x by up to 49
// pixels, and with 20 detections the last five carry tracker_id -1.
SwJsonObject detections(int frame, int count) {
  SwJsonArray list;
  for (int i = 0; i < count; ++i) {
    SwJsonObject d;
    d.insert("x", SwJsonValue(100 + 37 * i + frame % 50));
    d.insert("y", SwJsonValue(80 + 23 * i));
    d.insert("w", SwJsonValue(40 + i));
    d.insert("h", SwJsonValue(30 + i));
    d.insert("class_id", SwJsonValue(i % 5));
    d.insert("class_name", SwJsonValue(i % 2 ? "car" : "person"));
    // A string that itself holds JSON text, so the text round trip has quotes to escape and
    // unescape.
    d.insert("class_info", SwJsonValue("{\"model\":\"yolo\"}"));
    d.insert("tracker_id", SwJsonValue(i < 15 ? i : -1));
    d.insert("score", SwJsonValue(0.5 + 0.02 * i));
    list.append(SwJsonValue(d));
  }
  SwJsonObject payload;
  payload.insert("detections", SwJsonValue(list));
  payload.insert("frame", SwJsonValue(frame));
  return payload;
}

// Mixes 19 numbers, two strings and a nested list, which gives a deeper tree than the detections.
SwJsonObject stanag(int frame) {
  SwJsonObject p;
  const char* names[] = {"PRECISION_TIME_STAMP",
                         "PLATFORM_HEADING_ANGLE",
                         "PLATFORM_PITCH_ANGLE",
                         "PLATFORM_ROLL_ANGLE",
                         "SENSOR_LATITUDE",
                         "SENSOR_LONGITUDE",
                         "SENSOR_TRUE_ALTITUDE",
                         "SENSOR_HORIZONTAL_FOV",
                         "SENSOR_VERTICAL_FOV",
                         "SENSOR_RELATIVE_AZIMUTH_ANGLE",
                         "SENSOR_RELATIVE_ELEVATION_ANGLE",
                         "SENSOR_RELATIVE_ROLL_ANGLE",
                         "SLANT_RANGE",
                         "TARGET_WIDTH",
                         "FRAME_CENTER_LATITUDE",
                         "FRAME_CENTER_LONGITUDE",
                         "FRAME_CENTER_ELEVATION",
                         "SLANT_RANGE_LRF",
                         "SLANT_RANGE_CALCULATED"};
  int k = 0;
  // The counter is raised before use, so frame 0 gives 1.25 to the first name and 23.75 to the
  // nineteenth, and each frame adds 0.001 to all of them.
  for (const char* n : names) p.insert(n, SwJsonValue(frame * 0.001 + 1.25 * ++k));
  p.insert("MISSION_ID", SwJsonValue("bench-mission"));
  p.insert("PLATFORM_DESIGNATION", SwJsonValue("payload"));
  SwJsonArray targets;
  for (int i = 0; i < 20; ++i) {
    SwJsonObject t;
    t.insert("TARGET_ID", SwJsonValue(i + 1));
    t.insert("TARGET_CENTROID", SwJsonValue(1920 * (100 + 20 * i) + 400));
    t.insert("TARGET_CONFIDENCE", SwJsonValue(80 + i % 20));
    targets.append(SwJsonValue(t));
  }
  SwJsonObject vmti;
  vmti.insert("TARGETS", SwJsonValue(targets));
  vmti.insert("FRAME_NUMBER", SwJsonValue(frame));
  p.insert("VMTI", SwJsonValue(vmti));
  return p;
}

SwJsonObject preposition(int frame) {
  SwJsonObject p;
  p.insert("target_pan_deg", SwJsonValue(12.5 + frame % 7));
  p.insert("target_tilt_deg", SwJsonValue(-4.25));
  return p;
}

struct Percentiles {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// Takes its argument by value because it sorts it; the caller's samples keep their order. An empty
// set gives all zeros.
Percentiles percentiles(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  // Picks a real sample at index q * n rounded down, without interpolating: with 600 samples p99
  // is the one at index 594. The min keeps the index inside the vector.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  p.p50 = at(0.50);
  p.p90 = at(0.90);
  p.p99 = at(0.99);
  p.max = v.back();
  return p;
}

// With an even count this is the upper of the two middle values: index 30 for 60 rounds. An empty
// set gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Write to event callback: what the road gives at 30 fps per camera.
void runEventRoad(double seconds) {
  // Each output's key is used three times: to declare it, to write its payload and to match the
  // returning event with its write time.
  const std::string cams[] = {"/camera0", "/camera1"};
  const struct {
    const char* type;
    const char* key;
  } outputs[] = {{"detection.v1", "AlgoManager/frame/tracker/detection/v1"},
                 {"stanag.v1", "Stanag"},
                 {"gimbal_preposition.v1", "AlgoManager/frame/designator/gimbal_preposition/v1"}};

  auto bridge = std::make_shared<RegistryBridgeNode>(rclcpp::NodeOptions());
  auto consumer = std::make_shared<rclcpp::Node>("bench_consumer");
  auto tool = std::make_shared<rclcpp::Node>("bench_ground_tool");
  // Best effort with a depth of 100 on both sides: a message that does not get through is not sent
  // again and shows up in the "lost" column.
  auto writes = tool->create_publisher<RegistryWrite>(
      "/RegistryBridge/writes", rclcpp::QoS(rclcpp::KeepLast(100)).best_effort());

  // Guards both maps, which the frame loop and the callbacks reach from different threads. The
  // event counter is raised outside the lock and is atomic for that reason.
  std::mutex mutex;
  std::map<std::string, Clock::time_point> written;      // registry key + frame -> write time
  std::map<std::string, std::vector<double>> latencyUs;  // by road
  std::atomic<size_t> events{0};
  auto sub = consumer->create_subscription<RegistryEvent>(
      "/RegistryBridge/events", rclcpp::QoS(rclcpp::KeepLast(100)).best_effort(),
      [&](RegistryEvent::ConstSharedPtr ev) {
        // Taken before the lock, so waiting for the mutex is not counted as latency.
        const auto now = Clock::now();
        ++events;
        std::lock_guard<std::mutex> lock(mutex);
        auto it =
            written.find(ev->source_ns + ev->registry_key + "#" + std::to_string(ev->frame_id));
        // Events without a recorded write time are counted in `events` but give no sample.
        if (it == written.end()) return;
        const double us = std::chrono::duration<double, std::micro>(now - it->second).count();
        // The tool's writes have type "detection.v1" too, so they are told apart by the provider
        // name the bridge puts on them.
        latencyUs[ev->provider == "RegistryBridge" ? "ros write" : ev->type].push_back(us);
        // Removing the entry makes a repeated event for the same write count only once.
        written.erase(it);
      });

  // Floors of the same run: a bare ROS publish to a callback through the same executor, and a
  // bare registry write to a library callback (no bridge).
  auto bare = consumer->create_subscription<std_msgs::msg::UInt64>(
      "/bench/bare", rclcpp::QoS(rclcpp::KeepLast(100)).best_effort(),
      [&](std_msgs::msg::UInt64::ConstSharedPtr m) {
        // The message carries its own send time as a steady clock count in nanoseconds. That can
        // be compared here because sender and receiver share the process and its clock.
        const double us = std::chrono::duration<double, std::micro>(
                              Clock::now().time_since_epoch() - std::chrono::nanoseconds(m->data))
                              .count();
        std::lock_guard<std::mutex> lock(mutex);
        latencyUs["bare ROS publish"].push_back(us);
      });
  auto barePub = tool->create_publisher<std_msgs::msg::UInt64>(
      "/bench/bare", rclcpp::QoS(rclcpp::KeepLast(100)).best_effort());
  vision::RegistryContractConsumer benchNs("/bench");
  vision::RegistryContractProvider benchProvider("/bench", "Bench");
  // The frame id of these writes is really the send time, so the callback needs no lookup table.
  // The token is kept so that the subscription can be ended before the locals captured by
  // reference go away.
  auto libraryToken = benchNs.subscribeFramePayloadChanged(
      [&](const vision::RegistryContractConsumer::FramePayloadChangedEvent& ev) {
        const double us =
            std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch() -
                                                      std::chrono::nanoseconds(ev.frameId))
                .count();
        std::lock_guard<std::mutex> lock(mutex);
        latencyUs["bare registry write"].push_back(us);
      });

  // The deployment's video container spins a multi-threaded executor.
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2);
  executor.add_node(bridge->get_node_base_interface());
  executor.add_node(consumer);
  executor.add_node(tool);
  // The executor spins on its own thread, so this thread can keep the frame pace.
  std::thread spinner([&] { executor.spin(); });

  std::vector<vision::RegistryContractProvider> providers;
  std::vector<rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr> idTopics;
  for (const auto& ns : cams) {
    vision::RegistryContractProvider p(ns, "AlgoManager");
    // The three outputs are declared between beginRefresh and commit, before the first payload is
    // written.
    p.beginRefresh();
    p.upsertFrameOutput("tracker", "trk-1", outputs[0].type, outputs[0].key, 10, "", 30);
    p.upsertFrameOutput("stanag", "", outputs[1].type, outputs[1].key, 3, "", 30);
    p.upsertFrameOutput("designator", "des-1", outputs[2].type, outputs[2].key, 0, "", 0);
    p.commit(false);
    providers.push_back(std::move(p));
    idTopics.push_back(tool->create_publisher<std_msgs::msg::UInt64>(ns + "/V4lCapture/image", 10));
  }
  // Time for publishers and subscriptions to find each other; best-effort messages sent before
  // that would be missed and counted as lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto period = std::chrono::microseconds(33333);
  const int frames = static_cast<int>(seconds * 30);
  // Deadlines are absolute, each one period after the last, so the work done in a frame does not
  // stretch the rate. After a late frame the loop catches up.
  auto next = Clock::now();
  std::vector<std::shared_ptr<vision::VisionPicture>> keep;  // the capture's keep-alive ring
  for (int f = 0; f < frames; ++f) {
    next += period;
    std::this_thread::sleep_until(next);
    for (size_t c = 0; c < 2; ++c) {
      auto picture = vision::VisionPicture::create(1920, 1080);
      picture->setTimestamp(static_cast<uint64_t>(Clock::now().time_since_epoch().count()));
      // The id handed out by the registry ties everything together: it goes out on the image
      // topic, serves as frame id for the payloads and is part of the lookup key.
      const uint64_t id = vision::VisionPictureRegistry::instance(cams[c]).add(picture);
      keep.push_back(picture);
      // The ring is shared by both cameras, so 16 pictures are the last eight frames of each,
      // about 267 ms at 30 fps.
      if (keep.size() > 16) keep.erase(keep.begin());
      std_msgs::msg::UInt64 msg;
      msg.data = id;
      idTopics[c]->publish(msg);

      const SwJsonObject payloads[] = {detections(f, 20), stanag(f), preposition(f)};
      for (int k = 0; k < 3; ++k) {
        // Wrapping the payload happens before the time is taken, so building it is not part of the
        // latency.
        SwAny value(payloads[k]);
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Recorded before the write, because the event may arrive on another thread before
          // writeFramePayload returns. The lock is released first, so the callback is not held up
          // by the write.
          written[cams[c] + outputs[k].key + "#" + std::to_string(id)] = Clock::now();
        }
        providers[c].writeFramePayload(id, outputs[k].key, std::move(value));
      }
      RegistryWrite w;
      w.source_ns = cams[c];
      w.frame_id = id;
      w.type = "detection.v1";
      w.producer = "ground_tool";
      w.uuid = "tool-" + std::to_string(c);
      // The tree is encoded before the time is recorded, so this road measures from publish
      // onwards, not the tool's own encoding.
      w.nodes = RegistryBridgeCodec::jsonToNodes(SwJsonValue(detections(f, 20)));
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Must spell the registry key just as it comes back in the event, with the type's dot
        // turned into a slash: "RegistryBridge/tool-0/detection/v1" for the first camera. Any
        // difference would leave the write unmatched and counted as lost.
        written[cams[c] + "RegistryBridge/tool-" + std::to_string(c) + "/detection/v1#" +
                std::to_string(id)] = Clock::now();
      }
      writes->publish(w);
    }
    std_msgs::msg::UInt64 stamp;
    stamp.data = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    barePub->publish(stamp);
    // One bare publish and one bare registry write per frame, so both reference figures are taken
    // under the same load as the roads.
    benchProvider.writeFramePayload(static_cast<uint64_t>(Clock::now().time_since_epoch().count()),
                                    "bare", SwAny(1));
  }
  // Lets events still under way arrive; whatever comes later than this counts as lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The library callback is ended first, then the executor is stopped and its thread joined. The
  // tables are read without the lock from here on.
  libraryToken.reset();
  executor.cancel();
  spinner.join();

  std::printf("event road: %d frames x 2 cameras at 30 fps, %.0f s, %zu events\n", frames, seconds,
              events.load());
  std::printf("  %-24s %7s %9s %9s %9s %9s %6s\n", "write -> event callback", "count", "p50 us",
              "p90 us", "p99 us", "max us", "lost");
  std::vector<double> all;
  for (const char* road : {"detection.v1", "stanag.v1", "gimbal_preposition.v1", "ros write"}) {
    // operator[] adds an empty entry for a road that gave no samples, so it is still printed, with
    // zeros and everything lost.
    auto& v = latencyUs[road];
    all.insert(all.end(), v.begin(), v.end());
    const Percentiles p = percentiles(v);
    // Each road expects one event per camera and frame: 10 seconds make 300 frames, hence 600
    // events, and the missing ones are the lost ones.
    std::printf("  %-24s %7zu %9.1f %9.1f %9.1f %9.1f %6d\n", road, v.size(), p.p50, p.p90, p.p99,
                p.max, 2 * frames - static_cast<int>(v.size()));
  }
  // Pools the samples of the four roads instead of averaging their percentiles. The two bare
  // references are left out.
  const Percentiles p = percentiles(all);
  std::printf("  %-24s %7zu %9.1f %9.1f %9.1f %9.1f\n", "all", all.size(), p.p50, p.p90, p.p99,
              p.max);
  for (const char* floor : {"bare ROS publish", "bare registry write"}) {
    const Percentiles f = percentiles(latencyUs[floor]);
    std::printf("  %-24s %7zu %9.1f %9.1f %9.1f %9.1f   (same run, for reference)\n", floor,
                latencyUs[floor].size(), f.p50, f.p90, f.p99, f.max);
  }
  std::printf("  target p99 < 2000 us: %s\n", p.p99 < 2000 ? "met" : "NOT met");
  executor.remove_node(bridge->get_node_base_interface());
  executor.remove_node(consumer);
  executor.remove_node(tool);
}

// The write handlers called on this thread, as the executor calls them: per-frame writes of the
// 20-detection payload (four producers, a new picture shown every frame), frame-less writes
// replacing one value, and device-message arrays of 16 values. Only the handler calls are timed,
// in CPU time of this thread, so that a loaded machine's preemption does not count.
double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Joins whole seconds and nanoseconds: 2 s and 500000000 ns give 2.5.
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Makes the node's handlers callable from outside by lifting them to public, and takes over its
// constructors; it adds no behaviour.
class WriteBench : public RegistryBridgeNode {
 public:
  using RegistryBridgeNode::onPictureId_;
  using RegistryBridgeNode::onWrite_;
  using RegistryBridgeNode::onWriteDsv_;
  using RegistryBridgeNode::RegistryBridgeNode;
};

void runWriteThroughput(int rounds) {
  // This node is never added to an executor, so its handlers run only when called below, on the
  // timed thread.
  auto bridge = std::make_shared<WriteBench>(rclcpp::NodeOptions());
  const SwJsonObject payload = detections(3, 20);
  const int framesPerRound = 500, producers = 4;
  std::vector<double> frameRate, zeroRate, dsvRate;
  std::vector<std::shared_ptr<vision::VisionPicture>> keep;
  // Registers a small picture, keeps the last 16 alive and announces the id by calling the handler
  // directly, where the road test goes through the topic. Returns the id for the writes of that
  // frame.
  auto showPicture = [&] {
    auto picture = vision::VisionPicture::create(64, 48);
    const uint64_t id = vision::VisionPictureRegistry::instance("/camera0").add(picture);
    keep.push_back(picture);
    if (keep.size() > 16) keep.erase(keep.begin());
    auto msg = std::make_shared<std_msgs::msg::UInt64>();
    msg->data = id;
    bridge->onPictureId_(msg, "/camera0");
    return id;
  };
  // The messages are built once and reused; only the frame id changes from frame to frame, so
  // encoding the payload stays out of the figures.
  std::vector<std::shared_ptr<RegistryWrite>> writes;
  for (int p = 0; p < producers; ++p) {
    auto w = std::make_shared<RegistryWrite>();
    w->source_ns = "/camera0";
    w->type = "detection.v1";
    w->producer = "ground_tool";
    w->uuid = "tool-" + std::to_string(p);
    w->nodes = RegistryBridgeCodec::jsonToNodes(SwJsonValue(payload));
    writes.push_back(w);
  }
  // A copy of the first producer's message with frame id 0, which makes it frame-less. Its own
  // uuid keeps it apart from the per-frame producers.
  auto zero = std::make_shared<RegistryWrite>(*writes[0]);
  zero->frame_id = 0;
  zero->uuid = "zero";
  // Sixteen values with distinct keys, value0 to value15, sent as one array; the whole array is a
  // single call of the handler.
  auto dsv = std::make_shared<device_linker::msg::DeviceMessageArray>();
  for (int i = 0; i < 16; ++i) {
    device_linker::msg::DeviceMessage m;
    m.device_id = 16;
    m.message_id = 3;
    m.key = "value" + std::to_string(i);
    m.value.type = 3;
    m.value.double_value = 0.5 * i;
    dsv->messages.push_back(m);
  }
  for (int r = 0; r < rounds; ++r) {
    double spent = 0;
    for (int f = 0; f < framesPerRound; ++f) {
      const uint64_t id = showPicture();
      for (auto& w : writes) w->frame_id = id;
      // The clock starts after the picture is shown and the ids are set, and the slices are summed
      // over the frames, so only the onWrite_ calls count.
      const double t0 = threadCpuSeconds();
      for (const auto& w : writes) bridge->onWrite_(w);
      spent += threadCpuSeconds() - t0;
    }
    // Writes per CPU second: 500 frames with 4 producers are 2000 writes, so 0.05 s spent would
    // give 40000.
    frameRate.push_back(framesPerRound * producers / spent);
    double t0 = threadCpuSeconds();
    for (int i = 0; i < framesPerRound; ++i) bridge->onWrite_(zero);
    zeroRate.push_back(framesPerRound / (threadCpuSeconds() - t0));
    t0 = threadCpuSeconds();
    for (int i = 0; i < framesPerRound; ++i) bridge->onWriteDsv_(dsv);
    dsvRate.push_back(framesPerRound / (threadCpuSeconds() - t0));
    // Lets the library's dispatcher drain the events of the round before the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The figures are rates, so the best round is the largest. It dereferences the result and
  // therefore needs at least one round, which main ensures.
  const auto best = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
  };
  std::printf(
      "write handlers: %d rounds (20-detection payload, %zu nodes), per CPU second of the "
      "calling thread: median, best round\n",
      rounds, writes[0]->nodes.size());
  std::printf("  per-frame writes               %10.0f %10.0f writes\n", median(frameRate),
              best(frameRate));
  std::printf("  frame-less writes (one key)    %10.0f %10.0f writes\n", median(zeroRate),
              best(zeroRate));
  std::printf("  device-message arrays (16)     %10.0f %10.0f arrays\n", median(dsvRate),
              best(dsvRate));
}

// nodesToJson(jsonToNodes(j)) against generateJson + parseJson of the same 20-detection payload,
// interleaved round by round.
void runCodec() {
  const SwJsonValue payload(detections(7, 20));
  const SwJsonDocument doc;
  const int perRound = 200, rounds = 60;
  std::vector<double> treeUs, textUs, eventUs;
  // Collects something from every result and is printed at the end, so the compiler cannot drop
  // the measured work as unused.
  size_t sink = 0;
  vision::RegistryContractProvider provider("/bench_codec", "Bench");
  vision::RegistryContractConsumer consumer("/bench_codec");
  // Stored once, outside the timing, under frame 1; every event iteration below reads this same
  // entry back.
  provider.writeFramePayload(1, "k", SwAny(payload.toObject()));
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      const SwJsonValue back =
          RegistryBridgeCodec::nodesToJson(RegistryBridgeCodec::jsonToNodes(payload));
      sink += back.toObject().size();
    }
    auto t1 = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      SwString text;
      doc.generateJson(payload, text, false, 0, SwString());
      // The parse position and the error text are created anew for each pass, so every parse
      // starts at the beginning of the text.
      std::size_t at = 0;
      SwString error;
      const SwJsonValue back = doc.parseJson(text, at, SwString(), error);
      sink += back.toObject().size();
    }
    auto t2 = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      // What the bridge does per event: read the stored payload and flatten it.
      SwAny stored = consumer.readFramePayload(1, "k");
      sink +=
          RegistryBridgeCodec::jsonToNodes(RegistryBridgeCodec::swAnyToRootJson(std::move(stored)))
              .size();
    }
    auto t3 = Clock::now();
    // Each round's time is divided by its 200 iterations, so the vectors hold microseconds per
    // operation and the median is taken over the 60 rounds.
    eventUs.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count() / perRound);
    treeUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / perRound);
    textUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / perRound);
  }
  const size_t nodes = RegistryBridgeCodec::jsonToNodes(payload).size();
  SwString text;
  doc.generateJson(payload, text, false, 0, SwString());
  const double tree = median(treeUs), jsonText = median(textUs);
  std::printf("codec: 20-detection payload (%zu nodes, %zu bytes of JSON), median of %d rounds\n",
              nodes, text.size(), rounds);
  std::printf("  nodesToJson(jsonToNodes(j))      %8.2f us\n", tree);
  std::printf("  generateJson + parseJson         %8.2f us\n", jsonText);
  // Above 1 the tree is the faster one: 300 us for text against 100 us for the tree gives 3.00x.
  std::printf("  ratio text / tree                %8.2fx (target >= 1: %s)   [%zu]\n",
              jsonText / tree, jsonText >= tree ? "met" : "NOT met", sink % 10);
  std::printf("  event encoding (read + flatten)  %8.2f us\n", median(eventUs));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const std::string only = argc > 2 ? argv[2] : "";
  // At least one round, because the best of no rounds does not exist.
  const int writeRounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
  // The last argument 0 keeps a value the caller has already set in the environment. It is set
  // before rclcpp::init and before any node is created, so they find it in place.
  setenv("PAYLOAD_ROS_TRANSPORT", "in_process", 0);
  // Run from a scratch folder: the node reads and may write its layered configuration there.
  char scratch[] = "/tmp/registry_bridge_bench_XXXXXX";
  // mkdtemp writes the final name over the X characters, so the path has to be a writable array
  // and not a string literal.
  if (!::mkdtemp(scratch) || ::chdir(scratch) != 0) return 1;
  setenv("FRAMEWRIGHT_CONTRACTS_DIR", (std::string(scratch) + "/contracts").c_str(), 0);
  rclcpp::init(argc, argv);
  // Keeps informational log lines of the nodes out of the printed tables.
  rcutils_logging_set_default_logger_level(RCUTILS_LOG_SEVERITY_WARN);
  // Without a second argument all three parts run in this order; a name selects one of them, and
  // an unknown name runs none.
  if (only.empty() || only == "codec") runCodec();
  if (only.empty() || only == "road") runEventRoad(seconds);
  if (only.empty() || only == "writes") runWriteThroughput(writeRounds);
  rclcpp::shutdown();
  // Removed last, after the nodes are gone and ROS has been shut down, since the node may write
  // its configuration there.
  std::system((std::string("rm -rf '") + scratch + "'").c_str());
  return 0;
}
