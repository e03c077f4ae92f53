// Capture-to-network latency of the RTSP back-end: 1080p NV12 pictures pushed at 30 fps with
// their index written into the luma plane, read back by an RTSP client in a child process
// (rtspsrc latency=0, depayload, decode); the child reports each frame's index and arrival time
// on the shared monotonic clock. The parent's CPU time per frame is the server's cost (push,
// conversion, encoding, payloading, sending).
//
// Usage: server_streaming_latency_bench [frames]   (GST_PLUGIN_PATH must reach the encoders)

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "payload_test/rtsp_branches.hpp"
#include "server_streaming/RtspServer.hpp"
#include "vision/FrameRecords.hpp"
#include "vision/VisionPicture.hpp"

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr int kBits = 16;
constexpr int kBlock = 64;

int64_t nowNs() {
  return server_streaming::steadyNowNs();
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Frame index as 16 black/white blocks along the top rows, on a textured picture.
std::vector<uint8_t> makeFrame(int index) {
  std::vector<uint8_t> nv12(static_cast<size_t>(kWidth) * kHeight * 3 / 2, 128);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      nv12[y * kWidth + x] = static_cast<uint8_t>(64 + ((x * 7 + y * 3 + index * 5) & 63));
    }
  }
  for (int bit = 0; bit < kBits; ++bit) {
    const uint8_t value = (index >> bit) & 1 ? 235 : 16;
    for (int y = 0; y < kBlock; ++y) {
      for (int x = 0; x < kBlock; ++x) {
        nv12[static_cast<size_t>(y) * kWidth + bit * kBlock * 2 + x] = value;
      }
    }
  }
  return nv12;
}

int readIndex(const uint8_t* luma, int stride) {
  int index = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    const int v = luma[(kBlock / 2) * stride + bit * kBlock * 2 + kBlock / 2];
    if (v > 128) index |= 1 << bit;
  }
  return index;
}

// The client: writes "index arrival_ns" lines to `out` for every decoded frame.
int runClient(int port, int frames, FILE* out) {
  gst_init(nullptr, nullptr);
  const std::string description =
      "rtspsrc location=rtsp://127.0.0.1:" + std::to_string(port) +
      "/video latency=0 protocols=tcp name=src "
      "capsfilter name=branch_video caps=application/x-rtp,media=video ! rtph264depay "
      "! h264parse ! avdec_h264 ! video/x-raw,format=I420 ! appsink name=sink sync=false";
  GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
  if (!pipeline) return 1;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  payload_test::RtspBranches branches;  // outlives the pipeline's streaming (stopped below)
  branches.attach(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  int received = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(frames / 30 + 30);
  while (received < frames && std::chrono::steady_clock::now() < deadline) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND);
    if (!sample) continue;
    const int64_t arrival = nowNs();
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      std::fprintf(out, "%d %lld\n", readIndex(map.data, kWidth), static_cast<long long>(arrival));
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    ++received;
  }
  std::fflush(out);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(60, std::atoi(argv[1])) : 300;
  AbstractStreamServer::ensureGstInit();
  auto server = std::make_shared<RtspServer>();
  server->setRtspTransport("tcp");
  server->setIdrIntervalInternal(30);
  server->ensureVideoFormat({static_cast<int32_t>(kWidth), static_cast<int32_t>(kHeight), 30, 1},
                            false);
  if (!server->startServer(0, "/video", "h264", 8000000, 1, 1, "", 1)) {
    std::fprintf(stderr, "cannot start the RTSP server\n");
    return 1;
  }
  const int port = server->boundPort();
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    FILE* out = fdopen(fds[1], "w");
    _exit(runClient(port, frames, out));
  }
  close(fds[1]);

  // Pictures prepared beforehand: the measured path starts at the push, as a camera's does.
  std::vector<std::shared_ptr<vision::VisionPicture>> pictures;
  for (int i = 0; i < 30; ++i) {
    const auto bytes = makeFrame(i);
    pictures.push_back(vision::VisionPicture::fromNv12Host(bytes.data(), kWidth, kHeight, kWidth));
  }
  std::map<int, int64_t> pushed;
  const std::vector<uint8_t> klv{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01, 0x0E,
                                 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00};
  const std::vector<uint8_t> opus{0xf8, 0xff, 0xfe};
  auto next = std::chrono::steady_clock::now();
  double cpuStart = 0;
  int accepted = 0;
  const int total = frames + 150;  // the client joins during the first seconds
  for (int i = 0, index = 0; i < total; ++i) {
    auto& picture = pictures[static_cast<size_t>(index % 30)];
    const int64_t t = nowNs();
    picture->setTimestamp(static_cast<uint64_t>(t));
    vision::FrameExportHandle handle;
    picture->exportFrame(handle);
    if (server->pushVideoFrame(handle, static_cast<uint64_t>(t), AbstractStreamServer::kNone,
                               picture)) {
      if (accepted++ == 30) cpuStart = cpuSeconds();
      pushed[index % 30 + 30 * (index / 30)] = t;
      server->pushInfoTS(klv, static_cast<uint64_t>(t));
      ++index;
    }
    server->pushAudioOpus(opus, static_cast<uint64_t>(t), 20000000ULL, 48000, 1);
    server->pushAudioOpus(opus, static_cast<uint64_t>(t) + 20000000ULL, 20000000ULL, 48000, 1);
    next += std::chrono::nanoseconds(33333333);
    std::this_thread::sleep_until(next);
  }
  const double cpu = cpuSeconds() - cpuStart;
  const int measuredFrames = std::max(1, accepted - 30);

  // The index in the picture repeats every 30 pictures: pair each arrival with the latest push
  // of that index before it.
  FILE* in = fdopen(fds[0], "r");
  std::vector<double> latencies;
  int index;
  long long arrival;
  std::map<int, std::vector<int64_t>> pushesByIndex;
  for (const auto& [seq, t] : pushed) pushesByIndex[seq % 30].push_back(t);
  while (std::fscanf(in, "%d %lld", &index, &arrival) == 2) {
    auto it = pushesByIndex.find(index % 30);
    if (it == pushesByIndex.end()) continue;
    int64_t best = -1;
    for (int64_t t : it->second) {
      if (t <= arrival) best = t;
    }
    if (best > 0) latencies.push_back((arrival - best) / 1e6);
  }
  int status = 0;
  waitpid(child, &status, 0);
  server->stopServer();
  if (latencies.size() < 10) {
    std::fprintf(stderr, "too few frames received (%zu)\n", latencies.size());
    return 1;
  }
  // Drop the first second (client start-up, first key frame).
  latencies.erase(latencies.begin(),
                  latencies.begin() + std::min<size_t>(30, latencies.size() / 2));
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : sorted) sum += v;
  auto pct = [&](double p) { return sorted[static_cast<size_t>(p * (sorted.size() - 1))]; };
  std::printf("RTSP latency, 1080p30 H.264 stand-in encoder (8 Mbit/s), %zu frames\n",
              sorted.size());
  std::printf("push -> client decoded frame: mean %.1f ms, p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
              sum / sorted.size(), pct(0.5), pct(0.95), sorted.back());
  std::printf("target 50 ms: p50 %s, p95 %s\n", pct(0.5) < 50 ? "met" : "missed",
              pct(0.95) < 50 ? "met" : "missed");
  std::printf("server CPU per frame: %.2f ms (%.0f%% of one core at 30 fps)\n",
              cpu * 1000 / measuredFrames, cpu * 100 / (measuredFrames / 30.0));
  return 0;
}
