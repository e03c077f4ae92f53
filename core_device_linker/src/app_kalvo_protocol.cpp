// Protocol description model: loader, item grammar and command effects (the type system and
// its compiled layouts: protocol_type_layouts.cpp).
#include "device_linker/app_kalvo_protocol.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "protocol_internal.hpp"
#include "sw_compat.hpp"

using dl::toKey;

namespace {

// Deepest array/object nesting of a JSON text, strings skipped; stops early past `limit`.
int jsonNestingDepth(const std::string& text, int limit) {
  // Tracks just enough state to tell structural brackets from text. For {"a":"[["} the result is
  // 1, because the brackets inside the string are not counted.
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // A backslash protects exactly one following character, so \" does not end the string, while
      // in \\" the second backslash is the protected one and the quote does end it.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{' || c == '[') {
      // Raises the depth before comparing, so the outermost bracket counts as level 1: [[{}]]
      // gives 3.
      deepest = std::max(deepest, ++depth);
      // The early return yields limit + 1 rather than the true depth. Callers can therefore only
      // test the result against the same limit, as parseProtocolFile does.
      if (deepest > limit) return deepest;
    } else if (c == '}' || c == ']') {
      // Surplus closing brackets stop at zero. Otherwise a malformed text such as ]][[ would go
      // negative and its later openings would be undercounted.
      depth = std::max(0, depth - 1);
    }
  }
  return deepest;
}

// Fails for a file that cannot be opened, measured or fully read, for one above the limit, and for
// an empty one. The flag tooLarge is the sole way to tell the size case from the others, so it is
// cleared first.
bool readWholeFile(const std::string& path, std::string& out, size_t limit, bool& tooLarge) {
  tooLarge = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff len = in.tellg();
  // tellg reports failure as -1. This must be caught before the cast to an unsigned type, where it
  // would turn into a huge size and be reported as too large.
  if (len < 0) return false;
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<uint64_t>(len) > limit) {
    tooLarge = true;
    return false;
  }
  in.seekg(0, std::ios::beg);
  out.resize(static_cast<size_t>(len));
  if (len > 0 && !in.read(&out[0], len)) return false;
  return !out.empty();
}

// Reads "scaling", "min" and "max": numbers as they are, text through strtod, other types
// leave the default.
void readReal(const SwJsonObject& obj, const char* key, double& target) {
  // An absent key leaves the target untouched, which is how the defaults of a fresh ItemDefinition
  // survive.
  if (!dl::objectHas(obj, key)) return;
  const SwJsonValue v = dl::objectGet(obj, key);
  switch (dl::jsonType(v)) {
    case dl::JsonType::Integer:
    case dl::JsonType::Double:
      target = dl::jsonDouble(v);
      break;
    case dl::JsonType::String: {
      const std::string t = dl::jsonString(v);
      // strtod reads the leading number and ignores what follows, so "0.5 V" gives 0.5. Text with
      // no leading number gives 0, not the default.
      target = std::strtod(t.c_str(), nullptr);
      break;
    }
    default:
      break;
  }
}

// An absent key and an empty text give the same result, so callers cannot tell them apart.
SwString textOf(const SwJsonObject& obj, const char* key) {
  if (!dl::objectHas(obj, key)) return SwString();
  return dl::JsonShim::toString(dl::objectGet(obj, key));
}

// "keys" of a trigger or pending-status entry: a string or an array of strings, trimmed,
// empty ones, non-strings and repeats dropped; at least one must remain.
bool readKeyList(const SwJsonValue& v, SwList<SwString>& keys) {
  // The old content is dropped even when the call then fails, so the list holds keys from this
  // value alone.
  keys.clear();
  auto add = [&keys](const std::string& raw) {
    const std::string t = dl::trim(raw);
    if (t.empty()) return;
    // Repeats are found by exact comparison after trimming, and the first occurrence keeps its
    // place: [" a", "b", "a", ""] becomes a, b.
    for (const SwString& k : keys) {
      if (dl::str(k) == t) return;
    }
    keys.push_back(SwString(t));
  };
  if (dl::jsonType(v) == dl::JsonType::String) {
    add(dl::jsonString(v));
  } else if (dl::jsonType(v) == dl::JsonType::Array) {
    const SwJsonArray arr = dl::JsonShim::toArray(v);
    for (size_t i = 0; i < dl::arraySize(arr); ++i) {
      const SwJsonValue e = dl::arrayAt(arr, i);
      if (dl::jsonType(e) == dl::JsonType::String) add(dl::jsonString(e));
    }
  } else {
    return false;
  }
  return !keys.empty();
}

