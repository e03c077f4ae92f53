// Cost of the image metadata node per picture: 1080p pictures at 30 frames/s from two cameras,
// 40 mapped platform values arriving at 50 Hz, against a pass-through node (registry lookup and
// republish only) fed with the same ids in the same run. Each node has an executor of its own,
// spun by this thread right after an id is published: the time of that spin is the node's
// handling of one id (subscription take, callback, publish), caches as cold as 30 frames/s leave
// them. A second, shorter run takes the node's own timing trace of every picture against the
// pass-through's callback span. Not run by the tests.
//
//   image_metadata_bench [seconds]   (default 20)
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_linker/msg/device_message_array.hpp"
#include "image_metadata/DeviceInput.hpp"
#include "image_metadata/MetadataStore.hpp"
#include "image_metadata/PictureMetadata.hpp"
#include "rclcpp/parameter_client.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rcutils/logging.h"
#include "rclcpp_components/component_loader.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "vision/VisionPicturePool.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Keys = vision::VisionPicture::BaseMetadata::Keys;
namespace input = image_metadata::input;

// The 36 extra values share this device and message id and differ only by key, so they stay apart
// from the sample protocol's 0x00, 0xA1 and 0xA2 messages in platformArray.
constexpr uint32_t kDevice = 0x60;
constexpr uint32_t kMessage = 1;

// 40 platform values: the sample protocol's four, then 36 more of every kind the KLV node reads.
std::shared_ptr<const input::MappingTable> fortyValueTable(
    std::vector<input::MappingEntry>& extra) {
  // `extra` receives only the added entries, in order, because platformArray needs their keys to
  // produce matching messages; the built-in entries are not in it and are written out there by
  // hand.
  input::MappingTable table = input::MappingTable::builtIn();
  const std::vector<std::pair<std::string, input::ValueKind>> keys = {
      {Keys::kVfovDeg, input::ValueKind::Double},
      {Keys::kRollDeg, input::ValueKind::Double},
      {Keys::kPitchDeg, input::ValueKind::Double},
      {Keys::kHeadingDeg, input::ValueKind::Double},
      {Keys::kSensorLatDeg, input::ValueKind::Double},
      {Keys::kSensorLonDeg, input::ValueKind::Double},
      {Keys::kSensorAltM, input::ValueKind::Double},
      {Keys::kFrameCenterLatDeg, input::ValueKind::Double},
      {Keys::kFrameCenterLonDeg, input::ValueKind::Double},
      {Keys::kFrameCenterElevM, input::ValueKind::Double},
      {Keys::kTargetLrfLatDeg, input::ValueKind::Double},
      {Keys::kTargetLrfLonDeg, input::ValueKind::Double},
      {Keys::kTargetLrfElevM, input::ValueKind::Double},
      {Keys::kMeasuredSlantRangeM, input::ValueKind::Double},
      {Keys::kVelocityNorthMps, input::ValueKind::Double},
      {Keys::kVelocityEastMps, input::ValueKind::Double},
      {Keys::kVelocityDownMps, input::ValueKind::Double},
      {Keys::kAzimuthRateDps, input::ValueKind::Double},
      {Keys::kElevationRateDps, input::ValueKind::Double},
      {Keys::kRollRateDps, input::ValueKind::Double},
      {Keys::kQuatX, input::ValueKind::Double},
      {Keys::kQuatY, input::ValueKind::Double},
      {Keys::kQuatZ, input::ValueKind::Double},
      {Keys::kQuatW, input::ValueKind::Double},
      {Keys::kZoomRatio, input::ValueKind::Double},
      {Keys::kCameraType, input::ValueKind::Int32},
      {Keys::kLaserRangeEnabled, input::ValueKind::Int32},
      {Keys::kNavSatCount, input::ValueKind::Int32},
      {Keys::kPositioningMethodSource, input::ValueKind::Int32},
      {Keys::kPlatformStatus, input::ValueKind::Int32},
      {Keys::kGimbalModeRaw, input::ValueKind::Int32},
      {Keys::kGimbalModelCode, input::ValueKind::Int32},
      {Keys::kLaserPrfCode, input::ValueKind::UInt64},
      {Keys::kPartNumber, input::ValueKind::String},
      {Keys::kSerialNumber, input::ValueKind::String},
      {Keys::kSoftwareVersion, input::ValueKind::String}};
  for (size_t i = 0; i < keys.size(); ++i) {
    input::MappingEntry e;
    e.deviceId = kDevice;
    e.messageId = kMessage;
    // Keys run from V0 to V35 in list order, so V32 is the UInt64 laser code and V33 to V35 are
    // the strings.
    e.key = "V" + std::to_string(i);
    e.metadataKey = keys[i].first;
    e.kind = keys[i].second;
    // A refused entry would leave fewer than 40 mapped values and make the figures cheaper than
    // the printed text says, so the run ends here instead.
    if (!table.add(e)) std::abort();
    extra.push_back(e);
  }
  return std::make_shared<const input::MappingTable>(table);
}

