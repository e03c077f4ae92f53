#pragma once
// The streaming server's component node: one active back-end fed with picture ids, KLV and Opus
// audio, reconfigured live through parameters and three services, restarted under guard.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_input/msg/encoded_audio_packet.hpp"
#include "lifecycle_msgs/msg/state.hpp"
#include "media_backend/AudioContinuityGuard.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "node_utility/KlvPictureStamp.hpp"
#include "rclcpp/rclcpp.hpp"
#include "server_streaming/AbstractStreamServer.hpp"
#include "server_streaming/ClientAdmission.hpp"
#include "server_streaming/FrameRateEstimator.hpp"
#include "server_streaming/GuardRecovery.hpp"
#include "server_streaming/KlvPairing.hpp"
#include "server_streaming/srv/set_streaming_encoder.hpp"
#include "server_streaming/srv/set_streaming_endpoint.hpp"
#include "server_streaming/srv/set_streaming_intervals.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "std_msgs/msg/u_int64.hpp"

class StreamServerNode : public node_utility::ConfigurableNode {
 public:
  struct ServerStartSnapshot {
    int port = 0;
    std::string codec;
    int bitrate = 0;
    int control_rate_policy = 0;
    int preset_level = 0;
    std::string address;
    int multicast_ttl = 0;
    std::string video_path;
  };
  using Factory = std::function<std::shared_ptr<AbstractStreamServer>()>;

  explicit StreamServerNode(const rclcpp::NodeOptions& options);
  ~StreamServerNode() override;

  bool onConfigureImpl() override;
  bool onActivateImpl() override;
  bool onDeactivateImpl() override;
  bool onCleanupImpl() override;
  bool onShutdownImpl() override;

  // Trimmed and lower-cased: the one form of a protocol name used for selection, matching,
  // audio and restarts.
  static std::string normalizeProtocol(const std::string& protocol);
  static std::string normalizeRtspTransport(const std::string& transport);
  static bool protocolUsesTransportPipeline(const std::string& protocol);
  static bool protocolUsesRtspConfig(const std::string& protocol);
  static uint32_t clampMtu(int mtu);
  std::string listAvailableProtocols() const;
  bool serverMatchesProtocol(const std::shared_ptr<AbstractStreamServer>& server) const;
  const char* serverTypeName(const std::shared_ptr<AbstractStreamServer>& server) const;

  void handleSetStreamingEncoder(const server_streaming::srv::SetStreamingEncoder::Request& req,
                                 server_streaming::srv::SetStreamingEncoder::Response& res);
  void handleSetStreamingIntervals(const server_streaming::srv::SetStreamingIntervals::Request& req,
                                   server_streaming::srv::SetStreamingIntervals::Response& res);
  void handleSetStreamingEndpoint(const server_streaming::srv::SetStreamingEndpoint::Request& req,
                                  server_streaming::srv::SetStreamingEndpoint::Response& res);

  // For tests and tools: the back-end that streams now (may be empty).
  std::shared_ptr<AbstractStreamServer> activeServer() const {
    return std::atomic_load(&activeServer_);
  }
  bool restartInProgress() const { return restartInProgress_.load(); }
  int restartFailureCount() const { return restartFailureCount_.load(); }
  uint64_t framesPushed() const { return framesPushed_.load(); }
  // Why `port` cannot be this node's: another streaming node's port already; empty otherwise.
  std::string peerPortError(int port) const;
  // What became of the KLV of the pictures sent, since construction.
  struct KlvCounts {
    uint64_t paired = 0;    // pictures sent with the packet that names them (or, unstamped, the
                            // next one in arrival order)
    uint64_t missed = 0;    // pictures whose packet was awaited and did not come in time (the
                            // filler went in its place) or whose back-end was rebuilt meanwhile
    uint64_t filler = 0;    // pictures for which no packet was expected: filler
    uint64_t stale = 0;     // packets dropped because their picture never reached the server
    uint64_t overflow = 0;  // packets dropped because too many waited for their picture
  };
  KlvCounts klvCounts() const;

