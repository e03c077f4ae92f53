// Cost of the recorder around its encoder, and of its snapshot and disk-guard helpers.
//
// 1. 1080p NV12 pool pictures at 30 fps for N seconds (default 60) through GstRecorder with the
//    platform's H.264 encoder, against the same launch text fed by a bare appsrc in the same
//    run (alternating rounds): process CPU per written frame, pictures refused after the first
//    second of each recording, keep-alives released; then one round with KLV and Opus.
// 2. A 1080p snapshot file (encode, metadata, temporary file, sync, rename) against
//    cv::imencode alone.
// 3. DiskSpaceGuard::collect over 10,000 files.
//
// Usage: recorder_pipeline_bench [seconds]

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "media_backend/GstVideoBackend.hpp"
#include "video_recorder/DiskSpaceGuard.hpp"
#include "video_recorder/GstRecorder.hpp"
#include "video_recorder/RecorderFileTime.hpp"
#include "video_recorder/SnapshotWriter.hpp"
#include "vision/FrameRecords.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPicturePool.hpp"

namespace fs = std::filesystem;
using media_backend::GstVideoBackend;
using Clock = std::chrono::steady_clock;

namespace {

// Buffer sizes and row loops below derive from these two. A tightly packed NV12 picture takes 1920
// * 1080 * 3 / 2 = 3,110,400 bytes: 1080 luma rows followed by 540 rows of interleaved chroma. The
// height must stay even for that split to work out.
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr int kFps = 30;
constexpr int kSourceFrames = 30;
constexpr int32_t kBitrate = 8000000;

// Counts CPU time of all threads in this process, so encoder and muxer threads are included; the
// ffprobe children are separate processes and are not. Only the difference between two readings
// means anything here.
double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint64_t steadyNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// Camera-like frames with texture (the expensive case for the encoder), rendered once.
std::vector<std::vector<uint8_t>> renderSources() {
  std::vector<std::vector<uint8_t>> frames(kSourceFrames);
  for (int index = 0; index < kSourceFrames; ++index) {
    auto& nv12 = frames[index];
    nv12.resize(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    // The seed depends only on the index and unsigned arithmetic wraps, so each picture has its
    // own noise while every run of the bench encodes identical input.
    uint32_t noise = 0x9E3779B9u * static_cast<uint32_t>(index + 1);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        noise = noise * 1664525u + 1013904223u;
        // A diagonal ramp that shifts by 6 pixels per picture, plus noise of 0 to 7. The cast
        // wraps the sum: at x = 1919, y = 1079, index 0 and noise 7 it is 239 + 134 + 7 = 380,
        // stored as 124.
        nv12[static_cast<size_t>(y) * kWidth + x] =
            static_cast<uint8_t>(((x + index * 6) >> 3) + (y >> 3) + ((noise >> 28) & 7));
      }
    }
    // One U,V byte pair serves a 2x2 block of luma, so a chroma row is also kWidth bytes long and
    // x advances by two. U stays within 128 to 143 and V within 113 to 128.
    for (uint32_t y = 0; y < kHeight / 2; ++y) {
      for (uint32_t x = 0; x < kWidth; x += 2) {
        uint8_t* uv = nv12.data() + static_cast<size_t>(kWidth) * kHeight + y * kWidth + x;
        uv[0] = static_cast<uint8_t>(128 + ((x >> 5) & 15));
        uv[1] = static_cast<uint8_t>(128 - ((y >> 4) & 15));
      }
    }
  }
  return frames;
}

