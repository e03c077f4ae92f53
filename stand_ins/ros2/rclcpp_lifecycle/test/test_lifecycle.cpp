// Lifecycle state machine, return codes, services, transition events, and the stock defaults:
// the base on_activate/on_deactivate switch lifecycle publishers, the base on_error recovers.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../rclcpp/test/fixture.hpp"
#include "lifecycle_msgs/msg/transition_event.hpp"
#include "lifecycle_msgs/srv/change_state.hpp"
#include "lifecycle_msgs/srv/get_available_transitions.hpp"
#include "lifecycle_msgs/srv/get_state.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "std_msgs/msg/u_int64.hpp"

using namespace std::chrono_literals;
using lifecycle_msgs::msg::State;
using lifecycle_msgs::msg::Transition;
using CallbackReturn = rclcpp_lifecycle::node_interfaces::LifecycleNodeInterface::CallbackReturn;

namespace {

// Each callback returns what the test scripted for it; unscripted, it returns what the base
// class does (the stock idiom: `return LifecycleNode::on_activate(state);`).
class ScriptedNode : public rclcpp_lifecycle::LifecycleNode {
 public:
  // Passes the name and options straight to LifecycleNode; the scripting members below start empty
  // or false, so a new node follows its default answers until a test changes them.
  ScriptedNode(const std::string& name, const rclcpp::NodeOptions& options)
      : LifecycleNode(name, options) {}

  // Keyed by the name passed to answer(), such as "activate", plus "error", which on_error looks
  // up itself. A missing key means the default result, not a failure.
  std::map<std::string, CallbackReturn> script;
  // Callbacks in the order they ran. An error entry also carries the label of the state the
  // transition started from, so its text differs from its script key.
  std::vector<std::string> calls;
  bool throw_in_activate = false;

