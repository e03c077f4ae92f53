// The stabiliser's parts without plugin state: configuration reader, processing size, rigid
// estimator, correction state and the borrowed luma view.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SwJsonDocument.h"
#include "SwJsonValue.h"
#include "simplestabalgo/StabLumaFrame.hpp"
#include "simplestabalgo/StabParts.hpp"
#include "vision/VisionPicture.hpp"

namespace {

using namespace simple_stab;

constexpr double kPi = 3.141592653589793;

SwJsonObject objectOf(const std::string& text) {
  SwJsonDocument doc;
  SwString error;
  if (!doc.loadFromJson(SwString(text), error) || !doc.root().isObject()) {
    throw std::runtime_error("not an object: " + text);
  }
  return doc.root().toObject();
}

TEST(ConfigReader, ValuesOfEveryKind) {
  struct Case {
    const char* json;
    int i;        // assignInt into 7 with bounds 4..100
    double d;     // assignDouble into 0.5 with bounds 0..10
    bool b;       // assignBool into false
    double sign;  // assignSign into 1
  };
  const std::vector<Case> cases = {
      {R"({"v": 12})", 12, 10.0, true, 1.0},
      {R"({"v": -3})", 4, 0.0, true, -1.0},
      {R"({"v": 1000})", 100, 10.0, true, 1.0},
      {R"({"v": 5.9})", 5, 5.9, true, 1.0},
      {R"({"v": true})", 4, 1.0, true, 1.0},
      {R"({"v": "on"})", 7, 0.5, true, 1.0},  // no number in "on"
      {R"({"v": "off"})", 7, 0.5, false, 1.0},
      {R"({"v": " 42abc"})", 42, 10.0, false, 1.0},  // bool keeps false on an unknown word
      {R"({"v": "nan"})", 7, 10.0, false, 1.0},      // NaN clamps to the upper bound; sign +1
      // The JSON reader already turns a text that is all number into that number.
      {R"({"v": "-0.5"})", 4, 0.0, true, -1.0},
      {R"({"v": null})", 7, 0.5, false, 1.0},
      {R"({"v": [1]})", 7, 0.5, false, 1.0},
      {R"({"w": 1})", 7, 0.5, false, 1.0},
  };
  for (const Case& c : cases) {
    const SwJsonObject o = objectOf(c.json);
    int i = 7;
    double d = 0.5, sign = 1.0;
    bool b = false;
    ConfigReader::assignInt(o, "v", i, 4, 100);
    ConfigReader::assignDouble(o, "v", d, 0.0, 10.0);
    ConfigReader::assignBool(o, "v", b);
    ConfigReader::assignSign(o, "v", sign);
    EXPECT_EQ(i, c.i) << c.json;
    EXPECT_DOUBLE_EQ(d, c.d) << c.json;
    EXPECT_EQ(b, c.b) << c.json;
    EXPECT_EQ(sign, c.sign) << c.json;
  }
}

TEST(ConfigReader, SettingsDefaultsModesAndSubsets) {
  StabSettings s;
  EXPECT_EQ(s.signTx, -1.0);
  EXPECT_EQ(s.signTy, -1.0);
  EXPECT_EQ(s.signRot, 1.0);
  readSettings(objectOf(R"({"motion": {"mode": "TRANSLATION"}, "output": {"sign_rot": -1},
      "preprocess": {"resize": {"scale_percent": 30}, "adaptive_resize": {"max_percent": 120}},
      "recenter": {"max_alpha": 2, "response_px": 0}, "algo": {"lk": {"win": {"w": 1}}},
      "debug": "not an object"})"),
               s);
  EXPECT_EQ(s.motionMode, 0);
  EXPECT_EQ(s.signRot, -1.0);
  EXPECT_EQ(s.signTx, -1.0);  // absent: unchanged
  EXPECT_EQ(s.scalePercent, 40.0);
  EXPECT_EQ(s.maxPercent, 100.0);
  EXPECT_EQ(s.recenterMaxAlpha, 0.95);
  EXPECT_EQ(s.recenterResponsePx, 1.0);
  EXPECT_EQ(s.lkWinWidth, 3);
  EXPECT_EQ(s.lkWinHeight, 21);
  // min_percent wins over scale_percent; modes from numbers; a fractional mode is ignored.
  readSettings(objectOf(R"({"preprocess": {"resize": {"scale_percent": 70},
      "adaptive_resize": {"min_percent": 55}}, "motion": {"mode": 1.0}})"),
               s);
  EXPECT_EQ(s.scalePercent, 55.0);
  EXPECT_EQ(s.motionMode, 1);
  readSettings(objectOf(R"({"motion": {"mode": 0.5}})"), s);
  EXPECT_EQ(s.motionMode, 1);
  // The schema is one JSON object naming the defaults the reader starts from.
  const SwJsonObject schema = objectOf(configSchema());
  EXPECT_NE(configSchema().find(R"("sign_tx": {"type": "number", "enum": [-1, 1], "default": -1})"),
            std::string::npos);
  EXPECT_TRUE(schema.contains("title"));
}

