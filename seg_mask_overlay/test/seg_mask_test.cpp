// SegMaskOverlayPlugin loaded through pluginlib, blending on imaging-layer pictures through the
// real backend; results are read back from the pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RenderPluginTesting.hpp"

namespace {

using namespace render_plugin_testing;

constexpr uint8_t kY = 100;

uint8_t mix(int dst, int src, int alpha256) {
  return static_cast<uint8_t>((src * alpha256 + dst * (256 - alpha256) + 128) >> 8);
}

// A detection with a mask text.
std::string det(int x, int y, int w, int h, const std::string& info, int classId = 0,
                double score = 0.9) {
  return R"({"x": )" + std::to_string(x) + R"(, "y": )" + std::to_string(y) + R"(, "w": )" +
         std::to_string(w) + R"(, "h": )" + std::to_string(h) + R"(, "class_id": )" +
         std::to_string(classId) + R"(, "score": )" + std::to_string(score) +
         R"(, "class_info": ")" + info + R"("})";
}

class SegMaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<const vision::VisionPicture> draw(uint32_t w, uint32_t h,
                                                    const std::vector<std::string>& dets,
                                                    const std::string& config) {
    auto plugin = loadRenderPlugin("seg_mask_overlay", "SegMaskOverlayPlugin", tools_, config);
    frame_ = std::make_unique<FrameFixture>(flatPicture(w, h, kY));
    std::string list;
    for (const std::string& d : dets) list += (list.empty() ? "" : ",") + d;
    frame_->addPayload("detection.v1", "segmenter", R"({"detections": [)" + list + "]}");
    plugin->render(frame_->ctx());
    return frame_->finish();
  }

  RenderTools tools_;
  std::unique_ptr<FrameFixture> frame_;
};

TEST_F(SegMaskTest, BlendValuesOverTheBox) {
  // 4x2 mask from the byte 0x0F: top row set. On 16x8 each cell is 4x4 pixels: rows 0-3 covered.
  const auto out = draw(16, 8, {det(3, 0, 2, 8, "SEG1|4|2|Dw==")}, R"({"alpha": 0.5})");
  // Palette entry 0 (255, 56, 56) in single precision, truncated.
  const int Y = 115, U = 94, V = 227;
  const int a = 128;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      const bool blended = (x == 3 || x == 4) && y < 4;
      EXPECT_EQ(lumaAt(*out, x, y), blended ? mix(kY, Y, a) : kY) << x << "," << y;
    }
  }
  // Luma columns 3-4 reach chroma column 1 only; it is half covered inside the box (column 3 of
  // columns 2-3) on the two covered rows.
  for (int cy = 0; cy < 4; ++cy) {
    for (int cx = 0; cx < 8; ++cx) {
      const auto [u, v] = chromaAt(*out, cx, cy);
      const bool blended = cx == 1 && cy < 2;
      EXPECT_EQ(u, blended ? mix(128, U, a * 2 / 4) : 128) << cx << "," << cy;
      EXPECT_EQ(v, blended ? mix(128, V, a * 2 / 4) : 128) << cx << "," << cy;
    }
  }
}

TEST_F(SegMaskTest, ColoursScoresAndLimit) {
  // Full mask (one cell, set), opaque: the luma is the class colour's.
  const std::string full = "SEG1|1|1|AQ==";
  const auto out = draw(
      64, 16,
      {det(0, 0, 8, 8, full, 25), det(8, 0, 8, 8, full, -5), det(16, 0, 8, 8, full, 3, 0.5),
       det(24, 0, 8, 8, full, 3, 0.49), det(32, 0, 8, 8, full, 3, -0.1), det(40, 0, 8, 8, full, 3)},
      R"({"alpha": "1.5", "min_score": 0.5, "max_overlay_dets": 5})");
  EXPECT_EQ(lumaAt(*out, 2, 2), 168);   // class 25 -> entry 5 (72, 249, 10)
  EXPECT_EQ(lumaAt(*out, 10, 2), 168);  // class -5 -> entry 5
  EXPECT_NE(lumaAt(*out, 18, 2), kY);   // score equal to min_score is drawn
  EXPECT_EQ(lumaAt(*out, 26, 2), kY);   // below it is not
  EXPECT_EQ(lumaAt(*out, 34, 2), kY);
  EXPECT_EQ(lumaAt(*out, 42, 2), kY);  // sixth detection beyond the limit of five
}

TEST_F(SegMaskTest, MalformedMasksSkipOnlyTheirDetection) {
  const std::string good = "SEG1|1|1|AQ==";
  const std::vector<std::string> bad = {
      "SEG1|65536|65536|AAAA",                // 2^32 cells: wraps to 0 in 32 bits
      "SEG1|x|2|Dw==",                        // a letter as size
      "SEG1|0|2|Dw==",                        // size below 1
      "SEG1|99999999999|2|Dw==",              // beyond 32 bits
      "SEG1|4|2",                             // no bits part
      "SEG1|4|2|",                            // too few bytes
      "SEG1|8200|1|AAAA",                     // wider than 8192
      "SEG1|64|64|" + std::string(684, 'A'),  // 4096 cells, more than 4x the 32x16 picture
      "SEG2|1|1|AQ==",                        // not a mask text
  };
  std::vector<std::string> dets;
  for (size_t i = 0; i < bad.size(); ++i) dets.push_back(det(0, 0, 32, 16, bad[i]));
  dets.push_back(det(30, 0, 2, 2, good));
  std::shared_ptr<const vision::VisionPicture> out;
  ASSERT_NO_THROW(out = draw(32, 16, dets, R"({"alpha": 1})"));
  EXPECT_EQ(lumaAt(*out, 30, 0), 115);
  EXPECT_EQ(lumaAt(*out, 0, 0), kY);
  EXPECT_EQ(lumaAt(*out, 29, 0), kY);
}

TEST_F(SegMaskTest, NearestNeighbourScalingOverAClippedBox) {
  // A 4x1 mask with cells 1 and 2 set (0b0110) over a 16-wide picture: columns 4..11 covered.
  // The box reaches past both edges and is clipped.
  const auto out = draw(16, 4, {det(-5, -3, 40, 40, "SEG1|4|1|Bg==")}, R"({"alpha": 1})");
  for (int x = 0; x < 16; ++x) {
    EXPECT_EQ(lumaAt(*out, x, 3), x >= 4 && x < 12 ? 115 : kY) << x;
  }
  // A box wholly outside draws nothing and leaves the picture unmapped.
  draw(16, 4, {det(-40, 0, 40, 4, "SEG1|1|1|AQ==")}, R"({"alpha": 1})");
  EXPECT_FALSE(frame_->ctx().output.hasWritable());
}

TEST_F(SegMaskTest, FallbackLineCountsMissingProviders) {
  auto plugin = loadRenderPlugin("seg_mask_overlay", "SegMaskOverlayPlugin", tools_);
  plugin->enableDebug(true);
  FrameFixture frame(flatPicture(16, 8, kY));
  RenderProducerStatus onlyStatus;
  onlyStatus.type = "detection.v1";
  onlyStatus.uuid = "silent";
  onlyStatus.state = kRenderProducerPending;
  frame.addStatus(onlyStatus);
  frame.addPayload("detection.v1", "empty", R"({"detections": []})", 0, true);
  testing::internal::CaptureStderr();
  plugin->render(frame.ctx());
  plugin->render(frame.ctx());  // the second empty frame of the run is not reported
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "[SegMask][Fallback] frame=7 decision=skip providers_missing=2 providers_using_lookback=1\n");
  EXPECT_FALSE(frame.ctx().output.hasWritable());
}

}  // namespace
