// The whole deployment, started as the run command starts it (deploy/run.sh launch/services.yaml
// through the launcher, the beacon then starting the application), watched and commanded by
// real clients: an RTSP client, klv_dump, a MAVLink ground station, ground_command, a ROS node
// on the registry bridge and the algorithm manager, an HTTP client of the web console. Ends with
// Ctrl-C and checks that every process ends cleanly and that none is left.
//
// run_in_netns.sh runs this program in a network namespace with only loopback, so the fixed
// ports of the deployment (5004, 5006, 8080, 14550, 14555, 15000, 1900) meet nothing else on
// this machine; a claimed DDS domain keeps its shared-memory transport apart too. The tests run
// in their order of declaration: they share one deployment, the last one stops it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dds_domain.hpp"
#include "ground_station.hpp"
#include "GroundCommandArgs.hpp"
#include "bench_support.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "mavlink/mavlink.h"
#include "rclcpp/rclcpp.hpp"
#include "registry_bridge/msg/registry_event.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "SwJsonDocument.h"
#include "treeform/RegistryBridgeCodec.hpp"
#include "payload_launch/testing/LaunchedSystem.hpp"
#include "payload_test/rtsp_branches.hpp"
#include "payload_test/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using payload_launch::testing::LaunchedSystem;

namespace {

// Shared with the benchmarks.
using system_test::bench::env;
using system_test::bench::readFile;
using system_test::bench::tcpPortOpen;

// Sanitizer builds run the deployment several times slower: the picture rate, whether the
// tracker keeps up with the render's look-back (and so whether its box is drawn) and whether the
// video process ends within the stop bound are speed, checked only in normal builds; what is
// drawn where, and that every process ends, stay checked everywhere.
constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = payload_test::kDefaultWait,
               std::chrono::milliseconds step = 100ms) {
  return payload_test::waitUntil(done, limit, step);
}

SwJsonObject parseObject(const std::string& text) {
  SwJsonDocument doc = SwJsonDocument::fromJson(text);
  return doc.isObject() ? doc.object() : SwJsonObject();
}

// The programs of these tests lead a process group each, as the run command from a terminal
// does: a Ctrl-C (SIGINT to the group) reaches every process it started.
const LaunchedSystem::Options kOwnProcessGroup{true};

// A program run to its end (at most `limit`, then killed with its process group); its output.
// `exitCode` is -1 when it did not exit by itself; `ending` then says why (a signal, or still
// running at the limit).
std::string runProgram(const std::vector<std::string>& args, const fs::path& output,
                       std::chrono::milliseconds limit, int* exitCode = nullptr,
                       std::string* ending = nullptr) {
  LaunchedSystem child(args, output.string(), kOwnProcessGroup);
  const auto start = Clock::now();
  auto status = child.wait(limit);
  std::string why;
  if (!status) {
    why = "still running after " + std::to_string(limit.count()) + " ms: killed";
    child.signal(SIGKILL);
    status = child.wait(5s);
  } else if (WIFSIGNALED(*status)) {
    why = "ended by signal " + std::to_string(WTERMSIG(*status)) + " after " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) +
          " ms";
  }
  if (exitCode != nullptr) *exitCode = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  if (ending != nullptr) *ending = why;
  return child.output();
}

// ---------------------------------------------------------------------------------------------
// HTTP/1.1 client for the web console ("Connection: close", one request per connection).
struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(const std::string& name) const {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
          line[name.size()] == ':') {
        std::string v = line.substr(name.size() + 1);
        while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
        return v;
      }
    }
    return "";
  }
};

HttpAnswer http(int port, const std::string& method, const std::string& target,
                const std::vector<std::string>& headers, const std::string& body = "") {
  HttpAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Generous: a login's password check on a loaded machine takes seconds, and a request given up
  // early leaves the console still busy with it when the next one comes.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return answer;
  }
  std::string request = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  for (const std::string& h : headers) request += h + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[8192];
  for (int i = 0; i < 10000; ++i) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return answer;
  answer.head = raw.substr(0, split);
  answer.body = raw.substr(split + 4);
  std::sscanf(answer.head.c_str(), "HTTP/1.%*d %d", &answer.status);
  return answer;
}

std::string formEncode(const std::string& text) {
  std::string out;
  char hex[4];
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
using system_test::GroundStation;
using system_test::kCmdGimbalManagerConfigure;
using system_test::kCmdGimbalManagerPitchYaw;
using system_test::kResultAccepted;

// ---------------------------------------------------------------------------------------------
// RTSP and file pictures through GStreamer.
struct Picture {
  int width = 0;
  int height = 0;
  GstClockTime pts = GST_CLOCK_TIME_NONE;  // presentation time in the client's pipeline
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// Pictures of `width` x `height` a second that a plain software encoder with the settings of
// the deployment's stand-in encoder makes on this machine now, beside the deployment (60 test
// pictures, measured to the last one out). A machine where that is below half the configured
// rate cannot carry the deployment at the floors below (it runs four such encoders), whatever
// the product does (two loaded cores: 20 to 29 a second at 30 configured).
double plainEncoderFps(int width, int height) {
  const std::string launch =
      "videotestsrc num-buffers=60 pattern=ball ! video/x-raw,format=NV12,width=" +
      std::to_string(width) + ",height=" + std::to_string(height) +
      ",framerate=30/1 ! x264enc tune=zerolatency speed-preset=ultrafast bframes=0 threads=2 ! "
      "fakesink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (error != nullptr) g_error_free(error);
  if (pipeline == nullptr) return NAN;
  const auto start = Clock::now();
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* end = gst_bus_timed_pop_filtered(
      bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool finished = end != nullptr && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
  if (end != nullptr) gst_message_unref(end);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return finished ? 60.0 / seconds : NAN;
}

// Fails, saying so, when this machine is too slow for the deployment (see plainEncoderFps): the
// checks that follow would then tell nothing of the product. Measured before them.
#define EXPECT_MACHINE_FAST_ENOUGH(width, height, fps)                                        \
  do {                                                                                        \
    const double machineFps = plainEncoderFps((width), (height));                             \
    std::printf("a plain encoder of %dx%d pictures beside the deployment: %.1f a second\n",   \
                (width), (height), machineFps);                                               \
    ASSERT_GE(machineFps, (fps) / 2)                                                          \
        << "machine too slow for the deployment: a plain software encoder beside it makes "   \
        << machineFps << " pictures of " << (width) << "x" << (height) << " a second, below " \
        << "half the configured " << (fps);                                                   \
  } while (false)

class VideoClient {
 public:
  // `source`: an rtsp:// URL, or an MPEG-TS file.
  // `latestOnly`: the sink keeps only the newest pictures, so that a client read now and then
  // sees the stream as it is rather than pictures queued while it was not read.
  explicit VideoClient(const std::string& source, bool latestOnly = false) {
    std::string head;
    if (source.rfind("rtsp://", 0) == 0) {
      // Presentation times from the RTP time stamps alone, not smoothed by arrival.
      head = "rtspsrc name=src location=" + source +
             " protocols=tcp latency=0 buffer-mode=none "
             "capsfilter name=branch_video caps=application/x-rtp,media=video ! rtph264depay ! ";
    } else {
      head = "filesrc location=\"" + source + "\" ! tsdemux ! video/x-h264 ! ";
    }
    GError* error = nullptr;
    pipeline_ = gst_parse_launch((head +
                                  "h264parse ! avdec_h264 ! videoconvert ! "
                                  "video/x-raw,format=RGB ! appsink name=sink sync=false "
                                  "max-buffers=4 drop=" +
                                  std::string(latestOnly ? "true" : "false"))
                                     .c_str(),
                                 &error);
    if (error != nullptr) {
      error_ = error->message;
      g_error_free(error);
      return;
    }
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    rtsp_ = branches_.attach(pipeline_);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~VideoClient() {
    if (pipeline_ != nullptr) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
    if (sink_ != nullptr) gst_object_unref(sink_);
  }
  const std::string& error() const { return error_; }

  // The next decoded picture, or nullopt after `limit` or at the end of the stream.
  std::optional<Picture> next(std::chrono::milliseconds limit) {
    if (sink_ == nullptr) return std::nullopt;
    GstSample* sample = gst_app_sink_try_pull_sample(
        GST_APP_SINK(sink_), static_cast<GstClockTime>(limit.count()) * GST_MSECOND);
    if (sample == nullptr) return std::nullopt;
    Picture p;
    GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    gst_structure_get_int(s, "width", &p.width);
    gst_structure_get_int(s, "height", &p.height);
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    p.pts = GST_BUFFER_PTS(buffer);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // Rows of RGB are padded to 4 bytes.
      const size_t stride = (static_cast<size_t>(p.width) * 3 + 3) & ~size_t{3};
      p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
      for (int y = 0; y < p.height && (y + 1) * stride <= map.size + stride - p.width * 3; ++y) {
        std::memcpy(&p.rgb[static_cast<size_t>(y) * p.width * 3], map.data + y * stride,
                    static_cast<size_t>(p.width) * 3);
      }
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return p;
  }

  // The newest of the next `count` pictures, each waited for at most `limit`; the wait ends at
  // the first that does not come, keeping those that did. nullopt when none came.
  std::optional<Picture> newestOf(int count, std::chrono::milliseconds limit) {
    std::optional<Picture> newest;
    for (int i = 0; i < count; ++i) {
      std::optional<Picture> p = next(limit);
      if (!p) break;
      newest = std::move(p);
    }
    return newest;
  }

  // The errors and warnings the client's pipeline posted so far (for a failure's message).
  std::string problems() {
    if (error_.size() > 0) return error_;
    if (pipeline_ == nullptr) return "no pipeline";
    std::string out;
    GstBus* bus = gst_element_get_bus(pipeline_);
    for (int i = 0; i < 20; ++i) {
      GstMessage* m = gst_bus_pop_filtered(
          bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
      if (m == nullptr) break;
      GError* e = nullptr;
      gchar* debug = nullptr;
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(m, &e, &debug);
      } else {
        gst_message_parse_warning(m, &e, &debug);
      }
      out += std::string(GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR ? "error: " : "warning: ") +
             (e != nullptr ? e->message : "?") + " (" + (debug != nullptr ? debug : "") + ")\n";
      if (e != nullptr) g_error_free(e);
      g_free(debug);
      gst_message_unref(m);
    }
    gst_object_unref(bus);
    if (out.empty()) out = "no error or warning from the client's pipeline";
    return rtsp_ ? out + "; pads: " + branches_.describe() : out;
  }

  // Pictures decoded until the end of the stream (for a file), at most `limit`.
  int drain(std::chrono::milliseconds limit) {
    int count = 0;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end && next(2s)) ++count;
    return count;
  }

 private:
  payload_test::RtspBranches branches_;  // outlives the streaming: the destructor stops it first
  bool rtsp_ = false;
  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;
  std::string error_;
};

// A picture as a binary PPM file, kept beside the log when a check on it fails.
void writePpm(const fs::path& path, const Picture& p) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << p.width << " " << p.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(p.rgb.data()),
            static_cast<std::streamsize>(p.rgb.size()));
}

// KLV packets as klv_dump (the project's KLV decoder) prints them, one JSON object a line.
std::vector<SwJsonObject> klvPackets(const std::string& text) {
  std::vector<SwJsonObject> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.front() != '{') continue;
    SwJsonObject o = parseObject(line);
    if (!o.empty()) out.push_back(o);
  }
  return out;
}

std::optional<double> number(const SwJsonObject& o, const std::string& key) {
  if (!o.contains(key)) return std::nullopt;
  const SwJsonValue v = o.value(key);
  if (!v.isNumber()) return std::nullopt;
  return v.toDouble();
}

double angleDistance(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d > 180) d -= 360;
  if (d < -180) d += 360;
  return std::fabs(d);
}

// ---------------------------------------------------------------------------------------------
// The deployment, shared by the tests.
struct Deployment {
  fs::path dir;     // temporary: the copy of deploy/, the media root, logs
  fs::path deploy;  // dir / "deploy"
  fs::path media;   // dir / "media"
  std::unique_ptr<LaunchedSystem> launcher;
  std::shared_ptr<rclcpp::Node> node;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor;
  std::thread spinner;
  std::atomic<bool> spinning{false};
  std::mutex eventsMutex;
  std::vector<registry_bridge::msg::RegistryEvent> events;
  std::vector<Clock::time_point> eventArrivals;  // one per event, when the test received it
  rclcpp::Subscription<registry_bridge::msg::RegistryEvent>::SharedPtr eventSubscription;
  // What the gimbal's device linker is asked to write (rate commands, the tracking state).
  std::mutex gimbalMutex;
  std::vector<std::pair<Clock::time_point, device_linker::msg::DeviceMessage>> gimbalValues;
  rclcpp::Subscription<device_linker::msg::DeviceMessageArray>::SharedPtr gimbalSubscription;
  // What the ground control node answers, as ground_command prints it.
  std::mutex statusMutex;
  std::vector<std::string> statusLines;
  rclcpp::Subscription<device_linker::msg::DeviceMessageArray>::SharedPtr statusSubscription;
  bool stopped = false;
  bool ready = false;
  std::set<std::string> killedPids;   // processes a test killed on purpose
  std::set<std::string> killedNames;  // and their names

  std::string log() const { return launcher ? launcher->output() : ""; }
};

Deployment* gDeployment = nullptr;

class WholeSystemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The deployment's own participant lease, not the tests' short one: each participant checks
    // every peer's lease once per lease, and Fast DDS 2.9 can deadlock when such a check meets a
    // peer's endpoints going away (the whole deployment's stop): at a 2 s lease one stop in about
    // 150 hung so on a loaded machine, ten times the deployed rate.
    payload_test::claim_dds_domain(0);
    gst_init(nullptr, nullptr);
    rclcpp::init(0, nullptr);
    auto* d = new Deployment;
    gDeployment = d;
    char tmpl[] = "/tmp/whole_system_XXXXXX";
    d->dir = ::mkdtemp(tmpl);
    d->deploy = d->dir / "deploy";
    d->media = d->dir / "media";
    // The deployment as it is in the source tree, but with the recordings in the test's folder
    // and nothing written back into the tree (the web console's secrets, user settings).
    fs::copy(env("WHOLE_SYSTEM_DEPLOY"), d->deploy,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(d->deploy / "models");
    fs::remove_all(d->deploy / "secrets");
    // The record of an application started from the tree (the run command) is not ours to adopt.
    fs::remove(d->deploy / "run.sh.pid");
    for (int camera = 0; camera < 2; ++camera) {
      const fs::path file =
          d->deploy / "systemConfig/local" / ("camera" + std::to_string(camera) + "_Recorder.json");
      SwJsonObject o = parseObject(readFile(file));
      const std::string folder = (d->media / ("camera" + std::to_string(camera))).string();
      o["media_root"] = SwJsonValue(d->media.string());
      o["vid_file_base"] = SwJsonValue(folder + "/rec_");
      o["pic_file_base"] = SwJsonValue(folder + "/snap_");
      writeFile(file, SwJsonDocument(o).toJson(true));
    }
    // The run command, from scripts/run.sh, after its install and build steps.
    d->launcher = std::make_unique<LaunchedSystem>(
        std::vector<std::string>{"bash", (d->deploy / "run.sh").string(), "launch/services.yaml"},
        (d->dir / "deployment.log").string(), kOwnProcessGroup);

    d->node = std::make_shared<rclcpp::Node>("whole_system_test");
    d->eventSubscription = d->node->create_subscription<registry_bridge::msg::RegistryEvent>(
        "/RegistryBridge/events", rclcpp::QoS(rclcpp::KeepLast(200)).best_effort(),  // as published
        [d](registry_bridge::msg::RegistryEvent::ConstSharedPtr e) {
          std::lock_guard<std::mutex> lock(d->eventsMutex);
          if (d->events.size() < 20000) {
            d->events.push_back(*e);
            d->eventArrivals.push_back(Clock::now());
          }
        });
    d->gimbalSubscription = d->node->create_subscription<device_linker::msg::DeviceMessageArray>(
        "/gimbal/device_linker/set_values", rclcpp::QoS(rclcpp::KeepLast(200)).reliable(),
        [d](device_linker::msg::DeviceMessageArray::ConstSharedPtr array) {
          const Clock::time_point now = Clock::now();
          std::lock_guard<std::mutex> lock(d->gimbalMutex);
          for (const auto& message : array->messages) {
            if (d->gimbalValues.size() < 50000) d->gimbalValues.emplace_back(now, message);
          }
        });
    d->statusSubscription = d->node->create_subscription<device_linker::msg::DeviceMessageArray>(
        "/ground_app/status", rclcpp::QoS(rclcpp::KeepLast(100)).reliable(),  // as ground_command
        [d](device_linker::msg::DeviceMessageArray::ConstSharedPtr array) {
          std::lock_guard<std::mutex> lock(d->statusMutex);
          for (const auto& message : array->messages) {
            if (d->statusLines.size() < 50000)
              d->statusLines.push_back(ground_command::describe(message));
          }
        });
    d->executor = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    d->executor->add_node(d->node);
    d->spinning = true;
    d->spinner = std::thread([d] {
      while (d->spinning) d->executor->spin_once(20ms);
    });
  }

  static void TearDownTestSuite() {
    Deployment* d = gDeployment;
    if (d == nullptr) return;
    if (!d->stopped && d->launcher) {
      d->launcher->signal(SIGINT);
      if (!d->launcher->wait(25s)) d->launcher->signal(SIGKILL);
    }
    d->spinning = false;
    if (d->spinner.joinable()) d->spinner.join();
    d->eventSubscription.reset();
    d->gimbalSubscription.reset();
    d->statusSubscription.reset();
    d->executor.reset();
    d->node.reset();
    rclcpp::shutdown();
    if (::testing::UnitTest::GetInstance()->Passed()) {
      fs::remove_all(d->dir);
    } else {
      std::printf("deployment folder and log kept: %s\n", d->dir.c_str());
    }
    d->launcher.reset();
    delete d;
    gDeployment = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(gDeployment, nullptr);
    if (gDeployment->stopped || gDeployment->ready) return;
    // The first test waits for the deployment: its ports, then the simulator in place of the
    // turret and the cameras (what a client sees before that is the capture's test card).
    ASSERT_TRUE(
        waitUntil([] { return tcpPortOpen(5004) && tcpPortOpen(5006) && tcpPortOpen(8080); },
                  payload_test::kProcessWait))
        << "the deployment did not open its RTSP and web ports within "
        << payload_test::kProcessWait.count() / 1000 << " s; log:\n"
        << tail(gDeployment->log());
    auto status = d().node->create_client<std_srvs::srv::Trigger>("/lumaTide/simulation_status");
    std::string answer;
    waitUntil(
        [&] {
          if (!status->wait_for_service(1s)) return false;
          auto future =
              status->async_send_request(std::make_shared<std_srvs::srv::Trigger::Request>());
          if (future.wait_for(3s) != std::future_status::ready) return false;
          answer = future.get()->message;
          return answer == "enabled";
        },
        payload_test::kProcessWait, 500ms);
    ASSERT_EQ(answer, "enabled") << "the simulator did not take over; log:\n"
                                 << tail(gDeployment->log());
    std::this_thread::sleep_for(2s);  // its first pictures reach the streams
    gDeployment->ready = true;
  }

  // On a test's first failure, while the deployment still runs: every thread's stack of each of
  // its processes, beside the kept log (a deadlock that shows once in many loaded runs is gone
  // once the deployment has been stopped).
  void TearDown() override {
    static bool dumped = false;
    if (!HasFailure() || dumped || gDeployment == nullptr || gDeployment->stopped) return;
    dumped = true;
    for (const auto& [name, pid] : startedProcesses(gDeployment->log())) {
      writeStacks(name, pid, "stacks_" + name + ".txt",
                  std::string("the failure of ") +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
  }

  // Each process's pid by its name, from the launchers' lines (the last start of each).
  static std::map<std::string, std::string> startedProcesses(const std::string& log) {
    const std::regex started(R"(process '([^']+)' started with pid (\d+))");
    std::map<std::string, std::string> pids;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), started);
         it != std::sregex_iterator(); ++it) {
      pids[(*it)[1].str()] = (*it)[2].str();
    }
    return pids;
  }

  static void writeStacks(const std::string& name, const std::string& pid, const std::string& file,
                          const std::string& when) {
    const fs::path out = gDeployment->dir / file;
    // The main thread first: a process that is being stopped may be killed before gdb is through.
    const std::string text = runProgram({"gdb", "-batch", "-nx", "-p", pid, "-ex",
                                         "thread apply 1 bt 40", "-ex", "thread apply all bt 40"},
                                        out, std::chrono::seconds(90));
    std::printf("stacks of '%s' (pid %s) at %s: %s (%zu bytes)\n", name.c_str(), pid.c_str(),
                when.c_str(), out.c_str(), text.size());
  }

  static std::string tail(const std::string& text, size_t bytes = 6000) {
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
  }

  Deployment& d() { return *gDeployment; }

  // klv_dump on a file, to its end (at most `limit`).
  std::vector<SwJsonObject> dumpKlv(const std::string& source, std::chrono::milliseconds limit) {
    const std::string out = runProgram({env("WHOLE_SYSTEM_BIN") + "/klv_dump", source},
                                       d().dir / "klv_dump.out", limit);
    return klvPackets(out);
  }

  // klv_dump on a live stream until it has decoded `wanted` packets (or `limit` has passed): a
  // fixed window could end, on a loaded machine, before the client had even connected.
  std::vector<SwJsonObject> dumpLiveKlv(
      const std::string& source, size_t wanted,
      std::chrono::milliseconds limit = payload_test::kDefaultWait) {
    LaunchedSystem child({env("WHOLE_SYSTEM_BIN") + "/klv_dump", source},
                         (d().dir / "klv_dump.out").string(), kOwnProcessGroup);
    const auto end = Clock::now() + limit;
    const auto lines = [&] {
      const std::string out = child.output();
      size_t n = !out.empty() && out.front() == '{' ? 1 : 0;
      for (size_t at = out.find("\n{"); at != std::string::npos; at = out.find("\n{", at + 1)) ++n;
      return n;
    };
    // One packet more than wanted: the last line may still be being written.
    std::optional<int> status;
    while (Clock::now() < end && lines() <= wanted && !(status = child.wait(100ms))) {}
    // How the dump ended, for a failure's message: a dump that ends by itself before it has
    // what it was started for met a server that ended its session or a client that failed.
    const std::string out = child.output();
    if (status) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "klv_dump ended by itself after %zu lines (%s %d): ", lines(),
                    WIFEXITED(*status) ? "exit code" : "signal",
                    WIFEXITED(*status) ? WEXITSTATUS(*status) : WTERMSIG(*status));
      dumpEnding_ = line + tail(out, 1500);
    } else {
      dumpEnding_ = "klv_dump stopped after " + std::to_string(lines()) + " lines";
    }
    child.signal(SIGKILL);
    child.wait(5s);
    return klvPackets(out);
  }
  std::string dumpEnding_;  // how the last dumpLiveKlv ended

  // ground_command's output, and when `expected` is not in it, what the ground control node
  // answered since the command started, once a line holds `expected` or after 30 s: on a loaded
  // machine the answer can come after ground_command stopped listening.
  std::string groundCommand(const std::vector<std::string>& args, int seconds,
                            const std::string& expected = "") {
    std::vector<std::string> argv{env("WHOLE_SYSTEM_BIN") + "/ground_command", "--seconds",
                                  std::to_string(seconds)};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = -1;
    std::string ending;
    size_t mark = 0;
    {
      std::lock_guard<std::mutex> lock(d().statusMutex);
      mark = d().statusLines.size();
    }
    // ground_command itself gives discovery, the first status and the acknowledgement up to
    // 65 s in all before it listens for `seconds`: the limit leaves it the time to say which
    // step failed rather than being killed first.
    std::string out = runProgram(argv, d().dir / "ground_command.out",
                                 std::chrono::seconds(seconds + 75), &code, &ending);
    EXPECT_EQ(code, 0) << "ground_command " << args.front() << " " << ending << ":\n" << out;
    if (!expected.empty() && out.find(expected) == std::string::npos) {
      std::string answered;
      waitUntil(
          [&] {
            std::lock_guard<std::mutex> lock(d().statusMutex);
            answered.clear();
            for (size_t i = mark; i < d().statusLines.size(); ++i)
              answered += d().statusLines[i] + "\n";
            return answered.find(expected) != std::string::npos;
          },
          30s);
      out += answered;
    }
    return out;
  }

  std::vector<registry_bridge::msg::RegistryEvent> eventsSince(size_t from) {
    std::lock_guard<std::mutex> lock(d().eventsMutex);
    return {d().events.begin() + static_cast<std::ptrdiff_t>(std::min(from, d().events.size())),
            d().events.end()};
  }
  std::vector<Clock::time_point> eventArrivalsSince(size_t from) {
    std::lock_guard<std::mutex> lock(d().eventsMutex);
    return {d().eventArrivals.begin() +
                static_cast<std::ptrdiff_t>(std::min(from, d().eventArrivals.size())),
            d().eventArrivals.end()};
  }
  size_t eventCount() {
    std::lock_guard<std::mutex> lock(d().eventsMutex);
    return d().events.size();
  }

  // Kills a process of the deployment with SIGKILL, as a crash would end it, and waits for its
  // launcher to start it again; its new pid, or "" when none came.
  std::string killAndAwaitRestart(const std::string& name) {
    const auto before = startedProcesses(d().log());
    const auto old = before.find(name);
    if (old == before.end()) {
      ADD_FAILURE() << "no start of '" << name << "' in the log";
      return "";
    }
    d().killedPids.insert(old->second);
    d().killedNames.insert(name);
    EXPECT_EQ(::kill(std::stoi(old->second), SIGKILL), 0) << name;
    std::string fresh;
    waitUntil(
        [&] {
          const auto now = startedProcesses(d().log());
          const auto it = now.find(name);
          if (it == now.end() || it->second == old->second) return false;
          fresh = it->second;
          return true;
        },
        payload_test::kProcessWait);
    EXPECT_FALSE(fresh.empty()) << "'" << name << "' was not started again; log:\n"
                                << tail(d().log());
    return fresh;
  }

  // The lines of the ground control node's answers from `mark` on.
  std::string statusSince(size_t mark) {
    std::lock_guard<std::mutex> lock(d().statusMutex);
    std::string out;
    for (size_t i = mark; i < d().statusLines.size(); ++i) out += d().statusLines[i] + "\n";
    return out;
  }
  size_t statusCount() {
    std::lock_guard<std::mutex> lock(d().statusMutex);
    return d().statusLines.size();
  }
};

// The camera mask of the payload application's recording status (MAVLink message 65001), asked
// for up to three times; -1 when none came.
int mavlinkRecordingMask(GroundStation& gcs, int* ack = nullptr) {
  constexpr uint16_t kCmdRequestMessage = 512;
  constexpr uint32_t kMsgRecordingStatus = 65001;
  int mask = -1;
  int acknowledged = -1;
  // The answer may come before the acknowledgement: both are read in one loop, asked again
  // every second.
  for (int attempt = 0; attempt < 3 && mask < 0; ++attempt) {
    gcs.commandLong(154, kCmdRequestMessage,
                    {static_cast<float>(kMsgRecordingStatus), 0, 0, 0, 0, 0, 0});
    gcs.receive(
        [&](const mavlink_message_t& m) {
          if (m.msgid == MAVLINK_MSG_ID_COMMAND_ACK) {
            mavlink_command_ack_t a{};
            mavlink_msg_command_ack_decode(&m, &a);
            if (a.command == kCmdRequestMessage) acknowledged = a.result;
            return false;
          }
          if (m.msgid != kMsgRecordingStatus) return false;
          const auto* payload = reinterpret_cast<const uint8_t*>(m.payload64);
          mask = m.len > 32 ? payload[32] : 0;  // trailing zeros are cut from a MAVLink 2 payload
          return true;
        },
        1s);
  }
  if (ack != nullptr) *ack = acknowledged;
  return mask;
}

