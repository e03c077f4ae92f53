// The streaming mirror and the streaming commands against real streaming servers: StreamServerNode
// components named "RtspServer" in "/camera0" and "/camera1" (loaded through the ament index, on
// ephemeral ports), a recorder-like node beside camera 0's server, and the ground control node,
// all in one process. Every service request is logged by the transport.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "RequestLogTest.hpp"
#include "StreamingNames.hpp"
#include "rcl_interfaces/srv/get_parameters.hpp"
#include "rcl_interfaces/srv/list_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters_atomically.hpp"
#include "rclcpp_components/component_loader.hpp"
#include "server_streaming/srv/set_streaming_encoder.hpp"
#include "server_streaming/srv/set_streaming_endpoint.hpp"
#include "server_streaming/srv/set_streaming_intervals.hpp"

namespace gc_test {
namespace {

using rcl_interfaces::msg::ParameterValue;
using rcl_interfaces::srv::GetParameters;
using rcl_interfaces::srv::ListParameters;
using rcl_interfaces::srv::SetParameters;
using rcl_interfaces::srv::SetParametersAtomically;
using server_streaming::srv::SetStreamingEncoder;
using server_streaming::srv::SetStreamingEndpoint;
using server_streaming::srv::SetStreamingIntervals;

// 6 text settings and 22 integer ones, the sizes that the test of the name tables checks.
constexpr int kAllSettings = 28;
constexpr auto kWatchDelay = 100ms;
// Generous bounds for a loaded 2-core machine; the cases end as soon as their condition holds.
constexpr auto kMirrorBound = payload_test::kDefaultWait;
constexpr auto kAnswerBound = payload_test::kDefaultWait;

// A server node whose executor is stuck in a callback until released: its parameter services
// exist but answer nothing meanwhile.
class StuckServer {
 public:
  // The node takes the name and namespace of a real server, so its parameter services are found
  // under the names the app asks for. Requests are accepted by the transport and wait while the
  // timer callback holds the single executor thread.
  explicit StuckServer(const std::string& ns)
      : node_(std::make_shared<rclcpp::Node>("RtspServer", ns)) {
    node_->declare_parameter("bitrate", 4000000);
    blocker_ = node_->create_wall_timer(1ms, [this] {
      // Cancelled first, the timer blocks once. Otherwise it would go on firing every millisecond
      // after the release.
      blocker_->cancel();
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate also covers a release that comes before the wait begins: released_ is then
      // already true and the wait returns at once. The 60 s limit keeps a test that never releases
      // from hanging forever.
      cv_.wait_for(lock, 60s, [this] { return released_; });
    });
    executor_.add_node(node_);
    // The thread starts in the constructor body, when all members exist. The callback it runs uses
    // mutex_, cv_ and released_, which are declared after thread_.
    thread_ = std::thread([this] { executor_.spin(); });
  }
  // The order matters: cancel does not interrupt a running callback, so without the release first,
  // join could wait for the rest of the 60 s.
  ~StuckServer() {
    release();
    executor_.cancel();
    thread_.join();
  }
  // May be called more than once: tests release early to let the held answers out, and the
  // destructor releases again.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<rclcpp::Node> node_;
  rclcpp::TimerBase::SharedPtr blocker_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Tests watch the app from two sides. What it publishes is read from the status messages, item
// 0x90 for camera 0 and 0x91 for camera 1, and what it asks of the servers is read from the
// transport's request log. mirrored() looks at the state in between, the app's own copy of the
// settings.
class StreamingTest : public RequestLogTest {
 protected:
  void SetUp() override {
    RequestLogTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it has to be checked
    // for here before going on.
    if (HasFatalFailure()) return;
    loader_ = std::make_unique<rclcpp_components::container::ComponentLoader>();
  }

  void TearDown() override {
    // The executor goes first so that nothing is spun while the nodes are taken down. The loader,
    // through which the server components were made, outlasts the app, and the base fixture is
    // torn down last.
    executor_.reset();
    app_.reset();
    // The base's pointer and this one are both dropped, so that neither keeps the node alive past
    // this point.
    app.reset();
    loader_.reset();
    RequestLogTest::TearDown();
  }

  void loadServer(const std::string& ns) {
    rclcpp_components::container::ComponentRequest request;
    request.package = "server_streaming";
    request.plugin = "StreamServerNode";
    // For "/camera0" these arguments give the node /camera0/RtspServer. Port 0 lets two servers
    // run in one process without competing for a port.
    request.ros_arguments = {"-r", "__node:=RtspServer", "-r", "__ns:=" + ns, "-p", "port:=0"};
    auto wrapper = loader_->load(request);
    executor_->add_node(wrapper.get_node_base_interface());
  }

