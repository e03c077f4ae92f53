// Names, remaps, QoS matching, publish/subscribe, services, timers, graph and context behaviour.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "payload_test/log_recorder.hpp"
#include "rclcpp/detail/exit_bound.hpp"
#include "rclcpp/detail/stop_phase.hpp"
#include "rclcpp_test_msgs/msg/num.hpp"
#include "rclcpp_test_msgs/msg/other_num.hpp"
#include "rclcpp_test_msgs/srv/add_two_ints.hpp"

using namespace std::chrono_literals;
using rclcpp_test_msgs::msg::Num;
using rclcpp_test_msgs::srv::AddTwoInts;

// ---- names -----------------------------------------------------------------------------------

TEST(Names, ExpansionTable) {
  struct Case {
    const char* name;
    const char* node;
    const char* ns;
    const char* expected;
  };
  // A leading "/" makes a name absolute, so "/abs/topic" ignores the namespace. "~" stands for
  // namespace plus node: "~/add_algo" of AlgoManager in /camera0 becomes
  // /camera0/AlgoManager/add_algo. The root namespace must not leave a doubled slash: "{ns}/x" in
  // "/" gives "/x", not "//x". An empty namespace counts as root, and one without its leading
  // slash gains it.
  const Case cases[] = {
      {"chatter", "talker", "/", "/chatter"},
      {"chatter", "talker", "", "/chatter"},
      {"chatter", "talker", "/camera0", "/camera0/chatter"},
      {"camera/image", "talker", "/camera0", "/camera0/camera/image"},
      {"/abs/topic", "talker", "/camera0", "/abs/topic"},
      {"~/add_algo", "AlgoManager", "/camera0", "/camera0/AlgoManager/add_algo"},
      {"~", "talker", "/ns", "/ns/talker"},
      {"~/events", "RegistryBridge", "/", "/RegistryBridge/events"},
      {"{node}/x", "talker", "/ns", "/ns/talker/x"},
      {"{ns}/x", "talker", "/a/b", "/a/b/x"},
      {"{ns}/x", "talker", "/", "/x"},
      {"relative", "n", "ns_without_slash", "/ns_without_slash/relative"},
  };
  // All rows share one assertion line, so the streamed name and namespace are what tell which row
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(rclcpp::expand_topic_or_service_name(c.name, c.node, c.ns), c.expected)
        << c.name << " in " << c.ns;
  }
}

TEST(Names, InvalidNamesThrow) {
  // In order: empty, trailing slash, doubled slash, a token starting with a digit (first or
  // later), a space, a tilde inside a name or not followed by a slash, unbalanced braces, an empty
  // or unknown substitution, and the root alone. Node and namespace stay valid, so the name itself
  // must cause the throw.
  const char* bad_topics[] = {"",        "foo/",        "foo//bar", "1foo",      "foo/1bar",
                              "foo bar", "a~b",         "~x",       "{unclosed", "foo}",
                              "{}",      "{unknown}/x", "/"};
  for (const char* t : bad_topics) {
    EXPECT_THROW(rclcpp::expand_topic_or_service_name(t, "node", "/ns"),
                 rclcpp::exceptions::InvalidTopicNameError)
        << "'" << t << "'";
    // The fourth argument marks the name as a service. The same names are refused, but the
    // exception type changes, so callers can tell the two kinds apart.
    EXPECT_THROW(rclcpp::expand_topic_or_service_name(t, "node", "/ns", true),
                 rclcpp::exceptions::InvalidServiceNameError)
        << "'" << t << "'";
  }
  // A node name is a single token, so "a/b" is refused here although a topic name may hold
  // slashes.
  const char* bad_nodes[] = {"", "my-node", "1node", "a/b", "with space"};
  for (const char* n : bad_nodes) {
    EXPECT_THROW(rclcpp::expand_topic_or_service_name("x", n, "/"),
                 rclcpp::exceptions::InvalidNodeNameError)
        << "'" << n << "'";
  }
  // "ns//x" has no leading slash, which the expansion table shows to be accepted; the doubled
  // slash is what makes it invalid.
  const char* bad_ns[] = {"/trailing/", "//double", "/bad-char", "/9start", "ns//x"};
  for (const char* ns : bad_ns) {
    EXPECT_THROW(rclcpp::expand_topic_or_service_name("x", "node", ns),
                 rclcpp::exceptions::InvalidNamespaceError)
        << "'" << ns << "'";
  }
}

class NodeTest : public ContextTest {};

TEST_F(NodeTest, NameNamespaceAndLogger) {
  auto root = make_node("talker");
  EXPECT_STREQ(root->get_namespace(), "/");
  EXPECT_STREQ(root->get_fully_qualified_name(), "/talker");
  EXPECT_STREQ(root->get_logger().get_name(), "talker");
  // The relative namespace gains its leading slash. The logger name then drops that slash and
  // turns the others into dots: /camera0/sub/AlgoManager becomes camera0.sub.AlgoManager.
  auto nested = make_node("AlgoManager", "camera0/sub");
  EXPECT_STREQ(nested->get_namespace(), "/camera0/sub");
  EXPECT_STREQ(nested->get_fully_qualified_name(), "/camera0/sub/AlgoManager");
  EXPECT_STREQ(nested->get_logger().get_name(), "camera0.sub.AlgoManager");
  EXPECT_THROW(make_node("bad-name"), rclcpp::exceptions::InvalidNodeNameError);
  EXPECT_THROW(make_node("ok", "/bad/"), rclcpp::exceptions::InvalidNamespaceError);
}

