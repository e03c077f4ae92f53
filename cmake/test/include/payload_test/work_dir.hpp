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

 private:
  std::string path_;
  std::filesystem::path previous_;
};

}  // namespace payload_test
