// The legacy device linker against the device linker it extends, in one process and one run:
// the receive path (received blocs to a published data-change array) and a REQCMD answered from
// fresh cache (request to the reply on send_blocs), each called as the subscription calls it;
// then the AUTO OUTPUT tick of 64 blocs against 64 plain reply calls, and a live run of those 64
// outputs at 20 ms on the executor. Prints microseconds per bloc and the ratios; not run by the
// tests.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_linker_legacy/device_linker_legacy_node.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using device_linker::msg::DeviceMessageArray;
using device_linker::msg::ProtocolPayloadArray;

class BaseNode : public DeviceLinkerNode {
 public:
  using DeviceLinkerNode::DeviceLinkerNode;
  using DeviceLinkerNode::flushPendingTx;
  using DeviceLinkerNode::linker_;
};

class LegacyNode : public device_linker_legacy::DeviceLinkerLegacyNode {
 public:
  using DeviceLinkerLegacyNode::core_;
  using DeviceLinkerLegacyNode::DeviceLinkerLegacyNode;
  using DeviceLinkerNode::flushPendingTx;
  using DeviceLinkerNode::linker_;
};

constexpr int kStatusBlocs = 64;

// 64 status blocs of three items in class 0x10, and the AUTO OUTPUT command of class 0x00.
std::string wideDescription() {
  std::string s =
      R"({"protocol":{"classes":{"Station":{"classCode":0,"Commands":{"AutoOutput":{"id":"0x3F",)"
      R"("item":[{"name":"REQCLASS","type":"UInt8"},{"name":"REQID","type":"UInt8"},)"
      R"({"name":"REQ","type":"Float32"}]}}},"Wide":{"classCode":16,"Status":{)";
  for (int i = 0; i < kStatusBlocs; ++i) {
    if (i) s += ",";
    s +=
        "\"S" + std::to_string(i) + "\":{\"id\":" + std::to_string(0x80 + i) +
        R"(,"item":[{"name":"A","type":"Float32"},{"name":"B","type":"UInt16"},{"name":"C","type":"Int32"}]})";
  }
  return s + "}}}}}";
}

std::vector<uint8_t> positionBloc(int i) {
  std::vector<uint8_t> b = {0x00, 0x81};
  const float pan = 0.5f * static_cast<float>(i % 720), tilt = -0.25f * static_cast<float>(i % 360);
  uint8_t raw[4];
  std::memcpy(raw, &pan, 4);
  b.insert(b.end(), raw, raw + 4);
  std::memcpy(raw, &tilt, 4);
  b.insert(b.end(), raw, raw + 4);
  b.insert(b.end(), {static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>(i), 0x2A});
  return b;
}

rclcpp::NodeOptions optionsFor(const std::string& ns, const std::string& protocol,
                               std::vector<rclcpp::Parameter> extra = {}) {
  rclcpp::NodeOptions options;
  options.arguments({"--ros-args", "-r", "__ns:=" + ns, "--log-level", "warn"});
  extra.emplace_back("protocol_files", std::vector<std::string>{protocol});
  options.parameter_overrides(extra);
  return options;
}

// Median over `rounds` of the nanoseconds per call of `body`, `calls` calls a round; `between`
// runs after each call, untimed.
double medianNs(int rounds, int calls, const std::function<void(int)>& body,
                const std::function<void()>& between = {}) {
  std::vector<double> perCall;
  for (int r = 0; r < rounds; ++r) {
    Clock::duration spent{};
    for (int c = 0; c < calls; ++c) {
      const auto t0 = Clock::now();
      body(r * calls + c);
      spent += Clock::now() - t0;
      if (between) between();
    }
    perCall.push_back(std::chrono::duration<double, std::nano>(spent).count() / calls);
  }
  std::sort(perCall.begin(), perCall.end());
  return perCall[perCall.size() / 2];
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

void row(const char* name, double baseNs, double legacyNs, int blocs) {
  std::printf("%-44s %10.2f %10.2f %8.2f\n", name, baseNs / blocs / 1000.0,
              legacyNs / blocs / 1000.0, legacyNs / baseNs);
}

}  // namespace

