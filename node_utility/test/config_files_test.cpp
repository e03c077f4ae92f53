// The three configuration layers in a temporary working directory: paths, merge, lookup, and the
// user file written on change.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "ConfigStore.hpp"
#include "SettingJson.hpp"

using namespace node_utility;
using namespace node_utility::detail;

namespace {

// Collects log lines for later checks. The function from logger() captures this object's address,
// so the object must stay in place for as long as the function is used.
struct Logged {
  std::vector<std::pair<LogLevel, std::string>> lines;
  ConfigLogger logger() {
    return [this](LogLevel level, const std::string& text) { lines.emplace_back(level, text); };
  }
  bool has(LogLevel level, const std::string& part) const {
    for (const auto& l : lines) {
      if (l.first == level && l.second.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next line of a test reads it.
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string& path) {
  // A missing file reads as an empty string, so comparing with a non-empty text also proves that
  // the file exists.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names come in directory order, which is not fixed: tests sort them or check only the count. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// Every test runs in a fresh working directory, as a node started from a deployment folder.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/node_base_cfgXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::getcwd(oldCwd_, sizeof(oldCwd_)) != nullptr, true);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // The paths are relative, so this has to follow the chdir. It also has to come before the two
    // mkdir calls, which need systemConfig to exist.
    paths_ = makeConfigPaths("AlgoManager", "/camera0");
    ::mkdir("systemConfig/global", 0755);
    ::mkdir("systemConfig/local", 0755);
  }
  // The user folder is made writable again first, because one test leaves it at 0555 and rm could
  // not empty it then. The old working directory is restored before the temporary one is deleted.
  void TearDown() override {
    ::chmod((dir_ + "/systemConfig/user").c_str(), 0755);
    ASSERT_EQ(::chdir(oldCwd_), 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Stands for a node start: memory is emptied, so whatever a test finds afterwards came from the
  // files. The log is not cleared and keeps growing over several loads.
  void load() {
    merged_.clear();
    userDoc_ = SwJsonDocument();
    read_layers(paths_, merged_, userDoc_, log_.logger());
  }
  // What a setter does with a changed value.
  bool store(const std::string& key, const SwJsonValue& value) {
    // Both copies need the value: merged_ answers lookups, while userDoc_ is what gets written.
    // Saving merged_ instead would copy the deployed layers into the user file.
    merged_.insert(key, value);
    doc_set_key(userDoc_, key, value);
    return saveUserConfig_impl(userDoc_, {key}, paths_.userFile, log_.logger());
  }

  std::string dir_;
  char oldCwd_[4096];
  ConfigPaths paths_;
  SwJsonObject merged_;
  SwJsonDocument userDoc_;
  Logged log_;
};

bool runningAsRoot() {
  return ::geteuid() == 0;
}

}  // namespace

TEST(ConfigPathsTest, NamespacePartAndFileNames) {
  // One leading slash is dropped and the remaining ones become underscores, which is why "//x"
  // gives "_x". An empty result is named root.
  const std::pair<const char*, const char*> cases[] = {{"/", "root"},           {"", "root"},
                                                       {"/camera0", "camera0"}, {"/a/b", "a_b"},
                                                       {"//x", "_x"},           {"ns", "ns"}};
  for (const auto& c : cases) EXPECT_EQ(sanitizeNs(c.first), c.second) << c.first;
}

TEST_F(ConfigFiles, LayersAreReadGlobalLocalUser) {
  // The global file carries no namespace and so is shared by nodes of the same name; the local and
  // user files are per namespace.
  EXPECT_EQ(paths_.files, (std::vector<std::string>{"systemConfig/global/AlgoManager.json",
                                                    "systemConfig/local/camera0_AlgoManager.json",
                                                    "systemConfig/user/camera0_AlgoManager.json"}));
  EXPECT_EQ(paths_.userFile, paths_.files[2]);
  EXPECT_EQ(makeConfigPaths("N", "/").userFile, "systemConfig/user/root_N.json");
  struct stat st;
  // The fixture creates only the global and local folders, so this one must come from
  // makeConfigPaths.
  EXPECT_EQ(::stat("systemConfig/user", &st), 0);
}

TEST_F(ConfigFiles, LaterLayerReplacesTopLevelMembersWhole) {
  writeFile(paths_.files[0],
            R"({"a": 1, "b": 1, "day_zoom": {"tele_hfov_rad": 0.1, "wide_hfov_rad": 1.0}})");
  writeFile(paths_.files[1], R"({"b": 2, "c": 2, "day_zoom": {"tele_hfov_rad": 0.2}})");
  writeFile(paths_.files[2], R"({"c": 3})");
  load();
  SwJsonValue v;
  // Each key shows a different winner: a exists only in the global layer (1), b is replaced by the
  // local one (2) and c by the user one (3).
  ASSERT_TRUE(find_merged_value(merged_, "a", v));
  EXPECT_EQ(v.toInt(), 1);
  ASSERT_TRUE(find_merged_value(merged_, "b", v));
  EXPECT_EQ(v.toInt(), 2);
  ASSERT_TRUE(find_merged_value(merged_, "c", v));
  EXPECT_EQ(v.toInt(), 3);
  ASSERT_TRUE(find_merged_value(merged_, "day_zoom.tele_hfov_rad", v));
  EXPECT_DOUBLE_EQ(v.toDouble(), 0.2);
  // The local day_zoom replaced the global object as a whole, so the member given only in the
  // global layer is gone rather than merged in.
  EXPECT_FALSE(find_merged_value(merged_, "day_zoom.wide_hfov_rad", v));
  EXPECT_TRUE(userDoc_.isObject());
  // The user document holds only its own c. Members of lower layers must not leak into it, or the
  // next save would freeze them there.
  EXPECT_EQ(userDoc_.root().toObject().size(), 1u);
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(ConfigFiles, LookupPrefersFlatKeyAndWalksTrimmedSegments) {
  // In this raw string the doubled backslash is a JSON escape, so the key is a, one backslash, b.
  writeFile(paths_.files[0], R"({"day_zoom.tele_hfov_rad": 0.1, "a\\b": 7, "x": {"y": {"z": 9}}})");
  writeFile(paths_.files[2], R"({"day_zoom": {"tele_hfov_rad": 0.2}})");
  load();
  SwJsonValue v;
  // The exact flat key wins even though the nested form comes from a later layer: 0.1 from the
  // global file, not 0.2 from the user file.
  ASSERT_TRUE(find_merged_value(merged_, "day_zoom.tele_hfov_rad", v));
  EXPECT_DOUBLE_EQ(v.toDouble(), 0.1);
  // With blanks around the dot no flat key matches, so the segments are trimmed and walked, which
  // reaches the nested 0.2.
  ASSERT_TRUE(find_merged_value(merged_, "day_zoom . tele_hfov_rad", v));
  EXPECT_DOUBLE_EQ(v.toDouble(), 0.2);
  ASSERT_TRUE(find_merged_value(merged_, "a\\b", v));  // no dot: top-level key only
  EXPECT_EQ(v.toInt(), 7);
  // Once the key contains a dot, a backslash separates segments too: x, y, z leads to 9.
  ASSERT_TRUE(find_merged_value(merged_, "x.y\\z", v));
  EXPECT_EQ(v.toInt(), 9);
  // Accepts either outcome for a path that ends on an object: not found, or found as that object.
  EXPECT_FALSE(find_merged_value(merged_, "x.y", v) && !v.isObject());
  EXPECT_FALSE(find_merged_value(merged_, "x.z", v));
  EXPECT_FALSE(find_merged_value(merged_, "a.b.c", v));
  EXPECT_FALSE(find_merged_value(merged_, " . ", v));
}

TEST_F(ConfigFiles, UnreadableLayersAreSkippedWithParserMessage) {
  writeFile(paths_.files[0], "");
  writeFile(paths_.files[1], "{\"a\": 1} trailing");
  load();
  // A layer counts only as a whole: the valid object before the trailing text in the second file
  // is not used either.
  EXPECT_TRUE(merged_.empty());
  EXPECT_TRUE(
      log_.has(LogLevel::Warn, "[ConfigurableNode] " + paths_.files[0] + ": JSON parse error: "));
  EXPECT_TRUE(
      log_.has(LogLevel::Warn,
               paths_.files[1] + ": JSON parse error: Unexpected characters at the end of JSON."));
}

// The deployed layers are kept as their last good copies; one damaged later (a deployment cut
// short) is set aside with a line naming it and its copy is put back and read.
TEST_F(ConfigFiles, ADamagedDeployedLayerIsSetAsideAndItsLastGoodCopyIsRead) {
  writeFile(paths_.files[0], R"({"gain": 2})");
  writeFile(paths_.files[1], R"({"rate": 5})");
  load();
  // A successful load leaves a copy next to each deployed layer; the second half of the test
  // depends on these copies.
  EXPECT_EQ(readFile(paths_.files[0] + ".last-good"), R"({"gain": 2})");
  EXPECT_EQ(readFile(paths_.files[1] + ".last-good"), R"({"rate": 5})");

  // Two kinds of damage: the global layer is cut short with its copy present, the local one is
  // empty and loses its copy on the next line.
  writeFile(paths_.files[0], R"({"gain": )");
  writeFile(paths_.files[1], "");
  ::unlink((paths_.files[1] + ".last-good").c_str());
  load();
  SwJsonValue v;
  ASSERT_TRUE(find_merged_value(merged_, "gain", v)) << "the global layer's copy was not read";
  EXPECT_EQ(v.toInt(), 2);
  // The layer file itself is restored, not just the value in memory, so later starts read it
  // normally.
  EXPECT_EQ(readFile(paths_.files[0]), R"({"gain": 2})");
  EXPECT_TRUE(log_.has(LogLevel::Error, "Settings layer " + paths_.files[0] + " cannot be used"));
  EXPECT_TRUE(log_.has(LogLevel::Warn, "put back from its last good copy"));
  EXPECT_EQ(listDir("systemConfig/global").size(), 3u);  // the layer, its copy, the one set aside
  // No copy: set aside all the same, the layer skipped and said so.
  EXPECT_FALSE(find_merged_value(merged_, "rate", v));
  EXPECT_TRUE(log_.has(LogLevel::Error, "No usable last good copy of " + paths_.files[1]));
  // Only the file set aside remains: the damaged layer was moved away and there was no copy to put
  // back.
  EXPECT_EQ(listDir("systemConfig/local").size(), 1u);
}

TEST_F(ConfigFiles, FirstChangeWritesIndentedUserFile) {
  load();
  ASSERT_TRUE(store("timing.period_frames", SwJsonValue(5)));
  // The comparison is exact: two-space indent, a final newline and the dotted key kept as one flat
  // member instead of being split into objects.
  EXPECT_EQ(readFile(paths_.userFile), "{\n  \"timing.period_frames\": 5\n}\n");
  EXPECT_TRUE(log_.has(LogLevel::Info,
                       "[ConfigurableNode] wrote 1 updated param(s) to " + paths_.userFile));
  // No temporary file is left behind.
  EXPECT_EQ(listDir("systemConfig/user"), std::vector<std::string>{"camera0_AlgoManager.json"});
}

TEST_F(ConfigFiles, ExistingMembersSurviveAChangeAndARestart) {
  writeFile(paths_.userFile, R"({"nested": {"k": [1, "two"]}, "flat": "x"})");
  load();
  // Changing one key rewrites the file from the whole user document, so the members that were not
  // touched have to be carried along.
  ASSERT_TRUE(store("gain", SwJsonValue(2.5)));
  load();  // the node starts again in the same folder
  SwJsonValue v;
  ASSERT_TRUE(find_merged_value(merged_, "nested.k", v));
  EXPECT_EQ(v.toArray().size(), 2u);
  ASSERT_TRUE(find_merged_value(merged_, "flat", v));
  EXPECT_EQ(v.stringValue(), "x");
  ASSERT_TRUE(find_merged_value(merged_, "gain", v));
  EXPECT_DOUBLE_EQ(v.toDouble(), 2.5);
}

TEST_F(ConfigFiles, CorruptUserFileIsKeptAsideNotOverwritten) {
  const struct {
    const char* name;
    const char* content;
  } cases[] = {{"syntax error", "{\"gain\": 1,,}"}, {"array root", "[1, 2]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so files from the previous round would spoil the count of two
    // below.
    std::system("rm -f systemConfig/user/*");
    writeFile(paths_.userFile, c.content);
    load();
    // Null, unlike the empty object a missing file could stand for, tells a damaged file apart
    // until the next save.
    EXPECT_TRUE(userDoc_.isNull());
    ASSERT_TRUE(store("gain", SwJsonValue(3)));
    const std::vector<std::string> names = listDir("systemConfig/user");
    ASSERT_EQ(names.size(), 2u);
    // Directory order is not fixed, so the file set aside is found as the one that is not the user
    // file.
    const std::string aside = names[0] == "camera0_AlgoManager.json" ? names[1] : names[0];
    // rfind with position 0 is a prefix test; the rest of the name is left open.
    EXPECT_EQ(aside.rfind("camera0_AlgoManager.json.corrupt-", 0), 0u) << aside;
    EXPECT_EQ(readFile("systemConfig/user/" + aside), c.content);
    EXPECT_EQ(readFile(paths_.userFile), "{\n  \"gain\": 3\n}\n");
    EXPECT_TRUE(log_.has(LogLevel::Warn, "kept as systemConfig/user/" + aside));
  }
}

TEST_F(ConfigFiles, FailedWriteIsAnErrorAndKeepsTheValueInMemory) {
  load();
  // A folder that cannot hold files (here a plain file in its place, which stops root too).
  writeFile("systemConfig/blocked", "");
  // Only the user file path is redirected; the layers loaded above keep their own paths.
  paths_.userFile = "systemConfig/blocked/camera0_AlgoManager.json";
  EXPECT_FALSE(store("a", SwJsonValue(3)));
  EXPECT_TRUE(
      log_.has(LogLevel::Error, "[ConfigurableNode] Cannot write '" + paths_.userFile + "'"));
  EXPECT_FALSE(log_.has(LogLevel::Info, "wrote"));
  SwJsonValue v;
  // store() puts the value into merged_ before it tries to save, so the failed write does not undo
  // it.
  ASSERT_TRUE(find_merged_value(merged_, "a", v));  // stays in effect until the node stops
  EXPECT_EQ(v.toInt(), 3);
}

TEST_F(ConfigFiles, ReadOnlyUserFileAndFolderAreLeftAlone) {
  load();
  ASSERT_TRUE(store("a", SwJsonValue(1)));
  const std::string before = readFile(paths_.userFile);
  // Read-only file in a writable folder: replacing it by rename would defeat the operator, root
  // included (access() grants root write access whatever the mode).
  ::chmod(paths_.userFile.c_str(), 0444);
  // The first store logged a "wrote" line, which would make the check for its absence below fail.
  log_.lines.clear();
  EXPECT_FALSE(store("a", SwJsonValue(2)));
  EXPECT_TRUE(
      log_.has(LogLevel::Error, "Cannot write '" + paths_.userFile + "': Permission denied"));
  EXPECT_FALSE(log_.has(LogLevel::Info, "wrote"));
  EXPECT_EQ(readFile(paths_.userFile), before);
  // Neither a temporary file nor a copy set aside may appear when the write is refused.
  EXPECT_EQ(listDir("systemConfig/user").size(), 1u);
  ::chmod(paths_.userFile.c_str(), 0644);
  if (runningAsRoot()) return;  // folder permissions do not stop root
  ::chmod("systemConfig/user", 0555);
  // Cleared again so that the error found below comes from the read-only folder and not from the
  // read-only file before it.
  log_.lines.clear();
  EXPECT_FALSE(store("a", SwJsonValue(3)));
  EXPECT_TRUE(log_.has(LogLevel::Error, "Cannot write"));
  EXPECT_EQ(readFile(paths_.userFile), before);
}

// A writer killed between creating its temporary file and the rename leaves the file behind; the
// next start removes such files of its own user file, but not one a live writer still holds.
TEST_F(ConfigFiles, TemporaryFilesOfInterruptedWritesAreRemovedAtTheNextStart) {
  const std::string user = "systemConfig/user/";
  // Both names end in six characters after the tmp mark, with and without a dash, and both must be
  // removed.
  const std::vector<std::string> stale = {
      "camera0_AlgoManager.json.tmp-a1B2c3",
      "camera0_AlgoManager.json.tmpZ9y8X7"};  // older writers' name
  // Near misses that must stay: another node's file, a suffix that is too short and a name with an
  // extra ending.
  const std::vector<std::string> others = {"camera0_Other.json.tmp-a1B2c3",
                                           "camera0_AlgoManager.json.tmp-1",
                                           "camera0_AlgoManager.json.tmp-a1B2c3.bak"};
  for (const auto& name : stale) writeFile(user + name, "{\"half\": ");
  for (const auto& name : others) writeFile(user + name, "keep");
  const std::string live = user + "camera0_AlgoManager.json.tmp-LiVe00";
  writeFile(live, "{");
  const int liveFd = ::open(live.c_str(), O_RDONLY);
  ASSERT_GE(liveFd, 0);
  // An flock belongs to the open file description, so the loader's own open of the file meets this
  // lock even though both are in one process.
  ASSERT_EQ(::flock(liveFd, LOCK_EX), 0);

  load();
  std::vector<std::string> names = listDir("systemConfig/user");
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = others;
  expected.push_back("camera0_AlgoManager.json.tmp-LiVe00");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // The count is two: the locked file is neither removed nor counted.
  EXPECT_TRUE(
      log_.has(LogLevel::Warn,
               "removed 2 temporary file(s) left by interrupted writes of " + paths_.userFile));

  ::close(liveFd);  // its writer died
  load();
  // Closing the only descriptor released the lock, so the same file now counts as abandoned.
  EXPECT_EQ(::access(live.c_str(), F_OK), -1);
  // A write goes through its own temporary file and leaves nothing else behind.
  ASSERT_TRUE(store("a", SwJsonValue(1)));
  // The additional entry is the user file itself.
  EXPECT_EQ(listDir("systemConfig/user").size(), others.size() + 1);
}

// Every setting type written to the user file and read back at the next start is the same value.
TEST_F(ConfigFiles, EverySettingTypeRoundTripsThroughTheUserFile) {
  // Small magnitudes such as 1e-7 would vanish with a fixed number of decimals. 9007199254740993.0
  // already rounds to 2^53 as a literal, and -0.0 equals 0.0, so its sign is not checked.
  const double kDoubles[] = {0.1,  1e-7, -2.5e-300, 1e300, 123456789.123456789, 9007199254740993.0,
                             -0.0, 3.0};
  // 3.4e38f lies just below the largest float and must pass the range check made when reading a
  // float.
  const float kFloats[] = {0.1f, 1e-7f, 3.4e38f, -1.5f};
  const std::string kText = "quote\" back\\slash\nline \xc3\xa9 \t tab";
  // The empty string and "42" must come back as texts, neither dropped nor turned into a number.
  const StringList kList{"a", "", kText, "42"};
  // 2^53 + 1 is the first whole number a double cannot hold, so it would change if list entries
  // passed through one. The two limits cover the ends of the range.
  const Int64List kInts{0,
                        -1,
                        3000000000LL,
                        (1LL << 53) + 1,
                        std::numeric_limits<std::int64_t>::max(),
                        std::numeric_limits<std::int64_t>::min()};
  const StringMap kMap{{"k1", "v1"}, {"k\"2", kText}};

  load();
  for (std::size_t i = 0; i < std::size(kDoubles); ++i)
    store("d" + std::to_string(i), settingToJson(kDoubles[i]));
  for (std::size_t i = 0; i < std::size(kFloats); ++i)
    store("f" + std::to_string(i), settingToJson(kFloats[i]));
  store("b", settingToJson(true));
  store("i", settingToJson(std::numeric_limits<int>::min()));
  store("u", settingToJson(static_cast<unsigned char>(255)));
  store("s", settingToJson(kText));
  store("sl", settingToJson(kList));
  store("il", settingToJson(kInts));
  store("m", settingToJson(kMap));
  store("nan", settingToJson(std::nan("")));

  load();
  // The saves logged lines, which proves that the logger is connected and gives the next check its
  // meaning.
  EXPECT_TRUE(log_.lines.size() > 0);
  EXPECT_FALSE(log_.has(LogLevel::Warn, "parse error"));
  // The type of out selects the settingFromJson overload. A failed ASSERT leaves only this lambda,
  // so the remaining settings are still checked.
  const auto read = [&](const std::string& key, auto& out) {
    SwJsonValue v;
    ASSERT_TRUE(find_merged_value(merged_, key, v)) << key;
    ASSERT_TRUE(settingFromJson(v, out)) << key;
  };
  for (std::size_t i = 0; i < std::size(kDoubles); ++i) {
    double d = 0;
    read("d" + std::to_string(i), d);
    // Exact equality is intended: a text with too few digits would pass a tolerance but not this.
    EXPECT_EQ(d, kDoubles[i]) << i;
  }
  for (std::size_t i = 0; i < std::size(kFloats); ++i) {
    float f = 0;
    read("f" + std::to_string(i), f);
    EXPECT_EQ(f, kFloats[i]) << i;
  }
  bool b = false;
  read("b", b);
  EXPECT_TRUE(b);
  int i = 0;
  read("i", i);
  EXPECT_EQ(i, std::numeric_limits<int>::min());
  unsigned char u = 0;
  read("u", u);
  EXPECT_EQ(u, 255);
  std::string s;
  read("s", s);
  EXPECT_EQ(s, kText);
  StringList sl;
  read("sl", sl);
  EXPECT_EQ(sl, kList);
  Int64List il;
  read("il", il);
  EXPECT_EQ(il, kInts);
  StringMap m;
  read("m", m);
  EXPECT_EQ(m, kMap);
  // Not-a-number has no JSON text: the file stays readable and the setting keeps its default.
  SwJsonValue v;
  // The key is present with a null value, which settingFromJson refuses for a double, leaving the
  // caller's value untouched.
  ASSERT_TRUE(find_merged_value(merged_, "nan", v));
  EXPECT_TRUE(v.isNull());
}
