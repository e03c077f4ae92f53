#include "rclcpp_lifecycle/lifecycle_node.hpp"

#include <algorithm>

#include "lifecycle_msgs/msg/transition_description.hpp"
#include "lifecycle_msgs/srv/change_state.hpp"
#include "lifecycle_msgs/srv/get_available_states.hpp"
#include "lifecycle_msgs/srv/get_available_transitions.hpp"
#include "lifecycle_msgs/srv/get_state.hpp"

namespace rclcpp_lifecycle {

using StateMsg = lifecycle_msgs::msg::State;
using TransitionMsg = lifecycle_msgs::msg::Transition;
using CallbackReturn = node_interfaces::LifecycleNodeInterface::CallbackReturn;
using StateT = rclcpp_lifecycle::State;
using TransitionT = rclcpp_lifecycle::Transition;

namespace {

struct Edge {
  uint8_t id;
  const char* label;
  uint8_t start;
  uint8_t goal;
};

const char* state_label(uint8_t id) {
  switch (id) {
    case StateMsg::PRIMARY_STATE_UNCONFIGURED:
      return "unconfigured";
    case StateMsg::PRIMARY_STATE_INACTIVE:
      return "inactive";
    case StateMsg::PRIMARY_STATE_ACTIVE:
      return "active";
    case StateMsg::PRIMARY_STATE_FINALIZED:
      return "finalized";
    case StateMsg::TRANSITION_STATE_CONFIGURING:
      return "configuring";
    case StateMsg::TRANSITION_STATE_CLEANINGUP:
      return "cleaningup";
    case StateMsg::TRANSITION_STATE_SHUTTINGDOWN:
      return "shuttingdown";
    case StateMsg::TRANSITION_STATE_ACTIVATING:
      return "activating";
    case StateMsg::TRANSITION_STATE_DEACTIVATING:
      return "deactivating";
    case StateMsg::TRANSITION_STATE_ERRORPROCESSING:
      return "errorprocessing";
    default:
      return "unknown";
  }
}

// The standard lifecycle graph: requested transitions lead into a transition state, whose
// callback result ("transition_success/failure/error") leads out of it.
const std::vector<Edge>& edges() {
  static const std::vector<Edge> e = {
      {TransitionMsg::TRANSITION_CONFIGURE, "configure", StateMsg::PRIMARY_STATE_UNCONFIGURED,
       StateMsg::TRANSITION_STATE_CONFIGURING},
      {TransitionMsg::TRANSITION_ON_CONFIGURE_SUCCESS, "transition_success",
       StateMsg::TRANSITION_STATE_CONFIGURING, StateMsg::PRIMARY_STATE_INACTIVE},
      {TransitionMsg::TRANSITION_ON_CONFIGURE_FAILURE, "transition_failure",
       StateMsg::TRANSITION_STATE_CONFIGURING, StateMsg::PRIMARY_STATE_UNCONFIGURED},
      {TransitionMsg::TRANSITION_ON_CONFIGURE_ERROR, "transition_error",
       StateMsg::TRANSITION_STATE_CONFIGURING, StateMsg::TRANSITION_STATE_ERRORPROCESSING},
      {TransitionMsg::TRANSITION_CLEANUP, "cleanup", StateMsg::PRIMARY_STATE_INACTIVE,
       StateMsg::TRANSITION_STATE_CLEANINGUP},
      {TransitionMsg::TRANSITION_ON_CLEANUP_SUCCESS, "transition_success",
       StateMsg::TRANSITION_STATE_CLEANINGUP, StateMsg::PRIMARY_STATE_UNCONFIGURED},
      {TransitionMsg::TRANSITION_ON_CLEANUP_FAILURE, "transition_failure",
       StateMsg::TRANSITION_STATE_CLEANINGUP, StateMsg::PRIMARY_STATE_INACTIVE},
      {TransitionMsg::TRANSITION_ON_CLEANUP_ERROR, "transition_error",
       StateMsg::TRANSITION_STATE_CLEANINGUP, StateMsg::TRANSITION_STATE_ERRORPROCESSING},
      {TransitionMsg::TRANSITION_ACTIVATE, "activate", StateMsg::PRIMARY_STATE_INACTIVE,
       StateMsg::TRANSITION_STATE_ACTIVATING},
      {TransitionMsg::TRANSITION_ON_ACTIVATE_SUCCESS, "transition_success",
       StateMsg::TRANSITION_STATE_ACTIVATING, StateMsg::PRIMARY_STATE_ACTIVE},
      {TransitionMsg::TRANSITION_ON_ACTIVATE_FAILURE, "transition_failure",
       StateMsg::TRANSITION_STATE_ACTIVATING, StateMsg::PRIMARY_STATE_INACTIVE},
      {TransitionMsg::TRANSITION_ON_ACTIVATE_ERROR, "transition_error",
       StateMsg::TRANSITION_STATE_ACTIVATING, StateMsg::TRANSITION_STATE_ERRORPROCESSING},
      {TransitionMsg::TRANSITION_DEACTIVATE, "deactivate", StateMsg::PRIMARY_STATE_ACTIVE,
       StateMsg::TRANSITION_STATE_DEACTIVATING},
      {TransitionMsg::TRANSITION_ON_DEACTIVATE_SUCCESS, "transition_success",
       StateMsg::TRANSITION_STATE_DEACTIVATING, StateMsg::PRIMARY_STATE_INACTIVE},
      {TransitionMsg::TRANSITION_ON_DEACTIVATE_FAILURE, "transition_failure",
       StateMsg::TRANSITION_STATE_DEACTIVATING, StateMsg::PRIMARY_STATE_ACTIVE},
      {TransitionMsg::TRANSITION_ON_DEACTIVATE_ERROR, "transition_error",
       StateMsg::TRANSITION_STATE_DEACTIVATING, StateMsg::TRANSITION_STATE_ERRORPROCESSING},
      {TransitionMsg::TRANSITION_UNCONFIGURED_SHUTDOWN, "shutdown",
       StateMsg::PRIMARY_STATE_UNCONFIGURED, StateMsg::TRANSITION_STATE_SHUTTINGDOWN},
      {TransitionMsg::TRANSITION_INACTIVE_SHUTDOWN, "shutdown", StateMsg::PRIMARY_STATE_INACTIVE,
       StateMsg::TRANSITION_STATE_SHUTTINGDOWN},
      {TransitionMsg::TRANSITION_ACTIVE_SHUTDOWN, "shutdown", StateMsg::PRIMARY_STATE_ACTIVE,
       StateMsg::TRANSITION_STATE_SHUTTINGDOWN},
      {TransitionMsg::TRANSITION_ON_SHUTDOWN_SUCCESS, "transition_success",
       StateMsg::TRANSITION_STATE_SHUTTINGDOWN, StateMsg::PRIMARY_STATE_FINALIZED},
      {TransitionMsg::TRANSITION_ON_SHUTDOWN_FAILURE, "transition_failure",
       StateMsg::TRANSITION_STATE_SHUTTINGDOWN, StateMsg::PRIMARY_STATE_FINALIZED},
      {TransitionMsg::TRANSITION_ON_SHUTDOWN_ERROR, "transition_error",
       StateMsg::TRANSITION_STATE_SHUTTINGDOWN, StateMsg::TRANSITION_STATE_ERRORPROCESSING},
      {TransitionMsg::TRANSITION_ON_ERROR_SUCCESS, "transition_success",
       StateMsg::TRANSITION_STATE_ERRORPROCESSING, StateMsg::PRIMARY_STATE_UNCONFIGURED},
      {TransitionMsg::TRANSITION_ON_ERROR_FAILURE, "transition_failure",
       StateMsg::TRANSITION_STATE_ERRORPROCESSING, StateMsg::PRIMARY_STATE_FINALIZED},
      {TransitionMsg::TRANSITION_ON_ERROR_ERROR, "transition_error",
       StateMsg::TRANSITION_STATE_ERRORPROCESSING, StateMsg::PRIMARY_STATE_FINALIZED},
  };
  return e;
}

const Edge* find_edge_by_id(uint8_t start, uint8_t id) {
  for (const auto& e : edges()) {
    if (e.start == start && e.id == id) {
      return &e;
    }
  }
  return nullptr;
}

const Edge* find_edge_by_label(uint8_t start, const std::string& label) {
  for (const auto& e : edges()) {
    if (e.start == start && label == e.label) {
      return &e;
    }
  }
  return nullptr;
}

const char* result_label(CallbackReturn r) {
  switch (r) {
    case CallbackReturn::SUCCESS:
      return "transition_success";
    case CallbackReturn::FAILURE:
      return "transition_failure";
    default:
      return "transition_error";
  }
}

StateT make_state(uint8_t id) {
  return StateT(id, state_label(id));
}

TransitionT make_transition(const Edge& e) {
  return TransitionT(e.id, e.label, make_state(e.start), make_state(e.goal));
}

lifecycle_msgs::msg::State state_msg(uint8_t id) {
  lifecycle_msgs::msg::State s;
  s.id = id;
  s.label = state_label(id);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

class LifecycleNode::StateMachine {
 public:
  StateMachine(LifecycleNode& node, bool enable_communication_interface)
      : node_(node), current_(make_state(StateMsg::PRIMARY_STATE_UNCONFIGURED)) {
    using std::placeholders::_1;
    callbacks_[StateMsg::TRANSITION_STATE_CONFIGURING] =
        std::bind(&LifecycleNodeInterface::on_configure, &node_, _1);
    callbacks_[StateMsg::TRANSITION_STATE_CLEANINGUP] =
        std::bind(&LifecycleNodeInterface::on_cleanup, &node_, _1);
    callbacks_[StateMsg::TRANSITION_STATE_SHUTTINGDOWN] =
        std::bind(&LifecycleNodeInterface::on_shutdown, &node_, _1);
    callbacks_[StateMsg::TRANSITION_STATE_ACTIVATING] =
        std::bind(&LifecycleNodeInterface::on_activate, &node_, _1);
    callbacks_[StateMsg::TRANSITION_STATE_DEACTIVATING] =
        std::bind(&LifecycleNodeInterface::on_deactivate, &node_, _1);
    callbacks_[StateMsg::TRANSITION_STATE_ERRORPROCESSING] =
        std::bind(&LifecycleNodeInterface::on_error, &node_, _1);
    if (enable_communication_interface) {
      start_communication_interface();
    }
  }

  const StateT& current() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return current_;
  }

  uint8_t current_id() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return current_.id();
  }

