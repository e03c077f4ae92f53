// Tracking requests (item 0x00): replace and clear transactions against both cameras' real
// algorithm managers, and against scripted managers whose answers the test holds back or never
// gives, for the orders of answers a real manager cannot be made to produce.
#include <cmath>
#include <limits>

#include "algo_fixture.hpp"

namespace gc_test {
namespace {

using Kind = GroundControlApp::TrackingTransactionState;

// kCsrt is the class a forced tracker may replace, kTarvelin a second tracker class, and kDetector
// a class that purges leave alone unless the node itself tracked with that instance.
constexpr char kCsrt[] = "CSRTTrackingAlgo";
constexpr char kDetector[] = "RAZorureDaro";
constexpr char kTarvelin[] = "TarvelinAlgo";

// The four region values, then the mask (left out when negative) and the class (left out when
// empty).
std::vector<DeviceMessage> trackRequest(double x, double y, double w, double h, int64_t mask,
                                        const std::string& cls) {
  std::vector<DeviceMessage> group{real(0, "trackingPosX", x), real(0, "trackingPosY", y),
                                   real(0, "roiWidth", w), real(0, "roiHeight", h)};
  // A mask of 0 is sent and selects no camera; -1 leaves the key out altogether, which is another
  // case.
  if (mask >= 0) group.push_back(integer(0, "targetcammask", mask));
  if (!cls.empty()) group.push_back(text(0, "algorithmName", cls));
  return group;
}
// Zero in the four region values is what makes a request a clear; no mask or class is needed.
// Tests append a class when they want a clear that names one.
std::vector<DeviceMessage> clearRequest() {
  return trackRequest(0, 0, 0, 0, -1, "");
}

class TrackingTest : public AlgoFixture {
 protected:
  void TearDown() override {
    // The executor goes before the nodes added to it, and both go before the base class tears
    // down.
    held_.reset();
    heldManagers_.clear();
    AlgoFixture::TearDown();
  }

  void startWithManagers(std::vector<rclcpp::Parameter> overrides = {},
                         GroundControlApp::Seams seams = algoSeams()) {
    loadManager(0);
    loadManager(1);
    overrides.emplace_back("private_debug_mode", true);
    startApp(std::move(overrides), std::move(seams));
  }

  Kind state() {
    std::lock_guard<std::mutex> lock(app->trackingMutex);
    return app->trackingState;
  }
  // The managers' dynamic classes, as the list fetch stores them.
  void setDynamicClasses(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(app->algoListMutex);
    app->availableDynamicAlgoNames = std::move(names);
  }
  // Grows when a transaction begins, replace or clear, and stays put for a refused or incomplete
  // request, which is how the tests tell the two apart.
  uint64_t generation() {
    std::lock_guard<std::mutex> lock(app->trackingMutex);
    return app->trackingGeneration;
  }
  // A copy in camera order, from camera index to the uuid of the tracker the node recorded there.
  std::map<int, std::string> trackers() {
    std::lock_guard<std::mutex> lock(app->localTrackersMutex);
    return {app->localTrackers.begin(), app->localTrackers.end()};
  }

  // Sends a request that begins a transaction and waits until that transaction has ended.
  void runTransaction(std::vector<DeviceMessage> group, std::chrono::milliseconds limit = 5s) {
    // Read before the request goes out. The state is None both before and after a transaction, so
    // waiting for None alone could succeed at once; a larger generation proves that one has begun
    // since.
    const uint64_t before = generation();
    send(std::move(group));
    // A timeout here returns from this helper only; the calling test is marked as failed and runs
    // on.
    ASSERT_TRUE(spinUntil([&] { return generation() > before && state() == Kind::None; }, limit))
        << "generation " << generation() << " state " << static_cast<int>(state());
    spinFor(20ms);  // the status values published last
  }

  // One entry for each status sent since clearValues(), in order: {0, 1} is a replace with nothing
  // tracked after its purge and one tracker at its end.
  std::vector<int64_t> trackerCounts() {
    std::vector<int64_t> out;
    for (const auto& m : valuesWithKey("numTrackers")) out.push_back(m.value.integer_value);
    return out;
  }
  bool statusIs(int64_t n) {
    return lastIs("numTrackers", n) && lastIs("activatedModes.hasTracker", n > 0);
  }

