// What every node does as a stock node does besides its own work: its log lines on "/rosout",
// and the "use_sim_time" parameter switching its ROS clock to "/clock".
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "rcl_interfaces/msg/log.hpp"
#include "rosgraph_msgs/msg/clock.hpp"

using namespace std::chrono_literals;
using rcl_interfaces::msg::Log;

namespace {

// Nanoseconds since the epoch on the system clock, the same scale as a log line's stamp and as
// `now()` of a node not on simulated time.
int64_t system_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A node following this message reads sec * 1e9 + nanosec: (1234, 500000000) gives 1234500000000
// ns.
rosgraph_msgs::msg::Clock clock_message(int32_t sec, uint32_t nanosec) {
  rosgraph_msgs::msg::Clock m;
  m.clock.sec = sec;
  m.clock.nanosec = nanosec;
  return m;
}

/// Polls `done` (without spinning anything) until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = payload_test::kDefaultWait) {
  return payload_test::waitUntil(done, limit);
}

// Whether this process's "/rosout" thread sleeps in a wait without a timeout (a futex call whose
// timeout argument is null), as /proc shows it.
bool rosout_thread_sleeps_untimed() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return false;
  }
  bool untimed = false;
  // "." has no comm file and ".." leads to the process's own, so neither entry yields the thread
  // name looked for. A thread that ends during the scan leaves `name` empty and is skipped too.
  while (dirent* entry = readdir(tasks)) {
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    if (name != "ros-rosout") {
      continue;
    }
    std::string line;
    std::getline(std::ifstream(dir + "/syscall"), line);
    std::istringstream fields(line);
    // The syscall file gives the call's number, then its arguments. For futex these are address,
    // operation, value and timeout, so the fifth field is the timeout. A running thread shows just
    // "running", which leaves the other fields empty and the result false.
    std::string number, address, op, value, timeout;
    fields >> number >> address >> op >> value >> timeout;
    untimed = number == "202" && timeout == "0x0";  // futex(2) on x86-64
  }
  closedir(tasks);
  return untimed;
}

}  // namespace

// Nodes log through their own loggers while a separate listener node collects what reaches
// "/rosout". Lines arrive only while the test spins the listener's executor, so the vectors need
// no lock.
class RosoutTest : public ContextTest {
 protected:
  // Lines of "/rosout" from logger `name`, collected by the listener's executor.
  std::shared_ptr<rclcpp::Subscription<Log>> listen(rclcpp::Node& listener, const std::string& name,
                                                    std::vector<Log>& into) {
    // The callback keeps a reference to `into`, so declare the vector before the subscription it
    // fills. Keep the returned pointer as well: the node holds its subscriptions weakly, and
    // dropping it ends the collecting.
    return listener.create_subscription<Log>("/rosout", rclcpp::RosoutQoS(),
                                             [&into, name](const Log& line) {
                                               if (line.name == name) {
                                                 into.push_back(line);
                                               }
                                             });
  }
};

// Namespace "/cam" and node "talker" make the logger name "cam.talker", which is what the listener
// filters on.
TEST_F(RosoutTest, NodeLinesCarryLevelNameAndPlace) {
  auto node = make_node("talker", "/cam");
  auto listener = make_node("listener");
  std::vector<Log> got;
  auto sub = listen(*listener, "cam.talker", got);
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(listener);

  // Taken before the first log call, so that it bounds the stamps from below.
  const int64_t before = system_now_ns();
  RCLCPP_DEBUG(node->get_logger(), "below the level");
  // The INFO call must stay on the very next line: anything put between them, even a comment,
  // makes the expected line number wrong.
  const uint32_t info_line = __LINE__ + 1;
  RCLCPP_INFO(node->get_logger(), "frame %d ready", 7);
  RCLCPP_INFO(node->get_logger().get_child("worker"), "a child logger is not the node's");
  RCLCPP_INFO(rclcpp::get_logger("cam.talker.extra"), "nor is a longer name");
  RCLCPP_WARN_STREAM(node->get_logger(), "link "
                                             << "lost");
  ASSERT_TRUE(spin_until(exec, [&] { return got.size() >= 2; }));
  // Two lines are already here; this further spin lets a surplus one, such as the DEBUG line, show
  // up before the exact count is checked.
  exec.spin_some(50ms);

  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, Log::INFO);
  EXPECT_EQ(got[0].msg, "frame 7 ready");
  EXPECT_EQ(got[0].file, __FILE__);
  EXPECT_EQ(got[0].function, "TestBody");
  EXPECT_EQ(got[0].line, info_line);
  // Widened to 64 bits before multiplying, as seconds since the epoch times 1e9 do not fit in 32
  // bits.
  const int64_t stamp = int64_t(got[0].stamp.sec) * 1000000000LL + got[0].stamp.nanosec;
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, system_now_ns());
  EXPECT_EQ(got[1].level, Log::WARN);
  EXPECT_EQ(got[1].msg, "link lost");

  // A subscriber that comes later gets the lines kept for it (transient local).
  std::vector<Log> late;
  auto late_sub = listen(*listener, "cam.talker", late);
  ASSERT_TRUE(spin_until(exec, [&] { return late.size() >= 2; }));
  EXPECT_EQ(late[0].msg, "frame 7 ready");
  EXPECT_EQ(late[1].msg, "link lost");
}