  bool register_callback(uint8_t transition_state, TransitionCallback fcn) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    callbacks_[transition_state] = std::move(fcn);
    return true;
  }

  /// Returns false when the transition cannot start from the current state.
  bool change_state(uint8_t transition_id, CallbackReturn& cb_return_code) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const StateT initial = current_;
    const Edge* start = find_edge_by_id(current_.id(), transition_id);
    if (!start) {
      RCLCPP_ERROR(
          node_.get_logger(),
          "Unable to start transition %u from current state %s: Transition is not registered.",
          static_cast<unsigned>(transition_id), current_.label().c_str());
      cb_return_code = CallbackReturn::FAILURE;
      return false;
    }
    take(*start);
    cb_return_code = run_callback(current_.id(), initial);
    const Edge* finish = find_edge_by_label(current_.id(), result_label(cb_return_code));
    take(*finish);
    if (cb_return_code == CallbackReturn::ERROR) {
      RCLCPP_WARN(node_.get_logger(), "Error occurred while doing error handling.");
      auto error_code = run_callback(current_.id(), initial);
      take(*find_edge_by_label(current_.id(), result_label(error_code)));
    }
    return true;
  }

  std::vector<TransitionT> available_transitions() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<TransitionT> out;
    for (const auto& e : edges()) {
      if (e.start == current_.id()) {
        out.push_back(make_transition(e));
      }
    }
    return out;
  }

 private:
  void take(const Edge& edge) {
    current_ = make_state(edge.goal);
    if (events_) {
      auto event = std::make_unique<lifecycle_msgs::msg::TransitionEvent>();
      event->timestamp = static_cast<uint64_t>(node_.now().nanoseconds());
      event->transition.id = edge.id;
      event->transition.label = edge.label;
      event->start_state = state_msg(edge.start);
      event->goal_state = state_msg(edge.goal);
      events_->publish(std::move(event));
    }
  }

  CallbackReturn run_callback(uint8_t transition_state, const StateT& previous) {
    auto it = callbacks_.find(transition_state);
    if (it == callbacks_.end() || !it->second) {
      return CallbackReturn::SUCCESS;
    }
    try {
      return it->second(previous);
    } catch (const std::exception& e) {
      RCLCPP_ERROR(node_.get_logger(), "Caught exception in callback for transition %d",
                   static_cast<int>(transition_state));
      RCLCPP_ERROR(node_.get_logger(), "Original error: %s", e.what());
      return CallbackReturn::ERROR;
    }
  }

  void start_communication_interface() {
    events_ = rclcpp::create_publisher<lifecycle_msgs::msg::TransitionEvent>(
        node_.core_.topics, "~/transition_event", rclcpp::QoS(10));
    auto base = node_.core_.base;
    auto services = node_.core_.services;
    using lifecycle_msgs::srv::ChangeState;
    using lifecycle_msgs::srv::GetAvailableStates;
    using lifecycle_msgs::srv::GetAvailableTransitions;
    using lifecycle_msgs::srv::GetState;
    change_state_srv_ = rclcpp::create_service<ChangeState>(
        base, services, "~/change_state",
        [this](std::shared_ptr<ChangeState::Request> req,
               std::shared_ptr<ChangeState::Response> resp) {
          uint8_t transition_id = req->transition.id;
          {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            // A label, when given, wins over the id (tools send id 0 with a label).
            if (!req->transition.label.empty()) {
              const Edge* e = find_edge_by_label(current_.id(), req->transition.label);
              if (!e) {
                resp->success = false;
                return;
              }
              transition_id = e->id;
            }
          }
          CallbackReturn code = CallbackReturn::FAILURE;
          bool started = change_state(transition_id, code);
          resp->success = started && code == CallbackReturn::SUCCESS;
        },
        rmw_qos_profile_services_default, nullptr);
    get_state_srv_ = rclcpp::create_service<GetState>(
        base, services, "~/get_state",
        [this](std::shared_ptr<GetState::Request>, std::shared_ptr<GetState::Response> resp) {
          resp->current_state = state_msg(current_id());
        },
        rmw_qos_profile_services_default, nullptr);
    get_available_states_srv_ = rclcpp::create_service<GetAvailableStates>(
        base, services, "~/get_available_states",
        [](std::shared_ptr<GetAvailableStates::Request>,
           std::shared_ptr<GetAvailableStates::Response> resp) {
          for (uint8_t id : all_states()) {
            resp->available_states.push_back(state_msg(id));
          }
        },
        rmw_qos_profile_services_default, nullptr);
    auto describe = [](const Edge& e) {
      lifecycle_msgs::msg::TransitionDescription d;
      d.transition.id = e.id;
      d.transition.label = e.label;
      d.start_state = state_msg(e.start);
      d.goal_state = state_msg(e.goal);
      return d;
    };
    get_available_transitions_srv_ = rclcpp::create_service<GetAvailableTransitions>(
        base, services, "~/get_available_transitions",
        [this, describe](std::shared_ptr<GetAvailableTransitions::Request>,
                         std::shared_ptr<GetAvailableTransitions::Response> resp) {
          const uint8_t current = current_id();
          for (const auto& e : edges()) {
            if (e.start == current) {
              resp->available_transitions.push_back(describe(e));
            }
          }
        },
        rmw_qos_profile_services_default, nullptr);
    get_transition_graph_srv_ = rclcpp::create_service<GetAvailableTransitions>(
        base, services, "~/get_transition_graph",
        [describe](std::shared_ptr<GetAvailableTransitions::Request>,
                   std::shared_ptr<GetAvailableTransitions::Response> resp) {
          for (const auto& e : edges()) {
            resp->available_transitions.push_back(describe(e));
          }
        },
        rmw_qos_profile_services_default, nullptr);
  }

 public:
  static const std::vector<uint8_t>& all_states() {
    static const std::vector<uint8_t> ids = {
        StateMsg::PRIMARY_STATE_UNKNOWN,           StateMsg::PRIMARY_STATE_UNCONFIGURED,
        StateMsg::PRIMARY_STATE_INACTIVE,          StateMsg::PRIMARY_STATE_ACTIVE,
        StateMsg::PRIMARY_STATE_FINALIZED,         StateMsg::TRANSITION_STATE_CONFIGURING,
        StateMsg::TRANSITION_STATE_CLEANINGUP,     StateMsg::TRANSITION_STATE_SHUTTINGDOWN,
        StateMsg::TRANSITION_STATE_ACTIVATING,     StateMsg::TRANSITION_STATE_DEACTIVATING,
        StateMsg::TRANSITION_STATE_ERRORPROCESSING};
    return ids;
  }

 private:
  LifecycleNode& node_;
  std::recursive_mutex mutex_;
  StateT current_;
  std::map<uint8_t, TransitionCallback> callbacks_;
  std::shared_ptr<rclcpp::Publisher<lifecycle_msgs::msg::TransitionEvent>> events_;
  rclcpp::ServiceBase::SharedPtr change_state_srv_;
  rclcpp::ServiceBase::SharedPtr get_state_srv_;
  rclcpp::ServiceBase::SharedPtr get_available_states_srv_;
  rclcpp::ServiceBase::SharedPtr get_available_transitions_srv_;
  rclcpp::ServiceBase::SharedPtr get_transition_graph_srv_;
};

