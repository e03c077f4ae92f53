/*
 * Runs a MAVLink link on three threads, while derived transports supply opening, closing and the
 * raw reading and writing of bytes. Received bytes pass through one FrameScanner per source, then
 * through admit, and the frames that remain reach the callback. Outgoing frames wait in a bounded
 * queue until the send thread signs and writes them. The running_ flag ends all three loops, and
 * signing_ is created before the threads start and released after they are joined, so they use it
 * without a lock of its own.
 */
#include "mavlink_transport/transport/mavlink_transport_base.hpp"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "mavlink/mavlink.h"
#include "mavlink_transport/transport/frame_scanner.hpp"
#include "mavlink_transport/transport/utils.hpp"

namespace mavlink_transport::transport {

// The first call passes, and later ones only when at least three seconds have gone by since the
// last that passed. After a pass at 0 s, a call at 2 s is held back and one at 3 s passes. Refused
// calls do not move last_, so a steady stream of them still gets a line through.
bool LogGate::pass(TimePoint now) {
  if (passed_ && now - last_ <= std::chrono::nanoseconds(2999999999)) {
    return false;
  }
  passed_ = true;
  last_ = now;
  return true;
}

MavlinkTransportBase::MavlinkTransportBase(const TransportConfig& config, LogCallback log)
    : config_(config), log_(std::move(log)) {
  setAcceptedSystems(config.accepted_source_systems);
}

// Replaces the whole set under its lock, so it may be called while the receive thread is asking
// acceptedSystem.
void MavlinkTransportBase::setAcceptedSystems(const std::vector<uint8_t>& systems) {
  std::lock_guard<std::mutex> lock(accepted_mutex_);
  accepted_systems_ = std::unordered_set<uint8_t>(systems.begin(), systems.end());
}

bool MavlinkTransportBase::acceptedSystem(uint8_t system) const {
  std::lock_guard<std::mutex> lock(accepted_mutex_);
  // An empty set accepts every system.
  return accepted_systems_.empty() || accepted_systems_.count(system) != 0;
}

MavlinkTransportBase::~MavlinkTransportBase() {
  // Concrete transports stop in their own destructors, while their slots still exist.
  if (receive_thread_.joinable() || send_thread_.joinable() || stats_thread_.joinable()) {
    // A thread still running here would call into a derived object that is already gone, so the
    // program ends at once.
    std::terminate();
  }
}

// Loads the key first, then opens the transport, then starts the threads. If either of the first
// two steps throws, running_ is still false and no thread exists, so start can be tried again.
void MavlinkTransportBase::start() {
  if (running_.load()) {
    log("Transport already running");
    return;
  }
  if (!config_.signing_key_file.empty()) {
    SigningKey key{};
    std::string error;
    if (!loadSigningKey(config_.signing_key_file, key, error)) {
      // Never a fallback to an unsigned link: the key was asked for.
      const std::string line =
          "MAVLink signing key file '" + config_.signing_key_file + "' refused: " + error;
      warn(line);
      throw std::runtime_error(line);
    }
    signing_ = std::make_unique<LinkSigning>(key, config_.signing_link_id);
    key.fill(0);
    log("MAVLink signing on (link id " + std::to_string(config_.signing_link_id) +
        "): only frames signed with the key are received");
  }
  try {
    openTransport();
  } catch (...) {
    // Undoes the signing set-up, so a failed start leaves no key holder behind.
    signing_.reset();
    throw;
  }
  // Must come before the threads are created, since each loop tests the flag and would return at
  // once.
  running_.store(true);
  // Linux limits a thread name to 15 characters; a longer one is not set at all.
  const auto named = [this](const char* name, void (MavlinkTransportBase::*loop)()) {
    return std::thread([this, name, loop] {
      pthread_setname_np(pthread_self(), name);
      (this->*loop)();
    });
  };
  receive_thread_ = named("mavlink-rx", &MavlinkTransportBase::receiveLoop);
  send_thread_ = named("mavlink-tx", &MavlinkTransportBase::sendLoop);
  stats_thread_ = named("mavlink-stats", &MavlinkTransportBase::statisticsLoop);
  log("MavlinkTransport started");
}

// Safe to repeat: when nothing is running it only closes the transport. Otherwise the threads are
// joined before the transport closes and signing_ is released, because the loops use both. The
// join of the receive thread lasts until its current receiveData call returns.
void MavlinkTransportBase::stop() {
  if (!running_.load()) {
    closeTransport();
    return;
  }
  // Each mutex is taken and released between clearing the flag and notifying. A thread that has
  // just found running_ true is then already waiting when the notification arrives; without this
  // it could miss the wake-up, and the send thread might sleep forever.
  running_.store(false);
  { std::lock_guard<std::mutex> lock(queue_mutex_); }
  queue_cv_.notify_all();
  { std::lock_guard<std::mutex> lock(stats_mutex_); }
  stats_cv_.notify_all();
  for (std::thread* t : {&receive_thread_, &send_thread_, &stats_thread_}) {
    if (t->joinable()) {
      t->join();
    }
  }
  closeTransport();
  signing_.reset();
  std::lock_guard<std::mutex> lock(queue_mutex_);
  // Frames still queued are discarded, so a later start does not send stale ones.
  queue_.clear();
}

// Only queues the frame; signing and writing happen on the send thread. Frames offered while the
// link is not running are dropped without a message.
void MavlinkTransportBase::send(const mavlink_message_t& frame) {
  if (!running_.load()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // A full queue gives up its oldest frame for the new one, so the caller never waits and the
    // newest data survives.
    if (queue_.size() >= kMaxQueuedFrames) {
      queue_.pop_front();
      if (queue_full_gate_.pass(now())) {
        log("Send queue full, dropping oldest MAVLink message");
      }
    }
    queue_.push_back(frame);
  }
  queue_cv_.notify_one();
}

// The receive thread holds the same mutex while it runs the callback. Once this returns, the
// previous callback is no longer running and will not be called again; calling it from inside the
// callback would deadlock.
void MavlinkTransportBase::setCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  callback_ = std::move(callback);
}

