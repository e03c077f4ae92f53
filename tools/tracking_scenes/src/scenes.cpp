// Scene generation: clutter, target, distractor and occluder textures are made once per scene;
// a frame is the background with the objects pasted at their boxes plus a window of a
// precomputed noise field, so generating one costs about a millisecond at 960 x 540.
#include "tracking_scenes/Scenes.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "AlgoPluginTesting.hpp"

namespace tracking_scenes {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kNoiseFields = 3;
constexpr int kNoiseMargin = 64;

// Zero-mean, unit-deviation noise whose features are about `scalePx` wide.
cv::Mat smoothNoise(cv::Size size, cv::RNG& rng, double scalePx) {
  const cv::Size small(std::max(2, static_cast<int>(size.width / scalePx) + 2),
                       std::max(2, static_cast<int>(size.height / scalePx) + 2));
  cv::Mat coarse(small, CV_32F);
  rng.fill(coarse, cv::RNG::NORMAL, 0.0, 1.0);
  cv::Mat fine;
  cv::resize(coarse, fine, size, 0, 0, cv::INTER_CUBIC);
  cv::Scalar mean, dev;
  cv::meanStdDev(fine, mean, dev);
  fine = (fine - mean[0]) / std::max(dev[0], 1e-6);
  return fine;
}

// Several octaves of smooth noise, larger features stronger (natural images fall off roughly
// as 1/f), normalised to unit deviation.
cv::Mat fractalNoise(cv::Size size, cv::RNG& rng, double finest, double coarsest,
                     double exponent) {
  cv::Mat sum = cv::Mat::zeros(size, CV_32F);
  for (double s = finest; s <= coarsest; s *= 2.0) {
    sum += smoothNoise(size, rng, s) * std::pow(s, exponent);
  }
  cv::Scalar mean, dev;
  cv::meanStdDev(sum, mean, dev);
  return (sum - mean[0]) / std::max(dev[0], 1e-6);
}

cv::Mat toBgr8(const cv::Mat& b, const cv::Mat& g, const cv::Mat& r) {
  cv::Mat merged, out;
  cv::merge(std::vector<cv::Mat>{b, g, r}, merged);
  merged.convertTo(out, CV_8UC3);
  return out;
}

// Earthy clutter: a luminance texture over several octaves, slow colour variations, and scattered
// shapes (stones, bushes, marks) that give edges and blobs of every size.
cv::Mat makeBackground(cv::Size size, cv::RNG& rng) {
  const cv::Mat L = fractalNoise(size, rng, 2.0, 128.0, 0.6);
  const cv::Mat c1 = smoothNoise(size, rng, 96.0);
  const cv::Mat c2 = smoothNoise(size, rng, 160.0);
  cv::Mat bg = toBgr8(100.0 + 36.0 * L + 12.0 * c1, 118.0 + 36.0 * L - 6.0 * c1 + 10.0 * c2,
                      112.0 + 36.0 * L + 4.0 * c1 - 12.0 * c2);
  const int shapes = size.area() / 12000;
  for (int i = 0; i < shapes; ++i) {
    const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const cv::Size axes(rng.uniform(4, 40), rng.uniform(4, 30));
    const cv::Vec3b under = bg.at<cv::Vec3b>(centre);
    const double shade = rng.uniform(-70.0, 70.0);
    const cv::Scalar colour(std::clamp(under[0] + shade + rng.uniform(-20.0, 20.0), 0.0, 255.0),
                            std::clamp(under[1] + shade + rng.uniform(-20.0, 20.0), 0.0, 255.0),
                            std::clamp(under[2] + shade + rng.uniform(-20.0, 20.0), 0.0, 255.0));
    if (rng.uniform(0, 3) == 0) {
      const cv::RotatedRect box(centre, cv::Size2f(axes * 2), rng.uniform(0.0f, 180.0f));
      cv::Point2f corners[4];
      box.points(corners);
      cv::Point poly[4];
      for (int k = 0; k < 4; ++k) poly[k] = corners[k];
      cv::fillConvexPoly(bg, poly, 4, colour, cv::LINE_AA);
    } else {
      cv::ellipse(bg, centre, axes, rng.uniform(0.0, 180.0), 0.0, 360.0, colour, cv::FILLED,
                  cv::LINE_AA);
    }
  }
  // Fine grain over everything, so the shapes are textured too.
  cv::Mat grain = fractalNoise(size, rng, 1.5, 6.0, 0.3) * 10.0;
  cv::Mat grain3;
  cv::merge(std::vector<cv::Mat>{grain, grain, grain}, grain3);
  cv::Mat out;
  cv::add(bg, grain3, out, cv::noArray(), CV_8UC3);
  return out;
}

// A vehicle-like target: a saturated body colour with its own texture, darker and lighter panels
// and round marks with sharp edges, a dark outline.
cv::Mat makeTarget(cv::Size size, cv::RNG& rng) {
  const double hue = rng.uniform(0.0, 2.0 * kPi);
  const double base[3] = {128.0 + 70.0 * std::cos(hue), 128.0 + 70.0 * std::cos(hue + 2.1),
                          128.0 + 70.0 * std::cos(hue + 4.2)};
  const cv::Mat L = fractalNoise(size, rng, 2.0, std::max(size.width, size.height) / 2.0, 0.5);
  cv::Mat target = toBgr8(base[0] + 28.0 * L, base[1] + 28.0 * L, base[2] + 28.0 * L);
  const int scale = std::max(size.width, size.height);
  for (int i = 0; i < 7; ++i) {
    const double shade =
        rng.uniform(0, 2) == 0 ? rng.uniform(-110.0, -50.0) : rng.uniform(50.0, 110.0);
    const cv::Scalar colour(std::clamp(base[0] + shade, 0.0, 255.0),
                            std::clamp(base[1] + shade, 0.0, 255.0),
                            std::clamp(base[2] + shade, 0.0, 255.0));
    const cv::Point a(rng.uniform(0, size.width), rng.uniform(0, size.height));
    if (i % 2 == 0) {
      const cv::Point b = a + cv::Point(rng.uniform(scale / 10, scale / 3),
                                        rng.uniform(scale / 12, scale / 4));
      cv::rectangle(target, a, b, colour, cv::FILLED, cv::LINE_AA);
    } else {
      cv::circle(target, a, rng.uniform(scale / 16, scale / 7), colour, cv::FILLED, cv::LINE_AA);
    }
  }
  cv::rectangle(target, cv::Rect(cv::Point(0, 0), size), cv::Scalar(25, 25, 25),
                std::max(2, scale / 40));
  return target;
}

cv::Mat makeOccluder(cv::Size size, cv::RNG& rng) {
  const cv::Mat L = fractalNoise(size, rng, 2.0, 64.0, 0.5);
  return toBgr8(50.0 + 25.0 * L, 80.0 + 30.0 * L, 55.0 + 22.0 * L);  // dark foliage
}

// Pastes `master` resized to `box` into `frame`, clipped to the frame; with contrast below 1 the
// target is faded towards the mean colour of the clutter it covers (its colour and texture).
void paste(cv::Mat& frame, const cv::Mat& master, const cv::Rect& box, double contrast) {
  if (box.width < 1 || box.height < 1) return;
  const cv::Rect inside = box & cv::Rect(0, 0, frame.cols, frame.rows);
  if (inside.empty()) return;
  cv::Mat sized;
  cv::resize(master, sized, box.size(), 0, 0,
             box.width < master.cols ? cv::INTER_AREA : cv::INTER_LINEAR);
  cv::Mat part = sized(inside - box.tl());
  if (contrast < 1.0) {
    const cv::Scalar under = cv::mean(frame(inside));
    cv::Mat faded;
    part.convertTo(faded, CV_32FC3);
    faded = (faded - under) * contrast + under;
    faded.convertTo(part, CV_8UC3);
  }
  part.copyTo(frame(inside));
}

// Points of a figure-of-eight inside `area`, sampled by arc length: `at(s)` is the point at arc
// length s (wrapping around).
class Path {
 public:
  Path(const cv::Rect2d& area, double phase) {
    constexpr int kSamples = 20000;
    const double cx = area.x + area.width / 2.0, cy = area.y + area.height / 2.0;
    const double ax = area.width / 2.0, ay = area.height / 2.0;
    points_.reserve(kSamples + 1);
    lengths_.reserve(kSamples + 1);
    double length = 0.0;
    for (int i = 0; i <= kSamples; ++i) {
      const double u = 2.0 * kPi * i / kSamples;
      const cv::Point2d p(cx + ax * std::sin(u + phase), cy + ay * std::sin(2.0 * (u + phase)));
      if (i > 0) length += cv::norm(p - points_.back());
      points_.push_back(p);
      lengths_.push_back(length);
    }
  }
  cv::Point2d at(double s) const {
    const double total = lengths_.back();
    s = std::fmod(s, total);
    if (s < 0.0) s += total;
    const auto it = std::lower_bound(lengths_.begin(), lengths_.end(), s);
    const size_t k = std::max<size_t>(1, static_cast<size_t>(it - lengths_.begin()));
    const double span = lengths_[k] - lengths_[k - 1];
    const double w = span > 0.0 ? (s - lengths_[k - 1]) / span : 0.0;
    return points_[k - 1] + (points_[k] - points_[k - 1]) * w;
  }

