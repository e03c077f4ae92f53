// TarvelinAlgo through the catalogue (the tests' build of the library, with its seam): surface
// and property snapshot, live configuration, the checks of init, the asynchronous start-up
// (including a start-up that fails after init, re-designations and a release during start-up),
// the preposition wait, zoom notification, liveness and the debug gate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "LogCapture.hpp"
#include "TarvelinTestSupport.hpp"

using namespace tarvelin_test;

namespace {

const char kFresh[] =
    R"({"alive":true,"initialized":false,"init_phase":"idle","score":0,"bbox":[0,0,0,0],)"
    R"("runtime_status":"idle","runtime_detail":"","raw_bbox":[0,0,0,0],"raw_score":0,)"
    R"("frame_width":0,"frame_height":0,"resize_scale":1,"tracker_input_width":0,)"
    R"("tracker_input_height":0,"source_width":0,"source_height":0,"debug_frame_counter":0,)"
    R"("debug_log_period":5,"tracking_dead_timeout_s":10,"track_idle_ms":-1,)"
    R"("stats":{"update_calls":0,"track_ok":0,"track_fail":0,"track_fail_hold":0}})";

BBox box(int x, int y, int w, int h) {
  return BBox{x, y, w, h};
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Logger lines of the plugin holding `what`.
size_t loggedLines(const std::string& what) {
  size_t n = 0;
  for (const std::string& line : algo_test::LogCapture::taken()) {
    if (line.find(what) != std::string::npos) ++n;
  }
  return n;
}

class TarvelinPluginTest : public ::testing::Test {
 protected:
  WorkDir work_;
  atom_test::Scene scene_;
};

}  // namespace

TEST_F(TarvelinPluginTest, SurfaceIdentityAndSnapshot) {
  auto a = catalog().createSharedInstance("TarvelinAlgo");
  auto b = catalog().createSharedInstance("TarvelinAlgo");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->getName(), "TarvelinAlgo");
  EXPECT_TRUE(a->isDynamic());
  const auto decl = a->getOutputDeclarations();
  ASSERT_EQ(decl.size(), 2u);
  EXPECT_EQ(decl[0].type, "detection.v1");
  EXPECT_EQ(decl[0].count_a, 10u);
  EXPECT_EQ(decl[0].count_b, 30u);
  EXPECT_EQ(decl[1].type, "gimbal_preposition.v1");
  EXPECT_EQ(decl[1].count_a + decl[1].count_b, 0u);
  EXPECT_FALSE(decl[0].flag || decl[1].flag);
  const std::string id = a->getUuid();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{4,32}"))) << id;
  EXPECT_EQ(a->getUuid(), id);
  EXPECT_NE(b->getUuid(), id);
  a->setProperty("alive", "false");
  a->changePerformance(-3);
  EXPECT_EQ(a->property("anything"), kFresh);
  EXPECT_EQ(a->property(""), kFresh);
  EXPECT_EQ(a->getPropertyList().rfind("\n{\n  \"type\": \"object\",", 0), 0u);
  EXPECT_EQ(a->getConfigList().rfind("\n{\n  \"$schema\"", 0), 0u);
  EXPECT_TRUE(a->isAlive());
}

TEST_F(TarvelinPluginTest, SetConfigAcceptsObjectsOnly) {
  auto p = createTracker();
  ASSERT_TRUE(p);
  p->setConfig(R"({"processing":{"frame_scale":0.5},"debug":{"log_every_n_frames":3},
                  "runtime":{"dead_timeout_s":2.5}})");
  EXPECT_EQ(prop(*p, "resize_scale"), "0.5");
  EXPECT_EQ(prop(*p, "debug_log_period"), "3");
  EXPECT_EQ(prop(*p, "tracking_dead_timeout_s"), "2.5");
  for (const char* bad : {"[1]", "", "{} x", "{\"processing\":", "7"}) {
    p->setConfig(bad);
    EXPECT_EQ(prop(*p, "resize_scale"), "0.5") << bad;
    EXPECT_EQ(prop(*p, "debug_log_period"), "3") << bad;
  }
  p->setConfig("{}");
  EXPECT_EQ(prop(*p, "resize_scale"), "0.5") << "a document is applied on top, never a reset";
}

