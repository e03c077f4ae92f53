// The recording pipeline for real: pictures of the imaging layer (exported memfd surfaces) with
// KLV and guard-made Opus beside them, through the platform's encoder (the software stand-ins on
// this machine) into split MPEG-TS segments, which are then demuxed, decoded and probed.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.hpp"
#include "media_backend/AudioContinuityGuard.hpp"
#include "rclcpp/logging.hpp"
#include "ffprobe_support.hpp"
#include "test_support.hpp"
#include "video_recorder/GstRecorder.hpp"
#include "video_recorder/RecorderFileTime.hpp"
#include "vision/VisionPicturePool.hpp"
#include "payload_test/wait.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using media_backend::AudioContinuityGuard;

namespace {

constexpr uint32_t kWidth = 160;
constexpr uint32_t kHeight = 120;
constexpr int kFps = 30;
constexpr GstClockTime kRunTimeout = 20 * GST_SECOND;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run the pipeline several times slower: the launch text's leaky queues then
// drop pictures and KLV packets, and the end of stream may come after the stop's 1 s bound
// (the last segment is then cut: the stop does not wait longer).
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

using LogCapture = algo_test::LogCapture;

std::string allLines() {
  std::string out;
  for (const std::string& line : LogCapture::taken()) out += line + "\n";
  return out;
}

uint64_t steadyNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// The times the recording's input queue (the leaky one between the pictures' appsrc and the
// encoder, which a starved encoder makes drop) was full when a picture came, while it lives:
// every picture it drops is one of them. A picture lost anywhere else is the recorder's fault.
class InputQueueOverruns {
 public:
  InputQueueOverruns() {
    // The queue's type exists once its plugin is loaded (a cached registry loads none).
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    signal_ = g_signal_lookup("overrun", G_OBJECT_TYPE(queue));
    gst_object_unref(queue);
    hook_ = g_signal_add_emission_hook(signal_, 0, &InputQueueOverruns::seen, this, nullptr);
  }
  ~InputQueueOverruns() { g_signal_remove_emission_hook(signal_, hook_); }
  InputQueueOverruns(const InputQueueOverruns&) = delete;
  InputQueueOverruns& operator=(const InputQueueOverruns&) = delete;
  uint64_t count() const { return count_.load(); }

 private:
  static gboolean seen(GSignalInvocationHint*, guint, const GValue* values, gpointer self) {
    GstElement* queue = GST_ELEMENT(g_value_get_object(&values[0]));
    if (GstPad* sink = gst_element_get_static_pad(queue, "sink")) {
      if (GstPad* peer = gst_pad_get_peer(sink)) {
        GstElement* upstream = gst_pad_get_parent_element(peer);
        if (upstream != nullptr) {
          gchar* name = gst_element_get_name(upstream);
          if (std::string(name) == "mysrc") static_cast<InputQueueOverruns*>(self)->count_ += 1;
          g_free(name);
          gst_object_unref(upstream);
        }
        gst_object_unref(peer);
      }
      gst_object_unref(sink);
    }
    return TRUE;
  }

  guint signal_ = 0;
  gulong hook_ = 0;
  std::atomic<uint64_t> count_{0};
};

// Pictures from a pool, as the capture makes them; every keep-alive handed to the recorder is
// counted when it is released.
class PictureSource {
 public:
  PictureSource() {
    vision::VisionPicturePoolConfig config;
    config.capacity = 16;
    config.name = "recorder_test";
    configured_ = pool_.configure(kWidth, kHeight, config);
  }
  bool configured() const { return configured_; }

  std::shared_ptr<vision::VisionPicture> next(int index) {
    auto picture = pool_.acquireWritable();
    if (!picture) return picture;
    uint8_t* luma = picture->lumaData();
    for (uint32_t y = 0; y < kHeight; ++y) {
      std::fill(luma + static_cast<size_t>(y) * picture->pitch(),
                luma + static_cast<size_t>(y) * picture->pitch() + kWidth,
                static_cast<uint8_t>((y + static_cast<uint32_t>(index) * 3) & 0xFF));
    }
    uint8_t* chroma = picture->chromaData();
    std::fill(chroma, chroma + static_cast<size_t>(picture->pitch()) * kHeight / 2, 128);
    picture->setTimestamp(steadyNs());
    return picture;
  }

  std::shared_ptr<void> keepAlive(std::shared_ptr<vision::VisionPicture> picture) {
    created_ += 1;
    vision::VisionPicture* raw = picture.get();
    return std::shared_ptr<void>(raw, [this, picture](void*) mutable {
      released_ += 1;
      picture.reset();
    });
  }
  // Pushes `count` pictures at about 30 fps, as long as `more(i)` (after picture i) says so.
  void pushEach(GstRecorder& recorder, int count, const std::function<bool(int)>& more) {
    for (int i = 0; i < count; ++i) {
      auto picture = next(i);
      vision::FrameExportHandle handle;
      if (picture && picture->exportFrame(handle)) {
        recorder.pushVideoFrame(handle, picture->getTimestamp(), 0, keepAlive(picture));
      }
      if (!more(i)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
    }
  }
  void push(GstRecorder& recorder, int count) {
    pushEach(recorder, count, [](int) { return true; });
  }
  int created() const { return created_.load(); }
  int released() const { return released_.load(); }

 private:
  vision::VisionPicturePool pool_;
  bool configured_ = false;
  std::atomic<int> created_{0};
  std::atomic<int> released_{0};
};

// What a test pipeline with tsdemux finds in one segment.
struct Demuxed {
  std::map<std::string, std::vector<GstClockTime>> pts;  // per caps name, in arrival order
  std::vector<std::vector<uint8_t>> klv;
  std::string error;

