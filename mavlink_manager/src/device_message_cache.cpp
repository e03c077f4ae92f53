#include "mavlink_manager/device_message_cache.hpp"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "SwCLocale.h"
#include "mavlink_manager/numeric.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"

namespace mavlink_manager {

DeviceMessageCacheView::DeviceMessageCacheView(Clock clock,
                                               std::function<void(const std::string&)> refused)
    : clock_(std::move(clock)), refused_(std::move(refused)) {}

std::chrono::steady_clock::time_point DeviceMessageCacheView::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool DeviceMessageCacheView::update(const DeviceMessageCacheKey& key,
                                    const device_linker::msg::DeviceMessage& message) {
  const auto t = now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() < kMaxKeys) {
        it = entries_.emplace(key, CachedMessageData()).first;
      }
    }
    if (it != entries_.end()) {
      it->second.message = message;
      it->second.receivedAt = t;
      return true;
    }
  }
  if (refused_) {
    refused_("device value cache full (" + std::to_string(kMaxKeys) + " keys); refusing " +
             std::to_string(key.deviceId) + "/" + std::to_string(key.messageId) + "/" + key.key);
  }
  return false;
}

std::optional<CachedMessageData> DeviceMessageCacheView::get(
    const DeviceMessageCacheKey& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<device_linker::msg::DeviceMessage> DeviceMessageCacheView::getFresh(
    const DeviceMessageCacheKey& key, std::chrono::milliseconds maxAge) const {
  const auto t = now();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  if (maxAge.count() > 0 && t - it->second.receivedAt > maxAge) {
    return std::nullopt;
  }
  return it->second.message;
}

size_t DeviceMessageCacheView::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

namespace detail {
namespace {
std::string trimmed(const std::string& text) {
  const char* ws = " \t\n\v\f\r";
  const size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) {
    return {};
  }
  return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

template <typename T>
bool inRange(long double v) {
  return v >= static_cast<long double>(std::numeric_limits<T>::min()) &&
         v <= static_cast<long double>(std::numeric_limits<T>::max());
}
}  // namespace

template <typename T>
std::optional<T> parse_integral_param_string(const std::string& text) {
  const std::string t = trimmed(text);
  if (t.empty()) {
    return std::nullopt;
  }
  const char* begin = t.c_str();
  char* end = nullptr;
  errno = 0;
  if constexpr (std::is_unsigned_v<T>) {
    if (t[0] != '-') {
      const unsigned long long v = ::strtoull_l(begin, &end, 0, SwCLocale::get());
      if (errno == 0 && end == begin + t.size() && v <= std::numeric_limits<T>::max()) {
        return static_cast<T>(v);
      }
    } else {
      return std::nullopt;
    }
  } else {
    const long long v = ::strtoll_l(begin, &end, 0, SwCLocale::get());
    if (errno == 0 && end == begin + t.size() && v >= std::numeric_limits<T>::min() &&
        v <= std::numeric_limits<T>::max()) {
      return static_cast<T>(v);
    }
  }
  // A fractional text within the range is truncated toward zero.
  errno = 0;
  const long double f = ::strtold_l(begin, &end, SwCLocale::get());
  if (errno == 0 && end == begin + t.size() && std::isfinite(static_cast<double>(f)) &&
      inRange<T>(f)) {
    return static_cast<T>(f);
  }
  return std::nullopt;
}

std::optional<double> parse_floating_param_string(const std::string& text) {
  const std::string t = trimmed(text);
  if (t.empty()) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const double v = ::strtod_l(t.c_str(), &end, SwCLocale::get());
  if (errno != 0 || end != t.c_str() + t.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

namespace {
double leadingNumber(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double v = ::strtod_l(text.c_str(), &end, SwCLocale::get());
  if (end == text.c_str() || (errno == ERANGE && std::isinf(v))) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return v;
}

std::string fixedSix(double v) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  if (r.ec != std::errc()) {
    return {};
  }
  return std::string(buf, r.ptr);
}

template <typename T>
T integerFromText(const std::string& text) {
  if (auto v = parse_integral_param_string<T>(text)) {
    return *v;
  }
  if (auto f = parse_floating_param_string(text)) {
    T out{};
    if (roundedInRange<T>(*f, out)) {
      return out;
    }
  }
  return 0;
}
}  // namespace

template <typename T>
T convertParameterValue(const rcl_interfaces::msg::ParameterValue& v) {
  using PV = rcl_interfaces::msg::ParameterType;
  if constexpr (std::is_same_v<T, std::string>) {
    switch (v.type) {
      case PV::PARAMETER_BOOL:
        return v.bool_value ? "true" : "false";
      case PV::PARAMETER_INTEGER:
        return std::to_string(v.integer_value);
      case PV::PARAMETER_DOUBLE:
        return fixedSix(v.double_value);
      case PV::PARAMETER_STRING:
        return v.string_value;
      default:
        return {};
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    switch (v.type) {
      case PV::PARAMETER_BOOL:
        return v.bool_value ? T(1) : T(0);
      case PV::PARAMETER_INTEGER:
        return static_cast<T>(v.integer_value);
      case PV::PARAMETER_DOUBLE:
        return static_cast<T>(v.double_value);
      case PV::PARAMETER_STRING:
        return static_cast<T>(leadingNumber(v.string_value));
      default:
        return std::numeric_limits<T>::quiet_NaN();
    }
  } else {
    switch (v.type) {
      case PV::PARAMETER_BOOL:
        return v.bool_value ? 1 : 0;
      // The low bits, as the devices' own readers do.
      case PV::PARAMETER_INTEGER:
        return static_cast<T>(static_cast<uint64_t>(v.integer_value));
      case PV::PARAMETER_DOUBLE: {
        T out{};
        return roundedInRange<T>(v.double_value, out) ? out : T(0);
      }
      case PV::PARAMETER_STRING:
        return integerFromText<T>(v.string_value);
      default:
        return 0;
    }
  }
}

}  // namespace detail

template <typename T>
std::optional<T> getCachedValue(const DeviceMessageCacheView& cache, uint16_t deviceId,
                                uint16_t messageId, const std::string& key,
                                std::chrono::milliseconds maxAge) {
  const auto message = cache.getFresh(DeviceMessageCacheKey{deviceId, messageId, key}, maxAge);
  if (!message) {
    return std::nullopt;
  }
  return detail::convertParameterValue<T>(message->value);
}

#define MAVLINK_MANAGER_CACHE_TYPE(T)                                                            \
  template std::optional<T> getCachedValue<T>(const DeviceMessageCacheView&, uint16_t, uint16_t, \
                                              const std::string&, std::chrono::milliseconds);    \
  template T detail::convertParameterValue<T>(const rcl_interfaces::msg::ParameterValue&);
MAVLINK_MANAGER_CACHE_TYPE(uint8_t)
MAVLINK_MANAGER_CACHE_TYPE(int8_t)
MAVLINK_MANAGER_CACHE_TYPE(uint16_t)
MAVLINK_MANAGER_CACHE_TYPE(int16_t)
MAVLINK_MANAGER_CACHE_TYPE(uint32_t)
MAVLINK_MANAGER_CACHE_TYPE(int32_t)
MAVLINK_MANAGER_CACHE_TYPE(uint64_t)
MAVLINK_MANAGER_CACHE_TYPE(float)
MAVLINK_MANAGER_CACHE_TYPE(double)
MAVLINK_MANAGER_CACHE_TYPE(std::string)
#undef MAVLINK_MANAGER_CACHE_TYPE

template std::optional<uint8_t> detail::parse_integral_param_string<uint8_t>(const std::string&);
template std::optional<uint16_t> detail::parse_integral_param_string<uint16_t>(const std::string&);
template std::optional<uint32_t> detail::parse_integral_param_string<uint32_t>(const std::string&);
template std::optional<uint64_t> detail::parse_integral_param_string<uint64_t>(const std::string&);

}  // namespace mavlink_manager
