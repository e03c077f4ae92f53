// Render plugin discovery through real ament prefixes: order, duplicate exports, hidden resource
// types, loader failures and cached loaders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LogCapture.hpp"
#include <pluginlib/class_loader.hpp>

#include "PluginCatalog.hpp"
#include "rclcpp/logging.hpp"

namespace fs = std::filesystem;

namespace {

using algo_test::LogCapture;
using render_node_pkg::PluginCatalog;
using render_node_pkg::PluginCatalogEntry;

// Replaces an existing file, which the reload test relies on to change a description. The
// temporary stream closes at the end of its statement, so the text is on disk when a rebuild
// follows.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Builds a pluginlib description with one class element per lookup name. The type is the part
// after the last slash: "a/Overlay" gives "Overlay", and a name without a slash is kept whole
// because npos + 1 is 0. The classes need no code behind them, as the tests create no instance of
// them.
std::string description(const std::vector<std::string>& lookupNames,
                        const std::string& base = "IRenderPlugin") {
  std::string xml = "<library path=\"render_test_plugins\">\n";
  for (const std::string& name : lookupNames) {
    const std::string type = name.substr(name.rfind('/') + 1);
    xml +=
        "  <class name=\"" + name + "\" type=\"" + type + "\" base_class_type=\"" + base + "\"/>\n";
  }
  return xml + "</library>\n";
}

// Keeps the catalog's order, so comparing the result with a list checks the sorting as well as the
// content.
std::vector<std::string> tokens(const std::vector<PluginCatalogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.className);
  return out;
}

