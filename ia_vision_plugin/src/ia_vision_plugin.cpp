// RAZorureDaro: registration, configuration surface, engine build scheduling and the per-frame
// detection and tracking.
#include "RAZorureDaro.hpp"

#include <pluginlib/class_list_macros.hpp>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <unordered_set>

#include "SwJsonDocument.h"
#include "algomanager/AlgoPluginOutputs.hpp"
#include "ia_vision_plugin/IaModelUtils.hpp"
#include "rclcpp/logging.hpp"
#include "vision/VisionPicture.hpp"

namespace {

constexpr const char* kTag = "RAZorureDaro";

// The macro calls debug(), so it compiles only inside members of a class that has one. The
// arguments are evaluated only while debug is on, so they must not carry side effects. The
// do/while makes the expansion one statement, usable under an if without braces.
#define IA_LOG(...)                                     \
  do {                                                  \
    if (debug()) algoPluginDebugLog(kTag, __VA_ARGS__); \
  } while (0)

// The position in the table is the class id: 0 gives "person", 79 gives "toothbrush". className_()
// indexes it directly and has its own bound of 80, so the order, the size and that bound must
// change together.
const char* const kCoco80[80] = {"person",        "bicycle",      "car",
                                 "motorcycle",    "airplane",     "bus",
                                 "train",         "truck",        "boat",
                                 "traffic light", "fire hydrant", "stop sign",
                                 "parking meter", "bench",        "bird",
                                 "cat",           "dog",          "horse",
                                 "sheep",         "cow",          "elephant",
                                 "bear",          "zebra",        "giraffe",
                                 "backpack",      "umbrella",     "handbag",
                                 "tie",           "suitcase",     "frisbee",
                                 "skis",          "snowboard",    "sports ball",
                                 "kite",          "baseball bat", "baseball glove",
                                 "skateboard",    "surfboard",    "tennis racket",
                                 "bottle",        "wine glass",   "cup",
                                 "fork",          "knife",        "spoon",
                                 "bowl",          "banana",       "apple",
                                 "sandwich",      "orange",       "broccoli",
                                 "carrot",        "hot dog",      "pizza",
                                 "donut",         "cake",         "chair",
                                 "couch",         "potted plant", "bed",
                                 "dining table",  "toilet",       "tv",
                                 "laptop",        "mouse",        "remote",
                                 "keyboard",      "cell phone",   "microwave",
                                 "oven",          "toaster",      "sink",
                                 "refrigerator",  "book",         "clock",
                                 "vase",          "scissors",     "teddy bear",
                                 "hair drier",    "toothbrush"};

}  // namespace

RAZorureDaro::RAZorureDaro() {
  // The detector keeps the address, so setConfig() assigns into this same object and the detector
  // sees new values without being told.
  detector.setConfigRef(&config);
}

RAZorureDaro::~RAZorureDaro() {
  // The build thread works on the detector through this object. It has to finish before the
  // resources go and before the members are destroyed.
  waitEngineBuild_();
  detector.releaseResources();
  tracker.release();
}

std::vector<AlgoOutputDeclaration> RAZorureDaro::getOutputDeclarations() const {
  return {AlgoOutputDeclaration{"detection.v1", 10, 15, false}};
}

std::string RAZorureDaro::getUuid() {
  // The id is made on the first call and stays the same for the life of the instance.
  if (uuid.empty()) uuid = generateUuid_();
  return uuid;
}

std::string RAZorureDaro::generateUuid_() {
  return algo_plugin::randomUuidV4();
}

void RAZorureDaro::enableDebug(bool enabled) {
  // Relaxed order is enough because no other data is published through this flag.
  config.debug.store(enabled, std::memory_order_relaxed);
}

std::string RAZorureDaro::getConfigList() {
  // The static schema is returned until init() has filled schema_text with the model names, sizes
  // and precisions it found.
  return schema_text.empty() ? ia_cfg::kSchema : schema_text;
}

std::string RAZorureDaro::buildSchema_() const {
  return ia_cfg::buildRuntimeSchema(model_names, model_sizes, model_precisions, config);
}

AlgoOutput RAZorureDaro::makeDetectionsOutput_(const DetectionResult& result) const {
  return algo_out::detections(result);
}

