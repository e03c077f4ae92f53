#include "active_gimbal_tracking/active_gimbal_tracking_node.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "SwAny.h"
#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "algomanager/AlgoPluginOutputs.hpp"
#include "node_debug.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "treeform/RegistryBridgeCodec.hpp"

namespace {

constexpr char kDetectionType[] = "detection.v1";
constexpr char kPrepositionType[] = "gimbal_preposition.v1";

bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// A box coordinate or score: a double narrowed to float, an integer converted, a boolean 1 or 0,
// anything else 0.
float readNumber(const SwJsonValue& value) {
  switch (value.type()) {
    case SwJsonValue::Double:
      return gimbal_follow::narrowToFloat(value.doubleValue());
    case SwJsonValue::Integer:
      return static_cast<float>(value.intValue());
    case SwJsonValue::Bool:
      return value.boolValue() ? 1.0f : 0.0f;
    default:
      return 0.0f;
  }
}

// A class or track id: an integer gives its low 32 bits, a boolean 1 or 0, a double is truncated
// toward zero and saturated to the 32-bit range (converting it unchecked is undefined), a
// non-finite double reads as -1 (no track, no class), anything else 0.
int32_t readId(const SwJsonValue& value) {
  switch (value.type()) {
    case SwJsonValue::Integer:
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.intValue())));
    case SwJsonValue::Bool:
      return value.boolValue() ? 1 : 0;
    case SwJsonValue::Double: {
      const double d = value.doubleValue();
      if (!std::isfinite(d)) return -1;
      const double t = std::trunc(d);
      if (t >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
      }
      if (t <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
      }
      return static_cast<int32_t>(t);
    }
    default:
      return 0;
  }
}

}  // namespace

bool ActiveGimbalTracking::WarningGate::allow() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return false;
  next_ = now + kWarningPeriod;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Construction

