// The launch texts of the probed platform parsed and run for real. On this machine the probe
// settles on the VPU profile with the project's software stand-ins for the encoders; what they
// produce is muxed, written, and read back with a demuxer.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "media_backend/AudioContinuityGuard.hpp"
#include "media_backend/GstVideoBackend.hpp"

using media_backend::AudioContinuityGuard;
using media_backend::GstVideoBackend;
using Codec = GstVideoBackend::Codec;
namespace fs = std::filesystem;

namespace {

// An upper limit for a single wait, not a delay: the waits return as soon as a message or sample
// arrives. Loops that pull samples apply it anew to each pull.
constexpr GstClockTime kRunTimeout = 20 * GST_SECOND;

// Puts the same value in both intervals, so the key frame distance does not depend on which one a
// profile's chain reads.
GstVideoBackend::EncoderConfig encoderConfig(Codec codec, uint32_t bitrate, uint32_t gop) {
  GstVideoBackend::EncoderConfig c;
  c.codec = codec;
  c.bitrate = bitrate;
  c.controlRate = 1;
  c.presetLevel = 0;
  c.iframeInterval = gop;
  c.idrInterval = gop;
  return c;
}

// Runs a parsed pipeline until end of stream; returns the error text, empty on success.
std::string runToEos(GstElement* pipeline) {
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return "failed to start";
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  // Other messages, such as state changes and tags, are taken off the bus and dropped while
  // waiting. Null means that neither end of stream nor an error came in time.
  GstMessage* msg = gst_bus_timed_pop_filtered(
      bus, kRunTimeout, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  std::string error;
  if (msg == nullptr) {
    error = "timed out";
  } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(msg, &err, &debug);
    // The debug text may be null, and building a std::string from null is not allowed.
    error = std::string(err->message) + " (" + (debug ? debug : "") + ")";
    g_clear_error(&err);
    g_free(debug);
  }
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  // Stopping before the return closes the output files, so the caller can read them at once. The
  // caller still owns the pipeline and has to unref it.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return error;
}

// Returns a pipeline the caller must unref, or null with the reason in error.
GstElement* parse(const std::string& text, std::string& error) {
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(text.c_str(), &err);
  if (err != nullptr) {
    error = err->message;
    g_clear_error(&err);
    // gst_parse_launch can report an error and still return a partly built pipeline. Any error
    // counts as failure here, so that pipeline is released.
    if (pipeline) gst_object_unref(pipeline);
    return nullptr;
  }
  return pipeline;
}

// What a demuxer finds in an MPEG-TS file: buffers per stream type.
struct TsContent {
  // Keyed by caps name, for example "video/x-h264". A stream that delivered nothing has no entry,
  // so look before calling at().
  std::map<std::string, int> buffers;
  std::string error;
};

// Runs on a streaming thread for each new sample. The sample has to be pulled even though only its
// caps matter; otherwise it would stay queued in the sink. Pulling hands over a reference,
// released below.
GstFlowReturn countBuffer(GstAppSink* sink, gpointer user) {
  auto* counts = static_cast<std::map<std::string, int>*>(user);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample != nullptr) {
    GstCaps* caps = gst_sample_get_caps(sample);
    std::string name = caps ? gst_structure_get_name(gst_caps_get_structure(caps, 0)) : "?";
    GST_OBJECT_LOCK(sink);
    (*counts)[name] += 1;
    GST_OBJECT_UNLOCK(sink);
    gst_sample_unref(sample);
  }
  return GST_FLOW_OK;
}

