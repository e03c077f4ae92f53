#include "core_capture/mire_format_state.hpp"

#include "core_capture/core_capture_utils.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace core_capture {

bool MireFormatState::validate(const MireFormat& f) {
  return f.width >= 16 && f.width <= 8192 && f.height >= 16 && f.height <= 8192 &&
         (f.width % 2) == 0 && (f.height % 2) == 0 && f.fps >= 1 && f.fps <= 240;
}

namespace {

int widthForHeight(int h) {
  switch (h) {
    case 480:
      return 854;
    case 576:
      return 1024;
    case 720:
      return 1280;
    case 1080:
      return 1920;
    case 2160:
      return 3840;
    default: {
      // Wide enough for any accepted height (8192) without overflow.
      int w = (16 * h + 4) / 9;
      if (w % 2) ++w;
      return w;
    }
  }
}

}  // namespace

bool MireFormatState::parseConfigValue(const std::string& text, MireFormat& out) {
  std::string s;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (s.empty()) return false;
  // Heights far outside the valid range are rejected before any arithmetic on them.
  const int len = static_cast<int>(s.size());
  MireFormat f;
  int a = 0, b = 0, c = 0, n = -1;
  bool matched = false;
  if (std::sscanf(s.c_str(), "%dp%d%n", &a, &b, &n) == 2 && n == len) {
    if (a < 16 || a > 8192) return false;
    f = {widthForHeight(a), a, b};
    matched = true;
  }
  n = -1;
  if (!matched && std::sscanf(s.c_str(), "%dx%d@%d%n", &a, &b, &c, &n) == 3 && n == len) {
    f = {a, b, c};
    matched = true;
  }
  n = -1;
  if (!matched && std::sscanf(s.c_str(), "%dx%dp%d%n", &a, &b, &c, &n) == 3 && n == len) {
    f = {a, b, c};
    matched = true;
  }
  n = -1;
  if (!matched && std::sscanf(s.c_str(), "%dx%d/%d%n", &a, &b, &c, &n) == 3 && n == len) {
    f = {a, b, c};
    matched = true;
  }
  if (!matched || !validate(f)) return false;
  out = f;
  return true;
}

std::string MireFormatState::toConfigValue(const MireFormat& f) {
  return std::to_string(f.width) + "x" + std::to_string(f.height) + "/" + std::to_string(f.fps);
}

bool MireFormatState::remember(const MireFormat& f) {
  if (!validate(f)) return false;
  const bool changed = f != format_;
  format_ = f;
  return changed;
}

bool MireFormatState::applyConfigValue(const std::string& text) {
  MireFormat f;
  if (!parseConfigValue(text, f)) return false;
  remember(f);
  return true;
}

MireFormat MireFormatState::formatForCapture(int w, int h, int fps, int cropX, int cropY, int cropW,
                                             int cropH, int defaultFps) const {
  int width = w > 0 ? w : format_.width;
  int height = h > 0 ? h : format_.height;
  const int rate = fps > 0 ? fps : (format_.fps > 0 ? format_.fps : defaultFps);
  if (width > 0 && height > 0 && (cropX || cropY || cropW || cropH)) {
    const CropRect r = cropRectangle(width, height, cropX, cropY, cropW, cropH);
    if (r.width > 0 && r.height > 0) {
      width = r.width;
      height = r.height;
    }
  }
  return {width, height, rate};
}

}  // namespace core_capture
