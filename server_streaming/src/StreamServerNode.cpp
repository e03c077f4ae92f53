/*
 * Chooses a streaming back-end by protocol, copies the node's settings into it, and starts,
 * restarts and stops it as the node's lifecycle and settings change. A back-end is first built and
 * configured as pendingServer_, then moves to activeServer_ once its startServer succeeds.
 * Activation merely plans the first start; later restarts run either at once in restartNow or by
 * timer through scheduleRestartMs and restartBody, which retries failures with growing pauses.
 * restartInProgress_ keeps these paths from overlapping, and restartMutex_ serialises the stops
 * and starts. Where both are needed, restartMutex_ is taken before configMutex_, and timerMutex_
 * covers just the two timers.
 */
#include "server_streaming/StreamServerNode.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "StreamServerNodeSupport.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "server_streaming/HttpServer.hpp"
#include "server_streaming/MpegTsServer.hpp"
#include "server_streaming/RtspServer.hpp"

using server_streaming::steadyNowNs;
using stream_server_node::trimmedLower;
using VideoFormat = AbstractStreamServer::VideoFormat;
using FormatChangeKind = AbstractStreamServer::FormatChangeKind;

namespace {

// Pause before a restart that a back-end asks for through its external restart callback. Other
// callers of scheduleRestartMs give their own delay.
constexpr int kRestartDelayMs = 600;

// The settings a stream is proven to serve with, recorded once it does.
const std::vector<std::string> kServingSettings = {
    "protocol", "mode", "codec", "port", "video_path", "address", "rtsp_transport", "mtu"};

// Whether nothing can listen on TCP `port` now because something else does.
bool tcpPortInUse(int port) {
  // The probe tries to bind the port on all interfaces and gives it back at once. It never
  // listens, so no client can connect to it. Port 0 reports free, because binding it takes
  // whatever port is available.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing is known about the port, so the answer is false and restartNow falls
  // through to its general message.
  if (fd < 0) return false;
  // With address reuse on, connections of a closed server that still linger in TIME_WAIT do not
  // count as use, while on Linux a socket that is listening on the port still makes the bind fail.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // errno is read in the same expression as the bind, because the close that follows may overwrite
  // it. Other bind errors, such as a privileged port refused with EACCES, do not count as in use.
  const bool busy =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return busy;
}

}  // namespace

// ---- protocol helpers ------------------------------------------------------------------

std::string StreamServerNode::normalizeProtocol(const std::string& protocol) {
  return trimmedLower(protocol);
}

// Folds the accepted spellings into the three values handed to the back-end. For example "both"
// and "tcp+udp" give "all", while an unknown word such as "multicast" gives "udp" rather than an
// error.
std::string StreamServerNode::normalizeRtspTransport(const std::string& transport) {
  const std::string t = trimmedLower(transport);
  if (t == "tcp") return "tcp";
  if (t == "all" || t == "both" || t == "udp+tcp" || t == "tcp+udp") return "all";
  return "udp";
}

// HTTP is the one registered protocol for which this is false; a protocol without a factory gives
// false as well.
bool StreamServerNode::protocolUsesTransportPipeline(const std::string& protocol) {
  const std::string p = normalizeProtocol(protocol);
  return p == "rtsp" || p == "rtp" || p == "udp";
}

bool StreamServerNode::protocolUsesRtspConfig(const std::string& protocol) {
  return normalizeProtocol(protocol) == "rtsp";
}

// Zero and negative values mean unset and give 1400; other values are held to 256..65535. So 0
// gives 1400, 100 gives 256, 1500 stays, and 70000 gives 65535. The test for zero must come first,
// or the clamp would turn 0 into 256.
uint32_t StreamServerNode::clampMtu(int mtu) {
  if (mtu <= 0) return 1400;
  return static_cast<uint32_t>(std::clamp(mtu, 256, 65535));
}

// Used in log messages, so an empty table yields the word "none" instead of an empty list.
std::string StreamServerNode::listAvailableProtocols() const {
  if (serverFactories_.empty()) return "none";
  std::string out;
  for (const auto& [key, factory] : serverFactories_) {
    if (!out.empty()) out += ",";
    out += key;
  }
  return out;
}

// Compares the object's real class with the configured protocol, which may have changed since the
// object was built. A null server or an unknown protocol never matches.
bool StreamServerNode::serverMatchesProtocol(
    const std::shared_ptr<AbstractStreamServer>& server) const {
  if (!server) return false;
  const std::string p = normalizeProtocol(protocol_);
  if (p == "rtsp") return dynamic_cast<RtspServer*>(server.get()) != nullptr;
  if (p == "rtp") return dynamic_cast<RtpServer*>(server.get()) != nullptr;
  if (p == "udp") return dynamic_cast<UdpServer*>(server.get()) != nullptr;
  if (p == "http") return dynamic_cast<HttpServer*>(server.get()) != nullptr;
  return false;
}

