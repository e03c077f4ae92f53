// The stabiliser's vibration analyzer and its frame diagnostics: spectra of known signals, the
// summary text, the cause classification and the derived statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "simplestabalgo/StabDiagnostics.hpp"
#include "simplestabalgo/StabVibration.hpp"

namespace {

using namespace simple_stab;

// Shared by the sinusoid generator and by the degree-to-radian conversion in the diagnostics
// tests.
constexpr double kPi = 3.141592653589793;
// Fed in as a sample time, a sample value and a configuration value. NaN compares unequal to
// everything, itself included, so the tests check for its replacement or its absence, not for NaN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lets a test pin fragments of a long line and leave free the digits that depend on window length
// or leakage.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Output-delta samples of a sinusoid on dx (amplitude `amp`, frequency `hz`) and half of it on
// rotation, at `fps` for `count` frames.
std::vector<StabVibrationSample> sinusoid(double hz, double amp, double fps, int count) {
  std::vector<StabVibrationSample> out;
  for (int k = 0; k < count; ++k) {
    StabVibrationSample s;
    // Times start at 100 s, not 0, so schedules have to follow the sample clock. The phase below
    // uses t - 100, so each signal still starts at zero.
    s.t = 100.0 + k / fps;
    // Raises the output flag alone. The model and accepted flags keep their defaults, and for that
    // reason those two groups come out invalid in the summaries.
    s.outputValid = true;
    // The constant 3.0 would dominate the RMS if it stayed in: for amplitude 4 the result would be
    // sqrt(8 + 9) = 4.12 instead of 2.83.
    s.outputDx = amp * std::sin(2 * kPi * hz * (s.t - 100.0)) + 3.0;  // offset: mean removed
    s.outputDy = 0.0;
    s.outputRotDeg = 0.5 * amp * std::sin(2 * kPi * hz * (s.t - 100.0));
    out.push_back(s);
  }
  return out;
}

// Feeds 300 frames through update and keeps the last summary it reports, so the spectrum is judged
// on the latest window. Frames are 1/30 s apart, which makes every 15th one due: 15, 30, up to
// 285, or 19 summaries.
TEST(Vibration, TwoHertzAtThirtyFramesPerSecond) {
  StabVibrationAnalyzer analyzer;
  StabVibrationSummary last;
  int produced = 0;
  for (const auto& s : sinusoid(2.0, 4.0, 30.0, 300)) {
    StabVibrationSummary summary;
    if (analyzer.update(s, summary)) {
      ++produced;
      last = summary;
    }
  }
  // One summary per half second of sample time after the first half second: 10 s -> 19.
  EXPECT_EQ(produced, 19);
  // Fatal assertions here stop the test before figures of an invalid axis are compared.
  ASSERT_TRUE(last.valid);
  const StabVibrationAxisSummary& dx = last.output.dx;
  ASSERT_TRUE(dx.valid);
  // A spectral peak can be placed no finer than the bin spacing, so the tolerance is half of the
  // summary's own resolution and follows the window length.
  EXPECT_NEAR(dx.dominantHz, 2.0, 0.5 * last.resolutionHz);
  EXPECT_NEAR(dx.dominantAmplitude, 4.0, 0.15);
  // A sine of amplitude A has RMS A / sqrt(2), here 2.83. Matching it shows the offset was removed
  // first.
  EXPECT_NEAR(dx.rms, 4.0 / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(last.output.rot.dominantHz, 2.0, 0.5 * last.resolutionHz);
  // The 2 Hz peak lands in "low"; the other bands only see window leakage.
  EXPECT_NEAR(last.output.transBandPeak[1], 4.0, 0.15);
  // The indices follow the printed order slow, low, mid, high. With dy at zero the translation
  // peak is the dx amplitude alone, so index 1 holds about 4 and the others stay near zero.
  EXPECT_LT(last.output.transBandPeak[0], 0.2);
  EXPECT_LT(last.output.transBandPeak[2], 0.2);
  EXPECT_LT(last.output.transBandPeak[3], 0.05);
  // The rate is recovered from timestamps near 100 s, where k / 30 is rounded, so the comparison
  // has a small tolerance.
  EXPECT_NEAR(last.frameRateHz, 30.0, 1e-6);
  EXPECT_TRUE(last.aliasRisk);  // Nyquist 15 Hz is below the 80 Hz of interest
  EXPECT_FALSE(last.model.dx.valid);

  const std::string text = formatStabVibrationSummary(last);
  // Several fragments stop in mid-number, such as "output{dx=2.0" and "slow[0.1", because the
  // later digits vary with bin spacing and leakage. The band edges between neighbours are pinned
  // in full, and the top band ends at the 15 Hz Nyquist limit.
  for (const char* part :
       {"valid=1 samples=", "frame_rate=30.000Hz nyquist=15.000Hz",
        "alias_risk=1 model{dx=invalid dy=invalid rot=invalid trans_rms=0.000px}",
        "accepted{dx=invalid", "output{dx=2.0", " output_bands(px=slow[0.1",
        "-0.500]:", " low[0.500-3.000]:", " mid[3.000-12.000]:0.", " high[12.000-15.000]:0.0",
        " rot=slow[0.1"}) {
    EXPECT_TRUE(contains(text, part)) << part << "\n" << text;
  }
  // The closing parenthesis shows the line was not cut short. An invalid summary collapses to the
  // bare "valid=0" with no figures behind it.
  EXPECT_EQ(text.back(), ')');
  EXPECT_EQ(formatStabVibrationSummary(StabVibrationSummary{}), "valid=0");
}

TEST(Vibration, ScheduleAndNonFiniteTimes) {
  StabVibrationConfig config;
  // At 30 frames per second a period of 0.2 s is six frames, which sets the spacing expected
  // below.
  config.recomputePeriodS = 0.2;
  StabVibrationAnalyzer analyzer;
  analyzer.configure(config);
  auto samples = sinusoid(3.0, 1.0, 30.0, 40);
  StabVibrationSummary summary;
  // The first sample only schedules (due at 100.2 s).
  EXPECT_FALSE(analyzer.update(samples[0], summary));
  // A sample without a finite time is dropped whole and moves nothing.
  for (double t : {kNaN, std::numeric_limits<double>::infinity()}) {
    // Copies a good sample and spoils just its time, so the rejection can come from nothing else.
    StabVibrationSample bad = samples[1];
    bad.t = t;
    EXPECT_FALSE(analyzer.update(bad, summary));
  }
  // Still the single sample from the first update: neither bad copy was stored.
  EXPECT_EQ(analyzer.sampleCount(), 1u);
  std::vector<int> due;
  for (int k = 1; k < 40; ++k) {
    if (analyzer.update(samples[k], summary)) due.push_back(k);
  }
  // Frames 6 (100.2 s), 12, 18, ... ; the first summaries have too few samples for an axis and
  // are not valid, so they are not reported.
  ASSERT_FALSE(due.empty());
  // At frame 6 there are seven samples, too few for an axis, so update returns false although a
  // computation was due. Frame 12 brings thirteen samples and is the first to be reported.
  EXPECT_EQ(due.front(), 12);
  // The even gap of six frames also shows that the unreported computation at frame 6 did not shift
  // the schedule.
  for (size_t i = 1; i < due.size(); ++i) EXPECT_EQ(due[i] - due[i - 1], 6);
  // After a reset the next sample schedules again.
  analyzer.reset();
  // Reset empties the history as well as the schedule, so no samples from before it can enter a
  // later spectrum.
  EXPECT_EQ(analyzer.sampleCount(), 0u);
  EXPECT_FALSE(analyzer.update(samples[39], summary));
}

TEST(Vibration, ConfigurationIsSanitised) {
  // One bad setting per case: set writes it into a default configuration, and check reads back
  // what the analyzer kept after configure.
  struct Case {
    const char* name;
    std::function<void(StabVibrationConfig&)> set;
    std::function<bool(const StabVibrationConfig&)> check;
  };
  // Two rules show in the table. Zero, negative or NaN input falls back to a default, so window 0
  // gives 8 s, while a positive value out of range is clamped to the nearer limit, so 100 s gives
  // 30 s and 0.1 s gives 0.25 s. The frequency floor is also capped by the ceiling: 200 Hz becomes
  // 80 Hz.
  const std::vector<Case> cases = {
      {"window 0", [](auto& c) { c.windowS = 0; }, [](auto& c) { return c.windowS == 8.0; }},
      {"window NaN", [](auto& c) { c.windowS = kNaN; }, [](auto& c) { return c.windowS == 8.0; }},
      {"window 100", [](auto& c) { c.windowS = 100; }, [](auto& c) { return c.windowS == 30.0; }},
      {"window 0.1", [](auto& c) { c.windowS = 0.1; }, [](auto& c) { return c.windowS == 0.25; }},
      {"period -1", [](auto& c) { c.recomputePeriodS = -1; },
       [](auto& c) { return c.recomputePeriodS == 0.5; }},
      {"period 0.01", [](auto& c) { c.recomputePeriodS = 0.01; },
       [](auto& c) { return c.recomputePeriodS == 0.05; }},
      {"max freq 1000", [](auto& c) { c.maxFrequencyHz = 1000; },
       [](auto& c) { return c.maxFrequencyHz == 500.0; }},
      {"max freq 0", [](auto& c) { c.maxFrequencyHz = 0; },
       [](auto& c) { return c.maxFrequencyHz == 80.0; }},
      {"min freq 200", [](auto& c) { c.minFrequencyHz = 200; },
       [](auto& c) { return c.minFrequencyHz == 80.0; }},
      {"min freq -1", [](auto& c) { c.minFrequencyHz = -1; },
       [](auto& c) { return c.minFrequencyHz == 0.5; }},
      {"min freq 0.001", [](auto& c) { c.minFrequencyHz = 0.001; },
       [](auto& c) { return c.minFrequencyHz == 0.01; }},
      {"samples 10", [](auto& c) { c.maxSamples = 10; },
       [](auto& c) { return c.maxSamples == 32; }},
      {"samples 100000", [](auto& c) { c.maxSamples = 100000; },
       [](auto& c) { return c.maxSamples == 4096; }},
  };
  for (const Case& c : cases) {
    // A new configuration and analyzer for each case keep one bad value from affecting the next
    // check.
    StabVibrationConfig config;
    c.set(config);
    StabVibrationAnalyzer analyzer;
    analyzer.configure(config);
    EXPECT_TRUE(c.check(analyzer.config())) << c.name;
  }
  // The sample limit and the window bound what is kept.
  StabVibrationConfig small;
  // The limit of 10 is raised to 32 by the same clamping, which is why 32 samples are expected
  // below.
  small.maxSamples = 10;
  small.windowS = 2.0;
  StabVibrationAnalyzer analyzer;
  analyzer.configure(small);
  StabVibrationSummary summary;
  // At 100 Hz the 100 samples span 0.99 s and would all fit the 2 s window, so the sample limit is
  // what trims them.
  for (const auto& s : sinusoid(2.0, 1.0, 100.0, 100)) analyzer.update(s, summary);
  EXPECT_EQ(analyzer.sampleCount(), 32u);
  analyzer.configure(small);
  // At 8 Hz the window is the tighter bound: 2 s hold 2 * 8 + 1 = 17 samples, fewer than 32. Steps
  // of 1/8 s are exact in binary, so the sample exactly 2 s old is not lost to rounding.
  for (const auto& s : sinusoid(2.0, 1.0, 8.0, 100)) analyzer.update(s, summary);
  EXPECT_EQ(analyzer.sampleCount(), 17u);  // 2 s at 8 Hz, both ends kept
}

TEST(Vibration, ShortAndSparseWindows) {
  // Ten samples over 0.3 s at 30 Hz: bins 3.3, 6.7, 10 and 13.3 Hz, no "slow" band.
  {
    StabVibrationAnalyzer analyzer;
    for (const auto& s : sinusoid(10.0, 2.0, 30.0, 10)) {
      StabVibrationSummary unused;
      analyzer.update(s, unused);
    }
    // The ten samples end before the first half-second recompute is due, so update reports nothing
    // and the spectrum is requested directly.
    const StabVibrationSummary s = analyzer.summarize();
    ASSERT_TRUE(s.output.dx.valid);
    // 10 Hz falls exactly on the third bin, 3 / 0.3 s, so the peak frequency needs no allowance
    // for bin spacing.
    EXPECT_NEAR(s.output.dx.dominantHz, 10.0, 1e-6);
    const std::string text = formatStabVibrationSummary(s);
    // Bands without a bin print n/a with a zero peak. The mid band starts at the lowest bin, 3.333
    // Hz, not at its nominal 3 Hz.
    EXPECT_TRUE(contains(text, "output_bands(px=slow[n/a]:0.000 low[n/a]:0.000 mid[3.333-12.000]:"))
        << text;
    EXPECT_TRUE(contains(text, " high[12.000-15.000]:")) << text;
  }
  // Seven valid samples, or eight within 0.05 s: the axis is invalid; the summary is not.
  for (auto [count, fps] : {std::pair{7, 30.0}, std::pair{8, 200.0}}) {
    // The second pair covers the time span: eight samples at 200 frames per second stretch over
    // just 7 / 200 = 0.035 s. With no valid axis in any group, the whole summary becomes invalid
    // too.
    StabVibrationAnalyzer analyzer;
    StabVibrationSummary unused;
    for (const auto& s : sinusoid(2.0, 1.0, fps, count)) analyzer.update(s, unused);
    const StabVibrationSummary s = analyzer.summarize();
    EXPECT_FALSE(s.output.dx.valid) << count;
    EXPECT_FALSE(s.valid) << count;
    EXPECT_EQ(formatStabVibrationSummary(s), "valid=0");
  }
  // A frequency floor above the observable range: RMS only.
  {
    StabVibrationConfig config;
    // The floor is clamped to 80 Hz, still far above the 15 Hz Nyquist limit of this signal, so no
    // bin is left to search.
    config.minFrequencyHz = 200;
    StabVibrationAnalyzer analyzer;
    analyzer.configure(config);
    StabVibrationSummary unused;
    for (const auto& s : sinusoid(2.0, 2.0, 30.0, 60)) analyzer.update(s, unused);
    const StabVibrationSummary s = analyzer.summarize();
    ASSERT_TRUE(s.output.dx.valid);
    // The RMS does not depend on the search range: amplitude 2 gives about 1.41. The dominant
    // frequency stays at zero, yet the axis counts as valid.
    EXPECT_GT(s.output.dx.rms, 1.0);
    EXPECT_EQ(s.output.dx.dominantHz, 0.0);
    EXPECT_TRUE(contains(formatStabVibrationSummary(s), "output{dx=0.000Hz/0.000px rms="));
  }
  // Non-finite values and unflagged samples are left out of an axis.
  {
    StabVibrationAnalyzer analyzer;
    StabVibrationSummary unused;
    auto samples = sinusoid(2.0, 1.0, 30.0, 30);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i].modelValid = true;
      // Odd frames carry NaN in dx but a finite dy, so what is left out is the single value on its
      // axis. Frames 0, 2, up to 28 remain for dx.
      samples[i].modelDx = i % 2 ? kNaN : 1.0;
      samples[i].modelDy = 1.0;
      analyzer.update(samples[i], unused);
    }
    const StabVibrationSummary s = analyzer.summarize();
    EXPECT_TRUE(s.model.dx.valid);  // 15 finite values remain
    // All remaining values are 1.0, so removing the mean leaves exactly zero. A constant signal is
    // valid with no vibration.
    EXPECT_EQ(s.model.dx.rms, 0.0);
    // The accepted flag was not raised on any sample, so that group has no data.
    EXPECT_FALSE(s.accepted.dx.valid);
  }
}

