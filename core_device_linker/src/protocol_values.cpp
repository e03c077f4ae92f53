// Item lookup, item keys, the typed value cache, coercion and value conversions.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "device_linker/app_kalvo_protocol.hpp"
#include "protocol_internal.hpp"
#include "sw_compat.hpp"

namespace {

constexpr double kUnitScalingEpsilon = 1e-12;

// Bit index of a sub-key: signed 64-bit, automatic base, trailing characters ignored.
bool readBitIndex(const std::string& text, long long& out) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 0);
  if (end == s) return false;
  // strtoll accepts "0x" alone as "0": fine, one digit was read.
  out = v;
  return true;
}

int bitWidthOf(const ItemDefinition& item) {
  const int w = 8 * AppKalvoProtocol::byteSizeForType(item.type);
  if (w <= 0) return 8;
  return w > 64 ? 64 : w;
}

bool isDynamicByteArray(const ItemDefinition& item) {
  return item.isDynamicArray && dl::normStr(dl::str(item.elementType)) == "uint8";
}

void splitKey(const std::string& key, std::string& base, std::string& sub, bool& composite) {
  const size_t dot = key.find('.');
  composite = dot != std::string::npos;
  base = composite ? key.substr(0, dot) : key;
  sub = composite ? key.substr(dot + 1) : std::string();
}

}  // namespace

namespace dl {

bool bitSubValue(const ItemDefinition& item, uint64_t v, const std::string& sub, uint64_t& out) {
  const int w = bitWidthOf(item);
  const std::string wanted = normStr(sub);
  for (const SingleBit& b : item.bits) {
    if (!normEquals(str(b.name), wanted)) continue;
    if (static_cast<unsigned>(b.bit) >= static_cast<unsigned>(w)) return false;
    out = (v >> b.bit) & 1u;
    return true;
  }
  long long index = 0;
  if (readBitIndex(sub, index) && index >= 0 && index < w) {
    out = (v >> index) & 1u;
    return true;
  }
  for (const BitsRange& r : item.ranges) {
    if (!normEquals(str(r.name), wanted)) continue;
    const int f = r.firstBit, l = r.lastBit;
    if (f < 0 || f > l || l - f > 63 || l >= w) return false;
    const int n = l - f + 1;
    const uint64_t mask = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1);
    out = (v >> f) & mask;
    return true;
  }
  return false;
}

const std::vector<uint8_t>* protocolValuePtrBytes(const SwAny& value) {
  return anyBytesPtr(value);
}

bool protocolValueToInteger(const SwAny& value, uint64_t& out) {
  if (anyIsEmpty(value)) return false;
  if (anyHoldsI64(value)) {
    out = static_cast<uint64_t>(anyI64Of(value));
    return true;
  }
  bool ok = false;
  out = anyToUInt64(value, &ok);
  return ok;
}

bool protocolValueToStringValue(const SwAny& value, std::string& out) {
  if (anyHoldsText(value)) {
    out = anyTextValue(value);
    return true;
  }
  if (!anyHasTextConversion(value)) return false;
  out = anyText(value, 6);
  return true;
}

SwJsonValue protocolValueToJsonValueInternal(const SwAny& value) {
  if (anyIsEmpty(value)) return SwJsonValue();
  if (anyHoldsI64(value)) return jsonInt(anyI64Of(value));
  if (anyHoldsU64(value)) {
    const uint64_t u = anyU64Of(value);
    if (u < (uint64_t{1} << 63)) return jsonInt(static_cast<int64_t>(u));
    return jsonDoubleValue(static_cast<double>(u));
  }
  if (anyHoldsI32(value)) return jsonInt(anyI32Of(value));
  if (anyHoldsU32(value)) return jsonInt(anyU32Of(value));
  if (anyHoldsBool(value)) return jsonBoolValue(anyBoolOf(value));
  if (anyHoldsDouble(value) || anyHoldsFloat(value)) return jsonDoubleValue(anyToDouble(value));
  if (anyHoldsText(value)) return jsonStringValue(anyTextValue(value));
  if (anyHoldsJsonObject(value)) return jsonObjectValue(anyJsonObjectOf(value));
  if (anyHoldsJsonArray(value)) return jsonArrayValue(anyJsonArrayOf(value));
  if (const std::vector<uint8_t>* bytes = anyBytesPtr(value)) {
    SwJsonArray arr;
    for (uint8_t b : *bytes) jsonAppend(arr, jsonInt(b));
    return jsonArrayValue(arr);
  }
  return SwJsonValue();
}

