#pragma once
// The recorder of one camera: on request it records the camera's pictures (ids on `input_topic`,
// resolved in the picture registry of the node's namespace), the KLV packets of `klv_topic` and
// the Opus audio of `audio_topic` into MPEG-TS segments; it writes JPEG snapshots with their
// metadata, stops a recording that would fill the disk, and publishes a JSON disk status.
//
// Needs a multi-threaded executor: the snapshot and the recording start wait for one frame on a
// default-group callback while a subscription of a reentrant group delivers it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_input/msg/encoded_audio_packet.hpp"
#include "media_backend/AudioContinuityGuard.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "std_msgs/msg/string.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "node_utility/KlvPictureStamp.hpp"
#include "tagweave/KlvDecoder.hpp"
#include "video_recorder/DiskSpaceGuard.hpp"
#include "video_recorder/GstRecorder.hpp"
#include "video_recorder/RecorderFileTime.hpp"
#include "video_recorder/RecorderWorkQueue.hpp"
#include "video_recorder/SnapshotWriter.hpp"
#include "vision/RegistryContracts.hpp"

namespace vision {
class VisionPicture;
}

class VideoDiskRecorderNode : public node_utility::ConfigurableNode {
 public:
  using Trigger = std_srvs::srv::Trigger;
  using VideoWorkItem = video_recorder::VideoWorkItem;
  using AudioWorkItem = video_recorder::AudioWorkItem;
  using PictureConstPtr = std::shared_ptr<const vision::VisionPicture>;
  using KlvPacket = std::shared_ptr<const std::vector<uint8_t>>;

  // What the input path did, for tests and benchmarks.
  struct Counters {
    uint64_t picturesQueued = 0;
    uint64_t picturesDropped = 0;  // pushed out of the queue by newer pictures
    uint64_t picturesPushed = 0;   // accepted by the recording pipeline
    uint64_t picturesRefused =
        0;  // refused by the pipeline (not flowing yet, its input full, or an error)
    uint64_t picturesMissing = 0;  // ids that no longer resolved
    uint64_t klvPaired = 0;        // recorded pictures that took a received packet
    uint64_t klvMissing = 0;       // recorded pictures without a packet (nothing recorded)
    uint64_t klvReceived = 0;      // packets received during a recording
    uint64_t klvDropped = 0;       // paired packets the pipeline did not write (picture lost)
    uint64_t audioQueued = 0;
    uint64_t audioDropped = 0;
  };

  explicit VideoDiskRecorderNode(const rclcpp::NodeOptions& options);
  ~VideoDiskRecorderNode() override;

  void onStartRecording(const std::shared_ptr<Trigger::Request> request,
                        std::shared_ptr<Trigger::Response> response);
  void onStopRecording(const std::shared_ptr<Trigger::Request> request,
                       std::shared_ptr<Trigger::Response> response);
  void onSnapshot(const std::shared_ptr<Trigger::Request> request,
                  std::shared_ptr<Trigger::Response> response);

  // The logical stop; false when nothing was recording. `lastFile` receives the last file, empty
  // when no picture reached it (its name is then released by the teardown).
  bool stopRecordingInternal(std::string* lastFile = nullptr);

  bool waitForOneFrame(PictureConstPtr& picture, uint64_t& id, int timeoutMs);
  video_recorder::snapshot::SnapshotMetadata makeSnapshotMetadata(
      const vision::VisionPicture& picture, uint64_t id, const std::string& path,
      video_recorder::time::TimePoint time);

  // Nothing when the recording folder is refused (a link that now leads out of the media root).
  std::optional<DiskSpaceGuard::Stats> collectDiskStats();
  void publishDiskStatus(const DiskSpaceGuard::Stats& stats, bool triggered,
                         const std::string& reason);
  void onDiskQuotaExceeded(const std::string& reason, const DiskSpaceGuard::Stats& stats);
  // The pipeline failed while recording (recorder bus thread): the recording is stopped on the
  // executor, and the error is reported in the disk status until the next start.
  void onRecorderFailure_(const std::string& reason);
  std::string recordingFailure_() const;

  // Views for tests and tools.
  bool recording() const { return recording_.load(); }
  bool stopping() const { return stopping_.load(); }
  bool stopWorkerDone() const { return stopWorkerDone_.load(); }
  Counters counters() const;
  int presetLevel() const { return presetLevelInUse_.load(); }
  int snapshotJpegQuality() const { return snapshotQualityInUse_.load(); }
  int diskStatusPeriodMs() const { return diskStatusPeriodInUse_.load(); }
  std::filesystem::path mediaRoot() const { return mediaRoot_; }

