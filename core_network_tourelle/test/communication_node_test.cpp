// The communication node in-process: a pty pair stands in for the serial line, UDP runs on
// loopback with ephemeral ports, and a probe node on the same executor publishes and listens on
// the node's topics and calls its services.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_network_tourelle/CommunicationNode.hpp"
#include "core_network_tourelle/KalvoLogicalPayload.hpp"
#include "core_network_tourelle/KalvoTransportFrameCodec.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/utilities.hpp"
#include "rcutils/logging.h"
#include "payload_test/log_recorder.hpp"
#include "payload_test/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using BlocArray = device_linker::msg::ProtocolPayloadArray;
using ByteArray = std_msgs::msg::UInt8MultiArray;
using ConfigureSimulation = simulation_interfaces::srv::ConfigureSimulation;
using Trigger = std_srvs::srv::Trigger;

// Generous limits for a loaded machine; a passing wait returns at once.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = payload_test::kDefaultWait) {
  return payload_test::waitUntil(done, limit, 5ms);
}

// A pseudo-terminal pair: the test keeps the master and the node opens the slave by its path, as
// it would a serial device. If openpty fails, slave stays empty.
struct Pty {
  int master{-1};
  std::string slave;
  Pty() {
    int slaveFd = -1;
    char name[256] = {0};
    if (openpty(&master, &slaveFd, name, nullptr, nullptr) == 0) {
      slave = name;
      ::close(slaveFd);
      // Non-blocking, so a line that is full gives a short write, which write() reports as a
      // failure, instead of hanging the test.
      fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  // The line must take all the bytes in one call. ASSERT_EQ returns from this helper only; the
  // calling test goes on after a failure.
  void write(const Bytes& bytes) const {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Frames read from the line until `count` arrived or the time is up.
  std::vector<KalvoDecodedFrame> readFrames(size_t count,
                                            std::chrono::milliseconds limit = 10000ms) {
    // A steady clock, so that a change of the system time neither cuts the wait short nor
    // stretches it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
      // Poll in slices of 20 ms, so that the loop looks at the deadline again even when the line
      // stays silent.
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
        uint8_t buf[4096];
        const ssize_t n = ::read(master, buf, sizeof(buf));
        if (n > 0) buffer.insert(buffer.end(), buf, buf + n);
        // The parser works on the member buffer, so the start of a frame cut by one read is still
        // there when the next read, or the next call, brings the rest.
        for (auto& f : KalvoTransportFrameCodec::parseFramesFromBuffer(buffer, false)) {
          frames.push_back(std::move(f));
        }
      }
    }
    std::vector<KalvoDecodedFrame> out;
    // Hands over all the frames parsed so far and leaves the member empty. The result can hold
    // more than `count` when one read brought several, so a test that compares the size also
    // catches a frame too many.
    out.swap(frames);
    return out;
  }
  Bytes buffer;
  std::vector<KalvoDecodedFrame> frames;
};

// The port is given in host order; 0 lets the kernel choose a free one.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP peer on loopback. It binds to port 0 and reads the chosen port back with getsockname,
// because the tests must put that number in the node's list of allowed peers.
struct UdpClient {
  int fd{-1};
  uint16_t port{0};
  UdpClient() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpClient() { ::close(fd); }
  void sendTo(uint16_t to, const Bytes& bytes) const {
    const sockaddr_in dest = loopback(to);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
             sizeof(dest));
  }
  // Takes one datagram per call. An empty result stands for a timeout, an error or an empty
  // datagram alike, which is enough for tests that expect either a frame or silence.
  Bytes receive(std::chrono::milliseconds limit = 10000ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    // Larger than the 65535 bytes a UDP datagram can reach, so recv never truncates one.
    uint8_t buf[70000];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }
};

// Builds the bytes a peer would send. The mode picks both the payload encoding and the frame
// variant, so that the two agree.
Bytes frameOf(const std::vector<Bytes>& blocs,
              DevicePayloadMode mode = DevicePayloadMode::Standard) {
  const Bytes payload = KalvoLogicalPayloadCodec().encode(blocs, mode);
  return KalvoTransportFrameCodec::buildFrame(mode == DevicePayloadMode::Standard
                                                  ? KalvoFrameVariant::Standard
                                                  : KalvoFrameVariant::Extended,
                                              payload, false);
}

// Strips the message down to plain byte vectors, which gtest can compare and which outlive the
// message.
std::vector<Bytes> blocsOf(const BlocArray& message) {
  std::vector<Bytes> out;
  for (const auto& p : message.payloads) out.push_back(p.data);
  return out;
}

