// Managed nodes, as rclcpp_lifecycle::LifecycleNode.
#ifndef RCLCPP_LIFECYCLE__LIFECYCLE_NODE_HPP_
#define RCLCPP_LIFECYCLE__LIFECYCLE_NODE_HPP_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lifecycle_msgs/msg/state.hpp"
#include "lifecycle_msgs/msg/transition.hpp"
#include "lifecycle_msgs/msg/transition_event.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp_lifecycle/lifecycle_publisher.hpp"
#include "rclcpp_lifecycle/managed_entity.hpp"
#include "rclcpp_lifecycle/node_interfaces/lifecycle_node_interface.hpp"
#include "rclcpp_lifecycle/state.hpp"
#include "rclcpp_lifecycle/transition.hpp"

namespace rclcpp_lifecycle {

/// A node with the standard lifecycle state machine. Transitions run synchronously on the
/// calling thread (a constructor may configure and activate its own node). With the
/// communication interface enabled it serves "~/change_state", "~/get_state",
/// "~/get_available_states", "~/get_available_transitions", "~/get_transition_graph" and
/// publishes "~/transition_event".
class LifecycleNode : public node_interfaces::LifecycleNodeInterface,
                      public rclcpp::detail::NodeParametersApi,
                      public std::enable_shared_from_this<LifecycleNode> {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(LifecycleNode)

  explicit LifecycleNode(const std::string& node_name,
                         const rclcpp::NodeOptions& options = rclcpp::NodeOptions(),
                         bool enable_communication_interface = true);
  LifecycleNode(const std::string& node_name, const std::string& namespace_,
                const rclcpp::NodeOptions& options = rclcpp::NodeOptions(),
                bool enable_communication_interface = true);
  ~LifecycleNode() override;

  const char* get_name() const;
  const char* get_namespace() const;
  const char* get_fully_qualified_name() const;
  rclcpp::Logger get_logger() const;

  rclcpp::CallbackGroup::SharedPtr create_callback_group(
      rclcpp::CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true);

  /// A LifecyclePublisher registered as a managed entity of this node: the base on_activate()
  /// lets its own publish() through and the base on_deactivate() gates it again.
  template <typename MessageT, typename AllocatorT = std::allocator<void>>
  std::shared_ptr<rclcpp_lifecycle::LifecyclePublisher<MessageT, AllocatorT>> create_publisher(
      const std::string& topic_name, const rclcpp::QoS& qos,
      const rclcpp::PublisherOptionsWithAllocator<AllocatorT>& options =
          rclcpp::PublisherOptionsWithAllocator<AllocatorT>()) {
    using PublisherT = rclcpp_lifecycle::LifecyclePublisher<MessageT, AllocatorT>;
    auto pub = rclcpp::create_publisher<MessageT, AllocatorT, PublisherT>(core_.topics, topic_name,
                                                                          qos, options);
    add_managed_entity(pub);
    return pub;
  }

  template <typename MessageT, typename CallbackT, typename AllocatorT = std::allocator<void>,
            typename SubscriptionT = rclcpp::Subscription<MessageT, AllocatorT>>
  std::shared_ptr<SubscriptionT> create_subscription(
      const std::string& topic_name, const rclcpp::QoS& qos, CallbackT&& callback,
      const rclcpp::SubscriptionOptionsWithAllocator<AllocatorT>& options =
          rclcpp::SubscriptionOptionsWithAllocator<AllocatorT>()) {
    return rclcpp::create_subscription<MessageT, CallbackT, AllocatorT, SubscriptionT>(
        core_.topics, topic_name, qos, std::forward<CallbackT>(callback), options);
  }

  template <typename DurationRepT = int64_t, typename DurationT = std::milli, typename CallbackT>
  typename rclcpp::WallTimer<CallbackT>::SharedPtr create_wall_timer(
      std::chrono::duration<DurationRepT, DurationT> period, CallbackT callback,
      rclcpp::CallbackGroup::SharedPtr group = nullptr) {
    return rclcpp::create_wall_timer(period, std::move(callback), group, core_.base.get(),
                                     core_.timers.get());
  }

  template <typename ServiceT>
  typename rclcpp::Client<ServiceT>::SharedPtr create_client(
      const std::string& service_name,
      const rmw_qos_profile_t& qos_profile = rmw_qos_profile_services_default,
      rclcpp::CallbackGroup::SharedPtr group = nullptr) {
    return rclcpp::create_client<ServiceT>(core_.base, core_.graph, core_.services, service_name,
                                           qos_profile, group);
  }

  template <typename ServiceT, typename CallbackT>
  typename rclcpp::Service<ServiceT>::SharedPtr create_service(
      const std::string& service_name, CallbackT&& callback,
      const rmw_qos_profile_t& qos_profile = rmw_qos_profile_services_default,
      rclcpp::CallbackGroup::SharedPtr group = nullptr) {
    return rclcpp::create_service<ServiceT, CallbackT>(core_.base, core_.services, service_name,
                                                       std::forward<CallbackT>(callback),
                                                       qos_profile, group);
  }

  std::vector<std::string> get_node_names() const;
  std::map<std::string, std::vector<std::string>> get_topic_names_and_types() const;
  std::map<std::string, std::vector<std::string>> get_service_names_and_types() const;
  size_t count_publishers(const std::string& topic_name) const;
  size_t count_subscribers(const std::string& topic_name) const;

  rclcpp::Clock::SharedPtr get_clock();
  rclcpp::Clock::ConstSharedPtr get_clock() const;
  rclcpp::Time now() const;

  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr get_node_base_interface();
  rclcpp::node_interfaces::NodeClockInterface::SharedPtr get_node_clock_interface();
  rclcpp::node_interfaces::NodeGraphInterface::SharedPtr get_node_graph_interface();
  rclcpp::node_interfaces::NodeLoggingInterface::SharedPtr get_node_logging_interface();
  rclcpp::node_interfaces::NodeTimersInterface::SharedPtr get_node_timers_interface();
  rclcpp::node_interfaces::NodeTopicsInterface::SharedPtr get_node_topics_interface();
  rclcpp::node_interfaces::NodeServicesInterface::SharedPtr get_node_services_interface();
  rclcpp::node_interfaces::NodeParametersInterface::SharedPtr get_node_parameters_interface();
  const rclcpp::NodeOptions& get_node_options() const { return core_.options; }

  // ---- lifecycle ----
  const State& get_current_state();
  std::vector<State> get_available_states();
  std::vector<Transition> get_available_transitions();
  std::vector<Transition> get_transition_graph();

  /// Runs the transition from the current state; returns the state reached. An id that is not
  /// available from the current state logs an error and leaves the state unchanged.
  const State& trigger_transition(const Transition& transition);
  const State& trigger_transition(const Transition& transition,
                                  LifecycleNodeInterface::CallbackReturn& cb_return_code);
  const State& trigger_transition(uint8_t transition_id);
  const State& trigger_transition(uint8_t transition_id,
                                  LifecycleNodeInterface::CallbackReturn& cb_return_code);

  const State& configure();
  const State& configure(LifecycleNodeInterface::CallbackReturn& cb_return_code);
  const State& cleanup();
  const State& cleanup(LifecycleNodeInterface::CallbackReturn& cb_return_code);
  const State& activate();
  const State& activate(LifecycleNodeInterface::CallbackReturn& cb_return_code);
  const State& deactivate();
  const State& deactivate(LifecycleNodeInterface::CallbackReturn& cb_return_code);
  const State& shutdown();
  const State& shutdown(LifecycleNodeInterface::CallbackReturn& cb_return_code);

  using TransitionCallback = std::function<LifecycleNodeInterface::CallbackReturn(const State&)>;
  bool register_on_configure(TransitionCallback fcn);
  bool register_on_cleanup(TransitionCallback fcn);
  bool register_on_shutdown(TransitionCallback fcn);
  bool register_on_activate(TransitionCallback fcn);
  bool register_on_deactivate(TransitionCallback fcn);
  bool register_on_error(TransitionCallback fcn);

  /// Activate (deactivate) every managed entity the node created. A subclass that overrides
  /// them calls these to keep that: `return LifecycleNode::on_activate(state);`.
  CallbackReturn on_activate(const State& previous_state) override;
  CallbackReturn on_deactivate(const State& previous_state) override;

  void add_managed_entity(std::weak_ptr<rclcpp_lifecycle::ManagedEntityInterface> managed_entity);
  void add_timer_handle(std::shared_ptr<rclcpp::TimerBase> timer);

 protected:
  rclcpp::node_interfaces::NodeParametersInterface* params() const override {
    return core_.parameters.get();
  }

 private:
  RCLCPP_DISABLE_COPY(LifecycleNode)
  class StateMachine;

  void for_each_managed_entity(const std::function<void(ManagedEntityInterface&)>& fn);

  rclcpp::node_interfaces::NodeCore core_;
  std::unique_ptr<StateMachine> state_machine_;
  std::mutex entities_mutex_;
  std::vector<std::weak_ptr<rclcpp_lifecycle::ManagedEntityInterface>> managed_entities_;
  std::vector<std::weak_ptr<rclcpp::TimerBase>> timers_;
};

}  // namespace rclcpp_lifecycle

#endif  // RCLCPP_LIFECYCLE__LIFECYCLE_NODE_HPP_
