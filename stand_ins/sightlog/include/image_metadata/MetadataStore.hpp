// Platform values collected from device messages, waiting to be stamped into pictures.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "SwAny.h"
#include "SwString.h"

namespace image_metadata {

// How a value is brought to a picture's capture time.
enum class Interpolation {
  Step,    // the newest report at or before the capture time
  Linear,  // linear between the two reports around the capture time
  Angle,   // as Linear, the short way round, the result in [-180, 180)
};

// The node edits the store directly: after each picture it increments `pictureCounter` and
// removes the expiring entries whose `expiryCount` is at most the new counter.
struct MetadataStore {
  // One report of a value: when it held (steady clock, nanoseconds) and what it was.
  struct Sample {
    int64_t timeNs = 0;
    SwAny value;
    double numeric = 0.0;  // the value as double, for numeric kinds
  };

  struct Entry {
    SwAny value;               // int (int32), unsigned long long (uint64), double or std::string
    uint64_t expiryCount = 0;  // removed once the picture counter reaches this value
    bool expiring = false;

    // The reports of the value, oldest first (at most kMaxSamples), and the rules of its entry.
    // A store filled by hand (no sample) stamps `value` into every picture.
    std::deque<Sample> samples;
    Interpolation interpolation = Interpolation::Step;
    int64_t maxAgeNs = 0;            // 0: no age limit
    int64_t maxExtrapolationNs = 0;  // 0: never carried beyond the newest report
    int64_t maxWaitNs = 0;           // 0: a picture never waits for a later report
    int64_t reportPeriodNs = 0;      // the device's reporting period, 0: unknown
    int64_t lastReportNs = 0;        // the time taken for the newest report received
    std::string rateKey;             // metadata key of the value's rate of change per second
  };

  // Enough to bracket a capture time a few report periods back (pictures reach the node after
  // their render and transport, reports after theirs).
  static constexpr size_t kMaxSamples = 16;

  uint64_t pictureCounter = 0;
  // Keyed by metadata key, or by key + "@" + camera index for a value of one camera only.
  std::unordered_map<SwString, Entry> entries;
};

}  // namespace image_metadata
