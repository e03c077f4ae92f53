// The executor with real plugin libraries: busy-frame policies, the bounded queue, failures,
// removal, reset and the serialisation of calls into one instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "AlgoExecutor.hpp"
#include "AlgoPluginCatalog.hpp"
#include "AlgoTestProbe.hpp"
#include "LogCapture.hpp"
#include "SwJsonObject.h"
#include "rclcpp/logger.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/VisionPicture.hpp"
#include "payload_test/wait.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using payload_test::waitUntil;

// Each test has its own executor, registry namespace and removal list. The plugin catalog and the
// plugins' event log are shared, so SetUp empties the log before a test reads it.
class ExecutorTest : public ::testing::Test {
 protected:
  // The catalog is built once for the whole suite, and make() takes every plugin from it.
  static void SetUpTestSuite() {
    catalog_ = new AlgoPluginCatalog();
    catalog_->rebuild(rclcpp::get_logger("executor_test"), false);
  }
  // Runs after the last fixture, and with it the last executor, has been destroyed.
  static void TearDownTestSuite() {
    delete catalog_;
    catalog_ = nullptr;
  }

  // Also called by hand between the cases of a table test. The new namespace keeps reused frame
  // ids from finding the states of an earlier case. The executor and the removals recorded so far
  // are left as they are.
  void SetUp() override {
    algo_test::clearEvents();
    ns_ = "/executor_test_" + std::to_string(++counter_);
    executor_.setRegistryContext(ns_, "AlgoManager");
    executor_.setDebugEnabled(false);
    // The lock lets the test thread read the list while removals are still being reported.
    executor_.setRemovalCallback([this](std::vector<std::string> uuids) {
      std::lock_guard<std::mutex> lock(removedMutex_);
      removalCalls_.push_back(uuids);
    });
  }

  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. With an
  // empty config setConfig is not called at all, so the plugin keeps the settings it was created
  // with.
  std::shared_ptr<IAlgoPlugin> make(const std::string& cls,
                                    const std::string& config = std::string()) {
    auto plugin = catalog_->createSharedInstance(cls);
    EXPECT_TRUE(plugin) << cls;
    if (plugin && !config.empty()) plugin->setConfig(config);
    return plugin;
  }

  // The id doubles as the picture's timestamp, which is how cycles() can tell which frame a plugin
  // was given: frame(3) comes back as "update@3".
  AlgoFrameContext frame(uint64_t id) {
    AlgoFrameContext context;
    context.frameId = id;
    context.picture = vision::VisionPicture::create(64, 48);
    context.picture->setTimestamp(id);
    return context;
  }

  // Looks at the busy flag only, and is also true when no instance is left or nothing has started
  // yet. Tests that need a certain amount of work done therefore wait for a number of cycles as
  // well.
  bool idle() {
    for (const auto& info : executor_.instances()) {
      if (info.busy) return false;
    }
    return true;
  }

  // Returns a copy made under the lock, so the caller can compare it while further removals come
  // in.
  std::vector<std::vector<std::string>> removals() {
    std::lock_guard<std::mutex> lock(removedMutex_);
    return removalCalls_;
  }

  // A frame's state is stored beside its payload, under the payload key plus a suffix. When
  // nothing is there yet the result is an empty object, so a test can poll it with
  // contains("state").
  SwJsonObject state(uint64_t frameId, const std::string& key) {
    vision::RegistryContractConsumer consumer(ns_);
    const SwAny any = consumer.readFramePayload(frameId, key + "/__frame_state__");
    return any.holds<SwJsonObject>() ? any.get<SwJsonObject>() : SwJsonObject();
  }

  // "ts=<n>" of every init/update event of a class, in order.
  static std::vector<std::string> cycles(const std::string& cls) {
    std::vector<std::string> out;
    for (const std::string& e : algo_test::events()) {
      // rfind with position 0 can match only at the start of the string, so this is a prefix test.
      // The colon after the class keeps a longer class name from matching.
      if (e.rfind(cls + ":init:", 0) != 0 && e.rfind(cls + ":update:", 0) != 0) continue;
      // The 3 skips "ts=", and everything after it is kept, so the timestamp has to be the last
      // field of an event. An init event ending in "ts=1" becomes "init@1".
      out.push_back((e.rfind(cls + ":init:", 0) == 0 ? "init@" : "update@") +
                    e.substr(e.rfind("ts=") + 3));
    }
    return out;
  }

