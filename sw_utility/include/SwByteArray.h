#pragma once
// SwByteArray: bytes that always keep one zero byte after their data, with a null state.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

class SwByteArray {
 public:
    SwByteArray() : bytes_(1, '\0') {}
    // A null `data` with length 0 gives a null array; with a length above 0 it throws.
    SwByteArray(const char* data, std::size_t length) : bytes_(1, '\0') {
        if (!data) {
            if (length > 0) throw std::invalid_argument("SwByteArray: null data with length.");
            return;
        }
        bytes_.assign(data, data + length);
        bytes_.push_back('\0');
        length_ = length;
        null_ = false;
    }
    explicit SwByteArray(const std::string& text) : SwByteArray(text.data(), text.size()) {}

    bool isNull() const { return null_; }
    bool isEmpty() const { return length_ == 0; }
    std::size_t size() const { return length_; }
    const char* constData() const { return bytes_.data(); }
    const char* data() const { return bytes_.data(); }
    std::string toStdString() const { return std::string(bytes_.data(), length_); }
    char operator[](std::size_t i) const { return bytes_[i]; }

    // Two lower-case hexadecimal digits per byte; a null array gives a null result.
    SwByteArray toHex() const {
        if (null_) return SwByteArray();
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        out.reserve(length_ * 2);
        for (std::size_t i = 0; i < length_; ++i) {
            const unsigned char c = static_cast<unsigned char>(bytes_[i]);
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
        return SwByteArray(out.data(), out.size());
    }

    bool operator==(const SwByteArray& o) const {
        return null_ == o.null_ && length_ == o.length_ && bytes_ == o.bytes_;
    }
    bool operator!=(const SwByteArray& o) const { return !(*this == o); }

 private:
    std::vector<char> bytes_;
    std::size_t length_ = 0;
    bool null_ = true;
};
