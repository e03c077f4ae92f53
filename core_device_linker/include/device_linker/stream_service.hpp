// Status streams: status blocs reported periodically, or when a status bloc is updated or
// changed. Free of ROS: the owner supplies the timer, the clock and the warning sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "device_linker/protocol_types.hpp"

class StreamService {
 public:
  using Clock = std::chrono::steady_clock;

  // A repeating timer created by the host; cancel() stops it, reset() restarts its period.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    virtual void reset() = 0;
    virtual bool isCanceled() const = 0;
  };

  // What the service needs of its owner: the node wires it to a wall timer, the steady clock
  // and its logger; tests drive it by hand.
  class Host {
   public:
    virtual ~Host() = default;
    virtual std::shared_ptr<Timer> createTimer(std::chrono::milliseconds period,
                                               std::function<void()> callback) = 0;
    virtual Clock::time_point now() { return Clock::now(); }
    virtual void warn(const std::string& text) = 0;
  };

  struct StatusHandle {
    uint8_t classCode = 0;
    uint8_t statusId = 0;
    bool operator==(const StatusHandle& o) const {
      return classCode == o.classCode && statusId == o.statusId;
    }
  };
  struct StatusHandleHash {
    size_t operator()(const StatusHandle& h) const {
      return static_cast<size_t>(h.classCode) * 256u + h.statusId;
    }
  };

  struct StreamEntry {
    device_linker::StreamMode mode = device_linker::StreamMode::Periodic;
    bool readOnly = false;
    int64_t periodMs = 0;
    Clock::time_point nextDue{};
  };

  enum class StatusTriggerOrigin : uint8_t { ValueUpdated = 0, ValueChanged = 1 };

  struct ActiveStreamSnapshot {
    uint8_t classCode = 0;
    uint8_t statusId = 0;
    device_linker::StreamMode mode = device_linker::StreamMode::Periodic;
    bool readOnly = false;
    uint16_t periodMs = 0;
  };

  using PublishFn = std::function<bool(uint8_t, uint8_t)>;
  using StatusCheckFn = std::function<bool(uint8_t, uint8_t)>;

  StreamService(Host& host, PublishFn publishStatus, StatusCheckFn statusCheck,
                uint16_t minPeriodMs, uint16_t maxPeriodMs);
  ~StreamService();
  StreamService(const StreamService&) = delete;
  StreamService& operator=(const StreamService&) = delete;

  int configure(uint16_t classCode, uint16_t statusId, uint16_t periodMs,
                device_linker::StreamMode mode);
  int addReadOnlyStream(uint16_t classCode, uint16_t statusId, uint16_t periodMs,
                        device_linker::StreamMode mode);
  int remove(uint16_t classCode, uint16_t statusId);
  int removeAllWritable();
  void clear();
  std::vector<ActiveStreamSnapshot> activeStreams() const;
  uint16_t activeCount() const;
  void onStatusUpdated(uint8_t classCode, uint8_t statusId, StatusTriggerOrigin origin);
  void setPeriodBounds(uint16_t minPeriodMs, uint16_t maxPeriodMs);
  bool isValidStreamStatus(uint16_t classCode, uint16_t statusId) const;
  std::chrono::milliseconds timerPeriod() const;
  uint16_t minPeriodMs() const { return minPeriodMs_; }
  uint16_t maxPeriodMs() const { return maxPeriodMs_; }
  // Publication tick; called by the host's timer.
  void onTimer();

  static bool streamEntryEquals(const StreamEntry& a, const StreamEntry& b) {
    return a.mode == b.mode && a.readOnly == b.readOnly && a.periodMs == b.periodMs;
  }
  static bool isReadOnly(const StreamEntry& e) { return e.readOnly; }

 private:
  int store_(uint16_t classCode, uint16_t statusId, uint16_t periodMs,
             device_linker::StreamMode mode, bool readOnly);
  bool hasPeriodicStreamLocked() const;
  void rescheduleTimer();

  Host& host_;
  PublishFn publishStatus;
  StatusCheckFn statusCheck;
  mutable std::mutex streamsMutex;
  std::unordered_map<StatusHandle, StreamEntry, StatusHandleHash> streams;
  mutable std::mutex timerMutex;
  std::shared_ptr<Timer> timer;
  std::chrono::milliseconds timerPeriodMs{0};
  uint16_t minPeriodMs_ = 0;
  uint16_t maxPeriodMs_ = 0;
};