// The probe and the node under test share one single-threaded executor, spun by spinner_, while
// the test body runs on its own thread. Subscription callbacks therefore fill the vectors from
// another thread, and mutex_ guards them. The same split lets the test block on a service answer:
// spinner_ is there to deliver it.
class CommunicationNodeTest : public ::testing::Test {
 protected:
  // Before the nodes, after them gone: every line of the test.
  payload_test::LogRecorder log_;
  static void SetUpTestSuite() {
    // rclcpp::init throws when the context is already initialized, hence the check.
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
  }

  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/turret_node_testXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(::getcwd(oldCwd_, sizeof(oldCwd_)), nullptr);
    // The node finds its installation file by a path relative to the working directory, so the
    // move to a fresh directory comes before any startNode. Settings of the machine or of another
    // test stay out of reach.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    ::mkdir("systemConfig", 0755);
    ::mkdir("systemConfig/user", 0755);
    log_.clear();

    // In the node's own namespace, so that the relative topic and service names below resolve to
    // the same full names on both sides.
    probe_ = std::make_shared<rclcpp::Node>("probe", "/gimbal");
    rxSub_ = probe_->create_subscription<BlocArray>("network/receive_blocs", rclcpp::QoS(100),
                                                    [this](BlocArray::ConstSharedPtr m) {
                                                      std::lock_guard<std::mutex> lock(mutex_);
                                                      // The blocs and the read time are pushed under one
                                                      // lock, so the same index in received_ and readNs_
                                                      // belongs to the same message.
                                                      received_.push_back(blocsOf(*m));
                                                      readNs_.push_back(m->received_ns);
                                                    });
    simSub_ = probe_->create_subscription<ByteArray>("gimbal_simu/rx_payload", rclcpp::QoS(100),
                                                     [this](ByteArray::ConstSharedPtr m) {
                                                       std::lock_guard<std::mutex> lock(mutex_);
                                                       simulatorFrames_.push_back(m->data);
                                                     });
    txPub_ = probe_->create_publisher<BlocArray>("network/send_blocs", rclcpp::QoS(100));
    inputPub_ = probe_->create_publisher<ByteArray>("network/send_payload", rclcpp::QoS(100));
    simPub_ = probe_->create_publisher<ByteArray>("gimbal_simu/tx_payload", rclcpp::QoS(100));
    executor_.add_node(probe_);
    // From here on callbacks may run at any moment. Nodes made by startNode are added to the
    // executor while it spins.
    spinner_ = std::thread([this] { executor_.spin(); });
  }

  // The order matters: the node under test goes first while the executor still spins, then
  // cancel() makes spin() return. Without it join() would wait forever.
  void TearDown() override {
    destroyNode();
    executor_.cancel();
    spinner_.join();
    executor_.remove_node(probe_);
    // Leave the directory before it is deleted, or the next test would start in one that no longer
    // exists.
    ASSERT_EQ(::chdir(oldCwd_), 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void startNode(std::vector<rclcpp::Parameter> parameters) {
    rclcpp::NodeOptions options;
    // The resulting name, /gimbal/NetworkLayer, is also what the tests look for in logger names
    // and in the name of the installation file.
    options.arguments({"--ros-args", "-r", "__ns:=/gimbal", "-r", "__node:=NetworkLayer"});
    options.parameter_overrides(parameters);
    // The callers read the bound port or the connection state as soon as this returns, so the
    // tests count on the constructor to open the link.
    node_ = std::make_shared<CommunicationNode>(options);
    executor_.add_node(node_->get_node_base_interface());
  }
  // Sets no transport_mode: the tests that use this rely on serial being the node's default.
  void startSerialNode(const Pty& pty, std::vector<rclcpp::Parameter> extra = {}) {
    extra.emplace_back("address", pty.slave);
    startNode(extra);
  }
  void startUdpNode(std::vector<std::string> allowed) {
    // Port 0 asks for an ephemeral port, so that runs side by side do not collide; the tests learn
    // it from boundUdpPort().
    startNode({rclcpp::Parameter("transport_mode", "udp"),
               rclcpp::Parameter("address", "127.0.0.1"), rclcpp::Parameter("port", 0),
               rclcpp::Parameter("udp_allowed_peers", allowed)});
    ASSERT_NE(node_->boundUdpPort(), 0);
  }
  // Does nothing when no node is left, so TearDown can call it after a test that already destroyed
  // its own. The executor lets go of the node before the fixture drops its reference.
  void destroyNode() {
    if (!node_) return;
    executor_.remove_node(node_->get_node_base_interface());
    node_.reset();
  }

  // All the blocs go in one message; how they are split into frames is the node's decision, and
  // that is what the tests check.
  void sendBlocs(const std::vector<Bytes>& blocs) {
    BlocArray message;
    for (const auto& b : blocs) {
      device_linker::msg::ProtocolPayload p;
      p.data = b;
      message.payloads.push_back(p);
    }
    txPub_->publish(message);
  }
  void sendInput(const Bytes& bytes) {
    ByteArray message;
    message.data = bytes;
    inputPub_->publish(message);
  }
  // The node's parameter callbacks run here, on the test's thread, while the executor thread may
  // be handling traffic. False means that the node refused the value.
  bool setParameter(const rclcpp::Parameter& parameter) {
    return node_->set_parameter(parameter).successful;
  }

  template <typename ServiceT>
  typename ServiceT::Response::SharedPtr call(const std::string& name,
                                              typename ServiceT::Request::SharedPtr request) {
    // Returns null when the service does not appear or does not answer in time, so callers check
    // the pointer first. It must not be called from a callback: the answer is delivered by the
    // executor thread, which would then be waiting for itself.
    auto client = probe_->create_client<ServiceT>(name);
    if (!client->wait_for_service(payload_test::kDefaultWait)) return nullptr;
    auto future = client->async_send_request(request).future.share();
    if (future.wait_for(payload_test::kDefaultWait) != std::future_status::ready) return nullptr;
    return future.get();
  }
  Trigger::Response::SharedPtr trigger(const std::string& name) {
    return call<Trigger>(name, std::make_shared<Trigger::Request>());
  }
  ConfigureSimulation::Response::SharedPtr simulation(bool enable) {
    auto request = std::make_shared<ConfigureSimulation::Request>();
    request->enable = enable;
    return call<ConfigureSimulation>("set_simulation_mode", request);
  }
  // False also when the service gave no answer, which suits a waitFor loop that simply asks again.
  bool statusOpen() {
    auto r = trigger("communication_status");
    return r && r->success;
  }

  size_t receivedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  // Returns a copy, so the test can index it while callbacks go on appending to the original.
  std::vector<std::vector<Bytes>> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<int64_t> readNs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return readNs_;
  }
  size_t simulatorFrameCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return simulatorFrames_.size();
  }

  std::string dir_;
  char oldCwd_[4096];
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread spinner_;
  std::shared_ptr<rclcpp::Node> probe_;
  // Null before startNode and after destroyNode; setParameter and the direct calls in the tests
  // need it set.
  std::shared_ptr<CommunicationNode> node_;
  rclcpp::Subscription<BlocArray>::SharedPtr rxSub_;
  rclcpp::Subscription<ByteArray>::SharedPtr simSub_;
  rclcpp::Publisher<BlocArray>::SharedPtr txPub_;
  rclcpp::Publisher<ByteArray>::SharedPtr inputPub_;
  rclcpp::Publisher<ByteArray>::SharedPtr simPub_;
  std::mutex mutex_;
  std::vector<std::vector<Bytes>> received_;
  std::vector<int64_t> readNs_;
  std::vector<Bytes> simulatorFrames_;
};

