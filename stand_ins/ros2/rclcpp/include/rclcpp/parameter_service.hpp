// The standard parameter services every node serves.
#ifndef RCLCPP__PARAMETER_SERVICE_HPP_
#define RCLCPP__PARAMETER_SERVICE_HPP_

#include <memory>

#include "rcl_interfaces/srv/describe_parameters.hpp"
#include "rcl_interfaces/srv/get_parameter_types.hpp"
#include "rcl_interfaces/srv/get_parameters.hpp"
#include "rcl_interfaces/srv/list_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters_atomically.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_parameters_interface.hpp"
#include "rclcpp/node_interfaces/node_services_interface.hpp"
#include "rclcpp/service.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp {

namespace parameter_service_names {
static constexpr const char* get_parameters = "get_parameters";
static constexpr const char* get_parameter_types = "get_parameter_types";
static constexpr const char* set_parameters = "set_parameters";
static constexpr const char* set_parameters_atomically = "set_parameters_atomically";
static constexpr const char* describe_parameters = "describe_parameters";
static constexpr const char* list_parameters = "list_parameters";
}  // namespace parameter_service_names

class ParameterService {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(ParameterService)

  /// Serves "<node fqn>/get_parameters" and the five other standard services. Answers follow
  /// the stock ones: a request naming an undeclared parameter gets an empty answer from the
  /// get, get-types and describe services, and a failed result from the set services.
  ParameterService(const std::shared_ptr<node_interfaces::NodeBaseInterface> node_base,
                   const std::shared_ptr<node_interfaces::NodeServicesInterface> node_services,
                   rclcpp::node_interfaces::NodeParametersInterface* node_params,
                   const rmw_qos_profile_t& qos_profile = rmw_qos_profile_parameters);

 private:
  rclcpp::Service<rcl_interfaces::srv::GetParameters>::SharedPtr get_parameters_service_;
  rclcpp::Service<rcl_interfaces::srv::GetParameterTypes>::SharedPtr get_parameter_types_service_;
  rclcpp::Service<rcl_interfaces::srv::SetParameters>::SharedPtr set_parameters_service_;
  rclcpp::Service<rcl_interfaces::srv::SetParametersAtomically>::SharedPtr
      set_parameters_atomically_service_;
  rclcpp::Service<rcl_interfaces::srv::DescribeParameters>::SharedPtr describe_parameters_service_;
  rclcpp::Service<rcl_interfaces::srv::ListParameters>::SharedPtr list_parameters_service_;
};

}  // namespace rclcpp

#endif  // RCLCPP__PARAMETER_SERVICE_HPP_