  // Both servers and camera 0's recorder, then the node; returns once both cameras' 28 settings
  // arrived.
  void startMirrored(GroundControlApp::Seams seams = streamingSeams()) {
    // The servers and the recorder exist before the app, so its first fetch can find them. The
    // ASSERTs below return from this helper alone; they mark the test as failed but do not stop
    // the calling test body.
    loadServer("/camera0");
    loadServer("/camera1");
    recorder_ = std::make_shared<rclcpp::Node>("Recorder", "/camera0");
    // The recorder's values differ from those the server reports, such as 123 against 4000000 for
    // the bitrate, so a value taken from the wrong node shows up.
    recorder_->declare_parameter("codec", std::string("h264"));
    recorder_->declare_parameter("bitrate", 123);
    recorder_->declare_parameter("preset_level", 7);
    addNode(recorder_);
    app = start({}, std::move(seams));
    ASSERT_TRUE(spinUntil(
        [&] {
          return settings(0x90).size() == kAllSettings && settings(0x91).size() == kAllSettings;
        },
        kMirrorBound))
        << settings(0x90).size() << " and " << settings(0x91).size() << " settings";
    // Port 0 asks for a free port: once each server listens, the port it bound is reported.
    ASSERT_TRUE(
        spinUntil([&] { return reportedPort(0x90) > 0 && reportedPort(0x91) > 0; }, kMirrorBound))
        << dump();
  }

  int64_t reportedPort(int item) {
    // -1 stands for a port not yet reported. The test for a port above 0 thus rejects both that
    // and the 0 that was asked for before the server had bound a port.
    const auto all = settings(item);
    const auto port = all.find("port");
    return port == all.end() ? -1 : port->second.integer_value;
  }

  static GroundControlApp::Seams streamingSeams() {
    GroundControlApp::Seams seams = cannedSeams();
    seams.streamingWatchDelay = kWatchDelay;
    return seams;
  }

  // The last value of each key of one item.
  std::map<std::string, ParameterValue> settings(int item) {
    std::map<std::string, ParameterValue> last;
    // Later messages overwrite earlier ones, so a repeated value does not show here. Tests that
    // care about repeats use valuesOf or streamingCount.
    for (const auto& m : values(item)) last[m.key] = m.value;
    return last;
  }
  // Keeps every value received since the last clearValues, in order and with repeats, which is
  // what shows a setting that was sent twice.
  std::vector<ParameterValue> valuesOf(int item, const std::string& key) {
    std::vector<ParameterValue> out;
    for (const auto& m : values(item)) {
      if (m.key == key) out.push_back(m.value);
    }
    return out;
  }
  bool published(int item, const std::string& key, int64_t v) {
    for (const auto& value : valuesOf(item, key)) {
      // The type is checked as well because a ParameterValue carries a field for each type. A text
      // value has integer_value 0 and would otherwise pass for the integer 0.
      if (value.type == ParameterType::PARAMETER_INTEGER && value.integer_value == v) return true;
    }
    return false;
  }
  bool published(int item, const std::string& key, const std::string& v) {
    for (const auto& value : valuesOf(item, key)) {
      if (value.type == ParameterType::PARAMETER_STRING && value.string_value == v) return true;
    }
    return false;
  }

  // Streaming values of both cameras (the recording ticker talks too).
  size_t streamingCount() { return values(0x90).size() + values(0x91).size(); }
  // Text for failure messages: one line for each streaming value, such as "144 mtu=1400", since
  // the item number is printed in decimal.
  std::string dump() {
    std::string out;
    for (const auto& m : values()) {
      if (m.message_id != 0x90 && m.message_id != 0x91) continue;
      out += std::to_string(m.message_id) + " " + m.key + "=" +
             (m.value.type == ParameterType::PARAMETER_STRING
                  ? m.value.string_value
                  : std::to_string(m.value.integer_value)) +
             "\n";
    }
    return out;
  }

  // Counted from the request log and not from answers, so requests that a stuck server never
  // answered count too.
  size_t lists(const std::string& ns) { return log_->count(ns + "/RtspServer/list_parameters"); }
  // Reads of several names: the mirror's own (the followed parameters are read one by one).
  size_t mirrorReads(const std::string& ns) {
    size_t n = 0;
    for (const auto& r : log_->requests(ns + "/RtspServer/get_parameters")) {
      if (requestOf<GetParameters::Request>(r)->names.size() > 1) ++n;
    }
    return n;
  }
  std::optional<SwAny> mirrored(int camId, const std::string& name) {
    // The app changes this map under the same mutex. The value is copied out before the lock ends,
    // and find is used so that looking does not add an empty entry. Names are the canonical ones,
    // such as "presetLevel".
    std::lock_guard<std::mutex> lock(app->streamingMutex);
    const auto cam = app->streamingParams.find(camId);
    if (cam == app->streamingParams.end()) return std::nullopt;
    const auto found = cam->second.find(name);
    if (found == cam->second.end()) return std::nullopt;
    return found->second;
  }

