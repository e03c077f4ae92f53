#include "ConfigStore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "SwJsonArray.h"
#include "node_utility/LastGoodCopy.hpp"

namespace node_utility {

std::string sanitizeNs(const std::string& ns) {
  std::string s = ns;
  for (char& c : s) {
    if (c == '/') c = '_';
  }
  if (s.empty()) return "root";
  if (s[0] == '_') s.erase(0, 1);
  return s.empty() ? "root" : s;
}

ConfigPaths makeConfigPaths(const std::string& nodeName, const std::string& ns) {
  ::mkdir("systemConfig", 0755);
  ::mkdir("systemConfig/user", 0755);
  const std::string part = sanitizeNs(ns);
  ConfigPaths paths;
  paths.files = {"systemConfig/global/" + nodeName + ".json",
                 "systemConfig/local/" + part + "_" + nodeName + ".json",
                 "systemConfig/user/" + part + "_" + nodeName + ".json"};
  paths.userFile = paths.files[2];
  return paths;
}

namespace detail {
namespace {

void emit(const ConfigLogger& log, LogLevel level, const std::string& text) {
  if (log) log(level, text);
}

std::string trimSpaces(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// "<path>.corrupt-<UTC time>", with a counter when that name is taken.
std::string asideName(const std::string& path) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path + ".corrupt-" + stamp;
  std::string candidate = base;
  for (int n = 1; exists(candidate) && n < 1000; ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no text for these; null keeps the file readable and the setting at its default.
    out += "null";
    return;
  }
  char buf[64];
  if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
    // Whole values stay integers in the file, as the JSON writer writes them.
    const auto res = std::to_chars(buf, buf + sizeof(buf), static_cast<long long>(d));
    out.append(buf, res.ptr);
    return;
  }
  const auto res = std::to_chars(buf, buf + sizeof(buf), d);  // shortest text that reads back
  out.append(buf, res.ptr);
}

void appendQuoted(std::string& out, const std::string& text) {
  out += '"';
  SwJsonValue::appendEscaped(out, text.data(), text.size());
  out += '"';
}

void writeValue(std::string& out, const SwJsonValue& v, int depth) {
  const auto indent = [&out](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
  switch (v.type()) {
    case SwJsonValue::Null:
      out += "null";
      return;
    case SwJsonValue::Bool:
      out += v.boolValue() ? "true" : "false";
      return;
    case SwJsonValue::Integer:
      out += std::to_string(v.intValue());
      return;
    case SwJsonValue::Double:
      appendNumber(out, v.doubleValue());
      return;
    case SwJsonValue::String:
      appendQuoted(out, v.stringValue());
      return;
    case SwJsonValue::Object: {
      const SwJsonObject& obj = v.toObject();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& member : obj) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        appendQuoted(out, member.first);
        out += ": ";
        writeValue(out, member.second, depth + 1);
      }
      out += '\n';
      indent(depth);
      out += '}';
      return;
    }
    case SwJsonValue::Array: {
      const SwJsonArray& arr = v.toArray();
      if (arr.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const SwJsonValue& element : arr) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        writeValue(out, element, depth + 1);
      }
      out += '\n';
      indent(depth);
      out += ']';
      return;
    }
  }
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Temporary files of the user file are "<file>.tmp-XXXXXX" beside it; older writers used
// "<file>.tmpXXXXXX". Both are recognised, nothing else.
constexpr char kTempInfix[] = ".tmp";
constexpr std::size_t kTempRandomChars = 6;

bool isTempFileOf(const std::string& name, const std::string& base) {
  const std::string prefix = base + kTempInfix;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rest = name.substr(prefix.size());
  if (!rest.empty() && rest[0] == '-') rest.erase(0, 1);
  if (rest.size() != kTempRandomChars) return false;
  for (const char c : rest) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void splitPath(const std::string& path, std::string& dir, std::string& base) {
  const std::size_t slash = path.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates the temporary file beside `path` and holds an exclusive lock on it for as long as it
// is open: a file nobody holds a lock on was left by a writer that died.
int createLockedTempFile(const std::string& path, std::string& tmp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = path + kTempInfix + "-XXXXXX";
    const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    // Removed as stale by a node starting between the creation and the lock: take another.
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

bool syncFolderOf(const std::string& path) {
  std::string dir;
  std::string base;
  splitPath(path, dir, base);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Some file systems cannot sync a folder (EINVAL); there is nothing more to do on them.
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  const int syncErrno = errno;
  ::close(fd);
  errno = syncErrno;
  return ok;
}

}  // namespace

std::size_t remove_stale_temp_files(const std::string& path, const ConfigLogger& log) {
  std::string dir;
  std::string base;
  splitPath(path, dir, base);
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) return 0;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(folder)) {
    if (isTempFileOf(entry->d_name, base)) candidates.push_back(dir + "/" + entry->d_name);
  }
  ::closedir(folder);
  std::size_t removed = 0;
  for (const std::string& candidate : candidates) {
    const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held;
    struct stat named;
    // A writer still holds its lock: the file is in use. Otherwise remove it, unless the name
    // now belongs to another file.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(candidate.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino && ::unlink(candidate.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  if (removed > 0) {
    emit(log, LogLevel::Warn,
         "[ConfigurableNode] removed " + std::to_string(removed) +
             " temporary file(s) left by interrupted writes of " + path);
  }
  return removed;
}

LoadResult load_layer_file(const std::string& path, SwJsonDocument& doc, const ConfigLogger& log) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return LoadResult::Missing;
  std::ostringstream content;
  content << in.rdbuf();
  SwJsonDocument parsed;
  SwString error;
  const bool ok = parsed.loadFromJson(SwString(content.str()), error);
  if (!ok || !error.empty() || !parsed.isObject()) {
    const std::string detail = (!ok || !error.empty()) ? std::string(error) : std::string();
    emit(log, LogLevel::Warn, "[ConfigurableNode] " + path + ": JSON parse error: " + detail);
    return LoadResult::Rejected;
  }
  doc = std::move(parsed);
  return LoadResult::Loaded;
}

