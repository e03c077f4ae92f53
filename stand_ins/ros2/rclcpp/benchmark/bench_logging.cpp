// What a log line costs the thread that writes it, in one run over DDS:
//   - a line below the logger's level,
//   - a plain console line (a logger that belongs to no node, so nothing goes to "/rosout"),
//   - a node's line at its level with no "/rosout" subscriber,
//   - a node's line with one "/rosout" subscriber in another process (a copy of this program),
// and the ratios to the console line. Console output goes to /dev/null while measuring, so the
// figures are the library's, not the terminal's. Lines at the level are spaced out (a busy wait
// between them) so that the "/rosout" writer keeps up, as with a node's real logging rate; the
// subscriber process reports how many of its lines arrived.
//
//   rclcpp_logging_bench [lines_per_case] [gap_us]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../test/dds_domain.hpp"
#include "rcl_interfaces/msg/log.hpp"
#include "rclcpp/rclcpp.hpp"

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* kMeasuredPrefix = "measured line";

// The subscriber process: counts the measured lines of node "bench_writer" until it has
// `expected` of them or 30 s pass, then writes the count on stdout.
int run_subscriber(size_t expected) {
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("rosout_listener");
  size_t count = 0;
  auto sub = node->create_subscription<rcl_interfaces::msg::Log>(
      "/rosout", rclcpp::RosoutQoS(), [&](const rcl_interfaces::msg::Log& line) {
        if (line.name == "bench_writer" &&
            line.msg.compare(0, std::strlen(kMeasuredPrefix), kMeasuredPrefix) == 0) {
          ++count;
        }
      });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  const auto deadline = SteadyClock::now() + 30s;
  while (rclcpp::ok() && count < expected && SteadyClock::now() < deadline) {
    executor.spin_once(50ms);
  }
  std::printf("%zu\n", count);
  std::fflush(stdout);
  rclcpp::shutdown();
  return 0;
}

struct Figures {
  double p50_ns;
  double p90_ns;
  double mean_ns;
};

Figures summarise(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) {
    sum += s;
  }
  return {samples[samples.size() / 2], samples[samples.size() * 9 / 10], sum / samples.size()};
}

void spin_wait(std::chrono::microseconds gap) {
  const auto until = SteadyClock::now() + gap;
  while (SteadyClock::now() < until) {}
}

// Each line timed on its own, with `gap` of busy waiting between lines; samples are appended.
template <typename LogFn>
void time_lines(size_t lines, std::chrono::microseconds gap, std::vector<double>& samples,
                LogFn log) {
  for (size_t i = 0; i < lines; ++i) {
    const auto start = SteadyClock::now();
    log(i);
    samples.push_back(std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count());
    spin_wait(gap);
  }
}

// The console line and the node's line alternate in rounds, so that a change of machine load
// touches both; returns {console, node}.
template <typename ConsoleFn, typename NodeFn>
std::pair<Figures, Figures> alternate(size_t rounds, size_t lines_per_round,
                                      std::chrono::microseconds gap, ConsoleFn console_line,
                                      NodeFn node_line) {
  std::vector<double> console_samples;
  std::vector<double> node_samples;
  for (size_t round = 0; round < rounds; ++round) {
    time_lines(lines_per_round, gap, console_samples, console_line);
    time_lines(lines_per_round, gap, node_samples, node_line);
  }
  return {summarise(console_samples), summarise(node_samples)};
}

void print_row(const char* name, const Figures& f, const Figures& console) {
  std::printf("%-50s %8.0f %8.0f %8.0f %8.2fx %8.2fx\n", name, f.p50_ns, f.p90_ns, f.mean_ns,
              f.p50_ns / console.p50_ns, f.mean_ns / console.mean_ns);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--subscriber") {
    return run_subscriber(std::strtoul(argv[2], nullptr, 10));
  }
  const size_t lines = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const auto gap = std::chrono::microseconds(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50);

  payload_test::claim_dds_domain();
  ::unsetenv("RCUTILS_LOGGING_USE_STDOUT");
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("bench_writer");
  const rclcpp::Logger node_logger = node->get_logger();
  const rclcpp::Logger console_logger = rclcpp::get_logger("bench_console");

  const int saved_stderr = ::dup(2);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, 2);

  // Below the level: a tight loop, nothing is formatted or written.
  constexpr size_t kBelowIterations = 5000000;
  const auto below_start = SteadyClock::now();
  for (size_t i = 0; i < kBelowIterations; ++i) {
    RCLCPP_DEBUG(node_logger, "debug line %zu", i);
  }
  const double below_ns =
      std::chrono::duration<double, std::nano>(SteadyClock::now() - below_start).count() /
      kBelowIterations;

  std::vector<double> unused;
  time_lines(2000, gap, unused, [&](size_t i) { RCLCPP_INFO(node_logger, "warm-up %zu", i); });
  time_lines(2000, gap, unused, [&](size_t i) { RCLCPP_INFO(console_logger, "warm-up %zu", i); });
  constexpr size_t kRounds = 4;
  const size_t per_round = std::max<size_t>(lines / kRounds, 1);
  const auto console_line = [&](size_t i) {
    RCLCPP_INFO(console_logger, "console line %zu of a logger of no node", i);
  };
  const auto [console, alone] = alternate(kRounds, per_round, gap, console_line, [&](size_t i) {
    RCLCPP_INFO(node_logger, "unseen line %zu of the node", i);
  });

  // One subscriber in another process.
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 1;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out_pipe[1], 1);
    ::dup2(saved_stderr, 2);
    const std::string count = std::to_string(kRounds * per_round);
    ::execl("/proc/self/exe", argv[0], "--subscriber", count.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  const auto match_deadline = SteadyClock::now() + 20s;
  while (node->count_subscribers("/rosout") == 0 && SteadyClock::now() < match_deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const bool matched = node->count_subscribers("/rosout") > 0;
  std::this_thread::sleep_for(500ms);  // let the subscriber take the history first
  const auto [console_watched, watched] =
      alternate(kRounds, per_round, gap, console_line, [&](size_t i) {
        RCLCPP_INFO(node_logger, "%s %zu of the node, watched", kMeasuredPrefix, i);
      });
  char buffer[64] = {};
  const ssize_t n = ::read(out_pipe[0], buffer, sizeof(buffer) - 1);
  int status = 0;
  ::waitpid(child, &status, 0);

  ::dup2(saved_stderr, 2);
  std::printf(
      "logging cost per line, %zu lines per case, %lld us between lines; ratios to the console\n"
      "line measured in the same rounds (p50 and mean)\n",
      kRounds * per_round, static_cast<long long>(gap.count()));
  std::printf("%-50s %8s %8s %8s %9s %9s\n", "case", "p50 ns", "p90 ns", "mean ns", "p50 x",
              "mean x");
  std::printf("%-50s %26.1f\n", "below the level (tight loop), mean", below_ns);
  print_row("console line alone", console, console);
  print_row("node line, no /rosout subscriber", alone, console);
  print_row("console line alone, subscriber process running", console_watched, console_watched);
  print_row("node line, one subscriber in another process", watched, console_watched);
  const size_t received = n > 0 ? std::strtoul(buffer, nullptr, 10) : 0;
  std::printf("subscriber %s, received %zu of %zu watched lines\n",
              matched ? "matched" : "NOT matched", received, kRounds * per_round);
  rclcpp::shutdown();
  return 0;
}