  static AlgoPluginCatalog* catalog_;
  static int counter_;
  std::string ns_;
  std::mutex removedMutex_;
  std::vector<std::vector<std::string>> removalCalls_;
  // Declared last and so destroyed first: the mutex and the list its removal callback uses still
  // exist while it shuts down.
  AlgoExecutor executor_;
};

AlgoPluginCatalog* ExecutorTest::catalog_ = nullptr;
int ExecutorTest::counter_ = 0;

// Sets no policy, so this is what the executor does by default.
TEST_F(ExecutorTest, SkipWhenBusyRecordsSkippedFramesAndRunsTheNextIdleFrame) {
  // The delay has to outlast the gap between the next two submissions, or frame 2 would find the
  // instance idle and run.
  auto plugin = make("SlowAlgo", "{\"delay_ms\": 80}");
  const std::string uuid = plugin->getUuid();
  executor_.addAlgo(plugin, BBox{});
  executor_.submitFrame(frame(1));
  executor_.submitFrame(frame(2));  // arrives while frame 1 runs
  ASSERT_TRUE(waitUntil([&] { return idle(); }));
  executor_.submitFrame(frame(3));
  ASSERT_TRUE(waitUntil([&] { return cycles("SlowAlgo").size() == 2 && idle(); }));
  EXPECT_EQ(cycles("SlowAlgo"), (std::vector<std::string>{"init@1", "update@3"}));

  const std::string key = "AlgoManager/frame/" + uuid + "/transformation/v1";
  const SwJsonObject skipped = state(2, key);
  EXPECT_EQ(skipped["state"].stringValue(), "skipped");
  EXPECT_EQ(skipped["reason"].stringValue(), "frame_arrived_while_running");
  vision::RegistryContractConsumer consumer(ns_);
  const SwAny first = consumer.readFramePayload(1, key);
  ASSERT_TRUE(first.holds<SwJsonObject>());
  EXPECT_TRUE(first.get<SwJsonObject>()["init"].boolValue());
  EXPECT_TRUE(consumer.readFramePayload(3, key).holds<SwJsonObject>());

  const auto info = executor_.instances();
  ASSERT_EQ(info.size(), 1u);
  // Frames 1 and 3 ran and frame 2 was turned away, so exactly one of the recorded decisions is
  // false.
  EXPECT_EQ(
      std::count(info[0].stats.frameDecisions.begin(), info[0].stats.frameDecisions.end(), false),
      1);
}

TEST_F(ExecutorTest, QueueWhenBusyRunsQueuedFramesInArrivalOrder) {
  executor_.setBusyFramePolicy(AlgoExecutor::QueueWhenBusy);
  executor_.addAlgo(make("SlowStabAlgo", "{\"delay_ms\": 30}"), BBox{});
  for (uint64_t id = 1; id <= 4; ++id) executor_.submitFrame(frame(id));
  ASSERT_TRUE(waitUntil([&] { return cycles("SlowStabAlgo").size() == 4 && idle(); }));
  EXPECT_EQ(cycles("SlowStabAlgo"),
            (std::vector<std::string>{"init@1", "update@2", "update@3", "update@4"}));
}

// With room for two, frames 2 and 3 wait behind frame 1; then 4 pushes out 2, 5 pushes out 3 and 6
// pushes out 4. Frames 5 and 6 are left to run.
TEST_F(ExecutorTest, QueueWhenBusyIsBoundedAndDropsTheOldestWaitingFrame) {
  executor_.setBusyFramePolicy(AlgoExecutor::QueueWhenBusy);
  executor_.setMaxPendingFrames(2);
  // Long enough for all six submissions to arrive during the first cycle; if it ended earlier,
  // other frames would be dropped.
  auto plugin = make("SlowStabAlgo", "{\"delay_ms\": 150}");
  const std::string uuid = plugin->getUuid();
  executor_.addAlgo(plugin, BBox{});
  for (uint64_t id = 1; id <= 6; ++id) executor_.submitFrame(frame(id));
  EXPECT_LE(executor_.instances()[0].pendingFrames, 2u);
  ASSERT_TRUE(waitUntil([&] { return cycles("SlowStabAlgo").size() == 3 && idle(); }));
  EXPECT_EQ(cycles("SlowStabAlgo"), (std::vector<std::string>{"init@1", "update@5", "update@6"}));
  for (uint64_t dropped : {2, 3, 4}) {
    const SwJsonObject s = state(dropped, "AlgoManager/frame/" + uuid + "/transformation/v1");
    EXPECT_EQ(s["state"].stringValue(), "skipped") << dropped;
    EXPECT_EQ(s["reason"].stringValue(), "pending_frame_limit") << dropped;
  }
}

