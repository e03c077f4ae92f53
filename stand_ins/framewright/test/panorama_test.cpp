#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "vision/PanoramaRenderer.hpp"

using vision::PanoramaRenderer;
using vision::PanoramaView;
using vision::VisionPicture;

namespace {

// A 360-degree panorama of 256 columns whose luma is the column, plain grey in chroma.
std::shared_ptr<VisionPicture> columnPanorama(uint32_t w, uint32_t h) {
  auto pic = VisionPicture::create(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) pic->lumaData()[y * pic->pitch() + x] = uint8_t(x);
  std::fill(pic->chromaData(), pic->chromaData() + pic->pitch() * h / 2, 128);
  return pic;
}

uint8_t centreLuma(const VisionPicture& p) {
  return p.lumaData()[(p.height() / 2) * p.pitch() + p.width() / 2];
}

TEST(PanoramaRenderer, LooksWherePanPointsAndKeepsTheRequestedSize) {
  PanoramaRenderer renderer;
  std::string error;
  PanoramaView view;
  view.hfovDeg = 30.0;
  EXPECT_FALSE(renderer.render(64, 48, view, error)) << "nothing loaded";
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(renderer.load("/x.png", nullptr, error));
  ASSERT_TRUE(renderer.load("/pano.png", columnPanorama(256, 64), error));
  EXPECT_TRUE(renderer.isLoadedSource("/pano.png"));
  EXPECT_FALSE(renderer.isLoadedSource("/other.png"));

  auto ahead = renderer.render(64, 48, view, error);
  ASSERT_TRUE(ahead) << error;
  EXPECT_EQ(ahead->width(), 64u);
  EXPECT_EQ(ahead->height(), 48u);
  EXPECT_NEAR(centreLuma(*ahead), 128, 2) << "pan 0 looks at the panorama's middle";

  view.panRad = 3.14159265358979323846 / 2;  // a quarter turn right
  auto right = renderer.render(64, 48, view, error);
  ASSERT_TRUE(right);
  EXPECT_NEAR(centreLuma(*right), 192, 2);
  view.panRad = -3.14159265358979323846 * 120 / 128;  // beyond the left edge: wraps round
  auto wrapped = renderer.render(64, 48, view, error);
  ASSERT_TRUE(wrapped);
  EXPECT_NEAR(centreLuma(*wrapped), 8, 2);

  view.hfovDeg = 0.0;
  EXPECT_FALSE(renderer.render(64, 48, view, error));
  view.hfovDeg = 30.0;
  EXPECT_FALSE(renderer.render(63, 48, view, error)) << "odd size";

  view.infrared = 1;
  view.irPaletteMode = 1;
  view.irNoise = 2.0f;
  view.frameIndex = 7;
  view.panRad = 0;
  auto ir = renderer.render(64, 48, view, error);
  ASSERT_TRUE(ir);
  EXPECT_NEAR(centreLuma(*ir), 255 - 128, 12) << "black-hot inverts";
  auto again = renderer.render(64, 48, view, error);
  EXPECT_EQ(centreLuma(*again), centreLuma(*ir)) << "noise is seeded by the frame index";
}

}  // namespace
