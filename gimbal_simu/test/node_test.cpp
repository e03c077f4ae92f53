// The simulator node in one process with the real turret link in simulation mode and the
// "/gimbal" device linker on the deployed turret description, as the "links" and "video"
// containers run them: device values in, turret frames over the simulation topics, decoded
// status out. Also the node's settings, its range-finder injection port and its refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_network_tourelle/CommunicationNode.hpp"
#include "device_linker/device_linker_node.hpp"
#include "gimbal_simu/GimbalSimu.hpp"
#include "gimbal_simu/default_world.hpp"
#include "gimbal_simu/geodesy.hpp"
#include "gimbal_simu/kalvo_frame_codec.hpp"
#include "payload_launch/launch_description.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rcutils/logging.h"
#include "payload_test/log_recorder.hpp"
#include "payload_test/wait.hpp"

namespace gimbal_simu {
namespace {

using namespace std::chrono_literals;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;
using ByteArray = std_msgs::msg::UInt8MultiArray;
using Bytes = std::vector<uint8_t>;
using ConfigureSimulation = simulation_interfaces::srv::ConfigureSimulation;
using rcl_interfaces::msg::ParameterType;

constexpr double kRadToDeg = 57.29577951308232;

// Generous limits for a loaded machine; a passing wait returns at once.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = payload_test::kDefaultWait) {
  return payload_test::waitUntil(done, limit, 5ms);
}

DeviceMessage number(uint32_t device, uint32_t message, const std::string& key, double value) {
  DeviceMessage m;
  m.device_id = device;
  m.message_id = message;
  m.key = key;
  m.value.type = ParameterType::PARAMETER_DOUBLE;
  m.value.double_value = value;
  return m;
}

DeviceMessage text(uint32_t device, uint32_t message, const std::string& key,
                   const std::string& value) {
  DeviceMessage m = number(device, message, key, 0.0);
  m.value.type = ParameterType::PARAMETER_STRING;
  m.value.string_value = value;
  return m;
}

rclcpp::NodeOptions in(const std::string& ns, std::vector<rclcpp::Parameter> parameters = {},
                       const std::string& name = "") {
  rclcpp::NodeOptions options;
  std::vector<std::string> arguments = {"--ros-args", "-r", "__ns:=" + ns};
  if (!name.empty()) arguments.insert(arguments.end(), {"-r", "__node:=" + name});
  options.arguments(arguments);
  options.parameter_overrides(parameters);
  return options;
}

// Runs each test in a folder of its own holding a copy of the deployment's configuration, so
// nodes read the deployed layers and write their user files there.
class SimulatorNode : public ::testing::Test {
 protected:
  // Before the nodes, after them gone: every line of the test.
  payload_test::LogRecorder log_;
  void SetUp() override {
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
    char tmpl[] = "/tmp/gimbal_simu_node_testXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(::getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
    const char* deploy_dir = std::getenv("DEPLOY_DIR");
    ASSERT_NE(deploy_dir, nullptr);
    const std::string deploy = deploy_dir;
    ASSERT_EQ(
        std::system(("cp -r '" + deploy + "/config' '" + deploy + "/systemConfig' '" + dir_ + "/'")
                        .c_str()),
        0);
    ASSERT_EQ(std::system(("rm -f '" + dir_ + "'/systemConfig/user/*.json").c_str()), 0);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    probe_ = std::make_shared<rclcpp::Node>("probe", "/gimbal");
    executor_.add_node(probe_);
  }
  void TearDown() override {
    if (spinner_.joinable()) {
      executor_.cancel();
      spinner_.join();
    }
    for (auto& node : nodes_) executor_.remove_node(node);
    nodes_.clear();
    simulator_.reset();
    link_.reset();
    linker_.reset();
    ASSERT_EQ(::chdir(old_cwd_), 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  template <typename NodeT>
  std::shared_ptr<NodeT> add(std::shared_ptr<NodeT> node) {
    nodes_.push_back(node->get_node_base_interface());
    executor_.add_node(nodes_.back());
    return node;
  }
  void spin() {
    spinner_ = std::thread([this] { executor_.spin(); });
  }
  void setValues(std::vector<DeviceMessage> messages) {
    DeviceMessageArray array;
    array.messages = std::move(messages);
    set_values_->publish(array);
  }
  // The last decoded value of (class, bloc, key) on the data-change list, as text.
  std::string lastChange(uint32_t device, uint32_t message, const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string value;
    for (const DeviceMessage& m : changes_) {
      if (m.device_id == device && m.message_id == message && m.key == key)
        value = m.value.string_value;
    }
    return value;
  }
  double panDegrees() {
    return simulator_->readRuntime([](const SimulationRuntime& r) {
      return r.state().pan.position_rad;
    }) * kRadToDeg;
  }

  std::string dir_;
  char old_cwd_[4096];
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread spinner_;
  std::shared_ptr<rclcpp::Node> probe_;
  std::vector<rclcpp::node_interfaces::NodeBaseInterface::SharedPtr> nodes_;
  std::shared_ptr<GimbalSimu> simulator_;
  std::shared_ptr<CommunicationNode> link_;
  std::shared_ptr<DeviceLinkerNode> linker_;
  rclcpp::Publisher<DeviceMessageArray>::SharedPtr set_values_;
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr changes_sub_;
  rclcpp::Subscription<ByteArray>::SharedPtr frames_sub_;
  std::mutex mutex_;
  std::vector<DeviceMessage> changes_;
  size_t simulator_frames_ = 0;
};

TEST_F(SimulatorNode, DrivenThroughTheLinkAndTheGimbalLinker) {
  simulator_ = add(std::make_shared<GimbalSimu>(
      in("/lumaTide", {rclcpp::Parameter("lrf.injection_udp_enabled", false)})));
  link_ = add(std::make_shared<CommunicationNode>(
      in("/gimbal",
         {rclcpp::Parameter("transport_mode", "udp"), rclcpp::Parameter("address", "127.0.0.1"),
          rclcpp::Parameter("port", 0)},
         "NetworkLayer")));
  linker_ = add(std::make_shared<DeviceLinkerNode>(in("/gimbal")));
  set_values_ =
      probe_->create_publisher<DeviceMessageArray>("device_linker/set_values", rclcpp::QoS(100));
  changes_sub_ = probe_->create_subscription<DeviceMessageArray>(
      "device_linker/data_changed_list", rclcpp::QoS(1000),
      [this](DeviceMessageArray::ConstSharedPtr m) {
        std::lock_guard<std::mutex> lock(mutex_);
        changes_.insert(changes_.end(), m->messages.begin(), m->messages.end());
      });
  frames_sub_ = probe_->create_subscription<ByteArray>("gimbal_simu/tx_payload", rclcpp::QoS(100),
                                                       [this](ByteArray::ConstSharedPtr) {
                                                         std::lock_guard<std::mutex> lock(mutex_);
                                                         ++simulator_frames_;
                                                       });
  spin();
  EXPECT_EQ(log_.count("Cannot parse protocol_files"), 0u);

  auto client = probe_->create_client<ConfigureSimulation>("set_simulation_mode");
  ASSERT_TRUE(client->wait_for_service(payload_test::kDefaultWait));
  auto request = std::make_shared<ConfigureSimulation::Request>();
  request->enable = true;
  auto answer = client->async_send_request(request).future.share();
  ASSERT_EQ(answer.wait_for(payload_test::kDefaultWait), std::future_status::ready);
  ASSERT_TRUE(
      waitFor([&] { return probe_->count_publishers("/gimbal/gimbal_simu/rx_payload") == 1; }));
  ASSERT_TRUE(
      waitFor([&] { return probe_->count_subscribers("/gimbal/gimbal_simu/tx_payload") >= 2; }));

  // During the 4 s mute a command moves the gimbal, but nothing is answered.
  ASSERT_TRUE(simulator_->muted());
  const auto position = [](double pan, double tilt) {
    return std::vector<DeviceMessage>{number(0, 2, "Pan", pan),  number(0, 2, "Tilt", tilt),
                                      number(0, 2, "Vel", 60.0), number(0, 2, "Flag", 0.0),
                                      number(0, 0, "MODE", 1.0), text(0, 0x40, "REQID", "90")};
  };
  setValues(position(30.0, -10.0));
  ASSERT_TRUE(waitFor([&] { return panDegrees() > 5.0; })) << panDegrees();
  EXPECT_TRUE(simulator_->muted());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(simulator_frames_, 0u);
  }
  EXPECT_EQ(lastChange(0, 0x90, "PanPos"), "");

  // Once the mute is over the status the linker decodes shows where the gimbal went.
  ASSERT_TRUE(waitFor([&] { return !simulator_->muted(); }));
  setValues(position(-20.0, 5.0));
  bool arrived = false;
  for (int i = 0; i < 100 && !arrived; ++i) {
    std::this_thread::sleep_for(100ms);
    setValues({text(0, 0x40, "REQID", "90")});
    const std::string pan = lastChange(0, 0x90, "PanPos");
    arrived = !pan.empty() && std::fabs(std::stod(pan) + 20.0) < 0.05;
  }
  EXPECT_TRUE(arrived) << lastChange(0, 0x90, "PanPos") << " simulated " << panDegrees();
  EXPECT_NEAR(std::stod(lastChange(0, 0x90, "TiltPos")), 5.0, 0.05);
  EXPECT_NEAR(std::stod(lastChange(0, 0x90, "DayHfov")), 1.2 * kRadToDeg, 0.01);

  // Invalid bytes are counted and reported.
  ByteArray garbage;
  garbage.data = {0xAA, 0x03, 0x5A, 0x07};
  auto raw = probe_->create_publisher<ByteArray>("gimbal_simu/rx_payload", rclcpp::QoS(10));
  ASSERT_TRUE(waitFor([&] { return raw->get_subscription_count() >= 1; }));
  raw->publish(garbage);
  EXPECT_TRUE(waitFor(
      [&] { return log_.count("Ignored invalid Kalvo frame(s): 1 new invalid frame(s)") == 1; }));

  // A topic change moves the endpoints at once.
  ASSERT_TRUE(
      simulator_
          ->set_parameter(rclcpp::Parameter("topic_tx_payload", "/gimbal/gimbal_simu/tx_moved"))
          .successful);
  ASSERT_TRUE(
      simulator_
          ->set_parameter(rclcpp::Parameter("topic_rx_payload", "/gimbal/gimbal_simu/rx_moved"))
          .successful);
  EXPECT_TRUE(waitFor([&] {
    return probe_->count_publishers("/gimbal/gimbal_simu/tx_payload") == 0 &&
           probe_->count_publishers("/gimbal/gimbal_simu/tx_moved") == 1 &&
           probe_->count_subscribers("/gimbal/gimbal_simu/rx_moved") == 1 &&
           probe_->count_subscribers("/gimbal/gimbal_simu/rx_payload") == 0;
  }));
}

TEST_F(SimulatorNode, SettingsAtConstruction) {
  // Stored camera settings from the user layer: an old input topic and another camera index.
  ::mkdir("systemConfig/user", 0755);
  std::ofstream("systemConfig/user/lumaTide_GimbalSimu.json")
      << "{\"camera1.topic\": \"/camera1/V4lCapture/simulation_input\", \"camera1.camera_index\": "
         "5}\n";
  simulator_ = std::make_shared<GimbalSimu>(
      in("/lumaTide",
         {rclcpp::Parameter("lrf.injection_udp_enabled", false),
          rclcpp::Parameter("sensors.gimbal_model", 12),
          rclcpp::Parameter("sensors.day_camera_model", -3),
          rclcpp::Parameter("sensors.designator_model", 5),
          rclcpp::Parameter("internal_rate_hz", 100), rclcpp::Parameter("sensor_rate_hz", -5),
          rclcpp::Parameter("ir_camera.housing_operating_c", 40.0),
          rclcpp::Parameter("pan.encoder_counts_per_rev", -4)}));
  const SimulationConfig& c = simulator_->simulationConfig();
  EXPECT_EQ(c.sensors.gimbal_model, 8);
  EXPECT_EQ(c.sensors.day_camera_model, 0);
  EXPECT_EQ(c.sensors.designator_model, 1);
  EXPECT_EQ(c.physics_rate_hz, 1000);
  EXPECT_EQ(c.internal_rate_hz, 1000);
  EXPECT_EQ(c.sensor_rate_hz, 1);
  EXPECT_EQ(c.ir_camera.internal_operating_c, 40.0);
  EXPECT_EQ(c.pan.encoder_counts_per_rev, 0u);
  EXPECT_TRUE(c.pan.continuous);
  EXPECT_FALSE(c.tilt.continuous);

  const ImageSimuConfig camera1 = simulator_->imageConfig(1);
  EXPECT_EQ(camera1.topic, "/camera1/V4lCapture/image");
  EXPECT_EQ(camera1.camera_index, 5);
  EXPECT_EQ(camera1.v4l_device_path, "/dev/video1");
  // The deployed local layer shows the default world in both cameras.
  EXPECT_EQ(camera1.pattern, "panorama");
  EXPECT_EQ(camera1.panorama_path, "assets/default_world_ir.png");
  EXPECT_EQ(simulator_->imageConfig(0).panorama_path, "assets/default_world_day.png");
  EXPECT_TRUE(camera1.infrared);
  std::stringstream user;
  user << std::ifstream("systemConfig/user/lumaTide_GimbalSimu.json").rdbuf();
  EXPECT_NE(user.str().find("\"camera1.topic\": \"/camera1/V4lCapture/image\""), std::string::npos)
      << user.str();
  EXPECT_EQ(simulator_->imageConfig(0).name, "camera0");
  EXPECT_EQ(simulator_->imageConfig(0).v4l_device_path, "/dev/video0");

  // Each camera's view: its own lens and power, the pointer only on the day camera, the
  // infrared effects only on the infrared one.
  const ImageSimuViewState day = simulator_->imageViewState(0);
  const ImageSimuViewState ir = simulator_->imageViewState(1);
  EXPECT_NEAR(day.hfov_deg, 1.2 * kRadToDeg, 0.01);
  EXPECT_NEAR(ir.hfov_deg, 1.8 * kRadToDeg, 0.01);
  EXPECT_TRUE(day.camera_powered && ir.camera_powered);
  EXPECT_EQ(day.ir_noise, 0.0);
  EXPECT_GT(ir.ir_noise, 0.0);
  EXPECT_FALSE(ir.pointer_emitting);
  EXPECT_NEAR(day.sensor_lat_rad, 44.349 / kRadToDeg, 1e-9);

  // A zoom setting applies to the running simulation; the view shows at most 170°.
  ASSERT_TRUE(
      simulator_->set_parameter(rclcpp::Parameter("day_zoom.wide_hfov_rad", 0.5)).successful);
  EXPECT_NEAR(simulator_->imageViewState(0).hfov_deg, 0.5 * kRadToDeg, 0.01);
  ASSERT_TRUE(
      simulator_->set_parameter(rclcpp::Parameter("ir_zoom.wide_hfov_rad", 3.2)).successful);
  ASSERT_TRUE(simulator_->set_parameter(rclcpp::Parameter("ir_zoom.max_hfov_rate_rad_s", 100.0))
                  .successful);
  Bytes wide = {0x00, 0x04, 0x20, 0x01};
  kalvo::append_scaled_i16(wide, 3.2, 1e-4);  // zoom the infrared camera out to 183°
  auto message = std::make_shared<ByteArray>();
  message->data = kalvo::KalvoFrameCodec::build_frame(wide);
  simulator_->onRxPayload(message);
  for (int i = 0; i < 100; ++i) simulator_->onPhysicsTick(0.001);
  EXPECT_EQ(simulator_->imageViewState(1).hfov_deg, 170.0);

  // A shorter mute never shortens the one of the start.
  simulator_->muteCommunicationFor(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(simulator_->muted());

  // The stabilisation line with a period of 0: at most every 0.02 s of simulated time.
  ASSERT_TRUE(
      simulator_->set_parameter(rclcpp::Parameter("debug.stabilization_period_s", 0.0)).successful);
  ASSERT_TRUE(simulator_->set_parameter(rclcpp::Parameter("debug.stabilization", true)).successful);
  for (int i = 0; i < 100; ++i) simulator_->onPhysicsTick(0.001);
  EXPECT_EQ(log_.count("stab_debug sim="), 5u);

  // Both set points given: the internal one wins.
  simulator_.reset();
  simulator_ = std::make_shared<GimbalSimu>(
      in("/lumaTide", {rclcpp::Parameter("lrf.injection_udp_enabled", false),
                       rclcpp::Parameter("ir_camera.housing_operating_c", 40.0),
                       rclcpp::Parameter("ir_camera.internal_operating_c", 45.0)}));
  EXPECT_EQ(simulator_->simulationConfig().ir_camera.internal_operating_c, 45.0);
}

TEST_F(SimulatorNode, SimulatedTimeKeepsUpWithTheWallClockUnderLoad) {
  // Every core busy: the executor's 1 ms timer ticks late and misses ticks, which must not slow
  // the simulated clock (a count of fixed 1 ms steps made 0.89 s of 4 s).
  simulator_ = add(std::make_shared<GimbalSimu>(
      in("/lumaTide", {rclcpp::Parameter("lrf.injection_udp_enabled", false)})));
  const auto simulated = [this] {
    return simulator_->readRuntime([](const SimulationRuntime& r) { return r.state().time_s; });
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    load.emplace_back([&stop] {
      volatile uint64_t spin = 0;
      while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
  spin();
  std::this_thread::sleep_for(200ms);
  // The test's own thread may be held between reading one clock and the other: the wall time
  // around both readings bounds the simulated time from above, the wall time between them from
  // below.
  const auto outer_start = std::chrono::steady_clock::now();
  const double sim_start = simulated();
  const auto inner_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const auto inner_end = std::chrono::steady_clock::now();
  const double sim_s = simulated() - sim_start;
  const auto outer_end = std::chrono::steady_clock::now();
  const double wall_s = std::chrono::duration<double>(inner_end - inner_start).count();
  const double outer_s = std::chrono::duration<double>(outer_end - outer_start).count();
  stop = true;
  for (auto& t : load) t.join();
  std::printf("simulated %.3f s in %.3f s of wall time under load (ratio %.3f)\n", sim_s, wall_s,
              sim_s / wall_s);
  // Generous: only a stall beyond the 1 s catch-up or a tick still running at either reading
  // separates the two clocks.
  EXPECT_GT(sim_s, 0.85 * wall_s);
  EXPECT_LT(sim_s, 1.05 * outer_s + 0.1);
}

TEST_F(SimulatorNode, UtcTimeIsValidOnlyFromTheVehicle) {
  simulator_ = std::make_shared<GimbalSimu>(
      in("/lumaTide", {rclcpp::Parameter("lrf.injection_udp_enabled", false)}));
  for (int i = 0; i < 50; ++i) simulator_->onPhysicsTick(0.001);
  simulator_->onSensorTick();
  // The simulation's own clock counts from its start: no date, so the cameras use the system
  // clock (a picture stamped 1970 went into the KLV).
  EXPECT_FALSE(simulator_->imageViewState(0).utc_valid);
  EXPECT_FALSE(simulator_->imageViewState(1).utc_valid);

  Bytes utc = {0x00, 0x0A, 0x02, 0x03};  // navigation block 0x03: UTC milliseconds
  kalvo::append_u64_le(utc, 1700000000123u);
  auto message = std::make_shared<ByteArray>();
  message->data = kalvo::KalvoFrameCodec::build_frame(utc);
  simulator_->onRxPayload(message);
  const ImageSimuViewState view = simulator_->imageViewState(0);
  EXPECT_TRUE(view.utc_valid);
  EXPECT_EQ(view.utc_timestamp_us, 1700000000123000);
}

// What the cameras stamp into every picture, on the deployed configuration, while the gimbal
// is pointed through the turret link: the frame centre is where the line of sight meets the ground
// of the world the cameras show, there is none while the line of sight meets no ground, and the
// rates are the sensor's own.
TEST_F(SimulatorNode, PicturesTellWhereTheCameraLooks) {
  // The simulator's parameters as the deployed launch file gives them.
  const payload_launch::LaunchDescription launch = payload_launch::loadLaunchFile(
      std::string(std::getenv("DEPLOY_DIR")) + "/launch/system.yaml");
  std::string parameters;
  for (const auto& process : launch.processes) {
    for (const auto& node : process.nodes) {
      if (node.plugin != "gimbal_simu::GimbalSimu") continue;
      for (const auto& source : node.parameters) parameters += source.inline_yaml;
    }
  }
  ASSERT_NE(parameters.find("ros__parameters"), std::string::npos) << parameters;
  std::ofstream(dir_ + "/simulator_parameters.yaml") << parameters;
  rclcpp::NodeOptions options =
      in("/lumaTide", {rclcpp::Parameter("lrf.injection_udp_enabled", false)});
  std::vector<std::string> arguments = options.arguments();
  arguments.insert(arguments.end(), {"--params-file", dir_ + "/simulator_parameters.yaml"});
  options.arguments(arguments);
  simulator_ = std::make_shared<GimbalSimu>(options);
  const auto point = [&](double pan_deg, double tilt_deg) {
    Bytes payload = {0x00, 0x03, 0x00, 0x00, 0x01, 0x09, 0x00, 0x02};  // position mode, position
    kalvo::append_i16_le(payload, static_cast<int16_t>(std::lround(pan_deg / kRadToDeg / 1e-4)));
    kalvo::append_i16_le(payload, static_cast<int16_t>(std::lround(tilt_deg / kRadToDeg / 1e-4)));
    kalvo::append_i16_le(payload, static_cast<int16_t>(std::lround(60.0 / kRadToDeg / 8.36e-5)));
    payload.push_back(0x00);
    auto message = std::make_shared<ByteArray>();
    message->data = kalvo::KalvoFrameCodec::build_frame(payload);
    simulator_->onRxPayload(message);
  };
  double peak_azimuth_rate = 0.0, peak_elevation_rate = 0.0;
  // Simulated time, 10 ms steps: the slew takes well under the bound.
  const auto settle = [&](double pan_deg, double tilt_deg) {
    for (int step = 0; step < 1000; ++step) {
      simulator_->onPhysicsTick(0.01);
      simulator_->onSensorTick();
      const ImageSimuViewState view = simulator_->imageViewState(0);
      peak_azimuth_rate =
          std::max(peak_azimuth_rate, std::fabs(view.azimuth_rate_rad_s * kRadToDeg));
      peak_elevation_rate =
          std::max(peak_elevation_rate, std::fabs(view.elevation_rate_rad_s * kRadToDeg));
      if (std::fabs(view.pan_rad * kRadToDeg - pan_deg) < 0.01 &&
          std::fabs(view.tilt_rad * kRadToDeg - tilt_deg) < 0.01 &&
          std::fabs(view.azimuth_rate_rad_s) < 1e-3 &&
          std::fabs(view.elevation_rate_rad_s) < 1e-3) {
        return view;
      }
    }
    ADD_FAILURE() << "the gimbal did not settle at " << pan_deg << ", " << tilt_deg;
    return simulator_->imageViewState(0);
  };

  // At rest the line of sight is level: no ground point (it was the configured target).
  ImageSimuViewState view = settle(0.0, 0.0);
  EXPECT_TRUE(std::isnan(view.frame_center_lat_rad) && std::isnan(view.frame_center_lon_rad))
      << view.frame_center_lat_rad * kRadToDeg << ", " << view.frame_center_lon_rad * kRadToDeg;

  // Pointed at the foot of the tractor as the picture shows it, the frame centre is the tractor.
  const default_world::Landmark& tractor = default_world::kLandmarks[4];
  ASSERT_STREQ(tractor.name, "tractor");
  const double distance = std::hypot(tractor.east_m, tractor.north_m);
  const double pan = default_world::azimuthDeg(tractor);
  const double tilt = -std::atan2(default_world::kEyeHeightM, distance) * kRadToDeg;
  point(pan, tilt);
  view = settle(pan, tilt);
  EXPECT_GT(peak_azimuth_rate, 10.0) << "a slew at up to 60 deg/s";
  EXPECT_GT(peak_elevation_rate, 5.0);
  ASSERT_TRUE(std::isfinite(view.frame_center_lat_rad));
  const NedVector d = target_delta_ned(
      {view.sensor_lat_rad, view.sensor_lon_rad, view.sensor_alt_m},
      {view.frame_center_lat_rad, view.frame_center_lon_rad, view.frame_center_elev_m});
  std::printf(
      "frame centre %.1f m east, %.1f m north, %.1f m down of the sensor (tractor %.1f, %.1f, "
      "%.1f)\n",
      d.east, d.north, d.down, tractor.east_m, tractor.north_m, default_world::kEyeHeightM);
  EXPECT_NEAR(d.east, tractor.east_m, 1.5);
  EXPECT_NEAR(d.north, tractor.north_m, 1.5);
  EXPECT_NEAR(d.down, default_world::kEyeHeightM, 0.5);

  // Back to the horizon: no frame centre again, not the last one met.
  point(0.0, 0.0);
  view = settle(0.0, 0.0);
  EXPECT_TRUE(std::isnan(view.frame_center_lat_rad) && std::isnan(view.frame_center_lon_rad))
      << view.frame_center_lat_rad * kRadToDeg << ", " << view.frame_center_lon_rad * kRadToDeg;
}

TEST_F(SimulatorNode, AnOverrideOfTheWrongTypeStopsTheConstruction) {
  try {
    GimbalSimu node(in("/lumaTide", {rclcpp::Parameter("lrf.injection_udp_enabled", false),
                                     rclcpp::Parameter("pan.inertia_kg_m2", 1)}));
    FAIL() << "constructed";
  } catch (const rclcpp::exceptions::InvalidParameterTypeException& e) {
    EXPECT_NE(std::string(e.what()).find("Wrong parameter type"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("pan.inertia_kg_m2"), std::string::npos) << e.what();
  }
}

TEST_F(SimulatorNode, InjectedRangesOnLoopback) {
  // A free port for the test, released for the node.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  const int port = ntohs(address.sin_port);

  const auto send = [&address](const std::string& datagram) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
             sizeof(address));
    ::close(fd);
  };
  for (int model : {1, 0}) {
    simulator_ = add(std::make_shared<GimbalSimu>(
        in("/lumaTide", {rclcpp::Parameter("lrf.injection_udp_port", port),
                         rclcpp::Parameter("lrf.model", model)})));
    ASSERT_EQ(simulator_->lrfInjectionPort(), port);
    spin();
    send("D=1234.5 m");
    if (model == 1) {
      EXPECT_TRUE(waitFor([&] {
        return simulator_->readRuntime(
                   [](const SimulationRuntime& r) { return r.state().lrf_range_m; }) == 1234.5;
      }));
      EXPECT_TRUE(
          waitFor([&] { return simulator_->imageViewState(0).measured_slant_range_m == 1234.5; }));
      EXPECT_TRUE(simulator_->imageViewState(0).laser_range_enabled);
    } else {
      EXPECT_TRUE(waitFor([&] {
        return log_.count("Ignored LRF injection measurement 1234.500 m: no configured LRF") == 1;
      }));
    }
    executor_.cancel();
    spinner_.join();
    executor_.remove_node(nodes_.back());
    nodes_.pop_back();
    simulator_.reset();
  }

  // Between two ticks only the newest distance the range finder can measure is taken, in one
  // measurement: text is not read as a binary number, and 1e300 m is beyond the model's 12 km.
  simulator_ = std::make_shared<GimbalSimu>(
      in("/lumaTide", {rclcpp::Parameter("lrf.injection_udp_port", port)}));
  ASSERT_EQ(simulator_->lrfInjectionPort(), port);
  const auto injections = [this] {
    return simulator_->readRuntime(
        [](const SimulationRuntime& r) { return r.state().lrf_injection_count; });
  };
  const uint32_t before = injections();
  for (const char* datagram : {"100", "200", "1e300", "ping"}) send(datagram);
  std::this_thread::sleep_for(200ms);  // loopback delivery
  simulator_->onPhysicsTick(0.001);
  EXPECT_EQ(injections(), before + 1);
  EXPECT_EQ(
      simulator_->readRuntime([](const SimulationRuntime& r) { return r.state().lrf_range_m; }),
      200.0);
  EXPECT_EQ(log_.count(" m: beyond the range finder's 12000 m"), 1u);
  const ImageSimuViewState view = simulator_->imageViewState(0);
  EXPECT_TRUE(view.laser_range_enabled);
  EXPECT_EQ(view.measured_slant_range_m, 200.0);
  simulator_.reset();

  // The port is taken by another socket without address reuse: no server, a warning.
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  simulator_ = std::make_shared<GimbalSimu>(
      in("/lumaTide", {rclcpp::Parameter("lrf.injection_udp_port", port)}));
  EXPECT_EQ(simulator_->lrfInjectionPort(), 0);
  EXPECT_EQ(
      log_.count("LRF injection UDP disabled: bind port " + std::to_string(port) + " failed:"), 1u);
  ::close(holder);
}

}  // namespace
}  // namespace gimbal_simu