  static std::string service(int cam, const char* name) {
    return "/camera" + std::to_string(cam) + "/AlgoManager/" + name;
  }
  std::vector<std::string> removed(int cam) {
    std::vector<std::string> out;
    for (const auto& r : log_->requests(service(cam, "remove_algo"))) {
      out.push_back(requestOf<RemoveAlgo::Request>(r)->algo_uuid);
    }
    // Sorted because the order of removals is not part of what the tests check.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::shared_ptr<const AddAlgo::Request>> adds(int cam) {
    std::vector<std::shared_ptr<const AddAlgo::Request>> out;
    for (const auto& r : log_->requests(service(cam, "add_algo")))
      out.push_back(requestOf<AddAlgo::Request>(r));
    return out;
  }
  // Asks the manager itself, so a test can compare what really runs with what trackers() says the
  // node recorded.
  std::vector<std::string> running(int cam) {
    const auto listed = callManager<RunningAlgo>("/camera" + std::to_string(cam), "running_algo");
    std::vector<std::string> out;
    for (size_t i = 0; i < listed->names.size(); ++i)
      out.push_back(listed->names[i] + "=" + listed->uuids[i]);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts the captured lines that hold the text. Tests with several rows take the count before a
  // request and look for an increase of one, since lines of earlier rows are still there.
  static size_t logged(const std::string& text) {
    size_t n = 0;
    for (const auto& line : LogCapture::taken()) n += line.find(text) != std::string::npos;
    return n;
  }

  // A scripted manager of `ns` whose requests wait until the test releases them.
  ScriptedManager& heldManager(const std::string& ns) {
    // Nothing spins this executor until releaseHeld(), so requests to its nodes stay unanswered.
    // It is made on first use, so releaseHeld() needs an earlier heldManager().
    if (!held_) held_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    // Owned through a pointer, so the reference returned stays valid when the vector grows.
    heldManagers_.push_back(std::make_unique<ScriptedManager>(ns));
    held_->add_node(heldManagers_.back()->node);
    return *heldManagers_.back();
  }
  void releaseHeld() {
    // One spin_some handles only the work it found ready; the repeated passes pick up what came up
    // after that.
    for (int i = 0; i < 5; ++i) held_->spin_some(0ns);
  }

  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> held_;
  std::vector<std::unique_ptr<ScriptedManager>> heldManagers_;
};

// A first tracker goes to camera 1. Then a replace for both cameras runs beside instances the node
// never started, to see which are purged and where the single add goes.
TEST_F(TrackingTest, AReplacePurgesEveryCameraOnceAndAddsOnTheFirstTargetCameraOnly) {
  LogCapture logs;
  startWithManagers();
  // A first tracker, on camera 1, with the region as given.
  runTransaction(trackRequest(0.25, 0.25, 0.5, 0.5, 2, kCsrt));
  ASSERT_TRUE(statusIs(1));
  // Mask 2 has bit 1 set alone, hence camera 1.
  ASSERT_EQ(adds(1).size(), 1u);
  const auto first = adds(1)[0];
  EXPECT_EQ(first->class_name, kCsrt);
  EXPECT_EQ(std::vector<float>({first->x, first->y, first->w, first->h}),
            std::vector<float>({0.25f, 0.25f, 0.5f, 0.5f}));
  const auto recorded = trackers();
  ASSERT_EQ(recorded.size(), 1u);
  ASSERT_EQ(recorded.begin()->first, 1);
  const std::string tracker1 = recorded.begin()->second;
  EXPECT_EQ(running(1), std::vector<std::string>{std::string(kCsrt) + "=" + tracker1});
  EXPECT_TRUE(LogCapture::contains("  → Tracker ajouté cam 1, uuid=" + tracker1));

  // Trackers started elsewhere on both cameras, and a detector that no request ever tracked with.
  const std::string other0 = addDirect("/camera0", kCsrt);
  const std::string other1 = addDirect("/camera1", kTarvelin);
  const std::string detector = addDirect("/camera0", kDetector);
  log_->clear();
  clearValues();

  // Mask 3 selects cameras 0 and 1. Both are purged, but the add goes to the first of them, so the
  // tracker moves from camera 1 to camera 0.
  runTransaction(trackRequest(0.4, 0.4, 0.2, 0.2, 3, kCsrt));
  EXPECT_EQ(log_->count(service(0, "running_algo")), 1u);
  EXPECT_EQ(log_->count(service(1, "running_algo")), 1u);
  EXPECT_EQ(removed(0), std::vector<std::string>{other0});
  // The recorded tracker is also listed as running: removed once.
  auto expected1 = std::vector<std::string>{other1, tracker1};
  // The uuids are made at run time and removed() returns them sorted, so the expected pair is
  // sorted too.
  std::sort(expected1.begin(), expected1.end());
  EXPECT_EQ(removed(1), expected1);
  ASSERT_EQ(adds(0).size(), 1u);
  EXPECT_TRUE(adds(1).empty());
  const auto recordedNow = trackers();
  ASSERT_EQ(recordedNow.size(), 1u);
  EXPECT_EQ(recordedNow.begin()->first, 0);
  EXPECT_EQ(running(0),
            (std::vector<std::string>{std::string(kCsrt) + "=" + recordedNow.begin()->second,
                                      std::string(kDetector) + "=" + detector}));
  EXPECT_TRUE(running(1).empty());
  // The previous tracker shown while the purge runs, none after it, the new one at the end.
  EXPECT_EQ(trackerCounts(), (std::vector<int64_t>{0, 1}));
  EXPECT_TRUE(statusIs(1));
}

// A tracker that ends by itself (its target lost for good, or an initialisation that failed on
// the first picture: the manager removes the instance) is no longer counted: the answer of the
// designation does not stay "numTrackers = 1" for a tracker that does not run.
TEST_F(TrackingTest, ATrackerThatEndedByItselfIsNoLongerCounted) {
  LogCapture logs;
  GroundControlApp::Seams seams = algoSeams();
  // With a period of 200 ms, the 600 ms wait below spans several checks, so a tracker dropped
  // while it still runs would show.
  seams.runningAlgoSyncPeriod = 200ms;
  startWithManagers({}, seams);
  runTransaction(trackRequest(0.4, 0.4, 0.2, 0.2, 2, kCsrt));
  ASSERT_TRUE(statusIs(1));
  const auto recorded = trackers();
  ASSERT_EQ(recorded.size(), 1u);
  // Still running a while later: still counted.
  spinFor(600ms);
  EXPECT_TRUE(statusIs(1));
  EXPECT_EQ(trackers().size(), 1u);
  // The instance ends (as the manager ends a track that gave up).
  ASSERT_TRUE(removeDirect("/camera1", recorded.begin()->second));
  // The instance was removed without going through the node, which has to notice by its own
  // periodic check.
  ASSERT_TRUE(spinUntil([&] { return statusIs(0); })) << testing::PrintToString(trackerCounts());
  EXPECT_TRUE(trackers().empty());
  EXPECT_EQ(
      logged("the tracker of camera 1 (uuid=" + recorded.begin()->second + ") no longer runs"), 1u);
}

// A purge takes an instance for its class, when that is a tracker class, or for its uuid, when the
// node recorded it. Naming a detector in a request must not move its class into the first group.
TEST_F(TrackingTest, PurgesRemoveTrackersAndNeverADetectorARequestNamed) {
  LogCapture logs;
  startWithManagers();
  setDynamicClasses({kCsrt, kTarvelin});
  const std::string detector = addDirect("/camera0", kDetector);
  const std::string tarvelin = addDirect("/camera1", kTarvelin);
  log_->clear();

  // Nothing tracked: every camera is still asked, and the status goes out at the start and end.
  runTransaction(clearRequest());
  EXPECT_EQ(log_->count(service(0, "running_algo")), 1u);
  EXPECT_EQ(log_->count(service(1, "running_algo")), 1u);
  EXPECT_TRUE(removed(0).empty());
  // Removed although the node neither started nor recorded it.
  EXPECT_EQ(removed(1), std::vector<std::string>{tarvelin});
  EXPECT_EQ(trackerCounts(), (std::vector<int64_t>{0, 0}));
  EXPECT_TRUE(statusIs(0));
  EXPECT_EQ(logged("handleAddTracker <-- fin (clear)"), 1u);

  // A clear naming the detector (a station may send any name) does not make it a tracker class:
  // it keeps running, then and at every later purge.
  auto named = clearRequest();
  // Differs from kDetector in letter case and a hyphen only, so a loose comparison of names would
  // match the two.
  named.push_back(text(0, "algorithmName", "razorure-DARO"));
  runTransaction(named);
  // A second clear with no name, to catch a class remembered from the one before.
  runTransaction(clearRequest());
  EXPECT_TRUE(removed(0).empty());
  EXPECT_EQ(running(0), std::vector<std::string>{std::string(kDetector) + "=" + detector});
  {
    std::lock_guard<std::mutex> lock(app->trackingMutex);
    EXPECT_TRUE(app->trackerAlgoNames.empty());
  }
  // A dynamic class, in another letter case and spelling, is one, as the managers spell it.
  auto dynamicNamed = clearRequest();
  // Matches TarvelinAlgo once letter case and the underscore are ignored; the set must hold the
  // manager's spelling, not the request's.
  dynamicNamed.push_back(text(0, "algorithmName", "tarvelin_ALGO"));
  runTransaction(dynamicNamed);
  {
    std::lock_guard<std::mutex> lock(app->trackingMutex);
    EXPECT_EQ(app->trackerAlgoNames, std::unordered_set<std::string>{kTarvelin});
  }

  // A detector tracked with is removed as the tracker the node recorded; another instance of its
  // class is not.
  runTransaction(trackRequest(0.1, 0.1, 0.3, 0.3, 1, kDetector));
  // kDetector now runs twice on camera 0: the instance started at the top and the tracker just
  // added. The uuid, not the class, tells them apart.
  ASSERT_TRUE(statusIs(1));
  ASSERT_EQ(trackers().size(), 1u);
  const std::string tracked = trackers().at(0);
  // Added after the replace, whose own purge can thus not have met it.
  const std::string later = addDirect("/camera1", kDetector);
  log_->clear();
  runTransaction(clearRequest());
  EXPECT_EQ(removed(0), std::vector<std::string>{tracked});
  EXPECT_TRUE(removed(1).empty());
  EXPECT_EQ(running(0), std::vector<std::string>{std::string(kDetector) + "=" + detector});
  EXPECT_EQ(running(1), std::vector<std::string>{std::string(kDetector) + "=" + later});
  EXPECT_TRUE(trackers().empty());
}

// The switches start instances of classes that trackers use too. These must survive a clear that
// names their class and a replace that uses it.
TEST_F(TrackingTest, InstancesTheSwitchesStartedAreNeverPurged) {
  startWithManagers();
  setDynamicClasses({kCsrt, kTarvelin});
  // Detection switched on with a class whose name says it tracks, and with the detector.
  send({boolean(4, "detectionEnabled", true), text(4, "algorithmName", kTarvelin),
        integer(4, "targetcammask", 1)});
  ASSERT_TRUE(spinUntil([&] { return lastIs("detectionCamMask.camera0", true); }));
  send({boolean(4, "detectionEnabled", true), text(4, "algorithmName", kDetector),
        integer(4, "targetcammask", 2)});
  ASSERT_TRUE(spinUntil([&] { return lastIs("detectionCamMask.camera1", true); }));
  // Taken after both switches have been reported on, so the lists hold the instances that must
  // still be there at the end.
  const auto before0 = running(0);
  const auto before1 = running(1);
  log_->clear();

  // A clear naming either class, then a replace: the switches' instances stay, as reported.
  auto named = clearRequest();
  named.push_back(text(0, "algorithmName", kTarvelin));
  runTransaction(named);
  // The tracker has the same class as the switch's instance on camera 0, so the class cannot
  // separate them in the clear that follows.
  runTransaction(trackRequest(0.4, 0.4, 0.2, 0.2, 1, kTarvelin));
  ASSERT_TRUE(statusIs(1));
  ASSERT_EQ(trackers().size(), 1u);
  const std::string tracker = trackers().at(0);
  runTransaction(clearRequest());
  // The log covers the three transactions since it was cleared, so this one uuid is the sum of
  // their removals on camera 0.
  EXPECT_EQ(removed(0), std::vector<std::string>{tracker});
  EXPECT_EQ(running(0), before0);
  EXPECT_EQ(running(1), before1);
  EXPECT_TRUE(removed(1).empty());
  // Masks 1 and 2 were switched on in turn, and 1 | 2 = 3 is still reported.
  EXPECT_TRUE(lastIs("detectionCamMask", int64_t{3}));
}

// Each row sends one request and is judged by its effects: a clear purges, a replace adds on one
// camera, and an incomplete request begins no transaction and asks the managers nothing.
TEST_F(TrackingTest, TheRequestIsAClearAReplaceOrIncomplete) {
  LogCapture logs;
  startWithManagers();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  enum Outcome { kClear, kReplace, kIncomplete };
  // A height of 0.0000005 still counts as zero and makes a clear, while 0.000001 makes a replace.
  // The two clear rows come first, while nothing is tracked, so both of their status values can be
  // expected to be 0.
  const struct {
    const char* what;
    std::vector<DeviceMessage> group;
    Outcome outcome;
    int cam;                      // replace: the camera added on
    std::array<float, 4> region;  // replace: as the manager receives it
    const char* warning;          // incomplete: the warning, if any
  } cases[] = {
      {"all four zero, nothing else", clearRequest(), kClear, 0, {}, nullptr},
      {"a height within a millionth",
       trackRequest(0, 0, 0, 0.0000005, -1, ""),
       kClear,
       0,
       {},
       nullptr},
      {"a height of a millionth",
       trackRequest(0, 0, 0, 0.000001, 1, kCsrt),
       kReplace,
       0,
       {0, 0, 0, 0.000001f},
       nullptr},
      {"three keys only",
       {real(0, "trackingPosX", 0), real(0, "trackingPosY", 0), real(0, "roiWidth", 0)},
       kIncomplete,
       0,
       {},
       "tracking command (item 0x00) ignored: no roiHeight"},
      {"camera 1 by the mask",
       trackRequest(0.4, 0.4, 0.2, 0.2, 2, kCsrt),
       kReplace,
       1,
       {0.4f, 0.4f, 0.2f, 0.2f},
       nullptr},
      {"mask 0",
       trackRequest(0.4, 0.4, 0.2, 0.2, 0, kCsrt),
       kIncomplete,
       0,
       {},
       "tracking command (item 0x00) ignored: no camera selected (targetCamMask)"},
      {"camera 1 by its own key",
       [] {
         // -1 leaves the whole mask out, so camera 1 is chosen by its own key alone.
         auto g = trackRequest(0.4, 0.4, 0.2, 0.2, -1, kCsrt);
         g.push_back(boolean(0, "targetcammask.camera1", true));
         return g;
       }(),
       kReplace,
       1,
       {0.4f, 0.4f, 0.2f, 0.2f},
       nullptr},
      {"no class",
       trackRequest(0.4, 0.4, 0.2, 0.2, 1, ""),
       kIncomplete,
       0,
       {},
       "tracking command (item 0x00) ignored: no \"algorithmName\" for a region to track"},
      {"beyond the picture, passed on",
       trackRequest(-0.2, 1.5, 0.5, 2, 1, kCsrt),
       kReplace,
       0,
       {-0.2f, 1.5f, 0.5f, 2.0f},
       nullptr},
      {"keys in another letter case",
       [] {
         auto g = trackRequest(0.4, 0.4, 0.2, 0.2, 1, kCsrt);
         // Region keys are matched in their exact letter case, so this one counts as absent.
         g[0].key = "trackingposx";
         return g;
       }(),
       kIncomplete,
       0,
       {},
       "tracking command (item 0x00) ignored: no trackingPosX"},
      {"numbers as text, the last one counting",
       [] {
         auto g = trackRequest(0.9, 0.4, 0.2, 0.2, 1, kCsrt);
         // The key now stands twice, 0.9 first and "0.3" last; the manager must receive 0.3.
         g.push_back(text(0, "trackingPosX", "0.3"));
         return g;
       }(),
       kReplace,
       0,
       {0.3f, 0.4f, 0.2f, 0.2f},
       nullptr},
      {"\"nan\" as text",
       [] {
         auto g = trackRequest(0.4, 0.4, 0.2, 0.2, 1, kCsrt);
         // Replaces the first entry instead of adding one, so no valid position remains.
         g[0] = text(0, "trackingPosX", "nan");
         return g;
       }(),
       kIncomplete,
       0,
       {},
       "Tracking request ignored: trackingPosX is not a finite number"},
      {"a NaN height, all else zero",
       trackRequest(0, 0, 0, nan, 1, kCsrt),
       kIncomplete,
       0,
       {},
       "Tracking request ignored: roiHeight is not a finite number"},
      {"an infinite width",
       trackRequest(0.1, 0.1, std::numeric_limits<double>::infinity(), 0.2, 1, kCsrt),
       kIncomplete,
       0,
       {},
       "Tracking request ignored: roiWidth is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_->clear();
    clearValues();
    const uint64_t before = generation();
    const size_t clears =
        logged("  Clear request détectée (x=y=w=h=0) → purge tracking transactionnelle.");
    const size_t incomplete = logged("Paramètres incomplets → abandon");
    const size_t warned = c.warning ? logged(c.warning) : 0;
    switch (c.outcome) {
      case kClear:
        runTransaction(c.group);
        EXPECT_EQ(logged("  Clear request détectée (x=y=w=h=0) → purge tracking transactionnelle."),
                  clears + 1);
        EXPECT_EQ(trackerCounts(), (std::vector<int64_t>{0, 0}));
        EXPECT_TRUE(adds(0).empty() && adds(1).empty());
        break;
      case kReplace: {
        runTransaction(c.group);
        const auto sent = adds(c.cam);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(adds(1 - c.cam).empty());
        EXPECT_EQ(sent[0]->class_name, kCsrt);
        // Values outside the picture arrive unclipped: the row with x = -0.2 and y = 1.5 expects
        // just these.
        EXPECT_EQ((std::array<float, 4>{sent[0]->x, sent[0]->y, sent[0]->w, sent[0]->h}), c.region);
        EXPECT_TRUE(statusIs(1));
        break;
      }
      case kIncomplete:
        // send() and not runTransaction(), which would wait for a generation that never comes.
        send(c.group);
        ASSERT_TRUE(
            spinUntil([&] { return logged("Paramètres incomplets → abandon") > incomplete; }));
        // Time for a stray request or status to show before the checks that there is none.
        spinFor(50ms);
        EXPECT_EQ(generation(), before);
        EXPECT_TRUE(log_->all().empty());
        // No tracking status answers an ignored command. The node's timers publish its
        // recording, streaming and network values meanwhile (one of them landed in this window
        // once on a loaded machine): those are not answers.
        EXPECT_TRUE(values(GroundControlApp::kItemModes).empty());
        if (c.warning) {
          EXPECT_EQ(logged(c.warning), warned + 1);
        }
        break;
    }
  }
}

// The forced name stands in for a request for kCsrt when it matches a class in the dynamic list;
// otherwise the class asked for is sent.
TEST_F(TrackingTest, TheForcedTrackerReplacesCsrtWhenTheListOffersIt) {
  LogCapture logs;
  startWithManagers();
  const std::vector<std::string> offered{kCsrt, kTarvelin};
  // Names are compared loosely: "tarvelin_algo" and " Tarvelin" with a tab both find TarvelinAlgo,
  // and " csrt tracking-algo " passes as CSRTTrackingAlgo. "Algo" alone finds nothing. With no
  // forced name the requested text is passed on untouched, spaces included.
  const struct {
    const char* forced;
    std::vector<std::string> dynamicNames;
    const char* requested;  // null: no "algorithmName"
    const char* sent;       // null: incomplete
    const char* line;       // null: no override line
  } cases[] = {
      {"tarvelin_algo", offered, kCsrt, kTarvelin,
       "  Override tracking algo appliqué: 'tarvelin_algo' -> 'TarvelinAlgo'"},
      {" Tarvelin\t", offered, " csrt tracking-algo ", kTarvelin,
       "  Override tracking algo appliqué: 'Tarvelin' -> 'TarvelinAlgo'"},
      {"Algo", offered, kCsrt, kCsrt,
       "  Override tracking algo ignoré: 'Algo' absent de la liste dynamique"},
      {"TarvelinAlgo",
       {},
       kCsrt,
       kCsrt,
       "  Override tracking algo ignoré: 'TarvelinAlgo' absent de la liste dynamique"},
      {"TarvelinAlgo", offered, kDetector, kDetector,
       "  Override tracking algo ignoré: requête 'RAZorureDaro' différente de CSRTTrackingAlgo"},
      {"TarvelinAlgo", offered, nullptr, nullptr, nullptr},
      {"", offered, " CSRTTrackingAlgo ", " CSRTTrackingAlgo ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("forced '") + c.forced + "', requested '" +
                 (c.requested ? c.requested : "-") + "'");
    ASSERT_TRUE(
        app->set_parameter(rclcpp::Parameter("forced_tracking_algo_name", c.forced)).successful);
    {
      std::lock_guard<std::mutex> lock(app->algoListMutex);
      app->availableDynamicAlgoNames = c.dynamicNames;
    }
    log_->clear();
    // The part common to the applied and the ignored line, so a row that expects no line catches
    // either.
    const size_t overrides = logged("  Override tracking algo");
    const size_t lines = c.line ? logged(c.line) : 0;
    const auto group = trackRequest(0.4, 0.4, 0.2, 0.2, 1, c.requested ? c.requested : "");
    if (c.sent) {
      runTransaction(group);
      const auto sent = adds(0);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]->class_name, c.sent);
    } else {
      const size_t incomplete = logged("Paramètres incomplets → abandon");
      send(group);
      ASSERT_TRUE(
          spinUntil([&] { return logged("Paramètres incomplets → abandon") > incomplete; }));
      EXPECT_TRUE(adds(0).empty());
    }
    if (c.line) {
      EXPECT_EQ(logged(c.line), lines + 1);
    } else {
      EXPECT_EQ(logged("  Override tracking algo"), overrides);
    }
  }
}

// Mask 8 is bit 3, camera 3, while the list holds cameras 0 and 1. The purge still runs on both
// before the replace ends without an add.
TEST_F(TrackingTest, ACameraBeyondTheListEndsTheReplaceAfterThePurge) {
  LogCapture logs;
  startWithManagers();
  const char kWarning[] = "Tracking request has no usable target camera";
  runTransaction(trackRequest(0.4, 0.4, 0.2, 0.2, 8, kCsrt));
  EXPECT_EQ(log_->count(service(0, "running_algo")), 1u);
  EXPECT_EQ(log_->count(service(1, "running_algo")), 1u);
  EXPECT_TRUE(adds(0).empty() && adds(1).empty());
  EXPECT_EQ(logged(kWarning), 1u);
  EXPECT_EQ(trackerCounts(), (std::vector<int64_t>{0, 0}));
  EXPECT_TRUE(statusIs(0));

  // No camera at all: nothing is asked, and the replace has ended before the handler returns.
  ASSERT_TRUE(
      app->set_parameter(rclcpp::Parameter("video_ns", std::vector<std::string>{})).successful);
  log_->clear();
  clearValues();
  // This replace may be over before its state can be observed; the larger generation still shows
  // that it took place.
  runTransaction(trackRequest(0.4, 0.4, 0.2, 0.2, 1, kCsrt));
  EXPECT_TRUE(log_->all().empty());
  EXPECT_EQ(logged(kWarning), 2u);
  EXPECT_EQ(trackerCounts(), (std::vector<int64_t>{0, 0}));
}

// Scripted managers: camera 0 only, unless a test says otherwise.
class HeldTrackingTest : public TrackingTest {
 protected:
  // The tests set their scripted managers up first and call this afterwards. The class list is
  // filled by hand rather than fetched.
  void start() {
    startApp({rclcpp::Parameter("video_ns", std::vector<std::string>{"/camera0"}),
              rclcpp::Parameter("private_debug_mode", true)});
    setDynamicClasses({kCsrt, kTarvelin});
  }
};

TEST_F(HeldTrackingTest, AReplaceWhileAnotherRunsIsRefusedAndTheStatusRepublished) {
  LogCapture logs;
  scripted("/camera0", true).serveRunning();
  // Two nodes share the namespace: one answers running_algo so the purge completes, and this one
  // holds the add back, which keeps the replace open.
  auto& adder = heldManager("/camera0");
  adder.addedUuid = "held-1";
  adder.serveAdd();
  start();
  send(trackRequest(0.4, 0.4, 0.2, 0.2, 1, kCsrt));
  // The log holds the request although the held manager has not handled it, so 1 means the add is
  // sent and still unanswered.
  ASSERT_TRUE(spinUntil([&] { return adds(0).size() == 1; }));
  const uint64_t running = generation();
  EXPECT_EQ(state(), Kind::Replace);
  // Lets the status of the running replace go out first, so that the value counted below belongs
  // to the refused request.
  spinFor(20ms);
  clearValues();

  // Names another class than the first, so the set checked below would show a name left behind by
  // the refused request.
  send(trackRequest(0.1, 0.1, 0.2, 0.2, 1, kTarvelin));
  ASSERT_TRUE(spinUntil([&] {
    return logged("Tracking command ignored: a tracking transaction is already running") == 1;
  }));
  ASSERT_TRUE(spinUntil([&] { return !trackerCounts().empty(); }));
  EXPECT_EQ(trackerCounts(), std::vector<int64_t>{0});
  EXPECT_EQ(generation(), running);
  EXPECT_EQ(state(), Kind::Replace);
  {
    std::lock_guard<std::mutex> lock(app->trackingMutex);
    EXPECT_EQ(app->trackerAlgoNames, std::unordered_set<std::string>{kCsrt});
  }

  // The first replace now finishes as if nothing had come between, with its own single add.
  releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return state() == Kind::None && statusIs(1); }));
  EXPECT_EQ(trackers(), (std::map<int, std::string>{{0, "held-1"}}));
  EXPECT_EQ(adds(0).size(), 1u);
}

