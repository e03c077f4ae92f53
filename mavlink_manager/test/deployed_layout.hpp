// The MAVLink side as deployed, for tests and benchmarks that launch it: the transport in a
// "links" container and one node (the manager, or a stand-in) in a single-threaded "mavlink"
// container, talking over DDS. Header only.
#pragma once

#include <fstream>
#include <string>

namespace mavlink_test_layout {

// Writes `dir`/launch.yaml and returns its path. `secondNode` is the YAML flow map of the node
// of the "mavlink" container; the transport serves UDP `port`, with `transportParameters`
// ("key: value, ...") besides.
inline std::string writeTwoContainerLaunch(const std::string& dir, const std::string& container,
                                           int port, const std::string& secondNode,
                                           const std::string& transportParameters = "") {
  const std::string path = dir + "/launch.yaml";
  std::ofstream(path)
      << "launch: {sigint_timeout: 5, sigterm_timeout: 2, environment: {PAYLOAD_ROS_TRANSPORT: "
         "dds,\n"
         "  ASAN_OPTIONS: new_delete_type_mismatch=0}}\n"
         "processes:\n"
         "  - name: links\n"
         "    executable: "
      << container
      << "\n"
         "    working_directory: "
      << dir
      << "\n"
         "    nodes:\n"
         "      - {package: mavlink_transport, plugin: mavlink_transport::MavTransportNode,\n"
         "         parameters: [{port: "
      << port << (transportParameters.empty() ? "" : ", " + transportParameters)
      << "}]}\n"
         "  - name: mavlink\n"
         "    executable: "
      << container
      << "\n"
         "    executor: single_threaded\n"
         "    working_directory: "
      << dir
      << "\n"
         "    nodes:\n"
         "      - "
      << secondNode << "\n";
  return path;
}

}  // namespace mavlink_test_layout
