// The ATOM tracker facade: one object tracks one target. It creates a fresh backend layer on
// every initialize and turns the backend's raw answers into results with a status word.
// Used by one thread at a time; not copyable.
#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "tracking_runtime/bbox.hpp"
#include "tracking_runtime/native_cpp_backend.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

struct AtomInitResult {
  bool ok = false;
  double elapsedMs = 0.0;
  std::string status;
};

struct AtomTrackResult {
  bool ok = false;
  base::BBox box;
  float score = 0.0f;  // in [0, 1]
  std::string status = "not_initialized";
};

class ATOM {
 public:
  explicit ATOM(NativeCppBackend::Config config);
  ~ATOM();
  ATOM(const ATOM&) = delete;
  ATOM& operator=(const ATOM&) = delete;

  // `image` is 8-bit BGR; `box` the target in its pixels. The engine path comes from
  // "BRISAL_TRACKER_ATOM_TRT_ENGINE" when that is set and not empty.
  AtomInitResult initialize(const cv::Mat& image, const base::BBox& box);
  AtomTrackResult track(const cv::Mat& image);
  // The offsets say where `image` lies inside the frame whose box the caller wants.
  AtomTrackResult trackWithOffset(const cv::Mat& image, int offsetX, int offsetY);
  // Tracks on a picture: scaleX, scaleY are picture pixels per processing pixel, width x height
  // the processing view the target lives in.
  AtomTrackResult trackViewWithOffset(const std::shared_ptr<vision::VisionPicture>& picture,
                                      float scaleX, float scaleY, int width, int height,
                                      int offsetX, int offsetY);
  bool teleport(const base::BBox& box, std::string* status);
  bool zoomChanged(float scaleFactor, std::string* status);
  bool updateConfig(NativeCppBackend::Config config, std::string* detail);
  // Every later initialize checks `cancel` and stops early, failing with "initialize failed:
  // initialization cancelled", once it is set.
  void setCancelFlag(CancelFlag cancel) { cancel_ = std::move(cancel); }
  // While held, tracked frames teach the tracker nothing (a box its caller judged not to be on
  // the target); a new initialize starts unheld.
  void holdLearning(bool held) {
    if (backend_) backend_->holdLearning(held);
  }

  const NativeCppBackend::Config& config() const { return config_; }
  bool initialized() const { return initialized_; }
  const base::BBox& lastBox() const { return lastBox_; }
  // The backend layer of the last initialize (null before the first).
  NativeCppBackend* backend() const { return backend_.get(); }

 private:
  AtomTrackResult finishTrack_(bool ok, const base::BBox& raw, float score,
                               const std::string& detail, float frameW, float frameH, int offsetX,
                               int offsetY);

  NativeCppBackend::Config config_;
  bool initialized_ = false;
  float imageWidth_ = 0.0f;
  float imageHeight_ = 0.0f;
  std::unique_ptr<NativeCppBackend> backend_;
  base::BBox lastBox_;
  CancelFlag cancel_;
};

// The box limited to a Wf x Hf frame (each at least 1): sides at least 1 and at most the frame,
// the corner moved inside. False (box untouched) when a coordinate is not a number.
bool clamp_bbox(base::BBox* box, float frameWidth, float frameHeight);

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
