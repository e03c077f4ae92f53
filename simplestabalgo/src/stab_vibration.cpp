/*
 * Keeps a sliding window of timed motion samples and estimates how strongly, and at which
 * frequencies, each motion axis oscillates. Each update appends a sample, trims the window and,
 * once the recompute period has passed, summarises what is left. A summary runs the same axis
 * analysis over the model, accepted and output groups; the formatter turns the result into one
 * line of text. Configuring clears the window, so it belongs before the first sample.
 */
#include "simplestabalgo/StabVibration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace simple_stab {

namespace {

constexpr double kVibrationPi = 3.141592653589793;
// Tolerance for comparing times and frequencies that should be equal but differ by rounding.
constexpr double kEps = 1e-9;

struct FrequencyBand {
  const char* name;
  double lowHz;
  double highHz;
  bool valid;
};

// Clips the nominal bands to the range lo to hi that can be observed. With lo 0.5 and hi 10, "mid"
// becomes 3 to 10, while "high" would run from 12 down to 10 and is marked invalid.
std::array<FrequencyBand, kStabVibrationBands> bands(double lo, double hi) {
  struct Nominal {
    const char* name;
    double low;
    double high;
  };
  static constexpr Nominal kNominal[kStabVibrationBands] = {
      {"slow", 0.05, 0.5},
      {"low", 0.5, 3.0},
      {"mid", 3.0, 12.0},
      {"high", 12.0, std::numeric_limits<double>::infinity()},
  };
  std::array<FrequencyBand, kStabVibrationBands> out{};
  for (size_t i = 0; i < kStabVibrationBands; ++i) {
    out[i].name = kNominal[i].name;
    out[i].lowHz = std::max(lo, kNominal[i].low);
    // The top band has no nominal end, so it takes the observable limit.
    out[i].highHz = std::isinf(kNominal[i].high) ? hi : std::min(hi, kNominal[i].high);
    out[i].valid = out[i].lowHz <= out[i].highHz + kEps;
  }
  return out;
}

void appendNumber(std::string& text, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  text += buffer;
}

// An invalid band still prints its name and a zero, as in "high[n/a]:0.000", so the number and
// order of the entries stay the same on every line.
void appendBand(std::string& text, const FrequencyBand& band, double value) {
  text += band.name;
  text += '[';
  if (!band.valid) {
    text += "n/a]:0.000";
    return;
  }
  appendNumber(text, band.lowHz);
  text += '-';
  appendNumber(text, band.highHz);
  text += "]:";
  appendNumber(text, value);
}

// Writes for example "dx=3.200Hz/1.500px rms=1.100px", or "dx=invalid" when the axis had too few
// samples.
void axisText(std::string& text, const StabVibrationAxisSummary& axis, const char* name,
              const char* unit) {
  text += name;
  text += '=';
  if (!axis.valid) {
    text += "invalid";
    return;
  }
  appendNumber(text, axis.dominantHz);
  text += "Hz/";
  appendNumber(text, axis.dominantAmplitude);
  text += unit;
  text += " rms=";
  appendNumber(text, axis.rms);
  text += unit;
}

void groupText(std::string& text, const StabVibrationGroupSummary& group, const char* name) {
  text += name;
  text += '{';
  axisText(text, group.dx, "dx", "px");
  text += ' ';
  axisText(text, group.dy, "dy", "px");
  text += ' ';
  axisText(text, group.rot, "rot", "deg");
  text += " trans_rms=";
  appendNumber(text, group.transRms);
  text += "px}";
}

// A value that is not finite or not positive takes the fallback; a usable one is only clamped. For
// the window length, -1 gives 8, 0.1 gives 0.25 and 60 gives 30.
double sanitise(double value, double fallback, double lo, double hi) {
  if (!std::isfinite(value) || value <= 0.0) return fallback;
  return std::clamp(value, lo, hi);
}

}  // namespace

void StabVibrationAnalyzer::configure(StabVibrationConfig c) {
  c.windowS = sanitise(c.windowS, 8.0, 0.25, 30.0);
  c.recomputePeriodS = sanitise(c.recomputePeriodS, 0.5, 0.05, 10.0);
  c.maxFrequencyHz = sanitise(c.maxFrequencyHz, 80.0, 1.0, 500.0);
  // Handled apart from the others because its upper bound is the maximum frequency, which must
  // already be sanitised here. A minimum of 5 with a maximum of 1 ends up as 1.
  if (!std::isfinite(c.minFrequencyHz) || c.minFrequencyHz <= 0.0) c.minFrequencyHz = 0.5;
  c.minFrequencyHz = std::min(std::max(c.minFrequencyHz, 0.01), c.maxFrequencyHz);
  c.maxSamples = std::clamp<size_t>(c.maxSamples, 32, 4096);
  config_ = c;
  reset();
}

// Zero marks the summary deadline as not set, so the next sample starts a new period.
void StabVibrationAnalyzer::reset() {
  samples_.clear();
  nextSummaryTime_ = 0.0;
}

