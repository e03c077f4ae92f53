// Device values into the store: the table (built-in, JSON file), kinds and conversions, roles,
// expiry marks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "image_metadata/DeviceInput.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"

using namespace image_metadata;
using namespace image_metadata::input;
using rcl_interfaces::msg::ParameterType;
using rcl_interfaces::msg::ParameterValue;

namespace {

// These helpers set the type tag together with the member that belongs to it. A reader of a
// ParameterValue goes by the tag, so a value placed without it would read as not set.
ParameterValue text(const std::string& s) {
  ParameterValue v;
  v.type = ParameterType::PARAMETER_STRING;
  v.string_value = s;
  return v;
}
ParameterValue integer(int64_t i) {
  ParameterValue v;
  v.type = ParameterType::PARAMETER_INTEGER;
  v.integer_value = i;
  return v;
}
ParameterValue real(double d) {
  ParameterValue v;
  v.type = ParameterType::PARAMETER_DOUBLE;
  v.double_value = d;
  return v;
}
ParameterValue boolean(bool b) {
  ParameterValue v;
  v.type = ParameterType::PARAMETER_BOOL;
  v.bool_value = b;
  return v;
}
// An array has no single number in it, so this serves as the input that the conversion to double
// has to refuse whatever its contents.
ParameterValue bytes() {
  ParameterValue v;
  v.type = ParameterType::PARAMETER_BYTE_ARRAY;
  v.byte_array_value = {1, 2};
  return v;
}

device_linker::msg::DeviceMessage message(uint32_t device, uint32_t id, const std::string& key,
                                          const ParameterValue& value) {
  device_linker::msg::DeviceMessage m;
  m.device_id = device;
  m.message_id = id;
  m.key = key;
  m.value = value;
  return m;
}

// Device 7, message 1 and key "V" are the same for each entry made here. A test that puts several
// into one table gives them keys of their own, as with "Sats" and "Lat" below, so that each
// message finds its own entry.
MappingEntry entry(const std::string& metadataKey, ValueKind kind, double scale = 1.0) {
  MappingEntry e;
  e.deviceId = 7;
  e.messageId = 1;
  e.key = "V";
  e.metadataKey = metadataKey;
  e.kind = kind;
  e.scale = scale;
  return e;
}

// Stores one value through a one-entry table; the store entry or null.
const MetadataStore::Entry* ingestOne(MetadataStore& store, const MappingEntry& e,
                                      const ParameterValue& value) {
  // The table is built anew for each value, so the entry under test is the sole one that can
  // match. If add refuses it, the failure prints what validate says about the same entry.
  MappingTable table;
  EXPECT_TRUE(table.add(e)) << MappingTable::validate(e);
  device_linker::msg::DeviceMessageArray array;
  // The message takes its ids and key from the entry, so the lookup matches and a missing result
  // can only come from the conversion of the value.
  array.messages.push_back(message(e.deviceId, e.messageId, e.key, value));
  // A refused value leaves an earlier stored one in place. Without this clearing, a case that must
  // be dropped would find the entry of the case before it and pass for kept.
  store.entries.clear();
  ingestDeviceMessageArray(table, array, store, {}, {}, {});
  // The lookup goes by the store name, not the bare metadata key, because an entry with a camera
  // index is stored under a suffixed name such as hfov_deg@0. The pointer returned leads into the
  // caller's store and ends with the next call, which clears it.
  auto it = store.entries.find(SwString(storeName(e)));
  return it == store.entries.end() ? nullptr : &it->second;
}

std::string writeTemp(const std::string& content) {
  // mkstemp writes the chosen name over the six X, so this has to be a writable array and not a
  // pointer to a literal. After the call it holds the real path, which is returned. The file stays
  // on disk until the caller removes it.
  char path[] = "/tmp/sightlog_testXXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  // write returns a signed count that may be short or -1, so it is compared with the full size as
  // a signed number. A partly written file would otherwise show up later as a puzzling JSON error.
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  return path;
}

TEST(DeviceInput, BuiltInTableStoresTheSampleProtocolValuesOnly) {
  // As a device linker publishes them: every value as text.
  device_linker::msg::DeviceMessageArray array;
  // Seven messages go in and four values come out. Temperature and Zoom have no entry in the
  // table, and the PanPos of message 0x82 does not match because device, message and key must
  // agree together. Had the 99 been let in, it would have replaced the 12.5, as it comes later.
  array.messages = {message(0x00, 0x81, "PanPos", text("12.5")),
                    message(0x00, 0x81, "TiltPos", text("-3.25")),
                    message(0x00, 0x81, "Temperature", text("20")),
                    message(0x00, 0x82, "PanPos", text("99")),  // another bloc
                    message(0xA1, 0x80, "fieldOfView", text("45.5")),
                    message(0xA2, 0x80, "fieldOfView", text("12.25")),
                    message(0xA2, 0x80, "Zoom", text("3"))};
  MetadataStore store;
  ingestDeviceMessageArray(MappingTable::builtIn(), array, store, {}, {}, {});
  ASSERT_EQ(store.entries.size(), 4u);
  EXPECT_EQ(store.entries.at(SwString("pan_deg")).value.get<double>(), 12.5);
  EXPECT_EQ(store.entries.at(SwString("tilt_deg")).value.get<double>(), -3.25);
  // Both devices send the key fieldOfView. The camera index of their entries keeps them apart as
  // @0 and @1; under one name the second would overwrite the first.
  EXPECT_EQ(store.entries.at(SwString("hfov_deg@0")).value.get<double>(), 45.5);
  EXPECT_EQ(store.entries.at(SwString("hfov_deg@1")).value.get<double>(), 12.25);
  EXPECT_FALSE(store.entries.at(SwString("pan_deg")).expiring);
}

TEST(DeviceInput, ValuesAreConvertedToTheirKindOrDropped) {
  // The limit for a stored string is 256 bytes, so 300 is well past it and every byte is a
  // possible cut.
  const std::string big(300, 'x');
  // A cut at 256 bytes would keep 0xC3 and lose 0xA9, which leaves invalid UTF-8. The cut has to
  // step back to byte 255, so the expected result is the 255 letters alone.
  const std::string accented = std::string(255, 'a') + "\xC3\xA9";  // 257 bytes, é at 255..256
  struct Case {
    const char* name;
    ValueKind kind;
    double scale;
    ParameterValue value;
    bool kept;
    // The uint64 cases leave this at 0. A double has 53 bits of mantissa and cannot hold
    // 18446744073709551615, so those values are compared as integers after the loop.
    double number;  // expected, numeric kinds
    std::string string;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The scale is applied before the range check and the rounding. 123 times 0.1 is 12.3 and is
  // stored as 12, while 1e308 times 10 is infinite and is dropped although the input was finite.
  // 2147483647 is the last int32 kept, one more is dropped rather than clamped. The double
  // 18446744073709551616 is 2^64, one above the uint64 range, and the largest uint64 rounds to
  // that same double, so a careless comparison would let it through.
  const Case cases[] = {
      {"double text", ValueKind::Double, 1.0, text("12.5"), true, 12.5, ""},
      {"double text with blanks", ValueKind::Double, 1.0, text(" +7 "), true, 7.0, ""},
      {"double integer scaled", ValueKind::Double, 0.01, integer(4550), true, 45.5, ""},
      {"double from bool", ValueKind::Double, 1.0, boolean(true), true, 1.0, ""},
      {"double NaN text", ValueKind::Double, 1.0, text("nan"), false, 0, ""},
      {"double inf text", ValueKind::Double, 1.0, text("-inf"), false, 0, ""},
      {"double NaN", ValueKind::Double, 1.0, real(nan), false, 0, ""},
      {"double overflow after scale", ValueKind::Double, 10.0, real(1e308), false, 0, ""},
      {"double comma decimal", ValueKind::Double, 1.0, text("12,5"), false, 0, ""},
      {"double not a number", ValueKind::Double, 1.0, text("abc"), false, 0, ""},
      {"double empty text", ValueKind::Double, 1.0, text(""), false, 0, ""},
      {"double byte array", ValueKind::Double, 1.0, bytes(), false, 0, ""},
      {"int32 max", ValueKind::Int32, 1.0, text("2147483647"), true, 2147483647.0, ""},
      {"int32 above max", ValueKind::Int32, 1.0, text("2147483648"), false, 0, ""},
      {"int32 negative", ValueKind::Int32, 1.0, integer(-5), true, -5.0, ""},
      {"int32 rounds half away", ValueKind::Int32, 1.0, real(2.5), true, 3.0, ""},
      {"int32 rounds negative half away", ValueKind::Int32, 1.0, text("-2.5"), true, -3.0, ""},
      {"int32 scaled", ValueKind::Int32, 0.1, integer(123), true, 12.0, ""},
      {"int32 huge double", ValueKind::Int32, 1.0, real(1e12), false, 0, ""},
      {"uint64 max text", ValueKind::UInt64, 1.0, text("18446744073709551615"), true, 0, ""},
      {"uint64 exact text", ValueKind::UInt64, 1.0, text("1700000000123457"), true, 0, ""},
      {"uint64 negative text", ValueKind::UInt64, 1.0, text("-1"), false, 0, ""},
      {"uint64 negative integer", ValueKind::UInt64, 1.0, integer(-3), false, 0, ""},
      {"uint64 seconds scaled", ValueKind::UInt64, 1e6, real(1700000000.25), true, 0, ""},
      {"uint64 2^64", ValueKind::UInt64, 1.0, real(18446744073709551616.0), false, 0, ""},
      {"string", ValueKind::String, 1.0, text("SN-42"), true, 0, "SN-42"},
      {"string from integer", ValueKind::String, 1.0, integer(5), false, 0, ""},
      {"string cut", ValueKind::String, 1.0, text(big), true, 0, std::string(256, 'x')},
      {"string cut before a split character", ValueKind::String, 1.0, text(accented), true, 0,
       std::string(255, 'a')},
  };
  MetadataStore store;
  for (const Case& c : cases) {
    const MetadataStore::Entry* stored =
        ingestOne(store, entry("custom", c.kind, c.scale), c.value);
    // Kept and dropped are compared first, with an ASSERT, because the checks below read through
    // the pointer. A mismatch ends the test at the named case.
    ASSERT_EQ(stored != nullptr, c.kept) << c.name;
    if (!stored) continue;
    switch (c.kind) {
      case ValueKind::Double:
        // 0.01 has no exact binary form, so a scaled product may differ in its last bits.
        // EXPECT_DOUBLE_EQ allows for that; the integer kinds are compared exactly.
        EXPECT_DOUBLE_EQ(stored->value.get<double>(), c.number) << c.name;
        break;
      case ValueKind::Int32:
        EXPECT_EQ(stored->value.get<int>(), static_cast<int>(c.number)) << c.name;
        break;
      case ValueKind::UInt64:
        // Only the held type is checked here: a value kept as int or double would fail even if its
        // number were right.
        EXPECT_TRUE(stored->value.holds<unsigned long long>()) << c.name;
        break;
      case ValueKind::String:
        EXPECT_EQ(stored->value.get<std::string>(), c.string) << c.name;
        break;
    }
  }
  // Whole 64-bit values keep every digit.
  EXPECT_EQ(ingestOne(store, entry("custom", ValueKind::UInt64), text("18446744073709551615"))
                ->value.get<unsigned long long>(),
            std::numeric_limits<uint64_t>::max());
  // This is a time in microseconds with all sixteen digits significant; reading it in single
  // precision or cutting its text would change the end of it.
  EXPECT_EQ(ingestOne(store, entry("custom", ValueKind::UInt64), text("1700000000123457"))
                ->value.get<unsigned long long>(),
            1700000000123457ULL);
  // Seconds become microseconds: 1700000000.25 times 1e6 is 1700000000250000. The quarter is exact
  // in binary and the product lies below 2^53, so an exact comparison is right even though the
  // path goes through a double.
  EXPECT_EQ(ingestOne(store, entry("custom", ValueKind::UInt64, 1e6), real(1700000000.25))
                ->value.get<unsigned long long>(),
            1700000000250000ULL);
}

// One message array feeds three entries that differ in where the value goes: to the store and a
// callback, to a callback alone, and to the store with an expiry.
TEST(DeviceInput, RolesCallBackAndExpiryIsCountedFromTheStoreCounter) {
  MappingTable table;
  MappingEntry sats = entry("nav_sat_count", ValueKind::Int32);
  sats.key = "Sats";
  sats.role = ValueRole::SatelliteCount;
  // An empty metadata key is accepted because the role gives the value a destination. The same
  // entry without a role would be refused, as the JSON test shows with "would go nowhere".
  MappingEntry time = entry("", ValueKind::UInt64);
  time.key = "TimeUs";
  time.role = ValueRole::GnssTime;
  MappingEntry lat = entry("sensor_lat_deg", ValueKind::Double);
  lat.key = "Lat";
  lat.expiryPictures = 2;
  ASSERT_TRUE(table.add(sats));
  ASSERT_TRUE(table.add(time));
  ASSERT_TRUE(table.add(lat));

  device_linker::msg::DeviceMessageArray array;
  array.messages = {message(7, 1, "Sats", text("9")),
                    message(7, 1, "TimeUs", text("1704067200000000")),
                    message(7, 1, "Lat", text("48.5"))};
  MetadataStore store;
  // A counter other than zero tells a relative expiry from an absolute one. Two pictures from here
  // end at 5 + 2 = 7; from zero, both readings would give 2.
  store.pictureCounter = 5;
  std::vector<int32_t> counts;
  std::vector<uint64_t> times;
  std::vector<std::pair<std::string, double>> numbers;
  // The lambdas hold references to the vectors above and fill them before the call returns, so the
  // results can be checked right after it.
  ingestDeviceMessageArray(
      table, array, store, [&](int32_t n) { counts.push_back(n); },
      [&](uint64_t t) { times.push_back(t); },
      [&](const std::string& key, double v) { numbers.emplace_back(key, v); });
  EXPECT_EQ(counts, std::vector<int32_t>{9});
  EXPECT_EQ(times, std::vector<uint64_t>{1704067200000000ULL});
  ASSERT_EQ(numbers.size(), 2u);  // the time has no metadata key
  // Index 1 holds the latitude because the calls follow the order of the messages: the satellite
  // count comes first, handed over as a double although its kind is int32.
  EXPECT_EQ(numbers[1], std::make_pair(std::string("sensor_lat_deg"), 48.5));

  ASSERT_EQ(store.entries.size(), 2u);
  EXPECT_EQ(store.entries.at(SwString("nav_sat_count")).value.get<int>(), 9);
  const auto& latEntry = store.entries.at(SwString("sensor_lat_deg"));
  EXPECT_TRUE(latEntry.expiring);
  EXPECT_EQ(latEntry.expiryCount, 7u);  // stamped into the pictures at counters 5 and 6

  // A refused value calls nothing and keeps what was stored.
  counts.clear();
  array.messages = {message(7, 1, "Sats", text("many")), message(7, 1, "Lat", text("nan"))};
  // The two callbacks left empty show that a caller may subscribe to just the roles it wants.
  ingestDeviceMessageArray(table, array, store, [&](int32_t n) { counts.push_back(n); }, {}, {});
  EXPECT_TRUE(counts.empty());
  EXPECT_EQ(store.entries.at(SwString("sensor_lat_deg")).value.get<double>(), 48.5);
}

// The first four entries are valid, the fourteen after them have one fault each. A bad entry costs
// only itself, and its report has to name its place and its reason.
TEST(DeviceInput, TableFromJsonKeepsValidEntriesAndNamesEveryRefusal) {
  // Ids may be JSON numbers, decimal text or hexadecimal text with 0x. In a raw string the quotes
  // and line breaks stand as written, so the text reads like a mapping file.
  const std::string json = R"({"entries": [
    {"device_id": "0xA1", "message_id": "0x80", "key": "fieldOfView", "metadata_key": "hfov_deg",
     "kind": "double", "scale": 1.0, "camera_index": 0, "expiry_pictures": 30},
    {"device_id": 5, "message_id": "17", "key": "Sats", "metadata_key": "nav_sat_count",
     "kind": "int32", "role": "satellite_count"},
    {"device_id": 5, "message_id": 17, "key": "Time", "kind": "uint64", "role": "gnss_time"},
    {"device_id": 5, "message_id": 17, "key": "Serial", "metadata_key": "serial_number", "kind": "string"},
    {"device_id": 5, "message_id": 17, "key": "X", "metadata_key": "pan_deg", "kind": "double", "expiry": 3},
    {"device_id": 5, "message_id": 17, "key": "X", "metadata_key": "pan_deg", "kind": "float"},
    {"device_id": 5, "message_id": 17, "key": "X", "metadata_key": "camera_name", "kind": "string"},
    {"device_id": 5, "message_id": 17, "key": "X", "metadata_key": "part_number", "kind": "int32"},
    {"device_id": 5, "message_id": 17, "key": "X", "metadata_key": "tilt_deg", "kind": "string"},
    {"device_id": 5, "message_id": 17, "key": "X", "kind": "int32", "role": "gnss_time"},
    {"device_id": 5, "message_id": 17, "metadata_key": "pan_deg", "kind": "double"},
    {"device_id": 5, "message_id": 17, "key": "X", "metadata_key": "pan_deg", "kind": "double", "scale": 0},
    {"device_id": 5, "message_id": 17, "key": "X", "metadata_key": "pan_deg", "kind": "double", "camera_index": -1},
    {"device_id": 5, "message_id": 17, "key": "X", "metadata_key": "a@b", "kind": "double"},
    {"device_id": 5, "message_id": 17, "key": "X", "kind": "double"},
    {"device_id": -1, "message_id": 17, "key": "X", "metadata_key": "pan_deg", "kind": "double"},
    {"device_id": 5, "message_id": "0xZZ", "key": "X", "metadata_key": "pan_deg", "kind": "double"},
    "not an object"
  ]})";
  std::vector<std::string> problems;
  std::string error;
  const MappingTable table = MappingTable::fromJson(json, problems, error);
  // There are two channels: problems collects the refused entries, while error is for a document
  // that cannot be used as a whole. Refusals alone leave error empty.
  EXPECT_TRUE(error.empty()) << error;
  ASSERT_EQ(table.size(), 4u);
  const MappingEntry& fov = table.entries()[0];
  EXPECT_EQ(fov.deviceId, 0xA1u);
  EXPECT_EQ(fov.messageId, 0x80u);
  EXPECT_EQ(fov.cameraIndex, std::optional<int32_t>(0));
  EXPECT_EQ(fov.expiryPictures, 30u);
  EXPECT_EQ(table.entries()[1].messageId, 17u);
  EXPECT_EQ(table.entries()[1].role, ValueRole::SatelliteCount);
  EXPECT_EQ(table.entries()[2].role, ValueRole::GnssTime);
  ASSERT_NE(table.find(0xA1, 0x80, "fieldOfView"), nullptr);
  // find returns a list, as one device value may feed several entries. The store name with its
  // camera suffix is already made up in the table.
  EXPECT_EQ(table.find(0xA1, 0x80, "fieldOfView")->front().storeName, SwString("hfov_deg@0"));

  // The order is that of the refused entries in the JSON, since the loop pairs them by index. A
  // new faulty entry needs its reason at the same place, and a new valid one at the front shifts
  // the 4 in the loop.
  const char* reasons[] = {
      "unknown field 'expiry'", "\"kind\" must be", "written by the node itself",
      "read as text",           "read as a number", "GNSS time is of kind uint64",
      "\"key\" must be a text", "scale must be",    "\"camera_index\" must be",
      "may not hold '@'",       "would go nowhere", "\"device_id\" must be",
      "\"message_id\" must be", "not an object"};
  // An ASSERT, because the loop indexes reasons by the size of problems and would read past the
  // array if there were more.
  ASSERT_EQ(problems.size(), std::size(reasons));
  for (size_t i = 0; i < problems.size(); ++i) {
    EXPECT_NE(problems[i].find(reasons[i]), std::string::npos) << problems[i];
    // rfind with position 0 looks only at the start of the text, so this is a prefix check.
    // Entries are counted from zero: the first refused one is the fifth in the list and is
    // reported as entry 4.
    EXPECT_EQ(problems[i].rfind("entry " + std::to_string(i + 4), 0), 0u) << problems[i];
  }

  // Four ways to fail as a whole: text that ends too early, a list at the top, entries that are no
  // list, and no entries at all. An object without entries is an error, not an empty table.
  for (const char* bad : {"{", "[1, 2]", "{\"entries\": 3}", "{}"}) {
    // Both outputs are emptied before each document, so a message left by the one before cannot
    // satisfy the check for an error.
    problems.clear();
    error.clear();
    EXPECT_EQ(MappingTable::fromJson(bad, problems, error).size(), 0u) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(DeviceInput, FileLoadingFallsBackToTheBuiltInTableOnlyWhenThereIsNoFile) {
  MappingTableReport report;
  // A missing file is a normal state and not an error: the four built-in entries serve and the
  // report says so.
  auto table = loadMappingTable("/tmp/sightlog_test_no_such_file.json", report);
  EXPECT_EQ(report.source, "built-in");
  EXPECT_EQ(table->size(), 4u);
  EXPECT_TRUE(report.error.empty());

  // The file exists but its list is never closed. The result is an empty table under the file's
  // own name; falling back to the built-in one here would hide the mistake behind plausible
  // values.
  const std::string broken = writeTemp("{\"entries\": [");
  table = loadMappingTable(broken, report);
  EXPECT_EQ(report.source, broken);
  EXPECT_EQ(table->size(), 0u);
  EXPECT_NE(report.error.find("not valid JSON"), std::string::npos) << report.error;
  std::remove(broken.c_str());

  // The second entry is refused because "text" is not among the kinds, so one entry and one
  // problem remain. PanPos goes to yaw_deg here and not to pan_deg as in the built-in table, which
  // later proves which table was used.
  const std::string good = writeTemp(R"({"entries": [
    {"device_id": 0, "message_id": "0x81", "key": "PanPos", "metadata_key": "yaw_deg", "kind": "double"},
    {"device_id": 0, "message_id": "0x81", "key": "TiltPos", "metadata_key": "tilt_deg", "kind": "text"}]})");
  table = loadMappingTable(good, report);
  EXPECT_EQ(table->size(), 1u);
  EXPECT_EQ(report.entryCount, 1u);
  ASSERT_EQ(report.problems.size(), 1u);
  std::remove(good.c_str());

  // The process's table serves the two-argument ingestion.
  setActiveMappingTable(table, good);
  // The table was read into memory, so it goes on serving though its file has been removed; the
  // path is kept as a label. The setting holds for the process and outlasts this test. The other
  // tests here pass their table explicitly and are not touched by it.
  EXPECT_EQ(activeMappingTableReport().source, good);
  device_linker::msg::DeviceMessageArray array;
  array.messages = {message(0, 0x81, "PanPos", text("30")), message(0, 0x81, "TiltPos", text("4"))};
  MetadataStore store;
  ingestDeviceMessageArray(array, store, {}, {}, {});
  // Only yaw_deg appears: the TiltPos message arrives, but its entry was refused at loading and so
  // has no match.
  ASSERT_EQ(store.entries.size(), 1u);
  EXPECT_EQ(store.entries.at(SwString("yaw_deg")).value.get<double>(), 30.0);
}

}  // namespace

