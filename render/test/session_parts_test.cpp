// The render worker's parts without a node: the slave picture tracker, the scheduler queue, the
// text helpers, the output picture exchange, the flow telemetry on hand-made time points and the
// runtime trace writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "LogCapture.hpp"
#include "RenderFlowTelemetry.hpp"
#include "RenderPictureExchange.hpp"
#include "RenderRuntimeTrace.hpp"
#include "RenderSession.hpp"
#include "SwJsonObject.h"
#include "rclcpp/logging.hpp"
#include "render/SlavePictureTracker.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace render_node_pkg;

namespace {

// Adds a new 16x16 picture to the registry of `ns` and returns its id. The caller's vector holds a
// strong reference, so the id goes on resolving, and its order is the order of registration.
uint64_t registerPicture(const std::string& ns,
                         std::vector<std::shared_ptr<vision::VisionPicture>>& keep) {
  keep.push_back(vision::VisionPicture::create(16, 16));
  return vision::VisionPictureRegistry::instance(ns).add(keep.back());
}

TEST(SlavePictureTrackerTest, SourceNamespaceOfTheSlaveTopic) {
  struct Case {
    const char* topic;
    const char* ns;
  };
  // The namespace is the topic without its last two segments: "/a/b/c/d" gives "/a/b", and
  // "/Cap/image" has nothing left but "/". Doubled slashes and trailing blanks are dropped first.
  // A relative or blank topic has no namespace of its own and takes the fallback.
  for (const Case& c :
       {Case{"/camera1/V4lCapture/image", "/camera1"}, Case{"/a/b/c/d", "/a/b"},
        Case{"//camera1//V4lCapture/image ", "/camera1"}, Case{"/Cap/image", "/"},
        Case{"/image", "/"}, Case{"relative/image", "/camera0"}, Case{" \t\r\n", "/camera0"}}) {
    EXPECT_EQ(SlavePictureTracker::resolveSourceNamespace_(c.topic, "/camera0"), c.ns) << c.topic;
  }
  // With an empty fallback too, the result is the root, so it is not an empty string.
  EXPECT_EQ(SlavePictureTracker::resolveSourceNamespace_("image", ""), "/");
}

TEST(SlavePictureTrackerTest, StoresEightFramesAndPairsTheLastOneBeforeTheMainFrame) {
  std::vector<std::shared_ptr<vision::VisionPicture>> keep;
  SlavePictureTracker tracker;
  // The topic is absolute, so the "/main" fallback plays no part here.
  tracker.configure("/slave_t1/Cam/image", "/main");
  EXPECT_EQ(tracker.configuredSourceNamespace(), "/slave_t1");
  EXPECT_FALSE(tracker.saveFrame(0));
  EXPECT_FALSE(tracker.saveFrame(987654));  // unknown in the source registry
  EXPECT_FALSE(tracker.candidateForMain(Clock::now()).found);

  // Frames at "10", "20" and "30", main frames at "5", "15" and "25".
  const Clock::time_point at5 = Clock::now();
  // Each clock reading is taken between two registrations, so the order at5, at10, at15, at20,
  // at25, at30 holds however slowly the test runs.
  const uint64_t at10 = registerPicture("/slave_t1", keep);
  ASSERT_TRUE(tracker.saveFrame(at10));
  // The pause keeps neighbouring frames and readings clearly apart on the steady clock.
  std::this_thread::sleep_for(2ms);
  const Clock::time_point at15 = Clock::now();
  const uint64_t at20 = registerPicture("/slave_t1", keep);
  ASSERT_TRUE(tracker.saveFrame(at20));
  std::this_thread::sleep_for(2ms);
  const Clock::time_point at25 = Clock::now();
  const uint64_t at30 = registerPicture("/slave_t1", keep);
  ASSERT_TRUE(tracker.saveFrame(at30));

  // The pair is the newest slave frame that is not later than the main frame: at "25" both "10"
  // and "20" qualify and "20" wins.
  SlavePictureTracker::Candidate candidate = tracker.candidateForMain(at25);
  EXPECT_TRUE(candidate.found);
  EXPECT_EQ(candidate.pictureId, at20);
  EXPECT_EQ(candidate.sourceNamespace, "/slave_t1");
  // Compares pointers: the candidate carries the registered picture itself, and the second one
  // registered is keep[1].
  EXPECT_EQ(candidate.picture, keep[1]);
  EXPECT_EQ(tracker.candidateForMain(at5).pictureId,
            at30);  // older than every slave frame: the newest
  EXPECT_EQ(tracker.candidateForMain(at25).pictureId, at20);  // pairing keeps the frame
  // Asked after the later "25", the earlier time still finds its own frame, so look-ups need not
  // come in time order.
  EXPECT_EQ(tracker.candidateForMain(at15).pictureId, at10);

  // Nine stored in all: the first is gone.
  uint64_t newest = 0;
  for (int i = 0; i < 6; ++i) {
    newest = registerPicture("/slave_t1", keep);
    ASSERT_TRUE(tracker.saveFrame(newest));
  }
  // Three frames and six more make nine, one above the eight kept, so "10" was pushed out. Nothing
  // older than "15" remains and the newest frame is the fallback, while "20", now the oldest, is
  // still paired with "25".
  EXPECT_EQ(tracker.candidateForMain(at15).pictureId, newest);
  EXPECT_EQ(tracker.candidateForMain(at25).pictureId, at20);

  tracker.configure("/slave_t1/Cam/image",
                    "/main");  // same namespace: the frames are forgotten all the same
  EXPECT_FALSE(tracker.candidateForMain(Clock::now()).found);
}

TEST(SlavePictureTrackerTest, FramesOlderThanTheMaximumAgeAreNotPaired) {
  std::vector<std::shared_ptr<vision::VisionPicture>> keep;
  SlavePictureTracker tracker;
  tracker.configure("/slave_t2/Cam/image", "/main");
  // The exact arrival time is not visible from here, so `before` and `stored` enclose it and the
  // checks below count from whichever side makes them certain.
  const Clock::time_point before = Clock::now();
  const uint64_t last = registerPicture("/slave_t2", keep);
  ASSERT_TRUE(tracker.saveFrame(last));
  const Clock::time_point stored = Clock::now();  // the frame arrived between the two

  // Without a limit (the default) a frame of any age is paired.
  EXPECT_EQ(tracker.candidateForMain(stored + 1h).pictureId, last);
  tracker.setMaxAge(500ms);
  // The frame is at least 400 ms old here; the remaining 100 ms allow for the time that passed
  // between `before` and `stored`.
  EXPECT_EQ(tracker.candidateForMain(stored + 400ms).pictureId, last);
  EXPECT_FALSE(tracker.candidateForMain(stored + 501ms).found);      // the camera stopped
  // The age limit does not hit a frame newer than the main frame: its age is negative, and the
  // fallback to the newest frame still applies.
  EXPECT_EQ(tracker.candidateForMain(before - 1s).pictureId, last);  // a main frame older than it
  // Zero switches the limit off again instead of refusing every frame.
  tracker.setMaxAge(0ms);
  EXPECT_EQ(tracker.candidateForMain(stored + 1h).pictureId, last);
}

TEST(RenderSchedulerQueueTest, DropsTheOldestAndNeverLosesAWakeUp) {
  RenderSchedulerQueue queue;
  // The limit is raised to at least 1, so the queue can hold a frame whatever is configured.
  queue.setMaxPending(0);
  EXPECT_EQ(queue.maxPending(), 1);
  queue.setMaxPending(3);
  // A dropped id of 0 means that nothing was dropped, which is why the frame ids start at 1.
  for (uint64_t id = 1; id <= 3; ++id)
    EXPECT_EQ(queue.enqueue(QueuedRenderFrame{nullptr, id}).dropped_frame_id, 0u);
  // The active frame is not among the waiting ones but counts in the pipeline depth: 3 queued and
  // 1 active give 4 below.
  queue.setActiveFrame(9);
  // The fourth frame exceeds the limit of 3: frame 1 goes and 2, 3 and 4 stay. The new frame is
  // accepted rather than refused, so the worker renders recent pictures.
  const RenderSchedulerQueue::EnqueueResult result = queue.enqueue(QueuedRenderFrame{nullptr, 4});
  EXPECT_EQ(result.dropped_frame_id, 1u);
  EXPECT_EQ(result.queued_frames, 3u);
  EXPECT_TRUE(result.active);
  EXPECT_EQ(result.pipeline_depth, 4u);
  EXPECT_TRUE(queue.hasPendingFrame(2));
  EXPECT_FALSE(queue.hasPendingFrame(1));

  // A lower limit does not trim: each enqueue drops one and adds one.
  queue.setMaxPending(1);
  // Frame 2 goes and 5 comes in, leaving 3, 4 and 5 although the limit is now 1.
  EXPECT_EQ(queue.enqueue(QueuedRenderFrame{nullptr, 5}).queued_frames, 3u);
  // Frames are taken oldest first. Frames 4 and 5 stay queued through the waits that follow.
  EXPECT_EQ(queue.takeNextPending()->frame_id, 3u);

  std::atomic<bool> stop{false};
  // Frames already waiting and wake-ups after the look are seen before sleeping.
  EXPECT_TRUE(
      queue.waitForEventOrDeadline(stop, Clock::time_point::max(), queue.eventCount(), true));
  // The count is read before the notification, as a worker does when it looks for work and then
  // goes to sleep. The wait compares it with the current count, so a notification in between ends
  // the wait at once; without that the infinite deadline would hang the test.
  const uint64_t seen = queue.eventCount();
  queue.notifyOne();
  EXPECT_TRUE(queue.waitForEventOrDeadline(stop, Clock::time_point::max(), seen, false));
  // Nothing new: the deadline ends the wait.
  const Clock::time_point start = Clock::now();
  // Frames 4 and 5 are still waiting, but with the last argument false they do not cut the sleep
  // short. A deadline returns true like an event does; false is kept for a stop.
  EXPECT_TRUE(queue.waitForEventOrDeadline(stop, start + 20ms, queue.eventCount(), false));
  EXPECT_GE(Clock::now() - start, 20ms);

  stop = true;
  // A stop that is already set wins at once, even with no new event and no deadline.
  EXPECT_FALSE(
      queue.waitForEventOrDeadline(stop, Clock::time_point::max(), queue.eventCount(), false));
  stop = false;
  // A stop raised while the worker sleeps wakes it.
  std::thread waker([&] {
    // The delay lets the main thread reach its wait in the usual case. Should the waker be faster,
    // the wait finds the flag already set, so the result is the same.
    std::this_thread::sleep_for(20ms);
    // The flag is set before the notification, so the woken thread sees it when it checks again.
    stop = true;
    queue.notifyAll();
  });
  EXPECT_FALSE(
      queue.waitForEventOrDeadline(stop, Clock::time_point::max(), queue.eventCount(), false));
  waker.join();
  queue.clearPending();
  EXPECT_EQ(queue.stats().queued_frames, 0u);
}

TEST(RenderSessionTextTest, SummariesTimestampsAndTimings) {
  RenderFrameResolve resolve;
  resolve.pluginKey = "Overlay";
  resolve.gate = PluginCallGate::BlockingPending;
  resolve.reason = "pending_wait";
  EXPECT_EQ(contractSummary(resolve), "Overlay:BlockingPending,pending_wait");
  // An empty reason takes its comma with it.
  resolve.reason.clear();
  EXPECT_EQ(contractSummary(resolve), "Overlay:BlockingPending");
  // A value without a name still gives printable text.
  EXPECT_EQ(gateName(static_cast<PluginCallGate>(5)), "Unknown");
  EXPECT_EQ(joinStrings({"A", "B"}, "|"), "A|B");
  EXPECT_EQ(joinStrings({}, "|"), "");
  const Clock::time_point t0{};
  // Whole milliseconds, cut toward zero: 1999 us gives 1, and the reverse gives -1, where rounding
  // down would give -2.
  EXPECT_EQ(elapsedMs(t0, t0 + 1999us), 1);
  EXPECT_EQ(elapsedMs(t0 + 1999us, t0), -1);

  const auto stamp = [](const char* json) { return readSourceTimestampNs(SwAny(SwString(json))); };
  // The string field is looked at first because a JSON number may lose digits at nanosecond size;
  // a "0" there counts as absent and the number is used.
  EXPECT_EQ(stamp("{\"ts_ns_str\":\"0\",\"ts_ns\":5000}"), 5000u);
  // Leading blanks are skipped and reading ends at the first character that is not a digit.
  EXPECT_EQ(stamp("{\"ts_ns_str\":\"  123abc\"}"), 123u);
  EXPECT_EQ(stamp("{\"ts_ns_str\":\"nope\"}"), 0u);
  // The string exceeds 64 bits, so it is discarded rather than wrapped or capped, and the number
  // 7.9 is cut to 7.
  EXPECT_EQ(stamp("{\"ts_ns_str\":\"99999999999999999999999\",\"ts_ns\":7.9}"), 7u);
  // A negative number gives 0, the value for no timestamp, instead of wrapping to a huge unsigned
  // one.
  EXPECT_EQ(stamp("{\"ts_ns\":-4}"), 0u);
  EXPECT_EQ(stamp("[1]"), 0u);
  EXPECT_EQ(readSourceTimestampNs(SwAny()), 0u);

  EXPECT_EQ(formatPreprocessTimings({}), "none");
  // Times have three decimals, and the brackets appear only for a step that has detail text.
  EXPECT_EQ(formatPreprocessTimings({{"A", 1.5, ""}, {"B", 0.25, "warp=0.200ms"}}),
            "A=1.500ms B=0.250ms[warp=0.200ms]");
}

class ExchangeTest : public ::testing::Test {
 protected:
  rclcpp::Logger logger_ = rclcpp::get_logger("render_exchange_test");
  rclcpp::Clock::SharedPtr clock_ = std::make_shared<rclcpp::Clock>(RCL_STEADY_TIME);
};

TEST_F(ExchangeTest, PoolFollowsSizeAndCountAndPublishedCopiesAreKept) {
  // Each row is the requested count and the expected capacity, maximum and step. The count is
  // limited to 1..256, the maximum is twice the capacity up to 256, and the step is a quarter of
  // it but at least 1: 200 gives 256 and 50.
  for (const auto& [count, capacity, maximum, step] :
       std::vector<std::array<int, 4>>{{0, 1, 2, 1},
                                       {-3, 1, 2, 1},
                                       {1, 1, 2, 1},
                                       {32, 32, 64, 8},
                                       {200, 200, 256, 50},
                                       {1000, 256, 256, 64}}) {
    RenderPictureExchange exchange(logger_, clock_, "");
    exchange.setRenderPoolCount(count);
    EXPECT_EQ(exchange.renderPoolCount(), capacity);
    const vision::VisionPicturePoolConfig config =
        RenderPictureExchange::poolConfigFor(exchange.renderPoolCount(), "/cam");
    EXPECT_EQ(config.capacity, static_cast<uint32_t>(capacity)) << count;
    EXPECT_EQ(config.maximum, static_cast<uint32_t>(maximum)) << count;
    EXPECT_EQ(config.step, static_cast<uint32_t>(step)) << count;
    EXPECT_EQ(config.name, "/cam:render_output");
  }

  RenderPictureExchange exchange(logger_, clock_, "/exchange_t1");
  exchange.setRenderPoolCount(4);
  auto picture = vision::VisionPicture::create(64, 32);
  // Without a picture, or with one that has no area, there is no size to build a pool for.
  EXPECT_FALSE(exchange.ensureRenderOutputPool(nullptr));
  EXPECT_FALSE(exchange.ensureRenderOutputPool(vision::VisionPicture::create(0, 0)));
  const auto pool = exchange.ensureRenderOutputPool(picture);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->capacity(), 4u);
  EXPECT_EQ(exchange.ensureRenderOutputPool(picture), pool);
  exchange.setRenderPoolCount(4);
  EXPECT_EQ(exchange.ensureRenderOutputPool(picture), pool);  // same count: same pool
  // Another size brings another pool with the same count. The local `pool` still refers to the
  // first one, and the copies below come from there.
  const auto other = exchange.ensureRenderOutputPool(vision::VisionPicture::create(32, 32));
  ASSERT_TRUE(other);
  EXPECT_NE(other, pool);
  EXPECT_EQ(other->capacity(), 4u);