  size_t count(const std::string& caps) const {
    auto it = pts.find(caps);
    return it == pts.end() ? 0 : it->second.size();
  }
};

struct DemuxContext {
  GstElement* pipeline = nullptr;
  Demuxed* out = nullptr;
  std::mutex mutex;
};

GstFlowReturn onDemuxedSample(GstAppSink* sink, gpointer user) {
  auto* ctx = static_cast<DemuxContext*>(user);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_OK;
  GstCaps* caps = gst_sample_get_caps(sample);
  const std::string name = caps ? gst_structure_get_name(gst_caps_get_structure(caps, 0)) : "?";
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  std::lock_guard<std::mutex> lock(ctx->mutex);
  ctx->out->pts[name].push_back(GST_BUFFER_PTS(buffer));
  if (name == "meta/x-klv") {
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      ctx->out->klv.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void onDemuxPad(GstElement*, GstPad* pad, gpointer user) {
  auto* ctx = static_cast<DemuxContext*>(user);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", TRUE, nullptr);
  g_signal_connect(sink, "new-sample", G_CALLBACK(onDemuxedSample), ctx);
  gst_bin_add(GST_BIN(ctx->pipeline), sink);
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
  gst_element_sync_state_with_parent(sink);
}

std::string runToEos(GstElement* pipeline) {
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return "failed to start";
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg = gst_bus_timed_pop_filtered(
      bus, kRunTimeout, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  std::string error;
  if (msg == nullptr) {
    error = "timed out";
  } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    error = err != nullptr ? err->message : "error";
    g_clear_error(&err);
  }
  if (msg != nullptr) gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return error;
}

Demuxed demux(const fs::path& file) {
  Demuxed out;
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch("filesrc name=src ! tsdemux name=demux", &err);
  if (pipeline == nullptr || err != nullptr) {
    out.error = err ? err->message : "parse failed";
    g_clear_error(&err);
    return out;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  g_object_set(src, "location", file.c_str(), nullptr);
  gst_object_unref(src);
  DemuxContext ctx;
  ctx.pipeline = pipeline;
  ctx.out = &out;
  GstElement* demuxer = gst_bin_get_by_name(GST_BIN(pipeline), "demux");
  g_signal_connect(demuxer, "pad-added", G_CALLBACK(onDemuxPad), &ctx);
  gst_object_unref(demuxer);
  out.error = runToEos(pipeline);
  gst_object_unref(pipeline);
  return out;
}

// Frames decoded from the segment's video alone (it must start with a key frame).
int decodedFrames(const fs::path& file, bool h265) {
  const std::string text = "filesrc location=\"" + file.string() + "\" ! tsdemux ! " +
                           (h265 ? "h265parse ! avdec_h265" : "h264parse ! avdec_h264") +
                           " ! fakesink name=out signal-handoffs=true sync=false";
  GstElement* pipeline = gst_parse_launch(text.c_str(), nullptr);
  if (pipeline == nullptr) return -1;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  std::atomic<int> frames{0};
  g_signal_connect(sink, "handoff",
                   G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer user) {
                     static_cast<std::atomic<int>*>(user)->fetch_add(1);
                   }),
                   &frames);
  gst_object_unref(sink);
  const std::string error = runToEos(pipeline);
  gst_object_unref(pipeline);
  return error.empty() ? frames.load() : -1;
}

// Positions of the key frames among the segment's pictures (as the parser marks them).
std::vector<size_t> keyFramePositions(const fs::path& file, size_t& pictures) {
  const std::string text =
      "filesrc location=\"" + file.string() +
      "\" ! tsdemux ! h264parse ! fakesink name=out signal-handoffs=true sync=false";
  struct Seen {
    std::vector<size_t> keys;
    size_t count = 0;
  } seen;
  GstElement* pipeline = gst_parse_launch(text.c_str(), nullptr);
  if (pipeline == nullptr) return {};
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  g_signal_connect(sink, "handoff",
                   G_CALLBACK(+[](GstElement*, GstBuffer* buffer, GstPad*, gpointer user) {
                     auto* s = static_cast<Seen*>(user);
                     if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
                       s->keys.push_back(s->count);
                     }
                     s->count += 1;
                   }),
                   &seen);
  gst_object_unref(sink);
  runToEos(pipeline);
  gst_object_unref(pipeline);
  pictures = seen.count;
  return seen.keys;
}

bool strictlyIncreasing(const std::vector<GstClockTime>& times) {
  for (size_t i = 1; i < times.size(); ++i) {
    if (!GST_CLOCK_TIME_IS_VALID(times[i]) || times[i] <= times[i - 1]) return false;
  }
  return true;
}

// The first times out of order and their neighbours, for a failure message.
std::string timesAround(const std::vector<GstClockTime>& times) {
  for (size_t i = 1; i < times.size(); ++i) {
    if (GST_CLOCK_TIME_IS_VALID(times[i]) && times[i] > times[i - 1]) continue;
    std::string out = " at " + std::to_string(i) + " of " + std::to_string(times.size()) + ":";
    for (size_t j = i > 2 ? i - 2 : 0; j < std::min(times.size(), i + 3); ++j) {
      out += " " +
             (GST_CLOCK_TIME_IS_VALID(times[j]) ? std::to_string(times[j]) : std::string("none"));
    }
    return out;
  }
  return "";
}

using payload_test::waitUntil;

// A KLV packet carrying the frame number, so that order and losses show in the files.
std::vector<uint8_t> klvFor(uint32_t frame) {
  return {0x06,
          0x0E,
          0x2B,
          0x34,
          0x02,
          0x0B,
          0x01,
          0x01,
          0x0E,
          0x01,
          0x03,
          0x01,
          0x01,
          0x00,
          0x00,
          0x00,
          0x06,
          0x41,
          0x04,
          static_cast<uint8_t>(frame >> 24),
          static_cast<uint8_t>(frame >> 16),
          static_cast<uint8_t>(frame >> 8),
          static_cast<uint8_t>(frame)};
}

uint32_t frameOf(const std::vector<uint8_t>& klv) {
  if (klv.size() < 23) return 0;
  return (uint32_t{klv[19]} << 24) | (uint32_t{klv[20]} << 16) | (uint32_t{klv[21]} << 8) | klv[22];
}

// The pictures a test fed: capture stamp of each frame number the recorder took, the running
// time the recorder's rule gives it (a picture stamped within 1 ms of the one before goes 1 ms
// after it, and the later ones keep the shift: a loaded machine makes the feeding loops catch
// up so), and which of them were given a packet.
struct FedPictures {
  std::map<uint32_t, uint64_t> stamps;
  std::map<uint32_t, int64_t> times;
  std::set<uint32_t> withPacket;
  std::shared_ptr<GstRecorder::MonotoneClock> clock =
      std::make_shared<GstRecorder::MonotoneClock>();

