// Value conversion, output keys, class tokens, selectors, frame states and statistics.
#include <gtest/gtest.h>

#include <cstdint>

#include "AlgoExecutorStats.hpp"
#include "AlgoFrameStateWriter.hpp"
#include "AlgoPluginCatalog.hpp"
#include "AlgoTestProbe.hpp"
#include "AlgoValueSwAny.hpp"
#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "algomanager_node.hpp"
#include "rclcpp/logger.hpp"
#include "vision/RegistryContracts.hpp"

namespace {

SwJsonObject asObject(const SwAny& any) {
  EXPECT_TRUE(any.holds<SwJsonObject>()) << any.typeName();
  return any.get<SwJsonObject>();
}

}  // namespace

TEST(AlgoValueConversion, IntegersBeyond32BitsBecomeDoubles) {
  const SwJsonObject in =
      asObject(algoValueToSwAny(AlgoValue::object({{"max", int64_t{2147483647}},
                                                   {"over", int64_t{2147483648LL}},
                                                   {"under", int64_t{-2147483649LL}}})));
  EXPECT_TRUE(in["max"].isInteger());
  EXPECT_EQ(in["max"].intValue(), 2147483647);
  EXPECT_TRUE(in["over"].isDouble());
  EXPECT_DOUBLE_EQ(in["over"].doubleValue(), 2147483648.0);
  EXPECT_TRUE(in["under"].isDouble());
  EXPECT_DOUBLE_EQ(in["under"].doubleValue(), -2147483649.0);
}

TEST(AlgoValueConversion, ObjectsKeepTheLastOfRepeatedKeysAndNonObjectsAreWrapped) {
  const SwJsonObject repeated = asObject(algoValueToSwAny(AlgoValue::object({{"a", 1}, {"a", 2}})));
  EXPECT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated["a"].intValue(), 2);

  const SwJsonObject empty = asObject(algoValueToSwAny(AlgoValue::object()));
  EXPECT_TRUE(empty.empty());

  const SwJsonObject wrappedArray = asObject(algoValueToSwAny(AlgoValue::array({1, "x"})));
  ASSERT_TRUE(wrappedArray["value"].isArray());
  const SwJsonArray& array = wrappedArray["value"].toArray();
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[0].intValue(), 1);
  EXPECT_EQ(array[1].stringValue(), "x");

  EXPECT_TRUE(asObject(algoValueToSwAny(AlgoValue(true)))["value"].boolValue());
  EXPECT_EQ(asObject(algoValueToSwAny(AlgoValue("abc")))["value"].stringValue(), "abc");
  EXPECT_DOUBLE_EQ(asObject(algoValueToSwAny(AlgoValue(0.5)))["value"].doubleValue(), 0.5);

  // Nested objects convert recursively.
  const SwJsonObject nested = asObject(algoValueToSwAny(AlgoValue::object(
      {{"detections", AlgoValue::array({AlgoValue::object({{"x", 3}, {"score", 0.25}})})}})));
  const SwJsonObject& det = nested["detections"].toArray()[0].toObject();
  EXPECT_EQ(det["x"].intValue(), 3);
  EXPECT_DOUBLE_EQ(det["score"].doubleValue(), 0.25);
}

TEST(OutputKeys, SanitisedProducersAndKindPaths) {
  using algo_executor::makeFrameOutputKey;
  using algo_executor::sanitizePathToken;
  EXPECT_EQ(sanitizePathToken("a b/c"), "a_b_c");
  EXPECT_EQ(sanitizePathToken(""), "unknown");
  EXPECT_EQ(sanitizePathToken("id:1.\xc3\xa9-_"), "id_1.__-_");
  EXPECT_EQ(makeFrameOutputKey("AlgoManager", "u1", "detection.v1"),
            "AlgoManager/frame/u1/detection/v1");
  EXPECT_EQ(makeFrameOutputKey("AlgoManager", "", "detection.v1"), "");
  EXPECT_EQ(makeFrameOutputKey("", "u1", "detection.v1"), "");
  EXPECT_EQ(makeFrameOutputKey("AlgoManager", "u1", ""), "");
}

