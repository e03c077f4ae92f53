// Executor semantics and thread safety: spin_some snapshots, fairness, callback groups,
// cancellation, and entities created, destroyed and used from other threads while spinning.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dds_domain.hpp"
#include "fixture.hpp"
#include "rclcpp/transport/transport.hpp"
#include "rclcpp_test_msgs/msg/num.hpp"

using namespace std::chrono_literals;
using rclcpp_test_msgs::msg::Num;

namespace {
// Run over DDS (PAYLOAD_ROS_TRANSPORT=dds), the cases take a domain no other test or run of the
// suite on this machine holds, before any context reads ROS_DOMAIN_ID.
const bool kDomainClaimed = [] {
  const char* transport = std::getenv("PAYLOAD_ROS_TRANSPORT");
  if (transport == nullptr || std::string(transport) != "dds") {
    return false;
  }
  payload_test::claim_dds_domain();
  return true;
}();
}  // namespace

class ExecutorTest : public ContextTest {};

TEST_F(ExecutorTest, SpinSomeRunsOnlyWorkReadyWhenCalled) {
  auto node = make_node("n");
  auto pub = node->create_publisher<Num>("loop", 10);
  int received = 0;
  // Every callback publishes again: a spin_some without a snapshot would never return.
  auto sub = node->create_subscription<Num>("loop", 10, [&](const Num& m) {
    ++received;
    Num next;
    next.data = m.data + 1;
    pub->publish(next);
  });
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  exec.spin_some(0ns);
  EXPECT_EQ(received, 0);  // nothing was ready
  pub->publish(Num());
  exec.spin_some(0ns);
  EXPECT_EQ(received, 1);
  exec.spin_some(0ns);
  EXPECT_EQ(received, 2);

  // Several ready entities all run in one spin_some.
  int timer_calls = 0;
  auto t1 = node->create_wall_timer(1ms, [&] { ++timer_calls; });
  auto t2 = node->create_wall_timer(1ms, [&] { ++timer_calls; });
  std::this_thread::sleep_for(5ms);
  exec.spin_some(0ns);
  EXPECT_EQ(timer_calls, 2);
  EXPECT_EQ(received, 3);
}

TEST_F(ExecutorTest, BusyEntitiesDoNotStarveOthers) {
  auto node = make_node("n");
  auto flood_pub = node->create_publisher<Num>("flood", rclcpp::QoS(1000));
  auto single_pub = node->create_publisher<Num>("single", 10);
  std::vector<std::string> order;
  auto flood = node->create_subscription<Num>("flood", rclcpp::QoS(1000),
                                              [&](const Num&) { order.push_back("flood"); });
  auto single =
      node->create_subscription<Num>("single", 10, [&](const Num&) { order.push_back("single"); });
  for (int i = 0; i < 100; ++i) {
    flood_pub->publish(Num());
  }
  single_pub->publish(Num());
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  exec.spin_once(0ns);
  exec.spin_once(0ns);
  EXPECT_EQ(order, (std::vector<std::string>{"flood", "single"}));
  // A due timer runs before the remaining backlog is drained.
  bool timer_ran = false;
  auto timer = node->create_wall_timer(1ms, [&] { timer_ran = true; });
  std::this_thread::sleep_for(3ms);
  for (int i = 0; i < 3 && !timer_ran; ++i) {
    exec.spin_once(0ns);
  }
  EXPECT_TRUE(timer_ran);
}

