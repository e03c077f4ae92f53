#pragma once
// ffprobe's view of a recorded segment, as an analyst reads it: the streams, and the packets of
// the video, data (KLV) and audio streams with their times (seconds, as ffprobe prints them).

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "test_support.hpp"

namespace recorder_test {

// What ffprobe finds in one MPEG-TS file.
struct Probed {
  std::vector<std::string> streams;  // "video:h264", "data:klv", "audio:opus"
  size_t videoPackets = 0;
  std::vector<double> videoPts;  // seconds
  std::vector<double> klvPts;
  std::vector<std::vector<uint8_t>> klv;
  std::vector<double> audioPts;
  std::string error;
};

inline std::vector<uint8_t> hexDumpBytes(const std::string& dump) {
  // ffprobe's dump: "00000000: dead beef 0102 ...  ascii" per 16 bytes.
  std::vector<uint8_t> bytes;
  size_t start = 0;
  while (start < dump.size()) {
    size_t end = dump.find('\n', start);
    if (end == std::string::npos) end = dump.size();
    const std::string line = dump.substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string hex = line.substr(colon + 2, 40);
    std::string digits;
    for (char c : hex) {
      if (std::isxdigit(static_cast<unsigned char>(c)))
        digits += c;
      else if (c != ' ')
        break;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
  }
  return bytes;
}

inline SwJsonObject ffprobeJson(const std::string& arguments, const std::string& file,
                                std::string& error) {
  std::string output;
  const int status =
      runCommand("ffprobe -v error -of json " + arguments + " '" + file + "'", output);
  SwString parseError;
  const SwJsonDocument document = SwJsonDocument::fromJson(SwString(output), &parseError);
  if (status != 0 || !parseError.isEmpty() || !document.isObject()) {
    error = "ffprobe failed (" + std::to_string(status) + "): " + parseError.toStdString();
    return SwJsonObject();
  }
  return document.object();
}

// A packet's time in seconds from its "pts" in ticks of MPEG-TS's 90 kHz clock: the project's
// JSON reader keeps quoted decimals such as "pts_time" only to float precision (a quarter of a
// millisecond at an hour), too coarse to tell one picture's time from another's neighbour.
inline double ptsSeconds(const SwJsonObject& packet) {
  return static_cast<double>(packet["pts"].toInteger()) / 90000.0;
}

inline Probed probeSegment(const std::filesystem::path& file) {
  Probed out;
  const SwJsonObject all =
      ffprobeJson("-show_streams -show_entries packet=codec_type,pts", file.string(), out.error);
  for (const SwJsonValue& stream : all["streams"].toArray()) {
    const SwJsonObject s = stream.toObject();
    out.streams.push_back(s["codec_type"].toString() + ":" + s["codec_name"].toString());
  }
  for (const SwJsonValue& packet : all["packets"].toArray()) {
    const SwJsonObject p = packet.toObject();
    const std::string type = p["codec_type"].toString();
    if (type == "video") {
      out.videoPackets += 1;
      out.videoPts.push_back(ptsSeconds(p));
    } else if (type == "audio") {
      out.audioPts.push_back(ptsSeconds(p));
    }
  }
  const SwJsonObject data =
      ffprobeJson("-select_streams d -show_packets -show_data", file.string(), out.error);
  for (const SwJsonValue& packet : data["packets"].toArray()) {
    const SwJsonObject p = packet.toObject();
    out.klvPts.push_back(ptsSeconds(p));
    out.klv.push_back(hexDumpBytes(p["data"].toString()));
  }
  return out;
}

inline bool hasStream(const Probed& probed, const std::string& stream) {
  return std::find(probed.streams.begin(), probed.streams.end(), stream) != probed.streams.end();
}

}  // namespace recorder_test
