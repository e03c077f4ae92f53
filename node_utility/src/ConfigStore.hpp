#pragma once
// The three configuration layers of a node: reading and merging, lookup by parameter name,
// recording changes in the user document and writing the user file.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "node_utility/ConfigPaths.hpp"

namespace node_utility {
namespace detail {

enum class LogLevel { Info, Warn, Error };
// The node's logger; messages already carry their tag.
using ConfigLogger = std::function<void(LogLevel, const std::string&)>;

enum class LoadResult { Loaded, Missing, Rejected };

// Reads one layer file. Missing: silently skipped. Rejected (not JSON, trailing text, root not an
// object): warned about.
LoadResult load_layer_file(const std::string& path, SwJsonDocument& doc, const ConfigLogger& log);
bool load_doc_from_file(const std::string& path, SwJsonDocument& doc, const ConfigLogger& log);

// Reads the layers in order into `merged` (per top-level key, later layers win) and keeps the
// user layer in `userDoc`. A user file that exists but cannot be read is renamed aside so that
// the first change does not overwrite what an operator may still want back.
void read_layers(const ConfigPaths& paths, SwJsonObject& merged, SwJsonDocument& userDoc,
                 const ConfigLogger& log);

// Exact top-level key first, then the dotted (or backslashed) path through nested objects.
bool find_merged_value(const SwJsonObject& merged, const std::string& name, SwJsonValue& out);

// Writes `text` to a locked temporary file beside `path`, syncs it, renames it over `path` and
// syncs the folder; false with the reason in `error`.
bool write_text_atomically(const std::string& path, const std::string& text, mode_t mode,
                           std::string& error);

void doc_set_key(SwJsonDocument& doc, const std::string& key, const SwJsonValue& value);

// The user file's text: indented like the JSON writer, doubles in round-trip precision.
std::string user_file_text(const SwJsonDocument& doc);

// Removes the temporary files of `path` that writers killed mid-write left beside it (those no
// live writer holds locked); returns how many, with a warning when there were some.
std::size_t remove_stale_temp_files(const std::string& path, const ConfigLogger& log);

// Writes to a locked temporary file in the same folder, syncs it, renames it over the target and
// syncs the folder, so a crash, a power cut or a full disk never leaves a truncated or an old
// user file. False (with an error logged) on failure.
bool write_doc_to_file(const SwJsonDocument& doc, const std::string& path, const ConfigLogger& log);

// Writes the user file when something is dirty; logs the "wrote" line only after success.
bool saveUserConfig_impl(const SwJsonDocument& userDoc, const std::set<std::string>& dirtyKeys,
                         const std::string& path, const ConfigLogger& log);

}  // namespace detail
}  // namespace node_utility
