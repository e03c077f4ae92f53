// The node's RC override configuration services through the ROS layer's clients, and a stored
// configuration taking effect at the debounced rebuild: RC_CHANNELS from the autopilot then
// drive an action on "/mavlink/commandes".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SwJsonDocument.h"
#include "mavlink_manager/mavlink_manager_node.hpp"
#include "mavlink_transport/frame_conversion.hpp"
#include "manager_node_fixture.hpp"
#include "node_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using mavlink_manager::MavlinkManagerNode;
using mavlink_manager::MavlinkManagerNodeEnvironment;
using mavlink_transport_test::ScriptedHost;
using payload_test::LogRecorder;
using MavlinkMessage = mavlink_transport::msg::MavlinkMessage;
using device_linker::msg::DeviceMessageArray;
namespace srv = algomanager::srv;

// A switch whose request the deployed rules carry on (a track at the picture's centre).
const char* const kTrackOnChannel5 =
    R"({"enabled": true, "channels": {"5": {"action": "track_center", "input": "switch2"}}})";

// Progress happens only while the executor spins, so the helpers wait through spinUntil rather
// than block: a reply or a published array cannot arrive while this thread stands still.
class ConfigServicesTest : public mavlink_manager_test::ManagerNodeFixture {
 protected:
  void SetUp() override { openProbe("/tmp/mav_config_servicesXXXXXX", "config_probe"); }

  // Returns null after a timeout. The EXPECT records the failure without leaving the function, and
  // get() is skipped because on a pending future it would block the very thread that has to spin.
  template <typename Srv>
  typename Srv::Response::SharedPtr call(const std::string& service,
                                         typename Srv::Request::SharedPtr request) {
    // The client is a local that lives until the reply is read; destroying it earlier would
    // abandon the pending request.
    auto client = peer_->create_client<Srv>("/mavlink_manager/" + service);
    auto future = client->async_send_request(request);
    // A zero wait only polls the future; the spinning between polls is what delivers the reply.
    const bool ready = spinUntil([&] { return future.wait_for(0s) == std::future_status::ready; });
    EXPECT_TRUE(ready) << service;
    return ready ? future.get() : nullptr;
  }

  srv::RegisterAlgoConfig::Response::SharedPtr registerConfig(const std::string& cls,
                                                              const std::string& text) {
    auto request = std::make_shared<srv::RegisterAlgoConfig::Request>();
    request->algo_class = cls;
    request->config_json = text;
    return call<srv::RegisterAlgoConfig>("register_config", request);
  }

  srv::GetAlgoConfig::Response::SharedPtr getConfig(const std::string& cls) {
    auto request = std::make_shared<srv::GetAlgoConfig::Request>();
    request->algo_class = cls;
    return call<srv::GetAlgoConfig>("get_config", request);
  }

  // RC_CHANNELS from the autopilot (1:1): channel 5 high or low.
  void sendRc(bool high) {
    // Zero initialisation leaves the other channels at 0, so channel 5 is the only one carrying a
    // pulse width.
    mavlink_rc_channels_t rc{};
    rc.chancount = 8;
    rc.chan5_raw = high ? 1900 : 1100;
    mavlink_message_t frame{};
    mavlink_msg_rc_channels_encode(1, 1, 0, &frame, &rc);
    MavlinkMessage m;
    mavlink_transport::frameToMessage(frame, m);
    rx_->publish(m);
  }

  // A request arrives on "/mavlink/commandes" after the switch goes up.
  bool switchDrivesARequest() {
    // devices_ keeps growing over a test, so the size is taken first and arrays from earlier steps
    // do not count as an answer.
    const size_t before = devices_.size();
    return spinUntil([&] {
      // Each round sends low then high, which repeats the rising edge until something answers. A
      // frame that arrives while the pipeline is not ready costs one round, not the test. When
      // nothing answers, the result is false after the full spinUntil wait.
      sendRc(false);
      executor_->spin_once(20ms);
      sendRc(true);
      executor_->spin_once(20ms);
      return devices_.size() > before;
    });
  }
};

