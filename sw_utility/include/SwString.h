#pragma once
// SwString: the system's byte string (UTF-8 by convention). It is a std::string with the extra
// text helpers the system needs; every position, length and comparison counts bytes.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class SwString : public std::string {
 public:
    SwString() = default;
    SwString(const char* text) : std::string(text ? text : "") {}
    SwString(const char* text, std::size_t length)
        : std::string(text ? text : "", text ? length : 0) {}
    SwString(std::size_t count, char c) : std::string(count, c) {}
    SwString(const std::string& text) : std::string(text) {}
    SwString(std::string&& text) noexcept : std::string(std::move(text)) {}
    SwString(const SwString&) = default;
    SwString(SwString&&) noexcept = default;
    SwString& operator=(const SwString&) = default;
    SwString& operator=(SwString&&) noexcept = default;
    SwString& operator=(const std::string& text) {
        std::string::operator=(text);
        return *this;
    }
    SwString& operator=(std::string&& text) {
        std::string::operator=(std::move(text));
        return *this;
    }
    SwString& operator=(const char* text) {
        std::string::operator=(text ? text : "");
        return *this;
    }
    ~SwString() = default;

    const std::string& toStdString() const { return *this; }
    bool isEmpty() const { return empty(); }
    int length() const { return static_cast<int>(size()); }

    SwString operator+(const SwString& other) const;
    SwString operator+(const char* other) const;

    // White space here is exactly space, tab, line feed and carriage return.
    SwString trimmed() const;
    SwString toLower() const;
    SwString toUpper() const;
    // Negative or out-of-range position gives ""; negative count means "to the end".
    SwString mid(int position, int count = -1) const;
    SwString left(int count) const;
    SwString right(int count) const;
    // One trailing separator adds no empty piece; the empty text gives an empty list.
    std::vector<SwString> split(char separator) const;
    // Replaces the first "%<digit>" marker by the value.
    SwString arg(const SwString& value) const;

    bool contains(const SwString& needle) const { return find(needle) != npos; }
    bool startsWith(const SwString& prefix) const { return compare(0, prefix.size(), prefix) == 0; }
    bool endsWith(const SwString& suffix) const {
        return size() >= suffix.size() &&
               compare(size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    // Numeric readers. On failure they return 0, set ok to false and write one line to stderr.
    int toInt(bool* ok = nullptr) const;
    float toFloat(bool* ok = nullptr) const;
    double toDouble(bool* ok = nullptr) const;
    // Silent reader: out is written only on success.
    bool parseNumericDouble(double& out) const;

    static SwString number(int value);
    static SwString number(unsigned int value);
    static SwString number(long value);
    static SwString number(unsigned long value);
    static SwString number(long long value);
    static SwString number(unsigned long long value);
    // Fixed notation; precision >= 0 sets the digits after the point and then trailing zeros
    // (and a trailing point) are removed; a negative precision keeps 6 digits, nothing removed.
    static SwString number(double value, int precision = 6);

    SwString toBase64() const;
    // Standard alphabet; decoding stops at the first byte outside it ("=" included).
    SwString deBase64() const;

    // AES-256-ECB of the bytes, as base64 text; "" (and one stderr line) on failure.
    SwString encryptAES(const SwString& key) const;
    SwString decryptAES(const SwString& key) const;
};

namespace std {
template <>
struct hash<SwString> {
    size_t operator()(const SwString& s) const noexcept { return hash<string>()(s); }
};
}  // namespace std
