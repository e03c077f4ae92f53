#include "AlgoPluginCatalog.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <ament_index_cpp/get_search_paths.hpp>
#include <pluginlib/class_loader.hpp>

#include "SwString.h"
#include "node_utility/PluginlibHost.hpp"
#include "rclcpp/logging.hpp"

namespace fs = std::filesystem;

namespace {

bool isDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && !ec;
}

bool isRegularFile(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_regular_file(ec) && !ec;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool fileDeclaresAlgoPlugin(const std::string& prefix, const fs::path& resourceFile) {
  std::ifstream in(resourceFile);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("IAlgoPlugin") != std::string::npos) return true;
    std::ifstream description(fs::path(prefix) / line);
    if (!description) continue;
    std::ostringstream text;
    text << description.rdbuf();
    const std::string content = text.str();
    if (content.find("base_class_type=\"IAlgoPlugin\"") != std::string::npos ||
        content.find("base_class_type='IAlgoPlugin'") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool queryIsDynamic(const rclcpp::Logger& logger, const std::shared_ptr<AlgoPluginLoader>& loader,
                    const std::string& declaredName) {
  if (!loader || declaredName.empty()) return false;
  try {
    std::shared_ptr<IAlgoPlugin> probe = loader->createSharedInstance(declaredName);
    if (!probe) return false;
    return probe->isDynamic();
  } catch (const std::exception& e) {
    RCLCPP_WARN(logger, "Failed probing isDynamic() for algo class '%s': %s", declaredName.c_str(),
                e.what());
  } catch (...) {
    RCLCPP_WARN(logger, "Failed probing isDynamic() for algo class '%s'", declaredName.c_str());
  }
  return false;
}

}  // namespace

AlgoPluginCatalog::AlgoPluginCatalog() = default;
AlgoPluginCatalog::~AlgoPluginCatalog() = default;

std::string AlgoPluginCatalog::normalizeClassToken(std::string name) {
  const SwString trimmed = SwString(name).trimmed();
  if (trimmed.empty()) return std::string();
  if (trimmed.find('/') == std::string::npos) return trimmed;
  std::string text = trimmed;
  if (!text.empty() && text.back() == '/') text.pop_back();
  const size_t slash = text.rfind('/');
  const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  return SwString(last).trimmed();
}

std::vector<std::string> AlgoPluginCatalog::discoverLoaderPackages() {
  std::set<std::string> accepted;
  for (const std::string& prefix : ament_index_cpp::get_search_paths()) {
    const fs::path index = fs::path(prefix) / "share" / "ament_index" / "resource_index";
    if (!isDirectory(index)) continue;
    std::error_code ec;
    fs::directory_iterator types(index, ec);
    if (ec) continue;
    for (const fs::directory_entry& type : types) {
      std::error_code typeEc;
      if (!type.is_directory(typeEc) || typeEc) continue;
      if (!endsWith(type.path().filename().string(), "__pluginlib__plugin")) continue;
      std::error_code listEc;
      fs::directory_iterator resources(type.path(), listEc);
      if (listEc) continue;
      for (const fs::directory_entry& resource : resources) {
        if (!isRegularFile(resource)) continue;
        const std::string package = resource.path().filename().string();
        if (accepted.count(package)) continue;
        if (fileDeclaresAlgoPlugin(prefix, resource.path())) accepted.insert(package);
      }
    }
  }
  return std::vector<std::string>(accepted.begin(), accepted.end());
}

void AlgoPluginCatalog::rebuild(const rclcpp::Logger& logger, bool forceReload) {
  const std::vector<std::string> packages = discoverLoaderPackages();
  const std::vector<AlgoPluginExternalManifestInfo> manifests =
      gate_.loadExternalManifestIndex(logger);

  std::vector<std::pair<std::string, std::shared_ptr<AlgoPluginLoader>>> working;
  {
    auto& shared = node_utility::processLoaderCache<IAlgoPlugin>();
    std::lock_guard<std::mutex> lock(shared.mutex);
    auto& cache = shared.loaders;
    if (forceReload) cache.clear();
    for (const std::string& package : packages) {
      if (!gate_.allowLoader(logger, SwString(package), manifests)) continue;
      std::shared_ptr<AlgoPluginLoader> loader;
      const auto cached = cache.find(package);
      if (cached != cache.end()) {
        loader = cached->second;
      } else {
        try {
          loader = std::make_shared<AlgoPluginLoader>(package, "IAlgoPlugin", "plugin",
                                                      std::vector<std::string>());
        } catch (const std::exception& e) {
          RCLCPP_ERROR(logger, "Failed creating algo loader for package '%s': %s", package.c_str(),
                       e.what());
          continue;
        } catch (...) {
          RCLCPP_ERROR(logger, "Failed creating algo loader for package '%s'", package.c_str());
          continue;
        }
        cache[package] = loader;
      }
      working.emplace_back(package, loader);
    }
  }

  std::unordered_map<std::string, AlgoPluginCatalogEntry> byToken;
  std::unordered_map<std::string, std::shared_ptr<AlgoPluginLoader>> loaderByToken;
  for (const auto& [package, loader] : working) {
    std::vector<std::string> declared;
    try {
      declared = loader->getDeclaredClasses();
    } catch (const std::exception& e) {
      RCLCPP_ERROR(logger, "Failed reading declared algo classes for package '%s': %s",
                   package.c_str(), e.what());
      continue;
    } catch (...) {
      RCLCPP_ERROR(logger, "Failed reading declared algo classes for package '%s'",
                   package.c_str());
      continue;
    }
    for (const std::string& declaredName : declared) {
      const std::string token = normalizeClassToken(declaredName);
      if (token.empty()) continue;
      std::string classPackage;
      try {
        classPackage = loader->getClassPackage(declaredName);
      } catch (...) {
        classPackage.clear();
      }
      if (classPackage.empty()) classPackage = package;
      AlgoPluginCatalogEntry candidate{token, declaredName, classPackage, package,
                                       queryIsDynamic(logger, loader, declaredName)};
      const auto existing = byToken.find(token);
      if (existing == byToken.end()) {
        byToken.emplace(token, candidate);
        loaderByToken[token] = loader;
        continue;
      }
      AlgoPluginCatalogEntry& kept = existing->second;
      switch (node_utility::settleDuplicateExport(
          kept.classPackage, kept.loaderPackage, candidate.classPackage, candidate.loaderPackage)) {
        case node_utility::DuplicateExport::kSame:
          break;
        case node_utility::DuplicateExport::kPreferCandidate:
          RCLCPP_WARN(
              logger,
              "Algo plugin class '%s' is exported multiple times; preferring loader '%s' over '%s'",
              token.c_str(), candidate.loaderPackage.c_str(), kept.loaderPackage.c_str());
          kept = candidate;
          loaderByToken[token] = loader;
          break;
        case node_utility::DuplicateExport::kKeepStored:
          RCLCPP_WARN(logger,
                      "Algo plugin class '%s' is exported multiple times; keeping loader '%s' and "
                      "ignoring '%s'",
                      token.c_str(), kept.loaderPackage.c_str(), candidate.loaderPackage.c_str());
          break;
      }
    }
  }

  std::vector<AlgoPluginCatalogEntry> list;
  list.reserve(byToken.size());
  for (const auto& item : byToken) list.push_back(item.second);
  std::sort(list.begin(), list.end(),
            [](const AlgoPluginCatalogEntry& a, const AlgoPluginCatalogEntry& b) {
              if (a.classToken != b.classToken) return a.classToken < b.classToken;
              return a.classPackage < b.classPackage;
            });

  std::lock_guard<std::mutex> lock(mutex_);
  entries_.swap(list);
  entriesByClass_.swap(byToken);
  loaders_.swap(loaderByToken);
  // The previous collections are released when the locals go out of scope.
}

std::vector<AlgoPluginCatalogEntry> AlgoPluginCatalog::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::unordered_map<std::string, std::shared_ptr<AlgoPluginLoader>>
AlgoPluginCatalog::loadersByClass() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loaders_;
}

