#include "node_utility/LastGoodCopy.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "node_utility/ConfigPaths.hpp"

namespace node_utility {

namespace {

constexpr const char* kSuffix = ".last-good";

bool isRegularPath(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool copyHolds(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string kept;
  kept.resize(text.size() + 1);  // one byte more tells a longer file
  in.read(kept.data(), static_cast<std::streamsize>(kept.size()));
  kept.resize(static_cast<std::size_t>(in.gcount()));
  return kept == text;
}

}  // namespace

std::string lastGoodPath(const std::string& path) {
  return path + kSuffix;
}

bool keepLastGoodCopy(const std::string& path, const std::string& text, std::string& error) {
  const std::string suffix = kSuffix;
  // The copy itself, loaded in place of a file that could not be put back, needs none.
  if (path.size() >= suffix.size() &&
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
    return true;
  const std::string copy = lastGoodPath(path);
  if (copyHolds(copy, text)) return true;
  if (writeFileAtomically(copy, text, error)) return true;
  error = copy + ": " + error;
  return false;
}

StartFileRecovery recoverFromLastGoodCopy(
    const std::string& path, const std::string& kind, const std::string& why,
    const std::function<std::string(const std::string&)>& problem, const std::string& without) {
  StartFileRecovery result;
  auto say = [&result](bool isError, std::string text) {
    result.lines.emplace_back(isError, std::move(text));
  };
  // A file that is there but cannot be used is kept for the operator and not met again at the
  // next start; a missing one or one that is no file at all has nothing to keep.
  if (isRegularPath(path)) {
    std::string error;
    const std::string aside = setFileAside(path, error);
    if (aside.empty()) {
      say(true, kind + " " + path + " cannot be used (" + why + ") nor set aside (" + error + ")");
    } else {
      say(true, kind + " " + path + " cannot be used (" + why + "): set aside as " + aside);
    }
  } else {
    say(true, "Cannot read file: " + path + " (" + why + ")");
  }
  const std::string copy = lastGoodPath(path);
  const std::string copyWhy = problem(copy);
  if (!copyWhy.empty()) {
    say(true,
        "No usable last good copy of " + path + " (" + copy + ": " + copyWhy + "): " + without);
    return result;
  }
  std::string text;
  {
    std::ifstream in(copy, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string error;
  if (isRegularPath(path) || !writeFileAtomically(path, text, error)) {
    // The copy is loaded where it is: the content in force matters more than the file's place.
    say(false, kind + " " + path + " not put back from " + copy + " (" +
                   (error.empty() ? "it exists" : error) + "): loading " + copy);
    result.load = copy;
    return result;
  }
  say(false, kind + " " + path + " put back from its last good copy " + copy);
  result.load = path;
  return result;
}

}  // namespace node_utility