TEST(ClassTokens, Normalisation) {
  const struct {
    const char* in;
    const char* token;
  } cases[] = {
      {"RollStabAlgo", "RollStabAlgo"},
      {"  roll_stab / RollStabAlgo ", "RollStabAlgo"},
      {"roll_stab/RollStabAlgo/", "RollStabAlgo"},
      {"roll_stab/RollStabAlgo//", ""},
      {"/", ""},
      {" \t\r\n", ""},
      {"ns::Algo", "ns::Algo"},
      {" pkg/PipHintAlgo ", "PipHintAlgo"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AlgoPluginCatalog::normalizeClassToken(c.in), c.token) << c.in;
}

TEST(Selectors, NormalisationAndGlobTranslation) {
  EXPECT_EQ(AlgoManagerNode::normalizeSelectorList({" *stab* ", "", "*stab*", "*"}),
            (std::vector<std::string>{"*stab*", "*"}));
  EXPECT_EQ(AlgoManagerNode::normalizePluginClassList({"pkg/A", " A ", "", "B"}),
            (std::vector<std::string>{"A", "B"}));

  const struct {
    const char* selector;
    const char* token;
    bool matches;
  } cases[] = {
      {"*stab*", "SimpleStabAlgo", true},
      {"*stab*", "CSRTTrackingAlgo", false},
      {"Pip.Algo", "Pip.Algo", true},
      {"Pip.Algo", "PipXAlgo", false},
      {"Pip?Algo", "PipXAlgo", true},
      {"Pip?Algo", "PipAlgo", false},
      {"*Algo", "Algo", true},
      {"re:csrt.*", "CSRTTrackingAlgo", true},
      {"re:Track", "CSRTTrackingAlgo", false},
      {"a(b)+[c]{d}|$^\\", "A(B)+[C]{D}|$^\\", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlgoManagerNode::selectorMatches(c.selector, c.token), c.matches)
        << c.selector << " vs " << c.token;
  }
  EXPECT_EQ(AlgoManagerNode::validateSelectors({"*", "re:^Csrt.*$"}), "");
  EXPECT_NE(AlgoManagerNode::validateSelectors({"*", "re:("}).find("'re:('"), std::string::npos);
}

// Selectors are parameters anyone on the bus may set: a long one costs bounded time and no
// stack (a regular expression of the standard library recursed per character and overflowed).
TEST(Selectors, LongSelectorsAndTokensCostNoStack) {
  const std::string many(100000, 'a');
  EXPECT_TRUE(AlgoManagerNode::selectorMatches("*" + many + "*", "x" + many + "y"));
  EXPECT_FALSE(AlgoManagerNode::selectorMatches(many, many + "b"));
  EXPECT_TRUE(AlgoManagerNode::selectorMatches("*", many));
  EXPECT_TRUE(AlgoManagerNode::selectorMatches("?*?", many));
  EXPECT_EQ(AlgoManagerNode::validateSelectors({many, "*" + many}), "");
  const std::string longExpression = "re:" + many;
  const std::string refused = AlgoManagerNode::validateSelectors({"*", longExpression});
  EXPECT_NE(refused.find("has an expression of 100000 characters, more than 256"),
            std::string::npos)
      << refused;
  EXPECT_FALSE(AlgoManagerNode::selectorMatches(longExpression, many));
  const std::string bound = "re:" + std::string(AlgoManagerNode::kMaxSelectorExpressionLength, 'a');
  EXPECT_EQ(AlgoManagerNode::validateSelectors({bound}), "");
  EXPECT_TRUE(AlgoManagerNode::selectorMatches(bound, std::string(256, 'A')));
}

TEST(PictureNamespace, DerivedFromTheTopic) {
  const struct {
    const char* topic;
    const char* ns;
  } cases[] = {
      {"/core_capture/camera/image", "/core_capture"},
      {"/camera0/V4lCapture/image", "/camera0"},
      {"/a//b/c/d/", "/a/b"},
      {"/cam/image", "/"},
      {"image", "/camera1"},
      {"  ", "/camera1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AlgoManagerNode::registryNamespaceForTopic(c.topic, "/camera1"), c.ns) << c.topic;
  EXPECT_EQ(AlgoManagerNode::registryNamespaceForTopic("image", ""), "/");
}

TEST(FrameStates, WrittenUnderEachDeclaredKindAndReadBack) {
  algo_executor::PluginState state;
  state.uuid = "u 1";
  state.name = "CounterAlgo";
  state.producerId = algo_executor::sanitizePathToken(state.uuid);
  state.outputTypes = {"detection.v1", "gimbal_preposition.v1"};
  const uint64_t bigId = (uint64_t{1} << 53) + 1;

  std::vector<algo_executor::FrameStateWrite> records;
  using algo_executor::AlgoFrameStateWriter;
  AlgoFrameStateWriter::collectFailed("/fs_test", "Prov", state, 7, "algo_init_failed", records);
  AlgoFrameStateWriter::collectSkipped("/fs_test", "Prov", state, bigId,
                                       "frame_arrived_while_running", records);
  AlgoFrameStateWriter::collectSkipped("/fs_test", "Prov", state, 0, "ignored",
                                       records);                                   // frame 0
  AlgoFrameStateWriter::collectSkipped("", "Prov", state, 8, "ignored", records);  // no namespace
  ASSERT_EQ(records.size(), 2u);
  AlgoFrameStateWriter::write(records);

  vision::RegistryContractConsumer consumer("/fs_test");
  const SwAny failed = consumer.readFramePayload(7, "Prov/frame/u_1/detection/v1/__frame_state__");
  ASSERT_FALSE(failed.typeName().empty());
  const SwJsonObject object = failed.get<SwJsonObject>();
  EXPECT_EQ(object["schema"].stringValue(), "frame_output_state.v1");
  EXPECT_EQ(object["state"].stringValue(), "failed");
  EXPECT_EQ(object["reason"].stringValue(), "algo_init_failed");
  EXPECT_EQ(object["producer_uuid"].stringValue(), "u 1");
  EXPECT_EQ(object["producer_name"].stringValue(), "CounterAlgo");
  EXPECT_EQ(object["type"].stringValue(), "detection.v1");
  EXPECT_DOUBLE_EQ(object["frame_id"].doubleValue(), 7.0);
  EXPECT_FALSE(consumer.readFramePayload(7, "Prov/frame/u_1/gimbal_preposition/v1/__frame_state__")
                   .typeName()
                   .empty());

  const SwJsonObject skipped =
      consumer.readFramePayload(bigId, "Prov/frame/u_1/gimbal_preposition/v1/__frame_state__")
          .get<SwJsonObject>();
  EXPECT_EQ(skipped["state"].stringValue(), "skipped");
  EXPECT_DOUBLE_EQ(skipped["frame_id"].doubleValue(), static_cast<double>(bigId));
}

TEST(Statistics, WindowsAndPerformanceControl) {
  using algo_executor::AlgoExecutorStats;
  algo_executor::RuntimeStatsWindow window;
  EXPECT_DOUBLE_EQ(AlgoExecutorStats::averageExecutionMs(window), 0.0);
  EXPECT_DOUBLE_EQ(AlgoExecutorStats::skipRatePercent(window), 0.0);
  for (int i = 0; i < 10; ++i) {
    AlgoExecutorStats::observeExecution(window, i);
    AlgoExecutorStats::observeFrameDecision(window, i % 2 == 0);
  }
  AlgoExecutorStats::setWindowSize(window, 3);
  EXPECT_EQ(window.executionMs, (std::deque<double>{7, 8, 9}));
  EXPECT_EQ(AlgoExecutorStats::skippedFramesInWindow(window), 2u);
  EXPECT_NEAR(AlgoExecutorStats::skipRatePercent(window), 66.6667, 1e-3);
  AlgoExecutorStats::setWindowSize(window, 0);
  EXPECT_EQ(window.windowSize, 1u);
  EXPECT_DOUBLE_EQ(AlgoExecutorStats::averageExecutionMs(window), 9.0);

  // A real plugin records the steps it is given.
  AlgoPluginCatalog catalog;
  catalog.rebuild(rclcpp::get_logger("test"), false);
  algo_executor::PluginState state;
  state.plugin = catalog.createSharedInstance("CounterAlgo");
  ASSERT_TRUE(state.plugin);
  state.name = "CounterAlgo";
  const struct {
    std::vector<double> history;
    double last;
    double budget;
    const char* expected;  // perf event, or "" for none
  } cases[] = {
      {{40, 40, 40}, 40, 33, "CounterAlgo:perf:-1"},
      {{20, 20, 20, 20}, 40, 33, ""},
      {{20, 20, 20}, 20, 33, "CounterAlgo:perf:1"},
      {{30}, 30, 33, ""},
      {{5}, 5, 0, "CounterAlgo:perf:-1"},
  };
  for (const auto& c : cases) {
    algo_test::clearEvents();
    state.stats = algo_executor::RuntimeStatsWindow();
    for (double ms : c.history) AlgoExecutorStats::observeExecution(state.stats, ms);
    AlgoExecutorStats::applyPerfControl(state, c.last, c.budget, 1);
    const auto perf = algo_test::eventsWith("CounterAlgo:perf:");
    if (std::string(c.expected).empty()) {
      EXPECT_TRUE(perf.empty()) << c.last;
    } else {
      ASSERT_EQ(perf.size(), 1u) << c.last;
      EXPECT_EQ(perf[0], c.expected);
    }
  }

  // Perf line: "n/a" until a decision exists.
  algo_executor::PluginState fresh;
  fresh.name = "X";
  EXPECT_NE(AlgoExecutorStats::formatPerfLine("*", fresh).find(" skip_pct=n/a running=0"),
            std::string::npos);
}
