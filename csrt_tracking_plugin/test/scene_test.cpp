// Scenes through the real plugin: textured targets of four sizes moving along a curve over a
// textured background; a target hidden under a flat patch that comes back elsewhere; loss
// counting across episodes and oscillation after a redetection.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "CsrtTestSupport.hpp"
#include "vision/VisionPicture.hpp"

namespace {

using namespace csrt_test;

// The frame size bounds the scenes: start points in the tests are worked out from its width, so
// changing it moves the paths as well.
const cv::Size kFrame(960, 540);
constexpr double kFramePeriodMs = 1000.0 / 30.0;

// One step's outcome. When the tracker emits no detection, box stays empty and score and error
// keep -1, which would pass an upper-bound check, so tests must check box before trusting error.
struct FrameRecord {
  std::string reason;
  std::optional<cv::Rect> box;
  double score = -1.0;
  cv::Rect truth;
  double error = -1.0;
};

// Streamed into assertions as the failure message, so it is built only when one fails. Index 0 is
// the first step, not the frame given to start().
std::string describe(const std::vector<FrameRecord>& frames) {
  std::ostringstream text;
  for (size_t i = 0; i < frames.size(); ++i) {
    const FrameRecord& f = frames[i];
    text << i << ' ' << f.reason << " truth=" << f.truth;
    if (f.box) text << " box=" << *f.box << " err=" << f.error;
    text << '\n';
  }
  return text.str();
}

// Feeds one scene frame by frame; `flat` optionally hides the target on some frames.
class SceneRun {
 public:
  SceneRun(int side, uint64_t seed, const std::string& config = "")
      : side_(side),
        tracker_(Tracker::create()),
        background_(backgroundTexture(kFrame, seed)),
        target_(targetTexture(side, seed + 1)) {
    // Passed in the body because clock_ is declared after tracker_ and does not exist yet while
    // tracker_ is being built. This clock moves only in step(), by one frame period.
    tracker_.useClock(clock_);
    if (!config.empty()) tracker_.configure(config);
  }

  // Initialises on the exact square of the target. It neither advances the clock nor adds a
  // record, so frames() holds steps only.
  bool start(cv::Point topLeft) {
    bool ok = false;
    tracker_.init(picture(topLeft, std::nullopt), cv::Rect(topLeft, cv::Size(side_, side_)), &ok);
    return ok;
  }

  // The clock moves before the update, so each update comes one frame period after the previous
  // call. The truth is the target's real place even when a flat patch hides it.
  FrameRecord step(cv::Point topLeft, const std::optional<cv::Rect>& flat = std::nullopt) {
    clock_.advanceMs(kFramePeriodMs);
    const auto out = tracker_.update(picture(topLeft, flat));
    FrameRecord record;
    record.reason = tracker_.reason();
    record.truth = cv::Rect(topLeft, cv::Size(side_, side_));
    const auto detections = detectionsOf(out);
    // A missing detection list and an empty one are treated alike: both leave the record without a
    // box. Only the first detection is judged.
    if (detections && !detections->empty()) {
      record.box = detections->front().box;
      record.score = detections->front().score;
      // Distance between centres only: a box of the wrong size with the right centre still scores
      // 0.
      record.error = distance(centreOf(*record.box), centreOf(record.truth));
    }
    frames_.push_back(record);
    return record;
  }

  Tracker& tracker() { return tracker_; }
  const std::vector<FrameRecord>& frames() const { return frames_; }
  int side() const { return side_; }

 private:
  std::shared_ptr<vision::VisionPicture> picture(cv::Point topLeft,
                                                 const std::optional<cv::Rect>& flat) {
    auto p = algo_plugin_testing::pictureFromBgr(composeFrame(background_, target_, topLeft, flat));
    // The index is raised before use, so the init picture is stamped 33,333,333 and the first step
    // 66,666,666. Read as nanoseconds, the spacing matches kFramePeriodMs.
    p->setTimestamp(static_cast<uint64_t>(++frameIndex_) * 33'333'333u);
    return p;
  }

