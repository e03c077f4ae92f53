// Which picture a KLV packet on a `std_msgs/msg/ByteMultiArray` topic was built for.
//
// The KLV node adds a second layout dimension of size 1 whose label names the capture time stamp
// of its picture ("picture_ts_ns=<steady-clock ns>"). The array still holds exactly the packet's
// bytes (packet size x 1), so readers that only take `data` see no difference. Consumers (the
// streaming server, the recorder) use the stamp to pair each picture with its own packet; a
// message without such a dimension (a producer outside this system) carries no stamp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>
#include "std_msgs/msg/byte_multi_array.hpp"

namespace node_utility {

inline constexpr char kKlvPictureStampPrefix[] = "picture_ts_ns=";

// Adds the stamp dimension; a stamp of 0 (unknown) adds nothing.
inline void setKlvPictureStamp(std_msgs::msg::ByteMultiArray& message, uint64_t stampNs) {
  if (stampNs == 0) return;
  std_msgs::msg::MultiArrayDimension dimension;
  dimension.label = std::string(kKlvPictureStampPrefix) + std::to_string(stampNs);
  dimension.size = 1;
  dimension.stride = 1;
  message.layout.dim.push_back(std::move(dimension));
}

// The stamp named by the message's layout, 0 when none is named or the text is not a stamp
// (digits only after the prefix, within 64 bits, not 0).
inline uint64_t klvPictureStamp(const std_msgs::msg::ByteMultiArray& message) {
  constexpr size_t prefixLength = sizeof(kKlvPictureStampPrefix) - 1;
  for (const auto& dimension : message.layout.dim) {
    const std::string& label = dimension.label;
    if (label.size() <= prefixLength || label.size() > prefixLength + 20 ||
        label.compare(0, prefixLength, kKlvPictureStampPrefix) != 0) {
      continue;
    }
    uint64_t value = 0;
    bool valid = true;
    for (size_t i = prefixLength; i < label.size() && valid; ++i) {
      const char c = label[i];
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      valid = c >= '0' && c <= '9' && value <= (UINT64_MAX - digit) / 10;
      if (valid) value = value * 10 + digit;
    }
    if (valid) return value;
  }
  return 0;
}

// KLV packets waiting for their picture, oldest first; the caller guards it. A picture takes
// the packet that names its stamp; packets of earlier pictures are dropped on the way (their
// picture was dropped or has gone), packets of later ones wait. Packets that name no picture
// (stamp 0) pair in arrival order, as do pictures without a stamp.
class KlvPictureQueue {
 public:
  using Packet = std::shared_ptr<const std::vector<uint8_t>>;

  // At most `unstampedMax` unstamped packets and `max` packets in all; the oldest gives way.
  KlvPictureQueue(size_t unstampedMax, size_t max) : unstampedMax_(unstampedMax), max_(max) {}

  // Appends a packet; the number of packets that gave way for it.
  size_t push(uint64_t stamp, Packet packet) {
    lastStamp_ = stamp;
    entries_.push_back({stamp, std::move(packet)});
    size_t dropped = 0;
    const auto unstamped = [](const Entry& e) { return e.stamp == 0; };
    if (stamp == 0 && static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                        unstamped)) > unstampedMax_) {
      entries_.erase(std::find_if(entries_.begin(), entries_.end(), unstamped));
      ++dropped;
    }
    while (entries_.size() > max_) {
      entries_.pop_front();
      ++dropped;
    }
    return dropped;
  }

  // The packet for the picture stamped `stamp`, else the oldest unstamped one, else none.
  // `stale` counts the packets of earlier pictures dropped. `await` is set when none is given
  // but the producer names pictures and has not reached this one yet, so that its packet may
  // still come (a producer silent for more than `silentNs` is not waited for).
  Packet take(uint64_t stamp, bool& await, size_t& stale, uint64_t silentNs = 1000000000ULL) {
    await = false;
    stale = 0;
    Packet found;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (stamp != 0 && it->stamp != 0 && it->stamp < stamp) {
        it = entries_.erase(it);
        ++stale;
      } else if (!found && stamp != 0 && it->stamp == stamp) {
        found = std::move(it->bytes);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    if (found) return found;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->stamp == 0 || stamp == 0) {
        found = std::move(it->bytes);
        entries_.erase(it);
        return found;
      }
    }
    await = stamp != 0 && lastStamp_ != 0 && lastStamp_ < stamp && stamp - lastStamp_ < silentNs;
    return nullptr;
  }

  // The packet that names `stamp` exactly, if it is queued.
  Packet takeStamped(uint64_t stamp) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (stamp != 0 && it->stamp == stamp) {
        Packet found = std::move(it->bytes);
        entries_.erase(it);
        return found;
      }
    }
    return nullptr;
  }

  // The newest packet received named its picture.
  bool stampedProducer() const { return lastStamp_ != 0; }
  // The stamp the newest packet received named, 0 when it named none.
  uint64_t lastStamp() const { return lastStamp_; }

  // Notes a packet that went out without being queued (its picture was waiting for it).
  void noteReceived(uint64_t stamp) { lastStamp_ = stamp; }

  void clear() {
    entries_.clear();
    lastStamp_ = 0;
  }
  size_t size() const { return entries_.size(); }
  size_t max(bool stamped) const { return stamped ? max_ : unstampedMax_; }

 private:
  struct Entry {
    uint64_t stamp = 0;
    Packet bytes;
  };
  std::deque<Entry> entries_;
  size_t unstampedMax_;
  size_t max_;
  uint64_t lastStamp_ = 0;  // named by the newest packet received, 0 when it named none
};

}  // namespace node_utility
