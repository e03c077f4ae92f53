/*
 * Formats printf-style log lines and hands them to one process-wide sink, or to stderr while none
 * is set. The sink lives in a function-local static behind a mutex. linkLog copies it under the
 * lock and calls the copy after release, so a sink may log or replace itself without deadlock.
 */
#include "core_network_tourelle/link_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace turret_link {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

LogSink& sinkSlot() {
  static LogSink sink;
  return sink;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Fatal:
      return "FATAL";
  }
  return "INFO";
}

}  // namespace

void setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sinkSlot() = std::move(sink);
}

void linkLog(const char* logger, LogLevel level, const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(copy, args);
  const int needed = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  std::string text;
  if (needed < 0) {
    text = format;
  } else if (static_cast<size_t>(needed) < sizeof(small)) {
    text.assign(small, static_cast<size_t>(needed));
  } else {
    // needed leaves out the terminator: 511 characters still fit in small, 512 take 513 bytes
    // here.
    std::vector<char> big(static_cast<size_t>(needed) + 1);
    std::vsnprintf(big.data(), big.size(), format, copy);
    text.assign(big.data(), static_cast<size_t>(needed));
  }
  va_end(copy);

  LogSink sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink) {
    sink(logger, level, text);
  } else {
    std::fprintf(stderr, "[%s] [%s]: %s\n", levelName(level), logger, text.c_str());
  }
}

}  // namespace turret_link
