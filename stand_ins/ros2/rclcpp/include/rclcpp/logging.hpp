// Logging macros with the names and forms of rclcpp's (plain, once, expression, skip-first,
// throttled, stream). Output goes through rcutils so its console format and levels apply.
#ifndef RCLCPP__LOGGING_HPP_
#define RCLCPP__LOGGING_HPP_

#include <atomic>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>

#include "rcutils/logging.h"
#include "rclcpp/clock.hpp"
#include "rclcpp/logger.hpp"

namespace rclcpp {
namespace detail {

/// True once rcutils logging is initialised and this layer's output handler installed.
extern std::atomic<bool> logging_initialized;
// Reached from ensure_logging_initialized() whenever the flag still reads false, so several
// threads can enter it at once during their first log lines.
void initialize_logging();

/// A flag test once initialised: the check that runs for every line, below the level included.
inline void ensure_logging_initialized() {
  // The acquire load pairs with a release store of the flag: a thread that reads true then also
  // sees whatever was written before that store. A relaxed load would lose this guarantee.
  if (!logging_initialized.load(std::memory_order_acquire)) {
    initialize_logging();
  }
}

/// Formats and emits one record when the logger is enabled for the severity.
void log_printf(int severity, const char* logger_name, const char* file, const char* function,
                size_t line, const char* format, ...) __attribute__((format(printf, 6, 7)));

// Takes finished text instead of a format and arguments, so the stream macros never have to pass
// streamed content, which may contain percent signs, as a printf format.
void log_string(int severity, const char* logger_name, const char* file, const char* function,
                size_t line, const std::string& text);

// Both macro bodies below call this before anything else that touches logging, which is why no
// call site needs its own setup step. Initialisation comes first so that the level query is not
// made before it.
inline bool logger_enabled(int severity, const char* logger_name) {
  ensure_logging_initialized();
  return rcutils_logging_logger_is_enabled_for(logger_name, severity);
}

/// True at most once per `period_ms` for one call site (thread-safe). `now` reads the clock
/// in nanoseconds; it is read after the last time taken: a time read before another thread's
/// turn would be older than the one that thread stored, look like a clock set back, and let the
/// message out twice.
template <typename Now>
inline bool throttle_allows(std::atomic<int64_t>& last_ns, Now&& now, int64_t period_ms) {
  // Serves twice: as the start of the period in the elapsed-time test and as the expected value of
  // the exchange at the end. Loading it again in between would defeat the detection of another
  // thread's turn.
  int64_t last = last_ns.load(std::memory_order_acquire);
  const int64_t now_ns = now();
  // Converts milliseconds to the clock's nanoseconds, so 500 becomes 500000000. With a period of
  // zero or less the elapsed-time test can never hold, and time alone then suppresses nothing.
  const int64_t period_ns = period_ms * 1000000LL;
  // A clock set back (an NTP correction of the system time) starts a new period at once rather
  // than silencing the message until the clock is back where it was.
  if (last != std::numeric_limits<int64_t>::min() && now_ns >= last && now_ns - last < period_ns) {
    // With last at 10.0 s and a period of 1000 ms, a call at 10.4 s ends here, while one at 11.0 s
    // passes because the comparison is strict. last_ns stays untouched, so suppressed calls do not
    // prolong the period. The minimum value means "never logged"; testing for it first also keeps
    // it out of the subtraction, which could overflow.
    return false;
  }
  // Threads that loaded the same last compete here: the first to store its time gets true, and the
  // others find a changed value, get false and drop their message. The strong form matters because
  // there is no retry loop; a spurious failure of the weak form would lose a message that was due.
  return last_ns.compare_exchange_strong(last, now_ns, std::memory_order_acq_rel,
                                         std::memory_order_acquire);
}

// Hands the same object back by reference, so no clock is copied. Being a template, it accepts
// whatever the caller wrote and can reject a wrong type with a readable message.
template <typename T>
inline const ::rclcpp::Clock& check_clock(const T& clock) {
  // Holds for rclcpp::Clock itself and for classes derived from it. A shared pointer to a clock
  // fails, so callers dereference it, as in *node->get_clock().
  static_assert(std::is_base_of<::rclcpp::Clock, T>::value,
                "Second argument to throttled logging macros must be an rclcpp::Clock");
  return clock;
}

}  // namespace detail
}  // namespace rclcpp

