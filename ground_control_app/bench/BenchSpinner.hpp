// One executor on a thread of its own, so that each party of a benchmark answers by itself.
#pragma once

#include <thread>

#include "rclcpp/rclcpp.hpp"

namespace gc_bench {

class Spinner {
 public:
  Spinner() : thread_([this] { executor_.spin(); }) {}
  ~Spinner() {
    executor_.cancel();
    thread_.join();
  }
  void add(const rclcpp::node_interfaces::NodeBaseInterface::SharedPtr& node) {
    executor_.add_node(node);
  }
  void remove(const rclcpp::node_interfaces::NodeBaseInterface::SharedPtr& node) {
    executor_.remove_node(node);
  }

 private:
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread thread_;
};

}  // namespace gc_bench
