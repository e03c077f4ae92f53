#include "rclcpp/node_interfaces/node_core.hpp"

#include <algorithm>

#include "rclcpp/client.hpp"
#include "rclcpp/create_publisher.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/expand_topic_or_service_name.hpp"
#include "rclcpp/node_interfaces/node_parameters.hpp"
#include "rclcpp/publisher_base.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription_base.hpp"
#include "rclcpp/timer.hpp"
#include "rosout.hpp"
#include "time_source.hpp"

namespace rclcpp {
namespace node_interfaces {
namespace {

// Remap rules are looked up in the node's own arguments first, then in the global ones.
template <typename Fn>
void for_each_rule(const std::vector<const rclcpp::detail::RosArguments*>& sources, Fn fn) {
  for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
    for (const auto& rule : (*it)->remaps) {
      if (fn(rule)) {
        return;
      }
    }
  }
}

}  // namespace

NodeBase::NodeBase(const std::string& node_name, const std::string& node_namespace,
                   const rclcpp::NodeOptions& options)
    : context_(options.context()), use_intra_process_(options.use_intra_process_comms()) {
  if (!context_ || !context_->is_valid()) {
    throw std::runtime_error("context is not valid: call rclcpp::init() before creating a node");
  }
  transport_ = context_->get_transport();
  local_arguments_ = rclcpp::detail::parse_arguments(options.arguments());
  if (options.use_global_arguments()) {
    argument_sources_.push_back(&context_->get_global_arguments());
  }
  argument_sources_.push_back(&local_arguments_);

  std::string name = node_name;
  std::string ns = node_namespace;
  rclcpp::detail::check_node_name(name);
  const std::string original_name = name;
  for_each_rule(argument_sources_, [&](const rclcpp::detail::RemapRule& rule) {
    if (rule.kind != rclcpp::detail::RemapRule::Kind::NodeName ||
        (!rule.node.empty() && rule.node != original_name)) {
      return false;
    }
    name = rule.replacement;
    return true;
  });
  for_each_rule(argument_sources_, [&](const rclcpp::detail::RemapRule& rule) {
    if (rule.kind != rclcpp::detail::RemapRule::Kind::Namespace ||
        (!rule.node.empty() && rule.node != original_name)) {
      return false;
    }
    ns = rule.replacement;
    return true;
  });
  rclcpp::detail::check_node_name(name);
  namespace_ = rclcpp::detail::normalize_namespace(ns);
  name_ = name;
  fqn_ = namespace_ == "/" ? "/" + name_ : namespace_ + "/" + name_;

  default_group_ =
      std::make_shared<rclcpp::CallbackGroup>(rclcpp::CallbackGroupType::MutuallyExclusive);
  groups_.push_back(default_group_);
  registration_ = transport_->register_node(name_, namespace_);
}

NodeBase::~NodeBase() {
  registration_.reset();
}

rclcpp::CallbackGroup::SharedPtr NodeBase::create_callback_group(
    rclcpp::CallbackGroupType group_type, bool automatically_add_to_executor_with_node) {
  auto group =
      std::make_shared<rclcpp::CallbackGroup>(group_type, automatically_add_to_executor_with_node);
  std::shared_ptr<rclcpp::detail::Notifier> notifier;
  {
    std::lock_guard<std::mutex> lock(groups_mutex_);
    groups_.erase(
        std::remove_if(groups_.begin(), groups_.end(), [](auto& w) { return w.expired(); }),
        groups_.end());
    groups_.push_back(group);
    notifier = executor_notifier_;
  }
  if (notifier) {
    notifier->notify();
  }
  return group;
}

bool NodeBase::callback_group_in_node(rclcpp::CallbackGroup::SharedPtr group) {
  std::lock_guard<std::mutex> lock(groups_mutex_);
  for (const auto& w : groups_) {
    if (w.lock() == group) {
      return true;
    }
  }
  return false;
}

void NodeBase::for_each_callback_group(const CallbackGroupFunction& func) {
  std::vector<rclcpp::CallbackGroup::SharedPtr> groups;
  {
    std::lock_guard<std::mutex> lock(groups_mutex_);
    for (const auto& w : groups_) {
      if (auto g = w.lock()) {
        groups.push_back(g);
      }
    }
  }
  for (auto& g : groups) {
    func(g);
  }
}

void NodeBase::set_executor_notifier(const std::shared_ptr<rclcpp::detail::Notifier>& n) {
  std::lock_guard<std::mutex> lock(groups_mutex_);
  executor_notifier_ = n;
}

std::string NodeBase::resolve_topic_or_service_name(const std::string& name, bool is_service,
                                                    bool only_expand) const {
  std::string expanded = rclcpp::expand_topic_or_service_name(name, name_, namespace_, is_service);
  if (only_expand) {
    return expanded;
  }
  std::string result = expanded;
  for_each_rule(argument_sources_, [&](const rclcpp::detail::RemapRule& rule) {
    if (rule.kind != rclcpp::detail::RemapRule::Kind::Name ||
        (!rule.node.empty() && rule.node != name_)) {
      return false;
    }
    std::string match;
    try {
      match = rclcpp::expand_topic_or_service_name(rule.match, name_, namespace_, is_service);
    } catch (const std::exception&) {
      return false;
    }
    if (match != expanded) {
      return false;
    }
    result = rclcpp::expand_topic_or_service_name(rule.replacement, name_, namespace_, is_service);
    return true;
  });
  return result;
}

// ---- graph -----------------------------------------------------------------------------------

std::map<std::string, std::vector<std::string>> NodeGraph::get_topic_names_and_types(bool) const {
  return node_base_->get_transport()->get_topic_names_and_types();
}

std::map<std::string, std::vector<std::string>> NodeGraph::get_service_names_and_types() const {
  return node_base_->get_transport()->get_service_names_and_types();
}

std::vector<std::string> NodeGraph::get_node_names() const {
  std::vector<std::string> out;
  for (const auto& [name, ns] : get_node_names_and_namespaces()) {
    out.push_back(ns == "/" ? "/" + name : ns + "/" + name);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> NodeGraph::get_node_names_and_namespaces() const {
  return node_base_->get_transport()->get_node_names_and_namespaces();
}

size_t NodeGraph::count_publishers(const std::string& topic_name) const {
  return node_base_->get_transport()->count_publishers(
      node_base_->resolve_topic_or_service_name(topic_name, false));
}

size_t NodeGraph::count_subscribers(const std::string& topic_name) const {
  return node_base_->get_transport()->count_subscribers(
      node_base_->resolve_topic_or_service_name(topic_name, false));
}

// ---- entities --------------------------------------------------------------------------------

rclcpp::CallbackGroup::SharedPtr resolve_group(NodeBaseInterface* node_base,
                                               rclcpp::CallbackGroup::SharedPtr group,
                                               const char* what) {
  if (!group) {
    return node_base->get_default_callback_group();
  }
  if (!node_base->callback_group_in_node(group)) {
    throw std::runtime_error(std::string("Cannot create ") + what + ", group not in node.");
  }
  return group;
}

void NodeTimers::add_timer(std::shared_ptr<rclcpp::TimerBase> timer,
                           rclcpp::CallbackGroup::SharedPtr callback_group) {
  auto group = resolve_group(node_base_, callback_group, "timer");
  timer->set_callback_group(group);
  group->add_entity(timer);
}

std::string NodeTopics::resolve_topic_name(const std::string& name, bool only_expand) const {
  return node_base_->resolve_topic_or_service_name(name, false, only_expand);
}

void NodeTopics::add_publisher(std::shared_ptr<rclcpp::PublisherBase>,
                               rclcpp::CallbackGroup::SharedPtr callback_group) {
  // Publishers have no callbacks here; only the group is checked.
  resolve_group(node_base_, callback_group, "publisher");
}

void NodeTopics::add_subscription(std::shared_ptr<rclcpp::SubscriptionBase> subscription,
                                  rclcpp::CallbackGroup::SharedPtr callback_group) {
  auto group = resolve_group(node_base_, callback_group, "subscription");
  subscription->set_callback_group(group);
  subscription->connect();
  group->add_entity(subscription);
}

void NodeServices::add_client(std::shared_ptr<rclcpp::ClientBase> client,
                              rclcpp::CallbackGroup::SharedPtr group_in) {
  auto group = resolve_group(node_base_, group_in, "client");
  client->set_callback_group(group);
  client->connect();
  group->add_entity(client);
}

void NodeServices::add_service(std::shared_ptr<rclcpp::ServiceBase> service,
                               rclcpp::CallbackGroup::SharedPtr group_in) {
  auto group = resolve_group(node_base_, group_in, "service");
  service->set_callback_group(group);
  service->connect();
  group->add_entity(service);
}

std::string NodeServices::resolve_service_name(const std::string& name, bool only_expand) const {
  return node_base_->resolve_topic_or_service_name(name, true, only_expand);
}

NodeLogging::NodeLogging(NodeBaseInterface* node_base)
    : logger_(rclcpp::get_logger([node_base] {
        std::string ns = node_base->get_namespace();
        std::string name = node_base->get_name();
        if (ns == "/") {
          return name;
        }
        std::string prefix = ns.substr(1);
        std::replace(prefix.begin(), prefix.end(), '/', '.');
        return prefix + "." + name;
      }())) {}

NodeCore::NodeCore(const std::string& node_name, const std::string& namespace_,
                   const rclcpp::NodeOptions& node_options)
    : options(node_options), base(std::make_shared<NodeBase>(node_name, namespace_, node_options)) {
  graph = std::make_shared<NodeGraph>(base.get());
  logging = std::make_shared<NodeLogging>(base.get());
  auto node_timers = std::make_shared<NodeTimers>(base.get());
  timers = node_timers;
  topics = std::make_shared<NodeTopics>(base.get(), node_timers.get());
  services = std::make_shared<NodeServices>(base.get());
  clock = std::make_shared<NodeClock>();
  if (node_options.enable_rosout() && base->get_context()->get_global_arguments().rosout_logs) {
    // First, as rcl does, so that the node's own start-up lines reach "/rosout".
    rosout = std::make_unique<rclcpp::detail::RosoutRegistration>(
        logging->get_logger_name(), rclcpp::create_publisher<rcl_interfaces::msg::Log>(
                                        topics, "/rosout", node_options.rosout_qos()));
  }
  parameters =
      std::make_shared<NodeParameters>(base, logging, topics, services, clock, node_options);
  time_source = std::make_unique<rclcpp::detail::TimeSource>(base, topics, logging, *parameters,
                                                             clock->get_clock(), node_options);
}

NodeCore::~NodeCore() {
  // The clock thread stops first; the parameter services and the events publisher go before
  // the interfaces they use; the node's last lines still reach "/rosout" after it is gone.
  time_source.reset();
  parameters.reset();
  rosout.reset();
}

}  // namespace node_interfaces
}  // namespace rclcpp
