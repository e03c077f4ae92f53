#include "PluginRuntimeManager.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "node_utility/PluginlibHost.hpp"
#include "rclcpp/logging.hpp"

namespace render_node_pkg {

namespace {

using node_utility::lockPluginCalls;

}  // namespace

PluginRuntimeManager::PluginRuntimeManager(const rclcpp::Logger& logger,
                                           RenderBackendFactory backendFactory)
    : logger_(logger), backendFactory_(renderBackendFactoryOrDefault(std::move(backendFactory))) {}

PluginRuntimeManager::~PluginRuntimeManager() = default;

void PluginRuntimeManager::logForeignException_(const char* operation,
                                                const std::string& token) const {
  RCLCPP_WARN(logger_, "[PluginRuntimeManager] %s() of '%s' threw a non-standard exception",
              operation, token.c_str());
}

// ---- Loading and unloading ----------------------------------------------------------------

void PluginRuntimeManager::setCatalogSnapshot(const std::vector<PluginCatalogEntry>& selected,
                                              RenderPluginLoaderMap loaders) {
  loaders_ = std::move(loaders);
  catalogEntries_.clear();
  std::vector<std::string> order;
  std::unordered_set<std::string> set;
  for (const PluginCatalogEntry& entry : selected) {
    const std::string token = normalizeRenderClassToken(entry.className);
    if (token.empty()) continue;
    PluginCatalogEntry copy = entry;
    copy.className = token;
    catalogEntries_[token] = std::move(copy);
    if (set.insert(token).second) order.push_back(token);
  }
  configuredSet_.swap(set);
  configuredOrder_.swap(order);

  std::vector<std::string> leavingLoaded;
  for (const auto& item : plugins_) {
    if (!configuredSet_.count(item.first)) leavingLoaded.push_back(item.first);
  }
  std::vector<std::string> leavingCached;
  for (const auto& item : requirementCache_) {
    if (!configuredSet_.count(item.first)) leavingCached.push_back(item.first);
  }
  for (const std::string& token : leavingLoaded) {
    unloadPluginClass_(token);
    RCLCPP_INFO(logger_, "[PluginRuntimeManager] unload '%s' due to policy removal", token.c_str());
  }
  for (const std::string& token : leavingCached) {
    requirementCache_.erase(token);
    unresolvedWarned_.erase(token);
  }
  rebuildOrderedActivePlugins_();
}

bool PluginRuntimeManager::updateAutoLoad(const std::unordered_set<std::string>& availableTypes) {
  bool loadedAny = false;
  const std::vector<std::string> order = configuredOrder_;
  for (const std::string& token : order) {
    const auto entry = catalogEntries_.find(token);
    if (entry == catalogEntries_.end()) continue;
    if (resolveRequirementsForClass_(token).resolved) {
      unresolvedWarned_.erase(token);
    } else if (unresolvedWarned_.insert(token).second) {
      RCLCPP_WARN(logger_,
                  "[PluginRuntimeManager] requirements unresolved for '%s'; loading configured "
                  "plugin anyway",
                  token.c_str());
    }
    if (isClassLoaded_(token)) continue;
    const PluginCatalogEntry stored = entry->second;
    std::string uuid;
    std::string message;
    if (loadPlugin(stored, std::string(), &uuid, &message)) {
      RCLCPP_INFO(logger_, "[PluginRuntimeManager] configured load '%s' (available_types=%zu)",
                  token.c_str(), availableTypes.size());
      loadedAny = true;
    } else {
      RCLCPP_WARN(logger_, "[PluginRuntimeManager] configured load skipped for '%s': %s",
                  token.c_str(), message.c_str());
    }
  }
  return loadedAny;
}

bool PluginRuntimeManager::loadPlugin(const PluginCatalogEntry& entry,
                                      const std::string& configJson, std::string* uuidOut,
                                      std::string* messageOut) {
  auto fail = [&](const std::string& message) {
    if (uuidOut) uuidOut->clear();
    if (messageOut) *messageOut = message;
    return false;
  };
  PluginCatalogEntry copy = entry;
  copy.className = normalizeRenderClassToken(entry.className);
  const std::string& token = copy.className;
  if (token.empty() || copy.packageName.empty()) return fail("invalid catalog entry");
  registerCatalogEntry(copy);

  if (const auto loaded = pluginForClass_(token)) {
    if (messageOut) *messageOut = "already loaded";
    if (uuidOut) {
      uuidOut->clear();
      try {
        auto lock = lockPluginCalls(loaded);
        *uuidOut = loaded->getUuid();
      } catch (const std::exception&) {
      } catch (...) {
        logForeignException_("getUuid", token);
      }
    }
    return true;
  }

  if (!renderBackend_) renderBackend_ = backendFactory_();
  if (!renderBackend_) return fail("render backend unavailable");
  if (!painter_) painter_ = std::make_unique<Painter>(*renderBackend_);
  const std::shared_ptr<RenderPluginLoader> loader = loaderForClass_(token);
  if (!loader) return fail("plugin loader unavailable");

  // The manifest's lookup name may carry a package prefix the token dropped; the loader knows
  // the class only by that name.
  const std::string lookupName = copy.lookupName.empty() ? token : copy.lookupName;
  const char* operation = "constructor";
  bool stored = false;
  try {
    const std::shared_ptr<IRenderPlugin> plugin =
        node_utility::createKeptInstance<IRenderPlugin>(loader, lookupName);
    if (!plugin) throw std::runtime_error("the plugin loader created no instance");
    applyDebugFlag_(token, plugin);

    operation = "init";
    {
      auto lock = lockPluginCalls(plugin);
      plugin->init(RenderInit{renderBackend_.get(), painter_.get()});
    }

    operation = "setConfig";
    std::string chosen = trimBlanks(configJson);
    if (!isJsonObjectOrArray(chosen)) {
      if (auto storedConfig = resolveConfigForClass_(token)) chosen = std::move(*storedConfig);
    }
    if (!chosen.empty()) {
      auto lock = lockPluginCalls(plugin);
      plugin->setConfig(chosen);
    }

    operation = "input_requirements";
    plugins_[token] = plugin;
    stored = true;
    try {
      std::vector<RenderInputRequirement> requirements;
      {
        auto lock = lockPluginCalls(plugin);
        requirements = plugin->input_requirements();
      }
      requirementCache_[token] =
          PluginRequirementsResolution{true, fromRenderInputRequirements_(requirements)};
      unresolvedWarned_.erase(token);
    } catch (const std::exception&) {
      requirementCache_.erase(token);
    } catch (...) {
      logForeignException_("input_requirements", token);
      requirementCache_.erase(token);
    }
    operation = "registration";
    rebuildOrderedActivePlugins_();

    std::string uuid;
    try {
      auto lock = lockPluginCalls(plugin);
      uuid = plugin->getUuid();
    } catch (const std::exception&) {
      uuid.clear();
    } catch (...) {
      logForeignException_("getUuid", token);
      uuid.clear();
    }
    if (uuidOut) *uuidOut = uuid;
    if (messageOut) *messageOut = uuid.empty() ? "OK (uuid unavailable)" : "OK";
    RCLCPP_INFO(logger_, "[PluginRuntimeManager] loaded '%s' from package '%s' via loader '%s'",
                token.c_str(), copy.packageName.c_str(), copy.loaderPackage.c_str());
    return true;
  } catch (const std::exception& e) {
    if (stored) {
      plugins_.erase(token);
      rebuildOrderedActivePlugins_();
    }
    RCLCPP_ERROR(logger_,
                 "[PluginRuntimeManager] failed loading '%s' from package '%s' via loader '%s': %s",
                 token.c_str(), copy.packageName.c_str(), copy.loaderPackage.c_str(), e.what());
    return fail(std::string("exception: ") + e.what());
  } catch (...) {
    if (stored) {
      plugins_.erase(token);
      rebuildOrderedActivePlugins_();
    }
    const std::string what = std::string("unknown exception in ") + operation + "()";
    RCLCPP_ERROR(logger_,
                 "[PluginRuntimeManager] failed loading '%s' from package '%s' via loader '%s': %s",
                 token.c_str(), copy.packageName.c_str(), copy.loaderPackage.c_str(), what.c_str());
    return fail("exception: " + what);
  }
}

bool PluginRuntimeManager::unloadPluginClass_(const std::string& token) {
  if (plugins_.erase(token) == 0) return false;
  rebuildOrderedActivePlugins_();
  RCLCPP_INFO(logger_, "[PluginRuntimeManager] unloaded '%s'", token.c_str());
  return true;
}

bool PluginRuntimeManager::unloadByUuid(const std::string& uuid) {
  const std::string wanted = trimBlanks(uuid);
  if (wanted.empty() || plugins_.empty()) return false;
  for (const auto& [token, plugin] : plugins_) {
    if (!plugin) continue;
    std::string candidate;
    try {
      auto lock = lockPluginCalls(plugin);
      candidate = plugin->getUuid();
    } catch (const std::exception&) {
      continue;
    } catch (...) {
      logForeignException_("getUuid", token);
      continue;
    }
    if (candidate == wanted) {
      const std::string found = token;  // the map entry goes away with the unload
      return unloadPluginClass_(found);
    }
  }
  return false;
}

std::vector<PluginRuntimeInfo> PluginRuntimeManager::listRunning() const {
  auto row = [this](const std::string& token) {
    PluginRuntimeInfo info;
    info.className = token;
    info.name = token;
    const auto entry = catalogEntries_.find(token);
    if (entry != catalogEntries_.end()) info.library = entry->second.packageName;
    const std::shared_ptr<IRenderPlugin> plugin = pluginForClass_(token);
    if (!plugin) return info;
    info.loaded = true;
    auto lock = lockPluginCalls(plugin);
    try {
      if (const char* name = plugin->getName()) info.name = name;
    } catch (const std::exception&) {
    } catch (...) {
      logForeignException_("getName", token);
    }
    try {
      info.uuid = plugin->getUuid();
    } catch (const std::exception&) {
      info.uuid.clear();
    } catch (...) {
      logForeignException_("getUuid", token);
      info.uuid.clear();
    }
    return info;
  };
  std::vector<PluginRuntimeInfo> rows;
  rows.reserve(configuredOrder_.size() + plugins_.size());
  for (const std::string& token : configuredOrder_) rows.push_back(row(token));
  for (const auto& item : plugins_) {
    if (item.second && !configuredSet_.count(item.first)) rows.push_back(row(item.first));
  }
  return rows;
}

void PluginRuntimeManager::setDebugEnabled(bool enabled) {
  debugEnabled_ = enabled;
  for (const auto& [token, plugin] : plugins_) applyDebugFlag_(token, plugin);
}

void PluginRuntimeManager::registerCatalogEntry(const PluginCatalogEntry& entry) {
  PluginCatalogEntry copy = entry;
  copy.className = normalizeRenderClassToken(entry.className);
  if (copy.className.empty()) return;
  catalogEntries_[copy.className] = std::move(copy);
}

void PluginRuntimeManager::applyDebugFlag_(const std::string& token,
                                           const std::shared_ptr<IRenderPlugin>& plugin) {
  if (!plugin) return;
  try {
    auto lock = lockPluginCalls(plugin);
    plugin->enableDebug(debugEnabled_);
  } catch (const std::exception& e) {
    RCLCPP_WARN(logger_, "[PluginRuntimeManager] enableDebug() failed for plugin: %s", e.what());
  } catch (...) {
    logForeignException_("enableDebug", token);
  }
}

std::shared_ptr<IRenderPlugin> PluginRuntimeManager::pluginForClass_(
    const std::string& token) const {
  const auto it = plugins_.find(token);
  return it == plugins_.end() ? nullptr : it->second;
}

std::shared_ptr<RenderPluginLoader> PluginRuntimeManager::loaderForClass_(
    const std::string& token) const {
  const auto it = loaders_.find(token);
  return it == loaders_.end() ? nullptr : it->second;
}

std::shared_ptr<IRenderPlugin> PluginRuntimeManager::createThrowAway_(
    const PluginCatalogEntry& entry) const {
  const std::shared_ptr<RenderPluginLoader> loader = loaderForClass_(entry.className);
  if (!loader) return nullptr;
  return node_utility::createKeptInstance<IRenderPlugin>(
      loader, entry.lookupName.empty() ? entry.className : entry.lookupName);
}

// ---- Order and configuration registry ------------------------------------------------------

void PluginRuntimeManager::rebuildOrderedActivePlugins_() {
  std::unordered_map<std::string, size_t> rank;
  rank.reserve(configuredOrder_.size());
  for (size_t i = 0; i < configuredOrder_.size(); ++i) rank.emplace(configuredOrder_[i], i);
  std::vector<std::pair<size_t, std::pair<std::string, std::shared_ptr<IRenderPlugin>>>> ranked;
  std::vector<std::pair<std::string, std::shared_ptr<IRenderPlugin>>> unranked;
  for (const auto& [token, plugin] : plugins_) {
    if (!plugin) continue;
    const auto r = rank.find(token);
    if (r != rank.end()) {
      ranked.push_back({r->second, {token, plugin}});
    } else {
      unranked.emplace_back(token, plugin);
    }
  }
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::shared_ptr<IRenderPlugin>>> ordered;
  ordered.reserve(ranked.size() + unranked.size());
  for (auto& item : ranked) ordered.push_back(std::move(item.second));
  for (auto& item : unranked) ordered.push_back(std::move(item));
  orderedActivePlugins_.swap(ordered);
}

void PluginRuntimeManager::setConfigRegistry(
    std::unordered_map<std::string, std::string> registry) {
  configRegistry_.replace(registry);
  std::vector<std::string> loaded;
  for (const auto& item : plugins_) {
    if (item.second) loaded.push_back(item.first);
  }
  for (const std::string& token : loaded) applyStoredConfigToClass_(token);
}

bool PluginRuntimeManager::storeConfigForClass(const std::string& cls, const std::string& json,
                                               int& applied) {
  const std::string token = configRegistry_.store(cls, json);
  applied = !token.empty() && applyStoredConfigToClass_(token) ? 1 : 0;
  return !token.empty();
}

std::optional<std::string> PluginRuntimeManager::getStoredConfigJson(const std::string& cls) const {
  return resolveConfigForClass_(normalizeRenderClassToken(cls));
}

std::optional<std::string> PluginRuntimeManager::resolveConfigForClass_(
    const std::string& token) const {
  return configRegistry_.configFor(token);
}

bool PluginRuntimeManager::applyStoredConfigToClass_(const std::string& token) {
  const std::optional<std::string> json = resolveConfigForClass_(token);
  if (!json) return false;
  const std::shared_ptr<IRenderPlugin> plugin = pluginForClass_(token);
  if (!plugin) return false;
  try {
    auto lock = lockPluginCalls(plugin);
    plugin->setConfig(*json);
    return true;
  } catch (const std::exception&) {
    return false;
  } catch (...) {
    logForeignException_("setConfig", token);
    return false;
  }
}

std::optional<std::string> PluginRuntimeManager::getSchemaForClass(const std::string& cls) const {
  const std::string token = normalizeRenderClassToken(cls);
  if (token.empty()) return std::nullopt;
  std::string schema;
  try {
    if (const std::shared_ptr<IRenderPlugin> plugin = pluginForClass_(token)) {
      auto lock = lockPluginCalls(plugin);
      schema = plugin->getConfigList();
    } else {
      const auto entry = catalogEntries_.find(token);
      if (entry == catalogEntries_.end()) return std::nullopt;
      const std::shared_ptr<IRenderPlugin> probe = createThrowAway_(entry->second);
      if (!probe) return std::nullopt;
      schema = probe->getConfigList();
    }
  } catch (const std::exception&) {
    return std::nullopt;
  } catch (...) {
    logForeignException_("getConfigList", token);
    return std::nullopt;
  }
  if (schema.empty()) return std::nullopt;
  return schema;
}

// ---- Consumer descriptors --------------------------------------------------------------------

std::vector<PluginRequirementSpec> PluginRuntimeManager::fromRenderInputRequirements_(
    const std::vector<RenderInputRequirement>& requirements) {
  std::vector<PluginRequirementSpec> specs;
  std::unordered_set<std::string> taken;
  for (const RenderInputRequirement& requirement : requirements) {
    std::string type = trimBlanks(requirement.type);
    if (type.empty() || !taken.insert(type).second) continue;
    specs.push_back(PluginRequirementSpec{std::move(type)});
  }
  return specs;
}

PluginRequirementsResolution PluginRuntimeManager::probeRequirementsForEntry_(
    const PluginCatalogEntry& entry) {
  if (entry.className.empty() || entry.packageName.empty() || !loaderForClass_(entry.className))
    return {};
  try {
    const std::shared_ptr<IRenderPlugin> probe = createThrowAway_(entry);
    if (!probe) return {};
    return PluginRequirementsResolution{true,
                                        fromRenderInputRequirements_(probe->input_requirements())};
  } catch (const std::exception&) {
    return {};
  } catch (...) {
    logForeignException_("input_requirements", entry.className);
    return {};
  }
}

PluginRequirementsResolution PluginRuntimeManager::resolveRequirementsForClass_(
    const std::string& token) {
  const auto cached = requirementCache_.find(token);
  if (cached != requirementCache_.end()) return cached->second;
  if (const std::shared_ptr<IRenderPlugin> plugin = pluginForClass_(token)) {
    try {
      std::vector<RenderInputRequirement> requirements;
      {
        auto lock = lockPluginCalls(plugin);
        requirements = plugin->input_requirements();
      }
      PluginRequirementsResolution resolution{true, fromRenderInputRequirements_(requirements)};
      requirementCache_[token] = resolution;
      return resolution;
    } catch (const std::exception&) {
      return {};
    } catch (...) {
      logForeignException_("input_requirements", token);
      return {};
    }
  }
  const auto entry = catalogEntries_.find(token);
  if (entry == catalogEntries_.end()) return {};
  PluginRequirementsResolution resolution = probeRequirementsForEntry_(entry->second);
  if (resolution.resolved) requirementCache_[token] = resolution;
  return resolution;
}

ActiveRenderPlugin PluginRuntimeManager::describe_(
    const std::string& token, const std::shared_ptr<IRenderPlugin>& plugin) const {
  ActiveRenderPlugin active;
  active.pluginKey = token;
  active.instance = plugin;
  active.consumer.pluginKey = token;
  auto lock = lockPluginCalls(plugin);
  try {
    active.consumer.name = nameText(plugin->getName());
  } catch (const std::exception&) {
  } catch (...) {
    logForeignException_("getName", token);
  }
  active.consumer.consumerName = active.consumer.name;
  try {
    for (const RenderInputRequirement& requirement : plugin->input_requirements()) {
      if (requirement.requiresSlavePicture) active.requiresSlavePicture = true;
      std::string type = trimBlanks(requirement.type);
      if (type.empty()) continue;
      RenderConsumerRequirement consumer;
      consumer.types.push_back(RenderConsumerTypeSpec{std::move(type), false});
      active.consumer.requirements.push_back(std::move(consumer));
    }
  } catch (const std::exception&) {
    active.consumer.requirements.clear();
    active.requiresSlavePicture = false;
  } catch (...) {
    logForeignException_("input_requirements", token);
    active.consumer.requirements.clear();
    active.requiresSlavePicture = false;
  }
  return active;
}

std::vector<ActiveRenderPlugin> PluginRuntimeManager::listActivePlugins() const {
  std::vector<ActiveRenderPlugin> active;
  active.reserve(orderedActivePlugins_.size());
  for (const auto& [token, plugin] : orderedActivePlugins_) {
    if (plugin) active.push_back(describe_(token, plugin));
  }
  return active;
}

std::vector<ActiveConsumerDescriptor> PluginRuntimeManager::listActiveConsumerDescriptors() const {
  std::vector<ActiveConsumerDescriptor> descriptors;
  descriptors.reserve(orderedActivePlugins_.size());
  for (const auto& [token, plugin] : orderedActivePlugins_) {
    if (plugin) descriptors.push_back(describe_(token, plugin).consumer);
  }
  return descriptors;
}

std::vector<ActiveConsumerDescriptor> PluginRuntimeManager::listConfiguredConsumerDescriptors() {
  std::vector<ActiveConsumerDescriptor> descriptors;
  const std::vector<std::string> order = configuredOrder_;
  for (const std::string& token : order) {
    if (!catalogEntries_.count(token)) continue;
    const PluginRequirementsResolution resolution = resolveRequirementsForClass_(token);
    if (!resolution.resolved) continue;
    ActiveConsumerDescriptor descriptor;
    descriptor.name = token;
    descriptor.pluginKey = token;
    descriptor.consumerName = token;
    for (const PluginRequirementSpec& spec : resolution.specs) {
      std::string type = trimBlanks(spec.type);
      if (type.empty()) continue;
      RenderConsumerRequirement requirement;
      requirement.types.push_back(RenderConsumerTypeSpec{std::move(type), false});
      descriptor.requirements.push_back(std::move(requirement));
    }
    descriptors.push_back(std::move(descriptor));
  }
  return descriptors;
}

std::vector<std::shared_ptr<IRenderPlugin>> PluginRuntimeManager::pluginsForKeys(
    const std::vector<std::string>& keys) const {
  std::vector<std::shared_ptr<IRenderPlugin>> found;
  found.reserve(keys.size());
  for (const std::string& key : keys) {
    const std::string token = normalizeRenderClassToken(key);
    found.push_back(token.empty() ? nullptr : pluginForClass_(token));
  }
  return found;
}

}  // namespace render_node_pkg
