// External navigation arrives irregularly and in bursts; the resampler queues it and releases
// it at an even rate that follows the recent arrival rate. The navigation sensor initialises
// the navigation record, time-stamps it and keeps the line-of-sight ground point current.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "gimbal_simu/simulation_config.hpp"
#include "gimbal_simu/simulation_state.hpp"

namespace gimbal_simu {

struct BurstEvent {
  double time_s = 0.0;
  uint64_t count = 0;
};

struct ResamplerStatistics {
  double received_window_frequency_hz = 0.0;
  uint64_t max_burst = 0;
  uint64_t pending_count = 0;
  double release_period_s = 0.0;
  // Samples dropped because the pending queue was full (oldest first).
  uint64_t dropped_count = 0;
};

class ExternalNavigationResampler {
 public:
  static constexpr double kWindowS = 5.0;
  // About 0.16 s of navigation at the default release limit; beyond it a sender that outpaces
  // the release rate would grow the queue and the navigation latency without bound.
  static constexpr size_t kMaxPendingSamples = 32;

  explicit ExternalNavigationResampler(double min_dt_s);

  void configure(double min_dt_s);
  void push_sample(const NavigationRuntimeState& sample, double now);
  void record_burst(double now, uint64_t count);
  std::optional<NavigationRuntimeState> poll(double now);

  void prune(double now);
  double received_window_frequency_hz() const;
  double release_frequency_hz() const;
  double release_period(double now) const;
  void refresh_stats(double now);

  const ResamplerStatistics& statistics() const { return stats_; }
  double min_release_period() const { return min_release_period_s_; }

 private:
  // Fixed ring of pending samples: the oldest is overwritten when full.
  std::array<NavigationRuntimeState, kMaxPendingSamples> pending_{};
  size_t pending_head_ = 0;
  size_t pending_size_ = 0;
  double min_release_period_s_ = 0.005;
  double next_release_time_s_ = 0.0;
  std::deque<double> received_times_;
  std::deque<BurstEvent> bursts_;  // decreasing counts in time order (window maxima)
  ResamplerStatistics stats_;
};

class NavigationSensor {
 public:
  // Milliseconds since 1970 of the host's clock: the time the turret reports until the vehicle
  // sends a UTC time (the simulation's own clock would date it 1970).
  using HostClock = std::function<uint64_t()>;
  static uint64_t system_utc_ms();

  explicit NavigationSensor(const NavigationConfig& config, HostClock host_clock = system_utc_ms)
      : config_(config), host_clock_(std::move(host_clock)) {}

  void initialize(SimulationState& state) const;
  void sample(SimulationState& state) const;
  void sync_line_of_sight_projection(SimulationState& state) const;

 private:
  NavigationConfig config_;
  HostClock host_clock_;
};

}  // namespace gimbal_simu
