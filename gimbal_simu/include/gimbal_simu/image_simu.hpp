// One simulated camera: a thread that produces NV12 pictures at the configured rate (synthetic
// patterns, a panorama seen through the simulated line of sight, a V4L2 device or a media file),
// stamps them with the simulation's metadata, registers them in the picture registry of its
// namespace and publishes their ids as a capture node does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gimbal_simu/image_simu_config.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "std_msgs/msg/u_int64.hpp"

namespace vision {
class PanoramaRenderer;
class VisionPicture;
}  // namespace vision

namespace media_backend {
class StillImageFrameSource;
class V4l2FrameSource;
class MediaFileFrameSource;
}  // namespace media_backend

namespace gimbal_simu {

class StanagReplaySource;

class ImageSimu {
 public:
  using ViewStateProvider = std::function<ImageSimuViewState()>;
  // Called from the frame thread with the camera's configuration and one recorded KLV unit.
  using ReplayHook = std::function<void(const ImageSimuConfig&, const std::vector<uint8_t>&)>;
  using IdMessage = std_msgs::msg::UInt64;

  ImageSimu(rclcpp_lifecycle::LifecycleNode& node, const ImageSimuConfig& config,
            ViewStateProvider view_provider, ReplayHook replay_hook);
  ~ImageSimu();
  ImageSimu(const ImageSimu&) = delete;
  ImageSimu& operator=(const ImageSimu&) = delete;

  void start();
  void stop();
  // Asks the frame thread to end after its current frame without waiting; stop() joins it.
  void requestStop() { running_.store(false); }
  void configure(const ImageSimuConfig& config);
  ImageSimuConfig config() const;
  bool running() const { return running_.load(); }

  // One frame now, as the frame thread makes it (tests and benchmarks; not while running).
  void publishFrame(const ImageSimuConfig& config);
  // Frames counted so far (synthetic frames also when their picture could not be made).
  uint64_t frameCount() const { return frame_counter_.load(); }
  // The recorded flight's KLV file has been read to its end (tests; not while running).
  bool replayFileDelivered() const;

  static ImageSimuConfig sanitizeConfig(ImageSimuConfig config);
  static std::string normalizeNamespace(const std::string& text);
  static bool hasTopicName(const std::string& text);
  static int64_t steadyNowNs();
  static uint64_t systemNowUs();
  static double verticalFovDeg(double hfov_deg, int width, int height);
  // The deadline after a frame that started at `next`: one period later, or one period from now
  // when the thread has fallen more than a period behind (no burst of catch-up frames).
  static int64_t nextDeadlineNs(int64_t next, int64_t now, int64_t period);

  // Synthetic frame `frame_index` of the configured pattern, with the camera effects and
  // overlays, into `buffer` (resized to width x height x 3 / 2).
  static void fillNv12Frame(const ImageSimuConfig& config, const ImageSimuViewState& view,
                            int width, int height, uint64_t frame_index,
                            std::vector<uint8_t>& buffer);

 private:
  // Appends the rendered pose of one picture to the pose log, when one is asked for.
  void logPose(const ImageSimuConfig& config, uint64_t utc_us, uint64_t steady_ns,
               const ImageSimuViewState& view, int w, int h);
  // A per-message rate limit on the node clock.
  struct Throttle {
    int64_t last_ns = 0;
    bool used = false;
  };
  bool throttled(Throttle& slot, int64_t period_ms);

  ImageSimuViewState currentViewState(const ImageSimuConfig& config) const;
  std::shared_ptr<rclcpp::Publisher<IdMessage>> createPublisher(const std::string& topic);
  void rebuildPublisherIfNeeded(const ImageSimuConfig& previous, const ImageSimuConfig& next);
  void run();

  std::shared_ptr<vision::VisionPicture> renderPanorama(const ImageSimuConfig& config, int width,
                                                        int height, const ImageSimuViewState& view,
                                                        uint64_t frame_index);
  std::shared_ptr<vision::VisionPicture> captureV4lFrame(const ImageSimuConfig& config, int width,
                                                         int height);
  std::shared_ptr<vision::VisionPicture> captureMediaFileFrame(const ImageSimuConfig& config,
                                                               int width, int height);
  std::string resolvePanoramaPath(const std::string& path) const;
  // The renderer's panorama is stale when another file is asked for or the file changed on disk
  // (inode, size, modification time): a panorama replaced under the same name is loaded again.
  bool panoramaReloadNeeded(const std::string& resolved) const;
  static std::string panoramaFileStamp(const std::string& resolved);
  // A path that failed is not tried at every frame, only again after kPanoramaRetryNs.
  bool panoramaFailureHolds(const std::string& configured) const;
  void releaseV4lSource();
  void releaseMediaFileSource();
  void releaseReplaySource();

  rclcpp_lifecycle::LifecycleNode& node_;
  ViewStateProvider view_provider_;
  ReplayHook replay_hook_;
  mutable std::mutex config_mutex_;
  ImageSimuConfig config_;
  std::mutex publisher_mutex_;
  std::shared_ptr<rclcpp::Publisher<IdMessage>> publisher_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::vector<uint8_t> frame_buffer_;
  std::atomic<uint64_t> frame_counter_{0};
  std::unique_ptr<vision::PanoramaRenderer> panorama_renderer_;
  std::unique_ptr<media_backend::StillImageFrameSource> still_source_;
  bool failed_panorama_set_ = false;
  std::string failed_panorama_path_;
  int64_t failed_panorama_ns_ = 0;  // steady clock
  std::string loaded_panorama_stamp_;
  static constexpr int64_t kPanoramaRetryNs = 2'000'000'000;
  std::unique_ptr<media_backend::V4l2FrameSource> v4l_source_;
  std::unique_ptr<media_backend::MediaFileFrameSource> media_source_;
  // Pictures taken from the media file since its pipeline last started at the beginning of the
  // file (a new source, new settings, an error): the replayed KLV follows the pictures, not the
  // camera's lifetime frame count.
  uint64_t media_frame_index_ = 0;
  // Whether the last capture from the media file or the V4L device failed (an error), as
  // opposed to giving no frame this time (a source still starting, a time-out).
  bool media_failed_ = false;
  bool v4l_failed_ = false;
  std::string media_settings_;
  std::unique_ptr<StanagReplaySource> replay_source_;

  Throttle warn_v4l_unavailable_, warn_media_unavailable_, warn_panorama_fallback_, warn_from_nv12_,
      warn_replay_, warn_panorama_path_, warn_panorama_source_, warn_panorama_backend_load_,
      warn_panorama_render_, warn_v4l_capture_, warn_media_capture_;
};

}  // namespace gimbal_simu
