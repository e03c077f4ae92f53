#include "server_streaming/RtspServer.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <pthread.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "GMainLoopThread.hpp"
#include "RtspServerSupport.hpp"
#include "media_backend/GstVideoBackend.hpp"

using media_backend::GstVideoBackend;
using server_streaming::steadyNowNs;
using server_streaming::rtsp_support::dumpAppsrcCaps;
using server_streaming::rtsp_support::hasProperty;
using server_streaming::rtsp_support::padOrPeerHasCaps;
using server_streaming::rtsp_support::shutDownConnection;

namespace {

// Connections waiting to be accepted. The library's default (5) overflowed with a handful of
// players connecting at once, and each overflowing connect waits a second for its retry.
constexpr int kListenBacklog = 512;

uint32_t atLeastOne(uint32_t v) {
  return v == 0 ? 1 : v;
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
