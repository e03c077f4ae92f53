// Pending status holds: opening, extending, resolving by field and expiring by deadline.
#include <gtest/gtest.h>

#include "device_linker/pending_status_manager.hpp"

namespace {

using Clock = PendingStatusManager::Clock;
using std::chrono::milliseconds;

SwList<SwString> keys(std::initializer_list<const char*> list) {
  SwList<SwString> out;
  for (const char* k : list) out.push_back(SwString(k));
  return out;
}

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

}  // namespace

TEST(PendingStatus, BeginCleansKeysAndKeepsTheLatestDeadline) {
  PendingStatusManager m;
  m.beginPending(0x10, 0x81, keys({}), 500, t0);
  m.beginPending(0x10, 0x81, keys({"", ""}), 500, t0);
  EXPECT_FALSE(m.hasPending(0x10, 0x81));

  m.beginPending(0x10, 0x81, keys({"zoom", "", "zoom"}), 1000, t0);
  m.beginPending(0x10, 0x81, keys({"focus"}), 100, t0 + milliseconds(10));
  EXPECT_TRUE(m.holdReplyIfPending(0x10, 0x81, t0 + milliseconds(999)));
  // Both fields are awaited: one change leaves the hold open.
  EXPECT_TRUE(m.resolveFields(0x10, 0x81, keys({"zoom"})).empty());
  EXPECT_TRUE(m.hasPending(0x10, 0x81));
  const auto released = m.resolveFields(0x10, 0x81, keys({"focus"}));
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].blocId, 0x81);
  EXPECT_FALSE(m.hasPending(0x10, 0x81));
}

TEST(PendingStatus, ExpiryReleasesOnlyRequestedReplies) {
  PendingStatusManager m;
  m.beginPending(0x10, 0x81, keys({"zoom"}), 500, t0);
  m.beginPending(0x10, 0x82, keys({"focus"}), 500, t0);
  EXPECT_TRUE(m.holdReplyIfPending(0x10, 0x81, t0 + milliseconds(10)));
  EXPECT_TRUE(m.expire(t0 + milliseconds(499)).empty());
  const auto expired = m.expire(t0 + milliseconds(500));
  ASSERT_EQ(expired.size(), 1u);  // 0x82 expired too, without a requested reply
  EXPECT_EQ(expired[0].blocId, 0x81);
  EXPECT_FALSE(m.hasPending(0x10, 0x82));

  // Timeout 0: a request at the same instant is answered at once.
  m.beginPending(0x10, 0x83, keys({"x"}), 0, t0);
  EXPECT_TRUE(m.hasPending(0x10, 0x83));
  EXPECT_FALSE(m.holdReplyIfPending(0x10, 0x83, t0));
  EXPECT_FALSE(m.hasPending(0x10, 0x83));

  // No request, field changes: the entry disappears and nothing is released.
  m.beginPending(0x10, 0x84, keys({"zoom"}), 500, t0);
  EXPECT_TRUE(m.resolveFields(0x10, 0x84, keys({"zoom"})).empty());
  EXPECT_FALSE(m.hasPending(0x10, 0x84));
}

TEST(PendingStatus, FieldMatching) {
  struct Case {
    const char* pending;
    const char* changed;
    bool match;
  } cases[] = {{"flags", "flags", true},
               {"flags", "flags.armed", true},
               {"flags.armed", "flags", false},
               {"flags", "flagsX", false},
               {"flags.armed", "flags.armed", true},
               {"Flags", "flags", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(PendingStatusManager::fieldMatches(SwString(c.pending), SwString(c.changed)), c.match)
        << c.pending << " / " << c.changed;
  }
}
