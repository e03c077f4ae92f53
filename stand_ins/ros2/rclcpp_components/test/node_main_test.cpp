// The common main of node executables: it ends when the node is finalized or on SIGINT.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../rclcpp/test/dds_domain.hpp"
#include "payload_test/missing_dependency.hpp"
#include "payload_test/wait.hpp"

namespace {

using namespace std::chrono_literals;

struct ProgramRun {
  pid_t pid = -1;
  std::string log;

  ProgramRun() = default;
  ProgramRun(ProgramRun&& other) noexcept : pid(other.pid), log(std::move(other.log)) {
    other.pid = -1;
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  // A case that stopped early leaves no program behind.
  ~ProgramRun() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::string output() const {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  /// Exit status, or -1 when it did not end in time (then it is killed).
  int wait(std::chrono::milliseconds limit) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
    return -1;
  }
};

/// `alive_fd` >= 0: handed to the program as the launcher hands its liveliness socket.
ProgramRun start(const std::vector<std::string>& args, int alive_fd = -1) {
  ProgramRun run;
  run.log = "/tmp/node_main_test_" + std::to_string(::getpid()) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".log";
  const std::string program = std::getenv("NODE_MAIN_TEST_PROGRAM");
  const std::string alive = "PAYLOAD_LAUNCH_ALIVE_FD=" + std::to_string(alive_fd);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    envp.push_back(*e);
  }
  if (alive_fd >= 0) {
    envp.push_back(const_cast<char*>(alive.c_str()));
  }
  envp.push_back(nullptr);
  run.pid = ::fork();
  if (run.pid == 0) {
    if (alive_fd >= 0) {
      ::fcntl(alive_fd, F_SETFD, 0);
    }
    const int fd = ::open(run.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(126);
  }
  return run;
}

TEST(NodeMain, EndsWhenTheNodeIsFinalized) {
  ProgramRun run = start({"--ros-args", "-r", "__node:=renamed", "-r", "__ns:=/tools"});
  EXPECT_EQ(run.wait(payload_test::kProcessWait), 0) << run.output();
  EXPECT_NE(run.output().find("active as /tools/renamed"), std::string::npos) << run.output();
  std::remove(run.log.c_str());
}

TEST(NodeMain, EndsOnSigint) {
  ProgramRun run = start({"--stay"});
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (run.output().find("active as") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(run.output().find("active as /self_stopping"), std::string::npos) << run.output();
  ::kill(run.pid, SIGINT);
  EXPECT_EQ(run.wait(payload_test::kProcessWait), 0) << run.output();
  std::remove(run.log.c_str());
}

// The program proves itself alive to its launcher once a second, from its executor.
TEST(NodeMain, ProvesItselfAliveToItsLauncher) {
  int alive[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, alive), 0);
  ProgramRun run = start({"--stay"}, alive[1]);
  ::close(alive[1]);
  timeval wait{15, 0};
  ASSERT_EQ(::setsockopt(alive[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)), 0);
  char proof = 0;
  int proofs = 0;
  for (; proofs < 2 && ::recv(alive[0], &proof, 1, 0) == 1; ++proofs) {
    EXPECT_EQ(proof, '.');
  }
  EXPECT_EQ(proofs, 2) << run.output();
  ::kill(run.pid, SIGINT);
  EXPECT_EQ(run.wait(payload_test::kProcessWait), 0) << run.output();
  ::close(alive[0]);
  std::remove(run.log.c_str());
}

// A teardown that hangs once the node is stopping (a middleware deadlock in its endpoints' deletion
// was seen so): the launcher's SIGTERM ends it, and the program says where it was.
TEST(NodeMain, ASignalWhileTheNodeIsDestroyedEndsItAndSaysWhere) {
  ProgramRun run = start({"--stay", "--hang-in-destructor"});
  const auto has = [&](const char* text) {
    return payload_test::waitUntil([&] { return run.output().find(text) != std::string::npos; },
                                   payload_test::kProcessWait);
  };
  ASSERT_TRUE(has("active as /self_stopping")) << run.output();
  ::kill(run.pid, SIGINT);
  ASSERT_TRUE(has("destructor entered")) << run.output();
  ::kill(run.pid, SIGTERM);
  EXPECT_EQ(run.wait(payload_test::kProcessWait), 128 + SIGTERM) << run.output();
  EXPECT_NE(
      run.output().find(
          "SIGTERM while stopping (destroying the node '/self_stopping'): ending the process now"),
      std::string::npos)
      << run.output();
  std::remove(run.log.c_str());
}

TEST(NodeMain, AFailingConstructorIsReported) {
  ProgramRun run = start({"--throw"});
  EXPECT_EQ(run.wait(payload_test::kProcessWait), 1) << run.output();
  EXPECT_NE(run.output().find("cannot construct the node: no configuration file"),
            std::string::npos)
      << run.output();
  std::remove(run.log.c_str());
}

struct EventThread {
  bool attached = false;  // gdb could attach (ptrace is allowed here)
  pid_t id = 0;  // the thread whose stack is in the middleware's timer loop; 0 when none is
};

EventThread middlewareEventThread(pid_t pid) {
  const std::string command =
      "gdb -nx -batch -p " + std::to_string(pid) + " -ex 'thread apply all bt 12' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  EventThread found;
  if (out == nullptr) {
    return found;
  }
  pid_t current = 0;
  char line[4096];
  while (std::fgets(line, sizeof(line), out) != nullptr) {
    const std::string text = line;
    const size_t lwp = text.find("(LWP ");
    if (text.rfind("Thread ", 0) == 0 && lwp != std::string::npos) {
      found.attached = true;
      current = static_cast<pid_t>(std::atoi(text.c_str() + lwp + 5));
    } else if (found.id == 0 && text.find("ResourceEvent::event_service") != std::string::npos) {
      found.id = current;
    }
  }
  ::pclose(out);
  return found;
}

// Fast DDS 2.9 can deadlock its event thread (lease checks, announcements, resends); the peers
// then drop the process for good. Here that thread alone is held (ptrace stops one thread), as
// the deadlock holds it: the program must end, say why, and leave the restart to its launcher.
TEST(NodeMain, AStuckMiddlewareEventThreadEndsTheProgramSoThatItCanBeRestarted) {
  if (::access("/usr/bin/gdb", X_OK) != 0) {
    PAYLOAD_SKIP_MISSING_DEPENDENCY() << "gdb (Debian package gdb) finds the middleware's thread";
  }
  payload_test::claim_dds_domain();  // a 2 s lease: the watch's bound is 10 s
  ProgramRun run = start({"--stay"});
  const auto has = [&](const char* text) {
    return payload_test::waitUntil([&] { return run.output().find(text) != std::string::npos; },
                                   payload_test::kProcessWait);
  };
  ASSERT_TRUE(has("active as /self_stopping")) << run.output();
  // The thread is known by its stack, read to a depth of 12 frames: while it runs a timer's work
  // (deeper still under ThreadSanitizer) its loop lies below them, so it is looked for until seen.
  EventThread event;
  payload_test::waitUntil(
      [&] {
        event = middlewareEventThread(run.pid);
        return !event.attached || event.id != 0;
      },
      payload_test::kProcessWait);
  if (!event.attached) {
    ::kill(run.pid, SIGINT);
    run.wait(payload_test::kProcessWait);
    PAYLOAD_SKIP_MISSING_DEPENDENCY()
        << "gdb cannot attach to a child process here: ptrace is "
           "not allowed (kernel.yama.ptrace_scope above 1, or a container without CAP_SYS_PTRACE)";
  }
  const pid_t thread = event.id;
  ASSERT_NE(thread, 0) << "no thread of the program is in the middleware's timer loop";
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr), 0);
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr), 0);
  const bool said = has("the DDS middleware's event thread of this process has not run for");
  // A traced thread keeps its process from ending until it is let go (or reaped once dead).
  if (::ptrace(PTRACE_DETACH, thread, nullptr, nullptr) != 0) {
    payload_test::waitUntil([&] { return ::waitpid(thread, nullptr, __WALL | WNOHANG) != 0; }, 10s);
  }
  EXPECT_TRUE(said) << run.output();
  EXPECT_EQ(run.wait(payload_test::kProcessWait), 70) << run.output();
  EXPECT_NE(
      run.output().find("ending the process (exit status 70) so that it can be started again"),
      std::string::npos)
      << run.output();
  std::remove(run.log.c_str());
}

}  // namespace
