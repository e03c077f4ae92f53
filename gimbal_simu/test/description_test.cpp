// The deployed description of the turret's blocs (deploy/config/TurretProtocol.json) against the
// simulated turret: every status block the turret sends decodes in the device linker's engine with
// the values it holds, and the commands the linker encodes from device values drive the turret.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_linker/device_linker.hpp"
#include "gimbal_simu/kalvo_protocol.hpp"

namespace gimbal_simu::kalvo {
namespace {

using Bytes = std::vector<uint8_t>;
// Degrees per radian (180 / pi). The turret state is in radians and the described values in
// degrees, so the tests divide by this to set state and multiply by it to check state.
constexpr double kRadToDeg = 57.29577951308232;

// Puts the device linker and the simulated turret face to face in one process, with no transport
// between them: decoded() carries bytes from the turret to the linker, command() carries them back
// the other way.
class TurretDescription : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* deploy = std::getenv("DEPLOY_DIR");
    // A fatal assertion here makes gtest skip the test body, so no test runs against a linker
    // without its description.
    ASSERT_NE(deploy, nullptr);
    SwList<SwString> files;
    files.push_back(SwString(std::string(deploy) + "/config/TurretProtocol.json"));
    ASSERT_TRUE(linker.initProtocol(files)) << linker.lastProtocolError();
    // Decoding problems are collected instead of failing on the spot; each test checks at its end
    // that the list stayed empty.
    linker.decodeErrorHandler = [this](const DeviceLinker::DecodeError& e) {
      errors.push_back(static_cast<const std::string&>(e.reason) + " " +
                       std::to_string(e.classCode) + "/" + std::to_string(e.blocId));
    };
  }

  // The decoded items of the status block (class, id) as the turret sends it now.
  std::map<std::string, std::string> decoded(uint8_t cls, uint8_t id) {
    ReplyPayloads reply;
    protocol.append_status_block(reply, cls, id);
    // The at(0) calls below throw when the turret produced no payload for this block, so an
    // unknown block fails the test instead of decoding as empty.
    const auto payloads = reply.take();
    Bytes data;
    // Strips the framing, as the linker takes class and id apart from the data. One block was
    // requested; with several, assign() would keep only the last.
    for_each_block(
        payloads.at(0).data(), payloads.at(0).size(), false,
        [&data](uint8_t, uint8_t, const uint8_t* d, size_t n) { data.assign(d, d + n); });
    linker.onReceivedBloc({cls, id, data});
    std::map<std::string, std::string> items;
    for (const auto& change : linker.fetchDataChanges()) {
      for (size_t i = 0; i < change.keys.size(); ++i) {
        items[static_cast<const std::string&>(change.keys[i])] =
            static_cast<const std::string&>(change.values[i]);
      }
    }
    return items;
  }

  // Sets device values the way other nodes do and hands the encoded command to the turret.
  void command(uint32_t cls, uint32_t id,
               const std::vector<std::pair<std::string, SwAny>>& values) {
    // All the values go in one call, so that fields of the same bloc can be encoded together.
    std::vector<DeviceLinker::TypedValueUpdate> updates;
    for (const auto& [key, value] : values) updates.push_back({cls, id, SwString(key), value});
    linker.setTypedValues(updates);
    // Drains the linker's queue. When nothing was queued, the turret is not called and last_reply
    // keeps the answer to an earlier command.
    while (auto bloc = linker.popNextTxBloc()) {
      // The frame is a zero byte, a length, the class, the id and then the data. The length counts
      // class and id too: 4 data bytes give 6. It is one byte, so 253 data bytes are the most it
      // can describe.
      Bytes payload = {0x00, static_cast<uint8_t>(bloc->payload.size() + 2), bloc->classCode,
                       bloc->blocId};
      payload.insert(payload.end(), bloc->payload.begin(), bloc->payload.end());
      last_reply = protocol.handle_payload(payload);
    }
  }

  DeviceLinker linker;
  std::vector<std::string> errors;
  SimulationConfig config;
  SimulationState state;
  // Declaration order matters from here: the range finder is built from config, and the protocol
  // from state, config and the range finder, so those must already exist.
  LrfSensor lrf{config.lrf};
  KalvoProtocol protocol{state, config, lrf};
  std::vector<Bytes> last_reply;
};

