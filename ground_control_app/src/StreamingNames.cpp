/*
 * Defines the streaming settings in one table and derives from it the name sets, the translation
 * between canonical and server spelling, and the conversion of texts into typed values. Incoming
 * names are first normalized to the canonical form, which then decides whether a text is kept as
 * text or parsed as an int. On the way out, canonical names are turned back into server names. The
 * lookup tables are built once at start-up and are const, so the functions share no changing
 * state.
 */
#include "StreamingNames.hpp"

#include <cstring>

namespace ground_control {

namespace {

constexpr bool kString = true;
constexpr bool kInt = false;

std::unordered_set<std::string> namesOfKind(bool isString) {
  std::unordered_set<std::string> names;
  for (const StreamingSetting& s : kStreamingSettings) {
    if (s.isString == isString) names.insert(s.canonical);
  }
  return names;
}

// Rows with the same spelling on both sides are left out, so a failed lookup means that no
// translation is needed or that the name is unknown.
std::unordered_map<std::string, std::string> aliases(bool serverToCanonical) {
  std::unordered_map<std::string, std::string> map;
  for (const StreamingSetting& s : kStreamingSettings) {
    if (std::strcmp(s.canonical, s.server) == 0) continue;
    if (serverToCanonical) {
      map.emplace(s.server, s.canonical);
    } else {
      map.emplace(s.canonical, s.server);
    }
  }
  return map;
}

}  // namespace

// Must stay above the sets and maps below: they are filled from it at start-up, and objects in one
// source file are initialized in the order of their definition. A new row reaches all of them, as
// well as the functions that loop over the table.
const std::vector<StreamingSetting> kStreamingSettings = {
    {"protocol", kString, "protocol"},
    {"mode", kString, "mode"},
    {"codec", kString, "codec"},
    {"bitrate", kInt, "bitrate"},
    {"presetLevel", kInt, "preset_level"},
    {"controlRatePolicy", kInt, "control_rate_policy"},
    {"encoderProfile", kInt, "encoder_profile"},
    {"iframeInterval", kInt, "iframe_interval"},
    {"idrInterval", kInt, "idr_interval"},
    {"tsPatInterval", kInt, "ts_pat_interval"},
    {"tsPcrInterval", kInt, "ts_pcr_interval"},
    {"tsPmtInterval", kInt, "ts_pmt_interval"},
    {"port", kInt, "port"},
    {"mtu", kInt, "mtu"},
    {"videoPath", kString, "video_path"},
    {"address", kString, "address"},
    {"rtsp_transport", kString, "rtsp_transport"},
    {"videoAppsrcMaxBuffers", kInt, "video_appsrc_max_buffers"},
    {"videoQueueMaxBuffers", kInt, "video_queue_max_buffers"},
    {"videoPayloadQueueMaxBuffers", kInt, "video_payload_queue_max_buffers"},
    {"klvAppsrcMaxBuffers", kInt, "klv_appsrc_max_buffers"},
    {"klvQueueMaxBuffers", kInt, "klv_queue_max_buffers"},
    {"audioAppsrcMaxBuffers", kInt, "audio_appsrc_max_buffers"},
    {"audioQueueMaxBuffers", kInt, "audio_queue_max_buffers"},
    {"audioSampleRate", kInt, "audio_sample_rate"},
    {"audioChannels", kInt, "audio_channels"},
    {"encoderInsertSpsPps", kInt, "encoder_insert_sps_pps"},
    {"encoderLowLatency", kInt, "encoder_low_latency"},
};

const std::unordered_set<std::string> kStreamingStringParams = namesOfKind(kString);
const std::unordered_set<std::string> kStreamingIntParams = namesOfKind(kInt);
const std::unordered_map<std::string, std::string> kStreamingParamAliasToCanonical = aliases(true);
const std::unordered_map<std::string, std::string> kStreamingParamCanonicalToServer =
    aliases(false);

// "videoPath" comes back as it is, "video_path" becomes "videoPath", and a name in neither column
// gives nothing, which callers use to ignore foreign parameters.
std::optional<std::string> normalizeStreamingParamName(const std::string& name) {
  if (kStreamingStringParams.count(name) || kStreamingIntParams.count(name)) return name;
  const auto alias = kStreamingParamAliasToCanonical.find(name);
  if (alias != kStreamingParamAliasToCanonical.end()) return alias->second;
  return std::nullopt;
}

// A name without a translation is returned unchanged, which covers settings spelled alike on both
// sides, such as "port", but also unknown names.
std::string toServerStreamingParamName(const std::string& canonical) {
  const auto server = kStreamingParamCanonicalToServer.find(canonical);
  return server == kStreamingParamCanonicalToServer.end() ? canonical : server->second;
}

// Brings spellings to one form so that they can be compared as text: "cam0/" becomes "/cam0", and
// both an empty text and "//" become "/".
std::string normalizeNs(const std::string& ns) {
  if (ns.empty()) return "/";
  std::string out = ns.front() == '/' ? ns : "/" + ns;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string streamingServerNode(const std::string& ns) {
  const std::string base = normalizeNs(ns);
  // The root namespace is dropped before joining, otherwise "/" would give "//RtspServer".
  return (base == "/" ? std::string() : base) + "/RtspServer";
}

std::vector<std::string> streamingNamesToAsk(const std::vector<std::string>& canonicals) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const std::string& canonical : canonicals) {
    // Both spellings are asked for, canonical first: "videoPath" yields "videoPath" and
    // "video_path", while "port" yields a single name because seen drops the repeat.
    for (const std::string& name : {canonical, toServerStreamingParamName(canonical)}) {
      if (seen.insert(name).second) names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> streamingRequestList() {
  std::vector<std::string> canonicals;
  for (const StreamingSetting& s : kStreamingSettings) canonicals.emplace_back(s.canonical);
  return streamingNamesToAsk(canonicals);
}

std::vector<std::string> streamingServerNames() {
  std::vector<std::string> names;
  for (const StreamingSetting& s : kStreamingSettings) names.emplace_back(s.server);
  return names;
}

// The setting's kind decides, not the look of the text: "8000" stays a text for "address" but
// becomes the int 8000 for "port". Blank texts, unparsable numbers and unknown names give nothing.
std::optional<SwAny> streamingValueFromText(const std::string& canonical, const SwString& text) {
  const SwString clean = text.trimmed();
  if (kStreamingStringParams.count(canonical)) {
    if (clean.isEmpty()) return std::nullopt;
    return SwAny(clean);
  }
  if (kStreamingIntParams.count(canonical)) {
    if (clean.isEmpty()) return std::nullopt;  // toInt would only complain
    bool ok = false;
    const int value = clean.toInt(&ok);
    if (!ok) return std::nullopt;
    return SwAny(value);
  }
  return std::nullopt;
}

bool streamingValueValid(const std::string& canonical, const SwAny& value) {
  if (kStreamingIntParams.count(canonical) && value.holds<int>()) return true;
  if (kStreamingStringParams.count(canonical) && value.holds<SwString>()) {
    return !value.get<SwString>().trimmed().isEmpty();
  }
  // A value of another type is judged by whether its text would convert, so a text "1400" is valid
  // for the int setting "mtu" and a blank one is not.
  return value.isValid() && streamingValueFromText(canonical, value.toString()).has_value();
}

}  // namespace ground_control
