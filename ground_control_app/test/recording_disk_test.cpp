// Recording and snapshot commands against small recorders that answer as the video recorder
// does, the one-second ticker, and the disk status watch with one publisher per camera.
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>

#include "std_msgs/msg/string.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "test_support.hpp"

namespace gc_test {
namespace {

using std_srvs::srv::Trigger;

// The recorder services of one camera namespace, with the recorder's own answers.
struct FakeRecorder {
  bool recording = false;
  bool refuseDisk = false;  // the disk guard refuses a start
  bool failStop = false;    // a stop answered unsuccessfully
  bool failSnapshot = false;
  std::vector<rclcpp::ServiceBase::SharedPtr> services;

  FakeRecorder(rclcpp::Node& node, const std::string& ns, std::vector<std::string>& calls) {
    services.push_back(node.create_service<Trigger>(
        ns + "/start_recording",
        [this, ns, &calls](Trigger::Request::SharedPtr, Trigger::Response::SharedPtr rs) {
          calls.push_back(ns + "/start_recording");
          if (refuseDisk) {
            rs->message = "Espace disque indisponible (quota)";
          } else if (recording) {
            rs->message = "Déjà en cours.";
          } else {
            recording = true;
            rs->success = true;
            rs->message = "Enregistrement démarré.";
          }
        }));
    services.push_back(node.create_service<Trigger>(
        ns + "/stop_recording",
        [this, ns, &calls](Trigger::Request::SharedPtr, Trigger::Response::SharedPtr rs) {
          calls.push_back(ns + "/stop_recording");
          rs->success = !failStop;
          rs->message = recording ? "Enregistrement arrêté." : "Déjà arrêté.";
          recording = false;
        }));
    services.push_back(node.create_service<Trigger>(
        ns + "/snapshot",
        [this, ns, &calls](Trigger::Request::SharedPtr, Trigger::Response::SharedPtr rs) {
          calls.push_back(ns + "/snapshot");
          rs->success = !failSnapshot;
          rs->message = failSnapshot ? "Timeout : aucune image publiée sur " + ns + "/image"
                                     : "/tmp/shot.jpg";
        }));
  }
};

class RecordingTest : public GroundControlTest {
 protected:
  void startWithRecorders(GroundControlApp::Seams seams = cannedSeams(),
                          std::vector<rclcpp::Parameter> overrides = {}) {
    app = start(std::move(overrides), std::move(seams));
    recorderNode = std::make_shared<rclcpp::Node>("recorders");
    cam0 = std::make_unique<FakeRecorder>(*recorderNode, "/camera0", calls);
    cam1 = std::make_unique<FakeRecorder>(*recorderNode, "/camera1", calls);
    addNode(recorderNode);
  }

  // The last value of a key, as an integer (bools as 0/1), or -1 when none came.
  int64_t last(const std::string& key) {
    const auto all = valuesWithKey(key);
    if (all.empty()) return -1;
    const auto& v = all.back().value;
    return v.type == ParameterType::PARAMETER_BOOL ? (v.bool_value ? 1 : 0) : v.integer_value;
  }

  void record(bool on, int mask) {
    app->handleRecord(128, 0x20,
                      {boolean(0x20, "recording", on), integer(0x20, "targetcammask", mask)});
  }

