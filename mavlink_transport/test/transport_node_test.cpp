// The transport node in-process, with real links on loopback and a pty pair: frames in on the
// link come out on "/mavlink/rx", messages on "/mavlink/tx" go out on the link; lifecycle,
// host address tracking, settings kept only once they serve, retries and the no-connection limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "lifecycle_msgs/msg/state.hpp"
#include "mavlink_transport/frame_conversion.hpp"
#include "mavlink_transport/transport/link_signing.hpp"
#include "node_test_support.hpp"
#include "test_support.hpp"
#include "payload_test/wait.hpp"

namespace {

using namespace mavlink_transport_test;
using mavlink_transport::MavTransportNode;
using mavlink_transport::TransportType;
using MavlinkMessage = mavlink_transport::msg::MavlinkMessage;

// A free port of the given socket type on 127.0.0.1, found by letting the kernel choose one.
uint16_t freePort(int type) {
  // Binds to port 0, reads back the number the kernel chose and closes the socket, so that the
  // node under test can bind that port itself.
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const uint16_t port = localPort(fd);
  ::close(fd);
  return port;
}

// Returns -1 when the port is taken, so it serves both to occupy a port and to probe whether the
// node holds it. The caller owns the descriptor and usually gives it to keep().
int boundUdpSocket(uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Relative to the working directory, which SetUp moves to a fresh temporary one: each test starts
// with no stored settings.
const std::string kUserFile = "systemConfig/user/root_mavlink_transport.json";

// A missing file reads as an empty string, so a search in it simply finds nothing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads what arrives on fd within the limit and returns the frames found in it.
std::vector<mavlink_message_t> readFrames(
    int fd, size_t wanted, std::chrono::milliseconds limit = payload_test::kDefaultWait) {
  Bytes bytes;
  const auto end = std::chrono::steady_clock::now() + limit;
  // The whole buffer is parsed again on each turn, so a frame split over several reads is found
  // once its last byte is in. The executor is not spun here: callers spin first, so that the node
  // has already taken the message it should send.
  while (parseAll(bytes).size() < wanted && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // poll also returns 1 for a hang-up or an error alone; only readable data leads to a read.
    if (::poll(&p, 1, 50) == 1 && (p.revents & POLLIN)) {
      uint8_t buf[2048];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        bytes.insert(bytes.end(), buf, buf + n);
      }
    }
  }
  // May hold fewer frames than wanted when the time ran out, so callers check the size before they
  // index.
  return parseAll(bytes);
}

// A short write counts as a failure. The assertion leaves only this helper, not the test that
// called it.
void writeAll(int fd, const Bytes& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

mavlink_message_t heartbeatV1(uint8_t seq) {
  mavlink_message_t m{};
  m.msgid = MAVLINK_MSG_ID_HEARTBEAT;
  mavlink_heartbeat_t hb{};
  hb.type = 6;
  hb.autopilot = 8;
  hb.mavlink_version = 3;
  // The payload has to be in place before finalisation, which computes the checksum over it.
  std::memcpy(m.payload64, &hb, sizeof hb);
  mavlink_finalize_message_v1(&m, 255, 190, seq, MAVLINK_MSG_ID_HEARTBEAT_LEN,
                              MAVLINK_MSG_ID_HEARTBEAT_CRC);
  return m;
}

// COMMAND_LONG whose three last payload bytes are zero, so finalisation trims it to 30 bytes.
mavlink_message_t truncatedCommandLong(uint8_t seq) {
  mavlink_message_t m{};
  // The payload is 33 bytes: seven floats (28), the command (2), then target system, target
  // component and confirmation, all zero here. Trimming stops at the high byte of the command: 400
  // is 0x0190, so 0x01 is the 30th and last byte kept. A command below 256 would be trimmed
  // further.
  mavlink_msg_command_long_pack(255, 190, seq, &m, 0, 0, 400, 0, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f,
                                7.0f);
  return m;
}

MavlinkMessage toMessage(const mavlink_message_t& frame) {
  MavlinkMessage message;
  mavlink_transport::frameToMessage(frame, message);
  return message;
}

// Runs the node and a peer node on one executor, spun by the test's own thread. Callbacks
// therefore run only inside the spin helpers, received_ needs no lock, and a test that blocks on a
// socket also stops the node's callbacks.
class TransportNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The ROS context belongs to the process, and a second init would throw, so it is made only
    // when there is none yet.
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr);
    }
  }

  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/mav_node_testXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(::getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    // The settings files are found by relative path, so moving here keeps the tests off the
    // settings of the directory they were started in.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    ::mkdir("systemConfig", 0755);
    peer_ = std::make_shared<rclcpp::Node>("mav_test_peer");
    rclcpp::QoS qos(rclcpp::KeepLast(200));
    // A best effort publisher does not match a reliable subscription, and what is published before
    // the two have met is not delivered later. Tests therefore wait for linkUp() before they
    // publish.
    qos.best_effort();
    rx_ = peer_->create_subscription<MavlinkMessage>(
        "/mavlink/rx", qos, [this](MavlinkMessage::ConstSharedPtr m) { received_.push_back(*m); });
    tx_ = peer_->create_publisher<MavlinkMessage>("/mavlink/tx", qos);
    executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor_->add_node(peer_);
  }

  // The order matters: the executor goes first so that nothing spins the nodes any more, then the
  // node with its link, then the test's own descriptors. The old directory is restored before the
  // temporary one is removed.
  void TearDown() override {
    executor_.reset();
    node_.reset();
    for (int fd : fds_) {
      ::close(fd);
    }
    ASSERT_EQ(::chdir(old_cwd_), 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void makeNode(std::vector<rclcpp::Parameter> overrides,
                mavlink_transport::MavTransportNodeEnvironment env = {}) {
    // Unless the test brings its own source, the host address comes from host_, so results do not
    // depend on the machine's interfaces.
    if (!env.hostInfo) {
      env.hostInfo = host_.environment().hostInfo;
    }
    // The first attempt to open the link is made in the constructor: tests look at its result and
    // its log lines before anything has been spun.
    node_ = std::make_shared<MavTransportNode>(rclcpp::NodeOptions().parameter_overrides(overrides),
                                               std::move(env));
    executor_->add_node(node_->get_node_base_interface());
  }

  // Spins the test's executor until the condition holds or the time is up.
  bool spinUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return payload_test::spinUntil(*executor_, condition, limit);
  }
  void spinFor(std::chrono::milliseconds d) {
    // The condition is never true, so this spins for the full time; it is used to show that
    // something does not happen.
    spinUntil([] { return false; }, d);
  }
  bool waitLog(const std::string& fragment,
               std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    // Looks at all lines since the last logs_.clear(), so a line logged before the call also
    // satisfies it.
    return spinUntil([&] { return logs_.count(fragment) > 0; }, limit);
  }
  // A line of the transport node's logger at `severity` holding `fragment`.
  bool waitLogAt(int severity, const std::string& fragment,
                 std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return spinUntil([&] { return logs_.countAt(severity, "mavlink_transport", fragment) > 0; },
                     limit);
  }
  // The transport node sees the peer's publication once the link (and its subscription) exists.
  bool linkUp() {
    // A link alone is not enough: a message published before the subscription is matched would be
    // lost and the test would wait in vain.
    return spinUntil([&] { return node_->hasTransport() && tx_->get_subscription_count() > 0; });
  }
  void setParameter(const rclcpp::Parameter& p) {
    // The request is handled inside this call, so its effect on settings() can be checked straight
    // after.
    const auto result = node_->set_parameter(p);
    ASSERT_TRUE(result.successful) << result.reason;
  }
  // Hands the descriptor to TearDown, which closes it. A test that closes one itself must take it
  // out of fds_ again.
  int keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }

  ScriptedHost host_{"127.0.0.1"};
  payload_test::LogRecorder logs_;
  std::string dir_;
  char old_cwd_[4096];
  std::vector<int> fds_;
  std::shared_ptr<rclcpp::Node> peer_;
  rclcpp::Subscription<MavlinkMessage>::SharedPtr rx_;
  rclcpp::Publisher<MavlinkMessage>::SharedPtr tx_;
  std::vector<MavlinkMessage> received_;
  std::shared_ptr<MavTransportNode> node_;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
};

