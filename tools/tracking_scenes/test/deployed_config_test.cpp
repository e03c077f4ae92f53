// The stored plugin configuration read out of a deployed algorithm manager's file: the deployment's
// own files and temporary files with missing, odd and broken entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tracking_scenes/DeployedConfig.hpp"

namespace {

using tracking_scenes::deployedPluginConfig;

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char tmpl[] = "/tmp/deployed_config_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    path_ = tmpl;
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(DeployedConfig, StoredEntriesAreDecodedMissingOnesAreEmpty) {
  // {"a":1} and a text that is no JSON object ("[1]").
  const TempFile file(R"({"config_registry_json": {"Tracker": "eyJhIjoxfQ==", "Odd": "WzFd"}})");
  EXPECT_EQ(deployedPluginConfig(file.path(), "Tracker"), R"({"a":1})");
  EXPECT_EQ(deployedPluginConfig(file.path(), "Other"), "{}");
  EXPECT_THROW(deployedPluginConfig(file.path(), "Odd"), std::runtime_error);
  const TempFile none(R"({"image_topic_in": "x"})");
  EXPECT_EQ(deployedPluginConfig(none.path(), "Tracker"), "{}");
  const TempFile broken("{not json");
  EXPECT_THROW(deployedPluginConfig(broken.path(), "Tracker"), std::runtime_error);
  EXPECT_THROW(deployedPluginConfig("/nonexistent/file.json", "Tracker"), std::runtime_error);
}

// The deployment's files parse, and each tracker class stores an object there.
TEST(DeployedConfig, TheDeploymentStoresObjectsForTheTrackers) {
  for (const char* camera : {"camera0", "camera1"}) {
    const std::string file =
        std::string(TRACKING_SCENES_DEPLOY_CONFIG_DIR) + "/local/" + camera + "_AlgoManager.json";
    for (const char* cls : {"CSRTTrackingAlgo", "KetroAlgo", "TarvelinAlgo"}) {
      EXPECT_NE(deployedPluginConfig(file, cls), "{}") << camera << " " << cls;
    }
  }
}

}  // namespace
