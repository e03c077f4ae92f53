// Helpers shared by the KLV tests: hex conversion and splitting a local set into raw items.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tagweave/klv_codec.hpp"

namespace testutil {

inline std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  return tagweave::codec::toHex(bytes.data(), bytes.size());
}

struct RawItem {
  std::uint32_t tag;
  std::vector<std::uint8_t> value;
};

// Items of a well-formed local set value, in wire order.
inline std::vector<RawItem> splitItems(const std::uint8_t* data, std::size_t size) {
  std::vector<RawItem> items;
  std::size_t pos = 0;
  const tagweave::ByteView in{data, size};
  while (pos < size) {
    const auto tag = tagweave::codec::readBerOid(in, pos);
    const auto length = tagweave::codec::readBerLength(in, pos);
    if (!tag || !length || *length > size - pos) break;
    items.push_back({static_cast<std::uint32_t>(*tag),
                     std::vector<std::uint8_t>(data + pos, data + pos + *length)});
    pos += *length;
  }
  return items;
}

// Items of a complete packet (after the universal key and the BER length).
inline std::vector<RawItem> packetItems(const std::vector<std::uint8_t>& packet) {
  std::size_t pos = 16;
  const auto length = tagweave::codec::readBerLength({packet.data(), packet.size()}, pos);
  if (!length) return {};
  return splitItems(packet.data() + pos, *length);
}

}  // namespace testutil
