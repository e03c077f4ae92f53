// The three algorithm switches (roll stabilisation, stabilisation, detection) against both
// cameras' real algorithm managers, one table row per switch; scripted managers for the answers
// a real one never gives (an empty uuid, no answer, a refused removal of a listed instance).
#include "algo_fixture.hpp"

namespace gc_test {
namespace {

struct Switch {
  const char* name;      // in log lines
  const char* addLabel;  // in "add_algo(...)" lines
  uint32_t item;
  int replyItem;
  const char* enableKey;
  const char* cls;
  bool named;  // the command carries "algorithmName"
  const char* cameraKey;
  const char* summaryKey;
  const char* modeKey;  // null: none
  bool checksFailedRemoval;
};

const Switch kSwitches[] = {
    {"RollStab", "RollStab", 0x06, 0x83, "Roll_Stab_Enabled", "RollStabAlgo", false,
     "rollStabEnabled.camera", "rollStabEnabled", nullptr, false},
    {"Stab", "stab", 0x05, 0x80, "stabilization", "SimpleStabAlgo", true,
     "stabilizationCamMask.camera", "stabilizationCamMask", "activatedModes.stabilizationEnabled",
     false},
    {"Detection", "detection", 0x04, 0x80, "detectionEnabled", "RAZorureDaro", true,
     "detectionCamMask.camera", "detectionCamMask", "activatedModes.detectionEnabled", true},
};

void PrintTo(const Switch& s, std::ostream* os) {
  *os << s.name;
}

class SwitchTest : public AlgoFixture, public ::testing::WithParamInterface<Switch> {
 protected:
  const Switch& kind() const { return GetParam(); }

