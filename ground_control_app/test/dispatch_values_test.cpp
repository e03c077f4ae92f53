// Command intake and dispatch, device values, the tracking-active indication and the topic
// settings that move (or refuse to move) the node's endpoints.
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"

#include "std_msgs/msg/bool.hpp"
#include "test_support.hpp"

namespace gc_test {
namespace {

// Records which handler each group reached, with the group's keys in order.
class DispatchProbe : public GroundControlApp {
 public:
  using GroundControlApp::GroundControlApp;
  // Values are not kept, so tests built on this judge routing and key order, not what a command
  // asked for.
  struct Call {
    std::string handler;
    uint32_t item;
    std::vector<std::string> keys;
  };
  // Calls pile up until a test clears them. Some tests clear before each command, others wait for
  // the running total to reach the next number.
  std::vector<Call> calls;

 protected:
  // Keys are appended in the group's own order, which lets a test see whether grouping reordered
  // the entries.
  void record(const char* handler, uint32_t item, const Group& group) {
    Call call{handler, item, {}};
    for (const auto& m : group) call.keys.push_back(m.key);
    calls.push_back(call);
  }
// The stringised name is what commandItems() is compared with, so the table has to spell the
// methods exactly. "override" makes the build fail if the base class has no virtual method of that
// signature. The base handler is not called, so a dispatched command has no effect beyond the
// record.
#define GC_PROBE_HANDLER(name)                                      \
  void name(uint32_t, uint32_t item, const Group& group) override { \
    record(#name, item, group);                                     \
  }
  // A handler left out of this list would run for real and leave no record, and the tests would
  // then count zero calls for its item.
  GC_PROBE_HANDLER(handleAddTracker)
  GC_PROBE_HANDLER(handleFollowMeEnable)
  GC_PROBE_HANDLER(handleMainCamId)
  GC_PROBE_HANDLER(handleSetDetection)
  GC_PROBE_HANDLER(handleSetStab)
  GC_PROBE_HANDLER(handleRollStab)
  GC_PROBE_HANDLER(handleRecord)
  GC_PROBE_HANDLER(handleSnapshot)
  GC_PROBE_HANDLER(handleSetTime)
  GC_PROBE_HANDLER(handleConfigureIp)
  GC_PROBE_HANDLER(handleSetStreamingParams)
  GC_PROBE_HANDLER(handleSetStreamingEncoder)
  GC_PROBE_HANDLER(handleSetStreamingIntervals)
  GC_PROBE_HANDLER(handleSetStreamingEndpoint)
#undef GC_PROBE_HANDLER
};

using DispatchTest = GroundControlTest;

// Every command item of device 128 and its handler.
const std::map<uint32_t, std::string>& commandItems() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid. A new command item needs a row here as well as a probe handler above.
  static const std::map<uint32_t, std::string> table = {{0x00, "handleAddTracker"},
                                                        {0x01, "handleFollowMeEnable"},
                                                        {0x02, "handleMainCamId"},
                                                        {0x04, "handleSetDetection"},
                                                        {0x05, "handleSetStab"},
                                                        {0x06, "handleRollStab"},
                                                        {0x20, "handleRecord"},
                                                        {0x21, "handleSnapshot"},
                                                        {0x30, "handleSetTime"},
                                                        {0x40, "handleConfigureIp"},
                                                        {0x41, "handleSetStreamingParams"},
                                                        {0x42, "handleSetStreamingEncoder"},
                                                        {0x43, "handleSetStreamingIntervals"},
                                                        {0x44, "handleSetStreamingEndpoint"}};
  return table;
}

// Walks items 0x00 to 0xFF with the same meaningless key "k", so the item alone can decide the
// handler.
TEST_F(DispatchTest, EveryItemOfDevice128ReachesItsHandlerAndNothingElseDoes) {
  auto app = start<DispatchProbe>();
  const std::map<uint32_t, std::string>& table = commandItems();
  for (uint32_t item = 0; item < 0x100; ++item) {
    app->calls.clear();
    app->onArray(arrayOf({integer(item, "k", 1)}));
    const auto expected = table.find(item);
    if (expected == table.end()) {
      EXPECT_TRUE(app->calls.empty()) << "item " << item;
    } else {
      // Has to be an ASSERT: with no recorded call, the next line would index an empty vector.
      ASSERT_EQ(app->calls.size(), 1u) << "item " << item;
      EXPECT_EQ(app->calls[0].handler, expected->second);
    }
  }
}

// The deployed task engine rules (deploy/config/task_engine_config.json) and this node's commands
// agree: every item a rule sends on /ground_app/input reaches a handler, and every command item
// is sent by a rule from the MAVLink manager's requests (its commands reach the node from
// MAVLink as well as from ground_command).
TEST_F(DispatchTest, TheDeployedRulesFeedEveryCommandItemAndOnlyThose) {
  auto app = start<DispatchProbe>();
  // The rules are read from the source tree that PAYLOAD_SOURCE_DIR names, so the test's
  // environment has to set it.
  std::ifstream file(std::string(std::getenv("PAYLOAD_SOURCE_DIR")) +
                     "/deploy/config/task_engine_config.json");
  std::stringstream text;
  text << file.rdbuf();
  const SwJsonDocument doc = SwJsonDocument::fromJson(SwString(text.str()));
  ASSERT_TRUE(doc.isObject());
  // A set, because several rules may send the same item and only its presence matters to the
  // second loop.
  std::set<uint32_t> fed;
  const SwJsonArray streams = doc.object().value("streams").toArray();
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const SwJsonArray actions = streams.at(i).toObject().value("actions").toArray();
    for (std::size_t a = 0; a < actions.size(); ++a) {
      const SwJsonObject action = actions.at(a).toObject();
      // Rules may also publish elsewhere; those actions are passed over before their device and
      // item are looked at.
      if (action.value("output_topics").toString() != "/ground_app/input") continue;
      const SwJsonObject out = action.value("output_msg").toObject();
      const auto item = static_cast<uint32_t>(out.value("packetId").toInt());
      // Checked apart from the dispatch below, because the message sent there is built by the test
      // and does not take its device from the rule.
      ASSERT_EQ(out.value("deviceId").toInt(), 128);
      app->calls.clear();
      // Only the rule's item is tried. The keys and values that the rule would fill in are not
      // covered here.
      app->onArray(arrayOf({integer(item, "k", 1)}));
      EXPECT_EQ(app->calls.size(), 1u)
          << "a rule sends item " << item << ", which no handler takes";
      fed.insert(item);
    }
  }
  // The other direction: a command item that no rule sends is named together with its handler.
  for (const auto& [item, handler] : commandItems()) {
    EXPECT_EQ(fed.count(item), 1u) << "no rule sends item " << item << " (" << handler << ")";
  }
}

// Entries of one item form one group even when another item stands between them. In the first row
// the two 0x20 entries reach handleRecord together, as "recording" then "targetcammask", and the
// 0x21 entry arrives as a group of its own.
TEST_F(DispatchTest, GroupsKeepArrayOrderAndOtherDevicesAreDropped) {
  LogCapture logs;
  auto app = start<DispatchProbe>({rclcpp::Parameter("private_debug_mode", true)});
  struct Case {
    const char* what;
    std::vector<DeviceMessage> messages;
    std::vector<std::pair<uint32_t, std::vector<std::string>>> expected;  // sorted by item
  };
  const std::vector<Case> cases = {
      {"two 0x20 entries and one 0x21",
       {boolean(0x20, "recording", true), integer(0x21, "targetcammask", 1),
        integer(0x20, "targetcammask", 3)},
       {{0x20, {"recording", "targetcammask"}}, {0x21, {"targetcammask"}}}},
      {"device 144", {integer(0x20, "recording", 1, 144)}, {}},
      {"unknown item 0x51", {integer(0x51, "x", 1)}, {}},
      {"empty array", {}, {}},
      {"gateway then ipcidr",
       {text(0x40, "gateway", "10.0.0.1"), text(0x40, "ipcidr", "10.0.0.5/24")},
       {{0x40, {"gateway", "ipcidr"}}}},
  };
  for (const Case& c : cases) {
    app->calls.clear();
    // Dispatch runs on this thread; the node's own threads may log meanwhile.
    const size_t linesBefore = LogCapture::takenOnThisThread().size();
    app->onArray(arrayOf(c.messages));
    std::vector<std::pair<uint32_t, std::vector<std::string>>> got;
    for (const auto& call : app->calls) got.emplace_back(call.item, call.keys);
    // Sorting makes the comparison independent of the order in which the items were dispatched.
    // The key lists move as a whole, so the order inside each group is still checked.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected) << c.what;
    // Nothing but the intake trace is written for any of them.
    const auto lines = LogCapture::takenOnThisThread();
    // Exactly one new line also proves that a foreign device or an unknown item is dropped without
    // a warning. The trace counts messages and not groups: the first row gives 3 although only two
    // handlers are called.
    ASSERT_EQ(lines.size(), linesBefore + 1) << c.what;
    EXPECT_EQ(lines.back(), "onArray: " + std::to_string(c.messages.size()) + " item(s)") << c.what;
  }
}

TEST_F(DispatchTest, WarningsAboutIgnoredCommandsAreLimitedPerItem) {
  LogCapture logs;
  GroundControlApp::Seams seams = cannedSeams();
  // Short enough for the test to outwait, yet long enough that the five repeated commands are
  // expected to fall within one interval.
  seams.commandWarningInterval = std::chrono::milliseconds(1000);
  auto app = start({}, seams);
  // Counts lines that contain the text, so the later line with the held-back suffix would match
  // the plain warning too. The plain text is therefore counted before that line can exist.
  const auto count = [](const std::string& text) {
    size_t n = 0;
    for (const auto& line : LogCapture::taken()) n += line.find(text) != std::string::npos;
    return n;
  };
  const char* kMain =
      "main camera command (item 0x02) ignored: camId 'left' is not a camera number";
  // A station repeating a bad command: one line, then the others held back and counted.
  for (int i = 0; i < 5; ++i) app->onArray(arrayOf({text(0x02, "camid", "left")}));
  // Five commands give one written line and four held back, the 4 that the suffix reports further
  // down.
  EXPECT_EQ(count(kMain), 1u);
  // Another item has a limit of its own.
  app->onArray(
      arrayOf({boolean(0x04, "detectionEnabled", true), integer(0x04, "targetcammask", 1)}));
  // This comes while item 0x02 is still being held back, so a limit shared by both items would
  // have swallowed it.
  EXPECT_EQ(count("detection command (item 0x04) ignored: no \"algorithmName\""), 1u);
  // Outlasts the 1000 ms interval. The next bad command is then written again and carries the
  // number suppressed since the first.
  spinFor(1100ms);
  app->onArray(arrayOf({text(0x02, "camid", "left")}));
  EXPECT_EQ(count(std::string(kMain) + " (4 warnings of this item held back)"), 1u);
  // Commands that are ignored must not make the node report a main camera.
  EXPECT_TRUE(valuesWithKey("mainCamId").empty());
}

// The running total in app->calls tells the steps apart: one call before the move, a second from
// the new topic, and a third after the refused name.
TEST_F(DispatchTest, InputMovesWithTopicChangesInAndARefusedNameKeepsTheOldTopic) {
  auto app = start<DispatchProbe>();
  auto other = station_->create_publisher<DeviceMessageArray>(
      "/elsewhere/input", rclcpp::QoS(rclcpp::KeepLast(10)).reliable());
  send({integer(0x02, "camid", 1)});
  // The first command has to arrive before the topic changes, or it could be lost with the old
  // subscription.
  ASSERT_TRUE(spinUntil([&] { return app->calls.size() == 1; }));

  ASSERT_TRUE(
      app->set_parameter(rclcpp::Parameter("topic_changes_in", "/elsewhere/input")).successful);
  send({integer(0x02, "camid", 2)});  // the old topic is no longer heard
  other->publish(arrayOf({integer(0x05, "stabilization", 1)}));
  ASSERT_TRUE(spinUntil([&] { return app->calls.size() == 2; }));
  // Gives a command wrongly taken from the old topic time to show up as an extra call before the
  // count is checked again.
  spinFor(50ms);
  ASSERT_EQ(app->calls.size(), 2u);
  // The count alone could have been reached by the command on the old topic, which was item 0x02.
  // Item 0x05 was sent only on the new one.
  EXPECT_EQ(app->calls[1].item, 0x05u);

  // A name the client library refuses is refused as a change; the node keeps listening.
  EXPECT_FALSE(
      app->set_parameter(rclcpp::Parameter("topic_changes_in", "bad topic//name")).successful);
  // The refused name must not remain in the parameter either, so that what it reads and what the
  // node listens to stay the same.
  EXPECT_EQ(app->get_parameter("topic_changes_in").as_string(), "/elsewhere/input");
  other->publish(arrayOf({integer(0x06, "rollstabenabled", 1)}));
  ASSERT_TRUE(spinUntil([&] { return app->calls.size() == 3; }));
}

using DeviceValueTest = GroundControlTest;

TEST_F(DeviceValueTest, EachValueGoesOutAloneWithItsType) {
  auto app = start();
  // Lets values published at start arrive first, so that clearValues() removes them.
  spinFor(50ms);
  clearValues();
  app->sendDv(128, 0x84, "diskPercentUsed", 42.5);
  app->sendDv(128, 0x81, "recordTimeSec0", -1);
  app->sendDv(128, 0x81, "recordingCamMask.camera0", true);
  app->sendStr(128, 0x82, "networkInfo", "");
  // The node's timers publish values of their own meanwhile (recording, disk, network: one came
  // in on a loaded machine). The four sent here went out back to back, from the test's thread
  // while nothing spun: they are the four arrays from the one with this disk figure.
  std::vector<DeviceMessage> got;
  bool alone = true;
  ASSERT_TRUE(spinUntil([&] {
    // The received arrays are shared with the station's subscription, hence the lock. Every poll
    // starts over with an empty result, because the previous one may have seen only part of the
    // four.
    std::lock_guard<std::mutex> lock(mutex_);
    got.clear();
    alone = true;
    for (size_t i = 0; i < arrays_.size() && got.empty(); ++i) {
      const auto& first = arrays_[i].messages;
      // The key alone is not enough, since the node sends disk figures of its own; the value 42.5
      // marks the one from this test.
      if (first.empty() || first[0].key != "diskPercentUsed" ||
          first[0].value.double_value != 42.5) {
        continue;
      }
      // Takes at most the four arrays from i to i + 3. An array with more than one message clears
      // "alone", even if the total still comes to four.
      for (size_t k = i; k < arrays_.size() && k < i + 4; ++k) {
        alone = alone && arrays_[k].messages.size() == 1;
        got.insert(got.end(), arrays_[k].messages.begin(), arrays_[k].messages.end());
      }
    }
    // Fewer than four means the rest are still on their way, so polling goes on. More than four
    // ends the wait and fails the size check below.
    return got.size() >= 4;
  }));
  EXPECT_TRUE(alone) << "each value in an array of its own";
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].device_id, 128u);
  // The item travels as message_id: 0x84 is 132.
  EXPECT_EQ(got[0].message_id, 132u);
  EXPECT_EQ(got[0].value.type, ParameterType::PARAMETER_DOUBLE);
  EXPECT_EQ(got[0].value.double_value, 42.5);
  EXPECT_EQ(got[1].value.type, ParameterType::PARAMETER_INTEGER);
  EXPECT_EQ(got[1].value.integer_value, -1);
  EXPECT_EQ(got[2].value.type, ParameterType::PARAMETER_BOOL);
  EXPECT_TRUE(got[2].value.bool_value);
  EXPECT_EQ(got[3].value.type, ParameterType::PARAMETER_STRING);
  // An empty string is a value like any other and must still be sent, with its string type.
  EXPECT_EQ(got[3].value.string_value, "");
}

