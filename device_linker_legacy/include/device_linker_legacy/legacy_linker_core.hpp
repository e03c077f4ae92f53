// Request, freshness and automatic-output rules of the legacy device linker. A legacy station
// polls status blocs (REQCMD) and asks for periodic output (AUTO OUTPUT); a bloc is answered from
// the value cache while its data is fresh, otherwise a REQID request goes to the data source and
// the reply waits for the values. Free of ROS: the node supplies the clock, a one-shot alarm, the
// reply and request sinks and the debug log, so the time rules are tested without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device_linker/device_linker.hpp"

namespace device_linker_legacy {

// AUTO: answered from the cache while fresh. MANUAL: every request goes to the data source.
enum class Mode : uint8_t { AUTO = 0, MANUAL = 1 };
enum class Status : uint8_t { NO_DATA = 0, PENDING = 1, UPDATED = 2 };

const char* toString(Mode mode);
const char* toString(Status status);

// Freshness and mode record of one bloc.
struct Entry {
  using TimePoint = std::chrono::steady_clock::time_point;
  Mode mode = Mode::AUTO;
  Status status = Status::NO_DATA;
  bool hasData = false;  // set by the first update, never cleared
  TimePoint lastUpdate{};
  bool pending = false;          // a reply is owed to the station once the bloc is updated
  int32_t unsolicitedCount = 0;  // values received while MANUAL since the last request
  TimePoint requestedAt{};       // when the last REQID for this bloc went out
};

// One periodic output asked for by the station.
struct AutoOutput {
  int64_t periodMs = 0;
  std::chrono::steady_clock::time_point nextDue{};
};

// One value of a set-values message, as the unsolicited-value and update rules see it.
struct SetValueKey {
  uint8_t classCode = 0;
  uint8_t blocId = 0;
  bool isReqid = false;
};

class LegacyLinkerCore {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr uint8_t kAutoOutputClass = 0x00;
  static constexpr uint8_t kAutoOutputBloc = 0x3F;
  static constexpr uint8_t kReqCmdBloc = 0x40;
  static constexpr int64_t kMaxAutoOutputPeriodMs = 10000;

  // What the rules need of their owner.
  class Host {
   public:
    virtual ~Host() = default;
    virtual Clock::time_point now() { return Clock::now(); }
    // Arms the alarm to call onAutoOutputTimer once, `delay` from now, replacing an armed one.
    virtual void armAlarm(std::chrono::milliseconds delay) = 0;
    virtual void cancelAlarm() = 0;
    virtual bool isKnownBloc(uint8_t classCode, uint8_t blocId) const = 0;
    // Encodes the bloc from the value cache and queues it for the station.
    virtual bool queueReplyBloc(uint8_t classCode, uint8_t blocId) = 0;
    // One REQID request towards the data source: the ids as two hexadecimal digits each ("810A").
    virtual void publishReqid(uint8_t classCode, const std::string& ids) = 0;
    virtual bool debugEnabled() const = 0;
    virtual void debug(const char* file, int line, const std::string& text) = 0;
  };

  explicit LegacyLinkerCore(Host& host);
  LegacyLinkerCore(const LegacyLinkerCore&) = delete;
  LegacyLinkerCore& operator=(const LegacyLinkerCore&) = delete;

  // Settings; each setter clamps as the parameter's change rule says. Any thread.
  void setRateWindowSize(int value) { rateWindowSize_ = value < 1 ? 1 : value; }
  void setPendingFlushDelayMs(int value) { pendingFlushDelayMs_ = value < 0 ? 0 : value; }
  void setFreshDataTtlMs(int value) { freshDataTtlMs_ = value < 0 ? 0 : value; }
  void setReqcmdZeroTerminator(bool value) { reqcmdZeroTerminator_ = value; }
  void setReqidAllowNonStatusIds(bool value) { reqidAllowNonStatusIds_ = value; }
  void setManualToAutoThreshold(int value) { manualToAutoThreshold_ = value < 0 ? 0 : value; }
  void setAutoOutputForceCacheOnly(bool value) { autoOutputForceCacheOnly_ = value; }
  // Shortest AUTO OUTPUT period kept (the base's shortest stream period).
  void setMinAutoOutputPeriodMs(int value) { minAutoOutputPeriodMs_ = value < 0 ? 0 : value; }
  int rateWindowSize() const { return rateWindowSize_; }
  int pendingFlushDelayMs() const { return pendingFlushDelayMs_; }
  int freshDataTtlMs() const { return freshDataTtlMs_; }
  int manualToAutoThreshold() const { return manualToAutoThreshold_; }

