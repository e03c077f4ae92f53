// The tracker plugin's parts without instance state: configuration reading and clamping, the
// runtime mapping, geometry and angle helpers, text escaping, the overlay chain and the engine
// path rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tarvelin_plugin/TarvelinConfig.hpp"
#include "tarvelin_plugin/TarvelinInternal.hpp"

using namespace tarvelin_algo_internal;
namespace fs = std::filesystem;

namespace {

// Each call starts from a default-built TarvelinConfig, so a result is the defaults plus whatever
// the text overrides, and calls don't affect each other. A parse error is recorded with
// EXPECT_TRUE, which doesn't stop the test, so apply still runs on the document afterwards. The
// optional pointer receives apply's own return value.
TarvelinConfig applied(const std::string& json, bool* changed = nullptr) {
  SwJsonDocument doc;
  SwString error;
  EXPECT_TRUE(doc.loadFromJson(SwString(json), error)) << json;
  TarvelinConfig c;
  const bool ch = tarvelin_cfg::apply(doc, c);
  if (changed) *changed = ch;
  return c;
}

}  // namespace

TEST(TarvelinConfigTest, ReadsCoercesAndClamps) {
  // Numbers are clamped (500 becomes 100), while numeric strings and booleans are converted ("7"
  // gives 7, true gives 1). Text that is no number, or a section that isn't an object, leaves the
  // default of 45.
  struct Case {
    const char* json;
    int iterations;
  } cases[] = {
      {R"({"learning":{"update_iterations":500}})", 100},
      {R"({"learning":{"update_iterations":"7"}})", 7},
      {R"({"learning":{"update_iterations":"abc"}})", 45},
      {R"({"learning":{"update_iterations":true}})", 1},
      {R"({"learning":5})", 45},
  };
  for (const Case& c : cases) EXPECT_EQ(applied(c.json).update_iterations, c.iterations) << c.json;

  // An unrecognised word such as "maybe" reads as false rather than keeping the default, whereas
  // null leaves the field at true.
  struct BoolCase {
    const char* value;
    bool expected;
  } bools[] = {{"\"yes\"", true}, {"\"on\"", true},     {"\"1\"", true}, {"\"TRUE\"", true},
               {"\"no\"", false}, {"\"maybe\"", false}, {"null", true}};
  for (const BoolCase& b : bools) {
    // The default is true, so a false answer shows the value was read.
    EXPECT_EQ(applied(std::string(R"({"scale":{"enable_scale_predictor":)") + b.value + "}}")
                  .enable_scale_predictor,
              b.expected)
        << b.value;
  }
  // One bound is probed per field: 0 rises to 1, 0.1 to 0.4, 1000 drops to 300, and a class id of
  // -5 stops at -1.
  EXPECT_EQ(applied(R"({"debug":{"log_every_n_frames":0}})").log_every_n_frames, 1);
  EXPECT_FLOAT_EQ(applied(R"({"processing":{"frame_scale":0.1}})").frame_scale, 0.4f);
  EXPECT_FLOAT_EQ(applied(R"({"runtime":{"dead_timeout_s":1000}})").dead_timeout_s, 300.0f);
  EXPECT_EQ(applied(R"({"target":{"class_id":-5,"class_name":"car"}})").class_id, -1);
  EXPECT_EQ(applied(R"({"target":{"class_name":"car"}})").class_name, "car");
}

TEST(TarvelinConfigTest, SearchScalesNeedAWholeListOfNumbers) {
  // Elements are converted one by one, so a numeric string and an integer may sit beside a float.
  // One element that can't be converted discards the whole list, as the cases below show, instead
  // of being dropped from it.
  EXPECT_EQ(applied(R"({"processing":{"search_scales":[0.9,"1.0",1]}})").search_scales,
            (std::vector<float>{0.9f, 1.0f, 1.0f}));
  const std::vector<float> defaults{0.950392f, 1.0f, 1.05f};
  for (const char* json :
       {R"({"processing":{"search_scales":[]}})", R"({"processing":{"search_scales":[0.9,null]}})",
        R"({"processing":{"search_scales":[0.9,"x"]}})",
        R"({"processing":{"search_scales":0.9}})"}) {
    EXPECT_EQ(applied(json).search_scales, defaults) << json;
  }
}

