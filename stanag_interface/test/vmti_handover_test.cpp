// Which VMTI frame each picture's packet carries: fresh frames, sticky publication, old and
// out-of-order frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include "stanag_interface/vmti_handover.hpp"

namespace {

using stanag_interface::domain::VmtiFrame;
using stanag_interface::vmti::VmtiHandover;

// A frame built for picture `id` with `targets` targets (0: an empty frame).
VmtiFrame frameOf(std::uint64_t id, std::uint32_t targets) {
  VmtiFrame f;
  f.frame_id = id;
  f.total_targets_detected = targets;
  f.num_targets_reported = targets;
  f.targets.resize(targets);
  return f;
}

// Frame id of what picture `id` encodes, 0 for no frame.
std::uint64_t encoded(VmtiHandover& h, std::uint64_t id, bool sticky = true) {
  const std::optional<VmtiFrame> f = h.take(id, sticky);
  return f ? f->frame_id : 0;
}

TEST(VmtiHandover, StickyFrameRepeatsForThirtyPictures) {
  // A camera's ids step by 1 alone, by 2 when the render node registers its composed picture in
  // the same namespace, by 3 with a second composer: the window is 30 pictures each time.
  for (const std::uint64_t step : {1u, 2u, 3u}) {
    VmtiHandover h;
    const std::uint64_t n = 100;
    ASSERT_TRUE(h.store(n, frameOf(n, 2)));
    EXPECT_EQ(encoded(h, n), n);
    std::uint64_t id = n;
    for (int picture = 1; picture <= 30; ++picture) {
      id += step;
      if (picture % 2 == 0) h.store(id, frameOf(id, 0));  // empty frames are never encoded
      ASSERT_EQ(encoded(h, id), n) << "step " << step << ", picture " << picture;
    }
    EXPECT_EQ(encoded(h, id + step), 0u) << "step " << step << ": the 31st picture";
    EXPECT_EQ(encoded(h, id + 2 * step), 0u) << "step " << step << ": the cache was dropped";
  }
}

TEST(VmtiHandover, WithoutStickyOnlyFreshFramesAreEncoded) {
  VmtiHandover h;
  h.store(5, frameOf(5, 1));
  EXPECT_EQ(encoded(h, 5, false), 5u);
  EXPECT_EQ(encoded(h, 6, false), 0u);
  EXPECT_EQ(encoded(h, 7, true), 0u) << "nothing was kept while sticky was off";
}

TEST(VmtiHandover, APictureBeforeTheStickyFrameDropsIt) {
  VmtiHandover h;
  h.store(50, frameOf(50, 1));
  EXPECT_EQ(encoded(h, 50), 50u);
  EXPECT_EQ(encoded(h, 49), 0u);
  EXPECT_EQ(encoded(h, 51), 0u);
}

TEST(VmtiHandover, FramesAfterIdsStartAgainLowerWaitForTheOldHighMark) {
  VmtiHandover h;
  h.store(1000, frameOf(1000, 1));
  EXPECT_EQ(encoded(h, 1000), 1000u);
  EXPECT_FALSE(h.store(3, frameOf(3, 1)));
  EXPECT_EQ(encoded(h, 3), 0u);
  EXPECT_FALSE(h.store(1000, frameOf(1000, 1)));
  EXPECT_TRUE(h.store(1001, frameOf(1001, 1)));
  EXPECT_EQ(encoded(h, 1001), 1001u);
}

TEST(VmtiHandover, NewestFrameUpToThePictureIsTakenAndOldOnesDropped) {
  VmtiHandover h;
  h.store(10, frameOf(10, 1));
  h.store(12, frameOf(12, 1));
  h.store(14, frameOf(14, 1));  // after the picture: waits for its own
  EXPECT_EQ(encoded(h, 13, false), 12u);
  EXPECT_EQ(encoded(h, 13, false), 0u) << "10 is older than the frame taken";
  EXPECT_EQ(encoded(h, 14, false), 14u);
}

TEST(VmtiHandover, AFrameIsKeptFifteenPicturesWhateverTheIdsSay) {
  for (const std::uint64_t step : {1u, 2u}) {
    // A frame stored for a later picture waits while pictures before it are taken.
    for (const int waited : {15, 16}) {
      VmtiHandover h;
      std::uint64_t id = 1000;
      const std::uint64_t ahead = id + (static_cast<std::uint64_t>(waited) + 1) * step;
      h.store(ahead, frameOf(ahead, 1));
      for (int picture = 0; picture < waited; ++picture) {
        id += step;
        ASSERT_EQ(encoded(h, id, false), 0u);
      }
      EXPECT_EQ(encoded(h, ahead, false), waited <= 15 ? ahead : 0u)
          << "step " << step << ", stored " << waited << " pictures before its own";
    }
  }
  // A big jump of the ids alone ages nothing.
  VmtiHandover h;
  h.store(20, frameOf(20, 1));
  EXPECT_EQ(encoded(h, 36, false), 20u);
}

}  // namespace

namespace {

stanag_interface::domain::VmtiFrame trackedFrame(
    std::initializer_list<std::pair<std::uint64_t, double>> targets) {
  stanag_interface::domain::VmtiFrame frame;
  for (const auto& [id, confidence] : targets) {
    stanag_interface::domain::VmtiTarget t;
    t.target_id = id;
    t.confidence = confidence;
    t.tracker_text = "1";
    frame.targets.push_back(t);
  }
  frame.num_targets_reported = static_cast<std::uint32_t>(frame.targets.size());
  return frame;
}

TEST(LostTargetFilter, ALostTargetLeavesAfterTheHoldAndComesBackWhenSeen) {
  stanag_interface::vmti::LostTargetFilter filter(500'000'000);
  constexpr std::int64_t kMs = 1'000'000;
  const struct {
    std::int64_t atMs;
    double confidence;  // of target 7
    bool kept;
  } steps[] = {
      {0, 0.9, true},    {300, 0.0, true},   {500, 0.0, true},
      {501, 0.0, false}, {4000, 0.0, false},  // the box coasting over empty ground
      {4100, 0.8, true}, {4200, 0.0, true},
  };
  for (const auto& step : steps) {
    auto frame = trackedFrame({{7, step.confidence}, {9, 0.0}, {5, 0.0}});
    frame.targets.back().tracker_text.reset();  // a detector's
    filter.apply(frame, step.atMs * kMs);
    SCOPED_TRACE(step.atMs);
    // Track 9 never had a confidence (a producer without scores) and detection 5 is no track:
    // neither is a lost target.
    ASSERT_EQ(frame.targets.size(), step.kept ? 3u : 2u);
    EXPECT_EQ(frame.num_targets_reported, frame.targets.size());
    EXPECT_EQ(frame.targets.back().target_id, 5u);
    if (step.kept) {
      EXPECT_EQ(frame.targets.front().target_id, 7u);
    }
  }
}

}  // namespace