// Names the object by its real class, whatever protocol_ says now. The result is a string literal,
// so it stays valid after the server is gone and must not be freed.
const char* StreamServerNode::serverTypeName(
    const std::shared_ptr<AbstractStreamServer>& server) const {
  if (!server) return "none";
  if (dynamic_cast<RtspServer*>(server.get())) return "rtsp";
  if (dynamic_cast<RtpServer*>(server.get())) return "rtp";
  if (dynamic_cast<UdpServer*>(server.get())) return "udp";
  if (dynamic_cast<HttpServer*>(server.get())) return "http";
  return "unknown";
}

void StreamServerNode::debugLog(const std::string& text) const {
  // Callers build the text before the flags are tested, so a call costs its string work even with
  // debugging off. Keep such calls out of per-frame paths. The "%s" format keeps percent signs in
  // paths or reasons from being read as conversions.
  if (private_debug_mode || private_debug_verbeux_mode) {
    RCLCPP_INFO(debugLogger_, "%s", text.c_str());
  }
}

bool StreamServerNode::shouldLog(std::chrono::steady_clock::time_point& last, int periodMs) {
  const auto now = std::chrono::steady_clock::now();
  if (last.time_since_epoch().count() != 0 && now - last < std::chrono::milliseconds(periodMs)) {
    return false;
  }
  last = now;
  return true;
}

// ---- construction ----------------------------------------------------------------------

StreamServerNode::StreamServerNode(const rclcpp::NodeOptions& options)
    : node_utility::ConfigurableNode("server_streaming",
                                     rclcpp::NodeOptions(options).use_intra_process_comms(true)),
      debugLogger_(rclcpp::get_logger("debug_logger")) {
  // The factory table must be filled before the transitions at the end of the constructor, since
  // onConfigureImpl looks up its back-end there.
  initializeServerFactories();
  registerSettings_();

  using namespace server_streaming::srv;
  encoderService_ = create_service<SetStreamingEncoder>(
      "set_streaming_encoder", [this](const std::shared_ptr<rmw_request_id_t>,
                                      const std::shared_ptr<SetStreamingEncoder::Request> req,
                                      std::shared_ptr<SetStreamingEncoder::Response> res) {
        handleSetStreamingEncoder(*req, *res);
      });
  intervalsService_ = create_service<SetStreamingIntervals>(
      "set_streaming_intervals", [this](const std::shared_ptr<rmw_request_id_t>,
                                        const std::shared_ptr<SetStreamingIntervals::Request> req,
                                        std::shared_ptr<SetStreamingIntervals::Response> res) {
        handleSetStreamingIntervals(*req, *res);
      });
  endpointService_ = create_service<SetStreamingEndpoint>(
      "set_streaming_endpoint", [this](const std::shared_ptr<rmw_request_id_t>,
                                       const std::shared_ptr<SetStreamingEndpoint::Request> req,
                                       std::shared_ptr<SetStreamingEndpoint::Response> res) {
        handleSetStreamingEndpoint(*req, *res);
      });
  audioWatchdogTimer_ =
      create_wall_timer(std::chrono::milliseconds(20), [this] { onAudioWatchdog(); });
  resetAudioGuard();

  // The node drives its own lifecycle: transition 1 is configure and 3 is activate. They come last
  // so that the settings, services and watchdog exist by the time the hooks run.
  trigger_transition(1);
  trigger_transition(3);
  // State 3 is active. A failed transition is logged and does not throw, so the node object
  // survives without a running stream. Reaching the state does not mean that the stream serves
  // yet, because the first start is still waiting on its timer.
  if (get_current_state().id() != 3) {
    RCLCPP_ERROR(get_logger(), "Failed to start StreamServerNode");
  }
}

StreamServerNode::~StreamServerNode() {
  // Timers and subscriptions are dropped and the server is stopped while the members that their
  // callbacks use still exist. Inside a destructor the call resolves to this class's own version.
  onCleanupImpl();
  {
    // Cleanup leaves the pending server in place, so it is released here.
    std::lock_guard<std::mutex> lock(configMutex_);
    pendingServer_.reset();
  }
  std::atomic_store(&activeServer_, std::shared_ptr<AbstractStreamServer>());
}

void StreamServerNode::initializeServerFactories() {
  serverFactories_.clear();
  // Keys must be in the form normalizeProtocol returns, because lookups go through it. Each call
  // makes a new object, so a restart never reuses a server that has already been active.
  serverFactories_["rtsp"] = [] { return std::make_shared<RtspServer>(); };
  serverFactories_["rtp"] = [] { return std::make_shared<RtpServer>(); };
  serverFactories_["udp"] = [] { return std::make_shared<UdpServer>(); };
  serverFactories_["http"] = [] { return std::make_shared<HttpServer>(); };
}

