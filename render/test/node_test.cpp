// RenderNode in one process on the ROS layer: the test plugins of the test prefix, picture ids on
// topics, payloads written by the imaging layer's own RegistryContractProvider, services and
// parameters through clients.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "LogCapture.hpp"
#include "RenderNode.hpp"
#include "HostTestSupport.hpp"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "rclcpp/parameter_client.hpp"
#include "vision/FrameOutputState.hpp"
#include "vision/VisionPictureRegistry.hpp"
#include "payload_test/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using payload_test::waitUntil;

bool hasEvent(const std::string& event) {
  return render_test::countEvents(event) > 0;
}

// One producer of one payload type, declared the way the algorithm manager declares its outputs.
class Producer {
 public:
  // Declares the output at once, so a Producer built before start() is already known when the node
  // first looks. The key reads like "AlgoManager/frame/uuid-1/detection.v1" and is built from the
  // arguments, not from the members, so it does not depend on the member order.
  Producer(const std::string& ns, const std::string& uuid, const std::string& type,
           uint32_t lookbackDepth, uint32_t waitMs)
      : provider_(ns, "AlgoManager"),
        uuid_(uuid),
        type_(type),
        key_("AlgoManager/frame/" + uuid + "/" + type) {
    provider_.beginRefresh();
    // A depth of 0 goes with an empty look-back key, so the contract then names no source for
    // older payloads. waitMs is the time a frame may wait for this output.
    provider_.upsertFrameOutput("CounterAlgo", uuid_, type_, key_, lookbackDepth,
                                lookbackDepth ? key_ : "", waitMs);
    provider_.commit(false);
  }
  void write(uint64_t frameId) {
    SwJsonObject payload;
    // JSON numbers are doubles here, which hold ids exactly up to 2^53, far above what a test
    // reaches.
    payload["frame"] = SwJsonValue(static_cast<double>(frameId));
    provider_.writeFramePayload(frameId, key_, SwAny(payload));
  }
  // Marks the frame as answered without a payload. A waiting frame is released by this just as by
  // write(), but has to fall back on look-back or go without.
  void fail(uint64_t frameId) {
    vision::writeFailedFrameOutputState(provider_, frameId, key_, uuid_, "CounterAlgo", type_,
                                        "test");
  }
  void skip(uint64_t frameId) {
    vision::writeSkippedFrameOutputState(provider_, frameId, key_, uuid_, "CounterAlgo", type_,
                                         "test");
  }

 private:
  vision::RegistryContractProvider provider_;
  std::string uuid_;
  std::string type_;
  std::string key_;
};

