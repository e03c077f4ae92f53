#include "image_metadata/PictureMetadata.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace image_metadata {
namespace metadata {

namespace {

using BaseMetadata = vision::VisionPicture::BaseMetadata;
using Keys = BaseMetadata::Keys;

// Stored values are only ever one of the four kinds ingestion writes.
bool toMetadataValue(const SwAny& value, vision::VisionPicture::MetadataValue& out) {
  if (value.holds<double>()) {
    out = value.get<double>();
  } else if (value.holds<int>()) {
    out = static_cast<int32_t>(value.get<int>());
  } else if (value.holds<unsigned long long>()) {
    out = static_cast<uint64_t>(value.get<unsigned long long>());
  } else if (value.holds<std::string>()) {
    out = value.get<std::string>();
  } else {
    return false;
  }
  return true;
}

double wrapDegrees(double d) {
  const double r = std::remainder(d, 360.0);  // [-180, 180]
  return r >= 180.0 ? r - 360.0 : r;
}

bool within(int64_t span, int64_t limit) {
  return limit <= 0 || span <= limit;
}

}  // namespace

std::optional<ValueAtCapture> valueAtCapture(const MetadataStore::Entry& entry, int64_t captureNs) {
  const auto& samples = entry.samples;
  if (samples.empty()) return ValueAtCapture{entry.value, std::nullopt};
  // The first report after the capture time, and the one in force at it.
  auto after = std::upper_bound(
      samples.begin(), samples.end(), captureNs,
      [](int64_t t, const MetadataStore::Sample& sample) { return t < sample.timeNs; });
  const MetadataStore::Sample* next = after == samples.end() ? nullptr : &*after;
  const MetadataStore::Sample* prev = after == samples.begin() ? nullptr : &*std::prev(after);
  const bool interpolated = entry.interpolation != Interpolation::Step;
  const auto difference = [&](const MetadataStore::Sample& from, const MetadataStore::Sample& to) {
    const double d = to.numeric - from.numeric;
    return entry.interpolation == Interpolation::Angle ? wrapDegrees(d) : d;
  };
  const auto result = [&](double v, double ratePerSecond) {
    if (entry.interpolation == Interpolation::Angle) v = wrapDegrees(v);
    return ValueAtCapture{SwAny(v), ratePerSecond};
  };

  if (interpolated && prev && next && within(next->timeNs - prev->timeNs, entry.maxAgeNs)) {
    const double span = static_cast<double>(next->timeNs - prev->timeNs);
    const double moved = difference(*prev, *next);
    const double at = static_cast<double>(captureNs - prev->timeNs);
    // A motion that starts or stops between two reports (a zoom reaching its end, a slew
    // setting off) is no straight line from one to the other: at the far end of a zoom that
    // chord was 7 % off the field of view. The motion is taken as steady on each side of the
    // change, along the slope of the reports before and of those after (flat when the value
    // was moving and no report after is at hand: it stopped), and the change where those two
    // lines meet.
    const auto prevAt = std::prev(after);
    const MetadataStore::Sample* before =
        prevAt != samples.begin() &&
                within(prev->timeNs - std::prev(prevAt)->timeNs, entry.maxAgeNs)
            ? &*std::prev(prevAt)
            : nullptr;
    const auto afterNext = std::next(after);
    const MetadataStore::Sample* later =
        afterNext != samples.end() && within(afterNext->timeNs - next->timeNs, entry.maxAgeNs)
            ? &*afterNext
            : nullptr;
    std::optional<double> slopeBefore;  // per nanosecond
    std::optional<double> slopeAfter;
    if (before && prev->timeNs > before->timeNs) {
      slopeBefore = difference(*before, *prev) / static_cast<double>(prev->timeNs - before->timeNs);
    }
    if (later && later->timeNs > next->timeNs) {
      slopeAfter = difference(*next, *later) / static_cast<double>(later->timeNs - next->timeNs);
    } else if (slopeBefore && *slopeBefore != 0.0) {
      slopeAfter = 0.0;
    }
    if (slopeBefore && slopeAfter && *slopeBefore != *slopeAfter) {
      // Relative to the earlier report: slopeBefore * u = moved + slopeAfter * (u - span).
      const double change = (moved - *slopeAfter * span) / (*slopeBefore - *slopeAfter);
      if (change > 0.0 && change < span) {
        if (at <= change) return result(prev->numeric + *slopeBefore * at, *slopeBefore * 1e9);
        return result(prev->numeric + moved + *slopeAfter * (at - span), *slopeAfter * 1e9);
      }
    }
    const double slope = moved / span;  // per nanosecond
    return result(prev->numeric + slope * at, slope * 1e9);
  }
  if (interpolated && prev && !next && samples.size() >= 2 &&
      within(captureNs - prev->timeNs, entry.maxAgeNs)) {
    // After the newest report: along the last two reports' slope, for a bounded time only.
    const MetadataStore::Sample& older = *std::prev(std::prev(after));
    const int64_t span = prev->timeNs - older.timeNs;
    if (span > 0 && within(span, entry.maxAgeNs)) {
      const double slope = difference(older, *prev) / static_cast<double>(span);
      // No further than the two reports are apart either: reports that arrived bunched (a
      // transport hiccup) give a steep slope that must not be carried far.
      const int64_t ahead = std::min({captureNs - prev->timeNs, entry.maxExtrapolationNs, span});
      return result(prev->numeric + slope * static_cast<double>(ahead), slope * 1e9);
    }
  }
  // The report in force, unless older than the limit; before the first report (or after a
  // silence) the next one only when it came within the extrapolation bound: a report from a
  // quarter of a second later is no value of this picture.
  if (prev && within(captureNs - prev->timeNs, entry.maxAgeNs)) {
    return ValueAtCapture{prev->value, std::nullopt};
  }
  if (next && (entry.maxAgeNs <= 0 || next->timeNs - captureNs <= entry.maxExtrapolationNs)) {
    return ValueAtCapture{next->value, std::nullopt};
  }
  return std::nullopt;
}

std::optional<int64_t> reportWaitDeadline(const MetadataStore::Entry& entry, int64_t captureNs) {
  const auto& samples = entry.samples;
  if (entry.maxWaitNs <= 0 || entry.interpolation == Interpolation::Step || samples.empty()) {
    return std::nullopt;
  }
  const int64_t deadline = captureNs + entry.maxWaitNs;
  const auto after = std::upper_bound(
      samples.begin(), samples.end(), captureNs,
      [](int64_t t, const MetadataStore::Sample& sample) { return t < sample.timeNs; });
  if (after == samples.end()) {
    // A source already silent at the capture time is not waited for at every picture.
    if (!within(captureNs - samples.back().timeNs, entry.maxAgeNs)) return std::nullopt;
    return deadline;
  }
  if (after == samples.begin() || std::prev(after) == samples.begin()) return std::nullopt;
  const auto prev = std::prev(after);
  const auto before = std::prev(prev);
  // At rest before, moving after: how fast it set off is known from the report after only.
  const bool startedFromRest = before->numeric == prev->numeric && after->numeric != prev->numeric;
  if (startedFromRest && std::next(after) == samples.end()) return deadline;
  return std::nullopt;
}

std::optional<int64_t> reportWaitDeadline(const MetadataStore& store, int32_t cameraIndex,
                                          int64_t captureNs) {
  std::optional<int64_t> latest;
  const std::string cameraSuffix = "@" + std::to_string(cameraIndex);
  for (const auto& [name, entry] : store.entries) {
    const std::string& text = name;
    const size_t at = text.rfind('@');
    if (at != std::string::npos && text.compare(at, std::string::npos, cameraSuffix) != 0) {
      continue;
    }
    const std::optional<int64_t> deadline = reportWaitDeadline(entry, captureNs);
    if (deadline && (!latest || *deadline > *latest)) latest = deadline;
  }
  return latest;
}

BaseMetadata buildPictureBaseMetadata(const MetadataStore& store, std::optional<uint64_t> utcUsec,
                                      int32_t cameraIndex, const std::string& cameraName,
                                      uint32_t /*width*/, uint32_t /*height*/,
                                      std::optional<int64_t> captureNs,
                                      std::vector<std::string>* withheld) {
  BaseMetadata out;
  out.reserve(store.entries.size() + 4);
  const std::string cameraSuffix = "@" + std::to_string(cameraIndex);
  std::vector<std::string> left;
  vision::VisionPicture::MetadataValue value;
  // The entry's value for this picture; false when it is left out.
  const auto take = [&](const MetadataStore::Entry& entry, const std::string& key, bool overwrite) {
    SwAny raw = entry.value;
    std::optional<double> rate;
    if (captureNs) {
      std::optional<ValueAtCapture> at = valueAtCapture(entry, *captureNs);
      if (!at) {
        left.push_back(key);
        if (!entry.rateKey.empty()) left.push_back(entry.rateKey);
        return;
      }
      raw = std::move(at->value);
      rate = at->ratePerSecond;
    } else if (!entry.samples.empty()) {
      raw = entry.samples.back().value;
    }
    if (!overwrite && out.count(key)) return;
    if (!toMetadataValue(raw, value)) return;
    out[key] = std::move(value);
    if (entry.rateKey.empty()) return;
    if (rate) {
      out[entry.rateKey] = *rate;
    } else {
      left.push_back(entry.rateKey);
    }
  };
  for (const auto& [name, entry] : store.entries) {
    const std::string& text = name;
    const size_t at = text.rfind('@');
    if (at == std::string::npos) {
      // A value of every camera: a value of this camera under the same key wins.
      take(entry, text, false);
      continue;
    }
    if (text.size() - at != cameraSuffix.size() ||
        std::memcmp(text.data() + at, cameraSuffix.data(), cameraSuffix.size()) != 0) {
      continue;
    }
    take(entry, text.substr(0, at), true);
  }
  out[Keys::kSourceNs] = cameraName;
  out[Keys::kCameraName] = cameraName;
  out[Keys::kCameraIndex] = cameraIndex;
  if (utcUsec) out[Keys::kUtcTimestampUs] = *utcUsec;
  if (withheld) {
    for (std::string& key : left) {
      if (!out.count(key)) withheld->push_back(std::move(key));
    }
  }
  return out;
}

}  // namespace metadata
}  // namespace image_metadata
