// Which detections of a frame the gimbal follows: those of the followed camera, of the wanted
// class and of a tracked object; then either one chosen track, or the weighted barycenter of all
// current tracks, where a track's weight rises while it is seen and decays while it is not, so
// that targets coming and going move the aim point smoothly.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "active_gimbal_tracking/gimbal_tracker.hpp"

struct FollowPolicyConfig {
  int32_t targetDetectionId = -1;  // class filter; negative: every class
  int32_t followTrackerId = -1;    // negative: barycenter of every track
  int32_t followCamId = 0;
  float membershipTauS = 2.5f;  // time constant of the barycenter weights
  // Producers of designated tracks (the trackers an operator starts on a region). With no track
  // chosen, a designated track of the followed camera is followed alone: the detector's boxes
  // count only when no designated track has reported for `designatedHoldS`.
  std::vector<std::string> designatedProducers;
  float designatedHoldS = 1.0f;
};

class FollowPolicy {
 public:
  using Detection = GimbalTracker::Detection;
  using Selection = std::pair<bool, std::vector<Detection>>;  // (valid, detections)

  struct BarycenterTrackState {
    Detection detection;
    float weight = 0.0f;
    bool seen = false;
  };

  // Weights below this are forgotten; 346 frames at 30 fps with the default time constant.
  static constexpr float kMinWeight = 0.01f;

  Selection select(const std::vector<Detection>& detections, const FollowPolicyConfig& config,
                   int cameraIndex, double nowS);
  // Whether the detections of an event of `producer` on the followed camera count, with no track
  // chosen: an event of a designated tracker always does (and the first one starts the
  // barycenter afresh), another producer's only while no designated track reports.
  bool admitsProducer(const std::string& producer, const FollowPolicyConfig& config, double nowS);
  Selection selectBarycenter_(const std::vector<Detection>& detections,
                              const FollowPolicyConfig& config, double nowS);
  void resetBarycenter();
  void resetBarycenterIfSpecificTracker_(int32_t trackerId);

  const std::unordered_map<int32_t, BarycenterTrackState>& tracks() const { return tracks_; }
  double lastUpdateTime() const { return lastUpdateTime_; }

 private:
  std::unordered_map<int32_t, BarycenterTrackState> tracks_;
  double lastUpdateTime_ = 0.0;
  bool followingDesignated_ = false;
  double lastDesignatedS_ = 0.0;
};