// ---- frame diagnostics ----

// A frame whose estimator ran and produced a host result: 100 tracks, min_inliers 24.
StabFrameDiag measuredFrame() {
  // This is the healthy baseline that the tests alter. Its numbers agree with each other: 100
  // valid tracks split into 60 inliers and 40 rejected, and each squared sum is its count times
  // 0.25.
  StabFrameDiag d;
  d.frame.inst = "abc";
  d.frame.rawWidth = 1920;
  d.frame.rawHeight = 1080;
  d.frame.procWidth = 1920;
  d.frame.procHeight = 1080;
  d.frame.trackCount = 100;
  d.frame.activeBefore = 100;
  d.frame.activeAfter = 60;
  // The threshold that the case tables work around: 20 valid tracks or 23 inliers fall short of
  // it.
  d.frame.minInliers = 24;
  d.frame.lkErrorBase = 20.0;
  d.frame.lastInlierFraction = 0.6;
  d.frame.fbCheckPeriodCfg = 4;
  d.frame.hostResult = true;
  d.estimate.ran = true;
  d.estimate.ok = true;
  d.estimate.fbPeriod = 4;
  d.estimate.lkErrorThreshold = 20.0;
  // The model moves 3 px while the track flow is 0.5 px RMS, so the baseline does not trigger the
  // check for flow exceeding the model.
  d.estimate.transformTx = 3.0;
  d.result.validCount = 100;
  d.result.inlierCount = 60;
  d.result.modelFound = 1;
  // RMS values come from sum and count: sqrt(25 / 100) = 0.5 px. A test that changes a count has
  // to keep its sum in step.
  d.result.flowSqSum = 100 * 0.25;  // valid flow rms 0.5 px
  d.result.inlierSqSum = 60 * 0.25;
  d.result.rejectedSqSum = 40 * 0.25;
  return d;
}

