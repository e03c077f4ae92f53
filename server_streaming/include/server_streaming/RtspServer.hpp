#pragma once
// RTSP back-end: one shared mount point served by the GStreamer RTSP server library. Video on
// RTP payload type 96, KLV on 97 and Opus on 98; clients admitted by an IPv4 address rule.
// src/RtspServer.cpp holds the server's own work (start, stop, media, restarts, encoder
// settings), src/RtspServerClients.cpp its viewers and their watchdog, src/RtspServerFeeding.cpp
// the pushes, key frames and the KLV keep-alive.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server_streaming/AbstractStreamServer.hpp"
#include "server_streaming/ClientTable.hpp"
#include "server_streaming/FrameRateEstimator.hpp"

typedef struct _GstRTSPServer GstRTSPServer;
typedef struct _GstRTSPMountPoints GstRTSPMountPoints;
typedef struct _GstRTSPMediaFactory GstRTSPMediaFactory;
typedef struct _GstRTSPMedia GstRTSPMedia;
typedef struct _GstRTSPClient GstRTSPClient;
typedef struct _GstRTSPSession GstRTSPSession;
typedef struct _GSource GSource;
typedef struct _GObject GObject;
class GMainLoopThread;

class RtspServer : public AbstractStreamServer, public std::enable_shared_from_this<RtspServer> {
 public:
  struct StartCfg {
    int32_t port = 0;
    std::string path;
    std::string codec;
    int32_t bitrate = 0;
    int32_t controlRate = 0;
    int32_t presetLevel = 0;
    std::string address;
    int32_t multicastTtl = 0;
  };
  RtspServer();
  ~RtspServer() override;

  bool startServer(int port, const std::string& path, const std::string& codec, int bitrate,
                   int controlRate, int presetLevel, const std::string& address,
                   int multicastTtl) override;
  void stopServer() override;
  bool pushVideoFrame(const vision::FrameExportHandle& frame, uint64_t ptsNs, uint64_t durationNs,
                      std::shared_ptr<void> keepAlive) override;
  bool pushInfoTS(const std::vector<uint8_t>& klv, uint64_t ptsNs) override;
  void requestKeyFrame() override;
  void setSdpVideoHint(int width, int height, int fps) override;
  bool setPort(uint16_t port) override;
  void setCodecType(const std::string& codec) override;
  void setRtspPath(const std::string& path) override;
  void setAddress(const std::string& address) override;
  void setForceClientDisconnect(bool on) override;
  void setExternalRestartCallback(std::function<void(const char*)> callback) override;
  bool handleFormatChangeDebounce(const VideoFormat& format, FormatChangeKind kind) override;
  bool shouldDropFrame(int width, int height) const override;
  bool shouldRecoverFromGuardDrop(int width, int height) const override;
  void setBitrateInternal(uint32_t v) override;
  void setControlRateInternal(int v) override;
  void setPresetLevelInternal(int v) override;
  void setProfileInternal(int v) override;
  void setIframeIntervalInternal(uint32_t v) override;
  void setIdrIntervalInternal(uint32_t v) override;
  void stopPipelineForReconfigure() override;
  bool startPipelineForReconfigure(const VideoFormat& format) override;
  bool applyFpsOnlyFormatInPlace(const VideoFormat& format) override;

  StartCfg snapshotStartCfg() const;
  bool hasVideoAppSrc() const;
  bool isNeedData() const { return needData_.load(); }
  bool isVideoReady() const;
  void resetCaps();
  // The TCP port the server listens on (differs from the start port when that was 0).
  int boundPort() const override;
  int activeClients() const { return activeClients_.load(); }
  // Admitted connections with at least one session playing: the viewers a stalled stream
  // would fail, and so the only ones that justify a rebuild.
  int playingClients() const { return clients_.playingConnections(); }
  // Wakes each TCP stream's sender, so that a packet it forgot goes (see the source); the client
  // watchdog calls it five times a second. Safe at any time: a flowing stream goes on as it was.
  void releaseStalledSenders();
  // For tests: adjusts each look the watchdog takes at a viewer's send queue, after it was read.
  // A look can find room a moment after the viewer read, before the library wrote to it again;
  // a test makes every look such a look. Empty: none.
  using SendQueueLookHook = std::function<void(server_streaming::ClientTable::SendQueue&)>;
  void setSendQueueLookHook(SendQueueLookHook hook);
  // Rebuilds asked for because the pictures' rate stayed off the caps' (each one is refused
  // while pictures go out); the reading is the node's, over windows of a second.
  uint64_t frameRateRestartRequests() const { return frameRateRestartRequests_.load(); }
  // The launch description of the shared media, for the codec and the stored settings.
  std::string buildLaunchDescription(const std::string& codecName) const;