  // REQCMD of `classCode` asking for `requested`: returns the ids to answer at once from the cache
  // and sends one REQID request for the others.
  std::vector<uint8_t> onReqCmd(uint8_t classCode, const std::vector<uint8_t>& requested);
  void publishReqidRequest(uint8_t classCode, const std::vector<uint8_t>& ids);

  // Set-values message, before the base handles it: counts values of MANUAL blocs.
  void noteUnsolicitedValues(const std::vector<SetValueKey>& values);
  // Set-values message, after the base handled it: marks the blocs updated.
  void markSetValues(const std::vector<SetValueKey>& values);
  // Queues the replies owed for updated blocs; returns how many.
  size_t flushPendingReplies(bool force);

  // Changes decoded from received blocs: AUTO OUTPUT commands applied, blocs marked updated.
  void onReceivedChanges(const std::vector<DeviceLinker::DataChange>& changes);
  void applyAutoOutputCommands(const std::vector<DeviceLinker::DataChange>& changes);
  // Enables (period of 1 ms or more), changes or disables one output.
  void updateAutoOutput(uint8_t classCode, uint8_t blocId, std::chrono::milliseconds period);
  void rescheduleAutoOutputTimer();
  void onAutoOutputTimer();

  bool hasFreshData(const Entry& entry, Clock::time_point now) const;

  // Copies of the state, for inspection.
  std::optional<Entry> entry(uint8_t classCode, uint8_t blocId) const;
  std::optional<AutoOutput> autoOutput(uint8_t classCode, uint8_t blocId) const;
  size_t autoOutputCount() const;

  // Reads the number at the start of a value text (white space before it allowed, anything after
  // it ignored); nothing when the text does not start with a finite decimal number.
  static std::optional<double> leadingNumber(const std::string& text);

 private:
  static uint16_t key(uint8_t classCode, uint8_t blocId) {
    return static_cast<uint16_t>((classCode << 8) | blocId);
  }
  void markEntryUpdated(Entry& entry, Clock::time_point now, const char* event, uint8_t classCode,
                        uint8_t blocId);
  // Puts the entry in MANUAL/PENDING with a reply owed: its data is asked for again.
  void requestFromSource(Entry& entry, Clock::time_point now, const char* event, uint8_t classCode,
                         uint8_t blocId);
  bool enqueuePending(Entry& entry);
  void logStateChange(uint8_t classCode, uint8_t blocId, Mode oldMode, Status oldStatus,
                      Mode newMode, Status newStatus, const char* event) const;

  Host& host_;

  std::atomic<int> rateWindowSize_{10};
  std::atomic<int> pendingFlushDelayMs_{30};
  std::atomic<int> freshDataTtlMs_{100};
  std::atomic<bool> reqcmdZeroTerminator_{true};
  std::atomic<bool> reqidAllowNonStatusIds_{false};
  std::atomic<int> manualToAutoThreshold_{10};
  std::atomic<bool> autoOutputForceCacheOnly_{true};
  std::atomic<int> minAutoOutputPeriodMs_{0};

  // Ordered by key, so owed replies and due outputs go out in (class, bloc) order.
  mutable std::mutex entryMutex_;
  std::map<uint16_t, Entry> entries_;
  size_t pendingEntries_ = 0;  // entries with `pending` set: a flush with none owed is free

  mutable std::mutex autoOutputMutex_;
  std::map<uint16_t, AutoOutput> autoOutputs_;
  // Keeps two reschedules from arming the alarm out of order. Taken before the table lock and
  // the host's alarm; nothing holding either takes it.
  std::mutex rescheduleMutex_;
};

}  // namespace device_linker_legacy
