/*
 * Implements slicing, placeholder filling, number conversion, base64 and AES for the string type;
 * the methods return new values and leave the string they are called on unchanged. Numeric text is
 * first trimmed and stripped of underscores, then offered to the binary, strtoll and strtod
 * readers in an order that depends on its form. The public number readers and the AES methods
 * report failure with a line on std::cerr and return zero or an empty string. readInt32 and
 * parseNumericDouble do the same reading silently, for callers that handle failure themselves.
 */
#include "SwString.h"

#include "SwCrypto.h"
#include "SwCLocale.h"
#include "sw_numeric.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <stdlib.h>
#include <iostream>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Trimmed text with every '_' removed: the first stage of every numeric reader.
std::string normalizedNumber(const std::string& text) {
    // For " 1_000 " the two loops leave b = 1 and e = 6, and the copy gives 1000. Blank text ends
    // with b == e and gives an empty string.
    std::size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b])) ++b;
    while (e > b && isBlank(text[e - 1])) --e;
    std::string out;
    out.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (text[i] != '_') out.push_back(text[i]);
    return out;
}

// Binary form "[sign]0b<digits>". Returns 1 on success, 0 when the text has no binary prefix,
// -1 when the prefix is there but the digits are missing, invalid or do not fit 63 bits.
int readBinary(const std::string& s, long long& value) {
    std::size_t pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
    // The length test comes first, so s[pos + 1] is never read past the end. Returning 0 leaves
    // the text to the other readers.
    if (pos + 1 >= s.size() || s[pos] != '0' || (s[pos + 1] != 'b' && s[pos + 1] != 'B')) {
        return 0;
    }
    pos += 2;
    // A bare 0b is an error and not "no prefix": strtoll would otherwise accept its leading 0.
    if (pos >= s.size()) return -1;
    unsigned long long acc = 0;
    for (; pos < s.size(); ++pos) {
        if (s[pos] != '0' && s[pos] != '1') return -1;
        // Once bit 62 is set, another shift would reach bit 63, the sign bit. Stopping here keeps
        // acc at or below the largest long long, so negating it below cannot overflow.
        if (acc >> 62) return -1;
        acc = (acc << 1) | static_cast<unsigned long long>(s[pos] - '0');
    }
    // For -0b101, acc goes 1, 2, 5 and the result is -5.
    value = negative ? -static_cast<long long>(acc) : static_cast<long long>(acc);
    return 1;
}

// Accepts a leading number and ignores what follows, so 12abc reads as 12. value is written only
// on success.
bool readStrtoll(const std::string& s, long long& value) {
    const char* begin = s.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
    // like a failure.
    errno = 0;
    // Base 0 takes the base from the prefix: 0x10 reads as 16 and 010 as 8.
    long long v = std::strtoll(begin, &end, 0);
    if (end == begin || errno == ERANGE) return false;
    value = v;
    return true;
}

bool readStrtod(const std::string& s, double& value) {
    const char* begin = s.c_str();
    char* end = nullptr;
    errno = 0;
    double v = sw_detail::strtodC(begin, &end);
    if (end == begin || errno == ERANGE) return false;
    value = v;
    return true;
}

bool parseNormalizedDouble(const std::string& s, double& out) {
    if (s.empty()) return false;
    double d = 0;
    // Text with a point or exponent goes to strtod first, because strtoll would stop at the point
    // and read 1.5 as 1.
    if (s.find_first_of(".eE") != std::string::npos && readStrtod(s, d)) {
        out = d;
        return true;
    }
    const bool onlySign = s.size() == 1 && (s[0] == '+' || s[0] == '-');
    if (!onlySign) {
        long long v = 0;
        int bin = readBinary(s, v);
        if (bin == 1) {
            out = static_cast<double>(v);
            return true;
        }
        // Integers too large for 64 bits fail here with ERANGE and fall through to strtod below,
        // which reads them as rounded doubles.
        if (bin == 0 && readStrtoll(s, v)) {
            out = static_cast<double>(v);
            return true;
        }
    }
    if (readStrtod(s, d)) {
        out = d;
        return true;
    }
    return false;
}

