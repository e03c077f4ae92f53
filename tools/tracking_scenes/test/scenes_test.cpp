// The scene set: what each drawn scene kind promises (ranges, paths, sizes, occlusion,
// distractor, camouflage, determinism), the per-kind summary, and the runner's scoring through a
// scripted tracker plugin found by the catalogue in this test's prefix.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include <opencv2/imgproc.hpp>

#include "algomanager/IAlgoPlugin.hpp"
#include "tracking_scenes/SceneRunner.hpp"
#include "tracking_scenes/Scenes.hpp"
#include "vision/VisionPicture.hpp"

using namespace tracking_scenes;

namespace {

cv::Point2d centre(const cv::Rect& r) {
  return {r.x + r.width / 2.0, r.y + r.height / 2.0};
}

double heading(const Scene& s, int i) {
  const cv::Point2d d = centre(s.truth(i + 1).box) - centre(s.truth(i).box);
  return std::atan2(d.y, d.x);
}

}  // namespace

// Every kind over a few seeds: its parameters inside the documented ranges, and the truth doing
// what the parameters say (boxes inside the frame, the travelled speed, the last size).
TEST(DrawnScenes, StayInTheirRangesAndFollowTheirParameters) {
  EXPECT_EQ(sceneKinds(),
            (std::vector<std::string>{"curve", "scale_up", "scale_down", "occlusion", "distractor",
                                      "low_contrast", "camouflage", "grey_camouflage", "noise"}));
  double fastest = 0.0, largest = 0.0, smallest = 1e9;
  for (const std::string& kind : sceneKinds()) {
    std::set<double> sizes;
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      const SceneSpec spec = drawnScene(kind, seed);
      SCOPED_TRACE(spec.name);
      EXPECT_EQ(spec.name, kind + "#" + std::to_string(seed));
      const double longSide = std::max(spec.startSize.width, spec.startSize.height);
      sizes.insert(longSide);
      EXPECT_GE(longSide * std::min(1.0, spec.endScale), 24.0 - 1e-9);
      EXPECT_LE(longSide, 300.0 + 1e-9);
      EXPECT_LE(spec.speedPx, 15.0);
      EXPECT_LE(spec.endSpeedPx, 15.0);
      EXPECT_GE(spec.endScale, 0.4);
      EXPECT_LE(spec.endScale, 2.5);
      const Scene scene(spec);
      const cv::Rect frame(cv::Point(0, 0), spec.frameSize);
      EXPECT_EQ(scene.truth(0).visibleFraction, 1.0) << "the designation frame shows the target";
      double travelled = 0.0, turned = 0.0;
      for (int i = 0; i < scene.frameCount(); ++i) {
        const cv::Rect box = scene.truth(i).box;
        ASSERT_EQ(box & frame, box) << "frame " << i;
        if (i + 1 < scene.frameCount())
          travelled += cv::norm(centre(scene.truth(i + 1).box) - centre(box));
        if (i > 0 && i + 1 < scene.frameCount() && spec.speedPx > 2.0 && spec.endSpeedPx > 2.0)
          turned += std::fabs(std::remainder(heading(scene, i) - heading(scene, i - 1), 2 * M_PI));
      }
      const double meanSpeed = 0.5 * (spec.speedPx + spec.endSpeedPx);
      EXPECT_NEAR(travelled / (scene.frameCount() - 1), meanSpeed, 0.15 * meanSpeed + 0.5);
      if (spec.speedPx > 2.0 && spec.endSpeedPx > 2.0) {
        EXPECT_GT(turned, M_PI / 2.0);
      }
      const cv::Rect last = scene.truth(scene.frameCount() - 1).box;
      EXPECT_NEAR(last.width, spec.startSize.width * spec.endScale, 1.0);
      EXPECT_NEAR(last.height, spec.startSize.height * spec.endScale, 1.0);
      if (kind == "curve") fastest = std::max(fastest, std::max(spec.speedPx, spec.endSpeedPx));
      largest = std::max(largest, longSide);
      smallest = std::min(smallest, longSide);
    }
    EXPECT_EQ(sizes.size(), 6u) << kind << ": each seed draws its own scene";
  }
  EXPECT_GT(fastest, 10.0);
  EXPECT_GT(largest, 150.0);
  EXPECT_LT(smallest, 50.0);
  EXPECT_EQ(drawnScene("noise", 7).noiseSigma, drawnScene("noise", 7).noiseSigma);
  EXPECT_NE(drawnScene("noise", 7).seed, drawnScene("curve", 7).seed);
}

