// component_container: loads the components named on its command line into one process and
// spins them on a single- or multi-threaded executor until ROS shuts down (SIGINT, SIGTERM).

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "rclcpp/detail/stop_phase.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/component_loader.hpp"
#include "rclcpp_components/detail/alive_timer.hpp"

int main(int argc, char** argv) {
  using rclcpp_components::container::ComponentLoader;
  using rclcpp_components::container::parseArguments;

  rclcpp_components::container::ContainerOptions options;
  try {
    options = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr
        << "component_container: " << e.what()
        << "\n"
           "usage: component_container [--name NAME] [--executor single_threaded|multi_threaded]\n"
           "         [--threads N] (--node PACKAGE CLASS [--intra-process] [--ros-args ARG... "
           "--])...\n";
    return 2;
  }

  // Before any thread starts: the variable is taken out of the environment.
  const auto alive = payload_launch::AliveProof::fromEnvironment();

  // Only the program name: the ROS arguments on this command line belong to single components.
  rclcpp::init(1, argv);
  const rclcpp::Logger logger = rclcpp::get_logger(options.name);

  std::shared_ptr<rclcpp::Executor> executor;
  if (options.multi_threaded) {
    // 0 threads: the executor's default, one per core.
    executor = std::make_shared<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(),
                                                                          options.threads);
  } else {
    executor = std::make_shared<rclcpp::executors::SingleThreadedExecutor>();
  }

  auto loader = std::make_unique<ComponentLoader>();
  std::size_t loaded = 0;
  rclcpp::TimerBase::SharedPtr alive_timer;
  for (const auto& request : options.components) {
    try {
      auto node = loader->load(request);
      auto base = node.get_node_base_interface();
      executor->add_node(base);
      if (!alive_timer) {
        alive_timer = rclcpp_components::detail::proveAliveEverySecond(alive, base);
      }
      ++loaded;
      RCLCPP_INFO(logger, "[component_container] loaded '%s' from package '%s' as '%s'",
                  request.plugin.c_str(), request.package.c_str(),
                  base->get_fully_qualified_name());
    } catch (const std::exception& e) {
      RCLCPP_ERROR(logger,
                   "[component_container] failed to load component '%s' of package "
                   "'%s': %s",
                   request.plugin.c_str(), request.package.c_str(), e.what());
    } catch (...) {
      RCLCPP_ERROR(logger,
                   "[component_container] failed to load component '%s' of package "
                   "'%s': unknown exception",
                   request.plugin.c_str(), request.package.c_str());
    }
  }
  RCLCPP_INFO(logger, "[component_container] running %zu of %zu components on a %s executor",
              loaded, options.components.size(),
              options.multi_threaded ? "multi-threaded" : "single-threaded");

  executor->spin();

  // The executor refers to the nodes: it goes first, then the nodes, then their libraries.
  rclcpp::detail::set_stop_phase("destroying the executor");
  alive_timer.reset();
  executor.reset();
  loader.reset();
  rclcpp::detail::set_stop_phase("the container's exit");
  if (rclcpp::ok()) {
    rclcpp::shutdown();
  }
  return 0;
}