  std::shared_ptr<ProbeApp> app;
  std::shared_ptr<rclcpp::Node> recorderNode;
  std::vector<std::string> calls;
  std::unique_ptr<FakeRecorder> cam0;
  std::unique_ptr<FakeRecorder> cam1;
};

TEST_F(RecordingTest, StartOnTwoCamerasReportsTheMaskAndTheTickerCountsSeconds) {
  startWithRecorders();
  record(true, 3);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 3; }));
  EXPECT_EQ(calls,
            (std::vector<std::string>{"/camera0/start_recording", "/camera1/start_recording"}));
  EXPECT_EQ(last("recordingCamMask.camera0"), 1);
  EXPECT_LE(last("recordTimeSec1"), 1);  // the count starts at the answer
  // Each tick reports whole seconds since each camera's answer (a loaded run may handle two
  // ticks in one spin, so the latest value can already be past 1).
  ASSERT_TRUE(
      spinUntil([&] { return last("recordTimeSec0") >= 1 && last("recordTimeSec1") >= 1; }));
  EXPECT_LE(last("recordTimeSec0"), 3);
  EXPECT_EQ(last("recordingCamMask.camera1"), 1);

  // Stopping one camera clears its bit and its counter.
  record(false, 1);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 2; }));
  EXPECT_EQ(last("recordingCamMask.camera0"), 0);
  EXPECT_EQ(last("recordTimeSec0"), 0);
}

TEST_F(RecordingTest, TheCameraMaskReadsBothFormsAndAddressesOnlyConfiguredCameras) {
  startWithRecorders();
  struct Case {
    const char* what;
    std::vector<DeviceMessage> group;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"mixed-case whole mask",
       {boolean(0x20, "recording", false), integer(0x20, "targetCamMask", 1)},
       {"/camera0/stop_recording"}},
      {"flag and mask together",
       {boolean(0x20, "recording", false), boolean(0x20, "targetcammask.camera1", true),
        integer(0x20, "targetcammask", 1)},
       {"/camera0/stop_recording", "/camera1/stop_recording"}},
      {"bit 31 as a signed mask",
       {boolean(0x20, "recording", false), integer(0x20, "targetcammask", INT32_MIN)},
       {}},
      {"camera 32",
       {boolean(0x20, "recording", false), boolean(0x20, "targetcammask.camera32", true)},
       {}},
      {"camera index not a number",
       {boolean(0x20, "recording", false), boolean(0x20, "targetcammask.camerax", true)},
       {}},
      {"another word than camera",
       {boolean(0x20, "recording", false), boolean(0x20, "targetcammask.cam0", true)},
       {}},
      {"camera beyond video_ns",
       {boolean(0x20, "recording", false), integer(0x20, "targetcammask", 4)},
       {}},
      {"no recording key", {integer(0x20, "targetcammask", 1)}, {}},
      {"later recording wins",
       {boolean(0x20, "recording", true), integer(0x20, "targetcammask", 1),
        text(0x20, "Recording", "0")},
       {"/camera0/stop_recording"}},
  };
  for (const Case& c : cases) {
    calls.clear();
    clearValues();
    app->handleRecord(128, 0x20, c.group);
    spinUntil([&] { return calls.size() >= c.expected.size() && !c.expected.empty(); }, 300ms);
    spinFor(30ms);
    EXPECT_EQ(calls, c.expected) << c.what;
    if (c.expected.empty()) {
      EXPECT_TRUE(valuesWithKey("recordingCamMask").empty()) << c.what;
    }
  }
}

TEST_F(RecordingTest, RefusalsAndFailuresLeaveTheStateTheRecorderHas) {
  LogCapture logs;
  startWithRecorders();
  record(true, 1);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 1; }));

  // Only answers send the whole mask, so it marks each answer (the ticker sends the rest too).
  // Already recording: refused, the camera keeps recording and counting.
  clearValues();
  record(true, 1);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") != -1; }));
  EXPECT_EQ(last("recordingCamMask"), 1);
  EXPECT_EQ(last("recordingCamMask.camera0"), 1);
  EXPECT_TRUE(
      LogCapture::contains("enregistrement cam 0: service NOK (start, msg='Déjà en cours.')"));
  ASSERT_TRUE(spinUntil([&] { return last("recordTimeSec0") >= 1; }));

  // The disk guard refuses a start: the camera stays off.
  cam1->refuseDisk = true;
  clearValues();
  record(true, 2);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") != -1; }));
  EXPECT_EQ(last("recordingCamMask"), 1);
  EXPECT_EQ(last("recordingCamMask.camera1"), 0);
  // The sender learns why, in the recorder's words, not only the mask.
  EXPECT_EQ(last("recordingDone.camera1"), 0);
  ASSERT_FALSE(valuesWithKey("recordingMessage1").empty());
  EXPECT_EQ(valuesWithKey("recordingMessage1").back().value.string_value,
            "Espace disque indisponible (quota)");

  // A stop answered unsuccessfully reports the camera as not recording.
  cam0->failStop = true;
  clearValues();
  record(false, 1);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") != -1; }));
  EXPECT_EQ(last("recordingCamMask"), 0);
  EXPECT_EQ(last("recordTimeSec0"), 0);
}

