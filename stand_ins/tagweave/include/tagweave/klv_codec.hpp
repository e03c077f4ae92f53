// Byte-level KLV rules: BER lengths, BER-OID tags, the 16-bit running-sum checksum, IMAPB and
// the per-item value encodings. Every reader here is bounds-checked and never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tagweave/klv_types.hpp"
#include "tagweave/klv_value.hpp"

namespace tagweave {

// Read-only view of bytes; readers advance `pos` only over bytes that exist.
struct ByteView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

namespace codec {

// Outer keys of complete packets.
extern const KlvKey kSt0601UniversalKey;
extern const KlvKey kSt0903UniversalKey;

void appendBerLength(std::vector<std::uint8_t>& out, std::uint64_t length);
// Reads a short- or long-form BER length (long form up to 8 bytes; indefinite 0x80 refused).
std::optional<std::uint64_t> readBerLength(ByteView in, std::size_t& pos);

void appendBerOid(std::vector<std::uint8_t>& out, std::uint64_t value);
// Reads a BER-OID value of at most 9 bytes (64 bits).
std::optional<std::uint64_t> readBerOid(ByteView in, std::size_t& pos);

// ST 0601 checksum: 16-bit sum of the bytes, even offsets weighted 256, odd offsets 1.
std::uint16_t runningSum16(const std::uint8_t* data, std::size_t size);

// ST 1201 IMAPB mapping of a value to `length` bytes; NaN, infinities and values out of
// [min, max] become the standard's special values.
void appendImapb(std::vector<std::uint8_t>& out, double value, double min, double max,
                 std::size_t length);
// Decodes `length` bytes; special values give NaN or an infinity. nullopt when length is 0 or
// above 8.
std::optional<double> decodeImapb(const std::uint8_t* data, std::size_t length, double min,
                                  double max);

// Appends the value bytes of a numeric item (no tag, no length). Returns false, writing nothing,
// when the value cannot be represented and the item has no error code for it.
bool appendNumericValue(std::vector<std::uint8_t>& out, const KlvItemSpec& spec, double value);
// Appends a raw (already scaled) integer for the item's wire format; false when it does not fit.
bool appendRawInteger(std::vector<std::uint8_t>& out, const KlvItemSpec& spec, double value);

// Appends text bytes cut at `maxLength` bytes (0: no limit) on a UTF-8 character boundary.
void appendText(std::vector<std::uint8_t>& out, const std::string& text, std::size_t maxLength);

// Decodes the value bytes of an item by its format; nullopt when the length does not suit it.
// Sets and raw items give their bytes as upper-case hexadecimal text.
std::optional<KlvValue> decodeScalarValue(const KlvItemSpec& spec, const std::uint8_t* data,
                                          std::size_t size);

std::string toHex(const std::uint8_t* data, std::size_t size);
// Valid UTF-8 is kept; each invalid byte becomes U+FFFD.
std::string sanitizeUtf8(const std::uint8_t* data, std::size_t size);
bool isPrintableUtf8(const std::uint8_t* data, std::size_t size);

}  // namespace codec
}  // namespace tagweave
