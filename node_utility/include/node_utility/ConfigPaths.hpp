#pragma once
// Locations of a node's three configuration layers and of the user file it writes.

#include <string>
#include <vector>

namespace node_utility {

struct ConfigPaths {
  std::vector<std::string> files;  // global, local, user: the order they are read and merged
  std::string userFile;            // always equal to files[2]
};

// "/" -> "root", "/camera0" -> "camera0", "/a/b" -> "a_b".
std::string sanitizeNs(const std::string& ns);

// Paths relative to the working directory. Creates "systemConfig/user" (errors ignored: a
// later write reports them).
ConfigPaths makeConfigPaths(const std::string& nodeName, const std::string& ns);

}  // namespace node_utility
