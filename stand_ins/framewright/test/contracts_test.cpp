/*
 * Tests how contract providers and consumers meet through a namespace: providers declare outputs
 * between beginRefresh and commit and write payloads per frame, while consumers compile a plan,
 * resolve or wait for a frame and subscribe to changes. Separate handles on one namespace see the
 * same declarations and payloads, so the tests freely build extra ones. Subscription callbacks
 * arrive on another thread, which is why their results pass through mutexes, atomics and promises.
 * Time limits are either short budgets under test or generous bounds that catch a hang.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "SwJsonObject.h"
#include "vision/FrameOutputState.hpp"
#include "vision/RegistryContracts.hpp"
#include "payload_test/wait.hpp"

using vision::RegistryContractConsumer;
using vision::RegistryContractProvider;
using Consumer = RegistryContractConsumer;
using Clock = std::chrono::steady_clock;

namespace {

// Every test gets its own namespace and contracts directory.
class Contracts : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/framewright-contracts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Set before the test body creates a provider or consumer, so their files land in the
    // temporary directory.
    setenv("FRAMEWRIGHT_CONTRACTS_DIR", dir_.c_str(), 1);
    ns_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // A single consumer asking for a single type. Tests rely on it being a required input: while a
  // producer of the type is pending, the snapshot reports hasPendingRequiredInputs.
  static std::vector<Consumer::ConsumerDecl> declsFor(const std::string& type) {
    return {{"Overlay", {{{{type, false}}}}}};
  }

  std::string dir_;
  std::string ns_;
};

SwAny jsonPayload(const std::string& member, double value) {
  SwJsonObject o;
  o[member] = SwJsonValue(value);
  return SwAny(o);
}

TEST_F(Contracts, DeclaredOutputsAreListedAndWrittenToDisk) {
  RegistryContractProvider provider(ns_, "AlgoManager");
  provider.beginRefresh();
  ASSERT_TRUE(provider.upsertFrameOutput("Csrt", "uuid-1", "detection.v1",
                                         "AlgoManager/frame/uuid-1/detection/v1", 10,
                                         "AlgoManager/frame/uuid-1/detection/v1", 30));
  ASSERT_TRUE(provider.upsertFrameOutput("Fusion", "uuid-2", "picture_in_picture.v1",
                                         "AlgoManager/frame/uuid-2/picture_in_picture/v1", 0, "",
                                         0));
  // The refused upsert must not spoil the refresh: commit still succeeds and exactly two inputs
  // are listed.
  EXPECT_FALSE(provider.upsertFrameOutput("x", "y", "", "key", 0, "", 0)) << "empty kind";
  ASSERT_TRUE(provider.commit(true));

  Consumer consumer(ns_);
  const auto inputs = consumer.providerInputs(true);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].type, "detection.v1");
  EXPECT_EQ(inputs[0].registryKey, "AlgoManager/frame/uuid-1/detection/v1");
  EXPECT_EQ(inputs[0].payloadKey, inputs[0].registryKey);
  EXPECT_EQ(inputs[0].provider, "AlgoManager");
  EXPECT_EQ(inputs[0].producer, "Csrt");
  EXPECT_EQ(inputs[0].producerUuid, "uuid-1");
  EXPECT_EQ(inputs[0].lookbackDepth(), 10u);
  EXPECT_EQ(inputs[0].waitMs(), 30u);
  EXPECT_EQ(inputs[1].counts, 0u);
  EXPECT_EQ(consumer.knownTypeNames(),
            (std::unordered_set<std::string>{"detection.v1", "picture_in_picture.v1"}));

  std::ifstream file(dir_ + ns_ + "/providers/AlgoManager.json");
  ASSERT_TRUE(file.good());
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  // Matches the text with its space after the colon, so a change in JSON formatting fails here
  // too.
  EXPECT_NE(text.find("\"wait_ms\": 30"), std::string::npos);

  // A handle that only writes payloads leaves the contract alone.
  RegistryContractProvider writer(ns_, "AlgoManager");
  EXPECT_TRUE(writer.writeFramePayload(5, inputs[0].registryKey, jsonPayload("n", 1)));
  // A commit without beginRefresh or an upsert succeeds, yet must not write an empty contract over
  // the two outputs.
  EXPECT_TRUE(writer.commit(true));
  EXPECT_EQ(consumer.providerInputs().size(), 2u);

  // Without a refresh an upsert amends; with one, the contract starts from scratch.
  RegistryContractProvider amend(ns_, "AlgoManager");
  // Same producer and key as before, so the entry is replaced and not added: the wait goes from 30
  // to 20 and the list stays at two.
  amend.upsertFrameOutput("Csrt", "uuid-1", "detection.v1", inputs[0].registryKey, 5, "", 20);
  ASSERT_TRUE(amend.commit(false));
  ASSERT_EQ(consumer.providerInputs().size(), 2u);
  EXPECT_EQ(consumer.providerInputs()[0].waitMs(), 20u);
  RegistryContractProvider rewrite(ns_, "AlgoManager");
  rewrite.beginRefresh();
  rewrite.upsertFrameOutput("Fusion", "uuid-2", "picture_in_picture.v1", inputs[1].registryKey, 0,
                            "", 0);
  ASSERT_TRUE(rewrite.commit(true));
  ASSERT_EQ(consumer.providerInputs().size(), 1u);
  EXPECT_EQ(consumer.knownTypeNames().count("detection.v1"), 0u);
}

TEST_F(Contracts, CommitReportsAContractThatCouldNotBeWritten) {
  const std::string blocker = dir_ + "/file";
  // A regular file in the place of the directory makes creating anything below it fail for root as
  // well, which a permission bit would not.
  std::ofstream(blocker) << "x";
  setenv("FRAMEWRIGHT_CONTRACTS_DIR", blocker.c_str(), 1);  // a file, not a directory
  RegistryContractProvider provider(ns_, "RegistryBridge");
  provider.beginRefresh();
  provider.upsertFrameOutput("p", "u", "stanag.v1", "Stanag", 0, "", 0);
  // False reports the disk alone; the declaration still took effect in memory, as the fresh
  // consumer shows.
  EXPECT_FALSE(provider.commit(true));
  EXPECT_EQ(RegistryInterface::defaultContractsOutputDir(), blocker);
  EXPECT_EQ(Consumer(ns_).providerInputs().size(), 1u) << "still declared in memory";
  Consumer consumer(ns_);
  consumer.setConsumerContract("Render", declsFor("stanag.v1"));
  EXPECT_FALSE(consumer.commitConsumerContracts(true));
}

TEST(FrameOutputState, PayloadTable) {
  using vision::FrameOutputState;
  EXPECT_TRUE(
      vision::makeFrameOutputStatePayload(FrameOutputState::None, 7, "u", "n", "k", "r").isEmpty());
  // 2^53 + 1 is the first positive integer a double cannot hold: 9007199254740993 becomes
  // 9007199254740992.
  const uint64_t big = (1ull << 53) + 1;
  const SwAny failed = vision::makeFrameOutputStatePayload(FrameOutputState::Failed, big, "uuid",
                                                           "name", "detection.v1", "exception");
  ASSERT_TRUE(failed.holds<SwJsonObject>());
  const auto& o = failed.get<SwJsonObject>();
  // Seven members, each checked here, so an added or lost field shows.
  EXPECT_EQ(o.size(), 7u);
  EXPECT_EQ(o.value("schema").toString(), "frame_output_state.v1");
  EXPECT_EQ(o.value("state").toString(), "failed");
  EXPECT_EQ(o.value("reason").toString(), "exception");
  EXPECT_EQ(o.value("frame_id").toDouble(), static_cast<double>(big)) << "rounded to a double";
  EXPECT_EQ(o.value("producer_uuid").toString(), "uuid");
  EXPECT_EQ(o.value("producer_name").toString(), "name");
  EXPECT_EQ(o.value("type").toString(), "detection.v1");
  // Built from the number to pin the value 1 to skipped; renumbering the enum fails here.
  const SwAny skipped = vision::makeFrameOutputStatePayload(static_cast<FrameOutputState::Kind>(1),
                                                            3, "u", "n", "k", "busy");
  EXPECT_EQ(skipped.get<SwJsonObject>().value("state").toString(), "skipped");
}

TEST_F(Contracts, SnapshotReportsEveryProducerState) {
  const std::string type = "detection.v1";
  RegistryContractProvider provider(ns_, "AlgoManager");
  provider.beginRefresh();
  const char* keys[] = {"A/frame/ready/detection/v1", "A/frame/pending/detection/v1",
                        "A/frame/skipped/detection/v1", "A/frame/failed/detection/v1"};
  // Each key doubles as producer name, uuid, registry key and payload key, so four producers offer
  // one type.
  for (const char* key : keys) provider.upsertFrameOutput(key, key, type, key, 2, key, 30);
  ASSERT_TRUE(provider.commit(false));

  const uint64_t frame = 42;
  // keys[1] gets neither payload nor state for frame 42, which leaves its producer pending.
  provider.writeFramePayload(frame, keys[0], jsonPayload("x", 1));
  vision::writeSkippedFrameOutputState(provider, frame, keys[2], "u", "n", type, "busy");
  vision::writeFailedFrameOutputState(provider, frame, keys[3], "u", "n", type, "error");
  // Neither frame 0 nor an empty key gets a state.
  vision::writeFailedFrameOutputState(provider, 0, keys[1], "u", "n", type, "error");
  vision::writeFailedFrameOutputState(provider, frame, "", "u", "n", type, "error");

  Consumer consumer(ns_);
  const auto plan = consumer.compileResolvePlan(declsFor(type));
  // Plan versions follow the declarations: equal ones give the same nonzero version, another type
  // gives another.
  EXPECT_NE(plan.version, 0u);
  EXPECT_EQ(plan.version, consumer.compileResolvePlan(declsFor(type)).version);
  EXPECT_NE(plan.version, consumer.compileResolvePlan(declsFor("stanag.v1")).version);
  const auto snap = consumer.resolveFrame(frame, plan);
  EXPECT_EQ(snap.frameId, frame);
  EXPECT_EQ(snap.contractPlanVersion, plan.version);
  EXPECT_TRUE(snap.hasPendingRequiredInputs);
  const auto& states = snap.producersByType.at(type);
  ASSERT_EQ(states.size(), 4u);
  // Keyed by registry key so the state checks do not depend on the order of the producers.
  std::map<std::string, int32_t> byKey;
  for (const auto& s : states) byKey[s.registryKey] = s.state;
  EXPECT_EQ(byKey[keys[0]], vision::kProducerReady);
  EXPECT_EQ(byKey[keys[1]], vision::kProducerPending);
  EXPECT_EQ(byKey[keys[2]], vision::kProducerSkipped);
  EXPECT_EQ(byKey[keys[3]], vision::kProducerFailed);
  EXPECT_EQ(states[0].lookbackDepth, 2u);
  EXPECT_EQ(states[0].waitMs, 30u);
  // Only the producer with a real payload becomes an input; the skipped and failed ones appear in
  // producersByType alone.
  const auto& inputs = snap.inputsByType.at(type);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].registryKey, keys[0]);
  // A payload found at the requested frame leaves payloadFrameId at 0, not 42.
  EXPECT_EQ(inputs[0].payloadFrameId, 0u);
  EXPECT_FALSE(inputs[0].fromLookback);
  EXPECT_TRUE(consumer.readFramePayload(0, keys[1]).isEmpty());

  // Filling the last gap clears the flag, although one producer was skipped and one failed: those
  // states count as settled. The same plan serves again because resolveFrame reads the current
  // payloads.
  provider.writeFramePayload(frame, keys[1], jsonPayload("x", 2));
  EXPECT_FALSE(consumer.resolveFrame(frame, plan).hasPendingRequiredInputs);
  EXPECT_TRUE(consumer.resolveFrame(frame, Consumer::ResolvePlan{}).producersByType.empty())
      << "the default plan resolves nothing";
}

TEST_F(Contracts, PayloadsOfOldFramesAreDroppedButFrameZeroStays) {
  RegistryContractProvider provider(ns_, "Writer");
  provider.writeFramePayload(0, "Global", jsonPayload("v", 0));
  for (uint64_t f = 1; f <= 300; ++f) provider.writeFramePayload(f, "K", jsonPayload("v", f));
  Consumer consumer(ns_);
  EXPECT_FALSE(consumer.readFramePayload(0, "Global").isEmpty());
  EXPECT_TRUE(consumer.readFramePayload(1, "K").isEmpty());
  // 300 - 255 is 45, so the oldest of the newest 256 frames (45 to 300) must still be readable.
  // Frame 1 must be gone; the exact cut-off between them is left open.
  EXPECT_FALSE(consumer.readFramePayload(300 - 255, "K").isEmpty());
  EXPECT_EQ(consumer.readFramePayload(300, "K").get<SwJsonObject>().value("v").toDouble(), 300);
  EXPECT_FALSE(provider.writeFramePayload(1, "", jsonPayload("v", 1)));
}

TEST_F(Contracts, WaitUntilSettledReturnsEarlyOrOnBudget) {
  RegistryContractProvider provider(ns_, "StanagInterface");
  provider.beginRefresh();
  provider.upsertFrameOutput("StanagInterface", "", "stanag.v1", "Stanag", 3, "Stanag", 30);
  ASSERT_TRUE(provider.commit(false));
  Consumer consumer(ns_);
  const auto plan = consumer.compileResolvePlan(declsFor("stanag.v1"));

  // Budget runs out: returns not settled after about the budget.
  Consumer::FrameWaitOptions options{7, 30, nullptr, nullptr};
  auto start = Clock::now();
  EXPECT_FALSE(consumer.waitFrameUntilSettled(plan, options));
  auto elapsed = Clock::now() - start;
  // The lower bound catches a wait that gives up early; the upper one is loose to allow for a busy
  // machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(30));
  EXPECT_LT(elapsed, std::chrono::seconds(5));

  // A negative budget checks once.
  options.waitMs = -5;
  start = Clock::now();
  EXPECT_FALSE(consumer.waitFrameUntilSettled(plan, options));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

  // A write from another thread settles the frame long before a generous budget.
  options.pictureId = 8;
  // 10 s is twice the 5 s bound below, so a wait that misses the write and runs out its budget
  // cannot pass.
  options.waitMs = 10000;
  bool sawSettled = false;
  options.onSettled = [&](const Consumer::FrameSnapshot& s) {
    // sawSettled is a plain bool, so the callback must have finished by the time the wait returns.
    sawSettled = !s.hasPendingRequiredInputs;
  };
  std::thread writer([&] {
    // The pause gives the wait a chance to begin first; a write that comes earlier settles the
    // frame just as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RegistryContractProvider(ns_, "StanagInterface")
        .writeFramePayload(8, "Stanag", jsonPayload("x", 1));
  });
  start = Clock::now();
  EXPECT_TRUE(consumer.waitFrameUntilSettled(plan, options));
  elapsed = Clock::now() - start;
  writer.join();
  EXPECT_TRUE(sawSettled);
  EXPECT_LT(elapsed, std::chrono::seconds(5));

  // A skipped producer settles the frame too.
  vision::writeSkippedFrameOutputState(provider, 9, "Stanag", "", "StanagInterface", "stanag.v1",
                                       "no_packet");
  options.pictureId = 9;
  options.onSettled = nullptr;
  EXPECT_TRUE(consumer.waitFrameUntilSettled(plan, options));

  // Cancelling gives up early.
  options.pictureId = 10;
  // Created before the thread starts, so both sides share one flag. The budget is still 10 s, so a
  // return within 5 s shows that cancelling ended the wait.
  options.cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    options.cancel->store(true);
  });
  start = Clock::now();
  EXPECT_FALSE(consumer.waitFrameUntilSettled(plan, options));
  canceller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// A producer that withdraws its output (its algorithm removed) while a frame waits for it
// settles that frame at once, rather than at the end of the frame's budget.
TEST_F(Contracts, WithdrawingAnAwaitedOutputEndsTheWait) {
  Consumer consumer(ns_);
  const auto plan = consumer.compileResolvePlan(declsFor("detection.v1"));
  // Repeated because the withdrawal races with the start of the wait; a fresh frame number each
  // round keeps earlier rounds out of the result.
  for (uint64_t frame = 1; frame <= 5; ++frame) {
    RegistryContractProvider provider(ns_, "AlgoManager");
    provider.beginRefresh();
    provider.upsertFrameOutput("Csrt", "u", "detection.v1", "K/detection/v1", 0, "", 10);
    ASSERT_TRUE(provider.commit(false));
    // Both promises live in shared pointers and the lambda copies all it uses, since the detached
    // thread may outlive this test when an assertion ends it early.
    auto waiting = std::make_shared<std::promise<void>>();
    std::future<void> started = waiting->get_future();
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> settled = result->get_future();
    // Detached: a wait that lasts its whole budget must fail this test, not hold it up.
    std::thread([ns = ns_, plan, frame, result, waiting] {
      Consumer waiter(ns);
      Consumer::FrameWaitOptions options{frame, 600000, nullptr, nullptr};
      // Signalled just before the wait, so the withdrawal may land before or during it; both must
      // end as settled.
      waiting->set_value();
      result->set_value(waiter.waitFrameUntilSettled(plan, options));
    }).detach();
    started.wait();
    provider.beginRefresh();
    ASSERT_TRUE(provider.commit(false));  // no outputs: withdrawn
    // 30 s against a budget of 600000 ms, ten minutes: a wait that misses the withdrawal cannot
    // end in time.
    ASSERT_EQ(settled.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "frame " << frame << " still waits for a withdrawn output";
    EXPECT_TRUE(settled.get());
  }
}

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool eventually(Pred pred) {
  // Polls about once a millisecond, so pred may run many times and must do its own locking.
  return payload_test::waitUntil(pred, payload_test::kDefaultWait, std::chrono::milliseconds(1));
}

TEST_F(Contracts, NotificationsCarryTypesAndMayCallBackIntoTheLibrary) {
  Consumer consumer(ns_);
  // Guards the three results below, which callbacks write on another thread. They are declared
  // before the tokens, so the tokens are destroyed first and the subscriptions end while these
  // variables still exist.
  std::mutex m;
  std::vector<Consumer::FramePayloadChangedEvent> events;
  std::vector<uint64_t> revisions;
  size_t inputsSeenInCallback = 0;
  auto payloadToken = consumer.subscribeFramePayloadChanged(
      [&](const Consumer::FramePayloadChangedEvent& ev) {
        // Calling back into the library from a callback must not deadlock.
        const SwAny payload = consumer.readFramePayload(ev.frameId, ev.registryKey);
        const size_t inputs = consumer.providerInputs(true).size();
        // Taken after the library calls, so m is not held while they run.
        std::lock_guard<std::mutex> lock(m);
        EXPECT_FALSE(payload.isEmpty());
        inputsSeenInCallback = inputs;
        events.push_back(ev);
      },
      false);
  auto contractsToken = consumer.subscribeProviderContractsChanged(
      [&](uint64_t revision) {
        std::lock_guard<std::mutex> lock(m);
        revisions.push_back(revision);
      },
      true);
  ASSERT_TRUE(payloadToken.active());
  ASSERT_TRUE(contractsToken.active());

  RegistryContractProvider provider(ns_, "AlgoManager");
  provider.beginRefresh();
  provider.upsertFrameOutput("Csrt", "u", "detection.v1", "K/detection/v1", 0, "", 10);
  ASSERT_TRUE(provider.commit(false));
  provider.writeFramePayload(3, "K/detection/v1", jsonPayload("x", 1));
  vision::writeSkippedFrameOutputState(provider, 4, "K/detection/v1", "u", "Csrt", "detection.v1",
                                       "busy");
  provider.writeFramePayload(4, "Undeclared", jsonPayload("x", 1));
  // Another namespace is not heard here.
  RegistryContractProvider(ns_ + "_other", "P").writeFramePayload(3, "K", jsonPayload("x", 1));

  auto seen = [&] {
    std::lock_guard<std::mutex> lock(m);
    return std::make_pair(events, revisions);
  };
  ASSERT_TRUE(eventually([&] {
    auto [e, r] = seen();
    return e.size() == 3 && r.size() == 1;
  }));
  auto [ev, rev] = seen();
  EXPECT_EQ(ev[0].frameId, 3u);
  EXPECT_EQ(ev[0].registryKey, "K/detection/v1");
  EXPECT_EQ(ev[0].type, "detection.v1");
  // A state is stored as a payload of its own, under the output's key plus a suffix, and so raises
  // an ordinary payload event.
  EXPECT_EQ(ev[1].registryKey, "K/detection/v1/__frame_state__");
  EXPECT_EQ(ev[1].type, "frame_output_state.v1");
  // No contract declares this key, so the event has no type to carry.
  EXPECT_EQ(ev[2].type, "");
  EXPECT_GT(rev[0], 0u);
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(inputsSeenInCallback, 1u);
  }

  // A consumer contract does not count as a provider change; an unchanged commit neither.
  consumer.setConsumerContract("Render", declsFor("detection.v1"));
  EXPECT_TRUE(consumer.commitConsumerContracts(true));
  RegistryContractProvider same(ns_, "AlgoManager");
  same.beginRefresh();
  same.upsertFrameOutput("Csrt", "u", "detection.v1", "K/detection/v1", 0, "", 10);
  ASSERT_TRUE(same.commit(false));
  provider.writeFramePayload(5, "K/detection/v1", jsonPayload("x", 1));  // flushes the queue
  ASSERT_TRUE(eventually([&] { return seen().first.size() == 4; }));
  // Events keep their order, so a revision raised by either commit would have arrived before the
  // fourth payload event and made this count exceed 1.
  EXPECT_EQ(seen().second.size(), 1u);
}

TEST_F(Contracts, TokenDestroyedWhileItsCallbackRunsWaitsForIt) {
  Consumer consumer(ns_);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> callbackFinished{false};
  // Held by pointer so that reset can destroy the token at a chosen moment, from another thread.
  auto token = std::make_unique<Consumer::SubscriptionToken>(
      consumer.subscribeFramePayloadChanged([&](const Consumer::FramePayloadChangedEvent&) {
        // Only the first call blocks; setting the promise twice would throw.
        if (calls.fetch_add(1) == 0) {
          entered.set_value();
          released.wait();
          // Widens the gap between release and finish, so a destructor that returns early is
          // caught with callbackFinished still false.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          callbackFinished = true;
        }
      }));
  RegistryContractProvider provider(ns_, "P");
  provider.writeFramePayload(1, "K", jsonPayload("x", 1));
  entered.get_future().wait();  // the dispatcher is inside the callback now

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    token.reset();
    destroyed = true;
    EXPECT_TRUE(callbackFinished.load()) << "destruction returned while the callback ran";
  });
  // Gives the destroyer time to reach the reset. On a slow machine the next check may pass before
  // the reset has begun; the check inside the destroyer does not depend on this timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(destroyed.load()) << "destruction must wait for the running call";
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());

  // Events go out in order, each to its subscriptions in turn: once a later subscription has
  // heard of frame 2, the ended one would have been called for it.
  std::atomic<bool> laterHeard{false};
  auto later =
      consumer.subscribeFramePayloadChanged([&](const Consumer::FramePayloadChangedEvent& ev) {
        if (ev.frameId == 2) laterHeard = true;
      });
  provider.writeFramePayload(2, "K", jsonPayload("x", 1));
  ASSERT_TRUE(eventually([&] { return laterHeard.load(); }));
  EXPECT_EQ(calls.load(), 1) << "no call after the token is gone";
}

TEST_F(Contracts, TokenDestroyedFromInsideItsOwnCallbackDoesNotDeadlock) {
  Consumer consumer(ns_);
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  // Declared empty first, so the lambda can refer to the token that its own subscription fills.
  Consumer::SubscriptionToken token;
  std::mutex tokenMutex;
  token = consumer.subscribeProviderContractsChanged([&](uint64_t) {
    calls++;
    std::lock_guard<std::mutex> lock(tokenMutex);
    token.reset();
    // Reached only once reset has returned, so done also shows that the token did not wait for its
    // own callback.
    done = true;
  });
  {
    std::lock_guard<std::mutex> lock(tokenMutex);
    EXPECT_TRUE(token.active());
  }
  // Subscribed after the first: once it has heard the third change, the first subscription
  // would have been called for all three.
  std::atomic<int> laterHeard{0};
  auto later = consumer.subscribeProviderContractsChanged([&](uint64_t) { laterHeard++; });
  for (int i = 0; i < 3; ++i) {
    // A new provider name each round makes each commit a real change; repeating an identical
    // contract would raise no event.
    RegistryContractProvider p(ns_, "P" + std::to_string(i));
    p.beginRefresh();
    p.upsertFrameOutput("x", "", "t", "k" + std::to_string(i), 0, "", 0);
    p.commit(false);
  }
  ASSERT_TRUE(eventually([&] { return done.load() && laterHeard.load() == 3; }));
  EXPECT_EQ(calls.load(), 1);
  std::lock_guard<std::mutex> lock(tokenMutex);
  EXPECT_FALSE(token.active());
}

}  // namespace
