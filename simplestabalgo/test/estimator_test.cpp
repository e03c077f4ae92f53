// The stabiliser's memory rules, its per-pixel and per-track layer and the estimator's sizing
// rules, exercised directly; the optical-flow error gate on real pyramidal LK output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "simplestabalgo/StabDevice.hpp"
#include "simplestabalgo/StabEstimator.hpp"
#include "simplestabalgo/StabKernels.hpp"

namespace {

using namespace simple_stab_cuda;
using simple_stab_internal::DeviceBuffer;
using simple_stab_internal::DeviceImageU8;

TEST(DeviceMemory, ImagesHaveExactlyTheLastSizeBuffersOnlyGrow) {
  DeviceImageU8 image;
  ASSERT_TRUE(image.ensure(0, -5));
  EXPECT_EQ(image.width, 1);
  EXPECT_EQ(image.height, 1);
  EXPECT_GE(image.pitch, 1u);
  const uint8_t* first = image.data;
  ASSERT_TRUE(image.ensure(1, 1));
  EXPECT_EQ(image.data, first);  // same size: kept
  ASSERT_TRUE(image.ensure(640, 480));
  EXPECT_EQ(image.pitch % 64, 0u);
  ASSERT_TRUE(image.ensure(320, 240));  // smaller: reallocated to exactly that size
  EXPECT_EQ(image.width, 320);
  EXPECT_EQ(image.height, 240);
  std::memset(image.data, 7, image.pitch * 240);  // the whole pitched area is usable

  DeviceBuffer buffer;
  ASSERT_TRUE(buffer.ensure(0));
  EXPECT_EQ(buffer.bytes, 1u);
  ASSERT_TRUE(buffer.ensure(100));
  const void* hundred = buffer.data;
  ASSERT_TRUE(buffer.ensure(50));  // never shrinks
  EXPECT_EQ(buffer.data, hundred);
  EXPECT_EQ(buffer.bytes, 100u);
  ASSERT_TRUE(buffer.ensure(200));
  EXPECT_EQ(buffer.bytes, 200u);
}

TEST(DeviceMemory, AFailedAllocationLeavesItEmptyAndIsRetried) {
  DeviceImageU8 image;
  ASSERT_TRUE(image.ensure(16, 16));
  simple_stab_internal::failNextAllocation();
  EXPECT_FALSE(image.ensure(32, 16));
  EXPECT_EQ(image.data, nullptr);
  EXPECT_EQ(image.pitch, 0u);
  EXPECT_EQ(image.width, 0);
  EXPECT_EQ(image.height, 0);
  EXPECT_TRUE(image.ensure(32, 16));

  DeviceBuffer buffer;
  ASSERT_TRUE(buffer.ensure(8));
  simple_stab_internal::failNextAllocation();
  EXPECT_TRUE(buffer.ensure(8));  // nothing to allocate: the armed failure waits
  EXPECT_FALSE(buffer.ensure(64));
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.bytes, 0u);
  EXPECT_TRUE(buffer.ensure(64));
}

TEST(Sizes, BufferAndGridCounts) {
  EXPECT_EQ(counter_buffer_bytes(), 60u);
  EXPECT_EQ(hypotheses_buffer_bytes(0), 28u);
  EXPECT_EQ(hypotheses_buffer_bytes(160), 4480u);
  struct Case {
    int w, h, step, count;
  };
  for (const Case& c : std::vector<Case>{{640, 480, 20, 768},
                                         {641, 480, 20, 792},
                                         {10, 10, 0, 100},
                                         {10, 10, -3, 100},
                                         {0, 10, 4, 0},
                                         {10, -1, 4, 0}}) {
    EXPECT_EQ(grid_point_count(c.w, c.h, c.step), c.count) << c.w << "x" << c.h << "/" << c.step;
  }
}

