// SimpleWarpPlugin loaded through pluginlib, warping imaging-layer pictures in place; and the
// project's transform convention end to end: a displacement measured as "transformation.v1"
// (content moved by translation_x/y since the reference, rotation_deg the correcting rotation)
// is undone by the warp.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "RenderPluginTesting.hpp"

namespace {

using namespace render_plugin_testing;

constexpr int kW = 640;
constexpr int kH = 480;

// Smooth texture with detail at several scales, so that any misplacement shows.
cv::Mat texture() {
  cv::Mat noise(kH, kW, CV_8UC1);
  cv::RNG rng(1234);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
  cv::Mat coarse, fine, out;
  cv::GaussianBlur(noise, coarse, cv::Size(0, 0), 9.0);
  cv::GaussianBlur(noise, fine, cv::Size(0, 0), 2.0);
  cv::normalize(coarse, coarse, 20, 235, cv::NORM_MINMAX);
  cv::normalize(fine, fine, 20, 235, cv::NORM_MINMAX);
  cv::addWeighted(coarse, 0.6, fine, 0.4, 0.0, out);
  return out;
}

std::shared_ptr<vision::VisionPicture> pictureFromLuma(const cv::Mat& luma) {
  auto p = vision::VisionPicture::create(static_cast<uint32_t>(luma.cols),
                                         static_cast<uint32_t>(luma.rows));
  const cv::Mat chroma(luma.rows / 2, luma.cols, CV_8UC1, cv::Scalar(128));
  if (!p || !p->writeNv12(luma.data, luma.step, chroma.data, chroma.step)) {
    throw std::runtime_error("picture could not be written");
  }
  return p;
}

cv::Mat lumaOf(const vision::VisionPicture& p) {
  return cv::Mat(static_cast<int>(p.height()), static_cast<int>(p.width()), CV_8UC1,
                 const_cast<uint8_t*>(p.lumaData()), p.pitch())
      .clone();
}

// Content moved by (tx, ty) pixels, then turned by `degreesCcw` about the picture centre
// (positive counter-clockwise on screen), made with OpenCV independently of the imaging layer.
cv::Mat displaced(const cv::Mat& reference, double tx, double ty, double degreesCcw) {
  cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(kW / 2.0f, kH / 2.0f), degreesCcw, 1.0);
  m.at<double>(0, 2) += m.at<double>(0, 0) * tx + m.at<double>(0, 1) * ty;
  m.at<double>(1, 2) += m.at<double>(1, 0) * tx + m.at<double>(1, 1) * ty;
  cv::Mat out;
  cv::warpAffine(reference, out, m, reference.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  return out;
}

// Mean and largest absolute difference over the central half of the picture.
std::pair<double, double> centralError(const cv::Mat& a, const cv::Mat& b) {
  const cv::Rect centre(kW / 4, kH / 4, kW / 2, kH / 2);
  cv::Mat diff;
  cv::absdiff(a(centre), b(centre), diff);
  double largest = 0.0;
  cv::minMaxLoc(diff, nullptr, &largest);
  return {cv::mean(diff)[0], largest};
}

std::string transformJson(double tx, double ty, double rz) {
  char text[256];
  std::snprintf(
      text, sizeof text,
      R"({"translation_x": %.17g, "translation_y": %.17g, "rotation_deg": %.17g, )"
      R"("translation_x_px": 0, "translation_y_px": 0, "translation_unit": "normalized"})",
      tx, ty, rz);
  return text;
}

class WarpTest : public ::testing::Test {
 protected:
  std::shared_ptr<IRenderPlugin> warp_ =
      loadRenderPlugin("simple_warp", "SimpleWarpPlugin", tools_);
  RenderTools tools_;
};

TEST_F(WarpTest, MeasuredDisplacementIsUndone) {
  const cv::Mat reference = texture();
  struct Case {
    const char* name;
    double tx, ty, ccw;   // the displacement applied to the reference content
    std::string payload;  // what a stabiliser or roll leveller writes for it
  };
  const std::vector<Case> cases = {
      // Content moved right 24 and up 10, then turned 2 degrees clockwise: the payload holds the
      // displacement and the correcting rotation (+2, counter-clockwise).
      {"shift and clockwise turn", 24, -10, -2, transformJson(24.0 / kW, -10.0 / kH, 2.0)},
      // A picture turned 5 degrees counter-clockwise is levelled by rotation_deg -5.
      {"roll", 0, 0, 5, transformJson(0, 0, -5.0)},
  };
  for (const Case& c : cases) {
    const cv::Mat moved = displaced(reference, c.tx, c.ty, c.ccw);
    FrameFixture frame(pictureFromLuma(moved));
    frame.addPayload("transformation.v1", "stabiliser", c.payload);
    warp_->render(frame.ctx());
    const cv::Mat back = lumaOf(*frame.finish());
    const auto [mean, largest] = centralError(back, reference);
    EXPECT_LT(mean, 2.0) << c.name;
    EXPECT_LT(largest, 24.0) << c.name;
    // The displaced picture itself is far from the reference: the warp did the work.
    EXPECT_GT(centralError(moved, reference).first, 8.0) << c.name;
  }
}

TEST_F(WarpTest, ProducersAddUp) {
  // A stabiliser's shift and a roll leveller's rotation on one frame: one combined warp.
  const cv::Mat reference = texture();
  FrameFixture frame(pictureFromLuma(displaced(reference, 24, -10, -2)));
  frame.addPayload("transformation.v1", "stabiliser", transformJson(24.0 / kW, -10.0 / kH, 0.0));
  frame.addPayload("transformation.v1", "roll", transformJson(0.0, 0.0, 2.0));
  warp_->render(frame.ctx());
  EXPECT_LT(centralError(lumaOf(*frame.finish()), reference).first, 2.0);
}

TEST_F(WarpTest, UnusableTransformsLeaveThePictureAlone) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"no payload", {}},
      {"other unit", {R"({"translation_x": 0.1, "translation_unit": "pixels"})"}},
      {"no unit", {R"({"translation_x": 0.1})"}},
      // Each finite, the sum is not: nothing is applied rather than a blank picture.
      {"sum overflows", {transformJson(1e308, 0, 0), transformJson(1e308, 0, 0)}},
      {"pixels overflow", {transformJson(1e307, 0, 0)}},
      // Finite but absurd: beyond half the picture or a quarter turn, alone or added up.
      {"five picture widths", {transformJson(5, 0, 0)}},
      {"a million picture heights", {transformJson(0, 1e6, 0)}},
      {"rotation past a quarter turn", {transformJson(0, 0, -90.5)}},
      {"two halves add up past the bound", {transformJson(0.3, 0, 0), transformJson(0.3, 0, 0)}},
  };
  for (const auto& [name, payloads] : cases) {
    FrameFixture frame(flatPicture(64, 32, 90));
    int producer = 0;
    for (const std::string& p : payloads) {
      frame.addPayload("transformation.v1", "p" + std::to_string(producer++), p);
    }
    warp_->render(frame.ctx());
    EXPECT_FALSE(frame.ctx().output.hasWritable()) << name;
  }
}