  // Sets parameters of another node from the station, waiting for the answer.
  std::vector<rcl_interfaces::msg::SetParametersResult> setRemote(
      const std::string& node, const std::vector<rclcpp::Parameter>& params) {
    auto client = std::make_shared<rclcpp::AsyncParametersClient>(station_, node);
    EXPECT_TRUE(client->wait_for_service(payload_test::kDefaultWait));
    auto future = client->set_parameters(params);
    // The answer arrives through spinning, so the future is polled with a zero wait between spins.
    // A blocking get() at this point would stop the very work it waits for.
    EXPECT_TRUE(
        spinUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, kAnswerBound));
    return future.get();
  }

  std::unique_ptr<rclcpp_components::container::ComponentLoader> loader_;
  std::shared_ptr<rclcpp::Node> recorder_;
  std::shared_ptr<ProbeApp> app;
};

TEST(StreamingNames, TablesAndNormalisation) {
  using namespace ground_control;
  EXPECT_EQ(kStreamingSettings.size(), 28u);
  EXPECT_EQ(kStreamingStringParams.size(), 6u);
  EXPECT_EQ(kStreamingIntParams.size(), 22u);
  // 20 of the 28 settings have a server name that differs from the canonical one. The other 8 are
  // the same on both sides and need no entry.
  EXPECT_EQ(kStreamingParamAliasToCanonical.size(), 20u);
  EXPECT_EQ(kStreamingParamCanonicalToServer.size(), 20u);
  const auto request = streamingRequestList();
  // 28 canonical names plus the 20 differing server names make 48. A server spelling directly
  // follows its canonical name, as "presetLevel" and "preset_level" show.
  ASSERT_EQ(request.size(), 48u);
  EXPECT_EQ(std::vector<std::string>(request.begin(), request.begin() + 6),
            (std::vector<std::string>{"protocol", "mode", "codec", "bitrate", "presetLevel",
                                      "preset_level"}));
  EXPECT_EQ(streamingServerNames().size(), 28u);

  // Both spellings lead to the canonical name. The match is exact: another case, a trailing blank
  // or an empty name gives no result.
  const std::pair<const char*, std::optional<std::string>> names[] = {
      {"preset_level", "presetLevel"},
      {"presetLevel", "presetLevel"},
      {"video_path", "videoPath"},
      {"rtsp_transport", "rtsp_transport"},
      {"codec", "codec"},
      {"PresetLevel", std::nullopt},
      {"encoder_profile ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, canonical] : names)
    EXPECT_EQ(normalizeStreamingParamName(name), canonical) << name;
  EXPECT_EQ(toServerStreamingParamName("presetLevel"), "preset_level");
  EXPECT_EQ(toServerStreamingParamName("codec"), "codec");
  // An unknown name comes back unchanged, so this function cannot be used to tell whether a
  // setting exists; normalizeStreamingParamName can.
  EXPECT_EQ(toServerStreamingParamName("unknown"), "unknown");

  // The normal form has one leading slash and no trailing one, and the empty namespace is the
  // root. Camera lookup and node names rely on it, since the same namespace may be written in
  // several ways.
  const std::pair<const char*, const char*> namespaces[] = {{"", "/"},
                                                            {"/", "/"},
                                                            {"//", "/"},
                                                            {"camera0", "/camera0"},
                                                            {"/camera0//", "/camera0"},
                                                            {"/a/b/", "/a/b"}};
  for (const auto& [ns, normal] : namespaces) EXPECT_EQ(normalizeNs(ns), normal) << ns;
  // The root needs its own case: simply joining "/" and "/RtspServer" would give two slashes.
  EXPECT_EQ(streamingServerNode("/"), "/RtspServer");
  EXPECT_EQ(streamingServerNode("camera1/"), "/camera1/RtspServer");

  // Values as stored: trimmed non-empty text, integers SwString::toInt reads.
  EXPECT_EQ(streamingValueFromText("codec", " h264 ")->get<SwString>(), "h264");
  // The setting's name decides how the text is read. For the text setting "codec", blanks are
  // trimmed and nothing remains, so there is no value to store.
  EXPECT_FALSE(streamingValueFromText("codec", "  ").has_value());
  // "mtu" is an integer setting, and the 0x prefix is read as hexadecimal: 1 * 16 + 0 = 16.
  EXPECT_EQ(streamingValueFromText("mtu", "0x10")->get<int>(), 16);
  EXPECT_FALSE(streamingValueFromText("mtu", "fast").has_value());
  EXPECT_FALSE(streamingValueFromText("unknown", "1").has_value());
}

TEST_F(StreamingTest, CameraOfANodeIsTheIndexOfItsNamespace) {
  // The camera number is the position in video_ns. "camera1/" is listed without its leading slash
  // on purpose: it must still match nodes in "/camera1".
  app =
      start({rclcpp::Parameter("video_ns", std::vector<std::string>{"/camera0", "camera1/", "/"})},
            streamingSeams());
  // The whole namespace has to match, so "/camera0/sub" does not belong to camera 0. The node's
  // own name plays no part: the Recorder in "/camera1" gives 1 too. A name without a leading slash
  // is not fully qualified and gives none.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"/camera0/RtspServer", 0},   {"/camera1/Recorder", 1},
      {"/RtspServer", 2},           {"/camera2/RtspServer", std::nullopt},
      {"RtspServer", std::nullopt}, {"/camera0/sub/RtspServer", std::nullopt}};
  for (const auto& [fqn, camId] : cases) EXPECT_EQ(app->camIdFromFqn(fqn), camId) << fqn;
}

TEST_F(StreamingTest, BothServersAreMirroredWithOneListAndOneReadEach) {
  startMirrored();
  const auto cam0 = settings(0x90);
  // Keys are the canonical names, although the server declares some of these settings under other
  // names, such as "preset_level".
  const std::pair<const char*, int64_t> ints[] = {{"bitrate", 4000000},
                                                  {"presetLevel", 1},
                                                  {"mtu", 1400},
                                                  {"tsPcrInterval", 9000},
                                                  {"audioChannels", 1}};
  for (const auto& [key, v] : ints) {
    EXPECT_EQ(cam0.at(key).type, ParameterType::PARAMETER_INTEGER) << key;
    EXPECT_EQ(cam0.at(key).integer_value, v) << key;
  }
  const std::pair<const char*, const char*> texts[] = {{"protocol", "rtsp"},
                                                       {"codec", "h265"},
                                                       {"videoPath", "/video"},
                                                       {"rtsp_transport", "udp"},
                                                       {"mode", "unicast"}};
  for (const auto& [key, v] : texts) {
    EXPECT_EQ(cam0.at(key).type, ParameterType::PARAMETER_STRING) << key;
    EXPECT_EQ(cam0.at(key).string_value, v) << key;
  }
  EXPECT_EQ(settings(0x91).at("bitrate").integer_value, 4000000);
  // The reported ports are where viewers connect.
  for (const int item : {0x90, 0x91}) {
    // A TCP connection succeeds if something listens on the port, so this tells a port really
    // bound from a number that was merely reported.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(reportedPort(item)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << item;
    ::close(fd);
  }
  // The recorder beside camera 0's server has parameters of the same names.
  EXPECT_FALSE(published(0x90, "bitrate", 123));
  // Every value received since the start is searched, not just the last one, so a recorder value
  // that was published briefly and then replaced would be found.
  EXPECT_FALSE(published(0x90, "codec", "h264"));

  for (const char* ns : {"/camera0", "/camera1"}) {
    EXPECT_EQ(lists(ns), 1u) << ns;
    EXPECT_EQ(mirrorReads(ns), 1u) << ns;
    // Only names a server declares are read: never a canonical name that differs.
    const auto serverNames = ground_control::streamingServerNames();
    // This covers the reads of single names as well as the mirror's own read of several.
    for (const auto& r : log_->requests(std::string(ns) + "/RtspServer/get_parameters")) {
      for (const auto& name : requestOf<GetParameters::Request>(r)->names) {
        EXPECT_NE(std::find(serverNames.begin(), serverNames.end(), name), serverNames.end())
            << name;
      }
    }
  }
  // A complete camera is not asked again.
  spinFor(1s);
  // The extra second is ten times kWatchDelay, enough for a repeated fetch to show in the log.
  EXPECT_EQ(lists("/camera0"), 1u);
  EXPECT_EQ(lists("/camera1"), 1u);
}

TEST_F(StreamingTest, RecorderChangesAreNotMirrored) {
  startMirrored();
  // Drops the values of the initial mirroring, so that whatever arrives from here on was caused by
  // the change.
  clearValues();
  for (const auto& result :
       setRemote("/camera0/Recorder",
                 {rclcpp::Parameter("codec", std::string("mjpeg")),
                  rclcpp::Parameter("bitrate", 999), rclcpp::Parameter("preset_level", 5)})) {
    EXPECT_TRUE(result.successful);
  }
  // That something does not arrive can be shown only by spinning for a while. The time is fixed
  // because there is no condition to wait for.
  spinFor(1500ms);
  EXPECT_EQ(values(0x90).size(), 0u);
  // The app's own copy is checked too, since a recorder value could be stored there without being
  // published.
  EXPECT_EQ(mirrored(0, "bitrate")->toInt(), 4000000);
  EXPECT_EQ(mirrored(0, "codec")->toString(), "h265");
}

TEST_F(StreamingTest, AServerChangeArrivesOnce) {
  startMirrored();
  clearValues();
  ASSERT_TRUE(
      setRemote("/camera1/RtspServer", {rclcpp::Parameter("preset_level", 3)}).front().successful);
  ASSERT_TRUE(spinUntil([&] { return published(0x91, "presetLevel", 3); }, kAnswerBound));
  // Through a status period, a rescan of the followed parameters and the event itself.
  spinFor(2500ms);
  // A change can reach the app by more than one path, so the repeats are counted: one change must
  // give one message.
  EXPECT_EQ(valuesOf(0x91, "presetLevel").size(), 1u);
  EXPECT_EQ(values(0x90).size(), 0u);
  // One value for both cameras together: the change did not make the app publish the rest of the
  // settings again.
  EXPECT_EQ(streamingCount(), 1u) << dump();
}

TEST_F(StreamingTest, ADeletionRemovesTheSettingAndFetchesIt) {
  startMirrored();
  // The event is made up by the station under the server's name. The server itself still has the
  // parameter, so the fetch that follows finds the old value again.
  auto events = station_->create_publisher<rcl_interfaces::msg::ParameterEvent>(
      "/parameter_events", rclcpp::ParameterEventsQoS());
  rcl_interfaces::msg::ParameterEvent event;
  event.node = "/camera0/RtspServer";
  event.deleted_parameters.resize(1);
  event.deleted_parameters[0].name = "mtu";
  events->publish(event);
  // The count is needed beside the value: "mtu" is still mirrored until the event is handled, so
  // the value alone would end the wait too early. 2 is the initial list plus the fetch after the
  // deletion.
  ASSERT_TRUE(spinUntil([&] { return lists("/camera0") == 2 && mirrored(0, "mtu").has_value(); },
                        kAnswerBound));
  const auto fetch = requestOf<ListParameters::Request>(
      log_->requests("/camera0/RtspServer/list_parameters").back());
  // The fetch asks for the deleted name alone, not for the whole set again.
  EXPECT_EQ(fetch->prefixes, std::vector<std::string>{"mtu"});
  EXPECT_EQ(mirrored(0, "mtu")->toInt(), 1400);
  EXPECT_EQ(lists("/camera1"), 1u);
}

TEST_F(StreamingTest, NothingGoesOutWithoutSubscriberThenEverythingToEachNewOne) {
  // Without the fixture's own subscription the status topic has no subscriber when the app starts.
  statusSub_.reset();
  loadServer("/camera0");
  loadServer("/camera1");
  app = start({}, streamingSeams());
  ASSERT_TRUE(spinUntil(
      [&] { return mirrorReads("/camera0") == 1 && mirrorReads("/camera1") == 1; }, kMirrorBound));
  // The wait above ends when the read requests are logged, which is before their answers are in. A
  // mirrored value shows that camera 1's settings have arrived.
  ASSERT_TRUE(
      spinUntil([&] { return mirrored(1, "encoderLowLatency").has_value(); }, kAnswerBound));
  spinFor(1200ms);
  EXPECT_EQ(arrayCount(), 0u);  // not even the recording ticker: nobody listens

  listenStatus("/ground_app/status");
  ASSERT_TRUE(spinUntil(
      [&] {
        return settings(0x90).size() == kAllSettings && settings(0x91).size() == kAllSettings;
      },
      kAnswerBound));
  // 2 * 28 = 56 messages: each setting came once, with no repeat while the new subscriber was
  // being served.
  EXPECT_EQ(streamingCount(), 2u * kAllSettings) << dump();

  // A second station joining the first gets everything too (the first sees it again).
  clearValues();
  // The callback is empty because the first station's subscription does the recording. The
  // variable must stay in scope, since dropping it would end the subscription.
  auto second = station_->create_subscription<DeviceMessageArray>("/ground_app/status", 10,
                                                                  [](const DeviceMessageArray&) {});
  ASSERT_TRUE(spinUntil(
      [&] {
        return settings(0x90).size() == kAllSettings && settings(0x91).size() == kAllSettings;
      },
      kAnswerBound))
      << dump();
  EXPECT_EQ(streamingCount(), 2u * kAllSettings) << dump();
}

TEST_F(StreamingTest, ASettingTheServerLacksIsAskedForOnce) {
  // A server of an older version: it lacks "encoder_low_latency".
  auto server = std::make_shared<rclcpp::Node>("RtspServer", "/camera0");
  for (const auto& setting : ground_control::kStreamingSettings) {
    // The setting is left out of an otherwise full server, so 27 settings are declared. Their
    // values do not matter, but their types have to match the table.
    if (std::string(setting.server) == "encoder_low_latency") continue;
    if (setting.isString) {
      server->declare_parameter(setting.server, std::string("x"));
    } else {
      server->declare_parameter(setting.server, 7);
    }
  }
  addNode(server);
  // Capturing begins before the app starts, so a warning from its first fetch is included.
  LogCapture logs;
  // With a single namespace in video_ns there is no second camera whose fetches could add to the
  // log.
  app = start({rclcpp::Parameter("video_ns", std::vector<std::string>{"/camera0"})},
              streamingSeams());
  ASSERT_TRUE(spinUntil([&] { return settings(0x90).size() == kAllSettings - 1; }, kMirrorBound));
  // Through several ticks of the initial fetch and one republication of the incomplete set.
  spinFor(2500ms);
  EXPECT_EQ(lists("/camera0"), 1u);
  // One list and one read in all: once the server's list has shown that the name is not declared,
  // the missing setting does not cause another fetch.
  EXPECT_EQ(mirrorReads("/camera0"), 1u);
  const auto lines = LogCapture::taken();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) {
                      return l.find("does not declare the streaming setting encoder_low_latency") !=
                             std::string::npos;
                    }),
      1);
  EXPECT_GE(valuesOf(0x90, "bitrate").size(), 2u) << "an incomplete set goes out again every 2 s";
}