TEST_F(ExecutorTest, FailedCyclesEndTheInstanceWithAFailedStateAndTheirReason) {
  // Each case sends frames 1 to `frames` and expects the last of them to fail. In the die_after
  // case the second cycle reaches the plugin, and the frame still counts as failed because the
  // instance is unavailable afterwards.
  const struct {
    const char* cls;
    const char* config;
    int frames;
    const char* reason;
    uint64_t failedFrame;
  } cases[] = {
      {"ThrowingAlgo", "init", 1, "algo_init_failed", 1},
      {"ThrowingAlgo", "", 2, "algo_update_failed", 2},
      {"ThrowingAlgo", "unknown", 2, "algo_update_failed", 2},
      {"CounterAlgo", "{\"fail_update\": true}", 2, "algo_update_failed", 2},
      {"CounterAlgo", "{\"die_after\": 2}", 2, "algo_unavailable_after_execution", 2},
  };
  for (const auto& c : cases) {
    // Clears the event log too; otherwise cycles() would also count the earlier cases of the same
    // class.
    SetUp();
    auto plugin = make(c.cls, c.config);
    const std::string uuid = plugin->getUuid();
    executor_.addAlgo(plugin, BBox{});
    // Drops the test's own reference, so that it is not the test that keeps the instance alive.
    plugin.reset();
    for (int i = 1; i <= c.frames; ++i) {
      executor_.submitFrame(frame(i));
      // Frames go in one at a time, because one that arrived during a cycle would be skipped
      // instead of run.
      ASSERT_TRUE(waitUntil([&] { return idle(); }));
    }
    // Earlier cases left their own removals in the list: wait for this instance's.
    ASSERT_TRUE(waitUntil([&] {
      // The count alone is not enough, as it can reach 0 before the callback has recorded the
      // uuid.
      return executor_.algoCount() == 0 && !removals().empty() &&
             removals().back() == std::vector<std::string>{uuid};
    })) << c.cls
        << c.config;
    // The frame states are written before the removal is reported.
    ASSERT_TRUE(
        state(c.failedFrame, "AlgoManager/frame/" + uuid + "/detection/v1").contains("state"));
    const SwJsonObject failed = state(c.failedFrame, "AlgoManager/frame/" + uuid + "/detection/v1");
    EXPECT_EQ(failed["state"].stringValue(), "failed") << c.cls << " " << c.config;
    EXPECT_EQ(failed["reason"].stringValue(), c.reason) << c.cls << " " << c.config;
    // A failed init is not retried: no further cycle ever reaches the plugin.
    executor_.submitFrame(frame(99));
    // Frame 99 should cause nothing, so there is no event to wait for; the pause gives a wrongly
    // started cycle time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The failing call logs its event as well, so the count equals the frames sent.
    EXPECT_EQ(cycles(c.cls).size(), static_cast<size_t>(c.frames)) << c.cls << " " << c.config;
  }
}

// Without a config ThrowingAlgo initialises on frame 1 and throws on frame 2. Frames 3 and 4 then
// reach CounterAlgo alone, which must show all four cycles.
TEST_F(ExecutorTest, AThrowingPluginDoesNotStopTheOthers) {
  executor_.addAlgo(make("ThrowingAlgo"), BBox{});
  executor_.addAlgo(make("CounterAlgo"), BBox{});
  for (uint64_t id = 1; id <= 4; ++id) {
    executor_.submitFrame(frame(id));
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
  }
  EXPECT_EQ(cycles("CounterAlgo").size(), 4u);
  EXPECT_EQ(executor_.algoCount(), 1u);
}

