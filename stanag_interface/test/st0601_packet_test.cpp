// The ST 0601 packet of one picture, read back with the KLV layer's decoder: framing, item order,
// values within each item's resolution, the conditions of each item, and robustness against
// any state.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "stanag_interface/st0601_packet.hpp"
#include "stanag_interface/state.hpp"
#include "stanag_interface/vmti.hpp"
#include "test_support.hpp"

using namespace stanag_interface;
using domain::PlatformInputs;
using domain::PlatformState;
using tagweave::DecodeResult;
using tagweave::KlvValue;

namespace {

// Used in two roles: as a bad value put into a state, and as the mark for "item absent" in the
// table of item conditions.
constexpr double kPacketNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPacketInf = std::numeric_limits<double>::infinity();

// Every item the packet can hold, in the order it is written.
const std::vector<std::string> kItemOrder = {"UNIX_TIMESTAMP",
                                             "SENSOR_HORIZONTAL_FOV",
                                             "SENSOR_VERTICAL_FOV",
                                             "SENSOR_RELATIVE_AZIMUTH_ANGLE",
                                             "SENSOR_RELATIVE_ELEVATION_ANGLE",
                                             "SENSOR_RELATIVE_ROLL_ANGLE",
                                             "PLATFORM_HEADING_ANGLE",
                                             "PLATFORM_PITCH_ANGLE",
                                             "PLATFORM_ROLL_ANGLE",
                                             "PLATFORM_PITCH_ANGLE_FULL",
                                             "PLATFORM_ROLL_ANGLE_FULL",
                                             "SENSOR_LATITUDE",
                                             "SENSOR_LONGITUDE",
                                             "SENSOR_TRUE_ALTITUDE",
                                             "FRAME_CENTER_LATITUDE",
                                             "FRAME_CENTER_LONGITUDE",
                                             "FRAME_CENTER_ELEVATION",
                                             "GENERIC_FLAG_DATA01",
                                             "SENSOR_FOV_NAME",
                                             "SLANT_RANGE",
                                             "TARGET_LATITUDE",
                                             "TARGET_LONGITUDE",
                                             "TARGET_LOCATION_ELEVATION",
                                             "GROUND_RANGE",
                                             "SENSOR_NORTH_VELOCITY",
                                             "SENSOR_EAST_VELOCITY",
                                             "PLATFORM_VERTICAL_SPEED",
                                             "PLATFORM_GROUND_SPEED",
                                             "SENSOR_AZIMUTH_RATE",
                                             "SENSOR_ELEVATION_RATE",
                                             "SENSOR_ROLL_RATE",
                                             "NUMBER_OF_NAVSATS_IN_VIEW",
                                             "POSITIONING_METHOD_SOURCE",
                                             "PLATFORM_STATUS",
                                             "SENSOR_CONTROL_MODE",
                                             "LASER_PRF_CODE",
                                             "CORNER_LAT_PT1_FULL",
                                             "CORNER_LON_PT1_FULL",
                                             "CORNER_LAT_PT2_FULL",
                                             "CORNER_LON_PT2_FULL",
                                             "CORNER_LAT_PT3_FULL",
                                             "CORNER_LON_PT3_FULL",
                                             "CORNER_LAT_PT4_FULL",
                                             "CORNER_LON_PT4_FULL",
                                             "PLATFORM_DESIGNATION",
                                             "IMAGE_SOURCE_SENSOR",
                                             "VMTI_LOCAL_SET"};

// Wall-clock time in microseconds, the unit of UNIX_TIMESTAMP, so the two can be compared
// directly.
std::uint64_t nowUs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A picture of a platform 350 m up, laser ranging its target.
PlatformInputs fullInputs() {
  PlatformInputs in;
  in.frame.frame_id = 42;
  in.frame.utc_timestamp_us = 1700000000123456ULL;
  in.source_ns = "/camera0";
  in.gimbal_model_code = 1;
  in.part_number = "P7";
  in.serial_number = "1234";
  in.vis_hfov_deg = 20.0;
  in.vis_vfov_deg = 11.25;
  // Comes back as 330, because the azimuth item runs from 0 to 360 degrees.
  in.pan_deg = -30.0;
  in.tilt_deg = -40.0;
  in.heading_deg = 123.4;
  in.pitch_deg = 2.5;
  in.roll_deg = -1.5;
  in.sensor_lat_deg = 48.8566;
  in.sensor_lon_deg = 2.3522;
  in.sensor_alt_m = 350.0;
  in.frame_center_lat_deg = 48.8583;
  in.frame_center_lon_deg = 2.3545;
  in.frame_center_elev_m = 35.0;
  // The target lies slightly off the frame centre, 48.8584 against 48.8583. That is far more than
  // one latitude step, so swapping the two positions would be noticed.
  in.target_lrf_lat_deg = 48.8584;
  in.target_lrf_lon_deg = 2.3546;
  in.target_lrf_elev_m = 36.0;
  // Together with the measured range this gives flag value 17: bit 0 for the enabled laser and bit
  // 4 for the measured source, 1 + 16.
  in.laser_range_enabled = true;
  in.measured_slant_range_m = 450.5;
  // North and east combine to a ground speed of sqrt(12.5² + 3.25²), about 12.9, which the packet
  // carries as 13.
  in.velocity_north_mps = 12.5;
  in.velocity_east_mps = -3.25;
  // Down is positive here, while the vertical speed item is positive upwards, so 0.5 is expected
  // back.
  in.velocity_down_mps = -0.5;
  in.azimuth_rate_dps = 1.5;
  in.elevation_rate_dps = -0.25;
  // A measured zero must be written like any other value; only an unset rate leaves the item out.
  in.roll_rate_dps = 0.0;
  in.nav_sat_count = 12;
  in.positioning_method_source = 3;
  in.platform_status = 0;
  in.gimbal_mode_raw = 3;
  in.laser_prf_code = 1111;
  // A quaternion holds half the angle, hence the sine and cosine of 5 degrees for a roll of 10
  // about the x axis.
  in.quat_x = std::sin(5.0 * geometry::kDegToRad);  // roll 10 deg
  in.quat_y = 0.0;
  in.quat_z = 0.0;
  in.quat_w = std::cos(5.0 * geometry::kDegToRad);
  return in;
}

// The VMTI set is built from the same state as the packet around it, here without a detection
// frame, and the result is read back with its decoding status.
DecodeResult decodeState(const PlatformState& state) {
  const auto packet =
      packet::buildSt0601Packet(state, vmti::buildVmtiLocalSet(state, std::nullopt));
  return KlvDecoder().decodePacket(packet);
}

// Decoded names must follow the table order.
void expectTableOrder(const KlvValue& fields) {
  // Position in kItemOrder from which the next name may match. It moves forward only, so absent
  // items are skipped over, while a name that comes too late is not found and the search runs to
  // the end.
  std::size_t next = 0;
  for (const auto& m : fields.members) {
    std::size_t at = next;
    while (at < kItemOrder.size() && kItemOrder[at] != m.first) ++at;
    // A fatal assertion in a helper returns from the helper alone; the calling test carries on.
    ASSERT_LT(at, kItemOrder.size()) << m.first << " unknown or out of order";
    // Stepping past the match makes a repeated name fail too.
    next = at + 1;
  }
}

}  // namespace