TEST_F(StreamingTest, EncoderCommandSendsOnlyWhatIsGivenAndMirrorsTheServer) {
  startMirrored();
  clearValues();
  // Negative values leave a setting as it is: none of these groups has anything to send.
  const std::vector<std::vector<DeviceMessage>> nothing = {
      {integer(0x42, "camId", 0), integer(0x42, "bitrate", -1)},
      {integer(0x42, "camId", 0), integer(0x42, "bitrate", -5), integer(0x42, "presetLevel", -2)},
      {integer(0x42, "camId", 0),
       integer(0x42, "encoder_profile", 2)},  // server names are not keys here
      {integer(0x42, "bitrate", 2000000)},    // no camera
  };
  // These groups go out before the valid command, and a request made from one of them would raise
  // the count of 1 checked further down.
  for (const auto& group : nothing) send(group);
  send({integer(0x42, "camId", 0), integer(0x42, "bitrate", 2000000),
        integer(0x42, "encoderProfile", -5)});
  ASSERT_TRUE(spinUntil([&] { return published(0x90, "bitrate", 2000000); }, kAnswerBound));
  const auto sent = log_->requests("/camera0/set_streaming_encoder");
  ASSERT_EQ(sent.size(), 1u);
  const auto request = requestOf<SetStreamingEncoder::Request>(sent.front());
  EXPECT_EQ(request->bitrate, 2000000);
  // -1 is how the request says that a setting stays as it is. The given -5 is turned into it, and
  // the preset, which was not given at all, gets the same value.
  EXPECT_EQ(request->profile, -1);
  EXPECT_EQ(request->preset, -1);
  spinFor(1200ms);
  // The new value is published once, and the settings the command left alone are not sent again.
  EXPECT_EQ(streamingCount(), 1u) << "only the changed setting\n" << dump();
  EXPECT_EQ(log_->count("/camera1/set_streaming_encoder"), 0u);
}

