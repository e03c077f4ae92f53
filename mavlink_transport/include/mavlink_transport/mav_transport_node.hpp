// The transport node: one MAVLink link between the vehicle side (UDP, TCP or serial) and the
// topics "/mavlink/rx" and "/mavlink/tx", kept alive across parameter and host address changes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mavlink_transport/mavlink_transport.hpp"
#include "mavlink_transport/msg/mavlink_message.hpp"
#include "mavlink_transport/transport_config.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "node_utility/RuntimeInfo.hpp"
#include "node_utility/SystemUtility.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/timer.hpp"
#include "rclcpp_lifecycle/lifecycle_publisher.hpp"

namespace mavlink_transport {

// What the node takes from its surroundings besides its options; empty members mean the
// production choice.
struct MavTransportNodeEnvironment {
  using SteadyTime = std::chrono::steady_clock::time_point;
  // Host information for the node's system utility; empty: the host platform layer.
  node_utility::SystemUtility::HostInfoSource hostInfo;
  // Time of the no-connection window; empty: std::chrono::steady_clock.
  std::function<SteadyTime()> clock;
};

class MavTransportNode : public node_utility::ConfigurableNode {
 public:
  using MavlinkMessage = msg::MavlinkMessage;

  explicit MavTransportNode(const rclcpp::NodeOptions& options);
  MavTransportNode(const rclcpp::NodeOptions& options, MavTransportNodeEnvironment environment);
  ~MavTransportNode() override;

  // Link settings as last synchronised from the parameters and the host address.
  TransportConfig settings() const;
  // True while a link exists (with its two topics).
  bool hasTransport() const;

 protected:
  bool onActivateImpl() override;
  bool onDeactivateImpl() override;
  bool onCleanupImpl() override;
  void proveSettings(bool restoring) override;

 private:
  using SteadyTime = MavTransportNodeEnvironment::SteadyTime;

  void registerParameters();
  void setAsideStoredSettings();
  bool fallBackFromStoredPort(const std::string& why);
  std::string linkSettingsError() const;
  void followAcceptedSystems();
  void applyAcceptedSystems(const std::vector<uint8_t>& ids);
  void syncConfigFromParams();
  void start();
  void startTransport();
  void stopTransport();
  void restartTransportIfRunning(const std::string& reason);
  void scheduleTransportRetry(const std::string& reason);
  bool shouldStopForNoConnectionFailure();
  void resetNoConnectionFailureWindow();
  void requestCommunicationStop(const std::string& reason);
  void handleCommunicationStopRequest();
  void updateHostIpFromSystemUtility();
  void updateHostIpFromSystemUtility(const node_utility::HostNetworkInfo& info);
  void handleResolvedHostIp(const std::string& address);
  void handleUnavailableHostIp(const std::string& reason);
  void logCallback(const std::string& line);
  void onTxMessage(const MavlinkMessage::ConstSharedPtr& message);
  bool hostReady() const;
  void cancelRetryTimer();
  bool retryScheduled();
  void cancelStopTimer();
  void endHostNetworkSubscription();
  SteadyTime now() const;

  // Parameters.
  std::string type_ = "udp";
  std::string address_;
  int port_ = 14550;
  int retry_interval_ms_ = 5000;
  int no_connection_timeout_min_ = 5;
  std::string bind_address_;
  std::string signing_key_file_;
  int signing_link_id_ = 0;
  uint64_t accepted_subscription_ = 0;

  const std::string rx_topic_ = "/mavlink/rx";
  const std::string tx_topic_ = "/mavlink/tx";
  mutable std::mutex settings_mutex_;
  TransportConfig settings_;

  std::string host_ip_;
  std::atomic<bool> host_ip_ready_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> active_{false};
  std::atomic<bool> debug_logs_{false};  // mirrors private_debug_mode for the link threads

  std::function<SteadyTime()> clock_;
  std::unique_ptr<node_utility::SystemUtility> system_utility_;
  uint64_t host_network_subscription_ = 0;

  // The setting whose change the next proof applies (set by the change callbacks), and
  // whether the proof of the current request stopped the link.
  std::string wanted_restart_;
  bool proof_touched_link_ = false;
  bool start_fallback_tried_ = false;

  std::mutex restart_mutex_;

  std::mutex stop_mutex_;
  bool failure_window_open_ = false;
  SteadyTime failure_window_start_{};
  std::string stop_reason_;
  rclcpp::TimerBase::SharedPtr stop_timer_;

  std::mutex retry_mutex_;
  rclcpp::TimerBase::SharedPtr retry_timer_;
  std::atomic<uint32_t> retry_attempt_{0};

  mutable std::mutex transport_mutex_;
  std::unique_ptr<MavlinkTransport> transport_;
  std::shared_ptr<rclcpp_lifecycle::LifecyclePublisher<MavlinkMessage>> rx_publisher_;
  std::shared_ptr<rclcpp::Subscription<MavlinkMessage>> tx_subscription_;
};

}  // namespace mavlink_transport
