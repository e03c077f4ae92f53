// Every registered command through the command dispatcher, as the coordinator runs it, with a
// publisher that only counts: the cost of one command including its device array.
//   mavlink_vocabulary_bench [dispatches per batch, default 2000]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "mavlink_manager/mavlink_coordinator.hpp"

using namespace mavlink_manager;
using Clock = std::chrono::steady_clock;

namespace {
// NaN marks a parameter as not given, as MAVLink does for fields a command may leave unset; zero
// would be a real value there.
constexpr float N = std::numeric_limits<float>::quiet_NaN();

// One command to time, with its leading parameters. It may list fewer than seven, since the rest
// stay 0, but never more, because main copies them into exactly seven fields.
struct Row {
  uint16_t command;
  uint8_t target;
  std::vector<float> params;
};

// A parameter set each command accepts (or, for the older camera requests without a
// publisher yet, answers at once).
const Row kRows[] = {
    {60000, 154, {0, 1, -1}},
    {60001, 154, {1}},
    {60003, 154, {1, 1}},
    {60020, 154, {1, 1}},
    {60021, 154, {1}},
    {60030, 154, {1.7e9F}},
    {60052, 154, {0, 4e6F, 1, 2}},
    {60053, 154, {0, 30, 60, 100, 40, 100}},
    {1001, 171, {-2, -2, -1, -1, 0, 0, N}},
    {1000, 171, {-20, 45, N, N, 0, 0, N}},
    {195, 171, {N, 0, 0, 0, 4.7e8F, 8.5e7F, 500}},
    {204, 171, {2, 0, 1, 1, 0, 0, 2}},
    {205, 171, {-20, 0, 45, 0, 0, 0, 2}},
    {220, 171, {1, 0, 0, 0}},
    {511, 171, {281, 200000}},
    {512, 171, {280}},
    {521, 100, {0}},
    {522, 100, {0}},
    {525, 100, {0}},
    {527, 100, {0}},
    {2504, 100, {0}},
    {2505, 100, {0}},
    {530, 0, {0, 1}},
    {531, 0, {1, 0.5F}},
    {2000, 100, {0, 0, 1, 0}},
    {2001, 100, {0}},
    {2500, 101, {0, 0, 0}},
    {2501, 101, {0, 0}},
    {2004, 100, {0.5F, 0.5F}},
    {2005, 100, {0.2F, 0.3F, 0.4F, 0.7F}},
    {2010, 100, {}},
    {60100, 154, {1}},
    {60101, 154, {1}},
    {60102, 154, {3}},
    {60103, 154, {3}},
    {60104, 154, {1.7e12F}},
    {60105, 154, {10, 20, 30, 1}},
    {60106, 154, {1, 2, 0.5F, 0}},
    {60107, 154, {47, 8, 500}},
    {60200, 154, {1, 2, 3}},
    {60201, 154, {1, 9, 1}},
    {60202, 154, {2024, 2, 29, 23, 59, 58, 999}},
    {60203, 154, {12}},
    {60204, 154, {90}},
    {60205, 154, {47, 8, 500}},
    {60206, 154, {1, 2, 3}},
    {60207, 154, {3}},
    {60208, 154, {3, 1}},
    {60300, 154, {0, 50, 1}},
    {60301, 154, {1}},
    {60302, 154, {1}},
    {60303, 154, {0}},
    {60304, 0, {1}},
    {60305, 154, {1, 30}},
    {60306, 154, {0, 50, 0.4F}},
    {60307, 154, {0, 1}},
    {60400, 100, {1}},
    {60401, 100, {1}},
    {60402, 100, {1}},
    {60500, 101, {1}},
    {60501, 101, {1}},
    {60502, 101, {1, 10, 20, 30, 40}},
    {60600, 154, {1}},
    {60601, 154, {10, 5000}},
    {60700, 154, {1, 0.5F}},
    {60800, 154, {1234}},
    {60801, 154, {1, 5}},
    {60802, 154, {2}},
};

// Sorts its own copy, so the caller's order is kept. The list must not be empty; an even count
// gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
  const int perBatch = argc > 1 ? std::atoi(argv[1]) : 2000;
  // Odd, so the median is a batch that was really measured: the 11th of 21 in sorted order.
  constexpr int kBatches = 21;
  size_t arrays = 0;
  size_t entries = 0;
  size_t frames = 0;
  MavlinkCoordinator::Callbacks callbacks;
  // Returning true tells the handlers that the array went out, so they take their success path.
  // The counters also take in the control and warm-up dispatches, so the closing totals exceed
  // those of the timed batches.
  callbacks.publishDevice = [&](const device_linker::msg::DeviceMessageArray& a) {
    ++arrays;
    entries += a.messages.size();
    return true;
  };
  callbacks.publishMavlink = [&frames](const mavlink_message_t&) { ++frames; };
  MavlinkConfig config;
  MavlinkCoordinator coordinator(config, callbacks, std::make_shared<VideoEndpointRegistry>(),
                                 std::make_shared<CameraStatusRegistry>(),
                                 std::make_shared<DebugLogs>());
  coordinator.start();
  // The configure command announces itself on standard output at every run: silenced meanwhile.
  std::fflush(stdout);
  // Keeps the real standard output open under a second descriptor, so it can be put back for the
  // report.
  const int savedStdout = ::dup(1);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, 1);
  CommandContext ctx;
  ctx.sourceSystem = 255;
  ctx.sourceComponent = 190;
  ctx.targetSystem = 1;
  std::vector<double> medians;
  std::vector<std::pair<const Row*, double>> table;
  std::vector<std::pair<const Row*, double>> perArray;
  for (const Row& row : kRows) {
    // Zeroed for each row, so nothing carries over from the row before: {0, 1, -1} leaves param4
    // to param7 at 0.
    mavlink_command_long_t cmd{};
    cmd.command = row.command;
    cmd.target_system = 1;
    cmd.target_component = row.target;
    // The message has seven separate fields rather than an array; these pointers let a row be
    // copied by index.
    float* params[] = {&cmd.param1, &cmd.param2, &cmd.param3, &cmd.param4,
                       &cmd.param5, &cmd.param6, &cmd.param7};
    for (size_t i = 0; i < row.params.size(); ++i) {
      *params[i] = row.params[i];
    }
    ctx.targetComponent = row.target;
    // Puts the sending station in primary control of the gimbal (-2) and leaves secondary control
    // unchanged (-1). It is sent again before each row, so an earlier row that changed control
    // does not decide how this one is answered.
    mavlink_command_long_t control{};
    control.command = 1001;
    control.target_component = 171;
    control.param1 = control.param2 = -2;
    control.param3 = control.param4 = -1;
    coordinator.commandDispatcher().dispatch(control, ctx);
    // Untimed warm-up, so first-use costs stay out of the batches.
    for (int i = 0; i < 200; ++i) {
      coordinator.commandDispatcher().dispatch(cmd, ctx);
    }
    // Taken after the control command and the warm-up, so arrays/command covers timed dispatches
    // only.
    const size_t arraysBefore = arrays;
    std::vector<double> batchNs;
    for (int b = 0; b < kBatches; ++b) {
      // The clock is read once around a whole batch, which spreads its cost: 2000 dispatches in 6
      // ms count as 3000 ns each.
      const auto t0 = Clock::now();
      for (int i = 0; i < perBatch; ++i) {
        coordinator.commandDispatcher().dispatch(cmd, ctx);
      }
      batchNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                        perBatch);
    }
    // A few batches disturbed by other processes hardly move a median, while they would raise a
    // mean.
    const double m = median(batchNs);
    medians.push_back(m);
    // The pointer stays valid because kRows is static. perArray is filled in the same order, so
    // one index serves both lists when printing.
    table.push_back({&row, m});
    // With the defaults, 84000 arrays over 21 * 2000 dispatches give 2.0; a command that publishes
    // nothing gives 0.0.
    const double perCommandArrays =
        static_cast<double>(arrays - arraysBefore) / (static_cast<double>(kBatches) * perBatch);
    perArray.push_back({&row, perCommandArrays});
  }
  // Empties what was buffered during the run while descriptor 1 still points to /dev/null;
  // otherwise it would appear in the report.
  std::fflush(stdout);
  ::dup2(savedStdout, 1);
  ::close(devNull);
  ::close(savedStdout);
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& [row, ns] = table[i];
    // A command without a handler is still listed, with "?" as its name.
    const CommandHandler* h = coordinator.commandDispatcher().find(row->command);
    std::printf("%5u %-32s %7.0f ns  arrays/command %.1f\n", row->command,
                h ? h->name().c_str() : "?", ns, perArray[i].second);
  }
  // Each command weighs the same here, however slow it is. Times are in ns, so 2500 prints as 2.50
  // us with ratio 0.50; a ratio under 1 meets the target.
  const double overall = median(medians);
  const double worst = *std::max_element(medians.begin(), medians.end());
  std::printf(
      "%zu commands, %zu arrays (%zu entries), %zu frames: median of the per-command "
      "medians %.2f us (target under 5 us: ratio %.2f), slowest command %.2f us (ratio %.2f)\n",
      table.size(), arrays, entries, frames, overall / 1000.0, overall / 5000.0, worst / 1000.0,
      worst / 5000.0);
  // The target is only reported: a slow run also exits with 0.
  return 0;
}
