#pragma once
// The video files available to the simulation: every file with a video extension below the video
// root, at any depth. Lists only; never writes.

#include <filesystem>
#include <string>

namespace param_server {

struct SimulationVideoHttpResponse {
  std::string status;
  std::string content_type;
  std::string body;
  std::string extra_headers;
};

// The file's path relative to the root, components joined with '/'; the file's own name when
// there is no such path or it starts with "..".
std::string display_name(const std::filesystem::path& root, const std::filesystem::path& file);

class SimulationVideoManager {
 public:
  explicit SimulationVideoManager(std::filesystem::path video_root);

  // {"success":true,"directory":...,"files":[{"name","path","size"}...]}, sorted by name (bytes).
  // A missing root lists nothing; unreadable folders are skipped.
  SimulationVideoHttpResponse list() const;

 private:
  std::filesystem::path video_root_;
};

}  // namespace param_server