TEST_F(RosoutTest, QuietProcessSleepsUntilItsNextLine) {
  auto node = make_node("quiet");
  auto listener = make_node("listener");
  std::vector<Log> got;
  auto sub = listen(*listener, "quiet", got);
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(listener);
  RCLCPP_INFO(node->get_logger(), "first");
  // Once the first line has arrived, the thread has nothing left to publish and can go to sleep.
  // It may still be on its way there, hence the polling below.
  ASSERT_TRUE(spin_until(exec, [&] { return got.size() == 1u; }));
#if defined(__x86_64__)
  // With nothing to publish the thread stops looking for lines (it woke ten times a second).
  ASSERT_TRUE(wait_until(rosout_thread_sleeps_untimed));
#endif
  // The next line wakes it.
  RCLCPP_INFO(node->get_logger(), "after a quiet spell");
  ASSERT_TRUE(spin_until(exec, [&] { return got.size() == 2u; }));
  EXPECT_EQ(got[1].msg, "after a quiet spell");
}

TEST_F(RosoutTest, LastLinesOfANodeOutliveIt) {
  auto listener = make_node("listener");
  std::vector<Log> got;
  auto sub = listen(*listener, "short_lived", got);
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(listener);
  {
    // The node is destroyed right after its last log call, before the listener's executor has spun
    // at all.
    auto node = make_node("short_lived");
    for (int i = 0; i < 300; ++i) {
      RCLCPP_INFO(node->get_logger(), "line %d", i);
    }
    RCLCPP_ERROR(node->get_logger(), "going away");
  }
  // 300 numbered lines plus the final error make 301, so a single lost line fails the wait.
  ASSERT_TRUE(spin_until(exec, [&] { return got.size() >= 301; }));
  EXPECT_EQ(got.back().msg, "going away");
  EXPECT_EQ(got.back().level, Log::ERROR);
}

TEST_F(RosoutTest, PublisherExistsUnlessDisabled) {
  // `enable_rosout` is the node's own option, while the arguments apply to the whole context. The
  // third case shows that the command line can switch off what the node option leaves on.
  struct Case {
    const char* what;
    std::vector<std::string> global_arguments;
    bool enable_rosout;
    size_t expected_publishers;
  };
  const std::vector<Case> cases = {
      {"default", {}, true, 1},
      {"node option", {}, false, 0},
      {"command line", {"--ros-args", "--disable-rosout-logs"}, true, 0},
      {"command line, last flag wins",
       {"--ros-args", "--disable-rosout-logs", "--enable-rosout-logs"},
       true,
       1},
  };
  for (const auto& c : cases) {
    // The flags are global arguments, so they must be in place before the node is created. The
    // node dies at the end of each round and its publisher is not counted in the next.
    init(c.global_arguments);
    auto node = make_node("alone", "", rclcpp::NodeOptions().enable_rosout(c.enable_rosout));
    EXPECT_EQ(node->count_publishers("/rosout"), c.expected_publishers) << c.what;
  }
}

class SimTimeTest : public ContextTest {
 protected:
  // `o` is a copy, so the override is added to whatever options the caller chose without changing
  // the caller's object.
  std::shared_ptr<rclcpp::Node> make_sim_node(const std::string& name,
                                              rclcpp::NodeOptions o = rclcpp::NodeOptions()) {
    o.append_parameter_override("use_sim_time", true);
    return make_node(name, "", o);
  }
};

