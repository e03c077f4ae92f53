// The stored plugin configuration read out of a deployed algorithm manager's file: the deployment's
// own files and temporary files with missing, odd and broken entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwString.h"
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

// The values the trackers' scene tests and benchmarks chose (docs/atom_tracker.md, "The deployed
// search area"; the motion prior for faint targets): a deployment back on the code's defaults (a
// search area of 7, no motion prior) stores an object all the same.
TEST(DeployedConfig, TheDeploymentStoresTheTrackersChosenValues) {
  const struct {
    const char* cls;
    const char* section;
    const char* key;
    double value;
  } chosen[] = {
      {"TarvelinAlgo", "processing", "search_area_factor", 6.0},
      {"TarvelinAlgo", "tracking", "motion_prior_sigma", 0.5},
      {"KetroAlgo", "tracking", "locked_jump_ratio", 0.25},
  };
  for (const char* camera : {"camera0", "camera1"}) {
    const std::string file =
        std::string(TRACKING_SCENES_DEPLOY_CONFIG_DIR) + "/local/" + camera + "_AlgoManager.json";
    for (const auto& c : chosen) {
      SCOPED_TRACE(std::string(camera) + " " + c.cls + " " + c.section + "/" + c.key);
      SwJsonDocument doc;
      SwString error;
      ASSERT_TRUE(doc.loadFromJson(deployedPluginConfig(file, c.cls), error));
      const SwJsonObject root = doc.root().toObject();
      ASSERT_TRUE(root.contains(c.section) && root[c.section].isObject());
      const SwJsonObject section = root[c.section].toObject();
      ASSERT_TRUE(section.contains(c.key));
      EXPECT_DOUBLE_EQ(section[c.key].toDouble(), c.value);
    }
  }
}

}  // namespace