  // Published copies from the pool stay referenced, up to count - 1, so their ids resolve.
  std::vector<uint64_t> ids;
  // With a count of 4, three copies are kept. From the fourth round on, keeping a new copy
  // releases the oldest, so six rounds get by with four pictures.
  for (int i = 0; i < 6; ++i) {
    auto copy = pool->clone(*picture);
    ASSERT_TRUE(copy) << i;  // one slot is always free again for the next frame
    ids.push_back(exchange.publishPictureInLocalRegistry(0, copy));
    exchange.keepPublished(std::move(copy));
  }
  EXPECT_EQ(exchange.keptPublishedCount(), 3u);
  exchange.prepareNextFrame();  // count - 1 are kept already
  EXPECT_EQ(exchange.keptPublishedCount(), 3u);
  // Of the six copies the exchange holds the last three, ids[3] to ids[5]. ids[2] is the latest
  // one released, and it no longer resolves: being registered does not keep a picture alive.
  EXPECT_FALSE(vision::VisionPictureRegistry::instance("/exchange_t1").get(ids[2]));
  for (size_t i = 3; i < ids.size(); ++i)
    EXPECT_TRUE(vision::VisionPictureRegistry::instance("/exchange_t1").get(ids[i]));
  // An id of 0 stands for no picture.
  EXPECT_EQ(exchange.publishPictureInLocalRegistry(0, nullptr), 0u);
  EXPECT_FALSE(exchange.materializeSourcePicture("", 987654321));