// Runs a real node and a helper node in one process. The test thread publishes and waits, while a
// spinner thread delivers topics and services. What both threads touch is guarded by mutex_ or
// atomic. Tests that need a Producer from the first frame build it before start().
class RenderNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ROS context is shared by all tests of the process, so it is initialised once and left
    // running.
    if (!rclcpp::ok()) rclcpp::init(0, nullptr);
    rclcpp::get_logger("render_node_test").set_level(rclcpp::Logger::Level::Info);
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array and not a string literal.
    char tmpl[] = "/tmp/render_node_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(::getcwd(oldCwd_, sizeof(oldCwd_)));
    // The node's user files end up below the current directory, see userFile(). Changing into a
    // fresh one keeps a test from loading parameters that another run stored.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    render_test::clearEvents();
    render_test::clearOptions();
    // A namespace per test, "/render_t1", "/render_t2" and so on, separates topics, services and
    // the picture registry, which is looked up by namespace.
    ns_ = "/render_t" + std::to_string(++counter_);
  }

  // The order matters: the spinner ends first, because it runs callbacks of both nodes and writes
  // into this fixture. The old directory is restored before the temporary one is deleted, since
  // the process would otherwise stand in a removed folder.
  void TearDown() override {
    stopSpinning();
    node_.reset();
    helper_.reset();
    render_test::clearOptions();
    ASSERT_EQ(::chdir(oldCwd_), 0);
    fs::remove_all(dir_);
  }

  void start(std::vector<rclcpp::Parameter> overrides = {}) {
    // Appended to the test's own overrides, so start() callers list only what differs from the
    // defaults. The relative name resolves to the topic input_ publishes on.
    overrides.emplace_back("image_topic_in", "Cap/image");
    rclcpp::NodeOptions options;
    options.arguments({"--ros-args", "-r", "__ns:=" + ns_});
    options.parameter_overrides(overrides);
    node_ = std::make_shared<RenderNode>(options);
    helper_ = std::make_shared<rclcpp::Node>("helper", ns_);
    // Best effort does not resend, so the depth of 64 has to absorb bursts; the largest one sent
    // here without waiting is 12 frames.
    rclcpp::QoS qos(rclcpp::KeepLast(64));
    qos.best_effort();
    input_ = helper_->create_publisher<std_msgs::msg::UInt64>(ns_ + "/Cap/image", qos);
    slave_ = helper_->create_publisher<std_msgs::msg::UInt64>(ns_ + "/Slave/image", qos);
    output_ = helper_->create_subscription<std_msgs::msg::UInt64>(
        ns_ + "/render/image", qos, [this](std::unique_ptr<std_msgs::msg::UInt64> msg) {
          std::lock_guard<std::mutex> lock(mutex_);
          outputs_.push_back(msg->data);
          // The hook runs on the spinner thread with mutex_ held. It must not call outputs() or
          // publishFrame(), which lock the same non-recursive mutex and would block for good.
          if (onOutput_) onOutput_(msg->data);
        });
    preprocessed_ = helper_->create_subscription<std_msgs::msg::UInt64>(
        ns_ + "/RenderImage/preprocessed_image", qos,
        [this](std::unique_ptr<std_msgs::msg::UInt64> msg) {
          std::lock_guard<std::mutex> lock(mutex_);
          preprocessedIds_.push_back(msg->data);
        });
    executor_ = std::make_shared<rclcpp::executors::SingleThreadedExecutor>();
    // Both nodes share one executor and one thread. That thread answers the service calls the test
    // thread waits for, so no helper that waits on a future may be called from a callback.
    executor_->add_node(node_->get_node_base_interface());
    executor_->add_node(helper_);
    // stopSpinning() leaves the flag true, so it has to be cleared before the thread starts or a
    // second start() in the same test would never spin.
    stop_ = false;
    spinner_ = std::thread([this] {
      while (!stop_) executor_->spin_once(5ms);
    });
  }

  // May be called twice: tests that destroy the node themselves call it first and TearDown calls
  // it again, when joinable() is false. The executor is released only after the join, because the
  // thread uses it without a lock.
  void stopSpinning() {
    stop_ = true;
    if (spinner_.joinable()) spinner_.join();
    executor_.reset();
  }

  // A 64x48 picture (luma 16) registered in the node's namespace; its id is published on the
  // input topic (or on the slave topic).
  uint64_t publishFrame(bool slave = false) {
    auto picture = vision::VisionPicture::create(64, 48);
    // Fills pitch times height, not width times height, so padding bytes at the end of the rows
    // are set too. The chroma plane is left alone; the tests look at luma only.
    std::fill(picture->lumaData(), picture->lumaData() + picture->pitch() * picture->height(),
              uint8_t{16});
    const uint64_t id = vision::VisionPictureRegistry::instance(ns_).add(picture);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The fixture keeps every published picture, so a test can still read its pixels after the
      // frame went through the node. The lock ends before publish(), because the output callbacks
      // take the same mutex.
      pictures_[id] = picture;
    }
    std_msgs::msg::UInt64 msg;
    msg.data = id;
    (slave ? slave_ : input_)->publish(msg);
    return id;
  }

  // Returns a copy, so tests may index it without holding the lock. Ids are only ever appended, so
  // an index seen once keeps its meaning.
  std::vector<uint64_t> outputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }
  // Counts all outputs since the start of the test, not the new ones. That is why successive waits
  // in one test ask for 1, 2, 3 and so on.
  bool waitForOutputs(size_t count, std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    return waitUntil([&] { return outputs().size() >= count; }, limit);
  }

  // Returns once the node has answered. A changed plugin list is applied later by the node, so
  // callers that depend on it also wait on currentPlan(). Failures are reported with EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  rcl_interfaces::msg::SetParametersResult setParameter(const rclcpp::Parameter& parameter) {
    auto client = std::make_shared<rclcpp::AsyncParametersClient>(helper_, ns_ + "/render_gpu");
    EXPECT_TRUE(client->wait_for_service(payload_test::kDefaultWait));
    auto future = client->set_parameters({parameter});
    EXPECT_EQ(future.wait_for(payload_test::kDefaultWait), std::future_status::ready);
    const auto results = future.get();
    return results.empty() ? rcl_interfaces::msg::SetParametersResult() : results[0];
  }

  rclcpp::Parameter getParameter(const std::string& name) {
    auto client = std::make_shared<rclcpp::AsyncParametersClient>(helper_, ns_ + "/render_gpu");
    EXPECT_TRUE(client->wait_for_service(payload_test::kDefaultWait));
    auto future = client->get_parameters({name});
    EXPECT_EQ(future.wait_for(payload_test::kDefaultWait), std::future_status::ready);
    const auto values = future.get();
    return values.empty() ? rclcpp::Parameter() : values[0];
  }

  // Calls a service below the node's own name and waits for the reply. Without a request an empty
  // one is sent, which suits the listing services.
  template <typename Srv>
  typename Srv::Response::SharedPtr call(const std::string& service,
                                         typename Srv::Request::SharedPtr request = nullptr) {
    if (!request) request = std::make_shared<typename Srv::Request>();
    auto client = helper_->create_client<Srv>(ns_ + "/render_gpu/" + service);
    EXPECT_TRUE(client->wait_for_service(payload_test::kDefaultWait)) << service;
    auto future = client->async_send_request(request);
    EXPECT_EQ(future.wait_for(payload_test::kDefaultWait), std::future_status::ready) << service;
    return future.get();
  }

  std::string userFile() const {
    // substr(1) drops the leading slash of the namespace: "/render_t3" gives
    // "render_t3_render_gpu.json".
    return dir_ + "/systemConfig/user/" + ns_.substr(1) + "_render_gpu.json";
  }

  // Gives braced literals a definite vector type, for parameter values as well as for comparisons
  // with a plan.
  static std::vector<std::string> list(std::initializer_list<const char*> items) {
    return std::vector<std::string>(items.begin(), items.end());
  }

  // Static, because gtest builds a new fixture object for each test and a plain member would start
  // from zero every time.
  static int counter_;
  std::string dir_;
  char oldCwd_[4096] = {};
  std::string ns_;
  std::shared_ptr<RenderNode> node_;
  rclcpp::Node::SharedPtr helper_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr input_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr slave_;
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr output_;
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr preprocessed_;
  std::shared_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  std::thread spinner_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<uint64_t> outputs_;
  std::vector<uint64_t> preprocessedIds_;
  // Guarded by mutex_: the spinner reads it for each output while a test sets or clears it.
  std::function<void(uint64_t)> onOutput_;
  std::map<uint64_t, std::shared_ptr<vision::VisionPicture>> pictures_;
};

