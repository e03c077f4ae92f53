// The tracker end to end through the facade, on generated engines and seeded 1080p scenes:
// static and moving targets, a hidden target and its reacquisition, the picture form against
// the image form, and the engine shapes the backbones accept.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "AlgoPluginTesting.hpp"
#include "atom_scene.hpp"
#include "tracking_runtime/atom.hpp"
#include "tracking_runtime/random_seed.hpp"

namespace atom = brisal_tracker::tracking_runtime::tracker::atom;
using atom_test::Scene;

namespace {

class EngineEnv {
 public:
  explicit EngineEnv(const std::string& path) {
    ::setenv("BRISAL_TRACKER_ATOM_TRT_ENGINE", path.c_str(), 1);
  }
  ~EngineEnv() { ::unsetenv("BRISAL_TRACKER_ATOM_TRT_ENGINE"); }
};

class AtomTracking : public ::testing::Test {
 protected:
  void SetUp() override { atom::set_fixed_random_seed(1234u); }
  void TearDown() override { atom::set_fixed_random_seed(std::nullopt); }
};

struct FrameResult {
  atom::AtomTrackResult r;
  cv::Point2d truth;
  cv::Rect2d truth_box;
  double error() const {
    return std::hypot(r.box.x + (r.box.w - 1.0) / 2.0 - truth.x,
                      r.box.y + (r.box.h - 1.0) / 2.0 - truth.y);
  }
};

FrameResult track_frame(atom::ATOM& tracker, const Scene& scene, double x, double y,
                        bool picture_form, bool visible = true) {
  const cv::Mat f = scene.frame(x, y, visible);
  FrameResult out;
  out.r = picture_form ? tracker.trackViewWithOffset(algo_plugin_testing::pictureFromBgr(f), 1.0f,
                                                     1.0f, f.cols, f.rows, 0, 0)
                       : tracker.track(f);
  const cv::Rect r(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), 80, 60);
  out.truth = atom_test::centre(r.x, r.y, r.width, r.height);
  out.truth_box = cv::Rect2d(r.x, r.y, r.width, r.height);
  return out;
}

}  // namespace

class AtomTrackingForms : public AtomTracking, public ::testing::WithParamInterface<bool> {};

TEST_P(AtomTrackingForms, StaticTargetStaysWithinThreePixels) {
  const bool picture_form = GetParam();
  const Scene scene(11);
  EngineEnv env(atom_test::model("image_features_dynamic.engine"));
  atom::ATOM tracker(atom_test::plugin_config());
  const double x = 700, y = 400;
  const auto init = tracker.initialize(scene.frame(x, y), {700.0f, 400.0f, 80.0f, 60.0f});
  ASSERT_TRUE(init.ok) << init.status;
  double worst = 0.0;
  for (int i = 0; i < 300; ++i) {
    const FrameResult fr = track_frame(tracker, scene, x, y, picture_form);
    ASSERT_TRUE(fr.r.ok) << "frame " << i << ": " << fr.r.status;
    worst = std::max(worst, fr.error());
    ASSERT_LT(fr.error(), 3.0) << "frame " << i << " status " << fr.r.status;
  }
  RecordProperty("worst_error_px", std::to_string(worst));
}