std::string RAZorureDaro::resolvedEnginePath_() const {
  // setConfig() compares this path before and after a change to decide whether the labels must be
  // loaded again, so each setting that selects another engine file has to take part here.
  return ia_vision::resolveModelPath_(config.model_template, config.batch, "auto", config.name,
                                      config.size, config.precision);
}

// A frame counter of 0 makes the next counted frame an inference frame whatever the stride, since
// 0 % stride is 0. A last timestamp of 0 makes update() fall back to its default interval for that
// frame.
void RAZorureDaro::zeroCounters_() {
  frame_counter.store(0, std::memory_order_relaxed);
  last_timestamp_ns = 0;
  stride_log_next = 0;
  summary_log_next = 0;
  skipped_frames = 0;
  cache_hits = 0;
}

// The steps depend on their order: wait for a running build, parse, check a copy, commit it, then
// reset whatever the new values make stale. Invalid JSON or a refused configuration returns before
// the commit and leaves the settings as they were. The call can block, both on a running build and
// on the rebuild at the end.
void RAZorureDaro::setConfig(std::string json) {
  // A build in progress reads the configuration from its own thread, so nothing may be written to
  // it until that build is over.
  waitEngineBuild_();
  SwJsonDocument doc;
  SwString error;
  const bool parsed = doc.loadFromJson(SwString(json), error);
  if (!parsed || !error.empty() || !doc.root().isObject()) {
    IA_LOG("setConfig(): invalid JSON (%s)", error.c_str());
    return;
  }
  // The old values are taken before the commit because the comparisons below decide from them what
  // to reset.
  const std::string previousPath = resolvedEnginePath_();
  const int32_t previousBatch = config.batch;
  const int32_t previousTrackers = config.max_trackers;
  const int32_t previousStride = config.frame_stride;
  const int32_t previousIdStart = config.tracker_config.id_start;

  // Applied to a copy first: a configuration the tracker cannot work with changes nothing.
  IAVisionConfig candidate = config;
  const uint16_t flags = ia_cfg::apply(doc, candidate);
  const std::string refusal = ia_cfg::whyRefused(candidate);
  if (!refusal.empty()) {
    RCLCPP_ERROR(rclcpp::get_logger(kTag), "setConfig(): configuration refused: %s",
                 refusal.c_str());
    return;
  }
  config = candidate;
  const bool changed = (flags & ia_cfg::kChanged) != 0;
  const bool rebuild = (flags & ia_cfg::kRebuild) != 0;
  IA_LOG(
      "setConfig(): changed=%d rebuild=%d task=%s model=%s%s.%s batch=%d stride=%d full_frame=1 "
      "max_trackers=%d filtered=%zu",
      changed ? 1 : 0, rebuild ? 1 : 0, "auto", config.name.c_str(), config.size.c_str(),
      config.precision.c_str(), config.batch, config.frame_stride, config.max_trackers,
      config.filtered_classes.size());

  // The skip and cache counts describe one stride, so they restart with it. The frame counter runs
  // on: going from stride 2 to 5 at frame 7, the next inference is at frame 10.
  if (config.frame_stride != previousStride) {
    stride_log_next = 0;
    summary_log_next = 0;
    skipped_frames = 0;
    cache_hits = 0;
  }
  // The metadata file is located from the engine path, so the class names can only change source
  // when that path does.
  if (resolvedEnginePath_() != previousPath) loadLabels_();
  if (config.max_trackers != previousTrackers) detector.resetCache();
  // The rebuild flag resets the tracker even when no engine is built below because init() has not
  // run yet.
  if (config.batch != previousBatch || config.tracker_config.id_start != previousIdStart ||
      config.max_trackers != previousTrackers || rebuild) {
    tracker.reset(config.tracker_config.id_start);
  }
  // A detector without an engine is rebuilt too once init has asked for one: otherwise a
  // failed build would leave detection on and silent until the host made a new instance.
  if (rebuild && (detector.isInitialized() || build_started_)) {
    zeroCounters_();
    // This build runs on the calling thread. The flag is cleared first so that it stays false if
    // the build throws.
    engine_ready = false;
    engine_ready = detector.rebuildEngine("setConfig");
    if (!engine_ready) {
      // The time of the failure starts the waiting period after which update() tries again.
      build_failed_at_ns_ = clock_.nowNs();
      reportBuildFailure_();
    } else {
      // Forgetting the last failure lets the same error be logged again if it comes back after a
      // good build.
      reported_failure_.clear();
    }
    IA_LOG("setConfig(): rebuild => %s", engine_ready ? "OK" : "FAILED");
  }
}

