// The legacy station's rules on a hand-driven clock and alarm: REQCMD selection and freshness,
// REQID text, owed replies, the return to AUTO, AUTO OUTPUT commands and their schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device_linker_legacy/legacy_linker_core.hpp"

using namespace std::chrono_literals;
using device_linker_legacy::AutoOutput;
using device_linker_legacy::Entry;
using device_linker_legacy::LegacyLinkerCore;
using device_linker_legacy::Mode;
using device_linker_legacy::SetValueKey;
using device_linker_legacy::Status;
using Bloc = std::pair<int, int>;

namespace {

// Equals 16 in decimal. The AUTO OUTPUT commands and several log lines below write the same class
// as 16, while the state-change lines print it as 0x10.
constexpr uint8_t kMount = 0x10;  // a device class of the fake protocol

// The node's part played by hand: a clock that moves only when told, an alarm that fires only
// when the test runs it, and records of what was sent.
class FakeHost : public LegacyLinkerCore::Host {
 public:
  using Clock = LegacyLinkerCore::Clock;

  Clock::time_point now() override { return clock; }
  // Holds one alarm at most: arming again replaces the earlier time, so a test sees only the
  // latest request in alarmAt. alarmDelays keeps the whole history, which lets a test check the
  // rounding of a delay separately from the resulting time.
  void armAlarm(std::chrono::milliseconds delay) override {
    alarmAt = clock + delay;
    alarmDelays.push_back(delay);
  }
  void cancelAlarm() override { alarmAt.reset(); }
  bool isKnownBloc(uint8_t classCode, uint8_t blocId) const override {
    return known.count({classCode, blocId}) != 0;
  }
  // Records the request even for an unknown bloc; only the return value tells the core whether the
  // bloc exists. A reply to an undefined bloc would therefore still show up in replies.
  bool queueReplyBloc(uint8_t classCode, uint8_t blocId) override {
    replies.emplace_back(classCode, blocId);
    replyTimes.push_back(clock);
    return isKnownBloc(classCode, blocId);
  }
  void publishReqid(uint8_t classCode, const std::string& ids) override {
    reqids.emplace_back(classCode, ids);
  }
  bool debugEnabled() const override { return true; }
  // Drops the file and line arguments and keeps the text alone, so expected log lines do not
  // depend on source positions.
  void debug(const char*, int, const std::string& text) override { lines.push_back(text); }