// Builds one array of 40 messages, the four fixed ones first and then one per entry of `extra`.
// Numbers travel as text too, so ingestion has to parse them. `tick` varies the pan, tilt and
// numeric extra values from array to array.
device_linker::msg::DeviceMessageArray platformArray(const std::vector<input::MappingEntry>& extra,
                                                     int tick) {
  device_linker::msg::DeviceMessageArray array;
  auto add = [&array](uint32_t device, uint32_t message, const std::string& key,
                      const std::string& text) {
    device_linker::msg::DeviceMessage m;
    m.device_id = device;
    m.message_id = message;
    m.key = key;
    m.value.type = 4;  // string, as device linkers publish
    m.value.string_value = text;
    array.messages.push_back(std::move(m));
  };
  // Pan climbs by 0.5 per tick from 0 to 359.5 and wraps: tick 719 gives 359.5, tick 720 gives 0
  // again. Tilt goes from 0 down to -89.75 over 360 ticks.
  add(0x00, 0x81, "PanPos", std::to_string(0.5 * (tick % 720)));
  add(0x00, 0x81, "TiltPos", std::to_string(-0.25 * (tick % 360)));
  add(0xA1, 0x80, "fieldOfView", "45.5");
  add(0xA2, 0x80, "fieldOfView", "12.25");
  for (const auto& e : extra) {
    // Numeric values cycle through 1 to 7 as whole numbers, so the same text parses for the
    // Double, Int32 and UInt64 kinds; tick 9 gives "3".
    add(e.deviceId, e.messageId, e.key,
        e.kind == input::ValueKind::String ? "SN-0042" : std::to_string(tick % 7 + 1));
  }
  return array;
}

// The reference: lookup and republish, nothing else.
class PassThrough : public rclcpp::Node {
 public:
  // Topic names are relative, so each instance listens and publishes inside its own namespace:
  // with "/camera0" it takes /camera0/capture, the topic the producer publishes on. `ns_` also
  // selects the registry in which the id is looked up.
  explicit PassThrough(const std::string& ns) : rclcpp::Node("PassThrough", ns), ns_(ns) {
    pub_ =
        create_publisher<std_msgs::msg::UInt64>("passthrough/image", rclcpp::QoS(32).best_effort());
    sub_ = create_subscription<std_msgs::msg::UInt64>(
        "capture", rclcpp::QoS(32).best_effort(), [this](std_msgs::msg::UInt64::UniquePtr msg) {
          const auto t0 = Clock::now();
          // An empty message, a zero id or an id the registry no longer resolves returns before
          // the push below, so `callbackUs` holds one entry per republished id and not per
          // received one.
          if (!msg || msg->data == 0) return;
          if (!vision::VisionPictureRegistry::instance(ns_).get(msg->data)) return;
          std_msgs::msg::UInt64 out;
          out.data = msg->data;
          pub_->publish(out);
          callbackUs.push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        });
  }

  // Time inside the callback, from entry to the end of publishing (the node's own trace spans
  // the same steps).
  std::vector<double> callbackUs;

 private:
  std::string ns_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr pub_;
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr sub_;
};

// The node's own timing trace ("... total=0.012ms ..."), collected instead of printed.
std::mutex traceMutex;
// In microseconds, guarded by traceMutex because a log handler runs on whichever thread logs.
std::vector<double> traceTotalsUs;
// Has to be set before collectTrace is installed, since that handler calls it without a check for
// each line that is not a timing trace.
rcutils_logging_output_handler_t consoleHandler = nullptr;