// Holds a reference to the rendered sources, which must outlive it. It must itself outlive every
// pointer made by keepAlive(), because their deleter writes to `released`; both run functions
// therefore tear their pipeline down before this object goes out of scope.
class Pictures {
 public:
  explicit Pictures(const std::vector<std::vector<uint8_t>>& sources) : sources_(sources) {
    vision::VisionPicturePoolConfig config;
    config.capacity = 12;
    config.name = "recorder_bench";
    pool_.configure(kWidth, kHeight, config);
  }
  std::shared_ptr<vision::VisionPicture> next(int index) {
    auto picture = pool_.acquireWritable();
    // With no picture available the empty pointer goes back to paced(), which treats it as a
    // picture that was not taken.
    if (!picture) return picture;
    const auto& source = sources_[static_cast<size_t>(index) % sources_.size()];
    // Copied row by row because the pool's pitch may differ from the packed source width. Source
    // rows 0 to 1079 go to the luma plane; row 1080 becomes chroma row 0.
    for (uint32_t row = 0; row < kHeight * 3 / 2; ++row) {
      uint8_t* dst =
          row < kHeight
              ? picture->lumaData() + static_cast<size_t>(row) * picture->pitch()
              : picture->chromaData() + static_cast<size_t>(row - kHeight) * picture->pitch();
      std::memcpy(dst, source.data() + static_cast<size_t>(row) * kWidth, kWidth);
    }
    // Stamped after the copy, so the time is close to the push; runRecorder passes this same stamp
    // on with the video, KLV and audio.
    picture->setTimestamp(steadyNs());
    return picture;
  }
  // Counts every keep-alive handed to GStreamer, and its release.
  std::shared_ptr<void> keepAlive(std::shared_ptr<vision::VisionPicture> picture) {
    // Counted on creation, before the push is known to succeed, so a refused picture still raises
    // both counters once its pointer is dropped.
    created += 1;
    vision::VisionPicture* raw = picture.get();
    // The deleter owns a copy of the picture's shared_ptr, which keeps the picture out of the pool
    // until the last copy of the returned pointer is gone. The reset gives it back at that moment
    // instead of when the control block is freed, and needs the lambda to be mutable.
    return std::shared_ptr<void>(raw, [this, picture](void*) mutable {
      released += 1;
      picture.reset();
    });
  }
  // Atomic because the last reference may be dropped on a pipeline thread while the pacing thread
  // continues.
  std::atomic<int> created{0};
  std::atomic<int> released{0};
  int poolEmpty = 0;

 private:
  const std::vector<std::vector<uint8_t>>& sources_;
  vision::VisionPicturePool pool_;
};

// Totals of one run, or of several added with +=. Costs per frame are computed from the sums, so a
// round weighs in proportion to the frames it wrote. `pushed` counts attempts, including those
// where the pool gave no picture.
struct RunResult {
  int pushed = 0;
  int accepted = 0;
  int refusedAfterFirstSecond = 0;
  int enoughData = 0;
  double cpuSeconds = 0;
  int64_t framesWritten = 0;
  int created = 0;
  int released = 0;

  RunResult& operator+=(const RunResult& o) {
    pushed += o.pushed;
    accepted += o.accepted;
    refusedAfterFirstSecond += o.refusedAfterFirstSecond;
    enoughData += o.enoughData;
    cpuSeconds += o.cpuSeconds;
    framesWritten += o.framesWritten;
    created += o.created;
    released += o.released;
    return *this;
  }
};

// Sums the video packets of every .ts segment in the folder, so a folder must hold a single run. A
// segment that ffprobe cannot be started for, or prints nothing about, adds zero.
int64_t videoPacketsIn(const fs::path& folder) {
  int64_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".ts") continue;
    const std::string command =
        "ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets "
        "-of csv=p=0 '" +
        entry.path().string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) continue;
    char line[64] = {};
    if (std::fgets(line, sizeof line, pipe) != nullptr) total += std::atoll(line);
    ::pclose(pipe);
  }
  return total;
}

// Paces `frames` pictures at 30 fps; `push` returns whether the picture was taken.
template <typename Push>
void paced(Pictures& pictures, int frames, RunResult& result, Push push) {
  const auto start = Clock::now();
  // Deadlines are absolute, so time spent copying and pushing does not add up as drift. After a
  // slow push sleep_until returns at once until the loop has caught up. The step is truncated to
  // 33,333,333 ns, about 600 ns short over 1800 pictures.
  auto next = start;
  for (int i = 0; i < frames; ++i) {
    auto picture = pictures.next(i);
    result.pushed += 1;
    vision::FrameExportHandle handle;
    // The order matters: the picture is checked before it is dereferenced, and the handle is
    // filled before the push reads it. A failure at any of the three counts as not taken.
    const bool taken = picture && picture->exportFrame(handle) && push(handle, *picture, picture);
    if (!picture) pictures.poolEmpty += 1;
    if (taken) {
      result.accepted += 1;
    } else if (Clock::now() - start > std::chrono::seconds(1)) {
      // Losses in the first second show up only as the gap between pushed and accepted, which
      // keeps the start-up of the encoder apart from refusals in steady running.
      result.refusedAfterFirstSecond += 1;
    }
    next += std::chrono::nanoseconds(1000000000LL / kFps);
    std::this_thread::sleep_until(next);
  }
}

