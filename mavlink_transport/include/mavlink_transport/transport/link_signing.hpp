// MAVLink 2 signing of one link: the secret key, the link id the payload signs with, its own
// timestamp and the newest timestamp of every (system, component, link id) stream it accepted.
// Thread-safe: the receive thread checks, the send thread signs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "mavlink/mavlink_codec.h"

namespace mavlink_transport::transport {

using SigningKey = std::array<uint8_t, 32>;
// Signing time now: 10 us units since 2015-01-01 00:00 UTC.
using SigningClock = std::function<uint64_t()>;
uint64_t signingTimeNow();

class LinkSigning {
 public:
  enum class Verdict { Good, Unsigned, BadSignature, Replayed, TooOld };
  // Streams remembered at most; beyond it the one heard longest ago is forgotten (it can come
  // back only with a timestamp within a minute of the newest, so old frames stay refused).
  static constexpr size_t kMaxStreams = 256;
  // A frame more than this far behind the newest accepted timestamp is refused (one minute).
  static constexpr uint64_t kMaxLag = 60ULL * 100000ULL;

  LinkSigning(const SigningKey& key, uint8_t linkId, SigningClock clock = {});
  ~LinkSigning();

  // Judges a received frame; a good one advances its stream.
  Verdict check(const mavlink_message_t& frame);
  // Signs a frame to send with a timestamp above every one used or accepted before. False for a
  // frame that cannot be signed (MAVLink 1, unknown id): it must not be sent.
  bool sign(mavlink_message_t& frame);
  // A new key (an authenticated SETUP_SIGNING): streams start again; the local timestamp never
  // goes back.
  void replaceKey(const SigningKey& key, uint64_t initialTimestamp);
  uint8_t linkId() const { return link_id_; }

 private:
  mutable std::mutex mutex_;
  SigningKey key_;
  const uint8_t link_id_;
  SigningClock clock_;
  uint64_t timestamp_ = 0;        // last one signed with
  uint64_t newest_received_ = 0;  // newest timestamp of an accepted frame
  std::unordered_map<uint32_t, uint64_t> streams_;
};

const char* verdictText(LinkSigning::Verdict verdict);

// The key file holds the key as 64 hexadecimal digits (surrounding blanks allowed). It must be a
// regular file that only its owner can read or write: a key readable by others is refused.
bool loadSigningKey(const std::string& path, SigningKey& key, std::string& error);
// Replaces the file atomically (same folder, owner read/write only).
bool storeSigningKey(const std::string& path, const SigningKey& key, std::string& error);

}  // namespace mavlink_transport::transport
