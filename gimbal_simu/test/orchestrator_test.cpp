// The simulation orchestrator in one process with stand-in providers on real services: a
// simulation provider and capture switches that accept, refuse or take their time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gimbal_simu/simulation_orchestrator.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rcutils/logging.h"
#include "payload_test/log_recorder.hpp"
#include "payload_test/wait.hpp"

namespace gimbal_simu {
namespace {

using namespace std::chrono_literals;
using ConfigureSimulation = simulation_interfaces::srv::ConfigureSimulation;
using SetBool = std_srvs::srv::SetBool;
using Trigger = std_srvs::srv::Trigger;

bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = payload_test::kDefaultWait) {
  return payload_test::waitUntil(done, limit, 5ms);
}

// A node on an executor thread of its own, so that a slow answer holds up nobody else.
struct Spun {
  std::shared_ptr<rclcpp_lifecycle::LifecycleNode> node;
  rclcpp::executors::SingleThreadedExecutor executor;
  std::thread thread;
  std::atomic<bool> stop{false};
  explicit Spun(std::shared_ptr<rclcpp_lifecycle::LifecycleNode> n) : node(std::move(n)) {
    executor.add_node(node->get_node_base_interface());
  }
  void spin() {
    // spin_some in a loop: a cancel that comes before spin() starts would be lost.
    thread = std::thread([this] {
      while (!stop.load()) executor.spin_some(10ms);
    });
  }
  ~Spun() {
    stop.store(true);
    if (thread.joinable()) thread.join();
    executor.remove_node(node->get_node_base_interface());
  }
};

// A switch that answers each request with the next scripted answer (the last one repeats), after
// its delay.
struct Answer {
  bool success;
  std::string message;
  std::chrono::milliseconds delay{0};
};

template <typename Srv>
struct FakeProvider {
  std::unique_ptr<Spun> spun;
  typename rclcpp::Service<Srv>::SharedPtr service;
  std::mutex mutex;
  std::vector<bool> requests;
  std::vector<Answer> script;

  FakeProvider(const std::string& node_name, const std::string& service_name,
               std::vector<Answer> answers)
      : script(std::move(answers)) {
    spun = std::make_unique<Spun>(std::make_shared<rclcpp_lifecycle::LifecycleNode>(node_name));
    service = spun->node->template create_service<Srv>(
        service_name, [this](const std::shared_ptr<typename Srv::Request> request,
                             std::shared_ptr<typename Srv::Response> response) {
          Answer answer;
          {
            std::lock_guard<std::mutex> lock(mutex);
            if constexpr (std::is_same_v<Srv, SetBool>) {
              requests.push_back(request->data);
            } else {
              requests.push_back(request->enable);
            }
            answer = script[std::min(requests.size(), script.size()) - 1];
          }
          std::this_thread::sleep_for(answer.delay);
          response->success = answer.success;
          response->message = answer.message;
        });
    spun->spin();
  }
  // The executor stops first: a request it is serving uses the members below it.
  ~FakeProvider() { spun.reset(); }
  std::vector<bool> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }
};

class OrchestratorTest : public ::testing::Test {
 protected:
  // Before the nodes, after them gone: every line of the test.
  payload_test::LogRecorder log_;
  static void SetUpTestSuite() {
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
  }

  void SetUp() override {
    prefix_ =
        "/orch_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    info_.simulation_services = {prefix_ + "/gimbal/set_simulation_mode"};
    info_.capture_services = {prefix_ + "/camera0/start_stop_capture",
                              prefix_ + "/camera1/start_stop_capture"};
  }

  void start(std::vector<rclcpp::Parameter> parameters = {}) {
    rclcpp::NodeOptions options;
    options.arguments({"--ros-args", "-r", "__ns:=" + prefix_});
    options.parameter_overrides(parameters);
    spun_ = std::make_unique<Spun>(
        std::make_shared<rclcpp_lifecycle::LifecycleNode>("GimbalSimu", options));
    orchestrator_ = std::make_unique<SimulationOrchestrator>(
        *spun_->node, [this] { return info_; },
        [this](bool on) {
          std::lock_guard<std::mutex> lock(mutex_);
          activity_.push_back(on);
        });
    probe_ =
        std::make_unique<Spun>(std::make_shared<rclcpp_lifecycle::LifecycleNode>("probe", prefix_));
    spun_->spin();
    probe_->spin();
  }

  void TearDown() override {
    probe_.reset();
    spun_.reset();
    orchestrator_.reset();
  }