TEST_F(WarpTest, TransformsBeyondSaneBoundsAreSkippedWithARateLimitedWarning) {
  // A sane stabiliser beside a producer gone wild: the stabiliser's correction alone is applied.
  const cv::Mat reference = texture();
  testing::internal::CaptureStderr();
  for (int frameNo = 0; frameNo < 3; ++frameNo) {
    FrameFixture frame(pictureFromLuma(displaced(reference, 24, -10, 0)));
    frame.addPayload("transformation.v1", "stabiliser", transformJson(24.0 / kW, -10.0 / kH, 0.0));
    frame.addPayload("transformation.v1", "rogue", transformJson(5, 0, 0));
    warp_->render(frame.ctx());
    EXPECT_LT(centralError(lumaOf(*frame.finish()), reference).first, 2.0) << frameNo;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string warning =
      "[SimpleWarpPlugin] warning: the transformation of producer 'rogue' is beyond bounds";
  EXPECT_NE(err.find(warning + " (tx_norm=5 ty_norm=0 rot_deg=0"), std::string::npos) << err;
  EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos)
      << err;  // once, not per frame

  // The bounds themselves are still corrections.
  FrameFixture edge(flatPicture(64, 32, 90));
  edge.addPayload("transformation.v1", "edge", transformJson(-0.5, 0.5, 90));
  warp_->render(edge.ctx());
  EXPECT_TRUE(edge.ctx().output.hasWritable());
}

TEST_F(WarpTest, FirstParsingInputOfEachProducerCounts) {
  const cv::Mat reference = texture();
  FrameFixture frame(pictureFromLuma(displaced(reference, 0, 0, 3)));
  frame.addPayload("transformation.v1", "roll",
                   R"({"rotation_deg": -3, "translation_unit": "degrees"})");
  frame.addPayload("transformation.v1", "roll", transformJson(0, 0, -3));
  frame.addPayload("transformation.v1", "roll", transformJson(0, 0, -3));  // not added twice
  warp_->render(frame.ctx());
  EXPECT_LT(centralError(lumaOf(*frame.finish()), reference).first, 2.0);
}