TEST_F(ExecutorTest, AddNodeTwiceAndGroupsCreatedAfterAdding) {
  auto node = make_node("n");
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  rclcpp::executors::SingleThreadedExecutor other(exec_options());
  EXPECT_THROW(other.add_node(node), std::runtime_error);

  // A group created after add_node is served; a manual group only where it is added.
  auto later = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  auto manual = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  int later_calls = 0, manual_calls = 0;
  auto t1 = node->create_wall_timer(
      1ms, [&] { ++later_calls; }, later);
  auto t2 = node->create_wall_timer(
      1ms, [&] { ++manual_calls; }, manual);
  ASSERT_TRUE(spin_until(exec, [&] { return later_calls > 2; }));
  EXPECT_EQ(manual_calls, 0);
  other.add_callback_group(manual, node->get_node_base_interface());
  EXPECT_THROW(exec.add_callback_group(manual, node->get_node_base_interface()),
               std::runtime_error);
  ASSERT_TRUE(spin_until(other, [&] { return manual_calls > 0; }));

  auto foreign = make_node("foreign")->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  EXPECT_THROW(node->create_wall_timer(
                   1ms, [] {}, foreign),
               std::runtime_error);
}

TEST_F(ExecutorTest, CancelAndShutdownEndSpin) {
  auto node = make_node("n");
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  std::thread t([&] { exec.spin(); });
  ASSERT_TRUE(wait_until_spinning(exec)) << "spin() did not start";
  EXPECT_THROW(exec.spin_some(), std::runtime_error);  // already spinning
  exec.cancel();
  t.join();

  rclcpp::executors::MultiThreadedExecutor mt(exec_options(), 3);
  mt.add_node(make_node("m"));
  std::thread t2([&] { mt.spin(); });
  ASSERT_TRUE(wait_until_spinning(mt)) << "spin() did not start";
  context->shutdown("end");
  t2.join();
  EXPECT_FALSE(mt.is_spinning());
}

TEST_F(ExecutorTest, MutuallyExclusiveGroupsNeverOverlapReentrantOnesDo) {
  auto node = make_node("n");
  auto exclusive = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  auto reentrant = node->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  std::atomic<int> in_exclusive{0}, max_exclusive{0}, exclusive_calls{0};
  std::atomic<int> in_reentrant{0}, max_reentrant{0};
  auto track = [](std::atomic<int>& in, std::atomic<int>& max) {
    int now = ++in;
    int prev = max.load();
    while (now > prev && !max.compare_exchange_weak(prev, now)) {}
    std::this_thread::sleep_for(2ms);
    --in;
  };
  std::vector<rclcpp::TimerBase::SharedPtr> timers;
  for (int i = 0; i < 3; ++i) {
    timers.push_back(node->create_wall_timer(
        1ms,
        [&] {
          track(in_exclusive, max_exclusive);
          ++exclusive_calls;
        },
        exclusive));
    timers.push_back(node->create_wall_timer(
        1ms, [&] { track(in_reentrant, max_reentrant); }, reentrant));
  }
  rclcpp::executors::MultiThreadedExecutor exec(exec_options(), 4);
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });
  // The wait ends as soon as both are seen; its bound only matters on a loaded machine, where
  // 30 calls of 2 ms each on timers of 1 ms took more than 3 s.
  auto end = std::chrono::steady_clock::now() + 15s;
  while ((exclusive_calls < 30 || max_reentrant < 2) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  exec.cancel();
  spinner.join();
  EXPECT_EQ(max_exclusive.load(), 1);
  EXPECT_GE(max_reentrant.load(), 2);
  EXPECT_GE(exclusive_calls.load(), 30);
}

TEST_F(ExecutorTest, CallbackMayWaitForWorkHandledByAnotherThread) {
  auto node = make_node("n");
  auto client_group = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  std::atomic<int> inner_calls{0};
  std::atomic<int64_t> inner_value{-1};
  auto pub = node->create_publisher<Num>("ping", 10);
  std::promise<int64_t> pong;
  auto pong_future = pong.get_future().share();
  auto pong_sub = node->create_subscription<Num>(
      "ping", 10,
      [&](const Num& m) {
        ++inner_calls;
        pong.set_value(m.data);
      },
      [&] {
        rclcpp::SubscriptionOptions o;
        o.callback_group = client_group;
        return o;
      }());
  // A timer in the default group blocks until another executor thread handles the reply.
  auto timer = node->create_wall_timer(1ms, [&] {
    if (inner_value >= 0) {
      return;
    }
    Num m;
    m.data = 99;
    pub->publish(m);
    if (pong_future.wait_for(payload_test::kDefaultWait) == std::future_status::ready) {
      inner_value = pong_future.get();
    } else {
      inner_value = 0;
    }
  });
  rclcpp::executors::MultiThreadedExecutor exec(exec_options(), 2);
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });
  wait_for([&] { return inner_value >= 0; });
  exec.cancel();
  spinner.join();
  EXPECT_EQ(inner_value.load(), 99);
  EXPECT_EQ(inner_calls.load(), 1);
}

