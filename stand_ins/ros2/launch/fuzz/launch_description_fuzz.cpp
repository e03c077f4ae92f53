// Launch descriptions from outside: every mistake is a LaunchFileError naming its line; nothing
// else leaves the reader and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "payload_launch/launch_description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    payload_launch::parseLaunchDescription(text, "/nonexistent/launch/system.yaml");
  } catch (const payload_launch::LaunchFileError&) {}
  return 0;
}