// An absent key, a value that is not a number and one outside 0..255 all fail and leave the output
// as it was. "0x1F" gives 31, while 256 is refused instead of being wrapped to 0.
bool readByteCode(const SwJsonObject& obj, const char* key, uint8_t& out) {
  if (!dl::objectHas(obj, key)) return false;
  bool ok = false;
  const int32_t v = AppKalvoProtocol::parseIntAuto(dl::objectGet(obj, key), &ok);
  if (!ok || v < 0 || v > 255) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

// Expected values are stored as text whatever their JSON type. Entries are added to the map
// without clearing it, and an empty object is accepted and adds nothing.
bool readExpectMap(const SwJsonValue& v, SwMap<SwString, SwString>& out) {
  if (dl::jsonType(v) != dl::JsonType::Object) return false;
  const SwJsonObject o = dl::JsonShim::toObject(v);
  dl::objectForEach(o, [&out](const std::string& key, const SwJsonValue& value) {
    const SwAny typed = dl::protocolValueFromJsonValue(value);
    out.insert(SwString(key), SwString(dl::anyText(typed, 6)));
  });
  return true;
}

// classCode, messageId and keys are mandatory, the rest optional. On failure the entry may be half
// filled, so the caller must drop it, as parseOneEffect does with its local copy.
bool parsePendingStatus(const SwJsonObject& obj, PendingStatusEffect& e) {
  if (!readByteCode(obj, "classCode", e.classCode)) return false;
  if (!readByteCode(obj, "messageId", e.messageId)) return false;
  if (!dl::objectHas(obj, "keys") || !readKeyList(dl::objectGet(obj, "keys"), e.keys)) {
    return false;
  }
  // An absent timeout keeps the default of the structure, but one that is present and negative or
  // not numeric rejects the entry, and with it the whole effect.
  if (dl::objectHas(obj, "timeoutMs")) {
    bool ok = false;
    const int32_t t = AppKalvoProtocol::parseIntAuto(dl::objectGet(obj, "timeoutMs"), &ok);
    if (!ok || t < 0) return false;
    e.timeoutMs = t;
  }
  if (dl::objectHas(obj, "emitRefreshReqId")) {
    e.emitRefreshReqId =
        AppKalvoProtocol::parseBoolAuto(dl::objectGet(obj, "emitRefreshReqId"), false);
  }
  return true;
}

bool parseOneEffect(const SwJsonObject& obj, CommandEffect& effect) {
  // Starts from a default effect, so parts missing from the JSON do not inherit values from an
  // earlier use of the same object.
  effect = CommandEffect();
  // A trigger that is absent or not an object leaves the default trigger in place. Once it is an
  // object, a bad part inside it rejects the effect.
  if (dl::objectHas(obj, "trigger") &&
      dl::jsonType(dl::objectGet(obj, "trigger")) == dl::JsonType::Object) {
    const SwJsonObject t = dl::JsonShim::toObject(dl::objectGet(obj, "trigger"));
    ProtocolEffectTrigger& trig = effect.trigger;
    if (dl::objectHas(t, "mode") &&
        dl::jsonType(dl::objectGet(t, "mode")) == dl::JsonType::String) {
      // The word is normalised before the comparison, so the literals below must be written in
      // normalised form. An unknown word is an error, whereas a mode that is not text is passed
      // over and keeps the default.
      const std::string m = dl::normStr(dl::jsonString(dl::objectGet(t, "mode")));
      if (m == "always")
        trig.mode = EffectTriggerMode::Always;
      else if (m == "oncommandchange")
        trig.mode = EffectTriggerMode::OnCommandChange;
      else if (m == "onstatusdifference")
        trig.mode = EffectTriggerMode::OnStatusDifference;
      else
        return false;
    }
    if (dl::objectHas(t, "status") &&
        dl::jsonType(dl::objectGet(t, "status")) == dl::JsonType::Object) {
      const SwJsonObject s = dl::JsonShim::toObject(dl::objectGet(t, "status"));
      if (!readByteCode(s, "classCode", trig.statusClassCode)) return false;
      if (!readByteCode(s, "messageId", trig.statusMessageId)) return false;
      // Set after both codes have been read, so a trigger that claims a status also has its class
      // and message codes filled.
      trig.hasStatus = true;
    }
    if (dl::objectHas(t, "keys") && !readKeyList(dl::objectGet(t, "keys"), trig.keys)) {
      return false;
    }
    if (dl::objectHas(t, "commandExpect") &&
        !readExpectMap(dl::objectGet(t, "commandExpect"), trig.commandExpect)) {
      return false;
    }
    if (dl::objectHas(t, "expect") && !readExpectMap(dl::objectGet(t, "expect"), trig.expect)) {
      return false;
    }
  }
  // The pending status is what an effect does, so an effect without one is refused even if its
  // trigger is valid.
  if (!dl::objectHas(obj, "pendingStatus")) return false;
  const SwJsonValue ps = dl::objectGet(obj, "pendingStatus");
  if (dl::jsonType(ps) == dl::JsonType::Object) {
    PendingStatusEffect e;
    if (!parsePendingStatus(dl::JsonShim::toObject(ps), e)) return false;
    effect.pendingStatus.push_back(e);
  } else if (dl::jsonType(ps) == dl::JsonType::Array) {
    const SwJsonArray arr = dl::JsonShim::toArray(ps);
    for (size_t i = 0; i < dl::arraySize(arr); ++i) {
      const SwJsonValue el = dl::arrayAt(arr, i);
      // Strict on purpose of the result: one element of the wrong type rejects the whole effect,
      // unlike the item and bloc arrays, where such elements are skipped.
      if (dl::jsonType(el) != dl::JsonType::Object) return false;
      PendingStatusEffect e;
      if (!parsePendingStatus(dl::JsonShim::toObject(el), e)) return false;
      effect.pendingStatus.push_back(e);
    }
  } else {
    return false;
  }
  // Catches the empty array, which passes through the loop without an error but leaves nothing to
  // apply.
  return !effect.pendingStatus.empty();
}

// "streamMode" as a number: a finite whole number 0..2; as text: a mode word, or a decimal or
// 0x-hexadecimal integer 0..2 consuming the whole text.
bool readStreamMode(const SwJsonValue& v, int& mode) {
  // The output is written just on success, so the caller's value stays when the text or number is
  // refused.
  const dl::JsonType t = dl::jsonType(v);
  if (t == dl::JsonType::Integer) {
    const int64_t n = dl::jsonInt64(v);
    if (n < 0 || n > 2) return false;
    mode = static_cast<int>(n);
    return true;
  }
  if (t == dl::JsonType::Double) {
    const double d = dl::jsonDouble(v);
    // The finite test comes first, and comparing with floor refuses fractions: 1.0 is mode 1, 1.5
    // is an error. The range test makes the following cast to int well defined.
    if (!std::isfinite(d) || d != std::floor(d) || d < 0 || d > 2) return false;
    mode = static_cast<int>(d);
    return true;
  }
  if (t != dl::JsonType::String) return false;
  const std::string s = dl::normStr(dl::jsonString(v));
  if (s == "periodic")
    mode = 0;
  else if (s == "notifyonnewvalue")
    mode = 1;
  else if (s == "notifyondatachanged")
    mode = 2;
  else {
    if (s.empty()) return false;
    // The base is chosen here instead of letting strtol detect it, so a leading zero does not mean
    // octal: "010" is decimal 10 and refused as out of range, "0x2" is 2. A bare "0x" is read as
    // decimal and fails at the x.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* begin = s.c_str() + (hex ? 2 : 0);
    char* end = nullptr;
    // strtol reports overflow through errno and does not clear it on success, so a leftover value
    // from an earlier call would make a good number look bad.
    errno = 0;
    const long n = std::strtol(begin, &end, hex ? 16 : 10);
    if (end == begin || *end != '\0' || errno != 0 || n < 0 || n > 2) return false;
    mode = static_cast<int>(n);
  }
  return true;
}

}  // namespace