  int side_;
  Tracker tracker_;
  FakeClock clock_;
  cv::Mat background_;
  cv::Mat target_;
  uint64_t frameIndex_ = 0;
  std::vector<FrameRecord> frames_;
};

struct MovingCase {
  int side;
  double meanBar;  // centre error, pixels; the largest error may be three times this
};

class MovingTarget : public ::testing::TestWithParam<MovingCase> {};

TEST_P(MovingTarget, FollowedAlongACurveWithinTheBar) {
  const MovingCase c = GetParam();
  constexpr int kFrames = 150;
  // Each size gets its own textures: side 40 uses seeds 140 and 141, side 64 uses 164 and 165.
  SceneRun run(c.side, 100 + static_cast<uint64_t>(c.side));
  // One point more than kFrames, because path[0] is used up by start(). The x passed in centres
  // the target: 480 - 20 = 460 for side 40.
  const std::vector<cv::Point> path = curvePath({kFrame.width / 2 - c.side / 2, 40}, kFrames + 1);
  ASSERT_TRUE(run.start(path[0]));
  for (int i = 1; i <= kFrames; ++i) run.step(path[static_cast<size_t>(i)]);

  const auto& frames = run.frames();
  double sum = 0.0;
  double worst = 0.0;
  int tracked = 0;
  for (const FrameRecord& f : frames) {
    // rfind with position 0 is a prefix test, so a reinit reason with extra text after it also
    // counts as good.
    const bool good =
        f.reason == "track_ok" || f.reason.rfind("reinit_after_old_roi_update", 0) == 0;
    // Stops at the first bad frame, before its error of -1 could pull the mean down.
    ASSERT_TRUE(good && f.box) << "no lost or unstable frame:\n" << describe(frames);
    ++tracked;
    sum += f.error;
    worst = std::max(worst, f.error);
  }
  ASSERT_EQ(tracked, kFrames);
  const double mean = sum / tracked;
  EXPECT_LE(mean, c.meanBar) << describe(frames);
  // Works out at 12 px for the two smaller targets and 21 px for the two larger ones.
  EXPECT_LE(worst, 3.0 * c.meanBar) << describe(frames);
  std::printf("target %d px: centre error mean %.2f px, max %.2f px over %d frames\n", c.side, mean,
              worst, tracked);
}

INSTANTIATE_TEST_SUITE_P(Targets, MovingTarget,
                         ::testing::Values(MovingCase{40, 4.0}, MovingCase{64, 4.0},
                                           MovingCase{100, 7.0}, MovingCase{160, 7.0}),
                         [](const auto& info) { return "px" + std::to_string(info.param.side); });

}  // namespace

