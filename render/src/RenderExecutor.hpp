// The one object through which the render node reaches its render plugins: the catalog and the
// runtime manager behind one mutex, the preferred class list from "plugin_orders", the timed
// render call with every exception caught, and per-plugin monitoring over a 3-second window.
//
// Lock order: this executor's mutex, then a plugin's call lock. processPlugin holds the plugin's
// call lock around getName and render, and the executor's mutex only around its bookkeeping,
// never both at once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "PluginCatalog.hpp"
#include "PluginHostSupport.hpp"
#include "PluginRuntimeManager.hpp"
#include "rclcpp/logger.hpp"
#include "render/IRenderPlugin.hpp"

namespace render_node_pkg {

class RenderExecutor {
 public:
  struct PluginMonitoringState {
    std::deque<SteadyClock::time_point> activeSamples;                   // one per scheduled frame
    std::deque<std::pair<SteadyClock::time_point, double>> callSamples;  // {return time, ms}
  };

  struct PluginMonitoringSnapshot {
    std::string pluginKey;
    uint64_t activeFramesWindow = 0;
    uint64_t calledFramesWindow = 0;
    double avgExecMs = 0.0;
    double callPctWindow = 0.0;
  };

  // `clock` and `backendFactory` are seams for tests; empty means the steady clock and
  // vision::createDefaultRenderBackend.
  explicit RenderExecutor(const rclcpp::Logger& logger, SteadyClockSource clock = {},
                          RenderBackendFactory backendFactory = {});
  ~RenderExecutor();
  RenderExecutor(const RenderExecutor&) = delete;
  RenderExecutor& operator=(const RenderExecutor&) = delete;

  static std::string normalizeClassToken(std::string name) {
    return normalizeRenderClassToken(std::move(name));
  }

  // Stores the list as class tokens, each once (first wins), empty ones dropped; takes effect at
  // the next reloadCatalog.
  void setPreferredClasses(std::vector<std::string> classes);
  void reloadCatalog();
  void listAvailablePlugins(std::vector<std::string>& libraries,
                            std::vector<std::string>& classes) const;

  void setDebugEnabled(bool enabled);
  bool isDebugEnabled() const;
  void setConfigRegistry(std::unordered_map<std::string, std::string> registry);
  std::unordered_map<std::string, std::string> getConfigRegistry() const;
  bool storeConfigForClass(const std::string& cls, const std::string& json, int& applied);
  std::optional<std::string> getStoredConfigJson(const std::string& cls) const;
  std::optional<std::string> getSchemaForClass(const std::string& cls) const;
  std::vector<PluginRuntimeInfo> listRunning() const;
  bool updateAutoLoad(const std::unordered_set<std::string>& availableTypes);
  std::vector<ActiveConsumerDescriptor> listActiveConsumerDescriptors() const;
  std::vector<ActiveConsumerDescriptor> listConfiguredConsumerDescriptors();
  // One entry per key, in key order; null where nothing is loaded under the key.
  std::vector<std::shared_ptr<IRenderPlugin>> snapshotPluginsForKeys(
      const std::vector<std::string>& keys) const;
  // Every running plugin in render order as (token, instance, descriptor keyed by that token),
  // read under one lock: what a frame plan is built from.
  std::vector<ActiveRenderPlugin> snapshotActivePlugins() const;

  // One timed render call; an empty `plugin` is looked up by the key. Never throws.
  void processPlugin(RenderContext& ctx, const std::string& pluginKey,
                     std::shared_ptr<IRenderPlugin> plugin);
  // These plugins were scheduled for one frame.
  void noteActivePlugins(const std::vector<std::string>& pluginKeys);
  // Every plugin's window, sorted by key.
  std::vector<PluginMonitoringSnapshot> snapshotActivePluginMonitoring();

 private:
  void applyCatalogLocked_();
  void prunePluginMonitoringLocked_(SteadyClock::time_point now);

  rclcpp::Logger logger_;
  SteadyClockSource clock_;
  bool debugEnabled_ = false;
  std::vector<std::string> preferredClasses_;
  std::unordered_map<std::string, PluginMonitoringState> monitoring_;
  mutable std::mutex mutex_;
  std::unique_ptr<PluginCatalog> catalog_;
  std::unique_ptr<PluginRuntimeManager> runtime_;
};

}  // namespace render_node_pkg
