// Conversions and codec helpers shared by the protocol units (not part of the public API).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_linker/app_kalvo_protocol.hpp"

namespace dl {

SwAny protocolValueFromJsonValue(const SwJsonValue& json);
SwJsonValue protocolValueToJsonValueInternal(const SwAny& value);
bool protocolValueToInteger(const SwAny& value, uint64_t& out);
bool protocolValueToStringValue(const SwAny& value, std::string& out);
const std::vector<uint8_t>* protocolValuePtrBytes(const SwAny& value);

// Appends the wire form of one value; false on failure (the caller discards the output).
// Values clamped to their field's wire range are reported to `reporter` (none: silently).
bool encodeTypedValueRecursive(const CompiledTypeLayout& layout, const SwAny& value,
                               std::vector<uint8_t>& out, const AppKalvoProtocol* reporter);
// Reads one value from bytes[offset, end); advances offset past what it consumed.
bool decodeTypedValueRecursive(const CompiledTypeLayout& layout, const uint8_t* bytes, size_t size,
                               size_t& offset, size_t end, SwAny& out);

bool isSignedPrimitiveName(const std::string& key);

// Value of a bit sub-key (named single bit, bit index, named range, in that precedence) of a
// bitfield item whose raw value is v; false when the sub-key resolves to nothing.
bool bitSubValue(const ItemDefinition& item, uint64_t v, const std::string& sub, uint64_t& out);

inline uint32_t blocKey(uint8_t classCode, uint8_t blocId) {
  return (static_cast<uint32_t>(classCode) << 8) | blocId;
}

}  // namespace dl
