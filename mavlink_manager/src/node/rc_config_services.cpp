// The node's configuration services for its one configuration class, "RcOverrideActionsConfig":
// the same interface as the algorithm manager's, so a tool that edits algorithm configurations
// edits the RC override actions too. A stored text takes effect at the next pipeline build.
#include "SwJsonDocument.h"
#include "mavlink_manager/mavlink_manager_node.hpp"
#include "mavlink_manager/rc_override_actions_config.hpp"
#include "rclcpp/logging.hpp"

namespace mavlink_manager {

namespace {
constexpr const char* kLibrary = "mavlink_manager";
constexpr const char* kConfigClass = "RcOverrideActionsConfig";

// True when the configuration reader would apply the text: one JSON object and nothing after it.
bool applicableConfig(const std::string& text) {
  // A failed parse gives false through the short-circuit, so isObject() is asked only of a
  // document that loaded. The error text is dropped; the register handler answers with its own
  // fixed message instead.
  SwJsonDocument doc;
  SwString error;
  // Valid JSON is not enough: an array such as [1,2] or a bare number parses but holds no named
  // settings, so the object test refuses it.
  return doc.loadFromJson(SwString(text), error) && doc.isObject();
}
}  // namespace

// Opens the four services under the node's private name, which is what the leading ~ resolves to
// in ROS 2. The returned pointers must stay in members: rclcpp keeps only weak references to
// services, so dropping a pointer would close its service.
void MavlinkManagerNode::createConfigServices_() {
  using namespace std::placeholders;
  list_plugins_service_ = create_service<algomanager::srv::ListAvailablePlugins>(
      "~/list_available_plugins", std::bind(&MavlinkManagerNode::onListPlugins, this, _1, _2));
  register_config_service_ = create_service<algomanager::srv::RegisterAlgoConfig>(
      "~/register_config", std::bind(&MavlinkManagerNode::onRegisterAlgoConfig, this, _1, _2));
  get_config_service_ = create_service<algomanager::srv::GetAlgoConfig>(
      "~/get_config", std::bind(&MavlinkManagerNode::onGetAlgoConfig, this, _1, _2));
  get_config_schema_service_ = create_service<algomanager::srv::GetAlgoConfigSchema>(
      "~/get_config_schema", std::bind(&MavlinkManagerNode::onGetAlgoConfigSchema, this, _1, _2));
}

// Adds one entry to both lists, so the library name and its class name stand at the same index.
// The request carries nothing this handler uses, hence the unnamed parameter.
void MavlinkManagerNode::onListPlugins(
    const std::shared_ptr<algomanager::srv::ListAvailablePlugins::Request>,
    std::shared_ptr<algomanager::srv::ListAvailablePlugins::Response> response) {
  RCLCPP_INFO(get_logger(), "onListPlugins called");
  if (!response) {
    return;
  }
  response->libraries.push_back(kLibrary);
  response->classes.push_back(kConfigClass);
}

// Checks the class name and the text, stores the text, syncs, then asks for a delayed pipeline
// restart. A refusal returns before the store, so the earlier configuration stays and no restart
// is scheduled.
void MavlinkManagerNode::onRegisterAlgoConfig(
    const std::shared_ptr<algomanager::srv::RegisterAlgoConfig::Request> request,
    std::shared_ptr<algomanager::srv::RegisterAlgoConfig::Response> response) {
  RCLCPP_INFO(get_logger(), "onRegisterAlgoConfig called for algo_class=%s",
              request ? request->algo_class.c_str() : "null");
  if (!response) {
    return;
  }
  // The failure answer is written first, so an early return below only has to add its message.
  response->stored = false;
  response->applied = false;
  response->num_instances = 0;
  if (!request) {
    response->message = "Requete vide.";
    return;
  }
  {
    // The lock covers the checks and the store. It is released at the end of this block, so this
    // handler does not hold config_mutex_ during the sync and restart calls that follow.
    std::lock_guard<std::mutex> lock(config_mutex_);
    if (request->algo_class != kConfigClass) {
      response->message = "Config inconnue.";
      return;
    }
    // A text the pipeline would ignore is not stored: saying "stored" while the next build
    // silently keeps the old configuration would report a failure as success.
    if (!applicableConfig(request->config_json)) {
      RCLCPP_WARN(get_logger(),
                  "[mavlink_manager] register_config: RcOverrideActionsConfig is "
                  "not one JSON object; nothing stored");
      response->message = "Config invalide.";
      return;
    }
    updateConfig<std::string>(kConfigClass, request->config_json, true);
  }
  // The order matters: the new text is already stored when the sync runs, and the restart is
  // requested after both.
  syncConfigFromParams();
  scheduleRestartDebounced("register_config");
  // Set only once the store and the restart request are behind us. The applied flag keeps its
  // false, because the running pipeline has not taken the text yet.
  response->stored = true;
  // A null coordinator_ stands for a pipeline that is not started: the text is stored all the
  // same, but num_instances stays 0.
  if (coordinator_) {
    response->num_instances = 1;
    response->message = "Config enregistree (application au prochain redemarrage du pipeline).";
  } else {
    response->message = "Config enregistree (pipeline non demarre).";
  }
}

// Answers with the text held in rc_override_actions_config_. Callers must test found, since a
// refusal also carries a parseable "{}".
void MavlinkManagerNode::onGetAlgoConfig(
    const std::shared_ptr<algomanager::srv::GetAlgoConfig::Request> request,
    std::shared_ptr<algomanager::srv::GetAlgoConfig::Response> response) {
  RCLCPP_INFO(get_logger(), "onGetAlgoConfig called for algo_class=%s",
              request ? request->algo_class.c_str() : "null");
  if (!response) {
    return;
  }
  if (!request) {
    response->found = false;
    response->config_json = "{}";
    response->message = "Requete vide.";
    return;
  }
  // Same mutex as the store in onRegisterAlgoConfig, held while the text is assigned to the
  // response, so a registration cannot run its store in the middle of this read.
  std::lock_guard<std::mutex> lock(config_mutex_);
  if (request->algo_class == kConfigClass) {
    response->found = true;
    response->config_json = rc_override_actions_config_;
    response->message = "OK";
  } else {
    response->found = false;
    response->config_json = "{}";
    response->message = "Config inconnue.";
  }
}

// Describes the configuration class, not the stored values: the schema comes from a freshly built
// RcOverrideActionsConfig, so neither the stored text nor config_mutex_ is touched.
void MavlinkManagerNode::onGetAlgoConfigSchema(
    const std::shared_ptr<algomanager::srv::GetAlgoConfigSchema::Request> request,
    std::shared_ptr<algomanager::srv::GetAlgoConfigSchema::Response> response) {
  RCLCPP_INFO(get_logger(), "onGetAlgoConfigSchema called for algo_class=%s",
              request ? request->algo_class.c_str() : "null");
  if (!response) {
    return;
  }
  response->found = false;
  response->json_schema = "{}";
  if (!request) {
    response->message = "Requete vide.";
    return;
  }
  if (request->algo_class != kConfigClass) {
    response->message = "Config inconnue.";
    return;
  }
  const std::string schema = RcOverrideActionsConfig().getConfigList();
  // An empty schema is reported as not found, which leaves the "{}" set above in place rather than
  // handing the caller a text that is not JSON.
  if (schema.empty()) {
    response->message = "Schema vide.";
    return;
  }
  response->found = true;
  response->json_schema = schema;
  response->message = "OK";
}

}  // namespace mavlink_manager
