#include "gimbal_simu/camera_lens.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace gimbal_simu {

namespace {

constexpr double kMaxLensStepS = 0.1;

// Zoom records change at run time: a value that is not finite takes the camera's default.
CameraZoomConfig sanitized_zoom(const CameraZoomConfig& zoom, const CameraZoomConfig& defaults) {
  return {finite_or(zoom.wide_hfov_rad, defaults.wide_hfov_rad),
          finite_or(zoom.tele_hfov_rad, defaults.tele_hfov_rad),
          finite_or(zoom.max_digital_zoom, defaults.max_digital_zoom),
          finite_or(zoom.max_hfov_rate_rad_s, defaults.max_hfov_rate_rad_s)};
}

CameraFocusConfig sanitized_focus(const CameraFocusConfig& f, const CameraFocusConfig& d) {
  auto non_negative = [](double v, double fallback) {
    return std::max(finite_or(v, fallback), 0.0);
  };
  CameraFocusConfig out;
  out.manual_speed_per_s = non_negative(f.manual_speed_per_s, d.manual_speed_per_s);
  out.autofocus_response_hz = non_negative(f.autofocus_response_hz, d.autofocus_response_hz);
  out.autofocus_duration_s = non_negative(f.autofocus_duration_s, d.autofocus_duration_s);
  out.autofocus_latency_s = non_negative(f.autofocus_latency_s, d.autofocus_latency_s);
  out.zoom_latency_per_rad_s = non_negative(f.zoom_latency_per_rad_s, d.zoom_latency_per_rad_s);
  out.max_autofocus_latency_s = non_negative(f.max_autofocus_latency_s, d.max_autofocus_latency_s);
  out.autofocus_failure_probability = clamp_value(
      finite_or(f.autofocus_failure_probability, d.autofocus_failure_probability), 0.0, 1.0);
  out.autofocus_failure_offset =
      non_negative(f.autofocus_failure_offset, d.autofocus_failure_offset);
  out.autofocus_hunt_amplitude =
      non_negative(f.autofocus_hunt_amplitude, d.autofocus_hunt_amplitude);
  out.autofocus_hunt_hz = non_negative(f.autofocus_hunt_hz, d.autofocus_hunt_hz);
  out.zoom_trigger_delta_rad = non_negative(f.zoom_trigger_delta_rad, d.zoom_trigger_delta_rad);
  out.blur_error_gain = non_negative(f.blur_error_gain, d.blur_error_gain);
  return out;
}

SimulationConfig with_sanitized_lenses(SimulationConfig config) {
  config.day_zoom = sanitized_zoom(config.day_zoom, default_day_zoom_config());
  config.ir_zoom = sanitized_zoom(config.ir_zoom, default_ir_zoom_config());
  config.day_focus = sanitized_focus(config.day_focus, default_day_focus_config());
  config.ir_focus = sanitized_focus(config.ir_focus, default_ir_focus_config());
  return config;
}

}  // namespace

double focus_hash_uniform(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return static_cast<double>(x) / 4294967295.0;
}

HfovRange zoom_hfov_range(const CameraZoomConfig& zoom, bool digital_zoom_enabled) {
  double narrowest = zoom.tele_hfov_rad;
  if (digital_zoom_enabled && zoom.max_digital_zoom > 1.0) narrowest /= zoom.max_digital_zoom;
  return {std::min(zoom.wide_hfov_rad, narrowest), std::max(zoom.wide_hfov_rad, narrowest)};
}

double ideal_focus_position(const CameraZoomConfig& zoom, double hfov_rad) {
  // The digital zoom switch does not move the optics' sharp point.
  const double tele =
      zoom.max_digital_zoom > 1.0 ? zoom.tele_hfov_rad / zoom.max_digital_zoom : zoom.tele_hfov_rad;
  const double z = (zoom.wide_hfov_rad - hfov_rad) / std::max(zoom.wide_hfov_rad - tele, 1e-6);
  if (!(z >= 0.0)) return 0.2;
  if (z > 1.0) return 0.88;
  return clamp_value(0.2 + 0.68 * std::pow(z, 0.72), 0.05, 0.95);
}