TEST_F(TransportNodeTest, UdpFramesInBecomeMessagesAndMessagesGoOutToThePeer) {
  const uint16_t port = freePort(SOCK_DGRAM);
  makeNode({rclcpp::Parameter("port", port)});
  ASSERT_TRUE(linkUp()) << logs_.all();
  EXPECT_EQ(logs_.count("[mavlink_transport] started (type=udp, rx=/mavlink/rx, tx=/mavlink/tx)"),
            1u);
  const auto settings = node_->settings();
  EXPECT_EQ(settings.type, TransportType::Udp);
  EXPECT_EQ(settings.local_ip, "127.0.0.1");
  EXPECT_EQ(settings.port, port);
  // No remote address is set: the link learns its peers from the datagrams they send, which is why
  // the test sends first.
  EXPECT_TRUE(settings.remote_address.empty());
  EXPECT_FALSE(settings.broadcast_enabled);
  EXPECT_EQ(settings.udp_peer_ttl_s, 10u);

  const int peer = keep(boundUdpSocket());
  const sockaddr_in to = loopback(port);
  Bytes datagram = wire(heartbeatV1(7));
  const Bytes command = wire(truncatedCommandLong(8));
  // A MAVLink 1 and a MAVLink 2 frame share one datagram: both must come out, in order, each in
  // its own version.
  datagram.insert(datagram.end(), command.begin(), command.end());
  ASSERT_EQ(::sendto(peer, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(datagram.size()));

  ASSERT_TRUE(spinUntil([&] { return received_.size() >= 2; })) << logs_.all();
  const MavlinkMessage& hb = received_[0];
  // 0xFE starts a MAVLink 1 frame, 0xFD a MAVLink 2 frame. Version 1 has no flag bytes, so both
  // flag fields must read 0.
  EXPECT_EQ(hb.magic, 0xFE);
  EXPECT_EQ(hb.len, 9);
  EXPECT_EQ(hb.incompat_flags, 0);
  EXPECT_EQ(hb.compat_flags, 0);
  EXPECT_EQ(hb.msgid, 0u);
  EXPECT_EQ(hb.seq, 7);
  const MavlinkMessage& cmd = received_[1];
  EXPECT_EQ(cmd.magic, 0xFD);
  EXPECT_EQ(cmd.msgid, static_cast<uint32_t>(MAVLINK_MSG_ID_COMMAND_LONG));
  EXPECT_EQ(cmd.len, 30);
  const auto* payload = reinterpret_cast<const uint8_t*>(cmd.payload64.data());
  // The three trimmed bytes were not on the wire, but the message must hold them as zeros, since a
  // decoder reads all 33. The OR is 0 only if each of them is.
  EXPECT_EQ(payload[30] | payload[31] | payload[32], 0);
  mavlink_command_long_t decoded{};
  const mavlink_message_t back = mavlink_transport::messageToFrame(cmd);
  mavlink_msg_command_long_decode(&back, &decoded);
  EXPECT_EQ(decoded.command, 400);
  EXPECT_EQ(decoded.param7, 7.0f);

  // Back out: the sender became a peer; the top byte of msgid is not part of the id, and nothing
  // is recomputed (a wrong checksum leaves as it is).
  MavlinkMessage out = toMessage(heartbeat(42, 3));
  // A MAVLink 2 message id has 24 bits, so bit 24 must vanish on the way out: the bytes expected
  // below are those of the plain heartbeat.
  out.msgid |= 0x01000000u;
  MavlinkMessage corrupt = toMessage(heartbeat(43, 3));
  corrupt.checksum ^= 0x5555;
  tx_->publish(out);
  tx_->publish(corrupt);
  spinFor(50ms);
  Bytes got;
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Each heartbeat takes 10 + 9 + 2 = 21 bytes, so the loop ends at 42. Reading without waiting
  // lets the node be spun between tries; a blocking read would hold up the very thread that makes
  // it send.
  while (got.size() < 2 * wire(heartbeat(0)).size() && std::chrono::steady_clock::now() < end) {
    spinFor(5ms);
    uint8_t buf[512];
    const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.insert(got.end(), buf, buf + n);
    }
  }
  Bytes expected = wire(heartbeat(42, 3));
  mavlink_message_t corruptFrame = heartbeat(43, 3);
  // The same change as in the message: wire() copies the stored checksum, so the wrong value is
  // expected on the wire.
  corruptFrame.checksum ^= 0x5555;
  const Bytes corruptBytes = wire(corruptFrame);
  expected.insert(expected.end(), corruptBytes.begin(), corruptBytes.end());
  EXPECT_EQ(got, expected);
}

