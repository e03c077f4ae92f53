// Where the announcements go, inside a network namespace of the test's own (run by
// run_in_namespace.sh under `unshare -rn`): veth pairs stand for the payload's interfaces,
// some named like container and VPN interfaces, and packet sockets on their peers count what
// each one carries.
#include <gtest/gtest.h>
#include "payload_test/missing_dependency.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "beacon_publisher/BeaconPublisher.hpp"
#include "beacon_test_support.hpp"

using beacon_test::WorkingDirectory;
using namespace std::chrono_literals;

namespace {

struct Datagram {
  std::string destination;
  int port = 0;
  std::string payload;
};

// Every IPv4 UDP datagram an interface receives, read from a packet socket bound to it.
class InterfaceTap {
 public:
  explicit InterfaceTap(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ALL);
    link.sll_ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
    ok_ = fd_ >= 0 && link.sll_ifindex > 0 &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&link), sizeof(link)) == 0;
  }
  ~InterfaceTap() {
    if (fd_ >= 0) ::close(fd_);
  }
  InterfaceTap(const InterfaceTap&) = delete;
  InterfaceTap& operator=(const InterfaceTap&) = delete;

  bool ok() const { return ok_; }

  // What arrived until the deadline (the sends are done: a veth hands frames over at once).
  std::vector<Datagram> drain(std::chrono::steady_clock::time_point deadline) {
    std::vector<Datagram> out;
    for (int i = 0; i < 1000; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) break;
      unsigned char frame[65536];
      sockaddr_ll from{};
      socklen_t length = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd_, frame, sizeof(frame), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 14 + 20 + 8 || from.sll_pkttype == PACKET_OUTGOING) continue;
      if (frame[12] != 0x08 || frame[13] != 0x00) continue;  // IPv4 only
      const unsigned char* ip = frame + 14;
      const std::size_t ipLength = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
      if (ip[9] != IPPROTO_UDP || n < static_cast<ssize_t>(14 + ipLength + 8)) continue;
      const unsigned char* udp = ip + ipLength;
      in_addr destination{};
      std::memcpy(&destination, ip + 16, 4);
      Datagram d;
      d.destination = inet_ntoa(destination);
      d.port = (udp[2] << 8) | udp[3];
      d.payload.assign(reinterpret_cast<const char*>(udp + 8),
                       static_cast<std::size_t>(n) - 14 - ipLength - 8);
      out.push_back(std::move(d));
    }
    return out;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool ok_ = false;
};

std::string ipCommand() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// lan0 and lan1 are eligible; docker0 and wg0 are not, by their names. The peers carry no
// IPv4 address, so they are never announced on themselves.
const char* const kInterfaces[] = {"lan0", "lan1", "docker0", "wg0"};

bool setUpInterfaces() {
  const std::string ip = ipCommand();
  if (ip.empty()) return false;
  std::string script = ip + " link set lo up";
  int subnet = 1;
  for (const char* name : kInterfaces) {
    const std::string peer = std::string("veth-") + name;
    script += " && " + ip + " link add " + name + " type veth peer name " + peer;
    script += " && " + ip + " addr add 10." + std::to_string(subnet++) + ".0.1/24 dev " + name;
    script += " && " + ip + " link set " + name + " up && " + ip + " link set " + peer + " up";
  }
  // Multicast without an interface of its own follows this route.
  script += " && " + ip + " route add default dev lan0";
  return std::system(script.c_str()) == 0;
}

std::map<std::string, std::vector<Datagram>> drainAll(
    std::map<std::string, std::unique_ptr<InterfaceTap>>& taps) {
  std::map<std::string, std::vector<Datagram>> out;
  const auto deadline = std::chrono::steady_clock::now() + 200ms;
  for (auto& [name, tap] : taps) out[name] = tap->drain(deadline);
  return out;
}

std::vector<Datagram> onPort(const std::vector<Datagram>& datagrams, int port) {
  std::vector<Datagram> out;
  for (const auto& d : datagrams) {
    if (d.port == port) out.push_back(d);
  }
  return out;
}

class BeaconNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { beacon_test::initRosInProcess(); }

  // Interfaces are made once, by the first test that needs them.
  void needInterfaces() {
    static const bool made = setUpInterfaces();
    if (!made) PAYLOAD_SKIP_MISSING_DEPENDENCY() << "cannot create veth interfaces here";
    for (const char* name : kInterfaces) {
      const std::string peer = std::string("veth-") + name;
      taps_[peer] = std::make_unique<InterfaceTap>(peer);
      if (!taps_[peer]->ok()) PAYLOAD_SKIP_MISSING_DEPENDENCY() << "no packet socket on " << peer;
    }
    drainAll(taps_);  // router solicitations and the like from the fresh links
  }

  std::shared_ptr<BeaconPublisher> makeBeacon(const std::vector<rclcpp::Parameter>& parameters) {
    std::vector<rclcpp::Parameter> all{
        rclcpp::Parameter("version_xattr_target", dir_.identityFile())};
    all.insert(all.end(), parameters.begin(), parameters.end());
    return std::make_shared<BeaconPublisher>(
        rclcpp::NodeOptions().parameter_overrides(all), [](const std::vector<std::string>&) {
          return platform::OperationResult{false, "no hardware in tests"};
        });
  }

  WorkingDirectory dir_;
  std::map<std::string, std::unique_ptr<InterfaceTap>> taps_;
};

