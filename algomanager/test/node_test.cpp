// AlgoManagerNode end to end in one process: real plugin libraries found through the test
// prefix, picture ids on a topic, services answered over the ROS layer, payloads read back
// through a registry consumer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AlgoManagerHarness.hpp"
#include "AlgoTestProbe.hpp"
#include "SwJsonObject.h"
#include "algomanager_node.hpp"
#include "rclcpp/parameter_client.hpp"
#include "rclcpp/rclcpp.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/TestCardMark.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"
#include "payload_test/log_recorder.hpp"
#include "payload_test/wait.hpp"
#include "payload_test/work_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using algomanager_testing::AlgoManagerHarness;
using payload_test::waitUntil;

// Runs a real node inside the test process, in a camera namespace of its own, and observes it from
// outside: requests go through ROS services, pictures through topics, and results come back as
// registry payloads or as plugin events counted by prefix. start() has to come first, because the
// other helpers go through manager_, which is null until then. Plugins work asynchronously to the
// test body, so most checks poll with waitUntil before they assert.
class NodeTest : public ::testing::Test {
 protected:
  // Plugin events are held outside the fixture, so those of the previous test would be counted
  // here without the clear. The first test gets "/cam_t1", the next "/cam_t2", which keeps their
  // topics, services and registry entries apart.
  void SetUp() override {
    algo_test::clearEvents();
    ns_ = "/cam_t" + std::to_string(++counter_);
  }

  // Takes the caller's overrides by value, adds the two that tie the node to this test's namespace
  // and manifest directory, then hands the list to the harness. The slave topic is advertised even
  // for tests that never send on it, so publishFrame can use it at will.
  void start(std::vector<rclcpp::Parameter> overrides = {}) {
    overrides.emplace_back("image_topic_in", ns_ + "/Cap/image");
    overrides.emplace_back("installed_algo_manifest_dir", manifestDir_);
    manager_ = std::make_unique<AlgoManagerHarness>(ns_, ns_ + "/Cap/image", std::move(overrides));
    manager_->advertise(ns_ + "/Slave/image");
    manager_->setTimestamps(0, 1);
    manager_->setKeptPictures(SIZE_MAX);
    // Borrowed from manager_, which owns the node: the pointer must not be used after the harness
    // is destroyed.
    node_ = &manager_->node();
  }

  // A request left null is passed on to the harness as it is; running_algo and
  // list_available_plugins, which have nothing to ask, are called that way.
  template <typename Srv>
  typename Srv::Response::SharedPtr call(const std::string& service,
                                         typename Srv::Request::SharedPtr request = nullptr) {
    return manager_->call<Srv>(service, std::move(request));
  }

  std::string addAlgo(const std::string& cls, float x = 0, float y = 0, float w = 0, float h = 0) {
    return manager_->addAlgo(cls, x, y, w, h);
  }

