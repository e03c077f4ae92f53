// VideoDiskRecorderNode: snapshots, the one-frame wait they share with the recording start, and
// the time stamps of a recording's files.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "video_recorder/MediaRoot.hpp"
#include "video_recorder/VideoDiskRecorderNode.hpp"
#include "vision/VisionPicture.hpp"

namespace {

using video_recorder::time::TimePoint;
using Keys = vision::VisionPicture::BaseMetadata::Keys;

// Longest time a snapshot request or a recording start blocks its thread while waiting for a
// picture.
constexpr int kFrameWaitMs = 2000;
// How long a snapshot waits for the packet of its picture: the KLV node publishes it once the
// picture's detections are in, some frames after the picture.
constexpr auto kPictureKlvWait = std::chrono::milliseconds(500);
// A producer whose newest packet is this far (in capture time) before the picture has stopped.
constexpr uint64_t kKlvSilentNs = 1000000000ULL;
constexpr int kStanagAttempts = 5;
constexpr auto kStanagRetryDelay = std::chrono::milliseconds(10);

// Milliseconds are cut, not rounded: 5987654321 ns gives 5 s and the suffix ".987Z".
std::string isoUtcMilliseconds(TimePoint time) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(ns / 1000000000);
  const int64_t milliseconds = (ns / 1000000) % 1000;
  struct tm utc {};
  // Converts to UTC, which the "Z" suffix promises, and fills a local struct instead of the shared
  // one gmtime uses.
  gmtime_r(&seconds, &utc);
  char text[48];
  const size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // strftime returns the length without the final null, so the suffix overwrites that null. With a
  // four-digit year that is offset 19, leaving 29 of the 48 bytes.
  std::snprintf(text + length, sizeof text - length, ".%03lldZ",
                static_cast<long long>(milliseconds));
  return text;
}

}  // namespace

// ---- the one-frame wait -------------------------------------------------------------------

