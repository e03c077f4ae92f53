// The simulator's configuration files as the web console edits them, the panorama library and the
// video list, on real files in a temporary working directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SwJsonDocument.h"
#include "param_server/panorama_manager.hpp"
#include "param_server/simulation_config.hpp"
#include "param_server/simulation_video_manager.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace param_server;
using web_test::read_text;
using web_test::write_file;

namespace {

// Headers that declare a size (8 x 4), as uploads are checked for it; no pixels follow.
const std::string kPng =
    std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x08\0\0\0\x04", 24) + "rest of a picture";
// The explicit length keeps the zero bytes inside the header; built from a plain C string, the
// text would stop at the first of them.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xC0\0\x11\x08\0\x04\0\x08", 11) + " jpeg body";

// Keeps the order of the entries and any repeated name, so a comparison checks position and
// duplicates as well as content.
std::vector<std::string> keys(const FlatJsonObject& o) {
  std::vector<std::string> out;
  for (const auto& e : o.entries) out.push_back(e.key);
  return out;
}

// These are the values as JSON text, not decoded: a string still has its quotes and escapes, so
// \"v\" and v are different results.
std::vector<std::string> raws(const FlatJsonObject& o) {
  std::vector<std::string> out;
  for (const auto& e : o.entries) out.push_back(e.raw_value);
  return out;
}

unsigned mode_of_file(const fs::path& p) {
  // Zeroed so that a missing file reports mode 0 instead of whatever was on the stack.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Hidden names are included, so a temporary file left behind by a write shows up as an extra
// entry.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator promises no order; sorting makes the result comparable with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// gtest builds a new fixture for each test, so each one gets its own work_ and the relative paths
// below start from an empty directory.
class FilesTest : public ::testing::Test {
 protected:
  fs::path cwd() const { return fs::current_path(); }
  web_test::TempWorkDir work_;
};

}  // namespace

// ---- flat JSON reader ---------------------------------------------------------------------------

TEST(FlatJson, ParseTable) {
  // Values are kept as raw text without the blanks around them, and nested arrays and objects stay
  // in one piece. A comma or brace inside a string does not end a value, a comma before the
  // closing brace is tolerated, and a repeated name yields two entries.
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> keys;
    std::vector<std::string> raws;
  };
  const Case cases[] = {
      {"{}", true, {}, {}},
      {" {  \n\t } ", true, {}, {}},
      {"", false, {}, {}},
      {" \n ", false, {}, {}},
      {"[1,2]", false, {}, {}},
      {"{\"a\":1,}", true, {"a"}, {"1"}},
      {"{\"a\": 1 } trailing text", false, {}, {}},
      {"{\"a\":1]}", false, {}, {}},
      {"{\"a\": [\"a,b\", {\"x\": \"}\"}] , \"b\":2}",
       true,
       {"a", "b"},
       {"[\"a,b\", {\"x\": \"}\"}]", "2"}},
      {"{\"a\":\"q\\\"},\"}", true, {"a"}, {"\"q\\\"},\""}},
      {"{\"k\\u00e9y\":\"v\"}", true, {"k\xC3\xA9y"}, {"\"v\""}},
      {"{\"\":12}", true, {""}, {"12"}},
      {"{\"\":12ab}", false, {}, {}},
      {"{\"a\":1,\"a\":2}", true, {"a", "a"}, {"1", "2"}},
      {"{\"a\": }", false, {}, {}},
      {"{\"a\" 1}", false, {}, {}},
      {"{a:1}", false, {}, {}},
      {"{\"a\":1", false, {}, {}},
      {"{\"a\":\"x}", false, {}, {}},
      {"{\"a\\q\":1}", false, {}, {}},
      {"{\"a\\u00", false, {}, {}},
      {"{\"a\":{\"b\":[1,2]},\"c\":null}", true, {"a", "c"}, {"{\"b\":[1,2]}", "null"}},
  };
  for (const Case& c : cases) {
    FlatJsonObject o;
    // parse() has to discard what the object held before. Otherwise the row \"{}\" would still
    // report the key stale.
    o.entries.push_back({"stale", "1"});
    EXPECT_EQ(o.parse(c.text), c.ok) << c.text;
    // The entries are compared for readable texts alone; the table sets no rule for what a failed
    // parse leaves in the object.
    if (c.ok) {
      EXPECT_EQ(keys(o), c.keys) << c.text;
      EXPECT_EQ(raws(o), c.raws) << c.text;
    }
  }
}

TEST(FlatJson, StringValueDecodesOnlyStrings) {
  FlatJsonObject o;
  ASSERT_TRUE(
      o.parse("{\"n\":5,\"b\":true,\"s\":\"a\\tb\\/c\",\"x\":\"x\","
              "\"o\":{\"s\":\"in\"},\"s\":\"second\"}"));
  // A number, a literal, an object and a missing name all read as the empty string, so a caller
  // cannot tell these apart from a string that is empty.
  EXPECT_EQ(o.string_value("n"), "");
  EXPECT_EQ(o.string_value("b"), "");
  // The s nested in o is not considered, as the lookup covers the top level. The raw text
  // a\\tb\\/c is decoded on the way out.
  EXPECT_EQ(o.string_value("s"), "a\tb/c");  // the first of two
  EXPECT_EQ(o.string_value("x"), "x");
  EXPECT_EQ(o.string_value("o"), "");
  EXPECT_EQ(o.string_value("missing"), "");
}