// Each scale is a search patch through the backbone on every frame: 1 to 7 finite scales in
// [0.5, 2] are accepted, any other list is refused whole and described.
TEST(TarvelinConfigTest, SearchScalesAreBoundedInCountAndValue) {
  // The accepted lists all differ from these defaults, so the inequality check below proves that
  // the list was really stored.
  const std::vector<float> defaults{0.950392f, 1.0f, 1.05f};
  struct Case {
    const char* list;
    bool accepted;
  } cases[] = {
      {"[0.5,2]", true},
      {"[1]", true},
      {"[0.8,0.85,0.9,1,1.1,1.15,1.2]", true},
      {"[0.8,0.85,0.9,1,1.1,1.15,1.2,1.25]", false},
      {"[0.49,1]", false},
      {"[1,2.01]", false},
      {"[1,\"nan\"]", false},
      {"[1,\"inf\"]", false},
      {"[1,-1]", false},
      {"[1,1e30]", false},
  };
  for (const Case& c : cases) {
    SwJsonDocument doc;
    SwString error;
    const std::string json = std::string(R"({"processing":{"search_scales":)") + c.list + "}}";
    ASSERT_TRUE(doc.loadFromJson(SwString(json), error)) << json;
    TarvelinConfig config;
    std::string refused;
    tarvelin_cfg::apply(doc, config, &refused);
    if (c.accepted) {
      EXPECT_NE(config.search_scales, defaults) << c.list;
      EXPECT_TRUE(refused.empty()) << c.list << ": " << refused;
    } else {
      EXPECT_EQ(config.search_scales, defaults) << c.list;
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // A refusal must open with the path of the setting.
      EXPECT_EQ(refused.rfind("processing/search_scales ", 0), 0u) << c.list << ": " << refused;
    }
  }
  // All 400 entries are in range, so only the count can cause the refusal. The closing bracket is
  // added together with the braces on the next line.
  std::string many = "[";
  for (int i = 0; i < 400; ++i) many += (i ? ",1" : "1");
  EXPECT_EQ(applied(R"({"processing":{"search_scales":)" + many + "]}}").search_scales, defaults);
}

TEST(TarvelinConfigTest, EmptyDocumentChangesNothingAndRuntimeMapping) {
  // Starts as true so that the false expected next must have been written by the call.
  bool changed = true;
  applied("{}", &changed);
  EXPECT_FALSE(changed);
  applied(R"({"learning":{"update_iterations":45}})", &changed);
  EXPECT_FALSE(changed) << "the default value again is no change";
  applied(R"({"learning":{"update_iterations":44}})", &changed);
  EXPECT_TRUE(changed);

  TarvelinConfig c = applied(R"({"engine":{"tracker_engine_path":""},
      "learning":{"feature_projection_dim":64,"startup_filter_iterations":9}})");
  EXPECT_TRUE(c.tracker_engine_path.empty());
  const RuntimeConfig r = buildTrackerRuntimeConfig(c);
  EXPECT_EQ(r.trt_engine_path, RuntimeConfig{}.trt_engine_path);
  EXPECT_EQ(r.compressed_dim, 64);
  EXPECT_EQ(r.init_cg_iterations, 9);
  EXPECT_EQ(r.search_size, 192);
  EXPECT_EQ(r.runtime_backend, "cuda");
  EXPECT_EQ(r.projection_init_method, "pca");  // a data-driven start, not a random one
  EXPECT_FLOAT_EQ(r.search_area_factor, 7.0f);
  EXPECT_TRUE(r.size_from_designated_look);  // the runtime's own default is off
  // The minimum correlation is capped on its way to the runtime: 1.5 arrives as 1. The motion
  // prior below is likewise capped at 5, while 0.5 passes unchanged.
  const RuntimeConfig off = buildTrackerRuntimeConfig(
      applied(R"({"scale":{"size_from_designated_look":false,"size_look_min_correlation":1.5}})"));
  EXPECT_FALSE(off.size_from_designated_look);
  EXPECT_FLOAT_EQ(off.size_look_min_correlation, 1.0f);
  EXPECT_FLOAT_EQ(r.motion_prior_sigma, 0.0f);  // off unless configured
  EXPECT_FLOAT_EQ(buildTrackerRuntimeConfig(applied(R"({"tracking":{"motion_prior_sigma":0.5}})"))
                      .motion_prior_sigma,
                  0.5f);
  EXPECT_FLOAT_EQ(buildTrackerRuntimeConfig(applied(R"({"tracking":{"motion_prior_sigma":9}})"))
                      .motion_prior_sigma,
                  5.0f);
  // The default engine path is relative, so it resolves against the working directory of the
  // process.
  EXPECT_EQ(buildTrackerRuntimeConfig(TarvelinConfig{}).trt_engine_path,
            "models/IA_engine/tracker/resnet18_192_opt5.engine");
}