// A file that cannot be opened gives empty text. Checks that some text is absent therefore also
// hold if nothing was ever stored.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(StreamingTest, ParamsCommandTakesServerNamesAndMirrorsWhatWasAccepted) {
  startMirrored();
  clearValues();
  // This command accepts the server's spelling "encoder_profile", while the mirror publishes the
  // change under the canonical "encoderProfile".
  send({integer(0x41, "camId", 1), integer(0x41, "encoder_profile", 2)});
  ASSERT_TRUE(spinUntil([&] { return published(0x91, "encoderProfile", 2); }, kAnswerBound));
  // The whole group travels in one atomic request, so the server takes all of it or none. That is
  // what lets a partly bad command change nothing.
  const auto sent = log_->requests("/camera1/RtspServer/set_parameters_atomically");
  ASSERT_EQ(sent.size(), 1u);
  const auto& parameters = requestOf<SetParametersAtomically::Request>(sent.front())->parameters;
  ASSERT_EQ(parameters.size(), 1u);
  EXPECT_EQ(parameters[0].name, "encoder_profile");
  EXPECT_EQ(parameters[0].value.type, ParameterType::PARAMETER_INTEGER);
}

// A command the server refuses in part changes nothing: not the server's settings, not what it
// stored, not the mirror; and the sender is told why.
TEST_F(StreamingTest, ARefusedParamsCommandChangesAndStoresNothing) {
  startMirrored();
  const std::string stored = "systemConfig/user/camera1_RtspServer.json";
  const auto portBefore = mirrored(1, "port");
  const auto codecBefore = mirrored(1, "codec");
  // Stops here if either value is missing, because both are dereferenced below.
  ASSERT_TRUE(portBefore && codecBefore);
  // The new port must differ from the one held, or an unchanged port would prove nothing. If the
  // server happened to bind 18554, 18555 is used.
  const int64_t newPort = portBefore->toInt() == 18554 ? 18555 : 18554;
  clearValues();
  // "bitrate" -5 is refused by the server; the codec and the port alone would be taken.
  send({integer(0x41, "camId", 1), text(0x41, "codec", "h265"), integer(0x41, "port", newPort),
        integer(0x41, "bitrate", -5)});
  // The refusal comes back as values of item 0x86. Waiting for it ensures that the server has
  // decided before its state is read.
  ASSERT_TRUE(spinUntil([&] { return !valuesOf(0x86, "refusedReason").empty(); }, kAnswerBound))
      << dump();
  // refusedItem carries the number of the command that was refused, so the sender can match the
  // reason to what it sent.
  EXPECT_TRUE(published(0x86, "refusedItem", 0x41));
  const auto reasons = valuesOf(0x86, "refusedReason");
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_NE(reasons[0].string_value.find("refused by /camera1/RtspServer"), std::string::npos)
      << reasons[0].string_value;

  // The values are read from the server itself, because the app's mirror could be unchanged while
  // the server had taken part of the command.
  auto client = std::make_shared<rclcpp::AsyncParametersClient>(station_, "/camera1/RtspServer");
  ASSERT_TRUE(client->wait_for_service(payload_test::kDefaultWait));
  auto future = client->get_parameters({"codec", "port", "bitrate"});
  ASSERT_TRUE(
      spinUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, kAnswerBound));
  const auto held = future.get();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].as_string(), codecBefore->toString().toStdString());
  EXPECT_EQ(held[1].as_int(), portBefore->toInt());
  const std::string storedAfter = fileText(stored);
  // The codec in the command is the one the server reports by default, so the held value alone
  // cannot show whether the command was stored. The file's text can.
  EXPECT_EQ(storedAfter.find("h265"), std::string::npos) << storedAfter;
  EXPECT_EQ(storedAfter.find(std::to_string(newPort)), std::string::npos) << storedAfter;
  EXPECT_EQ(mirrored(1, "port")->toInt(), portBefore->toInt());
  EXPECT_EQ(mirrored(1, "codec")->toString(), codecBefore->toString());
  // No port value went out for camera 1 after the command, not even one that was later put back.
  EXPECT_TRUE(valuesOf(0x91, "port").empty());
}

