/*
 * Drives one camera through device messages and keeps the state of its snapshots. Zoom requests go
 * out through the publish callback, while lens values come back from a telemetry cache, so zoom
 * percentages need the lens range to be known there. A picture series is started once and then
 * carried on by a caller that polls serviceImageCapture, with nextCaptureDue telling when. New
 * pictures are found by counting files in the snapshot folder; a rise in the count becomes a range
 * of indices that nextImageToAnnounce hands out one at a time.
 */
#include "mavlink_manager/camera_component.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "mavlink_manager/numeric.hpp"

namespace mavlink_manager {

namespace {
constexpr uint16_t kCameraController = 0xA0;
constexpr auto kCaptureBusy = std::chrono::milliseconds(750);
// Shortest time between two recounts. Twice this value, 2 s, is also the age a folder time must
// reach before it is relied on to reveal later changes.
constexpr auto kRecountPeriod = std::chrono::seconds(1);

// Capped far beyond any real series (about 31 years) so that adding it to a time point
// cannot overflow.
bool isPictureExtension(const char* dot) {
  // At most four characters go into a zeroed buffer of six, so the text stays terminated for
  // strcmp.
  char ext[6] = {};
  const size_t n = std::strlen(dot + 1);
  if (n == 0 || n > 4) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    ext[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(dot[1 + i])));
  }
  for (const char* known : {"png", "jpg", "jpeg", "bmp", "tif", "tiff"}) {
    if (std::strcmp(ext, known) == 0) {
      return true;
    }
  }
  return false;
}

// Computed in double and limited to 1e18 ns, which still fits int64_t; 2.5 s becomes 2500000000
// ns.
std::chrono::nanoseconds intervalNs(float seconds) {
  constexpr double kMaxNs = 1e18;
  return std::chrono::nanoseconds(
      saturatingCast<int64_t>(std::min(static_cast<double>(seconds) * 1e9, kMaxNs)));
}
}  // namespace

CameraComponent::CameraComponent(DevicePublisher publisher, DeviceMessageCacheView* cacheView,
                                 Settings s)
    : publish(std::move(publisher)),
      componentId(s.componentId),
      cameraName(std::move(s.cameraName)),
      cameraIndex(s.cameraIndex),
      streamId(s.streamId),
      streamName(std::move(s.streamName)),
      cache(cacheView) {}

// With percentOfRange, 0 is the wide end and 100 the tele end, spread evenly over the angle:
// between 60 degrees wide and 2 tele, 50 gives 60 - 0.5 * 58 = 31 degrees. Otherwise the value is
// sent as the field of view itself.
bool CameraComponent::setZoomPosition(float value, bool percentOfRange) const {
  float fov = value;
  if (percentOfRange) {
    const auto range = fovRange();
    // The range test is negated so that NaN, for which both comparisons are false, is refused too.
    if (!range || !(value >= 0.0F && value <= 100.0F)) {
      return false;
    }
    fov = range->wideDeg - value / 100.0F * (range->wideDeg - range->teleDeg);
  }
  return device_msg::publish(publish, kCameraController, 5,
                             {{"camId", SwAny::from(static_cast<float>(cameraIndex))},
                              {"zoomPosition", SwAny::from(fov)}});
}

// Moves ten percentage points from the level in the telemetry. From 95 it goes to 100, since
// setZoomPosition refuses anything above that.
bool CameraComponent::setZoomStep(bool zoomIn) const {
  const float level = zoomLevelPercent();
  if (!std::isfinite(level)) {
    return false;
  }
  return setZoomPosition(std::clamp(level + (zoomIn ? 10.0F : -10.0F), 0.0F, 100.0F), true);
}

bool CameraComponent::setZoomVelocity(float velocityPercent, float timeoutS) const {
  const float v =
      std::isnan(velocityPercent) ? velocityPercent : std::clamp(velocityPercent, -100.0F, 100.0F);
  return device_msg::publish(publish, kCameraController, 6,
                             {{"camId", SwAny::from(static_cast<float>(cameraIndex))},
                              {"zoomVelocity", SwAny::from(v)},
                              {"timeout", SwAny::from(timeoutS)}});
}