  std::vector<DeviceMessage> group(bool enable, int64_t mask, std::string cls = "") const {
    std::vector<DeviceMessage> g{boolean(kind().item, kind().enableKey, enable),
                                 integer(kind().item, "targetcammask", mask)};
    if (kind().named)
      g.push_back(text(kind().item, "algorithmName", cls.empty() ? kind().cls : cls));
    return g;
  }
  void command(bool enable, int64_t mask, std::string cls = "") { send(group(enable, mask, cls)); }
  // Handled at once, before anything else the executor holds (no answer comes in between).
  void commandNow(bool enable, int64_t mask) { app->onArray(arrayOf(group(enable, mask))); }
  std::string cameraKey(int cam) const { return kind().cameraKey + std::to_string(cam); }
  // The camera's value and the summary after it.
  bool reported(int cam, bool on, int64_t summary) {
    return lastIs(cameraKey(cam), on) && lastIs(kind().summaryKey, summary) &&
           (!kind().modeKey || lastIs(kind().modeKey, summary != 0));
  }
  std::string service(int cam, const char* name) const {
    return "/camera" + std::to_string(cam) + "/AlgoManager/" + name;
  }
  void startWithManagers(std::vector<rclcpp::Parameter> overrides = {}) {
    loadManager(0);
    loadManager(1);
    startApp(std::move(overrides));
  }
};

// The deployment's managers start the detector on camera 0 and the stabiliser on camera 1 by
// their own configuration: the node reports that state from the start, without a command, and a
// switch-off then removes the instance that runs.
TEST_F(AlgoFixture, WhatTheManagersRunAtStartIsReported) {
  loadManager(0, {"RAZorureDaro"});
  loadManager(1, {"SimpleStabAlgo"});
  GroundControlApp::Seams seams = algoSeams();
  seams.runningAlgoSyncPeriod = 200ms;
  startApp({}, seams);
  ASSERT_TRUE(spinUntil([&] {
    return lastIs("detectionCamMask.camera0", true) && lastIs("detectionCamMask.camera1", false) &&
           lastIs("stabilizationCamMask.camera1", true) &&
           lastIs("stabilizationCamMask.camera0", false) &&
           lastIs("rollStabEnabled.camera0", false);
  })) << testing::PrintToString(sequence(0x80));
  EXPECT_TRUE(lastIs("detectionCamMask", int64_t{1}));
  EXPECT_TRUE(lastIs("activatedModes.detectionEnabled", true));
  EXPECT_TRUE(lastIs("stabilizationCamMask", int64_t{2}));
  EXPECT_TRUE(lastIs("activatedModes.stabilizationEnabled", true));

  const auto detectors = runningUuids("/camera0", "RAZorureDaro");
  ASSERT_EQ(detectors.size(), 1u);
  send({boolean(0x04, "detectionEnabled", false), integer(0x04, "targetcammask", 1),
        text(0x04, "algorithmName", "RAZorureDaro")});
  ASSERT_TRUE(spinUntil([&] { return lastIs("detectionCamMask", int64_t{0}); }));
  const auto removes = log_->requests("/camera0/AlgoManager/remove_algo");
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(requestOf<RemoveAlgo::Request>(removes[0])->algo_uuid, detectors[0]);
  EXPECT_TRUE(runningUuids("/camera0", "RAZorureDaro").empty());
}

TEST_P(SwitchTest, OnRepeatedOnOffAndOffWithNothingRunning) {
  startWithManagers();
  const std::string running = service(0, "running_algo");
  const std::string add = service(0, "add_algo");
  const std::string remove = service(0, "remove_algo");
  command(true, 1);
  ASSERT_TRUE(spinUntil([&] { return reported(0, true, 1); }))
      << testing::PrintToString(sequence(kind().replyItem));
  EXPECT_EQ(requests(running), 1u);
  const auto adds = log_->requests(add);
  ASSERT_EQ(adds.size(), 1u);
  const auto request = requestOf<AddAlgo::Request>(adds[0]);
  EXPECT_EQ(request->class_name, kind().cls);
  EXPECT_EQ(std::vector<float>({request->x, request->y, request->w, request->h}),
            std::vector<float>({0, 0, 1, 1}));
  EXPECT_EQ(log_->count(service(1, "running_algo")), 0u);
  const auto instances = runningUuids("/camera0", kind().cls);
  ASSERT_EQ(instances.size(), 1u);

  // Repeated: the manager confirms the instance; nothing is added.
  clearValues();
  size_t asked = requests(running);
  command(true, 1);
  ASSERT_TRUE(spinUntil([&] { return reported(0, true, 1); }));
  EXPECT_EQ(requests(running), asked + 1);
  EXPECT_EQ(requests(add), 1u);

  // Off: the recorded instance is removed, without asking the list.
  clearValues();
  asked = requests(running);
  command(false, 1);
  ASSERT_TRUE(spinUntil([&] { return reported(0, false, 0); }));
  const auto removes = log_->requests(remove);
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(requestOf<RemoveAlgo::Request>(removes[0])->algo_uuid, instances[0]);
  EXPECT_EQ(requests(running), asked);
  EXPECT_TRUE(runningUuids("/camera0", kind().cls).empty());

  // Off with nothing recorded and nothing running: the list is asked, nothing removed.
  clearValues();
  asked = requests(running);
  command(false, 1);
  ASSERT_TRUE(spinUntil([&] { return reported(0, false, 0); }));
  EXPECT_EQ(requests(running), asked + 1);
  EXPECT_EQ(requests(remove), 1u);
}

TEST_P(SwitchTest, CommandsForACameraWhoseChainRunsWaitForIt) {
  startWithManagers();
  const std::string add = service(0, "add_algo");
  // Two switch-ons before the first answer: one instance; the second command confirms it.
  commandNow(true, 1);
  commandNow(true, 1);
  ASSERT_TRUE(spinUntil([&] { return valuesWithKey(cameraKey(0)).size() == 2; }))
      << testing::PrintToString(sequence(kind().replyItem));
  EXPECT_EQ(requests(add), 1u);
  EXPECT_EQ(runningUuids("/camera0", kind().cls).size(), 1u);
  EXPECT_TRUE(reported(0, true, 1));

  // On, off, on, off before any answer: the first runs, the last waits and the two between are
  // merged into it. What is reported last is what runs: nothing.
  clearValues();
  log_->clear();
  commandNow(false, 1);
  commandNow(true, 1);
  commandNow(true, 1);
  commandNow(false, 1);
  ASSERT_TRUE(spinUntil([&] { return valuesWithKey(cameraKey(0)).size() == 2; }));
  spinFor(100ms);
  EXPECT_EQ(valuesWithKey(cameraKey(0)).size(), 2u);
  EXPECT_TRUE(reported(0, false, 0));
  EXPECT_TRUE(runningUuids("/camera0", kind().cls).empty());
  EXPECT_EQ(requests(add), 0u);
}

TEST_P(SwitchTest, AnInstanceStartedElsewhereIsRecordedAndRemovedByTheSwitch) {
  startWithManagers();
  const std::string elsewhere = addDirect("/camera1", kind().cls);
  ASSERT_FALSE(elsewhere.empty());
  log_->clear();
  command(true, 2);
  ASSERT_TRUE(spinUntil([&] { return reported(1, true, 2); }));
  EXPECT_EQ(requests(service(1, "add_algo")), 0u);
  // Two cameras at once: camera 0 gets its own instance, camera 1 keeps the one found.
  command(true, 3);
  ASSERT_TRUE(spinUntil([&] { return reported(0, true, 3); }));
  EXPECT_EQ(requests(service(1, "add_algo")), 0u);
  EXPECT_EQ(requests(service(0, "add_algo")), 1u);

  command(false, 2);
  ASSERT_TRUE(spinUntil(
      [&] { return lastIs(cameraKey(1), false) && lastIs(kind().summaryKey, int64_t{1}); }));
  const auto removes = log_->requests(service(1, "remove_algo"));
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(requestOf<RemoveAlgo::Request>(removes[0])->algo_uuid, elsewhere);
}

TEST_P(SwitchTest, ARestartedManagerGetsItsInstanceAgain) {
  startWithManagers();
  command(true, 1);
  ASSERT_TRUE(spinUntil([&] { return reported(0, true, 1); }));
  const auto before = runningUuids("/camera0", kind().cls);
  ASSERT_EQ(before.size(), 1u);

  unloadManager(0);
  loadManager(0);
  ASSERT_TRUE(runningUuids("/camera0", kind().cls).empty());
  clearValues();
  command(true, 1);
  ASSERT_TRUE(spinUntil([&] { return reported(0, true, 1); }));
  EXPECT_EQ(requests(service(0, "add_algo")), 2u);
  const auto after = runningUuids("/camera0", kind().cls);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);

