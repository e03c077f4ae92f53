// End to end in one container process: capture (its test card), image metadata, the KLV node and
// the RTSP streaming server of one camera. An RTSP client receives the KLV stream, records it as
// an MPEG-TS segment, and klv_dump reads the segment back.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "node_test_support.hpp"
#include "tagweave/KlvDecoder.hpp"

namespace {

using namespace klv_test;

// A port no one listens on now (the server binds it right after).
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// An RTSP viewer that keeps the KLV packets it receives and records video and KLV into an
// MPEG-TS segment, as a recorder would.
class KlvRecorder {
 public:
  KlvRecorder(int port, const std::string& file) {
    const std::string description =
        "rtspsrc name=src location=rtsp://127.0.0.1:" + std::to_string(port) +
        "/video protocols=tcp latency=0 "
        "rtpklvdepay name=klvdepay ! tee name=t t. ! queue ! appsink name=klv sync=false "
        "t. ! queue ! mux. "
        "rtph264depay name=videodepay ! h264parse ! queue ! mux. "
        "fakesink name=othersink sync=false async=false "
        "mpegtsmux name=mux ! filesink location=" +
        file;
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    // Streams are linked here rather than by the parser, whose delayed links race when the
    // source adds its pads from several threads.
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    g_signal_connect(src, "pad-added", G_CALLBACK(&KlvRecorder::onPadAdded), this);
    gst_object_unref(src);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "klv");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &KlvRecorder::onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~KlvRecorder() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
  }
  std::vector<std::vector<uint8_t>> packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  int klvPayloadType() const { return payloadType_.load(); }

  // Ends the recording: an end of stream on each branch flows through the muxer into the file
  // (sent behind the source, which need not pass one on at once).
  bool finish(std::chrono::milliseconds limit) {
    for (const char* branch : {"klvdepay", "videodepay"}) {
      GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline_), branch);
      GstPad* input = gst_element_get_static_pad(element, "sink");
      gst_pad_send_event(input, gst_event_new_eos());
      gst_object_unref(input);
      gst_object_unref(element);
    }
    GstBus* bus = gst_element_get_bus(pipeline_);
    GstMessage* m = gst_bus_timed_pop_filtered(
        bus, static_cast<GstClockTime>(limit.count()) * GST_MSECOND,
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ended = m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m != nullptr) gst_message_unref(m);
    gst_object_unref(bus);
    return ended;
  }

 private:
  // KLV to its branch (its payload type noted), video to the segment, audio thrown away.
  static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<KlvRecorder*>(data);
    std::lock_guard<std::mutex> lock(self->linkMutex_);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) return;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const char* encoding = gst_structure_get_string(s, "encoding-name");
    const char* media = gst_structure_get_string(s, "media");
    const char* target = "othersink";
    if (encoding != nullptr && g_ascii_strcasecmp(encoding, "SMPTE336M") == 0) {
      int payload = -1;
      gst_structure_get_int(s, "payload", &payload);
      self->payloadType_ = payload;
      target = "klvdepay";
    } else if (media != nullptr && std::string(media) == "video") {
      target = "videodepay";
    }
    gst_caps_unref(caps);
    GstElement* element = gst_bin_get_by_name(GST_BIN(self->pipeline_), target);
    GstPad* input = gst_element_get_static_pad(element, "sink");
    if (!gst_pad_is_linked(input)) gst_pad_link(pad, input);
    gst_object_unref(input);
    gst_object_unref(element);
  }
  static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<KlvRecorder*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_OK;
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->packets_.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  GstElement* pipeline_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> packets_;
  std::atomic<int> payloadType_{-1};
  std::mutex linkMutex_;
};

std::vector<std::string> linesOf(const std::string& command) {
  std::vector<std::string> lines;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return lines;
  std::string line;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
    line += buffer;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(line);
      line.clear();
    }
  }
  EXPECT_EQ(::pclose(out), 0) << command;
  return lines;
}

