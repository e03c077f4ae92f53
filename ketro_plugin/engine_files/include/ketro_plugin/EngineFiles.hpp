// Which engine file of the Siamese tracker is taken from a folder: the rules shared by the
// tracker plugin and the engine soak tool, so that both pick the same file and report the same
// texts. No ROS, no GPU: plain file-system reads, nothing cached.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ketro_plugin {
namespace detail {

// File name that ranks first whatever the folder prefers.
inline constexpr const char* kPreferredEngineFileName = "ketro_search288_fp16.engine";

// What resolveEngineFile found.
struct ResolvedEngineFile {
  std::filesystem::path requested;                // as given
  std::filesystem::path selected;                 // the engine file taken
  std::string precision_hint = "unknown";         // inferEnginePrecisionHint(selected)
  std::vector<std::filesystem::path> candidates;  // every engine file found, in rank order
};

// ".engine" or ".plan", any case; the file system is not consulted. A name whose only dot is
// its first character has no extension.
bool isEngineFile(const std::filesystem::path& path);

// "int8", "fp16", "fp32" or "unknown" from the words in the last path component.
std::string inferEnginePrecisionHint(const std::filesystem::path& path);

// 0 (the preferred name), 1 (the folder's preferred precision), 2 (16-bit), 3 (int8),
// 4 (32-bit) or 10; lower is better.
int engineSortRank(const std::filesystem::path& path, const std::string& preferredPrecision);

// The path itself when it names an engine file (existing or not); else the engine files
// directly inside the folder (links followed, dangling links dropped), best rank first, equal
// ranks by file name. A path that is not an existing folder gives an empty list.
std::vector<std::filesystem::path> discoverEngineCandidates(const std::filesystem::path& path);

// The paths joined by "," without blanks.
std::string candidateListToString(const std::vector<std::filesystem::path>& paths);

// The first candidate that is a regular file now. Throws std::runtime_error
// "Ketro engine not found from <path>[ candidates=<list>]" when there is none; file-system
// errors other than "does not exist" pass through.
ResolvedEngineFile resolveEngineFile(const std::filesystem::path& path);

}  // namespace detail
}  // namespace ketro_plugin
