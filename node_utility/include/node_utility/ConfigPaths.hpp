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

// A file read at start that cannot be used is renamed to "<path>.corrupt-<UTC time>" (with a
// counter when that name is taken), so that nothing overwrites what an operator may still want
// back and the next start does not meet it again. The new name, or "" with the reason in `error`.
std::string setFileAside(const std::string& path, std::string& error);

// Replaces `path` with `text` whole: a synced temporary file beside it, renamed over it, the
// folder synced; the mode of the replaced file is kept (0644 for a new one).
bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace node_utility
