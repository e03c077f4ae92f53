// Structured trace lines of the Siamese tracker on standard error:
//   [KetroTrace] ts=<UTC ms> pid=<pid> tid=<thread> component=<c> event=<e>[ detail=<d>]
// written while the process-wide switch (the last configuration's "misc/trace_enabled") is on,
// or else while the environment variable KETRO_INIT_TRACE holds an "on" value. One switch and
// one writer per process, shared by every instance and thread.
#pragma once

#include <mutex>
#include <string>

namespace ketro_plugin {
namespace trace {

// Guards runtimeConfig().
std::mutex& configMutex();
// The configured switch; read and written under configMutex().
bool& runtimeConfig();

// Whether a line written now would be output (the switch, else the environment, read afresh).
bool enabled();

// One line; line feeds, tabs and carriage returns in the texts become spaces. Never throws.
void line(const std::string& component, const std::string& event, const std::string& detail);

// False for an unset or empty value and exactly "0", "false", "FALSE", "off", "OFF", "no", "NO".
bool isOnValue(const char* value);

}  // namespace trace
}  // namespace ketro_plugin
