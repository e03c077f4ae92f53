/*
 * Builds a node of a given class from options and hands it out type-erased, together with a getter
 * that knows how to turn it back into that class.
 */
#ifndef RCLCPP_COMPONENTS__NODE_FACTORY_TEMPLATE_HPP_
#define RCLCPP_COMPONENTS__NODE_FACTORY_TEMPLATE_HPP_

#include <functional>
#include <memory>

#include "rclcpp/node_options.hpp"
#include "rclcpp_components/node_factory.hpp"
#include "rclcpp_components/node_instance_wrapper.hpp"

namespace rclcpp_components {

/// Factory of a node class constructible from `const rclcpp::NodeOptions &` and offering
/// get_node_base_interface().
template <typename NodeT>
class NodeFactoryTemplate : public NodeFactory {
 public:
  NodeFactoryTemplate() = default;
  ~NodeFactoryTemplate() override = default;

  NodeInstanceWrapper create_node_instance(const rclcpp::NodeOptions& options) override {
    auto node = std::make_shared<NodeT>(options);
    // The getter holds a plain `this`, so the factory must outlive each wrapper whose base
    // interface is still asked for.
    return NodeInstanceWrapper(node, std::bind(&NodeFactoryTemplate::get_node_base_interface, this,
                                               std::placeholders::_1));
  }

 protected:
  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr get_node_base_interface(
      const std::shared_ptr<void>& node) {
    // The cast is unchecked: `node` must be a NodeT, as the one made above is.
    return std::static_pointer_cast<NodeT>(node)->get_node_base_interface();
  }
};

}  // namespace rclcpp_components

#endif  // RCLCPP_COMPONENTS__NODE_FACTORY_TEMPLATE_HPP_