TEST(Diagnostics, CauseClassification) {
  using Mutate = std::function<void(StabFrameDiag&)>;
  // Each case starts from the healthy frame and changes the facts for one cause. The root must
  // match exactly, the action by its beginning, and sceneReason is checked separately because a
  // frame can have a notable root and still report "ok".
  struct Case {
    const char* name;
    Mutate mutate;
    const char* root;
    const char* actionStart;
    const char* sceneReason;
  };
  // Clears the estimate, the host flag and the counters together, as if the estimator had never
  // started. Cases then add back the one fact that explains why.
  const auto noRun = [](StabFrameDiag& d) {
    d.estimate = StabEstimateFacts{};
    d.frame.hostResult = false;
    d.result = StabMotionCounters{};
  };
  // 20 valid tracks are below the minimum of 24. Inliers drop as well, since they cannot outnumber
  // the valid tracks.
  const auto fewValid = [](StabFrameDiag& d) {
    d.result.validCount = 20;
    d.result.inlierCount = 20;
  };
  // The tracks move sqrt(900 / 100) = 3 px RMS while the model claims 0.1 px.
  const auto flowDisagrees = [](StabFrameDiag& d) {
    d.estimate.transformTx = 0.1;
    d.result.flowSqSum = 100 * 9.0;  // 3 px
  };
  const std::vector<Case> cases = {
      {"sanity",
       [](auto& d) {
         // The measurement is refused, so both the root and the scene reason change. The spike
         // case below leaves the scene reason at "ok" because its model was accepted.
         d.estimate.sanityRejected = true;
         d.estimate.sanityReason = "nonfinite_motion";
       },
       "nonfinite_motion", "drop the current LK/RANSAC measurement", "motion_sanity_rejected"},
      {"spike",
       [](auto& d) {
         d.estimate.flowSpike = true;
         d.estimate.spikeReason = "flow_rms_spike";
       },
       "flow_rms_spike", "RANSAC accepted; watch output_delta", "ok"},
      {"workspace",
       [&](auto& d) {
         noRun(d);
         d.frame.workspaceReady = false;
       },
       "workspace_not_ready", "check cuda allocations", "workspace_not_ready"},
      {"few points",
       [&](auto& d) {
         // 10 tracks are under the minimum of 24, which explains why the estimator did not run.
         noRun(d);
         d.frame.trackCount = 10;
       },
       "not_enough_grid_points", "lower grid_step_px or min_inliers", "not_enough_track_points"},
      {"failed pass",
       [&](auto& d) {
         // Marked as run but without a result, which separates a failed pass from one that was
         // never attempted.
         noRun(d);
         d.estimate.ran = true;
       },
       "cuda_estimator_failed", "check launch/copy/sync errors", "cuda_result_not_ready"},
      {"no host copy", [](auto& d) { d.frame.hostResult = false; }, "missing_motion_result",
       "check result copy", "missing_motion_result"},
      {"lk gate",
       [&](auto& d) {
         // Error rejects and lost tracks tie at 5 each, so the mean error decides. 160 / 10 = 16
         // is exactly 0.8 of the threshold 20 and still blames the error gate.
         fewValid(d);
         d.result.rejectedLkError = 5;
         d.result.rejectedForwardStatus = 5;
         d.result.lkObservationCount = 10;
         d.result.lkErrorSum = 160;
       },
       "lk_error_gate", "adaptive resize can upscale; adaptive LK retry",
       "valid_tracks_below_min_inliers"},
      {"lk gate, mean low",
       [&](auto& d) {
         // The same frame with a mean of 15.9, just under 16, so the cause moves to lost tracks.
         // The two cases together pin the boundary as inclusive.
         fewValid(d);
         d.result.rejectedLkError = 5;
         d.result.rejectedForwardStatus = 5;
         d.result.lkObservationCount = 10;
         d.result.lkErrorSum = 159;
       },
       "lk_forward_lost_tracks", "adaptive resize can upscale; otherwise",
       "valid_tracks_below_min_inliers"},
      {"fb rejects",
       [&](auto& d) {
         fewValid(d);
         d.result.rejectedFbError = 3;
       },
       "forward_backward_rejects", "increase fb_thresh_px", "valid_tracks_below_min_inliers"},
      {"few valid", fewValid, "valid_tracks_below_min_inliers", "lower min_inliers or improve",
       "valid_tracks_below_min_inliers"},
      {"no model",
       [](auto& d) {
         // The valid count stays at 100, so the failure lies in the consensus and not in a lack of
         // tracks.
         d.result.modelFound = 0;
         d.result.inlierCount = 0;
       },
       "ransac_no_rigid_consensus", "valid LK tracks disagree", "ransac_no_model"},
      {"few inliers", [](auto& d) { d.result.inlierCount = 23; }, "ransac_inliers_below_min",
       "raise reproj_error_px", "inliers_below_min"},
      {"weak consensus 50/100", [](auto& d) { d.result.inlierCount = 50; },
       "weak_rigid_consensus_accepted", "model accepted with low consensus", "ok"},
      {"moving outliers",
       [&](auto& d) {
         // The 40 rejected tracks move sqrt(1000 / 40) = 5 px, faster than the overall 3 px, so
         // the action can name them as the movers.
         flowDisagrees(d);
         d.result.rejectedSqSum = 40 * 25.0;
       },
       "flow_disagrees_with_model", "moving tracks are model outliers", "ok"},
      {"no rejected tracks",
       [&](auto& d) {
         // With all 100 tracks as inliers there are no rejected ones, so their sum must be zero
         // too. The root stays the same and the action falls back to the general wording.
         flowDisagrees(d);
         d.result.inlierCount = 100;
         d.result.rejectedSqSum = 0;
       },
       "flow_disagrees_with_model", "many LK tracks move", "ok"},
      {"rejected but slow",
       [&](auto& d) {
         // Rejected tracks exist but move just 2 px, less than the overall 3 px, so they do not
         // explain the disagreement.
         flowDisagrees(d);
         d.result.rejectedSqSum = 40 * 4.0;
       },
       "flow_disagrees_with_model", "many LK tracks move", "ok"},
      {"downscaled and noisy",
       [](auto& d) {
         // Processing at 768x432 is 40% of the raw size, and the mean error is 17 against a
         // threshold of 20. It takes both the reduction and the noise: the next case has the same
         // noise at full size and reports tracking_ok.
         d.frame.procWidth = 768;
         d.frame.procHeight = 432;
         d.result.lkObservationCount = 10;
         d.result.lkErrorSum = 170;
       },
       "preprocess_too_small_lk_noisy", "adaptive resize can raise scale_percent", "ok"},
      {"noisy at full size",
       [](auto& d) {
         d.result.lkObservationCount = 10;
         d.result.lkErrorSum = 170;
       },
       "tracking_ok", "none", "ok"},
      {"60/100, rms 0.5", [](auto&) {}, "tracking_ok", "none", "ok"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since the mutations overlap and would otherwise add up.
    StabFrameDiag d = measuredFrame();
    c.mutate(d);
    const StabCause cause = classifyStabCause(d, stabFrameStats(d));
    EXPECT_EQ(cause.root, c.root) << c.name;
    // rfind with position 0 can match at the start alone, which makes this a prefix test. The rest
    // of the advice text may change freely.
    EXPECT_EQ(cause.action.rfind(c.actionStart, 0), 0u) << c.name << ": " << cause.action;
    EXPECT_STREQ(stabSceneReason(d), c.sceneReason) << c.name;
  }
}

TEST(Diagnostics, EstimateLinesFollowTheFrame) {
  // The estimator did not run (too few points): no lines of a host result.
  StabFrameDiag none = measuredFrame();
  // The counters of measuredFrame are left in place on purpose of the check below: without a host
  // result the line must print 0/10, not the stale 100 valid tracks.
  none.estimate = StabEstimateFacts{};
  none.frame.hostResult = false;
  none.frame.trackCount = 10;
  auto lines = stabEstimateLines(none, stabFrameStats(none), 0, 0, 0);
  // Without a host result there remain the scene line, its cause, the filter step and the filter
  // cause.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("scene_diag: inst=abc reason=not_enough_track_points frame=0 ", 0), 0u)
      << lines[0];
  EXPECT_TRUE(contains(lines[0], "valid=0/10 0.0% inliers=0/0 0.0% model=0")) << lines[0];
  EXPECT_EQ(lines[1].rfind("scene_diag_cause: inst=abc root=not_enough_grid_points ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("scene_diag_filter: measured_step(dx=0.000 dy=0.000 rot=0.000deg) -> "
                           "follow_step(dx=0.000 dy=0.000 rot=0.000deg) motion_limiters=disabled",
                           0),
            0u);
  EXPECT_EQ(lines[3].rfind("scene_diag_filter_cause: inst=abc root=motion_passthrough", 0), 0u);

  // A failed pass prints its errors.
  StabFrameDiag failed = none;
  // Enough tracks again, so the missing result can no longer be put down to too few points.
  failed.frame.trackCount = 100;
  failed.estimate.ran = true;
  failed.estimate.launchErrorText = "optical flow threw";
  lines = stabEstimateLines(failed, stabFrameStats(failed), 0, 0, 0);
  // Fatal, because the next check reads the second element.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "scene_diag_cuda: launch=optical flow threw copy=no error sync=no error");

  // A measured frame with a flow spike and a temporal check.
  StabFrameDiag d = measuredFrame();
  d.estimate.flowSpike = true;
  d.estimate.spikeReason = "inlier_flow_rms_spike";
  d.estimate.temporalChecked = true;
  // The rotation is stored as a cosine and sine pair. The angle agrees with the -2 degrees passed
  // as the measured step below.
  d.estimate.transformCos = std::cos(-2 * kPi / 180);
  d.estimate.transformSin = std::sin(-2 * kPi / 180);
  lines = stabEstimateLines(d, stabFrameStats(d), 3.0, 0.0, -2.0);
  // A host result adds four lines to the earlier four: rejects, flow model, motion sanity and
  // temporal delta, the last for a frame whose temporal check ran.
  ASSERT_EQ(lines.size(), 8u);
  const char* starts[] = {
      "scene_diag: inst=abc reason=ok",
      "scene_diag_rejects: fwd_status=0",
      "scene_diag_flow_model: inlier_flow(n=60 ",
      "scene_diag_motion_sanity: inst=abc rejected=0 root=inlier_flow_rms_spike",
      "scene_diag_temporal_delta: inst=abc checked=1 limiting=0 retry=0",
      "scene_diag_cause: inst=abc root=inlier_flow_rms_spike",
      "scene_diag_filter: measured_step(dx=3.000 dy=0.000 rot=-2.000deg) -> "
      "follow_step(dx=3.000 dy=0.000 rot=-2.000deg)",
      "scene_diag_filter_cause: inst=abc root=motion_passthrough "
      "abs_measured(dx=3.000 dy=0.000 rot=2.000deg)"};
  // The order of the lines is part of the expectation. The follow step repeats the measured one
  // because motion passes through unfiltered, and the final line prints magnitudes, so -2 degrees
  // appears as 2.
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << lines[i];
  }
  EXPECT_TRUE(contains(lines[0], "valid=100/100 100.0% inliers=60/100 60.0% model=1")) << lines[0];
  // The spike flag stays set, so this also shows that a sanity rejection takes precedence as the
  // printed root.
  d.estimate.sanityRejected = true;
  d.estimate.sanityReason = "nonfinite_motion";
  lines = stabEstimateLines(d, stabFrameStats(d), 0, 0, 0);
  EXPECT_TRUE(contains(lines[3], "rejected=1 root=nonfinite_motion action=drop measurement"))
      << lines[3];
}