RunResult runRecorder(const fs::path& folder, int frames, bool klvAndAudio,
                      const std::vector<std::vector<uint8_t>>& sources) {
  RunResult result;
  Pictures pictures(sources);
  const std::vector<uint8_t> klv(180, 0x42);
  {
    // The inner block destroys the recorder before the counters are read and while `pictures`
    // still exists, so a keep-alive it held until its destructor is still counted.
    GstRecorder recorder;
    if (!recorder.start((folder / "rec_").string(), 10, "h264", kBitrate, 1, klvAndAudio,
                        klvAndAudio)) {
      std::fprintf(stderr, "recorder did not start\n");
      return result;
    }
    // Starts after start() has returned and ends after stop(), so start-up is left out and
    // finishing the file is included. runBare takes its readings at the matching points.
    const double cpu0 = processCpuSeconds();
    paced(pictures, frames, result,
          [&](const vision::FrameExportHandle& handle, vision::VisionPicture& picture,
              const std::shared_ptr<vision::VisionPicture>& shared) {
            const uint64_t t = picture.getTimestamp();
            // When the video is refused, no KLV or audio is sent for that picture, so the side
            // streams only carry stamps of accepted pictures.
            if (!recorder.pushVideoFrame(handle, t, 0, pictures.keepAlive(shared))) return false;
            if (klvAndAudio) {
              recorder.pushInfoTS(klv, t);
              const std::vector<uint8_t> silence{0xf8, 0xff, 0xfe};
              recorder.pushAudioOpus(silence, t, 20000000, 48000, 1);
            }
            return true;
          });
    recorder.stop();
    result.cpuSeconds = processCpuSeconds() - cpu0;
  }
  result.created = pictures.created.load();
  result.released = pictures.released.load();
  // Counted once the recorder is gone, when the last segment is closed, and outside the CPU
  // window.
  result.framesWritten = videoPacketsIn(folder);
  return result;
}

// The same launch text, fed directly: wrapped frames, plain time stamps, no probes, no bus
// thread. Counts how often appsrc's default byte limit would have reported "enough data".
RunResult runBare(const fs::path& folder, int frames,
                  const std::vector<std::vector<uint8_t>>& sources) {
  RunResult result;
  Pictures pictures(sources);
  GstVideoBackend& backend = GstVideoBackend::instance();
  GstVideoBackend::EncoderConfig config;
  config.codec = GstVideoBackend::Codec::H264;
  config.bitrate = kBitrate;
  config.controlRate = 1;
  config.presetLevel = 1;
  config.iframeInterval = 15;
  config.idrInterval = 15;
  GstElement* pipeline =
      gst_parse_launch(backend.recorderPipeline(config, 10, false, false).c_str(), nullptr);
  // gst_bin_get_by_name returns a new reference each time, hence the separate unrefs of src and
  // sink at the end.
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "mysrc");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  const std::string location = (folder / "bare_%05d.ts").string();
  // Must be set before the pipeline starts. The sink replaces %05d with the segment number, and
  // the .ts extension is what videoPacketsIn looks for.
  g_object_set(sink, "location", location.c_str(), "send-keyframe-requests", TRUE, "async-finalize",
               TRUE, nullptr);
  std::atomic<int> enough{0};
  // The unary plus turns the lambda into the plain function pointer that G_CALLBACK casts. It is
  // handed the address of `enough`, a local that has to live until the pipeline is shut down.
  g_signal_connect(src, "enough-data", G_CALLBACK(+[](GstElement*, gpointer user) {
                     static_cast<std::atomic<int>*>(user)->fetch_add(1);
                   }),
                   &enough);
  backend.setInputCaps(GST_APP_SRC(src), kWidth, kHeight, kFps, false, "bt709");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const double cpu0 = processCpuSeconds();
  GstClockTime pts = 0;
  paced(pictures, frames, result,
        [&](const vision::FrameExportHandle& handle, vision::VisionPicture&,
            const std::shared_ptr<vision::VisionPicture>& shared) {
          GstBuffer* buffer = backend.wrapFrame(handle, pictures.keepAlive(shared));
          if (buffer == nullptr) return false;
          // Stamps follow the frame count rather than the clock: 0, 33,333,333, 66,666,666 ns.
          // They advance before the push, so a refused buffer leaves a gap, while a failed
          // wrapFrame does not.
          GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = pts;
          GST_BUFFER_DURATION(buffer) = GST_SECOND / kFps;
          pts += GST_SECOND / kFps;
          // The push takes ownership of the buffer even when it fails, so there is no unref here.
          return gst_app_src_push_buffer(GST_APP_SRC(src), buffer) == GST_FLOW_OK;
        });
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus* bus = gst_element_get_bus(pipeline);
  // Going to NULL without waiting for EOS would cut off frames still in the encoder and leave the
  // last segment unfinished. An error also ends the wait, and five seconds is the limit.
  GstMessage* msg = gst_bus_timed_pop_filtered(
      bus, 5 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (msg != nullptr) gst_message_unref(msg);
  gst_object_unref(bus);
  // Stops the streaming threads and releases queued buffers with their keep-alives, so this has to
  // come before the counters are read. GStreamer also requires the NULL state before the last
  // unref.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  result.cpuSeconds = processCpuSeconds() - cpu0;
  result.enoughData = enough.load();
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  result.created = pictures.created.load();
  result.released = pictures.released.load();
  result.framesWritten = videoPacketsIn(folder);
  return result;
}

