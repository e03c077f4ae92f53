// The image metadata node loaded as a component, in one process with the imaging layer's
// pictures: stamping, time, expiry, keep-alive, warnings, topics and the timing trace.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PlatformValueTable.hpp"
#include "device_linker/device_linker.hpp"
#include "device_linker/message_conversion.hpp"
#include "image_metadata/DeviceInput.hpp"
#include "image_metadata/UtcTimeSync.hpp"
#include "rosgraph_msgs/msg/clock.hpp"
#include "stanag_interface/state.hpp"
#include "test_support.hpp"
#include "vision/TestCardMark.hpp"

using namespace imn_test;
using namespace image_metadata;
using Keys = vision::VisionPicture::BaseMetadata::Keys;

namespace {

// A navigation device of the tests (the sample protocol has none): satellites, GNSS time and a
// latitude stamped into two pictures only.
constexpr uint32_t kNavDevice = 0x50;
constexpr uint32_t kNavMessage = 1;
// 2024-01-01T00:00:00Z.
constexpr uint64_t kTimeUs = 1704067200ULL * 1000000ULL;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    rclcpp::init(0, nullptr);
    input::MappingTable table = input::MappingTable::builtIn();
    auto add = [&table](const char* key, const char* metadataKey, input::ValueKind kind,
                        input::ValueRole role, uint64_t expiry) {
      input::MappingEntry e;
      e.deviceId = kNavDevice;
      e.messageId = kNavMessage;
      e.key = key;
      e.metadataKey = metadataKey;
      e.kind = kind;
      e.role = role;
      e.expiryPictures = expiry;
      ASSERT_TRUE(table.add(e)) << input::MappingTable::validate(e);
    };
    add("Sats", "nav_sat_count", input::ValueKind::Int32, input::ValueRole::SatelliteCount, 0);
    add("TimeUs", "", input::ValueKind::UInt64, input::ValueRole::GnssTime, 0);
    add("Lat", "sensor_lat_deg", input::ValueKind::Double, input::ValueRole::None, 2);
    input::setActiveMappingTable(std::make_shared<const input::MappingTable>(table), "test table");
  }
  void TearDown() override { rclcpp::shutdown(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// One camera: the node, its probe and an executor spun by the test thread.
class Camera {
 public:
  Camera(const std::string& ns, std::vector<std::string> parameters, uint32_t poolCapacity = 8)
      : probe(ns, poolCapacity), node(ns, withDefaults(std::move(parameters))) {
    executor.add_node(node.base());
    executor.add_node(probe.node());
  }
  ~Camera() {
    executor.remove_node(probe.node());
    executor.remove_node(node.base());
  }

  // Publishes a fresh picture's id (carrying `earlier` when given, as a stage before the node
  // stamps it); the picture once forwarded, or null.
  std::shared_ptr<vision::VisionPicture> forward(
      const vision::VisionPicture::BaseMetadata* earlier = nullptr, int64_t captureNs = 0) {
    uint64_t id = 0;
    auto p = probe.picture(id);
    EXPECT_TRUE(p) << "the probe's pool ran dry";
    if (!p) return nullptr;
    if (earlier) p->setBaseMetadata(*earlier);
    if (captureNs != 0) p->setTimestamp(static_cast<uint64_t>(captureNs));
    const size_t before = probe.received.size();
    probe.publishId(id);
    if (!spinUntil(executor, [&] { return probe.received.size() > before; })) return nullptr;
    EXPECT_EQ(probe.received.back(), id);
    return p;
  }
  void platform(const std::vector<device_linker::msg::DeviceMessage>& messages) {
    probe.publishPlatform(messages);
    executor.spin_some(0ns);
  }

  Probe probe;
  LoadedNode node;
  rclcpp::executors::SingleThreadedExecutor executor;

 private:
  static std::vector<std::string> withDefaults(std::vector<std::string> parameters) {
    parameters.insert(parameters.begin(), "image_topic_in:=capture");
    return parameters;
  }
};

class ImageMetadataNodeTest : public ::testing::Test {
 protected:
  TempWorkDir dir;
  LogRecorder logs;
};

// Device messages as the device linker publishes them for received status blocs of the sample
// protocol: gimbal position (0x00/0x81), day and infrared optics (0xA1 and 0xA2, bloc 0x80).
device_linker::msg::DeviceMessageArray sampleProtocolStatus() {
  DeviceLinker linker;
  SwList<SwString> files;
  files.push_back(SwString(std::getenv("PROTOCOL_SAMPLE")));
  EXPECT_TRUE(linker.initProtocol(files)) << linker.lastProtocolError();
  auto le = [](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
  };
  const float pan = 12.5f;
  const float tilt = -3.0f;
  std::vector<uint8_t> position = le(&pan, 4);
  const std::vector<uint8_t> tiltBytes = le(&tilt, 4);
  position.insert(position.end(), tiltBytes.begin(), tiltBytes.end());
  position.insert(position.end(), {20, 0, 0});                // Temperature, Health
  const std::vector<uint8_t> dayOptics = {0xC6, 0x11, 1, 0};  // fieldOfView 4550 x 0.01, Zoom 1
  const std::vector<uint8_t> irOptics = {0xE2, 0x04, 2, 0};   // fieldOfView 1250 x 0.01, Zoom 2
  linker.onReceivedBloc(DeviceLinker::ProtocolBloc{0x00, 0x81, position});
  linker.onReceivedBloc(DeviceLinker::ProtocolBloc{0xA1, 0x80, dayOptics});
  linker.onReceivedBloc(DeviceLinker::ProtocolBloc{0xA2, 0x80, irOptics});
  return device_linker::toDeviceMessages(linker.fetchDataChanges());
}

TEST_F(ImageMetadataNodeTest, StampsSampleProtocolValuesUnderTheKeysAndKindsTheKlvNodeReads) {
  Camera cam0("/camera0", {"cam_id_filter:=0"});
  Camera cam1("/camera1", {"cam_id_filter:=1"});
  const auto status = sampleProtocolStatus();
  ASSERT_GE(status.messages.size(), 6u);
  cam0.probe.publishPlatform(status);  // both nodes listen to the one platform topic
  cam0.executor.spin_some(0ns);
  cam1.executor.spin_some(0ns);

  auto p0 = cam0.forward();
  auto p1 = cam1.forward();
  ASSERT_TRUE(p0 && p1);
  ASSERT_TRUE(p0->hasBaseMetadata());
  const auto m0 = p0->baseMetadata();
  const auto m1 = p1->baseMetadata();
  EXPECT_EQ(m0.getDouble(Keys::kPanDeg), 12.5);
  EXPECT_EQ(m0.getDouble(Keys::kTiltDeg), -3.0);
  EXPECT_EQ(m0.getDouble(Keys::kHfovDeg), 45.5);
  EXPECT_EQ(m1.getDouble(Keys::kHfovDeg), 12.5);
  EXPECT_EQ(m1.getDouble(Keys::kPanDeg), 12.5);
  EXPECT_EQ(m0.getInt32(Keys::kCameraIndex), 0);
  EXPECT_EQ(m1.getInt32(Keys::kCameraIndex), 1);
  EXPECT_EQ(m0.getString(Keys::kCameraName), "/camera0");
  EXPECT_EQ(m1.getString(Keys::kSourceNs), "/camera1");
  EXPECT_EQ(m0.count(Keys::kUtcTimestampUs), 0u);  // no time reference yet
  EXPECT_EQ(m0.count("Temperature"), 0u);          // unmapped device values stay out
  EXPECT_EQ(m0.size(), 6u);

  // The KLV node's reader takes every stamped value.
  stanag_interface::domain::FrameContext frame;
  frame.frame_id = 1;
  const auto inputs = stanag_interface::state::readPlatformInputs(m0, frame);
  EXPECT_EQ(inputs.pan_deg, 12.5);
  EXPECT_EQ(inputs.tilt_deg, -3.0);
  EXPECT_EQ(inputs.vis_hfov_deg, 45.5);
  EXPECT_EQ(inputs.camera_index, 0);
  EXPECT_EQ(inputs.camera_name, std::string("/camera0"));
  EXPECT_EQ(inputs.source_ns, std::string("/camera0"));
}

TEST_F(ImageMetadataNodeTest, MetadataOfAnEarlierStageSurvivesAndStampedValuesWinOnTheSameKey) {
  Camera cam("/camera0", {});
  const auto status = sampleProtocolStatus();  // pan 12.5, tilt -3, day hfov 45.5
  cam.probe.publishPlatform(status);
  cam.executor.spin_some(0ns);

  // As the simulator stamps its pictures before the node sees them.
  vision::VisionPicture::BaseMetadata earlier;
  earlier.setUInt64(Keys::kUtcTimestampUs, kTimeUs);
  earlier.setDouble(Keys::kFrameCenterLatDeg, 44.5);
  earlier.setDouble(Keys::kSensorAltM, 290.0);
  earlier.setDouble(Keys::kPanDeg, 99.0);
  earlier.setString(Keys::kCameraName, "simulated day camera");
  auto p = cam.forward(&earlier);
  ASSERT_TRUE(p);
  auto m = p->baseMetadata();
  EXPECT_EQ(m.getUInt64(Keys::kUtcTimestampUs), kTimeUs) << "no time reference of the node's own";
  EXPECT_EQ(m.getDouble(Keys::kFrameCenterLatDeg), 44.5);
  EXPECT_EQ(m.getDouble(Keys::kSensorAltM), 290.0);
  EXPECT_EQ(m.getDouble(Keys::kPanDeg), 12.5);
  EXPECT_EQ(m.getDouble(Keys::kTiltDeg), -3.0);
  EXPECT_EQ(m.getString(Keys::kCameraName), "/camera0");

  // A time of 1970 (a simulator counting from its start) is no UTC time: left out, reported
  // once; the other earlier values stay.
  for (int i = 0; i < 2; ++i) {
    vision::VisionPicture::BaseMetadata early = earlier;
    early.setUInt64(Keys::kUtcTimestampUs, 45234000);
    p = cam.forward(&early);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->baseMetadata().count(Keys::kUtcTimestampUs), 0u);
    EXPECT_EQ(p->baseMetadata().getDouble(Keys::kFrameCenterLatDeg), 44.5);
  }
  EXPECT_EQ(logs.count("carries no usable UTC time"), 1u);

  // Once the node has a time reference, its time replaces the earlier one.
  cam.probe.publishGroundTime(kTimeUs / 1000 + 3600 * 1000);
  cam.executor.spin_some(0ns);
  p = cam.forward(&earlier);
  ASSERT_TRUE(p);
  m = p->baseMetadata();
  EXPECT_GE(m.getUInt64(Keys::kUtcTimestampUs).value_or(0), kTimeUs + 3600ULL * 1000000ULL);
  EXPECT_EQ(m.getDouble(Keys::kFrameCenterLatDeg), 44.5);
}

// A test card (the capture's, or the simulator's pattern for a failed source) shows no scene: the
// turret's angles and fields of view, and an earlier stage's position and frame centre, are not
// stamped on it; which camera it stands for, its time and the mark are.
TEST_F(ImageMetadataNodeTest, ATestCardGetsNoAnglesNorGeometry) {
  Camera cam("/camera0", {"cam_id_filter:=0"});
  cam.probe.publishPlatform(sampleProtocolStatus());  // pan 12.5, tilt -3, day hfov 45.5
  cam.executor.spin_some(0ns);
  vision::VisionPicture::BaseMetadata card;
  card.setUInt64(Keys::kUtcTimestampUs, kTimeUs);
  card.setDouble(Keys::kFrameCenterLatDeg, 44.5);
  card.setDouble(Keys::kSensorLatDeg, 44.4);
  card.setDouble(Keys::kPanDeg, 99.0);
  vision::markTestCard(card);
  auto p = cam.forward(&card);
  ASSERT_TRUE(p);
  auto m = p->baseMetadata();
  EXPECT_TRUE(vision::isTestCard(m));
  EXPECT_EQ(m.getUInt64(Keys::kUtcTimestampUs), kTimeUs);
  EXPECT_EQ(m.getInt32(Keys::kCameraIndex), 0);
  EXPECT_EQ(m.getString(Keys::kSourceNs), "/camera0");
  for (const std::string* key : {&Keys::kPanDeg, &Keys::kTiltDeg, &Keys::kHfovDeg,
                                 &Keys::kFrameCenterLatDeg, &Keys::kSensorLatDeg}) {
    EXPECT_EQ(m.count(*key), 0u) << *key;
  }
  // The next real picture gets them again.
  const vision::VisionPicture::BaseMetadata none;
  p = cam.forward(&none);
  ASSERT_TRUE(p);
  m = p->baseMetadata();
  EXPECT_FALSE(vision::isTestCard(m));
  EXPECT_EQ(m.getDouble(Keys::kPanDeg), 12.5);
  EXPECT_EQ(m.getDouble(Keys::kHfovDeg), 45.5);
}

// The capture's card is made from no picture and carries no sensor: the infrared camera's card
// names the sensor its real pictures named, in the KLV's image source sensor too.
TEST_F(ImageMetadataNodeTest, ATestCardNamesTheSensorOfTheCamerasRealPictures) {
  Camera cam("/camera1", {"cam_id_filter:=1"});
  auto sensorOf = [](const vision::VisionPicture::BaseMetadata& m) {
    const auto inputs = stanag_interface::state::readPlatformInputs(m, {});
    return stanag_interface::state::resolveSensorIdentity(inputs, 30.0).image_source_sensor;
  };
  vision::VisionPicture::BaseMetadata card;
  vision::markTestCard(card);
  vision::VisionPicture::BaseMetadata real;
  real.setInt32(Keys::kCameraType, 1);
  real.setString(Keys::kCameraModelName, "LWIR 640");

  auto p = cam.forward(&real);
  ASSERT_TRUE(p);
  EXPECT_EQ(sensorOf(p->baseMetadata()), "/camera1 / IR LWIR 640");
  p = cam.forward(&card);
  ASSERT_TRUE(p);
  EXPECT_EQ(sensorOf(p->baseMetadata()), "/camera1 / IR LWIR 640");
  EXPECT_TRUE(vision::isTestCard(p->baseMetadata()));

  // A real picture that names another sensor (or none) is what the next card follows.
  const vision::VisionPicture::BaseMetadata unnamed;
  ASSERT_TRUE(cam.forward(&unnamed));
  p = cam.forward(&card);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->baseMetadata().count(Keys::kCameraType), 0u);
  EXPECT_EQ(p->baseMetadata().count(Keys::kCameraModelName), 0u);
}

