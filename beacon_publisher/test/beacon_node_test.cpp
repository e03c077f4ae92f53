// The beacon node in a temporary working directory, its announcements kept on loopback:
// identity and attributes on a real file, the JSON beacon on the topic and by UDP, settings it
// refuses, and the lifecycle shutdown of the other nodes when it has no application to stop.
#include <gtest/gtest.h>
#include "payload_test/missing_dependency.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SwJsonDocument.h"
#include "beacon_publisher/BeaconPublisher.hpp"
#include "beacon_test_support.hpp"
#include "lifecycle_msgs/msg/state.hpp"
#include "platform/attributes.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"

using beacon_test::call;
using beacon_test::confinedParameters;
using beacon_test::LoopbackReceiver;
using beacon_test::readFile;
using beacon_test::waitUntil;
using beacon_test::withParameters;
using beacon_test::WorkingDirectory;
using namespace std::chrono_literals;
using SetXattr = beacon_publisher::srv::SetXattr;
using GetXattr = beacon_publisher::srv::GetXattr;
using State = lifecycle_msgs::msg::State;

namespace {

// Ports nobody listens on: nothing the confined beacon sends is read by another test.
constexpr int kSsdpPort = 41900;

// `shape`: 'x' a lower-case hex digit, '9' a decimal digit, anything else itself.
bool hasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    if (shape[i] == 'x'   ? !(digit || (c >= 'a' && c <= 'f'))
        : shape[i] == '9' ? !digit
                          : c != shape[i])
      return false;
  }
  return true;
}

std::string xattr(const std::string& file, const std::string& name) {
  char value[256];
  const ssize_t n = ::getxattr(file.c_str(), name.c_str(), value, sizeof(value));
  return n < 0 ? std::string("<missing>") : std::string(value, static_cast<std::size_t>(n));
}

class BeaconNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { beacon_test::initRosInProcess(); }

  void SetUp() override {
    if (::setxattr(dir_.identityFile().c_str(), "user.probe", "1", 1, 0) != 0) {
      PAYLOAD_SKIP_MISSING_DEPENDENCY() << "no user extended attributes on " << dir_.path();
    }
    ::removexattr(dir_.identityFile().c_str(), "user.probe");
    client_ = std::make_shared<rclcpp::Node>("_beacon_test_client");
    executor_.add_node(client_);
  }

  std::shared_ptr<BeaconPublisher> makeBeacon(const std::vector<rclcpp::Parameter>& extra = {}) {
    auto beacon = std::make_shared<BeaconPublisher>(
        withParameters(confinedParameters(dir_.identityFile(), receiver_.port(), kSsdpPort), extra),
        [this](const std::vector<std::string>& argv) {
          commands_.push_back(argv);
          return platform::OperationResult{true, ""};
        });
    executor_.add_node(beacon->get_node_base_interface());
    return beacon;
  }

  void drop(std::shared_ptr<BeaconPublisher>& beacon) {
    executor_.remove_node(beacon->get_node_base_interface());
    beacon.reset();
  }

  template <typename ServiceT>
  typename ServiceT::Response::SharedPtr callBeacon(const std::string& service,
                                                    typename ServiceT::Request::SharedPtr request) {
    return call<ServiceT>(client_, executor_, "/" + service, request);
  }

  WorkingDirectory dir_;
  LoopbackReceiver receiver_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  rclcpp::Node::SharedPtr client_;
  std::vector<std::vector<std::string>> commands_;
};

TEST_F(BeaconNodeTest, IdentityIsStoredWhenMissingAndReadBackAtTheNextStart) {
  auto first = makeBeacon();
  const std::string uuid = first->ssdpUuid();
  EXPECT_TRUE(hasShape(uuid, "xxxxxxxx-xxxx-5xxx-xxxx-xxxxxxxxxxxx")) << uuid;
  EXPECT_EQ(xattr(dir_.identityFile(), "user.beacon_uuid"), uuid);
  drop(first);

  // The attribute, not the hardware, decides at the next start.
  ASSERT_EQ(::setxattr(dir_.identityFile().c_str(), "user.beacon_uuid", "site-7", 6, 0), 0);
  auto second = makeBeacon();
  EXPECT_EQ(second->ssdpUuid(), "site-7");
  EXPECT_TRUE(commands_.empty()) << "construction prepares no hardware";
}

