// The MAVLink manager node: settings, host address wait, the pipeline around one
// MavlinkCoordinator (the four MAVLink and device topics, heartbeats, the self-timed status
// timer), debounced rebuilds, video endpoints and the recorders' picture paths.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SwJsonArray.h"
#include "algomanager/srv/get_algo_config.hpp"
#include "algomanager/srv/get_algo_config_schema.hpp"
#include "algomanager/srv/list_available_plugins.hpp"
#include "algomanager/srv/register_algo_config.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "mavlink_manager/debug_logs.hpp"
#include "mavlink_manager/frame_sequencer.hpp"
#include "mavlink_manager/mavlink_coordinator.hpp"
#include "mavlink_manager/registries.hpp"
#include "mavlink_manager/types.hpp"
#include "mavlink_transport/msg/mavlink_message.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "node_utility/RuntimeInfo.hpp"
#include "node_utility/SystemUtility.hpp"
#include "registry_bridge/msg/registry_event.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/timer.hpp"
#include "rclcpp_lifecycle/lifecycle_publisher.hpp"

namespace mavlink_manager {

// What the node takes from its surroundings besides its options; empty members mean the
// production choice.
struct MavlinkManagerNodeEnvironment {
  node_utility::SystemUtility::HostInfoSource hostInfo;  // empty: the host platform layer
};

class MavlinkManagerNode : public node_utility::ConfigurableNode {
 public:
  using MavlinkMessage = mavlink_transport::msg::MavlinkMessage;
  using DeviceMessageArray = device_linker::msg::DeviceMessageArray;

  explicit MavlinkManagerNode(const rclcpp::NodeOptions& options);
  MavlinkManagerNode(const rclcpp::NodeOptions& options, MavlinkManagerNodeEnvironment environment);
  ~MavlinkManagerNode() override;

  MavlinkConfig mavlinkConfig() const;
  bool pipelineRunning() const { return running_; }
  // Pipelines built since construction (start and rebuilds).
  uint64_t pipelineBuilds() const { return builds_; }

  static uint8_t clampU8(int value);
  static uint16_t clampU16(long value);

 protected:
  bool onActivateImpl() override;
  bool onDeactivateImpl() override;
  bool onCleanupImpl() override;

 private:
  void registerSettings_();
  void syncConfigFromParams();
  void start();
  void scheduleRestartDebounced(const char* reason);
  void restartPipelineIfRunning(const char* reason);
  void teardown_();
  void build_();
  void refreshHostNetworkInfo(const node_utility::HostNetworkInfo& info);
  void refreshVideoEndpoints(const std::vector<node_utility::VideoEndpoint>& endpoints);
  void onRecorderPicFileBases(const SwJsonArray& values);
  void applyRecorderPicFileBases();
  void refreshMavlinkLinks();
  void refreshDeviceLinks();
  void onMavlinkRx(const MavlinkMessage::ConstSharedPtr& message);
  void onDeviceMessages(const DeviceMessageArray::ConstSharedPtr& array);
  void publishMavlinkMessage(const mavlink_message_t& frame);
  bool publishDeviceMessages(const DeviceMessageArray& array);
  void refreshHeartbeatTimer();
  void onHeartbeatTimer();
  // Whether heartbeat component `component` is announced MAV_STATE_ACTIVE (else CRITICAL).
  bool componentWorks(uint8_t component, std::chrono::steady_clock::time_point now) const;
  void scheduleStatusTimer(uint32_t periodMs);
  void onStatusTimer();
  // Registry bridge events: picture sizes, KLV camera telemetry and tracker boxes.
  void refreshDetectionSubscription();
  void onRegistryEvent(const registry_bridge::msg::RegistryEvent::ConstSharedPtr& ev);
  void onDetection(uint8_t cameraIndex, const std::string& producer, double x, double y, double w,
                   double h);
  void logCallback(const std::string& text) const;
  void cancelStatusTimer_();

