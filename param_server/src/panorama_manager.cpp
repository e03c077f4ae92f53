#include "param_server/panorama_manager.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "media_backend/ImageHeader.hpp"
#include "param_server/http_response.hpp"

namespace fs = std::filesystem;

namespace param_server {

namespace {

constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr char kPreviewCache[] = "Cache-Control: private, max-age=60\r\n";
constexpr char kPatternSuffix[] = ".pattern";
constexpr char kPathSuffix[] = ".panorama_path";

struct ImageType {
  const char* extension;
  const char* content_type;
  const char* kind;
};

constexpr ImageType kImageTypes[] = {
    {".jpg", "image/jpeg", "JPEG"},  {".jpeg", "image/jpeg", "JPEG"},
    {".png", "image/png", "PNG"},    {".webp", "image/webp", "WebP"},
    {".bmp", "image/bmp", "BMP"},    {".tif", "image/tiff", "TIFF"},
    {".tiff", "image/tiff", "TIFF"},
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// From the last '.' to the end; none when there is no '.' or the only one is the first byte.
std::string lower_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return lower_ascii(name.substr(dot));
}

const ImageType* image_type(std::string_view name) {
  const std::string ext = lower_extension(name);
  for (const ImageType& t : kImageTypes) {
    if (ext == t.extension) return &t;
  }
  return nullptr;
}

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.compare(0, prefix.size(), prefix) == 0;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

const char* bool_text(bool b) {
  return b ? "true" : "false";
}

// What one camera's settings say, worked out once per request rather than once per file.
struct CameraSelection {
  std::string path;       // ".panorama_path" as configured
  std::string name;       // file_name_from_path of it
  std::string pattern;    // ".pattern", trimmed and lower-cased
  std::string canonical;  // panorama_path_string of an absolute path, else empty

  bool selects(const std::string& file_canonical, const std::string& file_name) const {
    if (pattern != "panorama" || path.empty()) return false;
    if (!canonical.empty() && canonical == file_canonical) return true;
    return name == file_name;
  }
};

CameraSelection camera_selection(const fs::path& root, const FlatJsonObject& config,
                                 const std::string& camera) {
  CameraSelection s;
  s.path = config.string_value(camera + kPathSuffix);
  s.name = file_name_from_path(root, s.path);
  s.pattern = lower_ascii(trim_copy(config.string_value(camera + kPatternSuffix)));
  if (!s.path.empty() && fs::path(s.path).is_absolute()) s.canonical = panorama_path_string(s.path);
  return s;
}

PanoramaHttpResponse invalid_name() {
  return json_error("400 Bad Request", "Invalid image file name");
}
PanoramaHttpResponse not_found() {
  return json_error("404 Not Found", "Panorama not found");
}

}  // namespace

bool is_safe_image_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  return image_type(name) != nullptr;
}

