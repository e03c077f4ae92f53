// The ROS layer between real processes over DDS (loopback only): topics both ways, services,
// parameters and parameter events, lifecycle transitions, graph queries, start order and a peer
// killed with SIGKILL. The peer is cross_process_peer (see there for what it offers).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../rclcpp/test/dds_domain.hpp"
#include "lifecycle_msgs/srv/change_state.hpp"
#include "payload_test/wait.hpp"
#include "lifecycle_msgs/srv/get_state.hpp"
#include "rcl_interfaces/msg/log.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_test_msgs/srv/add_two_ints.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "std_msgs/msg/string.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "std_srvs/srv/trigger.hpp"

using namespace std::chrono_literals;
using AddTwoInts = rclcpp_test_msgs::srv::AddTwoInts;
using UInt64 = std_msgs::msg::UInt64;

namespace {

class Peer {
 public:
  Peer() {
    const char* exe = std::getenv("CROSS_PROCESS_PEER");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(exe, exe, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Peer() { stop(SIGTERM); }
  /// Sends a signal and returns (to freeze the peer and let it run again).
  void signal(int sig) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
    }
  }
  void stop(int sig) {
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, sig);
    // Bounded: a peer that ignores SIGTERM is killed after 5 s.
    int status = 0;
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      if (i == 499) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class CrossProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    payload_test::claim_dds_domain();
    rclcpp::init(0, nullptr);
  }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  void SetUp() override {
    node = std::make_shared<rclcpp::Node>("tester", "/local");
    executor.add_node(node);
  }
  void TearDown() override { executor.remove_node(node); }

  /// Spins until `done` holds or `limit` passes.
  bool spin_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return payload_test::spinUntil(executor, done, limit);
  }

  template <typename FutureT>
  bool spin_future(FutureT& future, std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return spin_until([&] { return future.wait_for(0s) == std::future_status::ready; }, limit);
  }

  bool has_node(const std::string& name, const std::string& ns) {
    for (const auto& [n, s] : node->get_node_graph_interface()->get_node_names_and_namespaces()) {
      if (n == name && s == ns) {
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<rclcpp::Node> node;
  rclcpp::executors::SingleThreadedExecutor executor;
};

// Topics both ways, a local subscription next to the remote one (each message once), a
// transient-local message for a late joiner, a service call and the graph, with the peer
// started before or after our endpoints exist.
class TopicsAndServices : public CrossProcessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TopicsAndServices, ExchangeWithAnotherProcess) {
  const bool peer_first = GetParam();
  std::unique_ptr<Peer> peer;
  if (peer_first) {
    peer = std::make_unique<Peer>();
  }
  std::vector<uint64_t> pongs;
  std::vector<uint64_t> local_pings;
  auto ping = node->create_publisher<UInt64>("/xp/ping", 10);
  auto pong_sub = node->create_subscription<UInt64>(
      "/xp/pong", 10, [&](const UInt64& m) { pongs.push_back(m.data); });
  auto local_sub = node->create_subscription<UInt64>(
      "/xp/ping", 10, [&](const UInt64& m) { local_pings.push_back(m.data); });
  auto client = node->create_client<AddTwoInts>("/xp/add");
  if (!peer_first) {
    peer = std::make_unique<Peer>();
  }

  ASSERT_TRUE(client->wait_for_service(payload_test::kDefaultWait));
  ASSERT_TRUE(spin_until([&] { return ping->get_subscription_count() == 2; }));
  ASSERT_TRUE(spin_until([&] { return pong_sub->get_publisher_count() == 1; }));
  EXPECT_EQ(ping->get_intra_process_subscription_count(), 0u);

  for (uint64_t i = 0; i < 5; ++i) {
    UInt64 m;
    m.data = 100 + i;
    ping->publish(m);
  }
  ASSERT_TRUE(spin_until([&] { return pongs.size() >= 5; }));
  spin_until([] { return false; }, 200ms);  // a duplicate would arrive by now
  EXPECT_EQ(pongs, (std::vector<uint64_t>{101, 102, 103, 104, 105}));
  EXPECT_EQ(local_pings, (std::vector<uint64_t>{100, 101, 102, 103, 104}));

  auto request = std::make_shared<AddTwoInts::Request>();
  request->a = 40;
  request->b = 2;
  auto future = client->async_send_request(request);
  ASSERT_TRUE(spin_future(future));
  EXPECT_EQ(future.get()->sum, 42);

  std::vector<std::string> latched;
  auto latched_sub = node->create_subscription<std_msgs::msg::String>(
      "/xp/latched", rclcpp::QoS(1).transient_local(),
      [&](const std_msgs::msg::String& m) { latched.push_back(m.data); });
  ASSERT_TRUE(spin_until([&] { return !latched.empty(); }));
  EXPECT_EQ(latched, std::vector<std::string>{"hello from the peer"});

  ASSERT_TRUE(spin_until([&] { return has_node("peer", "/xp") && has_node("managed", "/xp"); }));
  EXPECT_TRUE(has_node("tester", "/local"));
  EXPECT_EQ(node->count_publishers("/xp/pong"), 1u);
  EXPECT_EQ(node->count_subscribers("/xp/pong"), 1u);
  EXPECT_EQ(node->count_subscribers("/xp/ping"), 2u);  // the peer's and our own
  const auto topics = node->get_topic_names_and_types();
  ASSERT_TRUE(topics.count("/xp/latched"));
  EXPECT_EQ(topics.at("/xp/latched"), std::vector<std::string>{"std_msgs/msg/String"});
  const auto services = node->get_service_names_and_types();
  ASSERT_TRUE(services.count("/xp/add"));
  EXPECT_EQ(services.at("/xp/add"), std::vector<std::string>{"rclcpp_test_msgs/srv/AddTwoInts"});
  EXPECT_TRUE(services.count("/xp/peer/get_parameters"));
  EXPECT_TRUE(services.count("/xp/managed/change_state"));
}

INSTANTIATE_TEST_SUITE_P(StartOrder, TopicsAndServices, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("PeerFirst") : std::string("PeerLast");
                         });