  void setClientLimits(const server_streaming::ClientLimits& limits) override;
  int admittedSessions() const { return clients_.sessions(); }

  static bool isClientIpAllowed(const std::string& rule, const char* address);
  static std::string describeClientFilterRule(const std::string& rule);
  static std::string normalizeCodec(const std::string& codec);

 private:
  void clearMediaLocked();
  std::mutex lookHookMutex_;
  std::shared_ptr<const SendQueueLookHook> lookHook_;
  void resetCapsLocked();
  std::string logTagLocked() const;
  // The frame rate the caps announce: the configured one, or 60 before any is known.
  int effectiveFpsLocked() const { return configuredFps_ >= 1 ? configuredFps_ : 60; }
  bool isClientAllowed(GstRTSPClient* client, std::string* ip, std::string* rule) const;

  void onMediaConfigure(GstRTSPMediaFactory* factory, GstRTSPMedia* media);
  void onMediaUnprepared(GstRTSPMedia* media);
  void onMediaPrepared(GstRTSPMedia* media);
  void onClientConnected(GstRTSPClient* client);
  void onClientClosed(GstRTSPClient* client);
  void onNewSession(GstRTSPClient* client, GstRTSPSession* session);
  void onSessionPlaying(GstRTSPClient* client, GstRTSPSession* session, bool playing);
  void onSessionRemoved(GstRTSPSession* session);
  void onNeedData(const GstAppSrc* source);
  void onEnoughData(const GstAppSrc* source);
  void trySendPendingKeyFrame();
  void startKeepalive();
  void stopKeepalive();
  void maybeScheduleRestart(const char* reason, int64_t nowNs, bool forced);
  template <typename Fn>
  void applyEncoderSetting(const char* name, Fn fn);

  static void onMediaConfigureStatic(GstRTSPMediaFactory* f, GstRTSPMedia* m, void* self);
  static void onMediaUnpreparedStatic(GstRTSPMedia* media, void* self);
  static void onMediaPreparedStatic(GstRTSPMedia* media, void* self);
  static void onClientConnectedStatic(GstRTSPServer* s, GstRTSPClient* c, void* self);
  static void onClientClosedStatic(GstRTSPClient* c, void* self);
  static void onNewSessionStatic(GstRTSPClient* c, GstRTSPSession* s, void* self);
  static int onPreRequestStatic(GstRTSPClient* c, void* ctx, void* self);
  static int onPreSetupRequestStatic(GstRTSPClient* c, void* ctx, void* self);
  int onPreRequest(GstRTSPClient* client, GstRTSPSession* session, bool setup);
  static int watchdogCallback(void* self);
  void watchClients();
  void startWatchdogLocked();

  void endExpiredSessions(std::chrono::steady_clock::time_point now);
  static void onPlayRequestStatic(GstRTSPClient* c, void* ctx, void* self);
  static void onPauseRequestStatic(GstRTSPClient* c, void* ctx, void* self);
  static void onSessionRemovedStatic(void* pool, GstRTSPSession* session, void* self);
  static void onNeedDataStatic(GstAppSrc* src, unsigned length, void* self);
  static void onEnoughDataStatic(GstAppSrc* src, void* self);
  static int keepaliveCallback(void* self);