TEST_F(ExecutorTest, EntitiesCreatedDestroyedAndUsedFromOtherThreadsWhileSpinning) {
  auto node = make_node("n");
  std::atomic<int64_t> received{0};
  std::atomic<bool> stop{false};
  rclcpp::executors::MultiThreadedExecutor exec(exec_options(), 3);
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });

  // Persistent subscription receiving from publishers that come and go on worker threads.
  auto sink =
      node->create_subscription<Num>("/stress", rclcpp::QoS(1000), [&](const Num&) { ++received; });
  std::vector<std::thread> workers;
  std::atomic<int64_t> published{0};
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < 20 && !stop; ++round) {
        auto pub = node->create_publisher<Num>("/stress", 10);
        auto sub = node->create_subscription<Num>("/stress", 10, [](const Num&) {});
        auto timer = node->create_wall_timer(1ms, [] {});
        for (int i = 0; i < 10; ++i) {
          Num m;
          m.data = w;
          pub->publish(m);
          ++published;
        }
        timer->reset();
        // Entities die here while the executor may be running them.
      }
    });
  }
  for (auto& t : workers) {
    t.join();
  }
  // Ends as soon as every message is in; the bound matters only on a loaded machine.
  auto end = std::chrono::steady_clock::now() + 15s;
  while (received < published && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  exec.cancel();
  spinner.join();
  EXPECT_EQ(received.load(), published.load());
}

// Tracks how many callbacks run at once.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> max{0};

  void enter() {
    int n = ++now;
    int prev = max.load();
    while (n > prev && !max.compare_exchange_weak(prev, n)) {}
  }
  void leave() { --now; }
};

TEST_F(ExecutorTest, FloodsFromOtherThreadsAllArriveAndKeepGroupRules) {
  // GIVEN an 8-thread executor, three subscriptions and a timer sharing one mutually exclusive
  // group, and one subscription in a reentrant group, all fed in bursts from other threads
  auto node = make_node("n");
  auto exclusive = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  auto reentrant = node->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  auto in = [](const rclcpp::CallbackGroup::SharedPtr& g) {
    rclcpp::SubscriptionOptions o;
    o.callback_group = g;
    return o;
  };
  constexpr int kTopics = 3;
  constexpr int kPerTopic = 200;
  constexpr int kBacklog = 16;
  Concurrency in_exclusive, in_reentrant;
  std::atomic<int> exclusive_received{0}, reentrant_received{0}, timer_calls{0};
  std::vector<rclcpp::Subscription<Num>::SharedPtr> subs;
  std::vector<rclcpp::Publisher<Num>::SharedPtr> pubs;
  for (int t = 0; t < kTopics; ++t) {
    const std::string topic = "flood" + std::to_string(t);
    subs.push_back(node->create_subscription<Num>(
        topic, rclcpp::QoS(kPerTopic),
        [&](const Num&) {
          in_exclusive.enter();
          std::this_thread::sleep_for(100us);
          ++exclusive_received;
          in_exclusive.leave();
        },
        in(exclusive)));
    pubs.push_back(node->create_publisher<Num>(topic, rclcpp::QoS(kPerTopic)));
  }
  auto timer = node->create_wall_timer(
      1ms,
      [&] {
        in_exclusive.enter();
        ++timer_calls;
        in_exclusive.leave();
      },
      exclusive);
  auto backlog_sub = node->create_subscription<Num>(
      "backlog", rclcpp::QoS(kBacklog),
      [&](const Num&) {
        in_reentrant.enter();
        std::this_thread::sleep_for(5ms);
        ++reentrant_received;
        in_reentrant.leave();
      },
      in(reentrant));
  auto backlog_pub = node->create_publisher<Num>("backlog", rclcpp::QoS(kBacklog));
  rclcpp::executors::MultiThreadedExecutor exec(exec_options(), 8);
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });

  // WHEN every topic gets its messages in bursts, and the reentrant one a single backlog
  std::vector<std::thread> feeders;
  for (int t = 0; t < kTopics; ++t) {
    feeders.emplace_back([&, t] {
      for (int i = 0; i < kPerTopic; ++i) {
        pubs[static_cast<size_t>(t)]->publish(Num());
        if (i % 20 == 19) {
          std::this_thread::sleep_for(2ms);
        }
      }
    });
  }
  for (int i = 0; i < kBacklog; ++i) {
    backlog_pub->publish(Num());
  }
  for (auto& f : feeders) {
    f.join();
  }
  wait_for(
      [&] { return exclusive_received >= kTopics * kPerTopic && reentrant_received >= kBacklog; },
      60s);
  exec.cancel();
  spinner.join();

  // THEN nothing is lost, the exclusive group never ran two callbacks at once, and the
  // reentrant backlog ran on several threads
  EXPECT_EQ(exclusive_received.load(), kTopics * kPerTopic);
  EXPECT_EQ(reentrant_received.load(), kBacklog);
  EXPECT_GT(timer_calls.load(), 0);
  EXPECT_EQ(in_exclusive.max.load(), 1);
  EXPECT_GE(in_reentrant.max.load(), 2);
}