  // Compares whole lines, not fragments: a changed space or number makes the check fail. It tells
  // neither how often nor in what order a line was logged.
  bool logged(const std::string& text) const {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  Clock::time_point clock = Clock::time_point(1000s);
  std::optional<Clock::time_point> alarmAt;
  std::vector<std::chrono::milliseconds> alarmDelays;
  // Ids 0x01 and 0x0A act as command ids and those from 0x81 as status ids. 0x90 and 0x99 are left
  // out on purpose, since the tests use them as unknown blocs, and class 0xFF is present for the
  // case that clamps class 300 to 255.
  std::set<Bloc> known = {{kMount, 0x01}, {kMount, 0x0A}, {kMount, 0x81}, {kMount, 0x82},
                          {kMount, 0x83}, {0x00, 0x81},   {0xFF, 0x81}};
  std::vector<Bloc> replies;
  std::vector<Clock::time_point> replyTimes;
  std::vector<std::pair<int, std::string>> reqids;
  std::vector<std::string> lines;
};

// GoogleTest builds a new fixture for each TEST_F, so entries, outputs and the clock start afresh
// in every test. Table-driven tests that need the same isolation between rows create their own
// host and core inside the loop.
class CoreTest : public ::testing::Test {
 protected:
  // Updates a bloc as a set-values message of `keys` values would, then flushes owed replies.
  void setValues(uint8_t cls, uint8_t id, int keys = 1) {
    // Repeats one key `keys` times, because the unsolicited count goes up per key and not per
    // message. The false flag marks ordinary values; true marks a REQID key, which is not counted.
    std::vector<SetValueKey> values(static_cast<size_t>(keys), SetValueKey{cls, id, false});
    // The three calls keep the order of one message: count the keys, mark the bloc as updated,
    // then send what is owed. Flushing before marking would find the bloc still waiting for its
    // values and send nothing.
    core.noteUnsolicitedValues(values);
    core.markSetValues(values);
    core.flushPendingReplies(true);
  }
  // A received AUTO OUTPUT bloc (or any bloc) decoded into one change.
  void receive(uint32_t cls, uint32_t id,
               const std::vector<std::pair<std::string, std::string>>& items) {
    // Names and values are parallel lists: the value at an index belongs to the key at the same
    // index, so both are pushed in the same pass.
    DeviceLinker::DataChange change;
    change.classCode = cls;
    change.blocId = id;
    for (const auto& [k, v] : items) {
      change.keys.push_back(SwString(k));
      change.values.push_back(SwString(v));
    }
    core.onReceivedChanges({change});
  }
  void autoOutputCommand(const std::string& cls, const std::string& id,
                         const std::string& seconds) {
    receive(0x00, 0x3F, {{"REQCLASS", cls}, {"REQID", id}, {"REQ", seconds}});
  }
  // Runs the alarm each time it is due until `until`, as the executor would (bounded).
  void runUntil(FakeHost::Clock::time_point until) {
    // The bound ends the loop if the core kept arming an alarm that never moved past `until`. An
    // alarm due exactly at `until` still runs.
    for (int i = 0; i < 10000 && host.alarmAt && *host.alarmAt <= until; ++i) {
      host.clock = *host.alarmAt;
      // The alarm is cleared before the tick because it fires once. If the core did not arm it
      // again, the loop would end here instead of repeating an old time.
      host.alarmAt.reset();
      core.onAutoOutputTimer();
    }
    // The clock ends at `until` even when no alarm was due, so later steps can count from a known
    // time.
    host.clock = until;
  }
  Entry entryOf(uint8_t cls, uint8_t id) {
    const auto e = core.entry(cls, id);
    // A missing entry is reported as a failure without stopping the test, so the default Entry on
    // the next line keeps value access from throwing.
    EXPECT_TRUE(e.has_value());
    return e.value_or(Entry{});
  }

