// What an idle-ish multi-threaded executor costs per timer tick: 8 threads serving a 1 kHz timer
// (the simulator's physics), a 30 Hz timer and a 30 Hz subscription fed from a thread of its own
// (a camera), beside idle nodes that only hold subscriptions and a slow timer. Prints the
// process's CPU time per 1 kHz tick, its context switches (getrusage) and the lateness of the
// 1 kHz timer and of the 30 Hz messages.
//   rclcpp_executor_wake_bench [seconds per case, default 5]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/u_int64.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Usage {
  double cpu_s;
  long voluntary;
  long involuntary;
};

Usage usage_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return Usage{secs(ru.ru_utime) + secs(ru.ru_stime), ru.ru_nvcsw, ru.ru_nivcsw};
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0.0;
  }
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Case {
  size_t threads;
  int idle_nodes;
};

void run(const Case& c, std::chrono::seconds window) {
  auto ctx = std::make_shared<rclcpp::Context>();
  ctx->init(0, nullptr);
  rclcpp::NodeOptions options;
  options.context(ctx);

  auto sim = std::make_shared<rclcpp::Node>("sim", options);
  auto camera = std::make_shared<rclcpp::Node>("camera", options);
  auto consumer = std::make_shared<rclcpp::Node>("consumer", options);

  // Lateness of the 1 kHz timer: each firing was due when the previous firing's call said the
  // next one would be (a skipped period shows as lateness, not as a gap).
  std::mutex mutex;
  std::vector<double> tick_late_us, msg_late_us;
  tick_late_us.reserve(static_cast<size_t>(window.count()) * 1100 + 100);
  std::atomic<bool> measuring{false};
  std::atomic<long> ticks{0};
  rclcpp::TimerBase::SharedPtr physics;
  Clock::time_point due;
  physics = sim->create_wall_timer(1ms, [&] {
    const auto now = Clock::now();
    if (measuring.load()) {
      tick_late_us.push_back(std::chrono::duration<double, std::micro>(now - due).count());
      ++ticks;
    }
    due = now + physics->time_until_trigger();
  });
  due = Clock::now() + physics->time_until_trigger();
  auto sensor = camera->create_wall_timer(33ms, [] {});
  auto frames = consumer->create_subscription<std_msgs::msg::UInt64>(
      "frames", 10, [&](const std_msgs::msg::UInt64& m) {
        const auto sent = Clock::time_point(Clock::duration(static_cast<Clock::rep>(m.data)));
        if (measuring.load()) {
          std::lock_guard<std::mutex> lock(mutex);
          msg_late_us.push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        }
      });
  auto frame_pub = camera->create_publisher<std_msgs::msg::UInt64>("frames", 10);

  std::vector<std::shared_ptr<rclcpp::Node>> idle;
  std::vector<rclcpp::SubscriptionBase::SharedPtr> idle_subs;
  std::vector<rclcpp::TimerBase::SharedPtr> idle_timers;
  for (int i = 0; i < c.idle_nodes; ++i) {
    auto n = std::make_shared<rclcpp::Node>("idle_" + std::to_string(i), options);
    for (int s = 0; s < 6; ++s) {
      idle_subs.push_back(n->create_subscription<std_msgs::msg::UInt64>(
          "quiet_" + std::to_string(i) + "_" + std::to_string(s), 10,
          [](const std_msgs::msg::UInt64&) {}));
    }
    idle_timers.push_back(n->create_wall_timer(1s, [] {}));
    idle.push_back(n);
  }

  rclcpp::ExecutorOptions eo;
  eo.context = ctx;
  rclcpp::executors::MultiThreadedExecutor exec(eo, c.threads);
  exec.add_node(sim);
  exec.add_node(camera);
  exec.add_node(consumer);
  for (auto& n : idle) {
    exec.add_node(n);
  }
  std::thread spinner([&] { exec.spin(); });

  std::atomic<bool> stop{false};
  std::thread frame_thread([&] {
    auto next = Clock::now();
    while (!stop.load()) {
      next += 33333us;
      std::this_thread::sleep_until(next);
      std_msgs::msg::UInt64 m;
      m.data = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
      frame_pub->publish(m);
    }
  });

  std::this_thread::sleep_for(500ms);  // settle: threads started, first scans done
  measuring = true;
  const auto u0 = usage_now();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const auto u1 = usage_now();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  measuring = false;
  const long fired = ticks.load();

  stop = true;
  frame_thread.join();
  exec.cancel();
  spinner.join();

  const double cpu = u1.cpu_s - u0.cpu_s;
  const double expected = wall * 1000.0;
  std::vector<double> msgs;
  {
    std::lock_guard<std::mutex> lock(mutex);
    msgs = msg_late_us;
  }
  std::printf("%7zu %5d %9.0f/%-6.0f %9.2f %7.2f %9.2f %9.2f %9.1f %9.1f %9.1f %9.1f %9.1f\n",
              c.threads, c.idle_nodes, static_cast<double>(fired), expected, cpu * 1e6 / expected,
              cpu / wall * 100.0, static_cast<double>(u1.voluntary - u0.voluntary) / expected,
              static_cast<double>(u1.involuntary - u0.involuntary) / expected,
              percentile(tick_late_us, 0.5), percentile(tick_late_us, 0.99),
              percentile(tick_late_us, 1.0), percentile(msgs, 0.5), percentile(msgs, 0.99));
  std::fflush(stdout);
  ctx->shutdown("bench done");
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("%7s %5s %16s %9s %7s %9s %9s %9s %9s %9s %9s %9s\n", "threads", "idle",
              "ticks/expected", "cpu us/t", "cpu %", "vol cs/t", "invol/t", "tick p50", "tick p99",
              "tick max", "msg p50", "msg p99");
  std::printf("%73s(lateness in microseconds)\n", "");
  const Case cases[] = {{8, 0}, {8, 15}, {1, 15}};
  for (const auto& c : cases) {
    run(c, std::chrono::seconds(seconds));
  }
  return 0;
}
