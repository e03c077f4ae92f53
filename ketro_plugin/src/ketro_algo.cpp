// KetroAlgo: construction, destruction and the simple slots, configuration and live properties.
#include "ketro_plugin/KetroAlgo.hpp"

#include <pluginlib/class_list_macros.hpp>

#include <random>
#include <sstream>

#include "SwJsonDocument.h"
#include "SwJsonValue.h"
#include "algomanager/AlgoPluginConfigReaders.hpp"
#include "algomanager/AlgoPluginOutputs.hpp"
#include "algomanager/AlgoPluginSupport.hpp"
#include "ketro_plugin/KetroTrackerPool.hpp"
#include "ketro_plugin/Trace.hpp"

// Registers the plugin with pluginlib and holds the part of it that runs outside the per-frame
// path. Configuration enters through setConfig, which merges it into config_ and then copies
// selected fields into working members and the process-wide trace switch; a change that turns
// prepositioning off also moves the init state machine on. State leaves through property as one
// JSON report. Instance state is touched under mutex_, which is not recursive, so helpers with the
// Locked_ suffix expect the caller to hold it already. On destruction the loaded tracker is
// offered to the pool for a later designation.
PLUGINLIB_EXPORT_CLASS(KetroAlgo, IAlgoPlugin)

KetroAlgo::KetroAlgo() {
  std::lock_guard<std::mutex> lock(mutex_);
  syncMembersFromConfigLocked_();
}

KetroAlgo::~KetroAlgo() {
  // Joined before mutex_ is taken and before any member goes away, so no init worker outlives the
  // instance that started it.
  joinInitWorkers_();
  std::unique_ptr<ketro_plugin::KetroTrt> tracker;
  std::string key;
  ketro_plugin::TrackerOptions options;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tracker = std::move(tracker_);
    key = std::move(trackerKey_);
    // A moved-from string has an unspecified value; clearing makes it definitely empty.
    trackerKey_.clear();
    options = trackerOptions_;
    trackerOptions_ = ketro_plugin::TrackerOptions();
  }
  // Called after the lock scope ends, because the pool may destroy this tracker or an older one
  // before it returns, and that work should not run under mutex_.
  ketro_plugin::KetroTrackerPool::release(std::move(key), options, std::move(tracker));
}

std::vector<AlgoOutputDeclaration> KetroAlgo::getOutputDeclarations() const {
  return {{"detection.v1", 10, 30, false}, {"gimbal_preposition.v1", 0, 0, false}};
}

bool KetroAlgo::isAlive() {
  std::lock_guard<std::mutex> lock(mutex_);
  return alive_;
}

std::string KetroAlgo::getName() const {
  return "KetroAlgo";
}

std::string KetroAlgo::getUuid() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Created on the first request and stable afterwards. The generator takes its own lock inside
  // mutex_ and never asks for mutex_, so the order cannot invert.
  if (uuid_.empty()) uuid_ = generateUuid_();
  return uuid_;
}

bool KetroAlgo::isDynamic() const {
  return true;
}

void KetroAlgo::changePerformance(int) {}

void KetroAlgo::enableDebug(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  debugRequested_ = enabled;
  // Either source keeps debug on: enableDebug(false) has no effect on debug_ while the
  // configuration asks for it. The request is stored separately so that a later setConfig does not
  // lose it.
  debug_ = enabled || config_.debug;
}

std::string KetroAlgo::getConfigList() {
  return ketro_cfg::kSchema;
}

std::string KetroAlgo::getPropertyList() {
  return ketro_cfg::kPropertySchema;
}

// Ignored, so live properties are read-only here; settings change through setConfig.
void KetroAlgo::setProperty(std::string, std::string) {}