TEST_F(StreamingTest, EndpointCommandMirrorsTheTransportAsTheServerHoldsIt) {
  startMirrored();
  clearValues();
  // The text is sent as given, in capitals. The empty codec counts as not given and does not hold
  // back the transport.
  send({integer(0x44, "camId", 0), text(0x44, "rtsp_transport", "TCP"), text(0x44, "codec", "")});
  ASSERT_TRUE(spinUntil([&] { return published(0x90, "rtsp_transport", "tcp"); }, kAnswerBound));
  const auto sent = log_->requests("/camera0/set_streaming_endpoint");
  ASSERT_EQ(sent.size(), 1u);
  const auto request = requestOf<SetStreamingEndpoint::Request>(sent.front());
  EXPECT_EQ(request->rtsp_transport, "TCP");
  EXPECT_EQ(request->codec, "");
  // Settings left out are marked by type: an empty string for text and -1 for integers.
  EXPECT_EQ(request->port, -1);
  spinFor(1200ms);
  // What goes out is the server's own lower-case form. Publishing the commanded text would show
  // "TCP" here, at least for a moment.
  EXPECT_FALSE(published(0x90, "rtsp_transport", "TCP"));
  EXPECT_EQ(mirrored(0, "rtsp_transport")->toString(), "tcp");
}

