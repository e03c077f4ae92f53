// The stored pictures of a camera as CAMERA_IMAGE_CAPTURED describes them: their order (the
// image index) and what each file says of itself (time, sensor position, line of sight).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace mavlink_manager {

struct PictureRecord {
  std::string path;
  // Capture time, microseconds since the Unix epoch.
  std::optional<uint64_t> timeUtcUs;
  double sensorLatDeg = std::numeric_limits<double>::quiet_NaN();
  double sensorLonDeg = std::numeric_limits<double>::quiet_NaN();
  double sensorAltM = std::numeric_limits<double>::quiet_NaN();
  double panDeg = std::numeric_limits<double>::quiet_NaN();   // sensor relative azimuth
  double tiltDeg = std::numeric_limits<double>::quiet_NaN();  // sensor relative elevation
};

// Names of the pictures under `basePath` (folder + name prefix) in capture order: the recorder
// names them prefix + time stamp [+ "_n"], so digit runs compare as numbers ("_2" before "_10").
// The same files as CameraComponent::countCapturedImagesForBasePath counts.
std::vector<std::string> listCapturedImages(const std::string& basePath);

// Natural order of two names: runs of digits compare by value, the rest byte by byte.
bool pictureNameLess(const std::string& a, const std::string& b);

// What a stored picture says of itself: the metadata the recorder writes into its JPEG (the
// creation time and the decoded KLV), else the file's own time (the recorder sets it to the
// capture time). Reads at most the segments before the picture data, bounded in size. Empty
// when the file cannot be opened.
std::optional<PictureRecord> readPictureRecord(const std::string& path);

// "file://" + the absolute path, with the bytes that a URL cannot hold percent-encoded.
std::string fileUrl(const std::string& path);

}  // namespace mavlink_manager