int RenderNodeTest::counter_ = 0;

TEST_F(RenderNodeTest, PassesUndrawnFramesThroughAndPublishesDrawnOnesAsNewPictures) {
  start();
  const uint64_t plain = publishFrame();
  ASSERT_TRUE(waitForOutputs(1));
  EXPECT_EQ(outputs()[0], plain);  // no plugin: the received id, no copy
  EXPECT_EQ(node_->keptOutputCount(), 0u);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(preprocessedIds_,
              std::vector<uint64_t>{plain});  // preprocessed output sees every frame
  }

  // A partial view is turned into a full picture even when nothing draws.
  auto view = vision::VisionPicture::create(64, 48);
  // A 32x16 window in the corner of a 64x48 surface. The published copy must have the size of the
  // window, so its width is checked against 32 and not 64.
  ASSERT_TRUE(view->setViewAbsolute(0, 0, 32, 16));
  const uint64_t viewId = vision::VisionPictureRegistry::instance(ns_).add(view);
  std_msgs::msg::UInt64 msg;
  msg.data = viewId;
  input_->publish(msg);
  ASSERT_TRUE(waitForOutputs(2));
  const uint64_t full = outputs()[1];
  EXPECT_NE(full, viewId);
  auto fullPicture = vision::VisionPictureRegistry::instance(ns_).get(full);
  ASSERT_TRUE(fullPicture);
  EXPECT_TRUE(fullPicture->hasFullSurfaceView());
  EXPECT_EQ(fullPicture->width(), 32u);

  ASSERT_TRUE(setParameter(rclcpp::Parameter("plugin_orders", list({"DrawOverlay"}))).successful);
  // The accepted parameter is not yet the running plan. A frame sent before the switch could still
  // pass through undrawn and fail the id comparison below.
  ASSERT_TRUE(
      waitUntil([&] { return node_->currentPlan()->orderedPlugins == list({"DrawOverlay"}); }));
  const uint64_t drawn = publishFrame();
  ASSERT_TRUE(waitForOutputs(3));
  const uint64_t composed = outputs()[2];
  EXPECT_NE(composed, drawn);
  auto composedPicture = vision::VisionPictureRegistry::instance(ns_).get(composed);
  ASSERT_TRUE(composedPicture);
  EXPECT_NE(composedPicture->lumaData()[0], 16);   // the plugin's white box
  EXPECT_EQ(pictures_[drawn]->lumaData()[0], 16);  // the received picture is untouched
  EXPECT_EQ(node_->keptOutputCount(), 2u);  // the full copy of the view and the composed picture
}

TEST_F(RenderNodeTest, ComposedIdsStayResolvableAfterPublication) {
  start({rclcpp::Parameter("plugin_orders", list({"DrawOverlay"}))});
  // A consumer that resolves every composed id 200 ms after it arrived, like a streaming server
  // busy with earlier frames, while new frames keep coming at 30 per second.
  constexpr size_t kFrames = 40;
  std::mutex arrivedMutex;
  std::condition_variable arrivedSignal;
  std::deque<std::pair<uint64_t, Clock::time_point>> arrived;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Called with mutex_ held, so the order is mutex_ first, then arrivedMutex. The resolver takes
    // only arrivedMutex, so the two threads cannot block each other.
    onOutput_ = [&](uint64_t id) {
      std::lock_guard<std::mutex> inner(arrivedMutex);
      arrived.emplace_back(id, Clock::now());
      arrivedSignal.notify_one();
    };
  }
  std::atomic<size_t> checked{0};
  std::atomic<size_t> resolved{0};
  std::thread resolver([&] {
    while (checked < kFrames) {
      std::pair<uint64_t, Clock::time_point> next;
      {
        std::unique_lock<std::mutex> lock(arrivedMutex);
        // If no output comes for 5 s the thread gives up, so join() below cannot hang. The test
        // then fails on the checked count.
        if (!arrivedSignal.wait_for(lock, 5s, [&] { return !arrived.empty(); })) return;
        next = arrived.front();
        arrived.pop_front();
      }
      // The deadline counts from the arrival of each id, not from the end of the previous check,
      // so delays do not add up. At one frame per 33 ms about six newer pictures exist by then,
      // and the old id must still resolve.
      std::this_thread::sleep_until(next.second + 200ms);
      if (vision::VisionPictureRegistry::instance(ns_).get(next.first)) ++resolved;
      ++checked;
    }
  });
  for (size_t i = 0; i < kFrames; ++i) {
    publishFrame();
    std::this_thread::sleep_for(33ms);
  }
  // The hook refers to locals of this test, while the spinner runs on until TearDown. It is
  // therefore cleared under the lock before those locals go out of scope.
  resolver.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    onOutput_ = nullptr;
  }
  EXPECT_EQ(checked.load(), kFrames);
  EXPECT_EQ(resolved.load(), kFrames);
  EXPECT_LE(node_->keptOutputCount(), 31u);  // render_pool_count - 1
}

