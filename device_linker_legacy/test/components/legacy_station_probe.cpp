// A component that plays both neighbours of the legacy device linker in one container: the
// legacy station (REQCMD and AUTO OUTPUT blocs in, replies out) and the data source (answers
// each REQID with the requested values). It prints what it hears, one line each, for the test
// that reads the container's output, and keeps asking until it is answered (the linker may be
// loaded after it).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "device_linker/msg/device_message_array.hpp"
#include "device_linker/msg/protocol_payload_array.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/register_node_macro.hpp"

namespace device_linker_legacy_test {

namespace {

constexpr uint8_t kIdentity = 0x83;
constexpr uint8_t kCounters = 0x85;
constexpr char kSerial[] = "LEGACY-1";

device_linker::msg::DeviceMessage value(uint8_t id, const std::string& key,
                                        const std::string& text) {
  device_linker::msg::DeviceMessage m;
  m.device_id = 0x00;
  m.message_id = id;
  m.key = key;
  m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING;
  m.value.string_value = text;
  return m;
}

}  // namespace

class LegacyStationProbe : public rclcpp::Node {
 public:
  explicit LegacyStationProbe(const rclcpp::NodeOptions& options)
      : rclcpp::Node("legacy_station_probe", options) {
    const rclcpp::QoS qos = rclcpp::QoS(rclcpp::KeepLast(200)).reliable();
    setValues_ =
        create_publisher<device_linker::msg::DeviceMessageArray>("device_linker/set_values", qos);
    receiveBlocs_ =
        create_publisher<device_linker::msg::ProtocolPayloadArray>("network/receive_blocs", qos);
    reqids_ = create_subscription<device_linker::msg::DeviceMessageArray>(
        "device_linker/reqid_set_values", qos,
        [this](device_linker::msg::DeviceMessageArray::ConstSharedPtr m) {
          for (const auto& msg : m->messages) {
            std::printf("probe %s heard %s %u/%u %s\n", get_namespace(), msg.key.c_str(),
                        msg.device_id, msg.message_id, msg.value.string_value.c_str());
            if (msg.value.string_value == "83") answerIdentity();
          }
          std::fflush(stdout);
        });
    sendBlocs_ = create_subscription<device_linker::msg::ProtocolPayloadArray>(
        "network/send_blocs", qos,
        [this](device_linker::msg::ProtocolPayloadArray::ConstSharedPtr m) {
          for (const auto& p : m->payloads) onSent(p.data);
          std::fflush(stdout);
        });
    timer_ = create_wall_timer(std::chrono::milliseconds(200), [this] { offer(); });
  }

 private:
  void answerIdentity() {
    device_linker::msg::DeviceMessageArray batch;
    batch.messages = {value(kIdentity, "Serial", kSerial), value(kIdentity, "Firmware", "7"),
                      value(kIdentity, "Uptime", "42")};
    setValues_->publish(batch);
  }

  void onSent(const std::vector<uint8_t>& bloc) {
    // Only the blocs asked for: the description's status streams are not this test's business.
    if (bloc.size() < 2 || bloc[0] != 0x00) return;
    if (bloc[1] == kIdentity && !heardIdentity_) {
      const bool hasSerial = std::search(bloc.begin(), bloc.end(), kSerial,
                                         kSerial + std::strlen(kSerial)) != bloc.end();
      std::printf("probe %s heard Identity reply%s\n", get_namespace(),
                  hasSerial ? " with the serial" : "");
      heardIdentity_ = true;
      // Now the periodic output: Counters every 0.1 s.
      sendAutoOutput(0.1f);
    } else if (bloc[1] == kCounters && ++counterReplies_ == 5) {
      std::printf("probe %s heard 5 periodic Counters replies\n", get_namespace());
      sendAutoOutput(0.0f);  // and stop it
    }
  }

  void sendAutoOutput(float seconds) {
    device_linker::msg::ProtocolPayloadArray batch;
    batch.payloads.emplace_back();
    auto& data = batch.payloads.back().data;
    data = {0x00, 0x3F, 0x00, kCounters, 0, 0, 0, 0};
    std::memcpy(data.data() + 4, &seconds, 4);
    receiveBlocs_->publish(batch);
  }

  void offer() {
    if (heardIdentity_ || ++offers_ > 100) {
      timer_->cancel();
      return;
    }
    device_linker::msg::ProtocolPayloadArray batch;
    batch.payloads.emplace_back();
    batch.payloads.back().data = {0x00, 0x40, kIdentity};
    receiveBlocs_->publish(batch);
  }

  rclcpp::Publisher<device_linker::msg::DeviceMessageArray>::SharedPtr setValues_;
  rclcpp::Publisher<device_linker::msg::ProtocolPayloadArray>::SharedPtr receiveBlocs_;
  rclcpp::Subscription<device_linker::msg::DeviceMessageArray>::SharedPtr reqids_;
  rclcpp::Subscription<device_linker::msg::ProtocolPayloadArray>::SharedPtr sendBlocs_;
  rclcpp::TimerBase::SharedPtr timer_;
  bool heardIdentity_ = false;
  int counterReplies_ = 0;
  int offers_ = 0;
};

}  // namespace device_linker_legacy_test

RCLCPP_COMPONENTS_REGISTER_NODE(device_linker_legacy_test::LegacyStationProbe)
