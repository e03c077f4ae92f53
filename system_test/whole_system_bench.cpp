// The whole deployment on this machine, measured, and its real peer in the same run:
//  - CPU share and resident memory of every process of the launch at rest and under one RTSP
//    client and one MAVLink peer, after 1 and N minutes (memory growth between the two);
//  - the designated tracker on camera 1: boxes a second, its longest silence (in the pictures'
//    time) and how long after its first box reaches a ROS subscriber a streamed picture shows it;
//  - camera 0 at 1920x1080, 30 fps, while the gimbal pans (every picture rendered afresh): the
//    delivered frame rate and the camera-to-client latency, from the picture's UTC time stamp
//    (taken when its frame is due, before the simulator renders it; the picture's KLV packet,
//    "UNIX_TIMESTAMP") to the moment the client has decoded the picture;
//  - then, with the deployment stopped, the peer: a plain GStreamer pipeline with camera 0's
//    encoder settings (videotestsrc with a moving pattern -> x264enc -> gst-rtsp-server) and the
//    same client, each picture's index written into it and stamped when its frame is due.
//
//   whole_system_bench.sh [minutes]     (default 10; runs this program in a network namespace)
//
// WHOLE_SYSTEM_SIM_CPUS=13 (a CPU list as taskset reads it: "13", "13,14", "12-14") moves the
// simulator's picture threads (sim/*, the cameras' stand-ins) onto those CPUs once the deployment
// is up: the product's stages are then measured without the stand-ins' drawing on their cores.
// WHOLE_SYSTEM_CLIENT_CPUS likewise moves this program's clients off the deployment's cores (the
// peer's server stays on them, where the deployment ran): a client starved beside the deployment
// decodes behind the stream, and its backlog (seconds, where the KLV packets of the same pictures
// arrive within 100 ms) is then counted as the deployment's latency.
//
// Prints figures and the ratios to the targets and to the peer. Exits 1 when the deployment or
// the peer could not run, 2 when a figure misses its target (each named, with the figure, at the
// end): camera 0 delivers at least 85 % of its 30 fps, the latency is at most 50 ms at the
// median and 80 ms at p95 and at most 1.2 times the peer's median, and no process's resident
// memory grows by more than 5 % from minute 1 to the last.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SwJsonDocument.h"
#include "bench_support.hpp"
#include "dds_domain.hpp"
#include "ground_station.hpp"
#include "pulled_pipeline.hpp"
#include "rclcpp/rclcpp.hpp"
#include "registry_bridge/msg/registry_event.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "tagweave/KlvDecoder.hpp"
#include "treeform/RegistryBridgeCodec.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using namespace system_test::bench;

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
    if (key == "RssAnon:" && status >> value)
      r.anonKiB = value;
    else if (key == "RssFile:" && status >> value)
      r.fileKiB = value;
    else if (key == "RssShmem:" && status >> value)
      r.shmemKiB = value;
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
std::map<std::string, uint64_t> closeWindow(const Window& w,
                                            const std::map<std::string, pid_t>& processes,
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
    pipeline_ = std::make_unique<system_test::PulledPipeline>(
        "rtspsrc name=src location=" + url +
            " protocols=tcp latency=0 buffer-mode=none "
            "capsfilter name=branch_video caps=application/x-rtp,media=video ! rtph264depay ! "
            "h264parse ! avdec_h264 ! "
            "appsink name=video sync=false max-buffers=8 "
            "capsfilter name=branch_klv caps=application/x-rtp,media=application ! rtpklvdepay ! "
            "appsink name=klv sync=false max-buffers=64",
        std::vector<std::pair<std::string, system_test::PulledPipeline::Handler>>{
            {"video", [this](GstSample* s) { onVideo(s); }},
            {"klv", [this](GstSample* s) { onKlv(s); }}});
  }

  struct Figures {
    uint64_t decoded = 0;
    uint64_t klvPackets = 0;
    uint64_t klvFillers = 0;
    std::vector<double> latenciesMs;     // picture time stamp to decoded picture
    std::vector<double> klvLatenciesMs;  // picture time stamp to its KLV packet at the client
    double azimuthMin = NAN, azimuthMax = NAN;  // the gimbal's pan in the KLV: the scene moved
  };
  Figures take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Figures f = figures_;
    figures_.latenciesMs.clear();
    figures_.klvLatenciesMs.clear();
    return f;
  }

 private:
  void onVideo(GstSample* s) {
    const int64_t now = wallMicros();
    const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(s));
    std::lock_guard<std::mutex> lock(mutex_);
    ++figures_.decoded;
    pendingVideo_.push_back({pts, now});
    match();
  }
  void onKlv(GstSample* s) {
    const int64_t now = wallMicros();
    GstBuffer* buffer = gst_sample_get_buffer(s);
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    GstMapInfo map;
    int64_t stamp = -1;
    double azimuth = NAN;
    bool filler = false;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const std::vector<uint8_t> bytes(map.data, map.data + map.size);
      const auto members = decoder_.decode(bytes);
      const auto it = members.find("UNIX_TIMESTAMP");
      if (it != members.end() && it->second.isNumber()) stamp = it->second.toInteger();
      const auto az = members.find("SENSOR_RELATIVE_AZIMUTH_ANGLE");
      if (az != members.end() && az->second.isNumber()) azimuth = az->second.toDouble();
      // The server's filler (a picture whose packet never came) is stamped when it is sent.
      filler = !members.empty() && members.count("IMAGE_SOURCE_SENSOR") == 0;
      gst_buffer_unmap(buffer, &map);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++figures_.klvPackets;
    if (filler) ++figures_.klvFillers;
    if (std::isfinite(azimuth)) {
      figures_.azimuthMin =
          std::isfinite(figures_.azimuthMin) ? std::min(figures_.azimuthMin, azimuth) : azimuth;
      figures_.azimuthMax =
          std::isfinite(figures_.azimuthMax) ? std::max(figures_.azimuthMax, azimuth) : azimuth;
    }
    if (stamp > 0 && !filler) {
      figures_.klvLatenciesMs.push_back((now - stamp) / 1000.0);
      stamps_[pts] = stamp;
      while (stamps_.size() > 300) stamps_.erase(stamps_.begin());
      match();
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

  const KlvDecoder decoder_;
  std::mutex mutex_;
  Figures figures_;
  std::deque<std::pair<GstClockTime, int64_t>> pendingVideo_;
  std::map<GstClockTime, int64_t> stamps_;
  std::unique_ptr<system_test::PulledPipeline> pipeline_;  // last: its threads stop first
};

// ---------------------------------------------------------------------------------------------
// The designated tracker on camera 1, as the whole-system test designates it (the ground
// control node's tracking request): its boxes from /RegistryBridge/events, and camera 1's
// stream, where the box is drawn in colour on a grey scene.

// A node of this program spun on a thread of its own, once its subscriptions are made.
class SpunNode {
 public:
  explicit SpunNode(const std::string& name) : node_(std::make_shared<rclcpp::Node>(name)) {}
  ~SpunNode() { stop(); }
  rclcpp::Node& node() { return *node_; }
  void spin() {
    executor_.add_node(node_);
    spinning_ = true;
    spinner_ = std::thread([this] {
      while (spinning_) executor_.spin_once(20ms);
    });
  }
  // Before the owner's subscriptions go: no callback runs once this returns.
  void stop() {
    if (!spinner_.joinable()) return;
    spinning_ = false;
    spinner_.join();
    executor_.remove_node(node_);
  }

 private:
  std::shared_ptr<rclcpp::Node> node_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::atomic<bool> spinning_{false};
  std::thread spinner_;
};

struct ReportedBox {
  Clock::time_point arrival;
  uint64_t frame = 0;
  double cx = 0, cy = 0;  // the box's centre, in pixels of the picture it was computed on
  double w = 0, h = 0;
  int imageWidth = 0;
};

class TrackerWatch {
 public:
  TrackerWatch() {
    subscription_ = spun_.node().create_subscription<registry_bridge::msg::RegistryEvent>(
        "/RegistryBridge/events", rclcpp::QoS(rclcpp::KeepLast(200)).best_effort(),
        [this](registry_bridge::msg::RegistryEvent::ConstSharedPtr e) { onEvent(*e); });
    spun_.spin();
  }
  ~TrackerWatch() { spun_.stop(); }
  // From now on, the boxes of the first instance that reports on camera 1.
  void start() {
    std::lock_guard<std::mutex> lock(mutex_);
    watching_ = true;
    uuid_.clear();
    boxes_.clear();
  }
  std::vector<ReportedBox> boxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }

 private:
  void onEvent(const registry_bridge::msg::RegistryEvent& e) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!watching_ || e.source_ns != "/camera1" || e.type != "detection.v1") return;
    if (uuid_.empty()) uuid_ = e.uuid;
    if (e.uuid != uuid_) return;
    const SwJsonValue payload = RegistryBridgeCodec::nodesToJson(e.nodes);
    if (!payload.isObject()) return;
    const SwJsonValue list = payload.toObject().value("detections");
    if (!list.isArray() || list.toArray().empty()) return;
    const SwJsonObject first = list.toArray().at(0).toObject();
    ReportedBox b;
    b.arrival = now;
    b.frame = e.frame_id;
    b.w = first.value("w").toDouble();
    b.h = first.value("h").toDouble();
    b.cx = first.value("x").toDouble() + b.w / 2;
    b.cy = first.value("y").toDouble() + b.h / 2;
    b.imageWidth = static_cast<int>(e.img.width);
    if (b.w > 0 && b.h > 0) boxes_.push_back(b);
  }

  SpunNode spun_{"whole_system_bench"};
  rclcpp::Subscription<registry_bridge::msg::RegistryEvent>::SharedPtr subscription_;
  std::mutex mutex_;
  bool watching_ = false;
  std::string uuid_;
  std::vector<ReportedBox> boxes_;
};

