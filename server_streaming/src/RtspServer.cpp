#include "server_streaming/RtspServer.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "GMainLoopThread.hpp"
#include "media_backend/GstVideoBackend.hpp"
#include "server_streaming/KlvFiller.hpp"
#include "vision/FrameRecords.hpp"

using media_backend::GstVideoBackend;
using server_streaming::steadyNowNs;

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ULL;
// Largest RTSP message body a client may send; requests carry at most a small SDP or a few
// parameters, so anything bigger is refused before it is buffered.
constexpr unsigned kRtspContentLengthLimit = 16384;

// Connections waiting to be accepted. The library's default (5) overflowed with a handful of
// players connecting at once, and each overflowing connect waits a second for its retry.
constexpr int kListenBacklog = 512;

// How often the request and send time-outs of the clients are looked at.
constexpr unsigned kWatchdogPeriodMs = 200;

// Windows of a second in a row whose confirmed rate differs from the caps' before the server
// asks for a rebuild: the node changes the caps in place about 4.5 s after a real change (its
// three windows and debounce), so this acts only when that did not happen.
constexpr int32_t kRateMismatchWindows = 4;

uint32_t atLeastOne(uint32_t v) {
  return v == 0 ? 1 : v;
}

std::string capsToString(GstCaps* caps) {
  if (!caps) return "(null)";
  gchar* text = gst_caps_to_string(caps);
  std::string out = text ? text : "(null)";
  g_free(text);
  return out;
}

void dumpAppsrcCaps(GstAppSrc* src, const std::string& prefix) {
  if (!src) {
    std::cout << prefix << " appsrc=null" << std::endl;
    return;
  }
  GstCaps* caps = nullptr;
  g_object_get(src, "caps", &caps, nullptr);
  std::cout << prefix << " appsrc.caps=" << capsToString(caps) << std::endl;
  if (caps) gst_caps_unref(caps);
  GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(src), "src");
  if (!pad) {
    std::cout << prefix << " appsrc.srcpad=(null)" << std::endl;
    return;
  }
  GstCaps* current = gst_pad_get_current_caps(pad);
  std::cout << prefix << " appsrc.srcpad.current-caps=" << capsToString(current) << std::endl;
  if (current) gst_caps_unref(current);
  if (GstPad* peer = gst_pad_get_peer(pad)) {
    GstCaps* peerCaps = gst_pad_get_current_caps(peer);
    std::cout << prefix << " appsrc.peer.current-caps=" << capsToString(peerCaps) << std::endl;
    if (peerCaps) gst_caps_unref(peerCaps);
    gst_object_unref(peer);
  }
  gst_object_unref(pad);
}

bool padOrPeerHasCaps(GstAppSrc* src) {
  bool has = false;
  GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(src), "src");
  if (!pad) return false;
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    has = true;
    gst_caps_unref(caps);
  } else if (GstPad* peer = gst_pad_get_peer(pad)) {
    if (GstCaps* peerCaps = gst_pad_get_current_caps(peer)) {
      has = true;
      gst_caps_unref(peerCaps);
    }
    gst_object_unref(peer);
  }
  gst_object_unref(pad);
  return has;
}

void configureLiveAppsrcDropOld(GstAppSrc* src) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(src), "leaky-type");
  if (!spec || !G_IS_PARAM_SPEC_ENUM(spec)) return;
  GEnumClass* klass = G_PARAM_SPEC_ENUM(spec)->enum_class;
  if (GEnumValue* v = g_enum_get_value_by_nick(klass, "downstream")) {
    g_object_set(src, "leaky-type", v->value, nullptr);
  }
}

GstPadProbeReturn addSparseFlag(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && GST_EVENT_TYPE(event) == GST_EVENT_STREAM_START) {
    event = gst_event_make_writable(event);
    GstStreamFlags flags = GST_STREAM_FLAG_NONE;
    gst_event_parse_stream_flags(event, &flags);
    gst_event_set_stream_flags(event, static_cast<GstStreamFlags>(flags | GST_STREAM_FLAG_SPARSE));
    GST_PAD_PROBE_INFO_DATA(info) = event;
  }
  return GST_PAD_PROBE_OK;
}

bool hasProperty(GstElement* element, const char* name) {
  return element && g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

// A stream the viewers did not set up (a player that asked for the video alone) has nothing
// behind its session's output in the media's RTP bin once the media plays: its packets came
// back not-linked, the stream's queue and source posted an error, the media went into its error
// state and every later viewer was refused. When the error came before the video's new network
// sink had prerolled (a loaded machine), it also stopped the media's change to PLAYING and the
// video viewer stalled for good. Such packets are dropped at the RTP bin's output instead; while
// the library holds the stream blocked (preparing the media) they go on to its block.
GstPadProbeReturn dropPacketsOfUnusedStream(GstPad* pad, GstPadProbeInfo*, gpointer) {
  return gst_pad_is_linked(pad) || gst_pad_is_blocked(pad) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

void watchRtpOutput(GstElement*, GstPad* pad, gpointer) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC ||
      !g_str_has_prefix(GST_PAD_NAME(pad), "send_rtp_src_")) {
    return;
  }
  gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      dropPacketsOfUnusedStream, nullptr, nullptr);
}

// The network sinks the RTSP library adds to a media pipeline (one per stream and transport)
// send each buffer as soon as it arrives. By default they wait for the buffer's running time
// plus the pipeline latency on the clock; our running times count from the first buffer pushed,
// not from the moment the pipeline started playing, so that wait was a per-session offset
// (tens of milliseconds, the time between the first push and PLAY) added to every picture and
// KLV packet. The pictures are live and already late by capture, composition and encoding:
// nothing is gained by holding them. Clients still line streams up through the RTP time stamps
// and the sender reports, which do not depend on when a packet leaves. The library sets the
// RTP sink's "sync" again at each PLAY (its rate control, which also carries the sender
// reports' time stamps, so it stays on), hence the watch on the property.
void keepSendingWithoutClockWait(GObject* sink, GParamSpec*, gpointer) {
  gboolean sync = FALSE;
  g_object_get(sink, "sync", &sync, nullptr);
  if (sync) g_object_set(sink, "sync", FALSE, nullptr);
}

// Nor do they wait to preroll. The library adds each viewer's sinks to the playing pipeline; a
// sink that prerolls took the pipeline back to paused until its first buffer, and the same
// viewer's sinks of the other streams, added meanwhile, started paused and held their stream's
// thread at its first packet until the pipeline played again. So a viewer that joined between
// two pictures held every viewer's KLV and audio until the next picture, or for good when the
// camera had stopped; and when two viewers started together, the second one's sink of a held
// stream was to be linked once that stream moved on (the library waits for it to be idle) while
// the pipeline waited for that very sink's first buffer: the media never played again. A live
// media has nothing to preroll: its sources produce only while it plays.
void sendWithoutWaiting(GstElement* element) {
  if (!GST_IS_BASE_SINK(element)) return;
  g_object_set(element, "async", FALSE, nullptr);
  if (!hasProperty(element, "sync")) return;
  g_object_set(element, "sync", FALSE, nullptr);
  g_signal_connect(element, "notify::sync", G_CALLBACK(keepSendingWithoutClockWait), nullptr);
}

// What the library adds to a media's pipeline when the media prepares: its RTP bin and its
// network sinks.
void onMediaElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
  if (g_str_equal(G_OBJECT_TYPE_NAME(element), "GstRtpBin")) {
    g_signal_connect(element, "pad-added", G_CALLBACK(watchRtpOutput), nullptr);
    return;
  }
  sendWithoutWaiting(element);
}

int queueLevelBuffers(GstElement* queue) {
  if (!hasProperty(queue, "current-level-buffers")) return -1;
  guint level = 0;
  g_object_get(queue, "current-level-buffers", &level, nullptr);
  return static_cast<int>(level);
}

// Reads an integer-like property into an int64 for the applied-value lines.
int64_t readNumber(GstElement* element, const char* name, int64_t missing) {
  GParamSpec* spec =
      element ? g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) : nullptr;
  if (!spec) return missing;
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(element), name, &value);
  int64_t out = missing;
  GValue as64 = G_VALUE_INIT;
  g_value_init(&as64, G_TYPE_INT64);
  if (G_IS_PARAM_SPEC_ENUM(spec)) {
    out = g_value_get_enum(&value);
  } else if (g_value_transform(&value, &as64)) {
    out = g_value_get_int64(&as64);
  }
  g_value_unset(&as64);
  g_value_unset(&value);
  return out;
}

// Sets a numeric or enum property from an integer when the element has it; the vendor
// encoders and their stand-ins do not all offer the same properties.
bool setNumberIfPresent(GstElement* element, const char* name, int64_t v) {
  GParamSpec* spec =
      element ? g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) : nullptr;
  if (!spec || !(spec->flags & G_PARAM_WRITABLE)) return false;
  GValue in = G_VALUE_INIT;
  g_value_init(&in, G_TYPE_INT64);
  g_value_set_int64(&in, v);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  bool ok = false;
  if (G_IS_PARAM_SPEC_ENUM(spec)) {
    if (g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, static_cast<gint>(v))) {
      g_value_set_enum(&value, static_cast<gint>(v));
      ok = true;
    }
  } else if (g_value_transform(&in, &value) && !g_param_value_validate(spec, &value)) {
    ok = true;  // in range as given
  }
  if (ok) g_object_set_property(G_OBJECT(element), name, &value);
  g_value_unset(&value);
  g_value_unset(&in);
  return ok;
}

// Ends a client's connection from a thread other than the client's own: its sockets are shut
// down, and the client's watch, on the library's client thread, sees the end of the connection
// and closes the client there. Closing the client from here (gst_rtsp_client_close, which a
// filter's REMOVE also calls) frees the connection's streams under a watch that may be reading
// them on that thread: the watch then spun on the freed stream (GLib criticals by the million)
// and its peer was never answered nor closed.
void shutDownConnection(GstRTSPClient* client) {
  GstRTSPConnection* conn = client ? gst_rtsp_client_get_connection(client) : nullptr;
  if (!conn) return;
  GSocket* read = gst_rtsp_connection_get_read_socket(conn);
  GSocket* write = gst_rtsp_connection_get_write_socket(conn);
  if (read) g_socket_shutdown(read, TRUE, TRUE, nullptr);
  if (write && write != read) g_socket_shutdown(write, TRUE, TRUE, nullptr);
}

