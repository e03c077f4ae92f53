// The tracker's host-side logic on plain data: box geometry, two-stage association with a
// minimum-cost assignment, new tracks, retirement and the output written into the detections.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "IaDcfTrackerImpl.hpp"

namespace ia_vision {

namespace {

// Turns a frame's detections into numbered tracks and writes those tracks back into the detection
// list. The shared state is the slot table: association refreshes slots from matched detections,
// creation fills inactive slots from strong detections that no track took, retire clears slots,
// and writeOutputs only reads them. The matches vector links these steps, holding a slot index per
// detection or a negative value, so association has to run before creation and both before output.
// The free functions work on plain boxes and costs and keep no state.
constexpr float kNoPair = 1'000'000.0f;
// Real costs stay far below this limit and forbidden pairs lie above it. The solver may still hand
// out a forbidden pair when a row has nothing better, and associate then drops it here. kNoPair
// must stay below the solver's kInf, or such a column could not be chosen at all.
constexpr float kAcceptedCost = 500'000.0f;

float centreX(const BBox& b) {
  return static_cast<float>(b.x) + static_cast<float>(b.w) / 2.0f;
}
float centreY(const BBox& b) {
  return static_cast<float>(b.y) + static_cast<float>(b.h) / 2.0f;
}
float diagonal(const BBox& b) {
  return std::sqrt(static_cast<float>(b.w) * static_cast<float>(b.w) +
                   static_cast<float>(b.h) * static_cast<float>(b.h));
}
float centreDistance(const BBox& a, const BBox& b) {
  return std::hypot(centreX(a) - centreX(b), centreY(a) - centreY(b));
}
BBox boxOf(const DetectionResult::Det& d) {
  return BBox{d.x, d.y, d.w, d.h};
}

// Whether two boxes describe one object: overlapping enough, or close centres and similar
// sizes; stricter across classes.
bool sameObject(const BBox& a, const BBox& b, bool sameClass) {
  const float o = iou(a, b);
  // The distance is a share of the larger diagonal. Two 100x100 boxes 30 apart sideways have IoU
  // 7000/13000 = 0.54 and distance 30/141.4 = 0.21: one object within a class, but two objects
  // across classes, where 0.58 and 0.16 apply.
  const float dist = centreDistance(a, b) / std::max({diagonal(a), diagonal(b), 1.0f});
  if (sameClass) return o >= 0.5f || (dist <= 0.22f && sizeSimilarity(a, b) >= 0.4f);
  return o >= 0.58f || (dist <= 0.16f && sizeSimilarity(a, b) >= 0.5f);
}

int32_t capOf(int32_t maxTrackers) {
  return std::clamp(maxTrackers, 1, 15);
}

// The window is inclusive and holds exactly cap ids: id_start 5 with cap 3 gives 5, 6 and 7. Ids
// start at 1 or higher, so -1 stays free to mean untracked.
void idWindow(const TrackerConfig& config, int32_t cap, int32_t& first, int32_t& last) {
  first = config.id_start > 1 ? config.id_start : 1;
  last = first + cap - 1;
}

std::string nameOf(const IADcfTracker::ClassNameFn& fn, int32_t classId) {
  return fn ? fn(classId) : "cls_" + std::to_string(classId);
}

}  // namespace

// The result lies in the frame and is at least one pixel wide and high. In a frame 100 wide, x -5
// with w 10 gives left 0 and width 5, while a box wholly outside shrinks to one pixel at the
// nearest edge: x 150 becomes left 99, width 1.
BBox clampBox(const BBox& box, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return BBox{0, 0, 1, 1};
  const int32_t left = std::clamp(box.x, 0, width - 1);
  const int32_t top = std::clamp(box.y, 0, height - 1);
  // 64 bits, because x + w can exceed int32_t for extreme boxes.
  const int64_t w = box.w > 0 ? box.w : 1;
  const int64_t h = box.h > 0 ? box.h : 1;
  int64_t right = std::min<int64_t>(static_cast<int64_t>(box.x) + w, width);
  int64_t bottom = std::min<int64_t>(static_cast<int64_t>(box.y) + h, height);
  if (right <= 0) right = 1;
  if (bottom <= 0) bottom = 1;
  if (right <= left) right = std::min(width, left + 1);
  if (bottom <= top) bottom = std::min(height, top + 1);
  return BBox{left, top, static_cast<int32_t>(std::max<int64_t>(right - left, 1)),
              static_cast<int32_t>(std::max<int64_t>(bottom - top, 1))};
}

// Boxes that lie apart get an overlap of 0 rather than a negative one. Two 10x10 boxes shifted by
// 5 share 50 of 150, which gives 0.33.
float iou(const BBox& a, const BBox& b) {
  const float ix =
      std::max(0.0f, std::min(static_cast<float>(a.x) + a.w, static_cast<float>(b.x) + b.w) -
                         std::max(static_cast<float>(a.x), static_cast<float>(b.x)));
  const float iy =
      std::max(0.0f, std::min(static_cast<float>(a.y) + a.h, static_cast<float>(b.y) + b.h) -
                         std::max(static_cast<float>(a.y), static_cast<float>(b.y)));
  const float inter = ix * iy;
  const float areaA =
      (a.w < 0 || a.h < 0) ? 0.0f : static_cast<float>(a.w) * static_cast<float>(a.h);
  const float areaB =
      (b.w < 0 || b.h < 0) ? 0.0f : static_cast<float>(b.w) * static_cast<float>(b.h);
  const float uni = areaA + areaB - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

float sizeSimilarity(const BBox& a, const BBox& b) {
  auto area = [](const BBox& box) {
    const float v =
        (box.w < 0 || box.h <= 0) ? 0.0f : static_cast<float>(box.w) * static_cast<float>(box.h);
    // The floor of 1 keeps the ratio below from dividing by zero; 10x10 against 20x10 gives 0.5.
    return std::max(v, 1.0f);
  };
  const float x = area(a), y = area(b);
  return std::min(x, y) / std::max(x, y);
}

bool plausibleDcfStep(const BBox& previous, const BBox& next, int32_t width, int32_t height) {
  if (previous.w <= 0 || previous.h <= 0 || next.w <= 0 || next.h <= 0) return false;
  const float frameDiagonal = std::hypot(static_cast<float>(width), static_cast<float>(height));
  // The smaller limit counts, so a small box cannot jump far in a large frame. A 1280x720 frame
  // allows 0.18 * 1469 = 264 pixels, but a 30x40 box with diagonal 50 allows only 62.5.
  const float allowed =
      std::min(0.18f * std::max(frameDiagonal, 1.0f), 1.25f * std::max(diagonal(previous), 1.0f));
  if (centreDistance(previous, next) > allowed) return false;
  const float ratio = (static_cast<float>(next.w) * static_cast<float>(next.h)) /
                      (static_cast<float>(previous.w) * static_cast<float>(previous.h));
  return ratio >= 0.2f && ratio <= 5.0f;
}

// Adds one row at a time along the cheapest augmenting path, using row and column potentials. The
// answer holds a column per row, or -1. With more rows than columns, the rows added last go
// without whatever their cost, which is why associate transposes such a matrix. A cost vector that
// is too short gives -1 throughout instead of a read past its end.
std::vector<int32_t> hungarianMin(const std::vector<float>& cost, int32_t rows, int32_t cols) {
  if (rows <= 0) return {};
  std::vector<int32_t> answer(static_cast<size_t>(rows), -1);
  if (cols <= 0 || cost.size() < static_cast<size_t>(rows) * static_cast<size_t>(cols)) {
    return answer;
  }
  constexpr double kInf = 1e9;
  const auto n = static_cast<size_t>(rows);
  const auto m = static_cast<size_t>(cols);
  auto a = [&](size_t i, size_t j) {  // 1-based
    return static_cast<double>(cost[(i - 1) * m + (j - 1)]);
  };
  // u and v are the potentials, p[j] is the row holding column j and way[j] the column before j on
  // the path. Index 0 is a dummy: p[j] == 0 marks a free column, and column 0 holds the row being
  // placed.
  std::vector<double> u(n + 1, 0.0), v(m + 1, 0.0);
  std::vector<size_t> p(m + 1, 0), way(m + 1, 0);
  for (size_t i = 1; i <= n; ++i) {
    p[0] = i;
    size_t j0 = 0;
    std::vector<double> minv(m + 1, kInf);
    std::vector<char> used(m + 1, 0);
    // Each pass settles one column; m + 1 passes at most.
    for (size_t guard = 0; guard <= m + 1; ++guard) {
      used[j0] = 1;
      const size_t i0 = p[j0];
      double delta = kInf;
      size_t j1 = 0;
      for (size_t j = 1; j <= m; ++j) {
        if (used[j]) continue;
        const double cur = a(i0, j) - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      if (j1 == 0) break;  // rows > cols: nothing left to take
      // Shifting by delta brings the chosen column's reduced cost to zero and leaves the others
      // non-negative, so the search can go on from it without starting over.
      for (size_t j = 0; j <= m; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
      if (p[j0] == 0) break;
    }
    if (p[j0] != 0) continue;
    // Walks the path back and moves each row along it. With costs {1, 2} and {1, 5}, the first row
    // takes the first column; the second row then claims it and pushes the first to the second
    // column, for a total of 3 instead of 6.
    for (size_t guard = 0; guard <= m && j0 != 0; ++guard) {
      const size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    }
  }
  for (size_t j = 1; j <= m; ++j) {
    if (p[j] != 0) answer[p[j] - 1] = static_cast<int32_t>(j - 1);
  }
  return answer;
}

}  // namespace ia_vision

using ia_vision::clampBox;

// tracks holds slot indices and detections holds indices into dets; the result gives each track an
// index into dets, or -1. No detection goes to two tracks.
std::vector<int32_t> IADcfTracker::Impl::associate(const std::vector<int32_t>& tracks,
                                                   const std::vector<int32_t>& detections,
                                                   const std::vector<DetectionResult::Det>& dets,
                                                   float normaliser,
                                                   const TrackerConfig& config) const {
  const size_t n = tracks.size();
  const size_t m = detections.size();
  std::vector<int32_t> result(n, -1);
  if (n == 0 || m == 0) return result;
  std::vector<float> cost(n * m, ia_vision::kNoPair);
  const float w = std::clamp(config.iou_weight, 0.0f, 1.0f);
  for (size_t t = 0; t < n; ++t) {
    const Slot& slot = slots[static_cast<size_t>(tracks[t])];
    for (size_t d = 0; d < m; ++d) {
      const DetectionResult::Det& det = dets[static_cast<size_t>(detections[d])];
      const BBox box = ia_vision::boxOf(det);
      const float o = ia_vision::iou(slot.box, box);
      float penalty = 0.0f;
      // A track may change class, but only for a box that passes the stricter test, and the
      // penalty lets a same-class detection win when the two are otherwise about equal.
      if (slot.class_id != det.class_id) {
        if (!ia_vision::sameObject(slot.box, box, false)) continue;
        penalty = 0.05f;
      }
      if (o < config.iou_min) continue;
      const float dist = ia_vision::centreDistance(slot.box, box) / normaliser;
      if (dist > config.center_max) continue;
      // With iou_weight 0.7, IoU 0.6 and distance 0.02, the cost is 0.4 * 0.7 + 0.02 * 0.3 =
      // 0.286, or 0.336 across classes.
      cost[t * m + d] = (1.0f - o) * w + dist * (1.0f - w) + penalty;
    }
  }
  if (n <= m) {
    const std::vector<int32_t> rows =
        ia_vision::hungarianMin(cost, static_cast<int32_t>(n), static_cast<int32_t>(m));
    for (size_t t = 0; t < n; ++t) {
      const int32_t d = rows[t];
      if (d >= 0 && cost[t * m + static_cast<size_t>(d)] < ia_vision::kAcceptedCost) {
        result[t] = detections[static_cast<size_t>(d)];
      }
    }
  } else {
    // With more tracks than detections, the detections become the rows, so that each row can get a
    // column and the total is a true minimum.
    std::vector<float> transposed(m * n);
    for (size_t t = 0; t < n; ++t) {
      for (size_t d = 0; d < m; ++d) transposed[d * n + t] = cost[t * m + d];
    }
    const std::vector<int32_t> rows =
        ia_vision::hungarianMin(transposed, static_cast<int32_t>(m), static_cast<int32_t>(n));
    for (size_t d = 0; d < m; ++d) {
      const int32_t t = rows[d];
      if (t >= 0 && cost[static_cast<size_t>(t) * m + d] < ia_vision::kAcceptedCost) {
        result[static_cast<size_t>(t)] = detections[d];
      }
    }
  }
  return result;
}

// matches needs an entry for each detection beforehand, because takeOver writes to it by index.
void IADcfTracker::Impl::associateDetections(const std::vector<DetectionResult::Det>& dets,
                                             std::vector<int32_t>& matches, int32_t frameWidth,
                                             int32_t frameHeight, const TrackerConfig& config) {
  // Counted up front for each active slot; a match sets it back to zero, so only slots left
  // without a detection keep the increase.
  for (Slot& slot : slots) {
    if (slot.active) ++slot.misses;
  }
  // Max and min keep the bands right when the thresholds come in reverse order. With 0.20 and
  // 0.10, a score of 0.15 is low and one of 0.05 is ignored.
  const float hi = std::max(config.score_high, config.score_low);
  const float lo = std::min(config.score_high, config.score_low);
  std::vector<int32_t> high, low, tracks;
  for (size_t i = 0; i < dets.size(); ++i) {
    if (dets[i].score >= hi) {
      high.push_back(static_cast<int32_t>(i));
    } else if (dets[i].score >= lo) {
      low.push_back(static_cast<int32_t>(i));
    }
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].active) tracks.push_back(static_cast<int32_t>(i));
  }
  const float normaliser =
      std::max(std::hypot(static_cast<float>(frameWidth), static_cast<float>(frameHeight)), 1.0f);
  auto takeOver = [&](int32_t slotIndex, int32_t detIndex) {
    Slot& slot = slots[static_cast<size_t>(slotIndex)];
    const DetectionResult::Det& det = dets[static_cast<size_t>(detIndex)];
    slot.class_id = det.class_id;
    slot.score = det.score;
    slot.box = clampBox(ia_vision::boxOf(det), frameWidth, frameHeight);
    ++slot.hits;
    slot.misses = 0;
    // Worked out anew on each match, so raising min_hits can make a confirmed track unconfirmed
    // again until its hits catch up.
    slot.confirmed = slot.hits >= config.min_hits;
    slot.state = 2;
    matches[static_cast<size_t>(detIndex)] = slotIndex;
  };
  const std::vector<int32_t> first = associate(tracks, high, dets, normaliser, config);
  std::vector<int32_t> unmatched;
  for (size_t t = 0; t < tracks.size(); ++t) {
    if (first[t] >= 0) {
      takeOver(tracks[t], first[t]);
    } else {
      unmatched.push_back(tracks[t]);
    }
  }
  // Weak detections go only to tracks that the strong ones left over: they can keep a track alive
  // but cannot take it from a strong detection.
  const std::vector<int32_t> second = associate(unmatched, low, dets, normaliser, config);
  for (size_t t = 0; t < unmatched.size(); ++t) {
    if (second[t] >= 0) takeOver(unmatched[t], second[t]);
  }
}

void IADcfTracker::Impl::createTracksForUnmatchedDetections(
    const std::vector<DetectionResult::Det>& dets, std::vector<int32_t>& matches,
    int32_t frameWidth, int32_t frameHeight, const TrackerConfig& config, int32_t maxTrackers) {
  const float hi = std::max(config.score_high, config.score_low);
  std::vector<int32_t> candidates;
  for (size_t i = 0; i < dets.size(); ++i) {
    if (matches[i] < 0 && dets[i].score >= hi) candidates.push_back(static_cast<int32_t>(i));
  }
  // Strongest first, so the weakest go without when slots or ids run out; equal scores keep their
  // input order.
  std::stable_sort(candidates.begin(), candidates.end(), [&](int32_t a, int32_t b) {
    return dets[static_cast<size_t>(a)].score > dets[static_cast<size_t>(b)].score;
  });
  const int32_t cap = ia_vision::capOf(maxTrackers);
  int32_t first = 0, last = 0;
  ia_vision::idWindow(config, cap, first, last);
  for (const int32_t index : candidates) {
    const auto empty =
        std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return !s.active; });
    if (empty == slots.end()) return;
    int32_t id = -1;
    // Takes the lowest id in the window that no active slot holds, so an id comes back into use
    // once its slot is cleared. If none is free, the remaining candidates could not get one
    // either, hence the return below.
    for (int32_t candidate = first; candidate <= last && id < 0; ++candidate) {
      const bool used = std::any_of(slots.begin(), slots.end(), [&](const Slot& s) {
        return s.active && s.track_id > 0 && s.track_id == candidate;
      });
      if (!used) id = candidate;
    }
    if (id < 1) return;
    const DetectionResult::Det& det = dets[static_cast<size_t>(index)];
    Slot& slot = *empty;
    slot.active = true;
    slot.track_id = id;
    slot.class_id = det.class_id;
    slot.score = det.score;
    slot.box = clampBox(ia_vision::boxOf(det), frameWidth, frameHeight);
    slot.age = 1;
    slot.hits = 1;
    slot.misses = 0;
    // The track has one hit so far, so it is confirmed at once only when min_hits is 1 or lower.
    slot.confirmed = config.min_hits < 2;
    slot.state = 1;
    matches[static_cast<size_t>(index)] = static_cast<int32_t>(empty - slots.begin());
  }
}