TsContent demuxTs(const fs::path& file) {
  TsContent content;
  std::string error;
  GstElement* pipeline = parse("filesrc name=src ! tsdemux name=demux", error);
  if (pipeline == nullptr) {
    content.error = error;
    return content;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  // Set as a property instead of in the launch text, so the path needs no quoting.
  g_object_set(src, "location", file.c_str(), nullptr);
  gst_object_unref(src);
  // The callback gets pointers to this local struct and to the map in content. Both stay valid
  // because runToEos returns only after it has waited for the stream to finish.
  struct Ctx {
    GstElement* pipeline;
    std::map<std::string, int>* counts;
  } ctx{pipeline, &content.buffers};
  GstElement* demux = gst_bin_get_by_name(GST_BIN(pipeline), "demux");
  // tsdemux creates its pads only once it has found the streams in the file, so the sinks cannot
  // be part of the launch text. One appsink is added for each pad as it appears.
  g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer user) {
                     auto* c = static_cast<Ctx*>(user);
                     GstElement* sink = gst_element_factory_make("appsink", nullptr);
                     // With async off, a sink added late does not make the pipeline wait for its
                     // preroll. With sync off, the file is read as fast as possible. The
                     // new-sample signal is sent only when emit-signals is on.
                     g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", TRUE,
                                  nullptr);
                     g_signal_connect(sink, "new-sample", G_CALLBACK(countBuffer), c->counts);
                     gst_bin_add(GST_BIN(c->pipeline), sink);
                     GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
                     gst_pad_link(pad, sinkPad);
                     gst_object_unref(sinkPad);
                     // A new element starts in the NULL state and would refuse data. It is linked
                     // first and then brought to the state of the running pipeline.
                     gst_element_sync_state_with_parent(sink);
                   }),
                   &ctx);
  gst_object_unref(demux);
  content.error = runToEos(pipeline);
  gst_object_unref(pipeline);
  return content;
}

// Decodes the video of an MPEG-TS file; returns the number of frames and their size.
struct Decoded {
  int frames = 0;
  int width = 0;
  int height = 0;
  std::string error;
};

// Pulls frames until end of stream and returns their count. A failure is reported in error, with
// the frames counted so far left in place.
Decoded decodeTsVideo(const fs::path& file, bool h265) {
  Decoded out;
  // The demuxer is linked to the parser later, when a pad with matching caps appears. In recorder
  // files the audio and KLV pads simply stay unlinked.
  std::string text = std::string("filesrc location=\"") + file.string() + "\" ! tsdemux ! " +
                     (h265 ? "h265parse ! avdec_h265" : "h264parse ! avdec_h264") +
                     " ! appsink name=out sync=false";
  GstElement* pipeline = parse(text, out.error);
  if (pipeline == nullptr) return out;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    out.error = "failed to start decoder";
  }
  while (out.error.empty()) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kRunTimeout);
    if (sample == nullptr) {
      // A null sample can mean end of stream or a timeout. Only the sink's end-of-stream flag
      // tells a finished file from a stalled or failed decoder.
      if (!gst_app_sink_is_eos(GST_APP_SINK(sink))) out.error = "decoder stalled or failed";
      break;
    }
    GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    // Overwritten with every frame, so the result holds the size of the last one.
    gst_structure_get_int(s, "width", &out.width);
    gst_structure_get_int(s, "height", &out.height);
    ++out.frames;
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