GstRTSPFilterResult forceDisconnectFilter(GstRTSPServer*, GstRTSPClient* client, gpointer) {
  shutDownConnection(client);
  return GST_RTSP_FILTER_KEEP;
}

// Fails the media of a server that stops. A DESCRIBE waiting for the media to finish preparing
// (no picture arrived yet, as while a new format is held back) keeps its client's connection
// open, whatever closes that client, until the library gives up on the media 20 s later: the
// player gets neither an answer nor the end of the connection for that long. An element error
// ends the wait at once; the request is refused and the connection closes.
void failMedia(GstElement* element) {
  GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_CLOSE,
                                      "the RTSP server is stopping");
  gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error, nullptr));
  g_error_free(error);
}

// A media's teardown frees the encoder's and the streaming threads' buffers into those threads'
// malloc arenas, which glibc keeps for reuse: without handing the free pages back, resident
// memory climbed by megabytes with every viewing session until each arena had peaked.
void returnFreedMemoryToSystem() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

// A media factory that shares one media per mount point. The library's own one keys shared
// medias by the URL's port, path and query, so a SETUP without DESCRIBE (its URL names a
// stream), or the mount written without the port or with a query, built a second media; that
// media's configuration took the sources over and every viewer of the first one stalled.
struct PayloadRtspMountFactory {
  GstRTSPMediaFactory parent;
};
struct PayloadRtspMountFactoryClass {
  GstRTSPMediaFactoryClass parentClass;
};
G_DEFINE_TYPE(PayloadRtspMountFactory, payload_rtsp_mount_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

static gchar* payloadRtspMountFactoryKey(GstRTSPMediaFactory*, const GstRTSPUrl*) {
  return g_strdup("mount");
}

static void payload_rtsp_mount_factory_class_init(PayloadRtspMountFactoryClass* klass) {
  GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = payloadRtspMountFactoryKey;
}

static void payload_rtsp_mount_factory_init(PayloadRtspMountFactory*) {}

// The shared settings start unset here: the node gives every one before the first start.
RtspServer::RtspServer() {
  codecType_.clear();
  rtspPath_.clear();
  address_ = "0.0.0.0";
}

RtspServer::~RtspServer() {
  stopServer();
  releaseAllSignalSources();
  std::lock_guard<std::mutex> lock(restartCallbackMutex_);
  restartCallback_ = nullptr;
}

std::string RtspServer::normalizeCodec(const std::string& codec) {
  std::string out = codec;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out == "av") out = "av1";
  return out;
}

std::string RtspServer::logTagLocked() const {
  return "[RTSP port=" + std::to_string(startPort_) +
         " path=" + (rtspPath_.empty() ? std::string("/") : rtspPath_) + "]";
}

bool RtspServer::isClientIpAllowed(const std::string& rule, const char* address) {
  return server_streaming::ClientFilter(rule).admits(address ? address : "");
}

std::string RtspServer::describeClientFilterRule(const std::string& rule) {
  return server_streaming::ClientFilter(rule).describe();
}

void RtspServer::setClientLimits(const server_streaming::ClientLimits& limits) {
  clients_.setLimits(limits);
}

std::string RtspServer::buildLaunchDescription(const std::string& codecName) const {
  const GstVideoBackend& backend = GstVideoBackend::instance();
  GstVideoBackend::Codec codec = GstVideoBackend::Codec::Unknown;
  if (codecName == "h264") codec = GstVideoBackend::Codec::H264;
  if (codecName == "h265") codec = GstVideoBackend::Codec::H265;
  if (codecName == "av1") codec = GstVideoBackend::Codec::Av1;
  if (codec == GstVideoBackend::Codec::Unknown || !backend.supports(codec)) return {};
  GstVideoBackend::EncoderConfig config;
  config.codec = codec;
  config.bitrate = bitrate_;
  config.controlRate = controlRate_;
  config.presetLevel = presetLevel_;
  config.iframeInterval = iframeInterval_;
  config.idrInterval = idrInterval_;
  const bool av1 = codec == GstVideoBackend::Codec::Av1;
  const std::string encoder = backend.transportEncoderChain(config, av1 ? nullptr : "1");
  if (encoder.empty()) return {};
  std::ostringstream out;
  out << "( "
      << "appsrc name=mysrc is-live=true block=false format=time do-timestamp=false max-buffers="
      << atLeastOne(videoAppsrcMaxBuffers_) << " "
      << "  ! queue name=video_in_q max-size-buffers=" << atLeastOne(videoQueueMaxBuffers_)
      << " leaky=downstream " << backend.inputConversionChain(nullptr) << encoder
      << "  ! queue name=video_payload_q max-size-buffers="
      << atLeastOne(videoPayloadQueueMaxBuffers_)
      << " max-size-bytes=0 max-size-time=0 leaky=downstream "
      << backend.rtspPayloaderChain(codec, mtu_);
  if (!av1) {
    const unsigned channels =
        audioChannelsConfig_ == 0 ? 1 : std::min<unsigned>(audioChannelsConfig_, 2);
    const unsigned rate = std::max<uint32_t>(audioSampleRateConfig_, 8000);
    out << "appsrc name=klvsrc is-live=true block=false format=time do-timestamp=false max-buffers="
        << atLeastOne(klvAppsrcMaxBuffers_) << " "
        << "      caps=meta/x-klv,parsed=true "
        << "  ! queue name=klv_q max-size-buffers=" << atLeastOne(klvQueueMaxBuffers_)
        << " leaky=downstream "
        << "  ! rtpklvpay name=pay1 pt=97 mtu=" << mtu_ << " "
        << "appsrc name=audiosrc is-live=true block=false format=time do-timestamp=false "
           "max-buffers="
        << atLeastOne(audioAppsrcMaxBuffers_) << " "
        << "      caps=audio/x-opus,channel-mapping-family=(int)0,channels=(int)" << channels
        << ",rate=(int)" << rate << " "
        << "  ! opusparse ! queue name=audio_q max-size-buffers="
        << atLeastOne(audioQueueMaxBuffers_) << " leaky=downstream "
        << "  ! rtpopuspay name=pay2 pt=98 mtu=" << mtu_ << " dtx=false ";
  }
  out << ")";
  return out.str();
}

// ---- settings --------------------------------------------------------------------------

bool RtspServer::setPort(uint16_t port) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  port_ = port;
  return true;
}

void RtspServer::setCodecType(const std::string& codec) {
  const std::string name = normalizeCodec(codec);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    codecType_ = name;
  }
  klvChannel_.store(name != "av1");
  av1KlvNoticeShown_.store(false);
  if (timestampDebug()) {
    std::cout << "[RTSP] setCodecType stored=" << name << " (applied on next pipeline creation)"
              << std::endl;
  }
}

void RtspServer::setRtspPath(const std::string& path) {
  std::string p = path;
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    rtspPath_ = p;
  }
  if (timestampDebug()) {
    std::cout << "[RTSP] setRtspPath stored=" << p << " (mount-point, applied on restart)"
              << std::endl;
  }
}

void RtspServer::setAddress(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    address_ = address;
  }
  clients_.setRule(address);
  if (timestampDebug()) {
    std::cout << "[RTSP] setAddress stored=" << address << " (used as unicast client filter)"
              << std::endl;
  }
}

void RtspServer::setSdpVideoHint(int width, int height, int fps) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (width > 0) sdpWidth_ = width;
  if (height > 0) sdpHeight_ = height;
  if (fps > 0) configuredFps_ = fps;
}

void RtspServer::setForceClientDisconnect(bool on) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  forceDisconnect_ = on;
}

void RtspServer::setExternalRestartCallback(std::function<void(const char*)> callback) {
  std::function<void(const char*)> old;
  {
    std::lock_guard<std::mutex> lock(restartCallbackMutex_);
    old.swap(restartCallback_);
    restartCallback_ = std::move(callback);
    externalRestart_ = true;
  }
}

RtspServer::StartCfg RtspServer::snapshotStartCfg() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return StartCfg{startPort_,   rtspPath_,    codecType_, static_cast<int32_t>(bitrate_),
                  controlRate_, presetLevel_, address_,   multicastTtl_};
}

bool RtspServer::hasVideoAppSrc() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return videoSrc_ != nullptr;
}

bool RtspServer::isVideoReady() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return running_.load() && videoSrc_ && needData_.load();
}

int RtspServer::boundPort() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return server_ ? gst_rtsp_server_get_bound_port(server_) : -1;
}

void RtspServer::resetCaps() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  resetCapsLocked();
}

void RtspServer::resetCapsLocked() {
  videoCapsConfigured_.store(false);
  klvCapsSet_ = false;
  audioCapsSet_ = false;
  capsWidth_ = capsHeight_ = 0;
  sdpFps_ = 0;
  std::lock_guard<std::mutex> lock(debounceMutex_);
  debouncePending_ = false;
  debounceFormat_ = VideoFormat{0, 0, 30, 1};
  debounceDeadline_ = 0;
}

void RtspServer::clearMediaLocked() {
  liveVideoSrc_.store(nullptr);
  if (videoSrc_) {
    if (needDataId_) g_signal_handler_disconnect(videoSrc_, needDataId_);
    if (enoughDataId_) g_signal_handler_disconnect(videoSrc_, enoughDataId_);
  }
  needDataId_ = enoughDataId_ = 0;
  ServerUtils::safe_unref(encoder_);
  ServerUtils::safe_unref(videoInQueue_);
  ServerUtils::safe_unref(videoPayloadQueue_);
  ServerUtils::safe_unref(klvQueue_);
  ServerUtils::safe_unref(audioQueue_);
  ServerUtils::safe_unref(videoSrc_);
  ServerUtils::safe_unref(klvSrc_);
  ServerUtils::safe_unref(audioSrc_);
  ServerUtils::safe_unref(mediaElement_);
  currentMedia_.reset();
  mediaPrepared_ = false;
  resetCapsLocked();
}

