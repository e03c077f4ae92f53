// The render contract service: the per-plugin decision on hand-made snapshots, look-back over the
// imaging layer's real payload store and the frame history, and the consumer contract it writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "RenderContractService.hpp"
#include "SwJsonObject.h"
#include "vision/RegistryContracts.hpp"

namespace fs = std::filesystem;
using render_node_pkg::ActiveConsumerDescriptor;
using render_node_pkg::FrameIdHistory;
using render_node_pkg::PluginCallGate;
using render_node_pkg::RenderContractService;
using render_node_pkg::RenderFrameResolve;
using Consumer = vision::RegistryContractConsumer;

namespace {

// A payload type whose conversion to an object throws something that is not a std::exception.
struct ThrowingPayload {
  int value = 0;
};

// The outer list holds requirements and each inner list the types of one requirement: {{T},
// {"mask.v1"}} gives two requirements of one type each, {{"mask.v1", ""}} a single requirement of
// two. One key fills name, pluginKey and consumerName, so a test that needs them to differ
// overwrites a field afterwards.
ActiveConsumerDescriptor descriptor(const std::string& key,
                                    std::vector<std::vector<std::string>> requirements) {
  ActiveConsumerDescriptor out;
  out.name = key;
  out.pluginKey = key;
  out.consumerName = key;
  for (const auto& types : requirements) {
    RenderConsumerRequirement requirement;
    for (const std::string& type : types)
      requirement.types.push_back(RenderConsumerTypeSpec{type, false});
    out.requirements.push_back(requirement);
  }
  return out;
}

// States as the tests use them: 0 ready, 1 pending, 2 skipped, 3 failed, 4 missing. The registry
// key is built from uuid and type, e.g. "Algo/frame/u1/detection.v1"; an empty uuid leaves it
// empty, which makes a producer without identity.
Consumer::ProducerStatusEntry producer(const std::string& type, const std::string& uuid,
                                       int32_t state, uint32_t waitMs, uint32_t lookbackDepth = 0) {
  Consumer::ProducerStatusEntry out;
  out.type = type;
  out.uuid = uuid;
  out.registryKey = uuid.empty() ? std::string() : "Algo/frame/" + uuid + "/" + type;
  // A look-back depth of 0 leaves the payload key empty, so such a producer also names nothing to
  // read from an earlier frame.
  out.payloadKey = lookbackDepth ? out.registryKey : std::string();
  out.state = state;
  out.waitMs = waitMs;
  out.lookbackDepth = lookbackDepth;
  return out;
}

// Follows the same key rule as producer(), so equal type and uuid give equal registry keys and the
// delivery can be paired with its producer.
Consumer::FrameInputEntry input(const std::string& type, const std::string& uuid) {
  Consumer::FrameInputEntry out;
  out.type = type;
  out.uuid = uuid;
  out.registryKey = uuid.empty() ? std::string() : "Algo/frame/" + uuid + "/" + type;
  return out;
}

// Wires one service to a registry consumer and a frame history that the test keeps hold of.
// Decision tests pass snapshots through decide(); look-back tests record frames in history_ and
// write payloads through a provider on ns_.
class ContractServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Providers and consumers meet through the namespace, so a new one per test keeps payloads of
    // one test out of the next. The counter is static because gtest builds a new fixture object
    // for each test.
    ns_ = "/contract_t" + std::to_string(++counter_);
    consumer_ = std::make_shared<Consumer>(ns_);
    history_ = std::make_shared<FrameIdHistory>();
    // The service shares history_ with the test, so frames recorded after this point are visible
    // to it.
    service_ = std::make_unique<RenderContractService>(consumer_, history_);
  }

  // Runs one decision on a hand-built snapshot, with no registry read to assemble it. "Overlay" is
  // the sole declared consumer; another key therefore asks about a plugin without a declaration.
  // Frame 500, plan version 9 and plugin index 2 are there to be found again in the result.
  RenderFrameResolve decide(std::vector<Consumer::ProducerStatusEntry> producers,
                            std::vector<Consumer::FrameInputEntry> inputs, uint32_t elapsedMs,
                            std::vector<std::vector<std::string>> requirements = {{"detection.v1"}},
                            const std::string& key = "Overlay") {
    Consumer::FrameSnapshot snapshot;
    snapshot.frameId = 500;
    snapshot.contractPlanVersion = 9;
    // Entries of one type keep the order of the list, which the cases with equal waits and with
    // the first decisive reason depend on.
    for (auto& p : producers) snapshot.producersByType[p.type].push_back(p);
    for (auto& i : inputs) snapshot.inputsByType[i.type].push_back(i);
    const std::vector<ActiveConsumerDescriptor> consumers{
        descriptor("Overlay", std::move(requirements))};
    return service_->buildFrameResolve(snapshot, consumers, key, 2, elapsedMs);
  }

  static int counter_;
  std::string ns_;
  std::shared_ptr<Consumer> consumer_;
  std::shared_ptr<FrameIdHistory> history_;
  std::unique_ptr<RenderContractService> service_;
};

