// VideoDiskRecorderNode: the input path. Callbacks only resolve and queue; the push worker feeds
// the recording pipeline, so that the executor never waits for GStreamer.

#include <pthread.h>
#include <chrono>
#include <variant>

#include "video_recorder/VideoDiskRecorderNode.hpp"
#include "vision/FrameRecords.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace {

// A recorder fed with ids that no longer resolve (a producer far ahead, a wrong namespace)
// would otherwise log every frame.
constexpr auto kMissingPictureLogPeriod = std::chrono::seconds(2);
constexpr uint64_t kMaxFallbackFramesPerPicture = 8;
// How long a recorded picture waits for its packet. The KLV node publishes a picture's packet
// once its detections are in, some frames after the picture; the muxer holds the video until
// the KLV stream has caught up, so the wait is bounded.
constexpr auto kKlvWait = std::chrono::milliseconds(500);
// Pictures waiting for their packet at most, and stamped packets kept for snapshots.
constexpr size_t kMaxAwaitedKlv = 64;
constexpr size_t kRecentKlv = 64;

}  // namespace

void VideoDiskRecorderNode::connectPictureSubscriber() {
  if (!pictureGroup_) return;  // the constructor connects once the group is made
  imageSubscription_.reset();
  if (topicIsBlank_(input_topic_)) {
    RCLCPP_WARN(get_logger(), "[RecorderNode] 'input_topic' is empty: image subscription disabled");
    return;
  }
  rclcpp::SubscriptionOptions options;
  options.callback_group = pictureGroup_;
  try {
    imageSubscription_ = create_subscription<std_msgs::msg::UInt64>(
        input_topic_, rclcpp::QoS(rclcpp::KeepLast(8)).best_effort(),
        [this](const std::shared_ptr<const std_msgs::msg::UInt64> msg) { onPictureId(msg); },
        options);
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "[RecorderNode] subscription failed: %s", e.what());
  }
}

void VideoDiskRecorderNode::connectAudioSubscriber() {
  audioSubscription_.reset();
  if (!audio_enabled_) return;
  if (topicIsBlank_(audio_topic_)) {
    RCLCPP_WARN(get_logger(), "[RecorderNode] 'audio_topic' is empty: audio subscription disabled");
    return;
  }
  try {
    audioSubscription_ = create_subscription<audio_input::msg::EncodedAudioPacket>(
        audio_topic_, rclcpp::QoS(rclcpp::KeepLast(64)).best_effort(),
        [this](const std::shared_ptr<const audio_input::msg::EncodedAudioPacket> msg) {
          onAudio(msg);
        });
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "[RecorderNode] subscription failed: %s", e.what());
  }
}

void VideoDiskRecorderNode::connectKlvSubscriber() {
  klvSubscription_.reset();
  if (topicIsBlank_(klv_topic_)) {
    RCLCPP_WARN(get_logger(), "[RecorderNode] 'klv_topic' is empty: KLV subscription disabled");
    return;
  }
  rclcpp::SubscriptionOptions options;
  options.callback_group = klvGroup_;
  klvSubscription_ = create_subscription<std_msgs::msg::ByteMultiArray>(
      klv_topic_, rclcpp::QoS(rclcpp::KeepLast(10)).best_effort(),
      [this](const std::shared_ptr<const std_msgs::msg::ByteMultiArray> msg) { onKlv(msg); },
      options);
}

void VideoDiskRecorderNode::onKlv(const std::shared_ptr<const std_msgs::msg::ByteMultiArray>& msg) {
  const uint64_t stamp = node_utility::klvPictureStamp(*msg);
  auto packet = std::make_shared<const std::vector<uint8_t>>(msg->data.begin(), msg->data.end());
  {
    // Taken first: recorded pictures may be waiting for this very packet.
    std::lock_guard<std::mutex> pushLock(klvPushMutex_);
    std::vector<std::pair<uint64_t, KlvPacket>> decided;
    {
      std::lock_guard<std::mutex> lock(klvMutex_);
      latestKlv_ = packet;
      newestKlvStamp_ = stamp;
      if (stamp != 0) {
        recentKlv_.emplace_back(stamp, packet);
        if (recentKlv_.size() > kRecentKlv) recentKlv_.pop_front();
      }
      // Pictures recorded before a stop may still wait for their packet (see
      // settleAwaitedKlvAtStop); a start clears them.
      const bool recording = recording_.load();
      if (stamp != 0 && !awaitedKlv_.empty() && awaitedKlv_.front().stamp <= stamp) {
        // The producer goes in picture order: the pictures before this one have no packet.
        while (!awaitedKlv_.empty() && awaitedKlv_.front().stamp < stamp) {
          decided.emplace_back(awaitedKlv_.front().stamp, nullptr);
          awaitedKlv_.pop_front();
        }
        if (!awaitedKlv_.empty() && awaitedKlv_.front().stamp == stamp) {
          // Its picture is recorded already: the packet follows it, at the picture's time.
          decided.emplace_back(stamp, packet);
          awaitedKlv_.pop_front();
          klvQueue_.noteReceived(stamp);
        } else if (recording) {
          klvQueue_.push(stamp, packet);
        }
      } else if (recording) {
        klvQueue_.push(stamp, std::move(packet));
      }
      if (recording) klvReceived_ += 1;
    }
    for (const auto& [t, klv] : decided) pushPictureKlv(klv, t);
  }
  klvArrived_.notify_all();
}