namespace {

// A device that reports at a fixed period is delayed unevenly on the way. The time given to a
// report is drawn from the schedule kept from earlier ones, with the arrival as a bound on it.
TEST(DeviceInput, ReportsOfADeviceOnAScheduleAreTakenOnIt) {
  const std::string json = R"({"entries": [
    {"device_id": 0, "message_id": "0x90", "key": "PanPos", "metadata_key": "pan_deg", "kind": "double",
     "interpolation": "angle", "report_period_ms": 20, "report_delay_ms": 2}
  ]})";
  std::vector<std::string> problems;
  std::string error;
  const MappingTable table = MappingTable::fromJson(json, problems, error);
  ASSERT_EQ(table.size(), 1u) << (problems.empty() ? error : problems.front());
  struct Case {
    const char* what;
    double arrivalMs;
    double takenMs;  // the arrival less the 2 ms delay, on the schedule
  };
  // Less the 2 ms delay, the arrivals are 100, 120, 133, 160, 190 and 200. At 133 the schedule
  // expected 140, so it moves to the earlier time. It then expects 153; the report at 160 is late
  // and is taken at 153 + 20/64 = 153.3125. Next due is 173.3125, and 190 is too far behind it, so
  // the schedule starts again there. It then expects 210, and 200 is half a period early: another
  // start.
  const Case cases[] = {
      {"the first report starts the schedule", 102, 100},
      {"on time", 122, 120},
      {"early: moves the schedule", 135, 133},
      {"late: at its place, 1/64 of a period later", 162, 153.3125},
      {"three quarters of a period late: a new schedule", 192, 190},
      {"half a period early: a new schedule", 202, 200},
  };
  // One store serves all the cases, because each expected time depends on the reports before it.
  // Reordering the cases or clearing the store between them changes the results.
  MetadataStore store;
  for (const Case& c : cases) {
    device_linker::msg::DeviceMessageArray array;
    array.messages.push_back(message(0, 0x90, "PanPos", text("1")));
    ingestDeviceMessageArray(table, array, store, static_cast<int64_t>(c.arrivalMs * 1e6), {}, {},
                             {});
    const MetadataStore::Entry& pan = store.entries.at(SwString("pan_deg"));
    // The last sample is the one just taken in, as the expected times rise from case to case. The
    // comparison can be exact: 20 ms / 64 is 312500 ns, a whole number.
    EXPECT_EQ(pan.samples.back().timeNs, static_cast<int64_t>(c.takenMs * 1e6)) << c.what;
  }
}

