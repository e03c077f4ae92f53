/*
 * Keeps the latest message per device id, message id and key in memory, under one mutex. The save
 * methods build keys and hand them with borrowed message pointers to `store`, which reads the
 * clock once, locks once and passes each item to `storeLocked`. Entries saved as own stay outside
 * the limits, the byte count and the age order. The others share `order_`, oldest store first, and
 * `bytes_`, which must change together with `entries_`.
 */
#include "task_engine/device_message_cache.hpp"

#include <utility>

namespace task_engine {

namespace {

// What a stored copy costs, about: the record and everything it owns.
std::size_t messageBytes(const device_linker::msg::DeviceMessage& message) {
    const auto& value = message.value;
    std::size_t bytes = sizeof message + message.key.size() + value.string_value.size() +
                        value.byte_array_value.size() + value.bool_array_value.size() +
                        value.integer_array_value.size() * sizeof(std::int64_t) +
                        value.double_array_value.size() * sizeof(double);
    for (const auto& text : value.string_array_value) {
        bytes += sizeof text + text.size();
    }
    return bytes;
}

std::string describe(const DeviceMessageCacheKey& key) {
    return std::to_string(key.device_id) + "/" + std::to_string(key.message_id) + "/" + key.key;
}

}  // namespace

DeviceMessageCache::DeviceMessageCache() : DeviceMessageCache(Limits{}) {}

DeviceMessageCache::DeviceMessageCache(const Limits& limits, RefusalFn refused)
    : limits_(limits), refused_(std::move(refused)) {}

// Age counts from the last store, as reading does not renew it. An expired entry stays readable
// until `makeRoomLocked` needs its place.
bool DeviceMessageCache::expired(const Entry& entry, Clock::time_point now) const {
    return !entry.own && now - entry.data.stored_at > limits_.maxAge;
}

void DeviceMessageCache::eraseLocked(Map::iterator it) {
    if (!it->second.own) {
        // The list position and byte count are read from the entry, so both must be settled before
        // the entry itself is erased.
        order_.erase(it->second.order);
        bytes_ -= it->second.bytes;
    }
    entries_.erase(it);
}

// Evicts from the front of the age order, and expired entries only: with `maxEntries` 3 and three
// fresh keys, a fourth is refused rather than pushing one out.
bool DeviceMessageCache::makeRoomLocked(std::size_t bytes, Clock::time_point now) {
    auto full = [&] {
        // The count uses >= because one more entry is about to be added; for bytes, a total
        // exactly at the limit still fits.
        return order_.size() >= limits_.maxEntries || bytes_ + bytes > limits_.maxBytes;
    };
    while (full() && !order_.empty()) {
        const auto it = entries_.find(*order_.front());
        if (!expired(it->second, now)) {
            break;
        }
        eraseLocked(it);
    }
    return !full();
}

void DeviceMessageCache::storeLocked(DeviceMessageCacheKey key, const DeviceMessage& message,
                                     Clock::time_point now, bool own, Refusals& refusals) {
    const std::size_t bytes = messageBytes(message);
    auto refuse = [&](const DeviceMessageCacheKey& which) {
        // Only the first refused key is put into text, so a large refused batch builds one
        // description.
        if (refusals.count++ == 0) {
            refusals.first = describe(which);
        }
    };
    auto it = entries_.find(key);
    // A key changing between own and not own is removed and inserted anew, since only one of the
    // two kinds is in `order_` and `bytes_`.
    if (it != entries_.end() && it->second.own != own) {
        eraseLocked(it);
        it = entries_.end();
    }
    if (it != entries_.end()) {
        Entry& entry = it->second;
        if (!own) {
            // The old size is taken out before the new one is tested: at 900 of 1000 bytes,
            // replacing 200 with 350 gives 1050 and is refused. The old value goes too, so readers
            // get nothing rather than an outdated value.
            if (bytes_ - entry.bytes + bytes > limits_.maxBytes) {
                refuse(it->first);
                eraseLocked(it);
                return;
            }
            bytes_ = bytes_ - entry.bytes + bytes;
            // Moves the node to the newest end; splicing keeps `entry.order` valid.
            order_.splice(order_.end(), order_, entry.order);
        }
        entry.bytes = bytes;
        entry.data.message = message;
        entry.data.stored_at = now;
        return;
    }
    if (!own && !makeRoomLocked(bytes, now)) {
        refuse(key);
        return;
    }
    it = entries_.try_emplace(std::move(key)).first;
    Entry& entry = it->second;
    entry.data.message = message;
    entry.data.stored_at = now;
    entry.bytes = bytes;
    entry.own = own;
    if (!own) {
        // The list holds the address of the map's own key, so it must be taken after the insertion
        // and dropped no later than the entry.
        entry.order = order_.insert(order_.end(), &it->first);
        bytes_ += bytes;
    }
}

void DeviceMessageCache::store(
    std::vector<std::pair<DeviceMessageCacheKey, const DeviceMessage*>> items, bool own) {
    const auto now = Clock::now();
    Refusals refusals;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& item : items) {
            storeLocked(std::move(item.first), *item.second, now, own, refusals);
        }
    }
    // Reported after the lock is released, so the callback may call the cache without deadlocking,
    // and once per batch.
    if (refusals.count > 0 && refused_) {
        refused_("device value cache full (" + std::to_string(limits_.maxEntries) + " keys, " +
                 std::to_string(limits_.maxBytes) + " bytes): " + std::to_string(refusals.count) +
                 " value(s) not kept, the first " + refusals.first);
    }
}

void DeviceMessageCache::saveMessage(const DeviceMessage& message) {
    store({{DeviceMessageCacheKey{static_cast<std::uint16_t>(message.device_id),
                                  static_cast<std::uint16_t>(message.message_id), message.key},
            &message}},
          false);
}

void DeviceMessageCache::saveMessages(const std::vector<DeviceMessage>& messages) {
    std::vector<std::pair<DeviceMessageCacheKey, const DeviceMessage*>> items;
    items.reserve(messages.size());
    for (const auto& message : messages) {
        items.emplace_back(
            DeviceMessageCacheKey{static_cast<std::uint16_t>(message.device_id),
                                  static_cast<std::uint16_t>(message.message_id), message.key},
            &message);
    }
    store(std::move(items), false);
}

// The ids given here form the key; those inside the messages are not consulted.
void DeviceMessageCache::saveMessages(std::uint16_t deviceId, std::uint16_t messageId,
                                      const std::vector<DeviceMessage>& messages) {
    std::vector<std::pair<DeviceMessageCacheKey, const DeviceMessage*>> items;
    items.reserve(messages.size());
    for (const auto& message : messages) {
        items.emplace_back(DeviceMessageCacheKey{deviceId, messageId, message.key}, &message);
    }
    store(std::move(items), false);
}

void DeviceMessageCache::saveOwnMessage(const DeviceMessage& message) {
    store({{DeviceMessageCacheKey{static_cast<std::uint16_t>(message.device_id),
                                  static_cast<std::uint16_t>(message.message_id), message.key},
            &message}},
          true);
}

// Returns a copy made under the lock, so a later store or eviction cannot change what the caller
// holds.
std::optional<DeviceMessageCache::DeviceMessage> DeviceMessageCache::getMsg(
    std::uint16_t deviceId, std::uint16_t messageId, const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(DeviceMessageCacheKey{deviceId, messageId, key});
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second.data.message;
}

void DeviceMessageCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    order_.clear();
    bytes_ = 0;
}

// Own entries count too, so the result can exceed `maxEntries`.
std::size_t DeviceMessageCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace task_engine
