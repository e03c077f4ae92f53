// VMTI frames between the detection reader and the packet: frames wait here under their picture
// id until the packet of that picture (or of a later one) takes them, and the last non-empty
// frame stays available for the pictures that follow (sticky publication). Thread-safe.
//
// Windows are counted in pictures taken (one `take` per picture of the camera), not in id
// differences: picture ids are shared by every producer of the namespace (the render node
// registers its composed pictures there too), so a camera's ids advance by more than one per
// frame.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "stanag_interface/domain.hpp"

namespace stanag_interface::vmti {

class VmtiHandover {
 public:
  // Frames stored more than this many pictures before the current one are dropped unencoded.
  static constexpr std::uint64_t kMaxFrameAge = 15;
  // Pictures after the one that brought a non-empty frame that may repeat it.
  static constexpr std::uint64_t kStickyPictures = 30;

  // Keeps `frame` for picture `id` (replacing one kept for it), unless a frame of that id or a
  // later one was already taken. True when kept.
  bool store(std::uint64_t id, domain::VmtiFrame frame);

  // The frame to encode with picture `id`, the next picture of the camera: the newest kept frame
  // at or before it when it has targets, else (with `sticky`) the last frame with targets while
  // it is at most 30 pictures old.
  std::optional<domain::VmtiFrame> take(std::uint64_t id, bool sticky);

  // Picture `id` shows no scene (a test card): it counts as a picture, and what was kept for it
  // or before it, the sticky frame included, is dropped: targets seen before the camera was lost
  // are not repeated once its video is back.
  void skipPicture(std::uint64_t id);

 private:
  struct Kept {
    domain::VmtiFrame frame;
    std::uint64_t storedAt = 0;  // pictures taken before it was stored
  };

  std::mutex vmtiMutex_;
  std::map<std::uint64_t, Kept> vmtiFrames_;
  std::uint64_t picturesTaken_ = 0;
  std::uint64_t lastConsumedVmtiFrameId_ = 0;
  std::optional<domain::VmtiFrame> stickyVmtiFrame_;
  std::uint64_t stickyFrameId_ = 0;  // 0: no sticky frame
  std::uint64_t stickyTakenAt_ = 0;  // the picture count when it became sticky
};

// Where a picture looked: the gimbal's pan and tilt and the picture's fields of view, degrees.
struct ViewPointing {
  double panDeg = 0.0;
  double tiltDeg = 0.0;
  double hfovDeg = 0.0;
  double vfovDeg = 0.0;
};

// Targets a tracker still reports after it lost them: a tracked target's box (one with a
// tracker) at confidence 0 is its prediction,
// which coasts on over empty ground (4 s for a target that left the picture during a slew).
// And a box the tracker no longer reports at all is repeated by the detection reader's look-back
// and the sticky publication (up to 40 pictures, 1.3 s) after it gave up. Such a target stays
// in the VMTI for at most `holdNs` after the last picture in which it was reported afresh with a
// confidence above 0 (a repetition of an earlier report is no new sighting), in the pictures'
// capture times, so a short loss does not make it blink; after that it is left out until it is
// seen again. It leaves at once when the picture no longer looks where it was last seen (the
// gimbal turned it out of the picture): the box a tracker still reports then stands for nothing
// in it. A track never reported with a confidence above 0 (a producer without scores) is kept.
// Not thread-safe (one per camera, used by the picture callback).
class LostTargetFilter {
 public:
  static constexpr std::int64_t kDefaultHoldNs = 500'000'000;

  explicit LostTargetFilter(std::int64_t holdNs = kDefaultHoldNs) : holdNs_(holdNs) {}

  // Drops from `frame` the targets lost for longer than the hold at `captureNs` (the steady
  // time of picture `pictureId`, which the frame is encoded with), or out of that picture's
  // `view` (when it is known), and counts the rest as reported.
  void apply(domain::VmtiFrame& frame, std::uint64_t pictureId, std::int64_t captureNs,
             const std::optional<ViewPointing>& view);
  // Without a view: the hold alone.
  void apply(domain::VmtiFrame& frame, std::int64_t captureNs) {
    apply(frame, frame.frame_id, captureNs, std::nullopt);
  }
  // Where picture `pictureId` looked, for a picture that is encoded without a frame: a target
  // read later from its detections (a look-back) is placed with it.
  void notePicture(std::uint64_t pictureId, const std::optional<ViewPointing>& view);

 private:
  struct Track {
    std::uint64_t lastFrameId = 0;  // the newest picture that reported it
    std::int64_t lastSeenNs = 0;    // the capture of the last confident report
    bool everConfident = false;
    bool leftOut = false;  // lost: out until a confident report
    // The direction of that report's box (a unit vector of the gimbal's frame), when its
    // picture's view was known.
    std::optional<std::array<double, 3>> direction;
  };
  std::int64_t holdNs_;
  std::map<std::uint64_t, Track> tracks_;        // by target id
  std::map<std::uint64_t, ViewPointing> views_;  // the last pictures' views, by picture id
};

}  // namespace stanag_interface::vmti
