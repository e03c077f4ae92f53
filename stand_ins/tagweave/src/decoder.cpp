#include "tagweave/KlvDecoder.hpp"

#include <algorithm>
#include <bitset>
#include <cstring>

#include "tagweave/KLVRegistry.hpp"
#include "tagweave/klv_codec.hpp"

namespace tagweave {

namespace {

constexpr std::uint32_t kVmtiLocalSetTag = 74;
constexpr std::uint32_t kVTargetSeriesTag = 101;
constexpr std::uint32_t kAlgorithmSeriesTag = 102;

void note(std::vector<std::string>* problems, std::string text) {
  if (problems != nullptr) problems->push_back(std::move(text));
}

KlvValue decodeVTargetSeries(const std::uint8_t* data, std::size_t size,
                             std::vector<std::string>* problems);
KlvValue decodeAlgorithmSeries(const std::uint8_t* data, std::size_t size,
                               std::vector<std::string>* problems);

// True when the bytes are exactly a sequence of items of `group` that the registry knows, each
// with a length that stays inside the bytes.
bool isWellFormedSet(std::uint8_t group, const std::uint8_t* data, std::size_t size) {
  const ByteView in{data, size};
  const KLVRegistry& registry = KLVRegistry::instance();
  std::size_t pos = 0;
  while (pos < size) {
    const auto tag = codec::readBerOid(in, pos);
    if (!tag || *tag > 0xFFFFFF) return false;
    if (registry.find(group, static_cast<std::uint32_t>(*tag)) == nullptr) return false;
    const auto length = codec::readBerLength(in, pos);
    if (!length || *length > size - pos) return false;
    pos += static_cast<std::size_t>(*length);
  }
  return true;
}

std::optional<KlvValue> decodeItem(std::uint8_t group, std::uint32_t tag, const KlvItemSpec* spec,
                                   const std::uint8_t* data, std::size_t size,
                                   std::vector<std::string>* problems) {
  if (group == kGroupSt0601 && tag == kVmtiLocalSetTag) {
    return decodeLocalSet(kGroupVmti, data, size, problems);
  }
  if (group == kGroupVmti && tag == kVTargetSeriesTag) {
    return decodeVTargetSeries(data, size, problems);
  }
  if (group == kGroupVmti && tag == kAlgorithmSeriesTag) {
    return decodeAlgorithmSeries(data, size, problems);
  }
  const std::uint8_t nested = nestedSetGroup(group, tag);
  if (nested != 0 && isWellFormedSet(nested, data, size)) {
    return decodeLocalSet(nested, data, size, problems);
  }
  if (group == kGroupVTarget && tag >= 102 && tag <= 104 && codec::isPrintableUtf8(data, size)) {
    // Older writers put plain text where the standard has nested sets; show text as text. A
    // printable text never reads as a set: set tags are control characters.
    return KlvValue::makeString(std::string(reinterpret_cast<const char*>(data), size));
  }
  if (spec == nullptr) return KlvValue::makeString(codec::toHex(data, size));
  return codec::decodeScalarValue(*spec, data, size);
}

// Splits a series into its BER-length-prefixed elements; stops at the first malformed one.
template <typename ElementFn>
KlvValue decodeSeries(const std::uint8_t* data, std::size_t size,
                      std::vector<std::string>* problems, const char* what, ElementFn element) {
  KlvValue out = KlvValue::makeArray();
  const ByteView in{data, size};
  std::size_t pos = 0;
  while (pos < size) {
    const auto length = codec::readBerLength(in, pos);
    if (!length || *length > size - pos) {
      note(problems, std::string(what) + ": malformed element length");
      break;
    }
    out.elements.push_back(element(data + pos, static_cast<std::size_t>(*length)));
    pos += static_cast<std::size_t>(*length);
  }
  return out;
}

KlvValue decodeVTargetSeries(const std::uint8_t* data, std::size_t size,
                             std::vector<std::string>* problems) {
  return decodeSeries(
      data, size, problems, "VMTI_VTARGET_SERIES",
      [problems](const std::uint8_t* element, std::size_t length) {
        std::size_t pos = 0;
        const auto id = codec::readBerOid(ByteView{element, length}, pos);
        if (!id) {
          note(problems, "VMTI_VTARGET_SERIES: malformed target id");
          return KlvValue::makeObject();
        }
        KlvValue pack = decodeLocalSet(kGroupVTarget, element + pos, length - pos, problems);
        pack.members.insert(pack.members.begin(),
                            {"TARGET_ID", KlvValue::makeInteger(static_cast<std::int64_t>(*id))});
        return pack;
      });
}

KlvValue decodeAlgorithmSeries(const std::uint8_t* data, std::size_t size,
                               std::vector<std::string>* problems) {
  return decodeSeries(data, size, problems, "VMTI_ALGORITHM_SERIES",
                      [problems](const std::uint8_t* element, std::size_t length) {
                        return decodeLocalSet(kGroupAlgorithm, element, length, problems);
                      });
}

// VMTI sets before ST 0903.4 wrote the fields of view as uint16 over 0..180 instead of IMAPB.
bool isLegacyVmti(const std::uint8_t* data, std::size_t size) {
  const ByteView in{data, size};
  std::size_t pos = 0;
  while (pos < size) {
    const auto tag = codec::readBerOid(in, pos);
    const auto length = tag ? codec::readBerLength(in, pos) : std::nullopt;
    if (!length || *length > size - pos) return false;
    if (*tag == 4 && *length >= 1 && *length <= 2) {
      std::uint32_t version = data[pos];
      if (*length == 2) version = (version << 8) | data[pos + 1];
      return version < 4;
    }
    pos += static_cast<std::size_t>(*length);
  }
  return false;
}

bool matchesUniversalKey(const std::uint8_t* data, const KlvKey& key) {
  // Byte 7 is the registry version of the key, which writers set differently.
  return std::memcmp(data, key.data(), 7) == 0 && std::memcmp(data + 8, key.data() + 8, 8) == 0;
}

}  // namespace

const char* toString(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok:
      return "ok";
    case DecodeStatus::Empty:
      return "empty input";
    case DecodeStatus::UnknownKey:
      return "not an ST 0601 or ST 0903 packet";
    case DecodeStatus::BadLength:
      return "malformed packet length";
    case DecodeStatus::Truncated:
      return "truncated packet";
    case DecodeStatus::MissingChecksum:
      return "no checksum item";
    case DecodeStatus::ChecksumMismatch:
      return "checksum mismatch";
  }
  return "unknown";
}

