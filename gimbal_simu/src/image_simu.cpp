/*
 * Produces one camera's picture stream on its own thread. For each frame it takes a picture from a
 * rendered panorama, a media file or a V4L device, or draws a synthetic pattern, then stamps it,
 * attaches the pose as metadata, stores it in a registry and publishes only its id. The
 * configuration and the publisher are shared with callers under separate mutexes, and the thread
 * works on a copy of the configuration for each frame. The source objects are used without a lock
 * by that thread, which is why stop() joins it before they are released.
 */
#include "gimbal_simu/image_simu.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "ament_index_cpp/get_package_share_directory.hpp"
#include "gimbal_simu/pixel_time_code.hpp"
#include "gimbal_simu/stanag_replay_source.hpp"
#include "media_backend/MediaFileFrameSource.hpp"
#include "media_backend/StillImageFrameSource.hpp"
#include "media_backend/V4l2FrameSource.hpp"
#include "node_utility/ThreadName.hpp"
#include "rclcpp/logging.hpp"
#include "vision/PanoramaRenderer.hpp"
#include "vision/TestCardMark.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace gimbal_simu {

namespace {

constexpr double kImageRadToDeg = 57.29577951308232;
constexpr double kImageDegToRad = 3.14159265358979323846 / 180.0;
// Sources are retried at frame rate, so without these limits a missing one would log at every
// frame: at 30 fps, 5 s stands for 150 attempts.
constexpr int64_t kSourceWarnMs = 5000;
constexpr int64_t kCaptureWarnMs = 2000;
// Also bounds how long a disabled stream takes to notice that it was enabled or stopped.
constexpr auto kDisabledIdle = std::chrono::milliseconds(100);

// The casts to unsigned char matter: isspace is undefined for negative values, which a plain char
// may hold for bytes above 127.
std::string trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A value that is not a number takes the setting's default; the others are clamped.
double sanitize(double value, double lo, double hi, double fallback) {
  if (!std::isfinite(value)) return fallback;
  return std::clamp(value, lo, hi);
}

// NV12 stores colour at half resolution in both directions, so both sizes must be even. Odd sizes
// round down: 1081 gives 1080, and 1 is first raised to 2.
int evenSize(int32_t value) {
  return std::clamp<int32_t>(value, 2, 8192) & ~1;
}

// The comparison is case-sensitive; callers lower the pattern first.
bool isMediaPattern(const std::string& pattern) {
  return pattern == "file" || pattern == "media" || pattern == "record";
}

// Waits about one frame period within the given bounds: with 5 and 40, 30 fps gives 33 ms and 10
// fps is held to 40 ms. The negated comparison sends NaN to the upper bound as well.
int64_t captureTimeoutMs(double fps, int64_t lo, int64_t hi) {
  if (!(fps >= 0.1)) return hi;
  return std::clamp<int64_t>(std::lround(1000.0 / fps), lo, hi);
}

}  // namespace

ImageSimu::ImageSimu(rclcpp_lifecycle::LifecycleNode& node, const ImageSimuConfig& config,
                     ViewStateProvider view_provider, ReplayHook replay_hook)
    : node_(node), view_provider_(std::move(view_provider)), replay_hook_(std::move(replay_hook)) {
  // The publisher is still null here, so this first call also creates it. No frame is produced
  // until start().
  configure(config);
}

// The thread must have ended before the sources are destroyed, since it uses them without a lock.
ImageSimu::~ImageSimu() {
  stop();
  replay_source_.reset();
  media_source_.reset();
  v4l_source_.reset();
  still_source_.reset();
  panorama_renderer_.reset();
  std::lock_guard<std::mutex> lock(publisher_mutex_);
  publisher_.reset();
}

void ImageSimu::start() {
  bool expected = false;
  // A second start() on a running stream does nothing, so there is never more than one thread on
  // the sources.
  if (!running_.compare_exchange_strong(expected, true)) return;
  thread_ = std::thread([this] {
    node_utility::nameCurrentThread("sim/" + config().name);
    run();
  });
}

// Waits for the frame in progress and at most one sleep slice. It must not be called from the view
// provider or the replay hook, which run on the thread being joined. Calling it again is harmless.
void ImageSimu::stop() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
  releaseV4lSource();
  releaseMediaFileSource();
  releaseReplaySource();
}

// May be called while the stream runs: the thread picks up the new settings at its next frame, and
// the frame in progress finishes with the old ones.
void ImageSimu::configure(const ImageSimuConfig& config) {
  const ImageSimuConfig next = sanitizeConfig(config);
  ImageSimuConfig previous;
  {
    // Old and new settings are exchanged in one locked step, so the comparison that follows sees
    // exactly what was replaced.
    std::lock_guard<std::mutex> lock(config_mutex_);
    previous = std::move(config_);
    config_ = next;
  }
  rebuildPublisherIfNeeded(previous, next);
}