TEST_F(TransportNodeTest, InactiveNodeHasNoLinkAndPublishesNothing) {
  const uint16_t port = freePort(SOCK_DGRAM);
  makeNode({rclcpp::Parameter("port", port)});
  ASSERT_TRUE(linkUp());
  const int peer = keep(boundUdpSocket());
  const sockaddr_in to = loopback(port);
  const auto sendHeartbeat = [&](uint8_t seq) {
    const Bytes b = wire(heartbeat(seq));
    ::sendto(peer, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };

  // The link, the publisher and the subscription all go within this call; the checks below do no
  // spinning.
  ASSERT_EQ(node_->deactivate().id(), lifecycle_msgs::msg::State::PRIMARY_STATE_INACTIVE);
  EXPECT_FALSE(node_->hasTransport());
  EXPECT_EQ(peer_->count_publishers("/mavlink/rx"), 0u);
  EXPECT_EQ(peer_->count_subscribers("/mavlink/tx"), 0u);
  // One input from each side while inactive: a frame to the old port and a message on the old
  // topic.
  sendHeartbeat(1);
  tx_->publish(toMessage(heartbeat(2)));
  // Host notifications are ignored while inactive.
  host_.set("127.0.0.2");
  spinFor(1200ms);
  EXPECT_TRUE(received_.empty());
  EXPECT_FALSE(node_->hasTransport());
  uint8_t buf[64];
  // The peer's socket must have nothing to read: message 2 did not leave through a link that
  // should not exist.
  EXPECT_LT(::recv(peer, buf, sizeof buf, MSG_DONTWAIT), 0);

  // Activation pulls the current address and brings the link back.
  host_.set("127.0.0.1");
  ASSERT_EQ(node_->activate().id(), lifecycle_msgs::msg::State::PRIMARY_STATE_ACTIVE);
  ASSERT_TRUE(linkUp());
  sendHeartbeat(3);
  ASSERT_TRUE(spinUntil([&] { return !received_.empty(); }));
  // The first frame seen is 3, so frame 1 was not kept somewhere and delivered after activation.
  EXPECT_EQ(received_.front().seq, 3);
}

TEST_F(TransportNodeTest, AfterCleanupOnlyActivationReadsTheHostAddress) {
  makeNode({rclcpp::Parameter("port", freePort(SOCK_DGRAM))});
  ASSERT_TRUE(linkUp());
  // Goes through cleanup and configure, not just deactivate and activate: it is after cleanup that
  // the node no longer follows address changes while active.
  node_->deactivate();
  node_->cleanup();
  node_->configure();
  ASSERT_EQ(node_->activate().id(), lifecycle_msgs::msg::State::PRIMARY_STATE_ACTIVE);
  ASSERT_TRUE(linkUp());
  // Lines from the first activation must not count in the check below.
  logs_.clear();
  host_.set("127.0.0.2");
  spinFor(1500ms);
  EXPECT_EQ(node_->settings().local_ip, "127.0.0.1");
  EXPECT_EQ(logs_.count("host_ip changed"), 0u);
}

TEST_F(TransportNodeTest, HostAddressLossReturnAndChange) {
  const uint16_t port = freePort(SOCK_DGRAM);
  makeNode({rclcpp::Parameter("port", port)});
  ASSERT_TRUE(linkUp());

  // An empty address means the host has no usable IPv4: the link must close, not stay bound to the
  // old address.
  host_.set("");
  ASSERT_TRUE(spinUntil([&] { return !node_->hasTransport(); }));
  EXPECT_EQ(
      logs_.countAt(RCUTILS_LOG_SEVERITY_WARN, "mavlink_transport",
                    "[mavlink_transport] host_ip unavailable "
                    "(no usable local IPv4); stopping transport previously bound to 127.0.0.1"),
      1u)
      << logs_.all();
  EXPECT_EQ(logs_.count("[mavlink_transport] waiting for a usable local IPv4..."), 1u);
  EXPECT_EQ(peer_->count_publishers("/mavlink/rx"), 0u);

  host_.set("127.0.0.1");
  // Coming back after a loss is logged as resolved; "changed" is for one address replacing
  // another, as below.
  ASSERT_TRUE(waitLog("[mavlink_transport] host_ip resolved: 127.0.0.1"));
  ASSERT_TRUE(linkUp());

  // The same address again changes nothing; another one restarts the link bound to it.
  logs_.clear();
  EXPECT_EQ(node_->settings().local_ip, "127.0.0.1");
  host_.set("127.0.0.2");
  ASSERT_TRUE(waitLog("[mavlink_transport] host_ip changed: 127.0.0.1 -> 127.0.0.2"));
  ASSERT_TRUE(waitLog("[mavlink_transport] restarting transport due to host_ip changed"));
  EXPECT_EQ(node_->settings().local_ip, "127.0.0.2");
  ASSERT_TRUE(linkUp());
  const int peer = keep(boundUdpSocket());
  sockaddr_in to = loopback(port);
  to.sin_addr.s_addr = htonl(0x7F000002);
  const Bytes b = wire(heartbeat(9));
  ::sendto(peer, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(spinUntil([&] { return !received_.empty(); }));
  // One change of address, one restart, counted since the logs were cleared above.
  EXPECT_EQ(logs_.count("restarting transport"), 1u);
}

// A change of where the link opens is applied within its request and stored only once the link
// opened with it; a value that cannot serve is refused with the reason, the link stays on the
// port that served and the user file keeps what it held.
TEST_F(TransportNodeTest, LinkSettingsApplyAtOnceAndAreKeptOnlyOnceTheyServe) {
  const uint16_t first = freePort(SOCK_DGRAM);
  makeNode({rclcpp::Parameter("port", first)});
  ASSERT_TRUE(linkUp());
  logs_.clear();
  const uint16_t second = freePort(SOCK_DGRAM);
  // The new port is bound inside this request, so success here already means that the link opened
  // with it.
  setParameter(rclcpp::Parameter("port", second));
  // Bound before the request returned, with no timer in between.
  EXPECT_EQ(boundUdpSocket(second), -1);
  EXPECT_EQ(node_->settings().port, second);
  EXPECT_EQ(logs_.count("[mavlink_transport] restarting transport due to port"), 1u);
  // The exact content is kept and compared after each refused value: a refusal may not touch the
  // file at all.
  const std::string stored = readFile(kUserFile);
  ASSERT_NE(stored.find(std::to_string(second)), std::string::npos) << stored;

  const uint16_t held = freePort(SOCK_DGRAM);
  // The test keeps this port for itself, so the node's bind on it must fail.
  keep(boundUdpSocket(held));
  struct Refused {
    rclcpp::Parameter value;
    std::string reason;
  };
  // The first value looks valid and fails only when the link tries to open with it. The others are
  // wrong in themselves and can be refused while the link keeps running.
  const std::vector<Refused> cases = {
      {rclcpp::Parameter("port", held),
       "127.0.0.1:" + std::to_string(held) + " cannot be bound: Address already in use"},
      {rclcpp::Parameter("type", "bogus"), "unknown type 'bogus' (expected udp, serial or tcp)"},
      {rclcpp::Parameter("port", 70000), "port 70000 is outside 1..65535"},
      {rclcpp::Parameter("port", 0), "port 0 is outside 1..65535"},
      {rclcpp::Parameter("address", "vehicle:14550"), "address 'vehicle:14550' is not an IPv4"},
      {rclcpp::Parameter("address", "127.0.0.1:99999"), "address '127.0.0.1:99999'"},
      {rclcpp::Parameter("bind_address", "127.0.0.300"),
       "bind_address '127.0.0.300' is not an IPv4 address"},
  };
  const int peer = keep(boundUdpSocket());
  const sockaddr_in to = loopback(second);
  uint8_t seq = 0;
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.value.get_name() + " = " + c.value.value_to_string());
    // The parameter must read the same after the refusal, or clients would see a value that is not
    // in use.
    const std::string before = node_->get_parameter(c.value.get_name()).value_to_string();
    const auto result = node_->set_parameter(c.value);
    EXPECT_FALSE(result.successful);
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
    EXPECT_EQ(node_->get_parameter(c.value.get_name()).value_to_string(), before);
    EXPECT_EQ(readFile(kUserFile), stored);
    EXPECT_EQ(node_->settings().port, second);
    EXPECT_EQ(node_->settings().type, TransportType::Udp);
    // The link still answers on the port that served.
    ASSERT_TRUE(linkUp());
    // Emptied in each round, so that received_[0] below is this round's frame; the rising sequence
    // number proves it.
    received_.clear();
    const Bytes b = wire(heartbeat(++seq));
    ::sendto(peer, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(spinUntil([&] { return !received_.empty(); })) << logs_.all();
    EXPECT_EQ(received_[0].seq, seq);
  }
  // One restore for seven refused values: only the occupied port closed the running link, which
  // then had to be opened again on the old port.
  EXPECT_EQ(logs_.count("restarting transport due to restore of port"), 1u) << logs_.all();
  // A refused value is answered at once and must not leave a retry running behind the link that
  // still serves.
  EXPECT_EQ(logs_.count("transport retry scheduled"), 0u) << logs_.all();

  // UDP broadcast is chosen by the address, whatever the case of the type. Not started: nothing
  // here may broadcast on the machine's interfaces.
  node_->deactivate();
  setParameter(rclcpp::Parameter("type", "UDP"));
  setParameter(rclcpp::Parameter("address", "255.255.255.255:14550"));
  const auto s = node_->settings();
  // The address lands in broadcast_address and leaves remote_address empty, so the two ways of
  // sending do not mix.
  EXPECT_TRUE(s.broadcast_enabled);
  EXPECT_EQ(s.broadcast_address, "255.255.255.255:14550");
  EXPECT_TRUE(s.remote_address.empty());
}

// Stored values that do not serve (a type nobody knows, a port another program holds) used to
// keep the link down at every start: each gives way to the last value that served, and a line
// names the setting and the file.
TEST_F(TransportNodeTest, StoredLinkSettingsThatDoNotServeFallBackAtStart) {
  const uint16_t served = freePort(SOCK_DGRAM);
  makeNode({rclcpp::Parameter("port", freePort(SOCK_DGRAM))});
  ASSERT_TRUE(linkUp());
  // Changed by request and not by override, so that this port is stored as the last value that
  // served; the fallback below depends on it.
  setParameter(rclcpp::Parameter("port", served));
  // The same executor will spin the next node, so the old one is taken out before it is destroyed.
  executor_->remove_node(node_->get_node_base_interface());
  node_.reset();

  const uint16_t held = freePort(SOCK_DGRAM);
  keep(boundUdpSocket(held));
  // Both settings are bad at once, so falling back on only one of them would still leave no link.
  // The temporary stream is closed at the end of this statement, before the new node reads the
  // file.
  std::ofstream(kUserFile) << "{\"type\": \"bogus\", \"port\": " << held << "}";
  logs_.clear();
  // No overrides this time: the values have to come from the user file.
  makeNode({});
  ASSERT_TRUE(linkUp()) << logs_.all();
  // The port returns to the value that last served, not to the one the first node was started
  // with.
  EXPECT_EQ(node_->settings().port, served);
  EXPECT_EQ(node_->get_parameter("type").as_string(), "udp");
  EXPECT_EQ(logs_.countAt(RCUTILS_LOG_SEVERITY_ERROR, "mavlink_transport",
                          "[mavlink_transport] type (from " + kUserFile +
                              ") does not serve: unknown type 'bogus' (expected udp, serial or "
                              "tcp); falling back to 'udp'"),
            1u)
      << logs_.all();
  EXPECT_EQ(logs_.countAt(RCUTILS_LOG_SEVERITY_ERROR, "mavlink_transport",
                          "[mavlink_transport] port " + std::to_string(held) + " (from " +
                              kUserFile + ") does not serve: Failed to open UDP transport; " +
                              "falling back to " + std::to_string(served)),
            1u)
      << logs_.all();
  // The fallback is what the user file holds now.
  EXPECT_NE(readFile(kUserFile).find(std::to_string(served)), std::string::npos);
}

TEST_F(TransportNodeTest, LinkThatFailsToOpenIsRetriedUntilItOpens) {
  const uint16_t port = freePort(SOCK_DGRAM);
  // Not given to keep(), because the test closes it midway to let the node have the port.
  int holder = boundUdpSocket(port);
  ASSERT_GE(holder, 0);
  makeNode({rclcpp::Parameter("port", port), rclcpp::Parameter("retry_interval_ms", 200)});
  EXPECT_FALSE(node_->hasTransport());
  // Checked before any spin: the first failure comes from the constructor, hence "start" here and
  // "restart" in the later attempts.
  EXPECT_EQ(logs_.countAt(RCUTILS_LOG_SEVERITY_ERROR, "mavlink_transport",
                          "[mavlink_transport] start: transport init "
                          "failed: Failed to open UDP transport"),
            1u)
      << logs_.all();
  EXPECT_EQ(logs_.countAt(RCUTILS_LOG_SEVERITY_WARN, "mavlink_transport",
                          "[mavlink_transport] transport retry scheduled "
                          "in 200 ms (attempt=1) due to start transport init failed"),
            1u)
      << logs_.all();
  EXPECT_EQ(peer_->count_publishers("/mavlink/rx"), 0u);

  // Waits for a retry that also failed, so the port is freed only after the node has shown that it
  // goes on trying.
  ASSERT_TRUE(waitLog("(attempt=2) due to restart transport init failed"));
  ::close(holder);
  ASSERT_TRUE(linkUp()) << logs_.all();
  // At least two restarts: the one that failed for attempt 2 and the one that opened the link.
  EXPECT_GE(logs_.count("restarting transport due to transport retry"), 2u);
  const size_t retries = logs_.count("transport retry scheduled");
  // 500 ms covers two intervals of 200 ms, so a retry timer left running after success would show
  // in the count.
  spinFor(500ms);
  EXPECT_EQ(logs_.count("transport retry scheduled"), retries);
  EXPECT_TRUE(node_->hasTransport());
}

TEST_F(TransportNodeTest, RetriesEndAfterTheNoConnectionLimit) {
  ManualClock clock;
  mavlink_transport::MavTransportNodeEnvironment env;
  // Only the no-connection limit is measured on this clock here; the retries themselves follow
  // real time, so many can happen while it stands still.
  env.clock = clock.function();
  const uint16_t port = freePort(SOCK_DGRAM);
  const int holder = keep(boundUdpSocket(port));
  ASSERT_GE(holder, 0);
  makeNode({rclcpp::Parameter("port", port), rclcpp::Parameter("retry_interval_ms", 50),
            rclcpp::Parameter("no_connection_timeout_min", 1)},
           env);
  // Three attempts with the clock at rest: it is elapsed time, not the number of failures, that
  // ends the retries.
  ASSERT_TRUE(waitLog("(attempt=3)"));
  EXPECT_EQ(logs_.count("stopping communication"), 0u);
  // Just past the limit of 1 minute; the next retry that fails sees it and gives up.
  clock.advance(std::chrono::seconds(61));
  ASSERT_TRUE(waitLogAt(RCUTILS_LOG_SEVERITY_ERROR,
                        "[mavlink_transport] stopping communication: "
                        "restart transport init failed"))
      << logs_.all();
  const size_t retries = logs_.count("transport retry scheduled");
  const size_t restarts = logs_.count("restarting transport");
  // Eight intervals of 50 ms: with retries still on, both counts would have grown.
  spinFor(400ms);
  EXPECT_EQ(logs_.count("transport retry scheduled"), retries);
  EXPECT_EQ(logs_.count("restarting transport"), restarts);
  EXPECT_FALSE(node_->hasTransport());

  // A parameter change brings the link back.
  ::close(holder);
  // The descriptor is closed already. Left in the list, its number would be closed again by
  // TearDown, and could by then belong to something else.
  fds_.clear();
  // The value itself has nothing to do with the failure; that a setting changed is enough to make
  // the node try again.
  setParameter(rclcpp::Parameter("retry_interval_ms", 60));
  ASSERT_TRUE(linkUp()) << logs_.all();
}

TEST_F(TransportNodeTest, LinkLogLinesOnlyInDebugMode) {
  makeNode({rclcpp::Parameter("port", freePort(SOCK_DGRAM))});
  ASSERT_TRUE(linkUp());
  EXPECT_EQ(logs_.count("UDP listening on"), 0u);
  setParameter(rclcpp::Parameter("private_debug_mode", true));
  // The listening line is written when the link opens, so with debug mode on the link is made to
  // open again on another port.
  setParameter(rclcpp::Parameter("port", freePort(SOCK_DGRAM)));
  ASSERT_TRUE(waitLogAt(RCUTILS_LOG_SEVERITY_INFO, "UDP listening on 127.0.0.1:")) << logs_.all();
}

// The link trusts the systems the manager accepts, read from the manager's own setting, and
// with a key file it takes only signed frames and signs what it sends; its warnings are logged
// without debug mode.
TEST_F(TransportNodeTest, FollowsTheManagersAcceptedSystemsAndSignsWithTheKeyFile) {
  auto manager = std::make_shared<rclcpp::Node>("mavlink_manager");
  manager->declare_parameter("accepted_source_systems", std::vector<int64_t>{255, 42});
  // The manager has to be spun along with the node, or it could not answer requests for its
  // parameter.
  executor_->add_node(manager);
  mavlink_transport::transport::SigningKey key{};
  for (size_t i = 0; i < key.size(); ++i) {
    // The key starts with a0, a1, a2, a3, a pattern easy to find in the logs; the last check of
    // this test looks for it.
    key[i] = static_cast<uint8_t>(0xA0 + i);
  }
  std::string error;
  ASSERT_TRUE(mavlink_transport::transport::storeSigningKey(dir_ + "/mavlink.key", key, error));
  const uint16_t port = freePort(SOCK_DGRAM);
  makeNode({rclcpp::Parameter("port", port),
            rclcpp::Parameter("signing_key_file", dir_ + "/mavlink.key"),
            rclcpp::Parameter("signing_link_id", 5)});
  ASSERT_TRUE(linkUp()) << logs_.all();
  // The list arrives by request after the link is up, so it is waited for and not read once.
  ASSERT_TRUE(spinUntil([&] {
    return node_->settings().accepted_source_systems == std::vector<uint8_t>{255, 42};
  })) << logs_.all();
  EXPECT_TRUE(waitLog("[mavlink_transport] accepted systems: [255, 42]"));
  EXPECT_EQ(logs_.count("tx=/mavlink/tx); signing on (link id 5)"), 1u);

  const int peer = keep(boundUdpSocket());
  const sockaddr_in to = loopback(port);
  // The frame is taken by value, so signing changes only this copy.
  const auto sendFrame = [&](mavlink_message_t m, bool sign) {
    // Static, so it goes on rising over all calls: a receiver refuses a signed frame whose
    // timestamp is not newer than the last one from the same sender and link.
    static uint64_t timestamp = mavlink_transport::transport::signingTimeNow();
    if (sign) {
      ASSERT_TRUE(mavlink_sign_message(&m, key.data(), 0, ++timestamp));
    }
    const Bytes bytes = wire(m);
    ASSERT_EQ(::sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(bytes.size()));
  };
  // System 42 is on the accepted list, yet its unsigned frame must be refused: with a key, the
  // system id alone is not enough. 76 is COMMAND_LONG.
  sendFrame(commandLong(1, 42), false);
  ASSERT_TRUE(
      waitLogAt(RCUTILS_LOG_SEVERITY_WARN, "MAVLink frame 76 from system 42 refused: unsigned"))
      << logs_.all();
  sendFrame(commandLong(2, 42), true);
  // Exactly one message: the signed frame came through and the unsigned one before it did not.
  ASSERT_TRUE(spinUntil([&] { return received_.size() == 1; })) << logs_.all();
  EXPECT_EQ(received_[0].sysid, 42);

  // System 42 is trusted: every frame reaches it, not a few times its own bytes; all signed.
  for (int i = 0; i < 20; ++i) {
    // A signature adds 13 bytes, so 20 heartbeats make 20 x (21 + 13) = 680 bytes, against 57 for
    // the signed command that was received. A limit tied to the bytes received would cut this
    // short.
    tx_->publish(toMessage(heartbeat(static_cast<uint8_t>(i), 1)));
  }
  Bytes got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (parseAll(got).size() < 20 && std::chrono::steady_clock::now() < end) {
    spinFor(5ms);
    uint8_t buf[512];
    // Takes every datagram already queued and stops when recv finds none; the outer loop then
    // spins the node again.
    for (ssize_t n; (n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      got.insert(got.end(), buf, buf + n);
    }
  }
  const auto frames = parseAll(got);
  ASSERT_EQ(frames.size(), 20u) << logs_.all();
  for (const mavlink_message_t& m : frames) {
    EXPECT_TRUE(mavlink_signature_matches(&m, key.data()));
    // The node signs with its own link id, 5, while the test's frames carry 0.
    EXPECT_EQ(mavlink_signature_link_id(&m), 5);
  }
  EXPECT_EQ(logs_.all().find("a0a1a2a3"), std::string::npos) << "the key is never logged";
}

TEST_F(TransportNodeTest, TcpClientAndServerCarryFramesBothWays) {
  // Client: the node connects to the test's listener.
  const int listener = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The listener must be ready before the node is made, since the node connects to it as soon as
  // it opens its link.
  ASSERT_EQ(::listen(listener, 1), 0);
  const std::string endpoint = "127.0.0.1:" + std::to_string(localPort(listener));
  // The leading space must be trimmed: remote_address below has to equal the endpoint without it.
  makeNode({rclcpp::Parameter("type", "tcp"), rclcpp::Parameter("address", " " + endpoint)});
  // A concrete address makes the node a client, mode 1; the unspecified address further down gives
  // 0, a server.
  EXPECT_EQ(node_->settings().tcp_mode, 1u);
  EXPECT_EQ(node_->settings().remote_address, endpoint);
  ASSERT_TRUE(linkUp());
  int conn = -1;
  ASSERT_TRUE(spinUntil([&] {
    pollfd p{listener, POLLIN, 0};
    // poll with no wait, so that accept4 is called only when a connection is there and the
    // executor keeps running in between.
    if (::poll(&p, 1, 0) == 1) {
      conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return conn >= 0;
  }));
  keep(conn);
  writeAll(conn, wire(heartbeat(5, 2)));
  ASSERT_TRUE(spinUntil([&] { return received_.size() == 1; }));
  EXPECT_EQ(received_[0].sysid, 2);
  tx_->publish(toMessage(heartbeat(6, 4)));
  // Lets the node take the message and write it to the socket; readFrames waits without spinning.
  spinFor(20ms);
  auto frames = readFrames(conn, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 6);
  EXPECT_EQ(frames[0].sysid, 4);

  // Server: an unspecified address makes the node listen on the host address and `port`.
  const uint16_t port = freePort(SOCK_STREAM);
  // Both values go in one request, so the link is not opened with the new address and the old port
  // in between.
  const auto server = node_->set_parameters_atomically(
      {rclcpp::Parameter("address", "0.0.0.0:5760"), rclcpp::Parameter("port", port)});
  ASSERT_TRUE(server.successful) << server.reason;
  EXPECT_EQ(node_->settings().tcp_mode, 0u);
  ASSERT_TRUE(linkUp());
  const int client = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in listening = loopback(port);
  // The kernel completes the connection from the listen queue, so this returns without the node
  // being spun. The 5760 in the address plays no part: the server is reached on `port`.
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&listening), sizeof listening), 0);
  // Drops the frame from the client half, so that the count below starts at zero.
  received_.clear();
  writeAll(client, wire(truncatedCommandLong(11)));
  ASSERT_TRUE(spinUntil([&] { return received_.size() == 1; }));
  EXPECT_EQ(received_[0].seq, 11);
  // The server sends to connected clients; give it a moment to register this one.
  spinFor(100ms);
  tx_->publish(toMessage(heartbeat(12)));
  spinFor(20ms);
  frames = readFrames(client, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 12);
}

