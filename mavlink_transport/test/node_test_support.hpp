// Helpers of the transport node tests: a scripted host address, log capture through rcutils, and
// a peer node on "/mavlink/rx" and "/mavlink/tx".
#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mavlink_transport/mav_transport_node.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rcutils/logging.h"

namespace mavlink_transport_test
{

// The host address a test decides, read by the node's system utility in place of the host's
// interfaces (it rescans every second and at each activation).
class ScriptedHost
{
public:
  explicit ScriptedHost(std::string address) : address_(std::move(address)) {}
  void set(const std::string& address)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    address_ = address;
  }
  mavlink_transport::MavTransportNodeEnvironment environment()
  {
    mavlink_transport::MavTransportNodeEnvironment env;
    env.hostInfo = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return node_utility::HostNetworkInfo{address_.empty() ? "none" : "test0 " + address_,
          address_};
      };
    return env;
  }

private:
  std::mutex mutex_;
  std::string address_;
};

// Every line logged through rcutils while an instance lives.
class RosLogCapture
{
public:
  RosLogCapture()
  {
    rclcpp::detail::ensure_logging_initialized();
    previous_ = rcutils_logging_get_output_handler();
    instance() = this;
    rcutils_logging_set_output_handler(&RosLogCapture::handler);
  }
  ~RosLogCapture()
  {
    rcutils_logging_set_output_handler(previous_);
    instance() = nullptr;
  }
  std::vector<std::string> lines() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t count(const std::string& fragment) const
  {
    size_t n = 0;
    for (const std::string& line : lines()) {
      n += line.find(fragment) != std::string::npos;
    }
    return n;
  }
  void clear()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  std::string dump() const
  {
    std::string all;
    for (const std::string& line : lines()) {
      all += line + "\n";
    }
    return all;
  }

private:
  static RosLogCapture*& instance()
  {
    static RosLogCapture* current = nullptr;
    return current;
  }
  static void handler(const rcutils_log_location_t*, int severity, const char* name,
    rcutils_time_point_value_t, const char* format, va_list* args)
  {
    RosLogCapture* self = instance();
    if (!self) {
      return;
    }
    va_list copy;
    va_copy(copy, *args);
    char text[2048];
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    const char* level = severity >= RCUTILS_LOG_SEVERITY_ERROR ? "ERROR" :
      severity >= RCUTILS_LOG_SEVERITY_WARN ? "WARN" : "INFO";
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::string(level) + " [" + (name ? name : "") + "] " + text);
  }

  rcutils_logging_output_handler_t previous_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace mavlink_transport_test