  // Configuration services of the RC override actions ("~/list_available_plugins",
  // "~/register_config", "~/get_config", "~/get_config_schema").
  void createConfigServices_();
  void onListPlugins(const std::shared_ptr<algomanager::srv::ListAvailablePlugins::Request> request,
                     std::shared_ptr<algomanager::srv::ListAvailablePlugins::Response> response);
  void onRegisterAlgoConfig(
      const std::shared_ptr<algomanager::srv::RegisterAlgoConfig::Request> request,
      std::shared_ptr<algomanager::srv::RegisterAlgoConfig::Response> response);
  void onGetAlgoConfig(const std::shared_ptr<algomanager::srv::GetAlgoConfig::Request> request,
                       std::shared_ptr<algomanager::srv::GetAlgoConfig::Response> response);
  void onGetAlgoConfigSchema(
      const std::shared_ptr<algomanager::srv::GetAlgoConfigSchema::Request> request,
      std::shared_ptr<algomanager::srv::GetAlgoConfigSchema::Response> response);

  // Settings.
  int mavlink_system_id_ = 1;
  int mavlink_component_id_ = 154;
  int autopilot_system_id_ = 1;
  int autopilot_component_id_ = 1;
  double mavlink_heartbeat_hz_ = 1.0;
  int static_http_port_ = 8080;
  std::vector<int64_t> filtered_commands_;
  bool enable_mav_input_ = true;
  bool handle_rc_channels_ = false;
  int rc_handover_timeout_ms_ = 700;
  std::string registry_events_topic_ = "/RegistryBridge/events";
  std::string rc_override_actions_config_;
  std::vector<int64_t> accepted_source_systems_;

  const std::string rx_topic_ = "/mavlink/rx";
  const std::string tx_topic_ = "/mavlink/tx";
  const std::string commandes_topic_ = "/mavlink/commandes";
  const std::string status_topic_ = "/mavlink/status";

  MavlinkConfig config_;
  std::atomic<bool> enable_mav_input_flag_{true};

  std::shared_ptr<DebugLogs> debug_logs_;
  std::shared_ptr<VideoEndpointRegistry> video_endpoints_;
  std::shared_ptr<CameraStatusRegistry> camera_status_;
  std::shared_ptr<FrameSequencer> sequencer_;
  std::unique_ptr<MavlinkCoordinator> coordinator_;

  rclcpp::CallbackGroup::SharedPtr link_group_;
  std::atomic<bool> host_ip_ready_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> pic_bases_changed_{false};
  std::atomic<uint64_t> restart_generation_{0};
  std::atomic<uint64_t> builds_{0};
  std::mutex restart_mutex_;
  std::string restart_reason_;
  rclcpp::TimerBase::SharedPtr restart_timer_;

  std::mutex pic_mutex_;
  std::string pic_base_cam0_ = "/tmp/snap_";
  std::string pic_base_cam1_ = "/tmp/snap_";

  std::shared_ptr<rclcpp_lifecycle::LifecyclePublisher<MavlinkMessage>> tx_publisher_;
  std::shared_ptr<rclcpp::Subscription<MavlinkMessage>> rx_subscription_;
  std::shared_ptr<rclcpp_lifecycle::LifecyclePublisher<DeviceMessageArray>> commandes_publisher_;
  std::shared_ptr<rclcpp::Subscription<DeviceMessageArray>> status_subscription_;
  std::shared_ptr<rclcpp::Subscription<registry_bridge::msg::RegistryEvent>> registry_subscription_;
  rclcpp::TimerBase::SharedPtr status_timer_;
  rclcpp::TimerBase::SharedPtr heartbeat_timer_;
  rclcpp::TimerBase::SharedPtr stats_timer_;

  // Guards the stored RC override text while a service reads or replaces it.
  std::mutex config_mutex_;
  rclcpp::ServiceBase::SharedPtr list_plugins_service_;
  rclcpp::ServiceBase::SharedPtr register_config_service_;
  rclcpp::ServiceBase::SharedPtr get_config_service_;
  rclcpp::ServiceBase::SharedPtr get_config_schema_service_;

  std::unique_ptr<node_utility::SystemUtility> system_utility_;
  uint64_t host_subscription_ = 0;
  uint64_t video_subscription_ = 0;
  uint64_t pic_subscription_ = 0;
};

}  // namespace mavlink_manager