TEST(St0601Packet, BareContextHoldsExactlyTheMandatoryItems) {
  const PlatformState state = state::assemblePlatformState(PlatformInputs{});
  // The clock is read on both sides of the build, so the stamp the packet gives itself must lie
  // between the two readings, give or take a second.
  const std::uint64_t before = nowUs();
  const DecodeResult r = decodeState(state);
  const std::uint64_t after = nowUs();
  ASSERT_TRUE(r.ok()) << tagweave::toString(r.status);
  EXPECT_EQ(r.storedChecksum, r.computedChecksum);
  // Version and checksum are returned beside the fields, which is why neither appears in the name
  // lists.
  EXPECT_EQ(r.version, 17u);
  EXPECT_TRUE(r.problems.empty());
  // Compares the whole list, so an additional item fails just as a missing or misplaced one does.
  EXPECT_EQ(
      testsupport::names(r.fields),
      // No angle, field of view or attitude the picture did not carry: a default
      // (pan 0, a 30 degree lens) would read as a measurement.
      (std::vector<std::string>{"UNIX_TIMESTAMP", "GENERIC_FLAG_DATA01", "PLATFORM_DESIGNATION",
                                "IMAGE_SOURCE_SENSOR", "VMTI_LOCAL_SET"}));
  // No UTC time: the packet carries the system time, not 1970.
  const auto stamp = static_cast<std::uint64_t>(r.fields.find("UNIX_TIMESTAMP")->integer);
  // The second of slack is added to one side rather than subtracted from the other, so the
  // unsigned values cannot wrap below zero.
  EXPECT_GE(stamp + 1000000, before);
  EXPECT_LE(stamp, after + 1000000);
  EXPECT_EQ(r.fields.find("GENERIC_FLAG_DATA01")->integer, 0);
  EXPECT_EQ(r.fields.find("PLATFORM_DESIGNATION")->text, "Quillomar");
  EXPECT_EQ(r.fields.find("IMAGE_SOURCE_SENSOR")->text, "VIS");
  // The VMTI set is written even without detections: it reports zero targets and the default frame
  // width, but leaves out the unknown field of view.
  const KlvValue& vmti = *r.fields.find("VMTI_LOCAL_SET");
  EXPECT_EQ(vmti.find("VMTI_NUM_TARGETS_REPORTED")->integer, 0);
  EXPECT_EQ(vmti.find("VMTI_FRAME_WIDTH")->integer, 1920);
  EXPECT_EQ(vmti.find("VMTI_HORIZONTAL_FOV"), nullptr);
}

