// Latest device value per (device, message, key) with its arrival time, and the typed read
// that every getter and status publisher uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "device_linker/msg/device_message.hpp"

namespace mavlink_manager {

struct DeviceMessageCacheKey {
  uint16_t deviceId = 0;
  uint16_t messageId = 0;
  std::string key;

  bool operator<(const DeviceMessageCacheKey& o) const {
    return std::tie(deviceId, messageId, key) < std::tie(o.deviceId, o.messageId, o.key);
  }
};

struct CachedMessageData {
  device_linker::msg::DeviceMessage message;
  std::chrono::steady_clock::time_point receivedAt{};
};

class DeviceMessageCacheView {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Devices report a bounded set of keys; a peer that invents keys must not grow the map
  // without end.
  static constexpr size_t kMaxKeys = 4096;

  // `clock` empty: the steady clock. `refused` is told (throttled by the caller) about keys
  // refused because the cache is full.
  explicit DeviceMessageCacheView(Clock clock = {},
                                  std::function<void(const std::string&)> refused = {});

  // False when the key is new and the cache already holds kMaxKeys keys.
  bool update(const DeviceMessageCacheKey& key, const device_linker::msg::DeviceMessage& message);
  std::optional<CachedMessageData> get(const DeviceMessageCacheKey& key) const;
  // The entry when present and no older than maxAge (maxAge <= 0: any age).
  std::optional<device_linker::msg::DeviceMessage> getFresh(const DeviceMessageCacheKey& key,
                                                            std::chrono::milliseconds maxAge) const;
  size_t size() const;
  std::chrono::steady_clock::time_point now() const;

 private:
  Clock clock_;
  std::function<void(const std::string&)> refused_;
  mutable std::mutex mutex_;
  std::map<DeviceMessageCacheKey, CachedMessageData> entries_;
};

namespace detail {
template <typename T>
std::optional<T> parse_integral_param_string(const std::string& text);
std::optional<double> parse_floating_param_string(const std::string& text);
// Conversion of a cached value to T by its parameter type (always gives a value).
template <typename T>
T convertParameterValue(const rcl_interfaces::msg::ParameterValue& value);
}  // namespace detail

// Instantiated for uint8_t, int8_t, uint16_t, int16_t, uint32_t, uint64_t, float, double and
// std::string. Empty when the key is missing or older than maxAge.
template <typename T>
std::optional<T> getCachedValue(const DeviceMessageCacheView& cache, uint16_t deviceId,
                                uint16_t messageId, const std::string& key,
                                std::chrono::milliseconds maxAge);

}  // namespace mavlink_manager