SwAny protocolValueFromJsonValue(const SwJsonValue& json) {
  switch (jsonType(json)) {
    case JsonType::Null:
      return SwAny();
    case JsonType::Bool:
      return anyU64(jsonBool(json) ? 1 : 0);
    case JsonType::Integer: {
      const int64_t v = jsonInt64(json);
      return v < 0 ? anyI64(v) : anyU64(static_cast<uint64_t>(v));
    }
    case JsonType::Double: {
      const double d = jsonDouble(json);
      if (std::isfinite(d) && d == std::trunc(d)) {
        int64_t v;
        if (d >= 9223372036854775807.0)
          v = INT64_MAX;
        else if (d <= -9223372036854775808.0)
          v = INT64_MIN;
        else
          v = static_cast<int64_t>(d);
        return v < 0 ? anyI64(v) : anyU64(static_cast<uint64_t>(v));
      }
      return anyDouble(d);
    }
    case JsonType::String:
      return anyStdString(jsonString(json));
    case JsonType::Object:
      return SwAny(JsonShim::toObject(json));
    case JsonType::Array:
      return SwAny(JsonShim::toArray(json));
  }
  return SwAny();
}

}  // namespace dl

// ---------------------------------------------------------------------------------------------
// Lookup

const BlocDefinition* AppKalvoProtocol::getBlocDefinition(uint8_t classCode, uint8_t blocId) const {
  auto it = schema->blocs.find(dl::blocKey(classCode, blocId));
  return it == schema->blocs.end() ? nullptr : &it->second;
}

SwString AppKalvoProtocol::getClassName(uint8_t classCode) const {
  auto it = schema->classNames.find(classCode);
  if (it != schema->classNames.end()) return it->second;
  return SwString("device_" + std::to_string(classCode));
}

SwString AppKalvoProtocol::getBlocName(uint8_t classCode, uint8_t blocId) const {
  const BlocDefinition* def = getBlocDefinition(classCode, blocId);
  if (def && !dl::str(def->name).empty()) return def->name;
  return SwString("bloc_" + std::to_string(blocId));
}

ItemDefinition* AppKalvoProtocol::findItemDef(uint8_t classCode, uint8_t blocId,
                                              const SwString& name) {
  auto it = schema->blocs.find(dl::blocKey(classCode, blocId));
  if (it == schema->blocs.end()) return nullptr;
  const std::string wanted = dl::normStr(dl::str(name));
  for (ItemDefinition& item : it->second.items) {
    if (dl::normEquals(dl::str(item.name), wanted)) return &item;
  }
  return nullptr;
}

const ItemDefinition* AppKalvoProtocol::findItemDef(uint8_t classCode, uint8_t blocId,
                                                    const SwString& name) const {
  return const_cast<AppKalvoProtocol*>(this)->findItemDef(classCode, blocId, name);
}

bool AppKalvoProtocol::findRange(const ItemDefinition& item, const SwString& subName, int* firstBit,
                                 int* lastBit) const {
  const std::string wanted = dl::normStr(dl::str(subName));
  for (const BitsRange& r : item.ranges) {
    if (!dl::normEquals(dl::str(r.name), wanted)) continue;
    if (firstBit) *firstBit = r.firstBit;
    if (lastBit) *lastBit = r.lastBit;
    return true;
  }
  return false;
}

