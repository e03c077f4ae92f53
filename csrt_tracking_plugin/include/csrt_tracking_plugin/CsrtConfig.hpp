// Configuration of the CSRT tracking plugin: every setting with its default, the reader of a
// configuration document and the JSON Schema text the plugin serves.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "SwJsonObject.h"

namespace csrt_tracking {

struct CsrtConfig {
  struct Input {
    // Also written with the frame size by every tracker initialisation: a later document with
    // another size then asks for a full reset.
    int workWidth = 640;
    int workHeight = 360;
    bool refineInit = false;
  } input;

  struct Roi {
    bool enable = true;
    int minSize = 128;
    int maxSize = 0;  // 0: no limit but the frame
    double marginFactor = 2.0;
    double speedGain = 2.0;
    double confGain = 0.6;
    double hysteresisRatio = 0.15;
    double keepZoneRatio = 0.4;  // accepted and stored, used by nothing
    int roundTo = 2;
    bool snapSquare = true;  // accepted and stored, used by nothing
    bool sizeSnapUp = true;  // accepted and stored, used by nothing
    int minDeltaX = 12;
    int minDeltaY = 12;
    bool minDeltaBoth = false;
    int marginSlackPx = 8;  // accepted and stored, used by nothing
    bool freezeInputSize = true;
    double hardResizeRatio = 0.35;
  } roi;

  struct Csrt {
    bool useHog = true;
    bool useColorNames = true;
    bool useRgb = true;
    bool useSegmentation = true;
    bool useGray = false;
    int templateSize = 200;
    int numberOfScales = 10;
    double scaleSigmaFactor = 0.2;
    double scaleLr = 0.4;
    double padding = 3.0;
    double psrThreshold = 0.1;
    int backgroundRatio = 2;
    int admmIterations = 5;
    double filterLr = 0.05;
    double weightsLr = 0.05;
    std::string windowFunction = "hann";  // one of "hann", "cheb", "kaiser"
  } csrt;

  struct Stability {
    double maxMotion = 100.0;
    double minScaleRatio = 0.3;
    double maxScaleRatio = 2.5;
  } stability;

  struct Redetect {
    int framesLostBeforeReset = 12;
    double reDetectThreshold = 0.8;
    int maxRedetectAttempts = 10;
    double coarseFactor = 0.25;
    int fineRoiSize = 200;
    std::vector<double> scaleList{0.9, 1.0, 1.1};
    double dynamicPatchStability = 0.8;
    int oscillationMax = 3;
    int oscillationWindow = 5;
  } redetect;

  struct Predict {
    double damping = 0.9;
    bool bboxSmoothEnable = false;
    double bboxSmoothAlpha = 0.5;
  } predict;

  struct Preposition {
    bool enabled = false;
    double directInitCenterTolNorm = 0.1;
    double alignmentTolNorm = 0.02;
    int alignmentHoldFrames = 2;
    double matchMinScore = 0.15;
  } preposition;
};

// Limits of the scale list: each redetection runs one match per scale.
constexpr size_t kMaxScaleCount = 16;
constexpr double kMinScale = 0.1;
constexpr double kMaxScale = 10.0;

// The window functions OpenCV's CSRT knows; any other name makes its initialisation throw.
bool isKnownWindowFunction(const std::string& name);

// What one document changed beyond plain values.
struct ConfigChanges {
  bool workSizeChanged = false;       // input or root work size differs from the stored one
  bool csrtChanged = false;           // some csrt.* value differs (the tracker must be rebuilt)
  std::optional<bool> debug;          // misc.debug when the document sets it
  std::string refusedWindowFunction;  // a csrt.window_function text that was not taken
};

// Reads the sections of a configuration root object into `config`. Missing sections and keys,
// values of unusable kinds and texts that do not convert keep their settings; numbers are
// clamped into their ranges. Settings already read (and their `changes`) stay when a later one
// throws.
void readConfigSections(const SwJsonObject& root, CsrtConfig& config, ConfigChanges& changes);

// The JSON Schema (draft-07) text served by getConfigList. It documents the keys for editors;
// nothing validates against it, and where its defaults differ from CsrtConfig's, CsrtConfig's
// are in effect.
const std::string& configSchemaText();

}  // namespace csrt_tracking