// Trims by age first, then by count, both from the front, which relies on samples arriving in time
// order. With an 8 s window and newest time 20, samples before 12 go and one at exactly 12 stays.
void StabVibrationAnalyzer::dropOld_(double newestT) {
  while (!samples_.empty() && samples_.front().t < newestT - config_.windowS) samples_.pop_front();
  while (samples_.size() > config_.maxSamples) samples_.pop_front();
}

// Ages the window without adding a sample; the summary deadline is left as it is.
void StabVibrationAnalyzer::prune(double nowS) {
  dropOld_(nowS);
}

// Returns true only when a new valid summary was written. `summary` is untouched until the
// deadline is reached, but is then overwritten even if the result is invalid and false is
// returned.
bool StabVibrationAnalyzer::update(const StabVibrationSample& sample,
                                   StabVibrationSummary& summary) {
  // A NaN time would make the age comparison false for every sample, so nothing would expire.
  // Motion values are not checked here; the axis analysis skips those that are not finite.
  if (!std::isfinite(sample.t)) return false;
  samples_.push_back(sample);
  dropOld_(sample.t);
  // The first sample only starts the period: at t=10 with a 0.5 s period, the first summary is due
  // at 10.5.
  if (nextSummaryTime_ <= 0.0) {
    nextSummaryTime_ = sample.t + config_.recomputePeriodS;
    return false;
  }
  if (nextSummaryTime_ > sample.t + kEps) return false;
  // Counted from this sample rather than from the old deadline, so a late frame causes no burst of
  // summaries to catch up.
  nextSummaryTime_ = sample.t + config_.recomputePeriodS;
  summary = summarize();
  return summary.valid;
}

StabVibrationSummary StabVibrationAnalyzer::summarize() const {
  StabVibrationSummary s;
  s.samples = samples_.size();
  // A rate needs two samples and a positive span. For 241 samples over 8 s: resolution 0.125 Hz,
  // frame rate 240/8 = 30 Hz, Nyquist 15 Hz; with a configured maximum of 80 Hz the observable top
  // is 15 and the alias risk is set.
  if (s.samples >= 2) {
    s.spanS = samples_.back().t - samples_.front().t;
    if (s.spanS > kEps) {
      s.resolutionHz = 1.0 / s.spanS;
      s.frameRateHz = static_cast<double>(s.samples - 1) / s.spanS;
      s.nyquistHz = 0.5 * s.frameRateHz;
      s.observableLowHz = std::max(s.resolutionHz, config_.minFrequencyHz);
      s.observableHighHz = std::min(s.nyquistHz, config_.maxFrequencyHz);
      s.aliasRisk = s.nyquistHz + kEps < config_.maxFrequencyHz;
    }
  }
  using S = StabVibrationSample;
  s.model = summarizeGroup(&S::modelDx, &S::modelDy, &S::modelRotDeg, &S::modelValid);
  s.accepted =
      summarizeGroup(&S::acceptedDx, &S::acceptedDy, &S::acceptedRotDeg, &S::acceptedValid);
  s.output = summarizeGroup(&S::outputDx, &S::outputDy, &S::outputRotDeg, &S::outputValid);
  s.valid = s.model.dx.valid || s.accepted.dx.valid || s.output.dx.valid;
  return s;
}

StabVibrationGroupSummary StabVibrationAnalyzer::summarizeGroup(ValueField dx, ValueField dy,
                                                                ValueField rot,
                                                                FlagField flag) const {
  StabVibrationGroupSummary g;
  g.dx = summarizeAxis(dx, flag);
  g.dy = summarizeAxis(dy, flag);
  g.rot = summarizeAxis(rot, flag);
  // Combines the axes as a vector: rms values of 3 and 4 px give 5 px.
  g.transRms = std::hypot(g.dx.rms, g.dy.rms);
  for (size_t i = 0; i < kStabVibrationBands; ++i) {
    // The two axis peaks may lie at different frequencies of the band, so this is an upper
    // estimate rather than the amplitude of one oscillation.
    g.transBandPeak[i] = std::hypot(g.dx.bandPeak[i], g.dy.bandPeak[i]);
  }
  return g;
}