// Restarts on the calling thread and returns an empty string on success or a message for the user.
// Unlike the scheduled path it plans no retry after a failure: the caller gets the reason and
// decides.
std::string StreamServerNode::restartNow(const std::string& reason) {
  {
    // A start or restart already planned would otherwise fire after this one and restart the
    // stream a second time. Clearing initialStartPending_ also stops an initial-start tick that
    // has not yet tested the flag.
    std::lock_guard<std::mutex> lock(timerMutex_);
    for (rclcpp::TimerBase::SharedPtr* timer : {&restartTimer_, &initialStartTimer_}) {
      if (*timer) {
        (*timer)->cancel();
        timer->reset();
      }
    }
    initialStartPending_.store(false);
  }
  // While this is set, scheduleRestartMs ignores requests and startInitialPendingServer returns
  // false, so every way out of this method has to clear it.
  restartInProgress_.store(true);
  selectActiveServerFromFactory();
  std::shared_ptr<AbstractStreamServer> pending;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pending = pendingServer_;
  }
  if (!pending) {
    restartInProgress_.store(false);
    return "no back-end for protocol '" + protocol_ + "'";
  }
  ServerStartSnapshot snap;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(restartMutex_);
    lastRestartTime_.store(steadyNowNs());
    // The format is the measured one when the size is known, else that of the server being
    // replaced, else 1920x1080 at 30. A measured 1280x720 with no rate yet gives 1280x720 at 30.
    VideoFormat format{1920, 1080, 30, 1};
    if (measuredWidth_ > 0 && measuredHeight_ > 0) {
      format =
          VideoFormat{measuredWidth_, measuredHeight_, measuredFps_ > 0 ? measuredFps_ : 30, 1};
    }
    // The pointer is emptied before the stop, so other threads that load activeServer_ no longer
    // pick up a server going down; those already holding it keep the object alive. The old server
    // must stop before the new one starts, because both may want the same port.
    if (auto old = std::atomic_exchange(&activeServer_, std::shared_ptr<AbstractStreamServer>())) {
      const VideoFormat active = old->getActiveFormat();
      if (measuredWidth_ <= 0 && active.width > 0 && active.height > 0) format = active;
      old->stopServer();
    }
    pending->ensureVideoFormat(format, false);
    // Taken after the old server has stopped and right before the start, so the values are the
    // latest. It locks configMutex_ inside restartMutex_; taking the two in the opposite order
    // elsewhere could deadlock.
    snap = takeSnapshot();
    RCLCPP_INFO(get_logger(), "Restarting server now (%s) protocol=%s port=%d path=%s codec=%s",
                reason.c_str(), protocol_.c_str(), snap.port, snap.video_path.c_str(),
                snap.codec.c_str());
    started = pending->startServer(snap.port, snap.video_path, snap.codec, snap.bitrate,
                                   snap.control_rate_policy, snap.preset_level, snap.address,
                                   snap.multicast_ttl);
    if (started) {
      std::atomic_store(&activeServer_, pending);
      std::lock_guard<std::mutex> config(configMutex_);
      // Another thread may have selected a newer server while this one was starting. Clearing
      // without the comparison would throw that newer one away.
      if (pendingServer_ == pending) pendingServer_.reset();
    }
  }
  // Reset whatever the outcome, so retries counted before this explicit restart do not use up the
  // allowance of a later scheduled one.
  restartFailureCount_.store(0);
  restartInProgress_.store(false);
  if (started) {
    resetAudioGuard();
    recordServed(kServingSettings);
    return "";
  }
  const std::string p = normalizeProtocol(protocol_);
  // The port is probed after the start has failed, and just to word the message. RTP and UDP skip
  // the TCP probe and get the general text below.
  if ((p == "rtsp" || p == "http") && tcpPortInUse(snap.port)) {
    const std::string peer = peerPortError(snap.port);
    return "port " + std::to_string(snap.port) + " is in use" +
           (peer.empty() ? " by another program" : " (" + peer + ")") +
           "; the stream stays as it was";
  }
  return "the " + p + " stream does not start with codec '" + snap.codec + "', port " +
         std::to_string(snap.port) + ", path '" + snap.video_path + "', address '" + snap.address +
         "'; the stream stays as it was";
}

// ---- selection and configuration -------------------------------------------------------

void StreamServerNode::selectActiveServerFromFactory() {
  // Despite its name this fills pendingServer_ and leaves activeServer_ alone. The running server
  // keeps serving until a start path swaps them.
  debugLog("Selecting stream server with protocol=" + protocol_ + " mode=" + mode_ +
           " host=" + address_ + " port=" + std::to_string(port_));
  const std::string key = normalizeProtocol(protocol_);
  auto it = serverFactories_.find(key);
  if (it == serverFactories_.end()) {
    debugLog("[CRITICAL] No server factory for protocol '" + key + "' (available=[" +
             listAvailableProtocols() + "])");
    // An unknown protocol leaves pendingServer_ as it was. Nothing is returned, so callers read
    // pendingServer_ afterwards and test it for null.
    RCLCPP_WARN(get_logger(), "No server factory for protocol '%s'", key.c_str());
    return;
  }
  auto server = it->second();
  // Must stay outside the lock below, since applyServerConfig takes configMutex_ itself and a
  // std::mutex cannot be locked twice by one thread. Configuring first also means that no other
  // thread sees a half-configured pending server.
  applyServerConfig(server);
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pendingServer_ = server;
  }
  debugLog("Factory created server for protocol " + key);
}