// --- Zoom -----------------------------------------------------------------------------------

ZoomLensModel::ZoomLensModel(const SimulationConfig& config)
    : config_(with_sanitized_lenses(config)) {}

void ZoomLensModel::sync_outputs(CameraStubState& camera, const CameraZoomConfig& zoom) {
  const double hfov = camera.hfov_rad;
  const double wide = zoom.wide_hfov_rad;
  const double tele = zoom.tele_hfov_rad;
  camera.hfov_1e4_rad = round_saturate<uint16_t>(hfov / 1e-4);
  const double optical_range = wide / tele;
  const double optical = hfov < tele ? optical_range : wide / hfov;
  double percent = optical >= 1.0 ? 100.0 : 0.0;  // a lens without optical range
  if (optical_range > 1.0 + 1e-6) {
    percent = 100.0 * clamp_value((optical - 1.0) / (optical_range - 1.0), 0.0, 1.0);
  }
  camera.zoom_percent = round_saturate<uint16_t>(percent);
  camera.digital_zoom_x100 = 100;
  if (camera.digital_zoom_enabled && hfov < tele) {
    camera.digital_zoom_x100 = round_saturate<uint16_t>(
        100.0 * std::min(tele / std::max(hfov, 1e-6), zoom.max_digital_zoom));
  }
  const double ratio = wide / std::max(hfov, 1e-6);
  camera.zoom_ratio = static_cast<float>(
      clamp_value(ratio, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max()));
}

void ZoomLensModel::initialize_camera(CameraStubState& camera, const CameraZoomConfig& zoom) const {
  const HfovRange range = zoom_hfov_range(zoom, camera.digital_zoom_enabled);
  camera.hfov_rad = clamp_value(zoom.wide_hfov_rad, range.min_rad, range.max_rad);
  camera.target_hfov_rad = camera.hfov_rad;
  camera.zoom_speed = 0.0;
  camera.zoom_command_remaining_ms = 0;
  camera.zoom_command_deadline_s = 0.0;
  camera.zoom_target_mode = false;
  sync_outputs(camera, zoom);
}

void ZoomLensModel::initialize(SimulationState& state) const {
  initialize_camera(state.day_camera, config_.day_zoom);
  initialize_camera(state.ir_camera, config_.ir_zoom);
}

void ZoomLensModel::configure(const SimulationConfig& config, SimulationState& state) {
  config_ = with_sanitized_lenses(config);
  auto refit = [](CameraStubState& camera, const CameraZoomConfig& zoom) {
    const HfovRange range = zoom_hfov_range(zoom, camera.digital_zoom_enabled);
    camera.hfov_rad = clamp_value(camera.hfov_rad, range.min_rad, range.max_rad);
    camera.target_hfov_rad = clamp_value(camera.target_hfov_rad, range.min_rad, range.max_rad);
    sync_outputs(camera, zoom);
  };
  refit(state.day_camera, config_.day_zoom);
  refit(state.ir_camera, config_.ir_zoom);
}

bool ZoomLensModel::is_zoom_moving(const CameraStubState& camera,
                                   const CameraZoomConfig& zoom) const {
  if (camera.zoom_target_mode) {
    const HfovRange range = zoom_hfov_range(zoom, camera.digital_zoom_enabled);
    return std::fabs(clamp_value(camera.target_hfov_rad, range.min_rad, range.max_rad) -
                     camera.hfov_rad) > 2e-4;
  }
  return camera.zoom_command_remaining_ms != 0 && std::fabs(camera.zoom_speed) > 1e-6;
}

void ZoomLensModel::hold_zoom(CameraStubState& camera, double now) {
  camera.zoom_speed = 0.0;
  camera.zoom_command_remaining_ms = 0;
  camera.target_hfov_rad = camera.hfov_rad;
  camera.zoom_command_deadline_s = now;
  camera.zoom_target_mode = false;
}

void ZoomLensModel::follow_fov(CameraStubState& camera, double hfov_rad, double now) {
  camera.target_hfov_rad = hfov_rad;
  camera.zoom_speed = 0.0;
  camera.zoom_command_remaining_ms = 0;
  camera.zoom_command_deadline_s = now;
  camera.zoom_target_mode = true;
}