int ContractServiceTest::counter_ = 0;

// The gate blocks while an undelivered pending producer has wait left, and the budget is that
// remainder: waitMs 30 at 29 ms elapsed gives 1. At exactly 30 ms the wait has run out and the
// plugin may be called. Skipped, failed and missing producers do not hold the plugin back; they
// show up in the reason.
TEST_F(ContractServiceTest, DecisionTable) {
  const std::string T = "detection.v1";
  struct Case {
    const char* what;
    std::vector<Consumer::ProducerStatusEntry> producers;
    std::vector<Consumer::FrameInputEntry> inputs;
    uint32_t elapsedMs;
    std::vector<std::vector<std::string>> requirements;
    PluginCallGate gate;
    std::string reason;
    uint32_t budget;
  };
  // With several producers waiting, the smallest remainder wins: at 10 ms, 30 and 15 leave 20 and
  // 5, so u2 is named with budget 5. A failure does not end the search: mask.v1 still has 40 - 10
  // = 30 ms, so the frame waits for it. Two empty uuids do not count as a match, and the reason
  // then ends after the type.
  const std::vector<Case> cases = {
      {"no requirement", {}, {}, 0, {}, PluginCallGate::CallableNow, "all_required_ready", 0},
      {"no producer declared",
       {},
       {},
       0,
       {{T}},
       PluginCallGate::CallableNow,
       "missing_provider:" + T,
       0},
      {"within its wait",
       {producer(T, "u1", 1, 30)},
       {},
       29,
       {{T}},
       PluginCallGate::BlockingPending,
       "pending_wait:" + T + ":u1",
       1},
      {"wait ran out",
       {producer(T, "u1", 1, 30)},
       {},
       30,
       {{T}},
       PluginCallGate::CallableNow,
       "pending_timeout:" + T,
       0},
      {"wait ran out, look-back allowed, nothing earlier",
       {producer(T, "u1", 1, 30, 3)},
       {},
       30,
       {{T}},
       PluginCallGate::CallableNow,
       "best_effort_timeout:" + T,
       0},
      {"shortest remaining wait",
       {producer(T, "u1", 1, 30), producer(T, "u2", 1, 15)},
       {},
       10,
       {{T}},
       PluginCallGate::BlockingPending,
       "pending_wait:" + T + ":u2",
       5},
      {"equal waits: the first",
       {producer(T, "u1", 1, 15), producer(T, "u2", 1, 15)},
       {},
       10,
       {{T}},
       PluginCallGate::BlockingPending,
       "pending_wait:" + T + ":u1",
       5},
      {"failed, then a later requirement still waiting",
       {producer(T, "u1", 3, 30), producer("mask.v1", "u2", 1, 40)},
       {},
       10,
       {{T}, {"mask.v1"}},
       PluginCallGate::BlockingPending,
       "pending_wait:mask.v1:u2",
       30},
      {"skipped",
       {producer(T, "u1", 2, 30)},
       {},
       0,
       {{T}},
       PluginCallGate::CallableNow,
       "skipped_input:" + T,
       0},
      {"failed",
       {producer(T, "u1", 3, 30)},
       {},
       0,
       {{T}},
       PluginCallGate::CallableNow,
       "failed_input:" + T,
       0},
      {"missing",
       {producer(T, "u1", 4, 30)},
       {},
       0,
       {{T}},
       PluginCallGate::CallableNow,
       "missing_provider:" + T,
       0},
      {"unknown state 7 is pending",
       {producer(T, "u1", 7, 30)},
       {},
       10,
       {{T}},
       PluginCallGate::BlockingPending,
       "pending_wait:" + T + ":u1",
       20},
      {"delivered",
       {producer(T, "u1", 1, 30)},
       {input(T, "u1")},
       0,
       {{T}},
       PluginCallGate::CallableNow,
       "all_required_ready",
       0},
      {"ready without its input",
       {producer(T, "u1", 0, 30)},
       {},
       0,
       {{T}},
       PluginCallGate::CallableNow,
       "all_required_ready",
       0},
      {"no identity: never matched",
       {producer(T, "", 1, 30)},
       {input(T, "")},
       10,
       {{T}},
       PluginCallGate::BlockingPending,
       "pending_wait:" + T,
       20},
      {"first decisive reason stays",
       {producer(T, "u1", 3, 30), producer(T, "u2", 2, 30)},
       {},
       0,
       {{T}},
       PluginCallGate::CallableNow,
       "failed_input:" + T,
       0},
  };
  for (const Case& c : cases) {
    const RenderFrameResolve resolve = decide(c.producers, c.inputs, c.elapsedMs, c.requirements);
    EXPECT_EQ(resolve.gate, c.gate) << c.what;
    EXPECT_EQ(resolve.reason, c.reason) << c.what;
    EXPECT_EQ(resolve.waitBudgetMs, c.budget) << c.what;
    // The flag has to agree with the gate: a producer still in state 1 whose wait ran out no
    // longer counts as pending.
    EXPECT_EQ(resolve.hasPendingRequiredInputs, c.gate == PluginCallGate::BlockingPending)
        << c.what;
    EXPECT_EQ(resolve.frameId, 500u) << c.what;
    EXPECT_EQ(resolve.contractPlanVersion, 9u) << c.what;
    EXPECT_EQ(resolve.pluginIndex, 2u) << c.what;
  }
  // A state outside 0..4 is stored as pending.
  EXPECT_EQ(decide({producer(T, "u1", 7, 30)}, {}, 10).producersByType.at(T)[0].state, 1);

  // The producer has its full 30 ms left and would block "Overlay"; a key without a declaration,
  // the empty one included, is callable regardless.
  for (const std::string& key : {std::string("Other"), std::string()}) {
    const RenderFrameResolve resolve = decide({producer(T, "u1", 1, 30)}, {}, 0, {{T}}, key);
    EXPECT_EQ(resolve.gate, PluginCallGate::CallableNow) << key;
    EXPECT_EQ(resolve.reason, "no_consumer_decl") << key;
    EXPECT_FALSE(resolve.hasPendingRequiredInputs);
  }
  // No consumer, or frame 0: the empty resolve.
  RenderContractService empty(nullptr);
  // Frame 0 goes to the working service and frame 7 to the one without a consumer, so each round
  // has a single cause for the empty resolve.
  for (uint64_t frame : {0ull, 7ull}) {
    const RenderFrameResolve resolve =
        (frame == 0 ? *service_ : empty)
            .resolveFrame(frame, Consumer::ResolvePlan(), {}, "Overlay", 0, 0);
    EXPECT_EQ(resolve.frameId, 0u);
    // The empty resolve carries BlockingPending too, so the gate alone cannot tell it from a real
    // wait; frame id 0 and the empty reason can.
    EXPECT_EQ(resolve.gate, PluginCallGate::BlockingPending);
    EXPECT_TRUE(resolve.reason.empty());
  }
}

