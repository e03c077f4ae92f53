// The simulated turret's answer path and the node's physics tick. A status request (gimbal 0x90
// and 0x91, with two navigation blocks in the same frame) goes through receive_bytes to its reply
// frames, beside the turret link's own codec on the same bytes (parse the request, frame the
// reply): target at most 3 times the link per frame. One physics tick of the node (step and view
// snapshot): target p99 under 100 us, a tenth of its 1 ms period. What outside input costs under
// the simulation lock: a 65 KB status request, a 65 KB frame of range-finder triggers, ten
// frames of triggers between two steps, a tick with 64 injected distances waiting. The
// simulated clock against the wall clock with a busy loop on every core (`--load-seconds N`,
// 10 by default). Never run by the tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_network_tourelle/KalvoTransportFrameCodec.hpp"
#include "gimbal_simu/GimbalSimu.hpp"
#include "gimbal_simu/kalvo_protocol.hpp"
#include "gimbal_simu/simulation_runtime.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/rclcpp.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using namespace gimbal_simu;

struct Figures {
  double mean_us = 0.0;
  double p50_us = 0.0;
  double p99_us = 0.0;
};

// Times single calls for about `seconds`; `between` runs untimed before each call.
template <typename Work, typename Between>
Figures time_calls(Work&& work, double seconds, Between&& between) {
  std::vector<double> samples;
  samples.reserve(1 << 20);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    between();
    const auto t0 = Clock::now();
    work();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double total = 0.0;
  for (double s : samples) total += s;
  std::sort(samples.begin(), samples.end());
  return {total / static_cast<double>(samples.size()), samples[samples.size() / 2],
          samples[samples.size() * 99 / 100]};
}
template <typename Work>
Figures time_calls(Work&& work, double seconds) {
  return time_calls(work, seconds, [] {});
}

Bytes block(uint8_t cls, uint8_t id, const Bytes& data) {
  Bytes b = {static_cast<uint8_t>(data.size() + 2), cls, id};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

void report(const char* name, const Figures& f) {
  std::printf("%-44s mean %7.2f us  p50 %7.2f us  p99 %7.2f us\n", name, f.mean_us, f.p50_us,
              f.p99_us);
}

}  // namespace

