// The render node in-process at 1080p30 with pool pictures, against the physical floors measured
// in the same run: a bare UInt64 topic hop and one pooled 1080p copy.
//   (a) no plugin: the node's added latency, target <= 4x the bare hop's p50;
//   (b) one plugin writing one pixel: the node's time beyond the plugin's own, target <= 1.5x
//       one pooled copy (the copy the first write needs is the node's);
//   (c) five such plugins.
//
//   build/benchmarks/render_node_bench [frames per case]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "RenderNode.hpp"
#include "vision/VisionPicturePool.hpp"
#include "vision/VisionPictureRegistry.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<size_t>(p * static_cast<double>(values.size())))];
}

rclcpp::QoS idQos() {
  rclcpp::QoS qos(rclcpp::KeepLast(32));
  qos.best_effort();
  return qos;
}

// Publishes pool pictures at 30 per second the way capture does (a ring keeps the last ones
// referenced) and measures publish-to-receive latency on `outputTopic`, in order.
class Feed {
 public:
  Feed(const std::string& ns, const std::string& inputTopic, const std::string& outputTopic)
      : ns_(ns) {
    node_ = std::make_shared<rclcpp::Node>("bench_feed", ns);
    publisher_ = node_->create_publisher<std_msgs::msg::UInt64>(inputTopic, idQos());
    subscription_ = node_->create_subscription<std_msgs::msg::UInt64>(
        outputTopic, idQos(), [this](std::unique_ptr<std_msgs::msg::UInt64>) {
          const Clock::time_point now = Clock::now();
          std::lock_guard<std::mutex> lock(mutex_);
          if (sent_.empty()) return;
          latenciesMs_.push_back(
              std::chrono::duration<double, std::milli>(now - sent_.front()).count());
          sent_.pop_front();
        });
    vision::VisionPicturePoolConfig config;
    config.capacity = 32;
    config.name = ns + ":bench_capture";
    pool_.configure(kWidth, kHeight, config);
  }

  rclcpp::Node::SharedPtr node() const { return node_; }

  std::vector<double> run(int frames) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      latenciesMs_.clear();
      sent_.clear();
    }
    Clock::time_point next = Clock::now();
    for (int i = 0; i < frames; ++i) {
      std::this_thread::sleep_until(next);
      next += 33333us;
      auto picture = pool_.acquireWritable();
      if (!picture) continue;
      picture->setTimestamp(static_cast<uint64_t>(Clock::now().time_since_epoch().count()));
      const uint64_t id = vision::VisionPictureRegistry::instance(ns_).add(picture);
      keep_.push_back(picture);
      if (keep_.size() > 16) keep_.pop_front();
      std_msgs::msg::UInt64 msg;
      msg.data = id;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(Clock::now());
      }
      publisher_->publish(msg);
    }
    std::this_thread::sleep_for(200ms);
    std::lock_guard<std::mutex> lock(mutex_);
    return latenciesMs_;
  }

 private:
  std::string ns_;
  rclcpp::Node::SharedPtr node_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr publisher_;
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr subscription_;
  vision::VisionPicturePool pool_;
  std::deque<std::shared_ptr<vision::VisionPicture>> keep_;
  std::mutex mutex_;
  std::deque<Clock::time_point> sent_;
  std::vector<double> latenciesMs_;
};

struct CaseResult {
  double p50 = 0.0;
  double p90 = 0.0;
  size_t frames = 0;
};

CaseResult measure(const std::string& ns, std::vector<std::string> plugins, int frames, bool bare) {
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2);
  std::shared_ptr<RenderNode> render;
  const std::string input = ns + "/capture/image";
  Feed feed(ns, input, bare ? input : ns + "/render/image");
  if (!bare) {
    rclcpp::NodeOptions options;
    options.arguments({"--ros-args", "-r", "__ns:=" + ns});
    options.parameter_overrides(
        {rclcpp::Parameter("image_topic_in", input),
         rclcpp::Parameter("plugin_orders", std::move(plugins)),
         rclcpp::Parameter("private_debug_mode", std::getenv("BENCH_DEBUG") != nullptr)});
    render = std::make_shared<RenderNode>(options);
    executor.add_node(render->get_node_base_interface());
  }
  executor.add_node(feed.node());
  std::thread spinner([&] { executor.spin(); });
  feed.run(30);  // warm-up: pools, pages, plans
  const std::vector<double> latencies = feed.run(frames);
  executor.cancel();
  spinner.join();
  return CaseResult{percentile(latencies, 0.5), percentile(latencies, 0.9), latencies.size()};
}

