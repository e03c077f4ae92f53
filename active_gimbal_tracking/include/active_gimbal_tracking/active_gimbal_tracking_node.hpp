// The component node of active gimbal tracking. While follow-me is on it reads the registry
// bridge's events: "detection.v1" drives closed-loop rate commands through the follow policy and
// the control law, "gimbal_preposition.v1" slews the gimbal toward a designated target and hands
// over to following once a centred, confident detection of the same producer is seen. It reads
// the followed camera's field of view from device messages and writes its commands and its state
// ("AGT_STATE") as device messages of device 0 for the gimbal's device linker.
//
// Everything runs on the executor in the node's default (mutually exclusive) callback group, so
// the policy, the session, the control law and the preposition state take no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "active_gimbal_tracking/follow_policy.hpp"
#include "active_gimbal_tracking/gimbal_command_publisher.hpp"
#include "active_gimbal_tracking/gimbal_tracker.hpp"
#include "active_gimbal_tracking/srv/set_cam_id.hpp"
#include "active_gimbal_tracking/srv/set_tracker_id.hpp"
#include "active_gimbal_tracking/tracking_session.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "rclcpp/rclcpp.hpp"
#include "registry_bridge/msg/registry_event.hpp"
#include "std_msgs/msg/bool.hpp"
#include "std_srvs/srv/set_bool.hpp"

namespace vision {
class VisionPicture;
}