TEST_F(ExecutorTest, WorkArrivingWhileEveryThreadIsBusyIsTakenWhenOneFrees) {
  // GIVEN both threads of an executor held in callbacks, and nothing else that would wake it
  // (no timers)
  auto node = make_node("n");
  auto blockers = node->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  rclcpp::SubscriptionOptions blocker_options;
  blocker_options.callback_group = blockers;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> blocked{0}, late{0};
  auto block_sub = node->create_subscription<Num>(
      "block", 10,
      [&](const Num&) {
        ++blocked;
        // Bounded so that a failed test still ends; long, since a loaded machine may take seconds
        // between the two callbacks entering and the gate opening.
        opened.wait_for(60s);
      },
      blocker_options);
  auto late_sub = node->create_subscription<Num>("late", 10, [&](const Num&) { ++late; });
  auto block_pub = node->create_publisher<Num>("block", 10);
  auto late_pub = node->create_publisher<Num>("late", 10);
  rclcpp::executors::MultiThreadedExecutor exec(exec_options(), 2);
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });
  block_pub->publish(Num());
  block_pub->publish(Num());
  wait_for([&] { return blocked >= 2; });
  ASSERT_EQ(blocked.load(), 2);

  // WHEN three messages arrive meanwhile and the threads are let go
  for (int i = 0; i < 3; ++i) {
    late_pub->publish(Num());
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(late.load(), 0);
  gate.set_value();

  // THEN all three are taken without any further event
  wait_for([&] { return late >= 3; });
  exec.cancel();
  spinner.join();
  EXPECT_EQ(late.load(), 3);
}

// An executor whose wait for work runs `stop` once, between its look at the spinning flag and
// the scan: where a cancel or shutdown from another thread can land on a busy machine.
template <typename Base>
class StopBeforeTheScan : public Base {
 public:
  StopBeforeTheScan(const rclcpp::ExecutorOptions& options, std::function<void()> stop)
      : Base(options) {
    this->before_scan_hook_ = [this, stop = std::move(stop)] {
      if (!stopped_.exchange(true)) {
        stop();
      }
    };
  }
  bool stopped() const { return stopped_.load(); }

 private:
  std::atomic<bool> stopped_{false};
};

