#include "rclcpp/parameter_client.hpp"

#include <algorithm>

#include "rclcpp/create_client.hpp"
#include "rclcpp/parameter_service.hpp"

namespace rclcpp {

AsyncParametersClient::AsyncParametersClient(
    const node_interfaces::NodeBaseInterface::SharedPtr node_base_interface,
    const node_interfaces::NodeTopicsInterface::SharedPtr node_topics_interface,
    const node_interfaces::NodeGraphInterface::SharedPtr node_graph_interface,
    const node_interfaces::NodeServicesInterface::SharedPtr node_services_interface,
    const std::string& remote_node_name, const rmw_qos_profile_t& qos_profile,
    rclcpp::CallbackGroup::SharedPtr group)
    : node_topics_interface_(node_topics_interface) {
  remote_node_name_ =
      remote_node_name.empty() ? node_base_interface->get_fully_qualified_name() : remote_node_name;
  const std::string prefix = remote_node_name_ + "/";
  get_parameters_client_ = create_client<rcl_interfaces::srv::GetParameters>(
      node_base_interface, node_graph_interface, node_services_interface,
      prefix + parameter_service_names::get_parameters, qos_profile, group);
  get_parameter_types_client_ = create_client<rcl_interfaces::srv::GetParameterTypes>(
      node_base_interface, node_graph_interface, node_services_interface,
      prefix + parameter_service_names::get_parameter_types, qos_profile, group);
  set_parameters_client_ = create_client<rcl_interfaces::srv::SetParameters>(
      node_base_interface, node_graph_interface, node_services_interface,
      prefix + parameter_service_names::set_parameters, qos_profile, group);
  set_parameters_atomically_client_ = create_client<rcl_interfaces::srv::SetParametersAtomically>(
      node_base_interface, node_graph_interface, node_services_interface,
      prefix + parameter_service_names::set_parameters_atomically, qos_profile, group);
  list_parameters_client_ = create_client<rcl_interfaces::srv::ListParameters>(
      node_base_interface, node_graph_interface, node_services_interface,
      prefix + parameter_service_names::list_parameters, qos_profile, group);
  describe_parameters_client_ = create_client<rcl_interfaces::srv::DescribeParameters>(
      node_base_interface, node_graph_interface, node_services_interface,
      prefix + parameter_service_names::describe_parameters, qos_profile, group);
}

namespace {
// Sends a request whose answer is turned into the value of a promise of our own. The promise
// lives in the client's pending request, so dropping the client breaks it.
template <typename ServiceT, typename ResultT, typename ConvertT>
std::shared_future<ResultT> send(typename rclcpp::Client<ServiceT>::SharedPtr& client,
                                 typename ServiceT::Request::SharedPtr request,
                                 std::function<void(std::shared_future<ResultT>)> callback,
                                 ConvertT convert) {
  auto promise = std::make_shared<std::promise<ResultT>>();
  auto future = promise->get_future().share();
  client->async_send_request(request, [request, promise, future, callback, convert](
                                          typename rclcpp::Client<ServiceT>::SharedFuture answer) {
    try {
      promise->set_value(convert(*request, *answer.get()));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
    if (callback) {
      callback(future);
    }
  });
  return future;
}
}  // namespace

std::shared_future<std::vector<rclcpp::Parameter>> AsyncParametersClient::get_parameters(
    const std::vector<std::string>& names,
    std::function<void(std::shared_future<std::vector<rclcpp::Parameter>>)> callback) {
  using S = rcl_interfaces::srv::GetParameters;
  auto request = std::make_shared<S::Request>();
  request->names = names;
  return send<S, std::vector<rclcpp::Parameter>>(
      get_parameters_client_, request, callback, [](const S::Request& req, const S::Response& res) {
        std::vector<rclcpp::Parameter> out;
        const size_t n = std::min(req.names.size(), res.values.size());
        for (size_t i = 0; i < n; ++i) {
          out.emplace_back(req.names[i], rclcpp::ParameterValue(res.values[i]));
        }
        return out;
      });
}

std::shared_future<std::vector<rcl_interfaces::msg::ParameterDescriptor>>
AsyncParametersClient::describe_parameters(
    const std::vector<std::string>& names,
    std::function<void(std::shared_future<std::vector<rcl_interfaces::msg::ParameterDescriptor>>)>
        callback) {
  using S = rcl_interfaces::srv::DescribeParameters;
  auto request = std::make_shared<S::Request>();
  request->names = names;
  return send<S, std::vector<rcl_interfaces::msg::ParameterDescriptor>>(
      describe_parameters_client_, request, callback,
      [](const S::Request&, const S::Response& res) { return res.descriptors; });
}

std::shared_future<std::vector<rclcpp::ParameterType>> AsyncParametersClient::get_parameter_types(
    const std::vector<std::string>& names,
    std::function<void(std::shared_future<std::vector<rclcpp::ParameterType>>)> callback) {
  using S = rcl_interfaces::srv::GetParameterTypes;
  auto request = std::make_shared<S::Request>();
  request->names = names;
  return send<S, std::vector<rclcpp::ParameterType>>(
      get_parameter_types_client_, request, callback,
      [](const S::Request&, const S::Response& res) {
        std::vector<rclcpp::ParameterType> out;
        for (auto t : res.types) {
          out.push_back(static_cast<rclcpp::ParameterType>(t));
        }
        return out;
      });
}

std::shared_future<std::vector<rcl_interfaces::msg::SetParametersResult>>
AsyncParametersClient::set_parameters(
    const std::vector<rclcpp::Parameter>& parameters,
    std::function<void(std::shared_future<std::vector<rcl_interfaces::msg::SetParametersResult>>)>
        callback) {
  using S = rcl_interfaces::srv::SetParameters;
  auto request = std::make_shared<S::Request>();
  for (const auto& p : parameters) {
    request->parameters.push_back(p.to_parameter_msg());
  }
  return send<S, std::vector<rcl_interfaces::msg::SetParametersResult>>(
      set_parameters_client_, request, callback,
      [](const S::Request&, const S::Response& res) { return res.results; });
}

std::shared_future<rcl_interfaces::msg::SetParametersResult>
AsyncParametersClient::set_parameters_atomically(
    const std::vector<rclcpp::Parameter>& parameters,
    std::function<void(std::shared_future<rcl_interfaces::msg::SetParametersResult>)> callback) {
  using S = rcl_interfaces::srv::SetParametersAtomically;
  auto request = std::make_shared<S::Request>();
  for (const auto& p : parameters) {
    request->parameters.push_back(p.to_parameter_msg());
  }
  return send<S, rcl_interfaces::msg::SetParametersResult>(
      set_parameters_atomically_client_, request, callback,
      [](const S::Request&, const S::Response& res) { return res.result; });
}

std::shared_future<rcl_interfaces::msg::ListParametersResult>
AsyncParametersClient::list_parameters(
    const std::vector<std::string>& prefixes, uint64_t depth,
    std::function<void(std::shared_future<rcl_interfaces::msg::ListParametersResult>)> callback) {
  using S = rcl_interfaces::srv::ListParameters;
  auto request = std::make_shared<S::Request>();
  request->prefixes = prefixes;
  request->depth = depth;
  return send<S, rcl_interfaces::msg::ListParametersResult>(
      list_parameters_client_, request, callback,
      [](const S::Request&, const S::Response& res) { return res.result; });
}

bool AsyncParametersClient::service_is_ready() const {
  return get_parameters_client_->service_is_ready() &&
         get_parameter_types_client_->service_is_ready() &&
         set_parameters_client_->service_is_ready() &&
         set_parameters_atomically_client_->service_is_ready() &&
         list_parameters_client_->service_is_ready() &&
         describe_parameters_client_->service_is_ready();
}

bool AsyncParametersClient::wait_for_service_nanoseconds(std::chrono::nanoseconds timeout) {
  const std::vector<std::shared_ptr<rclcpp::ClientBase>> clients{
      get_parameters_client_,  get_parameter_types_client_,
      set_parameters_client_,  set_parameters_atomically_client_,
      list_parameters_client_, describe_parameters_client_};
  const auto start = std::chrono::steady_clock::now();
  for (const auto& client : clients) {
    auto left = timeout;
    if (timeout >= std::chrono::nanoseconds::zero()) {
      left = std::max(std::chrono::nanoseconds::zero(),
                      timeout - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - start));
    }
    if (!client->wait_for_service(left)) {
      return false;
    }
  }
  return true;
}

}  // namespace rclcpp