// Two, three and four bytes long, so that a bloc cut or joined at the wrong place changes the
// result. In a standard payload kA becomes 02 10 41: its length, then its bytes.
const Bytes kA = {0x10, 0x41};
const Bytes kB = {0x10, 0x42, 0x07};
const Bytes kC = {0x11, 0x01, 0x02, 0x03};

// The simulated deployment starts with no turret device: the node waits for the simulator, and
// that is a warning an operator can read, not an error.
TEST_F(CommunicationNodeTest, AbsentSerialDeviceAtStartIsAWarning) {
  // In the fresh temporary directory, where nothing creates such a file.
  const std::string path = dir_ + "/ttyTurret";
  startNode({rclcpp::Parameter("address", path)});
  EXPECT_EQ(log_.countAt(
                RCUTILS_LOG_SEVERITY_WARN, "",
                "NetworkLayer serial device '" + path + "' not present: waiting for the simulator"),
            1u);
  EXPECT_EQ(log_.countAtLeast(RCUTILS_LOG_SEVERITY_ERROR, ""), 0u);
  auto status = trigger("communication_status");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success);
  // The device linker's first frames come before the simulator: dropped as expected, and said
  // once at INFO, not as a second warning about the same absent device.
  sendBlocs({kA});
  // Publishing returns before the node has handled the message, so the line has to be waited for.
  ASSERT_TRUE(waitFor([&] {
    return log_.countAt(RCUTILS_LOG_SEVERITY_INFO, "",
                        "NetworkLayer frames to '" + path + "' dropped until the link opens") == 1;
  }));
  // Still the one warning from the start: the dropped frame added none.
  EXPECT_EQ(log_.countAtLeast(RCUTILS_LOG_SEVERITY_WARN, ""), 1u);
}