void IADcfTracker::Impl::retire(const TrackerConfig& config, bool detectionPass) {
  for (Slot& slot : slots) {
    if (!slot.active) continue;
    const BBox& b = slot.box;
    const bool gone = b.w < 1 || b.h < 1 || b.x >= width || b.y >= height ||
                      static_cast<int64_t>(b.x) + b.w < 1 || static_cast<int64_t>(b.y) + b.h < 1;
    // Misses are judged on detection passes only. With max_age 10, a count of 10 survives and 11
    // ends the track.
    const bool missedTooLong = detectionPass && slot.misses > std::max(config.max_age, 1);
    if (gone || slot.state == 0 || missedTooLong) slot = Slot();
  }
}

namespace {

// A same-class box around another, centred on it and holding at least 90 % of it: the one
// object seen twice (a track whose box grew or came from another zoom around the detection of
// the object). The size test of `sameObject` keeps such a pair apart.
bool enclosesSameObject(const BBox& a, const BBox& b) {
  const int64_t areaA = static_cast<int64_t>(a.w) * a.h;
  const int64_t areaB = static_cast<int64_t>(b.w) * b.h;
  const BBox& inner = areaA <= areaB ? a : b;
  const BBox& outer = areaA <= areaB ? b : a;
  const int64_t innerArea = std::min(areaA, areaB);
  if (innerArea <= 0) return false;
  const int64_t iw = std::max<int64_t>(
      0, std::min<int64_t>(inner.x + inner.w, outer.x + outer.w) - std::max(inner.x, outer.x));
  const int64_t ih = std::max<int64_t>(
      0, std::min<int64_t>(inner.y + inner.h, outer.y + outer.h) - std::max(inner.y, outer.y));
  const float dist = ia_vision::centreDistance(a, b) / std::max(ia_vision::diagonal(outer), 1.0f);
  // A 40x40 box centred in a 100x100 one has IoU and size similarity 0.16, too little for
  // sameObject, but it is fully covered at distance 0 and so counts here.
  return dist <= 0.22f && static_cast<float>(iw * ih) >= 0.9f * static_cast<float>(innerArea);
}

}  // namespace

