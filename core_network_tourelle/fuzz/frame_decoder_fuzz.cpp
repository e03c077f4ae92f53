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
  KalvoLogicalPayloadCodec codec;
  for (const auto& frame : frames) {
    for (auto mode : {DevicePayloadMode::Standard, DevicePayloadMode::Extended}) {
      try {
        (void)codec.decode(frame.payload, mode);
      } catch (const KalvoLogicalPayloadDecodeError&) {
      }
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