std::optional<CameraComponent::ZoomStatus> CameraComponent::zoomStatus(
    std::chrono::milliseconds maxAge) const {
  const float nan = std::nanf("");
  // Each field starts as unknown, NaN or 255, and keeps that if the cache lacks it. The optional
  // is filled even without a cache, so callers must test the fields.
  ZoomStatus s{nan, 255, nan, nan};
  if (cache) {
    const uint16_t dev = telemetryDeviceId();
    s.fieldOfView = getCachedValue<float>(*cache, dev, 128, "fieldOfView", maxAge).value_or(nan);
    s.opticalZoomLevel =
        getCachedValue<uint8_t>(*cache, dev, 128, "opticalZoomLevel", maxAge).value_or(255);
    s.digitalZoomLevel =
        getCachedValue<float>(*cache, dev, 128, "digitalZoomLevel", maxAge).value_or(nan);
    s.zoomRatio = getCachedValue<float>(*cache, dev, 128, "zoomRatio", maxAge).value_or(nan);
  }
  return s;
}

// Gives a range only if 0 < tele < wide < 360. zoomLevelPercent divides by wide minus tele, which
// this keeps above zero.
std::optional<CameraComponent::FovRange> CameraComponent::fovRange() const {
  if (!cache) {
    return std::nullopt;
  }
  const uint16_t dev = telemetryDeviceId();
  const auto tele =
      getCachedValue<float>(*cache, dev, 128, "teleFieldOfView", std::chrono::milliseconds(0));
  const auto wide =
      getCachedValue<float>(*cache, dev, 128, "wideFieldOfView", std::chrono::milliseconds(0));
  // A range the lens cannot have (not finite, not positive, wide not wider) is no range.
  if (!tele || !wide || !std::isfinite(*tele) || !std::isfinite(*wide) || *tele <= 0.0F ||
      *wide <= *tele || *wide >= 360.0F) {
    return std::nullopt;
  }
  return FovRange{*tele, *wide};
}

// Inverse of the percentage in setZoomPosition: 31 degrees between 60 and 2 gives 29 / 58, so 50.
// NaN means the range or the present angle is unknown.
float CameraComponent::zoomLevelPercent() const {
  const auto range = fovRange();
  const auto status = zoomStatus(std::chrono::milliseconds(0));
  if (!range || !status || !std::isfinite(status->fieldOfView)) {
    return std::nanf("");
  }
  const float level = (range->wideDeg - status->fieldOfView) / (range->wideDeg - range->teleDeg);
  return std::clamp(level * 100.0F, 0.0F, 100.0F);
}

// Fires the trigger and moves the series on by one. startImageCapture holds the mutex during this
// call, so the trigger must not call a method that locks it.
void CameraComponent::takePicture_(SteadyTime now) const {
  captureTrigger();
  captureBusyUntil = now + kCaptureBusy;
  if (!captureActive) {
    return;
  }
  if (captureUnlimited) {
    // Timed from now rather than from the time the picture was due, so a late call shifts the
    // series instead of causing a burst.
    nextCaptureAt = now + intervalNs(captureIntervalS);
    return;
  }
  // Testing for zero first keeps the unsigned counter from wrapping. A series of three counts 3,
  // 2, 1 and ends at 0 with its third picture.
  if (capturesRemaining == 0 || --capturesRemaining == 0) {
    captureActive = false;
    captureIntervalS = 0;
    nextCaptureAt = SteadyTime{};
  } else {
    nextCaptureAt = now + intervalNs(captureIntervalS);
  }
}

