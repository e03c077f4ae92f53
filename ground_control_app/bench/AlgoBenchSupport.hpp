// What the algorithm benchmarks share: a working folder of their own with the test prefix's
// plugins, the request log as transport, the cameras' algorithm managers as components, and the
// node's seams (no host commands, no list fetch during the measure).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../test/RequestLog.hpp"
#include "ground_control_app/GroundControlApp.hpp"
#include "rclcpp_components/component_loader.hpp"

namespace gc_bench {

// Points the plugin search at `prefix`, installs the request log, and enters a fresh folder under
// /tmp named after `name`; returns that folder, or an empty text (log is then null or the folder
// could not be made).
inline std::string enterAlgoBenchDir(const char* name, const char* prefix,
                                     std::shared_ptr<gc_test::RequestLog>& log) {
  ::setenv("AMENT_PREFIX_PATH", prefix, 0);
  log = gc_test::RequestLog::install();
  if (!log) return std::string();
  std::string pattern = std::string("/tmp/") + name + "_XXXXXX";
  std::vector<char> dirTemplate(pattern.begin(), pattern.end());
  dirTemplate.push_back('\0');
  if (::mkdtemp(dirTemplate.data()) == nullptr) return std::string();
  const std::string dir = dirTemplate.data();
  if (::chdir(dir.c_str()) != 0) return std::string();
  std::filesystem::create_directories(dir + "/installedAlgo");
  ::setenv("FRAMEWRIGHT_CONTRACTS_DIR", (dir + "/contracts").c_str(), 0);
  return dir;
}

// The algorithm manager of camera namespace `ns`, as deployed ("<ns>/AlgoManager").
inline rclcpp::node_interfaces::NodeBaseInterface::SharedPtr loadManager(
    rclcpp_components::container::ComponentLoader& loader, const std::string& ns,
    const std::string& dir) {
  rclcpp_components::container::ComponentRequest request;
  request.package = "algomanager";
  request.plugin = "AlgoManagerNode";
  request.ros_arguments = {"-r", "__node:=AlgoManager",
                           "-r", "__ns:=" + ns,
                           "-p", "installed_algo_manifest_dir:=" + dir + "/installedAlgo"};
  return loader.load(request).get_node_base_interface();
}

inline GroundControlApp::Seams benchSeams() {
  GroundControlApp::Seams seams;
  seams.commandRunner = [](const std::vector<std::string>&) {
    return platform::OperationResult{false, "bench"};
  };
  seams.algoListFetchPeriod = std::chrono::hours(1);
  return seams;
}

}  // namespace gc_bench