void StreamServerNode::applyServerConfig(const std::shared_ptr<AbstractStreamServer>& server) {
  if (!server) return;
  // configMutex_ comes first and the settings lock second, the same order as in takeSnapshot. Both
  // are held to the end, so the back-end gets one coherent set of values.
  std::lock_guard<std::mutex> lock(configMutex_);
  // Called from the restart and start paths too, while set requests and updateConfig store.
  const auto settings = settingsLock();
  const uint32_t mtu = clampMtu(mtu_);
  const std::string transport = normalizeRtspTransport(rtsp_transport_);
  debugLog("applyServerConfig codec=" + codec_ + " bitrate=" + std::to_string(bitrate_) +
           " preset=" + std::to_string(preset_level_) + " profile=" +
           std::to_string(encoder_profile_) + " cr=" + std::to_string(control_rate_policy_) +
           " iframe=" + std::to_string(iframe_interval_) + " idr=" + std::to_string(idr_interval_) +
           " mtu=" + std::to_string(mtu) + " rtsp_transport=" + transport +
           " port=" + std::to_string(port_) + " addr=" + address_ + " rtsp_path=" + video_path_ +
           " mode=" + mode_);
  server->setTimestampDebug(private_debug_mode || private_debug_verbeux_mode);
  server->setCodecType(trimmedLower(codec_));
  // Negative settings are raised to 0 before the cast; without that, -1 would become 4294967295.
  server->setBitrateInternal(static_cast<uint32_t>(std::max(bitrate_, 0)));
  server->setControlRateInternal(control_rate_policy_);
  server->setPresetLevelInternal(preset_level_);
  server->setProfileInternal(encoder_profile_);
  server->setIframeIntervalInternal(static_cast<uint32_t>(std::max(iframe_interval_, 0)));
  server->setIdrIntervalInternal(static_cast<uint32_t>(std::max(idr_interval_, 0)));
  server->setMuxPatIntervalInternal(static_cast<uint32_t>(std::max(ts_pat_interval_, 0)));
  server->setMuxPcrIntervalInternal(static_cast<uint32_t>(std::max(ts_pcr_interval_, 0)));
  server->setMuxPmtIntervalInternal(static_cast<uint32_t>(std::max(ts_pmt_interval_, 0)));
  server->setMtu(mtu);
  server->setRtspTransport(transport);
  // Buffer limits have a floor of 1, so a setting of 0 or less reaches the back-end as a single
  // buffer and not as 0.
  server->setVideoAppsrcMaxBuffers(static_cast<uint32_t>(std::max(video_appsrc_max_buffers_, 1)));
  server->setVideoQueueMaxBuffers(static_cast<uint32_t>(std::max(video_queue_max_buffers_, 1)));
  server->setVideoPayloadQueueMaxBuffers(
      static_cast<uint32_t>(std::max(video_payload_queue_max_buffers_, 1)));
  server->setKlvAppsrcMaxBuffers(static_cast<uint32_t>(std::max(klv_appsrc_max_buffers_, 1)));
  server->setKlvQueueMaxBuffers(static_cast<uint32_t>(std::max(klv_queue_max_buffers_, 1)));
  server->setAudioAppsrcMaxBuffers(static_cast<uint32_t>(std::max(audio_appsrc_max_buffers_, 1)));
  server->setAudioQueueMaxBuffers(static_cast<uint32_t>(std::max(audio_queue_max_buffers_, 1)));
  // Audio settings are forced into range without an error: a rate of 0 becomes 8000, and 6
  // channels become 2.
  server->setAudioSampleRateConfig(static_cast<uint32_t>(std::max(audio_sample_rate_, 8000)));
  server->setAudioChannelsConfig(static_cast<uint8_t>(std::clamp(audio_channels_, 1, 2)));
  server->setEncoderInsertSpsPps(encoder_insert_sps_pps_ != 0);
  server->setEncoderLowLatency(encoder_low_latency_ != 0);
  server->setPort(static_cast<uint16_t>(std::clamp(port_, 0, 65535)));
  server->setRtspPath(video_path_);
  server->setMulticastTtl(multicast_ttl_);
  server->setForceClientDisconnect(rtsp_disconnect_on_restart_);
  server->setHttpClientLimits(http_max_clients_, http_request_timeout_ms_);
  server->setClientLimits(client_limits_);
  // The callback runs later, on whatever thread the back-end calls it from. It builds a fresh
  // pending server from the current settings and then plans the restart as a new series, not as a
  // retry. It captures this, so the node must outlive any call to it.
  server->setExternalRestartCallback([this](const char* reason) {
    selectActiveServerFromFactory();
    scheduleRestartMs(reason ? reason : "rtsp_internal", kRestartDelayMs, false);
  });
  // A refused mode is logged and the configuration goes on. The caller is not told, and a problem
  // shows up for it only if startServer then fails.
  if (!server->configureServerMode(trimmedLower(mode_))) {
    debugLog("[CRITICAL] configureServerMode(" + mode_ + ") failed, restart required");
  }
  server->setAddress(address_);
}