TEST_F(NodeTest, InvalidEntityNamesThrowAtCreation) {
  auto node = make_node("n", "/ns");
  // Names are checked inside the create call, so a bad one throws there and no entity comes back.
  // Publishers and subscriptions report a topic error, services and clients a service error.
  EXPECT_THROW(node->create_publisher<Num>("bad//name", 10),
               rclcpp::exceptions::InvalidTopicNameError);
  EXPECT_THROW(node->create_subscription<Num>("", 10, [](const Num&) {}),
               rclcpp::exceptions::InvalidTopicNameError);
  EXPECT_THROW(node->create_service<AddTwoInts>(
                   "srv/", [](AddTwoInts::Request::SharedPtr, AddTwoInts::Response::SharedPtr) {}),
               rclcpp::exceptions::InvalidServiceNameError);
  EXPECT_THROW(node->create_client<AddTwoInts>("1x"), rclcpp::exceptions::InvalidServiceNameError);
  auto sub = node->create_subscription<Num>("~/in", 10, [](const Num&) {});
  EXPECT_STREQ(sub->get_topic_name(), "/ns/n/in");
}

TEST_F(NodeTest, RemapsFromGlobalAndNodeArguments) {
  // A rule without a prefix applies to any node, while "talker:" or "listener:" limits it to the
  // node of that name. "__ns" and "__node" replace the namespace and name themselves, and "--"
  // closes the ROS section. The rules must be set before the nodes are made, because they decide
  // each node's identity at construction.
  init({"--ros-args", "-r", "chatter:=/remapped", "-r", "talker:other:=/only_talker", "-r",
        "__ns:=/global_ns", "-r", "listener:__node:=renamed", "--"});
  // The "__ns" rule beats the namespace given in code: "/orig" is replaced by "/global_ns", and
  // relative names then resolve under the new one.
  auto talker = make_node("talker", "/orig");
  EXPECT_STREQ(talker->get_namespace(), "/global_ns");
  auto pub = talker->create_publisher<Num>("chatter", 10);
  EXPECT_STREQ(pub->get_topic_name(), "/remapped");
  EXPECT_STREQ(talker->create_publisher<Num>("other", 10)->get_topic_name(), "/only_talker");
  auto listener = make_node("listener");
  EXPECT_STREQ(listener->get_name(), "renamed");
  // A rule limited to another node does not apply.
  EXPECT_STREQ(listener->create_publisher<Num>("other", 10)->get_topic_name(), "/global_ns/other");

  // Node arguments win over global ones; services are remapped too.
  rclcpp::NodeOptions o;
  // The replacement "local" is relative, so it is expanded in the node's final namespace. These
  // arguments hold no "__ns" rule, so that namespace still comes from the global one and the topic
  // ends as /global_ns/local, not /remapped.
  o.arguments({"--ros-args", "-r", "chatter:=local", "-r", "~/srv:=/moved_srv", "-r",
               "__node:=local_name"});
  auto local = make_node("talker", "", o);
  EXPECT_STREQ(local->get_name(), "local_name");
  EXPECT_STREQ(local->create_publisher<Num>("chatter", 10)->get_topic_name(), "/global_ns/local");
  auto client = local->create_client<AddTwoInts>("~/srv");
  EXPECT_STREQ(client->get_service_name(), "/moved_srv");

  // With global arguments switched off the "__ns" rule no longer reaches the node, and the
  // namespace from the code stays.
  rclcpp::NodeOptions no_global;
  no_global.use_global_arguments(false);
  EXPECT_STREQ(make_node("talker", "/orig", no_global)->get_namespace(), "/orig");
}

TEST_F(NodeTest, BadArgumentsThrow) {
  // One context takes all three failing calls, so a failed init has to leave it uninitialized;
  // otherwise a later call would throw for being initialized twice instead of for its arguments.
  auto ctx = std::make_shared<rclcpp::Context>();
  const char* unknown[] = {"prog", "--ros-args", "--no-such-flag"};
  EXPECT_THROW(ctx->init(3, unknown), rclcpp::exceptions::UnknownROSArgsError);
  const char* bad_rule[] = {"prog", "--ros-args", "-r", "no_separator"};
  EXPECT_THROW(ctx->init(4, bad_rule), std::invalid_argument);
  const char* missing[] = {"prog", "--ros-args", "-r"};
  EXPECT_THROW(ctx->init(3, missing), std::invalid_argument);
  // Arguments after "--" and before "--ros-args" belong to the program.
  const char* mixed[] = {"prog", "--mine", "--ros-args", "-r", "a:=b", "--", "--also-mine"};
  // The count of 7 includes the program name. Everything from "--ros-args" through "--" is
  // removed, both markers included, which leaves three entries in their old order.
  auto rest = rclcpp::remove_ros_arguments(7, mixed);
  EXPECT_EQ(rest, (std::vector<std::string>{"prog", "--mine", "--also-mine"}));
}

// ---- QoS -------------------------------------------------------------------------------------

TEST(QoS, CompatibilityTable) {
  using rclcpp::QoSCompatibility;
  struct Case {
    rclcpp::QoS pub;
    rclcpp::QoS sub;
    QoSCompatibility expected;
  };
  // A pair fits when the publisher offers at least what the subscription asks for: reliable covers
  // best effort and transient local covers volatile, but not the other way round. System defaults
  // leave the policies open, so that pair can't be judged beforehand and gives a warning.
  const Case cases[] = {
      {rclcpp::QoS(10).reliable(), rclcpp::QoS(10).reliable(), QoSCompatibility::Ok},
      {rclcpp::QoS(10).reliable(), rclcpp::QoS(10).best_effort(), QoSCompatibility::Ok},
      {rclcpp::QoS(10).best_effort(), rclcpp::QoS(10).best_effort(), QoSCompatibility::Ok},
      {rclcpp::QoS(10).best_effort(), rclcpp::QoS(10).reliable(), QoSCompatibility::Error},
      {rclcpp::QoS(1).transient_local(), rclcpp::QoS(1).durability_volatile(),
       QoSCompatibility::Ok},
      {rclcpp::QoS(1).durability_volatile(), rclcpp::QoS(1).transient_local(),
       QoSCompatibility::Error},
      {rclcpp::QoS(10), rclcpp::SystemDefaultsQoS(), QoSCompatibility::Warning},
  };
  for (const auto& c : cases) {
    // The publisher's profile comes first. Swapping the arguments would turn the reliable to
    // best-effort row from Ok into Error.
    auto r = rclcpp::qos_check_compatible(c.pub, c.sub);
    EXPECT_EQ(r.compatibility, c.expected) << r.reason;
    // The reason is empty exactly when the verdict is Ok, so callers may print it without looking
    // at the verdict first.
    EXPECT_EQ(r.reason.empty(), c.expected == QoSCompatibility::Ok);
  }
  EXPECT_EQ(rclcpp::QoS(7).depth(), 7u);
  EXPECT_EQ(rclcpp::QoS(7).reliability(), rclcpp::ReliabilityPolicy::Reliable);
  EXPECT_EQ(rclcpp::SensorDataQoS().reliability(), rclcpp::ReliabilityPolicy::BestEffort);
  EXPECT_EQ(rclcpp::ParameterEventsQoS().depth(), 1000u);
  EXPECT_EQ(rclcpp::ServicesQoS().get_rmw_qos_profile().depth, 10u);
}

