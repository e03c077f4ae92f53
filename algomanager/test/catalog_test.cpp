// Plugin discovery through real ament prefixes, duplicate exports, the load gate's manifests and
// the lifetime of loaders behind running instances.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "AlgoPluginCatalog.hpp"
#include "AlgoTestProbe.hpp"
#include "rclcpp/logging.hpp"
#include "LogCapture.hpp"

namespace fs = std::filesystem;

namespace {

using algo_test::LogCapture;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testPrefix_ = std::getenv("ALGO_TEST_PREFIX");
    originalPath_ = std::getenv("AMENT_PREFIX_PATH");
    char tmpl[] = "/tmp/algomanager_catalog_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    ::setenv("AMENT_PREFIX_PATH", originalPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // A prefix whose package `pkg` exports, under resource type `type`, the given resource text.
  fs::path makePrefix(const std::string& name, const std::string& pkg, const std::string& type,
                      const std::string& resource) {
    const fs::path prefix = dir_ / name;
    writeFile(prefix / "share/ament_index/resource_index" / type / pkg, resource);
    writeFile(prefix / "share/ament_index/resource_index/packages" / pkg, "");
    writeFile(prefix / "share" / pkg / "package.xml",
              "<?xml version=\"1.0\"?><package format=\"3\"><name>" + pkg + "</name></package>");
    return prefix;
  }

  void usePrefixes(const std::vector<fs::path>& prefixes) {
    std::string path;
    for (const fs::path& p : prefixes) path += (path.empty() ? "" : ":") + p.string();
    ::setenv("AMENT_PREFIX_PATH", path.c_str(), 1);
  }

  // A manifest folder with the given files.
  std::string manifests(const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path folder = dir_ / ("manifests" + std::to_string(++manifestCount_));
    fs::create_directories(folder);
    for (const auto& [name, text] : files) writeFile(folder / name, text);
    return folder.string();
  }

  std::string testPrefix_;
  std::string originalPath_;
  fs::path dir_;
  int manifestCount_ = 0;
  rclcpp::Logger logger_ = rclcpp::get_logger("catalog_test");
};

TEST_F(CatalogTest, DiscoveryReadsResourceLinesAndDescriptions) {
  const fs::path direct =
      makePrefix("direct", "pkg_direct", "whatever__pluginlib__plugin", "IAlgoPlugin\n");
  const fs::path single = makePrefix("single", "pkg_single", "pkg_single__pluginlib__plugin",
                                     "share/pkg_single/p.xml\n");
  writeFile(single / "share/pkg_single/p.xml",
            "<library path='x'><class type='A' base_class_type='IAlgoPlugin'/></library>");
  const fs::path other =
      makePrefix("other", "pkg_other", "pkg_other__pluginlib__plugin", "share/pkg_other/p.xml\n");
  writeFile(other / "share/pkg_other/p.xml",
            "<library path='x'><class type='A' base_class_type='IRenderPlugin'/></library>");
  const fs::path wrongType = makePrefix("wrong", "pkg_wrong", "pkg_wrong__other", "IAlgoPlugin\n");
  usePrefixes({direct, single, other, wrongType, direct});
  EXPECT_EQ(AlgoPluginCatalog::discoverLoaderPackages(),
            (std::vector<std::string>{"pkg_direct", "pkg_single"}));

  usePrefixes({dir_ / "nothing-here"});
  AlgoPluginCatalog empty;
  empty.rebuild(logger_, false);
  EXPECT_TRUE(empty.entries().empty());
  EXPECT_EQ(empty.createSharedInstance("CounterAlgo"), nullptr);
}

TEST_F(CatalogTest, LookupsNormaliseTheClassName) {
  AlgoPluginCatalog catalog;
  catalog.rebuild(logger_, false);
  ASSERT_TRUE(catalog.containsClass("CounterAlgo"));
  for (const char* name : {"CounterAlgo", " algo_test_plugins/CounterAlgo ", "x / CounterAlgo/"}) {
    EXPECT_EQ(catalog.resolveClassToken(name), "CounterAlgo") << name;
  }
  EXPECT_EQ(catalog.resolveClassToken("NoSuchAlgo"), "");
  EXPECT_EQ(catalog.resolveClassToken("CounterAlgo//"), "");
  const auto entry = catalog.entryForClass("CounterAlgo");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->lookupName, "CounterAlgo");
  EXPECT_EQ(entry->classPackage, "algo_test_plugins");
  EXPECT_EQ(entry->loaderPackage, "algo_test_plugins");
  EXPECT_FALSE(catalog.entryForClass("ThrowingAlgo")->isDynamic);  // its probe throws
  EXPECT_TRUE(catalog.entryForClass("TrackerAlgo")->isDynamic);
}