  // Goes through the parameter service instead of the node object, so a refusal and its reason are
  // seen as a remote client sees them. An empty answer becomes a default result whose successful
  // is false. The checks are EXPECT because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  rcl_interfaces::msg::SetParametersResult setParameter(const rclcpp::Parameter& parameter) {
    auto client =
        std::make_shared<rclcpp::AsyncParametersClient>(manager_->helper(), ns_ + "/AlgoManager");
    EXPECT_TRUE(client->wait_for_service(payload_test::kDefaultWait));
    auto future = client->set_parameters({parameter});
    EXPECT_EQ(future.wait_for(payload_test::kDefaultWait), std::future_status::ready);
    const auto results = future.get();
    return results.empty() ? rcl_interfaces::msg::SetParametersResult() : results[0];
  }

  // Registers a picture in the camera namespace and publishes its id.
  uint64_t publishFrame(uint32_t width = 64, uint32_t height = 48, bool slave = false,
                        bool testCard = false) {
    auto picture = vision::VisionPicture::create(width, height);
    // The mark has to be in the metadata before publish, since a subscriber may look the picture
    // up as soon as its id arrives.
    if (testCard) {
      vision::VisionPicture::BaseMetadata metadata;
      vision::markTestCard(metadata);
      picture->setBaseMetadata(std::move(metadata));
    }
    // The returned id is both the registry key for the frame's payloads and the number at the end
    // of the plugins' ":ts=" events, which is how tests tell which picture ran.
    return manager_->publish(picture, slave ? ns_ + "/Slave/image" : std::string());
  }

  std::vector<std::string> runningUuids() {
    return call<algomanager::srv::RunningAlgo>("running_algo")->uuids;
  }

  // The match is on the start of the event: "CounterAlgo:init:" counts the initialisations of all
  // its instances, and adding a uuid narrows the count to one instance.
  static size_t count(const std::string& prefix) { return algo_test::eventsWith(prefix).size(); }

  // Static because gtest builds a new fixture object for each test; an ordinary member would
  // restart the numbering and reuse the namespace.
  static int counter_;
  // Must stay declared before manifestDir_, whose initialiser uses it, and before manager_:
  // members are destroyed in reverse order, so the node is gone before its working directory
  // object.
  payload_test::ConfigWorkDir dir_{"algomanager_node_test_"};
  const std::string manifestDir_ = dir_.makeDir("installedAlgo");
  std::string ns_;
  std::unique_ptr<AlgoManagerHarness> manager_;
  AlgoManagerNode* node_ = nullptr;
};

int NodeTest::counter_ = 0;

TEST_F(NodeTest, DefaultsSlotsAndCatalogueListing) {
  start();
  EXPECT_EQ(node_->slotSelectors(), (std::vector<std::string>{"*stab*", "*"}));
  // Policies are parallel to the selectors: the "*stab*" slot queues pictures that arrive while it
  // is busy, the catch-all slot skips them.
  EXPECT_EQ(node_->slotPolicies(), (std::vector<AlgoExecutor::BusyFramePolicy>{
                                       AlgoExecutor::QueueWhenBusy, AlgoExecutor::SkipWhenBusy}));
  // "SlowStabAlgo" fits both "*stab*" and "*" and lands in slot 0, so the first matching selector
  // wins and case is ignored. Swapping the two selectors would send everything to the catch-all.
  EXPECT_EQ(node_->slotForClass("SlowStabAlgo"), std::optional<size_t>(0));
  EXPECT_EQ(node_->slotForClass("CounterAlgo"), std::optional<size_t>(1));
  EXPECT_EQ(node_->providerName(), "AlgoManager");
  EXPECT_EQ(node_->pictureRegistryNamespace(), ns_);

  const auto list = call<algomanager::srv::ListAvailablePlugins>("list_available_plugins");
  // The reply is three parallel arrays; the sizes are asserted first because the loop below
  // indexes all of them with one counter.
  ASSERT_EQ(list->classes.size(), list->libraries.size());
  ASSERT_EQ(list->classes.size(), list->dynamic_flags.size());
  // The real plugins of the build prefix are listed too; the fixtures are those of the test prefix.
  std::vector<std::string> fixtures;
  for (size_t i = 0; i < list->classes.size(); ++i) {
    if (list->libraries[i] != "algo_test_plugins") continue;
    fixtures.push_back(list->classes[i]);
    EXPECT_EQ(static_cast<bool>(list->dynamic_flags[i]), list->classes[i] == "TrackerAlgo")
        << list->classes[i];
  }
  EXPECT_EQ(fixtures,
            (std::vector<std::string>{"CounterAlgo", "NoopAlgo", "PairAlgo", "SchemaAlgo",
                                      "SlowAlgo", "SlowStabAlgo", "ThrowingAlgo", "TrackerAlgo"}));
  EXPECT_TRUE(std::is_sorted(list->classes.begin(), list->classes.end()));
}

