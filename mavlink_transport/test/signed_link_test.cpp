// A UDP link with a signing key, on loopback: what it receives, what it sends, how its key can
// change, and a ground station signing with node-mavlink.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "mavlink_transport/transport/link_signing.hpp"
#include "mavlink_transport/transport/udp_transport.hpp"
#include "payload_test/missing_dependency.hpp"
#include "private_netns.hpp"
#include "test_support.hpp"

using namespace mavlink_transport_test;
using mavlink_transport::TransportConfig;
using mavlink_transport::transport::loadSigningKey;
using mavlink_transport::transport::SigningKey;
using mavlink_transport::transport::signingTimeNow;
using mavlink_transport::transport::UdpTransport;

namespace {

// Steps of 3 keep the bytes within range for the arguments used here: keyOf(1) runs 1, 4, 7 up to
// 94, and keyOf(100) ends at 100 + 93 = 193.
SigningKey keyOf(uint8_t first) {
  SigningKey k{};
  for (size_t i = 0; i < k.size(); ++i) {
    k[i] = static_cast<uint8_t>(first + 3 * i);
  }
  return k;
}

// Two lower-case digits for each byte, high half first: 31 gives 31 >> 4 = 1 and 31 & 15 = 15, so
// "1f". The same text goes into the key file, to the node peer and into the search of the log, so
// all three agree on the spelling.
std::string hexOf(const SigningKey& k) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : k) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Signs as a ground station would, with timestamps of its own that only go up.
class Signer {
 public:
  explicit Signer(const SigningKey& key, uint8_t link = 0) : key_(key), link_(link) {}
  // The message is taken by value, so the caller's copy stays unsigned. The counter starts at the
  // time the Signer was built and is raised before each use, so two calls with equal messages
  // still give two different, fresh frames.
  Bytes operator()(mavlink_message_t m) {
    EXPECT_TRUE(mavlink_sign_message(&m, key_.data(), link_, ++timestamp_));
    return wire(m);
  }

 private:
  SigningKey key_;
  uint8_t link_;
  uint64_t timestamp_ = signingTimeNow();
};

// The result is not signed yet: callers pass it to wire() to send it bare or to a Signer to send
// it signed.
mavlink_message_t setupSigning(uint8_t sysid, uint8_t target, const SigningKey& key) {
  mavlink_message_t m{};
  mavlink_msg_setup_signing_pack(sysid, 190, 0, &m, target, 0, key.data(), 0);
  return m;
}

// Each test gets its own folder, key file, log and sink. The links are local to the test bodies,
// so they are destroyed before the log and sink that their callbacks write to.
class SignedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/signed_link_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    keyFile_ = dir_ + "/mavlink.key";
    writeKey(hexOf(key_), 0600);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opening the stream empties the old file, so a test can write the key again with another mode.
  // chmod then sets exactly the mode asked for, whatever the umask is.
  void writeKey(const std::string& text, mode_t mode) {
    std::ofstream(keyFile_) << text << "\n";
    ASSERT_EQ(::chmod(keyFile_.c_str(), mode), 0);
  }
  TransportConfig config() const {
    TransportConfig c;
    c.local_ip = "127.0.0.1";
    // Port 0 lets the system pick a free port; the tests read it back with boundPort().
    c.port = 0;
    c.udp_peer_ttl_s = 10;
    c.no_connection_timeout_min = 0;
    c.signing_key_file = keyFile_;
    c.signing_link_id = 3;
    return c;
  }
  // No line the link wrote holds the key.
  void expectKeyNeverLogged(const SigningKey& key) const {
    // Twelve digits are the first six bytes, "0104070a0d10" for keyOf(1), so a line that shows
    // only the start of a key fails as well.
    for (const std::string& line : log_.lines()) {
      EXPECT_EQ(line.find(hexOf(key).substr(0, 12)), std::string::npos) << line;
    }
  }

  std::string dir_;
  std::string keyFile_;
  const SigningKey key_ = keyOf(1);
  LogCapture log_;
  FrameSink sink_;
};

}  // namespace

