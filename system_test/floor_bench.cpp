// The deployment against its floor, interleaved on the same cores: a plain GStreamer pipeline
// with camera 0's encoder settings (x264 zerolatency/ultrafast, the payload's thread count,
// 4000 kbit/s, key frames every 15), fed by the same camera stand-in's renderer, run after and
// before the deployment in turn (run 1 the deployment first, run 2 the floor first, ...), both
// pinned to the same CPUs, under whatever load the machine carries (printed beside each figure).
//
// Each picture's due time is written into its pixels (gimbal_simu/pixel_time_code.hpp: the
// simulator's camera0.time_code, and the floor's source writes the same code) and read back by
// one client after decoding: the latency of the pixels, p50 and p95, and the decoded rate.
//
// The source costs the same on both sides: the floor renders camera 0's panorama with the
// simulator's own renderer at 1920x1080, 30 fps, panning at 10 deg/s back and forth as the
// MAVLink peer pans the deployment's gimbal. CPU is compared without the source on either side:
// the payload chain is every process of the deployment but the simulator's picture threads
// (sim/*), the floor is its process but its rendering threads (floor/*).
//
// Cases (camera 0 at 1920x1080, 30 fps):
//  - "1 viewer, panning": one RTSP client, the gimbal panning;
//  - "following a target": the white truck designated on camera 0 (CSRT) and followed (follow-me);
//    the floor is the same as for the first case;
//  - "3 viewers + recordings": three RTSP clients, recordings on both cameras, the gimbal panning;
//    the floor tees its camera 0 into a recording (x264 at the recorder's 8000 kbit/s into
//    MPEG-TS segments) and renders and records camera 1 (infrared, 1280x720) the same way.
//
//   floor_bench.sh [--runs N] [--seconds S] [--cpus LIST] [--client-cpus LIST] [--perf DIR]
//
// --cpus (default: the first four CPUs this program may use) carry the deployment and the floor;
// --client-cpus (default: the next two) the clients. --perf DIR records `perf record -g` of the
// video container during the first run's panning window (DIR/video.data).
//
// Prints each run's figures, then the table: medians over the runs, the ratios deployment / floor
// (medians of each run's ratio to the floor run beside it). Exits 1 when the deployment or the
// floor could not run, 2 when an aim is missed (each named at the end): the payload chain's CPU
// at most 1.3 times the floor's, 30 fps whenever the floor holds them (29.5 and more), latency
// p50 at most 1.2 and p95 at most 1.5 times the floor's.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <cinttypes>
#include <csignal>
#include <cstring>
#include <mutex>

#include "bench_support.hpp"
#include "gimbal_simu/default_world.hpp"
#include "gimbal_simu/pixel_time_code.hpp"
#include "media_backend/StillImageFrameSource.hpp"
#include "pulled_pipeline.hpp"
#include "vision/PanoramaRenderer.hpp"
#include "vision/VisionPicture.hpp"