TEST_F(NodeTest, StartupPluginsRunOnEveryFrameAndWriteTheirPayloads) {
  start(
      {rclcpp::Parameter("startup_algo_class_names",
                         std::vector<std::string>{"CounterAlgo", " algo_test_plugins/CounterAlgo ",
                                                  "TrackerAlgo", "Missing"})});
  // Four entries shrink to one: the second is trimmed, loses its package prefix and turns out to
  // be a duplicate, the tracker is dynamic, and "Missing" is not a known class.
  EXPECT_EQ(node_->resolvedStartupNames(), std::vector<std::string>{"CounterAlgo"});
  const auto uuids = runningUuids();
  ASSERT_EQ(uuids.size(), 1u);  // listed twice, started once; the dynamic tracker is not started

  const uint64_t first = publishFrame();
  ASSERT_TRUE(waitUntil([&] { return count("CounterAlgo:init:") == 1; }));
  // Frames that arrive while the instance is busy are skipped: keep publishing until one runs.
  std::vector<uint64_t> later;
  // The first picture leads to init, not update, so an update event needs a further one. Which of
  // the published pictures will find the instance idle cannot be known, hence all their ids are
  // kept.
  ASSERT_TRUE(waitUntil([&] {
    later.push_back(publishFrame());
    std::this_thread::sleep_for(10ms);
    return count("CounterAlgo:update:") >= 1;
  }));

  // The type name "detection.v1" appears in the key as the path "detection/v1", after the provider
  // name, "frame" and the instance uuid.
  const std::string key = "AlgoManager/frame/" + uuids[0] + "/detection/v1";
  vision::RegistryContractConsumer consumer(ns_);
  ASSERT_TRUE(
      waitUntil([&] { return consumer.readFramePayload(first, key).holds<SwJsonObject>(); }));
  const SwJsonObject firstPayload = consumer.readFramePayload(first, key).get<SwJsonObject>();
  EXPECT_TRUE(firstPayload["init"].boolValue());
  EXPECT_EQ(firstPayload["count"].intValue(), 1);
  bool secondSeen = false;
  // The instance counts the pictures it ran, starting with the init picture as 1. Some id in the
  // list therefore carries count 2, while skipped ones do not hold such a payload; all are
  // searched on each poll.
  ASSERT_TRUE(waitUntil([&] {
    for (uint64_t id : later) {
      const SwAny payload = consumer.readFramePayload(id, key);
      if (payload.holds<SwJsonObject>() && payload.get<SwJsonObject>()["count"].intValue() == 2)
        secondSeen = true;
    }
    return secondSeen;
  }));

  // A consumer that declares what it reads resolves the frame to this output.
  {
    using Consumer = vision::RegistryContractConsumer;
    Consumer::ConsumerDecl decl;
    decl.name = "node_test";
    decl.requirements.push_back(
        Consumer::ConsumerRequirement{{Consumer::ConsumerTypeSpec{"detection.v1", true}}});
    // One compiled plan serves both the wait and the resolve. The wait is bounded to 1000 ms, and
    // the snapshot must then name exactly one input, produced by this instance, with nothing
    // required still pending.
    const Consumer::ResolvePlan plan = consumer.compileResolvePlan({decl});
    Consumer::FrameWaitOptions wait;
    wait.pictureId = first;
    wait.waitMs = 1000;
    EXPECT_TRUE(consumer.waitFrameUntilSettled(plan, wait));
    const Consumer::FrameSnapshot snapshot = consumer.resolveFrame(first, plan);
    ASSERT_EQ(snapshot.inputsByType.count("detection.v1"), 1u);
    ASSERT_EQ(snapshot.inputsByType.at("detection.v1").size(), 1u);
    EXPECT_EQ(snapshot.inputsByType.at("detection.v1")[0].registryKey, key);
    EXPECT_EQ(snapshot.inputsByType.at("detection.v1")[0].uuid, uuids[0]);
    EXPECT_FALSE(snapshot.hasPendingRequiredInputs);
  }

  // The provider contract declares the output with the plugin's counts.
  bool declared = false;
  // The flag matters: with no matching declaration the loop would check nothing and the test would
  // pass.
  for (const auto& decl : consumer.providerInputs()) {
    if (decl.registryKey != key) continue;
    declared = true;
    EXPECT_EQ(decl.type, "detection.v1");
    EXPECT_EQ(decl.provider, "AlgoManager");
    EXPECT_EQ(decl.producerUuid, uuids[0]);
    EXPECT_EQ(decl.lookbackDepth(), 10u);
    EXPECT_EQ(decl.payloadKey, key);
    EXPECT_EQ(decl.waitMs(), 30u);
  }
  EXPECT_TRUE(declared);

  // An id the registry does not know reaches no plugin.
  std_msgs::msg::UInt64 unknown;
  unknown.data = 987654321;
  // Taken before the unknown id is sent, so the final check of "updates + 1" accounts for the real
  // picture alone.
  const size_t updates = count("CounterAlgo:update:");
  manager_->publishId(unknown.data);
  // Ids are taken in order: once the picture sent after it has run, the unknown one would have.
  const uint64_t real = publishFrame();
  const std::string stamp = ":ts=" + std::to_string(real);
  ASSERT_TRUE(waitUntil([&] {
    for (const std::string& e : algo_test::eventsWith("CounterAlgo:update:")) {
      // The length test comes first because the unsigned subtraction would wrap on a shorter
      // event. Comparing the tail with ":ts=" included keeps id 12 from matching an event that
      // ends in ":ts=112" or ":ts=123".
      if (e.size() >= stamp.size() && e.compare(e.size() - stamp.size(), stamp.size(), stamp) == 0)
        return true;
    }
    return false;
  }));
  EXPECT_EQ(count("CounterAlgo:update:"), updates + 1);
}

