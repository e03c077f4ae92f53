// The device linker's component node: joins the device-message bus (set-values in, data changes
// out) to the bloc protocol engine (raw blocs in from the turret link, command blocs out), owns
// the status streams and the system commands, and moves the transmit queue onto the send-blocs
// topic in batches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_linker/device_linker.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "device_linker/msg/protocol_payload_array.hpp"
#include "device_linker/stream_service.hpp"
#include "device_linker/system_command_controller.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/u_int8_multi_array.hpp"

class DeviceLinkerNode : public node_utility::ConfigurableNode, private StreamService::Host {
 public:
  explicit DeviceLinkerNode(const rclcpp::NodeOptions& options);
  ~DeviceLinkerNode() override;

  virtual void onReceivePayloads(std::shared_ptr<device_linker::msg::ProtocolPayloadArray> msg);
  virtual void onSetValues(std::shared_ptr<device_linker::msg::DeviceMessageArray> msg);

  // Joined text of a list: elements separated by ", ".
  static std::string joinList(const std::vector<std::string>& items);

 protected:
  void createPublishers();
  void createSubscriptions();
  void createTxFlushTimer();
  // Requests one flush on the executor; callable from any thread, any number of times.
  void scheduleFlushOnExecutor();
  void flushPendingTx();
  void createPendingStatusTimer();
  void expirePendingStatusReplies();

  std::vector<std::string> protocolFiles_;
  std::string topicRxBlocs_;
  std::string topicTxBlocs_;
  std::string topicSetValues_;
  std::string topicDataChangedList_;
  std::string topicDecodeErrors_;
  rclcpp::Publisher<device_linker::msg::ProtocolPayloadArray>::SharedPtr txBlocsPublisher_;
  rclcpp::Publisher<device_linker::msg::DeviceMessageArray>::SharedPtr dataChangedPublisher_;
  rclcpp::Publisher<std_msgs::msg::UInt8MultiArray>::SharedPtr decodeErrorsPublisher_;
  rclcpp::Subscription<device_linker::msg::ProtocolPayloadArray>::SharedPtr rxBlocsSubscription_;
  rclcpp::Subscription<device_linker::msg::DeviceMessageArray>::SharedPtr setValuesSubscription_;
  rclcpp::TimerBase::SharedPtr txFlushTimer_;
  rclcpp::TimerBase::SharedPtr pendingStatusTimer_;
  std::atomic<bool> flushScheduled_{false};
  std::mutex wiringMutex_;
  DeviceLinker linker_;
  std::unique_ptr<StreamService> streamService_;
  std::unique_ptr<SystemCommandController> commandController_;
  int streamMinPeriodMs_ = 20;
  int streamMaxPeriodMs_ = 60000;

  // Why `value` cannot be the topic of setting `parameter` ("" when it can): empty (allowed for
  // the decode-error topic only), or refused by the client library.
  std::string topicNameProblem(const std::string& parameter, const std::string& value) const;

 private:
  // StreamService::Host over the node's wall timers and logger.
  std::shared_ptr<StreamService::Timer> createTimer(std::chrono::milliseconds period,
                                                    std::function<void()> callback) override;
  void warn(const std::string& text) override;

  // The protocol at start: a file that cannot be used is set aside and its last good copy
  // ("<file>.last-good", kept at each good load) put back in its place.
  void loadProtocolAtStart();
  void keepLastGoodCopies(const std::vector<std::string>& files);
  void reloadProtocol();
  void onStreamMinPeriodChanged(int value);
  void onStreamMaxPeriodChanged(int value);
  void publishDecodeError(const DeviceLinker::DecodeError& error);
  // Refuses a set request that would leave a mandatory topic name empty (or any topic name
  // unusable) before the value is stored.
  rcl_interfaces::msg::SetParametersResult checkTopicNames(
      const std::vector<rclcpp::Parameter>& params) const;

  rclcpp::node_interfaces::OnSetParametersCallbackHandle::SharedPtr topicCheckHandle_;
};
