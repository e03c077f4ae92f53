// StanagOverlayPlugin loaded through pluginlib, drawing with the real Painter and backend on
// imaging-layer pictures; payloads are written into the registry by the imaging layer's
// provider and read back through the registry consumer, as the render node reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "RenderPluginTesting.hpp"
#include "SwJsonDocument.h"
#include "node_utility/StoredPluginConfig.hpp"
#include "vision/RegistryContracts.hpp"

namespace {

using namespace render_plugin_testing;

// Luma of the blank pictures. Every check for drawn or undrawn pixels compares with it.
constexpr uint8_t kGrey = 128;

// Shared by namespaces and registry keys, so no two tests use the same namespace and no two
// payloads the same key, even within one process.
int counter = 0;

// One frame whose "stanag.v1" inputs are read from the registry.
class RegistryFrame {
 public:
  // The context receives the addresses of source_ and inputs_, and the read callback captures
  // this. The object must therefore stay where it was built for as long as the context is used,
  // which is why the fixture's frame() returns it behind a unique_ptr.
  RegistryFrame(const std::string& ns, uint32_t w, uint32_t h, uint64_t frameId)
      : fixture_(flatPicture(w, h, kGrey), frameId), consumer_(ns) {
    source_.frameId = frameId;
    source_.read = [this](uint64_t frame, const std::string& key) {
      return consumer_.readFramePayload(frame, key);
    };
    fixture_.ctx().payloads = &source_;
    fixture_.ctx().inputsByType = &inputs_;
  }
  // An input of producer `uuid` whose payload `json` is written for `payloadFrame` (0: this frame).
  void add(vision::RegistryContractProvider& provider, const std::string& uuid,
           const std::string& json, uint64_t payloadFrame = 0, bool lookback = false) {
    // The counter makes the key unique even when one producer adds two inputs to the same frame.
    const std::string key =
        provider.providerName() + "/" + uuid + "/stanag.v1/" + std::to_string(++counter);
    const uint64_t frame = payloadFrame != 0 ? payloadFrame : fixture_.ctx().frameId;
    // A fatal assertion in a helper leaves just the helper: the test is marked failed but runs on,
    // without this input.
    ASSERT_TRUE(provider.writeFramePayload(frame, key, SwAny(jsonObject(json))));
    RenderInput input;
    input.type = "stanag.v1";
    input.registryKey = key;
    input.payloadKey = key;
    input.producer = provider.providerName();
    input.uuid = uuid;
    // Stays 0 for a payload of the current frame, although the payload was written under the
    // frame's real id above.
    input.payloadFrameId = payloadFrame;
    input.fromLookback = lookback;
    inputs_["stanag.v1"].push_back(input);
    // Emptied with each added input, so that render finds no entries here from before the inputs
    // changed.
    fixture_.ctx().producerViews.clear();
  }
  // A producer that is known by its status alone: no input and no payload, as when its data never
  // arrived.
  void addStatusOnly(const std::string& uuid) {
    RenderProducerStatus s;
    s.type = "stanag.v1";
    s.registryKey = "k/" + uuid;
    s.uuid = uuid;
    s.state = kRenderProducerMissing;
    fixture_.addStatus(s);
  }
  RenderContext& ctx() { return fixture_.ctx(); }
  std::shared_ptr<const vision::VisionPicture> finish() { return fixture_.finish(); }

