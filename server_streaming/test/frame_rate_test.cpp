// The node's frame-rate reading from picture timestamps: the estimate of one interval, the rate
// it settles on after three, and the intervals it must pass over.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server_streaming/FrameRateEstimator.hpp"

namespace {

using server_streaming::FrameRateEstimator;

TEST(FrameRateEstimator, EstimatesAndSettlesFromIntervals) {
  struct Case {
    std::string name;
    std::vector<int64_t> intervalsNs;  // between consecutive pictures, from a first one at 1 s
    int32_t estimate, settled;
  };
  const int64_t ms = 1'000'000;
  const std::vector<Case> cases = {
      {"nothing yet", {}, 0, 0},
      {"two intervals do not settle", {40 * ms, 40 * ms}, 25, 0},
      {"three intervals settle", {40 * ms, 40 * ms, 40 * ms}, 25, 25},
      {"29.97 is taken as 30", {33'366'700, 33'366'700, 33'366'700}, 30, 30},
      {"a rate near no standard one is an estimate only", {83 * ms, 83 * ms, 83 * ms, 83 * ms}, 12, 0},
      {"another standard rate restarts the run", {40 * ms, 40 * ms, 20 * ms, 40 * ms}, 25, 0},
      {"a non-standard interval keeps the run", {40 * ms, 40 * ms, 83 * ms, 40 * ms}, 25, 25},
      {"a pause of over a second is passed over", {40 * ms, 40 * ms, 40 * ms, 1500 * ms}, 25, 25},
      {"a burst under 5 ms is passed over", {20 * ms, 2 * ms}, 50, 0},
      {"a repeated or earlier stamp is passed over", {40 * ms, 0, -10 * ms}, 25, 0},
  };
  for (const Case& c : cases) {
    FrameRateEstimator estimator;
    uint64_t ts = 1'000'000'000;
    estimator.addTimestamp(ts);
    for (const int64_t interval : c.intervalsNs) {
      ts = static_cast<uint64_t>(static_cast<int64_t>(ts) + interval);
      estimator.addTimestamp(ts);
    }
    EXPECT_EQ(estimator.estimate(), c.estimate) << c.name;
    EXPECT_EQ(estimator.settled(), c.settled) << c.name;
  }
}

TEST(FrameRateEstimator, UnstampedPicturesAndResetStartOver) {
  FrameRateEstimator estimator;
  // Pictures without a timestamp neither count nor break the interval between stamped ones.
  for (uint64_t ts : {1'000'000'000ull, 0ull, 1'040'000'000ull, 0ull, 1'080'000'000ull,
                      1'120'000'000ull}) {
    estimator.addTimestamp(ts);
  }
  EXPECT_EQ(estimator.settled(), 25);
  estimator.reset();
  EXPECT_EQ(estimator.estimate(), 0);
  EXPECT_EQ(estimator.settled(), 0);
  // After a reset the first picture is a first one again: no interval to the last before it.
  estimator.addTimestamp(1'160'000'000);
  EXPECT_EQ(estimator.estimate(), 0);
}

}  // namespace
