// StreamServerNode's intake: the pictures (by id, through the picture registry), their KLV and
// the audio, handed to the back-end that streams them.
#include "server_streaming/StreamServerNode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "StreamServerNodeSupport.hpp"
#include "server_streaming/KlvFiller.hpp"
#include "vision/FrameRecords.hpp"
#include "vision/TestCardMark.hpp"
#include "vision/VisionPictureRegistry.hpp"

using server_streaming::steadyNowNs;
using stream_server_node::isBlank;
using VideoFormat = AbstractStreamServer::VideoFormat;
using FormatChangeKind = AbstractStreamServer::FormatChangeKind;

// ---- video intake ----------------------------------------------------------------------

void StreamServerNode::reconnectInput() {
  // Dropping the old subscription first means a blank topic leaves the node with no picture
  // subscription, not with the one on the previous topic.
  pictureIdSub_.reset();
  if (isBlank(input_topic_)) {
    RCLCPP_WARN(get_logger(),
                "[StreamServerNode] 'input_topic' is empty: input subscription disabled");
    return;
  }
  // The messages carry ids, not pixels, so a queue of 32 costs little. Delivery is best effort: a
  // lost id is not sent again, and one whose picture has left the registry by the time it is
  // handled ends at the lookup in onPictureId.
  pictureIdSub_ = create_subscription<std_msgs::msg::UInt64>(
      input_topic_, rclcpp::QoS(rclcpp::KeepLast(32)).best_effort(),
      [this](const std::shared_ptr<const std_msgs::msg::UInt64> msg) { onPictureId(msg); });
  debugLog("[StreamServerNode] Subscribed to input_topic=" + input_topic_);
}