void ZoomLensModel::force_hfov(SimulationState& state, int camera_index, double hfov_rad) const {
  const bool infrared = camera_index == 1;
  CameraStubState& camera = infrared ? state.ir_camera : state.day_camera;
  const CameraZoomConfig& zoom = infrared ? config_.ir_zoom : config_.day_zoom;
  const HfovRange range = zoom_hfov_range(zoom, camera.digital_zoom_enabled);
  camera.hfov_rad = clamp_value(finite_or(hfov_rad, camera.hfov_rad), range.min_rad, range.max_rad);
  camera.target_hfov_rad = camera.hfov_rad;
  camera.zoom_speed = 0.0;
  camera.zoom_command_remaining_ms = 0;
  camera.zoom_target_mode = true;
  camera.zoom_command_deadline_s = state.time_s;
  sync_outputs(camera, zoom);
}

void ZoomLensModel::step_camera(CameraStubState& camera, const CameraZoomConfig& zoom, double now,
                                double dt) const {
  dt = dt > 0.0 ? dt : 0.0;
  const double rate_limit = std::max(zoom.max_hfov_rate_rad_s, 0.01);
  const HfovRange range = zoom_hfov_range(zoom, camera.digital_zoom_enabled);
  if (camera.zoom_target_mode) {
    const double target = clamp_value(camera.target_hfov_rad, range.min_rad, range.max_rad);
    const double max_move = rate_limit * dt;
    camera.hfov_rad += clamp_value(target - camera.hfov_rad, -max_move, max_move);
  } else if (camera.zoom_command_remaining_ms == 0 || now >= camera.zoom_command_deadline_s) {
    camera.zoom_command_remaining_ms = 0;
    camera.zoom_command_deadline_s = now;
    camera.zoom_speed = 0.0;
  } else {
    camera.zoom_command_remaining_ms = milliseconds_left(camera.zoom_command_deadline_s - now);
    camera.hfov_rad -=
        rate_limit * dt * clamp_value(finite_or(camera.zoom_speed, 0.0) / 100.0, -1.0, 1.0);
  }
  camera.hfov_rad =
      clamp_value(finite_or(camera.hfov_rad, zoom.wide_hfov_rad), range.min_rad, range.max_rad);
  sync_outputs(camera, zoom);
}

void ZoomLensModel::step(SimulationState& state, double dt) const {
  const double now = state.time_s;
  CameraStubState& day = state.day_camera;
  CameraStubState& ir = state.ir_camera;
  if (!state.zoom_sync_enabled) {
    step_camera(day, config_.day_zoom, now, dt);
    step_camera(ir, config_.ir_zoom, now, dt);
    return;
  }
  // The slave holds while the master moves, then follows it at its own rate.
  const bool ir_master = state.zoom_sync_ir_master;
  CameraStubState& master = ir_master ? ir : day;
  CameraStubState& slave = ir_master ? day : ir;
  const CameraZoomConfig& master_zoom = ir_master ? config_.ir_zoom : config_.day_zoom;
  const CameraZoomConfig& slave_zoom = ir_master ? config_.day_zoom : config_.ir_zoom;
  step_camera(master, master_zoom, now, dt);
  if (is_zoom_moving(master, master_zoom)) {
    hold_zoom(slave, now);
  } else {
    follow_fov(slave, master.hfov_rad, now);
  }
  step_camera(slave, slave_zoom, now, dt);
}

// --- Focus ----------------------------------------------------------------------------------

CameraFocusModel::CameraFocusModel(const SimulationConfig& config)
    : config_(with_sanitized_lenses(config)) {}

