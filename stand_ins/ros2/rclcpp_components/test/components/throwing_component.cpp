// Test component whose constructor fails, as a node whose device is missing would.
#include <stdexcept>

#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/register_node_macro.hpp"

class ThrowingComponent : public rclcpp::Node {
 public:
  explicit ThrowingComponent(const rclcpp::NodeOptions& options)
      : rclcpp::Node("throwing", options) {
    throw std::runtime_error("device /dev/video9 not found");
  }
};

RCLCPP_COMPONENTS_REGISTER_NODE(ThrowingComponent)
