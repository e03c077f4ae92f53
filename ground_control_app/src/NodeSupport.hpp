#pragma once
// Helpers shared by the GroundControlApp sources.

#include <exception>
#include <memory>
#include <string>

#include "rclcpp/logging.hpp"

// Debug trace of GroundControlApp members: the text is only built while a debug setting is on.
#define GC_DEBUG(text)                                           \
  do {                                                           \
    if (debugEnabled_()) debugLine_(__FILE__, __LINE__, (text)); \
  } while (false)

// The same off the executor, with the debug settings taken when the work was posted.
#define GC_TRACE(flags, text)                                                \
  do {                                                                       \
    if ((flags).on) debugLine_(__FILE__, __LINE__, (text), (flags).verbose); \
  } while (false)

namespace ground_control {

// printf into a string, for log and trace texts with placeholders.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Publishes without letting a failure of the client library reach the executor.
template <typename PublisherT, typename MessageT>
void publishLogged(const rclcpp::Logger& logger, const PublisherT& publisher,
                   std::unique_ptr<MessageT> message) {
  try {
    publisher->publish(std::move(message));
  } catch (const std::exception& e) {
    RCLCPP_ERROR(logger, "publish on %s failed: %s", publisher->get_topic_name(), e.what());
  }
}

// A topic setting the client library refused: logged, then thrown so that the change request
// is refused (or the node not constructed) and the endpoint in use stays.
[[noreturn]] void refuseTopic(const rclcpp::Logger& logger, const char* setting,
                              const std::string& topic, const std::exception& reason);

}  // namespace ground_control