 private:
  std::vector<cv::Point2d> points_;
  std::vector<double> lengths_;
};

cv::Rect boxAround(cv::Point2d centre, cv::Size2d size) {
  const int w = std::max(2, static_cast<int>(std::lround(size.width)));
  const int h = std::max(2, static_cast<int>(std::lround(size.height)));
  return {static_cast<int>(std::lround(centre.x - w / 2.0)),
          static_cast<int>(std::lround(centre.y - h / 2.0)), w, h};
}

cv::Point2d centreOf(const cv::Rect2d& r) { return {r.x + r.width / 2.0, r.y + r.height / 2.0}; }

}  // namespace

Scene::Scene(const SceneSpec& spec) : spec_(spec) {
  if (spec_.frameSize.width < 64 || spec_.frameSize.height < 64 ||
      spec_.frameSize.width % 2 != 0 || spec_.frameSize.height % 2 != 0) {
    throw std::invalid_argument("tracking scene: even frame sides of at least 64 expected");
  }
  if (spec_.frames < 2 || spec_.startSize.width < 4 || spec_.startSize.height < 4 ||
      !(spec_.endScale > 0.0) || !(spec_.speedPx >= 0.0)) {
    throw std::invalid_argument("tracking scene: invalid length, size, scale or speed");
  }
  cv::RNG rng(spec_.seed * 2654435761ULL + 17);
  const cv::Size frame = spec_.frameSize;
  background_ = makeBackground(frame, rng);

  const double maxScale = std::max(1.0, spec_.endScale);
  const cv::Size2d maxSize = spec_.startSize * maxScale;
  const cv::Size master(static_cast<int>(std::ceil(maxSize.width * 2.0)),
                        static_cast<int>(std::ceil(maxSize.height * 2.0)));
  targetMaster_ = makeTarget(master, rng);
  // The look-alike: the same kind of object, mirrored and slightly recoloured.
  cv::flip(targetMaster_, distractorMaster_, 1);
  cv::add(distractorMaster_, cv::Scalar(10, -6, 4), distractorMaster_);

  // The path keeps the largest box inside the frame with a small margin.
  const double margin = 8.0;
  const cv::Rect2d area(maxSize.width / 2.0 + margin, maxSize.height / 2.0 + margin,
                        frame.width - maxSize.width - 2.0 * margin,
                        frame.height - maxSize.height - 2.0 * margin);
  if (area.width <= 0.0 || area.height <= 0.0) {
    throw std::invalid_argument("tracking scene: target too large for the frame");
  }
  const Path path(area, rng.uniform(0.0, 2.0 * kPi));
  const double period = rng.uniform(70.0, 110.0);
  double s = rng.uniform(0.0, 4000.0);
  std::vector<cv::Point2d> centres;
  truths_.resize(static_cast<size_t>(spec_.frames));
  for (int i = 0; i < spec_.frames; ++i) {
    const double eased = 0.5 - 0.5 * std::cos(kPi * i / (spec_.frames - 1));
    const double factor = std::pow(spec_.endScale, eased);
    const cv::Point2d c = path.at(s);
    centres.push_back(c);
    truths_[static_cast<size_t>(i)].box = boxAround(c, spec_.startSize * factor);
    s += spec_.speedPx * (1.0 + 0.3 * std::sin(2.0 * kPi * i / period));
  }

  if (spec_.occlusion.hiddenFrames > 0) {
    const int first = std::clamp(spec_.occlusion.firstHidden, 1, spec_.frames - 1);
    const int last = std::min(first + spec_.occlusion.hiddenFrames, spec_.frames) - 1;
    cv::Rect cover = truths_[static_cast<size_t>(first)].box;
    for (int i = first; i <= last; ++i) cover |= truths_[static_cast<size_t>(i)].box;
    constexpr int kOverlap = 0;
    occluderRect_ = cv::Rect(cover.x - kOverlap, cover.y - kOverlap, cover.width + 2 * kOverlap,
                             cover.height + 2 * kOverlap);
    occluder_ = makeOccluder(occluderRect_.size(), rng);
    for (FrameTruth& t : truths_) {
      const double covered = (t.box & occluderRect_).area();
      t.visibleFraction = 1.0 - covered / std::max(1, t.box.area());
    }
  }

  if (spec_.distractor.enabled) {
    const int k = std::clamp(spec_.distractor.crossingFrame, 1, spec_.frames - 2);
    const auto at = [&centres](int i) { return centres[static_cast<size_t>(i)]; };
    const cv::Point2d vt = (at(k + 1) - at(k - 1)) * 0.5;
    const cv::Point2d vd(-vt.y, vt.x);  // crosses the target's path at a right angle
    cv::Point2d rel = vd - vt;
    const double relNorm = cv::norm(rel);
    const cv::Point2d side =
        relNorm > 1e-9 ? cv::Point2d(-rel.y, rel.x) / relNorm : cv::Point2d(0, 1);
    const cv::Point2d atCrossing = at(k) + side * spec_.distractor.closestDistancePx;
    const cv::Size2d size(truths_[static_cast<size_t>(k)].box.size());
    for (int i = 0; i < spec_.frames; ++i) {
      truths_[static_cast<size_t>(i)].distractorBox = boxAround(atCrossing + vd * (i - k), size);
    }
  }

  cv::RNG noiseRng(spec_.seed * 40503ULL + 99);
  const cv::Size fieldSize(frame.width + kNoiseMargin, frame.height + kNoiseMargin);
  for (int i = 0; i < kNoiseFields && spec_.noiseSigma > 0.0; ++i) {
    cv::Mat field(fieldSize, CV_16SC3);
    noiseRng.fill(field, cv::RNG::NORMAL, 0.0, spec_.noiseSigma);
    noiseBank_.push_back(field);
  }
}