ImageSimuConfig ImageSimu::config() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return config_;
}

// The rest of the code relies on this: even sizes, a frame rate of at least 0.1 so that the period
// is finite, a lower-case pattern, and names that are not empty.
ImageSimuConfig ImageSimu::sanitizeConfig(ImageSimuConfig c) {
  c.name = trim(c.name);
  if (c.name.empty()) c.name = "image";
  c.source_namespace = normalizeNamespace(c.source_namespace);
  c.topic = trim(c.topic);
  c.pattern = lower(trim(c.pattern));
  if (c.pattern.empty()) c.pattern = "bars";
  c.width = evenSize(c.width);
  c.height = evenSize(c.height);
  c.fps = sanitize(c.fps, 0.1, 240.0, 30.0);
  c.camera_name = trim(c.camera_name);
  // Comes after the name was trimmed and defaulted, so the camera name cannot end up empty.
  if (c.camera_name.empty()) c.camera_name = c.name;
  c.panorama_path = trim(c.panorama_path);
  c.v4l_device_path = trim(c.v4l_device_path);
  c.media_path = trim(c.media_path);
  c.fallback_hfov_deg = sanitize(c.fallback_hfov_deg, 1.0, 170.0, 60.0);
  c.panorama_pan_sweep_deg = sanitize(c.panorama_pan_sweep_deg, 1.0, 36000.0, 360.0);
  c.pan_offset_deg = sanitize(c.pan_offset_deg, -360.0, 360.0, 0.0);
  c.tilt_offset_deg = sanitize(c.tilt_offset_deg, -180.0, 180.0, 0.0);
  return c;
}

// Brings a namespace to one spelling, because it selects the registry in which subscribers look up
// the ids: " cam/eo// " becomes "/cam/eo", and an empty text becomes "/".
std::string ImageSimu::normalizeNamespace(const std::string& text) {
  std::string ns = trim(text);
  if (ns.empty() || ns == "/") return "/";
  if (ns.front() != '/') ns.insert(ns.begin(), '/');
  while (ns.size() > 1 && ns.back() == '/') ns.pop_back();
  return ns;
}

bool ImageSimu::hasTopicName(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") != std::string::npos;
}

int64_t ImageSimu::steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t ImageSimu::systemNowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()) /
         1000u;
}

// The two angles are linked through the tangents of their halves, scaled by the picture's shape:
// 60° at 1920x1080 gives 0.577 x 0.5625 = 0.325, so about 36°, not the 33.75° of a plain ratio.
double ImageSimu::verticalFovDeg(double hfov_deg, int width, int height) {
  double t = 0.0;
  if (!(hfov_deg >= 1.0)) {
    // The tangent of 0.5°, half the lower limit of 1°. NaN ends up here too. The constant in the
    // next branch is the tangent of 85°, half of the 170° limit.
    t = 0.00872686779075879;
  } else if (hfov_deg > 170.0) {
    t = 11.430052302761348;
  } else {
    t = std::tan(hfov_deg * kImageDegToRad / 2.0);
  }
  return 2.0 * std::atan(height * t / width) * kImageRadToDeg;
}

// Keeps frames on a fixed grid but drops the backlog when more than a period late. With a period
// of 33 ms and a last deadline at 0, now = 40 gives 33, so the next frame is due at once; now =
// 100 gives 133, and no burst follows.
int64_t ImageSimu::nextDeadlineNs(int64_t next, int64_t now, int64_t period) {
  next += period;
  if (now - period > next) next = now + period;
  return next;
}

// True means keep silent. Returning false also starts a new quiet period, so call it only when the
// message will really be logged.
bool ImageSimu::throttled(Throttle& slot, int64_t period_ms) {
  // Steady time: a wall clock set back would silence the warning until it caught up.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // The used flag lets the first warning through whatever the clock reads.
  if (slot.used && now - slot.last_ns < period_ms * 1'000'000) return true;
  slot.used = true;
  slot.last_ns = now;
  return false;
}

// Without a provider the structure's own defaults are returned. Otherwise an unusable field of
// view takes the configured fallback, and the result is kept within 1° to 170°, where its tangent
// is usable.
ImageSimuViewState ImageSimu::currentViewState(const ImageSimuConfig& config) const {
  ImageSimuViewState view;
  if (!view_provider_) return view;
  view = view_provider_();
  if (!std::isfinite(view.hfov_deg) || view.hfov_deg <= 0.0)
    view.hfov_deg = config.fallback_hfov_deg;
  view.hfov_deg = std::clamp(view.hfov_deg, 1.0, 170.0);
  return view;
}

