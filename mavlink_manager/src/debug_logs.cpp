#include "mavlink_manager/debug_logs.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace mavlink_manager {

void DebugLogs::count_(Map& map, std::string_view name, Outcome outcome) {
  if (name.empty()) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Stats& s = map[std::string(name)];
  // An outcome whose hit fell into an earlier drain still counts as one hit.
  if (outcome == Outcome::Hit || !s.total.seen) {
    ++s.total.count;
    s.total.seen = true;
  }
  if (outcome == Outcome::Success) {
    ++s.successes.count;
    s.successes.seen = true;
  } else if (outcome == Outcome::Failure) {
    ++s.failures.count;
    s.failures.seen = true;
  }
}

void DebugLogs::hitCommand(std::string_view name) {
  count_(commands_, name, Outcome::Hit);
}
void DebugLogs::commandSuccess(std::string_view name) {
  count_(commands_, name, Outcome::Success);
}
void DebugLogs::commandFail(std::string_view name) {
  count_(commands_, name, Outcome::Failure);
}
void DebugLogs::hitMessage(std::string_view name) {
  count_(messages_, name, Outcome::Hit);
}
void DebugLogs::messageSuccess(std::string_view name) {
  count_(messages_, name, Outcome::Success);
}
void DebugLogs::messageFail(std::string_view name) {
  count_(messages_, name, Outcome::Failure);
}

void DebugLogs::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.clear();
  messages_.clear();
}

namespace {
std::string counterText(const DebugLogs::Counter& c) {
  return c.seen ? std::to_string(c.count) : std::string("NaN");
}

std::string listText(std::unordered_map<std::string, DebugLogs::Stats>&& map) {
  std::vector<std::pair<std::string, DebugLogs::Stats>> entries(
      std::make_move_iterator(map.begin()), std::make_move_iterator(map.end()));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.second.total.count != b.second.total.count) {
      return a.second.total.count > b.second.total.count;
    }
    return a.first < b.first;
  });
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, s] = entries[i];
    if (i > 0) {
      out += ", ";
    }
    out += name + ":T=" + std::to_string(s.total.count) + ";F=" + counterText(s.failures) +
           ";S=" + counterText(s.successes);
  }
  return out;
}
}  // namespace

std::string DebugLogs::drainToString() {
  Map commands;
  Map messages;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (commands_.empty() && messages_.empty()) {
      return {};
    }
    commands.swap(commands_);
    messages.swap(messages_);
  }
  return "[DebugLogs] commands=[" + listText(std::move(commands)) + "] messages=[" +
         listText(std::move(messages)) + "]";
}

namespace debug {

ScopedDebugStats::ScopedDebugStats(std::shared_ptr<DebugLogs> logs, std::string name, Kind kind)
    : debugLogs_(std::move(logs)), name_(std::move(name)), kind_(kind) {}

ScopedDebugStats::~ScopedDebugStats() {
  if (!debugLogs_) {
    return;
  }
  if (kind_ != Kind::Message) {
    success ? debugLogs_->commandSuccess(name_) : debugLogs_->commandFail(name_);
  } else {
    success ? debugLogs_->messageSuccess(name_) : debugLogs_->messageFail(name_);
  }
}

}  // namespace debug
}  // namespace mavlink_manager