// Gives each test its own temporary directory in which to build ament prefixes, and a way to point
// the process at them. A test lays out packages with makePackage, lists their descriptions under a
// loader with exportThrough, selects the prefixes with usePrefixes and only then rebuilds a
// catalog.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This variable and AMENT_PREFIX_PATH must both be set when the test starts, because a
    // std::string cannot be built from a null pointer.
    testPrefix_ = std::getenv("RENDER_TEST_PREFIX");
    originalPath_ = std::getenv("AMENT_PREFIX_PATH");
    char tmpl[] = "/tmp/render_catalog_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Sets up rclcpp logging now, so that a later first log line does not replace the capture.
    logger_.set_level(rclcpp::Logger::Level::Info);
  }
  // The environment belongs to the whole process, so the path is put back; otherwise the next test
  // would search a directory that is deleted here.
  void TearDown() override {
    ::setenv("AMENT_PREFIX_PATH", originalPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // A package of prefix `prefix`: its package.xml and marker, and a description file.
  void makePackage(const std::string& prefix, const std::string& pkg, const std::string& xml) {
    const fs::path root = dir_ / prefix;
    // The empty marker file, named after the package, is what makes ament find the package in this
    // prefix.
    writeFile(root / "share/ament_index/resource_index/packages" / pkg, "");
    writeFile(root / "share" / pkg / "package.xml",
              "<?xml version=\"1.0\"?><package format=\"3\"><name>" + pkg + "</name></package>");
    // With empty text the package has no description of its own and can serve purely as a loader
    // for the classes of others.
    if (!xml.empty()) writeFile(root / "share" / pkg / "plugins.xml", xml);
  }
  // Loader package `loader` of prefix `prefix` lists the description of package `pkg`.
  void exportThrough(const std::string& prefix, const std::string& loader, const std::string& pkg,
                     const std::string& descriptionPath) {
    // The directory names the loader and the file names the package that owns the description.
    // Loader "shared" and package "b" give "shared__pluginlib__plugin/b", whose content is the
    // description's path relative to the prefix.
    writeFile(
        dir_ / prefix / "share/ament_index/resource_index" / (loader + "__pluginlib__plugin") / pkg,
        descriptionPath + "\n");
  }
  // Replaces the search path instead of extending it, so a test sees just the prefixes it names,
  // in that order; the plugins of the test prefix are visible only if it is listed too.
  void usePrefixes(const std::vector<fs::path>& prefixes) {
    std::string path;
    for (const fs::path& p : prefixes) path += (path.empty() ? "" : ":") + p.string();
    ::setenv("AMENT_PREFIX_PATH", path.c_str(), 1);
  }

  std::string testPrefix_;
  std::string originalPath_;
  fs::path dir_;
  rclcpp::Logger logger_ = rclcpp::get_logger("render_catalog_test");
};

// Runs on the inherited search path, without usePrefixes, and so reads the real descriptions of
// the test plugins.
TEST_F(CatalogTest, ListsTheExportedClassesByTokenWithTheirLookupNames) {
  PluginCatalog catalog;
  catalog.rebuild(logger_, true);
  // Preprocess classes live in the same prefix but serve another base class.
  EXPECT_EQ(
      tokens(catalog.entries()),
      (std::vector<std::string>{"AliasOverlay", "DrawOverlay", "ForeignThrowOverlay",
                                "InputOverlay", "NoUuidOverlay", "NoopOverlay", "OverlapOverlay",
                                "PrefixedOverlay", "SlaveOverlay", "StdThrowOverlay"}));
  // The lookup is asked with outer blanks and a package prefix; both are expected to be stripped
  // to reach the token, while the entry keeps the full lookup name for creating instances.
  const auto prefixed = catalog.entryForClass(" render_test_plugins/PrefixedOverlay\n");
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->className, "PrefixedOverlay");
  EXPECT_EQ(prefixed->lookupName, "render_test_plugins/PrefixedOverlay");
  EXPECT_EQ(prefixed->packageName, "render_test_plugins");
  EXPECT_EQ(prefixed->loaderPackage, "render_test_plugins");
  // The map has one loader entry per token, ten here, even where classes come from the same
  // package.
  EXPECT_EQ(catalog.loadersByClass().size(), 10u);

  // An empty token means that nothing was found. "DrawOverlay/" has nothing after its slash, and
  // in "pkg/ DrawOverlay" the blank is inside the name, where trimming the outer ends does not
  // reach it.
  const struct {
    const char* asked;
    const char* token;
  } lookups[] = {{"DrawOverlay", "DrawOverlay"}, {" pkg/DrawOverlay ", "DrawOverlay"},
                 {"NoSuchOverlay", ""},          {"", ""},
                 {"DrawOverlay/", ""},           {"pkg/ DrawOverlay", ""}};
  for (const auto& l : lookups) EXPECT_EQ(catalog.resolveClassToken(l.asked), l.token) << l.asked;
  EXPECT_FALSE(catalog.containsClass("StepPreprocess"));
}

TEST_F(CatalogTest, SortsTokensByteWise) {
  // The names are given out of order and in mixed case. By byte value 'B' (66) and 'Z' (90) come
  // before 'a' (97), whereas an order that ignores case would put "alpha" first.
  makePackage("sorted", "sort_pkg", description({"Zeta", "alpha", "Beta"}));
  exportThrough("sorted", "sort_pkg", "sort_pkg", "share/sort_pkg/plugins.xml");
  usePrefixes({dir_ / "sorted"});
  PluginCatalog catalog;
  catalog.rebuild(logger_, true);
  EXPECT_EQ(tokens(catalog.entries()), (std::vector<std::string>{"Beta", "Zeta", "alpha"}));
}

