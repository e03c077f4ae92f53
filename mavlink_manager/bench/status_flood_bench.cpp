// Every status publication at the 10 ms floor in the deployed layout (transport and manager
// containers over DDS) for 10 s: the manager process's share of one core, and the frames a
// node-mavlink ground station counted against those the payload published (known from the
// per-component sequence numbers). Runs in a private network namespace, like the system test.
//   mavlink_status_flood_bench [seconds, default 10]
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
#include "process_cpu.hpp"

using namespace mavlink_test_netns;
using mavlink_bench::cpuSeconds;
using mavlink_bench::waitFor;
using payload_launch::testing::LaunchedSystem;
using payload_launch::testing::readFile;

namespace {
constexpr char kHost[] = "10.200.0.1";
constexpr int kPort = 14555;
}  // namespace

int main(int argc, char** argv) {
  const std::string failed =
      enterNamespaceWithInterface(argc, argv, "mav0", std::string(kHost) + "/24");
  if (!failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  ::setenv("AMENT_PREFIX_PATH", PAYLOAD_PREFIX_DIR, 1);
  // atoi gives 0 for text that is not a number, and the lower bound turns that into a one-second
  // run.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  char tmpl[] = "/tmp/mavlink_flood_XXXXXX";
  if (!::mkdtemp(tmpl)) {
    return 1;
  }
  const std::string dir = tmpl;
  const std::string launch = mavlink_test_layout::writeTwoContainerLaunch(
      dir, PAYLOAD_COMPONENT_CONTAINER, kPort,
      "{package: mavlink_manager, plugin: mavlink_manager::MavlinkManagerNode, name: "
      "mavlink_manager}");
  // Stays 1 unless the run completes, so each early failure below falls through to the cleanup
  // with the right exit status.
  int result = 1;
  {
    // Lives in the inner block, so it is destroyed before the directory holding its launch file
    // and output is removed.
    LaunchedSystem launched(PAYLOAD_LAUNCH_PROGRAM, launch, dir + "/out.txt");
    const std::string peerOut = dir + "/peer.txt";
    // Written by the peer thread and read only after join, so it needs no lock.
    int status = -1;
    // The peer needs its own thread because the CPU time is sampled while it runs. Its limit
    // matches the two waits below together: 60 + 40 = 100 s for the default 10 s.
    std::thread peer([&] {
      status = runWithOutput(
          {"node", PAYLOAD_PEER_DIR "/status_flood.js", "--bind", std::string(kHost) + ":0",
           "--payload", std::string(kHost) + ":" + std::to_string(kPort), "--seconds",
           std::to_string(seconds)},
          peerOut, std::chrono::seconds(90 + seconds));
    });
    // Negative means not measured; 0 would be a valid share.
    double share = -1;
    if (waitFor(peerOut, "COUNTING", std::chrono::seconds(60))) {
      // Looked up before the clock starts, so the scan of /proc stays outside the measured
      // interval. 0 means no process was found.
      const pid_t pid = mavlink_bench::processWithLibrary("libmavlink_gateway");
      const double before = pid ? cpuSeconds(pid) : 0;
      const auto start = std::chrono::steady_clock::now();
      if (pid && waitFor(peerOut, "COUNTED", std::chrono::seconds(seconds + 30))) {
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // CPU seconds per elapsed second: 0.62 s used during 10 s gives 0.062, printed as 6.2 %.
        share = (cpuSeconds(pid) - before) / wall;
      }
    }
    // Reached on every path, since destroying a thread that is still joinable would terminate the
    // program.
    peer.join();
    int launchStatus = 0;
    launched.interrupt(std::chrono::seconds(15), launchStatus);
    const std::string text = readFile(peerOut);
    std::printf("%s", text.c_str());
    std::smatch m;
    // Needs all three: a measured share, a peer that exited with 0, and its ratio line. Missing a
    // target does not change the result.
    if (share >= 0 && status == 0 && std::regex_search(text, m, std::regex("ratio ([0-9.]+)"))) {
      std::printf("manager process: %.1f %% of one core (target under 10 %%)\n", share * 100);
      std::printf("frames received / published: %s (target at least 0.99)\n", m[1].str().c_str());
      result = 0;
    } else {
      std::fprintf(stderr, "the run did not complete\n%s\n", launched.output().c_str());
    }
  }
  std::filesystem::remove_all(dir);
  return result;
}