TEST_F(ExecutorTest, ACancelOrShutdownJustBeforeTheScanEndsTheSpin) {
  // The notify of a stop that lands there came before the scan took the generation, so the
  // wait after the scan waited for good: nothing else (no timer, no message) wakes it.
  for (const bool shutdown : {false, true}) {
    for (const bool multi : {false, true}) {
      SCOPED_TRACE(std::string(shutdown ? "shutdown" : "cancel") +
                   (multi ? ", several threads" : ""));
      init({});
      auto node = make_node("n");
      rclcpp::Executor* exec = nullptr;
      auto stop = [&] {
        if (shutdown) {
          context->shutdown("test");
        } else {
          exec->cancel();
        }
      };
      std::unique_ptr<rclcpp::Executor> owned;
      std::function<bool()> stopped;
      if (multi) {
        auto m = std::make_unique<StopBeforeTheScan<rclcpp::executors::MultiThreadedExecutor>>(
            exec_options(), stop);
        stopped = [p = m.get()] { return p->stopped(); };
        owned = std::move(m);
      } else {
        auto m = std::make_unique<StopBeforeTheScan<rclcpp::executors::SingleThreadedExecutor>>(
            exec_options(), stop);
        stopped = [p = m.get()] { return p->stopped(); };
        owned = std::move(m);
      }
      exec = owned.get();
      exec->add_node(node);
      auto spun = std::async(std::launch::async, [&] { exec->spin(); });
      const bool ended = spun.wait_for(payload_test::kDefaultWait) == std::future_status::ready;
      EXPECT_TRUE(stopped());
      EXPECT_TRUE(ended) << "the spin did not end after a stop that landed before its scan";
      if (!ended) {
        exec->cancel();  // a later notify ends the wait, so the test goes on
        spun.wait();
      }
    }
  }
}

TEST_F(ExecutorTest, MultiThreadedSpinEndsWithNoThreadLeftWaiting) {
  auto node = make_node("n");
  rclcpp::executors::MultiThreadedExecutor exec(exec_options(), 8);
  exec.add_node(node);
  // Spins on a thread of its own; false when spin() did not return in time (then it is
  // cancelled so that the test ends either way).
  auto spin_ends = [&](const std::function<void()>& stop) {
    auto spun = std::async(std::launch::async, [&] { exec.spin(); });
    stop();
    const bool ended = spun.wait_for(payload_test::kDefaultWait) == std::future_status::ready;
    if (!ended) {
      exec.cancel();
    }
    return ended;
  };

  // Every thread idle, no timer to wake any: cancel from outside.
  EXPECT_TRUE(spin_ends([&] {
    wait_until_spinning(exec);
    exec.cancel();
  }));

  // Cancel from a callback, while other threads wait; then spinning again works.
  std::atomic<int> calls{0};
  auto timer = node->create_wall_timer(1ms, [&] {
    if (++calls == 5) {
      exec.cancel();
    }
  });
  EXPECT_TRUE(spin_ends([] {}));
  EXPECT_GE(calls.load(), 5);

  // Shutdown from a callback.
  auto shutdown_timer = node->create_wall_timer(2ms, [&] { context->shutdown("from callback"); });
  EXPECT_TRUE(spin_ends([] {}));
  EXPECT_FALSE(context->is_valid());
}

