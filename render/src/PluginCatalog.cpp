#include "PluginCatalog.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "PluginHostSupport.hpp"
#include "node_utility/PluginlibHost.hpp"
#include "rclcpp/logging.hpp"

namespace render_node_pkg {

namespace {

// The render node's own package never exports render plugins under its loader name.
const char kHostPackage[] = "render_main";

}  // namespace

PluginCatalog::PluginCatalog() = default;
PluginCatalog::~PluginCatalog() = default;

void PluginCatalog::rebuild(const rclcpp::Logger& logger, bool forceReload) {
  const std::vector<std::string> packages =
      discoverLoaderPackages(logger, "IRenderPlugin exports", kHostPackage);

  std::vector<std::pair<std::string, std::shared_ptr<RenderPluginLoader>>> working;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& shared = node_utility::processLoaderCache<IRenderPlugin>();
    std::lock_guard<std::mutex> cacheLock(shared.mutex);
    if (forceReload) shared.loaders.clear();
    for (const std::string& package : packages) {
      auto cached = shared.loaders.find(package);
      if (cached == shared.loaders.end()) {
        std::shared_ptr<RenderPluginLoader> loader;
        try {
          loader = std::make_shared<RenderPluginLoader>(package, "IRenderPlugin", "plugin",
                                                        std::vector<std::string>());
        } catch (const std::exception& e) {
          RCLCPP_ERROR(logger, "Failed creating render loader for package '%s': %s",
                       package.c_str(), e.what());
          continue;
        } catch (...) {
          RCLCPP_ERROR(logger, "Failed creating render loader for package '%s'", package.c_str());
          continue;
        }
        cached = shared.loaders.emplace(package, std::move(loader)).first;
      }
      working.emplace_back(package, cached->second);
    }
  }

  std::unordered_map<std::string, PluginCatalogEntry> byClass;
  RenderPluginLoaderMap loaderByClass;
  for (const auto& [package, loader] : working) {
    try {
      for (const std::string& lookupName : loader->getDeclaredClasses()) {
        const std::string token = normalizeRenderClassToken(lookupName);
        if (token.empty()) continue;
        std::string declaringPackage;
        try {
          declaringPackage = loader->getClassPackage(lookupName);
        } catch (...) {
          declaringPackage.clear();
        }
        if (declaringPackage.empty()) declaringPackage = package;
        PluginCatalogEntry candidate{token, declaringPackage, package, lookupName};
        const auto stored = byClass.find(token);
        if (stored == byClass.end()) {
          byClass.emplace(token, std::move(candidate));
          loaderByClass[token] = loader;
          continue;
        }
        PluginCatalogEntry& kept = stored->second;
        switch (node_utility::settleDuplicateExport(
            kept.packageName, kept.loaderPackage, candidate.packageName, candidate.loaderPackage)) {
          case node_utility::DuplicateExport::kSame:
            break;
          case node_utility::DuplicateExport::kPreferCandidate:
            RCLCPP_WARN(logger,
                        "Render plugin class '%s' is exported multiple times; preferring loader "
                        "'%s' over '%s'",
                        token.c_str(), candidate.loaderPackage.c_str(), kept.loaderPackage.c_str());
            kept = std::move(candidate);
            loaderByClass[token] = loader;
            break;
          case node_utility::DuplicateExport::kKeepStored:
            RCLCPP_WARN(logger,
                        "Render plugin class '%s' is exported multiple times; keeping loader '%s' "
                        "and ignoring '%s'",
                        token.c_str(), kept.loaderPackage.c_str(), candidate.loaderPackage.c_str());
            break;
        }
      }
    } catch (const std::exception& e) {
      RCLCPP_ERROR(logger, "Failed reading declared render classes for package '%s': %s",
                   package.c_str(), e.what());
    } catch (...) {
      RCLCPP_ERROR(logger, "Failed reading declared render classes for package '%s'",
                   package.c_str());
    }
  }

  std::vector<PluginCatalogEntry> list;
  list.reserve(byClass.size());
  for (const auto& item : byClass) list.push_back(item.second);
  std::sort(list.begin(), list.end(), [](const PluginCatalogEntry& a, const PluginCatalogEntry& b) {
    if (a.className != b.className) return a.className < b.className;
    return a.packageName < b.packageName;
  });

  std::lock_guard<std::mutex> lock(mutex_);
  entries_.swap(list);
  entriesByClass_.swap(byClass);
  loadersByClass_.swap(loaderByClass);
}

std::vector<PluginCatalogEntry> PluginCatalog::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

RenderPluginLoaderMap PluginCatalog::loadersByClass() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loadersByClass_;
}

std::optional<PluginCatalogEntry> PluginCatalog::entryForClass(const std::string& token) const {
  const std::string cls = normalizeRenderClassToken(token);
  if (cls.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entriesByClass_.find(cls);
  if (it == entriesByClass_.end()) return std::nullopt;
  return it->second;
}

bool PluginCatalog::containsClass(const std::string& token) const {
  return entryForClass(token).has_value();
}

std::string PluginCatalog::resolveClassToken(const std::string& token) const {
  const auto entry = entryForClass(token);
  return entry ? entry->className : std::string();
}

}  // namespace render_node_pkg