// Messages are written into and read out of the middleware's own buffers: every byte must come
// back as it went, from empty to several megabytes, odd sizes included (the middleware pads).
TEST_F(CrossProcessTest, BytesArriveIntactAtEverySize) {
  using Bytes = std_msgs::msg::ByteMultiArray;
  Peer peer;
  std::vector<Bytes> back;
  auto out = node->create_publisher<Bytes>("/xp/bytes", 10);
  auto in = node->create_subscription<Bytes>("/xp/bytes_back", 10,
                                             [&](const Bytes& m) { back.push_back(m); });
  ASSERT_TRUE(spin_until(
      [&] { return out->get_subscription_count() == 1 && in->get_publisher_count() == 1; }));
  // Discovery is not symmetric: the peer's writer may match our reader a little later.
  for (int attempt = 0; attempt < 10 && back.empty(); ++attempt) {
    out->publish(Bytes());
    spin_until([&] { return !back.empty(); }, 1000ms);
  }
  ASSERT_FALSE(back.empty());

  for (const size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{3 << 20} + 1}) {
    SCOPED_TRACE(size);
    Bytes sent;
    sent.layout.dim.resize(1);
    sent.layout.dim[0].label = "frame";
    sent.layout.dim[0].size = static_cast<uint32_t>(size);
    sent.data.resize(size);
    for (size_t i = 0; i < size; ++i) {
      sent.data[i] = static_cast<uint8_t>(i * 131 + size);
    }
    back.clear();
    out->publish(sent);
    // A probe above that our reader dropped (its writer not yet known) is sent again later, as
    // a reliable sample is, and its echo may come now: the answer is the one of this size.
    const auto answer = [&] {
      return std::find_if(back.begin(), back.end(), [&](const Bytes& m) {
        return !m.layout.dim.empty() && m.layout.dim[0].size == size;
      });
    };
    ASSERT_TRUE(spin_until([&] { return answer() != back.end(); }));
    EXPECT_TRUE(*answer() == sent);
  }
}

