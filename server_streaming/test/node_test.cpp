// StreamServerNode in a process of its own making: picture ids published on its input topic,
// parameters and services reached through real clients, the stream read by an RTSP client.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <map>
#include <set>

#include "node_utility/KlvPictureStamp.hpp"
#include "payload_test/log_recorder.hpp"
#include "rclcpp/rclcpp.hpp"
#include "server_streaming/HttpServer.hpp"
#include "server_streaming/RtspServer.hpp"
#include "server_streaming/StreamServerNode.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "test_support.hpp"
#include "vision/TestCardMark.hpp"
#include "vision/VisionPictureRegistry.hpp"

using namespace std::chrono_literals;
using server_streaming::srv::SetStreamingEncoder;
using server_streaming::srv::SetStreamingEndpoint;
using streaming_test::connectLoopback;
using streaming_test::Receiver;
using streaming_test::RtspSocketClient;
using streaming_test::waitUntil;

namespace {

constexpr const char* kNamespace = "/streamtest";

// A node under test, a helper node for clients and publishers, and one executor thread.
class NodeRig {
 public:
  // `userSettings`, when given, is the text of the node's user file (what earlier runs stored);
  // the codec is then not set by the rig either.
  explicit NodeRig(std::vector<rclcpp::Parameter> overrides, const std::string& userSettings = "") {
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
    // The node's layered configuration files live under the working directory: a fresh one per
    // test, so that no test reads what another one persisted.
    char pattern[] = "/tmp/stream_node_test_XXXXXX";
    workDir = mkdtemp(pattern);
    oldDir = std::filesystem::current_path();
    std::filesystem::current_path(workDir);
    node = makeNode(overrides, userSettings);
    helper = std::make_shared<rclcpp::Node>("stream_test_helper", kNamespace);
    pictures = helper->create_publisher<std_msgs::msg::UInt64>(
        "image", rclcpp::QoS(rclcpp::KeepLast(32)).best_effort());
    params =
        std::make_shared<rclcpp::AsyncParametersClient>(helper, node->get_fully_qualified_name());
    executor.add_node(node->get_node_base_interface());
    executor.add_node(helper);
    spinner = std::thread([this] { executor.spin(); });
  }

  static constexpr const char* kUserFile = "systemConfig/user/streamtest_server_streaming.json";

  static std::shared_ptr<StreamServerNode> makeNode(std::vector<rclcpp::Parameter> overrides,
                                                    const std::string& userSettings,
                                                    const char* ns = kNamespace) {
    if (!userSettings.empty()) {
      std::filesystem::create_directories("systemConfig/user");
      std::ofstream(kUserFile) << userSettings;
    }
    overrides.emplace_back("input_topic", "image");
    overrides.emplace_back("klv_topic", "klv");
    if (userSettings.empty()) overrides.emplace_back("codec", "h264");
    if (std::getenv("STREAMING_TEST_DEBUG")) overrides.emplace_back("private_debug_mode", true);
    rclcpp::NodeOptions options;
    options.parameter_overrides(overrides);
    options.arguments({"--ros-args", "-r", std::string("__ns:=") + ns});
    return std::make_shared<StreamServerNode>(options);
  }

  // The node stopped and started again, as at the next start of the system, with this user file.
  void reopen(std::vector<rclcpp::Parameter> overrides, const std::string& userSettings) {
    stopFeeding();
    // A cancel before the spinner thread began to spin would be lost.
    waitUntil([&] { return executor.is_spinning(); });
    executor.cancel();
    if (spinner.joinable()) spinner.join();
    executor.remove_node(node->get_node_base_interface());
    node.reset();
    node = makeNode(overrides, userSettings);
    params =
        std::make_shared<rclcpp::AsyncParametersClient>(helper, node->get_fully_qualified_name());
    executor.add_node(node->get_node_base_interface());
    spinner = std::thread([this] { executor.spin(); });
  }

  ~NodeRig() {
    stopFeeding();
    executor.cancel();
    if (spinner.joinable()) spinner.join();
    node.reset();
    std::filesystem::current_path(oldDir);
    std::filesystem::remove_all(workDir);
  }

  std::string workDir;
  std::filesystem::path oldDir;

  // Pictures registered in the node's namespace and their ids published, as capture does.
  // The frame rate may change while it feeds (setFeedFps).
  void feed(uint32_t width, uint32_t height, int fps) {
    feeding = true;
    feedFps = fps;
    setFeedSize(width, height);
    feeder = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      std::deque<std::shared_ptr<vision::VisionPicture>> keep;
      for (int i = 0; feeding.load(); ++i) {
        auto picture = streaming_test::makePicture(feedWidth.load(), feedHeight.load(), i);
        // Stamped on the feed's schedule, as a camera stamps its captures: a feeder held up on a
        // loaded machine catches up in a burst, which its arrival stamps made look like 35 fps.
        // With jitter, stamps slip as a loaded camera's do: six pictures in each 30 come later
        // and later (40 ms apart), the next six catch up (27 ms apart); the rate stays the feed's.
        const int phase = i % 30;
        const int late = !jitter.load() ? 0 : phase < 6 ? phase : phase < 12 ? 12 - phase : 0;
        const auto stamp =
            next + late * std::chrono::nanoseconds(1000000000LL / feedFps.load() / 5);
        picture->setTimestamp(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.time_since_epoch())
                .count()));
        if (testCard.load()) {
          vision::VisionPicture::BaseMetadata metadata;
          vision::markTestCard(metadata);
          picture->setBaseMetadata(std::move(metadata));
        }
        std_msgs::msg::UInt64 id;
        id.data = vision::VisionPictureRegistry::instance(kNamespace).add(picture);
        keep.push_back(picture);
        if (keep.size() > 8) keep.pop_front();
        pictures->publish(id);
        published.fetch_add(1);
        next += std::chrono::nanoseconds(1000000000LL / feedFps.load());
        std::this_thread::sleep_until(next);
      }
    });
  }
  void setFeedFps(int fps) { feedFps = fps; }
  void setFeedSize(uint32_t width, uint32_t height) {
    feedWidth = width;
    feedHeight = height;
  }
  void stopFeeding() {
    feeding = false;
    if (feeder.joinable()) feeder.join();
  }

  rcl_interfaces::msg::SetParametersResult set(const rclcpp::Parameter& p) {
    auto future = params->set_parameters({p});
    if (future.wait_for(payload_test::kDefaultWait) != std::future_status::ready) {
      rcl_interfaces::msg::SetParametersResult timeout;
      timeout.reason = "timeout";
      return timeout;
    }
    return future.get().at(0);
  }

  template <typename Srv>
  typename Srv::Response call(const std::string& name, typename Srv::Request request) {
    auto client = helper->create_client<Srv>(std::string(kNamespace) + "/" + name);
    auto future = client->async_send_request(std::make_shared<typename Srv::Request>(request));
    if (future.wait_for(payload_test::kDefaultWait) != std::future_status::ready) {
      typename Srv::Response r;
      r.message = "timeout";
      return r;
    }
    return *future.get();
  }

  // Pictures at 320x240 and 30 fps, until the RTSP back-end runs; false when it did not.
  bool feedUntilRtspRuns() {
    feed(320, 240, 30);
    return waitUntil([&] { return rtspPort() > 0; });
  }

  int rtspPort() const {
    auto rtsp = std::dynamic_pointer_cast<RtspServer>(node->activeServer());
    return rtsp ? rtsp->boundPort() : -1;
  }

  std::shared_ptr<StreamServerNode> node;
  std::shared_ptr<rclcpp::Node> helper;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr pictures;
  std::shared_ptr<rclcpp::AsyncParametersClient> params;
  rclcpp::executors::SingleThreadedExecutor executor;
  std::thread spinner;
  std::atomic<bool> feeding{false};
  std::atomic<int> feedFps{30};
  std::atomic<bool> jitter{false};
  std::atomic<bool> testCard{false};  // pictures marked as the capture marks its test card
  std::atomic<int> published{0};
  std::atomic<uint32_t> feedWidth{320}, feedHeight{240};
  std::thread feeder;
};

