// The orchestrator and the real turret link in two processes over DDS (a domain of the test's
// own): the link's service is reached by the client made at the orchestrator's construction.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../stand_ins/ros2/rclcpp/test/dds_domain.hpp"
#include "core_network_tourelle/CommunicationNode.hpp"
#include "gimbal_simu/simulation_orchestrator.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/rclcpp.hpp"
#include "payload_test/log_recorder.hpp"
#include "rcutils/logging.h"

namespace gimbal_simu {
namespace {

using namespace std::chrono_literals;

// The other process: the turret link in "/gimbal", for at most 60 s.
TEST(TurretLinkPeer, Serve) {
  if (!std::getenv("ORCHESTRATOR_DDS_PEER")) GTEST_SKIP() << "run by the orchestrator test";
  rclcpp::init(0, nullptr);
  rclcpp::NodeOptions options;
  options.arguments({"--ros-args", "-r", "__ns:=/gimbal", "-r", "__node:=NetworkLayer"});
  options.parameter_overrides({rclcpp::Parameter("transport_mode", "udp"),
                               rclcpp::Parameter("address", "127.0.0.1"),
                               rclcpp::Parameter("port", 0)});
  auto link = std::make_shared<CommunicationNode>(options);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(link->get_node_base_interface());
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (rclcpp::ok() && std::chrono::steady_clock::now() < end) executor.spin_some(10ms);
  executor.remove_node(link->get_node_base_interface());
  rclcpp::shutdown();
}

TEST(OrchestratorAcrossProcesses, TheLinkIsAskedWithinTwoRetryPeriods) {
  if (std::getenv("ORCHESTRATOR_DDS_PEER")) GTEST_SKIP();
  payload_test::claim_dds_domain();
  char dir[] = "/tmp/orchestrator_ddsXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ASSERT_EQ(::chdir(dir), 0);
  rclcpp::init(0, nullptr);
  payload_test::LogRecorder log;
  {
    rclcpp::NodeOptions options;
    options.arguments({"--ros-args", "-r", "__ns:=/lumaTide"});
    auto node = std::make_shared<rclcpp_lifecycle::LifecycleNode>("GimbalSimu", options);
    SimulationOrchestrator orchestrator(
        *node,
        [] {
          return SimulationProviderInfo{{"/gimbal/set_simulation_mode"}, {}};
        },
        [](bool) {});
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(node->get_node_base_interface());

    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("ORCHESTRATOR_DDS_PEER", "1", 1);
      const std::string self = "/proc/self/exe";
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=TurretLinkPeer.Serve",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // On before the link exists: nothing to ask yet.
    EXPECT_EQ(orchestrator.setActive(true), 0u);
    auto probe = node->create_client<SimulationOrchestrator::ConfigureSimulation>(
        "/gimbal/set_simulation_mode");
    bool seen = false;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!seen && std::chrono::steady_clock::now() < limit) {
      executor.spin_some(10ms);
      seen = probe->service_is_ready();
    }
    ASSERT_TRUE(seen) << "the link did not come up";
    const auto ready = std::chrono::steady_clock::now();
    const std::string answer =
        "simulation provider '/gimbal/set_simulation_mode': NetworkLayer simulation enable "
        "requested";
    while (!log.has(answer) && std::chrono::steady_clock::now() <
                                   ready + 2 * SimulationOrchestrator::kRetryPeriod + 1s) {
      executor.spin_some(10ms);
    }
    EXPECT_TRUE(log.has(answer));
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    executor.remove_node(node->get_node_base_interface());
  }
  rclcpp::shutdown();
  std::system((std::string("rm -rf '") + dir + "'").c_str());
}

}  // namespace
}  // namespace gimbal_simu
