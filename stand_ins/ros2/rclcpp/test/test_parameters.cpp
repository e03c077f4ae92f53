// Parameters with stock semantics: static typing, on-set callbacks, events, the standard
// services with AsyncParametersClient, overrides from the command line and files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "rcl_interfaces/msg/parameter_event.hpp"

using namespace std::chrono_literals;
using rcl_interfaces::msg::ParameterEvent;
using rcl_interfaces::msg::SetParametersResult;

// The tests drive a node's parameters through declaration, local sets, remote services and the
// override sources, then compare returned results, stored values and exceptions. The on-set
// callbacks answer with ok() or reject(), whose reason travels back to the caller of the set.
// Where events or service replies are involved, a test has to spin an executor holding the nodes
// concerned before it looks at the outcome.
class ParameterTest : public ContextTest {
 protected:
  static SetParametersResult ok() {
    SetParametersResult r;
    r.successful = true;
    return r;
  }
  static SetParametersResult reject(const std::string& reason) {
    SetParametersResult r;
    r.successful = false;
    r.reason = reason;
    return r;
  }
};

// The default passed to a declaration fixes the parameter's type, and an override of another type
// is refused, not converted: the integer 2 does not become 2.0 for a parameter whose default is
// 1.5.
TEST_F(ParameterTest, OverridesMustHaveTheDeclaredType) {
  struct Case {
    const char* name;
    rclcpp::ParameterValue default_value;
    rclcpp::ParameterValue override_value;
    bool throws;
  };
  const std::vector<Case> cases = {
      {"int_from_int", rclcpp::ParameterValue(1), rclcpp::ParameterValue(7), false},
      {"double_from_int", rclcpp::ParameterValue(1.5), rclcpp::ParameterValue(2), true},
      {"int_from_double", rclcpp::ParameterValue(1), rclcpp::ParameterValue(2.0), true},
      {"bool_from_string", rclcpp::ParameterValue(true), rclcpp::ParameterValue("true"), true},
      {"string_from_string", rclcpp::ParameterValue("a"), rclcpp::ParameterValue("b"), false},
      {"strings_from_ints", rclcpp::ParameterValue(std::vector<std::string>{"x"}),
       rclcpp::ParameterValue(std::vector<int64_t>{1}), true},
      {"ints_from_ints", rclcpp::ParameterValue(std::vector<int64_t>{1}),
       rclcpp::ParameterValue(std::vector<int64_t>{4, 5}), false},
  };
  rclcpp::NodeOptions o;
  // The overrides go into the options before the node is built, since the node receives them at
  // construction; the declarations further down merely pick them up by name.
  for (const auto& c : cases) {
    o.parameter_overrides().emplace_back(c.name, c.override_value);
  }
  auto node = make_node("typed", "", o);
  for (const auto& c : cases) {
    if (c.throws) {
      EXPECT_THROW(node->declare_parameter(c.name, c.default_value),
                   rclcpp::exceptions::InvalidParameterTypeException)
          << c.name;
      // A refused declaration leaves no trace, not even the default. That is why double_from_int
      // can be declared again further down and fail in the same way.
      EXPECT_FALSE(node->has_parameter(c.name)) << c.name;
    } else {
      EXPECT_EQ(node->declare_parameter(c.name, c.default_value), c.override_value) << c.name;
      EXPECT_EQ(node->get_parameter(c.name).get_parameter_value(), c.override_value);
    }
  }
  // The typed template form behaves the same and returns the override or the default.
  EXPECT_EQ(node->declare_parameter<int64_t>("plain_default", 42), 42);
  EXPECT_EQ(node->declare_parameter<bool>("flag", false), false);
  // A second declaration is an error even with the right type; it does not act as a set.
  EXPECT_THROW(node->declare_parameter<int64_t>("plain_default", 1),
               rclcpp::exceptions::ParameterAlreadyDeclaredException);
  EXPECT_THROW(node->get_parameter("never_declared"),
               rclcpp::exceptions::ParameterNotDeclaredException);
  // Caught by hand because the message matters as well as the type. The default 3.0 makes the
  // parameter a double while the stored override is the integer 2, so the text names double first
  // and integer second.
  try {
    node->declare_parameter("double_from_int", 3.0);
  } catch (const rclcpp::exceptions::InvalidParameterTypeException& e) {
    EXPECT_STREQ(e.what(),
                 "parameter 'double_from_int' has invalid type: Wrong parameter type, parameter "
                 "{double_from_int} is of type {double}, setting it to {integer} is not allowed.");
  }
}

