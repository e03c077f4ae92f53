// ActiveGimbalTracking in one process: the services as the ground control application calls
// them, registry events built through the codec, the field of view, the parameters and their
// effects, input that carries nothing usable, topic names, and a rate command through the
// gimbal's real device linker down to the bloc it sends.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "agt_test_support.hpp"
#ifdef GIMBAL_FOLLOW_WITH_DEVICE_LINKER
#include "device_linker/device_linker_node.hpp"
#include "device_linker/msg/protocol_payload_array.hpp"
#endif

namespace agt_test {
namespace {

using algo_test::LogCapture;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

DeviceMessage value(uint32_t device, const std::string& key,
                    const rcl_interfaces::msg::ParameterValue& v) {
  DeviceMessage m;
  m.device_id = device;
  m.message_id = 0x80;
  m.key = key;
  m.value = v;
  return m;
}
rcl_interfaces::msg::ParameterValue number(double d) {
  rcl_interfaces::msg::ParameterValue v;
  v.type = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE;
  v.double_value = d;
  return v;
}
rcl_interfaces::msg::ParameterValue text(const std::string& s) {
  rcl_interfaces::msg::ParameterValue v;
  v.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING;
  v.string_value = s;
  return v;
}

class NodeTest : public NodeFixture {
 protected:
  void publishFov(std::vector<DeviceMessage> messages) {
    DeviceMessageArray array;
    array.messages = std::move(messages);
    fov_->publish(array);
    spinFor(10ms);
  }
  static std::string deployDir() {
    const char* deploy = std::getenv("DEPLOY_DIR");
    return deploy ? deploy : "";
  }
  // The node's configuration as deployed (systemConfig/local/root_active_gimbal_tracking.json),
  // for the next start.
  void useDeployedTuning() {
    ASSERT_FALSE(deployDir().empty());
    ASSERT_EQ(
        std::system(("mkdir -p systemConfig/local && cp '" + deployDir() +
                     "/systemConfig/local/root_active_gimbal_tracking.json' systemConfig/local/")
                        .c_str()),
        0);
  }
  // Follow-me on, then one tracked detection of camera 0: the state is TRACKING.
  void startTracking() {
    ASSERT_TRUE(setFollowMe(true));
    ASSERT_TRUE(sendForCommand(detectionEvent("/camera0", 1, "[" + box(0.7, 0.5) + "]")));
    ASSERT_EQ(node_->trackingSession.state, AGTState::TRACKING);
    forget();
  }
};

TEST_F(NodeTest, FollowMeOnGivesReadyAndTheFirstTrackedDetectionARateCommand) {
  start();
  const auto on = setFollowMe(true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->success);
  EXPECT_EQ(on->message, "ON");
  ASSERT_EQ(heard().size(), 1u);
  ASSERT_EQ(heard()[0].messages.size(), 1u);
  const DeviceMessage state = heard()[0].messages[0];
  EXPECT_EQ(state.device_id, 0u);
  EXPECT_EQ(state.message_id, 0xF0u);
  EXPECT_EQ(state.key, "AGT_STATE");
  EXPECT_EQ(state.value.type, rcl_interfaces::msg::ParameterType::PARAMETER_STRING);
  EXPECT_EQ(state.value.string_value, "READY");

  // Switching on again changes nothing and publishes nothing.
  EXPECT_EQ(setFollowMe(true)->message, "ON");
  EXPECT_EQ(heard().size(), 1u);
  forget();

  send(detectionEvent("/camera0", 41, "[" + box(0.7, 0.5) + "]"));
  const auto all = heard();
  ASSERT_EQ(all.size(), 2u);
  // The rate command first, all of it in one array, then the new state. With the node's default
  // gains the 12.44 degrees of error ask 2114.8 deg/s: limited to what the rate items carry.
  expectMessages(all[0],
                 {{1, "Azi", itemLimitRadS()},
                  {1, "Ele", 0.0},
                  {1, "Timeout Az", 0.1},
                  {1, "Flag", 0.0},
                  {0, "MODE", 0.0}},
                 1e-6);
  EXPECT_EQ(states(), std::vector<std::string>{"TRACKING"});

  // Following goes on without another state.
  ASSERT_TRUE(sendForCommand(detectionEvent("/camera0", 42, "[" + box(0.68, 0.5) + "]")));
  EXPECT_EQ(states(), std::vector<std::string>{"TRACKING"});
}

// The turret fell silent (its link or its process died): tracking stops commanding it, says so,
// and follows again once the gimbal answers, follow-me staying on.
TEST_F(NodeTest, ASilentGimbalIsNotCommandedAndTrackingResumesWhenItAnswers) {
  LogCapture log;
  auto gimbal =
      peer_->create_publisher<DeviceMessageArray>("/gimbal/device_linker/data_changed_list", 10);
  const auto gimbalSpeaks = [&] {
    DeviceMessageArray array;
    array.messages.push_back(value(0x10, "PanPos", number(12.5)));
    gimbal->publish(array);
    spinFor(10ms);
  };
  start({rclcpp::Parameter("gimbal_silence_timeout_s", 0.3)});
  gimbalSpeaks();
  startTracking();

  int frame = 10;
  bool stopped = false;
  // Detections keep coming until the silence is noticed; bounded by time, not by a count of
  // events, since an answered event returns as soon as its command is heard.
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (!stopped && std::chrono::steady_clock::now() < giveUp) {
    send(detectionEvent("/camera0", ++frame, "[" + box(0.7, 0.5) + "]"));
    spinFor(5ms);
    const auto seen = states();
    stopped = std::find(seen.begin(), seen.end(), "ERROR") != seen.end();
  }
  ASSERT_TRUE(stopped) << "tracking went on commanding a silent gimbal";
  EXPECT_TRUE(LogCapture::contains("no data from the gimbal for"));
  EXPECT_EQ(node_->trackingSession.state, AGTState::READY);
  forget();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(sendForCommand(detectionEvent("/camera0", ++frame, "[" + box(0.7, 0.5) + "]")));
  }

  gimbalSpeaks();
  EXPECT_EQ(states(), std::vector<std::string>{"READY"});
  ASSERT_TRUE(sendForCommand(detectionEvent("/camera0", ++frame, "[" + box(0.7, 0.5) + "]")));
  EXPECT_EQ(node_->trackingSession.state, AGTState::TRACKING);
}

TEST_F(NodeTest, FollowMeOffIgnoresEveryEvent) {
  start();
  send(detectionEvent("/camera0", 1, "[" + box(0.7, 0.5) + "]"));
  send(prepositionEvent("/camera0", 2, 40.0, 5.0));
  EXPECT_TRUE(heard().empty());

  ASSERT_TRUE(setFollowMe(true));
  const auto off = setFollowMe(false);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->success);
  EXPECT_EQ(off->message, "OFF");
  EXPECT_EQ(states(), (std::vector<std::string>{"READY", "IDLE"}));
  forget();
  send(detectionEvent("/camera0", 3, "[" + box(0.7, 0.5) + "]"));
  EXPECT_TRUE(heard().empty());
}