void VideoDiskRecorderNode::onPictureId(const std::shared_ptr<const std_msgs::msg::UInt64>& msg) {
  const bool waited = frameWaiters_.load() > 0;
  if (!waited && !recording_.load()) return;
  const uint64_t id = msg->data;
  PictureConstPtr picture = vision::VisionPictureRegistry::instance(get_namespace()).get(id);
  if (waited && picture) {
    {
      std::lock_guard<std::mutex> lock(frameWaitMutex_);
      if (frameWaiters_.load() > 0) {  // the waiters may all have given up meanwhile
        waitedPicture_ = picture;
        waitedPictureId_ = id;
        ++frameSerial_;
      }
    }
    frameArrived_.notify_all();
  }
  std::lock_guard<std::mutex> gate(inputGateMutex_);
  if (!recording_.load()) return;
  if (!picture) {
    picturesMissing_ += 1;
    if (logDue_(lastMissingPictureLog_, kMissingPictureLogPeriod)) {
      RCLCPP_WARN(get_logger(), "[RecorderNode] VisionPicture manquante id=%lu",
                  static_cast<unsigned long>(id));
    }
    return;
  }

  const bool mirePresent = contracts_.readFramePayload(id, "Mire").isValid();
  bool mireChanged = false;
  if (!mireKnown_) {
    mireKnown_ = true;
    mireActive_ = mirePresent;
  } else if (mirePresent != mireActive_) {
    mireChanged = true;
    mireActive_ = mirePresent;
  }
  {
    std::lock_guard<std::mutex> lock(latestPictureMutex_);
    latestPicture_ = picture;
    latestPictureId_ = id;
  }
  KlvPacket klv;
  bool pairOnPush = false;
  {
    std::lock_guard<std::mutex> lock(klvMutex_);
    pairOnPush = klvQueue_.stampedProducer() && picture->getTimestamp() != 0;
    bool await = false;
    size_t stale = 0;
    if (!pairOnPush) klv = klvQueue_.take(picture->getTimestamp(), await, stale);
  }
  work_.pushVideo(VideoWorkItem{std::move(picture), std::move(klv), id, mireChanged, pairOnPush});
}

void VideoDiskRecorderNode::onAudio(
    const std::shared_ptr<const audio_input::msg::EncodedAudioPacket>& msg) {
  std::lock_guard<std::mutex> gate(inputGateMutex_);
  if (!recording_.load() || !audio_enabled_ || msg->codec != "opus") return;
  AudioWorkItem frame;
  frame.data.assign(msg->data.begin(), msg->data.end());
  frame.pts = msg->pts_ns;
  frame.duration = msg->duration_ns;
  frame.sampleRate = msg->sample_rate;
  frame.channels = msg->channels;
  audioGuard_.noteReceived(frame, std::chrono::steady_clock::now());
  for (AudioWorkItem& received : audioGuard_.drainReceived()) work_.pushAudio(std::move(received));
}

bool VideoDiskRecorderNode::logDue_(std::chrono::steady_clock::time_point& last,
                                    std::chrono::steady_clock::duration period) {
  const auto now = std::chrono::steady_clock::now();
  if (last.time_since_epoch().count() != 0 && now - last < period) return false;
  last = now;
  return true;
}

void VideoDiskRecorderNode::startRecorderPushWorker() {
  work_.open();
  pushWorker_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "rec-push");
    recorderWorkerLoop();
  });
}

void VideoDiskRecorderNode::stopRecorderPushWorker() {
  work_.close();
  if (pushWorker_.joinable()) pushWorker_.join();
}

void VideoDiskRecorderNode::recorderWorkerLoop() {
  while (std::optional<video_recorder::RecorderWorkQueue::Item> item = work_.take()) {
    if (!recording_.load()) continue;
    if (const auto* video = std::get_if<VideoWorkItem>(&*item)) {
      pushVideoWork(*video);
    } else {
      const auto& audio = std::get<AudioWorkItem>(*item);
      recorder_.pushAudioOpus(audio.data, audio.pts, audio.duration, audio.sampleRate,
                              audio.channels);
    }
  }
}