  // A pool of one picture: the published copy stays resolvable until the next frame starts, then
  // goes back to the pool, so every frame's copy comes from it.
  RenderPictureExchange single(logger_, clock_, "/exchange_t1b");
  single.setRenderPoolCount(1);
  const auto onePool = single.ensureRenderOutputPool(picture);
  ASSERT_TRUE(onePool);
  for (int frame = 0; frame < 4; ++frame) {
    // Must come before the clone: it releases the copy of the previous frame, which occupies the
    // pool's one picture. Without it the second round would get no copy.
    single.prepareNextFrame();
    auto copy = onePool->clone(*picture);
    ASSERT_TRUE(copy) << frame;
    const uint64_t id = single.publishPictureInLocalRegistry(0, copy);
    // Moving hands over the test's own reference, so the exchange alone decides when the picture
    // returns to the pool.
    single.keepPublished(std::move(copy));
    EXPECT_TRUE(vision::VisionPictureRegistry::instance("/exchange_t1b").get(id)) << frame;
    EXPECT_FALSE(onePool->clone(*picture)) << frame;  // held for the consumers meanwhile
  }
  // With an empty source namespace the picture is found under "/", although this exchange
  // publishes under "/exchange_t1".
  const uint64_t rootId = vision::VisionPictureRegistry::instance("/").add(picture);
  EXPECT_TRUE(exchange.materializeSourcePicture("", rootId));
}

