// 1080p scenes through the plugin (detector every fifth frame, DCF tracking between): squares
// keep their identifiers and are followed closely, a square that leaves frees its identifier, a
// new frame size starts identifiers afresh, and an implausible DCF move retires its track.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "IaDcfTrackerImpl.hpp"
#include "IaTestSupport.hpp"

namespace {

using ia_test::Detection;
using ia_test::Square;

constexpr uint64_t kFrameNs = 33'333'333;
const cv::Size kFrame(1920, 1080);

class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.install(ia_test::testModel("bright_c84.engine"), ia_test::kDefaultEngine);
    dir_.install(ia_test::testModel("with_names.metadata.json"), ia_test::kDefaultMetadata);
    plugin_ = std::make_unique<ia_test::Plugin>(ia_test::Plugin::create());
    plugin_->plugin().setConfig(
        R"({"infer":{"frame_stride":5,"max_box_area":0.5},"model":{"filtered_classes":[]}})");
    plugin_->init();
    ASSERT_TRUE(plugin_->waitReady(nullptr));
  }

  std::vector<Detection> show(const cv::Mat& background, const std::vector<Square>& squares) {
    ++frame_;
    return plugin_->update(
        ia_test::picture(ia_test::compose(background, squares), frame_ * kFrameNs));
  }

  static const Detection* nearest(const std::vector<Detection>& dets, const Square& s) {
    const cv::Point2d centre(s.origin.x + s.side / 2.0, s.origin.y + s.side / 2.0);
    const Detection* best = nullptr;
    double bestDistance = 1e9;
    for (const Detection& d : dets) {
      const double distance = cv::norm(d.centre() - centre);
      if (distance < bestDistance) {
        bestDistance = distance;
        best = &d;
      }
    }
    return best;
  }

  ia_test::WorkDir dir_;
  std::unique_ptr<ia_test::Plugin> plugin_;
  uint64_t frame_ = 0;
};

// Three squares moving 2 px a frame in lanes of their own for 300 frames: once confirmed (the
// second inference frame) each keeps one identifier and its reported centre stays within 6 px.
TEST_F(SceneTest, MovingSquaresKeepTheirIdentifiers) {
  const cv::Mat background = ia_test::darkBackground(kFrame, 7);
  std::vector<Square> squares = {{{100, 150}, 120, 1}, {{1650, 480}, 100, 2}, {{600, 820}, 140, 3}};
  const int steps[3] = {2, -2, 2};
  std::map<int, int64_t> ids;
  double worst = 0.0;
  for (int f = 0; f < 300; ++f) {
    const std::vector<Detection> dets = show(background, squares);
    if (f >= 5) {
      ASSERT_EQ(dets.size(), 3u) << "frame " << f;
      for (int i = 0; i < 3; ++i) {
        const Detection* d = nearest(dets, squares[i]);
        ASSERT_NE(d, nullptr);
        const cv::Point2d centre(squares[i].origin.x + squares[i].side / 2.0,
                                 squares[i].origin.y + squares[i].side / 2.0);
        const double error = cv::norm(d->centre() - centre);
        worst = std::max(worst, error);
        EXPECT_LE(error, 6.0) << "frame " << f << " square " << i;
        if (ids.count(i) == 0) ids[i] = d->trackerId;
        EXPECT_EQ(d->trackerId, ids[i]) << "frame " << f << " square " << i;
        EXPECT_EQ(d->className, "blob");
      }
    }
    for (int i = 0; i < 3; ++i) squares[i].origin.x += steps[i];
  }
  std::set<int64_t> distinct;
  for (const auto& [square, id] : ids) distinct.insert(id);
  EXPECT_EQ(distinct, (std::set<int64_t>{1, 2, 3}));
  RecordProperty("worst_centre_error_px", std::to_string(worst));
}

