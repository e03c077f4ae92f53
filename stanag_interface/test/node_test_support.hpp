// Helpers of the KLV node tests: log recording, a temporary working directory (node
// configuration files and registry contracts), components loaded as a container loads them, and
// bounded spinning.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/component_loader.hpp"
#include "payload_test/log_recorder.hpp"
#include "payload_test/wait.hpp"

namespace klv_test {

using namespace std::chrono_literals;

using payload_test::LogRecorder;

// A fresh working directory, also holding the registry contracts the nodes write; removed at the
// end.
class TempWorkDir {
 public:
  TempWorkDir() {
    char tmpl[] = "/tmp/stanag_interface_testXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (::getcwd(old_, sizeof old_) == nullptr) old_[0] = '\0';
    if (::chdir(dir_.c_str()) != 0) std::abort();
    ::setenv("FRAMEWRIGHT_CONTRACTS_DIR", (dir_ + "/contracts").c_str(), 1);
  }
  ~TempWorkDir() {
    if (old_[0] && ::chdir(old_) != 0) std::abort();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
  char old_[4096];
};

// Components loaded through the ament index and the class loader, as a container loads them.
class Components {
 public:
  ~Components() { loader_.unloadAll(); }
  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr load(
      const std::string& package, const std::string& plugin, const std::string& ns,
      const std::vector<std::string>& parameters, const std::string& name = "",
      bool intraProcess = false) {
    rclcpp_components::container::ComponentRequest request;
    request.package = package;
    request.plugin = plugin;
    request.use_intra_process_comms = intraProcess;
    request.ros_arguments = {"-r", "__ns:=" + ns};
    if (!name.empty()) {
      request.ros_arguments.push_back("-r");
      request.ros_arguments.push_back("__node:=" + name);
    }
    for (const std::string& p : parameters) {
      request.ros_arguments.push_back("-p");
      request.ros_arguments.push_back(p);
    }
    return loader_.load(request).get_node_base_interface();
  }

 private:
  rclcpp_components::container::ComponentLoader loader_;
};

// Spins until `condition` holds or `limit` has passed; true when it holds.
inline bool spinUntil(rclcpp::Executor& executor, const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = payload_test::kDefaultWait) {
  return payload_test::spinUntil(executor, condition, limit);
}

// Spins whatever is ready now and for a short while after (nothing is expected to arrive).
inline void settle(rclcpp::Executor& executor, std::chrono::milliseconds span = 100ms) {
  payload_test::spinFor(executor, span);
}

}  // namespace klv_test
