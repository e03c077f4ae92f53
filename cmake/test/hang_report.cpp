// Linked into every test program (payload_add_gtest). A test that hangs is killed by CTest at its
// time limit, and its output then says nothing of where it hung: a rare hang seen once on a CI
// machine could not be diagnosed. Shortly before that limit (PAYLOAD_TEST_TIMEOUT, in seconds)
// this prints the running test's name and the stack of every thread, through gdb where the
// machine has it. A test that ends in time never sees it.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Seconds before CTest's limit at which the report is made: time enough for gdb to attach and
// walk every thread of a large test program.
constexpr double kMarginSeconds = 15;

void report(double limitSeconds) {
  std::string test = "(between tests)";
  if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    test = std::string(info->test_suite_name()) + "." + info->name();
  }
  std::fprintf(stderr,
               "\n[hang report] %s is still running %.0f s after the start; CTest stops this "
               "program at %.0f s. The stacks of its threads:\n",
               test.c_str(), limitSeconds - kMarginSeconds, limitSeconds);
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
    if (!(limit > 2 * kMarginSeconds)) return;
    std::thread([limit] {
      std::this_thread::sleep_for(std::chrono::duration<double>(limit - kMarginSeconds));
      report(limit);
    }).detach();
  }
};

const HangReport kHangReport;

}  // namespace