std::shared_ptr<rclcpp::Publisher<ImageSimu::IdMessage>> ImageSimu::createPublisher(
    const std::string& topic) {
  // A blank topic gives no publisher, which publishFrame treats as publication switched off.
  if (!hasTopicName(topic)) return nullptr;
  // Published through the plain publisher interface: the node is never activated.
  return node_.create_publisher<IdMessage>(topic, rclcpp::QoS(rclcpp::KeepLast(4)).best_effort());
}

// The new publisher is created outside the lock, so the frame thread is not kept waiting. A change
// of namespace alone needs no new publisher, since it is read at each frame.
void ImageSimu::rebuildPublisherIfNeeded(const ImageSimuConfig& previous,
                                         const ImageSimuConfig& next) {
  {
    std::lock_guard<std::mutex> lock(publisher_mutex_);
    if (previous.topic == next.topic && publisher_) return;
  }
  auto publisher = createPublisher(next.topic);
  // Noted before the swap, after which this variable holds the old publisher. The old one is let
  // go when the function returns, outside the lock.
  const bool created = publisher != nullptr;
  {
    std::lock_guard<std::mutex> lock(publisher_mutex_);
    std::swap(publisher_, publisher);
  }
  if (created) {
    RCLCPP_INFO(node_.get_logger(),
                "[ImageSimu:%s] publishing ids on '%s' for registry namespace '%s'",
                next.name.c_str(), next.topic.c_str(), next.source_namespace.c_str());
  } else {
    RCLCPP_WARN(node_.get_logger(), "[ImageSimu:%s] topic is empty: image publication disabled",
                next.name.c_str());
  }
}

void ImageSimu::run() {
  int64_t next = steadyNowNs();
  while (running_.load()) {
    const ImageSimuConfig config = this->config();
    // A disabled stream gives up its device and files and starts its schedule afresh when it is
    // enabled again.
    if (!config.enabled) {
      releaseV4lSource();
      releaseMediaFileSource();
      releaseReplaySource();
      std::this_thread::sleep_for(kDisabledIdle);
      next = steadyNowNs();
      continue;
    }
    const auto period = static_cast<int64_t>((1.0 / config.fps) * 1e9);
    publishFrame(config);
    // Counted from the previous deadline, not from now, so the time spent on the frame is part of
    // the period and does not lengthen it.
    next = nextDeadlineNs(next, steadyNowNs(), period);
    // Sleeps in slices so that stop() is not held up by a slow rate (one frame per 10 s).
    while (running_.load()) {
      const int64_t remaining = next - steadyNowNs();
      if (remaining <= 0) break;
      std::this_thread::sleep_for(
          std::chrono::nanoseconds(std::min<int64_t>(remaining, 50'000'000)));
    }
  }
  releaseV4lSource();
  releaseMediaFileSource();
  releaseReplaySource();
}

