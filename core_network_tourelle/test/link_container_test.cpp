// The turret link end to end with the device linker: payload_launch starts one component
// container holding the "/gimbal" device linker, the "/gimbal" turret link on loopback UDP and an
// operator probe. The test plays the turret: a position status framed over UDP must reach the
// operator as a decoded value, and the operator's command must come back over UDP as a framed
// command bloc. SIGINT then stops the container cleanly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_network_tourelle/KalvoLogicalPayload.hpp"
#include "core_network_tourelle/KalvoTransportFrameCodec.hpp"

#include "payload_launch/testing/LaunchedSystem.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using payload_launch::testing::containerProcess;
using payload_launch::testing::LaunchedSystem;
using payload_launch::testing::makeRunDir;
using payload_launch::testing::waitUntil;

TEST(TurretLinkContainer, StatusInOverUdpAndCommandBackOut) {
  const char* launcher = std::getenv("PAYLOAD_LAUNCH");
  const char* container = std::getenv("COMPONENT_CONTAINER");
  const char* protocol = std::getenv("PROTOCOL_SAMPLE");
  ASSERT_TRUE(launcher && container && protocol);
  const std::string dir = makeRunDir("turret_link_container_");
  ASSERT_FALSE(dir.empty());
  // Port 0: the link binds a free port and logs it.
  std::ofstream(dir + "/launch.yaml")
      << containerProcess("links", container, dir)
      << "      - {package: core_device_linker, plugin: DeviceLinkerNode, namespace: /gimbal,\n"
         "         parameters: [{protocol_files: [\""
      << protocol
      << "\"]}]}\n"
         "      - {package: core_network_tourelle, plugin: CommunicationNode, name: NetworkLayer,\n"
         "         namespace: /gimbal,\n"
         "         parameters: [{transport_mode: udp, address: \"127.0.0.1\", port: 0,\n"
         "                       udp_allowed_peers: [\"127.0.0.1\"]}]}\n"
         "      - {package: turret_link_test_probe, plugin: turret_link_test::OperatorProbe,\n"
         "         namespace: /gimbal}\n";
  LaunchedSystem launched(launcher, dir + "/launch.yaml", dir + "/out.txt");
  ASSERT_TRUE(launched.started());
  const auto output = [&launched] { return launched.output(); };
  const auto has = [&launched](const std::string& text) { return launched.has(text); };

  uint16_t linkPort = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::smatch m;
        const std::string text = output();
        if (!std::regex_search(
                text, m, std::regex("NetworkLayer UDP transport listening on port ([0-9]+)"))) {
          return false;
        }
        linkPort = static_cast<uint16_t>(std::stoi(m[1]));
        return true;
      },
      20s))
      << output();

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  sockaddr_in link = local;
  link.sin_port = htons(linkPort);

  // Position status: PanPos 12.5, TiltPos -3, Temperature 20, Health 0.
  const Bytes status = {0x00, 0x81, 0x00, 0x00, 0x48, 0x41, 0x00, 0x00, 0x40, 0xC0, 20, 0x00, 0x00};
  const Bytes statusFrame = KalvoTransportFrameCodec::buildFrame(
      KalvoFrameVariant::Standard,
      KalvoLogicalPayloadCodec().encode({status}, DevicePayloadMode::Standard), false);
  // MODE 1 and AGT_STATE "ON" of command bloc (0x00, 0x00).
  const Bytes command = {0x00, 0x00, 0x01, 0x4F, 0x4E, 0x00};

  bool heardCommand = false;
  Bytes rx;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto nextStatus = std::chrono::steady_clock::now();
  while (!heardCommand && std::chrono::steady_clock::now() < deadline) {
    if (std::chrono::steady_clock::now() >= nextStatus && !has("operator probe heard change")) {
      ::sendto(fd, statusFrame.data(), statusFrame.size(), 0,
               reinterpret_cast<const sockaddr*>(&link), sizeof(link));
      nextStatus = std::chrono::steady_clock::now() + 200ms;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    uint8_t buf[70000];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) continue;
    rx.insert(rx.end(), buf, buf + n);
    for (const auto& frame : KalvoTransportFrameCodec::parseFramesFromBuffer(rx, false)) {
      const auto mode = frame.variant == KalvoFrameVariant::Extended ? DevicePayloadMode::Extended
                                                                     : DevicePayloadMode::Standard;
      try {
        for (const auto& bloc : KalvoLogicalPayloadCodec().decode(frame.payload, mode)) {
          heardCommand = heardCommand || bloc == command;
        }
      } catch (const KalvoLogicalPayloadDecodeError& e) {
        ADD_FAILURE() << "the link sent a payload that does not decode: " << e.what();
      }
    }
  }
  ::close(fd);
  EXPECT_TRUE(has("operator probe heard change: 0/0x81 PanPos=12.5")) << output();
  EXPECT_TRUE(heardCommand) << output();
  EXPECT_TRUE(has("learned UDP peer 127.0.0.1:")) << output();

  int exitStatus = -1;
  const bool ended = launched.interrupt(15s, exitStatus);
  EXPECT_TRUE(ended) << output();
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << output();
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
