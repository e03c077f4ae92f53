// The AI vision plugin's object detector: a TensorRT engine (YOLO-style detection or
// segmentation, told apart by its output shapes) run on whole frames, its outputs decoded into
// detections in frame pixels, the last result cached for frames without inference.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "algomanager/IAlgoPlugin.hpp"
#include "ia_vision_plugin/IaVisionConfig.hpp"

class IAVisionDetectorCore;

class IAVisionDetector {
 public:
  using ClassNameFn = std::function<std::string(int)>;
  using ClassFilterFn = std::function<bool(int)>;

  IAVisionDetector();
  ~IAVisionDetector();
  IAVisionDetector(const IAVisionDetector&) = delete;
  IAVisionDetector& operator=(const IAVisionDetector&) = delete;

  // The configuration must outlive the detector.
  void setConfigRef(const IAVisionConfig* config);
  // 1 segmentation, 0 detection.
  int mode() const;
  bool isInitialized() const;
  void releaseResources();
  void resetCache();
  // Copies the last result into `result` when there is one.
  bool getCachedResult(DetectionResult& result);
  // Loads the engine the configuration names (tearing the previous one down first).
  bool rebuildEngine(const char* reason);
  // Why the last rebuildEngine failed; empty after a success.
  std::string lastError() const;
  bool detect(const std::shared_ptr<vision::VisionPicture>& picture, const ClassNameFn& classNameFn,
              const ClassFilterFn& classFilter, DetectionResult& result, bool* written = nullptr);

 private:
  std::unique_ptr<IAVisionDetectorCore> core_;
};
