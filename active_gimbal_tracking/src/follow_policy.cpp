#include "active_gimbal_tracking/follow_policy.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

FollowPolicy::Selection FollowPolicy::select(const std::vector<Detection>& detections,
                                             const FollowPolicyConfig& config, int cameraIndex,
                                             double nowS) {
  if (cameraIndex != config.followCamId) return {false, {}};

  std::vector<Detection> filtered;
  filtered.reserve(detections.size());
  for (const Detection& d : detections) {
    if (config.targetDetectionId >= 0 && d.class_id != config.targetDetectionId) continue;
    if (d.tracker_id < 0) continue;
    if (config.followTrackerId >= 0 && d.tracker_id != config.followTrackerId) continue;
    filtered.push_back(d);
  }

  if (config.followTrackerId < 0) return selectBarycenter_(filtered, config, nowS);
  resetBarycenterIfSpecificTracker_(config.followTrackerId);
  return {true, std::move(filtered)};
}

FollowPolicy::Selection FollowPolicy::selectBarycenter_(const std::vector<Detection>& detections,
                                                        const FollowPolicyConfig& config,
                                                        double nowS) {
  if (detections.empty()) {
    resetBarycenter();
    return {true, {}};
  }
  if (detections.size() == 1 && tracks_.empty()) {
    BarycenterTrackState& state = tracks_[detections.front().tracker_id];
    state.detection = detections.front();
    state.weight = 1.0f;
    state.seen = true;
    lastUpdateTime_ = nowS;
    return {true, detections};
  }

  float alpha = 0.0f;
  if (lastUpdateTime_ > 0.0) {
    const double dt = nowS - lastUpdateTime_;
    lastUpdateTime_ = nowS;
    const float tau = std::max(config.membershipTauS, 0.05f);
    if (dt > 0.5) {
      alpha = 1.0f - std::exp(-0.5f / tau);
    } else if (dt > 0.0) {
      alpha = 1.0f - std::exp(-static_cast<float>(dt) / tau);
    }
  } else {
    lastUpdateTime_ = nowS;
  }

  for (auto& [id, state] : tracks_) state.seen = false;

  const bool hadTracks = !tracks_.empty();
  for (const Detection& d : detections) {
    BarycenterTrackState& state = tracks_[d.tracker_id];
    state.detection = d;
    state.seen = true;
    state.weight = hadTracks ? state.weight + alpha * (1.0f - state.weight) : 1.0f;
  }

  // Sums in double: the centres of huge boxes could overflow a float sum into inf - inf.
  double weightSum = 0.0;
  double sumX = 0.0;
  double sumY = 0.0;
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    BarycenterTrackState& state = it->second;
    if (!state.seen) {
      state.weight *= 1.0f - alpha;
      if (state.weight < kMinWeight) {
        it = tracks_.erase(it);
        continue;
      }
    }
    const Detection& d = state.detection;
    const double w = state.weight;
    weightSum += w;
    sumX += w * (static_cast<double>(d.x) + 0.5 * static_cast<double>(d.w));
    sumY += w * (static_cast<double>(d.y) + 0.5 * static_cast<double>(d.h));
    ++it;
  }

  if (weightSum <= static_cast<double>(FLT_EPSILON)) {
    resetBarycenter();
    return {true, detections};
  }

  Detection b = detections.front();
  b.x = static_cast<float>(std::clamp(sumX / weightSum, 0.0, 1.0));
  b.y = static_cast<float>(std::clamp(sumY / weightSum, 0.0, 1.0));
  b.w = 0.0f;
  b.h = 0.0f;
  b.class_info = "weighted_barycenter";
  b.tracker_id = -1;
  b.score = 1.0f;
  return {true, {std::move(b)}};
}

bool FollowPolicy::admitsProducer(const std::string& producer, const FollowPolicyConfig& config,
                                  double nowS) {
  if (config.followTrackerId >= 0) return true;
  const auto& designated = config.designatedProducers;
  if (std::find(designated.begin(), designated.end(), producer) != designated.end()) {
    if (!followingDesignated_) {
      // The detector's tracks must not pull the aim point off the designated one.
      resetBarycenter();
      followingDesignated_ = true;
    }
    lastDesignatedS_ = nowS;
    return true;
  }
  if (!followingDesignated_) return true;
  if (nowS - lastDesignatedS_ < static_cast<double>(config.designatedHoldS)) return false;
  followingDesignated_ = false;
  resetBarycenter();
  return true;
}

void FollowPolicy::resetBarycenter() {
  tracks_.clear();
  lastUpdateTime_ = 0.0;
}

void FollowPolicy::resetBarycenterIfSpecificTracker_(int32_t trackerId) {
  if (trackerId >= 0) resetBarycenter();
}
