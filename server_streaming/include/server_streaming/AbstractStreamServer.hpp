#pragma once
// Base of every streaming back-end: settings, the video format the pipeline is built for, the
// caps record, time-stamp normalisation of the three elementary streams and the default pushes
// into the back-end's application sources. GStreamer types are only forward-declared.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

typedef struct _GstAppSrc GstAppSrc;
typedef struct _GstCaps GstCaps;
typedef struct _GstElement GstElement;
typedef struct _GMainLoop GMainLoop;

namespace vision {
struct FrameExportHandle;
}
namespace server_streaming {
struct ClientLimits;
}

class AbstractStreamServer {
 public:
  struct VideoFormat {
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 30;
    int32_t tag = 1;
    bool operator==(const VideoFormat& o) const {
      return width == o.width && height == o.height && fps == o.fps && tag == o.tag;
    }
    bool operator!=(const VideoFormat& o) const { return !(*this == o); }
  };

  enum class FormatChangeKind : int32_t { Restart = 0, FpsOnly = 1 };

  // Duration or time stamp that is not known.
  static constexpr uint64_t kNone = ~uint64_t{0};

  AbstractStreamServer();
  virtual ~AbstractStreamServer();
  AbstractStreamServer(const AbstractStreamServer&) = delete;
  AbstractStreamServer& operator=(const AbstractStreamServer&) = delete;

  virtual bool startServer(int port, const std::string& path, const std::string& codec, int bitrate,
                           int controlRate, int presetLevel, const std::string& address,
                           int multicastTtl) = 0;
  virtual void stopServer() = 0;
  virtual bool pushVideoFrame(const vision::FrameExportHandle& frame, uint64_t ptsNs,
                              uint64_t durationNs, std::shared_ptr<void> keepAlive);
  virtual bool pushInfoTS(const std::vector<uint8_t>& klv, uint64_t ptsNs);
  virtual bool pushAudioOpus(const std::vector<uint8_t>& packet, uint64_t ptsNs,
                             uint64_t durationNs, uint32_t sampleRate, uint8_t channels);
  virtual void requestKeyFrame() {}
  virtual void setSdpVideoHint(int /*width*/, int /*height*/, int /*fps*/) {}
  virtual bool configureServerMode(const std::string& /*mode*/) { return true; }
  // The port a listening back-end accepts viewers on once started (the one the system chose
  // for port 0); -1 for a back-end that does not listen or is not running.
  virtual int boundPort() const { return -1; }
  virtual bool setPort(uint16_t port) {
    port_ = port;
    return false;
  }
  virtual void setCodecType(const std::string& codec) { codecType_ = codec; }
  virtual void setRtspPath(const std::string& path) { rtspPath_ = path; }
  virtual void setAddress(const std::string& address) { address_ = address; }
  virtual void setRtspTransport(const std::string& t) { rtspTransport_ = t; }
  virtual void setMtu(uint32_t v) { mtu_ = v; }
  virtual void setVideoAppsrcMaxBuffers(uint32_t v) { videoAppsrcMaxBuffers_ = v; }
  virtual void setVideoQueueMaxBuffers(uint32_t v) { videoQueueMaxBuffers_ = v; }
  virtual void setVideoPayloadQueueMaxBuffers(uint32_t v) { videoPayloadQueueMaxBuffers_ = v; }
  virtual void setKlvAppsrcMaxBuffers(uint32_t v) { klvAppsrcMaxBuffers_ = v; }
  virtual void setKlvQueueMaxBuffers(uint32_t v) { klvQueueMaxBuffers_ = v; }
  virtual void setAudioAppsrcMaxBuffers(uint32_t v) { audioAppsrcMaxBuffers_ = v; }
  virtual void setAudioQueueMaxBuffers(uint32_t v) { audioQueueMaxBuffers_ = v; }
  virtual void setAudioSampleRateConfig(uint32_t v) { audioSampleRateConfig_ = v; }
  virtual void setAudioChannelsConfig(uint8_t v) { audioChannelsConfig_ = v; }
  virtual void setEncoderInsertSpsPps(bool v) { encoderInsertSpsPps_ = v; }
  virtual void setEncoderLowLatency(bool v) { encoderLowLatency_ = v; }
  virtual void setForceClientDisconnect(bool) {}
  virtual void setExternalRestartCallback(std::function<void(const char*)>) {}
  virtual bool handleFormatChangeDebounce(const VideoFormat&, FormatChangeKind) { return false; }
  virtual bool shouldDropFrame(int, int) const { return false; }
  virtual bool shouldRecoverFromGuardDrop(int, int) const { return false; }
  virtual void setMulticastTtl(int v) { multicastTtl_ = v; }
  virtual void setBitrateInternal(uint32_t v) { bitrate_ = v; }
  virtual void setControlRateInternal(int v) { controlRate_ = v; }
  virtual void setPresetLevelInternal(int v) { presetLevel_ = v; }
  virtual void setProfileInternal(int v) { profile_ = v; }
  virtual void setMuxPatIntervalInternal(uint32_t v) { muxPatInterval_ = v; }
  virtual void setMuxPcrIntervalInternal(uint32_t v) { muxPcrInterval_ = v; }
  virtual void setMuxPmtIntervalInternal(uint32_t v) { muxPmtInterval_ = v; }
  virtual void setIframeIntervalInternal(uint32_t v) { iframeInterval_ = v; }
  virtual void setIdrIntervalInternal(uint32_t v) { idrInterval_ = v; }
  // HTTP client limits; only the HTTP back-end has clients of its own to bound.
  virtual void setHttpClientLimits(int /*maxClients*/, int /*requestTimeoutMs*/) {}
  // Connection and session caps and time-outs of the back-ends that serve viewers themselves.
  virtual void setClientLimits(const server_streaming::ClientLimits&) {}
  virtual void onFirstVideoPushed() {}
  virtual void stopPipelineForReconfigure() { stopServer(); }
  virtual bool startPipelineForReconfigure(const VideoFormat&) { return false; }
  virtual bool applyFpsOnlyFormatInPlace(const VideoFormat&) { return false; }