// Little-endian bytes of integers, as the turret writes its blocs.
template <typename T>
void appendLe(std::vector<uint8_t>& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
  }
}

// The deployed table with the deployed turret protocol: the navigation blocs the turret sends
// (0x80 UTC time, 0x83 position, 0x84 attitude, 0x85 line-of-sight point, 0x90 status) decoded
// by the device linker engine and stamped as the KLV node reads them.
TEST_F(ImageMetadataNodeTest, DeployedTableStampsTheTurretsNavigationBlocs) {
  input::MappingTableReport report;
  const auto deployed = input::loadMappingTable(DEPLOYED_MAP, report);
  ASSERT_TRUE(report.error.empty()) << report.error;
  ASSERT_TRUE(report.problems.empty()) << report.problems.front();
  const auto previous = input::activeMappingTable();
  input::setActiveMappingTable(deployed, "deployed");
  struct Restore {
    std::shared_ptr<const input::MappingTable> table;
    ~Restore() { input::setActiveMappingTable(table, "test table"); }
  } restore{previous};

  DeviceLinker linker;
  SwList<SwString> files;
  files.push_back(SwString(TURRET_PROTOCOL));
  ASSERT_TRUE(linker.initProtocol(files)) << linker.lastProtocolError();
  constexpr uint8_t kNavigation = 0x02;
  const uint64_t utcMs = kTimeUs / 1000 + 1234;
  std::vector<uint8_t> utc;
  appendLe<uint64_t>(utc, utcMs);
  std::vector<uint8_t> position;
  appendLe<int32_t>(position, 443490000);  // 44.349 deg
  appendLe<int32_t>(position, 47690000);   // 4.769 deg
  appendLe<int32_t>(position, 1290000);    // 1290 m
  std::vector<uint8_t> attitude;
  appendLe<int16_t>(attitude, 349);   // roll 349 x 0.00573 = 2.0 deg
  appendLe<int16_t>(attitude, -873);  // pitch -5.0 deg
  appendLe<int16_t>(attitude, 5236);  // yaw 30.0 deg
  std::vector<uint8_t> los;
  appendLe<int32_t>(los, 443625000);       // 44.3625 deg
  appendLe<int32_t>(los, 47790000);        // 4.779 deg
  appendLe<int32_t>(los, 85500);           // 85.5 m
  std::vector<uint8_t> status = {2, 3};    // NavMode, FixType
  appendLe<uint16_t>(status, 0);           // NavStatusWord
  status.insert(status.end(), {9, 3, 0});  // SatelliteCount, StatusFlags, AuxFlags
  linker.onReceivedBloc(DeviceLinker::ProtocolBloc{kNavigation, 0x90, status});
  linker.onReceivedBloc(DeviceLinker::ProtocolBloc{kNavigation, 0x80, utc});
  linker.onReceivedBloc(DeviceLinker::ProtocolBloc{kNavigation, 0x83, position});
  linker.onReceivedBloc(DeviceLinker::ProtocolBloc{kNavigation, 0x84, attitude});
  linker.onReceivedBloc(DeviceLinker::ProtocolBloc{kNavigation, 0x85, los});
  const auto messages = device_linker::toDeviceMessages(linker.fetchDataChanges());

  Camera cam("/camera0", {});
  // Twice, as the turret streams them: a time that came before the first satellite count is
  // taken with the next one.
  cam.platform(messages.messages);
  cam.platform(messages.messages);
  auto p = cam.forward();
  ASSERT_TRUE(p);
  const auto m = p->baseMetadata();
  EXPECT_EQ(m.getInt32(Keys::kNavSatCount), 9);
  const auto utcUs = m.getUInt64(Keys::kUtcTimestampUs);
  ASSERT_TRUE(utcUs.has_value()) << "the turret's time, with 9 satellites";
  EXPECT_GE(*utcUs, utcMs * 1000);
  EXPECT_LT(*utcUs, utcMs * 1000 + 5000000);
  EXPECT_NEAR(m.getDouble(Keys::kSensorLatDeg).value_or(0), 44.349, 1e-7);
  EXPECT_NEAR(m.getDouble(Keys::kSensorAltM).value_or(0), 1290.0, 1e-6);
  EXPECT_NEAR(m.getDouble(Keys::kHeadingDeg).value_or(0), 30.0, 0.01);
  EXPECT_NEAR(m.getDouble(Keys::kPitchDeg).value_or(0), -5.0, 0.01);
  EXPECT_NEAR(m.getDouble(Keys::kFrameCenterLatDeg).value_or(0), 44.3625, 1e-7);
  EXPECT_NEAR(m.getDouble(Keys::kFrameCenterLonDeg).value_or(0), 4.779, 1e-7);
  EXPECT_NEAR(m.getDouble(Keys::kFrameCenterElevM).value_or(0), 85.5, 1e-6);

  // The KLV node takes the turret's ground point as the frame centre.
  stanag_interface::domain::FrameContext frame;
  const auto inputs = stanag_interface::state::readPlatformInputs(m, frame);
  EXPECT_EQ(inputs.frame.utc_timestamp_us, *utcUs);
  const auto state = stanag_interface::state::assemblePlatformState(inputs);
  EXPECT_EQ(state.frame_center_source, 1);
  EXPECT_EQ(state.nav_sat_count, 9);
}

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The turret's gimbal position status (class 0, bloc 0x90) through the deployed protocol and
// table, as the device linker publishes it.
std::vector<device_linker::msg::DeviceMessage> gimbalStatus(DeviceLinker& linker, float panRad,
                                                            float tiltRad, uint16_t dayHfov) {
  const auto appendFloat = [](std::vector<uint8_t>& out, float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    appendLe<uint32_t>(out, bits);
  };
  std::vector<uint8_t> bloc;
  appendFloat(bloc, panRad);
  appendFloat(bloc, tiltRad);
  appendLe<uint16_t>(bloc, dayHfov);  // x 0.00573 deg
  appendLe<uint16_t>(bloc, dayHfov);
  bloc.push_back(0);
  appendLe<uint16_t>(bloc, 100);
  appendFloat(bloc, 1.0f);
  bloc.push_back(0);
  appendLe<uint16_t>(bloc, 100);
  appendFloat(bloc, 1.0f);
  linker.onReceivedBloc(DeviceLinker::ProtocolBloc{0x00, 0x90, bloc});
  return device_linker::toDeviceMessages(linker.fetchDataChanges()).messages;
}

