/*
 * Reads the JSON manifests of installed algorithms and uses them to accept or refuse plugin
 * packages before loading. loadExternalManifestIndex turns each AlgoPlugin component into one
 * record, evaluateLoader finds the first record that claims a package and checks it, and
 * allowLoader logs the outcome and returns the verdict. The caller holds the record list and
 * passes it back in, so changed manifests count after a new load. The expected version and the
 * directory sit behind mutex_ and are read through the locking getters.
 */
#include "AlgoPluginLoadGate.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "rclcpp/logging.hpp"

namespace fs = std::filesystem;

namespace {

SwString intToSwString(int value) {
  return SwString(std::to_string(value));
}

// Accepts the version as a number or as text: 2, 2.9 and "2.1" all give 2, because a double is
// truncated and a string keeps its leading digits. Any other JSON type gives no major.
std::optional<int32_t> parseInterfaceMajor(const SwJsonValue& value) {
  if (value.isInteger()) return static_cast<int32_t>(value.intValue());
  if (value.isDouble()) return static_cast<int32_t>(value.doubleValue());
  if (value.isString())
    return AlgoPluginLoadGate::parseMajorFromString(SwString(value.stringValue()));
  return std::nullopt;
}

bool pathExists(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A query that fails for a reason other than a missing path counts as not existing, so an
  // unreadable path cannot serve as proof of installation.
  if (ec && status.type() != fs::file_type::not_found) return false;
  return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

}  // namespace

// The mutex itself cannot be copied. The new object has its own, and locking the source alone is
// enough because nobody else can see the new object yet.
AlgoPluginLoadGate::AlgoPluginLoadGate(const AlgoPluginLoadGate& other) {
  std::lock_guard<std::mutex> lock(other.mutex_);
  interfaceVersion_ = other.interfaceVersion_;
  manifestDir_ = other.manifestDir_;
}

AlgoPluginLoadGate& AlgoPluginLoadGate::operator=(const AlgoPluginLoadGate& other) {
  if (this == &other) return *this;
  int version;
  std::string dir;
  {
    // The source is read into locals and its lock released before this object's lock is taken.
    // Holding both would let a = b and b = a on two threads deadlock.
    std::lock_guard<std::mutex> lock(other.mutex_);
    version = other.interfaceVersion_;
    dir = other.manifestDir_;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  interfaceVersion_ = version;
  manifestDir_ = dir;
  return *this;
}

void AlgoPluginLoadGate::setInterfaceVersion(int version) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Negative versions become 0, so -3 is stored as 0.
  interfaceVersion_ = version < 0 ? 0 : version;
}

int AlgoPluginLoadGate::interfaceVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return interfaceVersion_;
}

void AlgoPluginLoadGate::setManifestDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  manifestDir_ = dir;
}

std::string AlgoPluginLoadGate::manifestDir() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return manifestDir_;
}

std::optional<int32_t> AlgoPluginLoadGate::parseMajorFromString(const SwString& text) {
  const SwString trimmed = text.trimmed();
  if (trimmed.empty()) return std::nullopt;
  size_t digits = 0;
  while (digits < trimmed.size() && trimmed[digits] >= '0' && trimmed[digits] <= '9') ++digits;
  // Text such as "v2" has no leading digit and yields no major, while " 12.4" is trimmed, counts
  // two digits and yields 12.
  if (digits == 0) return std::nullopt;
  bool ok = false;
  const int value = SwString(trimmed.substr(0, digits)).toInt(&ok);
  // Digits that toInt cannot convert give no major instead of a wrong number.
  if (!ok) return std::nullopt;
  return value;
}