// Deadlock note: the external restart callback above takes configMutex_ through the selection,
// so applyServerConfig must not call into a back-end path that invokes it while the mutex is
// held; setExternalRestartCallback only stores it.

StreamServerNode::ServerStartSnapshot StreamServerNode::takeSnapshot() {
  // Copies all start parameters under the locks, so startServer can run for as long as it needs
  // without holding configMutex_ and never sees half of a settings change. The values are given by
  // position, so their order must follow the fields of ServerStartSnapshot.
  std::lock_guard<std::mutex> lock(configMutex_);
  const auto settings = settingsLock();
  return ServerStartSnapshot{
      port_,    trimmedLower(codec_), bitrate_,   control_rate_policy_, preset_level_,
      address_, multicast_ttl_,       video_path_};
}

// ---- lifecycle -------------------------------------------------------------------------

bool StreamServerNode::onConfigureImpl() {
  // Builds and configures a server but starts nothing, so no port is opened in this state. It
  // returns false when no server is pending.
  selectActiveServerFromFactory();
  std::shared_ptr<AbstractStreamServer> pending;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pending = pendingServer_;
  }
  if (!pending) {
    debugLog("[CRITICAL] onConfigureImpl: no pending server (protocol=" + protocol_ +
             " available=[" + listAvailableProtocols() + "])");
    return false;
  }
  applyServerConfig(pending);
  return true;
}

// Returns true once the first start is planned, before any server runs. A start that fails later
// is handled by the restart timer and does not undo the activation.
bool StreamServerNode::onActivateImpl() {
  std::shared_ptr<AbstractStreamServer> pending;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pending = pendingServer_;
  }
  if (!pending) {
    debugLog("[CRITICAL] onActivateImpl: no pending server (protocol=" + protocol_ +
             " available=[" + listAvailableProtocols() + "])");
    return false;
  }
  frameRate_.reset();
  pictureSource_ = PictureSource::Unknown;
  newSourceRate_ = false;
  // Zero means not measured. It keeps figures from an earlier activation out of the next start,
  // which uses 1920x1080 at 30 unless new pictures are measured first.
  measuredFps_ = measuredWidth_ = measuredHeight_ = 0;
  resetAudioGuard();
  debugLog("[StreamServerNode] Scheduling initial server start after startup delay protocol=" +
           protocol_ + " mode=" + mode_ + " port=" + std::to_string(port_) +
           " path=" + video_path_ + " addr=" + address_);
  reconnectInput();
  reconnectKlv();
  reconnectAudio();
  scheduleInitialStartMs(600);
  return true;
}

void StreamServerNode::scheduleInitialStartMs(int delayMs) {
  // Set before the timer exists, because the timer's callback does nothing when it finds the flag
  // cleared.
  initialStartPending_.store(true);
  RCLCPP_INFO(get_logger(),
              "[initialStart] Scheduling first server start in %dms... ns=%s protocol=%s port=%d "
              "path=%s",
              delayMs, get_namespace(), protocol_.c_str(), port_, video_path_.c_str());
  std::lock_guard<std::mutex> lock(timerMutex_);
  if (initialStartTimer_) initialStartTimer_->cancel();
  // A wall timer keeps firing at its period. The callback clears the flag after its first run, so
  // later ticks return on the first line until the timer is cancelled.
  initialStartTimer_ = create_wall_timer(std::chrono::milliseconds(delayMs), [this, delayMs] {
    if (!initialStartPending_.load()) return;
    RCLCPP_INFO(get_logger(), "[initialStart] Timer expired (%dms), starting now...", delayMs);
    const bool started = startInitialPendingServer("initial_start_delay");
    initialStartPending_.store(false);
    if (!started && !restartInProgress_.load()) {
      debugLog("[StreamServerNode] initial delayed start did not complete");
    }
  });
}