TEST(TarvelinConfigTest, SchemaText) {
  const std::string s = tarvelin_cfg::schema();
  // The opening and closing characters are compared exactly, newlines included, before the text is
  // parsed as JSON.
  EXPECT_EQ(
      s.rfind("\n{\n  \"$schema\": \"http://json-schema.org/draft-07/schema#\",\n  \"title\": "
              "\"Tarvelin Tracker\",",
              0),
      0u);
  EXPECT_EQ(s.substr(s.size() - 3), "\n}\n");
  SwJsonDocument doc;
  SwString error;
  EXPECT_TRUE(doc.loadFromJson(SwString(s), error)) << error;
}

TEST(TarvelinHelpersTest, GeometryAnglesAndText) {
  // A box larger than the image shrinks to it: 50x50 becomes 40x30 at the origin. One that merely
  // sticks out is shifted with its size kept: 100 + 20 exceeds 110, so x becomes 90. A zero width
  // is raised to 1.
  EXPECT_EQ(fitRectInsidePreserveSize({-5, -5, 50, 50}, 40, 30), cv::Rect(0, 0, 40, 30));
  EXPECT_EQ(fitRectInsidePreserveSize({100, 10, 20, 20}, 110, 100), cv::Rect(90, 10, 20, 20));
  EXPECT_EQ(fitRectInsidePreserveSize({5, 5, 0, 10}, 110, 100).width, 1);
  // The reference times the two ratios gives the allowed range, here 40 to 250. A reference of 0
  // sets no range, so 10 comes back as it is. With the tiny ratios the upper limit would be 0.5,
  // and the result is held at 1 instead.
  EXPECT_DOUBLE_EQ(clampSizeFromReference(100, 10, 0.4, 2.5), 40);
  EXPECT_DOUBLE_EQ(clampSizeFromReference(100, 300, 0.4, 2.5), 250);
  EXPECT_DOUBLE_EQ(clampSizeFromReference(0, 10, 0.4, 2.5), 10);
  EXPECT_DOUBLE_EQ(clampSizeFromReference(100, 50, 0.001, 0.005), 1);
  // The range includes -180 but not 180. The delta runs from the first angle to the second, across
  // the wrap: -170 - 170 = -340, which is 20.
  EXPECT_DOUBLE_EQ(normalizeAngle180(180), -180);
  EXPECT_DOUBLE_EQ(normalizeAngle180(-190), 170);
  EXPECT_DOUBLE_EQ(shortestAngleDeltaDeg(170, -170), 20);

  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  vision::VisionPicture::BaseMetadata meta;
  meta.setDouble(Keys::kPanDeg, 10);
  meta.setDouble(Keys::kTiltDeg, 0);
  meta.setDouble(Keys::kHfovDeg, 60);
  meta.setDouble(Keys::kVfovDeg, 34);
  double pan = 0, tilt = 0;
  // The box centre is (1440, 270), or 0.75 of the width and 0.25 of the height. Pan is 10 + 0.25 *
  // 60 = 25. Tilt grows upwards, so a centre above the middle gives 0 + 0.25 * 34 = 8.5.
  ASSERT_TRUE(tryBuildPrepositionTarget(meta, BBox{1340, 170, 200, 200}, 1920, 1080, pan, tilt));
  EXPECT_NEAR(pan, 25.0, 1e-9);
  EXPECT_NEAR(tilt, 8.5, 1e-9);
  EXPECT_FALSE(tryBuildPrepositionTarget(meta, BBox{0, 0, 0, 10}, 1920, 1080, pan, tilt));
  float factor = 0;
  // The factor is the old field of view over the new: 60/30 and 34/17 both give 2. A new field of
  // 0 is refused.
  ASSERT_TRUE(tryComputeZoomScaleFactor(60, 34, 30, 17, factor));
  EXPECT_FLOAT_EQ(factor, 2.0f);
  EXPECT_FALSE(tryComputeZoomScaleFactor(60, 34, 0, 17, factor));

  // Flags: 32-bit, 64-bit (the imaging layer's unsigned alternative) and finite doubles.
  bool flag = false;
  meta.setUInt64("f64", 2);
  EXPECT_TRUE(readMetadataFlag(meta, "f64", flag) && flag);
  meta.setInt32("f32", 0);
  EXPECT_TRUE(readMetadataFlag(meta, "f32", flag) && !flag);
  meta.setString("fs", "1");
  flag = true;
  EXPECT_FALSE(readMetadataFlag(meta, "fs", flag));
  EXPECT_FALSE(readMetadataFlag(meta, "missing", flag));
}