// The logger expression is evaluated once, and binding it to auto&& keeps a temporary logger alive
// until the record is emitted, which the pointer from get_name() relies on. The level is tested
// before the condition, so a disabled line neither runs the condition nor uses up its once,
// skip-first or throttle state. Format arguments are evaluated only when both tests pass. The
// do/while (0) wrapper makes the expansion a single statement, usable in an unbraced if/else.
#define RCLCPP_LOG_IMPL_(severity, condition, logger, ...)                                      \
  do {                                                                                          \
    auto&& rclcpp_log_logger_ = (logger);                                                       \
    static_assert(                                                                              \
        std::is_same<std::decay_t<decltype(rclcpp_log_logger_)>, ::rclcpp::Logger>::value,      \
        "First argument to logging macros must be an rclcpp::Logger");                          \
    if (::rclcpp::detail::logger_enabled(severity, rclcpp_log_logger_.get_name()) &&            \
        (condition)) {                                                                          \
      ::rclcpp::detail::log_printf(severity, rclcpp_log_logger_.get_name(), __FILE__, __func__, \
                                   __LINE__, __VA_ARGS__);                                      \
    }                                                                                           \
  } while (0)

// Same order of tests as the printf form, with the string stream built only after both pass, so a
// suppressed line costs no formatting. stream_arg is pasted without parentheses so that a chain
// such as "x=" << x works; an argument using an operator that binds more loosely than <<, such as
// ?:, needs its own parentheses.
#define RCLCPP_LOG_STREAM_IMPL_(severity, condition, logger, stream_arg)                        \
  do {                                                                                          \
    auto&& rclcpp_log_logger_ = (logger);                                                       \
    static_assert(                                                                              \
        std::is_same<std::decay_t<decltype(rclcpp_log_logger_)>, ::rclcpp::Logger>::value,      \
        "First argument to logging macros must be an rclcpp::Logger");                          \
    if (::rclcpp::detail::logger_enabled(severity, rclcpp_log_logger_.get_name()) &&            \
        (condition)) {                                                                          \
      std::stringstream rclcpp_stream_ss_;                                                      \
      rclcpp_stream_ss_ << stream_arg;                                                          \
      ::rclcpp::detail::log_string(severity, rclcpp_log_logger_.get_name(), __FILE__, __func__, \
                                   __LINE__, rclcpp_stream_ss_.str());                          \
    }                                                                                           \
  } while (0)

// Each expansion creates its own lambda and therefore its own static flag, shared by every thread
// and every logger passing through that call site. exchange() returns the old value and sets the
// flag in one step, so exactly one caller sees false and gets true from the negation.
#define RCLCPP_ONCE_COND_()                            \
  ([]() {                                              \
    static std::atomic<bool> rclcpp_once_done_{false}; \
    return !rclcpp_once_done_.exchange(true);          \
  }())

// Uses the same exchange as the once condition but without the negation: the first evaluation
// returns the old false, and later ones return true.
#define RCLCPP_SKIPFIRST_COND_()                        \
  ([]() {                                               \
    static std::atomic<bool> rclcpp_first_done_{false}; \
    return rclcpp_first_done_.exchange(true);           \
  }())

// Starting from the minimum value lets the first call through whatever the clock reads, zero
// included. The lambdas capture by reference because the clock expression may name locals of the
// caller, and it is evaluated only when throttle_allows() asks for the time. duration is in
// milliseconds and the cast drops fractions, so 0.5 becomes 0. The stored time belongs to the call
// site, so objects running the same line share one period.
#define RCLCPP_THROTTLE_COND_(clock, duration)                                        \
  ([&]() {                                                                            \
    static std::atomic<int64_t> rclcpp_last_ns_{std::numeric_limits<int64_t>::min()}; \
    return ::rclcpp::detail::throttle_allows(                                         \
        rclcpp_last_ns_,                                                              \
        [&]() { return ::rclcpp::detail::check_clock(clock).now().nanoseconds(); },   \
        static_cast<int64_t>(duration));                                              \
  }())

// The constant true leaves the logger's level as the only filter.
#define RCLCPP_DEBUG(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_DEBUG, true, logger, __VA_ARGS__)
// While debug is disabled the flag is not consumed, so the message can still appear once if the
// level is lowered later.
#define RCLCPP_DEBUG_ONCE(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_ONCE_COND_(), logger, __VA_ARGS__)
// The expression runs only when the severity is enabled, so it should not carry side effects the
// program depends on.
#define RCLCPP_DEBUG_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_DEBUG, (expression), logger, __VA_ARGS__)
// The skipped call is the first one made while the severity is enabled; calls made below the level
// do not count.
#define RCLCPP_DEBUG_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_SKIPFIRST_COND_(), logger, __VA_ARGS__)
#define RCLCPP_DEBUG_THROTTLE(logger, clock, duration, ...)                                    \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_THROTTLE_COND_(clock, duration), logger, \
                   __VA_ARGS__)
