// MAVLink 2 signatures over SHA-256 (libcrypto).
#include "mavlink/mavlink_signing.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace {

// Signs MAVLink 2 messages in place and checks the signature on received ones. Signer and checker
// both go through mavlink_signature_compute, so they hash the same byte sequence, and one helper
// lays out the header for the digest as well as for the CRC. In the signature block, byte 0 is the
// link id, bytes 1 to 6 the timestamp and the rest the shortened digest. Length, flags and
// checksum must be final before the digest is taken, because it covers them.
size_t headerBytes(const mavlink_message_t* msg, uint8_t* h) {
  const uint32_t id = msg->msgid;
  h[0] = msg->magic;
  h[1] = msg->len;
  h[2] = msg->incompat_flags;
  h[3] = msg->compat_flags;
  h[4] = msg->seq;
  h[5] = msg->sysid;
  h[6] = msg->compid;
  h[7] = static_cast<uint8_t>(id & 0xFF);
  h[8] = static_cast<uint8_t>((id >> 8) & 0xFF);
  h[9] = static_cast<uint8_t>((id >> 16) & 0xFF);
  return MAVLINK_NUM_HEADER_BYTES;
}

}  // namespace

void mavlink_signature_compute(const uint8_t key[MAVLINK_SIGNING_KEY_LEN],
                               const mavlink_message_t* msg, uint8_t link_id, uint64_t timestamp,
                               uint8_t out[MAVLINK_SIGNATURE_LEN]) {
  // One buffer and the one-shot digest: key, header, payload, checksum, link id, timestamp.
  uint8_t input[MAVLINK_SIGNING_KEY_LEN + MAVLINK_NUM_HEADER_BYTES + MAVLINK_MAX_PAYLOAD_LEN + 9];
  size_t n = 0;
  std::memcpy(input, key, MAVLINK_SIGNING_KEY_LEN);
  n += MAVLINK_SIGNING_KEY_LEN;
  n += headerBytes(msg, input + n);
  std::memcpy(input + n, _MAV_PAYLOAD(msg), msg->len);
  n += msg->len;
  input[n++] = static_cast<uint8_t>(msg->checksum & 0xFF);
  input[n++] = static_cast<uint8_t>(msg->checksum >> 8);
  input[n++] = link_id;
  // Six bytes, low byte first: 0x010203 becomes 03 02 01 00 00 00.
  for (int i = 0; i < 6; ++i) {
    input[n++] = static_cast<uint8_t>((timestamp >> (8 * i)) & 0xFF);
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(input, n, digest);
  std::memcpy(out, digest, MAVLINK_SIGNATURE_LEN);
  // The buffer starts with the key; unlike a plain memset before return, this call is not
  // optimised away.
  OPENSSL_cleanse(input, sizeof input);
  OPENSSL_cleanse(digest, sizeof digest);
}

bool mavlink_sign_message(mavlink_message_t* msg, const uint8_t key[MAVLINK_SIGNING_KEY_LEN],
                          uint8_t link_id, uint64_t timestamp) {
  if (msg->magic == MAVLINK_STX_MAVLINK1) {
    return false;
  }
  const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(msg->msgid);
  // The entry supplies the CRC extra, so an unknown id fails here, before the message is changed.
  if (entry == nullptr) {
    return false;
  }
  uint8_t len = msg->len;
  // Payload 05 00 00 shrinks from 3 bytes to 1; an all-zero payload keeps one byte.
  while (len > 1 && _MAV_PAYLOAD(msg)[len - 1] == 0) {
    --len;
  }
  msg->magic = MAVLINK_STX;
  msg->len = len;
  msg->incompat_flags |= MAVLINK_IFLAG_SIGNED;
  uint8_t header[MAVLINK_NUM_HEADER_BYTES];
  headerBytes(msg, header);
  // The CRC skips the start byte, hence header + 1.
  uint16_t crc = mavlink_crc_calculate(header + 1, MAVLINK_CORE_HEADER_LEN);
  for (uint8_t i = 0; i < len; ++i) {
    mavlink_crc_accumulate(_MAV_PAYLOAD(msg)[i], &crc);
  }
  mavlink_crc_accumulate(entry->crc_extra, &crc);
  msg->checksum = crc;
  msg->ck[0] = static_cast<uint8_t>(crc & 0xFF);
  msg->ck[1] = static_cast<uint8_t>(crc >> 8);
  // Masked before it is stored and hashed, so the checker reads back the value that was signed.
  timestamp &= MAVLINK_SIGNING_TIMESTAMP_MAX;
  msg->signature[0] = link_id;
  for (int i = 0; i < 6; ++i) {
    msg->signature[1 + i] = static_cast<uint8_t>((timestamp >> (8 * i)) & 0xFF);
  }
  mavlink_signature_compute(key, msg, link_id, timestamp, msg->signature + 7);
  return true;
}

bool mavlink_signature_matches(const mavlink_message_t* msg,
                               const uint8_t key[MAVLINK_SIGNING_KEY_LEN]) {
  if (msg->magic == MAVLINK_STX_MAVLINK1 || (msg->incompat_flags & MAVLINK_IFLAG_SIGNED) == 0) {
    return false;
  }
  uint8_t expected[MAVLINK_SIGNATURE_LEN];
  mavlink_signature_compute(key, msg, mavlink_signature_link_id(msg),
                            mavlink_signature_timestamp(msg), expected);
  // Compares in constant time, so timing does not reveal how many leading bytes matched.
  return CRYPTO_memcmp(expected, msg->signature + 7, MAVLINK_SIGNATURE_LEN) == 0;
}
