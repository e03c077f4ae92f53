// The turret side of the frame format against the turret link's own codec: whatever the link
// writes (its frame builder, its batcher, its extended frames) comes out here as the same blocs,
// and what is framed here parses in the link's parser.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core_network_tourelle/KalvoLogicalPayload.hpp"
#include "core_network_tourelle/KalvoTransportFrameCodec.hpp"
#include "gimbal_simu/kalvo_frame_codec.hpp"
#include "gimbal_simu/kalvo_protocol.hpp"

namespace gimbal_simu::kalvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes 0..n-1 of a rolling pattern that passes through 0xAA and 0x5A.
Bytes pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// A link bloc: class, id, data.
Bytes bloc(uint8_t cls, uint8_t id, size_t data_size) {
  Bytes b = {cls, id};
  const Bytes data = pattern(data_size, id);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The blocs of a frame as this codec sees them (class, id, data).
std::vector<Bytes> blocs_of(const KalvoFrameCodec::Frame& frame) {
  std::vector<Bytes> out;
  for_each_block(frame.payload.data(), frame.payload.size(), frame.extended,
                 [&out](uint8_t cls, uint8_t id, const uint8_t* data, size_t size) {
                   Bytes b = {cls, id};
                   b.insert(b.end(), data, data + size);
                   out.push_back(b);
                 });
  return out;
}

TEST(FrameCodec, FramesOfTheLinkBuilderGiveTheSamePayload) {
  // Link payloads exclude the flag; the length byte counts flag and payload (up to 255).
  for (size_t size : {1u, 252u, 253u, 254u}) {
    const Bytes link_payload = pattern(size, static_cast<uint8_t>(size));
    for (bool advertise : {false, true}) {
      const Bytes frame = KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Standard,
                                                               link_payload, advertise);
      ASSERT_FALSE(frame.empty()) << size;
      KalvoFrameCodec codec;
      const auto frames = codec.push_bytes(frame);
      ASSERT_EQ(frames.size(), 1u) << size;
      EXPECT_FALSE(frames[0].extended);
      Bytes expected = {static_cast<uint8_t>(advertise ? 0x01 : 0x00)};
      expected.insert(expected.end(), link_payload.begin(), link_payload.end());
      EXPECT_EQ(frames[0].payload, expected) << size;
      EXPECT_EQ(codec.error_count(), 0u);
    }
  }
}

TEST(FrameCodec, BatchedAndExtendedFramesOfTheLinkGiveTheSameBlocs) {
  // Batches that fill a standard payload to 252, 253 and 254 bytes, then a bloc too large for
  // a standard frame, which the link sends alone in an extended frame with 2-byte bloc lengths.
  const std::vector<std::vector<Bytes>> cases = {
      {bloc(0x00, 0x01, 120), bloc(0x02, 0x00, 126)},  // 123 + 129 = 252
      {bloc(0x00, 0x01, 121), bloc(0x02, 0x00, 126)},  // 253
      {bloc(0x00, 0x01, 122), bloc(0x02, 0x00, 126)},  // 254
      {bloc(0x10, 0x40, 251)},                         // 254, the largest standard bloc
  };
  KalvoLogicalPayloadCodec link_codec;
  for (const auto& blocs : cases) {
    const auto payloads =
        KalvoLogicalPayloadBatcher::encode(blocs, DevicePayloadMode::Standard, link_codec, nullptr);
    ASSERT_EQ(payloads.size(), 1u);
    KalvoFrameCodec codec;
    const auto frames = codec.push_bytes(
        KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Standard, payloads[0], false));
    ASSERT_EQ(frames.size(), 1u) << payloads[0].size();
    EXPECT_EQ(blocs_of(frames[0]), blocs);
  }

  const Bytes big = bloc(0x00, 0x40, 298);  // 300 bytes
  const Bytes extended_payload = link_codec.encode({big}, DevicePayloadMode::Extended);
  KalvoFrameCodec codec;
  const auto frames = codec.push_bytes(
      KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Extended, extended_payload, false));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].extended);
  EXPECT_EQ(blocs_of(frames[0]), std::vector<Bytes>{big});
  EXPECT_EQ(codec.error_count(), 0u);
}

TEST(FrameCodec, FramesBuiltHereParseInTheLink) {
  for (size_t blocks_size : {3u, 200u, 254u}) {
    Bytes payload = {0x00};
    // One block of class 0x00 id 0x81 whose data fills the payload to 1 + blocks_size bytes.
    payload.push_back(static_cast<uint8_t>(blocks_size - 1));
    payload.push_back(0x00);
    payload.push_back(0x81);
    const Bytes data = pattern(blocks_size - 3, 0xA0);
    payload.insert(payload.end(), data.begin(), data.end());
    Bytes wire = KalvoFrameCodec::build_frame(payload);
    ASSERT_FALSE(wire.empty()) << blocks_size;
    const auto frames = KalvoTransportFrameCodec::parseFramesFromBuffer(wire, false);
    ASSERT_EQ(frames.size(), 1u) << blocks_size;
    EXPECT_EQ(frames[0].flag, 0x00);
    const auto blocs =
        KalvoLogicalPayloadCodec().decode(frames[0].payload, DevicePayloadMode::Standard);
    ASSERT_EQ(blocs.size(), 1u);
    Bytes expected = {0x00, 0x81};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(blocs[0], expected);
  }
  EXPECT_TRUE(KalvoFrameCodec::build_frame({}).empty());
  EXPECT_FALSE(KalvoFrameCodec::build_frame(Bytes(255, 1)).empty());
  EXPECT_TRUE(KalvoFrameCodec::build_frame(Bytes(256, 1)).empty());
}

