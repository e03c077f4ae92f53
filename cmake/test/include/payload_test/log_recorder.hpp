// Test support: records the process's ROS log lines while it lives, each with its logger and the
// thread that wrote it; the lines still reach the console. rcutils has one process-wide output
// handler: recorders nest, every live recorder gets the lines, and the innermost is current().
// Header only; the test links rclcpp.
#ifndef PAYLOAD_TEST__LOG_RECORDER_HPP_
#define PAYLOAD_TEST__LOG_RECORDER_HPP_

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rclcpp/logging.hpp"
#include "rcutils/logging.h"

namespace payload_test {

class LogRecorder {
 public:
  /// With a `logger` name, only that logger's lines are kept.
  explicit LogRecorder(std::string logger = {}) : logger_(std::move(logger)) {
    // The first log call sets rcutils up; the handler installed before it would be replaced.
    RCLCPP_DEBUG(rclcpp::get_logger("log_recorder"), "logging ready");
    std::lock_guard<std::mutex> lock(mutex());
    previousHandler_ = rcutils_logging_get_output_handler();
    outer_ = innermost();
    innermost() = this;
    rcutils_logging_set_output_handler(&LogRecorder::handler);
  }
  virtual ~LogRecorder() {
    std::lock_guard<std::mutex> lock(mutex());
    rcutils_logging_set_output_handler(previousHandler_);
    // Recorders end in the reverse order of their start (they live in scopes).
    innermost() = outer_;
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  /// The innermost live recorder, or null.
  static LogRecorder* current() {
    std::lock_guard<std::mutex> lock(mutex());
    return innermost();
  }

  /// Lines (as lines() gives them) holding `text`.
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) {
      n += line.find(text) != std::string::npos;
    }
    return n;
  }
  /// Lines of `logger` whose text holds `text`.
  std::size_t countFrom(const std::string& logger, const std::string& text) const {
    return countWhere([&](const Entry& entry) { return entry.logger == logger; }, text);
  }
  /// Lines of `severity` (an RCUTILS_LOG_SEVERITY_*), of `logger` unless it is empty, whose text
  /// holds `text`.
  std::size_t countAt(int severity, const std::string& logger, const std::string& text) const {
    return countWhere(
        [&](const Entry& entry) {
          return entry.severity == severity && (logger.empty() || entry.logger == logger);
        },
        text);
  }
  /// Lines of `severity` or above whose text holds `text`.
  std::size_t countAtLeast(int severity, const std::string& text) const {
    return countWhere([&](const Entry& entry) { return entry.severity >= severity; }, text);
  }
  bool has(const std::string& text) const { return count(text) > 0; }
  /// Lines starting with `prefix`.
  bool hasLineStarting(const std::string& prefix) const {
    for (const auto& line : lines()) {
      if (line.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }
  /// Each line as "<logger>: <text>", or its text alone when one logger is recorded.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) {
      out.push_back(logger_.empty() ? entry.logger + ": " + entry.text : entry.text);
    }
    return out;
  }
  /// The text of each line, without its logger.
  std::vector<std::string> texts() const { return textsOf(nullptr); }
  /// The text of the lines the calling thread wrote: what a call made from the test wrote,
  /// without what a node's own threads (timers, executors) logged meanwhile.
  std::vector<std::string> textsOnThisThread() const {
    const std::thread::id self = std::this_thread::get_id();
    return textsOf(&self);
  }
  /// The lines holding `text`, one a line: for a failure message.
  std::string matching(const std::string& text) const {
    std::string out;
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) {
        out += line + "\n";
      }
    }
    return out;
  }
  std::string all() const { return matching(""); }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    entries_.clear();
  }

 private:
  struct Entry {
    std::string logger;
    std::string text;
    int severity;
    std::thread::id thread;
  };

  template <typename Keep>
  std::size_t countWhere(Keep keep, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex());
    std::size_t n = 0;
    for (const auto& entry : entries_) {
      n += keep(entry) && entry.text.find(text) != std::string::npos;
    }
    return n;
  }

  std::vector<std::string> textsOf(const std::thread::id* thread) const {
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<std::string> out;
    for (const auto& entry : entries_) {
      if (!thread || entry.thread == *thread) {
        out.push_back(entry.text);
      }
    }
    return out;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static LogRecorder*& innermost() {
    static LogRecorder* a = nullptr;
    return a;
  }
  static void handler(const rcutils_log_location_t* location, int severity, const char* name,
                      rcutils_time_point_value_t timestamp, const char* format, va_list* args) {
    va_list copy;
    va_copy(copy, *args);
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    {
      const std::string logger = name ? name : "";
      std::lock_guard<std::mutex> lock(mutex());
      for (LogRecorder* r = innermost(); r != nullptr; r = r->outer_) {
        if (r->logger_.empty() || r->logger_ == logger) {
          r->entries_.push_back({logger, buffer, severity, std::this_thread::get_id()});
        }
      }
    }
    rcutils_logging_console_output_handler(location, severity, name, timestamp, format, args);
  }

  std::string logger_;
  std::vector<Entry> entries_;
  LogRecorder* outer_ = nullptr;
  rcutils_logging_output_handler_t previousHandler_ = nullptr;
};

}  // namespace payload_test

#endif  // PAYLOAD_TEST__LOG_RECORDER_HPP_
