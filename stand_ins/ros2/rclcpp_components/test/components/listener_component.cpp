// Test component: logs what it hears on "chatter" and republishes the count on "heard".
#include <cstdint>
#include <memory>

#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "std_msgs/msg/string.hpp"
#include "std_msgs/msg/u_int64.hpp"

namespace test_components {

class Listener : public rclcpp::Node {
 public:
  explicit Listener(const rclcpp::NodeOptions& options) : rclcpp::Node("listener", options) {
    // Created before the subscription, whose callback publishes through it.
    heard_ = create_publisher<std_msgs::msg::UInt64>("heard", 10);
    subscription_ = create_subscription<std_msgs::msg::String>(
        "chatter", 10, [this](std_msgs::msg::String::ConstSharedPtr message) {
          RCLCPP_INFO(get_logger(), "heard: %s", message->data.c_str());
          std_msgs::msg::UInt64 count;
          // Counts messages received, starting at 1, whatever number the text carries: if "hello
          // 5" is the first to arrive, 1 is published.
          count.data = ++count_;
          heard_->publish(count);
        });
  }

 private:
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr heard_;
  // Holding the pointer keeps the subscription alive.
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr subscription_;
  std::uint64_t count_ = 0;
};

}  // namespace test_components

// Takes the qualified name, as this line stands outside the namespace; requests must use the same
// one.
RCLCPP_COMPONENTS_REGISTER_NODE(test_components::Listener)
