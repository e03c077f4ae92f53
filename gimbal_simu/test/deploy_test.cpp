// The simulator taking over a deployment: payload_launch starts a "video" container (camera 0's
// capture, image metadata, render and streaming server, and the simulator with auto_start) and
// a "links" container (the "/gimbal" turret link) in a DDS domain of the test's own. The
// simulation must come on, the capture stop, and an RTSP client on 127.0.0.1 must see the
// simulated colour bars in their cyclic order.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../../stand_ins/ros2/rclcpp/test/dds_domain.hpp"
#include "payload_launch/testing/LaunchedSystem.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_srvs/srv/trigger.hpp"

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

// One decoded grey row of the stream's middle line, empty when no frame came in time.
std::vector<uint8_t> grabRow(const std::string& url, int& width) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      ("rtspsrc location=" + url + " protocols=tcp latency=0 ! rtph264depay ! h264parse ! avdec_h264 "
       "! videoconvert ! video/x-raw,format=GRAY8 ! appsink name=sink max-buffers=2 drop=true sync=false")
          .c_str(),
      &error);
  if (!pipeline) return {};
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<uint8_t> row;
  // A few frames in, past the decoder's start.
  for (int i = 0; i < 10 && row.empty(); ++i) {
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
        const int stride = static_cast<int>(map.size / static_cast<size_t>(h));
        // Row 16: inside the first 32-pixel band of the checkerboard.
        row.assign(map.data + 16 * stride, map.data + 16 * stride + w);
        width = w;
        gst_buffer_unmap(buffer, &map);
      }
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return row;
}

TEST(SimulatorDeployment, TakesOverTheCameraAndStreamsTheBars) {
  const char* launcher = std::getenv("PAYLOAD_LAUNCH");
  const char* container = std::getenv("COMPONENT_CONTAINER");
  const char* deploy = std::getenv("DEPLOY_DIR");
  ASSERT_TRUE(launcher && container && deploy);
  payload_test::claim_dds_domain();
  char tmp[] = "/tmp/gimbal_simu_deployXXXXXX";
  ASSERT_NE(::mkdtemp(tmp), nullptr);
  const fs::path dir = tmp;
  fs::copy(fs::path(deploy) / "systemConfig", dir / "systemConfig", fs::copy_options::recursive);
  fs::copy(fs::path(deploy) / "config", dir / "config", fs::copy_options::recursive);
  const int port = freeTcpPort();
  std::ofstream(dir / "launch.yaml")
      << "launch: {sigint_timeout: 4, sigterm_timeout: 2}\n"
         "processes:\n"
         "  - name: video\n"
         "    executable: " << container << "\n"
         "    executor: multi_threaded\n"
         "    threads: 4\n"
         "    working_directory: " << dir.string() << "\n"
         "    nodes:\n"
         "      - {package: core_capture, plugin: CoreCaptureV4LNode, name: V4lCapture,\n"
         "         namespace: /camera0, use_intra_process_comms: true}\n"
         "      - {package: image_metadata, plugin: ImageMetadataNode, namespace: /camera0}\n"
         "      - {package: render, plugin: RenderNode, namespace: /camera0}\n"
         "      - {package: server_streaming, plugin: StreamServerNode, name: RtspServer,\n"
         "         namespace: /camera0, use_intra_process_comms: true,\n"
         "         parameters: [{port: " << port << "}]}\n"
         "      - {package: gimbal_simu, plugin: gimbal_simu::GimbalSimu, name: GimbalSimu,\n"
         "         namespace: /lumaTide,\n"
         "         parameters: [{auto_start: true, auto_start_delay_ms: 500,\n"
         "                       lrf.injection_udp_enabled: false,\n"
         "                       camera0.width: 640, camera0.height: 480}]}\n"
         "  - name: links\n"
         "    executable: " << container << "\n"
         "    working_directory: " << dir.string() << "\n"
         "    nodes:\n"
         "      - {package: core_network_tourelle, plugin: CommunicationNode, name: NetworkLayer,\n"
         "         namespace: /gimbal,\n"
         "         parameters: [{transport_mode: udp, address: \"127.0.0.1\", port: 0}]}\n";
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
          auto future = status->async_send_request(std::make_shared<std_srvs::srv::Trigger::Request>()).share();
          const auto end = std::chrono::steady_clock::now() + 2s;
          while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
            executor.spin_some(10ms);
          }
          if (future.wait_for(0s) != std::future_status::ready) return false;
          answer = future.get()->message;
          return answer == "enabled";
        },
        40s))
        << answer << "\n" << launched.output();
    executor.remove_node(probe);
  }
  rclcpp::shutdown();
  EXPECT_TRUE(waitUntil([&] { return launched.has("simulation provider '/gimbal/set_simulation_mode': "
                                                  "NetworkLayer simulation enable requested"); },
                        20s))
      << launched.output();
  EXPECT_TRUE(waitUntil([&] { return launched.has("capture provider '/camera0/start_stop_capture': capture stopped"); },
                        20s))
      << launched.output();

  gst_init(nullptr, nullptr);
  int width = 0;
  std::vector<uint8_t> row;
  waitUntil(
      [&] {
        row = grabRow("rtsp://127.0.0.1:" + std::to_string(port) + "/video", width);
        return !row.empty();
      },
      40s);
  ASSERT_EQ(width, 640) << launched.output();
  // The eight bar levels (the darker checkerboard cells are 14 lower) in their cyclic order at
  // some scroll position, a multiple of 8 pixels: the best of all positions fits closely, and
  // far better than the bars in reverse order would.
  constexpr std::array<int, 8> kLevels{235, 210, 170, 145, 106, 81, 41, 16};
  const auto misfit = [&](int d, bool reversed) {
    double sum = 0;
    int n = 0;
    for (int x = 0; x < width; ++x) {
      const int b = static_cast<int>((((d + x) % width) * 8) / width);
      if (((d + x) % width) % (width / 8) < 4 || ((d + x) % width) % (width / 8) > width / 8 - 5) continue;
      const int level = kLevels[reversed ? 7 - b : b];
      const int v = row[x];
      sum += std::min(std::abs(v - level), std::abs(v - (level - 14)));
      ++n;
    }
    return sum / n;
  };
  double best = std::numeric_limits<double>::max();
  double best_reversed = std::numeric_limits<double>::max();
  for (int d = 0; d < width; d += 8) {
    best = std::min(best, misfit(d, false));
    best_reversed = std::min(best_reversed, misfit(d, true));
  }
  EXPECT_LT(best, 12.0);
  EXPECT_GT(best_reversed, 3 * best);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
