#include "PluginHostSupport.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <unordered_set>

#include <ament_index_cpp/get_search_paths.hpp>

#include "SwJsonDocument.h"
#include "SwString.h"
#include "rclcpp/logging.hpp"

namespace fs = std::filesystem;

namespace render_node_pkg {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const std::string kResourceSuffix = "__pluginlib__plugin";

}  // namespace

SteadyClockSource steadyClockOrDefault(SteadyClockSource source) {
  if (source) return source;
  return [] { return SteadyClock::now(); };
}

RenderBackendFactory renderBackendFactoryOrDefault(RenderBackendFactory factory) {
  if (factory) return factory;
  return [] { return vision::createDefaultRenderBackend(); };
}

std::string normalizeRenderClassToken(std::string name) {
  std::string text = trimBlanks(name);
  const size_t slash = text.rfind('/');
  if (slash != std::string::npos && slash + 1 < text.size()) return text.substr(slash + 1);
  return text;
}

std::string trimBlanks(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && isBlank(text[first])) ++first;
  while (last > first && isBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

std::vector<std::string> distinctClassTokens(std::vector<std::string> classes,
                                             std::string (*token)(std::string)) {
  std::vector<std::string> tokens;
  std::unordered_set<std::string> taken;
  for (std::string& cls : classes) {
    std::string t = token(std::move(cls));
    if (!t.empty() && taken.insert(t).second) tokens.push_back(std::move(t));
  }
  return tokens;
}

void PluginConfigRegistry::replace(const std::unordered_map<std::string, std::string>& registry) {
  std::unordered_map<std::string, std::string> values;
  values.reserve(registry.size());
  for (const auto& [key, value] : registry) {
    const std::string cls = token_(key);
    if (cls.empty()) continue;
    const std::string trimmed = trimBlanks(value);
    // Legacy base64 of a configuration is read into its text, so the next save shows it as JSON.
    const std::string decoded = trimBlanks(SwString(trimmed).deBase64());
    values[cls] = isJsonObjectOrArray(trimmed) || !isJsonObjectOrArray(decoded) ? trimmed : decoded;
  }
  values_.swap(values);
}

std::string PluginConfigRegistry::store(const std::string& cls, const std::string& json) {
  const std::string token = token_(cls);
  const std::string text = trimBlanks(json);
  if (token.empty() || !isJsonObjectOrArray(text)) return std::string();
  values_[token] = text;
  return token;
}

std::optional<std::string> PluginConfigRegistry::configFor(const std::string& token) const {
  const auto it = values_.find(token);
  if (it == values_.end()) return std::nullopt;
  const std::string stored = trimBlanks(it->second);
  if (isJsonObjectOrArray(stored)) return stored;
  // deBase64 stops at the first character outside the alphabet and drops incomplete bits.
  const std::string decoded = trimBlanks(SwString(stored).deBase64());
  if (isJsonObjectOrArray(decoded)) return decoded;
  return std::nullopt;
}

std::vector<std::string> discoverLoaderPackages(const rclcpp::Logger& logger,
                                                const std::string& exportsLabel,
                                                const std::string& excluded) {
  std::vector<std::string> packages;
  std::unordered_set<std::string> taken;
  try {
    for (const std::string& prefix : ament_index_cpp::get_search_paths()) {
      const fs::path index = fs::path(prefix) / "share" / "ament_index" / "resource_index";
      if (!fs::is_directory(index)) continue;
      for (const fs::directory_entry& entry : fs::directory_iterator(index)) {
        if (!entry.is_directory()) continue;
        const std::string name = entry.path().filename().string();
        if (name.size() <= kResourceSuffix.size() ||
            name.compare(name.size() - kResourceSuffix.size(), kResourceSuffix.size(),
                         kResourceSuffix) != 0) {
          continue;
        }
        const std::string package = name.substr(0, name.size() - kResourceSuffix.size());
        if (package.empty() || package == excluded) continue;
        if (taken.insert(package).second) packages.push_back(package);
      }
    }
  } catch (const std::exception& e) {
    RCLCPP_ERROR(logger, "Failed scanning pluginlib resource index for %s: %s",
                 exportsLabel.c_str(), e.what());
  } catch (...) {
    RCLCPP_ERROR(logger, "Failed scanning pluginlib resource index for %s", exportsLabel.c_str());
  }
  std::sort(packages.begin(), packages.end());
  return packages;
}

}  // namespace render_node_pkg
