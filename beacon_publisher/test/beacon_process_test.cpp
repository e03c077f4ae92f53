// Starting and stopping the application: real fork and exec of run.sh scripts written into a
// temporary working directory. Run by run_in_namespace.sh in a pid namespace of its own, so
// every signal the tests cause can only reach processes they started; pid 1 of that
// namespace reaps the orphans, as init does on the payload.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "beacon_publisher/BeaconProcessControl.hpp"
#include "beacon_publisher/BeaconPublisher.hpp"
#include "beacon_test_support.hpp"

namespace bp = beacon_publisher;
using beacon_test::readFile;
using beacon_test::waitUntil;
using beacon_test::WorkingDirectory;
using namespace std::chrono_literals;
using StopResult = bp::ApplicationProcess::StopResult;

namespace {

constexpr char kStartAndLeave[] = "--start-application-and-exit";
constexpr char kStartAndStay[] = "--start-application-and-wait";
std::string gSelf;

void writeScript(const std::string& body) {
  beacon_test::writeFile("run.sh", "#!/bin/bash\n" + body + "\n");
}

int lineCount(const std::string& path) {
  const std::string text = readFile(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

bool alive(pid_t pid) {
  const auto stat = bp::detail::readProcStat(pid);
  return stat && stat->state != 'Z';
}

bool groupAlive(pid_t group) {
  return ::kill(-group, 0) == 0;
}

// Scripts report that they have set their traps by writing "ready".
bool ready() {
  return waitUntil([] { return !readFile("ready").empty(); }, payload_test::kProcessWait);
}

class ApplicationProcessTest : public ::testing::Test {
 protected:
  WorkingDirectory dir_;
};

TEST_F(ApplicationProcessTest, AnApplicationThatEndedByItselfCanBeStartedAgain) {
  writeScript("echo started >> starts; exit 4");
  bp::ApplicationProcess app;
  std::string message, warning;
  ASSERT_TRUE(app.start(message, warning)) << message;
  const pid_t first = app.pid();
  EXPECT_EQ(message, "Application started (pid=" + std::to_string(first) + ")");
  EXPECT_TRUE(warning.empty()) << warning;
  EXPECT_EQ(readFile("run.sh.pid").rfind(std::to_string(first) + " ", 0), 0u);
  ASSERT_TRUE(waitUntil([&] { return !alive(first); }));

  ASSERT_TRUE(app.start(message, warning)) << message;
  ASSERT_TRUE(waitUntil([&] { return !alive(app.pid()); }));
  EXPECT_EQ(app.stop(message), StopResult::Stopped);
  EXPECT_EQ(message, "Application stopped (exited (code=4))");
  EXPECT_EQ(lineCount("starts"), 2);
  EXPECT_EQ(app.pid(), -1);
  EXPECT_FALSE(std::ifstream("run.sh.pid").good()) << "the record goes with the application";
  EXPECT_EQ(app.stop(message), StopResult::NoApplication);
}

// Without a readable script nothing would run: the start says so and records nothing.
TEST_F(ApplicationProcessTest, AStartWithoutItsScriptIsRefused) {
  bp::ApplicationProcess app;
  std::string message, warning;
  EXPECT_FALSE(app.start(message, warning));
  EXPECT_EQ(message, "Application script run.sh cannot be read: No such file or directory");
  EXPECT_EQ(app.pid(), -1);
  EXPECT_FALSE(std::ifstream("run.sh.pid").good());
  EXPECT_EQ(app.stop(message), StopResult::NoApplication);
}

TEST_F(ApplicationProcessTest, StopEndsWithTheFirstSignalThatWorks) {
  const struct {
    const char* script;
    const char* end;
    bool termSeen;
  } cases[] = {
      // Ends on SIGINT through its trap: no SIGTERM follows.
      {"trap 'echo term >> signals' TERM; trap 'exit 3' INT; echo ready > ready; while :; do sleep "
       "0.05; done",
       "exited (code=3)", false},
      // Dies of the SIGINT itself.
      {"echo ready > ready; exec sleep 30", "killed by signal 2", false},
      // Ignores SIGINT, ends on SIGTERM.
      {"trap '' INT; trap 'echo term >> signals; exit 5' TERM; echo ready > ready; while :; do "
       "sleep 0.05; done",
       "exited (code=5)", true},
      // Ignores both: SIGKILL, for the whole group (its sleeps too).
      {"trap '' INT TERM; echo ready > ready; while :; do sleep 0.05; done", "killed by signal 9",
       false},
  };
  bp::ApplicationProcess::Options options;
  options.interruptWait = 1000ms;
  options.terminateWait = 1000ms;
  for (const auto& c : cases) {
    ::unlink("ready");
    ::unlink("signals");
    writeScript(c.script);
    bp::ApplicationProcess app(options);
    std::string message, warning;
    ASSERT_TRUE(app.start(message, warning)) << message;
    const pid_t group = app.pid();
    ASSERT_TRUE(ready()) << c.script;
    EXPECT_EQ(app.stop(message), StopResult::Stopped) << c.script;
    EXPECT_EQ(message, std::string("Application stopped (") + c.end + ")") << c.script;
    EXPECT_EQ(!readFile("signals").empty(), c.termSeen) << c.script;
    EXPECT_FALSE(groupAlive(group)) << c.script;
    EXPECT_EQ(app.pid(), -1);
  }
}

TEST_F(ApplicationProcessTest, ASecondStartWhileRunningForksNothing) {
  writeScript(
      "echo started >> starts; trap 'exit 0' INT; echo ready > ready; while :; do sleep 0.05; "
      "done");
  bp::ApplicationProcess app;
  std::string message, warning;
  ASSERT_TRUE(app.start(message, warning));
  const pid_t pid = app.pid();
  ASSERT_TRUE(ready());
  EXPECT_FALSE(app.start(message, warning));
  EXPECT_EQ(message, "Application already running (pid=" + std::to_string(pid) + ")");
  EXPECT_EQ(app.pid(), pid);
  EXPECT_EQ(lineCount("starts"), 1);
  EXPECT_EQ(app.stop(message), StopResult::Stopped);
}

// The beacon's own sockets and lock files (made without close-on-exec by libraries) stay with it.
TEST_F(ApplicationProcessTest, TheApplicationInheritsNoDescriptorBeyondTheStandardThree) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);  // no O_CLOEXEC, as a library might leave it
  const int lockFd = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(lockFd, 0);
  // bash keeps the script itself open on descriptor 255.
  writeScript("ls /proc/$$/fd > fds; echo ready > ready");
  bp::ApplicationProcess app;
  std::string message, warning;
  ASSERT_TRUE(app.start(message, warning)) << message;
  ASSERT_TRUE(ready());
  EXPECT_EQ(readFile("fds"), "0\n1\n2\n255\n");
  app.stop(message);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(lockFd);
}

// run.sh has ended but what it started still runs in its group: that is the application.
TEST_F(ApplicationProcessTest, WhatTheScriptLeftBehindIsStoppedWithIt) {
  writeScript("sleep 30 & echo $! > child; exit 0");
  // A background job of a script ignores SIGINT: SIGTERM ends it.
  bp::ApplicationProcess::Options options;
  options.interruptWait = 500ms;
  bp::ApplicationProcess app(options);
  std::string message, warning;
  ASSERT_TRUE(app.start(message, warning));
  ASSERT_TRUE(waitUntil([] { return !readFile("child").empty(); }));
  const pid_t leftover = std::stoi(readFile("child"));
  ASSERT_TRUE(waitUntil([&] { return !alive(app.pid()); }));
  EXPECT_FALSE(app.start(message, warning));
  EXPECT_EQ(app.stop(message), StopResult::Stopped);
  EXPECT_EQ(message, "Application stopped (exited (code=0))");
  EXPECT_TRUE(waitUntil([&] { return !alive(leftover); }));
}

// A previous beacon process started the application and ended without stopping it.
TEST_F(ApplicationProcessTest, ARecordedApplicationIsTakenOverOnlyWhenItIsTheSameProcess) {
  writeScript("trap 'exit 0' INT; echo ready > ready; while :; do sleep 0.05; done");
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ::execl(gSelf.c_str(), gSelf.c_str(), kStartAndLeave, static_cast<char*>(nullptr));
    ::_exit(126);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(ready());
  const std::string record = readFile("run.sh.pid");
  const pid_t recorded = std::stoi(record);

  // A record whose start time does not match names another process: it is dropped.
  beacon_test::writeFile("run.sh.pid", std::to_string(recorded) + " 1\n");
  bp::ApplicationProcess stale;
  EXPECT_NE(stale.adoptRecorded().find("no longer running"), std::string::npos);
  EXPECT_EQ(stale.pid(), -1);
  std::string message;
  EXPECT_EQ(stale.stop(message), StopResult::NoApplication);
  EXPECT_TRUE(alive(recorded));

  beacon_test::writeFile("run.sh.pid", record);
  bp::ApplicationProcess app;
  EXPECT_NE(app.adoptRecorded().find("taken over"), std::string::npos);
  EXPECT_EQ(app.pid(), recorded);
  EXPECT_EQ(app.stop(message), StopResult::Stopped);
  EXPECT_EQ(message, "Application stopped (ended)");  // not our child: no exit status
  EXPECT_FALSE(groupAlive(recorded));
}

// kill -9 of the beacon (or its launcher's kill of a beacon that stood still): the application
// keeps running, recordings and all, and the next beacon takes it over and can stop it.
TEST_F(ApplicationProcessTest, TheApplicationOutlivesAKilledBeaconAndIsTakenOver) {
  writeScript("echo ready > ready; while :; do sleep 0.05; echo beat > beat; done");
  const pid_t beacon = ::fork();
  ASSERT_GE(beacon, 0);
  if (beacon == 0) {
    ::execl(gSelf.c_str(), gSelf.c_str(), kStartAndStay, static_cast<char*>(nullptr));
    ::_exit(126);
  }
  ASSERT_TRUE(ready());
  // The beacon records the application once it leads its session, which can be after the
  // script has already said it is ready.
  ASSERT_TRUE(
      waitUntil([] { return !readFile("run.sh.pid").empty(); }, payload_test::kProcessWait));
  const pid_t application = std::stoi(readFile("run.sh.pid"));
  ASSERT_TRUE(groupAlive(application));
  ASSERT_EQ(::kill(beacon, SIGKILL), 0);
  ASSERT_EQ(::waitpid(beacon, nullptr, 0), beacon);
  // A beat written after the beacon was reaped: the script still runs.
  ::unlink("beat");
  EXPECT_TRUE(waitUntil([] { return ::access("beat", F_OK) == 0; }));
  EXPECT_TRUE(alive(application));

  bp::ApplicationProcess next;
  EXPECT_NE(next.adoptRecorded().find("taken over"), std::string::npos);
  EXPECT_EQ(next.pid(), application);
  std::string message;
  EXPECT_EQ(next.stop(message), StopResult::Stopped) << message;
  EXPECT_FALSE(groupAlive(application));
  ::kill(-application, SIGKILL);
}

// ---- through the node's services ---------------------------------------------------------

class BeaconProcessServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { beacon_test::initRosInProcess(); }