 private:
  // The settings' table and what follows them (StreamServerNodeSettings.cpp).
  void registerSettings_();
  void initializeServerFactories();
  void selectActiveServerFromFactory();
  void applyServerConfig(const std::shared_ptr<AbstractStreamServer>& server);
  void scheduleRestartMs(const char* reason, int delayMs, bool isRetry);
  void restartBody(AbstractStreamServer::VideoFormat format, int delayMs);
  void scheduleInitialStartMs(int delayMs);
  bool startInitialPendingServer(const char* reason);
  ServerStartSnapshot takeSnapshot();
  void restartIfProtocol(const char* reason, bool condition);
  // A change callback asks for the back-end to be rebuilt; proveSettings makes it.
  void wantRestart(const std::string& reason);
  void proveSettings(bool restoring) override;
  // Rebuilds the back-end with the current settings at once; empty when it serves, else why not.
  std::string restartNow(const std::string& reason);
  // A port from the user file that does not serve (`why`) gives way to the last that served.
  bool fallBackFromStoredPort(const std::string& why);
  // "from <file>" or "set at start", for the lines about a setting that does not serve.
  std::string describeSource(const std::string& name) const;

  void reconnectInput();
  void reconnectKlv();
  void reconnectAudio();
  void onPictureId(const std::shared_ptr<const std_msgs::msg::UInt64>& msg);
  // The active server speaks another protocol than the one set (a switch that did not take):
  // the picture is dropped, and the server chosen again and restarted, at most every 2 s.
  void repairProtocolMismatch(const std::shared_ptr<AbstractStreamServer>& server, uint64_t id);
  // The server's guard dropped the picture: a rebuild when the drops go on (GuardRecovery).
  void onGuardDrop(const std::shared_ptr<AbstractStreamServer>& server, int width, int height);
  bool maybeRestartOnFormatChange(int width, int height, int fps,
                                  const std::shared_ptr<AbstractStreamServer>& server);
  void onKlv(const std::shared_ptr<const std_msgs::msg::ByteMultiArray>& msg);
  using KlvPairing = server_streaming::KlvPairing;
  using KlvPacket = KlvPairing::Packet;
  // A KLV push decided by the pairing and made after it.
  using KlvPush = KlvPairing::Push;
  // Sends the packet of the picture stamped `stamp` (the filler when there is none). Called
  // with restartMutex_ held.
  void pushFrameKlv(const std::shared_ptr<AbstractStreamServer>& server, const KlvPacket& klv,
                    uint64_t stamp);
  void pushFrameKlvs(const std::shared_ptr<AbstractStreamServer>& server,
                     const std::vector<KlvPush>& pushes);
  void onAudio(const std::shared_ptr<const audio_input::msg::EncodedAudioPacket>& msg);
  void onAudioWatchdog();
  void resetAudioGuard();
  void reportBoundPort(const AbstractStreamServer& server);
  bool audioApplies() const;
  void debugLog(const std::string& text) const;
  static bool shouldLog(std::chrono::steady_clock::time_point& last, int periodMs);

  // Parameters. Stored by the base (set requests, updateConfig from the start and restart paths);
  // read under settingsLock() where that may be another thread than the one storing them.
  std::string input_topic_, klv_topic_, audio_topic_;
  bool audio_enabled_ = true;
  std::string protocol_, mode_, codec_;
  int bitrate_ = 0, preset_level_ = 0, control_rate_policy_ = 0, encoder_profile_ = 0;
  int iframe_interval_ = 0, idr_interval_ = 0;
  int ts_pat_interval_ = 0, ts_pcr_interval_ = 0, ts_pmt_interval_ = 0;
  int mtu_ = 0;
  std::string rtsp_transport_;
  int video_appsrc_max_buffers_ = 0, video_queue_max_buffers_ = 0;
  int video_payload_queue_max_buffers_ = 0, klv_appsrc_max_buffers_ = 0;
  int klv_queue_max_buffers_ = 0, audio_appsrc_max_buffers_ = 0, audio_queue_max_buffers_ = 0;
  int audio_sample_rate_ = 0, audio_channels_ = 0;
  int encoder_insert_sps_pps_ = 1, encoder_low_latency_ = 1;
  bool rtsp_disconnect_on_restart_ = true;
  int port_ = 0;
  std::string video_path_, address_;
  int multicast_ttl_ = 0;
  int http_max_clients_ = 0, http_request_timeout_ms_ = 0;
  server_streaming::ClientLimits client_limits_;