// Takes one picture id from lookup to push. The checks that need no lock come first; then, under
// restartMutex_, come the format decision, the back-end's guard, the KLV due before the picture,
// the export and push, and the KLV that goes with it. A picture refused on the way is dropped, not
// queued. One refused after addTimestamp has still fed the frame rate.
void StreamServerNode::onPictureId(const std::shared_ptr<const std_msgs::msg::UInt64>& msg) {
  // One time point per message, so that throttling one does not silence another; thread_local lets
  // them be used without a lock.
  thread_local std::chrono::steady_clock::time_point restartLog, unknownLog, sizeLog, noServerLog,
      exportLog, pushLog, staleKlvLog;
  const int64_t start = steadyNowNs();
  const uint64_t id = msg->data;
  // A cheap way out before any lock is taken. The flag is read again once restartMutex_ is held,
  // since a restart may begin in between.
  if (restartInProgress_.load()) {
    if (shouldLog(restartLog, 2000)) {
      debugLog("[StreamServerNode] restart in progress; dropping frame id=" + std::to_string(id));
    }
    return;
  }
  auto picture = vision::VisionPictureRegistry::instance(get_namespace()).get(id);
  if (!picture) {
    if (shouldLog(unknownLog, 2000)) debugLog("Unknown VisionPicture id=" + std::to_string(id));
    return;
  }
  const int width = static_cast<int>(picture->width());
  const int height = static_cast<int>(picture->height());
  // Empty sizes stop here, before they can feed the rate measurement or be compared with the
  // active format as if the size had changed.
  if (width <= 0 || height <= 0) {
    if (shouldLog(sizeLog, 2000)) {
      debugLog("[CRITICAL] Invalid frame size W=" + std::to_string(width) +
               " H=" + std::to_string(height));
    }
    return;
  }
  const uint64_t ts = picture->getTimestamp();
  // The test card and the camera are two sources with rates of their own (the card's 15 fps, the
  // camera's 30): the reading starts again when the mark changes, and the new source's rate is
  // taken from its first two seconds instead of after three and a debounce.
  const PictureSource source =
      vision::isTestCard(*picture) ? PictureSource::TestCard : PictureSource::Camera;
  // The first picture after start only replaces Unknown: the measurement goes on and
  // newSourceRate_ stays as it was. A restart of the reading needs a real switch, such as TestCard
  // to Camera.
  if (source != pictureSource_) {
    if (pictureSource_ != PictureSource::Unknown) {
      frameRate_.restartForNewSource();
      newSourceRate_ = true;
      debugLog(std::string("[StreamServerNode] pictures from ") +
               (source == PictureSource::TestCard ? "the test card" : "the camera") +
               ": frame rate read again");
    }
    pictureSource_ = source;
  }
  // Measured before looking for a back-end, so that pictures dropped while none is active already
  // prepare the rate that the first format will need.
  frameRate_.addTimestamp(ts);
  measuredWidth_ = width;
  measuredHeight_ = height;
  // An estimate of 0 means no rate yet; the last measured value is then kept.
  if (frameRate_.estimate() > 0) measuredFps_ = frameRate_.estimate();

  // The atomic load gives this call its own reference, so the back-end stays alive here even if
  // activeServer_ is replaced meanwhile.
  auto server = std::atomic_load(&activeServer_);
  if (!server) {
    if (shouldLog(noServerLog, 2000)) {
      if (initialStartPending_.load()) {
        debugLog("[StreamServerNode] initial start pending; dropping warmup frame id=" +
                 std::to_string(id) + " incoming=" + std::to_string(width) + "x" +
                 std::to_string(height) + "@" + std::to_string(frameRate_.estimate()));
      } else {
        debugLog("[CRITICAL] No active server; dropping frame id=" + std::to_string(id));
      }
    }
    return;
  }
  if (!serverMatchesProtocol(server)) {
    repairProtocolMismatch(server, id);
    return;
  }
  // Held to the end of the method, through the wait for the picture and the push. That is why
  // onKlv, onAudio and onAudioWatchdog only try this mutex: they would otherwise stall behind a
  // slow picture.
  std::lock_guard<std::mutex> restartLock(restartMutex_);
  if (restartInProgress_.load()) {
    if (shouldLog(restartLog, 2000)) {
      debugLog("[StreamServerNode] restart in progress; dropping frame id=" + std::to_string(id));
    }
    return;
  }
  // The pointer read before the lock may name a back-end that was replaced while this thread
  // waited, so both the pointer and its protocol are checked again.
  server = std::atomic_load(&activeServer_);
  if (!server || !serverMatchesProtocol(server)) return;
  // The settled rate, 0 until there is one, is what format decisions use. The quicker estimate
  // fills in measuredFps_ and serves as a fallback when the back-end has no active size yet.
  const int fps = frameRate_.settled();
  if (fps > 0) {
    measuredFps_ = fps;
  } else if (frameRate_.estimate() > 0) {
    measuredFps_ = frameRate_.estimate();
  }
  // Asked before the guard, so that a new picture size leads to a format change rather than being
  // counted as a guard drop. When it returns true this picture is not pushed.
  if (maybeRestartOnFormatChange(width, height, fps, server)) return;
  if (server->shouldDropFrame(width, height)) {
    onGuardDrop(server, width, height);
    return;
  }
  {
    // A picture that passes the guard clears the record of drops, so recovery rests on drops with
    // no accepted picture between them.
    std::lock_guard<std::mutex> lock(guardMutex_);
    guardRecovery_.clear();
  }
  std::vector<KlvPush> klvPushes;
  bool awaitKlv = false;
  size_t staleKlv = 0;
  // Earlier pictures still waiting for their packet go first, those that can.
  KlvPacket klv =
      klvPairing_.beforePicture(server, ts, steadyNowNs(), awaitKlv, staleKlv, klvPushes);
  pushFrameKlvs(server, klvPushes);
  klvStale_.fetch_add(staleKlv);
  if (staleKlv != 0 && shouldLog(staleKlvLog, 2000)) {
    debugLog("[StreamServerNode] dropping " + std::to_string(staleKlv) +
             " KLV packet(s) of earlier pictures");
  }
  const int64_t waitStart = steadyNowNs();
  // Timed apart from the push, so that the periodic line shows which of the two takes the time.
  picture->wait();
  const int64_t waitEnd = steadyNowNs();
  vision::FrameExportHandle handle;
  const bool exported = picture->exportFrame(handle);
  // Both stay 0 when the export fails: such a picture still counts in framesTotal_ but adds
  // nothing to the time sum.
  uint64_t pushUs = 0, totalUs = 0;
  if (!exported || !handle.valid()) {
    if (shouldLog(exportLog, 2000)) {
      debugLog("[CRITICAL] exportFrame failed (fd=" + std::to_string(handle.fd) +
               " size=" + std::to_string(handle.size) + " W=" + std::to_string(width) +
               " H=" + std::to_string(height) + ")");
    }
  } else {
    // One byte per pixel plus half as much again, the size of a 4:2:0 picture: 1920x1080 gives
    // 3110400 bytes. Both factors are widened first so that the product is computed in 64 bits.
    const uint64_t payload = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 / 2;
    if (handle.size < payload) {
      debugLog("[StreamServerNode] export handle smaller than payload: bytes=" +
               std::to_string(handle.size) + " payload=" + std::to_string(payload));
    }
    const int64_t pushStart = steadyNowNs();
    // Shares ownership of the picture with the back-end, which can hold it for as long as it uses
    // the exported frame. The const is cast away because a shared_ptr<void> cannot be made from a
    // pointer to const.
    std::shared_ptr<void> keepAlive = std::const_pointer_cast<vision::VisionPicture>(picture);
    if (server->pushVideoFrame(handle, ts, AbstractStreamServer::kNone, std::move(keepAlive))) {
      framesPushed_.fetch_add(1);
      // The list still holds what beforePicture gave, already sent above; without the clear those
      // packets would go out and be counted twice.
      klvPushes.clear();
      // The packet may have come while the picture was pushed; otherwise onKlv sends it on
      // arrival, or a later picture sends it or the filler.
      klvPairing_.afterPicture(server, ts, std::move(klv), awaitKlv, steadyNowNs(), klvPushes);
      pushFrameKlvs(server, klvPushes);
    } else if (shouldLog(pushLog, 1000)) {
      debugLog("[CRITICAL] pushVideoFrame failed: w=" + std::to_string(width) +
               " h=" + std::to_string(height) + " fd=" + std::to_string(handle.fd) +
               " pts_ns=" + std::to_string(ts) + " protocol=" + protocol_);
    }
    const int64_t end = steadyNowNs();
    pushUs = static_cast<uint64_t>((end - pushStart) / 1000);
    totalUs = static_cast<uint64_t>((end - start) / 1000);
  }
  // fetch_add returns the count before this picture, so adding 1 gives its own number: the first
  // is 1, and the statistics line comes at 64, 128 and so on, about every two seconds at 30 fps.
  const uint64_t frames = framesTotal_.fetch_add(1) + 1;
  frameTimeSumUs_.fetch_add(totalUs);
  frameTimeMaxUs_ = std::max(frameTimeMaxUs_, totalUs);
  if (frames % 64 == 0) {
    std::ostringstream line;
    line << "[StreamServerNode] " << width << "x" << height
         << " | wait=" << (waitEnd - waitStart) / 1000 << " us | push=" << pushUs
         << " us | total=" << totalUs
         << " us (avg=" << static_cast<double>(frameTimeSumUs_.load()) / static_cast<double>(frames)
         << ", max=" << frameTimeMaxUs_ << ") | frames=" << frames;
    debugLog(line.str());
  }
}

