#pragma once
// Where recordings and snapshots may go. The file bases are settings that any participant of the
// ROS graph can change, and they decide which folder the recorder creates, walks every second
// and writes into: a base is accepted only when its folder lies inside the media root, also once
// "..", and the symbolic links on the way, are resolved.

#include <filesystem>
#include <string>

namespace video_recorder::media {

inline constexpr const char* kDefaultMediaRoot = "/var/lib/payload/media";

// The root as used: absolute (relative texts from the working directory), lexically normal, no
// trailing separator. An empty text gives the default root.
std::filesystem::path normalizeRoot(const std::string& root);

struct ResolvedBase {
  std::string path;   // absolute folder + file-name prefix; empty when refused
  std::string error;  // why the base was refused; empty when accepted

  bool ok() const { return error.empty(); }
};

// Resolves a file base ("<folder>/<prefix>"; a base ending in "/" names the folder itself)
// against `root`: a relative base is taken from the root. Refused when blank, or when its folder
// is outside the root lexically or once the existing part of it is resolved on the disk.
ResolvedBase resolveBase(const std::filesystem::path& root, const std::string& base);

}  // namespace video_recorder::media
