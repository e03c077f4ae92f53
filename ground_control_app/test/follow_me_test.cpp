// The main camera (item 0x02) and follow-me (item 0x01) against the real gimbal tracking node:
// its three services in a chain, the reported state and the node's own "AGT_STATE".
#include "active_gimbal_tracking/srv/set_cam_id.hpp"
#include "active_gimbal_tracking/srv/set_tracker_id.hpp"
#include "algo_fixture.hpp"
#include "std_msgs/msg/bool.hpp"
#include "std_srvs/srv/set_bool.hpp"

namespace gc_test {
namespace {

using active_gimbal_tracking::srv::SetCamId;
using active_gimbal_tracking::srv::SetTrackerId;
using std_srvs::srv::SetBool;

using MainCameraTest = AlgoFixture;

TEST_F(MainCameraTest, TheFirstUsableCamIdIsReportedAsItIs) {
  LogCapture logs;
  startApp({rclcpp::Parameter("private_debug_mode", true)});
  const struct {
    const char* what;
    std::vector<DeviceMessage> group;
    std::optional<int64_t> reported;
    const char* warning;  // when nothing is reported
  } cases[] = {
      {"any letter case", {integer(2, "CamId", 1)}, 1, nullptr},
      {"negative", {integer(2, "camid", -1)}, std::nullopt, "camId '-1' is not a camera number"},
      {"first one only", {integer(2, "camid", 0), integer(2, "camid", 1)}, 0, nullptr},
      {"none", {integer(2, "camera", 1)}, std::nullopt, "no \"camId\""},
      {"digit text", {text(2, "camid", "1")}, 1, nullptr},
      {"a whole double", {real(2, "camid", 1.0)}, 1, nullptr},
      // A word is no camera: as 0 it would name camera 0.
      {"letter text", {text(2, "camid", "a")}, std::nullopt, "camId 'a' is not a camera number"},
      {"a fraction",
       {real(2, "camid", 1.5)},
       std::nullopt,
       "camId '1.500000' is not a camera number"},
      {"beyond the cameras", {integer(2, "camid", 7)}, 7, nullptr},
  };
  for (const auto& c : cases) {
    // Each case judges only its own report, so the values of the case before are dropped. The log
    // is not cleared, but every warning in the table has its own wording, so an earlier case
    // cannot satisfy a later wait.
    clearValues();
    send(c.group);
    if (c.warning) {
      ASSERT_TRUE(spinUntil([&] {
        return LogCapture::contains(std::string("main camera command (item 0x02) ignored: ") +
                                    c.warning);
      })) << c.what;
    }
    if (c.reported) {
      ASSERT_TRUE(spinUntil([&] { return !values(0x80).empty(); })) << c.what;
      // A second report would need time to arrive. Without this spin, the count of one would prove
      // little for the case that sends camid 0 and then camid 1.
      spinFor(20ms);
      const auto sent = values(0x80);
      ASSERT_EQ(sent.size(), 1u) << c.what;
      EXPECT_EQ(sent[0].key, "mainCamId");
      EXPECT_EQ(sent[0].value.type, ParameterType::PARAMETER_INTEGER);
      EXPECT_EQ(sent[0].value.integer_value, *c.reported) << c.what;
    } else {
      // Silence has no event to wait for, so the node gets a fixed window in which a wrong report
      // could still show up.
      spinFor(150ms);
      EXPECT_TRUE(values(0x80).empty()) << c.what;
    }
  }
  EXPECT_TRUE(LogCapture::contains("  CamId manquant → abandon"));
}

// Listens to what the gimbal side publishes, beside the service calls held in log_. agtStates_ and
// active_ only grow during a test, so back() is the latest value and an older one may stem from an
// earlier step.
class FollowMeTest : public AlgoFixture {
 protected:
  void SetUp() override {
    AlgoFixture::SetUp();
    gimbal_ = station_->create_subscription<DeviceMessageArray>(
        "/gimbal/device_linker/set_values", rclcpp::QoS(rclcpp::KeepLast(100)).reliable(),
        [this](const DeviceMessageArray& a) {
          // One array may carry several keys; only the string value of "AGT_STATE" is kept, in
          // order of arrival.
          for (const auto& m : a.messages) {
            if (m.key == "AGT_STATE") agtStates_.push_back(m.value.string_value);
          }
        });
    trackingActive_ = station_->create_subscription<std_msgs::msg::Bool>(
        "/stanag_interface/tracking_active", rclcpp::QoS(rclcpp::KeepLast(100)),
        [this](const std_msgs::msg::Bool& b) { active_.push_back(b.data); });
  }
  // The callbacks capture this and fill the vectors below, so both subscriptions end before the
  // base fixture is taken down.
  void TearDown() override {
    gimbal_.reset();
    trackingActive_.reset();
    AlgoFixture::TearDown();
  }

