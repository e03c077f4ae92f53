#include "server_streaming/MpegTsServer.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <sstream>

#include "GMainLoopThread.hpp"
#include "media_backend/GstVideoBackend.hpp"

using media_backend::GstVideoBackend;

namespace {

uint32_t minOneBuffer(uint32_t v) {
  return v == 0 ? 1 : v;
}

bool encoderHasProperty(GstElement* element, const char* name) {
  return element && g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

// A host name as DNS allows it (letters, digits, hyphens, dots; 253 characters at most), so
// that no other text reaches the sink's resolver.
bool isHostName(const std::string& host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label != 0;
}

// The description is one bracketed bin, which the parser returns as a plain bin: it has no bus
// of its own (its messages, errors included, would go nowhere) and no clock. Hosting it in a
// pipeline gives both. Takes the parser's reference; returns one owned reference.
GstElement* asPipeline(GstElement* parsed) {
  gst_object_ref_sink(parsed);
  if (GST_IS_PIPELINE(parsed)) return parsed;
  GstElement* pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
  gst_bin_add(GST_BIN(pipeline), parsed);
  gst_object_unref(parsed);
  return pipeline;
}

// mpegtsmux hands a new PMT interval to the program of each of its pads, and the programs exist
// only once data has flowed: before that (the pending intervals are applied when the pipeline
// reaches PAUSED) every pad logs a GLib critical, though the value is kept for the programs to
// come. A value the muxer already has is therefore not set again.
void setMuxIntervalIfChanged(GstElement* mux, const char* property, uint32_t value) {
  guint current = 0;
  g_object_get(mux, property, &current, nullptr);
  if (current != value) g_object_set(mux, property, static_cast<guint>(value), nullptr);
}

}  // namespace

MpegTsServer::MpegTsServer(bool rtp)
    : rtp_(rtp),
      tag_(rtp ? "[RTP]" : "[Udp]"),
      requestedHost_(rtp ? "239.255.0.1" : ""),
      mode_(rtp ? "multicast" : "unicast") {}

MpegTsServer::~MpegTsServer() {
  stopServer();
}

std::string MpegTsServer::defaultHostForMode(const std::string& mode) const {
  if (mode == "multicast") return "239.255.0.1";
  if (mode == "broadcast") return "255.255.255.255";
  if (!requestedHost_.empty()) return requestedHost_;
  if (!rtp_ && !sinkHost_.empty()) return sinkHost_;
  return "127.0.0.1";
}

bool MpegTsServer::sanitizeHostForMode(const std::string& requested, std::string& out) const {
  const std::string candidate = requested.empty() ? defaultHostForMode(mode_) : requested;
  unsigned v[4];
  const bool parses = server_streaming::parseIpv4(candidate, v);
  const bool debug = timestampDebug();
  if (mode_ == "multicast") {
    if (parses && v[0] >= 224 && v[0] <= 239) {
      out = candidate;
    } else {
      out = "239.255.0.1";
      if (debug) {
        std::cerr << tag_ << " Invalid multicast IP '" << candidate << "', using default "
                  << "239.255.0.1" << std::endl;
      }
    }
    return true;
  }
  if (mode_ == "broadcast") {
    if (parses) {
      out = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + ".255";
      return true;
    }
    if (rtp_) {
      out = "255.255.255.255";
      return true;
    }
    if (debug) std::cerr << "[Udp] Invalid broadcast IP '" << candidate << "'" << std::endl;
    return false;
  }
  if (candidate == "0.0.0.0") {
    out = "127.0.0.1";
    if (debug) {
      std::cerr << (rtp_ ? "[RTP] Invalid unicast host '0.0.0.0', using 127.0.0.1"
                         : "[Udp] Invalid unicast IP '0.0.0.0', using 127.0.0.1")
                << std::endl;
    }
    return true;
  }
  if (parses || isHostName(candidate)) {
    out = candidate;
    return true;
  }
  if (debug) std::cerr << tag_ << " Invalid unicast host '" << candidate << "'" << std::endl;
  return false;
}

bool MpegTsServer::updateSinkHostFromRequest() {
  std::string out;
  if (!sanitizeHostForMode(requestedHost_, out)) return false;
  sinkHost_ = out;
  return true;
}

std::string MpegTsServer::buildLaunchDescription() const {
  const GstVideoBackend& backend = GstVideoBackend::instance();
  GstVideoBackend::EncoderConfig config;
  config.codec = codec_ == "h264" ? GstVideoBackend::Codec::H264 : GstVideoBackend::Codec::H265;
  config.bitrate = bitrate_;
  config.controlRate = controlRate_;
  config.presetLevel = presetLevel_;
  config.iframeInterval = iframeInterval_;
  config.idrInterval = idrInterval_;
  std::ostringstream out;
  out << "( appsrc name=mysrc is-live=true block=false format=time do-timestamp=false max-buffers="
      << minOneBuffer(videoAppsrcMaxBuffers_) << " "
      << "  ! queue max-size-buffers=" << minOneBuffer(videoQueueMaxBuffers_)
      << " leaky=downstream " << backend.inputConversionChain(nullptr)
      << backend.transportEncoderChain(config, rtp_ ? "-1" : nullptr)
      << "  ! queue max-size-buffers=" << minOneBuffer(videoPayloadQueueMaxBuffers_)
      << " leaky=downstream "
      << "  ! mux. "
      << "  appsrc name=klvsrc is-live=true block=false format=time do-timestamp=false "
         "max-buffers="
      << minOneBuffer(klvAppsrcMaxBuffers_) << " "
      << "      caps=meta/x-klv,parsed=true "
      << "  ! queue max-size-buffers=" << minOneBuffer(klvQueueMaxBuffers_)
      << " leaky=downstream ! mux. "
      << "  mpegtsmux name=mux alignment=7 ";
  if (rtp_) {
    out << "  ! rtpmp2tpay pt=33 name=pay0 mtu=" << mtu_ << " "
        << "  ! udpsink name=outsink "
        << "        sync=false async=false ";
  } else {
    out << "  ! udpsink name=outsink sync=false async=false ";
  }
  out << ")";
  return out.str();
}

void MpegTsServer::resetClocks() {
  resetTimelines();
}

void MpegTsServer::clearMediaLocked() {
  ServerUtils::safe_unref(videoSrc_);
  ServerUtils::safe_unref(klvSrc_);
  ServerUtils::safe_unref(audioSrc_);
  ServerUtils::safe_unref(pipeline_);
}

bool MpegTsServer::startServer(int port, const std::string&, const std::string& codec, int bitrate,
                               int controlRate, int presetLevel, const std::string& address,
                               int multicastTtl) {
  const bool debug = timestampDebug();
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (debug) {
    std::cout << (rtp_ ? "[RtpServer::startServer]" : "[UdpServer::startServer]")
              << " ========== STARTING ========== (instance " << static_cast<void*>(this)
              << ")\n  port=" << port << ", codec=" << codec << ", mode=" << mode_
              << ", address=" << address << std::endl;
  }
  destPort_ = port;
  if (pipeline_ || loop_) {
    if (debug) std::cerr << tag_ << " already running" << std::endl;
    return false;
  }
  shuttingDown_.store(false);
  running_.store(false);
  needData_.store(false);
  if (rtp_) {
    if (!address.empty()) requestedHost_ = address;
    if (requestedHost_.empty()) requestedHost_ = defaultHostForMode(mode_);
  } else {
    requestedHost_ = address;
    if (requestedHost_.empty()) requestedHost_ = defaultHostForMode(mode_);
  }
  if (!updateSinkHostFromRequest()) {
    std::cerr << tag_ << " Invalid host for mode " << mode_ << std::endl;
    return false;
  }
  if (port < 0 || port > 65535) {
    // A port outside the UDP range would be cut to another, valid port.
    std::cerr << tag_ << " port out of range: " << port << std::endl;
    return false;
  }
  AbstractStreamServer::port_ = static_cast<uint16_t>(port);
  address_ = address;
  destPort_ = port;
  codec_ = codec;
  presetLevel_ = std::clamp(presetLevel, 0, 4);
  bitrate_ = static_cast<uint32_t>(std::max(bitrate, 0));
  controlRate_ = controlRate;
  ttl_ = multicastTtl;
  videoCapsConfigured_.store(false);
  capsWidth_ = capsHeight_ = 0;
  klvCapsSet_ = audioCapsSet_ = false;
  firstVideoPushed_.store(false);
  resetClocks();
  pendingMux_.store(true);

  ensureGstInit();
  const GstVideoBackend& backend = GstVideoBackend::instance();
  const auto codecNumber =
      codec_ == "h264" ? GstVideoBackend::Codec::H264 : GstVideoBackend::Codec::H265;
  if (!backend.available() || !backend.supports(codecNumber)) {
    std::cerr << tag_ << " codec '" << codec_ << "' is unsupported by GStreamer backend "
              << backend.name() << std::endl;
    return false;
  }
  const std::string description = buildLaunchDescription();
  if (debug) {
    std::cout << tag_ << " GStreamer video backend: " << backend.name() << std::endl;
    std::cout << "Pipeline is : " << description << std::endl;
  }
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline || error) {
    std::cerr << tag_ << " pipeline creation failed: " << (error ? error->message : "unknown")
              << std::endl;
    if (error) g_error_free(error);
    ServerUtils::safe_unref(pipeline);
    return false;
  }
  pipeline_ = asPipeline(pipeline);
  // A context of our own per back-end: several back-ends may run in one process.
  GMainContext* context = g_main_context_new();
  loop_ = g_main_loop_new(context, FALSE);
  g_main_context_unref(context);
  if (!loop_) {
    std::cerr << tag_ << " failed to create GLib main loop" << std::endl;
    clearMediaLocked();
    return false;
  }
  if (GstBus* bus = gst_element_get_bus(pipeline_)) {
    busWatch_ = gst_bus_create_watch(bus);
    g_source_set_callback(busWatch_, G_SOURCE_FUNC(busCallbackStatic), this, nullptr);
    g_source_attach(busWatch_, context);
    gst_object_unref(bus);
  }
  if (GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "mysrc")) {
    ServerUtils::safe_unref(videoSrc_);
    videoSrc_ = GST_APP_SRC(src);
    g_object_set(src, "stream-type", 0, nullptr);
    g_object_set(src, "format", GST_FORMAT_TIME, nullptr);
    g_signal_connect(src, "need-data", G_CALLBACK(onNeedDataStatic), this);
    g_signal_connect(src, "enough-data", G_CALLBACK(onEnoughDataStatic), this);
    const int fps = configuredFps_ > 0 ? configuredFps_ : 30;
    if (setStreamingInputCaps(videoSrc_, hintWidth_, hintHeight_, fps, true)) {
      rememberVideoCapsConfiguredLocked(hintWidth_, hintHeight_, fps);
    }
    if (debug && rtp_) std::cout << "[RTP] appsrc 'mysrc' initialized" << std::endl;
  } else {
    std::cerr << tag_ << " failed to find appsrc named 'mysrc'" << std::endl;
  }
  if (GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "klvsrc")) {
    ServerUtils::safe_unref(klvSrc_);
    klvSrc_ = GST_APP_SRC(src);
    klvCapsSet_ = false;
  } else if (!rtp_) {
    std::cerr << "[Udp] failed to find appsrc named 'klvsrc'" << std::endl;
  }
  if (GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline_), "encoder")) {
    if (profile_ >= 0 && encoderHasProperty(encoder, "profile")) {
      g_object_set(encoder, "profile", profile_, nullptr);
    }
    if (encoderHasProperty(encoder, "insert-sps-pps")) {
      g_object_set(encoder, "insert-sps-pps", encoderInsertSpsPps_ ? TRUE : FALSE, nullptr);
    }
    if (encoderHasProperty(encoder, "enable-low-latency")) {
      g_object_set(encoder, "enable-low-latency", encoderLowLatency_ ? TRUE : FALSE, nullptr);
    }
    gst_object_unref(encoder);
  }
  if (GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "outsink")) {
    ServerUtils::configureSinkForMode(sink, mode_, sinkHost_, destPort_, ttl_);
    gst_object_unref(sink);
  }
  auto releaseWatch = [this] {
    if (busWatch_) {
      g_source_destroy(busWatch_);
      g_source_unref(busWatch_);
      busWatch_ = nullptr;
    }
  };
  // PLAYING before the loop thread exists, so that a failure here has no thread to join while
  // the state mutex is held. A sink that cannot open its socket fails here: report it instead
  // of a silent stream.
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::cerr << tag_ << " pipeline refused to play" << std::endl;
    releaseWatch();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    clearMediaLocked();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    return false;
  }
  loopThread_ = std::make_unique<GMainLoopThread>();
  if (!loopThread_->start(loop_, "mpegts-loop")) {
    std::cerr << tag_ << " failed to start GLib main loop thread" << std::endl;
    releaseWatch();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    clearMediaLocked();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    loopThread_.reset();
    return false;
  }
  running_.store(true);
  if (debug) {
    std::cout << tag_ << " pipeline state set to PLAYING" << std::endl;
    std::cout << (rtp_ ? "[RtpServer::startServer]" : "[UdpServer::startServer]")
              << " ========== STARTED (server running) ========== (instance "
              << static_cast<void*>(this) << ")" << std::endl;
  }
  return true;
}

