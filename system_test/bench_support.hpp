// What the whole-system benchmarks share: the deployment's processes and their CPU, a MAVLink
// peer that pans the gimbal, programs of the deployment run to their end, CPU sets and threads.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ground_station.hpp"

namespace system_test::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

inline bool tcpPortOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// CPU ticks (user + system) and resident set of one process.
struct ProcSample {
  bool ok = false;
  uint64_t ticks = 0;
  uint64_t rssKiB = 0;
};

inline ProcSample sample(pid_t pid) {
  ProcSample s;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  std::string x;
  while (fields >> x) f.push_back(x);
  if (f.size() < 22) return s;
  s.ticks = std::stoull(f[11]) + std::stoull(f[12]);  // utime, stime (fields 14, 15)
  s.rssKiB =
      std::stoull(f[21]) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;  // field 24
  s.ok = true;
  return s;
}

// The processes of both launch files, from the launchers' "started with pid" lines.
inline std::map<std::string, pid_t> launchedProcesses(const std::string& log) {
  std::map<std::string, pid_t> out;
  const std::regex line(R"(process '([^']+)' started with pid (\d+))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    out[(*it)[1]] = static_cast<pid_t>(std::stol((*it)[2]));
  }
  return out;
}

// Resident memory of one process split as the kernel counts it: anonymous (heap, allocator

// A MAVLink peer: heartbeats at 1 Hz to the payload's link, and every frame the payload sends
// read and counted.
class MavlinkPeer {
 public:
  MavlinkPeer() : station_(100ms) {
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  ~MavlinkPeer() {
    running_ = false;
    thread_.join();
  }
  uint64_t frames() const { return frames_; }
  // Takes control of the gimbal and pans it back and forth at 10 deg/s (six seconds each way),
  // so that the simulator renders every picture afresh; false: stops it.
  void pan(bool on) { panning_ = on; }

 private:
  static constexpr uint8_t kGimbalManager = 171;

  void run() {
    auto nextBeat = Clock::now();
    while (running_) {
      if (Clock::now() >= nextBeat) {
        station_.heartbeat();
        nextBeat += 1s;
        // The rate command holds for a second on the manager's side: sent again with each beat.
        if (panning_) {
          station_.commandLong(kGimbalManager, system_test::kCmdGimbalManagerConfigure,
                               {-2, -2, -1, -1, 0, 0, 0});
          const float rate = (beats_++ / 6) % 2 == 0 ? 10.0F : -10.0F;
          station_.commandLong(kGimbalManager, system_test::kCmdGimbalManagerPitchYaw,
                               {NAN, NAN, 0, rate, 0, 0, 0});
        } else if (beats_ != 0) {
          beats_ = 0;
          station_.commandLong(kGimbalManager, system_test::kCmdGimbalManagerPitchYaw,
                               {0, 0, NAN, NAN, 0, 0, 0});
        }
      }
      // One receive slice: every frame read is counted, none is taken.
      station_.receive(
          [this](const mavlink_message_t&) {
            ++frames_;
            return false;
          },
          1ms);
    }
  }
  system_test::GroundStation station_;
  std::atomic<bool> running_{false};
  std::atomic<bool> panning_{false};
  int beats_ = 0;
  std::atomic<uint64_t> frames_{0};
  std::thread thread_;
};

// Runs a program of the deployment to its end (at most `limit`); its exit code or -1.
inline int runProgram(const std::vector<std::string>& args, std::chrono::seconds limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// The payload's software encoder runs x264 with at most four slice threads (fewer on fewer
// cores); the peer's encoder gets the same count.
inline int peerEncoderThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 4;
  return std::clamp(CPU_COUNT(&set), 1, 4);
}

// "13", "12-14", "8,13-14" as a CPU set; empty when the text is not one.
inline std::optional<cpu_set_t> parseCpuList(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(text);
  std::string item;
  bool any = false;
  while (std::getline(in, item, ',')) {
    const size_t dash = item.find('-');
    char* end = nullptr;
    const long first = std::strtol(item.c_str(), &end, 10);
    long last = first;
    if (end == item.c_str()) return std::nullopt;
    if (dash != std::string::npos) {
      const char* tail = item.c_str() + dash + 1;
      last = std::strtol(tail, &end, 10);
      if (end == tail) return std::nullopt;
    }
    if (*end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
    for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), &set);
    any = true;
  }
  if (!any) return std::nullopt;
  return set;
}

// Pins every thread of `pid` whose name starts with `prefix` (every thread: ""); how many.
inline int pinThreads(pid_t pid, const std::string& prefix, const cpu_set_t& cpus) {
  int pinned = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = readFile(entry.path() / "comm");
    if (name.rfind(prefix, 0) != 0) continue;
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (::sched_setaffinity(tid, sizeof cpus, &cpus) == 0) ++pinned;
  }
  return pinned;
}

// CPU ticks of every thread of one process, summed by thread name.
inline std::map<std::string, uint64_t> threadTicks(pid_t pid) {
  std::map<std::string, uint64_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = readFile(entry.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string x;
    while (fields >> x) f.push_back(x);
    if (f.size() < 13) continue;
    out[stat.substr(open + 1, close - open - 1)] += std::stoull(f[11]) + std::stoull(f[12]);
  }
  return out;
}

// The busiest thread names of a process between two samples, in % of one core.
inline void printThreads(const char* title, const std::map<std::string, uint64_t>& before,
                         const std::map<std::string, uint64_t>& after, double seconds) {
  std::vector<std::pair<double, std::string>> rows;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& [name, ticks] : after) {
    const auto b = before.find(name);
    const uint64_t spent = ticks - (b != before.end() && b->second <= ticks ? b->second : 0);
    rows.push_back({100.0 * static_cast<double>(spent) / hz / seconds, name});
  }
  std::sort(rows.rbegin(), rows.rend());
  std::printf("%s, %% of a core by thread:", title);
  for (size_t i = 0; i < rows.size() && i < 10; ++i)
    std::printf(" %s %.1f,", rows[i].second.c_str(), rows[i].first);
  std::printf("\n");
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

}  // namespace system_test::bench
