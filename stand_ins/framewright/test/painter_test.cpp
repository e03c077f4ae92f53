/*
 * Checks painting, mapping and whole-picture operations on NV12 pictures: a luma plane plus
 * interleaved chroma with half the rows at the same pitch. The painting tests build a Canvas,
 * which maps a grey picture through the render backend and hands the Painter a view to draw into.
 * Results are then read from the picture itself, as BGR for the golden images and colour probes or
 * as raw luma bytes. The remaining tests call the backend or the picture's own warp and insert
 * directly, and compare callbacks and bytes with worked-out values or with OpenCV's warp.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/Painter.hpp"
#include "vision/VisionPicture.hpp"

using vision::VisionPicture;

namespace {

// Members are destroyed in reverse order, so the painter and the guard, both obtained through the
// backend, go before it. Keep that order when adding a member.
struct Canvas {
  std::shared_ptr<VisionPicture> picture;
  std::unique_ptr<IRenderBackend> backend;
  std::unique_ptr<vision::RenderTarget> target;
  IRenderBackend::Guard guard;
  std::unique_ptr<Painter> painter;

  // Chroma 128 is neutral, so a canvas of grey 64 reads back as about 64 in blue, green and red.
  // The fills span pitch times rows, which takes in any padding at the row ends.
  Canvas(uint32_t w, uint32_t h, uint8_t grey) {
    picture = VisionPicture::create(w, h);
    std::fill(picture->lumaData(), picture->lumaData() + picture->pitch() * h, grey);
    std::fill(picture->chromaData(), picture->chromaData() + picture->pitch() * h / 2, 128);
    backend = vision::createDefaultRenderBackend();
    target = picture->makeRenderTarget();
    guard = backend->map(*target);
    painter = std::make_unique<Painter>(*backend);
  }
  MappedNV12& view() { return guard.mapped; }
};

// Compares with test/golden/<name>.png; FRAMEWRIGHT_UPDATE_GOLDEN=1 writes the file instead.
void expectMatchesGolden(const VisionPicture& picture, const std::string& name) {
  const std::string path = std::string(FRAMEWRIGHT_GOLDEN_DIR) + "/" + name + ".png";
  const cv::Mat actual = picture.getBGR();
  const char* update = std::getenv("FRAMEWRIGHT_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    // The ASSERT macros return from this helper alone; after a failure here the calling test
    // carries on.
    ASSERT_TRUE(cv::imwrite(path, actual)) << path;
    return;
  }
  const cv::Mat golden = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_FALSE(golden.empty()) << "missing golden " << path;
  // Sizes are compared first because absdiff throws on images of different size.
  ASSERT_EQ(golden.size(), actual.size());
  cv::Mat diff;
  cv::absdiff(golden, actual, diff);
  double maxDiff = 0;
  // minMaxLoc finds a maximum in single-channel data, so the three-channel difference is viewed as
  // one channel. The limit therefore applies to the worst single colour component: off by 2
  // passes, off by 3 fails.
  cv::minMaxLoc(diff.reshape(1), nullptr, &maxDiff);
  EXPECT_LE(maxDiff, 2.0) << name << " differs from its golden image";
}

// OpenCV indexes by row and then column, hence y before x, and the components come as blue, green,
// red. The whole picture is converted on each call, so this suits a few probes rather than a loop.
cv::Vec3b bgrAt(const VisionPicture& p, int x, int y) {
  return p.getBGR().at<cv::Vec3b>(y, x);
}

TEST(Painter, ShapesMatchGolden) {
  Canvas c(96, 64, 64);
  Painter& p = *c.painter;
  ASSERT_TRUE(c.view().drawable());
  p.setPenRGB(255, 0, 0);
  EXPECT_TRUE(p.drawBackgroundMapped(c.view(), 4, 4, 44, 28, 1.0f, 0.0f, 0.0f));
  p.setPenRGB(0, 0, 255);
  // Overlaps the red box in columns 24 to 44 and rows 14 to 28, so the golden image also covers
  // blending over earlier drawing.
  EXPECT_TRUE(p.drawBackgroundMapped(c.view(), 24, 14, 64, 38, 0.5f, 6.0f, 0.0f));
  p.setPenRGB(0, 255, 0);
  EXPECT_TRUE(p.drawRectangleMapped(c.view(), 50, 4, 92, 30, 2));
  p.setPenRGB(255, 255, 0);
  EXPECT_TRUE(p.drawLineMapped(c.view(), 4, 60, 40, 36, 3));
  p.setPenRGB(255, 200, 0);
  EXPECT_TRUE(p.drawCrosshairMapped(c.view(), 70, 36, 90, 56, 2, 0.6f, 0.6f));
  p.setPenRGB(0, 255, 255);
  EXPECT_TRUE(p.drawCornerBoxMapped(c.view(), 44, 40, 66, 62, 2, 0.3f, 0.3f, 3));
  expectMatchesGolden(*c.picture, "shapes");

  // Opaque fill is exactly the pen colour; half opacity lands half way.
  const cv::Vec3b red = bgrAt(*c.picture, 10, 10);
  // (10, 10) is inside the red box and left of the blue one, which starts at column 24.
  EXPECT_NEAR(red[2], 255, 2);
  EXPECT_NEAR(red[1], 0, 2);
  // (50, 34) is past the red box's edge at column 44 and below the green frame's at row 30, so
  // blue lies on bare canvas: blue becomes about 159 and red drops from 64 to 32.
  const cv::Vec3b mixed = bgrAt(*c.picture, 50, 34);  // blue at 0.5 over grey 64
  EXPECT_NEAR(mixed[0], (255 + 64) / 2, 4);
  EXPECT_NEAR(mixed[2], 32, 4);
  const cv::Vec3b untouched = bgrAt(*c.picture, 2, 40);
  EXPECT_NEAR(untouched[1], 64, 1);
}

TEST(Painter, TextMatchesGoldenAndMeasuresConsistently) {
  Canvas c(128, 64, 32);
  Painter& p = *c.painter;
  Painter::PreparedTextLayout layout;
  ASSERT_TRUE(p.prepareTextLayout("Gimbal 42\nIR", TextStyle{16, 0, 3}, &layout));
  EXPECT_GE(layout.left, 0);
  EXPECT_GT(layout.right, layout.left + 40);
  EXPECT_GT(layout.bottom - layout.top, 2 * 12) << "two lines";
  p.setPenRGB(0, 0, 0);
  // Layout bounds are relative to the point where the text is drawn. Adding that origin, (4, 4),
  // and a margin of 3 puts the backing box around the text.
  EXPECT_TRUE(p.drawBackgroundMapped(c.view(), 4 + layout.left - 3, 4 + layout.top - 3,
                                     4 + layout.right + 3, 4 + layout.bottom + 3, 0.6f, 4.0f,
                                     0.0f));
  p.setPenRGB(255, 255, 255);
  EXPECT_TRUE(p.drawPreparedTextMapped(c.view(), 4, 4, layout));
  p.setPenRGB(255, 64, 64);
  EXPECT_TRUE(p.drawTextMapped(c.view(), 70, 30, "ok", TextStyle{20, 1, 0}));
  expectMatchesGolden(*c.picture, "text");

  int32_t l = 0, t = 0, r = 0, b = 0;
  // The same text and style values as the prepared layout, but with an origin of (10, 20), so the
  // box should be the layout's bounds moved by that origin.
  ASSERT_TRUE(p.measureTextBBox("Gimbal 42\nIR", 10, 20, 16, 0, 3, l, t, r, b));
  EXPECT_EQ(l, 10 + layout.left);
  EXPECT_EQ(b, 20 + layout.bottom) << "the two text interfaces measure alike";
  int32_t l2 = 0, t2 = 0, r2 = 0, b2 = 0;
  ASSERT_TRUE(p.measureTextBBox("Gimbal 42\nIR", 10, 20, 32, 0, 3, l2, t2, r2, b2));
  EXPECT_GT(r2 - l2, r - l) << "bigger text, wider box";
  EXPECT_GT(b2 - t2, b - t);

  Painter::PreparedTextLayout none;
  // An empty string, a zero size and a null result are each refused with false.
  EXPECT_FALSE(p.prepareTextLayout("", TextStyle{16, 0, 0}, &none));
  EXPECT_FALSE(p.prepareTextLayout("x", TextStyle{0, 0, 0}, &none));
  EXPECT_FALSE(p.prepareTextLayout("x", TextStyle{16, 0, 0}, nullptr));
  ASSERT_TRUE(p.prepareTextLayout("   ", TextStyle{16, 0, 0}, &none)) << "blank text lays out";
  EXPECT_TRUE(p.drawPreparedTextMapped(c.view(), 0, 0, none));
  // The byte 0xff cannot occur in valid UTF-8; text containing it must still lay out.
  ASSERT_TRUE(p.prepareTextLayout("bad \xff byte", TextStyle{16, 0, 0}, &none));
}

TEST(Painter, BatchTextAndPenRoundTrip) {
  Canvas c(64, 32, 0);
  Painter& p = *c.painter;
  p.setPenRGB(1, 2, 3);
  p.setPenThickness(0);
  // Taken before the pen turns white, so restoring it later must bring back red 1.
  const Painter::Pen kept = p.getPen();
  EXPECT_EQ(kept.thickness, 1) << "thickness is at least one";
  std::vector<Painter::PreparedTextDraw> items(2);
  ASSERT_TRUE(p.prepareTextLayout("a", TextStyle{12, 0, 0}, &items[0].layout));
  ASSERT_TRUE(p.prepareTextLayout("b", TextStyle{12, 0, 0}, &items[1].layout));
  items[1].x = 30;
  p.setPenRGB(255, 255, 255);
  EXPECT_TRUE(p.drawPreparedTextBatchMapped(c.view(), items));
  p.setPen(kept);
  EXPECT_EQ(p.getPen().r, 1);
  // White text on a black canvas: luma above 128 counts as ink, which shows that the batch drew
  // something without fixing the glyph shapes.
  int inked = 0;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 64; ++x)
      inked += c.picture->lumaData()[y * c.picture->pitch() + x] > 128;
  EXPECT_GT(inked, 10);
}

TEST(Painter, ClipsEverythingOutsideAndRefusesUnmappedViews) {
  Canvas c(32, 32, 10);
  Painter& p = *c.painter;
  p.setPenRGB(255, 255, 255);
  // Shapes that reach past the 32 by 32 picture are clipped and still report success.
  EXPECT_TRUE(p.drawBackgroundMapped(c.view(), -100, -100, 1000, 5, 1.0f, 0, 0));
  EXPECT_TRUE(p.drawRectangleMapped(c.view(), -10, -10, 100, 100, 50));
  EXPECT_TRUE(p.drawLineMapped(c.view(), -1000, -1000, 1000, 1000, 4));
  EXPECT_TRUE(p.drawTextMapped(c.view(), 30, 30, "clipped text", TextStyle{24, 0, 0}));
  // Thickness, arm fractions and the last argument are all far out of proportion to the box, and
  // the call must still succeed.
  EXPECT_TRUE(p.drawCornerBoxMapped(c.view(), -5, -5, 40, 40, 100, 9.0f, -1.0f, 1000));
  MappedNV12 unmapped;
  EXPECT_FALSE(p.drawBackgroundMapped(unmapped, 0, 0, 4, 4, 1, 0, 0));
  EXPECT_FALSE(p.drawTextMapped(unmapped, 0, 0, "x", TextStyle{}));
}

TEST(RenderBackend, GuardHoldsThePictureAndReleasesOnReset) {
  auto backend = vision::createDefaultRenderBackend();
  ASSERT_TRUE(backend);
  auto picture = VisionPicture::create(16, 16);
  // A weak pointer observes the picture's lifetime without prolonging it.
  std::weak_ptr<VisionPicture> weak = picture;
  auto target = picture->makeRenderTarget();
  ASSERT_TRUE(target);
  IRenderBackend::Guard guard = backend->map(*target);
  ASSERT_TRUE(guard.valid());
  EXPECT_EQ(guard.mapped.yPitch, static_cast<int32_t>(picture->pitch()));
  EXPECT_EQ(guard.mapped.stream, nullptr);
  picture.reset();
  target.reset();
  EXPECT_FALSE(weak.expired()) << "the mapping keeps the picture";
  IRenderBackend::Guard moved = std::move(guard);
  EXPECT_FALSE(guard.valid());
  // The moved guard is still in scope at the check below, so it is unmap that must drop the last
  // reference, not the guard's destructor.
  backend->unmap(moved);
  EXPECT_TRUE(weak.expired());
}

TEST(PictureOps, TransformShiftsInPlaceAndFillsUncoveredBlack) {
  auto pic = VisionPicture::create(32, 16);
  std::fill(pic->lumaData(), pic->lumaData() + pic->pitch() * 16, 100);
  pic->lumaData()[8 * pic->pitch() + 10] = 250;
  bool called = false;
  // The flag stores the reported result, so the check after it needs a callback that has already
  // run and reported success.
  pic->transformPicture(4.0, 0.0, 0.0, false, [&](bool ok) { called = ok; });
  EXPECT_TRUE(called);
  EXPECT_EQ(pic->lumaData()[8 * pic->pitch() + 14], 250) << "moved right by 4";
  EXPECT_EQ(pic->lumaData()[8 * pic->pitch() + 1], 0) << "uncovered area is black";
  pic->transformPicture(0, 0, 0, false, {});  // empty callback is fine
}

// The warp's own vector path must give OpenCV's bilinear warp to the bit, on both planes,
// for the turns and shifts a stabiliser asks for and for far larger ones, at the borders
// (constant fill and kept content) and on widths that leave a tail after the vector runs.
TEST(PictureOps, TransformMatchesOpenCvWarpOnEveryPixel) {
  struct Case {
    double dx, dy, rotation;
  };
  const Case cases[] = {
      {0, 0, 0},         {4, 0, 0},          {-3, 7, 0},        {0.5, 0, 0},       {0.3, -2.7, 0},
      {-11.03, 5.97, 0}, {0, 0, 0.05},       {1.25, -0.4, 0.5}, {-6.6, 3.1, -1.0}, {2, 2, 7.5},
      {0, 0, 45},        {10.5, -4.25, -90}, {0, 0, 180},       {150, -70, 0.2},   {-1e-7, 0, 0},
      {0, 0, 1e-9},      {3.3, -1.7, 6.5},   {-0.8, 0.6, -4.0},
  };
  const cv::Size sizes[] = {{1280, 720}, {202, 66}, {18, 4}};
  cv::RNG rng(7);
  for (const cv::Size& size : sizes) {
    const int w = size.width, h = size.height;
    cv::Mat lumaIn(h, w, CV_8UC1), chromaIn(h / 2, w / 2, CV_8UC2);
    rng.fill(lumaIn, cv::RNG::UNIFORM, 0, 256);
    rng.fill(chromaIn, cv::RNG::UNIFORM, 0, 256);
    for (const Case& c : cases) {
      for (const bool keep : {false, true}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h << " dx=" << c.dx << " dy=" << c.dy
                                          << " rotation=" << c.rotation << " keep=" << keep);
        auto pic = VisionPicture::create(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
        // These matrices wrap the picture's own planes without copying, so after the transform
        // they show its result.
        cv::Mat luma(h, w, CV_8UC1, pic->lumaData(), pic->pitch());
        cv::Mat chroma(h / 2, w / 2, CV_8UC2, pic->chromaData(), pic->pitch());
        lumaIn.copyTo(luma);
        chromaIn.copyTo(chroma);
        cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(w / 2.0f, h / 2.0f), c.rotation, 1.0);
        m.at<double>(0, 2) += c.dx;
        m.at<double>(1, 2) += c.dy;
        // Chroma has half the resolution, so the shift is halved while the rotation part stays the
        // same: a dx of 4 moves luma by 4 columns and chroma by 2 pairs.
        cv::Mat mc = m.clone();
        mc.at<double>(0, 2) /= 2.0;
        mc.at<double>(1, 2) /= 2.0;
        const int border = keep ? cv::BORDER_TRANSPARENT : cv::BORDER_CONSTANT;
        // BORDER_TRANSPARENT leaves uncovered destination pixels alone, so the expected planes
        // start as copies of the input to stand for kept content.
        cv::Mat lumaWant = lumaIn.clone(), chromaWant = chromaIn.clone();
        cv::warpAffine(lumaIn, lumaWant, m, size, cv::INTER_LINEAR, border, cv::Scalar(0));
        cv::warpAffine(chromaIn, chromaWant, mc, chromaIn.size(), cv::INTER_LINEAR, border,
                       cv::Scalar(128, 128));
        bool ok = false;
        pic->transformPicture(c.dx, c.dy, c.rotation, keep, [&](bool done) { ok = done; });
        ASSERT_TRUE(ok);
        // The infinity norm is the largest single difference, so zero means that every byte
        // agrees.
        EXPECT_EQ(cv::norm(luma, lumaWant, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(chroma, chromaWant, cv::NORM_INF), 0.0);
      }
    }
  }
}

TEST(PictureOps, InsertScalesBlendsAndKeysOutPixels) {
  auto master = VisionPicture::create(64, 32);
  std::fill(master->lumaData(), master->lumaData() + master->pitch() * 32, 20);
  std::fill(master->chromaData(), master->chromaData() + master->pitch() * 16, 128);
  // Slave: left half white, right half pure green (the key colour).
  auto slave = VisionPicture::create(16, 8);
  const auto green = std::array<uint8_t, 3>{150, 44, 21};
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 16; ++x)
      slave->lumaData()[y * slave->pitch() + x] = x < 8 ? 255 : green[0];
  // Each chroma pair serves two columns and two rows, hence 4 rows and steps of 2.
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 16; x += 2) {
      slave->chromaData()[y * slave->pitch() + x] = x < 8 ? 128 : green[1];
      slave->chromaData()[y * slave->pitch() + x + 1] = x < 8 ? 128 : green[2];
    }
  VisionPicture::InsertPictureOptions options;
  options.opacity = 1.0f;
  options.pixelKillRules.push_back({0, 255, 0, 10, 10, 10});
  master->insertPicture(slave, 8, 8, 32, 16, options, {});
  // The box doubles the slave: white lands in columns 8 to 23 and green in 24 to 39. Row 12 is
  // within its rows 8 to 23.
  const uint8_t* row = master->lumaData() + 12 * master->pitch();
  EXPECT_EQ(row[10], 255) << "white half scaled into the left of the box";
  EXPECT_EQ(row[36], 20) << "keyed pixels leave the master untouched";
  EXPECT_EQ(row[50], 20) << "outside the box";

  options.pixelKillRules.clear();
  options.opacity = 0.5f;
  // Columns 56 to 87 are asked for and the master ends at 63. The probe at column 58, row 4 lies
  // above the first inset, so it blends white with the original 20.
  master->insertPicture(slave, 56, 0, 32, 16, options, {});  // partly outside
  EXPECT_NEAR(master->lumaData()[4 * master->pitch() + 58], (255 + 20) / 2, 2);

  // Targets far larger than the picture are sampled only where they land on it: a 2^31-wide
  // inset covering the master works, one lying wholly beyond the 32-bit edge draws nothing, and
  // an extreme crop is refused; no sum wraps.
  options.opacity = 1.0f;
  bool result = false;
  master->insertPicture(slave, -2000000000, -2000000000, 2147483646, 2147483646, options,
                        [&](bool ok) { result = ok; });
  EXPECT_TRUE(result);
  // Master pixel 4 is scaled pixel 2000000004 of 2147483646: slave column 14.9, the green half.
  EXPECT_EQ(master->lumaData()[4 * master->pitch() + 4], 150);
  // The result is still true from the inset before, so false here has to come from this call's own
  // callback.
  master->insertPicture(slave, 2147483640, 0, 2147483646, 16, options,
                        [&](bool ok) { result = ok; });
  EXPECT_FALSE(result);
  // Offset plus width is 4294967200, beyond a signed 32-bit integer.
  options.cropX = 2147483600;
  options.cropW = 2147483600;
  master->insertPicture(slave, 0, 0, 16, 16, options, [&](bool ok) { result = ok; });
  EXPECT_FALSE(result);
}

}  // namespace