  // Restarted again, with an instance of the class started by someone else: it is adopted.
  unloadManager(0);
  loadManager(0);
  const std::string other = addDirect("/camera0", kind().cls);
  clearValues();
  command(true, 1);
  ASSERT_TRUE(spinUntil([&] { return reported(0, true, 1); }));
  EXPECT_EQ(requests(service(0, "add_algo")), 2u + 1u);  // +1: the test's own
  command(false, 1);
  ASSERT_TRUE(spinUntil([&] { return reported(0, false, 0); }));
  const auto removes = log_->requests(service(0, "remove_algo"));
  ASSERT_FALSE(removes.empty());
  EXPECT_EQ(requestOf<RemoveAlgo::Request>(removes.back())->algo_uuid, other);
}

// The manager owns what runs: a manager started again without the instance (its process
// restarted) is shown off with no command, and one that starts the class by its own
// configuration is shown on.
TEST_P(SwitchTest, AManagerStartedAgainIsShownAsItRunsWithoutACommand) {
  loadManager(0);
  loadManager(1);
  GroundControlApp::Seams seams = algoSeams();
  seams.runningAlgoSyncPeriod = 200ms;
  startApp({}, seams);
  command(true, 1);
  ASSERT_TRUE(spinUntil([&] { return reported(0, true, 1); }));

  unloadManager(0);
  loadManager(0);
  ASSERT_TRUE(spinUntil([&] { return reported(0, false, 0); }))
      << testing::PrintToString(sequence(kind().replyItem));

  unloadManager(0);
  loadManager(0, {kind().cls});
  ASSERT_TRUE(spinUntil([&] { return reported(0, true, 1); }))
      << testing::PrintToString(sequence(kind().replyItem));
  const auto running = runningUuids("/camera0", kind().cls);
  ASSERT_EQ(running.size(), 1u);
  // Switched off, the adopted instance is the one removed.
  command(false, 1);
  ASSERT_TRUE(spinUntil([&] { return reported(0, false, 0); }));
  const auto removes = log_->requests(service(0, "remove_algo"));
  ASSERT_FALSE(removes.empty());
  EXPECT_EQ(requestOf<RemoveAlgo::Request>(removes.back())->algo_uuid, running[0]);
}

TEST_P(SwitchTest, CamerasBeyondTheListAreWarnedAboutAndIncompleteCommandsDropped) {
  LogCapture logs;
  startWithManagers();
  command(true, 0b1001);
  ASSERT_TRUE(spinUntil([&] { return reported(0, true, 1); }));
  EXPECT_TRUE(LogCapture::contains("CamId 3 out of range (video_ns size=2)"));
  EXPECT_TRUE(valuesWithKey(cameraKey(3)).empty());

  clearValues();
  log_->clear();
  const uint32_t item = kind().item;
  std::vector<std::vector<DeviceMessage>> incomplete = {
      {integer(item, "targetcammask", 1)},
      {boolean(item, kind().enableKey, true)},
      {boolean(item, kind().enableKey, false), integer(item, "targetcammask", 0)},
  };
  if (kind().named) {
    incomplete.push_back(
        {boolean(item, kind().enableKey, false), integer(item, "targetcammask", 1)});
    // Keys of these switches are case-sensitive.
    std::string upper = kind().enableKey;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    incomplete.push_back({boolean(item, upper, true), integer(item, "targetcammask", 1),
                          text(item, "algorithmName", kind().cls)});
  }
  for (const auto& group : incomplete) send(group);
  spinFor(300ms);
  EXPECT_TRUE(values(kind().replyItem).empty())
      << testing::PrintToString(sequence(kind().replyItem));
  EXPECT_TRUE(log_->all().empty());
  // Each is warned about, naming the item and what it lacks.
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, " command (item 0x%02X) ignored: no ", item);
  size_t warned = 0;
  for (const auto& line : LogCapture::taken()) warned += line.find(prefix) != std::string::npos;
  EXPECT_EQ(warned, incomplete.size());
  EXPECT_TRUE(LogCapture::contains(std::string(prefix) + "camera (targetCamMask)"));
}

