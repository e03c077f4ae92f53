/*
 * Turns received system-class changes into stream configuration and keeps the cached list of
 * active streams in step with it. Each change is parsed into 16-bit fields and passed to
 * StreamService, whose result code decides whether the list is rebuilt and whether a reply is
 * queued. Preset streams enter through a separate path as read-only entries. The linker and the
 * stream service are held by reference, so both must outlive the controller.
 */
#include "device_linker/system_command_controller.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "sw_compat.hpp"

using device_linker::StreamMode;

SystemCommandController::SystemCommandController(DeviceLinker& l, StreamService& s, WarnFn warn)
    : linker(l), streams(s), logger(std::move(warn)) {}

// Tries an integer first, then a floating-point number, and requires the whole trimmed text to be
// consumed. Base 0 means "0x10" gives 16 and "010" gives 8; "12.5" fails as an integer and rounds
// to 13.
std::optional<uint16_t> SystemCommandController::parseUint16String(const SwString& text) {
  std::string t = dl::str(text);
  size_t b = 0, e = t.size();
  while (b < e && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(t[e - 1]))) --e;
  t = t.substr(b, e - b);
  if (t.empty()) return std::nullopt;
  const char* s = t.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 0);
  // The unsigned cast rejects negatives with the same comparison, since -1 becomes a huge value.
  // strtod then reads -1 as well, and its own range test turns it away.
  if (end == s + t.size() && errno == 0 && static_cast<unsigned long long>(v) <= 65535ULL) {
    return static_cast<uint16_t>(v);
  }
  // errno must be cleared again, because an overflow in strtoll leaves ERANGE behind and would
  // make the second test fail.
  errno = 0;
  end = nullptr;
  const double d = std::strtod(s, &end);
  if (end == s + t.size() && errno == 0 && d >= 0.0 && d <= 65535.0) {
    return static_cast<uint16_t>(std::llround(d));
  }
  return std::nullopt;
}

