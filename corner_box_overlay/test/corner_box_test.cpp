// CornerBoxOverlayPlugin loaded through pluginlib, drawing with the real Painter and backend on
// imaging-layer pictures; results are read back from the pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "RenderPluginTesting.hpp"

namespace {

using namespace render_plugin_testing;

constexpr uint32_t kW = 1280;
constexpr uint32_t kH = 720;
constexpr uint8_t kBackground = 16;

// Square corners and thick lines, so that the pixel next to a box's top-left corner carries its
// colour in every style.
const char kSquareStyles[] = R"({
  "overlayDetection": {"thickness": 4, "radius_px": 0},
  "overlayTracking": {"thickness": 4, "radius_px": 0},
  "overlayTrackedDetection": {"thickness": 4, "radius_px": 0}
})";

int lumaOf(int r, int g, int b) {
  return static_cast<int>(std::lround(0.299 * r + 0.587 * g + 0.114 * b));
}

class CornerBoxTest : public ::testing::Test {
 protected:
  // `inset`: a picture-in-picture hint of the frame, when not empty.
  std::shared_ptr<const vision::VisionPicture> draw(
      const std::string& detections, const std::vector<std::string>& configs = {kSquareStyles},
      const std::string& inset = "") {
    auto plugin = loadRenderPlugin("corner_box_overlay", "CornerBoxOverlayPlugin", tools_);
    for (const std::string& c : configs) plugin->setConfig(c);
    frame_ = std::make_unique<FrameFixture>(flatPicture(kW, kH, kBackground));
    frame_->addPayload("detection.v1", "detector", R"({"detections": [)" + detections + "]}");
    if (!inset.empty()) frame_->addPayload("picture_in_picture.v1", "pip", inset);
    plugin->render(frame_->ctx());
    return frame_->finish();
  }

  // Whether some pixel of the rectangle is bright (label text is white).
  static bool anyBright(const vision::VisionPicture& p, int x0, int y0, int x1, int y1) {
    for (int y = std::max(y0, 0); y < std::min<int>(y1, p.height()); ++y) {
      for (int x = std::max(x0, 0); x < std::min<int>(x1, p.width()); ++x) {
        if (lumaAt(p, x, y) > 200) return true;
      }
    }
    return false;
  }

  RenderTools tools_;
  std::unique_ptr<FrameFixture> frame_;
};

TEST_F(CornerBoxTest, StylesByKind) {
  struct Case {
    const char* name;
    std::string det;
    int expectedLuma;
  };
  const int red = lumaOf(255, 32, 32);
  const int green = lumaOf(32, 255, 32);
  const std::vector<Case> cases = {
      {"tracking, good score", R"("class_id": -1, "score": 0.9)", green},
      {"tracking, weak score", R"("class_id": -1, "score": 0.3)", red},
      {"tracking, percentage 40", R"("class_id": -1, "score": 40)", red},
      {"tracking, 250 scaled to 2.5", R"("class_id": -1, "score": 250)", green},
      {"tracking, negative score", R"("class_id": -1, "score": -0.2)", red},
      {"tracked detection", R"("class_id": 3, "tracker_id": 5, "score": 0.9)", lumaOf(255, 170, 0)},
      {"plain detection", R"("class_id": 3, "tracker_id": 0, "score": 0.9)", lumaOf(0, 0, 255)},
  };
  for (const Case& c : cases) {
    const auto out = draw(R"({"x": 200, "y": 100, "w": 120, "h": 80, )" + c.det + "}");
    EXPECT_NEAR(lumaAt(*out, 201, 101), c.expectedLuma, 2) << c.name;
    EXPECT_NEAR(lumaAt(*out, 318, 178), c.expectedLuma, 2) << c.name;  // bottom-right corner
    EXPECT_EQ(lumaAt(*out, 260, 140), kBackground) << c.name;          // the inside stays clear
  }
}