KlvValue decodeLocalSet(std::uint8_t group, const std::uint8_t* data, std::size_t size,
                        std::vector<std::string>* problems) {
  KlvValue out = KlvValue::makeObject();
  out.members.reserve(std::min<std::size_t>(size / 4 + 1, 64));  // shortest item: 3 bytes
  const ByteView in{data, size};
  const KLVRegistry& registry = KLVRegistry::instance();
  std::bitset<256> seen;  // one-byte tags already decoded (others are checked by name)
  const bool legacyVmti = group == kGroupVmti && isLegacyVmti(data, size);
  std::size_t pos = 0;
  while (pos < size) {
    const auto tag = codec::readBerOid(in, pos);
    if (!tag || *tag > 0xFFFFFF) {
      note(problems, "malformed tag in group " + std::to_string(group));
      break;
    }
    const auto length = codec::readBerLength(in, pos);
    if (!length || *length > size - pos) {
      note(problems, "malformed length of tag " + std::to_string(*tag) + " in group " +
                         std::to_string(group));
      break;
    }
    const std::uint8_t* value = data + pos;
    const auto valueSize = static_cast<std::size_t>(*length);
    pos += valueSize;

    const auto tag32 = static_cast<std::uint32_t>(*tag);
    // An item given twice: the first one counts.
    if (tag32 < seen.size() ? seen[tag32] : false) continue;
    const KlvItemSpec* spec = registry.find(group, tag32);
    std::string name = spec != nullptr ? spec->name : "TAG_" + std::to_string(tag32);
    std::optional<KlvValue> decoded;
    if (legacyVmti && (tag32 == 11 || tag32 == 12)) {
      if (valueSize == 2) {
        decoded = KlvValue::makeDouble(((value[0] << 8) | value[1]) * 180.0 / 65535.0);
      }
    } else {
      decoded = decodeItem(group, tag32, spec, value, valueSize, problems);
    }
    if (!decoded) {
      note(problems, name + ": value of " + std::to_string(valueSize) + " bytes does not fit");
      continue;
    }
    if (tag32 < seen.size()) {
      seen.set(tag32);
    } else if (out.contains(name)) {
      continue;
    }
    out.members.emplace_back(std::move(name), std::move(*decoded));
  }
  return out;
}

}  // namespace tagweave

