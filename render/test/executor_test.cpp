// The render executor: class tokens, catalog selection, the timed render call, the 3-second
// monitoring window (on a clock the test moves) and the serialisation of calls on one instance.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "HostTestSupport.hpp"
#include "RenderExecutor.hpp"
#include "vision/VisionPicturePool.hpp"

namespace {

using namespace std::chrono_literals;
using algo_test::LogCapture;
using render_node_pkg::RenderExecutor;
using render_test::countEvents;

// Fixture for tests that run the executor on a clock they move themselves. An executor lives in
// the test body, so it is gone before clock_ and ctx_ are destroyed.
class ExecutorTest : public render_test::HostTest {
 protected:
  // An executor with these classes preferred, catalogued and loaded.
  std::unique_ptr<RenderExecutor> loaded(const std::vector<std::string>& classes) {
    auto executor = std::make_unique<RenderExecutor>(logger_, clock_.source());
    // Preferred classes only take effect at reloadCatalog, and updateAutoLoad then creates the
    // instances. The three calls have to stay in this order, or the test starts without its
    // plugins.
    executor->setPreferredClasses(classes);
    executor->reloadCatalog();
    executor->updateAutoLoad({});
    return executor;
  }

  // Looks one key up in the full monitoring snapshot. A key without a window yields a default
  // snapshot whose pluginKey is empty, which is how the tests tell "gone" from "present with zero
  // calls".
  static RenderExecutor::PluginMonitoringSnapshot windowOf(RenderExecutor& executor,
                                                           const std::string& key) {
    for (const auto& s : executor.snapshotActivePluginMonitoring()) {
      if (s.pluginKey == key) return s;
    }
    return {};
  }

  render_test::ManualClock clock_;
  RenderContext ctx_;
};

TEST_F(ExecutorTest, ClassTokens) {
  // The cases fix the order of the two steps: white space is trimmed from the ends first, then all
  // up to the last slash is cut. So "pkg/ Overlay" keeps its inner space, and "pkg/" stays whole
  // because nothing follows the slash.
  const struct {
    const char* name;
    const char* token;
  } cases[] = {
      {"  pkg/Overlay \n", "Overlay"},
      {"Overlay", "Overlay"},
      {"pkg/", "pkg/"},
      {" \t\r\n", ""},
      {"", ""},
      {"pkg/ Overlay", " Overlay"},
      {"a/b/Overlay", "Overlay"},
      {"ns::Overlay", "ns::Overlay"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RenderExecutor::normalizeClassToken(c.name), c.token) << c.name;
}

TEST_F(ExecutorTest, PreferredClassesAreTokensAndApplyAtTheNextReload) {
  RenderExecutor executor(logger_);
  // Four entries end as one row: the first two reduce to the same token, the blank one is dropped,
  // and the undeclared one is only logged at the reload.
  executor.setPreferredClasses(
      {" render_test_plugins/DrawOverlay ", "DrawOverlay", "  ", "MissingOverlay"});
  EXPECT_TRUE(executor.listRunning().empty());  // nothing before the reload
  {
    LogCapture capture;
    executor.reloadCatalog();
    EXPECT_TRUE(
        LogCapture::contains("[RenderExecutor] requested class 'MissingOverlay' is not declared by "
                             "the render plugin catalog"));
  }
  executor.updateAutoLoad({});
  const auto rows = executor.listRunning();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].className, "DrawOverlay");
  EXPECT_TRUE(rows[0].loaded);

  // The "stale" entry shows that the call replaces the content of the vectors instead of appending
  // to it.
  std::vector<std::string> libraries{"stale"};
  std::vector<std::string> classes;
  executor.listAvailablePlugins(libraries, classes);
  ASSERT_EQ(libraries.size(), classes.size());
  EXPECT_EQ(classes.front(), "AliasOverlay");
  EXPECT_EQ(libraries.front(), "render_test_plugins");

  // An empty list unloads everything at the next reload, and says so.
  executor.setPreferredClasses({});
  EXPECT_EQ(executor.listRunning().size(), 1u);
  LogCapture capture;
  executor.reloadCatalog();
  EXPECT_TRUE(LogCapture::contains(
      "[RenderExecutor] no render plugin selected after applying plugin_orders"));
  EXPECT_TRUE(executor.listRunning().empty());
}