TEST_F(SignedLink, ReceivesOnlyFreshGoodSignaturesAndSignsEverythingItSends) {
  UdpTransport t(config(), log_.callback());
  t.setCallback(sink_.callback());
  t.start();
  EXPECT_EQ(log_.count("MAVLink signing on (link id 3)"), 1u);
  Peer gcs;
  Signer sign(key_);
  Signer intruder(keyOf(2));
  gcs.sendTo(t.boundPort(), wire(commandLong(1)));      // unsigned
  gcs.sendTo(t.boundPort(), intruder(commandLong(2)));  // another key
  // Both frames must have been handled before the send below. Otherwise an empty receive would not
  // show that refused frames left the link without a peer.
  ASSERT_TRUE(waitUntil([&] { return t.refusedFrameCount() == 2; }));
  EXPECT_TRUE(log_.waitFor("MAVLink frame 76 from system 255 refused: unsigned"));
  t.send(heartbeat(0));
  EXPECT_TRUE(gcs.receive(200).empty()) << "refused frames teach no peer";

  // The bytes are kept so that the identical datagram can go out twice. Signing the command again
  // would give it a new timestamp, and it would no longer be a replay.
  const Bytes good = sign(commandLong(3));
  gcs.sendTo(t.boundPort(), good);
  ASSERT_TRUE(waitUntil([&] { return sink_.size() == 1; }));
  gcs.sendTo(t.boundPort(), good);  // replayed
  // The refusal count is awaited before the sink is looked at; checked at once, the sink could
  // still hold one frame only because the replay had not been read yet.
  ASSERT_TRUE(waitUntil([&] { return t.refusedFrameCount() == 3; }));
  EXPECT_EQ(sink_.size(), 1u);

  uint64_t last = 0;
  for (int i = 1; i <= 5; ++i) {
    t.send(heartbeat(static_cast<uint8_t>(i)));
    const auto frames = parseAll(gcs.receive());
    ASSERT_EQ(frames.size(), 1u) << "frame " << i;
    EXPECT_TRUE(mavlink_signature_matches(&frames[0], key_.data())) << "frame " << i;
    EXPECT_EQ(mavlink_signature_link_id(&frames[0]), 3);
    EXPECT_GT(mavlink_signature_timestamp(&frames[0]), last);
    last = mavlink_signature_timestamp(&frames[0]);
  }
  t.stop();
  expectKeyNeverLogged(key_);
}