TEST(TrackPlan, GridStepCandidatesReuseAndMargin) {
  struct Case {
    int w, h, capacity;
    bool filtered;
    int want, step, candidates, reuseMin, margin;
  };
  const std::vector<Case> cases = {
      {340, 200, 480, false, 480, 20, 170, 96, 16},  // 17 x 10 cells
      {768, 432, 480, false, 480, 28, 448, 96, 36},  // 20, 22, 24, 26, 28: 28 x 16 cells
      {768, 432, 480, true, 480, 28, 448, 24, 36},
      {0, 0, 480, false, 480, 20, 0, 96, 14},   // nothing to select
      {64, 48, 24, false, 24, 20, 12, 24, 14},  // reuse minimum capped by the base
  };
  for (const Case& c : cases) {
    const simple_stab::TrackPlan p =
        simple_stab::planTrackPoints(c.w, c.h, c.capacity, c.capacity, 24, 20, 21, 21, c.filtered);
    EXPECT_EQ(p.want, c.want) << c.w << "x" << c.h;
    EXPECT_EQ(p.step, c.step) << c.w << "x" << c.h;
    EXPECT_EQ(p.candidates, c.candidates) << c.w << "x" << c.h;
    EXPECT_EQ(p.reuseMin, c.reuseMin) << c.w << "x" << c.h;
    EXPECT_EQ(p.margin, c.margin) << c.w << "x" << c.h;
  }
}

TEST(EstimatorRules, HypothesesAndForwardBackwardPeriod) {
  EXPECT_EQ(simple_stab::hypothesisCountFor(0.5, 0.995, 160), 40);
  EXPECT_EQ(simple_stab::hypothesisCountFor(0.95, 0.995, 160), 32);
  EXPECT_EQ(simple_stab::hypothesisCountFor(0.05, 0.995, 160), 160);
  EXPECT_EQ(simple_stab::hypothesisCountFor(0.01, 0.995, 160), 160);  // clamped to 0.05
  EXPECT_EQ(simple_stab::hypothesisCountFor(0.05, 0.995, 8), 32);     // bound raised to 32
  struct Case {
    int period;
    double fraction;
    int tracks;
    int expected;
  };
  for (const Case& c : std::vector<Case>{{4, 0.9, 48, 8},
                                         {4, 0.6, 48, 4},
                                         {4, 0.5, 48, 1},
                                         {4, 0.9, 47, 1},
                                         {0, 0.3, 10, 0},
                                         {800, 0.9, 100, 1000}}) {
    EXPECT_EQ(simple_stab::forwardBackwardPeriod(c.period, c.fraction, c.tracks, 24), c.expected)
        << c.period << " " << c.fraction << " " << c.tracks;
  }
  EXPECT_EQ(simple_stab::flowLimitFor(2.0), 16.0);
  EXPECT_EQ(simple_stab::flowLimitFor(10.0), 34.0);
  EXPECT_NEAR(simple_stab::wrapAngle(3 * M_PI / 2), -M_PI / 2, 1e-12);
}

MotionResult found(float tx, float ty, float rotDeg, int valid, int inliers) {
  MotionResult r{};
  r.rotA = std::cos(rotDeg * static_cast<float>(M_PI) / 180.0f);
  r.rotB = std::sin(rotDeg * static_cast<float>(M_PI) / 180.0f);
  r.tx = tx;
  r.ty = ty;
  r.validCount = valid;
  r.inlierCount = inliers;
  r.modelFound = 1;
  return r;
}

TEST(MeasurementChecks, SpikesAreReportedNonFiniteMotionIsRejected) {
  // A 2 px model step has the limit 16 px: a valid-track RMS of 17 px is a spike, still accepted.
  MotionResult r = found(2.0f, 0.0f, 0.0f, 100, 80);
  r.flowSqSum = 17.0f * 17.0f * 100;
  r.inlierSqSum = 4.0f * 80;
  r.lkObservationCount = 100;
  r.lkErrorSum = 500.0f;
  simple_stab::MotionEstimate e;
  EXPECT_TRUE(simple_stab::checkSanity(r, 120, 2.5, 2.5, 20.0, e));
  EXPECT_DOUBLE_EQ(e.flowLimitPx, 16.0);
  EXPECT_TRUE(e.flowSpike);
  EXPECT_EQ(e.spikeReason, "flow_rms_spike");
  EXPECT_DOUBLE_EQ(e.stepOrigPx, 5.0);
  EXPECT_DOUBLE_EQ(e.lkPressure, 0.25);
  EXPECT_DOUBLE_EQ(e.validRatio, 100.0 / 120);
  EXPECT_DOUBLE_EQ(e.inlierRatio, 0.8);
  // The inliers' RMS alone can spike too.
  r.flowSqSum = 0.0f;
  r.inlierSqSum = 20.0f * 20.0f * 80;
  simple_stab::MotionEstimate inlierSpike;
  EXPECT_TRUE(simple_stab::checkSanity(r, 120, 1, 1, 20.0, inlierSpike));
  EXPECT_EQ(inlierSpike.spikeReason, "inlier_flow_rms_spike");

  MotionResult bad = found(std::numeric_limits<float>::infinity(), 0.0f, 0.0f, 100, 80);
  simple_stab::MotionEstimate rejected;
  EXPECT_FALSE(simple_stab::checkSanity(bad, 120, 1, 1, 20.0, rejected));
  EXPECT_TRUE(rejected.sanityRejected);
  EXPECT_EQ(rejected.sanityReason, "nonfinite_motion");
}

