#ifndef RCLCPP__NODE_INTERFACES__NODE_SERVICES_INTERFACE_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_SERVICES_INTERFACE_HPP_

#include <memory>
#include <string>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"

namespace rclcpp {
class ServiceBase;
class ClientBase;

namespace node_interfaces {

class NodeServicesInterface {
 public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeServicesInterface)
  virtual ~NodeServicesInterface() = default;

  virtual NodeBaseInterface* get_node_base_interface() const = 0;
  virtual void add_client(std::shared_ptr<rclcpp::ClientBase> client_base_ptr,
                          rclcpp::CallbackGroup::SharedPtr group) = 0;
  virtual void add_service(std::shared_ptr<rclcpp::ServiceBase> service_base_ptr,
                           rclcpp::CallbackGroup::SharedPtr group) = 0;
  virtual std::string resolve_service_name(const std::string& name,
                                           bool only_expand = false) const = 0;
};

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_SERVICES_INTERFACE_HPP_
