#pragma once
// Snapshot files: a baseline JPEG with, after its JFIF header, one APP1 segment holding an XMP
// packet that summarises the snapshot and COM segments holding the full metadata JSON in chunks
// ("Ormiscope metadata JSON chunk i/N: ..."). Files are written to a temporary file in the target
// folder, synced, and moved to their name only if that name is free: an existing file is never
// replaced and a failed write leaves nothing behind.

#include <cstdint>
#include <string>
#include <vector>

#include "video_recorder/RecorderFileTime.hpp"

namespace cv {
class Mat;
}

namespace video_recorder::snapshot {

struct SnapshotMetadata {
  std::string cameraId;
  std::string cameraName;
  std::string createdAt;  // UTC, ISO 8601 with milliseconds and "Z"
  std::string imagePath;
  std::string stanagJson;  // decoded KLV fields as a JSON object text; empty when none
  std::vector<uint8_t> klvPacket;
  uint64_t framePtsMs = 0;
  uint64_t klvPtsMs = 0;
  int64_t ptsDeltaMs = 0;
};

struct SnapshotWriteResult {
  bool ok = false;
  std::string error;  // empty when ok
};

// URI of the product's own XMP properties (prefix "XMP-gimbal").
inline constexpr const char* kGimbalXmpNamespace = "http://ns.ormiscope.local/gimbal/1.0/";
// Start of every metadata comment chunk.
inline constexpr const char* kChunkHeader = "Ormiscope metadata JSON chunk ";

// Writes `image` (8-bit BGR) with `metadata` to `path`, which must not exist yet. Quality is
// clamped to 1..100.
SnapshotWriteResult writeJpegWithMetadata(const std::string& path, const cv::Mat& image,
                                          const SnapshotMetadata& metadata, int32_t quality);

// Writes the snapshot under the first free name of base + time stamp [+ "_n"] + ".jpg"
// (`makeSnapshotPath`), with the metadata's `imagePath` set to that name; `path` receives it.
// The picture is encoded once whatever the number of names tried.
SnapshotWriteResult writeSnapshot(const std::string& base, time::TimePoint time,
                                  const cv::Mat& image, SnapshotMetadata metadata, int32_t quality,
                                  std::string* path);

}  // namespace video_recorder::snapshot
