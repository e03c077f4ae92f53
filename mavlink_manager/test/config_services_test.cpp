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
#include "node_test_support.hpp"

namespace
{

using namespace std::chrono_literals;
using mavlink_manager::MavlinkManagerNode;
using mavlink_manager::MavlinkManagerNodeEnvironment;
using mavlink_transport_test::RosLogCapture;
using mavlink_transport_test::ScriptedHost;
using MavlinkMessage = mavlink_transport::msg::MavlinkMessage;
using device_linker::msg::DeviceMessageArray;
namespace srv = algomanager::srv;

const char* const kStowOnChannel5 =
  R"({"enabled": true, "channels": {"5": {"action": "stow", "input": "switch2"}}})";

class ConfigServicesTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr);
    }
  }

  void SetUp() override
  {
    char tmpl[] = "/tmp/mav_config_servicesXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(::getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    ::mkdir("systemConfig", 0755);
    peer_ = std::make_shared<rclcpp::Node>("config_probe");
    rclcpp::QoS link(rclcpp::KeepLast(100));
    link.best_effort();
    rclcpp::QoS device(rclcpp::KeepLast(200));
    device.reliable();
    rx_ = peer_->create_publisher<MavlinkMessage>("/mavlink/rx", link);
    commandes_ = peer_->create_subscription<DeviceMessageArray>("/mavlink/commandes", device,
        [this](DeviceMessageArray::ConstSharedPtr a) {devices_.push_back(*a);});
    executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor_->add_node(peer_);
  }

  void TearDown() override
  {
    executor_.reset();
    node_.reset();
    ASSERT_EQ(::chdir(old_cwd_), 0);
    std::filesystem::remove_all(dir_);
  }

  void makeNode(std::vector<rclcpp::Parameter> overrides)
  {
    MavlinkManagerNodeEnvironment env;
    env.hostInfo = host_.environment().hostInfo;
    node_ = std::make_shared<MavlinkManagerNode>(
      rclcpp::NodeOptions().parameter_overrides(overrides), std::move(env));
    executor_->add_node(node_->get_node_base_interface());
  }

  bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms)
  {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      executor_->spin_some();
      if (condition()) {
        return true;
      }
      executor_->spin_once(5ms);
    }
    executor_->spin_some();
    return condition();
  }

  template<typename Srv>
  typename Srv::Response::SharedPtr call(const std::string& service,
    typename Srv::Request::SharedPtr request)
  {
    auto client = peer_->create_client<Srv>("/mavlink_manager/" + service);
    auto future = client->async_send_request(request);
    const bool ready = spinUntil([&] {return future.wait_for(0s) == std::future_status::ready;});
    EXPECT_TRUE(ready) << service;
    return ready ? future.get() : nullptr;
  }

  srv::RegisterAlgoConfig::Response::SharedPtr registerConfig(const std::string& cls,
    const std::string& text)
  {
    auto request = std::make_shared<srv::RegisterAlgoConfig::Request>();
    request->algo_class = cls;
    request->config_json = text;
    return call<srv::RegisterAlgoConfig>("register_config", request);
  }

  srv::GetAlgoConfig::Response::SharedPtr getConfig(const std::string& cls)
  {
    auto request = std::make_shared<srv::GetAlgoConfig::Request>();
    request->algo_class = cls;
    return call<srv::GetAlgoConfig>("get_config", request);
  }

  // RC_CHANNELS from the autopilot (1:1): channel 5 high or low.
  void sendRc(bool high)
  {
    mavlink_rc_channels_t rc{};
    rc.chancount = 8;
    rc.chan5_raw = high ? 1900 : 1100;
    mavlink_message_t frame{};
    mavlink_msg_rc_channels_encode(1, 1, 0, &frame, &rc);
    MavlinkMessage m;
    mavlink_transport::frameToMessage(frame, m);
    rx_->publish(m);
  }

  // A stow request arrives on "/mavlink/commandes" after the switch goes up.
  bool stowDriven()
  {
    const size_t before = devices_.size();
    return spinUntil([&] {
               sendRc(false);
               executor_->spin_once(20ms);
               sendRc(true);
               executor_->spin_once(20ms);
               return devices_.size() > before;
             }, 3000ms);
  }

  ScriptedHost host_{"127.0.0.1"};
  RosLogCapture logs_;
  std::string dir_;
  char old_cwd_[4096];
  std::shared_ptr<rclcpp::Node> peer_;
  rclcpp::Publisher<MavlinkMessage>::SharedPtr rx_;
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr commandes_;
  std::vector<DeviceMessageArray> devices_;
  std::shared_ptr<MavlinkManagerNode> node_;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
};