TEST_F(ParameterTest, CallbacksRunBeforeStoringAndRejectionsKeepOldValues) {
  auto node = make_node("cb");
  std::vector<std::string> calls;
  // The returned handle keeps the callback registered, so it has to stay in scope for as long as
  // the callback is wanted; dropping it unregisters the callback, as is done with the second one
  // near the end.
  auto first =
      node->add_on_set_parameters_callback([&](const std::vector<rclcpp::Parameter>& params) {
        // Called before the value is stored: the node still holds the old one.
        for (const auto& p : params) {
          // At declaration the name does not exist yet and get_parameter would throw, hence the
          // has_parameter check first.
          std::string seen = node->has_parameter(p.get_name())
                                 ? node->get_parameter(p.get_name()).value_to_string()
                                 : "undeclared";
          calls.push_back("first:" + p.get_name() + "=" + p.value_to_string() + " was " + seen);
        }
        return ok();
      });
  // Registered last, so it runs first. When it rejects, the older callback is not called at all:
  // gain -1.0 logs a lone "second".
  auto second =
      node->add_on_set_parameters_callback([&](const std::vector<rclcpp::Parameter>& params) {
        calls.push_back("second");
        for (const auto& p : params) {
          // The name is tested before as_double() because count, an integer, passes through here
          // too, and as_double() throws on a value of another type.
          if (p.get_name() == "gain" && p.as_double() < 0.0) {
            return reject("gain must not be negative");
          }
        }
        return ok();
      });
  // Declaration runs the callbacks too, newest first.
  node->declare_parameter("gain", 1.0);
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "first:gain=1.000000 was undeclared"}));
  // Cleared so that the sequence expected after the table covers the table's sets and not the
  // declaration.
  calls.clear();

  struct Case {
    rclcpp::Parameter parameter;
    bool successful;
    const char* reason_start;
    double value_after;
  };
  // The rows depend on their order: the first stores 2.5, and the three refused ones must each
  // leave that 2.5 in place. The integer 3 is refused although it would fit in a double.
  const std::vector<Case> cases = {
      {rclcpp::Parameter("gain", 2.5), true, "", 2.5},
      {rclcpp::Parameter("gain", -1.0), false, "gain must not be negative", 2.5},
      {rclcpp::Parameter("gain", 3), false, "Wrong parameter type", 2.5},
      {rclcpp::Parameter("gain", "text"), false, "Wrong parameter type", 2.5},
  };
  for (const auto& c : cases) {
    auto result = node->set_parameter(c.parameter);
    EXPECT_EQ(result.successful, c.successful) << c.parameter;
    // rfind with position 0 can match nowhere but at the start, so this is a prefix check that
    // leaves the rest of the reason free.
    EXPECT_EQ(result.reason.rfind(c.reason_start, 0), 0u) << result.reason;
    EXPECT_EQ(node->get_parameter("gain").as_double(), c.value_after);
  }
  // The type check comes before the callbacks: a wrong type never reaches them.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"second", "first:gain=2.500000 was 1.000000", "second"}));

  // set_parameters goes one by one; set_parameters_atomically is all or nothing.
  node->declare_parameter("count", 0);
  // The sets are independent: count becomes 5 even though gain -3.0 in the same call is rejected,
  // and the results come back in the order of the request.
  auto results =
      node->set_parameters({rclcpp::Parameter("count", 5), rclcpp::Parameter("gain", -3.0)});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].successful);
  EXPECT_FALSE(results[1].successful);
  EXPECT_EQ(node->get_parameter("count").as_int(), 5);
  // Count 6 would pass on its own, but the rejected gain takes it down too, so count keeps the 5
  // from the call before.
  auto atomic = node->set_parameters_atomically(
      {rclcpp::Parameter("count", 6), rclcpp::Parameter("gain", -3.0)});
  EXPECT_FALSE(atomic.successful);
  EXPECT_EQ(node->get_parameter("count").as_int(), 5);

  EXPECT_THROW(node->set_parameter(rclcpp::Parameter("undeclared", 1)),
               rclcpp::exceptions::ParameterNotDeclaredException);

  // Setting from inside a callback is refused.
  second.reset();
  // Being the newest callback, this one runs first when count is set to 9. Its nested set throws,
  // and the exception passes through the callback and out of the outer set_parameter to the test.
  auto recursive = node->add_on_set_parameters_callback([&](const std::vector<rclcpp::Parameter>&) {
    node->set_parameter(rclcpp::Parameter("count", 1));
    return ok();
  });
  EXPECT_THROW(node->set_parameter(rclcpp::Parameter("count", 9)),
               rclcpp::exceptions::ParameterModifiedInCallbackException);
}