// The square that leaves through the right edge is retired; a square appearing afterwards takes
// the freed (smallest) identifier.
TEST_F(SceneTest, LeavingSquareFreesItsIdentifier) {
  const cv::Mat background = ia_test::darkBackground(kFrame, 8);
  Square leaving{{1700, 300}, 100, 4};
  const Square staying{{400, 700}, 100, 5};
  int64_t leavingId = 0;
  int64_t stayingId = 0;
  for (int f = 0; f < 10; ++f) {
    const auto dets = show(background, {leaving, staying});
    if (f == 9) {
      leavingId = nearest(dets, leaving)->trackerId;
      stayingId = nearest(dets, staying)->trackerId;
    }
  }
  ASSERT_GT(leavingId, 0);
  ASSERT_GT(stayingId, 0);
  ASSERT_NE(leavingId, stayingId);
  // 12 px a frame: gone after about 20 frames; then a few frames for the track to retire.
  bool retired = false;
  for (int f = 0; f < 80 && !retired; ++f) {
    leaving.origin.x += 12;
    const auto dets = show(background, {leaving, staying});
    retired = std::none_of(dets.begin(), dets.end(),
                           [&](const Detection& d) { return d.trackerId == leavingId; });
  }
  ASSERT_TRUE(retired);
  const Square arriving{{900, 150}, 110, 6};
  std::vector<Detection> dets;
  for (int f = 0; f < 10; ++f) dets = show(background, {staying, arriving});
  ASSERT_EQ(dets.size(), 2u);
  EXPECT_EQ(nearest(dets, staying)->trackerId, stayingId);
  EXPECT_EQ(nearest(dets, arriving)->trackerId, leavingId);
}

TEST_F(SceneTest, NewFrameSizeStartsIdentifiersAfresh) {
  const cv::Mat large = ia_test::darkBackground(kFrame, 9);
  const Square first{{300, 300}, 100, 7};
  const Square second{{1200, 600}, 100, 8};
  std::vector<Detection> dets;
  for (int f = 0; f < 10; ++f) dets = show(large, {first, second});
  ASSERT_EQ(dets.size(), 2u);
  // The square holding identifier 2 is shown alone on smaller frames: it starts again at 1.
  const Square& two = nearest(dets, first)->trackerId == 2 ? first : second;
  ASSERT_EQ(nearest(dets, two)->trackerId, 2);
  const cv::Mat small = ia_test::darkBackground({1280, 720}, 9);
  for (int f = 0; f < 10; ++f) dets = show(small, {two});
  ASSERT_EQ(dets.size(), 1u);
  EXPECT_EQ(dets[0].trackerId, 1);
}

// Frames the stride skips are not misses. The tracker stepped as the plugin steps it with a
// stride: a detection pass on every stride-th frame (`detected` says whether the detector saw
// the square), DCF tracking alone in between. Answers the identifier reported on each frame
// (0 when none).
std::vector<int32_t> trackWithStride(int stride, int maxAge, const std::vector<bool>& detected) {
  const auto picture = ia_test::picture(
      ia_test::compose(ia_test::darkBackground(kFrame, 11), {{{700, 500}, 120, 12}}));
  IADcfTracker tracker;
  TrackerConfig config;
  config.max_age = maxAge;
  std::vector<int32_t> reported;
  for (size_t pass = 0; pass < detected.size(); ++pass) {
    for (int k = 0; k < stride; ++k) {
      const bool fresh = k == 0;
      std::vector<DetectionResult::Det> dets;
      if (fresh && detected[pass]) {
        DetectionResult::Det d;
        d.x = 700, d.y = 500, d.w = 120, d.h = 120;
        d.score = 0.9f;
        dets.push_back(d);
      }
      EXPECT_TRUE(tracker.step(picture, dets, fresh, 0.033, kFrame.width, kFrame.height, nullptr,
                               15, config, false))
          << tracker.lastError();
      int32_t id = 0;
      for (const auto& d : dets) id = d.tracker_id > 0 ? d.tracker_id : id;
      reported.push_back(id);
    }
  }
  return reported;
}