// Log output handler for the second run: it formats each message, keeps the total of timing lines
// and hands everything else on to the handler that was there before.
void collectTrace(const rcutils_log_location_t* location, int severity, const char* name,
                  rcutils_time_point_value_t stamp, const char* format, va_list* args) {
  char line[1024];
  va_list copy;
  // Formatting uses up a va_list, and `args` is still needed intact if the message is passed on to
  // consoleHandler, so vsnprintf works on a copy.
  va_copy(copy, *args);
  std::vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  // Both markers must be present. A line longer than the buffer is cut at 1023 characters, and one
  // whose total lies beyond the cut is passed on as an ordinary message.
  const char* total = std::strstr(line, "timing id=") ? std::strstr(line, " total=") : nullptr;
  if (!total) {
    consoleHandler(location, severity, name, stamp, format, args);
    return;
  }
  std::lock_guard<std::mutex> lock(traceMutex);
  // The 7 skips the characters of " total=", and atof stops at the unit: "0.012ms" is read as
  // 0.012 and stored as 12 us.
  traceTotalsUs.push_back(std::atof(total + 7) * 1000.0);
}

// Nearest-rank percentile without interpolation; `p` is a fraction from 0 to 1. The vector is
// taken by value because sorting the caller's samples would break the picture-by-picture pairing
// of the two nodes. An empty input gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  // Adding 0.5 before the cast rounds to the nearest index: for 5 samples and p = 0.9, 3.6 + 0.5
  // is cut to index 4, the largest. The min keeps the index inside the vector.
  return v[std::min(v.size() - 1,
                    static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The library alone on one thread: ingestion of the 40 values and one picture's build.
void libraryFigures(const input::MappingTable& table,
                    const std::vector<input::MappingEntry>& extra) {
  // The array is built once, outside the timed loops, so the cost of making the messages is not
  // counted as ingestion.
  const auto array = platformArray(extra, 3);
  image_metadata::MetadataStore store;
  constexpr int kRounds = 20000;
  auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i)
    input::ingestDeviceMessageArray(table, array, store, {}, {}, {});
  auto t1 = Clock::now();
  // Summing the sizes uses every build's result, and dividing by the rounds later prints the
  // average number of keys per picture. The builds read the store that the ingestion loop has just
  // filled, so the order of the two loops matters.
  size_t keys = 0;
  for (int i = 0; i < kRounds; ++i) {
    keys += image_metadata::metadata::buildPictureBaseMetadata(store, 1704067200000000ULL, 0,
                                                               "/camera0", 1920, 1080)
                .size();
  }
  auto t2 = Clock::now();
  // Each total is divided by the 20000 rounds: 100 ms for a whole loop would print as 5.00 us.
  std::printf(
      "library, one thread: ingest 40 values %.2f us/array; build %zu keys %.2f us/picture\n",
      std::chrono::duration<double, std::micro>(t1 - t0).count() / kRounds, keys / kRounds,
      std::chrono::duration<double, std::micro>(t2 - t1).count() / kRounds);
}

std::string prefixFromExe() {
  char path[4096];
  // readlink does not write a terminating zero, so the string below is built from the returned
  // length; a failure or an empty result yields an empty prefix.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string exe(path, static_cast<size_t>(n));
  exe = exe.substr(0, exe.rfind('/'));               // build/benchmarks
  return exe.substr(0, exe.rfind('/')) + "/prefix";  // build/prefix
}

}  // namespace