// Called for a picture that finds a back-end of another protocol than protocol_. The picture is
// lost in any case; the restart is asked for at most once per two seconds, however many pictures
// arrive meanwhile.
void StreamServerNode::repairProtocolMismatch(const std::shared_ptr<AbstractStreamServer>& server,
                                              uint64_t id) {
  thread_local std::chrono::steady_clock::time_point mismatchLog;
  if (shouldLog(mismatchLog, 2000)) {
    debugLog("[StreamServerNode] Active server protocol mismatch; dropping frame id=" +
             std::to_string(id) + " expected=" + protocol_ + " active=" + serverTypeName(server));
  }
  const int64_t now = steadyNowNs();
  // Times are in nanoseconds, so the limit is 2 s. A stored 0 means no such restart yet and lets
  // the first mismatch through at once.
  if (!restartInProgress_.load() &&
      (lastProtocolMismatchRestart_ == 0 || now - lastProtocolMismatchRestart_ > 2000000000LL)) {
    lastProtocolMismatchRestart_ = now;
    RCLCPP_WARN(get_logger(), "[protocol_mismatch] expected=%s active=%s -> restarting server now",
                protocol_.c_str(), serverTypeName(server));
    selectActiveServerFromFactory();
    scheduleRestartMs("protocol_mismatch", 0, false);
  }
}

