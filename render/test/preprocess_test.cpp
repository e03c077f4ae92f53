// The image preprocess executor on real plugin libraries: discovery, reconciliation with the
// preferred list, the frame pass (results ANDed, timings), configurations, failures and the
// serialisation of calls on one instance.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HostTestSupport.hpp"
#include "ImagePreprocessExecutor.hpp"
#include "SwString.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using algo_test::LogCapture;
using render_node_pkg::ImagePreprocessExecutor;
using render_test::countEvents;

class PreprocessTest : public render_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    testPrefix_ = std::getenv("RENDER_TEST_PREFIX");
    originalPath_ = std::getenv("AMENT_PREFIX_PATH");
  }
  void TearDown() override {
    ::setenv("AMENT_PREFIX_PATH", originalPath_.c_str(), 1);
    if (!dir_.empty()) fs::remove_all(dir_);
    HostTest::TearDown();
  }

  // An executor running these classes, catalogued and loaded as the node does it.
  std::unique_ptr<ImagePreprocessExecutor> running(const std::vector<std::string>& classes) {
    auto executor = std::make_unique<ImagePreprocessExecutor>(logger_, clock_.source());
    executor->setPreferredClasses(classes);
    executor->reloadCatalog();
    return executor;
  }
  static std::vector<std::string> loadedClasses(const ImagePreprocessExecutor& executor) {
    std::vector<std::string> out;
    for (const auto& row : executor.listRunning()) {
      if (row.loaded) out.push_back(row.className);
    }
    return out;
  }

  std::string testPrefix_;
  std::string originalPath_;
  fs::path dir_;
  render_test::ManualClock clock_;
};

TEST_F(PreprocessTest, ClassTokensTrimAfterTheSlashToo) {
  const struct {
    const char* name;
    const char* token;
  } cases[] = {
      {" pkg/ StepPreprocess \n", "StepPreprocess"}, {"pkg/", "pkg/"}, {" \t", ""}, {"A", "A"}};
  for (const auto& c : cases)
    EXPECT_EQ(ImagePreprocessExecutor::normalizeClassToken(c.name), c.token) << c.name;
}

TEST_F(PreprocessTest, NothingPreferredCallsNothing) {
  auto executor = running({});
  ImagePreprocessContext ctx;
  std::vector<ImagePreprocessExecutor::PluginTiming> timings;
  EXPECT_TRUE(executor->processFrame(ctx, &timings));
  EXPECT_TRUE(timings.empty());
  std::vector<std::string> libraries;
  std::vector<std::string> classes;
  executor->listAvailablePlugins(libraries, classes);
  // The loader's order (by lookup name; ThrowPreprocess is
  // "render_test_preprocess/ThrowPreprocess").
  EXPECT_EQ(classes, (std::vector<std::string>{"FailPreprocess", "OverlapPreprocess",
                                               "StepPreprocess", "ThrowPreprocess"}));
  EXPECT_EQ(libraries, std::vector<std::string>(4, "render_test_preprocess"));
  EXPECT_TRUE(executor->containsClass("pkg/StepPreprocess"));
  EXPECT_FALSE(executor->containsClass("DrawOverlay"));
}