TEST_F(CommunicationNodeTest, SerialBlocsLeaveInFramesInOrder) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  startSerialNode(pty);
  ASSERT_TRUE(node_->transportConnected());

  // Three small blocs share one standard frame.
  sendBlocs({kA, kB, kC});
  auto frames = pty.readFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].variant, KalvoFrameVariant::Standard);
  EXPECT_EQ(KalvoLogicalPayloadCodec().decode(frames[0].payload, DevicePayloadMode::Standard),
            (std::vector<Bytes>{kA, kB, kC}));

  // A bloc too long for a standard frame travels alone in an extended frame, in place.
  Bytes big(300, 0x5A);
  big[0] = 0x12;
  big[1] = 0x01;
  sendBlocs({kA, big, kB});
  // Three frames and not two: putting kA and kB together would move kB ahead of the long bloc.
  frames = pty.readFrames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].variant, KalvoFrameVariant::Standard);
  EXPECT_EQ(frames[1].variant, KalvoFrameVariant::Extended);
  EXPECT_EQ(frames[2].variant, KalvoFrameVariant::Standard);
  // Each variant has its own payload encoding, so the frame is decoded in the mode that matches
  // it.
  EXPECT_EQ(KalvoLogicalPayloadCodec().decode(frames[1].payload, DevicePayloadMode::Extended),
            (std::vector<Bytes>{big}));
  EXPECT_EQ(KalvoLogicalPayloadCodec().decode(frames[2].payload, DevicePayloadMode::Standard),
            (std::vector<Bytes>{kB}));

  // A one-byte bloc is dropped with a warning; its neighbours leave.
  sendBlocs({kA, {0x10}, kC});
  frames = pty.readFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(KalvoLogicalPayloadCodec().decode(frames[0].payload, DevicePayloadMode::Standard),
            (std::vector<Bytes>{kA, kC}));
  EXPECT_TRUE(waitFor([&] {
    return log_.count("dropped 1 malformed raw bloc(s) for standard payload encoding") == 1;
  }));

  // The extended-frame advertisement flag follows its setting at each send.
  ASSERT_TRUE(setParameter(rclcpp::Parameter("enable_extended_advertisement", true)));
  sendBlocs({kA});
  frames = pty.readFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].flag, 0x01);
}

TEST_F(CommunicationNodeTest, SerialFramesComeOutAsBlocs) {
  Pty pty;
  startSerialNode(pty);
  // Garbage, one frame split in two writes, a second frame glued to the first, then a frame
  // whose CRC is damaged and one whose payload is not a list of blocs.
  Bytes stream = {0x00, 0x13, 0x37};
  const Bytes one = frameOf({kA, kB});
  const Bytes two = frameOf({kC}, DevicePayloadMode::Extended);
  stream.insert(stream.end(), one.begin(), one.end());
  stream.insert(stream.end(), two.begin(), two.end());
  Bytes damaged = frameOf({kC});
  damaged[damaged.size() - 1] ^= 0x01;
  stream.insert(stream.end(), damaged.begin(), damaged.end());
  // The payload announces a length of 1, which the decoder refuses at its very first byte; hence
  // offset=0 in the line expected below.
  const Bytes undecodable =
      KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Standard, {0x01, 0x10}, false);
  stream.insert(stream.end(), undecodable.begin(), undecodable.end());

  // Six bytes are the three of garbage and the first three of the first frame, so the cut falls
  // inside that frame.
  pty.write(Bytes(stream.begin(), stream.begin() + 6));
  // Gives the node time to read the first part by itself. The expected blocs are the same if it
  // reads both at once.
  std::this_thread::sleep_for(30ms);
  pty.write(Bytes(stream.begin() + 6, stream.end()));
  ASSERT_TRUE(waitFor([&] { return receivedCount() == 2; }));
  EXPECT_EQ(received()[0], (std::vector<Bytes>{kA, kB}));
  EXPECT_EQ(received()[1], (std::vector<Bytes>{kC}));
  // The undecodable frame is last in the stream, so its line can come after the second message has
  // been received.
  EXPECT_TRUE(waitFor([&] {
    return log_.count("logical payload decode failed: reason=length_too_short offset=0") == 1;
  }));
  // A frame written after the bad ones comes out next: they made nothing of their own. It
  // carries the time it was read (steady clock), between its write and its delivery.
  const auto steadyNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const int64_t written = steadyNs();
  pty.write(frameOf({kB}));
  // Waits for at least three and then checks for exactly three: a message too many shows up as a
  // wrong count and not as a timeout.
  ASSERT_TRUE(waitFor([&] { return receivedCount() >= 3; }));
  const int64_t delivered = steadyNs();
  EXPECT_EQ(receivedCount(), 3u);
  EXPECT_EQ(received()[2], (std::vector<Bytes>{kB}));
  EXPECT_GE(readNs()[2], written);
  EXPECT_LE(readNs()[2], delivered);
}

TEST_F(CommunicationNodeTest, FloodOfUndecodablePayloadsLogsOneLine) {
  Pty pty;
  startSerialNode(pty);
  const Bytes undecodable =
      KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Standard, {0x01, 0x10}, false);
  Bytes stream;
  // 200 bad frames and one good frame go out in a single write. The stream is read in order, so
  // once the good one has come out the bad ones have been handled and the count of lines is final.
  for (int i = 0; i < 200; ++i) {
    stream.insert(stream.end(), undecodable.begin(), undecodable.end());
  }
  const Bytes good = frameOf({kA});
  stream.insert(stream.end(), good.begin(), good.end());
  pty.write(stream);
  ASSERT_TRUE(waitFor([&] { return receivedCount() == 1; }));
  EXPECT_EQ(log_.count("logical payload decode failed"), 1u);
}

