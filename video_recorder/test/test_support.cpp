#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace recorder_test {

namespace {

constexpr const char* kDirVariable = "RECORDER_TEST_TMPFS_DIR";
constexpr int kUnavailableStatus = 77;
constexpr int kChildTimeoutSeconds = 60;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::filesystem::path makeTestFolder(const std::string& prefix) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      (prefix + "_" + std::to_string(::getpid()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

int runCommand(const std::string& command, std::string& output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string commandOutput(const std::string& command) {
  std::string output;
  runCommand(command, output);
  return output;
}

ChildOutcome runWithPrivateTmpfs(const std::string& testName, const std::string& mountPoint,
                                 uint64_t bytes, std::string& output) {
  // Refused where the root is no mount point of its own (a plain chroot): the reason goes to
  // the caller's message.
  output.clear();
  if (runCommand("unshare -m --propagation private true 2>&1", output) != 0)
    return ChildOutcome::Unavailable;
  output.clear();
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return ChildOutcome::Unavailable;
  const std::string program(self, static_cast<size_t>(length));
  const std::string script = "mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs " +
                             quoted(mountPoint) + " || exit " + std::to_string(kUnavailableStatus) +
                             "; exec " + quoted(program) +
                             " --gtest_brief=1 --gtest_filter=" + quoted(testName);
  const std::string command = std::string(kDirVariable) + "=" + quoted(mountPoint) + " timeout " +
                              std::to_string(kChildTimeoutSeconds) +
                              " unshare -m --propagation private sh -c " + quoted(script);
  const int status = runCommand(command + " 2>&1", output);
  if (status == kUnavailableStatus) return ChildOutcome::Unavailable;
  // A child that skipped (or matched no test) proves nothing.
  const bool ran = output.find("[  PASSED  ] 1 test.") != std::string::npos &&
                   output.find("[  SKIPPED ]") == std::string::npos;
  return status == 0 && ran ? ChildOutcome::Passed : ChildOutcome::Failed;
}

std::string privateTmpfsDir() {
  const char* dir = std::getenv(kDirVariable);
  return dir != nullptr ? dir : "";
}

}  // namespace recorder_test
