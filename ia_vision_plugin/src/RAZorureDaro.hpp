// RAZorureDaro: the object-detection plugin as the algorithm host sees it. A TensorRT detector
// runs on every frame_stride-th frame; a DCF multi-object tracker carries the objects between
// inferences; every frame answers one "detection.v1" payload.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "SwString.h"
#include "algomanager/AlgoPluginSupport.hpp"
#include "algomanager/IAlgoPlugin.hpp"
#include "ia_vision_plugin/IADcfTracker.hpp"
#include "ia_vision_plugin/IAVisionDetector.hpp"
#include "ia_vision_plugin/IaVisionConfig.hpp"
#include "ia_vision_plugin/IaVisionTestAccess.hpp"

class RAZorureDaro : public IAlgoPlugin {
 public:
  // A failed engine build is tried again after this long.
  static constexpr int64_t kBuildRetryNs = 5'000'000'000;

  RAZorureDaro();
  ~RAZorureDaro() override;

  std::vector<AlgoOutput> init(const AlgoPictureList& pictures, const BBox& roi, bool* ok) override;
  std::vector<AlgoOutputDeclaration> getOutputDeclarations() const override;
  std::vector<AlgoOutput> update(const AlgoPictureList& pictures, bool* ok) override;
  bool isAlive() override { return true; }
  std::string getName() const override { return "RAZorureDaro"; }
  std::string getUuid() override;
  bool isDynamic() const override { return false; }
  void changePerformance(int /*step*/) override {}
  void enableDebug(bool enabled) override;
  std::string getConfigList() override;
  void setConfig(std::string json) override;
  std::string getPropertyList() override { return ""; }
  void setProperty(std::string /*name*/, std::string /*value*/) override {}
  std::string property(std::string /*name*/) override { return ""; }

  void snapshot(IaVisionTestSnapshot& out) const;
  void setClockSource(algo_plugin::SteadyClock::Source source, void* context) {
    clock_.setSource(source, context);
  }

 private:
  std::string buildSchema_() const;
  std::string generateUuid_();
  AlgoOutput makeDetectionsOutput_(const DetectionResult& result) const;
  void waitEngineBuild_();
  void pollEngineReady_();
  void refreshModelNames_();
  void logStrideSkip_(uint64_t frame, bool tracking, bool cacheHit, size_t cachedCount);
  // Starts the engine build on a thread of its own; synchronously when no thread can start.
  void startEngineBuild_(const char* reason);
  // Takes a finished build's result (or exception) into engine_ready.
  void collectBuild_();
  // One ERROR line per distinct failure text of a build.
  void reportBuildFailure_();
  // labels from the metadata file of the configured engine; a file that cannot be used is
  // reported, and the built-in names apply.
  void loadLabels_();
  std::string className_(int32_t classId) const;
  std::string resolvedEnginePath_() const;
  void zeroCounters_();
  bool debug() const { return config.debug.load(std::memory_order_relaxed); }

  IAVisionConfig config;
  std::string metadata_path;
  std::map<int32_t, std::string> labels;
  std::vector<SwString> model_names;
  std::vector<SwString> model_sizes;
  std::vector<SwString> model_precisions;
  std::string schema_text;
  IAVisionDetector detector;
  IADcfTracker tracker;
  std::future<bool> engine_build;
  bool engine_ready = false;
  bool build_in_flight = false;
  std::atomic<uint64_t> frame_counter{0};
  uint64_t last_timestamp_ns = 0;
  uint64_t stride_log_next = 0;
  uint64_t summary_log_next = 0;
  uint64_t skipped_frames = 0;
  uint64_t cache_hits = 0;
  std::string uuid;

  // Build retries: init has started a build at least once; when the last one failed; the last
  // failure text reported.
  bool build_started_ = false;
  int64_t build_failed_at_ns_ = 0;
  std::string reported_failure_;
  algo_plugin::SteadyClock clock_;
};
