// The concrete node interfaces Node and LifecycleNode are built from.
#ifndef RCLCPP__NODE_INTERFACES__NODE_CORE_HPP_
#define RCLCPP__NODE_INTERFACES__NODE_CORE_HPP_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_clock_interface.hpp"
#include "rclcpp/node_interfaces/node_graph_interface.hpp"
#include "rclcpp/node_interfaces/node_logging_interface.hpp"
#include "rclcpp/node_interfaces/node_services_interface.hpp"
#include "rclcpp/node_interfaces/node_timers_interface.hpp"
#include "rclcpp/node_interfaces/node_topics_interface.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/transport/transport.hpp"

namespace rclcpp {
namespace detail {
class RosoutRegistration;
class TimeSource;
}  // namespace detail

namespace node_interfaces {

class NodeBase : public NodeBaseInterface, public std::enable_shared_from_this<NodeBase> {
 public:
  /// Applies name/namespace remaps, validates both (throwing InvalidNodeNameError /
  /// InvalidNamespaceError) and joins the graph. Throws std::runtime_error when the context
  /// is not initialised.
  NodeBase(const std::string& node_name, const std::string& namespace_,
           const rclcpp::NodeOptions& options);
  ~NodeBase() override;

  const char* get_name() const override { return name_.c_str(); }
  const char* get_namespace() const override { return namespace_.c_str(); }
  const char* get_fully_qualified_name() const override { return fqn_.c_str(); }
  rclcpp::Context::SharedPtr get_context() override { return context_; }
  rclcpp::CallbackGroup::SharedPtr create_callback_group(
      rclcpp::CallbackGroupType group_type,
      bool automatically_add_to_executor_with_node = true) override;
  rclcpp::CallbackGroup::SharedPtr get_default_callback_group() override { return default_group_; }
  bool callback_group_in_node(rclcpp::CallbackGroup::SharedPtr group) override;
  void for_each_callback_group(const CallbackGroupFunction& func) override;
  std::atomic_bool& get_associated_with_executor_atomic() override { return associated_; }
  bool get_use_intra_process_default() const override { return use_intra_process_; }
  bool get_enable_topic_statistics_default() const override { return false; }
  void set_executor_notifier(const std::shared_ptr<rclcpp::detail::Notifier>& n) override;
  std::string resolve_topic_or_service_name(const std::string& name, bool is_service,
                                            bool only_expand = false) const override;

  /// The remap rules and parameter arguments that apply to this node (global ones first).
  const std::vector<const rclcpp::detail::RosArguments*>& argument_sources() const {
    return argument_sources_;
  }
  std::shared_ptr<transport::Transport> get_transport() const { return transport_; }

 private:
  rclcpp::Context::SharedPtr context_;
  std::shared_ptr<transport::Transport> transport_;
  rclcpp::detail::RosArguments local_arguments_;
  std::vector<const rclcpp::detail::RosArguments*> argument_sources_;
  std::string name_;
  std::string namespace_;
  std::string fqn_;
  bool use_intra_process_;
  std::atomic_bool associated_{false};
  mutable std::mutex groups_mutex_;
  rclcpp::CallbackGroup::SharedPtr default_group_;
  std::vector<std::weak_ptr<rclcpp::CallbackGroup>> groups_;
  std::shared_ptr<rclcpp::detail::Notifier> executor_notifier_;
  std::unique_ptr<transport::NodeRegistration> registration_;
};

class NodeGraph : public NodeGraphInterface {
 public:
  explicit NodeGraph(NodeBase* node_base) : node_base_(node_base) {}
  std::map<std::string, std::vector<std::string>> get_topic_names_and_types(
      bool no_demangle = false) const override;
  std::map<std::string, std::vector<std::string>> get_service_names_and_types() const override;
  std::vector<std::string> get_node_names() const override;
  std::vector<std::pair<std::string, std::string>> get_node_names_and_namespaces() const override;
  size_t count_publishers(const std::string& topic_name) const override;
  size_t count_subscribers(const std::string& topic_name) const override;

