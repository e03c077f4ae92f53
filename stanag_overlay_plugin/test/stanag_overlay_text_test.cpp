// Configuration parsing, conditions and template formatting of the KLV overlay, by tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <ctime>
#include <string>
#include <vector>

#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwString.h"
#include "stanag_overlay_condition.hpp"
#include "stanag_overlay_config.hpp"
#include "stanag_overlay_format.hpp"
#include "node_utility/StoredPluginConfig.hpp"

using namespace stanag_overlay;

namespace {

// Reports bad JSON as a test failure but still returns, so a broken table row marks its own test
// and does not stop the run.
SwJsonObject obj(const std::string& text) {
  SwJsonDocument d;
  SwString err;
  if (!d.loadFromJson(SwString(text), err) || !d.root().isObject())
    ADD_FAILURE() << "bad JSON " << text;
  return d.root().toObject();
}

// The single block of {"overlay":[<block>]}.
OverlayCfg block(const std::string& blockJson) {
  // The expectation is not fatal, so an empty result falls through to a default block instead of
  // calling front() on an empty vector.
  const auto blocks = OverlayConfigParser().parse("{\"overlay\":[" + blockJson + "]}");
  EXPECT_EQ(blocks.size(), 1u) << blockJson;
  return blocks.empty() ? OverlayCfg{} : blocks.front();
}

// Nanoseconds in a millisecond: all `now` arguments are nanoseconds. The tests start above 0,
// because the formatter takes a stored time of 0 as nothing stored.
constexpr uint64_t kMs = 1000000;

}  // namespace

// ---- configuration ----

TEST(OverlayConfig, DocumentLevel) {
  OverlayConfigParser p;
  EXPECT_TRUE(p.parse("not json").empty());
  EXPECT_TRUE(p.parse("{\"overlay\":[{}]} x").empty());
  EXPECT_TRUE(p.parse("[1]").empty());
  EXPECT_TRUE(p.parse("{\"overlay\":{}}").empty());
  // Trailing white space is accepted, whereas the "x" after the object above makes the whole text
  // unusable.
  EXPECT_EQ(p.parse("{\"overlay\":[{}]}  \n").size(), 1u);
  // read tells no configuration from an empty one, and leaves the blocks alone for the former.
  std::vector<OverlayCfg> kept(2);
  // The vector starts with two blocks, so an accidental clear or a partial result would show in
  // its size. "{}" is in the list because an object without "overlay" is no configuration either.
  for (const char* text : {"not json", "{\"overlay\":[{}]} x", "[1]", "{\"overlay\":{}}", "{}"}) {
    EXPECT_FALSE(p.read(text, kept)) << text;
    EXPECT_EQ(kept.size(), 2u) << text;
  }
  // Succeeds and replaces: the two old blocks are gone.
  EXPECT_TRUE(p.read("{\"overlay\":[]}", kept));
  EXPECT_TRUE(kept.empty());
  // The entry 1 is not an object and is skipped without spoiling its neighbour, so the "Alt" block
  // moves up to index 0. The checks below pin the default of each member that the block leaves
  // out.
  const auto blocks = p.parse(R"({"overlay":[1, {"formatString":"Alt %alt"}]})");
  ASSERT_EQ(blocks.size(), 1u);
  const OverlayCfg& b = blocks[0];
  EXPECT_EQ(b.formatString, "Alt %alt");
  EXPECT_EQ(b.textSize, 16);
  EXPECT_EQ(b.thickness, 1);
  EXPECT_FLOAT_EQ(b.positionX, 0.005f);
  EXPECT_FLOAT_EQ(b.positionY, 0.009f);
  EXPECT_EQ(b.textColor.r, 255);
  EXPECT_FLOAT_EQ(b.bgAlpha, 0.5f);
  EXPECT_EQ(b.decimals, -1);
  EXPECT_TRUE(b.trimTrailingZeros);
  EXPECT_EQ(b.missingPlaceholder, "--");
  EXPECT_FALSE(b.condition.enabled);
  EXPECT_EQ(b.updateEveryNFrames, 1);
}

