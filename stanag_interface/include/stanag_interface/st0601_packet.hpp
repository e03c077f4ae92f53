// The MISB ST 0601 UAS Datalink Local Set packet of one picture.
#pragma once

#include <cstdint>
#include <vector>

#include "stanag_interface/domain.hpp"
#include "tagweave/KLVNode.hpp"

namespace stanag_interface::packet {

// The complete packet (universal key, length, items, checksum) from the picture's platform state
// and its VMTI local set. Values the standard cannot carry are left to the KLV layer's encoding;
// nothing here throws on data.
std::vector<std::uint8_t> buildSt0601Packet(const domain::PlatformState& state, const KLVSet& vmti);

// The packet of a test card (a picture drawn while the camera's video is missing): its time, the
// platform's designation and the camera it stands for, and no angle, field of view, geometry,
// range or target, none of which the picture shows.
std::vector<std::uint8_t> buildTestCardPacket(const domain::PlatformState& state);

}  // namespace stanag_interface::packet