// An interval above zero starts a series, endless if totalImages is 0; an interval of zero takes a
// single picture and needs a total of 1. The first picture is triggered before this returns. False
// means nothing was triggered.
bool CameraComponent::startImageCapture(float intervalS, uint32_t totalImages, uint32_t sequence,
                                        SteadyTime now) const {
  if (!std::isfinite(intervalS) || intervalS < 0) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (!captureTrigger) {
    return false;
  }
  if (intervalS > 0) {
    // All of this must be set before takePicture_, which counts the first picture and schedules
    // the second from it.
    captureActive = true;
    captureUnlimited = totalImages == 0;
    capturesRemaining = totalImages;
    // Forgetting the sequence lets a single shot after this series use an earlier number again.
    lastCaptureSequence = 0;
    nextCaptureAt = now;
    captureIntervalS = intervalS;
    takePicture_(now);
    return true;
  }
  if (totalImages != 1) {
    return false;
  }
  // A repeated command with the same non-zero sequence succeeds without a second picture; 0
  // switches this check off.
  if (sequence != 0 && sequence == lastCaptureSequence) {
    return true;
  }
  // A single shot ends a running series; with captureActive false, takePicture_ schedules nothing.
  captureActive = captureUnlimited = false;
  captureIntervalS = 0;
  capturesRemaining = 0;
  takePicture_(now);
  lastCaptureSequence = sequence;
  return true;
}

void CameraComponent::serviceImageCapture(SteadyTime now) const {
  if (captureActive && captureTrigger && now >= nextCaptureAt) {
    takePicture_(now);
  }
}

void CameraComponent::stopImageCapture() const {
  std::lock_guard<std::mutex> lock(mutex);
  captureActive = captureUnlimited = false;
  captureIntervalS = 0;
  capturesRemaining = 0;
  nextCaptureAt = SteadyTime{};
}

std::optional<CameraComponent::SteadyTime> CameraComponent::nextCaptureDue() const {
  std::lock_guard<std::mutex> lock(mutex);
  if (!captureActive || !captureTrigger) {
    return std::nullopt;
  }
  return nextCaptureAt;
}

