#include <gtest/gtest.h>

#include "rclcpp/rclcpp.hpp"
#include "test_msgs.hpp"

using namespace std::chrono_literals;

TEST(Smoke, PubSub)
{
  auto ctx = std::make_shared<rclcpp::Context>();
  ctx->init(0, nullptr);
  rclcpp::NodeOptions o;
  o.context(ctx);
  auto node = std::make_shared<rclcpp::Node>("n", "ns", o);
  int got = 0;
  auto sub = node->create_subscription<test_msgs::msg::Num>(
    "t", 10, [&](const test_msgs::msg::Num & m) {got = static_cast<int>(m.data);});
  auto pub = node->create_publisher<test_msgs::msg::Num>("t", 10);
  test_msgs::msg::Num m;
  m.data = 5;
  pub->publish(m);
  rclcpp::ExecutorOptions eo;
  eo.context = ctx;
  rclcpp::executors::SingleThreadedExecutor ex(eo);
  ex.add_node(node->get_node_base_interface());
  ex.spin_some();
  EXPECT_EQ(got, 5);
  ctx->shutdown("done");
}
