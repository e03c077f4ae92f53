// Coordinator costs on one core: COMMAND_LONG in to its finished ACK out, a status tick with
// the default publications while each camera's snapshot folder holds 10 000 pictures, and a
// ground station's request for every one of those pictures (its cost on the executor and the
// rate at which the announcements then go out).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mavlink_manager/mavlink_coordinator.hpp"

using namespace mavlink_manager;
using Clock = std::chrono::steady_clock;

namespace {
MavlinkConfig config() {
  MavlinkConfig c;
  c.autopilotSystemId = 1;
  c.autopilotComponentId = 1;
  return c;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()))];
}
}  // namespace

int main(int argc, char** argv) {
  const int commands = argc > 1 ? std::atoi(argv[1]) : 1000000;
  size_t sent = 0;
  size_t announced = 0;
  MavlinkCoordinator::Callbacks callbacks;
  callbacks.publishDevice = [](const device_linker::msg::DeviceMessageArray&) { return true; };
  callbacks.publishMavlink = [&sent, &announced](const mavlink_message_t& m) {
    ++sent;
    announced += m.msgid == 263;
  };
  MavlinkCoordinator coordinator(config(), callbacks, std::make_shared<VideoEndpointRegistry>(),
                                 std::make_shared<CameraStatusRegistry>(),
                                 std::make_shared<DebugLogs>());
  coordinator.start();

  // SET_MESSAGE_INTERVAL of an existing publisher: target test, dispatch, the dispatcher's
  // lock, the ACK packed, stamped and handed over.
  mavlink_message_t command{};
  mavlink_msg_command_long_pack(255, 190, 0, &command, 1, 0, 511, 0, 281, 200000, 0, 0, 0, 0, 0);
  for (int i = 0; i < 10000; ++i) {
    coordinator.handleMavlinkMessage(command);
  }
  sent = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < commands; ++i) {
    coordinator.handleMavlinkMessage(command);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "COMMAND_LONG -> COMMAND_ACK: %zu ACKs, %.0f commands/s (target 200000, ratio %.2f), "
      "%.2f us each\n",
      sent, commands / seconds, commands / seconds / 200000.0, seconds * 1e6 / commands);

  // Status ticks with 10 000 pictures per camera.
  char tmpl[] = "/tmp/mavlink_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) {
    return 1;
  }
  const std::string dir = tmpl;
  for (int i = 0; i < 10000; ++i) {
    std::ofstream(dir + "/snap_" + std::to_string(i) + ".jpg");
  }
  ::sleep(3);  // a folder that was not written for a while, as a snapshot folder usually is
  coordinator.setCameraImageStorageBasePath(100, dir + "/snap_");
  coordinator.setCameraImageStorageBasePath(101, dir + "/snap_");
  // Ticks as the node's timer runs them, for `seconds`; with `addEveryMs` a new picture appears
  // that often (so the folder is listed again once a second).
  const auto run = [&](const char* what, int seconds, int addEveryMs) {
    std::vector<double> ticks;
    int added = 0;
    const auto start = Clock::now();
    auto nextAdd = start;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
      if (addEveryMs > 0 && Clock::now() >= nextAdd) {
        std::ofstream(dir + "/snap_new_" + std::to_string(added++) + ".jpg");
        nextAdd += std::chrono::milliseconds(addEveryMs);
      }
      const uint32_t now = coordinator.nowMs();
      const auto a = Clock::now();
      coordinator.publishPeriodic(now);
      ticks.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      const auto due = coordinator.nextWakeMs(now);
      const uint32_t wait = due ? std::clamp<uint32_t>(*due - now, 1, 1000) : 50;
      ::usleep(wait * 1000);
    }
    double mean = 0;
    for (double t : ticks) {
      mean += t;
    }
    mean /= static_cast<double>(ticks.size());
    const double max = *std::max_element(ticks.begin(), ticks.end());
    std::printf(
        "status tick, default publications, 2 x 10000 pictures, %s: %zu ticks, mean "
        "%.1f us, p50 %.1f us, p99 %.1f us, max %.1f us (target under 1000 us: mean ratio %.3f, "
        "max ratio %.2f)\n",
        what, ticks.size(), mean, percentile(ticks, 50), percentile(ticks, 99), max, mean / 1000.0,
        max / 1000.0);
  };
  run("folder unchanged", 5, 0);
  run("a new picture every 500 ms", 5, 500);
  const auto c0 = Clock::now();
  const int32_t counted = CameraComponent::countCapturedImagesForBasePath(dir + "/snap_");
  const double listingUs = std::chrono::duration<double, std::micro>(Clock::now() - c0).count();
  std::printf("one folder count (%d pictures): %.1f us (done at most once a second per camera)\n",
              counted, listingUs);

  // MAV_CMD_REQUEST_MESSAGE of CAMERA_IMAGE_CAPTURED for every picture of both cameras, then the
  // announcements for 2 s of ticks.
  mavlink_message_t all{};
  mavlink_msg_command_long_pack(255, 190, 0, &all, 1, 0, 512, 0, 263, -1, 0, 0, 0, 0, 0);
  std::vector<double> requests;
  for (int i = 0; i < 8; ++i) {
    const auto a = Clock::now();
    coordinator.handleMavlinkMessage(all);
    requests.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  std::printf(
      "REQUEST_MESSAGE 263, every picture of both cameras: median %.1f us, max %.1f us "
      "on the executor (one folder listing: %.0f us)\n",
      percentile(requests, 50), *std::max_element(requests.begin(), requests.end()), listingUs);
  announced = 0;
  run("announcing every picture", 2, 0);
  std::printf(
      "CAMERA_IMAGE_CAPTURED while announcing: %.1f a second per camera (target at most "
      "10)\n",
      static_cast<double>(announced) / 2.0 / 2.0);
  std::filesystem::remove_all(dir);
  return 0;
}