TEST(St0601Packet, FullStateRoundTripsWithinEachItemsResolution) {
  const PlatformState s = state::assemblePlatformState(fullInputs());
  // The complete item list needs corners and a measured range. Checking both first points to the
  // assembly, not the packet, when one is missing.
  ASSERT_TRUE(s.corners_valid);
  ASSERT_EQ(s.slant_range_source, 2);
  const DecodeResult r = decodeState(s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.version, 17u);
  // Equality with the table means that each item is present once and in its place.
  EXPECT_EQ(testsupport::names(r.fields), kItemOrder);

  // Step sizes in the item's own unit: the range divided by the highest count. Altitude spreads
  // 19900 m over 65535 counts, about 0.30 m each, so 350 m may come back up to about 0.15 m off.
  const double lat = 90.0 / 2147483647, lon = 180.0 / 2147483647, alt = 19900.0 / 65535;
  const double range = 5e6 / 4294967295.0, fov = 180.0 / 65535;
  const auto& c = s.frame_corners.corners;
  // Each entry holds the expected value and the step of its item. Step 0 marks whole numbers,
  // which must come back exactly. The short pitch and roll items have coarser steps than their
  // full versions, so the same 2.5 degrees is checked against two tolerances.
  const std::map<std::string, std::pair<double, double>> expected = {
      {"SENSOR_HORIZONTAL_FOV", {20.0, fov}},
      {"SENSOR_VERTICAL_FOV", {11.25, fov}},
      {"SENSOR_RELATIVE_AZIMUTH_ANGLE", {330.0, 360.0 / 4294967295.0}},
      {"SENSOR_RELATIVE_ELEVATION_ANGLE", {-40.0, lon}},
      {"SENSOR_RELATIVE_ROLL_ANGLE", {10.0, 360.0 / 4294967295.0}},
      {"PLATFORM_HEADING_ANGLE", {123.4, 360.0 / 65535}},
      {"PLATFORM_PITCH_ANGLE", {2.5, 20.0 / 32767}},
      {"PLATFORM_ROLL_ANGLE", {-1.5, 50.0 / 32767}},
      {"PLATFORM_PITCH_ANGLE_FULL", {2.5, lat}},
      {"PLATFORM_ROLL_ANGLE_FULL", {-1.5, lat}},
      {"SENSOR_LATITUDE", {48.8566, lat}},
      {"SENSOR_LONGITUDE", {2.3522, lon}},
      {"SENSOR_TRUE_ALTITUDE", {350.0, alt}},
      {"FRAME_CENTER_LATITUDE", {48.8583, lat}},
      {"FRAME_CENTER_LONGITUDE", {2.3545, lon}},
      {"FRAME_CENTER_ELEVATION", {35.0, alt}},
      {"GENERIC_FLAG_DATA01", {17, 0}},
      {"SENSOR_FOV_NAME", {1, 0}},
      {"SLANT_RANGE", {450.5, range}},
      {"TARGET_LATITUDE", {48.8584, lat}},
      {"TARGET_LONGITUDE", {2.3546, lon}},
      {"TARGET_LOCATION_ELEVATION", {36.0, alt}},
      {"GROUND_RANGE", {*s.ground_range_m, range}},
      {"SENSOR_NORTH_VELOCITY", {12.5, 327.0 / 32767}},
      {"SENSOR_EAST_VELOCITY", {-3.25, 327.0 / 32767}},
      {"PLATFORM_VERTICAL_SPEED", {0.5, 180.0 / 32767}},
      {"PLATFORM_GROUND_SPEED", {13, 0}},  // whole metres per second
      {"SENSOR_AZIMUTH_RATE", {1.5, 1.0 / 4096}},
      {"SENSOR_ELEVATION_RATE", {-0.25, 1.0 / 4096}},
      {"SENSOR_ROLL_RATE", {0.0, 1.0 / 4096}},
      {"NUMBER_OF_NAVSATS_IN_VIEW", {12, 0}},
      {"POSITIONING_METHOD_SOURCE", {3, 0}},
      {"PLATFORM_STATUS", {0, 0}},
      {"SENSOR_CONTROL_MODE", {6, 0}},
      {"LASER_PRF_CODE", {1111, 0}},
      {"CORNER_LAT_PT1_FULL", {c[0].lat_deg, lat}},
      {"CORNER_LON_PT1_FULL", {c[0].lon_deg, lon}},
      {"CORNER_LAT_PT2_FULL", {c[1].lat_deg, lat}},
      {"CORNER_LON_PT2_FULL", {c[1].lon_deg, lon}},
      {"CORNER_LAT_PT3_FULL", {c[2].lat_deg, lat}},
      {"CORNER_LON_PT3_FULL", {c[2].lon_deg, lon}},
      {"CORNER_LAT_PT4_FULL", {c[3].lat_deg, lat}},
      {"CORNER_LON_PT4_FULL", {c[3].lon_deg, lon}},
  };
  for (const auto& [name, value] : expected) {
    const KlvValue* decoded = r.fields.find(name);
    // Guards the dereference below and names the missing item.
    ASSERT_NE(decoded, nullptr) << name;
    // Half a step of the item's scale, plus rounding of the scale itself.
    EXPECT_NEAR(decoded->toDouble(), value.first, value.second * 0.5 + 1e-9) << name;
  }
  // Compared as an integer, without tolerance, since not even one microsecond may be lost.
  EXPECT_EQ(r.fields.find("UNIX_TIMESTAMP")->integer, 1700000000123456LL);
  EXPECT_EQ(r.fields.find("PLATFORM_DESIGNATION")->text, "Sorvel 14 / P7 / SN:1234");
  EXPECT_EQ(r.fields.find("IMAGE_SOURCE_SENSOR")->text, "camera0 / VIS");
  // Looks inside the nested set, which carries a system name of its own.
  EXPECT_EQ(r.fields.find("VMTI_LOCAL_SET")->find("VMTI_SYSTEM_NAME")->text, "Sorvel 14 VMTI");

  // The JSON view (what the node shares) has the same members.
  const auto json =
      KlvDecoder().decode(packet::buildSt0601Packet(s, vmti::buildVmtiLocalSet(s, std::nullopt)));
  EXPECT_EQ(json.size(), kItemOrder.size());
}