class PubSubTest : public ContextTest {};

TEST_F(PubSubTest, DeliveryFollowsQosMatching) {
  auto node = make_node("n");
  struct Case {
    rclcpp::QoS pub;
    rclcpp::QoS sub;
    bool delivered;
  };
  // These rows check real delivery rather than the verdict. The last pair is one the compatibility
  // table marks as a warning, and its messages still arrive.
  const Case cases[] = {
      {rclcpp::QoS(10).reliable(), rclcpp::QoS(10).best_effort(), true},
      {rclcpp::QoS(10).best_effort(), rclcpp::QoS(10).reliable(), false},
      {rclcpp::QoS(10).best_effort(), rclcpp::SensorDataQoS(), true},
      {rclcpp::QoS(10), rclcpp::SystemDefaultsQoS(), true},
  };
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  int index = 0;
  for (const auto& c : cases) {
    // A fresh topic per row keeps an endpoint from matching one of another row, which would spoil
    // the counts below.
    const std::string topic = "qos_case_" + std::to_string(index++);
    int received = 0;
    // The callback holds a reference to this iteration's counter. The subscription is declared
    // after the counter and so is released before it.
    auto sub = node->create_subscription<Num>(topic, c.sub, [&](const Num&) { ++received; });
    auto pub = node->create_publisher<Num>(topic, c.pub);
    // Both ends count compatible peers, not just peers on the topic: the best-effort publisher and
    // the reliable subscription of the second row see 0 of each other.
    EXPECT_EQ(pub->get_subscription_count(), c.delivered ? 1u : 0u) << topic;
    EXPECT_EQ(sub->get_publisher_count(), c.delivered ? 1u : 0u) << topic;
    pub->publish(Num());
    // One pass is enough because publish has already queued the message when it returns.
    exec.spin_some();
    EXPECT_EQ(received, c.delivered ? 1 : 0) << topic;
  }
}

TEST_F(PubSubTest, TypesMustMatch) {
  auto node = make_node("n");
  int received = 0;
  // Topic name and depth agree, so the differing message type is the one thing that keeps the two
  // ends apart.
  auto sub = node->create_subscription<rclcpp_test_msgs::msg::OtherNum>(
      "t", 10, [&](const rclcpp_test_msgs::msg::OtherNum&) { ++received; });
  auto pub = node->create_publisher<Num>("t", 10);
  EXPECT_EQ(pub->get_subscription_count(), 0u);
  pub->publish(Num());
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  exec.spin_some();
  EXPECT_EQ(received, 0);
}

TEST_F(PubSubTest, EveryCallbackSignature) {
  auto node = make_node("n");
  auto pub = node->create_publisher<Num>("sig", 10);
  const Num* published_address = nullptr;
  std::vector<std::string> calls;
  std::vector<const Num*> seen;
  using Info = rclcpp::MessageInfo;
  std::vector<rclcpp::SubscriptionBase::SharedPtr> subs;
  // Keeps the text for checking values and the address for checking identity. The addresses are
  // compared later but never dereferenced, since a message may be gone by then. The executor runs
  // the callbacks on this one thread, so the vectors need no lock.
  auto note = [&](const char* sig, const Num& m) {
    calls.push_back(std::string(sig) + "=" + std::to_string(m.data));
    seen.push_back(&m);
  };
  subs.push_back(node->create_subscription<Num>("sig", 10, [&](const Num& m) { note("cref", m); }));
  subs.push_back(node->create_subscription<Num>("sig", 10, [&](const Num& m, const Info& i) {
    EXPECT_TRUE(i.get_rmw_message_info().from_intra_process);
    note("cref_info", m);
  }));
  subs.push_back(node->create_subscription<Num>(
      "sig", 10, [&](Num::ConstSharedPtr m) { note("const_shared", *m); }));
  subs.push_back(node->create_subscription<Num>(
      "sig", 10,
      [&](const Num::ConstSharedPtr& m, const Info&) { note("const_shared_info", *m); }));
  subs.push_back(node->create_subscription<Num>("sig", 10, [&](Num::SharedPtr m) {
    // This callback owns a mutable copy, so 7 + 100 = 107 shows up in its own line alone. Were the
    // message shared, other callbacks could read 107 too.
    m->data += 100;
    note("shared", *m);
  }));
  subs.push_back(
      node->create_subscription<Num>("sig", 10, [&](Num::UniquePtr m) { note("unique", *m); }));
  subs.push_back(node->create_subscription<Num>(
      "sig", 10, [&](std::unique_ptr<Num> m, const Info&) { note("unique_info", *m); }));
  auto msg = std::make_unique<Num>();
  msg->data = 7;
  // The address has to be taken before the move, which leaves msg null.
  published_address = msg.get();
  pub->publish(std::move(msg));
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  exec.spin_some();
  // Sorting removes the order in which the subscriptions ran, which this test does not fix.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"const_shared=7", "const_shared_info=7", "cref=7",
                                      "cref_info=7", "shared=107", "unique=7", "unique_info=7"}));
  // Read-only callbacks see the published message itself; mutable ones get copies, so the
  // change made by the "shared" callback is not seen by the others.
  ASSERT_EQ(seen.size(), 7u);
  // The four are cref, cref_info, const_shared and const_shared_info; the shared, unique and
  // unique_info callbacks got messages at other addresses.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), published_address), 4);
}

