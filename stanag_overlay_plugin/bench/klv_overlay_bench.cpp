// The KLV text overlay at 1080p (10 blocks of 3 lines, a 60-member payload) against the same
// measureTextBBox, drawBackgroundMapped and drawTextMapped calls alone, measured side by side;
// and the template expansion and conditions of the 10 blocks against that drawing floor.
// Prints medians and ratios.
//
//   build/benchmarks/klv_overlay_bench [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "RenderPluginTesting.hpp"
#include "stanag_overlay_condition.hpp"
#include "stanag_overlay_config.hpp"
#include "stanag_overlay_format.hpp"

namespace {

using namespace render_plugin_testing;
using Clock = std::chrono::steady_clock;

// Times the overlay plugin on a 1080p frame and compares it with the bare Painter calls for the
// same blocks, then times the text work alone. configJson() and payloadJson() feed both sides, so
// plugin and floor draw the same layout and values. The three measurements run one after another
// on one mapped frame, and the text run reuses the block runtimes first used to expand the floor's
// texts. The targets are printed beside the figures and do not affect the exit code.
constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;
constexpr int kBlocks = 10;

// Runs the body once untimed, then sorts the samples and takes the one at size / 2: of 100 samples
// the 51st smallest, not a mean of the middle two. Needs at least one iteration; main asks for no
// fewer than 5.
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

// Members K00 to K59 hold 1000 / (i + 3), from 333.333333 down to 16.129032, so the values differ
// in length.
std::string payloadJson() {
  std::string json = "{";
  for (int i = 0; i < 60; ++i) {
    char member[64];
    std::snprintf(member, sizeof member, "%s\"K%02d\": %.6f", i ? ", " : "", i, 1000.0 / (i + 3));
    json += member;
  }
  return json + "}";
}

// Block b shows keys 3b to 3b + 2, so ten blocks use K00 to K29 and the other 30 members are only
// carried along. Every condition holds, as K00 is 333.33 and the limit 1, so no block drops out of
// the timing. The integer division b / 2 sets two blocks side by side in each of five rows. In the
// raw string \n stays a JSON escape and becomes a line break when parsed.
std::string configJson() {
  std::string json = R"({"overlay": [)";
  for (int b = 0; b < kBlocks; ++b) {
    char block[512];
    std::snprintf(block, sizeof block,
                  R"(%s{"formatString": "ALT %%K%02d m\nLAT %%K%02d\nLON %%{K%02d}", "decimals": 3,
                     "position": {"x": %.3f, "y": %.3f}, "condition": {"key": "K00", "operator": "gt", "value": 1},
                     "formats": {"K%02d": {"decimals": 5, "minValue": -90, "maxValue": 900}}})",
                  b ? ", " : "", b * 3, b * 3 + 1, b * 3 + 2, 0.02 + (b % 2) * 0.5,
                  0.04 + (b / 2) * 0.18, b * 3 + 1);
    json += block;
  }
  return json + "]}";
}