void MpegTsServer::stopServer() {
  const bool debug = timestampDebug();
  if (debug) {
    std::cout << (rtp_ ? "[RtpServer::stopServer]" : "[UdpServer::stopServer]")
              << " ========== STOPPING ========== (instance " << static_cast<void*>(this) << ")"
              << std::endl;
  }
  std::unique_lock<std::mutex> lock(stateMutex_);
  if (!pipeline_ && !loop_) {
    if (debug && !rtp_) {
      std::cout << "[UdpServer::stopServer] Already stopped (pipeline_ and loop_ are null)"
                << std::endl;
    }
    return;
  }
  shuttingDown_.store(true);
  running_.store(false);
  needData_.store(false);
  pendingMux_.store(true);
  videoCapsConfigured_.store(false);
  capsWidth_ = capsHeight_ = 0;
  klvCapsSet_ = false;
  resetClocks();
  GstElement* video = videoSrc_ ? GST_ELEMENT(gst_object_ref(videoSrc_)) : nullptr;
  GstElement* klv = klvSrc_ ? GST_ELEMENT(gst_object_ref(klvSrc_)) : nullptr;
  GstElement* pipeline = pipeline_ ? GST_ELEMENT(gst_object_ref(pipeline_)) : nullptr;
  GSource* watch = busWatch_;
  busWatch_ = nullptr;
  std::unique_ptr<GMainLoopThread> thread = std::move(loopThread_);
  lock.unlock();

  for (GstElement* src : {video, klv}) {
    if (!src) continue;
    GstFlowReturn flow;
    g_signal_emit_by_name(src, "end-of-stream", &flow);
    gst_object_unref(src);
  }
  if (pipeline) gst_element_send_event(pipeline, gst_event_new_eos());
  thread.reset();
  if (watch) {
    g_source_destroy(watch);
    g_source_unref(watch);
  }
  if (pipeline) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  lock.lock();
  clearMediaLocked();
  if (loop_) g_main_loop_unref(loop_);
  loop_ = nullptr;
  lock.unlock();
  if (debug) {
    std::cout << (rtp_ ? "[RtpServer::stopServer]" : "[UdpServer::stopServer]")
              << " ========== STOPPED (cleanup complete) ==========" << std::endl;
  }
}

