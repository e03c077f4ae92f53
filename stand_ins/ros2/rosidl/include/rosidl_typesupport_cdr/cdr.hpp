#ifndef ROSIDL_TYPESUPPORT_CDR__CDR_HPP_
#define ROSIDL_TYPESUPPORT_CDR__CDR_HPP_

// Plain CDR (XCDR1) as the Fast DDS type support writes ROS messages: a 4-byte encapsulation
// header, then every primitive aligned to its own size counted from the end of the header,
// strings as a uint32 length that counts the terminating NUL, sequences as a uint32 element count.
// Included by generated serialisation code only; message headers stay free of it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace rosidl_typesupport_cdr {

/// Size of the encapsulation header in front of every serialised message.
constexpr std::size_t kEncapsulationSize = 4;

namespace detail {
constexpr bool kHostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

template <typename T>
inline T byteswap(T value) {
  static_assert(std::is_trivially_copyable<T>::value, "byteswap needs a plain value");
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
    const unsigned char b = bytes[i];
    bytes[i] = bytes[sizeof(T) - 1 - i];
    bytes[sizeof(T) - 1 - i] = b;
  }
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

[[noreturn]] void throw_length_error(const char* what);
}  // namespace detail

/// Writes one message in little-endian CDR: appended to a byte vector, straight into a buffer
/// of known size (a middleware's sample), or only counted, to learn that size first.
class CdrWriter {
 public:
  /// Clears `buffer` and writes the little-endian encapsulation header.
  explicit CdrWriter(std::vector<std::uint8_t>& buffer);
  /// Writes into the `capacity` bytes at `data`, header first; throws std::length_error rather
  /// than pass the end. With `data` null nothing is written: size() then tells how many bytes
  /// the message takes.
  CdrWriter(std::uint8_t* data, std::size_t capacity);

  /// Bytes written (or counted) so far, header included.
  std::size_t size() const { return vec_ != nullptr ? vec_->size() : size_; }

  template <typename T>
  void put(T value) {
    static_assert(std::is_arithmetic<T>::value, "CDR primitives only");
    if constexpr (std::is_same<T, bool>::value) {
      if (std::uint8_t* at = grow_(1)) {
        *at = value ? 1 : 0;
      }
    } else {
      align_(sizeof(T));
      if constexpr (!detail::kHostIsLittleEndian && sizeof(T) > 1) {
        value = detail::byteswap(value);
      }
      if (std::uint8_t* at = grow_(sizeof(T))) {
        std::memcpy(at, &value, sizeof(T));
      }
    }
  }

  /// Contiguous primitives (fixed arrays and sequence payloads) in one copy.
  template <typename T>
  void put_array(const T* data, std::size_t count) {
    static_assert(std::is_arithmetic<T>::value && !std::is_same<T, bool>::value, "no bool here");
    if (count == 0) {
      return;
    }
    align_(sizeof(T));
    const std::size_t bytes = count * sizeof(T);
    std::uint8_t* at = nullptr;
    if (vec_ != nullptr) {
      // Appended from the source: resizing first would clear every byte before the copy.
      const auto* from = reinterpret_cast<const std::uint8_t*>(data);
      const std::size_t offset = vec_->size();
      vec_->insert(vec_->end(), from, from + bytes);
      at = vec_->data() + offset;
    } else {
      at = grow_(bytes);
      if (at == nullptr) {
        return;
      }
      std::memcpy(at, data, bytes);
    }
    if constexpr (!detail::kHostIsLittleEndian && sizeof(T) > 1) {
      T* out = reinterpret_cast<T*>(at);
      for (std::size_t i = 0; i < count; ++i) {
        out[i] = detail::byteswap(out[i]);
      }
    }
  }

  template <typename Container>
  void put_bools(const Container& values) {
    for (const bool v : values) {
      put(v);
    }
  }

  /// A sequence's element count; `bound` 0 means unbounded.
  void put_count(std::size_t count, std::size_t bound = 0);

  /// A string; `bound` 0 means unbounded. Throws std::length_error past the bound.
  void put_string(const std::string& value, std::size_t bound = 0);

  /// A wide string: uint32 character count, then each character as 4 bytes.
  void put_wstring(const std::u16string& value, std::size_t bound = 0);

  void reserve_more(std::size_t bytes) {
    if (vec_ != nullptr) {
      vec_->reserve(vec_->size() + bytes);
    }
  }

 private:
  void put_header_();