TEST(TarvelinOverlayTest, DeadDeclarationAndPublishingPause) {
  // One chain sees the whole score sequence while each frame gets a new context, so counts of low
  // or good frames can only persist inside the overlays. Rebuilding the chain per run keeps the
  // scenarios apart.
  auto run = [](const TarvelinConfig& config, const std::vector<float>& scores) {
    std::vector<std::unique_ptr<ITrackingOverlay>> chain;
    rebuildOverlays(&chain, config);
    std::vector<std::pair<bool, bool>> out;
    for (float s : scores) {
      TrackingContext ctx;
      ctx.score = s;
      for (auto& o : chain) o->process(ctx);
      out.emplace_back(ctx.alive, ctx.accepted);
    }
    return out;
  };
  // The track is lost on the tenth low frame by default, and that frame already counts as the
  // first of three confirmations, so frames 10, 11 and 12 lead to death on the twelfth.
  TarvelinConfig dead;
  dead.publish_after_confirm_frames = 0;
  dead.dead_status_confirm_frames = 3;
  const auto d = run(dead, std::vector<float>(12, 0.1f));
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(d[i].first) << "frame " << i + 1;
  EXPECT_FALSE(d[11].first) << "dead on the 12th low frame";

  TarvelinConfig pause;  // defaults: 10 low frames withhold, 5 good frames resume
  std::vector<float> scores(10, 0.1f);
  for (int i = 0; i < 5; ++i) scores.push_back(0.9f);
  const auto p = run(pause, scores);
  // Indices are zero-based: the tenth low score is index 9, where withholding begins, and the
  // fifth good one is index 14, where publishing resumes. The track stays alive throughout.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(p[i].second) << i;
  for (int i = 9; i < 14; ++i) EXPECT_FALSE(p[i].second) << i;
  EXPECT_TRUE(p[14].second);
  for (const auto& f : p) EXPECT_TRUE(f.first);

  // Zero turns both counters off, so even thirty frames scoring 0 stay alive and accepted.
  TarvelinConfig never;
  never.lost_after_low_score_frames = 0;
  never.publish_after_confirm_frames = 0;
  for (const auto& f : run(never, std::vector<float>(30, 0.0f))) {
    EXPECT_TRUE(f.first && f.second);
  }
}

TEST(TarvelinEnginePathTest, OnlyFilesInsideModels) {
  // mkdtemp rewrites the X characters in place, so the template must be a writable array.
  char tmpl[] = "/tmp/tarvelin_engine_path_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  fs::create_directories(dir / "models/sub");
  fs::create_directories(dir / "models2");
  std::ofstream(dir / "models/sub/a.engine") << "x";
  std::ofstream(dir / "models2/b.engine") << "x";
  std::ofstream(dir / "outside.engine") << "x";
  fs::create_symlink(dir / "outside.engine", dir / "models/link.engine");
  // The rule is checked against models/ under the working directory, so the tree must be entered
  // before the cases run.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  // Refusal covers more than files outside: a path with ".." and an absolute path are refused
  // though both lead to the allowed file. models2 shows that sharing the leading letters isn't
  // enough, and the link fails because its target lies outside models/. A directory or an absent
  // file is refused too.
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {"", true},
      {"models/sub/a.engine", true},
      {"./models/sub/a.engine", true},
      {"models/sub/../sub/a.engine", false},
      {(dir / "models/sub/a.engine").string(), false},
      {"models2/b.engine", false},
      {"models/link.engine", false},
      {"models/missing.engine", false},
      {"models/sub", false},
      {"outside.engine", false},
  };
  for (const Case& c : cases) EXPECT_EQ(engineOperatorPathAllowed(c.path), c.allowed) << c.path;
  // The old directory is restored before the tree is deleted, so later tests in this process don't
  // run from a directory that is gone.
  ASSERT_EQ(::chdir(old), 0);
  fs::remove_all(dir);
}
