#pragma once
// The library of panorama images the simulated cameras can show, and which one each camera shows.
// Every operation answers a complete HTTP answer record; none throws for bad input.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "param_server/simulation_config.hpp"

namespace param_server {

struct PanoramaHttpResponse {
  std::string status;         // "200 OK", ...
  std::string content_type;   // media type of the body
  std::string body;           // JSON text or image bytes
  std::string extra_headers;  // lines ending in "\r\n"; empty for JSON answers
};

// The camera ids, in the order every loop over cameras uses.
inline constexpr const char* kCameraIds[] = {"camera0", "camera1"};

// Changes the simulator's settings while it runs. The simulator writes its whole user file from
// its own copy at each change, so keys edited in the file behind its back would be lost; while it
// runs, it must store them itself.
class SimulatorSettings {
 public:
  enum class Result {
    NotRunning,  // no simulator: edit the file
    Applied,     // set and stored by the simulator
    Failed,      // the simulator runs but did not take them (`error` says why)
    Unanswered,  // sent, but no answer in time: the simulator may still apply them later
  };
  virtual ~SimulatorSettings() = default;
  virtual Result apply(const std::vector<ConfigUpdate>& updates, std::string& error) = 0;
};

// 1 to 255 bytes, not "." or "..", no '/' or '\', an image extension (any letter case).
bool is_safe_image_name(std::string_view name);
// The lexically normal form of `path` made absolute against the working directory.
std::filesystem::path absolute_clean(const std::filesystem::path& path);
// absolute_clean(root) / name
std::filesystem::path panorama_file_path(const std::filesystem::path& root,
                                         const std::string& name);
// Text of the weakly canonical form, or of absolute_clean when that fails.
std::string panorama_path_string(const std::filesystem::path& path);
// The name a configured panorama path designates in `root`, or empty text.
std::string file_name_from_path(const std::filesystem::path& root, const std::string& text);
// Camera ids, in order, whose configuration selects `file`.
std::vector<std::string> selected_cameras_for_file(const std::filesystem::path& root,
                                                   const FlatJsonObject& config,
                                                   const std::filesystem::path& file);
// "/api/panorama-preview?name=" takes the name percent-encoded (letters, digits and "-._~" kept).
std::string url_encode(std::string_view text);
// True when `bytes` start like an image of the name's extension (JPEG, PNG, WebP, BMP, TIFF);
// `kind` receives the format's name.
bool has_image_signature(std::string_view name, std::string_view bytes, std::string& kind);

PanoramaHttpResponse json_response(std::string status, std::string body);
PanoramaHttpResponse json_error(std::string status, std::string_view message);
std::string list_to_json_array(const std::vector<std::string>& texts);

class PanoramaManager {
 public:
  // `simulator` may be empty: selections are then always written to the user file.
  PanoramaManager(std::filesystem::path panorama_root, std::filesystem::path config_root,
                  std::shared_ptr<SimulatorSettings> simulator = nullptr);

  PanoramaHttpResponse list() const;
  PanoramaHttpResponse preview(const std::string& name) const;
  PanoramaHttpResponse upload(const std::string& name, std::string_view bytes);
  PanoramaHttpResponse select(const std::string& camera, const std::string& name);
  PanoramaHttpResponse remove(const std::string& name);

 private:
  // 200 when the change is stored, else the error answer to give.
  std::optional<PanoramaHttpResponse> save(const std::vector<ConfigUpdate>& updates);

  std::filesystem::path panorama_root_;
  std::filesystem::path config_root_;
  std::shared_ptr<SimulatorSettings> simulator_;
  // Upload, select and remove change files and settings: one at a time.
  std::mutex write_mutex_;
};

}  // namespace param_server
