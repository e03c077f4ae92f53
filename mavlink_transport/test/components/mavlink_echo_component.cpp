// A component that sends every frame received on "/mavlink/rx" straight back on "/mavlink/tx":
// with the transport node in the same container, a frame sent to the link comes back to its
// sender.
#include <memory>

#include "mavlink_transport/msg/mavlink_message.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/register_node_macro.hpp"

namespace mavlink_transport_test {

class MavlinkEcho : public rclcpp::Node {
 public:
  explicit MavlinkEcho(const rclcpp::NodeOptions& options) : rclcpp::Node("mavlink_echo", options) {
    rclcpp::QoS qos(rclcpp::KeepLast(100));
    qos.best_effort();
    tx_ = create_publisher<mavlink_transport::msg::MavlinkMessage>("/mavlink/tx", qos);
    rx_ = create_subscription<mavlink_transport::msg::MavlinkMessage>(
        "/mavlink/rx", qos, [this](mavlink_transport::msg::MavlinkMessage::ConstSharedPtr message) {
          tx_->publish(*message);
        });
  }

 private:
  rclcpp::Publisher<mavlink_transport::msg::MavlinkMessage>::SharedPtr tx_;
  rclcpp::Subscription<mavlink_transport::msg::MavlinkMessage>::SharedPtr rx_;
};

}  // namespace mavlink_transport_test

RCLCPP_COMPONENTS_REGISTER_NODE(mavlink_transport_test::MavlinkEcho)
