// Producers writing through the bridge: what counts as new or changed, when one expires, when the
// maintenance thread must wake, and the per-namespace bound.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "registry_bridge/producer_tracker.hpp"

using namespace std::chrono_literals;
using Touch = ProducerTracker::Touch;
using Clock = ProducerTracker::Clock;

namespace {
// Each call gets its time from the test, so expiry is checked to the nanosecond without sleeping.
const Clock::time_point t0 = Clock::time_point(100s);
}

// The calls build on each other: each result depends on what the earlier touches stored for the
// same namespace, type and uuid.
TEST(ProducerTrackerTest, NewChangedAndRefreshedProducers) {
  ProducerTracker tracker(64);
  EXPECT_EQ(tracker.touch("/camera0", "detection.v1", "trk", "u1", "K1", t0), Touch::New);
  EXPECT_EQ(tracker.touch("/camera0", "detection.v1", "trk", "u1", "K1", t0 + 5ms),
            Touch::Refreshed);
  // Only the third argument differs here, and only the registry key in the next call, so each is
  // shown to count as a change by itself.
  EXPECT_EQ(tracker.touch("/camera0", "detection.v1", "trk2", "u1", "K1", t0 + 6ms),
            Touch::Changed);
  EXPECT_EQ(tracker.touch("/camera0", "detection.v1", "trk2", "u1", "K2", t0 + 7ms),
            Touch::Changed);
  // Another uuid, type or namespace is another producer.
  EXPECT_EQ(tracker.touch("/camera0", "detection.v1", "trk2", "u2", "K3", t0), Touch::New);
  EXPECT_EQ(tracker.touch("/camera0", "stanag.v1", "trk2", "u1", "K4", t0), Touch::New);
  EXPECT_EQ(tracker.touch("/camera1", "detection.v1", "trk2", "u1", "K5", t0), Touch::New);
  EXPECT_EQ(tracker.size(), 4u);
  EXPECT_EQ(ProducerTracker::producerId("/camera0", "detection.v1", "u1"),
            "/camera0|detection.v1|u1");

  const auto all = tracker.snapshot();
  ASSERT_EQ(all.size(), 4u);
  // K2, K3 and K4 belong to /camera0, while K5 sits under /camera1. A count of 3 with K2 present
  // also shows that K2 replaced K1 instead of being added beside it.
  EXPECT_EQ(tracker.registryKeysOf("/camera0").size(), 3u);
  EXPECT_EQ(tracker.registryKeysOf("/camera0").count("K2"), 1u);
}

TEST(ProducerTrackerTest, ExpiryNeedsMoreThanTheTtlInWholeMilliseconds) {
  struct Case {
    int ttlMs;
    Clock::duration checkedAfter;
    bool removed;
  };
  // Age is cut down to whole milliseconds and must then exceed the TTL. So 1000 ms plus 999999 ns
  // counts as 1000 and stays, 999 us counts as 0 and survives a TTL of 0, and age 0 already
  // exceeds -5.
  const Case cases[] = {
      {1000, 1000ms, false}, {1000, 1000ms + 999999ns, false},  // still 1000 whole milliseconds
      {1000, 1001ms, true},  {0, 999us, false},
      {0, 1ms, true},        {-5, 0ms, true},  // a negative TTL removes at the first check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ttlMs) + " ms, checked after " +
                 std::to_string(std::chrono::nanoseconds(c.checkedAfter).count()) + " ns");
    ProducerTracker tracker(64);
    tracker.touch("/camera0", "detection.v1", "trk", "u1", "K", t0);
    // The return value tells whether this pass removed anything.
    EXPECT_EQ(tracker.collect(t0 + c.checkedAfter, c.ttlMs), c.removed);
    EXPECT_EQ(tracker.size(), c.removed ? 0u : 1u);
  }
}

TEST(ProducerTrackerTest, TheWakeUpDeadlineIsTheEarliestExpiryAtLeastOneMillisecondOut) {
  ProducerTracker tracker(64);
  // With no producers there is nothing to wait for, so the result is empty.
  EXPECT_FALSE(tracker.nextDeadline(1000).has_value());
  tracker.touch("/camera0", "detection.v1", "trk", "u1", "K1", t0 + 40ms);
  tracker.touch("/camera0", "detection.v1", "trk", "u2", "K2", t0);
  // u2 was added last but seen earliest, so its t0 + 1000 ms comes before u1's t0 + 1040 ms.
  EXPECT_EQ(tracker.nextDeadline(1000), t0 + 1000ms);
  // Zero and negative TTLs are raised to 1 ms, which keeps the deadline later than the last
  // sighting.
  EXPECT_EQ(tracker.nextDeadline(0), t0 + 1ms);
  EXPECT_EQ(tracker.nextDeadline(-20), t0 + 1ms);
  // Seen again: its deadline moves on.
  tracker.touch("/camera0", "detection.v1", "trk", "u2", "K2", t0 + 100ms);
  // u2 now expires at t0 + 1100 ms, which leaves u1 as the earliest.
  EXPECT_EQ(tracker.nextDeadline(1000), t0 + 1040ms);
}

TEST(ProducerTrackerTest, EachNamespaceHoldsABoundedNumberOfProducers) {
  ProducerTracker tracker(3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tracker.touch("/camera0", "detection.v1", "p", "u" + std::to_string(i), "K", t0),
              Touch::New);
  }
  // A full namespace turns away only unknown producers: u0 can still refresh, and /camera1 has its
  // own count.
  EXPECT_EQ(tracker.touch("/camera0", "detection.v1", "p", "u3", "K", t0), Touch::Refused);
  EXPECT_EQ(tracker.touch("/camera0", "detection.v1", "p", "u0", "K", t0 + 1ms), Touch::Refreshed);
  EXPECT_EQ(tracker.touch("/camera1", "detection.v1", "p", "u3", "K", t0), Touch::New);
  // Once one expires there is room again.
  EXPECT_TRUE(tracker.collect(t0 + 1001ms, 1000));
  // At t0 + 1001 ms the others are 1001 ms old and go, including the one in /camera1, while u0 is
  // exactly 1000 ms old and stays.
  EXPECT_EQ(tracker.size(), 1u);  // u0, seen 1 ms later
  EXPECT_EQ(tracker.touch("/camera0", "detection.v1", "p", "u3", "K", t0 + 1001ms), Touch::New);
}