TEST_F(RenderNodeTest, WithAPoolOfOnePictureEveryComposedFrameUsesIt) {
  start({rclcpp::Parameter("plugin_orders", list({"DrawOverlay"})),
         rclcpp::Parameter("render_pool_count", 1)});
  // Each composed id is resolved when it arrives, before the next frame goes in: all of them
  // are the pool's one picture, none a clone made because the kept copy held it.
  std::set<const uint8_t*> surfaces;
  for (size_t i = 0; i < 6; ++i) {
    publishFrame();
    ASSERT_TRUE(waitForOutputs(i + 1));
    // This reference ends with the loop body, before the next frame is sent. Held any longer, it
    // would keep the single pool picture in use and spoil the check.
    auto composed = vision::VisionPictureRegistry::instance(ns_).get(outputs()[i]);
    ASSERT_TRUE(composed) << i;
    EXPECT_NE(composed->lumaData()[0], 16) << i;
    surfaces.insert(composed->lumaData());
  }
  EXPECT_EQ(surfaces.size(), 1u);
  // One less than the pool count would be zero here, yet the last picture is still kept, so its
  // published id can be resolved.
  EXPECT_EQ(node_->keptOutputCount(), 1u);  // the last one, until the next frame starts
}

TEST_F(RenderNodeTest, ProducersReadyLateFailedAndSkippedWithLookBackAcrossInterleavedIds) {
  // Depth 1 allows a look at one earlier frame. The wait of 5 s is long enough that no frame in
  // this test should run into it.
  Producer producer(ns_, "uuid-1", "detection.v1", 1, 5000);
  // DrawOverlay registers a composed picture per frame, so input ids are not consecutive.
  start({rclcpp::Parameter("plugin_orders", list({"InputOverlay", "DrawOverlay"}))});
  const auto inputsOf = [](uint64_t frame) {
    // The colon after the id keeps frame 1 from matching frame 12. What is returned starts at
    // ":forced=", so the expected texts do not depend on the frame's own id.
    for (const std::string& event :
         render_test::eventsWith("InputOverlay:inputs:" + std::to_string(frame) + ":")) {
      return event.substr(event.find(":forced="));
    }
    return std::string("<none>");
  };

  auto readyPicture = vision::VisionPicture::create(64, 48);
  // Registered by hand instead of through publishFrame(), because the payload has to exist before
  // the id is published and publishFrame() does both steps in one go.
  const uint64_t ready = vision::VisionPictureRegistry::instance(ns_).add(readyPicture);
  producer.write(ready);
  std_msgs::msg::UInt64 msg;
  msg.data = ready;
  input_->publish(msg);
  ASSERT_TRUE(waitForOutputs(1));
  EXPECT_EQ(inputsOf(ready), ":forced=0 detection.v1@self");

  const uint64_t late = publishFrame();
  // Gives a node that does not wait the time to send the frame, so the check on the next line can
  // catch it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(outputs().size(), 1u);  // waits for its producer
  producer.write(late);
  ASSERT_TRUE(waitForOutputs(2));
  EXPECT_EQ(inputsOf(late), ":forced=0 detection.v1@self");

  const uint64_t failed = publishFrame();
  EXPECT_NE(failed, late + 1);  // the composed picture of `late` took an id between them
  producer.fail(failed);
  ASSERT_TRUE(waitForOutputs(3));
  // Look-back takes the previous input frame, not the id below this one.
  EXPECT_EQ(inputsOf(failed), ":forced=0 detection.v1@" + std::to_string(late) + ",lookback");

  const uint64_t skipped = publishFrame();
  producer.skip(skipped);
  ASSERT_TRUE(waitForOutputs(4));
  EXPECT_EQ(inputsOf(skipped),
            ":forced=0");  // depth 1 reaches only the failed frame, which has nothing
}

TEST_F(RenderNodeTest, ProducerThatNeverWritesIsWaitedForUntilItsWaitRunsOut) {
  Producer producer(ns_, "uuid-1", "detection.v1", 0, 150);
  start({rclcpp::Parameter("plugin_orders", list({"InputOverlay"}))});
  // Taken before the publication, so the measured span includes the whole wait and the lower bound
  // of 150 ms cannot fail through a late start of the measurement.
  const auto sent = Clock::now();
  const uint64_t frame = publishFrame();
  ASSERT_TRUE(waitForOutputs(1));
  EXPECT_GE(Clock::now() - sent, 150ms);
  // Timed out: callable again ("pending_timeout"), not a forced call.
  EXPECT_TRUE(hasEvent("InputOverlay:inputs:" + std::to_string(frame) + ":forced=0"));
  EXPECT_EQ(outputs()[0], frame);
}

TEST_F(RenderNodeTest, DestroyingTheNodeDuringAWaitReturnsPromptly) {
  Producer producer(ns_, "uuid-1", "detection.v1", 0, 60000);
  start({rclcpp::Parameter("plugin_orders", list({"InputOverlay"}))});
  publishFrame();
  // Makes sure the worker has taken the frame and is held by the 60 s wait. Without this the node
  // could be destroyed while still idle and the test would prove nothing.
  ASSERT_TRUE(waitUntil([&] { return node_->queueStatsSnapshot_().active; }));
  // Stopped first, so that the clock started on the next line measures the destructor alone. It
  // has to break off the 60 s wait within one second.
  stopSpinning();
  const auto before = Clock::now();
  node_.reset();
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_TRUE(outputs().empty());
}