class ActiveGimbalTracking : public node_utility::ConfigurableNode {
 public:
  explicit ActiveGimbalTracking(const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  ~ActiveGimbalTracking() override;

  // Device of the field of view of each followed camera.
  static constexpr uint32_t kFovDeviceCamera0 = 0xA1;
  static constexpr uint32_t kFovDeviceCamera1 = 0xA2;
  static constexpr std::chrono::seconds kWarningPeriod{2};

  struct PendingPreposition {
    std::string uuid;
    std::string sourceNs;
    uint64_t frameId = 0;
    int32_t camIndex = 0;
    double targetPanDeg = 0.0;  // where the gimbal was sent, in [-180, 180)
    double targetTiltDeg = 0.0;
  };

  struct PoseSnapshot {
    double panDeg = 0.0;
    double tiltDeg = 0.0;
  };
  using Pose = std::pair<double, double>;  // (pan, tilt) in degrees

 protected:
  using RegistryEvent = registry_bridge::msg::RegistryEvent;
  using DeviceMessageArray = device_linker::msg::DeviceMessageArray;
  using Detection = GimbalTracker::Detection;
  using SetBool = std_srvs::srv::SetBool;
  using SetCamId = active_gimbal_tracking::srv::SetCamId;
  using SetTrackerId = active_gimbal_tracking::srv::SetTrackerId;

  // One warning per period of its cause.
  class WarningGate {
   public:
    bool allow();

   private:
    std::chrono::steady_clock::time_point next_{};
  };

  // Accepted values of a float setting: finite, within [low, high] (low excluded when
  // `lowOpen`).
  static constexpr float kFloatMax = std::numeric_limits<float>::max();
  struct FloatRange {
    float low = -kFloatMax;
    float high = kFloatMax;
    bool lowOpen = false;
    bool admits(float v) const;
    std::string text() const;  // "finite, at least 0, at most 100"
  };
  struct CheckedSetting {
    const char* name;
    float* member;
    float defaultValue;
    FloatRange range;
  };
  // registerConfig with a check: a change to a value outside `range` is refused (the request
  // fails, the parameter and the control law keep their values); `effect` runs otherwise.
  void registerChecked_(float& member, const char* name, float defaultValue, FloatRange range,
                        std::function<void(const float&)> effect);

  // Wiring. A name the client library refuses throws std::invalid_argument and leaves the
  // current endpoint in place, so a parameter change to it is refused.
  void connectRegistryEventsSub();
  void connectFovSub();
  void connectGimbalDataSub();
  void onGimbalData(const DeviceMessageArray::ConstSharedPtr& array);
  void connectDvMsgPub();
  void checkTopicName_(const char* parameter, const std::string& name) const;

  // Handlers.
  void onRegistryEvent(const RegistryEvent::ConstSharedPtr& event);
  void onFovMsg(const DeviceMessageArray::ConstSharedPtr& array);
  void onEnable(const std::shared_ptr<SetBool::Request> request,
                std::shared_ptr<SetBool::Response> response);
  void onCamId(const std::shared_ptr<SetCamId::Request> request,
               std::shared_ptr<SetCamId::Response> response);
  void onTrackerId(const std::shared_ptr<SetTrackerId::Request> request,
                   std::shared_ptr<SetTrackerId::Response> response);
  void applySessionUpdate_(const std::optional<TrackingSessionUpdate>& update);
  std::vector<Detection> parseDetectionsFromEvent_(const RegistryEvent& event) const;
  static int cameraIndexFromNamespace_(const std::string& ns);

  // Prepositioning.
  void handlePrepositionEvent_(const RegistryEvent& event, double nowS);
  void handleDetectionDuringPreposition_(const RegistryEvent& event, double nowS);
  std::optional<Pose> getPoseForEventOrCache_(
      const RegistryEvent& event, const std::shared_ptr<vision::VisionPicture>& picture);
  // The event's picture, read only from the followed camera's namespace ("/camera0" or
  // "/camera1", as the registry bridge names them).
  std::shared_ptr<vision::VisionPicture> pictureOfEvent_(const RegistryEvent& event);
  std::string followedNamespace_() const;

  // Time of the session and the control law: the steady clock, which no wall-clock step moves.
  static double steadyNowS_();
  bool debugEnabled_() const { return private_debug_mode || private_debug_verbeux_mode; }
  void debugLine_(const char* file, int line, const std::string& text) const;
  GimbalTracker::Params paramsFromSettings_() const;
  // The law's output limit: cmd_max_deg_s, within what the turret's rate items carry (no limit
  // of its own, 0 or less, leaves the items' range).
  float rateLimitDegS_() const;

  // Settings.
  std::string eventsTopicIn_;
  std::string trackingTopicIn_;
  std::string gimbalDataTopicIn_;
  std::string dvmsgTopicOut_;
  int targetDetectionId_ = -1;
  std::vector<std::string> designatedProducers_;
  float panKp_ = 170.0f, panKi_ = 680.0f, panKd_ = 21.0f;
  float tiltKp_ = 100.0f, tiltKi_ = 400.0f, tiltKd_ = 15.0f;
  float integratorLimitDeg_ = 200.0f;
  float inLpfHz_ = 2.0f;
  float antiWindupKw_ = 0.5f;
  float errSoftMinScale_ = 0.3f, errSoftMinNorm_ = 0.0f, errSoftMaxNorm_ = 0.2f;
  int errSoftEnable_ = 0;
  float kiVelMinScale_ = 0.4f, kiVelMaxScale_ = 1.2f, kiVelCoeffStep_ = 0.02f;
  int kiVelEnable_ = 0;
  float stuckGainMinScale_ = 1.0f, stuckGainMaxScale_ = 1.0f, stuckGainStep_ = 0.0f;
  float latencyMs_ = 100.0f;
  float cmdMaxDegS_ = 100000.0f;
  float fovDeg_ = 62.2f;
  float fovRefDeg_ = 63.0f;
  int scaleNormWithFov_ = 1;
  float lostTargetTimeoutS_ = 0.6f;
  float gimbalSilenceTimeoutS_ = 3.0f;
  float barycenterMembershipTauS_ = 2.5f;
  float prepositionVelDegS_ = 150.0f;
  float prepositionPanTolDeg_ = 0.75f, prepositionTiltTolDeg_ = 0.75f;
  float prepositionScoreMin_ = 0.8f;
  float prepositionPointTolNorm_ = 0.08f;
  float prepositionTimeoutS_ = 0.75f;
  float prepositionPanScale_ = 1.02f, prepositionTiltScale_ = 1.015f;

  // State.
  int32_t followTrackerId = -1;
  int32_t followCamId = 0;
  FollowPolicy followPolicy;
  TrackingSession trackingSession;
  GimbalTracker tracker;
  GimbalCommandPublisher commandPublisher;
  bool ratesSent_ = false;  // rate commands sent since following last ended
  std::optional<PendingPreposition> pendingPreposition;
  std::unordered_map<std::string, PoseSnapshot> poseCache;
  std::vector<CheckedSetting> checkedSettings_;
  WarningGate fovWarning_;
  WarningGate namespaceWarning_;

  std::mutex connectMutex_;
  rclcpp::Subscription<RegistryEvent>::SharedPtr eventsSub_;
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr fovSub_;
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr gimbalDataSub_;
  // The turret link: when the gimbal last said anything (steady seconds; at construction until
  // then), and whether tracking stopped for its silence. Commands to a silent gimbal are not
  // sent: nobody carries them out, and a turret coming back would run the last rate away.
  std::atomic<double> gimbalHeardS_{0.0};
  bool gimbalLost_ = false;
  // False (and the loss handled) when the gimbal has been silent too long.
  bool gimbalLinkUp_(double nowS);
  rclcpp::Service<SetBool>::SharedPtr enableService_;
  // Follow-me on or off, the last value kept for late joiners: a ground control started again
  // learns it, and one that outlived this node learns that a restarted node starts off.
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr followMeStatePub_;
  void publishFollowMeState_();
  rclcpp::Service<SetCamId>::SharedPtr camIdService_;
  rclcpp::Service<SetTrackerId>::SharedPtr trackerIdService_;
};
