// A component that plays the operator beside a device linker and a turret link in one
// container: it prints the position it hears on the linker's data changes, and once it has heard
// one (the link then has its UDP session) it commands a mode, repeated until the test has what it
// needs and stops the container.
#include <cstdio>
#include <memory>
#include <string>

#include "device_linker/msg/device_message_array.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/register_node_macro.hpp"

namespace turret_link_test {

class OperatorProbe : public rclcpp::Node {
 public:
  explicit OperatorProbe(const rclcpp::NodeOptions& options)
      : rclcpp::Node("operator_probe", options) {
    const rclcpp::QoS qos = rclcpp::QoS(rclcpp::KeepLast(100)).reliable();
    setValues_ =
        create_publisher<device_linker::msg::DeviceMessageArray>("device_linker/set_values", qos);
    changes_ = create_subscription<device_linker::msg::DeviceMessageArray>(
        "device_linker/data_changed_list", qos,
        [this](device_linker::msg::DeviceMessageArray::ConstSharedPtr m) {
          for (const auto& msg : m->messages) {
            if (msg.key != "PanPos" || heardChange_) continue;
            std::printf("operator probe heard change: %u/0x%02X %s=%s\n", msg.device_id,
                        msg.message_id, msg.key.c_str(), msg.value.string_value.c_str());
            std::fflush(stdout);
            heardChange_ = true;
          }
        });
    timer_ = create_wall_timer(std::chrono::milliseconds(200), [this] { command(); });
  }

 private:
  void command() {
    if (!heardChange_) return;
    if (++commands_ > 150) {
      timer_->cancel();
      return;
    }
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

  rclcpp::Publisher<device_linker::msg::DeviceMessageArray>::SharedPtr setValues_;
  rclcpp::Subscription<device_linker::msg::DeviceMessageArray>::SharedPtr changes_;
  rclcpp::TimerBase::SharedPtr timer_;
  bool heardChange_ = false;
  int commands_ = 0;
};

}  // namespace turret_link_test

RCLCPP_COMPONENTS_REGISTER_NODE(turret_link_test::OperatorProbe)
