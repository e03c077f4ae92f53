// The whole deployment on this machine, measured: CPU share and resident memory of every
// process of the launch at rest and under one RTSP client and one MAVLink peer, after 1 and N
// minutes (memory growth between the two), and the camera-to-client latency of camera 0's
// simulated scene at 1920x1080, 30 fps: from the picture's UTC time stamp (the KLV packet of the
// picture, "UNIX_TIMESTAMP") to the moment the client has decoded the picture.
//
//   whole_system_bench.sh [minutes]     (default 10; runs this program in a network namespace)
//
// Prints figures and the ratios to the targets; exits 0 unless the deployment could not run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SwJsonDocument.h"
#include "dds_domain.hpp"
#include "mavlink/mavlink.h"
#include "tagweave/KlvDecoder.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool tcpPortOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int64_t wallMicros() {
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

ProcSample sample(pid_t pid) {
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
  s.rssKiB = std::stoull(f[21]) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;  // field 24
  s.ok = true;
  return s;
}

// The processes of both launch files, from the launchers' "started with pid" lines.
std::map<std::string, pid_t> launchedProcesses(const std::string& log) {
  std::map<std::string, pid_t> out;
  const std::regex line(R"(process '([^']+)' started with pid (\d+))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    out[(*it)[1]] = static_cast<pid_t>(std::stol((*it)[2]));
  }
  return out;
}

// Resident memory of one process split as the kernel counts it: anonymous (heap, allocator
// arenas, stacks), file mappings (libraries) and shared memory (picture surfaces), in KiB.
struct ResidentSplit {
  uint64_t anonKiB = 0, fileKiB = 0, shmemKiB = 0;
};

ResidentSplit residentSplit(pid_t pid) {
  ResidentSplit r;
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string key;
  uint64_t value = 0;
  while (status >> key) {
    if (key == "RssAnon:" && status >> value) r.anonKiB = value;
    else if (key == "RssFile:" && status >> value) r.fileKiB = value;
    else if (key == "RssShmem:" && status >> value) r.shmemKiB = value;
  }
  return r;
}

struct Window {
  std::map<std::string, ProcSample> start;
  Clock::time_point at;
};

Window openWindow(const std::map<std::string, pid_t>& processes) {
  Window w;
  w.at = Clock::now();
  for (const auto& [name, pid] : processes) w.start[name] = sample(pid);
  return w;
}

// CPU share (percent of one core) over the window and RSS now, one line per process.
std::map<std::string, uint64_t> closeWindow(const Window& w, const std::map<std::string, pid_t>& processes,
                                            const char* title) {
  const double seconds = std::chrono::duration<double>(Clock::now() - w.at).count();
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::map<std::string, uint64_t> rss;
  std::printf("%s (%.0f s window)\n", title, seconds);
  std::printf("  %-18s %10s %12s\n", "process", "CPU %", "RSS MiB");
  double totalCpu = 0;
  uint64_t totalRss = 0;
  for (const auto& [name, pid] : processes) {
    const ProcSample now = sample(pid);
    const auto before = w.start.find(name);
    if (!now.ok || before == w.start.end() || !before->second.ok) {
      std::printf("  %-18s %10s %12s\n", name.c_str(), "gone", "-");
      continue;
    }
    const double cpu = 100.0 * static_cast<double>(now.ticks - before->second.ticks) / hz / seconds;
    std::printf("  %-18s %10.1f %12.1f\n", name.c_str(), cpu, now.rssKiB / 1024.0);
    totalCpu += cpu;
    totalRss += now.rssKiB;
    rss[name] = now.rssKiB;
  }
  std::printf("  %-18s %10.1f %12.1f\n", "all", totalCpu, totalRss / 1024.0);
  std::fflush(stdout);
  return rss;
}

