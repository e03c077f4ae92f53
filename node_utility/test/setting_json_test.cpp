// Conversions between setting types and JSON values, as read from configuration text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SettingJson.hpp"
#include "SwJsonArray.h"
#include "SwJsonDocument.h"

using namespace node_utility::detail;

namespace {

// Parses one JSON value the way a layer file holds it: {"v": <text>}.
SwJsonValue json(const std::string& text) {
  SwString error;
  SwJsonDocument doc;
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(doc.loadFromJson(SwString("{\"v\": " + text + "}"), error)) << text << ": " << error;
  return doc.root().toObject()["v"];
}

// The ASSERT leaves only this helper, so the calling test goes on with its next case.
template <typename T>
void expectConverts(const std::string& text, const T& expected) {
  T out{};
  ASSERT_TRUE(settingFromJson(json(text), out)) << text;
  EXPECT_EQ(out, expected) << text;
}

// The sentinel must differ from what a wrong conversion would store: a bool refused from null
// starts as true, so that a stored false would show.
template <typename T>
void expectRefused(const std::string& text, const T& sentinel) {
  T out = sentinel;
  EXPECT_FALSE(settingFromJson(json(text), out)) << text;
  EXPECT_EQ(out, sentinel) << "refused conversion must leave the value untouched: " << text;
}

}  // namespace

// Text is read up to the first character that is no digit, so "12abc" gives 12, while "abc" has no
// number and is refused. Fractions are cut toward zero. Both limits of int are accepted, and
// 2147483648, one above, is refused and not brought back to the limit.
TEST(SettingJson, IntFollowsIntegerRuleAndRefusesOutOfRange) {
  const struct {
    const char* text;
    int expected;
  } ok[] = {
      {"\"8080\"", 8080},
      {"\" 80\"", 80},
      {"\"12abc\"", 12},
      {"3.99", 3},
      {"-3.99", -3},
      {"true", 1},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"4.0", 4},
  };
  for (const auto& c : ok) expectConverts<int>(c.text, c.expected);
  // Wrapping 2^32 to 0 or 1e10 to its low bits would silently store another number.
  for (const char* bad : {"\"abc\"", "null", "{}", "[1]", "4294967296", "2147483648", "1e10",
                          "10000000000.5", "\"99999999999\""}) {
    expectRefused<int>(bad, 42);
  }
}

TEST(SettingJson, BoolReadsFlagsNumbersAndTrueText) {
  // 4294967296 is 2^32, whose low 32 bits are all zero; true shows that the whole number is
  // tested.
  for (const char* t : {"true", "1", "2.5", "\"TRUE\"", "4294967296"})
    expectConverts<bool>(t, true);
  // "yes" and "on" are converted and give false; they are not refused like null or an array.
  for (const char* f : {"false", "0", "\"yes\"", "\"on\""}) expectConverts<bool>(f, false);
  expectRefused<bool>("null", true);
  expectRefused<bool>("[true]", true);
}

TEST(SettingJson, FloatingAndByteSettings) {
  expectConverts<double>("2.5", 2.5);
  expectConverts<double>("5000000000", 5e9);
  expectConverts<double>("true", 1.0);
  expectConverts<float>("0.25", 0.25f);
  // 1e300 is beyond the range of float and is refused, not stored as infinity.
  expectRefused<float>("1e300", 1.0f);
  expectRefused<double>("null", 1.0);
  // Bytes stop at their limits, -5 at 0 and 300 at 255, where an int setting would refuse a number
  // out of range.
  expectConverts<unsigned char>("-5", 0);
  expectConverts<unsigned char>("300", 255);
  expectConverts<unsigned char>("\"7\"", 7);
}

TEST(SettingJson, StringsFollowTextRule) {
  expectConverts<std::string>("\"007\"", "7");  // the reader already made it the Integer 7
  // A fractional number turns into text with six decimals, so the spelling in the file is not
  // kept.
  expectConverts<std::string>("2.5", "2.500000");
  expectConverts<std::string>("true", "true");
  expectConverts<std::string>("5000000000", "5000000000");  // not the low 32 bits
  expectRefused<std::string>("null", std::string("keep"));
}

TEST(SettingJson, ListsConvertWholeOrNotAtAll) {
  // A single value stands for a list of one.
  expectConverts<StringList>("\"x\"", StringList{"x"});
  expectConverts<StringList>("[1, \"x\"]", StringList{"1", "x"});
  expectConverts<StringList>("[]", StringList{});
  // The "a" before the null must not reach the setting: the old list {"d"} stays as a whole.
  expectRefused<StringList>("[\"a\", null]", StringList{"d"});
  expectConverts<Int64List>("5000000000", Int64List{5000000000LL});
  // Elements follow the integer rule: 2.9 is cut to 2 and the text "3" is read as a number.
  expectConverts<Int64List>("[1, 2.9, \"3\"]", Int64List{1, 2, 3});
  // The largest 64-bit integer would be rounded up to 2^63 on a way through double, so an exact
  // result shows that there is none.
  expectConverts<Int64List>("[9223372036854775807]",
                            Int64List{std::numeric_limits<std::int64_t>::max()});
  // A boolean inside an integer list is refused, although a single int setting reads true as 1.
  expectRefused<Int64List>("[1, true]", Int64List{9});
  expectRefused<Int64List>("[\"99999999999999999999\"]", Int64List{9});
  expectRefused<Int64List>("1e30", Int64List{9});
}

