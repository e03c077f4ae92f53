// Platform values from device messages: which (device, message, key) gives which metadata key,
// and the ingestion of device message arrays into a MetadataStore.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "device_linker/msg/device_message_array.hpp"
#include "image_metadata/MetadataStore.hpp"

namespace image_metadata {
namespace input {

enum class ValueKind { Int32, UInt64, Double, String };

enum class ValueRole {
  None,
  SatelliteCount,  // handed to the satellite-count callback (int32)
  GnssTime,        // handed to the GNSS-time callback (uint64, microseconds since 1970)
};

// One row of the table: a device value and what becomes of it.
struct MappingEntry {
  uint32_t deviceId = 0;
  uint32_t messageId = 0;
  std::string key;          // the device message key, matched exactly
  std::string metadataKey;  // empty only for a value that has a role and is not stamped
  ValueKind kind = ValueKind::Double;
  double scale = 1.0;                  // numeric kinds: value x scale
  uint64_t expiryPictures = 0;         // 0: kept until replaced; N: stamped into N pictures
  std::optional<int32_t> cameraIndex;  // stamped only into pictures of that camera
  ValueRole role = ValueRole::None;
  // Bringing the value to a picture's capture time (docs/image_metadata.md, "Capture time").
  Interpolation interpolation = Interpolation::Step;
  double maxAgeMs = 0.0;            // 0: no age limit; else left out of a later picture
  double maxExtrapolationMs = 0.0;  // carried along the last reports' slope for at most this
  double reportDelayMs = 0.0;       // how long before its arrival a report's value held
  // A picture captured after the newest report waits at most this long (from its capture time)
  // for the reports that place it: the one after it, and after a start from rest the next one.
  double maxWaitMs = 0.0;
  // The device's own reporting period (0: unknown). The transport delays each report by its
  // own amount (4.5 ms spread, up to 20 ms, on a loaded machine, where the device reported
  // every 20 ms within 1 ms): the report times are then kept on the device's schedule.
  double reportPeriodMs = 0.0;
  std::string rateMetadataKey;  // also stamps the value's rate of change per second
};

// Longest text stored from a device value, in bytes (cut at a UTF-8 character boundary).
constexpr size_t kMaxTextBytes = 256;

// An entry as the index holds it, with the name its values are stored under.
struct MappingTarget {
  const MappingEntry* entry = nullptr;
  SwString storeName;
};

class MappingTable {
 public:
  MappingTable() = default;

  // The table of the sample protocol (deploy/config/SorvelProtocol.json): gimbal position
  // status (class 0, bloc 0x81) PanPos and TiltPos to "pan_deg" and "tilt_deg"; day and
  // infrared optics (0xA1 and 0xA2, bloc 0x80) fieldOfView to "hfov_deg" of camera 0 and 1.
  static MappingTable builtIn();

  // Parses the JSON form ({"entries": [...]}, docs/image_metadata.md). An entry that is not
  // valid is left out and its reason appended to `problems`; a text that is not a JSON object
  // with an "entries" array gives an empty table, its reason in `error`.
  static MappingTable fromJson(const std::string& text, std::vector<std::string>& problems,
                               std::string& error);

  // Checks one entry; empty when it is valid, else the reason.
  static std::string validate(const MappingEntry& entry);

  // Adds a valid entry (returns false and leaves the table unchanged otherwise).
  bool add(const MappingEntry& entry);

  const std::vector<MappingEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

  // Entries of one device value, or null when the value is not mapped.
  const std::vector<MappingTarget>* find(uint32_t deviceId, uint32_t messageId,
                                         const std::string& key) const;

  MappingTable(const MappingTable& other) { *this = other; }
  MappingTable& operator=(const MappingTable& other);
  MappingTable(MappingTable&&) = default;
  MappingTable& operator=(MappingTable&&) = default;

 private:
  void index_();

  std::vector<MappingEntry> entries_;
  // (device << 32 | message) -> key -> entries; rebuilt from entries_ on every change.
  std::unordered_map<uint64_t, std::unordered_map<std::string, std::vector<MappingTarget>>>
      index_map_;
};

// Where the process's table came from, and what was refused on the way.
struct MappingTableReport {
  std::string source;  // the file, or "built-in"
  size_t entryCount = 0;
  std::string error;                  // the file could not be used at all (then no values map)
  std::vector<std::string> problems;  // entries left out, one reason each
};

// Relative to the working directory, as every node configuration file.
constexpr char kMappingFile[] = "config/image_metadata_map.json";

// Reads `path`: the built-in table when the file does not exist; the file's valid entries when
// it does; no entry at all when it exists but cannot be read as a table (a faulty file must not
// be replaced by values meant for another protocol).
std::shared_ptr<const MappingTable> loadMappingTable(const std::string& path,
                                                     MappingTableReport& report);

// The table the two-argument form of ingestion uses: loaded from kMappingFile on first use.
std::shared_ptr<const MappingTable> activeMappingTable();
MappingTableReport activeMappingTableReport();
// Replaces the process's table (tools and tests).
void setActiveMappingTable(std::shared_ptr<const MappingTable> table, const std::string& source);
// Makes the process's table with `load` (in place of the plain file load) unless it has one
// already; true when `load` ran. For a process that recovers a damaged file before using it.
bool loadActiveMappingTableWith(
    const std::function<std::shared_ptr<const MappingTable>(MappingTableReport&)>& load);

// Stores the array's mapped values in `store`. Unmapped keys, numbers that are not finite or do
// not fit the kind, and values of another kind are dropped; texts are cut at kMaxTextBytes.
// `satelliteCount` and `gnssTime` are called for values with those roles; `numericValue` (may be
// empty) for every numeric value stored, with its metadata key and value as double.
void ingestDeviceMessageArray(const device_linker::msg::DeviceMessageArray& array,
                              MetadataStore& store,
                              const std::function<void(int32_t)>& satelliteCount,
                              const std::function<void(uint64_t)>& gnssTime,
                              const std::function<void(const std::string&, double)>& numericValue);

// The same with an explicit table.
void ingestDeviceMessageArray(const MappingTable& table,
                              const device_linker::msg::DeviceMessageArray& array,
                              MetadataStore& store,
                              const std::function<void(int32_t)>& satelliteCount,
                              const std::function<void(uint64_t)>& gnssTime,
                              const std::function<void(const std::string&, double)>& numericValue);

// The same, the array received at `receivedNs` (steady clock, nanoseconds): each value is kept
// as a report of that time less its entry's report delay. The forms above take the time of the
// call.
void ingestDeviceMessageArray(const MappingTable& table,
                              const device_linker::msg::DeviceMessageArray& array,
                              MetadataStore& store, int64_t receivedNs,
                              const std::function<void(int32_t)>& satelliteCount,
                              const std::function<void(uint64_t)>& gnssTime,
                              const std::function<void(const std::string&, double)>& numericValue);

// Store name of an entry: its metadata key, with "@" + camera index for a one-camera value.
std::string storeName(const MappingEntry& entry);

}  // namespace input
}  // namespace image_metadata
