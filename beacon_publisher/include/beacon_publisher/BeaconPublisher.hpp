// The discovery beacon's node "beacon_publisher": announces the payload (JSON document on
// "network_beacon" and by UDP, SSDP NOTIFY), keeps the device identity and the user
// attributes of one host file, and starts, stops and restarts the application ("run.sh").
//
// Threads: the node's executor runs the announcements, the attribute services and the
// settings. The three process-control services run on a thread of the node's own, and the
// lifecycle clients they wait on on another, so that a stop (up to 9 s) neither halts the
// announcements nor waits for replies that nobody could deliver.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "beacon_publisher/BeaconJsonHelpers.hpp"
#include "beacon_publisher/BeaconProcessControl.hpp"
#include "beacon_publisher/srv/get_xattr.hpp"
#include "beacon_publisher/srv/set_xattr.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "node_utility/RuntimeInfo.hpp"
#include "node_utility/SystemUtility.hpp"
#include "platform/operation.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"
#include "std_srvs/srv/trigger.hpp"

class BeaconPublisher : public node_utility::ConfigurableNode {
 public:
  explicit BeaconPublisher(const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  // `hardwareRunner` runs the commands of the driver preparations (insmod); empty means the
  // host layer's own.
  BeaconPublisher(const rclcpp::NodeOptions& options, platform::CommandRunner hardwareRunner);
  ~BeaconPublisher() override;

  // "<host IPv4 or 127.0.0.1>:<udp_port>".
  std::string defaultLocation();
  std::string buildJson(const node_utility::RuntimeInfoSnapshot& snapshot);
  void jsonTimerCB();

  // Open the socket for the current port and `destination` / `group`; on failure the socket in
  // use is kept and the reason returned (empty on success).
  std::string openUdpSocket(const std::string& destination);
  std::string openSsdpSocket(const std::string& group);
  void sendSsdpNotifyAllIfaces(const std::string& nts, int ttl, bool broadcast);
  void sendSsdpAlive();

  bool startExternalApplication(std::string& message);
  bool stopExternalApplication(std::string& message);
  bool shutdownAllRosNodes(std::string& message);

  // Node names a stop never shuts down: this beacon, the web settings server and the ROS web
  // bridge's nodes, whatever their namespace.
  static const std::vector<std::string>& protectedNodeNames();

  // The SSDP uuid in use and the current location (read while the node is not spun).
  const std::string& ssdpUuid() const { return ssdp_uuid_; }
  const std::string& ssdpLocation() const { return ssdp_location_; }

 private:
  using Trigger = std_srvs::srv::Trigger;
  using SetXattr = beacon_publisher::srv::SetXattr;
  using GetXattr = beacon_publisher::srv::GetXattr;

  void registerSettings_();
  void establishIdentity_();
  void updateSoftwareVersion_();
  void onRuntimeInfo_(const node_utility::RuntimeInfoSnapshot& snapshot);
  void restartJsonTimer_();
  void restartSsdpTimer_();
  void startProcessControlThreads_();
  void stopProcessControlThreads_();

  void startApplicationCB(const std::shared_ptr<Trigger::Request> request,
                          std::shared_ptr<Trigger::Response> response);
  void stopApplicationCB(const std::shared_ptr<Trigger::Request> request,
                         std::shared_ptr<Trigger::Response> response);
  void restartApplicationCB(const std::shared_ptr<Trigger::Request> request,
                            std::shared_ptr<Trigger::Response> response);
  void setXattrCallback(const std::shared_ptr<SetXattr::Request> request,
                        std::shared_ptr<SetXattr::Response> response);
  void getXattrCallback(const std::shared_ptr<GetXattr::Request> request,
                        std::shared_ptr<GetXattr::Response> response);

  enum class NodeShutdown { Done, NotStopped };
  NodeShutdown shutdownLifecycleNode_(const std::string& fqName);
  void prepareHardware_();

  void debugLine_(const char* file, int line, const std::string& text) const;

  // Settings.
  std::string beacon_id_;
  std::string vendor_;
  std::string model_;
  std::string type_;
  std::string software_version_;
  std::string version_xattr_target_;
  std::string version_package_name_;
  std::string version_deb_path_;
  std::string sdi_mipi_bridge_path_;
  std::string uart_driver_path_;
  std::string rtsp_streams_;
  std::string custom_payload_;
  double publish_rate_ = 1.0;
  std::string udp_destination_;
  int udp_port_ = 15000;
  double ssdp_interval_ = 1.0;
  std::string ssdp_multicast_;
  int ssdp_port_ = 1900;
  std::string ssdp_location_;
  bool start_application_at_launch_ = false;
  bool stop_application_at_exit_ = false;
  std::vector<std::string> announce_interfaces_;

  std::string ssdp_uuid_;
  std::string deterministic_uuid_;
  std::string host_name_;

  node_utility::SystemUtility system_utility_;
  std::mutex snapshot_mutex_;
  bool location_is_default_ = false;
  node_utility::RuntimeInfoSnapshot runtime_snapshot_;
  std::uint64_t runtime_subscription_id_ = 0;

  platform::CommandRunner hardware_runner_;
  // The driver paths as configured at construction. The process-control thread reads these,
  // never the settings: a refused set request holds its value in the setting until it is
  // rolled back, and that value must never reach insmod.
  std::string sdi_driver_at_start_;
  std::string uart_driver_at_start_;
  beacon_publisher::ApplicationProcess application_;

  std::shared_ptr<rclcpp::Publisher<std_msgs::msg::String>> beacon_pub_;
  rclcpp::TimerBase::SharedPtr json_timer_;
  rclcpp::TimerBase::SharedPtr ssdp_timer_;
  rclcpp::TimerBase::SharedPtr launch_timer_;
  rclcpp::CallbackGroup::SharedPtr process_group_;
  rclcpp::CallbackGroup::SharedPtr lifecycle_client_group_;
  rclcpp::Service<Trigger>::SharedPtr start_srv_;
  rclcpp::Service<Trigger>::SharedPtr stop_srv_;
  rclcpp::Service<Trigger>::SharedPtr restart_srv_;
  rclcpp::Service<SetXattr>::SharedPtr set_xattr_srv_;
  rclcpp::Service<GetXattr>::SharedPtr get_xattr_srv_;

  int json_socket_ = -1;
  int ssdp_socket_ = -1;
  sockaddr_in json_destination_{};
  sockaddr_in ssdp_destination_{};

  std::shared_ptr<rclcpp::Executor> process_executor_;
  std::shared_ptr<rclcpp::Executor> lifecycle_client_executor_;
  std::atomic<bool> threads_running_{false};
  std::thread process_thread_;
  std::thread lifecycle_client_thread_;
};
