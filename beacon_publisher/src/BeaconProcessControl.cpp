#include "beacon_publisher/BeaconProcessControl.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace beacon_publisher {

namespace {

constexpr std::chrono::milliseconds kPollPeriod{100};
// At 1 ms each: how long a fresh child may take to lead its own session.
constexpr int kSessionWaitSteps = 1000;

void sleepFor(std::chrono::milliseconds duration) {
  // sleep_for resumes after a signal interrupts it.
  std::this_thread::sleep_for(duration);
}

}  // namespace

std::string buildFQName(const std::string& ns, const std::string& name) {
  if (ns.empty() || ns == "/") return "/" + name;
  return ns + "/" + name;
}

namespace detail {

std::string describeChildEnd(int status) {
  if (WIFEXITED(status)) return "exited (code=" + std::to_string(WEXITSTATUS(status)) + ")";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "stopped";
}

std::optional<ProcStat> readProcStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  // The command name is in parentheses and may hold anything, parentheses included.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcStat stat;
  long long ppid = 0, pgrp = 0, session = 0;
  fields >> stat.state >> ppid >> pgrp >> session;
  // Fields 7 to 21 come before the start time (field 22).
  std::string skipped;
  for (int i = 7; i <= 21 && fields; ++i) fields >> skipped;
  fields >> stat.startTime;
  if (!fields) return std::nullopt;
  stat.pgrp = static_cast<pid_t>(pgrp);
  stat.session = static_cast<pid_t>(session);
  return stat;
}

}  // namespace detail

ApplicationProcess::ApplicationProcess() : ApplicationProcess(Options{}) {}

ApplicationProcess::ApplicationProcess(Options options) : options_(std::move(options)) {}

std::string ApplicationProcess::adoptRecorded() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ifstream in(options_.stateFile);
  if (!in) return "";
  long long pid = 0;
  unsigned long long startTime = 0;
  in >> pid >> startTime;
  const bool parsed = static_cast<bool>(in) && pid > 1;
  const auto stat = parsed ? detail::readProcStat(static_cast<pid_t>(pid)) : std::nullopt;
  // The same process: still there, not a zombie, started at the recorded time, and still the
  // leader of the session it made.
  if (stat && stat->state != 'Z' && stat->startTime == startTime && stat->pgrp == pid &&
      stat->session == pid) {
    pid_ = static_cast<pid_t>(pid);
    startTime_ = startTime;
    leaderGone_ = false;
    return "application recorded in " + options_.stateFile +
           " is still running (pid=" + std::to_string(pid) + "): taken over";
  }
  ::unlink(options_.stateFile.c_str());
  return "application recorded in " + options_.stateFile + " is no longer running: record removed";
}

bool ApplicationProcess::leaderEnded_(std::string& endText) {
  if (leaderGone_) {
    endText = leaderEndText_;
    return true;
  }
  const pid_t pid = pid_.load();
  int status = 0;
  const pid_t polled = ::waitpid(pid, &status, WNOHANG);
  if (polled == pid) {
    leaderGone_ = true;
    leaderEndText_ = detail::describeChildEnd(status);
  } else if (polled < 0 && errno == ECHILD) {
    // Started by a previous beacon: only /proc can tell that it ended.
    const auto stat = detail::readProcStat(pid);
    if (!stat || stat->state == 'Z' || stat->startTime != startTime_) {
      leaderGone_ = true;
      leaderEndText_ = "ended";
    }
  }
  endText = leaderEndText_;
  return leaderGone_;
}

bool ApplicationProcess::groupAlive_() const {
  return ::kill(-pid_.load(), 0) == 0 || errno == EPERM;
}

bool ApplicationProcess::waitForEnd_(std::chrono::milliseconds timeout, std::string& endText) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (leaderEnded_(endText) && !groupAlive_()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleepFor(kPollPeriod);
  }
}