TEST_F(ConfigServicesTest, ListAndSchema) {
  makeNode({});
  const auto list = call<srv::ListAvailablePlugins>(
      "list_available_plugins", std::make_shared<srv::ListAvailablePlugins::Request>());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->libraries, (std::vector<std::string>{"mavlink_manager"}));
  EXPECT_EQ(list->classes, (std::vector<std::string>{"RcOverrideActionsConfig"}));
  EXPECT_TRUE(list->dynamic_flags.empty());

  const struct {
    const char* cls;
    bool found;
    const char* message;
  } rows[] = {
      {"RcOverrideActionsConfig", true, "OK"},
      {"rcoverrideactionsconfig", false, "Config inconnue."},
      {"RcOverrideActionsConfig ", false, "Config inconnue."},
  };
  // Class names match exactly: a lower-case spelling and a trailing space are both refused.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cls);
    auto request = std::make_shared<srv::GetAlgoConfigSchema::Request>();
    request->algo_class = row.cls;
    const auto schema = call<srv::GetAlgoConfigSchema>("get_config_schema", request);
    ASSERT_TRUE(schema);
    EXPECT_EQ(schema->found, row.found);
    EXPECT_EQ(schema->message, row.message);
    // An unknown class still gets a parseable empty object, not an empty string, so there are no
    // properties to look at and the row ends here.
    if (!row.found) {
      EXPECT_EQ(schema->json_schema, "{}");
      continue;
    }
    SwJsonDocument doc;
    SwString error;
    ASSERT_TRUE(doc.loadFromJson(SwString(schema->json_schema), error)) << error;
    EXPECT_TRUE(doc.object()["properties"].toObject().contains("channels"));
  }
  // One log line per row, refused names included; a row added to the table changes this count.
  EXPECT_EQ(logs_.count("onGetAlgoConfigSchema called for algo_class="), 3u);
}

TEST_F(ConfigServicesTest, RegisterRebuildsAndDrives) {
  makeNode({rclcpp::Parameter("handle_rc_channels", true)});
  ASSERT_TRUE(spinUntil([&] { return node_->pipelineRunning(); }));
  // Baseline for the later check: the same RC frames must drive nothing before a configuration is
  // registered, otherwise the final success would prove nothing.
  EXPECT_FALSE(switchDrivesARequest()) << "the default configuration has RC override off";
  // Taken before any registration, so a larger count later can only mean a rebuild since this
  // point.
  const uint64_t builds = node_->pipelineBuilds();

  // Refused texts store nothing.
  const struct {
    const char* cls;
    const char* text;
    const char* message;
  } refused[] = {
      {"Other", kTrackOnChannel5, "Config inconnue."},
      {"RcOverrideActionsConfig", "{\"enabled\": true} x", "Config invalide."},
      {"RcOverrideActionsConfig", "[1, 2]", "Config invalide."},
      {"RcOverrideActionsConfig", "eyJhIjoxfQ==", "Config invalide."},
  };
  // The first row pairs a valid text with a wrong class, so the class alone refuses it. The second
  // has text after a complete object, and the third is valid JSON but an array where an object is
  // needed.
  for (const auto& row : refused) {
    SCOPED_TRACE(row.text);
    const auto answer = registerConfig(row.cls, row.text);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->stored);
    EXPECT_FALSE(answer->applied);
    EXPECT_EQ(answer->num_instances, 0);
    EXPECT_EQ(answer->message, row.message);
  }
  // A known class with nothing stored answers an empty text, unlike the "{}" of an unknown class
  // below.
  EXPECT_EQ(getConfig("RcOverrideActionsConfig")->config_json, "");

  const auto stored = registerConfig("RcOverrideActionsConfig", kTrackOnChannel5);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->stored);
  // Storing and applying are separate: the running pipeline keeps its old configuration until the
  // rebuild, so applied is false although num_instances is already 1.
  EXPECT_FALSE(stored->applied);
  EXPECT_EQ(stored->num_instances, 1);
  EXPECT_EQ(stored->message,
            "Config enregistree (application au prochain redemarrage du pipeline).");
  const auto got = getConfig("RcOverrideActionsConfig");
  EXPECT_TRUE(got->found);
  // The text comes back character for character, not parsed and written out again.
  EXPECT_EQ(got->config_json, kTrackOnChannel5);
  EXPECT_EQ(got->message, "OK");
  const auto unknown = getConfig("Other");
  EXPECT_FALSE(unknown->found);
  EXPECT_EQ(unknown->config_json, "{}");
  EXPECT_EQ(unknown->message, "Config inconnue.");

  // One rebuild about 350 ms later, then the switch drives the track request.
  ASSERT_TRUE(
      spinUntil([&] { return node_->pipelineBuilds() > builds && node_->pipelineRunning(); }));
  // Exactly one restart is expected: the refused texts above must not have scheduled one of their
  // own.
  EXPECT_EQ(logs_.count("restarting pipeline due to register_config"), 1u);
  ASSERT_TRUE(switchDrivesARequest());
  bool track = false;
  // The helper only proves that some array arrived. Scanning them all for the tracking key shows
  // that the switch caused the track request and not other device traffic.
  for (const auto& array : devices_) {
    for (const auto& m : array.messages) {
      track = track || (m.device_id == 0x80 && m.message_id == 0 && m.key == "trackingPosX");
    }
  }
  EXPECT_TRUE(track);
  // Persisted in the user configuration file.
  std::string files;
  // Joining every regular file below the directory keeps the check independent of the file's name
  // and depth. Only the class name is searched, since JSON held inside a JSON string has its
  // quotes escaped.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      files += text.str();
    }
  }
  EXPECT_NE(files.find("RcOverrideActionsConfig"), std::string::npos);
}