TEST(FrameCodec, ByteStuffingAndTheSmallestFrame) {
  const auto stuff = [](Bytes& out, uint8_t b) {
    if (b == 0xAA)
      out.insert(out.end(), {0x5A, 0x00});
    else if (b == 0x5A)
      out.insert(out.end(), {0x5A, 0x5A});
    else
      out.push_back(b);
  };
  const Bytes body = {0x03, 0x01, 0x02, 0x03};
  const uint16_t crc = crc16(body.data(), body.size());
  Bytes expected = {0xAA, 0x03, 0x01, 0x02, 0x03};
  stuff(expected, static_cast<uint8_t>(crc));
  stuff(expected, static_cast<uint8_t>(crc >> 8));
  EXPECT_EQ(KalvoFrameCodec::build_frame({0x01, 0x02, 0x03}), expected);

  const Bytes stuffed = {0xAA, 0x5A, 0x00, 0xAA, 0xAA, 0x5A};
  const Bytes framed = KalvoFrameCodec::build_frame(stuffed);
  for (size_t i = 1; i < framed.size(); ++i) EXPECT_NE(framed[i], 0xAA) << i;
  KalvoFrameCodec codec;
  const auto frames = codec.push_bytes(framed);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, stuffed);
  Bytes link_buffer = framed;
  const auto link_frames = KalvoTransportFrameCodec::parseFramesFromBuffer(link_buffer, false);
  ASSERT_EQ(link_frames.size(), 1u);
  EXPECT_EQ(link_frames[0].flag, 0xAA);
  EXPECT_EQ(link_frames[0].payload, Bytes(stuffed.begin() + 1, stuffed.end()));
}

TEST(FrameCodec, StreamsSplitsNoiseAndRestarts) {
  const Bytes a = KalvoFrameCodec::build_frame({0x00, 0x02, 0x00, 0x91});
  const Bytes b = KalvoFrameCodec::build_frame(pattern(40, 0x55));
  KalvoFrameCodec codec;
  // Noise before a frame and between frames is ignored without counting.
  Bytes two = {0x11, 0x22};
  two.insert(two.end(), a.begin(), a.end());
  two.push_back(0x33);
  two.insert(two.end(), b.begin(), b.end());
  auto frames = codec.push_bytes(two);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, (Bytes{0x00, 0x02, 0x00, 0x91}));
  EXPECT_EQ(frames[1].payload, pattern(40, 0x55));

  // One frame over three calls comes out with the third.
  EXPECT_TRUE(codec.push_bytes(Bytes(b.begin(), b.begin() + 5)).empty());
  EXPECT_TRUE(codec.push_bytes(Bytes(b.begin() + 5, b.begin() + 20)).empty());
  frames = codec.push_bytes(Bytes(b.begin() + 20, b.end()));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, pattern(40, 0x55));

  // A start byte inside a partial frame drops it and starts again.
  Bytes restarted(b.begin(), b.begin() + 10);
  restarted.insert(restarted.end(), a.begin(), a.end());
  frames = codec.push_bytes(restarted);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, (Bytes{0x00, 0x02, 0x00, 0x91}));
  EXPECT_EQ(codec.error_count(), 0u);
}

TEST(FrameCodec, BadFramesAreCountedOnceEach) {
  KalvoFrameCodec codec;
  Bytes bad_crc = KalvoFrameCodec::build_frame({0x00, 0x02, 0x00, 0x90});
  bad_crc[bad_crc.size() - 2] ^= 0x01;
  const Bytes good = KalvoFrameCodec::build_frame({0x00, 0x02, 0x00, 0x90});
  Bytes bytes = bad_crc;
  bytes.insert(bytes.end(), {0xAA, 0x03, 0x5A, 0x01, 0x02});  // 0x5A 0x01 is no escape
  bytes.insert(bytes.end(), good.begin(), good.end());
  const auto frames = codec.push_bytes(bytes);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(codec.error_count(), 2u);

  // An extended frame announcing no payload is refused like the link refuses it.
  KalvoFrameCodec extended;
  const Bytes header = {0x00, 0x00, 0x00};
  const uint16_t crc = crc16(header.data(), header.size());
  EXPECT_TRUE(extended
                  .push_bytes({0xAA, 0x00, 0x00, 0x00, static_cast<uint8_t>(crc),
                               static_cast<uint8_t>(crc >> 8)})
                  .empty());
  EXPECT_EQ(extended.error_count(), 1u);
}

TEST(FieldEncoding, ScaledIntegersSaturateAndTruncate) {
  struct Case {
    double value;
    double scale;
    int64_t expected16;
    int64_t expected32;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {40000.0, 1.0, 32767, 40000},
      {-40000.0, 1.0, -32768, -40000},
      {-1.9, 1.0, -1, -1},
      {1.9, 1.0, 1, 1},
      {nan, 1.0, 0, 0},
      {inf, 1e-4, 32767, 2147483647},
      {-3e9, 1.0, -32768, -2147483648LL},
      {0.31416, 1e-4, 3141, 3141},
  };
  for (const Case& c : cases) {
    Bytes b16, b32;
    append_scaled_i16(b16, c.value, c.scale);
    append_scaled_i32(b32, c.value, c.scale);
    EXPECT_EQ(read_i16_le(b16.data()), c.expected16) << c.value;
    EXPECT_EQ(read_i32_le(b32.data()), c.expected32) << c.value;
  }
  Bytes text;
  append_c_string(text, std::string(40, 'x'));
  EXPECT_EQ(text.size(), 30u);
  EXPECT_EQ(text.back(), 0);
}

}  // namespace
}  // namespace gimbal_simu::kalvo
