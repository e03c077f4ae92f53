// Per-frame scheduling overhead of the algorithm manager: 1080p pictures at 30 frames per second,
// 1, 4 and 16 no-op plugins; time from the picture id being published to the last plugin output
// of that frame being written (seen through the registry's change notifications).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "algomanager_node.hpp"
#include "rclcpp/rclcpp.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/VisionPicturePool.hpp"
#include "vision/VisionPictureRegistry.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double p50 = 0, p90 = 0, p99 = 0, mean = 0, max = 0;
  size_t frames = 0, incomplete = 0;
};

Figures summarise(std::vector<double> us, size_t incomplete) {
  Figures f;
  f.incomplete = incomplete;
  f.frames = us.size();
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * (us.size() - 1)))];
  };
  f.p50 = at(0.5);
  f.p90 = at(0.9);
  f.p99 = at(0.99);
  f.max = us.back();
  double sum = 0;
  for (double v : us) sum += v;
  f.mean = sum / static_cast<double>(us.size());
  return f;
}

Figures run(size_t plugins, size_t frames) {
  const std::string ns = "/bench" + std::to_string(plugins);
  rclcpp::NodeOptions options;
  options.arguments({"--ros-args", "-r", "__node:=AlgoManager", "-r", "__ns:=" + ns});
  options.parameter_overrides({rclcpp::Parameter("image_topic_in", ns + "/Cap/image")});
  auto node = std::make_shared<AlgoManagerNode>(options);
  auto helper = std::make_shared<rclcpp::Node>("bench_helper", ns);
  rclcpp::QoS qos(rclcpp::KeepLast(32));
  qos.best_effort();
  auto publisher = helper->create_publisher<std_msgs::msg::UInt64>(ns + "/Cap/image", qos);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node->get_node_base_interface());
  executor.add_node(helper);
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    while (!stop) executor.spin_once(10ms);
  });

  auto client = helper->create_client<algomanager::srv::AddAlgo>(ns + "/AlgoManager/add_algo");
  client->wait_for_service(2s);
  for (size_t i = 0; i < plugins; ++i) {
    auto request = std::make_shared<algomanager::srv::AddAlgo::Request>();
    request->class_name = "NoopAlgo";
    auto future = client->async_send_request(request);
    if (future.wait_for(5s) != std::future_status::ready || future.get()->algo_uuid.empty()) {
      std::fprintf(stderr, "add_algo failed\n");
    }
  }

  // Completion: the frame's last output written.
  std::mutex mutex;
  std::condition_variable done;
  std::unordered_map<uint64_t, size_t> written;
  std::unordered_map<uint64_t, Clock::time_point> completed;
  vision::RegistryContractConsumer consumer(ns);
  auto token = consumer.subscribeFramePayloadChanged(
      [&](const vision::RegistryContractConsumer::FramePayloadChangedEvent& e) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        if (++written[e.frameId] == plugins) {
          completed[e.frameId] = now;
          done.notify_all();
        }
      });

  vision::VisionPicturePool pool;
  vision::VisionPicturePoolConfig config;
  config.capacity = 64;
  config.name = "bench";
  pool.configure(1920, 1080, config);
  std::vector<std::shared_ptr<vision::VisionPicture>> ring;

  std::vector<double> latencies;
  size_t incomplete = 0;
  auto next = Clock::now();
  for (size_t i = 0; i < frames + 10; ++i) {
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
    auto picture = pool.acquireWritable();
    if (!picture) continue;
    ring.push_back(picture);
    if (ring.size() > 32) ring.erase(ring.begin());
    const uint64_t id = vision::VisionPictureRegistry::instance(ns).add(picture);
    std_msgs::msg::UInt64 msg;
    msg.data = id;
    const auto t0 = Clock::now();
    publisher->publish(msg);
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, 30ms, [&] { return completed.count(id) > 0; })) {
      if (i >= 10) ++incomplete;
      continue;
    }
    if (i >= 10) {  // warm-up frames left out
      latencies.push_back(std::chrono::duration<double, std::micro>(completed[id] - t0).count());
    }
  }
  token.reset();
  stop = true;
  spinner.join();
  executor.remove_node(node->get_node_base_interface());
  node.reset();
  return summarise(latencies, incomplete);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("AMENT_PREFIX_PATH") ||
      std::string(std::getenv("AMENT_PREFIX_PATH")).find("algomanager_test_prefix") ==
          std::string::npos) {
    const std::string path = std::string(ALGO_BENCH_PREFIX) + ":" + ALGO_BUILD_PREFIX;
    ::setenv("AMENT_PREFIX_PATH", path.c_str(), 1);
  }
  const size_t frames = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 300;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("algomanager_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  rclcpp::init(0, nullptr);
  rcutils_logging_set_default_logger_level(RCUTILS_LOG_SEVERITY_WARN);
  std::printf(
      "algomanager scheduling overhead, 1920x1080 at 30 fps, %zu frames per run, %u hardware "
      "threads\n",
      frames, std::thread::hardware_concurrency());
  std::printf("%8s %10s %10s %10s %10s %10s %12s %14s\n", "plugins", "p50_us", "p90_us", "p99_us",
              "mean_us", "max_us", "incomplete", "p50/period_%");
  for (size_t plugins : {1, 4, 16}) {
    const Figures f = run(plugins, frames);
    std::printf("%8zu %10.1f %10.1f %10.1f %10.1f %10.1f %12zu %14.3f\n", plugins, f.p50, f.p90,
                f.p99, f.mean, f.max, f.incomplete, f.p50 / 33333.0 * 100.0);
  }
  rclcpp::shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