TEST_F(ExecutorTest, ProcessPluginDrawsThroughTheSharedPainter) {
  auto executor = loaded({"DrawOverlay"});
  // NV12 takes 3/2 bytes per pixel: 64 * 32 = 2048 luma bytes plus 1024 interleaved chroma bytes,
  // all set to 16 so that a drawn pixel stands out.
  std::vector<uint8_t> nv12(64 * 32 * 3 / 2, 16);
  std::shared_ptr<const vision::VisionPicture> source =
      vision::VisionPicture::fromNv12Host(nv12.data(), 64, 32, 64);
  auto pool = std::make_shared<vision::VisionPicturePool>();
  vision::VisionPicturePoolConfig config;
  config.capacity = 1;
  ASSERT_TRUE(pool->configure(64, 32, config));
  ctx_.frameId = 41;
  ctx_.output.setSource("/", 41, source, pool, nullptr);

  executor->processPlugin(ctx_, "DrawOverlay", nullptr);  // looked up by key
  EXPECT_EQ(countEvents("DrawOverlay:render:41"), 1u);
  ASSERT_TRUE(ctx_.output.hasWritable());
  // Drawing must land in a picture from the pool: the readable picture has become bright while the
  // source still holds 16. Other holders of the source would otherwise see the overlay.
  EXPECT_GT(ctx_.output.readablePicture()->lumaData()[0], 200);
  EXPECT_EQ(source->lumaData()[0], 16);
  EXPECT_TRUE(ctx_.backendGuard && ctx_.backendGuard->valid());
}

TEST_F(ExecutorTest, ProcessPluginCatchesEveryExceptionAndStillCounts) {
  // The two plugins cover both ways to fail: one exception carries a text that must reach the log,
  // the other has none to read and is logged as unknown.
  render_test::setOption("StdThrowOverlay.render", "throw");
  render_test::setOption("ForeignThrowOverlay.render", "throw");
  auto executor = loaded({"StdThrowOverlay", "ForeignThrowOverlay", "AliasOverlay"});
  LogCapture capture;
  executor->processPlugin(ctx_, "StdThrowOverlay", nullptr);
  executor->processPlugin(ctx_, "ForeignThrowOverlay", nullptr);
  EXPECT_TRUE(
      LogCapture::contains("[RenderExecutor] render() threw for plugin 'StdThrowOverlay': "
                           "StdThrowOverlay render failed"));
  EXPECT_TRUE(LogCapture::contains(
      "[RenderExecutor] render() threw for plugin 'ForeignThrowOverlay': unknown exception"));
  EXPECT_EQ(windowOf(*executor, "StdThrowOverlay").calledFramesWindow, 1u);
  EXPECT_EQ(windowOf(*executor, "ForeignThrowOverlay").calledFramesWindow, 1u);

  // Samples go under the key the plugin is scheduled under, whatever getName says.
  executor->noteActivePlugins({"AliasOverlay"});
  // The key is reduced to its token before the sample is stored, so this call and the note above
  // meet in one window: 1 call over 1 active frame gives 100 %.
  executor->processPlugin(ctx_, " pkg/AliasOverlay", nullptr);
  const auto alias = windowOf(*executor, "AliasOverlay");
  EXPECT_EQ(alias.activeFramesWindow, 1u);
  EXPECT_EQ(alias.calledFramesWindow, 1u);
  EXPECT_DOUBLE_EQ(alias.callPctWindow, 100.0);

  // Nothing to call: no call, no sample, no log line.
  LogCapture quiet;
  const size_t before = render_test::events().size();
  // A blank key stops the call even though a valid instance is passed; the next line is the
  // opposite case, a usable key without any instance.
  executor->processPlugin(ctx_, " \t ", executor->snapshotPluginsForKeys({"AliasOverlay"})[0]);
  executor->processPlugin(ctx_, "NotLoadedOverlay", nullptr);
  EXPECT_EQ(render_test::events().size(), before);
  EXPECT_TRUE(LogCapture::taken().empty());
  EXPECT_EQ(windowOf(*executor, "NotLoadedOverlay").pluginKey, "");
}

TEST_F(ExecutorTest, MonitoringWindowKeepsThreeSeconds) {
  auto executor = loaded({"DrawOverlay", "NoUuidOverlay"});
  clock_.setStep(500us);  // every call lasts one step: start and end are consecutive readings
  // Three notes against two calls give 2 / 3 = 66.67 %. Both calls last one 500 us step, hence the
  // average of 0.5 ms.
  for (int i = 0; i < 3; ++i) executor->noteActivePlugins({"DrawOverlay"});
  executor->processPlugin(ctx_, "DrawOverlay", nullptr);
  clock_.advance(200ms);
  executor->processPlugin(ctx_, "DrawOverlay", nullptr);
  // With a zero step, reading the clock no longer moves it. The edge check further down needs
  // this, because a snapshot that shifted time by itself would blur the 1 ns limit.
  clock_.setStep(0ns);

  auto draw = windowOf(*executor, "DrawOverlay");
  EXPECT_EQ(draw.activeFramesWindow, 3u);
  EXPECT_EQ(draw.calledFramesWindow, 2u);
  EXPECT_NEAR(draw.callPctWindow, 66.6667, 1e-3);
  EXPECT_DOUBLE_EQ(draw.avgExecMs, 0.5);

  // Calls without scheduling notes: 0 %.
  executor->processPlugin(ctx_, "NoUuidOverlay", nullptr);
  EXPECT_DOUBLE_EQ(windowOf(*executor, "NoUuidOverlay").callPctWindow, 0.0);

  // Upper-case keys sort before lower-case ones.
  executor->noteActivePlugins({"alpha", "Zeta"});
  std::vector<std::string> keys;
  for (const auto& s : executor->snapshotActivePluginMonitoring()) keys.push_back(s.pluginKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"DrawOverlay", "NoUuidOverlay", "Zeta", "alpha"}));

  // A sample exactly 3 s old stays; one nanosecond later it is gone, and an empty state goes.
  executor->noteActivePlugins({"edge"});
  clock_.advance(3s);
  EXPECT_EQ(windowOf(*executor, "edge").activeFramesWindow, 1u);
  clock_.advance(1ns);
  EXPECT_EQ(windowOf(*executor, "edge").pluginKey, "");
  clock_.advance(1s);
  executor->noteActivePlugins({"other"});
  keys.clear();
  // The keys of the earlier steps have all aged out by now, so only the one noted after the last
  // advance is listed.
  for (const auto& s : executor->snapshotActivePluginMonitoring()) keys.push_back(s.pluginKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"other"}));
}

