// One MAVLink link behind a medium-independent interface, and the factory that builds it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mavlink/mavlink_codec.h"
#include "mavlink_transport/transport_config.hpp"

namespace mavlink_transport {

using LogCallback = std::function<void(const std::string&)>;
using FrameCallback = std::function<void(const mavlink_message_t&)>;
using ConnectionTimeoutCallback = std::function<void(const std::string&)>;

class MavlinkTransport {
 public:
  virtual ~MavlinkTransport() = default;
  // Opens the link and starts its receive, send and statistics threads; an open that fails
  // throws std::runtime_error and leaves the link stopped.
  virtual void start() = 0;
  // Stops the threads and closes the link; queued frames are discarded. Safe in any state.
  virtual void stop() = 0;
  // Queues one finalized frame; never waits for the medium. Dropped while stopped.
  virtual void send(const mavlink_message_t& frame) = 0;
  // Receives every good frame on the receive thread.
  virtual void setCallback(FrameCallback callback) = 0;
  // Receives the connection time-out message, on a link thread.
  virtual void setConnectionTimeoutCallback(ConnectionTimeoutCallback callback) = 0;
  virtual const TransportConfig& config() const = 0;
  // Receives the lines an operator must see (peers dropped, frames or keys refused); without it
  // they go to the log callback.
  virtual void setWarningCallback(LogCallback callback) = 0;
  // Replaces the accepted systems (accepted_source_systems of the settings) while running.
  virtual void setAcceptedSystems(const std::vector<uint8_t>& systems) = 0;
};

// UDP, serial, TCP client (tcp_mode 1) or TCP server; throws std::runtime_error
// "Unsupported TransportType" for any other type. The link is not started.
std::unique_ptr<MavlinkTransport> createMavlinkTransport(const TransportConfig& config,
                                                         LogCallback log);

}  // namespace mavlink_transport
