#pragma once
// When to rebuild a back-end whose guard keeps dropping the pictures. A back-end drops pictures
// of a size its caps were not built for; one that drops every picture of the stream shows the
// viewers nothing, so half a second and ten pictures of one size in a row make a rebuild due.
// Rebuilds come at most every two seconds, and a size that only flickers past starts none.

#include <cstdint>
#include <optional>

namespace server_streaming {

class GuardRecovery {
 public:
  static constexpr int64_t kMinAgeMs = 500;
  static constexpr int32_t kMinStreak = 10;
  static constexpr int64_t kMinIntervalNs = 2'000'000'000;

  struct Due {
    int32_t streak = 0;  // pictures of that size dropped in a row
    int64_t ageMs = 0;   // since the first of them
  };

  // A picture of `width` x `height` the guard dropped at `nowNs` (steady clock); what a rebuild
  // due now is for, or nothing. A rebuild due starts the next streak afresh.
  std::optional<Due> dropped(int32_t width, int32_t height, int64_t nowNs) {
    int64_t ageMs = 0;
    if (width == width_ && height == height_) {
      ++streak_;
      if (since_ != 0) {
        ageMs = (nowNs - since_) / 1'000'000;
      } else {
        since_ = nowNs;
      }
    } else {
      width_ = width;
      height_ = height;
      streak_ = 1;
      since_ = nowNs;
    }
    const bool due = ageMs >= kMinAgeMs && streak_ >= kMinStreak &&
                     (lastRecovery_ == 0 || nowNs - lastRecovery_ >= kMinIntervalNs);
    if (!due) return std::nullopt;
    const Due result{streak_, ageMs};
    streak_ = 0;
    since_ = 0;
    lastRecovery_ = nowNs;
    return result;
  }

  // A picture went through, or the guard says a rebuild would not help: the streak ends (the
  // time of the last rebuild stays).
  void clear() {
    width_ = height_ = streak_ = 0;
    since_ = 0;
  }

 private:
  int32_t width_ = 0, height_ = 0, streak_ = 0;
  int64_t since_ = 0;
  int64_t lastRecovery_ = 0;
};

}  // namespace server_streaming