// Points the gimbal through the gimbal manager (control taken first) until the pose reported
// over MAVLink is within 2° of the aim; while the gimbal does not report, commands are refused
// and sent again. False with the last pose in `why` after `limit`.
bool pointGimbal(GroundStation& gcs, float pitch, float yaw, std::chrono::milliseconds limit,
                 std::string* why) {
  double seenPitch = NAN, seenYaw = NAN;
  int configured = -1, pointed = -1;
  const bool reached = payload_test::waitUntil(
      [&] {
        configured = gcs.command(171, kCmdGimbalManagerConfigure, {-2, -2, -1, -1, 0, 0, 0}, 3s);
        if (configured != kResultAccepted) return false;
        pointed = gcs.command(171, kCmdGimbalManagerPitchYaw, {pitch, yaw, NAN, NAN, 0, 0, 0}, 3s);
        if (pointed != kResultAccepted) return false;
        return gcs.receive(
            [&](const mavlink_message_t& m) {
              if (m.msgid != MAVLINK_MSG_ID_MOUNT_ORIENTATION) return false;
              mavlink_mount_orientation_t o{};
              mavlink_msg_mount_orientation_decode(&m, &o);
              seenPitch = o.pitch;
              seenYaw = o.yaw;
              return angleDistance(seenPitch, pitch) < 2.0 && angleDistance(seenYaw, yaw) < 2.0;
            },
            5s);
      },
      limit, 0ms);
  if (why != nullptr) {
    *why = "configure answered " + std::to_string(configured) + ", pitch/yaw answered " +
           std::to_string(pointed) + ", MOUNT_ORIENTATION pitch " + std::to_string(seenPitch) +
           " yaw " + std::to_string(seenYaw);
  }
  return reached;
}

// The simulator's frame rate for `camera` as the node reads its layers (global, local, user: a
// later one replaces a key), its own default 30 when none sets it. The user layer alone missed
// an installation's rate in the local layer, and the floors then held the stream to 30.
double configuredFps(const fs::path& deploy, int camera) {
  const std::string key = "camera" + std::to_string(camera) + ".fps";
  double fps = 30.0;
  for (const char* layer :
       {"systemConfig/global/GimbalSimu.json", "systemConfig/local/lumaTide_GimbalSimu.json",
        "systemConfig/user/lumaTide_GimbalSimu.json"}) {
    if (!fs::exists(deploy / layer)) continue;
    if (const auto value = number(parseObject(readFile(deploy / layer)), key)) fps = *value;
  }
  return fps;
}

TEST_F(WholeSystemTest, RtspDecodesAtTheConfiguredRateWithKlvOfPlatformAndGimbal) {
  // The server rebuilds its pipeline once the simulator's real frame rate is known, shortly
  // after start; a player connecting meanwhile is turned away and connects again, as players do.
  std::unique_ptr<VideoClient> client;
  std::optional<Picture> first;
  for (int attempt = 0; attempt < 3 && !first; ++attempt) {
    client = std::make_unique<VideoClient>("rtsp://127.0.0.1:5004/video");
    ASSERT_TRUE(client->error().empty()) << client->error();
    first = client->next(10s);
  }
  ASSERT_TRUE(first) << "no picture from rtsp://127.0.0.1:5004/video in three connections";
  EXPECT_GT(first->width, 0);
  VideoClient& video = *client;
  // Let the decoder's start-up pass.
  for (int i = 0; i < 15 && video.next(1s); ++i) {}
  // The pictures keep coming at 60 % of the configured rate at least, so that a deployment at
  // half its rate fails (the delivered rate is the whole-system benchmark's figure; two cores
  // beside four busy loops delivered the full rate in the stream's time), and a
  // stall of 5 s fails. Their presentation times, which follow the pictures' capture, advance
  // by at least one configured frame period a picture: more would be pictures sent twice or a
  // rate above the camera's.
  const double fps = configuredFps(d().deploy, 0);
  if (!kSanitizedBuild) EXPECT_MACHINE_FAST_ENOUGH(first->width, first->height, fps);
  constexpr int kPictures = 90;
  constexpr auto kStall = 5s;
  std::vector<GstClockTime> times;
  const auto start = Clock::now();
  while (static_cast<int>(times.size()) < kPictures) {
    const std::optional<Picture> p = video.next(kStall);
    ASSERT_TRUE(p) << "the stream stalled: no picture for " << kStall.count() << " s after "
                   << times.size() << " of " << kPictures << "; " << video.problems();
    if (p->pts != GST_CLOCK_TIME_NONE) times.push_back(p->pts);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double streamSeconds = static_cast<double>(times.back() - times.front()) / GST_SECOND;
  std::printf(
      "RTSP camera 0: %d pictures decoded in %.1f s (%.1f a second; configured %.1f fps), "
      "%.2f s of stream time\n",
      kPictures, seconds, kPictures / seconds, fps, streamSeconds);
  if (!kSanitizedBuild) {
    // In the stream's time (pictures the deployment dropped leave gaps there) and here (a
    // backlog the client had makes this one high, never low).
    EXPECT_GE((kPictures - 1) / streamSeconds, fps * 0.6)
        << "pictures a second of stream time, configured " << fps;
    EXPECT_GE(kPictures / seconds, fps * 0.6) << "pictures a second decoded, configured " << fps;
  }
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << "presentation times go backwards";
  EXPECT_GE(streamSeconds, (kPictures - 1) / fps * 0.9)
      << "pictures closer than the configured frame period";

  const std::vector<SwJsonObject> packets = dumpLiveKlv("rtsp://127.0.0.1:5004/video", 20);
  ASSERT_GE(packets.size(), 20u) << "KLV packets decoded from the stream; " << dumpEnding_;
  const SwJsonObject& last = packets.back();
  for (const char* key : {"SENSOR_LATITUDE", "SENSOR_LONGITUDE", "SENSOR_TRUE_ALTITUDE",
                          "SENSOR_RELATIVE_AZIMUTH_ANGLE", "SENSOR_RELATIVE_ELEVATION_ANGLE"}) {
    EXPECT_TRUE(number(last, key).has_value())
        << key << " missing: " << SwJsonDocument(last).toJson(false);
  }
  EXPECT_NE(number(last, "SENSOR_LATITUDE").value_or(0), 0.0);
  EXPECT_NE(number(last, "SENSOR_LONGITUDE").value_or(0), 0.0);
}

// Reads MOUNT_ORIENTATION (the gimbal's pose as the payload reports it) until it lies within
// `tolerance` degrees of pitch and yaw, for at most the default wait; the last pose read.
bool mountReaches(GroundStation& gcs, double wantedPitch, double wantedYaw, double tolerance,
                  double& pitch, double& yaw) {
  return gcs.receive(
      [&](const mavlink_message_t& m) {
        if (m.msgid != MAVLINK_MSG_ID_MOUNT_ORIENTATION) return false;
        mavlink_mount_orientation_t o{};
        mavlink_msg_mount_orientation_decode(&m, &o);
        pitch = o.pitch;
        yaw = o.yaw;
        return angleDistance(pitch, wantedPitch) < tolerance &&
               angleDistance(yaw, wantedYaw) < tolerance;
      },
      payload_test::kDefaultWait);
}

TEST_F(WholeSystemTest, MavlinkCommandTurnsTheGimbalAndTheKlvFollows) {
  GroundStation gcs;
  ASSERT_TRUE(gcs.bound()) << "127.0.0.1:14550 is taken";
  std::map<int, int> heartbeats;
  gcs.receive(
      [&](const mavlink_message_t& m) {
        if (m.msgid == MAVLINK_MSG_ID_HEARTBEAT) ++heartbeats[m.compid];
        return heartbeats.size() >= 4 && heartbeats.begin()->second >= 2;
      },
      payload_test::kDefaultWait);
  for (int component : {154, 171, 100, 101}) {
    EXPECT_GE(heartbeats[component], 1) << "no heartbeat of component " << component;
  }

  // Take control of the gimbal manager, then point: pitch -20°, yaw 30°.
  constexpr float kPitch = -20.0F;
  constexpr float kYaw = 30.0F;
  ASSERT_EQ(gcs.command(171, kCmdGimbalManagerConfigure, {-2, -2, -1, -1, 0, 0, 0}),
            kResultAccepted);
  ASSERT_EQ(gcs.command(171, kCmdGimbalManagerPitchYaw, {kPitch, kYaw, NAN, NAN, 0, 0, 0}),
            kResultAccepted);

  // The simulator's pose, as the payload reports it back over MAVLink.
  double pitch = NAN, yaw = NAN;
  const bool reached = mountReaches(gcs, kPitch, kYaw, 2.0, pitch, yaw);
  EXPECT_TRUE(reached) << "MOUNT_ORIENTATION pitch " << pitch << " yaw " << yaw;

  // The KLV of the pictures follows.
  const std::vector<SwJsonObject> packets = dumpLiveKlv("rtsp://127.0.0.1:5004/video", 30);
  ASSERT_FALSE(packets.empty()) << dumpEnding_;
  const SwJsonObject& last = packets.back();
  const double azimuth = number(last, "SENSOR_RELATIVE_AZIMUTH_ANGLE").value_or(NAN);
  const double elevation = number(last, "SENSOR_RELATIVE_ELEVATION_ANGLE").value_or(NAN);
  EXPECT_LT(angleDistance(azimuth, kYaw), 2.0) << "KLV azimuth " << azimuth;
  EXPECT_LT(angleDistance(elevation, kPitch), 2.0) << "KLV elevation " << elevation;

  // Back to the rest position for the tests that follow.
  gcs.command(171, kCmdGimbalManagerPitchYaw, {0, 0, NAN, NAN, 0, 0, 0});
}

// What a gimbal command answers is what the turret does. A region of interest at the default
// world's white truck (docs/simulator.md, "The default world": 30 m east and 148 m north of the
// viewpoint, 40 m above the ground, its middle 1.6 m up) used to be ACCEPTED while the gimbal
// stayed put (no rule carried it to the turret); now the turret's geotracking turns it to the
// truck's angles. A retract, which the turret cannot do (it has no stowed position), used to be
// ACCEPTED and reported done by the gimbal's status flags; it is refused and no flag says so.
TEST_F(WholeSystemTest, ARegionOfInterestTurnsTheGimbalToItAndARetractIsRefused) {
  GroundStation gcs;
  ASSERT_TRUE(gcs.bound()) << "127.0.0.1:14550 is taken";
  ASSERT_EQ(gcs.command(171, kCmdGimbalManagerConfigure, {-2, -2, -1, -1, 0, 0, 0}),
            kResultAccepted);
  // Where the viewpoint is, from the KLV of the pictures.
  const std::vector<SwJsonObject> packets = dumpLiveKlv("rtsp://127.0.0.1:5004/video", 5);
  ASSERT_FALSE(packets.empty()) << dumpEnding_;
  const SwJsonObject& here = packets.back();
  const auto latitude = number(here, "SENSOR_LATITUDE");
  const auto longitude = number(here, "SENSOR_LONGITUDE");
  const auto altitude = number(here, "SENSOR_TRUE_ALTITUDE");
  ASSERT_TRUE(latitude && longitude && altitude) << SwJsonDocument(here).toJson(false);
  const double heading = number(here, "PLATFORM_HEADING_ANGLE").value_or(0);
  constexpr double kEarthRadiusM = 6378137.0;
  constexpr double kDeg = M_PI / 180.0;
  const double range = std::hypot(30.0, 148.0);
  const double bearing = std::atan2(30.0, 148.0) + heading * kDeg;
  const double truckLat = *latitude + range * std::cos(bearing) / kEarthRadiusM / kDeg;
  const double truckLon =
      *longitude + range * std::sin(bearing) / (kEarthRadiusM * std::cos(*latitude * kDeg)) / kDeg;
  const double truckAlt = *altitude - 40.0 + 1.6;
  const double truckPan = std::atan2(30.0, 148.0) / kDeg;    // 11.46
  const double truckTilt = std::atan2(-38.4, range) / kDeg;  // -14.27

  // DO_SET_ROI_LOCATION (195): gimbal device 0, latitude and longitude in degrees x 10^7.
  ASSERT_EQ(gcs.command(171, 195,
                        {0, 0, 0, 0, static_cast<float>(truckLat * 1e7),
                         static_cast<float>(truckLon * 1e7), static_cast<float>(truckAlt)}),
            kResultAccepted);
  double pitch = NAN, yaw = NAN;
  const bool reached = mountReaches(gcs, truckTilt, truckPan, 1.0, pitch, yaw);
  EXPECT_TRUE(reached) << "MOUNT_ORIENTATION pitch " << pitch << " yaw " << yaw << ", the truck at "
                       << truckTilt << ", " << truckPan;
  const std::vector<SwJsonObject> after = dumpLiveKlv("rtsp://127.0.0.1:5004/video", 10);
  ASSERT_FALSE(after.empty()) << dumpEnding_;
  const double azimuth = number(after.back(), "SENSOR_RELATIVE_AZIMUTH_ANGLE").value_or(NAN);
  const double elevation = number(after.back(), "SENSOR_RELATIVE_ELEVATION_ANGLE").value_or(NAN);
  EXPECT_LT(angleDistance(azimuth, truckPan), 1.0) << "KLV azimuth " << azimuth;
  EXPECT_LT(angleDistance(elevation, truckTilt), 1.0) << "KLV elevation " << elevation;

  // Retract, in each form: refused, and the gimbal stays on the truck.
  constexpr int kUnsupported = 3;
  EXPECT_EQ(gcs.command(171, kCmdGimbalManagerPitchYaw, {NAN, NAN, NAN, NAN, 1, 0, 0}),
            kUnsupported);
  EXPECT_EQ(gcs.command(171, 204, {0, 0, 0, 0, 0, 0, 0}), kUnsupported);  // DO_MOUNT_CONFIGURE
  mavlink_gimbal_manager_set_attitude_t set{};
  set.target_system = 1;
  set.target_component = 171;
  set.flags = 1;  // GIMBAL_MANAGER_FLAGS_RETRACT
  set.q[0] = 1;
  set.angular_velocity_x = set.angular_velocity_y = set.angular_velocity_z = NAN;
  mavlink_message_t frame{};
  mavlink_msg_gimbal_manager_set_attitude_encode(GroundStation::kSystem, GroundStation::kComponent,
                                                 0, &frame, &set);
  gcs.send(frame);
  int managerFlags = -1, deviceFlags = -1;
  const bool reported = gcs.receive(
      [&](const mavlink_message_t& m) {
        if (m.msgid == MAVLINK_MSG_ID_GIMBAL_MANAGER_STATUS) {
          mavlink_gimbal_manager_status_t s{};
          mavlink_msg_gimbal_manager_status_decode(&m, &s);
          managerFlags = static_cast<int>(s.flags);
        } else if (m.msgid == MAVLINK_MSG_ID_GIMBAL_DEVICE_ATTITUDE_STATUS) {
          mavlink_gimbal_device_attitude_status_t s{};
          mavlink_msg_gimbal_device_attitude_status_decode(&m, &s);
          deviceFlags = s.flags;
        } else if (m.msgid == MAVLINK_MSG_ID_MOUNT_ORIENTATION) {
          mavlink_mount_orientation_t o{};
          mavlink_msg_mount_orientation_decode(&m, &o);
          pitch = o.pitch;
          yaw = o.yaw;
        }
        return managerFlags >= 0 && deviceFlags >= 0 && !std::isnan(yaw);
      },
      10s);
  ASSERT_TRUE(reported) << "no GIMBAL_MANAGER_STATUS or GIMBAL_DEVICE_ATTITUDE_STATUS";
  EXPECT_EQ(managerFlags & 1, 0) << "GIMBAL_MANAGER_STATUS flags " << managerFlags;
  EXPECT_EQ(deviceFlags & 1, 0) << "GIMBAL_DEVICE_ATTITUDE_STATUS flags " << deviceFlags;
  EXPECT_LT(angleDistance(yaw, truckPan), 1.0) << "the gimbal left the truck: yaw " << yaw;

  // Back to the rest position (position mode ends the geotracking) for the tests that follow.
  EXPECT_EQ(gcs.command(171, kCmdGimbalManagerPitchYaw, {0, 0, NAN, NAN, 0, 0, 0}),
            kResultAccepted);
}

// An interval is accepted only for a message that is then sent: every status message the manager
// accepts an interval for comes within a few periods (CAMERA_TRACKING_IMAGE_STATUS, accepted
// while no tracker ran, used to stay silent).
TEST_F(WholeSystemTest, EveryAcceptedMessageIntervalBringsItsMessage) {
  GroundStation gcs;
  ASSERT_TRUE(gcs.bound()) << "127.0.0.1:14550 is taken";
  constexpr uint16_t kSetMessageInterval = 511;
  const std::vector<uint32_t> ids = {
      259,   260,   261,   262,   265,   269,   270,   271,   275,   277,   280,   281,   283,
      285,   65000, 65001, 65002, 65003, 65004, 65020, 65021, 65100, 65101, 65102, 65103, 65104,
      65105, 65106, 65107, 65108, 65109, 65110, 65200, 65201, 65202, 65203, 65204, 65205, 65206,
      65600, 65601, 65700, 65800, 65801, 65802, 65400, 65401, 65402, 65500, 65501, 65502, 65503};
  std::set<uint32_t> accepted;
  std::map<uint32_t, int> refused;
  for (uint32_t id : ids) {
    const int result =
        gcs.command(0, kSetMessageInterval, {static_cast<float>(id), 250000, 0, 0, 0, 0, 0});
    if (result == kResultAccepted) {
      accepted.insert(id);
    } else {
      refused[id] = result;
    }
  }
  std::set<uint32_t> missing = accepted;
  gcs.receive(
      [&](const mavlink_message_t& m) {
        missing.erase(m.msgid);
        return missing.empty();
      },
      15s);
  std::string list;
  for (uint32_t id : missing) list += " " + std::to_string(id);
  EXPECT_TRUE(missing.empty()) << "accepted intervals whose message never came:" << list;
  for (const auto& [id, result] : refused) {
    std::printf("interval of %u refused: result %d\n", id, result);
  }
  EXPECT_EQ(accepted.count(275), 1u);
  // Every message back to its default rate.
  for (uint32_t id : accepted) {
    EXPECT_EQ(gcs.command(0, kSetMessageInterval, {static_cast<float>(id), 0, 0, 0, 0, 0, 0}),
              kResultAccepted)
        << id;
  }
}

// Three bytes "FD FF 00" from a stranger at 20 Hz, each announcing a 255-byte frame, used to take
// in the station's frames (0 of 30 commands answered); a pitch far beyond the gimbal's stops used
// to be ACCEPTED and cut to fit by the turret's command item.
TEST_F(WholeSystemTest, HostileRadioBytesNeitherSilenceTheStationNorReachTheTurret) {
  const size_t logMark = d().log().size();
  GroundStation gcs;
  ASSERT_TRUE(gcs.bound()) << "127.0.0.1:14550 is taken";
  const int noisy = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(noisy, 0);
  sockaddr_in payload{};
  payload.sin_family = AF_INET;
  payload.sin_port = htons(14555);
  payload.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::atomic<bool> noise{true};
  std::thread stranger([&] {
    const uint8_t falseStart[] = {0xFD, 0xFF, 0x00};
    while (noise) {
      ::sendto(noisy, falseStart, sizeof falseStart, 0, reinterpret_cast<const sockaddr*>(&payload),
               sizeof payload);
      std::this_thread::sleep_for(50ms);  // the sender's rate, not a wait for the payload
    }
  });
  int answered = 0;
  for (int i = 0; i < 30; ++i) {
    answered +=
        gcs.command(171, kCmdGimbalManagerConfigure, {-2, -2, -1, -1, 0, 0, 0}) == kResultAccepted;
  }
  EXPECT_EQ(answered, 30) << "commands answered beside the stranger's bytes";
  constexpr int kResultDenied = 2;
  EXPECT_EQ(gcs.command(171, kCmdGimbalManagerPitchYaw, {-1e30F, 0, NAN, NAN, 0, 0, 0}),
            kResultDenied);
  noise = false;
  stranger.join();
  ::close(noisy);
  const std::string log = d().log().substr(std::min(logMark, d().log().size()));
  EXPECT_EQ(log.find("saturated to"), std::string::npos) << tail(log);
}

std::vector<fs::path> filesLike(const fs::path& folder, const std::string& prefix,
                                const std::string& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(WholeSystemTest, GroundControlRecordsAPlayableSegmentAndTakesASnapshot) {
  const fs::path folder = d().media / "camera0";
  GroundStation gcs;
  ASSERT_TRUE(gcs.bound()) << "127.0.0.1:14550 is taken";
  const std::string started =
      groundCommand({"0x20", "recording=true", "targetcammask=1"}, 3, "recordingCamMask");
  EXPECT_NE(started.find("recordingCamMask"), std::string::npos) << started;
  // The ground control node's recording state reaches a MAVLink ground station: the payload
  // application's recording status (65001) asked for, its camera mask (byte 32) says camera 0.
  const auto recording = Clock::now();
  int ack = -1;
  const int mask = mavlinkRecordingMask(gcs, &ack);
  EXPECT_EQ(mask, 1) << "recordingCamMask of MAVLink message 65001; request acknowledged with "
                     << ack;
  std::this_thread::sleep_until(recording + 4s);
  groundCommand({"0x20", "recording=false", "targetcammask=1"}, 3);
  ASSERT_TRUE(waitUntil([&] { return d().log().find("recording stopped") != std::string::npos; }))
      << "the recorder never logged the end of the segment";
  const std::vector<fs::path> segments = filesLike(folder, "rec_", ".ts");
  ASSERT_EQ(segments.size(), 1u) << "segments in " << folder;
  {
    VideoClient file(segments.front().string());
    ASSERT_TRUE(file.error().empty()) << file.error();
    const int pictures = file.drain(30s);
    EXPECT_GE(pictures, 30) << "pictures decoded from " << segments.front();
  }
  const std::vector<SwJsonObject> klv = dumpKlv(segments.front().string(), 60s);
  EXPECT_GE(klv.size(), 30u) << "KLV packets in " << segments.front();

  const std::string snapshot = groundCommand({"0x21", "targetcammask=1"}, 3);
  std::vector<fs::path> snapshots;
  ASSERT_TRUE(waitUntil([&] {
    snapshots = filesLike(folder, "snap_", ".jpg");
    return !snapshots.empty() && fs::file_size(snapshots.front()) > 1000;
  })) << "no snapshot in "
      << folder << "; ground_command said:\n"
      << snapshot;
  // The recorder writes a snapshot aside and moves it into place whole.
  const std::string jpeg = readFile(snapshots.front());
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[jpeg.size() - 2]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[jpeg.size() - 1]), 0xD9);
  EXPECT_NE(jpeg.find("<x:xmpmeta"), std::string::npos) << "no XMP packet";
  EXPECT_NE(jpeg.find("\xFF\xFE"), std::string::npos) << "no JSON comment segment";

  // The same from a MAVLink ground station: the payload application's snapshot command on
  // camera 1 (mask 2) reaches the ground control node through the task engine's rules.
  constexpr uint16_t kCmdTrigSnapshot = 60021;
  ASSERT_EQ(gcs.command(154, kCmdTrigSnapshot, {2, 0, 0, 0, 0, 0, 0}), kResultAccepted);
  const fs::path folder1 = d().media / "camera1";
  EXPECT_TRUE(waitUntil([&] {
    const std::vector<fs::path> shots = filesLike(folder1, "snap_", ".jpg");
    return !shots.empty() && fs::file_size(shots.front()) > 1000;
  })) << "no snapshot in "
      << folder1 << " after the MAVLink command";
}