 private:
  FrameFixture fixture_;
  vision::RegistryContractConsumer consumer_;
  RenderPayloadSource source_;
  std::unordered_map<std::string, std::vector<RenderInput>> inputs_;
};

// Compares size and luma. Pictures that differ in chroma alone count as the same, so tests that
// rely on this use texts or backgrounds that show in brightness.
bool sameLuma(const vision::VisionPicture& a, const vision::VisionPicture& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (uint32_t y = 0; y < a.height(); ++y) {
    for (uint32_t x = 0; x < a.width(); ++x) {
      if (lumaAt(a, static_cast<int>(x), static_cast<int>(y)) !=
          lumaAt(b, static_cast<int>(x), static_cast<int>(y))) {
        return false;
      }
    }
  }
  return true;
}

// Holds for pictures made by RegistryFrame, which start out as flat kGrey.
bool untouched(const vision::VisionPicture& p) {
  for (uint32_t y = 0; y < p.height(); ++y) {
    for (uint32_t x = 0; x < p.width(); ++x) {
      if (lumaAt(p, static_cast<int>(x), static_cast<int>(y)) != kGrey) return false;
    }
  }
  return true;
}

// The luma plane as a binary PGM, for looking at a result by eye.
void dumpPgm(const vision::VisionPicture& p, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << p.width() << " " << p.height() << "\n255\n";
  for (uint32_t y = 0; y < p.height(); ++y) {
    // Written row by row because the pitch may exceed the width, and the padding must not get into
    // the file. The 64-bit factor keeps the offset from wrapping at 32 bits.
    out.write(reinterpret_cast<const char*>(p.lumaData() + uint64_t{y} * p.pitch()), p.width());
  }
}

// Two keys in one line, so that a comparison with a reference picture shows from which producer
// each value came. A key without a value shows the default "--".
const char kAltBlock[] = R"({"overlay":[{"formatString":"ALT %alt %only2","bgAlpha":1.0}]})";

// Pictures are judged against a reference picture instead of stored images: the same text drawn by
// a second plugin instance must give the same luma. This keeps the tests independent of the exact
// glyph shapes.
class StanagOverlayTest : public ::testing::Test {
 protected:
  // A fresh namespace for each test, so payloads of one test are not found by another.
  void SetUp() override { ns_ = "/klv_overlay_t" + std::to_string(++counter); }

  std::shared_ptr<IRenderPlugin> load(const std::string& config = kAltBlock) {
    return loadRenderPlugin("stanag_overlay_plugin", "StanagOverlayPlugin", tools_, config);
  }
  std::unique_ptr<RegistryFrame> frame(uint64_t id = 7, uint32_t w = 640, uint32_t h = 360) {
    return std::make_unique<RegistryFrame>(ns_, w, h, id);
  }
  // The picture `config` gives for a single producer with `json`.
  std::shared_ptr<const vision::VisionPicture> reference(const std::string& json,
                                                         const std::string& config = kAltBlock) {
    // A new plugin and provider for each call, so no stored text, timer or earlier block state can
    // leak into the expected picture.
    auto plugin = load(config);
    vision::RegistryContractProvider provider(ns_, "Ref");
    auto f = frame();
    f->add(provider, "ref", json);
    plugin->render(f->ctx());
    return f->finish();
  }

  std::string ns_;
  RenderTools tools_;
};

TEST_F(StanagOverlayTest, SurfaceThroughPluginlib) {
  auto a = load();
  auto b = load();
  EXPECT_STREQ(a->getName(), "StanagOverlayPlugin");
  // The identifier is stable for one instance but differs between two instances of the same
  // plugin.
  EXPECT_EQ(a->getUuid(), a->getUuid());
  EXPECT_NE(a->getUuid(), b->getUuid());
  EXPECT_EQ(a->getUuid().rfind("stanagoverlay-", 0), 0u);
  EXPECT_EQ(a->input_types(), std::vector<std::string>{"stanag.v1"});
  const auto req = a->input_requirements();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].type, "stanag.v1");
}

