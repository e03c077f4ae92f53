// FusionAlgo created through the algorithm manager's catalogue from the build prefix and driven
// as the host drives it: configuration texts, payloads, the detection cadence and a failing
// detection.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "AlgoPluginCatalog.hpp"
#include "AlgoPluginTesting.hpp"
#include "FusionScenes.hpp"
#include "rclcpp/logging.hpp"

namespace {

using Meta = vision::VisionPicture::BaseMetadata;

// The catalogue is built on first use and shared by the tests of this process. If the rebuild
// throws, call_once stays unfinished and the next caller tries again.
AlgoPluginCatalog& catalog() {
  static AlgoPluginCatalog instance;
  static std::once_flag built;
  std::call_once(built, [] { instance.rebuild(rclcpp::get_logger("fusion_hint_test"), false); });
  return instance;
}

std::shared_ptr<IAlgoPlugin> makeFusion(const std::string& config = std::string()) {
  auto plugin = catalog().createSharedInstance("FusionAlgo");
  // This helper returns a value, so it cannot use the ASSERT macros, which need a void function.
  // An exception ends the test instead and GoogleTest reports it as a failure.
  if (!plugin) throw std::runtime_error("FusionAlgo is not in the catalogue");
  if (!config.empty()) plugin->setConfig(config);
  // The identity and the declarations are asked for before the first update, so the tests start
  // from an instance that has already answered both.
  plugin->getUuid();
  plugin->getOutputDeclarations();
  return plugin;
}

// Reads the plugin's inner state through a function exported by its own library. The text holds
// the settings first and then the counters, for example "... border=0.1 frame=11 last=11 rules=1".
std::string stateOf(IAlgoPlugin& plugin) {
  using Fn = bool (*)(IAlgoPlugin*, char*, size_t);
  const auto fn = algo_plugin_testing::pluginSymbol<Fn>(plugin, "fusion_algo_test_state");
  if (fn == nullptr) throw std::runtime_error("the fusion hint exports no test seam");
  char text[512];
  if (!fn(&plugin, text, sizeof text)) throw std::runtime_error("seam refused");
  return text;
}

// The configuration part of the state.
std::string configOf(IAlgoPlugin& plugin) {
  const std::string s = stateOf(plugin);
  // Cutting at the first counter leaves the settings alone, so they can be compared as one string
  // whatever number of frames has run.
  return s.substr(0, s.find(" frame="));
}

// A state value: "frame", "last" or "rules".
unsigned long long counterOf(IAlgoPlugin& plugin, const std::string& name) {
  const std::string s = stateOf(plugin);
  // The leading space and the equals sign make the match a whole name. They are also the 2 added
  // below: for " last=11 rules=1" the number starts 4 + 2 characters after the space, and stoull
  // stops at the next blank.
  const size_t at = s.find(" " + name + "=");
  if (at == std::string::npos) throw std::runtime_error("no " + name + " in " + s);
  return std::stoull(s.substr(at + name.size() + 2));
}

// Makes the next `count` detections of this instance fail. A failed ASSERT here returns from this
// helper only; the calling test is marked as failed but runs on.
void failDetections(IAlgoPlugin& plugin, int count) {
  using Fn = bool (*)(IAlgoPlugin*, int);
  const auto fn = algo_plugin_testing::pluginSymbol<Fn>(plugin, "fusion_algo_test_fail_detections");
  ASSERT_NE(fn, nullptr);
  ASSERT_TRUE(fn(&plugin, count));
}

// The payload in the writer's member order, numbers with %.4g.
std::string text(const AlgoValue& v) {
  char buffer[64];
  switch (v.index()) {
    case AlgoValue::kBool:
      return v.asBool() ? "true" : "false";
    case AlgoValue::kInt:
      return std::to_string(v.asInt());
    case AlgoValue::kDouble:
      // Four significant digits turn 0.34729636 into 0.3473, and a whole double prints without a
      // point, so 1.0 and the integer 1 read the same in the expected texts.
      std::snprintf(buffer, sizeof buffer, "%.4g", v.asDouble());
      return buffer;
    case AlgoValue::kString:
      return "\"" + v.asString() + "\"";
    case AlgoValue::kObject: {
      std::string out = "{";
      for (const auto& [key, value] : v.asObject()) {
        // A length above 1 means that something already follows the opening brace, so the first
        // member gets no comma. Arrays below use the same test.
        if (out.size() > 1) out += ",";
        out += key + ":" + text(value);
      }
      return out + "}";
    }
    default: {
      std::string out = "[";
      for (const AlgoValue& e : v.asArray()) out += (out.size() > 1 ? "," : "") + text(e);
      return out + "]";
    }
  }
}

// Returns a reference into the caller's vector, which must outlive each use of it.
const AlgoValue& payloadOf(const std::vector<AlgoOutput>& out) {
  if (out.size() != 1 || out[0].type != "picture_in_picture.v1") {
    throw std::runtime_error("one picture_in_picture.v1 output expected");
  }
  return out[0].value;
}

// Runs one update as the host would and returns its payload as text. The debug switch is set on
// each call, so a setting from an earlier cycle does not carry over.
std::string cycle(IAlgoPlugin& plugin, const AlgoPictureList& pictures, bool debug = false) {
  plugin.enableDebug(debug);
  bool ok = false;
  // The vector returned by update is a temporary that lives until the end of this statement.
  // Converting to text inside the same expression copies the payload out before the reference
  // becomes invalid.
  const std::string payload = text(payloadOf(plugin.update(pictures, &ok)));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(plugin.isAlive());
  return payload;
}

// The "items" array of a payload's text.
std::string itemsOf(const std::string& payload) {
  const size_t at = payload.find("pixel_kill:{items:");
  // The marker is 18 characters long, and the count also drops the two closing braces, 18 + 2 =
  // 20. This works because pixel_kill is the last member of the payload; a member written after it
  // would end up in the result.
  return at == std::string::npos ? "<none>" : payload.substr(at + 18, payload.size() - at - 20);
}

std::shared_ptr<vision::VisionPicture> mainPicture(double hfov = -1) {
  auto p = vision::VisionPicture::create(320, 180);
  // Without a positive field of view no metadata is set at all, which is how the tests obtain the
  // missing_fov_metadata reason.
  if (hfov > 0) {
    Meta m;
    m.setDouble(Meta::Keys::kHfovDeg, hfov);
    p->setBaseMetadata(m);
  }
  return p;
}

std::shared_ptr<vision::VisionPicture> slavePicture(double hfov = -1) {
  auto p = fusion_test::greenBorderPicture(160, 128);
  if (hfov > 0) {
    Meta m;
    m.setDouble(Meta::Keys::kHfovDeg, hfov);
    p->setBaseMetadata(m);
  }
  return p;
}

TEST(Surface, IdentityDeclarationAndSchema) {
  auto a = makeFusion();
  auto b = makeFusion();
  EXPECT_EQ(a->getName(), "FusionAlgo");
  EXPECT_FALSE(a->isDynamic());
  const std::string uuid = a->getUuid();
  ASSERT_EQ(uuid.rfind("fusion-algo-", 0), 0u);
  // The prefix "fusion-algo-" is 12 characters long, so at least one more must follow, and from
  // index 12 on there may be digits only.
  EXPECT_GT(uuid.size(), 12u);
  EXPECT_EQ(uuid.find_first_not_of("0123456789", 12), std::string::npos);
  // The identifier is fixed per instance and differs between instances of the same class.
  EXPECT_EQ(a->getUuid(), uuid);
  EXPECT_NE(b->getUuid(), uuid);
  const auto declarations = a->getOutputDeclarations();
  ASSERT_EQ(declarations.size(), 1u);
  EXPECT_EQ(declarations[0].type, "picture_in_picture.v1");
  EXPECT_EQ(declarations[0].count_a, 0u);
  EXPECT_EQ(declarations[0].count_b, 0u);
  EXPECT_TRUE(declarations[0].flag);  // asks for the slave picture
  EXPECT_NE(a->getConfigList().find("\"title\": \"FusionAlgo configuration\""), std::string::npos);
  EXPECT_EQ(a->getPropertyList(), "{}");
  bool ok = false;
  // Initialising with both pictures produces no output; payloads come from update alone.
  EXPECT_TRUE(a->init({mainPicture(), slavePicture()}, BBox{}, &ok).empty());
  EXPECT_TRUE(ok);
}

TEST(Configuration, SettingsAfterTheseTexts) {
  const std::string defaults = "opacity=0.92 offset=(0,0) cal=[] auto=1 period=10 border=0.1";
  struct Case {
    const char* name;
    // Applied in order to one instance, so a case can show what a later text keeps and what it
    // resets. Scalar settings missing from a text keep their value, while a missing calibration
    // becomes empty.
    std::vector<std::string> texts;
    std::string config;
  };
  // Values are converted first and limited afterwards. The word "often" counts as 0 and is raised
  // to period 1, and 4294967301 is 2^32 + 5, so its low 32 bits give 5. The floating value 1e300
  // ends at the upper limit, 120. Calibration fields 30 and 30.0000001 count as one point and the
  // later entry wins. A text with trailing characters is refused whole, so its opacity of 0.5 is
  // not applied.
  const Case cases[] = {
      {"defaults", {}, defaults},
      {"empty object empties the calibration and keeps the rest",
       {R"({"opacity": 0.5, "hfov_calibration": [{"hfov_deg": 10, "offset": {"x": 0.1, "y": 0}}]})",
        "{}"},
       "opacity=0.5 offset=(0,0) cal=[] auto=1 period=10 border=0.1"},
      {"opacity clamped",
       {R"({"opacity": 1.5})"},
       "opacity=1 offset=(0,0) cal=[] auto=1 period=10 border=0.1"},
      {"opacity true",
       {R"({"opacity": true})"},
       "opacity=1 offset=(0,0) cal=[] auto=1 period=10 border=0.1"},
      {"opacity of the wrong type is 0",
       {R"({"opacity": "high"})"},
       "opacity=0 offset=(0,0) cal=[] auto=1 period=10 border=0.1"},
      {"offset x clamped, y kept",
       {R"({"offset": {"y": 0.1}})", R"({"offset": {"x": 0.5}})"},
       "opacity=0.92 offset=(0.3,0.1) cal=[] auto=1 period=10 border=0.1"},
      {"calibration sorted, filtered, clamped and merged",
       {R"({"hfov_calibration": [{"hfov_deg": 30, "offset": {"x": 0.1, "y": 0}},
                                 {"hfov_deg": 10, "offset": {"x": -0.5, "y": 0}},
                                 {"hfov_deg": -5, "offset": {"x": 0, "y": 0}},
                                 {"hfov_deg": 30.0000001, "offset": {"x": 0.2, "y": 0.2}},
                                 {"hfov_deg": 20}, 7, "x"]})"},
       "opacity=0.92 offset=(0,0) cal=[10:(-0.3,0) 30.0000001:(0.2,0.2)] auto=1 period=10 "
       "border=0.1"},
      {"calibration offset members default to 0",
       {R"({"hfov_calibration": [{"hfov_deg": 12, "offset": {}}, {"hfov_deg": "40", "offset": {"y": -1}}]})"},
       "opacity=0.92 offset=(0,0) cal=[12:(0,0) 40:(0,-0.3)] auto=1 period=10 border=0.1"},
      {"period 0",
       {R"({"auto_pixel_kill": {"analysis_period_frames": 0}})"},
       "opacity=0.92 offset=(0,0) cal=[] auto=1 period=1 border=0.1"},
      {"period 500",
       {R"({"auto_pixel_kill": {"analysis_period_frames": 500}})"},
       "opacity=0.92 offset=(0,0) cal=[] auto=1 period=120 border=0.1"},
      {"period 2.7 truncated",
       {R"({"auto_pixel_kill": {"analysis_period_frames": 2.7}})"},
       "opacity=0.92 offset=(0,0) cal=[] auto=1 period=2 border=0.1"},
      {"period: an integer's low 32 bits",
       {R"({"auto_pixel_kill": {"analysis_period_frames": 4294967301}})"},
       "opacity=0.92 offset=(0,0) cal=[] auto=1 period=5 border=0.1"},
      {"period: a huge floating value",
       {R"({"auto_pixel_kill": {"analysis_period_frames": 1e300}})"},
       "opacity=0.92 offset=(0,0) cal=[] auto=1 period=120 border=0.1"},
      {"period: a string",
       {R"({"auto_pixel_kill": {"analysis_period_frames": "often"}})"},
       "opacity=0.92 offset=(0,0) cal=[] auto=1 period=1 border=0.1"},
      {"border ratio clamped",
       {R"({"auto_pixel_kill": {"background_border_ratio": 0.5}})"},
       "opacity=0.92 offset=(0,0) cal=[] auto=1 period=10 border=0.25"},
      {"enabled 0",
       {R"({"auto_pixel_kill": {"enabled": 0}})"},
       "opacity=0.92 offset=(0,0) cal=[] auto=0 period=10 border=0.1"},
      {"enabled as a word is false",
       {R"({"auto_pixel_kill": {"enabled": "yes"}})"},
       "opacity=0.92 offset=(0,0) cal=[] auto=0 period=10 border=0.1"},
      {"enabled 2.5",
       {R"({"auto_pixel_kill": {"enabled": false}})", R"({"auto_pixel_kill": {"enabled": 2.5}})"},
       defaults},
      {"not an object",
       {R"({"opacity": 0.5})", "[1, 2]"},
       "opacity=0.5 offset=(0,0) cal=[] auto=1 period=10 border=0.1"},
      {"trailing text", {R"({"opacity": 0.5} x)"}, defaults},
  };
  for (const Case& c : cases) {
    // A fresh instance per case, because settings persist from one text to the next.
    auto plugin = makeFusion();
    for (const std::string& t : c.texts) plugin->setConfig(t);
    EXPECT_EQ(configOf(*plugin), c.config) << c.name;
  }
}