TEST(SettingJson, StringMapKeepsTextAndJsonMembers) {
  // Objects and arrays are plugin configurations written as JSON: kept as their compact text.
  expectConverts<StringMap>("{\"a\": \"x\", \"b\": 2, \"c\": {\"d\": \"e\"}, \"l\": [1]}",
                            StringMap{{"a", "x"}, {"c", "{\"d\": \"e\"}"}, {"l", "[1]"}});
  // The reader turns the text "8080" into an Integer, as it does with "007", so the member is left
  // out like the 2 above. The conversion still succeeds, with an empty map.
  expectConverts<StringMap>("{\"port\": \"8080\"}", StringMap{});
  // A string that merely contains the text of an object is not an object and is refused.
  expectRefused<StringMap>("\"{}\"", StringMap{{"k", "v"}});
}

TEST(SettingJson, StringMapTextForm) {
  // Members are written in key order, a before b, whatever the order in the initializer.
  EXPECT_EQ(
      obj_to_json_string(to_json_value_fallback(StringMap{{"b", "2"}, {"a", "1"}}).toObject()),
      "{\"a\": \"1\",\"b\": \"2\"}");
  EXPECT_EQ(obj_to_json_string(SwJsonObject()), "{}");
  SwJsonObject obj;
  // Marks the object, so that a failed parse that cleared or replaced it would show.
  obj.insert("keep", SwJsonValue(1));
  for (const char* bad : {"[1]", "{\"a\": \"x\"", "{} x", "", "not json"}) {
    EXPECT_FALSE(json_string_to_obj(bad, obj)) << bad;
    EXPECT_TRUE(obj.contains("keep"));
  }
  ASSERT_TRUE(json_string_to_obj("{\"b\": \"y\"}", obj));
  StringMap map;
  ASSERT_TRUE(from_json_value_fallback(SwJsonValue(obj), map));
  EXPECT_EQ(map, (StringMap{{"b", "y"}}));
}

// The managers' plugin configurations: a JSON text is written as JSON a person can read, any other
// text (the base64 older files hold) as a string, and both read back as they were.
TEST(SettingJson, StringMapWritesJsonTextsAsJson) {
  // "Broken" begins like an object but does not parse, so it has to stay a string.
  const StringMap map{{"Tracker", "{\"csrt\": {\"filter_lr\": 0.02}}"},
                      {"Legacy", "eyJhIjoxfQ=="},
                      {"List", "[1, 2]"},
                      {"Broken", "{\"a\": "}};
  const SwJsonValue written = settingToJson(map);
  ASSERT_TRUE(written.isObject());
  const SwJsonObject obj = written.toObject();
  EXPECT_TRUE(obj.at("Tracker").isObject());
  EXPECT_TRUE(obj.at("List").isArray());
  EXPECT_TRUE(obj.at("Legacy").isString());
  EXPECT_TRUE(obj.at("Broken").isString());
  // Goes through text and back, as a save and a later load would, and not just through the JSON
  // value in memory.
  const std::string text = obj_to_json_string(obj);
  EXPECT_NE(text.find("filter_lr"), std::string::npos) << text;
  SwJsonObject reread;
  ASSERT_TRUE(json_string_to_obj(text, reread));
  StringMap back;
  ASSERT_TRUE(settingFromJson(SwJsonValue(reread), back));
  EXPECT_EQ(back.at("Legacy"), "eyJhIjoxfQ==");
  EXPECT_EQ(back.at("Broken"), "{\"a\": ");
  // Compared after parsing, because the spacing of the text may change on the way: the list below
  // goes in as "[1, 2]" and returns as "[1,2]".
  SwJsonObject tracker;
  ASSERT_TRUE(json_string_to_obj(back.at("Tracker"), tracker));
  EXPECT_DOUBLE_EQ(tracker.at("csrt").toObject().at("filter_lr").toDouble(), 0.02);
  EXPECT_EQ(back.at("List"), "[1,2]");
}

TEST(SettingJson, Int64ListStaysExactInJson) {
  // (1LL << 53) + 1 is 9007199254740993, the first positive integer a double cannot hold; together
  // with the smallest 64-bit value it would expose a detour through double.
  const Int64List list{1, 3000000000LL, (1LL << 53) + 1, std::numeric_limits<std::int64_t>::min()};
  const SwJsonValue v = to_json_value(list);
  ASSERT_TRUE(v.isArray());
  for (const SwJsonValue& e : v.toArray()) EXPECT_TRUE(e.isInteger());
  Int64List back;
  ASSERT_TRUE(settingFromJson(v, back));
  EXPECT_EQ(back, list);
}
