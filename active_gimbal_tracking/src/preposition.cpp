// Prepositioning: a "gimbal_preposition.v1" event slews the gimbal toward a designated target;
// following starts once a detection of the same producer instance is centred and confident
// while the gimbal points where it was sent. The gimbal pose comes from the event's picture
// metadata, else from the last pose seen in that namespace.
#include <cmath>
#include <cstdint>

#include "active_gimbal_tracking/active_gimbal_tracking_node.hpp"
#include "algomanager/AlgoPluginMetadata.hpp"
#include "node_debug.hpp"
#include "treeform/RegistryBridgeCodec.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

using algo_meta::normalizeAngle180;

namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string ActiveGimbalTracking::followedNamespace_() const {
  return "/camera" + std::to_string(followCamId);
}

std::shared_ptr<vision::VisionPicture> ActiveGimbalTracking::pictureOfEvent_(
    const RegistryEvent& event) {
  if (event.source_ns.empty() || event.frame_id == 0) return nullptr;
  // The imaging library makes a registry for every namespace asked and keeps it for the life of
  // the process: only the followed camera's is opened, so events naming other namespaces cannot
  // make it grow.
  const std::string followed = followedNamespace_();
  if (event.source_ns != followed) {
    if (namespaceWarning_.allow()) {
      RCLCPP_WARN(get_logger(),
                  "[AGT] pictures of namespace '%.80s' are not read (only those of the followed "
                  "camera, '%s'): no gimbal pose from them",
                  event.source_ns.c_str(), followed.c_str());
    }
    return nullptr;
  }
  return vision::VisionPictureRegistry::instance(followed).get(event.frame_id);
}

std::optional<ActiveGimbalTracking::Pose> ActiveGimbalTracking::getPoseForEventOrCache_(
    const RegistryEvent& event, const std::shared_ptr<vision::VisionPicture>& picture) {
  if (picture) {
    const auto metadata = picture->baseMetadata();
    double pan = 0.0;
    double tilt = 0.0;
    using Keys = vision::VisionPicture::BaseMetadata::Keys;
    if (algo_meta::readFiniteDouble(metadata, Keys::kPanDeg, pan) &&
        algo_meta::readFiniteDouble(metadata, Keys::kTiltDeg, tilt)) {
      pan = normalizeAngle180(pan);
      // Pictures come from the followed namespaces only: at most one entry per camera.
      if (!event.source_ns.empty()) poseCache[event.source_ns] = PoseSnapshot{pan, tilt};
      return Pose{pan, tilt};
    }
  }
  if (!event.source_ns.empty()) {
    const auto it = poseCache.find(event.source_ns);
    if (it != poseCache.end()) return Pose{it->second.panDeg, it->second.tiltDeg};
  }
  return std::nullopt;
}

void ActiveGimbalTracking::handlePrepositionEvent_(const RegistryEvent& event, double nowS) {
  const int camera = cameraIndexFromNamespace_(event.source_ns);
  if (camera != followCamId) return;

  const SwJsonValue json = RegistryBridgeCodec::nodesToJson(event.nodes);
  if (!json.isObject() || json.toObject().empty()) return;
  const SwJsonValue& panValue = json.toObject()["target_pan_deg"];
  const SwJsonValue& tiltValue = json.toObject()["target_tilt_deg"];
  if (!panValue.isNumber() || !tiltValue.isNumber()) return;
  double pan = panValue.toDouble();
  const double tilt = tiltValue.toDouble();
  if (!std::isfinite(pan) || !std::isfinite(tilt)) return;
  pan = normalizeAngle180(pan);

  const auto picture = pictureOfEvent_(event);
  const auto pose = getPoseForEventOrCache_(event, picture);

  // The move from the current pose is stretched by the two scale factors.
  double targetPan = pan;
  double targetTilt = tilt;
  if (pose) {
    const double d = normalizeAngle180(pan - pose->first);
    targetPan = normalizeAngle180(pose->first + d * static_cast<double>(prepositionPanScale_));
    targetTilt = pose->second + (tilt - pose->second) * static_cast<double>(prepositionTiltScale_);
  }

  AGT_DEBUG("[TRACK_FLOW][AGT] recv_preposition steady_ns="
            << steadyNs() << " frame_id=" << event.frame_id << " source_ns=" << event.source_ns
            << " producer=" << event.producer << " uuid=" << event.uuid
            << " pic_ptr=" << static_cast<const void*>(picture.get())
            << " pic_ts=" << (picture ? picture->getTimestamp() : 0) << " raw_target_pan=" << pan
            << " raw_target_tilt=" << tilt << " target_pan=" << targetPan
            << " target_tilt=" << targetTilt << " have_pose=" << (pose ? 1 : 0));

  pendingPreposition = PendingPreposition{event.uuid, event.source_ns, event.frame_id,
                                          camera,     targetPan,       targetTilt};

  const bool aligned =
      pose &&
      std::fabs(normalizeAngle180(targetPan - pose->first)) <=
          static_cast<double>(prepositionPanTolDeg_) &&
      std::fabs(pose->second - targetTilt) <= static_cast<double>(prepositionTiltTolDeg_);
  if (aligned) {
    AGT_DEBUG("[AGT] preposition already aligned pan=" << targetPan << " tilt=" << targetTilt);
  } else {
    AGT_DEBUG("[TRACK_FLOW][AGT] send_position_command steady_ns="
              << steadyNs() << " pan=" << targetPan << " tilt=" << targetTilt
              << " vel=" << prepositionVelDegS_);
    commandPublisher.publishPositionCommand(targetPan, targetTilt,
                                            static_cast<double>(prepositionVelDegS_));
    AGT_DEBUG("[AGT] preposition goto sent pan=" << targetPan << " tilt=" << targetTilt);
  }

  applySessionUpdate_(trackingSession.onPrepositionCommandSent(nowS));
}