// A message published by reference is copied once when a subscription of this process takes
// it, and not at all when none does; its sequence number counts every publication either way.
TEST(InProcessTransport, ABorrowedMessageIsCopiedOnlyForWhoeverKeepsIt) {
  // Takes the place of a subscription at the transport level. The test reads the numbers right
  // after publishing, with no executor, so on_message must run within publish_borrowed.
  struct Recorder : rclcpp::transport::SubscriptionListener {
    std::vector<uint64_t> sequence_numbers;
    void on_message(rclcpp::transport::MessagePtr, const rmw_message_info_t& info) override {
      sequence_numbers.push_back(info.publication_sequence_number);
    }
  };
  auto transport = rclcpp::transport::create_in_process_transport();
  // The same description serves the publisher and both subscriptions, so topic, type and QoS are
  // sure to match.
  rclcpp::transport::EndpointInfo info;
  info.node_name = "n";
  info.node_namespace = "/";
  info.topic_name = "/borrowed";
  info.type = rclcpp::detail::message_type_support<Num>();
  info.qos = rclcpp::QoS(10).get_rmw_qos_profile();
  auto pub = transport->create_publisher(info);
  const Num message;
  int copies = 0;
  // The transport calls this when it needs a message that outlives the borrowed one, and the
  // counter shows how often that happened.
  const auto copy = [&]() -> rclcpp::transport::MessagePtr {
    ++copies;
    return std::make_shared<const Num>(message);
  };
  // Nobody is subscribed, so nothing is copied, yet this publication uses up sequence number 1.
  // That is why both recorders later see 2 as their first number.
  pub->publish_borrowed(&message, copy);
  EXPECT_EQ(copies, 0);

  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  auto sub_a = transport->create_subscription(info, first);
  auto sub_b = transport->create_subscription(info, second);
  pub->publish_borrowed(&message, copy);
  EXPECT_EQ(copies, 1);  // one copy shared by both
  EXPECT_EQ(first->sequence_numbers, std::vector<uint64_t>{2});
  EXPECT_EQ(second->sequence_numbers, std::vector<uint64_t>{2});
}