// The deployed table in force for one test, and a device linker of the turret's protocol.
class DeployedTurret {
 public:
  DeployedTurret() : previous_(input::activeMappingTable()) {
    input::MappingTableReport report;
    table = input::loadMappingTable(DEPLOYED_MAP, report);
    EXPECT_TRUE(report.error.empty()) << report.error;
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    input::setActiveMappingTable(table, "deployed");
    SwList<SwString> files;
    files.push_back(SwString(TURRET_PROTOCOL));
    EXPECT_TRUE(linker.initProtocol(files)) << linker.lastProtocolError();
  }
  ~DeployedTurret() { input::setActiveMappingTable(previous_, "test table"); }

  std::shared_ptr<const input::MappingTable> table;
  DeviceLinker linker;

 private:
  std::shared_ptr<const input::MappingTable> previous_;
};

constexpr float kDeg = 0.017453292519943295f;

TEST_F(ImageMetadataNodeTest, EachPictureGetsTheTurretsPoseAtItsCaptureTimeOrNone) {
  DeployedTurret turret;
  DeviceLinker& linker = turret.linker;
  const auto& deployed = turret.table;

  // Pictures go back to the pool at once: the test takes as many as the reports need to arrive.
  Camera cam("/camera0", {"forwarded_keepalive_frames:=0"});
  // A slew and a zoom between two reports; a picture taken between them is neither report.
  // Each report waited for until a picture taken now shows it: the first as its pan, the second
  // by the rate the two give (a picture taken after both is carried along their slope).
  const auto reported = [&cam](const std::string& key) {
    return spinUntil(cam.executor, [&] {
      auto now = cam.forward(nullptr, steadyNs());
      return now && now->baseMetadata().count(key) != 0;
    });
  };
  cam.platform(gimbalStatus(linker, 10 * kDeg, -5 * kDeg, 5236));  // hfov 30 deg
  ASSERT_TRUE(reported(Keys::kPanDeg));
  const int64_t between = steadyNs();
  cam.platform(gimbalStatus(linker, 20 * kDeg, -15 * kDeg, 1745));  // hfov 10 deg
  ASSERT_TRUE(reported(Keys::kAzimuthRateDps));
  // Reports count as of their arrival less the table's report delay: so does this picture.
  const auto* pan = deployed->find(0, 0x90, "PanPos");
  ASSERT_NE(pan, nullptr);
  const auto delayNs = static_cast<int64_t>(pan->front().entry->reportDelayMs * 1e6);
  auto p = cam.forward(nullptr, between - delayNs);
  ASSERT_TRUE(p);
  auto m = p->baseMetadata();
  const double panDeg = m.getDouble(Keys::kPanDeg).value_or(0);
  const double tilt = m.getDouble(Keys::kTiltDeg).value_or(0);
  const double hfov = m.getDouble(Keys::kHfovDeg).value_or(0);
  EXPECT_GT(panDeg, 10.0);
  EXPECT_LT(panDeg, 20.0) << "the newest report, not the pose at the capture time";
  EXPECT_LT(tilt, -5.0);
  EXPECT_GT(tilt, -15.0);
  EXPECT_LT(hfov, 30.0);
  EXPECT_GT(hfov, 10.0);
  // On one line through both reports: the same fraction of the way for each value.
  EXPECT_NEAR((panDeg - 10.0) / 10.0, (hfov - 30.0) / -20.0, 0.01);
  EXPECT_GT(m.getDouble(Keys::kAzimuthRateDps).value_or(0), 0.0);
  EXPECT_LT(m.getDouble(Keys::kElevationRateDps).value_or(0), 0.0);

  // The turret falls silent: a picture taken beyond the age limit carries none of its values,
  // nor what an earlier stage stamped under their keys, and the KLV leaves them out.
  vision::VisionPicture::BaseMetadata earlier;
  earlier.setDouble(Keys::kPanDeg, 99.0);
  earlier.setDouble(Keys::kAzimuthRateDps, 5.0);
  earlier.setDouble(Keys::kSensorAltM, 40.0);
  p = cam.forward(&earlier, steadyNs() + 400'000'000);
  ASSERT_TRUE(p);
  m = p->baseMetadata();
  for (const std::string* key : {&Keys::kPanDeg, &Keys::kTiltDeg, &Keys::kHfovDeg,
                                 &Keys::kAzimuthRateDps, &Keys::kElevationRateDps}) {
    EXPECT_EQ(m.count(*key), 0u) << *key;
  }
  EXPECT_EQ(m.getDouble(Keys::kSensorAltM), 40.0) << "not one of the turret's values";
  stanag_interface::domain::FrameContext frame;
  const auto state = stanag_interface::state::assemblePlatformState(
      stanag_interface::state::readPlatformInputs(m, frame));
  EXPECT_TRUE(std::isnan(state.sensor_rel_azimuth_deg));
  EXPECT_TRUE(std::isnan(state.sensor_hfov_deg));
  EXPECT_TRUE(std::isnan(state.sensor_vfov_deg));
}

