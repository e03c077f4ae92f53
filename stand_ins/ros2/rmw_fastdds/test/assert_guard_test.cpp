// The handler of failed assertions every program carries: Fast DDS's one known race is passed
// over, every other assertion still aborts, and the library's calls really reach the handler.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function);

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLeaseCheck =
    "void eprosima::fastrtps::rtps::PDP::check_remote_participant_liveliness("
    "eprosima::fastrtps::rtps::ParticipantProxyData*)";

// Runs `body` in a child process; its exit status and what it wrote to stderr.
std::pair<int, std::string> inChild(void (*body)()) {
  char path[] = "/tmp/assert_guard_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {-1, "mkstemp failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, STDERR_FILENO);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  return {status, text.str()};
}

TEST(FastDdsAssertGuard, PassesOverTheLeaseRaceOnlyAndAbortsOnEveryOtherAssertion) {
  const auto [passed, passedText] = inChild([] {
    __assert_fail("GUID_t::unknown() != remote_participant->m_guid",
                  "./src/cpp/rtps/builtin/discovery/participant/PDP.cpp", 1140, kLeaseCheck);
  });
  EXPECT_TRUE(WIFEXITED(passed) && WEXITSTATUS(passed) == 0) << passedText;
  EXPECT_NE(passedText.find("passed over"), std::string::npos) << passedText;

  const struct {
    const char* what;
    const char* assertion;
    const char* file;
    const char* function;
  } others[] = {
      {"another expression", "remote_participant != nullptr",
       "./src/cpp/rtps/builtin/discovery/participant/PDP.cpp", kLeaseCheck},
      {"another file", "GUID_t::unknown() != remote_participant->m_guid", "src/our/PDP.cpp",
       kLeaseCheck},
      {"another function", "GUID_t::unknown() != remote_participant->m_guid",
       "./src/cpp/rtps/builtin/discovery/participant/PDP.cpp",
       "void eprosima::fastrtps::rtps::PDP::other()"},
      {"our own", "count > 0", "node.cpp", "int main()"},
  };
  static const char* assertion;
  static const char* file;
  static const char* function;
  for (const auto& o : others) {
    assertion = o.assertion;
    file = o.file;
    function = o.function;
    const auto [status, text] = inChild([] { __assert_fail(assertion, file, 7, function); });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << o.what << ": " << text;
    // The C library's own report.
    EXPECT_NE(text.find(std::string("Assertion `") + o.assertion + "' failed."), std::string::npos)
        << o.what << ": " << text;
  }
}

// Run with every symbol bound at load time, the dynamic linker says which definition Fast DDS's
// calls to the handler reach: the program's, not the C library's.
TEST(FastDdsAssertGuard, FastDdsCallsReachTheProgramsHandler) {
  const fs::path dir = fs::temp_directory_path() / ("assert_guard_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const char* variable : {"RMW_FASTDDS_PEER", "PAYLOAD_COMPONENT_CONTAINER"}) {
    const char* program = std::getenv(variable);
    ASSERT_NE(program, nullptr) << variable;
    const fs::path trace = dir / fs::path(program).filename();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("LD_BIND_NOW", "1", 1);
      ::setenv("LD_DEBUG", "bindings", 1);
      ::setenv("LD_DEBUG_OUTPUT", trace.c_str(), 1);
      ::setenv("PAYLOAD_ROS_TRANSPORT", "in_process", 1);
      ::execl(program, program, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The bindings are made before the program starts; it is stopped once they are written.
    const auto binding = [&] {
      std::string found;
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind(trace.filename().string() + ".", 0) != 0)
          continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
          if (line.find("libfastrtps") != std::string::npos &&
              line.find("`__assert_fail'") != std::string::npos) {
            found = line;
          }
        }
      }
      return found;
    };
    std::string line;
    for (int i = 0; i < 200 && (line = binding()).empty(); ++i) std::this_thread::sleep_for(50ms);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_FALSE(line.empty()) << program << ": no binding of __assert_fail for Fast DDS";
    const std::string to = line.substr(line.find(" to "));
    EXPECT_NE(to.find(fs::path(program).filename().string()), std::string::npos) << line;
    EXPECT_EQ(to.find("libc.so"), std::string::npos) << line;
  }
  fs::remove_all(dir);
}

}  // namespace