// The throttle is tested first, so skip-first drops the first message the throttle lets through,
// not merely the first call. With a 1000 ms period and calls every 100 ms from t = 0, the call at
// 0 passes the throttle and is skipped, and the first output comes at 1000 ms.
#define RCLCPP_DEBUG_SKIPFIRST_THROTTLE(logger, clock, duration, ...)                          \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_DEBUG,                                                 \
                   RCLCPP_THROTTLE_COND_(clock, duration) && RCLCPP_SKIPFIRST_COND_(), logger, \
                   __VA_ARGS__)
// stream_arg is a single macro parameter, so a comma outside parentheses, as in a template
// argument list, would split it and break the expansion.
#define RCLCPP_DEBUG_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_DEBUG, true, logger, stream_arg)
#define RCLCPP_DEBUG_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_ONCE_COND_(), logger, stream_arg)
#define RCLCPP_DEBUG_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_DEBUG, (expression), logger, stream_arg)
#define RCLCPP_DEBUG_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_SKIPFIRST_COND_(), logger, stream_arg)
#define RCLCPP_DEBUG_STREAM_THROTTLE(logger, clock, duration, stream_arg)                     \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_DEBUG, RCLCPP_THROTTLE_COND_(clock, duration), \
                          logger, stream_arg)

// This block and the three after it repeat the DEBUG forms with only the severity constant
// changed, so a change to one form has to be made in all five.
#define RCLCPP_INFO(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_INFO, true, logger, __VA_ARGS__)
#define RCLCPP_INFO_ONCE(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_INFO, RCLCPP_ONCE_COND_(), logger, __VA_ARGS__)
#define RCLCPP_INFO_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_INFO, (expression), logger, __VA_ARGS__)
#define RCLCPP_INFO_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_INFO, RCLCPP_SKIPFIRST_COND_(), logger, __VA_ARGS__)
// The level test precedes the throttle, so a suppressed severity does not even read the clock.
#define RCLCPP_INFO_THROTTLE(logger, clock, duration, ...)                                    \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_INFO, RCLCPP_THROTTLE_COND_(clock, duration), logger, \
                   __VA_ARGS__)
#define RCLCPP_INFO_SKIPFIRST_THROTTLE(logger, clock, duration, ...)                           \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_INFO,                                                  \
                   RCLCPP_THROTTLE_COND_(clock, duration) && RCLCPP_SKIPFIRST_COND_(), logger, \
                   __VA_ARGS__)
#define RCLCPP_INFO_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_INFO, true, logger, stream_arg)
#define RCLCPP_INFO_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_INFO, RCLCPP_ONCE_COND_(), logger, stream_arg)
#define RCLCPP_INFO_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_INFO, (expression), logger, stream_arg)
#define RCLCPP_INFO_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_INFO, RCLCPP_SKIPFIRST_COND_(), logger, stream_arg)
#define RCLCPP_INFO_STREAM_THROTTLE(logger, clock, duration, stream_arg)                     \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_INFO, RCLCPP_THROTTLE_COND_(clock, duration), \
                          logger, stream_arg)

// The once, skip-first and throttle state sits in the expansion, not in the logger, so two
// identical lines in different places are limited independently.
#define RCLCPP_WARN(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_WARN, true, logger, __VA_ARGS__)
#define RCLCPP_WARN_ONCE(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_WARN, RCLCPP_ONCE_COND_(), logger, __VA_ARGS__)
#define RCLCPP_WARN_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_WARN, (expression), logger, __VA_ARGS__)
#define RCLCPP_WARN_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_WARN, RCLCPP_SKIPFIRST_COND_(), logger, __VA_ARGS__)
#define RCLCPP_WARN_THROTTLE(logger, clock, duration, ...)                                    \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_WARN, RCLCPP_THROTTLE_COND_(clock, duration), logger, \
                   __VA_ARGS__)
#define RCLCPP_WARN_SKIPFIRST_THROTTLE(logger, clock, duration, ...)                           \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_WARN,                                                  \
                   RCLCPP_THROTTLE_COND_(clock, duration) && RCLCPP_SKIPFIRST_COND_(), logger, \
                   __VA_ARGS__)