// ---------------------------------------------------------------------------------------------

LifecycleNode::LifecycleNode(const std::string& node_name, const rclcpp::NodeOptions& options,
                             bool enable_communication_interface)
    : LifecycleNode(node_name, "", options, enable_communication_interface) {}

LifecycleNode::LifecycleNode(const std::string& node_name, const std::string& namespace_,
                             const rclcpp::NodeOptions& options,
                             bool enable_communication_interface)
    : core_(node_name, namespace_, options),
      state_machine_(std::make_unique<StateMachine>(*this, enable_communication_interface)) {}

LifecycleNode::~LifecycleNode() {
  // Services first: their callbacks use the state machine.
  state_machine_.reset();
}

const char* LifecycleNode::get_name() const {
  return core_.base->get_name();
}
const char* LifecycleNode::get_namespace() const {
  return core_.base->get_namespace();
}
const char* LifecycleNode::get_fully_qualified_name() const {
  return core_.base->get_fully_qualified_name();
}
rclcpp::Logger LifecycleNode::get_logger() const {
  return core_.logging->get_logger();
}

rclcpp::CallbackGroup::SharedPtr LifecycleNode::create_callback_group(
    rclcpp::CallbackGroupType group_type, bool automatically_add_to_executor_with_node) {
  return core_.base->create_callback_group(group_type, automatically_add_to_executor_with_node);
}