// The storage a ground station is shown is the media volume as statvfs measures it, and below
// the recorder's free-space floor a recording and a picture are refused with the reason, on
// MAVLink and to ground control's sender, and no file appears.
TEST_F(WholeSystemTest, StorageIsTheMediaVolumeAndWritesBelowItsFloorAreRefused) {
  const fs::path folder = d().media / "camera0";
  GroundStation gcs;
  ASSERT_TRUE(gcs.bound()) << "127.0.0.1:14550 is taken";
  // STORAGE_INFORMATION of the day camera, asked every second until `accept` takes one.
  const auto storage = [&](const std::function<bool(const mavlink_storage_information_t&)>& accept)
      -> std::optional<mavlink_storage_information_t> {
    std::optional<mavlink_storage_information_t> found;
    for (int attempt = 0; attempt < 30 && !found; ++attempt) {
      gcs.commandLong(100, 512, {261, 0, 0, 0, 0, 0, 0});
      gcs.receive(
          [&](const mavlink_message_t& m) {
            if (m.msgid != MAVLINK_MSG_ID_STORAGE_INFORMATION || m.compid != 100) return false;
            mavlink_storage_information_t p{};
            mavlink_msg_storage_information_decode(&m, &p);
            if (accept(p)) found = p;
            return found.has_value();
          },
          1s);
    }
    return found;
  };
  struct statvfs volume {};
  ASSERT_EQ(::statvfs(d().media.c_str(), &volume), 0);
  const double totalMiB = static_cast<double>(volume.f_blocks) * volume.f_frsize / 1048576.0;
  const double freeMiB = static_cast<double>(volume.f_bavail) * volume.f_frsize / 1048576.0;
  const auto ready = storage([](const auto& p) { return p.status == 2; });
  ASSERT_TRUE(ready) << "no STORAGE_INFORMATION ready";
  EXPECT_NEAR(ready->total_capacity, totalMiB, 1.0) << "the volume, not the folder quota";
  // Other programs write on this volume meanwhile.
  EXPECT_NEAR(ready->available_capacity, freeMiB, 512.0);
  EXPECT_NEAR(ready->used_capacity, ready->total_capacity - ready->available_capacity, 1.0);

  // A floor beyond the volume's free space on both recorders (one disk is reported).
  const auto setFloor = [&](int64_t mib) {
    for (const char* recorder : {"/camera0/Recorder", "/camera1/Recorder"}) {
      auto client = std::make_shared<rclcpp::AsyncParametersClient>(d().node, recorder);
      ASSERT_TRUE(client->wait_for_service(30s)) << recorder;
      auto set = client->set_parameters({rclcpp::Parameter("min_fs_free_mb", mib)});
      ASSERT_EQ(set.wait_for(30s), std::future_status::ready) << recorder;
      ASSERT_TRUE(set.get().at(0).successful) << recorder << ": " << set.get().at(0).reason;
    }
  };
  struct Restore {
    std::function<void()> undo;
    ~Restore() { undo(); }
  } restore{[&] { setFloor(1024); }};
  setFloor(static_cast<int64_t>(freeMiB) + 4096);
  const auto full = storage([](const auto& p) { return p.status == 0; });
  ASSERT_TRUE(full) << "the storage stayed ready below the floor";
  EXPECT_NEAR(full->total_capacity, totalMiB, 1.0) << "the figures stay the volume's";

  const size_t filesBefore = filesLike(folder, "rec_", ".ts").size();
  const size_t picturesBefore = filesLike(folder, "snap_", ".jpg").size();
  constexpr uint16_t kCmdVideoStartCapture = 2500;
  constexpr uint16_t kCmdImageStartCapture = 2000;
  for (const auto& [command, params] :
       {std::pair<uint16_t, std::array<float, 7>>{kCmdVideoStartCapture, {0, 0, 0, 0, 0, 0, 0}},
        {kCmdImageStartCapture, {0, 0, 1, 11, 0, 0, 0}}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(gcs.command(100, command, params), 2) << "DENIED";
    std::string text;
    gcs.receive(
        [&](const mavlink_message_t& m) {
          if (m.msgid != MAVLINK_MSG_ID_STATUSTEXT) return false;
          mavlink_statustext_t t{};
          mavlink_msg_statustext_decode(&m, &t);
          text.assign(t.text, strnlen(t.text, sizeof t.text));
          return text.find("floor") != std::string::npos;
        },
        3s);
    EXPECT_NE(text.find("MiB floor"), std::string::npos) << text;
  }
  // Ground control's sender is told the recorder's reason; its answer is the recorder's last
  // word on the start, after which no file may appear.
  const std::string answer =
      groundCommand({"0x20", "recording=true", "targetcammask=1"}, 3, "recordingMessage0");
  EXPECT_NE(answer.find("espace libre insuffisant"), std::string::npos) << answer;
  const std::string shot = groundCommand({"0x21", "targetcammask=1"}, 3, "snapshotMessage0");
  EXPECT_NE(shot.find("espace libre insuffisant"), std::string::npos) << shot;
  EXPECT_EQ(filesLike(folder, "rec_", ".ts").size(), filesBefore);
  EXPECT_EQ(filesLike(folder, "snap_", ".jpg").size(), picturesBefore);
}

// The tracker's box, in pixels of the picture it was computed on, from a "detection.v1".
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};

