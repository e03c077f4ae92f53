#include "param_server/simulation_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <unordered_map>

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

namespace {

bool read_hex4(std::string_view text, std::size_t& pos, std::uint32_t& value) {
  if (text.size() - pos < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text[pos++];
    value <<= 4;
    if (c >= '0' && c <= '9')
      value |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      value |= static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return false;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// After "\u": one code point, a surrogate pair taken together; a lone surrogate reads as U+FFFD.
bool read_unicode_escape(std::string_view text, std::size_t& pos, std::string& out) {
  std::uint32_t cp = 0;
  if (!read_hex4(text, pos, cp)) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF && text.substr(pos, 2) == "\\u") {
    std::size_t after = pos + 2;
    std::uint32_t low = 0;
    if (read_hex4(text, after, low) && low >= 0xDC00 && low <= 0xDFFF) {
      pos = after;
      append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
      return true;
    }
  }
  append_utf8(out, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
  return true;
}

}  // namespace

bool parse_json_string(std::string_view text, std::size_t& pos, std::string& out) {
  out.clear();
  while (pos < text.size()) {
    const char c = text[pos++];
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos >= text.size()) return false;
    const char e = text[pos++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u':
        if (!read_unicode_escape(text, pos, out)) return false;
        break;
      default:
        return false;
    }
  }
  return false;
}

bool FlatJsonObject::parse(std::string_view text) {
  entries.clear();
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
    if (!parse_json_string(text, pos, entry.key)) return false;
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
    return parse_json_string(e.raw_value, pos, out) ? out : std::string();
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
