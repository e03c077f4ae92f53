// Test component: plays the capture and a payload reader beside the algorithm manager of its
// namespace in one container. Publishes registered pictures on "image_metadata/image" and prints
// what it sees: the plugin list from the manager's service and the first "detection.v1" payload
// of a published frame.
#include <deque>
#include <memory>
#include <string>

#include "SwJsonObject.h"
#include "algomanager/srv/list_available_plugins.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace algomanager_test {

class PictureProbe : public rclcpp::Node {
 public:
  explicit PictureProbe(const rclcpp::NodeOptions& options)
      : rclcpp::Node("picture_probe", options), consumer_(get_namespace()) {
    rclcpp::QoS qos(rclcpp::KeepLast(32));
    qos.best_effort();
    publisher_ = create_publisher<std_msgs::msg::UInt64>("image_metadata/image", qos);
    client_ =
        create_client<algomanager::srv::ListAvailablePlugins>("AlgoManager/list_available_plugins");
    timer_ = create_wall_timer(std::chrono::milliseconds(50), [this] { tick(); });
  }

 private:
  void tick() {
    auto picture = vision::VisionPicture::create(64, 48);
    const uint64_t id = vision::VisionPictureRegistry::instance(get_namespace()).add(picture);
    recent_.push_back({id, picture});
    if (recent_.size() > 16) recent_.pop_front();
    std_msgs::msg::UInt64 msg;
    msg.data = id;
    publisher_->publish(msg);

    if (!listed_ && !pending_ && client_->service_is_ready()) {
      pending_ = true;
      client_->async_send_request(
          std::make_shared<algomanager::srv::ListAvailablePlugins::Request>(),
          [this](rclcpp::Client<algomanager::srv::ListAvailablePlugins>::SharedFuture f) {
            std::string classes;
            for (const auto& c : f.get()->classes) classes += c + " ";
            RCLCPP_INFO(get_logger(), "probe %s classes: %s", get_namespace(), classes.c_str());
            listed_ = true;
          });
    }
    if (seen_) return;
    for (const auto& decl : consumer_.providerInputs()) {
      if (decl.type != "detection.v1" || decl.provider != "AlgoManager") continue;
      for (const auto& [frameId, pic] : recent_) {
        const SwAny payload = consumer_.readFramePayload(frameId, decl.registryKey);
        if (!payload.holds<SwJsonObject>()) continue;
        RCLCPP_INFO(get_logger(), "probe %s payload %s count=%lld", get_namespace(),
                    decl.producer.c_str(),
                    static_cast<long long>(payload.get<SwJsonObject>()["count"].intValue()));
        seen_ = true;
        return;
      }
    }
  }

  vision::RegistryContractConsumer consumer_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr publisher_;
  rclcpp::Client<algomanager::srv::ListAvailablePlugins>::SharedPtr client_;
  rclcpp::TimerBase::SharedPtr timer_;
  std::deque<std::pair<uint64_t, std::shared_ptr<vision::VisionPicture>>> recent_;
  bool listed_ = false;
  bool pending_ = false;
  bool seen_ = false;
};

}  // namespace algomanager_test

RCLCPP_COMPONENTS_REGISTER_NODE(algomanager_test::PictureProbe)