TEST_F(ExecutorTest, StopWhileRunningReportsAtOnceAndAgainWhenTheCycleEnds) {
  executor_.setBusyFramePolicy(AlgoExecutor::QueueWhenBusy);
  auto plugin = make("SlowStabAlgo", "{\"delay_ms\": 200}");
  const std::string uuid = plugin->getUuid();
  executor_.addAlgo(plugin, BBox{});
  executor_.submitFrame(frame(1));
  // Frame 1 must have reached the plugin before the stop, or it could be removed while still
  // waiting and the expected single cycle would be missing.
  ASSERT_TRUE(waitUntil([&] { return !cycles("SlowStabAlgo").empty(); }));
  executor_.submitFrame(frame(2));  // queued behind the running cycle
  EXPECT_FALSE(executor_.stopAlgoByUuid("no-such-uuid"));
  EXPECT_TRUE(removals().empty());
  EXPECT_TRUE(executor_.stopAlgoByUuid(uuid));
  EXPECT_EQ(executor_.algoCount(), 0u);
  EXPECT_EQ(removals().size(), 1u);
  // Stopped but still finishing its cycle: a second stop still finds it and answers the same.
  EXPECT_TRUE(executor_.stopAlgoByUuid(uuid));
  EXPECT_EQ(removals().size(), 2u);
  ASSERT_TRUE(waitUntil([&] {
    return state(2, "AlgoManager/frame/" + uuid + "/transformation/v1").contains("state");
  }));
  const SwJsonObject queued = state(2, "AlgoManager/frame/" + uuid + "/transformation/v1");
  EXPECT_EQ(queued["reason"].stringValue(), "algo_removed_before_execution");
  // The first two reports came from the two stop calls; the third comes when the running cycle
  // ends.
  ASSERT_TRUE(waitUntil([&] { return removals().size() == 3; }));
  EXPECT_EQ(removals()[2], std::vector<std::string>{uuid});
  EXPECT_EQ(cycles("SlowStabAlgo").size(), 1u);
  EXPECT_FALSE(executor_.stopAlgoByUuid(uuid));  // gone once its cycle ended
  EXPECT_EQ(removals().size(), 3u);
}

TEST_F(ExecutorTest, ResetWaitsForTheCycleInFlightAndReportsEveryInstanceInOrder) {
  executor_.setBusyFramePolicy(AlgoExecutor::QueueWhenBusy);
  auto slow = make("SlowAlgo", "{\"delay_ms\": 100}");
  auto counter = make("CounterAlgo");
  const std::vector<std::string> uuids{slow->getUuid(), counter->getUuid()};
  const std::string queuedKey = "AlgoManager/frame/" + uuids[0] + "/transformation/v1";
  // Like every removal, a reset writes the frame states before it reports the uuids.
  SwJsonObject queuedStateWhenReported;
  // Reads the state from inside the callback, because reading it after reset() would not show
  // which of the two came first.
  executor_.setRemovalCallback([&](std::vector<std::string> removed) {
    queuedStateWhenReported = state(2, queuedKey);
    std::lock_guard<std::mutex> lock(removedMutex_);
    removalCalls_.push_back(removed);
  });
  executor_.addAlgo(slow, BBox{});
  executor_.addAlgo(counter, BBox{});
  executor_.submitFrame(frame(1));
  ASSERT_TRUE(waitUntil([&] { return cycles("SlowAlgo").size() == 1; }));
  executor_.submitFrame(frame(2));  // waits behind the slow cycle
  const auto before = Clock::now();
  executor_.reset();
  // The bound is well below 100 ms because part of the cycle has already passed before the clock
  // is read.
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(30));  // the 100 ms cycle had to end
  ASSERT_FALSE(removals().empty());
  // The uuids come in one report, in the order the instances were added.
  EXPECT_EQ(removals().back(), uuids);
  EXPECT_EQ(executor_.algoCount(), 0u);
  EXPECT_EQ(queuedStateWhenReported["reason"].stringValue(), "executor_reset");
}