int main(int argc, char** argv) {
  std::string sample = argc > 1 ? argv[1] : "deploy/config/SorvelProtocol.json";
  if (const char* env = std::getenv("PROTOCOL_SAMPLE")) sample = env;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return 1;
  if (sample[0] != '/') sample = std::string(cwd) + "/" + sample;
  // Run from a scratch folder: the nodes read and may write their layered configuration there.
  char scratch[] = "/tmp/device_linker_legacy_bench_XXXXXX";
  if (!::mkdtemp(scratch) || ::chdir(scratch) != 0) return 1;
  const std::string wide = std::string(scratch) + "/wide.json";
  std::ofstream(wide) << wideDescription();

  rclcpp::init(0, nullptr);
  {
    // Fresh for an hour: every request below is answered from the cache.
    auto base = std::make_shared<BaseNode>(optionsFor("/base", sample));
    auto legacy = std::make_shared<LegacyNode>(
        optionsFor("/legacy", sample, {rclcpp::Parameter("fresh_data_ttl_ms", 3600000)}));
    auto peer = std::make_shared<rclcpp::Node>("peer");
    const rclcpp::QoS qos = rclcpp::QoS(rclcpp::KeepLast(1000)).reliable();
    std::vector<rclcpp::SubscriptionBase::SharedPtr> subs;
    for (const char* ns : {"/base", "/legacy"}) {
      subs.push_back(peer->create_subscription<DeviceMessageArray>(
          std::string(ns) + "/device_linker/data_changed_list", qos,
          [](DeviceMessageArray::ConstSharedPtr) {}));
      subs.push_back(peer->create_subscription<ProtocolPayloadArray>(
          std::string(ns) + "/network/send_blocs", qos,
          [](ProtocolPayloadArray::ConstSharedPtr) {}));
    }

    std::printf("%-44s %10s %10s %8s\n", "case (us per bloc)", "base", "legacy", "ratio");
    for (const int perBatch : {1, 16, 128}) {
      auto batch = std::make_shared<ProtocolPayloadArray>();
      for (int i = 0; i < perBatch; ++i) {
        batch->payloads.emplace_back();
        batch->payloads.back().data = positionBloc(i);
      }
      const int calls = perBatch >= 128 ? 40 : 400;
      const auto call = [&batch](DeviceLinkerNode& node) {
        return [&batch, &node](int i) {
          batch->payloads[0].data[2] = static_cast<uint8_t>(i);  // a new value each time
          node.onReceivePayloads(batch);
        };
      };
      // Interleaved rounds, so load on the machine falls on both alike.
      double baseNs = 0, legacyNs = 0;
      std::vector<double> b, l;
      for (int r = 0; r < 7; ++r) {
        b.push_back(medianNs(1, calls, call(*base)));
        l.push_back(medianNs(1, calls, call(*legacy)));
      }
      std::sort(b.begin(), b.end());
      std::sort(l.begin(), l.end());
      baseNs = b[b.size() / 2];
      legacyNs = l[l.size() / 2];
      char name[64];
      std::snprintf(name, sizeof name, "receive %d Position bloc(s) -> data changes", perBatch);
      row(name, baseNs, legacyNs, perBatch);
    }

    // REQCMD for Position, answered from the cache; the reply is sent before the next request
    // (identical queued replies would be merged).
    {
      auto request = std::make_shared<ProtocolPayloadArray>();
      request->payloads.emplace_back();
      request->payloads.back().data = {0x00, 0x40, 0x81};
      const auto reqcmd = [&request](DeviceLinkerNode& node) {
        return [&request, &node](int) { node.onReceivePayloads(request); };
      };
      std::vector<double> b, l;
      for (int r = 0; r < 7; ++r) {
        b.push_back(medianNs(1, 2000, [&](int i) {
          reqcmd (*base)(i);
          base->flushPendingTx();
        }));
        l.push_back(medianNs(1, 2000, [&](int i) {
          reqcmd (*legacy)(i);
          legacy->flushPendingTx();
        }));
      }
      std::sort(b.begin(), b.end());
      std::sort(l.begin(), l.end());
      row("REQCMD Position from fresh cache -> send", b[b.size() / 2], l[l.size() / 2], 1);
      const auto entry = legacy->core_.entry(0x00, 0x81);
      std::printf("  (legacy Position entry: %s/%s, REQID requests sent: none expected)\n",
                  device_linker_legacy::toString(entry->mode),
                  device_linker_legacy::toString(entry->status));
    }
  }

  // AUTO OUTPUT: 64 blocs at 20 ms.
  {
    auto legacy = std::make_shared<LegacyNode>(optionsFor("/wide", wide));
    auto peer = std::make_shared<rclcpp::Node>("peer", "/wide");
    auto enable = std::make_shared<ProtocolPayloadArray>();
    for (int i = 0; i < kStatusBlocs; ++i) {
      const float seconds = 0.02f;
      enable->payloads.emplace_back();
      auto& d = enable->payloads.back().data;
      d = {0x00, 0x3F, 0x10, static_cast<uint8_t>(0x80 + i), 0, 0, 0, 0};
      std::memcpy(d.data() + 4, &seconds, 4);
    }
    legacy->onReceivePayloads(enable);
    const auto drain = [&legacy] { legacy->flushPendingTx(); };

    // One tick with all 64 due, called as the timer calls it, against 64 plain replies. Each is
    // timed after the same 21 ms pause (all 64 are due again), so both start as cold.
    constexpr int kTicks = 60;
    std::vector<double> ticks, plains;
    const auto timed = [](const std::function<void()>& work) {
      std::this_thread::sleep_for(std::chrono::milliseconds(21));
      const auto t0 = Clock::now();
      work();
      return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    };
    for (int t = 0; t < kTicks; ++t) {
      ticks.push_back(timed([&legacy] { legacy->core_.onAutoOutputTimer(); }));
      drain();
      plains.push_back(timed([&legacy] {
        for (int i = 0; i < kStatusBlocs; ++i)
          legacy->linker_.queueReplyBloc(0x10, static_cast<uint8_t>(0x80 + i));
      }));
      drain();
    }
    std::sort(ticks.begin(), ticks.end());
    std::sort(plains.begin(), plains.end());
    const double tickNs = ticks[ticks.size() / 2];
    const double plainNs = plains[plains.size() / 2];
    std::printf("%-44s %10.2f %10.2f %8.2f\n", "AUTO OUTPUT tick of 64 blocs (us per tick)",
                plainNs / 1000.0, tickNs / 1000.0, tickNs / plainNs);
    std::printf("  (first column: 64 plain queueReplyBloc calls)\n");

    // Live: the executor runs the outputs for two seconds.
    size_t sent = 0;
    auto sub = peer->create_subscription<ProtocolPayloadArray>(
        "network/send_blocs", rclcpp::QoS(rclcpp::KeepLast(1000)).reliable(),
        [&sent](ProtocolPayloadArray::ConstSharedPtr m) { sent += m->payloads.size(); });
    legacy->onReceivePayloads(enable);  // restart the schedule
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(legacy->get_node_base_interface());
    executor.add_node(peer);
    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(2))
      executor.spin_once(std::chrono::milliseconds(5));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpu0;
    std::printf(
        "live 64 outputs at 20 ms: %zu replies in %.2f s (%.0f expected), CPU %.1f%% of one core\n",
        sent, wall, wall / 0.02 * kStatusBlocs, cpu / wall * 100.0);
    executor.remove_node(peer);
    executor.remove_node(legacy->get_node_base_interface());
  }
  rclcpp::shutdown();
  if (::chdir("/") != 0) return 1;
  return std::system((std::string("rm -rf '") + scratch + "'").c_str()) == 0 ? 0 : 1;
}
