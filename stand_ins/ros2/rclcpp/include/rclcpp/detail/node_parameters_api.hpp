// The parameter methods Node and LifecycleNode share (declare, get, set, describe, callbacks).
#ifndef RCLCPP__DETAIL__NODE_PARAMETERS_API_HPP_
#define RCLCPP__DETAIL__NODE_PARAMETERS_API_HPP_

#include <map>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/list_parameters_result.hpp"
#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/node_interfaces/node_parameters_interface.hpp"
#include "rclcpp/parameter.hpp"

namespace rclcpp {
namespace detail {

class NodeParametersApi {
 public:
  using OnSetParametersCallbackHandle = rclcpp::node_interfaces::OnSetParametersCallbackHandle;
  using OnParametersSetCallbackType =
      rclcpp::node_interfaces::NodeParametersInterface::OnParametersSetCallbackType;

  /// Declares with the type of `default_value` (static typing): an override of another type
  /// throws rclcpp::exceptions::InvalidParameterTypeException.
  const rclcpp::ParameterValue& declare_parameter(
      const std::string& name, const rclcpp::ParameterValue& default_value,
      const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
          rcl_interfaces::msg::ParameterDescriptor(),
      bool ignore_override = false) {
    return params()->declare_parameter(name, default_value, parameter_descriptor, ignore_override);
  }

  const rclcpp::ParameterValue& declare_parameter(
      const std::string& name, rclcpp::ParameterType type,
      const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
          rcl_interfaces::msg::ParameterDescriptor{},
      bool ignore_override = false) {
    return params()->declare_parameter(name, type, parameter_descriptor, ignore_override);
  }

  template <typename ParameterT>
  auto declare_parameter(const std::string& name, const ParameterT& default_value,
                         const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
                             rcl_interfaces::msg::ParameterDescriptor(),
                         bool ignore_override = false) {
    try {
      return declare_parameter(name, rclcpp::ParameterValue(default_value), parameter_descriptor,
                               ignore_override)
          .template get<ParameterT>();
    } catch (const rclcpp::ParameterTypeException& ex) {
      throw rclcpp::exceptions::InvalidParameterTypeException(name, ex.what());
    }
  }

  template <typename ParameterT>
  auto declare_parameter(const std::string& name,
                         const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
                             rcl_interfaces::msg::ParameterDescriptor(),
                         bool ignore_override = false) {
    // The type comes from a default-constructed value of ParameterT.
    rclcpp::ParameterValue probe{ParameterT{}};
    try {
      return declare_parameter(name, probe.get_type(), parameter_descriptor, ignore_override)
          .template get<ParameterT>();
    } catch (const rclcpp::ParameterTypeException& ex) {
      throw rclcpp::exceptions::InvalidParameterTypeException(name, ex.what());
    }
  }

  template <typename ParameterT>
  std::vector<ParameterT> declare_parameters(const std::string& namespace_,
                                             const std::map<std::string, ParameterT>& parameters,
                                             bool ignore_overrides = false) {
    std::vector<ParameterT> result;
    const std::string prefix = namespace_.empty() ? "" : namespace_ + ".";
    for (const auto& [name, value] : parameters) {
      result.push_back(declare_parameter(
          prefix + name, value, rcl_interfaces::msg::ParameterDescriptor(), ignore_overrides));
    }
    return result;
  }

  void undeclare_parameter(const std::string& name) { params()->undeclare_parameter(name); }
  bool has_parameter(const std::string& name) const { return params()->has_parameter(name); }

  rcl_interfaces::msg::SetParametersResult set_parameter(const rclcpp::Parameter& parameter) {
    return set_parameters_atomically({parameter});
  }
  /// One by one, each in its own atomic step; a result per parameter.
  std::vector<rcl_interfaces::msg::SetParametersResult> set_parameters(
      const std::vector<rclcpp::Parameter>& parameters) {
    return params()->set_parameters(parameters);
  }
  rcl_interfaces::msg::SetParametersResult set_parameters_atomically(
      const std::vector<rclcpp::Parameter>& parameters) {
    return params()->set_parameters_atomically(parameters);
  }

  rclcpp::Parameter get_parameter(const std::string& name) const {
    return params()->get_parameter(name);
  }
  bool get_parameter(const std::string& name, rclcpp::Parameter& parameter) const {
    return params()->get_parameter(name, parameter);
  }
  template <typename ParameterT>
  bool get_parameter(const std::string& name, ParameterT& parameter) const {
    rclcpp::Parameter p;
    if (!params()->get_parameter(name, p)) {
      return false;
    }
    parameter = p.template get_value<ParameterT>();
    return true;
  }
  template <typename ParameterT>
  bool get_parameter_or(const std::string& name, ParameterT& parameter,
                        const ParameterT& alternative_value) const {
    if (get_parameter(name, parameter)) {
      return true;
    }
    parameter = alternative_value;
    return false;
  }
  template <typename ParameterT>
  ParameterT get_parameter_or(const std::string& name, const ParameterT& alternative_value) const {
    ParameterT value;
    get_parameter_or(name, value, alternative_value);
    return value;
  }
  std::vector<rclcpp::Parameter> get_parameters(const std::vector<std::string>& names) const {
    return params()->get_parameters(names);
  }
  template <typename ParameterT>
  bool get_parameters(const std::string& prefix, std::map<std::string, ParameterT>& values) const {
    std::map<std::string, rclcpp::Parameter> found;
    bool any = params()->get_parameters_by_prefix(prefix, found);
    for (const auto& [name, p] : found) {
      values[name] = p.template get_value<ParameterT>();
    }
    return any;
  }

  rcl_interfaces::msg::ParameterDescriptor describe_parameter(const std::string& name) const {
    auto result = params()->describe_parameters({name});
    if (result.empty()) {
      throw rclcpp::exceptions::ParameterNotDeclaredException(name);
    }
    return result.front();
  }
  std::vector<rcl_interfaces::msg::ParameterDescriptor> describe_parameters(
      const std::vector<std::string>& names) const {
    return params()->describe_parameters(names);
  }
  std::vector<uint8_t> get_parameter_types(const std::vector<std::string>& names) const {
    return params()->get_parameter_types(names);
  }
  rcl_interfaces::msg::ListParametersResult list_parameters(
      const std::vector<std::string>& prefixes, uint64_t depth) const {
    return params()->list_parameters(prefixes, depth);
  }

  /// Runs before new values are stored (declarations included); a rejection keeps the old
  /// values and its reason is returned to the caller. Keep the handle: dropping it removes
  /// the callback.
  [[nodiscard]] OnSetParametersCallbackHandle::SharedPtr add_on_set_parameters_callback(
      OnParametersSetCallbackType callback) {
    return params()->add_on_set_parameters_callback(std::move(callback));
  }
  void remove_on_set_parameters_callback(const OnSetParametersCallbackHandle* const handler) {
    params()->remove_on_set_parameters_callback(handler);
  }

 protected:
  virtual ~NodeParametersApi() = default;
  virtual rclcpp::node_interfaces::NodeParametersInterface* params() const = 0;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__NODE_PARAMETERS_API_HPP_
