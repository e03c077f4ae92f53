// The ground control node beside both cameras' real algorithm managers ("/camera0" and
// "/camera1", components loaded through the test prefix) and, for follow-me, the real gimbal
// tracking node; every service request is logged by the transport. Scripted stand-ins of a
// manager serve what a real one cannot be made to answer.
#pragma once

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include "RequestLogTest.hpp"
#include "algomanager/srv/add_algo.hpp"
#include "algomanager/srv/list_available_plugins.hpp"
#include "algomanager/srv/remove_algo.hpp"
#include "algomanager/srv/running_algo.hpp"
#include "rclcpp_components/component_loader.hpp"

namespace gc_test {

using algomanager::srv::AddAlgo;
using algomanager::srv::ListAvailablePlugins;
using algomanager::srv::RemoveAlgo;
using algomanager::srv::RunningAlgo;

// A manager whose answers the test writes. Added to the test's executor it answers; left off
// any executor its services exist but never answer.
class ScriptedManager {
 public:
  explicit ScriptedManager(const std::string& ns)
      : node(std::make_shared<rclcpp::Node>("ScriptedManager" + std::to_string(next()), ns)) {}

  void serveRunning() {
    running_ = node->create_service<RunningAlgo>(
        "AlgoManager/running_algo",
        [this](RunningAlgo::Request::SharedPtr, RunningAlgo::Response::SharedPtr rs) {
          rs->uuids = uuids;
          rs->names = names;
        });
  }
  void serveAdd() {
    add_ = node->create_service<AddAlgo>(
        "AlgoManager/add_algo",
        [this](AddAlgo::Request::SharedPtr, AddAlgo::Response::SharedPtr rs) {
          rs->algo_uuid = addedUuid;
        });
  }
  void serveRemove() {
    remove_ = node->create_service<RemoveAlgo>(
        "AlgoManager/remove_algo",
        [this](RemoveAlgo::Request::SharedPtr, RemoveAlgo::Response::SharedPtr rs) {
          rs->success = removeSucceeds;
        });
  }
  void serveList() {
    list_ = node->create_service<ListAvailablePlugins>(
        "AlgoManager/list_available_plugins", [this](ListAvailablePlugins::Request::SharedPtr,
                                                     ListAvailablePlugins::Response::SharedPtr rs) {
          rs->classes = classes;
          rs->dynamic_flags = dynamicFlags;
        });
  }

  static int next() {
    static int n = 0;
    return ++n;
  }

  std::shared_ptr<rclcpp::Node> node;
  std::vector<std::string> uuids;
  std::vector<std::string> names;
  std::string addedUuid;
  bool removeSucceeds = false;
  std::vector<std::string> classes;
  std::vector<bool> dynamicFlags;

 private:
  rclcpp::Service<RunningAlgo>::SharedPtr running_;
  rclcpp::Service<AddAlgo>::SharedPtr add_;
  rclcpp::Service<RemoveAlgo>::SharedPtr remove_;
  rclcpp::Service<ListAvailablePlugins>::SharedPtr list_;
};

class AlgoFixture : public RequestLogTest {
 protected:
  void SetUp() override {
    RequestLogTest::SetUp();
    if (HasFatalFailure()) return;
    manifests_ = dir_ + "/installedAlgo";
    std::filesystem::create_directories(manifests_);
  }

  void TearDown() override {
    executor_.reset();
    app_.reset();
    app.reset();
    for (auto& loaded : managers_) loaded.reset();
    tracking_.reset();
    scripted_.clear();
    RequestLogTest::TearDown();
  }

  struct Loaded {
    std::unique_ptr<rclcpp_components::container::ComponentLoader> loader;
    rclcpp_components::NodeInstanceWrapper node;
  };

  Loaded loadComponent(const std::string& package, const std::string& plugin,
                       std::vector<std::string> arguments) {
    Loaded loaded;
    loaded.loader = std::make_unique<rclcpp_components::container::ComponentLoader>();
    rclcpp_components::container::ComponentRequest request;
    request.package = package;
    request.plugin = plugin;
    request.ros_arguments = std::move(arguments);
    loaded.node = loaded.loader->load(request);
    executor_->add_node(loaded.node.get_node_base_interface());
    return loaded;
  }

  // The algorithm manager of camera `cam`, as deployed ("/cameraN/AlgoManager").
  // `startup`: the classes the manager starts by its own configuration (the deployment's
  // "startup_algo_class_names").
  void loadManager(int cam, const std::vector<std::string>& startup = {}) {
    const std::string ns = "/camera" + std::to_string(cam);
    std::vector<std::string> args{"-r", "__node:=AlgoManager",
                                  "-r", "__ns:=" + ns,
                                  "-p", "installed_algo_manifest_dir:=" + manifests_,
                                  "-p", "image_topic_in:=image_metadata/image"};
    if (!startup.empty()) {
      std::string list;
      for (const std::string& cls : startup) list += (list.empty() ? "" : ",") + cls;
      args.insert(args.end(), {"-p", "startup_algo_class_names:=[" + list + "]"});
    }
    managers_.at(static_cast<size_t>(cam)) =
        std::make_unique<Loaded>(loadComponent("algomanager", "AlgoManagerNode", args));
  }
  // Unloaded: its instances and services are gone.
  void unloadManager(int cam) {
    auto& loaded = managers_.at(static_cast<size_t>(cam));
    if (!loaded) return;
    executor_->remove_node(loaded->node.get_node_base_interface());
    loaded.reset();
  }
  void loadTracking() {
    tracking_ = std::make_unique<Loaded>(
        loadComponent("active_gimbal_tracking", "ActiveGimbalTracking", {}));
  }

