// The plugin surface: registration, identity, status lines, property snapshot and the live
// configuration.
#include <pluginlib/class_list_macros.hpp>

#include <random>
#include <sstream>

#include "SwJsonValue.h"
#include "TarvelinAlgo.hpp"
#include "algomanager/AlgoPluginOutputs.hpp"
#include "algomanager/AlgoPluginSupport.hpp"
#include "rclcpp/logging.hpp"
#include "tracking_runtime/random_seed.hpp"

using namespace tarvelin_algo_internal;

namespace {
// Carries the runtime status changes and the configuration warnings. The warnings do not depend on
// the debug flag, unlike the lines written through algoPluginDebugLog.
rclcpp::Logger flowLogger() {
  return rclcpp::get_logger("TarvelinAlgo");
}
}  // namespace

// Only asks the start-up to stop. The detached worker keeps its own share of the InitWorker
// record, so it can end after this object is gone.
TarvelinAlgo::~TarvelinAlgo() {
  cancelInitWorker_();
}

// These words are an interface: property() prints them as init_phase, and the bench searches for
// the exact text "ready" to know that start-up is over. They go into the JSON unescaped, so a new
// one must hold no quote or backslash.
const char* TarvelinAlgo::initPhaseName_(InitPhase phase) {
  switch (phase) {
    case InitPhase::Idle:
      return "idle";
    case InitPhase::WaitingFirstUpdate:
      return "waiting_first_update";
    case InitPhase::WarmingUp:
      return "warming_up";
    case InitPhase::WaitingAlignment:
      return "waiting_alignment";
    case InitPhase::Ready:
      return "ready";
    case InitPhase::Failed:
      return "failed";
  }
  // Reached only by a value outside the enumeration. With no default label, a compiler can warn
  // when a new phase is left out of the switch.
  return "unknown";
}

std::vector<AlgoOutputDeclaration> TarvelinAlgo::getOutputDeclarations() const {
  return {{"detection.v1", 10, 30, false}, {"gimbal_preposition.v1", 0, 0, false}};
}

bool TarvelinAlgo::isAlive() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // A start-up that failed after init reported success can never track: the instance ends.
  return alive_ && initPhase_ != InitPhase::Failed;
}

// The identifier is made on the first request and then kept. Holding the lock across test and
// assignment makes two simultaneous first callers get the same text.
std::string TarvelinAlgo::getUuid() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (uuid_.empty()) uuid_ = generateUuid_();
  return uuid_;
}

std::string TarvelinAlgo::generateUuid_() {
  // Each thread seeds its own generator once, so the draws need no lock of their own.
  thread_local std::mt19937_64 generator{std::random_device("default")()};
  std::uniform_int_distribution<uint32_t> draw(0, UINT32_MAX);
  std::ostringstream out;
  out << std::hex;
  // The four 32-bit draws are joined without zero padding or dashes: a draw of 31 adds "1f", not
  // "0000001f". The text is therefore 4 to 32 hex digits long, and no fixed length may be assumed.
  for (int i = 0; i < 4; ++i) out << draw(generator);
  return out.str();
}

// Holds only until the next setConfig() with a JSON object, which sets the flag again from
// config_.debug_enabled even if no field changed.
void TarvelinAlgo::enableDebug(bool on) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  debugEnabled_ = on;
}

std::string TarvelinAlgo::getConfigList() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return tarvelin_cfg::schema();
}

// Describes the object that property() prints. additionalProperties is false at both levels, so a
// key added there must be added here as well.
std::string TarvelinAlgo::getPropertyList() {
  return R"JSON(
{
  "type": "object",
  "properties": {
    "alive": { "type": "boolean" },
    "initialized": { "type": "boolean" },
    "init_phase": { "type": "string" },
    "score": { "type": "number" },
    "bbox": {
      "type": "array",
      "items": { "type": "number" },
      "minItems": 4,
      "maxItems": 4
    },
    "runtime_status": { "type": "string" },
    "runtime_detail": { "type": "string" },
    "raw_bbox": {
      "type": "array",
      "items": { "type": "number" },
      "minItems": 4,
      "maxItems": 4
    },
    "raw_score": { "type": "number" },
    "frame_width": { "type": "integer" },
    "frame_height": { "type": "integer" },
    "resize_scale": { "type": "number" },
    "tracker_input_width": { "type": "integer" },
    "tracker_input_height": { "type": "integer" },
    "source_width": { "type": "integer" },
    "source_height": { "type": "integer" },
    "debug_frame_counter": { "type": "integer" },
    "debug_log_period": { "type": "integer" },
    "tracking_dead_timeout_s": { "type": "number" },
    "track_idle_ms": { "type": "number" },
    "stats": {
      "type": "object",
      "properties": {
        "update_calls": { "type": "integer" },
        "track_ok": { "type": "integer" },
        "track_fail": { "type": "integer" },
        "track_fail_hold": { "type": "integer" }
      },
      "additionalProperties": false
    }
  },
  "additionalProperties": false
}
)JSON";
}

