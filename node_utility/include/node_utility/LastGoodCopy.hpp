#pragma once
// A file read at start whose last good load is kept beside it, "<path>.last-good", so that a
// damaged file (cut short by a power loss during an upload, overwritten with something else) is
// set aside and the last good content runs again instead of none.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace node_utility {

std::string lastGoodPath(const std::string& path);

// Keeps `text`, just loaded from `path`, as its last good copy; nothing to do when the copy
// holds it already or `path` is itself a copy. False with the reason when it cannot be written.
bool keepLastGoodCopy(const std::string& path, const std::string& text, std::string& error);

// What recoverFromLastGoodCopy did.
struct StartFileRecovery {
  // The file to load now: `path` with its copy put back, the copy itself when it could not be
  // put back, "" when no copy can be used.
  std::string load;
  // For the caller's log, in order: {true for an error (else a warning), text}.
  std::vector<std::pair<bool, std::string>> lines;
};

// `path`, a `kind` ("Rule file"), cannot be used at start (`why`). A regular file is set aside
// (setFileAside); then its last good copy is put back in its place, if `problem` (given a path,
// "" when that file can be used) finds it usable. `without` ends the line that says no copy can
// be used: what the process does without the file.
StartFileRecovery recoverFromLastGoodCopy(
    const std::string& path, const std::string& kind, const std::string& why,
    const std::function<std::string(const std::string&)>& problem, const std::string& without);

}  // namespace node_utility