TEST_F(RenderNodeTest, FullQueueDropsTheOldestFrame) {
  Producer producer(ns_, "uuid-1", "detection.v1", 0, 60000);
  start({rclcpp::Parameter("plugin_orders", list({"InputOverlay"})),
         rclcpp::Parameter("max_pending", 2), rclcpp::Parameter("private_debug_mode", true)});
  algo_test::LogCapture logs;
  const uint64_t first = publishFrame();
  // The first frame must have left the queue before the others are sent; otherwise it would take
  // one of the two places and be dropped itself.
  ASSERT_TRUE(waitUntil([&] { return node_->queueStatsSnapshot_().active; }));
  std::vector<uint64_t> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(publishFrame());
  ASSERT_TRUE(waitUntil([&] {
    // The space after the id is part of the search, so that a longer id with the same first digits
    // does not match.
    return algo_test::LogCapture::contains("enqueued_frame_id=" + std::to_string(queued.back()) +
                                           " ");
  }));
  // With two places, each frame after queued[1] pushes out the oldest: queued[2] drops queued[0],
  // queued[3] drops queued[1] and queued[4] drops queued[2], the last drop of the burst.
  EXPECT_TRUE(algo_test::LogCapture::contains("dropped_frame_id=" + std::to_string(queued[2])));
  const render_node_pkg::RenderQueueSnapshot stats = node_->queueStatsSnapshot_();
  EXPECT_EQ(stats.queued_frames, 2u);
  // The depth counts the frame being worked on as well: 2 queued + 1 active = 3.
  EXPECT_EQ(stats.pipeline_depth, 3u);
  EXPECT_EQ(stats.max_pending, 2);

  // Payloads are written for the dropped frames too, so their absence from the output can only
  // come from the drop and not from a missing payload.
  for (uint64_t id : {first, queued[0], queued[1], queued[2], queued[3], queued[4]})
    producer.write(id);
  ASSERT_TRUE(waitForOutputs(3));
  // Three outputs have arrived already; the pause lets a surplus fourth one show up before the
  // exact comparison.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(outputs(), (std::vector<uint64_t>{first, queued[3], queued[4]}));
}

TEST_F(RenderNodeTest, LastFrameOfABurstIsRenderedWithoutAFurtherEvent) {
  start({rclcpp::Parameter("plugin_orders", list({"DrawOverlay"}))});
  uint64_t last = 0;
  for (int burst = 0; burst < 5; ++burst) {
    for (int i = 0; i < 12; ++i) last = publishFrame();
    // Frames within a burst may be dropped, so only the last is checked. No frame follows it, so a
    // missed wake-up of the worker would leave it waiting and end in a timeout here.
    ASSERT_TRUE(waitUntil([&] { return hasEvent("DrawOverlay:render:" + std::to_string(last)); }))
        << "burst " << burst;
    // The next burst starts from an empty pipeline, so it cannot hide a frame left over from this
    // one.
    EXPECT_TRUE(waitUntil([&] { return node_->queueStatsSnapshot_().pipeline_depth == 0; }));
  }
}

TEST_F(RenderNodeTest, PlannedPluginsRunOnceAsThemselvesWhenTheMiddleOneIsUnloaded) {
  Producer producer(ns_, "uuid-1", "detection.v1", 0, 60000);
  // AliasOverlay answers getName with another name; it still runs under its own class.
  start({rclcpp::Parameter("plugin_orders", list({"InputOverlay", "PrefixedOverlay", "AliasOverlay",
                                                  "NoUuidOverlay"}))});
  // This frame keeps the worker busy, so the next one stays queued with the four-plugin plan while
  // the plugin list changes underneath.
  const uint64_t holding = publishFrame();  // waits for its producer
  ASSERT_TRUE(waitUntil([&] { return node_->queueStatsSnapshot_().active; }));
  const uint64_t queuedBefore = publishFrame();
  ASSERT_TRUE(waitUntil([&] { return node_->queueStatsSnapshot_().queued_frames == 1; }));

  ASSERT_TRUE(
      setParameter(rclcpp::Parameter("plugin_orders",
                                     list({"InputOverlay", "PrefixedOverlay", "NoUuidOverlay"})))
          .successful);
  // The new plan has to be in force before queuedAfter is sent, since the frame is expected to run
  // with the three remaining plugins.
  ASSERT_TRUE(waitUntil([&] { return node_->currentPlan()->orderedPlugins.size() == 3; }));
  const uint64_t queuedAfter = publishFrame();
  for (uint64_t id : {holding, queuedBefore, queuedAfter}) producer.write(id);
  ASSERT_TRUE(waitForOutputs(3));

  for (uint64_t id : {holding, queuedBefore}) {
    for (const char* plugin :
         {"InputOverlay", "PrefixedOverlay", "AliasOverlay", "NoUuidOverlay"}) {
      // Exactly one call each: zero would mean that the unloading reached into a planned frame,
      // two that the name AliasOverlay answers with was used to find a plugin.
      EXPECT_EQ(render_test::countEvents(std::string(plugin) + ":render:" + std::to_string(id)), 1u)
          << plugin << " frame " << id;
    }
  }
  EXPECT_EQ(render_test::countEvents("AliasOverlay:render:" + std::to_string(queuedAfter)), 0u);
  EXPECT_EQ(render_test::countEvents("NoUuidOverlay:render:" + std::to_string(queuedAfter)), 1u);
  // The unloaded instance lived as long as a frame planned with it.
  EXPECT_TRUE(waitUntil([] { return hasEvent("AliasOverlay:destroyed"); }));
}

