/*
 * Turns command-line text into run settings, builds the synthetic inputs and formats the output
 * lines. Counts go through one checked parser whose exceptions reach the catch in `run`, which
 * hands their message to `printError`. The four report printers compose a whole line in a local
 * stream and then write it to `out` in one insertion, so fixed notation and precision never stick
 * to the caller's stream.
 */
#include "ketro_soak/ketro_soak.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace ketro_soak {

int parse_int_arg(const std::string& text, const std::string& label) {
  // `strtol` sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // refuse a good number. Text without digits yields 0 and falls under the `value <= 0` refusal.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Beyond the int range is refused rather than cut down: "4294967297" threads is not one.
  if (errno == ERANGE || value <= 0 || value > INT_MAX) {
    throw std::runtime_error("Invalid " + label + ": " + text);
  }
  return static_cast<int>(value);
}

Settings parseArguments(int argc, const char* const* argv) {
  Settings settings;
  if (argc < 2) {
    settings.engine_dir = std::filesystem::current_path() / kDefaultEngineDir;
    return settings;
  }
  settings.engine_dir = argv[1];
  // Counts are parsed left to right, so with several bad ones the error names the first. Omitted
  // trailing arguments keep the defaults of Settings.
  if (argc > 2) settings.threads = parse_int_arg(argv[2], "thread count");
  if (argc > 3) settings.iterations = parse_int_arg(argv[3], "iteration count");
  if (argc > 4) settings.warmup = parse_int_arg(argv[4], "warmup count");
  return settings;
}

std::vector<float> make_input(std::size_t n, float x) {
  std::vector<float> values(3 * n * n);
  const float scale = x + 0.6f;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The pattern repeats every 15 values because 17·15 = 255. With x = 2, i = 14 gives 251 / 255
    // × 2.6 ≈ 2.56, which the next line caps at 1.
    const float v = static_cast<float>((13 + 17 * i) % 255) / 255.0f * scale;
    values[i] = std::min(v, 1.0f);
  }
  return values;
}

void printPlan(std::ostream& out, const Settings& settings,
               const ketro_plugin::detail::ResolvedEngineFile& resolved) {
  // Paths as the standard library streams them: quoted, with quotes and backslashes escaped.
  std::ostringstream line;
  line << "[ketro_soak] engine_dir=" << settings.engine_dir << " engine_file=" << resolved.selected
       << " precision_hint=" << resolved.precision_hint << " threads=" << settings.threads
       << " iterations=" << settings.iterations << " warmup=" << settings.warmup << '\n';
  out << line.str();
}

void printWorker(std::ostream& out, const std::string& name, long templateSize, long searchSize) {
  std::ostringstream line;
  line << "[ketro_soak] worker=" << name << " template=" << templateSize << " search=" << searchSize
       << '\n';
  out << line.str();
}

void printResult(std::ostream& out, const std::string& name, double avgMs, double maxMs,
                 double lastMs, float checksum) {
  std::ostringstream line;
  line << std::fixed << std::setprecision(3) << "[ketro_soak] result worker=" << name
       << " avg_ms=" << avgMs << " max_ms=" << maxMs << " last_ms=" << lastMs
       << " checksum=" << static_cast<double>(checksum) << '\n';
  out << line.str();
}

void printSummary(std::ostream& out, double totalMs, double avgWorkerMs, double slowestWorkerMs) {
  std::ostringstream line;
  line << std::fixed << std::setprecision(3) << "[ketro_soak] ok total_ms=" << totalMs
       << " avg_worker_ms=" << avgWorkerMs << " slowest_worker_ms=" << slowestWorkerMs << '\n';
  out << line.str();
}

void printError(std::ostream& err, const char* message) {
  err << "[ketro_soak] error: " << message << std::endl;
}

}  // namespace ketro_soak