TEST_F(BeaconNodeTest, AttributeServicesStoreAndListUserAttributes) {
  auto beacon = makeBeacon();
  const struct {
    std::string key;
    std::string value;
    bool success;
    std::string message;
  } sets[] = {
      {"user.site", "hangar 2", true, "OK"},
      {"user.empty", "", true, "OK"},
      {"", "x", false, "key is empty"},
      {"trusted.site", "x", false, "only user.* xattr keys are allowed"},
      {"user.", "x", false, "only user.* xattr keys are allowed"},
      {"user.beacon_uuid", "x", false, "user.beacon_uuid is kept by the beacon and cannot be set"},
      {"user.SoftwareVersion", "9", false,
       "user.SoftwareVersion is kept by the beacon and cannot be set"},
      {"user.OfficialVersion", "true", false,
       "user.OfficialVersion is kept by the beacon and cannot be set"},
  };
  for (const auto& s : sets) {
    auto request = std::make_shared<SetXattr::Request>();
    request->key = s.key;
    request->value = s.value;
    const auto response = callBeacon<SetXattr>("set_xattr", request);
    ASSERT_TRUE(response) << s.key;
    EXPECT_EQ(response->success, s.success) << s.key;
    EXPECT_EQ(response->message, s.message) << s.key;
  }
  EXPECT_EQ(xattr(dir_.identityFile(), "user.site"), "hangar 2");
  EXPECT_EQ(xattr(dir_.identityFile(), "user.empty"), "");
  const std::string uuid = beacon->ssdpUuid();

  const struct {
    std::string selector;
    bool success;
    std::string message;
    std::string json;
  } gets[] = {
      {"", true, "OK (3 match(es))",
       "{\"user.beacon_uuid\": \"" + uuid + "\",\"user.empty\": \"\",\"user.site\": \"hangar 2\"}"},
      {"user.s*", true, "OK (1 match(es))", "{\"user.site\": \"hangar 2\"}"},
      {"user.nothing*", true, "OK (0 match(es))", "{}"},
      {"security.*", false, "only user.* selectors are allowed", "{}"},
  };
  for (const auto& g : gets) {
    auto request = std::make_shared<GetXattr::Request>();
    request->selector = g.selector;
    const auto response = callBeacon<GetXattr>("get_xattr", request);
    ASSERT_TRUE(response) << g.selector;
    EXPECT_EQ(response->success, g.success) << g.selector;
    EXPECT_EQ(response->message, g.message) << g.selector;
    EXPECT_EQ(response->attributes_json, g.json) << g.selector;
  }

  // The next beacon lists them; the identity has a member of its own.
  SwString error;
  const SwJsonDocument document = SwJsonDocument::fromJson(beacon->buildJson({}), &error);
  ASSERT_TRUE(error.empty()) << error;
  const SwJsonObject root = document.object();
  EXPECT_EQ(beacon_publisher::serializeJsonObject(root["attributes"].toObject()),
            "{\"user.empty\": \"\",\"user.site\": \"hangar 2\"}");
  EXPECT_EQ(root["usn"].toString(), uuid);
}