TEST(TrackerScene, FramesSkippedByTheStrideAreNotMisses) {
  // Stride 23 with the default max_age 10: the second pass confirms the track, which is then
  // reported on every frame (it used to die of 11 "misses" before the second pass came).
  const std::vector<int32_t> wide = trackWithStride(23, 10, {true, true});
  ASSERT_EQ(wide.size(), 46u);
  for (int f = 0; f < 23; ++f) EXPECT_EQ(wide[f], 0) << "frame " << f;
  for (int f = 23; f < 46; ++f) EXPECT_EQ(wide[f], 1) << "frame " << f;

  // max_age equal to the stride: one pass that misses the object is outlived (the DCF keeps
  // it), and the next detection continues the same track.
  const std::vector<int32_t> missed = trackWithStride(8, 8, {true, true, false, true});
  ASSERT_EQ(missed.size(), 32u);
  for (int f = 8; f < 32; ++f) EXPECT_EQ(missed[f], 1) << "frame " << f;

  // Two missed passes are more than 8 frames without a detection: the track is retired at the
  // second one, and the object starts a new, unconfirmed track at the next detection.
  const std::vector<int32_t> lost = trackWithStride(8, 8, {true, true, false, false, true});
  ASSERT_EQ(lost.size(), 40u);
  for (int f = 8; f < 24; ++f) EXPECT_EQ(lost[f], 1) << "frame " << f;
  for (int f = 24; f < 40; ++f) EXPECT_EQ(lost[f], 0) << "frame " << f;
}

// A DCF answer that moves a track further than plausible loses it; without a detection in the
// same step it is retired and no longer reported.
TEST(TrackerScene, ImplausibleDcfJumpRetiresTheTrack) {
  const cv::Mat frame =
      ia_test::compose(ia_test::darkBackground(kFrame, 10), {{{800, 400}, 120, 9}});
  const auto picture = ia_test::picture(frame);
  IADcfTracker tracker;
  TrackerConfig config;
  config.min_hits = 1;
  auto detection = [] {
    DetectionResult::Det d;
    d.x = 800, d.y = 400, d.w = 120, d.h = 120;
    d.score = 0.9f;
    return std::vector<DetectionResult::Det>{d};
  };
  auto dets = detection();
  ASSERT_TRUE(tracker.step(picture, dets, true, 0.033, kFrame.width, kFrame.height, nullptr, 15,
                           config, false))
      << tracker.lastError();
  ASSERT_EQ(dets.size(), 1u);
  EXPECT_EQ(dets[0].tracker_id, 1);
  IADcfTracker::Impl& impl = tracker.impl();
  ASSERT_TRUE(impl.slots[0].active);
  // The DCF's record, moved 400 px in one frame.
  VPIDCFTrackedBoundingBox jumped{};
  jumped.bbox = {1200.0f, 400.0f, 120.0f, 120.0f};
  jumped.state = 2;
  impl.applyRecords({jumped}, true);
  EXPECT_EQ(impl.slots[0].state, 0);
  EXPECT_EQ(impl.slots[0].box.x, 800);
  impl.retire(config, false);
  EXPECT_FALSE(impl.slots[0].active);
  std::vector<DetectionResult::Det> none;
  ASSERT_TRUE(tracker.step(picture, none, false, 0.033, kFrame.width, kFrame.height, nullptr, 15,
                           config, false));
  EXPECT_TRUE(none.empty());
  // A Y plane of another size than the frame's is refused.
  const auto small = ia_test::picture(ia_test::darkBackground({640, 360}, 1));
  EXPECT_FALSE(tracker.step(small, none, false, 0.033, kFrame.width, kFrame.height, nullptr, 15,
                            config, false));
  EXPECT_EQ(tracker.lastError(), "invalid CUDA NV12 frame for VPI DCF");
}

}  // namespace
