#include "ImagePreprocessExecutor.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <unordered_set>

#include "node_utility/PluginlibHost.hpp"
#include "rclcpp/logging.hpp"

namespace render_node_pkg {

namespace {

using node_utility::lockPluginCalls;

// "warp=1.500ms blend=0.250ms"
std::string formatStepTimings(const std::vector<ImagePreprocessStepTiming>& steps) {
  std::string text;
  for (const ImagePreprocessStepTiming& step : steps) {
    char ms[64];
    std::snprintf(ms, sizeof ms, "%.3f", step.ms);
    if (!text.empty()) text += ' ';
    text += step.name + "=" + ms + "ms";
  }
  return text;
}

}  // namespace

ImagePreprocessExecutor::ImagePreprocessExecutor(const rclcpp::Logger& logger,
                                                 SteadyClockSource clock,
                                                 RenderBackendFactory backendFactory)
    : logger_(logger),
      clock_(steadyClockOrDefault(std::move(clock))),
      backendFactory_(renderBackendFactoryOrDefault(std::move(backendFactory))) {}

ImagePreprocessExecutor::~ImagePreprocessExecutor() = default;

std::string ImagePreprocessExecutor::normalizeClassToken(std::string name) {
  return trimBlanks(normalizeRenderClassToken(std::move(name)));
}

void ImagePreprocessExecutor::reloadCatalog() {
  std::lock_guard<std::mutex> lock(mutex_);
  reloadCatalogLocked_();
  reconcileLocked_();
}

void ImagePreprocessExecutor::reloadCatalogLocked_() {
  catalogEntries_.clear();
  catalog_.clear();
  loadersByClass_.clear();
  for (const std::string& package :
       discoverLoaderPackages(logger_, "image preprocess exports", std::string())) {
    std::shared_ptr<Loader> loader;
    const auto cached = loadersByPackage_.find(package);
    if (cached != loadersByPackage_.end()) {
      loader = cached->second;
    } else {
      try {
        loader = std::make_shared<Loader>(package, "IImagePreprocessPlugin", "plugin",
                                          std::vector<std::string>());
      } catch (...) {
        continue;
      }
      loadersByPackage_.emplace(package, loader);
    }
    std::vector<std::string> declared;
    try {
      declared = loader->getDeclaredClasses();
    } catch (...) {
      continue;
    }
    for (const std::string& lookupName : declared) {
      const std::string token = normalizeClassToken(lookupName);
      if (token.empty() || catalog_.count(token)) continue;
      CatalogEntry entry{token, package, package, lookupName};
      catalogEntries_.push_back(entry);
      catalog_.emplace(token, std::move(entry));
      loadersByClass_.emplace(token, loader);
    }
  }
}

void ImagePreprocessExecutor::reconcileLocked_() {
  const std::unordered_set<std::string> preferred(preferredClasses_.begin(),
                                                  preferredClasses_.end());
  for (auto it = loaded_.begin(); it != loaded_.end();) {
    if (preferred.count(it->first)) {
      ++it;
      continue;
    }
    RCLCPP_INFO(logger_, "[ImagePreprocessExecutor] unloaded '%s'", it->first.c_str());
    it = loaded_.erase(it);
  }
  if (!renderBackend_) renderBackend_ = backendFactory_();
  if (!renderBackend_) {
    RCLCPP_ERROR(logger_, "[ImagePreprocessExecutor] render backend unavailable");
    return;
  }
  for (const std::string& token : preferredClasses_) {
    if (loaded_.count(token)) continue;
    const auto entry = catalog_.find(token);
    if (entry == catalog_.end()) {
      RCLCPP_WARN(logger_, "[ImagePreprocessExecutor] requested class '%s' is not available",
                  token.c_str());
      continue;
    }
    loadPluginLocked_(entry->second);
  }
}

bool ImagePreprocessExecutor::loadPluginLocked_(const CatalogEntry& entry) {
  const auto loader = loadersByClass_.find(entry.className);
  if (loader == loadersByClass_.end() || !loader->second) return false;
  try {
    // The manifest's lookup name may carry a package prefix the token dropped.
    const std::shared_ptr<IImagePreprocessPlugin> instance =
        node_utility::createKeptInstance<IImagePreprocessPlugin>(
            loader->second, entry.lookupName.empty() ? entry.className : entry.lookupName);
    if (!instance) throw std::runtime_error("the plugin loader created no instance");
    applyDebugFlag_(instance);
    bool initialised = false;
    {
      auto lock = lockPluginCalls(instance);
      initialised = instance->init(ImagePreprocessInit{renderBackend_.get()});
    }
    if (!initialised) {
      RCLCPP_WARN(logger_, "[ImagePreprocessExecutor] init failed for '%s'",
                  entry.className.c_str());
      return false;
    }
    loaded_[entry.className] =
        LoadedPlugin{entry.className, entry.packageName, entry.loaderPackage, instance};
    applyStoredConfigToClass_(entry.className);
    RCLCPP_INFO(logger_, "[ImagePreprocessExecutor] loaded '%s' from package '%s'",
                entry.className.c_str(), entry.packageName.c_str());
    return true;
  } catch (const std::exception& e) {
    RCLCPP_ERROR(logger_, "[ImagePreprocessExecutor] failed loading '%s' from package '%s': %s",
                 entry.className.c_str(), entry.packageName.c_str(), e.what());
  } catch (...) {
    RCLCPP_ERROR(
        logger_,
        "[ImagePreprocessExecutor] failed loading '%s' from package '%s': unknown exception",
        entry.className.c_str(), entry.packageName.c_str());
  }
  return false;
}

void ImagePreprocessExecutor::applyDebugFlag_(
    const std::shared_ptr<IImagePreprocessPlugin>& instance) {
  if (!instance) return;
  try {
    auto lock = lockPluginCalls(instance);
    instance->enableDebug(debugEnabled_);
  } catch (const std::exception& e) {
    RCLCPP_WARN(logger_, "[ImagePreprocessExecutor] enableDebug() failed: %s", e.what());
  } catch (...) {
    RCLCPP_WARN(logger_, "[ImagePreprocessExecutor] enableDebug() failed");
  }
}

void ImagePreprocessExecutor::setPreferredClasses(std::vector<std::string> classes) {
  std::vector<std::string> tokens =
      distinctClassTokens(std::move(classes), &ImagePreprocessExecutor::normalizeClassToken);
  std::lock_guard<std::mutex> lock(mutex_);
  preferredClasses_ = std::move(tokens);
  reconcileLocked_();
}

void ImagePreprocessExecutor::setDebugEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  debugEnabled_ = enabled;
  for (const auto& item : loaded_) applyDebugFlag_(item.second.instance);
}