// A text equal to the last one reported is not logged again, so an engine that fails the same way
// at each retry gives one error line and not one every few seconds.
void RAZorureDaro::reportBuildFailure_() {
  const std::string text = detector.lastError();
  if (text == reported_failure_) return;
  reported_failure_ = text;
  RCLCPP_ERROR(rclcpp::get_logger(kTag), "engine build failed: %s",
               text.empty() ? "unknown error" : text.c_str());
}

// Takes the result of the build and closes it. get() blocks while the build runs and needs a valid
// future, so both callers check validity and wait or poll first. An exception thrown on the build
// thread comes out of get() here and counts as a failed build.
void RAZorureDaro::collectBuild_() {
  try {
    engine_ready = engine_build.get();
  } catch (const std::exception& e) {
    IA_LOG("async init failed: %s", e.what());
    engine_ready = false;
  }
  engine_build = std::future<bool>();
  build_in_flight = false;
  if (engine_ready) {
    reported_failure_.clear();
  } else {
    build_failed_at_ns_ = clock_.nowNs();
    reportBuildFailure_();
  }
}

// Blocks until no build is running and takes over its result, so that the caller may then change
// the configuration or the detector. Without a build in flight it returns at once.
void RAZorureDaro::waitEngineBuild_() {
  if (!build_in_flight) return;
  if (engine_build.valid()) {
    engine_build.wait();
    collectBuild_();
  }
  engine_build = std::future<bool>();
  build_in_flight = false;
}

