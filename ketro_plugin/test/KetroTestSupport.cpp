/*
 * Builds the inputs of the tracker tests and measures their results. A test draws a background
 * once, then places the target on it with scene() for each frame and wraps the result with
 * picture(). The images depend only on their arguments, seeds included, so a run can be repeated.
 * The temporary folder and environment helpers undo their changes in their destructors.
 */
#include "KetroTestSupport.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "AlgoPluginTesting.hpp"

namespace fs = std::filesystem;

namespace ketro_test {

#if defined(__SANITIZE_THREAD__)
namespace {
// OpenCV's pool is TBB here, whose hand-overs ThreadSanitizer cannot see; the imaging and GPU
// layers run OpenCV on the calling thread in these builds, and so do the scenes
// (docs/gpu_layer.md).
const bool kSerialOpenCv = [] {
  cv::setNumThreads(0);
  return true;
}();
}  // namespace
#endif

fs::path modelPath(const std::string& relative) {
  return fs::path(KETRO_TEST_MODELS_DIR) / relative;
}

fs::path colourEngineDir() {
  return modelPath("test/ketro_plugin/colour_fp32");
}

fs::path colourEngineFile() {
  return colourEngineDir() / "ketro_colour_fp32.engine";
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "ketro_test_XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a mutable string, and path_
  // can be set only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload reports failures without throwing, which a destructor must not do.
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& relative, const std::string& bytes) const {
  const fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  // The unnamed stream closes at the end of the statement, so the bytes are written out before the
  // path is returned.
  std::ofstream(target, std::ios::binary) << bytes;
  return target;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is copied before the variable changes, since getenv's pointer may not survive
  // that. A variable that was set but empty is restored as empty, not removed.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Draws one random colour per cell of about 40 px and enlarges the grid smoothly: 640 x 360 starts
// as 16 x 9 cells. At least two cells each way keep small images from being one flat colour.
cv::Mat background(cv::Size size, uint64_t seed) {
  cv::RNG rng(seed);
  // Coarse blobs: blue, green and grey tones only, so no pixel comes near the target's red.
  cv::Mat coarse(std::max(size.height / 40, 2), std::max(size.width / 40, 2), CV_8UC3);
  for (int y = 0; y < coarse.rows; ++y) {
    for (int x = 0; x < coarse.cols; ++x) {
      const int kind = rng.uniform(0, 3);
      const int base = rng.uniform(60, 200);
      cv::Vec3b c(static_cast<uchar>(base), static_cast<uchar>(base), static_cast<uchar>(base));
      if (kind == 0)
        c = cv::Vec3b(static_cast<uchar>(std::min(base + 50, 255)), static_cast<uchar>(base),
                      static_cast<uchar>(base / 3));
      if (kind == 1)
        c = cv::Vec3b(static_cast<uchar>(base / 3), static_cast<uchar>(std::min(base + 40, 255)),
                      static_cast<uchar>(base / 3));
      coarse.at<cv::Vec3b>(y, x) = c;
    }
  }
  cv::Mat out;
  cv::resize(coarse, out, size, 0, 0, cv::INTER_CUBIC);
  // Signed 16-bit values let the grain go below zero and the sum above 255; the conversion back to
  // 8 bits then clamps instead of wrapping.
  cv::Mat grain(size, CV_16SC3);
  rng.fill(grain, cv::RNG::NORMAL, 0, 6);
  cv::Mat mixed;
  out.convertTo(mixed, CV_16SC3);
  mixed += grain;
  mixed.convertTo(out, CV_8UC3);
  return out;
}

cv::Mat scene(const cv::Mat& backgroundImage, const cv::Rect2d& box, uint64_t seed) {
  cv::Mat frame = backgroundImage.clone();
  if (box.width <= 0 || box.height <= 0) return frame;
  // Sub-pixel placement: the target is drawn at 4 x resolution and area-averaged.
  constexpr int kUp = 4;
  // The margin covers every pixel a fractional box touches: x = 10.5 with width 4 gives columns 9
  // to 15, while the box ends at 14.5.
  const cv::Rect outer(
      static_cast<int>(std::floor(box.x)) - 1, static_cast<int>(std::floor(box.y)) - 1,
      static_cast<int>(std::ceil(box.width)) + 3, static_cast<int>(std::ceil(box.height)) + 3);
  const cv::Rect inside = outer & cv::Rect(0, 0, frame.cols, frame.rows);
  if (inside.empty()) return frame;
  cv::Mat mask(inside.height * kUp, inside.width * kUp, CV_32F, cv::Scalar(0));
  // Measured from the clipped region, so it is negative when the box starts left of or above the
  // frame; the drawing then clips it. Rounding at this scale places edges to a quarter pixel.
  const cv::Rect2d local((box.x - inside.x) * kUp, (box.y - inside.y) * kUp, box.width * kUp,
                         box.height * kUp);
  cv::rectangle(
      mask,
      cv::Rect(static_cast<int>(std::lround(local.x)), static_cast<int>(std::lround(local.y)),
               static_cast<int>(std::lround(local.width)),
               static_cast<int>(std::lround(local.height))),
      cv::Scalar(1), cv::FILLED);
  cv::Mat alpha;
  // Each pixel averages its 4 x 4 block, so alpha is the share of the pixel that the target
  // covers.
  cv::resize(mask, alpha, inside.size(), 0, 0, cv::INTER_AREA);
  cv::RNG rng(seed);
  cv::Mat roi = frame(inside);
  for (int y = 0; y < roi.rows; ++y) {
    for (int x = 0; x < roi.cols; ++x) {
      const float a = alpha.at<float>(y, x);
      if (a <= 0.0f) continue;
      cv::Vec3b& px = roi.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) {
        const double target = kTargetBgr[c] + rng.gaussian(3.0);
        // Edge pixels mix both colours: with a = 0.25, a target value of 210 and a background of
        // 100 give 52.5 + 75 = 127.5 before rounding.
        px[c] = cv::saturate_cast<uchar>(a * target + (1.0f - a) * px[c]);
      }
    }
  }
  return frame;
}

std::shared_ptr<vision::VisionPicture> picture(const cv::Mat& bgr) {
  return algo_plugin_testing::pictureFromBgr(bgr);
}

double distance(cv::Point2d a, cv::Point2d b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double inter = (a & b).area();
  const double uni = a.area() + b.area() - inter;
  // Two empty boxes have no union and count as no overlap instead of dividing by zero. Two 10 x 10
  // boxes shifted by 5 along one axis give 50 / 150, about 0.33.
  return uni > 0.0 ? inter / uni : 0.0;
}

std::optional<std::vector<cv::Rect>> detectionsOf(const std::vector<AlgoOutput>& outputs) {
  for (const AlgoOutput& output : outputs) {
    if (output.type != "detection.v1") continue;
    std::vector<cv::Rect> boxes;
    // Fields are taken by position, not by name: the list must be the payload's first member, and
    // x, y, width and height the first four of each element. An empty list returns an empty
    // vector, which differs from nullopt.
    for (const AlgoValue& element : output.value.asObject().at(0).second.asArray()) {
      const AlgoObject& o = element.asObject();
      boxes.emplace_back(
          static_cast<int>(o.at(0).second.asInt()), static_cast<int>(o.at(1).second.asInt()),
          static_cast<int>(o.at(2).second.asInt()), static_cast<int>(o.at(3).second.asInt()));
    }
    return boxes;
  }
  return std::nullopt;
}

}  // namespace ketro_test
