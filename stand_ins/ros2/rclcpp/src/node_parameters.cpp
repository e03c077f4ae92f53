#include "rclcpp/node_interfaces/node_parameters.hpp"

#include <algorithm>

#include "rcl_interfaces/srv/list_parameters.hpp"
#include "rclcpp/create_publisher.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/node_interfaces/node_core.hpp"
#include "rclcpp/parameter_service.hpp"

namespace rclcpp {
namespace node_interfaces {
namespace {

// Marks the node as running on-set callbacks; setting or declaring from inside one throws.
class CallbackScope {
 public:
  explicit CallbackScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~CallbackScope() { flag_ = false; }

 private:
  bool& flag_;
};

void check_not_in_callback(bool in_callback) {
  if (in_callback) {
    throw rclcpp::exceptions::ParameterModifiedInCallbackException(
        "cannot set or declare a parameter, or change the callback from within set callback");
  }
}

const char kTypeErrorStart[] = "Wrong parameter type";

}  // namespace

NodeParameters::NodeParameters(const NodeBaseInterface::SharedPtr node_base,
                               const NodeLoggingInterface::SharedPtr node_logging,
                               const NodeTopicsInterface::SharedPtr node_topics,
                               const NodeServicesInterface::SharedPtr node_services,
                               const NodeClockInterface::SharedPtr node_clock,
                               const rclcpp::NodeOptions& options)
    : allow_undeclared_(options.allow_undeclared_parameters()),
      node_base_(node_base),
      node_logging_(node_logging),
      node_clock_(node_clock) {
  std::vector<const rclcpp::detail::RosArguments*> sources;
  if (auto base = std::dynamic_pointer_cast<NodeBase>(node_base)) {
    sources = base->argument_sources();
  }
  parameter_overrides_ = resolve_parameter_overrides(node_base->get_fully_qualified_name(), sources,
                                                     options.parameter_overrides());

  if (options.start_parameter_event_publisher()) {
    rclcpp::PublisherOptions pub_options(options.parameter_event_publisher_options());
    events_publisher_ = rclcpp::create_publisher<rcl_interfaces::msg::ParameterEvent>(
        node_topics, "/parameter_events", options.parameter_event_qos(), pub_options);
  }
  if (options.start_parameter_services()) {
    parameter_service_ = std::make_shared<rclcpp::ParameterService>(node_base, node_services, this,
                                                                    rmw_qos_profile_parameters);
  }
  if (options.automatically_declare_parameters_from_overrides()) {
    rcl_interfaces::msg::ParameterDescriptor descriptor;
    descriptor.dynamic_typing = true;
    for (const auto& [name, value] : parameter_overrides_) {
      if (!has_parameter(name)) {
        declare_parameter(name, value, descriptor, true);
      }
    }
  }
}

NodeParameters::~NodeParameters() = default;

rcl_interfaces::msg::SetParametersResult NodeParameters::check_and_call_callbacks(
    const std::vector<rclcpp::Parameter>& parameters,
    const std::map<std::string, ParameterInfo>& infos) {
  rcl_interfaces::msg::SetParametersResult result;
  result.successful = true;
  for (const auto& p : parameters) {
    const auto& d = infos.at(p.get_name()).descriptor;
    if (d.read_only) {
      result.successful = false;
      result.reason = "parameter '" + p.get_name() + "' cannot be set because it is read-only";
      return result;
    }
    if (!d.dynamic_typing && d.type != p.get_type()) {
      result.successful = false;
      result.reason = std::string(kTypeErrorStart) + ", parameter {" + p.get_name() +
                      "} is of type {" +
                      rclcpp::to_string(static_cast<rclcpp::ParameterType>(d.type)) +
                      "}, setting it to {" + rclcpp::to_string(p.get_type()) + "} is not allowed.";
      return result;
    }
  }
  // Newest callback first; the first rejection decides.
  std::vector<OnSetParametersCallbackHandle::SharedPtr> handles;
  for (auto it = callbacks_.begin(); it != callbacks_.end();) {
    if (auto h = it->lock()) {
      handles.push_back(h);
      ++it;
    } else {
      it = callbacks_.erase(it);
    }
  }
  CallbackScope scope(in_callback_);
  for (const auto& h : handles) {
    result = h->callback(parameters);
    if (!result.successful) {
      return result;
    }
  }
  return result;
}

void NodeParameters::set_event_hook(
    std::function<void(const rcl_interfaces::msg::ParameterEvent&)> hook) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  event_hook_ = std::move(hook);
}

void NodeParameters::publish_event(rcl_interfaces::msg::ParameterEvent&& event) {
  event.node = node_base_->get_fully_qualified_name();
  event.stamp = node_clock_->get_clock()->now();
  if (event_hook_) {
    event_hook_(event);
  }
  if (!events_publisher_) {
    return;
  }
  events_publisher_->publish(
      std::make_unique<rcl_interfaces::msg::ParameterEvent>(std::move(event)));
}

const rclcpp::ParameterValue& NodeParameters::declare_parameter(
    const std::string& name, const rclcpp::ParameterValue& default_value,
    const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor, bool ignore_override) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  check_not_in_callback(in_callback_);
  if (name.empty()) {
    throw rclcpp::exceptions::InvalidParametersException("parameter name must not be empty");
  }
  if (parameters_.count(name)) {
    throw rclcpp::exceptions::ParameterAlreadyDeclaredException("parameter '" + name +
                                                                "' has already been declared");
  }
  ParameterInfo info;
  info.descriptor = parameter_descriptor;
  info.descriptor.name = name;
  if (!parameter_descriptor.dynamic_typing) {
    info.descriptor.type = default_value.get_type();
  }
  rclcpp::ParameterValue initial = default_value;
  auto override_it = parameter_overrides_.find(name);
  if (!ignore_override && override_it != parameter_overrides_.end()) {
    initial = override_it->second;
  }
  if (!parameter_descriptor.dynamic_typing && initial.get_type() == rclcpp::PARAMETER_NOT_SET) {
    throw rclcpp::exceptions::UninitializedStaticallyTypedParameterException(name);
  }
  std::map<std::string, ParameterInfo> staged{{name, info}};
  rclcpp::Parameter parameter(name, initial);
  auto result = check_and_call_callbacks({parameter}, staged);
  if (!result.successful) {
    if (result.reason.rfind(kTypeErrorStart, 0) == 0) {
      throw rclcpp::exceptions::InvalidParameterTypeException(name, result.reason);
    }
    throw rclcpp::exceptions::InvalidParameterValueException(
        "parameter '" + name + "' could not be set: " + result.reason);
  }
  info.value = initial;
  auto& stored = parameters_[name] = info;
  rcl_interfaces::msg::ParameterEvent event;
  event.new_parameters.push_back(parameter.to_parameter_msg());
  publish_event(std::move(event));
  return stored.value;
}

