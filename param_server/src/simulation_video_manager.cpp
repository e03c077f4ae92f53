#include "param_server/simulation_video_manager.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "param_server/simulation_config.hpp"

namespace fs = std::filesystem;

namespace param_server {

namespace {

constexpr std::string_view kVideoExtensions[] = {
    ".3gp", ".avi", ".h264", ".h265", ".hevc", ".m2ts", ".m4v",  ".mkv",
    ".mov", ".mp4", ".mpeg", ".mpg",  ".mts",  ".ts",   ".webm",
};

bool has_video_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > 5) return false;
  char ext[8] = {};
  for (std::size_t i = dot; i < name.size(); ++i) {
    ext[i - dot] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  const std::string_view lowered(ext, name.size() - dot);
  return std::find(std::begin(kVideoExtensions), std::end(kVideoExtensions), lowered) !=
         std::end(kVideoExtensions);
}

// Absolute first: the weakly canonical form of a relative path that does not exist stays relative.
fs::path normalised(const fs::path& p) {
  std::error_code ec;
  const fs::path a = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  const fs::path c = fs::weakly_canonical(a, ec);
  return ec ? a.lexically_normal() : c;
}

// A folder that vanished or cannot be read is skipped like one without permission.
bool skippable(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::no_such_file_or_directory ||
         ec == std::errc::not_a_directory;
}

struct Video {
  std::string path;
  std::size_t name_at;   // the name is the tail of the path from here...
  std::string own_name;  // ...unless it is given here (a link)
  std::uintmax_t size;

  std::string_view name() const {
    return own_name.empty() ? std::string_view(path).substr(name_at) : std::string_view(own_name);
  }
};

}  // namespace

std::string display_name(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(root, ec);
  const fs::path f = ec ? fs::path() : fs::weakly_canonical(file, ec);
  const fs::path rel = ec ? fs::path() : f.lexically_relative(r);
  const std::string text = rel.generic_string();
  if (rel.empty() || text.compare(0, 2, "..") == 0) return file.filename().string();
  return text;
}

SimulationVideoManager::SimulationVideoManager(fs::path video_root)
    : video_root_(std::move(video_root)) {}

SimulationVideoHttpResponse SimulationVideoManager::list() const {
  const fs::path root = normalised(video_root_);
  std::vector<Video> videos;
  std::error_code ec;
  if (fs::is_directory(fs::status(root, ec))) {
    // The root is canonical and links to folders are not followed, so a file reached through
    // real folders has the path and the name of its place in the walk; only a link needs them
    // worked out from its target. Each name is computed once, not at every comparison.
    struct Folder {
      fs::path path;
      std::size_t rel_size;  // bytes of "a/b/" between the root and its entries
      bool dotdot;           // the relative path starts with ".."
    };
    std::vector<Folder> folders{{root, 0, false}};
    while (!folders.empty()) {
      const Folder folder = std::move(folders.back());
      folders.pop_back();
      fs::directory_iterator it(folder.path, fs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        // Both read the type the folder listing gave; only a link costs a status call.
        std::error_code st;
        const bool link = entry.is_symlink(st);
        if (st) continue;
        const std::string& full = entry.path().native();
        const std::string_view file_name = std::string_view(full).substr(full.rfind('/') + 1);
        if (!link && entry.is_directory(st)) {
          const bool dotdot =
              folder.rel_size == 0 ? file_name.compare(0, 2, "..") == 0 : folder.dotdot;
          folders.push_back({entry.path(), folder.rel_size + file_name.size() + 1, dotdot});
          continue;
        }
        if (!has_video_extension(file_name) || !entry.is_regular_file(st) || st) continue;
        const std::uintmax_t size = entry.file_size(st);
        if (st) continue;  // gone since it was listed
        if (link) {
          videos.push_back(
              {normalised(entry.path()).string(), 0, display_name(root, entry.path()), size});
          continue;
        }
        // "..old/a.mp4" reads like a way out of the root: named by the file alone.
        const std::size_t tail =
            folder.dotdot ? file_name.size() : folder.rel_size + file_name.size();
        videos.push_back({full, full.size() - tail, {}, size});
      }
      if (ec && !skippable(ec)) {
        return {"500 Internal Server Error",
                "application/json; charset=utf-8",
                "{\"success\":false,\"message\":" +
                    json_string("Cannot list simulation videos: " + ec.message()) + "}",
                {}};
      }
      ec.clear();
    }
  }
  std::vector<const Video*> order;
  order.reserve(videos.size());
  for (const Video& v : videos) order.push_back(&v);
  std::sort(order.begin(), order.end(),
            [](const Video* a, const Video* b) { return a->name() < b->name(); });

  std::string body;
  body.reserve(64 + videos.size() * 160);
  body += "{\"success\":true,\"directory\":";
  append_json_string(body, root.native());
  body += ",\"files\":[";
  for (std::size_t i = 0; i < order.size(); ++i) {
    body += i > 0 ? ",{\"name\":" : "{\"name\":";
    append_json_string(body, order[i]->name());
    body += ",\"path\":";
    append_json_string(body, order[i]->path);
    body += ",\"size\":";
    body += std::to_string(order[i]->size);
    body += '}';
  }
  body += "]}";
  return {"200 OK", "application/json; charset=utf-8", std::move(body), {}};
}

}  // namespace param_server