// The streamed pictures of one camera as RGB, with their arrival: the centre of the coloured
// pixels in each (the drawn box on camera 1's grey scene), the bottom rows of the KLV text left
// out; pictures with fewer than 200 coloured pixels carry no box.
class BoxedPictures {
 public:
  explicit BoxedPictures(const std::string& url) {
    pipeline_ = std::make_unique<system_test::PulledPipeline>(
        "rtspsrc name=src location=" + url +
            " protocols=tcp latency=0 buffer-mode=none "
            "capsfilter name=branch_video caps=application/x-rtp,media=video ! rtph264depay ! "
            "h264parse ! avdec_h264 ! "
            "videoconvert ! video/x-raw,format=RGB ! appsink name=sink sync=false max-buffers=8",
        std::vector<std::pair<std::string, system_test::PulledPipeline::Handler>>{
            {"sink", [this](GstSample* s) { onPicture(s); }}});
  }

  struct Seen {
    Clock::time_point arrival;
    int width = 0;
    double cx = 0, cy = 0;
  };
  std::vector<Seen> boxed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  uint64_t pictures() const { return pictures_; }

 private:
  void onPicture(GstSample* s) {
    const Clock::time_point now = Clock::now();
    GstVideoInfo vi;
    GstVideoFrame frame;
    if (gst_video_info_from_caps(&vi, gst_sample_get_caps(s)) &&
        gst_video_frame_map(&frame, &vi, gst_sample_get_buffer(s), GST_MAP_READ)) {
      const auto* rgb = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
      const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
      const int width = GST_VIDEO_FRAME_WIDTH(&frame);
      const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
      double sx = 0, sy = 0;
      int n = 0;
      for (int y = 0; y < height * 85 / 100; ++y) {
        const uint8_t* row = rgb + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
          const uint8_t* c = row + x * 3;
          if (std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}) > 60) {
            sx += x;
            sy += y;
            ++n;
          }
        }
      }
      gst_video_frame_unmap(&frame);
      ++pictures_;
      if (n >= 200) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({now, width, sx / n, sy / n});
      }
    }
  }
  std::atomic<uint64_t> pictures_{0};
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::unique_ptr<system_test::PulledPipeline> pipeline_;  // last: its thread stops first
};

