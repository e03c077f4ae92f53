// Which folder is searched for the engine: temporary folders with files and links, the
// environment variable, and the package found through the build prefix's index.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "KetroTestSupport.hpp"
#include "ketro_plugin/KetroAlgo.hpp"

namespace {

namespace fs = std::filesystem;
using ketro_test::ScopedEnv;
using ketro_test::TempDir;

std::string errorTextOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A folder is accepted when it holds, or names, an engine file that exists now (the file rules
// themselves are tested with their library).
TEST(KetroEngineFiles, FolderAcceptance) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "tracker_fp16";
  tmp.write("tracker_fp16/a_half.engine");
  fs::create_directories(dir / "folder.engine");
  fs::create_directories(tmp.path() / "dangling");
  fs::create_symlink(tmp.path() / "none.engine", tmp.path() / "dangling/d.engine");
  const fs::path plan = tmp.write("x.plan");
  struct Case {
    fs::path path;
    bool accepted;
  };
  const Case cases[] = {
      {dir, true},
      {plan, true},
      {dir / "folder.engine", false},
      {tmp.path() / "gone.engine", false},
      {tmp.path() / "dangling", false},
      {tmp.path() / "absent", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KetroAlgo::containsKetroEngine(c.path), c.accepted) << c.path;
  }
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
  const fs::path packageDefault = ketro_test::modelPath("IA_engine/tracker/ketro_search288_fp16");
  {
    ScopedEnv env("KETRO_ENGINE_DIR", std::string());
    // Empty configuration: the package base's default folder.
    EXPECT_EQ(fs::weakly_canonical(KetroAlgo::resolveEngineDir_("")),
              fs::weakly_canonical(packageDefault));
    // The default text: not below the working directory here, so again the package's.
    EXPECT_EQ(fs::weakly_canonical(
                  KetroAlgo::resolveEngineDir_("models/IA_engine/tracker/ketro_search288_fp16")),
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
    const std::string error = errorTextOf([&] { KetroAlgo::resolveEngineDir_(c.configured); });
    std::string expected = "Unable to resolve Ketro engine directory from '" + c.configured + "'";
    if (!c.reason.empty()) expected += " (refused: " + c.reason + ")";
    EXPECT_EQ(error, expected);
  }
  // The deployment's variable stays free to point anywhere.
  ScopedEnv deploy("KETRO_ENGINE_DIR", (tmp_.path() / "outside").string());
  EXPECT_EQ(KetroAlgo::resolveEngineDir_("models/linked"), tmp_.path() / "outside");
}

// The engine file a confined folder holds is confined too: a link that leads out of the root is
// refused (not passed over for another file), one that stays inside is loaded by its real path.
TEST_F(KetroEngineDirTest, EngineFileLinkMustStayBelowTheRoot) {
  ScopedEnv env("KETRO_ENGINE_DIR", std::nullopt);
  const fs::path outside = tmp_.write("outside/e.engine");
  const fs::path inside = tmp_.write("models/store/real.engine");
  fs::create_directories("models/mine");
  fs::create_symlink(outside, "models/mine/ketro_search288_fp16.engine");
  tmp_.write("models/mine/z.engine");  // a lower rank: the rules take the link
  EXPECT_EQ(errorTextOf([] { KetroAlgo::resolveEngineDir_("models/mine"); }),
            "Unable to resolve Ketro engine directory from 'models/mine' (refused: "
            "models/mine/ketro_search288_fp16.engine leaves models)");

  fs::create_directories("models/linked_in");
  fs::create_symlink("../store/real.engine", "models/linked_in/a.engine");
  const KetroAlgo::ResolvedEngine resolved = KetroAlgo::resolveEngine_("models/linked_in");
  EXPECT_EQ(resolved.dir, fs::path("models/linked_in"));
  EXPECT_EQ(resolved.load, fs::canonical(inside));
  // A link whose target has no engine name is loaded through the link (the rules refuse the
  // target's own name), once the target is checked.
  tmp_.write("models/store/real.trt");
  fs::create_directories("models/linked_trt");
  fs::create_symlink("../store/real.trt", "models/linked_trt/b.engine");
  EXPECT_EQ(KetroAlgo::resolveEngine_("models/linked_trt").load,
            fs::path("models/linked_trt/b.engine"));

  ScopedEnv deploy("KETRO_ENGINE_DIR", (tmp_.path() / "outside").string());
  const KetroAlgo::ResolvedEngine fromEnv = KetroAlgo::resolveEngine_("models/mine");
  EXPECT_EQ(fromEnv.dir, tmp_.path() / "outside");
  EXPECT_EQ(fromEnv.load, fromEnv.dir);
}

}  // namespace