struct RtspServer::SignalSource {
  GWeakRef ref;
  explicit SignalSource(gpointer object) { g_weak_ref_init(&ref, object); }
  ~SignalSource() { g_weak_ref_clear(&ref); }
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;
};

void RtspServer::trackSignalSourceLocked(void* object) {
  bool present = false;
  // Entries of finalised objects go first, so that a new object at a reused address counts.
  for (auto it = signalSources_.begin(); it != signalSources_.end();) {
    gpointer alive = g_weak_ref_get(&(*it)->ref);
    if (!alive) {
      it = signalSources_.erase(it);
      continue;
    }
    present = present || alive == object;
    g_object_unref(alive);
    ++it;
  }
  if (!present) signalSources_.push_back(std::make_unique<SignalSource>(object));
}

void RtspServer::releaseSignalSource(void* object) {
  std::unique_ptr<SignalSource> found;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (auto it = signalSources_.begin(); it != signalSources_.end(); ++it) {
      gpointer alive = g_weak_ref_get(&(*it)->ref);
      if (alive) g_object_unref(alive);
      if (alive == object) {
        found = std::move(*it);
        signalSources_.erase(it);
        break;
      }
    }
  }
  if (found) g_signal_handlers_disconnect_by_data(object, this);
}

void RtspServer::releaseAllSignalSources() {
  std::vector<std::unique_ptr<SignalSource>> sources;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    sources.swap(signalSources_);
  }
  for (const auto& source : sources) {
    if (gpointer alive = g_weak_ref_get(&source->ref)) {
      g_signal_handlers_disconnect_by_data(alive, this);
      g_object_unref(alive);
    }
  }
}

// ---- start and stop --------------------------------------------------------------------

bool RtspServer::startServer(int port, const std::string& path, const std::string& codec,
                             int bitrate, int controlRate, int presetLevel,
                             const std::string& address, int multicastTtl) {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  ++ownerLifecycleCalls_;
  return startServerNow(port, path, codec, bitrate, controlRate, presetLevel, address,
                        multicastTtl);
}

void RtspServer::stopServer() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  ++ownerLifecycleCalls_;
  stopServerNow();
}

bool RtspServer::startServerNow(int port, const std::string& path, const std::string& codec,
                                int bitrate, int controlRate, int presetLevel,
                                const std::string& address, int multicastTtl) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  shuttingDown_.store(false);
  if (server_) {
    std::cerr << "[RTSP] Already running" << std::endl;
    return false;
  }
  clearMediaLocked();
  videoFlowing_.store(false);
  activeClients_.store(0);
  clients_.clear();
  for (auto* v : {&lastPushOk_, &lastPushAttempt_, &lastRestart_, &lastDiag_, &needDataFalseSince_,
                  &lastKeyFrameSend_}) {
    v->store(0);
  }
  for (auto* v : {&dropNeedData_, &okCount_, &errCount_, &flowFlushing_, &flowOther_}) v->store(0);
  resetFrameRateReading();
  internalRestart_.store(false);
  keyFramePending_.store(false);
  keyFrameInProgress_.store(false);

  rtspPath_ = path;
  if (!rtspPath_.empty() && rtspPath_.front() != '/') rtspPath_.insert(rtspPath_.begin(), '/');
  codecType_ = normalizeCodec(codec);
  klvChannel_.store(codecType_ != "av1");
  av1KlvNoticeShown_.store(false);
  multicastTtl_ = multicastTtl;
  startPort_ = port;
  address_ = address;
  clients_.setRule(address);
  bitrate_ = static_cast<uint32_t>(std::max(bitrate, 0));
  controlRate_ = controlRate;
  presetLevel_ = std::clamp(presetLevel, 0, 4);
  std::string transport = rtspTransport_;
  for (char& c : transport) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  needData_.store(false);
  running_.store(false);
  resetTimelines();
  const bool debug = timestampDebug();

  ensureGstInit();
  if (port < 0 || port > 65535) {
    std::cerr << "[RTSP] port out of range: " << port << std::endl;
    return false;
  }
  server_ = gst_rtsp_server_new();
  if (!server_) {
    std::cerr << "[RTSP] gst_rtsp_server_new failed" << std::endl;
    return false;
  }
  const std::string service = std::to_string(port);
  g_object_set(server_, "service", service.c_str(), "address", "0.0.0.0", "backlog", kListenBacklog,
               nullptr);
  g_signal_connect(server_, "client-connected", G_CALLBACK(onClientConnectedStatic), this);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
  auto* factory =
      GST_RTSP_MEDIA_FACTORY(g_object_new(payload_rtsp_mount_factory_get_type(), nullptr));
  gst_rtsp_media_factory_set_shared(factory, TRUE);

  auto fail = [&](const char* line) {
    if (line) std::cerr << line << std::endl;
    if (factory) g_object_unref(factory);
    if (mounts) g_object_unref(mounts);
    ServerUtils::safe_unref(server_);
    return false;
  };
  const GstVideoBackend& backend = GstVideoBackend::instance();
  if (!backend.available()) return fail("[RTSP] no usable GStreamer video backend detected");
  if (debug) std::cout << "[RTSP] GStreamer video backend: " << backend.name() << std::endl;
  if (codecType_ != "av1" && codecType_ != "h265" && codecType_ != "h264") {
    std::cerr << "[RTSP] Unsupported codec" << std::endl;
  }
  const std::string launch = buildLaunchDescription(codecType_);
  if (launch.empty()) {
    std::cerr << "[RTSP] codec '" << codecType_ << "' is unsupported by GStreamer backend "
              << backend.name() << std::endl;
    return fail(nullptr);
  }
  if (debug) std::cout << "[RTSP] launch: " << launch << std::endl;
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  GstRTSPLowerTrans lower = GST_RTSP_LOWER_TRANS_UDP;
  if (transport == "tcp") {
    lower = GST_RTSP_LOWER_TRANS_TCP;
  } else if (transport == "all" || transport == "both" || transport == "udp+tcp" ||
             transport == "tcp+udp") {
    lower = static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP);
  }
  gst_rtsp_media_factory_set_protocols(factory, lower);
  if (debug) {
    std::cout << "[RTSP] bind_address=0.0.0.0 transport=" << rtspTransport_ << std::endl;
  }
  g_signal_connect(factory, "media-configure", G_CALLBACK(onMediaConfigureStatic), this);
  gst_rtsp_mount_points_add_factory(mounts, rtspPath_.c_str(), factory);
  factory = nullptr;  // the mount points own it now
  g_object_unref(mounts);
  mounts = nullptr;

  // A context of our own: two servers in one process must not compete for the default one.
  GMainContext* context = g_main_context_new();
  mainLoop_ = g_main_loop_new(context, FALSE);
  g_main_context_unref(context);
  attachId_ = gst_rtsp_server_attach(server_, context);
  if (attachId_ == 0) {
    std::cerr << "[RTSP] attach failed (port busy?)" << std::endl;
    g_main_loop_unref(mainLoop_);
    mainLoop_ = nullptr;
    ServerUtils::safe_unref(server_);
    return false;
  }
  running_.store(true);
  startWatchdogLocked();
  loopThread_ = std::make_unique<GMainLoopThread>();
  if (!loopThread_->start(mainLoop_, "rtsp-loop")) {
    std::cerr << "[RTSP] failed to start GLib main loop thread" << std::endl;
    running_.store(false);
    if (watchdogSource_) {
      g_source_destroy(watchdogSource_);
      g_source_unref(watchdogSource_);
      watchdogSource_ = nullptr;
    }
    if (GSource* source = g_main_context_find_source_by_id(context, attachId_)) {
      g_source_destroy(source);
    }
    attachId_ = 0;
    g_main_loop_unref(mainLoop_);
    mainLoop_ = nullptr;
    ServerUtils::safe_unref(server_);
    loopThread_.reset();
    return false;
  }
  if (debug) {
    std::cout << "[RTSP] started on port " << gst_rtsp_server_get_bound_port(server_)
              << " (mode=ModeUnicast) url=" << rtspPath_ << " preset=" << presetLevel_ << std::endl;
  }
  return true;
}