// Each row changes a state that is already assembled, so the conditions checked are those of the
// packet builder and not those of the assembly step.
TEST(St0601Packet, ItemConditions) {
  const PlatformState full = state::assemblePlatformState(fullInputs());
  const struct {
    const char* what;
    std::function<void(PlatformState&)> change;
    std::map<std::string, double> values;  // NaN: the item is absent
  } cases[] = {
      {"calculated range: no target location, bit 4 clear",
       [](PlatformState& s) {
         // Source 1 is a calculated range and 2 a measured one. The target location is tied to the
         // measured source, so it goes although its three values are still in the state.
         s.slant_range_source = 1;
         s.laser_range_enabled = false;
       },
       {{"GENERIC_FLAG_DATA01", 0},
        {"TARGET_LATITUDE", kPacketNaN},
        {"TARGET_LONGITUDE", kPacketNaN},
        {"TARGET_LOCATION_ELEVATION", kPacketNaN}}},
      {"laser on, calculated range",
       [](PlatformState& s) { s.slant_range_source = 1; },
       {{"GENERIC_FLAG_DATA01", 1}, {"TARGET_LATITUDE", kPacketNaN}}},
      {"measured range with one target value missing",
       [](PlatformState& s) { s.target_elev_m.reset(); },
       {{"GENERIC_FLAG_DATA01", 17},
        {"TARGET_LATITUDE", kPacketNaN},
        {"TARGET_LOCATION_ELEVATION", kPacketNaN}}},
      {"measured range with an infinite target value",
       [](PlatformState& s) { s.target_lon_deg = kPacketInf; },
       {{"TARGET_LATITUDE", kPacketNaN}}},
      {"no sensor roll writes 0",
       [](PlatformState& s) { s.sensor_rel_roll_deg.reset(); },
       {{"SENSOR_RELATIVE_ROLL_ANGLE", 0}}},
      {"negative roll and pan go round",
       [](PlatformState& s) {
         // Both angles are brought into one turn: -10 + 360 = 350, and 725 - 720 = 5.
         s.sensor_rel_roll_deg = -10.0;
         s.sensor_rel_azimuth_deg = 725.0;
       },
       {{"SENSOR_RELATIVE_ROLL_ANGLE", 350}, {"SENSOR_RELATIVE_AZIMUTH_ANGLE", 5}}},
      {"no corners",
       [](PlatformState& s) { s.corners_valid = false; },
       {{"CORNER_LAT_PT1_FULL", kPacketNaN}, {"CORNER_LON_PT4_FULL", kPacketNaN}}},
      {"pitch 35 only in the full item",
       [](PlatformState& s) { s.platform_pitch_deg = 35.0; },
       {{"PLATFORM_PITCH_ANGLE", kPacketNaN}, {"PLATFORM_PITCH_ANGLE_FULL", 35}}},
      {"roll 60 only in the full item",
       [](PlatformState& s) { s.platform_roll_deg = 60.0; },
       {{"PLATFORM_ROLL_ANGLE", kPacketNaN}, {"PLATFORM_ROLL_ANGLE_FULL", 60}}},
      {"positioning 0 is no method",
       [](PlatformState& s) { s.positioning_method_source = 0; },
       {{"POSITIONING_METHOD_SOURCE", kPacketNaN}}},
      {"PRF code beyond 16 bits",
       [](PlatformState& s) { s.laser_prf_code = 70000; },
       {{"LASER_PRF_CODE", kPacketNaN}}},
      {"absent values",
       [](PlatformState& s) {
         s.slant_range_m.reset();
         s.ground_range_m.reset();
         s.nav_sat_count.reset();
         s.platform_status.reset();
         s.sensor_control_mode.reset();
         s.laser_prf_code.reset();
         // Removing the north speed leaves the east speed in the packet. These items stand alone,
         // unlike the target location, which is written with all three values or not at all.
         s.north_velocity_mps.reset();
       },
       {{"SLANT_RANGE", kPacketNaN},
        {"GROUND_RANGE", kPacketNaN},
        {"NUMBER_OF_NAVSATS_IN_VIEW", kPacketNaN},
        {"PLATFORM_STATUS", kPacketNaN},
        {"SENSOR_CONTROL_MODE", kPacketNaN},
        {"LASER_PRF_CODE", kPacketNaN},
        {"SENSOR_NORTH_VELOCITY", kPacketNaN},
        {"SENSOR_EAST_VELOCITY", -3.25}}},
      {"non-finite values",
       [](PlatformState& s) {
         // A value that is present but not finite has no place on an integer scale, so the item is
         // left out as if the value were unset.
         s.slant_range_m = kPacketNaN;
         s.ground_range_m = kPacketInf;
         s.vertical_speed_mps = -kPacketInf;
         s.roll_rate_dps = kPacketNaN;
       },
       {{"SLANT_RANGE", kPacketNaN},
        {"GROUND_RANGE", kPacketNaN},
        {"PLATFORM_VERTICAL_SPEED", kPacketNaN},
        {"SENSOR_ROLL_RATE", kPacketNaN}}},
      {"ground speed in whole metres",
       [](PlatformState& s) { s.ground_speed_mps = 13.6; },
       {{"PLATFORM_GROUND_SPEED", 14}}},
      {"empty texts",
       [](PlatformState& s) {
         // An empty text drops the item instead of writing one of length zero.
         s.platform_designation.clear();
         s.image_source_sensor.clear();
       },
       {{"PLATFORM_DESIGNATION", kPacketNaN}, {"IMAGE_SOURCE_SENSOR", kPacketNaN}}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that no change carries over into the next.
    PlatformState s = full;
    c.change(s);
    const auto bytes = packet::buildSt0601Packet(s, vmti::buildVmtiLocalSet(s, std::nullopt));
    const auto json = KlvDecoder().decode(bytes);
    // An empty result would satisfy all the "absent" checks below, so it must be ruled out first.
    ASSERT_FALSE(json.empty()) << c.what;
    for (const auto& [name, value] : c.values) {
      const auto it = json.find(name);
      // NaN is unequal to itself, so the mark has to be tested with isnan.
      if (std::isnan(value)) {
        EXPECT_EQ(it, json.end()) << c.what << ": " << name << " should be absent";
      } else {
        ASSERT_NE(it, json.end()) << c.what << ": " << name;
        // The coarsest item compared here is the east speed with a step of about 0.01, so its
        // rounding error of at most 0.005 stays within the tolerance.
        EXPECT_NEAR(it->second.toDouble(), value, 0.01) << c.what << ": " << name;
      }
    }
    // The order must also hold for the items that remain when others drop out.
    expectTableOrder(KlvDecoder().decodePacket(bytes).fields);
  }
}

// Altitude, frame centre and attitude are still given, yet everything that needs the sensor
// position has to disappear, including the frame centre that came directly from the inputs.
TEST(St0601Packet, WithoutAPositionFixNothingPlacesThePictureAt0N0E) {
  PlatformInputs in = fullInputs();
  in.sensor_lat_deg.reset();
  in.sensor_lon_deg.reset();
  const PlatformState s = state::assemblePlatformState(in);
  const auto json =
      KlvDecoder().decode(packet::buildSt0601Packet(s, vmti::buildVmtiLocalSet(s, std::nullopt)));
  ASSERT_FALSE(json.empty());
  for (const char* name :
       {"SENSOR_LATITUDE", "SENSOR_LONGITUDE", "SENSOR_TRUE_ALTITUDE", "FRAME_CENTER_LATITUDE",
        "FRAME_CENTER_LONGITUDE", "FRAME_CENTER_ELEVATION", "GROUND_RANGE", "CORNER_LAT_PT1_FULL",
        "CORNER_LON_PT1_FULL", "CORNER_LAT_PT4_FULL", "CORNER_LON_PT4_FULL"}) {
    EXPECT_EQ(json.count(name), 0u) << name;
  }
  // What the range finder measured does not hang on the platform's position.
  EXPECT_NEAR(json.at("SLANT_RANGE").toDouble(), 450.5, 0.01);
  EXPECT_NEAR(json.at("TARGET_LATITUDE").toDouble(), 48.8584, 1e-6);
  // The gimbal angles are relative to the platform and need no position either.
  EXPECT_NEAR(json.at("SENSOR_RELATIVE_ELEVATION_ANGLE").toDouble(), -40.0, 1e-6);
}

namespace {

// The value bytes of ST 0601 tag `tag` in a packet (16-byte key, BER length, then tag, BER
// length, value triples with one-byte tags below 128); empty when the tag is absent.
std::vector<std::uint8_t> itemBytes(const std::vector<std::uint8_t>& packet, unsigned tag) {
  // Reads a BER length and moves `at` past it. A first byte below 128 is the length itself;
  // otherwise its low seven bits count the big-endian length bytes that follow. 0x82 0x01 0x2C
  // therefore means two bytes, 1 * 256 + 44 = 300.
  auto berLength = [&](std::size_t& at) {
    // Bounds-checked access: a packet that is cut short throws and fails the test instead of
    // reading past the buffer.
    std::size_t length = packet.at(at++);
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      length = 0;
      for (std::size_t k = 0; k < count; ++k) length = (length << 8) | packet.at(at++);
    }
    return length;
  };
  // Starts behind the 16-byte key, at the outer length.
  std::size_t at = 16;
  const std::size_t total = berLength(at);
  const std::size_t end = at + total;
  while (at < packet.size() && at < end) {
    unsigned itemTag = packet.at(at++);
    // A set high bit means that a second tag byte follows: 0x81 0x10 gives (1 << 7) | 0x10 = 144.
    // Such items must be read correctly even when a lower tag is wanted, or every later item would
    // be misread.
    if (itemTag & 0x80) itemTag = ((itemTag & 0x7F) << 7) | packet.at(at++);
    const std::size_t length = berLength(at);
    // Returns a copy of the value bytes of the first match, without tag and length.
    if (itemTag == tag) return {packet.begin() + at, packet.begin() + at + length};
    at += length;
  }
  return {};
}

// Puts the bytes together with the highest first. For signed items a set top bit means two's
// complement, so 2 to the power of the width is subtracted: FF FE is 65534 - 65536 = -2. The
// unsigned subtraction wraps, and the final cast turns it into the negative number. Callers pass
// two or four bytes.
std::int64_t bigEndian(const std::vector<std::uint8_t>& bytes, bool isSigned) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  if (isSigned && !bytes.empty() && (bytes[0] & 0x80)) v -= std::uint64_t{1} << (8 * bytes.size());
  return static_cast<std::int64_t>(v);
}

}  // namespace