std::string rtspClient(int port, const std::string& path = "/video") {
  return "rtspsrc location=rtsp://127.0.0.1:" + std::to_string(port) + path +
         " latency=0 protocols=tcp name=src "
         " capsfilter name=branch_video caps=\"application/x-rtp,media=video\" ! rtph264depay "
         "! h264parse ! avdec_h264 ! appsink name=video sync=false "
         " capsfilter name=branch_klv caps=\"application/x-rtp,payload=(int)97\" ! rtpklvdepay "
         "! appsink name=klv sync=false "
         " capsfilter name=branch_audio caps=\"application/x-rtp,payload=(int)98\" ! rtpopusdepay "
         "! appsink name=audio sync=false";
}

std::vector<rclcpp::Parameter> rtspOverTcp() {
  return {rclcpp::Parameter("protocol", "rtsp"), rclcpp::Parameter("port", 0),
          rclcpp::Parameter("rtsp_transport", "tcp")};
}

// A listening socket on a free port of every interface, so that a back-end cannot listen on it;
// the descriptor, -1 on failure.
int holdTcpPort(int& port);

// A port nothing listens on now.
int freeTcpPort() {
  int port = 0;
  ::close(holdTcpPort(port));
  return port;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether an RTSP DESCRIBE of /video on loopback `port` is answered 200 (a player would play).
bool describes(int port) {
  RtspSocketClient client(port);
  return client.connected() &&
         client.request("DESCRIBE", client.url(), "Accept: application/sdp\r\n")
                 .rfind("RTSP/1.0 200", 0) == 0;
}

int holdTcpPort(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

TEST(StreamServerNodeHelpers, ProtocolTransportAndMtuRules) {
  struct TransportCase {
    const char* in;
    const char* out;
  };
  for (const TransportCase& c : {TransportCase{" TCP ", "tcp"},
                                 {"both", "all"},
                                 {"udp+tcp", "all"},
                                 {"", "udp"},
                                 {"quic", "udp"}}) {
    EXPECT_EQ(StreamServerNode::normalizeRtspTransport(c.in), c.out) << c.in;
  }
  EXPECT_EQ(StreamServerNode::normalizeProtocol(" RTSP\t"), "rtsp");
  EXPECT_TRUE(StreamServerNode::protocolUsesTransportPipeline("UDP"));
  EXPECT_FALSE(StreamServerNode::protocolUsesTransportPipeline("http"));
  EXPECT_TRUE(StreamServerNode::protocolUsesRtspConfig(" rtsp "));
  for (const auto& [in, out] : std::vector<std::pair<int, uint32_t>>{
           {0, 1400}, {-3, 1400}, {100, 256}, {70000, 65535}, {1500, 1500}}) {
    EXPECT_EQ(StreamServerNode::clampMtu(in), out) << in;
  }
}

TEST(StreamServerNodeTest, CapitalisedRtspStreamsCapturedPicturesWithKlvAndAudioAndIsNotTornDown) {
  NodeRig rig({rclcpp::Parameter("protocol", "RTSP"), rclcpp::Parameter("port", 0),
               rclcpp::Parameter("rtsp_transport", "all")});
  ASSERT_EQ(rig.node->get_current_state().id(), 3);
  EXPECT_EQ(rig.node->listAvailableProtocols(), "http,rtp,rtsp,udp");
  rig.feed(320, 240, 30);
  ASSERT_TRUE(waitUntil([&] { return rig.rtspPort() > 0; }));
  const auto first = rig.node->activeServer();
  Receiver client(rtspClient(rig.rtspPort()));
  ASSERT_TRUE(client.waitFor({"video", "klv", "audio"}, 5))
      << client.error() << " video=" << client.count("video") << " klv=" << client.count("klv")
      << " audio=" << client.count("audio");
  // The measured format was given to the first start: the client sees the captured size.
  GstCaps* caps = client.lastCaps("video");
  ASSERT_NE(caps, nullptr);
  int width = 0;
  gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
  gst_caps_unref(caps);
  EXPECT_EQ(width, 320);
  // "RTSP" matches its own back-end: frames keep flowing and nothing restarts it.
  const int before = client.count("video");
  EXPECT_TRUE(waitUntil([&] { return client.count("video") > before + 75; }, 60s))
      << "the stream stopped after " << client.count("video") - before << " more pictures";
  EXPECT_EQ(rig.node->activeServer(), first);
}

// Port 0 at start listens on a free port: what the node reports through its "port" parameter
// (what ground control, the endpoint registry and MAVLink's stream URI read) is the port a viewer
// can reach, and the user file keeps no port, so the next start asks for a free one again.
TEST(StreamServerNodeTest, PortZeroAtStartIsReportedAsTheBoundPort) {
  for (const char* protocol : {"rtsp", "http"}) {
    SCOPED_TRACE(protocol);
    NodeRig rig({rclcpp::Parameter("protocol", protocol), rclcpp::Parameter("port", 0),
                 rclcpp::Parameter("rtsp_transport", "tcp")});
    rig.feed(320, 240, 30);
    int bound = -1;
    ASSERT_TRUE(waitUntil([&] {
      const auto server = rig.node->activeServer();
      bound = server ? server->boundPort() : -1;
      return bound > 0;
    }));
    int reported = 0;
    EXPECT_TRUE(waitUntil([&] {
      auto future = rig.params->get_parameters({"port"});
      if (future.wait_for(5s) != std::future_status::ready) return false;
      const auto values = future.get();
      reported = values.empty() ? 0 : static_cast<int>(values.front().as_int());
      return reported == bound;
    })) << "reported "
        << reported << ", bound " << bound;
    if (std::string(protocol) == "rtsp") {
      Receiver viewer(rtspClient(reported));
      EXPECT_TRUE(viewer.waitFor({"video"}, 3)) << viewer.error();
    } else {
      const int fd = connectLoopback(reported);
      EXPECT_GE(fd, 0);
      if (fd >= 0) ::close(fd);
    }
    const std::string stored = fileText(NodeRig::kUserFile);
    EXPECT_EQ(stored.find("\"port\""), std::string::npos) << stored;
  }
}

TEST(StreamServerNodeTest, SettingsThatCannotBeAppliedAreRefusedNotCut) {
  NodeRig rig({rclcpp::Parameter("protocol", "http"), rclcpp::Parameter("port", 0)});
  struct Case {
    rclcpp::Parameter parameter;
    bool accepted;
  };
  const Case cases[] = {
      {rclcpp::Parameter("protocol", "sctp"), false},
      {rclcpp::Parameter("mode", "anycast"), false},
      {rclcpp::Parameter("port", 70000), false},
      {rclcpp::Parameter("port", -1), false},
      {rclcpp::Parameter("bitrate", -5), false},
      {rclcpp::Parameter("multicast_ttl", 300), false},
      // A stream that cannot come up is refused where it is set, never stored: an empty codec,
      // one the protocol does not serve, a path that is no mount path, port 0 (an ephemeral port
      // nobody would be told of).
      {rclcpp::Parameter("codec", ""), false},
      {rclcpp::Parameter("codec", "vp9"), false},
      {rclcpp::Parameter("video_path", ""), false},
      {rclcpp::Parameter("video_path", "/"), false},
      {rclcpp::Parameter("video_path", "//video"), false},
      {rclcpp::Parameter("video_path", "/a/../b"), false},
      {rclcpp::Parameter("video_path", "/a b"), false},
      {rclcpp::Parameter("port", 0), false},
      {rclcpp::Parameter("bitrate", 3000000), true},
  };
  // The port stays as started: 0, or the port bound for it once the server listens.
  const auto portKept = [&] {
    const int port = static_cast<int>(rig.node->get_parameter("port").as_int());
    const auto server = rig.node->activeServer();
    return port == 0 || (server && port == server->boundPort());
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rig.set(c.parameter).successful, c.accepted) << c.parameter.get_name();
  }
  EXPECT_EQ(rig.node->get_parameter("protocol").as_string(), "http");
  EXPECT_TRUE(portKept()) << rig.node->get_parameter("port").as_int();
  EXPECT_EQ(rig.node->get_parameter("codec").as_string(), "h264");
  EXPECT_EQ(rig.node->get_parameter("video_path").as_string(), "/video");
  // The codec is checked against the protocol it is to be served over, in both directions.
  EXPECT_TRUE(rig.set(rclcpp::Parameter("codec", "mjpeg")).successful);
  EXPECT_FALSE(rig.set(rclcpp::Parameter("protocol", "rtsp")).successful);
  EXPECT_EQ(rig.node->get_parameter("protocol").as_string(), "http");
  EXPECT_TRUE(rig.set(rclcpp::Parameter("codec", "h264")).successful);

  SetStreamingEncoder::Request unchanged;
  unchanged.bitrate = unchanged.profile = unchanged.preset = -1;
  auto answer = rig.call<SetStreamingEncoder>("set_streaming_encoder", unchanged);
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.message, "no change");
  SetStreamingEncoder::Request bitrate = unchanged;
  bitrate.bitrate = 2500000;
  answer = rig.call<SetStreamingEncoder>("set_streaming_encoder", bitrate);
  EXPECT_TRUE(answer.success) << answer.message;
  EXPECT_EQ(answer.message, "applied");
  EXPECT_EQ(rig.node->get_parameter("bitrate").as_int(), 2500000);

  SetStreamingEndpoint::Request endpoint;
  endpoint.port = endpoint.mtu = -1;
  endpoint.protocol = " SCTP ";
  auto refused = rig.call<SetStreamingEndpoint>("set_streaming_endpoint", endpoint);
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.message.find("unknown protocol 'sctp'"), std::string::npos) << refused.message;
  endpoint.protocol.clear();
  endpoint.mode = "anycast";
  EXPECT_FALSE(rig.call<SetStreamingEndpoint>("set_streaming_endpoint", endpoint).success);
  endpoint.mode.clear();
  endpoint.port = 70000;
  EXPECT_FALSE(rig.call<SetStreamingEndpoint>("set_streaming_endpoint", endpoint).success);
  EXPECT_EQ(rig.node->get_parameter("mode").as_string(), "unicast");
  struct EndpointCase {
    int port;
    const char* path;
    const char* protocol;
    const char* codec;
    const char* reason;
  };
  const EndpointCase endpointCases[] = {
      {0, "", "", "", "port 0 out of range 1..65535"},
      {-1, "a//b", "", "", "is not a mount path"},
      {-1, "", "", "vp9", "codec 'vp9' is not served over http"},
      {-1, "", "udp", "mjpeg", "codec 'mjpeg' is not served over udp"},
      {-1, "", "rtsp", "", "codec 'mjpeg' is not served over rtsp"},
  };
  for (const EndpointCase& c : endpointCases) {
    SetStreamingEndpoint::Request request;
    request.port = c.port;
    request.mtu = -1;
    request.path = c.path;
    request.protocol = c.protocol;
    request.codec = c.codec;
    if (std::string(c.protocol) == "rtsp") {
      ASSERT_TRUE(rig.set(rclcpp::Parameter("codec", "mjpeg")).successful);
    }
    const auto answer = rig.call<SetStreamingEndpoint>("set_streaming_endpoint", request);
    EXPECT_FALSE(answer.success) << c.reason;
    EXPECT_NE(answer.message.find(c.reason), std::string::npos) << answer.message;
  }
  EXPECT_TRUE(portKept()) << rig.node->get_parameter("port").as_int();
  EXPECT_EQ(rig.node->get_parameter("video_path").as_string(), "/video");
  EXPECT_EQ(rig.node->get_parameter("protocol").as_string(), "http");
  // Nothing refused reached the user file.
  const std::string stored = fileText(NodeRig::kUserFile);
  EXPECT_EQ(stored.find("video_path"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("\"port\""), std::string::npos) << stored;
  EXPECT_EQ(stored.find("vp9"), std::string::npos) << stored;
}