TEST_F(RenderNodeTest, WorkerSurvivesExceptionsInSynchronisationAndSessions) {
  start({rclcpp::Parameter("plugin_orders", list({"DrawOverlay"}))});
  algo_test::LogCapture logs;
  // Not derived from std::exception, so a handler for that type alone would let it through and end
  // the worker thread.
  struct Foreign {};
  std::atomic<int> syncFaults{1};
  std::atomic<int> sessionFaults{0};
  node_->setFaultProbe([&](const char* site) {
    // fetch_sub returns the value before the subtraction, so a counter of 1 throws once; later
    // calls see 0 or less and pass. Atomic, because the test arms the counter while the worker may
    // read it.
    if (std::string(site) == "runtime_sync" && syncFaults.fetch_sub(1) > 0) throw Foreign{};
    if (std::string(site) == "session" && sessionFaults.fetch_sub(1) > 0)
      throw std::runtime_error("broken session");
  });

  // The parameter itself is accepted. The fault strikes later, when the node applies it, so
  // success here does not mean that the plan changed.
  ASSERT_TRUE(setParameter(rclcpp::Parameter("plugin_orders", list({"NoopOverlay"}))).successful);
  ASSERT_TRUE(waitUntil([] {
    return algo_test::LogCapture::contains(
        "runtime synchronisation failed: unknown exception; keeping the previous");
  }));
  EXPECT_EQ(node_->currentPlan()->orderedPlugins, list({"DrawOverlay"}));
  const uint64_t stillDrawn = publishFrame();
  ASSERT_TRUE(waitForOutputs(1));
  // A new id proves that DrawOverlay still draws: the earlier plan goes on working after the
  // failed change.
  EXPECT_NE(outputs()[0], stillDrawn);

  // The next request succeeds, catalog reload included.
  ASSERT_TRUE(setParameter(rclcpp::Parameter("plugin_orders", list({"NoopOverlay"}))).successful);
  ASSERT_TRUE(
      waitUntil([&] { return node_->currentPlan()->orderedPlugins == list({"NoopOverlay"}); }));

  // A session that throws goes out as it stands: here nothing was drawn yet.
  sessionFaults = 1;
  const uint64_t broken = publishFrame();
  ASSERT_TRUE(waitForOutputs(2));
  EXPECT_EQ(outputs()[1], broken);
  EXPECT_TRUE(algo_test::LogCapture::contains("render session of frame " + std::to_string(broken) +
                                              " failed: broken session"));
  const uint64_t next = publishFrame();
  ASSERT_TRUE(waitForOutputs(3));
  EXPECT_EQ(outputs()[2], next);
}

TEST_F(RenderNodeTest, SlaveInputFollowsThePlanAndPairsTheLatestSlavePicture) {
  start({rclcpp::Parameter("image_topic_slave_in", ns_ + "/Slave/image")});
  EXPECT_FALSE(node_->hasSlaveSubscription());  // no plugin asks for a slave picture
  // The namespace comes from the absolute topic: "/render_t5/Slave/image" without its last two
  // parts is "/render_t5". Slave pictures are resolved in that registry.
  EXPECT_EQ(node_->slaveSourceNamespace(), ns_);

  ASSERT_TRUE(setParameter(rclcpp::Parameter("plugin_orders", list({"SlaveOverlay"}))).successful);
  ASSERT_TRUE(waitUntil([&] { return node_->hasSlaveSubscription(); }));
  const uint64_t alone = publishFrame();
  ASSERT_TRUE(waitForOutputs(1));
  // A slave id of 0 in the event means that no picture was paired; the main frame is rendered all
  // the same and does not wait for one.
  EXPECT_TRUE(hasEvent("SlaveOverlay:slave:" + std::to_string(alone) + ":0:" + ns_));

  const uint64_t slave = publishFrame(true);
  // The arrival of a slave picture has no visible effect to wait for, hence the fixed pause. It
  // stays well below the age limit of 500 ms.
  std::this_thread::sleep_for(100ms);
  const uint64_t main = publishFrame();
  ASSERT_TRUE(waitForOutputs(2));
  EXPECT_TRUE(hasEvent("SlaveOverlay:slave:" + std::to_string(main) + ":" + std::to_string(slave) +
                       ":" + ns_ + ":payloads"));

  // The second camera stops: once its last picture is older than the limit, no inset is paired.
  EXPECT_EQ(getParameter("slave_max_age_ms").as_int(), 500);
  ASSERT_TRUE(setParameter(rclcpp::Parameter("slave_max_age_ms", 150)).successful);
  // After this pause the slave picture is at least 300 ms old, twice the new limit of 150 ms, so a
  // slow machine only makes the case clearer.
  std::this_thread::sleep_for(300ms);
  const uint64_t afterStop = publishFrame();
  ASSERT_TRUE(waitForOutputs(3));
  EXPECT_TRUE(hasEvent("SlaveOverlay:slave:" + std::to_string(afterStop) + ":0:" + ns_));
  ASSERT_TRUE(setParameter(rclcpp::Parameter("slave_max_age_ms", 0)).successful);  // no limit
  const uint64_t unlimited = publishFrame();
  ASSERT_TRUE(waitForOutputs(4));
  // The same old slave id is paired again, so the age limit decides at pairing time and does not
  // throw the held picture away.
  EXPECT_TRUE(hasEvent("SlaveOverlay:slave:" + std::to_string(unlimited) + ":" +
                       std::to_string(slave) + ":" + ns_ + ":payloads"));

  ASSERT_TRUE(setParameter(rclcpp::Parameter("plugin_orders", list({"NoopOverlay"}))).successful);
  ASSERT_TRUE(waitUntil([&] { return !node_->hasSlaveSubscription(); }));
}