int main(int argc, char** argv) {
  // Two seconds is the least that leaves anything to report, because run() does not record its
  // first second. Text that is not a number reads as 0 and is raised to 2.
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  ::setenv("PAYLOAD_ROS_TRANSPORT", "in_process", 0);
  // An environment that is already set up wins; otherwise the prefix is derived from where the
  // executable lies. This has to come before the component loader is used.
  if (!std::getenv("AMENT_PREFIX_PATH")) ::setenv("AMENT_PREFIX_PATH", prefixFromExe().c_str(), 1);
  // mkdtemp writes the final name over the X characters, so this must be a writable array; the
  // same array names the directory to delete at the end.
  char scratch[] = "/tmp/image_metadata_bench_XXXXXX";
  if (!::mkdtemp(scratch) || ::chdir(scratch) != 0) return 1;

  std::vector<input::MappingEntry> extra;
  const auto table = fortyValueTable(extra);
  // Set before the nodes are loaded and before any platform array is published, so that ingestion
  // maps all 40 values from the first array on.
  input::setActiveMappingTable(table, "bench table");
  libraryFigures(*table, extra);

  rclcpp::init(0, nullptr);
  // Loggers without a level of their own drop messages below warning before they reach the output
  // handler, which keeps console output out of the timed spins.
  rcutils_logging_set_default_logger_level(RCUTILS_LOG_SEVERITY_WARN);
  {
    const char* ns[2] = {"/camera0", "/camera1"};
    rclcpp_components::container::ComponentLoader loader;
    std::vector<rclcpp_components::NodeInstanceWrapper> nodes;
    for (int cam = 0; cam < 2; ++cam) {
      rclcpp_components::container::ComponentRequest request;
      request.package = "image_metadata";
      request.plugin = "ImageMetadataNode";
      // The namespace and the input topic make each node take the same capture topic as the
      // pass-through of that camera, so one published id reaches both.
      request.ros_arguments = {"-r", std::string("__ns:=") + ns[cam],
                               "-p", "image_topic_in:=capture",
                               "-p", "cam_id_filter:=" + std::to_string(cam)};
      nodes.push_back(loader.load(request));
    }
    std::vector<std::shared_ptr<PassThrough>> passThrough = {std::make_shared<PassThrough>(ns[0]),
                                                             std::make_shared<PassThrough>(ns[1])};

    // Forwarded ids are counted on an executor of their own, outside the timed spins.
    size_t forwarded[2] = {0, 0};
    auto listener = std::make_shared<rclcpp::Node>("listener", "/");
    std::vector<rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr> subs;
    for (int path = 0; path < 2; ++path) {
      for (int cam = 0; cam < 2; ++cam) {
        // `path` selects the node kind and is captured by value: slot 0 counts the metadata nodes,
        // slot 1 the pass-through nodes, each summed over both cameras. This thread alone spins
        // the listener, so the counters need no lock.
        subs.push_back(listener->create_subscription<std_msgs::msg::UInt64>(
            std::string(ns[cam]) + (path == 0 ? "/image_metadata/image" : "/passthrough/image"),
            rclcpp::QoS(32).best_effort(),
            [&forwarded, path](const std_msgs::msg::UInt64&) { ++forwarded[path]; }));
      }
    }
    // One executor per node, so each timed spin runs exactly that node's work.
    std::vector<std::unique_ptr<rclcpp::executors::SingleThreadedExecutor>> metadataExecutors;
    std::vector<std::unique_ptr<rclcpp::executors::SingleThreadedExecutor>> passExecutors;
    for (int cam = 0; cam < 2; ++cam) {
      metadataExecutors.push_back(std::make_unique<rclcpp::executors::SingleThreadedExecutor>());
      metadataExecutors.back()->add_node(nodes[static_cast<size_t>(cam)].get_node_base_interface());
      passExecutors.push_back(std::make_unique<rclcpp::executors::SingleThreadedExecutor>());
      passExecutors.back()->add_node(passThrough[static_cast<size_t>(cam)]);
    }
    rclcpp::executors::SingleThreadedExecutor listenerExecutor;
    listenerExecutor.add_node(listener);

    auto producer = std::make_shared<rclcpp::Node>("producer", "/");
    rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr capture[2] = {
        producer->create_publisher<std_msgs::msg::UInt64>("/camera0/capture",
                                                          rclcpp::QoS(32).best_effort()),
        producer->create_publisher<std_msgs::msg::UInt64>("/camera1/capture",
                                                          rclcpp::QoS(32).best_effort())};
    auto platform = producer->create_publisher<device_linker::msg::DeviceMessageArray>(
        "/platform_metadata/input", rclcpp::QoS(50).reliable());
    vision::VisionPicturePool pools[2];
    for (auto& pool : pools) {
      vision::VisionPicturePoolConfig config;
      config.capacity = 24;  // the node's ring of 16 plus the producer's own 4
      config.name = "bench";
      if (!pool.configure(1920, 1080, config)) return 1;
    }
    std::deque<std::shared_ptr<vision::VisionPicture>> held[2];

    // spin_some runs what is ready and does not wait for more; 0ns means no time limit. The id
    // must therefore be published before the call, or an empty spin would be measured.
    auto timedSpin = [](rclcpp::Executor& executor) {
      const auto t0 = Clock::now();
      executor.spin_some(0ns);
      return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    };
    std::vector<double> metadataUs;
    std::vector<double> passUs;
    size_t published = 0;
    size_t starved = 0;
    int tick = 0;
    bool metadataFirst = true;
    // Two free-running cameras, the second half a frame after the first; the first second of a
    // run warms up and is not recorded.
    auto run = [&](int runSeconds) {
      // Frames and platform arrays follow fixed schedules counted from this start. `tick`,
      // `published`, `starved` and the sample vectors live outside the lambda and carry on from
      // one run to the next.
      const auto start = Clock::now();
      const auto end = start + std::chrono::seconds(runSeconds);
      Clock::time_point nextFrame[2] = {start, start + std::chrono::microseconds(16667)};
      auto nextPlatform = start;
      while (Clock::now() < end) {
        const auto now = Clock::now();
        const bool measuring = now - start >= 1s;
        if (now >= nextPlatform) {
          platform->publish(platformArray(extra, tick++));
          // Steps from the planned time and not from `now`, so a late round is caught up and the
          // average rate stays at 50 Hz. The camera schedule below works the same way.
          nextPlatform += 20ms;
          // Takes in the new array before any frame of this round, so that its cost does not land
          // in a picture's timed spin.
          for (auto& e : metadataExecutors) e->spin_some(0ns);  // ingestion, not timed
        }
        for (int cam = 0; cam < 2; ++cam) {
          if (now < nextFrame[cam]) continue;
          // Advanced before the pool is asked, so a miss gives up this frame slot instead of
          // trying again at once. A step of 33333 us is 30 frames/s.
          nextFrame[cam] += std::chrono::microseconds(33333);
          auto picture = pools[cam].acquireWritable();
          if (!picture) {
            ++starved;
            continue;
          }
          // The id must be in this camera's registry before it is published, because the
          // pass-through looks it up there and drops an id it cannot find.
          const uint64_t id = vision::VisionPictureRegistry::instance(ns[cam]).add(picture);
          held[cam].push_back(picture);
          // Keeps this camera's four newest pictures referenced here, like a producer still using
          // them; popping an older one only drops the bench's own reference.
          if (held[cam].size() > 4) held[cam].pop_front();
          std_msgs::msg::UInt64 msg;
          msg.data = id;
          capture[cam]->publish(msg);
          ++published;
          // Alternate which node goes first, so neither always finds the caches the other warmed.
          double m = 0.0;
          double p = 0.0;
          if (metadataFirst) {
            m = timedSpin(*metadataExecutors[static_cast<size_t>(cam)]);
            p = timedSpin(*passExecutors[static_cast<size_t>(cam)]);
          } else {
            p = timedSpin(*passExecutors[static_cast<size_t>(cam)]);
            m = timedSpin(*metadataExecutors[static_cast<size_t>(cam)]);
          }
          metadataFirst = !metadataFirst;
          // Both times are pushed together or not at all, so index i means the same picture in
          // both vectors. The later subtraction depends on that.
          if (measuring) {
            metadataUs.push_back(m);
            passUs.push_back(p);
          }
          // Counts the forwarded ids after both timed spins are over, so the listener's work is in
          // neither figure.
          listenerExecutor.spin_some(0ns);
        }
        // Sleeps to whichever event comes first; if that time has already passed, the call returns
        // at once and the loop catches up.
        std::this_thread::sleep_until(std::min({nextFrame[0], nextFrame[1], nextPlatform}));
      }
      // Collects ids forwarded in the last round that the listener has not yet counted.
      listenerExecutor.spin_some(0ns);
    };
    run(seconds);
    // The second run appends to the same vectors while tracing is on, so the first run's samples
    // are copied here and put back before the report.
    const std::vector<double> spinMetadataUs = metadataUs;
    const std::vector<double> spinPassUs = passUs;

    // Second run: every picture's span inside the node from its own timing trace (each picture
    // counts as slow with a threshold of 0), against the pass-through's callback span.
    for (int cam = 0; cam < 2; ++cam) {
      rclcpp::AsyncParametersClient client(producer, std::string(ns[cam]) + "/ImageMetadataNode");
      auto future = client.set_parameters({rclcpp::Parameter("timing.slow_frame_ms", 0.0)});
      // Executor for the replies, made anew for each camera: a node can belong to only one
      // executor at a time, and the producer is released when this one is destroyed at the end of
      // the pass.
      rclcpp::executors::SingleThreadedExecutor producerExecutor;
      producerExecutor.add_node(producer);
      const auto limit = Clock::now() + 5s;
      // This thread has to spin both sides: the metadata node's executor to handle the request,
      // the producer's to receive the answer. Waiting on the future alone would never finish. Five
      // seconds is the limit.
      while (future.wait_for(0s) != std::future_status::ready && Clock::now() < limit) {
        metadataExecutors[static_cast<size_t>(cam)]->spin_some(0ns);
        producerExecutor.spin_some(0ns);
        std::this_thread::sleep_for(1ms);
      }
      // Readiness is tested first because get() on an unanswered request would block. One
      // parameter was sent, so its result is at index 0.
      if (future.wait_for(0s) != std::future_status::ready || !future.get().at(0).successful)
        return 1;
    }
    // Drops the callback times gathered during the first run, so both rows of the second table
    // come from the second run alone.
    for (auto& node : passThrough) node->callbackUs.clear();
    // The previous handler is saved before collectTrace replaces it, as collectTrace forwards to
    // it, and it is put back as soon as the run ends.
    consoleHandler = rcutils_logging_get_output_handler();
    rcutils_logging_set_output_handler(&collectTrace);
    // Half the main run but at least 3 s: 20 gives 10, and 2 gives 3.
    const int traceSeconds = std::max(3, seconds / 2);
    run(traceSeconds);
    rcutils_logging_set_output_handler(consoleHandler);
    std::vector<double> passCallbackUs;
    for (auto& node : passThrough) {
      passCallbackUs.insert(passCallbackUs.end(), node->callbackUs.begin(), node->callbackUs.end());
    }
    std::vector<double> traceUs;
    {
      std::lock_guard<std::mutex> lock(traceMutex);
      traceUs = traceTotalsUs;
    }
    metadataUs = spinMetadataUs;
    passUs = spinPassUs;

    std::vector<double> extraUs(metadataUs.size());
    // Subtracts the two spins of the same picture, so disturbances that hit both largely cancel. A
    // single difference can be negative.
    for (size_t i = 0; i < metadataUs.size(); ++i) extraUs[i] = metadataUs[i] - passUs[i];
    std::printf(
        "%d s, 2 cameras x 30 frames/s of 1920x1080, 40 platform values at 50 Hz: %zu ids "
        "published, "
        "%zu forwarded by the metadata nodes, %zu by the pass-through nodes, %zu pool misses\n",
        seconds, published, forwarded[0], forwarded[1], starved);
    std::printf("handling of one id (us), %zu pictures after the first second:\n",
                metadataUs.size());
    std::printf("  %-34s %8s %8s %8s %8s\n", "", "p10", "p50", "p90", "p99");
    // The rows point at the vectors, so these must stay unchanged until the table is printed;
    // percentile makes its own copy to sort.
    const std::pair<const char*, const std::vector<double>*> rows[] = {
        {"image metadata node", &metadataUs},
        {"pass-through node", &passUs},
        {"difference, picture by picture", &extraUs}};
    for (const auto& [name, v] : rows) {
      std::printf("  %-34s %8.1f %8.1f %8.1f %8.1f\n", name, percentile(*v, 0.10),
                  percentile(*v, 0.50), percentile(*v, 0.90), percentile(*v, 0.99));
    }
    std::printf(
        "inside the callback (us), second run of %d s (%zu and %zu pictures; the node's own trace "
        "has 1 us steps):\n",
        traceSeconds, traceUs.size(), passCallbackUs.size());
    std::printf("  %-34s %8.1f %8.1f %8.1f %8.1f\n", "image metadata node (its trace)",
                percentile(traceUs, 0.10), percentile(traceUs, 0.50), percentile(traceUs, 0.90),
                percentile(traceUs, 0.99));
    std::printf("  %-34s %8.1f %8.1f %8.1f %8.1f\n", "pass-through node",
                percentile(passCallbackUs, 0.10), percentile(passCallbackUs, 0.50),
                percentile(passCallbackUs, 0.90), percentile(passCallbackUs, 0.99));
    // The median of the differences, not the difference of the medians: spins of 30, 50 and 40 us
    // against 10, 10 and 30 us differ by 20, 40 and 10, which gives 20, while the medians differ
    // by 30.
    const double extraP50 = percentile(extraUs, 0.5);
    // Exactly 50.0 us counts as not met. The verdict is only printed; the exit code stays 0 either
    // way.
    std::printf(
        "node's cost per picture over the pass-through: %+.1f us at the median (target < 50 us): "
        "%s\n",
        extraP50, extraP50 < 50.0 ? "met" : "NOT met");

    // The order matters: the executors refer to the nodes, and the nodes run code from the loaded
    // component library, so the executors go first, then the nodes, and the library last.
    metadataExecutors.clear();
    passExecutors.clear();
    nodes.clear();
    loader.unloadAll();
  }
  rclcpp::shutdown();
  std::system((std::string("rm -rf '") + scratch + "'").c_str());
  return 0;
}