TEST_F(BeaconNodeTest, JsonBeaconGoesToTheTopicAndByUdpInEveryLifecycleState) {
  ASSERT_EQ(::setxattr(dir_.identityFile().c_str(), "user.site", "north", 5, 0), 0);
  auto beacon =
      makeBeacon({rclcpp::Parameter("publish_rate", 20.0), rclcpp::Parameter("beacon_id", "b-7"),
                  rclcpp::Parameter("custom_payload", "{\"mission\": 4}")});
  std::vector<std::string> published;
  auto subscription = client_->create_subscription<std_msgs::msg::String>(
      "/network_beacon", 10,
      [&](const std_msgs::msg::String& message) { published.push_back(message.data); });

  const auto receiveBoth = [&]() {
    published.clear();
    std::string datagram;
    for (int i = 0; i < 100 && (published.empty() || datagram.empty()); ++i) {
      executor_.spin_some(0ns);
      if (datagram.empty()) datagram = receiver_.receive(20ms);
    }
    return datagram;
  };
  const std::string datagram = receiveBoth();  // unconfigured
  ASSERT_FALSE(published.empty());
  ASSERT_FALSE(datagram.empty());
  EXPECT_EQ(datagram.front(), '{');
  EXPECT_EQ(datagram.back(), '}');  // no trailing newline
  EXPECT_NE(datagram.find("\"attributes\": {\"user.site\": \"north\"}"), std::string::npos)
      << datagram;
  EXPECT_NE(datagram.find("\"id\": \"b-7\""), std::string::npos);
  EXPECT_NE(datagram.find("\"payload\": \"{\\\"mission\\\": 4}\""), std::string::npos) << datagram;
  EXPECT_NE(datagram.find("\"usn\": \"" + beacon->ssdpUuid() + "\""), std::string::npos);
  const auto ts = datagram.find("\"ts\": \"");
  ASSERT_NE(ts, std::string::npos);
  EXPECT_TRUE(hasShape(datagram.substr(ts + 7, 20), "9999-99-99T99:99:99Z")) << datagram;

  beacon->configure();
  beacon->activate();
  beacon->deactivate();
  ASSERT_EQ(beacon->get_current_state().id(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_FALSE(receiveBoth().empty());
  EXPECT_FALSE(published.empty()) << "the topic is served whatever the lifecycle state";
}

// Set requests carry no caller identity: files the beacon loads as root or reads as its version
// are chosen by the configuration only. Periods must be usable by a timer.
TEST_F(BeaconNodeTest, RefusedRunTimeSettingsAndPeriodsAreRolledBack) {
  auto beacon = makeBeacon();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<rclcpp::Parameter> refused{
      rclcpp::Parameter("sdi_mipi_bridge_path", dir_.path() + "/evil.ko"),
      rclcpp::Parameter("uart_driver_path", dir_.path() + "/evil.ko"),
      rclcpp::Parameter("version_deb_path", dir_.path() + "/evil.deb"),
      rclcpp::Parameter("version_xattr_target", dir_.path() + "/evil"),
      // Lines of an SSDP message: CR or LF would add lines of the sender's choosing.
      rclcpp::Parameter("vendor", std::string("X\r\nEVIL: 1")),
      rclcpp::Parameter("software_version", std::string("1.0\nevil")),
      rclcpp::Parameter("ssdp_location", std::string("http://x/\r\nevil")),
      rclcpp::Parameter("publish_rate", 0.0),
      rclcpp::Parameter("publish_rate", -2.0),
      rclcpp::Parameter("publish_rate", inf),
      rclcpp::Parameter("publish_rate", std::nan("")),
      rclcpp::Parameter("ssdp_interval", 0.0),
      rclcpp::Parameter("ssdp_interval", -1.0),
      rclcpp::Parameter("ssdp_interval", inf),
  };
  // Sockets that cannot be opened as set: the beacon keeps sending through the ones it has.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in held{};
  held.sin_family = AF_INET;
  socklen_t heldLength = sizeof(held);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof(held)), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&held), &heldLength), 0);
  const int busyPort = ntohs(held.sin_port);
  const struct {
    rclcpp::Parameter parameter;
    const char* reason;
  } unusable[] = {
      {rclcpp::Parameter("udp_destination", "10.0.0.300"), "is no IPv4 address"},
      {rclcpp::Parameter("udp_port", 70000), "udp_port 70000 out of range"},
      {rclcpp::Parameter("ssdp_multicast", "10.1.2.3"), "is no IPv4 multicast address"},
      {rclcpp::Parameter("ssdp_port", busyPort), "cannot be bound"},
  };
  for (const auto& parameter : refused) {
    const auto before = beacon->get_parameter(parameter.get_name());
    EXPECT_FALSE(beacon->set_parameter(parameter).successful) << parameter.get_name();
    EXPECT_EQ(beacon->get_parameter(parameter.get_name()), before) << parameter.get_name();
  }
  for (const auto& c : unusable) {
    const auto before = beacon->get_parameter(c.parameter.get_name());
    const auto result = beacon->set_parameter(c.parameter);
    EXPECT_FALSE(result.successful) << c.reason;
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
    EXPECT_EQ(beacon->get_parameter(c.parameter.get_name()), before) << c.reason;
  }
  ::close(holder);
  const std::string userFile = "systemConfig/user/root_beacon_publisher.json";
  EXPECT_EQ(readFile(userFile).find("evil"), std::string::npos);
  for (const std::string& never : {std::string("10.0.0.300"), std::string("70000"),
                                   std::string("10.1.2.3"), std::to_string(busyPort)}) {
    EXPECT_EQ(readFile(userFile).find(never), std::string::npos) << readFile(userFile);
  }

  ASSERT_TRUE(beacon->set_parameter(rclcpp::Parameter("publish_rate", 4.0)).successful);
  ASSERT_TRUE(beacon->set_parameter(rclcpp::Parameter("ssdp_interval", 2.5)).successful);
  EXPECT_NE(readFile(userFile).find("\"publish_rate\": 4"), std::string::npos)
      << readFile(userFile);
  // The new JSON timer runs: a beacon arrives within its period.
  std::string datagram;
  for (int i = 0; i < 40 && datagram.empty(); ++i) {
    executor_.spin_some(0ns);
    datagram = receiver_.receive(25ms);
  }
  EXPECT_FALSE(datagram.empty());
}