void VideoDiskRecorderNode::pushVideoWork(const VideoWorkItem& item) {
  if (!item.picture) return;
  settleOverdueKlv(std::chrono::steady_clock::now());
  if (item.mireChanged) recorder_.requestKeyFrame();
  vision::FrameExportHandle handle;
  if (!item.picture->exportFrame(handle) || !handle.valid()) {
    RCLCPP_WARN(get_logger(), "[RecorderNode] exportFrame failed id=%lu",
                static_cast<unsigned long>(item.id));
    return;
  }
  const uint64_t t = item.picture->getTimestamp();
  // The picture itself keeps the exported memory alive until GStreamer releases the buffer.
  std::shared_ptr<void> keepAlive(item.picture,
                                  const_cast<vision::VisionPicture*>(item.picture.get()));
  if (!recorder_.pushVideoFrame(handle, t, 0, std::move(keepAlive))) {
    picturesRefused_ += 1;
    return;
  }
  picturesPushed_ += 1;
  {
    std::lock_guard<std::mutex> pushLock(klvPushMutex_);
    KlvPacket klv = item.klv;
    bool await = false;
    std::vector<uint64_t> givenUp;
    if (item.pairKlvOnPush) {
      // Packets of earlier pictures are dropped here, in picture order. When the packet has not
      // come yet, onKlv records it on arrival (the recorder writes it at the picture's time).
      std::lock_guard<std::mutex> lock(klvMutex_);
      size_t stale = 0;
      klv = klvQueue_.take(t, await, stale);
      if (await) {
        awaitedKlv_.push_back({t, std::chrono::steady_clock::now()});
        while (awaitedKlv_.size() > kMaxAwaitedKlv) {
          givenUp.push_back(awaitedKlv_.front().stamp);
          awaitedKlv_.pop_front();
        }
      }
    }
    for (uint64_t stamp : givenUp) pushPictureKlv(nullptr, stamp);
    if (!givenUp.empty()) {
      reportKlvGivenUp(givenUp.size(), "more pictures than the recorder keeps were waiting", true);
    }
    if (!await) pushPictureKlv(klv, t);
  }
  for (const AudioWorkItem& frame : audioGuard_.makeFallbackUntil(
           t, kMaxFallbackFramesPerPicture, std::chrono::steady_clock::now())) {
    recorder_.pushAudioOpus(frame.data, frame.pts, frame.duration, frame.sampleRate,
                            frame.channels);
  }
  debugLog("[RecorderNode] push video frame: OK");
}

void VideoDiskRecorderNode::pushPictureKlv(const KlvPacket& klv, uint64_t t) {
  static const std::vector<uint8_t> kNone;
  if (klv && !klv->empty()) {
    klvPaired_ += 1;
    recorder_.pushInfoTS(*klv, t);
  } else {
    // Nothing is recorded for it: the KLV stream is sparse.
    klvMissing_ += 1;
    recorder_.pushInfoTS(kNone, t);
  }
}

void VideoDiskRecorderNode::settleOverdueKlv(std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> pushLock(klvPushMutex_);
  std::vector<uint64_t> overdue;
  {
    std::lock_guard<std::mutex> lock(klvMutex_);
    while (!awaitedKlv_.empty() && now - awaitedKlv_.front().recordedAt >= kKlvWait) {
      overdue.push_back(awaitedKlv_.front().stamp);
      awaitedKlv_.pop_front();
    }
  }
  for (uint64_t stamp : overdue) pushPictureKlv(nullptr, stamp);
  if (!overdue.empty()) reportKlvGivenUp(overdue.size(), "not received within 500 ms", true);
}

void VideoDiskRecorderNode::settleAwaitedKlvAtStop() {
  {
    std::unique_lock<std::mutex> lock(klvMutex_);
    if (!awaitedKlv_.empty()) {
      const auto deadline = awaitedKlv_.back().recordedAt + kKlvWait;
      while (!awaitedKlv_.empty() &&
             klvArrived_.wait_until(lock, deadline) != std::cv_status::timeout) {}
    }
  }
  std::lock_guard<std::mutex> pushLock(klvPushMutex_);
  std::vector<uint64_t> left;
  {
    std::lock_guard<std::mutex> lock(klvMutex_);
    for (const AwaitedKlv& awaited : awaitedKlv_) left.push_back(awaited.stamp);
    awaitedKlv_.clear();
  }
  for (uint64_t stamp : left) pushPictureKlv(nullptr, stamp);
  // With what the throttle held back.
  if (!left.empty() || klvGivenUpUnlogged_ > 0) {
    reportKlvGivenUp(left.size(), "late, or not received within 500 ms of the stop", false);
  }
}

void VideoDiskRecorderNode::reportKlvGivenUp(size_t count, const char* why, bool throttle) {
  // Under load this may happen for every picture: one line every few seconds, with the count.
  klvGivenUpUnlogged_ += count;
  if (throttle && !logDue_(lastKlvGivenUpLog_, kMissingPictureLogPeriod)) return;
  RCLCPP_WARN(get_logger(),
              "[RecorderNode] %lu recorded picture(s) without their KLV packet (%s): the KLV "
              "producer is late",
              static_cast<unsigned long>(klvGivenUpUnlogged_), why);
  klvGivenUpUnlogged_ = 0;
}