TEST(DrawnScenes, OcclusionHidesTheTargetWhollyForItsDrawnFrames) {
  std::set<int> lengths;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    const SceneSpec spec = drawnScene("occlusion", seed);
    SCOPED_TRACE(spec.name);
    EXPECT_GE(spec.occlusion.hiddenFrames, 5);
    EXPECT_LE(spec.occlusion.hiddenFrames, 30);
    lengths.insert(spec.occlusion.hiddenFrames);
    const Scene scene(spec);
    std::vector<int> hidden;
    int scoredAfter = 0;
    for (int i = 0; i < scene.frameCount(); ++i) {
      const double v = scene.truth(i).visibleFraction;
      if (v <= 0.0) hidden.push_back(i);
      if (!hidden.empty() && v >= kScoredVisibleFraction) ++scoredAfter;
    }
    ASSERT_EQ(hidden.size(), static_cast<size_t>(spec.occlusion.hiddenFrames));
    EXPECT_EQ(hidden.front(), spec.occlusion.firstHidden);
    EXPECT_EQ(hidden.back(), spec.occlusion.firstHidden + spec.occlusion.hiddenFrames - 1);
    EXPECT_GE(scoredAfter, 5) << "the target comes out again in view";
  }
  EXPECT_GT(lengths.size(), 1u);
}

TEST(DrawnScenes, LookAlikeCrossesAtItsDrawnDistance) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    const SceneSpec spec = drawnScene("distractor", seed);
    SCOPED_TRACE(spec.name);
    EXPECT_GE(spec.distractor.closestDistancePx, 30.0);
    EXPECT_LE(spec.distractor.closestDistancePx, 150.0);
    const Scene scene(spec);
    double closest = 1e9;
    int at = -1;
    for (int i = 0; i < scene.frameCount(); ++i) {
      const double d = centreDistance(scene.truth(i).box, scene.truth(i).distractorBox);
      if (d < closest) {
        closest = d;
        at = i;
      }
    }
    EXPECT_NEAR(closest, spec.distractor.closestDistancePx, 6.0);
    EXPECT_NEAR(at, spec.distractor.crossingFrame, 4);
    int near = 0;
    for (int i = 0; i < scene.frameCount(); ++i)
      near += centreDistance(scene.truth(i).box, scene.truth(i).distractorBox) <
                      spec.distractor.closestDistancePx + 50.0
                  ? 1
                  : 0;
    EXPECT_GE(near, 8) << "it stays close for a stretch of frames, not a single one";
  }
}

namespace {

// Mean colour saturation (max - min channel) where `mask` is set.
double saturation(const cv::Mat& bgr, const cv::Mat& mask) {
  std::vector<cv::Mat> c;
  cv::split(bgr, c);
  cv::Mat hi, lo, d;
  cv::max(c[0], c[1], hi);
  cv::max(hi, c[2], hi);
  cv::min(c[0], c[1], lo);
  cv::min(lo, c[2], lo);
  cv::absdiff(hi, lo, d);
  return cv::mean(d, mask)[0];
}

}  // namespace

