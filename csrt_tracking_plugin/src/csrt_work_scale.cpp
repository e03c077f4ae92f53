/*
 * Runs OpenCV's CSRT tracker on a shrunken image when the target would need a large template,
 * while callers keep working in their own pixels. init picks the scale from the box and holds it
 * for the tracker's life; update shrinks each later image by the same scale and maps the found box
 * back. init must therefore come before update, and both share the buffer and the per-axis factors
 * that input_ refreshes on each call.
 */
#include "csrt_tracking_plugin/CsrtWorkScale.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace csrt_tracking {

cv::tracking::TrackerCSRT::Params csrtParams(const CsrtConfig::Csrt& c) {
  cv::tracking::TrackerCSRT::Params p;
  p.use_hog = c.useHog;
  p.use_color_names = c.useColorNames;
  p.use_gray = c.useGray;
  p.use_rgb = c.useRgb;
  p.use_segmentation = c.useSegmentation;
  p.window_function = c.windowFunction;
  p.template_size = static_cast<float>(c.templateSize);
  p.padding = static_cast<float>(c.padding);
  p.filter_lr = static_cast<float>(c.filterLr);
  p.weights_lr = static_cast<float>(c.weightsLr);
  p.admm_iterations = c.admmIterations;
  p.background_ratio = c.backgroundRatio;
  p.number_of_scales = c.numberOfScales;
  p.scale_sigma_factor = static_cast<float>(c.scaleSigmaFactor);
  p.scale_lr = static_cast<float>(c.scaleLr);
  p.psr_threshold = static_cast<float>(c.psrThreshold);
  return p;
}

namespace {
// Scales from here up to 1 are treated as 1.
constexpr double kNativeScale = 0.75;
}  // namespace

// A 100x100 box with padding 3 grows by 300 to a 400x400 template: a limit of 200 gives scale 0.5,
// a limit of 320 gives 0.8 and so 1.0. Empty boxes and a limit of zero or less also mean no
// scaling.
double csrtInputScale(const cv::Rect& box, double padding, int maxTemplateSide) {
  if (box.width <= 0 || box.height <= 0 || maxTemplateSide <= 0) return 1.0;
  // The template as CSRT sizes it at initialisation.
  const double grow = padding * std::sqrt(static_cast<double>(box.width) * box.height);
  const double tw = std::floor(box.width + grow);
  const double th = std::floor(box.height + grow);
  if (tw <= 0.0 || th <= 0.0) return 1.0;
  const double scale = maxTemplateSide / std::sqrt(tw * th);
  // Resampling the whole input costs more than CSRT saves on a template a little over the
  // limit: such a template is taken as it is (at most kNativeScale^-2 the limit's pixels).
  return scale >= kNativeScale ? 1.0 : scale;
}

ScaledCsrt::ScaledCsrt(const Tracker::Params& params, double padding, int maxTemplateSide)
    : tracker_(Tracker::create(params)), padding_(padding), maxTemplateSide_(maxTemplateSide) {}

// The result refers either to the caller's image or to scaled_, which the next call overwrites.
const cv::Mat& ScaledCsrt::input_(const cv::Mat& image) {
  if (scale_ >= 1.0) {
    sx_ = sy_ = 1.0;
    return image;
  }
  const cv::Size size(std::max(1, static_cast<int>(std::lround(image.cols * scale_))),
                      std::max(1, static_cast<int>(std::lround(image.rows * scale_))));
  cv::resize(image, scaled_, size, 0, 0, cv::INTER_AREA);
  // Rounding to whole pixels makes the real factor differ from scale_ and between the axes: 333
  // pixels at 0.5 become 167, a factor of 0.5015. Mapping boxes with scale_ would shift them.
  sx_ = static_cast<double>(size.width) / image.cols;
  sy_ = static_cast<double>(size.height) / image.rows;
  return scaled_;
}

void ScaledCsrt::init(const cv::Mat& image, const cv::Rect& box) {
  scale_ = csrtInputScale(box, padding_, maxTemplateSide_);
  const cv::Mat& in = input_(image);
  // Shared pixel data shows that input_ passed the image through, so the box needs no conversion.
  if (in.data == image.data) {
    tracker_->init(in, box);
    return;
  }
  const int x = static_cast<int>(std::lround(box.x * sx_));
  const int y = static_cast<int>(std::lround(box.y * sy_));
  const int w = std::max(1, static_cast<int>(std::lround(box.width * sx_)));
  const int h = std::max(1, static_cast<int>(std::lround(box.height * sy_)));
  // Rounding position and size separately can push the box a pixel past the edge, hence the
  // intersection.
  tracker_->init(in, cv::Rect(x, y, w, h) & cv::Rect(0, 0, in.cols, in.rows));
}

bool ScaledCsrt::update(const cv::Mat& image, cv::Rect& box) {
  const cv::Mat& in = input_(image);
  cv::Rect found;
  // On failure the caller's box keeps its previous value.
  if (!tracker_->update(in, found)) return false;
  if (in.data == image.data) {
    box = found;
    return true;
  }
  box = {static_cast<int>(std::lround(found.x / sx_)), static_cast<int>(std::lround(found.y / sy_)),
         static_cast<int>(std::lround(found.width / sx_)),
         static_cast<int>(std::lround(found.height / sy_))};
  return true;
}

}  // namespace csrt_tracking
