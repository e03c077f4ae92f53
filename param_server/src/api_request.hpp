#pragma once
// First checks shared by the file API handlers.

#include <initializer_list>
#include <string>

#include "param_server/http_request.hpp"
#include "param_server/http_response.hpp"

namespace param_server {

// True when the method is one of `methods` and the "name" query parameter passes `rule`
// (then in `name`); otherwise answers 405 with `method_message` or 400 with `name_message`.
inline bool accept_named_request(int fd, const HttpRequest& request,
                                 std::initializer_list<const char*> methods,
                                 const char* method_message, bool (*rule)(const std::string&),
                                 const char* name_message, std::string& name) {
  bool method_ok = false;
  for (const char* m : methods) method_ok = method_ok || request.method == m;
  if (!method_ok) {
    write_api_error(fd, "405 Method Not Allowed", method_message);
    return false;
  }
  name = query_param(request, "name");
  if (!rule(name)) {
    write_api_error(fd, "400 Bad Request", name_message);
    return false;
  }
  return true;
}

}  // namespace param_server
