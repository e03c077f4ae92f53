// Protocol engine: transmit queue, replies, receive path, command effects and value updates.
#include "device_linker/device_linker.hpp"

#include <climits>
#include <cstdio>
#include <iostream>

#include "protocol_internal.hpp"
#include "sw_compat.hpp"

namespace {

constexpr uint8_t kReqCmdId = 0x40;

const ItemDefinition* findItemDefinition(const BlocDefinition* def, const std::string& key) {
  if (!def) return nullptr;
  const size_t dot = key.find('.');
  const std::string base = dot == std::string::npos ? key : key.substr(0, dot);
  for (const ItemDefinition& item : def->items) {
    const std::string& n = dl::str(item.name);
    if (n == key || n == base) return &item;
  }
  return nullptr;
}

std::vector<std::string> bitSubfieldNames(const ItemDefinition& item) {
  std::vector<std::string> out;
  if (!item.isBitfield) return out;
  const std::string& n = dl::str(item.name);
  for (const SingleBit& b : item.bits) {
    if (!dl::str(b.name).empty()) out.push_back(n + "." + dl::str(b.name));
  }
  for (const BitsRange& r : item.ranges) {
    if (!dl::str(r.name).empty()) out.push_back(n + "." + dl::str(r.name));
  }
  return out;
}

// Texts (precision 15) of the named bits and ranges of one bitfield item, from its current raw
// value, read once.
std::map<std::string, std::string> legacyFieldValues(const AppKalvoProtocol& protocol,
                                                     uint8_t classCode, uint8_t blocId,
                                                     const ItemDefinition* item) {
  std::map<std::string, std::string> out;
  if (!item || !item->isBitfield) return out;
  SwAny current;
  if (!protocol.resolveTypedValue(classCode, blocId, *item, current)) return out;
  uint64_t v = 0;
  if (!dl::protocolValueToInteger(current, v)) v = 0;
  const std::string& base = dl::str(item->name);
  auto add = [&](const SwString& sub) {
    uint64_t sv = 0;
    if (!dl::str(sub).empty() && dl::bitSubValue(*item, v, dl::str(sub), sv)) {
      out[base + "." + dl::str(sub)] = std::to_string(sv);
    }
  };
  for (const SingleBit& b : item->bits) add(b.name);
  for (const BitsRange& r : item->ranges) add(r.name);
  return out;
}

void appendChangedLegacyFields(SwList<SwString>& list,
                               const std::map<std::string, std::string>& before,
                               const std::map<std::string, std::string>& after) {
  for (const auto& [name, text] : after) {
    auto b = before.find(name);
    if (b != before.end() && b->second == text) continue;
    list.push_back(SwString(name));
  }
}

}  // namespace

struct DeviceLinker::Update {
  uint8_t classCode;
  uint8_t blocId;
  SwString key;
  SwAny value;
};

DeviceLinker::DeviceLinker() : protocol(std::make_unique<AppKalvoProtocol>()) {}

DeviceLinker::~DeviceLinker() = default;

DeviceLinker::Clock::time_point DeviceLinker::now_() const {
  return clock_ ? clock_() : Clock::now();
}

void DeviceLinker::setClock(std::function<Clock::time_point()> clock) {
  clock_ = std::move(clock);
}

void DeviceLinker::setDebug(bool debug) {
  debug_ = debug;
  if (protocol) protocol->verbose = debug;
}

bool DeviceLinker::initProtocol(const SwList<SwString>& files) {
  lastProtocolFile_.clear();
  if (files.empty()) {
    std::cerr << "[DeviceLinker] initProtocol failed: empty protocolFiles list" << std::endl;
    lastProtocolError_ = "empty protocolFiles list";
    return false;
  }
  auto fresh = std::make_unique<AppKalvoProtocol>();
  fresh->verbose = debug_;
  bool first = true;
  for (const SwString& path : files) {
    if (dl::str(path).empty()) {
      std::cerr << "[DeviceLinker] parseProtocolFile failed: empty protocol file path" << std::endl;
      lastProtocolError_ = "empty protocol file path";
      return false;
    }
    if (!fresh->parseProtocolFile(path, first)) {
      std::cerr << "[DeviceLinker] parseProtocolFile failed: " << dl::str(path) << std::endl;
      lastProtocolError_ = fresh->lastError();
      lastProtocolFile_ = dl::str(path);
      // The reason is printed whatever the debug flag: a refused description must say why.
      if (!lastProtocolError_.empty()) {
        std::cerr << "[DeviceLinker] reason: " << lastProtocolError_ << std::endl;
      }
      return false;
    }
    first = false;
  }
  protocol = std::move(fresh);
  lastProtocolError_.clear();
  return true;
}

