// Every floating-point value of the simulation state with its name, for checks that no model
// ever leaves a NaN or an infinity behind. Keep in step with simulation_state.hpp.
#pragma once

#include <array>
#include <string>

#include "gimbal_simu/simulation_state.hpp"

namespace gimbal_simu::test {

// Walks a simulation state and hands each listed real number to a caller-supplied callable
// together with a readable name, so that a failed check can say which value was bad. for_each_real
// is the entry point: it goes through the state's parts in a fixed order and passes nested
// structs, pairs and arrays to the visit_ helpers, which build names from a prefix. Nothing is
// filtered, judged or stored here, and what f returns is ignored, so a bad value does not stop the
// walk. The lists are written by hand: a renamed member breaks the build, but a newly added one
// compiles without being visited until it gets an entry.
template <typename F>
void visit_axis(const std::string& p, const AxisRuntimeState& a, F& f) {
  // The prefix brings its own dot, so "pan." gives "pan.position_rad". The name is a temporary
  // string that dies after the call, so a callable that keeps names must copy them.
  f(p + "position_rad", a.position_rad);
  f(p + "velocity_rad_s", a.velocity_rad_s);
  f(p + "command_effort", a.command_effort);
  f(p + "applied_effort", a.applied_effort);
  f(p + "command_torque_nm", a.command_torque_nm);
  f(p + "applied_torque_nm", a.applied_torque_nm);
  f(p + "acceleration_rad_s2", a.acceleration_rad_s2);
  f(p + "temperature_c", a.temperature_c);
}

// Used for both cameras, which differ only in the prefix; as in visit_axis, the caller supplies
// the trailing dot.
template <typename F>
void visit_camera(const std::string& p, const CameraStubState& c, F& f) {
  f(p + "zoom_ratio", c.zoom_ratio);
  // Deadlines and remaining times are passed on like any other value, so even an idle one has to
  // hold a finite number to pass a check for infinities.
  f(p + "focus_command_deadline_s", c.focus_command_deadline_s);
  f(p + "autofocus_time_remaining_s", c.autofocus_time_remaining_s);
  f(p + "autofocus_latency_remaining_s", c.autofocus_latency_remaining_s);
  f(p + "autofocus_error_offset", c.autofocus_error_offset);
  f(p + "focus_position", c.focus_position);
  f(p + "ideal_focus_position", c.ideal_focus_position);
  f(p + "autofocus_reference_hfov_rad", c.autofocus_reference_hfov_rad);
  f(p + "previous_hfov_rad", c.previous_hfov_rad);
  f(p + "hfov_rate_rad_s", c.hfov_rate_rad_s);
  f(p + "sharpness", c.sharpness);
  f(p + "blur", c.blur);
  f(p + "hfov_rad", c.hfov_rad);
  f(p + "target_hfov_rad", c.target_hfov_rad);
  f(p + "zoom_speed", c.zoom_speed);
  f(p + "zoom_command_deadline_s", c.zoom_command_deadline_s);
}

// N is deduced from the member's type, so resizing an array in the state needs no change here.
// Only arrays of double match; an array of float would not compile.
template <typename F, size_t N>
void visit_array(const std::string& p, const std::array<double, N>& values, F& f) {
  // The index goes straight after the prefix, with no dot: "gyro.bias" gives "gyro.bias[0]", then
  // "gyro.bias[1]". An array of size zero makes no calls.
  for (size_t i = 0; i < N; ++i) f(p + "[" + std::to_string(i) + "]", values[i]);
}

// The two visit_pair overloads are chosen by the member's type, so a call site looks the same for
// both and the name's ending shows which kind of pair it was.
template <typename F>
void visit_pair(const std::string& p, const AxisPair& v, F& f) {
  // Here the dot is added by the helper, so callers pass the prefix without one: "vc.cmd_ref"
  // gives "vc.cmd_ref.pan". A trailing dot in the prefix would be doubled.
  f(p + ".pan", v.pan);
  f(p + ".tilt", v.tilt);
}

// Same naming rule as the AxisPair overload, with yaw and pitch as the endings.
template <typename F>
void visit_pair(const std::string& p, const LosPair& v, F& f) {
  f(p + ".yaw", v.yaw);
  f(p + ".pitch", v.pitch);
}

template <typename F>
void visit_navigation(const std::string& p, const NavigationRuntimeState& n, F& f) {
  // Only the first entry spells out std::pair: the element type of the list is deduced from it,
  // and the bare braces that follow are converted to that type. The names become const char* in
  // the pair, so literals of different lengths fit in one list. All values are copied into the
  // list before the first call of f.
  for (const auto& [name, value] : {std::pair{"latitude_rad", n.latitude_rad},
                                    {"longitude_rad", n.longitude_rad},
                                    {"altitude_m", n.altitude_m},
                                    {"los_latitude_rad", n.los_latitude_rad},
                                    {"los_longitude_rad", n.los_longitude_rad},
                                    {"los_altitude_m", n.los_altitude_m},
                                    {"target_latitude_rad", n.target_latitude_rad},
                                    {"target_longitude_rad", n.target_longitude_rad},
                                    {"target_altitude_m", n.target_altitude_m},
                                    {"roll_rad", n.roll_rad},
                                    {"pitch_rad", n.pitch_rad},
                                    {"yaw_rad", n.yaw_rad},
                                    {"roll_rate_rad_s", n.roll_rate_rad_s},
                                    {"pitch_rate_rad_s", n.pitch_rate_rad_s},
                                    {"yaw_rate_rad_s", n.yaw_rate_rad_s},
                                    {"rates_time_s", n.rates_time_s},
                                    {"los_roll_rad", n.los_roll_rad},
                                    {"los_pitch_rad", n.los_pitch_rad},
                                    {"los_yaw_rad", n.los_yaw_rad},
                                    {"quat_w", n.quat_w},
                                    {"quat_x", n.quat_x},
                                    {"quat_y", n.quat_y},
                                    {"quat_z", n.quat_z},
                                    {"velocity_north_m_s", n.velocity_north_m_s},
                                    {"velocity_east_m_s", n.velocity_east_m_s},
                                    {"velocity_down_m_s", n.velocity_down_m_s},
                                    {"utc_base_time_s", n.utc_base_time_s},
                                    {"target_time_s", n.target_time_s}}) {
    // p is a std::string, so this joins the prefix and the literal into a new string, such as
    // "navigation.quat_w".
    f(p + name, value);
  }
}

// Calls f(name, value) for every double and float of the state.
template <typename F>
void for_each_real(const SimulationState& s, F&& f) {
  // f has a name here and is therefore an lvalue, even when the caller passed a temporary lambda.
  // The helpers take it by reference, so one and the same object sees every value and can count or
  // collect across the whole walk.
  visit_axis("pan.", s.pan, f);
  visit_axis("tilt.", s.tilt, f);
  // Direct members of the state carry no prefix. The first entry fixes the value type for the
  // whole list, so it should be a double: later float members then widen without loss, and NaN and
  // infinity survive. With a float first, the doubles after it would be narrowed, and a finite
  // 1e300 does not fit in a float.
  for (const auto& [name, value] :
       {std::pair{"pan_rate_command_rad_s", s.pan_rate_command_rad_s},
        {"tilt_rate_command_rad_s", s.tilt_rate_command_rad_s},
        {"rate_command_deadline_s", s.rate_command_deadline_s},
        {"position_target_pan_rad", s.position_target_pan_rad},
        {"position_target_tilt_rad", s.position_target_tilt_rad},
        {"position_speed_rad_s", s.position_speed_rad_s},
        {"preset_target_pan_rad", s.preset_target_pan_rad},
        {"preset_target_tilt_rad", s.preset_target_tilt_rad},
        {"geotracking_target_latitude_rad", s.geotracking_target_latitude_rad},
        {"geotracking_target_longitude_rad", s.geotracking_target_longitude_rad},
        {"geotracking_target_altitude_m", s.geotracking_target_altitude_m},
        {"geotracking_pan_rad", s.geotracking_pan_rad},
        {"geotracking_tilt_rad", s.geotracking_tilt_rad},
        {"geotracking_pan_rate_rad_s", s.geotracking_pan_rate_rad_s},
        {"geotracking_tilt_rate_rad_s", s.geotracking_tilt_rate_rad_s},
        {"geotracking_range_m", s.geotracking_range_m},
        {"lrf_point_latitude_rad", s.lrf_point_latitude_rad},
        {"lrf_point_longitude_rad", s.lrf_point_longitude_rad},
        {"lrf_point_altitude_m", s.lrf_point_altitude_m},
        {"lrf_range_m", s.lrf_range_m},
        {"lrf_injected_range_m", s.lrf_injected_range_m},
        {"lrf_injection_expiry_s", s.lrf_injection_expiry_s},
        {"lrf_injection_time_s", s.lrf_injection_time_s},
        {"ambient_temperature_c", s.ambient_temperature_c},
        {"airflow_m_s", s.airflow_m_s},
        {"time_s", s.time_s}}) {
    // The name is a plain const char* here but a std::string in the helpers, so f must accept
    // both, for instance through a const std::string& parameter.
    f(name, value);
  }
  visit_array("geotracking_target_velocity_ned_m_s", s.geotracking_target_velocity_ned_m_s, f);
  visit_camera("day_camera.", s.day_camera, f);
  visit_camera("ir_camera.", s.ir_camera, f);

  const IrThermalState& t = s.ir_thermal;
  // The values of ir_nuc share this list with the thermal ones; each entry spells its full prefix
  // because the loop adds none.
  for (const auto& [name, value] : {std::pair{"ir_thermal.ambient_c", t.ambient_c},
                                    {"ir_thermal.detector_c", t.detector_c},
                                    {"ir_thermal.internal_c", t.internal_c},
                                    {"ir_thermal.optics_c", t.optics_c},
                                    {"ir_thermal.detector_rate_c_s", t.detector_rate_c_s},
                                    {"ir_thermal.internal_rate_c_s", t.internal_rate_c_s},
                                    {"ir_thermal.optics_rate_c_s", t.optics_rate_c_s},
                                    {"ir_thermal.noise_level", t.noise_level},
                                    {"ir_nuc.elapsed_s", s.ir_nuc.elapsed_s},
                                    {"ir_nuc.duration_s", s.ir_nuc.duration_s},
                                    {"ir_nuc.progress", s.ir_nuc.progress},
                                    {"ir_nuc.effect_1", s.ir_nuc.effect_1},
                                    {"ir_nuc.effect_2", s.ir_nuc.effect_2},
                                    {"ir_nuc.effect_3", s.ir_nuc.effect_3}}) {
    f(name, value);
  }

  const FlipState& fl = s.flip;
  const GimbalNucState& g = s.gimbal_nuc;
  // The flip names are shorter than the members: "flip.hold_pan" reads flip_hold_pan_rad, without
  // the repeated word and the unit. Searching the state for a reported name may therefore need the
  // member name from this list.
  for (const auto& [name, value] : {std::pair{"flip.hold_pan", fl.flip_hold_pan_rad},
                                    {"flip.hold_tilt", fl.flip_hold_tilt_rad},
                                    {"flip.start_pan", fl.flip_start_pan_rad},
                                    {"flip.start_tilt", fl.flip_start_tilt_rad},
                                    {"flip.end_pan", fl.flip_end_pan_rad},
                                    {"flip.end_tilt", fl.flip_end_tilt_rad},
                                    {"flip.output_pan", fl.flip_output_pan_rad},
                                    {"flip.output_tilt", fl.flip_output_tilt_rad},
                                    {"flip.sweep_elapsed", fl.flip_sweep_elapsed_s},
                                    {"flip.sweep_duration", fl.flip_sweep_duration_s},
                                    {"flip.settle_elapsed", fl.flip_settle_elapsed_s},
                                    {"gimbal_nuc.phase_elapsed_s", g.phase_elapsed_s},
                                    {"gimbal_nuc.return_pan_rad", g.return_pan_rad},
                                    {"gimbal_nuc.return_tilt_rad", g.return_tilt_rad},
                                    {"gimbal_nuc.saved_los_yaw_rad", g.saved_los_yaw_rad},
                                    {"gimbal_nuc.saved_los_pitch_rad", g.saved_los_pitch_rad},
                                    {"gimbal_nuc.start_pan_rad", g.start_pan_rad},
                                    {"gimbal_nuc.nuc_tilt_rad", g.nuc_tilt_rad},
                                    {"gimbal_nuc.target_pan_rad", g.target_pan_rad},
                                    {"gimbal_nuc.target_tilt_rad", g.target_tilt_rad}}) {
    f(name, value);
  }

  const EncoderState& e = s.encoder;
  // Holds the single values of the gyro and of imu_attitude as well, the latter under the short
  // prefix "imu."; their arrays follow after the loop.
  for (const auto& [name, value] : {std::pair{"encoder.pan_position_rad", e.pan_position_rad},
                                    {"encoder.tilt_position_rad", e.tilt_position_rad},
                                    {"encoder.pan_raw_rate", e.pan_raw_rate},
                                    {"encoder.tilt_raw_rate", e.tilt_raw_rate},
                                    {"encoder.pan_filtered_rate", e.pan_filtered_rate},
                                    {"encoder.tilt_filtered_rate", e.tilt_filtered_rate},
                                    {"encoder.sample_time_s", e.sample_time_s},
                                    {"gyro.sample_time_s", s.gyro.sample_time_s},
                                    {"gyro.filter_dt_s", s.gyro.filter_dt_s},
                                    {"imu.cutoff_hz", s.imu_attitude.cutoff_hz},
                                    {"imu.time_s", s.imu_attitude.time_s}}) {
    f(name, value);
  }
  visit_array("gyro.true_rates", s.gyro.true_rates, f);
  visit_array("gyro.measured_rates", s.gyro.measured_rates, f);
  visit_array("gyro.corrected_rates", s.gyro.corrected_rates, f);
  visit_array("gyro.filtered_rates", s.gyro.filtered_rates, f);
  visit_array("gyro.bias", s.gyro.bias, f);
  visit_array("gyro.temperatures", s.gyro.temperatures, f);
  visit_array("imu.raw_attitude", s.imu_attitude.raw_attitude, f);
  visit_array("imu.filtered_attitude", s.imu_attitude.filtered_attitude, f);
  visit_array("imu.rates", s.imu_attitude.rates, f);

  const VelocityControlState& v = s.velocity_control;
  visit_pair("vc.cmd_ref", v.cmd_ref, f);
  visit_pair("vc.cmd_smooth", v.cmd_smooth, f);
  for (const auto& [name, value] : {std::pair{"vc.pan_ref", v.pan_ref},
                                    {"vc.tilt_ref", v.tilt_ref},
                                    {"vc.pan_meas", v.pan_meas},
                                    {"vc.tilt_meas", v.tilt_meas},
                                    {"vc.pan_err", v.pan_err},
                                    {"vc.tilt_err", v.tilt_err},
                                    {"vc.pan_rate_alternate", v.pan_rate_alternate},
                                    {"vc.tilt_rate_alternate", v.tilt_rate_alternate},
                                    {"vc.encoder_pan_rate", v.encoder_pan_rate},
                                    {"vc.encoder_tilt_rate", v.encoder_tilt_rate},
                                    {"vc.pan_i", v.pan_i},
                                    {"vc.tilt_i", v.tilt_i},
                                    {"vc.pan_eff", v.pan_eff},
                                    {"vc.tilt_eff", v.tilt_eff}}) {
    f(name, value);
  }
  // Whole pairs are listed here instead of numbers, so all entries must have the same pair type as
  // the first. A pair of the other type needs a visit_pair call of its own.
  for (const auto& [name, pair] : {std::pair{"vc.los_ref", v.los_ref},
                                   {"vc.los_err", v.los_err},
                                   {"vc.los_err_copy", v.los_err_copy},
                                   {"vc.los_rate", v.los_rate},
                                   {"vc.los_filt", v.los_filt},
                                   {"vc.previous_los_filt", v.previous_los_filt},
                                   {"vc.previous_los_raw", v.previous_los_raw},
                                   {"vc.los_err_rate", v.los_err_rate},
                                   {"vc.previous_los_err", v.previous_los_err},
                                   {"vc.los_corr_target", v.los_corr_target},
                                   {"vc.los_corr", v.los_corr}}) {
    // Each entry yields two calls of f: "vc.los_ref" becomes "vc.los_ref.yaw" and
    // "vc.los_ref.pitch".
    visit_pair(name, pair, f);
  }

  const SceneTrackingState& st = s.scene_tracking;
  // Collects the few real values of several small structs. Some names again differ from the
  // members: "pointer.level_value" reads pointer_level_value, and "alder." stands for alder_lrf.
  for (const auto& [name, value] : {std::pair{"scene.ground_latitude_rad", st.ground_latitude_rad},
                                    {"scene.ground_longitude_rad", st.ground_longitude_rad},
                                    {"scene.ground_altitude_m", st.ground_altitude_m},
                                    {"scene.range_m", st.range_m},
                                    {"scene.pan_rate_rad_s", st.pan_rate_rad_s},
                                    {"scene.tilt_rate_rad_s", st.tilt_rate_rad_s},
                                    {"alder.measurement_time_s", s.alder_lrf.measurement_time_s},
                                    {"birch.measurement_time_s", s.birch_lrf.measurement_time_s},
                                    {"pointer.command_deadline_s", s.pointer.command_deadline_s},
                                    {"pointer.state_time_s", s.pointer.pointer_state_time_s},
                                    {"pointer.active_time_s", s.pointer.pointer_active_time_s},
                                    {"pointer.flag_time_s", s.pointer.pointer_flag_time_s},
                                    {"pointer.level_value", s.pointer.pointer_level_value},
                                    {"striker.fire_deadline_s", s.striker.fire_deadline_s},
                                    {"striker.arm_deadline_s", s.striker.arm_deadline_s}}) {
    f(name, value);
  }
  visit_array("wind_ned_m_s", s.wind_ned_m_s, f);
  // Unlike the array calls around it, this prefix needs its dot, because visit_navigation appends
  // the bare member name.
  visit_navigation("navigation.", s.navigation, f);
  visit_array("gyro_report_rates", s.gyro_report_rates, f);
  visit_array("gyro_integrated_angles", s.gyro_integrated_angles, f);
}

}  // namespace gimbal_simu::test