void KetroAlgo::setConfig(std::string json) {
  std::lock_guard<std::mutex> lock(mutex_);
  SwJsonDocument doc;
  SwString error;
  // A document that loads but leaves an error text is refused too. On refusal config_ and all
  // derived members stay as they were.
  const bool parsed = doc.loadFromJson(json, error) && error.empty();
  if (!parsed || !doc.root().isObject()) {
    if (debug_) {
      // getName takes no lock, which is what allows this call with mutex_ held; getUuid or isAlive
      // here would deadlock.
      algoPluginDebugLog(getName().c_str(), "setConfig(): invalid JSON (%s)",
                         std::string(error).c_str());
    }
    return;
  }
  // Merges into the current values: a document with one key changes that field alone. The
  // installed tracker and trackerOptions_ are not touched by this call.
  ketro_cfg::apply(doc, config_);
  syncMembersFromConfigLocked_();

  // Prepositioning was switched off with a target still outstanding, so the wait for alignment has
  // to be ended here.
  if (!config_.preposition_enabled && havePrepositionTarget_) {
    prepositionAlignmentHits_ = 0;
    havePrepositionTarget_ = false;
    targetPanDeg_ = targetTiltDeg_ = 0.0;
    prepositionMatchScore_ = -1.0;
    // The tracker is already installed and was only waiting for the gimbal: arm it at once.
    if (initialized_ && tracker_ && !trackingArmed_) {
      trackingArmed_ = true;
      initState_.phase = kReady;
      initState_.last_stage = "preposition_disabled_tracking_armed";
      // The view recorded as reference becomes the view at arming; without a valid reference the
      // armed view keeps its previous state.
      if (referenceViewValid_) {
        armedViewValid_ = true;
        armedHfovDeg_ = referenceHfovDeg_;
        armedVfovDeg_ = referenceVfovDeg_;
      }
      heldPicture_.reset();
      runtimeStatus_ = "preposition_disabled_tracking_armed";
      runtimeDetail_.clear();
    } else if (initState_.phase == kWaitingAlignment) {
      initState_.phase = initState_.in_flight ? kWarmingUp : kReady;
      runtimeStatus_ = "preposition_disabled_waiting_update";
      runtimeDetail_.clear();
    }
  }
}

void KetroAlgo::syncMembersFromConfigLocked_() {
  targetClassId_ = config_.target_class_id;
  targetTrackerId_ = config_.target_tracker_id;
  targetClassName_ = config_.target_class_name;
  debug_ = config_.debug || debugRequested_;
  // Lock order is mutex_, then the trace mutex. The switch is shared by the whole process, so the
  // last writer wins, and constructing an instance writes it too, with the default false.
  std::lock_guard<std::mutex> lock(ketro_plugin::trace::configMutex());
  ketro_plugin::trace::runtimeConfig() = config_.trace_enabled;
}

namespace {

void appendBox(std::ostringstream& out, const BBox& b) {
  out << "[" << b.x << "," << b.y << "," << b.w << "," << b.h << "]";
}

const char* boolText(bool v) {
  return v ? "true" : "false";
}

}  // namespace

