// The stabiliser's per-pixel and per-track layer. The launch functions keep the contract of an
// asynchronous GPU layer (validate, do nothing on unusable arguments, never allocate, never log),
// but on this host port they run on the calling thread and are done when they return; the
// stream argument is accepted and ignored.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace simple_stab_cuda {

using Stream = const void*;

// (x, y) in processing-image pixels; the layout of cv::Point2f.
struct Float2 {
  float x;
  float y;
};

// A timing mark: records the steady clock when the work before it is done.
struct HostEvent {
  std::chrono::steady_clock::time_point at{};
  bool recorded = false;
  void record() {
    at = std::chrono::steady_clock::now();
    recorded = true;
  }
};

// Milliseconds from `start` to `stop`; false when either was not recorded.
bool elapsedMs(const HostEvent& start, const HostEvent& stop, float* ms);

// Marks around the stages of one estimator pass; any of them may be null.
struct EstimatorTimingEvents {
  HostEvent* resetStart = nullptr;
  HostEvent* resetStop = nullptr;
  HostEvent* filterStart = nullptr;
  HostEvent* filterStop = nullptr;
  HostEvent* hypothesesStart = nullptr;
  HostEvent* hypothesesStop = nullptr;
  HostEvent* selectStart = nullptr;
  HostEvent* selectStop = nullptr;
};

// The outcome of one estimator pass. The model maps a previous position p to R·p + t, about the
// processing image's origin. Sums are formed here, means by the reader.
struct MotionResult {
  float rotA;
  float rotB;
  float tx;
  float ty;
  int32_t validCount;
  int32_t inlierCount;
  int32_t modelFound;
  int32_t reserved;
  int32_t rejectedForwardStatus;
  int32_t rejectedLkError;
  int32_t rejectedNonFinite;
  int32_t rejectedBackwardStatus;
  int32_t rejectedFbError;
  int32_t rejectedOverflow;
  int32_t lkObservationCount;
  float lkErrorSumValid;
  float fbErrorSqSum;
  float lkErrorSum;
  float lkErrorSqSum;
  float flowDxSum;
  float flowDySum;
  float flowSqSum;
  float inlierDxSum;
  float inlierDySum;
  float inlierSqSum;
  float rejectedDxSum;
  float rejectedDySum;
  float rejectedSqSum;
};
static_assert(sizeof(MotionResult) == 112, "the result is 28 words");

// Scratch shared by the stages of one pass.
struct CounterBuffer {
  int32_t pairCount;
  int32_t bestHypothesis;
  int32_t words[13];
};
static_assert(sizeof(CounterBuffer) == 60, "the counter scratch is 15 words");

// One candidate rigid motion and its score.
struct Hypothesis {
  float cosA;
  float sinA;
  float tx;
  float ty;
  int32_t inliers;
  int32_t valid;
  float residualSq;
};
static_assert(sizeof(Hypothesis) == 28, "a hypothesis is 7 words");

size_t counter_buffer_bytes();
size_t hypotheses_buffer_bytes(int n);
// Cells of a grid of `step` covering width x height (0 for an empty image; step below 1 is 1).
int grid_point_count(int width, int height, int step);

// Area-averaging resize of an 8-bit image.
void launch_resize_u8(const uint8_t* src, size_t srcPitch, int srcWidth, int srcHeight,
                      uint8_t* dst, size_t dstPitch, int dstWidth, int dstHeight, Stream stream);
// Mean over a (2·radius+1)² window, borders replicated.
void launch_box_blur_u8(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,
                        int width, int height, int radius, Stream stream);
// Erosion (dilate false) or dilation of a binary image with a square of the given radius.
void launch_binary_morph_u8(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,
                            int width, int height, int radius, bool dilate, Stream stream);
// Marks trackable structure: after a box pre-blur of radius p1, the mean gradient over `window`,
// less the noise floor p2, times the gain p3, is the strength (0..255); pixels below p6 are not
// marked and the marked area is grown by round(p5 · p4) pixels (p5 clamped to [0, 1]).
void launch_make_segmentation_track_image(const uint8_t* src, size_t srcPitch, uint8_t* dst,
                                          size_t dstPitch, int width, int height, int window,
                                          float p1, float p2, float p3, float p4, float p5,
                                          float p6, Stream stream);
// One point per grid cell 0 .. candidates-1 (row-major cells of `step`), the cell's position
// mapped into the area `margin` pixels inside the image. Without a counter point i goes to slot i;
// with one, only points passing the texture tests (each threshold > 0 applies; in segmentation
// mode the point must also be marked) are appended, never beyond `capacity` or the buffer.
void launch_select_textured_grid_points(const uint8_t* src, size_t srcPitch, int width, int height,
                                        Float2* points, size_t pointsBytes, int step,
                                        int candidates, int margin, float textureMin,
                                        float structureMin, float lineMin, bool segmentationMode,
                                        int capacity, int32_t* counter, Stream stream);

// One estimator pass: filter the tracks into (previous, current) pairs, draw `hypothesisCount`
// rigid motions from seeded two-pair samples (or a translation), keep the one most pairs agree
// with, refine it by least squares on its inliers, write the result and the inliers' current
// positions (compacted) into `nextTracks`.
void launch_rigid_estimator(const Float2* prevPoints, size_t prevPitch, int prevCount,
                            const Float2* currPoints, size_t currPitch, int currCount,
                            const uint8_t* status, size_t statusPitch, int statusCount,
                            const float* error, size_t errorPitch, int errorCount,
                            const Float2* backPoints, size_t backPitch, int backCount,
                            const uint8_t* backStatus, size_t backStatusPitch, int backStatusCount,
                            int trackCount, bool fbEnabled, bool collectStats, bool useHypotheses,
                            float fbThreshSq, float lkErrorMax, float reprojErrorSq, int minInliers,
                            int pairCapacity, int hypothesisCount, uint32_t seed, Float2* prevPairs,
                            size_t prevPairsPitch, Float2* currPairs, size_t currPairsPitch,
                            Float2* nextTracks, size_t nextTracksPitch, int nextTracksCapacity,
                            CounterBuffer* counter, Hypothesis* hypotheses, MotionResult* result,
                            const EstimatorTimingEvents* timing, Stream stream);

}  // namespace simple_stab_cuda