// Handles the whole batch before answering, so several commands together cause at most one list
// refresh and one reply.
void SystemCommandController::handleReceivedChanges(
    const std::vector<DeviceLinker::DataChange>& changes) {
  bool replyNeeded = false;
  bool streamsChanged = false;
  char text[160];
  for (const DeviceLinker::DataChange& change : changes) {
    if (change.classCode != kSystemClass) continue;
    std::map<std::string, uint16_t> values;
    // Keys and values are parallel lists; entries without a partner are ignored.
    const size_t n = std::min(change.keys.size(), change.values.size());
    for (size_t i = 0; i < n; ++i) {
      const auto v = parseUint16String(change.values[i]);
      // An unreadable value is left out, so a required field then counts as absent and the command
      // is ignored.
      if (!v) continue;
      // Keys are matched without regard to case. When a key is repeated, the last readable value
      // wins.
      values[dl::lower(dl::str(change.keys[i]))] = *v;
    }
    auto get = [&](const char* k) -> std::optional<uint16_t> {
      auto it = values.find(k);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
    if (change.blocId == kSetStreamStatus) {
      const auto cls = get("statusclassid"), id = get("statusid"), period = get("period");
      const auto modeValue = get("streammode");
      // The mode is limited to 0 to 2 before it is cast to StreamMode. The period is required even
      // for the notify modes, where store_ does not use it.
      if (!cls || !id || !period || !modeValue || *modeValue > 2) {
        if (logger) logger("SetStreamStatus ignored: invalid payload");
        continue;
      }
      const uint16_t mode = *modeValue;
      const int r = streams.configure(*cls, *id, *period, static_cast<StreamMode>(mode));
      if (r == 0) {
        std::snprintf(
            text, sizeof text,
            "SetStreamStatus rejected: class=0x%04X id=0x%04X period_ms=%u stream_mode=%u", *cls,
            *id, static_cast<unsigned>(*period), static_cast<unsigned>(mode));
        if (logger) logger(text);
        continue;
      }
      // A request that changed nothing (r is 1) still gets a reply, but only r equal to 2 triggers
      // a refresh.
      replyNeeded = true;
      streamsChanged = streamsChanged || r == 2;
    } else if (change.blocId == kRemoveStreamStatus) {
      const auto cls = get("statusclassid"), id = get("statusid");
      if (!cls || !id) {
        if (logger) logger("RemoveStreamStatus ignored: invalid payload");
        continue;
      }
      const int r = streams.remove(*cls, *id);
      if (r == 0) {
        std::snprintf(text, sizeof text, "RemoveStreamStatus rejected: class=0x%04X id=0x%04X",
                      *cls, *id);
        if (logger) logger(text);
        continue;
      }
      replyNeeded = true;
      streamsChanged = streamsChanged || r == 2;
    } else if (change.blocId == kRemoveStreamStatusAll) {
      const auto all = get("removeall");
      if (!all || *all > 1) {
        if (logger) logger("RemoveStreamStatusAll ignored: invalid payload");
        continue;
      }
      // A removeall of 0 is valid but does nothing and earns no reply.
      if (*all == 1) {
        replyNeeded = true;
        if (streams.removeAllWritable() == 2) streamsChanged = true;
      }
    }
  }
  // The refresh comes before the reply is queued, so the cached list already reflects this batch.
  if (streamsChanged) refreshActiveStreamsStatus(true);
  if (replyNeeded && !linker.queueReplyBlocForced(kSystemClass, kActiveStreams)) {
    if (logger) logger("ActiveStreams reply could not be queued");
  }
}

// Rebuilds the cached count and list from one snapshot, so the two agree with each other. With
// notify set, it then reports the update to the stream service.
void SystemCommandController::refreshActiveStreamsStatus(bool notify) {
  const auto snapshots = streams.activeStreams();
  SwJsonArray configs;
  for (const auto& s : snapshots) {
    SwJsonObject o;
    dl::jsonSet(o, "classCode", dl::jsonInt(s.classCode));
    dl::jsonSet(o, "messageId", dl::jsonInt(s.statusId));
    dl::jsonSet(o, "period", dl::jsonInt(s.periodMs));
    dl::jsonSet(o, "streamMode", dl::jsonInt(static_cast<int64_t>(s.mode)));
    // The flag is written as the integer 1 or 0, not as a JSON boolean.
    dl::jsonSet(o, "readOnlyMode", dl::jsonInt(s.readOnly ? 1 : 0));
    dl::jsonAppend(configs, dl::jsonObjectValue(o));
  }
  std::vector<DeviceLinker::TypedValueUpdate> updates(2);
  updates[0].classCode = kSystemClass;
  updates[0].blocId = kActiveStreams;
  updates[0].key = SwString("streamCount");
  updates[0].value = dl::anyU64(snapshots.size());
  updates[1].classCode = kSystemClass;
  updates[1].blocId = kActiveStreams;
  updates[1].key = SwString("configs");
  updates[1].value = SwAny(configs);
  linker.setTypedCachedValues(updates);
  if (notify) {
    // The ValueChanged origin satisfies both notify modes, so a stream on the active list itself
    // is published either way.
    streams.onStatusUpdated(kSystemClass, kActiveStreams,
                            StreamService::StatusTriggerOrigin::ValueChanged);
  }
}

// Presets are added as read-only, so received set and remove commands cannot alter them. The cache
// is refreshed once at the end, without a notification, and only if an entry was added or changed.
void SystemCommandController::initializePresetStreams() {
  bool changed = false;
  for (const auto& s : linker.getAutoStreamStatusBlocs()) {
    if (streams.addReadOnlyStream(s.classCode, s.blocId, s.periodMs, s.streamMode) == 2) {
      changed = true;
    }
  }
  if (changed) refreshActiveStreamsStatus(false);
}