Scene::~Scene() = default;

cv::Mat Scene::frame(int index) const {
  const FrameTruth& t = truth(index);
  cv::Mat f = background_.clone();
  if (!t.distractorBox.empty()) paste(f, distractorMaster_, t.distractorBox, spec_.targetContrast);
  paste(f, targetMaster_, t.box, spec_.targetContrast);
  if (!occluder_.empty()) paste(f, occluder_, occluderRect_, 1.0);
  if (spec_.frameContrast != 1.0) {
    f.convertTo(f, CV_8UC3, spec_.frameContrast, 128.0 * (1.0 - spec_.frameContrast));
  }
  if (!noiseBank_.empty()) {
    // A different window of one of the fields each frame: neighbouring frames never share noise.
    const uint64_t h = (static_cast<uint64_t>(index) + 1) * 0x9E3779B97F4A7C15ULL ^ spec_.seed;
    const cv::Mat& field = noiseBank_[static_cast<size_t>(h % noiseBank_.size())];
    const cv::Rect window(static_cast<int>((h >> 8) % kNoiseMargin),
                          static_cast<int>((h >> 20) % kNoiseMargin), f.cols, f.rows);
    cv::Mat noisy;
    cv::add(f, field(window), noisy, cv::noArray(), CV_8UC3);
    f = noisy;
  }
  return f;
}