TEST_F(CommunicationNodeTest, CompatibilityPayloadsAreRebatchedOrSentRaw) {
  Pty pty;
  startSerialNode(pty);
  Bytes undecodable(300, 0x01);  // a length of 1 is never valid
  // The input as published, then the variant and the payload expected on the line. The first input
  // is kA with a two-byte length: 00 02 10 41 leaves as 02 10 41. The second cannot be decoded and
  // leaves unchanged. Neither can the third, whose 300 bytes need the extended variant.
  const struct {
    Bytes input;
    KalvoFrameVariant variant;
    Bytes payload;
  } cases[] = {
      {{0x00, 0x02, 0x10, 0x41}, KalvoFrameVariant::Standard, {0x02, 0x10, 0x41}},
      {{0x01, 0x10}, KalvoFrameVariant::Standard, {0x01, 0x10}},
      {undecodable, KalvoFrameVariant::Extended, undecodable},
  };
  for (const auto& c : cases) {
    sendInput(c.input);
    // One frame is awaited before the next input is sent, so a result cannot be taken for that of
    // another case.
    const auto frames = pty.readFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].variant, c.variant);
    EXPECT_EQ(frames[0].payload, c.payload);
  }
  // Bytes that no frame can carry are refused with a warning.
  sendInput(Bytes(70000, 0x01));
  EXPECT_TRUE(waitFor(
      [&] { return log_.count("dropping raw compatibility payload: 70000 bytes exceed") == 1; }));
  // A short limit, because here silence is the expected result and the default would cost ten
  // seconds.
  EXPECT_TRUE(pty.readFrames(1, 100ms).empty());

  // An empty input_topic drops the subscription; a name brings both back.
  ASSERT_TRUE(setParameter(rclcpp::Parameter("input_topic", "")));
  // The counts are read without waiting, so the subscriptions must have changed by the time
  // setParameter returns.
  EXPECT_EQ(probe_->count_subscribers("/gimbal/network/send_payload"), 0u);
  EXPECT_EQ(probe_->count_subscribers("/gimbal/network/send_blocs"), 1u);
  ASSERT_TRUE(setParameter(rclcpp::Parameter("input_topic", "network/send_payload")));
  EXPECT_EQ(probe_->count_subscribers("/gimbal/network/send_payload"), 1u);
  EXPECT_EQ(probe_->count_subscribers("/gimbal/network/send_blocs"), 1u);
  // Shows that the new subscription carries data, not just that it exists.
  sendInput({0x02, 0x10, 0x41});
  ASSERT_EQ(pty.readFrames(1).size(), 1u);
}

TEST_F(CommunicationNodeTest, OnlyAllowedUdpPeersBecomeSessions) {
  UdpClient turret;
  UdpClient stranger;
  // The entry names the turret's port. The stranger has the same address, so the port alone tells
  // them apart.
  startUdpNode({"127.0.0.1:" + std::to_string(turret.port)});
  const uint16_t port = node_->boundUdpPort();

  // Nothing is sent before a session exists; the wait for one is told once, not per payload.
  const std::string noSession = "dropping outgoing payload: no UDP session mode learned yet";
  // Three blocs and one raw payload are dropped here. The two kinds are counted apart, as the
  // "after 3" and "after 1" lines show further down.
  for (int i = 0; i < 3; ++i) sendBlocs({kA});
  sendInput({0x01, 0x10});
  EXPECT_TRUE(waitFor(
      [&] { return log_.count("dropping raw compatibility payload: no UDP session") == 1; }));
  EXPECT_TRUE(turret.receive(100ms).empty());
  EXPECT_EQ(log_.count(noSession), 1u);

  // A stranger with a valid frame is neither heard nor answered.
  stranger.sendTo(port, frameOf({kB}));

  // The turret's frame, split over two datagrams, makes it a session. Read after the
  // stranger's: its blocs would have come out first, and its session counted.
  const Bytes frame = frameOf({kA, kC});
  // Neither datagram holds a whole frame, so the node has to join what the peer sent before
  // anything can come out.
  turret.sendTo(port, Bytes(frame.begin(), frame.begin() + 4));
  turret.sendTo(port, Bytes(frame.begin() + 4, frame.end()));
  ASSERT_TRUE(waitFor([&] { return receivedCount() >= 1; }));
  EXPECT_EQ(received()[0], (std::vector<Bytes>{kA, kC}));
  EXPECT_EQ(receivedCount(), 1u);
  EXPECT_EQ(node_->sessionCount(), 1u);
  // The transport's lines reach the node's ROS logger.
  EXPECT_EQ(log_.countFrom("gimbal.NetworkLayer.KalvoTransportLayer",
                           "learned UDP peer 127.0.0.1:" + std::to_string(turret.port)),
            1u);

  sendBlocs({kB});
  // The datagram is compared whole, so it must hold exactly one frame and nothing around it.
  Bytes datagram = turret.receive();
  EXPECT_EQ(datagram, frameOf({kB}));
  EXPECT_TRUE(stranger.receive(200ms).empty());
  EXPECT_EQ(log_.count("NetworkLayer UDP session live again after 3 dropped outgoing payload(s)"),
            1u);

  // Raw compatibility payloads follow the same sessions.
  sendInput({0x01, 0x10});
  datagram = turret.receive();
  EXPECT_EQ(datagram,
            KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Standard, {0x01, 0x10}, false));
  EXPECT_EQ(log_.count(
                "NetworkLayer UDP session live again after 1 dropped raw compatibility payload(s)"),
            1u);

  // A malformed entry refuses the change; a new list drops the sessions it no longer names.
  EXPECT_FALSE(setParameter(
      rclcpp::Parameter("udp_allowed_peers", std::vector<std::string>{"127.0.0.1:99999"})));
  // 99999 is above 65535, the highest port. The list is refused as a whole, and the session made
  // under the old one stays.
  EXPECT_EQ(node_->sessionCount(), 1u);
  ASSERT_TRUE(setParameter(
      rclcpp::Parameter("udp_allowed_peers",
                        std::vector<std::string>{"127.0.0.1:" + std::to_string(stranger.port)})));
  // Read without waiting: the session must be gone when setParameter returns.
  EXPECT_EQ(node_->sessionCount(), 0u);
  sendBlocs({kB});
  EXPECT_TRUE(turret.receive(200ms).empty());
  EXPECT_TRUE(waitFor([&] { return log_.count(noSession) == 2; }));  // a new wait
}

