// Moving-target content of one frame: the frame builder from fractional boxes, the helpers every
// frame builder shares (target ids, pixel numbers), and the ST 0903 VMTI local set encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <unordered_set>

#include "stanag_interface/domain.hpp"
#include "tagweave/KLVNode.hpp"

namespace stanag_interface::vmti {

// VMTI LS version written in item 4 (ST 0903.6).
inline constexpr std::uint8_t kVmtiLsVersion = 6;

// Algorithm Version written for an algorithm whose producer gives none (the item is mandatory).
inline constexpr const char* kUnknownAlgorithmVersion = "0";

// Gives target ids that are unique within one frame: the requested id when it is free, else the
// next free one up. 0 and the largest 64-bit value are never given; after the value just below
// the largest the search goes on at 1.
class TargetIdAllocator {
 public:
  void reserve(std::size_t count) { taken_.reserve(count); }
  std::uint64_t assign(std::uint64_t requested);

 private:
  std::unordered_set<std::uint64_t> taken_;
};

// Target ids that last as long as their tracks, across the frames of one picture stream. A
// tracked detection (a provider's track, named by the provider and its tracker id) keeps the id
// it got for as long as the track is seen; a new track gets its tracker id, the number the
// overlays show, unless another live track holds it (two providers numbering their tracks
// alike), then the next free one. A track unseen for `kTrackIdHoldFrames` frames is forgotten.
// Untracked detections have no identity over time: each frame gives them ids no live track
// holds, counted from `kUntrackedIdBase` so that they never read as a track's number. Ids are
// unique within a frame; 0 is never given. Not thread-safe: one per picture stream.
class TrackTargetIds {
 public:
  static constexpr std::uint64_t kTrackIdHoldFrames = 30;
  static constexpr std::uint64_t kUntrackedIdBase = 65536;

  void beginFrame();
  // Call for every tracked detection of the frame before `untracked`.
  std::uint64_t tracked(const std::string& provider, std::int32_t trackerId);
  std::uint64_t untracked();

 private:
  struct Track {
    std::uint64_t id = 0;
    std::uint64_t lastFrame = 0;
  };
  std::uint64_t freeFrom(std::uint64_t start) const;

  std::map<std::pair<std::string, std::int32_t>, Track> tracks_;
  std::unordered_set<std::uint64_t> held_;       // ids of the live tracks
  std::unordered_set<std::uint64_t> thisFrame_;  // ids given in the current frame
  std::uint64_t frame_ = 0;
};

// A box as 1-based, inclusive pixel rows and columns.
struct PixelBox {
  std::uint32_t left_column = 1;
  std::uint32_t right_column = 1;
  std::uint32_t top_row = 1;
  std::uint32_t bottom_row = 1;
};

// Sets the centroid row and column (halves round up) and the three pixel numbers of `target`
// for a box in a frame `width` pixels wide.
void setTargetPixels(domain::VmtiTarget& target, const PixelBox& box, std::uint32_t width);

// A frame from detections whose boxes are fractions of a width x height frame. Targets keep the
// detection order; algorithms are grouped by producer (or by class when no producer is named).
domain::VmtiFrame buildVmtiFrame(const domain::FrameSummary& summary, std::uint32_t width,
                                 std::uint32_t height);

// The VMTI local set of one picture (nested form, for ST 0601 item 74). Without a frame it
// carries the header items with no targets and the picture's own size.
KLVSet buildVmtiLocalSet(const domain::PlatformState& state,
                         const std::optional<domain::VmtiFrame>& frame);

}  // namespace stanag_interface::vmti
