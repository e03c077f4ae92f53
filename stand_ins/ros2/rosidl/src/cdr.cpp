/*
 * Writes and reads CDR-encoded counts, strings and wide strings behind a four-byte encapsulation
 * header. The two directions report trouble differently: the writer throws length_error for a
 * value over its bound or the 32-bit length field, while the reader sets failed_, which later
 * calls here see and give up on. A caller can therefore run a series of reads and check for
 * failure afterwards.
 */
#include "rosidl_typesupport_cdr/cdr.hpp"

#include <limits>
#include <stdexcept>

namespace rosidl_typesupport_cdr {

namespace {
// Encapsulation identifiers of plain CDR (RTPS representation ids CDR_BE and CDR_LE).
constexpr std::uint8_t kCdrBigEndian = 0x00;
constexpr std::uint8_t kCdrLittleEndian = 0x01;
}  // namespace

namespace detail {
void throw_length_error(const char* what) {
  throw std::length_error(what);
}
}  // namespace detail

CdrWriter::CdrWriter(std::vector<std::uint8_t>& buffer) : vec_(&buffer) {
  vec_->clear();
  put_header_();
}

CdrWriter::CdrWriter(std::uint8_t* data, std::size_t capacity) : data_(data), capacity_(capacity) {
  put_header_();
}

void CdrWriter::put_header_() {
  if (std::uint8_t* at = grow_(kEncapsulationSize)) {
    const std::uint8_t header[kEncapsulationSize] = {0x00, kCdrLittleEndian, 0x00, 0x00};
    std::memcpy(at, header, sizeof(header));
  }
}

// A bound of 0 means unbounded. Both checks come before the write, so a refused count leaves no
// bytes behind.
void CdrWriter::put_count(std::size_t count, std::size_t bound) {
  if (bound != 0 && count > bound) {
    detail::throw_length_error("sequence exceeds its upper bound");
  }
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    detail::throw_length_error("sequence too long for CDR");
  }
  put(static_cast<std::uint32_t>(count));
}

void CdrWriter::put_string(const std::string& value, std::size_t bound) {
  if (bound != 0 && value.size() > bound) {
    detail::throw_length_error("string exceeds its upper bound");
  }
  // Uses >= because the terminating NUL is counted too: a size of 4294967295 plus 1 would wrap to
  // 0 in the 32-bit length.
  if (value.size() >= std::numeric_limits<std::uint32_t>::max()) {
    detail::throw_length_error("string too long for CDR");
  }
  put(static_cast<std::uint32_t>(value.size() + 1));
  if (std::uint8_t* at = grow_(value.size() + 1)) {
    std::memcpy(at, value.data(), value.size());
    at[value.size()] = 0;
  }
}

void CdrWriter::put_wstring(const std::u16string& value, std::size_t bound) {
  if (bound != 0 && value.size() > bound) {
    detail::throw_length_error("wstring exceeds its upper bound");
  }
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
    detail::throw_length_error("wstring too long for CDR");
  }
  put(static_cast<std::uint32_t>(value.size()));
  for (const char16_t c : value) {
    put(static_cast<std::uint32_t>(c));
  }
}

CdrReader::CdrReader(const std::uint8_t* data, std::size_t size)
    : data_(data), size_(size), pos_(kEncapsulationSize), origin_(kEncapsulationSize) {
  // The null and size tests must come first, since the later ones read data[0] and data[1].
  if (data == nullptr || size < kEncapsulationSize || data[0] != 0x00 ||
      (data[1] != kCdrLittleEndian && data[1] != kCdrBigEndian)) {
    failed_ = true;
    size_ = 0;
    pos_ = 0;
    return;
  }
  const bool little = data[1] == kCdrLittleEndian;
  swap_ = little != detail::kHostIsLittleEndian;
}

bool CdrReader::align_(std::size_t alignment) {
  if (failed_) {
    return false;
  }
  // Alignment counts from the end of the header, not the buffer start: at pos_ 9 with origin_ 4
  // and alignment 4, the offset is 1, so 3 padding bytes lead to pos_ 12.
  const std::size_t offset = (pos_ - origin_) % alignment;
  if (offset != 0) {
    const std::size_t pad = alignment - offset;
    if (size_ - pos_ < pad) {
      failed_ = true;
      return false;
    }
    pos_ += pad;
  }
  return true;
}

std::size_t CdrReader::get_count(std::size_t min_element_size, std::size_t bound) {
  std::uint32_t count = 0;
  get(count);
  if (failed_) {
    return 0;
  }
  if (bound != 0 && count > bound) {
    failed_ = true;
    return 0;
  }
  if (min_element_size == 0) {
    min_element_size = 1;
  }
  // Rejects a count the remaining bytes cannot hold before a caller sizes a container by it; with
  // 20 bytes left and 8-byte elements, 3 is refused. Dividing avoids the overflow a multiplication
  // could cause.
  if (count > (size_ - pos_) / min_element_size) {
    failed_ = true;
    return 0;
  }
  return count;
}

void CdrReader::get_string(std::string& value, std::size_t bound) {
  std::uint32_t length = 0;
  get(length);
  if (failed_) {
    value.clear();
    return;
  }
  if (length > size_ - pos_) {
    failed_ = true;
    value.clear();
    return;
  }
  const char* chars = reinterpret_cast<const char*>(data_ + pos_);
  // The length counts the terminating NUL; a peer may also send 0 for an empty string.
  std::size_t n = length;
  if (n > 0 && chars[n - 1] == '\0') {
    --n;
  }
  // The bound applies without the NUL, so a length of 6 ending in NUL passes a bound of 5.
  if (bound != 0 && n > bound) {
    failed_ = true;
    value.clear();
    return;
  }
  value.assign(chars, n);
  pos_ += length;
}

void CdrReader::get_wstring(std::u16string& value, std::size_t bound) {
  // Each character takes four bytes on the wire, matching put_wstring.
  const std::size_t length = get_count(4, bound);
  value.clear();
  if (failed_) {
    return;
  }
  value.resize(length);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t c = 0;
    get(c);
    if (c > 0xFFFF) {
      failed_ = true;
    }
    value[i] = static_cast<char16_t>(c);
  }
  if (failed_) {
    value.clear();
  }
}

}  // namespace rosidl_typesupport_cdr
