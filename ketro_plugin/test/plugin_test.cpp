// KetroAlgo as the algorithm manager drives it: the real library through the catalogue, the demo
// engine found in the package's model folder, pictures of coloured targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "KetroPluginTesting.hpp"
#include "SwJsonDocument.h"
#include "vision/VisionPicture.hpp"

namespace {

using ketro_test::Plugin;
using ketro_test::ScopedEnv;
using ketro_test::TempDir;
using namespace std::chrono_literals;

const cv::Size kFrame(960, 540);

size_t detectionCount(const std::vector<AlgoOutput>& outputs) {
  const auto boxes = ketro_test::detectionsOf(outputs);
  return boxes ? boxes->size() : 0u;
}

// The scores of the "detection.v1" detections.
std::vector<double> detectionScores(const std::vector<AlgoOutput>& outputs) {
  std::vector<double> scores;
  for (const AlgoOutput& output : outputs) {
    if (output.type != "detection.v1") continue;
    for (const AlgoValue& element : output.value.asObject().at(0).second.asArray())
      for (const auto& [key, value] : element.asObject())
        if (key == "score") scores.push_back(value.asDouble());
  }
  return scores;
}

std::string captureStdout(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

size_t countOf(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(KetroPlugin, SurfaceAndSchemas) {
  Plugin a;
  Plugin b;
  EXPECT_EQ(a->getName(), "KetroAlgo");
  EXPECT_TRUE(a->isDynamic());
  const auto decl = a->getOutputDeclarations();
  ASSERT_EQ(decl.size(), 2u);
  EXPECT_EQ(decl[0].type, "detection.v1");
  EXPECT_EQ(decl[0].count_a, 10u);
  EXPECT_EQ(decl[0].count_b, 30u);
  EXPECT_EQ(decl[1].type, "gimbal_preposition.v1");
  EXPECT_EQ(a->getUuid(), a->getUuid());
  EXPECT_NE(a->getUuid(), b->getUuid());
  EXPECT_GE(a->getUuid().size(), 4u);

  for (const std::string& text : {a->getConfigList(), a->getPropertyList()}) {
    ASSERT_EQ(text.rfind("\n{\n  \"", 0), 0u);
    SwJsonDocument doc;
    SwString error;
    EXPECT_TRUE(doc.loadFromJson(text, error) && doc.root().isObject()) << error;
  }
  const std::string schema = a->getConfigList();
  EXPECT_NE(schema.find("\"title\": \"KetroAlgo configuration\""), std::string::npos);
  EXPECT_NE(schema.find("        \"direct_init_center_tol_norm\": {\n          \"type\": "
                        "\"number\",\n          \"minimum\": 0.0,\n          \"maximum\": 0.5,\n"
                        "          \"default\": 0.10\n        }"),
            std::string::npos);
  EXPECT_NE(
      schema.find("\"min_score\": {\n          \"type\": \"number\",\n          "
                  "\"minimum\": 0.0,\n          \"maximum\": 1.0,\n          \"default\": 0.70"),
      std::string::npos);

  // A fresh instance: its report holds the defaults, in one compact line.
  const std::string line = a->property("");
  EXPECT_EQ(line.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(
      line.rfind("{\"init_generation\":0,\"init_worker_count\":0,\"last_init_stage\":\"idle\"", 0),
      0u);
  EXPECT_NE(line.find(",\"stats\":{\"update_calls\":0,\"track_ok\":0,\"track_low_score\":0,"
                      "\"track_exception\":0}}"),
            std::string::npos);
  EXPECT_EQ(a.status(), "idle");
  EXPECT_EQ(a.number("preposition_match_score"), -1.0);
}

TEST(KetroPlugin, ConfigurationKeysAndInvalidText) {
  Plugin p;
  p->setConfig(R"({"quality": {"min_score": 0.9, "max_low_score_frames": 7},
                   "overlays": {"score_timeout_threshold": 0.6},
                   "tracking": {"lock_confidence_frames": 5000, "reacquire_jump_ratio": "3.5"}})");
  EXPECT_NEAR(p.number("score_timeout_threshold"), 0.6, 1e-6);
  EXPECT_EQ(p.number("score_timeout_frames"), 7);
  EXPECT_EQ(p.number("tracking_lock_confidence_frames"), 1000);
  EXPECT_NEAR(p.number("tracking_reacquire_jump_ratio"), 3.5, 1e-6);
  p->setConfig(R"({"input": {"resize_scale": 0.1}})");
  EXPECT_NEAR(p.number("resize_scale"), 0.25, 1e-6);

  p->enableDebug(true);
  const std::string out = captureStdout([&] {
    p->setConfig(R"([{"quality": {"min_score": 0.1}}])");
    p->setConfig(R"({"quality": {"min_score": 0.1}} trailing)");
  });
  EXPECT_NEAR(p.number("score_timeout_threshold"), 0.6, 1e-6);
  EXPECT_NE(out.find("[AlgoPlugin INFO] [KetroAlgo] setConfig(): invalid JSON (Unexpected "
                     "characters at the end of JSON.)"),
            std::string::npos)
      << out;
}

TEST(KetroPlugin, InitValidatesTheDesignation) {
  Plugin p;
  bool ok = true;
  EXPECT_TRUE(p.init(nullptr, cv::Rect(10, 10, 20, 20), &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(p.status(), "init_fail_no_frame");
  EXPECT_EQ(p.text("last_init_stage"), "validate_input");
  EXPECT_EQ(p.text("init_phase"), "idle");
  EXPECT_EQ(p.number("init_generation"), 1);
  EXPECT_TRUE(p->isAlive());

  const auto pic = ketro_test::picture(ketro_test::background(kFrame, 1));
  EXPECT_TRUE(p.init(pic, cv::Rect(10, 10, 0, 5), &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(p.status(), "init_fail_invalid_roi");
  EXPECT_EQ(p.number("init_generation"), 2);
}

// Refused engine folders end the designation at once; nothing is loaded.
TEST(KetroPlugin, RefusedEngineFolders) {
  ScopedEnv env("KETRO_ENGINE_DIR", std::nullopt);
  const auto pic = ketro_test::picture(ketro_test::background(kFrame, 2));
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp", "absolute path not allowed"},
      {"models/../../etc", "'..' not allowed"},
      {"models/no_such_folder", ""},
  };
  for (const auto& [dir, reason] : cases) {
    Plugin p;
    p->setConfig("{\"model\": {\"engine_dir\": \"" + dir + "\"}}");
    bool ok = true;
    EXPECT_TRUE(p.init(pic, cv::Rect(100, 100, 40, 40), &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(p.status(), "init_fail_engine_dir");
    EXPECT_EQ(p.text("last_init_stage"), "resolve_engine_dir_failed");
    EXPECT_EQ(p.detail().rfind("Unable to resolve Ketro engine directory from '" + dir + "'", 0),
              0u);
    EXPECT_NE(p.detail().find(reason), std::string::npos) << p.detail();
    EXPECT_EQ(p.text("init_phase"), "idle");
  }
}

// The status texts keep every byte of what they quote: control characters are escaped in the
// property JSON, not replaced.
TEST(KetroPlugin, StatusTextsKeepControlCharacters) {
  ScopedEnv env("KETRO_ENGINE_DIR", std::nullopt);
  const auto pic = ketro_test::picture(ketro_test::background(kFrame, 2));
  Plugin p;
  p->setConfig(R"({"model": {"engine_dir": "models/odd\u0001\u001fname"}})");
  bool ok = true;
  EXPECT_TRUE(p.init(pic, cv::Rect(100, 100, 40, 40), &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_NE(p.detail().find("models/odd\x01\x1f"
                            "name"),
            std::string::npos)
      << p.detail();
}

// An engine file that does not load fails in the worker; the update that collects it ends the
// instance.
TEST(KetroPlugin, AFailedStartUpEndsTheInstance) {
  TempDir tmp;
  tmp.write("engines/bad.engine", "not an engine");
  ScopedEnv env("KETRO_ENGINE_DIR", (tmp.path() / "engines").string());
  Plugin p;
  const auto pic = ketro_test::picture(ketro_test::background(kFrame, 3));
  bool ok = false;
  p.init(pic, cv::Rect(100, 100, 40, 40), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.text("init_phase"), "warming_up");
  p.updateUntilInstalled(pic);
  EXPECT_EQ(p.text("last_init_stage"), "init_fail_tracker");
  EXPECT_EQ(p.status(), "update_skip_init_failed");
  EXPECT_EQ(p.detail().rfind("Failed to deserialize TensorRT engine: ", 0), 0u) << p.detail();
  EXPECT_EQ(p.text("init_phase"), "failed");
  EXPECT_FALSE(p->isAlive());
}

struct Scene {
  cv::Mat bg = ketro_test::background(kFrame, 11);
  cv::Rect2d target{500, 260, 60, 50};
  uint64_t seed = 1;
  std::shared_ptr<vision::VisionPicture> frame(bool visible = true) {
    return ketro_test::picture(ketro_test::scene(bg, visible ? target : cv::Rect2d(), seed++));
  }
};

// Start-up to tracking: init answers at once, frames are skipped while the worker builds the
// tracker, the installing update tracks, and the box follows the target.
TEST(KetroPlugin, WarmsUpInstallsAndTracks) {
  Plugin p;
  Scene s;
  bool ok = false;
  const auto out = p.init(s.frame(), cv::Rect(s.target), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(detectionCount(out), 0u);
  EXPECT_EQ(p.status(), "init_warmup_started");
  EXPECT_EQ(p.detail(), "preposition_disabled");
  EXPECT_EQ(p.number("tracker_input_width"), 960);

  const auto first = p.updateUntilInstalled(s.frame());
  EXPECT_EQ(p.status(), "track_ok");
  EXPECT_EQ(p.text("init_phase"), "ready");
  EXPECT_EQ(p.text("last_init_stage"), "worker_ready");
  EXPECT_EQ(detectionCount(first), 1u);
  EXPECT_NE(p.text("engine_dir").find("IA_engine/tracker/ketro_search288_fp16"), std::string::npos);

  for (int i = 0; i < 12; ++i) {
    s.target.x += 3.0;
    s.target.y -= 1.0;
    bool okUpdate = false;
    const auto o = p.update(s.frame(), &okUpdate);
    EXPECT_TRUE(okUpdate);
    const auto boxes = ketro_test::detectionsOf(o);
    ASSERT_TRUE(boxes && boxes->size() == 1u) << p.status();
    EXPECT_LT(
        ketro_test::distance(ketro_test::centreOf((*boxes)[0]), ketro_test::centreOf(s.target)),
        3.0)
        << "frame " << i;
    EXPECT_EQ(p.status(), "track_ok");
  }
  EXPECT_GT(p.number("score"), 0.9);
  EXPECT_EQ(p.number("init_worker_count"), 0);

  // An armed instance without a picture skips and keeps its states.
  const double okCount = p.properties()["stats"].toObject()["track_ok"].intValue();
  p.update(nullptr);
  EXPECT_EQ(p.status(), "update_skip_no_frame");
  EXPECT_EQ(p.properties()["stats"].toObject()["track_ok"].intValue(), okCount);

  // A picture of another size ends the instance.
  const auto other = ketro_test::picture(ketro_test::background(cv::Size(640, 360), 4));
  EXPECT_EQ(detectionCount(p.update(other)), 0u);
  EXPECT_EQ(p.status(), "update_fail_prepare_frame");
  EXPECT_EQ(p.detail(), "source_size_changed:640x360");
  EXPECT_FALSE(p->isAlive());
  p.update(s.frame());
  EXPECT_EQ(p.status(), "update_skip_dead");
}

// Visibility tables through the real network: each letter is a frame (V target visible, H
// hidden), with the status word and whether a detection is emitted.
TEST(KetroPlugin, ScoreStatesFollowVisibility) {
  struct Row {
    const char* config;
    std::string visibility;
    std::vector<std::string> statuses;
    std::string emitted;  // '1' where the frame carries a detection
  };
  auto repeat = [](const char* word, int n) { return std::vector<std::string>(n, word); };
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Row rows[] = {
      // Defaults: hidden frames give low confidence, the gate freezes the box ("jump blocked"),
      // the fifth latches the score timeout and the gate is lost; back in view, the gate holds
      // one frame and reacquires on the second, which clears the latch.
      {"{}", "VVVVHHHHHHVV",
       join({repeat("track_ok", 4),
             repeat("track_jump_blocked", 4),
             repeat("overlay_rejected", 3),
             {"track_reacquired_jump"}}),
       "111111110001"},
      // A gate that never declares the target lost: ten good frames re-arm the latch.
      {R"({"tracking": {"lost_confidence_frames": 0}})", "VVVVHHHHHVVVVVVVVVV",
       join({repeat("track_ok", 4),
             repeat("track_jump_blocked", 4),
             repeat("overlay_rejected", 10),
             {"track_ok"}}),
       "1111111100000000001"},
      // No re-arming: the fifth low frame ends the track.
      {R"({"overlays": {"score_rearm_frames": 0}})", "VVHHHHHV",
       join({repeat("track_ok", 2),
             repeat("track_jump_blocked", 4),
             {"track_dead_occlusion_timeout", "update_skip_dead"}}),
       "11111100"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    Plugin p;
    p->setConfig(row.config);
    Scene s;
    bool ok = false;
    p.init(s.frame(), cv::Rect(s.target), &ok);
    ASSERT_TRUE(ok);
    // Start-up is not part of the table: frameless updates install and arm the tracker.
    p.updateUntilInstalled(nullptr);
    ASSERT_EQ(p.status(), "update_skip_no_frame");
    std::string emitted;
    std::vector<std::string> statuses;
    for (const char c : row.visibility) {
      const auto out = p.update(s.frame(c == 'V'));
      statuses.push_back(p.status());
      emitted.push_back(detectionCount(out) == 1 ? '1' : '0');
      // Only a step that followed its target publishes a sound score (the overlay's green).
      const bool followed = p.status() == "track_ok" || p.status() == "track_reacquired_jump";
      for (const double score : detectionScores(out)) {
        if (!followed) {
          EXPECT_LT(score, 0.55) << statuses.size() << ' ' << p.status();
        }
      }
    }
    EXPECT_EQ(statuses, row.statuses);
    EXPECT_EQ(emitted, row.emitted);
  }
}

// A gate that allows no move and a target that keeps moving: every step is blocked while the
// network sees the target clearly. The held box is not where the target is, so it never
// carries a sound score.
TEST(KetroPlugin, BlockedStepsNeverPublishASoundScore) {
  Plugin p;
  p->setConfig(R"({"tracking": {"searching_jump_ratio": 0, "locked_jump_ratio": 0}})");
  Scene s;
  bool ok = false;
  p.init(s.frame(), cv::Rect(s.target), &ok);
  ASSERT_TRUE(ok);
  p.updateUntilInstalled(nullptr);
  int blocked = 0;
  for (int i = 0; i < 6; ++i) {
    s.target.x += 12.0;
    const auto out = p.update(s.frame());
    if (p.status() != "track_jump_blocked") continue;
    ++blocked;
    EXPECT_GT(p.number("score"), 0.55) << "the network sees the target";
    for (const double score : detectionScores(out)) EXPECT_LT(score, 0.55) << i;
  }
  EXPECT_GE(blocked, 3);
}

// Low frames spread over more than the occlusion timeout end the track; a good frame between
// them restarts the timer.
TEST(KetroPlugin, OcclusionTimeout) {
  Plugin p;
  p->setConfig(
      R"({"overlays": {"score_timeout_frames": 0}, "tracking": {"occlusion_timeout_ms": 100}})");
  Scene s;
  bool ok = false;
  p.init(s.frame(), cv::Rect(s.target), &ok);
  p.updateUntilInstalled(s.frame());
  ASSERT_EQ(p.status(), "track_ok");
  p.update(s.frame(false));
  std::this_thread::sleep_for(150ms);
  p.update(s.frame(true));
  EXPECT_EQ(p.number("occlusion_elapsed_ms"), 0);
  p.update(s.frame(false));
  EXPECT_TRUE(p->isAlive());
  std::this_thread::sleep_for(150ms);
  p.update(s.frame(false));
  EXPECT_EQ(p.status(), "track_dead_occlusion_timeout");
  EXPECT_EQ(p.detail().rfind("occlusion_elapsed_ms=", 0), 0u);
  EXPECT_NE(p.detail().find(" timeout_ms=100 score="), std::string::npos);
  EXPECT_FALSE(p->isAlive());
}

// Debug lines every tenth tracked frame and the 50-frame performance report.
TEST(KetroPlugin, DebugAndPerformanceLines) {
  Plugin p;
  Scene s;
  bool ok = false;
  p.init(s.frame(), cv::Rect(s.target), &ok);
  p.updateUntilInstalled(s.frame());  // tracked frame 1
  p->enableDebug(true);
  const std::string out = captureStdout([&] {
    for (int i = 0; i < 49; ++i) p.update(s.frame());
  });
  // Tracked frames 2 to 50: lines on frames 10, 20, 30, 40 and 50.
  EXPECT_EQ(countOf(out, "[AlgoPlugin INFO] [KetroAlgo] track status=track_ok score="), 5u) << out;
  EXPECT_EQ(countOf(out, "[AlgoPlugin INFO] [KetroAlgo] perf frame="), 5u);
  EXPECT_EQ(countOf(out, "[AlgoPlugin INFO] [KetroAlgo] perf50 avg frames=50 prepare="), 1u);
  EXPECT_EQ(countOf(out, "[AlgoPlugin INFO] [KetroAlgo] perf50 trt avg get_bgr="), 1u);
  EXPECT_NE(out.find("paths(device=50 host=0)"), std::string::npos);
}

// A designation on a picture taken before the gimbal slewed: the plugin asks for the angles that
// centre the target, waits until the gimbal reports them for the hold frames, moves its search
// onto the expected box and skips that frame.
TEST(KetroPlugin, PrepositionWaitsForAlignmentThenTeleports) {
  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  Plugin p;
  p->setConfig(R"({"preposition": {"enabled": true, "alignment_hold_frames": 3}})");
  const cv::Mat bg = ketro_test::background(kFrame, 21);
  const cv::Rect2d designated(760, 100, 60, 50);
  const cv::Rect2d centred(450, 245, 60, 50);
  uint64_t seed = 1;
  auto view = [&](const cv::Rect2d& target, double pan, double tilt, double hfov) {
    auto pic = ketro_test::picture(ketro_test::scene(bg, target, seed++));
    vision::VisionPicture::BaseMetadata meta;
    meta.setDouble(Keys::kPanDeg, pan);
    meta.setDouble(Keys::kTiltDeg, tilt);
    meta.setDouble(Keys::kHfovDeg, hfov);
    meta.setDouble(Keys::kVfovDeg, hfov * 540.0 / 960.0);
    meta.setInt32(Keys::kQuillomarFollowMeEnabledCommand, 1);
    pic->setBaseMetadata(meta);
    return pic;
  };
  bool ok = false;
  const auto out = p.init(view(designated, 10.0, 2.0, 40.0), cv::Rect(designated), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[1].type, "gimbal_preposition.v1");
  const double pan = out[1].value.asObject().at(0).second.asDouble();
  const double tilt = out[1].value.asObject().at(1).second.asDouble();
  EXPECT_NEAR(pan, 10.0 + ((790.0 / 960.0) - 0.5) * 40.0, 1e-9);
  EXPECT_NEAR(tilt, 2.0 - ((125.0 / 540.0) - 0.5) * 22.5, 1e-9);
  EXPECT_EQ(p.status(), "init_preposition_warmup");

  // Still slewing.
  p.updateUntilInstalled(view(designated, 10.0, 2.0, 40.0));
  EXPECT_EQ(p.status(), "wait_alignment");
  EXPECT_EQ(p.text("last_init_stage"), "worker_ready_wait_alignment");
  EXPECT_EQ(p.detail().rfind("dx_norm=", 0), 0u);
  // Aligned twice, then off again: the count restarts.
  p.update(view(centred, pan, tilt, 40.0));
  EXPECT_EQ(p.detail().rfind("hit=1/3", 0), 0u) << p.detail();
  p.update(view(centred, pan, tilt, 40.0));
  EXPECT_EQ(p.detail().rfind("hit=2/3", 0), 0u);
  p.update(view(centred, pan + 1.0, tilt, 40.0));
  EXPECT_EQ(p.status(), "wait_alignment");
  // A picture without the view geometry.
  p.update(ketro_test::picture(ketro_test::scene(bg, centred, seed++)));
  EXPECT_EQ(p.status(), "wait_alignment_metadata");
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(detectionCount(p.update(view(centred, pan, tilt, 40.0))), 0u);
    EXPECT_EQ(p.status(), "wait_alignment_hold");
  }
  // The third aligned frame teleports and is not tracked itself; the next one is.
  const std::string lines = captureStdout(
      [&] { EXPECT_EQ(detectionCount(p.update(view(centred, pan, tilt, 40.0))), 0u); });
  EXPECT_NE(lines.find("[AlgoPlugin INFO] [KetroAlgo] preposition_teleport_success "
                       "teleport_ok_template_refreshed teleport_ms="),
            std::string::npos)
      << lines;
  EXPECT_EQ(p.status(), "update_skip_after_teleport");
  EXPECT_EQ(p.text("last_init_stage"), "preposition_.tracking_armedafter_teleport");
  EXPECT_EQ(p.box(), cv::Rect(450, 245, 60, 50));
  EXPECT_EQ(p.text("init_phase"), "ready");
  const auto boxes = ketro_test::detectionsOf(p.update(view(centred, pan, tilt, 40.0)));
  EXPECT_EQ(p.status(), "track_ok");
  ASSERT_TRUE(boxes && boxes->size() == 1u);
  EXPECT_LT(ketro_test::distance(ketro_test::centreOf((*boxes)[0]), ketro_test::centreOf(centred)),
            3.0);
}

// Zoomed in by two while the gimbal slewed: the expected box doubles; switching the preposition
// off while waiting arms at once.
TEST(KetroPlugin, PrepositionZoomAndSwitchingOff) {
  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  const cv::Mat bg = ketro_test::background(kFrame, 22);
  auto view = [&](double pan, double hfov) {
    auto pic = ketro_test::picture(bg);
    vision::VisionPicture::BaseMetadata meta;
    meta.setDouble(Keys::kPanDeg, pan);
    meta.setDouble(Keys::kTiltDeg, 0.0);
    meta.setDouble(Keys::kHfovDeg, hfov);
    meta.setDouble(Keys::kVfovDeg, hfov * 0.5625);
    meta.setDouble(Keys::kQuillomarFollowMeEnabledCommand, 1.0);
    pic->setBaseMetadata(meta);
    return pic;
  };
  {
    Plugin p;
    p->setConfig(R"({"preposition": {"enabled": true}})");
    bool ok = false;
    const auto out = p.init(view(0.0, 40.0), cv::Rect(100, 245, 40, 50), &ok);
    ASSERT_EQ(out.size(), 2u);
    const double pan = out[1].value.asObject().at(0).second.asDouble();
    p.updateUntilInstalled(view(pan, 20.0));
    EXPECT_EQ(p.status(), "update_skip_after_teleport");
    EXPECT_EQ(p.box(), cv::Rect(440, 220, 80, 100));
  }
  {
    Plugin p;
    p->setConfig(R"({"preposition": {"enabled": true}})");
    bool ok = false;
    p.init(view(0.0, 40.0), cv::Rect(100, 245, 40, 50), &ok);
    p.updateUntilInstalled(view(5.0, 40.0));
    ASSERT_EQ(p.status(), "wait_alignment");
    p->setConfig(R"({"preposition": {"enabled": false}})");
    EXPECT_EQ(p.status(), "preposition_disabled_tracking_armed");
    EXPECT_EQ(p.text("tracking_armed"), "true");
    EXPECT_EQ(p.text("have_preposition_target"), "false");
  }
}

// The same designation centred within the tolerance needs no preposition.
TEST(KetroPlugin, CentredDesignationArmsDirectly) {
  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  Plugin p;
  p->setConfig(R"({"preposition": {"enabled": true}})");
  Scene s;
  s.target = cv::Rect2d(455, 250, 50, 40);
  auto pic = s.frame();
  vision::VisionPicture::BaseMetadata meta;
  meta.setDouble(Keys::kPanDeg, 0.0);
  meta.setDouble(Keys::kTiltDeg, 0.0);
  meta.setDouble(Keys::kHfovDeg, 40.0);
  meta.setDouble(Keys::kVfovDeg, 22.5);
  meta.setInt32(Keys::kQuillomarFollowMeEnabledCommand, 1);
  pic->setBaseMetadata(meta);
  bool ok = false;
  EXPECT_EQ(p.init(pic, cv::Rect(s.target), &ok).size(), 1u);
  EXPECT_EQ(p.status(), "init_direct_near_center_warmup");
  EXPECT_EQ(p.detail().rfind("dx_norm=", 0), 0u);
  p.updateUntilInstalled(s.frame());
  EXPECT_EQ(p.status(), "track_ok");
  EXPECT_EQ(p.text("last_init_stage"), "worker_ready");
}

// A second designation on the same instance re-initialises the loaded tracker on the new target;
// with the pool on, a new instance takes over a destroyed one's tracker.
TEST(KetroPlugin, RedesignationAndPool) {
  Scene s;
  const cv::Rect2d second(200, 120, 70, 60);
  Plugin p;
  bool ok = false;
  p.init(s.frame(), cv::Rect(s.target), &ok);
  p.updateUntilInstalled(s.frame());
  ASSERT_EQ(p.status(), "track_ok");
  s.target = second;
  p.init(s.frame(), cv::Rect(second), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.number("init_generation"), 2);
  const auto boxes = ketro_test::detectionsOf(p.updateUntilInstalled(s.frame()));
  ASSERT_TRUE(boxes && boxes->size() == 1u) << p.status();
  EXPECT_LT(ketro_test::distance(ketro_test::centreOf((*boxes)[0]), ketro_test::centreOf(second)),
            3.0);
  p.reset();

  Plugin q;
  const std::string out = captureStdout([&] { q.init(s.frame(), cv::Rect(second), &ok); });
  const bool poolOn = std::getenv("KETRO_ENABLE_TRACKER_POOL") != nullptr;
  EXPECT_EQ(out.find("[AlgoPlugin INFO] [KetroAlgo] reused_pooled_tracker") != std::string::npos,
            poolOn)
      << out;
  q.updateUntilInstalled(s.frame());
  EXPECT_EQ(q.status(), "track_ok");
}

}  // namespace