void RtspServer::stopServerNow() {
  std::unique_lock<std::mutex> lock(stateMutex_);
  if (!server_ && !mainLoop_ && !mediaElement_ && !videoSrc_ && !klvSrc_) {
    if (timestampDebug()) std::cout << "[RTSP] stopServer skipped (already stopped)" << std::endl;
    return;
  }
  const bool debug = timestampDebug();
  if (debug) {
    std::cout << "[RTSP] stopServer begin running=" << running_.load()
              << " shutting_down=" << shuttingDown_.load() << " server=" << (server_ != nullptr)
              << " loop=" << (mainLoop_ != nullptr) << " pipeline=" << (mediaElement_ != nullptr)
              << " video=" << (videoSrc_ != nullptr) << " klv=" << (klvSrc_ != nullptr)
              << " loop_thread=" << (loopThread_ != nullptr) << " clients=" << activeClients_.load()
              << " last_push_ok_ns=" << lastPushOk_.load()
              << " last_push_attempt_ns=" << lastPushAttempt_.load()
              << " last_restart_ns=" << lastRestart_.load() << " attach_id=" << attachId_
              << std::endl;
  }
  GstRTSPServer* serverRef =
      (forceDisconnect_ && server_) ? GST_RTSP_SERVER(g_object_ref(server_)) : nullptr;
  shuttingDown_.store(true);
  running_.store(false);
  needData_.store(false);
  videoFlowing_.store(false);
  activeClients_.store(0);
  clients_.clear();
  for (auto* v : {&lastPushOk_, &lastPushAttempt_, &lastRestart_, &lastDiag_, &needDataFalseSince_,
                  &lastKeyFrameSend_}) {
    v->store(0);
  }
  for (auto* v : {&dropNeedData_, &okCount_, &errCount_, &flowFlushing_, &flowOther_}) v->store(0);
  resetFrameRateReading();
  internalRestart_.store(false);
  keyFramePending_.store(false);
  keyFrameInProgress_.store(false);
  resetTimelines();
  resetCapsLocked();
  GstElement* media = mediaElement_ ? GST_ELEMENT(gst_object_ref(mediaElement_)) : nullptr;
  const bool mediaPreparing = media && !mediaPrepared_;
  const unsigned attachId = attachId_;
  attachId_ = 0;
  std::unique_ptr<GMainLoopThread> loopThread = std::move(loopThread_);
  GMainContext* context = mainLoop_ ? g_main_loop_get_context(mainLoop_) : nullptr;
  if (context) g_main_context_ref(context);
  GSource* watchdog = watchdogSource_;
  watchdogSource_ = nullptr;
  lock.unlock();
  if (watchdog) {
    g_source_destroy(watchdog);
    g_source_unref(watchdog);
  }

  // Accepting stops first (the listening socket closes with its source): a connection accepted
  // after the clients were closed would be left to a server that is going away.
  if (attachId != 0 && context) {
    if (GSource* source = g_main_context_find_source_by_id(context, attachId)) {
      g_source_destroy(source);
    }
  }
  // Only a media still preparing: failing a prepared one races the unprepare that ending its
  // sessions starts (the library then tears it down twice, with criticals).
  if (mediaPreparing) failMedia(media);
  if (serverRef) {
    if (debug) std::cout << "[RTSP] forcing client disconnects on stop" << std::endl;
    gst_rtsp_server_client_filter(serverRef, forceDisconnectFilter, nullptr);
    g_object_unref(serverRef);
  }
  stopKeepalive();
  // A flush start wakes whatever streaming thread still waits inside the media. No flush stop
  // after it: the media goes away with the server, and a flush stop is serialized (it takes
  // each pad's stream lock) while the sessions the disconnects just ended unprepare the same
  // media on the library's threads: the two waited for each other's locks for good.
  if (media) {
    gst_element_send_event(media, gst_event_new_flush_start());
    gst_object_unref(media);
  }
  loopThread.reset();  // quits the loop and joins its thread
  if (context) g_main_context_unref(context);
  releaseAllSignalSources();

  lock.lock();
  clearMediaLocked();
  if (mainLoop_) g_main_loop_unref(mainLoop_);
  mainLoop_ = nullptr;
  GstRTSPServer* server = server_;
  server_ = nullptr;
  lock.unlock();
  if (server) {
    // Every session of this server ends with it (outside the state mutex: ending a session
    // unprepares its media, whose handler takes the mutex).
    if (GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server)) {
      gst_rtsp_session_pool_filter(
          pool,
          [](GstRTSPSessionPool*, GstRTSPSession*, gpointer) { return GST_RTSP_FILTER_REMOVE; },
          nullptr);
      g_object_unref(pool);
    }
    g_object_unref(server);
  }
  if (debug) {
    std::cout << "[RTSP] stopServer done server=0 loop=0 pipeline=0 video=0 klv=0 loop_thread=0"
              << std::endl;
    std::cout << "[RTSP] stopped" << std::endl;
  }
}

// ---- media -----------------------------------------------------------------------------

void RtspServer::onMediaConfigureStatic(GstRTSPMediaFactory* f, GstRTSPMedia* m, void* self) {
  if (self) static_cast<RtspServer*>(self)->onMediaConfigure(f, m);
}

void RtspServer::onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media) {
  if (!media) return;
  std::unique_lock<std::mutex> lock(stateMutex_);
  if (shuttingDown_.load()) return;
  g_signal_connect(media, "unprepared", G_CALLBACK(onMediaUnpreparedStatic), this);
  g_signal_connect(media, "prepared", G_CALLBACK(onMediaPreparedStatic), this);
  trackSignalSourceLocked(media);
  lock.unlock();
  GstElement* element = gst_rtsp_media_get_element(media);
  if (!element) return;
  lock.lock();
  // The active format is read under the state mutex: the format mutex may be held by a
  // thread that is joining this very loop thread.
  const VideoFormat active = activeFormat_;
  const std::string tag = logTagLocked();
  const bool debug = timestampDebug();
  if (shuttingDown_.load() || !running_.load()) {
    lock.unlock();
    gst_object_unref(element);
    return;
  }
  clearMediaLocked();
  mediaElement_ = GST_ELEMENT(gst_object_ref(element));
  currentMedia_ = std::make_unique<SignalSource>(media);
  // The library adds its RTP bin and sinks to the media's pipeline when it prepares, after this.
  if (GstObject* pipeline = gst_object_get_parent(GST_OBJECT(element))) {
    if (GST_IS_BIN(pipeline)) {
      g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(onMediaElementAdded), nullptr);
    }
    gst_object_unref(pipeline);
  }
  GstAppSrc* videoRef = nullptr;
  if (GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(element), "mysrc")) {
    videoSrc_ = GST_APP_SRC(src);
    liveVideoSrc_.store(src);
    g_object_set(src, "stream-type", 0, "format", GST_FORMAT_TIME, "max-buffers",
                 static_cast<guint64>(atLeastOne(videoAppsrcMaxBuffers_)), "max-bytes",
                 static_cast<guint64>(0), "max-time", static_cast<guint64>(0), nullptr);
    configureLiveAppsrcDropOld(videoSrc_);
    needDataId_ = g_signal_connect(src, "need-data", G_CALLBACK(onNeedDataStatic), this);
    enoughDataId_ = g_signal_connect(src, "enough-data", G_CALLBACK(onEnoughDataStatic), this);
    const bool activeValid = active.width > 0 && active.height > 0;
    const int fallbackFps = effectiveFpsLocked();
    const int w = activeValid ? active.width : sdpWidth_;
    const int h = activeValid ? active.height : sdpHeight_;
    const int rate = (activeValid && active.fps > 0) ? active.fps : fallbackFps;
    if (setStreamingInputCaps(videoSrc_, w, h, rate, false)) {
      rememberVideoCapsConfiguredLocked(w, h, rate);
      sdpFps_ = rate;
      if (debug) {
        std::cout << tag << " SDP caps w=" << w << " h=" << h << " fps=" << rate
                  << " active_valid=" << (activeValid ? 1 : 0) << " sdp_fps=" << configuredFps_
                  << std::endl;
      }
    } else {
      std::cerr << tag << " failed to build NV12 caps w=" << w << " h=" << h << " fps=" << rate
                << std::endl;
    }
    videoRef = GST_APP_SRC(gst_object_ref(videoSrc_));
  }
  if (GstElement* enc = gst_bin_get_by_name_recurse_up(GST_BIN(element), "encoder")) {
    encoder_ = enc;
    // Bit rates go in the encoder's own unit; the other properties only where they exist.
    GstVideoBackend::instance().applyEncoderBitrate(enc, bitrate_);
    setNumberIfPresent(enc, "control-rate", controlRate_);
    setNumberIfPresent(enc, "preset-level", presetLevel_);
    if (profile_ >= 0) setNumberIfPresent(enc, "profile", profile_);
    if (hasProperty(enc, "insert-sps-pps")) {
      g_object_set(enc, "insert-sps-pps", encoderInsertSpsPps_ ? TRUE : FALSE, nullptr);
    }
    if (hasProperty(enc, "enable-low-latency")) {
      g_object_set(enc, "enable-low-latency", encoderLowLatency_ ? TRUE : FALSE, nullptr);
    }
    if (debug) {
      std::cout << tag << " onMediaConfigure set bitrate=" << bitrate_
                << " applied=" << readNumber(enc, "bitrate", -1) << " control-rate=" << controlRate_
                << " applied=" << readNumber(enc, "control-rate", -1)
                << " preset-level=" << presetLevel_
                << " applied=" << readNumber(enc, "preset-level", -1) << " profile=" << profile_
                << " applied=" << readNumber(enc, "profile", -1) << std::endl;
    }
    if (hasProperty(enc, "min-force-key-unit-interval")) {
      g_object_set(enc, "min-force-key-unit-interval", static_cast<guint64>(0), nullptr);
    }
  }
  if (GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(element), "klvsrc")) {
    klvSrc_ = GST_APP_SRC(src);
    if (GstPad* pad = gst_element_get_static_pad(src, "src")) {
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, addSparseFlag, nullptr, nullptr);
      gst_object_unref(pad);
    }
    g_object_set(src, "max-buffers", static_cast<guint64>(atLeastOne(klvAppsrcMaxBuffers_)),
                 "max-bytes", static_cast<guint64>(0), "max-time", static_cast<guint64>(0),
                 nullptr);
    configureLiveAppsrcDropOld(klvSrc_);
    GstCaps* caps = gst_caps_new_simple("meta/x-klv", "parsed", G_TYPE_BOOLEAN, TRUE, nullptr);
    g_object_set(src, "caps", caps, nullptr);
    gst_caps_unref(caps);
    klvCapsSet_ = true;
    if (debug) std::cout << tag << " klvsrc acquired=" << static_cast<void*>(src) << std::endl;
  }
  if (GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(element), "audiosrc")) {
    audioSrc_ = GST_APP_SRC(src);
    g_object_set(src, "max-buffers", static_cast<guint64>(atLeastOne(audioAppsrcMaxBuffers_)),
                 "max-bytes", static_cast<guint64>(0), "max-time", static_cast<guint64>(0),
                 nullptr);
    configureLiveAppsrcDropOld(audioSrc_);
    const int channels = audioChannelsConfig_ == 0 ? 1 : std::min<int>(audioChannelsConfig_, 2);
    const int rate = static_cast<int>(std::max<uint32_t>(audioSampleRateConfig_, 8000));
    GstCaps* caps =
        gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0, "channels",
                            G_TYPE_INT, channels, "rate", G_TYPE_INT, rate, nullptr);
    g_object_set(src, "caps", caps, nullptr);
    gst_caps_unref(caps);
    audioCapsSet_ = true;
  }
  videoInQueue_ = gst_bin_get_by_name_recurse_up(GST_BIN(element), "video_in_q");
  videoPayloadQueue_ = gst_bin_get_by_name_recurse_up(GST_BIN(element), "video_payload_q");
  klvQueue_ = gst_bin_get_by_name_recurse_up(GST_BIN(element), "klv_q");
  audioQueue_ = gst_bin_get_by_name_recurse_up(GST_BIN(element), "audio_q");
  if (debug) {
    std::cout << tag << " queue refs video_in=" << (videoInQueue_ != nullptr)
              << " video_payload=" << (videoPayloadQueue_ != nullptr)
              << " klv=" << (klvQueue_ != nullptr) << " audio=" << (audioQueue_ != nullptr)
              << std::endl;
  }
  lock.unlock();
  if (videoRef) {
    if (debug) dumpAppsrcCaps(videoRef, tag);
    gst_object_unref(videoRef);
  }
  trySendPendingKeyFrame();
  gst_object_unref(element);
}

