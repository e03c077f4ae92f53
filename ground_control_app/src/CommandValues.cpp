#include "CommandValues.hpp"

#include "SwAny.h"
#include "node_utility/ParameterValueSwAny.hpp"

namespace ground_control {
namespace {

SwAny wrap(const rcl_interfaces::msg::ParameterValue& value) {
  node_utility::registerParameterValueSwAny();
  return SwAny::from(value);
}

constexpr char kMaskKey[] = "targetcammask";
constexpr char kCameraKeyPrefix[] = "targetcammask.camera";

}  // namespace

SwString valueText(const rcl_interfaces::msg::ParameterValue& value) { return wrap(value).toString(); }
bool valueBool(const rcl_interfaces::msg::ParameterValue& value) { return wrap(value).toBool(); }
int valueInt(const rcl_interfaces::msg::ParameterValue& value) { return wrap(value).toInt(); }
int valueInt(const rcl_interfaces::msg::ParameterValue& value, bool* ok) { return wrap(value).toInt(ok); }
double valueDouble(const rcl_interfaces::msg::ParameterValue& value) { return wrap(value).toDouble(); }
float valueFloat(const rcl_interfaces::msg::ParameterValue& value) { return wrap(value).toFloat(); }

std::optional<std::uint32_t> extractTargetCamMask(
    const std::vector<device_linker::msg::DeviceMessage>& group) {
  std::uint32_t mask = 0;
  const SwString cameraPrefix(kCameraKeyPrefix);
  for (const auto& message : group) {
    const SwString key = SwString(message.key).toLower();
    if (key == kMaskKey) {
      const int v = valueInt(message.value);
      if (v > 0) mask |= static_cast<std::uint32_t>(v);
    } else if (key.startsWith(cameraPrefix)) {
      const SwString rest = key.mid(static_cast<int>(cameraPrefix.size()));
      if (rest.isEmpty()) continue;  // no index; toInt would only complain
      bool ok = false;
      const int n = rest.toInt(&ok);
      if (ok && n >= 0 && n <= 31 && valueBool(message.value)) mask |= 1u << n;
    }
  }
  if (mask == 0) return std::nullopt;
  return mask;
}

}  // namespace ground_control
