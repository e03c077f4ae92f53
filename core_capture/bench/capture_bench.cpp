// Per-frame capture path at 1080p30 on the scripted driver: dequeue, write the captured buffer
// into a pooled picture, register it, publish its id, requeue. Prints CPU time per frame by step,
// the copies per frame, and the whole node's CPU cost at 30 fps and its free-running rate.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../test/fake_v4l2_device.hpp"
#include "core_capture/v4l2_capture.hpp"
#include "core_capture/v4l2_node.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPicturePool.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace {

// Reads the CPU clock of the calling thread alone, in microseconds, so neither time spent blocked
// nor the spinner thread's work is counted. 2 s and 500,000 ns give 2,000,500.
double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// User plus system time of all the process's threads, in microseconds: the whole-node run needs
// this because its work is spread over several threads.
double processCpuUs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec +
         ru.ru_stime.tv_usec;
}

// Offers `fourcc` as the camera's single format; both benchmarks pass an `fps` of 0 for a driver
// that does not pace its frames.
fake_v4l2::DeviceSpec camera1080(uint32_t fourcc, double fps, bool dmabuf = true) {
  fake_v4l2::DeviceSpec camera;
  camera.dmabuf = dmabuf;
  camera.expbuf = false;
  camera.formats = {fourcc};
  camera.fps = fps;
  camera.stampFrames = false;  // the driver's DMA is not part of the path
  return camera;
}

// The callback runs on the spinner thread while the main thread reads the totals, hence the
// atomics. It captures `this`, so the object must stay in place until the spinner is joined.
struct Listener {
  rclcpp::Node::SharedPtr node;
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr sub;
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> resolved{0};
  Listener(const std::string& topic, const std::string& ns) {
    node = std::make_shared<rclcpp::Node>("bench_listener", ns);
    sub = node->create_subscription<std_msgs::msg::UInt64>(
        topic, rclcpp::QoS(10).best_effort(), [this, ns](const std_msgs::msg::UInt64& m) {
          ++received;
          // An id counts as resolved only if the registry of `ns` still finds its picture, so `ns`
          // must be the namespace the producer registers in.
          if (vision::VisionPictureRegistry::instance(ns).get(m.data)) ++resolved;
        });
  }
};