void RtspServer::onMediaPreparedStatic(GstRTSPMedia* media, void* self) {
  if (self) static_cast<RtspServer*>(self)->onMediaPrepared(media);
}

void RtspServer::onMediaPrepared(GstRTSPMedia* media) {
  GstElement* element = media ? gst_rtsp_media_get_element(media) : nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (element && element == mediaElement_) mediaPrepared_ = true;
  }
  if (element) gst_object_unref(element);
}

void RtspServer::onMediaUnpreparedStatic(GstRTSPMedia* media, void* self) {
  if (self) static_cast<RtspServer*>(self)->onMediaUnprepared(media);
}

void RtspServer::onMediaUnprepared(GstRTSPMedia* media) {
  GstElement* element = media ? gst_rtsp_media_get_element(media) : nullptr;
  std::string tag;
  bool current = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    tag = logTagLocked();
    current = !shuttingDown_.load() && mediaElement_ && element == mediaElement_;
    if (current) {
      needData_.store(false);
      needDataFalseSince_.store(0);
      videoFlowing_.store(false);
      keyFramePending_.store(false);
      keyFrameInProgress_.store(false);
      resetTimelines();
      clearMediaLocked();
    }
  }
  if (element) gst_object_unref(element);
  if (current) {
    stopKeepalive();
    if (timestampDebug()) {
      std::cout << tag << " media unprepared -> cleared pipeline refs" << std::endl;
    }
  }
  returnFreedMemoryToSystem();
}

// ---- clients ---------------------------------------------------------------------------

namespace {

server_streaming::ClientTable::Id idOf(const void* handle) {
  return reinterpret_cast<server_streaming::ClientTable::Id>(handle);
}

GstRTSPClient* clientOf(server_streaming::ClientTable::Id id) {
  return reinterpret_cast<GstRTSPClient*>(id);
}

void shutDownClient(server_streaming::ClientTable::Id id) {
  shutDownConnection(clientOf(id));
}

}  // namespace

bool RtspServer::isClientAllowed(GstRTSPClient* client, std::string* ipOut,
                                 std::string* ruleOut) const {
  const std::string rule = clients_.rule();
  std::string ip;
  if (client) {
    if (GstRTSPConnection* conn = gst_rtsp_client_get_connection(client)) {
      if (const gchar* text = gst_rtsp_connection_get_ip(conn)) ip = text;
    }
  }
  if (ip.rfind("::ffff:", 0) == 0) ip = ip.substr(7);
  if (ipOut) *ipOut = ip;
  if (ruleOut) *ruleOut = rule;
  return server_streaming::ClientFilter(rule).admits(ip);
}

void RtspServer::onClientConnectedStatic(GstRTSPServer*, GstRTSPClient* c, void* self) {
  if (self) static_cast<RtspServer*>(self)->onClientConnected(c);
}

void RtspServer::onClientConnected(GstRTSPClient* client) {
  if (shuttingDown_.load()) return;
  std::string ip, rule;
  const bool debug = timestampDebug();
  if (!isClientAllowed(client, &ip, &rule)) {
    std::string tag;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      tag = logTagLocked();
    }
    if (debug) {
      std::cerr << tag << " rejecting client ip=" << (ip.empty() ? "(unknown)" : ip)
                << " filter=" << describeClientFilterRule(rule) << std::endl;
    }
    // Closing the client before its watch is attached is refused by the library; shutting
    // its socket down makes the watch see the end of the connection and close it.
    shutDownConnection(client);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto admission = clients_.admit(idOf(client), ip, now);
  // The evicted connection's end comes through the loop as any other. Connections close on the
  // library's client thread: the handle is only used while the table still holds it.
  if (admission.evicted) clients_.withClient(*admission.evicted, shutDownClient);
  if (admission.verdict != server_streaming::ClientAdmission::Verdict::Admitted) {
    if (clients_.refusalLogDue(now)) {
      std::string tag;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        tag = logTagLocked();
      }
      std::cerr << tag << " refusing connection ip=" << ip << ": "
                << server_streaming::ClientAdmission::describe(admission.verdict) << " ("
                << clients_.connectionsFrom(ip) << " from it, " << clients_.connections()
                << " in all)" << std::endl;
    }
    shutDownConnection(client);
    return;
  }
  gst_rtsp_client_set_content_length_limit(client, kRtspContentLengthLimit);
  // A session pool per connection: a session id is then only found on the connection that
  // created it, so another connection can neither drive it nor end it (naming a session on a
  // shared pool attaches it to the naming connection, which removes it when it closes).
  GstRTSPSessionPool* pool = gst_rtsp_session_pool_new();
  gst_rtsp_session_pool_set_max_sessions(pool, 8);
  gst_rtsp_client_set_session_pool(client, pool);
  g_signal_connect(pool, "session-removed", G_CALLBACK(onSessionRemovedStatic), this);
  g_signal_connect(client, "closed", G_CALLBACK(onClientClosedStatic), this);
  g_signal_connect(client, "new-session", G_CALLBACK(onNewSessionStatic), this);
  g_signal_connect(client, "play-request", G_CALLBACK(onPlayRequestStatic), this);
  g_signal_connect(client, "pause-request", G_CALLBACK(onPauseRequestStatic), this);
  for (const char* signal :
       {"pre-setup-request", "pre-play-request", "pre-pause-request", "pre-teardown-request",
        "pre-set-parameter-request", "pre-get-parameter-request", "pre-record-request",
        "pre-announce-request", "pre-options-request", "pre-describe-request"}) {
    const bool setup = std::strcmp(signal, "pre-setup-request") == 0;
    g_signal_connect(client, signal,
                     setup ? G_CALLBACK(onPreSetupRequestStatic) : G_CALLBACK(onPreRequestStatic),
                     this);
  }
  const int n = activeClients_.fetch_add(1) + 1;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    tag = logTagLocked();
    trackSignalSourceLocked(client);
    trackSignalSourceLocked(pool);
  }
  g_object_unref(pool);
  if (debug) {
    std::cout << tag << " client-connected (" << static_cast<void*>(client)
              << ", ip=" << (ip.empty() ? "(unknown)" : ip)
              << ", filter=" << describeClientFilterRule(rule) << ")" << std::endl;
    std::cout << tag << " clients active=" << n
              << " tracked=" << clients_.describe(std::chrono::steady_clock::now()) << std::endl;
  }
  if (klvChannel_.load() && !videoFlowing_.load()) startKeepalive();
}

void RtspServer::onClientClosedStatic(GstRTSPClient* c, void* self) {
  if (self) static_cast<RtspServer*>(self)->onClientClosed(c);
}

void RtspServer::onClientClosed(GstRTSPClient* client) {
  if (shuttingDown_.load()) return;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    tag = logTagLocked();
  }
  const auto closed = clients_.close(idOf(client));
  if (timestampDebug()) {
    const std::string ip = closed.address.empty() ? "(unknown)" : closed.address;
    std::cout << tag << " client-closed (" << static_cast<void*>(client) << ", ip=" << ip
              << ", tracked_after=" << clients_.size()
              << ", clients=" << clients_.describe(std::chrono::steady_clock::now()) << ")"
              << std::endl;
  }
  releaseSignalSource(client);
  if (GstRTSPSessionPool* pool = gst_rtsp_client_get_session_pool(client)) {
    releaseSignalSource(pool);
    g_object_unref(pool);
  }
  int count = activeClients_.load();
  while (count > 0 && !activeClients_.compare_exchange_weak(count, count - 1)) {}
  if (activeClients_.load() == 0) {
    videoFlowing_.store(false);
    needData_.store(false);
    needDataFalseSince_.store(0);
    stopKeepalive();
    std::lock_guard<std::mutex> lock(stateMutex_);
    resetTimelines();
  }
}

void RtspServer::onNewSessionStatic(GstRTSPClient* c, GstRTSPSession* s, void* self) {
  if (self) static_cast<RtspServer*>(self)->onNewSession(c, s);
}

void RtspServer::onNewSession(GstRTSPClient* client, GstRTSPSession* session) {
  const int timeoutMs = clients_.limits().sessionTimeoutMs;
  if (timeoutMs > 0) gst_rtsp_session_set_timeout(session, std::max(1, timeoutMs / 1000));
  clients_.addSession(idOf(client), idOf(session));
}

void RtspServer::onPlayRequestStatic(GstRTSPClient* c, void* ctx, void* self) {
  auto* context = static_cast<GstRTSPContext*>(ctx);
  if (self && context) static_cast<RtspServer*>(self)->onSessionPlaying(c, context->session, true);
}

void RtspServer::onPauseRequestStatic(GstRTSPClient* c, void* ctx, void* self) {
  auto* context = static_cast<GstRTSPContext*>(ctx);
  if (self && context) static_cast<RtspServer*>(self)->onSessionPlaying(c, context->session, false);
}

void RtspServer::onSessionRemovedStatic(void*, GstRTSPSession* session, void* self) {
  if (self) static_cast<RtspServer*>(self)->onSessionRemoved(session);
}

void RtspServer::onSessionPlaying(GstRTSPClient* client, GstRTSPSession* session, bool playing) {
  if (!session || shuttingDown_.load()) return;
  clients_.setPlaying(idOf(client), idOf(session), playing);
  if (playing) {
    // A viewer that starts playing needs a key frame with its headers to show anything; a
    // connection that only probes or waits does not.
    keyFramePending_.store(true);
    trySendPendingKeyFrame();
  }
}

void RtspServer::onSessionRemoved(GstRTSPSession* session) {
  clients_.removeSession(idOf(session));
}