// ---------------------------------------------------------------------------------------------
// The peer: a plain RTSP server (gst-rtsp-server) with camera 0's encoder settings on a moving
// test pattern. Each picture gets its index written into the luma plane as 24 blocks of 32 x 32
// pixels (white for a one) on its way to the encoder, and the index is stamped (UTC) there: that
// is when the live source pushes the picture, at the time its frame is due.
constexpr int kIndexBits = 24;
constexpr int kIndexBlock = 32;

class PeerServer {
 public:
  PeerServer(int port, int bitrateKbps, int gopSize) {
    server_ = gst_rtsp_server_new();
    gst_rtsp_server_set_service(server_, std::to_string(port).c_str());
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    launch_ =
        "( videotestsrc name=picture is-live=true pattern=smpte horizontal-speed=8 ! "
        "video/x-raw,format=NV12,width=1920,height=1080,framerate=30/1 ! "
        "x264enc tune=zerolatency speed-preset=ultrafast bframes=0 byte-stream=true aud=true "
        "threads=" +
        std::to_string(peerEncoderThreads()) + " key-int-max=" + std::to_string(gopSize) +
        " bitrate=" + std::to_string(bitrateKbps) +
        " ! h264parse config-interval=1 ! rtph264pay name=pay0 pt=96 )";
    gst_rtsp_media_factory_set_launch(factory, launch_.c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    g_signal_connect(factory, "media-configure", G_CALLBACK(&PeerServer::onMediaConfigure), this);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
    gst_rtsp_mount_points_add_factory(mounts, "/peer", factory);
    g_object_unref(mounts);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    source_ = gst_rtsp_server_attach(server_, context_);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~PeerServer() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (source_ != 0) g_source_remove_by_id_in(context_, source_);
    g_main_loop_unref(loop_);
    g_object_unref(server_);
    g_main_context_unref(context_);
  }
  bool attached() const { return source_ != 0; }
  const std::string& launch() const { return launch_; }
  // The UTC time (us) at which the picture of this index was pushed, or -1.
  int64_t stampOf(uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = stamps_.find(index);
    return it == stamps_.end() ? -1 : it->second;
  }

 private:
  static void g_source_remove_by_id_in(GMainContext* context, guint id) {
    GSource* s = g_main_context_find_source_by_id(context, id);
    if (s != nullptr) g_source_destroy(s);
  }
  static void onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer self) {
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* picture = gst_bin_get_by_name(GST_BIN(bin), "picture");
    GstPad* pad = gst_element_get_static_pad(picture, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &PeerServer::onPicture, self, nullptr);
    gst_object_unref(pad);
    gst_object_unref(picture);
    gst_object_unref(bin);
  }
  static GstPadProbeReturn onPicture(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<PeerServer*>(data);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo vi;
    const bool ok = caps != nullptr && gst_video_info_from_caps(&vi, caps);
    if (caps != nullptr) gst_caps_unref(caps);
    if (!ok) return GST_PAD_PROBE_OK;
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &vi, buffer, GST_MAP_WRITE)) return GST_PAD_PROBE_OK;
    const uint32_t index = self->next_++ & ((1u << kIndexBits) - 1);
    auto* luma = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    for (int bit = 0; bit < kIndexBits; ++bit) {
      const uint8_t value = (index >> bit) & 1u ? 235 : 16;
      for (int y = 0; y < kIndexBlock; ++y) {
        std::memset(luma + static_cast<size_t>(y) * stride + bit * kIndexBlock, value, kIndexBlock);
      }
    }
    gst_video_frame_unmap(&frame);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->stamps_[index] = wallMicros();
    while (self->stamps_.size() > 600) self->stamps_.erase(self->stamps_.begin());
    return GST_PAD_PROBE_OK;
  }

  GstRTSPServer* server_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint source_ = 0;
  std::thread thread_;
  std::string launch_;
  uint32_t next_ = 0;
  std::mutex mutex_;
  std::map<uint32_t, int64_t> stamps_;
};