TEST_F(WarpTest, DecisionsInTheDiagnosticLine) {
  auto status = [](const std::string& uuid) {
    RenderProducerStatus s;
    s.type = "transformation.v1";
    s.uuid = uuid;
    s.state = kRenderProducerReady;
    return s;
  };
  struct Case {
    const char* name;
    int statuses;                         // producers "a", "b", "c" with a status
    std::vector<bool> lookbackOfSamples;  // one sample per producer in that order
    const char* decision;
  };
  const std::vector<Case> cases = {
      {"nothing", 0, {}, "all_missing_skip"},
      {"three expected, two current", 3, {false, false}, "partial_current_only_aggregate"},
      {"three expected, one current one look-back", 3, {false, true}, "partial_render_best_effort"},
      {"only look-back", 3, {true}, "all_render_best_effort"},
      {"no statuses, one look-back of two", 0, {false, true}, "partial_render_best_effort"},
      {"all current", 2, {false, false}, "full_current_aggregate"},
  };
  for (const Case& c : cases) {
    auto warp = loadRenderPlugin("simple_warp", "SimpleWarpPlugin", tools_);
    warp->enableDebug(true);
    FrameFixture frame(flatPicture(64, 32, 90));
    const std::string names = "abc";
    for (int i = 0; i < c.statuses; ++i) frame.addStatus(status(std::string(1, names[i])));
    for (size_t i = 0; i < c.lookbackOfSamples.size(); ++i) {
      frame.addPayload("transformation.v1", std::string(1, names[i]), transformJson(0.01, 0, 0),
                       c.lookbackOfSamples[i] ? 6 : 0, c.lookbackOfSamples[i]);
    }
    testing::internal::CaptureStderr();
    warp->render(frame.ctx());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("warp_diag: frame=7 decision=") + c.decision + " "),
              std::string::npos)
        << c.name << "\n"
        << err;
  }
}

// The plugins of one frame in the deployment's order: the mask and box overlays share one
// mapping, the warp releases it and moves what they drew with the picture.
TEST(RenderPluginFrame, DrawingPluginsShareOneMappingTheWarpReleasesIt) {
  RenderTools tools;
  auto mask =
      loadRenderPlugin("seg_mask_overlay", "SegMaskOverlayPlugin", tools, R"({"alpha": 1})");
  auto box = loadRenderPlugin(
      "corner_box_overlay", "CornerBoxOverlayPlugin", tools,
      R"({"overlayDetection": {"thickness": 4, "radius_px": 0}, "label": {"display": false}})");
  auto warp = loadRenderPlugin("simple_warp", "SimpleWarpPlugin", tools);
  FrameFixture frame(flatPicture(kW, kH, 16));
  frame.addPayload(
      "detection.v1", "detector",
      R"({"detections": [{"x": 100, "y": 100, "w": 60, "h": 40, "class_id": 0, "score": 0.9,
                                       "class_info": "SEG1|1|1|AQ=="}]})");
  frame.addPayload("transformation.v1", "stabiliser", transformJson(24.0 / kW, -10.0 / kH, 0.0));
  RenderContext& ctx = frame.ctx();

  mask->render(ctx);
  ASSERT_TRUE(ctx.backendGuard.has_value());
  const vision::RenderTarget* target = ctx.renderTarget.get();
  const uint8_t* plane = ctx.backendGuard->mapped.y;
  box->render(ctx);
  EXPECT_EQ(ctx.renderTarget.get(), target);
  EXPECT_EQ(ctx.backendGuard->mapped.y, plane);
  warp->render(ctx);
  EXPECT_FALSE(ctx.backendGuard.has_value());
  EXPECT_EQ(ctx.renderTarget, nullptr);
  EXPECT_EQ(ctx.guardBackend, nullptr);

  // The box corner drawn at (100, 100) is now at (76, 110); the mask's inside moved likewise.
  const auto out = frame.finish();
  const int boxLuma = static_cast<int>(std::lround(0.114 * 255));
  EXPECT_NEAR(lumaAt(*out, 77, 111), boxLuma, 3);
  EXPECT_NEAR(lumaAt(*out, 100 - 24 + 30, 100 + 10 + 20), 115, 3);
  EXPECT_NEAR(lumaAt(*out, 101, 101), 16, 3);  // where the box was, background moved in
}

}  // namespace
