// libFuzzer target: the KLV decoder on arbitrary bytes, as a packet and as each kind of set;
// and the item encoders on arbitrary doubles (NaN, infinities, huge values).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tagweave/KLVRegistry.hpp"
#include "tagweave/KlvDecoder.hpp"
#include "tagweave/klv_codec.hpp"
#include "tagweave/klv_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const KlvDecoder decoder;
  decoder.decodePacket(data, size);
  // Also behind a valid key, so the length, checksum and item paths are reached quickly.
  static const std::uint8_t kKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,
                                        0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};
  std::uint8_t* framed = new std::uint8_t[size + 16];
  for (std::size_t i = 0; i < 16; ++i) framed[i] = kKey[i];
  for (std::size_t i = 0; i < size; ++i) framed[16 + i] = data[i];
  decoder.decodePacket(framed, size + 16);
  delete[] framed;
  if (size > 0) {
    const std::uint8_t groups[] = {tagweave::kGroupSt0601, tagweave::kGroupVmti,
                                   tagweave::kGroupVTarget, tagweave::kGroupAlgorithm};
    tagweave::decodeLocalSet(groups[data[0] % 4], data + 1, size - 1);
  }
  // Each 10-byte record: group selector, tag, then a double handed to that item's encoder.
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 10 <= size; i += 10) {
    const std::uint8_t groups[] = {tagweave::kGroupSt0601, tagweave::kGroupVmti,
                                   tagweave::kGroupVTarget, tagweave::kGroupAlgorithm};
    const tagweave::KlvItemSpec* spec =
        KLVRegistry::instance().find(groups[data[i] % 4], data[i + 1]);
    if (spec == nullptr) continue;
    double value;
    std::memcpy(&value, data + i + 2, sizeof(value));
    out.clear();
    if (tagweave::codec::appendNumericValue(out, *spec, value)) {
      tagweave::codec::decodeScalarValue(*spec, out.data(), out.size());
    }
    out.clear();
    tagweave::codec::appendRawInteger(out, *spec, value);
  }
  return 0;
}
