// A MAVLink ground station on 127.0.0.1:14550, where the deployed link sends, speaking to the
// payload's link on 127.0.0.1:14555: the whole-system test's and the benchmark's peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

#include "mavlink/mavlink.h"

namespace system_test {

// The codec has messages, not the enumerations: the few values used here.
constexpr uint16_t kCmdGimbalManagerPitchYaw = 1000;
constexpr uint16_t kCmdGimbalManagerConfigure = 1001;
constexpr int kResultAccepted = 0;

class GroundStation {
 public:
  static constexpr uint8_t kSystem = 255;
  static constexpr uint8_t kComponent = 190;

  // `receiveSlice`: how long one read waits, so that a caller's loop comes round that often.
  explicit GroundStation(std::chrono::milliseconds receiveSlice = std::chrono::milliseconds(50)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(14550);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(receiveSlice).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    payload_.sin_family = AF_INET;
    payload_.sin_port = htons(14555);
    payload_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~GroundStation() { ::close(fd_); }
  GroundStation(const GroundStation&) = delete;
  GroundStation& operator=(const GroundStation&) = delete;
  bool bound() const { return bound_; }

  // Reads frames until `accept` takes one or the time is up; frames read are all handed over.
  bool receive(const std::function<bool(const mavlink_message_t&)>& accept,
               std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    uint8_t buffer[2048];
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      for (ssize_t i = 0; i < n; ++i) {
        mavlink_message_t msg{};
        if (mavlink_parse_char(&channel_, buffer[i], &msg, nullptr) == MAVLINK_FRAMING_OK &&
            accept(msg)) {
          return true;
        }
      }
    }
    return false;
  }

  void send(const mavlink_message_t& msg) {
    uint8_t out[MAVLINK_MAX_PACKET_LEN];
    const uint16_t len = mavlink_msg_to_send_buffer(out, &msg);
    ::sendto(fd_, out, len, 0, reinterpret_cast<const sockaddr*>(&payload_), sizeof payload_);
  }

  // A ground station's heartbeat (no autopilot).
  void heartbeat() {
    mavlink_heartbeat_t hb{};
    hb.type = 6;       // a ground station
    hb.autopilot = 8;  // no autopilot
    mavlink_message_t msg{};
    mavlink_msg_heartbeat_encode(kSystem, kComponent, sequence_++, &msg, &hb);
    send(msg);
  }

  void commandLong(uint8_t targetComponent, uint16_t command, std::array<float, 7> p) {
    mavlink_command_long_t c{};
    c.target_system = 1;
    c.target_component = targetComponent;
    c.command = command;
    c.param1 = p[0];
    c.param2 = p[1];
    c.param3 = p[2];
    c.param4 = p[3];
    c.param5 = p[4];
    c.param6 = p[5];
    c.param7 = p[6];
    mavlink_message_t msg{};
    mavlink_msg_command_long_encode(kSystem, kComponent, sequence_++, &msg, &c);
    send(msg);
  }

  // Sends the command (again every second while unanswered) until its ACK; the result or -1.
  int command(uint8_t targetComponent, uint16_t command, std::array<float, 7> p,
              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      commandLong(targetComponent, command, p);
      int result = -1;
      receive(
          [&](const mavlink_message_t& m) {
            if (m.msgid != MAVLINK_MSG_ID_COMMAND_ACK) return false;
            mavlink_command_ack_t ack{};
            mavlink_msg_command_ack_decode(&m, &ack);
            if (ack.command != command) return false;
            result = ack.result;
            return true;
          },
          std::chrono::seconds(1));
      if (result >= 0) return result;
    }
    return -1;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  sockaddr_in payload_{};
  mavlink_channel_t channel_{};
  uint8_t sequence_ = 0;
};

}  // namespace system_test