TEST(StreamServerNodeTest, AStoredPathOrCodecTheServerCannotUseIsSetAsideAtStart) {
  // As a user file written before these values were checked holds them.
  NodeRig rig({rclcpp::Parameter("protocol", "http"), rclcpp::Parameter("port", 0),
               rclcpp::Parameter("video_path", "")});
  EXPECT_EQ(rig.node->get_parameter("video_path").as_string(), "/video");
  ASSERT_TRUE(waitUntil([&] { return rig.node->activeServer() != nullptr; }))
      << "the stream comes up on the default path";
}

TEST(StreamServerNodeTest, AFailedStartOnABusyPortIsRetriedUntilThePortFrees) {
  int port = 0;
  const int blocker = holdTcpPort(port);
  ASSERT_GE(blocker, 0);

  NodeRig rig({rclcpp::Parameter("protocol", "http"), rclcpp::Parameter("port", port)});
  ASSERT_TRUE(waitUntil([&] { return rig.node->restartFailureCount() >= 1; }));
  EXPECT_EQ(rig.node->activeServer(), nullptr);
  ::close(blocker);
  ASSERT_TRUE(waitUntil([&] { return rig.node->activeServer() != nullptr; }));
  auto http = std::dynamic_pointer_cast<HttpServer>(rig.node->activeServer());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->boundPort(), port);
}

