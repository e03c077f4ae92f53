// The three dispatchers of the coordinator and the handler and publisher bases they hold.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mavlink/mavlink.h"
#include "mavlink_manager/debug_logs.hpp"
#include "mavlink_manager/device_message_cache.hpp"
#include "mavlink_manager/types.hpp"

namespace mavlink_manager {

using MavlinkSender = std::function<void(const mavlink_message_t&)>;
using LogSink = std::function<void(const std::string&)>;

class CommandHandler {
 public:
  explicit CommandHandler(uint8_t component = 0) : componentId(component) {}
  virtual ~CommandHandler() = default;
  virtual uint16_t commandId() const = 0;
  virtual CommandResult execute(const mavlink_command_long_t& cmd, CommandContext& ctx) = 0;
  virtual std::string name() const = 0;

  uint8_t componentId = 0;
  std::shared_ptr<DebugLogs> debugLogs;
};

class MessageHandler {
 public:
  explicit MessageHandler(uint8_t component = 0, float rateHz = 0.0F)
      : componentId(component), expectedRateHz(rateHz) {}
  virtual ~MessageHandler() = default;
  virtual uint16_t messageId() const = 0;
  virtual void handle(const mavlink_message_t& msg) = 0;
  virtual std::string name() const = 0;

  uint8_t componentId = 0;
  std::shared_ptr<DebugLogs> debugLogs;
  float expectedRateHz = 0.0F;  // rate asked of the autopilot; 0: never asked
  bool hasLastReceive = false;
  uint32_t lastReceiveMs = 0;
  double averageIntervalMs = 0.0;
};

class StatusPublisher {
 public:
  struct Publication {
    uint8_t componentId = 0;
    uint32_t periodMs = 0;  // 0: only on request
    uint32_t defaultPeriodMs = 0;
    uint32_t lastPublishedMs = 0;
  };

  StatusPublisher(uint32_t id, std::string publisherName, std::vector<Publication> records)
      : messageId(id), name(std::move(publisherName)), publications(std::move(records)) {}
  virtual ~StatusPublisher() = default;

  virtual bool setPeriodMs(uint8_t componentId, uint32_t periodMs);
  virtual bool resetPeriodToDefault(uint8_t componentId);
  // The finished frame (system id, component id, checksum), or nothing when the data is missing.
  virtual std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView& cache,
                                                         uint8_t systemId, uint32_t timeBootMs,
                                                         const std::string& hostIp,
                                                         uint16_t httpPort,
                                                         uint8_t componentId) = 0;

  const uint32_t messageId;
  const std::string name;
  std::vector<Publication> publications;
};

// One publication at `periodMs`, or one per component given.
std::vector<StatusPublisher::Publication> publicationsFor(std::initializer_list<uint8_t> components,
                                                          uint32_t periodMs);

class CommandDispatcher {
 public:
  // Throws std::runtime_error for a second handler of one command id.
  void registerHandler(std::unique_ptr<CommandHandler> handler);
  CommandResult dispatch(const mavlink_command_long_t& cmd, CommandContext& ctx);
  void setDebugLogs(std::shared_ptr<DebugLogs> logs);
  size_t size() const { return handlers_.size(); }
  const CommandHandler* find(uint16_t commandId) const;

 private:
  std::unordered_map<uint16_t, std::unique_ptr<CommandHandler>> handlers_;
  std::shared_ptr<DebugLogs> debugLogs_;
};

class MessageDispatcher {
 public:
  // Throws std::runtime_error for a second handler of one message id.
  void registerHandler(std::unique_ptr<MessageHandler> handler);
  // Looks the handler up by the frame's whole 24-bit id: a dialect status id such as 65601
  // must not reach the handler of 65 (its low 16 bits). False when no handler took the frame.
  bool dispatch(const mavlink_message_t& msg, uint32_t nowMs);
  std::vector<const MessageHandler*> requestableHandlers() const;
  void setDebugLogs(std::shared_ptr<DebugLogs> logs);
  size_t size() const { return handlers_.size(); }
  const MessageHandler* find(uint32_t messageId) const;

 private:
  // Ordered so that upstream requests go out in a stable order.
  std::map<uint32_t, std::unique_ptr<MessageHandler>> handlers_;
  std::shared_ptr<DebugLogs> debugLogs_;
};

class StatusPublisherDispatcher {
 public:
  // Below this a peer could make every publisher run at the status timer's 1 ms floor.
  static constexpr uint32_t kMinPeriodMs = 10;
  // Above this a due time would no longer be comparable on the 32-bit millisecond clock; an
  // hour is far beyond any useful status period.
  static constexpr uint32_t kMaxPeriodMs = 3600000;

  void registerPublisher(std::unique_ptr<StatusPublisher> publisher);
  // Publishes every due record. A publisher or a publication that throws is reported to
  // `error` and its record still advances, so one faulty publisher cannot stall the others or
  // turn the timer into a busy loop.
  void publishPeriodic(uint32_t nowMs, DeviceMessageCacheView& cache, uint8_t systemId,
                       const std::string& hostIp, uint16_t httpPort, const MavlinkSender& publish,
                       const LogSink& error = {});
  // nowMs when a record is due, else nowMs plus the shortest wait (compared as elapsed times,
  // so the clock's wrap does not matter); empty when no record has a period.
  std::optional<uint32_t> nextDueMs(uint32_t nowMs) const;
  // intervalUs < 0: off; 0: default; NaN and infinities: refused; otherwise intervalUs / 1000
  // bounded to 10 ms .. 1 h.
  bool setMessageInterval(uint32_t messageId, float intervalUs, uint8_t componentId,
                          const LogSink& log);
  bool requestMessage(uint32_t messageId, uint8_t componentId, DeviceMessageCacheView& cache,
                      uint8_t systemId, uint32_t timeBootMs, const std::string& hostIp,
                      uint16_t httpPort, const MavlinkSender& publish, const LogSink& log);
  size_t size() const;
  // Period of one record, for tests and diagnostics; empty when there is no such record.
  std::optional<uint32_t> periodMs(uint32_t messageId, uint8_t componentId) const;
  // Message id, name and publications of every publisher, in id order (self-checks, tests).
  struct Registration {
    uint32_t messageId;
    std::string name;
    std::vector<StatusPublisher::Publication> publications;
  };
  std::vector<Registration> registrations() const;

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::unique_ptr<StatusPublisher>> publishers_;
};

}  // namespace mavlink_manager
