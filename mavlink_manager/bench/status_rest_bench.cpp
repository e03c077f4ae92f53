// The manager's status path at rest, before and after hostile message intervals, in the
// deployed layout (transport and manager containers over DDS, the manager's deployed
// configuration): the manager process's share of one core while a node-mavlink ground station
// only sends heartbeats, then again after it asked for an interval of 5e12 us, one of +infinity
// and a CAMERA_CAPTURE_STATUS frequency of 1e-9 Hz. Runs in a private network namespace, like
// the system test.
//   mavlink_status_rest_bench [seconds per window, default 10]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "deployed_layout.hpp"
#include "payload_launch/testing/LaunchedSystem.hpp"
#include "private_netns.hpp"
#include "process_cpu.hpp"

using namespace mavlink_test_netns;
using payload_launch::testing::LaunchedSystem;
using payload_launch::testing::readFile;

namespace {
constexpr char kHost[] = "10.200.0.1";
constexpr int kPort = 14555;

// Share of one core the process used while the peer's output goes from `from` to `to`; -1 when
// a marker did not come.
double shareBetween(pid_t pid, const std::string& output, const char* from, const char* to,
                    int seconds) {
  if (!mavlink_bench::waitFor(output, from, std::chrono::seconds(60))) {
    return -1;
  }
  const double before = mavlink_bench::cpuSeconds(pid);
  const auto start = std::chrono::steady_clock::now();
  if (!mavlink_bench::waitFor(output, to, std::chrono::seconds(seconds + 30))) {
    return -1;
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (mavlink_bench::cpuSeconds(pid) - before) / wall;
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
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  char tmpl[] = "/tmp/mavlink_rest_XXXXXX";
  if (!::mkdtemp(tmpl)) {
    return 1;
  }
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/systemConfig/local");
  std::filesystem::copy_file(PAYLOAD_DEPLOY_DIR "/systemConfig/local/root_mavlink_manager.json",
                             dir + "/systemConfig/local/root_mavlink_manager.json");
  const std::string launch = mavlink_test_layout::writeTwoContainerLaunch(
      dir, PAYLOAD_COMPONENT_CONTAINER, kPort,
      "{package: mavlink_manager, plugin: mavlink_manager::MavlinkManagerNode, "
      "name: mavlink_manager, namespace: /}");
  int result = 1;
  {
    LaunchedSystem launched(PAYLOAD_LAUNCH_PROGRAM, launch, dir + "/out.txt");
    const std::string peerOut = dir + "/peer.txt";
    int status = -1;
    std::thread peer([&] {
      status = runWithOutput(
          {"node", PAYLOAD_PEER_DIR "/hostile_interval.js", "--bind", std::string(kHost) + ":0",
           "--payload", std::string(kHost) + ":" + std::to_string(kPort), "--seconds",
           std::to_string(seconds)},
          peerOut, std::chrono::seconds(120 + 2 * seconds));
    });
    double rest = -1;
    double hostile = -1;
    if (mavlink_bench::waitFor(peerOut, "REST", std::chrono::seconds(60))) {
      const pid_t pid = mavlink_bench::processWithLibrary("libmavlink_gateway");
      if (pid) {
        rest = shareBetween(pid, peerOut, "REST", "RESTED", seconds);
        hostile = shareBetween(pid, peerOut, "HOSTILE", "DONE", seconds);
      }
    }
    peer.join();
    int launchStatus = 0;
    launched.interrupt(std::chrono::seconds(15), launchStatus);
    std::printf("%s", readFile(peerOut).c_str());
    if (rest >= 0 && hostile >= 0 && status == 0) {
      std::printf("manager process at rest: %.2f %% of one core\n", rest * 100);
      std::printf("manager process after the hostile intervals: %.2f %% of one core\n",
                  hostile * 100);
      std::printf("after / before: %.2f (target at most 1.5)\n", rest > 0 ? hostile / rest : 0.0);
      result = 0;
    } else {
      std::fprintf(stderr, "the run did not complete\n%s\n", launched.output().c_str());
    }
  }
  std::filesystem::remove_all(dir);
  return result;
}