TEST_F(CommunicationNodeTest, LinkSettingsComeFromTheInstallationFile) {
  ::mkdir("systemConfig/local", 0755);
  UdpClient turret;
  std::ofstream("systemConfig/local/gimbal_NetworkLayer.json")
      << R"({"transport_mode": "udp", "address": "127.0.0.1", "port": 0,
             "udp_allowed_peers": ["127.0.0.1:)"
      << turret.port << R"(", "turret.local"]})";
  // No overrides, so that the file alone decides the transport, the port and the peers.
  startNode({});
  ASSERT_NE(node_->boundUdpPort(), 0);
  // A bad entry in a file is skipped with an error; the good one still admits the turret.
  EXPECT_EQ(log_.count("ignoring invalid udp_allowed_peers entry 'turret.local'"), 1u);
  turret.sendTo(node_->boundUdpPort(), frameOf({kA}));
  ASSERT_TRUE(waitFor([&] { return receivedCount() == 1; }));
  sendBlocs({kB});
  EXPECT_EQ(turret.receive(), frameOf({kB}));
}

TEST(PeerEntries, ParseAddressesWithOptionalPort) {
  // For an entry without a port the result is port 0. A written ":0" is refused, so 0 can only
  // mean that no port was given.
  const struct {
    const char* text;
    bool ok;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1", true, 0},     {"10.1.2.3:14550", true, 14550}, {"10.1.2.3:65535", true, 65535},
      {"10.1.2.3:0", false, 0},   {"10.1.2.3:65536", false, 0},    {"10.1.2.3:", false, 0},
      {"10.1.2.3:12a", false, 0}, {"turret.local", false, 0},      {"", false, 0},
      {"/dev/ttyUSB0", false, 0}, {"1.2.3.4:-5", false, 0},
  };
  for (const auto& c : cases) {
    sockaddr_in out{};
    EXPECT_EQ(CommunicationNode::parsePeerEntry(c.text, &out), c.ok) << c.text;
    // The address is looked at only after a success; a refused entry promises nothing about it.
    if (c.ok) {
      EXPECT_EQ(ntohs(out.sin_port), c.port) << c.text;
    }
  }
}

