// RAZorureDaro as the host drives it, created by the catalogue from the build prefix: its
// surface, the schema it serves, the engine build and its retries, the frame stride, class names
// and the class filter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "IaTestSupport.hpp"
#include "gpu_layer/TestModes.hpp"

namespace {

using ia_test::kDefaultEngine;
using ia_test::kDefaultMetadata;
using ia_test::testModel;

uint64_t enqueueCount() {
  return gpu_layer::testing::callCount("IExecutionContext::enqueueV3");
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override { plugin_ = std::make_unique<ia_test::Plugin>(ia_test::Plugin::create()); }
  void TearDown() override { plugin_.reset(); }

  void installDetector(const char* engine = "bright_c84.engine",
                       const char* metadata = "with_names.metadata.json") {
    dir_.install(testModel(engine), kDefaultEngine);
    if (metadata != nullptr) dir_.install(testModel(metadata), kDefaultMetadata);
  }

  // A 1280 x 720 frame with two bright squares.
  static std::shared_ptr<vision::VisionPicture> scene(uint64_t timestampNs = 0) {
    static const cv::Mat frame = ia_test::compose(ia_test::darkBackground({1280, 720}, 4),
                                                  {{{200, 150}, 100, 1}, {{800, 400}, 90, 2}});
    return ia_test::picture(frame, timestampNs);
  }

  IAlgoPlugin& algo() { return plugin_->plugin(); }

  ia_test::WorkDir dir_;
  std::unique_ptr<ia_test::Plugin> plugin_;
};

TEST_F(PluginTest, SurfaceAsTheHostSeesIt) {
  EXPECT_EQ(algo().getName(), "RAZorureDaro");
  EXPECT_FALSE(algo().isDynamic());
  EXPECT_TRUE(algo().isAlive());
  const auto declarations = algo().getOutputDeclarations();
  ASSERT_EQ(declarations.size(), 1u);
  EXPECT_EQ(declarations[0].type, "detection.v1");
  EXPECT_EQ(declarations[0].count_a, 10u);
  EXPECT_EQ(declarations[0].count_b, 15u);
  EXPECT_FALSE(declarations[0].flag);
  const std::string uuid = algo().getUuid();
  EXPECT_TRUE(std::regex_match(
      uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << uuid;
  EXPECT_EQ(algo().getUuid(), uuid);
  EXPECT_NE(ia_test::Plugin::create().plugin().getUuid(), uuid);
  EXPECT_EQ(algo().getPropertyList(), "");
  EXPECT_EQ(algo().property("anything"), "");
}

TEST_F(PluginTest, SchemaOffersTheRepositoryAfterInit) {
  const std::string base = algo().getConfigList();
  EXPECT_NE(base.find("\n"), std::string::npos);
  EXPECT_NE(base.find("\"enum\": [\"m\", \"l\"]"), std::string::npos);
  installDetector();
  dir_.write("models/IA_engine/seg/yolox-seg.b1_640.fp16.engine", "x");
  plugin_->init();
  const std::string runtime = algo().getConfigList();
  EXPECT_EQ(runtime.find("\n"), std::string::npos);
  EXPECT_NE(runtime.find(R"("enum": ["m","x"])"), std::string::npos) << runtime;
  EXPECT_NE(runtime.find(R"("enum": ["fp16","int8"])"), std::string::npos) << runtime;
  plugin_->waitReady(nullptr);
}

// Frames before the build has finished answer empty payloads and do not count; the build of
// the large benchmark engine takes long enough to see it.
TEST_F(PluginTest, FramesBeforeTheEngineAreAnsweredEmpty) {
  dir_.install(ia_test::modelsDir() + "/bench/ia_vision/resnet18_heads_640.engine", kDefaultEngine);
  plugin_->init();
  EXPECT_TRUE(plugin_->update(scene()).empty());
  if (plugin_->snapshot().buildInFlight) {
    EXPECT_EQ(plugin_->snapshot().frameCounter, 0u);
  }
  ASSERT_TRUE(plugin_->waitReady(scene()));
}

TEST_F(PluginTest, StrideRunsTheDetectorOnEveryKthFrame) {
  installDetector();
  algo().setConfig(
      R"({"infer":{"frame_stride":3,"max_box_area":0.5},"model":{"filtered_classes":[]}})");
  plugin_->init();
  ASSERT_TRUE(plugin_->waitReady(scene()));
  std::vector<int> inferred;
  for (int frame = 0; frame <= 6; ++frame) {
    const uint64_t before = enqueueCount();
    plugin_->update(scene(1'000'000'000ULL + frame * 33'333'333ULL));
    if (enqueueCount() > before) inferred.push_back(frame);
  }
  EXPECT_EQ(inferred, (std::vector<int>{0, 3, 6}));
  EXPECT_EQ(plugin_->snapshot().skippedFrames, 4u);
  EXPECT_EQ(plugin_->snapshot().frameCounter, 7u);
  // A stride change alone resets the counters and builds nothing.
  const uint64_t before = enqueueCount();
  algo().setConfig(R"({"infer":{"frame_stride":1}})");
  EXPECT_EQ(plugin_->snapshot().skippedFrames, 0u);
  EXPECT_EQ(plugin_->snapshot().frameCounter, 7u);
  EXPECT_TRUE(plugin_->snapshot().engineReady);
  plugin_->update(scene());
  plugin_->update(scene());
  EXPECT_EQ(enqueueCount(), before + 2);
}

TEST_F(PluginTest, SegmentationSkipsAnswerTheCachedResult) {
  dir_.install(testModel("seg_bright_red.engine"), kDefaultEngine);
  algo().setConfig(R"({"infer":{"frame_stride":3},"model":{"filtered_classes":[]}})");
  plugin_->init();
  ASSERT_TRUE(plugin_->waitReady(scene()));
  EXPECT_EQ(plugin_->snapshot().detectorMode, 1);
  const uint64_t before = enqueueCount();
  const auto first = plugin_->update(scene());
  ASSERT_EQ(first.size(), 1u);  // one detection for the bright class
  EXPECT_EQ(first[0].classInfo.rfind("SEG1|320|180|", 0), 0u);
  EXPECT_EQ(first[0].trackerId, -1);
  for (int i = 0; i < 2; ++i) {
    const auto cached = plugin_->update(scene());
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].classInfo, first[0].classInfo);
  }
  EXPECT_EQ(enqueueCount(), before + 1);
  EXPECT_EQ(plugin_->snapshot().cacheHits, 2u);
}

// The labels file names class 0; without it the built-in names apply. The default class filter
// keeps only the ten filter names, so "blob" is dropped until the filter is cleared.
TEST_F(PluginTest, ClassNamesAndFilter) {
  installDetector();
  algo().setConfig(R"({"infer":{"max_box_area":0.5},"tracker":{"min_hits":1}})");
  plugin_->init();
  ASSERT_TRUE(plugin_->waitReady(scene()));
  EXPECT_TRUE(plugin_->update(scene()).empty());
  algo().setConfig(R"({"model":{"filtered_classes":""}})");
  ASSERT_TRUE(plugin_->snapshot().engineReady);
  const auto named = plugin_->update(scene());
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].className, "blob");

  // Without a labels file class 0 is "person", which the default filter passes.
  auto other = ia_test::Plugin::create();
  installDetector("bright_c84.engine", "without_names.metadata.json");
  other.plugin().setConfig(R"({"infer":{"max_box_area":0.5},"tracker":{"min_hits":1}})");
  other.init();
  ASSERT_TRUE(other.waitReady(scene()));
  const auto people = other.update(scene());
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].className, "person");
  EXPECT_GT(people[0].trackerId, 0);
}

