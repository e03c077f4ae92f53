// What the tracker plugin tests share: the plugin from the build prefix through the algorithm
// manager's catalogue, run from a temporary working directory whose models/ is the build's, and
// pictures of the seeded scenes with view metadata.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "AlgoPluginCatalog.hpp"
#include "AlgoPluginTesting.hpp"
#include "atom_scene.hpp"
#include "rclcpp/logging.hpp"

namespace tarvelin_test {

#if defined(__SANITIZE_THREAD__)
// OpenCV's pool is TBB here, whose hand-overs ThreadSanitizer cannot see; the imaging and GPU
// layers run OpenCV on the calling thread in these builds, and so do the scenes and pictures of
// these tests (docs/gpu_layer.md).
inline const bool kSerialOpenCv = [] {
  cv::setNumThreads(0);
  return true;
}();
#endif

inline AlgoPluginCatalog& catalog() {
  static AlgoPluginCatalog instance;
  static std::once_flag built;
  std::call_once(built, [] { instance.rebuild(rclcpp::get_logger("tarvelin_test"), false); });
  return instance;
}

inline std::shared_ptr<IAlgoPlugin> createTracker() {
  auto plugin = catalog().createSharedInstance("TarvelinAlgo");
  if (plugin) {
    plugin->setConfig("{}");
    plugin->getUuid();
  }
  return plugin;
}

struct View {
  double panDeg = 0.0;
  double tiltDeg = 0.0;
  double hfovDeg = 60.0;
  double vfovDeg = 34.0;
  std::optional<bool> followMe;
};

inline std::shared_ptr<vision::VisionPicture> picture(const cv::Mat& bgr,
                                                      const std::optional<View>& view = {}) {
  auto pic = algo_plugin_testing::pictureFromBgr(bgr);
  if (view) {
    using Keys = vision::VisionPicture::BaseMetadata::Keys;
    vision::VisionPicture::BaseMetadata meta;
    meta.setDouble(Keys::kPanDeg, view->panDeg);
    meta.setDouble(Keys::kTiltDeg, view->tiltDeg);
    meta.setDouble(Keys::kHfovDeg, view->hfovDeg);
    meta.setDouble(Keys::kVfovDeg, view->vfovDeg);
    if (view->followMe) meta.setInt32(Keys::kQuillomarFollowMeEnabledCommand, *view->followMe);
    pic->setBaseMetadata(meta);
  }
  return pic;
}

// The text of one member of the compact property snapshot (strings without their quotes).
inline std::string prop(IAlgoPlugin& plugin, const std::string& key) {
  const std::string s = plugin.property("");
  const std::string tag = "\"" + key + "\":";
  const size_t at = s.find(tag);
  if (at == std::string::npos) return "<missing>";
  size_t b = at + tag.size();
  if (s[b] == '"') {
    const size_t e = s.find('"', b + 1);
    return s.substr(b + 1, e - b - 1);
  }
  size_t e = b;
  int depth = 0;
  while (e < s.size() && (depth > 0 || (s[e] != ',' && s[e] != '}'))) {
    if (s[e] == '[' || s[e] == '{') ++depth;
    if (s[e] == ']' || s[e] == '}') --depth;
    ++e;
  }
  return s.substr(b, e - b);
}

// A temporary working directory with models/ pointing at the build's generated models.
class WorkDir {
 public:
  WorkDir() {
    char tmpl[] = "/tmp/tarvelin_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directory_symlink(ATOM_TEST_MODELS_DIR, dir_ / "models");
    if (::getcwd(old_, sizeof old_) == nullptr) old_[0] = 0;
    if (::chdir(dir_.c_str()) != 0) ADD_FAILURE() << "chdir " << dir_;
  }
  ~WorkDir() {
    if (old_[0] != 0 && ::chdir(old_) != 0) ADD_FAILURE() << "chdir back";
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  char old_[4096] = {};
};

// Calls update with `next()` pictures until the phase leaves the start-up phases; bounded.
template <typename Next>
std::string updateUntilStarted(IAlgoPlugin& plugin, Next next, int maxCalls = 2000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int i = 0; i < maxCalls && std::chrono::steady_clock::now() < deadline; ++i) {
    bool ok = false;
    plugin.update({next()}, &ok);
    const std::string phase = prop(plugin, "init_phase");
    if (phase != "warming_up" && phase != "waiting_first_update") return phase;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return prop(plugin, "init_phase");
}

}  // namespace tarvelin_test