// One pooled 1080p copy as the node makes it: from a capture picture that is no longer in the
// cache, into the least recently used of 32 pool pictures (the node keeps the last 31 published).
double pooledCopyMs(int rounds) {
  vision::VisionPicturePoolConfig config;
  config.capacity = 32;
  vision::VisionPicturePool sources;
  sources.configure(kWidth, kHeight, config);
  std::vector<std::shared_ptr<vision::VisionPicture>> pictures;
  for (uint32_t i = 0; i < config.capacity; ++i) {
    pictures.push_back(sources.acquireWritable());
    std::fill(pictures.back()->lumaData(), pictures.back()->lumaData() + kWidth,
              static_cast<uint8_t>(i));
  }
  vision::VisionPicturePool copies;
  copies.configure(kWidth, kHeight, config);
  std::deque<std::shared_ptr<vision::VisionPicture>> kept;
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto& source = pictures[static_cast<size_t>(i) % pictures.size()];
    const Clock::time_point start = Clock::now();
    auto copy = copies.clone(*source);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    kept.push_back(std::move(copy));
    if (kept.size() > 31) kept.pop_front();
  }
  return percentile(samples, 0.5);
}

double pluginOwnMs(int rounds) {
  // The plugin's own work once the copy exists: the write into the writable picture.
  RenderContext ctx;
  auto picture = vision::VisionPicture::create(kWidth, kHeight);
  ctx.output.setSource("/", 1, picture, nullptr, nullptr);
  ctx.output.writable = vision::VisionPicture::create(kWidth, kHeight);
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const Clock::time_point start = Clock::now();
    ctx.output.ensureWritablePicShared()->lumaData()[1] = static_cast<uint8_t>(i);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return percentile(samples, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  ::setenv("AMENT_PREFIX_PATH", RENDER_BENCH_PREFIX, 1);
  char dirTemplate[] = "/tmp/render_node_bench_XXXXXX";
  const std::string dir = ::mkdtemp(dirTemplate);
  if (::chdir(dir.c_str()) != 0) return 1;
  rclcpp::init(argc, argv);
  rclcpp::get_logger("render_node_bench").set_level(rclcpp::Logger::Level::Warn);

  const CaseResult hop = measure("/bench_hop", {}, frames, true);
  const CaseResult none = measure("/bench_a", {}, frames, false);
  const CaseResult one = measure("/bench_b", {"BenchPixel1"}, frames, false);
  const CaseResult five = measure(
      "/bench_c", {"BenchPixel1", "BenchPixel2", "BenchPixel3", "BenchPixel4", "BenchPixel5"},
      frames, false);
  const double copy = pooledCopyMs(200);
  const double own = pluginOwnMs(1000);
  rclcpp::shutdown();

  std::printf("render node at 1080p30, %d frames per case (p50 / p90 ms, publish to receive)\n",
              frames);
  std::printf("  bare UInt64 hop              %7.3f / %7.3f  (%zu frames)\n", hop.p50, hop.p90,
              hop.frames);
  std::printf("  (a) no plugin                %7.3f / %7.3f  (%zu frames)\n", none.p50, none.p90,
              none.frames);
  std::printf("  (b) one plugin, one pixel    %7.3f / %7.3f  (%zu frames)\n", one.p50, one.p90,
              one.frames);
  std::printf("  (c) five plugins             %7.3f / %7.3f  (%zu frames)\n", five.p50, five.p90,
              five.frames);
  std::printf("  pooled 1080p copy            %7.3f ms\n", copy);
  std::printf("  plugin's own write           %7.4f ms\n", own);
  const double added = none.p50 - hop.p50;
  std::printf("(a) added by the node: %.3f ms = %.2fx the bare hop (target <= 4x)\n", added,
              added / hop.p50);
  // The input and output hops are the transport's, not the node's.
  const double nodeB = one.p50 - 2.0 * hop.p50 - own;
  std::printf("(b) node time beyond the plugin: %.3f ms = %.2fx one pooled copy (target <= 1.5x)\n",
              nodeB, nodeB / copy);
  const double nodeC = five.p50 - 2.0 * hop.p50 - 5.0 * own;
  std::printf("(c) node time beyond the plugins: %.3f ms = %.2fx one pooled copy\n", nodeC,
              nodeC / copy);
  std::filesystem::remove_all(dir);
  return 0;
}
