/*
 * Turns the raw head of an HTTP request into a ParsedHead and offers lookups for headers, query
 * parameters and cookies. The request line is parsed first, then the header lines one by one, with
 * Content-Length and Transfer-Encoding also setting the body size or an error. Parsing never stops
 * with a failure: a bad request line leaves the request fields empty, and header problems are left
 * in the error field for the caller to check.
 */
#include "param_server/http_request.hpp"

#include "param_server/http_codec.hpp"

namespace param_server {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// "METHOD SP+ TARGET SP+ HTTP...": both tokens are runs of non-blank bytes.
void parse_request_line(std::string_view line, HttpRequest& r) {
  std::size_t i = 0;
  const std::size_t n = line.size();
  const std::size_t method_begin = i;
  while (i < n && !is_space(line[i])) ++i;
  const std::size_t method_end = i;
  // Nothing is stored until the whole line has passed, so "GET /" without a version leaves method
  // and path both empty.
  if (method_end == method_begin || i == n) return;
  while (i < n && is_space(line[i])) ++i;
  const std::size_t target_begin = i;
  while (i < n && !is_space(line[i])) ++i;
  const std::size_t target_end = i;
  if (target_end == target_begin || i == n) return;
  while (i < n && is_space(line[i])) ++i;
  if (line.substr(i, 4) != "HTTP") return;

  r.method.assign(line.substr(method_begin, method_end - method_begin));
  const std::string_view target = line.substr(target_begin, target_end - target_begin);
  // Only the first question mark separates: "/a?x=1?2" gives path "/a" and query "x=1?2". The path
  // is stored still encoded.
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    r.path.assign(target);
  } else {
    r.path.assign(target.substr(0, q));
    r.query.assign(target.substr(q + 1));
  }
}

bool parse_decimal_u64(std::string_view digits, std::uint64_t& out) {
  if (digits.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit of 5 gives
    // exactly UINT64_MAX and passes; for 6 the bound drops to 1844674407370955160 and the number
    // is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

ParsedHead parse_request_head(std::string_view head) {
  ParsedHead out;
  HttpRequest& r = out.request;
  std::size_t line_end = head.find("\r\n");
  parse_request_line(head.substr(0, line_end), r);
  if (!r.query.empty()) r.query_params = parse_form_urlencoded(r.query);

  bool length_seen = false;
  // Without any line break the request line is the whole head, so the header loop is not entered.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    line_end = head.find("\r\n", pos);
    if (line_end == std::string_view::npos) line_end = head.size();
    const std::string_view line = head.substr(pos, line_end - pos);
    pos = line_end + 2;
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    // Names are stored as the client spelled them, which is why find_header has to compare without
    // case. A repeated name in the same spelling keeps the last value.
    r.headers[std::string(name)] = std::string(value);

    if (iequals(name, "Content-Length") && !length_seen) {
      // The first line decides how many body bytes belong to the request.
      length_seen = true;
      // An invalid length does not replace an earlier error, while Transfer-Encoding below
      // overwrites whatever is there. With both present, Transfer-Encoding is reported in either
      // order.
      if (!parse_decimal_u64(trim_blanks(value), out.content_length) &&
          out.error == HeadError::None) {
        out.error = HeadError::InvalidContentLength;
      }
    } else if (iequals(name, "Transfer-Encoding")) {
      out.error = HeadError::TransferEncoding;
    }
  }
  return out;
}

std::optional<std::string> find_header(const std::map<std::string, std::string>& headers,
                                       std::string_view name) {
  const auto exact = headers.find(std::string(name));
  // The exact spelling is a cheap map lookup and takes precedence. Otherwise a scan in map order
  // returns the first key that differs only in case.
  if (exact != headers.end()) return exact->second;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// An absent key and a key with an empty value both give an empty string, so callers cannot tell
// them apart here.
std::string query_param(const HttpRequest& request, const std::string& key) {
  const auto it = request.query_params.find(key);
  return it == request.query_params.end() ? std::string() : it->second;
}

// Cookie names are compared with case, and the first match wins. Only the first equals sign
// separates, so in "a=1; t=x=y" the cookie t has the value "x=y".
std::optional<std::string> find_cookie(std::string_view cookie_header, std::string_view name) {
  std::size_t start = 0;
  // Ends for certain: after the last piece end equals the size, so start becomes size + 1.
  while (start <= cookie_header.size()) {
    std::size_t end = cookie_header.find(';', start);
    if (end == std::string_view::npos) end = cookie_header.size();
    const std::string_view pair = trim_blanks(cookie_header.substr(start, end - start));
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && trim_blanks(pair.substr(0, eq)) == name) {
      return std::string(trim_blanks(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace param_server