void DeviceLinker::setTxReadyHandler(std::function<void()> handler) {
  {
    std::lock_guard<std::mutex> lock(handlerMutex);
    std::swap(txReadyHandler, handler);
  }
  // The previous handler is destroyed here, outside the lock.
}

void DeviceLinker::setReplyHeldHandler(std::function<void()> handler) {
  {
    std::lock_guard<std::mutex> lock(handlerMutex);
    std::swap(replyHeldHandler, handler);
  }
}

void DeviceLinker::setStatusUpdatedHandler(std::function<void(const StatusUpdateEvent&)> handler) {
  {
    std::lock_guard<std::mutex> lock(handlerMutex);
    std::swap(statusUpdatedHandler, handler);
  }
}

// ---------------------------------------------------------------------------------------------
// Transmit path

std::vector<uint8_t> DeviceLinker::toRawBlocBytes(const ProtocolBloc& bloc) {
  std::vector<uint8_t> raw;
  raw.reserve(bloc.payload.size() + 2);
  raw.push_back(bloc.classCode);
  raw.push_back(bloc.blocId);
  raw.insert(raw.end(), bloc.payload.begin(), bloc.payload.end());
  return raw;
}

std::optional<DeviceLinker::ProtocolBloc> DeviceLinker::toProtocolBloc(
    const AppKalvoProtocol::EncodedBlocRaw& enc) {
  if (enc.raw.size() < 2) return std::nullopt;
  ProtocolBloc b;
  b.classCode = enc.raw[0];
  b.blocId = enc.raw[1];
  b.payload.assign(enc.raw.begin() + 2, enc.raw.end());
  return b;
}

SwString DeviceLinker::bytesToHex(const std::vector<uint8_t>& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return SwString(out);
}

bool DeviceLinker::enqueueEncodedBloc(uint8_t classCode, uint8_t blocId, const ProtocolBloc& bloc,
                                      bool& duplicateOut, bool forced) {
  size_t before;
  {
    std::lock_guard<std::mutex> lock(txMutex);
    auto& fifo = txQueues[(static_cast<uint32_t>(classCode) << 16) + blocId];
    before = txPendingCount;
    duplicateOut = false;
    if (!forced) {
      for (const ProtocolBloc& queued : fifo) {
        if (queued.payload.size() == bloc.payload.size() && queued == bloc) {
          duplicateOut = true;
          return true;
        }
      }
    }
    fifo.push_back(bloc);
    ++txPendingCount;
  }
  if (before == 0) {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(handlerMutex);
      handler = txReadyHandler;
    }
    if (handler) handler();
  }
  return false;
}

std::optional<DeviceLinker::ProtocolBloc> DeviceLinker::popNextTxBloc() {
  std::lock_guard<std::mutex> lock(txMutex);
  for (auto it = txQueues.begin(); it != txQueues.end();) {
    if (it->second.empty()) {
      it = txQueues.erase(it);
      continue;
    }
    ProtocolBloc b = std::move(it->second.front());
    it->second.pop_front();
    if (txPendingCount > 0) --txPendingCount;
    if (it->second.empty()) txQueues.erase(it);
    return b;
  }
  return std::nullopt;
}

size_t DeviceLinker::pendingTxCount() const {
  std::lock_guard<std::mutex> lock(txMutex);
  return txPendingCount;
}

void DeviceLinker::sendBloc(uint8_t classCode, uint8_t blocId,
                            const SwMap<SwString, SwAny>& values) {
  const auto start = Clock::now();
  const auto bloc = toProtocolBloc(protocol->encodeBlocRaw(classCode, blocId, values));
  if (!bloc) return;
  bool duplicate = false;
  enqueueEncodedBloc(classCode, blocId, *bloc, duplicate, false);
  if (debug_) {
    const long us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    std::fprintf(stderr, "sendBloc class=0x%02X id=0x%02X duplicate=%s raw=[%s] (%ld us)\n",
                 classCode, blocId, duplicate ? "true" : "false",
                 dl::str(bytesToHex(toRawBlocBytes(*bloc))).c_str(), us);
  }
}