  // Declared before the core, which is built on a reference to it: members are constructed in
  // declaration order and destroyed in reverse, so the host exists for the core's whole life.
  FakeHost host;
  LegacyLinkerCore core{host};
};

// ---------------------------------------------------------------------------------------------
// REQCMD

TEST_F(CoreTest, ReqCmdSelectsIdsAsConfigured) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool zeroTerminator;
    bool allowNonStatus;
    std::string forwarded;  // REQID text sent ("" for none)
  };
  const Case cases[] = {
      {"zero ends the list", {0x81, 0x00, 0x82}, true, false, "81"},
      {"zero skipped as a command id", {0x81, 0x00, 0x82}, false, false, "8182"},
      {"repeated id once", {0x81, 0x81, 0x82, 0x81}, true, false, "8182"},
      {"command ids skipped", {0x01, 0x81, 0x0A}, true, false, "81"},
      {"command ids allowed, in request order", {0x81, 0x0A}, true, true, "810A"},
      {"unknown id dropped", {0x90, 0x81}, true, false, "81"},
      {"leading zero: nothing", {0x00, 0x81}, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host and core for each row, since a request changes the state of its blocs and would
    // alter the outcome of the next row.
    FakeHost h;
    LegacyLinkerCore k(h);
    k.setReqcmdZeroTerminator(c.zeroTerminator);
    k.setReqidAllowNonStatusIds(c.allowNonStatus);
    EXPECT_TRUE(k.onReqCmd(kMount, c.payload).empty());  // nothing is fresh yet
    if (c.forwarded.empty()) {
      EXPECT_TRUE(h.reqids.empty());
    } else {
      // ASSERT and not EXPECT, because the next line indexes the list and must not run when it is
      // empty.
      ASSERT_EQ(h.reqids.size(), 1u);
      EXPECT_EQ(h.reqids[0], std::make_pair(int{kMount}, c.forwarded));
    }
  }
  // This log line prints in decimal: class 0x10 is 16 and id 0x90 is 144.
  core.onReqCmd(kMount, {0x90});
  EXPECT_TRUE(host.logged("REQCMD: dropping unknown requested block class=16 id=144"));
}

TEST_F(CoreTest, ReqCmdAnswersFromCacheOnlyWhileFresh) {
  struct Case {
    int ttlMs;
    std::chrono::milliseconds age;
    bool fromCache;
  };
  // The limit is inclusive: with a ttl of 100 ms, data aged 100 ms still answers and data aged 101
  // ms does not. A ttl of zero or below switches expiry off, so even data an hour old is served.
  const Case cases[] = {{100, 50ms, true},   {100, 100ms, true}, {100, 101ms, false},
                        {100, 150ms, false}, {0, 3600s, true},   {-5, 3600s, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ttlMs) + " ms ttl, age " + std::to_string(c.age.count()) + " ms");
    FakeHost h;
    LegacyLinkerCore k(h);
    k.setFreshDataTtlMs(c.ttlMs);
    k.markSetValues({{kMount, 0x81, false}});
    h.clock += c.age;
    // The returned ids are those answered from the cache. A stale id is missing from the result
    // and appears in a REQID instead, so exactly one of the two lists has an element.
    const std::vector<uint8_t> answered = k.onReqCmd(kMount, {0x81});
    EXPECT_EQ(answered.size(), c.fromCache ? 1u : 0u);
    EXPECT_EQ(h.reqids.size(), c.fromCache ? 0u : 1u);
    const Entry e = k.entry(kMount, 0x81).value();
    // An answer from the cache leaves the entry untouched in AUTO/UPDATED. A forwarded request
    // moves it to MANUAL/PENDING and sets pending, the mark of a reply that is still owed.
    EXPECT_EQ(e.mode, c.fromCache ? Mode::AUTO : Mode::MANUAL);
    EXPECT_EQ(e.status, c.fromCache ? Status::UPDATED : Status::PENDING);
    EXPECT_EQ(e.pending, !c.fromCache);
  }
}

TEST_F(CoreTest, StaleRequestIsForwardedAndAnsweredAfterTheValuesArrive) {
  core.markSetValues({{kMount, 0x81, false}});
  // Past the default ttl of 100 ms, so the cached values no longer answer the request.
  host.clock += 150ms;
  EXPECT_TRUE(core.onReqCmd(kMount, {0x81}).empty());
  ASSERT_EQ(host.reqids.size(), 1u);
  EXPECT_EQ(host.reqids[0].second, "81");
  EXPECT_TRUE(
      host.logged("[DeviceLinkerLegacy] class=0x10 id=0x81 REQCMD AUTO/UPDATED -> MANUAL/PENDING"));

  setValues(kMount, 0x82);  // another bloc: nothing owed for it
  EXPECT_TRUE(host.replies.empty());
  setValues(kMount, 0x81);
  EXPECT_EQ(host.replies, (std::vector<Bloc>{{kMount, 0x81}}));
  setValues(kMount, 0x81);  // owed once
  EXPECT_EQ(host.replies.size(), 1u);

  // Fresh but MANUAL: still asked for each time.
  EXPECT_TRUE(core.onReqCmd(kMount, {0x81}).empty());
  // The values arrived at this very clock time, yet a second REQID goes out: freshness answers a
  // request only while the bloc is in AUTO.
  EXPECT_EQ(host.reqids.size(), 2u);
  EXPECT_TRUE(
      host.logged("[DeviceLinkerLegacy] class=0x10 id=0x81 REQCMD_MANUAL_REFRESH MANUAL/UPDATED -> "
                  "MANUAL/PENDING"));
}