namespace {

using namespace system_test::bench;

constexpr int kFloorPort = 8554;
constexpr double kPanRateDegS = 10.0;  // as MavlinkPeer pans, six seconds each way
constexpr double kDayHfovDeg = 68.8;   // the day lens at its widest, the deployment at rest
constexpr double kInfraredHfovDeg = 103.1;

// ---------------------------------------------------------------------------------------------
// The floor: its own process (this program, --serve-floor), pinned as the deployment is.

// The pan of the floor's view: 0 to 60 degrees and back at 10 deg/s.
double floorPanRad(double seconds) {
  const double period = 2 * 60.0 / kPanRateDegS;
  const double phase = std::fmod(seconds, period);
  const double deg = phase < period / 2 ? phase * kPanRateDegS : (period - phase) * kPanRateDegS;
  return deg * M_PI / 180.0;
}

// The software encoder's settings as the floor's pipelines write them.
std::string x264(int kbps, int keyInt) {
  return "x264enc tune=zerolatency speed-preset=ultrafast bframes=0 byte-stream=true aud=true "
         "threads=" +
         std::to_string(peerEncoderThreads()) + " key-int-max=" + std::to_string(keyInt) +
         " bitrate=" + std::to_string(kbps);
}

std::string rawCaps(int w, int h) {
  return "video/x-raw,format=NV12,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
         ",framerate=30/1";
}

// A recording as the recorder writes one: leaky one-picture queue, encoder, MPEG-TS segments.
GstElement* recording(const std::string& name, int w, int h, const fs::path& dir) {
  const std::string launch =
      "appsrc name=src is-live=true format=time do-timestamp=true block=false caps=" +
      rawCaps(w, h) + " ! queue max-size-buffers=1 leaky=downstream ! " + x264(8000, 15) +
      " ! h264parse config-interval=0 ! video/x-h264,alignment=au ! queue ! splitmuxsink "
      "muxer-factory=mpegtsmux max-size-time=60000000000 location=" +
      (dir / (name + "_%05d.ts")).string();
  GError* error = nullptr;
  GstElement* p = gst_parse_launch(launch.c_str(), &error);
  if (error != nullptr) {
    std::fprintf(stderr, "floor: %s\n", error->message);
    g_error_free(error);
    return nullptr;
  }
  gst_element_set_state(p, GST_STATE_PLAYING);
  return p;
}

class FloorServer {
 public:
  FloorServer(int port, bool recordings, const fs::path& assets, const fs::path& media)
      : recordings_(recordings) {
    std::string error;
    media_backend::StillImageFrameSource still;
    const auto day = still.load({(assets / gimbal_simu::default_world::kDayFile).string()}, error);
    if (!day || !dayRenderer_.load("day", day, error)) {
      std::fprintf(stderr, "floor: the day panorama: %s\n", error.c_str());
      return;
    }
    if (recordings_) {
      const auto ir =
          still.load({(assets / gimbal_simu::default_world::kInfraredFile).string()}, error);
      if (!ir || !irRenderer_.load("ir", ir, error)) {
        std::fprintf(stderr, "floor: the infrared panorama: %s\n", error.c_str());
        return;
      }
      fs::create_directories(media);
      record0_ = recording("camera0", 1920, 1080, media);
      record1_ = recording("camera1", 1280, 720, media);
      if (record0_ == nullptr || record1_ == nullptr) return;
    }
    server_ = gst_rtsp_server_new();
    gst_rtsp_server_set_service(server_, std::to_string(port).c_str());
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    const std::string launch =
        "( appsrc name=picture is-live=true format=time do-timestamp=true "
        "block=false caps=" +
        rawCaps(1920, 1080) + " ! " + x264(4000, 15) +
        " ! h264parse config-interval=1 ! rtph264pay name=pay0 pt=96 )";
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    g_signal_connect(factory, "media-configure", G_CALLBACK(&FloorServer::onMediaConfigure), this);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
    gst_rtsp_mount_points_add_factory(mounts, "/floor", factory);
    g_object_unref(mounts);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    if (gst_rtsp_server_attach(server_, context_) == 0) return;
    loopThread_ = std::thread([this] { g_main_loop_run(loop_); });
    running_ = true;
    cameras_.emplace_back([this] { camera0(); });
    if (recordings_) cameras_.emplace_back([this] { camera1(); });
    std::printf("floor: %s\n", launch.c_str());
    std::fflush(stdout);
  }
  ~FloorServer() {
    running_ = false;
    for (std::thread& t : cameras_) t.join();
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    if (loopThread_.joinable()) loopThread_.join();
    for (GstElement* p : {record0_, record1_}) {
      if (p == nullptr) continue;
      gst_element_set_state(p, GST_STATE_NULL);
      gst_object_unref(p);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (appsrc_ != nullptr) gst_object_unref(appsrc_);
  }
  bool running() const { return running_; }

 private:
  static void onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
    auto* self = static_cast<FloorServer*>(data);
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "picture");
    gst_object_unref(bin);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->appsrc_ != nullptr) gst_object_unref(self->appsrc_);
    self->appsrc_ = src;
  }

  // Renders `view` into a new buffer with the due time's code; null on failure.
  static GstBuffer* render(vision::PanoramaRenderer& renderer, int w, int h,
                           const vision::PanoramaView& view, int64_t dueWallUs) {
    std::string error;
    const auto picture =
        renderer.render(static_cast<uint32_t>(w), static_cast<uint32_t>(h), view, error);
    if (!picture) return nullptr;
    GstBuffer* buffer =
        gst_buffer_new_allocate(nullptr, static_cast<size_t>(w) * h * 3 / 2, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    picture->copyToNv12Host(map.data, static_cast<uint64_t>(w));
    gimbal_simu::writeTimeCode(map.data, w, w, h, static_cast<uint32_t>(dueWallUs));
    gst_buffer_unmap(buffer, &map);
    return buffer;
  }

  // Paces at 30 fps as the simulator does: a frame that comes late is not made up for.
  template <typename Frame>
  void paced(const char* name, Frame frame) {
    pthread_setname_np(pthread_self(), name);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / 30);
    const auto start = Clock::now();
    auto next = start;
    while (running_) {
      frame(std::chrono::duration<double>(Clock::now() - start).count());
      next += period;
      const auto now = Clock::now();
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
    }
  }

  void camera0() {
    uint32_t index = 0;
    paced("floor/camera0", [&](double t) {
      const int64_t due = wallMicros();
      vision::PanoramaView view;
      view.panRad = floorPanRad(t);
      view.hfovDeg = kDayHfovDeg;
      view.frameIndex = index++;
      GstBuffer* buffer = render(dayRenderer_, 1920, 1080, view, due);
      if (buffer == nullptr) return;
      if (record0_ != nullptr) push(record0_, gst_buffer_ref(buffer));
      std::lock_guard<std::mutex> lock(mutex_);
      if (appsrc_ != nullptr) {
        gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
      } else {
        gst_buffer_unref(buffer);
      }
    });
  }

  void camera1() {
    uint32_t index = 0;
    paced("floor/camera1", [&](double t) {
      vision::PanoramaView view;
      view.panRad = floorPanRad(t);
      view.hfovDeg = kInfraredHfovDeg;
      view.infrared = 1;
      view.frameIndex = index++;
      GstBuffer* buffer = render(irRenderer_, 1280, 720, view, wallMicros());
      if (buffer != nullptr) push(record1_, buffer);
    });
  }

  static void push(GstElement* pipeline, GstBuffer* buffer) {
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    gst_object_unref(src);
  }

  bool recordings_ = false;
  vision::PanoramaRenderer dayRenderer_, irRenderer_;
  GstElement* record0_ = nullptr;
  GstElement* record1_ = nullptr;
  GstRTSPServer* server_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread loopThread_;
  std::mutex mutex_;
  GstElement* appsrc_ = nullptr;
  std::atomic<bool> running_{false};
  std::vector<std::thread> cameras_;
};