std::optional<Box> trackedBox(const registry_bridge::msg::RegistryEvent& e) {
  const SwJsonValue payload = RegistryBridgeCodec::nodesToJson(e.nodes);
  if (!payload.isObject()) return std::nullopt;
  const SwJsonObject o = payload.toObject();
  const SwJsonValue list = o.value("detections");
  if (!list.isArray() || list.toArray().empty()) return std::nullopt;
  const SwJsonObject first = list.toArray().at(0).toObject();
  Box b;
  b.x = number(first, "x").value_or(-1);
  b.y = number(first, "y").value_or(-1);
  b.w = number(first, "w").value_or(-1);
  b.h = number(first, "h").value_or(-1);
  if (b.w <= 0 || b.h <= 0) return std::nullopt;
  return b;
}

TEST_F(WholeSystemTest, ADesignatedBoxIsTrackedAndDrawnInTheStream) {
  // Designated as an operator does, through the ground control node's tracking request (item
  // 0x00) on camera 1, which runs no detector of its own: every box on its stream is the
  // tracker's. The target is the warm car on the southern road, right of the centre with the
  // gimbal at rest: it stands still, so a tracker that falls behind on a loaded machine still
  // holds it (a patch of the sky's drifting ripples, designated before, was lost after a box or
  // two there, and then nothing is drawn). The render draws a box only on a picture at most ten
  // pictures after the one it was computed on. The pictures are read from the designation on,
  // by a client that was opened before it and always hands over the newest pictures.
  const bool atRest = waitUntil(
      [&] {
        const std::vector<SwJsonObject> packets = dumpLiveKlv("rtsp://127.0.0.1:5004/video", 30);
        if (packets.empty()) return false;
        return angleDistance(number(packets.back(), "SENSOR_RELATIVE_AZIMUTH_ANGLE").value_or(NAN),
                             0) < 0.5 &&
               angleDistance(
                   number(packets.back(), "SENSOR_RELATIVE_ELEVATION_ANGLE").value_or(NAN), 0) <
                   0.5;
      },
      60s, 0ms);
  ASSERT_TRUE(atRest) << "the gimbal did not come back to rest; " << dumpEnding_;
  VideoClient live("rtsp://127.0.0.1:5006/video", /*latestOnly=*/true);
  const std::optional<Picture> plain = live.newestOf(10, 10s);
  ASSERT_TRUE(plain) << "no picture from camera 1 in 10 s: " << live.problems();

  const size_t mark = eventCount();
  std::future<std::string> command = std::async(std::launch::async, [this] {
    return groundCommand({"0x00", "trackingPosX=0.70", "trackingPosY=0.755", "roiWidth=0.05",
                          "roiHeight=0.055", "targetcammask=2", "algorithmName=CSRTTrackingAlgo"},
                         4, "128 0x80 numTrackers = 1");
  });
  // The tracker's instance: the one producing detections on camera 1 since the designation.
  std::string uuid;
  const auto isTracker = [&](const registry_bridge::msg::RegistryEvent& e) {
    if (e.source_ns != "/camera1" || e.type != "detection.v1") return false;
    if (uuid.empty()) uuid = e.uuid;
    return e.uuid == uuid;
  };

  // Camera 1's scene is grey; the tracker's box is drawn in colour. A streamed picture is
  // compared with the boxes the tracker reported in the 5 s before it reached the client (its
  // box is drawn on the frame it was computed on, or a few frames later from the look-back, and
  // the picture leaves the server after the report; how long after is the whole-system
  // benchmark's figure, this bound only has to hold on a machine too slow for the deployment):
  // coloured pixels within those boxes, with a margin of half a box, against coloured pixels
  // elsewhere. The bottom rows, which hold the KLV text overlay, are left out.
  const auto coloured = [](const Picture& p, int x, int y) {
    const uint8_t* c = p.at(x, y);
    return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}) > 60;
  };
  const auto count = [&](const Picture& p, const std::vector<Box>& boxes, int& near,
                         int& elsewhere) {
    near = elsewhere = 0;
    for (int y = 0; y < p.height * 85 / 100; ++y) {
      for (int x = 0; x < p.width; ++x) {
        const bool isNear = std::any_of(boxes.begin(), boxes.end(), [&](const Box& b) {
          return x >= b.x - b.w / 2 && x <= b.x + b.w * 1.5 && y >= b.y - b.h / 2 &&
                 y <= b.y + b.h * 1.5;
        });
        (isNear ? near : elsewhere) += coloured(p, x, y);
      }
    }
  };

  // A few reports show the road from the designation to the registry.
  constexpr int kEnoughDetections = 3;
  std::vector<std::pair<Clock::time_point, Box>> reported;  // by arrival at the test
  size_t scanned = 0;
  int detections = 0;
  int nearAfter = 0, elsewhereAfter = 0, paired = 0;
  std::optional<Picture> drawn;
  std::vector<Box> drawnBoxes;
  constexpr auto kBoxToPicture = 5s;
  const auto end = Clock::now() + 30s;
  while (Clock::now() < end && (nearAfter < 200 || detections < kEnoughDetections)) {
    std::optional<Picture> picture = live.next(2s);
    const Clock::time_point arrival = Clock::now();
    const std::vector<registry_bridge::msg::RegistryEvent> events = eventsSince(mark + scanned);
    const std::vector<Clock::time_point> arrivals = eventArrivalsSince(mark + scanned);
    for (size_t i = 0; i < events.size() && i < arrivals.size(); ++i) {
      if (!isTracker(events[i])) continue;
      if (auto b = trackedBox(events[i])) {
        reported.emplace_back(arrivals[i], *b);
        ++detections;
      }
    }
    scanned += std::min(events.size(), arrivals.size());
    if (!picture || nearAfter >= 200) continue;
    std::vector<Box> recent;
    for (const auto& [when, b] : reported) {
      if (when <= arrival && arrival - when <= kBoxToPicture) recent.push_back(b);
    }
    if (recent.empty()) continue;  // not tracking yet, or the target was lost
    ++paired;
    int near = 0, elsewhere = 0;
    count(*picture, recent, near, elsewhere);
    if (!drawn || near > nearAfter) {
      nearAfter = near;
      elsewhereAfter = elsewhere;
      drawn = std::move(picture);
      drawnBoxes = std::move(recent);
    }
  }
  const std::string designated = command.get();
  EXPECT_NE(designated.find("128 0x80 numTrackers = 1"), std::string::npos) << designated;
  EXPECT_NE(designated.find("128 0x80 activatedModes.hasTracker = true"), std::string::npos)
      << designated;
  if (reported.empty()) {
    std::map<std::string, int> seen;
    for (const auto& e : eventsSince(mark))
      ++seen[e.source_ns + " " + e.type + " " + e.producer + " " + e.uuid];
    std::string list;
    for (const auto& [what, n] : seen) list += "  " + what + ": " + std::to_string(n) + "\n";
    FAIL() << "no detection.v1 of a tracker on camera 1 on /RegistryBridge/events; seen:\n"
           << list << "ground_command said:\n"
           << designated;
  }
  EXPECT_GE(detections, kEnoughDetections);
  ASSERT_TRUE(drawn) << "no streamed picture within " << kBoxToPicture.count()
                     << " s of a reported box";

  // MAVLink reports the same tracker: CAMERA_TRACKING_IMAGE_STATUS of the infrared camera (101)
  // says it tracks, with a rectangle around the box the tracker reported (normalised). It used
  // to be answered UNSUPPORTED for a tracker started by ground control.
  {
    GroundStation gcs;
    ASSERT_TRUE(gcs.bound()) << "127.0.0.1:14550 is taken";
    ASSERT_EQ(gcs.command(101, 511, {275, 200000, 0, 0, 0, 0, 0}), kResultAccepted);
    mavlink_camera_tracking_image_status_t status{};
    const bool tracking = gcs.receive(
        [&](const mavlink_message_t& m) {
          if (m.msgid != MAVLINK_MSG_ID_CAMERA_TRACKING_IMAGE_STATUS || m.compid != 101)
            return false;
          mavlink_msg_camera_tracking_image_status_decode(&m, &status);
          return status.tracking_status == 1;  // CAMERA_TRACKING_STATUS_FLAGS_ACTIVE
        },
        10s);
    EXPECT_TRUE(tracking) << "no CAMERA_TRACKING_IMAGE_STATUS of an active tracker from 101";
    if (tracking) {
      const Box& box = drawnBoxes.back();
      const double cx = (box.x + box.w / 2) / plain->width;
      const double cy = (box.y + box.h / 2) / plain->height;
      EXPECT_EQ(status.tracking_mode, 2);  // CAMERA_TRACKING_MODE_RECTANGLE
      EXPECT_NEAR((status.rec_top_x + status.rec_bottom_x) / 2, cx, 0.05);
      EXPECT_NEAR((status.rec_top_y + status.rec_bottom_y) / 2, cy, 0.05);
      EXPECT_GT(status.rec_bottom_x, status.rec_top_x);
      EXPECT_GT(status.rec_bottom_y, status.rec_top_y);
    }
    gcs.command(101, 511, {275, 0, 0, 0, 0, 0, 0});
  }

  int nearBefore = 0, elsewhereBefore = 0;
  count(*plain, drawnBoxes, nearBefore, elsewhereBefore);
  const Box& last = drawnBoxes.back();
  std::printf(
      "box %.0f,%.0f %.0fx%.0f (%zu reported boxes in the window, %d pictures paired): coloured "
      "pixels near them %d (before %d), elsewhere %d (before %d)\n",
      last.x, last.y, last.w, last.h, drawnBoxes.size(), paired, nearAfter, nearBefore,
      elsewhereAfter, elsewhereBefore);
  // The outline of a box of this size is several hundred pixels, even drawn in part.
  if (!kSanitizedBuild) {
    EXPECT_GE(nearAfter, 200) << "the tracker's box is not drawn in camera 1's stream";
  }
  EXPECT_LE(nearBefore, 20);
  EXPECT_LE(elsewhereAfter, 100);
  if (HasFailure()) {
    writePpm(d().dir / "camera1_before.ppm", *plain);
    writePpm(d().dir / "camera1_tracked.ppm", *drawn);
  }
  // A region of zeros clears the trackers.
  const std::string cleared = groundCommand(
      {"0x00", "trackingPosX=0", "trackingPosY=0", "roiWidth=0", "roiHeight=0", "targetcammask=2"},
      3, "128 0x80 numTrackers = 0");
  EXPECT_NE(cleared.find("128 0x80 numTrackers = 0"), std::string::npos) << cleared;
}

// ---------------------------------------------------------------------------------------------
// The closed loop: a target designated on camera 0 off the centre, follow-me on, the gimbal
// brings it to the centre and holds it there.

// The default world's white truck (docs/simulator.md, "The default world"): its gimbal angles,
// and its place in camera 0's picture (fractions of the picture) with the gimbal at rest.
constexpr double kTruckPanDeg = 11.5;
constexpr double kTruckTiltDeg = -14.3;
constexpr double kTruckAtRestX = 830.0 / 1280.0;
constexpr double kTruckAtRestY = 603.0 / 720.0;

// Near-white pixels within a 61 x 41 window around a point of a 1280 x 720 picture (scaled to
// other sizes): the truck is the only white object of the world (about 600 of them at rest,
// none at the picture's centre, where the horizon's haze is blue-grey).
int whitePixelsAround(const Picture& p, double fx, double fy) {
  const int cx = static_cast<int>(fx * p.width);
  const int cy = static_cast<int>(fy * p.height);
  const int rx = p.width * 30 / 1280;
  const int ry = p.height * 20 / 720;
  int n = 0;
  for (int y = std::max(0, cy - ry); y <= std::min(p.height - 1, cy + ry); ++y) {
    for (int x = std::max(0, cx - rx); x <= std::min(p.width - 1, cx + rx); ++x) {
      const uint8_t* c = p.at(x, y);
      const int lo = std::min({c[0], c[1], c[2]});
      const int hi = std::max({c[0], c[1], c[2]});
      n += lo > 200 && hi - lo < 30;
    }
  }
  return n;
}

// The gimbal's pose (SENSOR_RELATIVE_AZIMUTH_ANGLE, SENSOR_RELATIVE_ELEVATION_ANGLE) of each
// KLV packet that carries it.
std::vector<std::pair<double, double>> gimbalPoses(const std::vector<SwJsonObject>& packets) {
  std::vector<std::pair<double, double>> out;
  for (const SwJsonObject& p : packets) {
    const auto azimuth = number(p, "SENSOR_RELATIVE_AZIMUTH_ANGLE");
    const auto elevation = number(p, "SENSOR_RELATIVE_ELEVATION_ANGLE");
    if (azimuth && elevation) out.emplace_back(*azimuth, *elevation);
  }
  return out;
}

// What every command item of the turret's gimbal class (class code 0) can carry, as the deployed
// description declares it: its raw type's range times its scaling, by (bloc id, item name).
std::map<std::pair<uint32_t, std::string>, std::pair<double, double>> gimbalCommandRanges(
    const fs::path& description) {
  static const std::map<std::string, std::pair<double, double>> kRawRange{
      {"UInt8", {0, 255}},           {"Int8", {-128, 127}},
      {"UInt16", {0, 65535}},        {"Int16", {-32768, 32767}},
      {"UInt32", {0, 4294967295.0}}, {"Int32", {-2147483648.0, 2147483647.0}},
      {"BitField8", {0, 255}}};
  std::map<std::pair<uint32_t, std::string>, std::pair<double, double>> out;
  // toObject() and toArray() refer into their value: every value is held while it is read.
  const SwJsonValue protocol = parseObject(readFile(description)).value("protocol");
  const SwJsonValue classes = protocol.toObject().value("classes");
  for (const auto& [className, classValue] : classes.toObject()) {
    const SwJsonObject& gimbalClass = classValue.toObject();
    if (number(gimbalClass, "classCode") != 0.0) continue;
    const SwJsonValue commands = gimbalClass.value("Commands");
    for (const auto& [blocName, blocValue] : commands.toObject()) {
      const SwJsonObject& bloc = blocValue.toObject();
      const SwJsonValue id = bloc.value("id");
      const uint32_t blocId = id.isNumber()
                                  ? static_cast<uint32_t>(id.toDouble())
                                  : static_cast<uint32_t>(std::stoul(id.toString(), nullptr, 0));
      const SwJsonValue items = bloc.value("item");
      for (const SwJsonValue& itemValue : items.toArray()) {
        const SwJsonObject item = itemValue.toObject();
        const auto raw = kRawRange.find(item.value("type").toString());
        if (raw == kRawRange.end()) continue;
        const double scaling = number(item, "scaling").value_or(1.0);
        out[{blocId, item.value("name").toString()}] = {raw->second.first * scaling,
                                                        raw->second.second * scaling};
      }
    }
  }
  return out;
}