 private:
  // What the disk checks need, kept apart from the parameter members so that the stop worker
  // can measure while a set request changes them on an executor thread.
  struct DiskSettings {
    std::string videoBase;  // as configured; resolved against the media root at each use
    int64_t maxDirMb = 0;
    int64_t minFreeMb = 0;
  };

  void registerParameters_();
  void checkConfiguredValues_();
  void createServices_();

  // Input path and push worker. The input subscriptions live as long as the node (made again
  // only when their topic changes): a recording or a snapshot creates and deletes no middleware
  // endpoint (readers made and deleted at run time, beside the discovery of other processes'
  // endpoints, are where the DDS library has known deadlocks).
  void connectPictureSubscriber();
  void connectAudioSubscriber();
  void connectKlvSubscriber();
  void onPictureId(const std::shared_ptr<const std_msgs::msg::UInt64>& msg);
  void onKlv(const std::shared_ptr<const std_msgs::msg::ByteMultiArray>& msg);
  void onAudio(const std::shared_ptr<const audio_input::msg::EncodedAudioPacket>& msg);
  void startRecorderPushWorker();
  void stopRecorderPushWorker();
  void recorderWorkerLoop();
  void pushVideoWork(const VideoWorkItem& item);
  // A recorded picture's packet, or (null) that it has none. Called with klvPushMutex_ held.
  void pushPictureKlv(const KlvPacket& klv, uint64_t t);
  // Recorded pictures that waited too long for their packet have none.
  void settleOverdueKlv(std::chrono::steady_clock::time_point now);
  // At the stop: the recorded pictures still waiting get their packet for as long as any picture
  // waits while recording; then they have none.
  void settleAwaitedKlvAtStop();
  // Says how many recorded pictures went without their packet, and why.
  void reportKlvGivenUp(size_t count, const char* why, bool throttle);
  // The packet built for the picture stamped `stamp` (snapshots); see recorder_node_snapshot.cpp.
  KlvPacket klvOfPicture(uint64_t stamp);

  // Start and stop.
  void reapStopWorker_();
  // `why` receives the reason of a failure.
  bool startRecordingInternal(std::string* why = nullptr);
  void launchStopWorker();
  void finishGstreamerStop();
  void updateRecordingFileTimestamps();
  video_recorder::time::TimePoint recordingStartTimeFromInput();
  bool diskCheckRefuses_(std::string& message);

  // Disk status.
  DiskSettings currentDiskSettings_() const;
  void updateDiskSettings_();
  // The recording folder's base inside the media root; empty (and `error` set) when refused.
  std::string resolvedVideoBase_(const DiskSettings& settings, std::string* error) const;
  void configureGuard_(const std::string& base, const DiskSettings& settings, bool withCallbacks);
  DiskSpaceGuard::TimerFactory diskTimerFactory();
  void createDiskStatusPublisher();
  void startDiskStatusTimer();

  void debugLog(const std::string& text) const;
  // True at most once per `period` for one `last` (which it updates): repeated warnings.
  static bool logDue_(std::chrono::steady_clock::time_point& last,
                      std::chrono::steady_clock::duration period);
  bool topicIsBlank_(const std::string& topic) const;
  void refuseBadTopic_(const std::string& name, const std::string& topic) const;

  // ---- members -------------------------------------------------------------------------
  GstRecorder recorder_;

  std::string media_root_;
  std::filesystem::path mediaRoot_;

  int max_dir_size_mb_ = 8192;
  int min_fs_free_mb_ = 1024;
  std::string disk_status_topic_;
  int disk_status_period_ms_ = 1000;

  DiskSpaceGuard diskGuard_;
  std::atomic<bool> diskGuardTriggered_{false};
  std::mutex diskStatusPublisherMutex_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr diskStatusPublisher_;
  rclcpp::TimerBase::SharedPtr diskStatusTimer_;
  mutable std::mutex diskSettingsMutex_;
  DiskSettings diskSettings_;
  std::chrono::steady_clock::time_point lastBaseRefusalLog_{};
  std::chrono::steady_clock::time_point lastSnapshotRefusalLog_{};  // snapshots are serialised

  KlvDecoder klvDecoder_;
  vision::RegistryContractConsumer contracts_;

  std::string vid_file_base_;
  std::string pic_file_base_;
  int split_duration_ = 300;
  std::string codec_;
  int bitrate_ = 40000000;
  int preset_level_ = 1;
  std::string input_topic_;
  std::string klv_topic_;
  std::string audio_topic_;
  bool audio_enabled_ = true;
  int snapshot_jpeg_quality_ = 95;
  std::atomic<int> presetLevelInUse_{1};
  std::atomic<int> snapshotQualityInUse_{95};
  std::atomic<int> diskStatusPeriodInUse_{1000};