TEST_F(PluginTest, InvalidConfigurationChangesNothing) {
  installDetector();
  for (const char* text : {"[1,2]", R"({"max_trackers":3} x)", "{", ""}) {
    algo().setConfig(text);
  }
  plugin_->init();
  ASSERT_TRUE(plugin_->waitReady(scene()));
  // Still the default filter: "blob" is not reported.
  EXPECT_TRUE(plugin_->update(scene()).empty());
}

// The stride the documentation recommends for the large network, with a max_age that lets a
// track live from one detection pass to the next: tracks are confirmed by the second pass and
// reported from then on. A max_age below the stride is refused as a whole, with its reason.
TEST_F(PluginTest, WideStrideReportsOnceTheSecondPassConfirms) {
  installDetector();
  testing::internal::CaptureStderr();
  algo().setConfig(
      R"({"infer":{"frame_stride":23,"max_box_area":0.5},"model":{"filtered_classes":[]}})");
  const std::string refused = testing::internal::GetCapturedStderr();
  EXPECT_NE(refused.find("setConfig(): configuration refused: tracker/max_age 10 is below "
                         "infer/frame_stride 23"),
            std::string::npos)
      << refused;
  algo().setConfig(
      R"({"infer":{"frame_stride":23,"max_box_area":0.5},"model":{"filtered_classes":[]},"tracker":{"max_age":23}})");
  plugin_->init();
  ASSERT_TRUE(plugin_->waitReady(scene()));
  for (int frame = 0; frame < 50; ++frame) {
    const auto dets = plugin_->update(scene(1'000'000'000ULL + frame * 33'333'333ULL));
    EXPECT_EQ(dets.size(), frame < 23 ? 0u : 2u) << "frame " << frame;
  }
  EXPECT_EQ(plugin_->snapshot().skippedFrames, 47u);
}

// Camera 0's deployed scene: the simulator's rendered world around the white truck on its road
// (a 960 x 540 piece of the day panorama, drawn at the camera's 1920 x 1080 as the simulated
// camera does), through the demo engine with the deployed configuration. The truck gets one
// box, on its white body; the silver car and the barn roof beside it are theirs.
TEST_F(PluginTest, DemoEngineGivesTheDeployedTruckOneBox) {
  dir_.install(ia_test::modelsDir() + "/IA_engine/detect/yolom.b1_640.int8.engine", kDefaultEngine);
  dir_.install(ia_test::modelsDir() + "/IA_engine/detect/yolomb1_640int8.metadata.json",
               kDefaultMetadata);
  const char* worldPath = std::getenv("GIMBAL_SIMU_WORLD_DAY");
  ASSERT_NE(worldPath, nullptr);
  const cv::Mat world = cv::imread(worldPath);
  ASSERT_FALSE(world.empty());
  cv::Mat frame;
  cv::resize(world(cv::Rect(2243, 1213, 960, 540)), frame, {1920, 1080});
  const cv::Rect vehicle(914, 522, 90, 38);
  const auto picture = ia_test::picture(frame);

  // Camera 0's stored configuration: the last of the four passes below is a tracking-only one.
  algo().setConfig(R"({"model":{"filtered_classes":[]},"infer":{"frame_stride":2}})");
  plugin_->init();
  ASSERT_TRUE(plugin_->waitReady(picture));
  std::vector<ia_test::Detection> dets;
  for (int pass = 0; pass < 4; ++pass)
    dets = plugin_->update(ia_test::picture(frame, pass * 33'333'333ULL));
  std::ostringstream seen;
  std::vector<ia_test::Detection> onTruck;
  const cv::Rect around(vehicle.x - 150, vehicle.y - 100, vehicle.width + 300,
                        vehicle.height + 200);
  for (const auto& d : dets) {
    seen << d.box << " score " << d.score << "; ";
    if ((d.box & around).area() > 0) onTruck.push_back(d);
  }
  ASSERT_EQ(onTruck.size(), 1u) << seen.str();
  EXPECT_NEAR(onTruck[0].centre().x, vehicle.x + vehicle.width / 2.0, 12.0) << seen.str();
  EXPECT_NEAR(onTruck[0].centre().y, vehicle.y + vehicle.height / 2.0, 8.0) << seen.str();
  EXPECT_LE(onTruck[0].box.width, vehicle.width + 12) << seen.str();
  EXPECT_LE(onTruck[0].box.height, vehicle.height + 8) << seen.str();
}

// A metadata file with a class name far beyond the bound (it used to overflow the stack of the
// camera's process) is reported, and the built-in names apply; from init and from a
// configuration change that selects another engine alike.
TEST_F(PluginTest, HostileMetadataLeavesTheBuiltInNames) {
  const std::string hostile = R"({"class_names": {"0": ")" + std::string(50000, 'a') + R"("}})";
  installDetector("bright_c84.engine", nullptr);
  dir_.write(kDefaultMetadata, hostile);
  dir_.install(testModel("bright_c84.engine"), "models/IA_engine/detect/yolol.b1_640.int8.engine");
  dir_.write("models/IA_engine/detect/yololb1_640int8.metadata.json", hostile);
  algo().setConfig(R"({"infer":{"max_box_area":0.5},"tracker":{"min_hits":1}})");
  testing::internal::CaptureStderr();
  plugin_->init();
  ASSERT_TRUE(plugin_->waitReady(scene()));
  const auto people = plugin_->update(scene());
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].className, "person");
  algo().setConfig(R"({"model":{"size":"l"}})");
  ASSERT_TRUE(plugin_->snapshot().engineReady);
  const auto again = plugin_->update(scene());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].className, "person");
  const std::string warnings = testing::internal::GetCapturedStderr();
  for (const char* path :
       {kDefaultMetadata, "models/IA_engine/detect/yololb1_640int8.metadata.json"}) {
    EXPECT_NE(warnings.find(std::string("class names of ") + path +
                            ": the name of class 0 has 50000 bytes, more than 256: ignored"),
              std::string::npos)
        << warnings;
  }
}