std::vector<std::string> LifecycleNode::get_node_names() const {
  return core_.graph->get_node_names();
}
std::map<std::string, std::vector<std::string>> LifecycleNode::get_topic_names_and_types() const {
  return core_.graph->get_topic_names_and_types();
}
std::map<std::string, std::vector<std::string>> LifecycleNode::get_service_names_and_types() const {
  return core_.graph->get_service_names_and_types();
}
size_t LifecycleNode::count_publishers(const std::string& topic_name) const {
  return core_.graph->count_publishers(topic_name);
}
size_t LifecycleNode::count_subscribers(const std::string& topic_name) const {
  return core_.graph->count_subscribers(topic_name);
}

rclcpp::Clock::SharedPtr LifecycleNode::get_clock() {
  return core_.clock->get_clock();
}
rclcpp::Clock::ConstSharedPtr LifecycleNode::get_clock() const {
  return std::const_pointer_cast<const rclcpp::node_interfaces::NodeClockInterface>(core_.clock)
      ->get_clock();
}
rclcpp::Time LifecycleNode::now() const {
  return core_.clock->get_clock()->now();
}

rclcpp::node_interfaces::NodeBaseInterface::SharedPtr LifecycleNode::get_node_base_interface() {
  return core_.base;
}
rclcpp::node_interfaces::NodeClockInterface::SharedPtr LifecycleNode::get_node_clock_interface() {
  return core_.clock;
}
rclcpp::node_interfaces::NodeGraphInterface::SharedPtr LifecycleNode::get_node_graph_interface() {
  return core_.graph;
}
rclcpp::node_interfaces::NodeLoggingInterface::SharedPtr
LifecycleNode::get_node_logging_interface() {
  return core_.logging;
}
rclcpp::node_interfaces::NodeTimersInterface::SharedPtr LifecycleNode::get_node_timers_interface() {
  return core_.timers;
}
rclcpp::node_interfaces::NodeTopicsInterface::SharedPtr LifecycleNode::get_node_topics_interface() {
  return core_.topics;
}
rclcpp::node_interfaces::NodeServicesInterface::SharedPtr
LifecycleNode::get_node_services_interface() {
  return core_.services;
}
rclcpp::node_interfaces::NodeParametersInterface::SharedPtr
LifecycleNode::get_node_parameters_interface() {
  return core_.parameters;
}

