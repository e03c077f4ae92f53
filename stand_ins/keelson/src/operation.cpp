/*
 * Runs an external program straight from an argument list, with no shell in between, and turns its
 * end into a success flag and a message. The parent makes a pipe and forks, gathers the child's
 * stdout and stderr until end of file or the deadline, then reaps the child and chooses the
 * message. Callers may supply a runner of their own; an empty one is replaced by the real one.
 */
#include "platform/operation.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::string trimWhitespace(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

OperationResult runCommand(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout) {
  if (argv.empty() || argv[0].empty()) {
    return {false, "no command given"};
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return {false, std::string("pipe failed: ") + std::strerror(errno)};
  }
  // These pointers lead into argv's own strings, so argv has to stay unchanged until the exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Before fork: the child only closes, duplicates and executes.
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  // Bound for the fallback close loop: a limit of 1024 is used as it is, a larger one than 1048576
  // is cut to that, and an unknown one becomes 65536.
  const int highestFd = openMax > 0 ? static_cast<int>(std::min<long>(openMax, 1 << 20)) : 1 << 16;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return {false, std::string("fork failed: ") + std::strerror(errno)};
  }
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    // Nothing else of the caller's: its middleware sockets and shared-memory locks would stay held
    // by the command (ports bound, a dead caller's memory taken for a live one's).
    if (::close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < highestFd; ++fd) ::close(fd);
    }
    ::execvp(args[0], args.data());
    const std::string msg = std::string("cannot run ") + args[0] + ": " + std::strerror(errno);
    (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    ::_exit(127);
  }
  ::close(pipeFds[1]);

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  while (true) {
    // Worked out afresh each round, so a program that keeps printing cannot push the deadline
    // back. The cast drops fractions: less than a millisecond left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = ready == 0;
      break;
    }
    char buf[4096];
    // Reading goes on after the stored text has reached its cap; otherwise the pipe would fill and
    // block the child.
    const ssize_t n = ::read(pipeFds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Bounded: a chatty program cannot grow the message without limit.
    if (output.size() < 64 * 1024) output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  if (timedOut) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  // Reached after a kill as well, so the child does not remain a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  output = trimWhitespace(output);
  if (timedOut) {
    return {false, argv[0] + " timed out"};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return {true, output};
  }
  // The program's own text wins; a silent failure gets a made-up message, such as "false exited
  // with status 1".
  if (output.empty()) {
    output = WIFEXITED(status)
                 ? argv[0] + " exited with status " + std::to_string(WEXITSTATUS(status))
                 : argv[0] + " was killed";
  }
  return {false, output};
}

CommandRunner effectiveRunner(const CommandRunner& runner) {
  if (runner) return runner;
  return [](const std::vector<std::string>& argv) { return runCommand(argv); };
}

}  // namespace platform