TEST_F(RecordingTest, ARedundantStartKeepsTheCameraRecording) {
  LogCapture logs;
  startWithRecorders();
  // Two starts before the first answer: the recorder starts on the first and refuses the second.
  record(true, 1);
  record(true, 1);
  ASSERT_TRUE(spinUntil([&] { return valuesWithKey("recordingCamMask").size() == 2; }));
  EXPECT_TRUE(
      LogCapture::contains("enregistrement cam 0: service NOK (start, msg='Déjà en cours.')"));
  EXPECT_EQ(last("recordingCamMask"), 1);
  EXPECT_EQ(last("recordingCamMask.camera0"), 1);
  // The ticker goes on reporting it recording, and counting.
  clearValues();
  ASSERT_TRUE(spinUntil([&] { return last("recordTimeSec0") >= 1; }));
  EXPECT_EQ(last("recordingCamMask.camera0"), 1);

  // A recording the node did not know of (a start whose answer was lost): the refusal tells.
  cam1->recording = true;
  clearValues();
  record(true, 2);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") != -1; }));
  EXPECT_EQ(last("recordingCamMask"), 3);
  EXPECT_EQ(last("recordingCamMask.camera1"), 1);
}

TEST_F(RecordingTest, AStopWithoutAnswerKeepsTheCameraRecording) {
  LogCapture logs;
  GroundControlApp::Seams seams = cannedSeams();
  seams.serviceAnswerDeadline = 300ms;
  app = start({}, seams);
  auto recorders = std::make_shared<rclcpp::Node>("recorders");
  cam0 = std::make_unique<FakeRecorder>(*recorders, "/camera0", calls);
  // This node is never spun: its stop service takes the request and never answers.
  auto silent = std::make_shared<rclcpp::Node>("silent");
  auto stop = silent->create_service<Trigger>(
      "/camera0/stop_recording", [](Trigger::Request::SharedPtr, Trigger::Response::SharedPtr) {});
  cam0->services.erase(cam0->services.begin() + 1);  // the answering stop service goes
  addNode(recorders);
  record(true, 1);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 1; }));
  clearValues();
  record(false, 1);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") != -1; }));
  EXPECT_EQ(last("recordingCamMask"), 1);
  EXPECT_EQ(last("recordingCamMask.camera0"), 1);
  EXPECT_TRUE(
      LogCapture::contains("enregistrement cam 0: service NOK (stop, msg='no answer from "
                           "/camera0/stop_recording within 300 ms')"));
}

// Snapshots asked faster than the recorder answers do not queue up behind it: while one is
// being taken, the next is refused at once and said so.
TEST_F(RecordingTest, ASnapshotWaitsForTheOneBeingTaken) {
  GroundControlApp::Seams seams = cannedSeams();
  seams.serviceAnswerDeadline = 2s;
  app = start({}, seams);
  // This node is never spun: its snapshot service takes the request and never answers.
  auto silent = std::make_shared<rclcpp::Node>("silent_snapshot");
  std::atomic<int> taken{0};
  auto snapshot = silent->create_service<Trigger>(
      "/camera0/snapshot",
      [&taken](Trigger::Request::SharedPtr, Trigger::Response::SharedPtr) { ++taken; });
  for (int i = 0; i < 5; ++i) app->onArray(arrayOf({integer(0x21, "targetcammask", 1)}));
  ASSERT_TRUE(spinUntil([&] { return valuesWithKey("snapshotMessage0").size() == 4; }));
  EXPECT_EQ(valuesWithKey("snapshotMessage0").back().value.string_value,
            "a snapshot of camera 0 is still being taken");
  EXPECT_EQ(last("snapshotDone.camera0"), 0);
  // The unanswered one is given up at the deadline; then the next goes out.
  ASSERT_TRUE(spinUntil([&] { return valuesWithKey("snapshotMessage0").size() == 5; }));
  app->onArray(arrayOf({integer(0x21, "targetcammask", 1)}));
  spinFor(100ms);
  EXPECT_EQ(valuesWithKey("snapshotMessage0").size(), 5u) << "sent, not refused";
}