TEST_F(NodeTest, TestCardPicturesReachNoAlgorithm) {
  // Created before the node, so that messages logged during start-up are recorded too.
  payload_test::LogRecorder log;
  // A queueing executor runs every picture in order: what runs after the cards would have run them.
  start({rclcpp::Parameter("startup_algo_class_names", std::vector<std::string>{"CounterAlgo"}),
         rclcpp::Parameter("queue_all_executor_selectors", std::vector<std::string>{"*"})});
  const auto uuids = runningUuids();
  ASSERT_EQ(uuids.size(), 1u);
  std::vector<uint64_t> cards;
  for (int i = 0; i < 3; ++i) cards.push_back(publishFrame(64, 48, false, true));
  const uint64_t real = publishFrame();
  // Looks at all CounterAlgo events, not just updates: the first picture an instance runs is
  // reported as an init, and here that is the real one.
  const auto ranOn = [&](uint64_t id) {
    const std::string stamp = ":ts=" + std::to_string(id);
    for (const std::string& e : algo_test::eventsWith("CounterAlgo:")) {
      if (e.size() >= stamp.size() && e.compare(e.size() - stamp.size(), stamp.size(), stamp) == 0)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(waitUntil([&] { return ranOn(real); }));
  // Consumers waiting for the instance's output of a card (the render, for the stabiliser's
  // correction) are told at once that none comes.
  vision::RegistryContractConsumer consumer(ns_);
  // The frame state lives beside the payload, under the payload's own key plus "/__frame_state__".
  const std::string state = "AlgoManager/frame/" + uuids[0] + "/detection/v1/__frame_state__";
  for (uint64_t id : cards) {
    EXPECT_FALSE(ranOn(id)) << "card " << id;
    const SwAny written = consumer.readFramePayload(id, state);
    ASSERT_TRUE(written.holds<SwJsonObject>()) << "card " << id;
    EXPECT_EQ(written.get<SwJsonObject>()["state"].stringValue(), "skipped");
    EXPECT_EQ(written.get<SwJsonObject>()["reason"].stringValue(), "test_card");
  }
  // The cards before any video are the start (the capture warns of the absent device itself);
  // a card after live video is a loss the operator must see.
  EXPECT_EQ(log.countAt(RCUTILS_LOG_SEVERITY_INFO, "", "no video from the camera yet"), 1u);
  EXPECT_EQ(log.countAt(RCUTILS_LOG_SEVERITY_INFO, "", "the camera's video has started"), 1u);
  EXPECT_EQ(log.countAtLeast(RCUTILS_LOG_SEVERITY_WARN, "test card"), 0u);
  publishFrame(64, 48, false, true);
  ASSERT_TRUE(waitUntil([&] {
    return log.countAt(RCUTILS_LOG_SEVERITY_WARN, "", "the camera's video is lost") == 1;
  }));
}

TEST_F(NodeTest, AlgorithmServices) {
  start();
  // Before any frame the region is empty.
  const std::string early = addAlgo("TrackerAlgo", 0.25f, 0.5f, 0.5f, 0.25f);
  ASSERT_FALSE(early.empty());
  // The lambda builds and fills the request in place, since call() wants a finished shared
  // pointer.
  EXPECT_TRUE(call<algomanager::srv::RemoveAlgo>(
                  "remove_algo",
                  [&] {
                    auto r = std::make_shared<algomanager::srv::RemoveAlgo::Request>();
                    r->algo_uuid = early;
                    return r;
                  }())
                  ->success);

  // Gives the node a picture size, without which the fractions sent below would again yield an
  // empty region. The removal's success reply is not taken as proof of destruction; the plugin's
  // own event is awaited.
  publishFrame(1920, 1080);
  ASSERT_TRUE(waitUntil([&] { return count("TrackerAlgo:destroyed:" + early) == 1; }));
  // Fractions become pixels of a 1920x1080 picture: 0.25 * 1920 = 480, 0.5 * 1080 = 540. In the
  // second case a full width would pass the right edge, so 1920 - 480 = 1440 remains. In the
  // third, x is limited to 1920 and y to 0, which leaves no width but still 0.5 * 1080 = 540 of
  // height.
  const struct {
    float x, y, w, h;
    const char* roi;
  } cases[] = {
      {0.25f, 0.5f, 0.5f, 0.25f, "480,540,960,270"},
      {0.25f, 0.5f, 1.0f, 0.25f, "480,540,1440,270"},
      {1.2f, -0.5f, 0.5f, 0.5f, "1920,0,0,540"},
  };
  std::vector<std::string> added;
  for (const auto& c : cases) {
    const std::string uuid = addAlgo(" algo_test_plugins/TrackerAlgo ", c.x, c.y, c.w, c.h);
    ASSERT_FALSE(uuid.empty());
    added.push_back(uuid);
  }
  publishFrame(1920, 1080);
  // Three and not four: the early instance was removed before any picture arrived, so it was never
  // initialised.
  ASSERT_TRUE(waitUntil([&] { return count("TrackerAlgo:init:") == 3; }));
  for (size_t i = 0; i < added.size(); ++i) {
    bool seen = false;
    for (const std::string& e : algo_test::eventsWith("TrackerAlgo:init:" + added[i] + ":")) {
      // The colons on both sides make the region match as a whole field, not as part of a longer
      // number.
      seen = e.find(":" + std::string(cases[i].roi) + ":") != std::string::npos;
    }
    EXPECT_TRUE(seen) << cases[i].roi;
  }

  EXPECT_EQ(addAlgo("NoSuchAlgo"), "");
  const std::string counter = addAlgo("CounterAlgo");
  const auto running = call<algomanager::srv::RunningAlgo>("running_algo");
  // Three trackers and one counter. The non-dynamic instance comes first, then the dynamic ones
  // sorted by uuid, so the order check starts at the second element.
  ASSERT_EQ(running->uuids.size(), 4u);
  ASSERT_EQ(running->names.size(), 4u);
  EXPECT_EQ(running->names[0], "CounterAlgo");
  EXPECT_FALSE(running->dynamic_flags[0]);
  EXPECT_TRUE(running->dynamic_flags[1]);
  EXPECT_TRUE(std::is_sorted(running->uuids.begin() + 1, running->uuids.end()));

  auto remove = std::make_shared<algomanager::srv::RemoveAlgo::Request>();
  remove->algo_uuid = counter;
  EXPECT_TRUE(call<algomanager::srv::RemoveAlgo>("remove_algo", remove)->success);
  // Same request again: the uuid has already left the table, so a repeated removal answers false,
  // just as an unknown uuid does.
  EXPECT_FALSE(call<algomanager::srv::RemoveAlgo>("remove_algo", remove)->success);
  remove->algo_uuid = "unknown-uuid";
  EXPECT_FALSE(call<algomanager::srv::RemoveAlgo>("remove_algo", remove)->success);
  ASSERT_TRUE(waitUntil([&] { return runningUuids().size() == 3; }));
}

TEST_F(NodeTest, ConfigurationServicesAnswerInFrench) {
  start();
  using Register = algomanager::srv::RegisterAlgoConfig;
  using Get = algomanager::srv::GetAlgoConfig;
  using Schema = algomanager::srv::GetAlgoConfigSchema;
  auto reg = std::make_shared<Register::Request>();
  reg->algo_class = "SchemaAlgo";
  reg->config_json = "{\"threshold\": 0.5}";
  auto answer = call<Register>("register_config", reg);
  // Storing and applying are reported apart. With no instance running the text is kept for later
  // ones, and that is still a success for stored.
  EXPECT_TRUE(answer->stored);
  EXPECT_FALSE(answer->applied);
  EXPECT_EQ(answer->num_instances, 0);
  EXPECT_EQ(answer->message, "Config enregistrée (aucune instance en cours).");

  auto get = std::make_shared<Get::Request>();
  get->algo_class = "SchemaAlgo";
  auto got = call<Get>("get_config", get);
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->config_json, "{\"threshold\": 0.5}");
  EXPECT_EQ(got->message, "OK");
  get->algo_class = "CounterAlgo";
  got = call<Get>("get_config", get);
  EXPECT_FALSE(got->found);
  // A class without a stored configuration answers an empty JSON object, so a client can parse the
  // text without looking at found.
  EXPECT_EQ(got->config_json, "{}");
  EXPECT_EQ(got->message, "Aucune config enregistrée pour cette classe.");

  // A new instance gets the stored configuration before anything else.
  const std::string uuid = addAlgo("SchemaAlgo");
  ASSERT_FALSE(uuid.empty());
  // Checked without a wait and before any picture is published: the configuration has been
  // delivered by the time add_algo replies.
  EXPECT_EQ(count("SchemaAlgo:setConfig:" + uuid + ":{\"threshold\": 0.5}"), 1u);

  reg->config_json = "{\"threshold\": 0.7}";
  answer = call<Register>("register_config", reg);
  EXPECT_TRUE(answer->applied);
  EXPECT_EQ(answer->num_instances, 1);
  EXPECT_EQ(answer->message, "Config enregistrée et appliquée.");
  reg->config_json = "bad";  // the running instance refuses it
  answer = call<Register>("register_config", reg);
  // Refusal by an instance does not undo the storage: "bad" replaces the 0.7 text in the registry,
  // as the get_config call further down confirms.
  EXPECT_TRUE(answer->stored);
  EXPECT_FALSE(answer->applied);
  EXPECT_EQ(answer->message, "Config enregistrée (aucune instance en cours).");

  // A package-qualified class reaches the running instances but is stored under its own key.
  reg->algo_class = "pkg/SchemaAlgo";
  reg->config_json = "";
  answer = call<Register>("register_config", reg);
  EXPECT_EQ(answer->num_instances, 1);
  // The three are the 0.5 text at creation, the 0.7 text and the empty one; the refused "bad"
  // leaves no event.
  EXPECT_EQ(count("SchemaAlgo:setConfig:" + uuid + ":"), 3u);
  get->algo_class = "SchemaAlgo";
  EXPECT_EQ(call<Get>("get_config", get)->config_json, "bad");
  get->algo_class = "pkg/SchemaAlgo";
  got = call<Get>("get_config", get);
  // found tells whether the key exists, not whether it has content, so an empty text that was
  // registered is still found.
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->config_json, "");

  auto schema = std::make_shared<Schema::Request>();
  schema->algo_class = "SchemaAlgo";
  auto s = call<Schema>("get_config_schema", schema);
  EXPECT_TRUE(s->found);
  EXPECT_NE(s->json_schema.find("threshold"), std::string::npos);
  EXPECT_EQ(s->message, "OK");
  schema->algo_class = "CounterAlgo";  // no schema
  s = call<Schema>("get_config_schema", schema);
  // A known class without a schema and an unknown class get the same negative answer.
  EXPECT_FALSE(s->found);
  EXPECT_EQ(s->json_schema, "{}");
  EXPECT_EQ(s->message, "Plugin introuvable ou schema vide.");
  schema->algo_class = "NoSuchAlgo";
  EXPECT_FALSE(call<Schema>("get_config_schema", schema)->found);

  // The registry is persisted in the user configuration file.
  std::ifstream user("systemConfig/user/" + ns_.substr(1) + "_AlgoManager.json");
  std::string text((std::istreambuf_iterator<char>(user)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("config_registry_json"), std::string::npos) << text;
}

TEST_F(NodeTest, InvalidRegexSelectorIsRefusedAndKeepsTheRunningAlgorithms) {
  start({rclcpp::Parameter("startup_algo_class_names", std::vector<std::string>{"CounterAlgo"})});
  const auto before = runningUuids();
  ASSERT_EQ(before.size(), 1u);
  // "re:" introduces a regular expression, and a lone "(" is an unclosed group. The list is taken
  // whole or not at all: the valid "*" next to it does not get through either.
  const auto result =
      setParameter(rclcpp::Parameter("executor_selectors", std::vector<std::string>{"re:(", "*"}));
  EXPECT_FALSE(result.successful);
  EXPECT_NE(result.reason.find("'re:('"), std::string::npos) << result.reason;
  EXPECT_NE(result.reason.find("regular expression"), std::string::npos) << result.reason;
  EXPECT_EQ(node_->slotSelectors(), (std::vector<std::string>{"*stab*", "*"}));
  EXPECT_EQ(runningUuids(), before);
  publishFrame();
  ASSERT_TRUE(waitUntil([&] { return count("CounterAlgo:init:") == 1; }));

  // A valid change rebuilds the executors: same instance, initialised again on the next frame.
  EXPECT_TRUE(setParameter(rclcpp::Parameter("executor_selectors",
                                             std::vector<std::string>{"re:counter.*", "*"}))
                  .successful);
  // The counter moves from slot 1 to slot 0, because "re:counter.*" now precedes "*" and also
  // ignores case.
  EXPECT_EQ(node_->slotForClass("CounterAlgo"), std::optional<size_t>(0));
  EXPECT_EQ(runningUuids(), before);
  publishFrame();
  // Counted for this uuid: once from the earlier picture, once after the rebuild. A replacement
  // instance with a new uuid would not reach 2.
  ASSERT_TRUE(waitUntil([&] { return count("CounterAlgo:init:" + before[0]) == 2; }));

  // No selector accepting the class drops it.
  EXPECT_TRUE(
      setParameter(rclcpp::Parameter("executor_selectors", std::vector<std::string>{"Other"}))
          .successful);
  EXPECT_TRUE(runningUuids().empty());
}

TEST_F(NodeTest, SlaveStreamOnlyWhileAnInstanceNeedsIt) {
  start({rclcpp::Parameter("image_topic_slave_in", ns_ + "/Slave/image")});
  // Naming the slave topic is not enough to subscribe; the subscription appears with the first
  // instance that needs two pictures.
  EXPECT_FALSE(node_->hasSlaveSubscription());
  const std::string pair = addAlgo("PairAlgo");
  ASSERT_FALSE(pair.empty());
  EXPECT_TRUE(node_->slaveInputEnabled());
  EXPECT_TRUE(node_->hasSlaveSubscription());
  publishFrame(64, 48, true);
  // The two pictures travel on different topics with no order between them. The pause lets the
  // slave one arrive first, so that the main one finds it and init reports two pictures.
  std::this_thread::sleep_for(50ms);
  publishFrame();
  ASSERT_TRUE(waitUntil([&] { return count("PairAlgo:init:") == 1; }));
  EXPECT_NE(algo_test::eventsWith("PairAlgo:init:")[0].find(":pics=2:"), std::string::npos);

  auto remove = std::make_shared<algomanager::srv::RemoveAlgo::Request>();
  remove->algo_uuid = pair;
  EXPECT_TRUE(call<algomanager::srv::RemoveAlgo>("remove_algo", remove)->success);
  ASSERT_TRUE(waitUntil([&] { return !node_->hasSlaveSubscription(); }));
  EXPECT_FALSE(node_->slaveInputEnabled());
}

TEST_F(NodeTest, DeactivatedNodeRunsNothingUntilARebuild) {
  start({rclcpp::Parameter("startup_algo_class_names", std::vector<std::string>{"CounterAlgo"})});
  node_->deactivate();
  node_->activate();
  // activate() does not restore the slots that deactivate() emptied, so there is no executor to
  // accept an instance and add_algo returns an empty uuid.
  EXPECT_TRUE(node_->slotSelectors().empty());
  EXPECT_EQ(addAlgo("CounterAlgo"), "");
  publishFrame();
  // Absence has no event to wait for, so the test gives the picture a fixed time to reach a plugin
  // before it counts zero.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count("CounterAlgo:init:"), 0u);
  EXPECT_EQ(runningUuids().size(), 1u);  // the record stays
  // "*stab*" does not match the counter; what matters is that changing a selector list rebuilds
  // the executors, which start the kept record again.
  EXPECT_TRUE(setParameter(rclcpp::Parameter("queue_all_executor_selectors",
                                             std::vector<std::string>{"*stab*"}))
                  .successful);
  publishFrame();
  ASSERT_TRUE(waitUntil([&] { return count("CounterAlgo:init:") == 1; }));
}

TEST_F(NodeTest, FailedInstancesLeaveTheTableAndTheContract) {
  start();
  auto reg = std::make_shared<algomanager::srv::RegisterAlgoConfig::Request>();
  reg->algo_class = "CounterAlgo";
  reg->config_json = "{\"die_after\": 1}";
  // Has to precede addAlgo: the instance picks up its stored configuration at creation, and with
  // "die_after" at 1 it ends after its first picture.
  call<algomanager::srv::RegisterAlgoConfig>("register_config", reg);
  const std::string uuid = addAlgo("CounterAlgo");
  ASSERT_FALSE(uuid.empty());
  const uint64_t id = publishFrame();
  ASSERT_TRUE(waitUntil([&] { return runningUuids().empty(); }));
  vision::RegistryContractConsumer consumer(ns_);
  const std::string key = "AlgoManager/frame/" + uuid + "/detection/v1";
  EXPECT_TRUE(
      consumer.readFramePayload(id, key).holds<SwJsonObject>());  // published before it ended
  // The payload and the frame state are separate entries, so the state gets its own wait. It tells
  // consumers why later output will not come, while the payload already written stays readable.
  ASSERT_TRUE(waitUntil([&] {
    return consumer.readFramePayload(id, key + "/__frame_state__").holds<SwJsonObject>();
  }));
  const SwJsonObject state =
      consumer.readFramePayload(id, key + "/__frame_state__").get<SwJsonObject>();
  EXPECT_EQ(state["reason"].stringValue(), "algo_unavailable_after_execution");
  for (const auto& decl : consumer.providerInputs()) EXPECT_NE(decl.producerUuid, uuid);
}

TEST_F(NodeTest, ParameterNormalisation) {
  start({rclcpp::Parameter("interface_version", -3),
         rclcpp::Parameter("executor_selectors",
                           std::vector<std::string>{" *stab* ", "", "*stab*", "*"})});
  // A negative version is raised to 0. The four selectors become two: blanks around the text are
  // trimmed, the empty entry is dropped, and the repeated one keeps its first position.
  EXPECT_EQ(node_->catalog().interfaceVersion(), 0);
  EXPECT_EQ(node_->slotSelectors(), (std::vector<std::string>{"*stab*", "*"}));
  // The ROS parameter keeps the raw value.
  EXPECT_EQ(node_->get_parameter("executor_selectors").as_string_array().size(), 4u);
}

}  // namespace