// The client of the peer: the same reception and decoding as the deployment's client, the
// picture's index read back from its luma plane.
class IndexedClient {
 public:
  IndexedClient(const std::string& url, PeerServer& peer) : peer_(peer) {
    pipeline_ = std::make_unique<system_test::PulledPipeline>(
        "rtspsrc name=src location=" + url +
            " protocols=tcp latency=0 buffer-mode=none "
            "capsfilter name=branch_video caps=application/x-rtp,media=video ! rtph264depay ! "
            "h264parse ! avdec_h264 ! "
            "appsink name=video sync=false max-buffers=8",
        std::vector<std::pair<std::string, system_test::PulledPipeline::Handler>>{
            {"video", [this](GstSample* s) { onPicture(s); }}});
  }
  uint64_t decoded() const { return decoded_; }
  uint64_t unread() const { return unread_; }
  std::vector<double> takeLatencies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(latenciesMs_, {});
  }

 private:
  void onPicture(GstSample* s) {
    const int64_t now = wallMicros();
    GstVideoInfo vi;
    GstVideoFrame frame;
    int64_t stamp = -1;
    if (gst_video_info_from_caps(&vi, gst_sample_get_caps(s)) &&
        gst_video_frame_map(&frame, &vi, gst_sample_get_buffer(s), GST_MAP_READ)) {
      const auto* luma = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
      const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
      uint32_t index = 0;
      for (int bit = 0; bit < kIndexBits; ++bit) {
        // The block's centre, clear of the encoder's smearing at its edges.
        int sum = 0;
        for (int y = 8; y < 24; ++y) {
          for (int x = 8; x < 24; ++x)
            sum += luma[static_cast<size_t>(y) * stride + bit * kIndexBlock + x];
        }
        if (sum / 256 > 125) index |= 1u << bit;
      }
      gst_video_frame_unmap(&frame);
      stamp = peer_.stampOf(index);
    }
    ++decoded_;
    if (stamp < 0) {
      ++unread_;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    latenciesMs_.push_back((now - stamp) / 1000.0);
  }

  PeerServer& peer_;
  std::atomic<uint64_t> decoded_{0}, unread_{0};
  std::mutex mutex_;
  std::vector<double> latenciesMs_;
  std::unique_ptr<system_test::PulledPipeline> pipeline_;  // last: its thread stops first
};