class MediaPipelines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    // Makes critical GLib messages abort the process, so wrong use of a GStreamer or GObject call
    // fails the run instead of just printing. The setting is process-wide and outlasts this suite.
    // Plain warnings are not included.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  }
  void SetUp() override {
    // Process id and test name keep parallel runs apart. Leftovers are removed before the
    // directory is created, because process ids get reused and the recorder test counts every file
    // it finds here.
    dir_ = fs::temp_directory_path() /
           ("media_pipe_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // One shared instance serves all the tests, so they see the result of the real probe and not a
  // profile filled in by hand.
  GstVideoBackend& backend() { return GstVideoBackend::instance(); }
  fs::path dir_;
};

TEST_F(MediaPipelines, ProbeFindsTheStandInEncoders) {
  EXPECT_STREQ(backend().name(), "dmabuf-nv12-vpu");
  EXPECT_TRUE(backend().supports(Codec::H264));
  EXPECT_TRUE(backend().supports(Codec::H265));
  EXPECT_TRUE(backend().supports(Codec::Mjpeg));
  EXPECT_FALSE(backend().supports(Codec::Av1));
}

// The transport chain (as the UDP and RTP servers use it) into an MPEG-TS file.
TEST_F(MediaPipelines, TransportChainProducesDecodableTransportStream) {
  for (Codec codec : {Codec::H264, Codec::H265}) {
    SCOPED_TRACE(GstVideoBackend::codecName(codec));
    const fs::path file = dir_ / (std::string(GstVideoBackend::codecName(codec)) + ".ts");
    // The fragments bring their own blanks, which is why "queue" has none after it. Elements
    // created here can be looked up by the names the fragments give them.
    const std::string text =
        "videotestsrc num-buffers=20 ! video/x-raw,format=NV12,width=320,height=240,"
        "framerate=30/1 ! queue" +
        backend().inputConversionChain("bt709") +
        backend().transportEncoderChain(encoderConfig(codec, 800000, 10), "-1") +
        " ! mpegtsmux name=mux ! filesink location=\"" + file.string() + "\"";
    std::string error;
    GstElement* pipeline = parse(text, error);
    ASSERT_NE(pipeline, nullptr) << error << "\n" << text;
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "encoder");
    ASSERT_NE(encoder, nullptr);
    // The variable types must match the property types, because g_object_get writes through
    // untyped pointers.
    guint kbps = 0;
    gint gop = 0;
    g_object_get(encoder, "bitrate", &kbps, "gop-size", &gop, nullptr);
    // 800000 bit/s divided by 1000. Reading it back from the element checks that the launch text
    // really reached the property.
    EXPECT_EQ(kbps, 800u) << "the VPU elements take kbit/s";
    EXPECT_EQ(gop, 10);
    gst_object_unref(encoder);
    EXPECT_EQ(runToEos(pipeline), "");
    gst_object_unref(pipeline);

    // Read only after runToEos has stopped the pipeline, when the file is complete.
    const Decoded decoded = decodeTsVideo(file, codec == Codec::H265);
    EXPECT_EQ(decoded.error, "");
    // All 20 source frames must come back, including any the encoder still held when the stream
    // ended.
    EXPECT_EQ(decoded.frames, 20);
    EXPECT_EQ(decoded.width, 320);
    EXPECT_EQ(decoded.height, 240);
  }
}

// The RTSP fragments: encoder, parser with config-interval, payloader "pay0".
TEST_F(MediaPipelines, RtspChainProducesRtp) {
  const std::string text =
      "videotestsrc num-buffers=5 ! video/x-raw,format=NV12,width=320,height=240,"
      "framerate=30/1 ! queue" +
      backend().inputConversionChain(nullptr) +
      backend().transportEncoderChain(encoderConfig(Codec::H264, 1000000, 30), "1") +
      backend().rtspPayloaderChain(Codec::H264, 1200) + " ! appsink name=rtp sync=false";
  std::string error;
  GstElement* pipeline = parse(text, error);
  ASSERT_NE(pipeline, nullptr) << error;
  GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "pay0");
  ASSERT_NE(pay, nullptr);
  // Finding the element is the whole check: an RTSP server looks for its payloader under the name
  // pay0.
  gst_object_unref(pay);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "rtp");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // One packet is enough to check caps and size. The pipeline is then stopped without waiting for
  // the end of the stream.
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kRunTimeout);
  ASSERT_NE(sample, nullptr);
  GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  EXPECT_STREQ(gst_structure_get_name(s), "application/x-rtp");
  EXPECT_STREQ(gst_structure_get_string(s, "encoding-name"), "H264");
  // The MTU passed above limits the whole packet, RTP header included.
  EXPECT_LE(gst_buffer_get_size(gst_sample_get_buffer(sample)), 1200u);
  gst_sample_unref(sample);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

