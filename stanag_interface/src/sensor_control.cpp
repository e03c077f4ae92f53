/*
 * Turns raw platform and bus values into sensor names and a sensor control mode. Device messages
 * first update a GroundControlSensorControlState that outlives the single message; that state is
 * then copied into the PlatformInputs, and the mode is derived from those inputs alone. Time
 * enters only through manual velocity commands, which count for a limited hold after the last one.
 * Nothing here locks, so a caller sharing the state between threads has to serialise observing and
 * applying it.
 */
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "rcl_interfaces/msg/parameter_type.hpp"
#include "stanag_interface/state.hpp"

namespace stanag_interface::state {

namespace {

const std::unordered_map<std::int32_t, std::string> kGimbalModels = {
    {0, "Sorvel 10"},
    {1, "Sorvel 14"},
    {2, "Sorvel 16"},
    {3, "Sorvel 25"},
};

// Skips empty parts before placing a separator, so a missing part leaves no stray one: {"", "VIS"}
// joined with " / " gives "VIS", while {"front", "VIS"} gives "front / VIS".
std::string joinNonEmpty(std::initializer_list<std::string> parts, const std::string& separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::uint8_t fovNameCode(double hfov_deg) {
  // Has to come first: NaN fails each comparison below and would end as 4. The bounds are
  // exclusive, so exactly 3 degrees gives 6 and exactly 70 gives 4.
  if (!std::isfinite(hfov_deg)) return 2;  // Medium
  if (hfov_deg < 3) return 7;              // 4x Ultranarrow
  if (hfov_deg < 6) return 6;              // 2x Ultranarrow
  if (hfov_deg < 12) return 0;             // Ultranarrow
  if (hfov_deg < 25) return 1;             // Narrow
  if (hfov_deg < 45) return 2;             // Medium
  if (hfov_deg < 70) return 3;             // Wide
  return 4;                                // Ultrawide
}

std::string trimSlashes(const std::string& ns) {
  const std::size_t first = ns.find_first_not_of('/');
  // Only slashes, or no text: the root namespace "/" yields an empty label. Inner slashes stay, so
  // "/front/cam/" becomes "front/cam".
  if (first == std::string::npos) return {};
  const std::size_t last = ns.find_last_not_of('/');
  return ns.substr(first, last - first + 1);
}

// Bus value as an integer: a bool as 0 or 1, an integer as is, a double truncated toward zero.
// Other kinds (and doubles no 64-bit integer can hold) carry no number.
std::optional<std::int64_t> busInteger(const rcl_interfaces::msg::ParameterValue& value) {
  using Type = rcl_interfaces::msg::ParameterType;
  switch (value.type) {
    case Type::PARAMETER_BOOL:
      return value.bool_value ? 1 : 0;
    case Type::PARAMETER_INTEGER:
      return value.integer_value;
    case Type::PARAMETER_DOUBLE: {
      const double t = std::trunc(value.double_value);
      // 2^63 is the first double past the int64 range; -2^63 itself fits.
      if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(t);
    }
    default:
      return std::nullopt;
  }
}

constexpr std::uint32_t kTurretGimbalDevice = 0;    // the turret's gimbal class
constexpr std::uint32_t kGroundGimbalDevice = 144;  // the gimbal on the control-station buses
constexpr std::uint32_t kGroundAppDevice = 128;     // the ground application

}  // namespace

SensorIdentity resolveSensorIdentity(const domain::PlatformInputs& inputs, double hfov_deg) {
  SensorIdentity id;
  id.camera_type = inputs.camera_type;
  id.sensor_fov_name = fovNameCode(hfov_deg);

  std::string label;
  // A camera name that is present wins even when it is empty; the namespace serves only when there
  // is none.
  if (inputs.camera_name) {
    label = *inputs.camera_name;
  } else if (inputs.source_ns) {
    label = trimSlashes(*inputs.source_ns);
  }
  // Namespace "/front", camera type 1 and model name "X" give "front / IR X"; a type other than 1
  // counts as "VIS".
  std::string sensor = inputs.camera_type == 1 ? "IR" : "VIS";
  if (inputs.camera_model_name) sensor += " " + *inputs.camera_model_name;
  id.image_source_sensor = joinNonEmpty({label, sensor}, " / ");
  id.vmti_source_sensor = id.image_source_sensor;

  std::string model;
  // An absent or unlisted code leaves the model empty, and both names below then use the default
  // system name.
  if (inputs.gimbal_model_code) {
    const auto it = kGimbalModels.find(*inputs.gimbal_model_code);
    if (it != kGimbalModels.end()) model = it->second;
  }
  id.vmti_system_name =
      model.empty() ? std::string(domain::kDefaultSystemName) + " VMTI" : model + " VMTI";
  id.platform_designation =
      joinNonEmpty({model.empty() ? std::string(domain::kDefaultSystemName) : model,
                    inputs.part_number.value_or(std::string()),
                    inputs.serial_number ? "SN:" + *inputs.serial_number : std::string()},
                   " / ");
  return id;
}

// The first match decides: off states, tracking, manual velocity, then the raw gimbal mode. With
// tracking active, a recent manual command and raw mode 2 the result is 6; without the tracking it
// is 3; with neither it is 1. An empty result means the mode is unknown, which is not the same as
// 0 (off).
std::optional<std::uint8_t> deriveSensorControlMode(const domain::PlatformInputs& inputs) {
  if (inputs.gimbal_state) {
    switch (*inputs.gimbal_state) {
      case -1:
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 12:
      case 13:
      case 14:
        return 0;  // Off
      default:
        break;
    }
  }
  if (inputs.tracking_active.value_or(false)) return 6;
  if (inputs.follow_me_enabled && inputs.has_tracker) return 6;
  if (inputs.manual_velocity_override) return 3;
  if (!inputs.gimbal_mode_raw) return std::nullopt;
  switch (*inputs.gimbal_mode_raw) {
    case 0:
    case 1:
      return 5;  // Auto - Holding Position
    case 2:
      return 1;  // Home Position
    case 3:
    case 4:
      return 6;  // Auto - Tracking
    default:
      return std::nullopt;
  }
}

void observeGroundControlSensorControlMessages(const device_linker::msg::DeviceMessageArray& msg,
                                               SteadyTime now,
                                               GroundControlSensorControlState& state,
                                               bool count_manual_velocity) {
  bool manualVelocity = false;
  // Entries apply in array order, so the last one for a field stands. A value of the wrong kind or
  // out of range leaves the earlier one in place.
  for (const auto& m : msg.messages) {
    if (m.device_id == kTurretGimbalDevice && m.message_id == 0) {
      if (m.key != "MODE") continue;
      const auto v = busInteger(m.value);
      if (v && *v >= 0 && *v <= 255) state.gimbal_mode = static_cast<std::uint8_t>(*v);
    } else if (m.device_id == kTurretGimbalDevice && m.message_id == 1) {
      state.gimbal_mode = 0;
      manualVelocity = true;
    } else if (m.device_id == kGroundGimbalDevice) {
      switch (m.message_id) {
        case 0:
          state.gimbal_mode = 2;
          break;
        case 5:
          state.gimbal_mode = 1;
          break;
        case 7:
          state.gimbal_mode = 3;
          break;
        case 6:
          state.gimbal_mode = 0;
          manualVelocity = true;
          break;
        case 128:
          if (m.key == "gimbalState") {
            const auto v = busInteger(m.value);
            // Checked before narrowing: 200 would otherwise wrap to -56 in eight bits and pass for
            // another state.
            if (v && *v >= -128 && *v <= 127) state.gimbal_state = static_cast<std::int8_t>(*v);
          }
          break;
        default:
          break;
      }
    } else if (m.device_id == kGroundAppDevice && m.message_id == 128) {
      const bool follow = m.key == "activatedModes.followMeEnabled";
      if (!follow && m.key != "activatedModes.hasTracker") continue;
      const auto v = busInteger(m.value);
      if (!v) continue;
      (follow ? state.follow_me_enabled : state.has_tracker) = *v != 0;
    }
  }
  // One stamp serves the whole array. Without the flag, velocity commands still set the mode above
  // but neither start nor extend the hold.
  if (count_manual_velocity && manualVelocity) state.last_manual_velocity_command = now;
}

bool isManualVelocityOverrideActive(const GroundControlSensorControlState& state, SteadyTime now,
                                    std::chrono::nanoseconds hold) {
  if (!state.last_manual_velocity_command || hold <= std::chrono::nanoseconds::zero()) {
    return false;
  }
  // Inclusive: with a hold of 5 s, a command exactly 5 s old still counts.
  return now - *state.last_manual_velocity_command <= hold;
}

void applyGroundControlSensorControlState(const GroundControlSensorControlState& state,
                                          SteadyTime now, std::chrono::nanoseconds hold,
                                          domain::PlatformInputs& inputs) {
  // The bus mode replaces the one already in the inputs only once a bus has reported it. The
  // fields below are overwritten even when the state has no value for them.
  if (state.gimbal_mode) inputs.gimbal_mode_raw = state.gimbal_mode;
  inputs.gimbal_state = state.gimbal_state;
  inputs.tracking_active = state.tracking_active;
  inputs.follow_me_enabled = state.follow_me_enabled;
  inputs.has_tracker = state.has_tracker;
  inputs.manual_velocity_override = isManualVelocityOverrideActive(state, now, hold);
}

std::chrono::nanoseconds manualControlHold(double seconds) {
  if (!(seconds > 0.0)) return std::chrono::nanoseconds::zero();  // also NaN
  // 5.0 becomes 5000000000 ns. Less than one nanosecond truncates to zero, which switches the
  // override off; infinity saturates below.
  const double ns = std::trunc(seconds * 1e9);
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  // 2^63 and beyond do not fit the count: saturate.
  if (ns >= 9223372036854775808.0) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ns));
}

}  // namespace stanag_interface::state
