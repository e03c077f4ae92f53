// KetroTrt on 1080p pictures of seeded scenes with the colour network: the crops, the network,
// the GPU decode and the motion gate all run for real.
#include <gtest/gtest.h>

#include <cmath>

#include "KetroTestSupport.hpp"
#include "ketro_plugin/KetroTrt.hpp"
#include "vision/VisionPicture.hpp"

namespace {

using ketro_plugin::KetroTrt;
using ketro_plugin::TrackerOptions;
using ketro_test::centreOf;
using ketro_test::distance;

// Size of the pictures in the tests that use it, and the frame the ground-truth boxes are given
// in. The scaled test halves it to 960 x 540 for tracking.
const cv::Size kFrame(1920, 1080);

// Result of one tracked frame against the truth: centre distance in picture pixels, and overlap as
// intersection over union.
struct Step {
  double error = 0.0;
  double iou = 0.0;
};

// Draws the truth into a fresh picture, tracks once and measures the result. The truth is in
// picture pixels, whatever scale the tracker works at, so callers move it before the call.
Step trackOne(KetroTrt& tracker, const cv::Mat& bg, const cv::Rect2d& truth, uint64_t seed,
              float scale = 1.0f) {
  const auto pic = ketro_test::picture(ketro_test::scene(bg, truth, seed));
  float score = 0.0f;
  const cv::Rect2f box = tracker.track(pic, scale, scale, &score);
  // The tracker answers in tracking coordinates, so the box is multiplied back before comparing:
  // at scale 2, x = 600 becomes 1200. Without this the error would mix two coordinate systems.
  const cv::Rect2d full(box.x * scale, box.y * scale, box.width * scale, box.height * scale);
  return {distance(centreOf(full), centreOf(truth)), ketro_test::iou(full, truth)};
}

TEST(KetroTracking, StaticTargetStaysWithinThreePixelsOnEveryFrame) {
  const cv::Mat bg = ketro_test::background(kFrame, 1);
  const cv::Rect2d truth(900.3, 500.6, 80, 60);
  KetroTrt tracker(ketro_test::colourEngineDir().string(), TrackerOptions());
  // The designated centre is (938, 532) against a true one of (940.3, 530.6), about 2.7 px off,
  // and its aspect is wider than the target's.
  tracker.initialize(ketro_test::picture(ketro_test::scene(bg, truth, 100)), 1.0f, 1.0f,
                     cv::Rect2f(896, 504, 84, 56));  // a designation a few pixels off
  for (int i = 0; i < 40; ++i) {
    const Step s = trackOne(tracker, bg, truth, 200 + i);
    EXPECT_LT(s.error, 3.0) << "frame " << i;
    EXPECT_GT(tracker.last_score, 0.9f) << "frame " << i;
  }
  // The state is checked only after all 40 frames, so the test does not fix how soon the lock must
  // come.
  EXPECT_EQ(tracker.motion_state, ketro_plugin::kLocked);
}

// 4 px per frame along a wide curve for 300 frames.
TEST(KetroTracking, MovingTargetIsFollowedWithinThreePixelsOnAverage) {
  const cv::Mat bg = ketro_test::background(kFrame, 2);
  cv::Rect2d truth(400, 300, 72, 72);
  KetroTrt tracker(ketro_test::colourEngineDir().string(), TrackerOptions());
  tracker.initialize(ketro_test::picture(ketro_test::scene(bg, truth, 1)), 1.0f, 1.0f,
                     cv::Rect2f(truth));
  double sum = 0.0, worst = 0.0, worstIou = 1.0;
  constexpr int kFrames = 300;
  for (int i = 0; i < kFrames; ++i) {
    // The heading turns 0.012 rad per frame, a circle of radius 4 / 0.012, about 333 px. The
    // lowest top edge is near 300 + 667 = 967, so the 72 px box ends near 1039, inside the 1080
    // rows.
    const double heading = 0.012 * i;
    truth.x += 4.0 * std::cos(heading);
    truth.y += 4.0 * std::sin(heading);
    const Step s = trackOne(tracker, bg, truth, 1000 + i);
    sum += s.error;
    worst = std::max(worst, s.error);
    worstIou = std::min(worstIou, s.iou);
  }
  const double mean = sum / kFrames;
  std::printf("moving target: mean error %.2f px, worst %.2f px, worst IoU %.2f\n", mean, worst,
              worstIou);
  // The mean bounds sustained lag, while the looser limits below let single frames slip up to 8 px
  // as long as half the overlap remains.
  EXPECT_LT(mean, 3.0);
  EXPECT_LE(worst, 8.0);
  EXPECT_GE(worstIou, 0.5);
}

// The processing frame at half the picture size: the tracker works in tracking coordinates and
// crops from the full picture.
TEST(KetroTracking, TracksInAScaledProcessingFrame) {
  const cv::Mat bg = ketro_test::background(kFrame, 3);
  cv::Rect2d truth(1200, 700, 90, 70);
  KetroTrt tracker(ketro_test::colourEngineDir().string(), TrackerOptions());
  // The designation is the truth halved: (1200, 700, 90, 70) becomes (600, 350, 45, 35).
  tracker.initialize(ketro_test::picture(ketro_test::scene(bg, truth, 5)), 2.0f, 2.0f,
                     cv::Rect2f(600, 350, 45, 35));
  EXPECT_EQ(tracker.frame_width, 960);
  EXPECT_EQ(tracker.frame_height, 540);
  for (int i = 0; i < 20; ++i) {
    truth.x -= 3.0;
    const Step s = trackOne(tracker, bg, truth, 300 + i, 2.0f);
    // Measured in picture pixels, so 4 px here is only 2 px in tracking coordinates.
    EXPECT_LT(s.error, 4.0) << "frame " << i;
  }
}

// A teleport with a fresh template moves the search onto a second target; without a refresh
// the old template is kept.
TEST(KetroTracking, TeleportMovesTheSearch) {
  const cv::Mat bg = ketro_test::background(kFrame, 4);
  const cv::Rect2d first(300, 300, 70, 70);
  const cv::Rect2d second(1400, 800, 70, 70);
  KetroTrt tracker(ketro_test::colourEngineDir().string(), TrackerOptions());
  tracker.initialize(ketro_test::picture(ketro_test::scene(bg, first, 1)), 1.0f, 1.0f,
                     cv::Rect2f(first));
  const cv::Mat moved = ketro_test::scene(bg, second, 2);
  std::string status;
  ASSERT_TRUE(
      tracker.teleport(ketro_test::picture(moved), 1.0f, 1.0f, cv::Rect2f(second), true, &status));
  EXPECT_EQ(status, "teleport_ok_template_refreshed");
  // The jump leaves the tracker searching, not locked, even with a refreshed template.
  EXPECT_EQ(tracker.motion_state, ketro_plugin::kSearching);
  const Step s = trackOne(tracker, bg, second, 3);
  EXPECT_LT(s.error, 3.0);

  // Starts 10 px off on both axes, about 14 px from the target. The next track has to pull the box
  // back under 3 px with the template from the previous teleport.
  ASSERT_TRUE(tracker.teleport(ketro_test::picture(moved), 1.0f, 1.0f,
                               cv::Rect2f(1390, 790, 70, 70), false, &status));
  EXPECT_EQ(status, "teleport_ok_state_only");
  EXPECT_LT(trackOne(tracker, bg, second, 4).error, 3.0);

  // A null picture is refused through the return value and status text.
  EXPECT_FALSE(tracker.teleport(std::shared_ptr<vision::VisionPicture>(), 1.0f, 1.0f,
                                cv::Rect2f(second), true, &status));
  EXPECT_EQ(status, "null_frame");
}

// The image-matrix overloads do the same work on the CPU.
TEST(KetroTracking, ImagePathTracksLikeThePicturePath) {
  const cv::Mat bg = ketro_test::background(cv::Size(960, 540), 6);
  cv::Rect2d truth(400, 200, 64, 64);
  KetroTrt tracker(ketro_test::colourEngineDir().string(), TrackerOptions());
  tracker.initialize(ketro_test::scene(bg, truth, 1), cv::Rect2f(truth));
  for (int i = 0; i < 10; ++i) {
    truth.x += 3.0;
    float score = 0.0f;
    const cv::Rect2f box = tracker.track(ketro_test::scene(bg, truth, 10 + i), &score);
    EXPECT_LT(distance(centreOf(cv::Rect2d(box)), centreOf(truth)), 3.0) << "frame " << i;
    // Shows that the search crop did not come from the device, so a pass cannot hide a switch to
    // the GPU path.
    EXPECT_FALSE(tracker.track_timings.search_from_device);
  }
}

}  // namespace