TEST_F(RecordingTest, ACameraListChangeKeepsTheCamerasThatRemain) {
  startWithRecorders();
  record(true, 3);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 3; }));
  ASSERT_TRUE(
      app->set_parameter(rclcpp::Parameter("video_ns", std::vector<std::string>{"/camera0"}))
          .successful);
  {
    std::lock_guard<std::mutex> lock(app->recordMutex);
    EXPECT_EQ(app->recordingActive, std::vector<bool>{true});
  }
  clearValues();
  ASSERT_TRUE(spinUntil([&] { return last("recordTimeSec0") >= 1; }));
  EXPECT_EQ(last("recordingCamMask.camera0"), 1);
  EXPECT_TRUE(valuesWithKey("recordTimeSec1").empty());

  // A namespace the client library refuses refuses the change; the list stays.
  EXPECT_FALSE(
      app->set_parameter(rclcpp::Parameter("video_ns", std::vector<std::string>{"/bad ns"}))
          .successful);
  EXPECT_EQ(app->cameraNamespaces(), std::vector<std::string>{"/camera0"});
}

// The operator learns each camera's outcome: the file written, or why there is none (a full
// disk, no picture).
TEST_F(RecordingTest, SnapshotsCallEachMaskedCameraAndReportTheOutcome) {
  LogCapture logs;
  startWithRecorders(cannedSeams(), {rclcpp::Parameter("private_debug_mode", true)});
  cam1->failSnapshot = true;
  app->onArray(arrayOf({integer(0x21, "targetcammask", 3)}));
  const std::string refusal = "Timeout : aucune image publiée sur /camera1/image";
  ASSERT_TRUE(spinUntil([&] {
    return LogCapture::contains("snapshot cam 1: service NOK (" + refusal + ")") &&
           !valuesWithKey("snapshotMessage0").empty() && !valuesWithKey("snapshotMessage1").empty();
  }));
  EXPECT_EQ(calls, (std::vector<std::string>{"/camera0/snapshot", "/camera1/snapshot"}));
  EXPECT_TRUE(LogCapture::contains("    ✓ snapshot cam 0: /tmp/shot.jpg"));
  EXPECT_EQ(last("snapshotDone.camera0"), 1);
  EXPECT_EQ(valuesWithKey("snapshotMessage0").back().value.string_value, "/tmp/shot.jpg");
  EXPECT_EQ(last("snapshotDone.camera1"), 0);
  EXPECT_EQ(valuesWithKey("snapshotMessage1").back().value.string_value, refusal);
  EXPECT_TRUE(valuesWithKey("recordingCamMask").empty());

  calls.clear();
  app->onArray(arrayOf({integer(0x21, "targetcammask", 0)}));
  spinFor(50ms);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(LogCapture::contains("  mask vide → abandon"));
  // A command that does nothing, or only part of what it names, says so whatever the debug mode.
  EXPECT_TRUE(LogCapture::contains("snapshot command (item 0x21) ignored: no camera selected"));
  app->onArray(arrayOf({integer(0x21, "targetcammask", 5)}));
  ASSERT_TRUE(spinUntil([&] { return calls.size() == 1; }));
  EXPECT_EQ(calls, std::vector<std::string>{"/camera0/snapshot"});
  EXPECT_TRUE(LogCapture::contains(
      "snapshot command: no camera configured for mask 0x4 (video_ns size=2)"));
  app->onArray(arrayOf({integer(0x20, "targetcammask", 1)}));
  EXPECT_TRUE(
      LogCapture::contains("recording command (item 0x20) ignored: no \"recording\" value"));
  // The sender is answered too, whatever the log holds back.
  ASSERT_TRUE(spinUntil([&] {
    const auto reasons = valuesWithKey("refusedReason");
    return !reasons.empty() && reasons.back().value.string_value == "no \"recording\" value";
  }));
}

