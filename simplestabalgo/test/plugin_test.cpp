// SimpleStabAlgo loaded through the algorithm manager's catalogue, on imaging-layer pictures:
// its surface and early exits, its correction on known motions, and the correction undoing the
// motion end to end through the real warp render plugin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "AlgoPluginTesting.hpp"
#include "RenderPluginTesting.hpp"
#include "StabTestSupport.hpp"
#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "simplestabalgo/StabParts.hpp"

namespace {

using namespace stab_test;

constexpr char kNoRecenter[] = R"({"recenter": {"enabled": false}})";

std::vector<AlgoOutput> initOn(IAlgoPlugin& plugin, const cv::Mat& luma, bool* ok) {
  bool flag = false;
  auto out = plugin.init({pictureFromLuma(luma)}, BBox{}, &flag);
  if (ok != nullptr) *ok = flag;
  return out;
}

Transform updateOn(IAlgoPlugin& plugin, const cv::Mat& luma) {
  bool ok = false;
  const Transform t = transformOf(plugin.update({pictureFromLuma(luma)}, &ok));
  EXPECT_TRUE(ok);
  return t;
}

TEST(Surface, WhatTheHostReads) {
  auto a = createStabiliser();
  auto b = createStabiliser();
  EXPECT_EQ(a->getName(), "SimpleStabAlgo");
  EXPECT_FALSE(a->isDynamic());
  const auto decl = a->getOutputDeclarations();
  ASSERT_EQ(decl.size(), 1u);
  EXPECT_EQ(decl[0].type, "transformation.v1");
  EXPECT_EQ(decl[0].count_a, 0u);
  EXPECT_EQ(decl[0].count_b, 400u);
  EXPECT_FALSE(decl[0].flag);
  const std::string uuid = a->getUuid();
  EXPECT_EQ(uuid.size(), 32u);
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a->getUuid(), uuid);
  EXPECT_NE(b->getUuid(), uuid);
  EXPECT_NE(a->getConfigList().find(R"("title": "SimpleStabAlgo")"), std::string::npos);
  EXPECT_TRUE(a->isAlive());
}

TEST(Frames, EarlyExitsPublishZero) {
  auto plugin = createStabiliser();
  struct Case {
    const char* name;
    AlgoPictureList pictures;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, "early-nullptr"},
      {"null picture", {nullptr}, "early-nullptr"},
  };
  for (const Case& c : cases) {
    bool ok = false;
    const Transform t = transformOf(plugin->update(c.pictures, &ok));
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(t.x, 0.0) << c.name;
    EXPECT_EQ(t.rot, 0.0) << c.name;
    EXPECT_EQ(t.unit, "normalized") << c.name;
    EXPECT_EQ(lastReason(*plugin), c.reason) << c.name;
  }
  // The first frame without init captures the reference; pictures down to 2x2 are handled.
  const cv::Mat tiny(2, 2, CV_8UC1, cv::Scalar(90));
  EXPECT_EQ(updateOn(*plugin, tiny).x, 0.0);
  EXPECT_EQ(lastReason(*plugin), "lazy-init-or-reseed");
  EXPECT_EQ(updateOn(*plugin, tiny).x, 0.0);
  EXPECT_EQ(lastReason(*plugin), "ok");
  // A bad configuration text changes nothing.
  plugin->setConfig("{not json");
  plugin->setConfig("[1, 2]");
  EXPECT_TRUE(plugin->isAlive());
}

TEST(Frames, DebugOffPrintsNothing) {
  auto plugin = createStabiliser();
  const cv::Mat scene = texture(800, 600, 5);
  testing::internal::CaptureStdout();
  initOn(*plugin, viewOf(scene, {320, 240}, 0, 0, 0), nullptr);
  for (int i = 1; i < 4; ++i) updateOn(*plugin, viewOf(scene, {320, 240}, i, 0, 0));
  plugin->setConfig("{bad");
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // With the configuration's debug flag the state line appears.
  plugin->setConfig(R"({"debug": {"enable_debug": true}})");
  testing::internal::CaptureStdout();
  updateOn(*plugin, viewOf(scene, {320, 240}, 5, 0, 0));
  std::fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("STATE Tcum(orig)"), std::string::npos);
}

