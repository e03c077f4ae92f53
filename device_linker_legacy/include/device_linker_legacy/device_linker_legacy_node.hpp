// The device linker for a legacy ground station that polls status blocs (REQCMD) and asks for
// periodic output (AUTO OUTPUT) instead of taking unsolicited status. Everything of the device
// linker node stays (protocol, codec, value cache, topics, parameters); a bloc is answered from
// the cache while its data is fresh, otherwise a REQID request goes out on its own topic and
// the reply follows the set-values that bring the data.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device_linker/device_linker_node.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "device_linker/msg/protocol_payload_array.hpp"
#include "device_linker_legacy/legacy_linker_core.hpp"
#include "rclcpp/rclcpp.hpp"

namespace device_linker_legacy {

class DeviceLinkerLegacyNode : public DeviceLinkerNode {
 public:
  explicit DeviceLinkerLegacyNode(const rclcpp::NodeOptions& options);
  ~DeviceLinkerLegacyNode() override;

  void onReceivePayloads(std::shared_ptr<device_linker::msg::ProtocolPayloadArray> msg) override;
  void onSetValues(std::shared_ptr<device_linker::msg::DeviceMessageArray> msg) override;

  // REQCMD of a class: the ids the base answers at once from its cache.
  std::vector<uint8_t> onReqCmd(uint8_t classCode, const std::vector<uint8_t>& requested);
  void publishReqidRequest(uint8_t classCode, const std::vector<uint8_t>& ids);

 protected:
  // The core's view of this node: its clock, its alarm timer, the base's engine and topics.
  class CoreHost : public LegacyLinkerCore::Host {
   public:
    explicit CoreHost(DeviceLinkerLegacyNode& node) : node_(node) {}
    void armAlarm(std::chrono::milliseconds delay) override;
    void cancelAlarm() override;
    bool isKnownBloc(uint8_t classCode, uint8_t blocId) const override;
    bool queueReplyBloc(uint8_t classCode, uint8_t blocId) override;
    void publishReqid(uint8_t classCode, const std::string& ids) override;
    bool debugEnabled() const override;
    void debug(const char* file, int line, const std::string& text) override;

   private:
    DeviceLinkerLegacyNode& node_;
  };

  void createReqidPublisher();
  rcl_interfaces::msg::SetParametersResult checkForwardTopic(
      const std::vector<rclcpp::Parameter>& params) const;
  void debugLine(const char* file, int line, const std::string& text) const;
  bool debugEnabled() const { return debugMode_.load() || verboseDebugMode_.load(); }

  std::string reqidForwardTopic_;
  int rateWindowSize_ = 10;
  int pendingFlushDelayMs_ = 30;
  int freshDataTtlMs_ = 100;
  bool reqcmdZeroTerminator_ = true;
  bool reqidAllowNonStatusIds_ = false;
  int manualToAutoThreshold_ = 10;
  bool autoOutputForceCacheOnly_ = true;

  // Copies of the debug switches, read by callbacks on any executor thread.
  std::atomic<bool> debugMode_{false};
  std::atomic<bool> verboseDebugMode_{false};

  // Both guarded by the base's wiringMutex_.
  rclcpp::Publisher<device_linker::msg::DeviceMessageArray>::SharedPtr reqidPublisher_;
  rclcpp::TimerBase::SharedPtr autoOutputTimer_;

  rclcpp::node_interfaces::OnSetParametersCallbackHandle::SharedPtr forwardTopicCheckHandle_;

  CoreHost coreHost_{*this};
  LegacyLinkerCore core_{coreHost_};
};

}  // namespace device_linker_legacy