  std::string call(bool data) {
    auto client = probe_->node->create_client<SetBool>(prefix_ + "/start_stop_simu");
    EXPECT_TRUE(client->wait_for_service(payload_test::kDefaultWait));
    auto request = std::make_shared<SetBool::Request>();
    request->data = data;
    auto future = client->async_send_request(request).share();
    EXPECT_EQ(future.wait_for(payload_test::kDefaultWait), std::future_status::ready);
    EXPECT_TRUE(future.get()->success);
    return future.get()->message;
  }
  std::string status() {
    auto client = probe_->node->create_client<Trigger>(prefix_ + "/simulation_status");
    EXPECT_TRUE(client->wait_for_service(payload_test::kDefaultWait));
    auto future = client->async_send_request(std::make_shared<Trigger::Request>()).share();
    EXPECT_EQ(future.wait_for(payload_test::kDefaultWait), std::future_status::ready);
    return future.get()->message;
  }
  std::vector<bool> activity() {
    std::lock_guard<std::mutex> lock(mutex_);
    return activity_;
  }
  bool imagesOn() {
    const auto a = activity();
    return !a.empty() && a.back();
  }
  std::unique_ptr<FakeProvider<ConfigureSimulation>> link(
      std::vector<Answer> answers = {{true, "NetworkLayer simulation enable requested"}}) {
    return std::make_unique<FakeProvider<ConfigureSimulation>>("link", info_.simulation_services[0],
                                                               answers);
  }
  std::unique_ptr<FakeProvider<SetBool>> capture(int camera, std::vector<Answer> answers) {
    return std::make_unique<FakeProvider<SetBool>>("capture" + std::to_string(camera),
                                                   info_.capture_services[camera], answers);
  }

  std::string prefix_;
  SimulationProviderInfo info_;
  std::unique_ptr<Spun> spun_;
  std::unique_ptr<Spun> probe_;
  std::unique_ptr<SimulationOrchestrator> orchestrator_;
  std::mutex mutex_;
  std::vector<bool> activity_;
};

TEST_F(OrchestratorTest, NoCaptureReachableStartsTheCamerasAtOnce) {
  auto turret = link();
  start();
  EXPECT_EQ(status(), "disabled");
  EXPECT_EQ(call(true), "simulation start requested; providers queued=1");
  EXPECT_EQ(status(), "enabled");
  EXPECT_EQ(activity(), (std::vector<bool>{false, true}));
  ASSERT_TRUE(waitFor([&] {
    return log_.count("simulation provider '" + info_.simulation_services[0] +
                      "': NetworkLayer simulation enable requested") == 1;
  }));
  // Again while active: no callback, the requests go out again.
  EXPECT_EQ(call(true), "simulation start requested; providers queued=1");
  EXPECT_EQ(activity(), (std::vector<bool>{false, true}));
  EXPECT_EQ(call(false), "simulation stop requested; providers queued=1");
  EXPECT_EQ(activity(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(status(), "disabled");
  // Enables (the retry timer's among them) until the one disable, last.
  ASSERT_TRUE(waitFor([&] { return !turret->calls().empty() && !turret->calls().back(); }));
  const std::vector<bool> calls = turret->calls();
  EXPECT_GE(calls.size(), 3u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), false), 1);
}

// The link's process started again comes up on its real port: each retry asks it again, and a
// link that answers it already is in simulation is not logged again.
TEST_F(OrchestratorTest, ALinkStartedAgainIsPutBackIntoSimulation) {
  const std::string provider = "simulation provider '" + info_.simulation_services[0] + "': ";
  auto turret = link({{true, "NetworkLayer simulation enable requested"},
                      {true, "NetworkLayer already in simulation mode"}});
  start();
  call(true);
  ASSERT_TRUE(waitFor([&] { return turret->calls().size() == 1; }));
  orchestrator_->onRetryTick();
  orchestrator_->onRetryTick();
  ASSERT_TRUE(waitFor([&] { return turret->calls().size() >= 3; }));
  ASSERT_TRUE(waitFor(
      [&] { return log_.count(provider + "NetworkLayer already in simulation mode") == 1; }));
  orchestrator_->onRetryTick();
  ASSERT_TRUE(waitFor([&] { return turret->calls().size() >= 4; }));
  EXPECT_EQ(log_.count(provider + "NetworkLayer already in simulation mode"), 1u);

  turret.reset();
  auto restarted = link();
  ASSERT_TRUE(waitFor([&] {
    orchestrator_->onRetryTick();
    return !restarted->calls().empty();
  }));
  EXPECT_TRUE(restarted->calls().front());
  ASSERT_TRUE(waitFor(
      [&] { return log_.count(provider + "NetworkLayer simulation enable requested") == 2; }));
}