TEST_F(CoreTest, FirstRequestForABlocWithoutDataLogsItsStateChange) {
  // No entry exists before this call. The log shows the state a bloc has before its first data,
  // AUTO/NO_DATA, as the starting point of the change.
  core.onReqCmd(kMount, {0x81});
  EXPECT_TRUE(
      host.logged("[DeviceLinkerLegacy] class=0x10 id=0x81 REQCMD AUTO/NO_DATA -> MANUAL/PENDING"));
}

TEST_F(CoreTest, ReqidTextDropsUnknownIds) {
  // Only the first call yields a message: a list with nothing left after filtering, or empty from
  // the start, sends no REQID. Id 0x0A passes here, as this call filters unknown ids only, while
  // REQCMD by default also skips command ids.
  core.publishReqidRequest(kMount, {0x81, 0x99, 0x0A});
  core.publishReqidRequest(kMount, {0x99});
  core.publishReqidRequest(kMount, {});
  EXPECT_EQ(host.reqids, (std::vector<std::pair<int, std::string>>{{kMount, "810A"}}));
  EXPECT_TRUE(host.logged("REQID forward: dropping unknown block class=16 id=153"));
}

// ---------------------------------------------------------------------------------------------
// Set values and owed replies

TEST_F(CoreTest, ManualBlocReturnsToAutoAfterMoreUnsolicitedValuesThanTheThreshold) {
  core.onReqCmd(kMount, {0x81});
  setValues(kMount, 0x81);  // the answer to the request: count 1
  // Brings the count to 10, which is the threshold itself. The mode changes only when the count
  // exceeds it, so the bloc must still be MANUAL after this loop.
  for (int i = 2; i <= 10; ++i) setValues(kMount, 0x81);
  EXPECT_EQ(entryOf(kMount, 0x81).mode, Mode::MANUAL);
  setValues(kMount, 0x81);  // the 11th
  EXPECT_EQ(entryOf(kMount, 0x81).mode, Mode::AUTO);
  EXPECT_EQ(entryOf(kMount, 0x81).unsolicitedCount, 0);
  EXPECT_TRUE(
      host.logged("[DeviceLinkerLegacy] class=0x10 id=0x81 AUTO_DETECT_UNSOLICITED_SET_VALUES "
                  "MANUAL/UPDATED -> AUTO/UPDATED"));

  // A request in between starts the count again; a bloc of five keys counts five.
  core.markSetValues({{kMount, 0x82, false}});
  // Ages the data beyond the ttl. Otherwise the next request would be answered from the cache and
  // the bloc would stay in AUTO, leaving nothing to count back from.
  host.clock += 1s;
  core.onReqCmd(kMount, {0x82});
  for (int i = 0; i < 8; ++i) setValues(kMount, 0x82);
  // Without the reset by this request, the 8 values already counted plus the first 5 below would
  // make 13 and end MANUAL too early. With it, 5 + 5 = 10 stays MANUAL and one more key makes 11.
  core.onReqCmd(kMount, {0x82});
  EXPECT_EQ(entryOf(kMount, 0x82).unsolicitedCount, 0);
  setValues(kMount, 0x82, 5);
  setValues(kMount, 0x82, 5);
  EXPECT_EQ(entryOf(kMount, 0x82).mode, Mode::MANUAL);
  setValues(kMount, 0x82, 1);
  EXPECT_EQ(entryOf(kMount, 0x82).mode, Mode::AUTO);

  // REQID messages do not count.
  core.onReqCmd(kMount, {0x83});
  // Twenty keys are well over the threshold of 10, so the bloc would return to AUTO if keys with
  // the REQID flag were counted.
  std::vector<SetValueKey> reqids(20, SetValueKey{kMount, 0x83, true});
  core.noteUnsolicitedValues(reqids);
  EXPECT_EQ(entryOf(kMount, 0x83).mode, Mode::MANUAL);
}

