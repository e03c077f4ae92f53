// DeviceLinkerNode end to end in one process, one executor thread: received-bloc batches to
// published data changes, and set-values batches to sent command blocs (through the 1 ms flush).
// Prints batches per second and microseconds per bloc; not run by the tests.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_linker/device_linker_node.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using device_linker::msg::DeviceMessageArray;
using device_linker::msg::ProtocolPayloadArray;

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

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "deploy/config/SorvelProtocol.json";
  if (const char* env = std::getenv("PROTOCOL_SAMPLE")) path = env;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return 1;
  if (path[0] != '/') path = std::string(cwd) + "/" + path;
  // Run from a scratch folder: the node reads and may write its layered configuration there.
  char scratch[] = "/tmp/device_linker_node_bench_XXXXXX";
  if (!::mkdtemp(scratch) || ::chdir(scratch) != 0) return 1;

  rclcpp::init(0, nullptr);
  rclcpp::NodeOptions options;
  options.arguments({"--ros-args", "-r", "__ns:=/bench", "--log-level", "warn"});
  options.parameter_overrides(
      {rclcpp::Parameter("protocol_files", std::vector<std::string>{path})});
  auto node = std::make_shared<DeviceLinkerNode>(options);
  auto peer = std::make_shared<rclcpp::Node>("peer", "/bench");
  const rclcpp::QoS qos = rclcpp::QoS(rclcpp::KeepLast(1000)).reliable();
  auto rx = peer->create_publisher<ProtocolPayloadArray>("network/receive_blocs", qos);
  auto set = peer->create_publisher<DeviceMessageArray>("device_linker/set_values", qos);
  size_t changeMessages = 0, changeArrays = 0, commandBlocs = 0;
  auto changes = peer->create_subscription<DeviceMessageArray>(
      "device_linker/data_changed_list", qos, [&](DeviceMessageArray::ConstSharedPtr m) {
        ++changeArrays;
        changeMessages += m->messages.size();
      });
  auto tx = peer->create_subscription<ProtocolPayloadArray>(
      "network/send_blocs", qos, [&](ProtocolPayloadArray::ConstSharedPtr m) {
        for (const auto& p : m->payloads) {
          if (p.data.size() >= 2 && p.data[0] == 0x00 && p.data[1] <= 0x01) ++commandBlocs;
        }
      });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node->get_node_base_interface());
  executor.add_node(peer);

  std::printf("%-46s %12s %12s %12s\n", "case", "batches/s", "us/batch", "us/bloc");
  // Receive path: one batch published, decoded, and its data-change array delivered.
  for (const size_t perBatch : {size_t{1}, size_t{16}, size_t{128}}) {
    const size_t batches = perBatch >= 128 ? 400 : 4000;
    ProtocolPayloadArray batch;
    for (size_t i = 0; i < perBatch; ++i) {
      batch.payloads.emplace_back();
      batch.payloads.back().data = positionBloc(static_cast<int>(i));
    }
    changeArrays = 0;
    const auto start = Clock::now();
    for (size_t b = 0; b < batches; ++b) {
      batch.payloads[0].data[2] = static_cast<uint8_t>(b);  // a new value each time
      rx->publish(batch);
      const size_t want = b + 1;
      const auto limit = Clock::now() + std::chrono::seconds(5);
      while (changeArrays < want && Clock::now() < limit)
        executor.spin_some(std::chrono::nanoseconds(0));
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    char name[64];
    std::snprintf(name, sizeof name, "receive %zu Position bloc(s) -> data changes", perBatch);
    std::printf("%-46s %12.0f %12.1f %12.2f\n", name, batches / s, s / batches * 1e6,
                s / (batches * perBatch) * 1e6);
  }
  std::printf("  (%zu device messages in the last run's arrays: 9 keys per Position bloc)\n",
              changeMessages);

  // Set-values path: batches handled back to back leave through batched flushes. Each
  // batch sets two items of the RateCommand bloc to values not used before (identical queued
  // blocs would be merged).
  {
    constexpr size_t kBatches = 20000;
    DeviceMessageArray batch;
    batch.messages.resize(2);
    for (auto& m : batch.messages) {
      m.device_id = 0x00;
      m.message_id = 0x01;
      m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE;
    }
    batch.messages[0].key = "Azi";
    batch.messages[1].key = "Ele";
    commandBlocs = 0;
    const auto start = Clock::now();
    for (size_t b = 0; b < kBatches; ++b) {
      batch.messages[0].value.double_value = 0.001 * (static_cast<double>(b) - 10000.0);
      batch.messages[1].value.double_value = -0.001 * static_cast<double>(b % 30000);
      set->publish(batch);
      executor.spin_some(std::chrono::nanoseconds(0));  // the batch is handled, its bloc queued
    }
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (commandBlocs < kBatches && Clock::now() < limit)
      executor.spin_once(std::chrono::milliseconds(1));
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-46s %12.0f %12.1f %12.2f  (%zu blocs sent)\n",
                "set-values 2 items -> send_blocs, bulk", kBatches / s, s / kBatches * 1e6,
                s / kBatches * 1e6, commandBlocs);
  }
  // One batch at a time: the latency is the 1 ms flush timer plus the work.
  {
    constexpr size_t kRounds = 200;
    DeviceMessageArray batch;
    batch.messages.resize(1);
    batch.messages[0].key = "MODE";
    batch.messages[0].value.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
    commandBlocs = 0;
    const auto start = Clock::now();
    for (size_t b = 0; b < kRounds; ++b) {
      batch.messages[0].value.integer_value = static_cast<int64_t>(b & 0x7F);
      set->publish(batch);
      const auto limit = Clock::now() + std::chrono::seconds(5);
      while (commandBlocs < b + 1 && Clock::now() < limit)
        executor.spin_once(std::chrono::milliseconds(1));
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-46s %12.0f %12.1f %12.2f\n", "set-values 1 bloc -> send_blocs, one at a time",
                kRounds / s, s / kRounds * 1e6, s / kRounds * 1e6);
  }

  executor.remove_node(peer);
  executor.remove_node(node->get_node_base_interface());
  changes.reset();
  tx.reset();
  node.reset();
  peer.reset();
  rclcpp::shutdown();
  if (::chdir("/") != 0) return 1;
  return std::system((std::string("rm -rf '") + scratch + "'").c_str()) == 0 ? 0 : 1;
}
