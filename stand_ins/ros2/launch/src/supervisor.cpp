#include "payload_launch/supervisor.hpp"

#include "payload_launch/alive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace payload_launch {

namespace {

using Clock = std::chrono::steady_clock;

// A line longer than this is relayed in pieces rather than buffered without limit.
constexpr std::size_t kMaxLine = 64 * 1024;
// After SIGKILL, how long to wait for the kernel to take the processes down.
constexpr std::chrono::seconds kKillGrace{2};
// A respawned process that ran this long was working: its next end restarts it after the
// first delay again instead of the doubled one.
constexpr std::chrono::seconds kSteadyRun{30};
// A stop request this soon after the first one is the same stop, from a second sender (an
// application taken over by a restarted beacon gets SIGINT from the beacon and from the launcher
// that adopted it), not an operator asking for a harder one.
constexpr std::chrono::seconds kSameStop{2};

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // the reader went away: nothing sensible left to do with the output
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) {
    return "exit code " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
  }
  return "status " + std::to_string(status);
}

bool groupAlive(pid_t pgid) {
  return pgid > 0 && (::kill(-pgid, 0) == 0 || errno == EPERM);
}

/// A process that left its parent's session or group and then lost that parent comes to us as
/// subreaper, outside every group we started: it must still be stopped with the others.
struct Adopted {
  pid_t pid;
  pid_t pgrp;
};

std::vector<Adopted> adoptedChildren(const std::vector<pid_t>& own) {
  std::vector<Adopted> found;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return found;
  }
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') {
      continue;
    }
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    if (!std::getline(in, text)) {
      continue;
    }
    const auto close = text.rfind(')');  // the command name may hold anything
    if (close == std::string::npos) {
      continue;
    }
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3 ||
        ppid != self || state == 'Z') {
      continue;
    }
    bool ours = false;
    for (pid_t p : own) {
      ours = ours || p == pid;
    }
    if (!ours) {
      found.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(pgrp)});
    }
  }
  ::closedir(proc);
  return found;
}

/// True while any child, started or adopted, is left to reap.
bool anyChildLeft() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGKILL:
      return "SIGKILL";
    default:
      return "signal";
  }
}

/// One output stream of a process, relayed line by line behind the process name.
struct Stream {
  int fd = -1;
  int target = 1;
  std::string pending;

  void relay(const std::string& prefix, bool at_eof) {
    std::size_t start = 0;
    std::string out;
    while (true) {
      const std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) {
        break;
      }
      out += prefix;
      out.append(pending, start, nl - start + 1);
      start = nl + 1;
    }
    pending.erase(0, start);
    if (!pending.empty() && (at_eof || pending.size() >= kMaxLine)) {
      out += prefix + pending + "\n";
      pending.clear();
    }
    if (!out.empty()) {
      writeAll(target, out);
    }
  }

  /// Reads what is available; false once the stream is closed.
  bool read(const std::string& prefix) {
    char buffer[16384];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        relay(prefix, false);
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
      }
      relay(prefix, true);
      ::close(fd);
      fd = -1;
      return false;
    }
  }
};

struct Process {
  const ProcessEntry* entry = nullptr;
  Command command;
  pid_t pid = -1;
  pid_t pgid = -1;
  bool running = false;
  Clock::time_point started_at{};
  std::optional<Clock::time_point> respawn_at;
  double next_respawn_delay = -1;  // below 0: the entry's first delay
  unsigned restarts = 0;
  Stream out;
  Stream err;
  // Liveliness: our end of the socket the process proves itself on, and its last proof.
  int alive_fd = -1;
  bool proven = false;
  Clock::time_point last_proof{};

  /// Takes the proofs waiting; true when there was one.
  bool takeProofs() {
    bool any = false;
    char buffer[64];
    while (alive_fd >= 0) {
      const ssize_t n = ::recv(alive_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      break;
    }
    if (any) {
      proven = true;
      last_proof = Clock::now();
    }
    return any;
  }

  void closeAlive() {
    if (alive_fd >= 0) {
      ::close(alive_fd);
    }
    alive_fd = -1;
    proven = false;
  }

  Clock::time_point silentSince() const {
    return last_proof + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(entry->liveliness_timeout));
  }

