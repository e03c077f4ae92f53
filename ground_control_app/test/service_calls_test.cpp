// getClient and callService against real servers: the client cache, the 300 ms presence check,
// answers, the deadline of an answer that does not come, names the client library refuses, the
// longer wait of a new client and the clients made at start.
#include <thread>
#include <typeindex>

#include "std_srvs/srv/set_bool.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "test_support.hpp"

namespace gc_test {
namespace {

using std_srvs::srv::SetBool;
using std_srvs::srv::Trigger;

using ServiceCallTest = GroundControlTest;

// Clients are cached by service type and then by name. The same name asked for as SetBool
// therefore makes a second client beside the Trigger one, while a repeated request for the same
// pair gives back the same pointer.
TEST_F(ServiceCallTest, OneClientPerTypeAndNameCreatedOnce) {
  LogCapture logs;
  auto app = start({rclcpp::Parameter("private_debug_mode", true)});
  const auto a = app->getClient<Trigger>("/camera0/AlgoManager/add_algo");
  const auto b = app->getClient<Trigger>("/camera0/AlgoManager/add_algo");
  const auto c = app->getClient<Trigger>("/camera1/AlgoManager/add_algo");
  const auto d = app->getClient<SetBool>("/camera0/AlgoManager/add_algo");
  EXPECT_EQ(a, b);
  // The casts to void* make the pointers comparable: a and d are clients of different service
  // types, so their own pointer types cannot be compared.
  EXPECT_NE(static_cast<void*>(a.get()), static_cast<void*>(c.get()));
  EXPECT_NE(static_cast<void*>(a.get()), static_cast<void*>(d.get()));
  size_t creations = 0;
  for (const auto& line : LogCapture::taken()) {
    // The line names the service but not its type. a and d therefore log the same text, b logs
    // nothing new and c logs another name, which gives 1 + 1 = 2.
    if (line == "[getClient] création client sur /camera0/AlgoManager/add_algo") ++creations;
  }
  EXPECT_EQ(creations, 2u);  // once per service type
}

TEST_F(ServiceCallTest,
       AnAbsentServiceCostsAtMost300MsAndALaterServerIsReachedThroughTheSameClient) {
  LogCapture logs;
  auto app = start();
  bool filled = false;
  bool answered = false;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(app->callService<SetBool>(
      "/camera1/set_streaming_encoder", [&](SetBool::Request&) { filled = true; },
      [&](const std::shared_future<SetBool::Response::SharedPtr>&) { answered = true; }));
  const auto waited = std::chrono::steady_clock::now() - before;
  // The lower bound sits 10 ms under the 300 ms check to allow for timer rounding. The upper one
  // leaves room for a slow machine.
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 1500ms);
  // The request is filled in after the presence check has passed, so a call to an absent service
  // runs neither callback.
  EXPECT_FALSE(filled);
  EXPECT_TRUE(LogCapture::contains("Service /camera1/set_streaming_encoder unavailable"));
  // This is the client the failed call left in the cache. It is kept here to be compared with the
  // one in use after the server has come up.
  const auto cached = app->getClient<SetBool>("/camera1/set_streaming_encoder");