  void taken(uint32_t frame, uint64_t stamp) {
    stamps[frame] = stamp;
    times[frame] = GstRecorder::to_running_time(stamp, *clock);
  }
};

// The KLV of recorded segments as an analyst checks it with ffprobe: every packet lies exactly
// on the PTS of a picture of its segment, that picture is its own (times between packets are
// those between their pictures' capture stamps, to the 90 kHz tick of MPEG-TS), and every picture
// in the files that was given a packet has it. Pictures the pipeline dropped (a starved encoder)
// take their packet with them. A stop cut short (no end of stream within its wait) may leave the
// pictures after the last packet written without theirs: the muxer writes a sparse stream later.
void expectKlvOnItsPictures(const std::vector<recorder_test::Probed>& segments,
                            const FedPictures& fed, bool cut = false) {
  constexpr double kTick = 25e-6;    // seconds
  std::map<uint32_t, double> klvAt;  // frame -> PTS of its packet
  std::vector<double> video;
  uint32_t previous = 0;
  for (size_t s = 0; s < segments.size(); ++s) {
    SCOPED_TRACE("segment " + std::to_string(s));
    const recorder_test::Probed& probed = segments[s];
    ASSERT_EQ(probed.error, "");
    video.insert(video.end(), probed.videoPts.begin(), probed.videoPts.end());
    for (size_t k = 0; k < probed.klv.size(); ++k) {
      ASSERT_EQ(probed.klv[k].size(), 23u) << "only the packets fed, nothing in their place";
      const uint32_t frame = frameOf(probed.klv[k]);
      EXPECT_TRUE(klvAt.empty() || frame > previous) << "frame " << frame << " after " << previous;
      previous = frame;
      EXPECT_TRUE(fed.withPacket.count(frame))
          << "packet of frame " << frame << " without its picture";
      const double pts = probed.klvPts[k];
      EXPECT_TRUE(std::any_of(probed.videoPts.begin(), probed.videoPts.end(),
                              [&](double v) { return std::abs(v - pts) < 1e-6; }))
          << "packet of frame " << frame << " at " << pts
          << " s is not on a picture of its segment";
      klvAt[frame] = pts;
    }
  }
  ASSERT_FALSE(klvAt.empty());
  const uint32_t anchor = klvAt.begin()->first;
  const auto relative = [&](uint32_t frame) {
    return static_cast<double>(fed.times.at(frame) - fed.times.at(anchor)) / 1e9;
  };
  for (const auto& [frame, pts] : klvAt) {
    ASSERT_TRUE(fed.times.count(frame));
    EXPECT_NEAR(pts - klvAt.at(anchor), relative(frame), kTick) << "frame " << frame;
  }
  // Each picture in the files is found by its time; the ones given a packet have it.
  size_t withPacketInFiles = 0;
  for (double v : video) {
    const double at = v - klvAt.at(anchor);
    const auto match = std::find_if(fed.times.begin(), fed.times.end(), [&](const auto& entry) {
      return std::abs(relative(entry.first) - at) < 4 * kTick;
    });
    ASSERT_NE(match, fed.times.end()) << "a picture at " << at << " s that was not fed";
    if (fed.withPacket.count(match->first) == 0) continue;
    if (cut && match->first > klvAt.rbegin()->first) continue;
    withPacketInFiles += 1;
    EXPECT_TRUE(klvAt.count(match->first))
        << "frame " << match->first << " is in the files without its packet";
  }
  EXPECT_EQ(withPacketInFiles, klvAt.size());
}

class RecorderPipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    // The first log line installs rclcpp's own output handler: before any capture.
    RCLCPP_INFO(rclcpp::get_logger("video_recorder_pipeline_test"), "logging ready");
  }
  void SetUp() override { dir_ = recorder_test::makeTestFolder("recorder_pipe"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Pushes what a recorder node pushes, at 30 fps for `frames` pictures: each picture taken
  // with its packet.
  struct Fed {
    int accepted = 0;
    int klvPushed = 0;
    uint32_t lastKlvFrame = 0;
    int audioPushed = 0;
    FedPictures pictures;
  };
  Fed feed(GstRecorder& recorder, PictureSource& source, int frames) {
    Fed fed;
    AudioContinuityGuard guard;
    guard.prime(48000, 1, 20000000);
    guard.setFallbackBitrate(32000);
    auto next = Clock::now();
    for (int i = 0; i < frames; ++i) {
      auto picture = source.next(i);
      vision::FrameExportHandle handle;
      if (picture && picture->exportFrame(handle)) {
        const uint64_t t = picture->getTimestamp();
        if (recorder.pushVideoFrame(handle, t, 0, source.keepAlive(picture))) {
          fed.accepted += 1;
          recorder.pushInfoTS(klvFor(static_cast<uint32_t>(i)), t);
          fed.klvPushed += 1;
          fed.lastKlvFrame = static_cast<uint32_t>(i);
          fed.pictures.taken(static_cast<uint32_t>(i), t);
          fed.pictures.withPacket.insert(static_cast<uint32_t>(i));
          for (const auto& frame : guard.makeFallbackUntil(t, 8, Clock::now())) {
            if (!recorder.parserFlowing()) break;
            recorder.pushAudioOpus(frame.data, frame.pts, frame.duration, frame.sampleRate,
                                   frame.channels);
            fed.audioPushed += 1;
          }
        }
      }
      next += std::chrono::nanoseconds(1000000000LL / kFps);
      std::this_thread::sleep_until(next);
    }
    return fed;
  }

  fs::path dir_;
};

TEST_F(RecorderPipeline, SegmentsDemuxDecodeAndProbeOnTheirOwn) {
  LogCapture log;
  PictureSource source;
  ASSERT_TRUE(source.configured());
  for (const char* codec : {"h264", "h265"}) {
    SCOPED_TRACE(codec);
    const bool h265 = std::string(codec) == "h265";
    // The x265 stand-in sends the stream headers twice in its first access unit, and h265parse
    // now and then hands the first copy on as a buffer of its own (a real encoder sends them
    // once): one video buffer more than pictures, which decodes to nothing.
    const int headerOnly = h265 ? 1 : 0;
    const std::string prefix = (dir_ / codec / "rec_").string();
    GstRecorder recorder;
    const InputQueueOverruns overruns;
    ASSERT_TRUE(recorder.start(prefix, 1, codec, 1000000, 1, true, true)) << allLines();
    ASSERT_TRUE(waitUntil([&] { return recorder.running(); }, std::chrono::seconds(2)));

    const Fed fed = feed(recorder, source, 105);  // 3.5 s
    recorder.requestKeyFrame();
    // Pictures are taken once the pipeline runs. A starved pipeline refuses some (its source's
    // queue is full: 31 of 105 at a load of 200 on 15 cores), one that stopped asking for data
    // would refuse nearly all.
    EXPECT_GT(fed.accepted * 2, 105) << "pictures are taken once the pipeline runs";
    EXPECT_EQ(fed.klvPushed, fed.accepted);
    EXPECT_GT(fed.audioPushed, fed.accepted / 2) << "audio follows the pictures";

    const auto stopStart = Clock::now();
    recorder.stop();
    const auto stopTime = Clock::now() - stopStart;
    EXPECT_LT(stopTime, std::chrono::seconds(3));
    const bool cut = LogCapture::contains("EOS timeout");
    EXPECT_FALSE(cut && !kSlowBuild) << "the muxer finished the last segment";
    EXPECT_TRUE(LogCapture::contains("force-key-unit envoyé: 1"));
    EXPECT_TRUE(LogCapture::contains("force-key-unit sent: 1"));
    EXPECT_EQ(source.released(), source.created()) << "every keep-alive released once";

    const auto segments = video_recorder::time::recordingFilesForPrefix(prefix);
    ASSERT_GE(segments.size(), 3u) << "3.5 s split every second\n" << allLines();
    EXPECT_EQ(segments.front().path.filename(), "rec_00000.ts");
    size_t video = 0;
    size_t klv = 0;
    size_t audio = 0;
    std::vector<uint32_t> klvFrames;
    std::vector<recorder_test::Probed> probed;
    const std::string videoCaps = h265 ? "video/x-h265" : "video/x-h264";
    // Segments still being finished when the stop's bound cut the stream may be unreadable.
    size_t complete = segments.size();
    if (cut) {
      complete = 0;
      while (complete < segments.size() && fs::file_size(segments[complete].path) > 0 &&
             demux(segments[complete].path).error.empty()) {
        ++complete;
      }
      EXPECT_GE(complete, 2u);
    }
    for (size_t i = 0; i < complete; ++i) {
      const auto& segment = segments[i];
      SCOPED_TRACE(segment.path.filename().string());
      EXPECT_EQ(segment.index, static_cast<int32_t>(i));
      const Demuxed content = demux(segment.path);
      EXPECT_EQ(content.error, "");
      EXPECT_GT(content.count(videoCaps), 0u);
      if (i == 0) {
        EXPECT_GT(content.count("meta/x-klv"), 0u);
        EXPECT_GT(content.count("audio/x-opus"), 0u);
      }
      audio += content.count("audio/x-opus");
      for (const auto& [caps, times] : content.pts) {
        EXPECT_TRUE(strictlyIncreasing(times)) << caps << timesAround(times);
      }
      video += content.count(videoCaps);
      klv += content.klv.size();
      for (const auto& packet : content.klv) klvFrames.push_back(frameOf(packet));
      probed.push_back(recorder_test::probeSegment(segment.path));
      const int decoded = decodedFrames(segment.path, h265);
      EXPECT_LE(decoded, static_cast<int>(content.count(videoCaps)));
      EXPECT_GE(decoded + headerOnly, static_cast<int>(content.count(videoCaps)))
          << "decodable without the previous segment";
      const std::string streams = recorder_test::commandOutput(
          "ffprobe -v error -show_entries stream=codec_name,codec_type -of csv=p=0 '" +
          segment.path.string() + "' 2>&1");
      EXPECT_NE(streams.find(h265 ? "hevc,video" : "h264,video"), std::string::npos) << streams;
      EXPECT_NE(streams.find("klv,data"), std::string::npos) << streams;
      EXPECT_NE(streams.find("opus,audio"), std::string::npos) << streams;
    }
    // Every picture's packet on its picture, from the first picture on (a packet is written
    // once its picture has left the encoder, whenever it was pushed). The launch text's leaky
    // queue may drop pictures when the machine starves the encoder (the sanitizer builds under
    // load): their packets go with them. The packet of the last picture is in the last segment
    // only when the end of stream finished it.
    expectKlvOnItsPictures(probed, fed.pictures, cut);
    ASSERT_FALSE(klvFrames.empty());
    if (!cut) {
      EXPECT_EQ(klvFrames.back(), fed.lastKlvFrame) << "the last segment is complete";
    }
    EXPECT_LE(klv, static_cast<size_t>(fed.klvPushed));
    EXPECT_LE(video, static_cast<size_t>(fed.accepted + headerOnly));
    EXPECT_GT(audio, 0u);
    // Every picture taken is in the file but those the input queue dropped (a loaded machine's
    // encoder falls behind: 144 of 288 at a load of 170 on 15 cores); nothing is lost after the
    // encoder. The queue's drops are counted by its own reports of being full.
    const uint64_t encoded = recorder.picturesEncoded();
    if (!cut) {
      EXPECT_EQ(video, encoded) << "pictures out of the encoder that are not in the file";
    }
    EXPECT_LE(static_cast<uint64_t>(fed.accepted), encoded + overruns.count())
        << fed.accepted << " pictures taken, " << encoded << " out of the encoder, the input "
        << "queue was full " << overruns.count() << " times: pictures lost elsewhere";
    if (!kSlowBuild) {
      // A quarter of the pictures at least, so that the pairing above means something.
      EXPECT_GE(video * 4, static_cast<size_t>(fed.accepted));
      EXPECT_GE(audio * 4, static_cast<size_t>(fed.audioPushed) * 3);
    }
    if (HasFailure()) {
      std::string sizes;
      for (const auto& segment : segments) {
        sizes += segment.path.filename().string() + " " +
                 std::to_string(fs::file_size(segment.path)) + "\n";
      }
      ADD_FAILURE() << sizes << allLines();
    }
  }
}

// Gaps in the input (a paused camera, a picture lost before the recorder) leave every stream on
// the pictures' time line: each packet on its own picture's PTS, late packets included, nothing
// for a picture that had none or never came, and audio made with a picture starts at that
// picture's time.
TEST_F(RecorderPipeline, GapsInTheInputKeepEveryStreamOnItsPicture) {
  LogCapture log;
  PictureSource source;
  ASSERT_TRUE(source.configured());
  const std::string prefix = (dir_ / "rec_").string();
  GstRecorder recorder;
  const InputQueueOverruns overruns;
  ASSERT_TRUE(recorder.start(prefix, 1, "h264", 500000, 1, true, true));
  AudioContinuityGuard guard;
  guard.prime(48000, 1, 20000000);
  guard.setFallbackBitrate(32000);

  FedPictures fed;
  std::deque<std::pair<uint32_t, uint64_t>> late;  // packets that come 5 pictures after theirs
  uint64_t firstAudioPts = 0;  // capture-clock time of the first audio frame taken
  size_t toldNone = 0;         // pictures the caller said have no packet
  const auto tellPacket = [&](uint32_t frame, uint64_t stamp) {
    recorder.pushInfoTS(klvFor(frame), stamp);
    fed.withPacket.insert(frame);
  };
  auto next = Clock::now();
  for (uint32_t i = 0; i < 150; ++i) {
    if (i == 40) next += std::chrono::milliseconds(500);  // the camera pauses
    if (i == 100) next += std::chrono::milliseconds(1000);
    std::this_thread::sleep_until(next);
    next += std::chrono::nanoseconds(1000000000LL / kFps);
    auto picture = source.next(static_cast<int>(i));
    vision::FrameExportHandle handle;
    ASSERT_TRUE(picture && picture->exportFrame(handle));
    const uint64_t t = picture->getTimestamp();
    if (i == 60) {
      // Lost before the recorder; its packet comes all the same.
      recorder.pushInfoTS(klvFor(i), t);
      continue;
    }
    if (!recorder.pushVideoFrame(handle, t, 0, source.keepAlive(picture))) continue;
    fed.taken(i, t);
    if (i % 7 == 3) {
      recorder.pushInfoTS({}, t);  // this picture has no packet
      toldNone += 1;
    } else if (i >= 70 && i < 90) {
      late.emplace_back(i, t);
    } else if (i != 120) {  // nothing is ever said about 120: it gets none after 700 ms of video
      tellPacket(i, t);
    }
    while (!late.empty() && late.front().first + 5 <= i) {
      tellPacket(late.front().first, late.front().second);
      late.pop_front();
    }
    for (const auto& frame : guard.makeFallbackUntil(t, 8, Clock::now())) {
      if (!recorder.parserFlowing()) break;
      if (firstAudioPts == 0) firstAudioPts = frame.pts;
      recorder.pushAudioOpus(frame.data, frame.pts, frame.duration, frame.sampleRate,
                             frame.channels);
    }
  }
  // The stop is not what this case is about: the encoder first puts out every picture it took
  // (a sanitizer build falls seconds behind the feeder, and the end of stream would then miss
  // the stop's 1 s wait behind them).
  ASSERT_TRUE(
      waitUntil([&] { return recorder.picturesEncoded() + overruns.count() >= fed.stamps.size(); },
                std::chrono::seconds(60)))
      << recorder.picturesEncoded() << " of " << fed.stamps.size() << " pictures encoded, "
      << overruns.count() << " dropped by the input queue";
  recorder.stop();
  ASSERT_FALSE(kSlowBuild && LogCapture::contains("EOS timeout")) << "a cut stream proves nothing";
  const GstRecorder::KlvCounts counts = recorder.klvCounts();
  EXPECT_GE(counts.dropped, 1u) << "the packet of the lost picture";

  std::vector<recorder_test::Probed> segments;
  std::vector<double> video;
  std::vector<double> audio;
  for (const auto& segment : video_recorder::time::recordingFilesForPrefix(prefix)) {
    segments.push_back(recorder_test::probeSegment(segment.path));
    const recorder_test::Probed& probed = segments.back();
    ASSERT_EQ(probed.error, "") << segment.path << ": " << fs::file_size(segment.path) << " bytes\n"
                                << allLines();
    video.insert(video.end(), probed.videoPts.begin(), probed.videoPts.end());
    audio.insert(audio.end(), probed.audioPts.begin(), probed.audioPts.end());
  }
  // Under a heavy load the end of stream can miss the stop's wait: the stop cuts the last
  // segment short, which must still read, its packets on their pictures.
  expectKlvOnItsPictures(segments, fed, LogCapture::contains("EOS timeout"));
  ASSERT_FALSE(video.empty());
  // Each picture said to have none, and 120, is counted without one, unless the pipeline
  // dropped it (a starved encoder's leaky input queue).
  ASSERT_GE(fed.stamps.size(), video.size());
  EXPECT_GE(counts.none + (fed.stamps.size() - video.size()), toldNone + 1)
      << fed.stamps.size() - video.size() << " pictures dropped";
  EXPECT_EQ(counts.late, 0u);
  // The pauses are in the video's times, as long as they were: as long as between the stamps
  // fed (a feeder held up on a loaded machine catches up, and its pause is shorter than
  // planned: 0.6 s instead of 1 s once). A picture dropped on the way only lengthens a gap.
  const auto largestGaps = [](std::vector<double> times) {
    std::sort(times.begin(), times.end());
    std::vector<double> gaps;
    for (size_t k = 1; k < times.size(); ++k) gaps.push_back(times[k] - times[k - 1]);
    std::sort(gaps.rbegin(), gaps.rend());
    return gaps;
  };
  std::vector<double> fedTimes;
  for (const auto& [frame, stamp] : fed.stamps) {
    fedTimes.push_back(static_cast<double>(stamp) / 1e9);
  }
  const std::vector<double> fedGaps = largestGaps(fedTimes);
  const std::vector<double> gaps = largestGaps(video);
  ASSERT_GE(gaps.size(), 2u);
  ASSERT_GE(fedGaps.size(), 2u);
  EXPECT_GE(fedGaps[1], 0.3) << "the feeder's pauses";
  EXPECT_GE(gaps[0], fedGaps[0] - 0.002);
  EXPECT_GE(gaps[1], fedGaps[1] - 0.002);
  // Audio on the same time line (its frames continue the pictures' capture times): its first
  // frame where its time puts it among the pictures (measured from a packet, which lies on its
  // picture), the rest within the pictures' span.
  ASSERT_FALSE(audio.empty());
  ASSERT_NE(firstAudioPts, 0u);
  const auto anchor = std::find_if(segments.begin(), segments.end(),
                                   [](const recorder_test::Probed& p) { return !p.klv.empty(); });
  ASSERT_NE(anchor, segments.end());
  const uint32_t anchorFrame = frameOf(anchor->klv.front());
  EXPECT_NEAR(audio.front() - anchor->klvPts.front(),
              (static_cast<double>(firstAudioPts - fed.stamps.begin()->second) -
               static_cast<double>(fed.times.at(anchorFrame))) /
                  1e9,
              25e-6);
  EXPECT_GE(audio.front() + 0.001, video.front());
  EXPECT_LE(audio.back(), video.back() + 0.2);
  EXPECT_EQ(source.released(), source.created());
}

// A starved encoder puts out a second of video in a burst: the packet of a picture in that
// burst, on its way from the KLV producer, is not yet late. It is written on its picture; a
// packet that does come late is counted and logged, never lost without a word.
TEST_F(RecorderPipeline, APacketOnItsWayWhileTheEncoderBurstsIsWrittenOnItsPicture) {
  constexpr uint32_t kHeld = 8;    // the picture whose packet is on its way
  constexpr uint32_t kBurst = 45;  // pictures pushed at once after it: 1.5 s of video
  bool tried = false;
  // The launch text's leaky queue may drop the held picture itself on a loaded machine: the
  // case is then tried again.
  for (int attempt = 0; attempt < 3 && !tried; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    LogCapture log;
    PictureSource source;
    ASSERT_TRUE(source.configured());
    const std::string prefix = (dir_ / ("burst" + std::to_string(attempt)) / "rec_").string();
    GstRecorder recorder;
    ASSERT_TRUE(recorder.start(prefix, 100, "h264", 500000, 1, true, false));
    // Capture stamps of a camera 33 ms apart, all in the past: a backlog the recorder catches
    // up with.
    const uint64_t t0 = steadyNs() - 5000000000ULL;
    FedPictures fed;
    Clock::time_point heldPushedAt;
    uint64_t heldStamp = 0;
    auto next = Clock::now();
    for (uint32_t i = 0; i <= kHeld + kBurst; ++i) {
      if (i <= kHeld) {
        std::this_thread::sleep_until(next);  // a camera's pace up to the held picture
        next += std::chrono::nanoseconds(1000000000LL / kFps);
      }
      auto picture = source.next(static_cast<int>(i));
      ASSERT_TRUE(picture);
      const uint64_t t = t0 + i * (1000000000ULL / kFps);
      picture->setTimestamp(t);
      vision::FrameExportHandle handle;
      ASSERT_TRUE(picture->exportFrame(handle));
      // Up to the held picture each one is taken (the first once the pipeline runs). Each one
      // goes in once the encoder has put out the one before, so that its leaky input queue
      // drops none: the burst is as fast as the encoder.
      const uint64_t out = recorder.picturesEncoded();
      bool taken = false;
      if (i <= kHeld) {
        taken = waitUntil(
            [&] { return recorder.pushVideoFrame(handle, t, 0, source.keepAlive(picture)); },
            std::chrono::seconds(10));
        ASSERT_TRUE(taken) << "picture " << i;
      } else {
        taken = recorder.pushVideoFrame(handle, t, 0, source.keepAlive(picture));
      }
      // (The parser hands a key frame on with the picture after it: a short bound in the burst.)
      if (taken) {
        waitUntil([&] { return recorder.picturesEncoded() > out; },
                  i <= kHeld ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(50));
      }
      if (!taken) continue;
      fed.taken(i, t);
      if (i == kHeld) {
        heldPushedAt = Clock::now();
        heldStamp = t;
      } else {
        recorder.pushInfoTS(klvFor(i), t);
        fed.withPacket.insert(i);
      }
    }
    ASSERT_NE(heldStamp, 0u);
    // The burst has left the encoder: more than 700 ms of video after the held picture.
    ASSERT_TRUE(waitUntil([&] { return recorder.picturesEncoded() >= kHeld + 1 + 25; },
                          std::chrono::seconds(20)))
        << recorder.picturesEncoded() << " pictures out of the encoder";
    const auto packetAt = Clock::now();
    recorder.pushInfoTS(klvFor(kHeld), heldStamp);
    const bool late = packetAt - heldPushedAt >= std::chrono::milliseconds(700);
    recorder.stop();
    const GstRecorder::KlvCounts counts = recorder.klvCounts();

    std::vector<recorder_test::Probed> segments;
    for (const auto& segment : video_recorder::time::recordingFilesForPrefix(prefix)) {
      segments.push_back(recorder_test::probeSegment(segment.path));
    }
    ASSERT_EQ(segments.size(), 1u);
    const recorder_test::Probed& probed = segments.front();
    ASSERT_EQ(probed.error, "");
    // The held picture is in the file when a picture lies 33 ms after the packet before it.
    double before = -1;
    for (size_t k = 0; k < probed.klv.size(); ++k) {
      if (frameOf(probed.klv[k]) < kHeld) before = probed.klvPts[k];
    }
    ASSERT_GE(before, 0) << "no packet before the held picture's";
    const double heldTime =
        before + static_cast<double>(fed.times.at(kHeld) - fed.times.at(kHeld - 1)) / 1e9;
    if (!std::any_of(probed.videoPts.begin(), probed.videoPts.end(),
                     [&](double v) { return std::abs(v - heldTime) < 1e-3; })) {
      continue;  // the held picture was dropped before the encoder
    }
    tried = true;
    const bool written = std::any_of(probed.klv.begin(), probed.klv.end(),
                                     [&](const auto& packet) { return frameOf(packet) == kHeld; });
    std::printf(
        "the held picture's packet came %lld ms after it (%s), %s\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(packetAt - heldPushedAt).count()),
        late ? "late" : "in time", written ? "written" : "not written");
    if (!late) {
      EXPECT_TRUE(written) << "a packet on its way while 1.5 s of video left the encoder";
    }
    if (written) {
      EXPECT_EQ(counts.late, 0u);
      fed.withPacket.insert(kHeld);
      expectKlvOnItsPictures(segments, fed);
    } else {
      // Given up once it was late by both clocks: the recorder says so.
      EXPECT_EQ(counts.late, 1u);
      EXPECT_TRUE(LogCapture::contains("1 recorded picture(s) without their KLV packet"));
    }
    if (HasFailure()) ADD_FAILURE() << allLines();
  }
  EXPECT_TRUE(tried) << "the held picture never reached the file";
}

TEST_F(RecorderPipeline, CodecTextsChooseTheEncoder) {
  const struct {
    const char* codec;
    const char* encoder;
  } cases[] = {{"h264", "vpuenc_h264"},     {"av1", "vpuenc_h264"},  {"mjpeg", "vpuenc_h264"},
               {"anything", "vpuenc_h264"}, {"h265", "vpuenc_hevc"}, {"HEVC", "vpuenc_hevc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    LogCapture log;
    GstRecorder recorder;
    ASSERT_TRUE(
        recorder.start((dir_ / c.codec / "rec_").string(), 1, c.codec, 500000, 1, false, false));
    EXPECT_TRUE(LogCapture::contains(std::string("name=enc gop-size=15 bitrate=500")));
    EXPECT_TRUE(LogCapture::contains(std::string("! ") + c.encoder + " name=enc")) << allLines();
    recorder.stop();
  }
}

TEST_F(RecorderPipeline, SecondStartIsRefusedAndAStoppedRecorderStartsAgain) {
  LogCapture log;
  GstRecorder recorder;
  const std::string prefix = (dir_ / "rec_").string();
  ASSERT_TRUE(recorder.start(prefix, 1, "h264", 500000, 1, true, false));
  EXPECT_FALSE(recorder.start(prefix + "b", 1, "h264", 500000, 1, true, false));
  EXPECT_TRUE(LogCapture::contains("[Recorder] already running"));
  recorder.stop();
  recorder.stop();  // idle: nothing happens
  ASSERT_TRUE(recorder.start(prefix, 1, "h264", 500000, 1, true, false));
  recorder.stop();
}

TEST_F(RecorderPipeline, RecordingWithoutVideoFlushesAtOnce) {
  LogCapture log;
  GstRecorder recorder;
  ASSERT_TRUE(recorder.start((dir_ / "rec_").string(), 1, "h264", 500000, 1, true, true));
  recorder.pushInfoTS(klvFor(1), steadyNs());  // refused: no video has flowed
  const auto start = Clock::now();
  recorder.stop();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900)) << "no end-of-stream wait";
  EXPECT_TRUE(LogCapture::contains("flushing pipeline before NULL"));
  EXPECT_FALSE(LogCapture::contains("EOS timeout"));
  EXPECT_TRUE(LogCapture::contains("arrêté"));
}

// The segment names are printf formats inside splitmuxsink: a "%" of the prefix is a character
// of the name, never a conversion (which would crash the process, or write memory with "%n").
TEST_F(RecorderPipeline, APercentInThePrefixIsPartOfTheNames) {
  PictureSource source;
  ASSERT_TRUE(source.configured());
  const std::string prefix = (dir_ / "50%_%s%n" / "rec_%d%%_").string();
  GstRecorder recorder;
  ASSERT_TRUE(recorder.start(prefix, 1, "h264", 500000, 1, false, false));
  source.push(recorder, 45);
  recorder.stop();
  const auto segments = video_recorder::time::recordingFilesForPrefix(prefix);
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments.front().path.string(), prefix + "00000.ts");
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) files += entry.is_regular_file();
  EXPECT_EQ(files, segments.size()) << "every segment under the prefix's own name";
  EXPECT_TRUE(demux(segments.front().path).error.empty());
}

