/*
 * Drives the simulation: bytes come in through receive_bytes, time advances through step_physics
 * or advance_physics, and reply frames go out. Received navigation passes through a resampler into
 * received_navigation_, is smoothed into filtered_navigation_ and then processed_navigation_, and
 * reaches the models through state_.navigation, interpolated over the substeps. Position,
 * attitude, rates and velocity follow this path; the remaining navigation fields, called metadata
 * here, are merged in without filtering. interpolation_base_ holds the motion from which the next
 * step starts. Replay samples bypass the filters and overwrite all the records.
 */
#include "gimbal_simu/simulation_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gimbal_simu/geodesy.hpp"

namespace gimbal_simu {

namespace {

constexpr double kMaxStepS = 0.1;
// Steps this short give no usable rate, as differences would be divided by almost nothing.
constexpr double kMinStepS = 1e-6;
constexpr double kMinReplayHfovDeg = 0.1;
constexpr double kMaxReplayHfovDeg = 179.0;

// Compares exactly, without a tolerance, and leaves out the angular rates: a change in those alone
// does not count as motion here.
bool motion_differs(const NavigationRuntimeState& a, const NavigationRuntimeState& b) {
  return a.latitude_rad != b.latitude_rad || a.longitude_rad != b.longitude_rad ||
         a.altitude_m != b.altitude_m || a.roll_rad != b.roll_rad || a.pitch_rad != b.pitch_rad ||
         a.yaw_rad != b.yaw_rad || a.velocity_north_m_s != b.velocity_north_m_s ||
         a.velocity_east_m_s != b.velocity_east_m_s || a.velocity_down_m_s != b.velocity_down_m_s;
}

void set_rates(NavigationRuntimeState& nav, const std::array<double, 3>& rates) {
  nav.roll_rate_rad_s = rates[0];
  nav.pitch_rate_rad_s = rates[1];
  nav.yaw_rate_rad_s = rates[2];
}

}  // namespace

// Defines what counts as motion: everything not copied here stays as it was in the target, UTC
// time and target position among it. A field missing from this list is treated as metadata and
// skips the filters.
void copy_navigation_motion(NavigationRuntimeState& to, const NavigationRuntimeState& from) {
  to.latitude_rad = from.latitude_rad;
  to.longitude_rad = from.longitude_rad;
  to.altitude_m = from.altitude_m;
  to.roll_rad = from.roll_rad;
  to.pitch_rad = from.pitch_rad;
  to.yaw_rad = from.yaw_rad;
  to.roll_rate_rad_s = from.roll_rate_rad_s;
  to.pitch_rate_rad_s = from.pitch_rate_rad_s;
  to.yaw_rate_rad_s = from.yaw_rate_rad_s;
  to.rates_time_s = from.rates_time_s;
  to.rates_valid = from.rates_valid;
  to.velocity_north_m_s = from.velocity_north_m_s;
  to.velocity_east_m_s = from.velocity_east_m_s;
  to.velocity_down_m_s = from.velocity_down_m_s;
}

SimulationRuntime::SimulationRuntime(const SimulationConfig& config)
    : config_(config),
      models_(config_),
      protocol_(state_, config_, models_.lrf()),
      resampler_(config_.navigation.external_attitude_min_dt_s) {
  models_.initialize(state_);
  sample_sensors();
  // All the records start from the same initialized and sampled state, so the first step has no
  // difference to interpolate.
  interpolation_base_ = state_.navigation;
  received_navigation_ = state_.navigation;
  filtered_navigation_ = state_.navigation;
  processed_navigation_ = state_.navigation;
}

void SimulationRuntime::synchronize_derived_outputs() {
  models_.synchronize_derived_outputs(state_);
}

Frames SimulationRuntime::encode_payloads(const std::vector<std::vector<uint8_t>>& payloads) {
  Frames frames;
  frames.reserve(payloads.size());
  for (const auto& payload : payloads) {
    std::vector<uint8_t> frame = kalvo::KalvoFrameCodec::build_frame(payload);
    // A payload the codec could not frame comes back empty and is left out, so there may be fewer
    // frames than payloads.
    if (!frame.empty()) frames.push_back(std::move(frame));
  }
  return frames;
}

// --- Receiving ------------------------------------------------------------------------------

Frames SimulationRuntime::receive_bytes(const uint8_t* data, size_t size) {
  synchronize_derived_outputs();
  // Kept from before any command is applied, for the interpolation base at the end.
  const NavigationRuntimeState entry = state_.navigation;
  // Commands apply on top of the navigation as last received, so that the metadata they carry
  // can be merged into the filtered records afterwards.
  if (external_navigation_active_) {
    state_.navigation = received_navigation_;
    // Otherwise nothing changed since the first synchronisation, which would give the same
    // outputs again.
    synchronize_derived_outputs();
  }
  const NavigationRuntimeState base = state_.navigation;

  std::vector<std::vector<uint8_t>> replies;
  uint64_t motion_frames = 0;
  for (const auto& frame : codec_.push_bytes(data, size)) {
    for (auto& payload :
         protocol_.handle_payload(frame.payload.data(), frame.payload.size(), frame.extended)) {
      replies.push_back(std::move(payload));
    }
    // Only blocks acted on count: a frame whose motion was cut is no navigation sample.
    if (protocol_.last_payload_carried_motion()) {
      ++motion_frames;
      // One sample per frame, so several motion frames in one read all reach the resampler and not
      // just the last.
      resampler_.push_sample(state_.navigation, state_.time_s);
    }
  }
  resampler_.record_burst(state_.time_s, motion_frames);

  const NavigationRuntimeState after = state_.navigation;
  const bool changed = motion_differs(after, base);
  if (motion_frames > 0) {
    // Marks the gap before releasing the sample. The metadata comes last, so it is merged into the
    // records as the release left them.
    mark_external_navigation_motion_received();
    release_pending_external_navigation_sample();
    apply_external_navigation_metadata(after);
  } else if (external_navigation_active_) {
    apply_external_navigation_metadata(after);
  } else {
    // Without external navigation the commands write straight to the state, and the next step
    // glides to the new values.
    state_.navigation = after;
  }
  // With unchanged motion the base restarts from the record at entry. With changed motion it stays
  // where the last step ended, so step_physics interpolates from there.
  if (!changed && !external_navigation_active_) interpolation_base_ = entry;
  synchronize_derived_outputs();
  return encode_payloads(replies);
}

// --- Stepping -------------------------------------------------------------------------------

void SimulationRuntime::step_physics(double dt) {
  bool rates_valid;
  // The negated test also catches NaN, which is treated as a step of zero length with no valid
  // rates.
  if (!(dt >= 0.0)) {
    dt = 0.0;
    rates_valid = false;
  } else if (dt > kMaxStepS) {
    dt = kMaxStepS;
    rates_valid = true;
  } else {
    rates_valid = dt > kMinStepS;
  }
  protocol_.refill_step_budgets();
  // A sample may fall due between two receptions, so it is also released here, ahead of the
  // filters that are to follow it.
  release_pending_external_navigation_sample();
  if (external_navigation_active_) advance_external_navigation_filters(dt);
  if (external_navigation_reacquiring()) suppress_reacquired_external_navigation_rate();

  const NavigationRuntimeState target = state_.navigation;
  std::array<double, 3> rates{};
  if (dt > kMinStepS) {
    // Wrapped differences take the short way round: yaw from 179 to -179 degrees in 0.1 s is +2
    // degrees, or 20 degrees/s, and not -3580.
    rates = {wrap_pi(target.roll_rad - interpolation_base_.roll_rad) / dt,
             wrap_pi(target.pitch_rad - interpolation_base_.pitch_rad) / dt,
             wrap_pi(target.yaw_rad - interpolation_base_.yaw_rad) / dt};
  }
  // The filter stage has already published smoothed rates, or zeros while reacquiring. These
  // replace the plain differences, which would bring the suppressed spike back.
  if (external_navigation_active_ && target.rates_valid) {
    rates = {target.roll_rate_rad_s, target.pitch_rate_rad_s, target.yaw_rate_rad_s};
    rates_valid = true;
  }
  const int n = internal_substeps(dt);
  for (int i = 1; i <= n; ++i) {
    // With n = 4 the fractions are 0.25, 0.5, 0.75 and 1, so the last substep ends on the target.
    // The rates stay the same throughout.
    apply_interpolated_navigation(target, rates, rates_valid, static_cast<double>(i) / n);
    // Reacquisition is asked for anew in each substep, so the hold can end in the middle of a
    // step.
    models_.step_internal(state_, dt / n, external_navigation_reacquiring());
  }
  interpolation_base_ = state_.navigation;
}

double SimulationRuntime::advance_physics(double seconds) {
  // NaN, zero and negative times do nothing.
  if (!(seconds > 0.0)) return 0.0;
  double remaining = std::min(seconds, kMaxCatchUpS);
  const double added = remaining;
  // A step of 0.1 s or less each: step_physics would clamp a longer one and lose the rest.
  while (remaining > 0.0) {
    // 0.25 s becomes steps of 0.1, 0.1 and about 0.05 s.
    const double step = std::min(remaining, kMaxStepS);
    step_physics(step);
    remaining -= step;
    if (remaining < kMinStepS) break;  // rounding left-overs, not worth a step
  }
  // Returns the time accepted after the catch-up cap, so a caller can see how much of a long delay
  // was dropped.
  return added;
}

void SimulationRuntime::apply_interpolated_navigation(const NavigationRuntimeState& target,
                                                      const std::array<double, 3>& rates,
                                                      bool rates_valid, double fraction) {
  const double f = clamp_value(fraction, 0.0, 1.0);
  // Both ends stay fixed while nav changes: the base is not updated until the whole step is done,
  // and the target is the caller's copy. Only motion is written, so metadata changed by the models
  // between substeps survives.
  const NavigationRuntimeState& b = interpolation_base_;
  NavigationRuntimeState& nav = state_.navigation;
  const auto lerp = [f](double from, double to) { return from + (to - from) * f; };
  const auto lerp_angle = [f](double from, double to) {
    return wrap_pi(from + wrap_pi(to - from) * f);
  };
  nav.latitude_rad = lerp(b.latitude_rad, target.latitude_rad);
  nav.longitude_rad =
      lerp_angle(b.longitude_rad, target.longitude_rad);  // across ±180° the short way
  nav.altitude_m = lerp(b.altitude_m, target.altitude_m);
  nav.roll_rad = lerp_angle(b.roll_rad, target.roll_rad);
  nav.pitch_rad = lerp_angle(b.pitch_rad, target.pitch_rad);
  nav.yaw_rad = lerp_angle(b.yaw_rad, target.yaw_rad);
  set_rates(nav, rates);
  nav.rates_time_s = state_.time_s;
  nav.rates_valid = rates_valid;
  nav.velocity_north_m_s = lerp(b.velocity_north_m_s, target.velocity_north_m_s);
  nav.velocity_east_m_s = lerp(b.velocity_east_m_s, target.velocity_east_m_s);
  nav.velocity_down_m_s = lerp(b.velocity_down_m_s, target.velocity_down_m_s);
}

void SimulationRuntime::sample_sensors() {
  models_.sample_sensors(state_);
  if (external_navigation_active_) {
    // While external navigation is active, state_.navigation is rebuilt from these records.
    // Without the copy the next step would put back an older UTC time.
    const uint64_t utc = state_.navigation.utc_time_ms;
    received_navigation_.utc_time_ms = utc;
    filtered_navigation_.utc_time_ms = utc;
    processed_navigation_.utc_time_ms = utc;
  }
}

Frames SimulationRuntime::poll_auto_output() {
  synchronize_derived_outputs();
  return encode_payloads(protocol_.poll_auto_output());
}

// --- External navigation --------------------------------------------------------------------

void SimulationRuntime::release_pending_external_navigation_sample() {
  // The resampler decides whether a sample is due at this simulation time; with none due, nothing
  // changes.
  if (auto sample = resampler_.poll(state_.time_s)) handle_protocol_navigation_update(*sample);
}

void SimulationRuntime::handle_protocol_navigation_update(const NavigationRuntimeState& sample) {
  // The first sample is taken over whole. Later ones replace only the motion and keep the metadata
  // already merged.
  NavigationRuntimeState received = external_navigation_active_ ? received_navigation_ : sample;
  copy_navigation_motion(received, sample);
  received_navigation_ = received;
  if (!external_navigation_active_) {
    filtered_navigation_ = received_navigation_;
    processed_navigation_ = received_navigation_;
    // The first sample is a jump from wherever the simulation was. Zero rates marked valid,
    // together with the new interpolation base, keep it from looking like a very fast turn.
    set_rates(processed_navigation_, {0.0, 0.0, 0.0});
    processed_navigation_.rates_time_s = state_.time_s;
    processed_navigation_.rates_valid = true;
    held_processed_rates_ = {0.0, 0.0, 0.0};
    external_navigation_active_ = true;
    processed_rates_initialized_ = true;
    interpolation_base_ = processed_navigation_;
  }
  state_.navigation = received_navigation_;
  // The models see the received metadata with the processed motion; the raw motion reaches them
  // only through the filters.
  copy_navigation_motion(state_.navigation, processed_navigation_);
}

void SimulationRuntime::apply_external_navigation_metadata(
    const NavigationRuntimeState& navigation) {
  if (!external_navigation_active_) {
    state_.navigation = navigation;
    return;
  }
  for (NavigationRuntimeState* record :
       {&received_navigation_, &filtered_navigation_, &processed_navigation_}) {
    // Each record takes the new metadata but keeps its own motion, so the three filter stages do
    // not collapse into one.
    NavigationRuntimeState merged = navigation;
    copy_navigation_motion(merged, *record);
    *record = merged;
  }
  state_.navigation = received_navigation_;
  copy_navigation_motion(state_.navigation, processed_navigation_);
}

double SimulationRuntime::nyquist_limited(double cutoff_hz, double received_hz) const {
  const double fraction = config_.navigation.external_attitude_filter_nyquist_fraction;
  if (cutoff_hz > 0.0 && fraction > 0.0 && received_hz > 1e-6) {
    // Caps the cutoff by the rate at which samples arrive: with a fraction of 0.4 and 10 Hz
    // received, 8 Hz becomes 4 Hz. The floor of 0.01 Hz keeps a very slow source from stopping the
    // filter. A cutoff of zero or below, or an unknown reception rate, passes through unchanged.
    return std::min(cutoff_hz, std::max(fraction * received_hz, 0.01));
  }
  return cutoff_hz;
}

void SimulationRuntime::advance_external_navigation_filters(double dt) {
  if (!external_navigation_active_) return;
  dt = clamp_value(dt, 0.0, kMaxStepS);
  const NavigationConfig& c = config_.navigation;
  const NavigationRuntimeState previous = processed_navigation_;
  const double received_hz = resampler_.received_window_frequency_hz();
  // Negative and NaN cutoffs become zero.
  const auto positive = [](double hz) { return hz > 0.0 ? hz : 0.0; };
  const double received_attitude =
      nyquist_limited(positive(c.received_attitude_filter_hz), received_hz);
  const double processed_attitude =
      nyquist_limited(positive(c.processed_attitude_filter_hz), received_hz);
  // Two stages in a row: the first follows the received motion and the second follows the fresh
  // result of the first. Only the attitude cutoffs are tied to the reception rate.
  filtered_navigation_ = filter_navigation_motion(
      filtered_navigation_, received_navigation_, positive(c.received_position_filter_hz),
      received_attitude, positive(c.received_velocity_filter_hz), dt);
  processed_navigation_ = filter_navigation_motion(
      processed_navigation_, filtered_navigation_, positive(c.processed_position_filter_hz),
      processed_attitude, positive(c.processed_velocity_filter_hz), dt);
  // Must come before the end of this step's filtering is used: a jump extends the reacquisition
  // time, and step_physics checks that next and wipes the rate published below.
  mark_external_navigation_jump_if_needed(previous, processed_navigation_);
  publish_processed_navigation_rate(previous, processed_navigation_, dt);
  state_.navigation = processed_navigation_;
}

void SimulationRuntime::publish_processed_navigation_rate(const NavigationRuntimeState& previous,
                                                          NavigationRuntimeState& current,
                                                          double dt) {
  if (dt <= kMinStepS) {
    // Too short a step to differentiate, so the last rates are held. They count as valid only once
    // there has been a first value.
    set_rates(current, held_processed_rates_);
    current.rates_valid = processed_rates_initialized_;
    current.rates_time_s = state_.time_s;
    return;
  }
  const std::array<double, 3> raw = {
      wrap_pi(current.roll_rad - previous.roll_rad) / std::max(dt, kMinStepS),
      wrap_pi(current.pitch_rad - previous.pitch_rad) / std::max(dt, kMinStepS),
      wrap_pi(current.yaw_rad - previous.yaw_rad) / std::max(dt, kMinStepS)};
  const double cutoff = nyquist_limited(config_.navigation.external_attitude_rate_filter_hz,
                                        resampler_.received_window_frequency_hz());
  const double alpha = low_pass_alpha(cutoff, dt);
  if (!processed_rates_initialized_) {
    // The first rate is adopted as it is, so the filter does not have to climb from an arbitrary
    // start.
    held_processed_rates_ = raw;
    processed_rates_initialized_ = true;
  } else {
    for (size_t i = 0; i < 3; ++i)
      held_processed_rates_[i] += (raw[i] - held_processed_rates_[i]) * alpha;
  }
  set_rates(current, held_processed_rates_);
  current.rates_valid = true;
  current.rates_time_s = state_.time_s;
}

void SimulationRuntime::mark_external_navigation_motion_received() {
  const double now = state_.time_s;
  const double gap =
      motion_received_ ? now - last_motion_time_s_ : std::numeric_limits<double>::infinity();
  const double allowed_gap = std::max(config_.navigation.external_attitude_reacquire_gap_s, 0.0);
  const double hold = config_.navigation.external_attitude_reacquire_hold_s;
  if (hold > 0.0 && gap > allowed_gap)
    reacquire_until_s_ = std::max(reacquire_until_s_, now + hold);
  last_motion_time_s_ = now;
  motion_received_ = true;
}

void SimulationRuntime::mark_external_navigation_jump_if_needed(
    const NavigationRuntimeState& previous, const NavigationRuntimeState& current) {
  const double jump = config_.navigation.external_attitude_jump_reacquire_rad;
  const double hold = config_.navigation.external_attitude_jump_reacquire_hold_s;
  // A threshold or hold that is zero, negative or NaN switches jump detection off.
  if (!(jump > 0.0) || !(hold > 0.0)) return;
  // Measures the change of the processed attitude over one step, not that of the received one.
  // Angles are wrapped, so yaw from 3.1 to -3.1 rad counts as about 0.083.
  const double largest = std::max({std::fabs(wrap_pi(current.roll_rad - previous.roll_rad)),
                                   std::fabs(wrap_pi(current.pitch_rad - previous.pitch_rad)),
                                   std::fabs(wrap_pi(current.yaw_rad - previous.yaw_rad))});
  if (largest > jump) reacquire_until_s_ = std::max(reacquire_until_s_, state_.time_s + hold);
}

void SimulationRuntime::suppress_reacquired_external_navigation_rate() {
  // The held rates are cleared too, so that after the hold the low-pass starts from zero and not
  // from the rate before the gap.
  held_processed_rates_ = {0.0, 0.0, 0.0};
  processed_rates_initialized_ = true;
  // Both records need it: step_physics reads its target from the state, and the processed record
  // carries the rates on. They are marked valid so that the zeros are used in place of
  // differences.
  for (NavigationRuntimeState* nav : {&processed_navigation_, &state_.navigation}) {
    set_rates(*nav, held_processed_rates_);
    nav->rates_valid = true;
    nav->rates_time_s = state_.time_s;
  }
}

// --- Outside inputs -------------------------------------------------------------------------

void SimulationRuntime::apply_stanag_replay_sample(const StanagReplaySample& sample) {
  if (!sample.valid) return;
  // A missing or non-finite value leaves the present one untouched, so a partial packet updates
  // just what it carries.
  const auto present = [](const std::optional<double>& v) {
    return v.has_value() && std::isfinite(*v);
  };
  const auto radians = [](const std::optional<double>& v) { return wrap_pi(*v * kDegToRad); };
  NavigationRuntimeState& nav = state_.navigation;

  if (present(sample.sensor_horizontal_fov)) {
    const double hfov =
        clamp_value(*sample.sensor_horizontal_fov, kMinReplayHfovDeg, kMaxReplayHfovDeg);
    models_.zoom().force_hfov(state_, sample.camera_index, hfov * kDegToRad);
  }
  if (present(sample.sensor_latitude)) nav.latitude_rad = radians(sample.sensor_latitude);
  if (present(sample.sensor_longitude)) nav.longitude_rad = radians(sample.sensor_longitude);
  if (present(sample.sensor_true_altitude)) nav.altitude_m = *sample.sensor_true_altitude;
  if (present(sample.platform_roll_angle)) nav.roll_rad = radians(sample.platform_roll_angle);
  if (present(sample.platform_pitch_angle)) nav.pitch_rad = radians(sample.platform_pitch_angle);
  if (present(sample.platform_heading_angle)) nav.yaw_rad = radians(sample.platform_heading_angle);
  if (present(sample.frame_center_latitude))
    nav.los_latitude_rad = radians(sample.frame_center_latitude);
  if (present(sample.frame_center_longitude))
    nav.los_longitude_rad = radians(sample.frame_center_longitude);
  if (present(sample.frame_center_elevation)) nav.los_altitude_m = *sample.frame_center_elevation;
  // A recorded packet without a frame centre had no ground point in view either.
  nav.los_ground_valid =
      present(sample.frame_center_latitude) && present(sample.frame_center_longitude);
  if (present(sample.target_latitude)) nav.target_latitude_rad = radians(sample.target_latitude);
  if (present(sample.target_longitude)) nav.target_longitude_rad = radians(sample.target_longitude);
  if (present(sample.target_location_elevation))
    nav.target_altitude_m = *sample.target_location_elevation;
  if (present(sample.sensor_north_velocity)) nav.velocity_north_m_s = *sample.sensor_north_velocity;
  if (present(sample.sensor_east_velocity)) nav.velocity_east_m_s = *sample.sensor_east_velocity;
  // The sample counts upward speed as positive, while the state stores it downward.
  if (present(sample.platform_vertical_speed))
    nav.velocity_down_m_s = -*sample.platform_vertical_speed;

  const bool azimuth = present(sample.sensor_relative_azimuth_angle);
  const bool elevation = present(sample.sensor_relative_elevation_angle);
  if (azimuth) {
    state_.pan.position_rad = radians(sample.sensor_relative_azimuth_angle);
    // The target moves along with the position; otherwise position mode would drive the axis back
    // to its old target.
    state_.position_target_pan_rad = state_.pan.position_rad;
  }
  if (elevation) {
    const AxisPhysicsConfig& tilt = config_.tilt;
    // Tilt is clamped to its stops and not wrapped: with the default limits, 60 degrees becomes
    // 45.
    state_.tilt.position_rad = clamp_value(*sample.sensor_relative_elevation_angle * kDegToRad,
                                           tilt.min_angle_rad, tilt.max_angle_rad);
    state_.position_target_tilt_rad = state_.tilt.position_rad;
  }
  if (azimuth || elevation) {
    // One replayed angle is enough to stop both axes and select position mode, so the other axis
    // does not keep moving at its old velocity.
    state_.pan.velocity_rad_s = 0.0;
    state_.tilt.velocity_rad_s = 0.0;
    state_.gimbal_mode = kGimbalModePosition;
  }
  if (present(sample.unix_timestamp) && *sample.unix_timestamp >= 0.0) {
    // Truncated to whole milliseconds; kept within the 64-bit range.
    const auto ms = static_cast<uint64_t>(std::min(*sample.unix_timestamp / 1000.0, 1.8e19));
    nav.utc_base_valid = true;
    // Pairs the replayed UTC with the current simulation time, so the two form one reference
    // point.
    nav.utc_base_time_s = state_.time_s;
    nav.utc_base_ms = ms;
    nav.utc_time_ms = ms;
  }
  // Replayed values take effect at once: nothing is filtered or interpolated towards older ones.
  interpolation_base_ = nav;
  received_navigation_ = nav;
  filtered_navigation_ = nav;
  processed_navigation_ = nav;
  synchronize_derived_outputs();
}

bool SimulationRuntime::inject_lrf_measurement(double range_m) {
  // Brings the line of sight up to date first, as the measurement is applied to the current state.
  // The projection is refreshed again only if the range was accepted.
  synchronize_derived_outputs();
  const bool accepted = models_.lrf().inject_measurement(state_, range_m);
  if (accepted) models_.navigation_sensor().sync_line_of_sight_projection(state_);
  return accepted;
}

void SimulationRuntime::update_camera_zoom_config(const CameraZoomConfig& day,
                                                  const CameraZoomConfig& infrared) {
  // The settings are kept here, in the models and in the protocol, so all three are updated
  // together; changing one alone would leave them with different zoom ranges.
  config_.day_zoom = day;
  config_.ir_zoom = infrared;
  models_.update_camera_zoom_config(state_, day, infrared);
  protocol_.configure(config_);
}

}  // namespace gimbal_simu
