// The application the beacon starts: "bash run.sh" from the working directory, leader of a
// process group of its own. Stopping signals that group only, escalating SIGINT, SIGTERM,
// SIGKILL; its pid and start time are recorded beside run.sh so that a restarted beacon still
// stops the application it started, and never a process that merely reuses the pid.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace beacon_publisher {

// "/" + name in the root namespace (given as "/" or ""), otherwise namespace + "/" + name.
std::string buildFQName(const std::string& ns, const std::string& name);

namespace detail {

// The end of a child as waitpid reports it: "exited (code=N)", "killed by signal N", "stopped".
std::string describeChildEnd(int status);

// What /proc says of a process: its group, its session and its start time (clock ticks after
// boot), which together tell it from a later process given the same pid.
struct ProcStat {
  char state = '?';
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long startTime = 0;
};
std::optional<ProcStat> readProcStat(pid_t pid);

}  // namespace detail

class ApplicationProcess {
 public:
  struct Options {
    std::string script{"run.sh"};
    // Beside the script, in the working directory.
    std::string stateFile{"run.sh.pid"};
    std::chrono::milliseconds interruptWait{5000};
    std::chrono::milliseconds terminateWait{2000};
    std::chrono::milliseconds killWait{2000};
  };

  enum class StopResult { NoApplication, Stopped, StillRunning };

  ApplicationProcess();
  explicit ApplicationProcess(Options options);

  // Takes over the application a previous beacon recorded when /proc still shows that very
  // process; a stale record is removed. Returns what happened, for the log (empty: no record).
  std::string adoptRecorded();

  // Forks and runs "/bin/bash run.sh" as a new session; false with the reason in `message`
  // when an application is still running or fork fails. `warning` says when the start could
  // not be recorded.
  bool start(std::string& message, std::string& warning);

  // Stops the recorded application; NoApplication when there is none (or it has ended and
  // left no process behind).
  StopResult stop(std::string& message);

  // The recorded application's pid, -1 when there is none.
  pid_t pid() const { return pid_.load(); }

 private:
  // Polls the leader once without blocking; true when it has ended (reaped, or gone from /proc
  // for an application a previous beacon started). Fills `endText` then.
  bool leaderEnded_(std::string& endText);
  bool groupAlive_() const;
  // Waits until the leader has ended and its group is empty, or the time is up.
  bool waitForEnd_(std::chrono::milliseconds timeout, std::string& endText);
  bool record_();
  void forget_();

  Options options_;
  std::mutex mutex_;
  std::atomic<pid_t> pid_{-1};
  unsigned long long startTime_ = 0;
  bool leaderGone_ = false;
  std::string leaderEndText_;
};

}  // namespace beacon_publisher