  // Records the call first, then picks the result, so a callback scripted to fail still shows up
  // in calls. With script["cleanup"] set to FAILURE, answer("cleanup") returns FAILURE; without
  // that entry it returns base.
  CallbackReturn answer(const char* name, CallbackReturn base = CallbackReturn::SUCCESS) {
    calls.push_back(name);
    auto it = script.find(name);
    return it == script.end() ? base : it->second;
  }
  CallbackReturn on_configure(const rclcpp_lifecycle::State&) override {
    return answer("configure");
  }
  CallbackReturn on_cleanup(const rclcpp_lifecycle::State&) override { return answer("cleanup"); }
  CallbackReturn on_activate(const rclcpp_lifecycle::State& previous) override {
    // Checked before the script, so a scripted "activate" result has no effect while this flag is
    // set. The call is logged by hand because the throw leaves before answer() could do it.
    if (throw_in_activate) {
      calls.push_back("activate");
      throw std::runtime_error("device missing");
    }
    // The base on_activate runs only when nothing is scripted. A scripted result, even SUCCESS,
    // therefore skips the switching of lifecycle publishers that the base does. In the unscripted
    // branch the base runs as an argument, before the call is logged.
    return script.count("activate") ? answer("activate")
                                    : answer("activate", LifecycleNode::on_activate(previous));
  }
  CallbackReturn on_deactivate(const rclcpp_lifecycle::State& previous) override {
    // Same choice as in on_activate: scripting this callback also bypasses the base class and what
    // it does to the publishers.
    return script.count("deactivate")
               ? answer("deactivate")
               : answer("deactivate", LifecycleNode::on_deactivate(previous));
  }
  CallbackReturn on_shutdown(const rclcpp_lifecycle::State&) override { return answer("shutdown"); }
  // Does not use answer(), because the logged text includes the previous label while the script
  // key stays plain "error". Unscripted, the base class decides the outcome.
  CallbackReturn on_error(const rclcpp_lifecycle::State& previous) override {
    calls.push_back("error from " + previous.label());
    auto it = script.find("error");
    return it == script.end() ? LifecycleNode::on_error(previous) : it->second;
  }
};

// Configures and activates itself in its constructor, as component nodes do.
class SelfStartingNode : public rclcpp_lifecycle::LifecycleNode {
 public:
  explicit SelfStartingNode(const rclcpp::NodeOptions& options)
      : LifecycleNode("self_starting", options) {
    // Inside this constructor body the object already has type SelfStartingNode, so the virtual
    // call reaches the on_configure below. Configure has to come first, since activation is not
    // available from the unconfigured state.
    trigger_transition(Transition::TRANSITION_CONFIGURE);
    trigger_transition(Transition::TRANSITION_ACTIVATE);
  }
  // Its initializer runs before the constructor body, so the increment made by the configure
  // transition there is kept.
  int configured = 0;
  CallbackReturn on_configure(const rclcpp_lifecycle::State&) override {
    ++configured;
    return CallbackReturn::SUCCESS;
  }
};

// Stock-style nodes for the default behaviours.
class IdiomaticNode : public rclcpp_lifecycle::LifecycleNode {
 public:
  // Adds no state; the two overrides below just forward to the base, which should make this node
  // behave like a plain LifecycleNode.
  IdiomaticNode(const std::string& name, const rclcpp::NodeOptions& options)
      : LifecycleNode(name, options) {}
  CallbackReturn on_activate(const rclcpp_lifecycle::State& state) override {
    return LifecycleNode::on_activate(state);
  }
  CallbackReturn on_deactivate(const rclcpp_lifecycle::State& state) override {
    return LifecycleNode::on_deactivate(state);
  }
};

// Reports success without calling the base, so the state machine advances while the lifecycle
// publishers are not switched on.
class SelfGatingNode : public rclcpp_lifecycle::LifecycleNode {
 public:
  SelfGatingNode(const std::string& name, const rclcpp::NodeOptions& options)
      : LifecycleNode(name, options) {}
  CallbackReturn on_activate(const rclcpp_lifecycle::State&) override {
    return CallbackReturn::SUCCESS;
  }
  CallbackReturn on_deactivate(const rclcpp_lifecycle::State&) override {
    return CallbackReturn::SUCCESS;
  }
};

class ThrowingConfigureNode : public rclcpp_lifecycle::LifecycleNode {
 public:
  ThrowingConfigureNode(const std::string& name, const rclcpp::NodeOptions& options)
      : LifecycleNode(name, options) {}
  // Public so that a test can clear it after a failed attempt and configure the same node again.
  bool fail = true;
  CallbackReturn on_configure(const rclcpp_lifecycle::State&) override {
    if (fail) {
      throw std::runtime_error("camera not found");
    }
    return CallbackReturn::SUCCESS;
  }
};

// Inherits the throwing on_configure and changes just the recovery step, so a failed configure
// leads to finalized instead of unconfigured.
class FinalizingNode : public ThrowingConfigureNode {
 public:
  using ThrowingConfigureNode::ThrowingConfigureNode;
  CallbackReturn on_error(const rclcpp_lifecycle::State&) override {
    return CallbackReturn::FAILURE;
  }
};

}  // namespace

class LifecycleTest : public ContextTest {
 protected:
  // The default name suits a test with a single node; tests that build several pass distinct
  // names.
  std::shared_ptr<ScriptedNode> make_scripted(const std::string& name = "managed") {
    return std::make_shared<ScriptedNode>(name, options());
  }

  // Brings a fresh node to `state` along the success path.
  void bring_to(ScriptedNode& node, uint8_t state) {
    // Active is reached through inactive, so both targets need configure first. Unconfigured needs
    // no step, as a fresh node starts there. Finalized has no path here and would trip the
    // assertion below.
    if (state == State::PRIMARY_STATE_INACTIVE || state == State::PRIMARY_STATE_ACTIVE) {
      node.configure();
    }
    if (state == State::PRIMARY_STATE_ACTIVE) {
      node.activate();
    }
    ASSERT_EQ(node.get_current_state().id(), state);
    // Drops the setup calls, so the first entry a test sees afterwards comes from the transition
    // it triggers itself.
    node.calls.clear();
  }
};

