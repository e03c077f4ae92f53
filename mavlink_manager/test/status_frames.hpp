// Status frames as a ground station decodes them: frames written to a file as they go on the
// wire, decoded by node-mavlink (tools/mavlink_peer/decode_frames.js), one text line per frame.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mavlink/mavlink.h"
#include "private_netns.hpp"

namespace mavlink_manager_test {

inline std::string peerDirectory() {
  const char* source = std::getenv("PAYLOAD_SOURCE_DIR");
  return source ? std::string(source) + "/tools/mavlink_peer" : std::string();
}

inline bool peerInstalled() {
  return !peerDirectory().empty() &&
         std::filesystem::exists(peerDirectory() + "/node_modules/node-mavlink/package.json") &&
         mavlink_test_netns::runQuiet({"node", "--version"}) == 0;
}

inline std::vector<uint8_t> wireBytes(const mavlink_message_t& frame) {
  std::vector<uint8_t> out(MAVLINK_MAX_PACKET_LEN);
  out.resize(mavlink_msg_to_send_buffer(out.data(), &frame));
  return out;
}

// One line per frame ("ID@COMPONENT len=N field=value ...") and a last line with the counts;
// empty when the decoder could not run.
inline std::vector<std::string> decodeWithPeer(const std::vector<mavlink_message_t>& frames) {
  char dir[] = "/tmp/status_framesXXXXXX";
  if (!::mkdtemp(dir)) {
    return {};
  }
  const std::string input = std::string(dir) + "/frames.bin";
  const std::string output = std::string(dir) + "/decoded.txt";
  {
    std::ofstream file(input, std::ios::binary);
    for (const auto& frame : frames) {
      const auto bytes = wireBytes(frame);
      file.write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
    }
  }
  std::vector<std::string> lines;
  if (mavlink_test_netns::runWithOutput({"node", peerDirectory() + "/decode_frames.js", input},
                                        output, std::chrono::seconds(60)) == 0) {
    std::ifstream file(output);
    for (std::string line; std::getline(file, line);) {
      lines.push_back(line);
    }
  }
  std::filesystem::remove_all(dir);
  return lines;
}

// The value text of `field` in a decoded line ("" when absent).
inline std::string fieldOf(const std::string& line, const std::string& field) {
  const std::string key = " " + field + "=";
  const auto at = line.find(key);
  if (at == std::string::npos) {
    return "";
  }
  const auto start = at + key.size();
  // Quoted texts may hold spaces.
  if (line[start] == '"') {
    size_t end = start + 1;
    while (end < line.size() && !(line[end] == '"' && line[end - 1] != '\\')) {
      ++end;
    }
    return line.substr(start, end + 1 - start);
  }
  const auto end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace mavlink_manager_test