  ScriptedManager& scripted(const std::string& ns, bool answering) {
    scripted_.push_back(std::make_unique<ScriptedManager>(ns));
    if (answering) addNode(scripted_.back()->node);
    return *scripted_.back();
  }

  static GroundControlApp::Seams algoSeams(
      std::chrono::milliseconds listPeriod = std::chrono::hours(1)) {
    GroundControlApp::Seams seams = cannedSeams();
    seams.algoListFetchPeriod = listPeriod;
    seams.serviceAnswerDeadline = 400ms;
    return seams;
  }
  std::shared_ptr<ProbeApp> startApp(std::vector<rclcpp::Parameter> overrides = {},
                                     GroundControlApp::Seams seams = algoSeams()) {
    app = start(std::move(overrides), std::move(seams));
    return app;
  }

  // A service of a camera's manager called by the test itself, waiting for the answer.
  template <typename ServiceT>
  typename ServiceT::Response::SharedPtr callManager(
      const std::string& ns, const std::string& service,
      typename ServiceT::Request::SharedPtr request = nullptr) {
    if (!request) request = std::make_shared<typename ServiceT::Request>();
    auto client = station_->create_client<ServiceT>(ns + "/AlgoManager/" + service);
    EXPECT_TRUE(client->wait_for_service(payload_test::kDefaultWait)) << ns << " " << service;
    auto future = client->async_send_request(request);
    EXPECT_TRUE(spinUntil([&] { return future.wait_for(0s) == std::future_status::ready; }))
        << service;
    return future.get();
  }
  std::string addDirect(const std::string& ns, const std::string& cls) {
    auto request = std::make_shared<AddAlgo::Request>();
    request->class_name = cls;
    request->w = 1.0f;
    request->h = 1.0f;
    return callManager<AddAlgo>(ns, "add_algo", request)->algo_uuid;
  }
  bool removeDirect(const std::string& ns, const std::string& uuid) {
    auto request = std::make_shared<RemoveAlgo::Request>();
    request->algo_uuid = uuid;
    return callManager<RemoveAlgo>(ns, "remove_algo", request)->success;
  }
  std::vector<std::string> runningUuids(const std::string& ns, const std::string& name) {
    const auto running = callManager<RunningAlgo>(ns, "running_algo");
    std::vector<std::string> out;
    for (size_t i = 0; i < running->names.size() && i < running->uuids.size(); ++i) {
      if (running->names[i] == name) out.push_back(running->uuids[i]);
    }
    return out;
  }

  size_t requests(const std::string& service) { return log_->count(service); }

  // The last value sent under `key`, if any.
  std::optional<rcl_interfaces::msg::ParameterValue> last(const std::string& key) {
    const auto all = valuesWithKey(key);
    if (all.empty()) return std::nullopt;
    return all.back().value;
  }
  std::optional<std::string> lastText(const std::string& key) {
    const auto value = last(key);
    if (!value || value->type != ParameterType::PARAMETER_STRING) return std::nullopt;
    return value->string_value;
  }
  bool lastIs(const std::string& key, bool v) {
    const auto value = last(key);
    return value && value->type == ParameterType::PARAMETER_BOOL && value->bool_value == v;
  }
  bool lastIs(const std::string& key, int64_t v) {
    const auto value = last(key);
    return value && value->type == ParameterType::PARAMETER_INTEGER && value->integer_value == v;
  }
  // The keys of the values received, in order, as "key=value".
  std::vector<std::string> sequence(int item) {
    std::vector<std::string> out;
    for (const auto& m : values(item)) {
      std::string v;
      switch (m.value.type) {
        case ParameterType::PARAMETER_BOOL:
          v = m.value.bool_value ? "true" : "false";
          break;
        case ParameterType::PARAMETER_INTEGER:
          v = std::to_string(m.value.integer_value);
          break;
        default:
          v = m.value.string_value;
      }
      out.push_back(m.key + "=" + v);
    }
    return out;
  }

  std::string manifests_;
  std::array<std::unique_ptr<Loaded>, 2> managers_;
  std::unique_ptr<Loaded> tracking_;
  std::vector<std::unique_ptr<ScriptedManager>> scripted_;
  std::shared_ptr<ProbeApp> app;
};

}  // namespace gc_test