TEST_F(StanagOverlayTest, FirstProducerWinsAKeyAndOthersAddTheirs) {
  auto plugin = load();
  vision::RegistryContractProvider one(ns_, "KlvA");
  vision::RegistryContractProvider two(ns_, "KlvB");
  auto f = frame();
  // Added in the opposite order to the expected priority, so the test fails if the order of
  // arrival decides instead of the sorting.
  f->add(two, "b-klv", R"({"alt": 2, "only2": "yes"})");
  f->add(one, "a-klv", R"({"alt": 1})");  // sorted first among producers without status
  plugin->render(f->ctx());
  const auto merged = f->finish();
  EXPECT_FALSE(untouched(*merged));
  EXPECT_TRUE(sameLuma(*merged, *reference(R"({"alt": 1, "only2": "yes"})")));
  // The counter-check: proves that the two values give different pictures, without which the
  // comparison above would say nothing about who won.
  EXPECT_FALSE(sameLuma(*merged, *reference(R"({"alt": 2, "only2": "yes"})")));

  // The available keys are the merged member names; a control byte in one still gives JSON.
  auto g = frame(8);
  // "only2" was in the previous frame but not in this one, so the list checked below must have
  // exactly two entries: the keys are those of the latest render, not a growing collection.
  g->add(one, "a-klv", std::string("{\"alt\": 1, \"ctl\\u0001\": 3}"));
  plugin->render(g->ctx());
  SwJsonDocument doc;
  SwString error;
  ASSERT_TRUE(doc.loadFromJson(SwString(plugin->getConfigList()), error)) << error;
  const SwJsonValue& keys = doc.root()
                                .toObject()
                                .at("properties")
                                .toObject()
                                .at("availableKeys")
                                .toObject()
                                .at("default");
  ASSERT_TRUE(keys.isArray());
  ASSERT_EQ(keys.arrayPtr()->size(), 2u);
  EXPECT_EQ(keys.arrayPtr()->at(1).toString(), std::string("ctl\x01"));
}

TEST_F(StanagOverlayTest, EmptyPayloadNeverReplacesAndLookbackContributes) {
  const auto expected = reference(R"({"alt": 5})");
  // Both orders, because an empty object that arrives last must not wipe the values, and one that
  // arrives first must not block them.
  for (const bool emptyFirst : {true, false}) {
    auto plugin = load();
    vision::RegistryContractProvider p(ns_, "Klv");
    auto f = frame();
    if (emptyFirst) f->add(p, "u", "{}");
    f->add(p, "u", R"({"alt": 5})");
    if (!emptyFirst) f->add(p, "u", "{}");
    plugin->render(f->ctx());
    EXPECT_TRUE(sameLuma(*f->finish(), *expected)) << emptyFirst;
  }
  auto plugin = load();
  vision::RegistryContractProvider p(ns_, "Klv");
  auto f = frame(7);
  // The payload is stored under frame 5 while the picture is frame 7, so it is found only if the
  // plugin reads with the input's payloadFrameId and not with the picture's id.
  f->add(p, "u", R"({"alt": 5})", 5, true);  // served from frame 5 by look-back
  plugin->render(f->ctx());
  EXPECT_TRUE(sameLuma(*f->finish(), *expected));
}

TEST_F(StanagOverlayTest, FallbackLineSequenceAndMissingProducers) {
  for (const bool debug : {true, false}) {
    auto plugin = load();
    plugin->enableDebug(debug);
    vision::RegistryContractProvider p(ns_, "Klv");
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    // 125 frames reach past the second periodic report: lines are expected at misses 1, 60 and
    // 120.
    for (uint64_t id = 1; id <= 125; ++id) {
      auto f = frame(id, 64, 36);
      // Two different ways to have no data, a status without inputs and an input with an empty
      // object. Both count, hence providers_missing=2 in the expected line.
      f->addStatusOnly("no-inputs");
      f->add(p, "empty", "{}");
      plugin->render(f->ctx());
      EXPECT_TRUE(untouched(*f->finish()));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string err = testing::internal::GetCapturedStderr();
    if (!debug) {
      // With debugging off the same 125 misses must leave stderr empty.
      EXPECT_TRUE(err.empty()) << err;
      continue;
    }
    std::istringstream lines(err);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) got.push_back(line);
    ASSERT_GE(got.size(), 3u) << err;
    // Besides the three lines tied to the miss count, a slow run may log more as time passes, so
    // the bound grows by one line for each two seconds, plus one. A run of 5 seconds allows 3 + 2
    // + 1 = 6 lines.
    EXPECT_LE(got.size(), 3u + static_cast<size_t>(seconds / 2.0) + 1) << err;
    EXPECT_EQ(got[0],
              "[StanagOverlay][Fallback] frame=1 decision=skip miss_count=1 providers_missing=2 "
              "providers_using_lookback=0");
    EXPECT_NE(err.find("frame=60 decision=skip miss_count=60 "), std::string::npos);
    EXPECT_NE(err.find("frame=120 decision=skip miss_count=120 "), std::string::npos);
  }
}

