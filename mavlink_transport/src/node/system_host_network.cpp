/*
 * Always throws std::runtime_error, so callers get an exception and never a host network source.
 */
#include <stdexcept>

#include "mavlink_transport/mav_transport_node.hpp"

namespace mavlink_transport
{

std::unique_ptr<HostNetworkSource> makeSystemHostNetworkSource(node_utility::ConfigurableNode&)
{
  throw std::runtime_error("system utility not wired yet");
}

}  // namespace mavlink_transport