struct IntCase {
  const char* member;
  // Raw JSON text pasted into the block, so a row needs its own quotes to pass a string: "\"12\""
  // is the string "12", "12" would be the number.
  const char* value;
  int expected;
};
class OverlayConfigInts : public ::testing::TestWithParam<IntCase> {};
TEST_P(OverlayConfigInts, ClampedAndRetyped) {
  const IntCase& c = GetParam();
  const OverlayCfg b = block(std::string("{\"") + c.member + "\":" + c.value + "}");
  const std::string m = c.member;
  // Any name not listed here reads updateEveryNFrames, so a row for another member needs its own
  // branch first.
  const int got = m == "textSize"    ? b.textSize
                  : m == "thickness" ? b.thickness
                  : m == "decimals"  ? b.decimals
                                     : b.updateEveryNFrames;
  EXPECT_EQ(got, c.expected) << m << "=" << c.value;
}
// Values are converted, cut to whole numbers and then clamped to textSize 6..256, thickness 1..16,
// decimals -1..12 and updateEveryNFrames 1..120. Unreadable text does not fall back to the
// default: "big" counts as 0 and is clamped, so textSize becomes 6 and not 16. 40.9 gives 40, true
// gives 1, and huge values such as 1e300 end at the upper limit instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Table, OverlayConfigInts,
    ::testing::Values(IntCase{"textSize", "3", 6}, IntCase{"textSize", "500", 256},
                      IntCase{"textSize", "\"12\"", 12}, IntCase{"textSize", "\"big\"", 6},
                      IntCase{"textSize", "1e300", 256}, IntCase{"textSize", "40.9", 40},
                      IntCase{"thickness", "0", 1}, IntCase{"thickness", "true", 1},
                      IntCase{"thickness", "99", 16}, IntCase{"decimals", "-5", -1},
                      IntCase{"decimals", "20", 12}, IntCase{"decimals", "2.7", 2},
                      IntCase{"decimals", "9999999999999", 12},
                      IntCase{"updateEveryNFrames", "0", 1},
                      IntCase{"updateEveryNFrames", "500", 120},
                      IntCase{"updateEveryNFrames", "\"fast\"", 1},
                      IntCase{"updateEveryNFrames", "7.9", 7}));

struct ColourCase {
  const char* text;
  int r, g, b;
};
class OverlayConfigColours : public ::testing::TestWithParam<ColourCase> {};
TEST_P(OverlayConfigColours, HashSixHexOnly) {
  const ColourCase& c = GetParam();
  // Starts as white, so a row expecting 255, 255, 255 shows that the text was refused and the
  // colour left alone.
  uint8_t r = 255, g = 255, b = 255;
  parseColor(c.text, r, g, b);
  EXPECT_EQ(r, c.r) << c.text;
  EXPECT_EQ(g, c.g) << c.text;
  EXPECT_EQ(b, c.b) << c.text;
}
// The deciding test is a '#' and exactly seven characters. The digits are read as one number up to
// the first that is not hexadecimal: "#12zz56" gives 0x12 = 18, which lands in the lowest byte, so
// the result is 0, 0, 18, and "#zzzzzz" gives black.
INSTANTIATE_TEST_SUITE_P(
    Table, OverlayConfigColours,
    ::testing::Values(ColourCase{"#FF8000", 255, 128, 0}, ColourCase{"#ff8000", 255, 128, 0},
                      ColourCase{"#FFF", 255, 255, 255}, ColourCase{"FF8000", 255, 255, 255},
                      ColourCase{"red", 255, 255, 255}, ColourCase{"#12zz56", 0, 0, 18},
                      ColourCase{"#zzzzzz", 0, 0, 0}, ColourCase{"#FF80001", 255, 255, 255}));

