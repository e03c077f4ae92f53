// Test component: reads the render node's output beside it in one container and resolves every
// picture id it receives in the registry of its namespace, as a streaming server does. Prints
// its counts twice a second: "probe <ns> render ids=<n> resolved=<m>".
#include <atomic>
#include <chrono>
#include <memory>

#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace render_test {

class RenderedPictureProbe : public rclcpp::Node {
 public:
  explicit RenderedPictureProbe(const rclcpp::NodeOptions& options) : rclcpp::Node("rendered_picture_probe", options) {
    rclcpp::QoS qos(rclcpp::KeepLast(32));
    qos.best_effort();
    subscription_ = create_subscription<std_msgs::msg::UInt64>(
        "render/image", qos, [this](std::unique_ptr<std_msgs::msg::UInt64> msg) {
          ++ids_;
          auto picture = vision::VisionPictureRegistry::instance(get_namespace()).get(msg->data);
          if (picture && picture->width() > 0) ++resolved_;
        });
    timer_ = create_wall_timer(std::chrono::milliseconds(500), [this] {
      RCLCPP_INFO(get_logger(), "probe %s render ids=%lu resolved=%lu", get_namespace(),
                  static_cast<unsigned long>(ids_.load()), static_cast<unsigned long>(resolved_.load()));
    });
  }

 private:
  std::atomic<uint64_t> ids_{0};
  std::atomic<uint64_t> resolved_{0};
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr subscription_;
  rclcpp::TimerBase::SharedPtr timer_;
};

}  // namespace render_test

RCLCPP_COMPONENTS_REGISTER_NODE(render_test::RenderedPictureProbe)
