// 1080p30 NV12 pictures wrapped without copy, pushed through appsrc, the platform's H.264
// encoder (the software stand-in on a machine without a VPU) and an MPEG-TS muxer.
//
// Phase 1 pushes as fast as the encoder accepts and reports encoded frames per second against
// real time (30 fps). Phase 2 paces the pushes at 30 fps like a camera and reports the latency
// from each push to the first muxed packet of that frame.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_backend/GstVideoBackend.hpp"
#include "vision/FrameRecords.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPicturePool.hpp"

using media_backend::GstVideoBackend;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
// Integer division gives 33,333,333 ns. Each time stamp is an exact multiple of this value, which
// lets the stamps serve as map keys.
constexpr GstClockTime kFrameNs = GST_SECOND / kFps;

// Shared by the pushing thread and the appsink's streaming thread, so both maps are touched under
// the mutex. The PTS joins them: a frame's latency can be computed only if its stamp comes out of
// the muxer unchanged.
struct Run {
  std::mutex mutex;
  std::map<GstClockTime, Clock::time_point> pushed;
  std::map<GstClockTime, Clock::time_point> muxed;
};

// Runs on a GStreamer streaming thread for each muxed buffer. The time is taken before the lock,
// so waiting for the mutex doesn't count as latency. The pulled sample belongs to this function
// and must be released.
GstFlowReturn onMuxed(GstAppSink* sink, gpointer user) {
  auto* run = static_cast<Run*>(user);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_OK;
  const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
  const auto now = Clock::now();
  if (GST_CLOCK_TIME_IS_VALID(pts)) {
    std::lock_guard<std::mutex> lock(run->mutex);
    run->muxed.emplace(pts, now);  // keeps the first packet of each frame
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Camera-like content: gradients, a moving block and a little texture, different every frame.
void paint(vision::VisionPicture& picture, int index) {
  uint8_t* luma = picture.lumaData();
  uint8_t* chroma = picture.chromaData();
  const uint32_t pitch = picture.pitch();
  // The seed depends on the index alone: pictures differ from each other, yet every run encodes
  // the same content.
  uint32_t noise = 0x9E3779B9u * static_cast<uint32_t>(index + 1);
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = luma + static_cast<size_t>(y) * pitch;
    for (int x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      // The gradient shifts by 6 pixels per picture and the top noise bits add 0 to 7. The sum
      // wraps at 256: x 1919, y 1079, index 29 and noise 7 give 261 + 134 + 7 = 402, stored as
      // 146.
      row[x] = static_cast<uint8_t>(((x + index * 6) >> 3) + (y >> 3) + ((noise >> 28) & 7));
    }
  }
  // The modulus of 1720 keeps the 200-pixel block inside the row: the largest bx, 1719, ends at
  // pixel 1918.
  const int bx = (index * 23) % (kWidth - 200);
  for (int y = 400; y < 600; ++y) std::memset(luma + static_cast<size_t>(y) * pitch + bx, 235, 200);
  // NV12 chroma has half the rows, and each holds interleaved pairs, so stepping x by 2 up to the
  // full width fills it.
  for (int y = 0; y < kHeight / 2; ++y) {
    uint8_t* row = chroma + static_cast<size_t>(y) * pitch;
    for (int x = 0; x < kWidth; x += 2) {
      row[x] = static_cast<uint8_t>(128 + ((x >> 5) & 15));
      row[x + 1] = static_cast<uint8_t>(128 - ((y >> 4) & 15));
    }
  }
}

struct Result {
  double seconds = 0;
  int frames = 0;
  std::vector<double> latenciesMs;
};

// Builds a fresh pipeline per call, so no encoder state passes between phases. Returns true only
// when end of stream reaches the bus; a parse, export or wrap failure returns before the result is
// filled.
bool runPhase(GstVideoBackend& backend,
              std::vector<std::shared_ptr<vision::VisionPicture>>& sources, int frames, bool paced,
              Result& result) {
  GstVideoBackend::EncoderConfig config;
  config.codec = GstVideoBackend::Codec::H264;
  config.bitrate = 8000000;
  config.controlRate = 1;
  config.iframeInterval = 30;
  config.idrInterval = 30;
  // When unpaced, block=true with four buffers makes the push wait, so the encoder sets the speed.
  // When paced, the push doesn't wait and the schedule holds. max-bytes=0 lifts the byte limit,
  // since one picture is already about 3.1 MB. sync=false delivers packets at once instead of at
  // their clock time, and emit-signals is needed for the new-sample callback.
  const std::string text = std::string("appsrc name=src format=time do-timestamp=false ") +
                           (paced ? "is-live=true block=false " : "is-live=false block=true ") +
                           "max-bytes=0 max-buffers=4" + backend.inputConversionChain(nullptr) +
                           backend.transportEncoderChain(config, "-1") +
                           " ! mpegtsmux name=mux alignment=7 ! appsink name=out sync=false "
                           "emit-signals=true";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
  // gst_parse_launch can return a pipeline and still set an error, so either sign counts as
  // failure.
  if (pipeline == nullptr || error != nullptr) {
    std::fprintf(stderr, "parse failed: %s\n", error ? error->message : "?");
    return false;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  backend.setInputCaps(GST_APP_SRC(src), kWidth, kHeight, kFps, true, nullptr);
  Run run;
  // Connected before PLAYING so that the first packet can't be missed.
  g_signal_connect(sink, "new-sample", G_CALLBACK(onMuxed), &run);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    // Sleeps to an absolute time, so one late frame doesn't delay all the later ones.
    if (paced) std::this_thread::sleep_until(start + std::chrono::nanoseconds(kFrameNs * i));
    // Pictures are reused in turn (with 30 of them, frame 30 shows picture 0 again) and are not
    // repainted, which keeps painting out of the timing.
    std::shared_ptr<vision::VisionPicture> picture =
        sources[static_cast<size_t>(i) % sources.size()];
    vision::FrameExportHandle handle;
    if (!picture->exportFrame(handle)) return false;
    GstBuffer* buffer = backend.wrapFrame(handle, picture);
    if (buffer == nullptr) {
      std::fprintf(stderr, "wrapFrame failed\n");
      return false;
    }
    // Frame 2 gets 66,666,666 ns. Raw pictures are in display order, so PTS and DTS are equal.
    const GstClockTime pts = kFrameNs * static_cast<GstClockTime>(i);
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = kFrameNs;
    {
      // Noted before the push, so time spent blocked on a full queue counts towards the unpaced
      // latency.
      std::lock_guard<std::mutex> lock(run.mutex);
      run.pushed[pts] = Clock::now();
    }
    // The push takes over the buffer reference, so there is no unref here.
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  }
  // End of stream makes the encoder and muxer flush the frames they still hold; the message
  // reaches the bus after these have passed the sink.
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus* bus = gst_element_get_bus(pipeline);
  // A null message means that 120 seconds passed with neither end of stream nor an error.
  GstMessage* msg = gst_bus_timed_pop_filtered(
      bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const auto end = Clock::now();
  const bool ok = msg != nullptr && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  // Going to NULL stops the streaming threads, so the maps are final when they are read below.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);

  std::lock_guard<std::mutex> lock(run.mutex);
  result.seconds = std::chrono::duration<double>(end - start).count();
  // Counts distinct time stamps, not packets, because a frame can span several packets.
  result.frames = static_cast<int>(run.muxed.size());
  for (const auto& [pts, pushedAt] : run.pushed) {
    auto it = run.muxed.find(pts);
    if (it == run.muxed.end()) continue;
    result.latenciesMs.push_back(
        std::chrono::duration<double, std::milli>(it->second - pushedAt).count());
  }
  return ok;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index =
      std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

// An empty list prints zeros, avoiding a division by zero.
void printLatency(const char* label, const std::vector<double>& ms) {
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf(
      "%s latency push->muxed (ms): mean %.2f  p50 %.2f  p95 %.2f  max %.2f  (%zu frames)\n", label,
      ms.empty() ? 0.0 : sum / ms.size(), percentile(ms, 0.5), percentile(ms, 0.95),
      percentile(ms, 1.0), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Like deploy/run.sh: the encoder stand-ins join the plugin path unless told otherwise.
  if (std::getenv("PAYLOAD_BENCH_NO_STANDINS") == nullptr) {
    // The path must be set before gst_init, which scans the plugins. Directories already listed
    // stay, after the added one.
    const char* existing = std::getenv("GST_PLUGIN_PATH");
    std::string path = PAYLOAD_VPU_STANDIN_PLUGIN_DIR;
    if (existing != nullptr && existing[0] != '\0') path += std::string(":") + existing;
    setenv("GST_PLUGIN_PATH", path.c_str(), 1);
  }
  gst_init(&argc, &argv);
  // Read after gst_init, which removes its own options from argv. Non-numeric text gives 0 and is
  // raised to 30; the default of 300 is ten seconds of video.
  const int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 300;
  GstVideoBackend& backend = GstVideoBackend::instance();
  std::printf("platform profile: %s, H.264 encoder: %s\n", backend.name(),
              backend.h26xEncoder(false));
  if (!backend.supports(GstVideoBackend::Codec::H264)) {
    std::fprintf(stderr, "no H.264 encoder on this platform\n");
    return 1;
  }

  vision::VisionPicturePool pool;
  vision::VisionPicturePoolConfig poolConfig;
  // Matches the number of sources, which are all held until the program ends.
  poolConfig.capacity = 30;
  poolConfig.name = "bench";
  if (!pool.configure(kWidth, kHeight, poolConfig)) return 1;
  std::vector<std::shared_ptr<vision::VisionPicture>> sources;
  for (int i = 0; i < 30; ++i) {
    sources.push_back(pool.acquireWritable());
    paint(*sources.back(), i);
  }

  Result throughput;
  if (!runPhase(backend, sources, frames, false, throughput)) {
    std::fprintf(stderr, "throughput phase failed\n");
    return 1;
  }
  // For example, 300 frames in 2.5 s are 120 fps, or 4x real time.
  const double fps = throughput.frames / throughput.seconds;
  std::printf(
      "throughput: %d frames of %dx%d NV12 in %.2f s = %.1f fps, %.2fx real time (%d fps)\n",
      throughput.frames, kWidth, kHeight, throughput.seconds, fps, fps / kFps, kFps);
  printLatency("unpaced", throughput.latenciesMs);

  Result live;
  // At most five seconds, since this phase runs in real time.
  const int liveFrames = std::min(frames, 150);
  if (!runPhase(backend, sources, liveFrames, true, live)) {
    std::fprintf(stderr, "paced phase failed\n");
    return 1;
  }
  std::printf("paced at %d fps: %d of %d frames muxed in %.2f s\n", kFps, live.frames, liveFrames,
              live.seconds);
  printLatency("paced", live.latenciesMs);
  return 0;
}