TEST(OverlayConfig, ColoursPositionAlpha) {
  // Numbers outside 0..1 are clamped: 1.7 and 2 become 1, -1 becomes 0.
  OverlayCfg b = block(
      R"({"textColor":"#FF8000","bgColor":"#102030","bgAlpha":1.7,"position":{"x":2,"y":-1}})");
  EXPECT_EQ(b.textColor.g, 128);
  EXPECT_EQ(b.bgColor.r, 0x10);
  EXPECT_EQ(b.bgColor.b, 0x30);
  EXPECT_FLOAT_EQ(b.bgAlpha, 1.0f);
  EXPECT_FLOAT_EQ(b.positionX, 1.0f);
  EXPECT_FLOAT_EQ(b.positionY, 0.0f);
  // true is not taken as a number for bgAlpha, unlike for the integer members, so the default 0.5
  // stays. A position with x alone keeps the default y.
  b = block(R"({"bgAlpha":true,"position":{"x":0.5},"textColor":"red"})");
  EXPECT_FLOAT_EQ(b.bgAlpha, 0.5f);
  EXPECT_FLOAT_EQ(b.positionX, 0.5f);
  EXPECT_FLOAT_EQ(b.positionY, 0.009f);
  EXPECT_EQ(b.textColor.r, 255);
  EXPECT_EQ(b.textColor.b, 255);
}

TEST(OverlayConfig, FormatOverrides) {
  OverlayCfg b = block(
      R"({"formats":{"lat":{"decimals":4},"t":{"date":1,"timestampUnit":"us","timezone":"LOCAL",
      "holdLastMs":700000,"refreshEveryMs":true,"invalidValues":[0,"N/A",true,{},[1]],"missingPlaceholder":"?",
      "dateFormat":12},"bad":3}})");
  // "bad" is a number and not an object, so it yields no format at all, not one with defaults.
  ASSERT_EQ(b.formats.size(), 2u);
  const FormatSpec& lat = b.formats.at("lat");
  EXPECT_EQ(lat.decimals, 4);
  // The default differs by level: a per-key format keeps trailing zeros unless told otherwise,
  // while a block trims them.
  EXPECT_FALSE(lat.trimTrailingZeros);
  EXPECT_EQ(lat.timestampUnit, TimestampUnit::milliseconds);
  EXPECT_FALSE(lat.local);
  EXPECT_EQ(lat.missingPlaceholder, "--");
  EXPECT_FALSE(lat.date);
  const FormatSpec& t = b.formats.at("t");
  EXPECT_TRUE(t.date);
  EXPECT_EQ(t.timestampUnit, TimestampUnit::microseconds);
  EXPECT_FALSE(t.local);  // only the exact text "local"
  // 700000 ms is cut to the maximum of 600000 ms, then converted to nanoseconds.
  EXPECT_EQ(t.holdLastNs, 600000LL * 1000000LL);
  // true is read as 1, so one millisecond.
  EXPECT_EQ(t.refreshEveryNs, 1000000LL);
  // Scalars are kept as their text, which is what the formatter compares with. The object and the
  // array have no such text and are dropped.
  EXPECT_EQ(t.invalidValues, (std::vector<std::string>{"0", "N/A", "true"}));
  EXPECT_EQ(t.missingPlaceholder, "?");
  EXPECT_EQ(t.dateFormat, "12");
}

struct BoundCase {
  const char* json;
  bool hasMin, hasMax;
  // Compared when hasMin is expected; in the other rows it is a filler.
  double minValue;
};
class OverlayConfigBounds : public ::testing::TestWithParam<BoundCase> {};
TEST_P(OverlayConfigBounds, ReadBound) {
  const BoundCase& c = GetParam();
  const OverlayCfg b = block(std::string("{\"formats\":{\"k\":") + c.json + "}}");
  const FormatSpec& s = b.formats.at("k");
  EXPECT_EQ(s.hasMin, c.hasMin) << c.json;
  EXPECT_EQ(s.hasMax, c.hasMax) << c.json;
  if (s.hasMin) {
    EXPECT_DOUBLE_EQ(s.minValue, c.minValue) << c.json;
  }
}
// Equal bounds are dropped together, so a range needs two different values. null and false count
// as 0 and do set a bound, while "abc" sets none. Text is read by its leading number, so "-90 deg"
// gives -90, and "1e999" is dropped because it does not fit a double.
INSTANTIATE_TEST_SUITE_P(
    Table, OverlayConfigBounds,
    ::testing::Values(BoundCase{R"({"minValue":5,"maxValue":5})", false, false, 0},
                      BoundCase{R"({"minValue":null})", true, false, 0},
                      BoundCase{R"({"minValue":"abc"})", false, false, 0},
                      BoundCase{R"({"minValue":"-90 deg","maxValue":90})", true, true, -90},
                      BoundCase{R"({"minValue":"1e999"})", false, false, 0},
                      BoundCase{R"({"minValue":false})", true, false, 0}));