TEST_F(ParameterTest, EventsOnDeclarationAndAcceptedSets) {
  auto node = make_node("emitter", "/ns");
  auto listener = make_node("listener");
  std::vector<ParameterEvent> events;
  auto sub = listener->create_subscription<ParameterEvent>(
      "/parameter_events", rclcpp::SystemDefaultsQoS(), [&](const ParameterEvent& e) {
        // The topic is shared between nodes, so events are filtered by the sender's full name,
        // namespace included.
        if (e.node == "/ns/emitter") {
          events.push_back(e);
        }
      });
  // Looking at front() is enough because the declaration and sets here hand over one parameter at
  // a time.
  auto guard = node->add_on_set_parameters_callback([](const std::vector<rclcpp::Parameter>& p) {
    SetParametersResult r;
    r.successful = p.front().get_type() != rclcpp::PARAMETER_STRING;
    return r;
  });
  // The subscription already exists, so the events of these calls wait in its queue until the
  // executor below starts to spin.
  node->declare_parameter("rate", 10);
  node->set_parameter(rclcpp::Parameter("rate", 20));
  node->set_parameter(rclcpp::Parameter("rate", "wrong type"));  // rejected: no event
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(listener);
  ASSERT_TRUE(spin_until(exec, [&] { return events.size() >= 2; }));
  // spin_until stops at the second event. This further pass gives an event from the rejected set
  // the chance to show up, so that the exact count below means something.
  exec.spin_some();
  ASSERT_EQ(events.size(), 2u);
  // A declaration is reported under new_parameters and a later set under changed_parameters, each
  // with the value after the change: 10, then 20.
  ASSERT_EQ(events[0].new_parameters.size(), 1u);
  EXPECT_EQ(events[0].new_parameters[0].name, "rate");
  EXPECT_EQ(events[0].new_parameters[0].value.integer_value, 10);
  EXPECT_TRUE(events[0].changed_parameters.empty());
  ASSERT_EQ(events[1].changed_parameters.size(), 1u);
  EXPECT_EQ(events[1].changed_parameters[0].value.integer_value, 20);
  EXPECT_GT(events[1].stamp.sec, 0);
}

