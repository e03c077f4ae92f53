// VMTI frames between the detection reader and the packet: frames wait here under their picture
// id until the packet of that picture (or of a later one) takes them, and the last non-empty
// frame stays available for the pictures that follow (sticky publication). Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "stanag_interface/domain.hpp"

namespace stanag_interface::vmti {

class VmtiHandover {
 public:
  // Frames older than this many ids below the current picture are dropped unencoded.
  static constexpr std::uint64_t kMaxFrameAge = 15;
  // Pictures after the one that brought a non-empty frame that may repeat it.
  static constexpr std::uint64_t kStickyPictures = 30;

  // Keeps `frame` for picture `id` (replacing one kept for it), unless a frame of that id or a
  // later one was already taken. True when kept.
  bool store(std::uint64_t id, domain::VmtiFrame frame);

  // The frame to encode with picture `id`: the newest kept frame at or before it when it has
  // targets, else (with `sticky`) the last frame with targets while at most 30 ids old.
  std::optional<domain::VmtiFrame> take(std::uint64_t id, bool sticky);

 private:
  std::mutex vmtiMutex_;
  std::map<std::uint64_t, domain::VmtiFrame> vmtiFrames_;
  std::uint64_t lastConsumedVmtiFrameId_ = 0;
  std::optional<domain::VmtiFrame> stickyVmtiFrame_;
  std::uint64_t stickyFrameId_ = 0;  // 0: no sticky frame
};

}  // namespace stanag_interface::vmti
