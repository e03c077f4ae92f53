// System commands of class 0x81 over the sample description: preset streams, stream management
// by the far end and the ActiveStreams reply.
#include <gtest/gtest.h>

#include "device_linker/system_command_controller.hpp"
#include "test_support.hpp"

using device_linker::StreamMode;

namespace {

// Its timers never fire, because createTimer drops the callback. Periodic streams therefore queue
// nothing by themselves, and the blocs that replies() finds come from commands. The clock is not
// overridden, so the base class supplies it.
class IdleHost : public StreamService::Host {
 public:
  class IdleTimer : public StreamService::Timer {
   public:
    void cancel() override { canceled = true; }
    void reset() override { canceled = false; }
    bool isCanceled() const override { return canceled; }
    bool canceled = false;
  };
  std::shared_ptr<StreamService::Timer> createTimer(std::chrono::milliseconds,
                                                    std::function<void()>) override {
    return std::make_shared<IdleTimer>();
  }
  void warn(const std::string& text) override { warnings.push_back(text); }
  std::vector<std::string> warnings;
};

DeviceLinker::DataChange change(uint8_t id, std::vector<std::pair<std::string, std::string>> kv) {
  DeviceLinker::DataChange c;
  c.classCode = SystemCommandController::kSystemClass;
  c.blocId = id;
  // Keys and values are parallel lists: the value at an index belongs to the key at the same
  // index.
  for (const auto& [k, v] : kv) {
    c.keys.push_back(SwString(k));
    c.values.push_back(SwString(v));
  }
  return c;
}

class SystemCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SwList<SwString> files;
    files.push_back(SwString(dltest::samplePath()));
    // A failed load ends SetUp here, and gtest then skips the test body, so no test runs without
    // its description.
    ASSERT_TRUE(linker.initProtocol(files));
    controller.initializePresetStreams();
  }

  // The ActiveStreams replies queued so far: (streamCount, number of config bytes).
  std::vector<std::pair<int, size_t>> replies() {
    std::vector<std::pair<int, size_t>> out;
    while (auto b = linker.popNextTxBloc()) {
      EXPECT_EQ(b->classCode, 0x81);
      EXPECT_EQ(b->blocId, 0x80);
      // The first payload byte is the stream count and the rest are the configs, 6 bytes per
      // stream in the tests below. at() throws on an empty payload, so the subtraction cannot
      // wrap.
      out.emplace_back(b->payload.at(0), b->payload.size() - 1);
    }
    return out;
  }

  // Reads the count from the protocol object and leaves the transmit queue alone, so it can be
  // checked before replies().
  uint64_t cachedStreamCount() {
    bool ok = false;
    return dl::anyU64Of(
        linker.protocolObject().getTypedItemValue(0x81, 0x80, SwString("streamCount"), &ok));
  }

  // The streams keep hold of the linker and host, and the controller of the linker and streams, so
  // each must be declared after what it uses.
  DeviceLinker linker;
  IdleHost host;
  StreamService streams{
      host, [this](uint8_t c, uint8_t i) { return linker.queueReplyBlocForced(c, i); },
      [this](uint8_t c, uint8_t i) { return linker.isStatusBloc(c, i); }, 20, 60000};
  SystemCommandController controller{linker, streams,
                                     [this](const std::string& w) { warnings.push_back(w); }};
  std::vector<std::string> warnings;
};

}  // namespace

// Fractions are rounded, so 2.5 gives 3. A leading zero means octal, so "010" is 8, yet "08",
// which is no octal number, is read as decimal 8. 65535.5 yields no value instead of being cut to
// 65535. The -1 marker cannot clash with a result, which lies in 0 to 65535.
TEST(SystemCommands, ParseUint16String) {
  struct Case {
    const char* text;
    int value;  // -1: no value
  } cases[] = {{"12", 12},   {" 0x1F ", 31}, {"1e3", 1000},   {"2.5", 3},      {"010", 8},
               {"08", 8},    {"-1", -1},     {"65536", -1},   {"65535.5", -1}, {"abc", -1},
               {"true", -1}, {"", -1},       {"65535", 65535}};
  for (const Case& c : cases) {
    const auto v = SystemCommandController::parseUint16String(SwString(c.text));
    EXPECT_EQ(v ? static_cast<int>(*v) : -1, c.value) << c.text;
  }
}