// A subscription decodes each sample into a message it had before, once nobody holds that one
// any more: a callback by reference gets the same message again, overwritten whole (a sequence,
// a string or a list of structures that shrinks leaves nothing behind), while a callback that
// keeps its shared pointer keeps its message exactly as it arrived. The peer's echo decodes into
// reused messages too.
TEST_F(CrossProcessTest, AReceivedMessageIsReusedOnlyOnceNobodyHoldsIt) {
  using Bytes = std_msgs::msg::ByteMultiArray;
  struct Case {
    size_t bytes;
    std::vector<std::string> labels;  // one dimension each
  };
  const std::vector<Case> cases = {
      {(size_t{3} << 20) + 1, {"a long label for the first frame", "rows", "columns"}},
      {1000, {"short"}},
      {0, {}},
      {5, {"x", "y"}},
      {size_t{1} << 20, {"megabyte"}},
  };
  // Each message carries its tag in data_offset: the cases are 0.., probes and the fence above.
  constexpr uint32_t kProbe = 100;
  constexpr uint32_t kFence = 200;
  std::map<uint32_t, Bytes> sent;
  auto make = [&](const Case& c, uint32_t tag) {
    Bytes m;
    for (const auto& label : c.labels) {
      std_msgs::msg::MultiArrayDimension d;
      d.label = label;
      d.size = static_cast<uint32_t>(c.bytes);
      d.stride = tag;
      m.layout.dim.push_back(d);
    }
    m.layout.data_offset = tag;
    m.data.resize(c.bytes);
    for (size_t i = 0; i < c.bytes; ++i) {
      m.data[i] = static_cast<uint8_t>(i * 7 + tag * 31 + 1);
    }
    sent[tag] = m;
    return m;
  };
  struct Seen {
    uint32_t tag;
    bool intact;  // as the callback by reference saw it, while it ran
    const Bytes* at;
  };

  Peer peer;
  std::vector<Seen> seen;
  std::vector<std::shared_ptr<const Bytes>> kept;
  auto out = node->create_publisher<Bytes>("/xp/bytes", 10);
  auto by_reference = node->create_subscription<Bytes>("/xp/bytes_back", 10, [&](const Bytes& m) {
    const auto it = sent.find(m.layout.data_offset);
    seen.push_back({m.layout.data_offset, it != sent.end() && m == it->second, &m});
  });
  auto keeper = node->create_subscription<Bytes>(
      "/xp/bytes_back", 10, [&](std::shared_ptr<const Bytes> m) { kept.push_back(std::move(m)); });
  ASSERT_TRUE(spin_until([&] {
    return out->get_subscription_count() == 1 && by_reference->get_publisher_count() == 1 &&
           keeper->get_publisher_count() == 1;
  }));
  // Discovery is not symmetric: the peer's writer may match our readers a little later. Once a
  // probe came back to both, a fence follows: the echoes arrive in order, so nothing sent before
  // it arrives after it.
  for (uint32_t attempt = 0; attempt < 10 && (seen.empty() || kept.empty()); ++attempt) {
    out->publish(make({2, {"probe"}}, kProbe + attempt));
    spin_until([&] { return !seen.empty() && !kept.empty(); }, 1000ms);
  }
  ASSERT_FALSE(seen.empty());
  ASSERT_FALSE(kept.empty());
  auto arrived = [&](uint32_t tag) {
    return !seen.empty() && seen.back().tag == tag && !kept.empty() &&
           kept.back()->layout.data_offset == tag;
  };
  out->publish(make({3, {"fence"}}, kFence));
  ASSERT_TRUE(spin_until([&] { return arrived(kFence); }));
  seen.clear();
  kept.clear();

  for (uint32_t n = 0; n < cases.size(); ++n) {
    out->publish(make(cases[n], n));
    ASSERT_TRUE(spin_until([&] { return arrived(n); })) << "case " << n;
  }
  ASSERT_EQ(seen.size(), cases.size());
  ASSERT_EQ(kept.size(), cases.size());
  for (uint32_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(seen[n].tag, n);
    EXPECT_TRUE(seen[n].intact);
    EXPECT_TRUE(*kept[n] == sent[n]);
    EXPECT_EQ(seen[n].at, seen.front().at) << "a message nobody held was not used again";
  }
}

