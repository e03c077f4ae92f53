// Executor semantics and thread safety: spin_some snapshots, fairness, callback groups,
// cancellation, and entities created, destroyed and used from other threads while spinning.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "rclcpp_test_msgs/msg/num.hpp"

using namespace std::chrono_literals;
using rclcpp_test_msgs::msg::Num;

class ExecutorTest : public ContextTest {};

TEST_F(ExecutorTest, SpinSomeRunsOnlyWorkReadyWhenCalled)
{
  auto node = make_node("n");
  auto pub = node->create_publisher<Num>("loop", 10);
  int received = 0;
  // Every callback publishes again: a spin_some without a snapshot would never return.
  auto sub = node->create_subscription<Num>("loop", 10, [&](const Num & m) {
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
  auto t1 = node->create_wall_timer(1ms, [&] {++timer_calls;});
  auto t2 = node->create_wall_timer(1ms, [&] {++timer_calls;});
  std::this_thread::sleep_for(5ms);
  exec.spin_some(0ns);
  EXPECT_EQ(timer_calls, 2);
  EXPECT_EQ(received, 3);
}

TEST_F(ExecutorTest, BusyEntitiesDoNotStarveOthers)
{
  auto node = make_node("n");
  auto flood_pub = node->create_publisher<Num>("flood", rclcpp::QoS(1000));
  auto single_pub = node->create_publisher<Num>("single", 10);
  std::vector<std::string> order;
  auto flood = node->create_subscription<Num>(
    "flood", rclcpp::QoS(1000), [&](const Num &) {order.push_back("flood");});
  auto single = node->create_subscription<Num>(
    "single", 10, [&](const Num &) {order.push_back("single");});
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
  auto timer = node->create_wall_timer(1ms, [&] {timer_ran = true;});
  std::this_thread::sleep_for(3ms);
  for (int i = 0; i < 3 && !timer_ran; ++i) {
    exec.spin_once(0ns);
  }
  EXPECT_TRUE(timer_ran);
}

TEST_F(ExecutorTest, AddNodeTwiceAndGroupsCreatedAfterAdding)
{
  auto node = make_node("n");
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  rclcpp::executors::SingleThreadedExecutor other(exec_options());
  EXPECT_THROW(other.add_node(node), std::runtime_error);

  // A group created after add_node is served; a manual group only where it is added.
  auto later = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  auto manual = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  int later_calls = 0, manual_calls = 0;
  auto t1 = node->create_wall_timer(1ms, [&] {++later_calls;}, later);
  auto t2 = node->create_wall_timer(1ms, [&] {++manual_calls;}, manual);
  ASSERT_TRUE(spin_until(exec, [&] {return later_calls > 2;}));
  EXPECT_EQ(manual_calls, 0);
  other.add_callback_group(manual, node->get_node_base_interface());
  EXPECT_THROW(
    exec.add_callback_group(manual, node->get_node_base_interface()), std::runtime_error);
  ASSERT_TRUE(spin_until(other, [&] {return manual_calls > 0;}));

  auto foreign = make_node("foreign")->create_callback_group(
    rclcpp::CallbackGroupType::Reentrant);
  EXPECT_THROW(node->create_wall_timer(1ms, [] {}, foreign), std::runtime_error);
}

TEST_F(ExecutorTest, CancelAndShutdownEndSpin)
{
  auto node = make_node("n");
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  std::thread t([&] {exec.spin();});
  std::this_thread::sleep_for(20ms);
  EXPECT_THROW(exec.spin_some(), std::runtime_error);  // already spinning
  exec.cancel();
  t.join();

  rclcpp::executors::MultiThreadedExecutor mt(exec_options(), 3);
  mt.add_node(make_node("m"));
  std::thread t2([&] {mt.spin();});
  std::this_thread::sleep_for(20ms);
  context->shutdown("end");
  t2.join();
  EXPECT_FALSE(mt.is_spinning());
}

TEST_F(ExecutorTest, MutuallyExclusiveGroupsNeverOverlapReentrantOnesDo)
{
  auto node = make_node("n");
  auto exclusive = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  auto reentrant = node->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  std::atomic<int> in_exclusive{0}, max_exclusive{0}, exclusive_calls{0};
  std::atomic<int> in_reentrant{0}, max_reentrant{0};
  auto track = [](std::atomic<int> & in, std::atomic<int> & max) {
      int now = ++in;
      int prev = max.load();
      while (now > prev && !max.compare_exchange_weak(prev, now)) {}
      std::this_thread::sleep_for(2ms);
      --in;
    };
  std::vector<rclcpp::TimerBase::SharedPtr> timers;
  for (int i = 0; i < 3; ++i) {
    timers.push_back(node->create_wall_timer(1ms, [&] {
        track(in_exclusive, max_exclusive);
        ++exclusive_calls;
      }, exclusive));
    timers.push_back(node->create_wall_timer(1ms, [&] {track(in_reentrant, max_reentrant);},
      reentrant));
  }
  rclcpp::executors::MultiThreadedExecutor exec(exec_options(), 4);
  exec.add_node(node);
  std::thread spinner([&] {exec.spin();});
  auto end = std::chrono::steady_clock::now() + 3s;
  while ((exclusive_calls < 30 || max_reentrant < 2) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  exec.cancel();
  spinner.join();
  EXPECT_EQ(max_exclusive.load(), 1);
  EXPECT_GE(max_reentrant.load(), 2);
  EXPECT_GE(exclusive_calls.load(), 30);
}

TEST_F(ExecutorTest, CallbackMayWaitForWorkHandledByAnotherThread)
{
  auto node = make_node("n");
  auto client_group = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  std::atomic<int> inner_calls{0};
  std::atomic<int64_t> inner_value{-1};
  auto pub = node->create_publisher<Num>("ping", 10);
  std::promise<int64_t> pong;
  auto pong_future = pong.get_future().share();
  auto pong_sub = node->create_subscription<Num>(
    "ping", 10, [&](const Num & m) {
      ++inner_calls;
      pong.set_value(m.data);
    }, [&] {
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
        if (pong_future.wait_for(2s) == std::future_status::ready) {
          inner_value = pong_future.get();
        } else {
          inner_value = 0;
        }
      });
  rclcpp::executors::MultiThreadedExecutor exec(exec_options(), 2);
  exec.add_node(node);
  std::thread spinner([&] {exec.spin();});
  auto end = std::chrono::steady_clock::now() + 3s;
  while (inner_value < 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  exec.cancel();
  spinner.join();
  EXPECT_EQ(inner_value.load(), 99);
  EXPECT_EQ(inner_calls.load(), 1);
}

TEST_F(ExecutorTest, EntitiesCreatedDestroyedAndUsedFromOtherThreadsWhileSpinning)
{
  auto node = make_node("n");
  std::atomic<int64_t> received{0};
  std::atomic<bool> stop{false};
  rclcpp::executors::MultiThreadedExecutor exec(exec_options(), 3);
  exec.add_node(node);
  std::thread spinner([&] {exec.spin();});

  // Persistent subscription receiving from publishers that come and go on worker threads.
  auto sink = node->create_subscription<Num>(
    "/stress", rclcpp::QoS(1000), [&](const Num &) {++received;});
  std::vector<std::thread> workers;
  std::atomic<int64_t> published{0};
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
        for (int round = 0; round < 20 && !stop; ++round) {
          auto pub = node->create_publisher<Num>("/stress", 10);
          auto sub = node->create_subscription<Num>(
            "/stress", 10, [](const Num &) {});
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
  for (auto & t : workers) {
    t.join();
  }
  auto end = std::chrono::steady_clock::now() + 3s;
  while (received < published && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  exec.cancel();
  spinner.join();
  EXPECT_EQ(received.load(), published.load());
}