// Known motions of the content since the reference, one frame each, recentering off.
TEST(Frames, KnownMotions) {
  const cv::Mat scene = texture(1400, 1000, 11);
  const cv::Size size(960, 540);
  struct Case {
    const char* name;
    const char* config;
    double tx, ty, ccw;
    double ex, ey, erot;  // expected published shift (px) and rotation
  };
  const std::vector<Case> cases = {
      {"pure translation", kNoRecenter, 12, -7, 0, 12, -7, 0},
      // A turn about the centre publishes no shift.
      {"turn about the centre", kNoRecenter, 0, 0, -2, 0, 0, 2},
      {"shift and turn", kNoRecenter, 24, -10, -2, 24, -10, 2},
      {"translation mode", R"({"recenter": {"enabled": false}, "motion": {"mode": "translation"}})",
       6, 4, 1.5, std::nan(""), std::nan(""), 0},
  };
  for (const Case& c : cases) {
    auto plugin = createStabiliser(c.config);
    bool ok = false;
    initOn(*plugin, viewOf(scene, size, 0, 0, 0), &ok);
    ASSERT_TRUE(ok) << c.name;
    const Transform t = updateOn(*plugin, viewOf(scene, size, c.tx, c.ty, c.ccw));
    EXPECT_EQ(lastReason(*plugin), "ok") << c.name;
    if (!std::isnan(c.ex)) {
      EXPECT_NEAR(t.xPx, c.ex, 0.5) << c.name;
      EXPECT_NEAR(t.yPx, c.ey, 0.5) << c.name;
      EXPECT_NEAR(t.x, t.xPx / size.width, 1e-12) << c.name;
      EXPECT_NEAR(t.y, t.yPx / size.height, 1e-12) << c.name;
    }
    EXPECT_NEAR(t.rot, c.erot, 0.1) << c.name;
  }
}

TEST(Frames, FlatFramesLetTheCorrectionDecay) {
  auto plugin = createStabiliser();
  const cv::Mat scene = texture(1400, 1000, 12);
  const cv::Size size(640, 360);
  initOn(*plugin, viewOf(scene, size, 0, 0, 0), nullptr);
  const Transform moved = updateOn(*plugin, viewOf(scene, size, 40, 0, 0));
  EXPECT_GT(moved.xPx, 20.0);
  const cv::Mat grey(size, CV_8UC1, cv::Scalar(128));
  double last = moved.xPx;
  for (int i = 0; i < 30; ++i) last = updateOn(*plugin, grey).xPx;
  EXPECT_LT(std::fabs(last), 12.0);  // leaks towards the start distance (10 px), never beyond
  EXPECT_GT(std::fabs(last), 9.9);
  EXPECT_LT(std::fabs(last), moved.xPx);
}

// A still camera over a faint striped scene under strong sensor noise (the infrared camera
// looking down): each frame's tracks move by about a pixel of noise, and the steps measured from
// them summed into a correction that wandered 1-2 px and a fifth of a degree from zero, which the
// warp showed as a black border. With the deployed settings the correction must stay within a
// quarter of a pixel everywhere in the picture, corners included, and be none most of the time.
TEST(Frames, AStillCameraOverANoisyFaintSceneShowsNoBorder) {
  auto plugin = createStabiliser(deployedStabiliserConfig());
  const cv::Size size(1280, 720);
  cv::Mat scene(size, CV_8UC1);
  for (int y = 0; y < size.height; ++y) {
    scene.row(y).setTo(cv::Scalar(100 + 6 * std::sin(y * 0.21) + 3 * std::sin(y * 0.047)));
  }
  cv::Mat faint = texture(size.width, size.height, 5);
  cv::addWeighted(scene, 0.9, faint, 0.1, 0.0, scene);
  cv::RNG rng(11);
  const auto noisy = [&] {
    cv::Mat noise(size, CV_16SC1);
    rng.fill(noise, cv::RNG::NORMAL, 0, 6);
    cv::Mat frame;
    scene.convertTo(frame, CV_16SC1);
    frame += noise;
    frame.convertTo(frame, CV_8UC1);
    return frame;
  };
  initOn(*plugin, noisy(), nullptr);
  const double halfDiagonal = 0.5 * std::hypot(size.width, size.height);
  double worst = 0.0;
  int none = 0;
  for (int i = 0; i < 600; ++i) {
    const Transform t = updateOn(*plugin, noisy());
    const double corner =
        std::hypot(t.xPx, t.yPx) + std::fabs(t.rot) * CV_PI / 180.0 * halfDiagonal;
    if (i >= 300) {
      worst = std::max(worst, corner);
      if (t.xPx == 0.0 && t.yPx == 0.0 && t.rot == 0.0) ++none;
    }
  }
  std::printf("still noisy scene: largest correction at a corner %.3f px, %d of 300 frames none\n",
              worst, none);
  EXPECT_LT(worst, 0.25);
  EXPECT_GE(none, 150);
}