const StateT& LifecycleNode::get_current_state() {
  return state_machine_->current();
}

std::vector<StateT> LifecycleNode::get_available_states() {
  std::vector<StateT> out;
  for (uint8_t id : StateMachine::all_states()) {
    out.push_back(make_state(id));
  }
  return out;
}

std::vector<TransitionT> LifecycleNode::get_available_transitions() {
  return state_machine_->available_transitions();
}

std::vector<TransitionT> LifecycleNode::get_transition_graph() {
  std::vector<TransitionT> out;
  for (const auto& e : edges()) {
    out.push_back(make_transition(e));
  }
  return out;
}

const StateT& LifecycleNode::trigger_transition(const TransitionT& transition) {
  return trigger_transition(transition.id());
}

const StateT& LifecycleNode::trigger_transition(const TransitionT& transition,
                                                CallbackReturn& cb_return_code) {
  return trigger_transition(transition.id(), cb_return_code);
}

const StateT& LifecycleNode::trigger_transition(uint8_t transition_id) {
  CallbackReturn unused;
  return trigger_transition(transition_id, unused);
}

const StateT& LifecycleNode::trigger_transition(uint8_t transition_id,
                                                CallbackReturn& cb_return_code) {
  state_machine_->change_state(transition_id, cb_return_code);
  return get_current_state();
}