// ---- disk status ----------------------------------------------------------------------------

class DiskTest : public RecordingTest {
 protected:
  void startDisk(GroundControlApp::Seams seams = cannedSeams()) {
    startWithRecorders(std::move(seams));
    for (const char* ns : {"/camera0", "/camera1"}) {
      disk.push_back(station_->create_publisher<std_msgs::msg::String>(
          std::string(ns) + "/disk_status", rclcpp::QoS(rclcpp::KeepLast(10))));
    }
    spinFor(30ms);
  }
  // Publishes a status and lets the node take it.
  void status(int cam, const std::string& json) {
    std_msgs::msg::String m;
    m.data = json;
    disk[cam]->publish(m);
    spinFor(40ms);
  }
  std::vector<double> diskValues() {
    std::vector<double> out;
    for (const auto& m : values(0x84)) {
      out.push_back(m.value.type == ParameterType::PARAMETER_DOUBLE
                        ? m.value.double_value
                        : static_cast<double>(m.value.integer_value));
    }
    return out;
  }
  std::vector<rclcpp::Publisher<std_msgs::msg::String>::SharedPtr> disk;
};

TEST_F(DiskTest, ChangesAreReportedOnceInKeyOrder) {
  startDisk();
  status(
      0,
      R"({"max_bytes": 8589934592, "remaining_bytes": 4294967296, "percent_used": 50.0, "recording": true})");
  ASSERT_EQ(values(0x84).size(), 4u);
  std::vector<std::string> keys;
  for (const auto& m : values(0x84)) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"diskMaxBytes", "diskRemainingBytes", "diskPercentUsed",
                                            "diskQuotaExceeded"}));
  EXPECT_EQ(diskValues(), (std::vector<double>{8589934592.0, 4294967296.0, 50.0, 0}));
  EXPECT_EQ(values(0x84)[3].value.type, ParameterType::PARAMETER_INTEGER);
  // The recorder says it records: so does the node, though it never asked.
  EXPECT_EQ(last("recordingCamMask"), 1);

  status(
      0,
      R"({"max_bytes": 8589934592, "remaining_bytes": 4294967296, "percent_used": 50.0, "recording": true})");
  status(
      0,
      R"({"max_bytes": 8589934592, "remaining_bytes": 4294967296, "percent_used": 50.04, "recording": true})");
  EXPECT_EQ(values(0x84).size(), 4u);
  status(
      0,
      R"({"max_bytes": 8589934592, "remaining_bytes": 4294967296, "percent_used": 50.06, "recording": true})");
  EXPECT_EQ(values(0x84).size(), 8u);
}

TEST_F(DiskTest, ValuesOfAnyTypeAreConvertedAndBadStatusesChangeNothing) {
  LogCapture logs;
  startDisk();
  struct Case {
    const char* json;
    std::vector<double> expected;  // empty: nothing sent
  };
  const double maxU64 = static_cast<double>(std::numeric_limits<uint64_t>::max());
  const std::vector<Case> cases = {
      {R"({"max_bytes": -5, "remaining_bytes": 1.9, "percent_used": true})", {0, 1, 1.0, 0}},
      {R"({"max_bytes": 1e20, "remaining_bytes": -1e30, "percent_used": 7, "quota_exceeded": 0})",
       {maxU64, 0, 7.0, 0}},
      {R"({"max_bytes": 10, "remaining_bytes": 5})", {}},
      {R"([1, 2, 3])", {}},
      {"not json", {}},
  };
  for (const Case& c : cases) {
    clearValues();
    status(1, c.json);
    EXPECT_EQ(diskValues(), c.expected) << c.json;
  }
  EXPECT_TRUE(LogCapture::contains("[disk] JSON parse error cam 1: "));
}