TEST(MeasurementChecks, TemporalDeltaAndTheAcceptedStep) {
  simple_stab::PrevMeasurement prev;
  simple_stab::MotionEstimate first;
  simple_stab::acceptMeasurement(found(3.0f, 4.0f, 2.0f, 50, 50), 2.0, 2.0, true, prev, first);
  // After a reset the delta is the step itself.
  EXPECT_DOUBLE_EQ(first.temporalDeltaPx, 10.0);
  EXPECT_NEAR(first.temporalDeltaRotDeg, 2.0, 1e-5);
  EXPECT_TRUE(first.temporalChecked);
  EXPECT_NEAR(first.transformSin, std::sin(2.0 * M_PI / 180), 1e-7);
  ASSERT_TRUE(prev.valid);
  simple_stab::MotionEstimate second;
  simple_stab::acceptMeasurement(found(3.0f, 1.0f, -1.0f, 50, 50), 2.0, 2.0, true, prev, second);
  EXPECT_DOUBLE_EQ(second.temporalDeltaPx, 6.0);
  EXPECT_NEAR(second.temporalDeltaRotDeg, 3.0, 1e-5);
  EXPECT_DOUBLE_EQ(second.prevTx, 6.0);
  EXPECT_NEAR(second.prevRotDeg, 2.0, 1e-5);
  // Translation mode: no angle whatever the rotation fields hold.
  simple_stab::MotionEstimate translation;
  simple_stab::acceptMeasurement(found(1.0f, 0.0f, 30.0f, 50, 50), 1.0, 1.0, false, prev,
                                 translation);
  EXPECT_EQ(translation.transformCos, 1.0);
  EXPECT_EQ(translation.transformSin, 0.0);
  EXPECT_EQ(translation.stepRotDeg, 0.0);
}

// A textured image for the per-pixel launchers.
cv::Mat textured(int w, int h, int seed) {
  cv::Mat noise(h, w, CV_8UC1);
  cv::RNG rng(static_cast<uint64_t>(seed));
  rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
  cv::Mat out;
  cv::GaussianBlur(noise, out, cv::Size(0, 0), 2.0);
  cv::normalize(out, out, 0, 255, cv::NORM_MINMAX);
  return out;
}

// The processing image is the same, pixel for pixel, whether the reduction takes its exact-ratio
// path (40, 60 and 80 % of the usual picture sizes, and odd sizes with such a ratio) or OpenCV's
// area resize: on noise, on flat areas where the quotient sits closest to a rounding step, and
// on a pitch wider than the row.
TEST(Launchers, AreaReductionMatchesOpenCvOnEveryPixel) {
  struct Case {
    int sw, sh, dw, dh;
  };
  const Case cases[] = {{1280, 720, 512, 288},  {1280, 720, 768, 432}, {1280, 720, 1024, 576},
                        {1920, 1080, 768, 432}, {25, 15, 10, 6},       {35, 21, 14, 9},
                        {70, 49, 28, 42},       {1280, 720, 576, 324}, {1280, 720, 640, 360},
                        {1280, 720, 896, 504},  {21, 14, 6, 4}};
  cv::RNG rng(3);
  for (const Case& c : cases) {
    for (int content = 0; content < 3; ++content) {
      SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh
                                        << " content " << content);
      cv::Mat padded(c.sh, c.sw + 24, CV_8UC1);
      rng.fill(padded, cv::RNG::UNIFORM, 0, 256);
      cv::Mat src = padded(cv::Rect(0, 0, c.sw, c.sh));
      if (content == 1) src.setTo(255);
      if (content == 2) {
        for (int y = 0; y < c.sh; ++y) {
          for (int x = 0; x < c.sw; ++x)
            src.at<uint8_t>(y, x) = static_cast<uint8_t>((x * 7 + y * 3) % 256);
        }
      }
      cv::Mat want;
      cv::resize(src, want, cv::Size(c.dw, c.dh), 0, 0, cv::INTER_AREA);
      cv::Mat got(c.dh, c.dw, CV_8UC1, cv::Scalar(1));
      launch_resize_u8(src.data, src.step, c.sw, c.sh, got.data, got.step, c.dw, c.dh, nullptr);
      EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
    }
  }
}

