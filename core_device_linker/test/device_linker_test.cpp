// Protocol engine over the sample description: transmit queue, replies, receive path, command
// effects, pending status replies and value updates.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "device_linker/device_linker.hpp"
#include "test_support.hpp"

using dltest::bytes;
using dltest::hex;
using std::chrono::milliseconds;

namespace {

class TestLinker : public DeviceLinker {
 public:
  using DeviceLinker::enqueueEncodedBloc;
};

std::vector<uint8_t> f32(float v) {
  std::vector<uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

DeviceLinker::ProtocolBloc bloc(uint8_t cls, uint8_t id, std::vector<uint8_t> payload) {
  return DeviceLinker::ProtocolBloc{cls, id, std::move(payload)};
}

// Position status (0x00, 0x81): PanPos, TiltPos (Float32), Temperature (Int8), Health (BitField16).
std::vector<uint8_t> position(float pan, float tilt, int8_t temp, uint16_t health) {
  return cat(
      {f32(pan), f32(tilt), bytes({static_cast<uint8_t>(temp), health & 0xFF, health >> 8})});
}

// PositionCommand (0x00, 0x02): Pan, Tilt (Float32), Vel (UInt16, 0.1), Flag (BitField8).
std::vector<uint8_t> positionCommand(float pan, float tilt) {
  return cat({f32(pan), f32(tilt), bytes({10, 0, 0})});
}

class LinkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SwList<SwString> files;
    files.push_back(SwString(dltest::samplePath()));
    ASSERT_TRUE(linker.initProtocol(files)) << linker.lastProtocolError();
    linker.setClock([this] { return now; });
    linker.decodeErrorHandler = [this](const DeviceLinker::DecodeError& e) { errors.push_back(e); };
    linker.setStatusUpdatedHandler(
        [this](const DeviceLinker::StatusUpdateEvent& e) { events.push_back(e); });
    linker.setTxReadyHandler([this] { ++txReady; });
  }

  std::vector<DeviceLinker::ProtocolBloc> drain() {
    std::vector<DeviceLinker::ProtocolBloc> out;
    while (auto b = linker.popNextTxBloc()) out.push_back(*b);
    return out;
  }

  std::string value(const DeviceLinker::DataChange& c, const std::string& key) {
    for (size_t i = 0; i < c.keys.size(); ++i) {
      if (dl::str(c.keys[i]) == key) return dl::str(c.values[i]);
    }
    return "<absent>";
  }

  TestLinker linker;
  DeviceLinker::Clock::time_point now = DeviceLinker::Clock::time_point() + std::chrono::hours(1);
  std::vector<DeviceLinker::DecodeError> errors;
  std::vector<DeviceLinker::StatusUpdateEvent> events;
  int txReady = 0;
};

}  // namespace

TEST_F(LinkerTest, TransmitQueueIsOrderedByKeyAndDeduplicated) {
  bool dup = false;
  linker.enqueueEncodedBloc(0x10, 0x01, bloc(0x10, 0x01, {1}), dup, false);
  EXPECT_EQ(txReady, 1);
  linker.enqueueEncodedBloc(0x00, 0x81, bloc(0x00, 0x81, {2}), dup, false);
  linker.enqueueEncodedBloc(0x10, 0x01, bloc(0x10, 0x01, {3}), dup, false);
  EXPECT_TRUE(linker.enqueueEncodedBloc(0x10, 0x01, bloc(0x10, 0x01, {1}), dup, false));
  EXPECT_TRUE(dup);
  linker.enqueueEncodedBloc(0x10, 0x01, bloc(0x10, 0x01, {1}), dup, true);
  EXPECT_FALSE(dup);
  EXPECT_EQ(txReady, 1);  // only the first enqueue of a burst notifies
  EXPECT_EQ(linker.pendingTxCount(), 4u);
  const auto out = drain();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].classCode, 0x00);
  EXPECT_EQ(out[1].payload, bytes({1}));
  EXPECT_EQ(out[2].payload, bytes({3}));
  EXPECT_EQ(out[3].payload, bytes({1}));
  EXPECT_FALSE(linker.popNextTxBloc().has_value());
  EXPECT_EQ(linker.pendingTxCount(), 0u);
  linker.enqueueEncodedBloc(0x10, 0x01, bloc(0x10, 0x01, {1}), dup, false);
  EXPECT_FALSE(dup);  // only waiting blocs are compared
  EXPECT_EQ(txReady, 2);

  EXPECT_EQ(dl::str(DeviceLinker::bytesToHex(bytes({0x0A, 0xFF}))), "0A FF");
  EXPECT_EQ(dl::str(DeviceLinker::bytesToHex({})), "");
  AppKalvoProtocol::EncodedBlocRaw enc;
  enc.raw = bytes({7});
  EXPECT_FALSE(DeviceLinker::toProtocolBloc(enc).has_value());
  enc.raw = bytes({7, 8});
  ASSERT_TRUE(DeviceLinker::toProtocolBloc(enc).has_value());
  EXPECT_TRUE(DeviceLinker::toProtocolBloc(enc)->payload.empty());
}