TEST_F(SignedLink, KeyChangesOnlyThroughASignedSetupOfAnAcceptedSystemAddressedHere) {
  // Without signing a key is never taken from the link, nor passed on.
  {
    // An empty key file name turns signing off. The block ends this link before the signed one
    // starts.
    TransportConfig open = config();
    open.signing_key_file.clear();
    UdpTransport t(open, log_.callback());
    t.setCallback(sink_.callback());
    t.start();
    Peer gcs;
    gcs.sendTo(t.boundPort(), wire(setupSigning(255, 1, keyOf(9))));
    EXPECT_TRUE(log_.waitFor("SETUP_SIGNING from system 255 refused: signing is off"));
    // The heartbeat is sent after the setup frame. Had the setup been passed on, it would be the
    // first frame in the sink, so message id 0, the heartbeat, shows that it was held back.
    gcs.sendTo(t.boundPort(), wire(heartbeat(0, 255)));
    ASSERT_TRUE(waitUntil([&] { return sink_.size() == 1; }));
    EXPECT_EQ(sink_.frames()[0].msgid, 0u);
    t.stop();
  }
  UdpTransport t(config(), log_.callback());
  FrameSink sink;
  t.setCallback(sink.callback());
  t.start();
  Peer gcs(1), stranger(2);
  Signer sign(key_);
  // This signed heartbeat makes system 255 an accepted system and gives the link a peer to send
  // to; the steps below need both.
  gcs.sendTo(t.boundPort(), sign(heartbeat(0, 255)));
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 1; }));
  t.send(heartbeat(1, 1));  // the payload is system 1
  // Reading the heartbeat here also takes it off the socket, so that the receive near the end
  // finds one frame and not two.
  ASSERT_FALSE(gcs.receive().empty());

  const SigningKey next = keyOf(100);
  struct Refusal {
    const char* what;
    const Peer& from;
    Bytes datagram;
    const char* line;
  };
  // Each row breaks one condition and keeps the others. The braces evaluate their elements from
  // left to right, so the signed rows get rising timestamps in the order they are sent; sent in
  // another order, a frame could be refused as a replay and its expected line would not appear.
  const Refusal refusals[] = {
      {"unsigned", gcs, wire(setupSigning(255, 1, next)),
       "MAVLink frame 256 from system 255 "
       "refused: unsigned"},
      {"system not accepted", stranger, sign(setupSigning(kStranger, 1, next)),
       "SETUP_SIGNING from system 77 refused: system not accepted"},
      {"another target", gcs, sign(setupSigning(255, 9, next)),
       "SETUP_SIGNING from system 255 ignored: addressed to system 9"},
      {"zero key", gcs, sign(setupSigning(255, 1, SigningKey{})),
       "SETUP_SIGNING from system 255 refused: signing is turned off in the settings"},
  };
  for (const Refusal& r : refusals) {
    r.from.sendTo(t.boundPort(), r.datagram);
    EXPECT_TRUE(log_.waitFor(r.line)) << r.what;
    SigningKey stored{};
    std::string error;
    ASSERT_TRUE(loadSigningKey(keyFile_, stored, error)) << error;
    EXPECT_EQ(stored, key_) << r.what;
  }

  // The request is signed with the key still in force, and it meets at once the conditions that
  // the rows above broke one at a time.
  gcs.sendTo(t.boundPort(), sign(setupSigning(255, 1, next)));
  ASSERT_TRUE(log_.waitFor("SETUP_SIGNING from system 255: signing key replaced"));
  SigningKey stored{};
  std::string error;
  ASSERT_TRUE(loadSigningKey(keyFile_, stored, error)) << error;
  EXPECT_EQ(stored, next);
  struct stat st {};
  ASSERT_EQ(::stat(keyFile_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The old key no longer passes; the new one does, both ways.
  const uint64_t refused = t.refusedFrameCount();
  // The count is compared with its value just before, since the unsigned setup above has already
  // been refused.
  gcs.sendTo(t.boundPort(), sign(commandLong(5)));
  ASSERT_TRUE(waitUntil([&] { return t.refusedFrameCount() == refused + 1; }));
  Signer signNext(next);
  gcs.sendTo(t.boundPort(), signNext(commandLong(6)));
  // Two frames in all: the first heartbeat and command 6. Command 5 and the setup frames are not
  // among them.
  ASSERT_TRUE(waitUntil([&] { return sink.size() == 2; }));
  t.send(heartbeat(2, 1));
  const auto frames = parseAll(gcs.receive());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(mavlink_signature_matches(&frames[0], next.data()));
  for (const mavlink_message_t& m : sink.frames()) {
    EXPECT_NE(m.msgid, static_cast<uint32_t>(MAVLINK_MSG_ID_SETUP_SIGNING)) << "never passed on";
  }
  t.stop();
  expectKeyNeverLogged(key_);
  expectKeyNeverLogged(next);
}

TEST_F(SignedLink, KeyFileThatCannotBeUsedKeepsTheLinkClosed) {
  // Only the mode differs from the file SetUp wrote; the key text itself is valid, so the refusal
  // can only come from the permissions.
  writeKey(hexOf(key_), 0644);
  UdpTransport t(config(), log_.callback());
  try {
    t.start();
    FAIL() << "a link opened with a key file others can read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("refused: readable or writable by others"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(t.boundPort(), 0) << "nothing listens";
  t.stop();
  expectKeyNeverLogged(key_);
}

// node-mavlink signs and checks signatures with its own code: a ground station built on it and
// this link, sharing a key, understand each other; its unsigned command never gets through.
TEST_F(SignedLink, InteroperatesWithNodeMavlinkSigning) {
  const char* peerDir = std::getenv("PAYLOAD_PEER_DIR");
  // The null test comes first because building a std::string from a null pointer is undefined. If
  // node cannot be run, the child exits with 127, which also leads to the skip.
  if (!peerDir ||
      !std::filesystem::exists(std::string(peerDir) + "/node_modules/node-mavlink/package.json") ||
      mavlink_test_netns::runQuiet({"node", "--version"}) != 0) {
    PAYLOAD_SKIP_MISSING_DEPENDENCY() << "node-mavlink peer not installed in tools/mavlink_peer: "
                                         "run scripts/setup-test-deps.sh";
  }
  UdpTransport t(config(), log_.callback());
  // Atomic because frames can reach the callback on another thread while the test thread waits for
  // the node program to end.
  std::atomic<int> commands{0};
  std::atomic<int> unsignedCommands{0};
  t.setCallback([&](const mavlink_message_t& m) {
    if (m.msgid != MAVLINK_MSG_ID_COMMAND_LONG) {
      return;
    }
    ++commands;
    // Adds one when the signed flag is missing, so the counter stays at zero as long as the
    // callback sees signed commands only.
    unsignedCommands += (m.incompat_flags & MAVLINK_IFLAG_SIGNED) == 0;
    mavlink_command_long_t c{};
    mavlink_msg_command_long_decode(&m, &c);
    // The answer names the command and the sender taken from the received message. It is sent from
    // inside the receive callback, so send() has to work there.
    mavlink_message_t ack{};
    mavlink_msg_command_ack_pack(1, 1, 0, &ack, c.command, 0 /* accepted */, 0, 0, m.sysid,
                                 m.compid);
    t.send(ack);
  });
  t.start();
  const std::string output = dir_ + "/peer.txt";
  // Blocks until the peer exits, or gives -1 once the default limit of 90 seconds has passed. The
  // peer signs with link id 4 while this link uses 3.
  const int status = mavlink_test_netns::runWithOutput(
      {"node", std::string(peerDir) + "/signed_link.js", "--bind", "127.0.0.1:0", "--payload",
       "127.0.0.1:" + std::to_string(t.boundPort()), "--key", hexOf(key_), "--link", "4"},
      output);
  std::ifstream in(output);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(text.find("FAIL"), std::string::npos) << text;
  EXPECT_GE(commands.load(), 1);
  EXPECT_EQ(unsignedCommands.load(), 0);
  EXPECT_GE(t.refusedFrameCount(), 1u) << "the unsigned command";
  t.stop();
}