AppKalvoProtocol::AppKalvoProtocol()
    : schema(std::make_unique<ProtocolSchema>()),
      state(std::make_unique<ProtocolState>()),
      codec(std::make_unique<ProtocolCodec>(this)) {}

AppKalvoProtocol::~AppKalvoProtocol() {
  // The codec was constructed with a pointer to this object, so it is destroyed first, while the
  // state and the schema still exist. Keep this order when adding members that the codec may
  // reach.
  codec.reset();
  state.reset();
  schema.reset();
}

// Limits the warnings to one per period for each distinct text in what, while counting every call.
// If the first call prints and five more fall inside the period, the next one after it prints and
// mentions five more. Held-back calls with no later warning show up in saturatedCount_ alone.
void AppKalvoProtocol::reportSaturation(const char* tag, const std::string& what,
                                        const std::string& detail) const {
  ++saturatedCount_;
  // An installed clock replaces the steady clock, which lets the period be driven without real
  // waiting. The steady clock is the default because it does not jump when the system time is
  // changed.
  const auto now = warningClock_ ? warningClock_() : std::chrono::steady_clock::now();
  WarningGate& gate = saturationGates_[what];
  // A default time point marks a gate that has not printed yet, so the first warning passes
  // whatever the clock reads.
  if (gate.next != std::chrono::steady_clock::time_point{} && now < gate.next) {
    ++gate.heldBack;
    return;
  }
  gate.next = now + kSaturationWarningPeriod;
  if (gate.heldBack > 0) {
    std::fprintf(stderr,
                 "%s WARNING: %s %s (and %llu more of its values saturated since its last line)\n",
                 tag, what.c_str(), detail.c_str(), static_cast<unsigned long long>(gate.heldBack));
    gate.heldBack = 0;
  } else {
    // Goes to stderr regardless of the verbose flag, unlike the messages sent through log_.
    std::fprintf(stderr, "%s WARNING: %s %s\n", tag, what.c_str(), detail.c_str());
  }
}

void AppKalvoProtocol::log_(const char* fmt, ...) const {
  if (!verbose) return;
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
}

