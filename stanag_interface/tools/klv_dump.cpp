// klv_dump <rtsp-url|file.ts>: prints every KLV packet of an RTSP stream's KLV stream, or of an
// MPEG-TS file, decoded by the KLV layer, as one JSON line each. Packets that do not decode are
// reported on the standard error stream. Ends at the end of the stream, on an error, when its
// output is closed (`klv_dump URL | head -1`), or on SIGINT/SIGTERM.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "tagweave/KlvDecoder.hpp"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
  stopRequested = 1;
}

// The RTSP source's sockets make GLib ignore SIGPIPE, so a closed output shows only as a failed
// write: the first one ends the run. 0 while the output takes what is written.
int outputError = 0;

bool isRtspUrl(const std::string& source) {
  return source.rfind("rtsp://", 0) == 0 || source.rfind("rtsps://", 0) == 0 ||
         source.rfind("rtspt://", 0) == 0;
}

// True for caps that carry KLV: the RTP KLV payload of an RTSP stream, or KLV from a demuxer.
bool capsCarryKlv(const GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return false;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (gst_structure_has_name(s, "meta/x-klv")) return true;
  const char* encoding = gst_structure_get_string(s, "encoding-name");
  return encoding != nullptr && g_ascii_strcasecmp(encoding, "SMPTE336M") == 0;
}

struct Pipeline {
  GstElement* pipeline = nullptr;
  GstElement* klvInput = nullptr;  // where the KLV pad of the source is linked
  GstElement* sink = nullptr;
};

// Links the first KLV pad of the source to the KLV branch. Other streams (video, audio, a second
// KLV stream) are received and thrown away: a session that sets up the KLV stream alone gets its
// packets only now and then from some servers. Pads may come from several threads at once.
void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  static std::mutex linking;
  std::lock_guard<std::mutex> lock(linking);
  auto* p = static_cast<Pipeline*>(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const bool klv = capsCarryKlv(caps);
  if (caps != nullptr) gst_caps_unref(caps);
  GstPad* input = gst_element_get_static_pad(p->klvInput, "sink");
  if (!klv || input == nullptr || gst_pad_is_linked(input)) {
    if (input != nullptr) gst_object_unref(input);
    GstElement* discard = gst_element_factory_make("fakesink", nullptr);
    if (discard == nullptr) return;
    g_object_set(discard, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(p->pipeline), discard);
    gst_element_sync_state_with_parent(discard);
    input = gst_element_get_static_pad(discard, "sink");
  }
  gst_pad_link(pad, input);
  gst_object_unref(input);
}

// The source's elements are made and set one by one: the URL or path never becomes part of a
// pipeline description.
bool build(const std::string& source, Pipeline& p, std::string& error) {
  p.pipeline = gst_pipeline_new("klv_dump");
  p.sink = gst_element_factory_make("appsink", "klv");
  GstElement* src = nullptr;
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  if (isRtspUrl(source)) {
    src = gst_element_factory_make("rtspsrc", "src");
    p.klvInput = gst_element_factory_make("rtpklvdepay", nullptr);
    if (src != nullptr) {
      g_object_set(src, "location", source.c_str(), "protocols", 0x4 /* TCP */, "latency", 200,
                   nullptr);
    }
  } else {
    GstElement* file = gst_element_factory_make("filesrc", nullptr);
    src = gst_element_factory_make("tsdemux", "src");
    p.klvInput = queue;
    queue = nullptr;
    if (file == nullptr || src == nullptr) {
      error = "the GStreamer elements filesrc and tsdemux are needed";
      return false;
    }
    g_object_set(file, "location", source.c_str(), nullptr);
    gst_bin_add_many(GST_BIN(p.pipeline), file, src, nullptr);
    if (!gst_element_link(file, src)) {
      error = "cannot link filesrc to tsdemux";
      return false;
    }
  }
  if (src == nullptr || p.klvInput == nullptr || p.sink == nullptr) {
    error = "a GStreamer element is missing (rtspsrc, rtpklvdepay, tsdemux, appsink)";
    return false;
  }
  g_object_set(p.sink, "sync", FALSE, "emit-signals", FALSE, nullptr);
  if (GST_OBJECT_PARENT(src) == nullptr) gst_bin_add(GST_BIN(p.pipeline), src);
  gst_bin_add_many(GST_BIN(p.pipeline), p.klvInput, p.sink, nullptr);
  bool linked = false;
  if (queue != nullptr) {
    gst_bin_add(GST_BIN(p.pipeline), queue);
    linked = gst_element_link_many(p.klvInput, queue, p.sink, nullptr);
  } else {
    linked = gst_element_link(p.klvInput, p.sink);
  }
  if (!linked) {
    error = "cannot link the KLV branch";
    return false;
  }
  g_signal_connect(src, "pad-added", G_CALLBACK(onPadAdded), &p);
  return true;
}