void MavlinkTransportBase::setConnectionTimeoutCallback(ConnectionTimeoutCallback callback) {
  std::lock_guard<std::mutex> lock(timeout_mutex_);
  timeout_callback_ = std::move(callback);
}

std::string MavlinkTransportBase::txTargetsSummaryForLog() const {
  const std::string remote = utils::trimAscii(config_.remote_address);
  return remote.empty() ? "<none>" : remote;
}

void MavlinkTransportBase::log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    std::cout << "[MavlinkTransport] " << line << std::endl;
  }
}

void MavlinkTransportBase::gatedLog(const std::string& line) {
  // The gate is asked under its mutex, but the line is logged after the lock is released, so a
  // slow log callback does not hold up other threads here.
  bool pass;
  {
    std::lock_guard<std::mutex> lock(gated_log_mutex_);
    pass = gated_log_gate_.pass(now());
  }
  if (pass) {
    log(line);
  }
}

void MavlinkTransportBase::warn(const std::string& line) const {
  if (warn_) {
    warn_(line);
  } else {
    log(line);
  }
}

// The first failure opens a window, and the first failure at or past the limit reports it once.
// With a limit of 2 minutes and failures at 0, 60 and 120 seconds, the third one reports. No timer
// runs, so without further failures nothing is reported. A limit of zero turns this off.
void MavlinkTransportBase::noteConnectionFailure(const std::string& reason) {
  if (config_.no_connection_timeout_min <= 0) {
    return;
  }
  std::string message;
  {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    const TimePoint t = now();
    if (!failure_window_open_) {
      failure_window_open_ = true;
      first_failure_ = t;
    }
    const auto limit = std::chrono::seconds(config_.no_connection_timeout_min * 60);
    if (!timeout_emitted_ && t - first_failure_ >= limit) {
      timeout_emitted_ = true;
      message = reason + "; no successful connection for " +
                std::to_string(config_.no_connection_timeout_min * 60) + " seconds";
    }
  }
  // Reported after failure_mutex_ is released, so the callback may itself call
  // markConnectionSuccess.
  if (!message.empty()) {
    emitConnectionTimeout(message);
  }
}

// Closes the window and arms the report again, so the next failure starts a fresh count.
void MavlinkTransportBase::markConnectionSuccess() {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  failure_window_open_ = false;
  first_failure_ = TimePoint{};
  timeout_emitted_ = false;
}