TEST(StreamServerNodeTest, EndpointChangeWhileAClientWatchesRestartsOnTheNewMount) {
  NodeRig rig(rtspOverTcp());
  ASSERT_TRUE(rig.feedUntilRtspRuns());
  const auto first = rig.node->activeServer();
  {
    Receiver client(rtspClient(rig.rtspPort()));
    ASSERT_TRUE(client.waitFor({"video"}, 5)) << client.error();
    SetStreamingEndpoint::Request endpoint;
    endpoint.port = endpoint.mtu = -1;
    endpoint.path = "  live ";
    const auto answer = rig.call<SetStreamingEndpoint>("set_streaming_endpoint", endpoint);
    EXPECT_TRUE(answer.success) << answer.message;
    ASSERT_TRUE(
        waitUntil([&] { return rig.node->activeServer() && rig.node->activeServer() != first; }));
  }
  EXPECT_EQ(rig.node->get_parameter("video_path").as_string(), "live");
  ASSERT_TRUE(waitUntil([&] { return rig.rtspPort() > 0; }));
  Receiver again(rtspClient(rig.rtspPort(), "/live"));
  EXPECT_TRUE(again.waitFor({"video"}, 5)) << again.error();
}

TEST(StreamServerNodeTest, ConnectionsThatDoNotPlayNeverRestartTheServer) {
  // Nobody watches, so there is no media and the server's guard drops every picture. Idle
  // connections and a client on a slow link (a pause between OPTIONS and DESCRIBE) are not
  // viewers a rebuild could help: the server stays and the slow client gets its stream.
  // The viewer caps are raised (the node's parameters): they are not what this looks at.
  auto parameters = rtspOverTcp();
  parameters.emplace_back("viewer_max_connections", 512);
  parameters.emplace_back("viewer_max_connections_per_address", 512);
  NodeRig rig(parameters);
  ASSERT_TRUE(rig.feedUntilRtspRuns());
  const auto server = rig.node->activeServer();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = connectLoopback(rig.rtspPort());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  RtspSocketClient slow(rig.rtspPort());
  EXPECT_EQ(slow.request("OPTIONS", slow.url()).rfind("RTSP/1.0 200", 0), 0u);
  std::this_thread::sleep_for(1s);
  const std::string describe = slow.request("DESCRIBE", slow.url(), "Accept: application/sdp\r\n");
  EXPECT_EQ(describe.rfind("RTSP/1.0 200", 0), 0u) << describe;
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(rig.node->activeServer() == server) << "the server was restarted";
  EXPECT_FALSE(rig.node->restartInProgress());
  for (int fd : idle) ::close(fd);
}

TEST(StreamServerNodeTest, APlayingViewerWhoseStreamStallsGetsTheServerRebuilt) {
  NodeRig rig(rtspOverTcp());
  ASSERT_TRUE(rig.feedUntilRtspRuns());
  const auto first = rig.node->activeServer();
  auto rtsp = std::dynamic_pointer_cast<RtspServer>(first);
  Receiver viewer(rtspClient(rig.rtspPort()));
  ASSERT_TRUE(viewer.waitFor({"video"}, 5)) << viewer.error();
  // The media loses its caps record: the guard drops every picture while a viewer plays.
  rtsp->resetCaps();
  ASSERT_TRUE(waitUntil([&] { return rig.node->activeServer() != first; }));
  ASSERT_TRUE(waitUntil([&] { return rig.rtspPort() > 0; }));
  Receiver again(rtspClient(rig.rtspPort()));
  EXPECT_TRUE(again.waitFor({"video"}, 5)) << again.error();
}

TEST(StreamServerNodeTest, AFrameRateChangeIsDebouncedThenAppliedInPlace) {
  NodeRig rig(rtspOverTcp());
  ASSERT_TRUE(rig.feedUntilRtspRuns());
  const auto server = rig.node->activeServer();
  Receiver viewer(rtspClient(rig.rtspPort()));
  ASSERT_TRUE(viewer.waitFor({"video"}, 5)) << viewer.error();
  EXPECT_EQ(server->getActiveFormat().fps, 30);
  rig.setFeedFps(25);
  // Confirmed over three one-second windows, then held for the 1.5 s debounce before it applies.
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return server->getActiveFormat().fps == 25; }));
  // (A slowed-down feeder can itself look like 25 fps before the switch.)
  if (!streaming_test::kSanitizedBuild) {
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - changed)
                  .count(),
              1500);
  }
  EXPECT_TRUE(rig.node->activeServer() == server) << "restarted instead of changed in place";
  const int before = viewer.count("video");
  EXPECT_TRUE(viewer.waitFor({"video"}, before + 10)) << "the viewer stalled";
}