// ---------------------------------------------------------------------------------------------
// The RTSP client: decodes camera 0's video and reads its KLV; the latency of each decoded
// picture whose KLV packet (same presentation time) carries its UTC time stamp. Presentation
// times follow the RTP time stamps (buffer-mode none), lined up across streams by the sender
// reports, so a picture and its KLV packet meet exactly rather than as their arrivals jitter.
class LatencyClient {
 public:
  explicit LatencyClient(const std::string& url) {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(
        ("rtspsrc name=src location=" + url + " protocols=tcp latency=0 buffer-mode=none "
         "src. ! application/x-rtp,media=video ! rtph264depay ! h264parse ! avdec_h264 ! "
         "appsink name=video sync=false max-buffers=8 "
         "src. ! application/x-rtp,media=application ! rtpklvdepay ! "
         "appsink name=klv sync=false max-buffers=64").c_str(),
        &error);
    if (error != nullptr) {
      std::fprintf(stderr, "bench: %s\n", error->message);
      g_error_free(error);
      pipeline_ = nullptr;
      return;
    }
    video_ = gst_bin_get_by_name(GST_BIN(pipeline_), "video");
    klv_ = gst_bin_get_by_name(GST_BIN(pipeline_), "klv");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    running_ = true;
    videoThread_ = std::thread([this] { pullVideo(); });
    klvThread_ = std::thread([this] { pullKlv(); });
  }
  ~LatencyClient() {
    running_ = false;
    if (videoThread_.joinable()) videoThread_.join();
    if (klvThread_.joinable()) klvThread_.join();
    if (pipeline_ != nullptr) {
      // The sinks go first: stopping the whole pipeline pauses them before the RTSP source, and a
      // decoder then waiting for a paused sink's preroll holds the stream lock the source needs
      // to pause (the benchmark hung there once).
      gst_element_set_state(video_, GST_STATE_NULL);
      gst_element_set_state(klv_, GST_STATE_NULL);
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(video_);
      gst_object_unref(klv_);
      gst_object_unref(pipeline_);
    }
  }

  struct Figures {
    uint64_t decoded = 0;
    uint64_t klvPackets = 0;
    uint64_t klvFillers = 0;
    std::vector<double> latenciesMs;     // picture time stamp to decoded picture
    std::vector<double> klvLatenciesMs;  // picture time stamp to its KLV packet at the client
  };
  Figures take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Figures f = figures_;
    figures_.latenciesMs.clear();
    figures_.klvLatenciesMs.clear();
    return f;
  }

 private:
  void pullVideo() {
    while (running_) {
      GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(video_), 100 * GST_MSECOND);
      if (s == nullptr) continue;
      const int64_t now = wallMicros();
      const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(s));
      gst_sample_unref(s);
      std::lock_guard<std::mutex> lock(mutex_);
      ++figures_.decoded;
      pendingVideo_.push_back({pts, now});
      match();
    }
  }
  void pullKlv() {
    const KlvDecoder decoder;
    while (running_) {
      GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(klv_), 100 * GST_MSECOND);
      if (s == nullptr) continue;
      const int64_t now = wallMicros();
      GstBuffer* buffer = gst_sample_get_buffer(s);
      const GstClockTime pts = GST_BUFFER_PTS(buffer);
      GstMapInfo map;
      int64_t stamp = -1;
      bool filler = false;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const std::vector<uint8_t> bytes(map.data, map.data + map.size);
        const auto members = decoder.decode(bytes);
        const auto it = members.find("UNIX_TIMESTAMP");
        if (it != members.end() && it->second.isNumber()) stamp = it->second.toInteger();
        // The server's filler (a picture whose packet never came) is stamped when it is sent.
        filler = !members.empty() && members.count("IMAGE_SOURCE_SENSOR") == 0;
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(s);
      std::lock_guard<std::mutex> lock(mutex_);
      ++figures_.klvPackets;
      if (filler) ++figures_.klvFillers;
      if (stamp > 0 && !filler) {
        figures_.klvLatenciesMs.push_back((now - stamp) / 1000.0);
        stamps_[pts] = stamp;
        while (stamps_.size() > 300) stamps_.erase(stamps_.begin());
        match();
      }
    }
  }
  // Pairs decoded pictures with the time stamp of the KLV packet of the same presentation time
  // (within 2 ms); a picture whose packet is not there after 300 others is dropped.
  void match() {
    while (!pendingVideo_.empty()) {
      const auto [pts, decodedAt] = pendingVideo_.front();
      auto it = stamps_.lower_bound(pts > 2'000'000 ? pts - 2'000'000 : 0);
      if (it != stamps_.end() && it->first <= pts + 2'000'000) {
        figures_.latenciesMs.push_back((decodedAt - it->second) / 1000.0);
        pendingVideo_.pop_front();
      } else if (pendingVideo_.size() > 300 ||
                 (!stamps_.empty() && stamps_.rbegin()->first > pts + 500'000'000)) {
        pendingVideo_.pop_front();
      } else {
        break;
      }
    }
  }

  GstElement* pipeline_ = nullptr;
  GstElement* video_ = nullptr;
  GstElement* klv_ = nullptr;
  std::atomic<bool> running_{false};
  std::thread videoThread_, klvThread_;
  std::mutex mutex_;
  Figures figures_;
  std::deque<std::pair<GstClockTime, int64_t>> pendingVideo_;
  std::map<GstClockTime, int64_t> stamps_;
};

