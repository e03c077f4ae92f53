// SimpleStabAlgo's debug output through the catalogue: what one frame explains and in which
// order, frames without a measurement, log_every, the vibration summaries and silence with
// debug off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AlgoPluginTesting.hpp"
#include "StabTestSupport.hpp"

namespace {

using namespace stab_test;

constexpr char kTag[] = "[AlgoPlugin INFO] [SimpleStabAlgo] ";

// Standard output written while `run` runs, split into lines.
std::vector<std::string> outputOf(const std::function<void()>& run) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  run();
  std::fflush(stdout);
  std::istringstream text(testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// Lines whose message starts with `start`.
std::vector<std::string> linesStarting(const std::vector<std::string>& lines,
                                       const std::string& start) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.rfind(kTag + start, 0) == 0) out.push_back(line.substr(sizeof kTag - 1));
  }
  return out;
}

struct Camera {
  cv::Mat scene = texture(1000, 800, 21);
  cv::Size size{480, 320};
  cv::Mat frame(double tx, double ty = 0, double ccw = 0) const {
    return viewOf(scene, size, tx, ty, ccw);
  }
};

void feed(IAlgoPlugin& plugin, const cv::Mat& luma) {
  bool ok = false;
  plugin.update({pictureFromLuma(luma)}, &ok);
}

TEST(Diagnostics, AFullFrameExplainsItselfInOrder) {
  const Camera cam;
  auto plugin = createStabiliser(R"({"debug": {"enable_debug": true}})");
  bool ok = false;
  plugin->init({pictureFromLuma(cam.frame(0))}, BBox{}, &ok);
  ASSERT_TRUE(ok);
  const auto lines = outputOf([&] { feed(*plugin, cam.frame(6, -3)); });
  const std::string inst = plugin->getUuid();
  const std::vector<std::string> order = {
      "track_points_selected: selected=",
      "timing_gpu: preproc=",
      "scene_diag: inst=" + inst + " reason=ok frame=1 raw=480x320 proc=192x128 ",
      "scene_diag_rejects: ",
      "scene_diag_flow_model: inlier_flow(n=",
      "scene_diag_temporal_delta: inst=" + inst + " checked=1 ",
      "scene_diag_cause: inst=" + inst + " root=",
      "scene_diag_filter: measured_step(dx=",
      "scene_diag_filter_cause: inst=" + inst + " root=motion_passthrough ",
      "scene_diag_recenter: enabled=1 ",
      "scene_diag_cap: disabled ",
      "STATE Tcum(orig): ",
      "scene_diag_output: anti_vib=disabled ",
      "scene_diag_output_cause: inst=" + inst + " root=output_passed ",
      "scene_diag_output_delta: inst=" + inst + " ready=0 ",
      "timing_reg_detail: reg_gpu=",
      "update(ok): LUMA_VIEW=",
      "timing_other_detail: other=",
  };
  ASSERT_EQ(lines.size(), order.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(kTag + order[i], 0), 0u)
        << "expected " << order[i] << "\ngot " << lines[i];
  }
  // The pass was timed: optical flow and fit show in the registration time.
  double reg = -1;
  ASSERT_EQ(std::sscanf(linesStarting(lines, "timing_reg_detail:")[0].c_str(),
                        "timing_reg_detail: reg_gpu=%lf", &reg),
            1);
  EXPECT_GT(reg, 0.0);
}

// The number after "<key>=" in `line` (the key preceded by a blank or a parenthesis).
double numberAfter(const std::string& line, const std::string& key) {
  for (size_t at = line.find(key + "="); at != std::string::npos;
       at = line.find(key + "=", at + 1)) {
    if (at > 0 && (line[at - 1] == ' ' || line[at - 1] == '(')) {
      return std::strtod(line.c_str() + at + key.size() + 1, nullptr);
    }
  }
  ADD_FAILURE() << key << " not in " << line;
  return -1;
}

