// In-process publish-to-callback latency and throughput for std_msgs/msg/UInt64 and a 1 MB
// std_msgs/msg/ByteMultiArray, with unique-pointer publishing (no copy) and const-reference
// publishing (one copy) for comparison.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "std_msgs/msg/u_int64.hpp"

using Clock = std::chrono::steady_clock;

namespace {

struct Result {
  double p50_us;
  double p99_us;
  double msgs_per_s;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Latency: one message in flight, executor spinning on its own thread.
template <typename MsgT, typename MakeFn, typename PublishFn>
Result run(rclcpp::Context::SharedPtr ctx, const char* topic, int count, MakeFn make,
           PublishFn publish) {
  rclcpp::NodeOptions o;
  o.context(ctx);
  auto node = std::make_shared<rclcpp::Node>("bench", o);
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> stamp_ns{0};
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(count));
  auto sub = node->create_subscription<MsgT>(topic, rclcpp::QoS(static_cast<size_t>(count)),
                                             [&](std::shared_ptr<const MsgT>) {
                                               auto now = Clock::now().time_since_epoch().count();
                                               stamp_ns.store(now);
                                               ++received;
                                             });
  auto pub = node->create_publisher<MsgT>(topic, rclcpp::QoS(static_cast<size_t>(count)));
  rclcpp::ExecutorOptions eo;
  eo.context = ctx;
  rclcpp::executors::SingleThreadedExecutor exec(eo);
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });

  for (int i = 0; i < count; ++i) {
    auto msg = make();
    auto before = received.load();
    auto t0 = Clock::now().time_since_epoch().count();
    publish(*pub, std::move(msg));
    while (received.load() == before) {
      std::this_thread::yield();
    }
    latencies.push_back(static_cast<double>(stamp_ns.load() - t0) / 1000.0);
  }

  // Throughput: publish a burst, wait for all of it.
  const int burst = count;
  auto start = Clock::now();
  auto base = received.load();
  for (int i = 0; i < burst; ++i) {
    publish(*pub, make());
  }
  while (received.load() < base + burst) {
    std::this_thread::yield();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  exec.cancel();
  spinner.join();
  return Result{percentile(latencies, 0.5), percentile(latencies, 0.99), burst / secs};
}

}  // namespace

int main() {
  auto ctx = std::make_shared<rclcpp::Context>();
  ctx->init(0, nullptr);
  constexpr size_t kBig = 1024 * 1024;

  auto small_unique = run<std_msgs::msg::UInt64>(
      ctx, "u64_unique", 20000, [] { return std::make_unique<std_msgs::msg::UInt64>(); },
      [](auto& pub, auto msg) { pub.publish(std::move(msg)); });
  auto small_ref = run<std_msgs::msg::UInt64>(
      ctx, "u64_ref", 20000, [] { return std::make_unique<std_msgs::msg::UInt64>(); },
      [](auto& pub, auto msg) { pub.publish(*msg); });
  // The 1 MB payload is allocated once and shared: only the publish path is measured.
  auto payload = std::make_shared<std_msgs::msg::ByteMultiArray>();
  payload->data.assign(kBig, 0x5a);
  auto big_unique = run<std_msgs::msg::ByteMultiArray>(
      ctx, "big_unique", 2000,
      [&] {
        auto m = std::make_unique<std_msgs::msg::ByteMultiArray>();
        m->data.swap(payload->data);  // hand the buffer over without copying
        payload->data.assign(kBig, 0x5a);
        return m;
      },
      [](auto& pub, auto msg) { pub.publish(std::move(msg)); });
  auto big_ref = run<std_msgs::msg::ByteMultiArray>(
      ctx, "big_ref", 2000,
      [&] { return std::make_unique<std_msgs::msg::ByteMultiArray>(*payload); },
      [](auto& pub, auto msg) { pub.publish(*msg); });

  std::printf("%-40s %10s %10s %14s\n", "case", "p50 us", "p99 us", "msgs/s");
  auto row = [](const char* name, const Result& r) {
    std::printf("%-40s %10.2f %10.2f %14.0f\n", name, r.p50_us, r.p99_us, r.msgs_per_s);
  };
  row("UInt64 publish(unique_ptr)", small_unique);
  row("UInt64 publish(const T&)", small_ref);
  row("ByteMultiArray 1MB publish(unique_ptr)", big_unique);
  row("ByteMultiArray 1MB publish(const T&)", big_ref);
  std::printf("1 MB unique_ptr vs const-ref latency ratio: %.2f (no copy vs one 1 MB copy)\n",
              big_unique.p50_us / big_ref.p50_us);
  ctx->shutdown("done");
  return 0;
}