TEST_F(WholeSystemTest, FollowMeBringsADesignatedTargetToTheCentreAndHoldsIt) {
  // The gimbal at rest (the MAVLink test sent it back there).
  std::vector<std::pair<double, double>> poses;
  const bool atRest = waitUntil(
      [&] {
        poses = gimbalPoses(dumpLiveKlv("rtsp://127.0.0.1:5004/video", 30));
        return !poses.empty() && angleDistance(poses.back().first, 0) < 0.5 &&
               angleDistance(poses.back().second, 0) < 0.5;
      },
      60s, 0ms);
  ASSERT_TRUE(atRest) << "KLV pose " << (poses.empty() ? NAN : poses.back().first) << ", "
                      << (poses.empty() ? NAN : poses.back().second) << "; " << dumpEnding_;
  // Each picture from a client connected for it: one kept open meanwhile would decode beside
  // the deployment for nothing.
  std::optional<Picture> before;
  {
    VideoClient live("rtsp://127.0.0.1:5004/video", /*latestOnly=*/true);
    before = live.newestOf(10, 10s);
    ASSERT_TRUE(before) << "no picture from camera 0 in 10 s: " << live.problems();
  }
  const int truckBefore = whitePixelsAround(*before, kTruckAtRestX, kTruckAtRestY);
  const int centreBefore = whitePixelsAround(*before, 0.5, 0.5);
  EXPECT_GE(truckBefore, 300) << "the white truck is not where the default world has it at rest";
  EXPECT_LE(centreBefore, 30);
  if (!kSanitizedBuild) {
    EXPECT_MACHINE_FAST_ENOUGH(before->width, before->height, configuredFps(d().deploy, 0));
  }

  // The operator designates the truck on camera 0 (the detector's tracks there are of its own
  // instance; the designated tracker's is a new one, track 0).
  std::set<std::string> detectorUuids;
  for (const auto& e : eventsSince(0)) {
    if (e.source_ns == "/camera0" && e.type == "detection.v1") detectorUuids.insert(e.uuid);
  }
  const size_t eventMark = eventCount();
  const std::string designated =
      groundCommand({"0x00", "trackingPosX=" + std::to_string(kTruckAtRestX - 0.03),
                     "trackingPosY=" + std::to_string(kTruckAtRestY - 0.025), "roiWidth=0.06",
                     "roiHeight=0.05", "targetcammask=1", "algorithmName=CSRTTrackingAlgo"},
                    4, "128 0x80 numTrackers = 1");
  EXPECT_NE(designated.find("128 0x80 numTrackers = 1"), std::string::npos) << designated;
  std::string uuid;
  struct Centre {
    Clock::time_point when;
    double dx = 0, dy = 0;  // from the picture's centre, in pixels
    uint64_t frame = 0;     // the picture's id
  };
  std::vector<Centre> centres;
  size_t scanned = 0;
  const auto collect = [&] {
    const std::vector<registry_bridge::msg::RegistryEvent> events =
        eventsSince(eventMark + scanned);
    const std::vector<Clock::time_point> arrivals = eventArrivalsSince(eventMark + scanned);
    const size_t n = std::min(events.size(), arrivals.size());
    for (size_t i = 0; i < n; ++i) {
      const auto& e = events[i];
      if (e.source_ns != "/camera0" || e.type != "detection.v1" || detectorUuids.count(e.uuid) != 0)
        continue;
      if (uuid.empty()) uuid = e.uuid;
      if (e.uuid != uuid) continue;
      if (const auto b = trackedBox(e)) {
        centres.push_back({arrivals[i], b->x + b->w / 2 - e.img.width / 2.0,
                           b->y + b->h / 2 - e.img.height / 2.0, e.frame_id});
      }
    }
    scanned += n;
  };
  ASSERT_TRUE(waitUntil([&] {
    collect();
    return !centres.empty();
  })) << "no box of the designated tracker on camera 0";
  // Designated off the centre: about 190 pixels right of it and 240 below.
  EXPECT_GT(centres.front().dx, 150);
  EXPECT_GT(centres.front().dy, 200);

  // Follow-me on camera 0, the designated track. The time origin is the tracking state "READY"
  // that active gimbal tracking reports as follow-me comes on.
  size_t gimbalMark = 0;
  {
    std::lock_guard<std::mutex> lock(d().gimbalMutex);
    gimbalMark = d().gimbalValues.size();
  }
  const size_t logMark = d().log().size();
  std::future<std::string> follow = std::async(std::launch::async, [this] {
    return groundCommand({"0x01", "trackingState=true", "camId=0", "trackerId=0"}, 3,
                         "128 0x80 activatedModes.followMeEnabled = true");
  });
  const auto gimbalSince = [&] {
    std::lock_guard<std::mutex> lock(d().gimbalMutex);
    return std::vector<std::pair<Clock::time_point, device_linker::msg::DeviceMessage>>(
        d().gimbalValues.begin() + static_cast<std::ptrdiff_t>(gimbalMark), d().gimbalValues.end());
  };
  std::optional<Clock::time_point> ready;
  // Within this distance of the centre (about 1.3 degrees of the day lens at its widest) the
  // target counts as centred; it must then stay there, every box, for the hold time.
  constexpr double kTolerancePx = 24;
  constexpr auto kHold = 4s;
  const auto within = [&](const Centre& c) { return std::hypot(c.dx, c.dy) <= kTolerancePx; };
  // The first box after the origin from which on every box is centred.
  const auto settledIndex = [&]() -> std::optional<size_t> {
    std::optional<size_t> first;
    for (size_t i = 0; i < centres.size(); ++i) {
      if (!ready || centres[i].when < *ready) continue;
      if (!within(centres[i])) {
        first.reset();
      } else if (!first) {
        first = i;
      }
    }
    return first;
  };
  // A sanitizer build runs the trackers and the pictures several times slower: there the loop is
  // only required to settle and hold, within a bound that ends as soon as it has. Elsewhere it
  // settles within 20 s (a loaded machine of two cores; measured under 3 s on a quiet one).
  const auto deadline = Clock::now() + 60s;
  std::optional<size_t> settled;
  while (Clock::now() < deadline) {
    collect();
    if (!ready) {
      for (const auto& [when, m] : gimbalSince()) {
        if (m.key == "AGT_STATE" && m.value.string_value == "READY") {
          ready = when;
          break;
        }
      }
    }
    settled = settledIndex();
    if (settled && centres.back().when - centres[*settled].when >= kHold) break;
    std::this_thread::sleep_for(100ms);
  }
  const std::string followed = follow.get();
  EXPECT_NE(followed.find("128 0x80 activatedModes.followMeEnabled = true"), std::string::npos)
      << followed;
  ASSERT_TRUE(ready) << "active gimbal tracking never reported READY";
  // The gimbal holds the target while its pose is read: the KLV of the stream and the picture
  // an operator sees.
  const std::vector<std::pair<double, double>> held =
      gimbalPoses(dumpLiveKlv("rtsp://127.0.0.1:5004/video", 30));
  const std::string heldDumpEnding = dumpEnding_;
  // From a client connected now (one kept open since the designation fell behind on a loaded
  // machine, was dropped by the server as a viewer that takes nothing, and its last pictures
  // showed the gimbal at rest).
  std::optional<Picture> after;
  std::string afterProblems;
  {
    VideoClient now("rtsp://127.0.0.1:5004/video", /*latestOnly=*/true);
    after = now.newestOf(5, 10s);
    if (!after) afterProblems = now.problems();
  }
  collect();
  settled = settledIndex();

  std::string trace;  // the boxes' distances from the centre, for a failure's message
  for (const Centre& c : centres) {
    if (ready && c.when >= *ready) {
      char line[64];
      std::snprintf(line, sizeof line, " %.1fs:%.0f",
                    std::chrono::duration<double>(c.when - *ready).count(), std::hypot(c.dx, c.dy));
      trace += line;
    }
  }
  // Where the designated track's boxes stood when the loop did not settle: none after the
  // origin means the tracker stopped reporting, not the gimbal failing to centre.
  std::string boxes = std::to_string(centres.size()) + " boxes of the designated track";
  if (!centres.empty() && ready) {
    boxes += ", the last " +
             std::to_string(std::chrono::duration<double>(centres.back().when - *ready).count()) +
             " s after the origin";
  }
  ASSERT_TRUE(settled) << "the target never came within " << kTolerancePx
                       << " pixels of the centre to stay (" << boxes
                       << "); distances since follow-me:" << trace;
  const double settleS = std::chrono::duration<double>(centres[*settled].when - *ready).count();
  if (!kSanitizedBuild) {
    EXPECT_LE(settleS, 20.0) << "seconds to centre the target; distances since follow-me:" << trace;
  }
  const double heldS =
      std::chrono::duration<double>(centres.back().when - centres[*settled].when).count();
  double worst = 0, sum = 0, longestGapS = 0;
  uint64_t longestGapPictures = 0;
  for (size_t i = *settled; i < centres.size(); ++i) {
    worst = std::max(worst, std::hypot(centres[i].dx, centres[i].dy));
    sum += std::hypot(centres[i].dx, centres[i].dy);
    if (i > *settled) {
      longestGapS =
          std::max(longestGapS,
                   std::chrono::duration<double>(centres[i].when - centres[i - 1].when).count());
      if (centres[i].frame > centres[i - 1].frame) {
        longestGapPictures = std::max(longestGapPictures, centres[i].frame - centres[i - 1].frame);
      }
    }
  }
  const size_t heldBoxes = centres.size() - *settled;
  std::printf(
      "closed loop: centred %.2f s after follow-me on, held %.1f s over %zu boxes (mean %.1f px, "
      "worst %.1f px, last %.1f px from the centre, longest gap %llu pictures, %.2f s "
      "between arrivals)\n",
      settleS, heldS, heldBoxes, sum / static_cast<double>(heldBoxes), worst,
      std::hypot(centres.back().dx, centres.back().dy),
      static_cast<unsigned long long>(longestGapPictures), longestGapS);
  EXPECT_GE(heldS, std::chrono::duration<double>(kHold).count())
      << "distances since follow-me:" << trace;
  // A hold that rests on a handful of boxes proves nothing: two a second at the least.
  EXPECT_GE(heldBoxes, 8u) << "the tracker reported few boxes while the target was held";
  // The tracker keeps reporting the held target: a silence of 5 s is a stall, not a slow
  // machine. In the pictures' time, not in arrivals here: on a loaded machine this process and
  // the transport deliver the boxes in bursts. Picture ids count every picture of the capture
  // process; their rate over the hold turns a gap of ids into seconds.
  const double idsPerSecond =
      heldS > 0 ? static_cast<double>(centres.back().frame - centres[*settled].frame) / heldS : 0;
  ASSERT_GT(idsPerSecond, 0) << "picture ids of the held boxes";
  EXPECT_LE(static_cast<double>(longestGapPictures) / idsPerSecond, 5.0)
      << "the tracker stopped reporting the held target (" << longestGapPictures << " of "
      << idsPerSecond << " picture ids a second)";

  // The pose settles on the truck's angles.
  ASSERT_GE(held.size(), 5u) << "KLV packets while the target was held; " << heldDumpEnding;
  double azMin = 1e9, azMax = -1e9, elMin = 1e9, elMax = -1e9;
  for (const auto& [az, el] : held) {
    azMin = std::min(azMin, az);
    azMax = std::max(azMax, az);
    elMin = std::min(elMin, el);
    elMax = std::max(elMax, el);
  }
  std::printf(
      "closed loop: KLV pose while held azimuth %.3f..%.3f, elevation %.3f..%.3f (truck at %.1f, "
      "%.1f)\n",
      azMin, azMax, elMin, elMax, kTruckPanDeg, kTruckTiltDeg);
  EXPECT_LT(angleDistance(azMin, kTruckPanDeg), 1.0);
  EXPECT_LT(angleDistance(azMax, kTruckPanDeg), 1.0);
  EXPECT_LT(std::fabs(elMin - kTruckTiltDeg), 1.0);
  EXPECT_LT(std::fabs(elMax - kTruckTiltDeg), 1.0);
  EXPECT_LT(azMax - azMin, 0.3) << "the pan does not settle";
  EXPECT_LT(elMax - elMin, 0.3) << "the tilt does not settle";

  // What the operator sees: the truck at the centre of the picture.
  ASSERT_TRUE(after) << "no picture from camera 0 while the target was held: " << afterProblems;
  const int centreAfter = whitePixelsAround(*after, 0.5, 0.5);
  std::printf(
      "closed loop: white pixels around the truck's rest place %d before, at the centre %d "
      "before and %d while held\n",
      truckBefore, centreBefore, centreAfter);
  EXPECT_GE(centreAfter, 300) << "the truck is not at the centre of camera 0's picture";

  // No turret item saturates: every value written to the gimbal's linker lies within what its
  // item carries in the deployed description, the rates within the law's deployed limit, and the
  // linker never cut a value.
  const auto ranges = gimbalCommandRanges(d().deploy / "config/TurretProtocol.json");
  const auto rateRange = ranges.find({1, "Azi"});
  ASSERT_NE(rateRange, ranges.end())
      << "no rate item \"Azi\" in bloc 1 of the turret's description";
  const double cmdMaxRadS =
      number(
          parseObject(readFile(d().deploy / "systemConfig/local/root_active_gimbal_tracking.json")),
          "cmd_max_deg_s")
          .value_or(NAN) *
      M_PI / 180;
  double fastest = 0;
  std::string fastestItem;
  int rateCommands = 0;
  std::string outOfRange;
  for (const auto& [when, m] : gimbalSince()) {
    if (m.device_id != 0 || m.value.type != rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE)
      continue;
    const auto range = ranges.find({m.message_id, m.key});
    if (range == ranges.end()) continue;
    const double v = m.value.double_value;
    if (!(v >= range->second.first && v <= range->second.second)) {
      outOfRange += " " + m.key + "=" + std::to_string(v);
    }
    if (m.message_id == 1 && (m.key == "Azi" || m.key == "Ele")) {
      ++rateCommands;
      if (std::fabs(v) > fastest) {
        fastest = std::fabs(v);
        fastestItem = m.key;
      }
    }
  }
  std::printf(
      "closed loop: %d rate items sent, fastest %s %.3f rad/s (%.1f deg/s) of the item's "
      "%.3f..%.3f rad/s "
      "(%.0f %%), the law's limit %.3f rad/s\n",
      rateCommands, fastestItem.c_str(), fastest, fastest * 180 / M_PI, rateRange->second.first,
      rateRange->second.second, 100 * fastest / rateRange->second.second, cmdMaxRadS);
  EXPECT_GE(rateCommands, 20);
  EXPECT_EQ(outOfRange, "") << "values beyond their turret item's range";
  EXPECT_LE(fastest, cmdMaxRadS + 1e-6);
  const std::string logAfter = d().log().substr(std::min(logMark, d().log().size()));
  EXPECT_EQ(logAfter.find("saturated to"), std::string::npos) << tail(logAfter);

  if (HasFailure()) {
    writePpm(d().dir / "camera0_before_follow.ppm", *before);
    writePpm(d().dir / "camera0_followed.ppm", *after);
  }
  // Follow-me off, the tracker cleared, the gimbal back at rest for what follows.
  const std::string off = groundCommand({"0x01", "trackingState=false"}, 2,
                                        "128 0x80 activatedModes.followMeEnabled = false");
  EXPECT_NE(off.find("128 0x80 activatedModes.followMeEnabled = false"), std::string::npos) << off;
  groundCommand(
      {"0x00", "trackingPosX=0", "trackingPosY=0", "roiWidth=0", "roiHeight=0", "targetcammask=1"},
      2);
  GroundStation gcs;
  if (gcs.bound()) gcs.command(171, kCmdGimbalManagerPitchYaw, {0, 0, NAN, NAN, 0, 0, 0});
}

