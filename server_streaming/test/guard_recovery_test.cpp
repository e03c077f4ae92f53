// When the node rebuilds a back-end whose guard keeps dropping the pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "server_streaming/GuardRecovery.hpp"

namespace guard_recovery_test {

using server_streaming::GuardRecovery;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kStart = 1000 * kMs;

// The drops (one picture every `stepMs` of `width` x 720) after which a rebuild was due.
std::vector<int> duesOver(GuardRecovery& guard, int pictures, int64_t stepMs, int width = 1280,
                          int64_t startNs = kStart) {
  std::vector<int> dues;
  for (int i = 0; i < pictures; ++i) {
    if (guard.dropped(width, 720, startNs + i * stepMs * kMs)) dues.push_back(i);
  }
  return dues;
}

TEST(GuardRecovery, ARebuildNeedsHalfASecondAndTenPicturesOfOneSize) {
  {
    // 30 fps: ten pictures come before half a second has passed; picture 15 is the first after it.
    GuardRecovery guard;
    EXPECT_EQ(duesOver(guard, 16, 1000 / 30 + 1), (std::vector<int>{15}));
  }
  {
    // 5 fps: half a second passes first; the tenth picture makes it due.
    GuardRecovery guard;
    EXPECT_EQ(duesOver(guard, 12, 200), (std::vector<int>{9}));
  }
  {
    // A size that changes every picture never builds a streak.
    GuardRecovery guard;
    for (int i = 0; i < 60; ++i) {
      EXPECT_FALSE(guard.dropped(i % 2 ? 1280 : 1920, 720, kStart + i * 50 * kMs)) << i;
    }
  }
  {
    // A picture that goes through ends the streak.
    GuardRecovery guard;
    EXPECT_EQ(duesOver(guard, 12, 40), (std::vector<int>{}));
    guard.clear();
    EXPECT_EQ(duesOver(guard, 12, 40, 1280, kStart + 12 * 40 * kMs), (std::vector<int>{}));
  }
}

TEST(GuardRecovery, RebuildsComeAtMostEveryTwoSecondsAndReportTheirStreak) {
  GuardRecovery guard;
  std::vector<int64_t> dueAtMs;
  for (int i = 0; i < 200; ++i) {
    const int64_t now = kStart + i * 50 * kMs;
    if (auto due = guard.dropped(1280, 720, now)) {
      dueAtMs.push_back((now - kStart) / kMs);
      EXPECT_GE(due->streak, GuardRecovery::kMinStreak);
      EXPECT_GE(due->ageMs, GuardRecovery::kMinAgeMs);
    }
  }
  // The first after ten pictures; each later one once two seconds have passed since the last,
  // its new streak (started afresh at the rebuild) long enough by then.
  EXPECT_EQ(dueAtMs, (std::vector<int64_t>{500, 2500, 4500, 6500, 8500}));

  // At 2 fps the next streak needs its own ten pictures after the rebuild, not two seconds.
  GuardRecovery slow;
  EXPECT_EQ(duesOver(slow, 25, 500), (std::vector<int>{9, 19}));
}

}  // namespace guard_recovery_test
