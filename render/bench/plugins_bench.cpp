// The delivered render plugins at 1080p, each against the physical floor of its work measured in
// the same run: corner boxes against the same Painter calls alone, masks against a plain blend
// loop over the same box pixels, the warp against two cv::warpAffine (luma, chroma), an 8x inset
// against a 1x inset with the same visible area. Prints medians and ratios.
//
//   build/benchmarks/render_plugins_bench [iterations] [boxes|masks|warp|inset]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "RenderPluginTesting.hpp"
#include "SwCrypto.h"

namespace {

using namespace render_plugin_testing;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;

double medianMs(int iterations, const std::function<void()>& body) {
  std::vector<double> samples;
  body();  // warm-up
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    body();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void report(const char* name, double plugin, double floor, double target) {
  std::printf("%-34s plugin %8.3f ms  floor %8.3f ms  ratio %5.2f  (target <= %.1f)\n", name,
              plugin, floor, plugin / floor, target);
}

std::shared_ptr<vision::VisionPicture> texturedPicture(uint32_t w, uint32_t h, uint64_t seed) {
  cv::Mat noise(static_cast<int>(h), static_cast<int>(w), CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
  cv::Mat luma;
  cv::GaussianBlur(noise, luma, cv::Size(0, 0), 3.0);
  const cv::Mat uv(static_cast<int>(h / 2), static_cast<int>(w), CV_8UC1, cv::Scalar(128));
  auto p = vision::VisionPicture::create(w, h);
  p->writeNv12(luma.data, luma.step, uv.data, uv.step);
  return p;
}

// A frame whose output is already detached and mapped, so that only the plugin's own work is
// measured (the node pays the copy once per frame whichever plugin writes first).
std::unique_ptr<FrameFixture> mappedFrame(const RenderTools& tools) {
  auto frame = std::make_unique<FrameFixture>(texturedPicture(kW, kH, 5));
  RenderContext& ctx = frame->ctx();
  auto writable = ctx.output.ensureWritablePicShared();
  ctx.renderTarget = writable->makeRenderTarget();
  ctx.backendGuard.emplace(tools.backend->map(*ctx.renderTarget));
  ctx.guardBackend = tools.backend.get();
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(5, std::atoi(argv[1])) : 100;
  const std::string only = argc > 2 ? argv[2] : "";
  auto run = [&only](const char* name) { return only.empty() || only == name; };
  if (std::getenv("AMENT_PREFIX_PATH") == nullptr) setenv("AMENT_PREFIX_PATH", PAYLOAD_PREFIX, 1);
  RenderTools tools;
  std::printf("render plugins, 1080p, median of %d\n", iterations);

  if (run("boxes")) {  // 20 labelled corner boxes
    auto box = loadRenderPlugin("corner_box_overlay", "CornerBoxOverlayPlugin", tools);
    auto frame = mappedFrame(tools);
    std::string dets;
    struct Det {
      int x, y;
    };
    std::vector<Det> placed;
    for (int i = 0; i < 20; ++i) {
      const Det d{60 + (i % 5) * 360, 60 + (i / 5) * 250};
      placed.push_back(d);
      dets += (i ? "," : "") + std::string(R"({"x": )") + std::to_string(d.x) + R"(, "y": )" +
              std::to_string(d.y) + R"(, "w": 160, "h": 120, "class_id": 2, "tracker_id": )" +
              std::to_string(i + 1) + R"(, "class_name": "vehicle", "score": 0.87})";
    }
    frame->addPayload("detection.v1", "detector", R"({"detections": [)" + dets + "]}");
    const double plugin = medianMs(iterations, [&] { box->render(frame->ctx()); });
    MappedNV12& m = frame->ctx().backendGuard->mapped;
    Painter& painter = *tools.painter;
    const double floor = medianMs(iterations, [&] {
      const Painter::Pen pen = painter.getPen();
      TextStyle style;
      style.size = 16;
      std::vector<Painter::PreparedTextDraw> labels;
      for (int i = 0; i < 20; ++i) {
        painter.setPenThickness(1);
        painter.setPenRGB(255, 170, 0);
        painter.drawCornerBoxMapped(m, placed[i].x, placed[i].y, placed[i].x + 160,
                                    placed[i].y + 120, 1, 0.5f, 0.5f, 10);
        Painter::PreparedTextDraw entry;
        painter.prepareTextLayout("id: " + std::to_string(i + 1) + "\nclass: vehicle\nscore: 0.87",
                                  style, &entry.layout);
        painter.setPenRGB(0, 0, 0);
        painter.drawBackgroundMapped(m, placed[i].x + 166, placed[i].y - 2,
                                     placed[i].x + 166 + entry.layout.right + 2,
                                     placed[i].y + entry.layout.bottom + 2, 0.3f, 4.0f, 1.0f);
        entry.x = placed[i].x + 166;
        entry.y = placed[i].y;
        labels.push_back(std::move(entry));
      }
      painter.setPenRGB(255, 255, 255);
      painter.drawPreparedTextBatchMapped(m, labels);
      painter.setPen(pen);
    });
    report("20 labelled corner boxes", plugin, floor, 1.2);
  }

  if (run("masks")) {  // 16 masks of 160x90 over boxes of 10 % of the picture
    auto mask = loadRenderPlugin("seg_mask_overlay", "SegMaskOverlayPlugin", tools);
    auto frame = mappedFrame(tools);
    std::vector<uint8_t> bits(160 * 90 / 8);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i * 37 + 11);
    const std::string info = "SEG1|160|90|" + SwCrypto::base64Encode(bits);
    std::string dets;
    std::vector<cv::Rect> boxes;
    for (int i = 0; i < 16; ++i) {
      const cv::Rect r(40 + (i % 4) * 460, 40 + (i / 4) * 250, 192, 108);
      boxes.push_back(r);
      dets += (i ? "," : "") + std::string(R"({"x": )") + std::to_string(r.x) + R"(, "y": )" +
              std::to_string(r.y) + R"(, "w": 192, "h": 108, "class_id": )" + std::to_string(i) +
              R"(, "score": 0.9, "class_info": ")" + info + R"("})";
    }
    frame->addPayload("detection.v1", "segmenter", R"({"detections": [)" + dets + "]}");
    const double plugin = medianMs(iterations, [&] { mask->render(frame->ctx()); });
    MappedNV12& m = frame->ctx().backendGuard->mapped;
    // The floor: the same box pixels blended with a precomputed box mask, luma and chroma.
    std::vector<uint8_t> boxMask(192 * 108);
    for (size_t i = 0; i < boxMask.size(); ++i) boxMask[i] = (i * 7) % 3 ? 255 : 0;
    const double floor = medianMs(iterations, [&] {
      for (const cv::Rect& r : boxes) {
        for (int y = 0; y < r.height; ++y) {
          uint8_t* row = m.y + static_cast<int64_t>(r.y + y) * m.yPitch + r.x;
          const uint8_t* mk = boxMask.data() + y * r.width;
          for (int x = 0; x < r.width; ++x) {
            if (mk[x]) row[x] = static_cast<uint8_t>((115 * 115 + row[x] * 141 + 128) >> 8);
          }
        }
        for (int cy = 0; cy < r.height / 2; ++cy) {
          uint8_t* row = m.uv + static_cast<int64_t>(r.y / 2 + cy) * m.uvPitch + r.x;
          const uint8_t* m0 = boxMask.data() + 2 * cy * r.width;
          const uint8_t* m1 = m0 + r.width;
          for (int cx = 0; cx < r.width / 2; ++cx) {
            const int covered = (m0[2 * cx] != 0) + (m0[2 * cx + 1] != 0) + (m1[2 * cx] != 0) +
                                (m1[2 * cx + 1] != 0);
            if (covered == 0) continue;
            const int a = 115 * covered / 4;
            row[2 * cx] = static_cast<uint8_t>((94 * a + row[2 * cx] * (256 - a) + 128) >> 8);
            row[2 * cx + 1] =
                static_cast<uint8_t>((227 * a + row[2 * cx + 1] * (256 - a) + 128) >> 8);
          }
        }
      }
    });
    report("16 masks 160x90, 10 % boxes", plugin, floor, 1.5);
  }

  if (run("warp")) {  // the warp
    auto warp = loadRenderPlugin("simple_warp", "SimpleWarpPlugin", tools);
    auto frame = mappedFrame(tools);
    frame->addPayload(
        "transformation.v1", "stabiliser",
        R"({"translation_x": 0.0125, "translation_y": -0.009, "rotation_deg": 1.5, "translation_unit": "normalized"})");
    frame->ctx().output.ensureWritablePicShared();
    const double plugin = medianMs(iterations, [&] { warp->render(frame->ctx()); });
    auto picture = texturedPicture(kW, kH, 9);
    cv::Mat y(kH, kW, CV_8UC1, picture->lumaData(), picture->pitch());
    cv::Mat uv(kH / 2, kW / 2, CV_8UC2, picture->chromaData(), picture->pitch());
    cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(kW / 2.0f, kH / 2.0f), 1.5, 1.0);
    m.at<double>(0, 2) -= 24.0;
    m.at<double>(1, 2) += 9.72;
    cv::Mat mc = m.clone();
    mc.at<double>(0, 2) /= 2.0;
    mc.at<double>(1, 2) /= 2.0;
    cv::Mat yOut, uvOut;
    const double floor = medianMs(iterations, [&] {
      cv::warpAffine(y, yOut, m, y.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
      cv::warpAffine(uv, uvOut, mc, uv.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                     cv::Scalar(128, 128));
    });
    report("warp (shift + 1.5 deg)", plugin, floor, 1.2);
  }

  if (run("inset")) {  // inset 8x against 1x with the same visible area (the whole picture)
    auto pip = loadRenderPlugin("pip_render", "PipRenderPlugin", tools);
    auto frame1 = mappedFrame(tools);
    frame1->setSlave(texturedPicture(1280, 720, 3));
    frame1->addPayload(
        "picture_in_picture.v1", "hint",
        R"({"opacity": 0.92, "position": {"x": 0, "y": 0}, "size": {"w": 1, "h": 1}})");
    auto frame8 = mappedFrame(tools);
    frame8->setSlave(texturedPicture(1280, 720, 3));
    frame8->addPayload(
        "picture_in_picture.v1", "hint",
        R"({"opacity": 0.92, "position": {"x": -3.5, "y": -3.5}, "size": {"w": 8, "h": 8}})");
    const double eight = medianMs(iterations, [&] { pip->render(frame8->ctx()); });
    const double one = medianMs(iterations, [&] { pip->render(frame1->ctx()); });
    report("inset 8x (1x: floor)", eight, one, 1.5);
  }
  return 0;
}