TEST(ProcessingSize, Table) {
  struct Case {
    int w, h;
    double pct;
    int pw, ph;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 40, 768, 432}, {1920, 1080, 80, 1536, 864}, {1920, 1080, 41, 786, 442},
      {15, 9, 40, 8, 8},          {0, 0, 40, 340, 200},        {-5, 100, 80, 340, 200},
      {1, 1, 100, 8, 8},
  };
  for (const Case& c : cases) {
    const Size2i s = processingSize(c.w, c.h, c.pct);
    EXPECT_EQ(s.width, c.pw) << c.w << "x" << c.h << "@" << c.pct;
    EXPECT_EQ(s.height, c.ph) << c.w << "x" << c.h << "@" << c.pct;
  }
}

// Pairs on a grid moved by a known rigid step about (cx, cy), 30 % of them replaced by outliers.
std::vector<Correspondence> pairsFor(double deg, double tx, double ty, double cx, double cy,
                                     unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> wild(-40.0, 40.0);
  std::normal_distribution<double> noise(0.0, 0.05);
  const double a = deg * kPi / 180.0;
  std::vector<Correspondence> pairs;
  int k = 0;
  for (int y = 10; y < 200; y += 12) {
    for (int x = 10; x < 300; x += 12, ++k) {
      const double u = x - cx, v = y - cy;
      double x1 = std::cos(a) * u - std::sin(a) * v + cx + tx + noise(rng);
      double y1 = std::sin(a) * u + std::cos(a) * v + cy + ty + noise(rng);
      if (k % 10 < 3) {
        x1 += wild(rng) + 8.0;
        y1 += wild(rng) - 8.0;
      }
      pairs.push_back({double(x), double(y), x1, y1});
    }
  }
  return pairs;
}

TEST(RigidEstimator, RecoversStepsUnderOutliers) {
  struct Case {
    double deg, tx, ty;
    bool translationOnly;
  };
  const std::vector<Case> cases = {
      {0.0, 3.0, -2.0, false},
      {2.0, 0.0, 0.0, false},
      {-1.5, 5.5, 4.25, false},
      {0.0, -7.0, 1.0, true},
  };
  for (const Case& c : cases) {
    const auto pairs = pairsFor(c.deg, c.tx, c.ty, 150.0, 100.0, 7);
    EstimatorParams p;
    p.translationOnly = c.translationOnly;
    const EstimatorResult r = estimateRigid(pairs, 150.0, 100.0, p);
    ASSERT_TRUE(r.modelFound) << c.deg;
    EXPECT_NEAR(r.step.tx, c.tx, 0.05) << c.deg;
    EXPECT_NEAR(r.step.ty, c.ty, 0.05) << c.deg;
    EXPECT_NEAR(std::atan2(r.step.sinA, r.step.cosA) * 180.0 / kPi, c.deg, 0.05);
    EXPECT_GT(r.inlierCount, static_cast<int>(pairs.size() * 0.65));
    // Same seed, same result.
    const EstimatorResult again = estimateRigid(pairs, 150.0, 100.0, p);
    EXPECT_EQ(again.step.tx, r.step.tx);
    EXPECT_EQ(again.inlierCount, r.inlierCount);
  }
  // Too few pairs for the minimum: no model.
  EstimatorParams p;
  p.minInliers = 1000;
  EXPECT_FALSE(estimateRigid(pairsFor(0, 1, 1, 150, 100, 3), 150, 100, p).modelFound);
}