// Camouflage fades only the target: the clutter keeps its contrast, the target's texture is its
// contrast's share of the full one. The grey kind also takes the clutter's colour for the target
// and greys the clutter: what is left is a faint luminance texture.
TEST(DrawnScenes, CamouflageFadesTheTargetAndTheGreyKindTakesItsHueAway) {
  for (const std::string kind : {"camouflage", "grey_camouflage"}) {
    const SceneSpec spec = drawnScene(kind, 3);
    SCOPED_TRACE(spec.name);
    SceneSpec vivid = spec;
    vivid.targetContrast = 1.0;
    vivid.targetHue = 1.0;
    const Scene faded(spec);
    const Scene full(vivid);
    const cv::Rect box = faded.truth(40).box;
    ASSERT_EQ(box, full.truth(40).box);
    const cv::Mat a = faded.frame(40), b = full.frame(40);
    cv::Mat outside(a.size(), CV_8U, cv::Scalar(255));
    outside(box).setTo(0);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF, outside), 0.0) << "the clutter is the same";
    cv::Mat ga, gb;
    cv::cvtColor(a(box), ga, cv::COLOR_BGR2GRAY);
    cv::cvtColor(b(box), gb, cv::COLOR_BGR2GRAY);
    cv::Scalar m, fadedDev, fullDev;
    cv::meanStdDev(ga, m, fadedDev);
    cv::meanStdDev(gb, m, fullDev);
    EXPECT_NEAR(fadedDev[0] / fullDev[0], spec.targetContrast, 0.1);
    // Colour offset of the target from the clutter around it.
    const cv::Rect ring =
        (cv::Rect(box.x - box.width / 2, box.y - box.height / 2, box.width * 2, box.height * 2) &
         cv::Rect(cv::Point(0, 0), a.size()));
    cv::Mat ringMask(a.size(), CV_8U, cv::Scalar(0));
    ringMask(ring).setTo(255);
    ringMask(box).setTo(0);
    const cv::Scalar around = cv::mean(a, ringMask);
    const cv::Scalar own = cv::mean(a(box));
    const double offset = std::fabs(own[0] - own[2] - (around[0] - around[2])) +
                          std::fabs(own[1] - own[2] - (around[1] - around[2]));
    if (kind == "grey_camouflage") {
      EXPECT_LT(offset, 6.0) << "no hue of its own";
      SceneSpec colourful = spec;
      colourful.clutterSaturation = 1.0;
      EXPECT_LT(saturation(a, outside), 0.4 * saturation(Scene(colourful).frame(40), outside))
          << "grey clutter";
    } else {
      const cv::Scalar vividOwn = cv::mean(b(box));
      const double vividOffset = std::fabs(vividOwn[0] - vividOwn[2] - (around[0] - around[2])) +
                                 std::fabs(vividOwn[1] - vividOwn[2] - (around[1] - around[2]));
      EXPECT_GT(offset, 0.2 * vividOffset * spec.targetHue) << "some of its hue is left";
    }
  }
}