TEST(RenderFlowTelemetryTest, LinesFollowTheClockTheyAreGiven) {
  // Sets up rclcpp logging first, so that its first line does not replace the capture.
  rclcpp::get_logger("render_telemetry_test").set_level(rclcpp::Logger::Level::Info);
  algo_test::LogCapture logs;
  // An arbitrary fixed start: the times passed in are the only ones that matter, so the figures
  // below are exact.
  const Clock::time_point t0 = Clock::time_point(1000s);
  RenderFlowTelemetry telemetry(rclcpp::get_logger("render_telemetry_test"), t0);
  ActiveRenderFrame session;
  session.frame.frame_id = 7;
  // Queued at t0, started 1 ms later and published 3 ms after t0: hence queue_wait_ms=1.000 and
  // total_ms=3.000 in the frame line.
  session.frame.enqueued_at = t0;
  session.sessionStartedAt = t0 + 1ms;
  session.resolveTotalMs = 5.0;  // more than the session lasted: overhead is written as 0
  const RenderQueueSnapshot queue{1, true, 2, 10};
  // Returns the first captured line that contains `text`, or an empty string. Reading does not
  // remove lines: one summary call below is searched three times.
  const auto lineWith = [](const std::string& text) {
    for (const std::string& line : algo_test::LogCapture::taken()) {
      if (line.find(text) != std::string::npos) return line;
    }
    return std::string();
  };

  telemetry.recordPublishedFrame(session, 8, 0.5, t0 + 3ms, queue, std::nullopt, false);
  EXPECT_EQ(telemetry.completedFrames(), 1u);
  EXPECT_TRUE(algo_test::LogCapture::taken().empty());  // counted, not written

  telemetry.recordPublishedFrame(session, 8, 0.5, t0 + 3ms, queue, std::nullopt, true);
  const std::string frame =
      lineWith("[RENDER_FLOW][FRAME] frame_id=7 out_id=8 total_ms=3.000 queue_wait_ms=1.000");
  EXPECT_NE(frame.find("overhead_ms=0.000"), std::string::npos) << frame;
  EXPECT_NE(
      frame.find("queued_frames=1 active=1 pipeline_depth=2 max_pending=10 output_detached=0"),
      std::string::npos);
  // The frame-rate window started with that frame: 2.9 s later nothing, 3.0 s later 90 frames.
  for (int i = 0; i < 88; ++i)
    telemetry.recordPublishedFrame(session, 8, 0.5, t0 + 3ms + 2900ms, queue, 1.0, true);
  // All 88 frames lie 2900 ms after the window's start, short of the 3000 ms it takes to write a
  // rate.
  EXPECT_TRUE(lineWith("fps=").empty());
  // The written frame at t0 + 3 ms, the 88 and this one make 90; 90 frames in 3.000 s are 30.000
  // fps. The very first frame, recorded with logging off, is not in the window.
  telemetry.recordPublishedFrame(session, 8, 0.5, t0 + 3003ms, queue, 1.0, true);
  EXPECT_NE(lineWith("[RenderNode] fps=30.000 window_ms=3000 published_frames=90 pipeline_depth=2"),
            "");

  // Summary: no frame, one plugin, after 3 s.
  RenderFlowTelemetry quiet(rclcpp::get_logger("render_telemetry_test"), t0);
  // Noted under a key that is not in the snapshot, so the line for "Boxes" must still show zero
  // executions.
  quiet.notePluginExecuted("Other");
  RenderExecutor::PluginMonitoringSnapshot plugin;
  plugin.pluginKey = "Boxes";
  // One millisecond short of 3 s nothing is written and the window goes on, which is why the next
  // call reports 3001 ms, counted from t0, and not 2.
  quiet.maybeLogPerformanceStats(t0 + 2999ms, queue, {plugin}, {}, true);
  EXPECT_TRUE(lineWith("[RenderPerf]").empty());
  quiet.maybeLogPerformanceStats(t0 + 3001ms, queue, {plugin}, {{"Warp", 2, 1.5}}, true);
  // With no completed frame there is nothing to divide by, so the averages read "n/a" and not 0,
  // which would look like a measurement.
  EXPECT_NE(
      lineWith(
          "[RenderPerf] window_ms=3001 completed_frames=0 resolve_avg_ms=n/a "
          "plugin_call_avg_ms=n/a "
          "preprocess_avg_ms=n/a publish_avg_ms=n/a overhead_avg_ms=n/a session_life_avg_ms=n/a "
          "source_avg_ms=n/a queued_frames=1 active=1 pipeline_depth=2 max_pending=10 "
          "pending_input_frame_total=0 frames_abandoned_before_render_total=0"),
      "");
  EXPECT_NE(
      lineWith(
          "[RenderPerf] plugin=Boxes avg_exec_ms=n/a active_frames_window=0 called_frames_window=0 "
          "call_pct_window=0 executed_frames_total=0"),
      "");
  EXPECT_NE(lineWith("[RenderPerf] preprocess_plugin=Warp avg_exec_ms=1.5 called_frames_window=2"),
            "");
}

