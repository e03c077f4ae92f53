#pragma once
// What the source files of StreamServerNode share.

#include <string>

#include "SwString.h"

namespace stream_server_node {

inline std::string trimmedLower(const std::string& text) {
  return SwString(text).trimmed().toLower().toStdString();
}

inline bool isBlank(const std::string& text) {
  return SwString(text).trimmed().isEmpty();
}

}  // namespace stream_server_node