  std::map<std::string, Factory> serverFactories_;
  std::shared_ptr<AbstractStreamServer> activeServer_;
  std::shared_ptr<AbstractStreamServer> pendingServer_;
  mutable std::mutex configMutex_;
  media_backend::AudioContinuityGuard audioGuard_;
  int audioFallbackBitrate_ = 64000;
  rclcpp::TimerBase::SharedPtr audioWatchdogTimer_;
  rclcpp::Service<server_streaming::srv::SetStreamingEncoder>::SharedPtr encoderService_;
  rclcpp::Service<server_streaming::srv::SetStreamingIntervals>::SharedPtr intervalsService_;
  rclcpp::Service<server_streaming::srv::SetStreamingEndpoint>::SharedPtr endpointService_;

  // Intake.
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr pictureIdSub_;
  rclcpp::Subscription<std_msgs::msg::ByteMultiArray>::SharedPtr klvSub_;
  rclcpp::Subscription<audio_input::msg::EncodedAudioPacket>::SharedPtr audioSub_;
  server_streaming::FrameRateEstimator frameRate_;
  // Whether the last picture was a test card; a change restarts the frame-rate reading, and the
  // new source's first confirmed rate (two windows) is applied at once (newSourceRate_).
  enum class PictureSource { Unknown, Camera, TestCard };
  PictureSource pictureSource_ = PictureSource::Unknown;
  bool newSourceRate_ = false;
  int32_t measuredWidth_ = 0, measuredHeight_ = 0, measuredFps_ = 0;
  std::mutex formatMutex_;
  AbstractStreamServer::VideoFormat pendingFormat_{0, 0, 0, 1};
  int32_t pendingFormatCount_ = 0;
  int64_t lastFormatDecisionTime_ = 0;
  std::mutex guardMutex_;
  server_streaming::GuardRecovery guardRecovery_;
  int64_t lastProtocolMismatchRestart_ = 0;
  std::atomic<uint64_t> framesTotal_{0}, frameTimeSumUs_{0}, framesPushed_{0};
  uint64_t frameTimeMaxUs_ = 0;
  // KLV packets and the pictures waiting for them, paired by the capture stamp a packet names.
  KlvPairing klvPairing_;
  static_assert(KlvPairing::kMaxAwaited < AbstractStreamServer::kRememberedPictures);
  std::atomic<uint64_t> klvPaired_{0}, klvMissed_{0}, klvFiller_{0}, klvStale_{0}, klvOverflow_{0};

  // Start and restart.
  rclcpp::TimerBase::SharedPtr initialStartTimer_;
  std::atomic<bool> initialStartPending_{false};
  std::atomic<bool> restartInProgress_{false};
  std::atomic<int> restartFailureCount_{0};
  std::atomic<int64_t> lastRestartTime_{0};
  rclcpp::TimerBase::SharedPtr restartTimer_;
  std::mutex timerMutex_;
  std::mutex restartMutex_;
  rclcpp::Logger debugLogger_;

  // Set-request proof and start fallback.
  std::string wantedRestart_;  // under configMutex_
  mutable std::mutex peersMutex_;
  std::map<std::string, int> peerPorts_;  // other streaming nodes' ports, by node
  std::atomic<bool> startFallbackTried_{false};
};