bool ApplicationProcess::record_() {
  const std::string temporary = options_.stateFile + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << pid_.load() << " " << startTime_ << "\n";
    out.close();
    if (!out) {
      ::unlink(temporary.c_str());
      return false;
    }
  }
  if (::rename(temporary.c_str(), options_.stateFile.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

void ApplicationProcess::forget_() {
  pid_ = -1;
  startTime_ = 0;
  leaderGone_ = false;
  leaderEndText_.clear();
  ::unlink(options_.stateFile.c_str());
}

bool ApplicationProcess::start(std::string& message, std::string& warning) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_.load() >= 1) {
    // An ended child is reaped first: it is not "already running" unless its group lives on.
    std::string endText;
    if (leaderEnded_(endText) && !groupAlive_()) forget_();
  }
  if (pid_.load() >= 1) {
    message = "Application already running (pid=" + std::to_string(pid_.load()) + ")";
    return false;
  }
  // bash would start and end at once with 127: a start that cannot run the script is no start.
  if (::access(options_.script.c_str(), R_OK) != 0) {
    message = "Application script " + options_.script + " cannot be read: " + std::strerror(errno);
    return false;
  }
  // Everything the child needs exists before fork: afterwards it only calls setsid, execv and
  // _exit, which is what is safe in the child of a multi-threaded process.
  std::string shell = "/bin/bash";
  std::string arg0 = "bash";
  std::string script = options_.script;
  std::vector<char*> argv{arg0.data(), script.data(), nullptr};
  // Descriptors the beacon holds without close-on-exec (DDS sockets, shared-memory locks, ...)
  // must not reach the application, which would keep them open, and locked, for its lifetime.
  rlimit files{};
  const int highestFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                            ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                            : 1 << 16;
  // No parent-death signal: the application outlives a beacon that dies, and the next one
  // takes it over (adoptRecorded); the beacon's orderly end stops it when it is to.
  const pid_t child = ::fork();
  const int forkError = errno;
  if (child == 0) {
    ::setsid();
    if (::close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < highestFd; ++fd) ::close(fd);
    }
    ::execv(shell.c_str(), argv.data());
    ::_exit(127);
  }
  if (child < 0) {
    message = std::string("fork error: ") + std::strerror(forkError);
    return false;
  }
  pid_ = child;
  leaderGone_ = false;
  leaderEndText_.clear();
  // Until the child has called setsid its group does not exist and a stop's signal would miss
  // it; it also has to lead its session before it can be recorded as the application.
  std::optional<detail::ProcStat> stat;
  for (int i = 0; i < kSessionWaitSteps; ++i) {
    stat = detail::readProcStat(child);
    if (!stat || stat->state == 'Z' || stat->session == child) break;
    sleepFor(std::chrono::milliseconds(1));
  }
  startTime_ = stat ? stat->startTime : 0;
  if (!record_()) {
    warning = "cannot record the application in " + options_.stateFile +
              " (a restarted beacon will not stop it)";
  }
  message = "Application started (pid=" + std::to_string(child) + ")";
  return true;
}

ApplicationProcess::StopResult ApplicationProcess::stop(std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_.load() < 1) return StopResult::NoApplication;
  std::string endText;
  if (leaderEnded_(endText) && !groupAlive_()) {
    // It ended by itself and left nothing behind.
    message = "Application stopped (" + endText + ")";
    forget_();
    return StopResult::Stopped;
  }
  const pid_t group = pid_.load();
  bool ended = false;
  const std::pair<int, std::chrono::milliseconds> stages[] = {{SIGINT, options_.interruptWait},
                                                              {SIGTERM, options_.terminateWait},
                                                              {SIGKILL, options_.killWait}};
  for (const auto& [signal, wait] : stages) {
    ::kill(-group, signal);
    if ((ended = waitForEnd_(wait, endText))) break;
  }
  if (!ended) {
    message = "Application still running after SIGKILL (pid=" + std::to_string(group) + ")";
    return StopResult::StillRunning;
  }
  message = "Application stopped (" + endText + ")";
  forget_();
  return StopResult::Stopped;
}

}  // namespace beacon_publisher