TEST_F(CoreTest, OwedRepliesWaitForAnUpdateAndAnyFlush) {
  core.onReqCmd(kMount, {0x81, 0x82});
  // Received status updates the bloc; the reply leaves with the next set-values, even empty.
  receive(kMount, 0x82, {{"Zoom", "3"}});
  EXPECT_TRUE(host.replies.empty());
  core.noteUnsolicitedValues({});
  core.markSetValues({});
  // The forced flush sends one reply and not two: 0x81 was requested as well, but no values have
  // arrived for it, so its reply stays owed.
  EXPECT_EQ(core.flushPendingReplies(true), 1u);
  EXPECT_EQ(host.replies, (std::vector<Bloc>{{kMount, 0x82}}));

  // Unforced, a flush leaves blocs updated less than pending_flush_delay_ms ago.
  core.markSetValues({{kMount, 0x81, false}});
  // The default delay is 30 ms and the limit is inclusive: after 29 ms the update is too recent
  // for an unforced flush, after 30 ms the reply leaves.
  host.clock += 29ms;
  EXPECT_EQ(core.flushPendingReplies(false), 0u);
  host.clock += 1ms;
  EXPECT_EQ(core.flushPendingReplies(false), 1u);
  EXPECT_EQ(host.replies.back(), (Bloc{kMount, 0x81}));
}

// ---------------------------------------------------------------------------------------------
// AUTO OUTPUT

TEST_F(CoreTest, AutoOutputCommandsAreReadFromTheirValues) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> items;
    std::optional<Bloc> bloc;  // where an output is expected
    int64_t periodMs;          // 0: none kept
  };
  // Numbers are rounded and clamped before use. In the halves case 15.5 becomes class 16, 128.5
  // becomes id 129, and 0.0015 s is 1.5 ms, which becomes 2 ms. A period of 0.0004 s is 0.4 ms and
  // rounds to 0, which means no output, as a negative one does.
  const Case cases[] = {
      {"half a second",
       {{"REQCLASS", "16"}, {"REQID", "129"}, {"REQ", "0.5"}},
       Bloc{kMount, 0x81},
       500},
      {"capped at 10 s",
       {{"REQCLASS", "16"}, {"REQID", "129"}, {"REQ", "30"}},
       Bloc{kMount, 0x81},
       10000},
      {"below half a millisecond",
       {{"REQCLASS", "16"}, {"REQID", "129"}, {"REQ", "0.0004"}},
       std::nullopt,
       0},
      {"negative", {{"REQCLASS", "16"}, {"REQID", "129"}, {"REQ", "-2"}}, std::nullopt, 0},
      {"lower-case keys",
       {{"reqclass", "16"}, {"reqid", "129"}, {"Req", "0.25"}},
       Bloc{kMount, 0x81},
       250},
      {"class clamped to 255",
       {{"REQCLASS", "300"}, {"REQID", "129"}, {"REQ", "1"}},
       Bloc{0xFF, 0x81},
       1000},
      {"halves away from zero",
       {{"REQCLASS", "15.5"}, {"REQID", "128.5"}, {"REQ", "0.0015"}},
       Bloc{kMount, 0x81},
       2},
      {"white space and trailing text",
       {{"REQCLASS", " 16"}, {"REQID", "+129 "}, {"REQ", "0.1s"}},
       Bloc{kMount, 0x81},
       100},
      {"last repeated key wins",
       {{"REQCLASS", "1"}, {"REQCLASS", "16"}, {"REQID", "129"}, {"REQ", "1"}},
       Bloc{kMount, 0x81},
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    LegacyLinkerCore k(h);
    DeviceLinker::DataChange change;
    change.classCode = 0x00;
    change.blocId = 0x3F;
    for (const auto& [key, v] : c.items) {
      change.keys.push_back(SwString(key));
      change.values.push_back(SwString(v));
    }
    k.onReceivedChanges({change});
    EXPECT_EQ(k.autoOutputCount(), c.bloc ? 1u : 0u);
    if (c.bloc) {
      const auto out =
          k.autoOutput(static_cast<uint8_t>(c.bloc->first), static_cast<uint8_t>(c.bloc->second));
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->periodMs, c.periodMs);
      // The first output is due one full period after the command, not at once.
      EXPECT_EQ(out->nextDue, h.clock + std::chrono::milliseconds(c.periodMs));
    }
    // The command is a received value like any other.
    EXPECT_EQ(k.entry(0x00, 0x3F).value().status, Status::UPDATED);
  }
  // An accepted command logs two lines: the values as read, with the period in seconds, and the
  // output as scheduled, in milliseconds.
  autoOutputCommand("16", "129", "0.5");
  EXPECT_TRUE(host.logged("[DeviceLinkerLegacy] AUTO OUTPUT set: class=16 id=129 period=0.5 sec"));
  EXPECT_TRUE(
      host.logged("[DeviceLinkerLegacy] enabling AUTO OUTPUT for class=16 id=129 period=500 ms"));
  // The output set above exists at this point, so a period that rounds to 0 ms removes it and logs
  // the disabling.
  autoOutputCommand("16", "129", "0.0004");
  EXPECT_TRUE(host.logged("[DeviceLinkerLegacy] disabling AUTO OUTPUT for class=16 id=129"));
}