TEST_F(RenderNodeTest, ParametersAreClampedNormalisedAndSwitchEndpoints) {
  // Zero is raised to 1 for both counts, and a topic of nothing but white space counts as empty,
  // so that publisher is not created.
  start({rclcpp::Parameter("render_pool_count", 0), rclcpp::Parameter("max_pending", 0),
         rclcpp::Parameter("preprocess.image_topic_out", " \t\r\n")});
  EXPECT_EQ(node_->renderPoolCount(), 1);
  EXPECT_EQ(node_->queueMaxPending(), 1);
  EXPECT_FALSE(node_->hasPreprocessPublisher());
  EXPECT_TRUE(node_->hasInputSubscription());

  ASSERT_TRUE(setParameter(rclcpp::Parameter("render_pool_count", 1000)).successful);
  // Read directly after the answer, without a wait: this value is in force when the service call
  // returns, unlike the plugin list below. The upper bound turns 1000 into 256.
  EXPECT_EQ(node_->renderPoolCount(), 256);
  ASSERT_TRUE(
      setParameter(rclcpp::Parameter("plugin_orders",
                                     list({"a/NoopOverlay", " NoopOverlay ", "", "DrawOverlay"})))
          .successful);
  ASSERT_TRUE(waitUntil([&] {
    return node_->currentPlan()->orderedPlugins == list({"NoopOverlay", "DrawOverlay"});
  }));

  EXPECT_FALSE(node_->debugEnabled());
  ASSERT_TRUE(setParameter(rclcpp::Parameter("private_debug_verbeux_mode", true)).successful);
  EXPECT_TRUE(node_->debugEnabled());
  ASSERT_TRUE(setParameter(rclcpp::Parameter("private_debug_mode", true)).successful);
  ASSERT_TRUE(setParameter(rclcpp::Parameter("private_debug_verbeux_mode", false)).successful);
  // Either of the two flags is enough: clearing the verbose one leaves debug on, because the other
  // was set before.
  EXPECT_TRUE(node_->debugEnabled());

  // A name the ROS layer refuses leaves the working output as it was.
  EXPECT_FALSE(setParameter(rclcpp::Parameter("image_topic_out", "bad topic!")).successful);
  EXPECT_TRUE(node_->hasOutputPublisher());
  // An empty name is a valid request to switch the output off, in contrast to the refused name
  // above, which changes nothing.
  ASSERT_TRUE(setParameter(rclcpp::Parameter("image_topic_out", "")).successful);
  EXPECT_FALSE(node_->hasOutputPublisher());
  ASSERT_TRUE(setParameter(rclcpp::Parameter("image_topic_out", "render/image")).successful);
  EXPECT_TRUE(node_->hasOutputPublisher());

  // An id nobody registered is dropped with a warning naming it.
  algo_test::LogCapture logs;
  std_msgs::msg::UInt64 msg;
  msg.data = 987654321;
  input_->publish(msg);
  ASSERT_TRUE(waitUntil([&] {
    return algo_test::LogCapture::contains(
        "source picture missing for id=987654321 (source registry ns='" + ns_ +
        "', input topic='Cap/image')");
  }));
  // The unknown id never became a frame, so it takes no place in the pipeline and no later step
  // has to deal with it.
  EXPECT_EQ(node_->queueStatsSnapshot_().pipeline_depth, 0u);
}