void IADcfTracker::Impl::writeOutputs(std::vector<DetectionResult::Det>& dets,
                                      const std::vector<int32_t>& matches,
                                      const ClassNameFn& classNameFn, const TrackerConfig& config,
                                      int32_t maxTrackers, int32_t frameWidth,
                                      int32_t frameHeight) const {
  std::vector<char> reported(slots.size(), 0);
  // Matched detections come first, while positions in dets still line up with matches; adding or
  // removing entries earlier would break that link.
  for (size_t i = 0; i < dets.size() && i < matches.size(); ++i) {
    const int32_t s = matches[i];
    if (s < 0 || static_cast<size_t>(s) >= slots.size()) continue;
    const Slot& slot = slots[static_cast<size_t>(s)];
    DetectionResult::Det& det = dets[i];
    if (slot.active && slot.confirmed) {
      const BBox box = clampBox(slot.box, frameWidth, frameHeight);
      det.x = box.x;
      det.y = box.y;
      det.w = box.w;
      det.h = box.h;
      det.class_id = slot.class_id;
      det.class_name = ia_vision::nameOf(classNameFn, slot.class_id);
      det.tracker_id = slot.track_id;
      det.score = std::max(det.score, slot.score);
      reported[static_cast<size_t>(s)] = 1;
    } else {
      // The track is not confirmed yet, so the detection goes out with its own box and no id.
      det.tracker_id = -1;
    }
  }
  // Confirmed tracks without a detection in this call are added from their slot, so they stay in
  // the output through missed detections. These additions can cover unmatched detections, which is
  // why duplicates are removed only afterwards.
  for (size_t s = 0; s < slots.size(); ++s) {
    const Slot& slot = slots[s];
    if (!slot.active || !slot.confirmed || reported[s]) continue;
    const BBox box = clampBox(slot.box, frameWidth, frameHeight);
    DetectionResult::Det det;
    det.x = box.x;
    det.y = box.y;
    det.w = box.w;
    det.h = box.h;
    det.class_id = slot.class_id;
    det.class_name = ia_vision::nameOf(classNameFn, slot.class_id);
    det.tracker_id = slot.track_id;
    det.score = slot.score;
    dets.push_back(std::move(det));
  }

  if (dets.size() >= 2) {
    std::vector<char> removed(dets.size(), 0);
    auto area = [](const DetectionResult::Det& d) {
      return static_cast<int64_t>(std::max(d.w, 0)) * static_cast<int64_t>(std::max(d.h, 0));
    };
    for (size_t i = 0; i < dets.size(); ++i) {
      if (removed[i]) continue;
      for (size_t j = i + 1; j < dets.size(); ++j) {
        if (removed[j]) continue;
        const DetectionResult::Det& a = dets[i];
        const DetectionResult::Det& b = dets[j];
        const bool sameTrack = a.tracker_id >= 0 && a.tracker_id == b.tracker_id;
        if (!sameTrack &&
            !ia_vision::sameObject(ia_vision::boxOf(a), ia_vision::boxOf(b),
                                   a.class_id == b.class_id) &&
            !(a.class_id == b.class_id &&
              enclosesSameObject(ia_vision::boxOf(a), ia_vision::boxOf(b)))) {
          continue;
        }
        // A tracked box beats an untracked one whatever the scores, so a track at 0.3 displaces a
        // detection at 0.9. After that the higher score wins, then the larger area, and on a full
        // tie the earlier entry stays.
        const bool trackedA = a.tracker_id >= 0;
        const bool trackedB = b.tracker_id >= 0;
        bool removeI;
        if (trackedA != trackedB) {
          removeI = !trackedA;
        } else if (a.score != b.score) {
          removeI = b.score > a.score;
        } else {
          removeI = area(b) > area(a);
        }
        if (removeI) {
          removed[i] = 1;
          break;
        }
        removed[j] = 1;
      }
    }
    std::vector<DetectionResult::Det> survivors;
    survivors.reserve(dets.size());
    for (size_t i = 0; i < dets.size(); ++i) {
      if (!removed[i]) survivors.push_back(std::move(dets[i]));
    }
    dets = std::move(survivors);
  }

  const int32_t cap = ia_vision::capOf(maxTrackers);
  int32_t first = 0, last = 0;
  ia_vision::idWindow(config, cap, first, last);
  int32_t tracked = 0;
  std::vector<DetectionResult::Det> windowed;
  windowed.reserve(dets.size());
  for (DetectionResult::Det& det : dets) {
    if (det.tracker_id > 0) {
      // The settings may have changed since the ids were given. With id_start 1 and the cap
      // lowered from 15 to 5, tracks 6 to 15 drop out of the output although their slots live on.
      // Entries without an id pass uncounted.
      if (tracked >= cap || det.tracker_id < first || det.tracker_id > last) continue;
      ++tracked;
    }
    windowed.push_back(std::move(det));
  }
  dets = std::move(windowed);
}