// Keeps the first message and drops later ones. The innermost cause is reported first while the
// calls unwind, so a precise text such as a field limit is not replaced by the general "invalid
// item" added further up. Returning false lets callers write the failure as one return statement.
bool AppKalvoProtocol::fail_(const std::string& message) {
  if (lastError_.empty()) lastError_ = message;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Loading

bool AppKalvoProtocol::parseProtocolFile(const SwString& pathArg, bool reset) {
  const std::string& path = dl::str(pathArg);
  // Needed because fail_ keeps an existing message: an error left from an earlier load would
  // otherwise hide the one from this load.
  lastError_.clear();
  log_("[AppKalvoProtocol] parseProtocolFile('%s')\n", path.c_str());
  std::string text;
  bool tooLarge = false;
  if (!readWholeFile(path, text, kMaxFileBytes, tooLarge)) {
    if (tooLarge) {
      log_("[AppKalvoProtocol] ERROR: '%s' is larger than %zu bytes.\n", path.c_str(),
           kMaxFileBytes);
      return fail_("description file '" + path + "' is larger than " +
                   std::to_string(kMaxFileBytes) + " bytes");
    }
    log_("[AppKalvoProtocol] ERROR: Cannot open/parse JSON: %s\n", path.c_str());
    return fail_("cannot open or read '" + path + "'");
  }
  // The JSON reader recurses per nesting level: refuse absurd nesting before parsing.
  if (jsonNestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    log_("[AppKalvoProtocol] ERROR: '%s' nests deeper than %d levels.\n", path.c_str(),
         kMaxJsonDepth);
    return fail_("description file '" + path + "' nests JSON deeper than " +
                 std::to_string(kMaxJsonDepth) + " levels");
  }
  std::string parseError;
  size_t pos = 0;
  const SwJsonValue root = dl::parseJson(text, pos, parseError);
  // Valid JSON whose root is an array or a plain value is refused too. The parser has no error
  // text in that case, which is why the message below adds the detail conditionally.
  if (!parseError.empty() || dl::jsonType(root) != dl::JsonType::Object) {
    log_("[AppKalvoProtocol] ERROR: Cannot open/parse JSON: %s\n", path.c_str());
    return fail_("cannot parse '" + path + "' as a JSON object" +
                 (parseError.empty() ? std::string() : ": " + parseError));
  }
  return loadDocument_(pathArg, dl::JsonShim::toObject(root), reset);
}

bool AppKalvoProtocol::loadDocument_(const SwString& path, const SwJsonObject& root, bool reset) {
  // The two structural checks come before the reset, so a document without protocol or classes
  // leaves the definitions already loaded in place.
  if (!dl::objectHas(root, "protocol") ||
      dl::jsonType(dl::objectGet(root, "protocol")) != dl::JsonType::Object) {
    log_("[AppKalvoProtocol] ERROR: Missing 'protocol' object.\n");
    return fail_("missing 'protocol' object");
  }
  const SwJsonObject protocol = dl::JsonShim::toObject(dl::objectGet(root, "protocol"));
  if (!dl::objectHas(protocol, "classes") ||
      dl::jsonType(dl::objectGet(protocol, "classes")) != dl::JsonType::Object) {
    log_("[AppKalvoProtocol] ERROR: Missing 'classes' object inside 'protocol'.\n");
    return fail_("missing 'classes' object inside 'protocol'");
  }
  // All tables are cleared together because they refer to each other by class code, bloc key or
  // type name. The counter for anonymous types may restart just because the declared types it
  // named are gone as well. Without reset, the document is added to what is loaded.
  if (reset) {
    schema->blocs.clear();
    schema->declaredTypes.clear();
    schema->compiledLayouts.clear();
    schema->blocIndex.clear();
    schema->classCodes.clear();
    schema->classNames.clear();
    schema->anonymousTypeCounter = 0;
    state->typedValues.clear();
  }
  if (dl::objectHas(protocol, "types")) {
    log_(
        "[AppKalvoProtocol] ERROR: 'protocol.types' is no longer supported; declare List element "
        "fields inline with 'item'.\n");
    return fail_(
        "'protocol.types' is no longer supported; declare List element fields inline "
        "with 'item'");
  }
  const SwJsonObject classes = dl::JsonShim::toObject(dl::objectGet(protocol, "classes"));
  log_("[AppKalvoProtocol] Found %zu class(es).\n", dl::objectSize(classes));
  bool ok = true;
  dl::objectForEach(classes, [&](const std::string& name, const SwJsonValue& value) {
    // The callback has no return value to stop the iteration, so after the first failure the
    // remaining classes are passed over here.
    if (!ok) return;
    if (dl::jsonType(value) != dl::JsonType::Object) {
      log_("[AppKalvoProtocol] WARN: class '%s' is not an object. Skipped.\n", name.c_str());
      return;
    }
    ok = parseClass_(SwString(name), dl::JsonShim::toObject(value), path, reset);
  });
  if (!ok) return false;
  log_("[AppKalvoProtocol] parseProtocolFile DONE. Blocs registered = %d\n",
       static_cast<int>(schema->blocs.size()));
  return true;
}

bool AppKalvoProtocol::parseClass_(const SwString& className, const SwJsonObject& cls,
                                   const SwString& path, bool reset) {
  const std::string& name = dl::str(className);
  // A class without a code gets 255, and so does a number outside 0..255. Text that is not numeric
  // and unsupported JSON types give 0 instead.
  int64_t code = 255;
  if (dl::objectHas(cls, "classCode")) {
    const SwJsonValue v = dl::objectGet(cls, "classCode");
    switch (dl::jsonType(v)) {
      case dl::JsonType::Integer:
        code = dl::jsonInt64(v);
        break;
      case dl::JsonType::Double: {
        const double d = dl::jsonDouble(v);
        // Clamps before the cast, because converting a double that does not fit the integer type
        // is undefined. Limits of -1 and 256 keep out-of-range values recognisable: 300.7 becomes
        // 256 and then 255 below. NaN and infinities go to 255 directly.
        code = std::isfinite(d) ? static_cast<int64_t>(std::max(-1.0, std::min(d, 256.0))) : 255;
        break;
      }
      case dl::JsonType::String: {
        bool ok = false;
        code = parseIntAuto(SwString(dl::jsonString(v)), &ok);
        if (!ok) {
          log_("[AppKalvoProtocol] Warning: 'classCode' for class '%s' is not numeric.\n",
               name.c_str());
          code = 0;
        }
        break;
      }
      case dl::JsonType::Bool:
        code = dl::jsonBool(v) ? 1 : 0;
        break;
      default:
        code = 0;
        break;
    }
    if (code < 0 || code > 255) code = 255;
  }
  const uint8_t classCode = static_cast<uint8_t>(code);
  // The normalised name is the key in classCodes and blocIndex, and findBlocByNames normalises in
  // the same way, so spellings that normalise alike mean one class.
  const SwString key(dl::normStr(name));
  // When a file is appended, name and code must agree with what is loaded in both directions: a
  // known name keeps its code, and a known code keeps its name. Repeating a class with the same
  // pair is fine and lets a second file add blocs to it.
  if (!reset) {
    auto known = schema->classCodes.find(key);
    if (known != schema->classCodes.end() && known->second != classCode) {
      log_(
          "[AppKalvoProtocol] ERROR: class '%s' already exists with code=0x%02X (file asks "
          "0x%02X)\n",
          name.c_str(), known->second, classCode);
      char buf[64];
      std::snprintf(buf, sizeof buf, "0x%02X (file asks 0x%02X)", known->second, classCode);
      return fail_("class '" + name + "' already exists with code=" + buf);
    }
    auto named = schema->classNames.find(classCode);
    if (named != schema->classNames.end() && dl::normStr(dl::str(named->second)) != dl::str(key)) {
      log_("[AppKalvoProtocol] ERROR: class code 0x%02X already mapped to '%s' (file asks '%s')\n",
           classCode, dl::str(named->second).c_str(), name.c_str());
      return fail_("class code already mapped to '" + dl::str(named->second) + "' (file asks '" +
                   name + "')");
    }
  }
  schema->classCodes[key] = classCode;
  // The first name seen for a code stays its display name, so a later spelling of the same class
  // does not change it.
  if (schema->classNames.find(classCode) == schema->classNames.end()) {
    schema->classNames[classCode] = className;
  }
  log_("[AppKalvoProtocol] Class '%s' -> code=%u (0x%02X)\n", name.c_str(), classCode, classCode);
  // The bare index expression creates an empty entry, so a class without blocs is still present in
  // the index.
  schema->blocIndex[key];
  // Commands are read before Status, and a failure in the first skips the second.
  return parseCategory_(className, classCode, cls, "Commands", path, reset) &&
         parseCategory_(className, classCode, cls, "Status", path, reset);
}

bool AppKalvoProtocol::parseCategory_(const SwString& className, uint8_t classCode,
                                      const SwJsonObject& cls, const char* category,
                                      const SwString& path, bool reset) {
  if (!dl::objectHas(cls, category) ||
      dl::jsonType(dl::objectGet(cls, category)) != dl::JsonType::Object) {
    log_("[AppKalvoProtocol]   Category '%s' not present for class '%s'.\n", category,
         dl::str(className).c_str());
    // A missing category is no error, since a class may have commands without status or the
    // reverse.
    return true;
  }
  const SwJsonObject blocs = dl::JsonShim::toObject(dl::objectGet(cls, category));
  log_("[AppKalvoProtocol]   Category '%s' -> %zu bloc definition(s).\n", category,
       dl::objectSize(blocs));
  const std::string normCat = dl::normStr(category);
  const BlocRole role = normCat == "status"     ? BlocRole::Status
                        : normCat == "commands" ? BlocRole::Command
                                                : BlocRole::None;
  schema->blocIndex[SwString(dl::normStr(dl::str(className)))][SwString(normCat)];
  bool ok = true;
  dl::objectForEach(blocs, [&](const std::string& blocName, const SwJsonValue& value) {
    if (!ok) return;
    const dl::JsonType t = dl::jsonType(value);
    if (t == dl::JsonType::Object) {
      ok = parseBloc_(className, classCode, SwString(category), role, SwString(blocName),
                      dl::JsonShim::toObject(value), path, reset);
    } else if (t == dl::JsonType::Array) {
      const SwJsonArray arr = dl::JsonShim::toArray(value);
      // Several definitions may share one name. Each is registered under its own id, but the name
      // index keeps the last: for a name with ids 1 and 2, both are reachable by code and a lookup
      // by name gives 2.
      for (size_t i = 0; ok && i < dl::arraySize(arr); ++i) {
        const SwJsonValue el = dl::arrayAt(arr, i);
        if (dl::jsonType(el) != dl::JsonType::Object) continue;
        ok = parseBloc_(className, classCode, SwString(category), role, SwString(blocName),
                        dl::JsonShim::toObject(el), path, reset);
      }
    } else {
      log_("[AppKalvoProtocol]     WARN: bloc '%s' is not object/array. Skipped.\n",
           blocName.c_str());
    }
  });
  return ok;
}

bool AppKalvoProtocol::parseBloc_(const SwString& className, uint8_t classCode,
                                  const SwString& category, BlocRole role, const SwString& blocName,
                                  const SwJsonObject& obj, const SwString& path, bool reset) {
  const std::string& cname = dl::str(className);
  const std::string& cat = dl::str(category);
  const std::string& bname = dl::str(blocName);
  const std::string where = cname + "::" + cat + "::" + bname;
  BlocDefinition def;
  def.name = blocName;
  def.description = textOf(obj, "description");
  def.classCode = classCode;
  def.role = role;
  if (dl::objectHas(obj, "id")) {
    // Keeps the low byte, so 0x140 becomes 0x40. An id that cannot be read as a number counts as
    // 0.
    def.blocId = static_cast<uint8_t>(parseIntAuto(dl::objectGet(obj, "id")) & 0xFF);
  }

  int mode = 0;
  // A readable streamMode takes precedence. An absent or unreadable one falls through to the
  // notify flags, where the first flag in table order that is true decides, and a false one does
  // not end the search.
  if (dl::objectHas(obj, "streamMode") && readStreamMode(dl::objectGet(obj, "streamMode"), mode)) {
    def.autoStream = true;
    def.streamMode = static_cast<device_linker::StreamMode>(mode);
  } else {
    static const std::pair<const char*, int> kNotify[] = {
        {"notifyOnNewValue", 1}, {"notifyOnChange", 1}, {"notifyOnDataChanged", 2}};
    for (const auto& [key, m] : kNotify) {
      if (dl::objectHas(obj, key) && parseBoolAuto(dl::objectGet(obj, key), false)) {
        def.autoStream = true;
        def.streamMode = static_cast<device_linker::StreamMode>(m);
        break;
      }
    }
  }
  for (const char* key : {"streamPeriodMs", "streamPeriod", "period"}) {
    if (!dl::objectHas(obj, key)) continue;
    bool ok = false;
    const int32_t p = parseIntAuto(dl::objectGet(obj, key), &ok);
    if (ok && p >= 0 && p <= 65535) def.streamPeriodMs = static_cast<uint16_t>(p);
    // The first key present ends the search even when its value is refused. With streamPeriodMs
    // 70000 and period 100, the first is out of range, the second is not looked at, and the
    // default stays.
    break;
  }

  // Effects are read for commands alone; on a status bloc the key is ignored, even if its content
  // is invalid.
  if (role == BlocRole::Command && dl::objectHas(obj, "effects")) {
    if (!parseCommandEffectsJson(dl::objectGet(obj, "effects"), def.effects)) {
      log_("[AppKalvoProtocol] ERROR: invalid effects for bloc '%s'\n", where.c_str());
      return fail_("invalid effects for bloc '" + where + "'");
    }
  }

  if (dl::objectHas(obj, "item")) {
    const SwJsonValue items = dl::objectGet(obj, "item");
    // Collects the objects first, so that a single item and an array share one path and the limit
    // is checked before any item is parsed or any inline type is declared. Elements that are not
    // objects are dropped and do not count.
    std::vector<SwJsonObject> objects;
    if (dl::jsonType(items) == dl::JsonType::Object) {
      objects.push_back(dl::JsonShim::toObject(items));
    } else if (dl::jsonType(items) == dl::JsonType::Array) {
      const SwJsonArray arr = dl::JsonShim::toArray(items);
      for (size_t i = 0; i < dl::arraySize(arr); ++i) {
        const SwJsonValue el = dl::arrayAt(arr, i);
        if (dl::jsonType(el) == dl::JsonType::Object) objects.push_back(dl::JsonShim::toObject(el));
      }
    }
    if (objects.size() > kMaxItemsPerBloc) {
      return fail_("bloc '" + where + "' has more than " + std::to_string(kMaxItemsPerBloc) +
                   " items");
    }
    const SwString context(cname + "." + cat + "." + bname);
    for (const SwJsonObject& io : objects) {
      ItemDefinition item;
      if (!parseItemJson(io, item, context)) {
        return fail_("invalid item '" + dl::str(item.name) + "' in bloc '" + where + "'");
      }
      item.type = canonType(item.type);
      const std::string lt = dl::lower(dl::str(item.type));
      item.isBitfield = lt.rfind("bitfield", 0) == 0;
      item.isString = dl::trim(lt) == "string";
      // Binding comes after the parse, because parsing a List item is what declares its inline
      // structure and fills declaredType.
      if (!bindItemDeclaredType(item)) {
        return fail_("item '" + dl::str(item.name) + "' of bloc '" + where +
                     "' has an unknown or unsupported type '" + dl::str(item.type) + "'");
      }
      def.items.push_back(item);
    }
  }
  log_("[AppKalvoProtocol]     Bloc '%s' id=0x%02X -> %d item(s) before normalize.\n",
       where.c_str(), def.blocId, static_cast<int>(def.items.size()));

  // For this name the file supplies the id, the name and the description, and all else comes from
  // the standard definition. Items, effects and stream settings read above are therefore
  // discarded.
  if (dl::normStr(bname) == "reqcmd") {
    BlocDefinition std = makeReqCmdDef(classCode);
    std.name = def.name;
    std.description = def.description;
    std.blocId = def.blocId;
    def = std;
    log_("[AppKalvoProtocol]       -> standard REQCMD applied.\n");
  } else {
    mergeDynamicArraysByPattern(def);
  }
  // Runs once the item list has its final shape, after either branch. Changing the items later
  // would leave the wire data computed here out of step.
  finalizeBlocWireFormat(def);

  const uint32_t key = dl::blocKey(def.classCode, def.blocId);
  // Blocs are identified by class code and id, not by name. When appending, a taken pair is an
  // error; with reset the later definition simply replaces the earlier one.
  if (!reset && schema->blocs.count(key) != 0) {
    log_(
        "[AppKalvoProtocol] ERROR: duplicate bloc class=0x%02X id=0x%02X while appending file "
        "'%s'\n",
        def.classCode, def.blocId, dl::str(path).c_str());
    char buf[64];
    std::snprintf(buf, sizeof buf, "class=0x%02X id=0x%02X", def.classCode, def.blocId);
    return fail_(std::string("duplicate bloc ") + buf + " while appending file '" + dl::str(path) +
                 "'");
  }
  registerBloc(def);
  // The index stores the two codes and not a pointer, so a name lookup goes through the bloc table
  // and sees the definition currently registered there.
  schema->blocIndex[SwString(dl::normStr(cname))][SwString(dl::normStr(cat))]
                   [SwString(dl::normStr(bname))] =
      ProtocolSchema::ClassId{def.classCode, def.blocId};
  log_(
      "[AppKalvoProtocol]     Registered bloc: class=0x%02X id=0x%02X name='%s' (autoStream=%s, "
      "streamMode=%u, streamPeriodMs=%u, variable=%s, fixed_payload=%zu, items=%d)\n",
      def.classCode, def.blocId, bname.c_str(), def.autoStream ? "true" : "false",
      static_cast<unsigned>(def.streamMode), static_cast<unsigned>(def.streamPeriodMs),
      def.variable ? "true" : "false", def.fixedPayloadSize, static_cast<int>(def.items.size()));
  return true;
}

void AppKalvoProtocol::registerBloc(const BlocDefinition& def) {
  const uint32_t key = dl::blocKey(def.classCode, def.blocId);
  schema->blocs[key] = def;
  // Values held for the previous definition are dropped together with it, since their layout may
  // not match the new one.
  state->typedValues.erase(key);
}

std::map<uint32_t, BlocDefinition> AppKalvoProtocol::getAllBlocDefinitions() const {
  // Returns a copy of the whole table. Changes made by the caller do not reach the schema, and
  // frequent calls are costly with many blocs.
  return schema->blocs;
}

const BlocDefinition* AppKalvoProtocol::findBlocByNames(const SwString& className,
                                                        const SwString& blocName,
                                                        const SwString& category,
                                                        uint8_t* classCode, uint8_t* blocId) {
  const SwString cls(dl::normStr(dl::str(className)));
  const std::string bloc = dl::normStr(dl::str(blocName));
  const std::string cat = dl::normStr(dl::str(category));
  // This bloc is handled before the index, because it is available for a class even if no file
  // declares it. It is looked up under id 0x40 and created if absent, so this search can modify
  // the schema. The category is not consulted, and an unknown class name falls back to code 0.
  if (bloc == "reqcmd") {
    auto it = schema->classCodes.find(cls);
    const uint8_t code = it == schema->classCodes.end() ? 0 : it->second;
    const BlocDefinition* def = ensureReqCmd_(code, 0x40);
    if (def) {
      if (classCode) *classCode = code;
      if (blocId) *blocId = 0x40;
    }
    return def;
  }
  auto ci = schema->blocIndex.find(cls);
  if (ci == schema->blocIndex.end()) return nullptr;
  auto lookup = [&](const std::string& categoryName) -> const BlocDefinition* {
    auto cat_it = ci->second.find(SwString(dl::normStr(categoryName)));
    if (cat_it == ci->second.end()) return nullptr;
    auto b = cat_it->second.find(SwString(bloc));
    if (b == cat_it->second.end()) return nullptr;
    const BlocDefinition* def = getBlocDefinition(b->second.classCode, b->second.blocId);
    if (!def) return nullptr;
    // The output codes are optional and are written on a hit alone, so a failed lookup leaves the
    // caller's variables unchanged.
    if (classCode) *classCode = b->second.classCode;
    if (blocId) *blocId = b->second.blocId;
    return def;
  };
  // A given category is searched strictly. An empty one tries commands first and then status, so a
  // command hides a status bloc of the same name.
  if (!cat.empty()) return lookup(cat);
  const BlocDefinition* def = lookup("commands");
  return def ? def : lookup("status");
}

const BlocDefinition* AppKalvoProtocol::getBlocDefinition(const SwString& className,
                                                          const SwString& blocName,
                                                          const SwString& category) {
  return findBlocByNames(className, blocName, category);
}

SwList<SwString> AppKalvoProtocol::getItemNames(const SwString& className, const SwString& blocName,
                                                bool withSubKeys, const SwString& category) {
  uint8_t cls = 0, id = 0;
  // An unknown bloc gives an empty list, the same as a bloc without names; use findBlocByNames to
  // tell the two apart.
  if (!findBlocByNames(className, blocName, category, &cls, &id)) return SwList<SwString>();
  return getItemNames(cls, id, withSubKeys);
}

const BlocDefinition* AppKalvoProtocol::ensureReqCmd_(uint8_t classCode, uint8_t blocId) {
  const BlocDefinition* def = getBlocDefinition(classCode, blocId);
  // Creates a definition for id 0x40 and no other. The second lookup is needed so that the
  // returned pointer refers to the stored definition and not to the temporary passed to
  // registerBloc.
  if (!def && blocId == 0x40) {
    registerBloc(makeReqCmdDef(classCode));
    def = getBlocDefinition(classCode, blocId);
  }
  return def;
}

// ---------------------------------------------------------------------------------------------
// Item, field and bit-field grammar

SwString AppKalvoProtocol::norm(const SwString& text) {
  return SwString(dl::normStr(dl::str(text)));
}

// Reads the leading integer and ignores what follows it: "0x1F" gives 31 and "12ms" gives 12. Text
// without a leading number gives 0 with ok set to false, and ok may be null. A leading zero does
// not select octal.
int32_t AppKalvoProtocol::parseIntAuto(const SwString& textArg, bool* ok) {
  const std::string t = dl::trim(dl::str(textArg));
  const bool hex = t.size() >= 3 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  const char* begin = t.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  const long v = std::strtol(begin, &end, hex ? 16 : 10);
  if (end == begin) {
    if (ok) *ok = false;
    return 0;
  }
  if (ok) *ok = true;
  // Going through the unsigned types keeps the low 32 bits, so where long has 64 bits "0xFFFFFFFF"
  // becomes -1 instead of being refused.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
}

int32_t AppKalvoProtocol::parseIntAuto(const SwJsonValue& value, bool* ok) {
  switch (dl::jsonType(value)) {
    case dl::JsonType::Integer:
    case dl::JsonType::Double: {
      // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Numbers beyond 32 bits
      // saturate at the limits, unlike text, which wraps. The bounds are tested as doubles because
      // casting a value that does not fit is undefined. NaN gives 0 and still counts as ok.
      const double d = std::trunc(dl::jsonDouble(value));
      if (ok) *ok = true;
      if (std::isnan(d)) return 0;
      if (d >= static_cast<double>(INT32_MAX)) return INT32_MAX;
      if (d <= static_cast<double>(INT32_MIN)) return INT32_MIN;
      return static_cast<int32_t>(d);
    }
    case dl::JsonType::String:
      return parseIntAuto(SwString(dl::jsonString(value)), ok);
    default:
      if (ok) *ok = false;
      return 0;
  }
}

// The default is returned for words and JSON types that are not recognised. Numbers are true when
// not zero, so 0.5 is true, but the text "2" is not a known word and gives the default.
bool AppKalvoProtocol::parseBoolAuto(const SwJsonValue& value, bool defaultValue) {
  switch (dl::jsonType(value)) {
    case dl::JsonType::Bool:
      return dl::jsonBool(value);
    case dl::JsonType::Integer:
    case dl::JsonType::Double:
      return dl::jsonDouble(value) != 0.0;
    case dl::JsonType::String: {
      const std::string t = dl::normStr(dl::jsonString(value));
      if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
      if (t == "false" || t == "0" || t == "no" || t == "off") return false;
      return defaultValue;
    }
    default:
      return defaultValue;
  }
}

bool AppKalvoProtocol::parseItemJson(const SwJsonObject& obj, ItemDefinition& item,
                                     const SwString& context) {
  item = ItemDefinition();
  item.type = canonType(textOf(obj, "type"));
  // Read before the checks that can fail, so parseBloc_ can quote the name of the item it rejects.
  item.name = textOf(obj, "name");
  item.description = textOf(obj, "description");
  item.unit = textOf(obj, "unit");
  const std::string lt = dl::lower(dl::str(item.type));
  // Searching backwards from position 0 makes this a prefix test, so types that merely contain the
  // word elsewhere do not match.
  item.isBitfield = lt.rfind("bitfield", 0) == 0;
  item.isString = dl::trim(lt) == "string";
  readReal(obj, "scaling", item.scaling);
  readReal(obj, "min", item.min);
  readReal(obj, "max", item.max);
  if (dl::trim(lt) == "list") {
    // A list must describe its elements inline through item; naming an element type is refused.
    // The structure found there is declared under a generated name, which the item then refers to.
    if (dl::objectHas(obj, "elementType")) return false;
    if (!dl::objectHas(obj, "item")) return false;
    const std::string& ctx = dl::str(context);
    // Builds a dotted path for the type name. Context Motor.Commands.Set and item rows give
    // Motor.Commands.Set.rows, and an empty context gives just the item name without a leading
    // dot.
    const SwString hint(ctx + (ctx.empty() ? "" : ".") + dl::str(item.name));
    SwString declared;
    if (!declareInlineStructType(dl::objectGet(obj, "item"), declared, hint)) return false;
    item.declaredType = declared;
  }
  if (item.isBitfield) parseBitFieldJson(item, obj);
  return true;
}

// Uses the item grammar for a structure field and copies over the name, description, type and
// bits. Unit, scaling and limits are parsed but not carried into the field.
bool AppKalvoProtocol::parseFieldDefinition(const SwJsonObject& obj, FieldDefinition& field,
                                            const SwString& context) {
  ItemDefinition parsed;
  if (!parseItemJson(obj, parsed, context)) return false;
  field = FieldDefinition();
  field.name = parsed.name;
  field.description = parsed.description;
  field.bits = parsed.bits;
  field.ranges = parsed.ranges;
  if (dl::normStr(dl::str(parsed.type)) == "list") {
    if (dl::str(parsed.declaredType).empty()) return false;
    field.type.name = SwString("List");
    // The element is named by the same toKey form under which declareInlineStructType stored it; a
    // different spelling would not be found in declaredTypes.
    field.type.listElement = SwString(toKey(parsed.declaredType));
  } else {
    field.type.name = SwString(toKey(parsed.type));
  }
  return !dl::str(field.name).empty() && !dl::str(field.type.name).empty();
}

bool AppKalvoProtocol::parseStructFields(const SwJsonValue& value, SwList<FieldDefinition>& fields,
                                         const SwString& context) {
  const dl::JsonType t = dl::jsonType(value);
  if (t == dl::JsonType::Array) {
    const SwJsonArray arr = dl::JsonShim::toArray(value);
    for (size_t i = 0; i < dl::arraySize(arr); ++i) {
      const SwJsonValue el = dl::arrayAt(arr, i);
      if (dl::jsonType(el) != dl::JsonType::Object) continue;
      // Checked before the element is parsed, so a field over the limit does not declare nested
      // types. Skipped elements do not count.
      if (fields.size() >= kMaxFieldsPerStruct) {
        return fail_("struct '" + dl::str(context) + "' has more than " +
                     std::to_string(kMaxFieldsPerStruct) + " fields");
      }
      FieldDefinition f;
      if (!parseFieldDefinition(dl::JsonShim::toObject(el), f, context)) return false;
      fields.push_back(f);
    }
    // An array without a usable object is a failure but sets no message here; the caller's text
    // for the invalid item then becomes the reported error.
    return !fields.empty();
  }
  if (t == dl::JsonType::Object) {
    FieldDefinition f;
    if (!parseFieldDefinition(dl::JsonShim::toObject(value), f, context)) return false;
    fields.push_back(f);
    return true;
  }
  return false;
}

bool AppKalvoProtocol::declareInlineStructType(const SwJsonValue& value, SwString& typeName,
                                               const SwString& hint) {
  typeName = makeAnonymousTypeName(hint);
  // A List inside a List comes back here through parseStructFields, parseFieldDefinition and
  // parseItemJson. The counter holds the number of structures currently open and so bounds that
  // recursion.
  if (structNesting_ >= kMaxStructNesting) {
    return fail_("List items nest deeper than " + std::to_string(kMaxStructNesting) +
                 " levels at '" + dl::str(hint) + "'");
  }
  ++structNesting_;
  StructDefinition def;
  def.name = typeName;
  const bool ok = parseStructFields(value, def.fields, typeName);
  // Lowered on success and failure alike. An early return added between the two counter changes
  // would leave the level raised and make later, shallow lists fail.
  --structNesting_;
  // Inner structures are stored before the outer one, because the recursion finishes them first. A
  // structure that failed is not stored.
  if (ok) schema->declaredTypes[toKey(typeName)] = def;
  return ok;
}

void AppKalvoProtocol::parseBitFieldJson(ItemDefinition& item, const SwJsonObject& obj) {
  item.bits.clear();
  item.ranges.clear();
  const int size = byteSizeForType(item.type);
  // The type fixes how many bits can be handed out: 2 bytes give 16. A type without a known size
  // is treated as one byte.
  const int total = size > 0 ? 8 * size : 8;
  int next = 0;
  // Entries carry no position of their own; each starts where the previous one ended. Sizes 1, 3
  // and 1 give bit 0, range 1 to 3 and bit 4, so reordering the entries moves the bits.
  auto entry = [&](const SwJsonObject& e) {
    if (next >= total) return;
    int width = 1;
    if (dl::objectHas(e, "size")) {
      const SwJsonValue s = dl::objectGet(e, "size");
      bool ok = false;
      int32_t n = 0;
      const dl::JsonType t = dl::jsonType(s);
      if (t == dl::JsonType::Integer || t == dl::JsonType::Double || t == dl::JsonType::String) {
        n = parseIntAuto(s, &ok);
      }
      // A size that is absent, unreadable or below 1 counts as one bit, and a size that is too
      // large is cut to what remains: in 8 bits, size 4 at position 6 gives the range 6 to 7.
      if (ok && n >= 1) width = std::min<int32_t>(n, total - next);
    }
    const SwString name = textOf(e, "name");
    const SwString desc = textOf(e, "description");
    if (width == 1) {
      item.bits.push_back(SingleBit{next, name, desc});
    } else {
      // Both ends of a range are inclusive, hence the minus one.
      item.ranges.push_back(BitsRange{next, next + width - 1, name, desc});
    }
    // Advances for entries without a name as well, so they can serve as padding between named
    // bits.
    next += width;
  };
  if (!dl::objectHas(obj, "bit")) return;
  const SwJsonValue bit = dl::objectGet(obj, "bit");
  if (dl::jsonType(bit) == dl::JsonType::Object) {
    entry(dl::JsonShim::toObject(bit));
  } else if (dl::jsonType(bit) == dl::JsonType::Array) {
    const SwJsonArray arr = dl::JsonShim::toArray(bit);
    for (size_t i = 0; i < dl::arraySize(arr) && next < total; ++i) {
      const SwJsonValue el = dl::arrayAt(arr, i);
      if (dl::jsonType(el) == dl::JsonType::Object) entry(dl::JsonShim::toObject(el));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Command effects

bool AppKalvoProtocol::parseCommandEffectsJson(const SwJsonValue& value,
                                               SwList<CommandEffect>& effects) const {
  // Replaces the list instead of adding to it. After a failure it may hold the effects read before
  // the bad one, so it should be used just when true is returned. An empty array is valid and
  // means no effects, whereas a value that is neither object nor array is refused.
  effects.clear();
  const dl::JsonType t = dl::jsonType(value);
  if (t == dl::JsonType::Object) {
    CommandEffect e;
    if (!parseOneEffect(dl::JsonShim::toObject(value), e)) return false;
    effects.push_back(e);
    return true;
  }
  if (t != dl::JsonType::Array) return false;
  const SwJsonArray arr = dl::JsonShim::toArray(value);
  for (size_t i = 0; i < dl::arraySize(arr); ++i) {
    const SwJsonValue el = dl::arrayAt(arr, i);
    // One bad element fails the whole list, and through parseBloc_ the whole load, so that a
    // command is not registered with part of its effects.
    if (dl::jsonType(el) != dl::JsonType::Object) return false;
    CommandEffect e;
    if (!parseOneEffect(dl::JsonShim::toObject(el), e)) return false;
    effects.push_back(e);
  }
  return true;
}
