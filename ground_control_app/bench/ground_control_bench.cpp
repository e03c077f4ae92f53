// Ground control command latency over DDS, beside a plain request/answer echo in the same run.
//
// 1. onArray on a 64-entry array, in this process.
// 2. payload_console in a process of its own; this process plays the station (publishes item
//    0x20 for camera 0 on "/ground_app/input") and camera 0's recorder (Trigger services that
//    answer at once). A command costs two round trips: the command and its device value, and the
//    recorder's request and answer. Timed from the publish to "recordingCamMask" on
//    "/ground_app/status".
// 3. Interleaved with it, a Trigger request answered by a third process (a copy of this program):
//    one plain round trip.
//
//   ground_control_bench [iterations]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../stand_ins/ros2/rclcpp/test/dds_domain.hpp"
#include "BenchFigures.hpp"
#include "ground_control_app/GroundControlApp.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "std_srvs/srv/trigger.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;
using rcl_interfaces::msg::ParameterType;
using Trigger = std_srvs::srv::Trigger;

namespace {

using gc_bench::Figures;
using gc_bench::figures;
using gc_bench::print;

// Values start out as integers. A caller that needs another type overwrites value.type and the
// matching field afterwards, as command() does for "recording".
DeviceMessage entry(uint32_t device, uint32_t item, const std::string& key, int64_t v) {
  DeviceMessage m;
  m.device_id = device;
  m.message_id = item;
  m.key = key;
  m.value.type = ParameterType::PARAMETER_INTEGER;
  m.value.integer_value = v;
  return m;
}

// argv[0] has to be a path, because execv does not search PATH. The child asks for SIGKILL on its
// parent's death, so an aborted run leaves no process behind, and _exit(126) ends a failed exec
// without running the parent's exit handlers in the child.
pid_t spawn(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The pointers borrow the strings of argv, which stay alive until execv replaces the image.
    // The closing nullptr is how execv finds the end of the list.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(126);
  }
  return pid;
}

