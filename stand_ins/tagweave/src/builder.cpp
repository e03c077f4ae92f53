#include "tagweave/CompositeBuilder.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include "tagweave/KLVRegistry.hpp"
#include "tagweave/klv_codec.hpp"
#include "tagweave/misb_st0601.hpp"

namespace stanag {

using tagweave::KlvFormat;
namespace codec = tagweave::codec;

namespace {
constexpr std::uint32_t kChecksumTag = 1;
constexpr std::uint32_t kTimestampTag = 2;
constexpr std::uint32_t kVersionTag = 65;

void appendItem(std::vector<std::uint8_t>& out, std::uint32_t tag, const std::uint8_t* value,
                std::size_t size) {
  codec::appendBerOid(out, tag);
  codec::appendBerLength(out, size);
  out.insert(out.end(), value, value + size);
}
}  // namespace

CompositeBuilder::CompositeBuilder() {
  tagweave::ensureStandardTables();
  items_.reserve(512);
}

void CompositeBuilder::clear() {
  timestamp_.clear();
  items_.clear();
  hasVersion_ = false;
  omitted_.clear();
}

const tagweave::KlvItemSpec& CompositeBuilder::st0601Spec(const KlvKey& key) const {
  const tagweave::KlvItemSpec& spec = tagweave::requireSpec(key);
  if (spec.group != tagweave::kGroupSt0601) {
    throw std::invalid_argument(std::string("not an ST 0601 item: ") + spec.name);
  }
  if (spec.tag == kChecksumTag) {
    throw std::invalid_argument("the ST 0601 checksum is computed by the packet builder");
  }
  return spec;
}

void CompositeBuilder::add_numeric(const KlvKey& key, double value) {
  const tagweave::KlvItemSpec& spec = st0601Spec(key);
  if (spec.format == KlvFormat::Text || spec.format == KlvFormat::Set ||
      spec.format == KlvFormat::Raw) {
    throw std::invalid_argument(std::string("KLV item ") + spec.name + " is not numeric");
  }
  std::vector<std::uint8_t>& out = spec.tag == kTimestampTag ? timestamp_ : items_;
  if (spec.tag == kTimestampTag) out.clear();  // one time stamp per packet: the last one given
  const std::size_t start = out.size();
  codec::appendBerOid(out, spec.tag);
  const std::size_t lengthAt = out.size();
  out.push_back(0);  // numeric values are at most 8 bytes: a one-byte length
  if (!codec::appendNumericValue(out, spec, value)) {
    out.resize(start);
    omitted_.push_back(key);
    return;
  }
  out[lengthAt] = static_cast<std::uint8_t>(out.size() - lengthAt - 1);
  if (spec.tag == kVersionTag) hasVersion_ = true;
}

void CompositeBuilder::add_string(const KlvKey& key, const std::string& text) {
  const tagweave::KlvItemSpec& spec = st0601Spec(key);
  if (spec.format != KlvFormat::Text) {
    throw std::invalid_argument(std::string("KLV item ") + spec.name + " is not a text");
  }
  std::vector<std::uint8_t> value;
  codec::appendText(value, text, spec.maxLength);
  appendItem(items_, spec.tag, value.data(), value.size());
}

void CompositeBuilder::add_dataset(const KlvKey& key, const KLVSet& set) {
  const tagweave::KlvItemSpec& spec = st0601Spec(key);
  if (spec.format != KlvFormat::Set) {
    throw std::invalid_argument(std::string("KLV item ") + spec.name + " is not a local set");
  }
  if (spec.tag == 74 && set.group() != tagweave::kGroupVmti) {
    throw std::invalid_argument("VMTI_LOCAL_SET needs a set of VMTI items");
  }
  // Nested form: the set's items only (no universal key, no checksum of its own).
  std::vector<std::uint8_t> value = set.encodeItems();
  appendItem(items_, spec.tag, value.data(), value.size());
}

void CompositeBuilder::add_bytes(const KlvKey& key, const std::vector<std::uint8_t>& bytes) {
  const tagweave::KlvItemSpec& spec = st0601Spec(key);
  if (spec.tag == kTimestampTag) {
    timestamp_.clear();
    appendItem(timestamp_, spec.tag, bytes.data(), bytes.size());
    return;
  }
  appendItem(items_, spec.tag, bytes.data(), bytes.size());
  if (spec.tag == kVersionTag) hasVersion_ = true;
}

std::vector<std::uint8_t> CompositeBuilder::as_packet(bool withUniversalKey) const {
  constexpr std::size_t kTimestampItemSize = 10;  // tag, length 8, value
  constexpr std::size_t kVersionItemSize = 3;
  const std::size_t bodySize = (timestamp_.empty() ? kTimestampItemSize : timestamp_.size()) +
                               items_.size() + (hasVersion_ ? 0 : kVersionItemSize);
  std::vector<std::uint8_t> packet;
  packet.reserve(bodySize + 32);
  if (withUniversalKey) {
    packet.insert(packet.end(), codec::kSt0601UniversalKey.begin(),
                  codec::kSt0601UniversalKey.end());
    codec::appendBerLength(packet, bodySize + 4);
  }
  if (timestamp_.empty()) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    codec::appendBerOid(packet, kTimestampTag);
    packet.push_back(8);
    for (int i = 7; i >= 0; --i) {
      packet.push_back(
          static_cast<std::uint8_t>((static_cast<std::uint64_t>(now) >> (8 * i)) & 0xFF));
    }
  } else {
    packet.insert(packet.end(), timestamp_.begin(), timestamp_.end());
  }
  packet.insert(packet.end(), items_.begin(), items_.end());
  if (!hasVersion_) {
    const std::uint8_t version = misb::st0601::kVersion;
    appendItem(packet, kVersionTag, &version, 1);
  }
  if (!withUniversalKey) return packet;

  packet.push_back(0x01);  // checksum item: its tag and length are inside the summed bytes
  packet.push_back(0x02);
  const std::uint16_t sum = codec::runningSum16(packet.data(), packet.size());
  packet.push_back(static_cast<std::uint8_t>(sum >> 8));
  packet.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  return packet;
}

}  // namespace stanag
