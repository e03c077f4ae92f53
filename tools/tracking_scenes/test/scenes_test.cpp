// The scene set: what each standard scene promises (paths, sizes, occlusion, distractor,
// determinism), and the runner's scoring through a scripted tracker plugin found by the
// catalogue in this test's prefix.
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

cv::Point2d centre(const cv::Rect& r) { return {r.x + r.width / 2.0, r.y + r.height / 2.0}; }

double heading(const Scene& s, int i) {
  const cv::Point2d d = centre(s.truth(i + 1).box) - centre(s.truth(i).box);
  return std::atan2(d.y, d.x);
}

}  // namespace

TEST(StandardScenes, KeepTheirPromises) {
  const std::vector<SceneSpec> specs = standardScenes();
  std::set<std::string> names;
  for (const SceneSpec& spec : specs) names.insert(spec.name);
  EXPECT_EQ(names, (std::set<std::string>{"curve", "scale_up", "scale_down", "occlusion",
                                          "distractor", "low_contrast", "camouflage", "noise"}));
  for (const SceneSpec& spec : specs) {
    SCOPED_TRACE(spec.name);
    const Scene scene(spec);
    const cv::Rect frame(cv::Point(0, 0), spec.frameSize);
    EXPECT_EQ(scene.truth(0).visibleFraction, 1.0) << "the designation frame shows the target";
    double travelled = 0.0, turned = 0.0;
    for (int i = 0; i < scene.frameCount(); ++i) {
      const cv::Rect box = scene.truth(i).box;
      ASSERT_EQ(box & frame, box) << "frame " << i;
      if (i + 1 < scene.frameCount())
        travelled += cv::norm(centre(scene.truth(i + 1).box) - centre(box));
      if (i > 0 && i + 1 < scene.frameCount()) {
        double d = heading(scene, i) - heading(scene, i - 1);
        d = std::remainder(d, 2.0 * M_PI);
        turned += std::fabs(d);
      }
    }
    const double speed = travelled / (scene.frameCount() - 1);
    EXPECT_NEAR(speed, spec.speedPx, 0.15 * spec.speedPx) << "pixels per frame";
    EXPECT_GT(turned, M_PI / 2.0) << "the path curves";
    const cv::Rect last = scene.truth(scene.frameCount() - 1).box;
    EXPECT_NEAR(last.width, spec.startSize.width * spec.endScale, 1.0);
    EXPECT_NEAR(last.height, spec.startSize.height * spec.endScale, 1.0);
  }
}

TEST(StandardScenes, OcclusionHidesTheTargetWhollyForFifteenFrames) {
  const SceneSpec spec = standardScene("occlusion");
  const Scene scene(spec);
  std::vector<int> hidden;
  int partial = 0;
  for (int i = 0; i < scene.frameCount(); ++i) {
    const double v = scene.truth(i).visibleFraction;
    if (v <= 0.0) hidden.push_back(i);
    if (v > 0.0 && v < 1.0) ++partial;
  }
  ASSERT_EQ(hidden.size(), 15u);
  EXPECT_EQ(hidden.front(), spec.occlusion.firstHidden);
  EXPECT_EQ(hidden.back(), spec.occlusion.firstHidden + 14);
  EXPECT_GT(partial, 0) << "the target slides behind the occluder";
  EXPECT_LT(partial, 40);
}

TEST(StandardScenes, LookAlikeCrossesSeventyPixelsAway) {
  const SceneSpec spec = standardScene("distractor");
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
  EXPECT_NEAR(closest, 70.0, 6.0);
  EXPECT_NEAR(at, spec.distractor.crossingFrame, 3);
  // It is within two target widths for a stretch of frames, not a single one.
  int near = 0;
  for (int i = 0; i < scene.frameCount(); ++i)
    near += centreDistance(scene.truth(i).box, scene.truth(i).distractorBox) < 120.0 ? 1 : 0;
  EXPECT_GE(near, 10);
}

// Camouflage is the default scene with the target faded and nothing else: no haze over the
// clutter, and the target's texture a third of what it is at full contrast.
TEST(StandardScenes, CamouflageFadesOnlyTheTarget) {
  const SceneSpec spec = standardScene("camouflage");
  SceneSpec vivid;
  vivid.seed = spec.seed;
  const Scene faded(spec);
  const Scene full(vivid);
  for (int i : {0, 80}) {
    SCOPED_TRACE(i);
    const cv::Rect box = faded.truth(i).box;
    ASSERT_EQ(box, full.truth(i).box);
    const cv::Mat a = faded.frame(i), b = full.frame(i);
    cv::Mat outside(a.size(), CV_8U, cv::Scalar(255));
    outside(box).setTo(0);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF, outside), 0.0) << "the clutter keeps its contrast";
    cv::Scalar m, fadedDev, fullDev;
    cv::meanStdDev(a(box), m, fadedDev);
    cv::meanStdDev(b(box), m, fullDev);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(fadedDev[c] / fullDev[c], spec.targetContrast, 0.1) << "channel " << c;
  }
}

TEST(StandardScenes, FramesAreDeterministicAndNoisyPerFrame) {
  const SceneSpec spec = standardScene("noise");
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

TEST(StandardScenes, UnknownNamesAndBadSpecsAreRefused) {
  EXPECT_THROW(standardScene("fog"), std::invalid_argument);
  SceneSpec odd;
  odd.frameSize = {641, 360};
  EXPECT_THROW(Scene{odd}, std::invalid_argument);
  SceneSpec huge;
  huge.startSize = {1000, 500};
  EXPECT_THROW(Scene{huge}, std::invalid_argument);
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
