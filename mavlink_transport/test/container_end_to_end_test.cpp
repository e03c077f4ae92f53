// The transport node as deployed: loaded by component_container from the ament index, with the
// system utility reporting the host address, next to a component that echoes "/mavlink/rx" back
// on "/mavlink/tx". A frame sent to the node's UDP port comes back to its sender.
//
// The system utility reports the first interface that is up and not loopback, so the test runs
// in a private user and network namespace with a tap interface of its own: nothing is sent
// outside the namespace. The program re-executes itself under unshare(1) to get there.
#include <gtest/gtest.h>
#include "payload_test/missing_dependency.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "private_netns.hpp"
#include "test_support.hpp"

namespace {

using namespace mavlink_transport_test;
using namespace mavlink_test_netns;

constexpr char kHostAddress[] = "10.200.0.1";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

sockaddr_in hostEndpoint(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, kHostAddress, &a.sin_addr);
  return a;
}

class ContainerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!insidePrivateNamespace()) {
      PAYLOAD_SKIP_MISSING_DEPENDENCY()
          << "no private network namespace here (unshare -rn, or unshare -n as root)";
    }
    const std::string failed = setUpInterfaces("mav0", std::string(kHostAddress) + "/24");
    if (!failed.empty()) {
      PAYLOAD_SKIP_MISSING_DEPENDENCY() << "cannot set up the test interface (" << failed << ")";
    }
    char tmpl[] = "/tmp/mav_container_testXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    if (container_ > 0) {
      ::kill(container_, SIGKILL);
      ::waitpid(container_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::system(("rm -rf '" + dir_ + "'").c_str());
    }
  }

  void startContainer(const std::vector<std::string>& args) {
    const char* program = std::getenv("COMPONENT_CONTAINER");
    ASSERT_NE(program, nullptr);
    const std::string log = dir_ + "/container.log";
    container_ = ::fork();
    ASSERT_GE(container_, 0);
    if (container_ == 0) {
      if (::chdir(dir_.c_str()) != 0) {
        ::_exit(126);
      }
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> argv{const_cast<char*>(program)};
      for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      ::execv(program, argv.data());
      ::_exit(127);
    }
  }

  // SIGINT, then the exit status (or -1 when it does not end within the limit).
  int stopContainer() {
    ::kill(container_, SIGINT);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(container_, &status, WNOHANG) == container_) {
        container_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  std::string containerLog() const { return readFile(dir_ + "/container.log"); }

  std::string dir_;
  pid_t container_ = -1;
};

TEST_F(ContainerEndToEnd, FrameSentToTheLinkComesBackThroughTheTopics) {
  // A free port on the host address.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any = hostEndpoint(0);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const uint16_t port = localPort(probe);
  ::close(probe);

  startContainer({"--name", "mavlink", "--executor", "single_threaded", "--node",
                  "mavlink_transport", "mavlink_transport::MavTransportNode", "--ros-args", "-p",
                  "port:=" + std::to_string(port), "--", "--node", "mavlink_transport_test",
                  "mavlink_transport_test::MavlinkEcho", "--ros-args", "--"});
  ASSERT_FALSE(HasFatalFailure());

  const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = hostEndpoint(0);
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  const sockaddr_in node = hostEndpoint(port);

  // The node may still be loading: send until something comes back.
  std::vector<Bytes> sent;
  Bytes echoed;
  const auto end = std::chrono::steady_clock::now() + 20s;
  for (uint8_t seq = 0; echoed.empty() && std::chrono::steady_clock::now() < end; ++seq) {
    const Bytes frame = wire(heartbeat(seq, 7));
    sent.push_back(frame);
    ::sendto(peer, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&node),
             sizeof node);
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 200) == 1) {
      uint8_t buf[512];
      const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n > 0) {
        echoed.assign(buf, buf + n);
      }
    }
  }
  ::close(peer);
  ASSERT_FALSE(echoed.empty()) << containerLog();
  // The frame comes back byte for byte: nothing on the way recomputed or changed it.
  EXPECT_NE(std::find(sent.begin(), sent.end(), echoed), sent.end());

  EXPECT_EQ(stopContainer(), 0) << containerLog();
  const std::string log = containerLog();
  EXPECT_NE(log.find(std::string("[mavlink_transport] host_ip resolved: ") + kHostAddress),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[mavlink_transport] started (type=udp, rx=/mavlink/rx, tx=/mavlink/tx)"),
            std::string::npos)
      << log;
}

}  // namespace

int main(int argc, char** argv) {
  enterPrivateNetworkNamespace(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
