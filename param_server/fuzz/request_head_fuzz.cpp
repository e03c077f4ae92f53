// Request heads, cookies and forms from anyone who reaches the port, before any login; and the
// simulator's configuration layers, which operators edit by hand.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "param_server/http_codec.hpp"
#include "param_server/http_request.hpp"
#include "param_server/simulation_config.hpp"

namespace {

// A layer that reads must read again, member for member, once saved: saving keeps what was
// written.
void check_layer_round_trip(std::string_view text) {
  param_server::FlatJsonObject layer;
  if (!layer.parse(text)) return;
  for (const auto& entry : layer.entries) (void)layer.string_value(entry.key);
  param_server::FlatJsonObject again;
  if (!again.parse(layer.to_text()) || again.entries.size() != layer.entries.size()) std::abort();
  for (std::size_t i = 0; i < layer.entries.size(); ++i) {
    if (again.entries[i].key != layer.entries[i].key ||
        again.entries[i].raw_value != layer.entries[i].raw_value) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find("\r\n\r\n");
  const param_server::ParsedHead head = param_server::parse_request_head(input.substr(0, end));
  for (const auto& [name, value] : head.request.headers) {
    (void)param_server::find_cookie(value, "SESSIONID");
    (void)param_server::log_escape(name);
  }
  (void)param_server::find_header(head.request.headers, "cookie");
  if (end != std::string_view::npos) {
    const std::string_view body = input.substr(end + 4);
    for (const auto& [key, value] : param_server::parse_form_urlencoded(body)) {
      (void)param_server::json_escape(key);
      (void)param_server::html_escape(value);
    }
  }
  (void)param_server::log_escape(head.request.path);
  check_layer_round_trip(input);
  return 0;
}