// Following ends with the gimbal held where it is (position mode, no target): left in rate mode
// with no rate it kept only its line of sight and crept (0.15 deg of tilt in 90 s). A node that
// never sent a rate leaves the turret's mode alone.
TEST_F(NodeTest, FollowMeOffAfterFollowingHoldsTheGimbalWhereItIs) {
  start();
  startTracking();
  ASSERT_TRUE(setFollowMe(false));
  const auto all = heard();
  ASSERT_EQ(all.size(), 2u);
  expectMessages(all[0], {{0, "MODE", 1.0}}, 0.0);
  EXPECT_EQ(states(), std::vector<std::string>{"IDLE"});
  forget();

  // On again and off without a command in between: nothing but the states.
  ASSERT_TRUE(setFollowMe(true));
  ASSERT_TRUE(setFollowMe(false));
  EXPECT_EQ(heard().size(), 2u);
  EXPECT_EQ(states(), (std::vector<std::string>{"READY", "IDLE"}));
}

// Neither the other camera's boxes nor a box without any confidence (what a tracker that lost its
// target reports: its prediction, which stays put in the picture while the gimbal turns, so that
// following it drove the gimbal on to its stops) move the gimbal; the target is lost after the
// time-out.
TEST_F(NodeTest, OtherCameraOrNoConfidenceSendsNothingAndTheTargetIsLostAfterTheTimeout) {
  struct Case {
    const char* what;
    const char* ns;
    double score;
  };
  for (const Case& c :
       {Case{"the other camera", "/camera1", 0.9}, Case{"no confidence", "/camera0", 0.0}}) {
    SCOPED_TRACE(c.what);
    if (node_) {
      executor_.remove_node(node_->get_node_base_interface());
      node_.reset();
    }
    start();
    ASSERT_TRUE(setFollowMe(true));
    const auto beforeLastDetection = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendForCommand(detectionEvent("/camera0", 1, "[" + box(0.7, 0.5) + "]")));
    const auto afterLastDetection = std::chrono::steady_clock::now();
    forget();

    std::chrono::steady_clock::time_point readyAt{};
    for (uint64_t frame = 2; frame < 100 && states().empty(); ++frame) {
      send(detectionEvent(c.ns, frame, "[" + box(0.7, 0.5, 1, c.score) + "]"));
      if (!states().empty()) readyAt = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(rateCommands().empty());
    ASSERT_EQ(states(), std::vector<std::string>{"READY"});
    EXPECT_GT(readyAt - beforeLastDetection, 600ms);
    EXPECT_LT(readyAt - afterLastDetection, 1200ms);
    EXPECT_EQ(node_->trackingSession.state, AGTState::READY);
  }
}

TEST_F(NodeTest, SetCamIdRefusesCameraTwoAndFollowsCameraOne) {
  start();
  startTracking();
  const auto refused = setCamId(2);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->message, "cam_id invalide");
  EXPECT_TRUE(heard().empty());
  EXPECT_EQ(node_->trackingSession.state, AGTState::TRACKING);
  EXPECT_EQ(node_->followCamId, 0);

  const auto accepted = setCamId(1);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->success);
  EXPECT_EQ(accepted->message, "cam_id de follow changé");
  EXPECT_EQ(states(), std::vector<std::string>{"READY"});
  EXPECT_FALSE(sendForCommand(detectionEvent("/camera0", 5, "[" + box(0.7, 0.5) + "]")));
  EXPECT_TRUE(sendForCommand(detectionEvent("/camera1", 6, "[" + box(0.7, 0.5) + "]")));
}

TEST_F(NodeTest, SetTrackerIdFollowsOneTrackOrTheBarycenter) {
  start({rclcpp::Parameter("pan_kp", 2.0)});
  ASSERT_TRUE(setFollowMe(true));
  const auto answer = setTrackerId(7);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->success);
  EXPECT_EQ(answer->message, "follow_tracker_id changé");
  EXPECT_EQ(states(), std::vector<std::string>{"READY"});  // already READY: nothing new

  const std::string twoTracks = "[" + box(0.2, 0.5, 3) + "," + box(0.7, 0.5, 7) + "]";
  const auto followed = sendForCommand(detectionEvent("/camera0", 1, twoTracks));
  ASSERT_TRUE(followed);
  EXPECT_NEAR(find(*followed, "Azi")->value.double_value, radS(2.0 * 0.2 * 62.2), 1e-6);
  EXPECT_FALSE(sendForCommand(detectionEvent("/camera0", 2, "[" + box(0.2, 0.5, 3) + "]")));

  ASSERT_TRUE(setTrackerId(-1));  // back to READY: the barycenter of both, from scratch
  const auto barycenter = sendForCommand(detectionEvent("/camera0", 3, twoTracks));
  ASSERT_TRUE(barycenter);
  EXPECT_NEAR(find(*barycenter, "Azi")->value.double_value, radS(2.0 * -0.05 * 62.2), 1e-6);
}

TEST_F(NodeTest, FieldOfViewComesFromTheFollowedCamerasDevice) {
  start();
  // The gimbal's device linker publishes every value as text.
  publishFov({value(0xA2, "fieldOfView", text("30")), value(0xA1, "Zoom", text("3")),
              value(0xA1, "fieldOfView", text("40.5"))});
  EXPECT_FLOAT_EQ(node_->tracker.params().fovHDeg, 40.5f);
  EXPECT_FLOAT_EQ(node_->tracker.params().fovVDeg, 40.5f);
  EXPECT_FLOAT_EQ(node_->get_parameter("fov_deg").as_double(), 62.2f);

  ASSERT_TRUE(setCamId(1));
  publishFov({value(0xA1, "fieldOfView", number(50.0))});
  EXPECT_FLOAT_EQ(node_->tracker.params().fovHDeg, 40.5f);
  publishFov({value(0xA2, "fieldOfView", number(20.0))});
  EXPECT_FLOAT_EQ(node_->tracker.params().fovHDeg, 20.0f);
}