TEST(OverlaySchema, KeysEscapedAndDocumentParses) {
  ConfigSchemaBuilder builder;
  // No keys, then characters with short escapes, then control bytes. The explicit length 5 covers
  // "ctl" and the two control bytes.
  for (const std::vector<std::string>& keys : {std::vector<std::string>{},
                                               {"a\"b", "c\\d", "tab\there"},
                                               {std::string("ctl\x01\x1f", 5), "lf\n"}}) {
    const std::string text = builder.build(keys);
    SwJsonDocument d;
    SwString err;
    ASSERT_TRUE(d.loadFromJson(SwString(text), err)) << err << "\n" << text;
    const SwJsonObject root = d.root().toObject();
    EXPECT_EQ(root.at("title").toString(), "StanagOverlayPlugin configuration");
    const SwJsonValue& def =
        root.at("properties").toObject().at("availableKeys").toObject().at("default");
    ASSERT_TRUE(def.isArray());
    ASSERT_EQ(def.arrayPtr()->size(), keys.size());
    // The keys must come back byte for byte after parsing, which fails if one is escaped wrongly
    // or twice.
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(def.arrayPtr()->at(i).toString(), keys[i]);
  }
  EXPECT_NE(builder.build({}).find("\"default\": []"), std::string::npos);
  EXPECT_NE(builder.build({"a\"b"}).find(R"(["a\"b"])"), std::string::npos);
  EXPECT_NE(builder.build({std::string("x\x01")}).find(R"(["x\u0001"])"), std::string::npos);
}

// ---- conditions ----

struct ConditionCase {
  const char* condition;  // the "condition" member
  const char* payload;    // the merged payload
  bool holds;
};
class OverlayConditions : public ::testing::TestWithParam<ConditionCase> {};
TEST_P(OverlayConditions, Evaluates) {
  const ConditionCase& c = GetParam();
  const OverlayCfg b = block(std::string("{\"condition\":") + c.condition + "}");
  // A fresh runtime, so no timer of another row affects the result.
  OverlayRuntime rt;
  const SwJsonObject root = obj(c.payload);
  // Compared with kShown alone, so a block that was merely kept would count as not holding. The
  // rows set no delays, so a single call decides.
  EXPECT_EQ(OverlayConditionEvaluator().visibility(b, rt, &root, 5 * kMs) == kShown, c.holds)
      << c.condition << " on " << c.payload;
}
// Without a usable key the condition is off. An unknown operator means equality if a value is
// given, otherwise existence, and the "equals" shorthand wins over "operator". Numbers compare by
// value even from text ("5.0" equals 5), but true does not equal 1. A mask alone asks for a common
// bit: 48 & 16 is 16 and holds, 32 & 16 is 0 and does not. With a comparison the masked value is
// compared, and the other side must be a whole number: 3 > "1.5" fails under a mask.
INSTANTIATE_TEST_SUITE_P(
    Table, OverlayConditions,
    ::testing::Values(
        // disabled conditions always show
        ConditionCase{R"({"equals":1})", R"({})", true},
        ConditionCase{R"({"key":""})", R"({})", true}, ConditionCase{R"({"key":5})", R"({})", true},
        // operators and shorthands
        ConditionCase{R"({"key":"k","operator":"GT","value":3})", R"({"k":4})", true},
        ConditionCase{R"({"key":"k","operator":"GT","value":3})", R"({"k":3})", false},
        ConditionCase{R"({"key":"k","operator":">=","value":3})", R"({"k":3})", true},
        ConditionCase{R"({"key":"k","operator":"lte","value":"3"})", R"({"k":2.5})", true},
        ConditionCase{R"({"key":"k","operator":"lt","value":3})", R"({"k":3})", false},
        ConditionCase{R"({"key":"k","operator":"weird","value":3})", R"({"k":3})", true},
        ConditionCase{R"({"key":"k","operator":"weird"})", R"({"k":"x"})", true},
        ConditionCase{R"({"key":"k","operator":"weird"})", R"({"j":1})", false},
        ConditionCase{R"({"key":"k","equals":5,"operator":"lt"})", R"({"k":5})", true},
        ConditionCase{R"({"key":"k","notEquals":5})", R"({"k":6})", true},
        ConditionCase{R"({"key":"k","operator":"ne","value":5})", R"({"k":5})", false},
        // numeric against text equality
        ConditionCase{R"({"key":"k","value":5.0})", R"({"k":5})", true},
        ConditionCase{R"({"key":"k","value":5})", R"({"k":"5.0"})", true},
        ConditionCase{R"({"key":"k","value":"ABC"})", R"({"k":"abc"})", false},
        ConditionCase{R"({"key":"k","value":true})", R"({"k":true})", true},
        ConditionCase{R"({"key":"k","value":1})", R"({"k":true})", false},
        ConditionCase{R"({"key":"k","operator":"exists"})", R"({"k":null})", true},
        ConditionCase{R"({"key":"k","value":null})", R"({"k":null})", true},
        ConditionCase{R"({"key":"k","operator":"gt","value":"abc"})", R"({"k":5})", false},
        ConditionCase{R"({"key":"k","operator":"gt","value":1})", R"({"k":"abc"})", false},
        // bitmasks in several bases
        ConditionCase{R"({"key":"k","bitmask":16})", R"({"k":48})", true},
        ConditionCase{R"({"key":"k","bitmask":"0x10"})", R"({"k":32})", false},
        ConditionCase{R"({"key":"k","bitmask":"020","equals":16})", R"({"k":48})", true},
        ConditionCase{R"({"key":"k","bitmask":16})", R"({"k":-1})", false},
        ConditionCase{R"({"key":"k","bitmask":16})", R"({"k":"1.5e0"})", false},
        ConditionCase{R"({"key":"k","bitmask":4294967295,"equals":4294967295})",
                      R"({"k":"0xFFFFFFFF"})", true},
        ConditionCase{R"({"key":"k","bitmask":255,"operator":"gt","value":"1.5"})", R"({"k":3})",
                      false},
        ConditionCase{R"({"key":"k","bitmask":255,"operator":"lt","value":".5"})", R"({"k":0})",
                      false}));