// Maps the output once, before any timing, and leaves the guard in the context, where main later
// finds the mapped picture. The render target must exist before it can be mapped.
std::unique_ptr<FrameFixture> mappedFrame(const RenderTools& tools, uint64_t id) {
  auto frame = std::make_unique<FrameFixture>(flatPicture(kW, kH, 90), id);
  RenderContext& ctx = frame->ctx();
  auto writable = ctx.output.ensureWritablePicShared();
  ctx.renderTarget = writable->makeRenderTarget();
  ctx.backendGuard.emplace(tools.backend->map(*ctx.renderTarget));
  ctx.guardBackend = tools.backend.get();
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which max then raises to 5.
  const int iterations = argc > 1 ? std::max(5, std::atoi(argv[1])) : 100;
  // Must be set before the plugin is loaded; a value already in the environment is kept.
  if (std::getenv("AMENT_PREFIX_PATH") == nullptr) setenv("AMENT_PREFIX_PATH", PAYLOAD_PREFIX, 1);
  RenderTools tools;
  const std::string config = configJson();
  auto plugin = loadRenderPlugin("stanag_overlay_plugin", "StanagOverlayPlugin", tools, config);
  auto frame = mappedFrame(tools, 7);
  frame->addPayload("stanag.v1", "klv", payloadJson(), 7);  // read as frame 7 whatever the id
  uint64_t frameId = 7;
  const double pluginMs = medianMs(iterations, [&] {
    frame->ctx().frameId = ++frameId;  // every frame re-expands (updateEveryNFrames 1)
    // The payload's frame id moves together with the context's, so the two stay equal.
    frame->ctx().payloads->frameId = frameId;
    plugin->render(frame->ctx());
  });

  // The same blocks, texts and Painter calls without the plugin.
  const auto blocks = stanag_overlay::OverlayConfigParser().parse(config);
  const SwJsonObject root = jsonObject(payloadJson());
  std::vector<std::string> keys;
  for (const auto& m : root) keys.push_back(m.first);
  std::vector<stanag_overlay::OverlayRuntime> runtimes(blocks.size());
  stanag_overlay::OverlayTextFormatter formatter;
  stanag_overlay::OverlayConditionEvaluator evaluator;
  std::vector<std::string> texts;
  // Expanded once outside the timing, so the floor holds measuring and drawing but no text work.
  for (size_t i = 0; i < blocks.size(); ++i) {
    texts.push_back(
        formatter.expandTemplate(blocks[i].formatString, &root, blocks[i], runtimes[i], 1, keys));
  }
  MappedNV12& m = frame->ctx().backendGuard->mapped;
  Painter& painter = *tools.painter;
  const double floorMs = medianMs(iterations, [&] {
    for (size_t i = 0; i < blocks.size(); ++i) {
      const int32_t x = (static_cast<int32_t>(kW * blocks[i].positionX) + 1) & ~1;
      const int32_t y = (static_cast<int32_t>(kH * blocks[i].positionY) + 1) & ~1;
      int32_t l = 0, t = 0, r = 0, b = 0;
      if (!painter.measureTextBBox(texts[i], x, y, 16, 0, 0, l, t, r, b)) continue;
      painter.setPenRGB(0, 0, 0);
      // The plugin's margin at 1080 lines is 5, and its rounding up to even turns left - 5 into
      // (left - 4) & ~1 and right + 5 into (right + 6) & ~1.
      painter.drawBackgroundMapped(m, (l - 4) & ~1, (t - 4) & ~1, (r + 6) & ~1, (b + 6) & ~1, 0.5f,
                                   4.0f, 5.0f);
      painter.setPenRGB(255, 255, 255);
      TextStyle style;
      style.size = 16;
      painter.drawTextMapped(m, x, y, texts[i], style);
    }
  });

  uint64_t now = 1000;
  const double textMs = medianMs(iterations, [&] {
    // 33 ms in nanoseconds, about one frame at 30 frames per second, so time moves on for the
    // conditions as in a live stream.
    now += 33000000;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (evaluator.visibility(blocks[i], runtimes[i], &root, now) == stanag_overlay::kHidden)
        continue;
      texts[i] = formatter.expandTemplate(blocks[i].formatString, &root, blocks[i], runtimes[i],
                                          now, keys);
    }
  });

  std::printf("KLV overlay, 1080p, %d blocks of 3 lines, 60-member payload, median of %d\n",
              kBlocks, iterations);
  std::printf("plugin render        %8.3f ms\n", pluginMs);
  std::printf("Painter calls alone  %8.3f ms   ratio %5.2f (target <= 1.2)\n", floorMs,
              pluginMs / floorMs);
  std::printf("expansion+conditions %8.3f ms   share of the floor %5.2f %% (target < 5 %%)\n",
              textMs, 100.0 * textMs / floorMs);
  return 0;
}
