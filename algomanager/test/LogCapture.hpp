// Collects every log line while installed (rcutils has one process-wide handler).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rcutils/logging.h"

namespace algo_test {

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();
    previous_ = rcutils_logging_get_output_handler();
    rcutils_logging_set_output_handler(&LogCapture::handle);
  }
  ~LogCapture() { rcutils_logging_set_output_handler(previous_); }
  static std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<std::string> out;
    out.reserve(lines().size());
    for (const auto& line : lines()) out.push_back(line.second);
    return out;
  }
  // The lines the calling thread wrote: what a call made from the test wrote, without what the
  // node's own threads (timers, executors) logged meanwhile.
  static std::vector<std::string> takenOnThisThread() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.first == self) out.push_back(line.second);
    }
    return out;
  }
  static bool contains(const std::string& text) {
    for (const std::string& line : taken()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void handle(const rcutils_log_location_t*, int, const char*, rcutils_time_point_value_t, const char* format,
                     va_list* args) {
    char buffer[4096];
    va_list copy;
    va_copy(copy, *args);
    std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    std::lock_guard<std::mutex> lock(mutex());
    lines().emplace_back(std::this_thread::get_id(), buffer);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<std::thread::id, std::string>>& lines() {
    static std::vector<std::pair<std::thread::id, std::string>> l;
    return l;
  }
  rcutils_logging_output_handler_t previous_ = nullptr;
};

}  // namespace algo_test
