/*
 * Packs lists of blocs into link payloads and unpacks them again, each bloc preceded by its
 * length: one byte in Standard mode, two bytes with the low byte first otherwise. The codec
 * handles a single payload: encode refuses the whole list with an empty result, while decode
 * throws with the offending bytes and their offset. The batcher sits on top, spreading a longer
 * list over several payloads in order and passing each batch to the codec.
 */
#include "core_network_tourelle/KalvoLogicalPayload.hpp"

std::vector<uint8_t> KalvoLogicalPayloadCodec::encode(const std::vector<Bloc>& blocs,
                                                      DevicePayloadMode mode) const {
  if (blocs.empty()) {
    return {};
  }
  const size_t maxSize = maxPayloadSize(mode);
  size_t total = 0;
  for (const Bloc& bloc : blocs) {
    const size_t size = encodedBlocSize(bloc, mode);
    if (bloc.size() < 2 || size > maxSize) {
      return {};
    }
    total += size;
  }
  if (total > maxSize) {
    return {};
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const Bloc& bloc : blocs) {
    if (mode == DevicePayloadMode::Standard) {
      out.push_back(static_cast<uint8_t>(bloc.size()));
    } else {
      out.push_back(static_cast<uint8_t>(bloc.size() & 0xFF));
      out.push_back(static_cast<uint8_t>(bloc.size() >> 8));
    }
    out.insert(out.end(), bloc.begin(), bloc.end());
  }
  return out;
}

std::vector<KalvoLogicalPayloadCodec::Bloc> KalvoLogicalPayloadCodec::decode(
    const std::vector<uint8_t>& payload, DevicePayloadMode mode) const {
  std::vector<Bloc> blocs;
  if (payload.empty()) {
    return blocs;
  }
  const size_t fieldSize = lengthFieldSize(mode);
  // A bloc length is never 0, so a leading 0x00 in a standard payload is padding.
  size_t offset = (mode == DevicePayloadMode::Standard && payload[0] == 0x00) ? 1 : 0;
  const auto tail = [&](size_t from) {
    return std::vector<uint8_t>(payload.begin() + static_cast<std::ptrdiff_t>(from), payload.end());
  };
  // In Standard mode 02 10 20 03 01 02 03 gives two blocs, whose length fields are read at offsets
  // 0 and 3.
  while (offset < payload.size()) {
    if (payload.size() - offset < fieldSize) {
      throw KalvoLogicalPayloadDecodeError("missing_length", tail(offset), offset);
    }
    size_t length = payload[offset];
    if (mode == DevicePayloadMode::Extended) {
      length |= static_cast<size_t>(payload[offset + 1]) << 8;
    }
    // Same two-byte minimum as in encode. The error carries the length field alone, not the rest
    // of the payload.
    if (length < 2) {
      throw KalvoLogicalPayloadDecodeError(
          "length_too_short",
          std::vector<uint8_t>(payload.begin() + static_cast<std::ptrdiff_t>(offset),
                               payload.begin() + static_cast<std::ptrdiff_t>(offset + fieldSize)),
          offset);
    }
    if (offset + fieldSize + length > payload.size()) {
      throw KalvoLogicalPayloadDecodeError("length_exceeds_buffer", tail(offset), offset);
    }
    const auto first = payload.begin() + static_cast<std::ptrdiff_t>(offset + fieldSize);
    blocs.emplace_back(first, first + static_cast<std::ptrdiff_t>(length));
    offset += fieldSize + length;
  }
  return blocs;
}

std::vector<std::vector<uint8_t>> KalvoLogicalPayloadBatcher::encode(
    const std::vector<KalvoLogicalPayloadCodec::Bloc>& blocs, DevicePayloadMode mode,
    const KalvoLogicalPayloadCodec& codec, Stats* stats) {
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<KalvoLogicalPayloadCodec::Bloc> batch;
  size_t running = 0;
  const size_t maxSize = KalvoLogicalPayloadCodec::maxPayloadSize(mode);
  const auto close = [&]() {
    if (!batch.empty()) {
      std::vector<uint8_t> payload = codec.encode(batch, mode);
      if (!payload.empty()) {
        payloads.push_back(std::move(payload));
      }
    }
    batch.clear();
    running = 0;
  };
  for (const auto& bloc : blocs) {
    if (bloc.size() < 2) {
      if (stats) ++stats->malformed;
      continue;
    }
    const size_t size = KalvoLogicalPayloadCodec::encodedBlocSize(bloc, mode);
    if (size > maxSize) {
      if (stats) ++stats->oversized;
      // The pending batch goes out first, so blocs on either side of an oversized one land in
      // different payloads. A malformed bloc, skipped above, leaves the batch open.
      close();
      continue;
    }
    running += size;
    // With a limit of 10 and encoded sizes 4, 4, 4, running reaches 12 at the third bloc: the
    // first two are sent together and running restarts at 4 for the third.
    if (!batch.empty() && running > maxSize) {
      close();
      running = size;
    }
    batch.push_back(bloc);
  }
  close();
  return payloads;
}
