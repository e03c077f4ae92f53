// The available algorithm lists (reply 0x85) from both cameras' real algorithm managers, from
// scripted ones for the answers a real one cannot give, and from none.
#include "algo_fixture.hpp"

namespace gc_test {
namespace {

using AlgoListTest = AlgoFixture;

constexpr char kStaticKey[] = "staticAlgoNames";
constexpr char kDynamicKey[] = "dynamicAlgoNames";

size_t lines(const std::string& text) {
  size_t n = 0;
  for (const auto& line : LogCapture::taken()) n += line == text;
  return n;
}

TEST_F(AlgoListTest, BothManagersAreMergedAndPublishedOnce) {
  loadManager(0);
  loadManager(1);
  startApp({}, algoSeams(50ms));
  ASSERT_TRUE(spinUntil([&] { return lastText(kDynamicKey).has_value(); }));
  // The stabilisation classes stay out of both lists.
  EXPECT_EQ(lastText(kStaticKey), "[\"FusionAlgo\",\"RAZorureDaro\"]");
  EXPECT_EQ(lastText(kDynamicKey), "[\"CSRTTrackingAlgo\",\"TarvelinAlgo\"]");
  spinFor(300ms);
  EXPECT_EQ(valuesWithKey(kStaticKey).size(), 1u);
  EXPECT_EQ(requests("/camera0/AlgoManager/list_available_plugins"), 1u);
  EXPECT_EQ(requests("/camera1/AlgoManager/list_available_plugins"), 1u);
  std::lock_guard<std::mutex> lock(app->algoListMutex);
  EXPECT_EQ(app->algoListFetchAttempts, 1u);
}

TEST_F(AlgoListTest, AnAbsentManagerIsWarnedAboutOnceAndNotAskedAgain) {
  LogCapture logs;
  loadManager(0);
  startApp({}, algoSeams(50ms));
  ASSERT_TRUE(spinUntil([&] { return lastText(kDynamicKey).has_value(); }));
  EXPECT_EQ(lastText(kStaticKey), "[\"FusionAlgo\",\"RAZorureDaro\"]");
  spinFor(500ms);
  EXPECT_EQ(lines("Service /camera1/AlgoManager/list_available_plugins unavailable on attempt 1"),
            1u);
  std::lock_guard<std::mutex> lock(app->algoListMutex);
  EXPECT_EQ(app->algoListFetchAttempts, 1u);
}

TEST_F(AlgoListTest, WithoutManagersTheTenthAttemptPublishesEmptyLists) {
  LogCapture logs;
  startApp({}, algoSeams(20ms));
  ASSERT_TRUE(spinUntil([&] { return lastText(kDynamicKey).has_value(); }));
  EXPECT_EQ(lastText(kStaticKey), "[]");
  EXPECT_EQ(lastText(kDynamicKey), "[]");
  for (int attempt = 1; attempt <= 10; ++attempt) {
    for (const char* ns : {"/camera0", "/camera1"}) {
      EXPECT_EQ(lines(std::string("Service ") + ns +
                      "/AlgoManager/list_available_plugins unavailable on attempt " +
                      std::to_string(attempt)),
                1u)
          << ns << " " << attempt;
    }
    const std::string retry = "Available algo list fetch attempt " + std::to_string(attempt) +
                              ": no AlgoManager service ready yet, retry scheduled.";
    EXPECT_EQ(lines(retry), attempt < 10 ? 1u : 0u) << attempt;
  }
  spinFor(100ms);
  std::lock_guard<std::mutex> lock(app->algoListMutex);
  EXPECT_EQ(app->algoListFetchAttempts, 10u);
}

TEST_F(AlgoListTest, DynamicWinsWhicheverCameraSaysItAndShortFlagsMeanStatic) {
  auto& first = scripted("/camera0", true);
  first.classes = {"Shared", "FusionAlgo", "MyStabilizer", "xSTABy", "Reversed"};
  first.dynamicFlags = {false, false, false, false, true};
  first.serveList();
  auto& second = scripted("/camera1", true);
  second.classes = {"Shared", "Extra", "Reversed", "Tail"};
  second.dynamicFlags = {true, false, false};  // "Tail" has no flag
  second.serveList();
  startApp({}, algoSeams(50ms));
  ASSERT_TRUE(spinUntil([&] { return lastText(kDynamicKey).has_value(); }));
  EXPECT_EQ(lastText(kStaticKey), "[\"Extra\",\"FusionAlgo\",\"Tail\"]");
  EXPECT_EQ(lastText(kDynamicKey), "[\"Reversed\",\"Shared\"]");
}

TEST_F(AlgoListTest, TheForcedTrackerMasksTheDefaultOneOnlyWhenItIsAvailable) {
  LogCapture logs;
  startApp({rclcpp::Parameter("private_debug_mode", true)});
  const std::vector<std::string> dynamic{"CSRTTrackingAlgo", "TarvelinAlgo"};
  const struct {
    const char* forced;
    const char* shown;
  } cases[] = {
      {" TarvelinAlgo ", "[\"TarvelinAlgo\"]"},
      {"tarvelin_algo", "[\"TarvelinAlgo\"]"},
      {"NotThere", "[\"CSRTTrackingAlgo\",\"TarvelinAlgo\"]"},
      {"csrt tracking algo", "[\"TarvelinAlgo\"]"},
      {"", "[\"CSRTTrackingAlgo\",\"TarvelinAlgo\"]"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(
        app->set_parameter(rclcpp::Parameter("forced_tracking_algo_name", std::string(c.forced)))
            .successful);
    {
      std::lock_guard<std::mutex> lock(app->algoListMutex);
      app->algoListPublished = false;
    }
    clearValues();
    app->publishAvailableAlgoList({"FusionAlgo"}, dynamic);
    ASSERT_TRUE(spinUntil([&] { return lastText(kDynamicKey).has_value(); })) << c.forced;
    EXPECT_EQ(lastText(kDynamicKey), c.shown) << c.forced;
    EXPECT_EQ(lastText(kStaticKey), "[\"FusionAlgo\"]");
    std::lock_guard<std::mutex> lock(app->algoListMutex);
    EXPECT_EQ(app->availableDynamicAlgoNames, dynamic) << c.forced;
  }
  EXPECT_TRUE(
      LogCapture::contains("Available algo list: CSRTTrackingAlgo masqué car "
                           "forced_tracking_algo_name='TarvelinAlgo' est disponible"));

  // Published once: a second publication is refused.
  clearValues();
  app->publishAvailableAlgoList({"Other"}, {});
  spinFor(100ms);
  EXPECT_TRUE(valuesWithKey(kStaticKey).empty());
}

TEST_F(AlgoListTest, AStationThatConnectsLaterGetsTheLists) {
  loadManager(0);
  startApp({}, algoSeams(50ms));
  ASSERT_TRUE(spinUntil([&] { return lastText(kDynamicKey).has_value(); }));
  auto late = std::make_shared<rclcpp::Node>("late_station");
  std::vector<std::string> got;
  std::mutex gotMutex;
  auto sub = late->create_subscription<DeviceMessageArray>(
      "/ground_app/status", rclcpp::QoS(rclcpp::KeepLast(100)).reliable(),
      [&](const DeviceMessageArray& a) {
        std::lock_guard<std::mutex> lock(gotMutex);
        for (const auto& m : a.messages) {
          if (m.message_id == 0x85) got.push_back(m.key + "=" + m.value.string_value);
        }
      });
  addNode(late);
  ASSERT_TRUE(spinUntil(
      [&] {
        std::lock_guard<std::mutex> lock(gotMutex);
        return got.size() >= 2;
      },
      5s));
  std::lock_guard<std::mutex> lock(gotMutex);
  EXPECT_EQ(got,
            (std::vector<std::string>{"staticAlgoNames=[\"FusionAlgo\",\"RAZorureDaro\"]",
                                      "dynamicAlgoNames=[\"CSRTTrackingAlgo\",\"TarvelinAlgo\"]"}));
}

TEST_F(AlgoListTest, AListThatNeverComesEndsTheAttemptAtTheDeadline) {
  LogCapture logs;
  scripted("/camera0", false).serveList();  // never answers
  startApp({}, algoSeams(50ms));
  ASSERT_TRUE(spinUntil(
      [&] {
        return LogCapture::contains(
            "Available algo list fetch attempt 1: no AlgoManager service ready yet, retry "
            "scheduled.");
      },
      5s));
  EXPECT_TRUE(
      LogCapture::contains("Available algo list fetch attempt 1: no list from "
                           "/camera0/AlgoManager/list_available_plugins"));
  scripted_.clear();
  loadManager(0);
  ASSERT_TRUE(spinUntil([&] { return lastText(kDynamicKey).has_value(); }));
  EXPECT_EQ(lastText(kDynamicKey), "[\"CSRTTrackingAlgo\",\"TarvelinAlgo\"]");
}

}  // namespace
}  // namespace gc_test
