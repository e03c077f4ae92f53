// Owns every render plugin instance of the render node: loads the classes selected by
// "plugin_orders" and unloads those that leave the selection, keeps them in render order, stores
// and applies their configurations, and describes what each running plugin consumes.
//
// No lock of its own: the render executor serialises every call with its mutex. Every call into
// a plugin instance also holds that instance's call lock (after the executor's mutex, never the
// other way round), so no call here overlaps the instance's render on the worker.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "PluginCatalog.hpp"
#include "PluginHostSupport.hpp"
#include "rclcpp/logger.hpp"
#include "render/IRenderPlugin.hpp"

// One payload type of a consumer requirement; `flag` is copied into the registry declaration.
struct RenderConsumerTypeSpec {
  std::string type;
  bool flag = false;
};

struct RenderConsumerRequirement {
  std::vector<RenderConsumerTypeSpec> types;
};

namespace render_node_pkg {

// One row of the running-plugins list.
struct PluginRuntimeInfo {
  std::string uuid;
  std::string name;
  std::string className;
  std::string library;
  bool loaded = false;
};

struct PluginRequirementSpec {
  std::string type;
};

struct PluginRequirementsResolution {
  bool resolved = false;
  std::vector<PluginRequirementSpec> specs;
};

// What one running plugin consumes. `pluginKey` is the class token the plugin is held under;
// `consumerName` and `requirements` form its consumer declaration.
struct ActiveConsumerDescriptor {
  std::string name;
  std::string pluginKey;
  std::string consumerName;
  std::vector<RenderConsumerRequirement> requirements;
};

// One running plugin in render order, read in one call so that key, instance and descriptor
// always belong together.
struct ActiveRenderPlugin {
  std::string pluginKey;
  std::shared_ptr<IRenderPlugin> instance;
  ActiveConsumerDescriptor consumer;
  // Some requirement of the plugin asks for the slave picture (from the same input_requirements
  // answer as the descriptor).
  bool requiresSlavePicture = false;
};

class PluginRuntimeManager {
 public:
  explicit PluginRuntimeManager(const rclcpp::Logger& logger,
                                RenderBackendFactory backendFactory = {});
  ~PluginRuntimeManager();
  PluginRuntimeManager(const PluginRuntimeManager&) = delete;
  PluginRuntimeManager& operator=(const PluginRuntimeManager&) = delete;

  // Loading and unloading.
  void setCatalogSnapshot(const std::vector<PluginCatalogEntry>& selected,
                          RenderPluginLoaderMap loaders);
  // Loads every selected class not loaded yet; true when one was loaded. The types are only
  // counted in a log line.
  bool updateAutoLoad(const std::unordered_set<std::string>& availableTypes);
  bool loadPlugin(const PluginCatalogEntry& entry, const std::string& configJson,
                  std::string* uuidOut = nullptr, std::string* messageOut = nullptr);
  bool unloadByUuid(const std::string& uuid);
  std::vector<PluginRuntimeInfo> listRunning() const;
  void setDebugEnabled(bool enabled);
  bool isDebugEnabled() const { return debugEnabled_; }
  void registerCatalogEntry(const PluginCatalogEntry& entry);

  // Order and configuration registry.
  void setConfigRegistry(std::unordered_map<std::string, std::string> registry);
  std::unordered_map<std::string, std::string> getConfigRegistry() const {
    return configRegistry_.values();
  }
  bool storeConfigForClass(const std::string& cls, const std::string& json, int& applied);
  std::optional<std::string> getStoredConfigJson(const std::string& cls) const;
  std::optional<std::string> getSchemaForClass(const std::string& cls) const;
  static std::string trimCopy_(const std::string& text) { return trimBlanks(text); }
  static bool looksLikeJsonObjectOrArray_(const std::string& text) {
    return isJsonObjectOrArray(text);
  }

  // Consumer descriptors.
  static std::vector<PluginRequirementSpec> fromRenderInputRequirements_(
      const std::vector<RenderInputRequirement>& requirements);
  PluginRequirementsResolution probeRequirementsForEntry_(const PluginCatalogEntry& entry);
  PluginRequirementsResolution resolveRequirementsForClass_(const std::string& token);
  std::vector<ActiveConsumerDescriptor> listActiveConsumerDescriptors() const;
  std::vector<ActiveConsumerDescriptor> listConfiguredConsumerDescriptors();
  // One entry per key, in key order: the instance loaded under the key's token, or null.
  std::vector<std::shared_ptr<IRenderPlugin>> pluginsForKeys(
      const std::vector<std::string>& keys) const;
  // The running plugins in render order with their descriptors.
  std::vector<ActiveRenderPlugin> listActivePlugins() const;

 private:
  bool unloadPluginClass_(const std::string& token);
  void applyDebugFlag_(const std::string& token, const std::shared_ptr<IRenderPlugin>& plugin);
  std::shared_ptr<IRenderPlugin> pluginForClass_(const std::string& token) const;
  std::shared_ptr<RenderPluginLoader> loaderForClass_(const std::string& token) const;
  bool isClassLoaded_(const std::string& token) const { return pluginForClass_(token) != nullptr; }
  void rebuildOrderedActivePlugins_();
  std::optional<std::string> resolveConfigForClass_(const std::string& token) const;
  bool applyStoredConfigToClass_(const std::string& token);
  // A fresh, unconfigured instance for a question (requirements, schema); null when none.
  std::shared_ptr<IRenderPlugin> createThrowAway_(const PluginCatalogEntry& entry) const;
  ActiveRenderPlugin describe_(const std::string& token,
                               const std::shared_ptr<IRenderPlugin>& plugin) const;
  void logForeignException_(const char* operation, const std::string& token) const;

  rclcpp::Logger logger_;
  RenderBackendFactory backendFactory_;
  bool debugEnabled_ = false;
  std::unique_ptr<IRenderBackend> renderBackend_;
  std::unique_ptr<Painter> painter_;
  std::vector<std::string> configuredOrder_;
  std::unordered_set<std::string> configuredSet_;
  std::unordered_map<std::string, PluginCatalogEntry> catalogEntries_;
  RenderPluginLoaderMap loaders_;
  std::unordered_map<std::string, std::shared_ptr<IRenderPlugin>> plugins_;
  std::unordered_map<std::string, PluginRequirementsResolution> requirementCache_;
  std::vector<std::pair<std::string, std::shared_ptr<IRenderPlugin>>> orderedActivePlugins_;
  std::unordered_set<std::string> unresolvedWarned_;
  PluginConfigRegistry configRegistry_{&normalizeRenderClassToken};
};

}  // namespace render_node_pkg