TEST_F(CrossProcessTest, ParametersOfAnotherProcess) {
  Peer peer;
  auto parameters = std::make_shared<rclcpp::AsyncParametersClient>(node, "/xp/peer");
  ASSERT_TRUE(parameters->wait_for_service(payload_test::kDefaultWait));

  std::vector<rcl_interfaces::msg::ParameterEvent> events;
  auto event_sub =
      parameters->on_parameter_event([&](const rcl_interfaces::msg::ParameterEvent& e) {
        if (e.node == "/xp/peer" && !e.changed_parameters.empty()) {
          events.push_back(e);
        }
      });
  ASSERT_TRUE(spin_until([&] { return event_sub->get_publisher_count() >= 3; }));

  auto got = parameters->get_parameters({"gain"});
  ASSERT_TRUE(spin_future(got));
  ASSERT_EQ(got.get().size(), 1u);
  EXPECT_EQ(got.get()[0].as_int(), 5);

  // Our reader has matched the peer's event writer, but that writer may not have matched our
  // reader yet (each side learns of the other on its own), and an event it publishes before
  // then is not for us (volatile, as in ROS). So a successful set is made again until its event
  // is seen: an event that never comes still fails.
  for (int attempt = 0; attempt < 10 && events.empty(); ++attempt) {
    auto set = parameters->set_parameters({rclcpp::Parameter("gain", 7)});
    ASSERT_TRUE(spin_future(set));
    ASSERT_EQ(set.get().size(), 1u);
    EXPECT_TRUE(set.get()[0].successful);
    spin_until([&] { return !events.empty(); }, 3000ms);
  }
  ASSERT_FALSE(events.empty()) << "no parameter event after 10 successful sets";

  auto refused = parameters->set_parameters({rclcpp::Parameter("gain", "seven")});
  ASSERT_TRUE(spin_future(refused));
  EXPECT_FALSE(refused.get()[0].successful);

  ASSERT_EQ(events[0].changed_parameters.size(), 1u);
  EXPECT_EQ(events[0].changed_parameters[0].name, "gain");
  EXPECT_EQ(events[0].changed_parameters[0].value.integer_value, 7);

  auto again = parameters->get_parameters({"gain"});
  ASSERT_TRUE(spin_future(again));
  EXPECT_EQ(again.get()[0].as_int(), 7);
}

