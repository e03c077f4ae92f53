#pragma once
// The simulator's layered configuration as the web console reads and edits it: a small reader of
// flat JSON objects that keeps every value's text exactly as written, the merge of the three
// layers of the node "GimbalSimu" in namespace "lumaTide", and the edit of its user layer.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace param_server {

// The members of one JSON object, read flat: nested objects and arrays stay raw text.
struct FlatJsonObject {
  struct Entry {
    std::string key;        // decoded member name
    std::string raw_value;  // the value as written, white space stripped at both ends
    std::string raw_key;    // the name as written, quotes included; empty for a new member
  };

  std::vector<Entry> entries;  // text order, duplicates kept

  // True when `text` is a JSON object that the simulator's reader (SwJson) accepts as well; the
  // entries are replaced in any case.
  bool parse(std::string_view text);
  // Decoded text of the first entry named `key` whose value is a string; empty otherwise.
  std::string string_value(std::string_view key) const;
  // Replaces the raw value of the first entry named `key`, or appends one.
  void set_raw(const std::string& key, std::string raw_value);
  // "{", one line per entry (two spaces, quoted key, ": ", raw value), "}", final line feed.
  std::string to_text() const;
};

// The text as a JSON string literal, quotes included.
std::string json_string(std::string_view text);
// Appends json_string(text) to `out` without building it apart (long listings).
void append_json_string(std::string& out, std::string_view text);
// Without space, tab, line feed, vertical tab, form feed and carriage return at both ends.
std::string trim_copy(std::string_view text);

// A setting change: key and new text value.
using ConfigUpdate = std::pair<std::string, std::string>;

// <root>/user/lumaTide_GimbalSimu.json
std::filesystem::path simulation_user_config(const std::filesystem::path& root);
// Global, local and user layers merged (a later layer wins; a key keeps the position of its first
// appearance). Missing, unreadable or malformed layers count as empty.
FlatJsonObject load_effective_simulation_config(const std::filesystem::path& root);
// Sets the updates (as JSON strings) in the user layer, keeping every other member's text as it
// stood. A user file that exists but cannot be read or parsed is left alone: false and
// "Cannot read user simulation config".
bool save_user_simulation_config(const std::filesystem::path& root,
                                 const std::vector<ConfigUpdate>& updates, std::string& error);

// Replaces `target` with `content`, creating the missing folders: a unique temporary file beside
// it, flushed, then renamed over it. The target is never deleted first: when the rename fails the
// old file stays and the error says why. A replaced file keeps its mode (0644 for a new one).
bool write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       std::string& error);

}  // namespace param_server