TEST_F(RenderNodeTest, ServicesListStoreAndDescribeConfigurations) {
  start({rclcpp::Parameter("plugin_orders", list({"DrawOverlay"})),
         rclcpp::Parameter("preprocess.plugin_orders", list({"StepPreprocess"})),
         rclcpp::Parameter("preprocess.enabled", true)});
  using namespace render_node_pkg::srv;
  const auto running = call<RunningRender>("running_plugins");
  // Both hosts answer in one list, render plugins first and preprocess plugins after them, and the
  // three arrays of the response share their index.
  EXPECT_EQ(running->classes, list({"DrawOverlay", "StepPreprocess"}));
  EXPECT_EQ(running->uuids.size(), 2u);
  EXPECT_EQ(running->loaded, (std::vector<bool>{true, true}));

  const auto available = call<ListAvailableRenderPlugins>("list_available_plugins");
  ASSERT_EQ(available->classes.size(), available->libraries.size());
  const auto firstPreprocess =
      std::find(available->libraries.begin(), available->libraries.end(), "render_test_preprocess");
  ASSERT_NE(firstPreprocess, available->libraries.end());
  // Together with the next check this shows two unbroken blocks: no render library may appear
  // after the first preprocess entry.
  EXPECT_TRUE(
      std::all_of(available->libraries.begin(), firstPreprocess,
                  [](const std::string& library) { return library == "render_test_plugins"; }));
  EXPECT_TRUE(
      std::all_of(firstPreprocess, available->libraries.end(),
                  [](const std::string& library) { return library == "render_test_preprocess"; }));

  auto request = std::make_shared<RegisterRenderConfig::Request>();
  request->algo_class = "DrawOverlay";
  // The outer blanks are there to be trimmed, the inner one to be kept: get_config further down
  // returns the text as {"size": 3}.
  request->config_json = " {\"size\": 3} ";
  auto stored = call<RegisterRenderConfig>("register_config", request);
  EXPECT_TRUE(stored->stored);
  EXPECT_TRUE(stored->applied);
  EXPECT_EQ(stored->num_instances, 1);
  EXPECT_EQ(stored->message, "Config enregistrée et appliquée.");
  EXPECT_FALSE(render_test::eventsWith("DrawOverlay:setConfig:").empty());
  // The node's own parameter and its user file hold the stored (base64) form.
  const std::string param = getParameter("config_registry_json").as_string();
  EXPECT_NE(param.find("\"DrawOverlay\""), std::string::npos) << param;
  std::ifstream file(userFile());
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("config_registry_json"), std::string::npos) << text.str();

  request->algo_class = "NotLoadedOverlay";
  // Storing needs no running instance. The text is kept under the class name, while applied and
  // the message tell the caller that nothing received it.
  stored = call<RegisterRenderConfig>("register_config", request);
  EXPECT_TRUE(stored->stored);
  EXPECT_FALSE(stored->applied);
  EXPECT_EQ(stored->message, "Config enregistrée (aucune instance active).");

  request->algo_class = "StepPreprocess";
  // An array is accepted as well as an object. The class belongs to the preprocess host, so the
  // entry goes into that host's own registry parameter.
  request->config_json = "[1,2]";
  stored = call<RegisterRenderConfig>("register_config", request);
  EXPECT_TRUE(stored->stored);
  EXPECT_NE(getParameter("preprocess.config_registry_json").as_string().find("StepPreprocess"),
            std::string::npos);

  // Three different reasons to refuse: a bare number, an object with a missing value, and valid
  // JSON that is too long. The last has kMaxConfigJsonBytes blanks plus two braces, two bytes over
  // the limit.
  for (const std::string& refused :
       {std::string("42"), std::string("{\"overlay\":[{\"formatString\": }]}"),
        "{" + std::string(RenderNode::kMaxConfigJsonBytes, ' ') + "}"}) {
    request->algo_class = "DrawOverlay";
    request->config_json = refused;
    stored = call<RegisterRenderConfig>("register_config", request);
    EXPECT_FALSE(stored->stored);
    EXPECT_EQ(stored->num_instances, 0);
    EXPECT_EQ(stored->message, "config_json doit être un objet/array JSON complet");
  }

  auto get = std::make_shared<GetRenderConfig::Request>();
  get->algo_class = "DrawOverlay";
  auto config = call<GetRenderConfig>("get_config", get);
  EXPECT_TRUE(config->found);
  // Still the text stored first: the refused requests for the same class have not overwritten it.
  EXPECT_EQ(config->config_json, "{\"size\": 3}");
  EXPECT_EQ(config->message, "OK");
  get->algo_class = "NoopOverlay";
  config = call<GetRenderConfig>("get_config", get);
  EXPECT_FALSE(config->found);
  // Without a stored entry the text is an empty object, so a caller can parse it without looking
  // at found first.
  EXPECT_EQ(config->config_json, "{}");
  EXPECT_EQ(config->message, "Aucune config enregistrée.");

  auto schemaRequest = std::make_shared<GetRenderConfigSchema::Request>();
  schemaRequest->algo_class = "DrawOverlay";
  auto schema = call<GetRenderConfigSchema>("get_config_schema", schemaRequest);
  EXPECT_TRUE(schema->found);
  EXPECT_NE(schema->json_schema.find("\"title\":\"DrawOverlay\""), std::string::npos);
  // The option is changed while the plugin is loaded, and the next answer follows it, so the
  // schema is asked from the plugin again for each request.
  render_test::setOption("DrawOverlay.schema", "empty");
  schema = call<GetRenderConfigSchema>("get_config_schema", schemaRequest);
  EXPECT_FALSE(schema->found);
  EXPECT_EQ(schema->json_schema, "{}");
  EXPECT_EQ(schema->message, "Plugin introuvable ou schema vide.");
}

TEST_F(RenderNodeTest, TraceJournalIsWrittenOnlyWhenItsFolderIsNamed) {
  start();
  EXPECT_TRUE(node_->traceFilePath().empty());
  stopSpinning();
  // The first node has to be gone before the second start(), because both would use the same
  // namespace and node name.
  node_.reset();

  const std::string traceDir = dir_ + "/trace";
  ::setenv("RENDER_RUNTIME_TRACE_DIR", traceDir.c_str(), 1);
  start({rclcpp::Parameter("plugin_orders", list({"NoopOverlay"}))});
  ::unsetenv("RENDER_RUNTIME_TRACE_DIR");
  // The variable is already unset here, so the folder was read while the node was being built. The
  // path is copied now because the node is destroyed before the file is read.
  const std::string path = node_->traceFilePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(traceDir));
  const uint64_t frame = publishFrame();
  ASSERT_TRUE(waitForOutputs(1));
  // The journal is complete only after the node is gone, since the closing events are written
  // during its destruction. The wait above makes sure that the frame went through first.
  stopSpinning();
  node_.reset();

  std::ifstream in(path);
  std::vector<std::string> events;
  std::string published;
  // Each line is a JSON document of its own, so one damaged line is reported by its text instead
  // of spoiling the whole file.
  for (std::string line; std::getline(in, line);) {
    SwJsonDocument document;
    size_t index = 0;
    SwString error;
    const SwJsonValue value = document.parseJson(SwString(line), index, SwString(), error);
    ASSERT_TRUE(error.empty() && value.isObject()) << line;
    const SwJsonObject object = value.toObject();
    events.push_back(object["event"].toString());
    if (events.back() == "frame_published") published = object["frame_id"].toString();
  }
  // Only the presence of these events is checked, not their order, because different threads may
  // write them; just the first and the last line have a fixed place.
  for (const char* event :
       {"trace_open", "render_node_started", "frame_built", "frame_queue_enqueued",
        "session_started", "preprocess_done", "resolve_completed", "plugin_called",
        "frame_published", "render_node_stopping", "trace_close"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), event), events.end()) << event;
  }
  EXPECT_EQ(events.front(), "trace_open");
  EXPECT_EQ(events.back(), "trace_close");
  EXPECT_EQ(published, std::to_string(frame));
}

}  // namespace