TEST_F(DiskTest, AStoppedRecorderOrAnExceededQuotaSwitchesTheCameraOff) {
  LogCapture logs;
  startDisk();
  record(true, 2);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 2; }));
  clearValues();
  status(1,
         R"({"max_bytes": 1, "remaining_bytes": 0, "percent_used": 100, "quota_exceeded": true})");
  // One callback sends them all, so they arrive together (ticker values may come around them).
  const auto all = values();
  size_t at = 0;
  while (at < all.size() && all[at].key != "recordingCamMask") ++at;
  ASSERT_TRUE(at >= 2 && at + 4 < all.size());
  std::vector<std::string> keys;
  for (size_t i = at - 2; i <= at + 4; ++i) keys.push_back(all[i].key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"recordingCamMask.camera1", "recordTimeSec1",
                                      "recordingCamMask", "diskMaxBytes", "diskRemainingBytes",
                                      "diskPercentUsed", "diskQuotaExceeded"}));
  EXPECT_FALSE(all[at - 2].value.bool_value);
  EXPECT_EQ(all[at - 1].value.integer_value, 0);
  EXPECT_EQ(last("recordingCamMask"), 0);
  EXPECT_TRUE(LogCapture::contains(
      "[disk] cam 1 quota exceeded -> enregistrement forcé OFF côté GroundControl."));

  // A recorder that says it stopped, for a camera that is not recording: nothing about recording.
  clearValues();
  status(0, R"({"max_bytes": 1, "remaining_bytes": 1, "percent_used": 0, "recording": false})");
  EXPECT_EQ(values(0x84).size(), 4u);
  EXPECT_TRUE(valuesWithKey("recordingCamMask").empty());
}

// The recorder says it stopped before it answers the stop: a stop the operator asked for is no
// fault, one the recorder made alone still is.
TEST_F(DiskTest, ARecorderStoppedOnRequestIsNoFault) {
  LogCapture logs;
  GroundControlApp::Seams seams = cannedSeams();
  seams.serviceAnswerDeadline = 30s;
  startDisk(seams);
  // This node is never spun: camera 1's stop service takes the request and has not answered
  // when the recorder's status comes, as the deployed recorder's order is.
  auto silent = std::make_shared<rclcpp::Node>("silent");
  auto stop = silent->create_service<Trigger>(
      "/camera1/stop_recording", [](Trigger::Request::SharedPtr, Trigger::Response::SharedPtr) {});
  cam1->services.erase(cam1->services.begin() + 1);
  const std::string stopped =
      R"({"max_bytes": 10, "remaining_bytes": 5, "percent_used": 50, "recording": false})";
  const auto warned = [](int cam) {
    return LogCapture::contains("[disk] cam " + std::to_string(cam) +
                                " recorder arrêté (disk_status.recording=false) -> compteur OFF.");
  };
  record(true, 3);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 3; }));

  record(false, 2);
  status(1, stopped);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 1; }));
  EXPECT_EQ(last("recordTimeSec1"), 0);
  EXPECT_FALSE(warned(1));

  // Camera 0's recorder stops with no request.
  status(0, stopped);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 0; }));
  EXPECT_TRUE(warned(0));

  // The status settled camera 1's stop: its recorder stopping alone after a new start warns.
  record(true, 2);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 2; }));
  status(1, stopped);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 0; }));
  EXPECT_TRUE(warned(1));
}

