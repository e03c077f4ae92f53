// A self-contained host for image-preprocess plugins: discovers the classes exported for
// "IImagePreprocessPlugin", loads exactly the preferred ones with a shared render backend,
// applies their stored configurations, runs them in preferred order on a frame (timed, every
// exception caught, results ANDed) and keeps per-plugin call statistics over 3 seconds.
//
// One mutex guards all tables; plugin calls on a frame run outside it on copied instance
// pointers. Every call into an instance holds its call lock (after the mutex when both are
// taken), so setConfig or enableDebug never overlap the instance's preprocess.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "PluginHostSupport.hpp"
#include "PluginRuntimeManager.hpp"
#include "rclcpp/logger.hpp"
#include "render/IImagePreprocessPlugin.hpp"

namespace pluginlib {
template <class T>
class ClassLoader;
}

namespace render_node_pkg {

class ImagePreprocessExecutor {
 public:
  using Loader = pluginlib::ClassLoader<IImagePreprocessPlugin>;

  struct PluginTiming {
    std::string pluginName;
    double elapsedMs = 0.0;
    std::string detail;  // "warp=1.500ms blend=0.250ms", empty when the plugin timed no step
  };

  struct CatalogEntry {
    std::string className;      // class token
    std::string packageName;    // always the loader package here
    std::string loaderPackage;  // package named by the resource type the class was found through
    std::string lookupName;     // name the loader knows the class by
  };

  struct LoadedPlugin {
    std::string className;
    std::string packageName;
    std::string loaderPackage;
    std::shared_ptr<IImagePreprocessPlugin> instance;
  };

  struct MonitoringState {
    std::deque<std::pair<SteadyClock::time_point, double>> callSamples;
  };

  struct PluginMonitoringSnapshot {
    std::string pluginKey;
    uint64_t calledFramesWindow = 0;
    double avgExecMs = 0.0;
  };

  // `clock` and `backendFactory` are seams for tests; empty means the steady clock and
  // vision::createDefaultRenderBackend.
  explicit ImagePreprocessExecutor(const rclcpp::Logger& logger, SteadyClockSource clock = {},
                                   RenderBackendFactory backendFactory = {});
  ~ImagePreprocessExecutor();
  ImagePreprocessExecutor(const ImagePreprocessExecutor&) = delete;
  ImagePreprocessExecutor& operator=(const ImagePreprocessExecutor&) = delete;

  // Trimmed, the text after the last '/' (unless it ends the text), trimmed again.
  static std::string normalizeClassToken(std::string name);
  static std::string trimCopy_(const std::string& text) { return trimBlanks(text); }
  static bool looksLikeJsonObjectOrArray_(const std::string& text) {
    return isJsonObjectOrArray(text);
  }

  void reloadCatalog();
  void setPreferredClasses(std::vector<std::string> classes);
  void setDebugEnabled(bool enabled);
  bool containsClass(const std::string& cls) const;
  void listAvailablePlugins(std::vector<std::string>& libraries,
                            std::vector<std::string>& classes) const;
  std::vector<PluginRuntimeInfo> listRunning() const;
  void setConfigRegistry(std::unordered_map<std::string, std::string> registry);
  std::unordered_map<std::string, std::string> getConfigRegistry() const;
  bool storeConfigForClass(const std::string& cls, const std::string& json, int& applied);
  std::optional<std::string> getStoredConfigJson(const std::string& cls) const;
  std::optional<std::string> getSchemaForClass(const std::string& cls) const;
  // Runs every loaded preferred plugin on the frame; false when one returned false or threw.
  bool processFrame(ImagePreprocessContext& ctx, std::vector<PluginTiming>* timings);
  std::vector<PluginMonitoringSnapshot> snapshotMonitoring();

 private:
  void reloadCatalogLocked_();
  void reconcileLocked_();
  bool loadPluginLocked_(const CatalogEntry& entry);
  bool applyStoredConfigToClass_(const std::string& token);
  std::optional<std::string> resolveConfigForClass_(const std::string& token) const;
  void applyDebugFlag_(const std::shared_ptr<IImagePreprocessPlugin>& instance);
  void pruneMonitoringLocked_(SteadyClock::time_point now);

  rclcpp::Logger logger_;
  SteadyClockSource clock_;
  RenderBackendFactory backendFactory_;
  mutable std::mutex mutex_;
  bool debugEnabled_ = false;
  std::vector<std::string> preferredClasses_;
  PluginConfigRegistry configRegistry_{&ImagePreprocessExecutor::normalizeClassToken};
  std::unique_ptr<IRenderBackend> renderBackend_;
  std::unordered_map<std::string, std::shared_ptr<Loader>> loadersByPackage_;
  std::unordered_map<std::string, std::shared_ptr<Loader>> loadersByClass_;
  std::vector<CatalogEntry> catalogEntries_;
  std::unordered_map<std::string, CatalogEntry> catalog_;
  std::unordered_map<std::string, LoadedPlugin> loaded_;
  std::unordered_map<std::string, MonitoringState> monitoring_;
};

}  // namespace render_node_pkg