const StateT& LifecycleNode::configure() {
  return trigger_transition(TransitionMsg::TRANSITION_CONFIGURE);
}
const StateT& LifecycleNode::configure(CallbackReturn& code) {
  return trigger_transition(TransitionMsg::TRANSITION_CONFIGURE, code);
}
const StateT& LifecycleNode::cleanup() {
  return trigger_transition(TransitionMsg::TRANSITION_CLEANUP);
}
const StateT& LifecycleNode::cleanup(CallbackReturn& code) {
  return trigger_transition(TransitionMsg::TRANSITION_CLEANUP, code);
}
const StateT& LifecycleNode::activate() {
  return trigger_transition(TransitionMsg::TRANSITION_ACTIVATE);
}
const StateT& LifecycleNode::activate(CallbackReturn& code) {
  return trigger_transition(TransitionMsg::TRANSITION_ACTIVATE, code);
}
const StateT& LifecycleNode::deactivate() {
  return trigger_transition(TransitionMsg::TRANSITION_DEACTIVATE);
}
const StateT& LifecycleNode::deactivate(CallbackReturn& code) {
  return trigger_transition(TransitionMsg::TRANSITION_DEACTIVATE, code);
}

// The shutdown transition id depends on the state it starts from.
static uint8_t shutdown_transition_for(uint8_t state) {
  switch (state) {
    case StateMsg::PRIMARY_STATE_INACTIVE:
      return TransitionMsg::TRANSITION_INACTIVE_SHUTDOWN;
    case StateMsg::PRIMARY_STATE_ACTIVE:
      return TransitionMsg::TRANSITION_ACTIVE_SHUTDOWN;
    default:
      return TransitionMsg::TRANSITION_UNCONFIGURED_SHUTDOWN;
  }
}

