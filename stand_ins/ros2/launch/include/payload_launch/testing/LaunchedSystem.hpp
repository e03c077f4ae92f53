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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
bool waitUntil(Condition&& condition,
               std::chrono::milliseconds limit = payload_test::kDefaultWait) {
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
  struct Options {
    // The program leads a process group of its own and every signal goes to the whole group,
    // as a terminal's Ctrl-C does: what it started goes with it, even where it does not pass
    // the signal on.
    bool ownProcessGroup = false;
    // Where the program runs; empty: the test's own working directory.
    std::string workingDirectory;
    // Its whole environment ("NAME=value"); nullopt: the test's own.
    std::optional<std::vector<std::string>> environment;
  };

  // Runs `argv` (its first word looked up on PATH when it names no folder), its standard input
  // from /dev/null and its output and error going to `outputPath` (a relative path is the
  // test's, not the working directory's). The program dies with the
  // test (and what it started with it), so a test killed mid-run, by a time-out or a sanitizer
  // abort, leaves nothing running.
  LaunchedSystem(const std::vector<std::string>& argv, std::string outputPath, Options options)
      : outputPath_(std::move(outputPath)), ownGroup_(options.ownProcessGroup) {
    if (argv.empty()) return;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    if (options.environment) {
      for (const std::string& e : *options.environment) env.push_back(const_cast<char*>(e.c_str()));
      env.push_back(nullptr);
    }
    // Emptied here rather than in the child: a caller that reads the output at once (a loaded
    // machine may run the child much later) must not read what an earlier program left there.
    const int out = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ownGroup_) ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
        ::_exit(125);
      }
      if (options.environment) {
        ::execvpe(args[0], args.data(), env.data());
      } else {
        ::execvp(args[0], args.data());
      }
      ::_exit(126);
    }
    if (out >= 0) ::close(out);
  }
  // Runs `launcher description`.
  LaunchedSystem(const std::string& launcher, const std::string& description,
                 std::string outputPath)
      : LaunchedSystem({launcher, description}, std::move(outputPath), Options{}) {}
  LaunchedSystem(const LaunchedSystem&) = delete;
  LaunchedSystem& operator=(const LaunchedSystem&) = delete;
  // A test that stops early leaves no launcher behind.
  ~LaunchedSystem() {
    if (pid_ > 0 && !ended_) {
      signal(SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string output() const { return readFile(outputPath_); }
  bool has(const std::string& text) const { return output().find(text) != std::string::npos; }

  // To the program, or to its whole group; nothing once it has ended.
  void signal(int number) const {
    if (pid_ > 0 && !ended_) ::kill(ownGroup_ ? -pid_ : pid_, number);
  }
  // Its wait status once it ended within `limit`; nullopt while it runs on.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    if (!ended_) {
      waitUntil(
          [&] {
            ended_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
            return ended_;
          },
          limit);
    }
    if (!ended_) return std::nullopt;
    return status_;
  }

  // SIGINT, then up to `limit` for the launcher to end (SIGKILL after that). True when it ended
  // by itself; `status` gets its wait status.
  bool interrupt(std::chrono::milliseconds limit, int& status) {
    status = -1;
    if (pid_ <= 0) return false;
    signal(SIGINT);
    const bool ended = wait(limit).has_value();
    if (!ended) {
      signal(SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
    status = status_;
    pid_ = -1;
    return ended;
  }

  // Sanitizer builds: a report of any launched process, or empty.
  std::string sanitizerReport() const {
    const std::string text = output();
    for (const char* report :
         {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      if (text.find(report) != std::string::npos) return report;
    }
    return {};
  }

 private:
  std::string outputPath_;
  bool ownGroup_ = false;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

}  // namespace payload_launch::testing
