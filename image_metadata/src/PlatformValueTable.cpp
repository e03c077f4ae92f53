/*
 * Loads the platform value table and falls back on a stored copy when the file is damaged or gone.
 * The first load decides the path: success refreshes the copy, while failure hands over to the
 * recovery, which uses `unusable` to judge files and names the one to load. Log texts are
 * collected for the caller, not printed.
 */
#include "PlatformValueTable.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "node_utility/LastGoodCopy.hpp"

namespace image_metadata {

namespace {

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Why `path` cannot serve as the table ("" when it can).
std::string unusable(const std::string& path) {
  // Checked first because loading an absent file yields the built-in table without an error, which
  // would make a missing copy look usable.
  if (!isRegularFile(path)) return "no such file";
  input::MappingTableReport report;
  input::loadMappingTable(path, report);
  return report.error;
}

}  // namespace

std::shared_ptr<const input::MappingTable> loadPlatformValueTableAtStart(
    const std::string& path, input::MappingTableReport& report,
    std::vector<std::pair<bool, std::string>>& lines) {
  std::shared_ptr<const input::MappingTable> table = input::loadMappingTable(path, report);
  const bool missing = report.source == "built-in";
  if (report.error.empty() && !missing) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    if (in.bad() || !node_utility::keepLastGoodCopy(path, text, error)) {
      lines.emplace_back(false, "No last good copy of " + path + " kept (" +
                                    (error.empty() ? "cannot be read again" : error) +
                                    "): a damaged file at the next start would stamp no "
                                    "platform value");
    }
    return table;
  }
  // The built-in table is for a file never deployed, not for one that went missing.
  if (missing && !isRegularFile(node_utility::lastGoodPath(path))) return table;
  const node_utility::StartFileRecovery recovery = node_utility::recoverFromLastGoodCopy(
      path, "Platform value table", missing ? "missing" : report.error, unusable,
      "no platform value is stamped");
  lines.insert(lines.end(), recovery.lines.begin(), recovery.lines.end());
  if (recovery.load.empty()) {
    // After a missing file the report still names the built-in table and has no error, which would
    // not fit the empty table returned here. For a damaged file it already holds the load error.
    if (missing) {
      report = input::MappingTableReport{};
      report.source = path;
      report.error = "missing, and no usable last good copy";
    }
    return std::make_shared<const input::MappingTable>();
  }
  return input::loadMappingTable(recovery.load, report);
}

}  // namespace image_metadata