// Strips the file name prefix: "/data/snap_" gives "/data", "/data/" is the folder itself, and a
// bare "snap_" means the current directory.
std::filesystem::path CameraComponent::pictureDirectory(const std::string& basePath) {
  const std::filesystem::path path(basePath.empty() ? std::string("/tmp/snap_") : basePath);
  if (!path.has_filename()) {
    return path;
  }
  const std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// A count younger than two seconds is reused. A new count leaves reportedImageCount alone, so
// recountImages_ can still announce the increase.
int32_t CameraComponent::currentImageCount(SteadyTime now) const {
  const bool fresh = imageCountPrimed && now - lastImageCountAt < std::chrono::seconds(2);
  if (!fresh) {
    imageCount = countCapturedImagesForBasePath(pictureBasePath);
  }
  return imageCount;
}

void CameraComponent::setPictureBasePath(const std::string& basePath, SteadyTime now) {
  std::lock_guard<std::mutex> lock(mutex);
  pictureBasePath = basePath;
  // The time is read before counting: a picture landing in between changes it again and is found
  // by the next recount. The other order could hide that picture.
  recordFolderTime_();
  const int32_t count = countCapturedImagesForBasePath(basePath);
  imageCount = count;
  reportedImageCount = count;
  lastImageCountAt = now;
  imageCountPrimed = true;
}

void CameraComponent::recordFolderTime_() const {
  std::error_code ec;
  const auto folderTime = std::filesystem::last_write_time(pictureDirectory(pictureBasePath), ec);
  // A time this recent may not yet tell later changes apart (coarse file system clocks): such a
  // folder is listed again next time.
  if (ec || std::filesystem::file_time_type::clock::now() - folderTime < kRecountPeriod * 2) {
    countedFolderTime.reset();
  } else {
    countedFolderTime = folderTime;
  }
}

// The range is inclusive, so 4 to 4 is one picture. False means an empty range or a full queue.
bool CameraComponent::queueImagesCaptured(int32_t first, int32_t last, uint32_t timeBootMs) {
  if (last < first || pendingImages_.size() >= kMaxPendingImageRanges) {
    return false;
  }
  pendingImages_.push_back({first, last, timeBootMs});
  return true;
}

void CameraComponent::recountImages_(uint32_t nowMs, SteadyTime now) {
  // A folder of thousands of pictures costs milliseconds to list: at most once a second.
  if (imageCountPrimed && now - lastImageCountAt < kRecountPeriod) {
    return;
  }
  lastImageCountAt = now;
  // Adding or removing a picture changes the folder's time; an unchanged folder keeps its count
  // without being listed.
  const auto previous = countedFolderTime;
  recordFolderTime_();
  const bool unchanged =
      imageCountPrimed && previous && countedFolderTime && *previous == *countedFolderTime;
  const int32_t count = unchanged ? imageCount : countCapturedImagesForBasePath(pictureBasePath);
  imageCount = count;
  if (!imageCountPrimed) {
    reportedImageCount = count;
    imageCountPrimed = true;
  } else if (count < reportedImageCount) {
    reportedImageCount = count;
  } else if (count > reportedImageCount) {
    // Indices start at 0, so a rise from 5 to 8 pictures queues 5..7. A range that follows on
    // directly with the same boot time extends the last one.
    const int32_t first = reportedImageCount;
    if (!pendingImages_.empty() && pendingImages_.back().last + 1 == first &&
        pendingImages_.back().timeBootMs == nowMs) {
      pendingImages_.back().last = count - 1;
    } else {
      pendingImages_.push_back({first, count - 1, nowMs});
    }
    reportedImageCount = count;
  }
}

std::optional<int32_t> CameraComponent::nextImageToAnnounce(uint32_t nowMs, SteadyTime now) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    recountImages_(nowMs, now);
  }
  // One per pace; compared as an elapsed time, so the clock's wrap does not matter.
  if (pendingImages_.empty() ||
      (announcementPaced_ && nowMs - lastAnnouncementMs_ < kImageCapturedPaceMs)) {
    return std::nullopt;
  }
  PendingImages& r = pendingImages_.front();
  // Copied first, because pop_front leaves r dangling.
  const int32_t index = r.next;
  if (r.next >= r.last) {
    pendingImages_.pop_front();
  } else {
    ++r.next;
  }
  announcementPaced_ = true;
  lastAnnouncementMs_ = nowMs;
  return index;
}

// Gives the boot time at which the next index may go out. Unsigned subtraction survives the wrap:
// from 4294967290 to 10 is 16 ms.
std::optional<uint32_t> CameraComponent::nextAnnouncementMs(uint32_t nowMs) const {
  if (pendingImages_.empty()) {
    return std::nullopt;
  }
  return announcementPaced_ && nowMs - lastAnnouncementMs_ < kImageCapturedPaceMs
             ? lastAnnouncementMs_ + kImageCapturedPaceMs
             : nowMs;
}

std::optional<PictureRecord> CameraComponent::capturedPicture(int32_t index) {
  const std::vector<std::string>& names = pictureListing_();
  if (index < 0 || static_cast<size_t>(index) >= names.size()) {
    return std::nullopt;
  }
  return readPictureRecord(names[static_cast<size_t>(index)]);
}

// The reference points into listing_, and the next call may replace the names behind it.
const std::vector<std::string>& CameraComponent::pictureListing_() {
  std::string base;
  {
    std::lock_guard<std::mutex> lock(mutex);
    base = pictureBasePath;
  }
  std::error_code ec;
  const auto folderTime = std::filesystem::last_write_time(pictureDirectory(base), ec);
  // An unchanged folder keeps its listing; a time this recent may not tell later changes apart
  // (coarse file system clocks), so such a folder is listed again.
  const bool settled =
      !ec && std::filesystem::file_time_type::clock::now() - folderTime >= kRecountPeriod * 2;
  if (!(listing_.folderTime && settled && *listing_.folderTime == folderTime &&
        listing_.basePath == base)) {
    listing_.names = listCapturedImages(base);
    listing_.basePath = base;
    listing_.folderTime = settled ? std::optional(folderTime) : std::nullopt;
  }
  return listing_.names;
}

