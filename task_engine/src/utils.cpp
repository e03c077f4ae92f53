/*
 * Converts between ROS parameter values, JSON values, script values and plain text, and reads
 * files. The number helpers in detail carry the shared rules: text is read in the C locale, and a
 * double turned into an integer wraps instead of overflowing. A conversion that can fail says so
 * in its return value; the others fall back to a default type or to 0.0. No results are kept
 * between calls.
 */
#include "task_engine/utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <locale.h>

#include "SwCLocale.h"
#include "text_scan.hpp"

namespace task_engine::utils {

namespace {

using rcl_interfaces::msg::ParameterType;

// Changes just the ASCII letters, so the bytes of UTF-8 characters pass through untouched and the
// locale plays no part.
std::string upper(std::string text) {
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

}  // namespace

namespace detail {

// Returns the count of characters read; 0 means that no number was found and out is unchanged.
// Trailing text is no error: "12ab" gives 2, so a caller that wants the whole text to be a number
// must compare the count with its length.
std::size_t strtodC(const char* text, double& out) {
    char* end = nullptr;
    const double value = SwCLocale::strtod(text, &end);
    if (end == text) {
        return 0;
    }
    out = value;
    return static_cast<std::size_t>(end - text);
}

// Truncates toward zero and keeps the result modulo 2^64. The detour is needed because casting a
// double outside the range of the target integer is undefined in C++. NaN and the infinities give
// 0.
std::uint64_t truncatedBits(double value) {
    if (!std::isfinite(value)) {
        return 0;
    }
    constexpr double kTwo64 = 18446744073709551616.0;
    const double t = std::trunc(value);
    if (t < 0) {
        // Unsigned subtraction wraps by definition, which yields the two's complement: -1.5
        // becomes 0 - 1, all bits set, and reads as -1 once cast to a signed type. The call
        // recurses just once, as -t is positive.
        return 0 - truncatedBits(-t);
    }
    // fmod is exact, so the low bits of a huge value are kept.
    const double reduced = t < kTwo64 ? t : std::fmod(t, kTwo64);
    return static_cast<std::uint64_t>(reduced);
}

std::uint64_t jsonNumberBits(const SwJsonValue& value) {
    if (value.isInteger()) {
        return static_cast<std::uint64_t>(value.intValue());
    }
    if (value.isDouble()) {
        return truncatedBits(value.doubleValue());
    }
    return 0;
}

std::string fixed6(double value) {
    // std::to_string writes six decimals: 0.5 becomes "0.500000", and 0.0000001 becomes
    // "0.000000".
    return std::to_string(value);
}

// Anything but an integer is taken as a double, so the caller has to make sure that the value is a
// number, as listsReqId does.
std::string jsonNumberText(const SwJsonValue& value) {
    if (value.isInteger()) {
        return std::to_string(value.intValue());
    }
    return fixed6(value.doubleValue());
}

}  // namespace detail

namespace string {

std::string trim(const std::string& text) {
    static const char* const kBlanks = " \t\r\n";
    const auto first = text.find_first_not_of(kBlanks);
    // A text of blanks only has to leave here, because substr would throw with npos as its start.
    if (first == std::string::npos) {
        return std::string();
    }
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

}  // namespace string

namespace param {

bool pvToDouble(const ParameterValue& value, double& out) {
    switch (value.type) {
        case ParameterType::PARAMETER_BOOL:
            out = value.bool_value ? 1.0 : 0.0;
            return true;
        case ParameterType::PARAMETER_INTEGER:
            out = static_cast<double>(value.integer_value);
            return true;
        case ParameterType::PARAMETER_DOUBLE:
            out = value.double_value;
            return true;
        case ParameterType::PARAMETER_STRING: {
            double parsed = 0.0;
            const std::size_t read = detail::strtodC(value.string_value.c_str(), parsed);
            // The text must be a number up to its last character: "3.5" passes, "3.5 " and "12ab"
            // do not. The test for 0 is needed for the empty text, where the count and the size
            // are equal.
            if (read == 0 || read != value.string_value.size()) {
                return false;
            }
            out = parsed;
            return true;
        }
        default:
            return false;
    }
}

js::JsValue pvToJsValue(const ParameterValue& value) {
    switch (value.type) {
        case ParameterType::PARAMETER_BOOL:
            return js::JsValue::boolean(value.bool_value);
        case ParameterType::PARAMETER_INTEGER:
            // Script numbers are doubles, so integers beyond 2^53 may lose their lowest digits
            // here.
            return js::JsValue::number(static_cast<double>(value.integer_value));
        case ParameterType::PARAMETER_DOUBLE:
            return js::JsValue::number(value.double_value);
        case ParameterType::PARAMETER_STRING:
            return js::JsValue::string(value.string_value);
        default:
            return js::JsValue::number(0.0);
    }
}

// A script has one number type, so a result of 3 comes back as the double 3.0, not as an integer.
// Kinds other than number, bool and string become 0.0.
ParameterValue jsValueToPv(const js::JsValue& value) {
    ParameterValue out;
    switch (value.type) {
        case js::JsValue::Type::Number:
            out.type = ParameterType::PARAMETER_DOUBLE;
            out.double_value = value.number_value;
            break;
        case js::JsValue::Type::Bool:
            out.type = ParameterType::PARAMETER_BOOL;
            out.bool_value = value.bool_value;
            break;
        case js::JsValue::Type::String:
            out.type = ParameterType::PARAMETER_STRING;
            out.string_value = value.string_value;
            break;
        default:
            out.type = ParameterType::PARAMETER_DOUBLE;
            out.double_value = 0.0;
            break;
    }
    return out;
}

// A value outside 0 to 255 gives nullopt instead of wrapping, so 256 cannot turn into 0. Bools and
// arrays are refused as well.
std::optional<std::uint8_t> pvToUint8(const ParameterValue& value) {
    auto inRange = [](long long v) -> std::optional<std::uint8_t> {
        if (v < 0 || v > 255) {
            return std::nullopt;
        }
        return static_cast<std::uint8_t>(v);
    };
    switch (value.type) {
        case ParameterType::PARAMETER_INTEGER:
            return inRange(value.integer_value);
        case ParameterType::PARAMETER_DOUBLE: {
            const double t = std::trunc(value.double_value);
            // Written as a negated range so that NaN, which fails every comparison, is refused
            // before the cast. The fraction is already gone: 255.9 passes as 255.
            if (!(t >= 0.0 && t <= 255.0)) {
                return std::nullopt;
            }
            return static_cast<std::uint8_t>(t);
        }
        case ParameterType::PARAMETER_STRING: {
            std::string text = upper(string::trim(value.string_value));
            if (text.empty()) {
                return std::nullopt;
            }
            int base = 10;
            // The base follows from the text: "0x1F" and "1F" are both 31, the second because of
            // its letter, while "10" has neither prefix nor letter and stays decimal 10.
            if (text.compare(0, 2, "0X") == 0) {
                text.erase(0, 2);
                base = 16;
            } else if (text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
                base = 16;
            }
            // Read like std::stoi: blanks and a sign first, then the digits of the base.
            errno = 0;
            char* end = nullptr;
            const long parsed = std::strtol(text.c_str(), &end, base);
            // strtol sets errno on overflow but does not clear it on success, hence the reset
            // above. The int limits matter where long is wider than int.
            if (end == text.c_str() || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
                return std::nullopt;
            }
            return inRange(parsed);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace param

namespace type_resolution {

// The type name is compared without regard to case or outer blanks, so " int " works. An integer
// is truncated, 2.9 to 2, and an unknown name gives a double.
ParameterValue createParameterValueFromNumber(double value, const std::string& typeName) {
    const std::string type = upper(string::trim(typeName));
    ParameterValue out;
    if (type == "INT" || type == "INTEGER") {
        out.type = ParameterType::PARAMETER_INTEGER;
        out.integer_value = static_cast<std::int64_t>(detail::truncatedBits(value));
    } else if (type == "BOOL" || type == "BOOLEAN") {
        out.type = ParameterType::PARAMETER_BOOL;
        out.bool_value = value != 0.0;
    } else if (type == "STRING") {
        out.type = ParameterType::PARAMETER_STRING;
        out.string_value = detail::fixed6(value);
    } else {
        out.type = ParameterType::PARAMETER_DOUBLE;
        out.double_value = value;
    }
    return out;
}

// An unknown name gives a bool here, not a double as for numbers, which is why DOUBLE has a branch
// of its own.
ParameterValue createParameterValueFromBool(bool value, const std::string& typeName) {
    const std::string type = upper(string::trim(typeName));
    ParameterValue out;
    if (type == "INT" || type == "INTEGER") {
        out.type = ParameterType::PARAMETER_INTEGER;
        out.integer_value = value ? 1 : 0;
    } else if (type == "DOUBLE") {
        out.type = ParameterType::PARAMETER_DOUBLE;
        out.double_value = value ? 1.0 : 0.0;
    } else if (type == "STRING") {
        out.type = ParameterType::PARAMETER_STRING;
        out.string_value = value ? "true" : "false";
    } else {
        out.type = ParameterType::PARAMETER_BOOL;
        out.bool_value = value;
    }
    return out;
}

ParameterValue jsonValueToParamValue(const SwJsonValue& value) {
    ParameterValue out;
    // Integers keep their low 32 bits, read as signed: 4294967295 becomes -1.
    auto asInt32 = [&out](std::uint64_t bits) {
        out.type = ParameterType::PARAMETER_INTEGER;
        out.integer_value = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    };
    switch (value.type()) {
        case SwJsonValue::Bool:
            out.type = ParameterType::PARAMETER_BOOL;
            out.bool_value = value.boolValue();
            break;
        case SwJsonValue::Integer:
            asInt32(static_cast<std::uint64_t>(value.intValue()));
            break;
        case SwJsonValue::Double: {
            const double d = value.doubleValue();
            // A double without a fraction is stored as an integer: 5.0 becomes 5, while 5.5 stays
            // a double. The test for finite values is needed because truncating infinity gives
            // infinity again.
            if (std::isfinite(d) && std::trunc(d) == d) {
                asInt32(detail::truncatedBits(d));
            } else {
                out.type = ParameterType::PARAMETER_DOUBLE;
                out.double_value = d;
            }
            break;
        }
        case SwJsonValue::String:
            out.type = ParameterType::PARAMETER_STRING;
            out.string_value = value.stringValue();
            break;
        // Null, arrays and objects end up here as 0.0.
        default:
            out.type = ParameterType::PARAMETER_DOUBLE;
            out.double_value = 0.0;
            break;
    }
    return out;
}

// Succeeds when the whole value is one reference: "param: speed " gives "speed", while "param:a+b"
// is refused because "a+b" is no identifier. The name is written on success only.
bool extractParamReference(const SwJsonValue& value, std::string& name) {
    static const std::string kPrefix = "param:";
    if (!value.isString()) {
        return false;
    }
    const std::string& text = value.stringValue();
    if (text.size() <= kPrefix.size() || text.compare(0, kPrefix.size(), kPrefix) != 0) {
        return false;
    }
    const std::string rest = string::trim(text.substr(kPrefix.size()));
    if (!task_engine::detail::isIdentifier(rest)) {
        return false;
    }
    name = rest;
    return true;
}

// Finds references inside a longer text, in order and with repeats: "param:a+param:a" gives "a"
// twice.
std::vector<std::string> findParamReferences(const std::string& text) {
    std::vector<std::string> names;
    for (const auto& match : task_engine::detail::findParamTokens(text)) {
        names.push_back(match.group);
    }
    return names;
}

}  // namespace type_resolution

namespace file {

// Binary mode returns the bytes as they are stored, with no newline conversion and no check of the
// encoding. An empty file gives an empty string, not nullopt.
std::optional<std::string> readFileUtf8(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each nullopt comes with a reason in error. A file of exactly maxBytes is accepted.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                           std::string& error) {
    // Checked before opening: opening a device can have effects of its own, and a FIFO would
    // block the reader until some writer comes.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return std::nullopt;
    }
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the path in the meantime,
    // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC closes the
    // descriptor on exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::string content;
    // The path may have been replaced between the check and the open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return std::nullopt;
    }
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal arrived before any byte was read; nothing is lost by reading again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The text is taken before the close, which may change errno.
            error = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        // Counts the bytes really read instead of trusting the size from fstat, as the file may
        // grow meanwhile. At most one buffer beyond the limit is held in memory.
        if (content.size() > maxBytes) {
            error = "larger than " + std::to_string(maxBytes) + " bytes";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

}  // namespace file

}  // namespace task_engine::utils