TEST(CorrectionState, RecenterLeakDeadBandAndGuard) {
  StabSettings s;
  CorrectionState st;
  st.compose({1, 0, 45.0, 0.0}, false);
  st.recenter(s);
  EXPECT_NEAR(st.x(), 45.0 * 0.80555, 1e-3);  // u = 0.5: alpha = 0.55 * 0.5^1.5
  // Within start_px only the slow settling: a frame's jitter is taken out whole, and a residual
  // left on a still camera (the warp's black band) goes within seconds. It stayed for good.
  st.reset();
  st.compose({1, 0, 6.0, 0.0}, false);
  st.recenter(s);
  EXPECT_NEAR(st.x(), 6.0 * (1.0 - CorrectionState::kSettleAlpha), 1e-12);
  int frames = 1;
  for (; frames < 1000 && std::hypot(st.x(), st.y()) >= 0.5; ++frames) {
    st.compose({1, 0, 0.0, 0.0}, false);
    st.recenter(s);
  }
  EXPECT_LE(frames, 150) << "frames for a 6 px residual to fall below half a pixel";
  StabSettings never = s;
  never.recenterMaxAlpha = 0.0;
  st.reset();
  st.compose({1, 0, 6.0, 0.0}, false);
  st.recenter(never);
  EXPECT_EQ(st.x(), 6.0);  // max_alpha 0: the translation is never leaked
  const auto turn = [](double deg) {
    return RigidStep{std::cos(deg * kPi / 180), std::sin(deg * kPi / 180), 0, 0};
  };
  // Below 0.05 degrees the angle settles slowly too (it was kept for good, the picture's corners
  // turned into the black), and a settled correction ends at exactly none: the warp then leaves
  // the picture alone.
  st.reset();
  st.compose(turn(0.04), false);
  st.compose({1, 0, 3.0, 0.0}, false);
  st.recenter(s);
  EXPECT_NEAR(st.angleDeg(), 0.04 * (1.0 - CorrectionState::kSettleAlpha), 1e-12);
  for (frames = 1; frames < 1000 && (st.angleDeg() != 0.0 || st.x() != 0.0); ++frames) {
    st.compose({1, 0, 0.0, 0.0}, false);
    st.recenter(s);
  }
  EXPECT_LE(frames, 300) << "frames for 0.04 degrees and 3 px to settle to none";
  EXPECT_EQ(st.y(), 0.0);
  st.reset();
  st.compose(turn(1.0), false);
  st.recenter(s);
  EXPECT_NEAR(st.angleDeg(), 0.96, 1e-9);
  // Translation mode drops the turn.
  st.reset();
  st.compose({std::cos(10 * kPi / 180), std::sin(10 * kPi / 180), 3, 4}, true);
  EXPECT_EQ(st.angleDeg(), 0.0);
  EXPECT_EQ(st.x(), 3.0);
  // A non-finite step is thrown away by the guard.
  st.compose({1, 0, std::nan(""), 0}, false);
  EXPECT_TRUE(st.guard());
  EXPECT_EQ(st.x(), 0.0);
  EXPECT_FALSE(st.guard());
}