// Payload strings arrive as strings (the JSON reader would retype "-1" into a number).
TEST(OverlayConditions, PayloadStringMinusOneWrapsUnderAMask) {
  // Read as an unsigned 64-bit number, the text "-1" has all bits set and equals the full mask.
  // The numeric payload -1 in the table above does not hold under its mask.
  const OverlayCfg b = block(
      R"({"condition":{"key":"k","bitmask":"0xFFFFFFFFFFFFFFFF","equals":"0xFFFFFFFFFFFFFFFF"}})");
  SwJsonObject root;
  root.insert("k", SwJsonValue(std::string("-1")));
  OverlayRuntime rt;
  EXPECT_EQ(OverlayConditionEvaluator().visibility(b, rt, &root, kMs), kShown);
  // Replaces the member. This text is a number but not written as a whole one, so it has no bits
  // to mask and the condition fails.
  root.insert("k", SwJsonValue(std::string("1.5e0")));
  EXPECT_EQ(OverlayConditionEvaluator().visibility(b, rt, &root, kMs), kHidden);
}

TEST(OverlayConditionTimers, ShowAfterAndKeepAfter) {
  OverlayConditionEvaluator ev;
  // A key with neither operator nor value tests for existence, so the two payloads below switch
  // the condition on and off.
  const OverlayCfg b = block(R"({"condition":{"key":"k","showAfterMs":500,"keepAfterMs":1000}})");
  const SwJsonObject on = obj(R"({"k":1})");
  const SwJsonObject off = obj(R"({})");
  OverlayRuntime rt;
  // Lost before it was stable: never shown, nothing to keep.
  EXPECT_EQ(ev.visibility(b, rt, &on, 1000 * kMs), kHidden);
  // 499 ms after the start, one short of the delay.
  EXPECT_EQ(ev.visibility(b, rt, &on, 1499 * kMs), kHidden);
  EXPECT_EQ(ev.visibility(b, rt, &off, 1600 * kMs), kHidden);
  // True again from 2000: shows from 2500.
  EXPECT_EQ(ev.visibility(b, rt, &on, 2000 * kMs), kHidden);
  // Again 499 ms, counted from 2000: the interruption at 1600 restarted the delay. Counted from
  // 1000 the block would already show.
  EXPECT_EQ(ev.visibility(b, rt, &on, 2499 * kMs), kHidden);
  EXPECT_EQ(ev.visibility(b, rt, &on, 2500 * kMs), kShown);
  EXPECT_EQ(ev.visibility(b, rt, &on, 2600 * kMs), kShown);
  // Lost: kept up to and including 1000 ms after the last shown frame.
  EXPECT_EQ(ev.visibility(b, rt, nullptr, 3000 * kMs), kKept);
  // The keep time runs from the last shown frame at 2600 and not from the first loss at 3000, so
  // 3600 is the last moment at which the block is kept.
  EXPECT_EQ(ev.visibility(b, rt, &off, 3600 * kMs), kKept);
  EXPECT_EQ(ev.visibility(b, rt, &off, 3601 * kMs), kHidden);
  // Back: the show delay counts again.
  EXPECT_EQ(ev.visibility(b, rt, &on, 4000 * kMs), kHidden);
  // Exactly 500 ms after the return at 4000: the delay is inclusive too.
  EXPECT_EQ(ev.visibility(b, rt, &on, 4500 * kMs), kShown);
}