bool DeviceLinker::queueReplyBloc(uint8_t classCode, uint8_t blocId) {
  if (!protocol->getBlocDefinition(classCode, blocId)) return false;
  expirePendingReplies();
  if (pendingStatusManager.holdReplyIfPending(classCode, blocId, now_())) return true;
  const auto bloc = toProtocolBloc(protocol->encodeBlocRaw(classCode, blocId, {}));
  if (!bloc) return false;
  bool duplicate = false;
  enqueueEncodedBloc(classCode, blocId, *bloc, duplicate, false);
  return !duplicate;
}

bool DeviceLinker::queueReplyBlocForced(uint8_t classCode, uint8_t blocId) {
  if (!protocol->getBlocDefinition(classCode, blocId)) return false;
  const auto bloc = toProtocolBloc(protocol->encodeBlocRaw(classCode, blocId, {}));
  if (!bloc) return false;
  bool duplicate = false;
  enqueueEncodedBloc(classCode, blocId, *bloc, duplicate, true);
  return true;
}

size_t DeviceLinker::expirePendingReplies() {
  const auto expired = pendingStatusManager.expire(now_());
  for (const auto& k : expired) queueReplyBlocForced(k.classCode, k.blocId);
  return expired.size();
}

void DeviceLinker::notifyPendingStatusFields(uint8_t classCode, uint8_t blocId,
                                             const SwList<SwString>& changedFields) {
  for (const auto& k : pendingStatusManager.resolveFields(classCode, blocId, changedFields)) {
    queueReplyBlocForced(k.classCode, k.blocId);
  }
}

bool DeviceLinker::isKnownBloc(uint8_t classCode, uint8_t blocId) const {
  return protocol->getBlocDefinition(classCode, blocId) != nullptr;
}

bool DeviceLinker::isStatusBloc(uint8_t classCode, uint8_t blocId) const {
  return protocol->isStatusBloc(classCode, blocId);
}