std::string KetroAlgo::property(std::string) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream o;
  o << "{\"init_generation\":" << initState_.reported_generation
    << ",\"init_worker_count\":" << initState_.workers.size() << ",\"last_init_stage\":\""
    << SwJsonValue::escapeString(initState_.last_stage) << "\""
    << ",\"last_init_total_ms\":" << initState_.last_total_ms
    << ",\"last_init_resize_ms\":" << initState_.last_resize_ms
    << ",\"last_init_tracker_ctor_ms\":" << initState_.last_tracker_ctor_ms
    << ",\"last_init_tracker_initialize_ms\":" << initState_.last_tracker_init_ms
    << ",\"init_phase\":\"" << initPhaseName_(initState_.phase) << "\""
    << ",\"initialized\":" << boolText(initialized_)
    << ",\"tracking_armed\":" << boolText(trackingArmed_)
    << ",\"have_preposition_target\":" << boolText(havePrepositionTarget_)
    << ",\"alive\":" << boolText(alive_) << ",\"target_pan_deg\":" << targetPanDeg_
    << ",\"target_tilt_deg\":" << targetTiltDeg_
    << ",\"preposition_alignment_hits\":" << prepositionAlignmentHits_
    << ",\"preposition_match_score\":" << prepositionMatchScore_ << ",\"score\":" << score_
    << ",\"peak_ratio\":" << peakRatio_ << ",\"relative_shift\":" << relativeShift_
    << ",\"scale_change\":" << scaleChange_ << ",\"update_accepted\":" << boolText(updateAccepted_)
    << ",\"update_damping\":" << updateDamping_ << ",\"low_score_streak\":" << lowScoreStreak_
    << ",\"score_rearm_streak\":" << scoreRearmStreak_
    << ",\"score_timeout_latched\":" << boolText(scoreTimeoutLatched_)
    << ",\"score_timeout_frames\":" << config_.score_timeout_frames
    << ",\"score_timeout_threshold\":" << config_.score_timeout_threshold
    << ",\"score_rearm_frames\":" << config_.score_rearm_frames
    << ",\"occlusion_elapsed_ms\":" << occlusionElapsedMs_
    << ",\"occlusion_timeout_ms\":" << config_.occlusion_timeout_ms
    << ",\"tracking_lock_confidence_threshold\":" << config_.lock_confidence_threshold
    << ",\"tracking_lock_confidence_frames\":" << config_.lock_confidence_frames
    << ",\"tracking_lost_confidence_threshold\":" << config_.lost_confidence_threshold
    << ",\"tracking_lost_confidence_frames\":" << config_.lost_confidence_frames
    << ",\"tracking_reacquire_confidence_threshold\":" << config_.reacquire_confidence_threshold
    << ",\"tracking_reacquire_confidence_frames\":" << config_.reacquire_confidence_frames
    << ",\"tracking_locked_jump_ratio\":" << config_.locked_jump_ratio
    << ",\"tracking_searching_jump_ratio\":" << config_.searching_jump_ratio
    << ",\"tracking_reacquire_jump_ratio\":" << config_.reacquire_jump_ratio << ",\"bbox\":";
  appendBox(o, bbox_);
  o << ",\"raw_bbox\":";
  appendBox(o, rawBbox_);
  o << ",\"runtime_status\":\"" << SwJsonValue::escapeString(runtimeStatus_) << "\""
    << ",\"runtime_detail\":\"" << SwJsonValue::escapeString(runtimeDetail_) << "\""
    << ",\"engine_dir\":\"" << SwJsonValue::escapeString(engineDir_) << "\""
    << ",\"resize_scale\":" << config_.resize_scale
    << ",\"active_resize_scale\":" << activeResizeScale_ << ",\"source_width\":" << sourceWidth_
    << ",\"source_height\":" << sourceHeight_ << ",\"tracker_input_width\":" << trackerInputWidth_
    << ",\"tracker_input_height\":" << trackerInputHeight_
    << ",\"stats\":{\"update_calls\":" << updateCalls_ << ",\"track_ok\":" << trackOkCount_
    << ",\"track_low_score\":" << trackLowScoreCount_
    << ",\"track_exception\":" << trackExceptionCount_ << "}}";
  return o.str();
}

AlgoOutput KetroAlgo::makeDetectionsOutput_(const DetectionResult& result) {
  return algo_out::detections(result);
}

AlgoOutput KetroAlgo::makePrepositionOutput_(double panDeg, double tiltDeg) {
  return algo_out::preposition(panDeg, tiltDeg);
}

std::string KetroAlgo::generateUuid_() {
  // One generator per process, seeded on first use. Instances on different threads draw at
  // the same time, so it has a lock of its own (the instance mutex covers one instance only).
  static std::mutex* const mutex = new std::mutex;
  // Mutex and engine are never freed, so a call during static destruction still finds them. The
  // lock covers the null check as well as the draws, so seeding happens once.
  static std::mt19937_64* engine = nullptr;
  std::lock_guard<std::mutex> lock(*mutex);
  if (engine == nullptr) {
    std::random_device device("default");
    engine = new std::mt19937_64(device());
  }
  std::uniform_int_distribution<uint64_t> draw(0, 4294967295ULL);
  std::ostringstream id;
  id << std::hex;
  // Each draw is a 32-bit value in hex without zero padding: 255 adds "ff", not "000000ff". The
  // text therefore has 4 to 32 digits, not a fixed length.
  for (int i = 0; i < 4; ++i) id << draw(*engine);
  return id.str();
}