TEST_F(CatalogTest, DiscoveryIgnoresTheHostAndBareResourceTypes) {
  // No resource index at all: empty, and nothing logged.
  {
    // This directory is never created, so the search path points at nothing.
    usePrefixes({dir_ / "nothing-here"});
    LogCapture capture;
    PluginCatalog catalog;
    catalog.rebuild(logger_, true);
    EXPECT_TRUE(catalog.entries().empty());
    EXPECT_TRUE(LogCapture::taken().empty());
  }
  makePackage("p1", "render_main", description({"HostOverlay"}));
  exportThrough("p1", "render_main", "render_main", "share/render_main/plugins.xml");
  makePackage("p1", "bare", description({"BareOverlay"}));
  // The empty loader name yields the resource type "__pluginlib__plugin" with no package in front,
  // which discovery must skip.
  exportThrough("p1", "", "bare", "share/bare/plugins.xml");
  // The same resource type under two prefixes is one loader package.
  makePackage("p1", "twice", description({"TwiceOverlay"}));
  exportThrough("p1", "twice", "twice", "share/twice/plugins.xml");
  makePackage("p2", "twice", description({"TwiceOverlay"}));
  exportThrough("p2", "twice", "twice", "share/twice/plugins.xml");
  usePrefixes({dir_ / "p1", dir_ / "p2"});
  LogCapture capture;
  PluginCatalog catalog;
  catalog.rebuild(logger_, true);
  EXPECT_EQ(tokens(catalog.entries()), (std::vector<std::string>{"TwiceOverlay"}));
  // An empty log shows that the two skipped exports are passed over silently and that "twice",
  // present in both prefixes, does not raise the warning about multiple exports.
  EXPECT_TRUE(LogCapture::taken().empty());
}

// The loader named like the package that owns the class wins; if that does not decide, the loader
// that sorts first stays. Each of the three prefixes holds one case under its own token, so a
// single rebuild covers them without mixing.
TEST_F(CatalogTest, DuplicateExportsFollowThePackageRule) {
  // a/Overlay from package a through loader a; b/Overlay from package b through loader shared.
  makePackage("keep", "a", description({"a/Overlay"}));
  // Both lookup names shorten to the token "Overlay", so they collide although they come from
  // different packages. Loader "a" is met first and is also its package's own, so it stays.
  exportThrough("keep", "a", "a", "share/a/plugins.xml");
  makePackage("keep", "shared", "");
  makePackage("keep", "b", description({"b/Overlay"}));
  exportThrough("keep", "shared", "b", "share/b/plugins.xml");
  // Overlay from package d through loaders all_overlays (sorts first) and d.
  makePackage("prefer", "d", description({"Overlay2"}));
  exportThrough("prefer", "d", "d", "share/d/plugins.xml");
  makePackage("prefer", "all_overlays", "");
  // "all_overlays" is met first, but "d" is the package's own loader and must take its place,
  // hence "preferring" and not "keeping" in the expected warning.
  exportThrough("prefer", "all_overlays", "d", "share/d/plugins.xml");
  // Overlay3 from package c through loaders x and y, neither of them c.
  makePackage("neither", "c", description({"Overlay3"}));
  makePackage("neither", "x", "");
  makePackage("neither", "y", "");
  exportThrough("neither", "x", "c", "share/c/plugins.xml");
  exportThrough("neither", "y", "c", "share/c/plugins.xml");
  usePrefixes({dir_ / "keep", dir_ / "prefer", dir_ / "neither"});

  LogCapture capture;
  PluginCatalog catalog;
  catalog.rebuild(logger_, true);
  const struct {
    const char* token;
    const char* package;
    const char* loader;
    const char* warning;
  } cases[] = {
      {"Overlay", "a", "a",
       "Render plugin class 'Overlay' is exported multiple times; keeping loader 'a' and ignoring "
       "'shared'"},
      {"Overlay2", "d", "d",
       "Render plugin class 'Overlay2' is exported multiple times; preferring loader 'd' over "
       "'all_overlays'"},
      {"Overlay3", "c", "x",
       "Render plugin class 'Overlay3' is exported multiple times; keeping loader 'x' and ignoring "
       "'y'"},
  };
  const auto loaders = catalog.loadersByClass();
  for (const auto& c : cases) {
    const auto entry = catalog.entryForClass(c.token);
    // Stops the test on a missing entry, since the lines below dereference it.
    ASSERT_TRUE(entry) << c.token;
    EXPECT_EQ(entry->packageName, c.package) << c.token;
    EXPECT_EQ(entry->loaderPackage, c.loader) << c.token;
    EXPECT_TRUE(LogCapture::contains(c.warning)) << c.warning;
    ASSERT_TRUE(loaders.count(c.token));
  }
  // Six exports end as three entries, so no losing export is left beside the kept one.
  EXPECT_EQ(catalog.entries().size(), 3u);
}

