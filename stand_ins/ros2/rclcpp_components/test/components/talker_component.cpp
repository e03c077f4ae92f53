// Test component: publishes "hello N" on "chatter" every 20 ms.
#include <chrono>
#include <memory>
#include <string>

#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "std_msgs/msg/string.hpp"

namespace test_components {

class Talker : public rclcpp::Node {
 public:
  explicit Talker(const rclcpp::NodeOptions& options) : rclcpp::Node("talker", options) {
    // Must exist before the timer's callback first runs.
    publisher_ = create_publisher<std_msgs::msg::String>("chatter", 10);
    timer_ = create_wall_timer(std::chrono::milliseconds(20), [this] {
      std_msgs::msg::String message;
      // The first text is "hello 1". Numbers go on rising without a listener, so one that joins
      // late starts higher.
      message.data = "hello " + std::to_string(++count_);
      publisher_->publish(message);
    });
  }

 private:
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr publisher_;
  // Dropping this pointer would end the publishing.
  rclcpp::TimerBase::SharedPtr timer_;
  int count_ = 0;
};

}  // namespace test_components

// Requests name the class exactly as written here, namespace included.
RCLCPP_COMPONENTS_REGISTER_NODE(test_components::Talker)
