// Conversions between the engine's records and the device_linker messages: what the node does
// with each batch, kept apart from the node so it is tested without an executor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device_linker/device_linker.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "device_linker/msg/protocol_payload_array.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"

namespace device_linker {

// ParameterValue -> engine value: bool as unsigned 0/1, integer, double, string, byte array as
// text of the same bytes; any other type as empty text.
SwAny parameterValueToAny(const rcl_interfaces::msg::ParameterValue& value);

// One update per message, in order (class code = device_id, bloc id = message_id).
std::vector<DeviceLinker::TypedValueUpdate> toTypedValueUpdates(
    const msg::DeviceMessageArray& batch);

// One string-valued DeviceMessage per key of every change, in order.
msg::DeviceMessageArray toDeviceMessages(const std::vector<DeviceLinker::DataChange>& changes);

// A received payload as a bloc; nothing for fewer than two bytes.
std::optional<DeviceLinker::ProtocolBloc> toProtocolBloc(const msg::ProtocolPayload& payload);

msg::ProtocolPayloadArray toPayloadArray(const std::vector<DeviceLinker::ProtocolBloc>& blocs);

// Bytes of the decode-errors message: the raw bytes behind a count byte (1 to 255 bytes), the raw
// bytes alone (256 or more), or the "reason=..." text when the error carries no bytes.
std::vector<uint8_t> encodeDecodeError(const DeviceLinker::DecodeError& error,
                                       const std::string& nodeName,
                                       const std::string& nodeNamespace);

}  // namespace device_linker
