#pragma once
// The platform value table as a process reads it at start: a damaged file is set aside and its
// last good copy runs, as every other file read at start.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image_metadata/DeviceInput.hpp"

namespace image_metadata {

// Loads `path` into `report`. A file that loads whole is kept as its last good copy; one that
// cannot be used (or a missing one whose copy is there) is set aside and its copy put back and
// loaded; with no usable copy the table stays empty, as before. A missing file without a copy
// is the built-in table. `lines`: for the log, {true for an error (else a warning), text}.
std::shared_ptr<const input::MappingTable> loadPlatformValueTableAtStart(
    const std::string& path, input::MappingTableReport& report,
    std::vector<std::pair<bool, std::string>>& lines);

}  // namespace image_metadata
