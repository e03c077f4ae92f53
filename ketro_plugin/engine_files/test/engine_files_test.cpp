// Which engine file is taken from a folder: temporary folders with files, links and case
// variants, the folder's own name as the preferred precision, and the "not found" texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ketro_plugin/EngineFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ketro_plugin::detail;

// A fresh folder below the system's temporary folder, removed with its content at scope end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
    // holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "ketro_files_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do. Links are removed themselves, not their targets.
    fs::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, or while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  // Creates the parent folders as needed and returns the full path. One byte of content is enough,
  // since selection looks at names and file types only.
  fs::path write(const fs::path& relative) const {
    const fs::path target = path_ / relative;
    fs::create_directories(target.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the path is returned.
    std::ofstream(target, std::ios::binary) << "x";
    return target;
  }

 private:
  fs::path path_;
};

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.filename().string());
  return out;
}

// Gives the exception's text, or an empty string when nothing is thrown, so a call that
// unexpectedly succeeds fails the comparison with the expected message.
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
    // Expected ranks for the folder preferences "unknown" and "fp16".
    int rankUnknown;
    int rankFp16;
  };
  // net_int8_fp16.engine holds both words: its hint is int8, yet it ranks 2 as a 16-bit name and 1
  // when fp16 is preferred. Rank and hint ignore the extension, so model.onnx gets 10 for lacking
  // a precision word, not for being no engine file.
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
  // Only the last component names the precision; a trailing separator leaves none.
  EXPECT_EQ(inferEnginePrecisionHint("int8_models/z.engine"), "unknown");
  EXPECT_EQ(inferEnginePrecisionHint("tracker_int8/"), "unknown");
  EXPECT_EQ(candidateListToString({}), "");
  EXPECT_EQ(candidateListToString({"a", "b"}), "a,b");
}

TEST(KetroEngineFiles, DiscoveryRanksByFolderPrecisionThenName) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "tracker_fp16";
  // The folder name prefers fp16, so a_half and b_fp16 share rank 1, c_int8 has 3, and y_link and
  // z share 10. The file under sub is not found because the listing does not descend.
  for (const char* f : {"b_fp16.plan", "a_half.engine", "c_int8.engine", "z.engine",
                        "model.engine.bak", "sub/deep.engine", "notes.txt"}) {
    // The first write also creates the folder itself, which the links below need.
    tmp.write(fs::path("tracker_fp16") / f);
  }
  fs::create_directories(dir / "folder.engine");  // a folder is never a candidate
  // The regular-file test follows the link, finds no target and answers false without throwing, so
  // the entry is dropped.
  fs::create_symlink(dir / "missing.engine", dir / "dangling.engine");
  // A working link is listed under its own name, which sorts it before its target z.engine.
  fs::create_symlink(dir / "z.engine", dir / "y_link.engine");
  EXPECT_EQ(names(discoverEngineCandidates(dir)),
            (std::vector<std::string>{"a_half.engine", "b_fp16.plan", "c_int8.engine",
                                      "y_link.engine", "z.engine"}));
  EXPECT_TRUE(discoverEngineCandidates(tmp.path() / "absent").empty());
  EXPECT_TRUE(discoverEngineCandidates("").empty());
  // A folder named like an engine file is a would-be file: it is the only candidate and never
  // resolves.
  EXPECT_EQ(discoverEngineCandidates(dir / "folder.engine"),
            (std::vector<fs::path>{dir / "folder.engine"}));

  // The preferred file name beats the folder's preferred precision.
  const fs::path int8Dir = tmp.path() / "tracker_int8";
  // This file has rank 1 here, but the upper-case one below is lowered before the comparison and
  // gets rank 0.
  tmp.write("tracker_int8/best_int8.engine");
  tmp.write("tracker_int8/KETRO_SEARCH288_FP16.ENGINE");
  EXPECT_EQ(resolveEngineFile(int8Dir).selected.filename(), "KETRO_SEARCH288_FP16.ENGINE");
}