// Decides whether a guard drop should lead to a restart. The back-end says whether the drop is of
// a kind to recover from, and guardRecovery_ says when the drops have gone on long enough.
// guardMutex_ covers guardRecovery_ alone; the back-end calls and the scheduling run outside it.
void StreamServerNode::onGuardDrop(const std::shared_ptr<AbstractStreamServer>& server, int width,
                                   int height) {
  thread_local std::chrono::steady_clock::time_point guardLog;
  if (shouldLog(guardLog, 2000)) {
    debugLog("[StreamServerNode] Dropping frame (server guard) incoming=" + std::to_string(width) +
             "x" + std::to_string(height));
  }
  // A drop the back-end does not want recovered ends the streak, so that it cannot add to a later
  // one.
  if (!server->shouldRecoverFromGuardDrop(width, height)) {
    std::lock_guard<std::mutex> lock(guardMutex_);
    guardRecovery_.clear();
    return;
  }
  const int64_t now = steadyNowNs();
  std::optional<server_streaming::GuardRecovery::Due> due;
  {
    std::lock_guard<std::mutex> lock(guardMutex_);
    due = guardRecovery_.dropped(width, height, now);
  }
  if (!due) return;
  // Used for the log line only. Unconfigured caps are tested first, because a mismatch means
  // something only once there are caps to compare with.
  const char* reason = !server->isVideoCapsConfigured()           ? "caps_not_configured"
                       : !server->isVideoCapsMatch(width, height) ? "caps_mismatch"
                                                                  : "unknown";
  debugLog(std::string("[StreamServerNode] server guard recovery scheduling restart reason=") +
           reason + " incoming=" + std::to_string(width) + "x" + std::to_string(height) +
           " streak=" + std::to_string(due->streak) + " age_ms=" + std::to_string(due->ageMs));
  scheduleRestartMs("server_guard_recovery", 0, false);
}

