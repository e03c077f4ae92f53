#pragma once
// The turret link's component node: raw blocs from a device linker are packed into frame
// payloads, framed and written to the turret over a serial line or UDP (or, in simulation, over
// two byte topics to the simulator); frames from the turret come back out as raw blocs.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core_network_tourelle/KalvoLogicalPayload.hpp"
#include "core_network_tourelle/KalvoTransportLayer.hpp"
#include "device_linker/msg/protocol_payload_array.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/timer.hpp"
#include "simulation_interfaces/srv/configure_simulation.hpp"
#include "std_msgs/msg/u_int8_multi_array.hpp"
#include "std_srvs/srv/trigger.hpp"

class CommunicationNode : public node_utility::ConfigurableNode {
 public:
  using Clock = std::chrono::steady_clock;
  using Bloc = std::vector<uint8_t>;
  using BlocArray = device_linker::msg::ProtocolPayloadArray;
  using ByteArray = std_msgs::msg::UInt8MultiArray;
  using ConfigureSimulation = simulation_interfaces::srv::ConfigureSimulation;
  using Trigger = std_srvs::srv::Trigger;

  struct PeerSessionState {
    Clock::time_point last_seen{};
  };

  // A UDP peer that has not sent a valid frame for longer than this gets no more traffic.
  static constexpr std::chrono::seconds kSessionExpiry{30};