TEST(DrawnScenes, FramesAreDeterministicAndNoisyPerFrame) {
  SceneSpec spec = drawnScene("noise", 2);
  spec.blurSigma = 0.0;  // the blur would smooth the noise measured here
  const Scene a(spec);
  const Scene b(spec);
  const cv::Mat a5 = a.frame(5);
  EXPECT_EQ(cv::norm(a5, b.frame(5), cv::NORM_INF), 0.0) << "same seed, same pixels";
  // Where neither frame has the target, only the sensor noise differs: about sigma * sqrt(2).
  cv::Rect away(0, 0, 96, 96);
  for (int i : {5, 6})
    if ((a.truth(i).box & cv::Rect(0, 0, 120, 120)).area() > 0) away = cv::Rect(800, 400, 96, 96);
  cv::Mat diff;
  cv::absdiff(a5(away), a.frame(6)(away), diff);
  diff.convertTo(diff, CV_32F);
  const double rms = std::sqrt(cv::mean(diff.mul(diff))[0]);
  EXPECT_NEAR(rms, spec.noiseSigma * std::sqrt(2.0), 0.25 * spec.noiseSigma * std::sqrt(2.0));

  // The picture carries the frame (NV12, chroma subsampled: luma exact within rounding).
  const auto picture = a.picture(5);
  ASSERT_EQ(static_cast<int>(picture->width()), spec.frameSize.width);
  cv::Mat grey, back;
  cv::cvtColor(a5, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(picture->getBGR(), back, cv::COLOR_BGR2GRAY);
  EXPECT_LT(cv::norm(grey, back, cv::NORM_L1) / grey.total(), 6.0);
}

TEST(DrawnScenes, UnknownKindsAndBadSpecsAreRefused) {
  EXPECT_THROW(drawnScene("fog", 1), std::invalid_argument);
  SceneSpec odd;
  odd.frameSize = {641, 360};
  EXPECT_THROW(Scene{odd}, std::invalid_argument);
  SceneSpec huge;
  huge.startSize = {1000, 500};
  EXPECT_THROW(Scene{huge}, std::invalid_argument);
}

// Per kind over its seeds: median, minimum and worst seed of the per-seed ratio to CSRT.
TEST(SceneRunner, SummarisesEachKindOverItsSeeds) {
  const auto score = [](const std::string& tracker, const std::string& scene, double success,
                        int off) {
    TrackerScore s;
    s.tracker = tracker;
    s.scene = scene;
    s.started = true;
    s.successRate = success;
    s.healthyOffTarget = off;
    return s;
  };
  const std::vector<TrackerScore> all{
      score("A", "curve#1", 0.9, 0),  score(kCsrtLabel, "curve#1", 1.0, 0),
      score("A", "curve#2", 0.2, 12), score(kCsrtLabel, "curve#2", 0.8, 0),
      score("A", "curve#3", 0.5, 3),  score(kCsrtLabel, "curve#3", 0.0, 0),
      score("A", "noise#1", 0.4, 0),  score(kCsrtLabel, "noise#1", 0.5, 0)};
  const std::vector<KindSummary> k = summariseKinds(all);
  ASSERT_EQ(k.size(), 4u);
  EXPECT_EQ(k[0].tracker, "A");
  EXPECT_EQ(k[0].kind, "curve");
  EXPECT_EQ(k[0].seeds, 3);
  EXPECT_DOUBLE_EQ(k[0].medianRatio, 0.9);  // 0.9, 0.25 and 1 (CSRT found nothing)
  EXPECT_DOUBLE_EQ(k[0].minRatio, 0.25);
  EXPECT_EQ(k[0].worstScene, "curve#2");
  EXPECT_DOUBLE_EQ(k[0].worstCsrtSuccess, 0.8);
  EXPECT_EQ(k[0].maxHealthyOffTarget, 12);
  EXPECT_EQ(k[0].maxHealthyOffTargetScene, "curve#2");
  EXPECT_DOUBLE_EQ(k[0].minSuccess, 0.2);
  EXPECT_EQ(k[1].tracker, kCsrtLabel);
  EXPECT_DOUBLE_EQ(k[1].medianSuccess, 0.8);
  EXPECT_EQ(k[1].worstScene, "curve#3");
  EXPECT_EQ(k[2].kind, "noise");
  EXPECT_DOUBLE_EQ(k[2].medianRatio, 0.8);
  EXPECT_NE(formatKindSummary(k).find("curve#2: 0.200 (0.800)"), std::string::npos);
}

namespace {

// A short scene whose target leaves its start and is hidden for a while.
SceneSpec runnerScene() {
  SceneSpec s;
  s.name = "runner";
  s.seed = 5;
  s.frameSize = {320, 240};
  s.frames = 70;
  s.startSize = {40, 30};
  s.speedPx = 4.0;
  s.noiseSigma = 2.0;
  s.occlusion.hiddenFrames = 10;
  s.occlusion.firstHidden = 45;
  return s;
}

PluginSpec scripted(const std::string& config) {
  PluginSpec p;
  p.className = "ScriptedTracker";
  p.configJson = config;
  return p;
}

}  // namespace

// The scripted tracker never moves: its score follows from the truth alone.
TEST(SceneRunner, ScoresAStillTrackerFromTheTruth) {
  const Scene scene(runnerScene());
  const cv::Rect still = scene.initBox();
  int scored = 0, success = 0, offTarget = 0, hidden = 0;
  for (int i = 1; i < scene.frameCount(); ++i) {
    const FrameTruth& t = scene.truth(i);
    if (t.visibleFraction <= 0.0) ++hidden;
    if (t.visibleFraction < kScoredVisibleFraction) continue;
    ++scored;
    const double overlap = iou(still, t.box);
    success += overlap >= kSuccessIou ? 1 : 0;
    offTarget += overlap < kOffTargetIou ? 1 : 0;
  }
  ASSERT_GT(success, 0);
  ASSERT_GT(offTarget, 0);

  // Confident: every off-target frame and, above 0.7, every hidden frame is healthy off target.
  const auto confident = runScene(scene, {scripted(R"({"score": 0.9})")});
  ASSERT_EQ(confident.size(), 2u);
  const TrackerScore& s = confident[0];
  ASSERT_TRUE(s.started) << s.startError;
  EXPECT_EQ(s.tracker, "ScriptedTracker");
  EXPECT_EQ(s.scoredFrames, scored);
  EXPECT_EQ(s.successFrames, success);
  EXPECT_DOUBLE_EQ(s.successRate, static_cast<double>(success) / scored);
  EXPECT_EQ(s.hiddenFrames, hidden);
  EXPECT_EQ(s.healthyOffTarget, offTarget + hidden);
  EXPECT_EQ(confident[1].tracker, kCsrtLabel);
  EXPECT_EQ(confident[1].scoredFrames, scored);

  // 0.6: healthy while visible (>= 0.5) but not confident enough while hidden (< 0.7).
  const auto middling = runScene(scene, {scripted(R"({"score": 0.6})")}, {false});
  ASSERT_EQ(middling.size(), 1u);
  EXPECT_EQ(middling[0].healthyOffTarget, offTarget);
  const auto unsure = runScene(scene, {scripted(R"({"score": 0.3})")}, {false});
  EXPECT_EQ(unsure[0].healthyOffTarget, 0);
  EXPECT_EQ(unsure[0].successFrames, success) << "a box counts for success whatever its score";
}

// The report-only seeds are drawn only as such, and a run of one keeps no frame to study: the
// worst of them is a verdict, never a scene to tune on.
TEST(SceneRunner, ReportOnlyScenesAreDrawnApartAndKeepNoFrames) {
  EXPECT_THROW(drawnScene("curve", kReportSeedFirst), std::invalid_argument);
  EXPECT_THROW(drawnScene("curve", kReportSeedFirst + 999), std::invalid_argument);
  EXPECT_NO_THROW(drawnScene("curve", kReportSeedFirst - 1));
  EXPECT_THROW(reportOnlyScene("curve", kReportSeedsPerKind), std::out_of_range);
  EXPECT_THROW(reportOnlyScene("fog", 0), std::invalid_argument);
  SceneSpec spec = reportOnlyScene("curve", 0);
  EXPECT_TRUE(spec.reportOnly);
  EXPECT_EQ(spec.name, "curve#report-0");
  spec.frameSize = {320, 240};  // a small one, for speed: still report-only
  spec.startSize = {40, 30};
  spec.frames = 20;
  const auto scores = runScene(Scene(spec), {scripted(R"({"score": 0.9})")});
  ASSERT_EQ(scores.size(), 2u);
  for (const TrackerScore& s : scores) {
    EXPECT_TRUE(s.started) << s.startError;
    EXPECT_GT(s.scoredFrames, 0) << s.tracker << ": scored all the same";
    EXPECT_TRUE(s.frames.empty()) << s.tracker << " kept " << s.frames.size() << " frames";
  }
}

// A rule on elapsed time sees the frames at the cameras' pace, however slowly the machine runs
// them: sound for 0.5 s is sound for 15 frames at 30 a second (on the steady clock the count
// was whatever the machine managed in half a second).
TEST(SceneRunner, RunsAPluginOnTheScenesFrameClock) {
  const Scene scene(runnerScene());
  PluginSpec p = scripted(R"({"score": 0.9, "sound_for_s": 0.5})");
  p.frameClockSymbol = "scripted_tracker_set_clock";
  const auto scores = runScene(scene, {p}, {false});
  const TrackerScore& s = scores[0];
  ASSERT_TRUE(s.started) << s.startError;
  ASSERT_EQ(s.frames.size(), static_cast<size_t>(scene.frameCount() - 1));
  for (const FrameRecord& f : s.frames) {
    SCOPED_TRACE(f.index);
    EXPECT_EQ(f.score > 0.0, f.index <= 15);
  }

  PluginSpec missing = scripted("{}");
  missing.frameClockSymbol = "no_such_clock_seam";
  const auto none = runScene(scene, {missing}, {false});
  EXPECT_FALSE(none[0].started);
  EXPECT_NE(none[0].startError.find("no_such_clock_seam"), std::string::npos);
  EXPECT_EQ(pluginSpecFor("CSRTTrackingAlgo").frameClockSymbol, "csrt_tracking_test_set_clock");
}

TEST(SceneRunner, WaitsForAStartUpAndStopsWhereTheHostWouldRemoveThePlugin) {
  const Scene scene(runnerScene());
  PluginSpec p = scripted(R"({"score": 0.9, "startup_updates": 4, "alive_updates": 20})");
  p.ready = [](IAlgoPlugin& plugin) { return plugin.property("") == "started"; };
  const auto scores = runScene(scene, {p}, {false});
  const TrackerScore& s = scores[0];
  ASSERT_TRUE(s.started) << s.startError;
  ASSERT_EQ(s.frames.size(), static_cast<size_t>(scene.frameCount() - 1));
  EXPECT_TRUE(s.frames[0].hasBox) << "the first scored frame follows the start-up";
  for (size_t i = 0; i < s.frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.frames[i].hasBox, i < 20);
    EXPECT_EQ(s.frames[i].status == "removed", i >= 20);
  }

  PluginSpec never = scripted(R"({"startup_updates": 1000000})");
  never.ready = p.ready;
  never.startupBudget = std::chrono::milliseconds(200);
  const auto stuck = runScene(scene, {never}, {false});
  EXPECT_FALSE(stuck[0].started);
  EXPECT_EQ(stuck[0].startError, "start-up did not finish within the budget");
  EXPECT_EQ(stuck[0].successFrames, 0);

  PluginSpec unknown;
  unknown.className = "NoSuchTracker";
  const auto none = runScene(scene, {unknown}, {false});
  EXPECT_FALSE(none[0].started);
  EXPECT_NE(none[0].startError.find("NoSuchTracker"), std::string::npos);
  EXPECT_NE(formatTable(none).find("not started"), std::string::npos);
}