  auto server = std::make_shared<rclcpp::Node>("encoder_server");
  std::vector<bool> requests;
  auto service = server->create_service<SetBool>(
      "/camera1/set_streaming_encoder",
      [&](SetBool::Request::SharedPtr rq, SetBool::Response::SharedPtr rs) {
        requests.push_back(rq->data);
        rs->success = true;
        rs->message = "applied";
      });
  addNode(server);
  std::string message;
  // True means that the request was sent, not that it was answered. The answer reaches the second
  // callback, which needs the executor to be spun.
  ASSERT_TRUE(app->callService<SetBool>(
      "/camera1/set_streaming_encoder", [](SetBool::Request& rq) { rq.data = true; },
      [&](const std::shared_future<SetBool::Response::SharedPtr>& future) {
        answered = true;
        const auto answer = GroundControlApp::answerOf(future);
        message = answer ? answer->message : "none";
      }));
  EXPECT_FALSE(answered);  // answers come later, on the executor
  ASSERT_TRUE(spinUntil([&] { return answered; }));
  // Exactly one request arrives: the earlier call that returned false left nothing behind to be
  // delivered once the server exists.
  EXPECT_EQ(requests, std::vector<bool>{true});
  EXPECT_EQ(message, "applied");
  EXPECT_EQ(app->getClient<SetBool>("/camera1/set_streaming_encoder"), cached);
  // The outer map is keyed by service type, so this counts types and not names. SetBool is the one
  // type used here.
  EXPECT_EQ(app->clientCache.size(), 1u);
}

TEST_F(ServiceCallTest, AnAnswerThatDoesNotComeIsAnErrorAtTheDeadlineAndALateOneIsIgnored) {
  GroundControlApp::Seams seams = cannedSeams();
  seams.serviceAnswerDeadline = 300ms;
  auto app = start({}, seams);
  // The server's own executor is not spun until after the deadline: it holds the request.
  int served = 0;
  // The service is visible to clients as soon as it is created, even with nobody spinning its
  // node. The presence check passes and the request then waits unanswered.
  auto server = std::make_shared<rclcpp::Node>("slow_recorder");
  auto service = server->create_service<Trigger>(
      "/camera0/start_recording",
      [&](Trigger::Request::SharedPtr, Trigger::Response::SharedPtr rs) {
        rs->success = true;
        ++served;
      });
  rclcpp::executors::SingleThreadedExecutor serverExecutor;
  serverExecutor.add_node(server);

  int calls = 0;
  std::string reason;
  const auto sent = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration after{};
  ASSERT_TRUE(app->callService<Trigger>(
      "/camera0/start_recording", [](Trigger::Request&) {},
      [&](const std::shared_future<Trigger::Response::SharedPtr>& future) {
        ++calls;
        after = std::chrono::steady_clock::now() - sent;
        // The deadline completes the call through the same callback as a real answer. answerOf
        // tells the two apart: it gives null and fills in the reason.
        EXPECT_EQ(GroundControlApp::answerOf(future, &reason), nullptr);
      }));
  ASSERT_TRUE(spinUntil([&] { return calls == 1; }));
  EXPECT_GE(after, 290ms);
  EXPECT_NE(reason.find("no answer from /camera0/start_recording within 300 ms"), std::string::npos)
      << reason;
  // prune_pending_requests returns how many requests it dropped. 0 means that the deadline had
  // already taken the request out of the client, so nothing is left for a late answer to match.
  EXPECT_EQ(app->getClient<Trigger>("/camera0/start_recording")->prune_pending_requests(), 0u);

  serverExecutor.spin_some(0ns);  // the late answer
  spinFor(100ms);
  EXPECT_EQ(served, 1);
  EXPECT_EQ(calls, 1);  // it found nothing to complete
}

TEST_F(ServiceCallTest, ANewClientWaitsForDiscoveryAndTheCommandClientsAreMadeAtStart) {
  GroundControlApp::Seams seams = cannedSeams();
  seams.newClientServiceWait = 1500ms;
  seams.warmUpClients = true;
  auto app = start({}, seams);
  // Made at construction for every camera and for active gimbal tracking.
  {
    // The block lets go of the mutex before the calls below use the cache again.
    std::lock_guard<std::mutex> lock(app->clientCacheMutex);
    // operator[] adds an empty map if no Trigger client was made, so the counts below would then
    // fail with 0 rather than crash.
    const auto& triggers = app->clientCache[std::type_index(typeid(Trigger))];
    for (const char* name :
         {"/camera0/snapshot", "/camera1/snapshot", "/camera1/start_recording"}) {
      EXPECT_EQ(triggers.count(name), 1u) << name;
    }
    EXPECT_EQ(app->clientCache[std::type_index(typeid(SetBool))].count("/set_follow_me_enable"),
              1u);
  }

  // A server that appears while a new client waits is reached.
  std::shared_ptr<rclcpp::Node> server;
  rclcpp::Service<Trigger>::SharedPtr service;
  // callService blocks this thread while it waits, so the server has to come from another one.
  // Node and service are declared outside the thread to outlive it.
  std::thread late([&] {
    std::this_thread::sleep_for(500ms);
    server = std::make_shared<rclcpp::Node>("late_recorder");
    service = server->create_service<Trigger>(
        "/camera2/snapshot",
        [](Trigger::Request::SharedPtr, Trigger::Response::SharedPtr rs) { rs->success = true; });
  });
  auto before = std::chrono::steady_clock::now();
  const bool sent = app->callService<Trigger>(
      "/camera2/snapshot", [](Trigger::Request&) {},
      [](const std::shared_future<Trigger::Response::SharedPtr>&) {});
  // Joined before the first check, because the thread writes server and service and must have
  // ended before they go out of scope.
  late.join();
  EXPECT_TRUE(sent);
  // The clock is read after the thread was started, so slightly less than its 500 ms sleep may be
  // measured.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 450ms);

  // A new client of an absent service waits as long as it is young; an older one 300 ms.
  LogCapture logs;
  before = std::chrono::steady_clock::now();
  EXPECT_FALSE(app->callService<Trigger>(
      "/camera3/snapshot", [](Trigger::Request&) {},
      [](const std::shared_future<Trigger::Response::SharedPtr>&) {}));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1400ms);
  EXPECT_TRUE(LogCapture::contains("Service /camera3/snapshot unavailable"));
  // The client for this name is now at least 1.4 s old, so the short check applies. A second full
  // wait of 1500 ms would break the 1200 ms bound below.
  before = std::chrono::steady_clock::now();
  EXPECT_FALSE(app->callService<Trigger>(
      "/camera3/snapshot", [](Trigger::Request&) {},
      [](const std::shared_future<Trigger::Response::SharedPtr>&) {}));
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 1200ms);
}

TEST_F(ServiceCallTest, ANameTheClientLibraryRefusesIsReportedAsFalse) {
  LogCapture logs;
  auto app = start();
  bool called = false;
  // ROS names may not contain two slashes in a row. The refusal must come back as false and a log
  // line, not as an exception that escapes callService.
  EXPECT_FALSE(app->callService<Trigger>(
      "/camera0//snapshot", [&](Trigger::Request&) { called = true; },
      [&](const std::shared_future<Trigger::Response::SharedPtr>&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_TRUE(LogCapture::contains("Service /camera0//snapshot refused"));
}

}  // namespace
}  // namespace gc_test
