// Typed value codec: payload encoding and decoding along the compiled wire layouts.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "device_linker/app_kalvo_protocol.hpp"
#include "protocol_internal.hpp"
#include "sw_compat.hpp"

namespace {

using i128 = __int128;

constexpr double kScalingEpsilon = 1e-12;

void putLE(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t getLE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void limitsOf(size_t n, bool isSigned, i128& lo, i128& hi) {
  const unsigned bits = static_cast<unsigned>(n * 8);
  if (isSigned) {
    hi = (static_cast<i128>(1) << (bits - 1)) - 1;
    lo = -(static_cast<i128>(1) << (bits - 1));
  } else {
    hi = (static_cast<i128>(1) << bits) - 1;
    lo = 0;
  }
}

i128 clampDoubleToI128(double x) {
  // Far beyond any 64-bit wire range; keeps llround-style rounding defined.
  constexpr double kBound = 1.0e30;
  if (x > kBound) x = kBound;
  if (x < -kBound) x = -kBound;
  const double r = std::round(x);  // halves away from zero
  return static_cast<i128>(r);
}

std::string i128Text(i128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  unsigned __int128 u =
      neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string s;
  while (u) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return neg ? "-" + s : s;
}

// Integer value of a typed value for an integer field, wide enough to see how far outside the
// field's range it lies. Text is read signed when it starts with '-', so negative text is not
// silently turned into 0.
bool valueToWideInt(const SwAny& value, i128& out) {
  if (dl::anyIsEmpty(value)) return false;
  if (dl::anyHoldsI64(value)) return out = dl::anyI64Of(value), true;
  if (dl::anyHoldsU64(value)) return out = dl::anyU64Of(value), true;
  if (dl::anyHoldsDouble(value) || dl::anyHoldsFloat(value)) {
    const double d = dl::anyToDouble(value);
    if (std::isnan(d)) return false;
    out = clampDoubleToI128(d);
    return true;
  }
  if (dl::anyHoldsText(value)) {
    const std::string t = dl::trim(dl::anyTextValue(value));
    bool ok = false;
    if (!t.empty() && t[0] == '-') {
      const int64_t v = dl::anyToInt64(value, &ok);
      if (ok) return out = v, true;
    } else {
      const uint64_t v = dl::anyToUInt64(value, &ok);
      if (ok) return out = v, true;
    }
  }
  uint64_t u = 0;
  if (!dl::protocolValueToInteger(value, u)) return false;
  out = u;
  return true;
}

// Writes v into n bytes, saturating at the field's range with a warning instead of wrapping
// (a wrapped rate command would reverse the gimbal's direction).
// `what` names the field in the warning; it is only called when the value is out of range.
template <typename What>
void putSaturated(std::vector<uint8_t>& out, i128 v, size_t n, bool isSigned, What&& what,
                  const AppKalvoProtocol* reporter) {
  i128 lo, hi;
  limitsOf(n, isSigned, lo, hi);
  if (v < lo || v > hi) {
    const i128 clamped = v < lo ? lo : hi;
    if (reporter) {
      reporter->reportSaturation("[encodeBloc]", what(),
                                 "value " + i128Text(v) + " outside [" + i128Text(lo) + ", " +
                                     i128Text(hi) + "]; saturated to " + i128Text(clamped));
    }
    v = clamped;
  }
  putLE(out, static_cast<uint64_t>(v), n);
}

void putFloat(std::vector<uint8_t>& out, double x) {
  const float f = static_cast<float>(x);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  putLE(out, bits, 4);
}

}  // namespace

namespace dl {

bool isSignedPrimitiveName(const std::string& key) {
  return key == "int8" || key == "int16" || key == "int32" || key == "int64";
}

bool encodeTypedValueRecursive(const CompiledTypeLayout& layout, const SwAny& value,
                               std::vector<uint8_t>& out, const AppKalvoProtocol* reporter) {
  const std::string& prim = str(layout.primitive);
  switch (layout.kind) {
    case LayoutKind::Primitive: {
      if (prim.empty()) return false;
      if (prim == "float32" || prim == "float") {
        if (anyIsEmpty(value)) return false;
        putFloat(out, anyToDouble(value));
        return true;
      }
      const size_t n = layout.byteSize;
      if (n != 1 && n != 2 && n != 4 && n != 8) return false;
      i128 v = 0;
      if (!valueToWideInt(value, v)) return false;
      putSaturated(
          out, v, n, isSignedPrimitiveName(prim),
          [&layout] { return "field '" + str(layout.name) + "'"; }, reporter);
      return true;
    }
    case LayoutKind::BitField: {
      uint64_t v = 0;
      if (!protocolValueToInteger(value, v)) return false;
      putLE(out, v, layout.byteSize);
      return true;
    }
    case LayoutKind::Struct: {
      if (!anyHoldsJsonObject(value)) return false;
      const SwJsonObject obj = anyJsonObjectOf(value);
      for (const CompiledFieldLayout& f : layout.fields) {
        if (!f.layout) return false;
        const SwJsonValue member = objectHas(obj, str(f.name).c_str())
                                       ? objectGet(obj, str(f.name).c_str())
                                       : SwJsonValue();
        if (!encodeTypedValueRecursive(*f.layout, protocolValueFromJsonValue(member), out,
                                       reporter)) {
          return false;
        }
      }
      return true;
    }
    case LayoutKind::List: {
      if (!anyHoldsJsonArray(value) || !layout.element) return false;
      const SwJsonArray arr = anyJsonArrayOf(value);
      for (size_t i = 0; i < arraySize(arr); ++i) {
        if (!encodeTypedValueRecursive(*layout.element, protocolValueFromJsonValue(arrayAt(arr, i)),
                                       out, reporter)) {
          return false;
        }
      }
      return true;
    }
    case LayoutKind::String: {
      std::string text;
      if (!protocolValueToStringValue(value, text)) return false;
      out.insert(out.end(), text.begin(), text.end());
      out.push_back(0);
      return true;
    }
    case LayoutKind::Bytes: {
      const std::vector<uint8_t>* bytes = protocolValuePtrBytes(value);
      if (!bytes) return false;
      out.insert(out.end(), bytes->begin(), bytes->end());
      return true;
    }
  }
  return false;
}

bool decodeTypedValueRecursive(const CompiledTypeLayout& layout, const uint8_t* bytes, size_t size,
                               size_t& offset, size_t end, SwAny& out) {
  const size_t p = offset;
  if (p > end || end > size) return false;
  const std::string& prim = str(layout.primitive);
  switch (layout.kind) {
    case LayoutKind::Primitive: {
      const size_t n = layout.byteSize;
      if (n == 0 || n > 8 || p + n > end) return false;
      const uint64_t raw = getLE(bytes + p, n);
      if (prim == "float32" || prim == "float") {
        if (n != 4) return false;
        float f;
        const uint32_t b32 = static_cast<uint32_t>(raw);
        std::memcpy(&f, &b32, 4);
        offset = p + n;
        out = anyDouble(static_cast<double>(f));
        return true;
      }
      if (isSignedPrimitiveName(prim)) {
        int64_t v;
        switch (n) {
          case 1:
            v = static_cast<int8_t>(raw);
            break;
          case 2:
            v = static_cast<int16_t>(raw);
            break;
          case 4:
            v = static_cast<int32_t>(raw);
            break;
          case 8:
            v = static_cast<int64_t>(raw);
            break;
          default:
            return false;
        }
        offset = p + n;
        out = anyI64(v);
        return true;
      }
      offset = p + n;
      out = anyU64(raw);
      return true;
    }
    case LayoutKind::BitField: {
      const size_t n = layout.byteSize;
      if (n == 0 || n > 8 || p + n > end) return false;
      offset = p + n;
      out = anyU64(getLE(bytes + p, n));
      return true;
    }
    case LayoutKind::Struct: {
      SwJsonObject obj;
      size_t pos = p;
      for (const CompiledFieldLayout& f : layout.fields) {
        if (!f.layout) return false;
        SwAny v;
        if (!decodeTypedValueRecursive(*f.layout, bytes, size, pos, end, v)) {
          offset = pos;
          return false;
        }
        jsonSet(obj, str(f.name).c_str(), protocolValueToJsonValueInternal(v));
      }
      offset = pos;
      out = SwAny(obj);
      return true;
    }
    case LayoutKind::List: {
      const CompiledTypeLayout* el = layout.element;
      if (!el || el->byteSize == 0 || el->variable) return false;
      const size_t r = end - p;
      if (r % el->byteSize != 0) return false;
      SwJsonArray arr;
      size_t pos = p;
      while (pos < end) {
        SwAny v;
        size_t elementOffset = pos;
        if (!decodeTypedValueRecursive(*el, bytes, size, elementOffset, pos + el->byteSize, v)) {
          return false;
        }
        jsonAppend(arr, protocolValueToJsonValueInternal(v));
        pos += el->byteSize;
      }
      offset = end;
      out = SwAny(arr);
      return true;
    }
    case LayoutKind::String: {
      size_t q = p;
      while (q < end && bytes[q] != 0) ++q;
      out = anyStdString(std::string(reinterpret_cast<const char*>(bytes + p), q - p));
      offset = q < end ? q + 1 : end;
      return true;
    }
    case LayoutKind::Bytes: {
      SwList<uint8_t> list;
      list.insert(list.end(), bytes + p, bytes + end);
      out = anyBytes(list);
      offset = end;
      return true;
    }
  }
  return false;
}

}  // namespace dl

// ---------------------------------------------------------------------------------------------

AppKalvoProtocol::EncodedBlocRaw AppKalvoProtocol::encodeBlocRaw(
    uint8_t classCode, uint8_t blocId, const SwMap<SwString, SwAny>& values) {
  return codec->encodeBlocRaw(*state, classCode, blocId, values);
}

AppKalvoProtocol::EncodedBlocRaw AppKalvoProtocol::ProtocolCodec::encodeBlocRaw(
    ProtocolState& st, uint8_t classCode, uint8_t blocId,
    const SwMap<SwString, SwAny>& values) const {
  AppKalvoProtocol& p = *protocol_;
  EncodedBlocRaw result;
  result.classCode = classCode;
  result.blocId = blocId;
  const BlocDefinition* def = p.ensureReqCmd_(classCode, blocId);
  if (!def) {
    p.log_("[encodeBloc] unknown bloc class=0x%02X id=0x%02X\n", classCode, blocId);
    return result;
  }
  const uint32_t key = dl::blocKey(classCode, blocId);
  const auto cacheIt = st.typedValues.find(key);
  std::vector<uint8_t> payload;
  payload.reserve(def->fixedPayloadSize + 2);
  payload.push_back(classCode);
  payload.push_back(blocId);
  for (const ItemDefinition& item : def->items) {
    SwAny value;
    auto given = values.find(item.name);
    if (given != values.end()) {
      if (!p.coerceValueForItem(given->second, item, value)) return result;
    } else {
      bool cached = false;
      if (cacheIt != st.typedValues.end()) {
        auto c = cacheIt->second.find(dl::str(item.name));
        if (c != cacheIt->second.end()) {
          value = c->second;
          cached = true;
        }
      }
      if (!cached && !p.coerceValueForItem(item.value, item, value)) return result;
    }
    const CompiledTypeLayout* layout = item.layout;
    if (layout && (layout->kind == LayoutKind::Struct || layout->kind == LayoutKind::List)) {
      if (!dl::encodeTypedValueRecursive(*layout, value, payload, &p)) return result;
    } else if ((item.isDynamicArray && dl::normStr(dl::str(item.elementType)) == "uint8") ||
               (layout && layout->kind == LayoutKind::Bytes)) {
      // A plain Bytes item is written like a dynamic array, matching how it is read back.
      const std::vector<uint8_t>* bytes = dl::protocolValuePtrBytes(value);
      if (!bytes) return result;
      payload.insert(payload.end(), bytes->begin(), bytes->end());
    } else if (item.isBitfield) {
      uint64_t v = 0;
      if (!dl::protocolValueToInteger(value, v)) return result;
      const size_t n = layout && layout->kind == LayoutKind::BitField
                           ? layout->byteSize
                           : static_cast<size_t>(std::max(1, byteSizeForType(item.type)));
      putLE(payload, v, n);
    } else if (item.isString) {
      std::string text;
      if (!dl::protocolValueToStringValue(value, text)) return result;
      payload.insert(payload.end(), text.begin(), text.end());
      payload.push_back(0);
    } else {
      // The bound Primitive layout carries the normalised type; no text work per bloc.
      const std::string t = layout && layout->kind == LayoutKind::Primitive
                                ? dl::str(layout->primitive)
                                : dl::normStr(dl::str(item.type));
      const bool isFloat = t == "float32" || t == "float";
      size_t n = 0;
      if (t == "uint8" || t == "int8")
        n = 1;
      else if (t == "uint16" || t == "int16")
        n = 2;
      else if (t == "uint32" || t == "int32")
        n = 4;
      else if (t == "uint64" || t == "int64")
        n = 8;
      if (isFloat) {
        double x = dl::anyToDouble(value);
        if (item.scaling != 0.0) x /= item.scaling;
        putFloat(payload, x);
      } else if (n > 0) {
        i128 raw = 0;
        const bool unscaled = item.scaling == 1.0 || item.scaling == 0.0;
        if (unscaled && (dl::anyHoldsI64(value) || dl::anyHoldsU64(value))) {
          // Whole 64-bit values go straight through, without a round trip through double.
          raw = dl::anyHoldsI64(value) ? static_cast<i128>(dl::anyI64Of(value))
                                       : static_cast<i128>(dl::anyU64Of(value));
        } else {
          double x = dl::anyToDouble(value);
          if (item.scaling != 0.0) x /= item.scaling;
          raw = std::isnan(x) ? 0 : clampDoubleToI128(x);
        }
        auto what = [&item, classCode, blocId] {
          char buf[64];
          std::snprintf(buf, sizeof buf, "' of bloc class=0x%02X id=0x%02X", classCode, blocId);
          return "item '" + dl::str(item.name) + buf;
        };
        putSaturated(payload, raw, n, t[0] == 'i', what, &p);
      }
    }
  }
  const size_t payloadSize = payload.size() - 2;
  if (!def->variable && payloadSize != def->fixedPayloadSize) {
    p.log_("[encodeBloc] fixed-size mismatch class=0x%02X id=0x%02X expected=%zu actual=%zu\n",
           classCode, blocId, def->fixedPayloadSize, payloadSize);
    result.classCode = 0;
    result.blocId = 0;
    return result;
  }
  result.raw = std::move(payload);
  return result;
}

AppKalvoProtocol::ItemValues AppKalvoProtocol::decodeTypedBloc(
    uint8_t classCode, uint8_t blocId, const SwList<uint8_t>& payload) const {
  return codec->decodeTypedBloc(classCode, blocId, payload.data(), payload.size());
}

AppKalvoProtocol::ItemValues AppKalvoProtocol::decodeTypedBloc(
    uint8_t classCode, uint8_t blocId, const std::vector<uint8_t>& payload) const {
  return codec->decodeTypedBloc(classCode, blocId, payload.data(), payload.size());
}

AppKalvoProtocol::ItemValues AppKalvoProtocol::ProtocolCodec::decodeTypedBloc(
    uint8_t classCode, uint8_t blocId, const uint8_t* payload, size_t size) const {
  const AppKalvoProtocol& p = *protocol_;
  ItemValues result;
  const BlocDefinition* def = p.getBlocDefinition(classCode, blocId);
  if (!def) {
    p.log_("[decodeTypedBloc] unknown bloc class=0x%02X id=0x%02X\n", classCode, blocId);
    return result;
  }
  const bool strict = def->variable || size == def->fixedPayloadSize;
  if (!strict) {
    p.log_(
        "[decodeTypedBloc] fixed-size mismatch class=0x%02X id=0x%02X expected=%zu actual=%zu; "
        "using tolerant RX decode\n",
        classCode, blocId, def->fixedPayloadSize, size);
  }
  if (def->items.empty()) return result;
  result.reserve(def->items.size());
  size_t q = 0;
  // In a short bloc, once one item is missing every later item is missing too: reading them
  // from the missing item's offset would cache and publish misaligned bytes as values.
  bool truncated = false;
  for (const ItemDefinition& item : def->items) {
    const CompiledTypeLayout* layout = item.layout;
    if (!layout) continue;
    SwAny value;
    if (layout->variable) {
      size_t offset = q;
      if (!dl::decodeTypedValueRecursive(*layout, payload, size, offset, size, value)) {
        return ItemValues();
      }
      q = offset;
    } else {
      const size_t n = layout->byteSize;
      size_t offset = q;
      const bool fits = !truncated && q + n <= size;
      if (!fits || !dl::decodeTypedValueRecursive(*layout, payload, size, offset, q + n, value)) {
        if (strict) return ItemValues();
        truncated = true;
        SwAny resolved;
        if (p.resolveTypedValue(classCode, blocId, item, resolved)) {
          result[dl::str(item.name)] = resolved;
        }
        continue;
      }
      q += n;
    }
    if (layout->kind == LayoutKind::Primitive && std::fabs(item.scaling - 1.0) > kScalingEpsilon) {
      if (dl::anyHoldsI64(value) || dl::anyHoldsU64(value) || dl::anyHoldsDouble(value)) {
        value = dl::anyDouble(dl::anyToDouble(value) * item.scaling);
      }
    }
    result[dl::str(item.name)] = value;
  }
  return result;
}