TEST(Frames, PayloadsForTheseFrames) {
  const std::string hidden =
      "{position:{x:0,y:0},size:{w:1,h:1},opacity:0,fusion_mode:\"hidden\",reason:\"%s\","
      "linear_fov_scale:1,source_crop:{x:0,y:0,w:1,h:1},pixel_kill:{items:%s}}";
  // Fills the template's two placeholders in order, first the reason, then the items. The result
  // is cut at 511 characters, so a much longer rule list would make the comparison fail.
  auto hiddenPayload = [&hidden](const char* reason, const std::string& items) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, hidden.c_str(), reason, items.c_str());
    return std::string(buffer);
  };
  auto plugin = makeFusion();
  // Frame 1 has no slave picture, so nothing is detected and the item list is empty.
  EXPECT_EQ(cycle(*plugin, {mainPicture(60)}), hiddenPayload("missing_slave_picture", "[]"));

  // The detection runs in the next cycle, so OpenCV's generator is seeded right before it.
  cv::setRNGSeed(4242);
  // Detection does not depend on the plan: the hint is hidden for lack of a field of view, yet the
  // payload already carries the rules. The following frame lies within the detection period of 10
  // and must repeat these items unchanged.
  const std::string noFov = cycle(*plugin, {mainPicture(), slavePicture()});
  const std::string items = itemsOf(noFov);
  ASSERT_EQ(items.rfind("[{color:{r:", 0), 0u) << noFov;  // the green border's rule at least
  EXPECT_NE(items.find("tolerance:{y:8,u:6,v:6}"), std::string::npos) << items;
  EXPECT_EQ(noFov, hiddenPayload("missing_fov_metadata", items));

  // Main 60°, slave 20° at the aspects of 1920 x 1080 and 640 x 512: the planned inset.
  EXPECT_EQ(
      cycle(*plugin, {mainPicture(60), slavePicture(20)}),
      "{position:{x:0.3473,y:0.2828},size:{w:0.3054,h:0.4344},opacity:0.92,fusion_mode:\"detail\","
      "reason:\"ok\",linear_fov_scale:0.3642,source_crop:{x:0,y:0,w:1,h:1},pixel_kill:{items:" +
          items + "}}");

  // Offsets and calibration move it; the next payload after turning the automatic pixel kill off
  // has no items.
  plugin->setConfig(R"({"opacity": 0.5, "offset": {"x": 0.1},
                        "hfov_calibration": [{"hfov_deg": 60, "offset": {"x": 0, "y": -0.05}}],
                        "auto_pixel_kill": {"enabled": 0}})");
  // x = 0.3473 + 0.1 from the fixed offset, and y = 0.2828 - 0.05 from the calibration point at 60
  // degrees, the main camera's field.
  EXPECT_EQ(
      cycle(*plugin, {mainPicture(60), slavePicture(20)}),
      "{position:{x:0.4473,y:0.2328},size:{w:0.3054,h:0.4344},opacity:0.5,fusion_mode:\"detail\","
      "reason:\"ok\",linear_fov_scale:0.3642,source_crop:{x:0,y:0,w:1,h:1},pixel_kill:{items:[]}}");
  EXPECT_EQ(counterOf(*plugin, "rules"), 0u);
}

