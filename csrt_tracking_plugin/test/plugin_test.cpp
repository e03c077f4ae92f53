// CSRTTrackingAlgo as the algorithm manager sees it: the real library from the build prefix
// through the catalogue. Its surface, what a configuration does to a running track, the update
// states, the debug output, prepositioning the gimbal before tracking, zoom reseeding, and the
// memory an update takes on a large target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <regex>

#include "AlgoPluginCatalog.hpp"
#include "CountingMatAllocator.hpp"
#include "CsrtTestSupport.hpp"
#include "SwJsonDocument.h"
#include "rclcpp/logging.hpp"
#include "vision/VisionPicture.hpp"

namespace {

using namespace csrt_test;

const cv::Size kFrame(640, 360);

std::shared_ptr<vision::VisionPicture> still(const cv::Mat& bgr) {
  return algo_plugin_testing::pictureFromBgr(bgr);
}

// A textured target on a textured background, a frame per call, the target where asked.
struct Stage {
  cv::Mat background = backgroundTexture(kFrame, 5);
  cv::Mat target = targetTexture(64, 6);
  std::shared_ptr<vision::VisionPicture> at(cv::Point topLeft) const {
    return still(composeFrame(background, target, topLeft));
  }
  cv::Rect box(cv::Point topLeft) const { return {topLeft, target.size()}; }
};

std::string captured(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Surface

TEST(CsrtPluginSurface, CatalogueListsADynamicClassWithItsDeclarationsAndIds) {
  AlgoPluginCatalog catalog;
  catalog.rebuild(rclcpp::get_logger("csrt_test"), false);
  const auto entry = catalog.entryForClass("CSRTTrackingAlgo");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->isDynamic);
  EXPECT_EQ(entry->loaderPackage, "csrt_tracking_plugin");

  Tracker a = Tracker::create();
  Tracker b = Tracker::create();
  IAlgoPlugin& p = a.plugin();
  EXPECT_EQ(p.getName(), "CSRTTrackingAlgo");
  EXPECT_TRUE(p.isAlive());
  const auto declarations = p.getOutputDeclarations();
  ASSERT_EQ(declarations.size(), 2u);
  EXPECT_EQ(declarations[0].type, "detection.v1");
  EXPECT_EQ(declarations[0].count_a, 10u);
  EXPECT_EQ(declarations[0].count_b, 30u);
  EXPECT_FALSE(declarations[0].flag);
  EXPECT_EQ(declarations[1].type, "gimbal_preposition.v1");
  EXPECT_EQ(declarations[1].count_a, 0u);
  EXPECT_EQ(declarations[1].count_b, 0u);
  const std::string id = p.getUuid();
  EXPECT_EQ(p.getUuid(), id);
  EXPECT_NE(b.plugin().getUuid(), id);
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  SwJsonDocument schema;
  SwString error;
  EXPECT_TRUE(schema.loadFromJson(p.getConfigList(), error)) << error;
  EXPECT_EQ(p.getPropertyList(), "");
  EXPECT_EQ(p.property("anything"), "");
  p.setProperty("anything", "1");
  p.changePerformance(-1);
  p.changePerformance(+1);
}

TEST(CsrtPluginStates, UpdateWithoutTrackAndInitRefusals) {
  Stage stage;
  Tracker t = Tracker::create();
  bool ok = false;
  auto out = t.update(stage.at({100, 100}), &ok);
  EXPECT_TRUE(ok) << "update always succeeds";
  EXPECT_TRUE(t.plugin().isAlive()) << "never started is not given up";
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(detectionsOf(out));
  EXPECT_TRUE(detectionsOf(out)->empty());
  EXPECT_EQ(t.reason(), "not_init_or_fully_lost");
  out = t.update(nullptr, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(detectionsOf(out) && detectionsOf(out)->empty());
  EXPECT_EQ(t.reason(), "no_frame");

  const struct {
    const char* label;
    cv::Rect box;
    bool ok;
  } cases[] = {{"off the picture", {700, 100, 64, 64}, false},
               {"negative corner", {-200, -200, 100, 100}, false},
               {"zero width", {100, 100, 0, 64}, false},
               {"huge", {2147483000, 2147483000, 2000, 2000}, false},
               {"partly outside", {600, 300, 80, 80}, true}};
  for (const auto& c : cases) {
    out = t.init(stage.at({100, 100}), c.box, &ok);
    EXPECT_EQ(ok, c.ok) << c.label;
    EXPECT_TRUE(out.empty()) << c.label;
    EXPECT_EQ(t.snapshot().initialized, c.ok ? 1 : 0) << c.label;
  }
  const CsrtTestSnapshot s = t.snapshot();
  EXPECT_EQ(s.lastBox.x, 600);
  EXPECT_EQ(s.lastBox.w, 40) << "clipped to the picture";
  EXPECT_EQ(s.lastBox.h, 60);
  ok = true;
  EXPECT_TRUE(t.plugin().init({}, BBox{100, 100, 64, 64}, &ok).empty());
  EXPECT_FALSE(ok);
}

// ---------------------------------------------------------------------------------------------
// Configuration of a running track

TEST(CsrtPluginConfig, WorkSizeChangeResetsCsrtChangeRebuilds) {
  Stage stage;
  const cv::Point at(200, 120);
  Tracker t = Tracker::create();
  t.configure(R"({"input": {"work_width": 800}})");
  EXPECT_FALSE(t.snapshot().pendingFullReset) << "nothing to reset before a track";
  bool ok = false;
  t.init(stage.at(at), stage.box(at), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(t.snapshot().workWidth, 640) << "the initialisation stores the frame size";

  t.configure(R"({"csrt": {"filter_lr": 0.06}})");
  EXPECT_TRUE(t.snapshot().pendingRebuild);
  auto out = t.update(stage.at(at));
  EXPECT_EQ(t.reason(), "reinit_after_old_roi_update");
  ASSERT_EQ(detectionsOf(out)->size(), 1u);
  EXPECT_LE(distance(centreOf(detectionsOf(out)->front().box), centreOf(stage.box(at))), 2.0);
  EXPECT_FALSE(t.snapshot().pendingRebuild);
  t.update(stage.at(at));
  EXPECT_EQ(t.reason(), "track_ok");

  t.configure(R"({"csrt": {"filter_lr": 0.06}, "roi": {"min_size": 64}})");
  EXPECT_FALSE(t.snapshot().pendingRebuild) << "the same CSRT values again are no change";
  t.configure(R"({"input": {"work_width": 640}, "work_height": 360})");
  EXPECT_FALSE(t.snapshot().pendingFullReset) << "the frame size is no change";

  t.configure(R"({"input": {"work_width": 1280}, "csrt": {"filter_lr": 0.07}})");
  EXPECT_TRUE(t.snapshot().pendingFullReset);
  EXPECT_FALSE(t.snapshot().pendingRebuild) << "a pending reset suppresses the rebuild";
  EXPECT_TRUE(t.plugin().isAlive());
  out = t.update(stage.at(at));
  EXPECT_EQ(t.reason(), "pending_full_reset");
  EXPECT_TRUE(detectionsOf(out)->empty());
  EXPECT_FALSE(t.plugin().isAlive()) << "nothing survives the reset: the host ends the instance";
  t.update(stage.at(at));
  EXPECT_EQ(t.reason(), "not_init_or_fully_lost");
  EXPECT_FALSE(t.plugin().isAlive());
  // A new designation on the same instance starts a live track again.
  t.init(stage.at(at), stage.box(at), &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(t.plugin().isAlive());
}

TEST(CsrtPluginConfig, InvalidTextsChangeNothingAndSayWhyUnderDebug) {
  Tracker t = Tracker::create();
  const std::string log = captured([&] {
    t.configure(R"({"misc": {"debug": true}})");
    t.configure("{\"csrt\": {\"window_function\": \"kaiser\"}} trailing");
    t.configure("[1, 2]");
    t.configure("");
    t.configure(R"({"csrt": {"window_function": "triangle"}})");
  });
  EXPECT_EQ(std::string(t.snapshot().windowFunction), "hann");
  EXPECT_NE(log.find("setConfig(): invalid JSON (Unexpected characters at the end of JSON."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("setConfig(): invalid JSON () — ignoring"), std::string::npos) << log;
  EXPECT_NE(log.find("csrt.window_function \"triangle\" is not hann, cheb or kaiser; keeping hann"),
            std::string::npos)
      << log;
  EXPECT_EQ(countOf(log, "[AlgoPlugin INFO] [CSRTTrackingAlgo] setConfig(): payload size = "), 4u)
      << "the first text turned debug on";
  EXPECT_NE(log.find("win=hann) |"), std::string::npos) << log;
}

TEST(CsrtPluginConfig, UpperCaseWindowNameStillTracks) {
  Stage stage;
  Tracker t = Tracker::create();
  t.configure(R"({"csrt": {"window_function": "HANN"}})");
  bool ok = false;
  t.init(stage.at({200, 120}), stage.box({200, 120}), &ok);
  EXPECT_TRUE(ok) << "OpenCV only knows the lower-case name";
  t.configure(R"({"csrt": {"window_function": "Cheb"}})");
  EXPECT_EQ(std::string(t.snapshot().windowFunction), "cheb");
  bool updated = false;
  t.update(stage.at({203, 121}), &updated);
  EXPECT_TRUE(updated);
  EXPECT_EQ(t.reason(), "reinit_after_old_roi_update") << "a name change rebuilds the tracker";
}

// ---------------------------------------------------------------------------------------------
// Track steps

TEST(CsrtPluginSteps, ImplausibleStepPredictsAndKeepsTheLastBox) {
  // Every step fails the scale check and moves more than max_motion: a box a third outside the
  // picture is then implausible.
  Stage stage;
  Tracker t = Tracker::create();
  FakeClock clock;  // 30 fps whatever the machine's speed: the edge hold time is not reached
  t.useClock(clock);
  t.configure(R"({"stability": {"min_scale_ratio": 1.2, "max_motion": 1}})");
  cv::Point at(520, 150);
  bool ok = false;
  t.init(stage.at(at), stage.box(at), &ok);
  ASSERT_TRUE(ok);
  std::vector<std::string> reasons;
  CsrtTestSnapshot before{};
  for (int i = 0; i < 20 && (reasons.empty() || reasons.back() != "unstable_predict"); ++i) {
    before = t.snapshot();
    clock.advanceMs(1000.0 / 30.0);
    at.x += 4;
    const auto out = t.update(stage.at(at));
    reasons.push_back(t.reason());
    if (reasons.back() == "unstable_predict") {
      ASSERT_EQ(detectionsOf(out)->size(), 1u) << "the prediction is emitted";
      const CsrtTestSnapshot after = t.snapshot();
      EXPECT_EQ(after.lastBox.x, before.lastBox.x);
      EXPECT_EQ(after.lastBox.w, before.lastBox.w);
      EXPECT_LT(after.score, 0.3);
    } else {
      ASSERT_TRUE(reasons.back() == "track_ok" ||
                  reasons.back().rfind("reinit_after_old_roi_update", 0) == 0)
          << reasons.back();
    }
  }
  ASSERT_EQ(reasons.back(), "unstable_predict");
  EXPECT_GT(at.x + 64, kFrame.width + 64 / 10) << "only once the box left the picture in part";
}

TEST(CsrtPluginSteps, HealthFaultEndsTheTrackOnTheInstanceClock) {
  // With the clock held still every step is infinitely fast: after the first step (which only
  // records the centre) two such steps in a row fault.
  Stage stage;
  Tracker t = Tracker::create();
  FakeClock clock;
  t.useClock(clock);
  cv::Point at(200, 120);
  bool ok = false;
  t.init(stage.at(at), stage.box(at), &ok);
  ASSERT_TRUE(ok);
  for (int i = 0; i < 2; ++i) {
    at.x += 4;
    t.update(stage.at(at));
    EXPECT_EQ(t.reason(), "track_ok");
  }
  at.x += 4;
  const auto out = t.update(stage.at(at));
  EXPECT_EQ(t.reason(), "") << "a health fault reports no reason";
  EXPECT_TRUE(detectionsOf(out)->empty());
  EXPECT_FALSE(t.snapshot().initialized);
  EXPECT_FALSE(t.plugin().isAlive());
  t.update(stage.at(at));
  EXPECT_EQ(t.reason(), "not_init_or_fully_lost");
}

// A target travelling along the frame border, its centre inside the 5 % edge margin for far
// longer than the 0.8 s hold: the box still shows the target, so the track goes on. Cases: a
// large bold target, and a small faded one of fine grain drawn at sub-pixel places under sensor
// noise, where CSRT's box sits a pixel or two off the target while following it.
struct BorderCase {
  const char* name;
  int side;
  double contrast;  // share of the target's texture left over the clutter
  double noiseSigma;
  double stepPx;  // downwards, pixels per frame
};

void PrintTo(const BorderCase& c, std::ostream* os) {
  *os << c.name;
}

class TargetAlongTheBorder : public ::testing::TestWithParam<BorderCase> {};

// The target faded towards the background it covers, shifted by a sub-pixel amount, with noise.
cv::Mat borderFrame(const cv::Mat& background, const cv::Mat& target, cv::Point2d topLeft,
                    const BorderCase& c, uint64_t noiseSeed) {
  const cv::Point whole(static_cast<int>(std::floor(topLeft.x)),
                        static_cast<int>(std::floor(topLeft.y)));
  const cv::Mat shift =
      (cv::Mat_<double>(2, 3) << 1, 0, topLeft.x - whole.x, 0, 1, topLeft.y - whole.y);
  cv::Mat moved;
  cv::warpAffine(target, moved, shift, target.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  const cv::Rect place(whole, target.size());
  cv::Mat frame = background.clone();
  cv::addWeighted(moved, c.contrast, background(place), 1.0 - c.contrast, 0.0, frame(place));
  if (c.noiseSigma > 0.0) {
    cv::RNG rng(noiseSeed);
    csrt_test::addGaussianNoise(frame, rng, c.noiseSigma);
  }
  return frame;
}

// Fine grain (2 px cells, lightly blurred) with a dark outline.
cv::Mat grainTarget(int side, uint64_t seed) {
  const int rows = side + side / 3;
  cv::Mat cells(rows / 2, side / 2, CV_8UC3);
  cv::RNG(seed).fill(cells, cv::RNG::UNIFORM, 20, 235);
  cv::Mat grain;
  cv::resize(cells, grain, cv::Size(side, rows), 0, 0, cv::INTER_NEAREST);
  cv::GaussianBlur(grain, grain, cv::Size(3, 3), 0.7);
  cv::rectangle(grain, cv::Rect(0, 0, grain.cols, grain.rows), cv::Scalar(20, 20, 20), 2);
  return grain;
}

TEST_P(TargetAlongTheBorder, IsNoEdgeFault) {
  const BorderCase& c = GetParam();
  const cv::Size frame(1280, 720);  // a 64 px target fits inside the 64 px edge margin
  cv::Mat background = backgroundTexture(frame, 7);
  // Clutter of softer detail than the faded target's, so that it is the target CSRT follows.
  if (c.contrast < 1.0) cv::GaussianBlur(background, background, cv::Size(0, 0), 2.0);
  const cv::Mat target = c.contrast < 1.0 ? grainTarget(c.side, 8) : targetTexture(c.side, 8);
  Tracker t = Tracker::create();
  FakeClock clock;
  t.useClock(clock);
  // Centre x within 5 % of the right or left border.
  cv::Point2d at(c.contrast < 1.0 ? frame.width - 24.0 - c.side / 2.0 : 6.0, 120.0);
  bool ok = false;
  t.init(still(borderFrame(background, target, at, c, 1)),
         cv::Rect(cv::Point(static_cast<int>(at.x), static_cast<int>(at.y)), target.size()), &ok);
  ASSERT_TRUE(ok);
  for (int i = 0; i < 60; ++i) {  // 2 s at 30 frames a second
    clock.advanceMs(1000.0 / 30.0);
    at.y += c.stepPx;
    const auto out = t.update(still(borderFrame(background, target, at, c, 2 + i)));
    ASSERT_EQ(t.reason(), "track_ok") << "frame " << i;
    ASSERT_EQ(detectionsOf(out)->size(), 1u);
    const Detection d = detectionsOf(out)->front();
    EXPECT_LE(distance(centreOf(d.box), at + cv::Point2d(target.cols / 2.0, target.rows / 2.0)),
              3.0)
        << "frame " << i;
    EXPECT_GE(d.score, 0.55) << "frame " << i << ": a followed target is reported sound";
  }
  EXPECT_TRUE(t.plugin().isAlive());
}

INSTANTIATE_TEST_SUITE_P(Steps, TargetAlongTheBorder,
                         ::testing::Values(BorderCase{"bold64", 64, 1.0, 0.0, 3.0},
                                           BorderCase{"faded20", 20, 0.6, 3.0, 2.3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A target that drives under a net repeating its own pattern (the central part of its texture,
// softened): CSRT keeps a box on the net, where the likeness to the target is high, but no
// higher than a box's width away. Such a box is not published as a sound track, while the same
// target in the open is.
TEST(CsrtPluginSteps, ABoxOnClutterLikeTheTargetIsNotSound) {
  const cv::Size frame(960, 540);
  const cv::Mat background = backgroundTexture(frame, 11);
  const cv::Mat target = targetTexture(64, 12);
  cv::Mat tile = target(cv::Rect(8, 8, 48, 48)).clone();
  cv::GaussianBlur(tile, tile, cv::Size(0, 0), 1.0);
  const cv::Rect net(400, 150, 288, 240);
  cv::Mat netted = background.clone();
  for (int y = net.y; y < net.br().y; y += tile.rows) {
    for (int x = net.x; x < net.br().x; x += tile.cols) {
      const cv::Rect place = cv::Rect(x, y, tile.cols, tile.rows) & net;
      tile(cv::Rect(0, 0, place.width, place.height)).copyTo(netted(place));
    }
  }
  auto frameAt = [&](cv::Point at) {
    cv::Mat f = composeFrame(background, target, at);
    // The net covers the target.
    netted(net).copyTo(f(net));
    return still(f);
  };
  Tracker t = Tracker::create();
  FakeClock clock;
  t.useClock(clock);
  cv::Point at(250, 230);
  bool ok = false;
  t.init(frameAt(at), cv::Rect(at, target.size()), &ok);
  ASSERT_TRUE(ok);
  int soundInTheOpen = 0;
  int openFrames = 0;
  int soundWhileHidden = 0;
  int hiddenFrames = 0;
  for (int i = 0; i < 110; ++i) {
    clock.advanceMs(1000.0 / 30.0);
    at.x += 3;
    const auto out = t.update(frameAt(at));
    const auto detections = detectionsOf(out);
    const bool sound = detections && !detections->empty() && detections->front().score >= 0.55;
    const cv::Rect truth(at, target.size());
    if ((truth & net).empty()) {
      ++openFrames;
      soundInTheOpen += sound ? 1 : 0;
    } else if ((truth & net) == truth) {
      ++hiddenFrames;
      soundWhileHidden += sound ? 1 : 0;
    }
  }
  ASSERT_GT(hiddenFrames, 40);
  EXPECT_EQ(soundInTheOpen, openFrames);
  EXPECT_EQ(soundWhileHidden, 0) << "of " << hiddenFrames << " frames the target was hidden";
}

TEST(CsrtPluginSteps, WindowSizeIsFrozenUntilAHardResize) {
  Stage stage;
  Tracker t = Tracker::create();
  cv::Point at(260, 140);
  bool ok = false;
  t.init(stage.at(at), stage.box(at), &ok);
  ASSERT_TRUE(ok);
  t.update(stage.at(at));
  const CsrtTestSnapshot first = t.snapshot();
  // 20 % more margin: the window would grow by less than roi.hard_resize_ratio; kept.
  t.configure(R"({"roi": {"margin_factor": 2.5}})");
  for (int i = 0; i < 3; ++i) {
    t.update(stage.at(at));
    EXPECT_EQ(t.reason(), "track_ok");
    EXPECT_EQ(t.snapshot().procWidth, first.procWidth);
  }
  t.configure(R"({"roi": {"margin_factor": 4.0}})");
  const auto out = t.update(stage.at(at));
  EXPECT_EQ(t.reason(), "reinit_after_old_roi_update_size_changed");
  EXPECT_GT(t.snapshot().procWidth, first.procWidth);
  ASSERT_EQ(detectionsOf(out)->size(), 1u);
  EXPECT_LE(distance(centreOf(detectionsOf(out)->front().box), centreOf(stage.box(at))), 2.0);
  t.update(stage.at(at));
  EXPECT_EQ(t.reason(), "track_ok");
}

// A 320 px target on the deployment's 1280 x 720 picture: the window is the whole picture and, at
// full resolution, CSRT's temporaries reached 100 MB at the peak of every update.
TEST(CsrtPluginSteps, AnUpdateOnALargeTargetTakesABoundedWorkingSet) {
  // Declared first: the plugin's matrices go back to it when the plugin is destroyed.
  CountingMatAllocator counter;
  const DefaultMatAllocatorScope counting(&counter);
  const cv::Size frame(1280, 720);
  const cv::Mat background = backgroundTexture(frame, 31);
  const cv::Mat target = targetTexture(320, 32);
  Tracker t = Tracker::create();
  cv::Point at(480, 200);
  bool ok = false;
  t.init(still(composeFrame(background, target, at)), {at, target.size()}, &ok);
  ASSERT_TRUE(ok);
  size_t worst = 0;
  for (int i = 0; i < 6; ++i) {
    at += cv::Point(5, 2);
    const auto picture = still(composeFrame(background, target, at));
    const size_t base = counter.live();
    counter.restartPeak();
    const auto out = t.update(picture);
    worst = std::max(worst, counter.peakAbove(base));
    EXPECT_EQ(t.reason(), "track_ok");
    ASSERT_EQ(detectionsOf(out)->size(), 1u);
    const cv::Rect box = detectionsOf(out)->front().box;
    const cv::Rect truth(at, target.size());
    EXPECT_GE(static_cast<double>((box & truth).area()) / (box | truth).area(), 0.8) << box;
  }
  EXPECT_LT(worst, size_t{16} << 20) << "peak of one update: " << worst << " bytes";
}

TEST(CsrtPluginDebug, OneDetectionPerGoodFrameAndOneSummaryASecond) {
  Stage stage;
  Tracker t = Tracker::create();
  FakeClock clock;
  t.useClock(clock);
  cv::Point at(200, 120);
  bool ok = false;
  t.init(stage.at(at), stage.box(at), &ok);
  ASSERT_TRUE(ok);
  std::vector<size_t> counts;
  const std::string log = captured([&] {
    for (int i = 0; i < 40; ++i) {  // 1.3 s at 30 fps
      clock.advanceMs(1000.0 / 30.0);
      at.x += 3;
      t.plugin().enableDebug(true);  // as the host does before every call
      counts.push_back(detectionsOf(t.update(stage.at(at)))->size());
    }
  });
  for (size_t n : counts) EXPECT_EQ(n, 1u) << "the processing window is not a detection";
  EXPECT_EQ(countOf(log, "update(): processing window=("), 40u);
  EXPECT_EQ(countOf(log, "update(): OUT 1 detections (track_ok, updates_since_last_log=1)"), 1u)
      << log;
  // The next line comes with the first call more than a second later: frames 2 to 32.
  EXPECT_EQ(countOf(log, "update(): OUT 1 detections (track_ok, updates_since_last_log=31)"), 1u)
      << log;
  EXPECT_EQ(countOf(log, "update(): OUT "), 2u);

  const std::string quiet = captured([&] {
    t.plugin().enableDebug(false);
    t.update(stage.at(at));
  });
  EXPECT_EQ(quiet, "");
}

// ---------------------------------------------------------------------------------------------
// Preposition and zoom

// A world with the target 10 degrees right of and 5 degrees above the world's centre, seen at
// 40 x 22.5 degrees.
struct PrepositionWorld {
  WorldCamera camera;
  cv::Rect targetInWorld;
  static constexpr double kHfov = 40.0;

  explicit PrepositionWorld(double basePan = 10.0, double offsetDeg = 10.0) {
    camera.world = backgroundTexture({2400, 1200}, 77);
    camera.basePanDeg = basePan;
    const cv::Mat target = targetTexture(64, 78);
    const cv::Point centre(1200 + static_cast<int>(offsetDeg * 16), 600 - 80);
    targetInWorld = cv::Rect(centre - cv::Point(32, 32), target.size());
    target.copyTo(camera.world(targetInWorld));
  }
  cv::Rect targetInView(double pan, double tilt, double hfov = kHfov) const {
    const cv::Point2d c = camera.project(centreOf(targetInWorld), pan, tilt, hfov);
    const double side = 64.0 * (kFrame.width / hfov) / camera.worldPixelsPerDeg;
    return {static_cast<int>(std::lround(c.x - side / 2)),
            static_cast<int>(std::lround(c.y - side / 2)), static_cast<int>(std::lround(side)),
            static_cast<int>(std::lround(side))};
  }
};

constexpr const char* kPrepositionOn = R"({"preposition": {"enabled": true}})";

TEST(CsrtPluginPreposition, FollowMeValueDecidesBetweenPrepositionAndImmediateStart) {
  PrepositionWorld world;
  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* label;
    std::optional<vision::VisionPicture::MetadataValue> value;
    bool preposition;
  } cases[] = {{"int32 1", int32_t{1}, true},     {"int32 0", int32_t{0}, false},
               {"uint64 2", uint64_t{2}, true},   {"double 1", 1.0, true},
               {"double 0", 0.0, false},          {"double NaN", nan, false},
               {"text", std::string("1"), false}, {"missing", std::nullopt, false}};
  for (const auto& c : cases) {
    Tracker t = Tracker::create();
    t.configure(kPrepositionOn);
    auto picture = world.camera.view(10.0, 0.0, PrepositionWorld::kHfov);
    auto meta = picture->baseMetadata();
    if (c.value) meta[Keys::kQuillomarFollowMeEnabledCommand] = *c.value;
    picture->setBaseMetadata(meta);
    bool ok = false;
    const auto out = t.init(picture, world.targetInView(10.0, 0.0), &ok);
    EXPECT_TRUE(ok) << c.label;
    EXPECT_EQ(out.size(), c.preposition ? 1u : 0u) << c.label;
    EXPECT_EQ(t.snapshot().waitingPreposition, c.preposition ? 1 : 0) << c.label;
    EXPECT_EQ(t.snapshot().initialized, c.preposition ? 0 : 1) << c.label;
  }
}

TEST(CsrtPluginPreposition, GimbalSlewsThenTwoAlignedFramesArmTheTracker) {
  PrepositionWorld world;
  Tracker t = Tracker::create();
  t.configure(kPrepositionOn);
  const cv::Rect designated = world.targetInView(10.0, 0.0);  // (448, 68, 64, 64)
  bool ok = false;
  const auto out =
      t.init(world.camera.view(10.0, 0.0, PrepositionWorld::kHfov, true), designated, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].type, "gimbal_preposition.v1");
  const double expectedPan = 10.0 + ((designated.x + 32.0) / 640.0 - 0.5) * 40.0;
  const double expectedTilt = 0.0 - ((designated.y + 32.0) / 360.0 - 0.5) * 22.5;
  EXPECT_DOUBLE_EQ(out[0].value.asObject()[0].second.asDouble(), expectedPan);
  EXPECT_DOUBLE_EQ(out[0].value.asObject()[1].second.asDouble(), expectedTilt);

  // The gimbal turns at one degree a frame, overshoots once, then settles.
  std::vector<std::pair<double, double>> poses;
  for (int i = 1; i <= 10; ++i) poses.emplace_back(10.0 + i, std::min(0.5 * i, expectedTilt));
  poses.emplace_back(expectedPan + 1.5, expectedTilt);  // misaligned again
  poses.emplace_back(expectedPan, expectedTilt);
  poses.emplace_back(expectedPan, expectedTilt);
  std::vector<std::string> reasons;
  std::vector<int> hits;
  for (const auto& [pan, tilt] : poses) {
    const auto o = t.update(world.camera.view(pan, tilt, PrepositionWorld::kHfov, true));
    reasons.push_back(t.reason());
    hits.push_back(t.snapshot().alignmentHits);
    EXPECT_TRUE(detectionsOf(o)->empty());
  }
  for (size_t i = 0; i + 1 < reasons.size(); ++i) {
    EXPECT_EQ(reasons[i], "waiting_preposition_alignment") << i;
  }
  EXPECT_EQ(hits[9], 1) << "the slew's last pose is aligned";
  EXPECT_EQ(hits[10], 0) << "a misaligned frame restarts the count";
  EXPECT_EQ(hits[11], 1);
  EXPECT_EQ(reasons.back(), "skip_tracking_once") << "armed on the second aligned frame";
  EXPECT_FALSE(t.snapshot().waitingPreposition);

  const auto tracked =
      t.update(world.camera.view(expectedPan, expectedTilt, PrepositionWorld::kHfov, true));
  EXPECT_EQ(t.reason(), "track_ok");
  ASSERT_EQ(detectionsOf(tracked)->size(), 1u);
  const cv::Rect truth = world.targetInView(expectedPan, expectedTilt);
  const cv::Rect box = detectionsOf(tracked)->front().box;
  EXPECT_LE(distance(centreOf(box), centreOf(truth)), 3.0) << box << " vs " << truth;
  EXPECT_NEAR(box.width, truth.width, 4) << "the target's box, not the matched inner patch";
}

TEST(CsrtPluginPreposition, PanAcrossTheAntimeridianAndACentredBox) {
  // Designated at pan 179, the target 2 degrees to the right: the gimbal reports -179 there.
  PrepositionWorld world(179.0, 2.0);
  Tracker t = Tracker::create();
  t.configure(kPrepositionOn);
  bool ok = false;
  const auto out = t.init(world.camera.view(179.0, 0.0, PrepositionWorld::kHfov, true),
                          world.targetInView(179.0, 0.0), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(out.size(), 1u);
  const double targetPan = out[0].value.asObject()[0].second.asDouble();
  EXPECT_NEAR(targetPan, 181.0, 1e-9) << "the target angle is not wrapped";
  const double tilt = out[0].value.asObject()[1].second.asDouble();
  for (double pan : {-180.0, -179.0, -179.0}) {
    t.update(world.camera.view(pan, tilt, PrepositionWorld::kHfov, true));
  }
  EXPECT_EQ(t.reason(), "skip_tracking_once") << "-179 is 2 degrees from 179, not 358";
  t.update(world.camera.view(-179.0, tilt, PrepositionWorld::kHfov, true));
  EXPECT_EQ(t.reason(), "track_ok");

  // A box near the picture centre starts at once, preposition enabled and follow-me on.
  Tracker centred = Tracker::create();
  centred.configure(kPrepositionOn);
  const auto view = world.camera.view(181.0, 5.0, PrepositionWorld::kHfov, true);
  const auto none = centred.init(view, world.targetInView(181.0, 5.0), &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(centred.snapshot().initialized, 1);
  centred.update(view);
  EXPECT_EQ(centred.reason(), "track_ok");
}

TEST(CsrtPluginZoom, SlowZoomNeverReseedsAThreePercentStepDoes) {
  PrepositionWorld world(10.0, 0.0);  // target at the world's centre, seen at the picture centre
  Tracker t = Tracker::create();
  double hfov = PrepositionWorld::kHfov;
  bool ok = false;
  t.init(world.camera.view(10.0, 5.0, hfov), world.targetInView(10.0, 5.0, hfov), &ok);
  ASSERT_TRUE(ok);
  for (int i = 0; i < 8; ++i) {
    hfov /= 1.01;
    t.update(world.camera.view(10.0, 5.0, hfov));
    EXPECT_EQ(t.reason(), "track_ok") << i;
  }
  const int widthBefore = t.snapshot().lastBox.w;
  hfov /= 1.03;
  const auto out = t.update(world.camera.view(10.0, 5.0, hfov));
  EXPECT_EQ(t.reason(), "zoom_reseed");
  EXPECT_TRUE(detectionsOf(out)->empty()) << "the reseed frame is skipped";
  EXPECT_NEAR(t.snapshot().lastBox.w, widthBefore * 1.03, 1.0);
  const auto next = t.update(world.camera.view(10.0, 5.0, hfov));
  EXPECT_EQ(t.reason(), "track_ok");
  ASSERT_EQ(detectionsOf(next)->size(), 1u);
  const cv::Rect truth = world.targetInView(10.0, 5.0, hfov);
  EXPECT_LE(distance(centreOf(detectionsOf(next)->front().box), centreOf(truth)), 3.0);
}

}  // namespace