TEST_F(ContractServiceTest, LookBackReadsEarlierFramesOfTheHistoryUntilOneHoldsAnObject) {
  const std::string T = "detection.v1";
  vision::RegistryContractProvider provider(ns_, "Algo");
  // Must equal the key producer() builds for T and "u1", or look-back would search under another
  // key and find nothing.
  const std::string key = "Algo/frame/u1/" + T;
  for (uint64_t id = 1; id <= 100; ++id) history_->record(id);
  SwJsonObject filled;
  filled["a"] = SwJsonValue(1.0);
  provider.writeFramePayload(99, key, SwAny(SwJsonObject()));        // empty object: absent
  provider.writeFramePayload(98, key, SwAny(SwString("not json")));  // not an object: absent
  provider.writeFramePayload(97, key, SwAny(filled));
  provider.writeFramePayload(4, key, SwAny(filled));

  const std::vector<ActiveConsumerDescriptor> consumers{descriptor("Overlay", {{T}})};
  // The state defaults to failed, which permits look-back at 0 ms elapsed; other states are passed
  // in where they are the point of the check.
  const auto resolveAt = [&](uint64_t frame, uint32_t depth, int32_t state = 3) {
    Consumer::FrameSnapshot snapshot;
    snapshot.frameId = frame;
    snapshot.producersByType[T].push_back(producer(T, "u1", state, 30, depth));
    return service_->buildFrameResolve(snapshot, consumers, "Overlay", 0, 0);
  };

  // Steps back from 100: 99 holds an empty object, 98 plain text, 97 the first usable object, so
  // the search ends at its third step.
  RenderFrameResolve resolve = resolveAt(100, 10);
  ASSERT_EQ(resolve.inputsByType.at(T).size(), 1u);
  const RenderInput& found = resolve.inputsByType.at(T)[0];
  EXPECT_EQ(found.payloadFrameId, 97u);
  EXPECT_TRUE(found.fromLookback);
  EXPECT_EQ(found.registryKey, key);
  EXPECT_EQ(found.payloadKey, key);
  EXPECT_EQ(found.uuid, "u1");
  EXPECT_EQ(resolve.lookbackInputCount, 1u);
  EXPECT_EQ(resolve.gate, PluginCallGate::CallableNow);
  // The earlier payload replaces the failure as the reason; without it this producer would give
  // "failed_input".
  EXPECT_EQ(resolve.reason, "best_effort_lookback");

  // Depth counts the frames stepped through, unusable ones included, so depth 2 stops just short
  // of 97.
  EXPECT_EQ(resolveAt(100, 2).lookbackInputCount, 0u);      // 99 and 98 only
  EXPECT_EQ(resolveAt(1, 10).reason, "failed_input:" + T);  // nothing before the first frame
  EXPECT_EQ(resolveAt(100, 0).reason, "failed_input:" + T);
  // Only earlier frames are candidates: from 5 the search reaches 4, though 97 also holds a
  // payload.
  EXPECT_EQ(resolveAt(5, 10).inputsByType.at(T)[0].payloadFrameId, 4u);
  EXPECT_EQ(resolveAt(100, 10, 0).lookbackInputCount, 0u);  // ready and missing producers get none
  EXPECT_EQ(resolveAt(100, 10, 4).lookbackInputCount, 0u);

  // Ids interleaved with other pictures of the namespace: depth 1 is the previous input frame.
  FrameIdHistory& interleaved = *history_;
  for (uint64_t id : {200ull, 202ull, 204ull}) interleaved.record(id);
  provider.writeFramePayload(202, key, SwAny(filled));
  // Nearer to 204 than 202 is, but 203 is not recorded in the history, so look-back passes over
  // it.
  provider.writeFramePayload(203, key, SwAny(filled));
  EXPECT_EQ(resolveAt(204, 1).inputsByType.at(T)[0].payloadFrameId, 202u);
  EXPECT_EQ(resolveAt(203, 10).lookbackInputCount, 0u);  // not an input frame: nothing to follow

  // A payload that cannot be read as an object counts as absent, whatever its conversion throws.
  SwAny::registerMetaType<ThrowingPayload>();
  // An int is thrown, which a handler for std::exception would let through and so end the test
  // with an error.
  SwAny::registerConversion<ThrowingPayload, SwJsonObject>(
      [](const ThrowingPayload&) -> SwJsonObject { throw 42; });
  // Both frames are recorded so that depth 1 from 301 does land on 300; otherwise a count of 0
  // would say nothing about the conversion.
  history_->record(300);
  history_->record(301);
  SwAny odd;
  odd.store<ThrowingPayload>(ThrowingPayload{});
  provider.writeFramePayload(300, key, odd);
  EXPECT_EQ(resolveAt(301, 1).lookbackInputCount, 0u);
}

