// The extended-parameter service (PARAM_EXT_REQUEST_LIST, PARAM_EXT_REQUEST_READ, PARAM_EXT_SET
// in; PARAM_EXT_VALUE and PARAM_EXT_ACK out). Every parameter is a view of a device value; each
// camera component (100, 101) serves its own list. A parameter is answered only once its value
// is known: a request for one that is not is queued for 2 s, and a change reported by the
// devices while nobody waits goes to the ground unasked. Runs on the coordinator's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "device_linker/msg/device_message.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "mavlink/mavlink.h"
#include "mavlink_manager/camera_component.hpp"
#include "mavlink_manager/device_message_cache.hpp"
#include "mavlink_manager/dispatch.hpp"
#include "mavlink_manager/gimbal_device.hpp"

namespace mavlink_manager {

struct ParameterDescriptor {
  using Reader = std::function<std::optional<std::string>(DeviceMessageCacheView&,
                                                          std::chrono::milliseconds maxAge)>;
  // False when the request never reached the devices (array dropped). A parameter without one
  // is read only: a set is refused with PARAM_ACK_FAILED.
  using Setter = std::function<bool(const std::string& value)>;

  std::string name;
  uint8_t componentId = 0;
  uint32_t paramType = 0;
  uint16_t sourceDeviceId = 0;
  uint16_t sourceMessageId = 0;
  std::string sourceKey;
  Reader reader;
  Setter setter;
  // Only 0 and 1 are values of this parameter; a set with any other value is refused.
  bool onOff = false;

  bool hasSource() const {
    return sourceDeviceId != 0 || sourceMessageId != 0 || !sourceKey.empty();
  }
};

class ParameterManager {
 public:
  using DevicePublish = std::function<bool(const device_linker::msg::DeviceMessageArray&)>;

  struct ParameterState {
    bool ready = false;
    std::string currentValue;
  };
  struct ScopedParameterInfo {
    uint8_t componentId = 0;
    uint16_t paramCount = 0;
    uint16_t paramIndex = 0;
  };
  struct SourceKey {
    uint16_t deviceId = 0;
    uint16_t messageId = 0;
    std::string key;
    bool operator==(const SourceKey& o) const {
      return deviceId == o.deviceId && messageId == o.messageId && key == o.key;
    }
  };
  struct SourceKeyHash {
    size_t operator()(const SourceKey& k) const {
      return static_cast<size_t>(k.deviceId) ^ (static_cast<size_t>(k.messageId) << 1) ^
             (std::hash<std::string>{}(k.key) << 2);
    }
  };
  struct PendingValue {
    uint16_t paramCount = 0;
    uint16_t paramIndex = 0;
    std::chrono::steady_clock::time_point deadline;
  };

  // PARAM_ACK results.
  static constexpr uint8_t kAckAccepted = 0;
  static constexpr uint8_t kAckValueUnsupported = 1;
  static constexpr uint8_t kAckFailed = 2;
  static constexpr auto kPendingLifetime = std::chrono::seconds(2);

  // Times come from the cache's clock, so tests drive expiry with the coordinator's clock.
  ParameterManager(uint8_t systemId, const DayCameraComponent& dayCamera,
                   const NightCameraComponent& irCamera, const GimbalDevice& gimbal,
                   DeviceMessageCacheView& cache, DevicePublish publishDeviceMessages,
                   MavlinkSender sendMessage, LogSink log);
  ParameterManager(const ParameterManager&) = delete;
  ParameterManager& operator=(const ParameterManager&) = delete;

  // Empties the service and registers the fourteen built-in parameters.
  void registerDefaults();
  // Registers one parameter (index = registration order); `rebuildScopedRegistry` must follow.
  size_t registerParameter(ParameterDescriptor descriptor);
  void addSource(size_t index, uint16_t deviceId, uint16_t messageId, const std::string& key);
  void rebuildScopedRegistry();

  void handleRequestList(const mavlink_param_ext_request_list_t& req);
  void handleRequestRead(const mavlink_param_ext_request_read_t& req);
  void handleParamSet(const mavlink_param_ext_set_t& set);
  void onDeviceMessage(const device_linker::msg::DeviceMessage& msg);
  void onDeviceMessages(const device_linker::msg::DeviceMessageArray& array);

  std::optional<size_t> findParam(uint8_t component, const std::string& name) const;
  std::optional<ScopedParameterInfo> scopedInfo(size_t index) const;
  const std::vector<ParameterDescriptor>& params() const { return params_; }
  const std::vector<ParameterState>& states() const { return states_; }
  const std::vector<uint8_t>& components() const { return components_; }
  size_t pendingCount(size_t index) const;

  // Text of a device value for a parameter without a reader.
  static std::string toString(const rcl_interfaces::msg::ParameterValue& value);

  const DayCameraComponent& dayCamera;
  const NightCameraComponent& irCamera;
  const GimbalDevice& gimbal;

 private:
  std::vector<uint8_t> resolveTargetComponents(uint8_t targetComponent) const;
  const std::vector<size_t>& selectParams(uint8_t component) const;
  bool updateStateFromReader(size_t index, std::chrono::milliseconds maxAge);
  void queueOrSendValue(size_t index, uint16_t count, uint16_t paramIndex);
  void sendValue(size_t index, uint16_t count, uint16_t paramIndex);
  void dispatchPending(size_t index);
  void purgeExpiredPendingRequests(size_t index);
  void purgeExpiredPendingRequests();
  void sendAck(const mavlink_param_ext_set_t& set, const std::string& name, uint8_t result);
  void emit(const mavlink_message_t& frame);
  std::chrono::steady_clock::time_point now() const { return cache_.now(); }

  uint8_t systemId_;
  DeviceMessageCacheView& cache_;
  DevicePublish publishDeviceMessages_;
  MavlinkSender sendMessage_;
  LogSink log_;
  std::vector<ParameterDescriptor> params_;
  std::vector<ParameterState> states_;
  std::vector<ScopedParameterInfo> scoped_;
  std::vector<uint8_t> components_;
  std::unordered_map<std::string, size_t> nameIndex_;
  std::unordered_map<uint8_t, std::vector<size_t>> componentParams_;
  std::unordered_map<SourceKey, std::vector<size_t>, SourceKeyHash> sourceIndex_;
  std::unordered_map<size_t, std::vector<PendingValue>> pending_;
};

// The three PARAM_EXT message handlers; each forwards the decoded message to the service.
class ParamExtRequestListHandler : public MessageHandler {
 public:
  explicit ParamExtRequestListHandler(ParameterManager* manager) : manager_(manager) {}
  uint16_t messageId() const override { return 321; }
  void handle(const mavlink_message_t& msg) override;
  std::string name() const override { return "ParamExtRequestList"; }

 private:
  ParameterManager* manager_;
};

class ParamExtRequestReadHandler : public MessageHandler {
 public:
  explicit ParamExtRequestReadHandler(ParameterManager* manager) : manager_(manager) {}
  uint16_t messageId() const override { return 320; }
  void handle(const mavlink_message_t& msg) override;
  std::string name() const override { return "ParamExtRequestRead"; }

 private:
  ParameterManager* manager_;
};

class ParamExtSetHandler : public MessageHandler {
 public:
  explicit ParamExtSetHandler(ParameterManager* manager) : manager_(manager) {}
  uint16_t messageId() const override { return 323; }
  void handle(const mavlink_message_t& msg) override;
  std::string name() const override { return "ParamExtSet"; }

 private:
  ParameterManager* manager_;
};

}  // namespace mavlink_manager
