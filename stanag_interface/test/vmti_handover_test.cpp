// Which VMTI frame each picture's packet carries: fresh frames, sticky publication, old and
// out-of-order frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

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
  VmtiHandover h;
  const std::uint64_t n = 100;
  ASSERT_TRUE(h.store(n, frameOf(n, 2)));
  EXPECT_EQ(encoded(h, n), n);
  for (std::uint64_t id = n + 1; id <= n + 30; ++id) {
    if (id % 2 == 0) h.store(id, frameOf(id, 0));  // empty frames are never encoded
    ASSERT_EQ(encoded(h, id), n) << "picture " << id;
  }
  EXPECT_EQ(encoded(h, n + 31), 0u);
  EXPECT_EQ(encoded(h, n + 32), 0u) << "the cache was dropped";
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

  h.store(20, frameOf(20, 1));
  EXPECT_EQ(encoded(h, 36, false), 0u) << "more than 15 ids old";
  h.store(40, frameOf(40, 1));
  EXPECT_EQ(encoded(h, 55, false), 40u) << "exactly 15 ids old";
}

}  // namespace