TEST_F(PubSubTest, KeepLastDropsOldestAndTransientLocalLatches) {
  auto node = make_node("n");
  std::vector<int64_t> got;
  // Five messages are published before the first spin, so the queue of depth 3 overflows twice: 1
  // and 2 are dropped and 3, 4, 5 remain. The publisher's larger depth does not widen the
  // subscription's queue.
  auto sub = node->create_subscription<Num>("depth", rclcpp::QoS(3),
                                            [&](const Num& m) { got.push_back(m.data); });
  auto pub = node->create_publisher<Num>("depth", 10);
  for (int i = 1; i <= 5; ++i) {
    Num m;
    m.data = i;
    pub->publish(m);
  }
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  // Five passes would be enough for all five messages even at one message a pass, so a result of
  // three proves dropping and not an early stop.
  for (int i = 0; i < 5; ++i) {
    exec.spin_some();
  }
  EXPECT_EQ(got, (std::vector<int64_t>{3, 4, 5}));

  // No subscription exists yet, so the publisher has to retain the messages itself. Its depth of 2
  // keeps the last two of three, which is why the late subscription gets 2 and 3 although its own
  // depth is 10.
  auto latched = node->create_publisher<Num>("latched", rclcpp::QoS(2).transient_local());
  for (int i = 1; i <= 3; ++i) {
    Num m;
    m.data = i;
    latched->publish(m);
  }
  std::vector<int64_t> late, late_volatile;
  auto late_sub = node->create_subscription<Num>("latched", rclcpp::QoS(10).transient_local(),
                                                 [&](const Num& m) { late.push_back(m.data); });
  // A volatile subscription matches a transient-local publisher but does not ask for history, so
  // it gets nothing published before it was created.
  auto volatile_sub = node->create_subscription<Num>(
      "latched", rclcpp::QoS(10), [&](const Num& m) { late_volatile.push_back(m.data); });
  for (int i = 0; i < 3; ++i) {
    exec.spin_some();
  }
  EXPECT_EQ(late, (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(late_volatile.empty());
}

TEST_F(PubSubTest, SubscriptionCountsIncludeLocalAndIntraProcess) {
  rclcpp::NodeOptions intra;
  intra.use_intra_process_comms(true);
  auto producer = make_node("producer", "", intra);
  auto plain = make_node("plain");
  auto pub = producer->create_publisher<Num>("/count", 10);
  auto plain_pub = plain->create_publisher<Num>("/count", 10);
  EXPECT_EQ(pub->get_subscription_count() + pub->get_intra_process_subscription_count(), 0u);
  auto intra_consumer = make_node("intra_consumer", "", intra);
  auto s1 = intra_consumer->create_subscription<Num>("/count", 10, [](const Num&) {});
  auto s2 = plain->create_subscription<Num>("/count", 10, [](const Num&) {});
  // The total includes the intra-process subscription: s1 and s2 make 2. The intra-process count
  // holds s1 alone, because the node of s2 does not use the option.
  EXPECT_EQ(pub->get_subscription_count(), 2u);
  EXPECT_EQ(pub->get_intra_process_subscription_count(), 1u);
  // The publisher's own node needs the option as well: s1 has it, but plain_pub does not, so the
  // count stays 0.
  EXPECT_EQ(plain_pub->get_intra_process_subscription_count(), 0u);
  EXPECT_EQ(producer->count_subscribers("/count"), 2u);
  EXPECT_EQ(producer->count_publishers("/count"), 2u);
  // Releasing the last reference removes the subscription from both counts at once, without
  // spinning.
  s1.reset();
  EXPECT_EQ(pub->get_subscription_count(), 1u);
  EXPECT_EQ(pub->get_intra_process_subscription_count(), 0u);
}

// ---- services --------------------------------------------------------------------------------

class ServiceTest : public ContextTest {
 protected:
  // Static, so that its address can be passed as a plain callback without a fixture object.
  static void add(AddTwoInts::Request::SharedPtr req, AddTwoInts::Response::SharedPtr res) {
    res->sum = req->a + req->b;
  }
};

TEST_F(ServiceTest, ClientCreatedBeforeServerReachesItLater) {
  auto node = make_node("client_node", "/ns");
  auto client = node->create_client<AddTwoInts>("add");
  EXPECT_FALSE(client->service_is_ready());
  EXPECT_FALSE(client->wait_for_service(20ms));

  // The server appears on another node from another thread while the client waits, unspun.
  auto server_node = make_node("server_node", "/ns");
  rclcpp::Service<AddTwoInts>::SharedPtr service;
  // The pointer is declared outside the thread so that the service outlives it. The main thread
  // touches it again only after the join, which orders the two accesses.
  std::thread creator([&] {
    std::this_thread::sleep_for(50ms);
    service = server_node->create_service<AddTwoInts>("add", &ServiceTest::add);
  });
  // EXPECT lets the test go on to the join after a failure; leaving the function here would
  // destroy a joinable thread and terminate the program.
  EXPECT_TRUE(client->wait_for_service(payload_test::kDefaultWait));
  creator.join();
  EXPECT_TRUE(client->service_is_ready());

  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  exec.add_node(server_node);
  auto req = std::make_shared<AddTwoInts::Request>();
  req->a = 2;
  req->b = 40;
  auto future = client->async_send_request(req);
  // The server works on its own copy: changing the request afterwards changes nothing.
  req->a = 1000;
  // Must be an ASSERT, because get() on a future that never became ready would block for good.
  // Both nodes share the executor, so this one thread runs the service and takes in its answer.
  ASSERT_EQ(exec.spin_until_future_complete(future, payload_test::kDefaultWait),
            rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(future.get()->sum, 42);

  service.reset();
  EXPECT_FALSE(client->service_is_ready());
}

TEST_F(ServiceTest, CallbackFormsAndRequestHeader) {
  auto node = make_node("n");
  int64_t seen_sequence = -1;
  auto service = node->create_service<AddTwoInts>(
      "with_header", [&](std::shared_ptr<rmw_request_id_t> header,
                         AddTwoInts::Request::SharedPtr req, AddTwoInts::Response::SharedPtr res) {
        seen_sequence = header->sequence_number;
        res->sum = req->a * req->b;
      });
  auto client = node->create_client<AddTwoInts>("with_header");
  // A zero timeout only checks the present state, which is enough here since the service already
  // exists.
  ASSERT_TRUE(client->wait_for_service(0s));
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);

  std::vector<int64_t> answers;
  auto req = std::make_shared<AddTwoInts::Request>();
  req->a = 6;
  req->b = 7;
  // This callback form receives the response alone and adds 6 * 7 = 42. The second form receives
  // the request together with the response and adds a, which is 6.
  auto with_cb = client->async_send_request(
      req, [&](rclcpp::Client<AddTwoInts>::SharedFuture f) { answers.push_back(f.get()->sum); });
  using Pair = std::pair<AddTwoInts::Request::SharedPtr, AddTwoInts::Response::SharedPtr>;
  auto with_req = client->async_send_request(
      req, [&](std::shared_future<Pair> f) { answers.push_back(f.get().first->a); });
  EXPECT_EQ(with_req.request_id, with_cb.request_id + 1);
  ASSERT_TRUE(spin_until(exec, [&] { return answers.size() == 2; }));
  EXPECT_EQ(answers, (std::vector<int64_t>{42, 6}));
  // The service overwrites this value on each call, so it holds the header of the second request.
  // Its sequence number equals the id the client returned when sending.
  EXPECT_EQ(seen_sequence, with_req.request_id);
  // Giving a callback does not use up the returned future; it still yields the response.
  EXPECT_EQ(with_cb.future.get()->sum, 42);
}

TEST_F(ServiceTest, FutureOfDroppedClientThrowsAndLateAnswerIsHarmless) {
  auto node = make_node("n");
  auto service = node->create_service<AddTwoInts>("add", &ServiceTest::add);
  auto client = node->create_client<AddTwoInts>("add");
  auto future = client->async_send_request(std::make_shared<AddTwoInts::Request>()).share();
  // Destroying the client must also destroy the promise of the pending request. That makes the
  // future ready with a broken-promise error, where a promise kept alive would leave a waiter
  // hanging.
  client.reset();  // request pending, answer not yet processed
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  exec.spin_some();  // the service answers into the void
  exec.spin_some();
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(future.get(), std::future_error);
}

TEST_F(ServiceTest, WaitForServiceEndsAtShutdown) {
  auto node = make_node("n");
  auto client = node->create_client<AddTwoInts>("never");
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    context->shutdown("stop");
  });
  auto start = std::chrono::steady_clock::now();
  // A negative timeout means no limit, and the service never appears, so the shutdown after 50 ms
  // is all that can end this wait. The 2 s bound leaves room for a slow machine.
  EXPECT_FALSE(client->wait_for_service(-1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  stopper.join();
}

// ---- timers ----------------------------------------------------------------------------------

class TimerTest : public ContextTest {};

TEST_F(TimerTest, CancelResetAndOneShot) {
  auto node = make_node("n");
  int periodic = 0, one_shot = 0;
  auto timer = node->create_wall_timer(5ms, [&] { ++periodic; });
  // Declared before the timer is made so that the callback can name it. It is captured by
  // reference because it is still null when the lambda is built.
  rclcpp::TimerBase::SharedPtr once;
  once = node->create_wall_timer(1ms, [&] {
    ++one_shot;
    once->cancel();
  });
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  ASSERT_TRUE(spin_until(exec, [&] { return periodic >= 3; }));
  // Three ticks of the 5 ms timer take about 15 ms, time enough for a 1 ms timer to fire many
  // times had its cancel not worked.
  EXPECT_EQ(one_shot, 1);
  EXPECT_TRUE(once->is_canceled());
  timer->cancel();
  EXPECT_TRUE(timer->is_canceled());
  int frozen = periodic;
  // 30 ms is six periods of the canceled timer, so a tick that slipped through would show in the
  // count.
  auto end = std::chrono::steady_clock::now() + 30ms;
  while (std::chrono::steady_clock::now() < end) {
    exec.spin_once(5ms);
  }
  EXPECT_EQ(periodic, frozen);
  // Reset arms the canceled timer again. Its callback cancels it once more, so the count goes from
  // 1 to exactly 2.
  once->reset();
  EXPECT_FALSE(once->is_canceled());
  ASSERT_TRUE(spin_until(exec, [&] { return one_shot == 2; }));
  EXPECT_THROW(node->create_wall_timer(-1ms, [] {}), std::invalid_argument);
}

TEST_F(TimerTest, ResetFromAnotherThreadWakesSpinningExecutor) {
  auto node = make_node("n");
  std::promise<std::chrono::steady_clock::time_point> fired;
  // Atomic because the spinning thread increments it while this thread reads it.
  std::atomic<int> calls{0};
  auto timer = node->create_wall_timer(10ms, [&] {
    // The timer may fire again before it is canceled below, and setting a promise a second time
    // would throw.
    if (calls++ == 0) {
      fired.set_value(std::chrono::steady_clock::now());
    }
  });
  timer->cancel();  // armed later, from another thread
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls.load(), 0);
  // Taken before the reset, so the measured delay can't come out shorter than the real one.
  auto reset_at = std::chrono::steady_clock::now();
  timer->reset();
  auto fut = fired.get_future();
  ASSERT_EQ(fut.wait_for(payload_test::kDefaultWait), std::future_status::ready);
  auto delay = fut.get() - reset_at;
  // Reset starts a full 10 ms period instead of firing at once; the bound leaves 1 ms for
  // rounding.
  EXPECT_GE(delay, 9ms);
  EXPECT_LT(delay, 1s);  // woken by the reset, not by some unrelated event
  timer->cancel();
  // spin() returns only once it is canceled, so this has to come before the join.
  exec.cancel();
  spinner.join();
}

// ---- graph and context -----------------------------------------------------------------------

TEST_F(NodeTest, GraphListsNodesInOrderWithDuplicates) {
  auto before = make_node("observer")->get_node_graph_interface();
  auto a = make_node("dup", "/x");
  auto b = make_node("dup", "/x");
  auto c = make_node("other");
  auto graph = a->get_node_graph_interface();
  auto names = graph->get_node_names_and_namespaces();
  std::vector<std::pair<std::string, std::string>> mine;
  // The graph may hold nodes besides those of this test, so it keeps just the names made here.
  // Equal entries are not merged, and the order is that of creation.
  for (auto& p : names) {
    if (p.first == "dup" || p.first == "other") {
      mine.push_back(p);
    }
  }
  EXPECT_EQ(mine, (std::vector<std::pair<std::string, std::string>>{
                      {"dup", "/x"}, {"dup", "/x"}, {"other", "/"}}));
  // Removal goes by node and not by name: one of the two equal entries must stay.
  b.reset();
  names = graph->get_node_names_and_namespaces();
  EXPECT_EQ(
      std::count(names.begin(), names.end(), std::make_pair(std::string("dup"), std::string("/x"))),
      1);
}

TEST_F(NodeTest, ShutdownCallbacksAndPublishingAfterShutdown) {
  auto node = make_node("n");
  auto pub = node->create_publisher<Num>("t", 10);
  std::vector<std::string> order;
  context->add_on_shutdown_callback([&] { order.push_back("first"); });
  // The returned handle removes exactly this callback. A second removal finds nothing and reports
  // false.
  auto removed = context->add_on_shutdown_callback([&] { order.push_back("removed"); });
  context->on_shutdown([&] { order.push_back("second"); });
  EXPECT_TRUE(context->remove_on_shutdown_callback(removed));
  EXPECT_FALSE(context->remove_on_shutdown_callback(removed));
  EXPECT_TRUE(rclcpp::ok(context));
  EXPECT_TRUE(rclcpp::shutdown(context, "bye"));
  // Only the first call shuts the context down. The second reports false and leaves the reason
  // "bye" in place, and the callbacks do not run again.
  EXPECT_FALSE(rclcpp::shutdown(context));
  EXPECT_FALSE(rclcpp::ok(context));
  EXPECT_EQ(context->shutdown_reason(), "bye");
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_NO_THROW(pub->publish(Num()));  // dropped silently
  EXPECT_THROW(make_node("late"), std::runtime_error);
}

// A loop that looked at ok() just before another thread shut the context down then sleeps:
// that sleep ends at once instead of lasting its whole length.
TEST_F(NodeTest, ASleepBegunAfterTheShutdownEndsAtOnce) {
  ASSERT_TRUE(rclcpp::shutdown(context, "stop"));
  // The thread may outlive the test body, so it shares ownership of the promise and takes its own
  // copy of the context pointer instead of reaching into the fixture.
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> slept = result->get_future();
  auto ctx = context;
  // Detached: a sleep that lasts its 10 minutes must fail this test, not hold it up.
  std::thread([ctx, result] { result->set_value(rclcpp::sleep_for(600s, ctx)); }).detach();
  ASSERT_EQ(slept.wait_for(30s), std::future_status::ready) << "the sleep ignored the shutdown";
  // False tells the caller that the sleep was cut short by the shutdown.
  EXPECT_FALSE(slept.get());
}

TEST(Time, ArithmeticAndClocks) {
  rclcpp::Time t(5, 500000000u, RCL_ROS_TIME);
  EXPECT_DOUBLE_EQ(t.seconds(), 5.5);
  auto later = t + rclcpp::Duration::from_seconds(0.25);
  EXPECT_EQ((later - t).nanoseconds(), 250000000);
  EXPECT_TRUE(later > t);
  // Times from different clock types have no common origin, so comparing them throws instead of
  // giving an answer. The cast discards the unused result.
  EXPECT_THROW((void)(t < rclcpp::Time(1, 0, RCL_STEADY_TIME)), std::runtime_error);
  EXPECT_EQ(rclcpp::Duration(std::chrono::milliseconds(1500)).seconds(), 1.5);
  rclcpp::Clock steady(RCL_STEADY_TIME);
  EXPECT_EQ(steady.now().get_clock_type(), RCL_STEADY_TIME);
  rclcpp::Clock ros(RCL_ROS_TIME);
  auto sys = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_NEAR(ros.now().seconds(), std::chrono::duration<double>(sys).count(), 1.0);
}

TEST(Logging, ThrottleAndOnceAcrossThreads) {
  payload_test::LogRecorder log("throttle_test");
  rclcpp::Clock clock(RCL_STEADY_TIME);
  auto logger = rclcpp::get_logger("throttle_test");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // The throttle and once states belong to the call site, which the four threads share. Of
        // 400 calls each, one message gets through per macro, as the loops end well inside the 10
        // s period: two lines in all.
        RCLCPP_INFO_THROTTLE(logger, clock, 10000, "throttled %d", i);
        RCLCPP_WARN_ONCE(logger, "once");
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(log.lines().size(), 2u);
  log.clear();
  RCLCPP_DEBUG(logger, "below the default level");
  RCLCPP_ERROR_STREAM(logger, "stream " << 42);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"stream 42"});
}

