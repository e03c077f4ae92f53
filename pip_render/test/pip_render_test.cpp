// PipRenderPlugin loaded through pluginlib, insetting an imaging-layer slave picture into the
// output picture as "picture_in_picture.v1" hints ask; results read back from the pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "RenderPluginTesting.hpp"

namespace {

using namespace render_plugin_testing;

constexpr uint32_t kW = 640;
constexpr uint32_t kH = 360;
constexpr uint8_t kMain = 50;

std::shared_ptr<vision::VisionPicture> pictureFromPlanes(const cv::Mat& luma, const cv::Mat& uv) {
  auto p = vision::VisionPicture::create(static_cast<uint32_t>(luma.cols),
                                         static_cast<uint32_t>(luma.rows));
  if (!p || !p->writeNv12(luma.data, luma.step, uv.data, uv.step))
    throw std::runtime_error("picture");
  return p;
}

cv::Mat lumaOf(const vision::VisionPicture& p) {
  return cv::Mat(static_cast<int>(p.height()), static_cast<int>(p.width()), CV_8UC1,
                 const_cast<uint8_t*>(p.lumaData()), p.pitch())
      .clone();
}

class PipTest : public ::testing::Test {
 protected:
  // Renders one frame with the slave picture and the hints (one producer each, in order).
  std::shared_ptr<const vision::VisionPicture> inset(std::shared_ptr<vision::VisionPicture> slave,
                                                     const std::vector<std::string>& hints,
                                                     bool attachSlave = true) {
    frame_ = std::make_unique<FrameFixture>(flatPicture(kW, kH, kMain));
    if (attachSlave) frame_->setSlave(std::move(slave));
    for (size_t i = 0; i < hints.size(); ++i) {
      frame_->addPayload("picture_in_picture.v1", "hint" + std::to_string(i), hints[i]);
    }
    pip_->render(frame_->ctx());
    return frame_->finish();
  }