bool load_doc_from_file(const std::string& path, SwJsonDocument& doc, const ConfigLogger& log) {
  return load_layer_file(path, doc, log) == LoadResult::Loaded;
}

namespace {

// The global and local layers are deployed, never written at run time: one that loads is kept
// beside itself as its last good copy, and one that cannot be read (a deployment cut short) is
// set aside and its copy put back and read, as the other files read at start. A missing layer
// is no fault: most nodes have none.
LoadResult keep_or_recover_layer(const std::string& path, LoadResult result, SwJsonDocument& doc,
                                 const ConfigLogger& log) {
  if (result == LoadResult::Missing) return result;
  if (result == LoadResult::Loaded) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    if (!in.bad() && !keepLastGoodCopy(path, text.str(), error)) {
      emit(log, LogLevel::Warn,
           "[ConfigurableNode] no last good copy of " + path + " kept (" + error +
               "): a damaged layer at the next start would be skipped");
    }
    return result;
  }
  const ConfigLogger quiet;
  const auto problem = [&quiet](const std::string& copy) {
    SwJsonDocument probe;
    switch (load_layer_file(copy, probe, quiet)) {
      case LoadResult::Loaded:
        return std::string();
      case LoadResult::Missing:
        return std::string("no such file");
      case LoadResult::Rejected:
        break;
    }
    return std::string("JSON parse error");
  };
  const StartFileRecovery recovery =
      recoverFromLastGoodCopy(path, "Settings layer", "JSON parse error", problem,
                              "the layer is skipped (the other layers and the defaults apply)");
  for (const auto& [isError, line] : recovery.lines) {
    emit(log, isError ? LogLevel::Error : LogLevel::Warn, "[ConfigurableNode] " + line);
  }
  if (recovery.load.empty()) return LoadResult::Rejected;
  return load_layer_file(recovery.load, doc, log);
}

}  // namespace

void read_layers(const ConfigPaths& paths, SwJsonObject& merged, SwJsonDocument& userDoc,
                 const ConfigLogger& log) {
  for (std::size_t i = 0; i < paths.files.size(); ++i) {
    const std::string& path = paths.files[i];
    const bool userLayer = i + 1 == paths.files.size();
    if (userLayer) remove_stale_temp_files(path, log);
    SwJsonDocument doc;
    LoadResult result = load_layer_file(path, doc, log);
    if (!userLayer) result = keep_or_recover_layer(path, result, doc, log);
    if (result == LoadResult::Rejected && userLayer) {
      std::string error;
      const std::string aside = setFileAside(path, error);
      if (!aside.empty()) {
        emit(log, LogLevel::Warn,
             "[ConfigurableNode] unreadable user file " + path + " kept as " + aside);
      } else {
        emit(log, LogLevel::Error,
             "[ConfigurableNode] unreadable user file " + path +
                 " could not be kept aside: " + error);
      }
    }
    if (result != LoadResult::Loaded) continue;
    for (const auto& member : doc.root().toObject()) merged.insert(member.first, member.second);
    if (userLayer) userDoc = doc;
  }
}

