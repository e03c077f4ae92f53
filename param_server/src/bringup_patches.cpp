// Bring-up patches: ".json" files of "<system_config_root>/bringup_patches", listed, uploaded
// (replacing one of the same name) and deleted. Their content is stored, never read.
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "api_request.hpp"
#include "param_server/StaticFileServerNode.hpp"
#include "param_server/file_util.hpp"
#include "param_server/http_codec.hpp"

namespace fs = std::filesystem;
using param_server::EntryKind;
using param_server::write_api_error;

namespace param_server {

// The config rule runs first, so separators, control characters, hidden names and names over 255
// bytes are refused before the suffix is looked at. The suffix match is case-sensitive: "a.json"
// passes, "a.JSON" does not.
bool is_safe_bringup_patch_filename(const std::string& name) {
  static const std::string kSuffix = ".json";
  if (!is_safe_config_filename(name)) return false;
  // The length test must stay in front: for a shorter name the unsigned subtraction would wrap and
  // compare would throw std::out_of_range. "a.json" has 6 characters, so the 5 from position 1 are
  // compared.
  return name.size() >= kSuffix.size() &&
         name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace param_server

fs::path StaticFileServerNode::bringup_patch_root_path() const {
  return patch_dir_abs_;
}

// The name must have passed is_safe_bringup_patch_filename: given an absolute name, operator/
// would drop the directory and return that name.
fs::path StaticFileServerNode::bringup_patch_file_path(const std::string& name) const {
  return patch_dir_abs_ / name;
}

std::vector<StaticFileServerNode::BringupPatchFileEntry>
StaticFileServerNode::list_bringup_patch_files() const {
  std::vector<BringupPatchFileEntry> rows;
  std::error_code ec;
  const fs::path dir = param_server::canonical_or_self(patch_dir_abs_);
  fs::directory_iterator it(patch_dir_abs_, ec);
  // A directory that cannot be opened sets ec and gives an empty list; an error while advancing
  // ends the loop with the rows found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string f = it->path().filename().string();
    if (!param_server::is_safe_bringup_patch_filename(f)) continue;
    if (param_server::classify_entry(dir, it->path()) != EntryKind::Regular) continue;
    // A separate code, because the loop stops on ec: a file whose size cannot be read is left out
    // without ending the listing.
    std::error_code size_ec;
    const std::uint64_t size = fs::file_size(it->path(), size_ec);
    if (size_ec) continue;
    rows.push_back({f, size});
  }
  // Directory iteration has no defined order; sorting keeps the answer the same from one call to
  // the next.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return rows;
}

std::string StaticFileServerNode::build_bringup_patch_list_json() const {
  std::string json = "{\"success\":true,\"directory\":\"" +
                     param_server::json_escape(bringup_patch_root_path().string()) +
                     "\",\"files\":[";
  bool first = true;
  for (const BringupPatchFileEntry& row : list_bringup_patch_files()) {
    if (!first) json += ',';
    first = false;
    json += "{\"name\":\"" + param_server::json_escape(row.name) +
            "\",\"size\":" + std::to_string(row.size) + "}";
  }
  json += "]}";
  return json;
}

void StaticFileServerNode::handle_bringup_patch_list_request(int fd, const HttpRequest& request) {
  if (request.method != "GET") {
    write_api_error(fd, "405 Method Not Allowed", "GET required");
    return;
  }
  // The list functions take no lock themselves, so the caller must hold this one. It is the mutex
  // the config handlers use too, and it is not recursive: locking it again further down would
  // deadlock.
  std::lock_guard<std::mutex> lock(file_mutex_);
  param_server::write_json_response(fd, "200 OK", build_bringup_patch_list_json());
}

void StaticFileServerNode::handle_bringup_patch_upload_request(int fd, const HttpRequest& request) {
  std::string name;
  if (!param_server::accept_named_request(fd, request, {"POST"}, "POST required",
                                          param_server::is_safe_bringup_patch_filename,
                                          "Invalid patch file name", name)) {
    return;
  }
  std::error_code ec;
  fs::create_directories(patch_dir_abs_, ec);
  if (ec || !fs::is_directory(patch_dir_abs_)) {
    write_api_error(fd, "500 Internal Server Error", "Cannot create bringup patch directory");
    return;
  }
  const fs::path target = bringup_patch_file_path(name);

  std::lock_guard<std::mutex> lock(file_mutex_);
  const EntryKind kind =
      param_server::classify_entry(param_server::canonical_or_self(patch_dir_abs_), target);
  // A missing target is fine, it is a new patch. A directory standing under that name is not
  // sorted out here but makes the rename below fail.
  if (kind == EntryKind::Outside) {
    write_api_error(fd, "403 Forbidden", "Patch file is outside the patch directory");
    return;
  }
  std::string error;
  fs::path temp;
  // The temporary file lies in the patch directory itself, because rename cannot cross file
  // systems. Its leading dot keeps it out of the listing.
  const int tfd =
      param_server::create_unique_file(patch_dir_abs_, ".uploading-", 0644, temp, error);
  if (tfd < 0) {
    write_api_error(fd, "500 Internal Server Error", "Cannot open temporary patch file");
    return;
  }
  // tfd is handed over here and not touched again, whatever the result; what remains to clean up
  // on failure is the name.
  if (!param_server::write_sync_close(tfd, request.body, error)) {
    ::unlink(temp.c_str());
    write_api_error(fd, "500 Internal Server Error", "Cannot write uploaded patch file");
    return;
  }
  // The rename swaps the whole file in at once: a reader opening the name gets the old patch or
  // the new one, not a half-written mix.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    write_api_error(fd, "500 Internal Server Error", "Cannot activate uploaded patch file");
    return;
  }
  param_server::sync_directory(patch_dir_abs_);
  param_server::write_json_response(
      fd, "200 OK",
      param_server::json_success_with_file(
          name + " uploaded; stored only: no program reads bring-up patches", name, "never"));
}

void StaticFileServerNode::handle_bringup_patch_delete_request(int fd, const HttpRequest& request) {
  std::string name;
  if (!param_server::accept_named_request(
          fd, request, {"POST", "DELETE"}, "POST or DELETE required",
          param_server::is_safe_bringup_patch_filename, "Invalid patch file name", name)) {
    return;
  }
  const fs::path path = bringup_patch_file_path(name);

  std::lock_guard<std::mutex> lock(file_mutex_);
  // Anything but a regular file inside the directory counts as not found. The check and the unlink
  // share one lock, so no other handler can change the entry in between.
  if (param_server::classify_entry(param_server::canonical_or_self(patch_dir_abs_), path) !=
      EntryKind::Regular) {
    write_api_error(fd, "404 Not Found", "Patch file not found");
    return;
  }
  if (::unlink(path.c_str()) != 0) {
    write_api_error(fd, "500 Internal Server Error", "Cannot delete patch file");
    return;
  }
  param_server::sync_directory(patch_dir_abs_);
  param_server::write_json_response(fd, "200 OK",
                                    param_server::json_success_with_file(name + " deleted", name));
}
