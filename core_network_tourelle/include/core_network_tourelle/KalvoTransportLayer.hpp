#pragma once
// Moves turret frames over a raw serial line or a UDP socket. One receive thread per layer
// reassembles frames (one buffer for the serial line, one per UDP peer) and hands them to the
// owner's callback; sends run on the caller's thread.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core_network_tourelle/KalvoTransportFrameCodec.hpp"
#include "core_network_tourelle/link_log.hpp"

enum class TransportMode { Serial = 0, Udp = 1 };

struct SockAddrInHash {
  size_t operator()(const sockaddr_in& a) const;
};
struct SockAddrInEqual {
  bool operator()(const sockaddr_in& a, const sockaddr_in& b) const;
};

class KalvoTransportLayer {
 public:
  using Clock = std::chrono::steady_clock;
  using FrameCallback = std::function<void(const KalvoTransportRxFrame&)>;
  using ByteCountCallback = std::function<void(size_t)>;

  struct UdpPeerState {
    Clock::time_point last_seen{};
    KalvoFrameReceiver rx;
  };

  static constexpr size_t kRxBufferBound = 262144;
  static constexpr size_t kOversizedTailKept = 1024;
  static constexpr int kPeerExpirySeconds = 30;
  // Bound on learned UDP peers: a flood of senders cannot grow the table without limit.
  static constexpr size_t kMaxUdpPeers = 16;

  KalvoTransportLayer();
  // logName: the logger of this layer's lines (the owner may qualify it, e.g. with its own
  // name, so that several links in one process can be told apart).
  explicit KalvoTransportLayer(std::string logName);
  ~KalvoTransportLayer();
  KalvoTransportLayer(const KalvoTransportLayer&) = delete;
  KalvoTransportLayer& operator=(const KalvoTransportLayer&) = delete;

  void configure(TransportMode mode, const std::string& address, int32_t port);
  // UDP senders accepted as peers: only datagrams from these addresses (port 0 = any port) are
  // parsed, and only they receive the turret traffic. An empty list accepts no sender.
  void setAllowedPeers(std::vector<sockaddr_in> peers);
  bool openTransport();
  void closeTransport();

  bool sendPayload(const std::vector<uint8_t>& payload, KalvoFrameVariant variant,
                   bool advertiseExtended);
  bool sendPayloadToPeer(const std::vector<uint8_t>& payload, KalvoFrameVariant variant,
                         bool advertiseExtended, const sockaddr_in& peer);
  bool sendPayloadToPeers(const std::vector<uint8_t>& payload, KalvoFrameVariant variant,
                          bool advertiseExtended, const std::vector<sockaddr_in>& peers);

  std::vector<KalvoDecodedFrame> parseFramesFromBuffer(std::vector<uint8_t>& buffer);
  void notifyRxBytes(size_t count);

  void setFrameCallback(FrameCallback callback);
  void setByteCountCallback(ByteCountCallback callback);
  void setVerbose(bool verbose) { verbose_ = verbose; }
  bool isConnected() const { return connected_; }
  // Whether the last serial opening failed because the device node does not exist.
  bool serialDeviceAbsent() const { return serial_absent_; }
  TransportMode mode() const;
  // Local port of the UDP socket (useful when bound to port 0); 0 when closed.
  uint16_t boundUdpPort() const;
  size_t peerCount() const;

  // Time source of peer expiry; tests replace it.
  void setClock(std::function<Clock::time_point()> clock);

  // Bounds a receive buffer as the transport does (exposed for the owner's simulation buffer).
  static bool trimRxBuffer(std::vector<uint8_t>& buffer,
                           const char* logName = "KalvoTransportLayer");
  static bool trimRxBuffer(KalvoFrameReceiver& receiver, const char* logName);

  const std::string& logName() const { return log_name_; }

 private:
  bool openSerial();
  bool configureSerialPort(int fd);
  bool openUDP();
  void closeSerialFdLocked();
  bool tryReconnectSerial();
  bool writeAllSerial(const std::vector<uint8_t>& frame);
  bool sendFrameToAllKnownPeers(const std::vector<uint8_t>& frame);
  bool sendFrameToPeerLocked(const std::vector<uint8_t>& frame, const sockaddr_in& peer);
  bool sendFrameToPeersLocked(const std::vector<uint8_t>& frame,
                              const std::vector<sockaddr_in>& peers);
  std::vector<uint8_t> readRaw();
  std::vector<KalvoTransportRxFrame> readUdpFrames();
  void cleanupStaleClients();
  bool isAllowedPeerLocked(const sockaddr_in& peer) const;
  void markSerialLost();
  void reportSerialOpenFailure(turret_link::LogLevel level, const std::string& text);
  void pause(std::chrono::milliseconds duration);
  void rxThreadMain();
  Clock::time_point now() const;
  const char* logger() const { return log_name_.c_str(); }

  const std::string log_name_;
  TransportMode mode_{TransportMode::Serial};
  std::string address_;
  int32_t port_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> verbose_{false};
  int serial_fd_{-1};
  int socket_fd_{-1};
  std::unordered_map<sockaddr_in, UdpPeerState, SockAddrInHash, SockAddrInEqual> peers_;
  std::vector<sockaddr_in> allowed_peers_;
  KalvoFrameReceiver serial_rx_;
  FrameCallback frame_callback_;
  ByteCountCallback byte_count_callback_;
  std::mutex callback_mutex_;
  std::thread rx_thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> serial_absent_{false};
  mutable std::mutex transport_mutex_;
  std::function<Clock::time_point()> clock_;

  // Hang-up back-off: a line that drops again right after it was reopened (a device stuck in
  // hang-up) waits longer each time instead of cycling every 500 ms.
  Clock::time_point serial_opened_at_{};
  std::chrono::milliseconds serial_backoff_{500};
  Clock::time_point last_rejected_log_{};
  // Last serial opening failure logged; used by the opening thread only (the constructor's or
  // the owner's before the receive thread starts, then the receive thread).
  std::string serial_open_failure_;
  bool explicit_open_ = false;  // within openTransport(), same thread rules
};
