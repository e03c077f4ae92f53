/*
 * Creates a service server: the user's callable is wrapped, the name resolved, the service
 * constructed from both, and the result registered with the node's services interface.
 */
#ifndef RCLCPP__CREATE_SERVICE_HPP_
#define RCLCPP__CREATE_SERVICE_HPP_

#include <memory>
#include <string>
#include <utility>

#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_services_interface.hpp"
#include "rclcpp/service.hpp"

namespace rclcpp {

template <typename ServiceT, typename CallbackT>
typename rclcpp::Service<ServiceT>::SharedPtr create_service(
    std::shared_ptr<node_interfaces::NodeBaseInterface> node_base,
    std::shared_ptr<node_interfaces::NodeServicesInterface> node_services,
    const std::string& service_name, CallbackT&& callback, const rmw_qos_profile_t& qos_profile,
    rclcpp::CallbackGroup::SharedPtr group) {
  rclcpp::AnyServiceCallback<ServiceT> any_service_callback;
  // Stored before the service is built, so the service already has its handler when add_service()
  // makes it known to the node.
  any_service_callback.set(std::forward<CallbackT>(callback));
  auto service = std::make_shared<rclcpp::Service<ServiceT>>(
      node_base.get(), node_services->resolve_service_name(service_name),
      std::move(any_service_callback), qos_profile);
  node_services->add_service(service, group);
  return service;
}

}  // namespace rclcpp

#endif  // RCLCPP__CREATE_SERVICE_HPP_