// The first entry sets the rules together and validly: 60 ms of extrapolation and 45 ms of waiting
// both lie within the age limit of 200 ms. The ten others break one rule each.
TEST(DeviceInput, CaptureTimeRulesAreReadCheckedAndKeptWithEveryReport) {
  const std::string json = R"({"entries": [
    {"device_id": 0, "message_id": "0x90", "key": "PanPos", "metadata_key": "pan_deg", "kind": "double",
     "interpolation": "angle", "max_age_ms": 200, "extrapolate_ms": 60, "report_delay_ms": 4,
     "wait_ms": 45, "rate_metadata_key": "azimuth_rate_dps"},
    {"device_id": 0, "message_id": "0x90", "key": "A", "metadata_key": "pan_deg", "kind": "double", "interpolation": "cubic"},
    {"device_id": 0, "message_id": "0x90", "key": "A", "metadata_key": "nav_sat_count", "kind": "int32", "interpolation": "linear"},
    {"device_id": 0, "message_id": "0x90", "key": "A", "metadata_key": "pan_deg", "kind": "double", "extrapolate_ms": 10},
    {"device_id": 0, "message_id": "0x90", "key": "A", "metadata_key": "pan_deg", "kind": "double", "interpolation": "linear", "max_age_ms": 50, "extrapolate_ms": 60},
    {"device_id": 0, "message_id": "0x90", "key": "A", "metadata_key": "pan_deg", "kind": "double", "max_age_ms": -1},
    {"device_id": 0, "message_id": "0x90", "key": "A", "metadata_key": "pan_deg", "kind": "double", "max_age_ms": "1s"},
    {"device_id": 0, "message_id": "0x90", "key": "A", "metadata_key": "pan_deg", "kind": "double", "rate_metadata_key": "azimuth_rate_dps"},
    {"device_id": 0, "message_id": "0x90", "key": "A", "metadata_key": "pan_deg", "kind": "double", "interpolation": "linear", "rate_metadata_key": "camera_name"},
    {"device_id": 0, "message_id": "0x90", "key": "A", "metadata_key": "pan_deg", "kind": "double", "wait_ms": 20},
    {"device_id": 0, "message_id": "0x90", "key": "A", "metadata_key": "pan_deg", "kind": "double", "interpolation": "linear", "max_age_ms": 50, "wait_ms": 60}
  ]})";
  std::vector<std::string> problems;
  std::string error;
  const MappingTable table = MappingTable::fromJson(json, problems, error);
  ASSERT_EQ(table.size(), 1u) << (problems.empty() ? error : problems.front());
  // Listed in the order of the refused entries, as above. Several rules tie fields together:
  // extrapolation, waiting and a rate each need an interpolation, and neither 60 ms of
  // extrapolation nor 60 ms of waiting fits an age limit of 50 ms.
  const char* reasons[] = {"\"interpolation\" must be",
                           "only a value of kind double",
                           "extrapolate_ms needs",
                           "extrapolate_ms beyond max_age_ms",
                           "max_age_ms must be",
                           "must be a number of milliseconds",
                           "rate_metadata_key needs",
                           "cannot take a rate",
                           "wait_ms needs",
                           "wait_ms beyond max_age_ms"};
  ASSERT_EQ(problems.size(), std::size(reasons));
  for (size_t i = 0; i < problems.size(); ++i) {
    EXPECT_NE(problems[i].find(reasons[i]), std::string::npos) << problems[i];
  }

  // Two reports out of order and one of the same time: kept in time order, the delay taken off
  // the arrival time, the later of one time kept.
  MetadataStore store;
  // Each call brings one report at a receive time of the caller's choosing, so arrival order and
  // time order can differ.
  const auto report = [&](int64_t receivedNs, const char* value) {
    device_linker::msg::DeviceMessageArray array;
    array.messages.push_back(message(0, 0x90, "PanPos", text(value)));
    ingestDeviceMessageArray(table, array, store, receivedNs, {}, {}, {});
  };
  report(104'000'000, "10");
  report(54'000'000, "5");
  report(104'000'000, "11");
  // The reference is used again after the forty reports further down. They go to the same name and
  // so update this entry in place.
  const MetadataStore::Entry& pan = store.entries.at(SwString("pan_deg"));
  ASSERT_EQ(pan.samples.size(), 2u);
  EXPECT_EQ(pan.samples[0].timeNs, 50'000'000);
  EXPECT_EQ(pan.samples[1].timeNs, 100'000'000);
  // A sample keeps its value as a plain double beside the stored form, ready for the arithmetic
  // between reports.
  EXPECT_EQ(pan.samples[1].numeric, 11.0);
  EXPECT_EQ(pan.value.get<double>(), 11.0) << "the newest report";
  EXPECT_EQ(pan.interpolation, Interpolation::Angle);
  // The JSON gives milliseconds and the entry holds nanoseconds: 200 becomes 200'000'000.
  EXPECT_EQ(pan.maxAgeNs, 200'000'000);
  EXPECT_EQ(pan.maxWaitNs, 45'000'000);
  EXPECT_EQ(pan.maxExtrapolationNs, 60'000'000);
  EXPECT_EQ(pan.rateKey, "azimuth_rate_dps");
  // Forty more reports, 50 ms apart and each newer than the last, would make 42 samples. The list
  // has to stop at its limit, or a long-running device would fill the memory. The LL suffix keeps
  // the product in 64 bits, which int would leave from i = 43 on.
  for (int i = 0; i < 40; ++i) report(200'000'000 + i * 50'000'000LL, "1");
  EXPECT_EQ(pan.samples.size(), MetadataStore::kMaxSamples);
}

}  // namespace