// The name is ignored and the whole snapshot is returned. One lock covers all the reads, so the
// values belong to the same moment.
std::string TarvelinAlgo::property(std::string) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  const uint64_t now = nowNs_();
  std::ostringstream o;
  // Without this the flags would print as 1 and 0, which are not JSON booleans.
  o << std::boolalpha;
  // Only the two status texts are free text and need escaping. A lastTrackNs_ of 0 means that
  // nothing has been tracked yet and gives a track_idle_ms of -1; otherwise nanoseconds become
  // milliseconds, so 1500000 ns prints as 1.5.
  o << "{\"alive\":" << alive_ << ",\"initialized\":" << initialized_ << ",\"init_phase\":\""
    << initPhaseName_(initPhase_) << "\",\"score\":" << score_ << ",\"bbox\":[" << bbox_.x << ','
    << bbox_.y << ',' << bbox_.w << ',' << bbox_.h << "],\"runtime_status\":\""
    << SwJsonValue::escapeString(runtimeStatus_) << "\",\"runtime_detail\":\""
    << SwJsonValue::escapeString(runtimeDetail_) << "\",\"raw_bbox\":[" << rawBbox_[0] << ','
    << rawBbox_[1] << ',' << rawBbox_[2] << ',' << rawBbox_[3] << "],\"raw_score\":" << rawScore_
    << ",\"frame_width\":" << frameWidth_ << ",\"frame_height\":" << frameHeight_
    << ",\"resize_scale\":" << resizeScale_ << ",\"tracker_input_width\":" << trackerInputWidth_
    << ",\"tracker_input_height\":" << trackerInputHeight_ << ",\"source_width\":" << sourceWidth_
    << ",\"source_height\":" << sourceHeight_ << ",\"debug_frame_counter\":" << debugFrameCounter_
    << ",\"debug_log_period\":" << debugLogPeriod_
    << ",\"tracking_dead_timeout_s\":" << config_.dead_timeout_s << ",\"track_idle_ms\":"
    << (lastTrackNs_ != 0 ? static_cast<double>(now - lastTrackNs_) / 1e6 : -1.0)
    << ",\"stats\":{\"update_calls\":" << updateCalls_ << ",\"track_ok\":" << trackOkCount_
    << ",\"track_fail\":" << trackFailCount_ << ",\"track_fail_hold\":" << trackFailHoldCount_
    << "}}";
  return o.str();
}

// The caller holds stateMutex_. The status is stored on every call for property(), while all
// logging depends on the debug flag.
void TarvelinAlgo::setRuntimeStatusLocked_(const std::string& status, const std::string& detail) {
  const bool change = status != runtimeStatus_ || detail != runtimeDetail_;
  runtimeStatus_ = status;
  runtimeDetail_ = detail;
  if (!debugEnabled_) return;
  // A repeated status is logged again only with a log period of 1; with the default of 5, only
  // changes are written.
  if (!change && debugLogPeriod_ > 1) return;
  if (detail.empty()) {
    algoPluginDebugLog("TarvelinAlgo", "runtime_status=%s", status.c_str());
  } else {
    algoPluginDebugLog("TarvelinAlgo", "runtime_status=%s detail=%s", status.c_str(),
                       detail.c_str());
  }
  // The return to normal tracking is left out of the flow log, so it shows the start-up steps and
  // troubles rather than each recovery.
  if (change && status != "track_ok") {
    RCLCPP_INFO(flowLogger(), "[TRACK_FLOW][TN] runtime_status steady_ns=%llu status=%s detail=%s",
                static_cast<unsigned long long>(nowNs_()), status.c_str(),
                detail.empty() ? "-" : detail.c_str());
  }
}