// The library sends a TCP-interleaved stream's next packet only when one of its TCP viewers has
// room, and looks again only when a packet was sent to a viewer or a new one came; its appsink
// holds one packet and blocks the media's output (the UDP viewers' too) while full. A TCP viewer
// that went away (or was dropped) with its queue full left that packet untaken and nothing to
// wake the sender: the stream stopped for every viewer of the camera, for good. So the watchdog
// wakes each stream's sender as a sent packet does (through one of the stream's transports):
// it looks again, and takes the packet when a TCP viewer has room or none is left; while every
// TCP viewer's queue is full it takes nothing (a slow viewer holds the stream until it is
// dropped). Taking the packet out of the appsink ourselves, as this did before, broke the
// sender: it had seen the packet and then waited for it on the empty appsink holding the
// stream's lock, and a look at an empty appsink (a pull with no wait) ends the appsink's note
// that someone waits, so the next packet woke nobody and the stream stopped for good.
void RtspServer::releaseStalledSenders() {
  GstRTSPMedia* media = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (currentMedia_) media = static_cast<GstRTSPMedia*>(g_weak_ref_get(&currentMedia_->ref));
  }
  if (!media) return;
  const guint streams = gst_rtsp_media_n_streams(media);
  for (guint i = 0; i < streams; ++i) {
    GstRTSPStream* stream = gst_rtsp_media_get_stream(media, i);
    if (!stream) continue;
    GList* transports = gst_rtsp_stream_transport_filter(stream, nullptr, nullptr);
    if (transports)
      gst_rtsp_stream_transport_message_sent(GST_RTSP_STREAM_TRANSPORT(transports->data));
    g_list_free_full(transports, g_object_unref);
  }
  g_object_unref(media);
}

// ---- client watchdog -------------------------------------------------------------------

// Runs on the loop thread. Connections close and are freed on the library's client thread, so a
// client found here is used only while the table still holds it (ClientTable::withClient).
int RtspServer::watchdogCallback(void* data) {
  auto* self = static_cast<RtspServer*>(data);
  if (!self || self->shuttingDown_.load()) return G_SOURCE_REMOVE;
  self->watchClients();
  return G_SOURCE_CONTINUE;
}

void RtspServer::setSendQueueLookHook(SendQueueLookHook hook) {
  std::lock_guard<std::mutex> lock(lookHookMutex_);
  lookHook_ = hook ? std::make_shared<const SendQueueLookHook>(std::move(hook)) : nullptr;
}

void RtspServer::watchClients() {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<const SendQueueLookHook> hook;
  {
    std::lock_guard<std::mutex> lock(lookHookMutex_);
    hook = lookHook_;
  }
  const auto drops = clients_.watch(now, [&hook](server_streaming::ClientTable::Id id,
                                                 server_streaming::ClientTable::SendQueue& queue) {
    GstRTSPConnection* conn = gst_rtsp_client_get_connection(clientOf(id));
    GSocket* socket = conn ? gst_rtsp_connection_get_write_socket(conn) : nullptr;
    int pending = 0;
    if (!socket || ::ioctl(g_socket_get_fd(socket), TIOCOUTQ, &pending) != 0) return false;
    queue.pendingBytes = pending;
    // A full send queue (the socket without room) holds the library's output for every
    // viewer of the stream, however much the viewer still reads.
    pollfd room{g_socket_get_fd(socket), POLLOUT, 0};
    queue.full = ::poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0;
    if (hook) (*hook)(queue);
    return true;
  });
  endExpiredSessions(now);
  releaseStalledSenders();
  for (const auto& drop : drops) {
    // Connections that were never used, or are no longer, go without a line each.
    const bool unused = std::strcmp(drop.why, "no request") == 0 ||
                        std::strcmp(drop.why, "idle without a session") == 0;
    if (timestampDebug() || !unused) {
      std::cerr << "[RTSP] dropping client ip="
                << (drop.address.empty() ? "(unknown)" : drop.address) << ": " << drop.why
                << std::endl;
    }
    // It may have closed on its own since the look (on the client thread), and been freed.
    clients_.withClient(drop.id, shutDownClient);
  }
}

// The library ends expired sessions only in pools whose owner asks it to, and each connection
// has a pool of its own: a session set up and then neither played nor kept alive stayed, with
// its place under the session caps, for as long as its connection (a few idle connections
// could hold every place, and every later viewer was refused). Sessions playing over their
// connection never expire; the others end after the time-out their SETUP answer gave.
void RtspServer::endExpiredSessions(std::chrono::steady_clock::time_point now) {
  if (clients_.limits().sessionTimeoutMs <= 0 ||
      now - lastSessionCleanup_ < std::chrono::seconds(1)) {
    return;
  }
  lastSessionCleanup_ = now;
  // Each connection is held (a reference taken while the table still has it: it closes on the
  // library's client thread and may be freed right after) before its pool is asked for, outside
  // the table's lock.
  std::vector<GstRTSPClient*> held;
  for (const auto id : clients_.withSessions()) {
    clients_.withClient(id, [&held](server_streaming::ClientTable::Id alive) {
      held.push_back(static_cast<GstRTSPClient*>(g_object_ref(clientOf(alive))));
    });
  }
  std::vector<GstRTSPSessionPool*> pools;
  for (GstRTSPClient* client : held) {
    if (GstRTSPSessionPool* pool = gst_rtsp_client_get_session_pool(client)) pools.push_back(pool);
    g_object_unref(client);
  }
  // Outside the table's lock: an ended session is reported to onSessionRemoved, which takes it.
  for (GstRTSPSessionPool* pool : pools) {
    gst_rtsp_session_pool_cleanup(pool);
    g_object_unref(pool);
  }
}

void RtspServer::startWatchdogLocked() {
  if (watchdogSource_ || !mainLoop_) return;
  GSource* source = g_timeout_source_new(kWatchdogPeriodMs);
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(watchdogCallback), this, nullptr);
  g_source_attach(source, g_main_loop_get_context(mainLoop_));
  watchdogSource_ = source;
}

int RtspServer::onPreRequestStatic(GstRTSPClient* c, void* ctx, void* self) {
  auto* context = static_cast<GstRTSPContext*>(ctx);
  auto* server = static_cast<RtspServer*>(self);
  if (!server || !context) return GST_RTSP_STS_OK;
  return server->onPreRequest(c, context->session, false);
}

int RtspServer::onPreSetupRequestStatic(GstRTSPClient* c, void* ctx, void* self) {
  auto* context = static_cast<GstRTSPContext*>(ctx);
  auto* server = static_cast<RtspServer*>(self);
  if (!server || !context) return GST_RTSP_STS_OK;
  return server->onPreRequest(c, context->session, true);
}

int RtspServer::onPreRequest(GstRTSPClient* client, GstRTSPSession* session, bool setup) {
  using Request = server_streaming::ClientTable::Request;
  // A SETUP without a session creates one.
  const auto check = clients_.checkRequest(idOf(client), idOf(session), setup && !session,
                                           std::chrono::steady_clock::now());
  if (check.request == Request::Allowed) return GST_RTSP_STS_OK;
  if (check.request == Request::ForeignSession) return GST_RTSP_STS_SESSION_NOT_FOUND;
  if (clients_.refusalLogDue(std::chrono::steady_clock::now())) {
    std::cerr << "[RTSP] refusing a new session of ip=" << check.address << ": "
              << server_streaming::ClientAdmission::describe(check.why) << " ("
              << clients_.sessions() << " sessions in all)" << std::endl;
  }
  return GST_RTSP_STS_NOT_ENOUGH_BANDWIDTH;
}

// ---- feeding ---------------------------------------------------------------------------

void RtspServer::onNeedDataStatic(GstAppSrc* source, unsigned, void* self) {
  if (self) static_cast<RtspServer*>(self)->onNeedData(source);
}
void RtspServer::onEnoughDataStatic(GstAppSrc* source, void* self) {
  if (self) static_cast<RtspServer*>(self)->onEnoughData(source);
}

void RtspServer::onNeedData(const GstAppSrc* source) {
  if (shuttingDown_.load() || source != liveVideoSrc_.load()) return;
  const bool was = needData_.exchange(true);
  needDataFalseSince_.store(0);
  if (!was && timestampDebug()) {
    std::string tag;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      tag = logTagLocked();
    }
    std::cout << tag << " need-data active_clients=" << activeClients_.load()
              << " ok=" << okCount_.load() << " err=" << errCount_.load() << std::endl;
  }
  trySendPendingKeyFrame();
}

void RtspServer::onEnoughData(const GstAppSrc* source) {
  if (shuttingDown_.load() || source != liveVideoSrc_.load()) return;
  const bool was = needData_.exchange(false);
  int64_t zero = 0;
  needDataFalseSince_.compare_exchange_strong(zero, steadyNowNs());
  if (was && timestampDebug()) {
    std::string tag;
    int level = -1;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      tag = logTagLocked();
      level = queueLevelBuffers(videoInQueue_);
    }
    std::cout << tag << " enough-data active_clients=" << activeClients_.load()
              << " drop_need_data=" << dropNeedData_.load() << " q_video_in=" << level << std::endl;
  }
}

bool RtspServer::shouldDropFrame(int width, int height) const {
  return !isVideoCapsConfigured() || !isVideoCapsMatch(width, height);
}

bool RtspServer::shouldRecoverFromGuardDrop(int width, int height) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return !shuttingDown_.load() && running_.load() && server_ && clients_.playingConnections() > 0 &&
         !(videoCapsConfigured_.load() && capsWidth_ == width && capsHeight_ == height);
}