TEST(Frames, SourceSizeChangeKeepsTheCorrectionInPixelsOfTheNewSize) {
  auto plugin = createStabiliser(
      R"({"recenter": {"enabled": false}, "preprocess": {"adaptive_resize": {"enabled": false}}})");
  const cv::Mat scene = texture(2000, 1400, 13);
  initOn(*plugin, viewOf(scene, {640, 360}, 0, 0, 0), nullptr);
  const Transform before = updateOn(*plugin, viewOf(scene, {640, 360}, 20, 10, 0));
  EXPECT_NEAR(before.xPx, 20.0, 0.5);
  // The camera now delivers twice the size: one zero frame re-captures the reference...
  cv::Mat bigScene;
  cv::resize(scene, bigScene, {}, 2.0, 2.0, cv::INTER_LINEAR);
  const Transform reseed = updateOn(*plugin, viewOf(bigScene, {1280, 720}, 40, 20, 0));
  EXPECT_EQ(lastReason(*plugin), "lazy-init-or-reseed");
  EXPECT_EQ(reseed.xPx, 0.0);
  // ...then the kept motion is published in pixels of the new size, the same fraction.
  const Transform after = updateOn(*plugin, viewOf(bigScene, {1280, 720}, 40, 20, 0));
  EXPECT_NEAR(after.xPx, 40.0, 1.0);
  EXPECT_NEAR(after.x, before.x, 0.002);
  EXPECT_NEAR(after.y, before.y, 0.002);
}

// A change of the processing size loses no step: frame k, on which the controller decides it,
// becomes the reference at the new size, so frame k+1 is measured against it. A size set by a
// configuration between frames waits for the next frame, which is measured at the old size.
TEST(Frames, ProcessingSizeChangesKeepEveryStep) {
  const cv::Mat scene = texture(1400, 1000, 14);
  const cv::Size size(640, 360);
  {
    auto plugin =
        createStabiliser(R"({"recenter": {"enabled": false}, "debug": {"enable_debug": true}})");
    testing::internal::CaptureStdout();
    initOn(*plugin, viewOf(scene, size, 0, 0, 0), nullptr);
    updateOn(*plugin, viewOf(scene, size, 2, 0, 0));
    // Frame k: a 25 px jump of the output is a bad frame: the scale goes to the maximum.
    const Transform k = updateOn(*plugin, viewOf(scene, size, 27, 0, 0));
    EXPECT_NEAR(k.xPx, 27.0, 0.5);
    std::fflush(stdout);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("adaptive_resize: inst="), std::string::npos);
    EXPECT_NE(log.find("to=512x288(80.0%)"), std::string::npos) << log;
    EXPECT_NE(log.find("prev reseeded after adaptive resize: this frame at 512x288"),
              std::string::npos);
    // Frames k+1 and k+2 are measured at 80 %.
    const Transform next = updateOn(*plugin, viewOf(scene, size, 30, 0, 0));
    EXPECT_EQ(lastReason(*plugin), "ok");
    EXPECT_NEAR(next.xPx, 30.0, 0.5);
    EXPECT_NEAR(updateOn(*plugin, viewOf(scene, size, 33, 0, 0)).xPx, 33.0, 0.5);
  }
  {
    auto plugin = createStabiliser(
        R"({"recenter": {"enabled": false}, "preprocess": {"adaptive_resize": {"enabled": false}}})");
    initOn(*plugin, viewOf(scene, size, 0, 0, 0), nullptr);
    EXPECT_NEAR(updateOn(*plugin, viewOf(scene, size, 4, 0, 0)).xPx, 4.0, 0.5);
    plugin->setConfig(R"({"preprocess": {"resize": {"scale_percent": 60}}})");
    EXPECT_NEAR(updateOn(*plugin, viewOf(scene, size, 9, 0, 0)).xPx, 9.0, 0.5);
    EXPECT_EQ(lastReason(*plugin), "ok");
    EXPECT_NEAR(updateOn(*plugin, viewOf(scene, size, 15, 0, 0)).xPx, 15.0, 0.5);
    EXPECT_EQ(lastReason(*plugin), "ok");
  }
}

