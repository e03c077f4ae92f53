#pragma once
// Command line of ground_command: options, then one device-128 group as "ITEM key=value...".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_linker/msg/device_message.hpp"

namespace ground_command {

struct Arguments {
  double seconds = 3.0;  // how long to print device values after sending
  std::string inputTopic = "/ground_app/input";
  std::string statusTopic = "/ground_app/status";
  std::optional<std::uint32_t> item;  // absent: only listen
  std::vector<device_linker::msg::DeviceMessage> group;
};

// Parses the arguments after the program name (ROS arguments already removed). On a mistake
// returns nothing and sets `error`.
std::optional<Arguments> parseArguments(const std::vector<std::string>& args, std::string& error);

// One "key=value" (or "key:type=value", type bool, int, double or string) as a device value of
// device 128 and `item`. Without a type: true/false is a bool, a whole decimal or 0x number an
// integer, another number a double, anything else a string.
std::optional<device_linker::msg::DeviceMessage> parseEntry(std::uint32_t item,
                                                            const std::string& text,
                                                            std::string& error);

// "128 0x82 networkIp = \"10.0.0.5\"": one received device value as a line.
std::string describe(const device_linker::msg::DeviceMessage& message);

extern const char* const kUsage;

}  // namespace ground_command
