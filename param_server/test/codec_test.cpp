// Text codecs, request-head parsing, content types, file-name rules and the resolution of
// static documents against a temporary web root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "param_server/StaticFileServerNode.hpp"
#include "param_server/file_util.hpp"
#include "param_server/http_codec.hpp"
#include "param_server/http_request.hpp"
#include "param_server/http_response.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace param_server;
using Map = std::map<std::string, std::string>;

TEST(UrlDecode, FollowsTheTwoCharacterRule) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a+b", "a b"},
      {"%41", "A"},
      {"%4z", std::string(1, '\x04')},
      {"%zz", std::string(1, '\0')},
      {"%-1", std::string(1, '\xFF')},
      {"a%2", "a%2"},  // '%' among the last two characters stays
      {"%", "%"},
      {"%e9t%C3%A9", "\xE9t\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
}

TEST(FormParsing, DropsPiecesWithoutEqualsAndKeepsTheLastValue) {
  EXPECT_EQ(parse_form_urlencoded("a=1&&b=&c&a=2"), (Map{{"a", "2"}, {"b", ""}}));
  EXPECT_EQ(parse_form_urlencoded("x=1&y=a%20b"), (Map{{"x", "1"}, {"y", "a b"}}));
  EXPECT_EQ(parse_form_urlencoded("=v&k=a=b"), (Map{{"", "v"}, {"k", "a=b"}}));
  EXPECT_TRUE(parse_form_urlencoded("").empty());
}

TEST(Escapes, JsonHtmlAndLogLines) {
  EXPECT_EQ(json_escape("q\"b\\t\t\x01\x1f\xC3\xA9"), "q\\\"b\\\\t\\t\\u0001\\u001F\xC3\xA9");
  EXPECT_EQ(json_escape("\b\f\n\r"), "\\b\\f\\n\\r");
  EXPECT_EQ(html_escape("o'p\"<x>&"), "o&#39;p&quot;&lt;x&gt;&amp;");
  // A request path cannot start a forged log line.
  EXPECT_EQ(log_escape("/a\r\n[INFO] x\x7f\\"), "/a\\x0D\\x0A[INFO] x\\x7F\\\\");
}

TEST(MimeType, ExactExtensionOrOctetStream) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"a/app.js", "application/javascript"},
      {"app.JS", "application/octet-stream"},
      {"f.woff2", "font/woff2"},
      {"index.html", "text/html"},
      {".hidden", "application/octet-stream"},
      {"LICENSE", "application/octet-stream"},
      {"x.tsx", "application/javascript"},
      {"name.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type(c.path), c.type) << c.path;
}

TEST(RequestHead, RequestLineHeadersAndLengths) {
  {
    const ParsedHead h = parse_request_head(
        "GET /index.html?x=1&y=a%20b HTTP/1.1\r\nHost: h\r\nX-A:\t v \r\nBad line\r\n"
        "Cookie: one\r\nCookie: two\r\nName : kept\r\ncontent-LENGTH: 12\r\nContent-Length: 99");
    EXPECT_EQ(h.error, HeadError::None);
    EXPECT_EQ(h.request.method, "GET");
    EXPECT_EQ(h.request.path, "/index.html");
    EXPECT_EQ(h.request.query, "x=1&y=a%20b");
    EXPECT_EQ(h.request.query_params, (Map{{"x", "1"}, {"y", "a b"}}));
    EXPECT_EQ(h.request.headers.at("X-A"), "v ");  // leading blanks only
    EXPECT_EQ(h.request.headers.at("Cookie"), "two");
    EXPECT_EQ(h.request.headers.at("Name "), "kept");
    EXPECT_EQ(h.request.headers.count("Bad line"), 0u);
    EXPECT_EQ(h.content_length, 12u);  // the first length line decides
    EXPECT_EQ(h.request.headers.at("Content-Length"), "99");
  }
  {
    const ParsedHead h = parse_request_head("GET /p? HTTP/1.0");
    EXPECT_EQ(h.request.path, "/p");
    EXPECT_EQ(h.request.query, "");
    EXPECT_TRUE(h.request.query_params.empty());
  }
  for (const char* line : {"GET /", "GET", "", " / HTTP/1.0", "GET / FTP/1.0"}) {
    const ParsedHead h = parse_request_head(line);
    EXPECT_EQ(h.request.method, "") << line;
    EXPECT_EQ(h.request.path, "") << line;
  }
  const struct {
    const char* head;
    HeadError error;
    std::uint64_t length;
  } lengths[] = {
      {"POST / HTTP/1.0\r\nContent-Length: 18446744073709551615", HeadError::None, UINT64_MAX},
      {"POST / HTTP/1.0\r\nContent-Length: 18446744073709551616", HeadError::InvalidContentLength,
       0},
      {"POST / HTTP/1.0\r\nContent-Length: 12abc", HeadError::InvalidContentLength, 0},
      {"POST / HTTP/1.0\r\nContent-Length: -1", HeadError::InvalidContentLength, 0},
      {"POST / HTTP/1.0\r\nContent-Length:  7 ", HeadError::None, 7},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked", HeadError::TransferEncoding, 0},
      {"POST / HTTP/1.0\r\nX: 1", HeadError::None, 0},
  };
  for (const auto& c : lengths) {
    const ParsedHead h = parse_request_head(c.head);
    EXPECT_EQ(h.error, c.error) << c.head;
    if (c.error == HeadError::None) {
      EXPECT_EQ(h.content_length, c.length) << c.head;
    }
  }
}