TEST_F(MediaPipelines, HttpChainsFeedTheAppsink) {
  const struct {
    Codec codec;
    const char* caps;
  } cases[] = {
      {Codec::Mjpeg, "image/jpeg"}, {Codec::H264, "video/x-h264"}, {Codec::H265, "video/x-h265"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(GstVideoBackend::codecName(c.codec));
    // Here "queue" needs the blank after it, because the HTTP upload fragment starts directly with
    // "!".
    const std::string text =
        "videotestsrc num-buffers=4 ! video/x-raw,format=NV12,width=320,height=240,"
        "framerate=30/1 ! queue " +
        backend().httpUploadChain("bt709") +
        backend().httpEncoderChain(encoderConfig(c.codec, 2000000, 30));
    std::string error;
    GstElement* pipeline = parse(text, error);
    ASSERT_NE(pipeline, nullptr) << error << "\n" << text;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    ASSERT_NE(sink, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    int samples = 0;
    // Ends on the null returned at end of stream. A stalled pipeline ends it too, after the
    // timeout, and then the lower limit below catches the missing samples.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kRunTimeout)) {
      EXPECT_STREQ(gst_structure_get_name(gst_caps_get_structure(gst_sample_get_caps(sample), 0)),
                   c.caps);
      ++samples;
      gst_sample_unref(sample);
    }
    // The x265 stand-in sends the stream headers twice in its first access unit (once from
    // GStreamer's first-frame header, once from repeat-headers); under load h265parse now and then
    // hands the first copy on as a buffer of its own. A real VPU encoder sends them once.
    EXPECT_GE(samples, 4);
    EXPECT_LE(samples, c.codec == Codec::H265 ? 5 : 4);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
  }
}

// The whole recorder pipeline fed like the recorder feeds it: NV12 frames, one KLV packet per
// frame and Opus fallback audio filled up to each video time; split into 1 s segments.
TEST_F(MediaPipelines, RecorderPipelineWritesSplitSegmentsWithAllStreams) {
  // 75 frames at 30 per second make 2.5 s. With a key frame every 15 frames, or 0.5 s, there is
  // one near each 1 s limit where splitmuxsink can start a new file.
  constexpr int kWidth = 160, kHeight = 120, kFps = 30, kFrames = 75;
  const std::string text =
      backend().recorderPipeline(encoderConfig(Codec::H264, 500000, 15), 1, true, true);
  ASSERT_FALSE(text.empty());
  std::string error;
  GstElement* pipeline = parse(text, error);
  ASSERT_NE(pipeline, nullptr) << error << "\n" << text;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  // The recorder text sets no location, so it has to be set before the start. The number is padded
  // with zeros, so sorting by name also sorts by time.
  g_object_set(sink, "location", (dir_ / "segment%03d.ts").c_str(), nullptr);
  gst_object_unref(sink);
  GstElement* video = gst_bin_get_by_name(GST_BIN(pipeline), "mysrc");
  GstElement* klv = gst_bin_get_by_name(GST_BIN(pipeline), "klvsrc");
  GstElement* audio = gst_bin_get_by_name(GST_BIN(pipeline), "audiosrc");
  ASSERT_TRUE(video && klv && audio);
  ASSERT_TRUE(backend().setInputCaps(GST_APP_SRC(video), kWidth, kHeight, kFps, true, nullptr));
  // The recorder's leaky one-buffer queue drops frames under load; make the source block
  // instead so that every frame is counted below.
  g_object_set(video, "block", TRUE, nullptr);
  // The search goes into nested bins as well, so queues inside splitmuxsink are covered. Elements
  // of other types, such as multiqueue, are left alone.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElement* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_str_equal(GST_OBJECT_NAME(factory), "queue")) {
      // Set by its text name, so the enum's numeric value is not needed.
      gst_util_set_object_arg(G_OBJECT(element), "leaky", "no");
    }
    // Drops the reference to the current element; the iterator stores the next one in the same
    // value.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
  ASSERT_NE(enc, nullptr);
  // Changes the rate from the 500 kbit/s of the launch text to 600 before the start.
  EXPECT_TRUE(backend().applyEncoderBitrate(enc, 600000));
  guint kbps = 0;
  g_object_get(enc, "bitrate", &kbps, nullptr);
  EXPECT_EQ(kbps, 600u);
  gst_object_unref(enc);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  AudioContinuityGuard guard;
  // Describes the audio as 48 kHz mono in frames of 20000000 ns, or 20 ms.
  guard.prime(48000, 1, 20000000);
  guard.setFallbackBitrate(32000);
  const GstClockTime frameNs = GST_SECOND / kFps;
  // 160 * 120 * 3 / 2 = 28800 bytes. The chroma part stays at 0x80, which is neutral grey, and
  // only luma is rewritten in the loop.
  std::vector<uint8_t> nv12(kWidth * kHeight * 3 / 2, 0x80);
  // A minimal KLV packet: 16-byte universal key, BER length, value.
  const std::vector<uint8_t> klvPacket = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01,
                                          0x01, 0x0E, 0x01, 0x03, 0x01, 0x01, 0x00,
                                          0x00, 0x00, 0x03, 0x02, 0x01, 0x10};
  int audioFrames = 0;
  for (int i = 0; i < kFrames; ++i) {
    // Timestamps start at 1 s, not at zero: frame 0 is at 1 s and frame 30 just under 2 s.
    const GstClockTime pts = frameNs * static_cast<GstClockTime>(i) + GST_SECOND;
    // The brightness rises by 3 per frame and ends at 74 * 3 = 222, which still fits in a byte.
    std::fill(nv12.begin(), nv12.begin() + kWidth * kHeight, static_cast<uint8_t>(i * 3));
    // The data is copied, so the one vector can be refilled for the next frame while GStreamer
    // still holds this one.
    GstBuffer* vb = gst_buffer_new_memdup(nv12.data(), nv12.size());
    GST_BUFFER_PTS(vb) = GST_BUFFER_DTS(vb) = pts;
    GST_BUFFER_DURATION(vb) = frameNs;
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(video), vb), GST_FLOW_OK);
    GstBuffer* kb = gst_buffer_new_memdup(klvPacket.data(), klvPacket.size());
    GST_BUFFER_PTS(kb) = GST_BUFFER_DTS(kb) = pts;
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(klv), kb), GST_FLOW_OK);
    // Fills the audio up to the current video time. A video frame lasts 33.3 ms and an audio frame
    // 20 ms, so the number per round varies.
    for (auto& frame : guard.makeFallbackUntil(pts, 8, AudioContinuityGuard::Clock::now())) {
      GstBuffer* ab = gst_buffer_new_memdup(frame.data.data(), frame.data.size());
      GST_BUFFER_PTS(ab) = GST_BUFFER_DTS(ab) = frame.pts;
      GST_BUFFER_DURATION(ab) = frame.duration;
      ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(audio), ab), GST_FLOW_OK);
      ++audioFrames;
    }
  }
  // All three sources have to end. The end-of-stream message comes only when the muxer has
  // finished its inputs, so one source left open would run into the timeout.
  for (GstElement* src : {video, klv, audio}) gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg = gst_bus_timed_pop_filtered(
      bus, kRunTimeout, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_EOS);
  gst_message_unref(msg);
  gst_object_unref(bus);
  // Stopped before the directory is read, so the last segment is closed and complete.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  for (GstElement* src : {video, klv, audio}) gst_object_unref(src);
  gst_object_unref(pipeline);

  std::vector<fs::path> segments;
  for (const auto& entry : fs::directory_iterator(dir_)) segments.push_back(entry.path());
  std::sort(segments.begin(), segments.end());
  // Splits after about 1 s and 2 s leave a last part of about 0.5 s. The check is a lower limit
  // because the exact split points depend on the key frames.
  ASSERT_GE(segments.size(), 3u) << "2.5 s of video split every second";
  int totalFrames = 0;
  for (const auto& segment : segments) {
    SCOPED_TRACE(segment.filename().string());
    // Every segment starts with a key frame and its parameter sets: decodable on its own.
    const Decoded decoded = decodeTsVideo(segment, false);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.width, kWidth);
    totalFrames += decoded.frames;
  }
  // The sum over all segments must equal the frames pushed, so a frame lost or written twice at a
  // split shows up here.
  EXPECT_EQ(totalFrames, kFrames);
  const TsContent first = demuxTs(segments.front());
  EXPECT_EQ(first.error, "");
  // Tests for the key first, because at() throws on a missing one and would hide which stream is
  // absent.
  EXPECT_GT(first.buffers.count("video/x-h264") ? first.buffers.at("video/x-h264") : 0, 0);
  EXPECT_GT(first.buffers.count("audio/x-opus") ? first.buffers.at("audio/x-opus") : 0, 0);
  EXPECT_GT(first.buffers.count("meta/x-klv") ? first.buffers.at("meta/x-klv") : 0, 0);
  // The last video frame lies 74 / 30 = 2.47 s after the first. At 20 ms each that is about 123
  // audio frames, and 120 leaves a little room.
  EXPECT_GE(audioFrames, 120);
}