// Times each step on the calling thread and leaves the listener to a second thread, so the
// consumer's cost stays out of the figures.
void stepBreakdown(uint32_t fourcc, const char* label, bool dmabuf) {
  constexpr int kFrames = 600;
  constexpr int kWarmup = 30;
  auto fake = std::make_shared<fake_v4l2::FakeV4l2>();
  fake->addDevice("/dev/bench", camera1080(fourcc, 0, dmabuf));
  core_capture::V4L2Capture cap(fake);
  if (!cap.open("/dev/bench", 1920, 1080, 30, fourcc, 6, rclcpp::get_logger("bench"), false)) {
    std::printf("open failed: %s\n", cap.lastErrorDetail().c_str());
    return;
  }
  vision::VisionPicturePool pool;
  vision::VisionPicturePoolConfig config;
  // One more than the 31 pictures `keepAlive` retains, which leaves a picture for the next
  // acquireWritable().
  config.capacity = 32;
  config.name = "/bench:capture_output";
  pool.configure(1920, 1080, config);
  auto& registry = vision::VisionPictureRegistry::instance("/bench");

  Listener listener("/bench/image", "/bench");
  // Intra-process delivery is enabled on this node but not on the listener's, so ids travel
  // through the middleware and the publish step includes that cost.
  auto producer = std::make_shared<rclcpp::Node>(
      "bench_producer", "/bench", rclcpp::NodeOptions().use_intra_process_comms(true));
  auto pub = producer->create_publisher<std_msgs::msg::UInt64>("/bench/image",
                                                               rclcpp::QoS(1).best_effort());
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(listener.node);
  std::atomic<bool> spin{true};
  std::thread spinner([&]() {
    while (spin) exec.spin_once(std::chrono::milliseconds(5));
  });

  std::deque<std::shared_ptr<vision::VisionPicture>> keepAlive;
  // Slots: dequeue plus requeue, import, timestamp plus register, publish, total. Clock readings
  // of 0, 10, 210, 215, 235 and 240 add 15, 200, 5, 20 and 240: the first four always sum to the
  // last.
  double cpu[5] = {0, 0, 0, 0, 0};
  uint64_t imports = 0;
  uint64_t nodeCopies = 0;  // the capture code itself never touches pixels
  for (int i = 0; i < kFrames + kWarmup; ++i) {
    const double t0 = threadCpuUs();
    core_capture::V4L2Capture::Frame frame;
    bool fatal = false;
    if (!cap.dequeue(frame, 100, fatal)) {
      std::printf("dequeue failed\n");
      break;
    }
    const double t1 = threadCpuUs();
    auto picture = pool.acquireWritable();
    if (!picture || !cap.writeFrameToPicture(frame, *picture)) {
      std::printf("import failed\n");
      break;
    }
    // Counts warm-up frames too, which is why the report divides it by kFrames + kWarmup and not
    // by `n`.
    ++imports;
    const double t2 = threadCpuUs();
    // Synthetic 30 fps stamps in nanoseconds, whatever the real pace: 33,333,333 for the first
    // frame, 66,666,666 for the second, and never 0.
    picture->setTimestamp(static_cast<uint64_t>(i + 1) * 33333333ull);
    const uint64_t id = registry.add(picture);
    // Holds a reference after publishing so that the listener, which runs later on its own thread,
    // can still resolve the id.
    keepAlive.push_back(picture);
    while (keepAlive.size() > 31) keepAlive.pop_front();
    const double t3 = threadCpuUs();
    std_msgs::msg::UInt64 msg;
    msg.data = id;
    pub->publish(msg);
    const double t4 = threadCpuUs();
    // The buffer goes back to the driver only after writeFrameToPicture() has read it; requeued
    // earlier, it could be refilled during the read.
    cap.enqueue(frame.index);
    const double t5 = threadCpuUs();
    if (i >= kWarmup) {
      cpu[0] += (t1 - t0) + (t5 - t4);
      cpu[1] += t2 - t1;
      cpu[2] += t3 - t2;
      cpu[3] += t4 - t3;
      cpu[4] += t5 - t0;
    }
  }
  // Gives the spinner time to deliver the last ids before it is stopped, so they reach the totals
  // printed below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  spin = false;
  spinner.join();
  const double n = kFrames;
  std::printf("\n[%s 1920x1080, %s] capture-thread CPU per frame over %d frames:\n", label,
              cap.memoryType() == V4L2_MEMORY_DMABUF
                  ? "DMABUF buffers, imported by the imaging library"
                  : "driver MMAP buffers, copied from their persistent mapping",
              kFrames);
  std::printf("  dequeue + requeue        %8.1f us\n", cpu[0] / n);
  std::printf("  import into picture      %8.1f us  (%.0f%% of the path)\n", cpu[1] / n,
              100.0 * cpu[1] / cpu[4]);
  std::printf("  timestamp + register     %8.1f us\n", cpu[2] / n);
  std::printf("  publish id               %8.1f us\n", cpu[3] / n);
  // 33333.3 us is one frame period at 30 fps: 3333.3 us per frame would print as 10%.
  std::printf("  total                    %8.1f us per frame = %.2f%% of one core at 30 fps\n",
              cpu[4] / n, cpu[4] / n / 33333.3 * 100.0);
  std::printf(
      "  copies per frame: capture code %.0f, imaging import %.2f (one %s pass of %.1f MB)\n",
      static_cast<double>(nodeCopies) / n, static_cast<double>(imports) / (kFrames + kWarmup),
      fourcc == V4L2_PIX_FMT_NV12 ? "NV12 copy" : "YUYV->NV12 conversion",
      cap.frameSpec().totalSize / 1e6);
  std::printf("  consumer received %llu ids, resolved %llu\n",
              static_cast<unsigned long long>(listener.received.load()),
              static_cast<unsigned long long>(listener.resolved.load()));
}