std::vector<DeviceLinker::AutoStreamStatus> DeviceLinker::getAutoStreamStatusBlocs() const {
  std::vector<AutoStreamStatus> out;
  // The bloc table is ordered by class code, then bloc id.
  for (const auto& [key, def] : protocol->schema->blocs) {
    (void)key;
    if (!def.autoStream || def.role != BlocRole::Status) continue;
    out.push_back(AutoStreamStatus{def.classCode, def.blocId, def.streamPeriodMs, def.streamMode});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Receive path

void DeviceLinker::reportDecodeError(const char* reason, int32_t ptr, int32_t length,
                                     int32_t bufferSize, int32_t classCode, int32_t blocId,
                                     const std::vector<uint8_t>* bytes) {
  if (!decodeErrorHandler) return;
  DecodeError e;
  e.reason = SwString(reason ? reason : "unknown");
  e.ptr = ptr;
  e.length = length;
  e.bufferSize = bufferSize;
  e.classCode = classCode;
  e.blocId = blocId;
  if (bytes) e.bytes = *bytes;
  decodeErrorHandler(e);
}

void DeviceLinker::onReceivedBloc(const ProtocolBloc& bloc) {
  if (bloc.payload.size() > static_cast<size_t>(INT32_MAX) - 2) {
    // Not copied: a bloc this size is reported by its size alone.
    reportDecodeError("bloc_too_large", -1, -1, INT32_MAX, bloc.classCode, bloc.blocId);
    return;
  }
  processDecodedBloc(bloc);
}

void DeviceLinker::processDecodedBloc(const ProtocolBloc& bloc) {
  const uint8_t cls = bloc.classCode;
  const uint8_t id = bloc.blocId;
  const int32_t rawSize = static_cast<int32_t>(bloc.payload.size() + 2);
  std::vector<uint8_t> raw;
  auto rawBytes = [&]() -> const std::vector<uint8_t>* {
    if (raw.empty()) raw = toRawBlocBytes(bloc);
    return &raw;
  };

  if (id == kReqCmdId) {
    for (uint8_t requested : bloc.payload) {
      if (!protocol->getBlocDefinition(cls, requested)) {
        reportDecodeError("unknown_reqid", -1, rawSize, rawSize, cls, requested, rawBytes());
      }
    }
    const std::vector<uint8_t> answer =
        reqCmdHandler ? reqCmdHandler(cls, bloc.payload) : bloc.payload;
    for (uint8_t requested : answer) queueReplyBloc(cls, requested);
    return;
  }

  const BlocDefinition* def = protocol->getBlocDefinition(cls, id);
  const AppKalvoProtocol::ItemValues decoded = protocol->decodeTypedBloc(cls, id, bloc.payload);
  if (def && def->role == BlocRole::Command && !def->effects.empty()) {
    applyCommandEffects(bloc, *def, decoded);
  }
  const bool isStatus = def && def->role == BlocRole::Status;
  SwList<SwString> changedFields;
  bool anyApplied = false;
  for (const auto& [name, value] : decoded) {
    const SwString key(name);
    bool foundBefore = false;
    const SwAny before = protocol->getTypedItemValue(cls, id, key, &foundBefore);
    const ItemDefinition* subItem = isStatus ? findItemDefinition(def, name) : nullptr;
    const auto legacyBefore = legacyFieldValues(*protocol, cls, id, subItem);
    if (!protocol->setTypedItemValue(cls, id, key, value)) continue;
    anyApplied = true;
    if (isStatus) {
      bool foundAfter = false;
      const SwAny after = protocol->getTypedItemValue(cls, id, key, &foundAfter);
      if (!foundBefore || !foundAfter || !(before == after)) changedFields.push_back(key);
      appendChangedLegacyFields(changedFields, legacyBefore,
                                legacyFieldValues(*protocol, cls, id, subItem));
    }
  }
  if (!def) {
    reportDecodeError("unknown_bloc", -1, rawSize, rawSize, cls, id, rawBytes());
  } else if (!anyApplied && !def->items.empty()) {
    reportDecodeError("decode_empty", -1, rawSize, rawSize, cls, id, rawBytes());
  }
  if (!decoded.empty()) {
    DataChange change;
    change.classCode = cls;
    change.blocId = id;
    if (def) {
      for (const ItemDefinition& item : def->items) {
        auto it = decoded.find(dl::str(item.name));
        if (it == decoded.end()) continue;
        change.keys.push_back(item.name);
        change.values.push_back(SwString(dl::anyText(it->second, 15)));
        if (!item.isBitfield) continue;
        const auto subValues = legacyFieldValues(*protocol, cls, id, &item);
        for (const std::string& sub : bitSubfieldNames(item)) {
          auto sv = subValues.find(sub);
          if (sv == subValues.end()) continue;
          change.keys.push_back(SwString(sub));
          change.values.push_back(SwString(sv->second));
        }
      }
    } else {
      for (const auto& [name, value] : decoded) {
        change.keys.push_back(SwString(name));
        change.values.push_back(SwString(dl::anyText(value, 15)));
      }
    }
    if (!change.keys.empty()) dataChanges.push_back(std::move(change));
  }
  if (isStatus) {
    notifyPendingStatusFields(cls, id, changedFields);
    if (anyApplied) {
      std::function<void(const StatusUpdateEvent&)> handler;
      {
        std::lock_guard<std::mutex> lock(handlerMutex);
        handler = statusUpdatedHandler;
      }
      if (handler) handler(StatusUpdateEvent{cls, id, !changedFields.empty()});
    }
  }
}

void DeviceLinker::applyCommandEffects(const ProtocolBloc& bloc, const BlocDefinition& def,
                                       const AppKalvoProtocol::ItemValues& decoded) {
  const uint8_t cls = bloc.classCode;
  const uint8_t id = bloc.blocId;
  auto decodedText = [&decoded](const std::string& key, std::string& text) {
    auto it = decoded.find(key);
    if (it == decoded.end()) return false;
    text = dl::anyText(it->second, 15);
    return true;
  };
  // Compared with what was really cached: an item never received or set counts as missing,
  // not as its type's zero, so a first command always fires its effect. A key may name a bit
  // field's sub-field ("Health.Armed"): its item is the part before the first "." and its value
  // is read as getTypedItemValue reads it.
  auto cachedDiffers = [this](uint8_t c, uint8_t b, const std::string& key,
                              const std::string& text) {
    const size_t dot = key.find('.');
    const ItemDefinition* item = protocol->findItemDef(c, b, SwString(key.substr(0, dot)));
    SwAny cached;
    if (!item || !protocol->tryGetCachedTypedValue(c, b, item->name, cached)) return true;
    if (dot == std::string::npos) return dl::anyText(cached, 15) != text;
    bool found = false;
    const SwAny value = protocol->getTypedItemValue(c, b, SwString(key), &found);
    return !found || dl::anyText(value, 15) != text;
  };
  for (const CommandEffect& effect : def.effects) {
    const ProtocolEffectTrigger& trig = effect.trigger;
    bool expected = true;
    for (const auto& [key, want] : trig.commandExpect) {
      std::string text;
      if (!decodedText(dl::str(key), text) || text != dl::str(want)) {
        expected = false;
        break;
      }
    }
    if (!expected) continue;
    bool fire = false;
    switch (trig.mode) {
      case EffectTriggerMode::Always:
        fire = true;
        break;
      case EffectTriggerMode::OnCommandChange: {
        std::vector<std::string> keys;
        for (const SwString& k : trig.keys) keys.push_back(dl::str(k));
        if (keys.empty()) {
          if (decoded.empty()) fire = true;
          for (const auto& kv : decoded) keys.push_back(kv.first);
        }
        for (const std::string& k : keys) {
          std::string text;
          if (!decodedText(k, text) || cachedDiffers(cls, id, k, text)) {
            fire = true;
            break;
          }
        }
        break;
      }
      case EffectTriggerMode::OnStatusDifference: {
        if (!trig.hasStatus || trig.expect.empty()) {
          fire = true;
          break;
        }
        std::vector<std::pair<std::string, std::string>> expectations;
        static const std::string kCommandPrefix = "$command.";
        for (const auto& [key, want] : trig.expect) {
          std::string text = dl::str(want);
          if (text.compare(0, kCommandPrefix.size(), kCommandPrefix) == 0) {
            if (!decodedText(text.substr(kCommandPrefix.size()), text)) {
              fire = true;
              break;
            }
          }
          expectations.emplace_back(dl::str(key), text);
        }
        if (fire) break;
        for (const auto& [key, text] : expectations) {
          if (cachedDiffers(trig.statusClassCode, trig.statusMessageId, key, text)) {
            fire = true;
            break;
          }
        }
        break;
      }
      default:
        fire = true;
        break;
    }
    if (!fire) continue;
    for (const PendingStatusEffect& ps : effect.pendingStatus) {
      pendingStatusManager.beginPending(ps.classCode, ps.messageId, ps.keys,
                                        static_cast<uint32_t>(ps.timeoutMs), now_());
      std::function<void()> held;
      {
        std::lock_guard<std::mutex> lock(handlerMutex);
        held = replyHeldHandler;
      }
      if (held) held();
      if (ps.emitRefreshReqId) {
        DataChange change;
        change.classCode = ps.classCode;
        change.blocId = kReqCmdId;
        change.keys.push_back(SwString("REQID"));
        change.values.push_back(bytesToHex({ps.messageId}));
        dataChanges.push_back(std::move(change));
      }
    }
  }
}

void DeviceLinker::applyUpdates_(const std::vector<Update>& updates, bool typed, bool cacheOnly) {
  struct Group {
    uint8_t classCode;
    uint8_t blocId;
    bool isStatus;
    bool anySet = false;
    bool anyChanged = false;
    SwList<SwString> changedKeys;
  };
  std::vector<Group> groups;
  auto groupOf = [&](uint8_t c, uint8_t b) -> Group& {
    for (Group& g : groups) {
      if (g.classCode == c && g.blocId == b) return g;
    }
    groups.push_back(Group{c, b, protocol->isStatusBloc(c, b)});
    return groups.back();
  };
  auto read = [&](const Update& u, bool& found) {
    return typed ? protocol->getTypedItemValue(u.classCode, u.blocId, u.key, &found)
                 : protocol->getItemValue(u.classCode, u.blocId, u.key, &found);
  };
  for (const Update& u : updates) {
    Group* g = cacheOnly ? nullptr : &groupOf(u.classCode, u.blocId);
    const bool isStatus = protocol->isStatusBloc(u.classCode, u.blocId);
    const ItemDefinition* subItem =
        isStatus
            ? findItemDefinition(protocol->getBlocDefinition(u.classCode, u.blocId), dl::str(u.key))
            : nullptr;
    const auto legacyBefore = legacyFieldValues(*protocol, u.classCode, u.blocId, subItem);
    bool foundBefore = false;
    const SwAny before = read(u, foundBefore);
    const bool set = typed ? protocol->setTypedItemValue(u.classCode, u.blocId, u.key, u.value)
                           : protocol->setItemValue(u.classCode, u.blocId, u.key, u.value);
    if (!set) continue;
    if (!g) g = &groupOf(u.classCode, u.blocId);
    g->anySet = true;
    bool foundAfter = false;
    const SwAny after = read(u, foundAfter);
    const bool changed =
        !foundBefore || !foundAfter ||
        (typed ? !(before == after) : dl::anyText(before, 15) != dl::anyText(after, 15));
    if (changed) {
      g->anyChanged = true;
      g->changedKeys.push_back(u.key);
    }
    appendChangedLegacyFields(g->changedKeys, legacyBefore,
                              legacyFieldValues(*protocol, u.classCode, u.blocId, subItem));
  }
  for (const Group& g : groups) {
    if (cacheOnly) {
      if (g.anySet) notifyPendingStatusFields(g.classCode, g.blocId, g.changedKeys);
      continue;
    }
    if (!g.isStatus) {
      if (g.anySet) sendBloc(g.classCode, g.blocId, {});
      continue;
    }
    notifyPendingStatusFields(g.classCode, g.blocId, g.changedKeys);
    if (g.anySet) {
      std::function<void(const StatusUpdateEvent&)> handler;
      {
        std::lock_guard<std::mutex> lock(handlerMutex);
        handler = statusUpdatedHandler;
      }
      if (handler) handler(StatusUpdateEvent{g.classCode, g.blocId, g.anyChanged});
    }
  }
}

void DeviceLinker::setTypedValues(const std::vector<TypedValueUpdate>& updates) {
  if (updates.empty()) return;
  std::vector<Update> list;
  list.reserve(updates.size());
  for (const auto& u : updates) {
    list.push_back(Update{static_cast<uint8_t>(u.classCode & 0xFF),
                          static_cast<uint8_t>(u.blocId & 0xFF), u.key, u.value});
  }
  applyUpdates_(list, true, false);
}

void DeviceLinker::setValues(const std::vector<ValueUpdate>& updates) {
  if (updates.empty()) return;
  std::vector<Update> list;
  list.reserve(updates.size());
  for (const auto& u : updates) {
    list.push_back(Update{static_cast<uint8_t>(u.classCode & 0xFF),
                          static_cast<uint8_t>(u.blocId & 0xFF), u.key, SwAny(u.value)});
  }
  applyUpdates_(list, false, false);
}

void DeviceLinker::setTypedCachedValues(const std::vector<TypedValueUpdate>& updates) {
  std::vector<Update> list;
  list.reserve(updates.size());
  for (const auto& u : updates) {
    list.push_back(Update{static_cast<uint8_t>(u.classCode & 0xFF),
                          static_cast<uint8_t>(u.blocId & 0xFF), u.key, u.value});
  }
  applyUpdates_(list, true, true);
}

void DeviceLinker::setCachedValues(const std::vector<ValueUpdate>& updates) {
  std::vector<Update> list;
  list.reserve(updates.size());
  for (const auto& u : updates) {
    list.push_back(Update{static_cast<uint8_t>(u.classCode & 0xFF),
                          static_cast<uint8_t>(u.blocId & 0xFF), u.key, SwAny(u.value)});
  }
  applyUpdates_(list, false, true);
}

std::vector<DeviceLinker::DataChange> DeviceLinker::fetchDataChanges() {
  std::vector<DataChange> out;
  out.swap(dataChanges);
  return out;
}