// ---- formatting ----

struct TemplateCase {
  // The members of the block; the template itself is passed separately, so the block's own
  // formatString plays no part.
  const char* blockJson;
  const char* tmpl;
  const char* payload;
  const char* expected;
};
class OverlayTemplates : public ::testing::TestWithParam<TemplateCase> {};
TEST_P(OverlayTemplates, Expands) {
  const TemplateCase& c = GetParam();
  const OverlayCfg b = block(c.blockJson);
  OverlayRuntime rt;
  const SwJsonObject root = obj(c.payload);
  // The payload's own member names serve as the available keys. They matter for the empty
  // template, which lists one "key: value" line for each.
  std::vector<std::string> keys;
  for (const auto& m : root) keys.push_back(m.first);
  EXPECT_EQ(OverlayTextFormatter().expandTemplate(c.tmpl, &root, b, rt, kMs, keys), c.expected)
      << c.tmpl << " on " << c.payload;
}
// A bare name runs up to a terminator, so "%a%b" is one key, while "%{}" asks for the empty key.
// Without decimals 123.456 shows six digits; with 1 it rounds to 123.5. Numeric text is formatted
// like a number ("12.6" with 0 decimals gives 13), and trimming leaves 120 alone because it has no
// point. Limits are inclusive, so 90 passes a maximum of 90, and a text value fails any limit.
// 1700000000 seconds is 22:13:20 UTC on 14 November 2023, given in three units.
INSTANTIATE_TEST_SUITE_P(
    Table, OverlayTemplates,
    ::testing::Values(
        // syntax
        TemplateCase{"{}", "%{Sensor Name}!", R"({"Sensor Name":"EO"})", "EO!"},
        TemplateCase{"{}", "x %{abc def", R"({"abc":1})", "x %{abc def"},
        TemplateCase{"{}", "100%", R"({})", "100%"},
        TemplateCase{"{}", "%% and % x", R"({})", "% and % x"},
        TemplateCase{"{}", "%lat,%lon", R"({"lat":1,"lon":2})", "1,2"},
        TemplateCase{"{}", "(%a.b)", R"({"a.b":"v"})", "(v)"},
        TemplateCase{"{}", "%a%b", R"({"a%b":"v"})", "v"},
        TemplateCase{"{}", "%{}", R"({"":"e"})", "e"},
        TemplateCase{"{}", "%k:%k/%k;%k]", R"({"k":1})", "1:1/1;1]"},
        TemplateCase{"{}", "", R"({"a":1,"b":"x"})", "a: 1\nb: x"},
        // numbers
        TemplateCase{"{}", "Alt: %alt m", R"({"alt":123.456})", "Alt: 123.456000 m"},
        TemplateCase{R"({"decimals":1})", "Alt: %alt m", R"({"alt":123.456})", "Alt: 123.5 m"},
        TemplateCase{R"({"decimals":2,"trimTrailingZeros":false})", "%alt", R"({"alt":42})",
                     "42.00"},
        TemplateCase{R"({"decimals":2})", "%a %b", R"({"a":2.5,"b":2})", "2.5 2"},
        TemplateCase{R"({"decimals":0})", "%a %b", R"({"a":120,"b":"12.6"})", "120 13"},
        TemplateCase{R"({"decimals":2})", "%a", R"({"a":"abc"})", "abc"},
        TemplateCase{R"({"formats":{"a":{"decimals":3,"trimTrailingZeros":true}}})", "%a",
                     R"({"a":1.25})", "1.25"},
        // missing and invalid values, limits
        TemplateCase{"{}", "%zz", R"({})", "--"},
        TemplateCase{R"({"missingPlaceholder":"?"})", "%zz", R"({})", "?"},
        TemplateCase{R"({"formats":{"zz":{"missingPlaceholder":"n/a"}}})", "%zz", R"({})", "n/a"},
        TemplateCase{R"({"formats":{"a":{"invalidValues":[0]}}})", "%a %a", R"({"a":0.0})",
                     "-- --"},
        TemplateCase{R"({"formats":{"a":{"invalidValues":[0]}}})", "%a", R"({"a":"0.000"})", "--"},
        TemplateCase{R"({"formats":{"a":{"invalidValues":["N/A"]}}})", "%a", R"({"a":"N/A"})",
                     "--"},
        TemplateCase{R"({"formats":{"a":{"invalidValues":["N/A"]}}})", "%a", R"({"a":5})", "5"},
        TemplateCase{R"({"formats":{"a":{"minValue":-90,"maxValue":90}}})", "%a", R"({"a":91})",
                     "--"},
        TemplateCase{R"({"formats":{"a":{"minValue":-90,"maxValue":90}}})", "%a", R"({"a":"abc"})",
                     "--"},
        TemplateCase{R"({"formats":{"a":{"minValue":-90,"maxValue":90}}})", "%a", R"({"a":90})",
                     "90"},
        // dates
        TemplateCase{R"({"formats":{"t":{"date":true}}})", "%t", R"({"t":1700000000000})",
                     "22:13:20 14-11-2023"},
        TemplateCase{R"({"formats":{"t":{"date":true,"timestampUnit":"s"}}})", "%t",
                     R"({"t":1700000000})", "22:13:20 14-11-2023"},
        TemplateCase{
            R"({"formats":{"t":{"date":true,"timestampUnit":"us","dateFormat":"%Y-%m-%dT%H:%M:%S"}}})",
            "%t", R"({"t":1700000000999999})", "2023-11-14T22:13:20"},
        TemplateCase{R"({"formats":{"t":{"date":true}}})", "%t", R"({"t":"soon"})", "soon"}));