TEST_F(CrossProcessTest, LifecycleTransitionOfAnotherProcess) {
  Peer peer;
  auto change = node->create_client<lifecycle_msgs::srv::ChangeState>("/xp/managed/change_state");
  auto state = node->create_client<lifecycle_msgs::srv::GetState>("/xp/managed/get_state");
  ASSERT_TRUE(change->wait_for_service(payload_test::kDefaultWait));
  ASSERT_TRUE(state->wait_for_service(payload_test::kDefaultWait));

  auto request = std::make_shared<lifecycle_msgs::srv::ChangeState::Request>();
  request->transition.id = lifecycle_msgs::msg::Transition::TRANSITION_CONFIGURE;
  auto changed = change->async_send_request(request);
  ASSERT_TRUE(spin_future(changed));
  EXPECT_TRUE(changed.get()->success);

  auto current =
      state->async_send_request(std::make_shared<lifecycle_msgs::srv::GetState::Request>());
  ASSERT_TRUE(spin_future(current));
  const auto answer = current.get();
  EXPECT_EQ(answer->current_state.id, lifecycle_msgs::msg::State::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(answer->current_state.label, "inactive");

  // Not available from "inactive": refused, nothing changes.
  request->transition.id = lifecycle_msgs::msg::Transition::TRANSITION_CONFIGURE;
  auto again = change->async_send_request(request);
  ASSERT_TRUE(spin_future(again));
  EXPECT_FALSE(again.get()->success);
}

// The peer's log lines on "/rosout": its start-up line, logged before this subscriber existed,
// comes from the kept history; a line logged later arrives as it is written.
TEST_F(CrossProcessTest, LogLinesOfAnotherProcessOnRosout) {
  Peer peer;
  auto add = node->create_client<AddTwoInts>("/xp/add");
  ASSERT_TRUE(add->wait_for_service(payload_test::kDefaultWait));
  std::vector<rcl_interfaces::msg::Log> lines;
  auto rosout = node->create_subscription<rcl_interfaces::msg::Log>(
      "/rosout", rclcpp::RosoutQoS(), [&](const rcl_interfaces::msg::Log& line) {
        if (line.name == "xp.peer") {
          lines.push_back(line);
        }
      });
  ASSERT_TRUE(spin_until([&] { return !lines.empty(); }));
  EXPECT_EQ(lines[0].msg, "peer up");
  EXPECT_EQ(lines[0].level, rcl_interfaces::msg::Log::WARN);

  auto request = std::make_shared<AddTwoInts::Request>();
  request->a = 2;
  request->b = 3;
  auto sum = add->async_send_request(request);
  ASSERT_TRUE(spin_future(sum));
  ASSERT_TRUE(spin_until([&] { return lines.size() >= 2; }));
  EXPECT_EQ(lines[1].msg, "adding 2 and 3");
  EXPECT_EQ(lines[1].level, rcl_interfaces::msg::Log::INFO);
  EXPECT_EQ(lines[1].function, "operator()");
  EXPECT_NE(lines[1].file.find("cross_process_peer.cpp"), std::string::npos);
}

// "use_sim_time" is a parameter of every node, and with it true the node's clock follows
// "/clock" published by another process (the peer publishes the value asked of it).
TEST_F(CrossProcessTest, SimulatedTimeFromAnotherProcess) {
  Peer peer;
  auto parameters = std::make_shared<rclcpp::AsyncParametersClient>(node, "/xp/peer");
  ASSERT_TRUE(parameters->wait_for_service(payload_test::kDefaultWait));
  auto listed = parameters->list_parameters({}, 0);
  ASSERT_TRUE(spin_future(listed));
  const auto names = listed.get().names;
  EXPECT_NE(std::find(names.begin(), names.end(), "use_sim_time"), names.end());

  rclcpp::NodeOptions options;
  options.append_parameter_override("use_sim_time", true);
  auto simulated = std::make_shared<rclcpp::Node>("simulated", "/local", options);
  auto ask = node->create_publisher<UInt64>("/xp/clock_request", 10);
  ASSERT_TRUE(spin_until([&] { return ask->get_subscription_count() == 1; }));
  constexpr uint64_t kSimulatedNs = 777000000123ULL;
  // "/clock" is best effort: ask again until the value has arrived.
  EXPECT_TRUE(spin_until([&] {
    if (simulated->now().nanoseconds() == static_cast<int64_t>(kSimulatedNs)) {
      return true;
    }
    UInt64 m;
    m.data = kSimulatedNs;
    ask->publish(m);
    return false;
  }));
}

// What a peer offers and asks, checked from this side: its node in the graph, a ping answered on
// /xp/pong, a call of its /xp/add answered, and its own calls of our /local/ask answered (it
// publishes their sums on /xp/asked). Each message is sent again until its answer comes, for
// either side's matching may lag behind the other's.
class PeerChecks {
 public:
  PeerChecks(rclcpp::Node& node, rclcpp::executors::SingleThreadedExecutor& executor)
      : node_(node), executor_(executor) {
    ping_ = node.create_publisher<UInt64>("/xp/ping", 10);
    pong_ = node.create_subscription<UInt64>("/xp/pong", 10,
                                             [this](const UInt64& m) { last_pong_ = m.data; });
    asked_ = node.create_subscription<UInt64>("/xp/asked", 10,
                                              [this](const UInt64& m) { last_asked_ = m.data; });
    add_ = node.create_client<AddTwoInts>("/xp/add");
    ask_ = node.create_service<AddTwoInts>(
        "/local/ask", [this](const std::shared_ptr<AddTwoInts::Request> request,
                             std::shared_ptr<AddTwoInts::Response> response) {
          response->sum = request->a + kAskOffset;
          ++questions_;
        });
  }

  /// What failed, or "" when the peer is whole.
  std::string check() {
    const auto spin_until = [this](const std::function<bool()>& done,
                                   std::chrono::milliseconds limit = payload_test::kDefaultWait) {
      return payload_test::spinUntil(executor_, done, limit);
    };
    std::string failed;
    if (!spin_until([&] { return peer_in_graph(); })) {
      failed += " its node is not in the graph;";
    }
    const uint64_t value = next_ping_ += 1000;
    if (!spin_until([&] {
          UInt64 m;
          m.data = value;
          ping_->publish(m);
          return last_pong_ == value + 1;
        })) {
      failed += " no pong to a ping;";
    }
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
      if (!add_->service_is_ready()) {
        spin_until([&] { return add_->service_is_ready(); });
      }
      auto request = std::make_shared<AddTwoInts::Request>();
      request->a = ++next_add_;
      request->b = 1;
      auto future = add_->async_send_request(request);
      answered = spin_until([&] { return future.wait_for(0s) == std::future_status::ready; },
                            payload_test::kDefaultWait / 20);
      if (answered) {
        answered = future.get()->sum == next_add_ + 1;
      } else {
        add_->remove_pending_request(future.request_id);
      }
    }
    if (!answered) {
      failed += " its /xp/add does not answer;";
    }
    const int questions = questions_;
    last_asked_ = 0;
    if (!spin_until([&] { return questions_ > questions && last_asked_ > kAskOffset; })) {
      failed += " our answers to its calls do not reach it (" +
                std::to_string(questions_ - questions) + " questions came);";
    }
    return failed;
  }

 private:
  bool peer_in_graph() const {
    const auto nodes = node_.get_node_graph_interface()->get_node_names_and_namespaces();
    return std::find(nodes.begin(), nodes.end(),
                     std::make_pair(std::string("peer"), std::string("/xp"))) != nodes.end();
  }

  static constexpr int64_t kAskOffset = 1000000;
  rclcpp::Node& node_;
  rclcpp::executors::SingleThreadedExecutor& executor_;
  rclcpp::Publisher<UInt64>::SharedPtr ping_;
  rclcpp::Subscription<UInt64>::SharedPtr pong_;
  rclcpp::Subscription<UInt64>::SharedPtr asked_;
  rclcpp::Client<AddTwoInts>::SharedPtr add_;
  rclcpp::Service<AddTwoInts>::SharedPtr ask_;
  uint64_t next_ping_ = 0;
  int64_t next_add_ = 0;
  uint64_t last_pong_ = 0;
  uint64_t last_asked_ = 0;
  int questions_ = 0;
};