TEST(Frames, AFailingEstimatorPassKeepsTheInstance) {
  // A fixed scale: the failed pass is a bad frame, which would otherwise resize and hold.
  auto plugin = createStabiliser(
      R"({"recenter": {"enabled": false}, "preprocess": {"adaptive_resize": {"enabled": false}}})");
  const cv::Mat scene = texture(1400, 1000, 15);
  const cv::Size size(640, 360);
  initOn(*plugin, viewOf(scene, size, 0, 0, 0), nullptr);
  const Transform before = updateOn(*plugin, viewOf(scene, size, 8, 0, 0));
  using FailFn = bool (*)(IAlgoPlugin*);
  const auto fail =
      algo_plugin_testing::pluginSymbol<FailFn>(*plugin, "simple_stab_test_fail_next_pass");
  ASSERT_NE(fail, nullptr);
  ASSERT_TRUE(fail(plugin.get()));
  // The failed pass publishes the kept correction (identity step), and the next one measures.
  bool ok = false;
  const Transform failed =
      transformOf(plugin->update({pictureFromLuma(viewOf(scene, size, 12, 0, 0))}, &ok));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(plugin->isAlive());
  EXPECT_EQ(lastReason(*plugin), "ok");
  EXPECT_NEAR(failed.xPx, before.xPx, 1e-9);
  // The failed frame became the reference: its own motion is lost, the next step is measured.
  const Transform next = updateOn(*plugin, viewOf(scene, size, 16, 0, 0));
  EXPECT_NEAR(next.xPx, before.xPx + 4.0, 0.5);
}

// A failed image allocation ends the frame early with zero; the next frame allocates again and
// captures the reference.
TEST(Frames, AFailedImageAllocationEndsTheFrameEarly) {
  auto plugin = createStabiliser(R"({"recenter": {"enabled": false}})");
  const cv::Mat scene = texture(1400, 1000, 16);
  initOn(*plugin, viewOf(scene, {640, 360}, 0, 0, 0), nullptr);
  EXPECT_NEAR(updateOn(*plugin, viewOf(scene, {640, 360}, 6, 0, 0)).xPx, 6.0, 0.5);
  using ArmFn = void (*)();
  const auto arm =
      algo_plugin_testing::pluginSymbol<ArmFn>(*plugin, "simple_stab_test_fail_next_allocation");
  ASSERT_NE(arm, nullptr);
  // Same size: nothing is allocated, the frame is measured.
  arm();
  EXPECT_NEAR(updateOn(*plugin, viewOf(scene, {640, 360}, 9, 0, 0)).xPx, 9.0, 0.5);
  EXPECT_EQ(lastReason(*plugin), "ok");
  // A new source size needs new images: the armed failure hits them.
  const Transform failed = updateOn(*plugin, viewOf(scene, {800, 450}, 9, 0, 0));
  EXPECT_EQ(lastReason(*plugin), "early-preproc-buffer");
  EXPECT_EQ(failed.x, 0.0);
  EXPECT_EQ(failed.rot, 0.0);
  EXPECT_TRUE(plugin->isAlive());
  updateOn(*plugin, viewOf(scene, {800, 450}, 9, 0, 0));
  EXPECT_EQ(lastReason(*plugin), "lazy-init-or-reseed");
  const Transform next = updateOn(*plugin, viewOf(scene, {800, 450}, 12, 0, 0));
  EXPECT_EQ(lastReason(*plugin), "ok");
  // The kept 9 px follow the new width (x 800/640), plus the 3 px measured since the reseed.
  EXPECT_NEAR(next.xPx, 9.0 * 800 / 640 + 3.0, 0.5);
}