std::vector<AlgoPluginExternalManifestInfo> AlgoPluginLoadGate::loadExternalManifestIndex(
    const rclcpp::Logger& logger) const {
  std::vector<AlgoPluginExternalManifestInfo> result;
  const fs::path dir = manifestDir();
  std::error_code ec;
  // A missing or unset directory is a normal case and gives an empty index, with which
  // evaluateLoader allows every package.
  if (dir.empty() || !fs::exists(dir, ec) || ec) return result;

  std::vector<fs::path> paths;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& p = entry.path();
    if (p.extension() != ".json") continue;
    paths.push_back(p);
  }
  // Directory iteration has no defined order. Sorting makes the result repeatable, which matters
  // because evaluateLoader takes the first record that claims a package.
  std::sort(paths.begin(), paths.end());

  for (const fs::path& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const SwString text(buffer.str());

    SwJsonDocument document;
    size_t index = 0;
    SwString error;
    const SwJsonValue root = document.parseJson(text, index, SwString(), error);
    if (error.empty()) {
      // parseJson reports through index where it stopped. Trailing white space is accepted, but
      // further text makes the whole manifest invalid: "{} x" is rejected.
      while (index < text.size() && (text[index] == ' ' || text[index] == '\t' ||
                                     text[index] == '\n' || text[index] == '\r')) {
        ++index;
      }
      if (index < text.size()) error = "Unexpected characters at the end of JSON.";
    }
    if (!error.empty() || !root.isObject()) {
      RCLCPP_WARN(logger, "[AlgoManager] failed parsing plugin manifest '%s': %s",
                  path.string().c_str(), error.c_str());
      // One bad manifest is skipped and the remaining ones are still read.
      continue;
    }
    const SwJsonObject& object = root.toObject();
    // Both majors belong to the whole file and are copied into each component's record below.
    std::optional<int32_t> productMajor;
    std::optional<int32_t> fileInterfaceMajor;
    if (object.contains("quillomar_version") && object["quillomar_version"].isString()) {
      productMajor = parseMajorFromString(SwString(object["quillomar_version"].stringValue()));
    }
    if (object.contains("algo_plugin_interface_version")) {
      fileInterfaceMajor = parseInterfaceMajor(object["algo_plugin_interface_version"]);
    }
    if (!object.contains("installed_components") || !object["installed_components"].isArray())
      continue;
    for (const SwJsonValue& element : object["installed_components"].toArray()) {
      if (!element.isObject()) continue;
      const SwJsonObject& component = element.toObject();
      if (!component.contains("type") || !component["type"].isString() ||
          component["type"].stringValue() != "AlgoPlugin") {
        continue;
      }
      AlgoPluginExternalManifestInfo info;
      info.manifestPath = SwString(path.string());
      info.quillomarMajor = productMajor;
      info.interfaceMajor = fileInterfaceMajor;
      if (component.contains("algo_plugin_interface_version")) {
        // A component's own key replaces the file's value even when it cannot be parsed. With 2 in
        // the file and "abc" in the component the result is no major, and evaluateLoader then
        // refuses the package.
        info.interfaceMajor = parseInterfaceMajor(component["algo_plugin_interface_version"]);
      }
      if (component.contains("name") && component["name"].isString()) {
        info.name = SwString(component["name"].stringValue());
      }
      if (component.contains("package") && component["package"].isString()) {
        info.package = SwString(component["package"].stringValue());
      }
      if (component.contains("files") && component["files"].isArray()) {
        for (const SwJsonValue& file : component["files"].toArray()) {
          if (!file.isString()) continue;
          // One existing file is enough. After the first hit the flag stops further file system
          // queries, but the remaining paths are still recorded for the matching in
          // evaluateLoader.
          if (!info.hasInstalledFiles && pathExists(file.stringValue()))
            info.hasInstalledFiles = true;
          info.files.push_back(SwString(file.stringValue()));
        }
      }
      result.push_back(std::move(info));
    }
  }
  return result;
}

AlgoPluginLoadDecision AlgoPluginLoadGate::evaluateLoader(
    const SwString& package, const std::vector<AlgoPluginExternalManifestInfo>& manifests) const {
  AlgoPluginLoadDecision decision;
  const AlgoPluginExternalManifestInfo* claim = nullptr;
  // For package "foo" a listed path claims it when it contains "libfoo.so" or "/foo/". The slashes
  // keep "/foobar/" from matching.
  const std::string libName = "lib" + package + ".so";
  const std::string shareDir = "/" + package + "/";
  for (const AlgoPluginExternalManifestInfo& info : manifests) {
    bool claims = info.name == package || info.package == package;
    for (size_t i = 0; !claims && i < info.files.size(); ++i) {
      claims = info.files[i].find(libName) != std::string::npos ||
               info.files[i].find(shareDir) != std::string::npos;
    }
    if (claims) {
      claim = &info;
      break;
    }
  }
  // A package that no manifest claims is allowed, since the decision starts out as allowed.
  if (!claim) return decision;

  // Read once, so that the comparison and the messages use the same number even if the setting
  // changes meanwhile.
  const int version = interfaceVersion();
  SwString detail;
  // The first failing check supplies the reason. The presence of the major must be tested before
  // the branch that dereferences it.
  if (!claim->hasInstalledFiles) {
    detail = "has no installed files for the AlgoPlugin component";
  } else if (!claim->interfaceMajor) {
    detail = "is missing 'algo_plugin_interface_version'";
  } else if (*claim->interfaceMajor != version) {
    detail = SwString("declares algo_plugin_interface_version=") +
             intToSwString(*claim->interfaceMajor) +
             " but AlgoManager expects major=" + intToSwString(version);
  }
  if (!detail.empty()) {
    decision.allowed = false;
    decision.reason = SwString("[AlgoManager] skipping external plugin '") + package +
                      "': manifest '" + claim->manifestPath + "' " + detail;
    return decision;
  }
  // A differing product major gives a warning and leaves the package allowed. With an expected 3,
  // interface 3 and product 2, it loads with the warning.
  if (claim->quillomarMajor && *claim->quillomarMajor != version) {
    decision.warning = SwString("[AlgoManager] external plugin '") + package + "' from manifest '" +
                       claim->manifestPath +
                       "' declares quillomar major=" + intToSwString(*claim->quillomarMajor) +
                       " while AlgoManager interface major=" + intToSwString(version) +
                       "; allowing load because only the interface major is enforced";
  }
  return decision;
}

bool AlgoPluginLoadGate::allowLoader(
    const rclcpp::Logger& logger, const SwString& package,
    const std::vector<AlgoPluginExternalManifestInfo>& manifests) const {
  const AlgoPluginLoadDecision decision = evaluateLoader(package, manifests);
  if (!decision.warning.empty()) RCLCPP_WARN(logger, "%s", decision.warning.c_str());
  if (!decision.allowed && !decision.reason.empty())
    RCLCPP_WARN(logger, "%s", decision.reason.c_str());
  return decision.allowed;
}