TEST(OverlayFormatDates, LocalUsesProcessTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  // POSIX zone texts count westward, so "UTC-2" lies two hours east of UTC: 22:13:20 on the 14th
  // becomes 00:13:20 on the 15th.
  setenv("TZ", "UTC-2", 1);
  tzset();
  const OverlayCfg b = block(R"({"formats":{"t":{"date":true,"timezone":"local"}}})");
  OverlayRuntime rt;
  const SwJsonObject root = obj(R"({"t":1700000000000})");
  // Formatted while the zone is set and checked after it is restored, so a mismatch cannot leave
  // the process in the wrong zone for later tests.
  const std::string text = OverlayTextFormatter().lookupFormatted(&root, "t", b, rt, kMs);
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An unset TZ and an empty one are different settings, so a variable that was not there is
    // removed and not set to "".
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(text, "00:13:20 15-11-2023");
}

TEST(OverlayFormatTimers, HoldLastAndRefreshEvery) {
  OverlayTextFormatter f;
  const OverlayCfg hold = block(R"({"formats":{"a":{"holdLastMs":2000}}})");
  OverlayRuntime rt;
  const SwJsonObject with = obj(R"({"a":7})");
  const SwJsonObject without = obj(R"({})");
  EXPECT_EQ(f.lookupFormatted(&with, "a", hold, rt, 1000 * kMs), "7");
  EXPECT_EQ(f.lookupFormatted(&without, "a", hold, rt, 2000 * kMs), "7");
  // Exactly 2000 ms after the value was stored, which is still inside the limit; the next line is
  // one nanosecond later. The lookups in between return the held text without renewing its time.
  EXPECT_EQ(f.lookupFormatted(&without, "a", hold, rt, 3000 * kMs), "7");
  EXPECT_EQ(f.lookupFormatted(&without, "a", hold, rt, 3000 * kMs + 1), "--");

  const OverlayCfg refresh = block(R"({"formats":{"a":{"refreshEveryMs":1000,"holdLastMs":500}}})");
  OverlayRuntime rr;
  std::vector<std::string> shown;
  for (int frame = 0; frame < 75; ++frame) {  // 30 frames per second, a new value each frame
    const SwJsonObject v = obj("{\"a\":" + std::to_string(frame) + "}");
    // The leading 1 keeps the first time above 0. Frame 29 falls at 967 ms, 966 after the first,
    // and still shows "0"; frame 30 falls at 1001 ms, exactly 1000 later, and takes "30". The same
    // happens between frames 59 and 60.
    shown.push_back(f.lookupFormatted(&v, "a", refresh, rr, (1 + frame * 1000 / 30) * kMs));
  }
  EXPECT_EQ(shown[0], "0");
  EXPECT_EQ(shown[29], "0");
  EXPECT_EQ(shown[30], "30");
  EXPECT_EQ(shown[59], "30");
  EXPECT_EQ(shown[60], "60");
  // What is held is what was shown.
  EXPECT_EQ(f.lookupFormatted(&without, "a", refresh, rr, (1 + 74 * 1000 / 30 + 100) * kMs), "60");
}