TEST(Launchers, UnusableArgumentsDoNothing) {
  const cv::Mat src = textured(40, 30, 1);
  cv::Mat dst(30, 40, CV_8UC1, cv::Scalar(3));
  launch_box_blur_u8(src.data, src.step, dst.data, dst.step, 40, 30, 0, nullptr);
  launch_binary_morph_u8(src.data, src.step, dst.data, dst.step, 40, 30, 0, true, nullptr);
  launch_resize_u8(src.data, 0, 40, 30, dst.data, dst.step, 40, 30, nullptr);
  EXPECT_EQ(cv::countNonZero(dst != 3), 0);
  launch_box_blur_u8(src.data, src.step, dst.data, dst.step, 40, 30, 1, nullptr);
  EXPECT_GT(cv::countNonZero(dst != 3), 0);

  // The growth fraction of the segmentation image is clamped to [0, 1].
  const auto segment = [&](float p5) {
    cv::Mat flatWithPatch(60, 80, CV_8UC1, cv::Scalar(100));
    textured(10, 10, 2).copyTo(flatWithPatch(cv::Rect(35, 25, 10, 10)));
    cv::Mat out(60, 80, CV_8UC1, cv::Scalar(0));
    launch_make_segmentation_track_image(flatWithPatch.data, flatWithPatch.step, out.data, out.step,
                                         80, 60, 9, 3, 2, 4, 10, p5, 10, nullptr);
    return out;
  };
  EXPECT_EQ(cv::countNonZero(segment(1.7f) != segment(1.0f)), 0);
  EXPECT_EQ(cv::countNonZero(segment(-0.2f) != segment(0.0f)), 0);
  EXPECT_GT(cv::countNonZero(segment(1.0f)), cv::countNonZero(segment(0.0f)));

  // The rigid estimator with the forward-backward check and no backward status enqueues
  // nothing: the result is not even cleared.
  std::vector<Float2> pts(32, Float2{5, 5});
  std::vector<uint8_t> status(32, 1);
  std::vector<float> err(32, 0.0f);
  std::vector<Float2> pairs0(32), pairs1(32), next(32);
  std::vector<Hypothesis> hyps(8);
  CounterBuffer counter{};
  MotionResult result;
  std::memset(&result, 0xAB, sizeof result);
  launch_rigid_estimator(pts.data(), 0, 32, pts.data(), 0, 32, status.data(), 0, 32, err.data(), 0,
                         32, pts.data(), 0, 32, nullptr, 0, 0, 32, true, true, true, 1, 20, 9, 4,
                         32, 8, 1, pairs0.data(), 0, pairs1.data(), 0, next.data(), 0, 32, &counter,
                         hyps.data(), &result, nullptr, nullptr);
  EXPECT_EQ(result.validCount, static_cast<int32_t>(0xABABABAB));
}

TEST(Launchers, GridSelectionFillsSlotsOrAppendsMarkedPoints) {
  const int w = 340, h = 200;
  const simple_stab::TrackPlan plan =
      simple_stab::planTrackPoints(w, h, 480, 480, 24, 20, 21, 21, false);
  const cv::Mat img = textured(w, h, 3);
  std::vector<Float2> points(480, Float2{-1, -1});
  launch_select_textured_grid_points(img.data, img.step, w, h, points.data(),
                                     points.size() * sizeof(Float2), plan.step, plan.candidates,
                                     plan.margin, 0, 0, 0, false, 480, nullptr, nullptr);
  for (int i = 0; i < plan.candidates; ++i) {
    EXPECT_GE(points[i].x, plan.margin);
    EXPECT_LE(points[i].x, w - 1 - plan.margin);
    EXPECT_GE(points[i].y, plan.margin);
    EXPECT_LE(points[i].y, h - 1 - plan.margin);
  }
  EXPECT_EQ(points[plan.candidates].x, -1.0f);  // nothing beyond the candidates
  // Distinct points: the grid is spread over the inner area.
  EXPECT_LT(points[0].x, points[1].x);
  EXPECT_LT(points[0].y, points[17].y);

  // Segmentation mode with a counter: only points on the marked left half are appended, and
  // never more than the capacity.
  cv::Mat marked(h, w, CV_8UC1, cv::Scalar(0));
  marked(cv::Rect(0, 0, w / 2, h)).setTo(200);
  int32_t count = 0;
  launch_select_textured_grid_points(marked.data, marked.step, w, h, points.data(),
                                     points.size() * sizeof(Float2), plan.step, plan.candidates,
                                     plan.margin, 0, 0, 0, true, 480, &count, nullptr);
  EXPECT_GT(count, 60);
  EXPECT_LT(count, 110);
  for (int i = 0; i < count; ++i) EXPECT_LT(points[i].x, w / 2.0f + 1.0f);
  count = 0;
  launch_select_textured_grid_points(marked.data, marked.step, w, h, points.data(),
                                     points.size() * sizeof(Float2), plan.step, plan.candidates,
                                     plan.margin, 0, 0, 0, true, 10, &count, nullptr);
  EXPECT_GT(count, 10);  // counted beyond capacity, the reader clamps it; nothing written past it
}

