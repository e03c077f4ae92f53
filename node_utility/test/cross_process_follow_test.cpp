// Following a parameter of a node in another process over DDS (loopback only): the value read at
// join, a change by event, the node leaving and a new process under the same name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../stand_ins/ros2/rclcpp/test/dds_domain.hpp"
#include "SwJsonObject.h"
#include "node_utility/ConfigurableNode.hpp"
#include "rclcpp/rclcpp.hpp"
#include "payload_test/wait.hpp"

using namespace std::chrono_literals;
using node_utility::ConfigurableNode;

namespace {

// The peer process; stopped with SIGTERM (SIGKILL after 5 s) when dropped.
class PeerProcess {
 public:
  // The child calls only execl and _exit, because after a fork in a threaded process locks held by
  // other threads stay locked. _exit also keeps it from running the test program's exit handlers.
  // FOLLOW_PEER must name the peer executable.
  PeerProcess(const std::string& ns, const std::string& port, const std::string& nextPort) {
    const char* exe = std::getenv("FOLLOW_PEER");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(exe, exe, ns.c_str(), port.c_str(), nextPort.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PeerProcess() { stop(); }
  void signal(int sig) const { ::kill(pid_, sig); }
  void stop() {
    // Covers a repeated stop as well as a failed fork. Without it, kill with pid -1 would signal
    // every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // waitpid returns 0 while the peer is still running, so this polls up to 500 times at 10 ms,
    // about 5 s, and ends early once the peer is reaped.
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      if (i == 499) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class CrossProcessFollowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The domain is settled before init because rclcpp picks it up when the context is
    // initialised.
    payload_test::claim_dds_domain();
    rclcpp::init(0, nullptr);
  }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
  void SetUp() override {
    char tmpl[] = "/tmp/node_base_xpXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(::getcwd(oldCwd_, sizeof(oldCwd_)), nullptr);
    // A forked peer inherits this directory, so its relative paths land in the temporary tree as
    // well.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(oldCwd_), 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool spinUntil(rclcpp::Executor& executor, const std::function<bool()>& done,
                 std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return payload_test::spinUntil(executor, done, limit);
  }
  std::string dir_;
  char oldCwd_[4096];
};

}  // namespace

TEST_F(CrossProcessFollowTest, FollowsAParameterOfANodeInAnotherProcessAsItJoinsChangesAndLeaves) {
  auto follower = std::make_shared<ConfigurableNode>("Follower", rclcpp::NodeOptions());
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(follower->get_node_base_interface());
  follower->setExternalConfigRescanPeriod(0.2);
  std::vector<std::string> last;  // "fqn=value" of the last delivered list
  int deliveries = 0;
  follower->subscribeExternalConfig("*Rtsp*", "port", [&](const SwJsonArray& list) {
    ++deliveries;
    // Each delivery carries the complete current list, so the old content is replaced. An empty
    // delivery is how a departed node shows up.
    last.clear();
    for (const SwJsonValue& v : list) {
      const SwJsonObject o = v.toObject();
      last.push_back(o["name"].toString() + " " + o["fqn"].toString() + "=" +
                     o["value"].toString());
    }
  });
  using List = std::vector<std::string>;
  {
    PeerProcess peer("/camera5", "8554", "8600");
    // Comparing the whole list also rules out a second match. The name is the full name with its
    // slashes turned into an underscore form: /camera5/RtspServer gives camera5_RtspServer.
    ASSERT_TRUE(spinUntil(
        executor, [&] { return last == List{"camera5_RtspServer /camera5/RtspServer=8554"}; }))
        << deliveries << " deliveries";
    // The signal makes the peer switch to its third argument, here from 8554 to 8600.
    peer.signal(SIGUSR1);
    ASSERT_TRUE(spinUntil(
        executor, [&] { return last == List{"camera5_RtspServer /camera5/RtspServer=8600"}; }));
  }
  // Leaving the scope above has stopped and reaped the peer, so only the follower's view of the
  // graph is still catching up.
  ASSERT_TRUE(spinUntil(executor, [&] { return last.empty(); })) << "the node left the graph";

  // Port 9000 differs from both earlier values, so a remembered 8600 cannot satisfy the wait. 9001
  // stays unused because no signal is sent.
  PeerProcess again("/camera5", "9000", "9001");
  ASSERT_TRUE(spinUntil(
      executor, [&] { return last == List{"camera5_RtspServer /camera5/RtspServer=9000"}; }));
  executor.remove_node(follower->get_node_base_interface());
}