TEST(KlvStream, RtspViewersReceiveOnePacketPerFrameAndKlvDumpReadsTheRecording) {
  constexpr int kFps = 25;
  constexpr size_t kPackets = 50;
  const std::string ns = "/camera1";
  const std::string capture = ns + "/V4lCapture/image";
  rclcpp::init(0, nullptr);
  gst_init(nullptr, nullptr);
  {
    TempWorkDir dir;
    const int port = freePort();
    ASSERT_GT(port, 0);
    Components components;
    rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 4);
    for (const auto& node :
         {components.load(
              "core_capture", "CoreCaptureV4LNode", ns,
              {"device_path:=/dev/stanag_interface_test_no_camera",
               "mire_fallback_format:=320x240/" + std::to_string(kFps), "image_topic:=" + capture},
              "V4lCapture", true),
          components.load("image_metadata", "ImageMetadataNode", ns,
                          {"image_topic_in:=" + capture}),
          components.load("stanag_interface", "StanagInterfaceNode", ns, {}),
          components.load("server_streaming", "StreamServerNode", ns,
                          {"input_topic:=" + capture, "klv_topic:=metadata/klv", "protocol:=rtsp",
                           "port:=" + std::to_string(port), "codec:=h264", "rtsp_transport:=tcp"},
                          "RtspServer", true)}) {
      executor.add_node(node);
    }
    std::thread spinner([&] { executor.spin(); });

    std::vector<std::vector<uint8_t>> packets;
    const std::string segment = dir.path() + "/segment.ts";
    {
      std::unique_ptr<KlvRecorder> viewer;
      // The server listens once its first picture has set the video format.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        viewer = std::make_unique<KlvRecorder>(port, segment);
        const auto started = std::chrono::steady_clock::now();
        while (viewer->count() == 0 && std::chrono::steady_clock::now() - started < 3s) {
          std::this_thread::sleep_for(20ms);
        }
        if (viewer->count() > 0) break;
        viewer.reset();
      }
      ASSERT_TRUE(viewer) << "no KLV from rtsp://127.0.0.1:" << port << "/video";
      const auto started = std::chrono::steady_clock::now();
      while (viewer->count() < kPackets && std::chrono::steady_clock::now() - started < 30s) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(viewer->klvPayloadType(), 97);
      EXPECT_TRUE(viewer->finish(20s)) << "the segment was not finished";
      packets = viewer->packets();
    }
    // A reader that closes the output ends klv_dump on a live stream (the RTSP source makes the
    // process ignore SIGPIPE, so only the failed write can tell). `timeout` bounds a run that
    // would never end; with pipefail the pipeline's status is klv_dump's.
    const std::vector<std::string> first =
        linesOf("bash -c 'set -o pipefail; timeout 60 " + std::string(KLV_DUMP_PROGRAM) +
                " rtsp://127.0.0.1:" + std::to_string(port) + "/video | head -1'");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].front(), '{') << first[0];
    executor.cancel();
    spinner.join();
    ASSERT_GE(packets.size(), kPackets);

    // Every packet is a valid ST 0601 packet. Those of the KLV node name the camera and, for the
    // test card, carry neither geometry nor a VMTI set; the streaming server's fillers (a frame
    // whose packet was not there yet) carry only the time.
    const KlvDecoder decoder;
    std::vector<int64_t> stamps;
    size_t fillers = 0;
    std::vector<std::string> expected;
    for (const auto& bytes : packets) {
      const SwJsonObject d = decoder.decode(bytes);
      ASSERT_FALSE(d.empty()) << "a packet that does not decode";
      expected.push_back(SwJsonDocument(d).toJson(false));
      const auto label = d.find("IMAGE_SOURCE_SENSOR");
      if (label == d.end()) {
        ++fillers;
        continue;
      }
      EXPECT_EQ(label->second.toString(), "/camera1 / VIS");
      EXPECT_FALSE(d.count("VMTI_LOCAL_SET"));
      EXPECT_FALSE(d.count("SENSOR_HORIZONTAL_FOV"));
      stamps.push_back(d.at("UNIX_TIMESTAMP").intValue());
    }
    EXPECT_LE(fillers, packets.size() / 5) << "packets of the KLV node should be the rule";
    ASSERT_GE(stamps.size(), 2u);
    for (size_t i = 1; i < stamps.size(); ++i) {
      EXPECT_GT(stamps[i], stamps[i - 1]) << "packet " << i;
    }
    // About one frame period apart on average (the stamps are the packets' build times). The
    // upper bound is the camera's rate being reached, which sanitizer builds on a loaded machine
    // do not promise (a ThreadSanitizer run measured 81.6 ms against 80): only the lower one,
    // no more than one packet per frame, holds there.
    const double meanStepUs = static_cast<double>(stamps.back() - stamps.front()) /
                              static_cast<double>(stamps.size() - 1);
    EXPECT_GT(meanStepUs, 0.5e6 / kFps);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(meanStepUs, 2.0e6 / kFps);
#endif

    // The recorded segment holds the same packets, in the same order.
    const std::vector<std::string> dumped =
        linesOf(std::string(KLV_DUMP_PROGRAM) + " '" + segment + "'");
    ASSERT_EQ(dumped.size(), expected.size());
    for (size_t i = 0; i < dumped.size(); ++i) {
      ASSERT_EQ(dumped[i], expected[i]) << "packet " << i;
    }
  }
  rclcpp::shutdown();
}

}  // namespace