  explicit CommunicationNode(const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  ~CommunicationNode() override;

  // Operations of the node, public so that the wiring can be exercised directly.
  void createSubscriptions();
  void createSimulationIo();
  bool configureTransport();
  bool openConfiguredTransport();
  void scheduleTransportReconfigure(const std::string& reason);
  void routeOutgoingPayloads(const std::vector<Bloc>& blocs);
  void routeOutgoingPayloadsToPeers(const std::vector<Bloc>& blocs,
                                    const std::optional<std::vector<sockaddr_in>>& peers);
  void appendEncodedPayloads(const std::vector<Bloc>& blocs, DevicePayloadMode mode,
                             std::vector<std::vector<uint8_t>>& out);
  void sendRawCompatibilityPayload(const std::vector<uint8_t>& bytes);
  void publishSimulationFrame(const std::vector<uint8_t>& payload, KalvoFrameVariant variant);
  void onTransportFrame(const KalvoTransportRxFrame& frame);
  void onSimulationRxPayload(const ByteArray::ConstSharedPtr& message);
  void logRxBytesPerSecond();

  // Diagnostics: the local UDP port (useful with port 0), whether the link is open, whether a
  // reconfiguration worker is running, and the number of live UDP sessions.
  uint16_t boundUdpPort() const { return transport_.boundUdpPort(); }
  bool transportConnected() const { return transport_.isConnected(); }
  bool reconfigureRunning() const { return reconfigure_running_; }
  size_t sessionCount() const;

  // Parses an allow-list entry: "A.B.C.D" (any port) or "A.B.C.D:PORT" (PORT 1..65535).
  static bool parsePeerEntry(const std::string& text, sockaddr_in* out);

 private:
  // Copies of the settings that other threads read (the bound members belong to the thread
  // that sets parameters).
  struct LinkSettings {
    std::string transport_mode;
    std::string address;
    int port{0};
    std::string simulation_tx_topic;
    std::string simulation_rx_topic;
  };

  LinkSettings settings() const;
  bool isUdpMode() const;
  void applyAllowedPeers(const std::vector<std::string>& entries, bool strict);
  std::vector<sockaddr_in> liveSessions();
  void sendGroup(const std::vector<Bloc>& group, DevicePayloadMode mode,
                 const std::optional<std::vector<sockaddr_in>>& peers);
  void sendFramePayload(const std::vector<uint8_t>& payload, KalvoFrameVariant variant,
                        const std::optional<std::vector<sockaddr_in>>& peers);
  void warnIfSendFailed(bool sent);
  void onTxBlocs(const BlocArray::ConstSharedPtr& message);
  void onCompatibilityPayload(const ByteArray::ConstSharedPtr& message);
  void updateVerbose();
  bool debugOn() const;

  // Parameters (bound to the base's settings).
  std::string transport_mode_;
  std::string address_;
  int port_{0};
  std::string topic_tx_blocs_;
  std::string topic_rx_blocs_;
  std::string input_topic_;
  bool enable_extended_advertisement_{false};
  std::vector<std::string> udp_allowed_peers_;

  mutable std::mutex settings_mutex_;
  LinkSettings shared_;
  std::atomic<bool> udp_mode_{false};
  std::atomic<size_t> allowed_peer_count_{0};
  std::atomic<bool> advertise_extended_{false};
  std::atomic<bool> debug_{false};
  std::atomic<bool> debug_verbose_{false};

  std::atomic<bool> simulation_enabled_{false};
  std::atomic<bool> simulation_active_{false};
  std::atomic<bool> reconfigure_running_{false};

  KalvoTransportLayer transport_;
  KalvoLogicalPayloadCodec codec_;

  std::shared_ptr<rclcpp::Publisher<BlocArray>> rx_blocs_pub_;
  std::mutex subscriptions_mutex_;
  rclcpp::Subscription<BlocArray>::SharedPtr tx_blocs_sub_;
  rclcpp::Subscription<ByteArray>::SharedPtr input_sub_;

  // The worker replaces the simulation handles while the executor sends: both take this lock.
  std::mutex simulation_mutex_;
  std::shared_ptr<rclcpp::Publisher<ByteArray>> simulation_tx_pub_;
  rclcpp::Subscription<ByteArray>::SharedPtr simulation_rx_sub_;
  KalvoFrameReceiver simulation_rx_;

  mutable std::mutex session_mutex_;
  std::unordered_map<sockaddr_in, PeerSessionState, SockAddrInHash, SockAddrInEqual> sessions_;

  std::atomic<uint64_t> rx_byte_count_{0};

  // Drops of one kind since the outage that causes them began (a closed link, no UDP session).
  // Only the first drop of an outage and its end are logged: a link left closed by an idle
  // deployment would otherwise log several lines a second.
  class DropCounter {
   public:
    bool firstOfOutage() { return count_.fetch_add(1) == 0; }
    // The number dropped during the outage that ends now; 0 when there was none.
    uint64_t endOutage() { return count_.exchange(0); }

   private:
    std::atomic<uint64_t> count_{0};
  };
  DropCounter unsent_frames_;
  std::atomic<bool> awaiting_absent_device_{false};  // the start-up wait for a serial device
  DropCounter sessionless_blocs_;
  DropCounter sessionless_raw_payloads_;
  Clock::time_point window_start_{};
  rclcpp::TimerBase::SharedPtr bandwidth_timer_;
  rclcpp::TimerBase::SharedPtr absent_device_timer_;  // one check, a bound after start
  // Undecodable payloads come at the peer's rate: one line per interval, with the count of the
  // others.
  static constexpr std::chrono::seconds kDecodeFailureLogInterval{5};
  std::mutex decode_failure_mutex_;
  bool decode_failure_logged_{false};
  Clock::time_point last_decode_failure_log_{};
  uint64_t decode_failures_unlogged_{0};

  rclcpp::Service<Trigger>::SharedPtr open_service_;
  rclcpp::Service<Trigger>::SharedPtr status_service_;
  rclcpp::Service<ConfigureSimulation>::SharedPtr simulation_service_;

  // openConfiguredTransport never runs twice at once (worker, service, constructor).
  std::mutex open_mutex_;
  // The reconfiguration worker is joined, never detached: it uses the node.
  // A request that comes while the worker runs makes it run once more with the newest flags.
  std::mutex worker_mutex_;
  std::thread worker_;
  bool shutting_down_{false};
  std::mutex rerun_mutex_;
  bool rerun_requested_{false};
  std::string rerun_reason_;
  std::atomic<bool> stopping_{false};
};
