#pragma once
// Size and rate of the test card: parsed from the `mire_fallback_format` text, derived from the
// capture format and crop, and remembered across runs.

#include <cstdint>
#include <string>

namespace core_capture {

struct MireFormat {
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  bool operator==(const MireFormat& o) const {
    return width == o.width && height == o.height && fps == o.fps;
  }
  bool operator!=(const MireFormat& o) const { return !(*this == o); }
};

class MireFormatState {
 public:
  MireFormatState() : format_{1920, 1080, 30} {}

  static bool validate(const MireFormat& f);
  static bool parseConfigValue(const std::string& text, MireFormat& out);
  static std::string toConfigValue(const MireFormat& f);

  // Invalid: false, nothing stored. Valid: stored; true when it differs from the previous one.
  bool remember(const MireFormat& f);
  bool applyConfigValue(const std::string& text);
  const MireFormat& current() const { return format_; }
  int32_t width() const { return format_.width; }
  int32_t height() const { return format_.height; }
  int32_t fps(int32_t fallback) const { return format_.fps > 0 ? format_.fps : fallback; }
  MireFormat formatForCapture(int w, int h, int fps, int cropX, int cropY, int cropW, int cropH,
                              int defaultFps) const;

 private:
  MireFormat format_;
};

}  // namespace core_capture
