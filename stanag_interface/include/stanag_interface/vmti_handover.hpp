// VMTI frames between the detection reader and the packet: frames wait here under their picture
// id until the packet of that picture (or of a later one) takes them, and the last non-empty
// frame stays available for the pictures that follow (sticky publication). Thread-safe.
//
// Windows are counted in pictures taken (one `take` per picture of the camera), not in id
// differences: picture ids are shared by every producer of the namespace (the render node
// registers its composed pictures there too), so a camera's ids advance by more than one per
// frame.
#pragma once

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

// Targets a tracker still reports after it lost them: a tracked target's box (one with a
// tracker) at confidence 0 is its prediction,
// which coasts on over empty ground (4 s for a target that left the picture during a slew).
// Such a target stays in the VMTI for at most `holdNs` after the last picture in which it was
// reported with a confidence above 0, in the pictures' capture times, so a short loss does not
// make it blink; after that it is left out until it is seen again. A track never reported with
// a confidence above 0 (a producer without scores) is kept. Not thread-safe (one per camera,
// used by the picture callback).
class LostTargetFilter {
 public:
  static constexpr std::int64_t kDefaultHoldNs = 500'000'000;

  explicit LostTargetFilter(std::int64_t holdNs = kDefaultHoldNs) : holdNs_(holdNs) {}

  // Drops from `frame` the targets lost for longer than the hold at `captureNs` (the steady
  // time of the picture the frame is encoded with) and counts the rest as reported.
  void apply(domain::VmtiFrame& frame, std::int64_t captureNs);

 private:
  std::int64_t holdNs_;
  std::map<std::uint64_t, std::int64_t> lastSeenNs_;  // target id -> last confident capture
};

}  // namespace stanag_interface::vmti