// The tests' log recorder: a fixture's recorder keeps its lines while a test records one logger
// in a recorder of its own, and the handler before both comes back.
TEST(Logging, RecordersNestAndKeepLoggerLevelAndThread) {
  // Logging is set up before the handler is read, because the setup installs its own handler and
  // the final comparison would otherwise be made against one already replaced.
  rclcpp::detail::ensure_logging_initialized();
  const auto before = rcutils_logging_get_output_handler();
  const auto a = rclcpp::get_logger("recorder_a");
  const auto b = rclcpp::get_logger("recorder_b");
  {
    payload_test::LogRecorder all;
    {
      payload_test::LogRecorder onlyA("recorder_a");
      RCLCPP_WARN(a, "a warns %d", 1);
      // Joined at once, so this line is sure to come before "b after". It is written from another
      // thread, which is why the list for this thread leaves it out.
      std::thread([&] { RCLCPP_ERROR(b, "b fails"); }).join();
      EXPECT_EQ(payload_test::LogRecorder::current(), &onlyA);
      EXPECT_EQ(onlyA.lines(), std::vector<std::string>{"a warns 1"});
      EXPECT_EQ(onlyA.textsOnThisThread(), std::vector<std::string>{"a warns 1"});
    }
    RCLCPP_INFO(b, "b after");
    EXPECT_EQ(payload_test::LogRecorder::current(), &all);
    EXPECT_EQ(all.lines(), (std::vector<std::string>{"recorder_a: a warns 1", "recorder_b: b fails",
                                                     "recorder_b: b after"}));
    EXPECT_EQ(all.countAt(RCUTILS_LOG_SEVERITY_ERROR, "recorder_b", "b"), 1u);
    // Severity is matched exactly here: recorder_b logged at ERROR and INFO, never at WARN. The
    // next check takes WARN and above, and its empty text matches any line, so it counts "a warns
    // 1" and "b fails".
    EXPECT_EQ(all.countAt(RCUTILS_LOG_SEVERITY_WARN, "recorder_b", "b"), 0u);
    EXPECT_EQ(all.countAtLeast(RCUTILS_LOG_SEVERITY_WARN, ""), 2u);
    EXPECT_EQ(all.countFrom("recorder_b", "after"), 1u);
    EXPECT_EQ(all.textsOnThisThread(), (std::vector<std::string>{"a warns 1", "b after"}));
  }
  EXPECT_EQ(payload_test::LogRecorder::current(), nullptr);
  EXPECT_EQ(rcutils_logging_get_output_handler(), before);
}