void writeLine(const char* prefix, const std::string& text) {
    std::cerr << prefix << text << std::endl;
}

}  // namespace

namespace sw_detail {

// Leaves out untouched on failure. Values outside the int range are refused, not clamped:
// 3000000000 returns false.
bool readInt32(const std::string& text, int& out) {
    const std::string s = normalizedNumber(text);
    if (s.empty()) return false;
    if (s.size() == 1 && (s[0] == '+' || s[0] == '-')) return false;
    long long v = 0;
    int bin = readBinary(s, v);
    // Must be tested before strtoll is tried, which would read a malformed 0b2 as 0.
    if (bin < 0) return false;
    if (bin == 0 && !readStrtoll(s, v)) return false;
    if (v < -2147483648LL || v > 2147483647LL) return false;
    out = static_cast<int>(v);
    return true;
}

double strtodC(const char* text, char** end) {
    return SwCLocale::strtod(text, end);
}

}  // namespace sw_detail

SwString SwString::operator+(const SwString& other) const {
    SwString out;
    out.reserve(size() + other.size());
    out.append(*this).append(other);
    return out;
}

SwString SwString::operator+(const char* other) const {
    SwString out(*this);
    // A null pointer counts as empty text; append would read through it.
    if (other) out.append(other);
    return out;
}

SwString SwString::trimmed() const {
    std::size_t b = 0, e = size();
    while (b < e && isBlank((*this)[b])) ++b;
    while (e > b && isBlank((*this)[e - 1])) --e;
    // On blank text b equals e, and substr with length 0 gives an empty string.
    return SwString(substr(b, e - b));
}