// The visitor returns false at the largest int32_t, which ends the walk before the count can
// overflow.
int32_t CameraComponent::countCapturedImagesForBasePath(const std::string& basePath) {
  int32_t count = 0;
  visitCapturedImages(
      basePath, [&count](const char*) { return ++count < std::numeric_limits<int32_t>::max(); });
  return count;
}

// Calls visit for matching names in directory order until it returns false; a folder that cannot
// be opened yields none. The name belongs to readdir, so visit must copy what it wants to keep.
void CameraComponent::visitCapturedImages(const std::string& basePath,
                                          const std::function<bool(const char*)>& visit) {
  const std::filesystem::path path(basePath.empty() ? std::string("/tmp/snap_") : basePath);
  const std::string dir = pictureDirectory(basePath).string();
  const std::string prefix = path.has_filename() ? path.filename().string() : std::string();
  // readdir directly: a snapshot folder may hold tens of thousands of files, and the entry
  // type from the directory saves a stat per file.
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) {
      continue;
    }
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name || !isPictureExtension(dot)) {
      continue;
    }
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // Flags of 0 follow links, so a link to a regular file counts and a dangling one does not.
      struct stat st {};
      regular = ::fstatat(::dirfd(d), name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    if (regular && !visit(name)) {
      break;
    }
  }
  ::closedir(d);
}

DayCameraComponent::DayCameraComponent(DevicePublisher publisher, DeviceMessageCacheView* cacheView)
    : CameraComponent(std::move(publisher), cacheView, {100, "daycam", 0, 1, "DayCam Stream"}) {}

NightCameraComponent::NightCameraComponent(DevicePublisher publisher,
                                           DeviceMessageCacheView* cacheView)
    : CameraComponent(std::move(publisher), cacheView, {101, "ircam", 1, 2, "IRCam Stream"}) {}

// A field without a cached value holds the largest number of its type, which is 127 for the signed
// brightness.
std::optional<NightCameraComponent::NightImageConfig> NightCameraComponent::nightImageConfig(
    std::chrono::milliseconds maxAge) const {
  NightImageConfig c{255, 127, 255, 65535, 65535, 255};
  if (cache) {
    c.mode = getCachedValue<uint8_t>(*cache, 162, 130, "mode", maxAge).value_or(255);
    c.brightness = getCachedValue<int8_t>(*cache, 162, 130, "brightness", maxAge).value_or(127);
    c.contrast = getCachedValue<uint8_t>(*cache, 162, 130, "contrast", maxAge).value_or(255);
    c.enhancedContrast =
        getCachedValue<uint16_t>(*cache, 162, 130, "enhancedContrast", maxAge).value_or(65535);
    c.dismiss = getCachedValue<uint16_t>(*cache, 162, 130, "dismiss", maxAge).value_or(65535);
    c.camId = getCachedValue<uint8_t>(*cache, 162, 130, "camId", maxAge).value_or(255);
  }
  return c;
}

// Non-finite values are left out, so brightness 10 with NaN elsewhere sends one message. False if
// no value is finite, no publisher is set or publishing fails.
bool NightCameraComponent::setImageConfig(float mode, float brightness, float contrast,
                                          float enhancedContrast, float dismiss) const {
  device_linker::msg::DeviceMessageArray array;
  const std::pair<const char*, float> fields[] = {{"mode", mode},
                                                  {"brightness", brightness},
                                                  {"contrast", contrast},
                                                  {"enhancedContrast", enhancedContrast},
                                                  {"dismiss", dismiss}};
  for (const auto& [key, value] : fields) {
    if (std::isfinite(value)) {
      array.messages.push_back(device_msg::make(162, 2, key, SwAny::from(value)));
    }
  }
  if (array.messages.empty() || !publish) {
    return false;
  }
  return publish(array);
}

}  // namespace mavlink_manager