TEST_F(NodeTest, UnusableFieldOfViewKeepsThePreviousOneWithAThrottledWarning) {
  LogCapture log;
  start({rclcpp::Parameter("pan_kp", 2.0), rclcpp::Parameter("tilt_kp", 3.0)});
  publishFov({value(0xA1, "fieldOfView", number(40.0))});
  ASSERT_FLOAT_EQ(node_->tracker.params().fovHDeg, 40.0f);
  for (const auto& bad : {number(kNan), number(0.0), number(-10.0), number(400.0), number(kInf),
                          number(1e300), text("abc"), text("nan"), text("")}) {
    publishFov({value(0xA1, "fieldOfView", bad)});
    EXPECT_FLOAT_EQ(node_->tracker.params().fovHDeg, 40.0f);
  }
  std::size_t warnings = 0;
  for (const std::string& line : LogCapture::taken()) {
    if (line.find("fieldOfView") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1u);

  // The loop still commands finite rates.
  ASSERT_TRUE(setFollowMe(true));
  const auto command = sendForCommand(detectionEvent("/camera0", 1, "[" + box(0.7, 0.4) + "]"));
  ASSERT_TRUE(command);
  EXPECT_NEAR(find(*command, "Azi")->value.double_value, radS(2.0 * 0.2 * 40.0), 1e-6);
  EXPECT_NEAR(find(*command, "Ele")->value.double_value, radS(3.0 * 0.1 * 40.0), 1e-6);
}

TEST_F(NodeTest, FovParameterRefusesUnusableValues) {
  start();
  for (const double bad : {kNan, 0.0, -10.0, 400.0, kInf}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(setParam(rclcpp::Parameter("fov_deg", bad)));
    EXPECT_FLOAT_EQ(node_->get_parameter("fov_deg").as_double(), 62.2f);
    EXPECT_FLOAT_EQ(node_->tracker.params().fovHDeg, 62.2f);
  }
  EXPECT_FALSE(setParam(rclcpp::Parameter("fov_deg", "abc")));
  ASSERT_TRUE(setParam(rclcpp::Parameter("cmd_max_deg_s", 100.0)));
  ASSERT_TRUE(setParam(rclcpp::Parameter("fov_deg", 45.0)));
  EXPECT_FLOAT_EQ(node_->tracker.params().fovHDeg, 45.0f);
  EXPECT_FLOAT_EQ(node_->tracker.params().fovVDeg, 45.0f);
  EXPECT_FLOAT_EQ(node_->tracker.params().cmdMaxDegS, 100.0f);
}

TEST_F(NodeTest, UnusableFovInTheConfigurationFallsBackToTheDefault) {
  LogCapture log;
  start({rclcpp::Parameter("fov_deg", 0.0)});
  EXPECT_FLOAT_EQ(node_->tracker.params().fovHDeg, 62.2f);
  EXPECT_TRUE(LogCapture::contains("fov_deg 0 unusable"));
}

TEST_F(NodeTest, ParametersReachTheControlLaw) {
  start();
  using Params = GimbalTracker::Params;
  struct Case {
    rclcpp::Parameter parameter;
    std::function<bool(const Params&)> holds;
  };
  const Case cases[] = {
      {{"pan_kp", 10.0}, [](const Params& p) { return p.panKp == 10.0f && p.panKi == 680.0f; }},
      {{"pan_ki", 11.0}, [](const Params& p) { return p.panKi == 11.0f && p.panKp == 10.0f; }},
      {{"pan_kd", 12.0}, [](const Params& p) { return p.panKd == 12.0f; }},
      {{"tilt_kp", 13.0}, [](const Params& p) { return p.tiltKp == 13.0f && p.tiltKd == 15.0f; }},
      {{"tilt_ki", 14.0}, [](const Params& p) { return p.tiltKi == 14.0f; }},
      {{"tilt_kd", 15.5}, [](const Params& p) { return p.tiltKd == 15.5f; }},
      {{"in_lpf_hz", 4.0}, [](const Params& p) { return p.inputLpfHz == 4.0f; }},
      {{"anti_windup_kw", -1.0}, [](const Params& p) { return p.antiWindupKw == 0.0f; }},
      {{"err_soft_enable", 1}, [](const Params& p) { return p.errSoftEnable; }},
      {{"err_soft_min_scale", 2.0}, [](const Params& p) { return p.errSoftMinScale == 1.0f; }},
      {{"err_soft_max_norm", 0.3}, [](const Params& p) { return p.errSoftMaxNorm == 0.3f; }},
      {{"err_soft_min_norm", 0.5},
       [](const Params& p) {
         return p.errSoftMinNorm == 0.5f && p.errSoftMaxNorm == 0.5f + 1e-4f;
       }},
      {{"ki_vel_enable", 2}, [](const Params& p) { return p.kiVelEnable; }},
      {{"ki_vel_min_scale", 20.0}, [](const Params& p) { return p.kiVelMinScale == 10.0f; }},
      {{"ki_vel_max_scale", 0.1}, [](const Params& p) { return p.kiVelMaxScale == 10.0f; }},
      {{"ki_vel_coeff_step", -1.0}, [](const Params& p) { return p.kiVelCoeffStep == 0.0f; }},
      {{"stuck_gain_max_scale", 3.0}, [](const Params& p) { return p.stuckMaxScale == 3.0f; }},
      {{"stuck_gain_step", 0.5}, [](const Params& p) { return p.stuckStep == 0.5f; }},
      {{"stuck_gain_min_scale", -1.0}, [](const Params& p) { return p.stuckMinScale == 0.0f; }},
      {{"latency_ms", 50.0}, [](const Params& p) { return std::fabs(p.latencyS - 0.05f) < 1e-7f; }},
      // The law's limit, within what the rate items carry.
      {{"cmd_max_deg_s", 50.0}, [](const Params& p) { return p.cmdMaxDegS == 50.0f; }},
      {{"cmd_max_deg_s", 500.0},
       [](const Params& p) { return p.cmdMaxDegS == GimbalCommandPublisher::kRateItemMaxDegS; }},
      {{"cmd_max_deg_s", -1.0},
       [](const Params& p) { return p.cmdMaxDegS == GimbalCommandPublisher::kRateItemMaxDegS; }},
      {{"fov_ref_deg", 45.0}, [](const Params& p) { return p.fovRefDeg == 45.0f; }},
      {{"scale_norm_with_fov", 0}, [](const Params& p) { return !p.scaleNormWithFov; }},
      // Read only at construction.
      {{"integrator_limit_deg", 5.0}, [](const Params& p) { return p.integratorLimit == 200.0f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter.get_name());
    ASSERT_TRUE(setParam(c.parameter));
    EXPECT_TRUE(c.holds(node_->tracker.params()));
  }

  // Every setting of the node is a parameter.
  for (const char* name :
       {"events_topic_in", "tracking_topic_in", "dvmsg_topic_out", "target_detection_id",
        "gimbal_data_topic_in", "gimbal_silence_timeout_s", "lost_target_timeout_s",
        "barycenter_membership_tau_s", "preposition_vel_deg_s", "preposition_pan_tol_deg",
        "preposition_tilt_tol_deg", "preposition_score_min", "preposition_point_tol_norm",
        "preposition_timeout_s", "preposition_pan_scale", "preposition_tilt_scale", "fov_deg",
        "designated_tracker_producers"}) {
    EXPECT_TRUE(node_->has_parameter(name)) << name;
  }
  EXPECT_EQ(node_->list_parameters({}, 0).names.size(),
            42u + 3u);  // + the two debug flags, use_sim_time
}

TEST_F(NodeTest, ParametersRefuseNonFiniteAndOutOfRangeValues) {
  start();
  struct Case {
    const char* name;
    double value;
  };
  // A NaN gain was sent as NaN (encoded 0: tracking stopped while the state said TRACKING), a
  // zero reference field of view made a command of 1e8, a NaN time-out never fired, a NaN
  // filter frequency poisoned the filter.
  const Case refused[] = {
      {"pan_kp", kNan},
      {"pan_ki", -1.0},
      {"pan_kd", kInf},
      {"tilt_kp", -0.5},
      {"tilt_ki", kNan},
      {"tilt_kd", 1e6},
      {"fov_ref_deg", 0.0},
      {"fov_ref_deg", -63.0},
      {"fov_ref_deg", 181.0},
      {"in_lpf_hz", kNan},
      {"anti_windup_kw", kInf},
      {"latency_ms", kNan},
      {"cmd_max_deg_s", kNan},
      {"integrator_limit_deg", kNan},
      {"err_soft_min_norm", kNan},
      {"ki_vel_max_scale", kInf},
      {"stuck_gain_max_scale", 1e3},
      {"stuck_gain_step", kNan},
      {"lost_target_timeout_s", -1.0},
      {"barycenter_membership_tau_s", kNan},
      {"preposition_timeout_s", kNan},
      {"preposition_timeout_s", -0.1},
      {"preposition_vel_deg_s", 0.0},
      {"preposition_vel_deg_s", 200.0},
      {"preposition_pan_tol_deg", kNan},
      {"preposition_tilt_tol_deg", -1.0},
      {"preposition_score_min", kNan},
      {"preposition_point_tol_norm", -0.1},
      {"preposition_pan_scale", 1e30},
      {"preposition_tilt_scale", kNan},
  };
  const GimbalTracker::Params before = node_->tracker.params();
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    const double kept = node_->get_parameter(c.name).as_double();
    EXPECT_FALSE(setParam(rclcpp::Parameter(c.name, c.value)));
    EXPECT_EQ(node_->get_parameter(c.name).as_double(), kept);
  }
  const GimbalTracker::Params& after = node_->tracker.params();
  EXPECT_EQ(after.panKp, before.panKp);
  EXPECT_EQ(after.tiltKi, before.tiltKi);
  EXPECT_EQ(after.fovRefDeg, before.fovRefDeg);
  EXPECT_EQ(after.inputLpfHz, before.inputLpfHz);
  EXPECT_EQ(after.latencyS, before.latencyS);
  EXPECT_EQ(after.cmdMaxDegS, before.cmdMaxDegS);

  // The loop still commands finite rates, and the preposition still times out.
  ASSERT_TRUE(setFollowMe(true));
  const auto command = sendForCommand(detectionEvent("/camera0", 1, "[" + box(0.51, 0.5) + "]"));
  ASSERT_TRUE(command);
  EXPECT_NEAR(find(*command, "Azi")->value.double_value, radS(170.0 * 0.01 * 62.2), 1e-4);
  send(prepositionEvent("/camera0", 2, 20.0, 0.0));
  std::this_thread::sleep_for(800ms);
  send(detectionEvent("/camera1", 3, "[" + box(0.5, 0.5) + "]"));
  EXPECT_EQ(node_->trackingSession.state, AGTState::READY);
}

TEST_F(NodeTest, UnusableValuesInTheConfigurationFallBackToTheirDefaults) {
  LogCapture log;
  start({rclcpp::Parameter("fov_ref_deg", 0.0), rclcpp::Parameter("pan_kp", kNan),
         rclcpp::Parameter("in_lpf_hz", kNan), rclcpp::Parameter("preposition_timeout_s", -1.0),
         rclcpp::Parameter("tilt_kd", 2.5)});
  const GimbalTracker::Params& p = node_->tracker.params();
  EXPECT_EQ(p.fovRefDeg, 63.0f);
  EXPECT_EQ(p.panKp, 170.0f);
  EXPECT_EQ(p.inputLpfHz, 2.0f);
  EXPECT_EQ(p.tiltKd, 2.5f);
  EXPECT_TRUE(
      LogCapture::contains("fov_ref_deg 0 unusable (finite, above 0, at most 180): 63 is used"));
  EXPECT_TRUE(LogCapture::contains("pan_kp nan unusable"));
  EXPECT_TRUE(
      LogCapture::contains("preposition_timeout_s -1 unusable (finite, at least 0): 0.75 is used"));
}

TEST_F(NodeTest, ClassFilterAppliesToEveryDetectionEvent) {
  start({rclcpp::Parameter("target_detection_id", 5)});
  ASSERT_TRUE(setFollowMe(true));
  EXPECT_FALSE(sendForCommand(detectionEvent("/camera0", 1, "[" + box(0.7, 0.5, 1, 0.9, 2) + "]")));
  EXPECT_TRUE(sendForCommand(detectionEvent("/camera0", 2, "[" + box(0.7, 0.5, 1, 0.9, 5) + "]")));
}

TEST_F(NodeTest, CameraIndexFromNamespace) {
  struct Case {
    const char* ns;
    int index;
  };
  for (const Case& c : {Case{"/camera1", 1}, Case{"/camera12/x", 12}, Case{"/cameraX", 0},
                        Case{"", 0}, Case{"/camera", 0}, Case{"/rig/camera3", 3},
                        Case{"/camera0/camera2", 2}, Case{"/camera2147483647", 2147483647},
                        Case{"/camera2147483648", 0}, Case{"/camera99999999999999999999", 0}}) {
    EXPECT_EQ(Probe::cameraIndexFromNamespace_(c.ns), c.index) << c.ns;
  }
}

// ---------------------------------------------------------------------------------------------
// Input that carries nothing usable

SwJsonValue detectionsOf(std::vector<SwJsonValue> items) {
  SwJsonObject payload;
  payload.insert("detections", SwJsonValue(items));
  return SwJsonValue(payload);
}
SwJsonValue object(SwJsonObject members) {
  return SwJsonValue(std::move(members));
}
SwJsonValue boxValues(SwJsonValue x, SwJsonValue y, SwJsonValue w, SwJsonValue h,
                      SwJsonValue trackerId = SwJsonValue(1)) {
  return object({{"x", x}, {"y", y}, {"w", w}, {"h", h}, {"tracker_id", trackerId}});
}

TEST_F(NodeTest, ParsesDetectionsAsProducersWriteThem) {
  start();
  RegistryEvent ev =
      makeEvent("/camera0", 9, "detection.v1",
                detectionsOf({
                    // Pixels.
                    object({{"x", 1248},
                            {"y", 486},
                            {"w", 96},
                            {"h", 108},
                            {"class_id", 3},
                            {"tracker_id", 12},
                            {"score", 0.75},
                            {"class_name", "car"},
                            {"class_info", "i"}}),
                    // All within 1.5: taken as normalised, however large the picture.
                    object({{"x", 0.9}, {"y", 0.9}, {"w", 1.2}, {"h", 1.4}}),
                    // Nothing but booleans.
                    object({{"x", true},
                            {"y", false},
                            {"w", true},
                            {"h", false},
                            {"class_id", true},
                            {"tracker_id", true},
                            {"score", true}}),
                    SwJsonValue(7),  // not an object: skipped
                    // Ids as doubles: truncated, saturated; not finite: no track.
                    object({{"class_id", 3.9}, {"tracker_id", 1e300}}),
                    object({{"class_id", -2.7}, {"tracker_id", -1e300}}),
                    object({{"class_id", kNan}, {"tracker_id", kInf}}),
                    // An integer id keeps its low 32 bits.
                    object({{"class_id", 4294967298LL}, {"tracker_id", -4294967295LL}}),
                    // Boxes that are not finite as floats: skipped.
                    boxValues(1e300, 0.5, 0.1, 0.1),
                    boxValues(0.5, kNan, 0.1, 0.1),
                    boxValues(0.5, 0.5, -kInf, 0.1),
                    // Huge but finite as floats: normalised by the picture size.
                    boxValues(1e30, 0.5, 1e30, 0.1),
                }));
  ev.producer = "prod";
  ev.provider = "prov";
  const auto d = node_->parseDetectionsFromEvent_(ev);
  ASSERT_EQ(d.size(), 8u);

  EXPECT_NEAR(d[0].x, 0.65f, 1e-6);
  EXPECT_NEAR(d[0].w, 0.05f, 1e-6);
  EXPECT_NEAR(d[0].y, 0.45f, 1e-6);
  EXPECT_NEAR(d[0].h, 0.1f, 1e-6);
  EXPECT_EQ(d[0].class_id, 3);
  EXPECT_EQ(d[0].tracker_id, 12);
  EXPECT_FLOAT_EQ(d[0].score, 0.75f);
  EXPECT_EQ(d[0].class_name, "car");
  EXPECT_EQ(d[0].class_info, "i");
  EXPECT_EQ(d[0].frame_id, 9u);
  EXPECT_EQ(d[0].uuid, "trk-1");
  EXPECT_EQ(d[0].producer, "prod");
  EXPECT_EQ(d[0].provider, "prov");

  EXPECT_FLOAT_EQ(d[1].w, 1.2f);
  EXPECT_FLOAT_EQ(d[1].h, 1.4f);
  EXPECT_EQ(d[1].class_id, 0);
  EXPECT_EQ(d[1].tracker_id, 0);  // no tracker_id: track 0, followed
  EXPECT_EQ(d[1].class_name, "null");

  EXPECT_EQ(d[2].x, 1.0f);
  EXPECT_EQ(d[2].y, 0.0f);
  EXPECT_EQ(d[2].class_id, 1);
  EXPECT_EQ(d[2].tracker_id, 1);
  EXPECT_EQ(d[2].score, 1.0f);

  EXPECT_EQ(d[3].class_id, 3);
  EXPECT_EQ(d[3].tracker_id, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(d[4].class_id, -2);
  EXPECT_EQ(d[4].tracker_id, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(d[5].class_id, -1);
  EXPECT_EQ(d[5].tracker_id, -1);
  EXPECT_EQ(d[6].class_id, 2);
  EXPECT_EQ(d[6].tracker_id, 1);

  EXPECT_FLOAT_EQ(d[7].x, 1e30f / 1920.0f);
  EXPECT_TRUE(std::isfinite(d[7].w));

  ev.img.width = 0;
  EXPECT_TRUE(node_->parseDetectionsFromEvent_(ev).empty());
}

TEST_F(NodeTest, EventsThatCarryNothingUsableSendNothing) {
  start();
  ASSERT_TRUE(setFollowMe(true));
  forget();

  RegistryEvent broken = detectionEvent("/camera0", 1, "[" + box(0.7, 0.5) + "]");
  broken.nodes[1].parent = 7;  // not a tree: reads as null
  RegistryEvent noWidth = detectionEvent("/camera0", 2, "[" + box(0.7, 0.5) + "]");
  noWidth.img.width = 0;
  RegistryEvent frameZero = detectionEvent("/camera0", 0, "[" + box(0.7, 0.5) + "]");
  RegistryEvent otherType = detectionEvent("/camera0", 3, "[" + box(0.7, 0.5) + "]");
  otherType.type = "stanag.v1";
  const RegistryEvent events[] = {
      broken,
      noWidth,
      frameZero,
      otherType,
      makeEvent("/camera0", 4, "detection.v1", parseJson("[1,2]")),
      makeEvent("/camera0", 5, "detection.v1", parseJson("{\"detections\":[]}")),
      makeEvent("/camera0", 6, "detection.v1", parseJson("{\"detections\":{\"x\":1}}")),
      makeEvent("/camera0", 7, "detection.v1",
                detectionsOf({boxValues(kNan, 0.5, 0.1, 0.1), boxValues(0.5, kInf, 0.1, 0.1),
                              boxValues(1e300, 1e300, 1e300, 1e300)})),
      makeEvent("/camera0", 8, "detection.v1",
                detectionsOf({boxValues(0.6, 0.5, 0.1, 0.1, SwJsonValue(kNan)),
                              boxValues(0.6, 0.5, 0.1, 0.1, SwJsonValue(-1))})),
      makeEvent("/camera0", 9, "gimbal_preposition.v1", parseJson("{\"target_pan_deg\":\"40\"}")),
      makeEvent("/camera0", 10, "gimbal_preposition.v1",
                parseJson("{\"target_pan_deg\":40,\"target_tilt_deg\":null}")),
      makeEvent("/camera0", 11, "gimbal_preposition.v1",
                object({{"target_pan_deg", kNan}, {"target_tilt_deg", 1.0}})),
  };
  for (const RegistryEvent& ev : events) {
    SCOPED_TRACE(ev.frame_id);
    send(ev);
    EXPECT_TRUE(heard().empty());
    EXPECT_EQ(node_->trackingSession.state, AGTState::READY);
  }

  // Huge ids are tracks like any other; the loop keeps finite values throughout.
  const auto command = sendForCommand(makeEvent("/camera0", 12, "detection.v1",
                                                detectionsOf({object({{"x", 0.65},
                                                                      {"y", 0.45},
                                                                      {"w", 0.1},
                                                                      {"h", 0.1},
                                                                      {"tracker_id", 1e300},
                                                                      {"class_id", 1e300}})})));
  ASSERT_TRUE(command);
  EXPECT_NEAR(find(*command, "Azi")->value.double_value, itemLimitRadS(), 1e-6);
  EXPECT_TRUE(std::isfinite(node_->tracker.panIntegral()));
  EXPECT_TRUE(std::isfinite(node_->tracker.lpfCenterX()));
}

// ---------------------------------------------------------------------------------------------
// Topic names

TEST_F(NodeTest, BlankAndRefusedTopicNames) {
  LogCapture log;
  start();
  ASSERT_TRUE(setFollowMe(true));

  // A blank events topic switches the events off, as asked.
  ASSERT_TRUE(setParam(rclcpp::Parameter("events_topic_in", " \t")));
  EXPECT_TRUE(
      LogCapture::contains("'events_topic_in' is empty: registry events subscription disabled"));
  EXPECT_FALSE(sendForCommand(detectionEvent("/camera0", 1, "[" + box(0.7, 0.5) + "]")));
  ASSERT_TRUE(setParam(rclcpp::Parameter("events_topic_in", "/RegistryBridge/events")));
  EXPECT_TRUE(sendForCommand(detectionEvent("/camera0", 2, "[" + box(0.7, 0.5) + "]")));

  // Names the client library refuses keep the connection that works.
  for (const char* bad : {"", "  ", "bad topic!", "/double//slash"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(setParam(rclcpp::Parameter("tracking_topic_in", bad)));
    EXPECT_FALSE(setParam(rclcpp::Parameter("dvmsg_topic_out", bad)));
    EXPECT_FALSE(setParam(rclcpp::Parameter("events_topic_in", std::string("x ") + bad)));
  }
  EXPECT_EQ(node_->get_parameter("tracking_topic_in").as_string(),
            "/active_gimbal_tracking/fov_data");
  EXPECT_EQ(node_->get_parameter("dvmsg_topic_out").as_string(),
            "/gimbal/device_linker/set_values");
  publishFov({value(0xA1, "fieldOfView", number(33.0))});
  EXPECT_FLOAT_EQ(node_->tracker.params().fovHDeg, 33.0f);
  EXPECT_TRUE(sendForCommand(detectionEvent("/camera0", 3, "[" + box(0.7, 0.5) + "]")));

  // A usable new output topic takes over.
  ASSERT_TRUE(setParam(rclcpp::Parameter("dvmsg_topic_out", "/other/set_values")));
  listenOn("/other/set_values");
  forget();
  EXPECT_TRUE(sendForCommand(detectionEvent("/camera0", 4, "[" + box(0.7, 0.5) + "]")));
}

TEST_F(NodeTest, ConstructionWithUnusableTopicsKeepsTheServices) {
  LogCapture log;
  start({rclcpp::Parameter("events_topic_in", ""),
         rclcpp::Parameter("dvmsg_topic_out", "no spaces allowed")});
  EXPECT_TRUE(
      LogCapture::contains("'events_topic_in' is empty: registry events subscription disabled"));
  EXPECT_TRUE(LogCapture::contains("parameter 'dvmsg_topic_out': invalid topic name"));
  const auto on = setFollowMe(true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->message, "ON");
  EXPECT_TRUE(heard().empty());
  ASSERT_TRUE(setParam(rclcpp::Parameter("dvmsg_topic_out", "/gimbal/device_linker/set_values")));
  ASSERT_TRUE(setParam(rclcpp::Parameter("events_topic_in", "/RegistryBridge/events")));
  EXPECT_TRUE(sendForCommand(detectionEvent("/camera0", 1, "[" + box(0.7, 0.5) + "]")));
}

TEST_F(NodeTest, DebugTraceOnlyWhileAFlagIsOn) {
  LogCapture log;
  start();
  ASSERT_TRUE(setFollowMe(true));
  ASSERT_TRUE(sendForCommand(detectionEvent("/camera0", 1, "[" + box(0.7, 0.5) + "]")));
  EXPECT_FALSE(LogCapture::contains("Commande (norm) sent"));
  ASSERT_TRUE(setParam(rclcpp::Parameter("private_debug_verbeux_mode", true)));
  ASSERT_TRUE(sendForCommand(detectionEvent("/camera0", 2, "[" + box(0.7, 0.5, 4) + "]")));
  // Barycenter mode: the aim point belongs to no track.
  EXPECT_TRUE(LogCapture::contains("registryDet:2 -1 frame=2"));
  EXPECT_TRUE(LogCapture::contains("active_gimbal_tracking_node.cpp:"));
  EXPECT_TRUE(LogCapture::contains("Commande (norm) sent: "));
}

// ---------------------------------------------------------------------------------------------
// The deployed tuning

// The control law as the node installs it from the deployed configuration, closing the loop on
// a model of the turret: frames every 1/fps s seen by the detector `delay` s later, the command
// in the rate items' counts held for its 0.1 s time-out, the axis reaching the commanded rate
// with a 50 ms lag. The picture is 16:9 with square pixels and the law is given its horizontal
// field of view, as deployed: a degree off the centre moves the box 16/9 times further in height
// fractions than in width fractions. Returns the axis's error (target minus gimbal, degrees)
// every millisecond.
enum class Axis { Pan, Tilt };
std::vector<double> closeTheLoop(const GimbalTracker::Params& params, double startErrorDeg,
                                 double targetRateDegS, double delayS, double fps, double seconds,
                                 Axis axis = Axis::Pan) {
  GimbalTracker law;
  law.init(params);
  const double ms = 0.001;
  double gimbal = 0.0, gimbalRate = 0.0, commanded = 0.0, heldUntil = -1.0, nextFrame = 0.0;
  std::vector<std::pair<double, double>> seen;  // (when the detector delivers it, offset)
  std::vector<double> errors;
  for (int step = 0; step * ms < seconds; ++step) {
    const double t = step * ms;
    const double target = startErrorDeg + targetRateDegS * t;
    if (t >= nextFrame - 1e-9) {
      seen.emplace_back(t + delayS, target - gimbal);
      nextFrame += 1.0 / fps;
    }
    while (!seen.empty() && seen.front().first <= t + 1e-9) {
      GimbalTracker::Detection d;
      const double offset = seen.front().second / params.fovHDeg;
      d.x = static_cast<float>(0.5 + (axis == Axis::Pan ? offset : 0.0)) - 0.05f;
      d.y = static_cast<float>(0.5 + (axis == Axis::Tilt ? offset * 16.0 / 9.0 : 0.0)) - 0.05f;
      d.w = d.h = 0.1f;
      d.tracker_id = 1;
      seen.erase(seen.begin());
      if (law.update({d}, 100.0 + t, true)) {
        const auto [panDegS, tiltDegS] = law.lastRateDegS();
        const double counts = std::round(radS(axis == Axis::Pan ? panDegS : tiltDegS) /
                                         GimbalCommandPublisher::kRateItemRadSPerCount);
        EXPECT_LE(std::fabs(counts), 32767.0);
        commanded = counts * GimbalCommandPublisher::kRateItemRadSPerCount * 180.0 / M_PI;
        heldUntil = t + GimbalCommandPublisher::kRateTimeoutS;
      }
    }
    gimbalRate += ((t <= heldUntil ? commanded : 0.0) - gimbalRate) * ms / 0.05;
    gimbal += gimbalRate * ms;
    errors.push_back(target - gimbal);
  }
  return errors;
}

TEST_F(NodeTest, DeployedTuningCentresTheTargetWithoutOscillating) {
  useDeployedTuning();
  start();
  const GimbalTracker::Params params = node_->tracker.params();
  EXPECT_EQ(params.cmdMaxDegS, 15.0f);
  struct Case {
    const char* what;
    double startDeg, rateDegS, delayS, fps;
    double settleS;    // |error| at most 0.3 degrees from then on
    double overshoot;  // degrees past the target, at most
  };
  for (const Axis axis : {Axis::Pan, Axis::Tilt}) {
    SCOPED_TRACE(axis == Axis::Pan ? "pan" : "tilt");
    for (const Case& c :
         {Case{"10 degrees off", 10.0, 0.0, 0.1, 30.0, 2.0, 1.0},
          Case{"25 degrees off: the command stops at its limit", 25.0, 0.0, 0.1, 30.0, 2.5, 1.5},
          Case{"slow detector", -10.0, 0.0, 0.25, 15.0, 3.0, 2.5}}) {
      SCOPED_TRACE(c.what);
      const auto errors = closeTheLoop(params, c.startDeg, c.rateDegS, c.delayS, c.fps, 6.0, axis);
      double overshoot = 0.0, late = 0.0;
      for (std::size_t i = 0; i < errors.size(); ++i) {
        overshoot = std::max(overshoot, -errors[i] * (c.startDeg > 0 ? 1.0 : -1.0));
        if (i * 0.001 >= c.settleS) late = std::max(late, std::fabs(errors[i]));
      }
      EXPECT_LE(overshoot, c.overshoot);
      EXPECT_LE(late, 0.3);
    }
    // A target crossing at 10 deg/s is followed with less than a degree of lag after 4 s.
    const auto errors = closeTheLoop(params, 0.0, 10.0, 0.1, 30.0, 6.0, axis);
    double late = 0.0;
    for (std::size_t i = 4000; i < errors.size(); ++i) late = std::max(late, std::fabs(errors[i]));
    EXPECT_LE(late, 1.0);
  }
  // The same angle off the centre asks the same rate of either axis: the law reads the height
  // offset against the horizontal field of view, so the tilt gains carry the picture's 9:16. With
  // the pan's gains on tilt the picture swept up and down 16/9 times faster than across, faster
  // than the designated tracker could hold a small target.
  for (const double deg : {2.0, 12.5}) {
    const double offset = deg / params.fovHDeg;
    GimbalTracker pan, tilt;
    pan.init(params);
    tilt.init(params);
    GimbalTracker::Detection d;
    d.w = d.h = 0.1f;
    d.tracker_id = 1;
    d.x = static_cast<float>(0.45 + offset);
    d.y = 0.45f;
    ASSERT_TRUE(pan.update({d}, 100.0, true));
    d.x = 0.45f;
    d.y = static_cast<float>(0.45 + offset * 16.0 / 9.0);
    ASSERT_TRUE(tilt.update({d}, 100.0, true));
    EXPECT_NEAR(tilt.lastRateDegS().second, pan.lastRateDegS().first,
                0.03 * pan.lastRateDegS().first)
        << deg << " degrees off";
  }
}

// ---------------------------------------------------------------------------------------------
// Through the gimbal's device linker

#ifdef GIMBAL_FOLLOW_WITH_DEVICE_LINKER
// The gimbal's real device linker on the deployed turret description, as deployed ("/gimbal"),
// collecting the raw blocs it sends toward the turret.
class DeployedLinkTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    rclcpp::NodeOptions options;
    options.arguments({"--ros-args", "-r", "__ns:=/gimbal"});
    options.parameter_overrides({rclcpp::Parameter(
        "protocol_files", std::vector<std::string>{deployDir() + "/config/TurretProtocol.json"})});
    linker_ = std::make_shared<DeviceLinkerNode>(options);
    executor_.add_node(linker_->get_node_base_interface());
    sent_ = peer_->create_subscription<device_linker::msg::ProtocolPayloadArray>(
        "/gimbal/network/send_blocs", rclcpp::QoS(100),
        [this](device_linker::msg::ProtocolPayloadArray::ConstSharedPtr array) {
          std::lock_guard<std::mutex> lock(blocsMutex_);
          for (const auto& p : array->payloads) blocs_.push_back(p.data);
        });
  }
  void TearDown() override {
    sent_.reset();
    executor_.remove_node(linker_->get_node_base_interface());
    linker_.reset();
    NodeTest::TearDown();
  }
  // The blocs of (class 0, bloc id) sent so far.
  std::vector<std::vector<uint8_t>> blocs(uint8_t id) {
    std::lock_guard<std::mutex> lock(blocsMutex_);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& b : blocs_) {
      if (b.size() >= 2 && b[0] == 0x00 && b[1] == id) out.push_back(b);
    }
    return out;
  }
  static int16_t int16At(const std::vector<uint8_t>& b, std::size_t at) {
    int16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
  }
  // Sends the event; returns its rate command and the (0,1) bloc the linker made of it.
  std::optional<std::pair<DeviceMessageArray, std::vector<uint8_t>>> rateThroughLinker(
      const RegistryEvent& event) {
    const std::size_t before = blocs(0x01).size();
    const auto command = sendForCommand(event);
    if (!command) return std::nullopt;
    EXPECT_TRUE(spinUntil([&] { return blocs(0x01).size() > before; }));
    spinFor(5ms);
    const auto rate = blocs(0x01);
    EXPECT_EQ(rate.size(), before + 1) << "one (0,1) bloc per rate command";
    if (rate.size() <= before) return std::nullopt;
    EXPECT_EQ(rate.back().size(), 2u + 2 + 2 + 2 + 1);
    return std::make_pair(*command, rate.back());
  }

  std::shared_ptr<DeviceLinkerNode> linker_;
  rclcpp::Subscription<device_linker::msg::ProtocolPayloadArray>::SharedPtr sent_;
  std::mutex blocsMutex_;
  std::vector<std::vector<uint8_t>> blocs_;
};

constexpr double kCountRadS = 8.36e-5;  // one count of "Azi"/"Ele" in the deployed description

TEST_F(DeployedLinkTest, RatesLeaveInTheTurretsUnitWithProportionalAndIntegralTerms) {
  useDeployedTuning();
  start();
  ASSERT_FLOAT_EQ(node_->tracker.params().panKp, 2.0f);
  ASSERT_FLOAT_EQ(node_->tracker.params().cmdMaxDegS, 15.0f);
  ASSERT_TRUE(setFollowMe(true));

  // The target held 0.02 of the picture right and 0.03 below the centre: the first command is
  // the proportional term, then the integral adds on every frame.
  int16_t previousAzi = 0;
  for (uint64_t frame = 1; frame <= 6; ++frame) {
    SCOPED_TRACE(frame);
    const auto sent =
        rateThroughLinker(detectionEvent("/camera0", frame, "[" + box(0.52, 0.53) + "]"));
    ASSERT_TRUE(sent);
    const auto& [command, bloc] = *sent;
    const auto [panDegS, tiltDegS] = node_->tracker.lastRateDegS();
    // What the linker encodes is the law's rate in the description's unit, to one count.
    EXPECT_NEAR(find(command, "Azi")->value.double_value, radS(panDegS), 1e-9);
    EXPECT_NEAR(find(command, "Ele")->value.double_value, -radS(tiltDegS), 1e-9);
    EXPECT_NEAR(int16At(bloc, 2) * kCountRadS, radS(panDegS), kCountRadS);
    EXPECT_NEAR(int16At(bloc, 4) * kCountRadS, -radS(tiltDegS), kCountRadS);
    EXPECT_EQ(bloc[6] | (bloc[7] << 8), 10);  // "Timeout Az" 0.1 s in hundredths
    if (frame == 1) {
      // 2 deg/s per degree of error: 0.02 x 62.2 = 1.244 degrees.
      EXPECT_NEAR(int16At(bloc, 2) * kCountRadS, radS(2.0 * 1.244), kCountRadS);
      EXPECT_LT(int16At(bloc, 4), 0);  // below the centre: tilt down
    } else {
      EXPECT_GT(int16At(bloc, 2), previousAzi);
    }
    previousAzi = int16At(bloc, 2);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_GT(node_->tracker.panIntegral(), 0.0f);
}

TEST_F(DeployedLinkTest, LargeErrorsStopAtTheLawsLimitNeverAtTheCodec) {
  struct Case {
    const char* what;
    bool deployed;
    double limitDegS;  // where the law stops
  };
  for (const Case& c : {Case{"deployed tuning", true, 15.0},
                        Case{"node defaults", false, GimbalCommandPublisher::kRateItemMaxDegS}}) {
    SCOPED_TRACE(c.what);
    if (c.deployed) useDeployedTuning();
    start();
    ASSERT_TRUE(setFollowMe(true));
    testing::internal::CaptureStderr();
    // Target pinned at the picture's left edge: the integral drives the command to the limit.
    std::optional<std::pair<DeviceMessageArray, std::vector<uint8_t>>> sent;
    bool limited = false;
    for (uint64_t frame = 1; frame <= 120 && !limited; ++frame) {
      sent = rateThroughLinker(detectionEvent("/camera0", frame, "[" + box(0.0, 0.5) + "]"));
      if (!sent) break;
      limited = std::fabs(node_->tracker.lastRateDegS().first + c.limitDegS) < 1e-3;
      if (!limited) std::this_thread::sleep_for(20ms);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(limited);
    EXPECT_EQ(node_->tracker.panIntegral(), 0.0f);  // cleared by the law's own limit
    const auto& bloc = sent->second;
    EXPECT_EQ(int16At(bloc, 2), -std::lround(radS(c.limitDegS) / kCountRadS));
    EXPECT_GE(int16At(bloc, 2), -32767);
    EXPECT_EQ(err.find("saturated"), std::string::npos) << err;
    setFollowMe(false);
    executor_.remove_node(node_->get_node_base_interface());
    node_.reset();
    std::remove("systemConfig/local/root_active_gimbal_tracking.json");
  }
}

TEST_F(DeployedLinkTest, StateReportsNeverTouchTheTurretsMode) {
  start();
  // Every state the node reports on its way: READY, PREPOSITIONING, READY (time-out), IDLE, READY.
  ASSERT_TRUE(setFollowMe(true));
  send(prepositionEvent("/camera0", 999999, 20.0, -5.0));
  ASSERT_EQ(node_->trackingSession.state, AGTState::PREPOSITIONING);
  std::this_thread::sleep_for(800ms);
  send(detectionEvent("/camera1", 2, "[" + box(0.5, 0.5) + "]"));  // the time-out is checked here
  ASSERT_EQ(node_->trackingSession.state, AGTState::READY);
  ASSERT_TRUE(setFollowMe(false));
  ASSERT_TRUE(setFollowMe(true));
  EXPECT_EQ(states(),
            (std::vector<std::string>{"READY", "PREPOSITIONING", "READY", "IDLE", "READY"}));
  spinFor(20ms);

  // The position command's own "MODE" 1 is the only mode the turret was sent.
  const auto mode = blocs(0x00);
  ASSERT_EQ(mode.size(), 1u);
  EXPECT_EQ(mode[0], (std::vector<uint8_t>{0x00, 0x00, 0x01}));
  EXPECT_EQ(blocs(0x02).size(), 1u);
  EXPECT_TRUE(blocs(GimbalCommandPublisher::kStateBloc).empty());
}
#endif

}  // namespace
}  // namespace agt_test
