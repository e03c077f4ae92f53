// Decoder of MISB ST 0601 packets (and standalone ST 0903 VMTI packets) into named values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SwJsonObject.h"
#include "tagweave/klv_value.hpp"

namespace tagweave {

enum class DecodeStatus {
  Ok,                // framing and checksum valid (items may still have been skipped: `problems`)
  Empty,             // no bytes
  UnknownKey,        // not an ST 0601 or ST 0903 packet
  BadLength,         // the packet's BER length is malformed
  Truncated,         // fewer bytes than the packet's length says
  MissingChecksum,   // the set does not end with the checksum item
  ChecksumMismatch,  // the stored checksum differs from the computed one
};

const char* toString(DecodeStatus status);

struct DecodeResult {
  DecodeStatus status = DecodeStatus::Empty;
  bool vmtiPacket = false;  // a standalone VMTI packet rather than an ST 0601 packet
  // Decoded items in wire order, named in upper snake case. The checksum and the ST 0601 version
  // item are framing, not members: they are reported below.
  KlvValue fields = KlvValue::makeObject();
  std::optional<std::uint64_t> version;  // ST 0601 item 65
  std::uint16_t storedChecksum = 0;
  std::uint16_t computedChecksum = 0;
  std::size_t packetSize = 0;         // bytes the packet occupies (trailing bytes are ignored)
  std::vector<std::string> problems;  // items skipped as malformed
  bool ok() const { return status == DecodeStatus::Ok; }
};

// Decodes the items of one local set of `group` (no key, no outer length). Never throws.
KlvValue decodeLocalSet(std::uint8_t group, const std::uint8_t* data, std::size_t size,
                        std::vector<std::string>* problems = nullptr);

}  // namespace tagweave

// Decoding never throws and never reads outside the given bytes. A packet whose framing or
// checksum is wrong gives no members; a packet with malformed items gives the items before and
// after them that decode.
class KlvDecoder {
 public:
  KlvDecoder();

  // The members of one packet, keyed by upper-snake-case item name ("SENSOR_LATITUDE"); numbers
  // as JSON numbers (integers for counts, codes and time stamps), texts as strings, the VMTI
  // local set as an object with its series as arrays, other packs as hexadecimal text. Empty
  // for a packet that is not valid. Items whose value is the standard's error or out-of-range
  // code (no finite number) are left out: JSON has no such number.
  SwJsonObject decode(const std::vector<std::uint8_t>& bytes) const noexcept;

  tagweave::DecodeResult decodePacket(const std::uint8_t* data, std::size_t size) const noexcept;
  tagweave::DecodeResult decodePacket(const std::vector<std::uint8_t>& bytes) const noexcept {
    return decodePacket(bytes.data(), bytes.size());
  }
  // The members of a valid packet as an object; an empty object otherwise.
  tagweave::KlvValue decodeFields(const std::vector<std::uint8_t>& bytes) const noexcept;
};