// The video process died: its recorders say nothing more. A camera is not shown recording
// beyond the silence limit; a recorder heard again saying it records is counted again.
TEST_F(DiskTest, ARecordingWhoseRecorderFellSilentIsShownStopped) {
  LogCapture logs;
  GroundControlApp::Seams seams = cannedSeams();
  seams.recorderSilenceLimit = 300ms;
  startDisk(seams);
  const std::string recordingStatus =
      R"({"max_bytes": 10, "remaining_bytes": 5, "percent_used": 50, "recording": true})";
  record(true, 3);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 3; }));
  // Camera 0's recorder goes on reporting, camera 1's is silent.
  bool shownStopped = false;
  for (int i = 0; i < 100 && !shownStopped; ++i) {
    status(0, recordingStatus);
    shownStopped = last("recordingCamMask") == 1;
  }
  ASSERT_TRUE(shownStopped) << last("recordingCamMask");
  EXPECT_EQ(last("recordingCamMask.camera1"), 0);
  EXPECT_EQ(last("recordTimeSec1"), 0);
  EXPECT_EQ(last("recordingCamMask.camera0"), 1);
  EXPECT_TRUE(
      LogCapture::contains("[disk] cam 1: no disk status from its recorder for more than 300 ms"));

  status(1, recordingStatus);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 3; }));
  EXPECT_EQ(last("recordingCamMask.camera1"), 1);
  EXPECT_TRUE(LogCapture::contains("[disk] cam 1: the recorder is heard again and records"));
}

// Ground control started again while camera 0 recorded: the recorder's status is the one record
// of that recording, and of when it started. A status sent before a stop took effect does not
// bring the recording back; a recording started behind the node's back is shown.
TEST_F(DiskTest, ARecordingUnderWayIsLearnedFromTheRecorderWithItsStart) {
  LogCapture logs;
  startDisk();
  const std::string since95s =
      R"({"max_bytes": 10, "remaining_bytes": 5, "percent_used": 50, "recording": true,)"
      R"( "recording_elapsed_ms": 95400})";
  status(0, since95s);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 1; }));
  EXPECT_EQ(last("recordingCamMask.camera0"), 1);
  EXPECT_GE(last("recordTimeSec0"), 95);
  EXPECT_LT(last("recordTimeSec0"), 120);
  EXPECT_TRUE(LogCapture::contains("[disk] cam 0: the recorder records (for 95 s)"));
  // The ticker goes on from the recorder's start, not from the moment it was learned.
  ASSERT_TRUE(spinUntil([&] { return last("recordTimeSec0") >= 96; }));

  // The operator stops it; the recorder's status from before the stop arrives after the answer.
  cam0->recording = true;
  record(false, 1);
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 0; }));
  status(0, since95s);
  EXPECT_EQ(last("recordingCamMask"), 0) << "a stale status started the camera again";
  status(0, R"({"max_bytes": 10, "remaining_bytes": 5, "percent_used": 50, "recording": false})");
  // Started by someone else, without a figure for its start: counted from now.
  status(0, R"({"max_bytes": 10, "remaining_bytes": 5, "percent_used": 50, "recording": true})");
  ASSERT_TRUE(spinUntil([&] { return last("recordingCamMask") == 1; }));
  EXPECT_LT(last("recordTimeSec0"), 5);
}

TEST(DiskStatusTopic, NamespacesAreNormalisedBeforeTheSuffix) {
  const std::vector<std::array<const char*, 3>> cases = {
      {"/camera0", "disk_status", "/camera0/disk_status"},
      {"/camera0", "", "/camera0/disk_status"},
      {"camera0/", "disk_status", "/camera0/disk_status"},
      {"/camera0//", "status", "/camera0/status"},
      {"", "disk_status", "/disk_status"},
      {"/", "disk_status", "/disk_status"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GroundControlApp::diskStatusTopicFor(c[0], c[1]), c[2]) << c[0];
}

}  // namespace
}  // namespace gc_test
