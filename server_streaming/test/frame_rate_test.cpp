// The node's frame-rate reading from picture timestamps: the estimate over the window so far, the
// standard rate it settles on after three windows, and the pictures it must pass over.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server_streaming/FrameRateEstimator.hpp"

namespace {

using server_streaming::FrameRateEstimator;

constexpr int64_t kMillis = 1'000'000;

// Intervals of `seconds` of a steady stream at `fps`.
std::vector<int64_t> steady(double fps, double seconds) {
  const auto interval = static_cast<int64_t>(1e9 / fps);
  return std::vector<int64_t>(static_cast<size_t>(seconds * fps), interval);
}

std::vector<int64_t> operator+(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 30 fps where six pictures of every thirty come 40 ms apart (read alone, 25 fps) and the next
// six catch up: a loaded machine's camera at its own rate.
std::vector<int64_t> jittered30(int seconds) {
  std::vector<int64_t> out;
  for (int s = 0; s < seconds; ++s) {
    out.insert(out.end(), 6, 40 * kMillis);
    out.insert(out.end(), 6, 80 * kMillis / 3);
    out.insert(out.end(), 18, 100 * kMillis / 3);
  }
  return out;
}

TEST(FrameRateEstimator, EstimatesOverWindowsAndSettlesOnThreeInARow) {
  struct Case {
    std::string name;
    std::vector<int64_t> intervalsNs;  // between consecutive pictures, from a first one at 1 s
    int32_t estimate, settled;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, 0, 0},
      {"a slow first interval alone is no estimate",
       std::vector<int64_t>{66 * kMillis} + steady(30, 0.3), 0, 0},
      {"half a second of pictures gives it", std::vector<int64_t>{66 * kMillis} + steady(30, 0.6),
       30, 0},
      {"two windows do not settle", steady(30, 2.5), 30, 0},
      {"three windows settle", steady(30, 3.5), 30, 30},
      {"25 fps", steady(25, 3.5), 25, 25},
      {"29.97 is taken as 30", steady(29.97, 3.5), 30, 30},
      {"late pictures at 30 fps stay 30", jittered30(4), 30, 30},
      {"a rate near no standard one is an estimate only", steady(12, 4), 12, 0},
      {"another standard rate restarts the run", steady(30, 2.5) + steady(25, 1.5), 25, 0},
      {"a pause of over a second keeps the run",
       steady(30, 2.5) + std::vector<int64_t>{1500 * kMillis} + steady(30, 1.2), 30, 30},
      {"a repeated or earlier stamp starts a new window",
       steady(30, 2.5) + std::vector<int64_t>{0, -10 * kMillis} + steady(30, 0.6), 30, 0},
  };
  for (const Case& c : cases) {
    FrameRateEstimator estimator;
    uint64_t ts = 1'000'000'000;
    estimator.addTimestamp(ts);
    for (const int64_t interval : c.intervalsNs) {
      ts = static_cast<uint64_t>(static_cast<int64_t>(ts) + interval);
      estimator.addTimestamp(ts);
      // A rate once settled is the stream's own: it never reads another on the way.
      if (estimator.settled() != 0) {
        ASSERT_EQ(estimator.settled(), c.settled) << c.name;
      }
    }
    EXPECT_EQ(estimator.estimate(), c.estimate) << c.name;
    EXPECT_EQ(estimator.settled(), c.settled) << c.name;
  }
}

TEST(FrameRateEstimator, UnstampedPicturesAndResetStartOver) {
  FrameRateEstimator estimator;
  // Pictures without a timestamp neither count nor break the window between stamped ones.
  uint64_t ts = 1'000'000'000;
  for (int i = 0; i < 110; ++i) {
    estimator.addTimestamp(ts);
    estimator.addTimestamp(0);
    ts += 40 * kMillis;
  }
  EXPECT_EQ(estimator.settled(), 25);
  estimator.reset();
  EXPECT_EQ(estimator.estimate(), 0);
  EXPECT_EQ(estimator.settled(), 0);
  // After a reset the first picture is a first one again: no interval to the last before it.
  estimator.addTimestamp(ts);
  EXPECT_EQ(estimator.estimate(), 0);
}

// The pictures of a new source (the camera after its test card) settle on their first two windows
// at one standard rate, after a slow first second too; once settled, a change needs three again.
TEST(FrameRateEstimator, ANewSourceSettlesOnTwoWindowsAlike) {
  FrameRateEstimator estimator;
  uint64_t ts = 1'000'000'000;
  const auto feed = [&](const std::vector<int64_t>& intervals) {
    for (const int64_t interval : intervals)
      estimator.addTimestamp(ts += static_cast<uint64_t>(interval));
  };
  const auto newSource = [&] {
    estimator.restartForNewSource();
    estimator.addTimestamp(ts += 10 * kMillis);
  };
  estimator.addTimestamp(ts);
  feed(steady(15, 2.5));
  EXPECT_EQ(estimator.settled(), 0);
  newSource();
  feed(steady(30, 1.1));
  EXPECT_EQ(estimator.settled(), 0) << "one window";
  feed(steady(30, 1));
  EXPECT_EQ(estimator.settled(), 30);
  feed(steady(25, 1.05));
  EXPECT_EQ(estimator.settled(), 0) << "a change within the source settled early";
  feed(steady(25, 1));
  EXPECT_EQ(estimator.settled(), 0) << "a change within the source settled early";
  feed(steady(25, 1.2));
  EXPECT_EQ(estimator.settled(), 25);
  // A camera whose first second after the card is slow still settles on its next two.
  newSource();
  feed(steady(25, 1.02));
  EXPECT_EQ(estimator.settled(), 0);
  feed(steady(30, 2.1));
  EXPECT_EQ(estimator.settled(), 30);
}

}  // namespace