// Runs first, before any interface exists.
TEST_F(BeaconNetnsTest, DefaultLocationFollowsTheHostAddress) {
  auto beacon = makeBeacon({rclcpp::Parameter("announce_interfaces", std::vector<std::string>{})});
  EXPECT_EQ(beacon->ssdpLocation(), "127.0.0.1:15000");
  needInterfaces();
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(beacon->get_node_base_interface());
  // The host is checked every second; the location follows it.
  for (int i = 0; i < 40 && beacon->ssdpLocation() != "10.1.0.1:15000"; ++i)
    executor.spin_once(100ms);
  EXPECT_EQ(beacon->ssdpLocation(), "10.1.0.1:15000");
  executor.remove_node(beacon->get_node_base_interface());
}

// One send where the system routes it, then per eligible interface one multicast and one
// subnet broadcast; nothing on interfaces named like containers and VPNs.
TEST_F(BeaconNetnsTest, EveryEligibleInterfaceGetsMulticastAndBroadcast) {
  needInterfaces();
  auto beacon = makeBeacon({});
  beacon->sendSsdpAlive();
  auto got = drainAll(taps_);
  auto lan0 = onPort(got["veth-lan0"], 1900);
  ASSERT_EQ(lan0.size(), 3u);
  EXPECT_EQ(lan0[0].destination, "239.255.255.250");
  EXPECT_EQ(lan0[1].destination, "239.255.255.250");
  EXPECT_EQ(lan0[2].destination, "10.1.0.255");
  auto lan1 = onPort(got["veth-lan1"], 1900);
  ASSERT_EQ(lan1.size(), 2u);
  EXPECT_EQ(lan1[0].destination, "239.255.255.250");
  EXPECT_EQ(lan1[1].destination, "10.2.0.255");
  EXPECT_TRUE(got["veth-docker0"].empty());
  EXPECT_TRUE(got["veth-wg0"].empty());
  const std::string& text = lan1[0].payload;
  EXPECT_EQ(
      text.rfind("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=2\r\n",
                 0),
      0u)
      << text;
  EXPECT_NE(text.find("\r\nUSN: uuid:" + beacon->ssdpUuid() + "::"), std::string::npos) << text;

  // The second round starts where the system routes again, not through the interface the
  // first round selected last.
  beacon->sendSsdpAlive();
  got = drainAll(taps_);
  EXPECT_EQ(onPort(got["veth-lan0"], 1900).size(), 3u);
  EXPECT_EQ(onPort(got["veth-lan1"], 1900).size(), 2u);

  // The JSON beacon's default destination is a multicast group: one datagram, routed.
  beacon->jsonTimerCB();
  got = drainAll(taps_);
  const auto json = onPort(got["veth-lan0"], 15000);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0].destination, "239.255.255.251");
  EXPECT_EQ(json[0].payload.front(), '{');
  EXPECT_TRUE(onPort(got["veth-lan1"], 15000).empty());
}

TEST_F(BeaconNetnsTest, ChosenInterfacesOnly) {
  needInterfaces();
  auto beacon = makeBeacon(
      {rclcpp::Parameter("announce_interfaces", std::vector<std::string>{"lan1", "wg*"})});
  beacon->sendSsdpAlive();
  auto got = drainAll(taps_);
  EXPECT_TRUE(onPort(got["veth-lan0"], 1900).empty()) << "the routed send stays on loopback";
  EXPECT_EQ(onPort(got["veth-lan1"], 1900).size(), 2u);
  EXPECT_TRUE(got["veth-wg0"].empty()) << "excluded by name whatever the list says";
}

// The deployment's settings: JSON to 127.0.0.1 and no announcement interface. Everything
// reaches listeners of this machine and nothing any interface.
TEST_F(BeaconNetnsTest, DeploySettingsSendNothingBeyondLoopback) {
  needInterfaces();
  auto beacon = makeBeacon({rclcpp::Parameter("udp_destination", "127.0.0.1"),
                            rclcpp::Parameter("announce_interfaces", std::vector<std::string>{})});
  // An SSDP listener of this machine.
  const int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(1900);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
  membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)),
            0);
  beacon_test::LoopbackReceiver jsonListener;
  ASSERT_TRUE(beacon->set_parameter(rclcpp::Parameter("udp_port", jsonListener.port())).successful);

  beacon->sendSsdpAlive();
  beacon->jsonTimerCB();

  for (const auto& [name, datagrams] : drainAll(taps_)) {
    EXPECT_TRUE(datagrams.empty()) << name << " carried " << datagrams.size() << " datagram(s)";
  }
  char buffer[2048];
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  const ssize_t n = ::recv(listener, buffer, sizeof(buffer), 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)))
                .rfind("NOTIFY * HTTP/1.1\r\n", 0),
            0u);
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "one datagram per announcement";
  EXPECT_EQ(jsonListener.receive(1000ms).rfind('{', 0), 0u);
  ::close(listener);
}

}  // namespace
