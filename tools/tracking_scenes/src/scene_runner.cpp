// The scene runner: plugins through the catalogue in the host's call order, CSRT beside them.
#include "tracking_scenes/SceneRunner.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <opencv2/tracking.hpp>

#include "AlgoPluginCatalog.hpp"
#include "AlgoPluginTesting.hpp"
#include "rclcpp/logging.hpp"
#include "tracking_scenes/SceneReference.hpp"
#include "vision/VisionPicture.hpp"

namespace tracking_scenes {

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The catalogue is built on the first call and shared by all later ones. Its rebuild runs once per
// process, inside the initialiser of the static, so later scenes pay no catalogue time in their
// start-up figure.
AlgoPluginCatalog& catalog() {
  static AlgoPluginCatalog* instance = [] {
    auto* c = new AlgoPluginCatalog();  // never destroyed: instances may outlive static teardown
    c->rebuild(rclcpp::get_logger("tracking_scenes"), false);
    return c;
  }();
  return *instance;
}

// One tracker's progress through a scene.
class Contender {
 public:
  // runScene owns the contenders through pointers to this base, so the destructor must be virtual
  // for a PluginContender to release its plugin.
  virtual ~Contender() = default;
  virtual std::string label() const = 0;
  // Frame 0: start the tracker on the designation box.
  virtual void start(const Scene& scene, const std::shared_ptr<vision::VisionPicture>& picture,
                     const cv::Mat& bgr, TrackerScore& score) = 0;
  // One later frame: fills box, score, healthy flag, time and status of `record`.
  virtual void step(const std::shared_ptr<vision::VisionPicture>& picture, const cv::Mat& bgr,
                    FrameRecord& record) = 0;
};

// A null plugin_ is the mark of a tracker that is not running. start clears it when a step after
// creation fails, and step clears it when the plugin ends, after which the later frames report
// "removed".
class PluginContender : public Contender {
 public:
  explicit PluginContender(PluginSpec spec) : spec_(std::move(spec)) {}
  std::string label() const override { return spec_.label.empty() ? spec_.className : spec_.label; }