bool VideoDiskRecorderNode::waitForOneFrame(PictureConstPtr& picture, uint64_t& id, int timeoutMs) {
  // On false, picture and id are left as the caller set them. The wait blocks this thread, so
  // onPictureId has to run on another one; its subscription has a callback group of its own.
  if (topicIsBlank_(input_topic_)) {
    RCLCPP_WARN(get_logger(), "[RecorderNode] snapshot skipped: 'input_topic' is empty");
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(frameWaitMutex_);
  // A frame counts if it arrives after this point: onPictureId raises the serial, and a picture
  // left from an earlier wait does not satisfy this one.
  const uint64_t seen = frameSerial_;
  // A non-zero count makes onPictureId resolve pictures even when nothing is recording. It is
  // raised under the mutex because onPictureId checks it again under that mutex before storing a
  // picture.
  frameWaiters_.fetch_add(1);
  const bool done = frameArrived_.wait_until(lock, deadline, [&] { return frameSerial_ != seen; });
  if (done) {
    // The lock is held again here, so picture and id belong to the same frame.
    picture = waitedPicture_;
    id = waitedPictureId_;
  }
  // The last waiter lets the picture go: an idle recorder keeps none of the camera's buffers.
  if (frameWaiters_.fetch_sub(1) == 1) waitedPicture_.reset();
  return done;
}

// ---- snapshot -----------------------------------------------------------------------------

void VideoDiskRecorderNode::onSnapshot(const std::shared_ptr<Trigger::Request>,
                                       std::shared_ptr<Trigger::Response> response) {
  PictureConstPtr picture;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(latestPictureMutex_);
    // onPictureId fills latestPicture_ while recording, so a snapshot can then answer at once. The
    // copied pointer keeps the picture alive after the lock ends.
    picture = latestPicture_;
    id = latestPictureId_;
  }
  if (!picture && !waitForOneFrame(picture, id, kFrameWaitMs)) {
    response->success = false;
    response->message = "Timeout : aucune image publiée sur " + input_topic_;
    return;
  }

  const uint32_t width = picture->width();
  const uint32_t height = picture->height();
  cv::Mat bgr;
  // A picture without a size skips the conversion: bgr stays empty and the result of writeSnapshot
  // decides the answer.
  if (width > 0 && height > 0) {
    // NV12 is a full brightness plane followed by a half-height plane of interleaved colour: 1920
    // x 1080 needs 3110400 bytes, seen below as 1620 rows. The cast comes first so that the
    // product is computed in 64 bits.
    std::vector<uint8_t> nv12(static_cast<uint64_t>(width) * height * 3 / 2, 0);
    // Passing width as the row pitch asks for rows without padding, the layout the matrix below
    // assumes.
    bool copied = picture->copyToNv12Host(nv12.data(), width);
    if (copied) {
      try {
        // This matrix borrows the memory of nv12, which must outlive it. cvtColor writes into
        // storage owned by bgr, so the image remains after nv12 is gone.
        const cv::Mat yuv(static_cast<int>(height * 3 / 2), static_cast<int>(width), CV_8UC1,
                          nv12.data());
        cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV12);
      } catch (const cv::Exception& e) {
        RCLCPP_WARN(get_logger(), "[RecorderNode] snapshot conversion failed: %s", e.what());
        copied = false;
      }
    }
    // A picture that could not be read is not written as a black image reported as a success.
    if (!copied) {
      response->success = false;
      response->message = "Frame nulle.";
      return;
    }
  }

  // This one time goes into the file name, the metadata and the file's timestamp, so the three
  // agree.
  auto [time, utcValid] = video_recorder::time::pictureUtcTime(*picture);
  if (!utcValid) {
    time = std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now());
    RCLCPP_WARN(get_logger(),
                "[RecorderNode] snapshot has no valid UTC metadata; falling back to system clock");
  }

  const video_recorder::media::ResolvedBase base =
      video_recorder::media::resolveBase(mediaRoot_, pic_file_base_);
  if (!base.ok()) {
    RCLCPP_ERROR(get_logger(), "[RecorderNode] snapshot refused: pic_file_base %s",
                 base.error.c_str());
    response->success = false;
    response->message = "Impossible d'écrire " + pic_file_base_ + " (" + base.error + ")";
    return;
  }
  // The snapshot folder is made like the recording folder, inside the media root.
  std::error_code ec;
  // Just the parent is created, because the last part of base.path goes into the snapshot's name.
  // The error_code form reports a failure without throwing out of the service callback.
  std::filesystem::create_directories(std::filesystem::path(base.path).parent_path(), ec);
  // Snapshots obey the limits recordings do: a series of them must not fill the volume.
  const DiskSettings limits = currentDiskSettings_();
  // Measured once the folder has been made, and on the snapshot folder, although the limits are
  // those of the recordings.
  const DiskSpaceGuard::Stats room = DiskSpaceGuard::measure(
      DiskSpaceGuard::directoryOf(base.path), static_cast<uint64_t>(limits.maxDirMb) * 1048576,
      static_cast<uint64_t>(limits.minFreeMb) * 1048576);
  if (room.refusesWrites()) {
    response->success = false;
    response->message = "Espace disque indisponible (" + DiskSpaceGuard::refusalText(room) + ").";
    // The throttle applies to the log alone; a refused caller still gets the reason in its
    // response.
    if (logDue_(lastSnapshotRefusalLog_, std::chrono::seconds(10))) {
      RCLCPP_WARN(get_logger(), "[RecorderNode] snapshot refused: %s", response->message.c_str());
    }
    return;
  }

  // The metadata is built before the file is written, so it carries this nominal path. The path
  // actually used comes back from writeSnapshot through path.
  const std::string nominalPath = video_recorder::time::makeSnapshotPath(base.path, time);
  std::string path;
  const video_recorder::snapshot::SnapshotWriteResult written =
      video_recorder::snapshot::writeSnapshot(base.path, time, bgr,
                                              makeSnapshotMetadata(*picture, id, nominalPath, time),
                                              snapshot_jpeg_quality_, &path);
  if (!written.ok) {
    response->success = false;
    response->message = written.error.empty()
                            ? "Impossible d'écrire " + (path.empty() ? nominalPath : path)
                            : written.error;
    return;
  }
  std::string error;
  // The image is already on disk, so a timestamp that cannot be set is logged and the request
  // still succeeds.
  if (!video_recorder::time::applyFileTimestamp(path, time, &error)) {
    RCLCPP_WARN(get_logger(), "[RecorderNode] failed to set timestamp on snapshot %s: %s",
                path.c_str(), error.c_str());
  }
  debugLog("Snapshot :" + path);
  response->success = true;
  response->message = path;
}