TEST_F(HeldTrackingTest, AClearBeforeThePurgeCompletesLeavesTheReplaceWithoutAnAdd) {
  LogCapture logs;
  // The list is held here, so the replace cannot get past its purge; the adder is free to answer
  // if it is asked.
  auto& lister = heldManager("/camera0");
  lister.serveRunning();
  auto& adder = scripted("/camera0", true);
  adder.addedUuid = "never";
  adder.serveAdd();
  start();
  send(trackRequest(0.4, 0.4, 0.2, 0.2, 1, kCsrt));
  ASSERT_TRUE(spinUntil([&] { return log_->count(service(0, "running_algo")) == 1; }));
  // Unlike a second replace, a clear is accepted while a replace runs and takes its place:
  // generation 1 was the replace, 2 is the clear.
  send(clearRequest());
  ASSERT_TRUE(spinUntil([&] { return log_->count(service(0, "running_algo")) == 2; }));
  EXPECT_EQ(state(), Kind::Clear);
  EXPECT_EQ(generation(), 2u);

  // Both list answers arrive now. The one for the replace belongs to generation 1, which is over,
  // and must not lead to its add.
  releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return state() == Kind::None; }));
  spinFor(100ms);
  EXPECT_TRUE(adds(0).empty());
  // Both values come from the clear; the replace was overtaken before its purge completed and
  // published none.
  EXPECT_EQ(trackerCounts(), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(logged("handleAddTracker <-- fin (clear)"), 1u);
}

