// The catalogue of algorithm plugin classes: packages that export IAlgoPlugin classes are found
// in the ament resource index, judged by the load gate, served by one cached pluginlib loader per
// package, probed for isDynamic, and listed by class token.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "AlgoPluginLoadGate.hpp"
#include "algomanager/IAlgoPlugin.hpp"
#include "rclcpp/logger.hpp"

namespace pluginlib {
template <class T>
class ClassLoader;
}

using AlgoPluginLoader = pluginlib::ClassLoader<IAlgoPlugin>;

struct AlgoPluginCatalogEntry {
  std::string classToken;
  std::string lookupName;
  std::string classPackage;
  std::string loaderPackage;
  bool isDynamic = false;
};

class AlgoPluginCatalog {
 public:
  AlgoPluginCatalog();
  ~AlgoPluginCatalog();
  AlgoPluginCatalog(const AlgoPluginCatalog&) = delete;
  AlgoPluginCatalog& operator=(const AlgoPluginCatalog&) = delete;

  // Rediscovers everything; forceReload first empties the process-wide loader cache.
  void rebuild(const rclcpp::Logger& logger, bool forceReload);

  std::vector<AlgoPluginCatalogEntry> entries() const;
  std::unordered_map<std::string, std::shared_ptr<AlgoPluginLoader>> loadersByClass() const;
  static std::string normalizeClassToken(std::string name);
  std::optional<AlgoPluginCatalogEntry> entryForClass(const std::string& name) const;
  bool containsClass(const std::string& name) const;
  std::string resolveClassToken(const std::string& name) const;
  std::shared_ptr<AlgoPluginLoader> loaderForClass(const std::string& name) const;
  // A new instance, or null when the class is not catalogued. Loader exceptions reach the
  // caller. The instance keeps its loader (and so its library) alive until it is released.
  std::shared_ptr<IAlgoPlugin> createSharedInstance(const std::string& name) const;

  void setInterfaceVersion(int version);
  int interfaceVersion() const;
  void setManifestDir(const std::string& dir);

  // Packages exporting IAlgoPlugin classes in the resource index, sorted.
  static std::vector<std::string> discoverLoaderPackages();

 private:
  mutable std::mutex mutex_;
  AlgoPluginLoadGate gate_;
  std::vector<AlgoPluginCatalogEntry> entries_;
  std::unordered_map<std::string, AlgoPluginCatalogEntry> entriesByClass_;
  std::unordered_map<std::string, std::shared_ptr<AlgoPluginLoader>> loaders_;
};
