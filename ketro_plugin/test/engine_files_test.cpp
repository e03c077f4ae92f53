// Which engine file is taken from a folder, and which folder is searched: temporary folders with
// files, links and case variants, and the package found through the build prefix's index.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "KetroTestSupport.hpp"
#include "ketro_plugin/EngineFiles.hpp"
#include "ketro_plugin/KetroAlgo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ketro_plugin::detail;
using ketro_test::ScopedEnv;
using ketro_test::TempDir;

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.filename().string());
  return out;
}

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(KetroEngineFiles, NamesExtensionsAndHints) {
  struct Case {
    const char* name;
    bool engine;
    const char* hint;
    int rankUnknown;
    int rankFp16;
  };
  const Case cases[] = {
      {"ketro_search288_fp16.engine", true, "fp16", 0, 0},
      {"KETRO_SEARCH288_FP16.ENGINE", true, "fp16", 0, 0},
      {"net_int8_fp16.engine", true, "int8", 2, 1},
      {"a_half.Plan", true, "fp16", 2, 1},
      {"c_int8.engine", true, "int8", 3, 3},
      {"d_float32.plan", true, "fp32", 4, 4},
      {"z.engine", true, "unknown", 10, 10},
      {".engine", false, "unknown", 10, 10},
      {"model.engine.bak", false, "unknown", 10, 10},
      {"model.onnx", false, "unknown", 10, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isEngineFile(c.name), c.engine) << c.name;
    EXPECT_EQ(inferEnginePrecisionHint(fs::path("dir") / c.name), c.hint) << c.name;
    EXPECT_EQ(engineSortRank(c.name, "unknown"), c.rankUnknown) << c.name;
    EXPECT_EQ(engineSortRank(c.name, "fp16"), c.rankFp16) << c.name;
  }
  EXPECT_EQ(candidateListToString({}), "");
  EXPECT_EQ(candidateListToString({"a", "b"}), "a,b");
}

TEST(KetroEngineFiles, DiscoveryRanksByFolderPrecisionThenName) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "tracker_fp16";
  for (const char* f : {"b_fp16.plan", "a_half.engine", "c_int8.engine", "z.engine",
                        "model.engine.bak", "sub/deep.engine", "notes.txt"}) {
    tmp.write(fs::path("tracker_fp16") / f);
  }
  fs::create_directories(dir / "folder.engine");  // a folder is never a candidate
  fs::create_symlink(dir / "missing.engine", dir / "dangling.engine");
  fs::create_symlink(dir / "z.engine", dir / "y_link.engine");
  EXPECT_EQ(names(discoverEngineCandidates(dir)),
            (std::vector<std::string>{"a_half.engine", "b_fp16.plan", "c_int8.engine",
                                      "y_link.engine", "z.engine"}));
  EXPECT_TRUE(discoverEngineCandidates(tmp.path() / "absent").empty());
  EXPECT_FALSE(KetroAlgo::containsKetroEngine(dir / "folder.engine"));
  EXPECT_FALSE(KetroAlgo::containsKetroEngine(""));

  // The preferred file name beats the folder's preferred precision.
  const fs::path int8Dir = tmp.path() / "tracker_int8";
  tmp.write("tracker_int8/best_int8.engine");
  tmp.write("tracker_int8/KETRO_SEARCH288_FP16.ENGINE");
  EXPECT_EQ(resolveEngineFile(int8Dir).selected.filename(), "KETRO_SEARCH288_FP16.ENGINE");
}

TEST(KetroEngineFiles, ResolutionResultsAndErrors) {
  TempDir tmp;
  const fs::path plan = tmp.write("x.plan");
  const ResolvedEngineFile r = resolveEngineFile(plan);
  EXPECT_EQ(r.requested, plan);
  EXPECT_EQ(r.selected, plan);
  EXPECT_EQ(r.precision_hint, "unknown");
  EXPECT_TRUE(KetroAlgo::containsKetroEngine(plan));

  const fs::path missing = tmp.path() / "gone.engine";
  EXPECT_FALSE(KetroAlgo::containsKetroEngine(missing));
  EXPECT_EQ(errorOf([&] { resolveEngineFile(missing); }),
            "Ketro engine not found from " + missing.string() + " candidates=" + missing.string());
  fs::create_directories(tmp.path() / "empty");
  EXPECT_EQ(errorOf([&] { resolveEngineFile(tmp.path() / "empty"); }),
            "Ketro engine not found from " + (tmp.path() / "empty").string());
}

// The folder search: KETRO_ENGINE_DIR first, then the configured folder below its roots, or the
// package's default folder (build/models through the build prefix's index).
class KetroEngineDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(oldCwd_), 0); }

  TempDir tmp_;
  char oldCwd_[4096] = {};
};

TEST_F(KetroEngineDirTest, EnvironmentConfiguredAndDefaultCandidates) {
  const fs::path packageDefault =
      ketro_test::modelPath("IA_engine/tracker/ketro_search288_fp16");
  {
    ScopedEnv env("KETRO_ENGINE_DIR", std::string());
    // Empty configuration: the package base's default folder.
    EXPECT_EQ(fs::weakly_canonical(KetroAlgo::resolveEngineDir_("")),
              fs::weakly_canonical(packageDefault));
    // The default text: not below the working directory here, so again the package's.
    EXPECT_EQ(fs::weakly_canonical(KetroAlgo::resolveEngineDir_(
                  "models/IA_engine/tracker/ketro_search288_fp16")),
              fs::weakly_canonical(packageDefault));
    // Below the working directory's models/ it comes first, returned as formed.
    tmp_.write("models/mine/a.engine");
    EXPECT_EQ(KetroAlgo::resolveEngineDir_("models/mine"), fs::path("models/mine"));
  }
  tmp_.write("deploy/engines/e.engine");
  {
    ScopedEnv env("KETRO_ENGINE_DIR", (tmp_.path() / "deploy/engines").string());
    EXPECT_EQ(KetroAlgo::resolveEngineDir_("models/mine"), tmp_.path() / "deploy/engines");
  }
  {
    ScopedEnv env("KETRO_ENGINE_DIR", (tmp_.path() / "nothing_here").string());
    EXPECT_EQ(KetroAlgo::resolveEngineDir_("models/mine"), fs::path("models/mine"));
  }
}

// A configured folder may not leave the model roots: it is operator input whose files get
// deserialised.
TEST_F(KetroEngineDirTest, ConfiguredFolderMustStayBelowItsRoot) {
  ScopedEnv env("KETRO_ENGINE_DIR", std::nullopt);
  tmp_.write("outside/e.engine");
  fs::create_directories("models");
  fs::create_symlink(tmp_.path() / "outside", "models/linked");
  struct Case {
    std::string configured;
    std::string reason;
  };
  const Case cases[] = {
      {(tmp_.path() / "outside").string(), "absolute path not allowed"},
      {"models/../outside", "'..' not allowed"},
      {"models/linked", "models/linked leaves models"},
      {"nope/dir", ""},
  };
  for (const Case& c : cases) {
    const std::string error = errorOf([&] { KetroAlgo::resolveEngineDir_(c.configured); });
    std::string expected = "Unable to resolve Ketro engine directory from '" + c.configured + "'";
    if (!c.reason.empty()) expected += " (refused: " + c.reason + ")";
    EXPECT_EQ(error, expected);
  }
  // The deployment's variable stays free to point anywhere.
  ScopedEnv deploy("KETRO_ENGINE_DIR", (tmp_.path() / "outside").string());
  EXPECT_EQ(KetroAlgo::resolveEngineDir_("models/linked"), tmp_.path() / "outside");
}

}  // namespace