TEST_F(StanagOverlayTest, TextAndBackgroundWhereTheScaleArithmeticPutsThem) {
  struct Case {
    uint32_t w, h;
    int textSize, margin;
  };
  // The expected sizes scale with the picture height relative to 1080 lines, fractions dropped.
  // The default text size 16 at 720 lines gives 16 * 720 / 1080 = 10.67, so 10; the margin 5 gives
  // 3.33, so 3.
  for (const Case& c :
       {Case{1280, 720, 10, 3}, Case{1920, 1080, 16, 5}, Case{3840, 2160, 32, 10}}) {
    auto plugin = load(R"({"overlay":[{"formatString":"LAT %lat","bgColor":"#000000","bgAlpha":1.0,
                          "position":{"x":0.25,"y":0.5}}]})");
    vision::RegistryContractProvider p(ns_, "Klv");
    auto f = frame(7, c.w, c.h);
    f->add(p, "u", R"({"lat": 48.85})");
    plugin->render(f->ctx());
    const auto pic = f->finish();
    if (c.h == 1080) dumpPgm(*pic, ::testing::TempDir() + "klv_overlay_1080.pgm");

    // Positions are fractions of the picture, cut to whole pixels and then raised to an even
    // number: 320 stays 320, 321 would become 322.
    const int x = ((static_cast<int>(c.w * 0.25f)) + 1) & ~1;
    const int y = ((static_cast<int>(c.h * 0.5f)) + 1) & ~1;
    int l = 0, t = 0, r = 0, b = 0;
    // The measured string must equal the expanded text. The block sets no decimals, so 48.85
    // appears in its plain text form with six digits.
    ASSERT_TRUE(
        tools_.painter->measureTextBBox("LAT 48.850000", x, y, c.textSize, 0, 0, l, t, r, b));
    const auto even = [](int v) { return (v + 1) & ~1; };
    // The box handed to the Painter, then grown by the margin on every side.
    const int L = even(l - c.margin) - c.margin, R = even(r + c.margin) + c.margin;
    const int T = even(t - c.margin) - c.margin, B = even(b + c.margin) + c.margin;
    const int midY = (T + B) / 2, midX = (L + R) / 2;
    SCOPED_TRACE(std::to_string(c.h) + " lines");
    // The samples lie one to three pixels on either side of each edge, so a box that is shifted or
    // sized wrongly by a few pixels fails. The opaque black background must be dark inside and the
    // grey intact outside.
    EXPECT_LT(lumaAt(*pic, L + 2, midY), 40);
    EXPECT_EQ(lumaAt(*pic, L - 2, midY), kGrey);
    EXPECT_LT(lumaAt(*pic, R - 3, midY), 40);
    EXPECT_EQ(lumaAt(*pic, R + 1, midY), kGrey);
    EXPECT_LT(lumaAt(*pic, midX, T + 2), 40);
    EXPECT_EQ(lumaAt(*pic, midX, T - 2), kGrey);
    EXPECT_EQ(lumaAt(*pic, midX, B + 1), kGrey);
    // Counts clearly white pixels. More of them than the text size means that glyphs were drawn,
    // not just a few stray bright spots.
    int bright = 0;
    for (int yy = t; yy < b; ++yy) {
      for (int xx = l; xx < r; ++xx) bright += lumaAt(*pic, xx, yy) > 200 ? 1 : 0;
    }
    EXPECT_GT(bright, c.textSize) << "white text inside the measured box";
  }
}