// Returns true when a server is already active and false while a restart is under way. In both
// cases it leaves the pending server alone.
bool StreamServerNode::startInitialPendingServer(const char* reason) {
  if (restartInProgress_.load()) return false;
  if (std::atomic_load(&activeServer_)) return true;
  std::shared_ptr<AbstractStreamServer> pending;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pending = pendingServer_;
  }
  if (!pending) {
    debugLog("[CRITICAL] initial start: no pending server (protocol=" + protocol_ + ")");
    return false;
  }
  // Settings may have changed during the startup delay, so the pending server is configured again
  // before it starts.
  applyServerConfig(pending);
  VideoFormat format{1920, 1080, 30, 1};
  if (measuredWidth_ > 0 && measuredHeight_ > 0) {
    // The rate falls back in steps: the measured rate, then the estimator's current value, then
    // 30.
    format = VideoFormat{
        measuredWidth_, measuredHeight_,
        measuredFps_ > 0 ? measuredFps_ : (frameRate_.estimate() > 0 ? frameRate_.estimate() : 30),
        1};
  }
  const ServerStartSnapshot snap = takeSnapshot();
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(restartMutex_);
    // Both tests are repeated under the lock, because a restart may have begun or finished while
    // this thread waited for it. Without them a second server could be started beside the first.
    if (restartInProgress_.load()) return false;
    if (std::atomic_load(&activeServer_)) return true;
    pending->ensureVideoFormat(format, false);
    debugLog(std::string("[StreamServerNode] Starting server (") +
             (reason ? reason : "initial_start") + ") protocol=" + protocol_ + " mode=" + mode_ +
             " codec=" + snap.codec + " port=" + std::to_string(snap.port) + " path=" +
             snap.video_path + " addr=" + snap.address + " format=" + std::to_string(format.width) +
             "x" + std::to_string(format.height) + "@" + std::to_string(format.fps));
    RCLCPP_INFO(get_logger(), "Starting server (initial startup delayed)");
    started = pending->startServer(snap.port, snap.video_path, snap.codec, snap.bitrate,
                                   snap.control_rate_policy, snap.preset_level, snap.address,
                                   snap.multicast_ttl);
  }
  if (started) {
    std::atomic_store(&activeServer_, pending);
    {
      std::lock_guard<std::mutex> lock(configMutex_);
      if (pendingServer_ == pending) pendingServer_.reset();
    }
    resetAudioGuard();
    // Must follow a successful start, when the real port is known, and comes before recordServed
    // so that the port setting is already up to date.
    reportBoundPort(*pending);
    recordServed(kServingSettings);
    debugLog("[" + protocol_ + "] server ready on port " + std::to_string(port_) +
             " mode=" + mode_ + " path=" + video_path_ + " addr=" + address_);
  } else {
    debugLog("[CRITICAL] Failed to start server (protocol=" + protocol_ + " port=" +
             std::to_string(snap.port) + " path=" + snap.video_path + " codec=" + snap.codec + ")");
    RCLCPP_ERROR(get_logger(), "Failed to start server");
    // A stored port that does not serve gives way to the last that did, at once; otherwise,
    // whatever the kind of back-end, a start that failed (a busy port, say) is retried.
    if (fallBackFromStoredPort("the stream does not start on it")) {
      // Asks for an immediate restart, which scheduleRestartMs turns into its minimum of 10 ms.
      // Passing false for the retry flag starts a new count of attempts.
      scheduleRestartMs("stored_port_fallback", 0, false);
    } else {
      // The failed server is not dropped from pendingServer_ here, so restartBody can try it again
      // after half a second.
      scheduleRestartMs("start_failed", 500, false);
    }
  }
  return started;
}

// Port 0 at start asks for any free port. The "port" setting then shows the port bound, since
// ground control, the endpoint registry and MAVLink's stream URI all report it to viewers, and
// later restarts keep that port; the user file keeps what was configured, so the next start
// asks for a free port again.
void StreamServerNode::reportBoundPort(const AbstractStreamServer& server) {
  const int bound = server.boundPort();
  // Acts when the setting is 0 and the bound port is a real one. If the system gave 43127, the
  // setting becomes 43127; the next restart asks for that port and returns here at once.
  if (setting(port_) != 0 || bound <= 0 || bound > 65535) return;
  updateConfig<int>("port", bound, false, false);
  debugLog("[StreamServerNode] port 0 bound as " + std::to_string(bound));
}

bool StreamServerNode::onDeactivateImpl() {
  debugLog("[StreamServerNode] onDeactivateImpl begin protocol=" + protocol_ + " mode=" + mode_ +
           " port=" + std::to_string(port_));
  frameRate_.reset();
  pictureSource_ = PictureSource::Unknown;
  newSourceRate_ = false;
  measuredFps_ = 0;
  {
    // Timers go before the subscriptions and the server, so a planned start does not bring the
    // stream back after it was stopped.
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (restartTimer_) {
      debugLog("[StreamServerNode] onDeactivateImpl cancel restart timer");
      restartTimer_->cancel();
      restartTimer_.reset();
    }
    if (initialStartTimer_) {
      debugLog("[StreamServerNode] onDeactivateImpl cancel initial start timer");
      initialStartTimer_->cancel();
      initialStartTimer_.reset();
    }
    initialStartPending_.store(false);
    // A cancelled timer will not reach the code that clears this flag. Left set, it would make
    // scheduleRestartMs ignore every later request.
    restartInProgress_.store(false);
  }
  pictureIdSub_.reset();
  klvSub_.reset();
  audioSub_.reset();
  if (auto server = std::atomic_load(&activeServer_)) {
    // Waits for a stop or start already in progress in one of the restart paths, so that the
    // server is not stopped while it is still starting.
    std::lock_guard<std::mutex> lock(restartMutex_);
    server->stopServer();
    debugLog("[StreamServerNode] onDeactivateImpl stopped active server");
  } else {
    debugLog("[StreamServerNode] onDeactivateImpl no active server to stop");
  }
  debugLog("[StreamServerNode] onDeactivateImpl done");
  return true;
}