  void SetUp() override {
    client_ = std::make_shared<rclcpp::Node>("_beacon_test_client");
    executor_.add_node(client_);
    // An existing driver file makes the UART preparation load it: through the recorder.
    beacon_test::writeFile("uart.ko", "");
  }

  std::shared_ptr<BeaconPublisher> makeBeacon(const std::vector<rclcpp::Parameter>& extra = {}) {
    auto parameters = beacon_test::confinedParameters(dir_.identityFile(), receiver_.port(), 41901);
    parameters.push_back(rclcpp::Parameter("uart_driver_path", dir_.path() + "/uart.ko"));
    auto beacon =
        std::make_shared<BeaconPublisher>(beacon_test::withParameters(parameters, extra),
                                          [this](const std::vector<std::string>& argv) {
                                            commands_.push_back(argv);
                                            return platform::OperationResult{true, "loaded"};
                                          });
    executor_.add_node(beacon->get_node_base_interface());
    return beacon;
  }

  void drop(std::shared_ptr<BeaconPublisher>& beacon) {
    executor_.remove_node(beacon->get_node_base_interface());
    beacon.reset();
  }

  std_srvs::srv::Trigger::Response::SharedPtr trigger(const std::string& service) {
    return beacon_test::call<std_srvs::srv::Trigger>(
        client_, executor_, "/" + service, std::make_shared<std_srvs::srv::Trigger::Request>());
  }

