/*
 * Decides under which metadata key, and with which settings, a device value is stored, using a
 * table from a JSON file or four built-in entries. Text goes through fromJson, which checks
 * entries with validate and passes the good ones to add; add rebuilds the index that find searches
 * by device, message and key. One process-wide table sits behind a mutex: the first request loads
 * it, unless a loader or a ready table was put in place before. It is handed out as a shared
 * pointer to const, so a reader keeps its table when another replaces it.
 */
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "image_metadata/DeviceInput.hpp"
#include "vision/VisionPicture.hpp"

namespace image_metadata {
namespace input {

namespace {

using Keys = vision::VisionPicture::BaseMetadata::Keys;

// Written by the picture builder itself.
bool isReservedKey(const std::string& key) {
  // buildPictureBaseMetadata assigns these after the stored entries, the timestamp only when it
  // has a UTC time, so a mapped value under one of them would be overwritten or pass for the
  // builder's own.
  return key == Keys::kSourceNs || key == Keys::kCameraIndex || key == Keys::kCameraName ||
         key == Keys::kUtcTimestampUs;
}

// Keys the KLV metadata node reads as text; it reads every other key it knows as a number.
bool isTextKey(const std::string& key) {
  return key == Keys::kCameraModelName || key == Keys::kPartNumber || key == Keys::kSerialNumber ||
         key == Keys::kSoftwareVersion;
}

// Lets validate refuse a text kind for these keys. A key in none of the three lists is accepted
// with any kind, so a new numeric key gets the check only once it is added here.
bool isNumericKey(const std::string& key) {
  static const std::set<std::string> keys = {Keys::kCameraType,
                                             Keys::kHfovDeg,
                                             Keys::kVfovDeg,
                                             Keys::kPanDeg,
                                             Keys::kTiltDeg,
                                             Keys::kRollDeg,
                                             Keys::kPitchDeg,
                                             Keys::kYawDeg,
                                             Keys::kHeadingDeg,
                                             Keys::kSensorLatDeg,
                                             Keys::kSensorLonDeg,
                                             Keys::kSensorAltM,
                                             Keys::kFrameCenterLatDeg,
                                             Keys::kFrameCenterLonDeg,
                                             Keys::kFrameCenterElevM,
                                             Keys::kTargetLrfLatDeg,
                                             Keys::kTargetLrfLonDeg,
                                             Keys::kTargetLrfElevM,
                                             Keys::kLaserRangeEnabled,
                                             Keys::kMeasuredSlantRangeM,
                                             Keys::kVelocityNorthMps,
                                             Keys::kVelocityEastMps,
                                             Keys::kVelocityDownMps,
                                             Keys::kAzimuthRateDps,
                                             Keys::kElevationRateDps,
                                             Keys::kRollRateDps,
                                             Keys::kNavSatCount,
                                             Keys::kPositioningMethodSource,
                                             Keys::kPlatformStatus,
                                             Keys::kGimbalModeRaw,
                                             Keys::kLaserPrfCode,
                                             Keys::kQuatX,
                                             Keys::kQuatY,
                                             Keys::kQuatZ,
                                             Keys::kQuatW,
                                             Keys::kGimbalModelCode,
                                             Keys::kZoomRatio};
  return keys.count(key) != 0;
}

const char* kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::Int32:
      return "int32";
    case ValueKind::UInt64:
      return "uint64";
    case ValueKind::Double:
      return "double";
    case ValueKind::String:
      return "string";
  }
  return "?";
}

// The cast comes before the shift because shifting a 32-bit value by 32 is undefined. Device 0xA1
// with message 0x80 gives 0xA100000080, and no two pairs share a result.
uint64_t indexKey(uint32_t deviceId, uint32_t messageId) {
  return (static_cast<uint64_t>(deviceId) << 32) | messageId;
}

// A JSON number or a text holding a decimal or "0x" hexadecimal integer, in 0..max.
bool readUnsigned(const SwJsonValue& value, uint64_t max, uint64_t& out) {
  if (value.isInteger()) {
    // The sign is tested first, because the cast would turn -1 into a huge value.
    if (value.intValue() < 0 || static_cast<uint64_t>(value.intValue()) > max) return false;
    out = static_cast<uint64_t>(value.intValue());
    return true;
  }
  if (value.isDouble()) {
    const double d = value.doubleValue();
    // Accepts 129.0 but not 129.5. The range is checked before the cast below, since converting a
    // double that does not fit the integer type is undefined.
    if (!std::isfinite(d) || d < 0 || d != std::trunc(d) || d > static_cast<double>(max))
      return false;
    out = static_cast<uint64_t>(d);
    return true;
  }
  if (!value.isString()) return false;
  const std::string& text = value.stringValue();
  // strtoull would skip leading space and take a sign, even turning "-1" into a large value, so
  // these are refused beforehand.
  if (text.empty() || text[0] == '-' || text[0] == '+' ||
      std::isspace(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  // The base is chosen by hand so that a leading zero does not mean octal: "010" gives 10 and
  // "0x10" gives 16. A bare "0x" counts as decimal and fails below, where parsing stops at the x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  // Overflow shows in errno, and trailing characters as in "12ab" show in end. out is written only
  // on success.
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

std::string describe(const MappingEntry& e) {
  std::ostringstream text;
  text << "device " << e.deviceId << " message " << e.messageId << " key '" << e.key << "'";
  return text.str();
}

}  // namespace

// A value for one camera carries its index as a suffix: key "zoom" for camera 1 becomes "zoom@1",
// while the bare "zoom" serves every camera. buildPictureBaseMetadata splits names of this form at
// the last '@', so both must change together.
std::string storeName(const MappingEntry& entry) {
  if (!entry.cameraIndex) return entry.metadataKey;
  return entry.metadataKey + "@" + std::to_string(*entry.cameraIndex);
}

MappingTable MappingTable::builtIn() {
  MappingTable table;
  // Fields not set here keep the defaults of MappingEntry.
  auto add = [&table](uint32_t device, uint32_t message, const char* key,
                      const std::string& metadataKey, std::optional<int32_t> camera) {
    MappingEntry e;
    e.deviceId = device;
    e.messageId = message;
    e.key = key;
    e.metadataKey = metadataKey;
    e.kind = ValueKind::Double;
    e.cameraIndex = camera;
    table.add(e);
  };
  // Pan and tilt carry no camera index and so apply to every camera. The two fieldOfView entries
  // are told apart by device: 0xA1 feeds camera 0 and 0xA2 camera 1.
  add(0x00, 0x81, "PanPos", Keys::kPanDeg, std::nullopt);
  add(0x00, 0x81, "TiltPos", Keys::kTiltDeg, std::nullopt);
  add(0xA1, 0x80, "fieldOfView", Keys::kHfovDeg, 0);
  add(0xA2, 0x80, "fieldOfView", Keys::kHfovDeg, 1);
  return table;
}

// Returns the first problem found, or an empty string for a usable entry. An entry with several
// problems reports just one of them.
std::string MappingTable::validate(const MappingEntry& e) {
  if (e.key.empty()) return "empty device key";
  // A role alone, a metadata key alone or both together are accepted.
  if (e.metadataKey.empty() && e.role == ValueRole::None) {
    return "no metadata key and no role: the value would go nowhere";
  }
  if (!e.metadataKey.empty()) {
    // storeName uses '@' to set off the camera index, so a key holding one could be taken for a
    // value of a single camera.
    if (e.metadataKey.find('@') != std::string::npos) return "metadata key may not hold '@'";
    if (isReservedKey(e.metadataKey)) {
      return "metadata key '" + e.metadataKey + "' is written by the node itself";
    }
    if (isTextKey(e.metadataKey) && e.kind != ValueKind::String) {
      return "metadata key '" + e.metadataKey + "' is read as text, not as " + kindName(e.kind);
    }
    if (isNumericKey(e.metadataKey) && e.kind == ValueKind::String) {
      return "metadata key '" + e.metadataKey + "' is read as a number, not as text";
    }
  }
  if (e.role == ValueRole::SatelliteCount && e.kind != ValueKind::Int32) {
    return "a satellite count is of kind int32";
  }
  if (e.role == ValueRole::GnssTime && e.kind != ValueKind::UInt64) {
    return "a GNSS time is of kind uint64 (microseconds since 1970)";
  }
  if (!std::isfinite(e.scale) || e.scale == 0.0)
    return "scale must be a finite number other than 0";
  if (e.cameraIndex && *e.cameraIndex < 0) return "camera index below 0";
  // The limit is one hour, 3.6e6 ms. As nanoseconds that is 3.6e12, far within an int64_t.
  const auto duration = [](double ms) { return std::isfinite(ms) && ms >= 0.0 && ms <= 3.6e6; };
  if (!duration(e.maxAgeMs)) return "max_age_ms must be 0 .. 3600000";
  if (!duration(e.maxExtrapolationMs)) return "extrapolate_ms must be 0 .. 3600000";
  if (!duration(e.reportDelayMs)) return "report_delay_ms must be 0 .. 3600000";
  if (!duration(e.maxWaitMs)) return "wait_ms must be 0 .. 3600000";
  if (!duration(e.reportPeriodMs)) return "report_period_ms must be 0 .. 3600000";
  // valueAtCapture computes interpolated results as double, so another kind would change type
  // between a reported value and an interpolated one.
  if (e.interpolation != Interpolation::Step && e.kind != ValueKind::Double) {
    return "only a value of kind double is interpolated";
  }
  if (e.interpolation == Interpolation::Step && e.maxExtrapolationMs > 0.0) {
    return "extrapolate_ms needs an interpolation (\"linear\" or \"angle\")";
  }
  // A max_age_ms of 0 means no age limit, so the comparison applies only above 0: 500 ms of
  // extrapolation passes with a limit of 0 or 1000 but not with 200.
  if (e.maxAgeMs > 0.0 && e.maxExtrapolationMs > e.maxAgeMs) {
    return "extrapolate_ms beyond max_age_ms";
  }
  // reportWaitDeadline gives no deadline for a step value, so a wait would have no effect.
  if (e.interpolation == Interpolation::Step && e.maxWaitMs > 0.0) {
    return "wait_ms needs an interpolation (\"linear\" or \"angle\")";
  }
  if (e.maxAgeMs > 0.0 && e.maxWaitMs > e.maxAgeMs) return "wait_ms beyond max_age_ms";
  if (!e.rateMetadataKey.empty()) {
    // valueAtCapture yields a rate only where it interpolates or extrapolates; a step value never
    // has one.
    if (e.interpolation == Interpolation::Step) {
      return "rate_metadata_key needs an interpolation (\"linear\" or \"angle\")";
    }
    if (e.metadataKey.empty()) return "rate_metadata_key without a metadata key";
    // A rate is a number, so a text key cannot take it, and a rate stored under the metadata key
    // itself would collide with the value.
    if (e.rateMetadataKey.find('@') != std::string::npos || isReservedKey(e.rateMetadataKey) ||
        isTextKey(e.rateMetadataKey) || e.rateMetadataKey == e.metadataKey) {
      return "rate_metadata_key '" + e.rateMetadataKey + "' cannot take a rate";
    }
  }
  return {};
}

// An entry that fails validate leaves the table unchanged.
bool MappingTable::add(const MappingEntry& entry) {
  if (!validate(entry).empty()) return false;
  entries_.push_back(entry);
  // push_back may move the entries to new storage, which invalidates the pointers held in the
  // index, so it is rebuilt after every insertion.
  index_();
  return true;
}

// The copied entries have addresses of their own. An index copied along with them would still
// point into the other table, so it is built afresh.
MappingTable& MappingTable::operator=(const MappingTable& other) {
  if (this != &other) {
    entries_ = other.entries_;
    index_();
  }
  return *this;
}

// Each target points at its element of entries_, so a change to that vector must be followed by
// this call. Entries may share device, message and key; their targets then stay in table order,
// and one device value can feed several store names.
void MappingTable::index_() {
  index_map_.clear();
  for (const MappingEntry& e : entries_) {
    index_map_[indexKey(e.deviceId, e.messageId)][e.key].push_back(
        MappingTarget{&e, SwString(storeName(e))});
  }
}

// Returns null when nothing is mapped. The result points into the index, so it is valid only until
// the next add or assignment, and no longer than the table itself.
const std::vector<MappingTarget>* MappingTable::find(uint32_t deviceId, uint32_t messageId,
                                                     const std::string& key) const {
  const auto message = index_map_.find(indexKey(deviceId, messageId));
  if (message == index_map_.end()) return nullptr;
  const auto item = message->second.find(key);
  return item == message->second.end() ? nullptr : &item->second;
}

// A document that cannot be used at all sets error and gives an empty table; a bad entry only adds
// a line to problems and is skipped. error is not cleared here, so it should come in empty.
MappingTable MappingTable::fromJson(const std::string& text, std::vector<std::string>& problems,
                                    std::string& error) {
  MappingTable table;
  SwString parseError;
  SwJsonDocument document;
  if (!document.loadFromJson(SwString(text), parseError) || !parseError.isEmpty()) {
    error = "not valid JSON: " + std::string(parseError);
    return table;
  }
  if (!document.isObject()) {
    error = "the root is not a JSON object";
    return table;
  }
  const SwJsonObject root = document.object();
  const SwJsonValue& list = root["entries"];
  if (!list.isArray()) {
    error = "no \"entries\" array";
    return table;
  }
  // An unknown field rejects its entry, so a misspelt optional field is reported instead of
  // silently leaving the default. A new field must be listed here as well as read below.
  static const std::set<std::string> known = {
      "device_id",        "message_id",   "key",
      "metadata_key",     "kind",         "scale",
      "expiry_pictures",  "camera_index", "role",
      "interpolation",    "max_age_ms",   "extrapolate_ms",
      "report_delay_ms",  "wait_ms",      "report_period_ms",
      "rate_metadata_key"};
  size_t index = 0;
  for (const SwJsonValue& item : list.toArray()) {
    // Counts from 0 and advances for skipped entries too, so the number matches the position in
    // the array.
    const std::string where = "entry " + std::to_string(index++);
    if (!item.isObject()) {
      problems.push_back(where + ": not an object");
      continue;
    }
    const SwJsonObject& o = item.toObject();
    // Holds the first problem; the later steps read a field only while it is empty.
    std::string problem;
    for (const auto& member : o) {
      if (!known.count(member.first)) {
        problem = "unknown field '" + member.first + "'";
        break;
      }
    }
    MappingEntry e;
    uint64_t number = 0;
    if (problem.empty()) {
      if (!readUnsigned(o["device_id"], std::numeric_limits<uint32_t>::max(), number)) {
        problem = "\"device_id\" must be an integer 0..4294967295 (number or \"0x..\" text)";
      }
      e.deviceId = static_cast<uint32_t>(number);
    }
    if (problem.empty()) {
      if (!readUnsigned(o["message_id"], std::numeric_limits<uint32_t>::max(), number)) {
        problem = "\"message_id\" must be an integer 0..4294967295 (number or \"0x..\" text)";
      }
      e.messageId = static_cast<uint32_t>(number);
    }
    if (problem.empty()) {
      // The reader turns quoted numbers into numbers: a key "1" is read back as text.
      const SwJsonValue& key = o["key"];
      if (key.isString() || key.isInteger()) {
        e.key = key.isString() ? key.stringValue() : std::to_string(key.intValue());
      } else {
        problem = "\"key\" must be a text";
      }
    }
    if (problem.empty() && o.contains("metadata_key")) {
      if (!o["metadata_key"].isString()) {
        problem = "\"metadata_key\" must be a text";
      } else {
        e.metadataKey = o["metadata_key"].stringValue();
      }
    }
    if (problem.empty()) {
      // Unlike role and interpolation, kind is read without a contains check, as it must be given.
      // A value that is not text becomes an empty string and matches no name.
      const SwJsonValue& kind = o["kind"];
      const std::string k = kind.isString() ? kind.stringValue() : std::string();
      if (k == "int32")
        e.kind = ValueKind::Int32;
      else if (k == "uint64")
        e.kind = ValueKind::UInt64;
      else if (k == "double")
        e.kind = ValueKind::Double;
      else if (k == "string")
        e.kind = ValueKind::String;
      else
        problem = "\"kind\" must be \"int32\", \"uint64\", \"double\" or \"string\"";
    }
    if (problem.empty() && o.contains("scale")) {
      if (!o["scale"].isNumber())
        problem = "\"scale\" must be a number";
      else
        e.scale = o["scale"].toDouble();
    }
    if (problem.empty() && o.contains("expiry_pictures")) {
      if (!readUnsigned(o["expiry_pictures"], std::numeric_limits<uint32_t>::max(), number)) {
        problem = "\"expiry_pictures\" must be an integer 0..4294967295";
      }
      e.expiryPictures = number;
    }
    if (problem.empty() && o.contains("camera_index")) {
      if (!readUnsigned(o["camera_index"], std::numeric_limits<int32_t>::max(), number)) {
        problem = "\"camera_index\" must be an integer 0..2147483647";
      }
      e.cameraIndex = static_cast<int32_t>(number);
    }
    if (problem.empty() && o.contains("role")) {
      const SwJsonValue& role = o["role"];
      const std::string r = role.isString() ? role.stringValue() : std::string();
      if (r == "satellite_count")
        e.role = ValueRole::SatelliteCount;
      else if (r == "gnss_time")
        e.role = ValueRole::GnssTime;
      else if (r != "none")
        problem = "\"role\" must be \"satellite_count\", \"gnss_time\" or \"none\"";
    }
    if (problem.empty() && o.contains("interpolation")) {
      const SwJsonValue& how = o["interpolation"];
      const std::string h = how.isString() ? how.stringValue() : std::string();
      if (h == "step")
        e.interpolation = Interpolation::Step;
      else if (h == "linear")
        e.interpolation = Interpolation::Linear;
      else if (h == "angle")
        e.interpolation = Interpolation::Angle;
      else
        problem = "\"interpolation\" must be \"step\", \"linear\" or \"angle\"";
    }
    // The pointers refer to this iteration's e. An absent field keeps its default, and the range
    // is left to validate.
    const std::pair<const char*, double*> durations[] = {{"max_age_ms", &e.maxAgeMs},
                                                         {"extrapolate_ms", &e.maxExtrapolationMs},
                                                         {"report_delay_ms", &e.reportDelayMs},
                                                         {"wait_ms", &e.maxWaitMs},
                                                         {"report_period_ms", &e.reportPeriodMs}};
    for (const auto& [field, target] : durations) {
      if (!problem.empty() || !o.contains(field)) continue;
      if (!o[field].isNumber()) {
        problem = std::string("\"") + field + "\" must be a number of milliseconds";
      } else {
        *target = o[field].toDouble();
      }
    }
    if (problem.empty() && o.contains("rate_metadata_key")) {
      if (!o["rate_metadata_key"].isString()) {
        problem = "\"rate_metadata_key\" must be a text";
      } else {
        e.rateMetadataKey = o["rate_metadata_key"].stringValue();
      }
    }
    // Rules that span several fields can only be checked once all are set. An entry that passes
    // here also passes the same check inside add.
    if (problem.empty()) problem = validate(e);
    if (!problem.empty()) {
      // The key is read after both ids, so a non-empty key means describe has real ids to show;
      // until then the position alone names the entry.
      problems.push_back(where + (e.key.empty() ? "" : " (" + describe(e) + ")") + ": " + problem);
      continue;
    }
    table.add(e);
  }
  return table;
}

// Never returns null. A file that exists but cannot be used gives an empty table and a reason in
// report.error, not the built-in mapping.
std::shared_ptr<const MappingTable> loadMappingTable(const std::string& path,
                                                     MappingTableReport& report) {
  constexpr off_t kMaxFileBytes = 1 << 20;
  report = MappingTableReport{};
  struct stat st {};
  // Only a missing file selects the built-in table. After another stat failure the code goes on to
  // the open below, where a failure is reported.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    auto table = std::make_shared<const MappingTable>(MappingTable::builtIn());
    report.source = "built-in";
    report.entryCount = table->size();
    return table;
  }
  report.source = path;
  auto empty = std::make_shared<const MappingTable>();
  // Opening a directory for reading can succeed, with only the read failing, so it is caught
  // before the open.
  if (S_ISDIR(st.st_mode)) {
    report.error = "is a directory";
    return empty;
  }
  // A file of exactly 1048576 bytes is still accepted.
  if (st.st_size > kMaxFileBytes) {
    report.error = "larger than 1 MiB";
    return empty;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    report.error = std::string("cannot be read: ") + std::strerror(errno);
    return empty;
  }
  std::ostringstream content;
  content << in.rdbuf();
  auto table = std::make_shared<const MappingTable>(
      MappingTable::fromJson(content.str(), report.problems, report.error));
  // Counts accepted entries only; the refused ones are in report.problems.
  report.entryCount = table->size();
  return table;
}

namespace {

// The other members are read and written only with mutex held. Once loaded is true, table is not
// null.
struct ActiveTable {
  std::mutex mutex;
  bool loaded = false;
  std::shared_ptr<const MappingTable> table;
  MappingTableReport report;
};

ActiveTable& active() {
  static ActiveTable* state = new ActiveTable;  // never destroyed: ingestion may run at exit
  return *state;
}

// The caller must hold state.mutex, so threads arriving together wait for one load. loaded is set
// last: if loading throws, the next caller tries again.
void loadActiveLocked(ActiveTable& state) {
  if (state.loaded) return;
  state.table = loadMappingTable(kMappingFile, state.report);
  state.loaded = true;
}

}  // namespace

// The pointer is copied under the lock and stays usable after a replacement, so a caller has to
// ask again to see a newer table.
std::shared_ptr<const MappingTable> activeMappingTable() {
  ActiveTable& state = active();
  std::lock_guard<std::mutex> lock(state.mutex);
  loadActiveLocked(state);
  return state.table;
}

// Loads the table if need be, so the report is filled even when nobody has asked for the table
// yet.
MappingTableReport activeMappingTableReport() {
  ActiveTable& state = active();
  std::lock_guard<std::mutex> lock(state.mutex);
  loadActiveLocked(state);
  return state.report;
}

// Works only as the first load: with a table in place, load is not called and the result is false.
// load runs with the mutex held, so it must not call the functions here that lock the active
// table.
bool loadActiveMappingTableWith(
    const std::function<std::shared_ptr<const MappingTable>(MappingTableReport&)>& load) {
  ActiveTable& state = active();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.loaded) return false;
  state.report = MappingTableReport{};
  state.table = load(state.report);
  if (!state.table) state.table = std::make_shared<const MappingTable>();
  state.loaded = true;
  return true;
}

// Replaces the table even after a load, and marks it loaded so that the file is not read later. A
// null table becomes an empty one.
void setActiveMappingTable(std::shared_ptr<const MappingTable> table, const std::string& source) {
  ActiveTable& state = active();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.table = table ? std::move(table) : std::make_shared<const MappingTable>();
  state.report = MappingTableReport{};
  state.report.source = source;
  state.report.entryCount = state.table->size();
  state.loaded = true;
}

}  // namespace input
}  // namespace image_metadata
