// Decides, from the installed-algorithm manifests, whether a discovered plugin package may be
// loaded: a package that a manifest component claims must have installed files and declare the
// host's plugin interface major.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SwString.h"
#include "rclcpp/logger.hpp"

struct AlgoPluginExternalManifestInfo {
  SwString manifestPath;
  SwString name;
  SwString package;
  std::vector<SwString> files;
  std::optional<int32_t> quillomarMajor;
  std::optional<int32_t> interfaceMajor;
  bool hasInstalledFiles = false;
};

struct AlgoPluginLoadDecision {
  bool allowed = true;
  SwString warning;
  SwString reason;
};

class AlgoPluginLoadGate {
 public:
  static constexpr const char* kDefaultManifestDir = "/usr/share/quillomar/installedAlgo";

  AlgoPluginLoadGate() = default;
  AlgoPluginLoadGate(const AlgoPluginLoadGate& other);
  AlgoPluginLoadGate& operator=(const AlgoPluginLoadGate& other);

  void setInterfaceVersion(int version);
  int interfaceVersion() const;
  void setManifestDir(const std::string& dir);
  std::string manifestDir() const;

  std::vector<AlgoPluginExternalManifestInfo> loadExternalManifestIndex(
      const rclcpp::Logger& logger) const;
  AlgoPluginLoadDecision evaluateLoader(
      const SwString& package, const std::vector<AlgoPluginExternalManifestInfo>& manifests) const;
  bool allowLoader(const rclcpp::Logger& logger, const SwString& package,
                   const std::vector<AlgoPluginExternalManifestInfo>& manifests) const;

  // Leading decimal digits of the trimmed text; none when it does not start with a digit.
  static std::optional<int32_t> parseMajorFromString(const SwString& text);

 private:
  mutable std::mutex mutex_;
  int interfaceVersion_ = 0;
  std::string manifestDir_ = kDefaultManifestDir;
};
