/*
 * Turns a frame's detections, given as fractions of the picture, into targets with 1-based pixel
 * positions, ids and a shared algorithm entry per producer. buildVmtiFrame does this in one pass
 * and keeps nothing between calls: its target ids come from a TargetIdAllocator local to the call.
 * TrackTargetIds instead remembers tracks across frames, so beginFrame has to run before the ids
 * of each new frame are asked for.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "stanag_interface/vmti.hpp"

namespace stanag_interface::vmti {

namespace {

constexpr std::uint64_t kLargestId = std::numeric_limits<std::uint64_t>::max();

// Pixel edge of a fraction f of a size S: 0 for a non-finite or non-positive fraction, S from 1.
double fractionToPixels(float f, std::uint32_t size) {
  if (!std::isfinite(f) || !(f > 0.0F)) return 0.0;
  if (f >= 1.0F) return size;
  return static_cast<double>(f) * size;
}

// 1-based index of the pixel holding an edge, at most `size`.
std::uint32_t edgeIndex(double edge, std::uint32_t size) {
  std::uint64_t index = 1;
  if (edge > 0.0) index = static_cast<std::uint64_t>(std::floor(edge)) + 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(index, size));
}

double clamp01(double v) {
  // An infinite value gives 0 as well, not 1.
  if (!std::isfinite(v)) return 0.0;
  return std::clamp(v, 0.0, 1.0);
}

std::uint32_t fnv1a(const std::string& bytes) {
  std::uint32_t h = 2166136261U;
  for (const char c : bytes) {
    // The cast keeps a byte above 127 from being sign-extended where char is signed, which would
    // change the hash between platforms.
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619U;
  }
  return h;
}

struct AlgorithmEntry {
  domain::VmtiAlgorithm algorithm;
  double sum = 0.0;
  std::uint32_t count = 0;
};

}  // namespace

// Gives the requested id if it is free, else the next free one up, so earlier callers win:
// requests 7, 7 and 8 give 7, 8 and 9.
std::uint64_t TargetIdAllocator::assign(std::uint64_t requested) {
  std::uint64_t id = requested;
  // Ends within taken_.size() + 2 steps: each step passes a taken id or one of the two refused.
  while (id == 0 || id == kLargestId || taken_.count(id) != 0) {
    // The largest id and the one below it both go on to 1, so the search never lands on 0 by
    // overflow.
    id = id >= kLargestId - 1 ? 1 : id + 1;
  }
  taken_.insert(id);
  return id;
}

// Clears the ids given in the last frame; without this a returning track would look like a
// duplicate and get a spare id. A track unseen for more than kTrackIdHoldFrames frames also gives
// up its held id.
void TrackTargetIds::beginFrame() {
  ++frame_;
  thisFrame_.clear();
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    if (frame_ - it->second.lastFrame > kTrackIdHoldFrames) {
      held_.erase(it->second.id);
      it = tracks_.erase(it);
    } else {
      ++it;
    }
  }
}

// Only searches: the caller must insert the result, or the next call can return the same id.
std::uint64_t TrackTargetIds::freeFrom(std::uint64_t start) const {
  std::uint64_t id = start;
  // Ends within held_.size() + thisFrame_.size() + 2 steps.
  while (id == 0 || id == kLargestId || held_.count(id) != 0 || thisFrame_.count(id) != 0) {
    id = id >= kLargestId - 1 ? 1 : id + 1;
  }
  return id;
}

std::uint64_t TrackTargetIds::tracked(const std::string& provider, std::int32_t trackerId) {
  auto [it, created] = tracks_.try_emplace({provider, trackerId});
  Track& track = it->second;
  if (!created && thisFrame_.count(track.id) == 0) {
    track.lastFrame = frame_;
    thisFrame_.insert(track.id);
    return track.id;
  }
  if (!created) {
    // The same track twice in one frame: the second box gets an id of its own for this frame.
    const std::uint64_t id = freeFrom(kUntrackedIdBase);
    thisFrame_.insert(id);
    return id;
  }
  // Tracker 0 (a single-target tracker) names no number shown on screen: a spare id.
  const std::uint64_t id =
      freeFrom(trackerId > 0 ? static_cast<std::uint64_t>(trackerId) : kUntrackedIdBase);
  // The id goes into held_ as well as thisFrame_, so nobody else can take it while the track is
  // missing for a few frames.
  track = Track{id, frame_};
  held_.insert(id);
  thisFrame_.insert(id);
  return id;
}

std::uint64_t TrackTargetIds::untracked() {
  const std::uint64_t id = freeFrom(kUntrackedIdBase);
  // Not held: the next frame may give the same id to another box.
  thisFrame_.insert(id);
  return id;
}

void setTargetPixels(domain::VmtiTarget& target, const PixelBox& box, std::uint32_t width) {
  const auto pixel = [width](std::uint64_t row, std::uint64_t column) {
    return (row - 1) * width + column;
  };
  // The middle is rounded up: rows 4 and 9 give (4 + 9 + 1) / 2 = 7. Adding in 64 bits keeps the
  // sum from overflowing.
  target.centroid_row =
      static_cast<std::uint32_t>((std::uint64_t{box.top_row} + box.bottom_row + 1) / 2);
  target.centroid_column =
      static_cast<std::uint32_t>((std::uint64_t{box.left_column} + box.right_column + 1) / 2);
  // Pixels are numbered from 1 along the rows: at width 40, row 4 and column 3 give 3 * 40 + 3 =
  // 123.
  target.bbox_top_left_pixel = pixel(box.top_row, box.left_column);
  target.bbox_bottom_right_pixel = pixel(box.bottom_row, box.right_column);
  target.centroid_pixel = pixel(target.centroid_row, target.centroid_column);
}

domain::VmtiFrame buildVmtiFrame(const domain::FrameSummary& summary, std::uint32_t width,
                                 std::uint32_t height) {
  domain::VmtiFrame frame;
  frame.frame_id = summary.frame_id;
  frame.width = width;
  frame.height = height;
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(summary.detections.size(), std::numeric_limits<std::uint32_t>::max()));
  frame.total_targets_detected = count;
  frame.num_targets_reported = count;
  frame.targets.reserve(summary.detections.size());

  // Edges are capped one short of the size because edgeIndex adds 1. At width 1920, x 0.5 and w
  // 0.75 reach 2400, are cut to 1919 and give column 1920.
  const double lastColumn = width == 0 ? 0.0 : width - 1.0;
  const double lastRow = height == 0 ? 0.0 : height - 1.0;
  TargetIdAllocator ids;
  ids.reserve(summary.detections.size());
  std::unordered_map<std::string, std::size_t> entryOfKey;
  std::unordered_set<std::uint16_t> usedAlgorithmIds;
  std::vector<AlgorithmEntry> entries;

  std::uint64_t position = 0;
  for (const domain::FrameSummaryDetection& d : summary.detections) {
    ++position;
    domain::VmtiTarget t;

    const double left = std::min(fractionToPixels(d.x, width), lastColumn);
    const double right =
        std::min(fractionToPixels(d.x, width) + fractionToPixels(d.w, width), lastColumn);
    const double top = std::min(fractionToPixels(d.y, height), lastRow);
    const double bottom =
        std::min(fractionToPixels(d.y, height) + fractionToPixels(d.h, height), lastRow);
    setTargetPixels(t,
                    PixelBox{edgeIndex(left, width), edgeIndex(right, width),
                             edgeIndex(top, height), edgeIndex(bottom, height)},
                    width);

    const bool tracked = d.tracker_id >= 0;
    // An untracked detection asks for its 1-based position, which can push a later track off its
    // number: an untracked first box takes 1, then tracker 1 gets 2.
    t.target_id = ids.assign(tracked ? static_cast<std::uint64_t>(d.tracker_id) : position);

    std::string key;
    // The uuid decides first, so detections with the same uuid share an entry even under different
    // names. The prefixes keep the three kinds of key apart.
    if (!d.producer_uuid.empty()) {
      key = "uuid:" + d.producer_uuid;
    } else if (!d.producer.empty() || !d.provider.empty()) {
      key = "name:" + d.producer + "|" + d.provider;
    } else {
      key = "class:" + std::to_string(d.class_id);
    }
    auto found = entryOfKey.find(key);
    if (found == entryOfKey.end()) {
      // The remainder plus 1 lies in 1 to 65535, so id 0 is never used. Hashing the key gives a
      // producer the same id in every frame, unless a clash moves it.
      auto h = static_cast<std::uint16_t>(fnv1a(key) % 65535U + 1U);
      // Next id up on a clash (65535 is followed by 1); bounded by the id space.
      for (std::uint32_t tries = 0; usedAlgorithmIds.count(h) != 0 && tries < 65535U; ++tries) {
        h = static_cast<std::uint16_t>(h % 65535U + 1U);
      }
      usedAlgorithmIds.insert(h);
      AlgorithmEntry entry;
      entry.algorithm.id = h;
      entry.algorithm.name = !d.producer.empty()   ? d.producer
                             : !d.provider.empty() ? d.provider
                                                   : std::string(domain::kDefaultSystemName);
      entry.algorithm.version = d.producer_uuid;
      // Stores the index the entry is about to get, so this must come before the push_back. An
      // index stays valid when the vector grows.
      found = entryOfKey.emplace(std::move(key), entries.size()).first;
      entries.push_back(std::move(entry));
    }
    AlgorithmEntry& entry = entries[found->second];
    t.algorithm_id = entry.algorithm.id;

    t.confidence = clamp01(d.score);
    // Sums the clamped confidence, so one wild score cannot pull the mean outside 0 to 1.
    entry.sum += t.confidence;
    ++entry.count;
    // Uses the fractions as given, not the box cut at the picture's edge: 0.5 by 0.25 gives 0.125
    // wherever the box lies.
    t.percent_target_pixels = clamp01(static_cast<double>(d.w) * static_cast<double>(d.h));
    t.feature_text = d.class_info.empty() ? std::to_string(d.class_id) : d.class_info;
    t.object_text = d.class_name.empty() ? "class:" + std::to_string(d.class_id) : d.class_name;
    if (tracked) t.tracker_text = "tracker:" + std::to_string(d.tracker_id);
    frame.targets.push_back(std::move(t));
  }

  frame.algorithms.reserve(entries.size());
  // Algorithms come out in the order their first detection appeared.
  for (AlgorithmEntry& entry : entries) {
    entry.algorithm.confidence = entry.count == 0 ? 0.0 : entry.sum / entry.count;
    frame.algorithms.push_back(std::move(entry.algorithm));
  }
  return frame;
}

}  // namespace stanag_interface::vmti