TEST_F(ParameterTest, RemoteAccessThroughStandardServices) {
  auto server = make_node("RtspServer", "/camera0");
  server->declare_parameter("port", 8554);
  server->declare_parameter("path", "live");
  auto client_node = make_node("ground");
  // The server is addressed by its full name, namespace and node name together.
  auto client = std::make_shared<rclcpp::AsyncParametersClient>(
      client_node->get_node_base_interface(), client_node->get_node_topics_interface(),
      client_node->get_node_graph_interface(), client_node->get_node_services_interface(),
      "/camera0/RtspServer", rmw_qos_profile_parameters, nullptr);
  ASSERT_TRUE(client->wait_for_service(payload_test::kDefaultWait));
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  // Both nodes share the executor: the server has to be spun to answer a request and the client
  // node to receive the reply. With either one left out, the futures below would run into their
  // timeout.
  exec.add_node(server);
  exec.add_node(client_node);

  auto all_declared = client->get_parameters({"port", "path"});
  ASSERT_EQ(exec.spin_until_future_complete(all_declared, payload_test::kDefaultWait),
            rclcpp::FutureReturnCode::SUCCESS);
  auto values = all_declared.get();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].get_name(), "port");
  EXPECT_EQ(values[0].as_int(), 8554);
  EXPECT_EQ(values[1].as_string(), "live");

  // One undeclared name empties the whole answer, as the stock service does.
  auto with_unknown = client->get_parameters({"port", "videoPath"});
  ASSERT_EQ(exec.spin_until_future_complete(with_unknown, payload_test::kDefaultWait),
            rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_TRUE(with_unknown.get().empty());
  // Types follow the same rule as values: the unknown name costs the answer for port as well.
  auto types = client->get_parameter_types({"port", "nope"});
  exec.spin_until_future_complete(types, payload_test::kDefaultWait);
  EXPECT_TRUE(types.get().empty());

  // Answers arrive one per request and in order. Port takes 9000, then refuses the string and
  // keeps 9000. The undeclared name, which makes a local set_parameter throw, comes back here as a
  // failed result with a reason.
  auto set = client->set_parameters({rclcpp::Parameter("port", 9000),
                                     rclcpp::Parameter("port", "x"), rclcpp::Parameter("nope", 1)});
  ASSERT_EQ(exec.spin_until_future_complete(set, payload_test::kDefaultWait),
            rclcpp::FutureReturnCode::SUCCESS);
  auto results = set.get();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].successful);
  EXPECT_FALSE(results[1].successful);
  EXPECT_FALSE(results[2].successful);
  EXPECT_EQ(results[2].reason, "parameter 'nope' cannot be set because it was not declared");
  EXPECT_EQ(server->get_parameter("port").as_int(), 9000);

  // No prefixes and depth 0 ask for all names. They come back sorted, path before port, although
  // port was declared first.
  auto listed = client->list_parameters({}, 0);
  exec.spin_until_future_complete(listed, payload_test::kDefaultWait);
  // Every node has "use_sim_time", as stock nodes do.
  EXPECT_EQ(listed.get().names, (std::vector<std::string>{"path", "port", "use_sim_time"}));

  // A client dropped with a request in flight breaks its future instead of hanging.
  auto pending = client->get_parameters({"port"});
  // Nothing has spun since the request was sent, so no reply can have been handled yet. Destroying
  // the client destroys the promise behind the future, which makes it ready with a broken-promise
  // error; the two passes then let the server handle a request whose client is gone.
  client.reset();
  exec.spin_some();
  exec.spin_some();
  ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(pending.get(), std::future_error);
}