TEST(CorrectionState, OutputUndoesTheMotionUnderTheWarpConvention) {
  // Content moved (+24, -10) then turned 2 degrees clockwise about the centre: the model's step
  // is R(2deg)·(24, -10) with a positive (clockwise, y down) angle.
  const double a = 2.0 * kPi / 180.0;
  RigidStep step{std::cos(a), std::sin(a), std::cos(a) * 24 - std::sin(a) * -10,
                 std::sin(a) * 24 + std::cos(a) * -10};
  StabSettings s;
  CorrectionState st;
  st.compose(step, false);
  StabilizationResult r = st.output(s);
  EXPECT_NEAR(r.shiftX, 24.0, 1e-9);
  EXPECT_NEAR(r.shiftY, -10.0, 1e-9);
  EXPECT_NEAR(r.rotationDeg, 2.0, 1e-9);
  // Sign table.
  struct Case {
    double sx, sy, sr, ex, ey, er;
  };
  for (const Case& c : std::vector<Case>{
           {1, 1, -1, -24, 10, -2}, {1, -1, 1, -24, -10, 2}, {-1, -1, -1, 24, -10, -2}}) {
    s.signTx = c.sx;
    s.signTy = c.sy;
    s.signRot = c.sr;
    r = st.output(s);
    EXPECT_NEAR(r.shiftX, c.ex, 1e-9);
    EXPECT_NEAR(r.shiftY, c.ey, 1e-9);
    EXPECT_NEAR(r.rotationDeg, c.er, 1e-9);
  }
  // With recentering off a constant step accumulates without bound.
  StabSettings off;
  off.recenterEnabled = false;
  CorrectionState drift;
  for (int i = 0; i < 50; ++i) {
    drift.compose({1, 0, 2.0, 0}, false);
    drift.recenter(off);
  }
  EXPECT_NEAR(drift.output(off).shiftX, 100.0, 1e-9);
}

TEST(AdaptiveResize, SizesRangesAndSteps) {
  AdaptiveResizeController c;
  EXPECT_FALSE(c.setSourceSize(0, 0));
  EXPECT_EQ(c.currentSize(), (Size2i{340, 200}));
  EXPECT_TRUE(c.setSourceSize(1920, 1080));
  EXPECT_FALSE(c.setSourceSize(1920, 1080));
  EXPECT_EQ(c.currentSize(), (Size2i{768, 432}));
  struct Range {
    double lo, hi, step, elo, ehi, estep;
  };
  for (const Range& r : std::vector<Range>{{30, 120, 5, 40, 100, 5},
                                           {90, 50, 5, 50, 90, 5},
                                           {40, 80, 0, 40, 80, 0.1},
                                           {40, 80, 100, 40, 80, 40}}) {
    AdaptiveResizeConfig cfg;
    cfg.minPercent = r.lo;
    cfg.maxPercent = r.hi;
    cfg.downStepPercent = r.step;
    c.configure(cfg);
    EXPECT_EQ(c.config().minPercent, r.elo);
    EXPECT_EQ(c.config().maxPercent, r.ehi);
    EXPECT_EQ(c.config().downStepPercent, r.estep);
    EXPECT_EQ(c.currentPercent(), r.elo);
  }
  // Defaults: one bad frame jumps to 80 %, eight settling frames, 90 good frames per 5 % step.
  c.configure(AdaptiveResizeConfig{});
  AdaptiveResizeFrameQuality bad;
  bad.pointsOk = true;
  AdaptiveResizeFrameQuality good = bad;
  good.modelOk = true;
  good.validRatio = good.inlierRatio = 0.95;
  good.lkPressure = 0.5;
  AdaptiveResizeDecision d = c.observe(bad);
  EXPECT_TRUE(d.changed);
  EXPECT_EQ(d.reason, "upscale_fast_reseed");
  EXPECT_EQ(d.width, 1536);
  for (int k = 7; k >= 0; --k) {
    d = c.observe(good);
    EXPECT_EQ(d.reason, "settling");
    EXPECT_EQ(d.cooldown, k);
  }
  EXPECT_EQ(c.observe(bad).reason, "bad_hold");  // at the maximum
  for (int k = 0; k < 89; ++k) EXPECT_EQ(c.observe(good).reason, "good_hold");
  d = c.observe(good);
  EXPECT_EQ(d.reason, "downscale_stable_scene");
  EXPECT_EQ(d.scalePercent, 75.0);
  // Without points the frame is neutral, rejected or not.
  AdaptiveResizeFrameQuality none;
  none.rejected = true;
  for (int k = 0; k < 8; ++k) c.observe(none);
  EXPECT_EQ(c.observe(none).reason, "neutral");
  AdaptiveResizeConfig off;
  off.enabled = false;
  c.configure(off);
  EXPECT_EQ(c.observe(bad).reason, "disabled");
  EXPECT_EQ(c.currentPercent(), 40.0);
}