TEST_F(TransportNodeTest, SerialLinkOnAPtyPair) {
  // The master end plays the device on the far side of the cable; O_NOCTTY keeps it from becoming
  // the test's controlling terminal.
  const int master = keep(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname may reuse its buffer, so the name is copied into a string at once.
  const std::string slave = ::ptsname(master);
  // The type is accepted in mixed case, and for a serial link `port` carries the baud rate.
  makeNode({rclcpp::Parameter("type", "Serial"), rclcpp::Parameter("address", slave),
            rclcpp::Parameter("port", 57600)});
  const auto s = node_->settings();
  EXPECT_EQ(s.type, TransportType::Serial);
  EXPECT_EQ(s.serial_device, slave);
  EXPECT_EQ(s.baud_rate, 57600u);
  ASSERT_TRUE(linkUp()) << logs_.all();
  // A version 1 frame is used in both directions, to show that the link does not turn it into
  // version 2.
  writeAll(master, wire(heartbeatV1(21)));
  ASSERT_TRUE(spinUntil([&] { return received_.size() == 1; }));
  EXPECT_EQ(received_[0].magic, 0xFE);
  EXPECT_EQ(received_[0].seq, 21);
  tx_->publish(toMessage(heartbeatV1(22)));
  spinFor(20ms);
  const auto frames = readFrames(master, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].magic, 0xFE);
  EXPECT_EQ(frames[0].seq, 22);

  // Port 0 means the default baud rate; serial links also wait for a host address.
  setParameter(rclcpp::Parameter("port", 0));
  // The same 0 is refused on a UDP link, where the port must lie in 1..65535.
  EXPECT_EQ(node_->settings().baud_rate, 115200u);
  host_.set("");
  ASSERT_TRUE(spinUntil([&] { return !node_->hasTransport(); }));
}

}  // namespace