ActiveGimbalTracking::ActiveGimbalTracking(const rclcpp::NodeOptions& options)
    : node_utility::ConfigurableNode("active_gimbal_tracking", options),
      commandPublisher(get_logger()) {
  tracker.init(GimbalTracker::Params());

  const auto pidPan = [this](const float&) { tracker.setPidPan(panKp_, panKi_, panKd_); };
  const auto pidTilt = [this](const float&) { tracker.setPidTilt(tiltKp_, tiltKi_, tiltKd_); };
  const auto errSoft = [this](const auto&) {
    tracker.setGainErrSoft(errSoftMinScale_, errSoftMinNorm_, errSoftMaxNorm_, errSoftEnable_ != 0);
  };
  const auto kiVel = [this](const auto&) {
    tracker.setKiVelAdapt(kiVelMinScale_, kiVelMaxScale_, kiVelCoeffStep_, kiVelEnable_ != 0);
  };
  const auto stuck = [this](const float&) {
    tracker.setStuckGainBoost(stuckGainMinScale_, stuckGainMaxScale_, stuckGainStep_);
  };

  registerConfig<std::string>(eventsTopicIn_, "events_topic_in", "/RegistryBridge/events",
                              [this](const std::string&) { connectRegistryEventsSub(); });
  registerConfig<std::string>(trackingTopicIn_, "tracking_topic_in",
                              "/active_gimbal_tracking/fov_data",
                              [this](const std::string&) { connectFovSub(); });
  // The turret's values as its device linker publishes them: the sign that the turret is there.
  registerConfig<std::string>(gimbalDataTopicIn_, "gimbal_data_topic_in",
                              "/gimbal/device_linker/data_changed_list",
                              [this](const std::string&) { connectGimbalDataSub(); });
  registerConfig<std::string>(dvmsgTopicOut_, "dvmsg_topic_out", "/gimbal/device_linker/set_values",
                              [this](const std::string&) { connectDvMsgPub(); });
  registerConfig<int>(targetDetectionId_, "target_detection_id", -1);
  // The trackers an operator starts on a region (ground control's tracking request): followed
  // before the detector's boxes when no tracker id is chosen.
  registerConfig<std::vector<std::string>>(designatedProducers_, "designated_tracker_producers",
                                           {"CSRTTrackingAlgo", "KetroAlgo", "TarvelinAlgo"});
  constexpr FloatRange kAnyFinite{};
  // Gains: a negative one turns the loop around (the gimbal drives away from the target); the
  // bound keeps every product of the law finite.
  constexpr FloatRange kGain{0.0f, 1e5f};
  registerChecked_(panKp_, "pan_kp", 170.0f, kGain, pidPan);
  registerChecked_(panKi_, "pan_ki", 680.0f, kGain, pidPan);
  registerChecked_(panKd_, "pan_kd", 21.0f, kGain, pidPan);
  registerChecked_(tiltKp_, "tilt_kp", 100.0f, kGain, pidTilt);
  registerChecked_(tiltKi_, "tilt_ki", 400.0f, kGain, pidTilt);
  registerChecked_(tiltKd_, "tilt_kd", 15.0f, kGain, pidTilt);
  // Read once, here: the control law takes it only through init.
  registerChecked_(integratorLimitDeg_, "integrator_limit_deg", 200.0f, kAnyFinite, nullptr);
  registerChecked_(inLpfHz_, "in_lpf_hz", 2.0f, kAnyFinite,
                   [this](const float& v) { tracker.setInputLpfHz(v); });
  registerChecked_(antiWindupKw_, "anti_windup_kw", 0.5f, kAnyFinite,
                   [this](const float& v) { tracker.setAntiWindupKw(v); });
  registerChecked_(errSoftMinScale_, "err_soft_min_scale", 0.3f, kAnyFinite, errSoft);
  registerChecked_(errSoftMinNorm_, "err_soft_min_norm", 0.0f, kAnyFinite, errSoft);
  registerChecked_(errSoftMaxNorm_, "err_soft_max_norm", 0.2f, kAnyFinite, errSoft);
  registerConfig<int>(errSoftEnable_, "err_soft_enable", 0, errSoft);
  registerChecked_(kiVelMinScale_, "ki_vel_min_scale", 0.4f, kAnyFinite, kiVel);
  registerChecked_(kiVelMaxScale_, "ki_vel_max_scale", 1.2f, kAnyFinite, kiVel);
  registerChecked_(kiVelCoeffStep_, "ki_vel_coeff_step", 0.02f, kAnyFinite, kiVel);
  registerConfig<int>(kiVelEnable_, "ki_vel_enable", 0, kiVel);
  // The boost multiplies the gains: bounded like them.
  registerChecked_(stuckGainMinScale_, "stuck_gain_min_scale", 1.0f, FloatRange{-kFloatMax, 100.0f},
                   stuck);
  registerChecked_(stuckGainMaxScale_, "stuck_gain_max_scale", 1.0f, FloatRange{-kFloatMax, 100.0f},
                   stuck);
  registerChecked_(stuckGainStep_, "stuck_gain_step", 0.0f, kAnyFinite, stuck);
  registerChecked_(latencyMs_, "latency_ms", 100.0f, kAnyFinite,
                   [this](const float& v) { tracker.setLatencySeconds(v * 0.001f); });
  registerChecked_(cmdMaxDegS_, "cmd_max_deg_s", 100000.0f, kAnyFinite,
                   [this](const float&) { tracker.setCmdMaxDegS(rateLimitDegS_()); });
  registerConfig<float>(fovDeg_, "fov_deg", 62.2f, [this](const float& v) {
    if (!tracker.setFov(v, v)) {
      // Thrown before anything changed: the base refuses the request and keeps the old value.
      const std::string reason =
          "fov_deg " + std::to_string(v) +
          " refused: a field of view must be finite, above 0 and at most 180 degrees";
      RCLCPP_WARN(get_logger(), "[AGT] %s", reason.c_str());
      throw std::invalid_argument(reason);
    }
    tracker.setCmdMaxDegS(rateLimitDegS_());
  });
  // A reference field of view, like the field of view itself.
  registerChecked_(fovRefDeg_, "fov_ref_deg", 63.0f,
                   FloatRange{0.0f, GimbalTracker::kMaxFovDeg, /*lowOpen=*/true},
                   [this](const float& v) { tracker.setFovRef(v); });
  registerConfig<int>(scaleNormWithFov_, "scale_norm_with_fov", 1,
                      [this](const int& v) { tracker.setScaleNormWithFov(v != 0); });
  // Times, tolerances and the slew rate are read at each event: a NaN there never times out or
  // never locks, a negative one times out or fails at every event.
  constexpr FloatRange kNotNegative{0.0f, kFloatMax};
  registerChecked_(lostTargetTimeoutS_, "lost_target_timeout_s", 0.6f, kNotNegative, nullptr);
  registerChecked_(gimbalSilenceTimeoutS_, "gimbal_silence_timeout_s", 3.0f,
                   FloatRange{0.0f, kFloatMax, /*lowOpen=*/true}, nullptr);
  registerChecked_(barycenterMembershipTauS_, "barycenter_membership_tau_s", 2.5f, kAnyFinite,
                   nullptr);
  // The position command's "Vel" item carries at most as much as the rate items.
  registerChecked_(prepositionVelDegS_, "preposition_vel_deg_s", 150.0f,
                   FloatRange{0.0f, GimbalCommandPublisher::kRateItemMaxDegS, /*lowOpen=*/true},
                   nullptr);
  registerChecked_(prepositionPanTolDeg_, "preposition_pan_tol_deg", 0.75f, kNotNegative, nullptr);
  registerChecked_(prepositionTiltTolDeg_, "preposition_tilt_tol_deg", 0.75f, kNotNegative,
                   nullptr);
  registerChecked_(prepositionScoreMin_, "preposition_score_min", 0.8f, kAnyFinite, nullptr);
  registerChecked_(prepositionPointTolNorm_, "preposition_point_tol_norm", 0.08f, kNotNegative,
                   nullptr);
  registerChecked_(prepositionTimeoutS_, "preposition_timeout_s", 0.75f, kNotNegative, nullptr);
  // Stretch factors of the move toward a designated target: a huge one would command an
  // infinite (then NaN, sent as 0) pan.
  constexpr FloatRange kStretch{0.0f, 2.0f};
  registerChecked_(prepositionPanScale_, "preposition_pan_scale", 1.02f, kStretch, nullptr);
  registerChecked_(prepositionTiltScale_, "preposition_tilt_scale", 1.015f, kStretch, nullptr);

  // Values from the configuration files or the launch were not seen by the checks above.
  for (const CheckedSetting& c : checkedSettings_) {
    if (c.range.admits(*c.member)) continue;
    RCLCPP_ERROR(get_logger(), "[AGT] %s %g unusable (%s): %g is used", c.name,
                 static_cast<double>(*c.member), c.range.text().c_str(),
                 static_cast<double>(c.defaultValue));
    *c.member = c.defaultValue;
  }

  tracker.init(paramsFromSettings_());
  if (rateLimitDegS_() < cmdMaxDegS_ || cmdMaxDegS_ <= 0.0f) {
    RCLCPP_INFO(get_logger(),
                "[AGT] rate commands limited to %.2f deg/s (cmd_max_deg_s %g): the most the "
                "turret's rate items carry",
                static_cast<double>(rateLimitDegS_()), static_cast<double>(cmdMaxDegS_));
  }

  // A configured name that cannot make an endpoint leaves that connection off, said at error
  // level; setting the parameter to a usable name connects it.
  gimbalHeardS_ = steadyNowS_();
  for (const auto& connect :
       {&ActiveGimbalTracking::connectRegistryEventsSub, &ActiveGimbalTracking::connectFovSub,
        &ActiveGimbalTracking::connectGimbalDataSub, &ActiveGimbalTracking::connectDvMsgPub}) {
    try {
      (this->*connect)();
    } catch (const std::exception& e) {
      RCLCPP_ERROR(get_logger(), "[AGT] %s: connection disabled", e.what());
    }
  }

  followMeStatePub_ = create_publisher<std_msgs::msg::Bool>(
      "follow_me_enabled", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
  publishFollowMeState_();
  enableService_ = create_service<SetBool>(
      "set_follow_me_enable",
      [this](const std::shared_ptr<SetBool::Request> req, std::shared_ptr<SetBool::Response> res) {
        onEnable(req, res);
      });
  camIdService_ = create_service<SetCamId>(
      "set_cam_id", [this](const std::shared_ptr<SetCamId::Request> req,
                           std::shared_ptr<SetCamId::Response> res) { onCamId(req, res); });
  trackerIdService_ = create_service<SetTrackerId>(
      "set_tracker_id",
      [this](const std::shared_ptr<SetTrackerId::Request> req,
             std::shared_ptr<SetTrackerId::Response> res) { onTrackerId(req, res); });

  AGT_DEBUG("ActiveGimbalTracking initialisé (nouveau tracking).");
}

ActiveGimbalTracking::~ActiveGimbalTracking() = default;

bool ActiveGimbalTracking::FloatRange::admits(float v) const {
  if (!std::isfinite(v) || v > high) return false;
  return lowOpen ? v > low : v >= low;
}

std::string ActiveGimbalTracking::FloatRange::text() const {
  std::ostringstream out;
  out << "finite";
  if (low > -kFloatMax) out << (lowOpen ? ", above " : ", at least ") << low;
  if (high < kFloatMax) out << ", at most " << high;
  return out.str();
}

void ActiveGimbalTracking::registerChecked_(float& member, const char* name, float defaultValue,
                                            FloatRange range,
                                            std::function<void(const float&)> effect) {
  checkedSettings_.push_back(CheckedSetting{name, &member, defaultValue, range});
  registerConfig<float>(member, name, defaultValue,
                        [this, name, range, effect = std::move(effect)](const float& v) {
                          if (!range.admits(v)) {
                            // Thrown before anything changed: the base refuses the request and
                            // keeps the old value.
                            std::ostringstream reason;
                            reason << name << " " << v << " refused: it must be " << range.text();
                            RCLCPP_WARN(get_logger(), "[AGT] %s", reason.str().c_str());
                            throw std::invalid_argument(reason.str());
                          }
                          if (effect) effect(v);
                        });
}

float ActiveGimbalTracking::rateLimitDegS_() const {
  // The law limits (and clears the integral of) what it asks; the rate items must carry it, or
  // the linker would cut the command where the law does not know it.
  constexpr float kItemMax = GimbalCommandPublisher::kRateItemMaxDegS;
  return cmdMaxDegS_ > 0.0f && cmdMaxDegS_ < kItemMax ? cmdMaxDegS_ : kItemMax;
}

GimbalTracker::Params ActiveGimbalTracking::paramsFromSettings_() const {
  GimbalTracker::Params p;
  float fov = fovDeg_;
  if (!(std::isfinite(fov) && fov > 0.0f && fov <= GimbalTracker::kMaxFovDeg)) {
    RCLCPP_ERROR(get_logger(),
                 "[AGT] fov_deg %g unusable (finite, above 0 and at most 180 degrees): the control "
                 "law uses %g until a field of view arrives",
                 static_cast<double>(fov), static_cast<double>(p.fovHDeg));
    fov = p.fovHDeg;
  }
  p.fovHDeg = fov;
  p.fovVDeg = fov;
  p.latencyS = latencyMs_ * 0.001f;
  p.panKp = panKp_;
  p.panKi = panKi_;
  p.panKd = panKd_;
  p.tiltKp = tiltKp_;
  p.tiltKi = tiltKi_;
  p.tiltKd = tiltKd_;
  p.integratorLimit = integratorLimitDeg_;
  p.inputLpfHz = inLpfHz_;
  p.antiWindupKw = antiWindupKw_;
  p.cmdMaxDegS = rateLimitDegS_();
  p.fovRefDeg = fovRefDeg_;
  p.scaleNormWithFov = scaleNormWithFov_ != 0;
  p.errSoftMinNorm = errSoftMinNorm_;
  p.errSoftMaxNorm = errSoftMaxNorm_;
  p.errSoftMinScale = errSoftMinScale_;
  p.errSoftEnable = errSoftEnable_ != 0;
  p.kiVelMinScale = kiVelMinScale_;
  p.kiVelMaxScale = kiVelMaxScale_;
  p.kiVelCoeffStep = kiVelCoeffStep_;
  p.kiVelEnable = kiVelEnable_ != 0;
  p.stuckMinScale = stuckGainMinScale_;
  p.stuckMaxScale = stuckGainMaxScale_;
  p.stuckStep = stuckGainStep_;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Wiring

void ActiveGimbalTracking::checkTopicName_(const char* parameter, const std::string& name) const {
  const std::string error = topicNameError(name);
  if (error.empty()) return;
  throw std::invalid_argument(std::string("parameter '") + parameter + "': " + error);
}

void ActiveGimbalTracking::connectRegistryEventsSub() {
  std::lock_guard<std::mutex> lock(connectMutex_);
  if (isBlank(eventsTopicIn_)) {
    eventsSub_.reset();
    RCLCPP_WARN(get_logger(),
                "[AGT] 'events_topic_in' is empty: registry events subscription disabled");
    return;
  }
  checkTopicName_("events_topic_in", eventsTopicIn_);
  // The new subscription exists before the old one goes: a refused name keeps the old one.
  auto subscription = create_subscription<RegistryEvent>(
      eventsTopicIn_, rclcpp::QoS(rclcpp::KeepLast(100)).best_effort(),
      [this](RegistryEvent::ConstSharedPtr event) { onRegistryEvent(event); });
  eventsSub_ = std::move(subscription);
  AGT_DEBUG("[AGT] registry-event sub topic=" << eventsSub_->get_topic_name());
}

void ActiveGimbalTracking::connectFovSub() {
  std::lock_guard<std::mutex> lock(connectMutex_);
  checkTopicName_("tracking_topic_in", trackingTopicIn_);
  auto subscription = create_subscription<DeviceMessageArray>(
      trackingTopicIn_, rclcpp::QoS(rclcpp::KeepLast(10)).reliable(),
      [this](DeviceMessageArray::ConstSharedPtr array) { onFovMsg(array); });
  fovSub_ = std::move(subscription);
}

void ActiveGimbalTracking::connectGimbalDataSub() {
  std::lock_guard<std::mutex> lock(connectMutex_);
  checkTopicName_("gimbal_data_topic_in", gimbalDataTopicIn_);
  auto subscription = create_subscription<DeviceMessageArray>(
      gimbalDataTopicIn_, rclcpp::QoS(rclcpp::KeepLast(10)).reliable(),
      [this](DeviceMessageArray::ConstSharedPtr array) { onGimbalData(array); });
  gimbalDataSub_ = std::move(subscription);
}

void ActiveGimbalTracking::onGimbalData(const DeviceMessageArray::ConstSharedPtr& array) {
  if (!array || array->messages.empty()) return;
  gimbalHeardS_ = steadyNowS_();
  if (!gimbalLost_) return;
  gimbalLost_ = false;
  RCLCPP_WARN(get_logger(),
              "[AGT] the gimbal answers again: tracking resumes with the next detection");
  commandPublisher.publishState(stateToSwString(trackingSession.state));
}

bool ActiveGimbalTracking::gimbalLinkUp_(double nowS) {
  if (gimbalLost_) return false;
  const double silentS = nowS - gimbalHeardS_.load();
  if (!(silentS > gimbalSilenceTimeoutS_)) return true;
  gimbalLost_ = true;
  RCLCPP_ERROR(get_logger(),
               "[AGT] no data from the gimbal for %.1f s: tracking stopped, no command is sent "
               "until the gimbal answers again",
               silentS);
  // READY drops the law's state and any preposition: nothing stale is sent when it is back.
  if (trackingSession.state != AGTState::READY) {
    applySessionUpdate_(trackingSession.transitionTo(AGTState::READY, "gimbal link lost"));
  }
  commandPublisher.publishState("ERROR");
  return false;
}

void ActiveGimbalTracking::connectDvMsgPub() {
  checkTopicName_("dvmsg_topic_out", dvmsgTopicOut_);
  // A lifecycle publisher (managed entity of the node) used through its plain interface, so
  // commands go out whatever the lifecycle state.
  commandPublisher.setPublisher(
      create_publisher<DeviceMessageArray>(dvmsgTopicOut_, rclcpp::QoS(rclcpp::KeepLast(10))));
}

// ---------------------------------------------------------------------------------------------
// Registry events

double ActiveGimbalTracking::steadyNowS_() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int ActiveGimbalTracking::cameraIndexFromNamespace_(const std::string& ns) {
  static const std::string kMarker = "/camera";
  const auto pos = ns.rfind(kMarker);
  if (pos == std::string::npos) return 0;
  std::size_t i = pos + kMarker.size();
  if (i >= ns.size() || !std::isdigit(static_cast<unsigned char>(ns[i]))) return 0;
  uint64_t value = 0;
  for (; i < ns.size() && std::isdigit(static_cast<unsigned char>(ns[i])); ++i) {
    value = value * 10 + static_cast<uint64_t>(ns[i] - '0');
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return 0;
  }
  return static_cast<int>(value);
}

std::vector<GimbalTracker::Detection> ActiveGimbalTracking::parseDetectionsFromEvent_(
    const RegistryEvent& event) const {
  std::vector<Detection> out;
  if (event.img.width <= 0 || event.img.height <= 0) return out;
  const SwJsonValue json = RegistryBridgeCodec::nodesToJson(event.nodes);
  if (!json.isObject()) return out;
  const SwJsonObject& payload = json.toObject();
  const SwJsonArray* list = algo_out::detectionList(payload);
  if (list == nullptr) return out;

  const float width = static_cast<float>(event.img.width);
  const float height = static_cast<float>(event.img.height);
  out.reserve(list->size());
  algo_out::forEachDetection(payload, [&](const SwJsonObject& o) {
    Detection d;
    d.x = readNumber(o["x"]);
    d.y = readNumber(o["y"]);
    d.w = readNumber(o["w"]);
    d.h = readNumber(o["h"]);
    // A box beyond the float range or NaN would poison the filter and the integrals.
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.w) || !std::isfinite(d.h)) {
      return true;
    }
    const bool normalised = std::fabs(d.x) <= 1.5f && std::fabs(d.y) <= 1.5f &&
                            std::fabs(d.w) <= 1.5f && std::fabs(d.h) <= 1.5f;
    if (!normalised) {
      d.x /= width;
      d.w /= width;
      d.y /= height;
      d.h /= height;
    }
    d.class_id = readId(o["class_id"]);
    d.tracker_id = readId(o["tracker_id"]);
    d.score = readNumber(o["score"]);
    // A box given no confidence at all is not a sighting: a tracker that lost its target still
    // reports where it predicts it, and that prediction stays put in the picture while the gimbal
    // turns, so following it would drive the gimbal on to its stops.
    if (o["score"].isNumber() && !(d.score > 0.0f)) return true;
    d.class_name = o["class_name"].toString();
    d.class_info = o["class_info"].toString();
    d.frame_id = event.frame_id;
    d.uuid = event.uuid;
    d.producer = event.producer;
    d.provider = event.provider;
    out.push_back(std::move(d));
    return true;
  });
  return out;
}