TEST_F(CatalogTest, AForeignLoaderOfARealPluginLosesToItsOwnPackage) {
  // aa_render_foreign sorts before render_test_plugins and lists its real description.
  makePackage("foreign", "aa_render_foreign", "");
  const fs::path real = fs::path(testPrefix_) / "share/render_test_plugins/plugins.xml";
  // The index stores paths relative to its prefix, so the path to the real description has to
  // climb out of the foreign one.
  exportThrough("foreign", "aa_render_foreign", "render_test_plugins",
                fs::relative(real, dir_ / "foreign").string());
  // The foreign prefix is also listed first, so neither search order nor sorting could make the
  // real package win; only the ownership rule does.
  usePrefixes({dir_ / "foreign", testPrefix_});
  LogCapture capture;
  PluginCatalog catalog;
  catalog.rebuild(logger_, true);
  const auto entry = catalog.entryForClass("DrawOverlay");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->loaderPackage, "render_test_plugins");
  EXPECT_TRUE(LogCapture::contains(
      "Render plugin class 'DrawOverlay' is exported multiple times; preferring loader "
      "'render_test_plugins' over 'aa_render_foreign'"));
  // The kept loader creates real instances, prefixed lookup names included.
  const auto loader = catalog.loadersByClass().at("PrefixedOverlay");
  EXPECT_TRUE(loader->createSharedInstance(catalog.entryForClass("PrefixedOverlay")->lookupName));
  // The loader knows the class by its full lookup name, not by the token. Code that creates
  // instances must therefore pass the entry's lookupName.
  EXPECT_THROW(loader->createSharedInstance("PrefixedOverlay"), std::exception);
}

TEST_F(CatalogTest, LoaderFailuresLeaveTheOtherPackages) {
  // "ghost" is no known package, so its loader cannot be made.
  makePackage("p", "fine", description({"FineOverlay"}));
  exportThrough("p", "fine", "fine", "share/fine/plugins.xml");
  // The description listed here is valid and also reachable through "fine", so the failure comes
  // from the loader package alone and FineOverlay must still appear.
  exportThrough("p", "ghost", "fine", "share/fine/plugins.xml");
  usePrefixes({dir_ / "p"});
  LogCapture capture;
  PluginCatalog catalog;
  catalog.rebuild(logger_, true);
  EXPECT_EQ(tokens(catalog.entries()), (std::vector<std::string>{"FineOverlay"}));
  // The expected text stops before the detail of the failure, which is not compared.
  EXPECT_TRUE(LogCapture::contains("Failed creating render loader for package 'ghost': "));
}

TEST_F(CatalogTest, CachedLoadersKeepTheirClassesUntilAForcedReload) {
  makePackage("grow", "grow_pkg", description({"FirstOverlay"}));
  exportThrough("grow", "grow_pkg", "grow_pkg", "share/grow_pkg/plugins.xml");
  usePrefixes({dir_ / "grow"});
  PluginCatalog catalog;
  catalog.rebuild(logger_, true);
  EXPECT_EQ(tokens(catalog.entries()), (std::vector<std::string>{"FirstOverlay"}));

  // Rewrites the description in place and leaves the resource index entry as it was, so the new
  // class shows up only when the description is read again.
  makePackage("grow", "grow_pkg", description({"FirstOverlay", "SecondOverlay"}));
  // Without force the loader made by the first rebuild is reused, along with the class list it
  // read then, so SecondOverlay stays unseen until the forced call.
  catalog.rebuild(logger_, false);
  EXPECT_EQ(tokens(catalog.entries()), (std::vector<std::string>{"FirstOverlay"}));
  catalog.rebuild(logger_, true);
  EXPECT_EQ(tokens(catalog.entries()), (std::vector<std::string>{"FirstOverlay", "SecondOverlay"}));
}

}  // namespace