TEST_F(StanagOverlayTest, UpdateEveryNFramesRedrawsTheStoredText) {
  const std::string config =
      R"({"overlay":[{"formatString":"N %n","bgAlpha":1.0,"updateEveryNFrames":5}]})";
  // Frames are counted, not ids: a camera's ids step by 1 alone and by 2 when the composed
  // pictures share its namespace.
  for (const uint64_t step : {1u, 2u}) {
    // A new plugin for each step, so that the frame count starts again at the first frame.
    auto plugin = load(config);
    vision::RegistryContractProvider p(ns_, "Klv");
    std::vector<std::shared_ptr<const vision::VisionPicture>> pics;
    for (uint64_t n = 1; n <= 11; ++n) {
      auto f = frame(100 + n * step);
      // Each frame carries a different number, so a picture tells which frame's text it shows.
      f->add(p, "u", "{\"n\": " + std::to_string(n * 111) + "}");
      plugin->render(f->ctx());
      pics.push_back(f->finish());
    }
    for (uint64_t n = 1; n <= 11; ++n) {
      // With an interval of 5 the text changes at frames 1, 6 and 11. Frame 8 has the payload 888
      // but must still show "N 666" from frame 6.
      const uint64_t shownFrom = n <= 5 ? 1 : (n <= 10 ? 6 : 11);
      EXPECT_TRUE(sameLuma(*pics[n - 1],
                           *reference("{\"n\": " + std::to_string(shownFrom * 111) + "}", config)))
          << "step " << step << ", frame " << n;
    }
  }
}

TEST_F(StanagOverlayTest, PenRestoredAndNothingDrawnWithoutBlocksOrText) {
  auto plugin = load(R"({"overlay":[{"formatString":"%absent","missingPlaceholder":""},
                        {"formatString":"X","textColor":"#FF0000","bgColor":"#00FF00","thickness":9}]})");
  // Values that neither block uses, so a pen that is left as the second block set it (thickness 9)
  // cannot pass for the restored one.
  tools_.painter->setPenRGB(1, 2, 3);
  tools_.painter->setPenThickness(7);
  const Painter::Pen before = tools_.painter->getPen();
  vision::RegistryContractProvider p(ns_, "Klv");
  auto f = frame();
  f->add(p, "u", R"({"alt": 1})");
  plugin->render(f->ctx());
  // The first block expands to an empty text. The second must still be drawn, so an empty block
  // skips itself and not the rest of the list.
  EXPECT_FALSE(untouched(*f->finish()));
  const Painter::Pen after = tools_.painter->getPen();
  EXPECT_EQ(after.r, before.r);
  EXPECT_EQ(after.g, before.g);
  EXPECT_EQ(after.b, before.b);
  EXPECT_EQ(after.thickness, before.thickness);

  // An empty expanded text draws nothing, not even its background.
  auto empty = load(R"({"overlay":[{"formatString":"%absent","missingPlaceholder":""}]})");
  auto g = frame();
  g->add(p, "u", R"({"alt": 1})");
  empty->render(g->ctx());
  EXPECT_TRUE(untouched(*g->finish()));
  // The key list reflects the payload that was rendered, whether or not a template uses the key:
  // no block here mentions "alt".
  EXPECT_NE(plugin->getConfigList().find("[\"alt\"]"), std::string::npos);

  // A text that is no configuration keeps the blocks; an empty "overlay" list removes them.
  for (const char* unreadable : {"{not json", "{\"overlay\":[{}]} x", "[1]", "{\"overlays\":[]}"}) {
    // The same instance receives one unusable text after another, so the "X" block has to survive
    // all of them.
    plugin->setConfig(unreadable);
    auto h = frame();
    h->add(p, "u", R"({"alt": 1})");
    plugin->render(h->ctx());
    EXPECT_FALSE(untouched(*h->finish())) << unreadable;
  }
  // A valid configuration that happens to hold no blocks, in contrast to the texts above.
  plugin->setConfig(R"({"overlay":[]})");
  auto cleared = frame();
  cleared->add(p, "u", R"({"alt": 1})");
  plugin->render(cleared->ctx());
  EXPECT_TRUE(untouched(*cleared->finish()));
}