TEST_F(CommunicationNodeTest, ServicesReportAndReopenTheLink) {
  Pty pty;
  startSerialNode(pty);
  auto status = trigger("communication_status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success);
  EXPECT_EQ(status->message, "La communication est ouverte.");

  // An unknown mode closes the link with an error.
  ASSERT_TRUE(setParameter(rclcpp::Parameter("transport_mode", "bogus")));
  ASSERT_TRUE(waitFor(
      [&] { return log_.count("transport_mode invalide 'bogus' (attendu: serial ou udp)") == 1; }));
  // The status is asked for once the worker has finished, so that it tells the outcome and not a
  // state in between.
  ASSERT_TRUE(waitFor([&] { return !node_->reconfigureRunning(); }));
  status = trigger("communication_status");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success);
  EXPECT_EQ(status->message, "La communication est fermee.");
  EXPECT_EQ(log_.count("Impossible d’ouvrir la communication apres config change"), 1u);
  // Blocs sent while the link is closed are dropped visibly, once for the whole outage however
  // long it lasts (here longer than the former 2 s repeat).
  const std::string notSent = "not sent (link closed or write failed); dropped";
  // 12 sends 200 ms apart make an outage of 2.4 s.
  constexpr int kDropped = 12;
  for (int i = 0; i < kDropped; ++i) {
    sendBlocs({kA});
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(waitFor([&] { return log_.count(notSent) == 1; }));

  // UDP with a device path as address cannot bind.
  ASSERT_TRUE(setParameter(rclcpp::Parameter("transport_mode", "udp")));
  // Two in all: the first came from the unknown mode above.
  ASSERT_TRUE(waitFor(
      [&] { return log_.count("Impossible d’ouvrir la communication apres config change") == 2; }));
  // The service tries to open the link during the call and reports that attempt, whereas a
  // parameter change leaves the work to the worker.
  auto open = trigger("open_communication");
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->success);
  EXPECT_EQ(open->message, "Echec d’ouverture de la communication");

  // Back to serial: the worker reopens the line; the service reopens it on request.
  ASSERT_TRUE(setParameter(rclcpp::Parameter("transport_mode", "serial")));
  // Each round of this wait is a service call, so it ends once the worker has reopened the line
  // and the node says so.
  ASSERT_TRUE(waitFor([&] { return statusOpen(); }));
  open = trigger("open_communication");
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->success);
  EXPECT_EQ(open->message, "Communication ouverte avec succes");
  sendBlocs({kA});
  EXPECT_EQ(pty.readFrames(1).size(), 1u);
  // The end of the outage is told once, with what it cost.
  EXPECT_TRUE(waitFor([&] {
    return log_.count("NetworkLayer frames sent again after " + std::to_string(kDropped) +
                      " dropped") == 1;
  }));
  // Still one: the move from the unknown mode to UDP did not begin a second outage.
  EXPECT_EQ(log_.count(notSent), 1u);
}

TEST_F(CommunicationNodeTest, SimulationModeMovesFramesToTopicsAndBack) {
  Pty pty;
  startSerialNode(pty);
  // Asking for the mode already in force is a success and leaves the link open.
  auto answer = simulation(false);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->success);
  EXPECT_EQ(answer->message, "NetworkLayer already in physical mode");
  EXPECT_TRUE(node_->transportConnected());

  answer = simulation(true);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->success);
  EXPECT_EQ(answer->message, "NetworkLayer simulation enable requested");
  // The answer only says that the change was requested. The worker makes it later, so the test
  // waits for its line and then for the worker to end.
  ASSERT_TRUE(waitFor([&] {
    return log_.count(
               "NetworkLayer simulation active: tx=gimbal_simu/rx_payload "
               "rx=gimbal_simu/tx_payload") == 1;
  }));
  ASSERT_TRUE(waitFor([&] { return !node_->reconfigureRunning(); }));
  // In simulation the communication counts as open although no transport is connected.
  EXPECT_TRUE(statusOpen());
  EXPECT_FALSE(node_->transportConnected());
  // The simulator's side waits until the node's publisher is visible, so that the first frame is
  // not published before the two can meet.
  ASSERT_TRUE(
      waitFor([&] { return probe_->count_publishers("/gimbal/gimbal_simu/rx_payload") == 1; }));

  // Outgoing frames go to the simulator whole, one per message, and not to the line.
  sendBlocs({kA, kB});
  ASSERT_TRUE(waitFor([&] { return simulatorFrameCount() == 1; }));
  {
    // The vector is read directly here, so the lock that the accessors would take is taken by
    // hand.
    std::lock_guard<std::mutex> lock(mutex_);
    // The same bytes that the serial line would have carried.
    EXPECT_EQ(simulatorFrames_[0], frameOf({kA, kB}));
  }
  EXPECT_TRUE(pty.readFrames(1, 100ms).empty());

  // One and a half frames give one frame at once, the second when the rest arrives.
  const Bytes first = frameOf({kA});
  const Bytes second = frameOf({kC});
  ByteArray message;
  message.data = first;
  // The first three bytes of the second frame travel with the first; the node has to keep them
  // until the next message.
  message.data.insert(message.data.end(), second.begin(), second.begin() + 3);
  simPub_->publish(message);
  ASSERT_TRUE(waitFor([&] { return receivedCount() == 1; }));
  message.data.assign(second.begin() + 3, second.end());
  simPub_->publish(message);
  ASSERT_TRUE(waitFor([&] { return receivedCount() == 2; }));
  EXPECT_EQ(received()[0], (std::vector<Bytes>{kA}));
  EXPECT_EQ(received()[1], (std::vector<Bytes>{kC}));

  answer = simulation(false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message, "NetworkLayer simulation disable requested");
  ASSERT_TRUE(waitFor([&] { return node_->transportConnected(); }));
  // The publisher goes away with the simulation, so the graph shows the physical mode again.
  ASSERT_TRUE(
      waitFor([&] { return probe_->count_publishers("/gimbal/gimbal_simu/rx_payload") == 0; }));
  sendBlocs({kB});
  EXPECT_EQ(pty.readFrames(1).size(), 1u);
}