// A peer that stood still past its lease (stopped, starved, held in a debugger) was dropped by
// this process, and it may have kept this one. It is whole again by itself: its node in the
// graph, topics and services both ways. (When it had kept this process, this one found its
// readers again but none of its writers until it announced them again: no pong, no answer from
// its service, in about one run in four on a loaded machine.)
TEST_F(CrossProcessTest, APeerBackFromAStallPastTheLeaseIsWholeAgain) {
  PeerChecks checks(*node, executor);
  auto peer = std::make_unique<Peer>();
  ASSERT_EQ(checks.check(), "") << "at the start";

  peer->signal(SIGSTOP);
  // Dropped here once its lease (2 s) has passed; this side carries on meanwhile.
  ASSERT_TRUE(spin_until([&] { return !has_node("peer", "/xp"); }))
      << "the stopped peer was never dropped";
  spin_until([] { return false; }, 1s);
  peer->signal(SIGCONT);
  EXPECT_EQ(checks.check(), "") << "after a stall past the lease";
}

// A peer that stood still past its lease, then was killed and started again under the same
// names (as the launcher does with a process silent too long), is whole again: its node in the
// graph, topics and services both ways.
TEST_F(CrossProcessTest, APeerStalledPastTheLeaseAndStartedAgainIsWholeAgain) {
  PeerChecks checks(*node, executor);
  auto peer = std::make_unique<Peer>();
  ASSERT_EQ(checks.check(), "") << "at the start";

  peer->signal(SIGSTOP);
  ASSERT_TRUE(spin_until([&] { return !has_node("peer", "/xp"); }))
      << "the stopped peer was never dropped";
  peer->stop(SIGKILL);
  peer = std::make_unique<Peer>();
  EXPECT_EQ(checks.check(), "") << "after a restart";
}

// A peer killed in the middle of a call: nothing hangs, and the graph forgets the peer once its
// lease (2 s here) runs out.
TEST_F(CrossProcessTest, PeerKilledMidCall) {
  auto peer = std::make_unique<Peer>();
  auto stall = node->create_client<std_srvs::srv::Trigger>("/xp/stall");
  auto pong_sub = node->create_subscription<UInt64>("/xp/pong", 10, [](const UInt64&) {});
  ASSERT_TRUE(stall->wait_for_service(payload_test::kDefaultWait));
  ASSERT_TRUE(spin_until([&] { return has_node("peer", "/xp"); }));
  ASSERT_TRUE(spin_until([&] { return pong_sub->get_publisher_count() == 1; }));

  auto pending = stall->async_send_request(std::make_shared<std_srvs::srv::Trigger::Request>());
  spin_until([] { return false; }, 300ms);
  peer->stop(SIGKILL);

  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(spin_until([&] {
    return !has_node("peer", "/xp") && !has_node("managed", "/xp") &&
           pong_sub->get_publisher_count() == 0 &&
           node->get_service_names_and_types().count("/xp/stall") == 0;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 15s);
  EXPECT_FALSE(stall->service_is_ready());
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(stall->wait_for_service(100ms));
  // The rest of this process carries on.
  auto ping = node->create_publisher<UInt64>("/xp/ping", 10);
  ping->publish(UInt64());
  EXPECT_TRUE(has_node("tester", "/local"));
}

}  // namespace