TEST_F(SimTimeTest, DeclaredFalseByDefault) {
  auto node = make_node("plain");
  ASSERT_TRUE(node->has_parameter("use_sim_time"));
  EXPECT_FALSE(node->get_parameter("use_sim_time").as_bool());
  EXPECT_FALSE(node->get_clock()->ros_time_is_active());
  // The clock is of the ROS type even when simulated time is off; it then reads system time, here
  // checked to within 1 s (1e9 ns).
  EXPECT_EQ(node->now().get_clock_type(), RCL_ROS_TIME);
  EXPECT_NEAR(node->now().nanoseconds(), system_now_ns(), 1e9);
  // Statically typed, as stock declares it.
  EXPECT_FALSE(node->set_parameter(rclcpp::Parameter("use_sim_time", 1)).successful);
}

// No executor serves `node` until the timer part, so the first two clock values must reach it
// through the node's own clock thread.
TEST_F(SimTimeTest, ClockFollowsClockTopicWithoutSpinning) {
  auto node = make_sim_node("simulated");
  auto simulator = make_node("simulator");
  auto clock_pub =
      simulator->create_publisher<rosgraph_msgs::msg::Clock>("/clock", rclcpp::ClockQoS());
  EXPECT_TRUE(node->get_clock()->ros_time_is_active());
  EXPECT_EQ(node->now().nanoseconds(), 0);  // no "/clock" message yet
  // Publishing before the subscription is matched could lose the message, and the wait for its
  // time would then fail.
  ASSERT_TRUE(wait_until([&] { return clock_pub->get_subscription_count() == 1; }));

  clock_pub->publish(clock_message(1234, 500000000));
  ASSERT_TRUE(wait_until([&] { return node->now().nanoseconds() == 1234500000000LL; }));
  clock_pub->publish(clock_message(1235, 0));
  ASSERT_TRUE(wait_until([&] { return node->now().nanoseconds() == 1235000000000LL; }));

  // Wall timers stay on the steady clock while simulated time stands still.
  int ticks = 0;
  auto timer = node->create_wall_timer(1ms, [&] { ++ticks; });
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  exec.add_node(node);
  ASSERT_TRUE(spin_until(exec, [&] { return ticks >= 3; }));
  // At least three timer ticks have passed, yet the ROS time is still the last one published.
  EXPECT_EQ(node->now().nanoseconds(), 1235000000000LL);

  // Off: system time again, and "/clock" is no longer followed. On: the last value received.
  ASSERT_TRUE(node->set_parameter(rclcpp::Parameter("use_sim_time", false)).successful);
  EXPECT_FALSE(node->get_clock()->ros_time_is_active());
  EXPECT_NEAR(node->now().nanoseconds(), system_now_ns(), 1e9);
  // Checked without polling: the subscription must be gone by the time `set_parameter` returns.
  EXPECT_EQ(clock_pub->get_subscription_count(), 0u);
  ASSERT_TRUE(node->set_parameter(rclcpp::Parameter("use_sim_time", true)).successful);
  // Nothing was published since the switch, so the 1235 s must have been remembered while
  // simulated time was off.
  EXPECT_EQ(node->now().nanoseconds(), 1235000000000LL);
}

TEST_F(SimTimeTest, WithoutClockThreadTheNodesExecutorServesTheClock) {
  auto node = make_sim_node("spun", rclcpp::NodeOptions().use_clock_thread(false));
  auto simulator = make_node("simulator");
  auto clock_pub =
      simulator->create_publisher<rosgraph_msgs::msg::Clock>("/clock", rclcpp::ClockQoS());
  ASSERT_TRUE(wait_until([&] { return clock_pub->get_subscription_count() == 1; }));
  clock_pub->publish(clock_message(42, 0));
  // Gives a background thread, if there were one, time to take the message; the clock still at 0
  // shows that none did.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(node->now().nanoseconds(), 0);
  rclcpp::executors::SingleThreadedExecutor exec(exec_options());
  // From here the executor takes the waiting message along with the node's other work, and the
  // clock jumps from 0 to 42 s.
  exec.add_node(node);
  ASSERT_TRUE(spin_until(exec, [&] { return node->now().nanoseconds() == 42000000000LL; }));
}

TEST_F(SimTimeTest, OverrideOfAnotherTypeIsRefused) {
  rclcpp::NodeOptions o;
  // A string where the parameter is a bool: node construction itself must throw, so no node comes
  // into being.
  o.append_parameter_override("use_sim_time", "yes");
  EXPECT_THROW(make_node("wrong", "", o), rclcpp::exceptions::InvalidParameterTypeException);
}
