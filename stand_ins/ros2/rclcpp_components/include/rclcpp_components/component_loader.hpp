#ifndef RCLCPP_COMPONENTS__COMPONENT_LOADER_HPP_
#define RCLCPP_COMPONENTS__COMPONENT_LOADER_HPP_

// The component container's own machinery (not part of the ROS API): its command line, the
// lookup of a component's library through the ament index, and the loading of components.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/node_options.hpp"
#include "rclcpp_components/node_instance_wrapper.hpp"

namespace class_loader {
class ClassLoader;
}

namespace rclcpp_components {

class NodeFactory;

namespace container {

/// One component to load, as the launcher passes it.
struct ComponentRequest {
  std::string package;
  std::string plugin;  // class name as registered
  bool use_intra_process_comms = false;
  std::vector<std::string> ros_arguments;  // without the leading "--ros-args"
};

struct ContainerOptions {
  std::string name = "component_container";
  bool multi_threaded = false;
  std::size_t threads = 0;  // 0: one per core
  std::vector<ComponentRequest> components;
};

/// Parses the container command line (docs/launch.md):
///   [--name NAME] [--executor single_threaded|multi_threaded] [--threads N]
///   (--node PACKAGE CLASS [--intra-process] [--ros-args ARG... --])...
/// Throws std::invalid_argument naming the offending argument.
ContainerOptions parseArguments(const std::vector<std::string>& args);

/// (class name, absolute library path) pairs of a package's "rclcpp_components" resource, from
/// the first AMENT_PREFIX_PATH prefix that has one. Throws std::runtime_error when none has.
std::vector<std::pair<std::string, std::string>> componentResources(const std::string& package);

/// Loads component libraries and creates their nodes; keeps libraries, factories and nodes
/// alive together, and releases the nodes before the libraries holding their code.
class ComponentLoader {
 public:
  ComponentLoader();
  ~ComponentLoader();
  ComponentLoader(const ComponentLoader&) = delete;
  ComponentLoader& operator=(const ComponentLoader&) = delete;

  /// Creates the node of `request`. Throws std::runtime_error when the package, library or
  /// class cannot be found; exceptions of the node's constructor propagate unchanged.
  NodeInstanceWrapper load(const ComponentRequest& request);

  /// Releases every node (before the libraries, which stay loaded until destruction).
  void unloadAll();

 private:
  std::vector<std::pair<std::string, std::unique_ptr<class_loader::ClassLoader>>> loaders_;
  std::vector<std::shared_ptr<NodeFactory>> factories_;
  std::vector<NodeInstanceWrapper> nodes_;
};

/// NodeOptions for a component as the container builds them.
rclcpp::NodeOptions nodeOptions(const ComponentRequest& request);

}  // namespace container
}  // namespace rclcpp_components

#endif  // RCLCPP_COMPONENTS__COMPONENT_LOADER_HPP_