TEST_F(LinkerTest, FailedReloadKeepsTheWorkingProtocol) {
  dltest::TempDir dir;
  SwList<SwString> files;
  EXPECT_FALSE(linker.initProtocol(files));
  files.push_back(SwString(dltest::samplePath()));
  files.push_back(SwString(""));
  EXPECT_FALSE(linker.initProtocol(files));
  EXPECT_TRUE(linker.isKnownBloc(0x00, 0x81));
  SwList<SwString> bad;
  bad.push_back(SwString(dir.write(
      "bad.json", R"({"protocol":{"classes":{"G":{"Status":{"S":{"item":{"type":"nope"}}}}}}})")));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(linker.initProtocol(bad));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[DeviceLinker] parseProtocolFile failed: "), std::string::npos);
  EXPECT_NE(err.find("unknown or unsupported type 'nope'"), std::string::npos) << err;
  EXPECT_TRUE(linker.isStatusBloc(0x00, 0x81));

  const auto streams = linker.getAutoStreamStatusBlocs();
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[0].blocId, 0x81);
  EXPECT_EQ(streams[0].periodMs, 100);
  EXPECT_EQ(streams[1].streamMode, device_linker::StreamMode::NotifyOnDataChanged);
  EXPECT_EQ(streams[2].classCode, 0xA1);
  EXPECT_EQ(streams[3].classCode, 0xA2);
}

TEST_F(LinkerTest, ReceivedStatusBlocYieldsAllItemsAndSubKeys) {
  linker.onReceivedBloc(bloc(0x00, 0x81, position(12.5f, -3.0f, -4, 0x2A05)));
  auto changes = linker.fetchDataChanges();
  ASSERT_EQ(changes.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& k : changes[0].keys) keys.push_back(dl::str(k));
  EXPECT_EQ(keys, (std::vector<std::string>{"PanPos", "TiltPos", "Temperature", "Health",
                                            "Health.PanMotor", "Health.TiltMotor", "Health.Imu",
                                            "Health.Mode", "Health.ErrorCode"}));
  EXPECT_EQ(value(changes[0], "PanPos"), "12.5");
  EXPECT_EQ(value(changes[0], "Temperature"), "-4");
  EXPECT_EQ(value(changes[0], "Health.Imu"), "1");
  EXPECT_EQ(value(changes[0], "Health.ErrorCode"), "42");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].changed);
  EXPECT_TRUE(errors.empty());

  // Same values again: a full change record, a status event that says nothing changed.
  linker.onReceivedBloc(bloc(0x00, 0x81, position(12.5f, -3.0f, -4, 0x2A05)));
  changes = linker.fetchDataChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].keys.size(), 9u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[1].changed);
  EXPECT_TRUE(linker.fetchDataChanges().empty());
}

TEST_F(LinkerTest, ShortAndLongStatusBlocs) {
  linker.onReceivedBloc(bloc(0x00, 0x81, position(1.0f, 2.0f, 3, 0x0001)));
  linker.fetchDataChanges();
  // Six bytes: PanPos fits, TiltPos does not; TiltPos and everything after keep their values.
  linker.onReceivedBloc(bloc(0x00, 0x81, cat({f32(7.0f), bytes({0x55, 0x66})})));
  auto changes = linker.fetchDataChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(value(changes[0], "PanPos"), "7");
  EXPECT_EQ(value(changes[0], "TiltPos"), "2");
  EXPECT_EQ(value(changes[0], "Temperature"), "3");
  EXPECT_EQ(value(changes[0], "Health"), "1");
  // Thirteen bytes: every item decodes, the extra bytes are ignored.
  linker.onReceivedBloc(bloc(0x00, 0x81, cat({position(4.0f, 5.0f, 6, 7), bytes({0xEE, 0xEE})})));
  changes = linker.fetchDataChanges();
  EXPECT_EQ(value(changes[0], "TiltPos"), "5");
  EXPECT_EQ(value(changes[0], "Health"), "7");
  EXPECT_TRUE(errors.empty());

  // A variable bloc that cannot be decoded, and an unknown bloc, are reported with their bytes.
  linker.onReceivedBloc(bloc(0x00, 0x83, {}));
  linker.onReceivedBloc(bloc(0x42, 0x07, {1, 2}));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(dl::str(errors[0].reason), "decode_empty");
  EXPECT_EQ(errors[0].bytes, bytes({0x00, 0x83}));
  EXPECT_EQ(errors[0].bufferSize, 2);
  EXPECT_EQ(dl::str(errors[1].reason), "unknown_bloc");
  EXPECT_EQ(errors[1].classCode, 0x42);
  EXPECT_EQ(errors[1].length, 4);
  EXPECT_TRUE(linker.fetchDataChanges().empty());
}