  WorkingDirectory dir_;
  beacon_test::LoopbackReceiver receiver_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  rclcpp::Node::SharedPtr client_;
  std::vector<std::vector<std::string>> commands_;
};

TEST_F(BeaconProcessServicesTest, StartStopAndRestartTheApplication) {
  // Ends one second after SIGINT: the stop waits while the announcements go on.
  writeScript(
      "echo $$ >> starts; trap 'sleep 1; exit 0' INT; echo ready > ready; while :; do sleep 0.05; "
      "done");
  auto beacon = makeBeacon({rclcpp::Parameter("publish_rate", 20.0)});
  std::atomic<int> beacons{0};
  auto subscription = client_->create_subscription<std_msgs::msg::String>(
      "/network_beacon", 10, [&](const std_msgs::msg::String&) { ++beacons; });

  // A refused driver path never reaches the preparation, not even while it is rolled back.
  EXPECT_FALSE(
      beacon->set_parameter(rclcpp::Parameter("uart_driver_path", dir_.path() + "/evil.ko"))
          .successful);

  auto started = trigger("start_application");
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->success);
  const pid_t first = std::stoi(readFile("run.sh.pid"));
  EXPECT_EQ(started->message, "Application started (pid=" + std::to_string(first) + ")");
  const std::vector<std::string> insmod{"insmod", dir_.path() + "/uart.ko"};
  ASSERT_EQ(commands_.size(), 1u) << "only the UART driver exists here";
  EXPECT_EQ(commands_[0], insmod);
  ASSERT_TRUE(ready());

  auto again = trigger("start_application");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->success);
  EXPECT_EQ(again->message, "Application already running (pid=" + std::to_string(first) + ")");
  EXPECT_EQ(commands_.size(), 2u) << "the drivers are prepared again";
  EXPECT_EQ(lineCount("starts"), 1);

  ::unlink("ready");
  beacons = 0;
  auto restarted = trigger("restart_application");
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->success);
  EXPECT_EQ(restarted->message, "Application restarted");
  EXPECT_FALSE(alive(first));
  EXPECT_GE(beacons.load(), 5) << "announcements went on during the one-second stop";
  ASSERT_TRUE(ready());
  EXPECT_EQ(lineCount("starts"), 2);

  auto stopped = trigger("stop_application");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->success);
  EXPECT_EQ(stopped->message, "Application stopped (exited (code=0))");

  // Nothing of its own left: the lifecycle shutdown finds only the beacon and the test client.
  auto nothing = trigger("stop_application");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->success);
  EXPECT_EQ(nothing->message, "Shutdown: 0 lifecycle node(s) OK, 0 not stopped.");
}

