// The dialect in one place: its 45 commands, the 12 messages the payload receives and the 38
// status messages it sends, with the numbers that bind the wire. `catalogueMismatches` checks
// the coordinator's registrations and the codec's entry table against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mavlink_manager {

class MavlinkCoordinator;

namespace dialect {

struct CommandRow {
  uint16_t id;
  const char* name;
  uint8_t component;  // 0: any component
};

struct MessageRow {
  uint32_t id;
  const char* name;  // handler or publisher name
  uint8_t length;    // fixed payload length (minimum = maximum)
  uint8_t crcExtra;
  uint8_t component;  // receiving handler's or sending publication's component
};

const std::vector<CommandRow>& commands();
const std::vector<MessageRow>& receivedMessages();
const std::vector<MessageRow>& sentMessages();

// One line per disagreement (empty: the registrations and the codec match the catalogue):
// a missing or extra registration, another name, component, length or CRC extra, or a status
// publisher with a default period.
std::vector<std::string> catalogueMismatches(MavlinkCoordinator& coordinator);

}  // namespace dialect
}  // namespace mavlink_manager
