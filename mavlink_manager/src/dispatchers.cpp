/*
 * Routes incoming commands and messages to one handler per id, and sends status messages on a
 * schedule or on request. Registration hands ownership to the dispatcher's map and throws on a
 * second entry for an id. Command and message dispatch share the registration and statistics
 * helpers, and their methods take no lock here. The status side guards its publishers with one
 * mutex, since periods and last send times are changed by the periodic run and by interval
 * requests.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "mavlink_manager/dispatch.hpp"
#include "mavlink_manager/numeric.hpp"

namespace mavlink_manager {

// Component 0 addresses all publications of this publisher, and false means that none matched. A
// period of 0 switches a publication off. The last send time is left alone, so a publication that
// was off for long is due at the next periodic run.
bool StatusPublisher::setPeriodMs(uint8_t componentId, uint32_t periodMs) {
  bool matched = false;
  for (Publication& p : publications) {
    if (componentId == 0 || p.componentId == componentId) {
      p.periodMs = periodMs;
      matched = true;
    }
  }
  return matched;
}

// A publication whose default is 0 is switched off by this, as with setPeriodMs and 0.
bool StatusPublisher::resetPeriodToDefault(uint8_t componentId) {
  bool matched = false;
  for (Publication& p : publications) {
    if (componentId == 0 || p.componentId == componentId) {
      p.periodMs = p.defaultPeriodMs;
      matched = true;
    }
  }
  return matched;
}

std::vector<StatusPublisher::Publication> publicationsFor(std::initializer_list<uint8_t> components,
                                                          uint32_t periodMs) {
  std::vector<StatusPublisher::Publication> out;
  for (uint8_t c : components) {
    // The period is stored both as the current and as the default one, so a later reset returns to
    // it. The last send time starts at 0: with a period of 1000 the first frame is due once the
    // clock reaches 1000.
    out.push_back({c, periodMs, periodMs, 0});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

namespace {
// Both handler dispatchers: the handler gets the statistics, a second one for an id throws.
template <typename Map, typename Handler>
void registerInto(Map& handlers, std::unique_ptr<Handler> handler, uint32_t id,
                  const std::shared_ptr<DebugLogs>& logs, const char* kind) {
  if (!handler) {
    return;
  }
  // Handlers registered after setDebugLogs get the statistics here and earlier ones through
  // shareDebugLogs, so the two calls may come in either order.
  handler->debugLogs = logs;
  const auto it = handlers.find(id);
  if (it != handlers.end()) {
    // The existing handler stays in place. The new one is owned by this function's parameter and
    // is destroyed as the exception leaves.
    throw std::runtime_error(std::string("Duplicate handler for ") + kind + " " +
                             std::to_string(id) + " (existing: " + it->second->name() +
                             ", new: " + handler->name() + ")");
  }
  handlers.emplace(id, std::move(handler));
}

template <typename Map>
void shareDebugLogs(Map& handlers, const std::shared_ptr<DebugLogs>& logs) {
  for (auto& entry : handlers) {
    entry.second->debugLogs = logs;
  }
}
}  // namespace

void CommandDispatcher::registerHandler(std::unique_ptr<CommandHandler> handler) {
  // The id is read in a statement of its own because the pointer is moved away in the next one.
  // For a null handler the 0 is never used, as registerInto returns first.
  const uint16_t id = handler ? handler->commandId() : 0;
  registerInto(handlers_, std::move(handler), id, debugLogs_, "command");
}

CommandResult CommandDispatcher::dispatch(const mavlink_command_long_t& cmd, CommandContext& ctx) {
  const auto it = handlers_.find(cmd.command);
  if (it == handlers_.end()) {
    // An unknown command is answered without touching the statistics, which count only commands
    // that have a handler.
    return {MAV_RESULT_UNSUPPORTED, "Unsupported command", 0};
  }
  const std::string name = it->second->name();
  if (debugLogs_) {
    debugLogs_->hitCommand(name);
  }
  CommandResult r;
  try {
    r = it->second->execute(cmd, ctx);
  } catch (...) {
    // A throwing handler is counted as failed before the exception goes on to the caller, so each
    // hit is matched by a success or a failure.
    if (debugLogs_) {
      debugLogs_->commandFail(name);
    }
    throw;
  }
  if (debugLogs_) {
    // Any result other than ACCEPTED counts as a failure, including IN_PROGRESS and
    // TEMPORARILY_REJECTED.
    r.result == MAV_RESULT_ACCEPTED ? debugLogs_->commandSuccess(name)
                                    : debugLogs_->commandFail(name);
  }
  return r;
}

void CommandDispatcher::setDebugLogs(std::shared_ptr<DebugLogs> logs) {
  debugLogs_ = std::move(logs);
  shareDebugLogs(handlers_, debugLogs_);
}

// The dispatcher keeps ownership of the returned handler; null means that the id is not
// registered.
const CommandHandler* CommandDispatcher::find(uint16_t commandId) const {
  const auto it = handlers_.find(commandId);
  return it == handlers_.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------

void MessageDispatcher::registerHandler(std::unique_ptr<MessageHandler> handler) {
  const uint32_t id = handler ? handler->messageId() : 0;
  registerInto(handlers_, std::move(handler), id, debugLogs_, "message");
}

bool MessageDispatcher::dispatch(const mavlink_message_t& msg, uint32_t nowMs) {
  const auto it = handlers_.find(msg.msgid);
  if (it == handlers_.end()) {
    return false;
  }
  MessageHandler& h = *it->second;
  if (debugLogs_) {
    debugLogs_->hitMessage(h.name());
  }
  // Messages arriving within the same millisecond do not enter the average, which would otherwise
  // be pulled towards 0. The first message has no predecessor and only sets the receive time.
  if (h.hasLastReceive && nowMs != h.lastReceiveMs) {
    // Unsigned subtraction survives the wrap of the millisecond clock: from 4294967290 to 10 it
    // gives 16.
    const double delta = static_cast<double>(static_cast<uint32_t>(nowMs - h.lastReceiveMs));
    // Smoothed average in which a new interval weighs one fifth: an average of 100 and a delta of
    // 150 give 110. The first delta is taken as it is.
    h.averageIntervalMs = h.averageIntervalMs > 0 ? 0.8 * h.averageIntervalMs + 0.2 * delta : delta;
  }
  // Stored before the handler runs, so the receive time is right even if handle() throws.
  h.hasLastReceive = true;
  h.lastReceiveMs = nowMs;
  h.handle(msg);
  return true;
}

std::vector<const MessageHandler*> MessageDispatcher::requestableHandlers() const {
  std::vector<const MessageHandler*> out;
  for (const auto& [id, h] : handlers_) {
    if (h->expectedRateHz > 0) {
      out.push_back(h.get());
    }
  }
  return out;
}

const MessageHandler* MessageDispatcher::find(uint32_t messageId) const {
  const auto it = handlers_.find(messageId);
  return it == handlers_.end() ? nullptr : it->second.get();
}

void MessageDispatcher::setDebugLogs(std::shared_ptr<DebugLogs> logs) {
  debugLogs_ = std::move(logs);
  shareDebugLogs(handlers_, debugLogs_);
}

// ---------------------------------------------------------------------------------------------

void StatusPublisherDispatcher::registerPublisher(std::unique_ptr<StatusPublisher> publisher) {
  if (!publisher) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = publishers_.find(publisher->messageId);
  if (it != publishers_.end()) {
    throw std::runtime_error("Duplicate status publisher for message " +
                             std::to_string(publisher->messageId) +
                             " (existing: " + it->second->name + ", new: " + publisher->name + ")");
  }
  const uint32_t id = publisher->messageId;
  publishers_.emplace(id, std::move(publisher));
}

// The mutex is held while frames are built and while publish and error run, so those callbacks
// must not call back into this dispatcher on the same thread.
void StatusPublisherDispatcher::publishPeriodic(uint32_t nowMs, DeviceMessageCacheView& cache,
                                                uint8_t systemId, const std::string& hostIp,
                                                uint16_t httpPort, const MavlinkSender& publish,
                                                const LogSink& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, publisher] : publishers_) {
    for (StatusPublisher::Publication& p : publisher->publications) {
      // With period 100 and last send 1000, a run at 1130 sets the last send to 1100, so the next
      // is due at 1200. A run at 1250 has missed more than one slot and sets it to 1250.
      const uint32_t elapsed = nowMs - p.lastPublishedMs;
      if (p.periodMs == 0 || elapsed < p.periodMs) {
        continue;
      }
      // The schedule keeps its phase when a wake-up comes late (a loaded machine), so the rate
      // holds; after a stall of more than a period it restarts from now instead of sending the
      // missed ones in a burst.
      p.lastPublishedMs = elapsed < 2 * p.periodMs ? p.lastPublishedMs + p.periodMs : nowMs;
      // The slot is already used up here, so a publisher that throws or has no frame waits for its
      // next period instead of being tried at each wake-up. The catch blocks keep one failure from
      // stopping the other publishers.
      try {
        auto frame =
            publisher->createMessage(cache, systemId, nowMs, hostIp, httpPort, p.componentId);
        if (frame && publish) {
          publish(*frame);
        }
      } catch (const std::exception& e) {
        if (error) {
          error("status publisher '" + publisher->name + "' failed: " + e.what());
        }
      } catch (...) {
        if (error) {
          error("status publisher '" + publisher->name + "' failed");
        }
      }
    }
  }
}

// Gives the time of the next publication, nowMs if one is already due, or nothing when all periods
// are 0.
std::optional<uint32_t> StatusPublisherDispatcher::nextDueMs(uint32_t nowMs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<uint32_t> wait;
  for (const auto& [id, publisher] : publishers_) {
    for (const StatusPublisher::Publication& p : publisher->publications) {
      if (p.periodMs == 0) {
        continue;
      }
      // Elapsed time, not `last + period`: that sum wraps for a long period and would read as
      // overdue on every tick.
      const uint32_t elapsed = nowMs - p.lastPublishedMs;
      if (elapsed >= p.periodMs) {
        return nowMs;
      }
      // Waits are compared rather than absolute times, which could wrap. At 5000, a period of 1000
      // last sent at 4300 leaves 300 and a period of 250 last sent at 4900 leaves 150, so the
      // result is 5150.
      const uint32_t remaining = p.periodMs - elapsed;
      if (!wait || remaining < *wait) {
        wait = remaining;
      }
    }
  }
  if (!wait) {
    return std::nullopt;
  }
  return nowMs + *wait;
}

// A negative interval switches the message off, 0 restores the default and a positive one is in
// microseconds, as in MAV_CMD_SET_MESSAGE_INTERVAL. An unknown message, a component without a
// publication, or a NaN or infinite interval changes nothing and returns false.
bool StatusPublisherDispatcher::setMessageInterval(uint32_t messageId, float intervalUs,
                                                   uint8_t componentId, const LogSink& log) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = publishers_.find(messageId);
  if (it == publishers_.end() || !std::isfinite(intervalUs)) {
    return false;
  }
  StatusPublisher& publisher = *it->second;
  std::vector<uint8_t> components;
  for (const auto& p : publisher.publications) {
    if (componentId == 0 || p.componentId == componentId) {
      components.push_back(p.componentId);
    }
  }
  if (components.empty()) {
    return false;
  }
  const bool restoreDefault = intervalUs == 0.0F;
  bool ok = false;
  if (intervalUs < 0) {
    ok = publisher.setPeriodMs(componentId, 0);
  } else if (restoreDefault) {
    ok = publisher.resetPeriodToDefault(componentId);
  } else {
    // 500000 us become 500 ms before the limits apply. The value can exceed uint32_t, where a
    // plain cast from double would be undefined. The clamp also lifts requests below one
    // millisecond to kMinPeriodMs.
    const uint32_t ms = saturatingCast<uint32_t>(static_cast<double>(intervalUs) / 1000.0);
    ok = publisher.setPeriodMs(componentId, std::clamp(ms, kMinPeriodMs, kMaxPeriodMs));
  }
  if (!ok) {
    return false;
  }
  if (log) {
    for (uint8_t c : components) {
      uint32_t period = 0;
      // The period is read back from the publication, so the log shows the value in force after
      // clamping or reset, not the one requested.
      for (const auto& p : publisher.publications) {
        if (p.componentId == c) {
          period = p.periodMs;
        }
      }
      log(std::string(restoreDefault ? "Default interval set for publisher "
                                     : "Interval set for publisher ") +
          publisher.name + " (comp=" + std::to_string(c) + ") at " + std::to_string(period) +
          " ms");
    }
  }
  return true;
}

// Sends at once and leaves the last send time alone, so the periodic schedule is not shifted.
// Unlike in publishPeriodic, an exception from createMessage or publish reaches the caller and
// ends the loop.
bool StatusPublisherDispatcher::requestMessage(uint32_t messageId, uint8_t componentId,
                                               DeviceMessageCacheView& cache, uint8_t systemId,
                                               uint32_t timeBootMs, const std::string& hostIp,
                                               uint16_t httpPort, const MavlinkSender& publish,
                                               const LogSink& log) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = publishers_.find(messageId);
  if (it == publishers_.end()) {
    return false;
  }
  StatusPublisher& publisher = *it->second;
  std::vector<uint8_t> components;
  for (const auto& p : publisher.publications) {
    if (componentId == 0 || p.componentId == componentId) {
      components.push_back(p.componentId);
    }
  }
  bool sent = false;
  for (uint8_t c : components) {
    auto frame = publisher.createMessage(cache, systemId, timeBootMs, hostIp, httpPort, c);
    if (frame) {
      if (publish) {
        publish(*frame);
      }
      // True needs one built frame among the addressed components; the others may have had none.
      sent = true;
    } else if (log) {
      log("WARNING: createMessage() returned nullopt for publisher '" + publisher.name +
          "' (comp=" + std::to_string(c) + ")");
    }
  }
  return sent;
}

size_t StatusPublisherDispatcher::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return publishers_.size();
}

std::vector<StatusPublisherDispatcher::Registration> StatusPublisherDispatcher::registrations()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Registration> out;
  out.reserve(publishers_.size());
  for (const auto& [id, publisher] : publishers_) {
    out.push_back({id, publisher->name, publisher->publications});
  }
  return out;
}

// Needs the exact component, as 0 is no wildcard here. A result of 0 means registered but off, no
// value means no such publication.
std::optional<uint32_t> StatusPublisherDispatcher::periodMs(uint32_t messageId,
                                                            uint8_t componentId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = publishers_.find(messageId);
  if (it == publishers_.end()) {
    return std::nullopt;
  }
  for (const auto& p : it->second->publications) {
    if (p.componentId == componentId) {
      return p.periodMs;
    }
  }
  return std::nullopt;
}

}  // namespace mavlink_manager