bool RtspServer::pushVideoFrame(const vision::FrameExportHandle& frame, uint64_t ptsNs,
                                uint64_t durationNs, std::shared_ptr<void> keepAlive) {
  if (!frame.valid()) return false;
  const int width = static_cast<int>(frame.width);
  const int height = static_cast<int>(frame.height);
  const auto [normalized, interval] = normalizeVideoPts(ptsNs, width, height);
  const int64_t now = steadyNowNs();
  lastPushAttempt_.store(now);
  uint64_t d = (durationNs != 0 && durationNs != kNone) ? durationNs : interval;
  // The rate is read over windows of a second, as the node reads it: single intervals follow
  // every late picture, and a run of them (a loaded camera's slow second) read as another rate.
  bool windowClosed = false;
  int32_t settledRate = 0, rateEstimate = 0;
  {
    std::lock_guard<std::mutex> lock(rateMutex_);
    windowClosed = frameRate_.addTimestamp(ptsNs);
    settledRate = frameRate_.settled();
    rateEstimate = frameRate_.estimate();
  }
  if (!needData_.load()) {
    const uint64_t n = dropNeedData_.fetch_add(1) + 1;
    int64_t since = needDataFalseSince_.load();
    if (since == 0) {
      needDataFalseSince_.store(now);
      return false;
    }
    if ((now - since) > 4999999999LL && n > 119 && videoFlowing_.load()) {
      bool running = false;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        running = running_.load();
      }
      if (running) {
        if (timestampDebug()) {
          std::cout << "[RTSP] sustained need_data=false; scheduling recovery restart" << std::endl;
        }
        maybeScheduleRestart("need_data_false", now, true);
      }
    }
    return false;
  }
  GstAppSrc* source = nullptr;
  int capsRate = 0;
  bool capsMismatch = false;
  std::string tag;
  {
    std::unique_lock<std::mutex> lock(stateMutex_);
    if (shuttingDown_.load() || !running_.load() || !videoSrc_) {
      lock.unlock();
      maybeScheduleRestart("not_running_or_appsrc", now, false);
      return false;
    }
    source = GST_APP_SRC(gst_object_ref(videoSrc_));
    capsRate = effectiveFpsLocked();
    capsMismatch = !(videoCapsConfigured_.load() && capsWidth_ == width && capsHeight_ == height &&
                     (capsRate < 1 || capsRate == sdpFps_));
    tag = logTagLocked();
  }
  const bool debug = timestampDebug();
  if (windowClosed) {
    // A confirmed rate off the caps' is the node's to apply (in place, after its debounce);
    // only one that stays off a while longer asks for a rebuild.
    int32_t windows = 0;
    {
      std::lock_guard<std::mutex> lock(rateMutex_);
      const bool off = settledRate != 0 && capsRate > 0 && settledRate != capsRate;
      rateMismatchWindows_ = off ? rateMismatchWindows_ + 1 : 0;
      windows = rateMismatchWindows_;
    }
    if (windows > 0 && debug) {
      std::cout << "[RTSP] fps mismatch: rate=" << settledRate << " caps_fps=" << capsRate
                << " windows=" << windows << std::endl;
    }
    if (windows >= kRateMismatchWindows) {
      if (debug) {
        std::cerr << "[RTSP] fps mismatch -> restart rate=" << settledRate
                  << " caps_fps=" << capsRate << std::endl;
      }
      frameRateRestartRequests_.fetch_add(1);
      maybeScheduleRestart("fps_mismatch", now, true);
    }
  }
  if (d == kNone || (capsRate > 0 && d > 2 * (kNsPerSecond / static_cast<uint64_t>(capsRate))))
    d = kNone;
  if (capsMismatch) {
    if (!setStreamingInputCaps(source, width, height, capsRate, false)) {
      gst_object_unref(source);
      return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (videoSrc_ == source) {
      rememberVideoCapsConfiguredLocked(width, height, capsRate);
      sdpFps_ = capsRate;
    }
  }
  GstBuffer* buffer = GstVideoBackend::instance().wrapFrame(frame, std::move(keepAlive));
  if (!buffer) {
    if (debug)
      std::cerr << "[RTSP] GstVideoBackend::wrapFrame failed (fd=" << frame.fd << ")" << std::endl;
    gst_object_unref(source);
    return false;
  }
  const uint64_t pts = videoRunningTime(ptsNs, normalized);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  if (d != kNone && d != 0) {
    GST_BUFFER_DURATION(buffer) = d;
  } else if (capsRate >= 1) {
    GST_BUFFER_DURATION(buffer) = kNsPerSecond / static_cast<uint64_t>(capsRate);
  } else {
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
  }
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(source, "push-buffer", buffer, &flow);
  gst_buffer_unref(buffer);
  // Flushing ends the wait for data only on the current media's appsrc: a previous media's,
  // flushing because it went away, would otherwise silence the next viewer's for good (its
  // appsrc asks for data once and then waits, and nothing is pushed while none is asked for).
  if (flow == GST_FLOW_FLUSHING && liveVideoSrc_.load() == source) needData_.store(false);
  if (flow != GST_FLOW_OK) {
    errCount_.fetch_add(1);
    if (debug) std::cout << tag << " pushVideoFrame flow=" << gst_flow_get_name(flow) << std::endl;
    // Flushing is a media going away (a viewer left, the server stops): its pads are
    // deactivated, so they have no caps. Any other refusal is worth the caps it saw.
    if (flow != GST_FLOW_FLUSHING) {
      dumpAppsrcCaps(source, tag + "[flow=" + gst_flow_get_name(flow) + "]");
    }
    if (flow != GST_FLOW_NOT_LINKED && flow != GST_FLOW_FLUSHING && flow != GST_FLOW_EOS &&
        flow != GST_FLOW_NOT_NEGOTIATED && padOrPeerHasCaps(source)) {
      maybeScheduleRestart(gst_flow_get_name(flow), now, false);
    }
    (flow == GST_FLOW_FLUSHING ? flowFlushing_ : flowOther_).fetch_add(1);
    gst_object_unref(source);
    return false;
  }
  okCount_.fetch_add(1);
  needDataFalseSince_.store(0);
  lastPushOk_.store(now);
  if (!videoFlowing_.exchange(true)) stopKeepalive();
  if (!firstVideoPushed_.exchange(true)) onFirstVideoPushed();
  if (debug) {
    int64_t last = lastDiag_.load();
    if (now - last > 1999999999LL && lastDiag_.compare_exchange_strong(last, now)) {
      std::string list;
      int qIn, qPay, qKlv, qAudio;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        list = clients_.describe(std::chrono::steady_clock::now());
        qIn = queueLevelBuffers(videoInQueue_);
        qPay = queueLevelBuffers(videoPayloadQueue_);
        qKlv = queueLevelBuffers(klvQueue_);
        qAudio = queueLevelBuffers(audioQueue_);
      }
      std::cout << tag << " diag clients=" << activeClients_.load() << " tracked_clients=" << list
                << " need_data=" << (needData_.load() ? "true" : "false")
                << " ok=" << okCount_.load() << " err=" << errCount_.load()
                << " drop_need_data=" << dropNeedData_.load()
                << " flow_flushing=" << flowFlushing_.load() << " flow_other=" << flowOther_.load()
                << " q_video_in=" << qIn << " q_video_payload=" << qPay << " q_klv=" << qKlv
                << " q_audio=" << qAudio << " raw_pts_ns=" << ptsNs << " norm_pts_ns=" << normalized
                << " rt_ns=" << pts << " duration_ns=" << d << " rate_estimate=" << rateEstimate
                << " caps_fps=" << capsRate << std::endl;
    }
  }
  gst_object_unref(source);
  trySendPendingKeyFrame();
  return true;
}

bool RtspServer::pushInfoTS(const std::vector<uint8_t>& klv, uint64_t ptsNs) {
  if (!klvChannel_.load()) {
    if (!av1KlvNoticeShown_.exchange(true) && timestampDebug()) {
      std::cout << "[RTSP] pushInfoTS ignored (no KLV channel for AV1)" << std::endl;
    }
    return true;
  }
  return AbstractStreamServer::pushInfoTS(klv, ptsNs);
}

void RtspServer::requestKeyFrame() {
  keyFramePending_.store(true);
  trySendPendingKeyFrame();
}

void RtspServer::trySendPendingKeyFrame() {
  if (!keyFramePending_.load()) return;
  bool expected = false;
  if (!keyFrameInProgress_.compare_exchange_strong(expected, true)) return;
  const int64_t now = steadyNowNs();
  const int64_t last = lastKeyFrameSend_.load();
  if (last != 0 && now - last <= 199999999LL) {
    keyFrameInProgress_.store(false);
    return;
  }
  lastKeyFrameSend_.store(now);
  GstElement* encoder = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shuttingDown_.load() || !running_.load()) {
      keyFrameInProgress_.store(false);
      return;
    }
    if (encoder_) {
      encoder = GST_ELEMENT(gst_object_ref(encoder_));
    } else if (mediaElement_ && GST_IS_BIN(mediaElement_)) {
      encoder = gst_bin_get_by_name_recurse_up(GST_BIN(mediaElement_), "encoder");
    }
  }
  if (!encoder) {
    keyFrameInProgress_.store(false);
    return;
  }
  const bool debug = timestampDebug();
  bool sent = false;
  if (GstPad* src = gst_element_get_static_pad(encoder, "src")) {
    const bool up = gst_pad_send_event(
        src, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    if (debug) std::cout << "[RTSP] force-key-unit encoder-upstream sent=" << up << std::endl;
    sent = sent || up;
    gst_object_unref(src);
  }
  if (!sent) {
    // The downstream request travels through the source's queue: sent to the encoder's sink
    // pad directly, a serialized event waits for the streaming thread and can block the pusher.
    GstElement* source = nullptr;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (videoSrc_) source = GST_ELEMENT(gst_object_ref(videoSrc_));
    }
    if (source) {
      const bool down = gst_element_send_event(
          source, gst_video_event_new_downstream_force_key_unit(
                      GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, TRUE, 0));
      if (debug) std::cout << "[RTSP] force-key-unit encoder-downstream sent=" << down << std::endl;
      sent = down;
      gst_object_unref(source);
    }
  }
  if (!sent) {
    if (g_signal_lookup("force-IDR", G_OBJECT_TYPE(encoder))) {
      g_signal_emit_by_name(encoder, "force-IDR");
      if (debug) std::cout << "[RTSP] force-IDR signal emitted" << std::endl;
    } else if (g_signal_lookup("force-idr", G_OBJECT_TYPE(encoder))) {
      g_signal_emit_by_name(encoder, "force-idr");
      if (debug) std::cout << "[RTSP] force-idr signal emitted" << std::endl;
    } else {
      gst_object_unref(encoder);
      keyFrameInProgress_.store(false);
      if (debug) std::cout << "[RTSP] force-key-unit sent=0" << std::endl;
      return;
    }
  }
  gst_object_unref(encoder);
  keyFramePending_.store(false);
  keyFrameInProgress_.store(false);
  if (debug) std::cout << "[RTSP] force-key-unit sent=1" << std::endl;
}

