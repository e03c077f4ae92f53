// The follow policy: camera, class and track filters, the weighted barycenter of tracks and how
// its weights rise, decay and are forgotten.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "active_gimbal_tracking/follow_policy.hpp"

namespace {

using Detection = GimbalTracker::Detection;

// The arguments give the box centre, but the struct stores the top-left corner of a fixed 0.2 x
// 0.2 box, so a centre of (0.3, 0.3) is stored as (0.2, 0.2).
Detection det(int32_t trackerId, float cx, float cy, int32_t classId = 3) {
  Detection d;
  d.x = cx - 0.1f;
  d.y = cy - 0.1f;
  d.w = 0.2f;
  d.h = 0.2f;
  d.tracker_id = trackerId;
  d.class_id = classId;
  d.class_name = "car";
  d.frame_id = 77;
  d.uuid = "u1";
  d.producer = "tracker";
  d.provider = "AlgoManager";
  return d;
}

// The fields in order are class, track id, camera and time constant in seconds. Here -1 leaves
// class and track open, and an open track is what makes select() blend.
FollowPolicyConfig barycenterConfig(float tau = 2.5f) {
  return {-1, -1, 0, tau};
}

// One step of this length with the 2.5 s time constant gives a blending factor of 1 - exp(-(1/30)
// / 2.5) = 0.013245, the number the weight tests expect.
constexpr double kFramePeriod = 1.0 / 30.0;

TEST(FollowPolicyTest, OtherCameraSelectsNothingAndKeepsTheTracks) {
  FollowPolicy policy;
  ASSERT_TRUE(
      policy.select({det(1, 0.3f, 0.3f), det(2, 0.5f, 0.5f)}, barycenterConfig(), 0, 1.0).first);
  const auto before = policy.tracks();
  const auto [valid, selected] = policy.select({det(1, 0.9f, 0.9f)}, barycenterConfig(), 1, 2.0);
  EXPECT_FALSE(valid);
  EXPECT_TRUE(selected.empty());
  ASSERT_EQ(policy.tracks().size(), before.size());
  for (const auto& [id, state] : before) EXPECT_EQ(policy.tracks().at(id).weight, state.weight);
  // Had the refused frame moved the time to 2.0, the next accepted one would decay the weights
  // over too short a gap.
  EXPECT_EQ(policy.lastUpdateTime(), 1.0);
}

// With no track chosen, a designated track (a tracker the operator started) is followed alone:
// the detector's boxes neither pull the aim point nor count until it has been silent a while.
TEST(FollowPolicyTest, ADesignatedTrackIsFollowedBeforeTheDetectorsBoxes) {
  FollowPolicy policy;
  FollowPolicyConfig config = barycenterConfig();
  config.designatedProducers = {"CSRTTrackingAlgo"};
  config.designatedHoldS = 1.0f;
  // The producer is checked first, and a refused frame does not reach select(). The boxes are
  // taken by value, so the producer is stamped on a copy.
  const auto frame = [&](const std::string& producer, std::vector<Detection> boxes, double t) {
    for (Detection& d : boxes) d.producer = producer;
    if (!policy.admitsProducer(producer, config, t)) return FollowPolicy::Selection{false, {}};
    return policy.select(boxes, config, 0, t);
  };
  // The detector alone: the barycenter of its tracks.
  auto s = frame("RAZorureDaro", {det(1, 0.2f, 0.2f), det(2, 0.4f, 0.4f)}, 1.0);
  ASSERT_TRUE(s.first);
  ASSERT_EQ(s.second.size(), 1u);
  EXPECT_NEAR(s.second[0].x, 0.3f, 1e-6);
  // The designated truck: its own centre at once, nothing of the detector's tracks left.
  s = frame("CSRTTrackingAlgo", {det(1, 0.7f, 0.6f)}, 1.0 + kFramePeriod);
  ASSERT_TRUE(s.first);
  ASSERT_EQ(s.second.size(), 1u);
  EXPECT_NEAR(s.second[0].x + 0.5f * s.second[0].w, 0.7f, 1e-6);
  EXPECT_NEAR(s.second[0].y + 0.5f * s.second[0].h, 0.6f, 1e-6);
  // The detector's next frames are left out while the track reports.
  EXPECT_FALSE(frame("RAZorureDaro", {det(1, 0.2f, 0.2f)}, 1.0 + 2 * kFramePeriod).first);
  EXPECT_TRUE(frame("CSRTTrackingAlgo", {det(1, 0.71f, 0.6f)}, 1.0 + 3 * kFramePeriod).first);
  // The designated track last reported at 1.0 + 3/30 = 1.1 s, so 1.9 is 0.8 s of silence, inside
  // the 1.0 s hold; 2.2 below is past it.
  EXPECT_FALSE(frame("RAZorureDaro", {det(1, 0.2f, 0.2f)}, 1.9).first);
  // A track silent for the hold time: the detector's boxes count again, afresh.
  s = frame("RAZorureDaro", {det(5, 0.2f, 0.2f)}, 2.2);
  ASSERT_TRUE(s.first);
  ASSERT_EQ(s.second.size(), 1u);
  EXPECT_EQ(policy.tracks().size(), 1u);
  // A chosen track id: every producer counts, the id decides.
  config.followTrackerId = 5;
  EXPECT_TRUE(policy.admitsProducer("RAZorureDaro", config, 2.3));
}

// On a fresh policy both tracks start at weight 1 rather than at the blending factor, so the aim
// is (0.2 + 0.6) / 2 = 0.4 across and (0.4 + 0.8) / 2 = 0.6 down.
TEST(FollowPolicyTest, FirstFrameAimsAtThePlainMeanOfItsTracks) {
  FollowPolicy policy;
  const auto [valid, selected] =
      policy.select({det(1, 0.2f, 0.4f), det(2, 0.6f, 0.8f)}, barycenterConfig(), 0, 1.0);
  ASSERT_TRUE(valid);
  ASSERT_EQ(selected.size(), 1u);
  const Detection& b = selected[0];
  // Compared without adding half the size, because the barycenter is a box of zero size whose
  // corner is its centre.
  EXPECT_NEAR(b.x, 0.4f, 1e-6);
  EXPECT_NEAR(b.y, 0.6f, 1e-6);
  EXPECT_EQ(b.w, 0.0f);
  EXPECT_EQ(b.h, 0.0f);
  EXPECT_EQ(b.class_info, "weighted_barycenter");
  EXPECT_EQ(b.tracker_id, -1);
  EXPECT_EQ(b.score, 1.0f);
  EXPECT_EQ(b.frame_id, 77u);
  EXPECT_EQ(b.class_name, "car");
  EXPECT_EQ(b.uuid, "u1");
  EXPECT_EQ(policy.tracks().at(1).weight, 1.0f);
  EXPECT_EQ(policy.tracks().at(2).weight, 1.0f);
}

// Each missed frame multiplies the weight by exp(-(1/30) / 2.5). It is 0.01005 after 345 frames
// and 0.00992 after 346, so the count pins a forgetting threshold near 0.01 as well as the time
// constant.
TEST(FollowPolicyTest, VanishedTrackDecaysAndIsForgottenAfter346Frames) {
  FollowPolicy policy;
  double now = 1.0;
  policy.select({det(1, 0.2f, 0.5f), det(2, 0.8f, 0.5f)}, barycenterConfig(), 0, now);
  now += kFramePeriod;
  auto [valid, selected] = policy.select({det(1, 0.2f, 0.5f)}, barycenterConfig(), 0, now);
  ASSERT_TRUE(valid);
  const float alpha = 1.0f - policy.tracks().at(2).weight;
  EXPECT_NEAR(alpha, 0.013245f, 1e-6);
  // The aim point leans toward the track still seen.
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_LT(selected[0].x, 0.5f);

  // Starts at 1 because the select() above was already the first frame without track 2.
  int frames = 1;
  while (policy.tracks().count(2) != 0 && frames < 1000) {
    now += kFramePeriod;
    policy.select({det(1, 0.2f, 0.5f)}, barycenterConfig(), 0, now);
    ++frames;
  }
  EXPECT_EQ(frames, 346);
  EXPECT_EQ(policy.tracks().at(1).weight, 1.0f);
}

// The missing track's weight shows the factor used. A 2 s gap counts as 0.5 s, giving 1 -
// exp(-0.2) = 0.181; a time constant of 0.01 s is raised to 0.05 s, giving 1 - exp(-2) = 0.865; a
// zero or negative gap changes no weight.
TEST(FollowPolicyTest, BlendingFactorCapsLongGapsAndShortTimeConstants) {
  struct Case {
    double gap;
    float tau;
    float alpha;
  };
  for (const Case& c : {Case{2.0, 2.5f, 1.0f - std::exp(-0.5f / 2.5f)},
                        Case{0.1, 0.01f, 1.0f - std::exp(-0.1f / 0.05f)}, Case{0.0, 2.5f, 0.0f},
                        Case{-1.0, 2.5f, 0.0f}}) {
    SCOPED_TRACE(testing::Message() << "gap " << c.gap << " tau " << c.tau);
    FollowPolicy policy;
    policy.select({det(1, 0.2f, 0.5f), det(2, 0.8f, 0.5f)}, barycenterConfig(c.tau), 0, 10.0);
    policy.select({det(1, 0.2f, 0.5f)}, barycenterConfig(c.tau), 0, 10.0 + c.gap);
    EXPECT_NEAR(policy.tracks().at(2).weight, 1.0f - c.alpha, 1e-6);
    // Only the blending step is capped; the full time is stored, even when it goes back to 9.0.
    EXPECT_EQ(policy.lastUpdateTime(), 10.0 + c.gap);
  }
}

// A late track enters gently: the aim moves from 0.2 to about 0.208 instead of jumping to the
// plain mean of 0.5.
TEST(FollowPolicyTest, NewTrackEntersWithTheBlendingFactorAsWeight) {
  FollowPolicy policy;
  policy.select({det(1, 0.2f, 0.5f)}, barycenterConfig(), 0, 1.0);
  const auto [valid, selected] = policy.select({det(1, 0.2f, 0.5f), det(5, 0.8f, 0.5f)},
                                               barycenterConfig(), 0, 1.0 + kFramePeriod);
  ASSERT_TRUE(valid);
  const float w5 = policy.tracks().at(5).weight;
  EXPECT_NEAR(w5, 0.013245f, 1e-6);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_NEAR(selected[0].x, (0.2f + w5 * 0.8f) / (1.0f + w5), 1e-6);
}

TEST(FollowPolicyTest, FiltersOnClassTrackAndTrackedness) {
  // Id 4 appears twice under different classes, so the class filter has something to drop. With a
  // track chosen, matching boxes come back unblended, which is why two can be selected.
  const std::vector<Detection> frame = {det(-1, 0.1f, 0.1f, 3), det(0, 0.2f, 0.2f, 3),
                                        det(4, 0.3f, 0.3f, 5), det(4, 0.4f, 0.4f, 3),
                                        det(6, 0.5f, 0.5f, 3)};
  struct Case {
    const char* name;
    FollowPolicyConfig config;
    std::vector<float> xs;  // centres selected, in input order
  };
  for (const Case& c :
       {Case{"class 5", {5, 4, 0, 2.5f}, {0.3f}},
        Case{"track 4, every class", {-1, 4, 0, 2.5f}, {0.3f, 0.4f}},
        Case{"track 0 is a track", {-1, 0, 0, 2.5f}, {0.2f}},
        Case{"absent track", {-1, 9, 0, 2.5f}, {}}, Case{"class 7", {7, 4, 0, 2.5f}, {}}}) {
    SCOPED_TRACE(c.name);
    FollowPolicy policy;
    const auto [valid, selected] = policy.select(frame, c.config, 0, 1.0);
    // The flag stays true when nothing matches; an empty list alone reports that.
    EXPECT_TRUE(valid);
    ASSERT_EQ(selected.size(), c.xs.size());
    for (std::size_t i = 0; i < c.xs.size(); ++i) {
      EXPECT_NEAR(selected[i].x + 0.5f * selected[i].w, c.xs[i], 1e-6);
    }
  }
}

// A frame with no tracked box drops the weights at once, without the slow decay, and returns the
// time to 0.
TEST(FollowPolicyTest, UntrackedDetectionsAloneResetTheBarycenter) {
  FollowPolicy policy;
  policy.select({det(1, 0.2f, 0.5f), det(2, 0.8f, 0.5f)}, barycenterConfig(), 0, 1.0);
  const auto [valid, selected] = policy.select({det(-1, 0.5f, 0.5f)}, barycenterConfig(), 0, 1.1);
  EXPECT_TRUE(valid);
  EXPECT_TRUE(selected.empty());
  EXPECT_TRUE(policy.tracks().empty());
  EXPECT_EQ(policy.lastUpdateTime(), 0.0);
}

// Following one track discards the blend, so no weight from before the switch is left.
TEST(FollowPolicyTest, SpecificTrackerClearsTheBarycenterState) {
  FollowPolicy policy;
  policy.select({det(1, 0.2f, 0.5f), det(2, 0.8f, 0.5f)}, barycenterConfig(), 0, 1.0);
  ASSERT_FALSE(policy.tracks().empty());
  policy.select({det(2, 0.8f, 0.5f)}, {-1, 2, 0, 2.5f}, 0, 1.1);
  EXPECT_TRUE(policy.tracks().empty());
}

// 3e38 + 1.5e38 overflows a float to infinity, and the other box goes to minus infinity. Averaged
// unbounded, the two would give NaN, which fails the three checks at the end.
TEST(FollowPolicyTest, HugeBoxesStillGiveACentreInsideThePicture) {
  FollowPolicy policy;
  Detection a = det(1, 0.5f, 0.5f);
  Detection b = det(2, 0.5f, 0.5f);
  a.x = a.w = 3e38f;  // centre beyond the float range
  b.x = b.w = -3e38f;
  const auto [valid, selected] = policy.select({a, b}, barycenterConfig(), 0, 1.0);
  ASSERT_TRUE(valid);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_TRUE(std::isfinite(selected[0].x));
  EXPECT_GE(selected[0].x, 0.0f);
  EXPECT_LE(selected[0].x, 1.0f);
}

}  // namespace