// May block the caller, first in klvOfPicture and then in the retries for the "Stanag" payload.
// The identity is the camera name from the metadata, else its index, else the last part of the
// node's namespace.
video_recorder::snapshot::SnapshotMetadata VideoDiskRecorderNode::makeSnapshotMetadata(
    const vision::VisionPicture& picture, uint64_t id, const std::string& path, TimePoint time) {
  std::string identity = get_namespace();
  // "/site/cam2" becomes "site/cam2", then "cam2". For "/" the search finds nothing and returns
  // npos, so erase clears the whole string and "camera" is used.
  identity.erase(0, identity.find_first_not_of('/'));
  const size_t slash = identity.rfind('/');
  if (slash != std::string::npos) identity.erase(0, slash + 1);
  if (identity.empty()) identity = "camera";
  if (picture.hasBaseMetadata()) {
    const vision::VisionPicture::BaseMetadata metadata = picture.baseMetadata();
    const std::optional<std::string> name = metadata.getString(Keys::kCameraName);
    // An empty name counts as absent and falls through to the index, where 3 gives "camera3".
    if (name && !name->empty()) {
      identity = *name;
    } else if (const std::optional<int32_t> index = metadata.getInt32(Keys::kCameraIndex)) {
      identity = "camera" + std::to_string(*index);
    }
  }

  video_recorder::snapshot::SnapshotMetadata out;
  out.cameraId = identity;
  out.cameraName = identity;
  out.createdAt = isoUtcMilliseconds(time);
  out.imagePath = path;
  out.framePtsMs = picture.getTimestamp() / 1000000;
  // The KLV time is copied from the picture's and not read from the packet, hence the zero delta.
  out.klvPtsMs = out.framePtsMs;
  out.ptsDeltaMs = 0;
  // klvOfPicture may return null; klvPacket then stays empty and the decoding is skipped.
  if (const KlvPacket klv = klvOfPicture(picture.getTimestamp())) out.klvPacket = *klv;
  if (!out.klvPacket.empty()) {
    SwJsonObject fields;
    for (const auto& [name, value] : klvDecoder_.decode(out.klvPacket)) fields[name] = value;
    SwJsonDocument document;
    document.setObject(fields);
    out.stanagJson = document.toJson(false).toStdString();
  }
  // Used when the packet gave no JSON. An id of 0 skips the lookup.
  if (out.stanagJson.empty() && id != 0) {
    // A failed attempt is followed by a sleep, the last one too: five of 10 ms add about 50 ms
    // before stanagJson is left empty.
    for (int attempt = 0; attempt < kStanagAttempts; ++attempt) {
      const SwAny payload = contracts_.readFramePayload(id, "Stanag");
      if (payload.isValid()) {
        out.stanagJson = payload.toString(6).toStdString();
        break;
      }
      std::this_thread::sleep_for(kStanagRetryDelay);
    }
  }
  return out;
}

VideoDiskRecorderNode::KlvPacket VideoDiskRecorderNode::klvOfPicture(uint64_t stamp) {
  std::unique_lock<std::mutex> lock(klvMutex_);
  // A producer that names no picture: the latest packet, as nothing better is known.
  if (newestKlvStamp_ == 0 || stamp == 0) return latestKlv_;
  // Searches from the newest packet back and needs klvMutex_ held, as onKlv changes the list. The
  // returned pointer keeps the packet alive after onKlv drops it from the list.
  const auto find = [&]() -> KlvPacket {
    for (auto it = recentKlv_.rbegin(); it != recentKlv_.rend(); ++it) {
      if (it->first == stamp) return it->second;
    }
    return nullptr;
  };
  // The packet may not have come yet: wait while the producer, going in picture order, has not
  // reached this picture.
  const auto mayStillCome = [&] {
    // For a picture at 5000000000 ns, a newest packet at 4900000000 is worth waiting for, while
    // one at 3900000000 is 1.1 s behind and ends the wait. The order test comes before the
    // subtraction because unsigned values would wrap.
    return newestKlvStamp_ != 0 && newestKlvStamp_ < stamp &&
           stamp - newestKlvStamp_ < kKlvSilentNs;
  };
  KlvPacket found = find();
  // Fixed before the loop, so packets of other pictures wake the wait without extending it.
  const auto deadline = std::chrono::steady_clock::now() + kPictureKlvWait;
  // wait_until releases klvMutex_ while it sleeps; onKlv needs that mutex to store the packet.
  while (!found && mayStillCome() &&
         klvArrived_.wait_until(lock, deadline) != std::cv_status::timeout) {
    found = find();
  }
  // A timeout leaves the loop without searching, so this last look catches a packet stored at that
  // very moment.
  return found ? found : find();
}

// ---- recording names and file times ---------------------------------------------------------

TimePoint VideoDiskRecorderNode::recordingStartTimeFromInput() {
  PictureConstPtr picture;
  uint64_t id = 0;
  // Waits for a new frame even if latestPicture_ holds one, so the start time comes from a picture
  // arriving now.
  if (!waitForOneFrame(picture, id, kFrameWaitMs)) {
    RCLCPP_WARN(get_logger(),
                "[RecorderNode] no frame available to timestamp recording; "
                "falling back to system clock");
    return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now());
  }
  // An invalid time is not used: both this case and a missing frame end with the system clock, so
  // the caller gets a time either way.
  const auto [time, valid] = video_recorder::time::pictureUtcTime(*picture);
  if (valid) return time;
  RCLCPP_WARN(get_logger(),
              "[RecorderNode] frame id=%lu has no valid UTC metadata; falling back to system clock",
              static_cast<unsigned long>(id));
  return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now());
}

void VideoDiskRecorderNode::updateRecordingFileTimestamps() {
  // Without a known start time there is nothing to derive the segment times from, and the files
  // are left as they are.
  if (!recordingStartTime_) return;
  const std::vector<video_recorder::time::RecordingFile> files =
      video_recorder::time::applySegmentTimestamps(
          currentPrefix_, *recordingStartTime_, recordingSplitSeconds_,
          [this](const std::string& path, const std::string& error) {
            RCLCPP_WARN(get_logger(), "[RecorderNode] failed to set timestamp on %s: %s",
                        path.c_str(), error.c_str());
          });
  // When no file is found, lastFile_ keeps its previous value; back() must not be called on an
  // empty vector.
  if (!files.empty()) lastFile_ = files.back().path.string();
}