// Compares the picture with the back-end's active format in three steps: no active size yet,
// another size, then the same size at another rate. True means the change was taken up, here or by
// the back-end's debounce, and the caller must not push this picture; that holds for a rate
// applied in place too. False lets the picture go on to the guard.
bool StreamServerNode::maybeRestartOnFormatChange(
    int width, int height, int fps, const std::shared_ptr<AbstractStreamServer>& server) {
  if (!server || restartInProgress_.load()) return false;
  const int64_t now = steadyNowNs();
  const int64_t lastRestart = lastRestartTime_.load();
  // No decision within one second of the last restart, which gives the new back-end time to
  // settle. A value of 0 means there has been no restart.
  if (lastRestart > 0 && now - lastRestart <= 999999999LL) return false;
  const VideoFormat a = server->getActiveFormat();
  // Open once 600 ms have passed since the last decision. It holds back the first format and the
  // debounced rate change; a new size and the first rate of a new source do not wait for it.
  const bool gateOpen = now - lastFormatDecisionTime_ > 599999999LL;
  int f = 0;
  auto restartPath = [&](int rate) {
    const VideoFormat candidate{width, height, rate, 1};
    {
      // A count of 0 discards the sightings gathered towards an earlier rate change, which must
      // not carry over to the new format.
      std::lock_guard<std::mutex> lock(formatMutex_);
      pendingFormat_ = candidate;
      pendingFormatCount_ = 0;
    }
    // When the back-end's debounce takes the change, lastFormatDecisionTime_ is left alone, so the
    // 600 ms gate is not closed by it.
    if (server->handleFormatChangeDebounce(candidate, FormatChangeKind::Restart)) return true;
    lastFormatDecisionTime_ = now;
    debugLog("[StreamServerNode] format change detected -> restart " + std::to_string(a.width) +
             "x" + std::to_string(a.height) + "@" + std::to_string(a.fps) + " -> " +
             std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(rate));
    server->ensureVideoFormat(candidate, true);
    return true;
  };
  if (a.width <= 0 || a.height <= 0) {
    // Best rate known, in order: settled, estimated, the active format's, then 30. With no settled
    // rate and an estimate of 28, the stream starts at 28.
    f = fps > 0 ? fps
                : (frameRate_.estimate() > 0 ? frameRate_.estimate() : (a.fps > 0 ? a.fps : 30));
    if (!gateOpen) return false;
    return restartPath(f);
  }
  if (width != a.width || height != a.height) {
    // With no settled rate a new size keeps the active one: 1280x720 pictures on a 1920x1080@30
    // stream give 1280x720@30. If neither rate is known nothing is decided yet.
    f = fps > 0 ? fps : a.fps;
    if (f <= 0) return false;
    return restartPath(f);
  }
  // A confirmed rate at the same size: changed in place when the back-end can, else rebuilt.
  // Each change reopens the encoder and gives every viewer a key frame: worth a line.
  const auto applyRate = [&](const VideoFormat& candidate, const char* why) {
    // Set before the attempt, so the gate closes for 600 ms whether the rate is applied in place
    // or by a rebuild.
    lastFormatDecisionTime_ = now;
    {
      std::lock_guard<std::mutex> lock(formatMutex_);
      pendingFormat_ = candidate;
      pendingFormatCount_ = 0;
    }
    if (server->applyFpsOnlyFormat(candidate)) {
      RCLCPP_INFO(get_logger(), "[StreamServerNode] frame rate %d -> %d fps%s, applied in place",
                  a.fps, candidate.fps, why);
      return true;
    }
    debugLog("[StreamServerNode] format change detected -> restart " + std::to_string(a.width) +
             "x" + std::to_string(a.height) + "@" + std::to_string(a.fps) + " -> " +
             std::to_string(width) + "x" + std::to_string(height) + "@" +
             std::to_string(candidate.fps));
    server->ensureVideoFormat(candidate, true);
    return true;
  };
  // Used up by the first settled rate after a source switch, even when that rate equals the active
  // one; later changes take the debounced way below. Going from the card's 15 to the camera's 30
  // is thus applied as soon as 30 settles.
  if (fps > 0 && newSourceRate_) {
    // The first two seconds of a new source give its rate: applied at once, without the third
    // window and the debounce that keep a camera's jitter from changing it.
    newSourceRate_ = false;
    if (fps == a.fps) return false;
    return applyRate(VideoFormat{width, height, fps, 1}, " (new source)");
  }
  if (fps <= 0 || !gateOpen) return false;
  const VideoFormat candidate{width, height, fps, 1};
  {
    std::lock_guard<std::mutex> lock(formatMutex_);
    // The same size and rate must be seen on three pictures in a row that get this far: the first
    // stores it with count 1, the second makes 2 and returns, the third makes 3 and passes. Any
    // other rate in between starts again at 1.
    if (pendingFormat_.width == width && pendingFormat_.height == height &&
        pendingFormat_.fps == fps) {
      ++pendingFormatCount_;
    } else {
      pendingFormat_ = candidate;
      pendingFormatCount_ = 1;
      return false;
    }
    if (pendingFormatCount_ <= 2) return false;
  }
  // Tested after the counting on purpose: a picture at the active rate then replaces a pending
  // different one, so a rate that flickers between 30 and 29 does not add up its sightings of 29.
  if (fps == a.fps) return false;
  if (server->handleFormatChangeDebounce(candidate, FormatChangeKind::FpsOnly)) return true;
  return applyRate(candidate, "");
}

// ---- KLV and audio ---------------------------------------------------------------------

void StreamServerNode::reconnectKlv() {
  klvSub_.reset();
  if (isBlank(klv_topic_)) {
    RCLCPP_WARN(get_logger(), "[StreamServerNode] 'klv_topic' is empty: KLV subscription disabled");
    return;
  }
  klvSub_ = create_subscription<std_msgs::msg::ByteMultiArray>(
      klv_topic_, rclcpp::QoS(rclcpp::KeepLast(10)).best_effort(),
      [this](const std::shared_ptr<const std_msgs::msg::ByteMultiArray> msg) { onKlv(msg); });
  debugLog("[StreamServerNode] Subscribed to klv_topic=" + klv_topic_);
}