TEST_F(ImageMetadataNodeTest, ReportsCountAsOfTheirReadAtTheLinkNotOfTheirArrival) {
  DeployedTurret turret;
  Camera cam("/camera0", {"forwarded_keepalive_frames:=0"});
  // Two reports read one period apart a while ago, arriving together now (a loaded transport):
  // a picture taken between the reads is between the two poses.
  const auto* pan = turret.table->find(0, 0x90, "PanPos");
  ASSERT_NE(pan, nullptr);
  const auto delayNs = static_cast<int64_t>(pan->front().entry->reportDelayMs * 1e6);
  const int64_t read = steadyNs() - 100'000'000;
  const auto readAt = [](std::vector<device_linker::msg::DeviceMessage> messages, int64_t ns) {
    device_linker::msg::DeviceMessageArray array;
    array.messages = std::move(messages);
    array.received_ns = ns;
    return array;
  };
  cam.probe.publishPlatform(readAt(gimbalStatus(turret.linker, 10 * kDeg, 0, 5236), read));
  cam.probe.publishPlatform(
      readAt(gimbalStatus(turret.linker, 20 * kDeg, 0, 1745), read + 20'000'000));
  std::shared_ptr<vision::VisionPicture> p;
  EXPECT_TRUE(spinUntil(cam.executor, [&] {
    p = cam.forward(nullptr, read + 10'000'000 - delayNs);
    return p && p->baseMetadata().count(Keys::kAzimuthRateDps) != 0;
  })) << "the picture was never placed between the two reports";
  ASSERT_TRUE(p);
  const auto m = p->baseMetadata();
  EXPECT_NEAR(m.getDouble(Keys::kPanDeg).value_or(0), 15.0, 0.05);
  EXPECT_NEAR(m.getDouble(Keys::kHfovDeg).value_or(0), 20.0, 0.1);
  EXPECT_NEAR(m.getDouble(Keys::kAzimuthRateDps).value_or(0), 500.0, 5.0);
}

