// beacon_json_bench [rounds] [beacons_per_round]
// Cost of one JSON beacon (BeaconPublisher::buildJson and the datagram to 127.0.0.1) for 8
// video endpoints, 4 ground endpoints and 32 user attributes, beside the bare listxattr and
// getxattr calls that read the same attributes, alternated round by round in one run.
// Target: a beacon costs at most 3 times the bare reads, and under 200 us.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "beacon_publisher/BeaconPublisher.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

node_utility::RuntimeInfoSnapshot makeSnapshot() {
  node_utility::RuntimeInfoSnapshot snapshot;
  snapshot.host.ipv4Address = "192.168.1.20";
  for (int i = 0; i < 8; ++i) {
    node_utility::VideoEndpoint ep;
    ep.name = "camera" + std::to_string(i % 2) + "/RtspServer" + std::to_string(i);
    ep.port = 5004 + 2 * i;
    ep.hasPort = i != 7;
    ep.portText = i != 7 ? std::to_string(ep.port) : "${rtsp_port}";
    ep.protocol = "rtsp";
    ep.transport = i % 2 ? "udp" : "";
    ep.address = "192.168.1.20";
    ep.videoPath = "/video";
    snapshot.videoEndpoints.push_back(ep);
  }
  for (int i = 0; i < 4; ++i) {
    node_utility::GroundEndpoint ep;
    ep.name = "NetworkLayer" + std::to_string(i);
    ep.port = 14550 + i;
    ep.hasPort = true;
    ep.portText = std::to_string(ep.port);
    snapshot.groundEndpoints.push_back(ep);
  }
  return snapshot;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int perRound = argc > 2 ? std::atoi(argv[2]) : 200;

  char dir[] = "/tmp/beacon_json_bench_XXXXXX";
  if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) {
    std::perror("beacon_json_bench: temporary folder");
    return 1;
  }
  const std::string target = std::string(dir) + "/identity";
  std::ofstream(target) << "payload\n";
  for (int i = 0; i < 32; ++i) {
    const std::string name = "user.attribute_" + std::to_string(i);
    const std::string value = "value of attribute " + std::to_string(i);
    if (::setxattr(target.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
      std::perror("beacon_json_bench: setxattr (user attributes needed on /tmp)");
      return 1;
    }
  }

  ::setenv("PAYLOAD_ROS_TRANSPORT", "in_process", 1);
  rclcpp::init(argc, argv);
  auto beacon = std::make_shared<BeaconPublisher>(rclcpp::NodeOptions().parameter_overrides(
      {rclcpp::Parameter("version_xattr_target", target),
       rclcpp::Parameter("udp_destination", "127.0.0.1"), rclcpp::Parameter("ssdp_port", 41902),
       rclcpp::Parameter("announce_interfaces", std::vector<std::string>{})}));
  const node_utility::RuntimeInfoSnapshot snapshot = makeSnapshot();

  // The datagram goes to a socket of this program on loopback, which drains it.
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  socklen_t length = sizeof(to);
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length);
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  char sink[65536];

  std::size_t documentBytes = 0;
  std::size_t attributesRead = 0;
  std::vector<double> bare, beaconCost;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      char names[4096];
      const ssize_t n = ::listxattr(target.c_str(), names, sizeof(names));
      attributesRead = 0;
      for (ssize_t at = 0; at < n;) {
        char value[256];
        ::getxattr(target.c_str(), names + at, value, sizeof(value));
        at += static_cast<ssize_t>(std::strlen(names + at)) + 1;
        ++attributesRead;
      }
    }
    bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                   perRound);

    start = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      const std::string text = beacon->buildJson(snapshot);
      ::sendto(sender, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      documentBytes = text.size();
      while (::recv(receiver, sink, sizeof(sink), 0) > 0) {}
    }
    beaconCost.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                         perRound);
  }

  const double bareUs = median(bare);
  const double beaconUs = median(beaconCost);
  std::printf(
      "beacon_json_bench: %d rounds x %d, %zu attributes read per pass, document %zu bytes\n",
      rounds, perRound, attributesRead, documentBytes);
  std::printf("  bare listxattr + getxattr      median %8.2f us\n", bareUs);
  std::printf("  buildJson + send               median %8.2f us\n", beaconUs);
  std::printf("  ratio                                 %8.2f x   (target <= 3, and < 200 us)\n",
              beaconUs / bareUs);

  beacon.reset();
  rclcpp::shutdown();
  ::close(sender);
  ::close(receiver);
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  return 0;
}