// At least 1 ms, so a retry loop that waits this long does not spin on a zero or negative setting.
int64_t MavlinkTransportBase::retryInterval() const {
  return config_.retry_interval_ms > 0 ? config_.retry_interval_ms : 1;
}

void MavlinkTransportBase::emitConnectionTimeout(const std::string& message) {
  log(message);
  ConnectionTimeoutCallback callback;
  {
    std::lock_guard<std::mutex> lock(timeout_mutex_);
    // Copied under the lock and called without it, so the callback may replace itself through
    // setConnectionTimeoutCallback.
    callback = timeout_callback_;
  }
  if (callback) {
    callback(message);
  }
}

void MavlinkTransportBase::receiveLoop() {
  // A frame cut off by a previous stop is never completed: each run starts from idle. One scanner
  // per byte stream, the least recently used given up beyond a bound (its partial frame is lost).
  constexpr size_t kMaxStreams = 32;
  std::deque<std::pair<uint64_t, std::unique_ptr<FrameScanner>>> scanners;
  // Keeps the scanners in order of use, the latest first. Looking up C in A, B, C rotates the list
  // to C, A, B, so the last entry is always the one to give up when a 33rd source appears.
  const auto scannerOf = [&scanners](uint64_t source) -> FrameScanner& {
    for (auto it = scanners.begin(); it != scanners.end(); ++it) {
      if (it->first == source) {
        if (it != scanners.begin()) {
          std::rotate(scanners.begin(), it, it + 1);
        }
        return *scanners.front().second;
      }
    }
    if (scanners.size() >= kMaxStreams) {
      scanners.pop_back();
    }
    scanners.emplace_front(source, std::make_unique<FrameScanner>());
    return *scanners.front().second;
  };
  // Runs on the receive thread for each complete frame. Only admitted frames are counted, and
  // frameAccepted runs before the user's callback.
  const FrameScanner::Deliver deliver = [this](const mavlink_message_t& frame) {
    bool trusted = false;
    if (!admit(frame, trusted)) {
      return;
    }
    good_frames_.fetch_add(1, std::memory_order_relaxed);
    frameAccepted(frame, trusted);
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (callback_) {
      callback_(frame);
    }
  };
  const bool datagrams = datagramLink();
  uint8_t buffer[kReceiveBufferSize];
  while (running_.load()) {
    const ssize_t n = receiveData(buffer, sizeof buffer);
    // Nothing received or an error: go round again, which also rechecks running_.
    if (n <= 0) {
      continue;
    }
    const size_t count =
        static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer;
    // receivedFrom is asked after receiveData, so that the bytes go to the scanner of the source
    // they came from and partial frames of different senders do not mix.
    FrameScanner& scanner = scannerOf(receivedFrom());
    scanner.feed(buffer, count, deliver);
    // On a datagram link a frame does not continue in the next datagram, so the scanner looks for
    // frames in what is left over and then starts afresh.
    if (datagrams) {
      scanner.endDatagram(deliver);
    }
  }
}

// Returns whether the frame may go on. With signing on, every verdict but Good refuses it. A
// system outside the accepted set is not refused here: its frame goes on with trusted set to
// false.
bool MavlinkTransportBase::admit(const mavlink_message_t& frame, bool& trusted) {
  if (signing_) {
    const LinkSigning::Verdict verdict = signing_->check(frame);
    if (verdict != LinkSigning::Verdict::Good) {
      // fetch_add returns the old value, hence the 1 added to include this frame. The count also
      // covers refusals that the gate keeps out of the log.
      const uint64_t refused = refused_frames_.fetch_add(1, std::memory_order_relaxed) + 1;
      if (refused_gate_.pass(now())) {
        warn("MAVLink frame " + std::to_string(frame.msgid) + " from system " +
             std::to_string(frame.sysid) + " refused: " + verdictText(verdict) + " (" +
             std::to_string(refused) + " refused in all)");
      }
      return false;
    }
  }
  trusted = acceptedSystem(frame.sysid);
  if (frame.msgid == MAVLINK_MSG_ID_SETUP_SIGNING) {
    // Never passed on: it carries a secret key.
    handleSetupSigning(frame, trusted);
    return false;
  }
  return true;
}

