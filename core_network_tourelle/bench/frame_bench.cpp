// Frame encode/decode throughput and the CRC alone, against a plain bitwise-table CRC-16
// written here as the reference.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core_network_tourelle/KalvoTransportFrameCodec.hpp"

namespace {

// Computes a CRC-16 with polynomial 0x1021, highest bit first, starting at 0 and with no final
// XOR. The table is filled on the first call without a lock, so this is for one thread only. Entry
// 1 starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth drops the top bit and
// leaves 0x1021.
uint16_t referenceCrc(const uint8_t* data, size_t n) {
  static uint16_t table[256];
  static bool ready = false;
  if (!ready) {
    for (int i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b)
        c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
      table[i] = c;
    }
    ready = true;
  }
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ table[(crc >> 8) ^ data[i]]);
  return crc;
}

// Reads the clock once per 64 runs to keep its cost out of the figure. The last batch may overrun
// the 700 ms, but its bytes and its time both count. MB means 1e6 bytes.
template <typename F>
double mbPerSecond(size_t bytesPerRun, F&& run) {
  size_t total = 0;
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(700)) {
    for (int i = 0; i < 64; ++i) {
      run();
      total += bytesPerRun;
    }
    now = std::chrono::steady_clock::now();
  }
  return static_cast<double>(total) / 1e6 / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main() {
  // The fixed seed gives the same bytes in each run of the program, so figures can be compared.
  std::mt19937 rng(42);
  std::vector<uint8_t> data(65534);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Writes to a volatile must be kept, so the compiler cannot drop the measured work as unused.
  volatile uint16_t sink = 0;

  const double ours = mbPerSecond(data.size(), [&] {
    sink = KalvoTransportFrameCodec::computeCRC16(data.data(), data.size());
  });
  const double ref =
      mbPerSecond(data.size(), [&] { sink = referenceCrc(data.data(), data.size()); });
  std::printf("crc16           %8.1f MB/s   reference %8.1f MB/s   ratio %.2f\n", ours, ref,
              ours / ref);

  for (size_t payloadSize : {32u, 254u}) {
    std::vector<uint8_t> payload(data.begin(),
                                 data.begin() + static_cast<std::ptrdiff_t>(payloadSize));
    const double enc = mbPerSecond(payloadSize, [&] {
      auto f = KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Standard, payload, false);
      sink = f[1];
    });
    // A stream of 200 frames back to back, parsed at once.
    std::vector<uint8_t> stream;
    for (int i = 0; i < 200; ++i) {
      auto f = KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Standard, payload, false);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    // Counts payload bytes without framing: 200 frames of 254 bytes make 50800 per run. Each run
    // parses a fresh copy because the parser works on the caller's buffer, so the figure includes
    // the copying.
    const double dec = mbPerSecond(200 * payloadSize, [&] {
      auto copy = stream;
      auto frames = KalvoTransportFrameCodec::parseFramesFromBuffer(copy, false);
      sink = static_cast<uint16_t>(frames.size());
    });
    std::printf("payload %4zu B   encode %8.1f MB/s   decode %8.1f MB/s (payload bytes)\n",
                payloadSize, enc, dec);
  }
  std::vector<uint8_t> big(data.begin(), data.end());
  // This size goes out as one Extended frame per run, where the loop above decodes 200 Standard
  // frames at a time.
  const double encBig = mbPerSecond(big.size(), [&] {
    auto f = KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Extended, big, false);
    sink = f[1];
  });
  auto frame = KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Extended, big, false);
  const double decBig = mbPerSecond(big.size(), [&] {
    auto copy = frame;
    auto frames = KalvoTransportFrameCodec::parseFramesFromBuffer(copy, false);
    sink = static_cast<uint16_t>(frames.size());
  });
  std::printf("payload 65534 B  encode %8.1f MB/s   decode %8.1f MB/s (payload bytes)\n", encBig,
              decBig);
  (void)sink;
  return 0;
}
