// The base metadata of one picture, built from the platform values of a MetadataStore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_metadata/MetadataStore.hpp"
#include "vision/VisionPicture.hpp"

namespace image_metadata {
namespace metadata {

// Writes "source_ns" and "camera_name" (both `cameraName`, the node's namespace),
// "camera_index", "utc_timestamp_us" (uint64, only when `utcUsec` holds a time) and every stored
// value that applies to `cameraIndex` (a value of that camera wins over one of every camera).
// The picture's size is known to every reader from the picture itself and has no key.
//
// With `captureNs` (the picture's capture time, steady clock), each value that has reports is
// taken at that time by its entry's rules (MetadataStore::Entry): interpolated between the
// reports around it, carried forward within its bound, and left out once older than its age
// limit; the metadata keys left out that way are appended to `withheld` (may be null), so that
// the caller drops an earlier stage's value under the same key too. Without it, the newest
// report of each value is taken, as of old.
vision::VisionPicture::BaseMetadata buildPictureBaseMetadata(
    const MetadataStore& store, std::optional<uint64_t> utcUsec, int32_t cameraIndex,
    const std::string& cameraName, uint32_t width, uint32_t height,
    std::optional<int64_t> captureNs = std::nullopt, std::vector<std::string>* withheld = nullptr);

// One value at `captureNs` by its entry's rules: its value and, for an interpolated entry with
// two usable reports, its rate of change per second. Nothing when it is left out.
struct ValueAtCapture {
  SwAny value;
  std::optional<double> ratePerSecond;
};
std::optional<ValueAtCapture> valueAtCapture(const MetadataStore::Entry& entry, int64_t captureNs);

// Until when (steady clock, nanoseconds) a picture captured at `captureNs` waits for a later
// report of `entry` (its `maxWaitNs`), or nothing when the reports at hand place it: it is
// captured before the newest report and, when the value started moving from rest between the
// two reports around it, before the one after those (the start is placed from that report's
// slope). No wait either for a value without reports or one whose newest report is already
// older than its age limit (a silent source).
std::optional<int64_t> reportWaitDeadline(const MetadataStore::Entry& entry, int64_t captureNs);
// The latest of the store's entries' deadlines for a picture of camera `cameraIndex`.
std::optional<int64_t> reportWaitDeadline(const MetadataStore& store, int32_t cameraIndex,
                                          int64_t captureNs);

}  // namespace metadata
}  // namespace image_metadata
