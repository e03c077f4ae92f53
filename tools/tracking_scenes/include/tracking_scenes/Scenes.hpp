// Synthetic tracking sequences for the tracker plugins' tests and benchmarks: a textured target
// over natural-looking clutter, moving along a curve, with optional smooth scale change, full
// occlusion, a look-alike distractor crossing close by, low contrast and sensor noise. Every
// frame is generated on demand from the scene's seed, so a scene costs a few megabytes whatever
// its length and two runs see the same pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vision {
class VisionPicture;
}

namespace tracking_scenes {

struct OcclusionSpec {
  int hiddenFrames = 0;  // frames during which the target is wholly covered; 0: no occluder
  int firstHidden = 0;   // first of them
};

struct DistractorSpec {
  bool enabled = false;
  int crossingFrame = 0;            // frame of the closest approach
  double closestDistancePx = 70.0;  // centre to centre at that frame
};

struct SceneSpec {
  std::string name;
  uint64_t seed = 1;
  // A report-only scene (reportOnlyScene): runs keep no frame of it (see kReportSeedFirst).
  bool reportOnly = false;
  cv::Size frameSize{960, 540};  // even sides (NV12 pictures)
  int frames = 160;              // frame 0 is the designation frame
  cv::Size2d startSize{64.0, 48.0};
  double endScale = 1.0;     // size factor reached at the last frame, eased in and out
  double speedPx = 5.0;      // along the path at the first frame, pixels per frame
  double endSpeedPx = -1.0;  // at the last frame (eased in between); below 0: speedPx throughout
  double speedWobble = 0.3;  // speed varies by +- this share along the path
  double pathExtent = 1.0;  // share of the free area the figure of eight spans (small: tight turns)
  double targetContrast = 1.0;  // 1: the target's own texture; below 1: faded into the clutter
  double targetHue = 1.0;       // share of its own colour a faded target keeps (0: the clutter's)
  double clutterSaturation = 1.0;  // 0: grey clutter
  double frameContrast = 1.0;      // below 1: the whole picture flattened around mid-grey (haze)
  double noiseSigma = 4.0;         // sensor noise, grey levels per channel
  double blurSigma = 0.0;          // optical blur before the noise, pixels
  OcclusionSpec occlusion;
  DistractorSpec distractor;
};

// Ground truth of one frame, in frame pixels.
struct FrameTruth {
  cv::Rect box;                  // where the target is drawn (also while covered)
  double visibleFraction = 1.0;  // share of the box not covered by the occluder
  cv::Rect distractorBox;        // empty without a distractor
};

class Scene {
 public:
  explicit Scene(const SceneSpec& spec);
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  const SceneSpec& spec() const { return spec_; }
  int frameCount() const { return spec_.frames; }
  const FrameTruth& truth(int index) const { return truths_.at(static_cast<size_t>(index)); }
  // The designation box: the truth of frame 0.
  cv::Rect initBox() const { return truth(0).box; }

  // Frame `index` as 8-bit BGR.
  cv::Mat frame(int index) const;
  // The same frame as an NV12 picture of the imaging layer, as capture hands them to plugins.
  std::shared_ptr<vision::VisionPicture> picture(int index) const;

 private:
  SceneSpec spec_;
  cv::Mat background_;
  cv::Mat targetMaster_;
  cv::Mat distractorMaster_;
  cv::Mat occluder_;
  cv::Rect occluderRect_;
  std::vector<cv::Mat> noiseBank_;
  std::vector<FrameTruth> truths_;
};

// Scene kinds. Each seed draws a scene of a kind from the ranges of docs/tracking_scenes.md:
// "curve" (fast, turning, accelerating), "scale_up", "scale_down", "occlusion", "distractor",
// "low_contrast", "camouflage" (faded, keeps some hue), "grey_camouflage" (grey target on grey
// clutter), "noise" (noise and blur).
const std::vector<std::string>& sceneKinds();
// The scene of `kind` drawn from `seed`; named "kind#seed". Throws std::invalid_argument for an
// unknown kind, and for a report-only seed.
SceneSpec drawnScene(const std::string& kind, uint64_t seed);

// Seed ranges. Settings are tuned on the first range only; the benchmark proves them on the
// second and the scene tests on a few seeds of the third, which nothing was tuned on.
constexpr uint64_t kTuningSeedFirst = 1;    // .. 999
constexpr uint64_t kBenchSeedFirst = 1000;  // the benchmark's default, 20 or more seeds
// The scene tests: kTestSeedsPerKind from here per kind and plugin, and the further seeds of this
// range a plugin's test names for a kind (ExtraTestSeeds); the benchmark runs more of them
// (`--seeds 5000 n`).
constexpr uint64_t kTestSeedFirst = 5000;
constexpr int kTestSeedsPerKind = 1;
// Report-only seeds: a tracker's worst of them per kind, beside CSRT, is its verdict, read from
// the benchmark's summary alone (`tracking_scenes_bench --report-only`, deployed settings). So
// that nothing is chosen on them and no one studies them frame by frame, drawnScene() refuses
// them, only reportOnlyScene() draws them, and a run of such a scene keeps no frame (no listing,
// no stored CSRT reference).
constexpr uint64_t kReportSeedFirst = 9000;  // .. 9999
constexpr int kReportSeedsPerKind = 20;
bool isReportOnlySeed(uint64_t seed);
// Report-only scene `index` (0 .. kReportSeedsPerKind - 1) of `kind`, named "kind#report-N".
// Throws std::out_of_range for another index, std::invalid_argument for an unknown kind.
SceneSpec reportOnlyScene(const std::string& kind, int index);

// Overlap of two boxes (intersection over union), 0 for empty boxes.
double iou(const cv::Rect2d& a, const cv::Rect2d& b);
// Distance of the two box centres (x + w / 2, y + h / 2).
double centreDistance(const cv::Rect2d& a, const cv::Rect2d& b);

}  // namespace tracking_scenes