TEST_F(CornerBoxTest, ConfiguredColourAndNegativeWidth) {
  // Labels off: with a negative width the label starts at x + w, over the box.
  const std::string coloured =
      R"({"overlayDetection": {"color": "#00ff80", "thickness": 4, "radius_px": 0}, "label": {"display": false}})";
  // A width of -40 at x 100 spans 100..140.
  auto out = draw(R"({"x": 100, "y": 100, "w": -40, "h": 60, "class_id": 1})", {coloured});
  EXPECT_NEAR(lumaAt(*out, 101, 101), lumaOf(0, 255, 128), 2);
  EXPECT_NEAR(lumaAt(*out, 138, 158), lumaOf(0, 255, 128), 2);
  EXPECT_EQ(lumaAt(*out, 62, 101), kBackground);
  // Texts that are not "#" and six characters leave the colour; "#12G456" reads as 0x12.
  for (const char* color : {"00FF80", "#0F0", ""}) {
    out = draw(R"({"x": 100, "y": 100, "w": 40, "h": 60, "class_id": 1})",
               {coloured, std::string(R"({"overlayDetection": {"color": ")") + color + R"("}})"});
    EXPECT_NEAR(lumaAt(*out, 101, 101), lumaOf(0, 255, 128), 2) << color;
  }
  out = draw(R"({"x": 100, "y": 100, "w": 40, "h": 60, "class_id": 1})",
             {coloured, R"({"overlayDetection": {"color": "#12G456"}})"});
  EXPECT_NEAR(lumaAt(*out, 101, 101), lumaOf(0, 0, 0x12), 2);
}

TEST_F(CornerBoxTest, LabelsBesideTheBoxFlippedNearTheRightEdge) {
  // Right of the box.
  auto out = draw(
      R"({"x": 100, "y": 200, "w": 40, "h": 60, "class_id": 2, "class_name": "car", "score": 0.8})");
  EXPECT_TRUE(anyBright(*out, 142, 200, 400, 260));
  EXPECT_FALSE(anyBright(*out, 0, 150, 98, 300));
  // Past 90 % of the width (1152 of 1280): left of the box.
  out = draw(
      R"({"x": 1100, "y": 200, "w": 40, "h": 60, "class_id": 2, "class_name": "car", "score": 0.8})");
  EXPECT_TRUE(anyBright(*out, 900, 200, 1098, 260));
  EXPECT_FALSE(anyBright(*out, 1142, 150, 1280, 300));
  // Tracking results and a switched-off label draw no text.
  out = draw(R"({"x": 100, "y": 200, "w": 40, "h": 60, "class_id": -1, "score": 0.8})");
  EXPECT_FALSE(anyBright(*out, 0, 0, kW, kH));
  out = draw(R"({"x": 100, "y": 200, "w": 40, "h": 60, "class_id": 2, "score": 0.8})",
             {kSquareStyles, R"({"label": {"display": 0}})"});
  EXPECT_FALSE(anyBright(*out, 0, 0, kW, kH));
}

// Two boxes on one target (a detector's double) put their labels in two places, and no label
// goes where the picture-in-picture inset will cover it.
TEST_F(CornerBoxTest, LabelsOverlapNeitherEachOtherNorTheInset) {
  const std::string truck =
      R"({"x": 400, "y": 300, "w": 60, "h": 40, "class_id": 2, "class_name": "truck", "score": 0.9})";
  const std::string phantom =
      R"({"x": 390, "y": 295, "w": 80, "h": 50, "class_id": 2, "class_name": "truck", "score": 0.52})";
  auto out = draw(truck + "," + phantom);
  EXPECT_TRUE(anyBright(*out, 472, 280, 900, 345)) << "the first label, right of the boxes";
  EXPECT_TRUE(anyBright(*out, 0, 0, 388, kH) || anyBright(*out, 380, 347, 900, kH) ||
              anyBright(*out, 380, 0, 900, 293))
      << "the second label elsewhere than over the first";
  // The inset over the right of the box: the label goes left of it, none of it under the inset.
  const std::string inset =
      R"({"opacity": 1.0, "position": {"x": 0.35, "y": 0.3}, "size": {"w": 0.4, "h": 0.3}})";
  out = draw(truck, {kSquareStyles}, inset);
  EXPECT_FALSE(anyBright(*out, 448, 216, 960, 432)) << "a label under the inset";
  EXPECT_TRUE(anyBright(*out, 0, 0, 398, kH) || anyBright(*out, 0, 432, kW, kH) ||
              anyBright(*out, 0, 0, kW, 216))
      << "the label is drawn somewhere";
}

TEST_F(CornerBoxTest, PenRestoredAndLimitApplied) {
  tools_.painter->setPenRGB(1, 2, 3);
  tools_.painter->setPenThickness(7);
  auto out = draw(R"({"x": 100, "y": 100, "w": 40, "h": 40, "class_id": 1},
                     {"x": 400, "y": 100, "w": 40, "h": 40, "class_id": 1})",
                  {kSquareStyles, R"({"max_overlay_dets": 1, "label": {"display": false}})"});
  const Painter::Pen pen = tools_.painter->getPen();
  EXPECT_EQ(pen.r, 1);
  EXPECT_EQ(pen.g, 2);
  EXPECT_EQ(pen.b, 3);
  EXPECT_EQ(pen.thickness, 7);
  EXPECT_NE(lumaAt(*out, 101, 101), kBackground);
  EXPECT_EQ(lumaAt(*out, 401, 101), kBackground);  // beyond the limit of one
}

TEST_F(CornerBoxTest, ExtremeCoordinatesAreClampedNotWrapped) {
  // x + w wraps in 32 bits (to a box on the picture); in 64 bits it lies far right: nothing drawn.
  auto out = draw(R"({"x": 2147483000, "y": 100, "w": 2000, "h": 40, "class_id": 1},
                     {"x": -2147483648, "y": -2147483648, "w": -2147483648, "h": -2147483648, "class_id": 1},
                     {"x": 1e300, "y": 100, "w": 5, "h": 5, "class_id": 1})",
                  {kSquareStyles, R"({"label": {"display": false}})"});
  EXPECT_FALSE([&] {
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        if (lumaAt(*out, x, y) != kBackground && lumaAt(*out, x, y) <= 200) return true;
      }
    }
    return false;
  }());
  // A box reaching from left of the picture to far right is clamped to the picture's edges.
  out = draw(R"({"x": -100, "y": 100, "w": 2147483647, "h": 40, "class_id": 1})",
             {kSquareStyles, R"({"label": {"display": false}})"});
  EXPECT_NEAR(lumaAt(*out, 1, 101), lumaOf(0, 0, 255), 2);
  EXPECT_NEAR(lumaAt(*out, kW - 2, 101), lumaOf(0, 0, 255), 2);
}