// Run over DDS only. What killed or crashed processes left in shared memory is freed when a
// participant starts (nothing else frees it): a segment whose lock file nobody holds goes, with
// its lock file; one whose owner holds the lock stays.
TEST(DdsStart, AParticipantStartRemovesSegmentsOfProcessesThatAreGone) {
  if (!kDomainClaimed) {
    GTEST_SKIP() << "over DDS only (PAYLOAD_ROS_TRANSPORT=dds)";
  }
  namespace fs = std::filesystem;
  std::mt19937_64 random{std::random_device{}()};
  const auto segmentName = [&] {
    char name[32];
    std::snprintf(name, sizeof(name), "fastrtps_%016llx",
                  static_cast<unsigned long long>(random()));
    return fs::path("/dev/shm") / name;
  };
  const fs::path stale = segmentName();
  const fs::path live = segmentName();
  for (const fs::path& segment : {stale, live}) {
    std::ofstream(segment, std::ios::binary) << std::string(65536, 'x');
    std::ofstream(segment.string() + "_el", std::ios::binary);
  }
  const int held = ::open((live.string() + "_el").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  auto transport = rclcpp::transport::create_dds_transport();
  ASSERT_TRUE(transport);
  EXPECT_FALSE(fs::exists(stale)) << "the start left a segment nobody owns";
  EXPECT_FALSE(fs::exists(stale.string() + "_el"));
  EXPECT_TRUE(fs::exists(live)) << "the start took a segment whose owner lives";
  EXPECT_TRUE(fs::exists(live.string() + "_el"));
  ::close(held);
  std::error_code ignored;
  for (const fs::path& segment : {stale, live}) {
    fs::remove(segment, ignored);
    fs::remove(segment.string() + "_el", ignored);
  }
}

namespace {
// Voluntary context switches (sleeps it went into) of every thread of this process whose name
// starts with `prefix`.
uint64_t sleeps_of_threads(const std::string& prefix) {
  uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line, name;
    uint64_t switches = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) {
        name = line.substr(line.find_first_not_of(" \t", 5));
      } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        switches = std::stoull(line.substr(24));
      }
    }
    if (name.rfind(prefix, 0) == 0) {
      total += switches;
    }
  }
  return total;
}
}  // namespace

TEST_F(ExecutorTest, AMessageWakesOneThreadAndTimersKeepTimeBesideALongCallback) {
  auto node = make_node("n");
  auto reentrant = node->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  rclcpp::SubscriptionOptions options;
  options.callback_group = reentrant;
  std::mutex mutex;
  std::condition_variable handled_cv;
  int handled = 0;
  std::atomic<bool> hold{false};
  auto sub = node->create_subscription<Num>(
      "n", 10,
      [&](const Num&) {
        // Bounded so that a failed test still ends.
        for (int i = 0; i < 6000 && hold.load(); ++i) {
          std::this_thread::sleep_for(1ms);
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++handled;
        handled_cv.notify_all();
      },
      options);
  std::atomic<int> ticks{0};
  auto timer = node->create_wall_timer(
      20ms, [&] { ++ticks; }, reentrant);
  auto pub = node->create_publisher<Num>("n", 10);
  rclcpp::executors::MultiThreadedExecutor exec(exec_options(), 4);
  exec.add_node(node);
  std::thread spinner([&] {
    pthread_setname_np(pthread_self(), "ros-executor");
    exec.spin();
  });
  ASSERT_TRUE(wait_until_spinning(exec));
  auto publish_and_wait = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::unique_lock<std::mutex> lock(mutex);
      const int goal = handled + 1;
      lock.unlock();
      pub->publish(Num());
      lock.lock();
      if (!handled_cv.wait_for(lock, payload_test::kDefaultWait, [&] { return handled >= goal; })) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(publish_and_wait(5));  // every thread has found its place

  // Messages one at a time, each handled before the next: one executor thread wakes for each,
  // not a second one to take the lead (the timer adds a wake-up every 20 ms).
  const uint64_t before = sleeps_of_threads("ros-executor");
  const int ticks_before = ticks.load();
  constexpr int kMessages = 100;
  ASSERT_TRUE(publish_and_wait(kMessages));
  const uint64_t sleeps = sleeps_of_threads("ros-executor") - before;
  const int timer_wakes = 2 * (ticks.load() - ticks_before);  // the timer, and its hand-over
  EXPECT_LT(sleeps, static_cast<uint64_t>(1.4 * kMessages) + timer_wakes)
      << sleeps << " sleeps of the executor's threads for " << kMessages << " messages and "
      << timer_wakes / 2 << " timer calls";

  // A callback that runs for long leaves the timer to another thread.
  hold = true;
  pub->publish(Num());
  const int ticks_held = ticks.load();
  EXPECT_TRUE(wait_for([&] { return ticks.load() >= ticks_held + 5; }));
  hold = false;
  exec.cancel();
  spinner.join();
}