#define RCLCPP_WARN_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_WARN, true, logger, stream_arg)
#define RCLCPP_WARN_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_WARN, RCLCPP_ONCE_COND_(), logger, stream_arg)
// Neither the expression nor the streamed operands are evaluated when the severity is disabled.
#define RCLCPP_WARN_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_WARN, (expression), logger, stream_arg)
#define RCLCPP_WARN_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_WARN, RCLCPP_SKIPFIRST_COND_(), logger, stream_arg)
#define RCLCPP_WARN_STREAM_THROTTLE(logger, clock, duration, stream_arg)                     \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_WARN, RCLCPP_THROTTLE_COND_(clock, duration), \
                          logger, stream_arg)

#define RCLCPP_ERROR(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_ERROR, true, logger, __VA_ARGS__)
#define RCLCPP_ERROR_ONCE(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_ONCE_COND_(), logger, __VA_ARGS__)
#define RCLCPP_ERROR_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_ERROR, (expression), logger, __VA_ARGS__)
#define RCLCPP_ERROR_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_SKIPFIRST_COND_(), logger, __VA_ARGS__)
// A message held back by the throttle is dropped, not queued, and nothing counts how many were
// lost.
#define RCLCPP_ERROR_THROTTLE(logger, clock, duration, ...)                                    \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_THROTTLE_COND_(clock, duration), logger, \
                   __VA_ARGS__)
#define RCLCPP_ERROR_SKIPFIRST_THROTTLE(logger, clock, duration, ...)                          \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_ERROR,                                                 \
                   RCLCPP_THROTTLE_COND_(clock, duration) && RCLCPP_SKIPFIRST_COND_(), logger, \
                   __VA_ARGS__)
#define RCLCPP_ERROR_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_ERROR, true, logger, stream_arg)
#define RCLCPP_ERROR_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_ONCE_COND_(), logger, stream_arg)
#define RCLCPP_ERROR_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_ERROR, (expression), logger, stream_arg)
#define RCLCPP_ERROR_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_SKIPFIRST_COND_(), logger, stream_arg)
#define RCLCPP_ERROR_STREAM_THROTTLE(logger, clock, duration, stream_arg)                     \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_ERROR, RCLCPP_THROTTLE_COND_(clock, duration), \
                          logger, stream_arg)

// The expansion contains no abort, exit or throw of its own; a caller that has to stop must do so
// itself after the log line.
#define RCLCPP_FATAL(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_FATAL, true, logger, __VA_ARGS__)
#define RCLCPP_FATAL_ONCE(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_ONCE_COND_(), logger, __VA_ARGS__)
#define RCLCPP_FATAL_EXPRESSION(logger, expression, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_FATAL, (expression), logger, __VA_ARGS__)
#define RCLCPP_FATAL_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_SKIPFIRST_COND_(), logger, __VA_ARGS__)
#define RCLCPP_FATAL_THROTTLE(logger, clock, duration, ...)                                    \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_THROTTLE_COND_(clock, duration), logger, \
                   __VA_ARGS__)
#define RCLCPP_FATAL_SKIPFIRST_THROTTLE(logger, clock, duration, ...)                          \
  RCLCPP_LOG_IMPL_(RCUTILS_LOG_SEVERITY_FATAL,                                                 \
                   RCLCPP_THROTTLE_COND_(clock, duration) && RCLCPP_SKIPFIRST_COND_(), logger, \
                   __VA_ARGS__)
#define RCLCPP_FATAL_STREAM(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_FATAL, true, logger, stream_arg)
#define RCLCPP_FATAL_STREAM_ONCE(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_ONCE_COND_(), logger, stream_arg)
#define RCLCPP_FATAL_STREAM_EXPRESSION(logger, expression, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_FATAL, (expression), logger, stream_arg)
#define RCLCPP_FATAL_STREAM_SKIPFIRST(logger, stream_arg) \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_SKIPFIRST_COND_(), logger, stream_arg)
// Streamed operands are evaluated only for the calls the throttle lets through, so costly ones run
// at most once per period at this site.
#define RCLCPP_FATAL_STREAM_THROTTLE(logger, clock, duration, stream_arg)                     \
  RCLCPP_LOG_STREAM_IMPL_(RCUTILS_LOG_SEVERITY_FATAL, RCLCPP_THROTTLE_COND_(clock, duration), \
                          logger, stream_arg)

#endif  // RCLCPP__LOGGING_HPP_