TEST_F(WholeSystemTest, WebConsoleLogsInServesAConfigurationFileAndWantsItsCsrfToken) {
  const fs::path secret = d().deploy / "secrets/static_file_server.initial_password";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(secret); })) << secret;
  std::string password = readFile(secret);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
    password.pop_back();

  const HttpAnswer refused = http(8080, "GET", "/api/config-files", {});
  EXPECT_EQ(refused.status, 401);

  const HttpAnswer wrong =
      http(8080, "POST", "/login", {"Content-Type: application/x-www-form-urlencoded"},
           "password=" + formEncode(password + "x"));
  EXPECT_EQ(wrong.status, 403) << wrong.head;
  EXPECT_NE(wrong.header("Set-Cookie").find("SESSIONID="), 0u);

  const HttpAnswer login =
      http(8080, "POST", "/login", {"Content-Type: application/x-www-form-urlencoded"},
           "password=" + formEncode(password));
  ASSERT_EQ(login.status, 302) << login.head;
  const std::string setCookie = login.header("Set-Cookie");
  ASSERT_EQ(setCookie.rfind("SESSIONID=", 0), 0u) << login.head;
  const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));

  const HttpAnswer session = http(8080, "GET", "/api/session", {cookie});
  ASSERT_EQ(session.status, 200);
  const std::string token = parseObject(session.body).value("csrf_token").toString();
  ASSERT_FALSE(token.empty()) << session.body;

  const std::string name = "task_engine_config.json";
  const HttpAnswer file =
      http(8080, "GET", "/api/config-download?name=" + name + "&kind=current", {cookie});
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, readFile(d().deploy / "config" / name));

  const std::string upload = "{\"description\": \"replaced by the test\"}";
  const HttpAnswer withoutToken =
      http(8080, "POST", "/api/config-upload?name=" + name, {cookie}, upload);
  EXPECT_EQ(withoutToken.status, 403);
  EXPECT_NE(withoutToken.body.find("Missing or invalid CSRF token"), std::string::npos);
  EXPECT_EQ(readFile(d().deploy / "config" / name), file.body) << "the refused upload changed it";
  const HttpAnswer badToken =
      http(8080, "POST", "/api/config-upload?name=" + name,
           {cookie, "X-CSRF-Token: " + std::string(token.size(), '0')}, upload);
  EXPECT_EQ(badToken.status, 403);
}

// What a ground station is told of the running system is what runs: the detector on camera 0
// and the stabiliser on camera 1, started by the deployment's own configuration, are reported
// on, and the day camera's stream is reported running at its rate.
TEST_F(WholeSystemTest, TheStartUpStateAndTheRunningStreamAreReportedAsTheyAre) {
  GroundStation gcs;
  ASSERT_TRUE(gcs.bound()) << "127.0.0.1:14550 is taken";
  // One extended parameter of a camera component, as its value's first byte (uint8), or -1.
  const auto readParameter = [&](uint8_t component, const char* name) {
    int value = -1;
    for (int attempt = 0; attempt < 10 && value < 0; ++attempt) {
      mavlink_message_t msg{};
      mavlink_msg_param_ext_request_read_pack(GroundStation::kSystem, GroundStation::kComponent, 0,
                                              &msg, 1, component, name, -1);
      gcs.send(msg);
      gcs.receive(
          [&](const mavlink_message_t& m) {
            if (m.msgid != MAVLINK_MSG_ID_PARAM_EXT_VALUE || m.compid != component) return false;
            mavlink_param_ext_value_t v{};
            mavlink_msg_param_ext_value_decode(&m, &v);
            if (std::string(v.param_id, strnlen(v.param_id, sizeof v.param_id)) != name)
              return false;
            value = static_cast<uint8_t>(v.param_value[0]);
            return true;
          },
          1s);
    }
    return value;
  };
  // The node asks the managers once a second after its start: the state may take that long.
  int detect = -1;
  int stab = -1;
  ASSERT_TRUE(waitUntil(
      [&] {
        detect = readParameter(100, "detect_ai");
        stab = readParameter(101, "stab_toggle");
        return detect == 1 && stab == 1;
      },
      payload_test::kDefaultWait, 500ms))
      << "detect_ai of camera 0 " << detect << ", stab_toggle of camera 1 " << stab;
  EXPECT_EQ(readParameter(101, "detect_ai"), 0);
  EXPECT_EQ(readParameter(100, "stab_toggle"), 0);

  mavlink_video_stream_information_t info{};
  bool got = false;
  for (int attempt = 0; attempt < 5 && !got; ++attempt) {
    gcs.commandLong(100, 512, {269, 0, 0, 0, 0, 0, 0});
    got = gcs.receive(
        [&](const mavlink_message_t& m) {
          if (m.msgid != MAVLINK_MSG_ID_VIDEO_STREAM_INFORMATION || m.compid != 100) return false;
          mavlink_msg_video_stream_information_decode(&m, &info);
          return true;
        },
        1s);
  }
  ASSERT_TRUE(got) << "no VIDEO_STREAM_INFORMATION of the day camera";
  EXPECT_EQ(info.flags & 1, 1) << "the stream runs";
  const double fps = configuredFps(d().deploy, 0);
  EXPECT_NEAR(info.framerate, fps, fps * 0.25);
  EXPECT_GT(info.hfov, 0);
  EXPECT_EQ(std::string(info.uri).rfind("rtsp://", 0), 0u) << info.uri;
}

// A process that dies is started again by its launcher, and what its peers had set in it is in
// force again: the simulator takes the restarted turret link over again (it came back on its
// absent serial port, and the gimbal stayed silent for good), and ground control started again
// shows the recording under way, counted from its real start (it showed none while the files
// grew).
TEST_F(WholeSystemTest, AKilledProcessComesBackAndWhatItsPeersSetIsInForceAgain) {
  GroundStation gcs;
  ASSERT_TRUE(gcs.bound()) << "127.0.0.1:14550 is taken";
  ASSERT_FALSE(killAndAwaitRestart("links").empty());
  std::string why;
  EXPECT_TRUE(pointGimbal(gcs, -10.0F, 20.0F, payload_test::kProcessWait, &why))
      << "after the links container's restart: " << why << "; log:\n"
      << tail(d().log());
  pointGimbal(gcs, 0, 0, payload_test::kDefaultWait, nullptr);

  // Before the command: the recording starts within it, and ground_command listens on after.
  const auto recordingSince = Clock::now();
  const size_t startMark = statusCount();
  const std::string started =
      groundCommand({"0x20", "recording=true", "targetcammask=1"}, 3, "recordingCamMask");
  ASSERT_NE(started.find("recordingCamMask"), std::string::npos) << started;
  // Counted for a few seconds, so that a count from the restart is told from one from the start.
  ASSERT_TRUE(waitUntil([&] {
    return statusSince(startMark).find("recordTimeSec0 = 4") != std::string::npos;
  })) << statusSince(startMark);
  ASSERT_FALSE(killAndAwaitRestart("payload_console").empty());
  // From here on every answer is the new process's: the old one is gone.
  const size_t mark = statusCount();
  std::string answers;
  const std::regex counted(R"(recordTimeSec0 = (\d+))");
  int seconds = -1;
  const bool shown = waitUntil(
      [&] {
        answers = statusSince(mark);
        seconds = -1;
        for (auto it = std::sregex_iterator(answers.begin(), answers.end(), counted);
             it != std::sregex_iterator(); ++it) {
          seconds = std::stoi((*it)[1].str());
        }
        // The camera's own flag, which the ticker sends every second: the mask goes out once,
        // at the change, maybe before this subscription has matched the new process.
        return answers.find("recordingCamMask.camera0 = true") != std::string::npos && seconds >= 4;
      },
      payload_test::kProcessWait);
  const int sinceStart = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - recordingSince).count());
  EXPECT_TRUE(shown) << "ground control started again: recordTimeSec0 " << seconds
                     << "; its answers:\n"
                     << tail(answers, 3000);
  EXPECT_LE(seconds, sinceStart + 2) << "counted from before the start";
  EXPECT_EQ(mavlinkRecordingMask(gcs), 1) << "MAVLink recording status after the restart";

  const auto stopsInLog = [&] {
    const std::string log = d().log();
    size_t n = 0;
    for (size_t at = log.find("recording stopped"); at != std::string::npos;
         at = log.find("recording stopped", at + 1))
      ++n;
    return n;
  };
  const size_t stops = stopsInLog();
  // Until the killed process's lease has passed its input reader is still matched, and
  // ground_command may take it for the node and write before the new one has matched (the
  // command is then lost with the dead process): the operator's stop is pressed again, at most
  // three times.
  bool stopped = false;
  for (int press = 0; press < 3 && !stopped; ++press) {
    groundCommand({"0x20", "recording=false", "targetcammask=1"}, 3);
    stopped = waitUntil([&] { return stopsInLog() > stops; }, 20s);
  }
  EXPECT_TRUE(stopped) << "the recording restarted ground control knew of did not stop on its "
                          "command";
}