TEST_F(ImageMetadataNodeTest, APictureTakenAfterTheNewestReportWaitsForTheNext) {
  DeployedTurret turret;
  DeviceLinker& linker = turret.linker;

  Camera cam("/camera0", {"forwarded_keepalive_frames:=0"});
  // A slew that stops at the second report: the third repeats it.
  cam.platform(gimbalStatus(linker, 10 * kDeg, 0, 5236));
  const auto stopped = gimbalStatus(linker, 20 * kDeg, 0, 1745);
  cam.platform(stopped);
  ASSERT_TRUE(spinUntil(cam.executor, [&] {
    auto now = cam.forward(nullptr, steadyNs());
    return now && now->baseMetadata().count(Keys::kAzimuthRateDps) != 0;
  }));
  // Taken after the stop, before the report that shows it: carried along the slope of the
  // first two it would be past 20 degrees; it waits and gets the pose it was taken at.
  uint64_t id = 0;
  auto p = cam.probe.picture(id);
  ASSERT_TRUE(p);
  p->setTimestamp(static_cast<uint64_t>(steadyNs()));
  const size_t before = cam.probe.received.size();
  cam.probe.publishId(id);
  cam.probe.publishPlatform(stopped);
  ASSERT_TRUE(spinUntil(cam.executor, [&] { return cam.probe.received.size() > before; }));
  EXPECT_EQ(cam.probe.received.back(), id);
  const auto m = p->baseMetadata();
  EXPECT_NEAR(m.getDouble(Keys::kPanDeg).value_or(0), 20.0, 1e-3);
  EXPECT_NEAR(m.getDouble(Keys::kHfovDeg).value_or(0), 10.0, 0.01);
  EXPECT_NEAR(m.getDouble(Keys::kAzimuthRateDps).value_or(1), 0.0, 1e-6);

  // Nothing more comes: a picture taken now still goes out, once its wait ran out.
  EXPECT_TRUE(cam.forward(nullptr, steadyNs()));
}