// Late and early pictures are no change of rate: read from single intervals, runs of late ones
// changed the stream's caps every few seconds, and each change rebuilt the encoder.
TEST(StreamServerNodeTest, JitteredPicturesKeepTheFrameRateAndTheEncoder) {
  NodeRig rig(rtspOverTcp());
  rig.jitter = true;
  ASSERT_TRUE(rig.feedUntilRtspRuns());
  const auto server = rig.node->activeServer();
  Receiver viewer(rtspClient(rig.rtspPort()));
  ASSERT_TRUE(viewer.waitFor({"video"}, 5)) << viewer.error();
  EXPECT_EQ(server->getActiveFormat().fps, 30);
  // Eight seconds of jitter: five times the confirmation and debounce of a real change.
  EXPECT_FALSE(waitUntil([&] { return server->getActiveFormat().fps != 30; }, 8s))
      << "the rate changed to " << server->getActiveFormat().fps;
  EXPECT_TRUE(rig.node->activeServer() == server) << "the server was restarted";
}

// The test card and the camera have rates of their own: when the card gives way to the camera,
// the stream takes the camera's rate from its first two seconds of pictures, in place. Read on
// from the card's pictures it took three more windows and a debounce (4.5 s, 135 pictures at
// 30 fps), and the stream ran at the card's rate meanwhile.
TEST(StreamServerNodeTest, TheCamerasRateReplacesTheTestCardsWithinTwoSecondsOfItsPictures) {
  NodeRig rig(rtspOverTcp());
  rig.testCard = true;
  rig.feed(320, 240, 25);
  ASSERT_TRUE(waitUntil([&] { return rig.rtspPort() > 0; }));
  Receiver viewer(rtspClient(rig.rtspPort()));
  ASSERT_TRUE(viewer.waitFor({"video"}, 5)) << viewer.error();
  const auto server = rig.node->activeServer();
  ASSERT_TRUE(waitUntil([&] { return server->getActiveFormat().fps == 25; }))
      << "the card's rate was never taken: " << server->getActiveFormat().fps;
  const int cardPictures = rig.published.load();
  rig.testCard = false;
  rig.setFeedFps(30);
  ASSERT_TRUE(waitUntil([&] { return server->getActiveFormat().fps == 30; }));
  const int cameraPictures = rig.published.load() - cardPictures;
  // Two seconds of pictures and the executor's lag on a loaded machine.
  EXPECT_LT(cameraPictures, 100) << "the camera's rate came after " << cameraPictures
                                 << " pictures";
  EXPECT_TRUE(rig.node->activeServer() == server) << "the server was rebuilt for a rate";
  const int before = viewer.count("video");
  EXPECT_TRUE(viewer.waitFor({"video"}, before + 10)) << "the viewer stalled";
}

TEST(StreamServerNodeTest, AStartThatKeepsFailingBacksOffThenGivesUpUntilTheNextChange) {
  int busy = 0;
  const int blocker = holdTcpPort(busy);
  ASSERT_GE(blocker, 0);

  NodeRig rig({rclcpp::Parameter("protocol", "http"), rclcpp::Parameter("port", busy)});
  // Attempt n fails n - 1 back-off delays after the first: 300, 600, 1200, 2400, 4800 ms;
  // the sixth failure gives up.
  const int kBackOffMs[] = {300, 600, 1200, 2400, 4800};
  // Each failure is known to lie between the read before the one that saw it and the end of
  // that read: on a loaded machine this thread sees one late and the next on time, and the
  // gap between the sightings alone (2376 ms for 2400) is not the node's.
  using Clock = std::chrono::steady_clock;
  struct Window {
    Clock::time_point notBefore, notAfter;
  };
  std::vector<Window> failures;
  const auto deadline = Clock::now() + 20s;
  int seen = 0;
  auto previousRead = Clock::now();
  while (seen < 6 && Clock::now() < deadline) {
    const auto before = Clock::now();
    const int count = rig.node->restartFailureCount();
    const auto after = Clock::now();
    for (; seen < count; ++seen) failures.push_back({previousRead, after});
    previousRead = before;
    std::this_thread::sleep_for(5ms);  // polling: the count has no event to wait on
  }
  ASSERT_EQ(failures.size(), 6u);
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  for (size_t i = 1; i < failures.size(); ++i) {
    // The longest and the shortest gap the sightings allow.
    EXPECT_GE(ms(failures[i].notAfter - failures[i - 1].notBefore), kBackOffMs[i - 1] - 20)
        << "attempt " << i + 1;
    EXPECT_LT(ms(failures[i].notBefore - failures[i - 1].notAfter), kBackOffMs[i - 1] + 1000)
        << "attempt " << i + 1;
  }
  // Given up: no further attempt, nothing scheduled, nothing streams, even once the port frees.
  ::close(blocker);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rig.node->restartFailureCount(), 6);
  EXPECT_FALSE(rig.node->restartInProgress());
  EXPECT_EQ(rig.node->activeServer(), nullptr);
  // A new change that restarts asks again, with a fresh count.
  ASSERT_TRUE(rig.set(rclcpp::Parameter("video_path", "live")).successful);
  ASSERT_TRUE(waitUntil([&] { return rig.node->activeServer() != nullptr; }));
  EXPECT_EQ(rig.node->restartFailureCount(), 0);
}

namespace {
int widthOf(const Receiver& r) {
  GstCaps* caps = r.lastCaps("video");
  if (!caps) return 0;
  int width = 0;
  gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
  gst_caps_unref(caps);
  return width;
}
}  // namespace

// The source switches to pictures of another size (the test card replaced by the camera) and
// the stream is rebuilt for it. Clients connecting around the rebuild are answered or turned
// away at once, never accepted and then left unanswered (players would wait out their own
// time-out, 20 s and more, before trying again); a viewer connecting after it sees the new size.
TEST(StreamServerNodeTest, ClientsConnectingAroundASizeChangeAreNeverLeftHanging) {
  int port = 0;
  ::close(holdTcpPort(port));  // a fixed port, so that clients find the rebuilt server
  NodeRig rig({rclcpp::Parameter("protocol", "rtsp"), rclcpp::Parameter("port", port),
               rclcpp::Parameter("rtsp_transport", "tcp")});
  rig.feed(640, 360, 30);
  ASSERT_TRUE(waitUntil([&] { return rig.rtspPort() == port; }));
  {
    Receiver viewer(rtspClient(port));
    ASSERT_TRUE(viewer.waitFor({"video"}, 5)) << viewer.error();
    EXPECT_EQ(widthOf(viewer), 640);
    rig.setFeedSize(320, 180);
    // A connection every 10 ms for 1 s: over the 300 ms the new size is held and the rebuild.
    std::vector<std::future<int64_t>> attempts;
    for (int i = 0; i < 100; ++i) {
      attempts.push_back(std::async(std::launch::async, [port, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * i));
        RtspSocketClient client(port);
        const auto start = std::chrono::steady_clock::now();
        if (client.connected()) client.request("OPTIONS", client.url());
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
      }));
    }
    int hanging = 0;
    for (auto& attempt : attempts) {
      if (attempt.get() >= 2500) ++hanging;  // the client's 3 s receive time-out ran out
    }
    EXPECT_EQ(hanging, 0) << "connections accepted and never answered";
  }
  Receiver late(rtspClient(port));
  ASSERT_TRUE(late.waitFor({"video"}, 5)) << late.error();
  EXPECT_EQ(widthOf(late), 320);
}

