// Time-stamp rules of the recording pipeline, without a pipeline: running times per stream, the
// input cadence with frame-rate detection, and the encoded pictures' times and durations.

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "video_recorder/GstRecorder.hpp"
#include "video_recorder/RecorderTiming.hpp"

namespace {

constexpr uint64_t kMs = 1000000;

TEST(RunningTime, RepeatsAndStepsBackLandOneMillisecondAfterThePreviousOutput) {
  GstRecorder::MonotoneClock clock;
  const struct {
    uint64_t input;
    int64_t expected;
  } steps[] = {
      {5000000, 0}, {5000000, 1000000}, {5400000, 2000000}, {5300000, 3000000}, {9000000, 6700000}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.input);
    EXPECT_EQ(GstRecorder::to_running_time(step.input, clock), step.expected);
    EXPECT_EQ(clock.lastOut, step.expected);
  }
  GstRecorder::resetClock(clock);
  EXPECT_EQ(GstRecorder::to_running_time(123 * kMs, clock), 0) << "a reset clock starts again at 0";
  EXPECT_EQ(GstRecorder::to_running_time(156 * kMs, clock), 33 * static_cast<int64_t>(kMs));
}

// Feeds `windows` windows of eight intervals of `interval` ns after `start`.
uint64_t feed(StreamCadence& cadence, uint64_t start, uint64_t interval, int windows) {
  uint64_t t = start;
  uint64_t measured = 0;
  if (cadence.lastStamp == 0) cadence.stamp(t, 30, true, 0, measured);
  for (int i = 0; i < windows * 8; ++i) {
    t += interval;
    EXPECT_EQ(cadence.stamp(t, 30, true, 0, measured), t);
    EXPECT_EQ(measured, interval);
  }
  return t;
}

TEST(StreamCadence, FiveWindowsOfEightIntervalsSetTheDetectedRate) {
  StreamCadence cadence;
  cadence.reset(30);
  uint64_t t = 1000 * kMs;
  const struct {
    uint64_t interval;
    int32_t detected;
  } rates[] = {{40 * kMs, 25}, {16666667, 60}, {33333333, 30}, {20 * kMs, 50}};
  for (const auto& rate : rates) {
    SCOPED_TRACE(rate.detected);
    t = feed(cadence, t, rate.interval, 4);
    EXPECT_NE(cadence.detectedFps, rate.detected) << "four windows are not enough";
    t = feed(cadence, t, rate.interval, 1);
    EXPECT_EQ(cadence.detectedFps, rate.detected);
  }
  // An interval of a second or more, or a rate above 120, clears the window under way.
  t = feed(cadence, t, 40 * kMs, 4);
  uint64_t measured = 0;
  for (int i = 0; i < 7; ++i) cadence.stamp(t += 40 * kMs, 30, true, 0, measured);
  cadence.stamp(t += 2000 * kMs, 30, true, 0, measured);
  EXPECT_EQ(cadence.rateCount, 0u);
  for (int i = 0; i < 3; ++i) cadence.stamp(t += 40 * kMs, 30, true, 0, measured);
  cadence.stamp(t += 5 * kMs, 30, true, 0, measured);
  EXPECT_EQ(cadence.rateCount, 0u);
  EXPECT_EQ(cadence.detectedFps, 50) << "interrupted windows change nothing";
}

TEST(StreamCadence, MissingOrRepeatedStampsContinueOneFrameLater) {
  StreamCadence cadence;
  cadence.reset(30);
  uint64_t measured = 0;
  EXPECT_EQ(cadence.stamp(0, 30, false, 777, measured), 777u) << "nothing known: the steady clock";
  EXPECT_EQ(cadence.stamp(1000 * kMs, 30, false, 0, measured), 1000 * kMs);
  EXPECT_EQ(cadence.stamp(1000 * kMs, 30, false, 0, measured), 1000 * kMs + 33333333)
      << "a repeated stamp continues one frame of the detected rate later";
  EXPECT_EQ(measured, 33333333u);
  EXPECT_EQ(cadence.stamp(0, 30, false, 0, measured), 1000 * kMs + 2 * 33333333);
  EXPECT_EQ(cadence.stamp(900 * kMs, 30, false, 0, measured), 1000 * kMs + 3 * 33333333)
      << "a stamp that goes back as well";
  cadence.detectedFps = 0;
  EXPECT_EQ(cadence.stamp(0, 25, false, 0, measured), 1000 * kMs + 3 * 33333333 + 40 * kMs)
      << "without a detected rate the nominal one";
}

