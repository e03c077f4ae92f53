/*
 * Guards the plugin catalog, the plugin runtime and the call statistics with one mutex, and runs
 * single plugins for a frame. Preferred classes are stored first and take effect when the catalog
 * is reloaded, which resolves them to entries and hands these to the runtime. Most other methods
 * lock and forward to the runtime. Rendering is the exception: the mutex is released while the
 * plugin runs, then taken again to record the duration. Activity notes and call samples meet under
 * the same normalized plugin key, from which the monitoring snapshot computes averages and
 * percentages.
 */
#include "RenderExecutor.hpp"

#include <algorithm>
#include <exception>

#include "node_utility/PluginlibHost.hpp"
#include "rclcpp/logging.hpp"

namespace render_node_pkg {

RenderExecutor::RenderExecutor(const rclcpp::Logger& logger, SteadyClockSource clock,
                               RenderBackendFactory backendFactory)
    : logger_(logger),
      clock_(steadyClockOrDefault(std::move(clock))),
      catalog_(std::make_unique<PluginCatalog>()),
      runtime_(std::make_unique<PluginRuntimeManager>(logger, std::move(backendFactory))) {}

RenderExecutor::~RenderExecutor() {
  // Instances go before the catalog and its loaders.
  runtime_.reset();
  catalog_.reset();
}

void RenderExecutor::setPreferredClasses(std::vector<std::string> classes) {
  // The node's list may reach us raw (at start as well as on change): keep tokens, each once.
  std::vector<std::string> tokens =
      distinctClassTokens(std::move(classes), &normalizeRenderClassToken);
  // Only stores the list; the running selection follows at the next reloadCatalog. Normalizing
  // happens before the lock to keep the locked section short.
  std::lock_guard<std::mutex> lock(mutex_);
  preferredClasses_ = std::move(tokens);
}

void RenderExecutor::reloadCatalog() {
  std::lock_guard<std::mutex> lock(mutex_);
  applyCatalogLocked_();
}

// The caller must hold `mutex_`. The rebuild has to come first, because both class lookups and the
// loaders are read from the catalog afterwards.
void RenderExecutor::applyCatalogLocked_() {
  catalog_->rebuild(logger_, false);
  std::vector<PluginCatalogEntry> selection;
  for (const std::string& preferred : preferredClasses_) {
    const std::string token = catalog_->resolveClassToken(preferred);
    if (token.empty()) {
      RCLCPP_WARN(
          logger_,
          "[RenderExecutor] requested class '%s' is not declared by the render plugin catalog",
          preferred.c_str());
      // An unknown class is skipped with a warning, so one bad name does not discard the rest of
      // the selection.
      continue;
    }
    // Entries are appended in the order of the preferred classes, and that order is what the
    // runtime receives.
    if (auto entry = catalog_->entryForClass(token)) selection.push_back(std::move(*entry));
  }
  if (selection.empty()) {
    RCLCPP_WARN(logger_, "[RenderExecutor] no render plugin selected after applying plugin_orders");
  }
  // Handed over even when the selection is empty, so the runtime is told about that case too.
  runtime_->setCatalogSnapshot(selection, catalog_->loadersByClass());
}

void RenderExecutor::listAvailablePlugins(std::vector<std::string>& libraries,
                                          std::vector<std::string>& classes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  libraries.clear();
  classes.clear();
  for (const PluginCatalogEntry& entry : catalog_->entries()) {
    // The two lists run in parallel: index i of both describes the same entry. A package that
    // declares several classes appears once for each of them.
    libraries.push_back(entry.packageName);
    classes.push_back(entry.className);
  }
}

void RenderExecutor::setDebugEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  debugEnabled_ = enabled;
  // Updated under the same lock as the local copy, so isDebugEnabled can answer without asking the
  // runtime.
  runtime_->setDebugEnabled(enabled);
}

bool RenderExecutor::isDebugEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return debugEnabled_;
}

void RenderExecutor::setConfigRegistry(std::unordered_map<std::string, std::string> registry) {
  std::lock_guard<std::mutex> lock(mutex_);
  runtime_->setConfigRegistry(std::move(registry));
}

std::unordered_map<std::string, std::string> RenderExecutor::getConfigRegistry() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runtime_->getConfigRegistry();
}

bool RenderExecutor::storeConfigForClass(const std::string& cls, const std::string& json,
                                         int& applied) {
  std::lock_guard<std::mutex> lock(mutex_);
  return runtime_->storeConfigForClass(cls, json, applied);
}

std::optional<std::string> RenderExecutor::getStoredConfigJson(const std::string& cls) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runtime_->getStoredConfigJson(cls);
}

std::optional<std::string> RenderExecutor::getSchemaForClass(const std::string& cls) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runtime_->getSchemaForClass(cls);
}

std::vector<PluginRuntimeInfo> RenderExecutor::listRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runtime_->listRunning();
}

bool RenderExecutor::updateAutoLoad(const std::unordered_set<std::string>& availableTypes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock is held for the whole runtime call, as in the other forwarding methods. `mutex_` is
  // not recursive, so code run from here must not call back into a locking method of this executor
  // on the same thread.
  return runtime_->updateAutoLoad(availableTypes);
}

std::vector<ActiveConsumerDescriptor> RenderExecutor::listActiveConsumerDescriptors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runtime_->listActiveConsumerDescriptors();
}

std::vector<ActiveConsumerDescriptor> RenderExecutor::listConfiguredConsumerDescriptors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return runtime_->listConfiguredConsumerDescriptors();
}