// The floor process: serves until SIGTERM.
int serveFloor(bool recordings, const fs::path& assets, const fs::path& media) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread: sigwait takes them
  gst_init(nullptr, nullptr);
  FloorServer server(kFloorPort, recordings, assets, media);
  if (!server.running()) return 1;
  int signal = 0;
  sigwait(&set, &signal);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The clients, on their own CPUs in this process.

// Decodes a stream and reads each picture's time code: latency and rate.
class TimeCodeClient {
 public:
  explicit TimeCodeClient(const std::string& url) {
    pipeline_ = std::make_unique<system_test::PulledPipeline>(
        "rtspsrc name=src location=" + url +
            " protocols=tcp latency=0 buffer-mode=none "
            "capsfilter name=branch_video caps=application/x-rtp,media=video ! rtph264depay ! "
            "h264parse ! avdec_h264 ! appsink name=video sync=false max-buffers=8",
        std::vector<std::pair<std::string, system_test::PulledPipeline::Handler>>{
            {"video", [this](GstSample* s) { onPicture(s); }}});
  }
  struct Window {
    uint64_t decoded = 0, unread = 0;
    std::vector<double> latenciesMs;
  };
  // What came since the last call.
  Window take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(window_, {});
  }
  uint64_t decoded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_.decoded;
  }

 private:
  void onPicture(GstSample* s) {
    const auto now = static_cast<uint32_t>(wallMicros());
    GstVideoInfo vi;
    GstVideoFrame frame;
    std::optional<uint32_t> code;
    if (gst_video_info_from_caps(&vi, gst_sample_get_caps(s)) &&
        gst_video_frame_map(&frame, &vi, gst_sample_get_buffer(s), GST_MAP_READ)) {
      code = gimbal_simu::readTimeCode(
          static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
          GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), GST_VIDEO_FRAME_WIDTH(&frame),
          GST_VIDEO_FRAME_HEIGHT(&frame));
      gst_video_frame_unmap(&frame);
    }
    // Modulo 2^32 us: a code misread in a high bit gives a latency of minutes; one from a
    // picture older than 10 s is no latency of this stream either.
    const uint32_t age = code ? now - *code : UINT32_MAX;
    std::lock_guard<std::mutex> lock(mutex_);
    ++window_.decoded;
    if (age > 10'000'000) {
      ++window_.unread;
    } else {
      window_.latenciesMs.push_back(age / 1000.0);
    }
  }
  std::mutex mutex_;
  Window window_;
  std::unique_ptr<system_test::PulledPipeline> pipeline_;  // last: its thread stops first
};