// Escapes read as the characters they stand for (UTF-8), surrogate pairs as one character.
TEST(FlatJson, UnicodeEscapesDecodeToUtf8) {
  // The doubled backslashes let the escape itself reach the parser. In the last row the pair d83d,
  // de00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which takes four bytes in UTF-8; decoding
  // each half alone would give no valid character.
  const struct {
    const char* escaped;
    const char* decoded;
  } cases[] = {
      {"\\u0041", "A"},
      {"\\u00e9t\\u00E9", "\xc3\xa9t\xc3\xa9"},
      {"\\u20ac", "\xe2\x82\xac"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    FlatJsonObject o;
    ASSERT_TRUE(o.parse(std::string("{\"s\":\"") + c.escaped + "\"}")) << c.escaped;
    EXPECT_EQ(o.string_value("s"), c.decoded) << c.escaped;
  }
  // A malformed escape makes the object unreadable, in a name as in a value.
  FlatJsonObject bad;
  EXPECT_FALSE(bad.parse("{\"\\u00g1\":1}"));
  // The quote stands where the third digit belongs. It must not be taken as the end of the string
  // with a shortened escape before it.
  EXPECT_FALSE(bad.parse("{\"s\":\"\\u00\"}"));
  EXPECT_FALSE(bad.parse("{\"t\":\"\\u12x4\"}"));
}

TEST(FlatJson, JsonStringAndTrim) {
  // The result includes the surrounding quotes, so callers can join it into JSON text directly.
  EXPECT_EQ(json_string("a\tb"), "\"a\\tb\"");
  EXPECT_EQ(json_string(std::string("\x01", 1)), "\"\\u0001\"");
  EXPECT_EQ(json_string("\x1f"), "\"\\u001F\"");
  EXPECT_EQ(json_string("/x\"y\\z\b\f\n\r"), "\"/x\\\"y\\\\z\\b\\f\\n\\r\"");
  // DEL and the bytes of UTF-8 characters pass through unchanged; escaping starts below 0x20,
  // apart from the quote and the backslash.
  EXPECT_EQ(json_string("\x7f\xc3\xa9"), "\"\x7f\xc3\xa9\"");
  // Vertical tab and form feed are trimmed too, while the blank between b and c stays.
  EXPECT_EQ(trim_copy(" \t\n\v\f\rab c\r\n"), "ab c");
  EXPECT_EQ(trim_copy(" \t "), "");
}

// ---- the simulator's layers ---------------------------------------------------------------------

TEST_F(FilesTest, SaveCreatesTheUserFileWithOnlyTheUpdates) {
  std::string error;
  // Neither cfg nor cfg/user exists yet, so the save has to create the folders as well as the
  // file.
  ASSERT_TRUE(save_user_simulation_config(
      "cfg", {{"camera0.pattern", "panorama"}, {"camera0.panorama_path", "/p/a \"b\".png"}}, error))
      << error;
  // Members appear in the order of the updates, one to a line, and the quotes in the path are
  // escaped.
  EXPECT_EQ(read_text("cfg/user/lumaTide_GimbalSimu.json"),
            "{\n  \"camera0.pattern\": \"panorama\",\n"
            "  \"camera0.panorama_path\": \"/p/a \\\"b\\\".png\"\n}\n");
  // A file that did not exist gets 0644; one that did keeps its mode, as the next test shows.
  EXPECT_EQ(mode_of_file("cfg/user/lumaTide_GimbalSimu.json"), 0644u);
}

TEST_F(FilesTest, SaveKeepsEveryOtherMemberAsWritten) {
  fs::create_directories("cfg/user");
  write_file("cfg/user/lumaTide_GimbalSimu.json",
             "{ \"k\\u00e9\" : 1.50 ,\"camera1.pattern\":\"bars\", \"flag\": true,\n"
             "  \"path\": \"/media/\\u00e9t\\u00e9 \\ud83d\\ude00.png\",\n"
             "  \"nested\": {\"a\": [1, \"}\"]}, }");
  ::chmod("cfg/user/lumaTide_GimbalSimu.json", 0600);
  std::string error;
  // One update names a member that is there and one a member that is not: the first is replaced
  // where it stands, the second is added at the end.
  ASSERT_TRUE(save_user_simulation_config(
      "cfg", {{"camera1.pattern", "panorama"}, {"camera1.panorama_path", "x"}}, error));
  EXPECT_EQ(read_text("cfg/user/lumaTide_GimbalSimu.json"),
            "{\n  \"k\\u00e9\": 1.50,\n  \"camera1.pattern\": \"panorama\",\n  \"flag\": true,\n"
            "  \"path\": \"/media/\\u00e9t\\u00e9 \\ud83d\\ude00.png\",\n"
            "  \"nested\": {\"a\": [1, \"}\"]},\n  \"camera1.panorama_path\": \"x\"\n}\n");
  // The new content must not widen access to a file that its owner had restricted to 0600.
  EXPECT_EQ(mode_of_file("cfg/user/lumaTide_GimbalSimu.json"), 0600u);
  EXPECT_EQ(dir_names("cfg/user"), std::vector<std::string>{"lumaTide_GimbalSimu.json"});
}

TEST_F(FilesTest, SaveRefusesAUserFileItCannotRead) {
  for (const std::string text : {"{}", "{ \n }", " \n ", "[\"a\"]", "{\"a\":"}) {
    fs::create_directories("cfg/user");
    write_file("cfg/user/lumaTide_GimbalSimu.json", text);
    std::string error;
    const bool ok = save_user_simulation_config("cfg", {{"camera0.pattern", "bars"}}, error);
    // This simple rule fits the five texts above: the two empty objects pass, while the blank
    // text, the array and the cut-off object fail. It is no general check for JSON.
    const bool readable = text[0] == '{' && text.back() == '}';
    EXPECT_EQ(ok, readable) << text;
    if (!readable) {
      EXPECT_EQ(error, "Cannot read user simulation config");
      // A refused save leaves the text as it was, so a damaged file can still be repaired by hand.
      EXPECT_EQ(read_text("cfg/user/lumaTide_GimbalSimu.json"), text);
    } else {
      // An empty object is a valid start, and the update becomes its first member without a stray
      // comma.
      EXPECT_EQ(read_text("cfg/user/lumaTide_GimbalSimu.json"),
                "{\n  \"camera0.pattern\": \"bars\"\n}\n");
    }
  }
}

// The simulator reads its layers with SwJsonDocument at start: a text it refuses (a lone
// surrogate has no UTF-8 form) makes it drop the whole layer, and set a user layer aside. The
// console judges the layers as the simulator does, so it never shows a value the simulator does
// not use, nor saves into a user layer whose every setting the simulator would then drop.
TEST_F(FilesTest, ALayerTheSimulatorRefusesIsNeitherShownNorEdited) {
  const struct {
    const char* what;
    const char* text;
  } cases[] = {
      {"lone high surrogate in a value", "{\"camera0.panorama_path\":\"/p/\\ud83d.png\"}"},
      {"lone low surrogate in a value", "{\"camera0.panorama_path\":\"/p/\\ude00.png\"}"},
      {"lone surrogate in a name", "{\"camera0.\\ud83d\":\"panorama\"}"},
      {"lone surrogate deep in a value", "{\"n\":{\"a\":[1,\"\\ud83d\"]}}"},
      {"raw control character in a value", "{\"camera0.pattern\":\"pano\trama\"}"},
      {"misspelt literal", "{\"camera0.pattern\":\"panorama\",\"flag\":tru}"},
      {"text after the object", "{\"camera0.pattern\":\"panorama\"} x"},
  };
  fs::create_directories("cfg/global");
  fs::create_directories("cfg/user");
  // A valid lower layer gives the listing something to fall back on, so ignoring the user layer
  // can be told apart from failing altogether.
  write_file("cfg/global/GimbalSimu.json", "{\"camera0.pattern\":\"bars\"}");
  for (const auto& c : cases) {
    SwJsonDocument simulator;
    SwString why;
    // This checks the premise with the simulator's own parser. If that parser began to accept one
    // of the texts, the expectations below would no longer follow from it.
    ASSERT_FALSE(simulator.loadFromJson(SwString(c.text), why)) << c.what;
    write_file("cfg/user/lumaTide_GimbalSimu.json", c.text);

    const FlatJsonObject shown = load_effective_simulation_config("cfg");
    // Dropping the layer means dropping all of it: the rows whose camera0.pattern looks fine on
    // its own still give bars from the global layer.
    EXPECT_EQ(keys(shown), std::vector<std::string>{"camera0.pattern"}) << c.what;
    EXPECT_EQ(shown.string_value("camera0.pattern"), "bars") << c.what;

    std::string error;
    // The update itself is harmless; the save is refused because of what the file already holds.
    EXPECT_FALSE(save_user_simulation_config("cfg", {{"camera0.pattern", "bars"}}, error))
        << c.what;
    EXPECT_EQ(error, "Cannot read user simulation config") << c.what;
    EXPECT_EQ(read_text("cfg/user/lumaTide_GimbalSimu.json"), c.text) << c.what;
  }
}

TEST_F(FilesTest, LayersMergeWithTheLaterOneWinningAtTheFirstPosition) {
  fs::create_directories("cfg/global");
  fs::create_directories("cfg/local");
  fs::create_directories("cfg/user");
  write_file("cfg/global/GimbalSimu.json", "{\"camera1.pattern\":\"bars\",\"a\":1}");
  // A broken layer in the middle is skipped and does not stop the later one from being read.
  write_file("cfg/local/lumaTide_GimbalSimu.json", "{ not json");
  write_file("cfg/user/lumaTide_GimbalSimu.json",
             "{\"b\":2,\"camera1.pattern\":\"panorama\",\"b\":3}");
  const FlatJsonObject merged = load_effective_simulation_config("cfg");
  // The global layer fixes the places of camera1.pattern and a. The user layer adds b = 2 at the
  // end, overwrites camera1.pattern in its first place, then overwrites b with 3. A repeated name
  // within one layer thus follows the last value, unlike string_value() on a parsed object, which
  // returns the first.
  EXPECT_EQ(keys(merged), (std::vector<std::string>{"camera1.pattern", "a", "b"}));
  EXPECT_EQ(raws(merged), (std::vector<std::string>{"\"panorama\"", "1", "3"}));
  // Missing files are no error: the result is an object without entries.
  EXPECT_TRUE(load_effective_simulation_config("nowhere").entries.empty());
}

// ---- atomic replacement -------------------------------------------------------------------------

TEST_F(FilesTest, AFailedReplacementKeepsTheOldTargetAndSaysWhy) {
  // The target is a folder with content: the rename cannot replace it.
  fs::create_directories("out/target.png/inner");
  std::string error;
  EXPECT_FALSE(write_file_atomic("out/target.png", "new", error));
  // rfind with start 0 matches at the beginning only. The text after the prefix is left open
  // because the reason depends on the system.
  EXPECT_EQ(error.rfind("Cannot activate file: ", 0), 0u) << error;
  EXPECT_TRUE(fs::is_directory("out/target.png/inner"));
  // The new content had to be written somewhere before the rename failed; that temporary file must
  // be gone again.
  EXPECT_EQ(dir_names("out"), std::vector<std::string>{"target.png"});

  write_file("plain", "x");
  // plain is a regular file, so the parent folder plain/sub cannot be made and the write stops
  // before any content is stored. The same error string is reused and must carry the new reason.
  EXPECT_FALSE(write_file_atomic("plain/sub/file", "new", error));
  EXPECT_EQ(error.rfind("Cannot create directory: ", 0), 0u) << error;
  EXPECT_EQ(read_text("plain"), "x");
}

// Each writer needs a temporary file of its own. With a shared one, two threads would write into
// the same file, or one would rename it away under the other.
TEST_F(FilesTest, ConcurrentWritersOfOneTargetNeverMixOrLeaveTemporaries) {
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([w, &failures] {
      // One letter per writer, a to h, makes a mixture visible: a second letter in the final text
      // means that two writes overlapped.
      const std::string content(64 * 1024, static_cast<char>('a' + w));
      for (int i = 0; i < 10; ++i) {
        std::string error;
        // The folder dir does not exist at first, so the threads also race to create it; finding
        // it already made by another must not count as a failure.
        if (!write_file_atomic("dir/shared.png", content, error)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_text = read_text("dir/shared.png");
  // This is an ASSERT because the next line reads final_text[0], which needs a text that is not
  // empty. A short size would also reveal a partly written file.
  ASSERT_EQ(final_text.size(), 64u * 1024);
  EXPECT_EQ(final_text.find_first_not_of(final_text[0]), std::string::npos);
  EXPECT_EQ(dir_names("dir"), std::vector<std::string>{"shared.png"});
}

// ---- panorama rules -----------------------------------------------------------------------------

TEST(PanoramaRules, Names) {
  // 251 letters and the 4 of .png make 255 characters, the longest file name that common Linux
  // file systems accept.
  const std::string long_ok = std::string(251, 'n') + ".png";
  const std::pair<std::string, bool> cases[] = {
      {"a.jpg", true},  {"Hall.JPG", true},     {"..jpg", true},     {"x.jpeg", true},
      {"x.webp", true}, {"x.BMP", true},        {"x.tif", true},     {"x.TIFF", true},
      {long_ok, true},  {long_ok + "x", false}, {"", false},         {".jpg", false},
      {"a.gif", false}, {"a/b.jpg", false},     {"a\\b.jpg", false}, {".", false},
      {"..", false},    {"png", false},
  };
  // The extension is matched without regard to case and needs something before it: ..jpg passes
  // because a dot precedes .jpg, while .jpg alone does not. Both kinds of slash are refused, so a
  // name cannot lead into another folder.
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_safe_image_name(name), ok) << name;
}

TEST(PanoramaRules, PreviewUrlEncoding) {
  // A blank becomes %20 and a plus sign %2B, so the result does not depend on whether the reader
  // takes + for a blank.
  EXPECT_EQ(url_encode("a b+c%d.png"), "a%20b%2Bc%25d.png");
  EXPECT_EQ(url_encode("Az09-._~"), "Az09-._~");
  // Encoding works byte by byte, so one two-byte character gives two escapes. The slash is encoded
  // too, as the value is a query parameter and not a path.
  EXPECT_EQ(url_encode("\xc3\xa9/?"), "%C3%A9%2F%3F");
}

TEST(PanoramaRules, ImageSignatures) {
  using namespace std::string_literals;
  // The name selects which signature the bytes must have, so a valid PNG under a .jpg name is
  // refused. The s suffix keeps zero bytes in the literals. A RIFF header alone is not enough for
  // WebP, since WAVE files start with it too.
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"a.jpg", kJpeg, true},
      {"a.JPEG", "\xFF\xD8\xFF\xDB"s, true},
      {"a.jpg", kPng, false},
      {"a.png", kPng, true},
      {"a.png", "\x89PNG\r\n"s, false},
      {"a.webp", "RIFF\x10\0\0\0WEBPVP8 "s, true},
      {"a.webp", "RIFF\x10\0\0\0WAVE"s, false},
      {"a.bmp", "BM\x36\0"s, true},
      {"a.tif", "II*\0\x08\0"s, true},
      {"a.tiff", "MM\0*\0\0"s, true},
      {"a.tiff", "II+\0"s, true},
      {"a.tif", "<html>"s, false},
  };
  for (const auto& c : cases) {
    std::string kind;
    EXPECT_EQ(has_image_signature(c.name, c.bytes, kind), c.ok) << c.name << " " << c.bytes;
  }
}

// ---- panorama manager ---------------------------------------------------------------------------

namespace {

// The folder pano is made for each test, while cfg is not, so a test can check whether the manager
// created configuration files.
class PanoramaTest : public FilesTest {
 protected:
  void SetUp() override { fs::create_directories("pano"); }

  std::string user_file() const { return read_text("cfg/user/lumaTide_GimbalSimu.json"); }
  std::string abs(const std::string& name) const { return (cwd() / "pano" / name).string(); }

  // The base class is constructed first, so the temporary directory is in place before the manager
  // receives its relative paths.
  PanoramaManager manager_{"pano", "cfg"};
};

}  // namespace

TEST_F(PanoramaTest, ListingOrderEntriesAndCameras) {
  for (const char* n : {"b.jpg", "a.jpg.png", "B.jpg", "a.jpg", ".png", "notes.txt"}) {
    // Every file gets JPEG bytes, even a.jpg.png: the listing goes by the name and does not
    // inspect the content.
    write_file(std::string("pano/") + n, kJpeg);
  }
  fs::create_directories("pano/dir.jpg");
  write_file("outside.png", kPng);
  // A link to a file outside the folder is listed under its own name but with the path and size of
  // its target. The dangling link has no target and is left out.
  fs::create_symlink(cwd() / "outside.png", "pano/link.png");
  fs::create_symlink(cwd() / "missing.png", "pano/dangling.png");

  const PanoramaHttpResponse r = manager_.list();
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(r.extra_headers, "");
  const std::string dir = (cwd() / "pano").string();
  std::string expected = "{\"success\":true,\"directory\":\"" + dir + "\",\"files\":[";
  // Rows are in byte order: upper case comes before lower case, and a.jpg before a.jpg.png because
  // it is a prefix of it. The names .png and notes.txt and the folder dir.jpg are missing on
  // purpose.
  const std::pair<std::string, std::string> rows[] = {
      {"B.jpg", dir + "/B.jpg"},
      {"a.jpg", dir + "/a.jpg"},
      {"a.jpg.png", dir + "/a.jpg.png"},
      {"b.jpg", dir + "/b.jpg"},
      {"link.png", (cwd() / "outside.png").string()},
  };
  bool first = true;
  for (const auto& [name, path] : rows) {
    if (!first) expected += ",";
    first = false;
    const std::size_t size = name == "link.png" ? kPng.size() : kJpeg.size();
    expected += "{\"name\":\"" + name + "\",\"path\":\"" + path +
                "\",\"size\":" + std::to_string(size) +
                ",\"preview_url\":\"/api/panorama-preview?name=" + name + "\",\"selected_by\":[]}";
  }
  expected +=
      "],\"cameras\":{\"camera0\":{\"path\":\"\",\"name\":\"\",\"pattern\":\"\",\"available\":"
      "false,"
      "\"active\":false},\"camera1\":{\"path\":\"\",\"name\":\"\",\"pattern\":\"\",\"available\":"
      "false,\"active\":false}}}";
  // The whole body is compared, so the order of members and the empty camera entries are part of
  // what the console can rely on.
  EXPECT_EQ(r.body, expected);
}

TEST_F(PanoramaTest, MissingRootListsNothingButBothCameras) {
  PanoramaManager missing("no/such/dir", "cfg");
  const PanoramaHttpResponse r = missing.list();
  EXPECT_EQ(r.status, "200 OK");
  // The directory is reported as an absolute path even though it does not exist, and its absence
  // is an empty list with status 200.
  EXPECT_NE(r.body.find("\"directory\":\"" + (cwd() / "no/such/dir").string() + "\",\"files\":[]"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("\"camera0\":{"), std::string::npos);
  EXPECT_NE(r.body.find("\"camera1\":{"), std::string::npos);
}

TEST_F(PanoramaTest, PreviewServesTheBytesWithTheirType) {
  write_file("pano/Hall.JPG", kJpeg);
  // A folder may carry an image name; the preview has to treat it like a missing file.
  fs::create_directories("pano/x.jpg");
  PanoramaHttpResponse r = manager_.preview("Hall.JPG");
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.content_type, "image/jpeg");
  EXPECT_EQ(r.body, kJpeg);
  EXPECT_EQ(r.extra_headers, "Cache-Control: private, max-age=60\r\n");
  const std::pair<std::string, std::string> errors[] = {
      {"x.jpg", "{\"success\":false,\"message\":\"Panorama not found\"}"},
      {"none.png", "{\"success\":false,\"message\":\"Panorama not found\"}"},
      {"../pano/Hall.JPG", "{\"success\":false,\"message\":\"Invalid image file name\"}"},
  };
  // The last name points at a file that exists, yet it is refused for its slash and dots, with a
  // message other than not found.
  for (const auto& [name, body] : errors) {
    r = manager_.preview(name);
    EXPECT_EQ(r.body, body) << name;
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  }
}

TEST_F(PanoramaTest, UploadReplacesOnlyWithAnImageOfItsType) {
  PanoramaManager fresh("new/pano", "cfg");  // the folder is made on first upload
  PanoramaHttpResponse r = fresh.upload("Hall.png", kPng);
  ASSERT_EQ(r.status, "200 OK") << r.body;
  const std::string path = (cwd() / "new/pano/Hall.png").string();
  EXPECT_EQ(r.body,
            "{\"success\":true,\"message\":\"uploaded\",\"file\":{\"name\":\"Hall.png\","
            "\"path\":\"" +
                path + "\"}}");
  // Still begins with the PNG header but differs in length and content, so reading it back shows
  // that the second upload replaced the first.
  const std::string second = kPng + " second";
  EXPECT_EQ(fresh.upload("Hall.png", second).status, "200 OK");
  EXPECT_EQ(read_text(path), second);

  const struct {
    const char* name;
    std::string bytes;
    const char* status;
    const char* message;
  } refused[] = {
      {"Hall.png", kJpeg, "400 Bad Request", "Uploaded file is not a PNG image"},
      {"Hall.png", "", "400 Bad Request", "Uploaded image is empty"},
      {"Hall.gif", "GIF89a", "400 Bad Request", "Invalid image file name"},
  };
  for (const auto& c : refused) {
    r = fresh.upload(c.name, c.bytes);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string("{\"success\":false,\"message\":\"") + c.message + "\"}");
  }
  // A refused upload must leave the earlier picture in place, byte for byte, and no temporary file
  // next to it.
  EXPECT_EQ(read_text(path), second);
  EXPECT_EQ(dir_names("new/pano"), std::vector<std::string>{"Hall.png"});

  // At 255 characters nothing can be appended to the name, so the temporary file must not be
  // called after the target plus a suffix.
  const std::string longest = std::string(251, 'n') + ".png";
  EXPECT_EQ(fresh.upload(longest, kPng).status, "200 OK");
}

TEST_F(PanoramaTest, SelectWritesTheUserLayerAndTheListingShowsIt) {
  write_file("pano/hall.jpg", kJpeg);
  fs::create_directories("pano/x.jpg");
  // Both arguments are wrong here and the answer names the camera, so the camera is checked before
  // the file name.
  EXPECT_EQ(manager_.select("camera2", "bad/name").body,
            "{\"success\":false,\"message\":\"Invalid camera id\"}");
  // Camera ids are compared exactly, unlike image extensions, where case is ignored.
  EXPECT_EQ(manager_.select("Camera1", "hall.jpg").body,
            "{\"success\":false,\"message\":\"Invalid camera id\"}");
  EXPECT_EQ(manager_.select("camera1", "x.jpg").status, "404 Not Found");
  // None of the three refused selections may leave a user layer behind.
  EXPECT_FALSE(fs::exists("cfg/user/lumaTide_GimbalSimu.json"));

  const PanoramaHttpResponse r = manager_.select("camera1", "hall.jpg");
  ASSERT_EQ(r.status, "200 OK") << r.body;
  EXPECT_EQ(r.body,
            "{\"success\":true,\"message\":\"selected\",\"camera\":\"camera1\",\"name\":"
            "\"hall.jpg\",\"path\":\"" +
                abs("hall.jpg") + "\"}");
  EXPECT_EQ(user_file(),
            "{\n  \"camera1.pattern\": \"panorama\",\n  \"camera1.panorama_path\": \"" +
                abs("hall.jpg") + "\"\n}\n");
  // The listing reads the configuration again, so it reflects the selection without the manager
  // being told about it.
  const std::string listing = manager_.list().body;
  EXPECT_NE(listing.find("\"selected_by\":[\"camera1\"]"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\"camera1\":{\"path\":\"" + abs("hall.jpg") +
                         "\",\"name\":\"hall.jpg\",\"pattern\":\"panorama\",\"available\":true,"
                         "\"active\":true}"),
            std::string::npos)
      << listing;
}

TEST_F(PanoramaTest, SelectionRulesForConfiguredPaths) {
  write_file("pano/hall.jpg", kJpeg);
  write_file("pano/yard.jpg", kJpeg);
  fs::create_directories("cfg/local");
  // A trimmed, lower-cased pattern; a relative path elsewhere names a file of the root; an
  // absolute path through ".." is compared in its canonical form.
  write_file("cfg/local/lumaTide_GimbalSimu.json",
             "{\"camera0.pattern\":\" Panorama \",\"camera0.panorama_path\":\"elsewhere/hall.jpg\","
             "\"camera1.pattern\":\"panorama\",\"camera1.panorama_path\":\"" +
                 (cwd() / "pano/../pano/yard.jpg").string() + "\"}");
  // Neither folder elsewhere nor a file in it exists. The name at the end of the path decides, and
  // the panorama pano/hall.jpg counts as selected by camera0.
  const std::string body = manager_.list().body;
  EXPECT_NE(body.find("\"name\":\"hall.jpg\",\"path\":\"" + abs("hall.jpg") +
                      "\",\"size\":" + std::to_string(kJpeg.size()) +
                      ",\"preview_url\":\"/api/panorama-preview?name=hall.jpg\","
                      "\"selected_by\":[\"camera0\"]"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"selected_by\":[\"camera1\"]"), std::string::npos) << body;
  // The camera entry shows the path as it was configured, not the file it was matched to, and the
  // pattern in its trimmed, lower-case form.
  EXPECT_NE(body.find("\"camera0\":{\"path\":\"elsewhere/hall.jpg\",\"name\":\"hall.jpg\","
                      "\"pattern\":\"panorama\",\"available\":true,\"active\":true}"),
            std::string::npos)
      << body;

  const FlatJsonObject config = load_effective_simulation_config("cfg");
  EXPECT_EQ(selected_cameras_for_file("pano", config, cwd() / "pano/hall.jpg"),
            std::vector<std::string>{"camera0"});
  EXPECT_EQ(file_name_from_path("pano", ""), "");
  // Below the root the name is returned even if the file does not exist and is no image; outside
  // the root notes.txt gives an empty name.
  EXPECT_EQ(file_name_from_path("pano", abs("anything.txt")), "anything.txt");
  EXPECT_EQ(file_name_from_path("pano", "/other/notes.txt"), "");
}

TEST_F(PanoramaTest, RemoveResetsTheCamerasThatShowedIt) {
  write_file("pano/both.jpg", kJpeg);
  write_file("pano/free.jpg", kJpeg);
  ASSERT_EQ(manager_.select("camera0", "both.jpg").status, "200 OK");
  ASSERT_EQ(manager_.select("camera1", "both.jpg").status, "200 OK");
  // Kept to show that deleting a panorama no camera uses does not rewrite the user file.
  const std::string before = user_file();

  PanoramaHttpResponse r = manager_.remove("free.jpg");
  EXPECT_EQ(r.body,
            "{\"success\":true,\"message\":\"deleted\",\"name\":\"free.jpg\","
            "\"cleared_cameras\":[]}");
  EXPECT_EQ(user_file(), before);

  r = manager_.remove("both.jpg");
  EXPECT_EQ(r.body,
            "{\"success\":true,\"message\":\"deleted\",\"name\":\"both.jpg\","
            "\"cleared_cameras\":[\"camera0\",\"camera1\"]}");
  // Each camera goes back to its own pattern, bars for camera0 and thermal for camera1. The path
  // is set to an empty string and not removed, so it also overrides a path from a lower layer.
  EXPECT_EQ(user_file(),
            "{\n  \"camera0.pattern\": \"bars\",\n  \"camera0.panorama_path\": \"\",\n"
            "  \"camera1.pattern\": \"thermal\",\n  \"camera1.panorama_path\": \"\"\n}\n");
  EXPECT_FALSE(fs::exists("pano/both.jpg"));
  EXPECT_EQ(manager_.remove("both.jpg").status, "404 Not Found");

  // A user file the manager cannot read: the panorama stays.
  write_file("pano/kept.jpg", kJpeg);
  ASSERT_EQ(manager_.select("camera0", "kept.jpg").status, "200 OK");
  write_file("cfg/user/lumaTide_GimbalSimu.json", "[broken");
  fs::create_directories("cfg/local");
  // With the user layer unreadable, this layer makes camera0 still show kept.jpg. The removal
  // therefore has to reset the camera first, and that save fails.
  write_file("cfg/local/lumaTide_GimbalSimu.json",
             "{\"camera0.pattern\":\"panorama\",\"camera0.panorama_path\":\"kept.jpg\"}");
  r = manager_.remove("kept.jpg");
  EXPECT_EQ(r.status, "500 Internal Server Error");
  EXPECT_EQ(r.body, "{\"success\":false,\"message\":\"Cannot read user simulation config\"}");
  // The file is deleted after the cameras are reset, not before; the other order would leave a
  // camera pointing at a deleted panorama.
  EXPECT_TRUE(fs::exists("pano/kept.jpg"));
}

TEST_F(PanoramaTest, ConcurrentSelectionsLoseNoCamera) {
  for (const char* n : {"a.jpg", "b.jpg"}) write_file(std::string("pano/") + n, kJpeg);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([this, c, &failures] {
      for (int i = 0; i < 25; ++i) {
        // Both threads update the same user file by reading it, changing it and writing it back.
        // Unless the manager lets one finish before the next starts, a write based on an old
        // reading would drop the other camera's choice.
        const auto r = manager_.select(kCameraIds[c], i % 2 == 0 ? "a.jpg" : "b.jpg");
        if (r.status != "200 OK") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each camera's last selection (i = 24: a.jpg) survives the other camera's writes.
  const FlatJsonObject config = load_effective_simulation_config("cfg");
  EXPECT_EQ(config.string_value("camera0.panorama_path"), abs("a.jpg"));
  EXPECT_EQ(config.string_value("camera1.panorama_path"), abs("a.jpg"));
  EXPECT_EQ(dir_names("cfg/user"), std::vector<std::string>{"lumaTide_GimbalSimu.json"});
}

namespace {

// What a running simulator would answer; the real one is exercised by the node tests.
struct ScriptedSimulator : SimulatorSettings {
  Result result = Result::NotRunning;
  std::vector<ConfigUpdate> seen;
  Result apply(const std::vector<ConfigUpdate>& updates, std::string& error) override {
    // Replaced on each call, so seen holds the latest request and not a history.
    seen = updates;
    // The manager passes these texts on as the message of its answer, which the tests compare word
    // for word.
    if (result == Result::Failed) error = "Simulator refused the settings: busy";
    if (result == Result::Unanswered) error = "Simulator did not answer within 5000 ms";
    return result;
  }
};

}  // namespace

TEST_F(PanoramaTest, ARunningSimulatorTakesTheSelectionInsteadOfTheFile) {
  write_file("pano/a.jpg", kJpeg);
  auto simulator = std::make_shared<ScriptedSimulator>();
  // The manager and the test share the object, so changing result between calls changes how the
  // next request is answered.
  PanoramaManager manager("pano", "cfg", simulator);

  simulator->result = SimulatorSettings::Result::Applied;
  EXPECT_EQ(manager.select("camera0", "a.jpg").status, "200 OK");
  // The simulator receives the same two settings, in the same order, that would otherwise be
  // written to the user file.
  EXPECT_EQ(simulator->seen, (std::vector<ConfigUpdate>{{"camera0.pattern", "panorama"},
                                                        {"camera0.panorama_path", abs("a.jpg")}}));
  // After the simulator has taken the settings the manager writes nothing itself.
  EXPECT_FALSE(fs::exists("cfg/user"));

  simulator->result = SimulatorSettings::Result::Failed;
  const PanoramaHttpResponse r = manager.select("camera1", "a.jpg");
  EXPECT_EQ(r.status, "500 Internal Server Error");
  EXPECT_EQ(r.body, "{\"success\":false,\"message\":\"Simulator refused the settings: busy\"}");
  // A refusal is final: falling back to the file would store a setting that the running simulator
  // has just rejected.
  EXPECT_FALSE(fs::exists("cfg/user"));

  // Sent but unanswered: the simulator may still apply it, so no answer says "nothing written";
  // a panorama whose cameras may still show it is not deleted.
  simulator->result = SimulatorSettings::Result::Unanswered;
  const PanoramaHttpResponse late = manager.select("camera1", "a.jpg");
  EXPECT_EQ(late.status, "504 Gateway Timeout");
  EXPECT_EQ(late.body,
            "{\"success\":false,\"message\":\"Simulator did not answer within 5000 ms\"}");
  fs::create_directories("cfg/user");
  // Written directly because the simulator took the earlier selections and no file records them.
  // Now camera0 shows a.jpg, so the removal has to ask for a reset and meets the missing answer.
  write_file(
      "cfg/user/lumaTide_GimbalSimu.json",
      "{\"camera0.pattern\":\"panorama\",\"camera0.panorama_path\":\"" + abs("a.jpg") + "\"}");
  EXPECT_EQ(manager.remove("a.jpg").status, "504 Gateway Timeout");
  EXPECT_TRUE(fs::exists("pano/a.jpg"));
  // Removes the prepared layer so that the setting read at the end can only come from the last
  // selection.
  fs::remove_all("cfg/user");

  // With no simulator running the selection goes to the user file, and the request still succeeds.
  simulator->result = SimulatorSettings::Result::NotRunning;
  EXPECT_EQ(manager.select("camera1", "a.jpg").status, "200 OK");
  EXPECT_EQ(load_effective_simulation_config("cfg").string_value("camera1.pattern"), "panorama");
}

// ---- video list ---------------------------------------------------------------------------------

namespace {

class VideoTest : public FilesTest {
 protected:
  // The listing's (name, path) pairs, in order.
  static std::vector<std::pair<std::string, std::string>> rows(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    // A plain text search instead of a JSON parser. It relies on name and path being free of
    // escaped quotes and on path following name, which holds for the files made here.
    while ((pos = body.find("{\"name\":\"", pos)) != std::string::npos) {
      // 9 is the length of the opening text searched for above, so pos + 9 is the first character
      // of the name; the 8 below does the same for the path.
      const std::size_t name_end = body.find('"', pos + 9);
      const std::size_t path_at = body.find("\"path\":\"", name_end) + 8;
      out.emplace_back(body.substr(pos + 9, name_end - pos - 9),
                       body.substr(path_at, body.find('"', path_at) - path_at));
      // Moves past the entry just read; otherwise the search would find the same name again and
      // the loop would not end.
      pos = path_at;
    }
    return out;
  }
};

}  // namespace

TEST_F(VideoTest, ListsVideosAtEveryDepthInByteOrder) {
  fs::create_directories("media/x/y");
  fs::create_directories("media/a");
  fs::create_directories("media/..old");
  for (const char* f : {"CLIP.MP4", ".mp4", "notes.txt", "x/y/a.TS", "a.mp4", "B.mp4", "a/b.mp4",
                        "..old/c.mkv", "x/noext"}) {
    write_file(std::string("media/") + f, "v");
  }
  write_file("outside.webm", "12345");
  fs::create_directories("elsewhere");
  write_file("elsewhere/hidden.mp4", "v");
  fs::create_symlink(cwd() / "outside.webm", "media/x/link.webm");
  // A link to a file is followed but a link to a folder is not, so hidden.mp4 must not appear.
  // This also keeps a link that points back up the tree from causing an endless walk.
  fs::create_symlink(cwd() / "elsewhere", "media/dirlink");
  fs::create_symlink(cwd() / "missing.mp4", "media/dangling.mp4");

  // The slash at the end must not show up in the reported directory or double the slash in the
  // paths.
  SimulationVideoManager manager("media/");
  const SimulationVideoHttpResponse r = manager.list();
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  const std::string root = (cwd() / "media").string();
  EXPECT_EQ(r.body.rfind("{\"success\":true,\"directory\":\"" + root + "\",\"files\":[{", 0), 0u)
      << r.body;
  // Sorted by the bytes of the displayed name across all folders: a.mp4 comes before a/b.mp4
  // because the dot (0x2E) is below the slash (0x2F). Files without a video extension, or with
  // nothing before it, are left out.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"B.mp4", root + "/B.mp4"},       {"CLIP.MP4", root + "/CLIP.MP4"},
      {"a.mp4", root + "/a.mp4"},       {"a/b.mp4", root + "/a/b.mp4"},
      {"c.mkv", root + "/..old/c.mkv"}, {"link.webm", (cwd() / "outside.webm").string()},
      {"x/y/a.TS", root + "/x/y/a.TS"},
  };
  EXPECT_EQ(rows(r.body), expected);
  // 5 is the size of the target's content, 12345, and not the size of the link.
  EXPECT_NE(r.body.find("{\"name\":\"link.webm\",\"path\":\"" + (cwd() / "outside.webm").string() +
                        "\",\"size\":5}"),
            std::string::npos);

  EXPECT_EQ(display_name(root, root + "/x/y/a.TS"), "x/y/a.TS");
  EXPECT_EQ(display_name(root, cwd() / "outside.webm"), "outside.webm");
  // The file lies below the root, but its relative path begins with two dots and is shown like one
  // outside: by the file name alone.
  EXPECT_EQ(display_name(root, root + "/..old/c.mkv"), "c.mkv");
}

TEST_F(VideoTest, MissingRootAnswersAnEmptyList) {
  // The .. is resolved on the text of the path, as none of these folders exists; no/media/../here
  // becomes no/here.
  SimulationVideoManager manager("no/media/../here");
  const SimulationVideoHttpResponse r = manager.list();
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.body, "{\"success\":true,\"directory\":\"" + (cwd() / "no/here").string() +
                        "\",\"files\":[]}");
  // A root that is a file, even one with a video name, is treated like a missing folder and not
  // listed as its own entry.
  write_file("file.mp4", "v");
  EXPECT_EQ(
      SimulationVideoManager("file.mp4").list().body,
      "{\"success\":true,\"directory\":\"" + (cwd() / "file.mp4").string() + "\",\"files\":[]}");
}

TEST_F(VideoTest, AnUnreadableFolderIsSkipped) {
  // Root reads every folder: the listing runs in a child that has given up its rights.
  ::chmod(cwd().c_str(), 0755);
  fs::create_directories("media/locked");
  fs::create_directories("media/open");
  write_file("media/locked/a.mp4", "v");
  write_file("media/open/b.mp4", "v");
  ::chmod("media/locked", 0700);

  int pipe_fds[2];
  // The child is a separate process, so its listing has to come back through a pipe; a string
  // filled there would stay unseen here.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group goes first, because a process that has given up root may no longer change it. The
    // test needs the right to change both ids; without it the child ends with code 2. _exit skips
    // the destructors and exit handlers, so the child does not clean up the parent's directory.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string body = SimulationVideoManager("media").list().body;
    std::size_t done = 0;
    while (done < body.size()) {
      // A write to a pipe may take only part of the data, so the loop continues from done until
      // the whole body is sent.
      const ssize_t n = ::write(pipe_fds[1], body.data() + done, body.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string body;
  char buf[4096];
  // read returns 0 once no write end is open any more, which is why the parent closes its own copy
  // first; otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof(buf))) > 0;) body.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after reading: a child with more output than the pipe can hold would block in
  // write and never exit.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 2 means the ids could not be changed and 3 that the pipe failed, so neither is
  // mistaken for a wrong listing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The locked folder costs its own entries alone, and the walk goes on to open.
  EXPECT_EQ(rows(body), (std::vector<std::pair<std::string, std::string>>{
                            {"open/b.mp4", (cwd() / "media/open/b.mp4").string()}}));
}