std::shared_ptr<vision::VisionPicture> Scene::picture(int index) const {
  auto p = algo_plugin_testing::pictureFromBgr(frame(index));
  p->setTimestamp(static_cast<uint64_t>(index + 1) * 33'333'333ULL);
  return p;
}

std::vector<SceneSpec> standardScenes() {
  std::vector<SceneSpec> set;
  SceneSpec s;
  s.name = "curve";
  s.seed = 101;
  s.speedPx = 6.0;
  set.push_back(s);

  s = SceneSpec{};
  s.name = "scale_up";
  s.seed = 102;
  s.startSize = {60.0, 40.0};
  s.endScale = 2.0;
  s.speedPx = 3.0;
  set.push_back(s);

  s = SceneSpec{};
  s.name = "scale_down";
  s.seed = 103;
  s.startSize = {112.0, 76.0};
  s.endScale = 0.5;
  s.speedPx = 3.0;
  set.push_back(s);

  s = SceneSpec{};
  s.name = "occlusion";
  s.seed = 104;
  s.frames = 200;
  s.occlusion.hiddenFrames = 15;
  s.occlusion.firstHidden = 90;
  set.push_back(s);

  s = SceneSpec{};
  s.name = "distractor";
  s.seed = 105;
  s.startSize = {60.0, 40.0};
  s.speedPx = 4.0;
  s.distractor.enabled = true;
  s.distractor.crossingFrame = 80;
  s.distractor.closestDistancePx = 70.0;
  set.push_back(s);

  s = SceneSpec{};
  s.name = "low_contrast";
  s.seed = 106;
  s.targetContrast = 0.65;
  s.frameContrast = 0.5;
  set.push_back(s);

  // Camouflage without haze: the target keeps a third of its colour and texture against the
  // clutter it covers, so it is a faint grey-brown patch that only its remaining texture and
  // outline set apart; the clutter around it keeps its full contrast.
  s = SceneSpec{};
  s.name = "camouflage";
  s.seed = 108;
  s.targetContrast = 0.35;
  set.push_back(s);

  s = SceneSpec{};
  s.name = "noise";
  s.seed = 107;
  s.noiseSigma = 22.0;
  set.push_back(s);
  return set;
}

SceneSpec standardScene(const std::string& name) {
  for (const SceneSpec& s : standardScenes())
    if (s.name == name) return s;
  throw std::invalid_argument("unknown tracking scene: " + name);
}

double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
  if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return 0.0;
  const double inter = (a & b).area();
  const double uni = a.area() + b.area() - inter;
  return uni > 0.0 ? inter / uni : 0.0;
}

double centreDistance(const cv::Rect2d& a, const cv::Rect2d& b) {
  return cv::norm(centreOf(a) - centreOf(b));
}

}  // namespace tracking_scenes