void ActiveGimbalTracking::handleDetectionDuringPreposition_(const RegistryEvent& event,
                                                             double nowS) {
  if (!pendingPreposition || event.uuid != pendingPreposition->uuid ||
      event.source_ns != pendingPreposition->sourceNs) {
    return;
  }
  const std::vector<Detection> detections = parseDetectionsFromEvent_(event);

  // Detections without a track are eligible here: the designating tracker may not number them.
  const Detection* best = nullptr;
  for (const Detection& d : detections) {
    if (targetDetectionId_ >= 0 && d.class_id != targetDetectionId_) continue;
    if (followTrackerId >= 0 && d.tracker_id != followTrackerId) continue;
    // Of equal scores the earlier; a NaN score never wins over a number.
    if (!best || d.score > best->score || (std::isnan(best->score) && !std::isnan(d.score))) {
      best = &d;
    }
  }

  const auto picture = pictureOfEvent_(event);
  const auto pose = getPoseForEventOrCache_(event, picture);

  if (!best) {
    AGT_DEBUG("[TRACK_FLOW][AGT] preposition_wait frame_id="
              << event.frame_id << " reason=no_detection producer=" << event.producer
              << " uuid=" << event.uuid);
    return;
  }

  double panErr = 0.0;
  double tiltErr = 0.0;
  if (pose) {
    panErr = normalizeAngle180(pendingPreposition->targetPanDeg - pose->first);
    tiltErr = pose->second - pendingPreposition->targetTiltDeg;
  }

  const float cx = best->x + 0.5f * best->w;
  const float cy = best->y + 0.5f * best->h;
  const bool centred = std::fabs(cx - 0.5f) <= prepositionPointTolNorm_ &&
                       std::fabs(cy - 0.5f) <= prepositionPointTolNorm_;
  const bool scoreOk = best->score >= prepositionScoreMin_;
  const bool poseOk = pose && std::fabs(panErr) <= static_cast<double>(prepositionPanTolDeg_) &&
                      std::fabs(tiltErr) <= static_cast<double>(prepositionTiltTolDeg_);

  if (poseOk && scoreOk && centred) {
    const float score = best->score;
    trackingSession.noteDetections(nowS);
    applySessionUpdate_(trackingSession.onPrepositionLocked());
    AGT_DEBUG("[TRACK_FLOW][AGT] preposition_locked steady_ns="
              << steadyNs() << " frame_id=" << event.frame_id << " score=" << score
              << " producer=" << event.producer << " uuid=" << event.uuid);
    AGT_DEBUG("[AGT] preposition lock acquired frame=" << event.frame_id << " score=" << score);
    return;
  }
  AGT_DEBUG("[TRACK_FLOW][AGT] preposition_wait frame_id="
            << event.frame_id << " score=" << best->score << " score_ok=" << (scoreOk ? 1 : 0)
            << " centered=" << (centred ? 1 : 0) << " pose_ok=" << (poseOk ? 1 : 0) << " cx=" << cx
            << " cy=" << cy << " pan_err=" << panErr << " tilt_err=" << tiltErr
            << " have_pose=" << (pose ? 1 : 0));
}
