/*
 * Chooses an engine file from names and directory entries alone; file contents are not opened.
 * resolveEngineFile gets a ranked list from discoverEngineCandidates, takes the first entry that
 * is a regular file and reads the precision hint from its name. The same word tests serve the hint
 * and the rank, and discovery applies the hint to the folder's own name to learn which precision
 * to put first. Nothing is kept between calls.
 */
#include "ketro_plugin/EngineFiles.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ketro_plugin {
namespace detail {

namespace {

std::string lowered(std::string text) {
  // The inner cast keeps bytes above 127 from reaching tolower as negative values, which would be
  // undefined behaviour.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool has(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

bool hasHalfWord(const std::string& name) {
  return has(name, "fp16") || has(name, "half");
}
bool hasFloatWord(const std::string& name) {
  return has(name, "fp32") || has(name, "float32");
}

}  // namespace

bool isEngineFile(const fs::path& path) {
  const std::string ext = lowered(path.extension().string());
  return ext == ".engine" || ext == ".plan";
}

std::string inferEnginePrecisionHint(const fs::path& path) {
  const std::string name = lowered(path.filename().string());
  // The order settles names holding several words: int8 is tested before the 16-bit words here,
  // while the fallback ranks in engineSortRank test them the other way round.
  if (has(name, "int8")) return "int8";
  if (hasHalfWord(name)) return "fp16";
  if (hasFloatWord(name)) return "fp32";
  return "unknown";
}

int engineSortRank(const fs::path& path, const std::string& preferredPrecision) {
  const std::string name = lowered(path.filename().string());
  if (name == kPreferredEngineFileName) return 0;
  // A preference of "unknown" matches no clause, so the fixed order below decides.
  if ((hasHalfWord(name) && preferredPrecision == "fp16") ||
      (has(name, "int8") && preferredPrecision == "int8") ||
      (hasFloatWord(name) && preferredPrecision == "fp32")) {
    return 1;
  }
  if (hasHalfWord(name)) return 2;
  if (has(name, "int8")) return 3;
  if (hasFloatWord(name)) return 4;
  return 10;
}

std::vector<fs::path> discoverEngineCandidates(const fs::path& path) {
  if (isEngineFile(path)) return {path};
  // The throwing forms: "does not exist" is an answer, any other error leaves the search.
  if (path.empty() || !fs::is_directory(path)) return {};
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
    if (entry.is_regular_file() && isEngineFile(entry.path())) found.push_back(entry.path());
  }
  const std::string preferred = inferEnginePrecisionHint(path);
  std::sort(found.begin(), found.end(), [&preferred](const fs::path& a, const fs::path& b) {
    const int ra = engineSortRank(a, preferred);
    const int rb = engineSortRank(b, preferred);
    if (ra != rb) return ra < rb;
    // File names are unique within one folder, so this tie-break makes the result independent of
    // the directory's iteration order.
    return a.filename().string() < b.filename().string();
  });
  return found;
}

std::string candidateListToString(const std::vector<fs::path>& paths) {
  std::string text;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) text += ',';
    text += paths[i].string();
  }
  return text;
}

ResolvedEngineFile resolveEngineFile(const fs::path& path) {
  ResolvedEngineFile result;
  result.requested = path;
  result.candidates = discoverEngineCandidates(path);
  for (const fs::path& candidate : result.candidates) {
    // A path that itself names an engine file arrives here without any disk check, so it is tested
    // now.
    if (fs::is_regular_file(candidate)) {
      result.selected = candidate;
      break;
    }
  }
  if (result.selected.empty()) {
    std::string message = "Ketro engine not found from " + path.string();
    if (!result.candidates.empty()) {
      message += " candidates=" + candidateListToString(result.candidates);
    }
    throw std::runtime_error(message);
  }
  result.precision_hint = inferEnginePrecisionHint(result.selected);
  return result;
}

}  // namespace detail
}  // namespace ketro_plugin
