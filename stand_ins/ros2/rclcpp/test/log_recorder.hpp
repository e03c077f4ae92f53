// Test support: records every log line of the process as "<logger>: <text>" while it lives, or
// only the text of one logger's lines (rcutils has one process-wide output handler); the lines
// still reach the console.
#ifndef RCLCPP_TEST__LOG_RECORDER_HPP_
#define RCLCPP_TEST__LOG_RECORDER_HPP_

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/logging.hpp"
#include "rcutils/logging.h"

namespace payload_test
{

class LogRecorder
{
public:
  /// With a `logger` name, only that logger's lines are kept, each as its text alone.
  explicit LogRecorder(std::string logger = {})
  : logger_(std::move(logger))
  {
    // The first log call sets rcutils up; the handler installed before it would be replaced.
    RCLCPP_DEBUG(rclcpp::get_logger("log_recorder"), "logging ready");
    std::lock_guard<std::mutex> lock(mutex());
    previous() = rcutils_logging_get_output_handler();
    active() = this;
    rcutils_logging_set_output_handler(&LogRecorder::handler);
  }
  ~LogRecorder()
  {
    std::lock_guard<std::mutex> lock(mutex());
    rcutils_logging_set_output_handler(previous());
    active() = nullptr;
  }
  LogRecorder(const LogRecorder &) = delete;
  LogRecorder & operator=(const LogRecorder &) = delete;

  /// Lines holding `text`.
  std::size_t count(const std::string & text) const
  {
    std::lock_guard<std::mutex> lock(mutex());
    std::size_t n = 0;
    for (const auto & line : lines_) {
      n += line.find(text) != std::string::npos;
    }
    return n;
  }
  bool has(const std::string & text) const {return count(text) > 0;}
  /// Lines starting with `prefix`.
  bool hasLineStarting(const std::string & prefix) const
  {
    std::lock_guard<std::mutex> lock(mutex());
    for (const auto & line : lines_) {
      if (line.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> lines() const
  {
    std::lock_guard<std::mutex> lock(mutex());
    return lines_;
  }
  std::string all() const
  {
    std::lock_guard<std::mutex> lock(mutex());
    std::string text;
    for (const auto & line : lines_) {
      text += line + "\n";
    }
    return text;
  }

private:
  static std::mutex & mutex()
  {
    static std::mutex m;
    return m;
  }
  static LogRecorder *& active()
  {
    static LogRecorder * a = nullptr;
    return a;
  }
  static rcutils_logging_output_handler_t & previous()
  {
    static rcutils_logging_output_handler_t p = nullptr;
    return p;
  }
  static void handler(
    const rcutils_log_location_t * location, int severity, const char * name,
    rcutils_time_point_value_t timestamp, const char * format, va_list * args)
  {
    va_list copy;
    va_copy(copy, *args);
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    {
      std::lock_guard<std::mutex> lock(mutex());
      LogRecorder * recorder = active();
      if (recorder && recorder->logger_.empty()) {
        recorder->lines_.push_back(std::string(name ? name : "") + ": " + buffer);
      } else if (recorder && name && recorder->logger_ == name) {
        recorder->lines_.emplace_back(buffer);
      }
    }
    rcutils_logging_console_output_handler(location, severity, name, timestamp, format, args);
  }

  std::string logger_;
  std::vector<std::string> lines_;
};

}  // namespace payload_test

#endif  // RCLCPP_TEST__LOG_RECORDER_HPP_
