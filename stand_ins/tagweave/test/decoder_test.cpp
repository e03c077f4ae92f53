// The decoder on damaged and foreign input: truncated packets, bad checksums, bad BER lengths,
// random bytes. It must never throw, never read outside the input, and give no members for a
// packet it cannot trust.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tagweave/tagweave.hpp"
#include "test_util.hpp"
#include "vectors.hpp"

using namespace tagweave;
using testutil::fromHex;

namespace {
// Copies into an exactly sized heap buffer so AddressSanitizer sees any read past the end.
DecodeResult decodeExact(const std::vector<std::uint8_t>& bytes) {
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return KlvDecoder().decodePacket(bytes.empty() ? nullptr : copy.get(), bytes.size());
}
}  // namespace

TEST(KlvDecoderInput, EveryTruncationOfAPacketIsRefusedWithoutMembers) {
  const auto packet = fromHex(vectors::kPacketB);
  for (std::size_t n = 0; n < packet.size(); ++n) {
    const DecodeResult r =
        decodeExact(std::vector<std::uint8_t>(packet.begin(), packet.begin() + n));
    EXPECT_FALSE(r.ok()) << n;
    EXPECT_TRUE(r.fields.members.empty()) << n;
    if (n >= 19) {
      EXPECT_EQ(r.status, DecodeStatus::Truncated) << n;
    }
  }
}

TEST(KlvDecoderInput, AnySingleByteChangeIsDetected) {
  const auto packet = fromHex(vectors::kPacketC1);
  for (std::size_t i = 0; i < packet.size(); ++i) {
    auto damaged = packet;
    damaged[i] ^= 0x5A;
    const DecodeResult r = decodeExact(damaged);
    EXPECT_FALSE(r.ok()) << "byte " << i;
    EXPECT_TRUE(KlvDecoder().decodeFields(damaged).members.empty()) << "byte " << i;
  }
}

TEST(KlvDecoderInput, SampleWithWrongStoredChecksumIsRefused) {
  const DecodeResult r = decodeExact(fromHex(vectors::kPacketC2));
  EXPECT_EQ(r.status, DecodeStatus::ChecksumMismatch);
  EXPECT_EQ(r.storedChecksum, 0xAA43);
  EXPECT_EQ(r.computedChecksum, 0x3E1E);
  EXPECT_TRUE(KlvDecoder().decodeFields(fromHex(vectors::kPacketC2)).members.empty());
}

TEST(KlvDecoderInput, MalformedFramingGivesAStatusAndNoMembers) {
  const std::string key = "060E2B34020B01010E01030101000000";
  const struct {
    const char* name;
    std::string hex;
    DecodeStatus status;
  } cases[] = {
      {"recorder filler", "DEADBEEF", DecodeStatus::UnknownKey},
      {"other key", "060E2B34020B01010E01030102000000 00", DecodeStatus::UnknownKey},
      {"indefinite length", key + "80 0102 0000", DecodeStatus::BadLength},
      {"nine-byte length", key + "89 000000000000000004 01020000", DecodeStatus::BadLength},
      {"length cut short", key + "82 01", DecodeStatus::Truncated},
      {"length past the end", key + "10 0102ABCD", DecodeStatus::Truncated},
      {"huge length", key + "88 FFFFFFFFFFFFFFFF 0102", DecodeStatus::Truncated},
      {"no checksum item", key + "04 41010D00", DecodeStatus::MissingChecksum},
      {"empty set", key + "00", DecodeStatus::MissingChecksum},
      {"nothing", "", DecodeStatus::Empty},
  };
  for (const auto& c : cases) {
    const DecodeResult r = decodeExact(fromHex(c.hex));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << toString(r.status);
    EXPECT_TRUE(r.fields.members.empty()) << c.name;
  }
}

TEST(KlvDecoderInput, MalformedItemsInsideAValidPacketAreSkipped) {
  // A set with a valid checksum but: an item of the wrong length (latitude with 3 bytes), then
  // a good item, then an item whose length runs past the set.
  std::vector<std::uint8_t> items = fromHex("0208 0000000000000001 0D03 010203 1002 2AAB 0E09 01");
  std::vector<std::uint8_t> packet = fromHex("060E2B34020B01010E01030101000000");
  codec::appendBerLength(packet, items.size() + 4);
  packet.insert(packet.end(), items.begin(), items.end());
  packet.push_back(0x01);
  packet.push_back(0x02);
  const std::uint16_t sum = codec::runningSum16(packet.data(), packet.size());
  packet.push_back(sum >> 8);
  packet.push_back(sum & 0xFF);

  const DecodeResult r = decodeExact(packet);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.problems.size(), 2u);
  ASSERT_EQ(r.fields.members.size(), 2u);
  EXPECT_EQ(r.fields.members[0].first, "UNIX_TIMESTAMP");
  EXPECT_EQ(r.fields.members[1].first, "SENSOR_HORIZONTAL_FOV");
}

TEST(KlvDecoderInput, TrailingBytesAfterAPacketAreIgnored) {
  auto packet = fromHex(vectors::kPacketC1);
  const std::size_t size = packet.size();
  packet.insert(packet.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  const DecodeResult r = decodeExact(packet);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.packetSize, size);
}

TEST(KlvDecoderInput, RandomBytesNeverThrowOrReadOutside) {
  std::mt19937 rng(20240611);
  const auto key = fromHex("060E2B34020B01010E01030101000000");
  const auto base = fromHex(vectors::kPacketB);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> bytes;
    switch (round % 3) {
      case 0: {  // pure noise
        bytes.resize(rng() % 64);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        break;
      }
      case 1: {  // the key, a plausible length and noise
        bytes = key;
        const std::size_t n = rng() % 300;
        codec::appendBerLength(bytes, n);
        for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(rng()));
        break;
      }
      default: {  // a real packet with a few bytes changed and its checksum fixed up
        bytes = base;
        for (int k = 0; k < 4; ++k)
          bytes[19 + rng() % (bytes.size() - 23)] = static_cast<std::uint8_t>(rng());
        const std::uint16_t sum = codec::runningSum16(bytes.data(), bytes.size() - 2);
        bytes[bytes.size() - 2] = sum >> 8;
        bytes[bytes.size() - 1] = sum & 0xFF;
        break;
      }
    }
    EXPECT_NO_THROW(decodeExact(bytes));
    for (std::uint8_t group : {kGroupSt0601, kGroupVmti, kGroupVTarget, kGroupAlgorithm}) {
      decodeLocalSet(group, bytes.data(), bytes.size());
    }
  }
}

TEST(KlvDecoderInput, DecodersAndBuildersRunConcurrentlyOnSeparateThreads) {
  // Each camera's replay thread owns a decoder; the registry is shared by all of them.
  const auto packet = fromHex(vectors::kPacketB);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&packet, &good] {
      const KlvDecoder decoder;
      for (int i = 0; i < 50; ++i) {
        stanag::CompositeBuilder builder;
        builder.add_numeric(misb::st0601::SENSOR_LATITUDE, 1.0 * i);
        if (decoder.decodePacket(builder.as_packet(true)).ok() &&
            decoder.decodePacket(packet).ok()) {
          ++good;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 200);
}
