#include "device_linker/message_conversion.hpp"

#include <algorithm>
#include <cstdio>

#include "rcl_interfaces/msg/parameter_type.hpp"

namespace device_linker {

SwAny parameterValueToAny(const rcl_interfaces::msg::ParameterValue& value) {
  using rcl_interfaces::msg::ParameterType;
  switch (value.type) {
    case ParameterType::PARAMETER_BOOL:
      return SwAny(static_cast<unsigned long>(value.bool_value ? 1 : 0));
    case ParameterType::PARAMETER_INTEGER:
      return SwAny(static_cast<long>(value.integer_value));
    case ParameterType::PARAMETER_DOUBLE:
      return SwAny(value.double_value);
    case ParameterType::PARAMETER_STRING:
      return SwAny(SwString(value.string_value));
    case ParameterType::PARAMETER_BYTE_ARRAY:
      return SwAny(
          SwString(std::string(value.byte_array_value.begin(), value.byte_array_value.end())));
    default:
      return SwAny(SwString());
  }
}

std::vector<DeviceLinker::TypedValueUpdate> toTypedValueUpdates(
    const msg::DeviceMessageArray& batch) {
  std::vector<DeviceLinker::TypedValueUpdate> updates;
  updates.reserve(batch.messages.size());
  for (const auto& m : batch.messages) {
    updates.push_back(DeviceLinker::TypedValueUpdate{m.device_id, m.message_id, SwString(m.key),
                                                     parameterValueToAny(m.value)});
  }
  return updates;
}

msg::DeviceMessageArray toDeviceMessages(const std::vector<DeviceLinker::DataChange>& changes) {
  msg::DeviceMessageArray out;
  size_t total = 0;
  for (const auto& change : changes) total += std::min(change.keys.size(), change.values.size());
  out.messages.reserve(total);  // one allocation: a message is a large record to move around
  for (const auto& change : changes) {
    const size_t n = std::min(change.keys.size(), change.values.size());
    for (size_t i = 0; i < n; ++i) {
      msg::DeviceMessage m;
      m.device_id = change.classCode;
      m.message_id = change.blocId;
      m.key = change.keys[i];
      m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING;
      m.value.string_value = change.values[i];
      out.messages.push_back(std::move(m));
    }
  }
  return out;
}

std::optional<DeviceLinker::ProtocolBloc> toProtocolBloc(const msg::ProtocolPayload& payload) {
  if (payload.data.size() < 2) return std::nullopt;
  DeviceLinker::ProtocolBloc bloc;
  bloc.classCode = payload.data[0];
  bloc.blocId = payload.data[1];
  bloc.payload.assign(payload.data.begin() + 2, payload.data.end());
  return bloc;
}

msg::ProtocolPayloadArray toPayloadArray(const std::vector<DeviceLinker::ProtocolBloc>& blocs) {
  msg::ProtocolPayloadArray out;
  out.payloads.reserve(blocs.size());
  for (const auto& b : blocs) {
    msg::ProtocolPayload p;
    p.data.reserve(b.payload.size() + 2);
    p.data.push_back(b.classCode);
    p.data.push_back(b.blocId);
    p.data.insert(p.data.end(), b.payload.begin(), b.payload.end());
    out.payloads.push_back(std::move(p));
  }
  return out;
}

std::vector<uint8_t> encodeDecodeError(const DeviceLinker::DecodeError& error,
                                       const std::string& nodeName,
                                       const std::string& nodeNamespace) {
  std::vector<uint8_t> data;
  if (!error.bytes.empty()) {
    if (error.bytes.size() <= 255) data.push_back(static_cast<uint8_t>(error.bytes.size()));
    data.insert(data.end(), error.bytes.begin(), error.bytes.end());
    return data;
  }
  std::string text = "reason=" + std::string(error.reason);
  auto number = [&text](const char* label, int32_t v) {
    if (v >= 0) text += std::string(label) + std::to_string(v);
  };
  auto code = [&text](const char* label, int32_t v) {
    if (v < 0) return;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(v));
    text += std::string(label) + buf;
  };
  number(" ptr=", error.ptr);
  number(" length=", error.length);
  number(" buffer_size=", error.bufferSize);
  code(" class=0x", error.classCode);
  code(" id=0x", error.blocId);
  if (!nodeName.empty()) text += " node=" + nodeName;
  if (!nodeNamespace.empty()) text += " ns=" + nodeNamespace;
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace device_linker