TEST_F(ExecutorTest, CallsIntoOneInstanceNeverOverlap) {
  executor_.setBusyFramePolicy(AlgoExecutor::QueueWhenBusy);
  auto plugin = make("SlowStabAlgo", "{\"delay_ms\": 5}");
  const std::string uuid = plugin->getUuid();
  executor_.addAlgo(plugin, BBox{});
  std::atomic<bool> stop{false};
  // Applies the same config over and over while frames run, so that config calls and cycles
  // compete for one instance. The plugin's overlap events would show two calls inside it at once.
  std::thread configurer([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      executor_.applyConfigByUuid(uuid, "{\"delay_ms\": 5}");
      std::this_thread::yield();
    }
  });
  for (uint64_t id = 1; id <= 20; ++id) executor_.submitFrame(frame(id));
  ASSERT_TRUE(waitUntil([&] { return idle(); }));
  stop = true;
  configurer.join();
  EXPECT_TRUE(algo_test::eventsWith("SlowStabAlgo:overlap").empty());
  EXPECT_FALSE(executor_.applyConfigByUuid("no-such-uuid", "{}"));
}

TEST_F(ExecutorTest, NamesAndKeysFromThePluginAnswers) {
  auto plugin = make("CounterAlgo");
  executor_.addAlgo(plugin, BBox{});
  executor_.addAlgo(nullptr, BBox{});  // ignored
  const auto info = executor_.instances();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].name, "CounterAlgo");
  EXPECT_EQ(info[0].uuid, plugin->getUuid());
  EXPECT_EQ(info[0].outputTypes, std::vector<std::string>{"detection.v1"});
  EXPECT_GE(executor_.workerCount(), 1u);
  EXPECT_LE(executor_.workerCount(), 8u);
  AlgoFrameContext empty;
  empty.frameId = 5;
  executor_.submitFrame(empty);  // no picture: nothing at all
  EXPECT_FALSE(executor_.instances()[0].busy);
}

TEST_F(ExecutorTest, DebugLinesOnlyWhileDebugIsOn) {
  algo_test::LogCapture capture;
  auto tracker = make("TrackerAlgo");
  executor_.addAlgo(tracker, BBox{1, 2, 3, 4});
  executor_.submitFrame(frame(1));  // debug off: no line at all
  // Frame 1 has to finish with debug off, so that the checks below cover a whole cycle.
  ASSERT_TRUE(waitUntil([&] { return cycles("TrackerAlgo").size() == 1 && idle(); }));
  EXPECT_FALSE(algo_test::LogCapture::contains("[AlgoPerf]"));
  EXPECT_FALSE(algo_test::LogCapture::contains("[TRACK_FLOW]"));

  executor_.setDebugEnabled(true);
  auto second = make("TrackerAlgo");
  executor_.addAlgo(second, BBox{});
  executor_.submitFrame(frame(2));
  // Three events: the first tracker's init on frame 1 and update on frame 2, and the second
  // tracker's init on frame 2.
  ASSERT_TRUE(waitUntil([&] { return cycles("TrackerAlgo").size() == 3 && idle(); }));
  // The perf lines of the first submission while debug is on; the second instance had no
  // decision yet. A gimbal preposition output is traced whatever the plugin's name.
  EXPECT_TRUE(algo_test::LogCapture::contains("[AlgoPerf] executor=* plugin=TrackerAlgo"));
  EXPECT_TRUE(algo_test::LogCapture::contains(" skip_pct=n/a running=0"));
  // Names frame 1 although debug was off while it ran: the lines written on a submission report
  // the work done before it.
  EXPECT_TRUE(
      algo_test::LogCapture::contains("[AlgoPerfDetail] executor=* plugin=TrackerAlgo frame_id=1"));
  EXPECT_TRUE(algo_test::LogCapture::contains(
      "[TRACK_FLOW][EXEC] publish_output plugin=TrackerAlgo frame_id=2"));
  EXPECT_FALSE(
      algo_test::LogCapture::contains("init_enter"));  // traced only for the two trackers named
  // The region given to addAlgo reaches the plugin's init unchanged. The uuid in the prefix keeps
  // the second tracker's init out of the count.
  EXPECT_EQ(algo_test::eventsWith("TrackerAlgo:init:" + tracker->getUuid() + ":1,2,3,4:").size(),
            1u);
}

}  // namespace