// The installation's layered configuration file, as docs/mavlink_manager.md shows it.
TEST_F(ConfigServicesTest, LocalConfigurationFileDrives) {
  ::mkdir("systemConfig/local", 0755);
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before makeNode. The RC configuration is a JSON string containing JSON, hence the
  // escaped quotes.
  std::ofstream("systemConfig/local/root_mavlink_manager.json") << R"({
  "handle_rc_channels": true,
  "autopilot_system_id": 1,
  "autopilot_component_id": 1,
  "RcOverrideActionsConfig": "{\"enabled\": true, \"pan\": {\"deadzone\": 0.05, \"expo\": 0.3}, \"channels\": {\"1\": {\"action\": \"pan\", \"input\": \"axis_centered\"}, \"2\": {\"action\": \"tilt\", \"input\": \"axis_centered\", \"invert\": true}, \"3\": {\"action\": \"zoom_velocity\", \"input\": \"axis_centered\"}, \"5\": {\"action\": \"track_center\", \"input\": \"switch2\"}, \"6\": {\"action\": \"home\", \"input\": \"trigger\", \"min_us\": 1000, \"mid_us\": 1500, \"max_us\": 2000}}}"
})";
  // No parameter is passed, so within this test the RC settings come from the file alone.
  makeNode({});
  ASSERT_TRUE(spinUntil([&] { return node_->pipelineRunning(); }));
  EXPECT_TRUE(node_->mavlinkConfig().handleRcChannels);
  EXPECT_TRUE(switchDrivesARequest());
}

TEST_F(ConfigServicesTest, RegisterBeforeTheAddress) {
  // Must precede makeNode: with an address already set, the pipeline could start before the
  // registration and the text would no longer be tested at a first start.
  host_.set("");
  makeNode({rclcpp::Parameter("handle_rc_channels", true)});
  const auto stored = registerConfig("RcOverrideActionsConfig", kTrackOnChannel5);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->stored);
  // No pipeline exists yet, so the count is 0 where the running node answered 1; the text is
  // stored all the same.
  EXPECT_EQ(stored->num_instances, 0);
  EXPECT_EQ(stored->message, "Config enregistree (pipeline non demarre).");
  // Giving the address is what lets the pipeline start; no second registration follows.
  host_.set("127.0.0.1");
  ASSERT_TRUE(spinUntil([&] { return node_->pipelineRunning(); }));
  EXPECT_TRUE(switchDrivesARequest()) << "the first start uses the registered text";
}

}  // namespace
