// KetroAlgo: the single-target Siamese tracker plugin as the algorithm manager sees it. The host
// creates it on a designation, calls init until it succeeds and then update on every frame;
// the tracker itself (KetroTrt) is built on a worker thread, installed by the next update, and
// armed at once or after the gimbal has aligned on a preposition target.
//
// Every slot that touches state takes mutex_; the init workers take none of its locks and hand
// their result over through a future.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "algomanager/IAlgoPlugin.hpp"
#include "ketro_plugin/KetroConfig.hpp"
#include "ketro_plugin/KetroTrt.hpp"
#include "vision/VisionPicture.hpp"

class KetroAlgo : public IAlgoPlugin {
 public:
  enum InitPhase : int {
    kIdle = 0,
    kWarmingUp = 1,
    kWaitingAlignment = 2,
    kReady = 3,
    kFailed = 4
  };

  // The detection record this plugin fills (the shared record's shape).
  using DetectionResult = ::DetectionResult;

  struct PreparePerfSnapshot {
    double resize_gpu_ms = 0.0;
    double get_bgr_ms = 0.0;
    double resize_cpu_ms = 0.0;
    double prepare_ms = 0.0;
  };

  // Picture size, processing-frame size and the factors between them (picture pixel =
  // processing pixel x proc_to_full).
  struct FrameGeometry {
    int32_t source_width = 0;
    int32_t source_height = 0;
    int32_t tracker_input_width = 0;
    int32_t tracker_input_height = 0;
    float full_to_proc_scale_x = 1.0f;
    float full_to_proc_scale_y = 1.0f;
    float proc_to_full_scale_x = 1.0f;
    float proc_to_full_scale_y = 1.0f;
  };

  struct AsyncInitRequest {
    uint64_t generation = 0;
    std::filesystem::path engine_dir;  // what the worker loads (ResolvedEngine::load)
    ketro_plugin::TrackerOptions options;
    std::shared_ptr<vision::VisionPicture> picture;
    cv::Rect init_rect;
    BBox bbox;
    FrameGeometry geometry;
    // A loaded tracker of the same engine folder and options (held by this instance or taken
    // from the pool): the worker initialises it on the new target instead of loading another.
    std::unique_ptr<ketro_plugin::KetroTrt> reuse;
  };

  struct AsyncInitResult {
    uint64_t generation = 0;
    bool ok = false;
    std::string status = "init_async_fail";
    std::string detail;
    std::string engine_path;
    std::unique_ptr<ketro_plugin::KetroTrt> tracker;
    double total_ms = 0.0;
    double resize_ms = 0.0;
    double tracker_ctor_ms = 0.0;
    double tracker_init_ms = 0.0;
    BBox bbox;
    ketro_plugin::TrackerOptions options;
    FrameGeometry geometry;
    bool reused = false;  // the worker re-initialised a loaded tracker
  };

  struct PendingInitWorker {
    uint64_t generation = 0;
    std::future<AsyncInitResult> future;
  };

  struct InitState {
    InitPhase phase = kIdle;
    uint64_t generation = 0;
    uint64_t reported_generation = 0;
    std::optional<AsyncInitRequest> pending_request;
    std::vector<PendingInitWorker> workers;
    bool in_flight = false;
    double last_total_ms = 0.0;
    double last_resize_ms = 0.0;
    double last_tracker_ctor_ms = 0.0;
    double last_tracker_init_ms = 0.0;
    std::string last_stage = "idle";
  };

  struct PerfWindow {
    uint64_t frames = 0;
    double prepare = 0.0, resize_gpu = 0.0, get_bgr = 0.0, resize_cpu = 0.0, track = 0.0;
    // The runtime's stage timings, in TrackTimings order.
    double trt_get_bgr = 0.0, crop = 0.0, norm = 0.0, copy_in_cpu = 0.0, copy_in_gpu = 0.0,
           enqueue_cpu = 0.0, copy_out = 0.0, sync = 0.0, infer_gpu = 0.0, kernel_gpu = 0.0,
           copy_gpu = 0.0, sync_cpu = 0.0, decode_cpu = 0.0;
    uint64_t device_paths = 0, host_paths = 0;
    double post = 0.0, total = 0.0;
  };

