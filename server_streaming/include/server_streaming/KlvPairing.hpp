#pragma once
// Pairs the pictures the node sends to a back-end with the KLV packets of their capture stamps.
// The KLV node may finish a picture's packet several pictures after the picture reached the
// server (it waits for the detections), so a picture sent before its packet is remembered, with
// the back-end it went to, and its packet goes out on arrival, in picture order. A picture waits
// for at most kMaxAwaited later pictures and kMaxWaitNs, which the back-end's memory of running
// times covers; then the filler goes in its place. Thread-safe: the picture and the KLV
// subscriptions call it from their own threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "node_utility/KlvPictureStamp.hpp"

namespace server_streaming {

class KlvPairing {
 public:
  using Packet = node_utility::KlvPictureQueue::Packet;
  // The back-end a picture went to; only its identity is used.
  using Backend = std::shared_ptr<const void>;
  // One packet to send with the running time of picture `stamp`: none is the filler. `awaited`:
  // the picture waited for it (none then means the packet did not come in time).
  struct Push {
    uint64_t stamp = 0;
    Packet packet;
    bool awaited = false;
  };

  static constexpr size_t kMaxAwaited = 8;
  static constexpr int64_t kMaxWaitNs = 500000000;

  // A packet arrived; the number of queued packets that gave way for it. `waiting` tells whether
  // pictures wait for their packet (then `release` may send some).
  size_t addPacket(uint64_t stamp, Packet packet, bool& waiting) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t dropped = queue_.push(stamp, std::move(packet));
    waiting = !awaited_.empty();
    return dropped;
  }

  // Before picture `stamp` goes to `backend`: earlier pictures whose packet came (or that are
  // given up) are released into `out`, then the picture's own packet is taken, if queued.
  // `await`: none was, but it may still come; `stale`: packets of earlier pictures dropped.
  Packet beforePicture(const Backend& backend, uint64_t stamp, int64_t nowNs, bool& await,
                       size_t& stale, std::vector<Push>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseLocked(backend, false, nowNs, out);
    return queue_.take(stamp, await, stale);
  }

  // Picture `stamp` went to `backend` with `packet` (taken before it). A picture that awaits its
  // packet is remembered unless the packet came meanwhile; otherwise pictures still waiting
  // before it get the filler (the producer has passed them) and its packet, or the filler,
  // follows them into `out`.
  void afterPicture(const Backend& backend, uint64_t stamp, Packet packet, bool await,
                    int64_t nowNs, std::vector<Push>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!packet && await) packet = queue_.takeStamped(stamp);
    if (!packet && await) {
      awaited_.push_back({stamp, nowNs, backend});
      releaseLocked(backend, false, nowNs, out);
    } else {
      releaseLocked(backend, true, nowNs, out);
      out.push_back({stamp, std::move(packet), false});
    }
  }

  // Waiting pictures whose packet came, or that are given up, into `out`, oldest first.
  void release(const Backend& backend, int64_t nowNs, std::vector<Push>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseLocked(backend, false, nowNs, out);
  }

  // Pictures whose back-end was rebuilt before their packet came: nothing was sent for them.
  uint64_t lost() const { return lost_.load(); }
  // The queue's bound for packets that name (or not) their picture, for logs.
  size_t queueMax(bool stamped) const { return queue_.max(stamped); }

 private:
  struct Awaited {
    uint64_t stamp = 0;
    int64_t sinceNs = 0;
    std::weak_ptr<const void> backend;
  };

  void releaseLocked(const Backend& backend, bool all, int64_t nowNs, std::vector<Push>& out) {
    while (!awaited_.empty()) {
      const Awaited& head = awaited_.front();
      if (!backend || head.backend.lock() != backend) {
        // A back-end rebuilt since has never seen that picture.
        lost_.fetch_add(1);
        awaited_.pop_front();
        continue;
      }
      Packet packet = queue_.takeStamped(head.stamp);
      // The producer handles pictures in order: once it named a later one, this packet is lost.
      const bool givenUp = all || queue_.lastStamp() > head.stamp ||
                           nowNs - head.sinceNs > kMaxWaitNs || awaited_.size() > kMaxAwaited;
      if (!packet && !givenUp) break;
      out.push_back({head.stamp, std::move(packet), true});
      awaited_.pop_front();
    }
  }

  // Unstamped packets pair in arrival order: the two newest are kept. Stamped ones wait for
  // their picture, which the render node may deliver frames after the KLV node published its
  // packet: camera 1's render (behind the stabiliser) fell more than 8 frames behind for half
  // a second after a slew, and every picture of that time went out with the filler. 64 frames
  // (2.1 s at 30 fps, about 20 KB of packets) as the recorder keeps; a packet whose picture
  // went is dropped as soon as a later picture comes.
  node_utility::KlvPictureQueue queue_{2, 64};
  std::deque<Awaited> awaited_;
  mutable std::mutex mutex_;
  std::atomic<uint64_t> lost_{0};
};

}  // namespace server_streaming
