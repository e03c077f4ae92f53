// Signing state of a link without sockets: which signed frames are fresh, the timestamps the
// link signs with, and the key file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mavlink/mavlink.h"
#include "mavlink_transport/transport/link_signing.hpp"

using mavlink_transport::transport::LinkSigning;
using mavlink_transport::transport::loadSigningKey;
using mavlink_transport::transport::SigningKey;
using mavlink_transport::transport::storeSigningKey;
using Verdict = LinkSigning::Verdict;

namespace {

// Byte i is first + i, so keyOf(0) runs 00, 01 up to 1f, the same key that the hex text in the key
// file test spells out.
SigningKey keyOf(uint8_t first) {
  SigningKey k{};
  for (size_t i = 0; i < k.size(); ++i) {
    k[i] = static_cast<uint8_t>(first + i);
  }
  return k;
}

// The caller chooses every value a verdict depends on: key, system, link id and timestamp. The
// check is an EXPECT because ASSERT needs a function that returns void.
mavlink_message_t signedFrame(const SigningKey& key, uint8_t sysid, uint8_t link,
                              uint64_t timestamp) {
  mavlink_message_t m{};
  mavlink_msg_heartbeat_pack(sysid, 190, 0, &m, 6, 8, 0, 0, 4);
  EXPECT_TRUE(mavlink_sign_message(&m, key.data(), link, timestamp));
  return m;
}

// Signing timestamps count units of 10 microseconds, 100000 to the second, so a minute is
// 6,000,000.
constexpr uint64_t kMinute = 60ULL * 100000ULL;

}  // namespace

TEST(LinkSigning, AcceptsEachStreamOnlyForwardAndNothingAMinuteBehindTheNewest) {
  const SigningKey key = keyOf(1);
  uint64_t wall = 10 * kMinute;
  LinkSigning s(key, 0, [&] { return wall; });
  const uint64_t t0 = 10 * kMinute;
  struct Step {
    const char* what;
    mavlink_message_t frame;
    Verdict expected;
  };
  mavlink_message_t unsignedFrame{};
  mavlink_msg_heartbeat_pack(255, 190, 0, &unsignedFrame, 6, 8, 0, 0, 4);
  // The rows form one history: the loop feeds them in this order to the same LinkSigning, so a
  // verdict depends on the frames accepted above it. After the fourth row the newest timestamp is
  // t0 + 1; 59 s behind it is 5,900,000 units and passes, 61 s is 6,100,000 and does not. In the
  // last row t0 is ahead of that stream's own t0 - 5, yet about 12,000,000 behind the newest,
  // hence TooOld and not Replayed.
  const Step steps[] = {
      {"first of a stream", signedFrame(key, 255, 0, t0), Verdict::Good},
      {"the same again (replay)", signedFrame(key, 255, 0, t0), Verdict::Replayed},
      {"older in the stream", signedFrame(key, 255, 0, t0 - 1), Verdict::Replayed},
      {"next in the stream", signedFrame(key, 255, 0, t0 + 1), Verdict::Good},
      {"other link id: its own stream", signedFrame(key, 255, 1, t0 - 5), Verdict::Good},
      {"new stream 59 s behind", signedFrame(key, 1, 0, t0 + 1 - 59 * 100000), Verdict::Good},
      {"new stream 61 s behind", signedFrame(key, 2, 0, t0 + 1 - 61 * 100000), Verdict::TooOld},
      {"other key", signedFrame(keyOf(2), 255, 0, t0 + 10), Verdict::BadSignature},
      {"unsigned", unsignedFrame, Verdict::Unsigned},
      {"newest moves on", signedFrame(key, 255, 0, t0 + 2 * kMinute), Verdict::Good},
      {"known stream now too far behind", signedFrame(key, 255, 1, t0), Verdict::TooOld},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(s.check(step.frame), step.expected) << step.what;
  }
}