TEST_F(ConfigServicesTest, ListAndSchema)
{
  makeNode({});
  const auto list = call<srv::ListAvailablePlugins>("list_available_plugins",
      std::make_shared<srv::ListAvailablePlugins::Request>());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->libraries, (std::vector<std::string>{"mavlink_manager"}));
  EXPECT_EQ(list->classes, (std::vector<std::string>{"RcOverrideActionsConfig"}));
  EXPECT_TRUE(list->dynamic_flags.empty());

  const struct
  {
    const char* cls;
    bool found;
    const char* message;
  } rows[] = {
    {"RcOverrideActionsConfig", true, "OK"},
    {"rcoverrideactionsconfig", false, "Config inconnue."},
    {"RcOverrideActionsConfig ", false, "Config inconnue."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cls);
    auto request = std::make_shared<srv::GetAlgoConfigSchema::Request>();
    request->algo_class = row.cls;
    const auto schema = call<srv::GetAlgoConfigSchema>("get_config_schema", request);
    ASSERT_TRUE(schema);
    EXPECT_EQ(schema->found, row.found);
    EXPECT_EQ(schema->message, row.message);
    if (!row.found) {
      EXPECT_EQ(schema->json_schema, "{}");
      continue;
    }
    SwJsonDocument doc;
    SwString error;
    ASSERT_TRUE(doc.loadFromJson(SwString(schema->json_schema), error)) << error;
    EXPECT_TRUE(doc.object()["properties"].toObject().contains("channels"));
  }
  EXPECT_EQ(logs_.count("onGetAlgoConfigSchema called for algo_class="), 3u);
}

TEST_F(ConfigServicesTest, RegisterRebuildsAndDrives)
{
  makeNode({rclcpp::Parameter("handle_rc_channels", true)});
  ASSERT_TRUE(spinUntil([&] {return node_->pipelineRunning();}));
  EXPECT_FALSE(stowDriven()) << "the default configuration has RC override off";
  const uint64_t builds = node_->pipelineBuilds();

  // Refused texts store nothing.
  const struct
  {
    const char* cls;
    const char* text;
    const char* message;
  } refused[] = {
    {"Other", kStowOnChannel5, "Config inconnue."},
    {"RcOverrideActionsConfig", "{\"enabled\": true} x", "Config invalide."},
    {"RcOverrideActionsConfig", "[1, 2]", "Config invalide."},
    {"RcOverrideActionsConfig", "eyJhIjoxfQ==", "Config invalide."},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.text);
    const auto answer = registerConfig(row.cls, row.text);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->stored);
    EXPECT_FALSE(answer->applied);
    EXPECT_EQ(answer->num_instances, 0);
    EXPECT_EQ(answer->message, row.message);
  }
  EXPECT_EQ(getConfig("RcOverrideActionsConfig")->config_json, "");

  const auto stored = registerConfig("RcOverrideActionsConfig", kStowOnChannel5);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->stored);
  EXPECT_FALSE(stored->applied);
  EXPECT_EQ(stored->num_instances, 1);
  EXPECT_EQ(stored->message,
    "Config enregistree (application au prochain redemarrage du pipeline).");
  const auto got = getConfig("RcOverrideActionsConfig");
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->config_json, kStowOnChannel5);
  EXPECT_EQ(got->message, "OK");
  const auto unknown = getConfig("Other");
  EXPECT_FALSE(unknown->found);
  EXPECT_EQ(unknown->config_json, "{}");
  EXPECT_EQ(unknown->message, "Config inconnue.");

  // One rebuild about 350 ms later, then the switch drives the stow request.
  ASSERT_TRUE(spinUntil([&] {return node_->pipelineBuilds() > builds && node_->pipelineRunning();}));
  EXPECT_EQ(logs_.count("restarting pipeline due to register_config"), 1u);
  ASSERT_TRUE(stowDriven());
  bool stow = false;
  for (const auto& array : devices_) {
    for (const auto& m : array.messages) {
      stow = stow || (m.device_id == 0x90 && m.key.find("stow") != std::string::npos);
    }
  }
  EXPECT_TRUE(stow);
  // Persisted in the user configuration file.
  std::string files;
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

// The installation's layered configuration file, as the README shows it.
TEST_F(ConfigServicesTest, LocalConfigurationFileDrives)
{
  ::mkdir("systemConfig/local", 0755);
  std::ofstream("systemConfig/local/root_mavlink_manager.json") << R"({
  "handle_rc_channels": true,
  "autopilot_system_id": 1,
  "autopilot_component_id": 1,
  "RcOverrideActionsConfig": "{\"enabled\": true, \"pan\": {\"deadzone\": 0.05, \"expo\": 0.3}, \"channels\": {\"1\": {\"action\": \"pan\", \"input\": \"axis_centered\"}, \"2\": {\"action\": \"tilt\", \"input\": \"axis_centered\", \"invert\": true}, \"3\": {\"action\": \"zoom_velocity\", \"input\": \"axis_centered\"}, \"5\": {\"action\": \"stow\", \"input\": \"switch2\"}, \"6\": {\"action\": \"nuc\", \"input\": \"trigger\", \"min_us\": 1000, \"mid_us\": 1500, \"max_us\": 2000}}}"
})";
  makeNode({});
  ASSERT_TRUE(spinUntil([&] {return node_->pipelineRunning();}));
  EXPECT_TRUE(node_->mavlinkConfig().handleRcChannels);
  EXPECT_TRUE(stowDriven());
}

TEST_F(ConfigServicesTest, RegisterBeforeTheAddress)
{
  host_.set("");
  makeNode({rclcpp::Parameter("handle_rc_channels", true)});
  const auto stored = registerConfig("RcOverrideActionsConfig", kStowOnChannel5);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->stored);
  EXPECT_EQ(stored->num_instances, 0);
  EXPECT_EQ(stored->message, "Config enregistree (pipeline non demarre).");
  host_.set("127.0.0.1");
  ASSERT_TRUE(spinUntil([&] {return node_->pipelineRunning();}, 8000ms));
  EXPECT_TRUE(stowDriven()) << "the first start uses the registered text";
}

}  // namespace
