#pragma once
// Frame payloads: raw blocs ([class][bloc id][data]) each behind a 1-byte (standard) or
// 2-byte little-endian (extended) length, and the batcher that spreads blocs over payloads.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

enum class DevicePayloadMode { Standard = 0, Extended = 1 };

class KalvoLogicalPayloadDecodeError : public std::runtime_error {
 public:
  KalvoLogicalPayloadDecodeError(std::string reason, std::vector<uint8_t> bytes, size_t offset)
      : std::runtime_error(reason),
        reason(std::move(reason)),
        bytes(std::move(bytes)),
        offset(offset) {}

  std::string reason;
  std::vector<uint8_t> bytes;
  size_t offset;
};

class KalvoLogicalPayloadCodec {
 public:
  using Bloc = std::vector<uint8_t>;

  static size_t lengthFieldSize(DevicePayloadMode mode) {
    return mode == DevicePayloadMode::Standard ? 1 : 2;
  }
  static size_t encodedBlocSize(const Bloc& bloc, DevicePayloadMode mode) {
    return bloc.size() + lengthFieldSize(mode);
  }
  static size_t maxPayloadSize(DevicePayloadMode mode) {
    return mode == DevicePayloadMode::Standard ? 254 : 65534;
  }

  // One payload for the whole list, or empty when the list cannot form one payload.
  std::vector<uint8_t> encode(const std::vector<Bloc>& blocs, DevicePayloadMode mode) const;
  // Blocs in order; throws KalvoLogicalPayloadDecodeError on a malformed payload.
  std::vector<Bloc> decode(const std::vector<uint8_t>& payload, DevicePayloadMode mode) const;
};

class KalvoLogicalPayloadBatcher {
 public:
  struct Stats {
    size_t malformed{0};
    size_t oversized{0};
  };

  // First fit in input order; malformed (<2 bytes) and oversized blocs are dropped and counted.
  static std::vector<std::vector<uint8_t>> encode(
      const std::vector<KalvoLogicalPayloadCodec::Bloc>& blocs, DevicePayloadMode mode,
      const KalvoLogicalPayloadCodec& codec, Stats* stats);
};
