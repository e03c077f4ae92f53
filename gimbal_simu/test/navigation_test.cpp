// External navigation resampler and navigation sensor.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "gimbal_simu/geodesy.hpp"
#include "gimbal_simu/navigation_models.hpp"

namespace gimbal_simu {
namespace {

// Each sample carries its arrival time in altitude_m, so releases can be traced.
NavigationRuntimeState marked(double time_s) {
  NavigationRuntimeState s;
  s.altitude_m = time_s;
  return s;
}

// Covers the empty queue, the immediate first release and the single delivery: the last poll at
// the same time finds nothing because the first one took the sample out.
TEST(Resampler, IdleReleasesTheFirstSampleAtOnce) {
  ExternalNavigationResampler r(0.005);
  EXPECT_FALSE(r.poll(1.0).has_value());
  r.push_sample(marked(1.0), 1.0);
  const auto s = r.poll(1.0);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->altitude_m, 1.0);
  EXPECT_FALSE(r.poll(1.0).has_value());
}

TEST(Resampler, SamplesOfOneInstantLeaveOneByOneAtTheMinimumPeriod) {
  ExternalNavigationResampler r(0.005);
  // All ten arrive at time 0, so the marker here is the index, which shows the order where the
  // arrival time cannot.
  for (int i = 0; i < 10; ++i) r.push_sample(marked(i), 0.0);
  r.record_burst(0.0, 10);
  EXPECT_EQ(r.statistics().max_burst, 10u);
  std::vector<double> release_times;
  for (int tick = 0; tick <= 100; ++tick) {  // 1 ms polls
    const double now = tick * 0.001;
    if (const auto s = r.poll(now)) {
      // The size is read before the push_back, so it is the index of the sample expected now.
      EXPECT_EQ(s->altitude_m, static_cast<double>(release_times.size()));  // in arrival order
      release_times.push_back(now);
    }
  }
  ASSERT_EQ(release_times.size(), 10u);
  for (size_t i = 0; i < release_times.size(); ++i) {
    // Sample i is due at tick 5 * i, so the last one leaves at 0.045 s; the tolerance is far below
    // one tick, so a release one poll late fails.
    EXPECT_NEAR(release_times[i], 0.005 * static_cast<double>(i), 1e-9);
  }
}

TEST(Resampler, ReleasePeriodFollowsTheArrivalRate) {
  ExternalNavigationResampler r(0.005);
  EXPECT_DOUBLE_EQ(r.release_period(0.0), 0.005);  // fewer than two arrivals: 200 Hz
  ExternalNavigationResampler slow(0.01);
  EXPECT_DOUBLE_EQ(slow.release_period(0.0), 0.01);  // never below the minimum

  // A steady 50 Hz for 2 s, polled in between.
  double now = 0.0;
  for (int i = 0; i < 100; ++i) {
    now = i * 0.02;
    r.push_sample(marked(now), now);
    ASSERT_TRUE(r.poll(now).has_value());
  }
  EXPECT_NEAR(r.release_period(now), 0.02, 0.0005);
  // The count is divided by the whole window even while it is only partly filled: 100 / 5 s = 20
  // Hz, although the samples came at 50 Hz.
  EXPECT_NEAR(r.statistics().received_window_frequency_hz, 20.0, 1e-9);  // 100 in the 5 s window
  // No poll follows these two pushes, so both stay queued and the period halves from about 0.02 s
  // to 0.01 s.
  r.push_sample(marked(now), now + 0.001);
  r.push_sample(marked(now), now + 0.002);
  EXPECT_NEAR(r.release_period(now), 0.01, 0.0005);  // two pending: catching up
  EXPECT_EQ(r.statistics().pending_count, 2u);
}

// Poll times such as tick * 0.001 carry rounding errors. Without a small tolerance, a poll a hair
// before the due time would hold the sample for another whole tick. The accepted lead lies between
// 1e-13 s and 1e-9 s.
TEST(Resampler, PollJustBeforeTheReleaseTimeAlreadyReleases) {
  ExternalNavigationResampler r(0.005);
  r.push_sample(marked(0.0), 0.0);
  r.push_sample(marked(0.0), 0.0);
  ASSERT_TRUE(r.poll(0.0).has_value());
  // A refused poll neither consumes the sample nor moves its due time, as the next line relies on.
  EXPECT_FALSE(r.poll(0.005 - 1e-9).has_value());
  EXPECT_TRUE(r.poll(0.005 - 1e-13).has_value());
}

TEST(Resampler, KiloHertzBurstsKeepTheQueueAndItsLatencyBounded) {
  // 1 kHz navigation delivered ten samples at a time every 10 ms, polled every millisecond.
  ExternalNavigationResampler r(0.005);
  size_t released = 0;
  double last_marker = -1.0;
  double worst_latency = 0.0;
  for (int tick = 0; tick < 1000; ++tick) {
    const double now = tick * 0.001;
    if (tick % 10 == 9) {
      // Counting k down pushes the oldest first: at tick 9 the markers run from 0.000 to 0.009,
      // all arriving at 0.009. The latency below therefore includes the wait for the batch.
      for (int k = 9; k >= 0; --k) r.push_sample(marked(now - k * 0.001), now);
      r.record_burst(now, 10);
    }
    // Checked before the poll, so the bound must already hold right after a batch of ten, without
    // help from a release.
    ASSERT_LE(r.statistics().pending_count, ExternalNavigationResampler::kMaxPendingSamples);
    if (const auto s = r.poll(now)) {
      ++released;
      EXPECT_GT(s->altitude_m, last_marker);  // oldest first, nothing reordered
      last_marker = s->altitude_m;
      worst_latency = std::max(worst_latency, now - s->altitude_m);
    }
  }
  const ResamplerStatistics& stats = r.statistics();
  // 100 batches of ten make 1000 samples, and each must be accounted for as released, still
  // pending or dropped.
  EXPECT_EQ(released + stats.pending_count + stats.dropped_count, 1000u);
  // One second holds 200 periods of 0.005 s, plus one release at the start.
  EXPECT_LE(released, 201u);  // never faster than the minimum period
  EXPECT_GT(stats.dropped_count, 700u);
  EXPECT_EQ(stats.max_burst, 10u);
  // Without the bound the last release would be some 0.8 s old.
  EXPECT_LE(worst_latency, 0.005 * ExternalNavigationResampler::kMaxPendingSamples + 0.02);
}

// Samples come every 1 ms, five times faster than the minimum period, yet each leaves in the poll
// of its own tick. The minimum period spaces out samples that have queued up; it does not hold
// back one that finds the queue empty.
TEST(Resampler, SteadySenderInStepWithThePollsLosesNothing) {
  ExternalNavigationResampler r(0.005);
  size_t released = 0;
  for (int tick = 0; tick < 1000; ++tick) {
    const double now = tick * 0.001;
    r.push_sample(marked(now), now);
    if (r.poll(now)) ++released;
  }
  EXPECT_EQ(released, 1000u);
  EXPECT_EQ(r.statistics().dropped_count, 0u);
}

TEST(Resampler, ArrivalStatisticsAgeOutOfTheWindow) {
  ExternalNavigationResampler r(0.005);
  r.push_sample(marked(0.0), 0.0);
  // The burst size is what the caller reports, not a count of pushes: one push with a burst of 3
  // gives max_burst 3, while the frequency counts one arrival, 1 / 5 s = 0.2 Hz.
  r.record_burst(0.0, 3);
  r.poll(0.0);
  EXPECT_EQ(r.statistics().max_burst, 3u);
  EXPECT_NEAR(r.statistics().received_window_frequency_hz, 0.2, 1e-12);
  // Called for its side effect: with nothing new arriving, the poll itself must age out entries
  // older than 5 s.
  r.poll(5.5);
  EXPECT_EQ(r.statistics().max_burst, 0u);
  EXPECT_EQ(r.statistics().received_window_frequency_hz, 0.0);
}

TEST(NavigationSensor, InitialisesPositionsAndTimestampsTheSolution) {
  NavigationConfig config;
  config.latitude_deg = 10.0;
  config.altitude_m = 500.0;
  config.target_longitude_deg = 20.0;
  config.target_altitude_m = 12.0;
  uint64_t host_ms = 1750000000000ull;
  // The clock is captured by reference, so the later change to host_ms reaches the sensor. The
  // sensor is const; what changes between samples lives in the state.
  const NavigationSensor sensor(config, [&host_ms] { return host_ms; });
  SimulationState state;
  sensor.initialize(state);
  EXPECT_DOUBLE_EQ(state.navigation.latitude_rad, 10.0 * kDegToRad);
  EXPECT_DOUBLE_EQ(state.navigation.altitude_m, 500.0);
  EXPECT_DOUBLE_EQ(state.navigation.los_longitude_rad, 20.0 * kDegToRad);
  EXPECT_DOUBLE_EQ(state.navigation.target_altitude_m, 12.0);

  state.time_s = 1.2345;
  state.navigation.fix_type = 0;
  state.navigation.status_flags = 0x40;
  sensor.sample(state);
  // Without a UTC time from the vehicle the host's clock, not 1.234 s after 1970.
  EXPECT_EQ(state.navigation.utc_time_ms, 1750000000000ull);
  host_ms += 5;
  sensor.sample(state);
  EXPECT_EQ(state.navigation.utc_time_ms, 1750000000005ull);
  // Falling back to the host's clock must not pass for a UTC time received from the vehicle.
  EXPECT_FALSE(state.navigation.utc_base_valid);
  const double now_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(static_cast<double>(NavigationSensor::system_utc_ms()), now_ms, 10000.0);
  EXPECT_EQ(state.navigation.fix_type, 1);
  // The sample sets the two low bits and keeps those already there: 0x40 | 0x03 = 0x43.
  EXPECT_EQ(state.navigation.status_flags, 0x43);

  // From a received UTC time the clock advances with the simulation, never backwards.
  state.navigation.utc_base_valid = true;
  state.navigation.utc_base_ms = 1700000000000ull;
  state.navigation.utc_base_time_s = 1.0;
  sensor.sample(state);
  // 1.2345 s - 1.0 s is 234.5 ms since the base, and the result carries 234 whole milliseconds.
  EXPECT_EQ(state.navigation.utc_time_ms, 1700000000234ull);
  // The base now lies after the simulated time of 1.2345 s; the negative difference counts as
  // zero, which leaves the base itself.
  state.navigation.utc_base_time_s = 2.0;
  sensor.sample(state);
  EXPECT_EQ(state.navigation.utc_time_ms, 1700000000000ull);
}

TEST(NavigationSensor, GroundPointFollowsTheLineOfSightAndTheGeotrackingAltitude) {
  const NavigationSensor sensor{NavigationConfig{}};
  SimulationState state;
  sensor.initialize(state);
  NavigationRuntimeState& nav = state.navigation;
  nav.los_pitch_rad = -kPi / 4.0;
  nav.los_altitude_m = 0.0;
  sensor.sync_line_of_sight_projection(state);
  EXPECT_EQ(nav.los_altitude_m, 0.0);
  // At 45° down the horizontal distance equals the height, so 290 m above the ground plane gives a
  // slant range of 290 * sqrt(2), about 410 m.
  EXPECT_NEAR(ned_norm_m(target_delta_ned(nav_position(nav),
                                          {nav.los_latitude_rad, nav.los_longitude_rad, 0.0})),
              290.0 * std::sqrt(2.0), 1.0);

  // With this mode and a valid target, the target's altitude replaces the ground altitude of 0
  // used above.
  state.gimbal_mode = 3;
  state.geotracking_target_valid = true;
  state.geotracking_target_altitude_m = 90.0;
  sensor.sync_line_of_sight_projection(state);
  EXPECT_EQ(nav.los_altitude_m, 90.0);

  // No crossing: the ground point stays.
  const double lat = nav.los_latitude_rad;
  // Negative pitch looks down, so 0.2 rad points above the horizon and never meets the ground; the
  // exact comparison shows that the latitude is left untouched.
  nav.los_pitch_rad = 0.2;
  sensor.sync_line_of_sight_projection(state);
  EXPECT_EQ(nav.los_latitude_rad, lat);
}

}  // namespace
}  // namespace gimbal_simu