TEST(Diagnostics, StatisticsAndPrintedPeriod) {
  StabFrameDiag d = measuredFrame();
  d.result.validCount = 80;
  d.result.inlierCount = 60;
  d.result.lkObservationCount = 4;
  d.result.lkErrorSum = 8.0;        // mean 2
  // The spread comes from the two sums: the mean square is 20 / 4 = 5, less the squared mean 4
  // leaves a variance of 1.
  d.result.lkErrorSqSum = 4 * 5.0;  // E[x^2] = 5 -> sigma 1
  d.result.fbErrorSqSum = 80 * 0.04;
  d.estimate.fbChecked = true;
  StabFrameStats s = stabFrameStats(d);
  // The three ratios have different bases: valid over tracked is 80 / 100, inliers over valid 60 /
  // 80, and coverage is inliers over tracked, 60 / 100.
  EXPECT_DOUBLE_EQ(s.validRatio, 0.8);
  EXPECT_DOUBLE_EQ(s.inlierRatio, 0.75);
  EXPECT_DOUBLE_EQ(s.coverage, 0.6);
  EXPECT_DOUBLE_EQ(s.lkObsMean, 2.0);
  EXPECT_DOUBLE_EQ(s.lkObsSigma, 1.0);
  // The root of the mean square, sqrt(3.2 / 80) = 0.2, carries rounding, hence a tolerance.
  EXPECT_NEAR(s.avgFbError, 0.2, 1e-12);
  // The mean error relative to the threshold: 2 / 20.
  EXPECT_DOUBLE_EQ(s.lkPressure, 0.1);
  EXPECT_EQ(s.rejectedN, 20);
  EXPECT_TRUE(s.sceneLocked);
  // One observation has no spread; a spike or a thin coverage unlocks the scene.
  d.result.lkObservationCount = 1;
  // The squared sum is still 20, so the plain formula would give sqrt(20 - 4) = 4. Zero shows that
  // a single observation is handled by its count.
  d.result.lkErrorSum = 2.0;
  EXPECT_EQ(stabFrameStats(d).lkObsSigma, 0.0);
  d.estimate.flowSpike = true;
  EXPECT_FALSE(stabFrameStats(d).sceneLocked);
  // Cleared again so that coverage alone explains the next unlocked result.
  d.estimate.flowSpike = false;
  d.result.inlierCount = 54;  // coverage 0.54
  EXPECT_FALSE(stabFrameStats(d).sceneLocked);
  d.frame.hostResult = false;
  // The counters still hold real values. Without a host result they are ignored and the ratios
  // become zero.
  s = stabFrameStats(d);
  EXPECT_EQ(s.validRatio, 0.0);
  EXPECT_FALSE(s.sceneLocked);

  // The period printed when the estimator did not run.
  struct Case {
    int period;
    double lastFraction;
    int active;
    int expected;
  };
  // The period follows the last inlier fraction: 0.5 tightens it to 1, 0.6 keeps it, 0.9 doubles
  // it. With just 40 active tracks it is 1 even at 0.9. Doubling stops at 1000, so 600 does not
  // become 1200, and zero or negative settings pass through unchanged.
  const std::vector<Case> cases = {
      {4, 0.6, 100, 4},      {4, 0.5, 100, 1}, {4, 0.9, 100, 8},   {4, 0.9, 40, 1},
      {600, 0.9, 100, 1000}, {0, 0.9, 100, 0}, {-3, 0.2, 100, -3},
  };
  for (const Case& c : cases) {
    StabFrameDiag n;
    n.frame.minInliers = 24;
    n.frame.fbCheckPeriodCfg = c.period;
    n.frame.lastInlierFraction = c.lastFraction;
    n.frame.activeAfter = c.active;
    EXPECT_EQ(stabPrintedFbPeriod(n), c.expected) << c.period << " " << c.lastFraction;
  }
}