  static const char* rawNv12Colorimetry(int width, int height);
  static GstCaps* makeStreamingInputCaps(int width, int height, int fps, bool par);
  static bool setStreamingInputCaps(GstAppSrc* source, int width, int height, int fps, bool par);
  static void ensureGstInit();

  bool ensureVideoFormat(const VideoFormat& format, bool allowRestart);
  VideoFormat getActiveFormat() const;
  bool applyFpsOnlyFormat(const VideoFormat& format);
  bool isVideoCapsConfigured() const;
  bool isVideoCapsMatch(int width, int height) const;
  void markVideoCapsConfigured(int width, int height, int fps);
  bool applyVideoFpsCapsInPlace(const VideoFormat& format, bool setPixelAspectRatio);

  std::pair<uint64_t, uint64_t> normalizeVideoPts(uint64_t rawNs, int width, int height);
  uint64_t normalizeKlvPts(uint64_t rawNs);
  uint64_t normalizeAudioPts(uint64_t rawNs, uint64_t durationNs);

  bool firstVideoPushed() const { return firstVideoPushed_.load(std::memory_order_acquire); }
  bool isRunning() const { return running_.load(std::memory_order_acquire); }
  void setTimestampDebug(bool on) { timestampDebug_.store(on, std::memory_order_release); }
  bool timestampDebug() const { return timestampDebug_.load(std::memory_order_acquire); }
  // Settings as stored, for the node's tests and logs.
  uint32_t bitrate() const { return bitrate_; }
  uint32_t mtu() const { return mtu_; }
  const std::string& codecType() const { return codecType_; }
  uint64_t forcedTotal() const { return forcedTotal_.load(); }
  // How many of the latest pictures' running times a KLV packet can still take.
  static constexpr size_t kRememberedPictures = 16;

  // Hands one property change to the loop thread; dropped once the stopping flag is up.
  static void applyOnElementAsync(GMainLoop* loop, GstElement* element,
                                  const std::atomic<bool>* stopping,
                                  std::function<void(GstElement*)> fn);

 protected:
  // Running-time state of one elementary stream. The streams of a back-end share one time base
  // (timeBase_): clients pair a picture with its KLV packet by their presentation times, so the
  // same capture time must give the same running time on every stream, whichever started first.
  struct PushTimeline {
    bool started = false;
    uint64_t lastPts = 0;
    uint64_t offset = 0;
    uint64_t lastRunning = 0;
    void reset() {
      started = false;
      lastPts = offset = lastRunning = 0;
    }
  };
  // Running time of normalised stamp n on the shared base: the first buffer of any stream
  // starts the clock at 0; on each stream at least 1 ms after its previous buffer. Locks
  // timelineMutex_: a stream may be pushed from two threads (the RTSP keep-alive runs on the
  // loop thread while the node pushes).
  uint64_t runningTime(PushTimeline& line, uint64_t n);
  uint64_t runningTimeLocked(PushTimeline& line, uint64_t n);
  // Video running time of a picture stamped rawPts (normalised to n); remembered so that the
  // picture's KLV packet, pushed with the same stamp, gets the same running time.
  uint64_t videoRunningTime(uint64_t rawPts, uint64_t n);
  // KLV running time of a packet stamped rawPts: the running time of the picture of that stamp
  // when it is one of the last kRememberedPictures pushed (its packet may come after later
  // pictures went out), else its own stamp on the shared base.
  uint64_t klvRunningTime(uint64_t rawPts);
  std::mutex timelineMutex_;
  void resetTimelines();
  void rememberVideoCapsConfiguredLocked(int width, int height, int fps);