void ActiveGimbalTracking::onRegistryEvent(const RegistryEvent::ConstSharedPtr& event) {
  if (!event) return;
  const double now = steadyNowS_();
  if (!trackingSession.enabled) return;
  if (!gimbalLinkUp_(now)) return;

  applySessionUpdate_(trackingSession.checkPrepositionTimeout(now, prepositionTimeoutS_));
  applySessionUpdate_(trackingSession.checkLostTargetTimeout(now, lostTargetTimeoutS_));
  if (event->frame_id == 0) return;

  if (event->type == kPrepositionType) {
    handlePrepositionEvent_(*event, now);
    return;
  }
  if (event->type != kDetectionType) return;
  if (trackingSession.state == AGTState::PREPOSITIONING) {
    handleDetectionDuringPreposition_(*event, now);
    return;
  }

  // The other camera's frames select nothing: not worth parsing.
  const int camera = cameraIndexFromNamespace_(event->source_ns);
  if (camera != followCamId) return;
  const FollowPolicyConfig config{targetDetectionId_, followTrackerId, followCamId,
                                  barycenterMembershipTauS_, designatedProducers_};
  if (!followPolicy.admitsProducer(event->producer, config, now)) return;
  const std::vector<Detection> detections = parseDetectionsFromEvent_(*event);
  const auto [valid, selected] = followPolicy.select(detections, config, camera, now);
  if (!valid || selected.empty()) return;

  for (const Detection& d : selected) {
    AGT_DEBUG("registryDet:" << d.class_id << " " << d.tracker_id << " frame=" << event->frame_id);
  }
  trackingSession.noteDetections(now);
  const auto command = tracker.update(selected, now, trackingSession.state == AGTState::TRACKING);
  if (!command) return;
  // The turret is given rates, not the law's normalised commands.
  const auto [panDegS, tiltDegS] = tracker.lastRateDegS();
  commandPublisher.publishTrackingCommand(panDegS, tiltDegS);
  ratesSent_ = true;
  applySessionUpdate_(trackingSession.onCommandSent());
  AGT_DEBUG("Commande (norm) sent: " << command->first << "  " << -command->second << " (deg/s "
                                     << panDegS << "  " << -tiltDegS << ")");
}