void CameraFocusModel::request_autofocus(CameraStubState& camera, const CameraFocusConfig& focus,
                                         double hfov_rate, bool forced) {
  const double latency =
      clamp_value(focus.autofocus_latency_s +
                      std::fabs(finite_or(hfov_rate, 0.0)) * focus.zoom_latency_per_rad_s,
                  0.0, focus.max_autofocus_latency_s);
  const bool running =
      camera.autofocus_time_remaining_s > 0.0 || camera.autofocus_latency_remaining_s > 0.0;
  if (running && !forced) {
    // A trigger during a run extends it.
    camera.autofocus_time_remaining_s =
        std::max(camera.autofocus_time_remaining_s, focus.autofocus_duration_s);
    camera.autofocus_latency_remaining_s = std::max(camera.autofocus_latency_remaining_s, latency);
    return;
  }
  const uint32_t n = ++camera.autofocus_count;
  camera.autofocus_time_remaining_s = focus.autofocus_duration_s;
  camera.autofocus_latency_remaining_s = latency;
  const double u1 = focus_hash_uniform(17u * n + 11u);
  const double u2 = focus_hash_uniform(31u * n + 7u);
  camera.autofocus_failed = focus.autofocus_failure_probability > u1;
  const double sign = u2 < 0.5 ? -1.0 : 1.0;
  if (camera.autofocus_failed) {
    camera.autofocus_error_offset = sign * focus.autofocus_failure_offset;
  } else {
    const double amplitude =
        focus.autofocus_hunt_amplitude > 0.0 ? focus.autofocus_hunt_amplitude : 0.0;
    camera.autofocus_error_offset = sign * 0.35 * amplitude;
  }
}

void CameraFocusModel::initialize_camera(CameraStubState& camera, const CameraZoomConfig& zoom,
                                         uint8_t mode) const {
  camera.focus_mode = mode;
  camera.manual_focus_speed = 0;
  camera.focus_command_remaining_ms = 0;
  camera.focus_command_deadline_s = 0.0;
  camera.autofocus_time_remaining_s = 0.0;
  camera.autofocus_latency_remaining_s = 0.0;
  camera.autofocus_error_offset = 0.0;
  camera.autofocus_count = 0;
  camera.autofocus_failed = false;
  camera.autofocus_active = mode == 1;
  camera.ideal_focus_position = ideal_focus_position(zoom, camera.hfov_rad);
  camera.focus_position = camera.ideal_focus_position;
  camera.autofocus_reference_hfov_rad = camera.hfov_rad;
  camera.previous_hfov_rad = camera.hfov_rad;
  camera.hfov_rate_rad_s = 0.0;
  camera.sharpness = 1.0;
  camera.blur = 0.0;
}

void CameraFocusModel::initialize(SimulationState& state) {
  initialize_camera(state.day_camera, config_.day_zoom, 1);
  initialize_camera(state.ir_camera, config_.ir_zoom, 0);
  last_day_request_count_ = state.day_camera.autofocus_request_count;
  last_ir_request_count_ = state.ir_camera.autofocus_request_count;
}

void CameraFocusModel::step(SimulationState& state, double dt) {
  step_camera(state.day_camera, config_.day_zoom, config_.day_focus, state.time_s, dt, true,
              last_day_request_count_);
  step_camera(state.ir_camera, config_.ir_zoom, config_.ir_focus, state.time_s, dt, false,
              last_ir_request_count_);
}