const rclcpp::ParameterValue& NodeParameters::declare_parameter(
    const std::string& name, rclcpp::ParameterType type,
    const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor, bool ignore_override) {
  if (type == rclcpp::PARAMETER_NOT_SET) {
    throw std::invalid_argument(
        "declare_parameter(): the provided parameter type cannot be rclcpp::PARAMETER_NOT_SET");
  }
  if (parameter_descriptor.dynamic_typing) {
    throw std::invalid_argument(
        "declare_parameter(): cannot declare parameter of specific type and pass descriptor"
        "with `dynamic_typing=true`");
  }
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  auto override_it = parameter_overrides_.find(name);
  if (ignore_override || override_it == parameter_overrides_.end()) {
    throw rclcpp::exceptions::UninitializedStaticallyTypedParameterException(name);
  }
  if (override_it->second.get_type() != type) {
    throw rclcpp::exceptions::InvalidParameterTypeException(
        name, std::string(kTypeErrorStart) + ", parameter {" + name + "} is of type {" +
                  rclcpp::to_string(type) + "}, setting it to {" +
                  rclcpp::to_string(override_it->second.get_type()) + "} is not allowed.");
  }
  rclcpp::ParameterValue value = override_it->second;
  return declare_parameter(name, value, parameter_descriptor, false);
}

