// Reads a plugin's stored configuration out of a deployed algorithm manager's configuration file.
#include "tracking_scenes/DeployedConfig.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwString.h"
#include "node_utility/StoredPluginConfig.hpp"

namespace tracking_scenes {

namespace {

// `what` opens the error message, so callers pass the name of the thing being parsed. Valid JSON
// whose root is an array or a number is refused as well.
SwJsonObject parseObject(const std::string& text, const std::string& what) {
  SwJsonDocument doc;
  SwString error;
  if (!doc.loadFromJson(text, error) || !doc.root().isObject()) {
    throw std::runtime_error(what + " is no JSON object: " + error.toStdString());
  }
  return doc.root().toObject();
}

}  // namespace

std::string deployedPluginConfig(const std::string& managerConfigFile,
                                 const std::string& className) {
  std::ifstream in(managerConfigFile);
  if (!in) throw std::runtime_error("cannot read " + managerConfigFile);
  std::ostringstream text;
  text << in.rdbuf();
  const SwJsonObject root = parseObject(text.str(), managerConfigFile);
  // A missing registry or a missing class is an ordinary case and yields "{}"; a registry of
  // another type throws.
  if (!root.contains("config_registry_json")) return "{}";
  const SwJsonValue& registry = root["config_registry_json"];
  if (!registry.isObject()) {
    throw std::runtime_error(managerConfigFile + ": config_registry_json is no object");
  }
  const SwJsonObject stored = registry.toObject();
  if (!stored.contains(className)) return "{}";
  const std::string json = node_utility::storedPluginConfigMember(stored[className]);
  // The parsed object is dropped: this call only makes a stored text that is no object throw here,
  // with class and file named. The caller gets the text itself, not a re-serialised form.
  parseObject(json, "the stored " + className + " of " + managerConfigFile);
  return json;
}

}  // namespace tracking_scenes