TEST_F(BeaconNodeTest, StoredValuesThatCannotBeUsedFallBackToTheirDefaults) {
  beacon_test::writeFile("systemConfig/local/root_beacon_publisher.json",
                         "{\"publish_rate\": 0, \"ssdp_interval\": -3, "
                         "\"vendor\": \"ACME\\r\\nEVIL: 1\", \"ssdp_location\": \"x\\ny\"}");
  auto beacon = makeBeacon();
  EXPECT_EQ(beacon->get_parameter("publish_rate").as_double(), 1.0);
  EXPECT_EQ(beacon->get_parameter("ssdp_interval").as_double(), 1.0);
  EXPECT_EQ(beacon->get_parameter("vendor").as_string(), "KALVO SOFT");
  EXPECT_EQ(beacon->get_parameter("ssdp_location").as_string().find('\n'), std::string::npos);
  std::string datagram;
  for (int i = 0; i < 30 && datagram.empty(); ++i) {
    executor_.spin_some(0ns);
    datagram = receiver_.receive(50ms);
  }
  EXPECT_FALSE(datagram.empty()) << "the JSON timer runs at the default period";
}

TEST_F(BeaconNodeTest, InstalledPackageVersionReplacesTheSetting) {
  const std::string installed =
      platform::SoftwareVersionAttributes::installedVersion("/var/lib/dpkg/status", "bash");
  if (installed.empty()) PAYLOAD_SKIP_MISSING_DEPENDENCY() << "no dpkg status for bash";
  auto beacon = makeBeacon({rclcpp::Parameter("version_package_name", "bash")});
  EXPECT_EQ(beacon->get_parameter("software_version").as_string(), installed);
  EXPECT_NE(readFile("systemConfig/user/root_beacon_publisher.json")
                .find("\"software_version\": \"" + installed),
            std::string::npos);
  EXPECT_EQ(xattr(dir_.identityFile(), "user.SoftwareVersion"), installed);
  EXPECT_EQ(xattr(dir_.identityFile(), "user.OfficialVersion"), "true");
  EXPECT_NE(beacon->buildJson({}).find("\"version\": \"" + installed + "\""), std::string::npos);
}

TEST_F(BeaconNodeTest, LocationSettingIsKeptWhenGiven) {
  auto beacon = makeBeacon({rclcpp::Parameter("ssdp_location", "http://10.9.9.9/desc.xml")});
  EXPECT_EQ(beacon->ssdpLocation(), "http://10.9.9.9/desc.xml");
}

// Without an application of its own a stop shuts the other nodes down through their lifecycle:
// the transition of each node's state, nothing for hidden and protected nodes, and a node
// without lifecycle services counted as not stopped.
TEST_F(BeaconNodeTest, StopWithoutApplicationShutsOtherLifecycleNodesDown) {
  auto beacon = makeBeacon();
  std::vector<std::shared_ptr<rclcpp_lifecycle::LifecycleNode>> targets;
  for (const char* name : {"cam_unconfigured", "cam_inactive", "cam_active", "_hidden",
                           "static_file_server", "beacon_publisher"}) {
    // Another beacon in another namespace is protected by its name too.
    targets.push_back(std::make_shared<rclcpp_lifecycle::LifecycleNode>(name, "/payload"));
    executor_.add_node(targets.back()->get_node_base_interface());
  }
  targets[1]->configure();
  targets[2]->configure();
  targets[2]->activate();
  auto plain = std::make_shared<rclcpp::Node>("plain_node");
  executor_.add_node(plain);

  const auto response = callBeacon<std_srvs::srv::Trigger>(
      "stop_application", std::make_shared<std_srvs::srv::Trigger::Request>());
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->success);
  EXPECT_EQ(response->message, "Shutdown: 3 lifecycle node(s) OK, 1 not stopped.");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(targets[i]->get_current_state().id(), State::PRIMARY_STATE_FINALIZED)
        << targets[i]->get_name();
  }
  EXPECT_EQ(targets[3]->get_current_state().id(), State::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_EQ(targets[4]->get_current_state().id(), State::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_EQ(targets[5]->get_current_state().id(), State::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_EQ(beacon->get_current_state().id(), State::PRIMARY_STATE_UNCONFIGURED);

  // The finalized nodes count as done; the plain node is still not stoppable.
  executor_.remove_node(plain);
  plain.reset();
  const auto again = callBeacon<std_srvs::srv::Trigger>(
      "stop_application", std::make_shared<std_srvs::srv::Trigger::Request>());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success);
  EXPECT_EQ(again->message, "Shutdown: 3 lifecycle node(s) OK, 0 not stopped.");
  for (auto& target : targets) executor_.remove_node(target->get_node_base_interface());
}

TEST_F(BeaconNodeTest, StopWithNothingElseRunningSucceeds) {
  auto beacon = makeBeacon();
  std::string message;
  EXPECT_TRUE(beacon->stopExternalApplication(message));
  EXPECT_EQ(message, "Shutdown: 0 lifecycle node(s) OK, 0 not stopped.");
}

}  // namespace