TEST_F(ImageMetadataNodeTest, ThePictureTimeIsItsCaptureTime) {
  Camera cam("/camera0", {});
  cam.probe.publishGroundTime(kTimeUs / 1000);
  ASSERT_TRUE(spinUntil(cam.executor, [&] {
    auto p = cam.forward();
    return p && p->baseMetadata().getUInt64(Keys::kUtcTimestampUs).has_value();
  }));
  const auto late = cam.forward(nullptr, steadyNs() - 2'000'000'000);
  const auto now = cam.forward(nullptr, steadyNs());
  ASSERT_TRUE(late && now);
  const uint64_t lateUs = late->baseMetadata().getUInt64(Keys::kUtcTimestampUs).value_or(0);
  const uint64_t nowUs = now->baseMetadata().getUInt64(Keys::kUtcTimestampUs).value_or(0);
  EXPECT_NEAR(static_cast<double>(nowUs - lateUs), 2e6, 2e5)
      << "a picture taken 2 s before it reached the node is stamped with its own time";
}

TEST_F(ImageMetadataNodeTest, UtcComesFromTheGroundStationAndTimesBefore2000AreIgnored) {
  Camera cam("/camera0", {});
  for (uint64_t bogus : {uint64_t{0}, uint64_t{1000}, uint64_t{946684799999}}) {
    cam.probe.publishGroundTime(bogus);
  }
  cam.executor.spin_some(0ns);
  auto p = cam.forward();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->baseMetadata().count(Keys::kUtcTimestampUs), 0u);

  cam.probe.publishGroundTime(kTimeUs / 1000);
  cam.executor.spin_some(0ns);
  p = cam.forward();
  ASSERT_TRUE(p);
  const auto utc = p->baseMetadata().getUInt64(Keys::kUtcTimestampUs);
  ASSERT_TRUE(utc.has_value());
  EXPECT_GE(*utc, kTimeUs);
  EXPECT_LT(*utc, kTimeUs + 5000000u);

  // A later time of 1970 does not move the reference.
  cam.probe.publishGroundTime(0);
  cam.executor.spin_some(0ns);
  p = cam.forward();
  ASSERT_TRUE(p);
  EXPECT_GE(p->baseMetadata().getUInt64(Keys::kUtcTimestampUs).value_or(0), kTimeUs);
}

TEST_F(ImageMetadataNodeTest, GnssTimeNeedsEnoughSatellites) {
  Camera cam("/camera0", {"min_satellites:=4"});
  const std::string gnss = std::to_string(kTimeUs);
  cam.platform({deviceMessage(kNavDevice, kNavMessage, "Sats", "3"),
                deviceMessage(kNavDevice, kNavMessage, "TimeUs", gnss)});
  auto p = cam.forward();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->baseMetadata().count(Keys::kUtcTimestampUs), 0u);
  EXPECT_EQ(p->baseMetadata().getInt32(Keys::kNavSatCount), 3);

  // A GNSS time of 0 from a receiver without a fix sets nothing.
  cam.platform({deviceMessage(kNavDevice, kNavMessage, "Sats", "4"),
                deviceMessage(kNavDevice, kNavMessage, "TimeUs", "0")});
  p = cam.forward();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->baseMetadata().count(Keys::kUtcTimestampUs), 0u);

  cam.platform({deviceMessage(kNavDevice, kNavMessage, "TimeUs", gnss)});
  p = cam.forward();
  ASSERT_TRUE(p);
  const auto utc = p->baseMetadata().getUInt64(Keys::kUtcTimestampUs);
  ASSERT_TRUE(utc.has_value());
  EXPECT_GE(*utc, kTimeUs);
  EXPECT_LT(*utc, kTimeUs + 5000000u);
}

TEST_F(ImageMetadataNodeTest, ExpiringValueIsStampedIntoItsCountOfPictures) {
  Camera cam("/camera0", {});
  cam.platform({deviceMessage(kNavDevice, kNavMessage, "Lat", "48.5")});
  std::vector<bool> stamped;
  for (int i = 0; i < 3; ++i) {
    auto p = cam.forward();
    ASSERT_TRUE(p);
    stamped.push_back(p->baseMetadata().getDouble(Keys::kSensorLatDeg) == 48.5);
  }
  EXPECT_EQ(stamped, (std::vector<bool>{true, true, false}));

  // A new report stamps it again; a picture that is not found does not count.
  cam.platform({deviceMessage(kNavDevice, kNavMessage, "Lat", "48.5")});
  cam.probe.publishId(999999);
  settle(cam.executor);
  auto p = cam.forward();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->baseMetadata().getDouble(Keys::kSensorLatDeg).has_value());
  p = cam.forward();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->baseMetadata().getDouble(Keys::kSensorLatDeg).has_value());
}

