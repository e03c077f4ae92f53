#pragma once
// What the JSON value model, reader and writer share; internal to the library.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace sw_json_detail {

inline std::int64_t saturateToInt64(double v) {
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    if (std::isnan(v)) return 0;
    return static_cast<std::int64_t>(v);
}

constexpr std::size_t kFixedBufferSize = 400;

// printf "%f" text of v into buf (kFixedBufferSize bytes); returns the length.
std::size_t formatFixed6(char* buf, double v);

// Bytes that JSON strings cannot hold as they are.
struct EscapeTable {
    bool needs[256];
    constexpr EscapeTable() : needs() {
        for (int c = 0; c < 256; ++c) needs[c] = c < 0x20 || c == '"' || c == '\\';
    }
};
inline constexpr EscapeTable kEscape;

}  // namespace sw_json_detail