TEST(LinkSigning, SignsWithTimestampsAboveEveryOneUsedOrAcceptedEvenWhenTheClockGoesBack) {
  const SigningKey key = keyOf(1);
  uint64_t wall = 5 * kMinute;
  LinkSigning s(key, 9, [&] { return wall; });
  LinkSigning receiver(key, 0, [] { return uint64_t{0}; });
  uint64_t last = 0;
  // The clock reads 5, 4, 3 and 2 minutes in the four rounds. Stamps copied straight from it would
  // fall by 6,000,000 each time and fail the comparison with last.
  for (int i = 0; i < 4; ++i) {
    mavlink_message_t m{};
    mavlink_msg_heartbeat_pack(1, 154, 0, &m, 6, 8, 0, 0, 4);
    ASSERT_TRUE(s.sign(m));
    EXPECT_EQ(mavlink_signature_link_id(&m), 9);
    EXPECT_GT(mavlink_signature_timestamp(&m), last);
    last = mavlink_signature_timestamp(&m);
    EXPECT_EQ(receiver.check(m), Verdict::Good);
    wall -= kMinute;  // a clock set back
  }
  // A frame accepted from ahead of the clock lifts the timestamp above it.
  EXPECT_EQ(s.check(signedFrame(key, 255, 0, 100 * kMinute)), Verdict::Good);
  mavlink_message_t m{};
  mavlink_msg_heartbeat_pack(1, 154, 0, &m, 6, 8, 0, 0, 4);
  // The clock now stands at one minute, so a stamp above 100 minutes can only come from the frame
  // accepted just before.
  ASSERT_TRUE(s.sign(m));
  EXPECT_GT(mavlink_signature_timestamp(&m), 100 * kMinute);
}

TEST(LinkSigning, KeyFileMustHoldAKeyOnlyItsOwnerCanRead) {
  char tmpl[] = "/tmp/link_signing_XXXXXX";
  // mkdtemp writes the final name into tmpl, which is why tmpl is a writable array and dir is
  // copied from it afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    const char* error;  // empty: loads
  };
  const Case cases[] = {
      {"key and newline", hex + "\n", 0600, ""},
      {"upper case, blanks around",
       "  " +
           std::string("000102030405060708090A0B0C0D0E0F"
                       "101112131415161718191A1B1C1D1E1F") +
           " \r\n",
       0400, ""},
      {"readable by the group", hex, 0640, "readable or writable by others"},
      {"readable by anyone", hex, 0644, "readable or writable by others"},
      {"short", hex.substr(0, 62), 0600, "expected 64 hexadecimal digits"},
      {"long", hex + "00", 0600, "expected 64 hexadecimal digits"},
      {"not hexadecimal", "x" + hex.substr(1), 0600, "expected 64 hexadecimal digits"},
      {"blank inside", hex.substr(0, 32) + " " + hex.substr(32), 0600,
       "expected 64 hexadecimal digits"},
      {"empty", "", 0600, "expected 64 hexadecimal digits"},
      {"zero key", std::string(64, '0'), 0600, "all-zero key"},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/key";
    // The file of the previous case has to go first: one left with mode 0400 could not be opened
    // for writing by an ordinary user. For the same reason the mode is set only after the text is
    // written.
    std::filesystem::remove(path);
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the key is loaded.
    std::ofstream(path) << c.text;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    SigningKey key{};
    std::string error;
    const bool loaded = loadSigningKey(path, key, error);
    EXPECT_EQ(loaded, std::string(c.error).empty()) << c.what << ": " << error;
    if (loaded) {
      EXPECT_EQ(key, keyOf(0)) << c.what;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
      // The first 16 digits stand for the key, so a message quoting only its beginning is caught
      // too.
      EXPECT_EQ(error.find(hex.substr(0, 16)), std::string::npos) << "never the key in a message";
    }
  }
  SigningKey key{};
  std::string error;
  EXPECT_FALSE(loadSigningKey(dir + "/absent", key, error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
  EXPECT_FALSE(loadSigningKey(dir, key, error)) << "a folder";

  // Stored keys are owner-only and read back; the file is replaced, never left half written.
  const std::string stored = dir + "/stored";
  // An existing file that holds no key makes the store replace something. Its mode comes from the
  // umask, so the 0600 found below is the work of the store.
  std::ofstream(stored) << "old";
  ASSERT_TRUE(storeSigningKey(stored, keyOf(7), error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(loadSigningKey(stored, key, error)) << error;
  EXPECT_EQ(key, keyOf(7));
  EXPECT_FALSE(std::filesystem::exists(stored + ".new"));
  EXPECT_FALSE(storeSigningKey(dir + "/no/such/folder/key", keyOf(7), error));
  std::filesystem::remove_all(dir);
}