TEST_F(ImageMetadataNodeTest, KeepAliveRingHoldsTheLastForwardedPictures) {
  struct Case {
    const char* setting;
    size_t held;
  };
  constexpr int kForwarded = 70;
  for (const Case& c : {Case{"0", 0}, Case{"16", 16}, Case{"100", 64}}) {
    Camera cam("/camera0", {std::string("forwarded_keepalive_frames:=") + c.setting},
               kForwarded + 2);
    std::vector<uint64_t> ids;
    for (int i = 0; i < kForwarded; ++i) {
      auto p = cam.forward();  // the probe lets go of each picture once forwarded
      ASSERT_TRUE(p) << c.setting;
      ids.push_back(cam.probe.received.back());
    }
    size_t resolvable = 0;
    size_t newestResolvable = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (vision::VisionPictureRegistry::instance("/camera0").get(ids[i])) {
        ++resolvable;
        newestResolvable = i;
      }
    }
    EXPECT_EQ(resolvable, c.held) << c.setting;
    if (c.held) {
      EXPECT_EQ(newestResolvable, ids.size() - 1) << c.setting;
    }
  }
}

TEST_F(ImageMetadataNodeTest, MissingPictureWarningIsThrottledAndNothingIsForwarded) {
  Camera cam("/camera0", {});
  cam.probe.publishId(0);  // id 0: dropped before any lookup
  settle(cam.executor);
  EXPECT_EQ(logs.count("source picture missing"), 0u);
  for (uint64_t id = 900001; id <= 900005; ++id) cam.probe.publishId(id);
  settle(cam.executor);
  EXPECT_EQ(logs.count("[ImageMetadataNode] source picture missing for id=900001"), 1u);
  EXPECT_EQ(logs.count("source picture missing"), 1u);
  EXPECT_TRUE(cam.probe.received.empty());
}

TEST_F(ImageMetadataNodeTest, MissingPictureWarningPeriodRunsOnTheNodeClock) {
  Camera cam("/camera0", {"use_sim_time:=true"});
  auto clock =
      cam.probe.node()->create_publisher<rosgraph_msgs::msg::Clock>("/clock", rclcpp::QoS(1));
  auto at = [&](int64_t ms) {
    rosgraph_msgs::msg::Clock c;
    c.clock.sec = static_cast<int32_t>(ms / 1000);
    c.clock.nanosec = static_cast<uint32_t>(ms % 1000 * 1000000);
    clock->publish(c);
  };
  const std::string missing = "source picture missing";
  // Simulated time is 0 until the first "/clock" message.
  cam.probe.publishId(900001);
  cam.probe.publishId(900002);
  settle(cam.executor);
  EXPECT_EQ(logs.count(missing), 1u);
  // Each step holds whether or not the node has taken the new time yet.
  at(1500);
  settle(cam.executor);
  cam.probe.publishId(900003);
  settle(cam.executor);
  EXPECT_EQ(logs.count(missing), 1u);
  at(2500);
  EXPECT_TRUE(spinUntil(cam.executor, [&] {
    cam.probe.publishId(900004);
    return logs.count(missing) == 2;
  }));
  cam.probe.publishId(900005);
  settle(cam.executor);
  EXPECT_EQ(logs.count(missing), 2u);
}

TEST_F(ImageMetadataNodeTest, BlankAndInvalidTopics) {
  Camera cam("/camera0", {"image_topic_out:= \t", "platform_input:= "});
  EXPECT_EQ(
      logs.count("[ImageMetadataNode] 'image_topic_out' is empty: image output publisher disabled"),
      1u);
  EXPECT_EQ(
      logs.count(
          "[ImageMetadataNode] 'platform_input' is empty: device input subscription disabled"),
      1u);

  // No output: ids are dropped before the lookup, so an unknown id is not even reported.
  uint64_t id = 0;
  auto kept = cam.probe.picture(id);
  cam.probe.publishId(id);
  cam.probe.publishId(777777);
  settle(cam.executor);
  EXPECT_TRUE(cam.probe.received.empty());
  EXPECT_EQ(logs.count("source picture missing"), 0u);
  EXPECT_FALSE(kept->hasBaseMetadata());

  rclcpp::AsyncParametersClient client(cam.probe.node(), "/camera0/ImageMetadataNode");
  auto set = [&](const std::string& name, const std::string& value) {
    auto future = client.set_parameters({rclcpp::Parameter(name, value)});
    EXPECT_TRUE(
        spinUntil(cam.executor, [&] { return future.wait_for(0s) == std::future_status::ready; }));
    return future.get().at(0);
  };
  EXPECT_TRUE(set("image_topic_out", "image_metadata/image").successful);
  EXPECT_TRUE(cam.forward());

  // An invalid name is refused and the working connection stays.
  const auto refused = set("image_topic_in", "bad topic");
  EXPECT_FALSE(refused.successful);
  EXPECT_NE(refused.reason.find("invalid topic name 'bad topic'"), std::string::npos)
      << refused.reason;
  EXPECT_TRUE(cam.forward());

  // Blank switches the input off with the warning; setting it back restores it.
  EXPECT_TRUE(set("image_topic_in", "").successful);
  EXPECT_EQ(logs.count("'image_topic_in' is empty: picture id subscription disabled"), 1u);
  cam.probe.publishId(id);
  settle(cam.executor);
  EXPECT_EQ(cam.probe.received.size(), 2u);
  EXPECT_TRUE(set("image_topic_in", "capture").successful);
  EXPECT_TRUE(cam.forward());
}