void MpegTsServer::onNeedDataStatic(GstAppSrc*, unsigned, void* self) {
  if (self) static_cast<MpegTsServer*>(self)->onNeedData();
}
void MpegTsServer::onEnoughDataStatic(GstAppSrc*, void* self) {
  if (self) static_cast<MpegTsServer*>(self)->onEnoughData();
}
void MpegTsServer::onNeedData() {
  if (!shuttingDown_.load()) needData_.store(true);
}
void MpegTsServer::onEnoughData() {
  if (!shuttingDown_.load()) needData_.store(false);
}

int MpegTsServer::busCallbackStatic(GstBus* bus, GstMessage* message, void* self) {
  if (!self) return TRUE;
  return static_cast<MpegTsServer*>(self)->busCallback(bus, message) ? TRUE : FALSE;
}

bool MpegTsServer::busCallback(GstBus*, GstMessage* message) {
  if (shuttingDown_.load()) return false;
  GstElement* pipeline = nullptr;
  GMainLoop* loop = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (pipeline_) pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
    if (rtp_ && loop_) loop = g_main_loop_ref(loop_);
  }
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
      const bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
      GError* error = nullptr;
      gchar* debugText = nullptr;
      if (isError) {
        gst_message_parse_error(message, &error, &debugText);
      } else {
        gst_message_parse_warning(message, &error, &debugText);
      }
      const char* text = error ? error->message : "unknown";
      if (!rtp_) {
        // The raw-UDP back-end keeps feeding its pipeline: the node notices a dead stream.
        std::cerr << (isError ? "[Udp] ERROR: " : "[Udp] WARN : ") << text
                  << " dbg=" << (debugText ? debugText : "-") << std::endl;
      } else if (isError) {
        std::cerr << "[RTP] ERROR from " << GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) << ": "
                  << text << std::endl;
        if (debugText) std::cerr << "[RTP] debug: " << debugText << std::endl;
        if (loop) g_main_loop_quit(loop);
      }
      if (error) g_error_free(error);
      g_free(debugText);
      break;
    }
    case GST_MESSAGE_EOS:
      if (loop) g_main_loop_quit(loop);
      break;
    case GST_MESSAGE_STATE_CHANGED:
      if (pipeline && GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline)) {
        GstState oldState, newState;
        gst_message_parse_state_changed(message, &oldState, &newState, nullptr);
        if (rtp_ && timestampDebug()) {
          std::cout << "[RTP] pipeline state changed from " << gst_element_state_get_name(oldState)
                    << " to " << gst_element_state_get_name(newState) << std::endl;
        }
        if (newState <= GST_STATE_READY) {
          pendingMux_.store(true);
        } else {
          applyPendingMuxConfig();
        }
      }
      break;
    default:
      break;
  }
  if (pipeline) gst_object_unref(pipeline);
  if (loop) g_main_loop_unref(loop);
  return true;
}

