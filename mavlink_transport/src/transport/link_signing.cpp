/*
 * Signs outgoing MAVLink 2 frames, checks the signatures of incoming ones, and reads and writes
 * the key file. One mutex guards the key, the table of last timestamps per stream and the newest
 * timestamps sent and received, so check, sign and replaceKey may run on different threads. A
 * timestamp enters that state only after its signature has matched, or after signing has
 * succeeded.
 */
#include "mavlink_transport/transport/link_signing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "mavlink/mavlink_signing.h"

namespace mavlink_transport::transport {

namespace {
// 2015-01-01 00:00:00 UTC in Unix seconds.
constexpr int64_t kSigningEpoch = 1420070400;

// Packs system, component and link id into one number, since each such triple has its own
// timestamp sequence. System 1, component 2, link 3 gives 0x010203.
uint32_t streamOf(const mavlink_message_t& frame) {
  return (static_cast<uint32_t>(frame.sysid) << 16) | (static_cast<uint32_t>(frame.compid) << 8) |
         mavlink_signature_link_id(&frame);
}

void wipe(void* data, size_t size) {
  // Writes through a volatile pointer, because the compiler may drop plain stores to memory that
  // is not read again.
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  while (size--) {
    *p++ = 0;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

uint64_t signingTimeNow() {
  const auto since =
      std::chrono::system_clock::now().time_since_epoch() - std::chrono::seconds(kSigningEpoch);
  // MAVLink signing counts time in units of 10 microseconds, so one second is 100000 units. A
  // clock set before 2015 gives a negative count, which is returned as 0.
  const int64_t units = std::chrono::duration_cast<std::chrono::microseconds>(since).count() / 10;
  return units > 0 ? static_cast<uint64_t>(units) : 0;
}

LinkSigning::LinkSigning(const SigningKey& key, uint8_t linkId, SigningClock clock)
    : key_(key),
      link_id_(linkId),
      clock_(clock ? std::move(clock) : SigningClock(signingTimeNow)) {}

LinkSigning::~LinkSigning() {
  wipe(key_.data(), key_.size());
}

// The order of the tests matters: the timestamp is trusted only once the signature matches, and
// the stream table changes only for a frame that passes every test.
LinkSigning::Verdict LinkSigning::check(const mavlink_message_t& frame) {
  if (frame.magic == MAVLINK_STX_MAVLINK1 || (frame.incompat_flags & MAVLINK_IFLAG_SIGNED) == 0) {
    return Verdict::Unsigned;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!mavlink_signature_matches(&frame, key_.data())) {
    return Verdict::BadSignature;
  }
  const uint64_t t = mavlink_signature_timestamp(&frame);
  const uint32_t stream = streamOf(frame);
  const auto it = streams_.find(stream);
  // An equal timestamp is refused as well, so the same signed frame is accepted only once while
  // its stream is in the table.
  if (it != streams_.end() && t <= it->second) {
    return Verdict::Replayed;
  }
  // The lag is added on the left because the values are unsigned: newest_received_ - kMaxLag would
  // wrap round while newest_received_ is still small. This test also covers streams seen for the
  // first time.
  if (t + kMaxLag < newest_received_) {
    return Verdict::TooOld;
  }
  if (it != streams_.end()) {
    it->second = t;
  } else {
    // A full table gives up the stream with the oldest timestamp, which bounds its memory.
    if (streams_.size() >= kMaxStreams) {
      streams_.erase(
          std::min_element(streams_.begin(), streams_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    streams_.emplace(stream, t);
  }
  newest_received_ = std::max(newest_received_, t);
  return Verdict::Good;
}

bool LinkSigning::sign(mavlink_message_t& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes the largest of three values so that timestamps rise strictly even when the clock stands
  // still or jumps back. With 100 last sent, 250 newest received and a clock at 180, the frame
  // gets 251.
  const uint64_t t = std::max({timestamp_ + 1, newest_received_ + 1, clock_()});
  if (!mavlink_sign_message(&frame, key_.data(), link_id_, t)) {
    return false;
  }
  // Stored only after success, so a frame that could not be signed uses up no timestamp.
  timestamp_ = t;
  return true;
}

// The remembered streams belong to the old key and are dropped. The send timestamp can only move
// forward, whatever initialTimestamp says.
void LinkSigning::replaceKey(const SigningKey& key, uint64_t initialTimestamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_ = key;
  streams_.clear();
  timestamp_ = std::max(timestamp_, initialTimestamp);
}

const char* verdictText(LinkSigning::Verdict verdict) {
  switch (verdict) {
    case LinkSigning::Verdict::Good:
      return "good";
    case LinkSigning::Verdict::Unsigned:
      return "unsigned";
    case LinkSigning::Verdict::BadSignature:
      return "bad signature";
    case LinkSigning::Verdict::Replayed:
      return "replayed (timestamp not after the stream's last)";
    case LinkSigning::Verdict::TooOld:
      return "timestamp more than a minute behind the newest";
  }
  return "?";
}

// Writes key only on success; on failure it sets error and returns false. The checks use fstat on
// the open descriptor, so they apply to the very file that is read. O_NOFOLLOW refuses a path
// whose last part is a symbolic link.
bool loadSigningKey(const std::string& path, SigningKey& key, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "not a regular file";
    return false;
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    error = "readable or writable by others than its owner (chmod 600 it)";
    return false;
  }
  char text[256];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t begin = 0;
  // A failed read and one that fills the whole buffer both count as empty text, so an overlong
  // file fails the length test below instead of being cut short.
  size_t end = n > 0 && n < static_cast<ssize_t>(sizeof text) ? static_cast<size_t>(n) : 0;
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  bool ok = end - begin == 2 * key.size();
  SigningKey parsed{};
  for (size_t i = 0; ok && i < end - begin; ++i) {
    const int v = hexValue(text[begin + i]);
    ok = v >= 0;
    // Each digit shifts the previous one up by four bits: "a5" gives 0x0a, then 0xa5.
    parsed[i / 2] = static_cast<uint8_t>((parsed[i / 2] << 4) | (v & 0x0F));
  }
  wipe(text, sizeof text);
  if (!ok) {
    wipe(parsed.data(), parsed.size());
    error = "expected 64 hexadecimal digits (a 32-byte key)";
    return false;
  }
  if (std::all_of(parsed.begin(), parsed.end(), [](uint8_t b) { return b == 0; })) {
    error = "the all-zero key is no key";
    return false;
  }
  key = parsed;
  wipe(parsed.data(), parsed.size());
  return true;
}

// Writes a temporary file beside the target and renames it over the path, so a failure before the
// rename leaves the old key file as it was.
bool storeSigningKey(const std::string& path, const SigningKey& key, std::string& error) {
  static const char kHex[] = "0123456789abcdef";
  // Holds 64 digits and a newline without a terminating zero, so it must be written by size.
  // loadSigningKey trims the newline again.
  char text[65];
  for (size_t i = 0; i < key.size(); ++i) {
    text[2 * i] = kHex[key[i] >> 4];
    text[2 * i + 1] = kHex[key[i] & 0x0F];
  }
  text[64] = '\n';
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  // O_EXCL makes sure the file is newly created, and mode 0600 meets the owner-only rule that
  // loadSigningKey enforces.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    wipe(text, sizeof text);
    error = std::string("cannot create ") + temporary + ": " + std::strerror(errno);
    return false;
  }
  // The data is flushed before the rename, so the final name does not come to stand for contents
  // that are not yet on disk.
  const bool written =
      ::write(fd, text, sizeof text) == static_cast<ssize_t>(sizeof text) && ::fsync(fd) == 0;
  wipe(text, sizeof text);
  // Kept because close may overwrite errno before the message is built.
  const int saved = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = std::string("cannot write ") + path + ": " + std::strerror(written ? errno : saved);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace mavlink_transport::transport