// Prints the packets of one buffer (a demuxer may hand several in one).
void printPackets(const KlvDecoder& decoder, const std::uint8_t* data, std::size_t size,
                  std::uint64_t& count) {
  std::size_t offset = 0;
  while (offset < size) {
    const tagweave::DecodeResult r = decoder.decodePacket(data + offset, size - offset);
    ++count;
    if (r.ok()) {
      const std::vector<std::uint8_t> packet(data + offset, data + offset + r.packetSize);
      const SwJsonDocument doc{SwJsonValue(decoder.decode(packet))};
      if (std::fputs(doc.toJson(false).c_str(), stdout) == EOF || std::fputc('\n', stdout) == EOF ||
          std::fflush(stdout) == EOF) {
        outputError = errno != 0 ? errno : EIO;
        return;
      }
    } else {
      std::fprintf(stderr, "klv_dump: packet %llu not decoded: %s\n",
                   static_cast<unsigned long long>(count), tagweave::toString(r.status));
    }
    if (r.packetSize == 0) return;  // no length to go on with: the rest of the buffer is lost
    offset += r.packetSize;
  }
}

void printSample(const KlvDecoder& decoder, GstSample* sample, std::uint64_t& count) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    printPackets(decoder, map.data, map.size, count);
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
}

// Pulls packets until the end of the stream, an error or a stop request; the error, if any.
std::string run(Pipeline& p) {
  const KlvDecoder decoder;
  std::uint64_t count = 0;
  GstBus* bus = gst_element_get_bus(p.pipeline);
  std::string error;
  if (gst_element_set_state(p.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error = "the pipeline does not start";
  }
  GstAppSink* sink = GST_APP_SINK(p.sink);
  while (error.empty() && !stopRequested && outputError == 0) {
    if (GstSample* sample = gst_app_sink_try_pull_sample(sink, 50 * GST_MSECOND)) {
      printSample(decoder, sample, count);
    }
    GstMessage* m =
        gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (m == nullptr) continue;
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      GError* e = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(m, &e, &debug);
      error = e != nullptr ? e->message : "unknown error";
      if (debug != nullptr && *debug != '\0') error += std::string(" (") + debug + ")";
      if (e != nullptr) g_error_free(e);
      g_free(debug);
    } else {
      // End of stream: what the sink still holds comes first.
      while (outputError == 0) {
        GstSample* sample = gst_app_sink_try_pull_sample(sink, 0);
        if (sample == nullptr) break;
        printSample(decoder, sample, count);
      }
      gst_message_unref(m);
      break;
    }
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(stderr,
                 "usage: klv_dump <rtsp-url|file.ts>\n"
                 "Prints each KLV packet of the stream decoded as one JSON line.\n");
    return 2;
  }
  gst_init(nullptr, nullptr);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  Pipeline p;
  std::string error;
  if (build(argv[1], p, error)) error = run(p);
  if (p.pipeline != nullptr) {
    gst_element_set_state(p.pipeline, GST_STATE_NULL);
    gst_object_unref(p.pipeline);
  }
  if (!error.empty()) {
    std::fprintf(stderr, "klv_dump: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  // A reader that has read enough (a closed pipe) ends the run as it asked; any other failed
  // write is a loss the caller must hear of.
  if (outputError != 0 && outputError != EPIPE) {
    std::fprintf(stderr, "klv_dump: cannot write the output: %s\n", std::strerror(outputError));
    return 1;
  }
  return 0;
}
