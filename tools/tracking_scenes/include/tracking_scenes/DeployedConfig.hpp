// The configuration a deployed algorithm manager hands a plugin class, so that scene tests and
// benchmarks measure what operators run rather than the code defaults.
#pragma once

#include <string>

namespace tracking_scenes {

// The stored configuration of `className` in one of the deployment's layered algorithm manager
// files (deploy/systemConfig/...): the value under "config_registry_json" as the manager reads it
// (a JSON object, or the base64 text older files hold); "{}" when the file stores none for the
// class. Throws std::runtime_error when the file cannot be read
// or parsed, or the stored value is not a JSON object.
std::string deployedPluginConfig(const std::string& managerConfigFile,
                                 const std::string& className);

}  // namespace tracking_scenes