const StateT& LifecycleNode::shutdown() {
  return trigger_transition(shutdown_transition_for(get_current_state().id()));
}
const StateT& LifecycleNode::shutdown(CallbackReturn& code) {
  return trigger_transition(shutdown_transition_for(get_current_state().id()), code);
}

bool LifecycleNode::register_on_configure(TransitionCallback fcn) {
  return state_machine_->register_callback(StateMsg::TRANSITION_STATE_CONFIGURING, std::move(fcn));
}
bool LifecycleNode::register_on_cleanup(TransitionCallback fcn) {
  return state_machine_->register_callback(StateMsg::TRANSITION_STATE_CLEANINGUP, std::move(fcn));
}
bool LifecycleNode::register_on_shutdown(TransitionCallback fcn) {
  return state_machine_->register_callback(StateMsg::TRANSITION_STATE_SHUTTINGDOWN, std::move(fcn));
}
bool LifecycleNode::register_on_activate(TransitionCallback fcn) {
  return state_machine_->register_callback(StateMsg::TRANSITION_STATE_ACTIVATING, std::move(fcn));
}
bool LifecycleNode::register_on_deactivate(TransitionCallback fcn) {
  return state_machine_->register_callback(StateMsg::TRANSITION_STATE_DEACTIVATING, std::move(fcn));
}
bool LifecycleNode::register_on_error(TransitionCallback fcn) {
  return state_machine_->register_callback(StateMsg::TRANSITION_STATE_ERRORPROCESSING,
                                           std::move(fcn));
}

void LifecycleNode::add_managed_entity(
    std::weak_ptr<rclcpp_lifecycle::ManagedEntityInterface> managed_entity) {
  std::lock_guard<std::mutex> lock(entities_mutex_);
  managed_entities_.erase(std::remove_if(managed_entities_.begin(), managed_entities_.end(),
                                         [](auto& w) { return w.expired(); }),
                          managed_entities_.end());
  managed_entities_.push_back(std::move(managed_entity));
}

CallbackReturn LifecycleNode::on_activate(const StateT&) {
  for_each_managed_entity([](ManagedEntityInterface& e) { e.on_activate(); });
  return CallbackReturn::SUCCESS;
}

CallbackReturn LifecycleNode::on_deactivate(const StateT&) {
  for_each_managed_entity([](ManagedEntityInterface& e) { e.on_deactivate(); });
  return CallbackReturn::SUCCESS;
}

void LifecycleNode::for_each_managed_entity(
    const std::function<void(ManagedEntityInterface&)>& fn) {
  // Entities are switched outside the lock and kept alive while they are.
  std::vector<std::shared_ptr<ManagedEntityInterface>> alive;
  {
    std::lock_guard<std::mutex> lock(entities_mutex_);
    for (const auto& w : managed_entities_) {
      if (auto e = w.lock()) {
        alive.push_back(std::move(e));
      }
    }
  }
  for (const auto& e : alive) {
    fn(*e);
  }
}

void LifecycleNode::add_timer_handle(std::shared_ptr<rclcpp::TimerBase> timer) {
  std::lock_guard<std::mutex> lock(entities_mutex_);
  timers_.push_back(timer);
}

}  // namespace rclcpp_lifecycle
