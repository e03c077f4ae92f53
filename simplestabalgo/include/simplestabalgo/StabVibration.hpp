// The stabiliser's vibration diagnostic: the last seconds of three per-frame motion signals
// (the model the estimator found, the step accepted into the correction, the change of the
// published output) and, once per recompute period, per axis the RMS, the dominant frequency
// and the peak amplitude in four bands, from a Hann-windowed Fourier sum evaluated at the actual
// sample times (frame times jitter, so no FFT on an assumed even grid). Debug output only: it
// never changes the stabilisation.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <string>

namespace simple_stab {

struct StabVibrationConfig {
  double windowS = 8.0;
  double recomputePeriodS = 0.5;
  double maxFrequencyHz = 80.0;
  double minFrequencyHz = 0.05;
  size_t maxSamples = 512;
};

// One frame; x and y in pixels, rotation in degrees, t in seconds of a monotonic clock.
struct StabVibrationSample {
  double t = 0.0;
  bool modelValid = false;
  double modelDx = 0.0;
  double modelDy = 0.0;
  double modelRotDeg = 0.0;
  bool acceptedValid = false;
  double acceptedDx = 0.0;
  double acceptedDy = 0.0;
  double acceptedRotDeg = 0.0;
  bool outputValid = false;
  double outputDx = 0.0;
  double outputDy = 0.0;
  double outputRotDeg = 0.0;
};

// Bands in order: "slow" (0.05-0.5 Hz), "low" (0.5-3), "mid" (3-12), "high" (12 and above).
constexpr size_t kStabVibrationBands = 4;

struct StabVibrationAxisSummary {
  bool valid = false;
  double rms = 0.0;
  double dominantHz = 0.0;
  double dominantAmplitude = 0.0;
  std::array<double, kStabVibrationBands> bandPeak{};
};

struct StabVibrationGroupSummary {
  StabVibrationAxisSummary dx;
  StabVibrationAxisSummary dy;
  StabVibrationAxisSummary rot;
  double transRms = 0.0;
  std::array<double, kStabVibrationBands> transBandPeak{};
};

struct StabVibrationSummary {
  bool valid = false;
  size_t samples = 0;
  double spanS = 0.0;
  double frameRateHz = 0.0;
  double nyquistHz = 0.0;
  double resolutionHz = 0.0;
  double observableLowHz = 0.0;
  double observableHighHz = 0.0;
  bool aliasRisk = false;
  StabVibrationGroupSummary model;
  StabVibrationGroupSummary accepted;
  StabVibrationGroupSummary output;
};

class StabVibrationAnalyzer {
 public:
  using ValueField = double StabVibrationSample::*;
  using FlagField = bool StabVibrationSample::*;

  StabVibrationAnalyzer() { configure(StabVibrationConfig{}); }

  // Stores the configuration sanitised; drops every sample and the schedule.
  void configure(StabVibrationConfig config);
  void reset();
  // Adds a sample; true when a summary was due, written to `summary`, and is valid. The first
  // sample after configure or reset only schedules the first summary.
  bool update(const StabVibrationSample& sample, StabVibrationSummary& summary);
  // Drops samples older than `nowS` minus the window, then the oldest beyond the sample limit.
  void prune(double nowS);
  StabVibrationSummary summarize() const;
  StabVibrationAxisSummary summarizeAxis(ValueField value, FlagField flag) const;
  StabVibrationGroupSummary summarizeGroup(ValueField dx, ValueField dy, ValueField rot,
                                           FlagField flag) const;

  const StabVibrationConfig& config() const { return config_; }
  size_t sampleCount() const { return samples_.size(); }

 private:
  void dropOld_(double newestT);
  StabVibrationConfig config_;
  std::deque<StabVibrationSample> samples_;
  double nextSummaryTime_ = 0.0;
};

// One line of text; "valid=0" for an invalid summary.
std::string formatStabVibrationSummary(const StabVibrationSummary& summary);

}  // namespace simple_stab