// The same rebuild seen by players (DESCRIBE, SETUP, PLAY): while the new size is held back no
// picture reaches the server, so a player arriving then waits for a stream that cannot start.
// Each player gets pictures, or is turned away at once and gets them on its second try.
TEST(StreamServerNodeTest, PlayersConnectingAroundASizeChangeGetPicturesOrAPromptRefusal) {
  int port = 0;
  ::close(holdTcpPort(port));
  NodeRig rig({rclcpp::Parameter("protocol", "rtsp"), rclcpp::Parameter("port", port),
               rclcpp::Parameter("rtsp_transport", "tcp")});
  rig.feed(640, 360, 30);
  ASSERT_TRUE(waitUntil([&] { return rig.rtspPort() == port; }));
  rig.setFeedSize(320, 180);
  const int offsetsMs[] = {0, 100, 200, 300, 450};
  std::vector<std::future<std::string>> players;
  for (const int offset : offsetsMs) {
    players.push_back(std::async(std::launch::async, [port, offset] {
      std::this_thread::sleep_for(std::chrono::milliseconds(offset));
      return streaming_test::viewerOutcome(rtspClient(port));
    }));
  }
  for (size_t i = 0; i < players.size(); ++i) {
    EXPECT_EQ(players[i].get(), "pictures")
        << "connected " << offsetsMs[i] << " ms after the size changed";
  }
}

namespace {

int freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : -1;
}

}  // namespace