TEST(Logging, AThrottledMessageSpeaksAgainAfterTheClockIsSetBack) {
  constexpr int64_t kSecond = 1000000000LL;
  constexpr int64_t kPeriodMs = 2000;
  // The lowest value stands for "nothing sent yet", so the first message passes whatever the clock
  // says.
  std::atomic<int64_t> last{std::numeric_limits<int64_t>::min()};
  // Builds a clock that is fixed at the given nanoseconds, so the test sets the time itself and
  // never waits.
  auto at = [](int64_t ns) { return [ns]() { return ns; }; };
  EXPECT_TRUE(rclcpp::detail::throttle_allows(last, at(5000 * kSecond), kPeriodMs));
  EXPECT_FALSE(rclcpp::detail::throttle_allows(last, at(5001 * kSecond), kPeriodMs));
  // Set back an hour: the next message goes out, and the period counts from there.
  EXPECT_TRUE(rclcpp::detail::throttle_allows(last, at(1400 * kSecond), kPeriodMs));
  EXPECT_FALSE(rclcpp::detail::throttle_allows(last, at(1401 * kSecond), kPeriodMs));
  // 1402 - 1400 is exactly the 2 s period and passes, so the limit is inclusive; at 1401 just one
  // second had gone by and the message was held back.
  EXPECT_TRUE(rclcpp::detail::throttle_allows(last, at(1402 * kSecond), kPeriodMs));
}

