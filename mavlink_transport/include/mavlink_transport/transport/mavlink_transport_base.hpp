// Medium-independent half of every link: threads, bounded send queue, framing, statistics,
// logging and the accounting of failed connection attempts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "mavlink_transport/mavlink_transport.hpp"
#include "mavlink_transport/transport/link_signing.hpp"

namespace mavlink_transport::transport {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
// Source of steady time; tests inject one to drive back-off and expiry without sleeping.
using ClockFunction = std::function<TimePoint()>;

// Passes at most once per 3 s; a gate that never passed passes at once.
class LogGate {
 public:
  bool pass(TimePoint now);

 private:
  TimePoint last_{};
  bool passed_ = false;
};

class MavlinkTransportBase : public MavlinkTransport {
 public:
  static constexpr size_t kMaxQueuedFrames = 500;
  static constexpr size_t kReceiveBufferSize = 2048;

  MavlinkTransportBase(const TransportConfig& config, LogCallback log);
  ~MavlinkTransportBase() override;

  void start() override;
  void stop() override;
  void send(const mavlink_message_t& frame) override;
  void setCallback(FrameCallback callback) override;
  void setConnectionTimeoutCallback(ConnectionTimeoutCallback callback) override;
  const TransportConfig& config() const override { return config_; }
  void setAcceptedSystems(const std::vector<uint8_t>& systems) override;
  // Call while the link is stopped.
  void setWarningCallback(LogCallback callback) override { warn_ = std::move(callback); }

  // Good frames received since construction.
  uint64_t receivedFrameCount() const { return good_frames_.load(std::memory_order_relaxed); }
  // Good frames dropped because signing is on and their signature failed the check.
  uint64_t refusedFrameCount() const { return refused_frames_.load(std::memory_order_relaxed); }
  // Both must be called while the link is stopped.
  void setClock(ClockFunction clock) { clock_ = std::move(clock); }
  void setStatisticsInterval(std::chrono::milliseconds interval) { stats_interval_ = interval; }

 protected:
  virtual void openTransport() = 0;
  virtual void closeTransport() = 0;
  virtual ssize_t receiveData(uint8_t* buffer, size_t size) = 0;
  virtual ssize_t sendData(const uint8_t* data, size_t size) = 0;
  virtual std::string txTargetsSummaryForLog() const;
  // Called on the receive thread for each good frame, before it is delivered, with the frame's
  // bytes all taken from the latest receiveData. `trusted`: it comes from an accepted system
  // and, with signing on, bears a good signature (with signing on, no other frame is accepted).
  virtual void frameAccepted(const mavlink_message_t& /*frame*/, bool /*trusted*/) {}
  // True when each receiveData returns one datagram: frames are then parsed within a datagram
  // only, from a fresh state (over UDP a MAVLink frame never spans two datagrams).
  virtual bool datagramLink() const { return false; }
  // Which of the link's byte streams the latest receiveData read (a TCP server reads one per
  // client): each stream is parsed on its own, so one client's bytes never run into another's.
  virtual uint64_t receivedFrom() const { return 0; }

  void log(const std::string& line) const;
  void warn(const std::string& line) const;
  // log() for a link's repeated connection and I/O failures: one line per 3 s at most, all of
  // them through one gate, so a peer that fails on every call cannot flood the log.
  void gatedLog(const std::string& line);
  void noteConnectionFailure(const std::string& reason);
  void markConnectionSuccess();
  int64_t retryInterval() const;
  void emitConnectionTimeout(const std::string& message);
  TimePoint now() const { return clock_ ? clock_() : SteadyClock::now(); }
  bool running() const { return running_.load(); }

 private:
  void receiveLoop();
  void sendLoop();
  void statisticsLoop();
  // The frame goes on to the link's user; false when signing refuses it or it was a key change.
  bool admit(const mavlink_message_t& frame, bool& trusted);
  void handleSetupSigning(const mavlink_message_t& frame, bool trusted);
  bool acceptedSystem(uint8_t system) const;

  const TransportConfig config_;
  LogCallback log_;
  LogCallback warn_;
  ClockFunction clock_;
  std::chrono::milliseconds stats_interval_{10000};

  std::mutex callback_mutex_;
  FrameCallback callback_;
  std::mutex timeout_mutex_;
  ConnectionTimeoutCallback timeout_callback_;

  std::mutex failure_mutex_;
  TimePoint first_failure_{};
  bool failure_window_open_ = false;
  bool timeout_emitted_ = false;

  std::atomic<bool> running_{false};
  std::thread receive_thread_;
  std::thread send_thread_;
  std::thread stats_thread_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<mavlink_message_t> queue_;
  LogGate queue_full_gate_;

  std::mutex stats_mutex_;
  std::condition_variable stats_cv_;

  std::atomic<uint64_t> good_frames_{0};
  LogGate send_failure_gate_;

  std::mutex gated_log_mutex_;
  LogGate gated_log_gate_;

  mutable std::mutex accepted_mutex_;
  std::unordered_set<uint8_t> accepted_systems_;
  // Present while running with a key; created by start, before the threads.
  std::unique_ptr<LinkSigning> signing_;
  std::atomic<uint64_t> refused_frames_{0};
  // System id of the frames this end sends (-1 before the first): what SETUP_SIGNING must target.
  std::atomic<int> own_system_{-1};
  LogGate refused_gate_;
  LogGate unsigned_send_gate_;
  LogGate setup_signing_gate_;
};

}  // namespace mavlink_transport::transport