TEST_P(SwitchTest, AnEmptyUuidReportsTheCameraOffAndNoAnswerReportsNothing) {
  LogCapture logs;
  startApp({rclcpp::Parameter("video_ns",
                              std::vector<std::string>{"/camera0", "/camera1", "/camera2"})});
  auto& refusing = scripted("/camera1", true);
  refusing.serveRunning();
  refusing.serveAdd();  // answers ""
  auto& listing = scripted("/camera2", true);
  listing.serveRunning();
  scripted("/camera2", false).serveAdd();  // never answers
  command(true, 0b110);
  ASSERT_TRUE(spinUntil([&] { return reported(1, false, 0); }));
  EXPECT_TRUE(LogCapture::contains(std::string("add_algo(") + kind().addLabel +
                                   ") a renvoyé un uuid vide (cam 1)"));
  ASSERT_TRUE(spinUntil([&] {
    return LogCapture::contains(std::string("add_algo(") + kind().addLabel + ") échoué pour cam 2");
  }));
  spinFor(100ms);
  EXPECT_TRUE(valuesWithKey(cameraKey(2)).empty());
}

TEST_P(SwitchTest, AFailedRemoval) {
  LogCapture logs;
  loadManager(0);
  startApp();
  command(true, 1);
  ASSERT_TRUE(spinUntil([&] { return reported(0, true, 1); }));
  // The instance goes behind the node's back: the removal fails.
  ASSERT_TRUE(removeDirect("/camera0", runningUuids("/camera0", kind().cls).at(0)));
  clearValues();
  command(false, 1);
  if (kind().checksFailedRemoval) {
    // The list shows it gone: the camera is reported off.
    ASSERT_TRUE(spinUntil([&] { return reported(0, false, 0); }));
  } else {
    const std::string warning = std::string("Échec suppression ") + kind().name + " cam 0";
    ASSERT_TRUE(spinUntil([&] { return LogCapture::contains(warning); }));
    spinFor(100ms);
    EXPECT_TRUE(valuesWithKey(cameraKey(0)).empty());
  }

  // A removal refused while the instance is still listed: nothing is reported.
  auto& stubborn = scripted("/camera1", true);
  stubborn.serveRunning();
  stubborn.serveRemove();
  stubborn.uuids = {"kept-1"};
  stubborn.names = {kind().cls};
  command(true, 2);
  ASSERT_TRUE(spinUntil([&] { return lastIs(cameraKey(1), true); }));
  clearValues();
  command(false, 2);
  const std::string warning = std::string("Échec suppression ") + kind().name + " cam 1";
  ASSERT_TRUE(spinUntil([&] {
    for (const auto& line : LogCapture::taken()) {
      if (line == warning) return true;
    }
    return false;
  }));
  spinFor(100ms);
  EXPECT_TRUE(valuesWithKey(cameraKey(1)).empty());
}