// Of the 300 records the last 256 stay, numbers 45 to 300, which are ids 90 to 600. Earlier ids
// come back newest first, and an id no longer kept gives an empty list.
TEST(FrameIdHistoryTest, KeepsTheLast256Frames) {
  FrameIdHistory history;
  // Doubled ids make position and id differ, so one step back is a difference of 2 and plain id
  // arithmetic would fail.
  for (uint64_t id = 1; id <= 300; ++id) history.record(id * 2);
  EXPECT_EQ(history.previous(600, 3), (std::vector<uint64_t>{598, 596, 594}));
  EXPECT_EQ(history.previous(88, 1), std::vector<uint64_t>{});  // one of the 44 forgotten frames
  EXPECT_EQ(history.previous(90, 1),
            std::vector<uint64_t>{});  // the oldest kept frame has none before
  EXPECT_EQ(history.previous(92, 1), std::vector<uint64_t>{90});
  // Asking for more than is kept is allowed: the 256 kept frames minus 600 itself leave 255.
  EXPECT_EQ(history.previous(600, 300).size(), 255u);
}

TEST_F(ContractServiceTest, ConsumerContractNamesEachPluginOnce) {
  // The second requirement has just an empty type, so nothing of it may remain in the written
  // contract.
  std::vector<ActiveConsumerDescriptor> consumers{descriptor("Boxes", {{"detection.v1"}, {""}})};
  // An empty plugin key makes the contract fall back to the name set below. The empty type beside
  // "mask.v1" is dropped while its requirement stays.
  ActiveConsumerDescriptor byName = descriptor("", {{"mask.v1", ""}});
  byName.name = "pkg/Masks";
  consumers.push_back(byName);
  consumers.push_back(descriptor("", {{"stanag.v1"}}));
  consumers.back().name.clear();

  // The first argument becomes the file name, and an empty one is refused.
  EXPECT_FALSE(service_->publishConsumerContract("", consumers, nullptr));
  ASSERT_TRUE(service_->publishConsumerContract("render_gpu", consumers, nullptr));
  // The leading slash has to go: appending an absolute path to an fs::path discards what stands on
  // its left, here the output directory.
  const fs::path file = fs::path(RegistryInterface::defaultContractsOutputDir()) / ns_.substr(1) /
                        "consumers" / "render_gpu.json";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  // The match runs through the closing brackets, so a leftover empty type or requirement would
  // break it.
  EXPECT_NE(json.find("{\"name\": \"Boxes\", \"requirements\": [[{\"type\": \"detection.v1\", "
                      "\"flag\": false}]]}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"name\": \"pkg/Masks\", \"requirements\": [[{\"type\": \"mask.v1\", "
                      "\"flag\": false}]]}"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("stanag.v1"), std::string::npos) << json;  // neither key nor name: left out

  // The resolve plan keeps every descriptor, the nameless one included.
  EXPECT_EQ(service_->compileResolvePlan(consumers).types,
            (std::vector<std::string>{"detection.v1", "mask.v1", "stanag.v1"}));
  EXPECT_NE(service_->compileResolvePlan(consumers).version, 0u);
  // Version 0 marks the plan of a service without a registry consumer; the same descriptors give a
  // nonzero version with one.
  EXPECT_EQ(RenderContractService(nullptr).compileResolvePlan(consumers).version, 0u);
}

}  // namespace
