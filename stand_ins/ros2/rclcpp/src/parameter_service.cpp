#include "rclcpp/parameter_service.hpp"

#include <string>
#include <vector>

#include "rclcpp/create_service.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"

namespace rclcpp {

ParameterService::ParameterService(
    const std::shared_ptr<node_interfaces::NodeBaseInterface> node_base,
    const std::shared_ptr<node_interfaces::NodeServicesInterface> node_services,
    rclcpp::node_interfaces::NodeParametersInterface* node_params,
    const rmw_qos_profile_t& qos_profile) {
  const std::string prefix = std::string(node_base->get_fully_qualified_name()) + "/";
  auto logger = rclcpp::get_logger("rclcpp");

  get_parameters_service_ = create_service<rcl_interfaces::srv::GetParameters>(
      node_base, node_services, prefix + parameter_service_names::get_parameters,
      [node_params, logger](
          const std::shared_ptr<rcl_interfaces::srv::GetParameters::Request> request,
          std::shared_ptr<rcl_interfaces::srv::GetParameters::Response> response) {
        try {
          for (const auto& param : node_params->get_parameters(request->names)) {
            response->values.push_back(param.get_value_message());
          }
        } catch (const rclcpp::exceptions::ParameterNotDeclaredException& ex) {
          // All or nothing: one undeclared name leaves the whole answer empty.
          response->values.clear();
          RCLCPP_DEBUG(logger, "Failed to get parameters: %s", ex.what());
        } catch (const rclcpp::exceptions::ParameterUninitializedException& ex) {
          response->values.clear();
          RCLCPP_DEBUG(logger, "Failed to get parameters: %s", ex.what());
        }
      },
      qos_profile, nullptr);

  get_parameter_types_service_ = create_service<rcl_interfaces::srv::GetParameterTypes>(
      node_base, node_services, prefix + parameter_service_names::get_parameter_types,
      [node_params, logger](
          const std::shared_ptr<rcl_interfaces::srv::GetParameterTypes::Request> request,
          std::shared_ptr<rcl_interfaces::srv::GetParameterTypes::Response> response) {
        try {
          response->types = node_params->get_parameter_types(request->names);
        } catch (const rclcpp::exceptions::ParameterNotDeclaredException& ex) {
          response->types.clear();
          RCLCPP_DEBUG(logger, "Failed to get parameter types: %s", ex.what());
        }
      },
      qos_profile, nullptr);

  set_parameters_service_ = create_service<rcl_interfaces::srv::SetParameters>(
      node_base, node_services, prefix + parameter_service_names::set_parameters,
      [node_params, logger](
          const std::shared_ptr<rcl_interfaces::srv::SetParameters::Request> request,
          std::shared_ptr<rcl_interfaces::srv::SetParameters::Response> response) {
        // One by one, each in its own atomic step, as the node-side set_parameters does.
        for (const auto& p : request->parameters) {
          try {
            auto result =
                node_params->set_parameters_atomically({rclcpp::Parameter::from_parameter_msg(p)});
            response->results.push_back(result);
          } catch (const rclcpp::exceptions::ParameterNotDeclaredException& ex) {
            RCLCPP_DEBUG(logger, "Failed to set parameter: %s", ex.what());
            rcl_interfaces::msg::SetParametersResult result;
            result.successful = false;
            result.reason = ex.what();
            response->results.push_back(result);
          }
        }
      },
      qos_profile, nullptr);

  set_parameters_atomically_service_ = create_service<rcl_interfaces::srv::SetParametersAtomically>(
      node_base, node_services, prefix + parameter_service_names::set_parameters_atomically,
      [node_params, logger](
          const std::shared_ptr<rcl_interfaces::srv::SetParametersAtomically::Request> request,
          std::shared_ptr<rcl_interfaces::srv::SetParametersAtomically::Response> response) {
        std::vector<rclcpp::Parameter> params;
        for (const auto& p : request->parameters) {
          params.push_back(rclcpp::Parameter::from_parameter_msg(p));
        }
        try {
          response->result = node_params->set_parameters_atomically(params);
        } catch (const rclcpp::exceptions::ParameterNotDeclaredException& ex) {
          RCLCPP_DEBUG(logger, "Failed to set parameters atomically: %s", ex.what());
          response->result.successful = false;
          response->result.reason = ex.what();
        }
      },
      qos_profile, nullptr);

  describe_parameters_service_ = create_service<rcl_interfaces::srv::DescribeParameters>(
      node_base, node_services, prefix + parameter_service_names::describe_parameters,
      [node_params, logger](
          const std::shared_ptr<rcl_interfaces::srv::DescribeParameters::Request> request,
          std::shared_ptr<rcl_interfaces::srv::DescribeParameters::Response> response) {
        try {
          response->descriptors = node_params->describe_parameters(request->names);
        } catch (const rclcpp::exceptions::ParameterNotDeclaredException& ex) {
          response->descriptors.clear();
          RCLCPP_DEBUG(logger, "Failed to describe parameters: %s", ex.what());
        }
      },
      qos_profile, nullptr);

  list_parameters_service_ = create_service<rcl_interfaces::srv::ListParameters>(
      node_base, node_services, prefix + parameter_service_names::list_parameters,
      [node_params](const std::shared_ptr<rcl_interfaces::srv::ListParameters::Request> request,
                    std::shared_ptr<rcl_interfaces::srv::ListParameters::Response> response) {
        response->result = node_params->list_parameters(request->prefixes, request->depth);
      },
      qos_profile, nullptr);
}

}  // namespace rclcpp
