// KetroTrt: the single-target Siamese tracker. Built for one engine folder (or file) and one set
// of options, initialised with a box on a picture, then asked for one tracking step per frame;
// a teleport moves it to a new box. Coordinates are those of the tracking frame; the picture
// overloads take scale factors (picture pixel = tracking pixel x scale) and cut their crops
// from the full picture. One thread drives a tracker at a time; it has no lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ketro_plugin/EngineWrapper.hpp"
#include "ketro_plugin/SearchDecodeCuda.hpp"

namespace vision {
class VisionPicture;
}

namespace ketro_plugin {

// The tracker's options; also part of the tracker pool's key.
struct TrackerOptions {
  float context_amount = 0.5f;
  float lock_confidence_threshold = 0.82f;
  int32_t lock_confidence_frames = 8;
  float lost_confidence_threshold = 0.55f;
  int32_t lost_confidence_frames = 5;
  float reacquire_confidence_threshold = 0.85f;
  int32_t reacquire_confidence_frames = 2;
  float locked_jump_ratio = 0.08f;
  float searching_jump_ratio = 0.20f;
  float reacquire_jump_ratio = 6.0f;
};

struct InitTimings {
  double sample_ms = 0.0;
  double normalize_ms = 0.0;
  double template_upload_ms = 0.0;
  double total_ms = 0.0;
};

struct TeleportTimings {
  double sample_ms = 0.0;
  double normalize_ms = 0.0;
  double template_upload_ms = 0.0;
  double refresh_ms = 0.0;
};

struct TrackTimings {
  double get_bgr_ms = 0.0;
  double crop_ms = 0.0;
  double normalize_ms = 0.0;
  double copy_in_cpu_ms = 0.0;
  double copy_in_gpu_ms = 0.0;
  double enqueue_cpu_ms = 0.0;
  double copy_out_ms = 0.0;
  double sync_ms = 0.0;
  double infer_gpu_ms = 0.0;
  double decode_kernel_gpu_ms = 0.0;
  double decode_copy_gpu_ms = 0.0;
  double decode_sync_cpu_ms = 0.0;
  double decode_total_ms = 0.0;
  double total_ms = 0.0;
  bool search_from_device = false;
};

// Motion-gate states.
enum MotionState : int32_t { kSearching = 0, kLocked = 1, kLost = 2 };

class KetroTrt {
 public:
  using PicturePtr = std::shared_ptr<vision::VisionPicture>;

  // Resolves the engine file of `enginePath` and loads it; throws std::runtime_error.
  KetroTrt(const std::string& enginePath, TrackerOptions options);
  ~KetroTrt();
  KetroTrt(const KetroTrt&) = delete;
  KetroTrt& operator=(const KetroTrt&) = delete;

  void initialize(const PicturePtr& picture, float scaleX, float scaleY, const cv::Rect2f& box);
  void initialize(const cv::Mat& bgr, const cv::Rect2f& box);
  cv::Rect2f track(const PicturePtr& picture, float scaleX, float scaleY, float* score = nullptr);
  cv::Rect2f track(const cv::Mat& bgr, float* score = nullptr);
  // Never throws: false with the reason in `status`.
  bool teleport(const PicturePtr& picture, float scaleX, float scaleY, const cv::Rect2f& box,
                bool refreshTemplate, std::string* status = nullptr);
  bool teleport(const cv::Mat& bgr, const cv::Rect2f& box, bool refreshTemplate,
                std::string* status = nullptr);
  const TrtEngineInfo& engine_info() const;

  // Confidence in [0, 1] from the decode's score and peak.
  float computeTrackingConfidence_(float score, float peak) const;
  // Blend factor towards the candidate; updates the gate state.
  float applyMotionGate_(const cv::Point2f& candidateCenter, const cv::Size2f& candidateSize,
                         float confidence);
  cv::Rect2f decode_last_outputs(float scaleZ, float* score);
  void resetTrackingState_();

  static cv::Rect2f clampRectToFrame_(const cv::Rect2f& box, int frameWidth, int frameHeight);
  static cv::Scalar imageNetPadBgr_();
  static float change(float r);
  static float sz(float w, float h);
  static float sz_wh(const cv::Size2f& size);

  // Square crop of side `cropSide` around `center`, padded with `pad`, resized to outSide.
  static cv::Mat sample_target(const cv::Mat& bgr, const cv::Point2f& center, int outSide,
                               int cropSide, const cv::Scalar& pad);
  static cv::Mat sample_target_rect(const cv::Mat& bgr, const cv::Rect& rect, int outSide,
                                    const cv::Scalar& pad);
  // RGB planes, ImageNet mean and deviation.
  static std::vector<float> normalize_chw(const cv::Mat& bgr);

  std::unique_ptr<EngineWrapper> engine_;
  EngineWrapper* active_engine_ = nullptr;
  RuntimeConfig cfg;
  cv::Point2f center{0.0f, 0.0f};
  cv::Size2f size{0.0f, 0.0f};
  cv::Scalar pad_color{103.53, 116.28, 123.675, 0.0};
  cv::Mat hanning_window;
  std::vector<float> template_chw;
  std::vector<float> grid_x;
  std::vector<float> grid_y;
  std::unique_ptr<detail::SearchDecodeCuda> decoder_;
  int32_t frame_width = 0;
  int32_t frame_height = 0;
  TrackerOptions options;
  // Decode and motion-gate state.
  float last_score = 0.0f;
  float last_peak = 1.0f;
  float last_shift = 0.0f;
  float last_scale = 1.0f;
  float confidence = 0.0f;
  bool gate_moved = true;
  float gate_alpha = 1.0f;
  bool reacquired = false;
  int32_t motion_state = kSearching;
  int32_t lock_streak = 0;
  int32_t lost_streak = 0;
  int32_t reacquire_streak = 0;
  // The target's motion per frame as the box followed it (smoothed); the gate measures a
  // candidate's move from where this motion carries the box, so fast continuous motion passes.
  cv::Point2f seen_motion{0.0f, 0.0f};
  InitTimings init_timings;
  TeleportTimings teleport_timings;
  TrackTimings track_timings;

 private:
  void configureRuntime_();
  void set_grids(const RuntimeConfig& config);
  // Crop time and upload time of the template cut from the picture around `center`.
  void set_template_from_picture_(const PicturePtr& picture, float scaleX, float scaleY,
                                  int cropSide, double& cropMs, double& uploadMs);
  cv::Rect buildFullCropRect_(const cv::Point2f& centre, int cropSide, float scaleX,
                              float scaleY) const;
  // s_z, scale_z and s_x of the current size.
  void cropGeometry_(float& sZ, float& scaleZ, float& sX) const;
  // The frame size (at least 1 x 1) and the target: `box` clamped into the frame.
  cv::Rect2f placeTarget_(int frameWidth, int frameHeight, const cv::Rect2f& box);
  // Timings, state reset, status text and trace line of a successful teleport.
  bool finishTeleport_(bool refreshed, std::chrono::steady_clock::time_point t0,
                       const cv::Rect2f& r, bool gpuPath, std::string* status);
};

}  // namespace ketro_plugin