void MpegTsServer::applyPendingMuxConfig() {
  if (!pendingMux_.exchange(false)) return;
  GMainLoop* loop = nullptr;
  GstElement* pipeline = nullptr;
  uint32_t pat, pcr, pmt;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shuttingDown_.load() || !loop_ || !pipeline_) return;
    pat = pendingPat_;
    pcr = pendingPcr_;
    pmt = pendingPmt_;
    loop = g_main_loop_ref(loop_);
    pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
  }
  if (GstElement* mux = gst_bin_get_by_name(GST_BIN(pipeline), "mux")) {
    applyOnElementAsync(loop, mux, nullptr, [pat, pcr, pmt](GstElement* e) {
      setMuxIntervalIfChanged(e, "pat-interval", pat);
      setMuxIntervalIfChanged(e, "pcr-interval", pcr);
      setMuxIntervalIfChanged(e, "pmt-interval", pmt);
    });
  }
  gst_object_unref(pipeline);
  g_main_loop_unref(loop);
}

void MpegTsServer::requestKeyFrame() {
  GstElement* pipeline = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shuttingDown_.load() || !running_.load() || !pipeline_) return;
    pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
  }
  GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "encoder");
  gst_object_unref(pipeline);
  if (!encoder) return;
  // Upstream on the encoder's source pad: handled at once, never waits for the stream.
  if (GstPad* pad = gst_element_get_static_pad(encoder, "src")) {
    const bool sent = gst_pad_send_event(
        pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    if (timestampDebug()) std::cout << tag_ << " force-key-unit sent=" << sent << std::endl;
    gst_object_unref(pad);
  }
  gst_object_unref(encoder);
}