// Makes and publishes one frame, or returns without publishing when there is no topic, no camera
// power or a source that is only late. The order matters: pose first, then picture, stamp, replay
// data, metadata, registry and last the id.
void ImageSimu::publishFrame(const ImageSimuConfig& config) {
  std::shared_ptr<rclcpp::Publisher<IdMessage>> publisher;
  {
    std::lock_guard<std::mutex> lock(publisher_mutex_);
    // The copied pointer keeps this publisher alive to the end of the frame even if configure()
    // replaces it meanwhile.
    publisher = publisher_;
  }
  if (!publisher) {
    releaseV4lSource();
    releaseMediaFileSource();
    return;
  }
  const int w = evenSize(config.width);
  const int h = evenSize(config.height);
  const uint64_t frame_index = frame_counter_.load();
  ImageSimuViewState view = currentViewState(config);
  // A camera without power sends nothing, not even a pattern. Since the sources are dropped, a
  // media file starts over when power returns.
  if (!view.camera_powered) {
    releaseV4lSource();
    releaseMediaFileSource();
    releaseReplaySource();
    return;
  }

  const std::string pattern = lower(config.pattern);
  const bool media = isMediaPattern(pattern);
  // A rendered picture shows the scene as it stood when its frame was due: it is stamped then,
  // not once the render is done (about 20 ms a frame at 1080p while the gimbal pans), as a
  // camera stamps its exposure. A captured frame (file, device) is stamped when it came.
  const bool rendered = !media && pattern != "v4l";
  int64_t dueSteadyNs = steadyNowNs();
  uint64_t dueUtcUs = systemNowUs();
  // The scene is that of the last physics step, which a busy machine delays: 6 ms and more
  // before the frame was due, so that the picture showed a zoom not yet started at the time it
  // was stamped. It is stamped when that state held.
  constexpr int64_t kStaleStateNs = 1'000'000'000;
  // The state's time is used only if it is set, not in the future and less than a second old. A
  // state from 6 ms ago moves both stamps back by 6 ms; if the physics stalls for longer, the
  // stamps still advance with the frames.
  if (view.state_steady_ns > 0 && view.state_steady_ns <= dueSteadyNs &&
      dueSteadyNs - view.state_steady_ns < kStaleStateNs) {
    const int64_t earlier = dueSteadyNs - view.state_steady_ns;
    dueSteadyNs = view.state_steady_ns;
    // The minimum keeps the unsigned subtraction from wrapping below zero.
    dueUtcUs -= std::min<uint64_t>(dueUtcUs, static_cast<uint64_t>(earlier / 1000));
  }
  std::shared_ptr<vision::VisionPicture> picture;
  uint64_t media_index = 0;
  if (media) {
    picture = captureMediaFileFrame(config, w, h);
    // Counts only frames that were delivered, so the index follows the file's position and not the
    // elapsed time. The first frame has index 0.
    if (picture) media_index = media_frame_index_++;
    // Only the source in use stays open, so a change of pattern frees the device or file of the
    // old one.
    releaseV4lSource();
  } else if (pattern == "v4l") {
    picture = captureV4lFrame(config, w, h);
    releaseMediaFileSource();
    releaseReplaySource();
  } else {
    // Gives null for every pattern other than "panorama", which is how the synthetic patterns
    // reach the drawing code below.
    picture = renderPanorama(config, w, h, view, frame_index);
    releaseV4lSource();
    releaseMediaFileSource();
    releaseReplaySource();
  }

  const bool fromMedia = media && picture != nullptr;
  bool standIn = false;
  // A source that gave no frame this time without failing (still starting, or a time-out) is
  // waited for: its next frame continues the file where it stands. Only a source that failed
  // (a missing device or file) gives way to the synthetic pattern.
  if (!picture && ((media && !media_failed_) || (pattern == "v4l" && !v4l_failed_))) {
    return;
  }
  if (!picture) {
    // A camera whose source is gone goes on sending pictures, as a capture node shows its test
    // card: an open stream must not fall silent (a viewer's session times out, the recorder
    // and the algorithms stall) while the source is retried at every frame.
    ImageSimuConfig synthetic = config;
    if (pattern == "v4l") {
      if (!throttled(warn_v4l_unavailable_, kSourceWarnMs)) {
        RCLCPP_WARN(node_.get_logger(),
                    "[ImageSimu:%s] V4L source unavailable, falling back to synthetic pattern",
                    config.name.c_str());
      }
      synthetic.pattern = config.infrared ? "thermal" : "bars";
    } else if (media) {
      if (!throttled(warn_media_unavailable_, kSourceWarnMs)) {
        RCLCPP_WARN(
            node_.get_logger(),
            "[ImageSimu:%s] media file source unavailable, falling back to synthetic pattern",
            config.name.c_str());
      }
      synthetic.pattern = config.infrared ? "thermal" : "bars";
    } else if (pattern == "panorama") {
      if (!throttled(warn_panorama_fallback_, kSourceWarnMs)) {
        RCLCPP_WARN(node_.get_logger(),
                    "[ImageSimu:%s] panorama unavailable, falling back to synthetic pattern",
                    config.name.c_str());
      }
      synthetic.pattern = config.infrared ? "thermal" : "bars";
    }
    // True only when a real source was asked for. A synthetic pattern chosen in the configuration
    // is a normal picture and is not marked as a test card.
    standIn = pattern == "v4l" || media || pattern == "panorama";
    fillNv12Frame(synthetic, view, w, h, frame_index, frame_buffer_);
    // The last argument is the row stride; it equals the width because the rows are packed without
    // padding.
    picture =
        vision::VisionPicture::fromNv12Host(frame_buffer_.data(), static_cast<uint32_t>(w),
                                            static_cast<uint32_t>(h), static_cast<uint64_t>(w));
    // Advances even if the picture cannot be made, so the next attempt uses a new index.
    frame_counter_.fetch_add(1);
    if (!picture) {
      if (!throttled(warn_from_nv12_, kCaptureWarnMs)) {
        RCLCPP_WARN(node_.get_logger(), "[ImageSimu:%s] VisionPicture::fromNv12Host failed",
                    config.name.c_str());
      }
      return;
    }
  } else {
    frame_counter_.fetch_add(1);
  }

  // Rendered pictures carry the time of the state they show; captured ones carry the time they
  // arrived.
  picture->setTimestamp(static_cast<uint64_t>(rendered ? dueSteadyNs : steadyNowNs()));
  if (config.time_code) {
    // The wall clock's time, as a client on this machine reads it, whatever UTC the view holds.
    const uint64_t wallUs = rendered ? dueUtcUs : systemNowUs();
    // Drawn into the brightness plane, so it is part of the image itself. Only the low 32 bits of
    // the microseconds are written, which repeat about every 71.6 minutes.
    gimbal_simu::writeTimeCode(picture->lumaData(), static_cast<int>(picture->pitch()),
                               static_cast<int>(picture->width()),
                               static_cast<int>(picture->height()), static_cast<uint32_t>(wallUs));
  }
  // Starts from what the source attached, so keys that are not set below are kept.
  vision::VisionPicture::BaseMetadata metadata;
  if (picture->hasBaseMetadata()) metadata = picture->baseMetadata();

  if (fromMedia && replay_hook_) {
    if (!replay_source_) replay_source_ = std::make_unique<StanagReplaySource>();
    std::string error;
    const auto unit = replay_source_->sample_for_frame(
        {config.media_path, config.fps, config.media_loop}, media_index, error);
    if (unit) {
      replay_hook_(config, *unit);
      // The hook may change what the provider returns, so the view is read again. Otherwise the
      // metadata would describe the pose from before the replayed data.
      view = currentViewState(config);
    }
    if (!error.empty() && !throttled(warn_replay_, kSourceWarnMs)) {
      RCLCPP_WARN(node_.get_logger(),
                  "[ImageSimu:%s] STANAG replay metadata unavailable for '%s': %s",
                  config.name.c_str(), config.media_path.c_str(), error.c_str());
    }
  }

  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  // The view's UTC comes first. Without it the same clock choice as for the time code applies, so
  // a rendered picture gets the time of its state.
  const uint64_t utc_us = view.utc_valid ? static_cast<uint64_t>(view.utc_timestamp_us)
                                         : (rendered ? dueUtcUs : systemNowUs());
  metadata.setString(Keys::kSourceNs, config.source_namespace);
  metadata.setInt32(Keys::kCameraIndex, config.camera_index);
  metadata.setString(Keys::kCameraName, config.camera_name);
  metadata.setInt32(Keys::kCameraType, config.infrared ? 1 : 0);
  metadata.setUInt64(Keys::kUtcTimestampUs, utc_us);
  // The view holds angles in radians and the metadata in degrees. The horizontal field of view is
  // already in degrees and is copied as it is.
  metadata.setDouble(Keys::kPanDeg, view.pan_rad * kImageRadToDeg);
  metadata.setDouble(Keys::kTiltDeg, view.tilt_rad * kImageRadToDeg);
  metadata.setDouble(Keys::kRollDeg, view.platform_roll_rad * kImageRadToDeg);
  metadata.setDouble(Keys::kPitchDeg, view.platform_pitch_rad * kImageRadToDeg);
  metadata.setDouble(Keys::kYawDeg, view.platform_yaw_rad * kImageRadToDeg);
  metadata.setDouble(Keys::kSensorLatDeg, view.sensor_lat_rad * kImageRadToDeg);
  metadata.setDouble(Keys::kSensorLonDeg, view.sensor_lon_rad * kImageRadToDeg);
  metadata.setDouble(Keys::kSensorAltM, view.sensor_alt_m);
  if (std::isfinite(view.frame_center_lat_rad) && std::isfinite(view.frame_center_lon_rad)) {
    metadata.setDouble(Keys::kFrameCenterLatDeg, view.frame_center_lat_rad * kImageRadToDeg);
    metadata.setDouble(Keys::kFrameCenterLonDeg, view.frame_center_lon_rad * kImageRadToDeg);
  } else {
    // The line of sight meets no ground: no frame centre, also none a source picture carried.
    metadata.erase(Keys::kFrameCenterLatDeg);
    metadata.erase(Keys::kFrameCenterLonDeg);
  }
  metadata.setDouble(Keys::kFrameCenterElevM, view.frame_center_elev_m);
  metadata.setDouble(Keys::kTargetLrfLatDeg, view.target_lrf_lat_rad * kImageRadToDeg);
  metadata.setDouble(Keys::kTargetLrfLonDeg, view.target_lrf_lon_rad * kImageRadToDeg);
  metadata.setDouble(Keys::kTargetLrfElevM, view.target_lrf_elev_m);
  metadata.setInt32(Keys::kLaserRangeEnabled, view.laser_range_enabled ? 1 : 0);
  metadata.setDouble(Keys::kMeasuredSlantRangeM, view.measured_slant_range_m);
  metadata.setDouble(Keys::kVelocityNorthMps, view.velocity_north_mps);
  metadata.setDouble(Keys::kVelocityEastMps, view.velocity_east_mps);
  metadata.setDouble(Keys::kVelocityDownMps, view.velocity_down_mps);
  metadata.setDouble(Keys::kAzimuthRateDps, view.azimuth_rate_rad_s * kImageRadToDeg);
  metadata.setDouble(Keys::kElevationRateDps, view.elevation_rate_rad_s * kImageRadToDeg);
  metadata.setDouble(Keys::kRollRateDps, view.roll_rate_rad_s * kImageRadToDeg);
  metadata.setInt32(Keys::kNavSatCount, view.nav_sat_count);
  metadata.setDouble(Keys::kHfovDeg, view.hfov_deg);
  // No vertical field of view: the KLV derives it from the horizontal one and the picture's
  // shape, so it follows the horizontal one wherever that comes from (the turret's reports in
  // the deployment) and leaves with it.
  metadata.erase(Keys::kVfovDeg);
  logPose(config, utc_us, picture->getTimestamp(), view, w, h);
  // A pattern in place of a failed source shows nothing of the gimbal's view.
  if (standIn) vision::markTestCard(metadata);
  picture->setBaseMetadata(std::move(metadata));

  IdMessage message;
  // The picture must be complete and registered before its id goes out, because a subscriber may
  // look it up at once.
  message.data = vision::VisionPictureRegistry::instance(config.source_namespace).add(picture);
  publisher->publish(message);
}