// A picture whose luma rows count up from `first`, so a view can be checked byte by byte.
std::shared_ptr<vision::VisionPicture> rampPicture(uint32_t width, uint32_t height, int first) {
  auto p = vision::VisionPicture::create(width, height);
  if (!p) return p;
  const int w = static_cast<int>(p->width()), h = static_cast<int>(p->height());
  std::vector<uint8_t> luma(static_cast<size_t>(w) * h), chroma(static_cast<size_t>(w) * h, 128);
  for (int i = 0; i < w * h; ++i) luma[static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
  if (!p->writeNv12(luma.data(), static_cast<uint64_t>(w), chroma.data(),
                    static_cast<uint64_t>(w))) {
    return nullptr;
  }
  return p;
}

TEST(BorrowedLumaFrame, ReadsThePicturesPlaneInPlace) {
  auto picture = rampPicture(64, 48, 7);
  ASSERT_TRUE(picture);
  const BorrowedLumaFrame frame(picture);
  ASSERT_TRUE(frame.valid);
  EXPECT_EQ(frame.picture, picture);
  EXPECT_EQ(frame.data, picture->lumaData());
  EXPECT_EQ(frame.luma.data, picture->lumaData());
  EXPECT_EQ(frame.pitch, picture->pitch());
  EXPECT_EQ(frame.luma.step, static_cast<size_t>(picture->pitch()));
  EXPECT_EQ(frame.width, 64);
  EXPECT_EQ(frame.height, 48);
  EXPECT_EQ(frame.luma.type(), CV_8UC1);
  EXPECT_EQ(frame.luma.at<uint8_t>(1, 2), static_cast<uint8_t>(7 + 64 + 2));
  // A later write to the picture shows through the view: it is the same memory.
  auto written = rampPicture(64, 48, 100);
  ASSERT_TRUE(written);
  std::vector<uint8_t> chroma(64 * 24, 128);
  ASSERT_TRUE(picture->writeNv12(written->lumaData(), written->pitch(), chroma.data(), 64));
  EXPECT_EQ(frame.luma.at<uint8_t>(1, 2), static_cast<uint8_t>(100 + 64 + 2));
}

TEST(BorrowedLumaFrame, ValidOnlyOverAUsablePlane) {
  struct Case {
    const char* name;
    bool makePicture;
    uint32_t width, height;
    int32_t expectWidth, expectHeight;
    bool valid;
  };
  const Case cases[] = {
      {"no picture", false, 0, 0, 0, 0, false},
      {"smallest picture", true, 2, 2, 2, 2, true},
      {"odd sizes round down", true, 3, 5, 2, 4, true},
      {"full frame", true, 1920, 1080, 1920, 1080, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto picture = c.makePicture ? rampPicture(c.width, c.height, 0) : nullptr;
    ASSERT_EQ(picture != nullptr, c.makePicture);
    const BorrowedLumaFrame frame(picture);
    EXPECT_EQ(frame.valid, c.valid);
    EXPECT_EQ(frame.width, c.expectWidth);
    EXPECT_EQ(frame.height, c.expectHeight);
    EXPECT_EQ(frame.data != nullptr, c.valid);
    EXPECT_EQ(frame.pitch != 0, c.valid);
    EXPECT_EQ(frame.picture != nullptr, c.valid);
  }
  const BorrowedLumaFrame empty;
  EXPECT_FALSE(empty.valid);
  EXPECT_TRUE(empty.luma.empty());
}

TEST(BorrowedLumaFrame, HoldsThePictureAndReleasesOnlyItsReference) {
  auto picture = rampPicture(32, 16, 3);
  ASSERT_TRUE(picture);
  const std::weak_ptr<vision::VisionPicture> watch = picture;
  {
    auto frame = std::make_unique<BorrowedLumaFrame>(picture);
    EXPECT_EQ(watch.use_count(), 2);
    // The caller lets go; the view alone keeps the picture and its pixels.
    picture.reset();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(frame->luma.at<uint8_t>(0, 5), 8);
    // Released while another holder remains: the picture stays whole.
    picture = watch.lock();
    frame.reset();
    EXPECT_EQ(watch.use_count(), 1);
    EXPECT_EQ(picture->lumaData()[5], 8);
    EXPECT_EQ(picture->lumaData()[picture->pitch() + 1], static_cast<uint8_t>(3 + 32 + 1));
  }
  // The last holder gone, the view left nothing behind.
  picture.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