TEST_F(CatalogTest, DuplicateExportsPreferTheNativeLoader) {
  // Two foreign packages re-export the test package's description: one sorts before it, one after.
  for (const char* pkg : {"aa_foreign", "zz_foreign"}) {
    const fs::path prefix = dir_ / pkg;
    const std::string relative =
        fs::relative(fs::path(testPrefix_) / "share/algo_test_plugins/plugins.xml", prefix)
            .string();
    makePrefix(pkg, pkg, std::string(pkg) + "__pluginlib__plugin", relative + "\n");
  }
  usePrefixes({dir_ / "aa_foreign", testPrefix_, dir_ / "zz_foreign"});
  LogCapture capture;
  AlgoPluginCatalog catalog;
  catalog.rebuild(logger_, true);
  const auto entry = catalog.entryForClass("CounterAlgo");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->loaderPackage, "algo_test_plugins");
  EXPECT_TRUE(
      LogCapture::contains("Algo plugin class 'CounterAlgo' is exported multiple times; preferring "
                           "loader 'algo_test_plugins' over 'aa_foreign'"));
  EXPECT_TRUE(
      LogCapture::contains("Algo plugin class 'CounterAlgo' is exported multiple times; keeping "
                           "loader 'algo_test_plugins' and ignoring 'zz_foreign'"));
  EXPECT_EQ(catalog.entries().size(), 8u);
  EXPECT_TRUE(catalog.createSharedInstance("CounterAlgo"));
}

TEST_F(CatalogTest, ManifestsAdmitAndRefusePackages) {
  const std::string lib = testPrefix_ + "/lib/libalgo_test_plugins.so";
  const std::string missing = dir_.string() + "/gone/libalgo_test_plugins.so";
  auto manifest = [](const std::string& fileVersion, const std::string& component) {
    return "{\"quillomar_version\": \"4.1.0\"" + fileVersion + ", \"installed_components\": [" +
           component + "]}";
  };
  auto component = [](const std::string& extra, const std::string& file) {
    return "{\"type\": \"AlgoPlugin\", \"name\": \"algo_test_plugins\", \"files\": [\"" + file +
           "\", 3]" + extra + "}";
  };
  const std::string prefix =
      "[AlgoManager] skipping external plugin 'algo_test_plugins': manifest '";
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;
    int gateVersion;
    bool allowed;
    std::string reasonEnd;
  } cases[] = {
      {"integer",
       {{"a.json", manifest("", component(", \"algo_plugin_interface_version\": 2", lib))}},
       2,
       true,
       ""},
      {"double",
       {{"a.json", manifest("", component(", \"algo_plugin_interface_version\": 2.7", lib))}},
       2,
       true,
       ""},
      {"dotted string",
       {{"a.json",
         manifest(", \"algo_plugin_interface_version\": \" 2.1.0\"", component("", lib))}},
       2,
       true,
       ""},
      {"other major",
       {{"a.json", manifest("", component(", \"algo_plugin_interface_version\": 3", lib))}},
       2,
       false,
       "' declares algo_plugin_interface_version=3 but AlgoManager expects major=2"},
      {"letter first",
       {{"a.json", manifest("", component(", \"algo_plugin_interface_version\": \"v2\"", lib))}},
       2,
       false,
       "' is missing 'algo_plugin_interface_version'"},
      {"component value hides the file's",
       {{"a.json", manifest(", \"algo_plugin_interface_version\": 2",
                            component(", \"algo_plugin_interface_version\": \"\"", lib))}},
       2,
       false,
       "' is missing 'algo_plugin_interface_version'"},
      {"files gone",
       {{"a.json", manifest("", component(", \"algo_plugin_interface_version\": 2", missing))}},
       2,
       false,
       "' has no installed files for the AlgoPlugin component"},
      {"first manifest decides",
       {{"a.json", manifest("", component(", \"algo_plugin_interface_version\": 1", lib))},
        {"b.json", manifest("", component(", \"algo_plugin_interface_version\": 2", lib))}},
       2,
       false,
       "' declares algo_plugin_interface_version=1 but AlgoManager expects major=2"},
      {"malformed next to valid",
       {{"a.json", "{\"installed_components\": ["},
        {"b.json", manifest("", component(", \"algo_plugin_interface_version\": 0", lib))}},
       -3,
       true,
       ""},
      {"not .json",
       {{"a.JSON", manifest("", component(", \"algo_plugin_interface_version\": 9", lib))}},
       0,
       true,
       ""},
  };
  for (const auto& c : cases) {
    AlgoPluginLoadGate gate;
    gate.setInterfaceVersion(c.gateVersion);
    gate.setManifestDir(manifests(c.files));
    const auto index = gate.loadExternalManifestIndex(logger_);
    const AlgoPluginLoadDecision decision = gate.evaluateLoader("algo_test_plugins", index);
    EXPECT_EQ(decision.allowed, c.allowed) << c.label;
    if (!c.allowed) {
      EXPECT_EQ(decision.reason.rfind(prefix, 0), 0u) << c.label << ": " << decision.reason;
      EXPECT_EQ(decision.reason.substr(decision.reason.size() - c.reasonEnd.size()), c.reasonEnd)
          << c.label << ": " << decision.reason;
    }
  }
}