TEST_F(StreamingTest, IncompleteOrMalformedCommandsSayWhatWasWrong) {
  LogCapture logs;
  // A real server for camera 0 is needed so that a command wrongly let through would reach a
  // service and appear in the log.
  loadServer("/camera0");
  app = start({}, streamingSeams());
  // Each case pairs a command with the text its log line must contain, which names the item and
  // what was wrong with it.
  const struct {
    std::vector<DeviceMessage> group;
    const char* warning;
  } refused[] = {
      {{integer(0x42, "camId", 5), integer(0x42, "bitrate", 1)},
       "CamId 5 out of range (video_ns size=2)"},
      {{text(0x42, "camId", "left"), integer(0x42, "bitrate", 1)},
       "streaming encoder command (item 0x42) ignored: camId 'left' is not a number"},
      {{integer(0x42, "camId", 0), text(0x42, "bitrate", "fast")},
       "streaming encoder command (item 0x42) ignored: no setting to send (bitrate 'fast' dropped, "
       "not an integer)"},
      {{integer(0x44, "camId", 0)},
       "streaming endpoint command (item 0x44) ignored: no setting to send"},
      {{integer(0x41, "bitrate", 1)},
       "streaming parameters command (item 0x41) ignored: no usable \"camId\""},
      // Values on which the stream could not come up are refused before they reach the server.
      {{integer(0x44, "camId", 0), integer(0x44, "port", 0)},
       "streaming endpoint command (item 0x44) ignored: port 0 out of range 1..65535; nothing is "
       "changed"},
      {{integer(0x44, "camId", 0), text(0x44, "protocol", "rtsp"), text(0x44, "codec", "vp9")},
       "streaming endpoint command (item 0x44) ignored: codec 'vp9' is not served over rtsp"},
      {{integer(0x41, "camId", 0), text(0x41, "video_path", "/a/../b")},
       "streaming parameters command (item 0x41) ignored: video path '/a/../b' is not a mount "
       "path"},
      {{integer(0x41, "camId", 0), integer(0x41, "port", 0), integer(0x41, "bitrate", 1)},
       "streaming parameters command (item 0x41) ignored: port 0 out of range 1..65535; nothing is "
       "changed"},
  };
  // Each case waits for its own warning before the next command is sent, so a missing one is
  // reported by its text.
  for (const auto& r : refused) {
    send(r.group);
    ASSERT_TRUE(spinUntil([&] { return LogCapture::contains(r.warning); }, kAnswerBound))
        << r.warning;
  }
  // Gives a request that was sent in spite of its warning time to reach the log before the counts
  // are checked.
  spinFor(300ms);
  EXPECT_EQ(log_->count("/camera0/set_streaming_encoder"), 0u);
  EXPECT_EQ(log_->count("/camera0/set_streaming_endpoint"), 0u);
  EXPECT_TRUE(log_->requests("/camera0/RtspServer/set_parameters_atomically").empty());

  // A malformed value is dropped with a warning; the rest of the command is sent.
  send({integer(0x43, "camId", 0), text(0x43, "iframeInterval", "x"),
        integer(0x43, "idrInterval", 5)});
  ASSERT_TRUE(spinUntil([&] { return log_->count("/camera0/set_streaming_intervals") == 1; },
                        kAnswerBound));
  EXPECT_TRUE(LogCapture::contains(
      "streaming intervals command (item 0x43): iframeInterval 'x' dropped, not an "
      "integer; the other settings are sent"));
  const auto request = requestOf<SetStreamingIntervals::Request>(
      log_->requests("/camera0/set_streaming_intervals").front());
  // The dropped iframeInterval is sent as -1, the same as a setting that was not given, while the
  // valid idrInterval goes through.
  EXPECT_EQ(request->iframe, -1);
  EXPECT_EQ(request->idr, 5);
}