// The inliers of a frame are tracked again on the next one: points are selected once for a steady
// scene; with the segmentation track image the points come from its marked areas and the motion
// is still measured.
TEST(Frames, TrackPointsAreReusedAndSegmentationSelects) {
  const cv::Mat scene = texture(1400, 1000, 17);
  const cv::Size size(640, 360);
  for (const bool segmentation : {false, true}) {
    const std::string config =
        std::string(R"({"recenter": {"enabled": false}, "debug": {"enable_debug": true}, )") +
        R"("preprocess": {"adaptive_resize": {"enabled": false}, "enable_segmentation": )" +
        (segmentation ? "true" : "false") + "}}";
    auto plugin = createStabiliser(config);
    testing::internal::CaptureStdout();
    initOn(*plugin, viewOf(scene, size, 0, 0, 0), nullptr);
    Transform t;
    for (int k = 1; k <= 8; ++k) t = updateOn(*plugin, viewOf(scene, size, 1.5 * k, -1.0 * k, 0));
    std::fflush(stdout);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NEAR(t.xPx, 12.0, 0.5) << segmentation;
    EXPECT_NEAR(t.yPx, -8.0, 0.5) << segmentation;
    size_t selections = 0;
    for (size_t at = log.find("track_points_selected:"); at != std::string::npos;
         at = log.find("track_points_selected:", at + 1)) {
      ++selections;
    }
    EXPECT_EQ(selections, 1u) << segmentation;
    EXPECT_NE(log.find(segmentation ? "segmentation_mode=1" : "segmentation_mode=0"),
              std::string::npos);
    EXPECT_NE(log.find("timing_gpu: preproc="), std::string::npos);
  }
}

std::string transformJson(const Transform& t) {
  char text[256];
  std::snprintf(
      text, sizeof text,
      R"({"translation_x": %.17g, "translation_y": %.17g, "rotation_deg": %.17g, )"
      R"("translation_x_px": %.17g, "translation_y_px": %.17g, "translation_unit": "%s"})",
      t.x, t.y, t.rot, t.xPx, t.yPx, t.unit.c_str());
  return text;
}

// The stabiliser's payload handed to the real warp plugin puts the content back in place.
TEST(EndToEnd, TheWarpUndoesTheMeasuredMotion) {
  using namespace render_plugin_testing;
  RenderTools tools;
  auto warp = loadRenderPlugin("simple_warp", "SimpleWarpPlugin", tools);
  const cv::Mat scene = texture(1000, 800, 21);
  const cv::Size size(640, 480);
  const cv::Mat reference = viewOf(scene, size, 0, 0, 0);
  struct Case {
    const char* name;
    double tx, ty, ccw;
  };
  for (const Case& c : std::vector<Case>{{"shift and clockwise turn", 24, -10, -2},
                                         {"counter-clockwise turn", 0, 0, 3},
                                         {"shift", -15, 9, 0}}) {
    auto stab = createStabiliser(kNoRecenter);
    initOn(*stab, reference, nullptr);
    const cv::Mat moved = viewOf(scene, size, c.tx, c.ty, c.ccw);
    const Transform t = updateOn(*stab, moved);
    if (c.tx == 24) {
      // The numbers of the warp's own convention test.
      EXPECT_NEAR(t.x, 24.0 / size.width, 0.5 / size.width);
      EXPECT_NEAR(t.y, -10.0 / size.height, 0.5 / size.height);
      EXPECT_NEAR(t.rot, 2.0, 0.1);
    }
    FrameFixture frame(pictureFromLuma(moved));
    frame.addPayload("transformation.v1", stab->getUuid(), transformJson(t));
    warp->render(frame.ctx());
    const cv::Mat back = lumaOf(*frame.finish());
    EXPECT_LT(residualPx(reference, back), 0.5) << c.name;
    EXPECT_GT(residualPx(reference, moved), 4.0) << c.name;
  }
}

// A camera shaking by known rigid motions about its centre over a textured scene, 30 fps.
struct Shake {
  double amp = 37.0, rotAmp = 1.5;
  double tx(double t) const {
    return amp * (0.45 * std::sin(2 * M_PI * 1.3 * t) + 0.3 * std::sin(2 * M_PI * 0.9 * t + 1) +
                  0.15 * std::sin(2 * M_PI * 0.7 * t + 2) + 0.1 * std::sin(2 * M_PI * 7 * t));
  }
  double ty(double t) const { return 0.6 * tx(t + 0.37); }
  double rot(double t) const { return rotAmp * std::sin(2 * M_PI * 0.9 * t + 0.5); }
};

