// The recorder node as deployed, in one process: 1080p pool pictures at 30 fps published as ids,
// a KLV packet with each, the node on a multi-threaded executor, its services called through a
// client.
//
// 1. One recording of N seconds (default 60): pictures lost after its first second (dropped from
//    the queue, refused by the pipeline, ids that no longer resolve), pictures and KLV packets in
//    the file (ffprobe) and the packets that lie on a picture's PTS, process CPU per recorded
//    picture. With "late", each packet names its picture and is published four pictures after
//    it, as the KLV node does while it waits for the detections.
// 2. R short recordings (default 10, 2 s each): how long "start_recording" takes to answer
//    (target: one frame period + 300 ms), "stop_recording" (the logical stop; target 50 ms) and
//    the teardown after it (target 3 s).
//
// Usage: recorder_node_bench [seconds] [rounds] [late]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "node_rig.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using recorder_test::RecorderRig;
using recorder_test::RigOptions;

namespace {

constexpr int kFps = 30;
constexpr double kFramePeriodMs = 1000.0 / kFps;
constexpr size_t kKlvBytes = 180;  // about a full ST 0601 packet with a VMTI set

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
  double median = 0;
  double p95 = 0;
  double max = 0;
};

Stats stats(std::vector<double> values) {
  Stats out;
  if (values.empty()) return out;
  std::sort(values.begin(), values.end());
  out.median = values[values.size() / 2];
  out.p95 = values[std::min(values.size() - 1, values.size() * 95 / 100)];
  out.max = values.back();
  return out;
}

