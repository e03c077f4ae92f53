// OpenCV's CSRT tracker fed at a resolution its correlation filter can use.
//
// CSRT resamples its template (the box grown by the padding) to about template_size² pixels for
// the filter, but it converts the whole input to HSV and segments the template at the input's
// own resolution on every update. A large target therefore costs a working set of about 45
// bytes per template pixel (some 100 MB for a 230 px box once its scale has grown), allocated
// and freed on every frame in the heap arena of whichever worker runs the update. The input is
// resampled here so that the template holds at most maxTemplateSide² pixels, whatever the box:
// the working set no longer follows the box.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/tracking.hpp>

#include "csrt_tracking_plugin/CsrtConfig.hpp"

namespace csrt_tracking {

// OpenCV's CSRT parameters of the plugin's csrt.* settings (the rest are OpenCV's defaults).
cv::tracking::TrackerCSRT::Params csrtParams(const CsrtConfig::Csrt& csrt);

// The factor (0, 1] by which an image is resampled before CSRT sees a box of this size: 1 when
// the template of the box is within maxTemplateSide² pixels or a little over (a factor of 0.75
// or more, where the resampling would cost more than it saves).
double csrtInputScale(const cv::Rect& box, double padding, int maxTemplateSide);

class ScaledCsrt {
 public:
  using Tracker = cv::tracking::TrackerCSRT;

  ScaledCsrt(const Tracker::Params& params, double padding, int maxTemplateSide);

  // Boxes are in the coordinates of the image given; the scale is chosen here, from the box.
  void init(const cv::Mat& image, const cv::Rect& box);
  bool update(const cv::Mat& image, cv::Rect& box);
  double scale() const { return scale_; }

 private:
  const cv::Mat& input_(const cv::Mat& image);

  cv::Ptr<Tracker> tracker_;
  double padding_;
  int maxTemplateSide_;
  double scale_ = 1.0;
  double sx_ = 1.0;  // exact factors of the last resampling (sizes are whole pixels)
  double sy_ = 1.0;
  cv::Mat scaled_;  // kept from frame to frame: the window's size rarely changes
};

}  // namespace csrt_tracking