// ---------------------------------------------------------------------------------------------
// Field of view

void ActiveGimbalTracking::onFovMsg(const DeviceMessageArray::ConstSharedPtr& array) {
  if (!array) return;
  const uint32_t wanted = followCamId == 1 ? kFovDeviceCamera1 : kFovDeviceCamera0;
  for (const auto& message : array->messages) {
    if (message.key != "fieldOfView" || message.device_id != wanted) continue;
    // Through double, then narrowed with care: a huge value must not convert with undefined
    // behaviour on its way to being refused.
    const float fov = gimbal_follow::narrowToFloat(SwAny::from(message.value).toDouble());
    if (!tracker.setFov(fov, fov)) {
      if (fovWarning_.allow()) {
        RCLCPP_WARN(
            get_logger(),
            "[AGT] fieldOfView %g of device 0x%02X ignored: a field of view must be finite, "
            "above 0 and at most 180 degrees; keeping %g",
            static_cast<double>(fov), static_cast<unsigned>(wanted),
            static_cast<double>(tracker.params().fovHDeg));
      }
      return;
    }
    tracker.setCmdMaxDegS(rateLimitDegS_());
    AGT_DEBUG("New FOV -> " << fov);
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// Session and services

void ActiveGimbalTracking::applySessionUpdate_(const std::optional<TrackingSessionUpdate>& update) {
  if (!update) return;
  if (update->fromState != update->toState) {
    AGT_DEBUG("[FSM] " << stateToSwString(update->fromState) << " -> "
                       << stateToSwString(update->toState) << " (" << update->reason << ")");
  }
  if (update->clearPendingPreposition && pendingPreposition) pendingPreposition.reset();
  if (update->resetTracker) {
    tracker.reset();
    followPolicy.resetBarycenter();
  }
  // Following ends (follow-me off, the target lost, another camera or track): the gimbal stops
  // where it is. Only after rate commands of ours: a gimbal this node never drove keeps its mode.
  if (ratesSent_ && update->fromState == AGTState::TRACKING &&
      update->toState != AGTState::TRACKING) {
    ratesSent_ = false;
    commandPublisher.publishHold();
  }
  if (update->publishNewState) commandPublisher.publishState(stateToSwString(update->toState));
}

void ActiveGimbalTracking::onEnable(const std::shared_ptr<SetBool::Request> request,
                                    std::shared_ptr<SetBool::Response> response) {
  applySessionUpdate_(trackingSession.setEnabled(request->data));
  publishFollowMeState_();
  response->success = true;
  response->message = trackingSession.enabled ? "ON" : "OFF";
}

void ActiveGimbalTracking::publishFollowMeState_() {
  std_msgs::msg::Bool state;
  state.data = trackingSession.enabled;
  followMeStatePub_->publish(state);
}

void ActiveGimbalTracking::onCamId(const std::shared_ptr<SetCamId::Request> request,
                                   std::shared_ptr<SetCamId::Response> response) {
  if (request->cam_id > 1) {
    response->success = false;
    response->message = "cam_id invalide";
    return;
  }
  followCamId = static_cast<int32_t>(request->cam_id);
  pendingPreposition.reset();
  followPolicy.resetBarycenter();
  applySessionUpdate_(trackingSession.onCameraChanged());
  response->success = true;
  response->message = "cam_id de follow changé";
}

void ActiveGimbalTracking::onTrackerId(const std::shared_ptr<SetTrackerId::Request> request,
                                       std::shared_ptr<SetTrackerId::Response> response) {
  followTrackerId = request->tracker_id;
  pendingPreposition.reset();
  followPolicy.resetBarycenter();
  applySessionUpdate_(trackingSession.onTrackerIdChanged());
  response->success = true;
  response->message = "follow_tracker_id changé";
}

void ActiveGimbalTracking::debugLine_(const char* file, int line, const std::string& text) const {
  if (private_debug_verbeux_mode) {
    RCLCPP_INFO(rclcpp::get_logger("debug_logger"), "%s:%d - %s", file, line, text.c_str());
  } else {
    RCLCPP_INFO(rclcpp::get_logger("debug_logger"), "%s", text.c_str());
  }
}

RCLCPP_COMPONENTS_REGISTER_NODE(ActiveGimbalTracking)