// The four calls give follow-me without a tracker (false), both (true), both again (true) and a
// tracker without follow-me (false). The repeated true matters: publishing only on a change would
// give three messages, and the wait for four would time out.
TEST_F(DeviceValueTest, TrackingActiveIsFollowMeAndTrackerTogetherOnEveryCall) {
  auto app = start();
  std::vector<bool> heard;
  auto sub = station_->create_subscription<std_msgs::msg::Bool>(
      "/stanag_interface/tracking_active", rclcpp::QoS(rclcpp::KeepLast(10)),
      [&heard](const std_msgs::msg::Bool& b) { heard.push_back(b.data); });
  app->setFollowMeEnabledState(true);
  app->setHasTrackerState(true);
  app->setHasTrackerState(true);
  app->setFollowMeEnabledState(false);
  ASSERT_TRUE(spinUntil([&] { return heard.size() == 4; }));
  EXPECT_EQ(heard, (std::vector<bool>{false, true, true, false}));
}

TEST_F(DeviceValueTest, ValuesMoveWithDvmsgTopicOutAndARefusedNameKeepsThem) {
  auto app = start();
  std::vector<std::string> moved;
  // The new topic also receives the node's periodic values, so only the key used by this test is
  // collected.
  auto movedSub = station_->create_subscription<DeviceMessageArray>(
      "/station/values", rclcpp::QoS(rclcpp::KeepLast(100)).reliable(),
      [&moved](const DeviceMessageArray& a) {
        for (const auto& m : a.messages) {
          if (m.key == "networkInfo") moved.push_back(m.value.string_value);
        }
      });
  std::vector<bool> tracking;
  auto trackingSub = station_->create_subscription<std_msgs::msg::Bool>(
      "/stanag_interface/tracking_active", rclcpp::QoS(rclcpp::KeepLast(10)),
      [&tracking](const std_msgs::msg::Bool& b) { tracking.push_back(b.data); });
  spinFor(30ms);
  ASSERT_TRUE(
      app->set_parameter(rclcpp::Parameter("dvmsg_topic_out", "/station/values")).successful);
  // Empties what the station heard before the move, so the check on the old topic below is
  // confined to what arrives from here on.
  clearValues();
  app->sendStr(128, 0x82, "networkInfo", "moved");
  app->setFollowMeEnabledState(false);  // its publisher was made again, on the same topic
  // One message on each topic shows that both the values and the tracking indication still go out
  // after the change.
  ASSERT_TRUE(spinUntil([&] { return moved.size() == 1 && tracking.size() == 1; }));
  spinFor(30ms);
  // Nothing sent after the move reaches the old topic (the node's own periodic values published
  // just before the move may still arrive there).
  for (const DeviceMessage& m : values(0x82)) {
    EXPECT_NE(m.key, "networkInfo") << "a value sent after the move reached the old topic";
  }

  EXPECT_FALSE(
      app->set_parameter(rclcpp::Parameter("dvmsg_topic_out", "no spaces allowed")).successful);
  app->sendStr(128, 0x82, "networkInfo", "still here");
  // A second value on the moved topic shows that the refused name left the working publisher in
  // place.
  ASSERT_TRUE(spinUntil([&] { return moved.size() == 2; }));
  EXPECT_EQ(moved[1], "still here");
}

TEST_F(DeviceValueTest, TimeSyncThresholdIsOnlyLogged) {
  LogCapture logs;
  auto app = start();
  ASSERT_TRUE(app->set_parameter(rclcpp::Parameter("time_sync_threshold_sec", 2.5)).successful);
  // The value is written with three decimals, so 2.5 appears as 2.500.
  EXPECT_TRUE(LogCapture::contains("time_sync_threshold_sec set to 2.500 seconds"));
}

}  // namespace
}  // namespace gc_test