std::optional<AlgoPluginCatalogEntry> AlgoPluginCatalog::entryForClass(
    const std::string& name) const {
  const std::string token = normalizeClassToken(name);
  if (token.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entriesByClass_.find(token);
  if (it == entriesByClass_.end()) return std::nullopt;
  return it->second;
}

bool AlgoPluginCatalog::containsClass(const std::string& name) const {
  return entryForClass(name).has_value();
}

std::string AlgoPluginCatalog::resolveClassToken(const std::string& name) const {
  const auto entry = entryForClass(name);
  return entry ? entry->classToken : std::string();
}

std::shared_ptr<AlgoPluginLoader> AlgoPluginCatalog::loaderForClass(const std::string& name) const {
  const std::string token = normalizeClassToken(name);
  if (token.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = loaders_.find(token);
  return it == loaders_.end() ? nullptr : it->second;
}

std::shared_ptr<IAlgoPlugin> AlgoPluginCatalog::createSharedInstance(
    const std::string& name) const {
  const auto entry = entryForClass(name);
  if (!entry) return nullptr;
  std::shared_ptr<AlgoPluginLoader> loader = loaderForClass(entry->classToken);
  if (!loader) return nullptr;
  // The instance keeps its loader (and the library behind it): a forced rebuild may drop every
  // other reference to the loader while the instance still runs.
  return node_utility::createKeptInstance<IAlgoPlugin>(loader, entry->lookupName);
}

void AlgoPluginCatalog::setInterfaceVersion(int version) {
  gate_.setInterfaceVersion(version);
}
int AlgoPluginCatalog::interfaceVersion() const {
  return gate_.interfaceVersion();
}
void AlgoPluginCatalog::setManifestDir(const std::string& dir) {
  gate_.setManifestDir(dir);
}
