// Arbitrary bytes through the frame parser and the payload decoder: no crash, no overread,
// and every frame found re-encodes to bytes that parse back to the same payload.
#include <cstdlib>

#include "core_network_tourelle/KalvoLogicalPayload.hpp"
#include "core_network_tourelle/KalvoTransportFrameCodec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buffer(data, data + size);
  const auto frames = KalvoTransportFrameCodec::parseFramesFromBuffer(buffer, false);
  if (buffer.size() > size) {
    std::abort();
  }
  // The same bytes in pieces through a receiver give the same frames as in one buffer.
  {
    KalvoFrameReceiver receiver;
    std::vector<KalvoDecodedFrame> pieces;
    const size_t step = size == 0 ? 1 : data[0] % 7 + 1;
    for (size_t at = 0; at < size; at += step) {
      const size_t n = size - at < step ? size - at : step;
      for (auto& f : receiver.push(data + at, n, false)) pieces.push_back(std::move(f));
    }
    if (pieces.size() != frames.size()) {
      std::abort();
    }
    for (size_t i = 0; i < frames.size(); ++i) {
      if (pieces[i].payload != frames[i].payload || pieces[i].variant != frames[i].variant) {
        std::abort();
      }
    }
  }
  KalvoLogicalPayloadCodec codec;
  for (const auto& frame : frames) {
    for (auto mode : {DevicePayloadMode::Standard, DevicePayloadMode::Extended}) {
      try {
        (void)codec.decode(frame.payload, mode);
      } catch (const KalvoLogicalPayloadDecodeError&) {}
    }
    if (frame.payload.empty()) {
      continue;
    }
    auto rebuilt = KalvoTransportFrameCodec::buildFrame(frame.variant, frame.payload, false);
    if (rebuilt.empty() && frame.payload.size() <= 254) {
      std::abort();
    }
    if (!rebuilt.empty()) {
      const auto again = KalvoTransportFrameCodec::parseFramesFromBuffer(rebuilt, false);
      if (again.size() != 1 || again[0].payload != frame.payload) {
        std::abort();
      }
    }
  }
  return 0;
}
