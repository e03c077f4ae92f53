// A launch description started by payload_launch from a test: output collected in a file,
// polled for lines, stopped with SIGINT like an operator's Ctrl-C. Header only, for tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "payload_test/wait.hpp"

namespace payload_launch::testing {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// payload_test::waitUntil, polling every 50 ms: the checks of a launched system read its output
// file, and that often is enough.
template <typename Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds limit) {
  return payload_test::waitUntil(std::forward<Condition>(condition), limit,
                                 std::chrono::milliseconds(50));
}

// A fresh folder /tmp/<prefix>XXXXXX for one launch's description and output; empty when it
// cannot be made. The folder stays, for reading after a failure.
inline std::string makeRunDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// A description of one container process `name` of `executable` run from `workingDirectory`,
// with the launcher's stop time-outs of the tests; `keys` are further keys of the process (each
// line "    key: value\n"). The node lines ("      - {package: ...}") follow.
inline std::string containerProcess(const std::string& name, const std::string& executable,
                                    const std::string& workingDirectory,
                                    const std::string& keys = {}) {
  return "launch: {sigint_timeout: 5, sigterm_timeout: 2}\n"
         "processes:\n"
         "  - name: " +
         name +
         "\n"
         "    executable: " +
         executable +
         "\n"
         "    working_directory: " +
         workingDirectory + "\n" + keys + "    nodes:\n";
}

class LaunchedSystem {
 public:
  // Runs `launcher description`, its standard output and error going to `outputPath`. The
  // launcher dies with the test (and its processes with it), so a test killed mid-run, by a
  // time-out or a sanitizer abort, leaves nothing running.
  LaunchedSystem(const std::string& launcher, const std::string& description, std::string outputPath)
      : outputPath_(std::move(outputPath)) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      const int out = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(launcher.c_str(), launcher.c_str(), description.c_str(), static_cast<char*>(nullptr));
      ::_exit(126);
    }
  }
  LaunchedSystem(const LaunchedSystem&) = delete;
  LaunchedSystem& operator=(const LaunchedSystem&) = delete;
  // A test that stops early leaves no launcher behind.
  ~LaunchedSystem() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  std::string output() const { return readFile(outputPath_); }
  bool has(const std::string& text) const { return output().find(text) != std::string::npos; }

  // SIGINT, then up to `limit` for the launcher to end (SIGKILL after that). True when it ended
  // by itself; `status` gets its wait status.
  bool interrupt(std::chrono::milliseconds limit, int& status) {
    status = -1;
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGINT);
    const bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return ended;
  }

  // Sanitizer builds: a report of any launched process, or empty.
  std::string sanitizerReport() const {
    const std::string text = output();
    for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      if (text.find(report) != std::string::npos) return report;
    }
    return {};
  }

 private:
  std::string outputPath_;
  pid_t pid_ = -1;
};

}  // namespace payload_launch::testing
