// Navigation inputs and laser commands through the coordinator.
#include <gtest/gtest.h>

#include <cmath>

#include "vocabulary_harness.hpp"

namespace mavlink_manager_test::vocabulary_navigation
{
namespace
{

constexpr float N = kNanF;

struct CommandCase
{
  const char* what;
  uint16_t command;
  uint8_t target;
  Params params;
  int result;
  std::vector<std::string> arrays;
};

// Every command of these families is acknowledged from the gimbal device's component.
void runTable(const std::vector<CommandCase>& cases)
{
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    for (bool asInt : {false, true}) {
      h.devices.clear();
      const Ack ack = runCommand(h, c.command, c.target, c.params, asInt && !std::isnan(c.params[4]));
      EXPECT_EQ(ack.result, c.result);
      EXPECT_EQ(ack.component, 154);
      EXPECT_EQ(describeAll(h.devices), c.arrays);
    }
  }
}

TEST(NavigationCommands, EdgeTable)
{
  runTable({
    {"euler at the bounds", 60200, 0, {-180, 0, 180}, 0,
      {"145/0 navRoll=-180 navPitch=0 navYaw=180"}},
    {"euler pitch 180.01", 60200, 0, {0, 180.01F, 0}, 2, {}},
    {"euler NaN roll", 60200, 0, {N, 0, 0}, 2, {}},
    {"euler infinite yaw", 60200, 0, {0, 0, kInfF}, 2, {}},
    {"euler to the gimbal manager", 60200, 171, {0, 0, 0}, 2, {}},
    {"GPS quality", 60201, 154, {1.5F, 9, 1}, 0,
      {"145/1 pdop=1.5 satCount=9 validFlags=1 .gnssValid=T"}},
    {"GPS time", 60202, 0, {2024, 2, 29, 23, 59, 58, 999}, 0,
      {"145/2 year=2024 month=2 day=29 hour=23 minute=59 second=58 millisecond=999"}},
    {"ground altitude", 60203, 0, {-12.5F}, 0, {"145/3 groundAltitude=-12.5"}},
    {"heading 0", 60204, 0, {0}, 0, {"145/4 heading=0"}},
    {"heading 360", 60204, 0, {360}, 0, {"145/4 heading=360"}},
    {"heading -0.0", 60204, 0, {-0.0F}, 0, {"145/4 heading=-0"}},
    {"heading 360.5", 60204, 0, {360.5F}, 2, {}},
    {"heading -0.5", 60204, 0, {-0.5F}, 2, {}},
    {"heading NaN", 60204, 0, {N}, 2, {}},
    {"heading infinite", 60204, 0, {kInfF}, 2, {}},
    {"raw GPS in floats", 60205, 0, {47.3977F, 8.5456F, 488}, 0,
      {"145/5 rawGpsLat=47.3977 rawGpsLon=8.5456 rawGpsAlt=488"}},
    {"NED velocity", 60206, 0, {1, -2, 0.25F}, 0, {"145/6 velNorth=1 velEast=-2 velDown=0.25"}},
    {"bias filter", 60207, 0, {3}, 0, {"145/7 biasFilterControl=3 .enable=T .force=T"}},
    {"navigation mode", 60208, 0, {3, 1}, 0, {"145/8 navMode=3 navSimulationFlag=1 .simulation=T"}},
    {"range finder mode", 60600, 0, {2, 9, 9, 9, 9, 9, 9}, 0, {"176/0 measurementMode=2"}},
    {"range limits passed on unordered", 60601, 154, {500, 100}, 0,
      {"176/1 minRange=500 maxRange=100"}},
    {"laser pointer reads two parameters", 60700, 0, {1, 0.5F, 7, 7, 7, 7, 7}, 0,
      {"192/0 mode=1 power=0.5"}},
    {"pulse code", 60800, 0, {1234}, 0, {"199/0 pulseCode=1234"}},
    {"fire", 60801, 0, {1, 5}, 0, {"199/1 fire=1 timeoutSec=5"}},
    {"fire to the day camera", 60801, 100, {1, 5}, 2, {}},
    {"keep alive", 60802, 0, {-1}, 0, {"199/2 timeout=-1"}},
  });
}

mavlink_message_t fromAutopilot(uint32_t id, const void* payload, size_t length)
{
  mavlink_message_t m{};
  m.msgid = id;
  m.sysid = 1;
  m.compid = 1;
  m.len = static_cast<uint8_t>(length);
  std::memcpy(m.payload64, payload, length);
  return m;
}

TEST(NavigationMessages, EdgeTable)
{
  Harness h;
  mavlink_attitude_t att{};
  att.roll = static_cast<float>(M_PI / 2);
  EXPECT_EQ(runMessage(h, fromAutopilot(30, &att, sizeof att)),
    std::vector<std::string>{"145/0 navRoll=90 navPitch=0 navYaw=0"});
  att.yaw = N;
  EXPECT_TRUE(runMessage(h, fromAutopilot(30, &att, sizeof att)).empty());
  EXPECT_EQ(messageOutcome(h), "dropped");

  mavlink_global_position_int_t pos{};
  pos.lat = 473977418;
  pos.lon = 85455939;
  pos.alt = 488000;
  pos.relative_alt = 12345;
  pos.vx = 150;
  pos.vy = -20;
  pos.vz = 5;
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
  ned.x = 100;
  ned.vx = 1;
  ned.vy = 2;
  ned.vz = 3;
  EXPECT_EQ(runMessage(h, fromAutopilot(32, &ned, sizeof ned)),
    std::vector<std::string>{"145/6 velNorth=1 velEast=2 velDown=3"});
  ned.vz = N;
  EXPECT_TRUE(runMessage(h, fromAutopilot(32, &ned, sizeof ned)).empty());

  struct GpsCase
  {
    uint16_t eph, epv;
    uint8_t satellites, fix;
    const char* array;
  };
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
  raw.lon = -1800000000;
  raw.alt = 488123;
  EXPECT_EQ(runMessage(h, messageFrame(64150, raw)),
    std::vector<std::string>{"145/5 rawGpsLat=47.3977418 rawGpsLon=-180 rawGpsAlt=488.123"});
  raw.lon = -1800000001;
  EXPECT_TRUE(runMessage(h, messageFrame(64150, raw)).empty());
  raw.lon = 0;
  raw.target_component = 100;
  EXPECT_TRUE(runMessage(h, messageFrame(64150, raw)).empty());
  EXPECT_EQ(messageOutcome(h), "dropped");
}

// Navigation comes from the configured autopilot only (a mend of the manager's first part):
// ATTITUDE from another system changes nothing.
TEST(NavigationMessages, OnlyFromTheAutopilot)
{
  Harness h;
  mavlink_attitude_t att{};
  mavlink_message_t m = fromAutopilot(30, &att, sizeof att);
  m.sysid = 7;
  EXPECT_TRUE(runMessage(h, m).empty());
  EXPECT_EQ(messageOutcome(h), "");
}

}  // namespace
}  // namespace mavlink_manager_test::vocabulary_navigation