TEST_F(MediaPipelines, StandInEncoderPropertiesAndBitrateHelper) {
  GstElement* enc = gst_element_factory_make("vpuenc_h264", nullptr);
  ASSERT_NE(enc, nullptr);
  gst_object_ref_sink(enc);
  GstElement* inner = gst_bin_get_by_name(GST_BIN(enc), "inner_encoder");
  ASSERT_NE(inner, nullptr);
  gst_util_set_object_arg(G_OBJECT(enc), "gop-size", "12");
  // 3500999 / 1000 is cut to 3500. The value must arrive both at the outer element and at the
  // inner encoder.
  EXPECT_TRUE(backend().applyEncoderBitrate(enc, 3500999));
  guint outer = 0, innerKbps = 0, keyInt = 0;
  g_object_get(enc, "bitrate", &outer, nullptr);
  g_object_get(inner, "bitrate", &innerKbps, "key-int-max", &keyInt, nullptr);
  EXPECT_EQ(outer, 3500u);
  EXPECT_EQ(innerKbps, 3500u);
  EXPECT_EQ(keyInt, 12u);
  // Far beyond the property's range: clamped, not rejected with a GLib warning.
  EXPECT_TRUE(backend().applyEncoderBitrate(enc, UINT64_MAX));
  g_object_get(enc, "bitrate", &outer, nullptr);
  // The largest value the property accepts, in kbit/s.
  EXPECT_EQ(outer, 2000000u);
  // A missing property and one that is not a number both return false, so the caller learns that
  // nothing was set.
  EXPECT_FALSE(backend().applyEncoderBitrate(enc, 1000000, "no-such-property"));
  EXPECT_FALSE(backend().applyEncoderBitrate(enc, 1000000, "name")) << "not numeric";
  gst_object_unref(inner);
  gst_object_unref(enc);

  // x264's slice threads are bounded (each holds buffers of its own) and follow the cores the
  // process may run on, read when the element is made.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  const int cores = CPU_COUNT(&all);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks the first core this process may use. Core 0 is not assumed, because a container or a CPU
  // set may exclude it.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // With all cores the limit is 4: 16 cores give 4 threads and 2 cores give 2. With one core the
  // result must be 1.
  for (const auto& [set, expected] : {std::pair{&all, std::min(cores, 4)}, std::pair{&one, 1}}) {
    // The affinity is narrowed just for the creation of the element and restored before the result
    // is checked, so a failed check does not leave the thread tied to one core for later tests.
    ASSERT_EQ(sched_setaffinity(0, sizeof(*set), set), 0);
    GstElement* made = gst_element_factory_make("vpuenc_h264", nullptr);
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    ASSERT_NE(made, nullptr);
    gst_object_ref_sink(made);
    GstElement* x264 = gst_bin_get_by_name(GST_BIN(made), "inner_encoder");
    guint threads = 0;
    g_object_get(x264, "threads", &threads, nullptr);
    EXPECT_EQ(threads, static_cast<guint>(expected)) << CPU_COUNT(set) << " cores";
    gst_object_unref(x264);
    gst_object_unref(made);
  }

  // A valid element without a bitrate property is refused, not only a null pointer.
  GstElement* identity = gst_element_factory_make("identity", nullptr);
  gst_object_ref_sink(identity);
  EXPECT_FALSE(backend().applyEncoderBitrate(identity, 1000000));
  gst_object_unref(identity);
}

}  // namespace