TEST_F(RecorderPipeline, BusErrorIsReportedByTheStop) {
  LogCapture log;
  PictureSource source;
  ASSERT_TRUE(source.configured());
  // The segments' folder cannot exist: a regular file stands where it should be.
  std::ofstream(dir_ / "not_a_folder") << "x";
  GstRecorder recorder;
  ASSERT_TRUE(
      recorder.start((dir_ / "not_a_folder" / "rec_").string(), 1, "h264", 500000, 1, true, false));
  EXPECT_TRUE(LogCapture::contains("g_mkdir_with_parents"));
  source.pushEach(recorder, 90, [&](int) {
    return !(recorder.parserFlowing() && LogCapture::contains("[GstBus] ERROR"));
  });
  ASSERT_TRUE(recorder.parserFlowing());
  ASSERT_TRUE(
      waitUntil([] { return LogCapture::contains("[GstBus] ERROR"); }, std::chrono::seconds(3)));
  recorder.stop();
  EXPECT_TRUE(LogCapture::contains("EOS wait got ERROR: ")) << allLines();
  EXPECT_TRUE(LogCapture::contains("flushing pipeline before NULL"));
  EXPECT_EQ(source.released(), source.created());
}

// A write that fails (a full disk; here a file size limit on this process) is a bus error: the
// stop takes its error path, which flushes the pipeline before NULL. The segment keeps what was
// written before the error, readable by standard tools (a flush reaching the file sink would seek
// back and truncate it to nothing).
TEST_F(RecorderPipeline, AStopOnAWriteErrorKeepsWhatTheSegmentHeld) {
  LogCapture log;
  PictureSource source;
  ASSERT_TRUE(source.configured());
  constexpr rlim_t kLimit = 48 * 1024;
  struct rlimit unlimited {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  ASSERT_TRUE(unlimited.rlim_max == RLIM_INFINITY || unlimited.rlim_max > kLimit);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG
  struct rlimit limited = unlimited;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::string prefix = (dir_ / "rec_").string();
  GstRecorder recorder;
  const bool started = recorder.start(prefix, 100, "h264", 500000, 1, false, false);
  bool failed = false;
  if (started) {
    source.pushEach(recorder, 600, [](int) { return !LogCapture::contains("[GstBus] ERROR"); });
    failed =
        waitUntil([] { return LogCapture::contains("[GstBus] ERROR"); }, std::chrono::seconds(3));
    recorder.stop();
  }
  setrlimit(RLIMIT_FSIZE, &unlimited);
  std::signal(SIGXFSZ, previousHandler);
  ASSERT_TRUE(started);
  ASSERT_TRUE(failed) << "the file size limit was never reached\n" << allLines();
  EXPECT_TRUE(LogCapture::contains("EOS wait got ERROR: "));
  EXPECT_TRUE(LogCapture::contains("flushing pipeline before NULL"));
  const auto segments = video_recorder::time::recordingFilesForPrefix(prefix);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_GE(fs::file_size(segments[0].path), kLimit / 2);
  const recorder_test::Probed probed = recorder_test::probeSegment(segments[0].path);
  EXPECT_EQ(probed.error, "");
  EXPECT_GE(probed.videoPackets, 10u);
  EXPECT_EQ(source.released(), source.created());
}

TEST_F(RecorderPipeline, KeyFrameRequestStartsANewGroupOfPictures) {
  PictureSource source;
  ASSERT_TRUE(source.configured());
  GstRecorder recorder;
  // One segment: the muxer asks for no key frames of its own.
  ASSERT_TRUE(recorder.start((dir_ / "rec_").string(), 100, "h264", 500000, 1, false, false));
  // A request that reaches the encoder on a picture that starts a group anyway leaves no mark:
  // a second one, a few pictures out of the encoder later, then falls inside a group.
  uint64_t encodedAtFirst = 0;
  bool second = false;
  source.pushEach(recorder, 60, [&](int i) {
    if (i == 30) {
      encodedAtFirst = recorder.picturesEncoded();
      recorder.requestKeyFrame();
    } else if (i > 30 && !second && recorder.picturesEncoded() >= encodedAtFirst + 3) {
      recorder.requestKeyFrame();
      second = true;
    }
    return true;
  });
  ASSERT_TRUE(second) << "the encoder put out " << recorder.picturesEncoded() - encodedAtFirst
                      << " pictures after the first request";
  recorder.stop();
  const auto segments = video_recorder::time::recordingFilesForPrefix((dir_ / "rec_").string());
  ASSERT_EQ(segments.size(), 1u);
  size_t pictures = 0;
  const std::vector<size_t> keys = keyFramePositions(segments[0].path, pictures);
  ASSERT_GT(pictures, 45u);
  // Groups of 15 pictures (the start's own request shortens the first ones), and one cut
  // short where a request came.
  bool cutShort = false;
  for (size_t k = 1; k < keys.size(); ++k) {
    cutShort = cutShort || (keys[k - 1] >= 15 && keys[k] - keys[k - 1] < 15);
  }
  EXPECT_TRUE(cutShort) << "key frames at " << ::testing::PrintToString(keys);
}

// With audio announced but none coming, the muxer holds the video back (it collects every
// stream up to the end of each group of pictures), and the encoder's input stays busy.
TEST_F(RecorderPipeline, KeyFrameRequestsNeverWaitForAStalledPipeline) {
  LogCapture log;
  PictureSource source;
  ASSERT_TRUE(source.configured());
  GstRecorder recorder;
  ASSERT_TRUE(recorder.start((dir_ / "rec_").string(), 1, "h264", 500000, 1, true, true));
  source.push(recorder, 120);
  ASSERT_TRUE(recorder.parserFlowing());
  auto request = std::async(std::launch::async, [&recorder] { recorder.requestKeyFrame(); });
  const bool returned = request.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  recorder.stop();  // ends the stall either way
  request.wait();
  EXPECT_TRUE(returned) << "a key frame request must not wait for the streaming thread";
  EXPECT_TRUE(LogCapture::contains("force-key-unit sent: 1"));
  EXPECT_EQ(source.released(), source.created());
  // Nothing reached the file: the stop leaves no empty segment behind (no player opens one).
  for (const auto& segment :
       video_recorder::time::recordingFilesForPrefix((dir_ / "rec_").string())) {
    EXPECT_GT(fs::file_size(segment.path), 0u) << segment.path;
  }
}

TEST_F(RecorderPipeline, StopWhilePicturesArePushedFromAnotherThread) {
  PictureSource source;
  ASSERT_TRUE(source.configured());
  GstRecorder recorder;
  ASSERT_TRUE(recorder.start((dir_ / "rec_").string(), 1, "h264", 500000, 1, true, true));
  std::atomic<bool> done{false};
  std::atomic<int> acceptedAfterStop{0};
  std::atomic<bool> stopped{false};
  std::thread pusher([&] {
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      auto picture = source.next(i);
      vision::FrameExportHandle handle;
      const bool wasStopped = stopped.load();
      if (picture && picture->exportFrame(handle) &&
          recorder.pushVideoFrame(handle, picture->getTimestamp(), 0, source.keepAlive(picture)) &&
          wasStopped) {
        acceptedAfterStop += 1;
      }
      recorder.pushInfoTS(klvFor(static_cast<uint32_t>(i)), steadyNs());
      if (i % 10 == 0) recorder.requestKeyFrame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(waitUntil([&] { return recorder.parserFlowing(); }, std::chrono::seconds(5)));
  recorder.stop();
  stopped = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done = true;
  pusher.join();
  EXPECT_EQ(acceptedAfterStop.load(), 0);
  EXPECT_EQ(source.released(), source.created());
}

}  // namespace