fs::path absolute_clean(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  p = p.lexically_normal();
  // "dir/" names the same directory as "dir"; compare and join without the empty last element.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

fs::path panorama_file_path(const fs::path& root, const std::string& name) {
  return absolute_clean(root) / name;
}

std::string panorama_path_string(const fs::path& path) {
  std::error_code ec;
  const fs::path c = fs::weakly_canonical(path, ec);
  return ec ? absolute_clean(path).string() : c.string();
}

std::string file_name_from_path(const fs::path& root, const std::string& text) {
  if (text.empty()) return {};
  const fs::path p(text);
  if (p.is_absolute()) {
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
    if (!ec && parent == absolute_clean(root)) return p.filename().string();
  }
  const std::string last = p.filename().string();
  return is_safe_image_name(last) ? last : std::string();
}

std::vector<std::string> selected_cameras_for_file(const fs::path& root,
                                                   const FlatJsonObject& config,
                                                   const fs::path& file) {
  std::vector<std::string> out;
  const std::string file_canonical = panorama_path_string(file);
  const std::string file_name = file.filename().string();
  for (const char* camera : kCameraIds) {
    if (camera_selection(root, config, camera).selects(file_canonical, file_name)) {
      out.emplace_back(camera);
    }
  }
  return out;
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 && c < 0x80) {
      out.push_back(ch);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

bool has_image_signature(std::string_view name, std::string_view bytes, std::string& kind) {
  const ImageType* type = image_type(name);
  if (type == nullptr) return false;
  kind = type->kind;
  const std::string_view k = type->kind;
  if (k == "JPEG") return starts_with(bytes, "\xFF\xD8\xFF");
  if (k == "PNG") return starts_with(bytes, "\x89PNG\r\n\x1A\n");
  if (k == "WebP")
    return starts_with(bytes, "RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP";
  if (k == "BMP") return starts_with(bytes, "BM");
  // Classic and big TIFF, either byte order.
  using namespace std::string_view_literals;
  return starts_with(bytes, "II*\0"sv) || starts_with(bytes, "MM\0*"sv) ||
         starts_with(bytes, "II+\0"sv) || starts_with(bytes, "MM\0+"sv);
}

PanoramaHttpResponse json_response(std::string status, std::string body) {
  return {std::move(status), kJsonType, std::move(body), {}};
}

PanoramaHttpResponse json_error(std::string status, std::string_view message) {
  return json_response(std::move(status),
                       "{\"success\":false,\"message\":" + json_string(message) + "}");
}

std::string list_to_json_array(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += json_string(texts[i]);
  }
  return out + "]";
}

PanoramaManager::PanoramaManager(fs::path panorama_root, fs::path config_root,
                                 std::shared_ptr<SimulatorSettings> simulator)
    : panorama_root_(std::move(panorama_root)),
      config_root_(std::move(config_root)),
      simulator_(std::move(simulator)) {}

PanoramaHttpResponse PanoramaManager::list() const {
  const fs::path root = absolute_clean(panorama_root_);
  const FlatJsonObject config = load_effective_simulation_config(config_root_);
  std::vector<CameraSelection> cameras;
  for (const char* camera : kCameraIds) cameras.push_back(camera_selection(root, config, camera));

  struct Row {
    std::string name;
    std::string canonical;  // panorama_path_string of the entry
    std::uint64_t size;
  };
  // The canonical root once: an entry that is not a link is then the canonical root and its
  // name; only links are resolved one by one.
  const fs::path canonical_root = fs::path(panorama_path_string(root));
  std::vector<Row> rows;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_safe_image_name(name)) continue;
    std::error_code st_ec;
    const bool link = it->is_symlink(st_ec);
    if (st_ec || !it->is_regular_file(st_ec) || st_ec) continue;
    const std::uint64_t size = it->file_size(st_ec);
    if (st_ec) continue;  // gone since it was listed
    std::string canonical =
        link ? panorama_path_string(it->path()) : (canonical_root / name).string();
    rows.push_back({std::move(name), std::move(canonical), size});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });

  std::string body =
      "{\"success\":true,\"directory\":" + json_string(root.string()) + ",\"files\":[";
  body.reserve(body.size() + rows.size() * 256);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::vector<std::string> selected_by;
    for (std::size_t c = 0; c < cameras.size(); ++c) {
      if (cameras[c].selects(r.canonical, r.name)) selected_by.emplace_back(kCameraIds[c]);
    }
    if (i > 0) body += ',';
    body += "{\"name\":" + json_string(r.name) + ",\"path\":" + json_string(r.canonical) +
            ",\"size\":" + std::to_string(r.size) +
            ",\"preview_url\":" + json_string("/api/panorama-preview?name=" + url_encode(r.name)) +
            ",\"selected_by\":" + list_to_json_array(selected_by) + "}";
  }
  body += "],\"cameras\":{";
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    const CameraSelection& s = cameras[c];
    std::error_code st_ec;
    // A status that cannot be read for another reason than "not found" counts as not available.
    const bool available = !s.name.empty() && fs::exists(fs::status(root / s.name, st_ec));
    const bool active = available && s.pattern == "panorama";
    if (c > 0) body += ',';
    body += json_string(kCameraIds[c]) + ":{\"path\":" + json_string(s.path) +
            ",\"name\":" + json_string(s.name) + ",\"pattern\":" + json_string(s.pattern) +
            ",\"available\":" + bool_text(available) + ",\"active\":" + bool_text(active) + "}";
  }
  body += "}}";
  return json_response("200 OK", std::move(body));
}

PanoramaHttpResponse PanoramaManager::preview(const std::string& name) const {
  if (!is_safe_image_name(name)) return invalid_name();
  const fs::path file = panorama_file_path(panorama_root_, name);
  if (!is_regular(file)) return not_found();
  PanoramaHttpResponse answer{"200 OK", image_type(name)->content_type, {}, kPreviewCache};
  std::string error;
  if (!read_file(file, answer.body, error)) {
    return json_error("500 Internal Server Error", "Cannot read panorama: " + error);
  }
  return answer;
}