bool StreamServerNode::onCleanupImpl() {
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (restartTimer_) {
      restartTimer_->cancel();
      restartTimer_.reset();
    }
    if (initialStartTimer_) {
      initialStartTimer_->cancel();
      initialStartTimer_.reset();
    }
    initialStartPending_.store(false);
    restartInProgress_.store(false);
  }
  pictureIdSub_.reset();
  klvSub_.reset();
  audioSub_.reset();
  std::shared_ptr<AbstractStreamServer> taken;
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pending = pendingServer_ != nullptr;
    // The exchange takes the server out in one step. When cleanup runs again, for instance in the
    // destructor after a shutdown, it finds null and has nothing to stop.
    taken = std::atomic_exchange(&activeServer_, std::shared_ptr<AbstractStreamServer>());
  }
  debugLog(std::string("[StreamServerNode] onCleanupImpl active=") + (taken ? "yes" : "no") +
           " pending=" + (pending ? "yes" : "no"));
  if (taken) {
    // Taken after configMutex_ has been released. Nesting it inside would reverse the lock order
    // of the restart paths, which hold restartMutex_ while takeSnapshot asks for configMutex_.
    std::lock_guard<std::mutex> lock(restartMutex_);
    taken->stopServer();
  }
  return true;
}

bool StreamServerNode::onShutdownImpl() {
  const bool ok = onCleanupImpl();
  debugLog(std::string("[StreamServerNode] onShutdownImpl done ok=") + (ok ? "true" : "false"));
  return ok;
}

// ---- guarded restarts ------------------------------------------------------------------

void StreamServerNode::scheduleRestartMs(const char* reason, int delayMs, bool isRetry) {
  // A request made while a restart is planned or running is dropped, not queued. For a planned
  // one, changed start parameters still count, since restartBody takes its snapshot when the timer
  // fires.
  if (restartInProgress_.load()) {
    debugLog("[StreamServerNode] scheduleRestart ignored (restart already in progress)");
    return;
  }
  // A new cause gets the full allowance of retries, while a retry keeps the count so that the
  // series comes to an end.
  if (!isRetry) restartFailureCount_.store(0);
  restartInProgress_.store(true);
  const int delay = std::max(delayMs, 0);
  RCLCPP_INFO(get_logger(),
              "[scheduleRestart] Scheduling restart in %dms... reason=%s ns=%s protocol=%s "
              "port=%d path=%s",
              delay, reason ? reason : "unknown", get_namespace(), protocol_.c_str(), port_,
              video_path_.c_str());
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (restartTimer_) {
      restartTimer_->cancel();
      restartTimer_.reset();
    }
  }
  // The format is fixed now and copied into the timer's callback: measured size first, then the
  // active server's format, then the default. A picture size measured during the delay does not
  // change it.
  VideoFormat format{1920, 1080, 30, 1};
  if (measuredWidth_ > 0 && measuredHeight_ > 0) {
    format = VideoFormat{measuredWidth_, measuredHeight_, measuredFps_ > 0 ? measuredFps_ : 30, 1};
  } else if (auto server = std::atomic_load(&activeServer_)) {
    const VideoFormat active = server->getActiveFormat();
    if (active.width > 0 && active.height > 0) {
      format = active;
    } else {
      debugLog("[StreamServerNode] scheduleRestart: invalid active format, using 1920x1080x30");
    }
  }
  // The timer waits at least 10 ms even when the delay is 0, so the restart runs from the executor
  // and not inside the caller, which may be a back-end's own callback.
  auto timer = create_wall_timer(std::chrono::milliseconds(std::max(delay, 10)),
                                 [this, format, delay] { restartBody(format, delay); });
  std::lock_guard<std::mutex> lock(timerMutex_);
  restartTimer_ = timer;
}

