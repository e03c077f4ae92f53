// Navigation inputs from the autopilot through the coordinator.
#include <gtest/gtest.h>

#include <cmath>

#include "vocabulary_harness.hpp"

namespace mavlink_manager_test::vocabulary_navigation {
namespace {

constexpr float N = kNanF;

// Takes the struct as raw bytes, because the handlers read the payload in its wire layout. The
// length must stay within 255, since len holds one byte while the copy uses the full size.
mavlink_message_t fromAutopilot(uint32_t id, const void* payload, size_t length) {
  mavlink_message_t m{};
  m.msgid = id;
  m.sysid = 1;
  m.compid = 1;
  m.len = static_cast<uint8_t>(length);
  std::memcpy(m.payload64, payload, length);
  return m;
}

TEST(NavigationMessages, EdgeTable) {
  Harness h;
  mavlink_attitude_t att{};
  // Attitude arrives in radians and is published in degrees, so pi/2 becomes 90.
  att.roll = static_cast<float>(M_PI / 2);
  EXPECT_EQ(runMessage(h, fromAutopilot(30, &att, sizeof att)),
            std::vector<std::string>{"145/0 navRoll=90 navPitch=0 navYaw=0"});
  att.yaw = N;
  EXPECT_TRUE(runMessage(h, fromAutopilot(30, &att, sizeof att)).empty());
  // Reading the outcome drains the debug log that runMessage emptied before dispatch, so it
  // describes this message alone and can be read once.
  EXPECT_EQ(messageOutcome(h), "dropped");

  mavlink_global_position_int_t pos{};
  // Latitude and longitude are in 1e-7 degrees, altitude in millimetres and velocity in cm/s:
  // 488000 gives 488 and vx 150 gives 1.5. relative_alt appears in no expected array.
  pos.lat = 473977418;
  pos.lon = 85455939;
  pos.alt = 488000;
  pos.relative_alt = 12345;
  pos.vx = 150;
  pos.vy = -20;
  pos.vz = 5;
  // MAVLink's marker for an unknown heading: position and velocity still go out, but no 145/4
  // array. Later 9000 centidegrees gives 90.
  pos.hdg = 65535;
  const std::vector<std::string> positionAndVelocity{
      "145/5 rawGpsLat=47.3977418 rawGpsLon=8.5455939 rawGpsAlt=488",
      "145/6 velNorth=1.5 velEast=-0.2 velDown=0.05"};
  EXPECT_EQ(runMessage(h, fromAutopilot(33, &pos, sizeof pos)), positionAndVelocity);
  pos.hdg = 9000;
  auto withHeading = positionAndVelocity;
  withHeading.push_back("145/4 heading=90");
  EXPECT_EQ(runMessage(h, fromAutopilot(33, &pos, sizeof pos)), withHeading);

  mavlink_local_position_ned_t ned{};
  // A non-zero x shows that the local position is ignored and only the velocity is published.
  ned.x = 100;
  ned.vx = 1;
  ned.vy = 2;
  ned.vz = 3;
  EXPECT_EQ(runMessage(h, fromAutopilot(32, &ned, sizeof ned)),
            std::vector<std::string>{"145/6 velNorth=1 velEast=2 velDown=3"});
  ned.vz = N;
  EXPECT_TRUE(runMessage(h, fromAutopilot(32, &ned, sizeof ned)).empty());

  struct GpsCase {
    uint16_t eph, epv;
    uint8_t satellites, fix;
    const char* array;
  };
  // pdop combines both dilutions: sqrt(1.2² + 1.6²) = 2. If either is 65535 (unknown) it reads 0,
  // and 255 satellites also reads 0. Fix 2 is not valid, while 3 and 6 are.
  const GpsCase gps[] = {
      {120, 160, 12, 3, "145/1 pdop=2 satCount=12 validFlags=1 .gnssValid=T"},
      {65535, 160, 255, 2, "145/1 pdop=0 satCount=0 validFlags=0 .gnssValid=F"},
      {120, 65535, 7, 6, "145/1 pdop=0 satCount=7 validFlags=1 .gnssValid=T"},
  };
  for (const GpsCase& c : gps) {
    mavlink_gps_raw_int_t raw{};
    raw.eph = c.eph;
    raw.epv = c.epv;
    raw.satellites_visible = c.satellites;
    raw.fix_type = c.fix;
    EXPECT_EQ(runMessage(h, fromAutopilot(24, &raw, sizeof raw)),
              std::vector<std::string>{c.array});
  }

  mavlink_navigation_set_raw_gps_position_msg_t raw{};
  raw.lat = 473977418;
  // Exactly -180 degrees is accepted; one unit of 1e-7 degree further is refused.
  raw.lon = -1800000000;
  raw.alt = 488123;
  EXPECT_EQ(
      runMessage(h, messageFrame(64150, raw)),
      std::vector<std::string>{"145/5 rawGpsLat=47.3977418 rawGpsLon=-180 rawGpsAlt=488.123"});
  raw.lon = -1800000001;
  EXPECT_TRUE(runMessage(h, messageFrame(64150, raw)).empty());
  // The longitude is valid again, so the target component is the only reason left for the drop.
  raw.lon = 0;
  raw.target_component = 100;
  EXPECT_TRUE(runMessage(h, messageFrame(64150, raw)).empty());
  EXPECT_EQ(messageOutcome(h), "dropped");
}

// Navigation comes from the configured autopilot only (a mend of the manager's first part):
// ATTITUDE from another system changes nothing.
TEST(NavigationMessages, OnlyFromTheAutopilot) {
  Harness h;
  mavlink_attitude_t att{};
  mavlink_message_t m = fromAutopilot(30, &att, sizeof att);
  m.sysid = 7;
  EXPECT_TRUE(runMessage(h, m).empty());
  // An empty outcome means that no handler ran, unlike "dropped", where a handler ran and failed.
  EXPECT_EQ(messageOutcome(h), "");
}

}  // namespace
}  // namespace mavlink_manager_test::vocabulary_navigation