void MpegTsServer::setSdpVideoHint(int width, int height, int fps) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (width > 0) hintWidth_ = width;
  if (height > 0) hintHeight_ = height;
  if (fps > 0) configuredFps_ = fps;
}

void MpegTsServer::handDestinationChange() {
  // Caller holds the state mutex; the change runs on the loop thread.
  if (!loop_ || !pipeline_) return;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "outsink");
  if (!sink) return;
  const std::string mode = mode_, host = sinkHost_;
  const int port = destPort_, ttl = ttl_;
  applyOnElementAsync(loop_, sink, nullptr, [mode, host, port, ttl](GstElement* e) {
    ServerUtils::configureSinkForMode(e, mode, host, port, ttl);
  });
}

bool MpegTsServer::configureServerMode(const std::string& mode) {
  if (mode != "unicast" && mode != "multicast" && mode != "broadcast") return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (shuttingDown_.load()) return true;
  mode_ = mode;
  if (!rtp_) {
    if (requestedHost_.empty()) requestedHost_ = defaultHostForMode(mode_);
    if (!updateSinkHostFromRequest()) return false;
  }
  handDestinationChange();
  return true;
}

void MpegTsServer::setAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (shuttingDown_.load()) return;
  address_ = address;
  requestedHost_ = address;
  if (!updateSinkHostFromRequest()) return;
  handDestinationChange();
}

