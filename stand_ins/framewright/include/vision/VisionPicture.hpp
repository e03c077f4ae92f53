// An NV12 picture in memory that can be exported as a file descriptor. Pictures are always held
// by std::shared_ptr; the registry, pools, streaming and recording share them by reference count.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vision/FrameRecords.hpp"

namespace cv {
class Mat;
}

namespace vision {

class RenderTarget;
struct NV12Surface;

class VisionPicture : public std::enable_shared_from_this<VisionPicture> {
 public:
  // Metadata travelling with a picture: key text to one of string (0), int32 (1), uint64 (2),
  // double (3) or float list (4).
  using MetadataValue = std::variant<std::string, int32_t, uint64_t, double, std::vector<float>>;

  class BaseMetadata : public std::unordered_map<std::string, MetadataValue> {
   public:
    // The value only when the key holds that alternative; nothing is converted.
    std::optional<double> getDouble(const std::string& key) const { return get_<double>(key); }
    std::optional<int32_t> getInt32(const std::string& key) const { return get_<int32_t>(key); }
    std::optional<uint64_t> getUInt64(const std::string& key) const { return get_<uint64_t>(key); }
    std::optional<std::string> getString(const std::string& key) const {
      return get_<std::string>(key);
    }

    // Inserts the key when absent and stores the value as that alternative, replacing any
    // value of another kind.
    void setDouble(const std::string& key, double value) { (*this)[key] = value; }
    void setInt32(const std::string& key, int32_t value) { (*this)[key] = value; }
    void setUInt64(const std::string& key, uint64_t value) { (*this)[key] = value; }
    void setString(const std::string& key, std::string value) { (*this)[key] = std::move(value); }
    void setFloatVector(const std::string& key, std::vector<float> value) {
      (*this)[key] = std::move(value);
    }

    // Key constants: "k" + the key in CamelCase. Defined here so that every library including
    // this header builds them in its own static initialiser.
    struct Keys {
      static inline const std::string kSourceNs = "source_ns";
      static inline const std::string kCameraIndex = "camera_index";
      static inline const std::string kCameraName = "camera_name";
      static inline const std::string kCameraModelName = "camera_model_name";
      static inline const std::string kCameraType = "camera_type";
      static inline const std::string kUtcTimestampUs = "utc_timestamp_us";
      static inline const std::string kHfovDeg = "hfov_deg";
      static inline const std::string kVfovDeg = "vfov_deg";
      static inline const std::string kZoomRatio = "zoom_ratio";
      static inline const std::string kPanDeg = "pan_deg";
      static inline const std::string kTiltDeg = "tilt_deg";
      static inline const std::string kRollDeg = "roll_deg";
      static inline const std::string kPitchDeg = "pitch_deg";
      static inline const std::string kYawDeg = "yaw_deg";
      static inline const std::string kHeadingDeg = "heading_deg";
      static inline const std::string kSensorLatDeg = "sensor_lat_deg";
      static inline const std::string kSensorLonDeg = "sensor_lon_deg";
      static inline const std::string kSensorAltM = "sensor_alt_m";
      static inline const std::string kFrameCenterLatDeg = "frame_center_lat_deg";
      static inline const std::string kFrameCenterLonDeg = "frame_center_lon_deg";
      static inline const std::string kFrameCenterElevM = "frame_center_elev_m";
      static inline const std::string kTargetLrfLatDeg = "target_lrf_lat_deg";
      static inline const std::string kTargetLrfLonDeg = "target_lrf_lon_deg";
      static inline const std::string kTargetLrfElevM = "target_lrf_elev_m";
      static inline const std::string kMeasuredSlantRangeM = "measured_slant_range_m";
      static inline const std::string kLaserRangeEnabled = "laser_range_enabled";
      static inline const std::string kVelocityNorthMps = "velocity_north_mps";
      static inline const std::string kVelocityEastMps = "velocity_east_mps";
      static inline const std::string kVelocityDownMps = "velocity_down_mps";
      static inline const std::string kAzimuthRateDps = "azimuth_rate_dps";
      static inline const std::string kElevationRateDps = "elevation_rate_dps";
      static inline const std::string kRollRateDps = "roll_rate_dps";
      static inline const std::string kNavSatCount = "nav_sat_count";
      static inline const std::string kPositioningMethodSource = "positioning_method_source";
      static inline const std::string kPlatformStatus = "platform_status";
      static inline const std::string kGimbalModeRaw = "gimbal_mode_raw";
      static inline const std::string kLaserPrfCode = "laser_prf_code";
      static inline const std::string kQuatX = "quat_x";
      static inline const std::string kQuatY = "quat_y";
      static inline const std::string kQuatZ = "quat_z";
      static inline const std::string kQuatW = "quat_w";
      static inline const std::string kGimbalModelCode = "gimbal_model_code";
      static inline const std::string kPartNumber = "part_number";
      static inline const std::string kSerialNumber = "serial_number";
      static inline const std::string kSoftwareVersion = "software_version";
      // The dot of the key's namespace is dropped from the constant's name.
      static inline const std::string kQuillomarFollowMeEnabledCommand =
          "quillomar.follow_me_enabled_command";
    };