bool find_merged_value(const SwJsonObject& merged, const std::string& name, SwJsonValue& out) {
  const auto exact = merged.find(name);
  if (exact != merged.end()) {
    out = exact->second;
    return true;
  }
  if (name.find('.') == std::string::npos) return false;
  std::vector<std::string> segments;
  std::string current;
  const auto flush = [&]() {
    const std::string seg = trimSpaces(current);
    if (!seg.empty()) segments.push_back(seg);
    current.clear();
  };
  for (const char c : name) {
    if (c == '.' || c == '\\' || c == '/') {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  if (segments.empty()) return false;
  const SwJsonObject* level = &merged;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto it = level->find(segments[i]);
    if (it == level->end()) return false;
    if (i + 1 == segments.size()) {
      out = it->second;
      return true;
    }
    if (!it->second.isObject()) return false;
    level = &it->second.toObject();
  }
  return false;
}

void doc_set_key(SwJsonDocument& doc, const std::string& key, const SwJsonValue& value) {
  SwJsonObject obj = doc.isObject() ? doc.root().toObject() : SwJsonObject();
  obj.insert(key, value);
  doc.setObject(obj);
}

std::string user_file_text(const SwJsonDocument& doc) {
  std::string out;
  writeValue(out, doc.root(), 0);
  out += '\n';
  return out;
}

bool write_text_atomically(const std::string& path, const std::string& text, mode_t mode,
                           std::string& error) {
  const auto fail = [&error](int code) {
    error = std::strerror(code);
    return false;
  };
  std::string tmp;
  const int fd = createLockedTempFile(path, tmp);
  if (fd < 0) return fail(errno);
  const bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  if (!written) {
    const int writeErrno = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    return fail(writeErrno);
  }
  // Renamed while still locked, so a starting node never takes it for a stale file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int renameErrno = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    return fail(renameErrno);
  }
  ::close(fd);  // write errors were reported by fsync
  // The rename is durable only once the folder is: after a power cut the old file could return.
  if (!syncFolderOf(path)) return fail(errno);
  return true;
}

bool write_doc_to_file(const SwJsonDocument& doc, const std::string& path,
                       const ConfigLogger& log) {
  const auto fail = [&](const std::string& why) {
    emit(log, LogLevel::Error, "[ConfigurableNode] Cannot write '" + path + "': " + why);
    return false;
  };
  // A user file an operator made read-only stays as it is, although the folder would allow
  // the rename. Its mode is looked at too: access() lets root write whatever the mode says.
  struct stat previous;
  const bool replacing = ::stat(path.c_str(), &previous) == 0;
  if (replacing && (previous.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return fail(std::strerror(EACCES));
  }
  if (replacing && ::access(path.c_str(), W_OK) != 0) return fail(std::strerror(errno));
  // The temporary file is created 0600; keep the mode of the file being replaced, else 0644.
  const mode_t mode = replacing ? (previous.st_mode & 07777) : 0644;
  std::string why;
  if (!write_text_atomically(path, user_file_text(doc), mode, why)) return fail(why);
  return true;
}

bool saveUserConfig_impl(const SwJsonDocument& userDoc, const std::set<std::string>& dirtyKeys,
                         const std::string& path, const ConfigLogger& log) {
  if (dirtyKeys.empty()) return true;
  if (!write_doc_to_file(userDoc, path, log)) return false;
  emit(log, LogLevel::Info,
       "[ConfigurableNode] wrote " + std::to_string(dirtyKeys.size()) + " updated param(s) to " +
           path);
  return true;
}

}  // namespace detail

std::string setFileAside(const std::string& path, std::string& error) {
  const std::string aside = detail::asideName(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    error = std::strerror(errno);
    return "";
  }
  return aside;
}

bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  struct stat previous;
  const mode_t mode = ::stat(path.c_str(), &previous) == 0 ? (previous.st_mode & 07777) : 0644;
  return detail::write_text_atomically(path, text, mode, error);
}

}  // namespace node_utility