// Filter counts: each rejected track is counted once under its first failing test.
TEST(RigidEstimatorPass, FilterCountsAndTimingMarks) {
  const int n = 60;
  std::vector<Float2> prev(n), curr(n), back(n);
  std::vector<uint8_t> status(n, 1), backStatus(n, 1);
  std::vector<float> err(n, 1.0f);
  for (int i = 0; i < n; ++i) {
    prev[i] = {static_cast<float>(10 + (i % 10) * 20), static_cast<float>(10 + (i / 10) * 20)};
    curr[i] = {prev[i].x + 3.0f, prev[i].y - 1.0f};
    back[i] = prev[i];
  }
  status[0] = 0;                                        // forward status
  err[1] = 25.0f;                                       // above the gate
  curr[2].x = std::numeric_limits<float>::quiet_NaN();  // non-finite
  backStatus[3] = 0;                                    // backward status
  back[4].x += 2.0f;                                    // forward-backward distance
  curr[5] = {curr[5].x + 40.0f, curr[5].y};             // valid, an outlier of the model
  std::vector<Float2> pairs0(n), pairs1(n), next(n);
  std::vector<Hypothesis> hyps(40);
  CounterBuffer counter{};
  MotionResult r{};
  HostEvent marks[8];
  const EstimatorTimingEvents events{&marks[0], &marks[1], &marks[2], &marks[3],
                                     &marks[4], &marks[5], &marks[6], &marks[7]};
  launch_rigid_estimator(prev.data(), 0, n, curr.data(), 0, n, status.data(), 0, n, err.data(), 0,
                         n, back.data(), 0, n, backStatus.data(), 0, n, n, true, true, true,
                         0.75f * 0.75f, 20.0f, 9.0f, 24, 50, 40, 99u, pairs0.data(), 0,
                         pairs1.data(), 0, next.data(), 0, n, &counter, hyps.data(), &r, &events,
                         nullptr);
  EXPECT_EQ(r.rejectedForwardStatus, 1);
  EXPECT_EQ(r.rejectedLkError, 1);
  EXPECT_EQ(r.rejectedNonFinite, 1);
  EXPECT_EQ(r.rejectedBackwardStatus, 1);
  EXPECT_EQ(r.rejectedFbError, 1);
  EXPECT_EQ(r.validCount, 50);  // 55 passed, the pair buffers hold 50
  EXPECT_EQ(r.rejectedOverflow, 5);
  EXPECT_EQ(r.lkObservationCount, n - 1);  // every forward-tracked error that is finite
  EXPECT_EQ(r.modelFound, 1);
  EXPECT_EQ(r.inlierCount, 49);
  EXPECT_NEAR(r.tx, 3.0, 1e-4);
  EXPECT_NEAR(r.ty, -1.0, 1e-4);
  EXPECT_NEAR(r.rotB, 0.0, 1e-6);
  EXPECT_NEAR(r.rejectedDxSum, 43.0, 1e-3);  // the one outlier
  // The inliers' current positions, compacted: the first pair is the outlier.
  EXPECT_EQ(next[0].x, pairs1[1].x);
  EXPECT_EQ(next[48].y, pairs1[49].y);
  for (const HostEvent& m : marks) EXPECT_TRUE(m.recorded);
  float ms = -1;
  EXPECT_TRUE(elapsedMs(marks[2], marks[3], &ms));
  EXPECT_GE(ms, 0.0f);

  // Translation only: rotation (1, 0), the same translation, and no hypotheses needed.
  MotionResult t{};
  launch_rigid_estimator(prev.data(), 0, n, curr.data(), 0, n, status.data(), 0, n, err.data(), 0,
                         n, nullptr, 0, 0, nullptr, 0, 0, n, false, true, false, 0, 20.0f, 9.0f, 24,
                         n, 0, 1u, pairs0.data(), 0, pairs1.data(), 0, next.data(), 0, n, &counter,
                         hyps.data(), &t, nullptr, nullptr);
  EXPECT_EQ(t.modelFound, 1);
  EXPECT_EQ(t.rotA, 1.0f);
  EXPECT_EQ(t.rotB, 0.0f);
  EXPECT_NEAR(t.tx, 3.0, 1e-4);
  EXPECT_EQ(t.validCount, 57);  // without the backward check tracks 3 and 4 are valid
}