TEST_F(TurretDescription, EveryStatusBlockDecodesWhole) {
  struct Case {
    uint8_t cls;
    uint8_t id;
    size_t items;
  };
  // Items per block, bit fields counted once.
  const Case cases[] = {
      {0x00, 0x80, 11}, {0x00, 0x81, 1},  {0x00, 0x82, 1},  {0x00, 0x83, 1}, {0x00, 0x84, 1},
      {0x00, 0x85, 1},  {0x00, 0x86, 7},  {0x00, 0x90, 10}, {0x00, 0x91, 9}, {0x00, 0x92, 1},
      {0x00, 0x93, 1},  {0x00, 0x95, 10}, {0x00, 0x96, 8},  {0x00, 0x97, 4}, {0x00, 0x98, 6},
      {0x00, 0xA0, 1},  {0x00, 0xC0, 3},  {0x02, 0x80, 1},  {0x02, 0x81, 7}, {0x02, 0x82, 4},
      {0x02, 0x83, 3},  {0x02, 0x84, 3},  {0x02, 0x85, 3},  {0x02, 0x86, 5}, {0x02, 0x87, 3},
      {0x02, 0x90, 6},  {0x02, 0xA0, 4},  {0x10, 0x80, 2},  {0x20, 0x80, 6}, {0x50, 0x80, 3},
      {0x61, 0x80, 1},  {0x61, 0x81, 1},  {0x61, 0x82, 5},  {0x31, 0x80, 4}, {0x31, 0x81, 4},
      {0x31, 0x82, 5},  {0x32, 0x80, 3},  {0x32, 0x81, 5},  {0x32, 0x90, 8},
  };
  for (const Case& c : cases) {
    const auto items = decoded(c.cls, c.id);
    size_t whole = 0;
    // Fields inside a bit field have dotted keys, so only undotted ones add one: "Flag", "Flag.A"
    // and "Flag.B" would count as a single item.
    for (const auto& item : items) whole += item.first.find('.') == std::string::npos;
    EXPECT_EQ(whole, c.items) << std::hex << int(c.cls) << "/" << int(c.id);
  }
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(TurretDescription, StatusValuesReadInTheirUnits) {
  state.pan.position_rad = 12.5 / kRadToDeg;
  state.tilt.position_rad = -30.0 / kRadToDeg;
  // 5236 x 1e-4 rad is 0.5236 rad, and one step of this unit is about 0.0057°, hence the 0.01
  // tolerance on DayHfov below.
  state.day_camera.hfov_1e4_rad = 5236;  // 30°
  state.pan.temperature_c = 80.0;
  // The last three digits, 789, are the milliseconds expected from the date block.
  state.navigation.utc_time_ms = 1709210096789u;
  auto position = decoded(0x00, 0x90);
  EXPECT_NEAR(std::stod(position["PanPos"]), 12.5, 1e-4);
  EXPECT_NEAR(std::stod(position["TiltPos"]), -30.0, 1e-4);
  EXPECT_NEAR(std::stod(position["DayHfov"]), 30.0, 0.01);
  auto gimbal = decoded(0x00, 0x91);
  EXPECT_EQ(gimbal["PanTemperature"], "80");
  EXPECT_EQ(gimbal["GimbalMode"], "1");
  EXPECT_EQ(decoded(0x00, 0x81)["Name"], "GimbalSimu");
  auto navigation = decoded(0x02, 0x83);
  // Latitude, altitude and the range below are not set by this test: they come from the
  // simulator's defaults and must follow if those change.
  EXPECT_NEAR(std::stod(navigation["Latitude"]), 44.349, 1e-6);
  EXPECT_NEAR(std::stod(navigation["Altitude"]), 290.0, 1e-3);
  auto date = decoded(0x02, 0x81);
  EXPECT_EQ(date["Year"], "2024");
  EXPECT_EQ(date["Millisecond"], "789");
  EXPECT_NEAR(std::stod(decoded(0x31, 0x80)["Range1"]), 850.0, 1e-6);
  EXPECT_TRUE(errors.empty());
}

// The line-of-sight ground point has no validity flag: without one (the line of sight above the
// horizon) the position reads as none a reader could take for a place, never the last point met.
TEST_F(TurretDescription, NoGroundPointReadsOffTheEarth) {
  state.navigation.los_latitude_rad = 44.36 / kRadToDeg;
  state.navigation.los_longitude_rad = 4.78 / kRadToDeg;
  state.navigation.los_altitude_m = 12.0;
  state.navigation.los_ground_valid = true;
  auto point = decoded(0x02, 0x85);
  EXPECT_NEAR(std::stod(point["LosLatitude"]), 44.36, 1e-6);
  EXPECT_NEAR(std::stod(point["LosLongitude"]), 4.78, 1e-6);
  // Only the flag changes; the coordinates set above stay in the state, so the next reading shows
  // that the flag alone hides them.
  state.navigation.los_ground_valid = false;
  point = decoded(0x02, 0x85);
  // This is -2147483648, the lowest signed 32-bit integer, times 1e-7: far outside any latitude or
  // longitude.
  EXPECT_NEAR(std::stod(point["LosLatitude"]), -214.7483648, 1e-6);
  EXPECT_NEAR(std::stod(point["LosLongitude"]), -214.7483648, 1e-6);
  EXPECT_TRUE(errors.empty());
}

TEST_F(TurretDescription, CommandsOfOtherNodesDriveTheTurret) {
  // Active gimbal tracking's position command: degrees and degrees per second.
  command(
      0, 2,
      {{"Pan", SwAny(30.0)}, {"Tilt", SwAny(-10.0)}, {"Vel", SwAny(60.0)}, {"Flag", SwAny(0.0)}});
  command(0, 0, {{"MODE", SwAny(1.0)}, {"AGT_STATE", SwAny(SwString("TRACKING"))}});
  EXPECT_EQ(state.gimbal_mode, kGimbalModePosition);
  // The 0.006° tolerance is just above 1e-4 rad (0.0057°).
  EXPECT_NEAR(state.position_target_pan_rad * kRadToDeg, 30.0, 0.006);
  EXPECT_NEAR(state.position_target_tilt_rad * kRadToDeg, -10.0, 0.006);
  EXPECT_NEAR(state.position_speed_rad_s * kRadToDeg, 60.0, 0.005);

  // Its rate command, held 0.1 s.
  command(0, 1,
          {{"Azi", SwAny(0.5)},
           {"Ele", SwAny(-0.25)},
           {"Timeout Az", SwAny(0.1)},
           {"Flag.ZoomScaling", SwAny(1.0)}});
  command(0, 0, {{"MODE", SwAny(0.0)}});
  EXPECT_EQ(state.gimbal_mode, kGimbalModeRate);
  EXPECT_NEAR(state.pan_rate_command_rad_s, 0.5, 1e-4);
  EXPECT_NEAR(state.tilt_rate_command_rad_s, -0.25, 1e-4);
  // The 0.1 s timeout arrives as 100 ms, still whole because nothing in this test advances
  // simulated time.
  EXPECT_EQ(state.rate_command_remaining_ms, 100u);
  EXPECT_TRUE(state.rate_zoom_scaling);

  command(2, 0, {{"Roll", SwAny(1.0)}, {"Pitch", SwAny(-2.0)}, {"Yaw", SwAny(170.0)}});
  EXPECT_NEAR(state.navigation.yaw_rad * kRadToDeg, 170.0, 0.006);
  command(0x10, 1, {{"TargetHfov", SwAny(20.0)}});
  EXPECT_NEAR(state.day_camera.target_hfov_rad * kRadToDeg, 20.0, 0.006);
  command(0x61, 0, {{"Code", SwAny(1234567.0)}});
  EXPECT_EQ(state.striker.code, 1234567u);
  // Asks for block 0x00/0x90, the one holding PanPos and TiltPos, to be sent periodically; it must
  // register exactly one automatic output.
  command(0x00, 0x3F, {{"REQCLASS", SwAny(0.0)}, {"REQID", SwAny(0x90)}, {"PERIOD", SwAny(10)}});
  ASSERT_EQ(protocol.auto_outputs().size(), 1u);
  EXPECT_EQ(protocol.auto_outputs()[0].period, 10);

  // A single range-finder measurement with its report answers at once, and decodes.
  command(0x31, 0, {{"Mode", SwAny(0)}, {"MeasureFlags.ReportEnabled", SwAny(1)}});
  ASSERT_EQ(last_reply.size(), 1u);
  // Replies use the same framing as commands, so bytes 2 and 3 are the class and id of the
  // returned block.
  EXPECT_EQ(last_reply[0][2], 0x31);
  EXPECT_EQ(last_reply[0][3], 0x80);
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace gimbal_simu::kalvo