  std::string prefix() const { return "[" + entry->name + "] "; }
};

}  // namespace

struct Supervisor::Impl {
  enum class Stage { Running, Interrupt, Terminate, Kill };

  const LaunchDescription& launch;
  int out_fd;
  int err_fd;
  std::vector<Process> processes;
  // Output of a process started again that its predecessor's descendants still write to (the
  // application a dead beacon left running writes to the beacon's pipes): relayed until they
  // close it, behind the same name. Left unread, the pipe would fill and block the writers.
  std::vector<std::pair<std::string, Stream>> lingering;
  Stage stage = Stage::Running;
  Clock::time_point deadline{};
  Clock::time_point stop_requested_at{};
  int exit_code = 0;

  void say(const std::string& text) const { writeAll(err_fd, "[launch] " + text + "\n"); }

  bool start(Process& p) {
    int out_pipe[2];
    int err_pipe[2];
    int exec_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      say("cannot create a pipe for '" + p.entry->name + "': " + std::strerror(errno));
      return false;
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      say("cannot create a pipe for '" + p.entry->name + "': " + std::strerror(errno));
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return false;
    }
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
      say("cannot create a pipe for '" + p.entry->name + "': " + std::strerror(errno));
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
        ::close(fd);
      }
      return false;
    }
    // A watched process gets a socket to prove itself alive on; the variable that names it is
    // never passed on from the launcher's own environment.
    int alive[2] = {-1, -1};
    std::vector<std::string> env_vars;
    const std::string alive_prefix = std::string(kAliveFdVariable) + "=";
    for (const std::string& var : p.command.env) {
      if (var.compare(0, alive_prefix.size(), alive_prefix) != 0) {
        env_vars.push_back(var);
      }
    }
    if (p.entry->liveliness_timeout > 0) {
      if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, alive) != 0) {
        say("cannot create the liveliness socket for '" + p.entry->name +
            "': " + std::strerror(errno));
        for (int fd :
             {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1]}) {
          ::close(fd);
        }
        return false;
      }
      env_vars.push_back(alive_prefix + std::to_string(alive[1]));
    }
    auto closeAliveSockets = [&alive] {
      for (int& fd : alive) {
        if (fd >= 0) {
          ::close(fd);
        }
        fd = -1;
      }
    };
    const int child_alive_fd = alive[1];
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<char*> argv;
    for (std::string& arg : p.command.argv) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& var : env_vars) {
      envp.push_back(var.data());
    }
    envp.push_back(nullptr);
    const char* cwd =
        p.command.working_directory.empty() ? nullptr : p.command.working_directory.c_str();
    const bool huge_pages = p.command.transparent_huge_pages;
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
      say("cannot start '" + p.entry->name + "': fork: " + std::strerror(errno));
      for (int fd :
           {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1]}) {
        ::close(fd);
      }
      closeAliveSockets();
      return false;
    }
    if (pid == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) {
        ::_exit(127);  // the launcher died before the death signal was armed
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
      }
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      if (child_alive_fd > 2) {
        ::fcntl(child_alive_fd, F_SETFD, 0);  // the one descriptor the program keeps
      }
      // {what failed, errno}
      int error[2] = {0, 0};
      if (!huge_pages && ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
        error[0] = 1;
        error[1] = errno;
      } else if (cwd != nullptr && ::chdir(cwd) != 0) {
        error[1] = errno;
      } else {
        ::execve(argv[0], argv.data(), envp.data());
        error[1] = errno;
      }
      ssize_t ignored = ::write(exec_pipe[1], error, sizeof(error));
      (void)ignored;
      ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so that signals never miss a freshly started child
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(exec_pipe[1]);
    if (alive[1] >= 0) {
      ::close(alive[1]);
      alive[1] = -1;
    }
    int error[2] = {0, 0};
    ssize_t n;
    do {
      n = ::read(exec_pipe[0], error, sizeof(error));
    } while (n < 0 && errno == EINTR);
    ::close(exec_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof(error))) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      closeAliveSockets();
      say("cannot start '" + p.entry->name + "' (" + p.command.argv[0] + "): " +
          (error[0] == 1 ? std::string("turning transparent huge pages off: ")
           : p.command.working_directory.empty() ? ""
                                                 : "in " + p.command.working_directory + ": ") +
          std::strerror(error[1]));
      return false;
    }
    ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    p.pid = pid;
    p.pgid = pid;
    p.running = true;
    p.started_at = Clock::now();
    for (Stream* old : {&p.out, &p.err}) {
      if (old->fd >= 0) {
        lingering.emplace_back(p.prefix(), std::move(*old));
        old->fd = -1;
        old->pending.clear();
      }
    }
    p.out.fd = out_pipe[0];
    p.out.target = out_fd;
    p.err.fd = err_pipe[0];
    p.err.target = err_fd;
    p.alive_fd = alive[0];
    p.proven = false;
    say("process '" + p.entry->name + "' started with pid " + std::to_string(pid));
    return true;
  }

  std::vector<Adopted> adopted() const {
    std::vector<pid_t> own;
    for (const Process& p : processes) {
      if (p.running) {
        own.push_back(p.pid);
      }
    }
    return adoptedChildren(own);
  }

  void signalAll(int sig) {
    for (Process& p : processes) {
      if (p.running || groupAlive(p.pgid)) {
        if (::kill(-p.pgid, sig) != 0 && p.running) {
          ::kill(p.pid, sig);  // it left its process group
        }
      }
    }
    const pid_t own_group = ::getpgrp();
    for (const Adopted& a : adopted()) {
      if (a.pgrp > 1 && a.pgrp != own_group) {
        ::kill(-a.pgrp, sig);
      }
      ::kill(a.pid, sig);
    }
  }

  std::string stillAlive() const {
    std::string names;
    for (const Process& p : processes) {
      if (p.running || groupAlive(p.pgid)) {
        names += (names.empty() ? "'" : ", '") + p.entry->name + "'";
      }
    }
    for (const Adopted& a : adopted()) {
      names += (names.empty() ? "" : ", ") + std::string("adopted pid ") + std::to_string(a.pid);
    }
    return names;
  }

  void enterStage(Stage next) {
    stage = next;
    const Clock::time_point now = Clock::now();
    switch (next) {
      case Stage::Interrupt:
        signalAll(SIGINT);
        deadline = now + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(launch.sigint_timeout));
        break;
      case Stage::Terminate:
        signalAll(SIGTERM);
        deadline = now + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(launch.sigterm_timeout));
        break;
      case Stage::Kill:
        signalAll(SIGKILL);
        deadline = now + kKillGrace;
        break;
      case Stage::Running:
        break;
    }
  }

  void escalate(const char* why) {
    const std::string alive = stillAlive();
    const int sig = stage == Stage::Interrupt ? SIGTERM : SIGKILL;
    if (!alive.empty()) {
      say(std::string(why) + "; sending " + signalName(sig) + " to " + alive);
    }
    enterStage(stage == Stage::Interrupt ? Stage::Terminate : Stage::Kill);
  }

  void requestStop(int sig) {
    for (Process& p : processes) {
      p.respawn_at.reset();
    }
    if (stage == Stage::Running) {
      say(std::string("stopping every process (") + signalName(sig) + ")");
      stop_requested_at = Clock::now();
      enterStage(sig == SIGTERM ? Stage::Terminate : Stage::Interrupt);
    } else if (stage == Stage::Interrupt && sig == SIGINT &&
               Clock::now() - stop_requested_at < kSameStop) {
      // the same stop again: nothing more to do
    } else if (stage != Stage::Kill) {
      escalate("stop requested again");
    }
  }

  void reap() {
    while (true) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) {
        return;
      }
      for (Process& p : processes) {
        if (p.pid != pid || !p.running) {
          continue;
        }
        p.running = false;
        p.closeAlive();
        onExit(p, status);
        break;
      }
      // Any other pid was an orphaned grandchild handed to us as subreaper: just reaped.
    }
  }

  void onExit(Process& p, int status) {
    const std::string who = "process '" + p.entry->name + "' (pid " + std::to_string(p.pid) + ")";
    if (stage != Stage::Running) {
      say(who + " stopped with " + describeStatus(status));
      return;
    }
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (clean) {
      say(who + " finished with exit code 0");
    } else {
      say(who + " exited unexpectedly with " + describeStatus(status));
      exit_code = 1;
    }
    if (p.entry->required) {
      say("required process '" + p.entry->name + "' ended; stopping the launch");
      requestStop(SIGINT);
    } else if (p.entry->respawn) {
      // A process that keeps failing at once is started again less and less often, so that a
      // broken installation does not spin; one that had been working comes back quickly.
      const Clock::time_point now = Clock::now();
      if (p.next_respawn_delay < 0 || now - p.started_at >= kSteadyRun) {
        p.next_respawn_delay = p.entry->respawn_delay;
      }
      const double wait = p.next_respawn_delay;
      p.next_respawn_delay = std::min(2 * wait, p.entry->respawn_max_delay);
      ++p.restarts;
      char delay[32];
      std::snprintf(delay, sizeof(delay), "%.1f", wait);
      say("respawning '" + p.entry->name + "' in " + delay + " s (restart " +
          std::to_string(p.restarts) + ")");
      p.respawn_at =
          now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
    }
  }

  /// A process that proved itself alive and then fell silent longer than its bound is stuck
  /// (stopped, deadlocked): its group is killed, and its end takes the usual path (respawn).
  void killSilent(Clock::time_point now) {
    for (Process& p : processes) {
      if (!p.running || !p.proven || p.silentSince() > now || p.takeProofs()) {
        continue;
      }
      const double silent = std::chrono::duration<double>(now - p.last_proof).count();
      char text[96];
      std::snprintf(text, sizeof(text), "silent for %.1f s (liveliness_timeout %.1f s)", silent,
                    p.entry->liveliness_timeout);
      say("process '" + p.entry->name + "' (pid " + std::to_string(p.pid) + ") " + text +
          ": killing its process group");
      if (::kill(-p.pgid, SIGKILL) != 0) {
        ::kill(p.pid, SIGKILL);  // it left its process group
      }
      p.proven = false;  // watched again only once the next start proves itself
    }
  }

  bool anyRunning() const {
    for (const Process& p : processes) {
      if (p.running || p.respawn_at) {
        return true;
      }
    }
    return false;
  }

  bool anyGroupAlive() const {
    for (const Process& p : processes) {
      if (groupAlive(p.pgid)) {
        return true;
      }
    }
    return false;
  }

  void drainOutput() {
    for (auto& [prefix, s] : lingering) {
      if (s.fd >= 0) {
        s.read(prefix);
        if (s.fd >= 0) {
          s.relay(prefix, true);
          ::close(s.fd);
          s.fd = -1;
        }
      }
    }
    for (Process& p : processes) {
      for (Stream* s : {&p.out, &p.err}) {
        if (s->fd >= 0) {
          s->read(p.prefix());
          if (s->fd >= 0) {
            s->relay(p.prefix(), true);
            ::close(s->fd);
            s->fd = -1;
          }
        }
      }
    }
  }

  int run(int signal_fd) {
    for (Process& p : processes) {
      if (!p.entry->unbuilt_package.empty()) {
        // As a container reports a component whose package is not built: the others run.
        say("process '" + p.entry->name + "' not started: its package '" +
            p.entry->unbuilt_package + "' is not built");
        continue;
      }
      if (!start(p)) {
        exit_code = 1;
        say("a process could not be started; stopping the launch");
        requestStop(SIGINT);
        break;
      }
    }
    while (true) {
      reap();
      for (Process& p : processes) {
        // Forget an emptied group at once: its id may later name an unrelated process group.
        if (!p.running && p.pgid > 0 && !groupAlive(p.pgid)) {
          p.pgid = -1;
        }
      }
      const Clock::time_point now = Clock::now();
      if (stage == Stage::Running) {
        killSilent(now);
        for (Process& p : processes) {
          if (p.respawn_at && *p.respawn_at <= now) {
            p.respawn_at.reset();
            if (!start(p)) {
              exit_code = 1;
            }
          }
        }
        if (!anyRunning()) {
          if (!anyGroupAlive() && !anyChildLeft()) {
            break;
          }
          say("every process ended but some of their children remain");
          requestStop(SIGINT);
        }
      } else {
        if (!anyRunning() && !anyGroupAlive() && !anyChildLeft()) {
          break;
        }
        if (now >= deadline) {
          if (stage == Stage::Kill) {
            say("giving up on " + stillAlive() + " after SIGKILL");
            exit_code = 1;
            break;
          }
          char seconds[32];
          std::snprintf(seconds, sizeof(seconds), "%.1f",
                        stage == Stage::Interrupt ? launch.sigint_timeout : launch.sigterm_timeout);
          escalate((std::string("still running ") + seconds + " s after " +
                    (stage == Stage::Interrupt ? "SIGINT" : "SIGTERM"))
                       .c_str());
        }
      }

      // Wake at the next deadline; while stopping, also poll for the end of process groups
      // (their last members are not necessarily our children).
      int timeout_ms = -1;
      auto consider = [&timeout_ms, now](Clock::time_point when) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
        const int clamped = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000) + 1);
        timeout_ms = timeout_ms < 0 ? clamped : std::min(timeout_ms, clamped);
      };
      if (stage != Stage::Running) {
        consider(deadline);
        consider(now + std::chrono::milliseconds(50));
      }
      for (const Process& p : processes) {
        if (p.respawn_at) {
          consider(*p.respawn_at);
        }
        if (stage == Stage::Running && p.running && p.proven) {
          consider(p.silentSince());
        }
      }

      std::vector<pollfd> fds;
      std::vector<std::pair<Process*, Stream*>> owners;
      fds.push_back({signal_fd, POLLIN, 0});
      owners.emplace_back(nullptr, nullptr);
      for (Process& p : processes) {
        for (Stream* s : {&p.out, &p.err}) {
          if (s->fd >= 0) {
            fds.push_back({s->fd, POLLIN, 0});
            owners.emplace_back(&p, s);
          }
        }
        if (p.alive_fd >= 0) {
          fds.push_back({p.alive_fd, POLLIN, 0});
          owners.emplace_back(&p, nullptr);
        }
      }
      const std::size_t first_lingering = fds.size();
      for (auto& [prefix, stream] : lingering) {
        fds.push_back({stream.fd, POLLIN, 0});
      }
      const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
      if (ready < 0 && errno != EINTR) {
        say(std::string("poll failed: ") + std::strerror(errno));
        requestStop(SIGTERM);
        continue;
      }
      if (ready <= 0) {
        continue;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        while (::read(signal_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
          const int sig = static_cast<int>(info.ssi_signo);
          if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            requestStop(sig == SIGHUP ? SIGTERM : sig);
          }
        }
      }
      for (std::size_t i = first_lingering; i < fds.size(); ++i) {
        auto& [prefix, stream] = lingering[i - first_lingering];
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          stream.read(prefix);
        }
      }
      lingering.erase(std::remove_if(lingering.begin(), lingering.end(),
                                     [](const auto& l) { return l.second.fd < 0; }),
                      lingering.end());
      for (std::size_t i = 1; i < first_lingering; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          continue;
        }
        if (owners[i].second == nullptr) {
          if (!owners[i].first->takeProofs() && (fds[i].revents & (POLLHUP | POLLERR))) {
            owners[i].first->closeAlive();  // nobody left to prove on it: no busy loop
          }
        } else {
          owners[i].second->read(owners[i].first->prefix());
        }
      }
    }
    drainOutput();
    return exit_code;
  }
};

Supervisor::Supervisor(LaunchDescription launch, std::string scratch_dir,
                       std::vector<std::string> base_env, int out_fd, int err_fd)
    : launch_(std::move(launch)),
      scratch_dir_(std::move(scratch_dir)),
      base_env_(std::move(base_env)),
      out_fd_(out_fd),
      err_fd_(err_fd) {}

int Supervisor::run(int signal_fd) {
  Impl impl{launch_, out_fd_, err_fd_, {}};
  impl.processes.reserve(launch_.processes.size());
  for (const ProcessEntry& entry : launch_.processes) {
    Process p;
    p.entry = &entry;
    try {
      if (entry.unbuilt_package.empty()) {
        p.command = buildCommand(launch_, entry, scratch_dir_, base_env_);
      }
    } catch (const std::exception& e) {
      impl.say("cannot prepare '" + entry.name + "': " + e.what());
      return 1;
    }
    impl.processes.push_back(std::move(p));
  }
  return impl.run(signal_fd);
}

}  // namespace payload_launch
