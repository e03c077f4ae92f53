#pragma once
// One HTTP request as the web console's routing sees it, and the parsing of its head (request
// line and header block). Hand-written parsing: the head comes from anyone who reaches the port,
// before any login, so every step is linear in its length and allocates only what it keeps.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace param_server {

struct HttpRequest {
  std::string method;  // first token of the request line, case kept
  std::string path;    // target up to the first '?', still percent-encoded
  std::string query;   // target after the first '?', raw
  std::string body;    // the body; kept only for POST and PUT
  // Header names as received (case kept, not trimmed) to values without leading blanks;
  // a repeated name keeps its last value.
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> query_params;  // parse_form_urlencoded of query
  std::string peer_address;                         // numeric address of the client
};

enum class HeadError {
  None,
  InvalidContentLength,  // not a decimal number, or more than 64 bits
  TransferEncoding,      // a transfer coding we do not decode: the body would be lost
};

struct ParsedHead {
  HttpRequest request;
  std::uint64_t content_length = 0;  // from the first Content-Length line, 0 without one
  HeadError error = HeadError::None;
};

// Parses the head: `head` is everything before the blank line that ends it ("\r\n\r\n" not
// included). A request line that is not "METHOD SP TARGET SP HTTP..." leaves method, path and
// query empty; the request is still usable.
ParsedHead parse_request_head(std::string_view head);

// Case-insensitive header lookup (HTTP field names are case-insensitive).
std::optional<std::string> find_header(const std::map<std::string, std::string>& headers,
                                       std::string_view name);

// Value of the cookie `name` in a Cookie header value ("a=1; b=2"), blanks around pairs ignored.
std::optional<std::string> find_cookie(std::string_view cookie_header, std::string_view name);

bool iequals(std::string_view a, std::string_view b);

// The query parameter `key`, or the empty text when it is absent.
std::string query_param(const HttpRequest& request, const std::string& key);

}  // namespace param_server