TEST_F(TarvelinPluginTest, InitChecksAndProcessingSize) {
  auto p = createTracker();
  ASSERT_TRUE(p);
  const auto pic = picture(scene_.frame(900, 500));
  bool ok = true;
  EXPECT_TRUE(p->init({}, box(900, 500, 80, 60), &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(prop(*p, "runtime_status"), "init_fail_no_frame");
  EXPECT_TRUE(p->init({pic}, box(900, 500, 0, 60), &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(prop(*p, "runtime_status"), "init_fail_invalid_roi");

  struct Case {
    double scale;
    const char* w;
    const char* h;
  } cases[] = {{0.5, "960", "540"}, {0.666, "1278", "718"}, {1.0, "1920", "1080"}};
  for (const Case& c : cases) {
    p->setConfig("{\"processing\":{\"frame_scale\":" + std::to_string(c.scale) + "}}");
    EXPECT_TRUE(p->init({pic}, box(900, 500, 80, 60), &ok).empty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(prop(*p, "tracker_input_width"), c.w) << c.scale;
    EXPECT_EQ(prop(*p, "tracker_input_height"), c.h) << c.scale;
    EXPECT_EQ(prop(*p, "init_phase"), "waiting_first_update");
    EXPECT_EQ(prop(*p, "runtime_status"), "init_deferred_waiting_update");
  }
  // A box wholly outside the frame is kept as given for the source box.
  EXPECT_TRUE(p->init({pic}, box(3000, 2000, 80, 60), &ok).empty());
  EXPECT_EQ(prop(*p, "bbox"), "[3000,2000,80,60]");
}

TEST_F(TarvelinPluginTest, StartsOnAWorkerAndTracksAMovingTarget) {
  auto p = createTracker();
  ASSERT_TRUE(p);
  p->setConfig(R"({"processing":{"frame_scale":0.5}})");
  double x = 900, y = 500;
  bool ok = false;
  const auto t0 = std::chrono::steady_clock::now();
  p->init({picture(scene_.frame(x, y))}, box(900, 500, 80, 60), &ok);
  const double initMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(ok);
  EXPECT_LT(initMs, 1000.0) << "init does not wait for the tracker";
  // The first update starts the worker and publishes nothing.
  const auto first = p->update({picture(scene_.frame(x, y))}, &ok);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(prop(*p, "runtime_status"), "init_warmup_started");
  ASSERT_EQ(updateUntilStarted(*p, [&] { return picture(scene_.frame(x, y)); }), "ready")
      << p->property("");
  int tracked = 0;
  for (int i = 1; i <= 20; ++i) {
    x += 4;
    y += 2;
    const auto out = p->update({picture(scene_.frame(x, y))}, &ok);
    const auto dets = algo_plugin_testing::detectionsOf(out);
    ASSERT_TRUE(dets.has_value());
    if (dets->size() != 1) continue;
    const auto& d = dets->front();
    EXPECT_EQ(d.class_name, "BrisalTracking");
    EXPECT_EQ(d.class_id, -1);
    EXPECT_NEAR(d.x + d.w / 2.0, x + 40, 12) << "frame " << i;
    EXPECT_NEAR(d.y + d.h / 2.0, y + 30, 12) << "frame " << i;
    ++tracked;
  }
  EXPECT_GE(tracked, 18) << p->property("");
  EXPECT_TRUE(p->isAlive());
  EXPECT_EQ(prop(*p, "source_width"), "1920");
  // A frame of another size is never tracked.
  p->update({picture(cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(90)))}, &ok);
  EXPECT_EQ(prop(*p, "runtime_status"), "update_skip_source_size_changed");
  EXPECT_EQ(prop(*p, "source_width"), "1920");
}

TEST_F(TarvelinPluginTest, FailedStartUpEndsTheInstance) {
  // The engine chosen by the deployment cannot be loaded: the worker fails after init answered.
  ::setenv("BRISAL_TRACKER_ATOM_TRT_ENGINE", (work_.path() / "models/absent.engine").c_str(), 1);
  auto p = createTracker();
  ASSERT_TRUE(p);
  bool ok = false;
  p->init({picture(scene_.frame(900, 500))}, box(900, 500, 80, 60), &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(p->isAlive());
  testing::internal::CaptureStdout();
  p->enableDebug(true);
  const std::string phase = updateUntilStarted(*p, [&] { return picture(scene_.frame(900, 500)); });
  p->enableDebug(false);
  const std::string log = testing::internal::GetCapturedStdout();
  ::unsetenv("BRISAL_TRACKER_ATOM_TRT_ENGINE");
  EXPECT_EQ(phase, "failed");
  EXPECT_NE(log.find("runtime_status=init_async_fail detail=initialize failed: "),
            std::string::npos)
      << log;
  EXPECT_FALSE(p->isAlive()) << "a failed start-up must end the instance";
  p->update({picture(scene_.frame(900, 500))}, &ok);
  EXPECT_EQ(prop(*p, "runtime_status"), "update_skip_not_initialized");
}

TEST_F(TarvelinPluginTest, AWorkerThatThrowsFailsTheStartUp) {
  auto p = createTracker();
  ASSERT_TRUE(p);
  p->setConfig(R"({"processing":{"frame_scale":0.5}})");
  using InjectFn = bool (*)(IAlgoPlugin*, int);
  const auto inject =
      algo_plugin_testing::pluginSymbol<InjectFn>(*p, "tarvelin_test_inject_worker_fault");
  ASSERT_NE(inject, nullptr);
  EXPECT_FALSE(inject(p.get(), 4));
  struct Case {
    int kind;
    const char* detail;
  } cases[] = {{1, "injected start-up failure"}, {2, "unknown exception"}};
  bool ok = false;
  for (const Case& c : cases) {
    p->init({picture(scene_.frame(900, 500))}, box(900, 500, 80, 60), &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(inject(p.get(), c.kind));
    testing::internal::CaptureStdout();
    p->enableDebug(true);
    const std::string phase =
        updateUntilStarted(*p, [&] { return picture(scene_.frame(900, 500)); });
    p->enableDebug(false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(phase, "failed") << c.kind;
    // The update that collects the result records it, then reports the phase.
    EXPECT_EQ(
        count(out, std::string("runtime_status=init_async_exception detail=") + c.detail + "\n"),
        1u)
        << out;
    EXPECT_EQ(prop(*p, "initialized"), "false");
    EXPECT_FALSE(p->isAlive()) << c.kind;
    // The host may still call update: it reports the phase and tracks nothing.
    const auto dets =
        algo_plugin_testing::detectionsOf(p->update({picture(scene_.frame(900, 500))}, &ok));
    EXPECT_TRUE(ok);
    ASSERT_TRUE(dets.has_value());
    EXPECT_TRUE(dets->empty());
    EXPECT_EQ(prop(*p, "runtime_status"), "update_skip_not_initialized");
  }
  // The fault was for one worker only: the next designation starts and tracks.
  p->init({picture(scene_.frame(900, 500))}, box(900, 500, 80, 60), &ok);
  EXPECT_TRUE(p->isAlive());
  EXPECT_EQ(updateUntilStarted(*p, [&] { return picture(scene_.frame(900, 500)); }), "ready")
      << p->property("");
}

TEST_F(TarvelinPluginTest, EnginePathOutsideModelsIsRefused) {
  auto p = createTracker();
  ASSERT_TRUE(p);
  // A refused path keeps the deployed default, so the tracker still starts.
  p->setConfig(R"({"engine":{"tracker_engine_path":"/etc/hostname"},
                  "processing":{"frame_scale":0.5}})");
  EXPECT_EQ(prop(*p, "resize_scale"), "0.5") << "the rest of the document is applied";
  bool ok = false;
  p->init({picture(scene_.frame(900, 500))}, box(900, 500, 80, 60), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(updateUntilStarted(*p, [&] { return picture(scene_.frame(900, 500)); }), "ready")
      << p->property("");
}

TEST_F(TarvelinPluginTest, DeadTimeoutAndDebugGate) {
  auto p = createTracker();
  ASSERT_TRUE(p);
  p->setConfig(R"({"runtime":{"dead_timeout_s":0.2},"processing":{"frame_scale":0.5}})");
  testing::internal::CaptureStdout();
  bool ok = false;
  p->enableDebug(false);
  p->init({picture(scene_.frame(900, 500))}, box(900, 500, 80, 60), &ok);
  ASSERT_TRUE(ok);
  const std::string phase = updateUntilStarted(*p, [&] { return picture(scene_.frame(900, 500)); });
  p->update({picture(scene_.frame(900, 500))}, &ok);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(phase, "ready");
  EXPECT_EQ(out.find("[AlgoPlugin INFO]"), std::string::npos) << out;
  EXPECT_TRUE(p->isAlive());
  // No good result for longer than the timeout: frames of another size are skipped.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p->update({picture(cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(90)))}, &ok);
  EXPECT_EQ(prop(*p, "runtime_status"), "tracking_dead_timeout");
  EXPECT_NE(prop(*p, "runtime_detail").find("last_status=update_skip_source_size_changed"),
            std::string::npos)
      << p->property("");
  EXPECT_FALSE(p->isAlive());
}

TEST_F(TarvelinPluginTest, PrepositionArmsOnlyWhenAligned) {
  auto p = createTracker();
  ASSERT_TRUE(p);
  p->setConfig(R"({"preposition":{"enabled":true},"processing":{"frame_scale":0.5}})");
  // Target centre (1440, 270) at pan 10, tilt 0, 60 x 34 degrees: target angles 25 / 8.5.
  View view{10, 0, 60, 34, true};
  bool ok = false;
  const auto out = p->init({picture(scene_.frame(1400, 240), view)}, box(1400, 240, 80, 60), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, "gimbal_preposition.v1");
  const auto& m = out[0].value.asObject();
  EXPECT_NEAR(m[0].second.asDouble(), 25.0, 1e-9);
  EXPECT_NEAR(m[1].second.asDouble(), 8.5, 1e-9);
  EXPECT_EQ(prop(*p, "init_phase"), "waiting_alignment");

  // The gimbal has not moved yet: the target stays where it was.
  EXPECT_EQ(updateUntilStarted(*p, [&] { return picture(scene_.frame(1400, 240), view); }),
            "waiting_alignment");
  EXPECT_EQ(prop(*p, "initialized"), "true");

  // Pictures that cannot show the target where the gimbal should have brought it.
  const View aligned{25.0 - 0.049 * 60.0, 8.5, 60, 34, true};
  const double alignedX = (0.049 + 0.5) * 1920 - 40;
  struct Wait {
    std::vector<std::shared_ptr<vision::VisionPicture>> pictures;
    const char* status;
  } waits[] = {
      {{}, "wait_alignment_no_frame"},
      {{picture(cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(90)), aligned)},
       "wait_alignment_source_size_changed"},
      {{picture(scene_.frame(alignedX, 510))}, "wait_alignment_metadata"},
  };
  for (const Wait& w : waits) {
    const auto dets = algo_plugin_testing::detectionsOf(p->update(w.pictures, &ok));
    ASSERT_TRUE(dets.has_value());
    EXPECT_TRUE(dets->empty()) << w.status;
    EXPECT_EQ(prop(*p, "runtime_status"), w.status);
    EXPECT_EQ(prop(*p, "init_phase"), "waiting_alignment");
  }
  EXPECT_EQ(prop(*p, "source_width"), "1920");

  // Ratio limits that shrink the expected box to one pixel: the tracker refuses the teleport,
  // and the next frame tries again.
  p->setConfig(
      R"({"scale":{"min_ratio_from_initial_size":0.01,"max_ratio_from_initial_size":0.01}})");
  {
    algo_test::LogCapture logs;
    testing::internal::CaptureStdout();
    p->enableDebug(true);
    const auto dets = algo_plugin_testing::detectionsOf(
        p->update({picture(scene_.frame(alignedX, 510), aligned)}, &ok));
    p->enableDebug(false);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(dets.has_value());
    EXPECT_TRUE(dets->empty());
    EXPECT_EQ(prop(*p, "runtime_status"), "teleport_failed");
    EXPECT_EQ(prop(*p, "runtime_detail"), "invalid_expected_bbox");
    EXPECT_EQ(prop(*p, "init_phase"), "waiting_alignment");
    EXPECT_NE(out.find("preposition_expected_bbox_clamped raw=(80.00,60.00) clamped=(0.80,0.60)"),
              std::string::npos)
        << out;
    EXPECT_EQ(loggedLines("[TRACK_FLOW][TN] teleport_failed steady_ns="), 1u);
    EXPECT_EQ(loggedLines(
                  "bbox_full=[1054,540,1,1] bbox_proc=[527,270,1,1] status=invalid_expected_bbox"),
              1u);
    EXPECT_EQ(loggedLines("status=teleport_failed detail=invalid_expected_bbox"), 1u);
  }
  p->setConfig(
      R"({"scale":{"min_ratio_from_initial_size":0.4,"max_ratio_from_initial_size":2.5}})");

  // The picture centre 0.051 of the field of view short of the target: still waiting.
  struct Step {
    double dx;
    bool armed;
  } steps[] = {{0.051, false}, {0.049, true}};
  for (const Step& s : steps) {
    View v{25.0 - s.dx * 60.0, 8.5, 60, 34, true};
    const double cx = (s.dx + 0.5) * 1920;
    const auto dets = algo_plugin_testing::detectionsOf(
        p->update({picture(scene_.frame(cx - 40, 540 - 30), v)}, &ok));
    ASSERT_TRUE(dets.has_value());
    if (!s.armed) {
      EXPECT_EQ(prop(*p, "runtime_status"), "wait_alignment");
      EXPECT_EQ(prop(*p, "runtime_detail"), "dx_norm=0.051 dy_norm=0");
      EXPECT_TRUE(dets->empty());
      EXPECT_TRUE(p->isAlive());
    } else {
      EXPECT_EQ(prop(*p, "init_phase"), "ready");
      EXPECT_EQ(dets->size(), 1u) << p->property("");
    }
  }
}

TEST_F(TarvelinPluginTest, ZoomJumpNotifiesTheTracker) {
  auto p = createTracker();
  ASSERT_TRUE(p);
  p->setConfig(R"({"processing":{"frame_scale":0.5}})");
  View wide{0, 0, 60, 34, std::nullopt};
  bool ok = false;
  p->init({picture(scene_.frame(900, 500), wide)}, box(900, 500, 80, 60), &ok);
  ASSERT_EQ(updateUntilStarted(*p, [&] { return picture(scene_.frame(900, 500), wide); }), "ready");
  p->update({picture(scene_.frame(900, 500), wide)}, &ok);
  algo_test::LogCapture logs;
  testing::internal::CaptureStdout();
  p->enableDebug(true);
  p->update({picture(scene_.frame(900, 500), View{0, 0, 59, 33.5, std::nullopt})}, &ok);
  p->update({picture(scene_.frame(900, 500), View{0, 0, 30, 17, std::nullopt})}, &ok);
  p->enableDebug(false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("factor=1.01"), std::string::npos) << out;
  EXPECT_NE(out.find("zoom_changed factor=1.9"), std::string::npos) << out;
  EXPECT_EQ(loggedLines("[TRACK_FLOW][TN] zoom_changed steady_ns="), 1u);
  EXPECT_EQ(loggedLines("hfov_prev=59.000 hfov_now=30.000 vfov_prev=33.500 vfov_now=17.000"), 1u);
  // A tracked frame writes its status on standard output but never as a flow line.
  ASSERT_EQ(prop(*p, "runtime_status"), "track_ok") << p->property("");
  EXPECT_NE(out.find("runtime_status=track_ok detail="), std::string::npos) << out;
  EXPECT_EQ(loggedLines("status=track_ok"), 0u);
}

TEST_F(TarvelinPluginTest, ASecondInitDropsTheFirstStartUp) {
  auto p = createTracker();
  ASSERT_TRUE(p);
  p->setConfig(R"({"processing":{"frame_scale":0.5}})");
  testing::internal::CaptureStdout();
  bool ok = false;
  p->init({picture(scene_.frame(900, 500))}, box(900, 500, 80, 60), &ok);
  p->enableDebug(true);
  p->update({picture(scene_.frame(900, 500))}, &ok);  // starts the first worker
  p->init({picture(scene_.frame(600, 300))}, box(600, 300, 80, 60), &ok);
  ASSERT_TRUE(ok);
  const std::string phase = updateUntilStarted(*p, [&] { return picture(scene_.frame(600, 300)); });
  // The first worker may still run: keep polling until its result was collected and dropped.
  std::string log = testing::internal::GetCapturedStdout();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log.find("drop_stale_init_result generation=1 current=2") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    testing::internal::CaptureStdout();
    p->update({picture(scene_.frame(600, 300))}, &ok);
    log += testing::internal::GetCapturedStdout();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  p->enableDebug(false);
  EXPECT_EQ(phase, "ready");
  EXPECT_NE(log.find("drop_stale_init_result generation=1 current=2"), std::string::npos);
  const auto dets =
      algo_plugin_testing::detectionsOf(p->update({picture(scene_.frame(600, 300))}, &ok));
  ASSERT_TRUE(dets && dets->size() == 1u);
  EXPECT_NEAR(dets->front().x, 600, 12) << "the second designation is tracked";
}

TEST_F(TarvelinPluginTest, SwitchingPrepositionOffArmsAWaitingTracker) {
  auto p = createTracker();
  ASSERT_TRUE(p);
  p->setConfig(R"({"preposition":{"enabled":true},"processing":{"frame_scale":0.5}})");
  const View view{10, 0, 60, 34, true};
  bool ok = false;
  ASSERT_EQ(p->init({picture(scene_.frame(1400, 240), view)}, box(1400, 240, 80, 60), &ok).size(),
            1u);
  ASSERT_EQ(updateUntilStarted(*p, [&] { return picture(scene_.frame(1400, 240), view); }),
            "waiting_alignment");
  ASSERT_EQ(prop(*p, "initialized"), "true");
  p->setConfig(R"({"preposition":{"enabled":false}})");
  EXPECT_EQ(prop(*p, "init_phase"), "ready");
  EXPECT_EQ(prop(*p, "runtime_status"), "preposition_disabled_tracking_armed");
  const auto dets =
      algo_plugin_testing::detectionsOf(p->update({picture(scene_.frame(1400, 240), view)}, &ok));
  ASSERT_TRUE(dets.has_value());
  EXPECT_EQ(dets->size(), 1u) << p->property("");

  // Any accepted document sets the debug flag back to the configured value.
  p->enableDebug(true);
  p->setConfig(R"({"target":{"tracker_id":4}})");
  testing::internal::CaptureStdout();
  const auto again =
      algo_plugin_testing::detectionsOf(p->update({picture(scene_.frame(1400, 240), view)}, &ok));
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("[AlgoPlugin INFO]"), std::string::npos);
  ASSERT_TRUE(again && again->size() == 1u);
  EXPECT_EQ(again->front().tracker_id, 4);
}

TEST_F(TarvelinPluginTest, RepeatedStatusLinesFollowTheLogPeriod) {
  auto p = createTracker();
  ASSERT_TRUE(p);
  bool ok = false;
  // Three identical statuses after a change: standard output repeats them only with a period of
  // 1, the flow line on the logger is written for the change alone, and nothing without debug.
  struct Case {
    int period;
    bool debug;
    size_t lines;
    size_t flowLines;
  } cases[] = {{5, true, 1u, 1u}, {1, true, 3u, 1u}, {1, false, 0u, 0u}};
  for (const Case& c : cases) {
    p->setConfig("{\"debug\":{\"log_every_n_frames\":" + std::to_string(c.period) + "}}");
    algo_test::LogCapture logs;
    testing::internal::CaptureStdout();
    p->enableDebug(c.debug);
    for (int i = 0; i < 3; ++i) p->update({}, &ok);  // no designation yet
    p->enableDebug(false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        count(out, "[AlgoPlugin INFO] [TarvelinAlgo] runtime_status=update_skip_not_initialized\n"),
        c.lines)
        << "period " << c.period << ":\n"
        << out;
    EXPECT_EQ(loggedLines("[TRACK_FLOW][TN] runtime_status steady_ns="), c.flowLines)
        << "period " << c.period;
    EXPECT_EQ(loggedLines("status=update_skip_not_initialized detail=-"), c.flowLines);
    EXPECT_EQ(prop(*p, "runtime_status"), "update_skip_not_initialized");
    p->init({}, box(0, 0, 10, 10), &ok);  // a different status, so the next case starts anew
  }
}

TEST_F(TarvelinPluginTest, LiveConfigurationReachesTheRunningTracker) {
  auto p = createTracker();
  ASSERT_TRUE(p);
  p->setConfig(R"({"processing":{"frame_scale":0.5}})");
  bool ok = false;
  p->init({picture(scene_.frame(900, 500))}, box(900, 500, 80, 60), &ok);
  ASSERT_EQ(updateUntilStarted(*p, [&] { return picture(scene_.frame(900, 500)); }), "ready");
  // The hot-apply line needs the configured debug flag: setConfig sets it from the document.
  struct Case {
    const char* json;
    const char* line;  // null: no hot-apply line
  } cases[] = {
      {R"({"debug":{"enabled":true},"target":{"tracker_id":3}})",
       "setConfig hot_apply=1 detail=config_updated\n"},
      {"{}", nullptr},
      {R"({"learning":{"feature_projection_dim":64}})",
       "setConfig hot_apply=1 detail=compressed_dim requires reinit\n"},
      {R"({"debug":{"enabled":false},"target":{"tracker_id":5}})", nullptr},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    p->setConfig(c.json);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.line != nullptr) {
      EXPECT_EQ(count(out, std::string("[AlgoPlugin INFO] [TarvelinAlgo] ") + c.line), 1u)
          << c.json << ":\n"
          << out;
    } else {
      EXPECT_EQ(out.find("hot_apply"), std::string::npos) << c.json << ":\n" << out;
    }
  }
  // The instance keeps tracking with the configuration it started with; the identity is live.
  const auto dets =
      algo_plugin_testing::detectionsOf(p->update({picture(scene_.frame(904, 502))}, &ok));
  ASSERT_TRUE(dets && dets->size() == 1u) << p->property("");
  EXPECT_EQ(dets->front().tracker_id, 5);
  EXPECT_NEAR(dets->front().x, 904, 12);
}

namespace {

using LiveWorkersFn = int (*)();
using InjectFaultFn = bool (*)(IAlgoPlugin*, int);

// Bounded wait until the process has no start-up worker left.
bool noLiveWorkers(LiveWorkersFn live, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (live() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return live() == 0;
}

}  // namespace

// Twenty re-designations in quick succession: every one cancels the start-up before it, at most
// one start-up runs at any time, and the last designation is the one that starts and tracks.
TEST_F(TarvelinPluginTest, ReDesignationsRunOneStartUpAtATime) {
  auto p = createTracker();
  ASSERT_TRUE(p);
  p->setConfig(R"({"processing":{"frame_scale":0.5}})");
  const auto live =
      algo_plugin_testing::pluginSymbol<LiveWorkersFn>(*p, "tarvelin_test_live_init_workers");
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(noLiveWorkers(live));
  bool ok = false;
  int most = 0;
  for (int i = 0; i < 20; ++i) {
    const int x = 600 + 10 * i;
    p->init({picture(scene_.frame(x, 300))}, box(x, 300, 80, 60), &ok);
    ASSERT_TRUE(ok);
    p->update({picture(scene_.frame(x, 300))}, &ok);
    most = std::max(most, live());
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    most = std::max(most, live());
  }
  EXPECT_LE(most, 1) << "start-ups running at once";
  const int lastX = 600 + 10 * 19;
  EXPECT_EQ(updateUntilStarted(*p, [&] { return picture(scene_.frame(lastX, 300)); }), "ready")
      << p->property("");
  const auto dets =
      algo_plugin_testing::detectionsOf(p->update({picture(scene_.frame(lastX, 300))}, &ok));
  ASSERT_TRUE(dets && dets->size() == 1u) << p->property("");
  EXPECT_NEAR(dets->front().x, lastX, 12) << "the last designation is tracked";
  EXPECT_TRUE(noLiveWorkers(live));
}

// The instance is released while its start-up runs (here a worker that would wait until it is
// cancelled): the release returns at once, and the worker, cancelled, ends by itself.
TEST_F(TarvelinPluginTest, ReleaseNeverWaitsForAStartUp) {
  auto p = createTracker();
  ASSERT_TRUE(p);
  const auto live =
      algo_plugin_testing::pluginSymbol<LiveWorkersFn>(*p, "tarvelin_test_live_init_workers");
  const auto inject =
      algo_plugin_testing::pluginSymbol<InjectFaultFn>(*p, "tarvelin_test_inject_worker_fault");
  ASSERT_NE(live, nullptr);
  ASSERT_NE(inject, nullptr);
  ASSERT_TRUE(noLiveWorkers(live));
  bool ok = false;
  p->init({picture(scene_.frame(900, 500))}, box(900, 500, 80, 60), &ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(inject(p.get(), 3));
  p->update({picture(scene_.frame(900, 500))}, &ok);
  ASSERT_EQ(prop(*p, "init_phase"), "warming_up");
  ASSERT_EQ(live(), 1);
  // Were the release to wait for the worker, it would wait for a minute.
  const auto t0 = std::chrono::steady_clock::now();
  p.reset();
  const double releaseMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(releaseMs, 10000.0);
  RecordProperty("release_ms", std::to_string(releaseMs));
  EXPECT_TRUE(noLiveWorkers(live)) << "the cancelled worker ended";
}

// The checks of a published box against the designation, on crafted frames: a box on the
// target (also one grown around it, as the tracker's box grows) keeps the tracker's score; one on
// other clutter, or on clutter with the designation's luma but not its hue (what a faded target
// leaves where the tracker stays on the clutter it covered), is published as unsure.
TEST_F(TarvelinPluginTest, APublishedBoxKeepsItsScoreOnlyWhereItLooksLikeTheDesignation) {
  using PublishedScoreFn =
      float (*)(IAlgoPlugin*, const vision::VisionPicture*, int, int, int, int, float);
  constexpr int kW = 1920, kH = 1080;
  const cv::Rect target(900, 500, 120, 80);
  // Grey clutter of low frequency, and the target: panels of its own luma, a dark outline, a
  // red hue.
  cv::RNG rng(7);
  cv::Mat coarse(kH / 24, kW / 24, CV_8UC1);
  rng.fill(coarse, cv::RNG::UNIFORM, 70, 150);
  cv::Mat clutterGrey;
  cv::resize(coarse, clutterGrey, cv::Size(kW, kH), 0, 0, cv::INTER_CUBIC);
  // Panels fine enough that a template a quarter too large no longer matches them.
  cv::Mat panels(5, 8, CV_8UC1);
  rng.fill(panels, cv::RNG::UNIFORM, 60, 250);
  cv::Mat targetLuma;
  cv::resize(panels, targetLuma, target.size(), 0, 0, cv::INTER_NEAREST);
  cv::rectangle(targetLuma, cv::Rect(0, 0, target.width, target.height), cv::Scalar(20), 4);
  cv::Mat clutter;
  cv::cvtColor(clutterGrey, clutter, cv::COLOR_GRAY2BGR);
  cv::Mat withTarget = clutter.clone();
  cv::Mat redTarget;
  cv::merge(std::vector<cv::Mat>{targetLuma * 0.45, targetLuma * 0.55, targetLuma}, redTarget);
  redTarget.copyTo(withTarget(target));
  // The designation's luma without its hue: grey of the red target's luma.
  cv::Mat greyLook;
  cv::cvtColor(redTarget, greyLook, cv::COLOR_BGR2GRAY);
  cv::Mat lookAlike = clutter.clone();
  cv::cvtColor(greyLook, lookAlike(target), cv::COLOR_GRAY2BGR);

  auto p = createTracker();
  ASSERT_TRUE(p);
  const auto published =
      algo_plugin_testing::pluginSymbol<PublishedScoreFn>(*p, "tarvelin_test_published_score");
  ASSERT_NE(published, nullptr);
  bool ok = false;
  p->init({picture(withTarget)}, box(target.x, target.y, target.width, target.height), &ok);
  ASSERT_TRUE(ok);
  const auto framed = picture(withTarget);
  const auto lookAlikeFrame = picture(lookAlike);
  constexpr float kTracker = 0.9f;
  const struct {
    const char* what;
    const vision::VisionPicture* frame;
    cv::Rect box;
    bool kept;
  } cases[] = {
      {"on the target", framed.get(), target, true},
      {"grown around the target (it fills 80 %)", framed.get(), cv::Rect(885, 490, 150, 100), true},
      {"on other clutter", framed.get(), cv::Rect(300, 300, 120, 80), false},
      {"on grey clutter with the target's luma", lookAlikeFrame.get(), target, false},
  };
  for (const auto& c : cases) {
    const float score =
        published(p.get(), c.frame, c.box.x, c.box.y, c.box.width, c.box.height, kTracker);
    if (c.kept) {
      EXPECT_FLOAT_EQ(score, kTracker) << c.what;
    } else {
      EXPECT_LT(score, 0.5f) << c.what << ": published as sound";
    }
  }
}