TEST_F(LifecycleTest, TransitionTable) {
  // One row: start in from, trigger transition with callback scripted to result, then expect
  // expected_state.
  struct Case {
    uint8_t from;
    uint8_t transition;
    const char* callback;
    CallbackReturn result;
    uint8_t expected_state;
  };
  const uint8_t U = State::PRIMARY_STATE_UNCONFIGURED, I = State::PRIMARY_STATE_INACTIVE,
                A = State::PRIMARY_STATE_ACTIVE, F = State::PRIMARY_STATE_FINALIZED;
  const auto S = CallbackReturn::SUCCESS, X = CallbackReturn::FAILURE, E = CallbackReturn::ERROR;
  // FAILURE returns the node to where it started, except for shutdown, which ends finalized even
  // then. In the ERROR row the node also ends unconfigured, but by way of on_error.
  const std::vector<Case> cases = {
      {U, Transition::TRANSITION_CONFIGURE, "configure", S, I},
      {U, Transition::TRANSITION_CONFIGURE, "configure", X, U},
      {U, Transition::TRANSITION_CONFIGURE, "configure", E, U},  // on_error recovers by default
      {I, Transition::TRANSITION_CLEANUP, "cleanup", S, U},
      {I, Transition::TRANSITION_CLEANUP, "cleanup", X, I},
      {I, Transition::TRANSITION_ACTIVATE, "activate", S, A},
      {I, Transition::TRANSITION_ACTIVATE, "activate", X, I},
      {A, Transition::TRANSITION_DEACTIVATE, "deactivate", S, I},
      {A, Transition::TRANSITION_DEACTIVATE, "deactivate", X, A},
      {U, Transition::TRANSITION_UNCONFIGURED_SHUTDOWN, "shutdown", S, F},
      {I, Transition::TRANSITION_INACTIVE_SHUTDOWN, "shutdown", X, F},
      {A, Transition::TRANSITION_ACTIVE_SHUTDOWN, "shutdown", S, F},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Every row gets its own node, so neither state nor script carries over to the next one.
    auto node = make_scripted("table_" + std::to_string(index++));
    bring_to(*node, c.from);
    // Set after bring_to, so the setup runs on default answers.
    node->script[c.callback] = c.result;
    CallbackReturn code;
    const auto& state = node->trigger_transition(c.transition, code);
    EXPECT_EQ(state.id(), c.expected_state) << c.callback << " from " << int(c.from);
    // The code is the result of the transition's own callback. In the ERROR row it stays ERROR
    // although on_error then recovers the node.
    EXPECT_EQ(code, c.result);
    // Looks at the first entry rather than the whole list, because the ERROR row logs a second one
    // from on_error.
    EXPECT_EQ(node->calls.front(), c.callback);
  }
}