// The deployed configuration: the time block, and below it the position block, whose
// backgrounds do not overlap (no darker band where both would meet) at 720, 1080 and 2160
// lines. Without a sensor position the picture is the time block's alone.
TEST_F(StanagOverlayTest, DeployedBlocksStackAndThePositionVanishesWithoutAFix) {
  std::ifstream in(KLV_OVERLAY_DEPLOY_CONFIG);
  ASSERT_TRUE(in.good()) << KLV_OVERLAY_DEPLOY_CONFIG;
  std::stringstream text;
  text << in.rdbuf();
  // The plugin's configuration is embedded in the deployment file, so it is taken out the way the
  // node's own helper reads it and then used like any other configuration text.
  const std::string config = node_utility::storedPluginConfigMember(
      jsonObject(text.str()).at("config_registry_json").toObject().at("StanagOverlayPlugin"));
  // The first block alone, written back to JSON. It serves as the reference for the picture in
  // which the position block has vanished.
  const std::string timeOnly =
      SwJsonDocument(jsonObject(config).at("overlay").toArray().at(0).toObject()).toJson();
  // Deliberately left without the closing brace: the position part supplies it, or "}" is appended
  // when there is no position.
  const std::string time = R"({"UNIX_TIMESTAMP": 1700000000000000)";
  const std::string position = R"(, "SENSOR_LATITUDE": 44.34912, "SENSOR_LONGITUDE": 4.76903})";
  for (const uint32_t h : {720u, 1080u, 2160u}) {
    SCOPED_TRACE(h);
    const uint32_t w = h * 16 / 9;
    auto draw = [&](const std::string& cfg, const std::string& json) {
      auto plugin = load(cfg);
      vision::RegistryContractProvider p(ns_, "Klv");
      auto f = frame(9, w, h);
      f->add(p, "u", json);
      plugin->render(f->ctx());
      return f->finish();
    };
    const auto withFix = draw(config, time + position);
    // A column in the backgrounds' left margin, left of every glyph.
    const float scale = static_cast<float>(h) / 1080.0f;
    const int32_t x = (static_cast<int32_t>(static_cast<float>(w) * 0.005f) + 1) & ~1;
    // Follows the background's placement and goes one pixel further in. At 1080 lines x is 9.6,
    // cut to 9 and raised to 10; minus the margin 5, plus 1, gives 6, so column 7 is sampled, left
    // of the text that starts at 10.
    const int32_t column = ((x - static_cast<int32_t>(std::lround(scale * 5.0f)) + 1) & ~1) + 1;
    uint8_t darkest = kGrey;
    // Counts the rows darker than the blank picture in the lowest fifth. As a side effect it also
    // records the darkest value seen, which carries over between calls, so the check on darkest
    // belongs right after the first one.
    auto shadedRows = [&](const vision::VisionPicture& picture) {
      uint32_t rows = 0;
      for (uint32_t y = h * 8 / 10; y < h; ++y) {
        const uint8_t v = lumaAt(picture, column, static_cast<int>(y));
        darkest = std::min(darkest, v);
        rows += v < kGrey;
      }
      return rows;
    };
    const uint32_t bothBlocks = shadedRows(*withFix);
    // The bound scales with the height: 26 rows at 720 lines, 40 at 1080 and 80 at 2160. One block
    // of about 30 rows at 1080 lines cannot reach it.
    EXPECT_GT(bothBlocks, 40 * h / 1080) << "two blocks of about 30 rows each at 1080 lines";
    // A half transparent black over 128 leaves about 64, a second one on top about 32. The bound
    // of 62 allows for rounding but not for a second layer.
    EXPECT_GE(darkest, kGrey / 2 - 2) << "one background over another";

    const auto withoutFix = draw(config, time + "}");
    // Losing one of two similar blocks should leave about half of the rows; three quarters leaves
    // room for blocks of unequal height.
    EXPECT_LT(shadedRows(*withoutFix), bothBlocks * 3 / 4) << "the position block is gone";
    // The row count cannot show leftovers outside the sampled column, so the whole picture is
    // compared with one drawn from the time block alone.
    EXPECT_TRUE(sameLuma(*withoutFix, *draw("{\"overlay\":[" + timeOnly + "]}", time + "}")));
  }
}

}  // namespace
