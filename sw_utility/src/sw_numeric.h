#pragma once
// Internal number helpers shared by the string, JSON and variant code.

#include <clocale>
#include <cstdio>
#include <string>

namespace sw_detail {

// SwString::toInt without the diagnostic line.
bool readInt32(const std::string& text, int& out);

// strtod in the classic locale, whatever the process locale is.
double strtodC(const char* text, char** end);

// printf "%.<precision>f" of any magnitude.
inline std::string formatFixed(double value, int precision) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.*f", precision, value);
    if (n >= 0 && n < static_cast<int>(sizeof buf))
        return std::string(buf, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(&out[0], out.size(), "%.*f", precision, value);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace sw_detail