// The optical flow's error gate on real pyramidal LK output: points whose patch changed between
// the frames carry an error above 20 and are dropped by the gate; the rest give the motion.
TEST(LkErrorGate, DropsPointsWhosePatchChanged) {
  const int w = 340, h = 200;
  const cv::Mat scene = textured(w + 40, h + 40, 21);
  const cv::Mat prevImg = scene(cv::Rect(20, 20, w, h)).clone();
  cv::Mat currImg = scene(cv::Rect(18, 21, w, h)).clone();  // content moved by (+2, -1)
  const cv::Rect replaced(200, 40, 100, 100);
  textured(replaced.width, replaced.height, 99).copyTo(currImg(replaced));

  const simple_stab::TrackPlan plan =
      simple_stab::planTrackPoints(w, h, 480, 480, 24, 20, 21, 21, false);
  std::vector<cv::Point2f> points(static_cast<size_t>(plan.candidates));
  launch_select_textured_grid_points(
      prevImg.data, prevImg.step, w, h, reinterpret_cast<Float2*>(points.data()),
      points.size() * sizeof(Float2), plan.step, plan.candidates, plan.margin, 0, 0, 0, false,
      plan.candidates, nullptr, nullptr);
  const auto lk = cv::SparsePyrLKOpticalFlow::create(
      cv::Size(21, 21), 2,
      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 15, 0.01), 0, 1e-6);
  std::vector<cv::Point2f> next;
  std::vector<uint8_t> status;
  std::vector<float> err;
  lk->calc(prevImg, currImg, points, next, status, err);
  const int n = static_cast<int>(points.size());
  int inside = 0, insideAbove = 0, outsideAbove = 0, tracked = 0;
  for (int i = 0; i < n; ++i) {
    tracked += status[i] != 0;
    // Windows wholly inside the replaced block.
    const cv::Rect window(
        cv::Point(static_cast<int>(points[i].x) - 10, static_cast<int>(points[i].y) - 10),
        cv::Size(21, 21));
    const bool in = (window & replaced) == window;
    const bool clear = (window & replaced).area() == 0;
    inside += in;
    insideAbove += in && status[i] && err[i] > 20.0f;
    outsideAbove += clear && status[i] && err[i] > 20.0f;
  }
  EXPECT_EQ(tracked, n);  // the tiny eigenvalue threshold keeps every point
  ASSERT_GT(inside, 10);
  EXPECT_GE(insideAbove, inside * 8 / 10);
  EXPECT_EQ(outsideAbove, 0);

  std::vector<Float2> pairs0(n), pairs1(n), nextTracks(n);
  std::vector<Hypothesis> hyps(40);
  CounterBuffer counter{};
  const auto run = [&](float gate) {
    MotionResult r{};
    launch_rigid_estimator(reinterpret_cast<const Float2*>(points.data()), 0, n,
                           reinterpret_cast<const Float2*>(next.data()), 0, n, status.data(), 0, n,
                           err.data(), 0, n, nullptr, 0, 0, nullptr, 0, 0, n, false, true, true, 0,
                           gate, 9.0f, 24, n, 40, 7u, pairs0.data(), 0, pairs1.data(), 0,
                           nextTracks.data(), 0, n, &counter, hyps.data(), &r, nullptr, nullptr);
    return r;
  };
  const MotionResult gated = run(20.0f);
  EXPECT_GE(gated.rejectedLkError, insideAbove);
  ASSERT_EQ(gated.modelFound, 1);
  EXPECT_NEAR(gated.tx, 2.0, 0.1);
  EXPECT_NEAR(gated.ty, -1.0, 0.1);
  // Without the gate those points reach the fit as pairs (and mostly as outliers).
  const MotionResult open = run(std::numeric_limits<float>::max());
  EXPECT_EQ(open.rejectedLkError, 0);
  EXPECT_GT(open.validCount, gated.validCount);
  EXPECT_NEAR(open.tx, 2.0, 0.1);
}

}  // namespace