bool MpegTsServer::setPort(uint16_t port) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (shuttingDown_.load()) return false;
  AbstractStreamServer::port_ = port;
  destPort_ = port;
  if (loop_ && pipeline_) {
    if (GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "outsink")) {
      const int p = port;
      applyOnElementAsync(loop_, sink, nullptr,
                          [p](GstElement* e) { g_object_set(e, "port", p, nullptr); });
    }
  }
  return false;
}

std::string MpegTsServer::sinkHost() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return sinkHost_;
}
std::string MpegTsServer::mode() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return mode_;
}
int MpegTsServer::destinationPort() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return destPort_;
}
bool MpegTsServer::hasVideoAppSrc() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return videoSrc_ != nullptr;
}
bool MpegTsServer::isVideoReady() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return running_.load() && videoSrc_ != nullptr;
}

GstElement* MpegTsServer::runningElement(const char* name) const {
  GstElement* pipeline = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!pipeline_) return nullptr;
    pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
  }
  GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name);
  gst_object_unref(pipeline);
  return element;
}

template <typename Fn>
void MpegTsServer::applyOnNamed(const char* elementName, const char* name, Fn fn) {
  GMainLoop* loop = nullptr;
  GstElement* pipeline = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shuttingDown_.load()) {
      if (timestampDebug()) std::cout << tag_ << " " << name << " ignored (shutdown)" << std::endl;
      return;
    }
    if (!loop_ || !pipeline_) {
      if (timestampDebug()) std::cout << tag_ << " " << name << " queued" << std::endl;
      return;
    }
    loop = g_main_loop_ref(loop_);
    pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
  }
  if (GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), elementName)) {
    applyOnElementAsync(loop, element, &shuttingDown_, fn);
  }
  gst_object_unref(pipeline);
  g_main_loop_unref(loop);
}

namespace {
// Encoder properties differ between the vendor encoders and the stand-ins: set only what the
// element has, and read back what it took.
template <typename T>
void setEncoderProperty(GstElement* e, const char* tag, const char* method, const char* prop, T v) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), prop);
  if (!spec) return;
  GValue value = G_VALUE_INIT;
  GValue in = G_VALUE_INIT;
  g_value_init(&in, G_TYPE_INT64);
  g_value_set_int64(&in, static_cast<int64_t>(v));
  g_value_init(&value, spec->value_type);
  bool ok = false;
  if (G_IS_PARAM_SPEC_ENUM(spec)) {
    if (g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, static_cast<gint>(v))) {
      g_value_set_enum(&value, static_cast<gint>(v));
      ok = true;
    }
  } else {
    ok = g_value_transform(&in, &value) && !g_param_value_validate(spec, &value);
  }
  if (ok) {
    g_object_set_property(G_OBJECT(e), prop, &value);
    std::cout << tag << " " << method << ": requested=" << v << " applied=" << v << std::endl;
  }
  g_value_unset(&value);
  g_value_unset(&in);
}
}  // namespace

void MpegTsServer::setBitrateInternal(uint32_t v) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    bitrate_ = v;
  }
  const char* tag = rtp_ ? "[RTP]" : "[UDP]";
  applyOnNamed("encoder", "setBitrateInternal", [v, tag](GstElement* e) {
    if (GstVideoBackend::instance().applyEncoderBitrate(e, v)) {
      guint64 applied = 0;
      GValue value = G_VALUE_INIT;
      GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), "bitrate");
      g_value_init(&value, spec->value_type);
      g_object_get_property(G_OBJECT(e), "bitrate", &value);
      GValue as64 = G_VALUE_INIT;
      g_value_init(&as64, G_TYPE_UINT64);
      if (g_value_transform(&value, &as64)) applied = g_value_get_uint64(&as64);
      g_value_unset(&as64);
      g_value_unset(&value);
      std::cout << tag << " setBitrateInternal: requested=" << v << " applied=" << applied
                << std::endl;
    }
  });
}