// A MAVLink peer: heartbeats at 1 Hz to the payload's link, and every frame the payload sends
// read and counted.
class MavlinkPeer {
 public:
  MavlinkPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(14550);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  ~MavlinkPeer() {
    running_ = false;
    thread_.join();
    ::close(fd_);
  }
  uint64_t frames() const { return frames_; }

 private:
  void run() {
    sockaddr_in payload{};
    payload.sin_family = AF_INET;
    payload.sin_port = htons(14555);
    payload.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    mavlink_channel_t channel{};
    uint8_t sequence = 0;
    auto nextBeat = Clock::now();
    uint8_t buffer[2048];
    while (running_) {
      if (Clock::now() >= nextBeat) {
        mavlink_heartbeat_t hb{};
        hb.type = 6;  // a ground station
        hb.autopilot = 8;  // no autopilot
        mavlink_message_t msg{};
        mavlink_msg_heartbeat_encode(255, 190, sequence++, &msg, &hb);
        uint8_t out[MAVLINK_MAX_PACKET_LEN];
        const uint16_t len = mavlink_msg_to_send_buffer(out, &msg);
        ::sendto(fd_, out, len, 0, reinterpret_cast<sockaddr*>(&payload), sizeof payload);
        nextBeat += 1s;
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      for (ssize_t i = 0; i < n; ++i) {
        mavlink_message_t msg{};
        if (mavlink_parse_char(&channel, buffer[i], &msg, nullptr) == MAVLINK_FRAMING_OK) ++frames_;
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> frames_{0};
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  payload_test::claim_dds_domain();
  gst_init(nullptr, nullptr);

  char tmpl[] = "/tmp/whole_system_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path deploy = dir / "deploy";
  fs::copy(env("WHOLE_SYSTEM_DEPLOY"), deploy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove(deploy / "models");
  fs::remove_all(deploy / "secrets");
  // Camera 0 at 1920x1080, 30 fps.
  fs::create_directories(deploy / "systemConfig/user");
  std::ofstream(deploy / "systemConfig/user/lumaTide_GimbalSimu.json")
      << "{\"camera0.width\": 1920, \"camera0.height\": 1080, \"camera0.fps\": 30}\n";
  const fs::path log = dir / "deployment.log";

  const pid_t launcher = ::fork();
  if (launcher == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const std::string script = (deploy / "run.sh").string();
    ::execlp("bash", "bash", script.c_str(), "launch/services.yaml", nullptr);
    ::_exit(127);
  }
  const auto stop = [&] {
    ::kill(launcher, SIGINT);
    int status = 0;
    for (int i = 0; i < 250 && ::waitpid(launcher, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    ::kill(-launcher, SIGKILL);
    ::waitpid(launcher, &status, 0);
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  };

  std::printf("whole-system benchmark: %d min, load average at start: %s", minutes,
              readFile("/proc/loadavg").c_str());
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = tcpPortOpen(5004) && tcpPortOpen(5006) && tcpPortOpen(8080);
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    std::fprintf(stderr, "bench: the deployment did not come up; log in %s\n", log.c_str());
    stop();
    return 1;
  }
  std::this_thread::sleep_for(10s);  // the simulator takes over, the algorithms start
  const auto processes = launchedProcesses(readFile(log));

  Window rest = openWindow(processes);
  std::this_thread::sleep_for(20s);
  closeWindow(rest, processes, "at rest");

  const auto loadStart = Clock::now();
  MavlinkPeer peer;
  LatencyClient client("rtsp://127.0.0.1:5004/video");
  std::vector<double> latencies, klvLatencies;
  uint64_t decoded = 0, klvPackets = 0, klvFillers = 0;
  const auto collect = [&] {
    auto f = client.take();
    klvPackets = f.klvPackets;
    klvFillers = f.klvFillers;
    latencies.insert(latencies.end(), f.latenciesMs.begin(), f.latenciesMs.end());
    klvLatencies.insert(klvLatencies.end(), f.klvLatenciesMs.begin(), f.klvLatenciesMs.end());
    decoded = f.decoded;
  };
  std::map<std::string, uint64_t> rssAt1, rssAtN;
  Window w = openWindow(processes);
  while (Clock::now() - loadStart < 1min) {
    std::this_thread::sleep_for(1s);
    collect();
  }
  rssAt1 = closeWindow(w, processes, "under one RTSP client and one MAVLink peer, minute 1");
  // The curve tells warm-up (pools and caches filling to their bound) from steady growth.
  std::map<std::string, std::vector<ResidentSplit>> byMinute;
  int recordedMinutes = 0;
  const auto recordMinute = [&] {
    for (const auto& [name, pid] : processes) byMinute[name].push_back(residentSplit(pid));
    ++recordedMinutes;
  };
  recordMinute();
  if (minutes > 1) {
    w = openWindow(processes);
    while (Clock::now() - loadStart < std::chrono::minutes(minutes)) {
      std::this_thread::sleep_for(1s);
      collect();
      if (Clock::now() - loadStart >= std::chrono::minutes(recordedMinutes + 1)) {
        recordMinute();
      }
    }
    rssAtN = closeWindow(w, processes, ("under one RTSP client and one MAVLink peer, minutes 2 to " +
                                        std::to_string(minutes)).c_str());
    std::printf("resident memory growth from minute 1 to minute %d (target at most 5 %%):\n", minutes);
    for (const auto& [name, at1] : rssAt1) {
      const auto n = rssAtN.find(name);
      if (n == rssAtN.end() || at1 == 0) continue;
      const double growth = 100.0 * (static_cast<double>(n->second) - static_cast<double>(at1)) / at1;
      std::printf("  %-18s %+7.2f %%  (ratio to target %.2f)\n", name.c_str(), growth, growth / 5.0);
    }
    std::printf("resident memory by minute under load, MiB (anonymous + file + shared memory):\n");
    for (const auto& [name, splits] : byMinute) {
      std::printf("  %-18s", name.c_str());
      for (size_t m = 0; m < splits.size(); ++m) {
        const ResidentSplit& r = splits[m];
        std::printf(" %zu: %.0f+%.0f+%.0f", m + 1, r.anonKiB / 1024.0, r.fileKiB / 1024.0,
                    r.shmemKiB / 1024.0);
      }
      std::printf("\n");
    }
  }
  collect();
  const double seconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
  std::printf("RTSP client: %llu pictures decoded in %.0f s (%.1f fps), %llu MAVLink frames received\n",
              static_cast<unsigned long long>(decoded), seconds, decoded / seconds,
              static_cast<unsigned long long>(peer.frames()));
  const double p50 = percentile(latencies, 50), p95 = percentile(latencies, 95);
  std::printf("camera-to-client latency, 1920x1080 at 30 fps, software encoder, %zu pictures: "
              "p50 %.1f ms (target 50, ratio %.2f), p95 %.1f ms (target 80, ratio %.2f), max %.1f ms\n",
              latencies.size(), p50, p50 / 50.0, p95, p95 / 80.0, percentile(latencies, 100));
  // The pairing trusts that a picture and its KLV packet carry the same presentation time.
  std::printf("  (pictures paired with a KLV packet of the same presentation time: %zu of %llu; a low "
              "share means the two streams' time lines are offset and the pairing, so the figure, "
              "is off by whole frames)\n",
              latencies.size(), static_cast<unsigned long long>(decoded));
  std::printf("the same time stamp to the picture's KLV packet at the client, %zu packets: p50 %.1f ms, "
              "p95 %.1f ms (the server and the network without the video encoder and decoder)\n",
              klvLatencies.size(), percentile(klvLatencies, 50), percentile(klvLatencies, 95));
  std::printf("  (KLV packets received %llu, of which the server's fillers, left out above: %llu)\n",
              static_cast<unsigned long long>(klvPackets),
              static_cast<unsigned long long>(klvFillers));
  std::printf("load average at the end: %s", readFile("/proc/loadavg").c_str());
  stop();
  fs::remove_all(dir);
  return 0;
}
