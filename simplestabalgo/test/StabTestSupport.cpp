/*
 * Gives the stabiliser tests their plugin instances, synthetic pictures and measurements. A
 * typical test cuts shifted and turned views out of a generated texture, wraps them as pictures
 * for the plugin, reads the transform from its outputs, applies it to the luma image and measures
 * by optical flow what motion remains. Failed preconditions throw instead of returning a default,
 * so a broken setup cannot pass as a good result.
 */
#include "StabTestSupport.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "AlgoPluginCatalog.hpp"
#include "AlgoPluginTesting.hpp"
#include "rclcpp/logging.hpp"
#include "tracking_scenes/DeployedConfig.hpp"

namespace stab_test {

namespace {

// Built on first use and shared by the whole process. The once flag makes concurrent first callers
// wait for the rebuild, and if it throws, the next call tries again.
AlgoPluginCatalog& catalog() {
  static AlgoPluginCatalog instance;
  static std::once_flag built;
  std::call_once(built, [] { instance.rebuild(rclcpp::get_logger("stab_test"), false); });
  return instance;
}

using ReasonFn = bool (*)(IAlgoPlugin*, char*, size_t);

}  // namespace

std::shared_ptr<IAlgoPlugin> createStabiliser(const std::string& config) {
  auto plugin = catalog().createSharedInstance("SimpleStabAlgo");
  if (!plugin) throw std::runtime_error("SimpleStabAlgo is not in the catalogue");
  // An empty string means no setConfig call at all, which leaves the plugin with its own defaults.
  if (!config.empty()) plugin->setConfig(config);
  plugin->getUuid();
  plugin->getName();
  plugin->getOutputDeclarations();
  plugin->enableDebug(false);
  return plugin;
}

std::string deployedStabiliserConfig() {
  return tracking_scenes::deployedPluginConfig(
      std::string(TRACKING_SCENES_DEPLOY_CONFIG_DIR) + "/local/camera1_AlgoManager.json",
      "SimpleStabAlgo");
}

std::string lastReason(IAlgoPlugin& plugin) {
  // The plugin's library is loaded at run time, so the function is looked up by name in it rather
  // than linked.
  const auto fn =
      algo_plugin_testing::pluginSymbol<ReasonFn>(plugin, "simple_stab_test_last_reason");
  if (fn == nullptr) throw std::runtime_error("the stabiliser library exports no test seam");
  // The seam cuts the text to fit and terminates it, so reasons longer than 63 characters come
  // back shortened.
  char text[64];
  if (!fn(&plugin, text, sizeof text)) throw std::runtime_error("seam refused");
  return text;
}

// Builds a grey NV12 picture and throws if it cannot be created or written. Passing the row step
// lets `luma` be a view into a larger image.
std::shared_ptr<vision::VisionPicture> pictureFromLuma(const cv::Mat& luma) {
  auto p = vision::VisionPicture::create(static_cast<uint32_t>(luma.cols),
                                         static_cast<uint32_t>(luma.rows));
  // NV12 stores interleaved chroma at half height, and 128 is neutral grey: a 480x320 luma gets
  // 480x160 bytes. The lower bounds keep the plane from being empty for tiny images.
  const cv::Mat chroma(std::max(luma.rows / 2, 1), std::max(luma.cols, 2), CV_8UC1,
                       cv::Scalar(128));
  if (!p || !p->writeNv12(luma.data, luma.step, chroma.data, chroma.step)) {
    throw std::runtime_error("picture could not be written");
  }
  return p;
}

// The inner Mat only borrows the picture's memory; the clone drops the pitch padding and stays
// valid after the picture is gone. The const_cast is needed by the Mat constructor, and the data
// is only read.
cv::Mat lumaOf(const vision::VisionPicture& p) {
  return cv::Mat(static_cast<int>(p.height()), static_cast<int>(p.width()), CV_8UC1,
                 const_cast<uint8_t*>(p.lumaData()), p.pitch())
      .clone();
}

// The same size and seed give the same image, which keeps tests repeatable.
cv::Mat texture(int width, int height, int seed) {
  cv::Mat noise(height, width, CV_8UC1);
  cv::RNG rng(static_cast<uint64_t>(seed));
  rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
  cv::Mat coarse, fine, out;
  cv::GaussianBlur(noise, coarse, cv::Size(0, 0), 9.0);
  cv::GaussianBlur(noise, fine, cv::Size(0, 0), 2.0);
  // Blurring noise leaves little contrast, so each layer is stretched to 20..235 before mixing.
  // The weights add up to 1, so the blend stays within that range too.
  cv::normalize(coarse, coarse, 20, 235, cv::NORM_MINMAX);
  cv::normalize(fine, fine, 20, 235, cv::NORM_MINMAX);
  cv::addWeighted(coarse, 0.6, fine, 0.4, 0.0, out);
  return out;
}

cv::Mat viewOf(const cv::Mat& scene, cv::Size size, double tx, double ty, double degreesCcw) {
  const double ox = (scene.cols - size.width) / 2.0;
  const double oy = (scene.rows - size.height) / 2.0;
  cv::Mat m =
      cv::getRotationMatrix2D(cv::Point2f(size.width / 2.0f, size.height / 2.0f), degreesCcw, 1.0);
  // Puts the shift before the rotation by adding the rotated offset to the last column; adding the
  // plain offset would turn first and shift afterwards. For a 1000x800 scene and a 480x320 window,
  // ox is 260 and oy 240, so with tx=6 and no rotation scene pixel (260, 240) lands at (6, 0).
  m.at<double>(0, 2) += m.at<double>(0, 0) * (tx - ox) + m.at<double>(0, 1) * (ty - oy);
  m.at<double>(1, 2) += m.at<double>(1, 0) * (tx - ox) + m.at<double>(1, 1) * (ty - oy);
  cv::Mat out;
  // The matrix maps scene to view and warpAffine inverts it itself. Reflection fills places
  // outside the scene, so large motions do not bring in black borders.
  cv::warpAffine(scene, out, m, size, cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return out;
}

Transform transformOf(const std::vector<AlgoOutput>& outputs) {
  if (outputs.size() != 1 || outputs[0].type != "transformation.v1") {
    throw std::runtime_error("one transformation.v1 output expected");
  }
  const AlgoObject& o = outputs[0].value.asObject();
  // The members are read by position below, so their names, order and number are checked first; a
  // changed layout throws.
  if (o.size() != 6 || o[0].first != "translation_x" || o[1].first != "translation_y" ||
      o[2].first != "rotation_deg" || o[3].first != "translation_x_px" ||
      o[4].first != "translation_y_px" || o[5].first != "translation_unit") {
    throw std::runtime_error("transformation.v1 members out of order");
  }
  Transform t;
  t.x = o[0].second.asDouble();
  t.y = o[1].second.asDouble();
  t.rot = o[2].second.asDouble();
  t.xPx = o[3].second.asDouble();
  t.yPx = o[4].second.asDouble();
  t.unit = o[5].second.asString();
  return t;
}

cv::Mat applied(const cv::Mat& luma, const Transform& t) {
  auto p = pictureFromLuma(luma);
  // Uses the relative shift, not the pixel members: x=0.0125 on a 480 pixel wide image moves the
  // content by -6 px.
  p->transformPicture(-t.x * luma.cols, -t.y * luma.rows, t.rot, false, {});
  return lumaOf(*p);
}

double residualPx(const cv::Mat& a, const cv::Mat& b) {
  // Leaves a quarter out on each side, where a warped image may show border fill instead of scene.
  // On 480x320 this gives a grid of 10 by 7 points.
  const cv::Rect centre(a.cols / 4, a.rows / 4, a.cols / 2, a.rows / 2);
  // About 20 points across the centre (every 24 pixels up to 960 pixels wide): the mean of a
  // rigid motion's residual is as exact with them as with 900 points at 1920x1080, which cost
  // the shake tests half their time (measured: the same figures to 0.02 px).
  const int step = std::max(24, a.cols / 40);
  std::vector<cv::Point2f> points;
  for (int y = centre.y; y < centre.y + centre.height; y += step) {
    for (int x = centre.x; x < centre.x + centre.width; x += step) {
      points.emplace_back(static_cast<float>(x), static_cast<float>(y));
    }
  }
  std::vector<cv::Point2f> next;
  std::vector<uint8_t> status;
  std::vector<float> err;
  // The large window and the pyramid let the flow follow motions of many pixels, so an uncorrected
  // shake can be measured as well.
  cv::calcOpticalFlowPyrLK(a, b, points, next, status, err, cv::Size(31, 31), 4);
  double sum = 0.0;
  int n = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    // Points the flow lost have no usable target and are left out of both the sum and the count.
    if (!status[i]) continue;
    sum += std::hypot(next[i].x - points[i].x, next[i].y - points[i].y);
    ++n;
  }
  // Besides avoiding a division by zero, this keeps two unrelated images from being reported as
  // perfectly aligned.
  if (n == 0) throw std::runtime_error("no residual could be measured");
  return sum / n;
}

}  // namespace stab_test