TEST_F(BeaconProcessServicesTest, StartsAtLaunchAndStopsAtAnOrderlyEnd) {
  writeScript("echo $$ >> starts; trap 'exit 0' INT; while :; do sleep 0.05; done");
  auto beacon = makeBeacon({rclcpp::Parameter("start_application_at_launch", true),
                            rclcpp::Parameter("stop_application_at_exit", true)});
  ASSERT_TRUE(waitUntil([] { return lineCount("starts") == 1; })) << "started without being spun";
  const pid_t pid = std::stoi(readFile("starts"));
  EXPECT_TRUE(alive(pid));
  drop(beacon);
  EXPECT_FALSE(groupAlive(pid));
  EXPECT_FALSE(std::ifstream("run.sh.pid").good());
  EXPECT_EQ(lineCount("starts"), 1);
}

// A beacon that died left its application running: the next one, set to start one at launch,
// takes it over instead (restarting it would end the recordings and follow-me for nothing).
TEST_F(BeaconProcessServicesTest, ABeaconStartedAtLaunchTakesOverTheApplicationItFinds) {
  writeScript(
      "echo $$ >> starts; trap 'exit 0' INT; echo ready > ready; while :; do sleep 0.05; done");
  auto first = makeBeacon();
  std::string message;
  ASSERT_TRUE(first->startExternalApplication(message)) << message;
  ASSERT_TRUE(ready());
  const pid_t pid = std::stoi(readFile("starts"));
  drop(first);  // as a beacon that died: the application keeps running

  auto second = makeBeacon({rclcpp::Parameter("start_application_at_launch", true),
                            rclcpp::Parameter("stop_application_at_exit", true)});
  EXPECT_FALSE(second->startExternalApplication(message));
  EXPECT_EQ(message, "Application already running (pid=" + std::to_string(pid) + ")");
  drop(second);  // its orderly end stops what it took over
  EXPECT_FALSE(groupAlive(pid));
  EXPECT_EQ(lineCount("starts"), 1) << "the application was started again";
}