TEST_F(LinkerTest, ReqCmdAnswersFromTheCache) {
  linker.onReceivedBloc(bloc(0x00, 0x81, position(1.0f, 2.0f, 3, 4)));
  linker.fetchDataChanges();
  linker.onReceivedBloc(bloc(0x00, 0x40, {0x81, 0x7E}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(dl::str(errors[0].reason), "unknown_reqid");
  EXPECT_EQ(errors[0].blocId, 0x7E);
  const auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, position(1.0f, 2.0f, 3, 4));
  EXPECT_TRUE(linker.fetchDataChanges().empty());  // requests are not data changes
  linker.onReceivedBloc(bloc(0x00, 0x40, {}));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(errors.size(), 1u);
  // The bloc-request hook decides which ids are answered.
  linker.reqCmdHandler = [](uint8_t, const std::vector<uint8_t>&) {
    return std::vector<uint8_t>{0x82};
  };
  linker.onReceivedBloc(bloc(0x00, 0x40, {0x81}));
  const auto hooked = drain();
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].blocId, 0x82);
}

TEST_F(LinkerTest, OnCommandChangeEffectHoldsTheStatusReply) {
  auto zoomCommand = [&](uint16_t z) {
    linker.onReceivedBloc(bloc(0x00, 0x03, bytes({z & 0xFF, z >> 8})));
  };
  zoomCommand(100);  // first reception: nothing cached yet, the effect fires
  EXPECT_TRUE(linker.queueReplyBloc(0x00, 0x82));
  EXPECT_TRUE(drain().empty());  // held
  now += milliseconds(500);
  EXPECT_EQ(linker.expirePendingReplies(), 1u);
  EXPECT_EQ(drain().size(), 1u);

  zoomCommand(100);  // same value: the effect does not fire, the reply goes at once
  EXPECT_TRUE(linker.queueReplyBloc(0x00, 0x82));
  EXPECT_EQ(drain().size(), 1u);

  zoomCommand(250);  // new value: held until the status shows a new zoom
  EXPECT_TRUE(linker.queueReplyBloc(0x00, 0x82));
  EXPECT_TRUE(drain().empty());
  now += milliseconds(100);
  linker.onReceivedBloc(bloc(0x00, 0x82, {250, 0, 0, 0}));
  const auto released = drain();
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].payload, bytes({250, 0, 0, 0}));
  EXPECT_EQ(linker.expirePendingReplies(), 0u);
}

TEST_F(LinkerTest, OnStatusDifferenceEffectRequestsARefresh) {
  linker.onReceivedBloc(bloc(0x00, 0x81, position(10.0f, 5.0f, 0, 0)));
  linker.fetchDataChanges();
  linker.onReceivedBloc(bloc(0x00, 0x02, positionCommand(10.0f, 5.0f)));  // status already there
  auto changes = linker.fetchDataChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].blocId, 0x02u);

  linker.onReceivedBloc(bloc(0x00, 0x02, positionCommand(20.0f, 5.0f)));
  changes = linker.fetchDataChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].blocId, 0x40u);  // the refresh request comes before the command's record
  EXPECT_EQ(dl::str(changes[0].keys[0]), "REQID");
  EXPECT_EQ(dl::str(changes[0].values[0]), "81");
  EXPECT_EQ(value(changes[1], "Pan"), "20");

  EXPECT_TRUE(linker.queueReplyBloc(0x00, 0x81));
  EXPECT_TRUE(drain().empty());
  // Only PanPos moves: TiltPos is still awaited, so the reply waits for the deadline.
  linker.onReceivedBloc(bloc(0x00, 0x81, position(20.0f, 5.0f, 0, 0)));
  EXPECT_TRUE(drain().empty());
  now += milliseconds(799);
  EXPECT_EQ(linker.expirePendingReplies(), 0u);
  now += milliseconds(1);
  EXPECT_EQ(linker.expirePendingReplies(), 1u);
  const auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, position(20.0f, 5.0f, 0, 0));
}