   private:
    template <typename T>
    std::optional<T> get_(const std::string& key) const {
      auto it = find(key);
      if (it == end()) return std::nullopt;
      if (const T* v = std::get_if<T>(&it->second)) return *v;
      return std::nullopt;
    }
  };

  struct PixelKillOptions {
    // Key colour in RGB and the tolerances in Y, U and V.
    struct Rule {
      uint8_t r = 0, g = 0, b = 0;
      uint8_t y = 0, u = 0, v = 0;
    };
  };

  struct InsertPictureOptions {
    float opacity = 1.0f;
    std::vector<PixelKillOptions::Rule> pixelKillRules;  // at most 8 are applied
    int32_t cropX = 0, cropY = 0, cropW = 0, cropH = 0;  // all 0: the whole slave picture
  };

  using CompletionCallback = std::function<void(bool ok)>;

  ~VisionPicture();
  VisionPicture(const VisionPicture&) = delete;
  VisionPicture& operator=(const VisionPicture&) = delete;

  // New pictures. Sizes are rounded down to even; empty on failure (zero size, no memory).
  static std::shared_ptr<VisionPicture> create(uint32_t width, uint32_t height);
  // Copies NV12 whose chroma plane starts at height x stride with the same stride.
  static std::shared_ptr<VisionPicture> fromNv12Host(const uint8_t* bytes, uint32_t width,
                                                     uint32_t height, uint64_t stride);
  // Converts packed YUV 4:2:2 (Y0 U Y1 V) with the given row stride in bytes.
  static std::shared_ptr<VisionPicture> fromYuvHost(const uint8_t* bytes, uint32_t width,
                                                    uint32_t height, uint64_t stride);

  // Size of the visible view in pixels (the whole surface unless setViewAbsolute narrowed it).
  uint32_t width() const;
  uint32_t height() const;
  // Row pitch in bytes of both planes.
  uint32_t pitch() const;
  uint32_t surfaceWidth() const;
  uint32_t surfaceHeight() const;

  uint64_t getTimestamp() const { return timestampNs_.load(std::memory_order_acquire); }
  void setTimestamp(uint64_t ns) { timestampNs_.store(ns, std::memory_order_release); }

  // Narrows the visible rectangle without moving pixels. Offsets and size are rounded down to
  // even; false (view unchanged) when the rectangle is empty or leaves the surface.
  bool setViewAbsolute(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
  bool hasFullSurfaceView() const;

  // Content is complete when a CPU call returns, so this returns at once.
  void wait() const {}

  // Fills `handle` with the picture's memory (plane offsets point at the view). The handle
  // keeps this picture alive; the descriptor stays owned by the picture.
  bool exportFrame(FrameExportHandle& handle) const;
  // Tightly packed (or row-strided) NV12 of the view into host memory.
  bool copyToNv12Host(uint8_t* dst, uint64_t rowStride) const;
  // Independent copy of the view, timestamp and metadata included.
  std::shared_ptr<VisionPicture> cloneExportable() const;
  // Copies the rectangle (clipped to the view, rounded to even) into the top-left corner of
  // `destination`'s view.
  bool cropNV12To(const Rect& rect, VisionPicture& destination) const;

  std::unique_ptr<RenderTarget> makeRenderTarget();

  bool hasBaseMetadata() const;
  BaseMetadata baseMetadata() const;
  void setBaseMetadata(BaseMetadata metadata);

  // OpenCV views of the picture (full-range BT.601). Callers include <opencv2/core.hpp>.
  cv::Mat getBGR() const;
  cv::Mat cropToMat(int32_t x, int32_t y, int32_t w, int32_t h) const;

  // Shifts by (dx, dy) pixels and rotates by rotationDeg about the centre, in place. Uncovered
  // pixels become black, or keep the previous content when keepUncovered is set.
  void transformPicture(double dx, double dy, double rotationDeg, bool keepUncovered,
                        CompletionCallback completion);
  // Draws `slave` (cropped, keyed, scaled) into (x, y, w, h) with the options' opacity.
  void insertPicture(std::shared_ptr<const VisionPicture> slave, int32_t x, int32_t y, int32_t w,
                     int32_t h, const InsertPictureOptions& options, CompletionCallback completion);

  // Host access to the view's planes (luma rows then interleaved chroma rows, both `pitch()`).
  uint8_t* lumaData();
  const uint8_t* lumaData() const;
  uint8_t* chromaData();
  const uint8_t* chromaData() const;

  // Copies host NV12 planes of exactly the view's size into the view.
  bool writeNv12(const uint8_t* luma, uint64_t lumaStride, const uint8_t* chroma,
                 uint64_t chromaStride);

 private:
  friend class VisionPicturePool;
  friend struct PictureAccess;
  struct View {
    uint32_t x = 0, y = 0, w = 0, h = 0;
  };

  explicit VisionPicture(std::shared_ptr<NV12Surface> surface);
  View view_() const;

  std::shared_ptr<NV12Surface> surface_;
  std::atomic<uint64_t> timestampNs_{0};
  mutable std::mutex mutex_;  // guards view_ and metadata_
  View viewRect_;
  bool hasMetadata_ = false;
  bool pooled_ = false;  // the surface belongs to a pool
  BaseMetadata metadata_;
};

using VisionPicturePtr = std::shared_ptr<VisionPicture>;

}  // namespace vision