INSTANTIATE_TEST_SUITE_P(Switches, SwitchTest, ::testing::ValuesIn(kSwitches),
                         [](const testing::TestParamInfo<Switch>& info) {
                           return std::string(info.param.name);
                         });

using DetectionTest = AlgoFixture;

TEST_F(DetectionTest, TheSummaryGoesOutAtOnceAndTheYoloNameMeansTheDetector) {
  loadManager(0);
  startApp();
  send({boolean(4, "detectionEnabled", true), text(4, "algorithmName", "YoloDetectionAlgo"),
        integer(4, "targetcammask", 1)});
  ASSERT_TRUE(spinUntil([&] { return lastIs("detectionCamMask.camera0", true); }));
  spinFor(50ms);
  EXPECT_EQ(sequence(0x80),
            (std::vector<std::string>{"detectionCamMask=0", "activatedModes.detectionEnabled=false",
                                      "detectionCamMask.camera0=true", "detectionCamMask=1",
                                      "activatedModes.detectionEnabled=true"}));
  const auto adds = log_->requests("/camera0/AlgoManager/add_algo");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(requestOf<AddAlgo::Request>(adds[0])->class_name, "RAZorureDaro");
}

TEST_F(DetectionTest, AClassNoManagerOffersIsReportedOff) {
  LogCapture logs;
  loadManager(0);
  startApp();
  send({boolean(4, "detectionEnabled", true), text(4, "algorithmName", "NoSuchDetector"),
        integer(4, "targetcammask", 1)});
  ASSERT_TRUE(spinUntil([&] { return lastIs("detectionCamMask.camera0", false); }));
  EXPECT_TRUE(lastIs("detectionCamMask", int64_t{0}));
  EXPECT_TRUE(lastIs("activatedModes.detectionEnabled", false));
  EXPECT_TRUE(LogCapture::contains("add_algo(detection) a renvoyé un uuid vide (cam 0)"));
}

TEST_F(DetectionTest, ARecordedInstanceIsKeptWhenTheListDoesNotAnswer) {
  startApp();
  {
    std::lock_guard<std::mutex> lock(app->localTrackersMutex);
    app->localDetectionInstances[1] = "recorded-1";
  }
  scripted("/camera1", false).serveRunning();  // never answers
  send({boolean(4, "detectionEnabled", true), text(4, "algorithmName", "RAZorureDaro"),
        integer(4, "targetcammask", 2)});
  ASSERT_TRUE(spinUntil([&] { return lastIs("detectionCamMask.camera1", true); }));
  EXPECT_TRUE(lastIs("detectionCamMask", int64_t{2}));
  std::lock_guard<std::mutex> lock(app->localTrackersMutex);
  EXPECT_EQ(app->localDetectionInstances.at(1), "recorded-1");
}

}  // namespace
}  // namespace gc_test
