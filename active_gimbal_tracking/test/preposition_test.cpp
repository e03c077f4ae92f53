// Prepositioning with the gimbal pose read from pictures of a real picture registry and from the
// pose cache: the commanded target, the lock conditions, the time-out and what drops a pending
// preposition.
#include <cmath>

#include "agt_test_support.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace agt_test {
namespace {

using Keys = vision::VisionPicture::BaseMetadata::Keys;

class PrepositionTest : public NodeFixture {
 protected:
  // A picture of camera 0 taken with the gimbal at (pan, tilt); returns its id.
  uint64_t pictureWithPose(double pan, double tilt) {
    auto picture = vision::VisionPicture::create(64, 48);
    vision::VisionPicture::BaseMetadata meta;
    meta.setDouble(Keys::kPanDeg, pan);
    meta.setDouble(Keys::kTiltDeg, tilt);
    picture->setBaseMetadata(meta);
    picture->setTimestamp(123456);
    pictures_.push_back(picture);
    return vision::VisionPictureRegistry::instance("/camera0").add(picture);
  }
  // A picture of camera 0 without any pose.
  uint64_t pictureWithoutPose() {
    auto picture = vision::VisionPicture::create(64, 48);
    pictures_.push_back(picture);
    return vision::VisionPictureRegistry::instance("/camera0").add(picture);
  }
  // Follow-me on and a preposition toward (pan, tilt) from a picture at the given pose.
  void prepositionFrom(double posePan, double poseTilt, double pan, double tilt,
                       const std::string& uuid = "trk-1") {
    send(prepositionEvent("/camera0", pictureWithPose(posePan, poseTilt), pan, tilt, uuid));
    ASSERT_EQ(node_->trackingSession.state, AGTState::PREPOSITIONING);
  }
  AGTState state() const { return node_->trackingSession.state; }