void StreamServerNode::onKlv(const std::shared_ptr<const std_msgs::msg::ByteMultiArray>& msg) {
  thread_local std::chrono::steady_clock::time_point overflowLog;
  // A stamp of 0 marks a packet tied to no picture. It is queued under a bound of its own and
  // never triggers a send from here.
  const uint64_t stamp = node_utility::klvPictureStamp(*msg);
  // Copied once into shared, constant storage: the packet outlives the message and can pass
  // through the pairing and the pushes without another copy.
  auto packet = std::make_shared<const std::vector<uint8_t>>(msg->data.begin(), msg->data.end());
  bool awaited = false;
  const size_t dropped = klvPairing_.addPacket(stamp, std::move(packet), awaited);
  klvOverflow_.fetch_add(dropped);
  if (dropped != 0 && shouldLog(overflowLog, 2000)) {
    debugLog("[StreamServerNode] KLV queue overflow (max=" +
             std::to_string(klvPairing_.queueMax(stamp != 0)) + ") dropping oldest");
  }
  // Other packets stay in klvPairing_, where onPictureId finds them when the next picture comes.
  if (stamp == 0 || !awaited) return;
  // Pictures went out before their packet: it goes now with its picture's stamp, after those
  // the producer has passed. Like audio, never wait behind a push or a restart; the next
  // picture sends them then.
  std::unique_lock<std::mutex> restartLock(restartMutex_, std::try_to_lock);
  if (!restartLock.owns_lock() || restartInProgress_.load()) return;
  const auto server = std::atomic_load(&activeServer_);
  std::vector<KlvPush> pushes;
  klvPairing_.release(server, steadyNowNs(), pushes);
  pushFrameKlvs(server, pushes);
}

void StreamServerNode::pushFrameKlv(const std::shared_ptr<AbstractStreamServer>& server,
                                    const KlvPacket& klv, uint64_t stamp) {
  // Without a KLV packet the frame still gets one, so the KLV stream starts and stays in step
  // with the video (the RTSP media never finishes preparing without KLV data).
  const bool fallback = !klv || klv->empty();
  if (fallback) debugLog("[StreamServerNode] NO KLV FOR THIS FRAME -> push fallback packet");
  // Declared out here because `packet` may refer to it until the push is done. A real packet is
  // referred to directly and not copied.
  const std::vector<uint8_t> filler =
      fallback ? server_streaming::klvFillerPacket() : std::vector<uint8_t>{};
  const std::vector<uint8_t>& packet = fallback ? filler : *klv;
  if (!server->pushInfoTS(packet, stamp)) {
    debugLog("[StreamServerNode] pushInfoTS failed (klv bytes=" + std::to_string(packet.size()) +
             " fallback=" + (fallback ? "true" : "false") + ")");
  }
}

// Counts and sends each push. With a packet it is paired; without one it is missed if the picture
// was waiting for its packet, else plain filler. In the last two cases pushFrameKlv receives a
// null packet and sends the filler.
void StreamServerNode::pushFrameKlvs(const std::shared_ptr<AbstractStreamServer>& server,
                                     const std::vector<KlvPush>& pushes) {
  thread_local std::chrono::steady_clock::time_point missedLog;
  uint64_t missed = 0;
  for (const KlvPush& push : pushes) {
    if (push.packet) {
      klvPaired_.fetch_add(1);
    } else if (push.awaited) {
      ++missed;
    } else {
      klvFiller_.fetch_add(1);
    }
    // onKlv may call with no active back-end; the counters still move and only the sending is left
    // out.
    if (server) pushFrameKlv(server, push.packet, push.stamp);
  }
  if (missed == 0) return;
  // Adds this call's misses to the value before it: 10 earlier and 2 now give 12.
  const uint64_t total = klvMissed_.fetch_add(missed) + missed;
  if (shouldLog(missedLog, 5000)) {
    RCLCPP_WARN(get_logger(),
                "[StreamServerNode] KLV packet of %llu picture(s) did not come in time (%llu so "
                "far; a picture waits for at most %zu later pictures and %lld ms): the filler "
                "went in its place",
                static_cast<unsigned long long>(missed), static_cast<unsigned long long>(total),
                KlvPairing::kMaxAwaited, static_cast<long long>(KlvPairing::kMaxWaitNs / 1000000));
  }
}