// A viewer that receives the stream and decodes nothing: the server's work for one more viewer.
class PlainViewer {
 public:
  explicit PlainViewer(const std::string& url)
      : pipeline_("rtspsrc name=src location=" + url +
                      " protocols=tcp latency=0 capsfilter name=branch_video "
                      "caps=application/x-rtp,media=video ! rtph264depay ! appsink name=sink "
                      "sync=false max-buffers=8 drop=true",
                  {{"sink", [](GstSample*) {}}}) {}

 private:
  system_test::PulledPipeline pipeline_;
};

// ---------------------------------------------------------------------------------------------
// One window's figures.
struct Figures {
  double fps = NAN, p50 = NAN, p95 = NAN;
  uint64_t pictures = 0, unread = 0;
  double chainCpu = NAN;   // % of a core: the payload chain, or the floor without its source
  double sourceCpu = NAN;  // % of a core: the simulator's picture threads, or the floor's
  double load = NAN;       // the 1-minute load average at the window's end
  std::map<std::string, double> processCpu;  // % of a core, each process (source included)
};

double loadAverage() {
  double one = NAN;
  std::istringstream(readFile("/proc/loadavg")) >> one;
  return one;
}

// CPU ticks of a set of processes, split into the threads whose names start with `source` and
// the rest.
struct Ticks {
  uint64_t all = 0, source = 0;
  std::map<std::string, uint64_t> processes;
};
Ticks ticksOf(const std::map<std::string, pid_t>& processes, const std::string& source) {
  Ticks t;
  for (const auto& [process, pid] : processes) {
    const ProcSample s = sample(pid);
    if (s.ok) {
      t.all += s.ticks;
      t.processes[process] = s.ticks;
    }
    for (const auto& [name, ticks] : threadTicks(pid)) {
      if (name.rfind(source, 0) == 0) t.source += ticks;
    }
  }
  return t;
}

// Measures one window: the clients are up; a warm-up, then `seconds`.
Figures measure(TimeCodeClient& client, const std::map<std::string, pid_t>& processes,
                const std::string& source, int seconds) {
  std::this_thread::sleep_for(5s);
  client.take();
  const Ticks before = ticksOf(processes, source);
  const auto from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const TimeCodeClient::Window w = client.take();
  const Ticks after = ticksOf(processes, source);
  const double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  Figures f;
  f.pictures = w.decoded;
  f.unread = w.unread;
  f.fps = w.decoded / elapsed;
  f.p50 = percentile(w.latenciesMs, 50);
  f.p95 = percentile(w.latenciesMs, 95);
  const double sourceTicks = static_cast<double>(after.source - before.source);
  f.sourceCpu = 100.0 * sourceTicks / hz / elapsed;
  f.chainCpu = 100.0 * (static_cast<double>(after.all - before.all) - sourceTicks) / hz / elapsed;
  f.load = loadAverage();
  for (const auto& [process, ticks] : after.processes) {
    const auto b = before.processes.find(process);
    if (b != before.processes.end()) {
      f.processCpu[process] = 100.0 * static_cast<double>(ticks - b->second) / hz / elapsed;
    }
  }
  return f;
}

