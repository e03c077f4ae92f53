// Drives tracking plugins through their real libraries, found and created by the algorithm
// manager's catalogue and called in the host's order, together with OpenCV's CSRT (its
// defaults) on the same frames of a scene, and scores each of them.
//
// Scoring, per frame after the designation frame:
// - scored frame: at least 75 % of the target is visible; success when the reported box
//   overlaps the truth by IoU >= 0.5; the centre error is averaged over scored frames that have
//   a box;
// - hidden frame: the target is wholly covered; never scored;
// - frames in between (the target partly covered) are neither scored nor checked;
// - healthy while off target: the tracker reports a healthy track (by default a box with score
//   >= 0.5, >= 0.7 while the target is hidden; CSRT: its update answered true) on a scored frame
//   where IoU < 0.1, or on a hidden frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tracking_scenes/SceneReference.hpp"
#include "tracking_scenes/Scenes.hpp"

class IAlgoPlugin;

namespace tracking_scenes {

constexpr double kSuccessIou = 0.5;
constexpr double kOffTargetIou = 0.1;
constexpr double kScoredVisibleFraction = 0.75;
constexpr const char* kCsrtLabel = "OpenCV CSRT";
// The most frames a tracker may report healthy while off its target in one run.
constexpr int kMaxHealthyOffTargetFrames = 10;
// The scene's clock: frame i is taken at kSceneClockStartNs + i * kFramePeriodNs (the cameras'
// 30 frames a second).
constexpr int64_t kFramePeriodNs = 33'333'333;
constexpr int64_t kSceneClockStartNs = 1'000'000'000;

struct FrameRecord {
  int index = 0;
  bool scored = false;
  bool hidden = false;
  bool hasBox = false;
  cv::Rect2d box;
  double score = -1.0;  // the tracker's confidence; -1 when it reports none
  double iou = 0.0;
  double centreError = -1.0;  // -1 without a box
  bool healthy = false;
  bool healthyOffTarget = false;
  double ms = 0.0;     // time of the tracker's call for this frame
  std::string status;  // PluginSpec::status, or "removed" once the host would have ended it
};

struct TrackerScore {
  std::string tracker;
  std::string scene;
  bool started = false;
  std::string startError;
  double startupMs = 0.0;  // init plus the calls until PluginSpec::ready
  int scoredFrames = 0;
  int successFrames = 0;
  int hiddenFrames = 0;
  int healthyOffTarget = 0;
  double successRate = 0.0;
  double meanCentreErrorPx = -1.0;  // -1 when no scored frame had a box
  double msPerFrame = 0.0;
  std::vector<FrameRecord> frames;
};

struct PluginSpec {
  std::string className;
  std::string label;  // table name; the class name when empty
  std::string configJson = "{}";
  double healthyScore = 0.5;
  double hiddenHealthyScore = 0.7;
  // Start-up done (plugins that start asynchronously): until it answers true the runner keeps
  // calling update with the designation frame, outside the scored frames. Empty: at once.
  std::function<bool(IAlgoPlugin&)> ready;
  std::chrono::milliseconds startupBudget{120000};
  // Whether a frame's report counts as healthy; empty: the score rule above.
  std::function<bool(IAlgoPlugin&, double score, bool hidden)> healthy;
  // A short status text recorded per frame (for the verbose listing); optional.
  std::function<std::string(IAlgoPlugin&)> status;
  // The name of a clock seam the plugin's library exports (`bool (IAlgoPlugin*, int64_t
  // (*)(void*), void*)`, as CSRTTrackingAlgo's "csrt_tracking_test_set_clock"): the plugin then
  // reads the scene's clock, so a rule on elapsed time counts frames at the cameras' pace and a
  // run gives the same result on a loaded machine as on a quiet one. Empty: its own clock. A
  // library without the seam does not start.
  std::string frameClockSymbol;
  // Called once on the new instance, before its configuration (a test seam, say); a non-empty
  // answer says why it could not be prepared, and the plugin does not start.
  std::function<std::string(IAlgoPlugin&)> prepare;
};

// The random start every repeatable ATOM instance draws from.
inline constexpr uint32_t kAtomRandomSeed = 11u;

// The spec of a plugin class with its known start-up and status rules: "TarvelinAlgo" and
// "KetroAlgo" wait for their start-up worker (property "init_phase" past "warming_up") and record
// "runtime_status/runtime_detail"; "CSRTTrackingAlgo" runs on the scene's clock; "TarvelinAlgo"
// runs repeatable through its test build's seam (fixed random starts from kAtomRandomSeed, every
// background training taken in at the next frame, the scene's clock) and does not start from a
// library without it; other classes get the defaults.
PluginSpec pluginSpecFor(const std::string& className, const std::string& configJson = "{}");

struct RunOptions {
  bool withCsrt = true;
  bool verbose = false;  // one line per frame and tracker on standard error
  // Where CSRT's run of each scene is kept (SceneReference.hpp); empty: CSRT runs live beside
  // the plugins, frame by frame (the benchmark, which times it).
  std::string referenceCacheDir = defaultReferenceCacheDir();
};

// Every plugin of `plugins`, then CSRT, on the frames of `scene`, in that order within each
// frame. Scores come back in the same order (CSRT last). Plugins are created through an
// AlgoPluginCatalog of the ament prefixes in AMENT_PREFIX_PATH; the working directory is the
// plugins' (models/ relative to it).
std::vector<TrackerScore> runScene(const Scene& scene, const std::vector<PluginSpec>& plugins,
                                   const RunOptions& options = {});

// A table of the scores: per tracker and scene, success rate, mean centre error, time per frame,
// healthy-while-off-target count, and each tracker's success as a ratio of CSRT's on the scene.
std::string formatTable(const std::vector<TrackerScore>& scores);

// One tracker on the seeds of one scene kind (scenes named "kind#seed"): its success and its
// per-seed ratio to CSRT's success on the same frames.
struct KindSummary {
  std::string tracker;
  std::string kind;
  int seeds = 0;
  double minSuccess = 0.0;
  double medianSuccess = 0.0;
  double medianCsrtSuccess = 0.0;
  double medianRatio = 1.0;  // of the per-seed ratios to CSRT (1 for CSRT itself)
  double minRatio = 1.0;
  std::string worstScene;  // the seed of the lowest ratio (CSRT: of the lowest success)
  double worstSuccess = 0.0;
  double worstCsrtSuccess = 0.0;
  int maxHealthyOffTarget = 0;  // over the seeds
  std::string maxHealthyOffTargetScene;
  double medianMsPerFrame = 0.0;
};

// The kind of a scene name: what precedes '#' (the whole name without one).
std::string sceneKindOf(const std::string& sceneName);
// Groups scores by tracker and scene kind, in the order they first appear; scores of trackers
// that did not start count as success 0.
std::vector<KindSummary> summariseKinds(const std::vector<TrackerScore>& scores);
std::string formatKindSummary(const std::vector<KindSummary>& summaries);

// The per-frame records of one score, one line each (for failure messages).
std::string describeFrames(const TrackerScore& score);

// CSRT's success divided into the tracker's (1 when CSRT itself has none).
double successRatioToCsrt(const TrackerScore& tracker, const TrackerScore& csrt);

// A temporary working directory whose models/ links to `modelsDir` (the build's generated
// models); the process works in it while the object lives.
class ModelsWorkDir {
 public:
  explicit ModelsWorkDir(const std::string& modelsDir);
  ~ModelsWorkDir();
  ModelsWorkDir(const ModelsWorkDir&) = delete;
  ModelsWorkDir& operator=(const ModelsWorkDir&) = delete;
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
  std::string previous_;
};

}  // namespace tracking_scenes
