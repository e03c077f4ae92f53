/*
 * Converts text between its wire form and plain strings: URL and form decoding on the way in,
 * escaping for JSON, HTML and logs on the way out. The functions share no state, and the escapers
 * return only the converted text, without surrounding quotes.
 */
#include "param_server/http_codec.hpp"

#include <cstdio>
#include <cstdlib>

#include "SwJsonValue.h"

namespace param_server {

namespace {

// strtol over exactly two characters, base 16.
unsigned char decode_pair(char a, char b) {
  const char pair[3] = {a, b, '\0'};
  return static_cast<unsigned char>(std::strtol(pair, nullptr, 16) & 0xFF);
}

}  // namespace

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Form rules apply to every input, so a literal plus has to arrive as %2B. A percent sign with
    // fewer than two characters after it is copied as it is: "100%" stays "100%".
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(decode_pair(text[i + 1], text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  SwJsonValue::appendEscaped(out, text.data(), text.size());
  return out;
}

// Splitting comes before decoding, so an encoded %26 or %3D stays part of its key or value.
// "a=1&b&c=" gives a="1" and c="", while b is skipped for want of an equals sign. For a repeated
// key the last value stays.
std::map<std::string, std::string> parse_form_urlencoded(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      out[url_decode(piece.substr(0, eq))] = url_decode(piece.substr(eq + 1));
    }
    start = end + 1;
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string log_escape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // With a signed char, bytes from 0x80 up would be negative and count as control characters.
    // Unsigned, they pass through and UTF-8 text stays readable.
    const auto c = static_cast<unsigned char>(ch);
    // Doubling the backslash keeps the output unambiguous: a real newline becomes \x0A, while the
    // typed characters \x0A become \\x0A.
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace param_server