TEST(Diagnostics, CorrectionAndTimingLines) {
  // The recenter step across the wrap is 2 degrees, not -358.
  StabRecenterFacts r;
  r.enabled = true;
  // From 179 to -179 the plain difference is -358 degrees, though the view turned by just 2. The
  // translation steps are simply after minus before.
  r.before = {10, -4, 179.0};
  r.after = {8, -3.2, -179.0};
  const std::string recenter = stabRecenterLine(r, StabFrameStats{});
  EXPECT_TRUE(contains(recenter, "step(dx=-2.000 dy=0.800 rot=2.000deg)")) << recenter;
  EXPECT_DOUBLE_EQ(stabWrapDeg(-358.0), 2.0);
  // 540 reduces to a half turn, which is reported as -180, so the lower end belongs to the range
  // and +180 does not.
  EXPECT_DOUBLE_EQ(stabWrapDeg(540.0), -180.0);

  // Without a previous output the passed {5, 5, 5} must not leak into the line: both prev and
  // delta print zeros, while curr is shown as given.
  EXPECT_EQ(stabOutputDeltaLine("u", false, {5, 5, 5}, {1, 2, 3}),
            "scene_diag_output_delta: inst=u ready=0 prev(tx=0.000 ty=0.000 rot=0.000deg) "
            "curr(tx=1.000 ty=2.000 rot=3.000deg) delta(tx=0.000 ty=0.000 rot=0.000deg "
            "mag=0.000px)");
  EXPECT_TRUE(contains(stabOutputDeltaLine("u", true, {4, 6, 1}, {1, 2, 3}),
                       "delta(tx=-3.000 ty=-4.000 rot=2.000deg mag=5.000px)"));
  EXPECT_EQ(stabStateGuardLine("u", "post_state_overflow", {1, 2, 3}),
            "scene_diag_state_guard: inst=u reset=1 reason=post_state_overflow "
            "before(dx=1.000 dy=2.000 rot=3.000deg) root=nonfinite_state");

  StabFrameTiming t;
  // Distinct values make a swapped or dropped term visible. OTHER is 10 - 1 - 2 - 3 = 4; the extra
  // registration wall time is 3.5 - 3 = 0.5, post is 0.25 + 0.75 = 1, and untracked is 4 - 0.5 -
  // 0.5 - 1 - 0.5 - 0.2 - 0.1 = 1.2.
  t.lumaView = 1;
  t.preprocGpu = 2;
  t.registrationGpu = 3;
  t.lockWait = 0.5;
  t.coreWall = 3.5;
  t.postFilter = 0.25;
  t.postOutput = 0.75;
  t.vibDebug = 0.5;
  t.prevSwap = 0.2;
  t.adaptiveResize = 0.1;
  const auto summary = stabFrameSummaryLines("ok", t, 10.0);
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[0],
            "update(ok): LUMA_VIEW=1.000 ms, PREPROC=2.000 ms, REG=3.000 ms, "
            "OTHER=4.000 ms, TOTAL=10.000 ms");
  EXPECT_EQ(summary[1],
            "timing_other_detail: other=4.000 lock_wait=0.500 reg_wall_extra=0.500 "
            "post=1.000 vib_debug=0.500 prev_swap=0.200 adaptive_resize=0.100 "
            "untracked=1.200");
  // A frame shorter than its parts never prints negative remainders.
  EXPECT_TRUE(contains(stabFrameSummaryLines("ok", t, 1.0)[1], "other=0.000 "));

  // The stage slots: an untimed frame records nothing; a timed one gets the milliseconds of the
  // stages it marked, and the registration time excludes the preprocessing slot.
  using Stage = SimpleStabGpuTimer::Stage;
  SimpleStabGpuTimer timer;
  // Left at its defaults, so timing is off and marking a stage has to leave both the frame and the
  // timer slot unrecorded.
  SimpleStabGpuTimer::Frame off;
  timer.begin(Stage::kLkFwd, off);
  timer.end(Stage::kLkFwd, off);
  timer.collect(off);
  EXPECT_EQ(off.recorded[Stage::kLkFwd], 0);
  EXPECT_FALSE(timer.start[Stage::kLkFwd].recorded);
  SimpleStabGpuTimer::Frame on;
  // Has to be set before begin, since marks on a frame that is not enabled are dropped.
  on.enabled = 1;
  for (Stage s : {Stage::kPreproc, Stage::kLkFwd, Stage::kHypotheses}) {
    timer.begin(s, on);
    timer.end(s, on);
    EXPECT_EQ(on.recorded[s], 1);
  }
  on.stageMs[Stage::kSelect] = 5.0f;  // not marked this frame: collect leaves it
  timer.collect(on);
  EXPECT_EQ(on.stageMs[Stage::kSelect], 5.0f);
  // Real elapsed time has no predictable value, so the check asks just that it is not negative.
  EXPECT_GE(on.stageMs[Stage::kLkFwd], 0.0f);
  // A large preprocessing value would show up in the total if that slot were summed. The 5.0 of
  // kSelect does count although the stage was not marked, so the total reads the stored
  // milliseconds and not the recorded flags.
  on.stageMs[Stage::kPreproc] = 7.0f;
  EXPECT_DOUBLE_EQ(
      SimpleStabGpuTimer::estimatorMs(on),
      static_cast<double>(on.stageMs[Stage::kLkFwd]) + on.stageMs[Stage::kHypotheses] + 5.0);
  // Default inputs must print as plain zeros.
  const std::string reg =
      stabTimingRegLine(StabFrameTiming{}, SimpleStabGpuTimer::Frame{}, StabEstimateFacts{});
  EXPECT_EQ(reg.rfind("timing_reg_detail: reg_gpu=0.000 core_wall=0.000 sync_wait=0.000 ", 0), 0u);
  // A disabled clock returns zero and leaves the accumulator untouched, so callers can mark and
  // add without testing whether timing is on.
  StabFrameClock clockOff(false);
  double acc = 0.0;
  EXPECT_EQ(clockOff.add(clockOff.mark(), acc), 0);
  EXPECT_EQ(acc, 0.0);
}

}  // namespace
