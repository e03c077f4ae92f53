// The video road as deployed: payload_launch starts a component container from a copy of the
// deployment's configuration with camera 0's capture (its test card: no camera here), image
// metadata node, render node and streaming server, and a probe that resolves every id on
// "/camera0/render/image". An RTSP client on loopback must decode frames; SIGINT must stop
// everything cleanly.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "payload_launch/testing/LaunchedSystem.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using payload_launch::testing::containerProcess;
using payload_launch::testing::LaunchedSystem;
using payload_launch::testing::makeRunDir;
using payload_launch::testing::waitUntil;

// A TCP port of the loopback that was free a moment ago.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// The last "probe ... render ids=N resolved=M" line's counts.
bool lastProbeCounts(const std::string& output, uint64_t& ids, uint64_t& resolved) {
  static const std::regex line("probe /camera0 render ids=([0-9]+) resolved=([0-9]+)");
  bool found = false;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
       it != std::sregex_iterator(); ++it) {
    ids = std::stoull((*it)[1]);
    resolved = std::stoull((*it)[2]);
    found = true;
  }
  return found;
}

// The last "probe ... inset considered=N with_inset=M" line's counts.
bool lastInsetCounts(const std::string& output, uint64_t& considered, uint64_t& withInset) {
  static const std::regex line("probe /camera0 inset considered=([0-9]+) with_inset=([0-9]+)");
  bool found = false;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
       it != std::sregex_iterator(); ++it) {
    considered = std::stoull((*it)[1]);
    withInset = std::stoull((*it)[2]);
    found = true;
  }
  return found;
}