TEST(OverlayFormatNumbers, HugeDecimalCountsStayBounded) {
  // The count is capped at 1100 digits, so the text has 1102 characters with "0." in front.
  // Uncapped it would take about two gigabytes.
  const std::string text = formatNumber(SwJsonValue(0.5), 2000000000, false);
  EXPECT_LE(text.size(), 1200u);
  EXPECT_EQ(text.substr(0, 4), "0.50");
}

// The configuration the deployment stores for the plugin: at the bottom left the time, and below
// it the sensor position only while the payload has one (no "LAT 0.00000" nor "LAT --").
TEST(OverlayDeployment, StoredConfigurationShowsTimeAndThePositionOnlyWhenKnown) {
  std::ifstream in(KLV_OVERLAY_DEPLOY_CONFIG);
  ASSERT_TRUE(in.good()) << KLV_OVERLAY_DEPLOY_CONFIG;
  std::stringstream text;
  text << in.rdbuf();
  const SwJsonObject deployed = obj(text.str());
  // Same extraction as in the running node, so the test checks the text the plugin would really be
  // given.
  const std::string stored = node_utility::storedPluginConfigMember(
      deployed.at("config_registry_json").toObject().at("StanagOverlayPlugin"));
  const auto blocks = OverlayConfigParser().parse(stored);
  ASSERT_EQ(blocks.size(), 2u);
  // Positions are fractions of the picture, so these limits mean the left edge and the lowest
  // tenth.
  for (const auto& block : blocks) {
    EXPECT_LT(block.positionX, 0.1f);
    EXPECT_GT(block.positionY, 0.9f);
  }
  // The time block comes first in the list and also stands higher in the picture.
  EXPECT_LT(blocks[0].positionY, blocks[1].positionY);
  SwJsonObject payload;
  // Inserted as an integer, in microseconds, so the value does not go through the JSON reader.
  payload.insert("UNIX_TIMESTAMP", SwJsonValue(static_cast<long long>(1700000000000000LL)));
  payload.insert("PLATFORM_HEADING_ANGLE", SwJsonValue(12.5));
  const OverlayTextFormatter formatter;
  const OverlayConditionEvaluator evaluator;
  // One runtime for each block, since both the condition and the per-key timers keep their state
  // in it.
  OverlayRuntime rt0, rt1;
  // The available keys can be empty here, because they are used for an empty template only.
  EXPECT_EQ(formatter.expandTemplate(blocks[0].formatString, &payload, blocks[0], rt0, kMs, {}),
            "2023-11-14 22:13:20 UTC");
  // No position fix: the packet has no sensor position, and the position block is hidden.
  EXPECT_EQ(evaluator.visibility(blocks[1], rt1, &payload, kMs), kHidden);
  // Even if the block were expanded without a position, its placeholders are empty, so neither
  // "--" nor a false zero could appear. The spaces are those of the template itself.
  EXPECT_EQ(formatter.expandTemplate(blocks[1].formatString, &payload, blocks[1], rt1, kMs, {}),
            "LAT   LON ");

  payload.insert("SENSOR_LATITUDE", SwJsonValue(48.8584));
  payload.insert("SENSOR_LONGITUDE", SwJsonValue(2.2945));
  EXPECT_EQ(evaluator.visibility(blocks[1], rt1, &payload, 2 * kMs), kShown);
  // Trailing zeros stay, five decimals for each value: 48.8584 becomes 48.85840, so the line keeps
  // its width as the position changes.
  EXPECT_EQ(formatter.expandTemplate(blocks[1].formatString, &payload, blocks[1], rt1, 2 * kMs, {}),
            "LAT 48.85840  LON 2.29450");
  // The plugin must be the last entry of the deployed order, so one added to the deployment has to
  // go before it.
  const SwJsonArray& order = *deployed.at("plugin_orders").arrayPtr();
  EXPECT_EQ(order.at(order.size() - 1).toString(), "StanagOverlayPlugin");
}
