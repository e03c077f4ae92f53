#include "mavlink_manager/parameter_manager.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mavlink_manager/parameter_codec.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"

namespace mavlink_manager {

using cam::ParamValueCodec;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;

namespace {
constexpr auto kReadMaxAge = std::chrono::milliseconds(5000);
constexpr auto kDeviceMaxAge = std::chrono::milliseconds(1000);

std::string nameKey(const std::string& name, uint8_t component) {
  return name + "#" + std::to_string(component);
}

// A text field of at most `size` bytes, up to its first zero byte.
std::string fieldText(const char* field, size_t size) {
  return std::string(field, mavlink_text_length(field, size));
}
}  // namespace

ParameterManager::ParameterManager(uint8_t systemId, const DayCameraComponent& day,
                                   const NightCameraComponent& ir, const GimbalDevice& gimbalDevice,
                                   DeviceMessageCacheView& cache,
                                   DevicePublish publishDeviceMessages, MavlinkSender sendMessage,
                                   LogSink log)
    : dayCamera(day),
      irCamera(ir),
      gimbal(gimbalDevice),
      systemId_(systemId),
      cache_(cache),
      publishDeviceMessages_(std::move(publishDeviceMessages)),
      sendMessage_(std::move(sendMessage)),
      log_(log ? std::move(log) : LogSink([](const std::string&) {})) {}

std::string ParameterManager::toString(const rcl_interfaces::msg::ParameterValue& value) {
  using rcl_interfaces::msg::ParameterType;
  switch (value.type) {
    case ParameterType::PARAMETER_BOOL:
      return value.bool_value ? "1" : "0";
    case ParameterType::PARAMETER_INTEGER:
      return std::to_string(value.integer_value);
    case ParameterType::PARAMETER_DOUBLE: {
      char buf[512];
      std::snprintf(buf, sizeof buf, "%f", value.double_value);
      return buf;
    }
    case ParameterType::PARAMETER_STRING:
      return value.string_value;
    case ParameterType::PARAMETER_BYTE_ARRAY:
      return std::string(value.byte_array_value.begin(), value.byte_array_value.end());
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------------------------
// Registry

size_t ParameterManager::registerParameter(ParameterDescriptor descriptor) {
  const size_t index = params_.size();
  params_.push_back(std::move(descriptor));
  states_.push_back({});
  const ParameterDescriptor& d = params_.back();
  nameIndex_[nameKey(d.name, d.componentId)] = index;
  if (d.hasSource()) {
    sourceIndex_[{d.sourceDeviceId, d.sourceMessageId, d.sourceKey}].push_back(index);
  } else {
    states_[index] = {true, "0"};
  }
  updateStateFromReader(index, kReadMaxAge);
  return index;
}

void ParameterManager::addSource(size_t index, uint16_t deviceId, uint16_t messageId,
                                 const std::string& key) {
  sourceIndex_[{deviceId, messageId, key}].push_back(index);
}

void ParameterManager::rebuildScopedRegistry() {
  scoped_.assign(params_.size(), {});
  components_.clear();
  componentParams_.clear();
  for (size_t i = 0; i < params_.size(); ++i) {
    const uint8_t c = params_[i].componentId;
    auto it = componentParams_.find(c);
    if (it == componentParams_.end()) {
      components_.push_back(c);
      it = componentParams_.emplace(c, std::vector<size_t>{}).first;
    }
    it->second.push_back(i);
  }
  for (uint8_t c : components_) {
    const std::vector<size_t>& list = componentParams_[c];
    const auto n = static_cast<uint16_t>(list.size());
    for (size_t j = 0; j < list.size(); ++j) {
      scoped_[list[j]] = {c, n, static_cast<uint16_t>(j)};
    }
  }
}

std::optional<size_t> ParameterManager::findParam(uint8_t component,
                                                  const std::string& name) const {
  const auto it = nameIndex_.find(nameKey(name, component));
  if (it == nameIndex_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<uint8_t> ParameterManager::resolveTargetComponents(uint8_t targetComponent) const {
  if (targetComponent == 0) {
    return components_;
  }
  if (componentParams_.count(targetComponent) != 0) {
    return {targetComponent};
  }
  return {};
}

const std::vector<size_t>& ParameterManager::selectParams(uint8_t component) const {
  static const std::vector<size_t> kEmpty;
  const auto it = componentParams_.find(component);
  return it == componentParams_.end() ? kEmpty : it->second;
}

std::optional<ParameterManager::ScopedParameterInfo> ParameterManager::scopedInfo(
    size_t index) const {
  if (index >= scoped_.size()) {
    return std::nullopt;
  }
  return scoped_[index];
}

size_t ParameterManager::pendingCount(size_t index) const {
  const auto it = pending_.find(index);
  return it == pending_.end() ? 0 : it->second.size();
}

// ---------------------------------------------------------------------------------------------
// Values

bool ParameterManager::updateStateFromReader(size_t index, std::chrono::milliseconds maxAge) {
  if (index >= params_.size() || index >= states_.size() || !params_[index].reader) {
    return false;
  }
  const auto value = params_[index].reader(cache_, maxAge);
  if (!value) {
    return false;
  }
  const std::string n = ParamValueCodec::normalizeForType(params_[index].paramType, *value);
  ParameterState& s = states_[index];
  const bool changed = !s.ready || s.currentValue != n;
  s.ready = true;
  s.currentValue = n;
  return changed;
}

void ParameterManager::purgeExpiredPendingRequests(size_t index) {
  const auto it = pending_.find(index);
  if (it == pending_.end()) {
    return;
  }
  const auto t = now();
  auto& list = it->second;
  for (auto entry = list.begin(); entry != list.end();) {
    if (entry->deadline <= t) {
      log_("Expiring pending PARAM_EXT request for " + params_[index].name);
      entry = list.erase(entry);
    } else {
      ++entry;
    }
  }
  if (list.empty()) {
    pending_.erase(it);
  }
}

void ParameterManager::purgeExpiredPendingRequests() {
  std::vector<size_t> indexes;
  indexes.reserve(pending_.size());
  for (const auto& entry : pending_) {
    indexes.push_back(entry.first);
  }
  std::sort(indexes.begin(), indexes.end());
  for (size_t index : indexes) {
    purgeExpiredPendingRequests(index);
  }
}

void ParameterManager::queueOrSendValue(size_t index, uint16_t count, uint16_t paramIndex) {
  if (index >= states_.size()) {
    log_("queueOrSendValue: invalid param index " + std::to_string(index));
    return;
  }
  purgeExpiredPendingRequests(index);
  if (!states_[index].ready) {
    updateStateFromReader(index, kReadMaxAge);
  }
  const std::string& name = params_[index].name;
  if (!states_[index].ready) {
    auto& list = pending_[index];
    for (const PendingValue& p : list) {
      if (p.paramCount == count && p.paramIndex == paramIndex) {
        return;
      }
    }
    log_("queueOrSendValue: queueing request for " + name);
    list.push_back({count, paramIndex, now() + kPendingLifetime});
    log_("Param " + name + " not ready, queued request");
    return;
  }
  log_("queueOrSendValue: sending value for " + name);
  sendValue(index, count, paramIndex);
}

void ParameterManager::dispatchPending(size_t index) {
  if (pending_.count(index) == 0) {
    return;
  }
  purgeExpiredPendingRequests(index);
  const auto it = pending_.find(index);
  if (it == pending_.end()) {
    return;
  }
  const std::vector<PendingValue> owed = std::move(it->second);
  pending_.erase(it);
  for (const PendingValue& p : owed) {
    sendValue(index, p.paramCount, p.paramIndex);
  }
}

void ParameterManager::emit(const mavlink_message_t& frame) {
  if (sendMessage_) {
    sendMessage_(frame);
  }
}

void ParameterManager::sendValue(size_t index, uint16_t count, uint16_t paramIndex) {
  if (index >= params_.size() || index >= states_.size()) {
    log_("sendValue: invalid param index " + std::to_string(index));
    return;
  }
  const ParameterDescriptor& d = params_[index];
  if (!states_[index].ready) {
    log_("sendValue: param " + d.name + " not ready");
    return;
  }
  const auto info = scopedInfo(index);
  if (!info) {
    log_("sendValue: missing scoped info for param index " + std::to_string(index));
    return;
  }
  if (count == 0) {
    count = info->paramCount;
    paramIndex = info->paramIndex;
  }
  const std::string v = ParamValueCodec::normalizeForType(d.paramType, states_[index].currentValue);
  log_("Sending param " + d.name + " = " + v + " idx=" + std::to_string(paramIndex) + "/" +
       std::to_string(count));
  char id[16] = {};
  std::memcpy(id, d.name.data(), std::min<size_t>(d.name.size(), 15));
  uint8_t value[cam::kParamValueBytes] = {};
  if (!ParamValueCodec::encode(d.paramType, v, value, sizeof value)) {
    log_("sendValue: failed to encode param " + d.name + " as type " + std::to_string(d.paramType) +
         ", sending raw string");
    std::memset(value, 0, sizeof value);
    std::memcpy(value, v.data(), std::min<size_t>(v.size(), cam::kParamValueBytes - 1));
  }
  // Through the struct: param_value is binary, a text copy would stop at its first zero byte.
  mavlink_param_ext_value_t payload{};
  std::memcpy(payload.param_id, id, sizeof payload.param_id);
  std::memcpy(payload.param_value, value, sizeof payload.param_value);
  payload.param_type = static_cast<uint8_t>(d.paramType);
  payload.param_count = count;
  payload.param_index = paramIndex;
  mavlink_message_t frame{};
  mavlink_msg_param_ext_value_encode(systemId_, d.componentId, 0, &frame, &payload);
  emit(frame);
}

void ParameterManager::sendAck(const mavlink_param_ext_set_t& set, const std::string& name,
                               uint8_t result) {
  mavlink_param_ext_ack_t payload{};
  std::memcpy(payload.param_id, name.data(), std::min(name.size(), sizeof payload.param_id));
  std::memcpy(payload.param_value, set.param_value, sizeof payload.param_value);
  payload.param_type = set.param_type;
  payload.param_result = result;
  mavlink_message_t frame{};
  mavlink_msg_param_ext_ack_encode(systemId_, set.target_component, 0, &frame, &payload);
  emit(frame);
}

// ---------------------------------------------------------------------------------------------
// Requests

void ParameterManager::handleRequestList(const mavlink_param_ext_request_list_t& req) {
  if (req.target_system != 0 && req.target_system != systemId_) {
    return;
  }
  purgeExpiredPendingRequests();
  log_("handleRequestList");
  const std::vector<uint8_t> comps = resolveTargetComponents(req.target_component);
  log_("handleRequestList: component=" + std::to_string(req.target_component) +
       " scopes=" + std::to_string(comps.size()));
  for (uint8_t c : comps) {
    const std::vector<size_t> list = selectParams(c);
    for (size_t j = 0; j < list.size(); ++j) {
      queueOrSendValue(list[j], static_cast<uint16_t>(list.size()), static_cast<uint16_t>(j));
    }
  }
}

void ParameterManager::handleRequestRead(const mavlink_param_ext_request_read_t& req) {
  const std::string name = fieldText(req.param_id, sizeof req.param_id);
  log_("handleRequestRead: " + name);
  if (req.target_system != 0 && req.target_system != systemId_) {
    log_("handleRequestRead: invalid target system " + std::to_string(req.target_system));
    return;
  }
  purgeExpiredPendingRequests();
  bool matched = false;
  for (uint8_t c : resolveTargetComponents(req.target_component)) {
    const std::vector<size_t> list = selectParams(c);
    if (list.empty()) {
      continue;
    }
    if (req.param_index < 0) {
      const auto i = findParam(c, name);
      const auto s = i ? scopedInfo(*i) : std::nullopt;
      if (s) {
        matched = true;
        log_("handleRequestRead: found param " + params_[*i].name + " sending value idx=" +
             std::to_string(s->paramIndex) + "/" + std::to_string(s->paramCount));
        queueOrSendValue(*i, s->paramCount, s->paramIndex);
      }
    } else if (static_cast<size_t>(req.param_index) < list.size()) {
      matched = true;
      const size_t i = list[static_cast<size_t>(req.param_index)];
      log_("handleRequestRead: found param " + params_[i].name + " sending value idx=" +
           std::to_string(req.param_index) + "/" + std::to_string(list.size()));
      queueOrSendValue(i, static_cast<uint16_t>(list.size()),
                       static_cast<uint16_t>(req.param_index));
    }
  }
  if (!matched) {
    log_("handleRequestRead: unknown param " + name);
  }
}

void ParameterManager::handleParamSet(const mavlink_param_ext_set_t& set) {
  if (set.target_system != 0 && set.target_system != systemId_) {
    return;
  }
  const std::string name = fieldText(set.param_id, sizeof set.param_id);
  const auto found = findParam(set.target_component, name);
  if (!found) {
    log_("ParamExtSet: unknown param " + name);
    return;
  }
  const size_t i = *found;
  const ParameterDescriptor& d = params_[i];
  if (set.param_type != d.paramType) {
    sendAck(set, name, kAckFailed);
    return;
  }
  if (!d.setter) {
    log_("ParamExtSet: " + name + " is read only: nothing on board carries a set out");
    sendAck(set, name, kAckFailed);
    return;
  }
  const std::string text =
      cam::ParamExtUnion::fromBuffer(set.param_type, set.param_value, sizeof set.param_value)
          .toString();
  const std::string normalized = ParamValueCodec::normalizeForType(set.param_type, text);
  // A switch only knows on and off: any other value would be stored and shown while the device
  // was sent "off".
  if (d.onOff && normalized != "0" && normalized != "1") {
    log_("ParamExtSet: value " + normalized + " refused for " + name);
    sendAck(set, name, kAckValueUnsupported);
    return;
  }
  // The devices first: a value that never reached them is neither stored nor acknowledged.
  const bool delivered = publishDeviceMessages_ && d.setter(text);
  if (!delivered) {
    log_("ParamExtSet: device request for " + name + " was not delivered");
    sendAck(set, name, kAckFailed);
    return;
  }
  ParameterState& s = states_[i];
  s.currentValue = normalized;
  if (!d.hasSource()) {
    s.ready = true;
    if (pending_.count(i) != 0) {
      dispatchPending(i);
    } else if (const auto info = scopedInfo(i)) {
      sendValue(i, info->paramCount, info->paramIndex);
    }
  }
  sendAck(set, name, kAckAccepted);
}

void ParameterManager::onDeviceMessage(const DeviceMessage& msg) {
  purgeExpiredPendingRequests();
  const SourceKey key{static_cast<uint16_t>(msg.device_id), static_cast<uint16_t>(msg.message_id),
                      msg.key};
  cache_.update({key.deviceId, key.messageId, key.key}, msg);
  const auto it = sourceIndex_.find(key);
  if (it == sourceIndex_.end()) {
    return;
  }
  const std::vector<size_t> indexes = it->second;
  for (size_t index : indexes) {
    const bool waiting = pending_.count(index) != 0;
    const ParameterDescriptor& d = params_[index];
    bool changed = false;
    if (d.reader) {
      changed = updateStateFromReader(index, kDeviceMaxAge);
    } else {
      const std::string n = ParamValueCodec::normalizeForType(d.paramType, toString(msg.value));
      ParameterState& s = states_[index];
      changed = !s.ready || s.currentValue != n;
      s.ready = true;
      s.currentValue = n;
    }
    if (!changed) {
      continue;
    }
    if (waiting) {
      log_("onDeviceMessages: dispatching pending request for " + d.name + " = " +
           states_[index].currentValue);
      dispatchPending(index);
    } else if (const auto info = scopedInfo(index)) {
      sendValue(index, info->paramCount, info->paramIndex);
    }
  }
}

void ParameterManager::onDeviceMessages(const DeviceMessageArray& array) {
  for (const DeviceMessage& m : array.messages) {
    onDeviceMessage(m);
  }
}

// ---------------------------------------------------------------------------------------------
// Handlers

namespace {
template <typename Struct, typename Call>
void forward(const std::shared_ptr<DebugLogs>& logs, const std::string& name,
             const mavlink_message_t& msg, void (*decode)(const mavlink_message_t*, Struct*),
             Call call) {
  debug::ScopedDebugStats scope(logs, name, debug::ScopedDebugStats::Kind::Message);
  Struct payload{};
  decode(&msg, &payload);
  call(payload);
  scope.success = true;
}
}  // namespace

void ParamExtRequestListHandler::handle(const mavlink_message_t& msg) {
  forward<mavlink_param_ext_request_list_t>(
      debugLogs, name(), msg, &mavlink_msg_param_ext_request_list_decode, [this](const auto& p) {
        if (manager_) {
          manager_->handleRequestList(p);
        }
      });
}

void ParamExtRequestReadHandler::handle(const mavlink_message_t& msg) {
  forward<mavlink_param_ext_request_read_t>(
      debugLogs, name(), msg, &mavlink_msg_param_ext_request_read_decode, [this](const auto& p) {
        if (manager_) {
          manager_->handleRequestRead(p);
        }
      });
}

void ParamExtSetHandler::handle(const mavlink_message_t& msg) {
  forward<mavlink_param_ext_set_t>(debugLogs, name(), msg, &mavlink_msg_param_ext_set_decode,
                                   [this](const auto& p) {
                                     if (manager_) {
                                       manager_->handleParamSet(p);
                                     }
                                   });
}

}  // namespace mavlink_manager
