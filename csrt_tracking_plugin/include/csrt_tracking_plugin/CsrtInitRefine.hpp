// Moving a designated box onto the object under its centre before tracking starts: graph
// segmentation around the box, the segment under the seed grown over neighbours of similar
// colour, the box re-centred on the grown region. Free functions without state.
#pragma once

#include <opencv2/core.hpp>

namespace csrt_tracking {

// The arguments the tracker initialisation uses (constants, not configuration).
struct RefineParams {
  double windowFactor = 2.0;
  int maxWorkSide = 320;
  double sigma = 0.8;
  float k = 700.0f;
  int minSegmentSize = 160;
  int growRounds = 3;
  double colourTolerance = 16.0;
  double minAreaRatio = 0.1;
  double maxAreaRatio = 6.0;
  int padPx = 8;
};

// A window of `factor` times the box (at least 64 pixels a side, at most the image) centred on
// the seed and clipped to the image; (0, 0, 0, 0) when nothing is left.
cv::Rect makeSearchWinAroundSeed(const cv::Rect& box, cv::Point seed, double factor,
                                 cv::Size image);

// The box re-centred on the object around `seed`, in image coordinates. Every early exit
// answers the box unchanged; (0, 0, 0, 0) only when the re-centred box misses the image.
cv::Rect refineInit_GraphSegNearSeed(const cv::Mat& bgr, const cv::Rect& box, cv::Point seed,
                                     double windowFactor, int maxWorkSide, double sigma, float k,
                                     int minSegmentSize, int growRounds, double colourTolerance,
                                     double minAreaRatio, double maxAreaRatio, int padPx);

inline cv::Rect refineInit_GraphSegNearSeed(const cv::Mat& bgr, const cv::Rect& box, cv::Point seed,
                                            const RefineParams& p = {}) {
  return refineInit_GraphSegNearSeed(bgr, box, seed, p.windowFactor, p.maxWorkSide, p.sigma, p.k,
                                     p.minSegmentSize, p.growRounds, p.colourTolerance,
                                     p.minAreaRatio, p.maxAreaRatio, p.padPx);
}

// The box moved (not cut) into a width x height image, keeping its size whenever it fits.
cv::Rect fitRectInsidePreserveSize(const cv::Rect& rect, int width, int height);

}  // namespace csrt_tracking