void printFigures(const char* who, const char* what, int run, const Figures& f) {
  std::printf("run %d %-10s %-24s %5.1f fps, p50 %6.1f ms, p95 %6.1f ms (%" PRIu64
              " pictures, %" PRIu64
              " unreadable), CPU %5.1f %% (+ source %5.1f %%), %.2f ms a picture; load %.1f\n",
              run, who, what, f.fps, f.p50, f.p95, f.pictures, f.unread, f.chainCpu, f.sourceCpu,
              f.fps > 0 ? f.chainCpu * 10.0 / f.fps : NAN, f.load);
  if (f.processCpu.size() > 1) {
    std::printf("  by process, %% of a core:");
    for (const auto& [process, cpu] : f.processCpu) std::printf(" %s %.1f,", process.c_str(), cpu);
    std::printf("\n");
  }
  std::fflush(stdout);
}

// A process of this program or of the deployment, pinned to `cpus` from its start (as taskset),
// in a process group of its own, its output into `log`.
pid_t spawn(const std::vector<std::string>& args, const cpu_set_t& cpus, const fs::path& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// SIGINT, then the whole group killed after `grace`.
void stopGroup(pid_t pid, std::chrono::seconds grace) {
  ::kill(pid, SIGINT);
  int status = 0;
  const auto end = Clock::now() + grace;
  while (Clock::now() < end && ::waitpid(pid, &status, WNOHANG) == 0)
    std::this_thread::sleep_for(100ms);
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  while (::waitpid(-1, &status, WNOHANG) > 0) {}
}

struct Options {
  int runs = 5;
  int seconds = 30;
  cpu_set_t cpus{}, clientCpus{};
  std::string cpuText, clientText;
  std::string perfDir;
};

std::string cpuListText(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out += (out.empty() ? "" : ",") + std::to_string(c);
  }
  return out;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  cpu_set_t own;
  ::sched_getaffinity(0, sizeof own, &own);
  CPU_ZERO(&o.cpus);
  CPU_ZERO(&o.clientCpus);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < 6; ++c) {
    if (!CPU_ISSET(c, &own)) continue;
    CPU_SET(c, taken < 4 ? &o.cpus : &o.clientCpus);
    ++taken;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--runs" && hasValue) {
      o.runs = std::atoi(argv[++i]);
    } else if (a == "--seconds" && hasValue) {
      o.seconds = std::atoi(argv[++i]);
    } else if ((a == "--cpus" || a == "--client-cpus") && hasValue) {
      const auto set = parseCpuList(argv[++i]);
      if (!set) {
        std::fprintf(stderr, "floor_bench: %s \"%s\" is no CPU list\n", a.c_str(), argv[i]);
        return std::nullopt;
      }
      (a == "--cpus" ? o.cpus : o.clientCpus) = *set;
    } else if (a == "--perf" && hasValue) {
      o.perfDir = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: floor_bench [--runs N] [--seconds S] [--cpus LIST] [--client-cpus "
                   "LIST] [--perf DIR]\n");
      return std::nullopt;
    }
  }
  if (o.runs < 1 || o.seconds < 5 || CPU_COUNT(&o.cpus) == 0 || CPU_COUNT(&o.clientCpus) == 0) {
    std::fprintf(stderr, "floor_bench: at least 1 run of 5 s, and CPUs for both sides\n");
    return std::nullopt;
  }
  o.cpuText = cpuListText(o.cpus);
  o.clientText = cpuListText(o.clientCpus);
  return o;
}

enum Case { kPanning, kFollowing, kRecording, kCases };
const char* const kCaseNames[kCases] = {"1 viewer, panning", "following a target",
                                        "3 viewers + recordings"};

struct RunFigures {
  std::array<Figures, kCases> deployment, floor;
};

