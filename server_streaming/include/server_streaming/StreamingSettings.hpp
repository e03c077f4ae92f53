// Checks of the streaming settings that decide whether a stream can come up at all (codec, path,
// port), shared by the streaming node and by every path that hands it new values, so that a value
// the server would fail on is refused where it enters and never stored.
#pragma once

#include <cctype>
#include <string>

namespace server_streaming {

namespace detail {
inline std::string trimmedLowerText(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out = text.substr(begin, end - begin);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace detail

// Codecs the back-end of `protocol` serves (names as the back-ends accept them); empty for a
// protocol without a back-end.
inline const char* codecsOf(const std::string& protocol) {
  const std::string p = detail::trimmedLowerText(protocol);
  if (p == "rtsp") return "h264, h265, av1";
  if (p == "http") return "mjpeg, h264, h265, av1";
  if (p == "rtp" || p == "udp") return "h264, h265";
  return "";
}

// Why `codec` cannot be served over `protocol`; empty when it can (or the protocol is unknown,
// which the protocol's own check reports).
inline std::string codecError(const std::string& protocol, const std::string& codec) {
  const std::string p = detail::trimmedLowerText(protocol);
  const std::string c = detail::trimmedLowerText(codec);
  const std::string known = codecsOf(p);
  if (known.empty()) return "";
  bool ok = c == "h264" || c == "h265";
  if (p == "rtsp") ok = ok || c == "av1" || c == "av";
  if (p == "http") ok = ok || c == "mjpeg" || c == "av1" || c == "hevc";
  if (ok) return "";
  return "codec '" + codec + "' is not served over " + p + " (" + known + ")";
}

// A mount path: an optional "/" (the back-ends add it), then 1 to 127 of letters, digits, '_',
// '-', '.' and '/', with no empty segment and no segment that starts with '.'. Empty when `path`
// is one.
inline std::string videoPathError(const std::string& path) {
  const size_t first = !path.empty() && path[0] == '/' ? 1 : 0;
  const size_t length = path.size() - first;
  bool ok = length >= 1 && length <= 127 && path.back() != '/';
  for (size_t i = first; ok && i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    const bool segmentStart = i == first || path[i - 1] == '/';
    if (c == '/' || c == '.') {
      ok = !segmentStart;
    } else {
      ok = std::isalnum(c) || c == '_' || c == '-';
    }
  }
  return ok ? "" : "video path '" + path + "' is not a mount path (like /video)";
}

// Port 0 would bind an ephemeral port that nobody is told of.
inline std::string portError(long long port) {
  if (port >= 1 && port <= 65535) return "";
  return "port " + std::to_string(port) + " out of range 1..65535";
}

}  // namespace server_streaming
