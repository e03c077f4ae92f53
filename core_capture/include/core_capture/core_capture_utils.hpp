#pragma once
// Small helpers of the capture node: the scoped timer of its performance traces and the crop
// text parser.

#include <chrono>
#include <cstdint>
#include <string>

#include "rclcpp/logger.hpp"

namespace core_capture {

class ScopedTimer {
 public:
  ScopedTimer(const char* name, const rclcpp::Logger& logger, int64_t thresholdMs, bool enabled)
      : name_(name),
        logger_(logger),
        start_(std::chrono::steady_clock::now()),
        thresholdMs_(thresholdMs),
        enabled_(enabled) {}
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  const char* name_;
  rclcpp::Logger logger_;
  std::chrono::steady_clock::time_point start_;
  int64_t thresholdMs_;
  bool enabled_;
};

struct CropRect {
  int32_t left = 0, top = 0, width = 0, height = 0;
};
// The crop of a W x H picture: left and top made even, width and height defaulted to what is
// available, at least 2, at most what is available, made even. Width or height may come out
// below 2 when the crop starts at or past the far edge.
CropRect cropRectangle(int32_t W, int32_t H, int32_t cropX, int32_t cropY, int32_t cropW,
                       int32_t cropH);

// "[x,y,w,h]" and its relaxed spellings ("10x20x640x480", "10;20;640;480") into four values.
bool parseCropQuadruplet(const std::string& text, int32_t& x, int32_t& y, int32_t& w, int32_t& h);

}  // namespace core_capture