TEST(ParameterValue, StockTextForms) {
  struct Case {
    rclcpp::ParameterValue value;
    const char* text;
  };
  // Formats differ between scalars and arrays: 1.5 alone prints six decimals, but inside an array
  // it stays 1.5 and 2.0 shrinks to 2. Bytes print in hex, with zero lacking the 0x, and strings
  // are not quoted.
  const std::vector<Case> cases = {
      {rclcpp::ParameterValue(), "not set"},
      {rclcpp::ParameterValue(true), "true"},
      {rclcpp::ParameterValue(false), "false"},
      {rclcpp::ParameterValue(-42), "-42"},
      {rclcpp::ParameterValue(1.5), "1.500000"},
      {rclcpp::ParameterValue("text as is"), "text as is"},
      {rclcpp::ParameterValue(std::vector<uint8_t>{0, 1, 255}), "[0, 0x1, 0xff]"},
      {rclcpp::ParameterValue(std::vector<bool>{true, false}), "[true, false]"},
      {rclcpp::ParameterValue(std::vector<int64_t>{1, -2}), "[1, -2]"},
      {rclcpp::ParameterValue(std::vector<double>{1.5, 2.0}), "[1.5, 2]"},
      {rclcpp::ParameterValue(std::vector<std::string>{"a", "b c"}), "[a, b c]"},
      {rclcpp::ParameterValue(std::vector<std::string>{}), "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rclcpp::to_string(c.value), c.text);
    EXPECT_EQ(rclcpp::Parameter("p", c.value).value_to_string(), c.text);
  }
  // The accessors do not convert: an integer 1 is not readable as the text "1".
  EXPECT_THROW(rclcpp::Parameter("p", 1).as_string(), rclcpp::ParameterTypeException);
  EXPECT_EQ(rclcpp::Parameter("p", 3).get_type_name(), "integer");
}

TEST_F(ParameterTest, OverridesFromArgumentsFilesAndOptions) {
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's file.
  const std::string file = ::testing::TempDir() + "params_" + std::to_string(::getpid()) + ".yaml";
  {
    // The inner scope closes the stream, so the text is on disk before anything reads the file.
    std::ofstream out(file);
    out << "/**:\n"
           "  ros__parameters:\n"
           "    everywhere: 1\n"
           "    from_file: file\n"
           "/cam/talker:\n"
           "  ros__parameters:\n"
           "    nested:\n"
           "      depth: 2.5\n"
           "    list: [a, b]\n"
           "    quoted: \"7\"\n"
           "other_node:\n"
           "  ros__parameters:\n"
           "    everywhere: 99\n";
  }
  // A -p rule may start with a node name and a colon, which limits it to that node. The talker
  // must therefore see true and not the listener's false.
  init({"--ros-args", "--params-file", file, "-p", "from_file:=command_line", "-p",
        "talker:only_talker:=true", "-p", "listener:only_talker:=false"});
  rclcpp::NodeOptions o;
  o.append_parameter_override("everywhere", 3);
  auto talker = make_node("talker", "/cam", o);
  // Three sources compete: the declared default 0, the file's wildcard 1 and the node options' 3.
  // The options win; for from_file, the command line beats the file.
  EXPECT_EQ(talker->declare_parameter("everywhere", 0), 3);
  EXPECT_EQ(talker->declare_parameter<std::string>("from_file", ""), "command_line");
  // Nested mappings in the file become one name joined with dots.
  EXPECT_EQ(talker->declare_parameter("nested.depth", 0.0), 2.5);
  EXPECT_EQ(talker->declare_parameter("list", std::vector<std::string>{}),
            (std::vector<std::string>{"a", "b"}));
  // The quotes in the file keep 7 a string; as a bare integer it would fail the type check against
  // this string default.
  EXPECT_EQ(talker->declare_parameter<std::string>("quoted", ""), "7");
  EXPECT_TRUE(talker->declare_parameter("only_talker", false));
  auto other = make_node("other_node");
  // This node has no options of its own, so the file decides, and its own section with 99 beats
  // the wildcard's 1.
  EXPECT_EQ(other->declare_parameter("everywhere", 0), 99);

  {
    // The arguments still name this path, and there is no new init. The error appears when the
    // next node is made, so rewriting the file is enough to set up each bad input.
    std::ofstream out(file);
    out << "/**:\n  ros__parameters:\n    bad: [1, two]\n";
  }
  EXPECT_THROW(make_node("talker2"), std::runtime_error);
  // A mapping that contains itself through an alias is refused, not followed for ever.
  for (const char* text : {"/**:\n  ros__parameters: &p\n    loop: *p\n", "&s\nloop: *s\n"}) {
    {
      std::ofstream out(file);
      out << text;
    }
    // Caught by hand to check the message: it shows that the depth limit stopped the loop and not
    // some other parse error. The first text loops below ros__parameters, the second at the root
    // of the document.
    try {
      make_node("talker3");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper than 32 levels"), std::string::npos)
          << e.what();
    }
  }
  std::remove(file.c_str());
}