  void followMe(std::vector<DeviceMessage> group) { send(std::move(group)); }
  bool followMeReported(bool on) { return lastIs("activatedModes.followMeEnabled", on); }
  // The names of the gimbal tracking services asked, in order.
  std::vector<std::string> asked() {
    // Calls to other services are left out and repeats are kept, so comparing the result checks
    // both the order and the number of calls since log_ was last cleared.
    std::vector<std::string> out;
    for (const auto& r : log_->all()) {
      if (r.service == "/set_cam_id" || r.service == "/set_tracker_id" ||
          r.service == "/set_follow_me_enable") {
        out.push_back(r.service);
      }
    }
    return out;
  }
  template <typename RequestT>
  std::shared_ptr<const RequestT> lastRequest(const std::string& service) {
    // Takes the newest request when the service was asked several times. The result is null when
    // it was never asked, so wait for the chain to finish before reading a field.
    const auto all = log_->requests(service);
    return all.empty() ? nullptr : requestOf<RequestT>(all.back());
  }

  // rclcpp ends a subscription when its last shared pointer goes, so these members keep the two
  // callbacks alive.
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr gimbal_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr trackingActive_;
  std::vector<std::string> agtStates_;
  std::vector<bool> active_;
};

TEST_F(FollowMeTest, OnSetsCameraTrackerThenSwitchAndTheGimbalNodeIsReady) {
  loadTracking();
  startApp();
  followMe({boolean(1, "trackingState", true), integer(1, "camId", 1), integer(1, "trackerId", 5)});
  // The report closes the chain. Once it is here, the calls and their requests can be read without
  // further waiting.
  ASSERT_TRUE(spinUntil([&] { return followMeReported(true); }));
  EXPECT_EQ(asked(),
            (std::vector<std::string>{"/set_cam_id", "/set_tracker_id", "/set_follow_me_enable"}));
  EXPECT_EQ(lastRequest<SetCamId::Request>("/set_cam_id")->cam_id, 1u);
  EXPECT_EQ(lastRequest<SetTrackerId::Request>("/set_tracker_id")->tracker_id, 5);
  EXPECT_TRUE(lastRequest<SetBool::Request>("/set_follow_me_enable")->data);
  // The node's own state comes on another topic than the application's report, with no fixed order
  // between the two, so it is waited for separately.
  ASSERT_TRUE(spinUntil([&] { return !agtStates_.empty() && agtStates_.back() == "READY"; }));
  // Follow-me alone does not make tracking active: no tracker yet.
  ASSERT_TRUE(spinUntil([&] { return !active_.empty(); }));
  EXPECT_FALSE(active_.back());

  // Off without a camera: the tracker is reset, then the switch.
  log_->clear();
  followMe({boolean(1, "trackingstate", false)});
  // The last reported value is still true here, so only a new report can end this wait.
  ASSERT_TRUE(spinUntil([&] { return followMeReported(false); }));
  EXPECT_EQ(asked(), (std::vector<std::string>{"/set_tracker_id", "/set_follow_me_enable"}));
  // The command named no tracker, yet the service is still asked, with -1 in the request.
  EXPECT_EQ(lastRequest<SetTrackerId::Request>("/set_tracker_id")->tracker_id, -1);
  EXPECT_FALSE(lastRequest<SetBool::Request>("/set_follow_me_enable")->data);
}

// Follow-me lives in the tracking node: started again (its process restarted), it is off, and
// the station is told so; a ground control started again while it follows learns it is on.
TEST_F(FollowMeTest, TheShownStateIsTheTrackingNodesAcrossEitherOnesRestart) {
  loadTracking();
  startApp();
  followMe({boolean(1, "trackingState", true), integer(1, "camId", 0)});
  ASSERT_TRUE(spinUntil([&] { return followMeReported(true); }));

  // The node leaves the executor before it is destroyed, and it is destroyed before loadTracking()
  // brings up the next one, so two nodes never offer the same services.
  executor_->remove_node(tracking_->node.get_node_base_interface());
  tracking_.reset();
  clearValues();
  loadTracking();
  // No command was sent since the restart: the application has to notice the change by itself.
  EXPECT_TRUE(spinUntil([&] { return followMeReported(false); }))
      << "the tracking node started again with follow-me off, still shown on";
  ASSERT_TRUE(spinUntil([&] { return !active_.empty() && !active_.back(); }));

  followMe({boolean(1, "trackingState", true), integer(1, "camId", 0)});
  ASSERT_TRUE(spinUntil([&] { return followMeReported(true); }));
  // This time the tracking node stays up and keeps follow-me on, while the application goes. Both
  // app and app_ are released before startApp() builds the new one.
  executor_->remove_node(app->get_node_base_interface());
  app.reset();
  app_.reset();
  // Without this, the true reported before the restart would satisfy the wait below at once.
  clearValues();
  startApp();
  EXPECT_TRUE(spinUntil([&] { return followMeReported(true); }))
      << "a ground control started again does not show the follow-me under way";
}

TEST_F(FollowMeTest, ASwitchOnWithoutAUsableCameraIsAbandonedAndCamera2IsRefused) {
  LogCapture logs;
  loadTracking();
  startApp();
  // No camera, a negative one, and a usable one followed by -1. The last group differs from the
  // main camera command, where the first camid counts.
  const std::vector<std::vector<DeviceMessage>> abandoned = {
      {boolean(1, "trackingstate", true)},
      {boolean(1, "trackingstate", true), integer(1, "camid", -1)},
      {boolean(1, "trackingstate", true), integer(1, "camid", 1), integer(1, "camid", -1)},
  };
  for (const auto& group : abandoned) followMe(group);
  followMe({integer(1, "camid", 1), integer(1, "trackerid", 3)});  // no state: nothing at all
  spinFor(300ms);
  EXPECT_TRUE(asked().empty());
  // Whole lines are counted, not just searched for: three groups must give exactly three warnings,
  // so the command without a state may not add a fourth.
  size_t warnings = 0;
  for (const auto& line : LogCapture::taken())
    warnings += line == "FollowMe enable sans camId: abandon";
  EXPECT_EQ(warnings, abandoned.size());

  // The gimbal tracking node follows cameras 0 and 1 only: a switch-on for camera 2 stops there.
  followMe({boolean(1, "trackingstate", true), integer(1, "camid", 2)});
  ASSERT_TRUE(spinUntil([&] { return LogCapture::contains("Échec set_cam_id follow (2)"); }));
  // The failure is logged already; this leaves time for a wrongly continued chain to ask the
  // tracker or the switch.
  spinFor(200ms);
  EXPECT_EQ(asked(), (std::vector<std::string>{"/set_cam_id"}));
  EXPECT_TRUE(valuesWithKey("activatedModes.followMeEnabled").empty());

  // A switch-off goes on past the refused camera.
  followMe({boolean(1, "trackingstate", false), integer(1, "camid", 2)});
  ASSERT_TRUE(spinUntil([&] { return followMeReported(false); }));
  // log_ was not cleared since the refused switch-on, so its single camera call comes first,
  // followed by the three calls of the switch-off: four in all.
  EXPECT_EQ(asked(), (std::vector<std::string>{"/set_cam_id", "/set_cam_id", "/set_tracker_id",
                                               "/set_follow_me_enable"}));
}

TEST_F(FollowMeTest, IdsThatAreNotWholeNumbersRefuseTheCommand) {
  LogCapture logs;
  loadTracking();
  startApp();
  // The third group is a switch-off, which needs no camera but is still refused for a bad one. The
  // fourth shows that a boolean is no id, although its warning prints it as '1'.
  const struct {
    std::vector<DeviceMessage> group;
    const char* warning;
  } refused[] = {
      {{boolean(1, "trackingState", true), text(1, "camId", "left")},
       "camId 'left' is not a whole number"},
      {{boolean(1, "trackingState", true), integer(1, "camId", 0), text(1, "trackerId", "none")},
       "trackerId 'none' is not a whole number"},
      {{boolean(1, "trackingState", false), real(1, "camId", 0.5)},
       "camId '0.500000' is not a whole number"},
      {{boolean(1, "trackingState", true), boolean(1, "camId", true)},
       "camId '1' is not a whole number"},
  };
  for (const auto& r : refused) {
    followMe(r.group);
    ASSERT_TRUE(spinUntil([&] {
      return LogCapture::contains(std::string("follow-me command (item 0x01) ignored: ") +
                                  r.warning);
    })) << r.warning;
  }
  spinFor(200ms);
  // The second group has a valid camId 0 and only its trackerId is bad. No camera call for it
  // means that all ids are checked before the first service is asked.
  EXPECT_TRUE(asked().empty());
  EXPECT_TRUE(valuesWithKey("activatedModes.followMeEnabled").empty());

  // Whole numbers as text or as doubles, as the task engine may forward them, are ids.
  followMe({boolean(1, "trackingState", true), text(1, "camId", " 1 "), real(1, "trackerId", 4.0)});
  ASSERT_TRUE(spinUntil([&] { return followMeReported(true); }));
  // The spaces around the text " 1 " do not matter, and the double 4.0 becomes tracker 4.
  EXPECT_EQ(lastRequest<SetCamId::Request>("/set_cam_id")->cam_id, 1u);
  EXPECT_EQ(lastRequest<SetTrackerId::Request>("/set_tracker_id")->tracker_id, 4);
}

// A stand-in of the gimbal tracking services with the answers the real node never gives.
class ScriptedGimbal {
 public:
  // withTracker decides whether /set_tracker_id exists at all; switchSucceeds is the answer to
  // switching on and off alike. The number in the node name keeps successive instances apart.
  ScriptedGimbal(bool withTracker, bool switchSucceeds)
      : node(std::make_shared<rclcpp::Node>("scripted_gimbal_" +
                                            std::to_string(ScriptedManager::next()))) {
    cam_ = node->create_service<SetCamId>(
        "/set_cam_id",
        [](SetCamId::Request::SharedPtr, SetCamId::Response::SharedPtr rs) { rs->success = true; });
    if (withTracker) {
      tracker_ = node->create_service<SetTrackerId>(
          "/set_tracker_id", [](SetTrackerId::Request::SharedPtr,
                                SetTrackerId::Response::SharedPtr rs) { rs->success = true; });
    }
    switch_ = node->create_service<SetBool>(
        "/set_follow_me_enable",
        [switchSucceeds](SetBool::Request::SharedPtr, SetBool::Response::SharedPtr rs) {
          rs->success = switchSucceeds;
        });
  }
  std::shared_ptr<rclcpp::Node> node;