PanoramaHttpResponse PanoramaManager::upload(const std::string& name, std::string_view bytes) {
  if (!is_safe_image_name(name)) return invalid_name();
  if (bytes.empty()) return json_error("400 Bad Request", "Uploaded image is empty");
  // Only images reach the simulator's decoders; a file that is not one would replace a good one.
  std::string kind;
  if (!has_image_signature(name, bytes, kind)) {
    return json_error("400 Bad Request", "Uploaded file is not a " + kind + " image");
  }
  // The declared size, before the file is kept: the simulator decodes every selected panorama
  // at start, and a few bytes can declare a picture that takes gigabytes.
  const std::string too_large =
      media_backend::imageSizeRefusal(media_backend::readImageHeader(bytes));
  if (!too_large.empty()) {
    return json_error("413 Payload Too Large", "Uploaded image refused: " + too_large);
  }
  const fs::path target = panorama_file_path(panorama_root_, name);
  std::lock_guard<std::mutex> lock(write_mutex_);
  std::string error;
  if (!write_file_atomic(target, bytes, error)) {
    return json_error("500 Internal Server Error", error);
  }
  return json_response(
      "200 OK",
      "{\"success\":true,\"message\":\"uploaded\",\"file\":{\"name\":" + json_string(name) +
          ",\"path\":" + json_string(panorama_path_string(target)) + "}}");
}

PanoramaHttpResponse PanoramaManager::select(const std::string& camera, const std::string& name) {
  if (std::none_of(std::begin(kCameraIds), std::end(kCameraIds),
                   [&camera](const char* id) { return camera == id; })) {
    return json_error("400 Bad Request", "Invalid camera id");
  }
  if (!is_safe_image_name(name)) return invalid_name();
  const fs::path file = panorama_file_path(panorama_root_, name);
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (!is_regular(file)) return not_found();
  const std::string path = panorama_path_string(file);
  if (auto failed = save({{camera + kPatternSuffix, "panorama"}, {camera + kPathSuffix, path}})) {
    return *failed;
  }
  return json_response(
      "200 OK", "{\"success\":true,\"message\":\"selected\",\"camera\":" + json_string(camera) +
                    ",\"name\":" + json_string(name) + ",\"path\":" + json_string(path) + "}");
}

PanoramaHttpResponse PanoramaManager::remove(const std::string& name) {
  if (!is_safe_image_name(name)) return invalid_name();
  const fs::path root = absolute_clean(panorama_root_);
  const fs::path file = panorama_file_path(root, name);
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (!is_regular(file)) return not_found();
  const std::vector<std::string> cleared =
      selected_cameras_for_file(root, load_effective_simulation_config(config_root_), file);
  if (!cleared.empty()) {
    std::vector<ConfigUpdate> updates;
    for (const std::string& camera : cleared) {
      updates.emplace_back(camera + kPatternSuffix, camera == "camera1" ? "thermal" : "bars");
      updates.emplace_back(camera + kPathSuffix, "");
    }
    // Unless the cameras have certainly left it, the file stays: one may still show it.
    if (auto failed = save(updates)) return *failed;
  }
  std::error_code ec;
  if (!fs::remove(file, ec)) {
    return json_error("500 Internal Server Error",
                      "Cannot delete panorama: " + (ec ? ec.message() : std::string("not found")));
  }
  return json_response("200 OK",
                       "{\"success\":true,\"message\":\"deleted\",\"name\":" + json_string(name) +
                           ",\"cleared_cameras\":" + list_to_json_array(cleared) + "}");
}

std::optional<PanoramaHttpResponse> PanoramaManager::save(
    const std::vector<ConfigUpdate>& updates) {
  std::string error;
  if (simulator_) {
    switch (simulator_->apply(updates, error)) {
      case SimulatorSettings::Result::Applied:
        return std::nullopt;
      case SimulatorSettings::Result::Failed:
        return json_error("500 Internal Server Error", error);
      // Not "nothing written": the request is on its way and cannot be called back.
      case SimulatorSettings::Result::Unanswered:
        return json_error("504 Gateway Timeout", error);
      case SimulatorSettings::Result::NotRunning:
        break;
    }
  }
  if (!save_user_simulation_config(config_root_, updates, error)) {
    return json_error("500 Internal Server Error", error);
  }
  return std::nullopt;
}

}  // namespace param_server
