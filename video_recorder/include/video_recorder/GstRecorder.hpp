#pragma once
// The recording pipeline of one recorder: zero-copy pictures into an H.264/H.265 encoder, an
// optional KLV stream and an optional Opus stream, multiplexed into MPEG-TS and cut into numbered
// segment files. Its bus runs on a private GLib main context served by a thread of its own.
// GStreamer types are only forward-declared so that the node's units stay light.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/logger.hpp"
#include "video_recorder/RecorderTiming.hpp"

typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace vision {
struct FrameExportHandle;
}

// Serialises every recorder pipeline's changes to PLAYING and to NULL in the process: hardware
// encoders do not tolerate two sessions being opened or closed at the same moment.
class NvencLifecycleGate {
 public:
  static std::mutex& lock();
};

class GstRecorder {
 public:
  // Running-time mapping of one stream (ns).
  struct MonotoneClock {
    std::atomic<int64_t> base{0};  // first mapped time, 0 = unset
    int64_t last = 0;              // last input time, 0 = none
    int64_t offset = 0;            // accumulated correction
    int64_t lastOut = 0;           // last returned running time
  };

  static constexpr int32_t kNominalFps = 30;
  static constexpr int64_t kEosWaitMs = 1000;
  static constexpr int64_t kNullWaitNs = 2000000000LL;

  GstRecorder();
  ~GstRecorder();
  GstRecorder(const GstRecorder&) = delete;
  GstRecorder& operator=(const GstRecorder&) = delete;

  // Builds and starts the pipeline; segments are prefix + five digits + ".ts". False (and idle)
  // when the pipeline cannot be built or started, or when a recording is already running.
  bool start(const std::string& prefix, int32_t splitSeconds, const std::string& codec,
             int32_t bitrate, int32_t presetLevel, bool withKlv, bool withAudio);
  // Called at most once per start, on the bus thread, when the pipeline reports an error while
  // recording (a write that failed on a full disk, an encoder that gave up): from then on
  // nothing reaches the file, and the owner must stop. It must not call stop() itself (stop
  // ends the thread that calls it).
  using FailureCallback = std::function<void(const std::string& reason)>;
  void setFailureCallback(FailureCallback callback);

  // Ends the recording: end of stream (at most 1000 ms), else a flush, then NULL (at most
  // 2000 ms). Safe to call when idle.
  void stop();

  // A duration of 0 or all ones means unknown. The keep-alive travels with the buffer. The
  // picture's PTS in the file is its capture stamp's running time, whatever gaps lie before it.
  bool pushVideoFrame(const vision::FrameExportHandle& frame, uint64_t ptsNs, uint64_t durationNs,
                      std::shared_ptr<void> keepAlive);
  // The KLV packet of the picture pushed with the capture stamp `ptsNs`: written at exactly that
  // picture's PTS once the picture has left the encoder, in picture order, whenever it comes
  // before the end of the recording. An empty packet says the picture has none: nothing is
  // written for it. A packet whose picture the pipeline did not take, or lost before the
  // encoder, is not written. A picture left undecided for 700 ms, of video and of the steady
  // clock, gets none; a packet that comes later is not written, and the recorder says so (a log
  // line with the count, and in `klvCounts().late`).
  void pushInfoTS(const std::vector<uint8_t>& packet, uint64_t ptsNs);
  void pushAudioOpus(const std::vector<uint8_t>& payload, uint64_t ptsNs, uint64_t durationNs,
                     uint32_t sampleRate, uint8_t channels);
  // One key frame with repeated headers.
  void requestKeyFrame();
  bool ensureVideoCaps(int32_t width, int32_t height);

  void handleBusMessage(GstMessage* message);
  static int busWatchThunk(GstBus* bus, GstMessage* message, void* user);

  static int64_t to_running_time(uint64_t t, MonotoneClock& clock);
  static void resetClock(MonotoneClock& clock);

  static rclcpp::Logger log();

  // What went into the KLV stream, for tests and benchmarks.
  struct KlvCounts {
    uint64_t written = 0;  // packets written at their picture's time
    uint64_t none = 0;     // pictures that had no packet
    uint64_t dropped = 0;  // packets not written: their picture is not in the file
    uint64_t late = 0;     // packets not written: their picture was recorded without it
    uint64_t atStop = 0;   // packets not written: their picture was still queued at the stop
  };
  KlvCounts klvCounts() const;

  // State views for callers' logs and tests.
  bool running() const { return started_.load(); }
  bool parserFlowing() const { return parserFlowing_.load(); }
  // Pictures out of the encoder since the start (kept after the stop, like the KLV counts).
  uint64_t picturesEncoded() const { return picturesEncoded_.load(); }
  // A picture went into the pipeline since the start (it may still be in the encoder).
  bool videoAccepted() const { return videoAccepted_.load(); }
  uint64_t frameDurationNs() const { return sanitizer_.frameDuration(); }