// Zero asks for the current time. It must not be stored as it is, since property() reads a zero
// lastTrackNs_ as never tracked.
void TarvelinAlgo::refreshTrackingLivenessLocked_(uint64_t nowNs) {
  lastTrackNs_ = nowNs != 0 ? nowNs : nowNs_();
}

AlgoOutput TarvelinAlgo::makeDetectionsOutput_(const DetectionResult& result) const {
  return algo_out::detections(result);
}

AlgoOutput TarvelinAlgo::makePrepositionOutput_(double panDeg, double tiltDeg) const {
  return algo_out::preposition(panDeg, tiltDeg);
}

// Lays a possibly partial document over the current configuration. Values are read into a copy, a
// refused engine path is taken back, and only then is the copy committed; after that the
// preposition state, the overlays and the running tracker are brought into line.
void TarvelinAlgo::setConfig(std::string json) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  SwJsonDocument doc;
  SwString error;
  const bool parsed = doc.loadFromJson(SwString(json), error);
  // Valid JSON that is not an object, such as a list, is dropped too, and the current
  // configuration stays as it was.
  if (!parsed || !doc.isObject()) {
    TARVELIN_LOG("setConfig(): invalid JSON (%s)", parsed ? "" : error.c_str());
    return;
  }
  TarvelinConfig next = config_;
  std::string refused;
  bool changed = tarvelin_cfg::apply(doc, next, &refused);
  if (!refused.empty()) {
    RCLCPP_WARN(flowLogger(), "setConfig(): %s; keeping the current list", refused.c_str());
  }
  // The path is checked only when it differs from the current one, so a document that repeats the
  // path in use is accepted without a look at the file system.
  if (next.tracker_engine_path != config_.tracker_engine_path &&
      !engineOperatorPathAllowed(next.tracker_engine_path)) {
    // Deserialising an engine runs what the file holds: an operator may only choose among the
    // deployed models.
    RCLCPP_WARN(flowLogger(),
                "setConfig(): engine/tracker_engine_path '%s' is not a file inside models/; "
                "keeping '%s'",
                next.tracker_engine_path.c_str(), config_.tracker_engine_path.c_str());
    // The first apply() counted the refused path as a change. Repeating it on a copy that already
    // holds that path shows whether anything else changed: a document with only a bad path goes
    // from true to false and stops at the early return below. next must still hold the refused
    // path here, so it is restored last.
    TarvelinConfig probe = config_;
    probe.tracker_engine_path = next.tracker_engine_path;
    changed = tarvelin_cfg::apply(doc, probe);
    next.tracker_engine_path = config_.tracker_engine_path;
  }
  config_ = std::move(next);
  // The mirrored fields are refreshed even when nothing changed, because enableDebug() may have
  // moved the debug flag away from the configuration.
  publishedClassId_ = config_.class_id;
  publishedTrackerId_ = config_.tracker_id;
  publishedClassName_ = config_.class_name;
  resizeScale_ = config_.frame_scale;
  // A period below 1 is raised to 1, so 0 or -3 both mean that every repeat is logged.
  debugLogPeriod_ = config_.log_every_n_frames < 1 ? 1 : config_.log_every_n_frames;
  debugEnabled_ = config_.debug_enabled;
  // New overlays start with zero counters and no latch, so sending the same configuration again
  // must not reach the rebuild below and lose a run of low scores.
  if (!changed) return;
  // Prepositioning was switched off during a wait for the gimbal. The target is dropped, and then
  // either a tracker that is ready is armed at once or the waiting phase is left; in other phases
  // only the target is cleared.
  if (!config_.preposition_enabled && prepositionPending_) {
    prepositionPending_ = false;
    prepositionTargetPanDeg_ = 0.0;
    prepositionTargetTiltDeg_ = 0.0;
    if (initialized_ && tracker_ && !trackingArmed_) {
      trackingArmed_ = true;
      initPhase_ = InitPhase::Ready;
      // The fields of view recorded at init become the reference for later zoom changes.
      if (initViewValid_) {
        zoomRefHfovDeg_ = initHfovDeg_;
        zoomRefVfovDeg_ = initVfovDeg_;
        zoomRefValid_ = true;
      }
      // Idle time restarts at the arming, so the wait for the gimbal does not count as time
      // without a track.
      refreshTrackingLivenessLocked_(nowNs_());
      setRuntimeStatusLocked_("preposition_disabled_tracking_armed", "");
    } else if (initPhase_ == InitPhase::WaitingAlignment) {
      // Nothing can be armed at this point, and staying in WaitingAlignment would mean waiting for
      // a target that has just been cleared.
      initPhase_ = InitPhase::WaitingFirstUpdate;
      setRuntimeStatusLocked_("preposition_disabled_waiting_update", "");
    }
  }
  // The overlays copy their limits in their constructors, so changed thresholds reach them only
  // through a rebuild.
  rebuildOverlays(&overlays_, config_);
  // Reaches only a tracker already handed over. A start-up request carries its own copy of the
  // configuration.
  if (tracker_) {
    std::string detail;
    bool awaitTraining = false;
#ifdef TARVELIN_TEST_SEAM
    awaitTraining = awaitTraining_;
#endif
    // The outcome is only logged; config_ stays committed even if the tracker reports false.
    const bool hot = tracker_->updateConfig(runtimeConfig_(config_, awaitTraining), &detail);
    TARVELIN_LOG("setConfig hot_apply=%d detail=%s", hot ? 1 : 0,
                 detail.empty() ? "config_updated" : detail.c_str());
  }
}

