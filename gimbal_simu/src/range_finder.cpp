#include "gimbal_simu/range_finder.hpp"

#include <algorithm>
#include <cmath>

#include "gimbal_simu/geodesy.hpp"

namespace gimbal_simu {

namespace {

constexpr double kMaxGateM = 15000.0;
constexpr uint8_t kPointerMaxLevel = 95;
constexpr double kDefaultTargetDistanceM = 850.0;

}  // namespace

bool lrf_model_present(LrfModel model) {
  return model != 0;
}
bool lrf_model_is_alder(LrfModel model) {
  return model >= 1 && model <= 5;
}
bool lrf_model_is_birch(LrfModel model) {
  return model >= 6 && model <= 8;
}

double lrf_model_max_range_m(LrfModel model) {
  if (model == 1) return 12000.0;
  if (lrf_model_is_alder(model)) return 7000.0;
  if (lrf_model_is_birch(model)) return 15000.0;
  return 0.0;
}

bool lrf_reports_target(const SimulationState& state, LrfModel model) {
  const LrfRuntimeState* lrf = lrf_model_is_birch(model)   ? &state.birch_lrf
                               : lrf_model_is_alder(model) ? &state.alder_lrf
                                                           : nullptr;
  return lrf != nullptr && state.lrf_valid && lrf->no_target == 0;
}

// --- Range finder ---------------------------------------------------------------------------

void LrfSensor::apply_configured_range_if_needed(LrfRuntimeState& lrf, const LrfConfig& config) {
  if (lrf.gate_set) return;  // the protocol's gates win
  const double cap = clamp_value(lrf_model_max_range_m(config.model), 0.0, kMaxGateM);
  const double a = std::round(clamp_value(finite_or(config.min_range_m, 0.0), 0.0, cap));
  const double b = std::round(clamp_value(finite_or(config.max_range_m, 0.0), 0.0, cap));
  lrf.min_gate_m = static_cast<int16_t>(std::min(a, b));
  lrf.max_gate_m = static_cast<int16_t>(std::max(a, b));
}

void LrfSensor::sample(SimulationState& state) const {
  if (state.lrf_injection_active && state.time_s >= state.lrf_injection_expiry_s) {
    state.lrf_injection_active = false;
  }
  apply_configured_range_if_needed(state.alder_lrf, config_);
  apply_configured_range_if_needed(state.birch_lrf, config_);
}

void LrfSensor::update_measurement(SimulationState& state, LrfRuntimeState& lrf) const {
  const double now = state.time_s;
  const NavigationRuntimeState& nav = state.navigation;
  LlhPosition point;
  double range = 0.0;
  bool valid = false;
  uint8_t source = kLrfSourceNone;

  auto line_of_sight_to_ground = [&] {
    source = kLrfSourceLineOfSight;
    if (project_los_to_altitude(nav, nav.los_altitude_m, point)) {
      range = ned_norm_m(target_delta_ned(nav_position(nav), point));
      valid = std::isfinite(range);
    }
  };
  auto geotracking_target = [&] {
    source = kLrfSourceGeotracking;
    point = {state.geotracking_target_latitude_rad, state.geotracking_target_longitude_rad,
             state.geotracking_target_altitude_m};
    if (state.geotracking_target_valid && std::isfinite(point.latitude_rad) &&
        std::isfinite(point.longitude_rad) && std::isfinite(point.altitude_m)) {
      range = ned_norm_m(target_delta_ned(nav_position(nav), point));
      valid = std::isfinite(range);
    }
  };

  if (state.lrf_injection_active && now < state.lrf_injection_expiry_s) {
    range = std::max(state.lrf_injected_range_m, 0.0);
    point = project_los_to_range(nav, range);
    source = kLrfSourceInjected;
    valid = state.lrf_injected_range_m > 0.0 && std::isfinite(state.lrf_injected_range_m);
  } else {
    switch (config_.range_mode) {
      case 0:
        source = kLrfSourceFixedDistance;
        range = std::max(finite_or(config_.target_distance_m, kDefaultTargetDistanceM), 0.0);
        point = project_los_to_range(nav, range);
        valid = true;
        break;
      case 1:
        line_of_sight_to_ground();
        break;
      case 2:
        geotracking_target();
        break;
      case 3:
        if (state.gimbal_mode == kGimbalModeGeotracking && state.geotracking_target_valid) {
          geotracking_target();
        } else {
          line_of_sight_to_ground();
        }
        break;
      default:
        break;
    }
  }

  state.lrf_source = source;
  state.lrf_valid = valid;
  if (valid) {
    state.lrf_point_latitude_rad = point.latitude_rad;
    state.lrf_point_longitude_rad = point.longitude_rad;
    state.lrf_point_altitude_m = point.altitude_m;
    state.lrf_range_m = range;
  } else {
    state.lrf_point_latitude_rad = 0.0;
    state.lrf_point_longitude_rad = 0.0;
    state.lrf_point_altitude_m = 0.0;
  }

  int32_t range_cm = 0;
  bool no_target = true;
  if (valid && lrf_model_present(config_.model) && std::isfinite(range) &&
      range >= lrf.min_gate_m && range <= lrf.max_gate_m &&
      range <= lrf_model_max_range_m(config_.model)) {
    range_cm = static_cast<int32_t>(std::round(range * 100.0));
    no_target = false;
  }
  lrf.measurement_pending = 0;
  lrf.no_target = no_target ? 1 : 0;
  ++lrf.measurement_count;
  lrf.measurement_time_s = now;
  lrf.range_cm = {range_cm, range_cm, range_cm};
}

void LrfSensor::update_lrf_target(SimulationState& state, const LrfRuntimeState& lrf) const {
  NavigationRuntimeState& nav = state.navigation;
  if (lrf.range_cm[0] < 1) {
    nav.target_latitude_rad = 0.0;
    nav.target_longitude_rad = 0.0;
    nav.target_altitude_m = 0.0;
  } else {
    const LlhPosition target = project_los_to_range(nav, lrf.range_cm[0] * 0.01);
    nav.target_latitude_rad = target.latitude_rad;
    nav.target_longitude_rad = target.longitude_rad;
    nav.target_altitude_m = target.altitude_m;
  }
  ++nav.target_update_count;
  nav.target_time_s = state.time_s;
}

void LrfSensor::trigger_alder(SimulationState& state) const {
  update_measurement(state, state.alder_lrf);
  update_lrf_target(state, state.alder_lrf);
}

void LrfSensor::trigger_birch(SimulationState& state) const {
  update_measurement(state, state.birch_lrf);
  update_lrf_target(state, state.birch_lrf);
}

bool LrfSensor::inject_measurement(SimulationState& state, double range_m) const {
  // A range the model cannot measure is refused rather than shown as a measurement the range
  // finder itself reports as no target.
  if (!lrf_model_present(config_.model) || !std::isfinite(range_m) ||
      range_m > lrf_model_max_range_m(config_.model)) {
    return false;
  }
  state.lrf_injection_active = true;
  ++state.lrf_injection_count;
  state.lrf_injection_time_s = state.time_s;
  state.lrf_injected_range_m = std::max(range_m, 0.0);
  state.lrf_injection_expiry_s = state.time_s + kLrfInjectionHoldS;
  if (lrf_model_is_birch(config_.model)) {
    trigger_birch(state);
  } else {
    trigger_alder(state);
  }
  return true;
}

// --- Pointer --------------------------------------------------------------------------------

void PointerStub::sample(SimulationState& state) const {
  state.pointer.primary_model = config_.model == 1;
  state.pointer.pointer_allowed = config_.allowed;
  state.pointer.pointer_present = config_.model != 0;
}

void PointerStub::refresh(SimulationState& state) const {
  sample(state);
  PointerState& p = state.pointer;
  const double now = state.time_s;
  auto set_state = [&](uint8_t s) {
    if (p.pointer_state != s) {
      p.pointer_state = s;
      p.pointer_state_time_s = now;
    }
  };
  if (config_.model == 0) {
    p.pointer_active = false;
    p.pointer_flag = false;
    p.pointer_level = 0;
    p.pointer_level_pair = {0, 0};
    p.pointer_level_copy = 0;
    p.pointer_level_value = 0.0;
    p.pointer_present_flag = false;
    p.pointer_mode = 0;
    p.emitting = false;
    set_state(1);
    return;
  }
  uint8_t level = 0;
  bool on = false;
  if (p.command_remaining_ms != 0 && config_.allowed && p.enabled) {
    if (config_.model == 1) {
      level = std::min<uint8_t>(p.power_percent, kPointerMaxLevel);
      on = level != 0;
    } else {
      level = kPointerMaxLevel;
      on = true;
    }
  }
  p.pointer_acknowledged_count = p.command_count;
  p.pointer_level = level;
  p.pointer_active = true;
  p.pointer_active_time_s = now;
  p.pointer_flag = false;
  p.pointer_flag_time_s = now;
  p.pointer_level_pair = {level, level};
  p.emitting = on;
  p.pointer_present_flag = true;
  p.pointer_mode = level != 0 ? 2 : 1;
  p.pointer_level_copy = level;
  p.pointer_level_value = level;
  set_state(level != 0 ? 4 : 2);
}

void PointerStub::initialize(SimulationState& state) const {
  refresh(state);
}

void PointerStub::step(SimulationState& state, double /*dt*/) const {
  PointerState& p = state.pointer;
  const double now = state.time_s;
  if (p.command_remaining_ms != 0) {
    if (p.command_deadline_s <= now + 1e-9) {
      p.command_remaining_ms = 0;
      p.command_deadline_s = now;
    } else {
      p.command_remaining_ms = milliseconds_left(p.command_deadline_s - now);
    }
  }
  refresh(state);
}

// --- Laser module ---------------------------------------------------------------------------

void StrikerStub::step(SimulationState& state) {
  StrikerRuntimeState& s = state.striker;
  const double now = state.time_s;
  s.armed = s.arm_remaining_ms != 0 && now < s.arm_deadline_s;
  const uint8_t m = s.present;
  if (m != 0) {
    const bool loaded = s.code >= kStrikerMinCode && s.code <= kStrikerMaxCode;
    s.flag_code_loaded = loaded;
    s.flag_code_invalid = !loaded && !s.locked;
    s.flag_fire_enabled = loaded;
    if (s.firing && (!s.armed || s.fire_deadline_s <= now)) {
      s.firing = 0;
      s.fire_remaining_ms = 0;
      s.locked = false;
      s.fire_deadline_s = now;
    }
    if (!loaded) {
      s.state_summary = 1;
      s.state = 4;
      s.state_copy = 0;
      s.code_copy = 0;
      s.lock_copy = 0;
      s.locked = false;
      s.flag_ready = false;
    } else if (s.firing && s.armed && now < s.fire_deadline_s) {
      s.state_summary = 3;
      s.state = 8;
      s.state_copy = 6;
      s.code_copy = s.code;
      s.lock_copy = 1;
      s.locked = true;
      s.flag_ready = false;
    } else {
      s.state_summary = 2;
      s.state = 7;
      s.state_copy = static_cast<uint16_t>((m & 0x7Fu) * 2u + 1u);
      s.code_copy = s.code;
      s.lock_copy = 0;
      s.locked = false;
      s.flag_ready = true;
    }
    s.status_byte = 0;
    s.flag_aux = false;
  } else {
    s.flag_code_loaded = false;
    s.flag_code_invalid = false;
    s.flag_fire_enabled = false;
    s.flag_ready = false;
    s.state_summary = 0;
    s.status_byte = 1;
    s.state = 1;
    s.state_copy = 0;
    s.code_copy = 0;
    s.lock_copy = 0;
  }
  s.state_code = static_cast<uint8_t>(s.state_copy);
  s.state_code_high = 0;
  s.stub_active = m != 0;
  s.present_copy_2 = m != 0;
  s.present_copy_3 = m != 0;
}

}  // namespace gimbal_simu