#define TS_ENCODER_SETTER(Method, member, prop, normalise)                                   \
  void MpegTsServer::Method(decltype(member) raw) {                                          \
    const auto v = normalise(raw);                                                           \
    {                                                                                        \
      std::lock_guard<std::mutex> lock(stateMutex_);                                         \
      member = v;                                                                            \
    }                                                                                        \
    const char* tag = rtp_ ? "[RTP]" : "[UDP]";                                              \
    applyOnNamed("encoder", #Method,                                                         \
                 [v, tag](GstElement* e) { setEncoderProperty(e, tag, #Method, prop, v); }); \
  }

namespace {
int32_t unchanged(int32_t v) {
  return v;
}
int32_t presetInRange(int32_t v) {
  return std::clamp(v, 0, 4);
}
uint32_t zeroMeans15(uint32_t v) {
  return v == 0 ? 15 : v;
}
uint32_t zeroIs1(uint32_t v) {
  return v == 0 ? 1 : v;
}
}  // namespace

TS_ENCODER_SETTER(setControlRateInternal, controlRate_, "control-rate", unchanged)
TS_ENCODER_SETTER(setPresetLevelInternal, presetLevel_, "preset-level", presetInRange)
TS_ENCODER_SETTER(setProfileInternal, profile_, "profile", unchanged)
TS_ENCODER_SETTER(setIframeIntervalInternal, iframeInterval_, "iframeinterval", zeroMeans15)
TS_ENCODER_SETTER(setIdrIntervalInternal, idrInterval_, "idrinterval", zeroMeans15)
#undef TS_ENCODER_SETTER

#define TS_MUX_SETTER(Method, member, pending, prop)                                               \
  void MpegTsServer::Method(uint32_t raw) {                                                        \
    const uint32_t v = zeroIs1(raw);                                                               \
    GMainLoop* loop = nullptr;                                                                     \
    GstElement* pipeline = nullptr;                                                                \
    {                                                                                              \
      std::lock_guard<std::mutex> lock(stateMutex_);                                               \
      member = v;                                                                                  \
      pending = v;                                                                                 \
      if (shuttingDown_.load()) {                                                                  \
        if (timestampDebug()) std::cout << tag_ << " " #Method " ignored (shutdown)" << std::endl; \
        return;                                                                                    \
      }                                                                                            \
      if (!loop_ || !pipeline_) {                                                                  \
        if (timestampDebug()) std::cout << tag_ << " " #Method " queued=" << v << std::endl;       \
        pendingMux_.store(true);                                                                   \
        return;                                                                                    \
      }                                                                                            \
      loop = g_main_loop_ref(loop_);                                                               \
      pipeline = GST_ELEMENT(gst_object_ref(pipeline_));                                           \
    }                                                                                              \
    const char* tag = rtp_ ? "[RTP]" : "[UDP]";                                                    \
    if (GstElement* mux = gst_bin_get_by_name(GST_BIN(pipeline), "mux")) {                         \
      applyOnElementAsync(loop, mux, &shuttingDown_, [v, tag](GstElement* e) {                     \
        g_object_set(e, prop, static_cast<guint>(v), nullptr);                                     \
        guint applied = 0;                                                                         \
        g_object_get(e, prop, &applied, nullptr);                                                  \
        std::cout << tag << " mux " prop ": requested=" << v << " applied=" << applied             \
                  << std::endl;                                                                    \
      });                                                                                          \
    }                                                                                              \
    gst_object_unref(pipeline);                                                                    \
    g_main_loop_unref(loop);                                                                       \
  }

TS_MUX_SETTER(setMuxPatIntervalInternal, muxPatInterval_, pendingPat_, "pat-interval")
TS_MUX_SETTER(setMuxPcrIntervalInternal, muxPcrInterval_, pendingPcr_, "pcr-interval")
TS_MUX_SETTER(setMuxPmtIntervalInternal, muxPmtInterval_, pendingPmt_, "pmt-interval")
#undef TS_MUX_SETTER

void MpegTsServer::stopPipelineForReconfigure() {
  stopServer();
}

bool MpegTsServer::startPipelineForReconfigure(const VideoFormat& format) {
  if (format.width < 1 || format.height < 1) return false;
  int port, bitrate, controlRate, preset, ttl;
  std::string codec, host;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    hintWidth_ = format.width;
    hintHeight_ = format.height;
    configuredFps_ = format.fps >= 1 ? format.fps : 30;
    port = destPort_;
    codec = codec_;
    bitrate = static_cast<int>(bitrate_);
    controlRate = controlRate_;
    preset = presetLevel_;
    host = sinkHost_;
    ttl = ttl_;
  }
  return startServer(port, "", codec, bitrate, controlRate, preset, host, ttl);
}

bool MpegTsServer::applyFpsOnlyFormatInPlace(const VideoFormat& format) {
  return applyVideoFpsCapsInPlace(format, true);
}
