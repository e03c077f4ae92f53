/*
 * Creates the tracker through a plugin catalogue that is filled once per process, and draws the
 * pictures the tests feed it. A Tracker resolves its two test hooks while it is being created, so
 * a snapshot or a clock change later needs no lookup. Its init and update wrap one picture per
 * call and pass back the flag the plugin left. The textures depend on their seed alone, which
 * makes a scene repeatable from run to run. WorldCamera renders a view and projects a world point
 * with the same linear mapping, so a test can compare a tracked box with the exact expected
 * position.
 */
#include "CsrtTestSupport.hpp"

#include <mutex>
#include <stdexcept>

#include "AlgoPluginCatalog.hpp"
#include "rclcpp/logging.hpp"
#include "vision/VisionPicture.hpp"

namespace csrt_test {

namespace {

// The function statics and call_once fill the catalogue on first use only; every later tracker
// comes from the same filled instance.
AlgoPluginCatalog& catalog() {
  static AlgoPluginCatalog instance;
  static std::once_flag built;
  std::call_once(built, [] { instance.rebuild(rclcpp::get_logger("csrt_test"), false); });
  return instance;
}

// Maps an angle into [-180, 180). fmod keeps the sign of its input, hence the correction for
// negatives: -190 gives fmod(-10) = -10, then 350, then 170. An input of 180 gives -180.
double normalize180(double deg) {
  double r = std::fmod(deg + 180.0, 360.0);
  if (r < 0.0) r += 360.0;
  return r - 180.0;
}

}  // namespace

Tracker Tracker::create() {
  Tracker t;
  t.plugin_ = catalog().createSharedInstance("CSRTTrackingAlgo");
  if (!t.plugin_) throw std::runtime_error("CSRTTrackingAlgo is not in the catalogue");
  t.snapshot_ = algo_plugin_testing::pluginSymbol<CsrtTestSnapshotFn>(
      *t.plugin_, "csrt_tracking_test_snapshot");
  t.setClock_ = algo_plugin_testing::pluginSymbol<CsrtTestSetClockFn>(
      *t.plugin_, "csrt_tracking_test_set_clock");
  if (t.snapshot_ == nullptr || t.setClock_ == nullptr) {
    throw std::runtime_error("the CSRT library exports no test seam");
  }
  // What the host asks right after creating an instance.
  t.plugin_->getUuid();
  t.plugin_->getName();
  t.plugin_->getOutputDeclarations();
  return t;
}

CsrtTestSnapshot Tracker::snapshot() {
  CsrtTestSnapshot s{};
  if (!snapshot_(plugin_.get(), &s)) throw std::runtime_error("snapshot refused");
  return s;
}

void Tracker::useClock(FakeClock& clock) {
  setClock_(plugin_.get(), &FakeClock::read, &clock);
}

// The flag starts as true, so a plugin that leaves it untouched counts as having succeeded; a null
// `ok` drops the answer.
std::vector<AlgoOutput> Tracker::init(const std::shared_ptr<vision::VisionPicture>& picture,
                                      const cv::Rect& box, bool* ok) {
  BBox roi;
  roi.x = box.x;
  roi.y = box.y;
  roi.w = box.width;
  roi.h = box.height;
  bool flag = true;
  plugin_->enableDebug(false);
  auto out = plugin_->init({picture}, roi, &flag);
  if (ok != nullptr) *ok = flag;
  return out;
}

std::vector<AlgoOutput> Tracker::update(const std::shared_ptr<vision::VisionPicture>& picture,
                                        bool* ok) {
  bool flag = true;
  auto out = plugin_->update(AlgoPictureList{picture}, &flag);
  if (ok != nullptr) *ok = flag;
  return out;
}

// Keeps a missing output (nullopt) apart from an output that holds no detections (an empty list).
std::optional<std::vector<Detection>> detectionsOf(const std::vector<AlgoOutput>& outputs) {
  const auto dets = algo_plugin_testing::detectionsOf(outputs);
  if (!dets) return std::nullopt;
  std::vector<Detection> list;
  for (const DetectionResult::Det& d : *dets) {
    list.push_back({cv::Rect(d.x, d.y, d.w, d.h), d.class_id, d.tracker_id, d.score});
  }
  return list;
}

void addGaussianNoise(cv::Mat& image, cv::RNG& rng, double sigma) {
  cv::Mat noise(image.size(), CV_16SC3);
  rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
  // The sum is made in signed 16 bits because noise can be negative; the conversion back clips, so
  // 250 + 12 becomes 255 instead of wrapping to 6.
  cv::Mat wide;
  image.convertTo(wide, CV_16SC3);
  wide += noise;
  wide.convertTo(image, CV_8UC3);
}

cv::Mat backgroundTexture(cv::Size size, uint64_t seed) {
  cv::RNG rng(seed);
  // One random cell per 24 pixels, at least 2 each way: a 640 x 360 picture starts from 26 x 15
  // cells, which the cubic resize blends into blobs.
  cv::Mat coarse(std::max(size.height / 24, 2), std::max(size.width / 24, 2), CV_8UC3);
  rng.fill(coarse, cv::RNG::UNIFORM, 30, 225);
  cv::Mat background;
  cv::resize(coarse, background, size, 0, 0, cv::INTER_CUBIC);
  addGaussianNoise(background, rng, 8);
  return background;
}

cv::Mat targetTexture(int side, uint64_t seed) {
  cv::RNG rng(seed);
  constexpr int kCells = 6;
  cv::Mat cells(kCells, kCells, CV_8UC3);
  for (int y = 0; y < kCells; ++y) {
    for (int x = 0; x < kCells; ++x) {
      // Saturated colours: one channel high, one low, one random.
      cv::Vec3b c;
      const int hi = rng.uniform(0, 3);
      // Adding 1 or 2 modulo 3 can never give `hi` back: hi = 2 with a draw of 1 gives (2 + 1 + 1)
      // % 3 = 1.
      const int lo = (hi + 1 + rng.uniform(0, 2)) % 3;
      for (int k = 0; k < 3; ++k) c[k] = static_cast<uchar>(rng.uniform(0, 256));
      c[hi] = static_cast<uchar>(rng.uniform(200, 256));
      c[lo] = static_cast<uchar>(rng.uniform(0, 50));
      cells.at<cv::Vec3b>(y, x) = c;
    }
  }
  cv::Mat target;
  cv::resize(cells, target, cv::Size(side, side), 0, 0, cv::INTER_NEAREST);
  cv::rectangle(target, cv::Rect(0, 0, side, side), cv::Scalar(20, 20, 20), std::max(side / 20, 2));
  return target;
}

std::vector<cv::Point> curvePath(cv::Point start, int frames) {
  std::vector<cv::Point> path;
  double x = start.x;
  double y = start.y;
  for (int i = 0; i < frames; ++i) {
    // Only the stored corner is rounded; x and y keep their fractions, so rounding errors do not
    // add up along the path.
    path.emplace_back(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    const double speed = 4.0 + 2.0 * std::sin(2.0 * CV_PI * i / 50.0);  // 2 to 6 px per frame
    const double heading = 0.035 * i;                                   // a wide arc
    x += speed * std::cos(heading);
    y += speed * std::sin(heading);
  }
  return path;
}

cv::Mat composeFrame(const cv::Mat& background, const cv::Mat& target, cv::Point topLeft,
                     const std::optional<cv::Rect>& flatPatch) {
  cv::Mat frame = background.clone();
  const cv::Rect place(topLeft, target.size());
  const cv::Rect inside = place & cv::Rect(0, 0, frame.cols, frame.rows);
  // Subtracting topLeft turns the visible part into target coordinates. A 64-pixel target at (-10,
  // 20) copies its columns 10 to 63 to frame columns 0 to 53; one wholly outside leaves the
  // background as it is.
  if (!inside.empty()) target(inside - topLeft).copyTo(frame(inside));
  if (flatPatch) {
    const cv::Rect patch = *flatPatch & cv::Rect(0, 0, frame.cols, frame.rows);
    if (!patch.empty()) frame(patch).setTo(cv::Scalar(128, 128, 128));
  }
  return frame;
}

std::shared_ptr<vision::VisionPicture> WorldCamera::view(double panDeg, double tiltDeg,
                                                         double hfovDeg,
                                                         std::optional<bool> followMe) const {
  // world pixel -> picture pixel: u = a * X + bx, v = a * Y + by
  const double k = frame.width / hfovDeg;  // picture pixels per degree
  // With a 640-pixel frame and 16 world pixels per degree, a 40 degree view gives k = 16 and a =
  // 1; zooming to 20 degrees gives k = 32 and a = 2.
  const double a = k / worldPixelsPerDeg;
  // The pan difference takes the short way round: pan 179 with a base of -179 is -2 degrees, not
  // 358.
  const double dp = normalize180(panDeg - basePanDeg);
  const double dt = tiltDeg - baseTiltDeg;
  const double cx = world.cols * 0.5;
  const double cy = world.rows * 0.5;
  const double bx = frame.width * 0.5 - (cx / worldPixelsPerDeg + dp) * k;
  const double by = frame.height * 0.5 + (-cy / worldPixelsPerDeg + dt) * k;
  const cv::Matx23d m(a, 0, bx, 0, a, by);
  cv::Mat bgr;
  cv::warpAffine(world, bgr, m, frame, cv::INTER_LINEAR, cv::BORDER_REFLECT);
  auto picture = algo_plugin_testing::pictureFromBgr(bgr);
  vision::VisionPicture::BaseMetadata meta;
  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  meta.setDouble(Keys::kPanDeg, panDeg);
  meta.setDouble(Keys::kTiltDeg, tiltDeg);
  meta.setDouble(Keys::kHfovDeg, hfovDeg);
  meta.setDouble(Keys::kVfovDeg, hfovDeg * frame.height / frame.width);
  if (followMe) meta.setInt32(Keys::kQuillomarFollowMeEnabledCommand, *followMe ? 1 : 0);
  picture->setBaseMetadata(meta);
  return picture;
}

// Must stay in step with the matrix in view(): raising pan moves a point left and raising tilt
// moves it down, by k pixels per degree in both.
cv::Point2d WorldCamera::project(cv::Point2d worldPixel, double panDeg, double tiltDeg,
                                 double hfovDeg) const {
  const double k = frame.width / hfovDeg;
  const double dp = normalize180(panDeg - basePanDeg);
  const double dt = tiltDeg - baseTiltDeg;
  return {frame.width * 0.5 + ((worldPixel.x - world.cols * 0.5) / worldPixelsPerDeg - dp) * k,
          frame.height * 0.5 + ((worldPixel.y - world.rows * 0.5) / worldPixelsPerDeg + dt) * k};
}

}  // namespace csrt_test