void RAZorureDaro::pollEngineReady_() {
  if (!build_in_flight) return;
  if (!engine_build.valid()) {
    build_in_flight = false;
    return;
  }
  // A zero timeout only asks for the state, so the frame path does not wait for a build.
  if (engine_build.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  collectBuild_();
}

// Runs at most one build at a time: a call during a build changes nothing beyond build_started_.
// That flag stays set from the first request on, and lets setConfig() and update() build again
// after a failure.
void RAZorureDaro::startEngineBuild_(const char* reason) {
  build_started_ = true;
  if (build_in_flight) return;
  build_in_flight = true;
  try {
    engine_build =
        std::async(std::launch::async, [this, reason] { return detector.rebuildEngine(reason); });
  } catch (const std::system_error& e) {
    // With no thread to be had, the build runs here and blocks the caller. The flag is cleared
    // first because there is no future to collect.
    build_in_flight = false;
    RCLCPP_ERROR(rclcpp::get_logger(kTag), "async init failed: %s -> fallback sync", e.what());
    engine_ready = detector.rebuildEngine("init(sync-fallback)");
    if (!engine_ready) {
      build_failed_at_ns_ = clock_.nowNs();
      reportBuildFailure_();
    }
  }
}

// Fills the choices offered in the configuration schema. A search that finds nothing falls back to
// sizes "m" and "l" or precision "int8", so the lists are not left empty. The schema text comes
// last because it is built from these lists.
void RAZorureDaro::refreshModelNames_() {
  model_names = {SwString("yolo")};
  model_sizes =
      ia_vision::collectModelSizesFromRepo_(SwString(config.model_template), SwString(config.name));
  if (model_sizes.empty()) model_sizes = {SwString("m"), SwString("l")};
  ia_vision::uniqueSort_(model_sizes);
  model_precisions = ia_vision::collectModelPrecisionsFromRepo_(SwString(config.model_template),
                                                                SwString(config.name));
  if (model_precisions.empty()) model_precisions = {SwString("int8")};
  ia_vision::uniqueSort_(model_precisions);
  schema_text = buildSchema_();
}

// Returns before the engine is usable and sets *ok to true whatever the build will give. Until the
// build is collected, update() answers with empty detections.
std::vector<AlgoOutput> RAZorureDaro::init(const AlgoPictureList& /*pictures*/, const BBox& /*roi*/,
                                           bool* ok) {
  if (ok != nullptr) *ok = true;
  loadLabels_();
  refreshModelNames_();
  zeroCounters_();
  tracker.reset(config.tracker_config.id_start);
  engine_ready = false;
  startEngineBuild_("init(async)");
  return {};
}

void RAZorureDaro::loadLabels_() {
  metadata_path = ia_vision::getModelMetadataPath(resolvedEnginePath_());
  std::string problem;
  // A problem with the metadata only gives a warning; className_() then falls back for ids missing
  // from the map.
  labels = ia_vision::getLabelsMap(metadata_path, &problem);
  if (!problem.empty()) {
    RCLCPP_WARN(rclcpp::get_logger(kTag), "class names of %s: %s", metadata_path.c_str(),
                problem.c_str());
  }
}

// The model's own labels win, then the built-in table, then a generated name. With no labels
// loaded, 2 gives "car", 80 gives "cls_80" and -1 gives "cls_-1".
std::string RAZorureDaro::className_(int32_t classId) const {
  const auto found = labels.find(classId);
  if (found != labels.end()) return found->second;
  if (classId >= 0 && classId < 80) return kCoco80[classId];
  return "cls_" + std::to_string(classId);
}

void RAZorureDaro::logStrideSkip_(uint64_t frame, bool tracking, bool cacheHit,
                                  size_t cachedCount) {
  // debug() is tested first, so the log position in stride_log_next does not move while debug is
  // off.
  if (!debug() || !ia_vision::iaShouldLogFrame(frame, stride_log_next, 300)) return;
  algoPluginDebugLog(kTag,
                     "update(): stride summary frame=%lu stride=%d skipped=%lu cache_hits=%lu "
                     "last_cache_hit=%d cached_dets=%zu tracking=%d",
                     static_cast<unsigned long>(frame), config.frame_stride,
                     static_cast<unsigned long>(skipped_frames),
                     static_cast<unsigned long>(cache_hits), cacheHit ? 1 : 0, cachedCount,
                     tracking ? 1 : 0);
}

// Each path returns one detections output, possibly empty, with *ok set to true, so a host cannot
// tell a missing engine from an empty scene by that flag. The order is: collect a finished build,
// check the picture, choose inference or skip, then track. Only the first picture of the list is
// used.
std::vector<AlgoOutput> RAZorureDaro::update(const AlgoPictureList& pictures, bool* ok) {
  if (ok != nullptr) *ok = true;
  DetectionResult result;
  const std::shared_ptr<vision::VisionPicture> picture =
      pictures.empty() ? nullptr : pictures.front();
  pollEngineReady_();
  if (!engine_ready) {
    // A failed build is tried again on its own thread, no more often than every 5 s.
    if (build_started_ && !build_in_flight &&
        clock_.nowNs() - build_failed_at_ns_ >= kBuildRetryNs) {
      startEngineBuild_("update(retry)");
    }
    return {makeDetectionsOutput_(result)};
  }
  if (!picture) {
    IA_LOG("update(): null VisionPicture");
    return {makeDetectionsOutput_(result)};
  }
  const uint32_t width = picture->width();
  const uint32_t height = picture->height();
  if (width == 0 || height == 0) {
    IA_LOG("update(): empty frame (%u x %u)", width, height);
    return {makeDetectionsOutput_(result)};
  }
  // Frames are counted only once the engine is ready and the picture has a size, so the first
  // usable frame is number 0 and gets an inference.
  const uint64_t frame = frame_counter.fetch_add(1, std::memory_order_relaxed);
  const int mode = detector.mode();
  const int stride = config.frame_stride;
  // With stride 3, frames 0, 3 and 6 are inferred and 1, 2, 4 and 5 skipped. The test for a stride
  // below 2 comes first and also keeps a stride of 0 out of the modulo.
  bool inference = stride < 2 || frame % static_cast<uint64_t>(stride) == 0;
  if (!inference) {
    ++skipped_frames;
    // Mode 1 does not use the tracker, so a skipped frame repeats the cached result, or runs an
    // inference after all when nothing is cached. In mode 0 the result stays empty here and goes
    // to the tracker.
    if (mode == 1) {
      if (detector.getCachedResult(result)) {
        ++cache_hits;
        logStrideSkip_(frame, false, true, result.detections.size());
        return {makeDetectionsOutput_(result)};
      }
      logStrideSkip_(frame, false, false, 0);
      inference = true;
    } else {
      logStrideSkip_(frame, true, false, 0);
    }
  }

  const uint64_t timestamp = picture->getTimestamp();
  double interval = 1.0 / 30.0;
  // The comparison also keeps the unsigned subtraction from wrapping when time stands still or
  // runs back; the interval is then 1/30 s. Otherwise 40000000 ns gives 0.04 s, and a gap of 5 s
  // is cut to 1 s.
  if (last_timestamp_ns != 0 && timestamp > last_timestamp_ns) {
    interval = std::clamp(static_cast<double>(timestamp - last_timestamp_ns) * 1e-9, 0.001, 1.0);
  }
  last_timestamp_ns = timestamp;

  const IAVisionDetector::ClassNameFn nameFn = [this](int id) { return className_(id); };
  bool fresh = false;
  if (inference) {
    IAVisionDetector::ClassFilterFn filter;
    if (!config.filtered_classes.empty()) {
      // Classes are filtered by name, so the same list works with engines that number them
      // differently. The set is shared so that copies of the filter function do not copy it.
      auto allowed = std::make_shared<std::unordered_set<std::string>>(
          config.filtered_classes.begin(), config.filtered_classes.end());
      filter = [this, allowed](int id) { return allowed->count(className_(id)) != 0; };
    }
    bool written = false;
    if (!detector.detect(picture, nameFn, filter, result, &written)) {
      return {makeDetectionsOutput_(result)};
    }
    fresh = true;
  }
  if (mode == 0) {
    // The tracker is stepped on skipped frames too, with no detections and fresh false, so that
    // tracks go on between inferences.
    if (!tracker.step(picture, result.detections, fresh, interval, static_cast<int32_t>(width),
                      static_cast<int32_t>(height), nameFn, config.max_trackers,
                      config.tracker_config, debug())) {
      IA_LOG("update(): PVA DCF tracking failed: %s", tracker.lastError().c_str());
    }
    auto& dets = result.detections;
    // The detector hands out boxes with tracker id -1. Those still without a positive id after the
    // step are dropped, so the host receives tracked objects only.
    dets.erase(std::remove_if(dets.begin(), dets.end(),
                              [](const DetectionResult::Det& d) { return d.tracker_id <= 0; }),
               dets.end());
  }
  if (debug() && ia_vision::iaShouldLogFrame(frame, summary_log_next, 300)) {
    algoPluginDebugLog(kTag,
                       "update(): summary frame=%lu infer=%d detections=%zu tracking=%d stride=%d "
                       "full_frame=1 task=%s",
                       static_cast<unsigned long>(frame), fresh ? 1 : 0, result.detections.size(),
                       mode == 0 ? 1 : 0, config.frame_stride, mode == 1 ? "segment" : "detect");
  }
  return {makeDetectionsOutput_(result)};
}

// Reads the state without collecting a finished build: buildInFlight stays 1 until update() or
// setConfig() takes the result.
void RAZorureDaro::snapshot(IaVisionTestSnapshot& out) const {
  out.frameCounter = frame_counter.load(std::memory_order_relaxed);
  out.skippedFrames = skipped_frames;
  out.cacheHits = cache_hits;
  out.engineReady = engine_ready ? 1 : 0;
  out.buildInFlight = build_in_flight ? 1 : 0;
  out.detectorMode = detector.mode();
  out.detectorInitialized = detector.isInitialized() ? 1 : 0;
}

extern "C" {

// C linkage and default visibility let tests find the function by its plain name in the loaded
// library. The dynamic_cast gives null for a null pointer or another plugin class, and the call
// then returns false.
__attribute__((visibility("default"))) bool ia_vision_test_snapshot(IAlgoPlugin* plugin,
                                                                    IaVisionTestSnapshot* out) {
  auto* algo = dynamic_cast<RAZorureDaro*>(plugin);
  if (algo == nullptr || out == nullptr) return false;
  algo->snapshot(*out);
  return true;
}

// The context pointer is handed on as it is, so the caller keeps its target alive while the clock
// is in use.
__attribute__((visibility("default"))) bool ia_vision_test_set_clock(
    IAlgoPlugin* plugin, int64_t (*source)(void* context), void* context) {
  auto* algo = dynamic_cast<RAZorureDaro*>(plugin);
  if (algo == nullptr) return false;
  algo->setClockSource(source, context);
  return true;
}
}

PLUGINLIB_EXPORT_CLASS(RAZorureDaro, IAlgoPlugin)