void CameraFocusModel::step_camera(CameraStubState& camera, const CameraZoomConfig& zoom,
                                   const CameraFocusConfig& focus, double now, double dt,
                                   bool autofocus_capable, uint32_t& last_request_count) const {
  dt = clamp_value(finite_or(dt, 0.0), 0.0, kMaxLensStepS);
  const bool time_remained = camera.autofocus_time_remaining_s > 0.0;

  auto end_manual_command = [&] {
    camera.manual_focus_speed = 0;
    camera.focus_command_remaining_ms = 0;
    camera.focus_command_deadline_s = now;
  };
  if (camera.focus_command_remaining_ms == 0 || now >= camera.focus_command_deadline_s) {
    end_manual_command();
  } else {
    camera.focus_command_remaining_ms = milliseconds_left(camera.focus_command_deadline_s - now);
  }

  camera.hfov_rate_rad_s = dt > 1e-6 ? (camera.hfov_rad - camera.previous_hfov_rad) / dt : 0.0;
  camera.previous_hfov_rad = camera.hfov_rad;
  camera.ideal_focus_position = ideal_focus_position(zoom, camera.hfov_rad);

  if (camera.autofocus_request_count != last_request_count) {
    last_request_count = camera.autofocus_request_count;
    request_autofocus(camera, focus, camera.hfov_rate_rad_s, true);
  }

  const double drift = std::fabs(camera.hfov_rad - camera.autofocus_reference_hfov_rad);
  const double trigger = std::max(focus.zoom_trigger_delta_rad, 0.0);
  const bool zoom_moving =
      camera.zoom_target_mode
          ? std::fabs(camera.target_hfov_rad - camera.hfov_rad) > std::max(trigger, 1e-6)
          : std::fabs(camera.zoom_speed) > 0.1;
  bool autofocus = false;
  if (autofocus_capable) {
    if (camera.focus_mode > 2) camera.focus_mode = 2;
    if (camera.focus_mode != 0) end_manual_command();
    if (camera.focus_mode == 1) {
      if (drift >= trigger || std::fabs(camera.hfov_rate_rad_s) > 0.25) {
        request_autofocus(camera, focus, camera.hfov_rate_rad_s, false);
      }
      camera.autofocus_reference_hfov_rad = camera.hfov_rad;
      autofocus = true;
    } else if (camera.focus_mode == 2 && (drift >= trigger || zoom_moving)) {
      request_autofocus(camera, focus, camera.hfov_rate_rad_s, false);
      camera.autofocus_reference_hfov_rad = camera.hfov_rad;
    }
  } else if (drift >= trigger) {
    camera.autofocus_reference_hfov_rad = camera.hfov_rad;
  }

  const double hunt_phase = kTwoPi * focus.autofocus_hunt_hz * now;
  auto wander = [&] {
    camera.autofocus_latency_remaining_s = std::max(camera.autofocus_latency_remaining_s - dt, 0.0);
    camera.focus_position += dt * 0.2 * focus.autofocus_hunt_amplitude *
                             std::sin(static_cast<double>(camera.autofocus_count) + hunt_phase);
  };
  if (!autofocus && camera.autofocus_time_remaining_s > 0.0) autofocus = true;
  if (autofocus) {
    camera.autofocus_active = true;
    if (camera.autofocus_latency_remaining_s > 0.0) {
      wander();
    } else {
      // Converge; the hunting decays with the time left of the run.
      const double f =
          focus.autofocus_duration_s > 1e-6
              ? clamp_value(camera.autofocus_time_remaining_s / focus.autofocus_duration_s, 0.0,
                            1.0)
              : 0.0;
      const double target =
          clamp_value(camera.ideal_focus_position + camera.autofocus_error_offset +
                          f * std::sin(1.37 * camera.autofocus_count + hunt_phase) *
                              focus.autofocus_hunt_amplitude,
                      0.0, 1.0);
      double alpha = 1.0;
      if (focus.autofocus_response_hz > 0.0) {
        alpha = dt > 0.0 ? clamp_value(1.0 - std::exp(-kTwoPi * focus.autofocus_response_hz * dt),
                                       0.0, 1.0)
                         : 0.0;
      }
      camera.focus_position += alpha * (target - camera.focus_position);
    }
  } else if (camera.autofocus_latency_remaining_s > 0.0) {
    camera.autofocus_active = true;
    wander();
  } else {
    camera.autofocus_active = false;
    camera.focus_position +=
        dt * focus.manual_speed_per_s * clamp_value(camera.manual_focus_speed / 127.0, -1.0, 1.0);
  }

  if (time_remained) {
    camera.autofocus_time_remaining_s -= dt;
    if (camera.autofocus_time_remaining_s <= 0.0) {
      camera.autofocus_time_remaining_s = 0.0;
      camera.autofocus_error_offset = 0.0;
      camera.autofocus_failed = false;
    }
  }
  camera.focus_position =
      clamp_value(finite_or(camera.focus_position, camera.ideal_focus_position), 0.0, 1.0);
  camera.blur = clamp_value(focus.blur_error_gain *
                                std::fabs(camera.focus_position - camera.ideal_focus_position) *
                                std::sqrt(std::max(static_cast<double>(camera.zoom_ratio), 1.0)),
                            0.0, 1.0);
  camera.sharpness = 1.0 - camera.blur;
}

}  // namespace gimbal_simu