struct ShakeRun {
  double meanInput = 0.0;
  double meanResidual = 0.0;
  double maxResidual = 0.0;
};

// `then` is applied after `config`, as a second stored configuration would be.
template <typename Motion>
ShakeRun runShake(const std::string& config, int frames, Motion motion,
                  cv::Size size = cv::Size(1920, 1080), const std::string& then = "") {
  const cv::Mat scene = texture(2600, 1600, 31);
  auto plugin = createStabiliser(config);
  if (!then.empty()) plugin->setConfig(then);
  const cv::Mat first = viewOf(scene, size, 0, 0, 0);
  bool ok = false;
  initOn(*plugin, first, &ok);
  EXPECT_TRUE(ok);
  ShakeRun run;
  for (int k = 1; k < frames; ++k) {
    double tx = 0, ty = 0, ccw = 0;
    motion(k, tx, ty, ccw);
    const cv::Mat frame = viewOf(scene, size, tx, ty, ccw);
    const Transform t = updateOn(*plugin, frame);
    const double residual = residualPx(first, applied(frame, t));
    run.meanInput += residualPx(first, frame);
    run.meanResidual += residual;
    run.maxResidual = std::max(run.maxResidual, residual);
  }
  run.meanInput /= frames - 1;
  run.meanResidual /= frames - 1;
  return run;
}

// The slow shake relative to the first frame.
auto slowShake(const Shake& shake) {
  return [shake](int k, double& tx, double& ty, double& ccw) {
    const double t = k / 30.0;
    tx = shake.tx(t) - shake.tx(0);
    ty = shake.ty(t) - shake.ty(0);
    ccw = shake.rot(t) - shake.rot(0);
  };
}

// Random per-frame jitter of +-`px` and +-1 degree.
auto jitterOf(cv::RNG& rng, double px) {
  return [&rng, px](int, double& tx, double& ty, double& ccw) {
    tx = rng.uniform(-px, px);
    ty = rng.uniform(-px, px);
    ccw = rng.uniform(-1.0, 1.0);
  };
}

TEST(Shake, RecenteringOffHoldsTheFirstFrame) {
  const ShakeRun run = runShake(kNoRecenter, 90, slowShake(Shake{}));
  std::printf("shake, recentering off: input %.2f px, residual mean %.3f max %.3f px\n",
              run.meanInput, run.meanResidual, run.maxResidual);
  EXPECT_LT(run.maxResidual, 1.5);
}

// The recenter leak is a high-pass: it removes per-frame jitter, but lets a good part of a slow
// (0.7 to 1.3 Hz) shake through as the picture drifts back towards the camera's pointing. The
// leak law alone, fed the exact motion, leaves 64 % of this shake: the bar is the law's, not the
// estimator's.
TEST(Shake, DefaultsReduceTheMotion) {
  const ShakeRun smooth = runShake("", 90, slowShake(Shake{}));
  cv::RNG fixedRng(77), adaptiveRng(77);
  // The controller moves processing to 80 % on the first jump and stays there for the run: a
  // stabiliser kept at 80 % from the start is the residual a correct one reaches on this input.
  const ShakeRun fixedScale = runShake(
      R"({"preprocess": {"resize": {"scale_percent": 80}, "adaptive_resize": {"enabled": false}}})",
      60, jitterOf(fixedRng, 12.0));
  const ShakeRun adaptive = runShake("", 60, jitterOf(adaptiveRng, 12.0));
  std::printf(
      "defaults: shake input %.2f residual %.2f px; jitter input %.2f residual %.2f px "
      "with the controller, %.2f px at a fixed 80 %%\n",
      smooth.meanInput, smooth.meanResidual, adaptive.meanInput, adaptive.meanResidual,
      fixedScale.meanResidual);
  EXPECT_LE(smooth.meanResidual, 0.7 * smooth.meanInput);
  EXPECT_LE(fixedScale.meanResidual, 0.1 * fixedScale.meanInput);
  // The scale change loses no step: the controller's run is as good as the fixed one.
  EXPECT_LE(adaptive.meanResidual, 1.5 * fixedScale.meanResidual + 0.25);
}