std::vector<std::shared_ptr<IRenderPlugin>> RenderExecutor::snapshotPluginsForKeys(
    const std::vector<std::string>& keys) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The shared pointers keep the instances alive for the caller after the lock is released, even
  // if the runtime lets go of them meanwhile.
  return runtime_->pluginsForKeys(keys);
}

std::vector<ActiveRenderPlugin> RenderExecutor::snapshotActivePlugins() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runtime_->listActivePlugins();
}

// Uses the instance passed in, or looks it up by key when that is null. Exceptions from the plugin
// are logged and not passed on, and a call that threw is still counted.
void RenderExecutor::processPlugin(RenderContext& ctx, const std::string& pluginKey,
                                   std::shared_ptr<IRenderPlugin> plugin) {
  const std::string token = normalizeClassToken(pluginKey);
  if (token.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    prunePluginMonitoringLocked_(clock_());
    // front() requires the runtime to return an element for the requested key, which may be null;
    // the check below handles the null.
    if (!plugin) plugin = runtime_->pluginsForKeys({token}).front();
  }
  if (!plugin) return;

  std::string name;
  SteadyClock::time_point start;
  SteadyClock::time_point end;
  {
    // Taken after `mutex_` has been released, so neither waiting for this plugin nor a long render
    // holds up the executor's other methods.
    auto callLock = node_utility::lockPluginCalls(plugin);
    // Read once the call lock is held, so time spent waiting for the plugin is not counted as
    // execution time.
    start = clock_();
    try {
      // Fetched inside the try because getName is plugin code and may throw too; the warnings then
      // use the token instead.
      name = nameText(plugin->getName());
      plugin->render(ctx);
    } catch (const std::exception& e) {
      RCLCPP_WARN(logger_, "[RenderExecutor] render() threw for plugin '%s': %s",
                  (name.empty() ? token : name).c_str(), e.what());
    } catch (...) {
      RCLCPP_WARN(logger_, "[RenderExecutor] render() threw for plugin '%s': unknown exception",
                  (name.empty() ? token : name).c_str());
    }
    end = clock_();
  }
  // Calls are counted under the key the plugin is planned and scheduled under, so that both
  // kinds of sample meet even when getName differs from the class.
  std::lock_guard<std::mutex> lock(mutex_);
  // Reads the clock again, since the render may have taken long enough for older samples to
  // expire. The key's entry may vanish here, and operator[] below then creates it anew.
  prunePluginMonitoringLocked_(clock_());
  monitoring_[token].callSamples.emplace_back(end, durationMs(start, end));
}

void RenderExecutor::noteActivePlugins(const std::vector<std::string>& pluginKeys) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One time stamp serves all keys of the call. A key listed twice is counted twice.
  const SteadyClock::time_point now = clock_();
  prunePluginMonitoringLocked_(now);
  for (const std::string& key : pluginKeys) {
    const std::string token = normalizeClassToken(key);
    if (!token.empty()) monitoring_[token].activeSamples.push_back(now);
  }
}

std::vector<RenderExecutor::PluginMonitoringSnapshot>
RenderExecutor::snapshotActivePluginMonitoring() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Prunes first so that counts and averages cover current samples only, which is why this query
  // modifies state and needs the lock.
  prunePluginMonitoringLocked_(clock_());
  std::vector<PluginMonitoringSnapshot> snapshots;
  snapshots.reserve(monitoring_.size());
  for (const auto& [key, state] : monitoring_) {
    if (state.activeSamples.empty() && state.callSamples.empty()) continue;
    PluginMonitoringSnapshot snapshot;
    snapshot.pluginKey = key;
    snapshot.activeFramesWindow = state.activeSamples.size();
    snapshot.calledFramesWindow = state.callSamples.size();
    if (!state.callSamples.empty()) {
      double total = 0.0;
      // Durations of 4, 6 and 8 ms give a total of 18 and an average of 6.
      for (const auto& sample : state.callSamples) total += sample.second;
      snapshot.avgExecMs = total / static_cast<double>(state.callSamples.size());
    }
    // Avoids dividing by zero when calls were recorded but no activity was noted. 15 calls over 20
    // active frames give 75 percent; the value is not capped, so 3 calls over 2 give 150.
    if (snapshot.activeFramesWindow > 0) {
      snapshot.callPctWindow = static_cast<double>(snapshot.calledFramesWindow) * 100.0 /
                               static_cast<double>(snapshot.activeFramesWindow);
    }
    snapshots.push_back(std::move(snapshot));
  }
  // Gives callers a fixed order by key that does not depend on how the map iterates.
  std::sort(snapshots.begin(), snapshots.end(),
            [](const PluginMonitoringSnapshot& a, const PluginMonitoringSnapshot& b) {
              return a.pluginKey < b.pluginKey;
            });
  return snapshots;
}

// The caller must hold `mutex_`. Entries left without samples are removed, so plugins that no
// longer run do not pile up in the map.
void RenderExecutor::prunePluginMonitoringLocked_(SteadyClock::time_point now) {
  for (auto it = monitoring_.begin(); it != monitoring_.end();) {
    pruneSamples(it->second.activeSamples, now);
    pruneSamples(it->second.callSamples, now);
    if (it->second.activeSamples.empty() && it->second.callSamples.empty()) {
      // erase returns the next valid iterator, so the loop advances by itself only when nothing
      // was removed.
      it = monitoring_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace render_node_pkg