// Camera 0's picture ids at each stage of its road (the simulator's capture topic, the image
// metadata node, the render node): where pictures are lost, and whether the camera stand-in
// itself delivered its rate. Counted from a window's start, as the client's pictures are.
class StageRates {
 public:
  StageRates() {
    for (size_t i = 0; i < kStages.size(); ++i) {
      subscriptions_.push_back(spun_.node().create_subscription<std_msgs::msg::UInt64>(
          kStages[i].topic, rclcpp::QoS(rclcpp::KeepLast(32)).best_effort(),
          [this, i](std_msgs::msg::UInt64::ConstSharedPtr) { ++counts_[i]; }));
    }
    spun_.spin();
  }
  ~StageRates() { spun_.stop(); }
  void start() {
    for (size_t i = 0; i < kStages.size(); ++i) from_[i] = counts_[i];
    since_ = Clock::now();
  }
  // One line per stage: pictures a second since start().
  void print(double clientFps) const {
    const double seconds = std::chrono::duration<double>(Clock::now() - since_).count();
    std::printf(
        "camera 0's pictures a second along its road over %.0f s (ids seen here, best effort):",
        seconds);
    for (size_t i = 0; i < kStages.size(); ++i) {
      std::printf(" %s %.1f,", kStages[i].what,
                  static_cast<double>(counts_[i] - from_[i]) / seconds);
    }
    std::printf(" decoded by the client %.1f\n", clientFps);
  }

 private:
  struct Stage {
    const char* what;
    const char* topic;
  };
  static constexpr std::array<Stage, 3> kStages{
      {{"simulator (camera stand-in)", "/camera0/V4lCapture/image"},
       {"image metadata", "/camera0/image_metadata/image"},
       {"render", "/camera0/render/image"}}};
  SpunNode spun_{"whole_system_bench_stages"};
  std::vector<rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr> subscriptions_;
  std::array<std::atomic<uint64_t>, 3> counts_{};
  std::array<uint64_t, 3> from_{};
  Clock::time_point since_ = Clock::now();
};

}  // namespace