TEST(RenderRuntimeTraceTest, WritesOneEscapedJsonObjectPerLine) {
  EXPECT_EQ(RenderRuntimeTrace::sanitizeToken_("/camera0"), "_camera0");
  EXPECT_EQ(RenderRuntimeTrace::sanitizeToken_(""), "default");
  const std::string wall = RenderRuntimeTrace::nowIso8601_();
  // The form is that of "2025-03-01T14:05:09Z": 20 characters, whole seconds, UTC.
  EXPECT_EQ(wall.size(), 20u);
  EXPECT_EQ(wall.back(), 'Z');

  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/render_trace_test_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("RENDER_RUNTIME_TRACE_DIR", (dir + "/nested/log").c_str(), 1);
  std::string path;
  {
    // The directory variable is set before the trace is constructed, and the two nested folders do
    // not exist yet: the trace has to create them.
    RenderRuntimeTrace trace("/cam0", "render_gpu");
    path = trace.filePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir + "/nested/log"));
    const std::string name = fs::path(path).filename().string();
    // rfind with position 0 tests for a prefix. "/cam0" became "_cam0", hence the double
    // underscore.
    EXPECT_EQ(name.rfind("render_runtime_trace__cam0_render_gpu_", 0), 0u) << name;
    // The date and time in the name vary from run to run, so only the length is compared.
    EXPECT_EQ(name.size(),
              std::string("render_runtime_trace__cam0_render_gpu_20250301_140509.jsonl").size());
    // The quote, the line break and the control character would each break the one-object-per-line
    // form if written raw. The trace is destroyed at the end of this block, which writes the
    // closing line before the file is read.
    trace.logEvent("odd\"event\n", {{"key", std::string("\x01")}});
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The opening line, the one event and the closing line.
  ASSERT_EQ(lines.size(), 3u);
  // The first line's milliseconds count from the trace's opening: a few at most, even when the
  // machine is busy (an exact "0" would tie the test to the scheduler).
  const std::string openTail = "\",\"event\":\"trace_open\",\"file_path\":\"" + path + "\"}";
  const size_t steady = lines[0].find("\"steady_ms\":\"");
  const size_t tail = lines[0].find(openTail);
  ASSERT_NE(steady, std::string::npos) << lines[0];
  ASSERT_NE(tail, std::string::npos) << lines[0];
  // 13 is the length of the text "steady_ms":" with its three quotes and the colon, so this cuts
  // out just the digits. Up to four are accepted, that is less than 10 s.
  const std::string ms = lines[0].substr(steady + 13, tail - steady - 13);
  EXPECT_TRUE(!ms.empty() && ms.size() <= 4 &&
              ms.find_first_not_of("0123456789") == std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(",\"event\":\"odd\\\"event\\n\",\"key\":\"\\u0001\"}"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("\"event\":\"trace_close\"}"), std::string::npos);
  EXPECT_EQ(lines[0].rfind("{\"wall\":\"", 0), 0u);

  // A folder that cannot be made: silent, no exception.
  ::setenv("RENDER_RUNTIME_TRACE_DIR", "/proc/render_trace_test/log", 1);
  {
    // /proc takes no new folders, not even from root, so the failure does not depend on who runs
    // the test.
    RenderRuntimeTrace silent("a", "b");
    EXPECT_TRUE(silent.filePath().empty());
    // Logging without a file must do nothing, so callers need not check the path first.
    silent.logEvent("nothing", {});
  }
  ::unsetenv("RENDER_RUNTIME_TRACE_DIR");
  fs::remove_all(dir);
}

}  // namespace