// The static variables are shared by all cameras in the process, so the mutex keeps their lines
// whole and the camera index leads each line to tell them apart.
void ImageSimu::logPose(const ImageSimuConfig& config, uint64_t utc_us, uint64_t steady_ns,
                        const ImageSimuViewState& view, int w, int h) {
  // The pose each picture was rendered from, for tests that compare the KLV with it
  // (system_test/klv_truth.py): one line per picture, appended to the file named by
  // GIMBAL_SIMU_POSE_LOG. Nothing is written without it.
  static std::mutex mutex;
  static std::FILE* file = nullptr;
  static bool opened = false;
  std::lock_guard<std::mutex> lock(mutex);
  // The variable is read once, at the first picture. If the file cannot be opened there is one
  // warning and no further attempt.
  if (!opened) {
    opened = true;
    const char* path = std::getenv("GIMBAL_SIMU_POSE_LOG");
    if (path != nullptr && *path != '\0') {
      file = std::fopen(path, "a");
      if (file == nullptr) {
        RCLCPP_WARN(node_.get_logger(), "[ImageSimu] cannot open pose log '%s': %s", path,
                    std::strerror(errno));
      }
    }
  }
  if (file == nullptr) return;
  // Columns: camera index, UTC in µs, steady time in ns, then pan, tilt, horizontal and vertical
  // field of view in degrees.
  std::fprintf(file, "%d %llu %llu %.6f %.6f %.6f %.6f\n", config.camera_index,
               static_cast<unsigned long long>(utc_us), static_cast<unsigned long long>(steady_ns),
               view.pan_rad * kImageRadToDeg, view.tilt_rad * kImageRadToDeg, view.hfov_deg,
               verticalFovDeg(view.hfov_deg, w, h));
  // Flushed at each line, so a test can read the poses while the simulator is still running.
  std::fflush(file);
}

