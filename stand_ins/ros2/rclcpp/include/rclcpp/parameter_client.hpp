// Remote parameter access, as rclcpp::AsyncParametersClient.
#ifndef RCLCPP__PARAMETER_CLIENT_HPP_
#define RCLCPP__PARAMETER_CLIENT_HPP_

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rcl_interfaces/msg/list_parameters_result.hpp"
#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/parameter_event.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rcl_interfaces/srv/describe_parameters.hpp"
#include "rcl_interfaces/srv/get_parameter_types.hpp"
#include "rcl_interfaces/srv/get_parameters.hpp"
#include "rcl_interfaces/srv/list_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters_atomically.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/create_subscription.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_graph_interface.hpp"
#include "rclcpp/node_interfaces/node_services_interface.hpp"
#include "rclcpp/node_interfaces/node_topics_interface.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/subscription.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp {

/// Reads and writes the parameters of another node through its standard parameter services.
/// Answers complete the returned futures on the executor serving the client's node; when the
/// client is dropped first, their get() throws std::future_error (broken promise).
class AsyncParametersClient {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(AsyncParametersClient)

  AsyncParametersClient(
      const rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_base_interface,
      const rclcpp::node_interfaces::NodeTopicsInterface::SharedPtr node_topics_interface,
      const rclcpp::node_interfaces::NodeGraphInterface::SharedPtr node_graph_interface,
      const rclcpp::node_interfaces::NodeServicesInterface::SharedPtr node_services_interface,
      const std::string& remote_node_name = "",
      const rmw_qos_profile_t& qos_profile = rmw_qos_profile_parameters,
      rclcpp::CallbackGroup::SharedPtr group = nullptr);

  template <typename NodeT>
  explicit AsyncParametersClient(const std::shared_ptr<NodeT> node,
                                 const std::string& remote_node_name = "",
                                 const rmw_qos_profile_t& qos_profile = rmw_qos_profile_parameters,
                                 rclcpp::CallbackGroup::SharedPtr group = nullptr)
      : AsyncParametersClient(node->get_node_base_interface(), node->get_node_topics_interface(),
                              node->get_node_graph_interface(), node->get_node_services_interface(),
                              remote_node_name, qos_profile, group) {}

  template <typename NodeT>
  explicit AsyncParametersClient(NodeT* node, const std::string& remote_node_name = "",
                                 const rmw_qos_profile_t& qos_profile = rmw_qos_profile_parameters,
                                 rclcpp::CallbackGroup::SharedPtr group = nullptr)
      : AsyncParametersClient(node->get_node_base_interface(), node->get_node_topics_interface(),
                              node->get_node_graph_interface(), node->get_node_services_interface(),
                              remote_node_name, qos_profile, group) {}

  std::shared_future<std::vector<rclcpp::Parameter>> get_parameters(
      const std::vector<std::string>& names,
      std::function<void(std::shared_future<std::vector<rclcpp::Parameter>>)> callback = nullptr);

  std::shared_future<std::vector<rcl_interfaces::msg::ParameterDescriptor>> describe_parameters(
      const std::vector<std::string>& names,
      std::function<void(std::shared_future<std::vector<rcl_interfaces::msg::ParameterDescriptor>>)>
          callback = nullptr);

  std::shared_future<std::vector<rclcpp::ParameterType>> get_parameter_types(
      const std::vector<std::string>& names,
      std::function<void(std::shared_future<std::vector<rclcpp::ParameterType>>)> callback =
          nullptr);

  std::shared_future<std::vector<rcl_interfaces::msg::SetParametersResult>> set_parameters(
      const std::vector<rclcpp::Parameter>& parameters,
      std::function<void(std::shared_future<std::vector<rcl_interfaces::msg::SetParametersResult>>)>
          callback = nullptr);

  std::shared_future<rcl_interfaces::msg::SetParametersResult> set_parameters_atomically(
      const std::vector<rclcpp::Parameter>& parameters,
      std::function<void(std::shared_future<rcl_interfaces::msg::SetParametersResult>)> callback =
          nullptr);

  std::shared_future<rcl_interfaces::msg::ListParametersResult> list_parameters(
      const std::vector<std::string>& prefixes, uint64_t depth,
      std::function<void(std::shared_future<rcl_interfaces::msg::ListParametersResult>)> callback =
          nullptr);

  template <typename CallbackT, typename AllocatorT = std::allocator<void>>
  typename rclcpp::Subscription<rcl_interfaces::msg::ParameterEvent>::SharedPtr on_parameter_event(
      CallbackT&& callback, const rclcpp::QoS& qos = rclcpp::ParameterEventsQoS(),
      const rclcpp::SubscriptionOptionsWithAllocator<AllocatorT>& options =
          rclcpp::SubscriptionOptionsWithAllocator<AllocatorT>()) {
    return rclcpp::create_subscription<rcl_interfaces::msg::ParameterEvent>(
        node_topics_interface_, "/parameter_events", qos, std::forward<CallbackT>(callback),
        options);
  }

  template <typename CallbackT, typename NodeT, typename AllocatorT = std::allocator<void>>
  static typename rclcpp::Subscription<rcl_interfaces::msg::ParameterEvent>::SharedPtr
  on_parameter_event(NodeT&& node, CallbackT&& callback,
                     const rclcpp::QoS& qos = rclcpp::ParameterEventsQoS(),
                     const rclcpp::SubscriptionOptionsWithAllocator<AllocatorT>& options =
                         rclcpp::SubscriptionOptionsWithAllocator<AllocatorT>()) {
    return rclcpp::create_subscription<rcl_interfaces::msg::ParameterEvent>(
        node->get_node_topics_interface(), "/parameter_events", qos,
        std::forward<CallbackT>(callback), options);
  }

  /// True when every parameter service of the remote node is there.
  bool service_is_ready() const;

  template <typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_service(
      std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1)) {
    return wait_for_service_nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

 protected:
  bool wait_for_service_nanoseconds(std::chrono::nanoseconds timeout);

 private:
  rclcpp::node_interfaces::NodeTopicsInterface::SharedPtr node_topics_interface_;
  rclcpp::Client<rcl_interfaces::srv::GetParameters>::SharedPtr get_parameters_client_;
  rclcpp::Client<rcl_interfaces::srv::GetParameterTypes>::SharedPtr get_parameter_types_client_;
  rclcpp::Client<rcl_interfaces::srv::SetParameters>::SharedPtr set_parameters_client_;
  rclcpp::Client<rcl_interfaces::srv::SetParametersAtomically>::SharedPtr
      set_parameters_atomically_client_;
  rclcpp::Client<rcl_interfaces::srv::ListParameters>::SharedPtr list_parameters_client_;
  rclcpp::Client<rcl_interfaces::srv::DescribeParameters>::SharedPtr describe_parameters_client_;
  std::string remote_node_name_;
};

}  // namespace rclcpp

#endif  // RCLCPP__PARAMETER_CLIENT_HPP_