TEST(Logging, AThrottledCallOvertakenByAnotherLetsOneMessageOut) {
  // Another caller's whole turn lands while this one reads the clock, and this one's reading is
  // the older (it was taken first). With the time read before the last one was loaded, that
  // older time looked like a clock set back and both spoke (seen with four threads on a loaded
  // machine).
  constexpr int64_t kNow = 100000000000LL;
  std::atomic<int64_t> last{std::numeric_limits<int64_t>::min()};
  bool other = false;
  // The other caller's turn runs inside this call's clock reading, so the overlap happens on every
  // run without needing threads. Inner and outer times lie 500 ns apart, far inside the 10 s
  // period, so one of them has to lose.
  const bool mine = rclcpp::detail::throttle_allows(
      last,
      [&]() {
        other = rclcpp::detail::throttle_allows(
            last, [&]() { return kNow + 1000; }, 10000);
        return kNow + 500;
      },
      10000);
  EXPECT_TRUE(other);
  EXPECT_FALSE(mine);
  // The refused call must not write its older time over the newer one, or the next period would
  // count from the wrong moment.
  EXPECT_EQ(last.load(), kNow + 1000);
}

// Last: installs the process signal handlers on the default context.
TEST(Signals, SigintShutsDownTheDefaultContext) {
  const char* argv[] = {"prog"};
  rclcpp::init(1, argv);
  ASSERT_TRUE(rclcpp::ok());
  std::raise(SIGINT);
  auto end = std::chrono::steady_clock::now() + 20s;
  // The shutdown may finish after raise() has returned, so the state is polled, with a limit that
  // keeps a failure from hanging the test.
  while (rclcpp::ok() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(rclcpp::ok());
  // False shows that the signal already did the shutdown and this call found nothing left to do.
  EXPECT_FALSE(rclcpp::shutdown());
}

// A signal once the process is stopping (the launcher's SIGTERM after its SIGINT bound, a second
// Ctrl-C) ends it by that signal, with a line that names what the stop was doing: a stop that
// hangs is neither kept alive until SIGKILL nor silent about where it hung.
TEST(Signals, ASignalWhileStoppingEndsTheProcessAndSaysWhere) {
  // This style starts the test binary afresh for the child instead of just forking, so the child
  // does not inherit a process whose other threads are gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int second : {SIGTERM, SIGINT}) {
    // The statement runs in a child process. If the second signal does not kill it, the wait runs
    // out and the child exits with 0, which fails the check for death by that signal.
    EXPECT_EXIT(
        {
          const char* argv[] = {"prog"};
          rclcpp::init(1, argv);
          std::raise(SIGINT);
          const auto end = std::chrono::steady_clock::now() + 20s;
          while (rclcpp::ok() && std::chrono::steady_clock::now() < end) {
            // The second signal may be raised only after the first has shut the context down, so
            // that it arrives while the process is stopping and the phase set below is the one
            // named in the message.
            std::this_thread::sleep_for(1ms);
          }
          rclcpp::detail::set_stop_phase("the test's hung teardown");
          std::raise(second);
          std::promise<void> never;
          never.get_future().wait_for(60s);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(second),
        std::string(second == SIGTERM ? "SIGTERM" : "SIGINT") +
            R"( while stopping \(the test's hung teardown\): ending the process now)");
  }
  // A stop that hangs in the first signal's own shutdown (an on-shutdown callback that never
  // returns) holds the thread that handles signals: the next one still ends the process.
  EXPECT_EXIT(
      {
        const char* argv[] = {"prog"};
        rclcpp::init(1, argv);
        std::promise<void> entered;
        std::promise<void> never;
        auto never_done = never.get_future();
        rclcpp::contexts::get_global_default_context()->add_on_shutdown_callback([&] {
          // Tells the main thread that the shutdown is now stuck inside this callback. Raising
          // SIGTERM before that could miss the case under test.
          entered.set_value();
          // Much longer than the test needs, yet bounded, so a child that ignores SIGTERM still
          // ends and is reported as a failure.
          never_done.wait_for(60s);
        });
        std::raise(SIGINT);
        entered.get_future().wait_for(20s);
        std::raise(SIGTERM);
        std::promise<void> end;
        end.get_future().wait_for(60s);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM),
      R"(SIGTERM while stopping \(the shutdown on the first signal has not returned\))");
}

// ---- exit ------------------------------------------------------------------------------------

// A teardown that hangs at exit ends the process after its bound, with the status the program
// exited with and a line that says what hung; one that ends lets the program go on.
TEST(ExitBound, AHungTeardownEndsTheProcessWithItsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Status 7 can come only from the bounded call: if it returned after the hang, the child would
  // go on to exit with 0.
  EXPECT_EXIT(
      {
        rclcpp::detail::run_bounded_at_exit(7, 200ms, "the test's teardown", [] {
          // The promise is never fulfilled and the wait has no limit, so the 200 ms bound is the
          // one thing that can end this teardown.
          std::promise<void> never;
          never.get_future().wait();
        });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(7), "the test's teardown did not end within 200 ms of the exit");
  // The teardown ends at once, so the call returns without waiting out its 60 s and the given
  // status 7 is not used. The anchored pattern also rejects any other output on stderr, such as
  // the line about a hung teardown.
  EXPECT_EXIT(
      {
        rclcpp::detail::run_bounded_at_exit(7, 60s, "the test's teardown", [] {});
        std::fputs("went on\n", stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^went on\n$");
}