  std::atomic<bool> recording_{false};
  // When the recording in progress started (steady clock, ns), for the disk status.
  std::atomic<std::int64_t> recordingSinceNs_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex failureMutex_;
  std::string failure_;                       // guarded by failureMutex_
  bool closing_ = false;                      // guarded by failureMutex_
  rclcpp::TimerBase::SharedPtr failureStop_;  // guarded by failureMutex_
  std::mutex serviceMutex_;
  std::string currentPrefix_;
  std::string lastFile_;
  std::optional<video_recorder::time::TimePoint> recordingStartTime_;
  int32_t recordingSplitSeconds_ = 300;
  // The stopped recording holds no picture (set by the logical stop, read by its teardown).
  bool recordedNothing_ = false;

  std::mutex stopWorkerMutex_;
  std::thread stopWorker_;
  std::atomic<bool> stopWorkerDone_{true};

  video_recorder::RecorderWorkQueue work_;
  std::thread pushWorker_;
  media_backend::AudioContinuityGuard audioGuard_;

  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr imageSubscription_;
  rclcpp::Subscription<std_msgs::msg::ByteMultiArray>::SharedPtr klvSubscription_;
  rclcpp::Subscription<audio_input::msg::EncodedAudioPacket>::SharedPtr audioSubscription_;

  std::mutex klvMutex_;
  // Packets waiting for their picture (at most 64), paired by the capture stamp they name;
  // unstamped ones in arrival order.
  node_utility::KlvPictureQueue klvQueue_{64, 64};
  KlvPacket latestKlv_;
  // Recorded pictures whose packet has not arrived yet, in picture order, under klvMutex_. The
  // KLV push of each is made by whoever removes it, under klvPushMutex_.
  struct AwaitedKlv {
    uint64_t stamp = 0;
    std::chrono::steady_clock::time_point recordedAt;
  };
  std::deque<AwaitedKlv> awaitedKlv_;
  std::mutex klvPushMutex_;
  // The last stamped packets received, recording or not, for snapshots (under klvMutex_), and the
  // stamp the newest packet named (0 = none). klvArrived_ wakes a snapshot waiting for its packet.
  std::deque<std::pair<uint64_t, KlvPacket>> recentKlv_;
  uint64_t newestKlvStamp_ = 0;
  std::condition_variable klvArrived_;
  bool mireActive_ = false;
  bool mireKnown_ = false;
  std::chrono::steady_clock::time_point lastMissingPictureLog_{};
  std::chrono::steady_clock::time_point lastKlvGivenUpLog_{};
  uint64_t klvGivenUpUnlogged_ = 0;  // under klvPushMutex_

  std::mutex latestPictureMutex_;
  PictureConstPtr latestPicture_;
  uint64_t latestPictureId_ = 0;

  // The one-frame wait: the picture subscription hands the next picture to the waiters.
  std::mutex frameWaitMutex_;
  std::condition_variable frameArrived_;
  std::atomic<int> frameWaiters_{0};
  uint64_t frameSerial_ = 0;       // under frameWaitMutex_, one more for each picture handed
  PictureConstPtr waitedPicture_;  // under frameWaitMutex_; dropped when nobody waits
  uint64_t waitedPictureId_ = 0;
  // Held by an input callback from its look at the recording state to its push, and taken once
  // by the stop after that state is off: nothing is pushed after the stop.
  std::mutex inputGateMutex_;

  std::atomic<uint64_t> picturesPushed_{0};
  std::atomic<uint64_t> picturesRefused_{0};
  std::atomic<uint64_t> picturesMissing_{0};
  std::atomic<uint64_t> klvPaired_{0};
  std::atomic<uint64_t> klvMissing_{0};
  std::atomic<uint64_t> klvReceived_{0};

  rclcpp::Service<Trigger>::SharedPtr startService_;
  rclcpp::Service<Trigger>::SharedPtr stopService_;
  rclcpp::Service<Trigger>::SharedPtr snapshotService_;
  // The picture subscription's own group: a snapshot and a recording's start wait (on the
  // default group) for a picture, which must be delivered meanwhile.
  rclcpp::CallbackGroup::SharedPtr pictureGroup_;
  // The KLV subscription's own group: a snapshot waits (on the default group) for the packet of
  // its picture, which must be delivered meanwhile.
  rclcpp::CallbackGroup::SharedPtr klvGroup_;
  std::atomic<bool> debugEnabled_{false};
  rclcpp::Logger debugLogger_;
};