  std::mutex reconfigureMutex_;
  mutable std::mutex stateMutex_;
  VideoFormat activeFormat_;
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> needData_{false};
  std::atomic<bool> videoCapsConfigured_{false};
  std::atomic<bool> firstVideoPushed_{false};
  std::atomic<bool> running_{false};
  GstAppSrc* videoSrc_ = nullptr;
  GstAppSrc* klvSrc_ = nullptr;
  GstAppSrc* audioSrc_ = nullptr;
  PushTimeline videoTimeline_;
  PushTimeline klvTimeline_;
  PushTimeline audioTimeline_;
  uint64_t timeBase_ = 0;  // under timelineMutex_; 0 until a stream's first buffer
  // Under timelineMutex_: stamp and running time of the latest pictures, a ring.
  struct PictureTime {
    uint64_t rawPts = 0;
    uint64_t running = 0;
  };
  std::array<PictureTime, kRememberedPictures> recentPictures_{};
  size_t nextRecentPicture_ = 0;
  bool klvCapsSet_ = false;
  bool audioCapsSet_ = false;
  uint32_t audioCapsRate_ = 48000;
  uint8_t audioCapsChannels_ = 1;
  int32_t configuredFps_ = 0;
  // Whether configuredFps_ was given by a caller (a format, a caps change), not a stand-in a
  // back-end chose before it knew the rate: only a rate nobody gave follows the rate the
  // normaliser reads off the time stamps.
  bool fpsGivenByCaller_ = false;
  int32_t capsWidth_ = 0;
  int32_t capsHeight_ = 0;

  std::mutex ptsMutex_;
  struct VideoNormaliser {
    uint64_t prev = 0;
    uint64_t sampleSum = 0;
    uint32_t sampleCount = 0;
    int32_t candidate = 0;
    int32_t streak = 0;
    int32_t detected = 0;
  } videoNorm_;
  uint64_t klvPrev_ = 0;
  uint64_t audioPrev_ = 0;
  std::atomic<int64_t> lastPtsLogTime_{0};
  std::atomic<uint64_t> forcedTotal_{0}, badDelta_{0}, nonMonotonic_{0}, skewed_{0};
  std::atomic<bool> timestampDebug_{false};

  uint32_t bitrate_ = 4000000;
  int32_t controlRate_ = 1;
  int32_t presetLevel_ = 1;
  int32_t profile_ = -1;
  uint32_t iframeInterval_ = 15;
  uint32_t idrInterval_ = 15;
  uint32_t muxPatInterval_ = 9000;
  uint32_t muxPcrInterval_ = 3600;
  uint32_t muxPmtInterval_ = 9000;
  uint16_t port_ = 0;
  std::string codecType_ = "h265";
  std::string rtspPath_ = "/video";
  std::string address_ = "127.0.0.1";
  int32_t multicastTtl_ = 1;
  std::string rtspTransport_ = "udp";
  uint32_t mtu_ = 1400;
  uint32_t videoAppsrcMaxBuffers_ = 8;
  uint32_t videoQueueMaxBuffers_ = 4;
  uint32_t videoPayloadQueueMaxBuffers_ = 8;
  uint32_t klvAppsrcMaxBuffers_ = 8;
  uint32_t klvQueueMaxBuffers_ = 8;
  uint32_t audioAppsrcMaxBuffers_ = 16;
  uint32_t audioQueueMaxBuffers_ = 16;
  uint32_t audioSampleRateConfig_ = 48000;
  uint8_t audioChannelsConfig_ = 1;
  bool encoderInsertSpsPps_ = true;
  bool encoderLowLatency_ = true;
};

namespace server_streaming {
// Steady-clock nanoseconds, the clock of pictures and of the back-ends' time lines.
int64_t steadyNowNs();
// Strict dotted IPv4: four decimal numbers of at most 255 and nothing else.
bool parseIpv4(const std::string& text, unsigned out[4]);
}  // namespace server_streaming