void printRun(const char* name, const RunResult& r) {
  // A run that wrote nothing prints 0.00 instead of dividing by zero. For example, 9 s of CPU over
  // 1800 written frames gives 5.00 ms.
  const double perFrame = r.framesWritten > 0 ? r.cpuSeconds * 1000.0 / r.framesWritten : 0.0;
  std::printf(
      "%-26s pushed %5d accepted %5d refused after 1 s %3d written %5lld  CPU %.1f s = %.2f ms "
      "per written frame  keep-alives %d/%d released%s\n",
      name, r.pushed, r.accepted, r.refusedAfterFirstSecond,
      static_cast<long long>(r.framesWritten), r.cpuSeconds, perFrame, r.released, r.created,
      r.enoughData > 0 ? (" enough-data x" + std::to_string(r.enoughData)).c_str() : "");
}

// Takes a copy because it sorts. For an even count it returns the upper of the two middle values.
double medianMs(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// `folder` decides what the sync costs: a disk folder pays the device's flush, a tmpfs nothing.
void snapshotBench(const fs::path& folder, const char* where,
                   const std::vector<std::vector<uint8_t>>& sources) {
  // Wraps the first source picture without copying; the const_cast is only there for the
  // constructor, as cvtColor just reads from it.
  cv::Mat nv12(static_cast<int>(kHeight * 3 / 2), static_cast<int>(kWidth), CV_8UC1,
               const_cast<uint8_t*>(sources[0].data()));
  cv::Mat bgr;
  cv::cvtColor(nv12, bgr, cv::COLOR_YUV2BGR_NV12);
  video_recorder::snapshot::SnapshotMetadata metadata;
  metadata.cameraId = metadata.cameraName = "camera0";
  metadata.createdAt = "2025-03-04T05:06:07.089Z";
  metadata.klvPacket.assign(400, 0x42);
  metadata.stanagJson = "{\"Sensor Latitude\":48.85,\"Sensor Longitude\":2.35}";
  constexpr int kRounds = 31;
  std::vector<double> encodeMs;
  std::vector<double> writeMs;
  std::vector<uint8_t> jpeg;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    // Same picture and same quality as the snapshot below, so the ratio shows only what metadata
    // and file handling add.
    cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
    encodeMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const auto when = video_recorder::time::TimePoint(std::chrono::seconds(1741064767 + i));
    std::string path;
    t0 = Clock::now();
    const auto result = video_recorder::snapshot::writeSnapshot((folder / "snap_").string(), when,
                                                                bgr, metadata, 95, &path);
    // The time is recorded before the result is checked, so a failed snapshot still enters the
    // median.
    writeMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!result.ok) std::fprintf(stderr, "snapshot failed: %s\n", result.error.c_str());
  }
  const double encode = medianMs(encodeMs);
  const double write = medianMs(writeMs);
  std::printf(
      "snapshot 1080p q95 in %s: imencode %.2f ms, snapshot file %.2f ms (median of %d) = "
      "%.3fx (target <= 1.2x), JPEG %zu bytes\n",
      where, encode, write, kRounds, write / encode, jpeg.size());
}

