// The built-in extended parameters: seven per camera component, each a bit or a small value of
// a device value the turret reports, each set turned into one device request.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "mavlink_manager/parameter_codec.hpp"
#include "mavlink_manager/parameter_manager.hpp"
#include "mavlink_manager/types.hpp"

namespace mavlink_manager
{

namespace
{
using Ms = std::chrono::milliseconds;
using Reader = ParameterDescriptor::Reader;
using Setter = ParameterDescriptor::Setter;

constexpr uint16_t kCamStatusMessage = 0x81;
constexpr uint16_t kStatusMessage = 0x80;
constexpr uint16_t kRollStabMessage = 0x83;
constexpr auto kPowerStatusMaxAge = Ms(5000);

bool isOn(const std::string& text)
{
  return text == "1" || text == "true" || text == "True";
}

// The standard float conversion; 0 when the text holds no number or lies outside the float range.
float toFloat(const std::string& text)
{
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(begin, &end);
  if (end == begin || errno == ERANGE) {
    return 0.0F;
  }
  return v;
}

Reader bitOf(uint16_t deviceId, uint16_t messageId, const char* key, int bit)
{
  return [=](DeviceMessageCacheView& cache, Ms maxAge) -> std::optional<std::string> {
           const auto word = getCachedValue<uint32_t>(cache, deviceId, messageId, key, maxAge);
           if (!word) {
             return std::nullopt;
           }
           return ((*word >> bit) & 1u) != 0 ? "1" : "0";
         };
}

ParameterDescriptor row(const char* name, uint8_t component, uint16_t deviceId,
  uint16_t messageId, const char* key, Reader reader, Setter setter, bool onOff = true)
{
  ParameterDescriptor d;
  d.name = name;
  d.componentId = component;
  d.paramType = cam::PARAM_EXT_UINT8;
  d.sourceDeviceId = deviceId;
  d.sourceMessageId = messageId;
  d.sourceKey = key;
  d.reader = std::move(reader);
  d.setter = std::move(setter);
  d.onOff = onOff;
  return d;
}
}  // namespace

void ParameterManager::registerDefaults()
{
  params_.clear();
  states_.clear();
  scoped_.clear();
  components_.clear();
  nameIndex_.clear();
  componentParams_.clear();
  sourceIndex_.clear();
  pending_.clear();

  const DayCameraComponent& day = dayCamera;
  const NightCameraComponent& ir = irCamera;
  const GimbalDevice& device = gimbal;
  DeviceMessageCacheView& cache = cache_;

  const auto dayToggle = [&day](uint16_t messageId, const char* key) -> Setter {
      return [&day, messageId, key](const std::string& text) {
               return device_msg::publish(day.publish, DeviceIds::DAY_CAMERA, messageId,
                 {{key, SwAny::from(isOn(text) ? 1.0F : 0.0F)}});
             };
    };
  // Bit 0 of the power mask is the day camera, bit 1 the infrared camera; the general status
  // reports them in bits 14 and 15. Setting one camera keeps the other's current state.
  const auto powerSwitch = [&device, &cache](bool dayCam) -> Setter {
      return [&device, &cache, dayCam](const std::string& text) {
               const auto status = getCachedValue<uint32_t>(cache, DeviceIds::GIMBAL,
                   kStatusMessage, "generalStatus", kPowerStatusMaxAge);
               const int otherBit = dayCam ? 15 : 14;
               const bool otherOn = status && ((*status >> otherBit) & 1u) != 0;
               const unsigned own = isOn(text) ? (dayCam ? 1u : 2u) : 0u;
               const unsigned other = otherOn ? (dayCam ? 2u : 1u) : 0u;
               return device_msg::publish(device.publisher(), DeviceIds::GIMBAL, 2,
                 {{"powerMask", SwAny::from(static_cast<float>(own | other))}});
             };
    };
  const auto irValue = [&ir](uint16_t messageId, const char* key) -> Setter {
      return [&ir, messageId, key](const std::string& text) {
               return device_msg::publish(ir.publish, DeviceIds::NIGHT_CAMERA, messageId,
                 {{key, SwAny::from(toFloat(text))}});
             };
    };

  const auto cameraRows = [&](const CameraComponent& camera) {
      const uint8_t component = camera.componentId;
      const uint8_t i = camera.cameraIndex;
      const float mask = i < 8 ? static_cast<float>(1u << i) : 0.0F;
      const std::string suffix = ".camera" + std::to_string(i);
      const auto maskBit = [&device, i](uint16_t messageId, const char* key) -> Reader {
          return [&device, i, messageId, key](DeviceMessageCacheView&, Ms maxAge)
                 -> std::optional<std::string> {
                   if (i > 7) {
                     return std::string("0");
                   }
                   const uint8_t m = device.getQuillomarCameraMask(messageId, key, maxAge);
                   return ((m >> i) & 1u) != 0 ? "1" : "0";
                 };
        };

      size_t index = registerParameter(row("follow_me", component, DeviceIds::APPLICATION,
          kStatusMessage, "activatedModes.followMeEnabled",
          [&device, i](DeviceMessageCacheView& c, Ms maxAge) -> std::optional<std::string> {
            const uint8_t modes = device.getQuillomarActivatedModes(kStatusMessage,
                "activatedModes", maxAge);
            if ((modes & 1u) == 0) {
              return std::string("0");
            }
            // One gimbal follows one camera's picture: follow-me is on for the camera the
            // application reports it follows, off for the other. Not known until it says which.
            const auto followed = getCachedValue<int32_t>(c, DeviceIds::APPLICATION,
                kStatusMessage, "followMeCamId", maxAge);
            if (!followed) {
              return std::nullopt;
            }
            return std::string(*followed == static_cast<int32_t>(i) ? "1" : "0");
          },
          [&device, i](const std::string& text) {
            return device.enableFollowMe(static_cast<float>(i), isOn(text) ? 1.0F : 0.0F, -1);
          }));
      addSource(index, DeviceIds::APPLICATION, kStatusMessage, "activatedModes");
      addSource(index, DeviceIds::APPLICATION, kStatusMessage, "followMeCamId");

      index = registerParameter(row("detect_ai", component, DeviceIds::APPLICATION, kStatusMessage,
          "detectionCamMask", maskBit(kStatusMessage, "detectionCamMask"),
          [&device, mask](const std::string& text) {
            return device.enableDetectionAlgo(mask, isOn(text) ? 1 : 0, "RAZorureDaro");
          }));
      addSource(index, DeviceIds::APPLICATION, kStatusMessage, "detectionCamMask" + suffix);

      index = registerParameter(row("stab_toggle", component, DeviceIds::APPLICATION,
          kStatusMessage, "stabilizationCamMask", maskBit(kStatusMessage, "stabilizationCamMask"),
          [&device, mask](const std::string& text) {
            return device.enableStabilizationAlgo(mask, isOn(text) ? 1 : 0, "SimpleStabAlgo");
          }));
      addSource(index, DeviceIds::APPLICATION, kStatusMessage, "stabilizationCamMask" + suffix);

      index = registerParameter(row("roll_stab", component, DeviceIds::APPLICATION,
          kRollStabMessage, "rollStabEnabled", maskBit(kRollStabMessage, "rollStabEnabled"),
          [&device, mask](const std::string& text) {
            return device.enableRollStabRender(mask, isOn(text) ? 1 : 0);
          }));
      addSource(index, DeviceIds::APPLICATION, kRollStabMessage, "rollStabEnabled" + suffix);
    };

  const uint8_t dayId = day.componentId;
  const uint8_t irId = ir.componentId;
  registerParameter(row("icr_toggle", dayId, DeviceIds::DAY_CAMERA, kCamStatusMessage, "camStatus",
    bitOf(DeviceIds::DAY_CAMERA, kCamStatusMessage, "camStatus", 0), dayToggle(1, "icr")));
  registerParameter(row("wdn_toggle", dayId, DeviceIds::DAY_CAMERA, kCamStatusMessage, "camStatus",
    bitOf(DeviceIds::DAY_CAMERA, kCamStatusMessage, "camStatus", 1), dayToggle(2, "wideDynamic")));
  registerParameter(row("power_switch", dayId, DeviceIds::GIMBAL, kStatusMessage, "generalStatus",
    bitOf(DeviceIds::GIMBAL, kStatusMessage, "generalStatus", 14), powerSwitch(true)));
  cameraRows(day);

  registerParameter(row("ir_polarity", irId, DeviceIds::NIGHT_CAMERA, kCamStatusMessage, "palette",
    [](DeviceMessageCacheView& c, Ms maxAge) -> std::optional<std::string> {
      const auto palette = getCachedValue<uint8_t>(c, DeviceIds::NIGHT_CAMERA, kCamStatusMessage,
          "palette", maxAge);
      if (!palette) {
        return std::nullopt;
      }
      return std::to_string(*palette);
    },
    irValue(1, "polarity"), false));
  const size_t nuc = registerParameter(row("ir_nuc_mode", irId, 0, 0, "", nullptr,
      irValue(0, "nucMode"), false));
  addSource(nuc, DeviceIds::NIGHT_CAMERA, 0, "nucMode");
  registerParameter(row("power_switch", irId, DeviceIds::GIMBAL, kStatusMessage, "generalStatus",
    bitOf(DeviceIds::GIMBAL, kStatusMessage, "generalStatus", 15), powerSwitch(false)));
  cameraRows(ir);

  rebuildScopedRegistry();
}

}  // namespace mavlink_manager
