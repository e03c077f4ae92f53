// Linked into every test program (payload_add_gtest). A test that hangs is killed by CTest at its
// time limit, and its output then says nothing of where it hung: a rare hang seen once on a CI
// machine could not be diagnosed. Shortly before that limit (PAYLOAD_TEST_TIMEOUT, in seconds)
// this prints the running test's name and the stack of every thread, through gdb where the
// machine has it. A test that ends in time never sees it.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Seconds before CTest's limit at which the report is made: time enough for gdb to attach and
// walk every thread of a large test program, also on a loaded machine (at a load of 170 on 15
// cores, 15 s before a limit of 300 s, CTest stopped the program while gdb was still reading
// its threads, and no stack was printed).
// Short limits keep three quarters of their time for the test.
double marginSeconds(double limitSeconds) {
  return std::max(15.0, std::min(limitSeconds / 4, std::max(30.0, limitSeconds / 10)));
}

void report(double limitSeconds) {
  std::string test = "(between tests)";
  if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    test = std::string(info->test_suite_name()) + "." + info->name();
  }
  // What the cases printed so far: a pipe's buffer would be lost with CTest's kill.
  std::fflush(stdout);
  std::fprintf(stderr,
               "\n[hang report] %s is still running %.0f s after the start; CTest stops this "
               "program at %.0f s. The stacks of its threads:\n",
               test.c_str(), limitSeconds - marginSeconds(limitSeconds), limitSeconds);
  std::fflush(stderr);
  // gdb runs as this program's child; where only ancestors may trace, it must be allowed in.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(::getpid());
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execlp("gdb", "gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex", "thread apply all bt",
             static_cast<char*>(nullptr));
    // Only async-signal-safe calls in the child of a threaded program.
    static const char kNoGdb[] = "[hang report] gdb is not installed: no stacks\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kNoGdb, sizeof(kNoGdb) - 1);
    ::_exit(127);
  }
  if (child > 0) ::waitpid(child, nullptr, 0);
  std::fprintf(stderr, "[hang report] end\n");
  std::fflush(stderr);
}

struct HangReport {
  HangReport() {
    const char* text = std::getenv("PAYLOAD_TEST_TIMEOUT");
    const double limit = text != nullptr ? std::atof(text) : 0;
    if (!(limit > 2 * 15.0)) return;
    std::thread([limit] {
      std::this_thread::sleep_for(std::chrono::duration<double>(limit - marginSeconds(limit)));
      report(limit);
    }).detach();
  }
};

const HangReport kHangReport;

}  // namespace