// --- Sources ---------------------------------------------------------------------------------

std::string ImageSimu::resolvePanoramaPath(const std::string& configured) const {
  namespace fs = std::filesystem;
  // Tries the path as given, then under the working directory, the package's share directory and
  // last its assets folder by file name alone: "maps/sky.jpg" may be found as assets/sky.jpg. An
  // empty result means not found.
  if (configured.empty()) return {};
  std::error_code ec;
  const fs::path path(configured);
  if (fs::exists(path, ec)) return configured;
  // The search applies to relative paths only; an absolute path that does not exist is not looked
  // for elsewhere.
  if (path.is_absolute()) return {};
  const fs::path in_cwd = fs::current_path(ec) / path;
  if (!ec && fs::exists(in_cwd, ec)) return in_cwd.string();
  fs::path share;
  try {
    // This lookup throws when the package is not installed, which is treated as a file not found.
    share = ament_index_cpp::get_package_share_directory("gimbal_simu");
  } catch (const std::exception&) {
    return {};
  }
  if (fs::exists(share / path, ec)) return (share / path).string();
  const fs::path asset = share / "assets" / path.filename();
  if (fs::exists(asset, ec)) return asset.string();
  return {};
}

// A failed path is left alone for a while, so that a broken file is not loaded at every frame. A
// different path in the configuration is tried at once.
bool ImageSimu::panoramaFailureHolds(const std::string& configured) const {
  return failed_panorama_set_ && failed_panorama_path_ == configured &&
         steadyNowNs() - failed_panorama_ns_ < kPanoramaRetryNs;
}

