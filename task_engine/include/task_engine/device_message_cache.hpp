#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "device_linker/msg/device_message.hpp"

namespace task_engine {

// Ids are the low 16 bits of the message's 32-bit ids.
struct DeviceMessageCacheKey {
    std::uint16_t device_id = 0;
    std::uint16_t message_id = 0;
    std::string key;

    bool operator<(const DeviceMessageCacheKey& other) const {
        return std::tie(device_id, message_id, key) <
               std::tie(other.device_id, other.message_id, other.key);
    }
};

struct CachedMessageData {
    device_linker::msg::DeviceMessage message;
    std::chrono::steady_clock::time_point stored_at;
};

// The latest device message per (device, message, key), read by rule expressions through the
// script function getMsg.
//
// Bounded, since every key any sender puts on a rule's topic lands here: at most
// `Limits::maxEntries` keys and `Limits::maxBytes` of values. While the cache is full, a new key
// takes the room of values not stored again for `Limits::maxAge`, oldest first, and is refused
// when there are none (known keys keep updating), so a flood of made-up keys cannot push out the
// real ones. An old value is still returned: the linkers send a value only when it changes, so
// its age says nothing about whether it still holds, and a rule must never read a held value
// as absent (a command built from it would carry a made-up 0).
// A value too large for the byte bound removes its key: the key then reads as absent, not as its
// previous value. The node's own entries (`saveOwnMessage`) neither age nor count.
class DeviceMessageCache {
 public:
    using DeviceMessage = device_linker::msg::DeviceMessage;
    using Clock = std::chrono::steady_clock;
    // Told (outside the lock) what one store call refused.
    using RefusalFn = std::function<void(const std::string&)>;

    struct Limits {
        std::size_t maxEntries = 4096;
        std::size_t maxBytes = 4u * 1024u * 1024u;
        Clock::duration maxAge = std::chrono::hours(1);
    };

    DeviceMessageCache();
    explicit DeviceMessageCache(const Limits& limits, RefusalFn refused = {});

    void saveMessage(const DeviceMessage& message);
    void saveMessages(const std::vector<DeviceMessage>& messages);
    // Stores each element under the given ids (its own key); the copy keeps its own ids.
    void saveMessages(std::uint16_t deviceId, std::uint16_t messageId,
                      const std::vector<DeviceMessage>& messages);
    // A value of the node itself (the gimbal link state): kept until `clear`, whatever its age.
    void saveOwnMessage(const DeviceMessage& message);

    std::optional<DeviceMessage> getMsg(std::uint16_t deviceId, std::uint16_t messageId,
                                        const std::string& key) const;
    void clear();
    std::size_t size() const;
    const Limits& limits() const { return limits_; }

 private:
    struct Entry {
        CachedMessageData data;
        std::size_t bytes = 0;
        bool own = false;
        // Place in `order_` (received entries only).
        std::list<const DeviceMessageCacheKey*>::iterator order;
    };
    using Map = std::map<DeviceMessageCacheKey, Entry>;

    struct Refusals {
        std::size_t count = 0;
        std::string first;
    };

    void store(std::vector<std::pair<DeviceMessageCacheKey, const DeviceMessage*>> items, bool own);
    void storeLocked(DeviceMessageCacheKey key, const DeviceMessage& message, Clock::time_point now,
                     bool own, Refusals& refusals);
    void eraseLocked(Map::iterator it);
    // Frees expired entries, oldest first, until a new entry of `bytes` fits; false if it still
    // does not.
    bool makeRoomLocked(std::size_t bytes, Clock::time_point now);
    bool expired(const Entry& entry, Clock::time_point now) const;

    Limits limits_;
    RefusalFn refused_;
    mutable std::mutex mutex_;
    Map entries_;
    // Received entries, least recently stored first.
    std::list<const DeviceMessageCacheKey*> order_;
    std::size_t bytes_ = 0;
};

}  // namespace task_engine