  std::vector<std::shared_ptr<vision::VisionPicture>> pictures_;
};

TEST_F(PrepositionTest, TargetWithoutPoseIsCommandedAsGivenWithinHalfATurn) {
  start();
  ASSERT_TRUE(setFollowMe(true));
  forget();
  send(prepositionEvent("/camera0", 999999, 190.0, 10.0));  // no such picture, nothing cached

  const auto all = heard();
  ASSERT_EQ(all.size(), 2u);
  expectMessages(all[0],
                 {{2, "Pan", -170.0},
                  {2, "Tilt", 10.0},
                  {2, "Vel", 150.0},
                  {2, "Flag", 0.0},
                  {0, "MODE", 1.0}},
                 0.0);
  EXPECT_EQ(states(), std::vector<std::string>{"PREPOSITIONING"});
  ASSERT_TRUE(node_->pendingPreposition);
  EXPECT_DOUBLE_EQ(node_->pendingPreposition->targetPanDeg, -170.0);
  EXPECT_EQ(node_->pendingPreposition->uuid, "trk-1");
  EXPECT_EQ(node_->pendingPreposition->sourceNs, "/camera0");
}

TEST_F(PrepositionTest, MoveFromThePoseIsStretchedByTheScales) {
  struct Case {
    double posePan, poseTilt, pan, tilt;
    double commandedPan, commandedTilt;
  };
  start();
  ASSERT_TRUE(setFollowMe(true));
  for (const Case& c : {Case{10, -5, 20, -15, 20.2, -15.15}, Case{170, 0, -170, 0, -169.6, 0},
                        Case{-170, 2, 170, 4, 169.6, 4.03}}) {
    SCOPED_TRACE(testing::Message() << c.posePan << " -> " << c.pan);
    forget();
    prepositionFrom(c.posePan, c.poseTilt, c.pan, c.tilt);
    const auto commands = positionCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_NEAR(find(commands[0], "Pan")->value.double_value, c.commandedPan, 1e-4);
    EXPECT_NEAR(find(commands[0], "Tilt")->value.double_value, c.commandedTilt, 1e-4);
    EXPECT_NEAR(node_->pendingPreposition->targetPanDeg, c.commandedPan, 1e-4);
  }
}

TEST_F(PrepositionTest, WithoutAnyPoseTheLockNeverComesAndTheTimeoutReturnsToReady) {
  start({rclcpp::Parameter("preposition_timeout_s", 0.2)});
  ASSERT_TRUE(setFollowMe(true));
  send(prepositionEvent("/camera0", pictureWithoutPose(), 40.0, 5.0));
  ASSERT_EQ(state(), AGTState::PREPOSITIONING);
  forget();
  const auto start = std::chrono::steady_clock::now();
  while (state() == AGTState::PREPOSITIONING && std::chrono::steady_clock::now() - start < 2s) {
    send(detectionEvent("/camera0", pictureWithoutPose(), "[" + box(0.5, 0.5, 1, 0.99) + "]"));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(node_->pendingPreposition);
  // Nothing but waiting until the time-out; the event that finds it expired is then followed.
  const auto all = heard();
  ASSERT_FALSE(all.empty());
  ASSERT_TRUE(find(all[0], "AGT_STATE"));
  EXPECT_EQ(find(all[0], "AGT_STATE")->value.string_value, "READY");
  EXPECT_EQ(states(), (std::vector<std::string>{"READY", "TRACKING"}));
}

TEST_F(PrepositionTest, AlreadyAlignedSendsNoCommandYetStillWaitsForALock) {
  start();
  ASSERT_TRUE(setFollowMe(true));
  forget();
  prepositionFrom(20.0, -15.0, 20.3, -15.2);
  EXPECT_TRUE(positionCommands().empty());
  EXPECT_EQ(states(), std::vector<std::string>{"PREPOSITIONING"});

  // Pose from the cache: these pictures carry none.
  send(detectionEvent("/camera0", pictureWithoutPose(), "[" + box(0.5, 0.5, 1, 0.7) + "]"));
  EXPECT_EQ(state(), AGTState::PREPOSITIONING);
  send(detectionEvent("/camera0", pictureWithoutPose(), "[" + box(0.5, 0.5, 1, 0.85) + "]"));
  EXPECT_EQ(state(), AGTState::TRACKING);
  EXPECT_FALSE(node_->pendingPreposition);
  EXPECT_EQ(states(), (std::vector<std::string>{"PREPOSITIONING", "TRACKING"}));
  EXPECT_TRUE(rateCommands().empty());

  // The next detection takes the following path.
  EXPECT_TRUE(
      sendForCommand(detectionEvent("/camera0", pictureWithoutPose(), "[" + box(0.6, 0.5) + "]")));
}

TEST_F(PrepositionTest, LockNeedsACentredConfidentDetectionOfTheSameProducerWhileOnTarget) {
  start();
  ASSERT_TRUE(setFollowMe(true));
  struct Case {
    const char* name;
    double cx, cy, score;
    double posePanOffset;  // of the detection's picture from the commanded target
    std::string uuid, ns;
    bool locks;
  };
  const Case cases[] = {
      {"centred enough", 0.55, 0.47, 0.85, 0.0, "trk-1", "/camera0", true},
      {"9 % off centre", 0.59, 0.5, 0.85, 0.0, "trk-1", "/camera0", false},
      {"score too low", 0.5, 0.5, 0.79, 0.0, "trk-1", "/camera0", false},
      {"gimbal not there yet", 0.5, 0.5, 0.95, 1.0, "trk-1", "/camera0", false},
      {"other producer", 0.5, 0.5, 0.95, 0.0, "trk-2", "/camera0", false},
      {"other namespace", 0.5, 0.5, 0.95, 0.0, "trk-1", "/camera1", false},
      {"within the pose tolerance", 0.5, 0.5, 0.8, 0.7, "trk-1", "/camera0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepositionFrom(0.0, 0.0, 30.0, -10.0);
    const double targetPan = node_->pendingPreposition->targetPanDeg;
    const double targetTilt = node_->pendingPreposition->targetTiltDeg;
    const uint64_t frame = pictureWithPose(targetPan + c.posePanOffset, targetTilt);
    send(detectionEvent(c.ns, frame, "[" + box(c.cx, c.cy, 1, c.score) + "]", c.uuid));
    EXPECT_EQ(state(), c.locks ? AGTState::TRACKING : AGTState::PREPOSITIONING);
  }
}

TEST_F(PrepositionTest, FollowingAfterALockStartsFromAFreshLaw) {
  start({rclcpp::Parameter("pan_kp", 2.0), rclcpp::Parameter("pan_ki", 1.0),
         rclcpp::Parameter("pan_kd", 0.2), rclcpp::Parameter("tilt_kp", 2.0),
         rclcpp::Parameter("tilt_ki", 1.0), rclcpp::Parameter("tilt_kd", 0.2)});
  ASSERT_TRUE(setFollowMe(true));
  // Following a target right of and below the centre: the integrals build up.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sendForCommand(
        detectionEvent("/camera0", pictureWithoutPose(), "[" + box(0.6, 0.55) + "]")));
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_GT(node_->tracker.panIntegral(), 0.0f);
  // A new target designated where the gimbal points, locked on at once.
  prepositionFrom(10.0, -5.0, 10.0, -5.0);
  std::this_thread::sleep_for(100ms);
  send(detectionEvent("/camera0", pictureWithPose(10.0, -5.0), "[" + box(0.5, 0.5, 1, 0.9) + "]"));
  ASSERT_EQ(state(), AGTState::TRACKING);
  // The first command for the centred target asks no rate: nothing of the previous target's
  // integral, filter or time stamp is left to jerk the gimbal.
  const auto command =
      sendForCommand(detectionEvent("/camera0", pictureWithoutPose(), "[" + box(0.5, 0.5) + "]"));
  ASSERT_TRUE(command);
  EXPECT_NEAR(find(*command, "Azi")->value.double_value, 0.0, 1e-6);
  EXPECT_NEAR(find(*command, "Ele")->value.double_value, 0.0, 1e-6);
}

TEST_F(PrepositionTest, BestDetectionIsTheMostConfidentOfTheWantedClassAndTrack) {
  start({rclcpp::Parameter("target_detection_id", 2)});
  ASSERT_TRUE(setFollowMe(true));
  prepositionFrom(0.0, 0.0, 0.2, 0.1);
  // The centred one is of another class; the wanted class is off centre and wins the score.
  const std::string detections =
      "[" + box(0.5, 0.5, 1, 0.99, 4) + "," + box(0.8, 0.5, -1, 0.9, 2) + "]";
  send(detectionEvent("/camera0", pictureWithoutPose(), detections));
  EXPECT_EQ(state(), AGTState::PREPOSITIONING);
  // Untracked detections are eligible here.
  send(detectionEvent("/camera0", pictureWithoutPose(), "[" + box(0.5, 0.5, -1, 0.9, 2) + "]"));
  EXPECT_EQ(state(), AGTState::TRACKING);
}

TEST_F(PrepositionTest, OtherCameraAndUnusableTargetsChangeNothing) {
  start();
  ASSERT_TRUE(setFollowMe(true));
  forget();
  send(prepositionEvent("/camera1", 1, 40.0, 5.0));
  send(makeEvent("/camera0", 2, "gimbal_preposition.v1", parseJson("{\"target_pan_deg\":40}")));
  send(makeEvent("/camera0", 3, "gimbal_preposition.v1",
                 parseJson("{\"target_pan_deg\":true,\"target_tilt_deg\":2}")));
  EXPECT_TRUE(heard().empty());
  EXPECT_EQ(state(), AGTState::READY);
  EXPECT_FALSE(node_->pendingPreposition);
}

TEST_F(PrepositionTest, NewPrepositionReplacesThePendingOneAndRestartsTheTimeout) {
  start({rclcpp::Parameter("preposition_timeout_s", 0.6)});
  ASSERT_TRUE(setFollowMe(true));
  prepositionFrom(0.0, 0.0, 30.0, 0.0);
  std::this_thread::sleep_for(400ms);
  prepositionFrom(0.0, 0.0, -30.0, 0.0, "trk-9");
  EXPECT_NEAR(node_->pendingPreposition->targetPanDeg, -30.6, 1e-4);
  EXPECT_EQ(node_->pendingPreposition->uuid, "trk-9");
  std::this_thread::sleep_for(300ms);
  send(detectionEvent("/camera0", pictureWithoutPose(), "[" + box(0.8, 0.5) + "]", "other"));
  EXPECT_EQ(state(), AGTState::PREPOSITIONING);  // 0.7 s after the first, 0.3 s after the second
}

TEST_F(PrepositionTest, CameraAndTrackerChangesDropThePendingPreposition) {
  start();
  ASSERT_TRUE(setFollowMe(true));
  prepositionFrom(0.0, 0.0, 30.0, 0.0);
  ASSERT_TRUE(setCamId(0));
  EXPECT_EQ(state(), AGTState::READY);
  EXPECT_FALSE(node_->pendingPreposition);

  prepositionFrom(0.0, 0.0, 30.0, 0.0);
  ASSERT_TRUE(setTrackerId(3));
  EXPECT_EQ(state(), AGTState::READY);
  EXPECT_FALSE(node_->pendingPreposition);

  prepositionFrom(0.0, 0.0, 30.0, 0.0);
  ASSERT_TRUE(setFollowMe(false));
  EXPECT_EQ(state(), AGTState::IDLE);
  EXPECT_FALSE(node_->pendingPreposition);
}

TEST_F(PrepositionTest, PicturesAreReadOnlyInTheFollowedCamerasNamespace) {
  algo_test::LogCapture log;
  start();
  ASSERT_TRUE(setFollowMe(true));
  // A picture with a pose in a namespace whose name also gives camera 0, but not the followed one.
  auto picture = vision::VisionPicture::create(64, 48);
  vision::VisionPicture::BaseMetadata meta;
  meta.setDouble(Keys::kPanDeg, 10.0);
  meta.setDouble(Keys::kTiltDeg, -5.0);
  picture->setBaseMetadata(meta);
  const uint64_t frame = vision::VisionPictureRegistry::instance("/rig/camera0").add(picture);
  forget();
  send(prepositionEvent("/rig/camera0", frame, 20.0, -15.0));
  // Not read: the target is commanded as given (from the pose it would be stretched to 20.2).
  ASSERT_EQ(positionCommands().size(), 1u);
  EXPECT_DOUBLE_EQ(find(positionCommands()[0], "Pan")->value.double_value, 20.0);
  EXPECT_TRUE(node_->poseCache.empty());
  EXPECT_TRUE(
      algo_test::LogCapture::contains("pictures of namespace '/rig/camera0' are not read (only "
                                      "those of the followed camera, '/camera0')"));
  // Events naming namespaces by the dozen: no pose, no cache entry, one warning.
  for (int i = 0; i < 30; ++i)
    send(prepositionEvent("/forged" + std::to_string(i), 7, 20.0, -15.0));
  EXPECT_TRUE(node_->poseCache.empty());
  std::size_t warnings = 0;
  for (const std::string& line : algo_test::LogCapture::taken()) {
    if (line.find("are not read") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(PrepositionTest, PoseIsCachedPerNamespace) {
  start();
  ASSERT_TRUE(setFollowMe(true));
  prepositionFrom(370.0, 3.0, 20.0, 3.0);  // the pose is normalised before it is kept
  ASSERT_EQ(node_->poseCache.count("/camera0"), 1u);
  EXPECT_DOUBLE_EQ(node_->poseCache.at("/camera0").panDeg, 10.0);
  EXPECT_DOUBLE_EQ(node_->poseCache.at("/camera0").tiltDeg, 3.0);
  EXPECT_EQ(node_->poseCache.count("/camera1"), 0u);
}

}  // namespace
}  // namespace agt_test
