#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core_network_tourelle/KalvoTransportFrameCodec.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using Codec = KalvoTransportFrameCodec;

struct WireExample {
  const char* name;
  KalvoFrameVariant variant;
  bool advertise;
  Bytes payload;
  Bytes wire;
};

// Reference frames of the turret protocol documentation.
const WireExample kWireExamples[] = {
    {"standard_flag0",
     KalvoFrameVariant::Standard,
     false,
     {0x02, 0x10, 0x41},
     {0xAA, 0x04, 0x00, 0x02, 0x10, 0x41, 0xF0, 0xBC}},
    {"standard_flag1",
     KalvoFrameVariant::Standard,
     true,
     {0x02, 0x10, 0x41},
     {0xAA, 0x04, 0x01, 0x02, 0x10, 0x41, 0x44, 0xCA}},
    {"extended",
     KalvoFrameVariant::Extended,
     true,
     {0x02, 0x10, 0x41},
     {0xAA, 0x00, 0x04, 0x00, 0x00, 0x02, 0x10, 0x41, 0x57, 0x33}},
    {"stuffed_payload",
     KalvoFrameVariant::Standard,
     false,
     {0x03, 0x10, 0xAA, 0x5A},
     {0xAA, 0x05, 0x00, 0x03, 0x10, 0x5A, 0x00, 0x5A, 0x5A, 0xB4, 0x92}},
};

TEST(FrameCodec, CrcIsXmodem) {
  const std::string digits = "123456789";
  EXPECT_EQ(Codec::computeCRC16(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()),
            0x31C3);
  EXPECT_EQ(Codec::computeCRC16(nullptr, 0), 0);

  // Every length and alignment against the bit-by-bit definition (polynomial 0x1021, init 0).
  const auto bitwise = [](const uint8_t* data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
      crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
      for (int b = 0; b < 8; ++b) {
        crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
      }
    }
    return crc;
  };
  std::vector<uint8_t> bytes(300);
  uint32_t seed = 12345;
  for (auto& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t n = 0; n + offset <= bytes.size(); n += (n < 20 ? 1 : 37)) {
      ASSERT_EQ(Codec::computeCRC16(bytes.data() + offset, n), bitwise(bytes.data() + offset, n))
          << "offset " << offset << " length " << n;
    }
  }
}

TEST(FrameCodec, ReferenceFramesBuildAndParseBack) {
  for (const auto& ex : kWireExamples) {
    SCOPED_TRACE(ex.name);
    EXPECT_EQ(Codec::buildFrame(ex.variant, ex.payload, ex.advertise), ex.wire);
    Bytes buffer = ex.wire;
    const auto frames = Codec::parseFramesFromBuffer(buffer, false);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].variant, ex.variant);
    EXPECT_EQ(frames[0].payload, ex.payload);
    EXPECT_EQ(frames[0].flag,
              (ex.variant == KalvoFrameVariant::Standard && ex.advertise) ? 0x01 : 0x00);
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(FrameCodec, BuildRefusesEmptyAndOversizedPayloads) {
  EXPECT_TRUE(Codec::buildFrame(KalvoFrameVariant::Standard, {}, false).empty());
  EXPECT_TRUE(Codec::buildFrame(KalvoFrameVariant::Standard, Bytes(255, 1), false).empty());
  EXPECT_TRUE(Codec::buildFrame(KalvoFrameVariant::Extended, Bytes(65535, 1), false).empty());
  EXPECT_FALSE(Codec::buildFrame(KalvoFrameVariant::Standard, Bytes(254, 1), false).empty());
  EXPECT_FALSE(Codec::buildFrame(KalvoFrameVariant::Extended, Bytes(65534, 1), false).empty());
}

TEST(FrameCodec, EveryPayloadSizeRoundTripsInBothVariants) {
  for (size_t n : {1u, 2u, 169u, 170u, 253u, 254u}) {
    for (auto variant : {KalvoFrameVariant::Standard, KalvoFrameVariant::Extended}) {
      Bytes payload(n);
      for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 0xA3);
      Bytes buffer = Codec::buildFrame(variant, payload, false);
      const auto frames = Codec::parseFramesFromBuffer(buffer, false);
      ASSERT_EQ(frames.size(), 1u) << n;
      EXPECT_EQ(frames[0].payload, payload);
      EXPECT_EQ(frames[0].variant, variant);
    }
  }
  // Large extended frame, including every byte value.
  Bytes payload(65534);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  Bytes buffer = Codec::buildFrame(KalvoFrameVariant::Extended, payload, true);
  const auto frames = Codec::parseFramesFromBuffer(buffer, false);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, payload);
  EXPECT_EQ(frames[0].flag, 0x00);
}

TEST(FrameCodec, StuffedLengthByteIsReadBack) {
  // Length 0xAA (payload of 169 bytes) and 0x5A (payload of 89 bytes) travel stuffed.
  for (size_t n : {169u, 89u}) {
    Bytes buffer = Codec::buildFrame(KalvoFrameVariant::Standard, Bytes(n, 0x11), false);
    ASSERT_EQ(buffer[1], 0x5A);
    const auto frames = Codec::parseFramesFromBuffer(buffer, false);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), n);
  }
}