// Runs the real node against the fake driver and measures the whole process over a time window; an
// `fps` of 0 selects the free-running report.
void wholeNode(double fps, double seconds, bool dmabuf) {
  auto fake = std::make_shared<fake_v4l2::FakeV4l2>();
  auto camera = camera1080(V4L2_PIX_FMT_YUYV, fps, dmabuf);
  // Overwrites whatever size is asked for with 1920x1080 and leaves the pixel format as it was.
  camera.adjustFormat = [](uint32_t& w, uint32_t& h, uint32_t&) {
    w = 1920;
    h = 1080;
  };
  fake->addDevice("/dev/bench_node", camera);
  // Declared before the node, so it is in place when the node is built and outlasts it.
  fake_v4l2::ScopedFakeIo io(fake);
  rclcpp::NodeOptions options;
  options.parameter_overrides({rclcpp::Parameter("device_path", "/dev/bench_node"),
                               rclcpp::Parameter("image_topic", "/benchcam/V4lCapture/image"),
                               rclcpp::Parameter("output_pool_count", 32),
                               rclcpp::Parameter("mire_fallback_format", "1920x1080/30")});
  options.arguments({"--ros-args", "-r", "__ns:=/benchcam", "-r", "__node:=V4lCapture"});
  auto node = std::make_shared<CoreCaptureV4LNode>(options);
  Listener listener("/benchcam/V4lCapture/image", "/benchcam");
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(listener.node);
  exec.add_node(node->get_node_base_interface());
  std::atomic<bool> spin{true};
  std::thread spinner([&]() {
    while (spin) exec.spin_once(std::chrono::milliseconds(5));
  });
  // Wait until real frames flow, then measure.
  const auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Gives up after 5 s; the measurement then goes ahead with whatever the node publishes.
  while (node->publishedFrames() < 15 && std::chrono::steady_clock::now() < ready) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Baselines: subtracting them keeps start-up frames and CPU time out of the result.
  const uint64_t f0 = node->publishedFrames();
  const double c0 = processCpuUs();
  const auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t frames = node->publishedFrames() - f0;
  const double cpu = processCpuUs() - c0;
  // The sleep can overrun `seconds`, so rates are divided by the time that really passed.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  spin = false;
  spinner.join();
  if (fps > 0) {
    std::printf(
        "\n[whole node, 1920x1080 YUYV at %.0f fps, %s, %.1f s] %llu frames published (%.1f/s)\n",
        fps, dmabuf ? "DMABUF" : "MMAP", wall, static_cast<unsigned long long>(frames),
        frames / wall);
    // A full core is 1e6 us per second, so dividing by 1e4 gives percent: 500,000 us over 5 s is
    // 10%, and several busy threads can exceed 100%. With no frames the per-frame cost prints as
    // 0.
    std::printf(
        "  process CPU (capture + test-card threads, executor, consumer): %.1f%% of one core,"
        " %.1f us per frame\n",
        cpu / wall / 1e4, frames ? cpu / frames : 0.0);
  } else {
    std::printf(
        "\n[whole node, free-running driver, %s, %.1f s] %.1f frames/s published,"
        " %.1f us process CPU per frame\n",
        dmabuf ? "DMABUF" : "MMAP", wall, frames / wall, frames ? cpu / frames : 0.0);
  }
  // These totals cover the whole run, including the frames before the measured window.
  std::printf("  consumer resolved %llu of %llu ids\n",
              static_cast<unsigned long long>(listener.resolved.load()),
              static_cast<unsigned long long>(listener.received.load()));
  // The spinner has been joined, so nothing is executing the nodes as they are detached; the node
  // is then destroyed while rclcpp is still initialised.
  exec.remove_node(listener.node);
  exec.remove_node(node->get_node_base_interface());
  node.reset();
}

}  // namespace

int main(int argc, char** argv) {
  rclcpp::init(argc, argv);
  char tmpl[] = "/tmp/capture_benchXXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // The systemConfig paths are relative, so the change of directory must come before they are
  // created and before any node starts.
  if (::chdir(dir.c_str()) != 0) return 1;
  std::system("mkdir -p systemConfig/global systemConfig/local systemConfig/user");
  for (bool dmabuf : {true, false}) {
    stepBreakdown(V4L2_PIX_FMT_YUYV, "YUYV", dmabuf);
    stepBreakdown(V4L2_PIX_FMT_NV12, "NV12", dmabuf);
  }
  for (bool dmabuf : {true, false}) {
    wholeNode(30.0, 5.0, dmabuf);
    wholeNode(0.0, 3.0, dmabuf);
  }
  rclcpp::shutdown();
  // `dir` is an absolute path, so the removal works although the process is still inside it.
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