// Collects the flagged, finite samples of one field, then measures their rms and a windowed
// Fourier spectrum. Sample count and span are those of the samples kept, so they can be smaller
// than the summary's.
StabVibrationAxisSummary StabVibrationAnalyzer::summarizeAxis(ValueField value,
                                                              FlagField flag) const {
  StabVibrationAxisSummary axis;
  std::vector<double> times;
  std::vector<double> values;
  times.reserve(samples_.size());
  values.reserve(samples_.size());
  for (const StabVibrationSample& sample : samples_) {
    const double v = sample.*value;
    if (!(sample.*flag) || !std::isfinite(sample.t) || !std::isfinite(v)) continue;
    times.push_back(sample.t);
    values.push_back(v);
  }
  const size_t n = values.size();
  if (n < 8) return axis;
  const double span = times.back() - times.front();
  if (span <= 0.05) return axis;

  double mean = 0.0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(n);
  double squares = 0.0;
  for (double& v : values) {
    // Without removing the mean, a constant offset would count as vibration and leak into the
    // lowest bins.
    v -= mean;
    squares += v * v;
  }
  axis.rms = std::sqrt(squares / static_cast<double>(n));
  // Set before the spectrum, so an axis can be valid with an rms while no frequency bin fits and
  // the dominant values keep their defaults.
  axis.valid = true;

  const double df = 1.0 / span;
  const double fs = static_cast<double>(n - 1) / span;
  const double fmax = std::min(0.5 * fs, config_.maxFrequencyHz);
  // Bins are multiples of 1/span, and starting at 1 or above leaves out the constant term. With an
  // 8 s span, a 0.5 Hz minimum and a 15 Hz top, k runs from 4 to 120.
  const long kmin = std::max(1L, static_cast<long>(std::ceil(config_.minFrequencyHz / df)));
  const long kmax = static_cast<long>(std::floor(fmax / df));
  if (kmax < kmin) return axis;

  const auto band = bands(static_cast<double>(kmin) * df, fmax);
  std::vector<double> weights(n);
  double weightSum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    // Hann window: fades both ends to zero so that an oscillation cut off by the window's edges
    // spreads less into other bins.
    weights[i] = 0.5 - 0.5 * std::cos(2.0 * kVibrationPi * static_cast<double>(i) /
                                      static_cast<double>(n - 1));
    weightSum += weights[i];
  }
  const double t0 = times.front();
  for (long k = kmin; k <= kmax; ++k) {
    const double f = static_cast<double>(k) * df;
    double re = 0.0;
    double im = 0.0;
    for (size_t i = 0; i < n; ++i) {
      // Uses the real sample times, so uneven frame spacing does not distort the phase. The direct
      // sum costs n steps per bin, which the sample limit keeps bounded.
      const double phase = 2.0 * kVibrationPi * f * (times[i] - t0);
      const double wv = weights[i] * values[i];
      re += wv * std::cos(phase);
      im -= wv * std::sin(phase);
    }
    // Dividing by half the weight sum undoes the window's loss, so a steady sine of 3 px on a bin
    // reads about 3 px.
    const double amplitude =
        weightSum > kEps ? 2.0 * std::sqrt(re * re + im * im) / weightSum : 0.0;
    if (amplitude > axis.dominantAmplitude) {
      axis.dominantHz = f;
      axis.dominantAmplitude = amplitude;
    }
    for (size_t b = 0; b < kStabVibrationBands; ++b) {
      if (!band[b].valid) continue;
      const bool last = b + 1 == kStabVibrationBands;
      // A bin on a shared edge goes to the upper band: 3.0 Hz counts as "mid", not "low". The last
      // band has no successor and so includes its top edge.
      const bool inside =
          f + kEps >= band[b].lowHz && (last ? f <= band[b].highHz + kEps : f < band[b].highHz);
      if (inside) axis.bandPeak[b] = std::max(axis.bandPeak[b], amplitude);
    }
  }
  return axis;
}

// Builds a single line without a line break; an invalid summary gives just "valid=0".
std::string formatStabVibrationSummary(const StabVibrationSummary& s) {
  if (!s.valid) return "valid=0";
  std::string text = "valid=1 samples=" + std::to_string(s.samples);
  text += " window=";
  appendNumber(text, s.spanS);
  text += " frame_rate=";
  appendNumber(text, s.frameRateHz);
  text += "Hz nyquist=";
  appendNumber(text, s.nyquistHz);
  text += "Hz resolution=";
  appendNumber(text, s.resolutionHz);
  text += "Hz observable=";
  appendNumber(text, s.observableLowHz);
  text += '-';
  appendNumber(text, s.observableHighHz);
  text += "Hz alias_risk=";
  text += s.aliasRisk ? '1' : '0';
  text += ' ';
  groupText(text, s.model, "model");
  text += ' ';
  groupText(text, s.accepted, "accepted");
  text += ' ';
  groupText(text, s.output, "output");
  text += " output_bands(px=";
  // These edges come from the span of all samples, whereas the peaks were sorted with edges from
  // each axis's own valid samples.
  const auto band = bands(s.observableLowHz, s.observableHighHz);
  for (size_t b = 0; b < kStabVibrationBands; ++b) {
    if (b > 0) text += ' ';
    appendBand(text, band[b], s.output.transBandPeak[b]);
  }
  text += " rot=";
  for (size_t b = 0; b < kStabVibrationBands; ++b) {
    if (b > 0) text += ' ';
    appendBand(text, band[b], s.output.rot.bandPeak[b]);
  }
  text += ')';
  return text;
}

}  // namespace simple_stab