// A computed frame centre and footprint, as the bytes of the MISB ST 0601 tables
// (/shared data st0601_tags.csv: items 21, 23-25, 82-89) and back through the decoder.
TEST(St0601Packet, ComputedGeometryBytesFollowTheItemTables) {
  // Neither a frame centre nor a measured range is given, so the assembly has to compute both from
  // position, attitude and gimbal angles.
  PlatformInputs in;
  in.sensor_lat_deg = 44.349;
  in.sensor_lon_deg = 4.769;
  in.sensor_alt_m = 1290.0;
  in.heading_deg = 30.0;
  in.pitch_deg = 0.0;
  in.roll_deg = 0.0;
  in.pan_deg = 0.0;
  // Looking 30 degrees down from 1290 m gives a slant range of 1290 / sin 30°, or 2580 m.
  in.tilt_deg = -30.0;
  // Only the horizontal angle is set; the corners must be valid without a vertical one.
  in.vis_hfov_deg = 30.0;
  const PlatformState s = state::assemblePlatformState(in);
  // Source 2 is the computed centre. The optionals dereferenced below rely on it being there.
  ASSERT_EQ(s.frame_center_source, 2);
  ASSERT_TRUE(s.corners_valid);
  const auto packet = packet::buildSt0601Packet(s, vmti::buildVmtiLocalSet(s, std::nullopt));

  // Counts per degree, the inverse of a step. At 45 degrees of latitude the item would hold
  // 1073741824, half of the full scale after rounding.
  const double latScale = 2147483647.0 / 90.0, lonScale = 2147483647.0 / 180.0;
  // Rounds to the nearest count, as the encoder must; cutting off the fraction would often be one
  // count out and fail the exact comparison.
  auto rounded = [](double v) { return static_cast<std::int64_t>(std::llround(v)); };
  // Pairs a tag with the state value and the scale it is written in. Tags 82 and 83 are the first
  // corner and 88 and 89 the fourth, at indexes 0 and 3 of the zero-based array.
  struct Int32Item {
    unsigned tag;
    double value, scale;
  } int32Items[] = {
      {23, *s.frame_center_lat_deg, latScale},
      {24, *s.frame_center_lon_deg, lonScale},
      {82, s.frame_corners.corners[0].lat_deg, latScale},
      {83, s.frame_corners.corners[0].lon_deg, lonScale},
      {88, s.frame_corners.corners[3].lat_deg, latScale},
      {89, s.frame_corners.corners[3].lon_deg, lonScale},
  };
  for (const Int32Item& item : int32Items) {
    const auto bytes = itemBytes(packet, item.tag);
    // The width is checked first, because a missing item also arrives here as an empty vector.
    ASSERT_EQ(bytes.size(), 4u) << "tag " << item.tag;
    EXPECT_EQ(bigEndian(bytes, true), rounded(item.value * item.scale)) << "tag " << item.tag;
  }
  // 25: uint16 over -900..19000 m; 21: uint32 over 0..5,000,000 m.
  auto elevation = itemBytes(packet, 25);
  ASSERT_EQ(elevation.size(), 2u);
  // Elevation 0 is not count 0, since the scale starts at -900 m: 900 * 65535 / 19900 rounds to
  // 2964.
  EXPECT_EQ(bigEndian(elevation, false), rounded(65535.0 / 19900.0 * (0.0 + 900.0)));
  auto slant = itemBytes(packet, 21);
  ASSERT_EQ(slant.size(), 4u);
  EXPECT_EQ(bigEndian(slant, false), rounded(4294967295.0 / 5e6 * *s.slant_range_m));
  // The check above proves just the encoding of whatever range the state holds; this one checks
  // the range itself against plain trigonometry, within one metre.
  EXPECT_NEAR(*s.slant_range_m, 1290.0 / std::sin(30.0 * geometry::kDegToRad), 1.0);

  // The project's decoder gives them back within an item's step.
  const auto json = KlvDecoder().decode(packet);
  EXPECT_NEAR(json.at("FRAME_CENTER_LATITUDE").toDouble(), *s.frame_center_lat_deg, 0.5 / latScale);
  EXPECT_NEAR(json.at("FRAME_CENTER_LONGITUDE").toDouble(), *s.frame_center_lon_deg,
              0.5 / lonScale);
  EXPECT_NEAR(json.at("FRAME_CENTER_ELEVATION").toDouble(), 0.0, 19900.0 / 65535.0);
  EXPECT_NEAR(json.at("SLANT_RANGE").toDouble(), *s.slant_range_m, 5e6 / 4294967295.0);
  // The second corner is not among the tags compared byte by byte above, so it is covered through
  // the decoder.
  EXPECT_NEAR(json.at("CORNER_LON_PT2_FULL").toDouble(), s.frame_corners.corners[1].lon_deg,
              0.5 / lonScale);
  // North-east of the sensor, along the heading.
  EXPECT_GT(json.at("FRAME_CENTER_LATITUDE").toDouble(), 44.349);
  EXPECT_GT(json.at("FRAME_CENTER_LONGITUDE").toDouble(), 4.769);
}

