// MAVLink over a local serial device, reopened with back-off after any fault or hang-up.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "mavlink_transport/transport/mavlink_transport_base.hpp"
#include "mavlink_transport/transport/utils.hpp"

namespace mavlink_transport::transport {

class SerialTransport : public MavlinkTransportBase {
 public:
  SerialTransport(const TransportConfig& config, LogCallback log);
  ~SerialTransport() override;

  std::string txTargetsSummaryForLog() const override;
  bool isOpen() const;

 protected:
  void openTransport() override;
  void closeTransport() override;
  ssize_t receiveData(uint8_t* buffer, size_t size) override;
  ssize_t sendData(const uint8_t* data, size_t size) override;

 private:
  // All four run under serial_mutex_.
  bool openSerialLocked();
  bool configureSerial(int fd);
  bool ensureSerialOpenLocked();
  void handleSerialFaultLocked(const std::string& reason);

  // Descriptor the calling thread may use, opening the port when due; empty when closed.
  std::shared_ptr<utils::Descriptor> acquire();
  // Fault on the descriptor `used`, unless another thread already replaced it.
  void fault(const std::shared_ptr<utils::Descriptor>& used, const std::string& reason);

  mutable std::mutex serial_mutex_;
  std::shared_ptr<utils::Descriptor> fd_;
  TimePoint next_open_;
  LogGate fault_gate_;
};

}  // namespace mavlink_transport::transport