// The soak tool's folders: the same files in folders of different names.
TEST(KetroEngineFiles, SelectionFollowsTheFolderName) {
  struct Case {
    const char* folder;
    std::vector<const char*> files;
    // Expected candidates in rank order; the first is also the expected selection, because each of
    // them is a regular file.
    std::vector<std::string> order;
    const char* hint;
  };
  // "engines" holds no precision word, so its files rank 0, 3 and 4. Under "x_int8" the int8 file
  // moves to 1 ahead of 4, and under "x_fp32" the 32-bit file moves to 1 ahead of 3. In "plain"
  // all rank 10 and bytes decide: 'B' (66), 'a' (97), 'b' (98). That row needs a file system that
  // tells upper from lower case.
  const Case cases[] = {
      {"engines",
       {"b_fp32.engine", "a_int8.plan", "ketro_search288_fp16.engine"},
       {"ketro_search288_fp16.engine", "a_int8.plan", "b_fp32.engine"},
       "fp16"},
      {"x_int8", {"b_fp32.engine", "a_int8.plan"}, {"a_int8.plan", "b_fp32.engine"}, "int8"},
      {"x_fp32", {"b_fp32.engine", "a_int8.plan"}, {"b_fp32.engine", "a_int8.plan"}, "fp32"},
      {"plain", {"b.engine", "B.engine", "a.plan"}, {"B.engine", "a.plan", "b.engine"}, "unknown"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, removed at the end of the iteration.
    TempDir tmp;
    for (const char* f : c.files) tmp.write(fs::path(c.folder) / f);
    const ResolvedEngineFile r = resolveEngineFile(tmp.path() / c.folder);
    EXPECT_EQ(names(r.candidates), c.order) << c.folder;
    EXPECT_EQ(r.selected, tmp.path() / c.folder / c.order.front()) << c.folder;
    EXPECT_EQ(r.precision_hint, c.hint) << c.folder;
    EXPECT_EQ(r.requested, tmp.path() / c.folder) << c.folder;
  }
}

TEST(KetroEngineFiles, ResolutionResultsAndErrors) {
  TempDir tmp;
  // Given directly, the file is its own only candidate, and its folder's name plays no part.
  const fs::path plan = tmp.write("x.plan");
  const ResolvedEngineFile r = resolveEngineFile(plan);
  EXPECT_EQ(r.requested, plan);
  EXPECT_EQ(r.selected, plan);
  EXPECT_EQ(r.precision_hint, "unknown");
  EXPECT_EQ(r.candidates, std::vector<fs::path>{plan});

  // A link to an engine file is taken as it is named.
  fs::create_symlink(plan, tmp.path() / "linked_int8.engine");
  // The hint comes from the link's name; the target x.plan would give "unknown".
  EXPECT_EQ(resolveEngineFile(tmp.path() / "linked_int8.engine").precision_hint, "int8");

  struct Case {
    fs::path requested;
    std::string tail;  // after "Ketro engine not found from <requested>"
  };
  fs::create_directories(tmp.path() / "empty");
  fs::create_directories(tmp.path() / "dangling");
  fs::create_symlink(tmp.path() / "none.engine", tmp.path() / "dangling/d.engine");
  fs::create_directories(tmp.path() / "dir.ENGINE");
  // Not created on disk. The extension alone makes it a candidate, which then fails the
  // regular-file test.
  const fs::path missing = tmp.path() / "model.ENGINE";
  // Paths that name an engine file are listed as their own candidate in the message, even when
  // missing or a folder. The others yield an empty list and so no suffix, and the empty path
  // leaves the message ending right after "from ".
  const Case cases[] = {
      {missing, " candidates=" + missing.string()},
      {tmp.path() / "empty", ""},
      {tmp.path() / "dangling", ""},
      {tmp.path() / "absent", ""},
      {tmp.path() / "dir.ENGINE", " candidates=" + (tmp.path() / "dir.ENGINE").string()},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { resolveEngineFile(c.requested); }),
              "Ketro engine not found from " + c.requested.string() + c.tail)
        << c.requested;
  }
}

}  // namespace