 private:
  friend struct GstRecorderProbes;

  // A picture on its way through the encoder, until its KLV entry is written.
  struct KlvSlot {
    uint64_t stamp = 0;       // the caller's capture stamp
    int64_t runningTime = 0;  // its PTS in the file
    bool emitted = false;     // it has left the parser
    bool decided = false;     // its packet, or that it has none, is known
    bool givenUp = false;     // decided without a word from the caller
    uint64_t pushedAtNs = 0;  // steady clock at the push
    std::vector<uint8_t> packet;
  };
  static constexpr size_t kMaxKlvSlots = 128;
  static constexpr int64_t kKlvDecisionWaitNs = 700000000;

  void endOfStream(GstElement* element, const char* name);
  // With klvPushMutex_ held: the parser has output the picture of `runningTime`.
  void klvPictureLeftLocked_(int64_t runningTime);
  // With klvPushMutex_ held: pictures out of the encoder for 700 ms, of video and of the steady
  // clock, without a word from the caller get no packet.
  void decideOverdueKlvLocked_();
  // With klvPushMutex_ held: writes the decided entries of the pictures out of the encoder, in
  // order; at the end of the stream, then ends the KLV stream.
  void writeKlvLocked_(bool endOfStream);
  void writeKlvEntryLocked_(const KlvSlot& slot);
  // With klvPushMutex_ held: a packet whose picture was recorded without it; logged at most
  // every few seconds (with the count since the last line), and in full at the stop.
  void noteLateKlvLocked_();
  void resetTiming_();
  void removeEmptySegments();
  uint64_t stampInput_(StreamCadence& cadence, uint64_t t, bool detectRate, uint64_t& interval);
  bool ensureVideoCapsLocked_(int32_t width, int32_t height);
  bool setKlvCaps_();
  void onKeyFrameTimer_();
  static void onNeedData_(GstElement*, unsigned int, void* self);
  static void onEnoughData_(GstElement*, void* self);
  static int keyFrameTimerThunk_(void* self);
  static void runLoop_(GMainContext* context, GMainLoop* loop);

  GstElement* pipeline_ = nullptr;
  GstElement* videoAppsrc_ = nullptr;
  GstElement* klvAppsrc_ = nullptr;
  GstElement* audioAppsrc_ = nullptr;
  GstElement* parser_ = nullptr;
  GstElement* splitSink_ = nullptr;
  std::string label_;
  int32_t fps_ = kNominalFps;

  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> pipelineActive_{false};
  std::atomic<bool> parserFlowing_{false};
  std::atomic<uint64_t> picturesEncoded_{0};
  std::atomic<bool> videoAccepted_{false};
  std::atomic<bool> needData_{false};

  GMainContext* mainContext_ = nullptr;
  GMainLoop* mainLoop_ = nullptr;
  std::thread loopThread_;
  unsigned int busWatchId_ = 0;
  std::atomic<unsigned int> keyFrameTimerId_{0};
  // The two sources, held so that stop can destroy them whatever the loop thread is doing.
  GSource* busWatch_ = nullptr;
  GSource* keyFrameTimer_ = nullptr;

  std::atomic<bool> videoCapsSet_{false};
  int32_t capsWidth_ = 0;
  int32_t capsHeight_ = 0;
  std::atomic<bool> klvCapsSet_{false};
  std::atomic<bool> audioCapsSet_{false};

  std::mutex videoPushMutex_;
  // Also guards klvSlots_ and klvEnded_: the KLV source is fed by the caller's thread (a
  // packet of a picture already out of the encoder) and by the parser's streaming thread.
  std::mutex klvPushMutex_;
  std::mutex audioPushMutex_;
  std::mutex cadenceMutex_;

  std::mutex eosMutex_;
  std::condition_variable eosCv_;
  bool eosReceived_ = false;
  bool errorReceived_ = false;
  std::string errorText_;
  FailureCallback onFailure_;  // guarded by eosMutex_

  StreamCadence videoCadence_;
  MonotoneClock videoClock_;
  MonotoneClock audioClock_;
  std::deque<KlvSlot> klvSlots_;
  bool klvEnded_ = false;
  std::atomic<uint64_t> klvWritten_{0};
  std::atomic<uint64_t> klvNone_{0};
  std::atomic<uint64_t> klvDropped_{0};
  std::atomic<uint64_t> klvAtStop_{0};
  std::atomic<uint64_t> klvLate_{0};
  // Capture stamps of the last pictures recorded without a word about their packet: a packet
  // for one of them that comes later is late, not one of a picture missing from the file.
  std::deque<uint64_t> klvGivenUpStamps_;
  int64_t lastEncodedRunningTime_ = 0;
  uint64_t klvLateUnlogged_ = 0;
  uint64_t klvLateLoggedAtNs_ = 0;
  VideoTimestampSanitizer sanitizer_;
  uint32_t audioCapsRate_ = 48000;
  int32_t audioCapsChannels_ = 1;
};