TEST_F(CatalogTest, ManifestClaimsAndWarnings) {
  AlgoPluginLoadGate gate;
  gate.setInterfaceVersion(2);
  const std::string lib = testPrefix_ + "/lib/libalgo_test_plugins.so";
  // Claimed only through a share folder path; the product major differs.
  gate.setManifestDir(
      manifests({{"m.json",
                  "{\"quillomar_version\": \"4.2.1\", \"algo_plugin_interface_version\": 2, "
                  "\"installed_components\": [{\"type\": \"AlgoPlugin\", \"files\": [\"" +
                      lib +
                      "\", \"/opt/x/share/algo_test_plugins/plugins.xml\"]}, "
                      "{\"type\": \"Other\", \"name\": \"other_pkg\", \"files\": []}]}"}}));
  auto index = gate.loadExternalManifestIndex(logger_);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_TRUE(index[0].hasInstalledFiles);
  AlgoPluginLoadDecision decision = gate.evaluateLoader("algo_test_plugins", index);
  EXPECT_TRUE(decision.allowed);
  EXPECT_NE(decision.warning.find(
                "declares quillomar major=4 while AlgoManager interface major=2; allowing load "
                "because only the interface major is enforced"),
            std::string::npos)
      << decision.warning;
  // A path that merely contains the name does not claim the package.
  EXPECT_TRUE(gate.evaluateLoader("test_plugins", index).allowed);
  EXPECT_TRUE(gate.evaluateLoader("test_plugins", index).warning.empty());

  // No folder: every package admitted, nothing logged.
  gate.setManifestDir((dir_ / "absent").string());
  LogCapture capture;
  EXPECT_TRUE(gate.loadExternalManifestIndex(logger_).empty());
  EXPECT_TRUE(gate.allowLoader(logger_, "algo_test_plugins", {}));
  EXPECT_TRUE(LogCapture::taken().empty());

  // A malformed manifest is reported by path.
  gate.setManifestDir(manifests({{"bad.json", "{} trailing"}}));
  EXPECT_TRUE(gate.loadExternalManifestIndex(logger_).empty());
  EXPECT_TRUE(LogCapture::contains("Unexpected characters at the end of JSON."));
  EXPECT_TRUE(LogCapture::contains("[AlgoManager] failed parsing plugin manifest '"));
}

TEST_F(CatalogTest, RefusedPackagesLeaveTheCatalogue) {
  AlgoPluginCatalog catalog;
  catalog.setInterfaceVersion(1);
  catalog.rebuild(logger_, false);
  ASSERT_TRUE(catalog.containsClass("CounterAlgo"));
  catalog.setManifestDir(
      manifests({{"m.json",
                  "{\"installed_components\": [{\"type\": \"AlgoPlugin\", \"package\": "
                  "\"algo_test_plugins\", \"algo_plugin_interface_version\": 0, \"files\": [\"" +
                      testPrefix_ + "/lib/libalgo_test_plugins.so\"]}]}"}}));
  LogCapture capture;
  catalog.rebuild(logger_, false);
  // Only the refused package leaves (real plugins of the build prefix stay listed).
  for (const AlgoPluginCatalogEntry& entry : catalog.entries()) {
    EXPECT_NE(entry.loaderPackage, "algo_test_plugins") << entry.classToken;
  }
  EXPECT_FALSE(catalog.containsClass("CounterAlgo"));
  EXPECT_TRUE(LogCapture::contains(
      "declares algo_plugin_interface_version=0 but AlgoManager expects major=1"));
  catalog.setInterfaceVersion(0);
  catalog.rebuild(logger_, true);
  EXPECT_TRUE(catalog.containsClass("CounterAlgo"));
}

TEST_F(CatalogTest, InstancesKeepTheirLoaderAfterAForcedRebuild) {
  const int liveBefore = algo_test::liveInstances();
  std::shared_ptr<IAlgoPlugin> plugin;
  {
    AlgoPluginCatalog catalog;
    catalog.rebuild(logger_, true);
    plugin = catalog.createSharedInstance("CounterAlgo");
    ASSERT_TRUE(plugin);
    catalog.rebuild(logger_, true);  // the process-wide cache lets go of the old loader
  }
  {
    AlgoPluginCatalog other;
    other.rebuild(logger_, true);
  }
  // The instance's code is still loaded: it can run and be destroyed.
  bool ok = true;
  const auto outputs = plugin->init({}, BBox{}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(outputs.empty());
  EXPECT_EQ(plugin->getName(), "CounterAlgo");
  plugin.reset();
  EXPECT_EQ(algo_test::liveInstances(), liveBefore);
}

}  // namespace