// The tracker's figures: designated on camera 1 as the whole-system test designates it, watched
// for 15 s from the request, then cleared.
void trackerFigures(const std::string& bin) {
  TrackerWatch watch;
  BoxedPictures camera1("rtsp://127.0.0.1:5006/video");
  std::this_thread::sleep_for(3s);  // the client's first pictures
  watch.start();
  const auto requested = Clock::now();
  // The warm car on the southern road, as the whole-system test designates it: it stands still.
  const int designated = runProgram(
      {bin + "/ground_command", "--seconds", "1", "0x00", "trackingPosX=0.70", "trackingPosY=0.755",
       "roiWidth=0.05", "roiHeight=0.055", "targetcammask=2", "algorithmName=CSRTTrackingAlgo"},
      80s);
  std::this_thread::sleep_until(requested + 15s);
  const std::vector<ReportedBox> boxes = watch.boxes();
  const std::vector<BoxedPictures::Seen> seen = camera1.boxed();
  runProgram({bin + "/ground_command", "--seconds", "1", "0x00", "trackingPosX=0", "trackingPosY=0",
              "roiWidth=0", "roiHeight=0", "targetcammask=2"},
             80s);
  std::printf("designated tracker on camera 1 (ground_command exit %d):\n", designated);
  if (boxes.size() < 2) {
    std::printf("  %zu boxes reported: no figures\n", boxes.size());
    return;
  }
  const double span =
      std::chrono::duration<double>(boxes.back().arrival - boxes.front().arrival).count();
  const double idsPerSecond =
      span > 0 ? static_cast<double>(boxes.back().frame - boxes.front().frame) / span : 0;
  uint64_t longestGap = 0;
  double longestArrivalGap = 0;
  for (size_t i = 1; i < boxes.size(); ++i) {
    if (boxes[i].frame > boxes[i - 1].frame)
      longestGap = std::max(longestGap, boxes[i].frame - boxes[i - 1].frame);
    longestArrivalGap =
        std::max(longestArrivalGap,
                 std::chrono::duration<double>(boxes[i].arrival - boxes[i - 1].arrival).count());
  }
  // The first streamed picture with a box drawn (coloured pixels within a box of the first
  // report) against the first report's arrival here: the target stands still, so later pictures
  // cannot tell which report they show.
  double onsetMs = NAN;
  for (const auto& p : seen) {
    const ReportedBox& b = boxes.front();
    const double scale = b.imageWidth > 0 ? static_cast<double>(p.width) / b.imageWidth : 1.0;
    if (std::hypot(p.cx - b.cx * scale, p.cy - b.cy * scale) <= std::max(b.w, b.h) * scale) {
      onsetMs = std::chrono::duration<double>(p.arrival - b.arrival).count() * 1000.0;
      break;
    }
  }
  std::printf(
      "  %zu boxes over %.1f s (%.1f a second), the first %.2f s after the request; picture ids "
      "%.1f a "
      "second; longest silence %llu picture ids (%.2f s in the pictures' time, %.2f s between "
      "arrivals here)\n",
      boxes.size(), span, (boxes.size() - 1) / std::max(span, 1e-9),
      std::chrono::duration<double>(boxes.front().arrival - requested).count(), idsPerSecond,
      static_cast<unsigned long long>(longestGap),
      idsPerSecond > 0 ? longestGap / idsPerSecond : NAN, longestArrivalGap);
  std::printf(
      "  box to streamed picture: %zu of %llu pictures of camera 1 show a box; the first reached "
      "the "
      "client %.0f ms after the first box reached a ROS subscriber here (negative: the picture "
      "came first)\n",
      seen.size(), static_cast<unsigned long long>(camera1.pictures()), onsetMs);
}

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // The targets the figures missed, with the figure: the exit status says so.
  std::vector<std::string> missed;
  const auto target = [&](bool met, const std::string& what) {
    if (!met) missed.push_back(what);
  };
  const auto fixed = [](double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return std::string(text);
  };
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  payload_test::claim_dds_domain();
  gst_init(nullptr, nullptr);
  rclcpp::init(0, nullptr);
  const std::string bin = env("BUILD_DIR") + "/prefix/bin";

  char tmpl[] = "/tmp/whole_system_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path deploy = dir / "deploy";
  fs::copy(env("WHOLE_SYSTEM_DEPLOY"), deploy,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove(deploy / "models");
  fs::remove_all(deploy / "secrets");
  // Camera 0 at 1920x1080, 30 fps.
  fs::create_directories(deploy / "systemConfig/user");
  std::ofstream(deploy / "systemConfig/user/lumaTide_GimbalSimu.json")
      << "{\"camera0.width\": 1920, \"camera0.height\": 1080, \"camera0.fps\": 30}\n";
  // Camera 0's image metadata node without a time reference (no GNSS time, no ground control
  // time): with one it stamps each picture's UTC time when it handles the picture, after the
  // simulator's render, and that stamp replaces the simulator's, taken when the frame was due.
  // The latency below starts from the simulator's.
  std::ofstream(deploy / "systemConfig/user/camera0_ImageMetadataNode.json")
      << "{\"min_satellites\": 1000000, \"topic_ground_control_time\": \"\"}\n";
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
  // The deployment keeps the CPUs it was forked with; the threads this one starts from now on
  // (clients, the peer) inherit the new set.
  cpu_set_t deploymentCpus;
  ::sched_getaffinity(0, sizeof deploymentCpus, &deploymentCpus);
  std::optional<cpu_set_t> clientSet;
  const std::string clientCpus = env("WHOLE_SYSTEM_CLIENT_CPUS");
  if (!clientCpus.empty()) {
    clientSet = parseCpuList(clientCpus);
    if (!clientSet || ::sched_setaffinity(0, sizeof *clientSet, &*clientSet) != 0) {
      std::fprintf(stderr, "bench: WHOLE_SYSTEM_CLIENT_CPUS=\"%s\" cannot be used\n",
                   clientCpus.c_str());
      clientSet.reset();
    } else {
      std::printf("the benchmark's clients run on CPUs %s\n", clientCpus.c_str());
    }
  }
  const auto stop = [&] {
    ::kill(launcher, SIGINT);
    int status = 0;
    for (int i = 0; i < 250 && ::waitpid(launcher, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(100ms);
    ::kill(-launcher, SIGKILL);
    ::waitpid(launcher, &status, 0);
    while (::waitpid(-1, &status, WNOHANG) > 0) {}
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
  const std::string simCpus = env("WHOLE_SYSTEM_SIM_CPUS");
  if (!simCpus.empty()) {
    const std::optional<cpu_set_t> cpus = parseCpuList(simCpus);
    const auto video = processes.find("video");
    if (!cpus || video == processes.end()) {
      std::fprintf(stderr,
                   "bench: WHOLE_SYSTEM_SIM_CPUS=\"%s\" is no CPU list, or no video process\n",
                   simCpus.c_str());
      stop();
      return 1;
    }
    std::printf(
        "the simulator's picture threads (%d) moved to CPUs %s: the product's stages measured "
        "without the cameras' stand-ins on their cores\n",
        pinThreads(video->second, "sim/", *cpus), simCpus.c_str());
  }

  Window rest = openWindow(processes);
  std::this_thread::sleep_for(20s);
  closeWindow(rest, processes, "at rest");

  trackerFigures(bin);

  const auto loadStart = Clock::now();
  MavlinkPeer peer;
  peer.pan(true);
  LatencyClient client("rtsp://127.0.0.1:5004/video");
  StageRates stages;
  // The delivered rate counts from 5 s on, as the peer's, past the client's start.
  std::optional<std::pair<Clock::time_point, uint64_t>> warm;
  const auto video = processes.find("video");
  std::map<std::string, uint64_t> videoThreadsAtWarm;
  std::vector<double> latencies, klvLatencies;
  uint64_t decoded = 0, klvPackets = 0, klvFillers = 0;
  double azimuthMin = NAN, azimuthMax = NAN;
  const auto collect = [&] {
    auto f = client.take();
    klvPackets = f.klvPackets;
    klvFillers = f.klvFillers;
    latencies.insert(latencies.end(), f.latenciesMs.begin(), f.latenciesMs.end());
    klvLatencies.insert(klvLatencies.end(), f.klvLatenciesMs.begin(), f.klvLatenciesMs.end());
    decoded = f.decoded;
    azimuthMin = f.azimuthMin;
    azimuthMax = f.azimuthMax;
    if (!warm && Clock::now() - loadStart >= 5s) {
      warm.emplace(Clock::now(), decoded);
      stages.start();
      // As for the peer (below): the client's threads, wherever GLib started them.
      if (clientSet) pinThreads(::getpid(), "", *clientSet);
      if (video != processes.end()) videoThreadsAtWarm = threadTicks(video->second);
    }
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
    rssAtN = closeWindow(
        w, processes,
        ("under one RTSP client and one MAVLink peer, minutes 2 to " + std::to_string(minutes))
            .c_str());
    std::printf("resident memory growth from minute 1 to minute %d (target at most 5 %%):\n",
                minutes);
    for (const auto& [name, at1] : rssAt1) {
      const auto n = rssAtN.find(name);
      if (n == rssAtN.end() || at1 == 0) continue;
      const double growth =
          100.0 * (static_cast<double>(n->second) - static_cast<double>(at1)) / at1;
      std::printf("  %-18s %+7.2f %%  (ratio to target %.2f)\n", name.c_str(), growth,
                  growth / 5.0);
      target(growth <= 5.0, name + "'s resident memory grew " + fixed(growth, 2) +
                                " % from minute 1 to minute " + std::to_string(minutes) +
                                " (target at most 5 %)");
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
  peer.pan(false);
  const double seconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
  const double warmSeconds =
      warm ? std::chrono::duration<double>(Clock::now() - warm->first).count() : 0;
  const double deliveredFps = warmSeconds > 0 ? (decoded - warm->second) / warmSeconds : NAN;
  std::printf(
      "RTSP client: %llu pictures decoded in %.0f s, %.1f fps from 5 s on, %llu MAVLink frames "
      "received; "
      "the gimbal panned over azimuth %.1f..%.1f deg (KLV)\n",
      static_cast<unsigned long long>(decoded), seconds, deliveredFps,
      static_cast<unsigned long long>(peer.frames()), azimuthMin, azimuthMax);
  stages.print(deliveredFps);
  if (video != processes.end() && warm) {
    printThreads("  the video container over the same time", videoThreadsAtWarm,
                 threadTicks(video->second), warmSeconds);
  }
  // NaN (no picture decoded after the warm-up) misses it too.
  target(deliveredFps >= 30 * 0.85,
         "camera 0 delivered " + fixed(deliveredFps, 1) + " fps (target at least 85 % of its 30)");
  const double p50 = percentile(latencies, 50), p95 = percentile(latencies, 95);
  target(p50 <= 50.0, "camera-to-client latency p50 " + fixed(p50, 1) + " ms (target 50)");
  target(p95 <= 80.0, "camera-to-client latency p95 " + fixed(p95, 1) + " ms (target 80)");
  std::printf(
      "camera-to-client latency, 1920x1080 at 30 fps, software encoder, stamped before the render, "
      "%zu pictures: p50 %.1f ms (target 50, ratio %.2f), p95 %.1f ms (target 80, ratio %.2f), max "
      "%.1f ms\n",
      latencies.size(), p50, p50 / 50.0, p95, p95 / 80.0, percentile(latencies, 100));
  // The pairing trusts that a picture and its KLV packet carry the same presentation time.
  std::printf(
      "  (pictures paired with a KLV packet of the same presentation time: %zu of %llu; a low "
      "share means the two streams' time lines are offset and the pairing, so the figure, "
      "is off by whole frames)\n",
      latencies.size(), static_cast<unsigned long long>(decoded));
  std::printf(
      "the same time stamp to the picture's KLV packet at the client, %zu packets: p50 %.1f ms, "
      "p95 %.1f ms (the server and the network without the video encoder and decoder)\n",
      klvLatencies.size(), percentile(klvLatencies, 50), percentile(klvLatencies, 95));
  std::printf(
      "  (KLV packets received %llu, of which the server's fillers, left out above: %llu)\n",
      static_cast<unsigned long long>(klvPackets), static_cast<unsigned long long>(klvFillers));
  std::printf("load average before the peer: %s", readFile("/proc/loadavg").c_str());
  std::fflush(stdout);
  stop();

  // The peer, on the machine the deployment just left: camera 0's encoder settings as deployed
  // (the streaming node's defaults where the deployment's file gives none).
  const SwJsonDocument rtspConfig =
      SwJsonDocument::fromJson(readFile(deploy / "systemConfig/local/camera0_RtspServer.json"));
  const SwJsonObject rtsp = rtspConfig.isObject() ? rtspConfig.object() : SwJsonObject();
  const int bitrate =
      rtsp.contains("bitrate") ? static_cast<int>(rtsp.value("bitrate").toDouble()) : 4000000;
  const int idr =
      rtsp.contains("idr_interval") ? static_cast<int>(rtsp.value("idr_interval").toDouble()) : 15;
  int peerCode = 0;
  {
    // The peer's server, and the threads it starts, on the CPUs the deployment had.
    if (clientSet) ::sched_setaffinity(0, sizeof deploymentCpus, &deploymentCpus);
    PeerServer server(8554, bitrate / 1000, idr > 0 ? idr : 15);
    if (clientSet) ::sched_setaffinity(0, sizeof *clientSet, &*clientSet);
    if (!server.attached()) {
      std::fprintf(stderr, "bench: the peer's RTSP server did not start on port 8554\n");
      peerCode = 1;
    } else {
      IndexedClient peerClient("rtsp://127.0.0.1:8554/peer", server);
      const auto peerWindow = std::min<std::chrono::seconds>(std::chrono::minutes(minutes), 60s);
      std::this_thread::sleep_for(5s);
      // GLib starts the streaming threads from a thread of its own, whatever this one's CPUs:
      // the source's thread (the encoder's threads take its name) goes where the deployment ran.
      if (clientSet) {
        pinThreads(::getpid(), "", *clientSet);
        pinThreads(::getpid(), "picture", deploymentCpus);
      }
      peerClient.takeLatencies();
      const uint64_t first = peerClient.decoded();
      const auto from = Clock::now();
      std::this_thread::sleep_for(peerWindow);
      const std::vector<double> peerLatencies = peerClient.takeLatencies();
      const double peerSeconds = std::chrono::duration<double>(Clock::now() - from).count();
      const double peerFps = (peerClient.decoded() - first) / peerSeconds;
      const double q50 = percentile(peerLatencies, 50), q95 = percentile(peerLatencies, 95);
      std::printf("peer, a plain pipeline: %s\n", server.launch().c_str());
      std::printf(
          "  %.1f fps over %.0f s; latency from the picture's push to the decoded picture, %zu "
          "pictures "
          "(%llu with an unreadable index): p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
          peerFps, peerSeconds, peerLatencies.size(),
          static_cast<unsigned long long>(peerClient.unread()), q50, q95,
          percentile(peerLatencies, 100));
      std::printf(
          "deployment / peer: delivered fps %.2f, latency p50 %.2f (target at most 1.2), p95 "
          "%.2f\n",
          deliveredFps / peerFps, p50 / q50, p95 / q95);
      target(p50 / q50 <= 1.2,
             "latency p50 " + fixed(p50 / q50, 2) + " times the peer's (target at most 1.2)");
    }
  }
  std::printf("load average at the end: %s", readFile("/proc/loadavg").c_str());
  fs::remove_all(dir);
  rclcpp::shutdown();
  if (peerCode != 0) return peerCode;
  for (const std::string& what : missed) std::printf("target missed: %s\n", what.c_str());
  return missed.empty() ? 0 : 2;
}