// Every key of `config` is one `schema` declares (through its "properties"), of the declared
// type, within the declared bounds and among the declared values; `path` names the place in
// failure messages.
void expectDeclared(const SwJsonObject& config, const SwJsonObject& schema,
                    const std::string& path) {
  const SwJsonObject& properties = schema["properties"].toObject();
  for (const auto& [key, value] : config) {
    const std::string where = path + key;
    if (!properties.contains(key)) {
      ADD_FAILURE() << where << " is not a setting";
      continue;
    }
    const SwJsonObject& declared = properties[key].toObject();
    const std::string type = declared["type"].toString();
    if (value.isObject()) {
      EXPECT_EQ(type, "object") << where;
      expectDeclared(value.toObject(), declared, where + ".");
      continue;
    }
    if (declared.contains("enum")) {
      bool listed = false;
      for (const SwJsonValue& allowed : declared["enum"].toArray()) {
        const bool numbers =
            (allowed.isInteger() || allowed.isDouble()) && (value.isInteger() || value.isDouble());
        listed = listed || (numbers ? allowed.toDouble() == value.toDouble()
                                    : allowed.toString() == value.toString());
      }
      EXPECT_TRUE(listed) << where << " = " << value.toString() << " is not a declared value";
    }
    if (type == "boolean" || type == "string") {
      EXPECT_TRUE(type == "boolean" ? value.isBool() : value.isString()) << where;
      continue;
    }
    ASSERT_TRUE(type == "integer" || type == "number") << where << " is a " << type;
    EXPECT_TRUE(value.isInteger() || (type == "number" && value.isDouble())) << where;
    if (declared.contains("minimum")) {
      EXPECT_GE(value.toDouble(), declared["minimum"].toDouble()) << where;
    }
    if (declared.contains("maximum")) {
      EXPECT_LE(value.toDouble(), declared["maximum"].toDouble()) << where;
    }
  }
}

SwJsonObject objectOf(const std::string& text) {
  SwJsonDocument doc;
  SwString error;
  if (!doc.loadFromJson(SwString(text), error) || !doc.root().isObject()) {
    ADD_FAILURE() << "not a JSON object: " << text;
    return {};
  }
  return doc.root().toObject();
}

// The settings camera 1's algorithm manager stores for the stabiliser (chosen to cost less per
// frame): each one a declared setting of its type within its bounds, and on camera 1's picture
// size as good as the code defaults on the slow shake (recentering off, so
// that the estimator's error shows) and on random jitter (recentering and the resize controller
// as deployed).
TEST(Shake, TheDeployedSettingsAreValidAndHoldTheResidual) {
  const std::string deployed = deployedStabiliserConfig();
  ASSERT_NE(deployed, "{}") << "camera 1 stores no stabiliser settings";
  const SwJsonObject config = objectOf(deployed);
  expectDeclared(config, objectOf(simple_stab::configSchema()), "");

  const cv::Size size(1280, 720);
  const auto slow = slowShake(Shake{25.0, 1.5});
  const ShakeRun slowDefaults = runShake("", 90, slow, size, kNoRecenter);
  const ShakeRun slowDeployed = runShake(deployed, 90, slow, size, kNoRecenter);
  cv::RNG defaultsRng(91), deployedRng(91);
  const ShakeRun jitterDefaults = runShake("", 60, jitterOf(defaultsRng, 8.0), size);
  const ShakeRun jitterDeployed = runShake(deployed, 60, jitterOf(deployedRng, 8.0), size);
  std::printf(
      "deployed settings at 1280x720: slow shake (recentering off) input %.2f px, "
      "residual %.3f (max %.3f) against %.3f (max %.3f) with the defaults; jitter input "
      "%.2f px, residual %.3f against %.3f\n",
      slowDeployed.meanInput, slowDeployed.meanResidual, slowDeployed.maxResidual,
      slowDefaults.meanResidual, slowDefaults.maxResidual, jitterDeployed.meanInput,
      jitterDeployed.meanResidual, jitterDefaults.meanResidual);
  EXPECT_LT(slowDeployed.maxResidual, 1.5);
  EXPECT_LE(slowDeployed.meanResidual, 1.1 * slowDefaults.meanResidual + 0.02);
  EXPECT_LE(jitterDeployed.meanResidual, 1.1 * jitterDefaults.meanResidual + 0.02);
}

}  // namespace