using tagweave::DecodeResult;
using tagweave::DecodeStatus;
using tagweave::KlvValue;
namespace codec = tagweave::codec;

KlvDecoder::KlvDecoder() {
  tagweave::ensureStandardTables();
}

DecodeResult KlvDecoder::decodePacket(const std::uint8_t* data, std::size_t size) const noexcept {
  DecodeResult result;
  try {
    if (data == nullptr || size == 0) return result;
    if (size < 16) {
      result.status = DecodeStatus::UnknownKey;
      return result;
    }
    std::uint8_t group;
    if (tagweave::matchesUniversalKey(data, codec::kSt0601UniversalKey)) {
      group = tagweave::kGroupSt0601;
    } else if (tagweave::matchesUniversalKey(data, codec::kSt0903UniversalKey)) {
      group = tagweave::kGroupVmti;
      result.vmtiPacket = true;
    } else {
      result.status = DecodeStatus::UnknownKey;
      return result;
    }
    std::size_t pos = 16;
    const auto length = codec::readBerLength(tagweave::ByteView{data, size}, pos);
    if (!length) {
      result.status = size <= 17 ? DecodeStatus::Truncated : DecodeStatus::BadLength;
      // A long-form length cut short is a truncation too.
      if (size > 16 && (data[16] & 0x80) && (data[16] & 0x7F) != 0 && (data[16] & 0x7F) <= 8 &&
          size - 17 < static_cast<std::size_t>(data[16] & 0x7F)) {
        result.status = DecodeStatus::Truncated;
      }
      return result;
    }
    if (*length > size - pos) {
      result.status = DecodeStatus::Truncated;
      return result;
    }
    const auto setSize = static_cast<std::size_t>(*length);
    const std::uint8_t* set = data + pos;
    result.packetSize = pos + setSize;
    if (setSize < 4 || set[setSize - 4] != 0x01 || set[setSize - 3] != 0x02) {
      result.status = DecodeStatus::MissingChecksum;
      return result;
    }
    result.storedChecksum = static_cast<std::uint16_t>((set[setSize - 2] << 8) | set[setSize - 1]);
    result.computedChecksum = codec::runningSum16(data, result.packetSize - 2);
    result.status = result.storedChecksum == result.computedChecksum
                        ? DecodeStatus::Ok
                        : DecodeStatus::ChecksumMismatch;

    KlvValue fields = tagweave::decodeLocalSet(group, set, setSize - 4, &result.problems);
    result.fields = KlvValue::makeObject();
    result.fields.members.reserve(fields.members.size());
    for (auto& member : fields.members) {
      if (group == tagweave::kGroupSt0601 && member.first == "UAS_DATALINK_LS_VERSION_NUMBER") {
        if (member.second.type == KlvValue::Type::Integer) {
          result.version = static_cast<std::uint64_t>(member.second.integer);
        }
        continue;
      }
      if (member.first == "CHECKSUM" || member.first == "VMTI_CHECKSUM") continue;
      result.fields.members.push_back(std::move(member));
    }
  } catch (...) {
    // Only allocation failure can get here; report it as an unusable packet.
    result = DecodeResult{};
    result.status = DecodeStatus::BadLength;
  }
  return result;
}

KlvValue KlvDecoder::decodeFields(const std::vector<std::uint8_t>& bytes) const noexcept {
  DecodeResult result = decodePacket(bytes);
  if (!result.ok()) return KlvValue::makeObject();
  return std::move(result.fields);
}
