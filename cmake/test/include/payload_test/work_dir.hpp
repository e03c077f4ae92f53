#pragma once
// A test's own working directory: nodes read and write their layered configuration files below
// "systemConfig/" of the working directory, so each test runs in a fresh one and leaves nothing.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace payload_test {

class ConfigWorkDir {
 public:
  // A new directory /tmp/<prefix>XXXXXX with systemConfig/{global,local,user}, made the working
  // directory until this object ends; then the previous one is restored and the directory removed.
  explicit ConfigWorkDir(const std::string& prefix = "payload_test_") {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    previous_ = std::filesystem::current_path();
    for (const char* sub : {"systemConfig/global", "systemConfig/local", "systemConfig/user"}) {
      std::filesystem::create_directories(std::filesystem::path(path_) / sub);
    }
    std::filesystem::current_path(path_);
  }
  ~ConfigWorkDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ConfigWorkDir(const ConfigWorkDir&) = delete;
  ConfigWorkDir& operator=(const ConfigWorkDir&) = delete;

  const std::string& path() const { return path_; }

  // The folder `relative` below this one, made if missing; its path.
  std::string makeDir(const std::string& relative) const {
    const std::filesystem::path dir = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(dir);
    return dir.string();
  }

  // Lays out systemConfig/ as the deployment ships it (deploy/systemConfig of the source tree
  // named by PAYLOAD_SOURCE_DIR, which every test has); false when that is missing.
  bool useDeployedConfig() const {
    const char* source = std::getenv("PAYLOAD_SOURCE_DIR");
    if (source == nullptr) return false;
    std::error_code error;
    std::filesystem::copy(std::filesystem::path(source) / "deploy/systemConfig",
                          std::filesystem::path(path_) / "systemConfig",
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          error);
    return !error;
  }

 private:
  std::string path_;
  std::filesystem::path previous_;
};

}  // namespace payload_test