// Identifies the file's content by device, inode, size and modification time, so a file replaced
// under the same name is noticed. A file that cannot be examined gives an empty stamp.
std::string ImageSimu::panoramaFileStamp(const std::string& resolved) {
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) return {};
  return std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino) + ':' +
         std::to_string(info.st_size) + ':' + std::to_string(info.st_mtim.tv_sec) + '.' +
         std::to_string(info.st_mtim.tv_nsec);
}

// The renderer must exist already; renderPanorama creates it before asking.
bool ImageSimu::panoramaReloadNeeded(const std::string& resolved) const {
  return !panorama_renderer_->isLoadedSource(resolved) ||
         panoramaFileStamp(resolved) != loaded_panorama_stamp_;
}

std::shared_ptr<vision::VisionPicture> ImageSimu::renderPanorama(const ImageSimuConfig& config,
                                                                 int w, int h,
                                                                 const ImageSimuViewState& view,
                                                                 uint64_t frame_index) {
  if (lower(config.pattern) != "panorama") return nullptr;
  if (panoramaFailureHolds(config.panorama_path)) return nullptr;
  // Starts the waiting time before the next attempt and logs at most once per interval. The format
  // must take two strings, the stream's name and the detail.
  const auto fail = [&](Throttle& slot, const char* format, const std::string& detail) {
    failed_panorama_set_ = true;
    failed_panorama_path_ = config.panorama_path;
    failed_panorama_ns_ = steadyNowNs();
    if (!throttled(slot, kSourceWarnMs)) {
      RCLCPP_WARN(node_.get_logger(), format, config.name.c_str(), detail.c_str());
    }
  };
  const std::string resolved = resolvePanoramaPath(config.panorama_path);
  if (resolved.empty()) {
    fail(warn_panorama_path_, "[ImageSimu:%s] panorama path is not readable: %s",
         config.panorama_path);
    return nullptr;
  }
  if (!panorama_renderer_) panorama_renderer_ = std::make_unique<vision::PanoramaRenderer>();
  std::string error;
  if (panoramaReloadNeeded(resolved)) {
    // Taken before loading: if the file changes during the load, the stored stamp is the old one
    // and the next frame loads it again.
    const std::string stamp = panoramaFileStamp(resolved);
    if (!still_source_) still_source_ = std::make_unique<media_backend::StillImageFrameSource>();
    auto source = still_source_->load({resolved}, error);
    if (!source) {
      fail(warn_panorama_source_, "[ImageSimu:%s] panorama source load failed: %s", error);
      return nullptr;
    }
    if (!panorama_renderer_->load(resolved, source, error)) {
      fail(warn_panorama_backend_load_, "[ImageSimu:%s] panorama backend load failed: %s", error);
      return nullptr;
    }
    // Stored only after both the source and the renderer accepted the file, so a failed load is
    // not taken for a finished one.
    loaded_panorama_stamp_ = stamp;
  }
  failed_panorama_set_ = false;
  vision::PanoramaView pv;
  // Uses the line of sight, not the gimbal angles written to the metadata, and adds the configured
  // offsets after turning them from degrees into radians.
  pv.panRad = view.los_pan_rad + config.pan_offset_deg * kImageDegToRad;
  pv.tiltRad = view.los_tilt_rad + config.tilt_offset_deg * kImageDegToRad;
  pv.rollRad = view.los_roll_rad;
  pv.hfovDeg = view.hfov_deg;
  pv.panSweepDeg = config.panorama_pan_sweep_deg;
  pv.infrared = config.infrared ? 1 : 0;
  pv.irPaletteMode = view.ir_palette_mode;
  pv.irPaletteIndex = view.ir_palette_index;
  pv.irNoise = static_cast<float>(view.ir_noise);
  pv.irBlur = static_cast<float>(view.ir_blur);
  pv.irJitter = static_cast<float>(view.ir_jitter);
  pv.irLevelShift = static_cast<float>(view.ir_level_shift);
  pv.frameIndex = static_cast<uint32_t>(frame_index);
  pv.focusBlur = static_cast<float>(view.focus_blur);
  pv.designatorFiring = view.designator_firing ? 1 : 0;
  pv.designatorCode = view.designator_code;
  pv.pointerEmitting = view.pointer_emitting ? 1 : 0;
  pv.monochrome = view.monochrome ? 1 : 0;
  // The day camera's cast is bluish, the renderer's cool cast (2).
  pv.colourCast = view.colour_cast ? 2 : 0;
  auto picture =
      panorama_renderer_->render(static_cast<uint32_t>(w), static_cast<uint32_t>(h), pv, error);
  if (!picture) {
    // A failed render does not start the waiting time, so it is tried again at the next frame with
    // the panorama still loaded.
    if (!throttled(warn_panorama_render_, kSourceWarnMs)) {
      RCLCPP_WARN(node_.get_logger(), "[ImageSimu:%s] panorama backend render failed: %s",
                  config.name.c_str(), error.c_str());
    }
    return nullptr;
  }
  return picture;
}

