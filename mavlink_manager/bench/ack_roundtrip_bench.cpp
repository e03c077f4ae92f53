// COMMAND_LONG round trips from a node-mavlink ground station over UDP: through the transport
// and the manager to the ACK, beside the same trip through the transport and an echo component
// (the reference path), each in the deployed layout (two containers talking over DDS). Runs in
// a private network namespace with a tap interface, like the system test.
//   mavlink_ack_roundtrip_bench [round trips per path, default 2000]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "deployed_layout.hpp"
#include "payload_launch/testing/LaunchedSystem.hpp"
#include "private_netns.hpp"

using namespace mavlink_test_netns;
using payload_launch::testing::LaunchedSystem;
using payload_launch::testing::readFile;

namespace {
constexpr char kHost[] = "10.200.0.1";
constexpr int kPort = 14555;

struct Figures {
  bool ok = false;
  double p50 = 0;
  double p99 = 0;
};

Figures measure(const std::string& dir, const std::string& secondProcessNode, bool echo, int n) {
  const std::string launch = mavlink_test_layout::writeTwoContainerLaunch(
      dir, PAYLOAD_COMPONENT_CONTAINER, kPort, secondProcessNode);
  LaunchedSystem launched(PAYLOAD_LAUNCH_PROGRAM, launch, dir + "/out.txt");
  const std::string peerOut = dir + "/peer.txt";
  std::vector<std::string> args{"node",          PAYLOAD_PEER_DIR "/e2e_check.js",
                                "--bind",        std::string(kHost) + ":0",
                                "--payload",     std::string(kHost) + ":" + std::to_string(kPort),
                                "--round-trips", std::to_string(n)};
  if (echo) {
    args.push_back("--echo");
  }
  const int status =
      runWithOutput(args, peerOut, std::chrono::seconds(60) + n * std::chrono::milliseconds(1));
  int launchStatus = 0;
  launched.interrupt(std::chrono::seconds(15), launchStatus);
  const std::string text = readFile(peerOut);
  std::printf("%s", text.c_str());
  Figures f;
  std::smatch m;
  if (std::regex_search(text, m, std::regex("p50 ([0-9.]+) us, p99 ([0-9.]+) us"))) {
    f.ok = status == 0;
    f.p50 = std::stod(m[1]);
    f.p99 = std::stod(m[2]);
  }
  return f;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string failed =
      enterNamespaceWithInterface(argc, argv, "mav0", std::string(kHost) + "/24");
  if (!failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  ::setenv("AMENT_PREFIX_PATH", PAYLOAD_PREFIX_DIR, 1);
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  char tmpl[] = "/tmp/mavlink_rtt_XXXXXX";
  if (!::mkdtemp(tmpl)) {
    return 1;
  }
  const std::string dir = tmpl;
  std::printf("transport + echo component (reference):\n");
  const Figures echo =
      measure(dir, "{package: mavlink_transport_test, plugin: mavlink_transport_test::MavlinkEcho}",
              true, n);
  std::printf("transport + manager (COMMAND_LONG 511 to its ACK):\n");
  const Figures ack = measure(dir,
                              "{package: mavlink_manager, plugin: "
                              "mavlink_manager::MavlinkManagerNode, name: mavlink_manager}",
                              false, n);
  std::filesystem::remove_all(dir);
  if (!echo.ok || !ack.ok) {
    std::fprintf(stderr, "a path did not answer every round trip\n");
    return 1;
  }
  std::printf("manager/echo: p50 %.2f (target at most 1.20), p99 %.2f\n", ack.p50 / echo.p50,
              ack.p99 / echo.p99);
  return 0;
}
