// The scene table: every standard scene (or those named with --scene) for each plugin class named
// on the command line, beside OpenCV's CSRT on the same frames.
//
//   tracking_scenes_bench [--scene name]... [--verbose] [Class[=json config]]...
//
// Plugins come from the ament prefixes in AMENT_PREFIX_PATH (the build prefix when unset) and run
// in a temporary working directory whose models/ is the build's, with pluginSpecFor's rules.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algomanager/IAlgoPlugin.hpp"
#include "tracking_scenes/SceneRunner.hpp"

using namespace tracking_scenes;

namespace {

PluginSpec specFor(const std::string& arg) {
  const size_t eq = arg.find('=');
  return pluginSpecFor(arg.substr(0, eq), eq == std::string::npos ? "{}" : arg.substr(eq + 1));
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("AMENT_PREFIX_PATH", TRACKING_SCENES_PREFIX, 0);
  std::vector<std::string> sceneNames;
  std::vector<PluginSpec> plugins;
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scene") == 0 && i + 1 < argc) {
      sceneNames.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      options.verbose = true;
    } else {
      plugins.push_back(specFor(argv[i]));
    }
  }
  if (plugins.empty()) plugins.push_back(specFor("TarvelinAlgo"));
  std::vector<SceneSpec> specs;
  if (sceneNames.empty()) {
    specs = standardScenes();
  } else {
    for (const std::string& name : sceneNames) specs.push_back(standardScene(name));
  }
  ModelsWorkDir work(TRACKING_SCENES_MODELS_DIR);
  std::vector<TrackerScore> all;
  for (const SceneSpec& spec : specs) {
    const Scene scene(spec);
    const std::vector<TrackerScore> scores = runScene(scene, plugins, options);
    std::printf("%s", formatTable(scores).c_str());
    std::fflush(stdout);
    all.insert(all.end(), scores.begin(), scores.end());
  }
  std::printf("\nAll scenes:\n%s", formatTable(all).c_str());
  return 0;
}