bool ImagePreprocessExecutor::containsClass(const std::string& cls) const {
  const std::string token = normalizeClassToken(cls);
  std::lock_guard<std::mutex> lock(mutex_);
  return !token.empty() && catalog_.count(token) > 0;
}

void ImagePreprocessExecutor::listAvailablePlugins(std::vector<std::string>& libraries,
                                                   std::vector<std::string>& classes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  libraries.clear();
  classes.clear();
  for (const CatalogEntry& entry : catalogEntries_) {
    libraries.push_back(entry.packageName);
    classes.push_back(entry.className);
  }
}

std::vector<PluginRuntimeInfo> ImagePreprocessExecutor::listRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PluginRuntimeInfo> rows;
  rows.reserve(preferredClasses_.size());
  for (const std::string& token : preferredClasses_) {
    PluginRuntimeInfo info;
    info.className = token;
    const auto entry = catalog_.find(token);
    if (entry != catalog_.end()) info.library = entry->second.packageName;
    const auto plugin = loaded_.find(token);
    if (plugin != loaded_.end() && plugin->second.instance) {
      const auto& instance = plugin->second.instance;
      info.loaded = true;
      auto callLock = lockPluginCalls(instance);
      try {
        info.uuid = instance->getUuid();
      } catch (...) {
        info.uuid.clear();
      }
      try {
        info.name = nameText(instance->getName());
      } catch (...) {
        info.name.clear();
      }
    }
    if (info.name.empty()) info.name = token;
    rows.push_back(std::move(info));
  }
  return rows;
}

void ImagePreprocessExecutor::setConfigRegistry(
    std::unordered_map<std::string, std::string> registry) {
  std::lock_guard<std::mutex> lock(mutex_);
  configRegistry_.replace(registry);
  for (const auto& item : loaded_) applyStoredConfigToClass_(item.first);
}

std::unordered_map<std::string, std::string> ImagePreprocessExecutor::getConfigRegistry() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configRegistry_.values();
}

bool ImagePreprocessExecutor::storeConfigForClass(const std::string& cls, const std::string& json,
                                                  int& applied) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string token = configRegistry_.store(cls, json);
  applied = !token.empty() && applyStoredConfigToClass_(token) ? 1 : 0;
  return !token.empty();
}

std::optional<std::string> ImagePreprocessExecutor::getStoredConfigJson(
    const std::string& cls) const {
  const std::string token = normalizeClassToken(cls);
  std::lock_guard<std::mutex> lock(mutex_);
  return resolveConfigForClass_(token);
}

