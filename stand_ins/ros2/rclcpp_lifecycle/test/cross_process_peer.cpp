// The other process of the cross-process tests: a plain node and a lifecycle node in namespace
// "/xp", spun until SIGINT/SIGTERM (or 60 s).
//   /xp/ping  (UInt64)  -> answered on /xp/pong with value + 1
//   /xp/bytes (ByteMultiArray) -> sent back unchanged on /xp/bytes_back
//   /xp/add   (AddTwoInts) sum; /xp/stall (Trigger) never answers in time
//   calls /local/ask (AddTwoInts, the test's) with a = 1, 2, 3... one at a time, and publishes
//   each sum it gets back on /xp/asked (UInt64)
//   /xp/latched (String, transient local) one message at start-up
//   parameter "gain" (integer 5) on /xp/peer; lifecycle node /xp/managed
//   /xp/clock_request (UInt64) -> published on /clock as that many nanoseconds
//   log lines of /xp/peer: "peer up" (warning) at start, "adding A and B" (info) per /xp/add
#include <chrono>
#include <thread>

#include "rclcpp/rclcpp.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "rclcpp_test_msgs/srv/add_two_ints.hpp"
#include "rosgraph_msgs/msg/clock.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "std_msgs/msg/string.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "std_srvs/srv/trigger.hpp"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  rclcpp::init(argc, argv);
  auto node = std::make_shared<rclcpp::Node>("peer", "/xp");
  auto managed = std::make_shared<rclcpp_lifecycle::LifecycleNode>("managed", "/xp");
  node->declare_parameter("gain", 5);
  RCLCPP_WARN(node->get_logger(), "peer up");

  auto pong = node->create_publisher<std_msgs::msg::UInt64>("/xp/pong", 10);
  auto ping = node->create_subscription<std_msgs::msg::UInt64>(
      "/xp/ping", 10, [pong](const std_msgs::msg::UInt64& in) {
        std_msgs::msg::UInt64 out;
        out.data = in.data + 1;
        pong->publish(out);
      });
  auto bytes_back = node->create_publisher<std_msgs::msg::ByteMultiArray>("/xp/bytes_back", 10);
  auto bytes = node->create_subscription<std_msgs::msg::ByteMultiArray>(
      "/xp/bytes", 10,
      [bytes_back](const std_msgs::msg::ByteMultiArray& in) { bytes_back->publish(in); });
  auto add = node->create_service<rclcpp_test_msgs::srv::AddTwoInts>(
      "/xp/add", [logger = node->get_logger()](
                     const std::shared_ptr<rclcpp_test_msgs::srv::AddTwoInts::Request> request,
                     std::shared_ptr<rclcpp_test_msgs::srv::AddTwoInts::Response> response) {
        RCLCPP_INFO(logger, "adding %lld and %lld", static_cast<long long>(request->a),
                    static_cast<long long>(request->b));
        response->sum = request->a + request->b;
      });
  auto clock = node->create_publisher<rosgraph_msgs::msg::Clock>("/clock", rclcpp::ClockQoS());
  auto clock_request = node->create_subscription<std_msgs::msg::UInt64>(
      "/xp/clock_request", 10, [clock](const std_msgs::msg::UInt64& in) {
        rosgraph_msgs::msg::Clock out;
        out.clock.sec = static_cast<int32_t>(in.data / 1000000000u);
        out.clock.nanosec = static_cast<uint32_t>(in.data % 1000000000u);
        clock->publish(out);
      });
  auto stall = node->create_service<std_srvs::srv::Trigger>(
      "/xp/stall", [](const std::shared_ptr<std_srvs::srv::Trigger::Request>,
                      std::shared_ptr<std_srvs::srv::Trigger::Response> response) {
        std::this_thread::sleep_for(30s);
        response->success = true;
      });
  auto latched = node->create_publisher<std_msgs::msg::String>("/xp/latched",
                                                               rclcpp::QoS(1).transient_local());
  std_msgs::msg::String hello;
  hello.data = "hello from the peer";
  latched->publish(hello);

  auto asked = node->create_publisher<std_msgs::msg::UInt64>("/xp/asked", 10);
  auto ask = node->create_client<rclcpp_test_msgs::srv::AddTwoInts>("/local/ask");
  int64_t next_question = 1;
  bool asking = false;
  auto ask_timer = node->create_wall_timer(100ms, [&] {
    if (asking || !ask->service_is_ready()) {
      return;
    }
    auto request = std::make_shared<rclcpp_test_msgs::srv::AddTwoInts::Request>();
    request->a = next_question++;
    asking = true;
    ask->async_send_request(
        request, [&](rclcpp::Client<rclcpp_test_msgs::srv::AddTwoInts>::SharedFuture answer) {
          std_msgs::msg::UInt64 out;
          out.data = static_cast<uint64_t>(answer.get()->sum);
          asked->publish(out);
          asking = false;
        });
  });
  // A question without an answer (its server gone meanwhile) is given up after 2 s.
  auto give_up = node->create_wall_timer(2s, [&] {
    ask->prune_pending_requests();
    asking = false;
  });

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  executor.add_node(managed->get_node_base_interface());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (rclcpp::ok() && std::chrono::steady_clock::now() < deadline) {
    executor.spin_once(100ms);
  }
  rclcpp::shutdown();
  return 0;
}