TEST_F(PreprocessTest, AFramePassAndsTheResultsAndTimesEveryPlugin) {
  ImagePreprocessExecutor executor(logger_, clock_.source());
  {
    // Preferred before the first catalog: each class is reported missing, then loaded.
    LogCapture capture;
    executor.setPreferredClasses(
        {"StepPreprocess", "FailPreprocess", "ThrowPreprocess", " x/StepPreprocess"});
    EXPECT_TRUE(LogCapture::contains(
        "[ImagePreprocessExecutor] requested class 'ThrowPreprocess' is not available"));
    executor.reloadCatalog();
    EXPECT_TRUE(
        LogCapture::contains("[ImagePreprocessExecutor] loaded 'ThrowPreprocess' from package "
                             "'render_test_preprocess'"));
  }
  EXPECT_EQ(loadedClasses(executor),
            (std::vector<std::string>{"StepPreprocess", "FailPreprocess", "ThrowPreprocess"}));
  render_test::setOption("ThrowPreprocess.preprocess", "throw");

  LogCapture capture;
  clock_.setStep(1ms);
  ImagePreprocessContext ctx;
  ctx.frameId = 9;
  std::vector<ImagePreprocessExecutor::PluginTiming> timings;
  EXPECT_FALSE(executor.processFrame(ctx, &timings));
  clock_.setStep(0ns);
  ASSERT_EQ(timings.size(), 3u);
  EXPECT_EQ(timings[0].pluginName, "StepPreprocess");
  EXPECT_EQ(timings[0].detail, "warp=1.500ms blend=0.250ms");
  EXPECT_DOUBLE_EQ(timings[0].elapsedMs, 1.0);
  EXPECT_EQ(timings[1].pluginName, "FailPreprocess");
  EXPECT_EQ(timings[1].detail, "");
  EXPECT_EQ(timings[2].pluginName, "ThrowPreprocess");
  EXPECT_TRUE(ctx.stepTimings.empty());
  EXPECT_TRUE(
      LogCapture::contains("[ImagePreprocessExecutor] preprocess() threw for plugin "
                           "'ThrowPreprocess': ThrowPreprocess preprocess failed"));
  EXPECT_EQ(countEvents("StepPreprocess:preprocess:9"), 1u);  // once, although named twice

  // Without the failing ones the frame succeeds; a null name is labelled by the token.
  render_test::setOption("ThrowPreprocess.preprocess", "foreign");
  render_test::setOption("StepPreprocess.name", "<null>");
  timings.clear();
  executor.setPreferredClasses({"StepPreprocess", "ThrowPreprocess"});
  EXPECT_FALSE(executor.processFrame(ctx, &timings));
  EXPECT_TRUE(
      LogCapture::contains("[ImagePreprocessExecutor] preprocess() threw for plugin "
                           "'ThrowPreprocess': unknown exception"));
  EXPECT_EQ(timings[0].pluginName, "StepPreprocess");
  render_test::clearOptions();
  EXPECT_TRUE(executor.processFrame(ctx, nullptr));

  std::unordered_map<std::string, uint64_t> calls;
  for (const auto& s : executor.snapshotMonitoring()) calls[s.pluginKey] = s.calledFramesWindow;
  EXPECT_EQ(calls, (std::unordered_map<std::string, uint64_t>{
                       {"StepPreprocess", 3}, {"FailPreprocess", 1}, {"ThrowPreprocess", 3}}));
  clock_.advance(3001ms);
  EXPECT_TRUE(executor.snapshotMonitoring().empty());
}

TEST_F(PreprocessTest, ThePassReleasesThePictureMapping) {
  auto executor = running({"StepPreprocess"});
  std::vector<uint8_t> nv12(32 * 16 * 3 / 2, 0);
  ImagePreprocessContext ctx;
  ctx.picture = vision::VisionPicture::fromNv12Host(nv12.data(), 32, 16, 32);
  auto backend = vision::createDefaultRenderBackend();
  ctx.renderTarget = ctx.picture->makeRenderTarget();
  ctx.backendGuard.emplace(backend->map(*ctx.renderTarget));
  ctx.guardBackend = backend.get();
  ASSERT_TRUE(ctx.backendGuard->valid());
  EXPECT_TRUE(executor->processFrame(ctx, nullptr));
  EXPECT_FALSE(ctx.backendGuard);
  EXPECT_FALSE(ctx.renderTarget);
  EXPECT_EQ(ctx.guardBackend, nullptr);
  EXPECT_TRUE(ctx.picture);
}

