// The overlay planner's numbers and the background detector on imaging-layer pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "FusionScenes.hpp"
#include "fusion_algo/AutoPixelKillDetector.hpp"
#include "fusion_algo/FusionOverlayPlanner.hpp"

namespace {

using fusion_algo::AutoPixelKillDetector;
using fusion_algo::FusionOverlayPlanner;
using Meta = vision::VisionPicture::BaseMetadata;
using Planner = FusionOverlayPlanner;

// A picture of the given size with the given fields of view (absent when negative).
std::shared_ptr<vision::VisionPicture> camera(uint32_t w, uint32_t h, double hfov,
                                              double vfov = -1) {
  auto p = vision::VisionPicture::create(w, h);
  Meta m;
  // The test is >= 0 so that a zero is stored, not dropped: HiddenHints relies on a stored 0 for
  // the horizontal field and, further down, for the vertical one.
  if (hfov >= 0) m.setDouble(Meta::Keys::kHfovDeg, hfov);
  if (vfov >= 0) m.setDouble(Meta::Keys::kVfovDeg, vfov);
  p->setBaseMetadata(m);
  return p;
}

// A field of view becomes a size through the tangent of its half angle. For main 60 and slave 20
// degrees, w = tan(10) / tan(30) = 0.3054. The vertical half tangents are the horizontal ones
// times height over width, so h = (0.17633 x 512/640) / (0.57735 x 1080/1920) = 0.4344.
TEST(Planner, FieldOfViewNumbers) {
  struct Case {
    const char* name;
    std::shared_ptr<vision::VisionPicture> main, slave;
    const char* mode;
    // The scale is the geometric mean of the width and height ratios: sqrt(0.30541 x 0.43436) =
    // 0.36422 in the first case. The position centres the inset, so x = (1 - 0.30541) / 2 =
    // 0.34730.
    double scale, x, y, w, h;
    bool cropOn;
    // In context mode the slave fills the frame and the crop does the matching: 90 over 30 degrees
    // gives 1 / 3.73205 = 0.26795 of the slave, starting at (1 - 0.26795) / 2 = 0.36603. With the
    // projection limited to 8 this becomes 1 / 8 = 0.125 from 0.4375, while the reported scale
    // stays unlimited. A disabled crop still holds the whole picture, 0, 0, 1, 1.
    double cx, cy, cw, ch;
  };
  const Case cases[] = {
      {"narrow slave: detail, the slave's own aspect", camera(1920, 1080, 60), camera(640, 512, 20),
       "detail", 0.36421945, 0.34729636, 0.28282148, 0.30540729, 0.43435703, false, 0, 0, 1, 1},
      {"same numbers at other sizes of the same aspects", camera(320, 180, 60),
       camera(160, 128, 20), "detail", 0.36421945, 0.34729636, 0.28282148, 0.30540729, 0.43435703,
       false, 0, 0, 1, 1},
      {"wide slave: context, cropped to the main field", camera(1920, 1080, 30),
       camera(1920, 1080, 90), "context", 3.73205081, 0, 0, 1, 1, true, 0.36602540, 0.36602540,
       0.26794919, 0.26794919},
      {"very wide slave: projection clamped to 8", camera(1920, 1080, 1), camera(1920, 1080, 170),
       "context", std::tan(85 * M_PI / 180) / std::tan(0.5 * M_PI / 180), 0, 0, 1, 1, true, 0.4375,
       0.4375, 0.125, 0.125},
      {"equal fields: context, whole picture, no crop", camera(1280, 720, 40),
       camera(1280, 720, 40), "context", 1.0, 0, 0, 1, 1, false, 0, 0, 1, 1},
      {"explicit vertical fields", camera(1000, 1000, 60, 30), camera(1000, 1000, 30, 15), "detail",
       std::sqrt(std::tan(15 * M_PI / 180) * std::tan(7.5 * M_PI / 180) /
                 (std::tan(30 * M_PI / 180) * std::tan(15 * M_PI / 180))),
       (1 - std::tan(15 * M_PI / 180) / std::tan(30 * M_PI / 180)) / 2,
       (1 - std::tan(7.5 * M_PI / 180) / std::tan(15 * M_PI / 180)) / 2,
       std::tan(15 * M_PI / 180) / std::tan(30 * M_PI / 180),
       std::tan(7.5 * M_PI / 180) / std::tan(15 * M_PI / 180), false, 0, 0, 1, 1},
  };
  const Planner planner;
  for (const Case& c : cases) {
    // The list order carries the roles: main first, slave second. Default options add no offset
    // and give the 0.92 opacity checked below.
    const Planner::Plan plan = planner.plan({c.main, c.slave}, Planner::Options{});
    const Planner::Hint& h = plan.hint;
    EXPECT_EQ(h.mode, c.mode) << c.name;
    EXPECT_EQ(h.reason, "ok") << c.name;
    // The tolerance fits the table, whose literals are rounded to eight decimals.
    EXPECT_NEAR(h.linearFovScale, c.scale, 1e-7) << c.name;
    EXPECT_NEAR(h.x, c.x, 1e-7) << c.name;
    EXPECT_NEAR(h.y, c.y, 1e-7) << c.name;
    EXPECT_NEAR(h.w, c.w, 1e-7) << c.name;
    EXPECT_NEAR(h.h, c.h, 1e-7) << c.name;
    EXPECT_DOUBLE_EQ(h.opacity, 0.92) << c.name;
    EXPECT_EQ(h.crop.enabled, c.cropOn) << c.name;
    EXPECT_NEAR(h.crop.x, c.cx, 1e-7) << c.name;
    EXPECT_NEAR(h.crop.y, c.cy, 1e-7) << c.name;
    EXPECT_NEAR(h.crop.w, c.cw, 1e-7) << c.name;
    EXPECT_NEAR(h.crop.h, c.ch, 1e-7) << c.name;
    // The hint reports the main camera's horizontal field, not the slave's.
    EXPECT_DOUBLE_EQ(h.hfovDeg, plan.main.fov.hfovDeg) << c.name;
  }
  // The derived vertical fields of the first case; the inset is 586 x 469 pixels.
  const Planner::Plan plan =
      planner.plan({camera(1920, 1080, 60), camera(640, 512, 20)}, Planner::Options{});
  // Derived as 2 x atan(tan(30) x 1080/1920) = 35.98 degrees for the main picture and 2 x
  // atan(tan(10) x 512/640) = 16.06 for the slave.
  EXPECT_NEAR(plan.main.fov.vfovDeg, 35.98339777, 1e-7);
  EXPECT_NEAR(plan.slave.fov.vfovDeg, 16.05851351, 1e-7);
  // 0.30541 x 1920 = 586.4 and 0.43436 x 1080 = 469.1. In pixels the inset is 1.25 wide to 1 high,
  // the slave's own 640 to 512, although w and h differ from that ratio as fractions of a 16:9
  // frame.
  EXPECT_EQ(std::lround(plan.hint.w * 1920), 586);
  EXPECT_EQ(std::lround(plan.hint.h * 1080), 469);
}

TEST(Planner, HiddenHints) {
  // The value parameter is auto so that its type reaches the metadata unchanged: an int32_t is
  // stored as an integer, which the planner does not accept as a field of view.
  auto withMeta = [](uint32_t w, uint32_t h, const std::string& key, auto value) {
    auto p = camera(w, h, -1);
    Meta m;
    m.setDouble(Meta::Keys::kHfovDeg, 40);
    // Written after the default 40 degrees on purpose: the horizontal key replaces that default,
    // while the vertical key leaves a valid horizontal field beside it.
    m[key] = value;
    p->setBaseMetadata(m);
    return p;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    AlgoPictureList pictures;
    const char* reason;
  };
  const Case cases[] = {
      {"no picture", {}, "missing_slave_picture"},
      {"only the main picture", {camera(640, 480, 40)}, "missing_slave_picture"},
      {"empty slave pointer", {camera(640, 480, 40), nullptr}, "missing_slave_picture"},
      {"empty main pointer", {nullptr, camera(640, 480, 40)}, "missing_slave_picture"},
      {"slave without metadata",
       {camera(640, 480, 40), vision::VisionPicture::create(64, 48)},
       "missing_fov_metadata"},
      {"main without a field of view",
       {camera(640, 480, -1), camera(640, 480, 40)},
       "missing_fov_metadata"},
      {"integer horizontal field",
       {withMeta(640, 480, Meta::Keys::kHfovDeg, int32_t{40}), camera(640, 480, 40)},
       "missing_fov_metadata"},
      {"zero horizontal field",
       {camera(640, 480, 0), camera(640, 480, 40)},
       "missing_fov_metadata"},
      {"NaN horizontal field",
       {camera(640, 480, nan), camera(640, 480, 40)},
       "missing_fov_metadata"},
      {"horizontal field beyond 180",
       {camera(640, 480, 200), camera(640, 480, 40)},
       "missing_fov_metadata"},
  };
  const Planner planner;
  for (const Case& c : cases) {
    // Each option here differs from its default, so the zero opacity and zero offset below show
    // that a hidden hint ignores opacity, fixed offset and calibration alike.
    const Planner::Hint h =
        planner.plan(c.pictures, Planner::Options{0.5, 0.2, 0.1, {{30, 0.1, 0.1}}}).hint;
    EXPECT_EQ(h.mode, "hidden") << c.name;
    EXPECT_EQ(h.reason, c.reason) << c.name;
    EXPECT_EQ(h.x, 0.0) << c.name;
    EXPECT_EQ(h.y, 0.0) << c.name;
    EXPECT_EQ(h.w, 1.0) << c.name;
    EXPECT_EQ(h.h, 1.0) << c.name;
    EXPECT_EQ(h.opacity, 0.0) << c.name;
    EXPECT_EQ(h.linearFovScale, 1.0) << c.name;
    EXPECT_EQ(h.offsetX, 0.0) << c.name;
    EXPECT_FALSE(h.crop.enabled) << c.name;
    EXPECT_EQ(h.crop.w, 1.0) << c.name;
  }
  // A vertical field stored as an integer or as 0 is derived from the horizontal one instead.
  for (auto slave :
       {withMeta(640, 480, Meta::Keys::kVfovDeg, int32_t{10}), camera(640, 480, 40, 0)}) {
    // Both slaves keep a valid 40 degree horizontal field, so a bad vertical one does not hide the
    // hint. The derived value is 2 x atan(tan(20) x 480/640), about 30.5 degrees.
    const Planner::Plan plan = planner.plan({camera(640, 480, 40), slave}, Planner::Options{});
    EXPECT_EQ(plan.hint.reason, "ok");
    EXPECT_NEAR(plan.slave.fov.vfovDeg,
                2 * std::atan(std::tan(20 * M_PI / 180) * 0.75) * 180 / M_PI, 1e-9);
  }
}

TEST(Planner, OffsetsAndCalibration) {
  // Between the points dx falls by 0.04 and dy rises by 0.01 over 30 degrees. At 25, halfway, that
  // gives (0, 0.005). At 50, 40 degrees past the first point, dx = 0.02 - 0.04 x 40/30 = -0.0333.
  // At 5 the same line runs backwards to dx = 0.0267.
  const std::vector<Planner::CalibrationPoint> table = {{10, 0.02, 0}, {40, -0.02, 0.01}};
  struct Case {
    double hfov;
    double dx, dy;
  };
  const Case cases[] = {
      {25, 0, 0.005},  // inside the table
      {10, 0.02, 0},   // on a point
      {40, -0.02, 0.01},
      {50, -0.0333333333, 0.0133333333},  // end segment extended
      {5, 0.0266666667, -0.0016666667},
      {0, 0, 0},  // no usable field of view
      {-3, 0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0},
  };
  for (const Case& c : cases) {
    const auto [dx, dy] = Planner::interpolateCalibrationOffset_(table, c.hfov);
    EXPECT_NEAR(dx, c.dx, 1e-9) << c.hfov;
    EXPECT_NEAR(dy, c.dy, 1e-9) << c.hfov;
  }
  // One point has no slope, so its offset applies unchanged at each field of view; an empty table
  // gives no offset.
  for (double f : {1.0, 25.0, 170.0}) {
    const auto [dx, dy] = Planner::interpolateCalibrationOffset_({{30, 0.1, -0.2}}, f);
    EXPECT_EQ(dx, 0.1);
    EXPECT_EQ(dy, -0.2);
  }
  EXPECT_EQ(Planner::interpolateCalibrationOffset_({}, 30).first, 0.0);

  // In a plan: fixed offset plus calibration at the main field, added to the centred position
  // and not clamped.
  const Planner planner;
  Planner::Options options{0.7, 0.25, -0.3, table};
  const Planner::Hint h =
      planner.plan({camera(1000, 1000, 25), camera(1000, 1000, 5)}, options).hint;
  // Both pictures are square, so the vertical ratio equals the horizontal one and w, about 0.197,
  // serves x and y. The calibration at 25 degrees is (0, 0.005), hence 0.25 and -0.3 + 0.005 =
  // -0.295.
  const double w = std::tan(2.5 * M_PI / 180) / std::tan(12.5 * M_PI / 180);
  EXPECT_NEAR(h.offsetX, 0.25, 1e-9);
  EXPECT_NEAR(h.offsetY, -0.3 + 0.005, 1e-9);
  EXPECT_NEAR(h.x, (1 - w) / 2 + 0.25, 1e-9);
  EXPECT_NEAR(h.y, (1 - w) / 2 - 0.295, 1e-9);
  EXPECT_EQ(h.opacity, 0.7);
  EXPECT_EQ(h.hfovDeg, 25);
}

TEST(Planner, CropLimits) {
  // The size has to be limited before the position, because the largest x depends on the width:
  // 0.001 is first raised to 0.01, then 1.5 is lowered to 1 - 0.01 = 0.99.
  Planner::CropRect crop{true, 1.5, -0.2, 0.001, 2.0};
  Planner::clampCrop_(crop);
  EXPECT_TRUE(crop.enabled);
  EXPECT_DOUBLE_EQ(crop.w, 0.01);
  EXPECT_DOUBLE_EQ(crop.h, 1.0);
  EXPECT_DOUBLE_EQ(crop.x, 0.99);  // at most 1 - w
  EXPECT_DOUBLE_EQ(crop.y, 0.0);
  // The axes are fitted separately. A projected width of 2 shows the middle half, 0.25 to 0.75,
  // while a height of 0.5 already fits and stays whole.
  const Planner::CropRect fit = Planner::computeFitCropForProjectedSize_(2.0, 0.5);
  EXPECT_TRUE(fit.enabled);
  EXPECT_DOUBLE_EQ(fit.x, 0.25);
  EXPECT_DOUBLE_EQ(fit.w, 0.5);
  EXPECT_DOUBLE_EQ(fit.y, 0.0);
  EXPECT_DOUBLE_EQ(fit.h, 1.0);
}

TEST(Detector, GreenBorderGivesAGreenRule) {
  const AutoPixelKillDetector detector;
  struct Case {
    int w, h;
    // 640 x 480 shrinks by 4 and 1920 x 1080 by 12 on both axes. 1920 x 200 shrinks by 12 across
    // but by 200 / 48, about 4.17, down, so border and content blend in some rows.
    bool wholeFactor;  // reduced by whole factors: no edge pixel mixes background and content
  };
  // Analysed at 160 x 120, 160 x 90, 160 x 48 (raised from 17 rows) and as it is.
  const Case cases[] = {{640, 480, true}, {1920, 1080, true}, {1920, 200, false}, {160, 48, true}};
  for (const Case& c : cases) {
    // Reseeding OpenCV's generator for each case keeps its random draws independent of the cases
    // that ran before it.
    cv::setRNGSeed(12345);
    auto slave = fusion_test::greenBorderPicture(c.w, c.h, 77);
    const AutoPixelKillDetector::Result r = detector.detect(slave, {true, 0.1});
    ASSERT_TRUE(r.found) << c.w << "x" << c.h;
    // Must be fatal, since the first rule is read just below.
    ASSERT_FALSE(r.rules.empty());
    EXPECT_LE(r.rules.size(), 4u);
    EXPECT_EQ(r.timestamp, 77u);
    const AutoPixelKillDetector::Rule& best = r.rules[0];
    const int near = c.wholeFactor ? 3 : 12;  // otherwise a few mixed edge pixels join the cluster
    // The rule names its channels, whereas kGreen is indexed in blue, green, red order, so red is
    // element 2 and blue element 0.
    EXPECT_NEAR(best.r, fusion_test::kGreen[2], near) << c.w << "x" << c.h;
    EXPECT_NEAR(best.g, fusion_test::kGreen[1], near) << c.w << "x" << c.h;
    EXPECT_NEAR(best.b, fusion_test::kGreen[0], near) << c.w << "x" << c.h;
    // A uniform cluster: the smallest tolerances.
    if (c.wholeFactor) {
      EXPECT_EQ(best.tolY, 8) << c.w << "x" << c.h;
      EXPECT_EQ(best.tolU, 6) << c.w << "x" << c.h;
      EXPECT_EQ(best.tolV, 6) << c.w << "x" << c.h;
    }
    EXPECT_GT(best.coverage, 0.2);
    EXPECT_LT(best.coverage, 0.75);
    // Later rules may have other colours, which are not checked here, but the tolerance limits
    // apply to them as well as to the first.
    for (const auto& rule : r.rules) {
      EXPECT_GE(rule.tolY, 8);
      EXPECT_LE(rule.tolY, 64);
      EXPECT_GE(rule.tolU, 6);
      EXPECT_LE(rule.tolV, 48);
    }
  }
}

TEST(Detector, NothingWithoutAPictureOrWhenDisabled) {
  const AutoPixelKillDetector detector;
  auto slave = fusion_test::greenBorderPicture(320, 240, 5);
  const auto off = detector.detect(slave, {false, 0.1});
  EXPECT_FALSE(off.found);
  EXPECT_TRUE(off.rules.empty());
  // The picture carries timestamp 5, so the 0 shows that a disabled detection returns an untouched
  // result, not an empty one stamped with its picture.
  EXPECT_EQ(off.timestamp, 0u);
  const auto none = detector.detect(nullptr, {true, 0.1});
  EXPECT_FALSE(none.found);
  // Out-of-range and non-finite ratios are limited, not refused.
  for (double ratio : {0.0, 0.5, std::numeric_limits<double>::quiet_NaN()}) {
    cv::setRNGSeed(1);
    EXPECT_TRUE(detector.detect(slave, {true, ratio}).found) << ratio;
  }
}

}  // namespace