// Runs from the restart timer with restartInProgress_ already set. Every way out must clear that
// flag before asking for a retry, or the retry would be ignored.
void StreamServerNode::restartBody(VideoFormat format, int delayMs) {
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    // Wall timers repeat, so the cancel makes this a single run.
    if (restartTimer_) restartTimer_->cancel();
  }
  lastRestartTime_.store(steadyNowNs());
  RCLCPP_INFO(get_logger(), "[scheduleRestart] Timer expired (%dms), restarting now...", delayMs);
  std::shared_ptr<AbstractStreamServer> pending;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    pending = pendingServer_;
  }
  // A successful start empties pendingServer_, so a restart with no newly selected server finds
  // none. A fresh one is then built from the settings, and the running object is not started
  // again.
  if (!pending) {
    selectActiveServerFromFactory();
    // Locked after the selection and not around it, because the selection takes the same mutex.
    std::lock_guard<std::mutex> lock(configMutex_);
    pending = pendingServer_;
  }
  // The pause doubles with each attempt: 300, 600, 1200, 2400 and 4800 ms for attempts 1 to 5. The
  // attempt number must be at least 1, as a negative shift is undefined. The 5000 ms cap would
  // first apply at attempt 6, which the limit below excludes.
  auto retryDelay = [](int attempt) { return std::min(300 << (attempt - 1), 5000); };
  if (!pending) {
    debugLog("[CRITICAL] scheduleRestart: timer expired but no pending server available");
    RCLCPP_WARN(get_logger(), "[scheduleRestart] Timer expired but no pending server available");
    // fetch_add returns the value before the addition, hence the + 1. The first failure is attempt
    // 1; the sixth exceeds 5 and ends the series, so one cause gets at most five retries.
    const int attempt = restartFailureCount_.fetch_add(1) + 1;
    if (attempt > 5) {
      RCLCPP_ERROR(get_logger(),
                   "[scheduleRestart] Giving up after %d failed attempts (no pending server)",
                   attempt);
      restartInProgress_.store(false);
      return;
    }
    RCLCPP_WARN(get_logger(), "[scheduleRestart] Will retry in %dms (attempt %d/%d)",
                retryDelay(attempt), attempt, 5);
    restartInProgress_.store(false);
    scheduleRestartMs("restart_failed", retryDelay(attempt), true);
    return;
  }
  // Stays -1 when no retry is wanted. The retry is planned at the end of the method, after
  // restartMutex_ is released and the flag is cleared.
  int retry = -1;
  std::shared_ptr<AbstractStreamServer> started;
  {
    std::lock_guard<std::mutex> lock(restartMutex_);
    // Same order as in restartNow: empty the pointer, stop the old server, then start the new one,
    // so that the port is free again. If the start fails, no server is active until a retry
    // succeeds.
    if (auto old = std::atomic_load(&activeServer_)) {
      std::atomic_store(&activeServer_, std::shared_ptr<AbstractStreamServer>());
      RCLCPP_INFO(get_logger(), "[scheduleRestart] Stopping current active server...");
      old->stopServer();
    } else {
      debugLog("[StreamServerNode] scheduleRestart: no active server to stop");
    }
    pending->ensureVideoFormat(format, false);
    const ServerStartSnapshot snap = takeSnapshot();
    RCLCPP_INFO(get_logger(),
                "Restarting server (Scheduled restart ...) protocol=%s mode=%s port=%d addr=%s "
                "path=%s codec=%s bitrate=%d preset=%d cr=%d ttl=%d",
                protocol_.c_str(), mode_.c_str(), snap.port, snap.address.c_str(),
                snap.video_path.c_str(), snap.codec.c_str(), snap.bitrate, snap.preset_level,
                snap.control_rate_policy, snap.multicast_ttl);
    if (pending->startServer(snap.port, snap.video_path, snap.codec, snap.bitrate,
                             snap.control_rate_policy, snap.preset_level, snap.address,
                             snap.multicast_ttl)) {
      std::atomic_store(&activeServer_, pending);
      {
        std::lock_guard<std::mutex> config(configMutex_);
        pendingServer_.reset();
      }
      restartFailureCount_.store(0);
      started = pending;
      RCLCPP_INFO(get_logger(), "Server restarted successfully");
    } else {
      RCLCPP_ERROR(get_logger(),
                   "Server restart failed protocol=%s mode=%s port=%d addr=%s path=%s codec=%s",
                   protocol_.c_str(), mode_.c_str(), snap.port, snap.address.c_str(),
                   snap.video_path.c_str(), snap.codec.c_str());
      // Shares its count with the case of no pending server, so a mix of both failures still ends
      // after five retries. The server stays pending and the next attempt can use it again.
      const int attempt = restartFailureCount_.fetch_add(1) + 1;
      if (attempt > 5) {
        RCLCPP_ERROR(get_logger(), "[scheduleRestart] Giving up after %d failed attempts", attempt);
      } else {
        retry = retryDelay(attempt);
        RCLCPP_WARN(get_logger(), "[scheduleRestart] Will retry in %dms (attempt %d/%d)", retry,
                    attempt, 5);
      }
    }
  }
  restartInProgress_.store(false);
  if (started) {
    // Outside the restart lock: storing the bound port waits for a set request in progress,
    // which may itself be restarting the server.
    reportBoundPort(*started);
    recordServed(kServingSettings);
  }
  // Comes after the flag is cleared, since scheduleRestartMs would drop the request otherwise.
  // Passing true keeps the attempt count, which makes the next pause longer.
  if (retry >= 0) scheduleRestartMs("restart_failed", retry, true);
}

// Lets a component container load the node by its class name, which requires the constructor that
// takes NodeOptions.
RCLCPP_COMPONENTS_REGISTER_NODE(StreamServerNode)