TEST_F(CommunicationNodeTest, RequestsDuringAReconfigurationEndInTheLastState) {
  Pty pty;
  startSerialNode(pty);
  // Flip the mode many times without waiting for the answers, so that requests arrive while
  // a reconfiguration runs: the link must end in the state asked for last.
  auto client = probe_->create_client<ConfigureSimulation>("set_simulation_mode");
  ASSERT_TRUE(client->wait_for_service(payload_test::kDefaultWait));
  std::vector<std::shared_future<ConfigureSimulation::Response::SharedPtr>> answers;
  // Even rounds enable and odd ones disable. The last is i = 39, which disables, so the link must
  // end in physical mode.
  for (int i = 0; i < 40; ++i) {
    auto request = std::make_shared<ConfigureSimulation::Request>();
    request->enable = i % 2 == 0;
    answers.push_back(client->async_send_request(request).future.share());
  }
  for (auto& a : answers) {
    // A request that arrives during a reconfiguration is answered with success too: it is taken
    // into account, not refused.
    ASSERT_EQ(a.wait_for(payload_test::kDefaultWait), std::future_status::ready);
    EXPECT_TRUE(a.get()->success);
  }
  ASSERT_TRUE(waitFor([&] { return !node_->reconfigureRunning(); }));
  // Proves that at least one request did overlap a running reconfiguration; without that the test
  // would show nothing.
  EXPECT_GE(log_.count("NetworkLayer transport reconfigure already running"), 1u);
  EXPECT_TRUE(node_->transportConnected());
  EXPECT_TRUE(statusOpen());
  sendBlocs({kA});
  EXPECT_EQ(pty.readFrames(1).size(), 1u);
  // The last bloc went to the line and not to the simulator as well.
  EXPECT_EQ(simulatorFrameCount(), 0u);
}

TEST_F(CommunicationNodeTest, BandwidthIsReportedOnlyInDebugMode) {
  Pty pty;
  startSerialNode(pty);
  // Zeros form no frame, which does not matter here: the report is about raw bytes read.
  pty.write(Bytes(500, 0x00));
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(log_.countFrom("debug_logger", "RX raw bandwidth"), 0u);

  // Switched on while the node runs, so the setting must take effect without a restart.
  ASSERT_TRUE(setParameter(rclcpp::Parameter("private_debug_mode", true)));
  pty.write(Bytes(500, 0x00));
  // With 8N1 a byte takes ten bits on the line, so 115200 baud carries 11520 bytes a second. 500
  // bytes within one second would be about 4.3 %.
  ASSERT_TRUE(waitFor([&] { return log_.countFrom("debug_logger", "% UART 115200 8N1)") >= 1; }));
  EXPECT_GE(log_.countFrom("debug_logger", "RX raw bandwidth: "), 1u);
}

TEST_F(CommunicationNodeTest, ShutdownWhileTrafficFlows) {
  // Several rounds, because the moment at which the node goes away falls differently in the
  // traffic each time.
  for (int round = 0; round < 3; ++round) {
    UdpClient turret;
    // An address without a port admits any port, so the new client of each round needs no entry of
    // its own.
    startUdpNode({"127.0.0.1"});
    // Kept in a variable because node_ is null after destroyNode, while the sender goes on.
    const uint16_t port = node_->boundUdpPort();
    std::atomic<bool> run{true};
    std::thread sender([&] {
      const Bytes frame = frameOf({kA, kB});
      // The bound ends the loop even if run is never cleared. The pause every 50 datagrams keeps
      // the sender from taking a whole core.
      for (int i = 0; i < 100000 && run; ++i) {
        turret.sendTo(port, frame);
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);
      }
    });
    // txPub_ belongs to the probe, so publishing can go on after the node is gone.
    std::thread publisher([&] {
      for (int i = 0; i < 100000 && run; ++i) {
        sendBlocs({kC});
        std::this_thread::sleep_for(1ms);
      }
    });
    // Reads what the node sends, so that the turret's socket does not fill up. The 10 ms limit
    // lets the thread notice the end of the round.
    std::thread drain([&] {
      while (run) turret.receive(10ms);
    });
    // Ensures that blocs are really flowing before the node is destroyed.
    ASSERT_TRUE(waitFor([&] { return receivedCount() > 10; }));
    // A reconfiguration in flight while the node goes away is joined, not left running.
    ASSERT_TRUE(simulation(true));
    const auto before = std::chrono::steady_clock::now();
    destroyNode();
    // The destructor has to join its threads under load; the limit turns a stuck join into a
    // failure when it is merely slow.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // Traffic goes on for a moment with no node, so a callback left behind would still be
    // triggered.
    std::this_thread::sleep_for(50ms);
    run = false;
    // The threads use turret and run by reference, so they are joined before both go out of scope.
    sender.join();
    publisher.join();
    drain.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Starts the next round from zero; otherwise its wait for more than ten messages would pass at
    // once. The lock is needed because the executor is still spinning.
    received_.clear();
  }
}

}  // namespace