TEST_F(PreprocessTest, InstancesThatFailToStartAreNotKept) {
  const struct {
    const char* option;
    const char* value;
    const char* log;
  } cases[] = {
      {"StepPreprocess.initResult", "false",
       "[ImagePreprocessExecutor] init failed for 'StepPreprocess'"},
      {"StepPreprocess.init", "throw",
       "[ImagePreprocessExecutor] failed loading 'StepPreprocess' from package "
       "'render_test_preprocess': "
       "StepPreprocess init failed"},
      {"StepPreprocess.init", "foreign",
       "[ImagePreprocessExecutor] failed loading 'StepPreprocess' from package "
       "'render_test_preprocess': "
       "unknown exception"},
      {"StepPreprocess.constructor", "foreign",
       "[ImagePreprocessExecutor] failed loading 'StepPreprocess' from package "
       "'render_test_preprocess': "
       "unknown exception"},
  };
  for (const auto& c : cases) {
    render_test::clearOptions();
    render_test::clearEvents();
    render_test::setOption(c.option, c.value);
    LogCapture capture;
    auto executor = running({"StepPreprocess"});
    EXPECT_TRUE(loadedClasses(*executor).empty()) << c.option;
    EXPECT_TRUE(LogCapture::contains(c.log)) << c.log;
    EXPECT_EQ(countEvents("StepPreprocess:destroyed"), countEvents("StepPreprocess:constructed"))
        << c.option;
    // Retried at the next reconciliation.
    render_test::clearOptions();
    executor->reloadCatalog();
    EXPECT_EQ(loadedClasses(*executor), std::vector<std::string>{"StepPreprocess"}) << c.option;
  }

  // A plugin whose enableDebug throws is still kept.
  render_test::setOption("FailPreprocess.enableDebug", "foreign");
  LogCapture capture;
  auto executor = running({"FailPreprocess"});
  EXPECT_EQ(loadedClasses(*executor), std::vector<std::string>{"FailPreprocess"});
  EXPECT_TRUE(LogCapture::contains("[ImagePreprocessExecutor] enableDebug() failed"));
}

TEST_F(PreprocessTest, NoRenderBackendLoadsNothing) {
  LogCapture capture;
  ImagePreprocessExecutor executor(logger_, {}, [] { return std::unique_ptr<IRenderBackend>(); });
  executor.setPreferredClasses({"StepPreprocess"});
  executor.reloadCatalog();
  EXPECT_TRUE(loadedClasses(executor).empty());
  EXPECT_TRUE(LogCapture::contains("[ImagePreprocessExecutor] render backend unavailable"));
  EXPECT_EQ(countEvents("StepPreprocess:constructed"), 0u);
}

TEST_F(PreprocessTest, ConfigurationsAreStoredAsJsonAndReachTheInstances) {
  auto executor = running({"StepPreprocess", "ThrowPreprocess"});
  executor->setConfigRegistry(
      {{" pkg/StepPreprocess", " {\"gain\":2} "},
       {"FailPreprocess", SwString("plain").toBase64()},
       {"ThrowPreprocess", SwString("{\"a\":1}").toBase64().insert(4, "\n")}});
  const auto registry = executor->getConfigRegistry();
  EXPECT_EQ(registry.at("StepPreprocess"), "{\"gain\":2}");
  EXPECT_EQ(executor->getStoredConfigJson("StepPreprocess").value_or("none"), "{\"gain\":2}");
  EXPECT_FALSE(executor->getStoredConfigJson("FailPreprocess"));
  EXPECT_FALSE(executor->getStoredConfigJson("ThrowPreprocess"));  // decoded only up to the break
  EXPECT_EQ(countEvents("StepPreprocess:setConfig:{\"gain\":2}"), 1u);

  int applied = -1;
  EXPECT_TRUE(
      executor->storeConfigForClass("FailPreprocess", "[1]", applied));  // catalogued, not loaded
  EXPECT_EQ(applied, 0);
  EXPECT_FALSE(executor->storeConfigForClass("StepPreprocess", "12", applied));
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(executor->getStoredConfigJson("StepPreprocess").value_or("none"), "{\"gain\":2}");
  EXPECT_TRUE(executor->storeConfigForClass("StepPreprocess", "{\"gain\":3}", applied));
  EXPECT_EQ(applied, 1);

  render_test::setOption("ThrowPreprocess.setConfig", "throw");
  LogCapture capture;
  EXPECT_TRUE(executor->storeConfigForClass("ThrowPreprocess", "{}", applied));
  EXPECT_EQ(applied, 0);
  EXPECT_TRUE(
      LogCapture::contains("[ImagePreprocessExecutor] setConfig failed for 'ThrowPreprocess': "
                           "ThrowPreprocess setConfig failed"));
  EXPECT_EQ(executor->getStoredConfigJson("ThrowPreprocess").value_or("none"), "{}");

  EXPECT_EQ(executor->getSchemaForClass("StepPreprocess").value_or("none"),
            "{\"title\":\"StepPreprocess\"}");
  EXPECT_FALSE(executor->getSchemaForClass("FailPreprocess"));  // not loaded
  render_test::setOption("ThrowPreprocess.getConfigList", "foreign");
  EXPECT_FALSE(executor->getSchemaForClass("ThrowPreprocess"));
}

