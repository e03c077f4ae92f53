#include "video_recorder/MediaRoot.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace video_recorder::media {

namespace {

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// `path` is `root` or lies below it (both absolute and lexically normal).
bool inside(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty()) return false;
  const auto first = relative.begin();
  return first == relative.end() || *first != "..";
}

fs::path withoutTrailingSeparator(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

}  // namespace

fs::path normalizeRoot(const std::string& root) {
  fs::path path(blank(root) ? std::string(kDefaultMediaRoot) : root);
  if (path.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    path = (ec ? fs::path("/") : cwd) / path;
  }
  return withoutTrailingSeparator(path.lexically_normal());
}

ResolvedBase resolveBase(const fs::path& root, const std::string& base) {
  ResolvedBase out;
  if (blank(base)) {
    out.error = "the file base is empty";
    return out;
  }
  const fs::path normal =
      (fs::path(base).is_absolute() ? fs::path(base) : root / base).lexically_normal();
  // The folder the files go to: "a/rec_" writes into "a", "a/" into "a" itself.
  const fs::path folder = withoutTrailingSeparator(normal.parent_path());
  if (!inside(folder, root)) {
    out.error = "'" + base + "' writes into '" + folder.string() + "', outside the media root '" +
                root.string() + "'";
    return out;
  }
  std::error_code folderError;
  std::error_code rootError;
  const fs::path realFolder = fs::weakly_canonical(folder, folderError);
  const fs::path realRoot = fs::weakly_canonical(root, rootError);
  if (folderError || rootError) {
    out.error = "cannot resolve '" + folder.string() +
                "': " + (folderError ? folderError : rootError).message();
    return out;
  }
  if (!inside(withoutTrailingSeparator(realFolder), withoutTrailingSeparator(realRoot))) {
    out.error = "'" + base + "' writes into '" + folder.string() + "', which a symbolic link " +
                "leads to '" + realFolder.string() + "', outside the media root '" + root.string() +
                "'";
    return out;
  }
  out.path = normal.string();
  return out;
}

}  // namespace video_recorder::media