// Each picture goes out with the KLV packet built for it, whatever the order in which pictures
// and packets reach the node: the packet names its picture's capture stamp. The MPEG-TS stream
// carries both on one clock, so a receiver pairs them by presentation time.
TEST(StreamServerNodeTest, EachPictureIsSentWithTheKlvPacketBuiltForIt) {
  const int port = freeUdpPort();
  ASSERT_GT(port, 0);
  NodeRig rig({rclcpp::Parameter("protocol", "udp"), rclcpp::Parameter("mode", "unicast"),
               rclcpp::Parameter("address", "127.0.0.1"), rclcpp::Parameter("port", port)});
  auto klvOut = rig.helper->create_publisher<std_msgs::msg::ByteMultiArray>(
      "klv", rclcpp::QoS(rclcpp::KeepLast(32)).reliable());
  // The stream's own time stamps, as a KLV decoder reads them: without ignore-pcr the demuxer
  // maps them through the arrival times of the clock references, and on a loaded machine one
  // late datagram moves the pictures and packets after it by tens of milliseconds, each stream
  // at its own point.
  Receiver client("udpsrc address=127.0.0.1 port=" + std::to_string(port) +
                  " caps=video/mpegts,systemstream=true,packetsize=188 ! tsdemux name=d "
                  "ignore-pcr=true "
                  "d. ! video/x-h264 ! h264parse ! avdec_h264 ! videoconvert "
                  "! video/x-raw,format=GRAY8 ! appsink name=video sync=false async=false "
                  "d. ! meta/x-klv ! appsink name=klv sync=false async=false");
  ASSERT_TRUE(client.ok());

  // 25 pictures per phase, at 30 fps; the server starts and settles during the first two.
  enum Phase {
    kWarmUp,
    kSettle,
    kBefore,
    kAfter,
    kBehind,
    kAhead,
    kDroppedPicture,
    kLostPacket,
    kInterleaved,
    kUnstamped,
    kPhases
  };
  constexpr int kPerPhase = 25;
  constexpr int kPictures = kPhases * kPerPhase;  // within the picture's eight-bit index
  constexpr uint32_t kWidth = 320, kHeight = 240;
  constexpr int64_t kPeriodNs = 33333333;
  const uint64_t base = static_cast<uint64_t>(server_streaming::steadyNowNs());
  auto stampOf = [&](int i) { return base + static_cast<uint64_t>(i) * kPeriodNs; };
  std::set<int> packetsSent;
  std::map<int, int64_t> packetAt, pictureAt;  // when each was published
  auto packet = [&](int i, bool stamped) {
    if (i >= kPictures || !packetsSent.insert(i).second) return;
    packetAt[i] = server_streaming::steadyNowNs();
    const std::vector<uint8_t> bytes = streaming_test::indexedKlv(i);
    std_msgs::msg::ByteMultiArray m;
    std_msgs::msg::MultiArrayDimension d;
    d.label = "packet";
    d.size = static_cast<uint32_t>(bytes.size());
    d.stride = 1;
    m.layout.dim.push_back(d);
    if (stamped) node_utility::setKlvPictureStamp(m, stampOf(i));
    m.data = bytes;
    klvOut->publish(m);
  };
  std::deque<std::shared_ptr<vision::VisionPicture>> keep;
  auto picture = [&](int i) {
    auto p = streaming_test::indexedPicture(kWidth, kHeight, i, stampOf(i));
    std_msgs::msg::UInt64 id;
    id.data = vision::VisionPictureRegistry::instance(kNamespace).add(p);
    keep.push_back(p);
    if (keep.size() > 16) keep.pop_front();
    pictureAt[i] = server_streaming::steadyNowNs();
    rig.pictures->publish(id);
  };
  // What the picture's packet should be: its index, or -1 for the filler.
  std::map<int, int> expected;
  for (int i = 0; i < kPictures; ++i) {
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(stampOf(i))));
    const Phase phase = static_cast<Phase>(i / kPerPhase);
    expected[i] = i;
    switch (phase) {
      case kWarmUp:
      case kSettle:
      case kBefore:
        packet(i, true);
        std::this_thread::sleep_for(3ms);
        picture(i);
        break;
      case kAfter:  // the KLV node is late: its packet follows the picture
        picture(i);
        std::this_thread::sleep_for(8ms);
        packet(i, true);
        break;
      case kBehind:  // the KLV node waits for detections: its packets three pictures behind
        picture(i);
        std::this_thread::sleep_for(3ms);
        if (i - 3 >= kBehind * kPerPhase) packet(i - 3, true);
        // The last three packets never come; the next phase's packets pass them.
        if (i % kPerPhase >= kPerPhase - 3) expected[i] = -1;
        break;
      case kAhead:  // the picture is late (the render node): packets three frames ahead
        for (int k = i; k <= i + 3; ++k) packet(k, true);
        picture(i);
        break;
      case kDroppedPicture:  // every fifth picture never arrives, its packet does
        packet(i, true);
        if (i % 5 == 0) {
          expected.erase(i);
        } else {
          std::this_thread::sleep_for(3ms);
          picture(i);
        }
        break;
      case kLostPacket:  // every fifth packet never arrives: that picture gets the filler
        picture(i);
        if (i % 5 == 0) {
          expected[i] = -1;
        } else {
          std::this_thread::sleep_for(8ms);
          packet(i, true);
        }
        break;
      case kInterleaved:
        if (i % 2 == 0) packet(i, true);
        picture(i);
        std::this_thread::sleep_for(5ms);
        packet(i, true);
        break;
      case kUnstamped:  // a producer that names no picture: paired in arrival order
        expected[i] = -2;
        packet(i, false);
        std::this_thread::sleep_for(10ms);
        picture(i);
        break;
      case kPhases:
        break;
    }
  }
  ASSERT_TRUE(waitUntil([&] { return client.count("video") > 0; })) << client.error();
  std::this_thread::sleep_for(500ms);

  std::map<uint64_t, int> klvByTime;  // presentation time -> index named (-1: the filler)
  for (const auto& k : client.history("klv")) klvByTime[k.pts] = streaming_test::klvIndex(k.head);
  std::map<int, int> pairedPerPhase;
  std::set<int> unstampedTaken;
  // A picture waits for its packet for at most 500 ms, and the node's KLV subscription keeps
  // 10 packets: when this thread published the packet, or the node sent the picture, a quarter
  // of a second or more late (a stall of the loaded machine), the filler is a fair outcome.
  constexpr int64_t kStallNs = 250000000;
  const auto stalled = [&](int index, int64_t arrivalNs) {
    const auto sent = packetAt.find(index);
    return (sent != packetAt.end() && sent->second - pictureAt[index] >= kStallNs) ||
           arrivalNs - pictureAt[index] >= kStallNs;
  };
  int excused = 0;
  for (const auto& v : client.history("video")) {
    // Only cleanly decoded pictures: every stripe plainly light or dark.
    bool clean = v.head.size() >= kWidth;
    for (int bit = 0; clean && bit < 8; ++bit) {
      const uint8_t y = v.head[static_cast<size_t>(bit) * kWidth / 8 + kWidth / 16];
      clean = y < 60 || y > 190;
    }
    const int index = clean ? streaming_test::pictureIndex(v.head, kWidth) : -1;
    if (index < kBefore * kPerPhase) continue;  // the server starts and settles on those
    const auto want = expected.find(index);
    ASSERT_NE(want, expected.end()) << "picture " << index << " was never published";
    // One clock for both streams: equal times but for the 90 kHz rounding.
    auto it = klvByTime.lower_bound(v.pts > 2000000 ? v.pts - 2000000 : 0);
    ASSERT_TRUE(it != klvByTime.end() && it->first <= v.pts + 2000000)
        << "no KLV packet with picture " << index;
    if (want->second == -2) {
      // Arrival order, as before stamps existed: a picture takes the oldest queued packet, its
      // own or, once a picture overtook its packet, the previous one's; the filler when none
      // is queued (it overtook its packet with nothing older left). Which picture overtakes
      // its packet depends on the machine's load; each packet goes out once, none ahead.
      EXPECT_TRUE(it->second == index || it->second == index - 1 || it->second == -1)
          << "picture " << index << " took " << it->second;
      if (it->second >= 0) {
        EXPECT_TRUE(unstampedTaken.insert(it->second).second)
            << "packet " << it->second << " twice";
      }
    } else if (it->second == -1 && want->second >= 0 && stalled(index, v.arrivalNs)) {
      ++excused;
    } else {
      EXPECT_EQ(it->second, want->second) << "picture " << index;
    }
    ++pairedPerPhase[index / kPerPhase];
  }
  if (excused != 0) std::printf("%d picture(s) sent with the filler during a stall\n", excused);
  for (int phase = kBefore; phase < kPhases; ++phase) {
    EXPECT_GE(pairedPerPhase[phase], kPerPhase / 2) << "phase " << phase << " barely received";
  }
  // Every picture sent went out with one KLV packet, and what could not be paired is counted:
  // at least the eight packets that never came (missed when the picture waited for them,
  // filler when it reached the node after the packets that passed them) and the five whose
  // picture never came.
  const StreamServerNode::KlvCounts counts = rig.node->klvCounts();
  EXPECT_EQ(counts.paired + counts.missed + counts.filler, rig.node->framesPushed());
  EXPECT_GE(counts.missed + counts.filler, 8u);
  EXPECT_GE(counts.stale, 5u);
}

