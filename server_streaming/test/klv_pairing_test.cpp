// The node's pairing of pictures with their KLV packets: a packet that comes first goes with its
// picture; a picture sent first waits for its packet, which then goes in picture order; a wait
// ends with the filler once the producer has passed the picture, after the time limit or when
// too many wait; a rebuilt back-end gets nothing of pictures it never saw.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server_streaming/KlvPairing.hpp"

namespace {

using server_streaming::KlvPairing;

KlvPairing::Packet packet(uint8_t tag) {
  return std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{tag});
}

// "stamp:tag" for a packet, "stamp:filler" for none; "~" marks a picture that waited.
std::vector<std::string> described(const std::vector<KlvPairing::Push>& pushes) {
  std::vector<std::string> out;
  for (const KlvPairing::Push& p : pushes) {
    out.push_back(std::to_string(p.stamp) + ":" +
                  (p.packet ? std::to_string(p.packet->at(0)) : std::string("filler")) +
                  (p.awaited ? "~" : ""));
  }
  return out;
}

constexpr int64_t kMs = 1000000;

struct Pairing {
  KlvPairing pairing;
  KlvPairing::Backend backend = std::make_shared<int>(0);
  int64_t now = 1000 * kMs;
  bool waiting = false;

  void packetFor(uint64_t stamp, uint8_t tag) { pairing.addPacket(stamp, packet(tag), waiting); }
  // A picture sent as the node sends it; what went out with it.
  std::vector<std::string> picture(uint64_t stamp) {
    std::vector<KlvPairing::Push> out;
    bool await = false;
    size_t stale = 0;
    KlvPairing::Packet p = pairing.beforePicture(backend, stamp, now, await, stale, out);
    pairing.afterPicture(backend, stamp, std::move(p), await, now, out);
    return described(out);
  }
  std::vector<std::string> release() {
    std::vector<KlvPairing::Push> out;
    pairing.release(backend, now, out);
    return described(out);
  }
};

using List = std::vector<std::string>;

TEST(KlvPairing, PacketFirstGoesWithItsPicture) {
  Pairing p;
  p.packetFor(100, 1);
  EXPECT_EQ(p.picture(100), List{"100:1"});
  // A producer that names no pictures pairs in arrival order.
  Pairing unstamped;
  unstamped.packetFor(0, 7);
  EXPECT_EQ(unstamped.picture(0), List{"0:7"});
  EXPECT_EQ(unstamped.picture(0), List{"0:filler"});
}

TEST(KlvPairing, PicturesFarBehindTheirPacketsStillGetThem) {
  // The render fell 20 frames behind the KLV node: each picture still finds its own packet.
  Pairing p;
  for (uint8_t i = 0; i < 20; ++i) p.packetFor(100 + i, i);
  for (uint8_t i = 0; i < 20; ++i) {
    EXPECT_EQ(p.picture(100 + i), List{std::to_string(100 + i) + ":" + std::to_string(i)});
  }
}

TEST(KlvPairing, PictureFirstWaitsAndPacketsFollowInPictureOrder) {
  Pairing p;
  p.packetFor(50, 1);
  EXPECT_EQ(p.picture(50), List{"50:1"});
  EXPECT_EQ(p.picture(100), List{});  // its packet may still come
  EXPECT_EQ(p.picture(133), List{});
  p.packetFor(100, 2);
  EXPECT_TRUE(p.waiting);
  EXPECT_EQ(p.release(), List{"100:2~"});
  p.packetFor(133, 3);
  EXPECT_EQ(p.release(), List{"133:3~"});
  EXPECT_EQ(p.release(), List{});
}

TEST(KlvPairing, WaitsEndWithTheFiller) {
  {  // the producer named a later picture: the earlier one's packet will not come
    Pairing p;
    p.packetFor(50, 1);
    p.picture(50);
    p.picture(100);
    p.picture(133);
    p.packetFor(133, 3);
    EXPECT_EQ(p.release(), (List{"100:filler~", "133:3~"}));
  }
  {  // the time limit
    Pairing p;
    p.packetFor(50, 1);
    p.picture(50);
    p.picture(100);
    p.now += KlvPairing::kMaxWaitNs - kMs;
    EXPECT_EQ(p.release(), List{});
    p.now += 2 * kMs;
    EXPECT_EQ(p.release(), List{"100:filler~"});
  }
  {  // too many waiting: the oldest gives way
    Pairing p;
    p.packetFor(50, 1);
    p.picture(50);
    for (uint64_t i = 1; i <= KlvPairing::kMaxAwaited; ++i) EXPECT_EQ(p.picture(50 + i), List{});
    EXPECT_EQ(p.picture(50 + KlvPairing::kMaxAwaited + 1), List{"51:filler~"});
  }
  {  // a picture whose packet came with it sends the filler for those still waiting before it
    Pairing p;
    p.packetFor(50, 1);
    p.picture(50);
    EXPECT_EQ(p.picture(100), List{});
    p.packetFor(0, 8);  // names no picture: the next picture takes it
    EXPECT_EQ(p.picture(133), (List{"100:filler~", "133:8"}));
  }
}

TEST(KlvPairing, ARebuiltBackendGetsNothingOfEarlierPictures) {
  Pairing p;
  p.packetFor(50, 1);
  p.picture(50);
  p.picture(100);
  p.backend = std::make_shared<int>(1);
  p.packetFor(100, 2);
  EXPECT_EQ(p.release(), List{});
  EXPECT_EQ(p.pairing.lost(), 1u);
}

}  // namespace
