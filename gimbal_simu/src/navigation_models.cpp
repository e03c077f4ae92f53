#include "gimbal_simu/navigation_models.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "gimbal_simu/geodesy.hpp"

namespace gimbal_simu {

namespace {
constexpr double kIdleReleaseHz = 200.0;
constexpr double kReleaseEpsilonS = 1e-12;
}  // namespace

ExternalNavigationResampler::ExternalNavigationResampler(double min_dt_s) {
  configure(min_dt_s);
}

void ExternalNavigationResampler::configure(double min_dt_s) {
  min_release_period_s_ = std::max(finite_or(min_dt_s, 0.005), 1e-6);
  refresh_stats(next_release_time_s_);
}

void ExternalNavigationResampler::prune(double now) {
  const double oldest = now - kWindowS;
  while (!received_times_.empty() && received_times_.front() < oldest) received_times_.pop_front();
  while (!bursts_.empty() && bursts_.front().time_s < oldest) bursts_.pop_front();
}

void ExternalNavigationResampler::push_sample(const NavigationRuntimeState& sample, double now) {
  prune(now);
  if (pending_size_ == 0)
    next_release_time_s_ = now;  // the first sample of a quiet period leaves at once
  if (pending_size_ == kMaxPendingSamples) {
    pending_head_ = (pending_head_ + 1) % kMaxPendingSamples;
    --pending_size_;
    ++stats_.dropped_count;
  }
  pending_[(pending_head_ + pending_size_) % kMaxPendingSamples] = sample;
  ++pending_size_;
  received_times_.push_back(now);
  refresh_stats(now);
}

void ExternalNavigationResampler::record_burst(double now, uint64_t count) {
  prune(now);
  if (count > 0) {
    // Only bursts that may still become the window's largest are kept: an older burst no larger
    // than this one leaves the window first. The largest is then the front, and the statistics,
    // refreshed at every physics step, do not scan every burst of the window.
    while (!bursts_.empty() && bursts_.back().count <= count) bursts_.pop_back();
    bursts_.push_back({now, count});
  }
  refresh_stats(now);
}

std::optional<NavigationRuntimeState> ExternalNavigationResampler::poll(double now) {
  prune(now);
  if (pending_size_ == 0 || now + kReleaseEpsilonS < next_release_time_s_) {
    refresh_stats(now);
    return std::nullopt;
  }
  NavigationRuntimeState sample = pending_[pending_head_];
  pending_head_ = (pending_head_ + 1) % kMaxPendingSamples;
  --pending_size_;
  next_release_time_s_ = now + release_period(now);
  refresh_stats(now);
  return sample;
}

double ExternalNavigationResampler::received_window_frequency_hz() const {
  return static_cast<double>(received_times_.size()) / kWindowS;
}

double ExternalNavigationResampler::release_frequency_hz() const {
  const size_t n = received_times_.size();
  if (n < 2) return kIdleReleaseHz;
  const double span = received_times_.back() - received_times_.front();
  if (min_release_period_s_ >= span) return 1.0 / min_release_period_s_;
  return span > kWindowS ? static_cast<double>(n) / kWindowS : static_cast<double>(n) / span;
}

double ExternalNavigationResampler::release_period(double /*now*/) const {
  const double frequency = release_frequency_hz();
  double period = frequency > 0.0 ? 1.0 / frequency : 0.005;
  if (pending_size_ > 1) period *= 0.5;  // catch up
  return std::max(period, min_release_period_s_);
}

void ExternalNavigationResampler::refresh_stats(double now) {
  stats_.received_window_frequency_hz = received_window_frequency_hz();
  stats_.max_burst = bursts_.empty() ? 0 : bursts_.front().count;
  stats_.pending_count = pending_size_;
  stats_.release_period_s = release_period(now);
}

// --- Navigation sensor ----------------------------------------------------------------------

uint64_t NavigationSensor::system_utc_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void NavigationSensor::initialize(SimulationState& state) const {
  const NavigationConfig d;
  NavigationRuntimeState& nav = state.navigation;
  nav.latitude_rad = finite_or(config_.latitude_deg, d.latitude_deg) * kDegToRad;
  nav.longitude_rad = finite_or(config_.longitude_deg, d.longitude_deg) * kDegToRad;
  nav.altitude_m = finite_or(config_.altitude_m, d.altitude_m);
  const double target_lat =
      finite_or(config_.target_latitude_deg, d.target_latitude_deg) * kDegToRad;
  const double target_lon =
      finite_or(config_.target_longitude_deg, d.target_longitude_deg) * kDegToRad;
  const double target_alt = finite_or(config_.target_altitude_m, d.target_altitude_m);
  // The configured target sets the ground's altitude only: where the line of sight meets it is
  // known once it has been projected there.
  nav.los_latitude_rad = target_lat;
  nav.los_longitude_rad = target_lon;
  nav.los_altitude_m = target_alt;
  nav.los_ground_valid = false;
  nav.target_latitude_rad = target_lat;
  nav.target_longitude_rad = target_lon;
  nav.target_altitude_m = target_alt;
}

void NavigationSensor::sample(SimulationState& state) const {
  NavigationRuntimeState& nav = state.navigation;
  const double time_s = std::max(finite_or(state.time_s, 0.0), 0.0);
  if (nav.utc_base_valid) {
    const double since_base = std::max(time_s - nav.utc_base_time_s, 0.0);
    nav.utc_time_ms = nav.utc_base_ms + static_cast<uint64_t>(finite_or(since_base, 0.0) * 1000.0);
  } else {
    // No UTC time from the vehicle: the host's clock, not a date in 1970 that peers would take
    // for the time of a fix (the turret reports satellites).
    nav.utc_time_ms = host_clock_ ? host_clock_() : 0;
  }
  if (nav.fix_type == 0) nav.fix_type = 1;
  nav.status_flags |= 0x03u;
  sync_line_of_sight_projection(state);
}

void NavigationSensor::sync_line_of_sight_projection(SimulationState& state) const {
  NavigationRuntimeState& nav = state.navigation;
  double altitude = nav.los_altitude_m;
  if (state.gimbal_mode == kGimbalModeGeotracking && state.geotracking_target_valid &&
      std::isfinite(state.geotracking_target_altitude_m)) {
    altitude = state.geotracking_target_altitude_m;
  }
  LlhPosition ground;
  // A line of sight that does not meet the ground has no ground point: the last one found stays
  // as the projection's altitude only, marked invalid.
  nav.los_ground_valid = project_los_to_altitude(nav, altitude, ground);
  if (nav.los_ground_valid) {
    nav.los_latitude_rad = ground.latitude_rad;
    nav.los_longitude_rad = ground.longitude_rad;
    nav.los_altitude_m = ground.altitude_m;
  }
}

}  // namespace gimbal_simu
