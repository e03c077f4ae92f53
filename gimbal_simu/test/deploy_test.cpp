// The simulator taking over a deployment: payload_launch starts a "video" container (camera 0's
// capture, image metadata, render and streaming server, and the simulator with auto_start) and
// a "links" container (the "/gimbal" turret link) in a DDS domain of the test's own, on the
// deployed configuration. The simulation must come on, the capture stop, and an RTSP client on
// 127.0.0.1 must see the default world as the gimbal's line of sight shows it.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../stand_ins/ros2/rclcpp/test/dds_domain.hpp"
#include "ament_index_cpp/get_package_share_directory.hpp"
#include "gimbal_simu/default_world.hpp"
#include "media_backend/StillImageFrameSource.hpp"
#include "payload_launch/testing/LaunchedSystem.hpp"
#include "payload_test/rtsp_branches.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "std_srvs/srv/set_bool.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "tagweave/KlvDecoder.hpp"
#include "vision/PanoramaRenderer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using payload_launch::testing::LaunchedSystem;
using payload_launch::testing::waitUntil;

int freeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One decoded grey picture of the stream (rows of `width` bytes), empty when none came in time.
std::vector<uint8_t> grabPicture(const std::string& url, int& width, int& height) {
  GError* error = nullptr;
  GstElement* pipeline =
      gst_parse_launch(("rtspsrc name=src location=" + url +
                        " protocols=tcp latency=0 "
                        "capsfilter name=branch_video caps=application/x-rtp,media=video ! "
                        "rtph264depay ! h264parse ! avdec_h264 "
                        "! videoconvert ! video/x-raw,format=GRAY8 ! appsink name=sink "
                        "max-buffers=2 drop=true sync=false")
                           .c_str(),
                       &error);
  if (!pipeline) return {};
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  payload_test::RtspBranches branches;  // outlives the pipeline's streaming (stopped below)
  branches.attach(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<uint8_t> picture;
  // A few frames in, past the decoder's start.
  for (int i = 0; i < 10 && picture.empty(); ++i) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
    if (!sample) continue;
    if (i >= 3) {
      GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
      int w = 0, h = 0;
      gst_structure_get_int(s, "width", &w);
      gst_structure_get_int(s, "height", &h);
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (w > 0 && h > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const size_t stride = map.size / static_cast<size_t>(h);
        for (int y = 0; y < h; ++y)
          picture.insert(picture.end(), map.data + y * stride, map.data + y * stride + w);
        width = w;
        height = h;
        gst_buffer_unmap(buffer, &map);
      }
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return picture;
}

// A deployment folder of the test's own (the deployed settings) and its launch file: a "video"
// container with camera 0's capture and image metadata, `videoNodes`, and the simulator taking
// over, and a "links" container with `linkNodes` and the "/gimbal" turret link.
fs::path deployment(const char* deploy, const char* container, const std::string& videoNodes,
                    const std::string& linkNodes) {
  char tmp[] = "/tmp/gimbal_simu_deployXXXXXX";
  if (::mkdtemp(tmp) == nullptr) return {};
  const fs::path dir = tmp;
  fs::copy(fs::path(deploy) / "systemConfig", dir / "systemConfig", fs::copy_options::recursive);
  fs::copy(fs::path(deploy) / "config", dir / "config", fs::copy_options::recursive);
  std::ofstream(dir / "launch.yaml")
      << "launch: {sigint_timeout: 4, sigterm_timeout: 2}\n"
         "processes:\n"
         "  - name: video\n"
         "    executable: "
      << container
      << "\n"
         "    executor: multi_threaded\n"
         "    threads: 4\n"
         "    working_directory: "
      << dir.string()
      << "\n"
         "    nodes:\n"
         "      - {package: core_capture, plugin: CoreCaptureV4LNode, name: V4lCapture,\n"
         "         namespace: /camera0, use_intra_process_comms: true}\n"
         "      - {package: image_metadata, plugin: ImageMetadataNode, namespace: /camera0}\n"
      << videoNodes
      << "      - {package: gimbal_simu, plugin: gimbal_simu::GimbalSimu, name: GimbalSimu,\n"
         "         namespace: /lumaTide,\n"
         "         parameters: [{auto_start: true, auto_start_delay_ms: 500,\n"
         "                       lrf.injection_udp_enabled: false,\n"
         "                       camera0.width: 640, camera0.height: 480}]}\n"
         "  - name: links\n"
         "    executable: "
      << container
      << "\n"
         "    working_directory: "
      << dir.string()
      << "\n"
         "    nodes:\n"
      << linkNodes
      << "      - {package: core_network_tourelle, plugin: CommunicationNode, name: NetworkLayer,\n"
         "         namespace: /gimbal,\n"
         "         parameters: [{transport_mode: udp, address: \"127.0.0.1\", port: 0}]}\n";
  return dir;
}

TEST(SimulatorDeployment, TakesOverTheCameraAndStreamsTheDefaultWorld) {
  const char* launcher = std::getenv("PAYLOAD_LAUNCH");
  const char* container = std::getenv("COMPONENT_CONTAINER");
  const char* deploy = std::getenv("DEPLOY_DIR");
  ASSERT_TRUE(launcher && container && deploy);
  payload_test::claim_dds_domain();
  const int port = freeTcpPort();
  const fs::path dir =
      deployment(deploy, container,
                 "      - {package: render, plugin: RenderNode, namespace: /camera0}\n"
                 "      - {package: server_streaming, plugin: StreamServerNode, name: RtspServer,\n"
                 "         namespace: /camera0, use_intra_process_comms: true,\n"
                 "         parameters: [{port: " +
                     std::to_string(port) + "}]}\n",
                 "");
  ASSERT_FALSE(dir.empty());
  LaunchedSystem launched(launcher, (dir / "launch.yaml").string(), (dir / "out.txt").string());
  ASSERT_TRUE(launched.started());

  rclcpp::init(0, nullptr);
  {
    auto probe = std::make_shared<rclcpp::Node>("deploy_probe");
    auto status = probe->create_client<std_srvs::srv::Trigger>("/lumaTide/simulation_status");
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(probe);
    std::string answer;
    EXPECT_TRUE(waitUntil(
        [&] {
          if (!status->service_is_ready()) return false;
          auto future =
              status->async_send_request(std::make_shared<std_srvs::srv::Trigger::Request>())
                  .share();
          const auto end = std::chrono::steady_clock::now() + 2s;
          while (future.wait_for(0s) != std::future_status::ready &&
                 std::chrono::steady_clock::now() < end) {
            executor.spin_some(10ms);
          }
          if (future.wait_for(0s) != std::future_status::ready) return false;
          answer = future.get()->message;
          return answer == "enabled";
        },
        40s))
        << answer << "\n"
        << launched.output();
    executor.remove_node(probe);
  }
  rclcpp::shutdown();
  EXPECT_TRUE(waitUntil(
      [&] {
        return launched.has(
            "simulation provider '/gimbal/set_simulation_mode': "
            "NetworkLayer simulation enable requested");
      },
      20s))
      << launched.output();
  EXPECT_TRUE(waitUntil(
      [&] {
        return launched.has("capture provider '/camera0/start_stop_capture': capture stopped");
      },
      20s))
      << launched.output();

  gst_init(nullptr, nullptr);
  int width = 0, height = 0;
  std::vector<uint8_t> streamed;
  waitUntil(
      [&] {
        streamed =
            grabPicture("rtsp://127.0.0.1:" + std::to_string(port) + "/video", width, height);
        return !streamed.empty();
      },
      40s);
  ASSERT_EQ(width, 640) << launched.output();
  ASSERT_EQ(height, 480);

  // The same view rendered here from the default world's day panorama: the gimbal at rest looks
  // north along the horizon (pan 0, tilt 0) through the day lens at its widest (1.2 rad). Views
  // a little aside must fit worse, so the picture is the world seen from where the gimbal points.
  // The top two thirds are compared; the overlays sit at the bottom.
  const fs::path assets =
      fs::path(ament_index_cpp::get_package_share_directory("gimbal_simu")) / "assets";
  std::string error;
  media_backend::StillImageFrameSource still;
  auto panorama = still.load({(assets / gimbal_simu::default_world::kDayFile).string()}, error);
  ASSERT_TRUE(panorama) << error;
  vision::PanoramaRenderer renderer;
  ASSERT_TRUE(renderer.load("default_world_day", panorama, error)) << error;
  const auto misfit = [&](double pan_deg) {
    vision::PanoramaView view;
    view.panRad = pan_deg * M_PI / 180.0;
    view.hfovDeg = 1.2 * 180.0 / M_PI;
    view.panSweepDeg = 360.0;
    auto rendered = renderer.render(640, 480, view, error);
    EXPECT_TRUE(rendered) << error;
    if (!rendered) return 1e9;
    double sum = 0;
    for (int y = 0; y < 320; ++y) {
      for (int x = 0; x < 640; ++x) {
        sum += std::abs(int(streamed[static_cast<size_t>(y) * 640 + x]) -
                        int(rendered->lumaData()[y * rendered->pitch() + x]));
      }
    }
    return sum / (320.0 * 640.0);
  };
  const double straight = misfit(0.0);
  const double aside = std::min(misfit(-3.0), misfit(3.0));
  std::printf(
      "streamed against rendered: mean difference %.1f at pan 0, %.1f three degrees aside\n",
      straight, aside);
  EXPECT_LT(straight, 8.0);
  EXPECT_GT(aside, 1.5 * straight);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The cameras lost as the deployment meets it: the simulator gives the turret and the capture
// back, the capture finds no device and sends its test card. Those pictures show no scene: their
// KLV carries the time and who sends it, and no angle, field of view, geometry or target (before,
// the card went out with the last gimbal angles, a frame centre computed from them and the
// detector's targets found on the card). Watched on the infrared camera, whose card names the
// sensor its real pictures named (it said "VIS", the card carrying no sensor kind).
TEST(SimulatorDeployment, TheTestCardOfALostCameraGoesOutWithoutAnglesGeometryOrTargets) {
  const char* launcher = std::getenv("PAYLOAD_LAUNCH");
  const char* container = std::getenv("COMPONENT_CONTAINER");
  const char* deploy = std::getenv("DEPLOY_DIR");
  ASSERT_TRUE(launcher && container && deploy);
  payload_test::claim_dds_domain();
  const fs::path dir = deployment(
      deploy, container,
      // The infrared camera: its card must name the sensor its real pictures name.
      "      - {package: core_capture, plugin: CoreCaptureV4LNode, name: V4lCapture,\n"
      "         namespace: /camera1, use_intra_process_comms: true}\n"
      "      - {package: image_metadata, plugin: ImageMetadataNode, namespace: /camera1}\n"
      "      - {package: stanag_interface, plugin: StanagInterfaceNode, namespace: /camera1}\n",
      "      - {package: core_device_linker, plugin: DeviceLinkerNode, namespace: /gimbal}\n");
  ASSERT_FALSE(dir.empty());
  LaunchedSystem launched(launcher, (dir / "launch.yaml").string(), (dir / "out.txt").string());
  ASSERT_TRUE(launched.started());

  rclcpp::init(0, nullptr);
  {
    auto probe = std::make_shared<rclcpp::Node>("card_probe");
    std::mutex mutex;
    std::vector<SwJsonObject> packets;
    const KlvDecoder decoder;
    auto klv = probe->create_subscription<std_msgs::msg::ByteMultiArray>(
        "/camera1/metadata/klv", rclcpp::QoS(rclcpp::KeepLast(50)),
        [&](std_msgs::msg::ByteMultiArray::ConstSharedPtr m) {
          auto fields = decoder.decode(m->data);
          std::lock_guard<std::mutex> lock(mutex);
          if (packets.size() < 20000) packets.push_back(std::move(fields));
        });
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(probe);
    const auto spinUntil = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < end) executor.spin_some(10ms);
      return done();
    };
    const auto received = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return packets.size();
    };
    const auto has = [&](size_t i, const char* name) {
      std::lock_guard<std::mutex> lock(mutex);
      return packets[i].count(name) > 0;
    };
    // The simulated camera first: its pictures carry the simulated gimbal's angles.
    ASSERT_TRUE(spinUntil(
        [&] {
          const size_t n = received();
          return n > 0 && has(n - 1, "SENSOR_RELATIVE_AZIMUTH_ANGLE") &&
                 has(n - 1, "SENSOR_HORIZONTAL_FOV");
        },
        60s))
        << received() << " packets\n"
        << launched.output();
    std::string realSensor;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto sensor = packets.back().find("IMAGE_SOURCE_SENSOR");
      ASSERT_NE(sensor, packets.back().end());
      realSensor = std::string(sensor->second.stringValue());
    }
    EXPECT_NE(realSensor.find("IR"), std::string::npos) << realSensor;

    auto stop = probe->create_client<std_srvs::srv::SetBool>("/lumaTide/start_stop_simu");
    ASSERT_TRUE(spinUntil([&] { return stop->service_is_ready(); }, 20s));
    auto request = std::make_shared<std_srvs::srv::SetBool::Request>();
    request->data = false;
    // A stop asked again is the same stop; a first answer can be lost while the service's reply
    // has not yet matched this client's reader on a loaded machine, so the request is repeated.
    std::shared_future<std::shared_ptr<std_srvs::srv::SetBool::Response>> answer;
    bool answered = false;
    for (int attempt = 0; attempt < 4 && !answered; ++attempt) {
      answer = stop->async_send_request(request).share();
      answered = spinUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 10s);
    }
    ASSERT_TRUE(answered) << "no answer to the simulation stop in 4 x 10 s\n" << launched.output();
    EXPECT_TRUE(answer.get()->success) << answer.get()->message;
    // The capture is started again, finds no device and sends its card in the simulator's place.
    ASSERT_TRUE(spinUntil(
        [&] { return launched.has("capture provider '/camera1/start_stop_capture': "); }, 20s))
        << launched.output();
    const size_t switched = received();
    ASSERT_TRUE(spinUntil([&] { return received() >= switched + 40; }, 60s))
        << received() - switched << " packets since the simulation stopped\n"
        << launched.output();
    std::lock_guard<std::mutex> lock(mutex);
    // The last ones are the card's, whatever came in flight when the simulation stopped.
    for (size_t i = packets.size() - 20; i < packets.size(); ++i) {
      const auto& p = packets[i];
      SCOPED_TRACE("packet " + std::to_string(i));
      ASSERT_FALSE(p.empty());
      EXPECT_EQ(p.count("UNIX_TIMESTAMP"), 1u);
      ASSERT_EQ(p.count("IMAGE_SOURCE_SENSOR"), 1u);
      EXPECT_EQ(std::string(p.at("IMAGE_SOURCE_SENSOR").stringValue()), realSensor);
      EXPECT_EQ(p.count("PLATFORM_DESIGNATION"), 1u);
      for (const char* absent : {"SENSOR_RELATIVE_AZIMUTH_ANGLE", "SENSOR_RELATIVE_ELEVATION_ANGLE",
                                 "SENSOR_HORIZONTAL_FOV", "PLATFORM_HEADING_ANGLE",
                                 "SENSOR_LATITUDE", "FRAME_CENTER_LATITUDE", "SLANT_RANGE",
                                 "TARGET_LATITUDE", "CORNER_LAT_PT1_FULL", "VMTI_LOCAL_SET"}) {
        EXPECT_EQ(p.count(absent), 0u) << absent;
      }
    }
    executor.remove_node(probe);
  }
  rclcpp::shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
