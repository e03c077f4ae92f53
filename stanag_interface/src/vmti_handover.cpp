#include "stanag_interface/vmti_handover.hpp"

#include <cmath>
#include <iterator>
#include <set>
#include <utility>

namespace stanag_interface::vmti {

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// The view's axes in the gimbal's frame (x at pan 0, y at pan 90, z up): forward, right, up.
struct Axes {
  std::array<double, 3> forward, right, up;
  double halfWidth, halfHeight;  // tangents of the half fields of view
};

std::optional<Axes> axesOf(const std::optional<ViewPointing>& view) {
  if (!view) return std::nullopt;
  const ViewPointing& v = *view;
  const bool usable = std::isfinite(v.panDeg) && std::isfinite(v.tiltDeg) && v.hfovDeg > 0.0 &&
                      v.hfovDeg < 180.0 && v.vfovDeg > 0.0 && v.vfovDeg < 180.0;
  if (!usable) return std::nullopt;
  const double p = v.panDeg * kDegToRad;
  const double t = v.tiltDeg * kDegToRad;
  Axes a;
  a.forward = {std::cos(t) * std::cos(p), std::cos(t) * std::sin(p), std::sin(t)};
  a.right = {-std::sin(p), std::cos(p), 0.0};
  a.up = {-std::sin(t) * std::cos(p), -std::sin(t) * std::sin(p), std::cos(t)};
  a.halfWidth = std::tan(v.hfovDeg * 0.5 * kDegToRad);
  a.halfHeight = std::tan(v.vfovDeg * 0.5 * kDegToRad);
  return a;
}

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The direction of a box's centroid (a pinhole view).
std::optional<std::array<double, 3>> directionOf(const Axes& a, const domain::VmtiTarget& target,
                                                 const domain::VmtiFrame& frame) {
  if (frame.width == 0 || frame.height == 0 || target.centroid_column == 0 ||
      target.centroid_row == 0) {
    return std::nullopt;
  }
  const double u = 2.0 * (target.centroid_column - 0.5) / frame.width - 1.0;
  const double v = 1.0 - 2.0 * (target.centroid_row - 0.5) / frame.height;
  std::array<double, 3> d;
  for (int i = 0; i < 3; ++i) {
    d[i] = a.forward[i] + u * a.halfWidth * a.right[i] + v * a.halfHeight * a.up[i];
  }
  const double n = std::sqrt(dot(d, d));
  for (double& x : d) x /= n;
  return d;
}

bool inView(const Axes& a, const std::array<double, 3>& d) {
  const double f = dot(d, a.forward);
  if (!(f > 0.0)) return false;
  return std::fabs(dot(d, a.right) / f) <= a.halfWidth &&
         std::fabs(dot(d, a.up) / f) <= a.halfHeight;
}

}  // namespace

bool VmtiHandover::store(std::uint64_t id, domain::VmtiFrame frame) {
  std::lock_guard<std::mutex> lock(vmtiMutex_);
  if (id <= lastConsumedVmtiFrameId_) return false;
  vmtiFrames_.insert_or_assign(id, Kept{std::move(frame), picturesTaken_});
  return true;
}

std::optional<domain::VmtiFrame> VmtiHandover::take(std::uint64_t id, bool sticky) {
  std::lock_guard<std::mutex> lock(vmtiMutex_);
  const std::uint64_t picture = ++picturesTaken_;
  vmtiFrames_.erase(vmtiFrames_.begin(), vmtiFrames_.upper_bound(lastConsumedVmtiFrameId_));
  // A frame stored just before this picture's take is 0 pictures old.
  for (auto it = vmtiFrames_.begin(); it != vmtiFrames_.end();) {
    it = picture - 1 - it->second.storedAt > kMaxFrameAge ? vmtiFrames_.erase(it) : std::next(it);
  }

  std::optional<domain::VmtiFrame> fresh;
  auto newest = vmtiFrames_.upper_bound(id);
  if (newest != vmtiFrames_.begin()) {
    --newest;
    lastConsumedVmtiFrameId_ = newest->first;
    fresh = std::move(newest->second.frame);
    vmtiFrames_.erase(newest);
  }

  if (fresh && fresh->num_targets_reported != 0) {
    if (sticky) {
      stickyVmtiFrame_ = fresh;
      stickyFrameId_ = id;
      stickyTakenAt_ = picture;
    } else {
      stickyVmtiFrame_.reset();
      stickyFrameId_ = 0;
    }
    return fresh;
  }
  // An empty fresh frame is never encoded: the sticky frame stands in, or nothing. A picture id
  // below the sticky one means the ids started again: the sticky frame is of another run.
  if (sticky && stickyVmtiFrame_ && stickyVmtiFrame_->num_targets_reported != 0 &&
      id >= stickyFrameId_ && picture - stickyTakenAt_ <= kStickyPictures) {
    return stickyVmtiFrame_;
  }
  stickyVmtiFrame_.reset();
  stickyFrameId_ = 0;
  return std::nullopt;
}