// Counter values at which a detection ran, over `frames` updates with a slave picture.
std::vector<unsigned long long> detectionFrames(IAlgoPlugin& plugin, int frames) {
  std::vector<unsigned long long> at;
  auto slave = slavePicture();
  for (int i = 0; i < frames; ++i) {
    cycle(plugin, {mainPicture(), slave});
    const unsigned long long frame = counterOf(plugin, "frame");
    // "last" is the frame number of the latest detection attempt, so it equals the current number
    // only when this very update tried one. Failed attempts count too.
    if (counterOf(plugin, "last") == frame) at.push_back(frame);
  }
  return at;
}

TEST(Frames, DetectionCadence) {
  auto plugin = makeFusion();
  // The frame counter is 1 after the first update, and with the default period of 10 the next
  // detections fall on 11, 21 and 31.
  EXPECT_EQ(detectionFrames(*plugin, 35), (std::vector<unsigned long long>{1, 11, 21, 31}));

  // A frame without a slave empties the rules; the next slave frame detects at once.
  cycle(*plugin, {mainPicture()});
  EXPECT_EQ(counterOf(*plugin, "rules"), 0u);
  // Frame 36, the one without a slave, was counted too. Frame 37 detects although 31 + 10 = 41 has
  // not been reached, because no rules are left.
  EXPECT_EQ(detectionFrames(*plugin, 1), (std::vector<unsigned long long>{37}));
  EXPECT_GT(counterOf(*plugin, "rules"), 0u);
  // So does an empty slave pointer.
  cycle(*plugin, {mainPicture(), nullptr});
  EXPECT_EQ(counterOf(*plugin, "rules"), 0u);

  // Turning the automatic pixel kill off empties the rules without detecting.
  detectionFrames(*plugin, 1);
  // With period 1 each frame would be due, so the empty list for frames 40 to 42 shows that the
  // switch alone stops the detection.
  plugin->setConfig(R"({"auto_pixel_kill": {"enabled": false, "analysis_period_frames": 1}})");
  EXPECT_TRUE(detectionFrames(*plugin, 3).empty());
  EXPECT_EQ(counterOf(*plugin, "rules"), 0u);
  plugin->setConfig(R"({"auto_pixel_kill": {"enabled": true, "analysis_period_frames": 1}})");
  // Switching it back on detects in the first frame, 43, and from there on in each frame because
  // of the period of 1.
  EXPECT_EQ(detectionFrames(*plugin, 3), (std::vector<unsigned long long>{43, 44, 45}));
}

