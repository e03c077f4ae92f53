#include "rclcpp/logging.hpp"

#include <cstdarg>
#include <mutex>

#include "rcutils/error_handling.h"
#include "rclcpp/logger.hpp"
#include "rosout.hpp"

namespace rclcpp {
namespace detail {
namespace {
std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

// Every line goes to "/rosout" when its logger is a node's, and to the console; rcutils' console
// handler is not meant to be entered by several threads at once.
void output_handler(const rcutils_log_location_t* location, int severity, const char* name,
                    rcutils_time_point_value_t timestamp, const char* format, va_list* args) {
  rosout_output(location, severity, name, timestamp, format, args);
  std::lock_guard<std::mutex> lock(output_mutex());
  rcutils_logging_console_output_handler(location, severity, name, timestamp, format, args);
}
}  // namespace

std::atomic<bool> logging_initialized{false};

void initialize_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (rcutils_logging_initialize() != RCUTILS_RET_OK) {
      rcutils_reset_error();
    }
    rcutils_logging_set_output_handler(output_handler);
    logging_initialized.store(true, std::memory_order_release);
  });
}

void log_printf(int severity, const char* logger_name, const char* file, const char* function,
                size_t line, const char* format, ...) {
  ensure_logging_initialized();
  rcutils_log_location_t location{function, file, line};
  va_list args;
  va_start(args, format);
  char buffer[1024];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(buffer, sizeof(buffer), format, copy);
  va_end(copy);
  if (n >= 0 && static_cast<size_t>(n) < sizeof(buffer)) {
    rcutils_log(&location, severity, logger_name, "%s", buffer);
  } else if (n >= 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, args);
    rcutils_log(&location, severity, logger_name, "%s", big.c_str());
  }
  va_end(args);
}

void log_string(int severity, const char* logger_name, const char* file, const char* function,
                size_t line, const std::string& text) {
  ensure_logging_initialized();
  rcutils_log_location_t location{function, file, line};
  rcutils_log(&location, severity, logger_name, "%s", text.c_str());
}

}  // namespace detail

Logger get_logger(const std::string& name) {
  return Logger(name);
}

Logger Logger::get_child(const std::string& suffix) const {
  return get_logger(*name_ + "." + suffix);
}

void Logger::set_level(Level level) {
  detail::ensure_logging_initialized();
  std::lock_guard<std::mutex> lock(detail::output_mutex());
  if (rcutils_logging_set_logger_level(get_name(), static_cast<int>(level)) != RCUTILS_RET_OK) {
    std::string err = rcutils_get_error_string().str;
    rcutils_reset_error();
    throw std::runtime_error("failed to set logger level: " + err);
  }
}

}  // namespace rclcpp