std::optional<std::string> ImagePreprocessExecutor::resolveConfigForClass_(
    const std::string& token) const {
  return configRegistry_.configFor(token);
}

bool ImagePreprocessExecutor::applyStoredConfigToClass_(const std::string& token) {
  const std::optional<std::string> json = resolveConfigForClass_(token);
  if (!json) return false;
  const auto plugin = loaded_.find(token);
  if (plugin == loaded_.end() || !plugin->second.instance) return false;
  const auto& instance = plugin->second.instance;
  try {
    auto callLock = lockPluginCalls(instance);
    instance->setConfig(*json);
    return true;
  } catch (const std::exception& e) {
    RCLCPP_WARN(logger_, "[ImagePreprocessExecutor] setConfig failed for '%s': %s", token.c_str(),
                e.what());
  } catch (...) {
    RCLCPP_WARN(logger_, "[ImagePreprocessExecutor] setConfig failed for '%s'", token.c_str());
  }
  return false;
}

std::optional<std::string> ImagePreprocessExecutor::getSchemaForClass(
    const std::string& cls) const {
  const std::string token = normalizeClassToken(cls);
  std::shared_ptr<IImagePreprocessPlugin> instance;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto plugin = loaded_.find(token);
    if (plugin == loaded_.end()) return std::nullopt;
    instance = plugin->second.instance;
  }
  if (!instance) return std::nullopt;
  try {
    auto callLock = lockPluginCalls(instance);
    return instance->getConfigList();
  } catch (const std::exception&) {
  } catch (...) {
    RCLCPP_WARN(logger_,
                "[ImagePreprocessExecutor] getConfigList() of '%s' threw a non-standard exception",
                token.c_str());
  }
  return std::nullopt;
}

bool ImagePreprocessExecutor::processFrame(ImagePreprocessContext& ctx,
                                           std::vector<PluginTiming>* timings) {
  std::vector<std::pair<std::string, std::shared_ptr<IImagePreprocessPlugin>>> plugins;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    plugins.reserve(preferredClasses_.size());
    for (const std::string& token : preferredClasses_) {
      const auto plugin = loaded_.find(token);
      if (plugin != loaded_.end() && plugin->second.instance)
        plugins.emplace_back(token, plugin->second.instance);
    }
  }

  bool ok = true;
  for (const auto& [token, instance] : plugins) {
    std::string label = token;
    ctx.stepTimings.clear();
    SteadyClock::time_point start;
    SteadyClock::time_point end;
    {
      auto callLock = lockPluginCalls(instance);
      start = clock_();
      try {
        const std::string name = nameText(instance->getName());
        if (!name.empty()) label = name;
        const bool result = instance->preprocess(ctx);
        ok = ok && result;
      } catch (const std::exception& e) {
        RCLCPP_WARN(logger_, "[ImagePreprocessExecutor] preprocess() threw for plugin '%s': %s",
                    label.c_str(), e.what());
        ok = false;
      } catch (...) {
        RCLCPP_WARN(
            logger_,
            "[ImagePreprocessExecutor] preprocess() threw for plugin '%s': unknown exception",
            label.c_str());
        ok = false;
      }
      end = clock_();
    }
    const double elapsed = durationMs(start, end);
    if (timings)
      timings->push_back(PluginTiming{label, elapsed, formatStepTimings(ctx.stepTimings)});
    ctx.stepTimings.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    pruneMonitoringLocked_(clock_());
    monitoring_[token].callSamples.emplace_back(end, elapsed);
  }

  // No mapping of the picture outlives the preprocessing: the guard first, then the target.
  ctx.backendGuard.reset();
  ctx.renderTarget.reset();
  ctx.guardBackend = nullptr;
  return ok;
}

std::vector<ImagePreprocessExecutor::PluginMonitoringSnapshot>
ImagePreprocessExecutor::snapshotMonitoring() {
  std::lock_guard<std::mutex> lock(mutex_);
  pruneMonitoringLocked_(clock_());
  std::vector<PluginMonitoringSnapshot> snapshots;
  snapshots.reserve(monitoring_.size());
  for (const auto& [token, state] : monitoring_) {
    double total = 0.0;
    for (const auto& sample : state.callSamples) total += sample.second;
    snapshots.push_back(PluginMonitoringSnapshot{
        token, state.callSamples.size(), total / static_cast<double>(state.callSamples.size())});
  }
  return snapshots;
}

void ImagePreprocessExecutor::pruneMonitoringLocked_(SteadyClock::time_point now) {
  for (auto it = monitoring_.begin(); it != monitoring_.end();) {
    pruneSamples(it->second.callSamples, now);
    if (it->second.callSamples.empty()) {
      it = monitoring_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace render_node_pkg