uint64_t lost(const VideoDiskRecorderNode::Counters& c) {
  return c.picturesDropped + c.picturesRefused + c.picturesMissing;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const bool late = argc > 3 && std::string(argv[3]) == "late";
  if (std::getenv("PAYLOAD_BENCH_NO_STANDINS") == nullptr) {
    const char* existing = std::getenv("GST_PLUGIN_PATH");
    std::string path = PAYLOAD_VPU_STANDIN_PLUGIN_DIR;
    if (existing != nullptr && existing[0] != '\0') path += std::string(":") + existing;
    setenv("GST_PLUGIN_PATH", path.c_str(), 1);
  }

  RigOptions options;
  options.width = 1920;
  options.height = 1080;
  options.threads = 4;
  options.ns = "/camera0";
  options.parameters = {{"bitrate", 8000000}};
  // Before the rig: the camera's thread uses it until the rig is gone.
  std::deque<uint64_t> unpublished;  // stamps of the pictures whose packet is still to come
  RecorderRig rig(options);
  rig.camera->start(kFps, [&](uint64_t index) {
    std::vector<uint8_t> packet(kKlvBytes, static_cast<uint8_t>(index));
    if (!late) {
      rig.camera->publishKlv(packet);
      return;
    }
    unpublished.push_back(rig.camera->lastStamp());
    if (unpublished.size() > 4) {
      rig.camera->publishKlv(packet, unpublished.front());
      unpublished.pop_front();
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // 1. The long recording.
  const uint64_t publishedBefore = rig.camera->published();
  const auto startedAt = Clock::now();
  const auto started = rig.call("start_recording");
  const double startMs = msSince(startedAt);
  if (!started.success) {
    std::fprintf(stderr, "start failed: %s\n", started.message.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const VideoDiskRecorderNode::Counters afterFirstSecond = rig.node->counters();
  const double cpu0 = processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds - 1));
  const VideoDiskRecorderNode::Counters atEnd = rig.node->counters();
  const double cpu = processCpuSeconds() - cpu0;
  const auto stoppedAt = Clock::now();
  const auto stopped = rig.call("stop_recording");
  const double stopMs = msSince(stoppedAt);
  rig.waitForStopWorker();
  const double teardownMs = msSince(stoppedAt);
  const uint64_t published = rig.camera->published() - publishedBefore;
  const recorder_test::Probed probed = recorder_test::probeSegment(stopped.message);

  const uint64_t pushedAfterFirst = atEnd.picturesPushed - afterFirstSecond.picturesPushed;
  std::printf(
      "recorder_node_bench: 1080p%d, %d s, KLV %zu bytes with each picture%s, H.264 8 Mbit/s\n",
      kFps, seconds, kKlvBytes, late ? " (stamped, four pictures late)" : "");
  std::printf("  pictures published during the recording  %llu\n",
              static_cast<unsigned long long>(published));
  std::printf("  pushed into the pipeline                  %llu (first second: %llu)\n",
              static_cast<unsigned long long>(atEnd.picturesPushed),
              static_cast<unsigned long long>(afterFirstSecond.picturesPushed));
  std::printf(
      "  lost in the first second                  %llu (queue %llu, refused %llu, missing %llu)\n",
      static_cast<unsigned long long>(lost(afterFirstSecond)),
      static_cast<unsigned long long>(afterFirstSecond.picturesDropped),
      static_cast<unsigned long long>(afterFirstSecond.picturesRefused),
      static_cast<unsigned long long>(afterFirstSecond.picturesMissing));
  std::printf(
      "  lost after the first second               %llu (queue %llu, refused %llu, missing %llu)  "
      "target 0\n",
      static_cast<unsigned long long>(lost(atEnd) - lost(afterFirstSecond)),
      static_cast<unsigned long long>(atEnd.picturesDropped - afterFirstSecond.picturesDropped),
      static_cast<unsigned long long>(atEnd.picturesRefused - afterFirstSecond.picturesRefused),
      static_cast<unsigned long long>(atEnd.picturesMissing - afterFirstSecond.picturesMissing));
  std::printf("  KLV paired / without a packet            %llu / %llu\n",
              static_cast<unsigned long long>(atEnd.klvPaired),
              static_cast<unsigned long long>(atEnd.klvMissing));
  const size_t onPicture = static_cast<size_t>(
      std::count_if(probed.klvPts.begin(), probed.klvPts.end(), [&](double pts) {
        return std::any_of(probed.videoPts.begin(), probed.videoPts.end(),
                           [&](double v) { return std::abs(v - pts) < 1e-6; });
      }));
  std::printf("  in the file: video packets %zu, KLV packets %zu, on a picture's PTS %zu%s%s\n",
              probed.videoPackets, probed.klv.size(), onPicture,
              probed.error.empty() ? "" : "  ffprobe: ", probed.error.c_str());
  std::printf("  process CPU per recorded picture          %.2f ms (after the first second)\n",
              pushedAfterFirst > 0 ? cpu * 1000.0 / static_cast<double>(pushedAfterFirst) : 0.0);
  std::printf("  start %.1f ms, stop %.1f ms, stop to teardown end %.1f ms\n", startMs, stopMs,
              teardownMs);

  // 2. Short recordings for the answer times.
  std::vector<double> starts;
  std::vector<double> stops;
  std::vector<double> teardowns;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    const auto answer = rig.call("start_recording");
    starts.push_back(msSince(t0));
    if (!answer.success) {
      std::fprintf(stderr, "round %d: start failed: %s\n", round, answer.message.c_str());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    t0 = Clock::now();
    rig.call("stop_recording");
    stops.push_back(msSince(t0));
    rig.waitForStopWorker();
    teardowns.push_back(msSince(t0));
  }
  const Stats s = stats(starts);
  const Stats p = stats(stops);
  const Stats t = stats(teardowns);
  std::printf("%d short recordings (2 s each):\n", rounds);
  std::printf("  start_recording answer  median %.1f  p95 %.1f  max %.1f ms  target %.1f ms\n",
              s.median, s.p95, s.max, kFramePeriodMs + 300.0);
  std::printf("  stop_recording answer   median %.1f  p95 %.1f  max %.1f ms  target 50 ms\n",
              p.median, p.p95, p.max);
  std::printf("  stop to teardown end    median %.1f  p95 %.1f  max %.1f ms  target 3000 ms\n",
              t.median, t.p95, t.max);
  rig.camera->stop();
  return 0;
}