TEST_F(PreprocessTest, CatalogRulesAcrossPackagesAndReloads) {
  // aaa_pre sorts first and exports the same description, so it supplies the entries.
  char tmpl[] = "/tmp/render_preprocess_test_XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  const fs::path prefix = dir_ / "aaa";
  fs::create_directories(prefix / "share/ament_index/resource_index/packages");
  fs::create_directories(prefix / "share/ament_index/resource_index/aaa_pre__pluginlib__plugin");
  fs::create_directories(prefix / "share/aaa_pre");
  std::ofstream(prefix / "share/ament_index/resource_index/packages/aaa_pre") << "";
  std::ofstream(prefix / "share/aaa_pre/package.xml")
      << "<package format=\"3\"><name>aaa_pre</name></package>";
  std::ofstream(
      prefix / "share/ament_index/resource_index/aaa_pre__pluginlib__plugin/render_test_preprocess")
      << fs::relative(fs::path(testPrefix_) / "share/render_test_preprocess/plugins.xml", prefix)
             .string()
      << "\n";
  ::setenv("AMENT_PREFIX_PATH", (prefix.string() + ":" + testPrefix_).c_str(), 1);

  auto executor = running({"StepPreprocess"});
  auto rows = executor->listRunning();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].loaded);
  EXPECT_EQ(rows[0].library, "aaa_pre");
  EXPECT_EQ(rows[0].name, "StepPreprocess");
  EXPECT_EQ(rows[0].uuid, "StepPreprocess-uuid");

  // The class leaves the catalog but stays loaded while preferred.
  ::setenv("AMENT_PREFIX_PATH", (dir_ / "empty").c_str(), 1);
  executor->reloadCatalog();
  rows = executor->listRunning();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].loaded);
  EXPECT_EQ(rows[0].library, "");
  EXPECT_FALSE(executor->containsClass("StepPreprocess"));
}

// Under ThreadSanitizer: the plugin keeps its state in plain members.
TEST_F(PreprocessTest, CallsOnOneInstanceNeverOverlapItsPreprocess) {
  auto executor = running({"OverlapPreprocess"});
  constexpr int kRounds = 150;
  std::thread worker([&] {
    ImagePreprocessContext ctx;
    for (int i = 0; i < kRounds; ++i) executor->processFrame(ctx, nullptr);
  });
  for (int i = 0; i < kRounds; ++i) {
    int applied = 0;
    executor->storeConfigForClass("OverlapPreprocess", "{\"round\":" + std::to_string(i) + "}",
                                  applied);
    executor->setDebugEnabled(i % 2 == 0);
    executor->listRunning();
  }
  worker.join();
  EXPECT_EQ(render_test::overlappingCalls(), 0);
}

}  // namespace