// A file damaged while the system ran (an upload cut short, a disk error) is met at the next
// start of its reader: set aside with a line naming it, never a crash loop, and for the rules,
// the turret's protocol description and the platform value table the last good copy in force,
// so that the turret still answers and the pictures are still stamped.
TEST_F(WholeSystemTest, DamagedFilesReadAtStartAreSetAsideAndTheLastGoodRulesRun) {
  const fs::path rules = d().deploy / "config/task_engine_config.json";
  const fs::path lastGood = d().deploy / "config/task_engine_config.json.last-good";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(lastGood); })) << lastGood;
  const std::string good = readFile(rules);
  ASSERT_EQ(readFile(lastGood), good);
  const std::string truncated = good.substr(0, good.size() / 2);
  writeFile(rules, truncated);
  // The turret's protocol description, read by the gimbal's device linker.
  const fs::path protocol = d().deploy / "config/TurretProtocol.json";
  const fs::path protocolCopy = d().deploy / "config/TurretProtocol.json.last-good";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(protocolCopy); })) << protocolCopy;
  const std::string goodProtocol = readFile(protocol);
  ASSERT_EQ(readFile(protocolCopy), goodProtocol);
  const std::string cutProtocol = goodProtocol.substr(0, goodProtocol.size() / 3);
  writeFile(protocol, cutProtocol);
  // The table of platform values stamped into the pictures, read by the video container.
  const fs::path table = d().deploy / "config/image_metadata_map.json";
  const fs::path tableCopy = d().deploy / "config/image_metadata_map.json.last-good";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(tableCopy); })) << tableCopy;
  const std::string goodTable = readFile(table);
  ASSERT_EQ(readFile(tableCopy), goodTable);
  const std::string cutTable = goodTable.substr(0, goodTable.size() / 2);
  writeFile(table, cutTable);
  const size_t logMark = d().log().size();
  ASSERT_FALSE(killAndAwaitRestart("rules").empty());
  ASSERT_FALSE(killAndAwaitRestart("links").empty());
  ASSERT_FALSE(killAndAwaitRestart("video").empty());
  const auto logSince = [&] { return d().log().substr(std::min(logMark, d().log().size())); };
  EXPECT_TRUE(waitUntil([&] {
    return logSince().find("platform value table: ") != std::string::npos;
  })) << tail(logSince());
  EXPECT_NE(logSince().find("Platform value table config/image_metadata_map.json cannot be used"),
            std::string::npos)
      << tail(logSince());
  EXPECT_NE(logSince().find("Platform value table config/image_metadata_map.json put back from "
                            "its last good copy"),
            std::string::npos)
      << tail(logSince());
  EXPECT_EQ(logSince().find("no platform value is stamped"), std::string::npos) << tail(logSince());
  EXPECT_EQ(readFile(table), goodTable);
  const std::vector<fs::path> tableAside =
      filesLike(d().deploy / "config", "image_metadata_map.json.corrupt-", "");
  ASSERT_EQ(tableAside.size(), 1u);
  EXPECT_EQ(readFile(tableAside.front()), cutTable);
  EXPECT_TRUE(waitUntil([&] {
    return logSince().find(
               "Protocol file config/TurretProtocol.json put back from its last good "
               "copy") != std::string::npos;
  })) << tail(logSince());
  EXPECT_NE(logSince().find("Protocol file config/TurretProtocol.json cannot be used"),
            std::string::npos)
      << tail(logSince());
  EXPECT_EQ(logSince().find("Cannot parse protocol_files"), std::string::npos) << tail(logSince());
  EXPECT_EQ(readFile(protocol), goodProtocol);
  const std::vector<fs::path> protocolAside =
      filesLike(d().deploy / "config", "TurretProtocol.json.corrupt-", "");
  ASSERT_EQ(protocolAside.size(), 1u);
  EXPECT_EQ(readFile(protocolAside.front()), cutProtocol);
  EXPECT_TRUE(waitUntil([&] {
    return logSince().find("put back from its last good copy") != std::string::npos;
  })) << tail(logSince());
  EXPECT_NE(logSince().find("Rule file config/task_engine_config.json cannot be used"),
            std::string::npos)
      << tail(logSince());
  EXPECT_EQ(readFile(rules), good);
  const std::vector<fs::path> aside =
      filesLike(d().deploy / "config", "task_engine_config.json.corrupt-", "");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(aside.front()), truncated);
  GroundStation gcs;
  ASSERT_TRUE(gcs.bound()) << "127.0.0.1:14550 is taken";
  std::string why;
  EXPECT_TRUE(pointGimbal(gcs, -5.0F, -15.0F, payload_test::kProcessWait, &why))
      << "with the rules and the turret's protocol put back: " << why;
  pointGimbal(gcs, 0, 0, payload_test::kDefaultWait, nullptr);

  // The web console's password record.
  const fs::path record = d().deploy / "secrets/static_file_server.scrypt";
  const fs::path initial = d().deploy / "secrets/static_file_server.initial_password";
  ASSERT_TRUE(fs::exists(record));
  const std::string oldInitial = readFile(initial);
  writeFile(record, "scrypt$16384$8$1$zz\n");
  ASSERT_FALSE(killAndAwaitRestart("web_console").empty());
  EXPECT_TRUE(waitUntil([&] {
    return logSince().find("static_file_server.scrypt ; mis de côté sous") != std::string::npos;
  })) << tail(logSince());
  EXPECT_EQ(filesLike(d().deploy / "secrets", "static_file_server.scrypt.corrupt-", "").size(), 1u);
  std::string password;
  ASSERT_TRUE(waitUntil([&] {
    password = readFile(initial);
    return !password.empty() && password != oldInitial && tcpPortOpen(8080);
  })) << "no new initial password, or the console is not serving; log:\n"
      << tail(logSince());
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
    password.pop_back();
  const HttpAnswer login =
      http(8080, "POST", "/login", {"Content-Type: application/x-www-form-urlencoded"},
           "password=" + formEncode(password));
  EXPECT_EQ(login.status, 302) << login.head;
}

// A beacon that dies (killed here; in the field, stuck and killed by its launcher) leaves the
// application running: the beacon started again takes it over, and the recording under way goes
// on, its segment growing and shown recording to ground control and over MAVLink. (The
// application used to end with the beacon and a fresh, idle one was started: recording and
// follow-me gone.)
TEST_F(WholeSystemTest, ABeaconStartedAgainTakesTheApplicationOverAndTheRecordingGoesOn) {
  const fs::path folder = d().media / "camera0";
  GroundStation gcs;
  ASSERT_TRUE(gcs.bound()) << "127.0.0.1:14550 is taken";
  const size_t segmentsBefore = filesLike(folder, "rec_", ".ts").size();
  const std::string started =
      groundCommand({"0x20", "recording=true", "targetcammask=1"}, 3, "recordingCamMask");
  ASSERT_NE(started.find("recordingCamMask"), std::string::npos) << started;
  const auto recordingSince = Clock::now();
  std::vector<fs::path> segments;
  ASSERT_TRUE(waitUntil([&] {
    segments = filesLike(folder, "rec_", ".ts");
    return segments.size() == segmentsBefore + 1;
  })) << "no new segment in "
      << folder;
  const auto newest = [&] {
    std::vector<fs::path> all = filesLike(folder, "rec_", ".ts");
    std::sort(all.begin(), all.end(), [](const fs::path& a, const fs::path& b) {
      return fs::last_write_time(a) < fs::last_write_time(b);
    });
    return all.empty() ? fs::path() : all.back();
  };
  const fs::path segment = newest();
  const auto application = startedProcesses(d().log());
  const size_t logMark = d().log().size();
  const auto logSince = [&] { return d().log().substr(std::min(logMark, d().log().size())); };

  ASSERT_FALSE(killAndAwaitRestart("presence_beacon").empty());
  EXPECT_TRUE(waitUntil([&] { return logSince().find(": taken over") != std::string::npos; }))
      << tail(logSince());
  const uintmax_t sizeAtRestart = fs::file_size(segment);
  EXPECT_TRUE(waitUntil([&] { return fs::file_size(segment) > sizeAtRestart; }))
      << segment << " stopped growing";
  EXPECT_EQ(filesLike(folder, "rec_", ".ts").size(), segmentsBefore + 1);
  for (const char* name : {"video", "links", "rules", "mavlink", "payload_console"}) {
    EXPECT_EQ(startedProcesses(d().log()).at(name), application.at(name))
        << name << " was started again";
  }
  // What the operator sees: still recording, counted from its real start.
  const size_t mark = statusCount();
  const std::regex counted(R"(recordTimeSec0 = (\d+))");
  int seconds = -1;
  EXPECT_TRUE(waitUntil([&] {
    const std::string answers = statusSince(mark);
    for (auto it = std::sregex_iterator(answers.begin(), answers.end(), counted);
         it != std::sregex_iterator(); ++it) {
      seconds = std::stoi((*it)[1].str());
    }
    return seconds >= 0;
  })) << "no recording time from ground control";
  const int sinceStart = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - recordingSince).count());
  EXPECT_GE(seconds, sinceStart - 3) << "the recording started again";
  EXPECT_EQ(mavlinkRecordingMask(gcs), 1) << "MAVLink recording status after the beacon's restart";

  groundCommand({"0x20", "recording=false", "targetcammask=1"}, 3);
  EXPECT_TRUE(waitUntil([&] { return logSince().find("recording stopped") != std::string::npos; }))
      << "the recording did not stop on its command";
}

// An idle deployment logs nothing alarming: no fatal line while everything runs on, no set-up
// banner, no tracker debugging lines.
// The payload application's commands (component 154) change what ground control reports: the
// primary camera (60001) and the roll stabilisation of the render (60003), read back from the
// dialect's status (65000, 65003) that ground control's own status feeds.
TEST_F(WholeSystemTest, PayloadApplicationCommandsChangeWhatGroundControlReports) {
  GroundStation gcs;
  ASSERT_TRUE(gcs.bound()) << "127.0.0.1:14550 is taken";
  constexpr uint16_t kRequestMessage = 512;
  // The status after `command`, once `done` holds for it (or the last one read in 15 s).
  const auto until = [&](uint32_t id, const std::function<bool(const mavlink_message_t&)>& done) {
    bool reached = false;
    waitUntil(
        [&] {
          gcs.commandLong(154, kRequestMessage, {static_cast<float>(id), 0, 0, 0, 0, 0, 0});
          return reached = gcs.receive(
                     [&](const mavlink_message_t& m) { return m.msgid == id && done(m); }, 1s);
        },
        15s, 0ms);
    return reached;
  };
  const auto mainCamera = [&](int camera) {
    return until(65000, [camera](const mavlink_message_t& m) {
      mavlink_kalvo_quillomar_camera_mode_t s{};
      mavlink_msg_kalvo_quillomar_camera_mode_decode(&m, &s);
      return s.mainCamId == camera;
    });
  };
  const auto rollStab = [&](int mask) {
    return until(65003, [mask](const mavlink_message_t& m) {
      mavlink_kalvo_quillomar_roll_stab_t s{};
      mavlink_msg_kalvo_quillomar_roll_stab_decode(&m, &s);
      return s.rollStabEnabled == mask;
    });
  };
  ASSERT_EQ(gcs.command(154, 60001, {1, 0, 0, 0, 0, 0, 0}), kResultAccepted);
  EXPECT_TRUE(mainCamera(1)) << "the main camera did not become camera 1";
  ASSERT_EQ(gcs.command(154, 60001, {0, 0, 0, 0, 0, 0, 0}), kResultAccepted);
  EXPECT_TRUE(mainCamera(0));
  ASSERT_EQ(gcs.command(154, 60003, {1, 1, 0, 0, 0, 0, 0}), kResultAccepted);
  EXPECT_TRUE(rollStab(1)) << "camera 0's roll stabilisation did not come on";
  ASSERT_EQ(gcs.command(154, 60003, {1, 0, 0, 0, 0, 0, 0}), kResultAccepted);
  EXPECT_TRUE(rollStab(0));
}

TEST_F(WholeSystemTest, NothingAlarmingIsLogged) {
  const std::string log = d().log();
  for (const char* line : {"FATAL", "CALL ONCE NOT TWICE", "[TRACK_DEBUG]"}) {
    const size_t at = log.find(line);
    EXPECT_EQ(at, std::string::npos)
        << line << ": " << log.substr(at == std::string::npos ? 0 : at, 300);
  }
}

TEST_F(WholeSystemTest, CtrlCEndsEveryProcessCleanlyAndLeavesNothingRunning) {
  Deployment& dep = d();
  // Every application process came up before the stop is asked for.
  const std::string before = dep.log();
  for (const char* name : {"'video'", "'links'", "'rules'", "'mavlink'", "'payload_console'",
                           "'presence_beacon'", "'web_console'"}) {
    EXPECT_NE(before.find(std::string("process ") + name + " started with pid"), std::string::npos)
        << name << " never started";
  }
  // Every component and program of the deployment is built and running.
  EXPECT_EQ(before.find("registers no components"), std::string::npos) << tail(before);
  EXPECT_EQ(before.find("not started"), std::string::npos) << tail(before);
  dep.launcher->signal(SIGINT);  // the terminal's Ctrl-C reaches the launcher's process group
  // A process still there 3 s after the SIGINT is about to be ended by the system's launcher (its
  // bound is 4 s): its stacks, taken now, are the one trace of what it waited on. A sanitizer
  // build's teardown is slow by itself, and a process held by gdb there would miss its SIGTERM.
  const auto pids = startedProcesses(before);
  const auto stoppedLine = [](const std::string& log, const std::string& name) {
    return std::regex_search(
        log, std::regex("process '" + name + R"(' \(pid \d+\) (stopped|finished|exited))"));
  };
  if (!kSanitizedBuild && !waitUntil(
                              [&] {
                                const std::string log = dep.log();
                                return std::all_of(pids.begin(), pids.end(), [&](const auto& p) {
                                  return stoppedLine(log, p.first);
                                });
                              },
                              3s, 100ms)) {
    const std::string log = dep.log();
    for (const auto& [name, pid] : pids) {
      if (!stoppedLine(log, name))
        writeStacks(name, pid, "stacks_stop_" + name + ".txt", "3 s after the SIGINT");
    }
  }
  // The services' bound: 12 s after SIGINT, 3 s after SIGTERM, then SIGKILL.
  const auto status = dep.launcher->wait(20s);
  dep.stopped = true;
  ASSERT_TRUE(status) << "the launcher did not end within its bound; log:\n" << tail(dep.log());
  // A process of the services' own launcher that a test killed is a process that ended
  // unexpectedly, which its exit status says.
  const int expectedCode =
      dep.killedNames.count("web_console") + dep.killedNames.count("presence_beacon") > 0 ? 1 : 0;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == expectedCode)
      << "launcher status " << *status;
  const std::string log = dep.log();
  const std::regex stopLine(R"(process '([^']+)' \(pid \d+\) (stopped|finished|exited)[^\n]*)");
  const std::regex pidOf(R"(\(pid (\d+)\))");
  const auto killedOnPurpose = [&](const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, pidOf) && dep.killedPids.count(m[1].str()) > 0;
  };
  int ends = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), stopLine);
       it != std::sregex_iterator(); ++it) {
    const std::string line = it->str();
    if (killedOnPurpose(line)) continue;
    ++ends;
    // A sanitizer build's video process needs longer than the deployment's stop bound (the
    // instrumented teardown of both cameras' pipelines, then the leak check at exit): there the
    // launcher's own SIGTERM after the bound is an orderly end too.
    const bool terminatedInBound =
        kSanitizedBuild && line.find("with signal 15 (Terminated)") != std::string::npos;
    EXPECT_TRUE(line.find("exit code 0") != std::string::npos || terminatedInBound) << line;
  }
  EXPECT_GE(ends, 7) << tail(log);
  for (size_t at = log.find("exited unexpectedly"); at != std::string::npos;
       at = log.find("exited unexpectedly", at + 1)) {
    const size_t newline = log.rfind('\n', at);
    const size_t begin = newline == std::string::npos ? 0 : newline + 1;
    const std::string line = log.substr(begin, log.find('\n', at) - begin);
    EXPECT_TRUE(killedOnPurpose(line)) << line;
  }
  // A process whose middleware teardown hung was ended by its own bound, with its status: said
  // here, as it is the one trace of a goodbye its peers may not have had.
  // A process that the launcher's SIGTERM ended while stopping said where its stop was.
  for (const char* mark : {"did not end within", "while stopping ("}) {
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      const size_t newline = log.rfind('\n', at);
      const size_t begin = newline == std::string::npos ? 0 : newline + 1;
      std::printf("stop: %s\n", log.substr(begin, log.find('\n', at) - begin).c_str());
    }
  }
  // This program is the subreaper of everything the deployment started: once the launcher has
  // ended, no descendant may be left.
  int status2 = 0;
  const pid_t left = ::waitpid(-1, &status2, WNOHANG);
  EXPECT_EQ(left, -1) << "a process of the deployment is still there (pid " << left << ")";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