  RenderTools tools_;
  std::shared_ptr<IRenderPlugin> pip_ = loadRenderPlugin("pip_render", "PipRenderPlugin", tools_);
  std::unique_ptr<FrameFixture> frame_;
};

TEST_F(PipTest, PositionSizeAndOpacity) {
  // Defaults: the bottom-right quarter (x 480, y 270, 160 x 90).
  auto out = inset(flatPicture(320, 180, 200), {R"({"opacity": 1})"});
  EXPECT_EQ(lumaAt(*out, 481, 271), 200);
  EXPECT_EQ(lumaAt(*out, kW - 1, kH - 1), 200);
  EXPECT_EQ(lumaAt(*out, 477, 271), kMain);
  EXPECT_EQ(lumaAt(*out, 481, 267), kMain);
  // Half opacity, placed top-left and half the size.
  out = inset(flatPicture(320, 180, 200),
              {R"({"opacity": 0.5, "position": {"x": 0, "y": 0}, "size": {"w": 0.5, "h": 0.5}})"});
  EXPECT_NEAR(lumaAt(*out, 10, 10), 125, 1);
  EXPECT_NEAR(lumaAt(*out, 318, 178), 125, 1);
  EXPECT_EQ(lumaAt(*out, 322, 182), kMain);
  // Partly outside: x 0.9 with width 0.5 is passed unclamped and clipped by the picture.
  out = inset(flatPicture(320, 180, 200),
              {R"({"opacity": 1, "position": {"x": 0.9, "y": 0}, "size": {"w": 0.5}})"});
  EXPECT_EQ(lumaAt(*out, 577, 5), 200);
  EXPECT_EQ(lumaAt(*out, 574, 5), kMain);
}

TEST_F(PipTest, FirstUsableHintWinsAndUnusableHintsDrawNothing) {
  auto out = inset(flatPicture(320, 180, 200),
                   {R"({"fusion_mode": "detail"})", R"({"position": {}})",
                    R"({"opacity": 1, "position": {"x": 0, "y": 0}})", R"({"opacity": 1})"});
  EXPECT_EQ(lumaAt(*out, 2, 2), 200);
  EXPECT_EQ(lumaAt(*out, kW - 2, kH - 2), kMain);

  const std::vector<std::pair<const char*, std::vector<std::string>>> nothing = {
      {"no hint", {}},
      {"opacity 0", {R"({"opacity": 0})"}},
      {"negative opacity", {R"({"opacity": -1})"}},
      {"hidden fusion hint",
       {R"({"position": {"x": 0, "y": 0}, "size": {"w": 1, "h": 1}, "opacity": 0})"}},
      {"pixel kill alone is no hint", {R"({"pixel_kill": {"items": [{}]}})"}},
  };
  for (const auto& [name, hints] : nothing) {
    inset(flatPicture(320, 180, 200), hints);
    EXPECT_FALSE(frame_->ctx().output.hasWritable()) << name;
  }
  // A hint without a slave picture draws nothing.
  inset(nullptr, {R"({"opacity": 1})"}, false);
  EXPECT_FALSE(frame_->ctx().output.hasWritable());
}

TEST_F(PipTest, CropAndColourKey) {
  // Slave: left half luma 200, right half 100; a green block at its top-left corner.
  cv::Mat luma(180, 320, CV_8UC1, cv::Scalar(200));
  luma(cv::Rect(160, 0, 160, 180)).setTo(100);
  cv::Mat uv(90, 320, CV_8UC1, cv::Scalar(128));
  // Full-range BT.601 green (0, 255, 0): Y 150, U 44, V 21.
  luma(cv::Rect(0, 0, 40, 40)).setTo(150);
  for (int r = 0; r < 20; ++r) {
    for (int c = 0; c < 20; ++c) {
      uv.at<uint8_t>(r, 2 * c) = 44;
      uv.at<uint8_t>(r, 2 * c + 1) = 21;
    }
  }
  const auto slave = pictureFromPlanes(luma, uv);
  // Right half only, over the whole picture.
  auto out = inset(slave, {R"({"opacity": 1, "position": {"x": 0, "y": 0}, "size": {"w": 1, "h": 1},
                               "source_crop": {"x": 0.5, "w": 0.5}})"});
  EXPECT_EQ(lumaAt(*out, 5, 100), 100);
  EXPECT_EQ(lumaAt(*out, kW - 5, 100), 100);
  // Whole slave with green keyed out: the green corner (top-left 80 x 80 of the output) keeps
  // the main picture, the rest shows the slave.
  out = inset(slave, {R"({"opacity": 1, "position": {"x": 0, "y": 0}, "size": {"w": 1, "h": 1},
                          "pixel_kill": {"enabled": false, "items": [{}]}})"});
  EXPECT_EQ(lumaAt(*out, 20, 20), kMain);
  EXPECT_EQ(lumaAt(*out, 100, 100), 200);
  // The same without keying shows the green.
  out = inset(slave, {R"({"opacity": 1, "position": {"x": 0, "y": 0}, "size": {"w": 1, "h": 1}})"});
  EXPECT_EQ(lumaAt(*out, 20, 20), 150);
}

TEST_F(PipTest, EightTimesInsetShowsTheMiddleOfTheScaledSlave) {
  // A slave with detail everywhere; the inset is 8x the output, centred, so only its middle
  // eighth is visible. It must equal that part of the whole slave scaled 8x.
  cv::Mat noise(180, 320, CV_8UC1);
  cv::RNG rng(99);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
  cv::Mat luma;
  cv::GaussianBlur(noise, luma, cv::Size(0, 0), 3.0);
  cv::normalize(luma, luma, 20, 235, cv::NORM_MINMAX);
  const cv::Mat uv(90, 320, CV_8UC1, cv::Scalar(128));
  const auto slave = pictureFromPlanes(luma, uv);
  const auto out = inset(
      slave, {R"({"opacity": 1, "position": {"x": -3.5, "y": -3.5}, "size": {"w": 8, "h": 8}})"});
  cv::Mat whole;
  cv::resize(luma, whole, cv::Size(8 * kW, 8 * kH), 0, 0, cv::INTER_LINEAR);
  const cv::Mat expected =
      whole(cv::Rect(static_cast<int>(3.5 * kW), static_cast<int>(3.5 * kH), kW, kH));
  cv::Mat diff;
  cv::absdiff(lumaOf(*out), expected, diff);
  double largest = 0.0;
  cv::minMaxLoc(diff, nullptr, &largest);
  EXPECT_LE(largest, 2.0);
}

TEST_F(PipTest, SurfaceAndMappingRelease) {
  EXPECT_STREQ(pip_->getName(), "PipRenderPlugin");
  EXPECT_EQ(pip_->getUuid().rfind("pip-render-", 0), 0u);
  EXPECT_EQ(pip_->getConfigList(), "{}");
  const auto requirements = pip_->input_requirements();
  ASSERT_EQ(requirements.size(), 1u);
  EXPECT_EQ(requirements[0].type, "picture_in_picture.v1");
  EXPECT_TRUE(requirements[0].requiresSlavePicture);

  // A drawing plugin's mapping is released before the inset; the next drawing plugin maps anew.
  auto box = loadRenderPlugin("corner_box_overlay", "CornerBoxOverlayPlugin", tools_);
  FrameFixture frame(flatPicture(kW, kH, kMain));
  frame.setSlave(flatPicture(320, 180, 200));
  frame.addPayload("picture_in_picture.v1", "hint", R"({"opacity": 1})");
  frame.addPayload("detection.v1", "det",
                   R"({"detections": [{"x": 10, "y": 10, "w": 20, "h": 20}]})");
  box->render(frame.ctx());
  ASSERT_TRUE(frame.ctx().backendGuard.has_value());
  pip_->render(frame.ctx());
  EXPECT_FALSE(frame.ctx().backendGuard.has_value());
  EXPECT_EQ(frame.ctx().renderTarget, nullptr);
  box->render(frame.ctx());
  EXPECT_TRUE(frame.ctx().backendGuard.has_value());
  EXPECT_EQ(lumaAt(*frame.finish(), kW - 2, kH - 2), 200);
}

}  // namespace
