// A component that plays both neighbours of a device linker in the same container: the
// operator side (set-values out, data changes in) and the turret link (received blocs out, sent
// blocs in). It prints what it hears, one line each, for the test that reads the container's
// output, and keeps offering its traffic until it has heard both answers (the device linker may
// be loaded after it).
#include <cstdio>
#include <memory>
#include <string>

#include "device_linker/msg/device_message_array.hpp"
#include "device_linker/msg/protocol_payload_array.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/register_node_macro.hpp"

namespace device_linker_test {

class LinkProbe : public rclcpp::Node {
 public:
  explicit LinkProbe(const rclcpp::NodeOptions& options) : rclcpp::Node("link_probe", options) {
    const rclcpp::QoS qos = rclcpp::QoS(rclcpp::KeepLast(200)).reliable();
    setValues_ =
        create_publisher<device_linker::msg::DeviceMessageArray>("device_linker/set_values", qos);
    receiveBlocs_ =
        create_publisher<device_linker::msg::ProtocolPayloadArray>("network/receive_blocs", qos);
    sendBlocs_ = create_subscription<device_linker::msg::ProtocolPayloadArray>(
        "network/send_blocs", qos,
        [this](device_linker::msg::ProtocolPayloadArray::ConstSharedPtr m) {
          for (const auto& p : m->payloads) {
            // Only the commanded bloc: the periodic status streams are not this test's business.
            if (p.data.size() < 2 || p.data[0] != 0x00 || p.data[1] != 0x00) continue;
            std::string hex;
            char byte[4];
            for (uint8_t b : p.data) {
              std::snprintf(byte, sizeof byte, "%02X", b);
              hex += (hex.empty() ? "" : " ") + std::string(byte);
            }
            std::printf("probe %s heard bloc: %s\n", get_namespace(), hex.c_str());
            heardBloc_ = true;
          }
          std::fflush(stdout);
        });
    changes_ = create_subscription<device_linker::msg::DeviceMessageArray>(
        "device_linker/data_changed_list", qos,
        [this](device_linker::msg::DeviceMessageArray::ConstSharedPtr m) {
          for (const auto& msg : m->messages) {
            if (msg.key != "PanPos") continue;
            std::printf("probe %s heard change: %u/0x%02X %s=%s\n", get_namespace(), msg.device_id,
                        msg.message_id, msg.key.c_str(), msg.value.string_value.c_str());
            heardChange_ = true;
          }
          std::fflush(stdout);
        });
    timer_ = create_wall_timer(std::chrono::milliseconds(200), [this] { offer(); });
  }

 private:
  void offer() {
    if ((heardBloc_ && heardChange_) || ++offers_ > 100) {
      timer_->cancel();
      return;
    }
    if (!heardBloc_) {
      device_linker::msg::DeviceMessageArray batch;
      device_linker::msg::DeviceMessage mode;
      mode.device_id = 0x00;
      mode.message_id = 0x00;
      mode.key = "MODE";
      mode.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
      mode.value.integer_value = 1;
      batch.messages.push_back(mode);
      device_linker::msg::DeviceMessage state = mode;
      state.key = "AGT_STATE";
      state.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING;
      state.value.string_value = "ON";
      batch.messages.push_back(state);
      setValues_->publish(batch);
    }
    if (!heardChange_) {
      // Position status: PanPos 12.5, TiltPos -3, Temperature 20, Health 0.
      device_linker::msg::ProtocolPayloadArray batch;
      device_linker::msg::ProtocolPayload payload;
      payload.data = {0x00, 0x81, 0x00, 0x00, 0x48, 0x41, 0x00, 0x00, 0x40, 0xC0, 20, 0x00, 0x00};
      batch.payloads.push_back(payload);
      receiveBlocs_->publish(batch);
    }
  }

  rclcpp::Publisher<device_linker::msg::DeviceMessageArray>::SharedPtr setValues_;
  rclcpp::Publisher<device_linker::msg::ProtocolPayloadArray>::SharedPtr receiveBlocs_;
  rclcpp::Subscription<device_linker::msg::ProtocolPayloadArray>::SharedPtr sendBlocs_;
  rclcpp::Subscription<device_linker::msg::DeviceMessageArray>::SharedPtr changes_;
  rclcpp::TimerBase::SharedPtr timer_;
  bool heardBloc_ = false;
  bool heardChange_ = false;
  int offers_ = 0;
};

}  // namespace device_linker_test

RCLCPP_COMPONENTS_REGISTER_NODE(device_linker_test::LinkProbe)