TEST(RequestHead, CookiesAndHeaderNamesAnyCase) {
  const Map headers{{"cookie", "theme=dark; SESSIONID=ABC ; lang=fr"}, {"Origin", "o"}};
  EXPECT_EQ(find_header(headers, "Cookie").value(), "theme=dark; SESSIONID=ABC ; lang=fr");
  EXPECT_EQ(find_header(headers, "ORIGIN").value(), "o");
  EXPECT_FALSE(find_header(headers, "Host"));
  const struct {
    const char* header;
    const char* id;
  } cases[] = {
      {"theme=dark; SESSIONID=ABC; lang=fr", "ABC"},
      {"OLDSESSIONID=x; SESSIONID=ABC", "ABC"},  // another cookie's name is not a prefix match
      {"SESSIONID=ABC ", "ABC"},
      {"SESSIONID=", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_cookie(c.header, "SESSIONID").value(), c.id) << c.header;
  EXPECT_FALSE(find_cookie("OLDSESSIONID=x; lang=fr", "SESSIONID"));
  EXPECT_FALSE(find_cookie("", "SESSIONID"));
}

TEST(FileNames, ConfigAndPatchRules) {
  const std::string long_name(256, 'a');
  const struct {
    std::string name;
    bool config, patch;
  } cases[] = {
      {"a.json", true, true},
      {".json", false, false},  // hidden: no file of the interface
      {".gitkeep", false, false},
      {"a.JSON", true, false},
      {"a.txt", true, false},
      {"..", false, false},
      {".", false, false},
      {"sub/a.json", false, false},
      {"a\\b.json", false, false},
      {long_name, false, false},
      {"", false, false},
      {"a\n.json", false, false},
      {std::string("a\0.json", 7), false, false},
      {"a.json.back", true, false},
      {"n o\"t\xC3\xA9", true, false},
      {std::string(250, 'b') + ".json", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_config_filename(c.name), c.config) << c.name;
    EXPECT_EQ(is_safe_bringup_patch_filename(c.name), c.patch) << c.name;
  }
}

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::path(work_.path());
    fs::create_directories(base_ / "web/docs");
    fs::create_directories(base_ / "web2");
    web_test::write_file("web/index.html", "root index");
    web_test::write_file("web/docs/index.html", "docs index");
    web_test::write_file("web/settings.html", "settings");
    web_test::write_file("web/LICENSE", "license");
    web_test::write_file("web/app.js", "js");
    web_test::write_file("web/app.JS", "JS");
    web_test::write_file("web/a b.txt", "blank");
    web_test::write_file("web2/a.txt", "sibling");
    web_test::write_file("secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", base_ / "web/link.txt");
    root_ = fs::canonical(base_ / "web");
  }
  web_test::TempWorkDir work_;
  fs::path base_;
  fs::path root_;
};

TEST_F(StaticFiles, ResolvesDocumentsAndRefusesWhatLeavesTheRoot) {
  const struct {
    const char* path;
    bool ok;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", true, "root index", "text/html"},
      {"", true, "root index", "text/html"},
      {"/docs", true, "docs index", "text/html"},
      {"/settings", true, "settings", "text/html"},
      {"/missing", false, "Not found", ""},
      {"/LICENSE", false, "Not found", ""},  // looked up as LICENSE.html
      {"/app.js", true, "js", "application/javascript"},
      {"/app.JS", true, "JS", "application/octet-stream"},
      {"/a%20b.txt", true, "blank", "text/plain"},
      {"/a+b.txt", true, "blank", "text/plain"},
      {"/%2E%2E/secret.txt", false, "Access denied", ""},
      {"/../secret.txt", false, "Access denied", ""},
      {"/../nothing.txt", false, "Access denied", ""},
      {"/../web2/a.txt", false, "Access denied", ""},
      {"//etc/hosts", false, "Access denied", ""},
      {"/link.txt", false, "Access denied", ""},
      {"/index.html%00.png", false, "Not found", ""},
  };
  for (const auto& c : cases) {
    const StaticFileResult r = resolve_static_file(root_, c.path);
    EXPECT_EQ(r.ok, c.ok) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    if (c.ok) {
      EXPECT_EQ(r.content_type, c.type) << c.path;
    }
  }
}

TEST_F(StaticFiles, ReadFailuresAreReportedNotEmpty) {
  std::string bytes;
  std::string error;
  EXPECT_FALSE(read_file(base_ / "web/docs", bytes, error));
  EXPECT_EQ(error, "Is a directory");
  EXPECT_FALSE(read_file(base_ / "none", bytes, error));
  EXPECT_EQ(error, "No such file or directory");
}

TEST_F(StaticFiles, EntriesAreClassifiedByWhereTheyLead) {
  fs::create_directories(base_ / "dir/sub");
  web_test::write_file("dir/a.json", "a");
  fs::create_symlink(base_ / "dir/a.json", base_ / "dir/in.json");
  fs::create_symlink(base_ / "secret.txt", base_ / "dir/out.json");
  fs::create_symlink(base_ / "gone.json", base_ / "dir/dangling-out.json");
  fs::create_symlink(base_ / "dir/gone.json", base_ / "dir/dangling-in.json");
  const fs::path dir = canonical_or_self(base_ / "dir");
  const struct {
    const char* name;
    EntryKind kind;
  } cases[] = {
      {"a.json", EntryKind::Regular},
      {"in.json", EntryKind::Regular},
      {"out.json", EntryKind::Outside},
      {"dangling-out.json", EntryKind::Outside},
      {"dangling-in.json", EntryKind::Missing},
      {"sub", EntryKind::Other},
      {"none", EntryKind::Missing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_entry(dir, base_ / "dir" / c.name), c.kind) << c.name;
  }
}