TEST_F(BeaconProcessServicesTest, ARestartedBeaconStopsTheApplicationItStarted) {
  writeScript(
      "echo $$ >> starts; trap 'exit 0' INT; echo ready > ready; while :; do sleep 0.05; done");
  auto first = makeBeacon();
  std::string message;
  ASSERT_TRUE(first->startExternalApplication(message)) << message;
  ASSERT_TRUE(ready());
  const pid_t pid = std::stoi(readFile("starts"));
  drop(first);  // stop_application_at_exit is off: the application keeps running
  ASSERT_TRUE(alive(pid));

  auto second = makeBeacon();
  EXPECT_FALSE(second->startExternalApplication(message));
  EXPECT_EQ(message, "Application already running (pid=" + std::to_string(pid) + ")");
  EXPECT_TRUE(second->stopExternalApplication(message));
  EXPECT_EQ(message, "Application stopped (exited (code=0))");
  EXPECT_FALSE(groupAlive(pid));
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return 1;
  gSelf = self;
  if (argc > 1 && std::string(argv[1]) == kStartAndLeave) {
    // A beacon process that starts the application and ends without stopping it.
    bp::ApplicationProcess app;
    std::string message, warning;
    return app.start(message, warning) ? 0 : 1;
  }
  if (argc > 1 && std::string(argv[1]) == kStartAndStay) {
    // A beacon process that starts the application from a thread that then ends, and stays
    // until it is killed (at most 60 s).
    bp::ApplicationProcess app;
    std::thread([&app] {
      std::string message, warning;
      app.start(message, warning);
    }).join();
    std::this_thread::sleep_for(60s);
    return 0;
  }
  if (::getpid() == 1) {
    // Pid 1 of the test's own namespace: orphans come here. Reap them while the tests run in
    // a child; its status is the test's.
    const pid_t tests = ::fork();
    if (tests < 0) return 1;
    if (tests > 0) {
      while (true) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended == tests) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (ended < 0 && errno != EINTR) return 1;
      }
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
