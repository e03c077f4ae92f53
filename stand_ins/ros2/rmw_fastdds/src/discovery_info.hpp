#pragma once
// CDR of rmw_dds_common/msg/ParticipantEntitiesInfo (the "ros_discovery_info" sample), written
// and read by hand: it is the only message this layer interprets itself.

#include <cstdint>
#include <string>
#include <vector>

#include "rmw_fastdds/participant.hpp"

namespace rmw_fastdds {

struct ParticipantEntitiesInfo {
  Gid gid;
  std::vector<NodeEntities> nodes;
};

std::vector<uint8_t> encodeParticipantEntitiesInfo(const ParticipantEntitiesInfo& info);
// False on malformed or truncated input (never reads past it).
bool decodeParticipantEntitiesInfo(const std::vector<uint8_t>& cdr, ParticipantEntitiesInfo* info);

}  // namespace rmw_fastdds
