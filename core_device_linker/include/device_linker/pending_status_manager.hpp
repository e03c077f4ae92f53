// Holds status replies back while the fields a command is expected to change have not been
// reported yet, until they change or a deadline passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "SwList.h"
#include "SwString.h"

class PendingStatusManager {
 public:
  using Clock = std::chrono::steady_clock;

  struct StatusBlocKey {
    uint8_t classCode = 0;
    uint8_t blocId = 0;
    bool operator<(const StatusBlocKey& o) const {
      return classCode != o.classCode ? classCode < o.classCode : blocId < o.blocId;
    }
    bool operator==(const StatusBlocKey& o) const {
      return classCode == o.classCode && blocId == o.blocId;
    }
  };

  struct PendingBloc {
    std::set<SwString> fields;
    Clock::time_point deadline{};  // epoch until the first beginPending sets it
    bool replyRequested = false;
  };

  void beginPending(uint8_t classCode, uint8_t blocId, const SwList<SwString>& keys,
                    uint32_t timeoutMs, Clock::time_point now);
  bool holdReplyIfPending(uint8_t classCode, uint8_t blocId, Clock::time_point now);
  std::vector<StatusBlocKey> resolveFields(uint8_t classCode, uint8_t blocId,
                                           const SwList<SwString>& changedFields);
  std::vector<StatusBlocKey> expire(Clock::time_point now);
  bool hasPending(uint8_t classCode, uint8_t blocId) const;
  size_t size() const { return entries_.size(); }

  static SwList<SwString> cleanFieldNames(const SwList<SwString>& names);
  static bool fieldMatches(const SwString& pending, const SwString& changed);

 private:
  std::map<StatusBlocKey, PendingBloc> entries_;
};