int AppKalvoProtocol::findSingleBitPos(const ItemDefinition& item, const SwString& subName) const {
  const std::string wanted = dl::normStr(dl::str(subName));
  for (const SingleBit& b : item.bits) {
    if (dl::normEquals(dl::str(b.name), wanted)) return b.bit;
  }
  long long index = 0;
  const int size = byteSizeForType(item.type);
  const int width = size > 0 ? 8 * size : 8;
  if (readBitIndex(dl::str(subName), index) && index >= 0 && index < width) {
    return static_cast<int>(index);
  }
  return -1;
}

bool AppKalvoProtocol::hasBlocRole(uint8_t classCode, uint8_t blocId, BlocRole role) const {
  const BlocDefinition* def = getBlocDefinition(classCode, blocId);
  return def && def->role == role;
}

bool AppKalvoProtocol::isStatusBloc(uint8_t classCode, uint8_t blocId) const {
  return hasBlocRole(classCode, blocId, BlocRole::Status);
}

bool AppKalvoProtocol::isCommandBloc(uint8_t classCode, uint8_t blocId) const {
  return hasBlocRole(classCode, blocId, BlocRole::Command);
}

SwList<SwString> AppKalvoProtocol::getItemNames(uint8_t classCode, uint8_t blocId,
                                                bool withSubKeys) const {
  SwList<SwString> names;
  const BlocDefinition* def = getBlocDefinition(classCode, blocId);
  if (!def) return names;
  for (const ItemDefinition& item : def->items) {
    names.push_back(item.name);
    if (!withSubKeys || !item.isBitfield) continue;
    for (const SingleBit& b : item.bits) {
      if (!dl::str(b.name).empty())
        names.push_back(SwString(dl::str(item.name) + "." + dl::str(b.name)));
    }
    for (const BitsRange& r : item.ranges) {
      if (!dl::str(r.name).empty())
        names.push_back(SwString(dl::str(item.name) + "." + dl::str(r.name)));
    }
  }
  return names;
}

SwAny AppKalvoProtocol::getItemValue(uint8_t classCode, uint8_t blocId, const SwString& key,
                                     bool* ok) const {
  if (ok) *ok = false;
  std::string base, sub;
  bool composite = false;
  splitKey(dl::str(key), base, sub, composite);
  const BlocDefinition* def = getBlocDefinition(classCode, blocId);
  if (!def || def->items.empty()) return SwAny();
  const ItemDefinition* item = findItemDef(classCode, blocId, SwString(base));
  if (!item) return SwAny();
  SwAny current;
  if (!composite) {
    if (!resolveTypedValue(classCode, blocId, *item, current)) return SwAny();
    if (ok) *ok = true;
    return current;
  }
  if (!item->isBitfield) return SwAny();
  if (!resolveTypedValue(classCode, blocId, *item, current)) return SwAny();
  uint64_t v = 0;
  if (!dl::protocolValueToInteger(current, v)) v = 0;
  uint64_t sv = 0;
  if (!dl::bitSubValue(*item, v, sub, sv)) return SwAny();
  if (ok) *ok = true;
  return dl::anyU64(sv);
}