 private:
  NodeBase* node_base_;
};

class NodeTimers : public NodeTimersInterface {
 public:
  explicit NodeTimers(NodeBaseInterface* node_base) : node_base_(node_base) {}
  void add_timer(std::shared_ptr<rclcpp::TimerBase> timer,
                 rclcpp::CallbackGroup::SharedPtr callback_group) override;

 private:
  NodeBaseInterface* node_base_;
};

class NodeTopics : public NodeTopicsInterface {
 public:
  NodeTopics(NodeBaseInterface* node_base, NodeTimersInterface* node_timers)
      : node_base_(node_base), node_timers_(node_timers) {}
  NodeBaseInterface* get_node_base_interface() const override { return node_base_; }
  NodeTimersInterface* get_node_timers_interface() const override { return node_timers_; }
  std::string resolve_topic_name(const std::string& name, bool only_expand = false) const override;
  void add_publisher(std::shared_ptr<rclcpp::PublisherBase> publisher,
                     rclcpp::CallbackGroup::SharedPtr callback_group) override;
  void add_subscription(std::shared_ptr<rclcpp::SubscriptionBase> subscription,
                        rclcpp::CallbackGroup::SharedPtr callback_group) override;

 private:
  NodeBaseInterface* node_base_;
  NodeTimersInterface* node_timers_;
};

class NodeServices : public NodeServicesInterface {
 public:
  explicit NodeServices(NodeBaseInterface* node_base) : node_base_(node_base) {}
  NodeBaseInterface* get_node_base_interface() const override { return node_base_; }
  void add_client(std::shared_ptr<rclcpp::ClientBase> client_base_ptr,
                  rclcpp::CallbackGroup::SharedPtr group) override;
  void add_service(std::shared_ptr<rclcpp::ServiceBase> service_base_ptr,
                   rclcpp::CallbackGroup::SharedPtr group) override;
  std::string resolve_service_name(const std::string& name,
                                   bool only_expand = false) const override;

 private:
  NodeBaseInterface* node_base_;
};

class NodeLogging : public NodeLoggingInterface {
 public:
  explicit NodeLogging(NodeBaseInterface* node_base);
  rclcpp::Logger get_logger() const override { return logger_; }
  const char* get_logger_name() const override { return logger_.get_name(); }

 private:
  rclcpp::Logger logger_;
};

class NodeClock : public NodeClockInterface {
 public:
  NodeClock() : clock_(std::make_shared<rclcpp::Clock>(RCL_ROS_TIME)) {}
  rclcpp::Clock::SharedPtr get_clock() override { return clock_; }
  rclcpp::Clock::ConstSharedPtr get_clock() const override { return clock_; }

 private:
  rclcpp::Clock::SharedPtr clock_;
};

class NodeParameters;

/// Every interface of one node, built in dependency order (Node and LifecycleNode own one).
struct NodeCore {
  NodeCore(const std::string& node_name, const std::string& namespace_,
           const rclcpp::NodeOptions& options);
  ~NodeCore();

  rclcpp::NodeOptions options;
  std::shared_ptr<NodeBase> base;
  NodeGraphInterface::SharedPtr graph;
  NodeLoggingInterface::SharedPtr logging;
  NodeTimersInterface::SharedPtr timers;
  NodeTopicsInterface::SharedPtr topics;
  NodeServicesInterface::SharedPtr services;
  NodeClockInterface::SharedPtr clock;
  std::shared_ptr<NodeParameters> parameters;
  std::unique_ptr<rclcpp::detail::TimeSource> time_source;     ///< "use_sim_time"
  std::unique_ptr<rclcpp::detail::RosoutRegistration> rosout;  ///< unless rosout is disabled
};

/// Resolves the group an entity goes into and checks it belongs to the node.
rclcpp::CallbackGroup::SharedPtr resolve_group(NodeBaseInterface* node_base,
                                               rclcpp::CallbackGroup::SharedPtr group,
                                               const char* what);

}  // namespace node_interfaces
}  // namespace rclcpp

#endif  // RCLCPP__NODE_INTERFACES__NODE_CORE_HPP_