  KetroAlgo();
  ~KetroAlgo() override;
  KetroAlgo(const KetroAlgo&) = delete;
  KetroAlgo& operator=(const KetroAlgo&) = delete;

  std::vector<AlgoOutput> init(const AlgoPictureList& pictures, const BBox& roi, bool* ok) override;
  std::vector<AlgoOutputDeclaration> getOutputDeclarations() const override;
  std::vector<AlgoOutput> update(const AlgoPictureList& pictures, bool* ok) override;
  bool isAlive() override;
  std::string getName() const override;
  std::string getUuid() override;
  bool isDynamic() const override;
  void changePerformance(int step) override;
  void enableDebug(bool enabled) override;
  std::string getConfigList() override;
  void setConfig(std::string json) override;
  std::string getPropertyList() override;
  void setProperty(std::string name, std::string value) override;
  std::string property(std::string name) override;

  // Engine folder search: KETRO_ENGINE_DIR, then the configured folder (relative, below the
  // working directory's models/, the package base and the share folder), or the defaults.
  // Throws std::runtime_error when no candidate holds an engine file.
  static std::filesystem::path resolveEngineDir_(const std::string& configured);
  // The same search, with what is to be loaded: below a model root, the engine file the folder
  // rules select, links followed and confined to that root, by its real path (the tracker opens
  // the file that was checked) unless that is no engine file name; from KETRO_ENGINE_DIR, the
  // folder itself.
  struct ResolvedEngine {
    std::filesystem::path dir;
    std::filesystem::path load;
  };
  static ResolvedEngine resolveEngine_(const std::string& configured);
  static bool containsKetroEngine(const std::filesystem::path& path);

  // Utilities.
  static const char* initPhaseName_(int phase);
  static double elapsedMs(std::chrono::steady_clock::time_point a,
                          std::chrono::steady_clock::time_point b);
  static uint64_t steadyNowMs();
  static void printPluginLine(const std::string& tag, const std::string& text);
  static ketro_plugin::TrackerOptions trackerOptionsFromConfig(const KetroConfig& config);
  static bool trackerOptionsEqual(const ketro_plugin::TrackerOptions& a,
                                  const ketro_plugin::TrackerOptions& b);
  static double clampSizeFromReference(double reference, double candidate, double low, double high);
  static double normalizeAngle180(double deg);
  static double shortestAngleDeltaDeg(double a, double b);
  static std::string bboxToString(const BBox& box);
  static std::string rectToString(const cv::Rect& rect);
  static bool readMetadataFlag(const vision::VisionPicture::BaseMetadata& meta,
                               const std::string& key, bool& out);
  static bool readFiniteMetadataDouble(const vision::VisionPicture::BaseMetadata& meta,
                                       const std::string& key, double& out);
  static bool tryReadViewGeometry_(const vision::VisionPicture::BaseMetadata& meta, double& pan,
                                   double& tilt, double& hfov, double& vfov);
  static bool tryBuildPrepositionTarget_(const vision::VisionPicture::BaseMetadata& meta,
                                         const BBox& box, int width, int height, double& pan,
                                         double& tilt);
  static cv::Rect fitRectInsidePreserveSize_(const cv::Rect& rect, int width, int height);
  static BBox fitRectInsidePreserveSize_(const BBox& box, int width, int height);
  static AlgoOutput makeDetectionsOutput_(const DetectionResult& result);
  static AlgoOutput makePrepositionOutput_(double panDeg, double tiltDeg);
  static std::string generateUuid_();