class Bench {
 public:
  Bench(const Options& o, const fs::path& dir) : o_(o), dir_(dir) {
    bin_ = env("BUILD_DIR") + "/prefix/bin";
    assets_ = fs::path(env("BUILD_DIR")) / "prefix/share/gimbal_simu/assets";
    deploy_ = dir_ / "deploy";
    fs::copy(env("WHOLE_SYSTEM_DEPLOY"), deploy_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(deploy_ / "models");
    fs::remove_all(deploy_ / "secrets");
    fs::remove(deploy_ / "run.sh.pid");
    fs::create_directories(deploy_ / "systemConfig/user");
    std::ofstream(deploy_ / "systemConfig/user/lumaTide_GimbalSimu.json")
        << "{\"camera0.width\": 1920, \"camera0.height\": 1080, \"camera0.fps\": 30, "
           "\"camera0.time_code\": true}\n";
    // The recordings in this program's folder.
    for (int camera = 0; camera < 2; ++camera) {
      const std::string name = "camera" + std::to_string(camera);
      const fs::path file = deploy_ / "systemConfig/local" / (name + "_Recorder.json");
      std::string text = readFile(file);
      text =
          std::regex_replace(text, std::regex("/var/lib/payload/media"), (dir_ / "media").string());
      std::ofstream(file) << text;
    }
  }

  // The deployment's three cases; false when it did not come up.
  bool deployment(int run, RunFigures& figures) {
    const fs::path log = dir_ / ("deployment" + std::to_string(run) + ".log");
    const pid_t launcher =
        spawn({"bash", (deploy_ / "run.sh").string(), "launch/services.yaml"}, o_.cpus, log);
    bool up = false;
    for (int i = 0; i < 900 && !up; ++i) {
      up = tcpPortOpen(5004) && tcpPortOpen(5006) && tcpPortOpen(8080);
      if (!up) std::this_thread::sleep_for(100ms);
    }
    if (!up) {
      std::fprintf(stderr, "floor_bench: the deployment did not come up; log in %s\n", log.c_str());
      stopGroup(launcher, 25s);
      return false;
    }
    std::this_thread::sleep_for(10s);  // the simulator takes over, the algorithms start
    const auto processes = launchedProcesses(readFile(log));
    const auto videoEntry = processes.find("video");
    const pid_t video = videoEntry != processes.end() ? videoEntry->second : 0;
    MavlinkPeer peer;
    const std::string url = "rtsp://127.0.0.1:5004/video";
    const auto command = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {bin_ + "/ground_command", "--seconds", "1"});
      return runProgram(args, 80s);
    };
    {
      // Following: the white truck (docs/simulator.md, "The default world") where it stands in
      // camera 0's picture with the gimbal at rest, designated and followed.
      TimeCodeClient client(url);
      const int designated =
          command({"0x00", "trackingPosX=0.6184", "trackingPosY=0.8125", "roiWidth=0.06",
                   "roiHeight=0.05", "targetcammask=1", "algorithmName=CSRTTrackingAlgo"});
      const int followed = command({"0x01", "trackingState=true", "camId=0", "trackerId=0"});
      if (designated != 0 || followed != 0) {
        std::printf("run %d: ground_command exit %d (designation), %d (follow-me)\n", run,
                    designated, followed);
      }
      figures.deployment[kFollowing] = measure(client, processes, "sim/", o_.seconds);
      printFigures("deployment", kCaseNames[kFollowing], run, figures.deployment[kFollowing]);
      command({"0x01", "trackingState=false", "camId=0", "trackerId=0"});
      command({"0x00", "trackingPosX=0", "trackingPosY=0", "roiWidth=0", "roiHeight=0",
               "targetcammask=1"});
    }
    peer.pan(true);
    {
      TimeCodeClient client(url);
      pid_t perf = 0;
      if (!o_.perfDir.empty() && run == 1 && video != 0) {
        fs::create_directories(o_.perfDir);
        perf = spawn({"perf", "record", "-g", "-F", "499", "-p", std::to_string(video), "-o",
                      (fs::path(o_.perfDir) / "video.data").string(), "--", "sleep",
                      std::to_string(o_.seconds + 5)},
                     o_.clientCpus, fs::path(o_.perfDir) / "perf.log");
      }
      const auto threadsBefore = threadTicks(video);
      const auto from = Clock::now();
      figures.deployment[kPanning] = measure(client, processes, "sim/", o_.seconds);
      printFigures("deployment", kCaseNames[kPanning], run, figures.deployment[kPanning]);
      printThreads("  the video container (warm-up included)", threadsBefore, threadTicks(video),
                   std::chrono::duration<double>(Clock::now() - from).count());
      if (perf != 0) {
        int status = 0;
        ::waitpid(perf, &status, 0);
      }
    }
    {
      command({"0x20", "recording=true", "targetcammask=3"});
      TimeCodeClient client(url);
      PlainViewer second(url), third(url);
      figures.deployment[kRecording] = measure(client, processes, "sim/", o_.seconds);
      printFigures("deployment", kCaseNames[kRecording], run, figures.deployment[kRecording]);
      command({"0x20", "recording=false", "targetcammask=3"});
    }
    peer.pan(false);
    stopGroup(launcher, 25s);
    return true;
  }

  // The floor's two cases (the first stands for following too); false when it did not run.
  bool floor(int run, RunFigures& figures) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(kFloorPort) + "/floor";
    for (const bool recordings : {false, true}) {
      const fs::path media = dir_ / "floor_media";
      Figures f;
      // A client that decoded nothing (once in 50 windows at a load of 240: the session never
      // started) says nothing of the floor: its server is started again, at most twice more.
      for (int attempt = 0; attempt < 3 && f.pictures == 0; ++attempt) {
        const pid_t server =
            spawn({"/proc/self/exe", "--serve-floor", recordings ? "recordings" : "stream",
                   assets_.string(), media.string()},
                  o_.cpus, dir_ / "floor.log");
        bool up = false;
        for (int i = 0; i < 300 && !up; ++i) {
          up = tcpPortOpen(kFloorPort);
          if (!up) std::this_thread::sleep_for(100ms);
        }
        if (!up) {
          std::fprintf(stderr, "floor_bench: the floor did not start; log in %s\n",
                       (dir_ / "floor.log").c_str());
          stopGroup(server, 5s);
          return false;
        }
        {
          TimeCodeClient client(url);
          std::optional<PlainViewer> second, third;
          if (recordings) {
            second.emplace(url);
            third.emplace(url);
          }
          f = measure(client, {{"floor", server}}, "floor/", o_.seconds);
        }
        stopGroup(server, 5s);
        fs::remove_all(media);
        if (f.pictures == 0) std::printf("run %d floor: no picture decoded, started again\n", run);
      }
      if (f.pictures == 0) {
        std::fprintf(stderr, "floor_bench: the floor's client decoded nothing; log in %s\n",
                     (dir_ / "floor.log").c_str());
        return false;
      }
      if (recordings) {
        figures.floor[kRecording] = f;
        printFigures("floor", kCaseNames[kRecording], run, f);
      } else {
        figures.floor[kPanning] = figures.floor[kFollowing] = f;
        printFigures("floor", "1 viewer, panning", run, f);
      }
    }
    return true;
  }

 private:
  Options o_;
  fs::path dir_, deploy_, assets_;
  std::string bin_;
};

