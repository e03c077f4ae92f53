// The capture component loaded the way the component container loads it (ament index, class
// loader, factory), spun with a consumer in the same process that resolves the published ids.
// Without a camera the node's picture stream is the test card.
#include <gtest/gtest.h>

#include "rclcpp_components/component_loader.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;

TEST(CaptureComponent, ContainerLoadsNodeAndConsumerResolvesTestCardPictures) {
  rclcpp::init(0, nullptr);
  {
    capture_test::TempWorkDir dir;
    rclcpp_components::container::ComponentLoader loader;
    rclcpp_components::container::ComponentRequest request;
    request.package = "core_capture";
    request.plugin = "CoreCaptureV4LNode";
    request.use_intra_process_comms = true;
    request.ros_arguments = {"-r", "__node:=V4lCapture",
                             "-r", "__ns:=/camera0",
                             "-p", "device_path:=/dev/core_capture_test_no_camera",
                             "-p", "output_pool_count:=32",
                             "-p", "mire_fallback_format:=480x270/25",
                             "-p", "image_topic:=image_raw"};
    auto wrapper = loader.load(request);
    rclcpp::executors::MultiThreadedExecutor executor;
    executor.add_node(wrapper.get_node_base_interface());
    capture_test::PictureListener listener("/camera0/image_raw", "/camera0");
    std::thread spin([&]() { executor.spin(); });

    EXPECT_TRUE(listener.waitForSize(480, 270, 10));
    const auto received = listener.received();
    ASSERT_FALSE(received.empty());
    uint64_t lastStamp = 0;
    for (const auto& r : received) {
      EXPECT_TRUE(r.resolved) << "id " << r.id;
      EXPECT_GT(r.timestamp, lastStamp);
      lastStamp = r.timestamp;
    }
    // Name and namespace come from the container arguments.
    EXPECT_EQ(wrapper.get_node_base_interface()->get_fully_qualified_name(),
              std::string("/camera0/V4lCapture"));
    executor.cancel();
    spin.join();
    executor.remove_node(wrapper.get_node_base_interface());
    loader.unloadAll();
  }
  rclcpp::shutdown();
}