TEST_F(OrchestratorTest, ACaptureThatRefusesToStopStallsTheCamerasUntilItStops) {
  auto turret = link();
  auto day = capture(0, {{true, "capture stopped"}});
  auto ir =
      capture(1, {{false, "stop requested; capture still stopping"}, {true, "capture stopped"}});
  start();
  EXPECT_EQ(call(true), "simulation start requested; providers queued=3");
  ASSERT_TRUE(waitFor([&] {
    return log_.count(
               "[GimbalSimu] simulated camera images not started because a V4L capture did not "
               "stop") == 1;
  }));
  EXPECT_EQ(log_.count("capture provider '" + info_.capture_services[1] +
                       "' rejected request: stop requested; capture still stopping"),
            1u);
  EXPECT_EQ(activity(), (std::vector<bool>{false}));
  EXPECT_FALSE(orchestrator_->imagesStarted());
  // The next retry asks only the refusing capture again; its stop then starts the cameras.
  orchestrator_->onRetryTick();
  ASSERT_TRUE(waitFor([&] { return imagesOn(); }));
  EXPECT_EQ(day->calls(), (std::vector<bool>{false}));
  EXPECT_GE(ir->calls().size(), 2u);
  // The link's request goes out beside the captures' and may be answered after them; each
  // retry asks it again.
  ASSERT_TRUE(waitFor([&] { return !turret->calls().empty(); }));
  EXPECT_EQ(turret->calls(), std::vector<bool>(turret->calls().size(), true));
  EXPECT_EQ(log_.count("images not started"), 1u);

  // Stop: cameras off, the captures asked to start again, the link to leave simulation.
  EXPECT_EQ(call(false), "simulation stop requested; providers queued=3");
  EXPECT_FALSE(imagesOn());
  ASSERT_TRUE(waitFor([&] { return day->calls().size() == 2 && !turret->calls().back(); }));
  EXPECT_TRUE(day->calls().back());
}

TEST_F(OrchestratorTest, RefusedEnableIsRetriedRefusedDisableIsNot) {
  auto turret = link({{false, "busy"}});
  start();
  EXPECT_EQ(call(true), "simulation start requested; providers queued=1");
  ASSERT_TRUE(waitFor([&] { return log_.count("rejected request: busy") == 1; }));
  orchestrator_->onRetryTick();
  ASSERT_TRUE(waitFor([&] { return turret->calls().size() >= 2; }));
  EXPECT_TRUE(imagesOn());  // no capture to wait for
  call(false);
  ASSERT_TRUE(waitFor([&] { return !turret->calls().back(); }));
  const size_t after_stop = turret->calls().size();
  orchestrator_->onRetryTick();
  orchestrator_->onRetryTick();
  // A disable resent by those ticks would reach the link before the next enable, which goes out
  // on the same client: the first call after the stop must be that enable.
  call(true);
  ASSERT_TRUE(waitFor([&] { return turret->calls().size() > after_stop; }));
  const std::vector<bool> later = turret->calls();
  EXPECT_EQ(std::vector<bool>(later.begin() + static_cast<std::ptrdiff_t>(after_stop), later.end()),
            std::vector<bool>(later.size() - after_stop, true));
}

TEST_F(OrchestratorTest, AutoStartAfterOneMillisecond) {
  auto turret = link();
  start({rclcpp::Parameter("auto_start", true), rclcpp::Parameter("auto_start_delay_ms", 0)});
  ASSERT_TRUE(waitFor(
      [&] { return log_.count("[GimbalSimu] auto-start requested; providers queued=") == 1; }));
  EXPECT_TRUE(orchestrator_->active());
  EXPECT_EQ(status(), "enabled");
  ASSERT_TRUE(waitFor([&] { return turret->calls().size() == 1; }));
}

TEST_F(OrchestratorTest, AStopInFlightIsAwaitedNotResentAndTimesOut) {
  auto turret = link();
  // Camera 0 needs 2.5 s to confirm; camera 1 never answers its first stop within 5 s.
  auto day = capture(0, {{true, "capture stopped", 2500ms}});
  auto ir = capture(1, {{true, "capture stopped", 6000ms}, {true, "capture stopped"}});
  start();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call(true), "simulation start requested; providers queued=3");
  ASSERT_TRUE(waitFor([&] { return day->calls().size() == 1 && ir->calls().size() == 1; }));
  // A retry while both stops are awaited sends nothing and starts nothing (a stop it resent would
  // be among the calls counted at the end, each provider's after its first).
  orchestrator_->onRetryTick();
  EXPECT_FALSE(imagesOn());
  ASSERT_TRUE(waitFor([&] {
    return log_.count("capture provider '" + info_.capture_services[0] + "': capture stopped") == 1;
  }));
  EXPECT_FALSE(imagesOn());  // camera 1 still awaited
  // After 5 s without an answer the stop counts as failed and goes out again (the provider takes
  // it once its first, late answer is out of the way); that answer starts the cameras.
  ASSERT_TRUE(waitFor([&] {
    if (std::chrono::steady_clock::now() - t0 > 5100ms) orchestrator_->onRetryTick();
    return imagesOn();
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(log_.count("capture provider '" + info_.capture_services[1] +
                       "' rejected request: no response"),
            1u);
  EXPECT_EQ(ir->calls().size(), 2u);
  EXPECT_EQ(day->calls().size(), 1u);
  EXPECT_EQ(activity(), (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace gimbal_simu