// Lets the plugin loader create the class through its IAlgoPlugin base.
PLUGINLIB_EXPORT_CLASS(TarvelinAlgo, IAlgoPlugin)

#ifdef TARVELIN_TEST_SEAM
// Test seam, compiled only into the tests' build of the library (never the shipped one).
extern "C" {

// The next start-up worker of `plugin` throws (`kind` 1: a standard exception, 2: another
// value) or waits until it is cancelled (3); false for another class or kind.
__attribute__((visibility("default"))) bool tarvelin_test_inject_worker_fault(IAlgoPlugin* plugin,
                                                                              int kind) {
  auto* algo = dynamic_cast<TarvelinAlgo*>(plugin);
  // The cast also gives null for a null plugin. Kind 0 is refused, so this call cannot clear a
  // fault set earlier.
  if (algo == nullptr || kind < 1 || kind > 3) return false;
  // The accepted kinds 1 to 3 must keep matching the numbers of the WorkerFault enumerators.
  algo->injectWorkerFault(static_cast<TarvelinAlgo::WorkerFault>(kind));
  return true;
}

// Start-up workers of every instance in the process that have not ended yet.
__attribute__((visibility("default"))) int tarvelin_test_live_init_workers() {
  return TarvelinAlgo::liveInitWorkers();
}

// Runs that repeat: every random start of the library's trackers draws from `seed`, and the
// trackers `plugin` starts from now on take each background training in at the next frame.
__attribute__((visibility("default"))) bool tarvelin_test_make_repeatable(IAlgoPlugin* plugin,
                                                                          uint32_t seed) {
  auto* algo = dynamic_cast<TarvelinAlgo*>(plugin);
  // Checked before seeding, so a refused call leaves the seed shared by all trackers untouched.
  if (algo == nullptr) return false;
  brisal_tracker::tracking_runtime::tracker::atom::set_fixed_random_seed(seed);
  algo->awaitEveryTraining();
  return true;
}

// The score `plugin` would publish a box of `frame` with, given the tracker's `score`; -1 for
// another class.
__attribute__((visibility("default"))) float tarvelin_test_published_score(
    IAlgoPlugin* plugin, const vision::VisionPicture* frame, int x, int y, int w, int h,
    float score) {
  auto* algo = dynamic_cast<TarvelinAlgo*>(plugin);
  // A null frame gives -1 as well, since it is dereferenced in the call below.
  if (algo == nullptr || frame == nullptr) return -1.0f;
  return algo->publishedScoreForTest(*frame, cv::Rect(x, y, w, h), score);
}

// Replaces the steady clock of `plugin`'s timing rules (null: the real clock again).
__attribute__((visibility("default"))) bool tarvelin_test_set_clock(IAlgoPlugin* plugin,
                                                                    int64_t (*source)(void*),
                                                                    void* context) {
  auto* algo = dynamic_cast<TarvelinAlgo*>(plugin);
  if (algo == nullptr) return false;
  // The context is a bare pointer, so the caller must keep it valid while the source is in place.
  algo->setClockSource(source, context);
  return true;
}
}
#endif
