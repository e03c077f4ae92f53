// Keys, item descriptions and value formats shared by the KLV encoder, decoder and registry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Library-internal 16-byte item key: 06 0E 2B 34 02 0B 01 01 01 01 01 01, group, tag (3 bytes).
// Only the group and the tag reach the wire; the key is how callers name an item.
using KlvKey = std::array<std::uint8_t, 16>;

namespace tagweave {

constexpr KlvKey makeKey(std::uint8_t group, std::uint32_t tag) {
  return KlvKey{0x06,
                0x0E,
                0x2B,
                0x34,
                0x02,
                0x0B,
                0x01,
                0x01,
                0x01,
                0x01,
                0x01,
                0x01,
                group,
                static_cast<std::uint8_t>((tag >> 16) & 0xFF),
                static_cast<std::uint8_t>((tag >> 8) & 0xFF),
                static_cast<std::uint8_t>(tag & 0xFF)};
}
constexpr std::uint8_t keyGroup(const KlvKey& key) {
  return key[12];
}
constexpr std::uint32_t keyTag(const KlvKey& key) {
  return (std::uint32_t{key[13]} << 16) | (std::uint32_t{key[14]} << 8) | key[15];
}
// True when the key has the library's 12-byte prefix.
bool isLibraryKey(const KlvKey& key);
std::string keyToHex(const KlvKey& key);

// Item groups (the key's thirteenth byte).
constexpr std::uint8_t kGroupSt0601 = 0x01;
constexpr std::uint8_t kGroupVmti = 0x03;
constexpr std::uint8_t kGroupVTarget = 0x13;
constexpr std::uint8_t kGroupAlgorithm = 0x14;
constexpr std::uint8_t kGroupVObject = 0x15;

// Group of the local set an item carries as its value (ST 0601 item 74: the VMTI set; VTarget
// item 102: a VObject set), or 0 when the item is not a set this library knows.
constexpr std::uint8_t nestedSetGroup(std::uint8_t group, std::uint32_t tag) {
  if (group == kGroupSt0601 && tag == 74) return kGroupVmti;
  if (group == kGroupVTarget && tag == 102) return kGroupVObject;
  return 0;
}

// How an item's value is written on the wire.
enum class KlvFormat : std::uint8_t {
  UnsignedMapped,    // LS = round((2^(8L)-1)/(max-min) * (v-min)), clamped; L = length
  UnsignedDirect,    // LS = round(v) (codes, flags, counts); left out when L bytes cannot hold it
  SignedMapped,      // LS = round((2^(8L-1)-1)/max * v); -2^(8L-1) reserved for out of range
  SignedDirect,      // LS = round(v), two's complement; left out when L bytes cannot hold it
  Timestamp,         // uint64 microseconds
  UnsignedVariable,  // minimal big-endian unsigned, 1..length bytes
  SignedVariable,    // minimal big-endian two's complement, 1..length bytes
  Imapb,             // ST 1201 IMAPB(min, max, length)
  PercentFraction,   // value given as a fraction of 1, written as uint8 percent in [min, max]
  Text,              // UTF-8 without terminator, at most `length` bytes
  Set,               // nested local set
  Raw,               // bytes as given (packs, series, lists)
};

struct KlvItemSpec {
  std::uint8_t group;
  std::uint16_t tag;
  const char* name;  // upper snake case, the decoder's member name
  KlvFormat format;
  std::uint16_t length;     // fixed length, recommended IMAPB length, or maximum length
  std::uint16_t maxLength;  // largest length a decoder accepts (0: unlimited)
  double min;
  double max;
  bool wrapDegrees;  // 0..360 angle: reduced modulo 360 before encoding
  KlvKey key() const { return makeKey(group, tag); }
};

}  // namespace tagweave