// Runs on the receive thread after the signature check. The conditions are tried in order and the
// first that fails names the refusal; storing the key comes last, so a refused request does not
// touch the key file.
void MavlinkTransportBase::handleSetupSigning(const mavlink_message_t& frame, bool trusted) {
  mavlink_setup_signing_t setup{};
  mavlink_msg_setup_signing_decode(&frame, &setup);
  SigningKey key{};
  std::copy(std::begin(setup.secret_key), std::end(setup.secret_key), key.begin());
  std::fill(std::begin(setup.secret_key), std::end(setup.secret_key), 0);
  const std::string from = "SETUP_SIGNING from system " + std::to_string(frame.sysid);
  std::string refusal;
  std::string error;
  if (!signing_) {
    // An unauthenticated link cannot be handed a key: whoever sent first would own the link.
    refusal = "refused: signing is off on this link (the key is set in signing_key_file)";
  } else if (!trusted) {
    refusal = "refused: system not accepted";
  } else if (setup.target_system != own_system_.load(std::memory_order_relaxed)) {
    refusal = "ignored: addressed to system " + std::to_string(setup.target_system);
  } else if (std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; })) {
    refusal = "refused: signing is turned off in the settings, not over the link";
  } else if (!storeSigningKey(config_.signing_key_file, key, error)) {
    refusal = "refused: " + error;
  } else {
    // Reached only once the file has been written, so a storage failure leaves the old key in use
    // and the file and the running link stay in step.
    signing_->replaceKey(key, setup.initial_timestamp);
  }
  key.fill(0);
  if (!refusal.empty()) {
    // Past the first check only a holder of the key gets here: those lines are never held back.
    if (signing_ || setup_signing_gate_.pass(now())) {
      warn(from + " " + refusal);
    }
    return;
  }
  warn(from + ": signing key replaced and stored in " + config_.signing_key_file);
}

void MavlinkTransportBase::sendLoop() {
  uint8_t wire[MAVLINK_MAX_PACKET_LEN];
  while (true) {
    mavlink_message_t frame;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return !queue_.empty() || !running_.load(); });
      // Stopping takes priority over frames still in the queue.
      if (!running_.load()) {
        return;
      }
      // Copied out so that the lock is free while the frame is signed and written, and send does
      // not have to wait for the link.
      frame = queue_.front();
      queue_.pop_front();
    }
    own_system_.store(frame.sysid, std::memory_order_relaxed);
    // Signing happens here and not in send, so timestamps rise in the order in which frames leave.
    // A frame that cannot be signed is dropped, never sent unsigned.
    if (signing_ && !signing_->sign(frame)) {
      if (unsigned_send_gate_.pass(now())) {
        warn("MAVLink message " + std::to_string(frame.msgid) +
             " not sent: signing is on and it cannot be signed");
      }
      continue;
    }
    const uint16_t n = mavlink_msg_to_send_buffer(wire, &frame);
    if (sendData(wire, n) < 0 && send_failure_gate_.pass(now())) {
      log("Failed to send MAVLink message");
    }
  }
}

// Logs how many frames were admitted since the last report. With totals of 120 and then 150 it
// prints rx_msgs=30 (total=150).
void MavlinkTransportBase::statisticsLoop() {
  uint64_t previous = 0;
  std::unique_lock<std::mutex> lock(stats_mutex_);
  while (running_.load()) {
    const auto deadline = SteadyClock::now() + stats_interval_;
    // The deadline in the predicate makes a spurious wake-up continue the wait, while stop ends it
    // early.
    stats_cv_.wait_until(lock, deadline,
                         [&] { return !running_.load() || SteadyClock::now() >= deadline; });
    if (!running_.load()) {
      return;
    }
    const uint64_t total = good_frames_.load(std::memory_order_relaxed);
    // Released while logging, because stop needs this mutex; the loop condition is then tested
    // again with the lock held.
    lock.unlock();
    log("Transport stats (10s): tx_targets=" + txTargetsSummaryForLog() +
        ", rx_msgs=" + std::to_string(total - previous) + " (total=" + std::to_string(total) + ")");
    lock.lock();
    previous = total;
  }
}

}  // namespace mavlink_transport::transport