// An expectation on a bit of a bit field ("Health.Armed") is read as that bit: a status that
// already shows the commanded bit holds nothing back; one that does not holds the reply.
TEST_F(LinkerTest, StatusDifferenceExpectationOnABitFieldSubKey) {
  const dltest::TempDir dir;
  const std::string description = R"({"protocol": {"classes": {"Mount": {"classCode": "0x10",
    "Commands": {"Arm": {"id": 1, "item": [{"name": "Armed", "type": "UInt8"}],
      "effects": {"trigger": {"mode": "OnStatusDifference",
                              "status": {"classCode": "0x10", "messageId": "0x81"},
                              "expect": {"Health.Armed": "$command.Armed"}},
                  "pendingStatus": {"classCode": "0x10", "messageId": "0x81",
                                    "keys": "Health.Armed", "timeoutMs": 500}}}},
    "Status": {"State": {"id": "0x81", "item": [{"name": "Health", "type": "BitField8",
                                                 "bit": [{"name": "Ready"}, {"name": "Armed"}]}]}}}}}})";
  SwList<SwString> files;
  files.push_back(SwString(dir.write("arm.json", description)));
  ASSERT_TRUE(linker.initProtocol(files)) << linker.lastProtocolError();

  const struct {
    uint8_t health;
    uint8_t armed;
    bool held;
  } cases[] = {{0x03, 1, false}, {0x01, 0, false}, {0x03, 0, true}, {0x01, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "health " << int(c.health) << " armed " << int(c.armed));
    linker.onReceivedBloc(bloc(0x10, 0x81, {c.health}));
    linker.onReceivedBloc(bloc(0x10, 0x01, {c.armed}));
    linker.fetchDataChanges();
    EXPECT_TRUE(linker.queueReplyBloc(0x10, 0x81));
    EXPECT_EQ(drain().size(), c.held ? 0u : 1u);
    if (!c.held) continue;
    // The bit turns as commanded: the reply goes at once, before its time-out.
    linker.onReceivedBloc(bloc(0x10, 0x81, {static_cast<uint8_t>(c.armed ? 0x03 : 0x01)}));
    EXPECT_EQ(drain().size(), 1u);
  }
}

TEST_F(LinkerTest, SetValuesQueueCommandBlocsOnly) {
  std::vector<DeviceLinker::TypedValueUpdate> updates = {
      {0x00, 0x00, SwString("MODE"), SwAny(1.0)},
      {0x00, 0x01, SwString("Azi"), SwAny(0.5)},
      {0x00, 0x00, SwString("AGT_STATE"), SwAny("TRACKING")},
      {0x00, 0x01, SwString("Flag.Source"), SwAny(2)},
      {0x00, 0x01, SwString("NoSuchItem"), SwAny(1)},
  };
  linker.setTypedValues(updates);
  const auto out = drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(hex(out[0].payload), "01 54 52 41 43 4B 49 4E 47 00");
  EXPECT_EQ(hex(out[1].payload), "F4 01 00 00 00 00 08");
  EXPECT_TRUE(linker.fetchDataChanges().empty());  // values set locally are not data changes
  // The same values again still queue the bloc: a set is a command.
  linker.setTypedValues({{0x00, 0x00, SwString("MODE"), SwAny(1.0)}});
  EXPECT_EQ(drain().size(), 1u);
  linker.setTypedValues({});

  linker.setTypedValues(
      {{0x00, 0x82, SwString("Zoom"), SwAny(3)}, {0x00, 0x82, SwString("Focus"), SwAny(1.5)}});
  EXPECT_TRUE(drain().empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].changed);
  bool ok = false;
  EXPECT_EQ(dl::anyText(
                linker.protocolObject().getTypedItemValue(0x00, 0x82, SwString("Focus"), &ok), 15),
            "1.5");

  // REQID on a class without a described request bloc queues a request to the turret.
  linker.setTypedValues({{0xA1, 0x40, SwString("REQID"), SwAny("80")}});
  const auto req = drain();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].payload, bytes({0x80}));
}

TEST_F(LinkerTest, QueueIsSafeAcrossThreads) {
  // Another thread queues while this one drains; the handler runs without a linker lock held,
  // so it may call back into the queue.
  constexpr int kBlocs = 2000;
  std::atomic<int> notified{0};
  linker.setTxReadyHandler([&] {
    ++notified;
    (void)linker.pendingTxCount();
  });
  std::thread producer([&] {
    bool dup = false;
    for (int i = 0; i < kBlocs; ++i) {
      linker.enqueueEncodedBloc(static_cast<uint8_t>(i & 3), 1,
                                bloc(static_cast<uint8_t>(i & 3), 1, {}), dup, true);
    }
  });
  int popped = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (popped < kBlocs && std::chrono::steady_clock::now() < deadline) {
    if (linker.popNextTxBloc()) ++popped;
  }
  producer.join();
  EXPECT_EQ(popped, kBlocs);
  EXPECT_EQ(linker.pendingTxCount(), 0u);
  EXPECT_GE(notified.load(), 1);
}
