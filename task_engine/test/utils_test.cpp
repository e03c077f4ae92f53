// Conversions between device values, rule-file JSON and script values.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include <unistd.h>

#include "task_engine/log_throttle.hpp"
#include "task_engine/utils.hpp"
#include "test_support.hpp"

namespace {

using namespace task_engine::utils;
using namespace task_engine_test;
using task_engine::js::JsValue;

// Strings must be numeric to their end: "12 " is refused for its trailing space, while a leading
// space is accepted. 0x1A is read as hexadecimal, 1 * 16 + 10 = 26. Byte arrays and unset values
// have no number.
TEST(ParamConversions, PvToDoubleReadsWholeNumbersOnly) {
    const struct {
        ParameterValue value;
        std::optional<double> expected;
    } cases[] = {
        {pvString("12"), 12.0},
        {pvString("0x1A"), 26.0},
        {pvString("12 "), std::nullopt},
        {pvString(" 12"), 12.0},
        {pvString(""), std::nullopt},
        {pvString("abc"), std::nullopt},
        {pvBool(true), 1.0},
        {pvInt(-4), -4.0},
        {pvDouble(2.5), 2.5},
        {pvBytes(), std::nullopt},
        {ParameterValue(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.value));
        // A marker that no case expects as a result: on failure the output must still hold -99, so
        // callers can preset a default.
        double out = -99.0;
        EXPECT_EQ(param::pvToDouble(c.value, out), c.expected.has_value());
        EXPECT_EQ(out, c.expected.value_or(-99.0));
    }
}

TEST(ParamConversions, PvToJsValueKeepsScalarsAndZeroesTheRest) {
    EXPECT_EQ(param::pvToJsValue(pvBool(true)).type, JsValue::Type::Bool);
    EXPECT_EQ(param::pvToJsValue(pvInt(5)).number_value, 5.0);
    EXPECT_EQ(param::pvToJsValue(pvDouble(1.5)).number_value, 1.5);
    EXPECT_EQ(param::pvToJsValue(pvString("x")).string_value, "x");
    // A type with no script counterpart becomes the number 0 rather than an error, so a script
    // cannot tell it from a real zero.
    const JsValue bytes = param::pvToJsValue(pvBytes());
    EXPECT_EQ(bytes.type, JsValue::Type::Number);
    EXPECT_EQ(bytes.number_value, 0.0);
}

// A string of decimal digits is decimal, so "10" is 10 and "256" is out of range rather than
// 0x256. Other strings are read as hexadecimal: "1F" is 31, " 8a " is 8 * 16 + 10 = 138, and "12Z"
// stops at the Z with 0x12 = 18. Doubles lose their fraction before the range check, so 255.9 fits
// and -0.5 becomes 0. Booleans are refused.
TEST(ParamConversions, PvToUint8ReadsDecimalAndHexadecimal) {
    const struct {
        ParameterValue value;
        std::optional<int> expected;
    } cases[] = {
        {pvString("0x1F"), 31},
        {pvString("1F"), 31},
        {pvString("0a"), 10},
        {pvString("10"), 10},
        {pvString("12Z"), 18},
        {pvString(" 8a "), 138},
        {pvString("256"), std::nullopt},
        {pvString("-1"), std::nullopt},
        {pvString(""), std::nullopt},
        {pvString("0x"), std::nullopt},
        {pvInt(255), 255},
        {pvInt(256), std::nullopt},
        {pvInt(-1), std::nullopt},
        {pvDouble(255.9), 255},
        {pvDouble(-0.5), 0},
        {pvDouble(256.0), std::nullopt},
        {pvBool(true), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.value));
        const auto got = param::pvToUint8(c.value);
        // Stops the test when one side has a value and the other has none, so that both can be
        // dereferenced below.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

TEST(TypeResolution, CreatesValuesByTypeName) {
    using type_resolution::createParameterValueFromBool;
    using type_resolution::createParameterValueFromNumber;
    // Type names are matched without regard to case or surrounding spaces, and the fraction is cut
    // towards zero: 3.9 gives 3 and -3.9 gives -3.
    EXPECT_EQ(show(createParameterValueFromNumber(3.9, " int ")), "int:3");
    EXPECT_EQ(show(createParameterValueFromNumber(-3.9, "INTEGER")), "int:-3");
    EXPECT_EQ(show(createParameterValueFromNumber(3.9, "double")), "double:3.9");
    EXPECT_EQ(show(createParameterValueFromNumber(3.9, "")), "double:3.9");
    // Text made from a number has six decimals, the form std::to_string gives, and not the short
    // form that show uses for doubles.
    EXPECT_EQ(show(createParameterValueFromNumber(3.9, "string")), "string:3.900000");
    EXPECT_EQ(show(createParameterValueFromNumber(0.0, "Boolean")), "bool:false");
    EXPECT_EQ(show(createParameterValueFromBool(true, "bool")), "bool:true");
    EXPECT_EQ(show(createParameterValueFromBool(true, "string")), "string:true");
    EXPECT_EQ(show(createParameterValueFromBool(true, "int")), "int:1");
    EXPECT_EQ(show(createParameterValueFromBool(false, "double")), "double:0");
}

// A whole number becomes an integer even when written 5.0, and is cut to 32 bits: 4294967297 is
// 2^32 + 1 and gives 1, while 2147483648 is 2^31 and wraps to the lowest value. 1e300 gives 0.
// Null, objects and arrays become double 0.
TEST(TypeResolution, JsonValuesBecomeParameterValues) {
    const struct {
        const char* json;
        const char* expected;
    } cases[] = {
        {"5.0", "int:5"},          {"5.5", "double:5.5"},
        {"4294967297.0", "int:1"}, {"4294967297", "int:1"},
        {"-1", "int:-1"},          {"null", "double:0"},
        {"true", "bool:true"},     {"\"text\"", "string:text"},
        {"{}", "double:0"},        {"[1]", "double:0"},
        {"1e300", "int:0"},        {"2147483648", "int:-2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // parseObject returns an object, so the value under test is wrapped in a key and read back
        // from it.
        const SwJsonObject root = parseObject(std::string("{\"v\": ") + c.json + "}");
        EXPECT_EQ(show(type_resolution::jsonValueToParamValue(root["v"])), c.expected);
    }
}

// The whole text must be one reference. Spaces after the colon and at the end are dropped, but a
// leading space, a capital P, an operator after the name or a name starting with a digit makes it
// no reference.
TEST(TypeResolution, RecognisesParameterReferences) {
    const struct {
        const char* text;
        const char* name;
    } cases[] = {
        {"param:gain", "gain"},    {"param: gain", "gain"},  {"param:_g1\t", "_g1"},
        {"param:gain*2", nullptr}, {"param::gain", nullptr}, {" param:gain", nullptr},
        {"param:", nullptr},       {"param:1x", nullptr},    {"Param:gain", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Shows that the output is written only on a match: a failed call must leave this text in
        // place.
        std::string name = "untouched";
        EXPECT_EQ(type_resolution::extractParamReference(SwJsonValue(c.text), name),
                  c.name != nullptr);
        EXPECT_EQ(name, c.name != nullptr ? c.name : "untouched");
    }
    std::string name;
    EXPECT_FALSE(type_resolution::extractParamReference(SwJsonValue(5), name));
    // The search returns one entry per occurrence, in text order and with repeats, so a caller
    // that needs distinct names has to remove duplicates.
    EXPECT_EQ(type_resolution::findParamReferences("param:a + param:b * param:a"),
              (std::vector<std::string>{"a", "b", "a"}));
    // The prefix must not be the tail of a longer word, and a second colon rules out a name.
    EXPECT_TRUE(type_resolution::findParamReferences("xparam:y + param::z").empty());
}

TEST(FileAndText, ReadsFilesAndTrims) {
    // The process id keeps test processes running at the same time from sharing the file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("te_read_" + std::to_string(::getpid()) + ".json");
    // The explicit length keeps the zero byte: three bytes of byte order mark, two braces and the
    // zero make 6, and the x is left out. The unnamed stream closes at the end of the statement,
    // so the file is complete before it is read.
    std::ofstream(path, std::ios::binary) << std::string("\xEF\xBB\xBF{}\0x", 6);
    const auto content = file::readFileUtf8(path.string());
    ASSERT_TRUE(content);
    // The content comes back byte for byte: the byte order mark is not stripped and the zero byte
    // does not end the text.
    EXPECT_EQ(*content, std::string("\xEF\xBB\xBF{}\0x", 6));
    std::filesystem::remove(path);
    EXPECT_FALSE(file::readFileUtf8(path.string()));

    EXPECT_EQ(string::trim(" \t\r\nab c\n"), "ab c");
    EXPECT_EQ(string::trim(" \t "), "");
}

// A call at its budget is no fault; slow calls in a run give one line per interval, which tells
// how many were held back and the slowest.
TEST(SlowCallLog, AtTheLimitIsQuietAndRunsAreSummed) {
    using namespace std::chrono;
    task_engine::SlowCallLog log(seconds(10));
    // Time is passed in with each call, so the ten-second interval is tested without waiting.
    const auto t0 = steady_clock::time_point{} + hours(1);
    const milliseconds limit(3);
    EXPECT_FALSE(log.note("/t", 4, milliseconds(3), limit, t0)) << "at the limit";
    EXPECT_FALSE(log.note("/t", 4, microseconds(2999), limit, t0));
    const auto first = log.note("/t", 4, microseconds(3400), limit, t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "onRxArray callback slow: topic=/t items=4 elapsed=3.40 ms (limit=3 ms)");
    // These two fall within 10 s of the first report, so they are held back but remembered.
    EXPECT_FALSE(log.note("/t", 4, milliseconds(9), limit, t0 + seconds(1)));
    EXPECT_FALSE(log.note("/t", 4, milliseconds(5), limit, t0 + seconds(9)));
    // Exactly 10 s after the last report a line is due again. The interval is shared by all
    // topics: the held calls were on /t but are told on the line for /u. The count of 2 leaves out
    // the call being reported, and the slowest is the 9 ms one.
    const auto next = log.note("/u", 1, milliseconds(4), limit, t0 + seconds(10));
    ASSERT_TRUE(next);
    EXPECT_EQ(
        *next,
        "onRxArray callback slow: topic=/u items=1 elapsed=4.00 ms (limit=3 ms); 2 more since "
        "the last report, the slowest 9.00 ms");
}

}  // namespace