TEST(RenderContainer, TestCardStreamsThroughTheRenderNodeAndEveryIdResolves) {
  const char* launcher = std::getenv("PAYLOAD_LAUNCH");
  const char* container = std::getenv("COMPONENT_CONTAINER");
  const char* deploy = std::getenv("DEPLOY_DIR");
  const char* prefixes = std::getenv("AMENT_PREFIX_PATH");
  const char* plugins = std::getenv("GST_PLUGIN_PATH");
  ASSERT_TRUE(launcher && container && deploy && prefixes);
  const std::string dir = makeRunDir("render_container_");
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(
      std::system(("cp -r '" + std::string(deploy) + "/systemConfig' '" + dir + "/'").c_str()), 0);
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  std::ofstream(dir + "/launch.yaml")
      << containerProcess("video", container, dir,
                          "    executor: multi_threaded\n"
                          "    environment: {AMENT_PREFIX_PATH: \"" +
                              std::string(prefixes) + "\", GST_PLUGIN_PATH: \"" +
                              (plugins ? plugins : "") + "\"}\n")
      << "      - {package: core_capture, plugin: CoreCaptureV4LNode, name: V4lCapture, namespace: "
         "/camera0,\n"
         "         use_intra_process_comms: true,\n"
         "         parameters: [{device_path: /dev/render_container_test_no_camera,\n"
         "                       mire_fallback_format: 640x360/30}]}\n"
         "      - {package: image_metadata, plugin: ImageMetadataNode, namespace: /camera0}\n"
         "      - {package: render, plugin: RenderNode, namespace: /camera0}\n"
         "      - {package: server_streaming, plugin: StreamServerNode, name: RtspServer, "
         "namespace: /camera0,\n"
         "         use_intra_process_comms: true, parameters: [{port: "
      << port
      << "}]}\n"
         "      - {package: render_test_components, plugin: render_test::RenderedPictureProbe, "
         "namespace: /camera0}\n";
  LaunchedSystem launched(launcher, dir + "/launch.yaml", dir + "/out.txt");
  ASSERT_TRUE(launched.started());

  uint64_t ids = 0;
  uint64_t resolved = 0;
  const bool flowing = waitUntil(
      [&] { return lastProbeCounts(launched.output(), ids, resolved) && ids >= 30; }, 30s);
  EXPECT_TRUE(flowing) << launched.output();
  EXPECT_EQ(resolved, ids) << launched.output();

  {
    streaming_test::Receiver client(
        "rtspsrc location=rtsp://127.0.0.1:" + std::to_string(port) +
        "/video latency=0 protocols=tcp name=src "
        " capsfilter name=branch_video caps=\"application/x-rtp,media=video\" ! rtph264depay ! "
        "h264parse ! "
        "avdec_h264 ! appsink name=video sync=false "
        " capsfilter name=branch_klv caps=\"application/x-rtp,payload=(int)97\" ! fakesink "
        " capsfilter name=branch_audio caps=\"application/x-rtp,payload=(int)98\" ! fakesink");
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.waitFor({"video"}, 10, 30s)) << client.error() << launched.output();
  }
  ASSERT_TRUE(lastProbeCounts(launched.output(), ids, resolved));
  EXPECT_EQ(resolved, ids);

  int status = -1;
  const bool ended = launched.interrupt(15s, status);
  EXPECT_TRUE(ended) << launched.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << launched.output();
  EXPECT_EQ(launched.sanitizerReport(), "") << launched.output();
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Camera 1 inset into camera 0's rendered pictures, as deployed: camera 1's capture feeds camera
// 0's render node as its second input, camera 0's algorithm manager runs PipHintAlgo (the
// deployment also starts the detector, which this test leaves out) and the render node runs the
// deployment's plugin order. With no camera here both captures send their test cards, which no
// algorithm runs on: camera 0's card goes out without the inset and at its own pace (the render
// learns at once that no hint will come for it). The inset itself is drawn in the render node's
// own tests.
TEST(RenderContainer, CameraZerosTestCardGetsNoInsetAndKeepsItsPace) {
  const char* launcher = std::getenv("PAYLOAD_LAUNCH");
  const char* container = std::getenv("COMPONENT_CONTAINER");
  const char* deploy = std::getenv("DEPLOY_DIR");
  const char* prefixes = std::getenv("AMENT_PREFIX_PATH");
  ASSERT_TRUE(launcher && container && deploy && prefixes);
  const std::string dir = makeRunDir("render_container_");
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(
      std::system(("cp -r '" + std::string(deploy) + "/systemConfig' '" + dir + "/'").c_str()), 0);
  std::ofstream(dir + "/systemConfig/local/camera0_AlgoManager.json")
      << R"({"image_topic_in": "/camera0/image_metadata/image", "startup_algo_class_names": ["PipHintAlgo"]})";
  std::ofstream(dir + "/launch.yaml")
      << containerProcess("video", container, dir,
                          "    executor: multi_threaded\n"
                          "    environment: {AMENT_PREFIX_PATH: \"" +
                              std::string(prefixes) + "\"}\n")
      << "      - {package: core_capture, plugin: CoreCaptureV4LNode, name: V4lCapture, namespace: "
         "/camera0,\n"
         "         use_intra_process_comms: true,\n"
         "         parameters: [{device_path: /dev/render_container_test_no_camera,\n"
         "                       mire_fallback_format: 640x360/30}]}\n"
         "      - {package: core_capture, plugin: CoreCaptureV4LNode, name: V4lCapture, namespace: "
         "/camera1,\n"
         "         use_intra_process_comms: true,\n"
         "         parameters: [{device_path: /dev/render_container_test_no_camera_1,\n"
         "                       mire_fallback_format: 640x360/30}]}\n"
         "      - {package: image_metadata, plugin: ImageMetadataNode, namespace: /camera0}\n"
         "      - {package: algomanager, plugin: AlgoManagerNode, name: AlgoManager, namespace: "
         "/camera0}\n"
         "      - {package: render, plugin: RenderNode, namespace: /camera0}\n"
         "      - {package: render_test_components, plugin: render_test::RenderedPictureProbe, "
         "namespace: /camera0}\n";
  LaunchedSystem launched(launcher, dir + "/launch.yaml", dir + "/out.txt");
  ASSERT_TRUE(launched.started());

  uint64_t considered = 0;
  uint64_t withInset = 0;
  const bool counted = waitUntil(
      [&] { return lastInsetCounts(launched.output(), considered, withInset) && considered >= 60; },
      40s);
  EXPECT_TRUE(counted) << launched.output();
  std::printf("output pictures after the first second: %llu, with the inset: %llu\n",
              static_cast<unsigned long long>(considered),
              static_cast<unsigned long long>(withInset));
  EXPECT_EQ(withInset, 0u) << "with inset " << withInset << " of " << considered << "\n"
                           << launched.output();

  int status = -1;
  const bool ended = launched.interrupt(15s, status);
  EXPECT_TRUE(ended) << launched.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << launched.output();
  EXPECT_EQ(launched.sanitizerReport(), "") << launched.output();
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