// A setting that cannot serve, from a parameter set or the endpoint service, is refused with its
// reason; the stream goes on on its port and the user file does not change. Another streaming
// node (camera 1) holds a port of its own; a test socket holds a busy one.
TEST(StreamServerNodeTest, ASettingThatDoesNotServeIsRefusedWithItsReasonAndNothingIsStored) {
  const int port = freeTcpPort();
  NodeRig rig({rclcpp::Parameter("protocol", "rtsp"), rclcpp::Parameter("port", port),
               rclcpp::Parameter("rtsp_transport", "tcp")});
  ASSERT_TRUE(rig.feedUntilRtspRuns());
  ASSERT_TRUE(waitUntil([&] { return describes(port); }));
  // Camera 1 sends over UDP to its port: nothing listens on it here, yet it is its port.
  const int peerPort = freeTcpPort();
  auto peer = NodeRig::makeNode(
      {rclcpp::Parameter("protocol", "udp"), rclcpp::Parameter("address", "127.0.0.1"),
       rclcpp::Parameter("port", peerPort)},
      "", "/streamtest1");
  rig.executor.add_node(peer->get_node_base_interface());
  ASSERT_TRUE(waitUntil([&] { return !rig.node->peerPortError(peerPort).empty(); }));
  int busy = 0;
  const int blocker = holdTcpPort(busy);
  ASSERT_GE(blocker, 0);
  // A change that serves, stored once it does: the file as it stands after it.
  ASSERT_TRUE(rig.set(rclcpp::Parameter("bitrate", 3000000)).successful);
  const std::string stored = fileText(NodeRig::kUserFile);
  ASSERT_NE(stored.find("3000000"), std::string::npos) << stored;

  struct Case {
    rclcpp::Parameter parameter;
    std::string reason;
  };
  const Case cases[] = {
      {rclcpp::Parameter("port", peerPort),
       "port " + std::to_string(peerPort) + " is the stream port of /streamtest1/server_streaming"},
      {rclcpp::Parameter("port", busy), "port " + std::to_string(busy) + " is in use"},
      {rclcpp::Parameter("codec", "av1"), "codec 'av1' cannot be encoded here"},
      {rclcpp::Parameter("address", "10.0.0.300"), "address '10.0.0.300' is no client rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto result = rig.set(c.parameter);
    EXPECT_FALSE(result.successful);
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
    EXPECT_EQ(rig.node->get_parameter("port").as_int(), port);
    EXPECT_EQ(rig.node->get_parameter("codec").as_string(), "h264");
    EXPECT_EQ(rig.node->get_parameter("address").as_string(), "0.0.0.0");
    EXPECT_TRUE(waitUntil([&] { return describes(port); })) << "the stream did not come back";
    EXPECT_EQ(fileText(NodeRig::kUserFile), stored);
  }
  // The endpoint service (what ground control and MAVLink use) answers the same, and a request
  // is refused whole: the path it also asked for is not taken either.
  SetStreamingEndpoint::Request endpoint;
  endpoint.port = busy;
  endpoint.mtu = -1;
  endpoint.path = "live";
  const auto answer = rig.call<SetStreamingEndpoint>("set_streaming_endpoint", endpoint);
  EXPECT_FALSE(answer.success);
  EXPECT_NE(answer.message.find("is in use"), std::string::npos) << answer.message;
  EXPECT_EQ(rig.node->get_parameter("video_path").as_string(), "/video");
  EXPECT_TRUE(waitUntil([&] { return describes(port); }));
  EXPECT_EQ(fileText(NodeRig::kUserFile), stored);

  // Once the port is free, the same change serves: applied, then stored.
  ::close(blocker);
  const auto moved = rig.call<SetStreamingEndpoint>("set_streaming_endpoint", endpoint);
  EXPECT_TRUE(moved.success) << moved.message;
  EXPECT_EQ(rig.rtspPort(), busy);
  EXPECT_TRUE(waitUntil([&] {
    RtspSocketClient client(busy);
    return client.connected() &&
           client.request("DESCRIBE", client.url("/live"), "Accept: application/sdp\r\n")
                   .rfind("RTSP/1.0 200", 0) == 0;
  }));
  const std::string after = fileText(NodeRig::kUserFile);
  EXPECT_NE(after.find("\"port\": " + std::to_string(busy)), std::string::npos) << after;
  rig.executor.remove_node(peer->get_node_base_interface());
}

// At start, stored settings that do not serve give way to the last that did, each with a line
// naming the setting and the file: a codec without an encoder here at once, a port another
// program took since at the first failed start.
TEST(StreamServerNodeTest, StoredSettingsThatDoNotServeAtStartFallBackToTheLastThatServed) {
  const int port = freeTcpPort();
  const std::vector<rclcpp::Parameter> overrides = {rclcpp::Parameter("protocol", "rtsp"),
                                                    rclcpp::Parameter("rtsp_transport", "tcp")};
  NodeRig rig(overrides, "{\"port\": " + std::to_string(port) + ", \"codec\": \"h264\"}");
  ASSERT_TRUE(rig.feedUntilRtspRuns());
  EXPECT_EQ(rig.rtspPort(), port);
  int busy = 0;
  const int blocker = holdTcpPort(busy);
  ASSERT_GE(blocker, 0);
  payload_test::LogRecorder log;
  rig.reopen(overrides, "{\"port\": " + std::to_string(busy) + ", \"codec\": \"av1\"}");
  rig.feed(320, 240, 30);
  EXPECT_TRUE(waitUntil([&] { return rig.rtspPort() == port && describes(port); }))
      << "bound " << rig.rtspPort();
  EXPECT_EQ(rig.node->get_parameter("codec").as_string(), "h264");
  EXPECT_EQ(rig.node->get_parameter("port").as_int(), port);
  const std::string file = NodeRig::kUserFile;
  EXPECT_TRUE(log.has("codec 'av1' (from " + file + ") does not serve")) << "no codec line";
  EXPECT_TRUE(log.has("port " + std::to_string(busy) + " (from " + file + ") does not serve"))
      << "no port line";
  EXPECT_TRUE(log.has("falling back to " + std::to_string(port))) << "no port fallback line";
  ::close(blocker);
}

// A port stored before ports were checked that is camera 1's own: camera 0 started first used
// to take it and keep camera 1 down. Once camera 0 learns it is camera 1's port, it gives way to
// the port of its installation's file.
TEST(StreamServerNodeTest, AStoredPortThatIsAnotherCamerasGivesWayAtStart) {
  NodeRig rig({rclcpp::Parameter("protocol", "http"), rclcpp::Parameter("port", 0)});
  const int peerPort = freeTcpPort();
  auto peer = NodeRig::makeNode(
      {rclcpp::Parameter("protocol", "udp"), rclcpp::Parameter("address", "127.0.0.1"),
       rclcpp::Parameter("port", peerPort)},
      "", "/streamtest1");
  rig.executor.add_node(peer->get_node_base_interface());
  const int own = freeTcpPort();
  std::filesystem::create_directories("systemConfig/local");
  std::ofstream("systemConfig/local/streamtest_server_streaming.json")
      << "{\"port\": " << own << "}";
  // No start of this camera recorded as served: the installation's port is what it falls back to.
  std::filesystem::remove("systemConfig/user/streamtest_server_streaming.served.json");
  payload_test::LogRecorder log;
  const std::vector<rclcpp::Parameter> rtsp = {rclcpp::Parameter("protocol", "rtsp"),
                                               rclcpp::Parameter("rtsp_transport", "tcp"),
                                               rclcpp::Parameter("codec", "h264")};
  rig.reopen(rtsp, "{\"port\": " + std::to_string(peerPort) + "}");
  rig.feed(320, 240, 30);
  EXPECT_TRUE(waitUntil([&] { return rig.rtspPort() == own && describes(own); }))
      << "bound " << rig.rtspPort();
  EXPECT_EQ(rig.node->get_parameter("port").as_int(), own);
  EXPECT_TRUE(log.has("port " + std::to_string(peerPort) + " (from " + NodeRig::kUserFile +
                      ") does not serve: port " + std::to_string(peerPort) +
                      " is the stream port of /streamtest1/server_streaming already"));
  rig.executor.remove_node(peer->get_node_base_interface());
}