TEST_F(CoreTest, AutoOutputCommandsThatCannotBeUsedChangeNothing) {
  // A working output must exist first, so that a row taken by mistake would show: a REQ of 0 would
  // remove it and another period would move its due time.
  autoOutputCommand("16", "129", "1");
  const AutoOutput before = core.autoOutput(kMount, 0x81).value();
  // Moves the clock so that a command accepted now would give a due time different from the one
  // saved in `before`.
  host.clock += 300ms;
  struct Case {
    const char* name;
    uint32_t cls;
    std::vector<std::pair<std::string, std::string>> items;
  };
  const Case cases[] = {
      {"missing REQ", 0x00, {{"REQCLASS", "16"}, {"REQID", "129"}}},
      {"not a number", 0x00, {{"REQCLASS", "16"}, {"REQID", "129"}, {"REQ", "soon"}}},
      {"nan", 0x00, {{"REQCLASS", "16"}, {"REQID", "129"}, {"REQ", "nan"}}},
      {"infinite", 0x00, {{"REQCLASS", "16"}, {"REQID", "129"}, {"REQ", "inf"}}},
      {"overflowing", 0x00, {{"REQCLASS", "16"}, {"REQID", "129"}, {"REQ", "1e999"}}},
      {"nan class", 0x00, {{"REQCLASS", "NaN"}, {"REQID", "129"}, {"REQ", "0"}}},
      {"a repeated key's last value unusable",
       0x00,
       {{"REQCLASS", "16"}, {"REQID", "129"}, {"REQ", "0"}, {"REQ", "x"}}},
      {"bloc 0x3F of another class", kMount, {{"REQCLASS", "16"}, {"REQID", "129"}, {"REQ", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log for each row, otherwise the line from an earlier row would satisfy the check
    // for a later one.
    host.lines.clear();
    receive(c.cls, 0x3F, c.items);
    const auto out = core.autoOutput(kMount, 0x81);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->nextDue, before.nextDue);
    // Bloc 0x3F is a command only in class 0x00. In the last row it is plain data of another
    // class, so the core must not even log that it ignored a command.
    EXPECT_EQ(host.logged("[DeviceLinkerLegacy] AUTO OUTPUT ignored: missing field(s)."),
              c.cls == 0x00);
  }
  // An output is only kept for a bloc the protocol defines.
  autoOutputCommand("16", "144", "1");
  EXPECT_FALSE(core.autoOutput(kMount, 0x90).has_value());
  EXPECT_TRUE(
      host.logged("[DeviceLinkerLegacy] AUTO OUTPUT ignored: unknown block class=16 id=144"));
}

TEST_F(CoreTest, AutoOutputPeriodIsRaisedToTheShortestStreamPeriod) {
  core.setMinAutoOutputPeriodMs(20);
  // 0.001 s is 1 ms, below the minimum of 20 ms set above, so the output is kept with 20 ms rather
  // than refused.
  autoOutputCommand("16", "129", "0.001");
  EXPECT_EQ(core.autoOutput(kMount, 0x81).value().periodMs, 20);
  autoOutputCommand("16", "130", "0");  // a disable stays a disable
  EXPECT_FALSE(core.autoOutput(kMount, 0x82).has_value());
}

TEST_F(CoreTest, OneAlarmServesTheEarliestOutput) {
  const auto start = host.clock;
  autoOutputCommand("16", "129", "1");
  autoOutputCommand("16", "130", "0.25");
  ASSERT_TRUE(host.alarmAt.has_value());
  // The first command armed the alarm for 1000 ms. The second brings an earlier due time, so the
  // single alarm must move forward to 250 ms.
  EXPECT_EQ(*host.alarmAt, start + 250ms);

  // Each tick sends what is due and arms the alarm again for the nearest due time, which is how
  // one alarm drives both periods.
  runUntil(start + 1000ms);
  // 0x82 at 250, 500, 750 and 1000 ms; 0x81 at 1000 ms with it, in one tick.
  std::vector<Bloc> expected = {
      {kMount, 0x82}, {kMount, 0x82}, {kMount, 0x82}, {kMount, 0x81}, {kMount, 0x82}};
  EXPECT_EQ(host.replies, expected);
  EXPECT_EQ(host.replyTimes[3], start + 1000ms);
  EXPECT_EQ(host.replyTimes[4], start + 1000ms);
  // After the shared tick 0x82 is due at 1250 ms and 0x81 at 2000 ms, so the alarm follows 0x82.
  EXPECT_EQ(*host.alarmAt, start + 1250ms);

  // Disabling both cancels the alarm.
  autoOutputCommand("16", "129", "0");
  autoOutputCommand("16", "130", "0");
  EXPECT_FALSE(host.alarmAt.has_value());
}

TEST_F(CoreTest, AlarmIsNeverSetBeforeTheDueTime) {
  autoOutputCommand("16", "129", "0.1");
  // The output is due at 100 ms and the clock is at 30.4 ms. Rounding the remaining 69.6 ms down
  // would wake the core at 99.4 ms, before anything is due.
  host.clock += 30ms + std::chrono::microseconds(400);
  core.rescheduleAutoOutputTimer();
  EXPECT_EQ(host.alarmDelays.back(), 70ms);  // 69.6 ms rounded up
  host.clock += 70ms;                        // a late tick: due already
  core.rescheduleAutoOutputTimer();
  // The clock is now at 100.4 ms, 0.4 ms past the due time. The remaining time is negative, and
  // the delay is held at 1 ms instead of zero or less.
  EXPECT_EQ(host.alarmDelays.back(), 1ms);
}

TEST_F(CoreTest, StalledExecutorSkipsMissedOutputs) {
  const auto start = host.clock;
  autoOutputCommand("16", "129", "0.1");
  host.clock = start + 100ms + 350ms;  // 3.5 periods after the due output
  // The test calls the tick itself, so the pending alarm is cleared as if it had just fired.
  host.alarmAt.reset();
  core.onAutoOutputTimer();
  EXPECT_EQ(host.replies.size(), 1u);
  // The clock is at 450 ms. The outputs of 200, 300 and 400 ms are dropped, and the next one stays
  // on the original 100 ms grid at 500 ms instead of moving to 550 ms.
  EXPECT_EQ(core.autoOutput(kMount, 0x81).value().nextDue, start + 100ms + 400ms);
  EXPECT_EQ(*host.alarmAt, start + 500ms);
}

TEST_F(CoreTest, TicksWithoutCacheOnlyFollowTheRequestRules) {
  // By default ticks answer from the cache alone and send no REQID. Switching that off makes a
  // tick treat each due bloc much like a REQCMD for it.
  core.setAutoOutputForceCacheOnly(false);
  const auto start = host.clock;
  core.markSetValues({{kMount, 0x82, false}});  // fresh for 100 ms
  autoOutputCommand("16", "129", "0.05");
  autoOutputCommand("16", "130", "0.05");
  autoOutputCommand("16", "131", "0.05");

  runUntil(start + 50ms);
  // 0x82 is fresh and AUTO: from the cache. 0x81 and 0x83 have no data: one REQID for both.
  EXPECT_EQ(host.replies, (std::vector<Bloc>{{kMount, 0x82}}));
  ASSERT_EQ(host.reqids.size(), 1u);
  EXPECT_EQ(host.reqids[0].second, "8183");
  EXPECT_EQ(entryOf(kMount, 0x81).status, Status::PENDING);
  EXPECT_TRUE(host.logged(
      "[DeviceLinkerLegacy] class=0x10 id=0x81 AUTO_OUTPUT_TICK AUTO/NO_DATA -> MANUAL/PENDING"));

  // 0x83 answers; its reply leaves with the set-values.
  setValues(kMount, 0x83);
  EXPECT_EQ(host.replies.back(), (Bloc{kMount, 0x83}));

  // At 100 ms: 0x81 is skipped (asked 50 ms ago, under max(ttl 100, period 50)), 0x82 is still
  // fresh, 0x83 is MANUAL and asked for again.
  runUntil(start + 100ms);
  // 0x82 is exactly 100 ms old here and still counts as fresh, because the ttl limit is inclusive.
  ASSERT_EQ(host.reqids.size(), 2u);
  EXPECT_EQ(host.reqids[1].second, "83");
  EXPECT_EQ(host.replies.back(), (Bloc{kMount, 0x82}));
  // At 150 ms the REQID for 0x81 counts as lost (100 ms unanswered) and goes again, with the
  // now stale 0x82; 0x83's request is 50 ms old and left alone.
  runUntil(start + 150ms);
  // 0x81 was asked for at 50 ms, so its wait has just reached the limit of 100 ms. 0x82 is 150 ms
  // old, beyond its ttl, and is requested for the first time.
  ASSERT_EQ(host.reqids.size(), 3u);
  EXPECT_EQ(host.reqids[2].second, "8182");
  EXPECT_TRUE(
      host.logged("[DeviceLinkerLegacy] class=0x10 id=0x81 AUTO_OUTPUT_TICK request unanswered for "
                  "100 ms, sent again"));
}

TEST_F(CoreTest, CacheOnlyTicksReplyWhateverTheFreshness) {
  autoOutputCommand("16", "129", "0.02");
  runUntil(host.clock + 100ms);
  // Replies at 20, 40, 60, 80 and 100 ms. The bloc has never received values, and the ticks
  // neither ask for them nor create an entry for it.
  EXPECT_EQ(host.replies.size(), 5u);
  EXPECT_TRUE(host.reqids.empty());
  EXPECT_FALSE(core.entry(kMount, 0x81).has_value());
}

TEST(LeadingNumber, ReadsADecimalPrefix) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Reading stops at the first character that does not continue a decimal number, so 0x10 gives 0
  // and not 16. Text without leading digits, names such as nan or inf, and a number too large for
  // a double give no value, so callers never receive an infinity.
  const Case cases[] = {{"0.5", 0.5},           {"  12", 12.0},         {"+3", 3.0},
                        {"1e3x", 1000.0},       {"-0.25", -0.25},       {"0x10", 0.0},
                        {"", std::nullopt},     {"x1", std::nullopt},   {"nan", std::nullopt},
                        {"-inf", std::nullopt}, {"1e400", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LegacyLinkerCore::leadingNumber(c.text), c.value);
  }
}

TEST(StateNames, AreTheLogTexts) {
  EXPECT_STREQ(device_linker_legacy::toString(Mode::MANUAL), "MANUAL");
  // A value outside the enumerators still gives a printable text, so a log line can be built from
  // any state.
  EXPECT_STREQ(device_linker_legacy::toString(static_cast<Mode>(7)), "UNKNOWN");
  EXPECT_STREQ(device_linker_legacy::toString(Status::PENDING), "PENDING");
  EXPECT_STREQ(device_linker_legacy::toString(static_cast<Status>(9)), "UNKNOWN");
}

}  // namespace