SwString SwString::toLower() const {
    SwString out(*this);
    // tolower is undefined for negative values other than EOF, so a plain char above 0x7F must
    // first become unsigned. Conversion goes byte by byte, not by UTF-8 character.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

SwString SwString::toUpper() const {
    SwString out(*this);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// A negative count means up to the end; a position outside the text gives an empty string.
// "abcdef".mid(4, 10) would end at 14, beyond 6, so n becomes 2 and the result is ef. The sums use
// long long so that large int arguments cannot overflow.
SwString SwString::mid(int position, int count) const {
    const long long len = static_cast<long long>(size());
    if (position < 0 || position >= len) return SwString();
    long long n = count;
    if (count < 0 || position + n > len) n = len - position;
    return SwString(substr(static_cast<std::size_t>(position), static_cast<std::size_t>(n)));
}

SwString SwString::left(int count) const {
    if (count <= 0) return SwString();
    return SwString(substr(0, static_cast<std::size_t>(count)));
}

SwString SwString::right(int count) const {
    if (count <= 0) return SwString();
    const std::size_t n = static_cast<std::size_t>(count);
    // Tested first because size() - n is unsigned and would wrap around for n larger than the
    // text.
    return n >= size() ? *this : SwString(substr(size() - n));
}

std::vector<SwString> SwString::split(char separator) const {
    std::vector<SwString> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < size(); ++i) {
        if ((*this)[i] == separator) {
            out.emplace_back(substr(start, i - start));
            start = i + 1;
        }
    }
    // Empty pieces between separators are kept, but one after the last separator is not: "a,,b,"
    // gives a, an empty string and b. Empty text gives an empty vector.
    if (start < size()) out.emplace_back(substr(start));
    return out;
}

// Replaces the first percent sign followed by a digit, in text order and whatever the digit: "%2
// of %1" with x gives "x of %1". One digit is consumed, so %12 leaves the 2 behind. Chained calls
// scan inserted values too, so a value that contains %1 can be filled by the next call.
SwString SwString::arg(const SwString& value) const {
    // Written as i + 1 < size() because size() - 1 would wrap around on empty text.
    for (std::size_t i = 0; i + 1 < size(); ++i) {
        if ((*this)[i] == '%' && std::isdigit(static_cast<unsigned char>((*this)[i + 1]))) {
            SwString out;
            out.reserve(size() + value.size());
            out.append(*this, 0, i).append(value).append(*this, i + 2, npos);
            return out;
        }
    }
    return *this;
}

int SwString::toInt(bool* ok) const {
    int v = 0;
    const bool good = sw_detail::readInt32(*this, v);
    // ok may be null. It is the way to tell a failed read from text that really holds 0.
    if (ok) *ok = good;
    if (!good) {
        writeLine("Invalid int conversion in SwString: ", *this);
        return 0;
    }
    return v;
}

bool SwString::parseNumericDouble(double& out) const {
    return parseNormalizedDouble(normalizedNumber(*this), out);
}

float SwString::toFloat(bool* ok) const {
    double d = 0;
    const bool good = parseNumericDouble(d);
    if (ok) *ok = good;
    if (!good) {
        writeLine("Invalid float conversion in SwString: ", *this);
        return 0.0f;
    }
    return static_cast<float>(d);
}

double SwString::toDouble(bool* ok) const {
    double d = 0;
    const bool good = parseNumericDouble(d);
    if (ok) *ok = good;
    if (!good) {
        writeLine("Invalid double conversion in SwString: ", *this);
        return 0.0;
    }
    return d;
}

SwString SwString::number(int value) {
    return SwString(std::to_string(value));
}
SwString SwString::number(unsigned int value) {
    return SwString(std::to_string(value));
}
SwString SwString::number(long value) {
    return SwString(std::to_string(value));
}
SwString SwString::number(unsigned long value) {
    return SwString(std::to_string(value));
}
SwString SwString::number(long long value) {
    return SwString(std::to_string(value));
}
SwString SwString::number(unsigned long long value) {
    return SwString(std::to_string(value));
}

SwString SwString::number(double value, int precision) {
    std::string out = sw_detail::formatFixed(value, precision < 0 ? 6 : precision);
    // The search for a point protects whole numbers: with precision 0, 10 has none and keeps its
    // zero. With precision 3, 2.500 becomes 2.5 and 2.000 becomes 2. A negative precision means
    // six decimals with the zeros kept.
    if (precision >= 0 && out.find('.') != std::string::npos) {
        while (!out.empty() && out.back() == '0') out.pop_back();
        if (!out.empty() && out.back() == '.') out.pop_back();
    }
    return SwString(std::move(out));
}

SwString SwString::toBase64() const {
    return SwString(SwCrypto::base64Encode(data(), size()));
}

SwString SwString::deBase64() const {
    const std::vector<unsigned char> bytes = SwCrypto::base64Decode(*this);
    // Built from iterators and not from a C string, so decoded zero bytes survive.
    return SwString(std::string(bytes.begin(), bytes.end()));
}

// Returns base64 text. Since padding gives even empty input a full cipher block, an empty result
// means that encryption failed.
SwString SwString::encryptAES(const SwString& key) const {
    try {
        const std::vector<unsigned char> k = SwCrypto::deriveKey(key);
        const std::vector<unsigned char> cipher =
            SwCrypto::cryptAES_ECB(std::vector<unsigned char>(begin(), end()), k, true);
        return SwString(SwCrypto::base64Encode(cipher));
    } catch (const std::exception& e) {
        writeLine("Encryption error: ", e.what());
        return SwString();
    }
}

SwString SwString::decryptAES(const SwString& key) const {
    try {
        return SwString(SwCrypto::decryptAES(*this, key));
    } catch (const std::exception& e) {
        writeLine("Decryption error: ", e.what());
        // An empty result can also be the correct decryption of empty text; the line on std::cerr
        // tells the two apart.
        return SwString();
    }
}