std::shared_ptr<vision::VisionPicture> ImageSimu::captureV4lFrame(const ImageSimuConfig& config,
                                                                  int w, int h) {
  if (!v4l_source_) v4l_source_ = std::make_unique<media_backend::V4l2FrameSource>();
  media_backend::V4l2FrameSourceConfig source;
  source.devicePath = config.v4l_device_path;
  source.width = static_cast<uint32_t>(w);
  source.height = static_cast<uint32_t>(h);
  source.fps = config.fps;
  std::string error;
  auto picture =
      v4l_source_->capture(source, captureTimeoutMs(config.fps, 5, 40) * 1'000'000, error);
  v4l_failed_ = !picture && !error.empty();
  if (!picture && !error.empty() && !throttled(warn_v4l_capture_, kCaptureWarnMs)) {
    RCLCPP_WARN(node_.get_logger(), "[ImageSimu:%s] V4L capture failed for '%s': %s",
                config.name.c_str(), config.v4l_device_path.c_str(), error.c_str());
  }
  return picture;
}

std::shared_ptr<vision::VisionPicture> ImageSimu::captureMediaFileFrame(
    const ImageSimuConfig& config, int w, int h) {
  media_backend::MediaFileFrameSourceConfig source;
  source.path = config.media_path;
  source.width = static_cast<uint32_t>(w);
  source.height = static_cast<uint32_t>(h);
  source.fps = config.fps;
  source.loop = config.media_loop;
  // The source starts its file over when it is new or its settings change.
  const std::string settings = source.path + '\n' + std::to_string(w) + 'x' + std::to_string(h) +
                               '@' + std::to_string(source.fps) + (source.loop ? " loop" : "");
  // The index goes back to 0 together with the file, because it is what pairs each picture with
  // its replay data.
  if (!media_source_ || settings != media_settings_) media_frame_index_ = 0;
  media_settings_ = settings;
  if (!media_source_) media_source_ = std::make_unique<media_backend::MediaFileFrameSource>();
  std::string error;
  auto picture =
      media_source_->capture(source, captureTimeoutMs(config.fps, 10, 80) * 1'000'000, error);
  // Stays false at a mere time-out, so publishFrame skips the frame and the file goes on where it
  // stands.
  media_failed_ = !picture && !error.empty();
  if (!picture && !error.empty()) media_frame_index_ = 0;  // after an error it starts over too
  if (!picture && !error.empty() && !throttled(warn_media_capture_, kCaptureWarnMs)) {
    RCLCPP_WARN(node_.get_logger(), "[ImageSimu:%s] media file capture failed for '%s': %s",
                config.name.c_str(), config.media_path.c_str(), error.c_str());
  }
  return picture;
}

// Closes the device, leaving the next capture to open it again. Does nothing when no source is
// open, so it can be called at each frame.
void ImageSimu::releaseV4lSource() {
  if (!v4l_source_) return;
  v4l_source_->stop();
  v4l_source_.reset();
}

// The next capture makes a new source and so starts the file from its first frame.
void ImageSimu::releaseMediaFileSource() {
  if (!media_source_) return;
  media_source_->stop();
  media_source_.reset();
}

// False when there is no replay source, so the answer is lost once the source is released.
bool ImageSimu::replayFileDelivered() const {
  return replay_source_ && replay_source_->whole_file_delivered();
}

// The next media frame creates a new one, which is then asked for the data at that frame's index.
void ImageSimu::releaseReplaySource() {
  if (!replay_source_) return;
  replay_source_->stop();
  replay_source_.reset();
}

}  // namespace gimbal_simu