// ---- KLV keep-alive --------------------------------------------------------------------

int RtspServer::keepaliveCallback(void* data) {
  auto* self = static_cast<RtspServer*>(data);
  if (!self || !self->klvChannel_.load() || self->shuttingDown_.load()) return G_SOURCE_REMOVE;
  if (self->videoFlowing_.load() || self->activeClients_.load() <= 0) return G_SOURCE_CONTINUE;
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(self->stateMutex_);
    running = self->running_.load();
  }
  if (running) {
    self->pushInfoTS(server_streaming::klvFillerPacket(), static_cast<uint64_t>(steadyNowNs()));
  }
  return G_SOURCE_CONTINUE;
}

void RtspServer::startKeepalive() {
  if (!klvChannel_.load()) return;
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (shuttingDown_.load() || !running_.load() || keepaliveSource_ || !mainLoop_) return;
  GSource* source = g_timeout_source_new(200);
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(keepaliveCallback), this, nullptr);
  g_source_attach(source, g_main_loop_get_context(mainLoop_));
  keepaliveSource_ = source;
  if (timestampDebug()) std::cout << logTagLocked() << " KLV keepalive started" << std::endl;
}

void RtspServer::stopKeepalive() {
  GSource* source = nullptr;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    source = keepaliveSource_;
    keepaliveSource_ = nullptr;
    tag = logTagLocked();
  }
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
  if (timestampDebug()) std::cout << tag << " KLV keepalive stopped" << std::endl;
}

// ---- format changes and restarts -------------------------------------------------------

bool RtspServer::handleFormatChangeDebounce(const VideoFormat& format, FormatChangeKind kind) {
  if (format.width < 1 || format.height < 1) return false;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    tag = logTagLocked();
  }
  const bool fpsOnly = kind == FormatChangeKind::FpsOnly;
  const int delayMs = fpsOnly ? 1500 : 300;
  const int64_t now = steadyNowNs();
  std::unique_lock<std::mutex> lock(debounceMutex_);
  auto startPending = [&](const VideoFormat& f) {
    debouncePending_ = true;
    debounceFormat_ = f;
    debounceDeadline_ = now + int64_t{delayMs} * 1000000;
    lock.unlock();
    if (timestampDebug()) {
      std::cout << tag << " format change detected -> debounce " << f.width << "x" << f.height
                << "@" << f.fps << " delay_ms=" << delayMs << std::endl;
    }
    return true;
  };
  if (!debouncePending_) return startPending(format);
  if (kind != FormatChangeKind::Restart) {
    if (format != debounceFormat_) return startPending(format);
  } else if (format.width != debounceFormat_.width || format.height != debounceFormat_.height) {
    return startPending(format);
  } else if (format.fps > 0) {
    debounceFormat_.fps = format.fps;
  }
  if (now < debounceDeadline_) return true;
  const VideoFormat pending = debounceFormat_;
  debouncePending_ = false;
  lock.unlock();
  if (fpsOnly && applyFpsOnlyFormat(pending)) {
    if (timestampDebug()) {
      std::cout << tag << " fps debounce expired -> applied in place " << pending.width << "x"
                << pending.height << "@" << pending.fps << std::endl;
    }
    return true;
  }
  if (timestampDebug()) {
    std::cout << tag << " format debounce expired -> restart " << pending.width << "x"
              << pending.height << "@" << pending.fps << std::endl;
  }
  ensureVideoFormat(pending, true);
  return true;
}

void RtspServer::stopPipelineForReconfigure() {
  stopServer();
}

bool RtspServer::startPipelineForReconfigure(const VideoFormat& format) {
  if (format.width < 1 || format.height < 1) return false;
  StartCfg cfg;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    sdpWidth_ = format.width;
    sdpHeight_ = format.height;
    configuredFps_ = format.fps >= 1 ? format.fps : effectiveFpsLocked();
    cfg = StartCfg{startPort_,   rtspPath_,    codecType_, static_cast<int32_t>(bitrate_),
                   controlRate_, presetLevel_, address_,   multicastTtl_};
  }
  return startServer(cfg.port, cfg.path, cfg.codec, cfg.bitrate, cfg.controlRate, cfg.presetLevel,
                     cfg.address, cfg.multicastTtl);
}

bool RtspServer::applyFpsOnlyFormatInPlace(const VideoFormat& format) {
  const bool ok = applyVideoFpsCapsInPlace(format, false);
  if (!ok) return false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    sdpFps_ = format.fps;
  }
  std::lock_guard<std::mutex> lock(rateMutex_);
  rateMismatchWindows_ = 0;
  return true;
}

void RtspServer::resetFrameRateReading() {
  std::lock_guard<std::mutex> lock(rateMutex_);
  frameRate_.reset();
  rateMismatchWindows_ = 0;
}

void RtspServer::maybeScheduleRestart(const char* reason, int64_t now, bool forced) {
  if (shuttingDown_.load() || clients_.playingConnections() <= 0) return;
  GstAppSrc* source = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (videoSrc_) source = GST_APP_SRC(gst_object_ref(videoSrc_));
  }
  if (!source) return;
  const bool negotiated = padOrPeerHasCaps(source);
  gst_object_unref(source);
  if (!negotiated) return;
  const int64_t lastOk = lastPushOk_.load();
  if (lastOk > 0) {
    if (now - lastOk <= 4999999999LL) return;
  } else if (!forced) {
    return;
  }
  const int64_t lastRestart = lastRestart_.load();
  if (lastRestart > 0 && now - lastRestart <= 2999999999LL) return;
  bool external = false;
  std::function<void(const char*)> callback;
  {
    std::lock_guard<std::mutex> lock(restartCallbackMutex_);
    external = externalRestart_;
    callback = restartCallback_;
  }
  if (external) {
    if (!callback) {
      if (timestampDebug()) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        std::cout << logTagLocked() << " restart requested but no external callback set"
                  << std::endl;
      }
      return;
    }
    lastRestart_.store(now);
    callback(reason);
    return;
  }
  bool expected = false;
  if (!internalRestart_.compare_exchange_strong(expected, true)) return;
  lastRestart_.store(now);
  const StartCfg cfg = snapshotStartCfg();
  const uint64_t ownerCalls = ownerLifecycleCalls_.load();
  std::weak_ptr<RtspServer> weak;
  try {
    weak = weak_from_this();
  } catch (...) {}
  const std::string why = reason ? reason : "unknown";
  try {
    std::thread([weak, cfg, why, ownerCalls] {
      pthread_setname_np(pthread_self(), "rtsp-restart");
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> lifecycle(self->lifecycleMutex_);
      // The owner stopped or restarted the server since this restart was asked for: its
      // word stands.
      if (self->shuttingDown_.load() || self->ownerLifecycleCalls_.load() != ownerCalls) {
        self->internalRestart_.store(false);
        return;
      }
      std::cerr << "[RTSP port=" << cfg.port << " path=" << (cfg.path.empty() ? "/" : cfg.path)
                << "] restart requested: " << why << std::endl;
      self->stopServerNow();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (!self->startServerNow(cfg.port, cfg.path, cfg.codec, cfg.bitrate, cfg.controlRate,
                                cfg.presetLevel, cfg.address, cfg.multicastTtl)) {
        std::cerr << "[RTSP port=" << cfg.port << " path=" << cfg.path << "] restart failed"
                  << std::endl;
      }
      self->internalRestart_.store(false);
    }).detach();
  } catch (const std::exception& e) {
    std::cerr << "[RTSP] restart thread spawn failed: " << e.what() << std::endl;
    internalRestart_.store(false);
  }
}

// ---- live encoder settings -------------------------------------------------------------

template <typename Fn>
void RtspServer::applyEncoderSetting(const char* name, Fn fn) {
  GMainLoop* loop = nullptr;
  GstElement* encoder = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shuttingDown_.load()) {
      if (timestampDebug()) std::cout << "[RTSP] " << name << " ignored (shutdown)" << std::endl;
      return;
    }
    if (!mainLoop_ || !encoder_) {
      if (timestampDebug()) std::cout << "[RTSP] " << name << " queued" << std::endl;
      return;
    }
    loop = g_main_loop_ref(mainLoop_);
    encoder = GST_ELEMENT(gst_object_ref(encoder_));
  }
  applyOnElementAsync(loop, encoder, &shuttingDown_, fn);
  g_main_loop_unref(loop);
}

void RtspServer::setBitrateInternal(uint32_t v) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    bitrate_ = v;
  }
  applyEncoderSetting("setBitrateInternal", [v](GstElement* e) {
    GstVideoBackend::instance().applyEncoderBitrate(e, v);
    std::cout << "[RTSP] setBitrateInternal: requested=" << v
              << " applied=" << readNumber(e, "bitrate", 0) << std::endl;
  });
}

#define RTSP_INT_SETTER(Method, member, prop, normalise)                 \
  void RtspServer::Method(decltype(member) raw) {                        \
    const auto v = normalise(raw);                                       \
    {                                                                    \
      std::lock_guard<std::mutex> lock(stateMutex_);                     \
      member = v;                                                        \
    }                                                                    \
    applyEncoderSetting(#Method, [v](GstElement* e) {                    \
      if (setNumberIfPresent(e, prop, v)) {                              \
        std::cout << "[RTSP] " #Method ": requested=" << v               \
                  << " applied=" << readNumber(e, prop, 0) << std::endl; \
      }                                                                  \
    });                                                                  \
  }

namespace {
int32_t same(int32_t v) {
  return v;
}
int32_t clampPreset(int32_t v) {
  return std::clamp(v, 0, 4);
}
uint32_t zeroIs15(uint32_t v) {
  return v == 0 ? 15 : v;
}
}  // namespace

RTSP_INT_SETTER(setControlRateInternal, controlRate_, "control-rate", same)
RTSP_INT_SETTER(setPresetLevelInternal, presetLevel_, "preset-level", clampPreset)
RTSP_INT_SETTER(setProfileInternal, profile_, "profile", same)
RTSP_INT_SETTER(setIframeIntervalInternal, iframeInterval_, "iframeinterval", zeroIs15)
RTSP_INT_SETTER(setIdrIntervalInternal, idrInterval_, "idrinterval", zeroIs15)
#undef RTSP_INT_SETTER