void NodeParameters::undeclare_parameter(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  check_not_in_callback(in_callback_);
  auto it = parameters_.find(name);
  if (it == parameters_.end()) {
    throw rclcpp::exceptions::ParameterNotDeclaredException("cannot undeclare parameter '" + name +
                                                            "' which has not yet been declared");
  }
  if (it->second.descriptor.read_only) {
    throw rclcpp::exceptions::ParameterImmutableException("cannot undeclare parameter '" + name +
                                                          "' because it is read-only");
  }
  if (!it->second.descriptor.dynamic_typing) {
    throw rclcpp::exceptions::InvalidParameterTypeException(
        name, "cannot undeclare a statically typed parameter");
  }
  rcl_interfaces::msg::ParameterEvent event;
  event.deleted_parameters.push_back(rclcpp::Parameter(name, it->second.value).to_parameter_msg());
  parameters_.erase(it);
  publish_event(std::move(event));
}

bool NodeParameters::has_parameter(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return parameters_.count(name) != 0;
}

std::vector<rcl_interfaces::msg::SetParametersResult> NodeParameters::set_parameters(
    const std::vector<rclcpp::Parameter>& parameters) {
  std::vector<rcl_interfaces::msg::SetParametersResult> results;
  results.reserve(parameters.size());
  for (const auto& p : parameters) {
    results.push_back(set_parameters_atomically({p}));
  }
  return results;
}

rcl_interfaces::msg::SetParametersResult NodeParameters::set_parameters_atomically(
    const std::vector<rclcpp::Parameter>& parameters) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  check_not_in_callback(in_callback_);

  // Stage: declared parameters keep their descriptor; undeclared ones are declared on the fly
  // when the node allows it.
  std::map<std::string, ParameterInfo> staged;
  std::vector<std::string> implicitly_declared;
  for (const auto& p : parameters) {
    if (p.get_name().empty()) {
      throw rclcpp::exceptions::InvalidParametersException("parameter name must not be empty");
    }
    auto it = parameters_.find(p.get_name());
    if (it != parameters_.end()) {
      staged[p.get_name()] = it->second;
      continue;
    }
    if (!allow_undeclared_) {
      throw rclcpp::exceptions::ParameterNotDeclaredException(
          "parameter '" + p.get_name() + "' cannot be set because it was not declared");
    }
    ParameterInfo info;
    info.descriptor.name = p.get_name();
    info.descriptor.type = p.get_type();
    info.descriptor.dynamic_typing = true;
    staged[p.get_name()] = info;
    implicitly_declared.push_back(p.get_name());
  }

  auto result = check_and_call_callbacks(parameters, staged);
  if (!result.successful) {
    return result;
  }

  rcl_interfaces::msg::ParameterEvent event;
  for (const auto& p : parameters) {
    const bool is_new = std::find(implicitly_declared.begin(), implicitly_declared.end(),
                                  p.get_name()) != implicitly_declared.end();
    if (p.get_type() == rclcpp::PARAMETER_NOT_SET) {
      // Setting "not set" on a dynamically typed parameter removes it.
      if (!is_new) {
        event.deleted_parameters.push_back(p.to_parameter_msg());
      }
      parameters_.erase(p.get_name());
      continue;
    }
    auto& info = parameters_[p.get_name()];
    if (is_new) {
      info.descriptor = staged[p.get_name()].descriptor;
      event.new_parameters.push_back(p.to_parameter_msg());
    } else {
      event.changed_parameters.push_back(p.to_parameter_msg());
    }
    info.value = p.get_parameter_value();
  }
  publish_event(std::move(event));
  return result;
}

std::vector<rclcpp::Parameter> NodeParameters::get_parameters(
    const std::vector<std::string>& names) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<rclcpp::Parameter> results;
  results.reserve(names.size());
  for (const auto& name : names) {
    results.push_back(get_parameter(name));
  }
  return results;
}

rclcpp::Parameter NodeParameters::get_parameter(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = parameters_.find(name);
  if (it != parameters_.end()) {
    if (it->second.value.get_type() == rclcpp::PARAMETER_NOT_SET &&
        !it->second.descriptor.dynamic_typing) {
      throw rclcpp::exceptions::ParameterUninitializedException(name);
    }
    return rclcpp::Parameter(name, it->second.value);
  }
  if (allow_undeclared_) {
    return rclcpp::Parameter(name);
  }
  throw rclcpp::exceptions::ParameterNotDeclaredException(name);
}

