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
cv::Mat fractalNoise(cv::Size size, cv::RNG& rng, double finest, double coarsest, double exponent) {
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
      const cv::Point b =
          a + cv::Point(rng.uniform(scale / 10, scale / 3), rng.uniform(scale / 12, scale / 4));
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

// Pastes `master` resized to `box` into `frame`, clipped to the frame. With contrast below 1 its
// texture is faded by that factor and its mean colour moved towards the clutter it covers: it
// keeps `hue` of its own colour offset (0: the clutter's mean colour, a grey patch on grey).
void paste(cv::Mat& frame, const cv::Mat& master, const cv::Rect& box, double contrast,
           double hue) {
  if (box.width < 1 || box.height < 1) return;
  const cv::Rect inside = box & cv::Rect(0, 0, frame.cols, frame.rows);
  if (inside.empty()) return;
  cv::Mat sized;
  cv::resize(master, sized, box.size(), 0, 0,
             box.width < master.cols ? cv::INTER_AREA : cv::INTER_LINEAR);
  cv::Mat part = sized(inside - box.tl());
  if (contrast < 1.0 || hue < 1.0) {
    const cv::Scalar under = cv::mean(frame(inside));
    const cv::Scalar own = cv::mean(part);
    cv::Mat faded;
    part.convertTo(faded, CV_32FC3);
    faded = (faded - own) * contrast + (own - under) * (contrast * hue) + under;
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

cv::Point2d centreOf(const cv::Rect2d& r) {
  return {r.x + r.width / 2.0, r.y + r.height / 2.0};
}

}  // namespace

Scene::Scene(const SceneSpec& spec) : spec_(spec) {
  if (spec_.frameSize.width < 64 || spec_.frameSize.height < 64 || spec_.frameSize.width % 2 != 0 ||
      spec_.frameSize.height % 2 != 0) {
    throw std::invalid_argument("tracking scene: even frame sides of at least 64 expected");
  }
  if (spec_.frames < 2 || spec_.startSize.width < 4 || spec_.startSize.height < 4 ||
      !(spec_.endScale > 0.0) || !(spec_.speedPx >= 0.0)) {
    throw std::invalid_argument("tracking scene: invalid length, size, scale or speed");
  }
  cv::RNG rng(spec_.seed * 2654435761ULL + 17);
  const cv::Size frame = spec_.frameSize;
  background_ = makeBackground(frame, rng);
  if (spec_.clutterSaturation < 1.0) {
    cv::Mat grey, grey3;
    cv::cvtColor(background_, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(grey, grey3, cv::COLOR_GRAY2BGR);
    cv::addWeighted(background_, spec_.clutterSaturation, grey3, 1.0 - spec_.clutterSaturation, 0.0,
                    background_);
  }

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
  const cv::Rect2d free(maxSize.width / 2.0 + margin, maxSize.height / 2.0 + margin,
                        frame.width - maxSize.width - 2.0 * margin,
                        frame.height - maxSize.height - 2.0 * margin);
  if (free.width <= 0.0 || free.height <= 0.0) {
    throw std::invalid_argument("tracking scene: target too large for the frame");
  }
  const double extent = std::clamp(spec_.pathExtent, 0.05, 1.0);
  const cv::Rect2d area(free.x + free.width * (1.0 - extent) * rng.uniform(0.0, 1.0),
                        free.y + free.height * (1.0 - extent) * rng.uniform(0.0, 1.0),
                        free.width * extent, free.height * extent);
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
    const double endSpeed = spec_.endSpeedPx >= 0.0 ? spec_.endSpeedPx : spec_.speedPx;
    const double speed = spec_.speedPx + (endSpeed - spec_.speedPx) * eased;
    s += speed * (1.0 + spec_.speedWobble * std::sin(2.0 * kPi * i / period));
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
    cv::Point2d vt = (at(k + 1) - at(k - 1)) * 0.5;
    // A still target is crossed too: the look-alike moves at least 2 px a frame.
    const double vtNorm = cv::norm(vt);
    if (vtNorm < 2.0) vt = vtNorm > 1e-9 ? vt * (2.0 / vtNorm) : cv::Point2d(2.0, 0.0);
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
  if (!t.distractorBox.empty())
    paste(f, distractorMaster_, t.distractorBox, spec_.targetContrast, spec_.targetHue);
  paste(f, targetMaster_, t.box, spec_.targetContrast, spec_.targetHue);
  if (!occluder_.empty()) paste(f, occluder_, occluderRect_, 1.0, 1.0);
  if (spec_.frameContrast != 1.0) {
    f.convertTo(f, CV_8UC3, spec_.frameContrast, 128.0 * (1.0 - spec_.frameContrast));
  }
  if (spec_.blurSigma > 0.0) cv::GaussianBlur(f, f, cv::Size(), spec_.blurSigma);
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

namespace {

// Log-uniform: as likely to halve as to double.
double logUniform(cv::RNG& rng, double lo, double hi) {
  return std::exp(rng.uniform(std::log(lo), std::log(hi)));
}

}  // namespace

const std::vector<std::string>& sceneKinds() {
  static const std::vector<std::string> kinds{"curve",      "scale_up",        "scale_down",
                                              "occlusion",  "distractor",      "low_contrast",
                                              "camouflage", "grey_camouflage", "noise"};
  return kinds;
}

bool isReportOnlySeed(uint64_t seed) {
  return seed >= kReportSeedFirst && seed < kReportSeedFirst + 1000;
}

namespace {
SceneSpec drawSceneOf(const std::string& kind, uint64_t seed);
}  // namespace

SceneSpec drawnScene(const std::string& kind, uint64_t seed) {
  if (isReportOnlySeed(seed)) {
    throw std::invalid_argument("seed " + std::to_string(seed) +
                                " is report-only: tracking_scenes_bench --report-only runs it");
  }
  return drawSceneOf(kind, seed);
}

SceneSpec reportOnlyScene(const std::string& kind, int index) {
  if (index < 0 || index >= kReportSeedsPerKind) {
    throw std::out_of_range("report-only scene " + std::to_string(index) + " of " +
                            std::to_string(kReportSeedsPerKind));
  }
  SceneSpec s = drawSceneOf(kind, kReportSeedFirst + static_cast<uint64_t>(index));
  s.name = kind + "#report-" + std::to_string(index);
  s.reportOnly = true;
  return s;
}

namespace {

// The ranges are those of docs/tracking_scenes.md; keep both in step.
SceneSpec drawSceneOf(const std::string& kind, uint64_t seed) {
  const auto& kinds = sceneKinds();
  const auto known = std::find(kinds.begin(), kinds.end(), kind);
  if (known == kinds.end()) throw std::invalid_argument("unknown tracking scene kind: " + kind);
  // The kind takes part in the draw, so seed n of two kinds are unrelated scenes.
  cv::RNG rng(seed * 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(known - kinds.begin()) * 7919 +
              1);
  SceneSpec s;
  s.name = kind + "#" + std::to_string(seed);
  s.seed = seed * 31 + static_cast<uint64_t>(known - kinds.begin());

  // Every kind: size, aspect, a moderate motion, a little noise.
  double longSide = logUniform(rng, 24.0, 300.0);
  const double aspect = logUniform(rng, 0.6, 1.8);  // width over height
  s.speedPx = rng.uniform(0.0, 6.0);
  s.endSpeedPx = rng.uniform(0.0, 6.0);
  s.speedWobble = rng.uniform(0.0, 0.4);
  s.pathExtent = rng.uniform(0.4, 1.0);
  s.noiseSigma = rng.uniform(2.0, 8.0);

  if (kind == "curve") {
    s.speedPx = rng.uniform(3.0, 15.0);
    s.endSpeedPx = rng.uniform(3.0, 15.0);
    s.speedWobble = rng.uniform(0.2, 0.5);
    s.pathExtent = rng.uniform(0.3, 0.8);
  } else if (kind == "scale_up") {
    s.endScale = logUniform(rng, 1.5, 2.5);
  } else if (kind == "scale_down") {
    s.endScale = logUniform(rng, 0.4, 0.67);
    // It ends no smaller than the smallest size of the other kinds.
    longSide = logUniform(rng, 24.0 / s.endScale, 300.0);
  } else if (kind == "occlusion") {
    s.frames = 200;
    s.speedPx = rng.uniform(2.0, 8.0);
    s.endSpeedPx = rng.uniform(2.0, 8.0);
    s.occlusion.hiddenFrames = rng.uniform(5, 31);
    s.occlusion.firstHidden = rng.uniform(60, 121);
  } else if (kind == "distractor") {
    s.distractor.enabled = true;
    s.distractor.crossingFrame = rng.uniform(50, 111);
    s.distractor.closestDistancePx = rng.uniform(30.0, 150.0);
    // The look-alike may cover up to half of the target's side at its closest, no more: beyond
    // that the truth itself is ambiguous.
    longSide = std::min(longSide, 2.0 * s.distractor.closestDistancePx);
  } else if (kind == "low_contrast") {
    s.frameContrast = rng.uniform(0.35, 0.7);
    s.targetContrast = rng.uniform(0.5, 0.8);
  } else if (kind == "camouflage") {
    s.targetContrast = rng.uniform(0.25, 0.5);
    s.targetHue = rng.uniform(0.3, 1.0);
  } else if (kind == "grey_camouflage") {
    s.targetContrast = rng.uniform(0.3, 0.6);
    s.targetHue = 0.0;
    s.clutterSaturation = rng.uniform(0.0, 0.3);
  } else if (kind == "noise") {
    s.noiseSigma = rng.uniform(12.0, 30.0);
    s.blurSigma = rng.uniform(0.0, 2.0);
  }

  s.startSize = aspect >= 1.0 ? cv::Size2d(longSide, longSide / aspect)
                              : cv::Size2d(longSide * aspect, longSide);
  // The largest box leaves room for a path: a large target that grows starts smaller.
  const double grow = std::max(1.0, s.endScale);
  const double fit = std::min({1.0, (s.frameSize.width - 120.0) / (s.startSize.width * grow),
                               (s.frameSize.height - 120.0) / (s.startSize.height * grow)});
  s.startSize *= fit;
  if (kind == "occlusion") {
    // The occluder stands where the target is while hidden; a path that passes there at the
    // start would cover the designation. Another layout of the same draw is taken then.
    for (int attempt = 0; attempt < 16; ++attempt) {
      const Scene scene(s);
      bool clear = true;
      for (int i = 0; i < 10 && clear; ++i) clear = scene.truth(i).visibleFraction >= 1.0;
      if (clear) break;
      s.seed += 1000003;
    }
  }
  return s;
}

}  // namespace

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