TEST_F(StreamingTest, AParameterServiceThatHoldsItsAnswersFreesTheCameraAtTheDeadline) {
  // Started before the app, so the app finds the parameter services at once and its requests go
  // unanswered instead of being held back.
  StuckServer stuck("/camera1");
  LogCapture logs;
  GroundControlApp::Seams seams = streamingSeams();
  // Shortened so that the first fetch is given up quickly. The logged text below names this value.
  seams.serviceAnswerDeadline = 400ms;
  app = start({}, seams);
  // The initial fetch asks again once the unanswered one is given up.
  ASSERT_TRUE(spinUntil([&] { return lists("/camera1") >= 2; }, kMirrorBound)) << lists("/camera1");
  EXPECT_TRUE(
      LogCapture::contains("Parameter service of /camera1/RtspServer: no answer within 400 ms"));
  // This request, too, will not be answered. That it reaches the log shows that the unanswered
  // fetches do not block the camera for commands.
  send({integer(0x41, "camId", 1), integer(0x41, "bitrate", 5)});
  ASSERT_TRUE(
      spinUntil([&] { return log_->count("/camera1/RtspServer/set_parameters_atomically") == 1; },
                kAnswerBound));
  // 800 ms is twice the deadline, so the command has been given up by now. Without an answer its
  // value must not be mirrored.
  spinFor(800ms);
  EXPECT_FALSE(mirrored(1, "bitrate").has_value());
  stuck.release();
  // The answers held so far arrive during this time, after their deadlines, and must do no harm.
  spinFor(300ms);
}

TEST_F(StreamingTest, NodeDestroyedWithRequestsPendingIsNotTouchedAfterwards) {
  StuckServer stuck("/camera0");
  app = start({}, streamingSeams());
  // Waits until a request is really under way; otherwise the node could be destroyed with nothing
  // pending and the test would show nothing.
  ASSERT_TRUE(spinUntil([&] { return lists("/camera0") >= 1; }, kMirrorBound));
  send({integer(0x41, "camId", 0), integer(0x41, "bitrate", 5)});
  ASSERT_TRUE(
      spinUntil([&] { return log_->count("/camera0/RtspServer/set_parameters_atomically") == 1; },
                kAnswerBound));
  // The node is taken off the executor first, so the later spinning does not involve it. Both
  // pointers must then go, or the node would live on.
  executor_->remove_node(app->get_node_base_interface());
  app.reset();
  app_.reset();
  // The answers come now, to clients that are gone.
  stuck.release();
  // Spins on while the stuck server works through the requests it held. A callback that still used
  // the destroyed node would run in this time.
  spinFor(500ms);
}

}  // namespace
}  // namespace gc_test