TEST_F(ExecutorTest, ActivePluginsComeAsKeyInstanceAndDescriptorTogether) {
  auto executor = loaded({"AliasOverlay", "DrawOverlay"});
  const auto active = executor->snapshotActivePlugins();
  ASSERT_EQ(active.size(), 2u);
  const auto instances = executor->snapshotPluginsForKeys({"AliasOverlay", "DrawOverlay"});
  for (size_t i = 0; i < active.size(); ++i) {
    // Both lists must agree index by index: the same instance, not merely an equal one, in the
    // order of the preferred classes.
    EXPECT_EQ(active[i].instance, instances[i]);
    EXPECT_EQ(active[i].consumer.pluginKey, active[i].pluginKey);
  }
  EXPECT_EQ(executor->listActiveConsumerDescriptors().size(), 2u);
  EXPECT_EQ(executor->listConfiguredConsumerDescriptors().size(), 2u);
}

// Under ThreadSanitizer: the plugin keeps its state in plain members, so any overlap of a host
// call with render would be reported, besides being counted by the plugin.
TEST_F(ExecutorTest, CallsOnOneInstanceNeverOverlapItsRender) {
  auto executor = loaded({"OverlapOverlay"});
  const auto plugin = executor->snapshotPluginsForKeys({"OverlapOverlay"})[0];
  ASSERT_TRUE(plugin);
  constexpr int kRounds = 150;
  std::thread worker([&] {
    RenderContext ctx;
    // The worker has its own context, so the plugin instance and the executor are what the two
    // threads share.
    for (int i = 0; i < kRounds; ++i) executor->processPlugin(ctx, "OverlapOverlay", plugin);
  });
  for (int i = 0; i < kRounds; ++i) {
    int applied = 0;
    executor->storeConfigForClass("OverlapOverlay", "{\"round\":" + std::to_string(i) + "}",
                                  applied);
    executor->setDebugEnabled(i % 2 == 0);
    executor->getSchemaForClass("OverlapOverlay");
    executor->listActiveConsumerDescriptors();
    executor->listRunning();
  }
  // The counters are read after the join, when all 150 renders have finished. The test never
  // advances the clock, so the window has to hold exactly one sample per round.
  worker.join();
  EXPECT_EQ(render_test::overlappingCalls(), 0);
  EXPECT_EQ(windowOf(*executor, "OverlapOverlay").calledFramesWindow,
            static_cast<uint64_t>(kRounds));
}

TEST_F(ExecutorTest, AnUnloadedInstanceLivesUntilItsRenderReturns) {
  auto executor = loaded({"DrawOverlay"});
  // This copy is the second owner. The reload drops the executor's reference, and the instance
  // must survive on this one alone.
  auto plugin = executor->snapshotPluginsForKeys({"DrawOverlay"})[0];
  executor->setPreferredClasses({});
  executor->reloadCatalog();
  // Counts are compared with each other instead of with fixed numbers, so the check holds however
  // many instances were built on the way.
  EXPECT_EQ(countEvents("DrawOverlay:destroyed"), countEvents("DrawOverlay:constructed") - 1);
  // The class is no longer loaded, but the passed instance is used directly and no lookup by key
  // is needed. The event carries frame 0 because ctx_ was never given an id.
  executor->processPlugin(ctx_, "DrawOverlay", plugin);
  EXPECT_EQ(countEvents("DrawOverlay:render:0"), 1u);
  plugin.reset();
  EXPECT_EQ(countEvents("DrawOverlay:destroyed"), countEvents("DrawOverlay:constructed"));
}

}  // namespace