// A frame with outliers: the estimator's own counters reach the frame's lines. One block of the
// picture is replaced by unrelated texture (its tracks fail the optical-flow error gate), another
// moves on its own (its tracks pass the gate but disagree with the model).
TEST(Diagnostics, TheFrameLinesCarryTheEstimatorsCounters) {
  const Camera cam;
  auto plugin = createStabiliser(R"({"debug": {"enable_debug": true}, )"
                                 R"("preprocess": {"adaptive_resize": {"enabled": false}}})");
  bool ok = false;
  plugin->init({pictureFromLuma(cam.frame(0))}, BBox{}, &ok);
  ASSERT_TRUE(ok);
  cv::Mat frame = cam.frame(6, -3).clone();
  const cv::Rect replaced(20, 20, 200, 150), moved(260, 150, 200, 150);
  texture(replaced.width, replaced.height, 77).copyTo(frame(replaced));
  cam.frame(16, 3)(moved).copyTo(frame(moved));
  const auto lines = outputOf([&] { feed(*plugin, frame); });

  const auto scene = linesStarting(lines, "scene_diag:");
  ASSERT_EQ(scene.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(scene[0].find(" reason=ok "), std::string::npos) << scene[0];
  // The first pass checks forward-backward (the inlier fraction starts below 0.55).
  EXPECT_NE(scene[0].find(" do=1 "), std::string::npos) << scene[0];

  const auto rejects = linesStarting(lines, "scene_diag_rejects:");
  ASSERT_EQ(rejects.size(), 1u);
  const std::string& r = rejects[0];
  const double nTrack = numberAfter(scene[0], "nTrack");
  const double valid = numberAfter(scene[0], "valid");
  const double rejectedByCause = numberAfter(r, "fwd_status") + numberAfter(r, "lk_error") +
                                 numberAfter(r, "nonfinite") + numberAfter(r, "bwd_status") +
                                 numberAfter(r, "fb_error") + numberAfter(r, "overflow");
  EXPECT_GT(numberAfter(r, "lk_error"), 0) << r;
  // Every track is either valid or counted once under the cause that dropped it.
  EXPECT_EQ(valid + rejectedByCause, nTrack) << scene[0] << "\n" << r;
  EXPECT_GT(numberAfter(r, "avg_lk_err"), 0) << r;
  EXPECT_EQ(numberAfter(r, "n"), nTrack) << r;  // every track was observed
  EXPECT_GT(numberAfter(r, "mean"), 0) << r;
  EXPECT_GT(numberAfter(r, "sigma"), 0) << r;
  EXPECT_GT(numberAfter(r, "avg_fb_err"), 0) << r;

  const auto flow = linesStarting(lines, "scene_diag_flow_model:");
  ASSERT_EQ(flow.size(), 1u);
  const size_t rejectedAt = flow[0].find("rejected_flow(");
  ASSERT_NE(rejectedAt, std::string::npos);
  const std::string rejectedFlow = flow[0].substr(rejectedAt);
  EXPECT_GT(numberAfter(rejectedFlow, "n"), 0) << flow[0];
  EXPECT_GT(numberAfter(rejectedFlow, "rms"), 1.0) << flow[0];  // the moving block's 4 px
  EXPECT_GT(numberAfter(flow[0], "n"), 0) << flow[0];           // inliers

  // The estimator's checks: an accepted measurement reports its temporal delta.
  const auto temporal = linesStarting(lines, "scene_diag_temporal_delta:");
  ASSERT_EQ(temporal.size(), 1u);
  EXPECT_GT(numberAfter(temporal[0], "valid_ratio"), 0) << temporal[0];
  EXPECT_LT(numberAfter(temporal[0], "valid_ratio"), 1) << temporal[0];
  const auto cause = linesStarting(lines, "scene_diag_cause:");
  ASSERT_EQ(cause.size(), 1u);
  EXPECT_LT(numberAfter(cause[0], "valid_ratio"), 1) << cause[0];
  EXPECT_GT(numberAfter(cause[0], "mean"), 0) << cause[0];
}

TEST(Diagnostics, FramesWithoutAMeasurement) {
  const Camera cam;
  // More inliers required than the grid can give: the estimator never runs.
  auto plugin = createStabiliser(
      R"({"debug": {"enable_debug": true}, "algo": {"ransac": {"min_inliers": 1000}}})");
  bool ok = false;
  plugin->init({pictureFromLuma(cam.frame(0))}, BBox{}, &ok);
  auto lines = outputOf([&] { feed(*plugin, cam.frame(4)); });
  ASSERT_EQ(linesStarting(lines, "scene_diag:").size(), 1u);
  EXPECT_NE(linesStarting(lines, "scene_diag:")[0].find(" reason=not_enough_track_points "),
            std::string::npos);
  for (const char* absent :
       {"scene_diag_rejects", "scene_diag_flow_model", "scene_diag_motion_sanity",
        "scene_diag_temporal_delta", "scene_diag_cuda"}) {
    EXPECT_TRUE(linesStarting(lines, absent).empty()) << absent;
  }
  ASSERT_EQ(linesStarting(lines, "scene_diag_cause:").size(), 1u);
  EXPECT_NE(linesStarting(lines, "scene_diag_cause:")[0].find(
                " root=not_enough_grid_points action=lower grid_step_px or min_inliers "),
            std::string::npos);

  // A pass that fails reports its error and its cause; the instance goes on.
  // A fixed scale: the failed pass is a bad frame that would otherwise hold a resize.
  auto failing = createStabiliser(R"({"debug": {"enable_debug": true}, )"
                                  R"("preprocess": {"adaptive_resize": {"enabled": false}}})");
  failing->init({pictureFromLuma(cam.frame(0))}, BBox{}, &ok);
  using FailFn = bool (*)(IAlgoPlugin*);
  const auto fail =
      algo_plugin_testing::pluginSymbol<FailFn>(*failing, "simple_stab_test_fail_next_pass");
  ASSERT_NE(fail, nullptr);
  ASSERT_TRUE(fail(failing.get()));
  lines = outputOf([&] { feed(*failing, cam.frame(4)); });
  ASSERT_EQ(linesStarting(lines, "scene_diag_cuda:").size(), 1u);
  EXPECT_EQ(linesStarting(lines, "scene_diag_cuda:")[0],
            "scene_diag_cuda: launch=injected estimator failure copy=no error sync=no error");
  EXPECT_NE(linesStarting(lines, "scene_diag_cause:")[0].find(" root=cuda_estimator_failed "),
            std::string::npos);
  EXPECT_TRUE(failing->isAlive());

  // A frame that only re-captures the reference prints its summary; one without a picture
  // only its error line.
  lines = outputOf([&] {
    feed(*failing, viewOf(cam.scene, {320, 240}, 0, 0, 0));
    bool unused = false;
    failing->update({}, &unused);
  });
  EXPECT_EQ(linesStarting(lines, "update(lazy-init-or-reseed): LUMA_VIEW=").size(), 1u);
  EXPECT_EQ(linesStarting(lines, "update(VP): nullptr").size(), 1u);
  EXPECT_TRUE(linesStarting(lines, "scene_diag:").empty());
  EXPECT_EQ(linesStarting(lines, "update(").size(), 2u);
}

TEST(Diagnostics, LogEveryThinsThePerFrameLines) {
  const Camera cam;
  auto plugin = createStabiliser(R"({"debug": {"enable_debug": true, "log_every": 3}, )"
                                 R"("preprocess": {"adaptive_resize": {"enabled": false}}})");
  bool ok = false;
  plugin->init({pictureFromLuma(cam.frame(0))}, BBox{}, &ok);
  const auto lines = outputOf([&] {
    for (int k = 1; k <= 7; ++k) feed(*plugin, cam.frame(k));
  });
  EXPECT_EQ(linesStarting(lines, "scene_diag: ").size(), 3u);  // frames 1, 4, 7
  EXPECT_EQ(linesStarting(lines, "update(ok)").size(), 3u);
  EXPECT_EQ(linesStarting(lines, "STATE Tcum").size(), 3u);
}

TEST(Diagnostics, VibrationSummariesWhileFrequencyAnalysisIsOn) {
  const Camera cam;
  auto plugin =
      createStabiliser(R"({"debug": {"enable_debug": true, "log_every": 1000,)"
                       R"( "frequency": {"enabled": true, "recompute_period_s": 0.05}}})");
  bool ok = false;
  plugin->init({pictureFromLuma(cam.frame(0))}, BBox{}, &ok);
  const std::string inst = plugin->getUuid();
  // Sample times are the frames' wall-clock times: pace the frames so the window spans more
  // than the shortest analysable span.
  auto run = [&](int frames) {
    return outputOf([&] {
      for (int k = 1; k <= frames; ++k) {
        feed(*plugin, cam.frame(3 * std::sin(k * 0.7), 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
      }
    });
  };
  auto vib = linesStarting(run(24), "stab_vib: ");
  ASSERT_FALSE(vib.empty());
  EXPECT_EQ(vib.back().rfind("stab_vib: inst=" + inst + " valid=1 samples=", 0), 0u) << vib.back();
  EXPECT_NE(vib.back().find(" model{dx="), std::string::npos);
  EXPECT_NE(vib.back().find(" output_bands(px=slow["), std::string::npos);
  // Switched off: no more summaries.
  plugin->setConfig(R"({"debug": {"frequency": {"enabled": false}}})");
  EXPECT_TRUE(linesStarting(run(12), "stab_vib: ").empty());
}

TEST(Diagnostics, EveryConfigurationEndsWithTheSettingsInEffect) {
  const Camera cam;
  std::shared_ptr<IAlgoPlugin> plugin;
  auto lines = outputOf([&] { plugin = createStabiliser(R"({"debug": {"enable_debug": true}})"); });
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            std::string(kTag) +
                "cfg: resize(current=340x200 40.0%,range=40.0-80.0%,adaptive=on) | "
                "segmentation=off | motion=rot_plus_trans | grid(step=20,max=480) "
                "LK(win=21x21,lvl=2,it=15) | filters(fb=0.75px,lkErrBase=20.00,adaptive=on,"
                "fbPeriod=4) RANSAC(reproj=3.00px,conf=0.99500,minInl=24,maxPts=800) | "
                "recenter(on,start=10.0px,response=35.0px,maxAlpha=0.550,rotAlpha=0.040) | "
                "frequency(enabled=off,recompute=0.50s) | OUT(sign tx=-1,ty=-1,rot=+1)");

  // On a 480x320 source a new scale moves the processing size, which is reported before the
  // summary; the other groups follow their settings.
  bool ok = true;
  lines = outputOf([&] { plugin->init({}, BBox{}, &ok); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(lines, std::vector<std::string>{std::string(kTag) + "init(VP): nullptr"});
  lines = outputOf([&] { plugin->init({pictureFromLuma(cam.frame(0))}, BBox{}, &ok); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(lines,
            std::vector<std::string>{std::string(kTag) + "init(VP) OK: raw=480x320, proc=192x128"});
  lines = outputOf([&] {
    plugin->setConfig(
        R"({"preprocess": {"enable_segmentation": true, "resize": {"scale_percent": 60},)"
        R"( "adaptive_resize": {"enabled": false}}, "motion": {"mode": "translation"},)"
        R"( "algo": {"features": {"grid_step_px": 16, "grid_max_points": 300},)"
        R"( "lk": {"win": {"w": 15, "h": 11}, "levels": 3, "max_iters": 20},)"
        R"( "filters": {"fb_thresh_px": 1.25, "fb_check_period": 2},)"
        R"( "ransac": {"reproj_error_px": 2.5, "confidence": 0.99, "min_inliers": 30,)"
        R"( "max_points": 600}},)"
        R"( "recenter": {"enabled": false, "start_px": 4, "response_px": 20,)"
        R"( "max_alpha": 0.3, "rot_alpha": 0.02},)"
        R"( "output": {"sign_tx": 1, "sign_ty": -1, "sign_rot": -1},)"
        R"( "debug": {"frequency": {"enabled": true, "recompute_period_s": 1.5}}})");
  });
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], std::string(kTag) +
                          "setConfig(): preprocess.resize/adaptive -> current=288x192 "
                          "scale=60.0% range=60.0-80.0% down_step=5.0% adaptive=off");
  EXPECT_EQ(lines[1],
            std::string(kTag) +
                "cfg: resize(current=288x192 60.0%,range=60.0-80.0%,adaptive=off) | "
                "segmentation=on | motion=translation | grid(step=16,max=300) "
                "LK(win=15x11,lvl=3,it=20) | filters(fb=1.25px,lkErrBase=20.00,adaptive=on,"
                "fbPeriod=2) RANSAC(reproj=2.50px,conf=0.99000,minInl=30,maxPts=600) | "
                "recenter(off,start=4.0px,response=20.0px,maxAlpha=0.300,rotAlpha=0.020) | "
                "frequency(enabled=on,recompute=1.50s) | OUT(sign tx=+1,ty=-1,rot=-1)");

  // Unreadable text changes nothing and is reported without a summary.
  lines = outputOf([&] { plugin->setConfig("{bad"); });
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind(std::string(kTag) + "setConfig(): invalid JSON (", 0), 0u);
}

TEST(Diagnostics, DebugOffPrintsNothingEvenWithFrequencyAnalysis) {
  const Camera cam;
  auto plugin = createStabiliser(
      R"({"debug": {"frequency": {"enabled": true, "recompute_period_s": 0.05}}})");
  const auto lines = outputOf([&] {
    bool ok = false;
    plugin->init({pictureFromLuma(cam.frame(0))}, BBox{}, &ok);
    // A new processing size and a valid configuration: both would explain themselves with debug.
    plugin->setConfig(R"({"preprocess": {"resize": {"scale_percent": 60}}})");
    for (int k = 1; k <= 12; ++k) {
      feed(*plugin, cam.frame(k % 2 ? 30 : 0, 0));  // jumps that move the resize controller
      std::this_thread::sleep_for(std::chrono::milliseconds(6));
    }
    feed(*plugin, viewOf(cam.scene, {320, 240}, 0, 0, 0));
    bool unused = false;
    plugin->update({}, &unused);
  });
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

}  // namespace