SwAny AppKalvoProtocol::getTypedItemValue(uint8_t classCode, uint8_t blocId, const SwString& key,
                                          bool* ok) const {
  if (ok) *ok = false;
  const std::string& k = dl::str(key);
  if (!k.empty() && k.find('.') != std::string::npos) {
    bool found = false;
    const SwAny v = getItemValue(classCode, blocId, key, &found);
    if (!found) return SwAny();
    if (ok) *ok = true;
    const std::string text = dl::anyText(v, 6);
    double d = 0;
    if (!dl::parseNumericDouble(text, d)) {
      std::fprintf(stderr, "Invalid double conversion in SwString: %s\n", text.c_str());
      return dl::anyU64(0);
    }
    return dl::anyU64(static_cast<uint64_t>(std::llround(d)));
  }
  const ItemDefinition* item = findItemDef(classCode, blocId, key);
  if (!item) return SwAny();
  SwAny out;
  if (!resolveTypedValue(classCode, blocId, *item, out)) return SwAny();
  if (ok) *ok = true;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Typed value cache and coercion

bool AppKalvoProtocol::tryGetCachedTypedValue(uint8_t classCode, uint8_t blocId,
                                              const SwString& itemName, SwAny& out) const {
  auto bloc = state->typedValues.find(dl::blocKey(classCode, blocId));
  if (bloc == state->typedValues.end()) return false;
  auto it = bloc->second.find(dl::str(itemName));
  if (it == bloc->second.end()) return false;
  out = it->second;
  return true;
}

void AppKalvoProtocol::cacheTypedValue(uint8_t classCode, uint8_t blocId, const SwString& itemName,
                                       const SwAny& value) {
  state->typedValues[dl::blocKey(classCode, blocId)][dl::str(itemName)] = value;
}

bool AppKalvoProtocol::applyTypedValue(uint8_t classCode, uint8_t blocId,
                                       const ItemDefinition& item, const SwAny& value) {
  cacheTypedValue(classCode, blocId, item.name, value);
  return true;
}

bool AppKalvoProtocol::resolveTypedValue(uint8_t classCode, uint8_t blocId,
                                         const ItemDefinition& item, SwAny& out) const {
  if (tryGetCachedTypedValue(classCode, blocId, item.name, out)) return true;
  return coerceValueForItem(item.value, item, out);
}

bool AppKalvoProtocol::coerceValueForItem(const SwAny& value, const ItemDefinition& item,
                                          SwAny& out) const {
  // A plain Bytes item takes the same byte-list form as a dynamic array: it decodes to one.
  if (isDynamicByteArray(item) || (item.layout && item.layout->kind == LayoutKind::Bytes)) {
    if (dl::anyBytesPtr(value)) {
      out = value;
      return true;
    }
    out = dl::anyBytes(dl::hexTextToBytes(dl::trim(dl::anyText(value, 6))));
    return true;
  }
  const CompiledTypeLayout* layout = item.layout;
  if (layout && (layout->kind == LayoutKind::Struct || layout->kind == LayoutKind::List)) {
    const bool isStruct = layout->kind == LayoutKind::Struct;
    if ((isStruct && dl::anyHoldsJsonObject(value)) ||
        (!isStruct && dl::anyHoldsJsonArray(value))) {
      out = value;
      return true;
    }
    const std::string t = dl::trim(dl::anyText(value, 6));
    if (t.empty()) {
      out = isStruct ? SwAny(SwJsonObject()) : SwAny(SwJsonArray());
      return true;
    }
    std::string error;
    size_t pos = 0;
    const SwJsonValue parsed = dl::parseJson(t, pos, error);
    if (!error.empty()) return false;
    while (pos < t.size() && std::isspace(static_cast<unsigned char>(t[pos]))) ++pos;
    if (pos != t.size()) return false;  // "Unexpected characters at the end of JSON."
    out = dl::protocolValueFromJsonValue(parsed);
    return true;
  }
  if (item.isString) {
    out = dl::anyStdString(dl::anyText(value, 6));
    return true;
  }
  // A bound Primitive or BitField layout carries the normalised canonical type.
  const std::string c = item.layout && (item.layout->kind == LayoutKind::Primitive ||
                                        item.layout->kind == LayoutKind::BitField)
                            ? dl::str(item.layout->primitive)
                            : dl::normStr(dl::str(canonType(item.type)));
  if (!item.isBitfield) {
    const double x = dl::anyToDouble(value);
    const bool isInt = c.rfind("int", 0) == 0;
    const bool isUInt = c.rfind("uint", 0) == 0;
    if ((isInt || isUInt) && std::fabs(item.scaling - 1.0) > kUnitScalingEpsilon) {
      out = dl::anyDouble(x);
      return true;
    }
    if (isInt) {
      bool ok = false;
      int64_t n = dl::anyToInt64(value, &ok);
      if (!ok) n = std::isfinite(x) ? std::llround(x) : 0;
      out = dl::anyI64(n);
      return true;
    }
    if (c == "float32" || c == "float") {
      out = dl::anyDouble(x);
      return true;
    }
    bool ok = false;
    uint64_t n = dl::anyToUInt64(value, &ok);
    if (!ok) n = static_cast<uint64_t>(std::isfinite(x) && x > 0 ? std::llround(x) : 0);
    if (x < 0 && c.rfind("uint", 0) == 0) {
      // An unsigned item cannot carry a negative value: it saturates at 0, said aloud.
      reportSaturation("[coerceValueForItem]", "item '" + dl::str(item.name) + "'",
                       "value " + dl::anyText(value, 15) + " below 0; saturated to 0");
    }
    out = dl::anyU64(n);
    return true;
  }
  bool ok = false;
  uint64_t n = dl::anyToUInt64(value, &ok);
  if (!ok) {
    const double x = dl::anyToDouble(value);
    n = static_cast<uint64_t>(std::isfinite(x) ? std::llround(x) : 0);
  }
  out = dl::anyU64(n);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Setters

bool AppKalvoProtocol::setItemValue(uint8_t classCode, uint8_t blocId, const SwString& key,
                                    const SwAny& value) {
  const std::string newText = dl::anyText(value, 6);
  log_("[setItemValue] ENTER  cls=0x%02X id=0x%02X  item='%s'  new='%s'\n", classCode, blocId,
       dl::str(key).c_str(), newText.c_str());
  std::string base, sub;
  bool composite = false;
  splitKey(dl::str(key), base, sub, composite);
  log_("[setItemValue] parsed baseName='%s', subName='%s' (composite=%s)\n", base.c_str(),
       sub.c_str(), composite ? "true" : "false");
  const BlocDefinition* def = getBlocDefinition(classCode, blocId);
  if (!def && blocId == 0x40) {
    log_("[setItemValue] def not found; registering REQCMD for class=0x%02X\n", classCode);
    def = ensureReqCmd_(classCode, blocId);
  }
  if (!def) {
    log_("[setItemValue] ERROR: bloc def not found (cls=0x%02X id=0x%02X)\n", classCode, blocId);
    return false;
  }
  log_("[setItemValue] bloc='%s' (cls=0x%02X id=0x%02X), items=%d\n", dl::str(def->name).c_str(),
       classCode, blocId, static_cast<int>(def->items.size()));
  const ItemDefinition* item = findItemDef(classCode, blocId, SwString(base));
  if (!item) {
    log_("[setItemValue] ERROR: item '%s' not found in bloc '%s'. Items available:\n", base.c_str(),
         dl::str(def->name).c_str());
    for (const ItemDefinition& it : def->items) log_("  - %s\n", dl::str(it.name).c_str());
    return false;
  }
  log_("[setItemValue] found item '%s' (type='%s', isBitField=%s, isString=%s)\n",
       dl::str(item->name).c_str(), dl::str(item->type).c_str(),
       item->isBitfield ? "true" : "false", item->isString ? "true" : "false");
  if (!composite) {
    if (verbose) {
      SwAny old;
      resolveTypedValue(classCode, blocId, *item, old);
      log_("[setItemValue] (whole-field) old='%s' -> new='%s'\n", dl::anyText(old, 6).c_str(),
           newText.c_str());
    }
    SwAny coerced;
    if (!coerceValueForItem(value, *item, coerced)) return false;
    return applyTypedValue(classCode, blocId, *item, coerced);
  }
  if (!item->isBitfield) {
    log_("[setItemValue] ERROR: '%s' is not a bitfield, can't set subName '%s'\n",
         dl::str(item->name).c_str(), sub.c_str());
    return false;
  }
  const int width = bitWidthOf(*item);
  SwAny currentValue;
  uint64_t current = 0;
  if (resolveTypedValue(classCode, blocId, *item, currentValue)) {
    dl::protocolValueToInteger(currentValue, current);
  }
  log_("[setItemValue] bitfield current=0x%016llX (%llu), width=%d bits\n",
       static_cast<unsigned long long>(current), static_cast<unsigned long long>(current), width);
  auto writeBack = [&](uint64_t updated) {
    if (updated != current) {
      log_("[setItemValue] write back bitfield: 0x%016llX -> 0x%016llX\n",
           static_cast<unsigned long long>(current), static_cast<unsigned long long>(updated));
      applyTypedValue(classCode, blocId, *item, dl::anyU64(updated));
    } else {
      log_("[setItemValue] unchanged (0x%016llX)\n", static_cast<unsigned long long>(current));
    }
  };
  int pos = -1;
  const std::string wanted = dl::normStr(sub);
  for (const SingleBit& b : item->bits) {
    if (dl::normEquals(dl::str(b.name), wanted)) {
      pos = b.bit;
      break;
    }
  }
  long long index = 0;
  if (pos < 0 && readBitIndex(sub, index) && index >= 0 && index < width) {
    pos = static_cast<int>(index);
  }
  if (pos >= 0 && pos < 64) {
    const bool set = dl::anyToDouble(value) != 0.0;
    log_("[setItemValue] -> single-bit '%s' @pos=%d set to %s\n", sub.c_str(), pos,
         set ? "1" : "0");
    writeBack(set ? (current | (uint64_t{1} << pos)) : (current & ~(uint64_t{1} << pos)));
    return true;
  }
  int s = 0, e = 0;
  if (findRange(*item, SwString(sub), &s, &e)) {
    if (s < 0 || e < s || e - s >= 64 || e >= width) {
      log_("[setItemValue] ERROR: invalid width=%d for range '%s' [%d..%d]\n", e - s + 1,
           sub.c_str(), s, e);
      return false;
    }
    const int n = e - s + 1;
    const uint64_t mask = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1);
    bool ok = false;
    uint64_t v = dl::anyToUInt64(value, &ok);
    if (!ok) {
      const double x = dl::anyToDouble(value);
      v = static_cast<uint64_t>(std::isfinite(x) ? std::llround(x) : 0);
    }
    const uint64_t updated = (current & ~(mask << s)) | ((v & mask) << s);
    log_("[setItemValue] -> range '%s' [%d..%d], width=%d, mask=0x%016llX, value=%llu\n",
         sub.c_str(), s, e, n, static_cast<unsigned long long>(mask),
         static_cast<unsigned long long>(v));
    writeBack(updated);
    return true;
  }
  log_("[setItemValue] ERROR: sub-name '%s' does not match any single-bit or range for item '%s'\n",
       sub.c_str(), dl::str(item->name).c_str());
  log_("[setItemValue] Known single bits:\n");
  for (const SingleBit& b : item->bits)
    log_("  - pos=%d name='%s'\n", b.bit, dl::str(b.name).c_str());
  log_("[setItemValue] Known ranges:\n");
  for (const BitsRange& r : item->ranges) {
    log_("  - name='%s' [%d..%d]\n", dl::str(r.name).c_str(), r.firstBit, r.lastBit);
  }
  return false;
}

bool AppKalvoProtocol::setTypedItemValue(uint8_t classCode, uint8_t blocId, const SwString& key,
                                         const SwAny& value) {
  if (blocId == 0x40) ensureReqCmd_(classCode, blocId);
  const std::string& k = dl::str(key);
  const size_t dot = k.find('.');
  if (dot != std::string::npos) {
    const ItemDefinition* item = findItemDef(classCode, blocId, SwString(k.substr(0, dot)));
    if (!item) return false;
    if (!item->isBitfield) {
      log_(
          "[setTypedItemValue] typed sub-field writes are only supported for bitfields: "
          "cls=0x%02X id=0x%02X item='%s'\n",
          classCode, blocId, dl::str(item->name).c_str());
      return false;
    }
    uint64_t v = 0;
    if (!dl::protocolValueToInteger(value, v)) {
      log_("[setTypedItemValue] unsupported typed sub-field payload for bitfield item='%s'\n",
           dl::str(item->name).c_str());
      return false;
    }
    return setItemValue(classCode, blocId, key, dl::anyU64(v));
  }
  const ItemDefinition* item = findItemDef(classCode, blocId, key);
  if (!item) return false;
  SwAny coerced;
  if (!coerceValueForItem(value, *item, coerced)) return false;
  return applyTypedValue(classCode, blocId, *item, coerced);
}