  int32_t startPort_ = 0;
  // Admission, the sessions each connection owns and the watch on their send queues.
  server_streaming::ClientTable clients_;
  GSource* watchdogSource_ = nullptr;
  // When the watchdog last ended expired sessions (its loop thread only).
  std::chrono::steady_clock::time_point lastSessionCleanup_{};
  GstRTSPServer* server_ = nullptr;
  GMainLoop* mainLoop_ = nullptr;
  unsigned attachId_ = 0;
  std::unique_ptr<GMainLoopThread> loopThread_;
  GstElement* mediaElement_ = nullptr;
  bool mediaPrepared_ = false;  // the media of mediaElement_ finished preparing
  GstElement* encoder_ = nullptr;
  GstElement* videoInQueue_ = nullptr;
  GstElement* videoPayloadQueue_ = nullptr;
  GstElement* klvQueue_ = nullptr;
  GstElement* audioQueue_ = nullptr;
  unsigned long needDataId_ = 0;
  unsigned long enoughDataId_ = 0;
  // The video appsrc of the current media, by address only: what an appsrc says of itself (it
  // needs data, it has enough, it is flushing) speaks for the current media only when it is
  // this one. A push that took the previous media's appsrc just before a viewer left, or a
  // signal of it already under way, comes back after the next viewer's media asked for data.
  std::atomic<const void*> liveVideoSrc_{nullptr};
  std::atomic<bool> klvChannel_{true};
  std::atomic<bool> av1KlvNoticeShown_{false};
  std::atomic<bool> videoFlowing_{false};
  std::atomic<int> activeClients_{0};

  std::atomic<int64_t> lastPushOk_{0}, lastPushAttempt_{0}, lastRestart_{0}, lastDiag_{0};
  std::atomic<int64_t> needDataFalseSince_{0};
  std::atomic<uint64_t> dropNeedData_{0}, okCount_{0}, errCount_{0}, flowFlushing_{0},
      flowOther_{0};
  // The pictures' rate as the node reads it, and how many windows in a row closed with a
  // confirmed rate other than the caps'; under rateMutex_.
  void resetFrameRateReading();
  std::mutex rateMutex_;
  server_streaming::FrameRateEstimator frameRate_;
  int32_t rateMismatchWindows_ = 0;
  std::atomic<uint64_t> frameRateRestartRequests_{0};
  std::atomic<bool> keyFramePending_{false}, keyFrameInProgress_{false};
  std::atomic<int64_t> lastKeyFrameSend_{0};
  GSource* keepaliveSource_ = nullptr;

  bool forceDisconnect_ = false;
  bool externalRestart_ = false;
  std::atomic<bool> internalRestart_{false};
  // Held across each start, stop and the whole of an internal restart, so that a restart never
  // starts a server its owner stopped (or started anew) meanwhile; the owner's calls are counted
  // for the restart to see them (read without the lock where a restart is asked for: that runs
  // on the loop thread, which a stop joins).
  std::mutex lifecycleMutex_;
  std::atomic<uint64_t> ownerLifecycleCalls_{0};
  bool startServerNow(int port, const std::string& path, const std::string& codec, int bitrate,
                      int controlRate, int presetLevel, const std::string& address,
                      int multicastTtl);
  void stopServerNow();
  mutable std::mutex restartCallbackMutex_;
  std::function<void(const char*)> restartCallback_;

  std::mutex debounceMutex_;
  bool debouncePending_ = false;
  VideoFormat debounceFormat_{0, 0, 30, 1};
  int64_t debounceDeadline_ = 0;

  // Medias, clients and session pools carrying our signal handlers, held weakly: they can
  // outlive the server, so the handlers are disconnected when it stops, but holding them
  // strongly kept every media's pipeline (encoder, pools, queued pictures) alive until then.
  struct SignalSource;
  std::vector<std::unique_ptr<SignalSource>> signalSources_;
  // The media of mediaElement_, held weakly for the same reason.
  std::unique_ptr<SignalSource> currentMedia_;
  void trackSignalSourceLocked(void* object);
  void releaseSignalSource(void* object);
  void releaseAllSignalSources();

  int32_t sdpWidth_ = 1920;
  int32_t sdpHeight_ = 1080;
  int32_t sdpFps_ = 0;
};
