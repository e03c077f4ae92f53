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
    ".3gp", ".avi", ".h264", ".h265", ".hevc", ".m2ts", ".m4v", ".mkv",
    ".mov", ".mp4", ".mpeg", ".mpg", ".mts",  ".ts",   ".webm",
};

bool has_video_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kVideoExtensions), std::end(kVideoExtensions), ext) !=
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
  std::string name;
  std::string path;
  std::uintmax_t size;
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
      std::string rel;  // "" or "a/b/"
    };
    std::vector<Folder> folders{{root, {}}};
    while (!folders.empty()) {
      const Folder folder = std::move(folders.back());
      folders.pop_back();
      fs::directory_iterator it(folder.path, fs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code st;
        const fs::file_type own = entry.symlink_status(st).type();
        if (st) continue;
        std::string file_name = entry.path().filename().string();
        if (own == fs::file_type::directory) {
          folders.push_back({entry.path(), folder.rel + file_name + "/"});
          continue;
        }
        if (!has_video_extension(file_name) || !entry.is_regular_file(st) || st) continue;
        const std::uintmax_t size = entry.file_size(st);
        if (st) continue;  // gone since it was listed
        if (own == fs::file_type::symlink) {
          videos.push_back({display_name(root, entry.path()), normalised(entry.path()).string(), size});
        } else {
          std::string name = folder.rel + file_name;
          // "..old/a.mp4" reads like a way out of the root: named by the file alone.
          if (name.compare(0, 2, "..") == 0) name = std::move(file_name);
          videos.push_back({std::move(name), (folder.path / entry.path().filename()).string(), size});
        }
      }
      if (ec && !skippable(ec)) {
        return {"500 Internal Server Error", "application/json; charset=utf-8",
                "{\"success\":false,\"message\":" +
                    json_string("Cannot list simulation videos: " + ec.message()) + "}",
                {}};
      }
      ec.clear();
    }
  }
  std::sort(videos.begin(), videos.end(),
            [](const Video& a, const Video& b) { return a.name < b.name; });

  std::string body = "{\"success\":true,\"directory\":" + json_string(root.string()) + ",\"files\":[";
  for (std::size_t i = 0; i < videos.size(); ++i) {
    if (i > 0) body += ',';
    body += "{\"name\":" + json_string(videos[i].name) + ",\"path\":" + json_string(videos[i].path) +
            ",\"size\":" + std::to_string(videos[i].size) + "}";
  }
  body += "]}";
  return {"200 OK", "application/json; charset=utf-8", std::move(body), {}};
}

}  // namespace param_server
