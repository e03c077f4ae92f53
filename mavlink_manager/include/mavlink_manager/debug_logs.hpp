// Per-name hit, success and failure counters of the dispatched commands and messages, drained
// into one text line by the node every few seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mavlink_manager {

class DebugLogs {
 public:
  struct Counter {
    uint64_t count = 0;
    bool seen = false;
  };
  struct Stats {
    Counter total;
    Counter successes;
    Counter failures;
  };

  void hitCommand(std::string_view name);
  void commandSuccess(std::string_view name);
  void commandFail(std::string_view name);
  void hitMessage(std::string_view name);
  void messageSuccess(std::string_view name);
  void messageFail(std::string_view name);
  void clear();
  // Takes and clears everything counted since the last call; empty when nothing was.
  std::string drainToString();

 private:
  using Map = std::unordered_map<std::string, Stats>;
  enum class Outcome { Hit, Success, Failure };
  void count_(Map& map, std::string_view name, Outcome outcome);

  std::mutex mutex_;
  Map commands_;
  Map messages_;
};

namespace debug {

// Reports the outcome of one message or command handling when it goes out of scope; every early
// return therefore counts as a failure unless `success` was set.
class ScopedDebugStats {
 public:
  enum class Kind : uint32_t { Message = 0, Command = 1 };
  ScopedDebugStats(std::shared_ptr<DebugLogs> logs, std::string name, Kind kind);
  ~ScopedDebugStats();
  ScopedDebugStats(const ScopedDebugStats&) = delete;
  ScopedDebugStats& operator=(const ScopedDebugStats&) = delete;

  bool success = false;

 private:
  std::shared_ptr<DebugLogs> debugLogs_;
  std::string name_;
  Kind kind_;
};

}  // namespace debug
}  // namespace mavlink_manager
