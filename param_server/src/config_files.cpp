// Configuration files of the directory "config": list, download, upload (the replaced version
// becomes "<name>.back") and revert (swaps a file and its backup).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "api_request.hpp"
#include "param_server/StaticFileServerNode.hpp"
#include "param_server/file_util.hpp"
#include "param_server/http_codec.hpp"

namespace fs = std::filesystem;
using param_server::EntryKind;
using param_server::write_api_error;

namespace param_server {

bool is_safe_config_filename(const std::string& name) {
  // A hidden name (".gitkeep") is no configuration file: never listed, read or written.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (const char c : name) {
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and be
    // refused as control characters. Refusing real control characters also keeps line breaks out
    // of the Content-Disposition header built for downloads.
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32) return false;
  }
  return true;
}

}  // namespace param_server

namespace {

constexpr char kBackupSuffix[] = ".back";
// sizeof counts the terminating zero, so 6 - 1 = 5 characters.
constexpr std::size_t kBackupSuffixSize = sizeof(kBackupSuffix) - 1;

// The size test guards the subtraction. For "net.yaml.back", 13 characters, the 5 from position 8
// are compared.
bool ends_with(const std::string& s, const char* suffix, std::size_t n) {
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Mode of the file being replaced, so that an upload does not change who may read it.
mode_t mode_of(const fs::path& p, mode_t fallback) {
  // The mask drops the file type bits of st_mode and keeps the permissions with setuid, setgid and
  // sticky. When stat fails, as for a new file, the fallback applies.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : fallback;
}

// Makes `backup` a second name of the file `current` is, leaving `current` in place, so that the
// configuration never disappears between two renames. False when the file system cannot link.
bool link_as_backup(const fs::path& dir, const fs::path& current, const fs::path& backup) {
  // link() refuses an existing name, so it cannot replace an older backup directly. The link is
  // made under a random hidden name and then renamed over the backup. Only a clash of that random
  // name is worth another try; any other error tells the caller to use its own way.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path temp = dir / (".backup-" + param_server::generate_session_id().substr(0, 12));
    if (::link(current.c_str(), temp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (::rename(temp.c_str(), backup.c_str()) != 0) {
      ::unlink(temp.c_str());
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace

fs::path StaticFileServerNode::config_file_path(const std::string& name) const {
  return config_dir_abs_ / name;
}

fs::path StaticFileServerNode::config_backup_path(const std::string& name) const {
  return config_dir_abs_ / (name + kBackupSuffix);
}

// The caller holds file_mutex_. A file and its backup meet in one row whatever order the directory
// gives them in, because both use the name without ".back" as key: "cam.json" and "cam.json.back"
// fill the two halves of row "cam.json". A backup without its file still gets a row. The map also
// delivers the rows sorted by name.
std::vector<StaticFileServerNode::ConfigFileEntry> StaticFileServerNode::list_config_files() const {
  std::map<std::string, ConfigFileEntry> rows;
  std::error_code ec;
  const fs::path dir = param_server::canonical_or_self(config_dir_abs_);
  fs::directory_iterator it(config_dir_abs_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (param_server::classify_entry(dir, it->path()) != EntryKind::Regular) continue;
    std::error_code size_ec;
    const std::uint64_t size = fs::file_size(it->path(), size_ec);
    if (size_ec) continue;
    // Besides placeholders, the dot test below hides the temporary names used here: ".uploading-",
    // ".backup-" and ".reverting-".
    const std::string f = it->path().filename().string();
    // A hidden file (".gitkeep" holding an empty folder) is no configuration of the system.
    if (f.empty() || f.front() == '.') continue;
    if (ends_with(f, kBackupSuffix, kBackupSuffixSize)) {
      if (f.size() == kBackupSuffixSize) continue;
      const std::string name = f.substr(0, f.size() - kBackupSuffixSize);
      ConfigFileEntry& row = rows[name];
      row.name = name;
      row.has_backup = true;
      row.backup_size = size;
    } else {
      ConfigFileEntry& row = rows[f];
      row.name = f;
      row.has_current = true;
      row.size = size;
    }
  }
  std::vector<ConfigFileEntry> out;
  out.reserve(rows.size());
  // The key can be dropped, since the row carries its own copy of the name.
  for (auto& [name, row] : rows) out.push_back(std::move(row));
  return out;
}

std::string StaticFileServerNode::build_config_list_json() const {
  // The directory is reported as config_dir_, while the listing itself reads config_dir_abs_.
  std::string json = "{\"success\":true,\"directory\":\"" +
                     param_server::json_escape(config_dir_.string()) + "\",\"files\":[";
  bool first = true;
  for (const ConfigFileEntry& row : list_config_files()) {
    if (!first) json += ',';
    first = false;
    json += "{\"name\":\"" + param_server::json_escape(row.name) +
            "\",\"has_current\":" + (row.has_current ? "true" : "false") +
            ",\"has_backup\":" + (row.has_backup ? "true" : "false") +
            ",\"size\":" + std::to_string(row.size) +
            ",\"backup_size\":" + std::to_string(row.backup_size) + "}";
  }
  json += "]}";
  return json;
}

void StaticFileServerNode::handle_config_download_request(int fd, const HttpRequest& request) {
  std::string name;
  if (!param_server::accept_named_request(fd, request, {"GET"}, "GET required",
                                          param_server::is_safe_config_filename,
                                          "Invalid file name", name)) {
    return;
  }
  const auto kind_it = request.query_params.find("kind");
  // Without a "kind" parameter the current file is sent; a value other than the two known ones is
  // an error rather than a silent default.
  const std::string kind = kind_it == request.query_params.end() ? "current" : kind_it->second;
  if (kind != "current" && kind != "backup") {
    write_api_error(fd, "400 Bad Request", "Invalid download kind");
    return;
  }
  const bool backup = kind == "backup";
  const fs::path path = backup ? config_backup_path(name) : config_file_path(name);
  const std::string offered = backup ? name + kBackupSuffix : name;
  // A quote in the name would end the quoted-string early, so it gets a backslash in front: a"b is
  // sent as a\"b.
  std::string quoted;  // the name inside a quoted-string
  for (const char c : offered) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }

  std::string bytes;
  {
    // The lock covers the check and the read, so the bytes belong to one version. It ends with
    // this block, and before the error answers, so that a client slow to receive does not hold up
    // the other file requests.
    std::unique_lock<std::mutex> lock(file_mutex_);
    if (param_server::classify_entry(param_server::canonical_or_self(config_dir_abs_), path) !=
        EntryKind::Regular) {
      lock.unlock();
      write_api_error(fd, "404 Not Found", "Requested file not found");
      return;
    }
    std::string error;
    if (!param_server::read_file(path, bytes, error)) {
      lock.unlock();
      write_api_error(fd, "500 Internal Server Error", "Cannot read file: " + error);
      return;
    }
  }
  // The type follows the extension of the stored path, which for a backup is ".back".
  param_server::write_response(fd, "200 OK", param_server::mime_type(path), bytes,
                               "Cache-Control: no-store\r\n"
                               "Content-Disposition: attachment; filename=\"" +
                                   quoted + "\"\r\n");
}

void StaticFileServerNode::handle_config_upload_request(int fd, const HttpRequest& request) {
  std::string name;
  if (!param_server::accept_named_request(fd, request, {"POST"}, "POST required",
                                          param_server::is_safe_config_filename,
                                          "Invalid file name", name)) {
    return;
  }
  std::error_code ec;
  fs::create_directories(config_dir_abs_, ec);
  if (ec || !fs::is_directory(config_dir_abs_)) {
    write_api_error(fd, "500 Internal Server Error", "Cannot create config directory");
    return;
  }
  const fs::path current = config_file_path(name);
  const fs::path backup = config_backup_path(name);

  // Held to the end: the kinds found below decide which renames follow, so no other handler may
  // change the two files in between.
  std::lock_guard<std::mutex> lock(file_mutex_);
  const fs::path dir = param_server::canonical_or_self(config_dir_abs_);
  const EntryKind current_kind = param_server::classify_entry(dir, current);
  const EntryKind backup_kind = param_server::classify_entry(dir, backup);
  // The backup is replaced only when there is a current file to keep.
  const bool replaces_backup = current_kind == EntryKind::Regular;
  if (current_kind == EntryKind::Outside ||
      (replaces_backup && backup_kind == EntryKind::Outside)) {
    write_api_error(fd, "403 Forbidden", "File is outside the configuration directory");
    return;
  }
  // Refused before anything is written, so that an entry which is no regular file is neither
  // replaced nor turned into a backup.
  if (current_kind == EntryKind::Other || (replaces_backup && backup_kind == EntryKind::Other)) {
    write_api_error(fd, "500 Internal Server Error", "Cannot activate uploaded file");
    return;
  }

  std::string error;
  fs::path temp;
  // Created beside its target, since rename works only within one file system, and with the mode
  // of the file it will replace.
  const int tfd = param_server::create_unique_file(config_dir_abs_, ".uploading-",
                                                   mode_of(current, 0644), temp, error);
  if (tfd < 0) {
    write_api_error(fd, "500 Internal Server Error", "Cannot open temporary file");
    return;
  }
  // The new content is completely written before the first rename, so a failure up to here leaves
  // the current file and its backup as they were.
  if (!param_server::write_sync_close(tfd, request.body, error)) {
    ::unlink(temp.c_str());
    write_api_error(fd, "500 Internal Server Error", "Cannot write uploaded file");
    return;
  }

  // Example: current holds v2, backup v1, and v3 arrives. Linking makes the backup v2 while
  // current still is v2; the rename then makes current v3. Without a current file the upload is
  // just renamed into place, and a backup already there stays.
  if (current_kind == EntryKind::Regular) {
    bool moved_aside = false;
    if (!link_as_backup(config_dir_abs_, current, backup)) {
      // A file system without hard links: the current file is moved aside instead.
      if (::rename(current.c_str(), backup.c_str()) != 0) {
        ::unlink(temp.c_str());
        write_api_error(fd, "500 Internal Server Error", "Cannot create .back file");
        return;
      }
      moved_aside = true;
    }
    if (::rename(temp.c_str(), current.c_str()) != 0) {
      ::unlink(temp.c_str());
      // Only the fallback took the current name away, so only then must the file be moved back;
      // after linking, the name still leads to the old content.
      if (moved_aside) ::rename(backup.c_str(), current.c_str());
      write_api_error(fd, "500 Internal Server Error", "Cannot activate uploaded file");
      return;
    }
  } else if (::rename(temp.c_str(), current.c_str()) != 0) {
    ::unlink(temp.c_str());
    write_api_error(fd, "500 Internal Server Error", "Cannot activate uploaded file");
    return;
  }
  param_server::sync_directory(config_dir_abs_);
  param_server::write_json_response(
      fd, "200 OK",
      param_server::json_success_with_file(
          name + " uploaded; in use from the next start of the application", name, "next_start"));
}

void StaticFileServerNode::handle_config_revert_request(int fd, const HttpRequest& request) {
  std::string name;
  if (!param_server::accept_named_request(fd, request, {"POST"}, "POST required",
                                          param_server::is_safe_config_filename,
                                          "Invalid file name", name)) {
    return;
  }
  const fs::path current = config_file_path(name);
  const fs::path backup = config_backup_path(name);

  std::lock_guard<std::mutex> lock(file_mutex_);
  const fs::path dir = param_server::canonical_or_self(config_dir_abs_);
  // The backup is checked first: without one there is nothing to revert to, whatever state the
  // current file is in.
  if (param_server::classify_entry(dir, backup) != EntryKind::Regular) {
    write_api_error(fd, "404 Not Found", "No backup available");
    return;
  }
  const EntryKind current_kind = param_server::classify_entry(dir, current);
  if (current_kind == EntryKind::Outside) {
    write_api_error(fd, "403 Forbidden", "File is outside the configuration directory");
    return;
  }
  if (current_kind == EntryKind::Other) {
    write_api_error(fd, "500 Internal Server Error", "Cannot prepare current file for revert");
    return;
  }

  // With no current file there is nothing to swap: the backup becomes the current file and no
  // backup remains, so a second revert answers 404. In the exchange below both files survive, and
  // a second revert undoes the first.
  if (current_kind == EntryKind::Missing) {
    if (::rename(backup.c_str(), current.c_str()) != 0) {
      write_api_error(fd, "500 Internal Server Error", "Cannot restore backup");
      return;
    }
  } else if (::renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) !=
             0) {
    // These three codes mean that the kernel or file system does not offer the exchange. Any other
    // error is a real failure, and as the exchange is all or nothing, both files are still in
    // place.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      write_api_error(fd, "500 Internal Server Error", "Cannot restore backup");
      return;
    }
    // A file system without atomic exchange: the swap in three renames through a unique name.
    const fs::path temp =
        config_dir_abs_ / (".reverting-" + param_server::generate_session_id().substr(0, 12));
    // With current = A and backup = B, the steps give temp = A, then current = B, then backup = A.
    // RENAME_NOREPLACE is itself a flag the file system may not know, hence the plain rename as
    // second try.
    if (::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, temp.c_str(), RENAME_NOREPLACE) != 0 &&
        ::rename(current.c_str(), temp.c_str()) != 0) {
      write_api_error(fd, "500 Internal Server Error", "Cannot prepare current file for revert");
      return;
    }
    // If this fails, the current file is moved back from its temporary name before answering, so
    // the configuration does not stay missing.
    if (::rename(backup.c_str(), current.c_str()) != 0) {
      ::rename(temp.c_str(), current.c_str());
      write_api_error(fd, "500 Internal Server Error", "Cannot restore backup");
      return;
    }
    // By now the current name already holds the restored content; on failure the former content
    // remains under the hidden temporary name, hence the separate message.
    if (::rename(temp.c_str(), backup.c_str()) != 0) {
      write_api_error(fd, "500 Internal Server Error",
                      "Backup restored but swap finalization failed");
      return;
    }
  }
  // All renames above stay within this one directory, so a single sync covers them.
  param_server::sync_directory(config_dir_abs_);
  param_server::write_json_response(
      fd, "200 OK",
      param_server::json_success_with_file(
          name + " reverted; in use from the next start of the application", name, "next_start"));
}
