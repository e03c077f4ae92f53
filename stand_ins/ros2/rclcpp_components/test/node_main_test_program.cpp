// A node executable built on the common main: it activates, then (unless told to stay) shuts
// itself down through the lifecycle, which ends the program. "--throw" makes its constructor
// fail; "--hang-in-destructor" makes its destructor hang (up to a minute), as a teardown caught
// in a middleware deadlock does.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "lifecycle_msgs/msg/transition.hpp"
#include "payload_node_main/lifecycle_main.hpp"
#include "rclcpp/rclcpp.hpp"

namespace {

bool g_stay = false;
bool g_throw = false;
bool g_hang = false;

class SelfStoppingNode : public rclcpp_lifecycle::LifecycleNode {
 public:
  SelfStoppingNode() : rclcpp_lifecycle::LifecycleNode("self_stopping") {
    if (g_throw) {
      throw std::runtime_error("no configuration file");
    }
  }

  CallbackReturn on_activate(const rclcpp_lifecycle::State&) override {
    RCLCPP_INFO(get_logger(), "active as %s", get_fully_qualified_name());
    if (!g_stay) {
      timer_ = create_wall_timer(std::chrono::milliseconds(100), [this] {
        timer_->cancel();
        trigger_transition(lifecycle_msgs::msg::Transition::TRANSITION_ACTIVE_SHUTDOWN);
      });
    }
    return CallbackReturn::SUCCESS;
  }

  ~SelfStoppingNode() override {
    if (g_hang) {
      std::printf("destructor entered\n");
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(60));
    }
  }

 private:
  rclcpp::TimerBase::SharedPtr timer_;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    g_stay = g_stay || std::strcmp(argv[i], "--stay") == 0;
    g_throw = g_throw || std::strcmp(argv[i], "--throw") == 0;
    g_hang = g_hang || std::strcmp(argv[i], "--hang-in-destructor") == 0;
  }
  return payload_node_main::runLifecycleNode<SelfStoppingNode>(argc, argv);
}