void VmtiHandover::skipPicture(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(vmtiMutex_);
  ++picturesTaken_;
  vmtiFrames_.erase(vmtiFrames_.begin(), vmtiFrames_.upper_bound(id));
  if (id > lastConsumedVmtiFrameId_) lastConsumedVmtiFrameId_ = id;
  stickyVmtiFrame_.reset();
  stickyFrameId_ = 0;
}

void LostTargetFilter::notePicture(std::uint64_t pictureId,
                                   const std::optional<ViewPointing>& view) {
  if (view) {
    views_.insert_or_assign(pictureId, *view);
  } else {
    views_.erase(pictureId);
  }
  // The look-back reaches ten pictures back; ids start again lower after a restart.
  while (views_.size() > 32) views_.erase(views_.begin());
}

void LostTargetFilter::apply(domain::VmtiFrame& frame, std::uint64_t pictureId,
                             std::int64_t captureNs, const std::optional<ViewPointing>& view) {
  notePicture(pictureId, view);
  const std::optional<Axes> axes = axesOf(view);
  auto& targets = frame.targets;
  std::set<std::uint64_t> reported;
  for (const auto& t : targets) reported.insert(t.target_id);
  for (auto it = targets.begin(); it != targets.end();) {
    // A detector's detection is no prediction, whatever its score: only tracks coast.
    if (!it->tracker_text) {
      ++it;
      continue;
    }
    Track& track = tracks_[it->target_id];
    // A report of a picture already counted (the sticky frame, a look-back) is no new sighting;
    // one without a picture of its own counts as new. (Any other picture is new: the ids start
    // again lower after a restart.)
    const std::uint64_t source = it->source_frame_id != 0 ? it->source_frame_id : frame.frame_id;
    const bool fresh = source == 0 || source != track.lastFrameId;
    const bool seen = fresh && it->confidence > 0.0;
    if (fresh) track.lastFrameId = source;
    if (seen) {
      track.lastSeenNs = captureNs;
      track.everConfident = true;
      // Placed with the view of the picture it was reported for (a look-back's is older).
      const auto found = views_.find(source);
      const std::optional<Axes> sourceAxes =
          found != views_.end() ? axesOf(found->second) : std::nullopt;
      track.direction = sourceAxes ? directionOf(*sourceAxes, *it, frame) : std::nullopt;
    }
    // A track never reported with a confidence (a producer without scores) is not a lost one.
    // Once left out it stays out until it is seen again (the gimbal turning back is no sighting).
    const bool turnedAway = !seen && axes && track.direction && !inView(*axes, *track.direction);
    if (seen) track.leftOut = false;
    if (track.everConfident && (captureNs - track.lastSeenNs > holdNs_ || turnedAway)) {
      track.leftOut = true;
    }
    const bool held = !track.everConfident || !track.leftOut;
    it = held ? std::next(it) : targets.erase(it);
  }
  frame.num_targets_reported = static_cast<decltype(frame.num_targets_reported)>(targets.size());
  // Bounded over a long run: the ids no longer reported at all are forgotten. An id still
  // reported stays, also one left out as lost (it must not come back as never seen).
  if (tracks_.size() > 256) {
    for (auto it = tracks_.begin(); it != tracks_.end();) {
      it = reported.count(it->first) ? std::next(it) : tracks_.erase(it);
    }
  }
}

}  // namespace stanag_interface::vmti