TEST_F(SystemCommandTest, PresetStreamsAreListedReadOnly) {
  EXPECT_EQ(cachedStreamCount(), 4u);
  bool ok = false;
  const SwAny configs =
      linker.protocolObject().getTypedItemValue(0x81, 0x80, SwString("configs"), &ok);
  const SwJsonArray& list = dl::anyJsonArrayOf(configs);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].toObject()["messageId"].intValue(), 0x81);
  EXPECT_EQ(list[0].toObject()["period"].intValue(), 100);
  EXPECT_EQ(list[0].toObject()["readOnlyMode"].intValue(), 1);
  EXPECT_EQ(list[3].toObject()["classCode"].intValue(), 0xA2);
  EXPECT_EQ(list[3].toObject()["streamMode"].intValue(), 2);
  // Setting up the presets fills the cached bloc but sends no reply.
  EXPECT_TRUE(replies().empty());
}

// Key names match in any letter case. Status id 131 is 0x83, which joins the four presets, so the
// reply carries 5 streams and 30 config bytes.
TEST_F(SystemCommandTest, SetAndRemoveStreamsAnswerWithActiveStreams) {
  const auto set = change(
      0x00, {{"StatusClassId", "0"}, {"STATUSID", "131"}, {"period", "100"}, {"streamMode", "0"}});
  controller.handleReceivedChanges({set});
  EXPECT_EQ(cachedStreamCount(), 5u);
  EXPECT_EQ(replies(), (std::vector<std::pair<int, size_t>>{{5, 5 * 6}}));

  controller.handleReceivedChanges({set});  // nothing changes: answered, not rebuilt
  EXPECT_EQ(replies().size(), 1u);

  // Five changes give four warnings and no reply. The first lacks a period, and the second has an
  // unknown mode, reported as an invalid payload before its short period matters. The third is
  // well formed but refused, so its warning lists the values. A removeall of 0 is silently
  // ignored, while 7 is invalid.
  controller.handleReceivedChanges(
      {change(0x00, {{"statusclassid", "0"}, {"statusid", "131"}, {"streammode", "1"}}),
       change(0x00,
              {{"statusclassid", "0"}, {"statusid", "131"}, {"period", "5"}, {"streammode", "3"}}),
       change(
           0x00,
           {{"statusclassid", "0"}, {"statusid", "129"}, {"period", "100"}, {"streammode", "0"}}),
       change(0x02, {{"removeall", "0"}}), change(0x02, {{"removeall", "7"}})});
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{
          "SetStreamStatus ignored: invalid payload", "SetStreamStatus ignored: invalid payload",
          "SetStreamStatus rejected: class=0x0000 id=0x0081 period_ms=100 stream_mode=0",
          "RemoveStreamStatusAll ignored: invalid payload"}));

  // One batch, two commands: one refresh and one reply after both.
  controller.handleReceivedChanges(
      {change(0x00,
              {{"statusclassid", "0"}, {"statusid", "0x83"}, {"period", "0"}, {"streammode", "2"}}),
       change(0x01, {{"statusclassid", "0xA1"}, {"statusid", "0x80"}}),
       change(0x01, {{"statusclassid", "0"}, {"statusid", "0x85"}})});
  // The count stays at 5: the first command alters stream 0x83 in place, and the two removals take
  // nothing away.
  EXPECT_EQ(replies(), (std::vector<std::pair<int, size_t>>{{5, 5 * 6}}));
  controller.handleReceivedChanges({change(0x02, {{"removeall", "1"}})});
  EXPECT_EQ(cachedStreamCount(), 4u);
  EXPECT_EQ(replies(), (std::vector<std::pair<int, size_t>>{{4, 4 * 6}}));
  // Changes of other classes are not commands.
  auto other = change(
      0x00, {{"statusclassid", "0"}, {"statusid", "131"}, {"period", "100"}, {"streammode", "0"}});
  other.classCode = 0x80;
  controller.handleReceivedChanges({other});
  EXPECT_TRUE(replies().empty());
}