TEST_P(AtomTrackingForms, MovingTargetOnACurve) {
  const bool picture_form = GetParam();
  const Scene scene(12);
  EngineEnv env(atom_test::model("image_features_dynamic.engine"));
  atom::ATOM tracker(atom_test::plugin_config());
  // A circle of radius 300 at 4 px per frame.
  const double R = 300.0, step = 4.0 / R;
  auto pos = [&](int i) {
    return cv::Point2d(920 + R * std::cos(i * step), 480 + R * std::sin(i * step));
  };
  const auto init = tracker.initialize(scene.frame(pos(0).x, pos(0).y),
                                       {static_cast<float>(std::lround(pos(0).x)),
                                        static_cast<float>(std::lround(pos(0).y)), 80.0f, 60.0f});
  ASSERT_TRUE(init.ok) << init.status;
  double sum = 0.0, worst = 0.0;
  const int frames = 300;
  for (int i = 1; i <= frames; ++i) {
    const FrameResult fr = track_frame(tracker, scene, pos(i).x, pos(i).y, picture_form);
    ASSERT_TRUE(fr.r.ok) << "frame " << i << ": " << fr.r.status;
    const double e = fr.error();
    sum += e;
    worst = std::max(worst, e);
    const double overlap =
        atom_test::iou(cv::Rect2d(fr.r.box.x, fr.r.box.y, fr.r.box.w, fr.r.box.h), fr.truth_box);
    EXPECT_GE(overlap, 0.5) << "frame " << i << " status " << fr.r.status;
    if (overlap < 0.5) break;
  }
  EXPECT_LT(sum / frames, 4.0);
  // The background training job ends on a frame that depends on thread timing; one such schedule
  // gives a worst frame of 10.14 px (seen on idle and loaded machines alike) while every frame
  // still overlaps the truth by half and the mean stays under 4 px.
  EXPECT_LE(worst, 12.0);
  RecordProperty("mean_error_px", std::to_string(sum / frames));
  RecordProperty("worst_error_px", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Forms, AtomTrackingForms, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Picture" : "Image"; });

class AtomHidden : public AtomTracking, public ::testing::WithParamInterface<float> {};

// The plugin's threshold (0.1) and the runtime's (0.55): both compare with peaks on the label's
// scale.
TEST_P(AtomHidden, HiddenTargetIsHeldAndReacquired) {
  const Scene scene(13);
  EngineEnv env(atom_test::model("image_features_dynamic.engine"));
  atom::NativeCppBackend::Config config = atom_test::plugin_config();
  config.target_not_found_score_threshold = GetParam();
  if (GetParam() > 0.5f) config.jump_filter_min_score = 0.45f;  // the runtime's defaults
  atom::ATOM tracker(config);
  auto pos = [](int i) { return cv::Point2d(600 + 1.0 * i, 500); };
  ASSERT_TRUE(
      tracker.initialize(scene.frame(pos(0).x, pos(0).y), {600.0f, 500.0f, 80.0f, 60.0f}).ok);
  const int hide_from = 60, hide_to = 80;  // hidden for 20 frames
  cv::Point2d last_seen;
  int locked_at = -1, not_found = 0;
  for (int i = 1; i <= hide_to + 30; ++i) {
    const bool visible = i < hide_from || i >= hide_to;
    const FrameResult fr = track_frame(tracker, scene, pos(i).x, pos(i).y, false, visible);
    if (std::getenv("ATOM_TEST_VERBOSE"))
      std::fprintf(stderr, "frame %d %s score %.3f err %.2f\n", i, fr.r.status.c_str(), fr.r.score,
                   fr.error());
    const cv::Point2d c(fr.r.box.x + (fr.r.box.w - 1) / 2.0, fr.r.box.y + (fr.r.box.h - 1) / 2.0);
    if (i < hide_from) {
      ASSERT_TRUE(fr.r.ok) << fr.r.status;
      ASSERT_LT(fr.error(), 10.0) << "frame " << i << " " << fr.r.status;
      last_seen = c;
    } else if (i < hide_to) {
      // Hidden: held, never a jump onto clutter.
      EXPECT_TRUE(fr.r.status == "ok_low_confidence_hold" || fr.r.status == "ok_reacquire_hold" ||
                  fr.r.status == "ok_low_confidence_freeze_hold" ||
                  fr.r.status == "ok_low_confidence_jump_hold")
          << "frame " << i << " " << fr.r.status;
      EXPECT_LT(std::hypot(c.x - last_seen.x, c.y - last_seen.y), 20.0) << "frame " << i;
      not_found += fr.r.status == "ok_low_confidence_hold" ? 1 : 0;
    } else if (locked_at < 0 && fr.r.ok && fr.error() < 5.0 &&
               (fr.r.status == "ok_native_cpp_backend" || fr.r.status == "ok_reacquire_hold")) {
      // Back on the target: the box follows the classifier again (a reacquisition hold moves
      // the box too; it only withholds learning).
      locked_at = i;
    } else if (locked_at >= 0) {
      EXPECT_LT(fr.error(), 8.0) << "frame " << i << " " << fr.r.status;
    }
  }
  ASSERT_GE(locked_at, hide_to);
  EXPECT_LE(locked_at, hide_to + 10);
  // On the runtime's threshold the hidden frames read "target not found".
  if (GetParam() > 0.5f) {
    EXPECT_GE(not_found, 15);
  }
}

INSTANTIATE_TEST_SUITE_P(Thresholds, AtomHidden, ::testing::Values(0.1f, 0.55f),
                         [](const auto& info) { return info.param < 0.5f ? "Plugin" : "Runtime"; });

// The picture form cuts the same squares as the image form (pixel centres aligned between view,
// patch and picture), so from the same state both find a moved target within a pixel of each
// other. One step per start: over many frames the two resamplings (the picture's own bilinear
// sampler against cv::resize of its BGR copy) let the scale estimates drift apart.
TEST_F(AtomTracking, PictureFormAgreesWithImageForm) {
  const Scene scene(14);
  EngineEnv env(atom_test::model("image_features_dynamic.engine"));
  atom::NativeCppBackend::Config config = atom_test::plugin_config();
  config.min_update_confidence = 2.0f;  // no background training between the two
  const cv::Mat first = algo_plugin_testing::pictureFromBgr(scene.frame(900, 420))->getBGR();
  const cv::Point moves[] = {{3, 2}, {-6, 4}, {0, -9}, {12, 7}};
  for (const cv::Point& m : moves) {
    atom::ATOM image_tracker(config);
    atom::ATOM picture_tracker(config);
    ASSERT_TRUE(image_tracker.initialize(first, {900, 420, 80, 60}).ok);
    ASSERT_TRUE(picture_tracker.initialize(first, {900, 420, 80, 60}).ok);
    const auto picture = algo_plugin_testing::pictureFromBgr(scene.frame(900 + m.x, 420 + m.y));
    const auto a = image_tracker.track(picture->getBGR());
    const auto b = picture_tracker.trackViewWithOffset(picture, 1.0f, 1.0f, picture->width(),
                                                       picture->height(), 0, 0);
    ASSERT_TRUE(a.ok && b.ok) << a.status << " / " << b.status;
    EXPECT_NEAR(a.box.x + a.box.w / 2, b.box.x + b.box.w / 2, 1.0) << m;
    EXPECT_NEAR(a.box.y + a.box.h / 2, b.box.y + b.box.h / 2, 1.0) << m;
    EXPECT_NEAR(a.box.w, b.box.w, 1.0) << m;
  }
}

// A move seen in a zoomed view is a move of that view's pixels: with the search squares cut at
// one factor only, the box moves as far as the target whether the view is zoomed in or out.
// Converted at the target's scale alone it moved 1.25 times the target's move at the factor 0.8
// and 0.8 times at 1.25. A view of another size than the learnt one also puts the peak a pixel or
// two off the target's centre, the same for every move, so the gain is read from two opposite
// moves.
class AtomScaledView : public AtomTracking, public ::testing::WithParamInterface<float> {};

TEST_P(AtomScaledView, BoxMovesAsFarAsTheTargetInAScaledView) {
  Scene scene(21);
  // Faint clutter: the filter learns the target, not the static background that pulls a peak
  // towards no motion.
  scene.clutter = atom_test::texture(scene.clutter.size(), 21, 5.0, 4.0);
  EngineEnv env(atom_test::model("image_features_dynamic.engine"));
  atom::NativeCppBackend::Config config = atom_test::plugin_config();
  config.search_scales = {GetParam()};
  config.min_update_confidence = 2.0f;  // no background training
  config.position_smoothing = 1.0f;     // the measured move, undamped
  config.micro_motion_deadband_px = 0.0f;
  config.micro_motion_deadband_ratio = 0.0f;
  config.jump_filter_enabled = false;
  auto centre_after = [&](cv::Point m, bool picture_form) {
    atom::ATOM tracker(config);
    EXPECT_TRUE(tracker.initialize(scene.frame(900, 420), {900, 420, 80, 60}).ok);
    const FrameResult fr = track_frame(tracker, scene, 900 + m.x, 420 + m.y, picture_form);
    EXPECT_TRUE(fr.r.status == "ok_native_cpp_backend" || fr.r.status == "ok") << fr.r.status;
    return cv::Point2d(fr.r.box.x + (fr.r.box.w - 1) / 2, fr.r.box.y + (fr.r.box.h - 1) / 2);
  };
  for (const bool picture_form : {false, true}) {
    for (const cv::Point m : {cv::Point(18, -12), cv::Point(0, 20)}) {
      const cv::Point2d span = centre_after(m, picture_form) - centre_after(-m, picture_form);
      const double gain = span.dot(cv::Point2d(m)) / (2.0 * m.dot(m));
      EXPECT_NEAR(gain, 1.0, 0.07) << (picture_form ? "picture" : "image")
                                   << " form: the box spanned " << span << " for moves of +-" << m;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Factors, AtomScaledView, ::testing::Values(0.8f, 1.25f),
                         [](const auto& info) {
                           return info.param < 1.0f ? "ZoomedIn" : "ZoomedOut";
                         });

// A picture whose processing view is half its size: boxes come back in view pixels.
TEST_F(AtomTracking, PictureFormWithAViewScale) {
  const Scene scene(15);
  EngineEnv env(atom_test::model("image_features_dynamic.engine"));
  atom::ATOM tracker(atom_test::plugin_config());
  cv::Mat half;
  cv::resize(scene.frame(1000, 500), half, cv::Size(960, 540), 0, 0, cv::INTER_AREA);
  ASSERT_TRUE(tracker.initialize(half, {500, 250, 40, 30}).ok);
  for (int i = 1; i <= 10; ++i) {
    const auto picture = algo_plugin_testing::pictureFromBgr(scene.frame(1000 + 4 * i, 500));
    const auto r = tracker.trackViewWithOffset(picture, 2.0f, 2.0f, 960, 540, 0, 0);
    ASSERT_TRUE(r.ok) << r.status;
    // The box trails the target (position smoothing) by up to 3.4 px of its 40 px side here.
    EXPECT_NEAR(r.box.x + (r.box.w - 1) / 2, 500 + 2 * i + 19.5, 3.5) << "frame " << i;
    // The size is checked on the picture, at twice the view's scale.
    EXPECT_NEAR(r.box.w, 40.0f, 1.0f) << "frame " << i;
  }
  EXPECT_EQ(tracker.trackViewWithOffset(nullptr, 1, 1, 10, 10, 0, 0).status, "null_frame_view");
  const auto bad = tracker.trackViewWithOffset(algo_plugin_testing::pictureFromBgr(half), 0.0f,
                                               1.0f, 960, 540, 0, 0);
  EXPECT_EQ(bad.status, "invalid_view_mapping");
}

TEST_F(AtomTracking, TeleportAndZoom) {
  const Scene scene(16);
  EngineEnv env(atom_test::model("image_features_dynamic.engine"));
  atom::ATOM tracker(atom_test::plugin_config());
  ASSERT_TRUE(tracker.initialize(scene.frame(700, 400), {700, 400, 80, 60}).ok);
  std::string status;
  EXPECT_FALSE(tracker.teleport({10, 10, 1, 50}, &status));
  EXPECT_EQ(status, "invalid_expected_bbox");
  // Partly outside: shifted inside, not cut.
  ASSERT_TRUE(tracker.teleport({1890, 1060, 80, 60}, &status));
  EXPECT_EQ(status, "teleport_ok");
  EXPECT_NEAR(tracker.lastBox().x + tracker.lastBox().w, 1920.0f, 1.0f);
  EXPECT_NEAR(tracker.lastBox().y + tracker.lastBox().h, 1080.0f, 1.0f);
  EXPECT_NEAR(tracker.lastBox().w, 80.0f, 0.5f);
  ASSERT_TRUE(tracker.teleport({700, 400, 80, 60}, &status));
  EXPECT_FALSE(tracker.zoomChanged(std::nanf(""), &status));
  EXPECT_EQ(status, "invalid_scale_factor");
  ASSERT_TRUE(tracker.zoomChanged(2.0f, &status));
  EXPECT_EQ(status, "zoom_changed_ok");
  EXPECT_NEAR(tracker.lastBox().w, 160.0f, 1.0f);
  EXPECT_NEAR(tracker.lastBox().h, 120.0f, 1.0f);
  // The zoomed target is found again around the same centre.
  cv::Mat zoomed = scene.clutter.clone();
  cv::Mat big;
  cv::resize(scene.target, big, cv::Size(160, 120), 0, 0, cv::INTER_LINEAR);
  big.copyTo(zoomed(cv::Rect(660, 370, 160, 120)));
  const auto r = tracker.track(zoomed);
  EXPECT_TRUE(r.ok) << r.status;
}

// A target in the bottom-right corner: one of the start-up's shifted samples lies wholly below
// the image and repeats its last row, and the target is followed where it is.
TEST_F(AtomTracking, TargetInACornerStartsAndIsFollowed) {
  const Scene scene(17);
  EngineEnv env(atom_test::model("image_features_dynamic.engine"));
  atom::ATOM tracker(atom_test::plugin_config());
  const double x = 1836, y = 1018;
  const auto init = tracker.initialize(scene.frame(x, y), {1836.0f, 1018.0f, 80.0f, 60.0f});
  ASSERT_TRUE(init.ok) << init.status;
  for (int i = 0; i < 10; ++i) {
    const FrameResult fr = track_frame(tracker, scene, x, y, true);
    ASSERT_TRUE(fr.r.ok) << fr.r.status;
    EXPECT_LT(fr.error(), 3.0) << "frame " << i;
  }
}

// Small targets change size: a box of 60 px and less followed its target's growth and shrinking
// only when half a search-scale step (5 %) exceeded the scale dead band.
struct SizeChange {
  double from_w, to_w;  // width; height is two thirds of it
};

void PrintTo(const SizeChange& c, std::ostream* os) {
  *os << c.from_w << " -> " << c.to_w;
}

class AtomSizeChange : public AtomTracking, public ::testing::WithParamInterface<SizeChange> {};

TEST_P(AtomSizeChange, SmallBoxFollowsTheTargetsSize) {
  const SizeChange c = GetParam();
  const Scene scene(18);
  const cv::Mat master = atom_test::texture(cv::Size(240, 160), 1018, 3.0, 60.0);
  EngineEnv env(atom_test::model("image_features_dynamic.engine"));
  atom::ATOM tracker(atom_test::plugin_config());
  constexpr int kFrames = 100;
  const cv::Point2d centre(960, 540);
  auto frame = [&](int i, cv::Rect* where) {
    const double w = c.from_w * std::pow(c.to_w / c.from_w, static_cast<double>(i) / kFrames);
    const cv::Size size(static_cast<int>(std::lround(w)), static_cast<int>(std::lround(w * 2 / 3)));
    *where = cv::Rect(static_cast<int>(std::lround(centre.x - size.width / 2.0)),
                      static_cast<int>(std::lround(centre.y - size.height / 2.0)), size.width,
                      size.height);
    cv::Mat f = scene.clutter.clone();
    cv::Mat sized;
    cv::resize(master, sized, size, 0, 0, cv::INTER_AREA);
    sized.copyTo(f(*where));
    return f;
  };
  cv::Rect truth;
  const cv::Mat first = frame(0, &truth);
  ASSERT_TRUE(
      tracker
          .initialize(first, {static_cast<float>(truth.x), static_cast<float>(truth.y),
                              static_cast<float>(truth.width), static_cast<float>(truth.height)})
          .ok);
  atom::AtomTrackResult r;
  for (int i = 1; i <= kFrames; ++i) {
    const cv::Mat f = frame(i, &truth);
    r = tracker.trackViewWithOffset(algo_plugin_testing::pictureFromBgr(f), 1.0f, 1.0f, f.cols,
                                    f.rows, 0, 0);
    ASSERT_TRUE(r.ok) << r.status;
  }
  EXPECT_NEAR(r.box.w, truth.width, 0.15 * truth.width) << "final truth " << truth;
  EXPECT_NEAR(r.box.h, truth.height, 0.15 * truth.height) << "final truth " << truth;
}

INSTANTIATE_TEST_SUITE_P(Sizes, AtomSizeChange,
                         ::testing::Values(SizeChange{60, 120}, SizeChange{72, 36}),
                         [](const auto& info) {
                           return info.param.to_w > info.param.from_w ? "Grows" : "Shrinks";
                         });

// Every frame below the jump filter's score (its threshold set to 1): the filter holds the box
// for the bounded number of frames, then follows the best peak, without learning, so a box the
// target has left is corrected.
TEST_F(AtomTracking, LowConfidenceHoldIsBounded) {
  const Scene scene(19);
  EngineEnv env(atom_test::model("image_features_dynamic.engine"));
  atom::NativeCppBackend::Config config = atom_test::plugin_config();
  config.jump_filter_min_score = 1.0f;
  ASSERT_EQ(config.jump_filter_max_hold_frames, 3);
  atom::ATOM tracker(config);
  auto pos = [](int i) { return cv::Point2d(800 + 3.0 * i, 500 + 1.0 * i); };
  ASSERT_TRUE(tracker.initialize(scene.frame(pos(0).x, pos(0).y), {800, 500, 80, 60}).ok);
  for (int i = 1; i <= 40; ++i) {
    const FrameResult fr = track_frame(tracker, scene, pos(i).x, pos(i).y, true);
    ASSERT_TRUE(fr.r.ok) << "frame " << i << ": " << fr.r.status;
    if (i <= 3) {
      EXPECT_TRUE(fr.r.status == "ok_low_confidence_freeze_hold" ||
                  fr.r.status == "ok_low_confidence_jump_hold")
          << "frame " << i << ": " << fr.r.status;
      EXPECT_NEAR(fr.r.box.x, 800.0f, 0.5f) << "held on frame " << i;
    } else {
      EXPECT_EQ(fr.r.status.find("ok_low_confidence"), std::string::npos)
          << "frame " << i << ": " << fr.r.status;
      EXPECT_LT(fr.error(), 8.0) << "frame " << i;
    }
  }
}

// A start-up nobody waits for stops: at its first check when the flag is already set, and in the
// middle of the joint optimisation (made to take seconds here) when it is set later.
TEST_F(AtomTracking, CancelledInitialisationStops) {
  const Scene scene(20);
  EngineEnv env(atom_test::model("image_features_dynamic.engine"));
  atom::NativeCppBackend::Config config = atom_test::plugin_config();
  config.init_gn_iterations = 2000;  // the joint optimisation: 20 steps take about 0.1 s
  const cv::Mat frame = scene.frame(700, 400);
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  atom::ATOM early(config);
  early.setCancelFlag(cancel);
  auto r = early.initialize(frame, {700, 400, 80, 60});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, "initialize failed: initialization cancelled");

  cancel->store(false);
  atom::ATOM late(config);
  late.setCancelFlag(cancel);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel->store(true);
  });
  r = late.initialize(frame, {700, 400, 80, 60});
  canceller.join();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, "initialize failed: initialization cancelled");
  EXPECT_FALSE(late.initialized());
  // Uncancelled, this start-up runs for ten seconds and more.
  EXPECT_LT(r.elapsedMs, 5000.0);
}