void collectBench(const fs::path& folder) {
  constexpr int kFolders = 100;
  constexpr int kFilesPerFolder = 100;
  // Each file contains its folder number as text: one byte for d0 to d9, two for d10 to d99. The
  // contents add up to (10 + 180) * 100 = 19,000 bytes, a reference for the printed byte count.
  for (int d = 0; d < kFolders; ++d) {
    const fs::path sub = folder / "guard" / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < kFilesPerFolder; ++f)
      std::ofstream(sub / ("f" + std::to_string(f) + ".ts")) << d;
  }
  DiskSpaceGuard guard;
  // Appending an empty component gives the path a trailing separator.
  guard.configure(nullptr, (folder / "guard" / "").string(), 1ULL << 40, 1, nullptr, nullptr);
  std::vector<double> ms;
  uint64_t bytes = 0;
  for (int i = 0; i < 21; ++i) {
    const auto t0 = Clock::now();
    bytes = guard.collect().dir_bytes;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("collect over %d files: median %.2f ms, max %.2f ms (target < 20 ms), %llu bytes\n",
              kFolders * kFilesPerFolder, ms[ms.size() / 2], ms.back(),
              static_cast<unsigned long long>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and is raised to the minimum of 2.
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
  // Like deploy/run.sh: the encoder stand-ins join the plugin path unless told otherwise.
  if (std::getenv("PAYLOAD_BENCH_NO_STANDINS") == nullptr) {
    const char* existing = std::getenv("GST_PLUGIN_PATH");
    std::string path = PAYLOAD_VPU_STANDIN_PLUGIN_DIR;
    if (existing != nullptr && existing[0] != '\0') path += std::string(":") + existing;
    setenv("GST_PLUGIN_PATH", path.c_str(), 1);
  }
  gst_init(nullptr, nullptr);
  GstVideoBackend& backend = GstVideoBackend::instance();
  std::printf(
      "backend %s, 1080p NV12 at %d fps, %d s per pipeline in 4 alternating rounds, "
      "H.264 %d bit/s\n",
      backend.name(), kFps, seconds, kBitrate);
  // The process id keeps concurrent runs apart; the remove_all below clears anything left under
  // the same id.
  const fs::path root =
      fs::temp_directory_path() / ("recorder_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto sources = renderSources();
  const int frames = seconds * kFps;

  // The two are interleaved in rounds (bare, recorder, recorder, bare, ...) so that a change of
  // machine load or clock speed during the run weighs on both alike.
  constexpr int kRounds = 4;
  // 60 s give 1800 / 4 = 450 frames, or 15 s per round. For 2 s the quotient of 15 is raised to 60
  // frames, since refusals are only counted after the first second.
  const int roundFrames = std::max(kFps * 2, frames / kRounds);
  RunResult bare;
  RunResult recorder;
  for (int round = 0; round < kRounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool bareTurn = (turn == 0) == (round % 2 == 0);
      const fs::path folder = root / ((bareTurn ? "bare_" : "recorder_") + std::to_string(round));
      fs::create_directories(folder);
      const RunResult r = bareTurn ? runBare(folder, roundFrames, sources)
                                   : runRecorder(folder, roundFrames, false, sources);
      (bareTurn ? bare : recorder) += r;
      // The packets have already been counted, so the segments can go; this keeps disk use to one
      // round at a time.
      fs::remove_all(folder);
    }
  }
  printRun("bare appsrc pipeline", bare);
  printRun("GstRecorder", recorder);
  fs::create_directories(root / "recorder_all");
  const RunResult all = runRecorder(root / "recorder_all", roundFrames, true, sources);
  printRun("GstRecorder + KLV + Opus", all);
  // Dividing by at least 1 avoids a division by zero when no frame was written.
  const double barePerFrame = bare.cpuSeconds / std::max<int64_t>(1, bare.framesWritten);
  const double recPerFrame = recorder.cpuSeconds / std::max<int64_t>(1, recorder.framesWritten);
  std::printf("CPU per written frame, recorder / bare: %.3fx (target <= 1.1x)\n",
              recPerFrame / barePerFrame);

  snapshotBench(root, "the temporary folder (disk)", sources);
  const fs::path shm = fs::path("/dev/shm") / ("recorder_bench_" + std::to_string(::getpid()));
  // True only if the folder was newly created, so the remove_all inside deletes nothing that
  // existed before.
  if (fs::create_directories(shm)) {
    snapshotBench(shm, "/dev/shm (tmpfs, no device flush)", sources);
    fs::remove_all(shm);
  }
  collectBench(root);
  fs::remove_all(root);
  return 0;
}
