#pragma once
// The JSON string grammar on its own, exactly as SwJsonDocument reads it: for readers that keep
// the text of everything else as written (the web console's reader of the simulator's layers),
// so that they accept and refuse the same strings as the nodes that read the same files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace SwJsonString {

// Why a string did not read, and where (an index into the text).
struct ReadError {
    const char* message = nullptr;
    std::size_t index = 0;
};

// Reads a string body from `pos`, just after its opening quote, appending the decoded bytes to
// `out`; `pos` ends just after the closing quote. "\uXXXX" becomes UTF-8, a surrogate pair one
// code point. False, with `error` set when given, on an unescaped control character, an unknown
// escape, a malformed "\u" escape, a lone surrogate or a missing closing quote: JSON text is
// UTF-8, and a lone surrogate has no UTF-8 form.
bool readBody(std::string_view text, std::size_t& pos, std::string& out,
              ReadError* error = nullptr);

// Appends code point `cp` (at most U+10FFFF) in UTF-8.
void appendUtf8(std::string& out, std::uint32_t cp);

}  // namespace SwJsonString