 private:
  // Holding these pointers keeps the services offered. They are declared after node, so they are
  // destroyed before it; tracker_ stays null without a tracker service.
  rclcpp::Service<SetCamId>::SharedPtr cam_;
  rclcpp::Service<SetTrackerId>::SharedPtr tracker_;
  rclcpp::Service<SetBool>::SharedPtr switch_;
};

TEST_F(FollowMeTest, AnAbsentTrackerServiceIsSkippedAndAFailedSwitchReportsTheStateKept) {
  LogCapture logs;
  startApp();
  const auto useGimbal = [this](std::unique_ptr<ScriptedGimbal>& gimbal, bool withTracker,
                                bool switchSucceeds, bool answering) {
    // A gimbal passed in must have been added to the executor, because it is removed from it here.
    // The one that is never added therefore has to be the last one used.
    if (gimbal) executor_->remove_node(gimbal->node);
    extraNodes_.clear();
    gimbal.reset();
    gimbal = std::make_unique<ScriptedGimbal>(withTracker, switchSucceeds);
    // A node that is not added is never spun: its services are there and can be asked, but no
    // answer comes.
    if (answering) addNode(gimbal->node);
    clearValues();
    log_->clear();
  };
  std::unique_ptr<ScriptedGimbal> gimbal;
  useGimbal(gimbal, false, true, true);
  followMe({boolean(1, "trackingstate", true), integer(1, "camid", 0)});
  ASSERT_TRUE(spinUntil([&] { return followMeReported(true); }));
  EXPECT_TRUE(LogCapture::contains("Service /set_tracker_id unavailable"));
  EXPECT_EQ(asked(), (std::vector<std::string>{"/set_cam_id", "/set_follow_me_enable"}));

  // Refused: the station is told follow-me stays on, as the node still holds it.
  useGimbal(gimbal, true, false, true);
  // (Follow-me under way is also said every second: the failure's own report is waited for.)
  followMe({boolean(1, "trackingstate", false)});
  ASSERT_TRUE(spinUntil([&] { return LogCapture::contains("Échec set_follow_me_enable (0)"); }));
  // useGimbal() cleared the values, so whatever is found here was reported after the change of
  // gimbal.
  ASSERT_TRUE(spinUntil([&] { return !valuesWithKey("activatedModes.followMeEnabled").empty(); }));
  EXPECT_TRUE(followMeReported(true));

  // No answer at all: the same at the deadline.
  useGimbal(gimbal, true, true, false);
  followMe({boolean(1, "trackingstate", false)});
  // The tracker is asked before the switch and is silent as well, so this message also shows that
  // an unanswered tracker call does not end the chain.
  ASSERT_TRUE(
      spinUntil([&] { return LogCapture::contains("no answer from /set_follow_me_enable"); }));
  ASSERT_TRUE(spinUntil([&] { return !valuesWithKey("activatedModes.followMeEnabled").empty(); }));
  EXPECT_TRUE(followMeReported(true));
}

}  // namespace
}  // namespace gc_test