  /// Room for `bytes` more; where to write them, or null when only counting.
  std::uint8_t* grow_(std::size_t bytes) {
    if (vec_ != nullptr) {
      const std::size_t at = vec_->size();
      vec_->resize(at + bytes);
      return vec_->data() + at;
    }
    if (data_ == nullptr) {
      size_ += bytes;
      return nullptr;
    }
    if (capacity_ - size_ < bytes) {
      detail::throw_length_error("message larger than its buffer");
    }
    std::uint8_t* at = data_ + size_;
    size_ += bytes;
    return at;
  }

  void align_(std::size_t alignment) {
    const std::size_t offset = (size() - origin_) % alignment;
    if (offset != 0) {
      if (std::uint8_t* at = grow_(alignment - offset)) {
        std::memset(at, 0, alignment - offset);
      }
    }
  }

  std::vector<std::uint8_t>* vec_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t origin_ = kEncapsulationSize;
};

/// Reads one message from untrusted bytes. Never reads past the input: the first error marks the
/// reader failed, every later read yields zero values, and ok() tells the caller.
class CdrReader {
 public:
  /// Checks the encapsulation header (plain CDR, either byte order).
  CdrReader(const std::uint8_t* data, std::size_t size);

  bool ok() const { return !failed_; }
  void fail() { failed_ = true; }
  /// Bytes not yet read.
  std::size_t remaining() const { return failed_ ? 0 : size_ - pos_; }

  template <typename T>
  void get(T& value) {
    static_assert(std::is_arithmetic<T>::value, "CDR primitives only");
    if constexpr (std::is_same<T, bool>::value) {
      std::uint8_t b = 0;
      get(b);
      if (b > 1) {
        failed_ = true;
        b = 0;
      }
      value = b != 0;
    } else {
      if (!align_(sizeof(T)) || size_ - pos_ < sizeof(T)) {
        failed_ = true;
        value = T{};
        return;
      }
      std::memcpy(&value, data_ + pos_, sizeof(T));
      pos_ += sizeof(T);
      if constexpr (sizeof(T) > 1) {
        if (swap_) {
          value = detail::byteswap(value);
        }
      }
    }
  }

  template <typename T>
  void get_array(T* out, std::size_t count) {
    static_assert(std::is_arithmetic<T>::value && !std::is_same<T, bool>::value, "no bool here");
    if (count == 0) {
      return;
    }
    if (!align_(sizeof(T)) || (size_ - pos_) / sizeof(T) < count) {
      failed_ = true;
      std::memset(static_cast<void*>(out), 0, count * sizeof(T));
      return;
    }
    std::memcpy(static_cast<void*>(out), data_ + pos_, count * sizeof(T));
    pos_ += count * sizeof(T);
    if constexpr (sizeof(T) > 1) {
      if (swap_) {
        for (std::size_t i = 0; i < count; ++i) {
          out[i] = detail::byteswap(out[i]);
        }
      }
    }
  }

  /// A sequence of `count` primitives (count read already) into `out`. Byte elements are
  /// copied straight from the input, without clearing the room for them first.
  template <typename Sequence>
  void get_sequence(Sequence& out, std::size_t count) {
    using T = typename Sequence::value_type;
    if constexpr (sizeof(T) == 1 && !std::is_same<T, bool>::value) {
      if (failed_ || size_ - pos_ < count) {
        failed_ = true;
        out.assign(count, T{});
        return;
      }
      const T* from = reinterpret_cast<const T*>(data_ + pos_);
      out.assign(from, from + count);
      pos_ += count;
    } else {
      out.resize(count);
      get_array(out.data(), count);
    }
  }

  /// A sequence's element count. Fails (and yields 0) when the count exceeds `bound` (0:
  /// unbounded) or when the remaining bytes cannot hold that many elements of at least
  /// `min_element_size` bytes, so hostile counts never cause large allocations.
  std::size_t get_count(std::size_t min_element_size, std::size_t bound = 0);

  void get_string(std::string& value, std::size_t bound = 0);
  void get_wstring(std::u16string& value, std::size_t bound = 0);

 private:
  bool align_(std::size_t alignment);

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_;
  std::size_t origin_;
  bool swap_ = false;
  bool failed_ = false;
};

/// Lower bound of the serialised size of a type, used to reject impossible element counts.
template <typename T>
struct min_serialized_size;

}  // namespace rosidl_typesupport_cdr

#endif  // ROSIDL_TYPESUPPORT_CDR__CDR_HPP_