TEST_F(LifecycleTest, ErrorsGoThroughOnError) {
  auto recovering = make_scripted("recovering");
  // Not done through bring_to, so "configure" stays in calls and appears in the full sequence
  // checked below.
  recovering->configure();
  recovering->throw_in_activate = true;
  recovering->script["error"] = CallbackReturn::SUCCESS;
  CallbackReturn code;
  // The exception does not reach the caller: it is treated as ERROR, on_error answers SUCCESS, and
  // the node drops to unconfigured rather than back to inactive, where it started.
  EXPECT_EQ(recovering->activate(code).id(), State::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_EQ(code, CallbackReturn::ERROR);
  EXPECT_EQ(recovering->calls,
            (std::vector<std::string>{"configure", "activate", "error from inactive"}));

  // A transition not available from the current state changes nothing.
  auto node = make_scripted("invalid");
  EXPECT_EQ(node->trigger_transition(Transition::TRANSITION_ACTIVATE, code).id(),
            State::PRIMARY_STATE_UNCONFIGURED);
  // An unavailable transition reports FAILURE, not ERROR, and the empty call list shows that
  // on_error was not involved either.
  EXPECT_EQ(code, CallbackReturn::FAILURE);
  EXPECT_TRUE(node->calls.empty());
  EXPECT_EQ(node->shutdown().id(), State::PRIMARY_STATE_FINALIZED);
  EXPECT_TRUE(node->get_available_transitions().empty());
  // These two counts describe the whole state machine rather than the current state: the node is
  // finalized with no transition left, yet the full graph is still reported.
  EXPECT_EQ(node->get_available_states().size(), 11u);
  EXPECT_EQ(node->get_transition_graph().size(), 25u);
}

TEST_F(LifecycleTest, SelfTransitionsInConstructor) {
  auto node = std::make_shared<SelfStartingNode>(options());
  EXPECT_EQ(node->get_current_state().id(), State::PRIMARY_STATE_ACTIVE);
  EXPECT_EQ(node->get_current_state().label(), "active");
  EXPECT_EQ(node->configured, 1);
}

TEST_F(LifecycleTest, ServicesAndTransitionEvents) {
  auto node = make_scripted("served");
  auto tool = make_node("tool");
  std::vector<lifecycle_msgs::msg::TransitionEvent> events;
  // Subscribed before the first transition is requested, so the events can be compared from the
  // very start of the sequence.
  auto sub = tool->create_subscription<lifecycle_msgs::msg::TransitionEvent>(
      "/served/transition_event", 10,
      [&](const lifecycle_msgs::msg::TransitionEvent& e) { events.push_back(e); });
  auto change = tool->create_client<lifecycle_msgs::srv::ChangeState>("/served/change_state");
  auto get_state = tool->create_client<lifecycle_msgs::srv::GetState>("/served/get_state");
  auto transitions = tool->create_client<lifecycle_msgs::srv::GetAvailableTransitions>(
      "/served/get_available_transitions");
  ASSERT_TRUE(change->wait_for_service(payload_test::kDefaultWait));
  ASSERT_TRUE(transitions->wait_for_service(payload_test::kDefaultWait));
  // One executor spins both the serving node and the calling node, so waiting for a reply below
  // also lets the service handle the request.
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  // A LifecycleNode does not derive from rclcpp::Node, so it is added through its base interface,
  // unlike the plain tool node.
  exec.add_node(node->get_node_base_interface());
  exec.add_node(tool);

  auto call_change = [&](uint8_t id, const std::string& label) {
    auto req = std::make_shared<lifecycle_msgs::srv::ChangeState::Request>();
    req->transition.id = id;
    req->transition.label = label;
    auto f = change->async_send_request(req);
    EXPECT_EQ(exec.spin_until_future_complete(f, payload_test::kDefaultWait),
              rclcpp::FutureReturnCode::SUCCESS);
    return f.get()->success;
  };
  // Shutting down an active node is not available to an unconfigured one.
  EXPECT_FALSE(call_change(Transition::TRANSITION_ACTIVE_SHUTDOWN, ""));
  EXPECT_TRUE(call_change(Transition::TRANSITION_CONFIGURE, ""));
  node->script["activate"] = CallbackReturn::FAILURE;
  // The false reply alone does not show that activation was attempted; the third and fourth events
  // checked below do, as they record entering and leaving "activating".
  EXPECT_FALSE(call_change(0, "activate"));  // a label wins over the id
  EXPECT_EQ(node->get_current_state().id(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_FALSE(call_change(0, "no_such_label"));

  auto state =
      get_state->async_send_request(std::make_shared<lifecycle_msgs::srv::GetState::Request>());
  exec.spin_until_future_complete(state, payload_test::kDefaultWait);
  auto current = state.get()->current_state;
  EXPECT_EQ(current.id, State::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(current.label, "inactive");
  auto avail = transitions->async_send_request(
      std::make_shared<lifecycle_msgs::srv::GetAvailableTransitions::Request>());
  exec.spin_until_future_complete(avail, payload_test::kDefaultWait);
  std::vector<uint8_t> ids;
  // Keeps the response alive for the loop. Before C++23, a temporary pointer inside the range
  // expression would be destroyed before the first iteration.
  auto available = avail.get();
  for (const auto& t : available->available_transitions) {
    ids.push_back(t.transition.id);
  }
  // The comparison is order-sensitive: cleanup, activate, then shutdown.
  EXPECT_EQ(ids,
            (std::vector<uint8_t>{Transition::TRANSITION_CLEANUP, Transition::TRANSITION_ACTIVATE,
                                  Transition::TRANSITION_INACTIVE_SHUTDOWN}));

  // An assertion rather than an expectation, because events[1] and events[3] are indexed below.
  // Each attempted transition gives two events, so configure plus the failed activate make four;
  // the refused requests add none.
  ASSERT_TRUE(spin_until(exec, [&] { return events.size() >= 4; }));
  // configure: into "configuring", then out of it; activate: into "activating", then back.
  std::vector<std::pair<uint8_t, uint8_t>> steps;
  for (const auto& e : events) {
    steps.emplace_back(e.start_state.id, e.goal_state.id);
  }
  EXPECT_EQ(steps, (std::vector<std::pair<uint8_t, uint8_t>>{
                       {State::PRIMARY_STATE_UNCONFIGURED, State::TRANSITION_STATE_CONFIGURING},
                       {State::TRANSITION_STATE_CONFIGURING, State::PRIMARY_STATE_INACTIVE},
                       {State::PRIMARY_STATE_INACTIVE, State::TRANSITION_STATE_ACTIVATING},
                       {State::TRANSITION_STATE_ACTIVATING, State::PRIMARY_STATE_INACTIVE}}));
  EXPECT_EQ(events[1].transition.id, Transition::TRANSITION_ON_CONFIGURE_SUCCESS);
  EXPECT_EQ(events[3].transition.label, "transition_failure");
}

// Lifecycle publishers under the stock defaults, for a node that keeps the base callbacks, one
// that overrides them with the usual idiom, and one that overrides them without calling the
// base (its publishers stay gated). Publishing through the plain interface is never gated.
TEST_F(LifecycleTest, BaseActivationSwitchesLifecyclePublishers) {
  struct Case {
    const char* node_kind;
    // A factory, so each node is built inside the loop under a name that matches its topic.
    std::function<std::shared_ptr<rclcpp_lifecycle::LifecycleNode>(const std::string&)> make;
    std::vector<uint64_t> expected;
  };
  const rclcpp::NodeOptions o = options();
  // Four values are published: 1 before activation, 2 while active, 3 after deactivation, 4
  // through the plain interface. A node whose base callbacks run delivers 2 and 4; one that skips
  // them delivers just 4.
  const std::vector<Case> cases = {
      {"base callbacks",
       [o](const std::string& name) {
         return std::make_shared<rclcpp_lifecycle::LifecycleNode>(name, o);
       },
       {2, 4}},
      {"overrides calling the base",
       [o](const std::string& name) { return std::make_shared<IdiomaticNode>(name, o); },
       {2, 4}},
      {"overrides not calling the base",
       [o](const std::string& name) { return std::make_shared<SelfGatingNode>(name, o); },
       {4}},
  };
  auto listener = make_node("listener");
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(listener);
  int index = 0;
  for (const auto& c : cases) {
    // A topic per case keeps messages of one node away from the next subscription. The index is
    // incremented on the following line, so "/ids_0" belongs to "publishing_0".
    const std::string topic = "/ids_" + std::to_string(index);
    auto node = c.make("publishing_" + std::to_string(index++));
    std::vector<uint64_t> got;
    auto sub = listener->create_subscription<std_msgs::msg::UInt64>(
        topic, 10, [&](const std_msgs::msg::UInt64& m) { got.push_back(m.data); });
    auto lifecycle_pub = node->create_publisher<std_msgs::msg::UInt64>(topic, 10);
    // The same publisher object seen through its base type, which is how the value 4 gets out
    // while the node is inactive.
    std::shared_ptr<rclcpp::Publisher<std_msgs::msg::UInt64>> plain = lifecycle_pub;
    std_msgs::msg::UInt64 m;
    m.data = 1;
    lifecycle_pub->publish(m);  // not activated yet: refused
    node->configure();
    // Holds for the node that skips the base too: the state follows the callback's return value,
    // not whether the publishers were switched.
    ASSERT_EQ(node->activate().id(), State::PRIMARY_STATE_ACTIVE) << c.node_kind;
    m.data = 2;
    // Uses the unique_ptr overload with a copy of the message, so both forms of publish are
    // exercised.
    lifecycle_pub->publish(std::make_unique<std_msgs::msg::UInt64>(m));
    ASSERT_EQ(node->deactivate().id(), State::PRIMARY_STATE_INACTIVE) << c.node_kind;
    m.data = 3;
    lifecycle_pub->publish(m);
    m.data = 4;
    plain->publish(m);
    ASSERT_TRUE(spin_until(exec, [&] { return got.size() >= c.expected.size(); })) << c.node_kind;
    // The wait above stops as soon as enough messages have arrived; this extra pass picks up any
    // surplus that is ready, which the exact comparison then catches.
    exec.spin_some();
    EXPECT_EQ(got, c.expected) << c.node_kind;
  }
}

// An exception in on_configure goes through on_error: by default the node is back to
// unconfigured (and can be configured again); a node whose on_error fails ends finalized.
TEST_F(LifecycleTest, ErrorInConfigureRecoversUnlessOnErrorFails) {
  struct Case {
    const char* node_kind;
    std::shared_ptr<ThrowingConfigureNode> node;
    uint8_t expected;
  };
  // The nodes are built up front and owned by the table, because the first one is used again after
  // the loop.
  const std::vector<Case> cases = {
      {"default on_error", std::make_shared<ThrowingConfigureNode>("recovers", options()),
       State::PRIMARY_STATE_UNCONFIGURED},
      {"on_error returning FAILURE", std::make_shared<FinalizingNode>("finalizes", options()),
       State::PRIMARY_STATE_FINALIZED},
  };
  for (const auto& c : cases) {
    CallbackReturn code;
    EXPECT_EQ(c.node->configure(code).id(), c.expected) << c.node_kind;
    // Both rows report ERROR; what on_error returned shows in the final state alone.
    EXPECT_EQ(code, CallbackReturn::ERROR) << c.node_kind;
  }
  // The table is const, but that covers the pointer and not the node it points to, so the flag can
  // still be changed.
  cases[0].node->fail = false;
  EXPECT_EQ(cases[0].node->configure().id(), State::PRIMARY_STATE_INACTIVE);
}

TEST_F(LifecycleTest, ParametersAndEntitiesLikeANode) {
  rclcpp::NodeOptions o = options();
  // Must be set before the node is constructed from these options. It then beats the default given
  // to declare_parameter, so the result is 8554 and not 0.
  o.append_parameter_override("port", 8554);
  auto node = std::make_shared<ScriptedNode>("with_params", o);
  EXPECT_EQ(node->declare_parameter("port", 0), 8554);
  auto client = std::make_shared<rclcpp::AsyncParametersClient>(node);
  // Checked before the node joins an executor, so the parameter services must be there from
  // construction on.
  EXPECT_TRUE(client->wait_for_service(payload_test::kDefaultWait));
  int ticks = 0;
  // The returned pointer has to stay in scope, since the node itself holds just a weak reference
  // to the timer.
  auto timer = node->create_wall_timer(1ms, [&] { ++ticks; });
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node->get_node_base_interface());
  // Needs at least two ticks, which shows that the timer repeats. The node is still unconfigured
  // here, so timers do not depend on activation.
  ASSERT_TRUE(spin_until(exec, [&] { return ticks > 1; }));
}