TEST(Frames, AFailingDetectionKeepsTheRulesAndTheInstance) {
  auto plugin = makeFusion();
  detectionFrames(*plugin, 1);
  const unsigned long long rules = counterOf(*plugin, "rules");
  ASSERT_GT(rules, 0u);
  // This is frame 2, within the period, so its payload holds the rules found in frame 1 for the
  // later comparison.
  const std::string before = cycle(*plugin, {mainPicture(), slavePicture()});

  // Armed after frame 2. The nine updates below are frames 3 to 11, and the failure stays pending
  // until a detection is due in frame 11.
  failDetections(*plugin, 1);
  // The plugin's log lines go to standard output. They are captured around the loop, which runs
  // with debug on.
  testing::internal::CaptureStdout();
  std::vector<std::string> payloads;
  for (int i = 0; i < 9; ++i)
    payloads.push_back(cycle(*plugin, {mainPicture(), slavePicture()}, true));
  const std::string out = testing::internal::GetCapturedStdout();
  // Frame 11 was due: it failed, the rules stayed and the next detection waits a period.
  EXPECT_EQ(counterOf(*plugin, "frame"), 11u);
  // The failed attempt is recorded as the latest one. Without that, frame 12 would be due again at
  // once.
  EXPECT_EQ(counterOf(*plugin, "last"), 11u);
  EXPECT_EQ(counterOf(*plugin, "rules"), rules);
  EXPECT_EQ(itemsOf(payloads.back()), itemsOf(before));
  EXPECT_NE(out.find("[AlgoPlugin INFO] [FusionAlgo] auto_pixel_kill detection failed: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("; keeping " + std::to_string(rules) + " rules\n"), std::string::npos) << out;
  // The recompute line belongs to a completed detection, so it must not appear beside the failure
  // message.
  EXPECT_EQ(out.find("auto_pixel_kill recompute"), std::string::npos) << out;
  // Covers frames 12 to 21: a full period after the failure in 11, only 21 tries again.
  EXPECT_EQ(detectionFrames(*plugin, 10), (std::vector<unsigned long long>{21}));

  // Without rules a failing detection leaves none and the next frame tries again.
  cycle(*plugin, {mainPicture()});
  // Frame 22 had no slave and emptied the rules. Two failures are armed, so that frames 23 and 24
  // both try and both fail.
  failDetections(*plugin, 2);
  EXPECT_EQ(detectionFrames(*plugin, 2), (std::vector<unsigned long long>{23, 24}));
  EXPECT_EQ(counterOf(*plugin, "rules"), 0u);
  // The armed failures are used up and there are still no rules, so frame 25 tries again without
  // waiting for the period to pass.
  EXPECT_EQ(detectionFrames(*plugin, 1), (std::vector<unsigned long long>{25}));
}

TEST(Frames, DebugLines) {
  auto plugin = makeFusion();
  testing::internal::CaptureStdout();
  cycle(*plugin, {mainPicture()}, false);
  // With debug off an update must print nothing at all.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  cycle(*plugin, {mainPicture()}, true);
  cycle(*plugin, {mainPicture(60), slavePicture(20)}, true);
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 tests for a prefix. The hidden frame therefore logs its mode line alone,
  // and the next frame's recompute line must follow directly. The text stops at "rules=" because
  // the number of rules depends on the clustering.
  EXPECT_EQ(
      out.rfind(
          "[AlgoPlugin INFO] [FusionAlgo] mode=hidden reason=missing_slave_picture scale=1.000 "
          "hfov=0.000 offset=(0.000,0.000) pos=(0.000,0.000) size=(1.000,1.000) "
          "crop={enabled=0 x=0.000 y=0.000 w=1.000 h=1.000} pixel_kill={auto=0 final=0}\n"
          "[AlgoPlugin INFO] [FusionAlgo] auto_pixel_kill recompute enabled=1 rules=",
          0),
      0u)
      << out;
  EXPECT_NE(out.find(" border=0.100 cadence=10 #0=("), std::string::npos) << out;
  // This line is looked for after a line break and not at a fixed position, since the rule details
  // before it vary. In the frame that detects, the recompute line comes before the mode line.
  EXPECT_NE(
      out.find("\n[AlgoPlugin INFO] [FusionAlgo] mode=detail reason=ok scale=0.364 hfov=60.000 "
               "offset=(0.000,0.000) pos=(0.347,0.283) size=(0.305,0.434) "
               "crop={enabled=0 x=0.000 y=0.000 w=1.000 h=1.000} pixel_kill={auto="),
      std::string::npos)
      << out;
}

}  // namespace
