// The built-in extended parameters: seven per camera component, each a bit or a small value of
// a device value the turret reports; a set of a settable one becomes one device request.
#include <cmath>

#include "mavlink_manager/parameter_codec.hpp"
#include "mavlink_manager/parameter_manager.hpp"
#include "mavlink_manager/types.hpp"

namespace mavlink_manager {

namespace {
using Ms = std::chrono::milliseconds;
using Reader = ParameterDescriptor::Reader;
using Setter = ParameterDescriptor::Setter;

constexpr uint16_t kCamStatusMessage = 0x81;
// This number is read from both the APPLICATION and the GIMBAL device below, so a message number
// identifies a message only together with its device id.
constexpr uint16_t kStatusMessage = 0x80;
constexpr uint16_t kRollStabMessage = 0x83;

// Whatever is not one of these three spellings means off, including "TRUE", "2" or " 1" with a
// space.
bool isOn(const std::string& text) {
  return text == "1" || text == "true" || text == "True";
}

// Builds a reader for one bit of a cached word. With bit 14, a word of 0x4000 gives "1" and 0x8000
// gives "0". No cached value gives an empty result, which keeps "not known" apart from "off". The
// lambda copies the key pointer, not its characters, so key must outlive the reader; the callers
// pass literals.
Reader bitOf(uint16_t deviceId, uint16_t messageId, const char* key, int bit) {
  return [=](DeviceMessageCacheView& cache, Ms maxAge) -> std::optional<std::string> {
    const auto word = getCachedValue<uint32_t>(cache, deviceId, messageId, key, maxAge);
    if (!word) {
      return std::nullopt;
    }
    return ((*word >> bit) & 1u) != 0 ? "1" : "0";
  };
}

// Gathers the fields common to the built-in rows, which are all declared as UINT8. A null setter
// makes the row read only, and onOff is turned off for rows whose value is a number rather than a
// switch.
ParameterDescriptor row(const char* name, uint8_t component, uint16_t deviceId, uint16_t messageId,
                        const char* key, Reader reader, Setter setter, bool onOff = true) {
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

// Rebuilds the whole registry from nothing: empty the tables, register the day camera's rows, then
// the infrared camera's, then rebuild the scoped registry. The indexes returned by
// registerParameter are used straight away to attach further sources.
void ParameterManager::registerDefaults() {
  // The containers are emptied together, pending_ included, so a second call does not add the rows
  // on top of an earlier set.
  params_.clear();
  states_.clear();
  scoped_.clear();
  components_.clear();
  nameIndex_.clear();
  componentParams_.clear();
  sourceIndex_.clear();
  pending_.clear();

  // A reference, not a copy: the readers and setters stored below keep using gimbal after this
  // method has returned, so it must outlive them and stay at the same address.
  const GimbalDevice& device = gimbal;

  // Registers the four rows both cameras share. The component id and index are copied into locals
  // first, because the stored lambdas outlive this call and capture those copies by value.
  const auto cameraRows = [&](const CameraComponent& camera) {
    const uint8_t component = camera.componentId;
    const uint8_t i = camera.cameraIndex;
    // Camera index 1 gives 2.0 and index 3 gives 8.0, both exact in a float. An index of 8 or more
    // has no bit in an 8-bit mask, so its mask is 0.
    const float mask = i < 8 ? static_cast<float>(1u << i) : 0.0F;
    const std::string suffix = ".camera" + std::to_string(i);
    // Makes a reader that picks this camera's bit out of a mask shared by the cameras: a mask of 2
    // reads "1" for index 1 and "0" for index 0. It asks the device object and ignores the cache
    // view it is given.
    const auto maskBit = [&device, i](uint16_t messageId, const char* key) -> Reader {
      return [&device, i, messageId, key](DeviceMessageCacheView&,
                                          Ms maxAge) -> std::optional<std::string> {
        // Matches the zero mask above: a camera without a bit reads as off, and the device is not
        // asked.
        if (i > 7) {
          return std::string("0");
        }
        const uint8_t m = device.getQuillomarCameraMask(messageId, key, maxAge);
        return ((m >> i) & 1u) != 0 ? "1" : "0";
      };
    };

    size_t index = registerParameter(row(
        "follow_me", component, DeviceIds::APPLICATION, kStatusMessage,
        "activatedModes.followMeEnabled",
        [&device, i](DeviceMessageCacheView& c, Ms maxAge) -> std::optional<std::string> {
          // Bit 0 tells whether follow-me runs at all. When it is clear the answer is "0" for both
          // cameras, and the followed camera's id is not needed.
          const uint8_t modes =
              device.getQuillomarActivatedModes(kStatusMessage, "activatedModes", maxAge);
          if ((modes & 1u) == 0) {
            return std::string("0");
          }
          // One gimbal follows one camera's picture: follow-me is on for the camera the
          // application reports it follows, off for the other. Not known until it says which.
          const auto followed = getCachedValue<int32_t>(c, DeviceIds::APPLICATION, kStatusMessage,
                                                        "followMeCamId", maxAge);
          if (!followed) {
            return std::nullopt;
          }
          return std::string(*followed == static_cast<int32_t>(i) ? "1" : "0");
        },
        [&device, i](const std::string& text) {
          // Follow-me takes the camera's index, whereas the three setters below take its bit mask:
          // camera 1 is sent as 1 here and as 2 there.
          return device.enableFollowMe(static_cast<float>(i), isOn(text) ? 1.0F : 0.0F, -1);
        }));
    // The reader combines two device values, so the row is tied to both; a change of the followed
    // camera matters even when the modes stay the same.
    addSource(index, DeviceIds::APPLICATION, kStatusMessage, "activatedModes");
    addSource(index, DeviceIds::APPLICATION, kStatusMessage, "followMeCamId");

    // Reading extracts one bit from the shared mask, while setting sends a mask that names this
    // camera alone.
    index = registerParameter(
        row("detect_ai", component, DeviceIds::APPLICATION, kStatusMessage, "detectionCamMask",
            maskBit(kStatusMessage, "detectionCamMask"), [&device, mask](const std::string& text) {
              return device.enableDetectionAlgo(mask, isOn(text) ? 1 : 0, "RAZorureDaro");
            }));
    // The extra source carries the camera's suffix, for example "detectionCamMask.camera1", while
    // the reader and the row's own key use the bare name.
    addSource(index, DeviceIds::APPLICATION, kStatusMessage, "detectionCamMask" + suffix);

    index = registerParameter(row(
        "stab_toggle", component, DeviceIds::APPLICATION, kStatusMessage, "stabilizationCamMask",
        maskBit(kStatusMessage, "stabilizationCamMask"), [&device, mask](const std::string& text) {
          return device.enableStabilizationAlgo(mask, isOn(text) ? 1 : 0, "SimpleStabAlgo");
        }));
    addSource(index, DeviceIds::APPLICATION, kStatusMessage, "stabilizationCamMask" + suffix);

    // Works like the two mask rows above, but its state comes from message 0x83 instead of the
    // status message.
    index = registerParameter(row("roll_stab", component, DeviceIds::APPLICATION, kRollStabMessage,
                                  "rollStabEnabled", maskBit(kRollStabMessage, "rollStabEnabled"),
                                  [&device, mask](const std::string& text) {
                                    return device.enableRollStabRender(mask, isOn(text) ? 1 : 0);
                                  }));
    addSource(index, DeviceIds::APPLICATION, kRollStabMessage, "rollStabEnabled" + suffix);
  };

  // The camera settings and the payload power are read only: the deployed task engine rules
  // carry none of their requests (0xA1/1, 0xA1/2, 0xA2/0, 0xA2/1, 0x90/2) to the turret, so a
  // set is refused rather than acknowledged and lost.
  const uint8_t dayId = dayCamera.componentId;
  const uint8_t irId = irCamera.componentId;
  // This row and the next read different bits of the same camStatus word: a value of 2 means
  // icr_toggle is "0" and wdn_toggle is "1".
  registerParameter(row("icr_toggle", dayId, DeviceIds::DAY_CAMERA, kCamStatusMessage, "camStatus",
                        bitOf(DeviceIds::DAY_CAMERA, kCamStatusMessage, "camStatus", 0), nullptr));
  registerParameter(row("wdn_toggle", dayId, DeviceIds::DAY_CAMERA, kCamStatusMessage, "camStatus",
                        bitOf(DeviceIds::DAY_CAMERA, kCamStatusMessage, "camStatus", 1), nullptr));
  // The name power_switch is registered once per camera, so the component id is what tells the two
  // rows apart. Bit 14 of generalStatus serves the day camera and bit 15 the infrared one.
  registerParameter(row("power_switch", dayId, DeviceIds::GIMBAL, kStatusMessage, "generalStatus",
                        bitOf(DeviceIds::GIMBAL, kStatusMessage, "generalStatus", 14), nullptr));
  cameraRows(dayCamera);

  // Reports the palette number itself, so a palette of 3 reads "3"; that is why onOff is false
  // here.
  registerParameter(row(
      "ir_polarity", irId, DeviceIds::NIGHT_CAMERA, kCamStatusMessage, "palette",
      [](DeviceMessageCacheView& c, Ms maxAge) -> std::optional<std::string> {
        const auto palette = getCachedValue<uint8_t>(c, DeviceIds::NIGHT_CAMERA, kCamStatusMessage,
                                                     "palette", maxAge);
        if (!palette) {
          return std::nullopt;
        }
        return std::to_string(*palette);
      },
      nullptr, false));
  // Registered without a reader, a setter or a source of its own; its link to a device value is
  // the nucMode source added on the next line.
  const size_t nuc = registerParameter(row("ir_nuc_mode", irId, 0, 0, "", nullptr, nullptr, false));
  addSource(nuc, DeviceIds::NIGHT_CAMERA, 0, "nucMode");
  registerParameter(row("power_switch", irId, DeviceIds::GIMBAL, kStatusMessage, "generalStatus",
                        bitOf(DeviceIds::GIMBAL, kStatusMessage, "generalStatus", 15), nullptr));
  cameraRows(irCamera);

  // Must stay last: scoped_ was emptied at the top, and the rows of both cameras have to be
  // registered before it is rebuilt.
  rebuildScopedRegistry();
}

}  // namespace mavlink_manager