// Input deltas fed to the encoder probe, then the duration it settles on.
TEST(VideoTimestampSanitizer, LocksOnTheFirstDeltaAndFollowsCloseOrLastingOnes) {
  const struct {
    const char* name;
    std::vector<int64_t> deltas;
    uint64_t expected;
  } cases[] = {
      {"29.97 fps", {33400000, 33400000, 33400000}, 33366667},
      {"jump to 50 ms ignored", {33400000, 50000000, 50000000}, 33366667},
      {"close change followed", {33400000, 30000000}, 33333333},
      {"25 fps snapped", {40100000}, 40000000},
      {"odd delta kept as is", {55000000}, 55000000},
      {"implausible deltas ignored", {5000000, 150000000}, 33333333},
      {"locked at 25, 30 is too far", {40000000, 33333333}, 40000000},
      {"a late second picture, then 30 fps: seven deltas keep it",
       {41666667, 33366667, 33366667, 33366667, 33366667, 33366667, 33366667, 33366667},
       41666667},
      {"a late second picture, then 30 fps: the eighth moves to 30",
       {41666667, 33366667, 33366667, 33366667, 33366667, 33366667, 33366667, 33366667, 33366667},
       33366667},
      {"a dropped picture among them restarts the count",
       {41666667, 33366667, 33366667, 33366667, 33366667, 41666667, 33366667, 33366667, 33366667,
        33366667, 33366667},
       41666667},
      {"every other picture dropped for good: 15 fps followed",
       {33400000, 66700000, 66700000, 66700000, 66700000, 66700000, 66700000, 66700000, 66700000},
       66700000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoTimestampSanitizer sanitizer;
    sanitizer.reset(30);
    int64_t pts = 1000000000;
    sanitizer.noteEncoderInput(pts);
    for (int64_t delta : c.deltas) sanitizer.noteEncoderInput(pts += delta);
    EXPECT_EQ(sanitizer.frameDuration(), c.expected);
  }
}

// Each encoded picture keeps its own input time, gaps included, so that the streams beside the
// video (KLV at its picture's time, audio in the same clock) stay on its time line.
TEST(VideoTimestampSanitizer, EachPictureKeepsItsOwnTimeWhateverTheGaps) {
  VideoTimestampSanitizer sanitizer;
  sanitizer.reset(30);
  int64_t pts = 0;
  int64_t duration = 0;
  sanitizer.retimeOutput(-1, 7000, pts, duration);
  EXPECT_EQ(pts, 7000) << "without a time or a sample: the buffer's DTS";

  sanitizer.reset(30);
  // 25 fps, a dropped picture (80 ms), a pause of half a second.
  const int64_t inputs[] = {500000000, 540000000, 580000000, 660000000, 1160000000, 1200000000};
  for (int64_t input : inputs) sanitizer.noteEncoderInput(input);
  for (int64_t input : inputs) {
    sanitizer.retimeOutput(input, input - 1000, pts, duration);
    EXPECT_EQ(pts, input);
    EXPECT_EQ(duration, 40000000) << "the estimated frame duration";
  }

  // An encoder that loses the times: its outputs take the inputs' in order.
  sanitizer.reset(30);
  for (int64_t input : inputs) sanitizer.noteEncoderInput(input);
  sanitizer.retimeOutput(500000000, -1, pts, duration);
  for (size_t i = 1; i < std::size(inputs); ++i) {
    sanitizer.retimeOutput(-1, -1, pts, duration);
    EXPECT_EQ(pts, inputs[i]);
  }
}

}  // namespace
