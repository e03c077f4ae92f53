// The payload_launch program end to end: real processes, real signals, /proc to check for
// leftovers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "payload_launch/testing/LaunchedSystem.hpp"
#include "payload_test/wait.hpp"

namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using payload_test::waitUntil;

/// A process that still exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_ = env("PAYLOAD_LAUNCH");
    child_ = env("PAYLOAD_LAUNCH_TEST_CHILD");
    ASSERT_FALSE(launcher_.empty());
    ASSERT_FALSE(child_.empty());
    char dir[] = "/tmp/launcher_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (pid_t pid : pids_) {
      EXPECT_FALSE(alive(pid)) << "left behind: " << pid;
      if (alive(pid)) {
        ::kill(pid, SIGKILL);
      }
    }
    const std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  void start(const std::string& yaml) {
    const std::string file = dir_ + "/test.launch.yaml";
    std::ofstream(file) << yaml;
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const int out = ::open((dir_ + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open((dir_ + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execl(launcher_.c_str(), launcher_.c_str(), file.c_str(), static_cast<char*>(nullptr));
      ::_exit(126);
    }
  }

  /// Waits for the launcher to end; its exit status, or -1 when it had to be killed.
  int finish(std::chrono::milliseconds limit = 15s) {
    int status = 0;
    const bool done = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string out() const { return readTextFile(dir_ + "/out.txt"); }
  std::string err() const { return readTextFile(dir_ + "/err.txt"); }

  /// Waits for a pid file and remembers the pid for the leftover check.
  pid_t pidFrom(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    pid_t pid = 0;
    waitUntil(
        [&] {
          std::ifstream(path) >> pid;
          return pid > 0;
        },
        30s);
    if (pid > 0) {
      pids_.push_back(pid);
    }
    return pid;
  }

  std::string child(const std::string& args) const {
    return "    executable: " + child_ + "\n    arguments: [" + args + "]\n";
  }

  std::string launcher_;
  std::string child_;
  std::string dir_;
  pid_t pid_ = -1;
  std::vector<pid_t> pids_;
};

TEST_F(LauncherTest, StartsProcessesRelaysTheirOutputAndStopsEverythingOnSigint) {
  ::mkdir((dir_ + "/work").c_str(), 0755);
  start(
      "launch:\n"
      "  sigint_timeout: 0.5\n"
      "  sigterm_timeout: 2\n"
      "  environment: {LAUNCH_WIDE: everywhere}\n"
      "processes:\n"
      "  - name: alpha\n" +
      child("--print, hello from alpha, --print-env, LAUNCH_WIDE, --print-cwd, --grandchild, " +
            dir_ + "/grand.pid, --pidfile, " + dir_ + "/alpha.pid") +
      "    working_directory: work\n"
      "  - name: beta\n" +
      child("--eprint, warning from beta, --print-env, ONLY_BETA, --ignore, INT, --partial, "
            "beta tail, --pidfile, " +
            dir_ + "/beta.pid") +
      "    environment: {ONLY_BETA: 'yes'}\n");
  const pid_t alpha = pidFrom("alpha.pid");
  const pid_t beta = pidFrom("beta.pid");
  const pid_t grandchild = pidFrom("grand.pid");
  ASSERT_GT(alpha, 0) << err();
  ASSERT_GT(beta, 0) << err();
  ASSERT_GT(grandchild, 0) << err();
  ASSERT_TRUE(
      waitUntil([&] { return err().find("[beta] warning from beta") != std::string::npos; }, 5s))
      << err();

  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(finish(), 0) << err();

  const std::string stdout_text = out();
  for (const std::string& line :
       std::vector<std::string>{"[alpha] hello from alpha\n", "[alpha] LAUNCH_WIDE=everywhere\n",
                                "[alpha] cwd=" + dir_ + "/work\n", "[beta] ONLY_BETA=yes\n",
                                "[alpha] child got SIGINT\n"}) {
    EXPECT_NE(stdout_text.find(line), std::string::npos) << "missing " << line << stdout_text;
  }
  // An unterminated last line still comes out, behind its prefix, when the process ends.
  EXPECT_NE(stdout_text.find("[beta] beta tail\n"), std::string::npos) << stdout_text;
  EXPECT_EQ(stdout_text.find("warning from beta"), std::string::npos);
  // beta and alpha's grandchild ignore SIGINT: the SIGTERM stage reaches the grandchild
  // through alpha's process group although alpha itself has ended.
  EXPECT_NE(err().find("sending SIGTERM to 'alpha', 'beta'"), std::string::npos) << err();
  for (pid_t pid : {alpha, beta, grandchild}) {
    EXPECT_FALSE(alive(pid)) << pid;
  }
}

TEST_F(LauncherTest, EscalatesToSigtermThenSigkillWhenSignalsAreIgnored) {
  start(
      "launch: {sigint_timeout: 0.3, sigterm_timeout: 0.3}\n"
      "processes:\n"
      "  - name: gamma\n" +
      child("--ignore, INT, --pidfile, " + dir_ + "/gamma.pid") + "  - name: delta\n" +
      child("--ignore, INT, --ignore, TERM, --pidfile, " + dir_ + "/delta.pid"));
  const pid_t gamma = pidFrom("gamma.pid");
  const pid_t delta = pidFrom("delta.pid");
  ASSERT_GT(gamma, 0) << err();
  ASSERT_GT(delta, 0) << err();

  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(finish(), 0) << err();
  const std::string log = err();
  EXPECT_NE(log.find("still running 0.3 s after SIGINT; sending SIGTERM to 'gamma', 'delta'"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("still running 0.3 s after SIGTERM; sending SIGKILL to 'delta'"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("process 'delta' (pid " + std::to_string(delta) + ") stopped with signal 9"),
            std::string::npos)
      << log;
  EXPECT_FALSE(alive(gamma));
  EXPECT_FALSE(alive(delta));
}

TEST_F(LauncherTest, ReportsAnUnexpectedExitAndKeepsTheOthersRunning) {
  start(
      "processes:\n"
      "  - name: crasher\n" +
      child("--exit, 3, --after, 100") + "  - name: steady\n" +
      child("--pidfile, " + dir_ + "/steady.pid") + "  - name: blinker\n" +
      child("--exit, 0, --after, 50") +
      "    respawn: true\n"
      "    respawn_delay: 0.1\n");
  const pid_t steady = pidFrom("steady.pid");
  ASSERT_GT(steady, 0) << err();
  ASSERT_TRUE(waitUntil([&] {
    return err().find("exited unexpectedly with exit code 3") != std::string::npos;
  })) << err();
  EXPECT_NE(err().find("process 'crasher' (pid "), std::string::npos) << err();
  ASSERT_TRUE(waitUntil([&] {
    const std::string log = err();
    const auto first = log.find("process 'blinker' started");
    return first != std::string::npos &&
           log.find("process 'blinker' started", first + 1) != std::string::npos;
  })) << err();
  EXPECT_NE(err().find("respawning 'blinker' in 0.1 s"), std::string::npos) << err();
  EXPECT_TRUE(alive(steady));

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(finish(), 1) << "an unexpected failure makes the launch fail\n" << err();
}

// A process that proved itself alive and then stands still (SIGSTOP here, a deadlock in the
// field) is killed and started again within its bound; one that keeps proving, and one that
// never proves (a program that knows nothing of the check), are left alone.
TEST_F(LauncherTest, AProcessThatFallsSilentIsKilledAndRespawnedOthersAreLeftAlone) {
  start(
      "processes:\n"
      "  - name: stuck\n" +
      child("--prove-every, 100, --pidfile, " + dir_ + "/stuck.pid") +
      "    liveliness_timeout: 2.0\n"
      "    respawn: true\n"
      "    respawn_delay: 0.1\n"
      "  - name: prover\n" +
      child("--prove-every, 100, --exit, 0, --after, 5000") +
      "    liveliness_timeout: 2.0\n"
      "  - name: silent\n" +
      child("--exit, 0, --after, 5000") + "    liveliness_timeout: 2.0\n");
  const pid_t first = pidFrom("stuck.pid");
  ASSERT_GT(first, 0) << err();
  // Its first proof is sent before its pid file is written: it is watched from here on.
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] {
    pid_t now = 0;
    std::ifstream(dir_ + "/stuck.pid") >> now;
    return now > 0 && now != first;
  })) << err();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
  pidFrom("stuck.pid");
  EXPECT_FALSE(alive(first));
  EXPECT_LT(took, 10.0) << "the bound is 2 s";
  const std::string log = err();
  EXPECT_NE(log.find("process 'stuck' (pid " + std::to_string(first) + ") silent for 2."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("(liveliness_timeout 2.0 s): killing its process group"), std::string::npos)
      << log;
  EXPECT_NE(log.find("respawning 'stuck' in 0.1 s (restart 1)"), std::string::npos) << log;

  // The other two ran 5 s, past the bound, and ended by themselves with 0.
  auto finished = [this](const std::string& name) {
    std::istringstream lines(err());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("process '" + name + "' (pid ") != std::string::npos &&
          line.find(") finished with exit code 0") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(waitUntil([&] { return finished("prover") && finished("silent"); }, 30s)) << err();
  std::istringstream lines(err());
  int silences = 0;
  for (std::string line; std::getline(lines, line);) {
    silences += line.find(") silent for ") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(silences, 1) << "only the stuck process, once\n" << err();
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(finish(), 1) << "the stuck process ended unexpectedly\n" << err();
}

// A process started again whose predecessor left a descendant writing to its output (the
// application a killed beacon leaves running): that output is still relayed, behind the same
// name. Unread, the pipe filled and every writer in the application blocked.
TEST_F(LauncherTest, OutputOfWhatAProcessLeftRunningIsRelayedAfterItsRestart) {
  start(
      "launch: {sigint_timeout: 0.5, sigterm_timeout: 0.5}\n"
      "processes:\n"
      "  - name: parent\n" +
      child("--chatty-escapee, " + dir_ + "/escapee.pid, --exit, 1, --after, 0") +
      "    respawn: true\n"
      "    respawn_delay: 0.1\n"
      "    respawn_max_delay: 0.1\n");
  ASSERT_GT(pidFrom("escapee.pid"), 0) << err();
  ASSERT_TRUE(waitUntil([&] {
    return err().find("respawning 'parent' in 0.1 s (restart 2)") != std::string::npos;
  })) << err();
  const auto mark = err().size();
  EXPECT_TRUE(waitUntil([&] {
    const std::string text = err();
    return text.find("[parent] escapee", mark) != std::string::npos;
  })) << err().substr(mark);
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(finish(), 1) << err();
}

// Two senders of one stop (a restarted beacon and the launcher that adopted its predecessor's
// application both send SIGINT to it): the second, right after the first, is not an operator's
// second Ctrl-C and does not skip the orderly stage.
TEST_F(LauncherTest, ASecondSigintRightAfterTheFirstIsTheSameStop) {
  start(
      "launch: {sigint_timeout: 2.0, sigterm_timeout: 2.0}\n"
      "processes:\n"
      "  - name: stubborn\n" +
      child("--ignore, INT, --pidfile, " + dir_ + "/stubborn.pid"));
  ASSERT_GT(pidFrom("stubborn.pid"), 0) << err();
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  ASSERT_TRUE(waitUntil([&] { return err().find("stopping every process") != std::string::npos; }));
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(finish(), 0) << err();
  const std::string log = err();
  EXPECT_EQ(log.find("stop requested again"), std::string::npos) << log;
  EXPECT_NE(log.find("still running 2.0 s after SIGINT; sending SIGTERM to 'stubborn'"),
            std::string::npos)
      << log;
}

// The video container asks for this: its encoders' huge-page buffers grew for half an hour.
// The setting must reach the process itself (and stay across its exec); the others inherit the
// launcher's, as this test's own.
TEST_F(LauncherTest, TransparentHugePagesTurnedOffReachOnlyThatProcess) {
  std::string own;
  std::istringstream lines(readTextFile("/proc/self/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("THP_enabled:", 0) == 0) {
      own = line;
    }
  }
  ASSERT_FALSE(own.empty()) << "this kernel does not say whether a process has huge pages";
  const std::string status =
      "    executable: /bin/grep\n    arguments: [THP_enabled, /proc/self/status]\n";
  start(
      "processes:\n"
      "  - name: plain\n" +
      status + "  - name: without\n" + status +
      "    transparent_huge_pages: false\n"
      "  - name: with\n" +
      status + "    transparent_huge_pages: true\n");
  EXPECT_EQ(finish(), 0) << err();
  const std::string text = out();
  EXPECT_NE(text.find("[without] THP_enabled:\t0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[plain] " + own + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[with] " + own + "\n"), std::string::npos) << text;
}

TEST_F(LauncherTest, AProcessThatKeepsFailingIsRestartedLessAndLessOftenUpToTheBound) {
  start(
      "processes:\n"
      "  - name: broken\n" +
      child("--exit, 3, --after, 0") +
      "    respawn: true\n"
      "    respawn_delay: 0.1\n"
      "    respawn_max_delay: 0.3\n");
  const std::vector<std::string> expected{"in 0.1 s (restart 1)", "in 0.2 s (restart 2)",
                                          "in 0.3 s (restart 3)", "in 0.3 s (restart 4)"};
  ASSERT_TRUE(waitUntil([&] {
    return err().find("respawning 'broken' " + expected.back()) != std::string::npos;
  })) << err();
  const std::string log = err();
  std::size_t at = 0;
  for (const std::string& step : expected) {
    at = log.find("respawning 'broken' " + step, at);
    EXPECT_NE(at, std::string::npos) << step << "\n" << log;
  }
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(finish(), 1) << err();
}

// A helper that made a session of its own and lost its parent is not in any group the
// launcher started; it comes back to the launcher as subreaper and must be stopped too.
TEST_F(LauncherTest, AnOrphanThatLeftItsProcessGroupIsStoppedWithTheOthers) {
  start(
      "launch: {sigint_timeout: 0.5, sigterm_timeout: 0.5}\n"
      "processes:\n"
      "  - name: leaver\n" +
      child("--escapee, " + dir_ + "/escapee.pid, --exit, 0, --after, 0") + "  - name: steady\n" +
      child("--pidfile, " + dir_ + "/steady.pid"));
  const pid_t escapee = pidFrom("escapee.pid");
  ASSERT_GT(pidFrom("steady.pid"), 0) << err();
  ASSERT_GT(escapee, 0) << err();
  ASSERT_TRUE(waitUntil([&] {
    return err().find("process 'leaver' (pid ") != std::string::npos &&
           err().find("finished with exit code 0") != std::string::npos;
  })) << err();
  ASSERT_TRUE(alive(escapee));

  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(finish(), 0) << err();
  EXPECT_FALSE(alive(escapee)) << err();
}

TEST_F(LauncherTest, AProcessWhosePackageIsNotBuiltIsReportedAndTheOthersRun) {
  start(
      "processes:\n"
      "  - name: later\n"
      "    executable: web_console_not_here\n"
      "    package: payload_launch_test_unbuilt_package\n"
      "  - name: steady\n" +
      child("--pidfile, " + dir_ + "/steady.pid"));
  const pid_t steady = pidFrom("steady.pid");
  ASSERT_GT(steady, 0) << err();
  EXPECT_NE(err().find("process 'later' not started: its package "
                       "'payload_launch_test_unbuilt_package' is not built"),
            std::string::npos)
      << err();
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(finish(), 0) << err();
  EXPECT_FALSE(alive(steady));
}

TEST_F(LauncherTest, TheEndOfARequiredProcessStopsTheLaunch) {
  start(
      "processes:\n"
      "  - name: main\n" +
      child("--wait-for, " + dir_ + "/helper.pid, --exit, 5, --after, 200") +
      "    required: true\n"
      "  - name: helper\n" +
      child("--pidfile, " + dir_ + "/helper.pid"));
  const pid_t helper = pidFrom("helper.pid");
  ASSERT_GT(helper, 0) << err();
  EXPECT_EQ(finish(), 1) << err();
  EXPECT_NE(err().find("required process 'main' ended; stopping the launch"), std::string::npos)
      << err();
  EXPECT_FALSE(alive(helper));
}

TEST_F(LauncherTest, ProcessesDieWithAKilledLauncher) {
  start("processes:\n  - name: orphan\n" + child("--pidfile, " + dir_ + "/orphan.pid"));
  const pid_t orphan = pidFrom("orphan.pid");
  ASSERT_GT(orphan, 0) << err();
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  finish();
  EXPECT_TRUE(waitUntil([&] { return !alive(orphan); }));
}

TEST_F(LauncherTest, AMalformedFileIsRefusedWithItsLine) {
  start("processes:\n  - name: a\n    executable: [\n");
  EXPECT_EQ(finish(), 2);
  const std::string log = err();
  EXPECT_NE(log.find("payload_launch: error: " + dir_ + "/test.launch.yaml:4:"), std::string::npos)
      << log;
}

// The tests' program runner empties the output file before it returns: a test that reads the
// output at once (a loaded machine may run the child much later) never reads what an earlier
// program left at the same path. Before, the child emptied it, and a live KLV reader counted
// the previous reader's packets, was stopped at once and returned none.
TEST_F(LauncherTest, ATestProgramsOutputHoldsNothingOfAnEarlierOne) {
  const std::string path = dir_ + "/out.txt";
  for (int round = 0; round < 20; ++round) {
    { std::ofstream(path) << "left by an earlier program\n"; }
    payload_launch::testing::LaunchedSystem child({"/bin/sh", "-c", "echo fresh"}, path, {});
    EXPECT_EQ(child.output().find("earlier"), std::string::npos) << "round " << round;
    ASSERT_TRUE(child.wait(payload_test::kDefaultWait)) << "round " << round;
    EXPECT_EQ(child.output(), "fresh\n") << "round " << round;
  }
}

}  // namespace