// A failed build is retried every 5 s (one ERROR line per failure text) and a configuration
// change rebuilds even without a loaded engine.
TEST_F(PluginTest, FailedBuildIsRetriedUntilTheEngineAppears) {
  ia_test::FakeClock clock;
  plugin_->useClock(clock);
  algo().setConfig(
      R"({"infer":{"max_box_area":0.5},"model":{"filtered_classes":[]},"tracker":{"min_hits":1}})");
  testing::internal::CaptureStderr();
  plugin_->init();
  EXPECT_FALSE(plugin_->waitReady(scene()));
  clock.advanceMs(4900);
  plugin_->update(scene());
  EXPECT_FALSE(plugin_->snapshot().buildInFlight);
  clock.advanceMs(200);
  plugin_->update(scene());  // starts the retry, which fails the same way
  EXPECT_FALSE(plugin_->waitReady(scene()));
  const std::string errors = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = errors.find("engine build failed"); at != std::string::npos;
       at = errors.find("engine build failed", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << errors;
  EXPECT_NE(errors.find("cannot open engine: " + std::string(kDefaultEngine)), std::string::npos);

  installDetector();
  EXPECT_TRUE(plugin_->update(scene()).empty());  // not yet: 5 s have not passed again
  clock.advanceMs(5000);
  plugin_->update(scene());
  ASSERT_TRUE(plugin_->waitReady(scene()));
  EXPECT_EQ(plugin_->update(scene()).size(), 2u);

  // A broken engine fails the build; a size change that names an existing engine rebuilds now.
  auto other = ia_test::Plugin::create();
  other.useClock(clock);
  dir_.write("models/IA_engine/detect/yolol.b1_640.int8.engine", "not an engine");
  other.plugin().setConfig(R"({"model":{"size":"l"}})");
  other.init();
  EXPECT_FALSE(other.waitReady(scene()));
  other.plugin().setConfig(R"({"model":{"size":"m"}})");
  EXPECT_TRUE(other.snapshot().engineReady);
  EXPECT_TRUE(other.snapshot().detectorInitialized);
}

}  // namespace