// Each counter is read on its own, so the figures may come from slightly different moments while
// pictures flow. Missed also includes the packets klvPairing_ reports as lost.
StreamServerNode::KlvCounts StreamServerNode::klvCounts() const {
  KlvCounts counts;
  counts.paired = klvPaired_.load();
  counts.missed = klvMissed_.load() + klvPairing_.lost();
  counts.filler = klvFiller_.load();
  counts.stale = klvStale_.load();
  counts.overflow = klvOverflow_.load();
  return counts;
}

// Uses the same bounds as the audio settings' callbacks, at least 8000 Hz and one or two channels,
// so that the guard and the back-end agree on the format: a setting of 6 channels becomes 2 in
// both.
void StreamServerNode::resetAudioGuard() {
  audioGuard_.reset();
  audioGuard_.prime(static_cast<uint32_t>(std::max(audio_sample_rate_, 8000)),
                    static_cast<uint8_t>(std::clamp(audio_channels_, 1, 2)), 20000000ULL);
  audioGuard_.setFallbackBitrate(audioFallbackBitrate_);
  audioGuard_.setFallbackMode(media_backend::AudioContinuityGuard::FallbackMode::Silence);
}

bool StreamServerNode::audioApplies() const {
  return audio_enabled_ && normalizeProtocol(protocol_) == "rtsp";
}

void StreamServerNode::reconnectAudio() {
  // Reset before the checks, so that turning audio off or leaving RTSP ends the subscription.
  audioSub_.reset();
  if (!audioApplies()) return;
  if (isBlank(audio_topic_)) {
    RCLCPP_WARN(get_logger(),
                "[StreamServerNode] 'audio_topic' is empty: audio subscription disabled");
    return;
  }
  audioSub_ = create_subscription<audio_input::msg::EncodedAudioPacket>(
      audio_topic_, rclcpp::QoS(rclcpp::KeepLast(64)).best_effort(),
      [this](const std::shared_ptr<const audio_input::msg::EncodedAudioPacket> msg) {
        onAudio(msg);
      });
  debugLog("[StreamServerNode] Subscribed to audio_topic=" + audio_topic_);
}

void StreamServerNode::onAudio(
    const std::shared_ptr<const audio_input::msg::EncodedAudioPacket>& msg) {
  if (!audioApplies() || msg->codec != "opus") return;
  media_backend::EncodedAudioFrame frame;
  frame.data.assign(msg->data.begin(), msg->data.end());
  frame.pts = msg->pts_ns;
  frame.duration = msg->duration_ns;
  frame.sampleRate = msg->sample_rate;
  frame.channels = msg->channels;
  // Recorded before the lock is tried: if a picture push holds restartMutex_, the frame stays in
  // the guard and a later call drains it.
  audioGuard_.noteReceived(frame, std::chrono::steady_clock::now());
  std::unique_lock<std::mutex> lock(restartMutex_, std::try_to_lock);
  if (!lock.owns_lock() || restartInProgress_.load()) return;
  auto server = std::atomic_load(&activeServer_);
  if (!server || !serverMatchesProtocol(server)) return;
  // Audio does not go ahead of the first picture. The guard starts afresh instead of saving up
  // sound that would then come out in one burst.
  if (!server->firstVideoPushed()) {
    resetAudioGuard();
    return;
  }
  for (const auto& f : audioGuard_.drainReceived()) {
    server->pushAudioOpus(f.data, f.pts, f.duration, f.sampleRate, f.channels);
  }
}

// Sends a fallback frame, silence as set in resetAudioGuard, when the guard finds one is due. If
// the mutex is busy or a restart is under way, that frame is simply given up.
void StreamServerNode::onAudioWatchdog() {
  if (!audioApplies()) return;
  auto frame = audioGuard_.maybeMakeFallback(std::chrono::steady_clock::now());
  if (!frame) return;
  std::unique_lock<std::mutex> lock(restartMutex_, std::try_to_lock);
  if (!lock.owns_lock() || restartInProgress_.load()) return;
  auto server = std::atomic_load(&activeServer_);
  if (!server || !serverMatchesProtocol(server) || !server->firstVideoPushed()) return;
  server->pushAudioOpus(frame->data, frame->pts, frame->duration, frame->sampleRate,
                        frame->channels);
}
