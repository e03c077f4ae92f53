/*
 * Writes one-line trace records to stderr when tracing is switched on by a runtime flag or by an
 * environment variable. Each record passes through the on/off check first, is then built
 * completely in memory, and is written last under a lock of its own. The flag is guarded by a
 * separate mutex, which the check releases before the write lock is taken.
 */
#include "ketro_plugin/Trace.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>

namespace ketro_plugin {
namespace trace {

namespace {

std::mutex& writeMutex() {
  static std::mutex* mutex = new std::mutex;  // outlives static destructors that still trace
  return *mutex;
}

// Turns line breaks and tabs into spaces so that a record stays on one line: "a\nb" becomes "a b".
void appendFlattened(std::string& out, const std::string& text) {
  for (char c : text) out.push_back(c == '\n' || c == '\t' || c == '\r' ? ' ' : c);
}

}  // namespace

std::mutex& configMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Hands out a bare reference, so hold configMutex() around any read or write, as enabled() does.
bool& runtimeConfig() {
  static bool* value = new bool(false);
  return *value;
}

// Null and empty count as off. The match with the off words is exact, so other text such as "1" or
// "yes" is on.
bool isOnValue(const char* value) {
  if (value == nullptr || *value == '\0') return false;
  static const char* const kOff[] = {"0", "false", "FALSE", "off", "OFF", "no", "NO"};
  for (const char* off : kOff) {
    if (std::strcmp(value, off) == 0) return false;
  }
  return true;
}

bool enabled() {
  // std::mutex is not recursive: a thread that already holds configMutex() must not call enabled()
  // or line().
  std::lock_guard<std::mutex> lock(configMutex());
  if (runtimeConfig()) return true;
  return isOnValue(std::getenv("KETRO_INIT_TRACE"));
}

void line(const std::string& component, const std::string& event, const std::string& detail) {
  try {
    if (!enabled()) return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[8];
    // Zero-padded to three digits, so 7 ms gives ".007Z" and 567 ms gives ".567Z".
    std::snprintf(fraction, sizeof fraction, ".%03ldZ", millis);
    std::ostringstream tid;
    tid << std::this_thread::get_id();

    std::string text = "[KetroTrace] ts=";
    text += stamp;
    text += fraction;
    text += " pid=" + std::to_string(static_cast<long>(::getpid()));
    text += " tid=" + tid.str();
    text += " component=";
    appendFlattened(text, component);
    text += " event=";
    appendFlattened(text, event);
    // Detail comes last because values are not quoted: its spaces can run on to the end of the
    // line.
    if (!detail.empty()) {
      text += " detail=";
      appendFlattened(text, detail);
    }
    text += '\n';
    std::lock_guard<std::mutex> lock(writeMutex());
    // One write of the finished text under the lock keeps records of different threads from
    // mixing.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Tracing is diagnostics: a failure to format or lock never reaches the caller.
  }
}

}  // namespace trace
}  // namespace ketro_plugin