// Seconds of simulated time the node makes in `wall_seconds` of wall time while every core runs
// a busy loop, the node spun by an executor as in the deployment.
void clock_under_load(double wall_seconds) {
  rclcpp::NodeOptions options;
  options.parameter_overrides({rclcpp::Parameter("lrf.injection_udp_enabled", false)});
  auto node = std::make_shared<GimbalSimu>(options);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node->get_node_base_interface());
  std::thread spinner([&executor] { executor.spin(); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    load.emplace_back([&stop] {
      volatile uint64_t spin = 0;
      while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
  const auto simulated = [&node] {
    return node->readRuntime([](const SimulationRuntime& r) { return r.state().time_s; });
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double sim_start = simulated();
  const auto wall_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(wall_seconds));
  const double sim_s = simulated() - sim_start;
  const double wall_s = std::chrono::duration<double>(Clock::now() - wall_start).count();
  stop = true;
  for (auto& t : load) t.join();
  executor.cancel();
  spinner.join();
  std::printf(
      "clock under load (busy loop on %u cores): %.3f s simulated in %.3f s of wall time, ratio "
      "%.3f\n",
      cores, sim_s, wall_s, sim_s / wall_s);
}

int main(int argc, char** argv) {
  constexpr double kSeconds = 1.5;
  double load_seconds = 10.0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--load-seconds") load_seconds = std::atof(argv[i + 1]);
  }
  // The request: attitude and position of the vehicle, and the two gimbal status blocks.
  Bytes attitude, position;
  kalvo::append_scaled_i16(attitude, 0.01, 1e-4);
  kalvo::append_scaled_i16(attitude, -0.02, 1e-4);
  kalvo::append_scaled_i16(attitude, 1.0, 1e-4);
  kalvo::append_scaled_i32(position, 44.349, 1e-7);
  kalvo::append_scaled_i32(position, 4.769, 1e-7);
  kalvo::append_scaled_i32(position, 290.0, 0.001);
  Bytes payload = {0x00};
  for (const Bytes& b : {block(0x02, 0x00, attitude), block(0x02, 0x01, position),
                         block(0x00, 0x40, {0x90, 0x91})}) {
    payload.insert(payload.end(), b.begin(), b.end());
  }
  const Bytes request = kalvo::KalvoFrameCodec::build_frame(payload);

  SimulationConfig config;
  SimulationRuntime runtime(config);
  runtime.step_physics(0.001);
  const Frames sample = runtime.receive_bytes(request);
  if (sample.size() != 1) {
    std::printf("unexpected reply: %zu frames\n", sample.size());
    return 1;
  }
  std::printf("request frame %zu bytes, reply frame %zu bytes\n", request.size(), sample[0].size());

  // The link's codec on the same bytes: parse the request, frame the reply's blocs.
  Bytes reply_payload;
  {
    Bytes wire = sample[0];
    reply_payload = KalvoTransportFrameCodec::parseFramesFromBuffer(wire, false).at(0).payload;
  }
  Bytes buffer;
  const Figures link = time_calls(
      [&] {
        buffer = request;
        const auto frames = KalvoTransportFrameCodec::parseFramesFromBuffer(buffer, false);
        const Bytes out =
            KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Standard, reply_payload, false);
        if (frames.empty() || out.empty()) std::abort();
      },
      kSeconds);
  report("link: parse request + build reply", link);

  kalvo::KalvoFrameCodec codec;
  const Figures codec_only = time_calls(
      [&] {
        const auto frames = codec.push_bytes(request);
        const Bytes out = kalvo::KalvoFrameCodec::build_frame(payload);
        if (frames.empty() || out.empty()) std::abort();
      },
      kSeconds);
  report("simulator codec: push_bytes + build_frame", codec_only);

  SimulationState state;
  LrfSensor lrf(config.lrf);
  kalvo::KalvoProtocol protocol(state, config, lrf);
  const Figures protocol_only = time_calls(
      [&] {
        const auto frames = codec.push_bytes(request);
        const Frames replies =
            SimulationRuntime::encode_payloads(protocol.handle_payload(frames.at(0).payload));
        if (replies.empty()) std::abort();
      },
      kSeconds, [&] { protocol.refill_step_budgets(); });  // as each physics step does
  report("codec + protocol (no runtime)", protocol_only);

  // One request per millisecond of simulated time: the physics runs between two requests, as on
  // the node (untimed), so the navigation windows hold what a 1 kHz sender would fill them with.
  const Figures whole = time_calls(
      [&] {
        const Frames replies = runtime.receive_bytes(request);
        if (replies.size() != 1) std::abort();
      },
      kSeconds, [&] { runtime.step_physics(0.001); });
  report("runtime receive_bytes -> reply frames", whole);
  std::printf(
      "ratio to the link: codec %.2f, codec + protocol %.2f, receive_bytes %.2f (target <= 3)\n",
      codec_only.mean_us / link.mean_us, protocol_only.mean_us / link.mean_us,
      whole.mean_us / link.mean_us);

  // One extended frame asking for 65,000 status blocks (the link sends such a frame for one
  // large bloc): the whole call runs under the simulation lock.
  Bytes flood;
  kalvo::append_u16_le(flood, 65000 + 2);
  flood.push_back(0x00);
  flood.push_back(kalvo::kStatusRequestId);
  flood.resize(flood.size() + 65000, 0x90);
  const Bytes flood_frame =
      KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Extended, flood, false);
  size_t flood_frames = 0;
  size_t flood_bytes = 0;
  const Figures flooded = time_calls(
      [&] {
        const Frames replies = runtime.receive_bytes(flood_frame);
        flood_frames = replies.size();
        flood_bytes = 0;
        for (const Bytes& f : replies) flood_bytes += f.size();
      },
      kSeconds, [&] { runtime.step_physics(0.001); });
  report("65 KB status request (65,000 blocks)", flooded);
  std::printf("  answered with %zu frames, %zu bytes\n", flood_frames, flood_bytes);

  // One extended frame of 10,833 range-finder triggers (6 bytes each with the 2-byte length):
  // each one acted on is a measurement under the simulation lock.
  Bytes triggers;
  for (int i = 0; i < 10833; ++i) {
    kalvo::append_u16_le(triggers, 4);
    triggers.insert(triggers.end(), {kalvo::kClassAlderLrf, 0x00, 0x00, 0x00});
  }
  const Bytes trigger_frame =
      KalvoTransportFrameCodec::buildFrame(KalvoFrameVariant::Extended, triggers, false);
  uint64_t skipped = 0;
  const Figures triggered = time_calls(
      [&] {
        const uint64_t before = runtime.protocol().dropped_command_blocks();
        runtime.receive_bytes(trigger_frame);
        skipped = runtime.protocol().dropped_command_blocks() - before;
      },
      kSeconds, [&] { runtime.step_physics(0.001); });
  report("65 KB frame of 10,833 range-finder triggers", triggered);
  std::printf("  %zu bytes on the wire, %llu triggers acted on per frame\n", trigger_frame.size(),
              static_cast<unsigned long long>(10833 - skipped));

  // Ten standard frames of 50 triggers each between two steps, as a link that queues them
  // delivers them: the step's budget is what bounds them.
  Bytes queued;
  for (int f = 0; f < 10; ++f) {
    Bytes payload = {0x00};
    for (int i = 0; i < 50; ++i)
      payload.insert(payload.end(), {0x04, kalvo::kClassAlderLrf, 0x00, 0x00, 0x00});
    const Bytes one = kalvo::KalvoFrameCodec::build_frame(payload);
    queued.insert(queued.end(), one.begin(), one.end());
  }
  const Figures stepped = time_calls(
      [&] {
        const uint64_t before = runtime.protocol().dropped_command_blocks();
        runtime.receive_bytes(queued);
        skipped = runtime.protocol().dropped_command_blocks() - before;
      },
      kSeconds, [&] { runtime.step_physics(0.001); });
  report("10 standard frames of 50 triggers per step", stepped);
  std::printf("  %zu bytes on the wire, %llu triggers acted on per step\n", queued.size(),
              static_cast<unsigned long long>(500 - skipped));

  // The node's physics tick, on a node that is constructed but not spun.
  rclcpp::init(argc, argv);
  {
    rclcpp::NodeOptions options;
    options.parameter_overrides({rclcpp::Parameter("lrf.injection_udp_enabled", false)});
    auto node = std::make_shared<GimbalSimu>(options);
    for (int i = 0; i < 1000; ++i) node->onPhysicsTick(0.001);
    const Figures level = time_calls([&] { node->onPhysicsTick(0.001); }, kSeconds);
    report("node physics tick, level gimbal", level);
    // Looking 30 degrees down, then in rate mode with the line of sight held: every sub-step
    // projects the line of sight to the ground.
    const auto send = [&node](std::initializer_list<Bytes> blocks) {
      Bytes p = {0x00};
      for (const Bytes& b : blocks) p.insert(p.end(), b.begin(), b.end());
      auto message = std::make_shared<GimbalSimu::ByteArray>();
      message->data = kalvo::KalvoFrameCodec::build_frame(p);
      node->onRxPayload(message);
    };
    Bytes target;
    kalvo::append_scaled_i16(target, 0.0, 1e-4);
    kalvo::append_scaled_i16(target, -0.52, 1e-4);
    kalvo::append_scaled_i16(target, 1.0, 8.36e-5);
    target.push_back(0);
    send({block(0x00, 0x02, target), block(0x00, 0x00, {0x01})});
    for (int i = 0; i < 2000; ++i) node->onPhysicsTick(0.001);
    send({block(0x00, 0x00, {0x00})});
    for (int i = 0; i < 500; ++i) node->onPhysicsTick(0.001);
    std::printf("tilt %.1f deg, mode %u\n", node->readRuntime([](const SimulationRuntime& r) {
      return r.state().tilt.position_rad;
    }) * 57.2958,
                node->readRuntime(
                    [](const SimulationRuntime& r) { return unsigned(r.state().gimbal_mode); }));
    const Figures tick = time_calls([&] { node->onPhysicsTick(0.001); }, 3.0);
    report("node physics tick (step + snapshot)", tick);
    std::printf("physics tick p99 %.1f us: %s the 100 us target (%.1f%% of the 1 ms period)\n",
                tick.p99_us, tick.p99_us < 100.0 ? "within" : "OVER", tick.p99_us / 10.0);
    const Figures sensor = time_calls([&] { node->onSensorTick(); }, kSeconds);
    report("node sensor tick", sensor);
  }
  {
    // A tick with 64 injected distances waiting on the range-finder port.
    rclcpp::NodeOptions options;
    options.parameter_overrides({rclcpp::Parameter("lrf.injection_udp_port", 0)});
    auto node = std::make_shared<GimbalSimu>(options);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(node->lrfInjectionPort());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto fill = [&] {
      for (int i = 0; i < 64; ++i) {
        const std::string text = std::to_string(500 + i);
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof(to));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    if (node->lrfInjectionPort() != 0) {
      const Figures injected = time_calls([&] { node->onPhysicsTick(0.001); }, kSeconds, fill);
      report("node physics tick, 64 distances waiting", injected);
    } else {
      std::printf("no injection port: %s\n", "bind failed");
    }
    ::close(fd);
  }
  if (load_seconds > 0.0) clock_under_load(load_seconds);
  rclcpp::shutdown();
  return 0;
}