TEST_F(CornerBoxTest, SurfaceAndConfigurationLine) {
  auto a = loadRenderPlugin("corner_box_overlay", "CornerBoxOverlayPlugin", tools_);
  auto b = loadRenderPlugin("corner_box_overlay", "CornerBoxOverlayPlugin", tools_);
  EXPECT_STREQ(a->getName(), "CornerBoxOverlayPlugin");
  EXPECT_EQ(a->getUuid().rfind("cornerbox-", 0), 0u);
  EXPECT_EQ(a->getUuid(), a->getUuid());
  EXPECT_NE(a->getUuid(), b->getUuid());
  const auto requirements = a->input_requirements();
  // The boxes, and the inset's hint that the labels keep clear of.
  ASSERT_EQ(requirements.size(), 2u);
  EXPECT_EQ(requirements[0].type, "detection.v1");
  EXPECT_EQ(requirements[1].type, "picture_in_picture.v1");
  EXPECT_FALSE(requirements[0].requiresSlavePicture);
  EXPECT_FALSE(requirements[1].requiresSlavePicture);
  EXPECT_EQ(a->getConfigList().front(), '\n');
  const std::vector<std::pair<std::string, std::string>> limits = {
      {"{}", "256"},
      {R"({"max_overlay_dets": 0})", "1"},
      {R"({"max_overlay_dets": 5000})", "4096"},
      {R"({"max_overlay_dets": 12.9})", "12"},
      {R"({"max_overlay_dets": true})", "1"},
      {R"({"max_overlay_dets": "abc"})", "1"}};
  for (const auto& [config, shown] : limits) {
    auto fresh = loadRenderPlugin("corner_box_overlay", "CornerBoxOverlayPlugin", tools_);
    testing::internal::CaptureStdout();
    fresh->setConfig(config);
    fresh->setConfig(R"({"max_overlay_dets": 3} x)");  // trailing text: ignored, no line
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[CornerBox][Config] max_overlay_dets=" + shown +
                  " frame_sync_mode=render_best_effort_policy\n")
        << config;
  }
}

}  // namespace
