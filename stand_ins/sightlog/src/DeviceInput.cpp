#include <cctype>
#include <cstdint>
#include <chrono>
#include <iterator>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "image_metadata/DeviceInput.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"

namespace image_metadata {
namespace input {

namespace {

using rcl_interfaces::msg::ParameterType;

// A device value read as a number: exact when it was an integer, else a double.
struct Number {
  enum class Type { Signed, Unsigned, Real } type = Type::Real;
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0.0;

  double asDouble() const {
    switch (type) {
      case Type::Signed:
        return static_cast<double>(s);
      case Type::Unsigned:
        return static_cast<double>(u);
      case Type::Real:
        return d;
    }
    return d;
  }
};

std::string_view trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string_view(text).substr(begin, end - begin);
}

template <typename T>
bool parseWhole(std::string_view text, T& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto result = std::from_chars(first, last, out);
  return result.ec == std::errc() && result.ptr == last;
}

// Device linkers publish their values as text ("12.5", "-4"); other publishers may send numbers.
// Text is read in the C convention whatever the locale.
std::optional<Number> readNumber(const rcl_interfaces::msg::ParameterValue& value) {
  Number n;
  switch (value.type) {
    case ParameterType::PARAMETER_BOOL:
      n.type = Number::Type::Signed;
      n.s = value.bool_value ? 1 : 0;
      return n;
    case ParameterType::PARAMETER_INTEGER:
      n.type = Number::Type::Signed;
      n.s = value.integer_value;
      return n;
    case ParameterType::PARAMETER_DOUBLE:
      n.type = Number::Type::Real;
      n.d = value.double_value;
      return n;
    case ParameterType::PARAMETER_STRING: {
      std::string_view text = trimmed(value.string_value);
      if (text.empty()) return std::nullopt;
      if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no plus sign
      if (parseWhole(text, n.s)) {
        n.type = Number::Type::Signed;
        return n;
      }
      if (parseWhole(text, n.u)) {
        n.type = Number::Type::Unsigned;
        return n;
      }
      if (parseWhole(text, n.d)) {
        n.type = Number::Type::Real;
        return n;
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Cuts at most kMaxTextBytes bytes without splitting a UTF-8 sequence.
std::string cutText(const std::string& text) {
  if (text.size() <= kMaxTextBytes) return text;
  size_t end = kMaxTextBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

struct Converted {
  SwAny value;
  double numeric = 0.0;  // the value as double, for numeric kinds
  int32_t i32 = 0;
  uint64_t u64 = 0;
};

// The value in the entry's kind, or nothing when it does not fit.
std::optional<Converted> convert(const MappingEntry& entry,
                                 const rcl_interfaces::msg::ParameterValue& value) {
  Converted out;
  if (entry.kind == ValueKind::String) {
    if (value.type != ParameterType::PARAMETER_STRING) return std::nullopt;
    out.value = SwAny(cutText(value.string_value));
    return out;
  }
  const std::optional<Number> n = readNumber(value);
  if (!n) return std::nullopt;
  const bool exact = entry.scale == 1.0 && n->type != Number::Type::Real;
  switch (entry.kind) {
    case ValueKind::Int32: {
      int64_t v = 0;
      if (exact) {
        if (n->type == Number::Type::Unsigned) return std::nullopt;  // above int64, so above int32
        v = n->s;
      } else {
        const double x = std::round(n->asDouble() * entry.scale);
        if (!std::isfinite(x) || x < -2147483648.0 || x > 2147483647.0) return std::nullopt;
        v = static_cast<int64_t>(x);
      }
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
      }
      out.i32 = static_cast<int32_t>(v);
      out.numeric = static_cast<double>(v);
      out.value = SwAny(static_cast<int>(out.i32));
      return out;
    }
    case ValueKind::UInt64: {
      if (exact) {
        if (n->type == Number::Type::Signed && n->s < 0) return std::nullopt;
        out.u64 = n->type == Number::Type::Signed ? static_cast<uint64_t>(n->s) : n->u;
      } else {
        const double x = std::round(n->asDouble() * entry.scale);
        // 2^64 itself does not fit.
        if (!std::isfinite(x) || x < 0.0 || x >= 18446744073709551616.0) return std::nullopt;
        out.u64 = static_cast<uint64_t>(x);
      }
      out.numeric = static_cast<double>(out.u64);
      out.value = SwAny(static_cast<unsigned long long>(out.u64));
      return out;
    }
    case ValueKind::Double: {
      const double x = n->asDouble() * entry.scale;
      if (!std::isfinite(x)) return std::nullopt;
      out.numeric = x;
      out.value = SwAny(x);
      return out;
    }
    case ValueKind::String:
      break;
  }
  return std::nullopt;
}

// A report of a device that reports on a schedule is taken at its place on that schedule:
// one that came later than the schedule (a slower transport) at the scheduled time, one that
// came earlier moves the schedule (the transport was faster until then). The schedule also
// slips 1/64 of a period late at each report, so that it follows a device whose period is a
// little longer than the one configured. A report far off the schedule (half a period early,
// three quarters late: a lost report, a silence, a report on request) starts a new one.
int64_t onSchedule(MetadataStore::Entry& stored, int64_t arrivalNs) {
  const int64_t period = stored.reportPeriodNs;
  int64_t taken = arrivalNs;
  if (period > 0 && stored.lastReportNs != 0) {
    const int64_t due = stored.lastReportNs + period;
    if (arrivalNs > due - period / 2 && arrivalNs < due + period * 3 / 4) {
      taken = std::min(arrivalNs, due + period / 64);
    }
  }
  stored.lastReportNs = taken;
  return taken;
}

}  // namespace

void ingestDeviceMessageArray(const MappingTable& table,
                              const device_linker::msg::DeviceMessageArray& array,
                              MetadataStore& store, int64_t receivedNs,
                              const std::function<void(int32_t)>& satelliteCount,
                              const std::function<void(uint64_t)>& gnssTime,
                              const std::function<void(const std::string&, double)>& numericValue) {
  for (const auto& message : array.messages) {
    const std::vector<MappingTarget>* targets =
        table.find(message.device_id, message.message_id, message.key);
    if (!targets) continue;
    for (const MappingTarget& target : *targets) {
      const MappingEntry& entry = *target.entry;
      std::optional<Converted> converted = convert(entry, message.value);
      if (!converted) continue;
      if (entry.role == ValueRole::SatelliteCount && satelliteCount) satelliteCount(converted->i32);
      if (entry.role == ValueRole::GnssTime && gnssTime) {
        // The time the report read was its delay before it arrived: the clock now is that much
        // later.
        const auto delayUs = static_cast<uint64_t>(std::llround(entry.reportDelayMs * 1e3));
        gnssTime(converted->u64 > UINT64_MAX - delayUs ? UINT64_MAX : converted->u64 + delayUs);
      }
      if (entry.metadataKey.empty()) continue;
      if (numericValue && entry.kind != ValueKind::String) {
        numericValue(entry.metadataKey, converted->numeric);
      }
      MetadataStore::Entry& stored = store.entries[target.storeName];
      stored.interpolation = entry.interpolation;
      stored.maxAgeNs = static_cast<int64_t>(std::llround(entry.maxAgeMs * 1e6));
      stored.maxExtrapolationNs =
          static_cast<int64_t>(std::llround(entry.maxExtrapolationMs * 1e6));
      stored.maxWaitNs = static_cast<int64_t>(std::llround(entry.maxWaitMs * 1e6));
      stored.rateKey = entry.rateMetadataKey;
      MetadataStore::Sample sample;
      stored.reportPeriodNs = static_cast<int64_t>(std::llround(entry.reportPeriodMs * 1e6));
      sample.timeNs = onSchedule(
          stored, receivedNs - static_cast<int64_t>(std::llround(entry.reportDelayMs * 1e6)));
      sample.value = converted->value;
      sample.numeric = converted->numeric;
      // Reports are kept in time order; one of the same time replaces the earlier.
      auto at = stored.samples.end();
      while (at != stored.samples.begin() && std::prev(at)->timeNs > sample.timeNs) --at;
      if (at != stored.samples.begin() && std::prev(at)->timeNs == sample.timeNs) {
        *std::prev(at) = std::move(sample);
      } else {
        stored.samples.insert(at, std::move(sample));
      }
      while (stored.samples.size() > MetadataStore::kMaxSamples) stored.samples.pop_front();
      stored.value = stored.samples.back().value;
      stored.expiring = entry.expiryPictures > 0;
      stored.expiryCount = stored.expiring ? store.pictureCounter + entry.expiryPictures : 0;
    }
  }
}

void ingestDeviceMessageArray(const MappingTable& table,
                              const device_linker::msg::DeviceMessageArray& array,
                              MetadataStore& store,
                              const std::function<void(int32_t)>& satelliteCount,
                              const std::function<void(uint64_t)>& gnssTime,
                              const std::function<void(const std::string&, double)>& numericValue) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  ingestDeviceMessageArray(table, array, store, now, satelliteCount, gnssTime, numericValue);
}

void ingestDeviceMessageArray(const device_linker::msg::DeviceMessageArray& array,
                              MetadataStore& store,
                              const std::function<void(int32_t)>& satelliteCount,
                              const std::function<void(uint64_t)>& gnssTime,
                              const std::function<void(const std::string&, double)>& numericValue) {
  const std::shared_ptr<const MappingTable> table = activeMappingTable();
  ingestDeviceMessageArray(*table, array, store, satelliteCount, gnssTime, numericValue);
}

}  // namespace input
}  // namespace image_metadata