// Any state, including NaN, infinities and huge values, builds a packet that decodes.
TEST(St0601Packet, AnyStateBuildsAPacketThatDecodes) {
  // A fixed seed gives the same sequence on every run with the same standard library, so the round
  // number in a failure message can be reproduced.
  std::mt19937_64 rng(20240617);
  // Values at or beyond the edges of the scales, such as the first number that needs 33 bits and
  // angles just below 360 or just above 90.
  const double specials[] = {kPacketNaN, kPacketInf, -kPacketInf,  1e308, -1e308,      0.0,
                             -0.0,       1e-308,     4294967296.0, -1.0,  359.9999999, 90.0000001};
  std::uniform_real_distribution<double> uniform(-1e6, 1e6);
  // Drawn from 0 to 3, so a comparison with 0 is true in about one case out of four.
  std::uniform_int_distribution<int> pick(0, 3);
  const auto number = [&]() -> double {
    if (pick(rng) == 0) return specials[rng() % std::size(specials)];
    return uniform(rng);
  };
  // A quarter of the values is absent; of the others a quarter is special, which makes 3 in 16
  // overall.
  const auto maybe = [&]() -> std::optional<double> {
    if (pick(rng) == 0) return std::nullopt;
    return number();
  };
  // Covers all 256 values when present, including codes that no rule knows.
  const auto byte = [&]() -> std::optional<std::uint8_t> {
    if (pick(rng) == 0) return std::nullopt;
    return static_cast<std::uint8_t>(rng());
  };
  const KlvDecoder decoder;
  for (int i = 0; i < 1500; ++i) {
    // Inputs as any caller could fill them, through assembly.
    PlatformInputs in;
    in.frame.width = static_cast<std::uint32_t>(rng());
    // Just 0, 1 or 2, so that an empty picture comes up in about a third of the rounds.
    in.frame.height = static_cast<std::uint32_t>(rng() % 3);
    // Any 64-bit number, including stamps too large for a signed integer.
    in.frame.utc_timestamp_us = rng();
    in.camera_type = static_cast<std::uint8_t>(rng() % 3);
    // One angle for each camera kind, so the inputs do not supply a full pair for either.
    in.vis_hfov_deg = maybe();
    in.ir_vfov_deg = maybe();
    in.pan_deg = maybe();
    in.tilt_deg = maybe();
    in.heading_deg = maybe();
    in.pitch_deg = maybe();
    in.roll_deg = maybe();
    in.sensor_lat_deg = maybe();
    in.sensor_lon_deg = maybe();
    in.sensor_alt_m = maybe();
    // Latitude and elevation without a longitude: the given frame centre is incomplete in every
    // round.
    in.frame_center_lat_deg = maybe();
    in.frame_center_elev_m = maybe();
    in.target_lrf_lat_deg = maybe();
    in.target_lrf_lon_deg = maybe();
    in.target_lrf_elev_m = maybe();
    in.measured_slant_range_m = maybe();
    in.velocity_north_mps = maybe();
    in.velocity_east_mps = maybe();
    in.velocity_down_mps = maybe();
    in.azimuth_rate_dps = maybe();
    // The four parts are drawn separately, so the quaternion is often incomplete and is not scaled
    // to unit length.
    in.quat_x = maybe();
    in.quat_y = maybe();
    in.quat_z = maybe();
    in.quat_w = maybe();
    in.nav_sat_count = byte();
    in.positioning_method_source = byte();
    in.platform_status = byte();
    in.gimbal_mode_raw = byte();
    in.laser_range_enabled = (rng() & 1) != 0;
    if (pick(rng) != 0) in.laser_prf_code = static_cast<std::uint32_t>(rng());
    if (pick(rng) != 0) in.gimbal_model_code = static_cast<std::int32_t>(rng());
    // Longer than the 127 that a one-byte BER length can express.
    if (pick(rng) == 0) in.camera_name = std::string(300, 'n');
    PlatformState s = state::assemblePlatformState(in);

    // Then the state itself disturbed, as a caller could hand it over directly.
    if (pick(rng) == 0) {
      // Goes around the checks made during assembly and can create contradictions, such as corners
      // marked valid while one of them is NaN. The packet builder has to cope with them by itself.
      s.sensor_hfov_deg = number();
      s.sensor_vfov_deg = number();
      s.platform_heading_deg = number();
      s.sensor_rel_roll_deg = maybe();
      s.frame_center_lon_deg = number();
      s.slant_range_m = maybe();
      s.ground_speed_mps = maybe();
      s.slant_range_source = static_cast<std::uint8_t>(rng() % 4);
      s.corners_valid = (rng() & 1) != 0;
      s.frame_corners.corners[1].lat_deg = number();
      s.sensor_control_mode = byte();
    }

    // Stays empty in about a quarter of the rounds, so the VMTI set is also built without any
    // frame.
    std::optional<domain::VmtiFrame> frame;
    if (pick(rng) != 0) {
      domain::FrameSummary summary;
      summary.frame_id = rng();
      // From 0 to 11 detections, so a frame that is present but holds none is covered as well.
      const int count = static_cast<int>(rng() % 12);
      for (int k = 0; k < count; ++k) {
        domain::FrameSummaryDetection d;
        d.x = static_cast<float>(number());
        d.y = static_cast<float>(number());
        d.w = static_cast<float>(number());
        d.h = static_cast<float>(number());
        d.score = static_cast<float>(number());
        d.tracker_id = static_cast<std::int32_t>(rng());
        d.class_id = static_cast<std::int32_t>(rng());
        d.producer = (rng() & 1) ? "p" : "";
        summary.detections.push_back(d);
      }
      // The frame size is drawn independently of the one in the inputs, so the two may disagree,
      // and the height may be 0.
      frame = vmti::buildVmtiFrame(summary, static_cast<std::uint32_t>(rng()),
                                   static_cast<std::uint32_t>(rng() % 5000));
    }

    // Declared outside the assertion, which wraps its statement in a block of its own, so the
    // bytes remain available afterwards.
    std::vector<std::uint8_t> bytes;
    ASSERT_NO_THROW(bytes = packet::buildSt0601Packet(s, vmti::buildVmtiLocalSet(s, frame)))
        << "round " << i;
    const DecodeResult r = decoder.decodePacket(bytes);
    ASSERT_TRUE(r.ok()) << "round " << i << ": " << tagweave::toString(r.status);
    // The message after << is evaluated on failure alone, when there is a first problem to print.
    EXPECT_TRUE(r.problems.empty()) << "round " << i << ": " << r.problems.front();
    // The second view of the decoder must accept the same bytes.
    ASSERT_FALSE(decoder.decode(bytes).empty()) << "round " << i;
    // Whatever combination of items survives, their order must still follow the table.
    expectTableOrder(r.fields);
  }
}
