// The scene table: every standard scene (or those named with --scene) for each plugin class named
// on the command line, beside OpenCV's CSRT on the same frames.
//
//   tracking_scenes_bench [--scene name]... [--verbose] [--without-csrt] [--deployed]
//                         [Class[=json config]]...
//
// Plugins come from the ament prefixes in AMENT_PREFIX_PATH (the build prefix when unset) and run
// in a temporary working directory whose models/ is the build's, with pluginSpecFor's rules. A
// class named without a configuration runs with "{}", or with --deployed with the configuration
// camera 0's deployed algorithm manager stores for it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algomanager/IAlgoPlugin.hpp"
#include "tracking_scenes/DeployedConfig.hpp"
#include "tracking_scenes/SceneRunner.hpp"

using namespace tracking_scenes;

namespace {

PluginSpec specFor(const std::string& arg, bool deployed) {
  const size_t eq = arg.find('=');
  const std::string className = arg.substr(0, eq);
  if (eq != std::string::npos) return pluginSpecFor(className, arg.substr(eq + 1));
  if (!deployed) return pluginSpecFor(className, "{}");
  return pluginSpecFor(className,
                       deployedPluginConfig(
                           TRACKING_SCENES_DEPLOY_CONFIG_DIR "/local/camera0_AlgoManager.json",
                           className));
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("AMENT_PREFIX_PATH", TRACKING_SCENES_PREFIX, 0);
  std::vector<std::string> sceneNames;
  std::vector<std::string> classArgs;
  bool deployed = false;
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scene") == 0 && i + 1 < argc) {
      sceneNames.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      options.verbose = true;
    } else if (std::strcmp(argv[i], "--without-csrt") == 0) {
      options.withCsrt = false;
    } else if (std::strcmp(argv[i], "--deployed") == 0) {
      deployed = true;
    } else {
      classArgs.push_back(argv[i]);
    }
  }
  if (classArgs.empty()) classArgs.push_back("TarvelinAlgo");
  std::vector<PluginSpec> plugins;
  for (const std::string& arg : classArgs) plugins.push_back(specFor(arg, deployed));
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
