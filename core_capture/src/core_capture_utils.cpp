#include "core_capture/core_capture_utils.hpp"

#include <algorithm>
#include <sstream>

#include "rclcpp/logging.hpp"

namespace core_capture {

ScopedTimer::~ScopedTimer() {
  if (!enabled_) return;
  const int64_t ms = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - start_)
                         .count() /
                     1000000;
  if (ms >= thresholdMs_)
    RCLCPP_INFO(logger_, "[perf] %s took %ld ms", name_, static_cast<long>(ms));
}

CropRect cropRectangle(int32_t W, int32_t H, int32_t cropX, int32_t cropY, int32_t cropW,
                       int32_t cropH) {
  CropRect r;
  r.left = std::max(cropX, 0) & ~1;
  r.top = std::max(cropY, 0) & ~1;
  const int32_t availW = W - r.left;
  const int32_t availH = H - r.top;
  r.width = std::min(std::max(cropW > 0 ? cropW : availW, 2), availW) & ~1;
  r.height = std::min(std::max(cropH > 0 ? cropH : availH, 2), availH) & ~1;
  return r;
}

bool parseCropQuadruplet(const std::string& text, int32_t& x, int32_t& y, int32_t& w, int32_t& h) {
  std::string s;
  for (char c : text) {
    if (c == '[' || c == ']') continue;
    if (c == '\t' || c == ' ' || c == ',' || c == ':' || c == ';' || c == 'x' || c == 'X') {
      s += ' ';
    } else {
      s += c;
    }
  }
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  const auto last = s.find_last_not_of(" \t\r\n");
  std::istringstream in(s.substr(first, last - first + 1));
  long long v[4];
  for (auto& value : v) {
    if (!(in >> value)) return false;
  }
  x = static_cast<int32_t>(v[0]);
  y = static_cast<int32_t>(v[1]);
  w = static_cast<int32_t>(v[2]);
  h = static_cast<int32_t>(v[3]);
  return true;
}

}  // namespace core_capture
