#include "param_server/simulation_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "SwJsonDocument.h"
#include "SwJsonString.h"
#include "param_server/file_util.hpp"
#include "param_server/http_codec.hpp"
#include "param_server/http_response.hpp"

namespace fs = std::filesystem;

namespace param_server {

namespace {

constexpr char kSimulatorFile[] = "GimbalSimu.json";
constexpr char kSimulatorScopedFile[] = "lumaTide_GimbalSimu.json";

bool is_space_char(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skip_space(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_space_char(text[pos])) ++pos;
}

// Reads a layer; false when it is missing, unreadable or not an object of the accepted form.
bool read_layer(const fs::path& file, FlatJsonObject& out) {
  std::string text;
  std::string error;
  if (!read_file(file, text, error)) return false;
  return out.parse(text);
}

}  // namespace

bool FlatJsonObject::parse(std::string_view text) {
  entries.clear();
  // The simulator reads its layers with SwJson at start and drops one it cannot read (a user
  // layer it sets aside): such a text is refused here too, so that the console neither shows
  // values the simulator does not use nor saves into a file the simulator would set aside.
  SwJsonDocument simulator_view;
  SwString error;
  if (!simulator_view.loadFromJson(SwString(std::string(text)), error) || !error.empty() ||
      !simulator_view.isObject()) {
    return false;
  }
  std::size_t pos = 0;
  skip_space(text, pos);
  if (pos >= text.size() || text[pos] != '{') return false;
  ++pos;
  for (;;) {
    skip_space(text, pos);
    if (pos >= text.size()) return false;
    if (text[pos] == '}') return true;  // also right after a ',' (a trailing comma)
    if (text[pos] != '"') return false;
    ++pos;
    Entry entry;
    const std::size_t key_start = pos - 1;
    if (!SwJsonString::readBody(text, pos, entry.key)) return false;
    // Kept as written, so that saving never rewrites what an operator typed.
    entry.raw_key = std::string(text.substr(key_start, pos - key_start));
    skip_space(text, pos);
    if (pos >= text.size() || text[pos] != ':') return false;
    ++pos;
    skip_space(text, pos);
    if (pos >= text.size()) return false;

    // The value is scanned, not interpreted: strings and nesting only decide where it ends.
    const std::size_t start = pos;
    std::size_t depth = 0;
    bool in_string = false;
    char end = '\0';
    while (pos < text.size()) {
      const char c = text[pos];
      if (in_string) {
        if (c == '\\') {
          ++pos;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (depth > 0) {
        if (c == ']' || c == '}') --depth;
      } else if (c == ',' || c == '}') {  // at depth zero
        end = c;
        break;
      } else if (c == ']') {
        return false;
      }
      ++pos;
    }
    if (end == '\0') return false;
    entry.raw_value = trim_copy(text.substr(start, pos - start));
    if (entry.raw_value.empty()) return false;
    entries.push_back(std::move(entry));
    ++pos;
    if (end == '}') return true;
  }
}

std::string FlatJsonObject::string_value(std::string_view key) const {
  for (const Entry& e : entries) {
    if (e.key != key) continue;
    std::size_t pos = 0;
    skip_space(e.raw_value, pos);
    if (pos >= e.raw_value.size() || e.raw_value[pos] != '"') return {};
    ++pos;
    std::string out;
    return SwJsonString::readBody(e.raw_value, pos, out) ? out : std::string();
  }
  return {};
}

void FlatJsonObject::set_raw(const std::string& key, std::string raw_value) {
  for (Entry& e : entries) {
    if (e.key == key) {
      e.raw_value = std::move(raw_value);
      return;
    }
  }
  entries.push_back({key, std::move(raw_value), std::string()});
}

std::string FlatJsonObject::to_text() const {
  std::string out = "{\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    out += "  " + (e.raw_key.empty() ? json_string(e.key) : e.raw_key) + ": " + e.raw_value;
    out += i + 1 < entries.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
  if (plain) {
    out.append(text);
  } else {
    out += json_escape(text);
  }
  out.push_back('"');
}

std::string trim_copy(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_space_char(text[b])) ++b;
  while (e > b && is_space_char(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

fs::path simulation_user_config(const fs::path& root) {
  return root / "user" / kSimulatorScopedFile;
}

FlatJsonObject load_effective_simulation_config(const fs::path& root) {
  FlatJsonObject merged;
  std::unordered_map<std::string, std::size_t> index;
  const fs::path layers[] = {root / "global" / kSimulatorFile,
                             root / "local" / kSimulatorScopedFile, simulation_user_config(root)};
  for (const fs::path& file : layers) {
    FlatJsonObject layer;
    if (!read_layer(file, layer)) continue;
    for (FlatJsonObject::Entry& e : layer.entries) {
      const auto [it, added] = index.emplace(e.key, merged.entries.size());
      if (added) {
        merged.entries.push_back(std::move(e));
      } else {
        merged.entries[it->second].raw_value = std::move(e.raw_value);
      }
    }
  }
  return merged;
}

bool save_user_simulation_config(const fs::path& root, const std::vector<ConfigUpdate>& updates,
                                 std::string& error) {
  const fs::path path = simulation_user_config(root);
  FlatJsonObject doc;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    std::string text;
    std::string why;
    if (!read_file(path, text, why) || !doc.parse(text)) {
      error = "Cannot read user simulation config";
      return false;
    }
  }
  for (const ConfigUpdate& u : updates) doc.set_raw(u.first, json_string(u.second));
  return write_file_atomic(path, doc.to_text(), error);
}

bool write_file_atomic(const fs::path& target, std::string_view content, std::string& error) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    error = "Cannot create directory: " + ec.message();
    return false;
  }
  struct stat st {};
  const mode_t mode =
      ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0644;
  // A short fixed prefix, so that a name of 255 bytes still has a temporary name; created
  // exclusively, so two writers never share one and a planted link is never followed.
  fs::path temp;
  std::string why;
  const int fd = create_unique_file(dir, ".tmp-", mode, temp, why);
  if (fd < 0) {
    error = "Cannot open temporary file";
    return false;
  }
  if (!write_sync_close(fd, content, why)) {
    ::unlink(temp.c_str());
    error = "Cannot write temporary file";
    return false;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    error = std::string("Cannot activate file: ") + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  sync_directory(dir);
  return true;
}

}  // namespace param_server