TEST_F(HeldTrackingTest, AnAddAnsweredAfterAClearRemovesItsInstance) {
  LogCapture logs;
  auto& manager = scripted("/camera0", true);
  manager.removeSucceeds = true;
  manager.serveRunning();
  manager.serveRemove();
  // The add alone is held; the list and the removal are answered, so the clear can end while the
  // add is still open.
  auto& adder = heldManager("/camera0");
  adder.addedUuid = "late-1";
  adder.serveAdd();
  start();
  send(trackRequest(0.4, 0.4, 0.2, 0.2, 1, kCsrt));
  ASSERT_TRUE(spinUntil([&] { return adds(0).size() == 1; }));
  runTransaction(clearRequest());
  // One value from the replace when its purge was done, then two from the clear.
  EXPECT_EQ(trackerCounts(), (std::vector<int64_t>{0, 0, 0}));
  // The uuid is unknown until the add is answered, so the clear had nothing to remove.
  EXPECT_TRUE(removed(0).empty());

  // The uuid arrives for generation 1 when the clear has already made it 2, so the node removes
  // the instance instead of recording it.
  releaseHeld();
  ASSERT_TRUE(
      spinUntil([&] { return logged("    → Tracker obsolète supprimé cam 0 uuid=late-1") == 1; }));
  EXPECT_EQ(logged("  Suppression tracker obsolète cam 0 uuid=late-1 reason=obsolete_generation"),
            1u);
  EXPECT_EQ(removed(0), std::vector<std::string>{"late-1"});
  spinFor(50ms);
  // Removing the late instance changes no count and sends no further status.
  EXPECT_EQ(trackerCounts(), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_TRUE(trackers().empty());
  EXPECT_EQ(state(), Kind::None);
}

TEST_F(HeldTrackingTest, AnAddThatIsNeverAnsweredEndsTheReplaceAtTheDeadline) {
  LogCapture logs;
  scripted("/camera0", true).serveRunning();
  scripted("/camera0", false).serveAdd();  // on no executor: never answers
  start();
  // The replace ends by the node's own deadline, which must fall inside the 5 s that
  // runTransaction() waits.
  runTransaction(trackRequest(0.4, 0.4, 0.2, 0.2, 1, kCsrt));
  // An add with no answer is reported like one that returned an empty uuid.
  EXPECT_EQ(logged("add_algo tracking a renvoyé un UUID vide cam 0"), 1u);
  EXPECT_EQ(trackerCounts(), (std::vector<int64_t>{0, 0}));
  // The next replace is not refused.
  runTransaction(trackRequest(0.4, 0.4, 0.2, 0.2, 1, kCsrt));
  EXPECT_EQ(adds(0).size(), 2u);
  EXPECT_EQ(logged("Tracking command ignored"), 0u);
}

TEST_F(HeldTrackingTest, ARunningListThatIsNeverAnsweredCountsAsDone) {
  LogCapture logs;
  // On no executor, so the list request gets no answer; once the node gives up on it, the purge
  // counts as finished and the add follows.
  scripted("/camera0", false).serveRunning();
  auto& adder = scripted("/camera0", true);
  adder.addedUuid = "a-1";
  adder.serveAdd();
  start();
  runTransaction(trackRequest(0.4, 0.4, 0.2, 0.2, 1, kCsrt));
  EXPECT_EQ(logged("running_algo indisponible pendant purge tracking cam 0"), 1u);
  EXPECT_TRUE(statusIs(1));
  // A clear purges the recorded tracker even though the list never comes.
  auto& remover = scripted("/camera0", true);
  remover.removeSucceeds = true;
  remover.serveRemove();
  runTransaction(clearRequest());
  // The uuid comes from the node's own record, as the list gave none.
  EXPECT_EQ(removed(0), std::vector<std::string>{"a-1"});
  EXPECT_TRUE(statusIs(0));
}

}  // namespace
}  // namespace gc_test