double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--serve-floor") {
    return serveFloor(std::string(argv[2]) == "recordings", argv[3], argv[4]);
  }
  const std::optional<Options> options = parseOptions(argc, argv);
  if (!options) return 1;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // This program's threads (the clients) on their own CPUs; the deployment and the floor get
  // theirs as they start.
  ::sched_setaffinity(0, sizeof options->clientCpus, &options->clientCpus);
  gst_init(nullptr, nullptr);
  char tmpl[] = "/tmp/floor_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  std::printf(
      "floor bench: %d interleaved runs, %d s windows; the deployment and the floor on CPUs %s, "
      "the clients on CPUs %s; load average at start: %s",
      options->runs, options->seconds, options->cpuText.c_str(), options->clientText.c_str(),
      readFile("/proc/loadavg").c_str());
  std::fflush(stdout);
  Bench bench(*options, dir);
  std::vector<RunFigures> runs(static_cast<size_t>(options->runs));
  for (int r = 0; r < options->runs; ++r) {
    // Odd runs the deployment first, even runs the floor first: neither always has the machine
    // as the other left it.
    const bool deploymentFirst = r % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      const bool ok = (side == 0) == deploymentFirst ? bench.deployment(r + 1, runs[r])
                                                     : bench.floor(r + 1, runs[r]);
      if (!ok) return 1;
    }
  }

  std::vector<std::string> missed;
  std::printf(
      "\n| case (1080p30, camera 0) | deployment fps / p50 / p95 | floor fps / p50 / p95 | ratio "
      "p50 / p95 / fps | payload chain CPU / floor CPU (%% of a core) | ratio CPU | load |\n"
      "| --- | --- | --- | --- | --- | --- | --- |\n");
  for (int c = 0; c < kCases; ++c) {
    std::vector<double> dFps, dP50, dP95, fFps, fP50, fP95, rP50, rP95, rFps, dCpu, fCpu, rCpu,
        load;
    for (const RunFigures& r : runs) {
      const Figures& d = r.deployment[c];
      const Figures& f = r.floor[c];
      dFps.push_back(d.fps);
      dP50.push_back(d.p50);
      dP95.push_back(d.p95);
      fFps.push_back(f.fps);
      fP50.push_back(f.p50);
      fP95.push_back(f.p95);
      rP50.push_back(d.p50 / f.p50);
      rP95.push_back(d.p95 / f.p95);
      rFps.push_back(d.fps / f.fps);
      dCpu.push_back(d.chainCpu);
      fCpu.push_back(f.chainCpu);
      rCpu.push_back(d.chainCpu / f.chainCpu);
      load.push_back(d.load);
      load.push_back(f.load);
    }
    const auto range = [](const std::vector<double>& v) {
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      char text[64];
      std::snprintf(text, sizeof text, " (%.1f-%.1f)", *lo, *hi);
      return std::string(text);
    };
    std::printf(
        "| %s, %d runs | %.1f / %.0f / %.0f ms | %.1f / %.0f / %.0f ms | %.2f / %.2f / %.2f | "
        "%.0f / %.0f | %.2f | %.1f%s |\n",
        kCaseNames[c], options->runs, median(dFps), median(dP50), median(dP95), median(fFps),
        median(fP50), median(fP95), median(rP50), median(rP95), median(rFps), median(dCpu),
        median(fCpu), median(rCpu), median(load), range(load).c_str());
    std::printf("  (ranges over the runs: deployment fps%s p50%s p95%s; floor fps%s p50%s p95%s)\n",
                range(dFps).c_str(), range(dP50).c_str(), range(dP95).c_str(), range(fFps).c_str(),
                range(fP50).c_str(), range(fP95).c_str());
    const auto aim = [&](bool met, const std::string& what) {
      if (!met) missed.push_back(std::string(kCaseNames[c]) + ": " + what);
    };
    char text[160];
    std::snprintf(text, sizeof text, "payload chain CPU %.2f times the floor's (aim at most 1.3)",
                  median(rCpu));
    aim(median(rCpu) <= 1.3, text);
    if (median(fFps) >= 29.5) {
      std::snprintf(text, sizeof text, "%.1f fps where the floor holds %.1f (aim 30)", median(dFps),
                    median(fFps));
      aim(median(dFps) >= 29.5, text);
    }
    std::snprintf(text, sizeof text, "latency p50 %.2f times the floor's (aim at most 1.2)",
                  median(rP50));
    aim(median(rP50) <= 1.2, text);
    std::snprintf(text, sizeof text, "latency p95 %.2f times the floor's (aim at most 1.5)",
                  median(rP95));
    aim(median(rP95) <= 1.5, text);
  }
  std::printf("load average at the end: %s", readFile("/proc/loadavg").c_str());
  for (const std::string& what : missed) std::printf("aim missed: %s\n", what.c_str());
  fs::remove_all(dir);
  return missed.empty() ? 0 : 2;
}