TEST_F(ImageMetadataNodeTest, InvalidTopicAtStartStopsTheComponentWithTheSettingNamed) {
  try {
    LoadedNode node("/camera0", {"image_topic_out:=a b"});
    ADD_FAILURE() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("parameter 'image_topic_out': invalid topic name"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(ImageMetadataNodeTest, TimingTraceReportsRunsOfSlowPicturesOnceAndLogsRoutineOnesInDebug) {
  {
    Camera cam("/camera0", {"timing.slow_frame_ms:=0.0"});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cam.forward());
    EXPECT_EQ(logs.count("debug_logger: [ImageMetadataNode] timing id="), 0u);
    // A run of slow pictures is one line; the next one (a minute on) counts the others.
    EXPECT_EQ(logs.count("[ImageMetadataNode] slow frame (limit 0.0ms): id="), 1u);
    EXPECT_EQ(logs.count("size=64x48"), 1u);
  }
  {
    // Pictures 0..4 with a period of 2: the first, then every second one (k + 1 = 2, 4).
    Camera cam("/camera1", {"timing.slow_frame_ms:=1000000.0", "timing.period_frames:=2",
                            "private_debug_mode:=true"});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(cam.forward());
    EXPECT_EQ(logs.count("debug_logger: [ImageMetadataNode] timing id="), 3u);
  }
  {
    Camera cam("/camera0",
               {"timing.enabled:=false", "timing.slow_frame_ms:=0.0", "private_debug_mode:=true"});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cam.forward());
    EXPECT_EQ(logs.count("[ImageMetadataNode] timing id="), 3u);  // the earlier ones only
    EXPECT_EQ(logs.count("[ImageMetadataNode] slow frame"), 1u);
  }
}

// A folder of its own for one case, removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/image_metadata_tableXXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> filesStartingWith(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
  }

 private:
  std::string path_;
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The table file read at start, damaged in the ways a field upload leaves it: cut short, emptied,
// replaced with something else, gone. The damaged file is kept aside for the operator, its last
// good copy runs; without a usable copy nothing is stamped and the log says why, never silently.
TEST(PlatformValueTableAtStart, ADamagedTableIsSetAsideAndItsLastGoodCopyRuns) {
  const std::string deployed = readText(DEPLOYED_MAP);
  ASSERT_FALSE(deployed.empty());
  input::MappingTableReport deployedReport;
  const size_t deployedEntries = input::loadMappingTable(DEPLOYED_MAP, deployedReport)->size();
  ASSERT_GT(deployedEntries, 4u);
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: missing
    std::optional<std::string> copy;  // nullopt: no last good copy
    size_t entries;                   // of the table in force
    bool setAside;
    const char* line;  // in the log
  };
  const std::string cut = deployed.substr(0, deployed.size() / 2);
  const Case cases[] = {
      {"cut", cut, deployed, deployedEntries, true, "put back from its last good copy"},
      {"empty", std::string(), deployed, deployedEntries, true, "put back from its last good copy"},
      {"not a table", std::string("[1, 2]"), deployed, deployedEntries, true,
       "put back from its last good copy"},
      {"missing", std::nullopt, deployed, deployedEntries, false,
       "put back from its last good copy"},
      {"cut, no copy", cut, std::nullopt, 0, true, "no platform value is stamped"},
      {"cut, cut copy", cut, cut, 0, true, "no platform value is stamped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/image_metadata_map.json";
    if (c.file) writeText(path, *c.file);
    if (c.copy) writeText(path + ".last-good", *c.copy);
    input::MappingTableReport report;
    std::vector<std::pair<bool, std::string>> lines;
    const auto table = loadPlatformValueTableAtStart(path, report, lines);
    std::string log;
    for (const auto& line : lines) log += line.second + "\n";
    EXPECT_EQ(table->size(), c.entries) << log;
    EXPECT_EQ(report.error.empty(), c.entries > 0) << report.error;
    EXPECT_NE(log.find(path), std::string::npos) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    const std::vector<std::string> aside =
        dir.filesStartingWith("image_metadata_map.json.corrupt-");
    ASSERT_EQ(aside.size(), c.setAside ? 1u : 0u) << log;
    if (c.setAside) {
      EXPECT_EQ(readText(dir.path() + "/" + aside.front()), *c.file);
      EXPECT_NE(log.find("set aside as"), std::string::npos) << log;
    }
    if (c.entries > 0) {
      EXPECT_EQ(readText(path), deployed) << "the copy is not back in place";
    }
  }
}

// A table that loads is kept as the copy a later damage falls back on; a never-deployed file is
// still the built-in table, with nothing to set aside.
TEST(PlatformValueTableAtStart, AGoodTableIsKeptAsItsLastGoodCopyAndNoFileIsTheBuiltInOne) {
  TempDir dir;
  const std::string path = dir.path() + "/image_metadata_map.json";
  input::MappingTableReport report;
  std::vector<std::pair<bool, std::string>> lines;
  EXPECT_EQ(loadPlatformValueTableAtStart(path, report, lines)->size(),
            input::MappingTable::builtIn().size());
  EXPECT_EQ(report.source, "built-in");
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(dir.filesStartingWith("image_metadata_map.json").empty());

  writeText(path, readText(DEPLOYED_MAP));
  loadPlatformValueTableAtStart(path, report, lines);
  EXPECT_TRUE(report.error.empty()) << report.error;
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(readText(path + ".last-good"), readText(DEPLOYED_MAP));
}

}  // namespace