// Asks first and forces later: SIGINT, then up to 100 polls 50 ms apart (about 5 s), then SIGKILL.
// Both ways out go through waitpid, so the child is reaped and leaves no zombie.
void stop(pid_t pid) {
  ::kill(pid, SIGINT);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The body of the third process, reached through "--echo". The 50 ms limit on spin_once lets the
// loop look at rclcpp::ok() again even when no request arrives.
int runEcho() {
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("bench_echo");
  auto service = node->create_service<Trigger>(
      "/bench_echo",
      [](Trigger::Request::SharedPtr, Trigger::Response::SharedPtr rs) { rs->success = true; });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  while (rclcpp::ok()) executor.spin_once(50ms);
  rclcpp::shutdown();
  return 0;
}

// onArray alone: 64 entries in 8 groups of device 128 (items with no handler) and device 144.
void benchOnArray() {
  GroundControlApp::Seams seams;
  // Answers with a failure at once, so this instance starts no host command through the seam while
  // it is being timed.
  seams.commandRunner = [](const std::vector<std::string>&) {
    return platform::OperationResult{false, "bench"};
  };
  rclcpp::NodeOptions options;
  options.parameter_overrides({rclcpp::Parameter("topic_changes_in", "/bench/unused_in"),
                               rclcpp::Parameter("dvmsg_topic_out", "/bench/unused_out")});
  auto app = std::make_shared<GroundControlApp>(options, seams);
  DeviceMessageArray array;
  // The parity of i picks both the device and the parity of the item: i = 9 gives device 128, item
  // 0x51, and i = 10 gives device 144, item 0x52. That makes eight device/item pairs of eight
  // entries each, with neighbours always in different pairs.
  for (int i = 0; i < 64; ++i) {
    array.messages.push_back(
        entry(i % 2 ? 128 : 144, 0x50 + (i % 8), "key" + std::to_string(i), i));
  }
  std::vector<double> us;
  // onArray is called directly on this thread, without an executor or DDS in between. The elapsed
  // time is computed before push_back stores it, so growth of the vector is not in the sample.
  for (int i = 0; i < 20000; ++i) {
    const auto t0 = Clock::now();
    app->onArray(array);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const Figures f = figures(us);
  print("onArray, 64 entries", f);
  std::printf("  target: under 20 us -> %s\n\n", f.p50 < 20.0 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before anything else, so that the echo copy makes no directory and starts no children
  // of its own.
  if (argc > 1 && std::string(argv[1]) == "--echo") return runEcho();
  // atoi gives 0 for text that is not a number, and the lower bound turns that into 10 iterations.
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  const int domain = payload_test::claim_dds_domain();
  // mkdtemp writes the final name over the X characters, which is why this is a writable array and
  // not a pointer to a literal.
  char dirTemplate[] = "/tmp/ground_control_bench_XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string dir = dirTemplate;
  // payload_console reads the network every 10 s: an nmcli that answers at once, so that the
  // host is never asked and the read costs the same everywhere.
  ::mkdir((dir + "/bin").c_str(), 0755);
  // The temporary stream closes at the end of this statement, so the script is complete before
  // chmod gives it the execute bit that a newly created file lacks.
  std::ofstream(dir + "/bin/nmcli") << "#!/bin/sh\nexit 1\n";
  ::chmod((dir + "/bin/nmcli").c_str(), 0755);
  // The children inherit this working directory, so files they write under relative paths land in
  // the directory removed at the end.
  if (::chdir(dir.c_str()) != 0) return 1;

  rclcpp::init(0, nullptr);
  std::printf("ground_control_bench: DDS domain %d, %d iterations\n\n", domain, iterations);
  benchOnArray();

  char self[4096] = {0};
  // readlink adds no terminator. The zeroed buffer and the size less one guarantee that a zero
  // byte follows the path.
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  // Copied into a string because setenv may invalidate what getenv returned. The new PATH must be
  // set before the spawns, as the children take over the environment at that point.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (dir + "/bin:" + path).c_str(), 1);
  const pid_t console = spawn({PAYLOAD_CONSOLE_PATH});
  const pid_t echo = spawn({self, "--echo"});

  auto node = std::make_shared<rclcpp::Node>("bench_station");
  auto start = node->create_service<Trigger>(
      "/camera0/start_recording",
      [](Trigger::Request::SharedPtr, Trigger::Response::SharedPtr rs) { rs->success = true; });
  auto stopService = node->create_service<Trigger>(
      "/camera0/stop_recording",
      [](Trigger::Request::SharedPtr, Trigger::Response::SharedPtr rs) { rs->success = true; });
  auto input =
      node->create_publisher<DeviceMessageArray>("/ground_app/input", rclcpp::QoS(10).reliable());
  std::mutex mutex;
  std::condition_variable cv;
  // The spinner thread writes masks and lastMask and the main thread reads them, both under the
  // mutex. The initial -1 equals neither of the masks that command() waits for.
  uint64_t masks = 0;
  int64_t lastMask = -1;
  auto status = node->create_subscription<DeviceMessageArray>(
      "/ground_app/status", rclcpp::QoS(100).reliable(), [&](const DeviceMessageArray& a) {
        for (const auto& m : a.messages) {
          if (m.key != "recordingCamMask") continue;
          {
            std::lock_guard<std::mutex> lock(mutex);
            lastMask = m.value.integer_value;
            ++masks;
          }
          cv.notify_all();
        }
      });
  auto echoClient = node->create_client<Trigger>("/bench_echo");
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  // This one thread runs the recorder's services, the status callback and the echo client's
  // answers, which leaves the main thread free to block in command() and roundTrip().
  std::thread spinner([&executor] { executor.spin(); });

  const auto ready = Clock::now() + 30s;
  while (Clock::now() < ready &&
         (input->get_subscription_count() == 0 || status->get_publisher_count() == 0 ||
          !echoClient->service_is_ready())) {
    std::this_thread::sleep_for(20ms);
  }
  int code = 0;
  // A timeout only sets the code. The measuring loop and the report are then skipped, while the
  // children are still stopped and the directory is still removed.
  if (Clock::now() >= ready) {
    std::fprintf(stderr, "ground_control_bench: payload_console or the echo did not come up\n");
    code = 1;
  }

  // Returns microseconds, or -1 after 3 s without the expected mask. The count taken before the
  // publish rules out earlier messages, and the value check rules out a mask that does not reflect
  // this command: on waits for 1, off for 0.
  const auto command = [&](bool on) -> double {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = masks;
    }
    DeviceMessageArray group;
    group.messages.push_back(entry(128, 0x20, "targetcammask", 1));
    DeviceMessage recording = entry(128, 0x20, "recording", 0);
    recording.value.type = ParameterType::PARAMETER_BOOL;
    recording.value.bool_value = on;
    group.messages.push_back(recording);
    const auto t0 = Clock::now();
    input->publish(group);
    // Locking after the publish loses nothing: if the answer is already in, masks has grown and
    // the predicate holds at once.
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, 3s, [&] { return masks > seen && lastMask == (on ? 1 : 0); })) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  // Like command(), it reads the clock after the main thread has woken, so both figures carry the
  // same kind of wake-up cost.
  const auto roundTrip = [&]() -> double {
    std::promise<void> done;
    auto future = done.get_future();
    const auto t0 = Clock::now();
    echoClient->async_send_request(
        std::make_shared<Trigger::Request>(),
        [&done](rclcpp::Client<Trigger>::SharedFuture) { done.set_value(); });
    if (future.wait_for(3s) != std::future_status::ready) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };

  std::vector<double> commandUs;
  std::vector<double> echoUs;
  int lost = 0;
  // Twenty iterations are added for the warm-up. Even ones start a recording and odd ones stop it,
  // so each command asks for the opposite of the one before.
  for (int i = 0; code == 0 && i < iterations + 20; ++i) {
    const double e = roundTrip();
    const double c = command(i % 2 == 0);
    // One failure drops both samples, which keeps the two vectors equal in length. An iteration
    // counts as lost once even if both parts failed, and warm-up iterations count too.
    if (e < 0 || c < 0) {
      ++lost;
      continue;
    }
    if (i < 20) continue;  // warm-up: discovery of the recorder's services, first allocations
    echoUs.push_back(e);
    commandUs.push_back(c);
    std::this_thread::sleep_for(2ms);
  }
  if (code == 0 && !commandUs.empty()) {
    const Figures cf = figures(commandUs);
    const Figures ef = figures(echoUs);
    print("item 0x20 to recordingCamMask (2 round trips)", cf);
    print("plain request/answer echo (1 round trip)", ef);
    // Two round trips against one would give about 2.0, so the target leaves half a round trip for
    // the node's own work: an echo of 200 us allows a command of 500 us.
    std::printf("  p50 ratio command/echo: %.2f (target <= 2.5) -> %s\n", cf.p50 / ef.p50,
                cf.p50 <= 2.5 * ef.p50 ? "met" : "MISSED");
    std::printf("  p99 of the command: %.1f ms (target < 20 ms) -> %s\n", cf.p99 / 1000.0,
                cf.p99 < 20000.0 ? "met" : "MISSED");
    std::printf("  lost: %d\n", lost);
  }
  // The spinner uses the executor and its callbacks use locals of main, so it is joined before any
  // of them goes away.
  executor.cancel();
  spinner.join();
  stop(console);
  stop(echo);
  rclcpp::shutdown();
  // Comes after both stop() calls, because the children have this directory as their working
  // directory.
  std::system(("rm -rf '" + dir + "'").c_str());
  return code;
}
