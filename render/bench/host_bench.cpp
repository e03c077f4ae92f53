// Render host bookkeeping: processPlugin on a no-op plugin against a direct virtual render call,
// and the catalog rebuild with 20 plugin packages whose loaders already exist.
//
//   build/benchmarks/render_host_bench [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PluginCatalog.hpp"
#include "RenderExecutor.hpp"
#include "rclcpp/logging.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Fn>
double nsPerCall(long calls, Fn&& fn) {
  const auto start = Clock::now();
  for (long i = 0; i < calls; ++i) fn();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(calls);
}

// 20 packages in a prefix of their own, each declaring one class of the test plugin library.
fs::path makeTwentyPackages() {
  char tmpl[] = "/tmp/render_host_bench_XXXXXX";
  const fs::path prefix = ::mkdtemp(tmpl);
  for (int i = 0; i < 20; ++i) {
    const std::string pkg = "bench_overlays_" + std::to_string(i);
    fs::create_directories(prefix / "share" / pkg);
    fs::create_directories(prefix / "share/ament_index/resource_index/packages");
    fs::create_directories(prefix / "share/ament_index/resource_index" /
                           (pkg + "__pluginlib__plugin"));
    std::ofstream(prefix / "share/ament_index/resource_index/packages" / pkg) << "";
    std::ofstream(prefix / "share" / pkg / "package.xml")
        << "<package format=\"3\"><name>" << pkg << "</name></package>";
    std::ofstream(prefix / "share" / pkg / "plugins.xml")
        << "<library path=\"render_test_plugins\"><class name=\"" << pkg << "/BenchOverlay" << i
        << "\" type=\"NoopOverlay\" base_class_type=\"IRenderPlugin\"/></library>";
    std::ofstream(prefix / "share/ament_index/resource_index" / (pkg + "__pluginlib__plugin") / pkg)
        << "share/" << pkg << "/plugins.xml\n";
  }
  return prefix;
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 2000000;
  ::setenv("AMENT_PREFIX_PATH", RENDER_TEST_PREFIX, 1);
  rclcpp::Logger logger = rclcpp::get_logger("render_host_bench");

  render_node_pkg::RenderExecutor executor(logger);
  executor.setPreferredClasses({"NoopOverlay"});
  executor.reloadCatalog();
  executor.updateAutoLoad({});
  const std::shared_ptr<IRenderPlugin> plugin =
      executor.snapshotPluginsForKeys({"NoopOverlay"}).front();
  if (!plugin) {
    std::fprintf(stderr, "NoopOverlay did not load from %s\n", RENDER_TEST_PREFIX);
    return 1;
  }

  RenderContext ctx;
  std::vector<double> direct;
  std::vector<double> hosted;
  std::vector<double> lookedUp;
  for (int round = 0; round < 5; ++round) {
    direct.push_back(nsPerCall(calls, [&] { plugin->render(ctx); }));
    hosted.push_back(nsPerCall(calls, [&] { executor.processPlugin(ctx, "NoopOverlay", plugin); }));
    lookedUp.push_back(
        nsPerCall(calls, [&] { executor.processPlugin(ctx, "NoopOverlay", nullptr); }));
    executor.snapshotActivePluginMonitoring();
  }
  const double d = median(direct);
  const double h = median(hosted);
  const double l = median(lookedUp);
  std::printf("render call, %ld calls x 5 rounds (median ns/call)\n", calls);
  std::printf("  direct virtual render          %8.1f\n", d);
  std::printf("  processPlugin (instance given) %8.1f  bookkeeping %7.1f ns (target <= 1000)\n", h,
              h - d);
  std::printf("  processPlugin (looked up)      %8.1f  bookkeeping %7.1f ns\n", l, l - d);

  const fs::path prefix = makeTwentyPackages();
  ::setenv("AMENT_PREFIX_PATH", (prefix.string() + ":" + RENDER_TEST_PREFIX).c_str(), 1);
  render_node_pkg::PluginCatalog catalog;
  const auto first = Clock::now();
  catalog.rebuild(logger, true);
  const double firstMs = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
  std::vector<double> rebuilds;
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    catalog.rebuild(logger, false);
    rebuilds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("catalog rebuild, %zu classes in %d loader packages\n", catalog.entries().size(), 21);
  std::printf("  first (creates the loaders)    %8.3f ms\n", firstMs);
  std::printf("  cached loaders: median %.3f ms, max %.3f ms over 50 (target < 50 ms)\n",
              median(rebuilds), *std::max_element(rebuilds.begin(), rebuilds.end()));
  fs::remove_all(prefix);
  return 0;
}