  // Processing-frame rectangle to full-frame box (caller holds mutex_).
  BBox mapProcToFullLocked_(const cv::Rect2f& rect) const;

 private:
  void syncMembersFromConfigLocked_();
  bool launchInitWorkerLocked_();
  static AsyncInitResult runInitWorker_(AsyncInitRequest request);
  void pollInitWorkersLocked_();
  void installInitResultLocked_(AsyncInitResult& result);
  void joinInitWorkers_();
  bool tryArmTrackingLocked_(const std::shared_ptr<vision::VisionPicture>& picture);
  bool tryBuildExpectedBBoxLocked_(const vision::VisionPicture::BaseMetadata& meta, int width,
                                   int height, BBox& box, double& dxNorm, double& dyNorm,
                                   double& hfov, double& vfov) const;
  void recordPerfWindowLocked_(const PreparePerfSnapshot& prepare, double trackMs, double postMs,
                               double totalMs);
  void resetPerfWindowLocked_();
  std::vector<AlgoOutput> skipLocked_(bool haveFrame, bool* ok);

  mutable std::mutex mutex_;
  KetroConfig config_;
  bool debug_ = false;
  bool debugRequested_ = false;
  int32_t targetClassId_ = -1;
  int32_t targetTrackerId_ = 0;
  std::string targetClassName_;
  std::string uuid_;
  int32_t trackerInputWidth_ = 0;
  int32_t trackerInputHeight_ = 0;
  int32_t sourceWidth_ = 0;
  int32_t sourceHeight_ = 0;
  int32_t lastFrameWidth_ = 0;
  int32_t lastFrameHeight_ = 0;
  float fullToProcScaleX_ = 1.0f;
  float fullToProcScaleY_ = 1.0f;
  float procToFullScaleX_ = 1.0f;
  float procToFullScaleY_ = 1.0f;
  float activeResizeScale_ = 1.0f;
  InitState initState_;
  bool initialized_ = false;
  bool alive_ = true;
  std::string engineDir_;
  std::string trackerKey_;
  ketro_plugin::TrackerOptions trackerOptions_;
  uint64_t frameCount_ = 0;
  uint64_t updateCalls_ = 0;
  uint64_t trackOkCount_ = 0;
  uint64_t trackLowScoreCount_ = 0;
  uint64_t trackExceptionCount_ = 0;
  int64_t occlusionStartMs_ = 0;
  int64_t occlusionElapsedMs_ = 0;
  int32_t lowScoreStreak_ = 0;
  int32_t scoreRearmStreak_ = 0;
  bool scoreTimeoutLatched_ = false;
  float score_ = 0.0f;
  float peakRatio_ = 1.0f;
  float relativeShift_ = 0.0f;
  float scaleChange_ = 1.0f;
  bool updateAccepted_ = true;
  float updateDamping_ = 1.0f;
  BBox bbox_;
  BBox rawBbox_;
  BBox lastGoodBbox_;
  int32_t referenceBoxWidth_ = 0;
  int32_t referenceBoxHeight_ = 0;
  bool lastGoodBboxValid_ = false;
  std::string runtimeStatus_ = "idle";
  std::string runtimeDetail_;
  PerfWindow perfWindow_;
  std::unique_ptr<ketro_plugin::KetroTrt> tracker_;
  bool trackingArmed_ = false;
  bool skipNextUpdate_ = false;
  int32_t prepositionAlignmentHits_ = 0;
  bool havePrepositionTarget_ = false;
  bool referenceViewValid_ = false;
  bool armedViewValid_ = false;
  std::shared_ptr<vision::VisionPicture> heldPicture_;
  double targetPanDeg_ = 0.0;
  double targetTiltDeg_ = 0.0;
  double referenceHfovDeg_ = 0.0;
  double referenceVfovDeg_ = 0.0;
  double armedHfovDeg_ = 0.0;
  double armedVfovDeg_ = 0.0;
  double prepositionMatchScore_ = -1.0;
};