bool NodeParameters::get_parameter(const std::string& name, rclcpp::Parameter& parameter) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = parameters_.find(name);
  if (it == parameters_.end() || it->second.value.get_type() == rclcpp::PARAMETER_NOT_SET) {
    return false;
  }
  parameter = rclcpp::Parameter(name, it->second.value);
  return true;
}

bool NodeParameters::get_parameters_by_prefix(
    const std::string& prefix, std::map<std::string, rclcpp::Parameter>& parameters) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string full = prefix.empty() ? prefix : prefix + ".";
  bool found = false;
  for (const auto& [name, info] : parameters_) {
    if (name.compare(0, full.size(), full) == 0) {
      std::string short_name = name.substr(full.size());
      parameters[short_name] = rclcpp::Parameter(name, info.value);
      found = true;
    }
  }
  return found;
}

std::vector<rcl_interfaces::msg::ParameterDescriptor> NodeParameters::describe_parameters(
    const std::vector<std::string>& names) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<rcl_interfaces::msg::ParameterDescriptor> results;
  for (const auto& name : names) {
    auto it = parameters_.find(name);
    if (it != parameters_.end()) {
      results.push_back(it->second.descriptor);
    } else if (allow_undeclared_) {
      rcl_interfaces::msg::ParameterDescriptor d;
      d.name = name;
      results.push_back(d);
    } else {
      throw rclcpp::exceptions::ParameterNotDeclaredException(name);
    }
  }
  return results;
}

std::vector<uint8_t> NodeParameters::get_parameter_types(
    const std::vector<std::string>& names) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<uint8_t> results;
  for (const auto& name : names) {
    auto it = parameters_.find(name);
    if (it != parameters_.end()) {
      results.push_back(it->second.value.get_type());
    } else if (allow_undeclared_) {
      results.push_back(rclcpp::PARAMETER_NOT_SET);
    } else {
      throw rclcpp::exceptions::ParameterNotDeclaredException(name);
    }
  }
  return results;
}

rcl_interfaces::msg::ListParametersResult NodeParameters::list_parameters(
    const std::vector<std::string>& prefixes, uint64_t depth) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  using rcl_interfaces::srv::ListParameters;
  const bool any_depth = depth == ListParameters::Request::DEPTH_RECURSIVE;
  auto dots = [](const std::string& s) {
    return static_cast<uint64_t>(std::count(s.begin(), s.end(), '.'));
  };
  rcl_interfaces::msg::ListParametersResult result;
  for (const auto& [name, info] : parameters_) {
    bool listed = false;
    if (prefixes.empty()) {
      listed = any_depth || dots(name) < depth;
    } else {
      for (const auto& prefix : prefixes) {
        if (name == prefix) {
          listed = true;
        } else if (name.compare(0, prefix.size() + 1, prefix + ".") == 0) {
          listed = any_depth || dots(name.substr(prefix.size())) < depth;
        }
        if (listed) {
          break;
        }
      }
    }
    if (!listed) {
      continue;
    }
    result.names.push_back(name);
    auto last_dot = name.find_last_of('.');
    if (last_dot != std::string::npos) {
      std::string prefix = name.substr(0, last_dot);
      if (std::find(result.prefixes.begin(), result.prefixes.end(), prefix) ==
          result.prefixes.end()) {
        result.prefixes.push_back(prefix);
      }
    }
  }
  return result;
}

OnSetParametersCallbackHandle::SharedPtr NodeParameters::add_on_set_parameters_callback(
    OnParametersSetCallbackType callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  check_not_in_callback(in_callback_);
  auto handle = std::make_shared<OnSetParametersCallbackHandle>();
  handle->callback = std::move(callback);
  callbacks_.emplace_front(handle);
  return handle;
}

void NodeParameters::remove_on_set_parameters_callback(
    const OnSetParametersCallbackHandle* const handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  check_not_in_callback(in_callback_);
  auto it = std::find_if(callbacks_.begin(), callbacks_.end(),
                         [handler](const auto& w) { return w.lock().get() == handler; });
  if (it == callbacks_.end()) {
    throw std::runtime_error("Callback doesn't exist");
  }
  callbacks_.erase(it);
}

}  // namespace node_interfaces
}  // namespace rclcpp
