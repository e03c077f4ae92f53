// The AI vision plugin's multi-object tracker: between inferences a DCF tracker (VPI) moves
// every known object; on frames with fresh detections they are matched to the tracks, new
// tracks are opened, stale ones retired, and the detections get their tracker identifiers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algomanager/IAlgoPlugin.hpp"
#include "ia_vision_plugin/IaVisionConfig.hpp"

class IADcfTracker {
 public:
  using ClassNameFn = std::function<std::string(int)>;
  struct Impl;

  IADcfTracker();
  ~IADcfTracker();
  IADcfTracker(const IADcfTracker&) = delete;
  IADcfTracker& operator=(const IADcfTracker&) = delete;

  // Empties every track, keeping the VPI objects. The first id is taken from the configuration
  // of each step; the argument is accepted for the callers' symmetry.
  void reset(int32_t idStart);
  // Frees the VPI objects and the track table.
  void release();
  const std::string& lastError() const;
  // One frame: moves the tracks with the DCF, matches `dets` when they are this frame's
  // detector output (`fresh`), retires lost tracks and writes identifiers, boxes and scores
  // into `dets`. False, with lastError(), when tracking could not run.
  bool step(const std::shared_ptr<vision::VisionPicture>& picture,
            std::vector<DetectionResult::Det>& dets, bool fresh, double intervalSec, int32_t width,
            int32_t height, const ClassNameFn& classNameFn, int32_t maxTrackers,
            const TrackerConfig& config, bool debug);

  // The implementation, for tests of the track table.
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};