namespace {

// A target followed for a while, hidden under a flat patch for 20 frames, back 150 px away.
class Occlusion : public ::testing::TestWithParam<int> {};

TEST_P(Occlusion, PredictsWhileHiddenThenRedetectsTheTargetWhereItCameBack) {
  const int side = GetParam();
  SceneRun run(side, 300 + static_cast<uint64_t>(side));
  // Starts 100 px left of centre, at x = 348 for side 64, which leaves room for the later 150 px
  // move to the right. The 20 points give one start and 19 steps.
  const std::vector<cv::Point> path = curvePath({kFrame.width / 2 - side / 2 - 100, 60}, 20);
  ASSERT_TRUE(run.start(path[0]));
  for (size_t i = 1; i < path.size(); ++i) {
    ASSERT_EQ(run.step(path[i]).reason, "track_ok") << describe(run.frames());
  }
  const cv::Point hiddenAt = path.back();
  // Reaches 10 px past the target on every side, so none of its texture shows: 84 px square for
  // side 64.
  const cv::Rect flat(hiddenAt - cv::Point(10, 10), cv::Size(side + 20, side + 20));
  constexpr int kHidden = 20;
  // This run passes no configuration, so the number must equal the setting the tracker uses by
  // itself.
  constexpr int kLostBeforeAttempt = 12;  // redetect.frames_lost_before_reset
  for (int lost = 1; lost <= kHidden; ++lost) {
    const FrameRecord r = run.step(hiddenAt, flat);
    EXPECT_EQ(r.reason, "lost_predict") << lost << "\n" << describe(run.frames());
    EXPECT_TRUE(r.box) << "a prediction is emitted while lost";
    EXPECT_EQ(r.score, 0.0) << "a prediction carries no confidence";
    const CsrtTestSnapshot s = run.tracker().snapshot();
    // The count wraps when an attempt is made: 11 on the 11th lost frame, 0 on the 12th, 8 on the
    // 20th.
    EXPECT_EQ(s.lostSinceRedetect, lost % kLostBeforeAttempt) << lost;
    // The attempt on the 12th lost frame finds nothing under the patch.
    EXPECT_EQ(s.redetectAttempts, lost >= kLostBeforeAttempt ? 1 : 0) << lost;
  }
  const cv::Point back = hiddenAt + cv::Point(150, 0);
  int redetectedAt = -1;
  // The count stands at 8 after the hidden frames, so 21 to 23 bring it to 11 and the second
  // attempt falls on 24. The target is already visible on those three frames, yet an earlier
  // success would fail the check below.
  for (int lost = kHidden + 1; lost <= 2 * kLostBeforeAttempt && redetectedAt < 0; ++lost) {
    const FrameRecord r = run.step(back);
    if (r.reason == "lost_redetect_ok") redetectedAt = lost;
  }
  EXPECT_EQ(redetectedAt, 2 * kLostBeforeAttempt) << describe(run.frames());
  FrameRecord later;
  for (int i = 0; i < 5; ++i) later = run.step(back);
  EXPECT_EQ(later.reason, "track_ok");
  // Must come before the error check, since -1 would satisfy it.
  ASSERT_TRUE(later.box) << describe(run.frames());
  EXPECT_GT(later.score, 0.9);
  EXPECT_LE(later.error, 8.0) << describe(run.frames());
  EXPECT_EQ(run.tracker().snapshot().redetectAttempts, 0) << "a success clears the count";
}

INSTANTIATE_TEST_SUITE_P(Targets, Occlusion, ::testing::Values(64, 160),
                         [](const auto& info) { return "px" + std::to_string(info.param); });

// Failed attempts accumulate across loss episodes separated by good frames; the tenth resets.
// OpenCV's CSRT does not recover by itself once it has failed: between the episodes a
// configuration change rebuilds the tracker where the target was, which clears no count.
TEST(LossCounting, TenFailedAttemptsAcrossEpisodesEndTheTrack) {
  constexpr int kSide = 64;
  SceneRun run(kSide, 41, R"({"redetect": {"frames_lost_before_reset": 3}})");
  const cv::Point at(400, 200);
  const cv::Rect flat(at - cv::Point(10, 10), cv::Size(kSide + 20, kSide + 20));
  ASSERT_TRUE(run.start(at));
  ASSERT_EQ(run.step(at).reason, "track_ok");
  auto hide = [&](int frames) {
    for (int i = 0; i < frames; ++i) run.step(at, flat);
  };
  double filterLr = 0.05;
  auto revive = [&] {
    // Each call sends a rate not used before, 0.06 and then 0.07, so the configuration really
    // changes and the rebuild happens.
    filterLr += 0.01;
    run.tracker().configure("{\"csrt\": {\"filter_lr\": " + std::to_string(filterLr) + "}}");
    EXPECT_EQ(run.step(at).reason, "reinit_after_old_roi_update") << describe(run.frames());
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(run.step(at).reason, "track_ok") << describe(run.frames());
  };
  hide(12);  // attempts 1 to 4, one every third lost frame
  EXPECT_EQ(run.tracker().snapshot().redetectAttempts, 4);
  revive();
  EXPECT_EQ(run.tracker().snapshot().redetectAttempts, 4) << "good frames do not clear it";
  hide(12);  // 5 to 8
  revive();
  hide(3);  // 9
  CsrtTestSnapshot s = run.tracker().snapshot();
  EXPECT_EQ(s.redetectAttempts, 9);
  EXPECT_TRUE(s.initialized);
  // Two lost frames of the three needed, so the tenth attempt is not yet due and the track must
  // still be alive.
  hide(2);
  EXPECT_TRUE(run.tracker().snapshot().initialized);
  EXPECT_TRUE(run.tracker().plugin().isAlive());
  const FrameRecord tenth = run.step(at, flat);
  EXPECT_EQ(tenth.reason, "lost_predict");
  EXPECT_FALSE(tenth.box) << "nothing survives the reset";
  EXPECT_FALSE(run.tracker().snapshot().initialized);
  EXPECT_FALSE(run.tracker().plugin().isAlive()) << "given up: the host ends the instance";
  // The target is in plain view here, but a track that was given up does not resume by itself.
  EXPECT_EQ(run.step(at).reason, "not_init_or_fully_lost");
}

// Losing the target again within five good frames of a redetection, three times, ends the track;
// after more good frames the oscillation state clears.
TEST(LossCounting, LossesRightAfterARedetectionEndTheTrack) {
  constexpr int kSide = 64;
  SceneRun run(kSide, 43, R"({"redetect": {"frames_lost_before_reset": 3}})");
  cv::Point at(300, 200);
  ASSERT_TRUE(run.start(at));
  ASSERT_EQ(run.step(at).reason, "track_ok");
  // Hidden, then far away (out of CSRT's reach) when the attempt is due.
  auto jump = [&] {
    // Worked out anew on each call, because the jump below changes the captured position.
    const cv::Rect flat(at - cv::Point(10, 10), cv::Size(kSide + 20, kSide + 20));
    // Two hidden frames bring the lost count to 2 of 3. The third lost frame shows the target 260
    // px away, so the attempt runs on a picture where it can be found.
    run.step(at, flat);
    run.step(at, flat);
    at.x = at.x == 300 ? 560 : 300;
    const FrameRecord r = run.step(at);
    // A failure here leaves only the lambda; the test body carries on.
    ASSERT_EQ(r.reason, "lost_redetect_ok") << describe(run.frames());
    ASSERT_EQ(run.tracker().snapshot().framesSinceRedetectOk, 0);
  };

  jump();
  // Six good frames, one more than the window of five, so the loss in the next jump does not count
  // as oscillation.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(run.step(at).reason, "track_ok");
  EXPECT_EQ(run.tracker().snapshot().framesSinceRedetectOk, -1) << "window passed: cleared";
  jump();
  // Only two good frames, so the next loss falls inside the window.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(run.step(at).reason, "track_ok");
  const cv::Rect flat(at - cv::Point(10, 10), cv::Size(kSide + 20, kSide + 20));
  EXPECT_EQ(run.step(at, flat).reason, "lost_predict");
  EXPECT_EQ(run.tracker().snapshot().oscillationCount, 1);
  EXPECT_EQ(run.step(at, flat).reason, "lost_predict");
  // The track ends on the third hidden frame in a row of this one loss, with no further
  // redetection in between.
  const FrameRecord third = run.step(at, flat);
  EXPECT_EQ(third.reason, "") << "the oscillation reset reports no reason";
  EXPECT_FALSE(third.box);
  EXPECT_FALSE(run.tracker().snapshot().initialized);
  EXPECT_FALSE(run.tracker().plugin().isAlive());
  EXPECT_EQ(run.step(at).reason, "not_init_or_fully_lost");
}

}  // namespace