TEST(FrameCodec, FlagOnlyStandardFrameHasEmptyPayload) {
  Bytes frame = {0xAA, 0x01, 0x00};
  const uint8_t covered[] = {0x01, 0x00};
  const uint16_t crc = Codec::computeCRC16(covered, 2);
  Codec::stuffByte(static_cast<uint8_t>(crc & 0xFF), frame);
  Codec::stuffByte(static_cast<uint8_t>(crc >> 8), frame);
  const auto frames = Codec::parseFramesFromBuffer(frame, false);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].payload.empty());
}

TEST(FrameCodec, DamagedFramesCostOnlyTheirStartByte) {
  const Bytes good = kWireExamples[0].wire;
  struct Case {
    const char* name;
    Bytes prefix;
  };
  const Case cases[] = {
      {"garbage", {0x01, 0x02, 0x03}},
      {"bad_crc", {0xAA, 0x04, 0x00, 0x02, 0x10, 0x41, 0xF0, 0xBD}},
      {"bad_escape", {0xAA, 0x04, 0x5A, 0xAA}},
      {"extended_length_zero", {0xAA, 0x00, 0x00, 0x00, 0x00}},
      {"nested_start", {0xAA, 0x04, 0x00, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = c.prefix;
    buffer.insert(buffer.end(), good.begin(), good.end());
    const auto frames = Codec::parseFramesFromBuffer(buffer, false);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, kWireExamples[0].payload);
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(FrameCodec, GarbageWithoutStartByteIsDropped) {
  Bytes buffer = {0x01, 0x02, 0x5A, 0x00, 0x10};
  EXPECT_TRUE(Codec::parseFramesFromBuffer(buffer, false).empty());
  EXPECT_TRUE(buffer.empty());
}

TEST(FrameCodec, IncompleteFrameIsKeptUntilCompletedAtEverySplitPoint) {
  const Bytes a = kWireExamples[3].wire;  // contains escape pairs
  const Bytes b = kWireExamples[2].wire;
  Bytes stream = {0x33, 0x44};
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), b.begin(), b.end());
  for (size_t split = 0; split <= stream.size(); ++split) {
    Bytes buffer(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split));
    auto frames = Codec::parseFramesFromBuffer(buffer, false);
    buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end());
    const auto rest = Codec::parseFramesFromBuffer(buffer, false);
    frames.insert(frames.end(), rest.begin(), rest.end());
    ASSERT_EQ(frames.size(), 2u) << "split at " << split;
    EXPECT_EQ(frames[0].payload, kWireExamples[3].payload);
    EXPECT_EQ(frames[1].variant, KalvoFrameVariant::Extended);
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(FrameReceiver, FrameArrivingByteByByteIsDecodedOnce) {
  // The largest extended frame, every byte value in it (so stuffed), one byte per read.
  Bytes payload(65534);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  const Bytes wire = Codec::buildFrame(KalvoFrameVariant::Extended, payload, false);
  const Bytes junk = {0x01, 0xAA, 0x5A, 0x07};  // a false start that dies on a bad escape
  KalvoFrameReceiver receiver;
  std::vector<KalvoDecodedFrame> frames;
  for (const Bytes* part : {&junk, &wire}) {
    for (uint8_t b : *part) {
      for (auto& f : receiver.push(&b, 1, false)) frames.push_back(std::move(f));
    }
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, payload);
  EXPECT_EQ(receiver.pendingBytes(), 0u);
  // Each byte read once: about 131,000 bytes, where decoding the pending frame again on every
  // read would cost about 131,000^2 / 2.
  EXPECT_LE(receiver.scannedBytes(), wire.size() + junk.size());
  std::printf("byte-by-byte frame of %zu wire bytes: %llu bytes decoded\n", wire.size(),
              static_cast<unsigned long long>(receiver.scannedBytes()));
}

TEST(FrameReceiver, SplitPointsAndDamagedStartsGiveTheSameFramesAsOneBuffer) {
  const Bytes a = kWireExamples[3].wire;
  const Bytes b = kWireExamples[2].wire;
  Bytes stream = {0x33, 0xAA, 0x04, 0x5A, 0xAA};  // garbage, then a start with a bad escape
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), b.begin(), b.end());
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    KalvoFrameReceiver receiver;
    std::vector<KalvoDecodedFrame> frames;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      const size_t n = std::min(chunk, stream.size() - at);
      for (auto& f : receiver.push(stream.data() + at, n, false)) frames.push_back(std::move(f));
    }
    ASSERT_EQ(frames.size(), 2u) << "chunks of " << chunk;
    EXPECT_EQ(frames[0].payload, kWireExamples[3].payload);
    EXPECT_EQ(frames[1].payload, kWireExamples[2].payload);
    EXPECT_EQ(receiver.pendingBytes(), 0u);
  }
}

}  // namespace