  // Each failure leaves its reason in startError and returns with `started` untouched. runScene
  // then never calls step for this contender and records its frames as "not_started".
  void start(const Scene& scene, const std::shared_ptr<vision::VisionPicture>& picture,
             const cv::Mat&, TrackerScore& score) override {
    // Taken before the instance is created, so startupMs covers creation, preparation, init and
    // the wait for readiness.
    const auto t0 = Clock::now();
    try {
      plugin_ = catalog().createSharedInstance(spec_.className);
    } catch (const std::exception& e) {
      score.startError = std::string("plugin could not be created: ") + e.what();
      return;
    }
    if (!plugin_) {
      score.startError = "plugin class not catalogued: " + spec_.className;
      return;
    }
    // The clock goes in before prepare, setConfig and init, so the plugin has the scene's time
    // from its first frame on. The plugin is handed `this` as context, so the contender must keep
    // its address; runScene holds it by unique_ptr for that to hold while its vector grows.
    if (!spec_.frameClockSymbol.empty()) {
      using SetClock = bool (*)(IAlgoPlugin*, int64_t(*)(void*), void*);
      const auto setClock =
          algo_plugin_testing::pluginSymbol<SetClock>(*plugin_, spec_.frameClockSymbol.c_str());
      if (setClock == nullptr || !setClock(plugin_.get(), &PluginContender::readClock, this)) {
        score.startError = "the plugin's library has no clock seam " + spec_.frameClockSymbol;
        plugin_.reset();
        return;
      }
    }
    if (spec_.prepare) {
      // An empty string means the plugin was prepared; other text is the reason it was refused.
      const std::string refused = spec_.prepare(*plugin_);
      if (!refused.empty()) {
        score.startError = "could not be prepared: " + refused;
        plugin_.reset();
        return;
      }
    }
    // The host's order: stored configuration, identity, then per frame debug flag and the call.
    plugin_->setConfig(spec_.configJson);
    plugin_->getUuid();
    plugin_->getName();
    plugin_->getOutputDeclarations();
    const cv::Rect box = scene.initBox();
    bool ok = false;
    plugin_->enableDebug(false);
    // `ok` goes in as false, so a plugin that never writes it counts as having refused. The update
    // calls below start from true, where silence means success.
    plugin_->init({picture}, BBox{box.x, box.y, box.width, box.height}, &ok);
    if (!ok || !plugin_->isAlive()) {
      score.startError = "init refused the designation";
      plugin_.reset();
      return;
    }
    // Asynchronous start-ups: the designation frame again until the plugin says it is ready.
    if (spec_.ready) {
      const auto deadline = Clock::now() + spec_.startupBudget;
      // The scene clock stands still in this loop: the plugin gets the same picture at the same
      // scene time until it is ready. The budget is real time and is looked at only between
      // updates, so one long update can overrun it.
      while (!spec_.ready(*plugin_)) {
        if (Clock::now() > deadline) {
          score.startError = "start-up did not finish within the budget";
          plugin_.reset();
          return;
        }
        bool updated = true;
        plugin_->enableDebug(false);
        plugin_->update({picture}, &updated);
        if (!updated || !plugin_->isAlive()) {
          score.startError = "removed during start-up";
          // The status is read from the instance, so this has to come before the reset.
          if (spec_.status) score.startError += " (" + spec_.status(*plugin_) + ")";
          plugin_.reset();
          return;
        }
        // Readiness is asked again right after the update, so a plugin that has just become ready
        // does not add a needless 5 ms to startupMs.
        if (!spec_.ready(*plugin_)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    score.started = true;
    score.startupMs = msSince(t0);
  }

  void step(const std::shared_ptr<vision::VisionPicture>& picture, const cv::Mat&,
            FrameRecord& record) override {
    if (!plugin_) {
      record.status = "removed";
      return;
    }
    bool ok = true;
    // The scene clock follows the frame index, not the machine: frame 3 is read as the start time
    // plus three periods, however long the earlier updates took. It must be set before update,
    // which may read it.
    clockNs_ = kSceneClockStartNs + static_cast<int64_t>(record.index) * kFramePeriodNs;
    plugin_->enableDebug(false);
    // Only the update call is timed; the debug flag before it and the reading of results after it
    // stay out of ms/frame.
    const auto t0 = Clock::now();
    const std::vector<AlgoOutput> outputs = plugin_->update({picture}, &ok);
    record.ms = msSince(t0);
    const auto detections = algo_plugin_testing::detectionsOf(outputs);
    // Only the first detection is scored. A failed update gives no box even if it returned
    // outputs, while a plugin that succeeds and then reports itself dead still has this last box
    // counted.
    if (ok && detections && !detections->empty()) {
      const DetectionResult::Det& d = detections->front();
      record.hasBox = true;
      record.box = cv::Rect2d(d.x, d.y, d.w, d.h);
      record.score = d.score;
    }
    if (spec_.status) record.status = spec_.status(*plugin_);
    if (record.hasBox) {
      // Health is judged only when there is a box. The spec's own test wins if it has one;
      // otherwise the score is held against a threshold, and hidden frames have a separate one
      // because a box reported there cannot be on a visible target.
      record.healthy = spec_.healthy ? spec_.healthy(*plugin_, record.score, record.hidden)
                                     : record.score >= (record.hidden ? spec_.hiddenHealthyScore
                                                                      : spec_.healthyScore);
    }
    // The host ends an instance whose update fails or that is no longer alive.
    if (!ok || !plugin_->isAlive()) plugin_.reset();
  }

 private:
  // Static, because the plugin's seam takes a plain function pointer; the instance comes back
  // through the void pointer given to setClock.
  static int64_t readClock(void* self) { return static_cast<PluginContender*>(self)->clockNs_; }

  PluginSpec spec_;
  int64_t clockNs_ = kSceneClockStartNs;  // declared before plugin_, which may read it until gone
  std::shared_ptr<IAlgoPlugin> plugin_;
};

// Runs OpenCV's tracker directly on the BGR image and ignores the picture. step uses tracker_
// without a check, so start must have run first.
class CsrtContender : public Contender {
 public:
  std::string label() const override { return kCsrtLabel; }

  void start(const Scene& scene, const std::shared_ptr<vision::VisionPicture>&, const cv::Mat& bgr,
             TrackerScore& score) override {
    const auto t0 = Clock::now();
    tracker_ = cv::TrackerCSRT::create();
    tracker_->init(bgr, scene.initBox());
    score.started = true;
    score.startupMs = msSince(t0);
  }

  void step(const std::shared_ptr<vision::VisionPicture>&, const cv::Mat& bgr,
            FrameRecord& record) override {
    cv::Rect box;
    const auto t0 = Clock::now();
    const bool found = tracker_->update(bgr, box);
    record.ms = msSince(t0);
    record.status = found ? "found" : "lost";
    if (found) {
      record.hasBox = true;
      record.box = box;
      record.healthy = true;  // CSRT reports no confidence: a found target is its ok
    }
  }

 private:
  cv::Ptr<cv::TrackerCSRT> tracker_;
};

// Turns the frame records into totals. The counters are added to, not reset, so it must run once
// per score, after the last frame is kept. Success is taken over all scored frames, but the centre
// error only over those with a box: with 100 scored frames, 80 successes and 90 boxes, the rate is
// 0.8 and the error is a mean over 90.
void finish(TrackerScore& s) {
  double errorSum = 0.0;
  int errorFrames = 0;
  double msSum = 0.0;
  int timedFrames = 0;
  for (const FrameRecord& f : s.frames) {
    // Frames on which no tracker ran carry no time and would pull the mean down.
    if (f.status != "removed" && f.status != "not_started") {
      msSum += f.ms;
      ++timedFrames;
    }
    if (f.hidden) ++s.hiddenFrames;
    if (f.healthyOffTarget) ++s.healthyOffTarget;
    if (!f.scored) continue;
    ++s.scoredFrames;
    if (f.iou >= kSuccessIou) ++s.successFrames;
    if (f.hasBox) {
      errorSum += f.centreError;
      ++errorFrames;
    }
  }
  s.successRate = s.scoredFrames > 0 ? static_cast<double>(s.successFrames) / s.scoredFrames : 0.0;
  // -1 stands for no measurement, since 0 would read as a perfect fit.
  s.meanCentreErrorPx = errorFrames > 0 ? errorSum / errorFrames : -1.0;
  s.msPerFrame = timedFrames > 0 ? msSum / timedFrames : 0.0;
}

// A string member of a compact JSON object (no escapes needed for the members read here).
std::string jsonStringMember(const std::string& json, const std::string& key) {
  // The tag holds the quotes and colon without spaces, so only compact JSON matches, and the first
  // match at any depth is taken. In {"init_phase":"warming_up"} the tag is found at 1 and is 14
  // long, so the value starts at 15, its closing quote is at 25 and 25 - 1 - 14 = 10 characters
  // are returned.
  const std::string tag = "\"" + key + "\":\"";
  const size_t at = json.find(tag);
  if (at == std::string::npos) return {};
  const size_t end = json.find('"', at + tag.size());
  if (end == std::string::npos) return {};
  return json.substr(at + tag.size(), end - at - tag.size());
}

}  // namespace

// Classes not named here get a spec without hooks: they count as started once init accepts the
// box, and their health comes from the score thresholds.
PluginSpec pluginSpecFor(const std::string& className, const std::string& configJson) {
  PluginSpec p;
  p.className = className;
  p.configJson = configJson;
  if (className == "TarvelinAlgo" || className == "KetroAlgo") {
    p.ready = [](IAlgoPlugin& plugin) {
      // A missing member reads as an empty phase, which is neither of the two waiting phases and
      // so counts as ready.
      const std::string phase = jsonStringMember(plugin.property(""), "init_phase");
      return phase != "waiting_first_update" && phase != "warming_up";
    };
    p.status = [](IAlgoPlugin& plugin) {
      const std::string s = plugin.property("");
      // The slash is there even when both members are missing, so this text can never equal
      // "removed" or "not_started", the two words finish uses to leave a frame out of the timing.
      return jsonStringMember(s, "runtime_status") + "/" + jsonStringMember(s, "runtime_detail");
    };
  } else if (className == "CSRTTrackingAlgo") {
    p.frameClockSymbol = "csrt_tracking_test_set_clock";
  }
  if (className == "TarvelinAlgo") {
    // ATOM's random starts and the frame that takes a background training in otherwise change
    // from run to run and with the machine's load (a training later than the frame's wait lands
    // on a later frame): the test build's seam fixes both, and its dead-track time-out counts
    // frames.
    p.frameClockSymbol = "tarvelin_test_set_clock";
    p.prepare = [](IAlgoPlugin& plugin) -> std::string {
      using MakeRepeatable = bool (*)(IAlgoPlugin*, uint32_t);
      const auto fn = algo_plugin_testing::pluginSymbol<MakeRepeatable>(
          plugin, "tarvelin_test_make_repeatable");
      if (fn == nullptr) return "the library has no test seam (not the test prefix's build)";
      return fn(&plugin, kAtomRandomSeed) ? "" : "the seam refused the instance";
    };
  }
  return p;
}

// Returns one score per plugin in the order given, with CSRT last when it is asked for. All
// trackers go through the scene together, frame by frame, so each picture is made once and shared.
std::vector<TrackerScore> runScene(const Scene& scene, const std::vector<PluginSpec>& plugins,
                                   const RunOptions& given) {
  // A report-only scene is never listed frame by frame, nor its CSRT run stored.
  RunOptions options = given;
  if (scene.spec().reportOnly) {
    options.verbose = false;
    options.referenceCacheDir.clear();
  }
  // With a cache, CSRT's run comes from it (or is computed once for it) after the plugins'.
  const bool cachedCsrt = options.withCsrt && !options.referenceCacheDir.empty();
  std::vector<std::unique_ptr<Contender>> contenders;
  for (const PluginSpec& p : plugins) contenders.push_back(std::make_unique<PluginContender>(p));
  if (options.withCsrt && !cachedCsrt) contenders.push_back(std::make_unique<CsrtContender>());

  // scores[k] belongs to contenders[k]. With two plugins and a cache there are two contenders and
  // three scores, the last being CSRT's; without the cache CSRT is the third contender and no slot
  // is added.
  std::vector<TrackerScore> scores(contenders.size() + (cachedCsrt ? 1 : 0));
  const auto first = scene.picture(0);
  const cv::Mat firstBgr = first->getBGR();
  ReferenceKey key;
  // The key takes in every frame's pixels and, at the end, the designation box, so a stored CSRT
  // run is looked up by what the tracker would see and not by the scene's name.
  if (cachedCsrt) key.addFrame(firstBgr);
  for (size_t k = 0; k < contenders.size(); ++k) {
    scores[k].tracker = contenders[k]->label();
    scores[k].scene = scene.spec().name;
    contenders[k]->start(scene, first, firstBgr, scores[k]);
  }
  // Scores a frame's report against the truth and keeps it.
  const auto keep = [&](TrackerScore& score, FrameRecord&& r) {
    const FrameTruth& truth = scene.truth(r.index);
    if (r.hasBox) {
      r.iou = iou(r.box, truth.box);
      r.centreError = centreDistance(r.box, truth.box);
    }
    // A healthy report is wrong on a hidden frame wherever its box lies, and on a scored frame
    // when the overlap is too small. Partly visible frames below the scoring limit are never held
    // against the tracker. The overlap must be computed before this line.
    r.healthyOffTarget = r.healthy && (r.hidden || (r.scored && r.iou < kOffTargetIou));
    if (options.verbose) {
      std::fprintf(stderr,
                   "[scene %s] %s frame %d truth=[%d,%d,%d,%d] vis=%.2f "
                   "box=[%.0f,%.0f,%.0f,%.0f] "
                   "score=%.3f iou=%.3f err=%.1f healthy=%d %s\n",
                   scene.spec().name.c_str(), score.tracker.c_str(), r.index, truth.box.x,
                   truth.box.y, truth.box.width, truth.box.height, truth.visibleFraction, r.box.x,
                   r.box.y, r.box.width, r.box.height, r.score, r.iou, r.centreError,
                   r.healthy ? 1 : 0, r.status.c_str());
    }
    score.frames.push_back(std::move(r));
  };
  const auto newRecord = [&](int i) {
    const FrameTruth& truth = scene.truth(i);
    FrameRecord r;
    r.index = i;
    // A frame with a visible fraction above 0 but below the scoring limit is neither hidden nor
    // scored; describeFrames calls it partial.
    r.hidden = truth.visibleFraction <= 0.0;
    r.scored = truth.visibleFraction >= kScoredVisibleFraction;
    return r;
  };
  // Frame 0 was spent on start, so records begin at index 1 and each score ends with frameCount -
  // 1 of them.
  for (int i = 1; i < scene.frameCount(); ++i) {
    const auto picture = scene.picture(i);
    // Every tracker sees the same pixels: CSRT the picture's own BGR view of its NV12 planes.
    const cv::Mat bgr = options.withCsrt ? picture->getBGR() : cv::Mat();
    if (cachedCsrt) key.addFrame(bgr);
    for (size_t k = 0; k < contenders.size(); ++k) {
      FrameRecord r = newRecord(i);
      if (scores[k].started) {
        contenders[k]->step(picture, bgr, r);
      } else {
        // The record is still kept, so a tracker that never started has its scored frames counted
        // in finish like the others.
        r.status = "not_started";
      }
      keep(scores[k], std::move(r));
    }
  }
  if (cachedCsrt) {
    const CsrtReference ref =
        cachedCsrtReference(options.referenceCacheDir, key.finish(scene.initBox()),
                            [&scene] { return computeCsrtReference(scene); });
    // Entry i - 1 of the reference is frame i, so a 200-frame scene needs exactly 199 entries.
    // Checking here keeps the indexing below in range.
    if (ref.frames.size() != static_cast<size_t>(std::max(scene.frameCount() - 1, 0)))
      throw std::runtime_error("scene reference of " + scene.spec().name + " has " +
                               std::to_string(ref.frames.size()) + " frames");
    TrackerScore& csrt = scores.back();
    csrt.tracker = kCsrtLabel;
    csrt.scene = scene.spec().name;
    csrt.started = true;
    csrt.startupMs = ref.startupMs;
    for (int i = 1; i < scene.frameCount(); ++i) {
      const CsrtFrame& f = ref.frames[static_cast<size_t>(i - 1)];
      // Only the box, the found flag and the times come from the reference; visibility, overlap
      // and error are worked out again from this scene's truth. The times are therefore those of
      // the run that filled the cache.
      FrameRecord r = newRecord(i);
      r.ms = f.ms;
      r.status = f.found ? "found" : "lost";
      if (f.found) {
        r.hasBox = true;
        r.box = f.box;
        r.healthy = true;  // as CsrtContender: a found target is CSRT's ok
      }
      keep(csrt, std::move(r));
    }
  }
  for (TrackerScore& s : scores) finish(s);
  // The totals are already taken from the frames by finish, so this must stay after it. Callers
  // get the summary figures but no frame list.
  if (scene.spec().reportOnly) {
    for (TrackerScore& s : scores) s.frames.clear();
  }
  return scores;
}

// Above 1 the tracker beats CSRT: 0.6 against 0.8 gives 0.75. Where CSRT never succeeds there is
// nothing to compare with, and 1.0 avoids dividing by zero.
double successRatioToCsrt(const TrackerScore& tracker, const TrackerScore& csrt) {
  if (csrt.successRate <= 0.0) return 1.0;
  return tracker.successRate / csrt.successRate;
}

std::string formatTable(const std::vector<TrackerScore>& scores) {
  // The pointers refer into `scores`, which outlives the map. Should a scene have two CSRT scores,
  // the later one is used.
  std::map<std::string, const TrackerScore*> csrtByScene;
  for (const TrackerScore& s : scores)
    if (s.tracker == kCsrtLabel) csrtByScene[s.scene] = &s;
  std::ostringstream out;
  char line[256];
  std::snprintf(line, sizeof line, "| %-22s | %-16s | %7s | %9s | %8s | %11s | %7s | %10s |\n",
                "scene", "tracker", "success", "error px", "ms/frame", "healthy off", "vs CSRT",
                "startup ms");
  out << line;
  out << "| --- | --- | --- | --- | --- | --- | --- | --- |\n";
  for (const TrackerScore& s : scores) {
    const auto it = csrtByScene.find(s.scene);
    // The dash stays for CSRT's own row and for scenes without a CSRT run.
    char ratio[32] = "-";
    if (it != csrtByScene.end() && s.tracker != kCsrtLabel)
      std::snprintf(ratio, sizeof ratio, "%.2f", successRatioToCsrt(s, *it->second));
    if (!s.started) {
      std::snprintf(line, sizeof line, "| %-22s | %-16s | not started: %s |\n", s.scene.c_str(),
                    s.tracker.c_str(), s.startError.c_str());
    } else {
      std::snprintf(line, sizeof line,
                    "| %-22s | %-16s | %7.3f | %9.2f | %8.2f | %11d | %7s | %10.0f |\n",
                    s.scene.c_str(), s.tracker.c_str(), s.successRate, s.meanCentreErrorPx,
                    s.msPerFrame, s.healthyOffTarget, ratio, s.startupMs);
    }
    out << line;
  }
  return out.str();
}

// "curve#7" and "curve#report-3" both give "curve"; a name without '#' is returned whole, since
// find then yields npos.
std::string sceneKindOf(const std::string& sceneName) {
  return sceneName.substr(0, sceneName.find('#'));
}

namespace {

// Takes its own copy because it sorts. An even count gives the mean of the middle two: 0.2, 0.4,
// 0.6 and 0.9 give 0.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

std::vector<KindSummary> summariseKinds(const std::vector<TrackerScore>& scores) {
  std::map<std::string, const TrackerScore*> csrtByScene;
  for (const TrackerScore& s : scores)
    if (s.tracker == kCsrtLabel) csrtByScene[s.scene] = &s;
  // The map sorts its keys, so the order in which tracker and kind pairs first appear is kept here
  // for the output.
  std::vector<std::pair<std::string, std::string>> order;
  std::map<std::pair<std::string, std::string>, std::vector<const TrackerScore*>> groups;
  for (const TrackerScore& s : scores) {
    const auto key = std::make_pair(s.tracker, sceneKindOf(s.scene));
    if (groups.find(key) == groups.end()) order.push_back(key);
    groups[key].push_back(&s);
  }
  std::vector<KindSummary> out;
  for (const auto& key : order) {
    KindSummary k;
    k.tracker = key.first;
    k.kind = key.second;
    std::vector<double> success, csrtSuccess, ratios, ms;
    double worstKey = 1e9;
    for (const TrackerScore* s : groups[key]) {
      const auto c = csrtByScene.find(s->scene);
      // A tracker that did not start counts as zero success and stays in the group, so failed
      // starts lower the minimum and the median.
      const double own = s->started ? s->successRate : 0.0;
      const double csrt = c != csrtByScene.end() ? c->second->successRate : own;
      // Without a CSRT run, or with one that never succeeds, the ratio is a neutral 1.0. Otherwise
      // 0.45 against 0.9 gives 0.5.
      const double ratio = s->tracker == kCsrtLabel || c == csrtByScene.end() ? 1.0
                           : csrt > 0.0                                       ? own / csrt
                                                                              : 1.0;
      success.push_back(own);
      csrtSuccess.push_back(csrt);
      ratios.push_back(ratio);
      if (s->started) ms.push_back(s->msPerFrame);
      // CSRT's ratio is always 1, which would make its first scene the worst, so it is ranked by
      // its own success. The strict comparison below keeps the earlier scene on a tie.
      const double rank = s->tracker == kCsrtLabel ? own : ratio;
      if (rank < worstKey) {
        worstKey = rank;
        k.worstScene = s->scene;
        k.worstSuccess = own;
        k.worstCsrtSuccess = csrt;
      }
      // The empty name lets the first scene in even when its count is zero.
      if (k.maxHealthyOffTargetScene.empty() || s->healthyOffTarget > k.maxHealthyOffTarget) {
        k.maxHealthyOffTarget = s->healthyOffTarget;
        k.maxHealthyOffTargetScene = s->scene;
      }
    }
    k.seeds = static_cast<int>(success.size());
    // A group is created only together with its first score, so the range is never empty and the
    // iterator may be dereferenced.
    k.minSuccess = *std::min_element(success.begin(), success.end());
    k.medianSuccess = median(success);
    k.medianCsrtSuccess = median(csrtSuccess);
    // The median of the per-scene ratios, not the ratio of the medians. Rates 0.8, 0.4, 0.6
    // against 1.0, 0.4, 0.9 give ratios 0.8, 1.0, 0.67 and a median of 0.8, while the medians 0.6
    // and 0.9 would give 0.67.
    k.medianRatio = median(ratios);
    k.minRatio = *std::min_element(ratios.begin(), ratios.end());
    k.medianMsPerFrame = median(ms);
    out.push_back(k);
  }
  return out;
}

std::string formatKindSummary(const std::vector<KindSummary>& summaries) {
  std::ostringstream out;
  char line[512];
  std::snprintf(line, sizeof line,
                "| %-15s | %-16s | %5s | %7s | %7s | %7s | %9s | %9s | %-38s | %12s | %8s |\n",
                "kind", "tracker", "seeds", "min", "median", "CSRT", "ratio med", "ratio min",
                "worst seed: success (CSRT)", "healthy off", "ms/frame");
  out << line << "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n";
  for (const KindSummary& k : summaries) {
    // Name and figures are first joined in a buffer of their own so that the row can pad them as
    // one column.
    char worst[128], off[96];
    std::snprintf(worst, sizeof worst, "%s: %.3f (%.3f)", k.worstScene.c_str(), k.worstSuccess,
                  k.worstCsrtSuccess);
    std::snprintf(off, sizeof off, "%d %s", k.maxHealthyOffTarget,
                  k.maxHealthyOffTarget > 0 ? k.maxHealthyOffTargetScene.c_str() : "");
    std::snprintf(line, sizeof line,
                  "| %-15s | %-16s | %5d | %7.3f | %7.3f | %7.3f | %9.2f | %9.2f | %-38s | %12s | "
                  "%8.2f |\n",
                  k.kind.c_str(), k.tracker.c_str(), k.seeds, k.minSuccess, k.medianSuccess,
                  k.medianCsrtSuccess, k.medianRatio, k.minRatio, worst, off, k.medianMsPerFrame);
    out << line;
  }
  return out.str();
}

// Writes one line per kept frame, so a report-only score from runScene, whose frames were dropped,
// gives an empty text.
std::string describeFrames(const TrackerScore& score) {
  std::ostringstream out;
  for (const FrameRecord& f : score.frames) {
    out << f.index << (f.scored ? " scored" : (f.hidden ? " hidden" : " partial"));
    if (f.hasBox)
      out << " box=[" << f.box.x << ',' << f.box.y << ',' << f.box.width << ',' << f.box.height
          << "] score=" << f.score << " iou=" << f.iou << " err=" << f.centreError;
    else
      out << " no box";
    if (f.healthyOffTarget) out << " HEALTHY_OFF_TARGET";
    if (!f.status.empty()) out << ' ' << f.status;
    out << '\n';
  }
  return out.str();
}

// Makes relative paths under "models" lead to modelsDir by moving the whole process into a
// temporary directory that links to it. The link stores the path as given, so a relative modelsDir
// would be resolved from the temporary directory. All threads share the working directory, so
// nested instances must end in reverse order.
ModelsWorkDir::ModelsWorkDir(const std::string& modelsDir) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/tracking_scenes_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("tracking scenes: mkdtemp failed");
  dir_ = tmpl;
  std::filesystem::create_directory_symlink(modelsDir, std::filesystem::path(dir_) / "models");
  // Must be read before chdir. If it fails, previous_ stays empty and the destructor does not try
  // to go back.
  char old[4096];
  if (::getcwd(old, sizeof old) != nullptr) previous_ = old;
  if (::chdir(dir_.c_str()) != 0) throw std::runtime_error("tracking scenes: chdir failed");
}

// Leaves the directory before deleting it. remove_all deletes the link itself and does not follow
// it, so the models stay, and the error_code form reports failure without throwing from a
// destructor.
ModelsWorkDir::~ModelsWorkDir() {
  if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) {
    std::fprintf(stderr, "tracking scenes: could not return to %s\n", previous_.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace tracking_scenes
