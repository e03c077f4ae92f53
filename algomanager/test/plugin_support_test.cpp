// The plugins' shared helpers: configuration readers by path and the debug line writer.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "algomanager/AlgoPluginSupport.hpp"

namespace {

SwJsonDocument parse(const std::string& text) {
  SwJsonDocument doc;
  SwString error;
  EXPECT_TRUE(doc.loadFromJson(text, error)) << error;
  return doc;
}

SwJsonValue value(const std::string& json) {
  SwJsonValue out;
  EXPECT_TRUE(swcfg::getValue(parse("{\"v\": " + json + "}"), "v", out));
  return out;
}

}  // namespace

TEST(SwcfgPath, SplitsOnBothSlashesTrimsAndDropsEmptyPieces) {
  EXPECT_EQ(swcfg::splitPath(" a / b\\c//"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(swcfg::splitPath("").empty());
  EXPECT_TRUE(swcfg::splitPath("//").empty());
  EXPECT_EQ(swcfg::toLower("MiXeD 1"), "mixed 1");
  EXPECT_EQ(swcfg::trim("\t x y \n"), "x y");
}

TEST(SwcfgPath, LookupFollowsObjectsOnly) {
  SwJsonValue out;
  EXPECT_TRUE(swcfg::getValue(parse(R"({"a": {"b": 1}})"), "a/b", out));
  EXPECT_EQ(out.intValue(), 1);
  EXPECT_FALSE(swcfg::getValue(parse(R"({"a": [{"b": 1}]})"), "a/b", out));
  ASSERT_TRUE(swcfg::getValue(parse(R"({"a": {"b": {"c": 2}}})"), "a/b", out));
  ASSERT_TRUE(out.isObject());
  EXPECT_EQ(out.toObject()["c"].intValue(), 2);
  EXPECT_FALSE(swcfg::getValue(parse(R"({"a": 1})"), "", out));
  EXPECT_FALSE(swcfg::getValue(parse(R"({"a": 1})"), "//", out));
  EXPECT_FALSE(swcfg::getValue(parse(R"({"a": 1})"), "A", out)) << "names are case-sensitive";
  EXPECT_FALSE(swcfg::getValue(parse("[1]"), "a", out)) << "root must be an object";
}

TEST(SwcfgPath, TheCopyNeverAliasesTheDocument) {
  SwJsonDocument doc = parse(R"({"a": {"b": {"c": 2}}})");
  SwJsonValue out;
  ASSERT_TRUE(swcfg::getValue(doc, "a/b", out));
  out.objectRef()["c"] = SwJsonValue(9);
  SwJsonValue again;
  ASSERT_TRUE(swcfg::getValue(doc, "a/b/c", again));
  EXPECT_EQ(again.intValue(), 2);
}

TEST(SwcfgConversion, IntegersTruncateParseClampAndSaturate) {
  const struct {
    const char* json;
    int min, max;
    bool accepted;
    int expected;
  } cases[] = {
      {"2.9", -100, 100, true, 2},
      {"-2.9", -100, 100, true, -2},
      {"\"12abc\"", -100, 100, true, 12},
      {"\"abc\"", -100, 100, false, 0},
      {"1000", 1, 100, true, 100},
      {"true", -100, 100, true, 1},
      {"\" 7\"", -100, 100, true, 7},
      {"null", -100, 100, false, 0},
      {"{}", -100, 100, false, 0},
      {"[]", -100, 100, false, 0},
      // Integers beyond 32 bits saturate, then the clamp applies.
      {"4294967296", INT_MIN, INT_MAX, true, INT_MAX},
      {"-4294967296", INT_MIN, INT_MAX, true, INT_MIN},
      {"4294967296", 0, 50, true, 50},
      {"1e12", INT_MIN, INT_MAX, true, INT_MAX},
      {"\"99999999999\"", INT_MIN, INT_MAX, false, 0},
  };
  for (const auto& c : cases) {
    int out = -7;
    EXPECT_EQ(swcfg::assignIntValue(value(c.json), out, c.min, c.max), c.accepted) << c.json;
    EXPECT_EQ(out, c.accepted ? c.expected : -7) << c.json;
  }
}

TEST(SwcfgConversion, DoublesBoolsAndStrings) {
  double d = -1.0;
  EXPECT_TRUE(swcfg::assignDoubleValue(value("\"0.25 \""), d, -10, 10));
  EXPECT_DOUBLE_EQ(d, 0.25);
  EXPECT_TRUE(swcfg::assignDoubleValue(value("true"), d, -10, 10));
  EXPECT_DOUBLE_EQ(d, 1.0);
  EXPECT_TRUE(swcfg::assignDoubleValue(value("50"), d, -10, 10));
  EXPECT_DOUBLE_EQ(d, 10.0);
  d = 3.0;
  EXPECT_FALSE(swcfg::assignDoubleValue(value("null"), d, -10, 10));
  EXPECT_FALSE(swcfg::assignDoubleValue(value("\"abc\""), d, -10, 10));
  EXPECT_FALSE(swcfg::assignDoubleValue(value("\"1e999\""), d, -10, 10)) << "out of range";
  EXPECT_FALSE(swcfg::assignDoubleValue(value("\"nan\""), d, -10, 10)) << "NaN passes no clamp";
  EXPECT_DOUBLE_EQ(d, 3.0);

  const struct {
    const char* json;
    bool accepted, expected;
  } bools[] = {{"\"On\"", true, true},    {"\"off\"", true, false}, {"\"yes\"", true, true},
               {"\" yes\"", true, false}, {"0.0", true, false},     {"-3", true, true},
               {"{}", false, false},      {"null", false, false}};
  for (const auto& c : bools) {
    bool out = !c.expected;
    EXPECT_EQ(swcfg::assignBoolValue(value(c.json), out), c.accepted) << c.json;
    if (c.accepted) {
      EXPECT_EQ(out, c.expected) << c.json;
    }
  }

  std::string s = "keep";
  EXPECT_TRUE(swcfg::assignStringValue(value("3.0"), s));
  EXPECT_EQ(s, "3.000000");
  EXPECT_TRUE(swcfg::assignStringValue(value("-15"), s));
  EXPECT_EQ(s, "-15");
  EXPECT_TRUE(swcfg::assignStringValue(value("false"), s));
  EXPECT_EQ(s, "false");
  EXPECT_FALSE(swcfg::assignStringValue(value("[1]"), s));
  EXPECT_EQ(s, "false");
}

TEST(SwcfgDocument, ReadersLeaveTheTargetAloneOnAnyFailure) {
  const SwJsonDocument doc =
      parse(R"({"tracking": {"lock": 0.8, "frames": "12", "name": 5, "on": "yes"}, "list": [1]})");
  float f = 0.5f;
  EXPECT_TRUE(swcfg::assignDouble(doc, "tracking/lock", f, 0.0, 0.7));
  EXPECT_FLOAT_EQ(f, 0.7f);
  EXPECT_FALSE(swcfg::assignDouble(doc, "tracking/missing", f, 0.0, 1.0));
  EXPECT_FLOAT_EQ(f, 0.7f);
  int n = 3;
  EXPECT_TRUE(swcfg::assignInt(doc, "tracking/frames", n, 0, 100));
  EXPECT_EQ(n, 12);
  EXPECT_FALSE(swcfg::assignInt(doc, "list", n, 0, 100));
  EXPECT_FALSE(swcfg::assignInt(doc, nullptr, n, 0, 100)) << "null path is the empty path";
  EXPECT_EQ(n, 12);
  std::string name;
  EXPECT_TRUE(swcfg::assignString(doc, "tracking\\name", name));
  EXPECT_EQ(name, "5");
  bool on = false;
  EXPECT_TRUE(swcfg::assignBool(doc, " tracking / on ", on));
  EXPECT_TRUE(on);
}

// The array branch of the JSON reader that the configuration documents go through.
TEST(SwJsonReaderArrays, TrailingCommaEmptyAndMalformedArrays) {
  SwJsonDocument doc;
  const struct {
    const char* text;
    const char* error;  // nullptr: accepted
    size_t elements;
  } cases[] = {{"[1, 2,]", nullptr, 2},
               {"[]", nullptr, 0},
               {"[1 2]", "Expected ',' or ']' in array", 0},
               {"[1,", "Unterminated JSON array", 0},
               {"[", "Unterminated JSON array", 0}};
  for (const auto& c : cases) {
    size_t index = 0;
    SwString error;
    const SwJsonValue v = doc.parseArray(c.text, index, SwString(), error);
    if (c.error == nullptr) {
      EXPECT_TRUE(error.empty()) << c.text << ": " << error;
      ASSERT_TRUE(v.isArray()) << c.text;
      EXPECT_EQ(v.toArray().size(), c.elements) << c.text;
      EXPECT_EQ(index, std::string(c.text).size()) << c.text;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
      EXPECT_TRUE(v.isNull()) << c.text;
    }
  }
}

TEST(AlgoPluginDebugLog, WritesOneTaggedLineAndNothingForAnEmptyMessage) {
  testing::internal::CaptureStdout();
  algoPluginDebugLog("TarvelinAlgo", "score=%.2f id=%d", 0.5, 7);
  algoPluginDebugLog("TarvelinAlgo", "%s", "");
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[AlgoPlugin INFO] [TarvelinAlgo] score=0.50 id=7\n");
}

TEST(AlgoPluginDebugLog, LongMessagesAreFormattedAgainWithTheirArguments) {
  for (const size_t length : {size_t{767}, size_t{768}, size_t{5000}}) {
    const std::string body(length - 10, 'x');  // message of exactly `length` bytes
    testing::internal::CaptureStdout();
    // The arguments must survive the second formatting of a message of 768 bytes or more.
    algoPluginDebugLog("T", "%s|%d|%s", body.c_str(), 12345, "end");
    std::fflush(stdout);
    const std::string expected = "[AlgoPlugin INFO] [T] " + body + "|12345|end\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected) << length;
  }
}
