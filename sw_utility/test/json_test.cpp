/*
 * Reads JSON texts through SwJsonDocument and checks the outcome as a value tree, as rewritten
 * text or as an exact error message, then checks the value, object and writer types directly. Most
 * cases pass through the helpers at the top: one demands a failed read and returns its message,
 * one demands a successful read and returns the root, one writes a value back to text. Several
 * reader cases also compare written text, so a change of spacing, key order or number form in the
 * writer shows up there too. Each test builds its own documents and values, so the tests can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <limits>

#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonString.h"
#include "SwJsonValue.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A text that is accepted by mistake is recorded as a failure, but the function still returns, so
// the caller's comparison of the message fails as well.
std::string errorOf(const std::string& text) {
    SwJsonDocument doc;
    SwString error;
    EXPECT_FALSE(doc.loadFromJson(text, error)) << text;
    // Trailing characters are noticed only after a whole value has been read, so that one error
    // may leave a root behind. After other errors the root has to be null.
    EXPECT_TRUE(doc.root().isNull() || error == "Unexpected characters at the end of JSON.");
    return error;
}

// The root is returned by value because the document it belongs to ends with this function.
SwJsonValue parsed(const std::string& text) {
    SwJsonDocument doc;
    SwString error;
    EXPECT_TRUE(doc.loadFromJson(text, error)) << text << ": " << error;
    return doc.root();
}

// `depth` is the level the value is taken to sit at and matters only with `indented`. Without
// indentation the writer puts a space after a colon but none after a comma.
std::string compact(const SwJsonValue& v, int depth = 0, bool indented = false) {
    SwString out;
    SwJsonDocument().generateJson(v, out, indented, depth, SwString());
    return out;
}

}  // namespace

TEST(SwJsonReader, ErrorTextsCarryMessageIndexAndContext) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The index counts bytes from 0 and names the place where reading stopped, after skipped
    // blanks: in "[1 2]" it is 3, the digit 2. A number that is complete but out of range is
    // reported at its first character instead. Each text fits the context window whole; the
    // longest, 20 characters reported at index 0, only just does.
    const Case cases[] = {
        {"", "Unexpected end of JSON input (index 0) near \"\""},
        {"   ", "Unexpected end of JSON input (index 3) near \"   \""},
        {"[1 2]", "Expected ',' or ']' in array (index 3) near \"[1 2]\""},
        {"[,1]", "Invalid JSON token (index 1) near \"[,1]\""},
        {"01", "Leading zeros are not allowed in JSON numbers (index 1) near \"01\""},
        {"-", "Expected digit in number literal (index 1) near \"-\""},
        {"1.", "Expected digit after decimal point (index 2) near \"1.\""},
        {"1e", "Expected digit in exponent (index 2) near \"1e\""},
        {"9223372036854775808", "Invalid integer number (index 0) near \"9223372036854775808\""},
        {"-9223372036854775809", "Invalid integer number (index 0) near \"-9223372036854775809\""},
        {"1e400", "Invalid floating-point number (index 0) near \"1e400\""},
        {"1e-400", "Invalid floating-point number (index 0) near \"1e-400\""},
        {"tru", "Invalid boolean literal (index 3) near \"tru\""},
        {"nul", "Invalid literal, expected 'null' (index 3) near \"nul\""},
        {"True", "Invalid JSON token (index 0) near \"True\""},
        {"[true1]", "Expected ',' or ']' in array (index 5) near \"[true1]\""},
        {"{\"a\" 1}", "Expected ':' after object key (index 5) near \"{\"a\" 1}\""},
        {"{\"a\"", "Expected ':' after object key (index 4) near \"{\"a\"\""},
        {"{1:2}", "Expected string key in object (index 1) near \"{1:2}\""},
        {"{\"a\":1 \"b\":2}", "Expected ',' or '}' in object (index 7) near \"{\"a\":1 \"b\":2}\""},
        {"{\"a\":1", "Unterminated JSON object (index 6) near \"{\"a\":1\""},
        {"[1,", "Unterminated JSON array (index 3) near \"[1,\""},
        {"\"abc", "Unterminated string literal (index 4) near \"\"abc\""},
        {"\"a\tb\"", "Unescaped control character in string (index 2) near \"\"a\tb\"\""},
        {"\"a\\", "Invalid escape sequence in string (index 3) near \"\"a\\\""},
        {"\"\\q\"", "Invalid escape character in string (index 2) near \"\"\\q\"\""},
        {"\"\\u12", "Incomplete Unicode escape sequence (index 3) near \"\"\\u12\""},
        {"\"\\u12g4\"", "Invalid hex digit in Unicode escape (index 5) near \"\"\\u12g4\"\""},
        {"\"\\uDE00\"",
         "Unexpected low surrogate without leading high surrogate (index 7) near \"\"\\uDE00\"\""},
        {"\"\\uD83Dx\"",
         "Missing low surrogate after high surrogate (index 7) near \"\"\\uD83Dx\"\""},
        {"\"\\uD83D\\u0041\"",
         "Invalid low surrogate in Unicode escape (index 13) near \"\"\\uD83D\\u0041\"\""},
        {"12abc", "Unexpected characters at the end of JSON."},
        {"{} {}", "Unexpected characters at the end of JSON."},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.text;
}

TEST(SwJsonReader, ContextIsTwentyBytesEachSide) {
    std::string text(100, ' ');
    // The letters repeat only after 26 places, so a window that is off by one byte gives a
    // different text.
    for (int i = 0; i < 100; ++i) text[i] = static_cast<char>('A' + i % 26);
    const SwString t(text);
    SwJsonDocument doc;
    // One index in the middle and one near each end: 50 gives bytes 30 to 69, 5 is cut to 0 to 24,
    // and 95 to 75 to 99.
    for (std::size_t index : {50u, 5u, 95u}) {
        SwString error;
        doc.reportError(error, t, index, "m");
        // The index is unsigned, so 5 - 20 would wrap to a huge number without this test.
        const std::size_t from = index < 20 ? 0 : index - 20;
        const std::size_t to = std::min<std::size_t>(100, index + 20);
        EXPECT_EQ(error, "m (index " + std::to_string(index) + ") near \"" +
                             text.substr(from, to - from) + "\"");
        doc.reportError(error, t, 0, "second");  // the first report stays
        EXPECT_EQ(error.find("second"), std::string::npos);
    }
}

TEST(SwJsonReader, MembersInAnyOrderAndRepeatedKeys) {
    // Out of order, repeated (the last one kept, also when the first held a container or was
    // spelled with an escape), nested: the result is the same as members set one by one.
    const SwJsonValue v = parsed(
        "{\"z\":1,\"b\":{\"y\":[1,{\"k\":2}],\"a\":3},\"a\":2,\"z\":[\"x\"],"
        "\"m\":{\"q\":1},\"\\u006d\":\"last\",\"a\\\"q\":true,\"b\":{\"c\":null,\"a\":4}}");
    SwJsonObject b;
    b["c"] = SwJsonValue();
    b["a"] = SwJsonValue(4);
    SwJsonObject expected;
    expected["z"] = SwJsonValue(SwJsonArray{SwJsonValue("x")});
    expected["b"] = SwJsonValue(b);
    expected["a"] = SwJsonValue(2);
    expected["m"] = SwJsonValue("last");
    expected["a\"q"] = SwJsonValue(true);
    EXPECT_EQ(v, SwJsonValue(expected)) << compact(v);
    // Equality alone would not show the order of the keys; the text does, with "a" ahead of the
    // longer key that starts with it.
    EXPECT_EQ(
        compact(v),
        "{\"a\": 2,\"a\\\"q\": true,\"b\": {\"a\": 4,\"c\": null},\"m\": \"last\",\"z\": [\"x\"]}");
}

TEST(SwJsonReader, ValuesAndSettledDepartures) {
    // One comma before the closing bracket or brace is accepted and adds no element. A comma with
    // no value before it, as in "[,1]", is still an error.
    EXPECT_EQ(parsed("[1,]").toArray().size(), 1u);
    EXPECT_EQ(parsed("{\"a\":1,}").toObject().size(), 1u);
    EXPECT_TRUE(parsed("{}").isObject());
    EXPECT_TRUE(parsed("[]").isArray());
    EXPECT_EQ(parsed("{\"a\":1,\"a\":2}").toObject()["a"].intValue(), 2);
    EXPECT_EQ(parsed("0").type(), SwJsonValue::Integer);
    // Without a decimal point the number is an integer, which has no negative zero. "-0.0" is read
    // as a double and keeps its sign, which needs signbit to see because -0.0 == 0.0 holds.
    EXPECT_EQ(parsed("-0").intValue(), 0);
    const SwJsonValue negZero = parsed("-0.0");
    EXPECT_EQ(negZero.type(), SwJsonValue::Double);
    EXPECT_TRUE(std::signbit(negZero.doubleValue()));
    EXPECT_DOUBLE_EQ(parsed("1E+2").doubleValue(), 100.0);
    // Both ends of the 64-bit range are read exactly; one step further in either direction is the
    // "Invalid integer number" error.
    EXPECT_EQ(parsed("9223372036854775807").intValue(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parsed("-9223372036854775808").intValue(), std::numeric_limits<std::int64_t>::min());
    // Vertical tab and form feed count as blanks here, besides the four blanks that JSON itself
    // allows.
    EXPECT_EQ(parsed(" \v\f\t\r\n true \n").boolValue(), true);

    SwJsonDocument doc;
    SwString error;
    std::size_t index = 0;
    // parseJson reads a single value and leaves `index` just after it, here 2, without judging
    // what follows. loadFromJson rejects the same text because of the "abc".
    const SwJsonValue v = doc.parseJson(SwString("12abc"), index, SwString(), error);
    EXPECT_EQ(v.intValue(), 12);
    EXPECT_EQ(index, 2u);
    EXPECT_TRUE(error.empty());
}

TEST(SwJsonReader, QuotedTextsThatLookLikeValuesAreRetyped) {
    struct Case {
        const char* text;
        SwJsonValue::Type type;
        // Compared only for Integer and Double cases, so the 1 of the Bool case is never looked
        // at. `str` is null wherever no string is expected.
        double number;
        const char* str;
    };
    // Integers follow the base 8 rule for a leading zero: "010" is 8, and "08" stops before the 8
    // and gives 0. Fractions pass through single precision, which is why "3.14" comes back as
    // 3.140000104904175 while 3.5 and 0.5 are exact. An exponent, a plus sign, a hex prefix or
    // surrounding blanks keep the text a string.
    const Case cases[] = {
        {"\"42\"", SwJsonValue::Integer, 42, nullptr},
        {"\"-7\"", SwJsonValue::Integer, -7, nullptr},
        {"\"3.5\"", SwJsonValue::Double, 3.5, nullptr},
        {"\".5\"", SwJsonValue::Double, 0.5, nullptr},
        {"\"3.14\"", SwJsonValue::Double, 3.140000104904175, nullptr},
        {"\"010\"", SwJsonValue::Integer, 8, nullptr},
        {"\"08\"", SwJsonValue::Integer, 0, nullptr},
        {"\"true\"", SwJsonValue::Bool, 1, nullptr},
        {"\"null\"", SwJsonValue::Null, 0, nullptr},
        {"\"1e5\"", SwJsonValue::String, 0, "1e5"},
        {"\"+1\"", SwJsonValue::String, 0, "+1"},
        {"\"0x10\"", SwJsonValue::String, 0, "0x10"},
        {"\"1.2.3\"", SwJsonValue::String, 0, "1.2.3"},
        {"\" 1 \"", SwJsonValue::String, 0, " 1 "},
        {"\"-\"", SwJsonValue::String, 0, "-"},
        {"\"\"", SwJsonValue::String, 0, ""},
        // Outside what the retyping can hold, the text stays as it was.
        {"\"2147483648\"", SwJsonValue::String, 0, "2147483648"},
        {"\"12345678901234567890\"", SwJsonValue::String, 0, "12345678901234567890"},
        {"\".\"", SwJsonValue::String, 0, "."},
    };
    for (const auto& c : cases) {
        // Retyping must be silent even where a text does not fit a number. The capture is ended
        // before the ASSERT below, which can leave the test early and would otherwise leave stderr
        // captured.
        CaptureStderr();
        const SwJsonValue v = parsed(c.text);
        EXPECT_EQ(GetCapturedStderr(), "") << c.text;
        ASSERT_EQ(v.type(), c.type) << c.text;
        if (c.type == SwJsonValue::Integer || c.type == SwJsonValue::Double) {
            EXPECT_DOUBLE_EQ(v.toDouble(), c.number) << c.text;
        }
        if (c.str) {
            EXPECT_EQ(v.stringValue(), c.str);
        }
    }
}

// The string grammar on its own, for readers that keep the rest of a text as written: from just
// after the opening quote to just after the closing one, appending; its errors are the document
// reader's, with the same index.
TEST(SwJsonString, ReadsOneBodyAndStopsAfterItsQuote) {
    const std::string text = "x\"a\\u00e9\\\"\" tail";
    // Position 2 is the "a", the first byte after the opening quote at 1. The escaped quote inside
    // the body must not end it, and " tail" is left unread.
    std::size_t pos = 2;
    std::string out = "kept:";
    ASSERT_TRUE(SwJsonString::readBody(text, pos, out));
    EXPECT_EQ(out, "kept:a\xC3\xA9\"");
    EXPECT_EQ(text.substr(pos), " tail");

    const std::string lone = "\"\\uD83D.\"";
    pos = 1;
    SwJsonString::ReadError why;
    EXPECT_FALSE(SwJsonString::readBody(lone, pos, out, &why));
    EXPECT_STREQ(why.message, "Missing low surrogate after high surrogate");
    // The index counts from the start of the text, not from `pos`: the escape fills 1 to 6, so the
    // byte that should begin the second half is at 7.
    EXPECT_EQ(why.index, 7u);
}

TEST(SwJsonReader, EscapesAndRawBytes) {
    // These three cover characters of two, three and four bytes in UTF-8. The last one joins two
    // escapes: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    EXPECT_EQ(parsed("\"\\u00e9\"").stringValue(), "\xC3\xA9");
    EXPECT_EQ(parsed("\"\\u20AC\"").stringValue(), "\xE2\x82\xAC");
    EXPECT_EQ(parsed("\"\\uD83D\\uDE00\"").stringValue(), "\xF0\x9F\x98\x80");
    // The length is given because a plain literal would end at the zero byte and compare as just
    // "a".
    EXPECT_EQ(parsed("\"a\\u0000b\"").stringValue(), std::string("a\0b", 3));
    EXPECT_EQ(parsed("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"").stringValue(), "\"\\/\b\f\n\r\t");
    // No UTF-8 validation: invalid sequences pass through byte for byte.
    EXPECT_EQ(parsed("\"\xC3\x28\xFF\"").stringValue(), "\xC3\x28\xFF");
}

TEST(SwJsonReader, UnicodeEscapeDigits) {
    const SwJsonDocument doc;
    const struct {
        const char* text;
        std::size_t start;
        unsigned value;
        std::size_t indexAfter;
        const char* errorStart;  // "" when none
    } cases[] = {
        {"00e9", 0, 0xE9, 4, ""},
        {"00E9", 0, 0xE9, 4, ""},
        {"\\u0000x", 2, 0, 6, ""},
        {"12g4", 0, 0, 0, "Invalid hex digit in Unicode escape (index 2)"},
        {"00e", 0, 0, 0, "Incomplete Unicode escape sequence (index 0)"},
        {"\\u00e", 2, 0, 2, "Incomplete Unicode escape sequence (index 2)"},
    };
    // `index` enters at the first hex digit. Success moves it past four digits, from 2 to 6 in the
    // second-prefix case; an error leaves it where it was, even when the message names a later
    // digit, as "12g4" does with index 2.
    for (const auto& c : cases) {
        SwString error;
        std::size_t index = c.start;
        EXPECT_EQ(doc.parseUnicodeEscapeSequence(SwString(c.text), index, error), c.value)
            << c.text;
        EXPECT_EQ(index, c.indexAfter) << c.text;
        // rfind from position 0 is a prefix test. An empty prefix matches whatever the error
        // holds, so cases without an error need the separate check below.
        EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << c.text << ": " << error;
        if (*c.errorStart == '\0') {
            EXPECT_TRUE(error.empty()) << c.text;
        }
    }

    // The first error of a parse stays.
    SwString error;
    std::size_t index = 0;
    doc.parseUnicodeEscapeSequence(SwString("12g4"), index, error);
    index = 0;
    // On its own this text would report an incomplete escape, as there are fewer than four digits.
    doc.parseUnicodeEscapeSequence(SwString("0"), index, error);
    EXPECT_EQ(error.rfind("Invalid hex digit in Unicode escape (index 2)", 0), 0u) << error;
}

TEST(SwJsonReader, HostileInputIsRejectedWithoutCrashing) {
    // Index 512 is the 513th bracket, the first one too deep. The check has to come while
    // descending, so that 100000 levels never turn into as many nested calls.
    const std::string deep(100000, '[');
    EXPECT_EQ(errorOf(deep).rfind("Maximum JSON nesting depth exceeded (index 512)", 0), 0u);
    std::string deepObject;
    for (int i = 0; i < 100000; ++i) deepObject += "{\"a\":";
    // The index is left out of this comparison, because each object level takes five bytes and the
    // position is no longer the depth.
    EXPECT_EQ(errorOf(deepObject).rfind("Maximum JSON nesting depth exceeded", 0), 0u);
    // Exactly at the limit is fine.
    std::string ok(SwJsonDocument::kMaxDepth, '[');
    ok += std::string(SwJsonDocument::kMaxDepth, ']');
    EXPECT_TRUE(parsed(ok).isArray());

    // The outer brace closes only with the last character, so every shorter piece, the empty one
    // included, is incomplete and must fail with a message.
    const std::string good = "{\"a\": [1, 2.5, \"x\", {\"b\": null}], \"c\": true}";
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        SwJsonDocument doc;
        SwString error;
        EXPECT_FALSE(doc.loadFromJson(good.substr(0, cut), error)) << cut;
        EXPECT_FALSE(error.empty());
    }
    // A literal of 407 characters whose value is far beyond a double: it must end in an error, not
    // in infinity.
    EXPECT_EQ(
        errorOf("1" + std::string(400, '0') + ".5e999").rfind("Invalid floating-point number", 0),
        0u);
}

TEST(SwJsonObjectLookups, ConstLookupNeverInserts) {
    SwJsonObject obj;
    obj["present"] = SwJsonValue();
    const SwJsonObject& c = obj;
    const SwJsonValue& missing = c["absent"];
    EXPECT_TRUE(missing.isNull());
    // Every missing key yields the same shared null value, and a null key pointer counts as
    // missing. A member that is present but null has an address of its own, so the two can be told
    // apart.
    EXPECT_EQ(&missing, &c[std::string("other")]);
    EXPECT_EQ(&missing, &c[static_cast<const char*>(nullptr)]);
    EXPECT_NE(&c["present"], &missing);
    // Still one member after all the const lookups; the non-const operator[] is the one that adds
    // keys.
    EXPECT_EQ(obj.size(), 1u);
    EXPECT_EQ(c.value("absent", SwJsonValue(5)).intValue(), 5);
    EXPECT_TRUE(c.contains("present"));
    EXPECT_FALSE(c.contains(nullptr));

    SwJsonArray arr;
    EXPECT_THROW(arr.at(0), std::out_of_range);
}

TEST(SwJsonValueModel, CopiesAreDeepAndMovesEmptyTheSource) {
    SwJsonObject inner;
    inner["list"] = SwJsonValue(SwJsonArray{SwJsonValue(1)});
    const SwJsonValue source(inner);
    SwJsonValue copy(source);
    copy.objectRef()["list"].arrayRef().append(SwJsonValue(2));
    EXPECT_EQ(source.toObject()["list"].toArray().size(), 1u);
    EXPECT_EQ(copy.toObject()["list"].toArray().size(), 2u);

    SwJsonValue self(SwJsonArray{SwJsonValue("a")});
    const SwJsonValue& alias = self;
    // Source and target are the same object, so clearing the target before copying would lose the
    // element.
    self = alias;
    EXPECT_EQ(self.toArray().size(), 1u);

    SwJsonValue moved(source);
    SwJsonValue target;
    target = std::move(moved);
    EXPECT_TRUE(moved.isNull());
    EXPECT_FALSE(moved.objectPtr());
    EXPECT_TRUE(target.isObject());

    // Assigning a value from one of its own members.
    SwJsonValue nest(inner);
    // The source lives inside the object being replaced, so it has to be taken out before the old
    // members are freed.
    nest = nest.toObject()["list"];
    EXPECT_TRUE(nest.isArray());

    const std::map<std::string, SwJsonValue> members{{"k", SwJsonValue(1)}};
    EXPECT_EQ(SwJsonValue(members).toObject().size(), 1u);
    EXPECT_EQ(
        SwJsonValue(std::vector<SwJsonValue>{SwJsonValue(1), SwJsonValue(2)}).toArray().size(), 2u);

    EXPECT_EQ(SwJsonValue(0.1).toString(), "0.100000");
    EXPECT_EQ(SwJsonValue(-5).toString(), "-5");
    // toString is not the writer: an array gives the fixed text "{}", and a string comes back
    // without quotes or escapes.
    EXPECT_EQ(SwJsonValue(SwJsonArray{SwJsonValue(1)}).toString(), "{}");
    EXPECT_EQ(SwJsonValue("a\"\n").toString(), "a\"\n");
    // With 2 decimals 2.346 becomes 2.35; with 0 the value comes back unrounded, so -2.5 stays.
    EXPECT_DOUBLE_EQ(SwJsonValue(2.346).toDouble(2), 2.35);
    EXPECT_DOUBLE_EQ(SwJsonValue(-2.5).toDouble(0), -2.5);
    EXPECT_EQ(SwJsonValue::escapeString("\t\f\x7f\x1b a/b"), "\\t\\f\x7f\\u001B a/b");

    CaptureStderr();
    // Asking for the object of an array root gives an empty object and one line on stderr.
    EXPECT_TRUE(SwJsonDocument(SwJsonArray{}).object().empty());
    EXPECT_EQ(GetCapturedStderr(), "Root is not a JSON object.\n");
}

// Values keep only their own payload: the raw readers of another type must still give the
// empty answers callers test against, never the bytes of the payload that is there.
TEST(SwJsonValueModel, RawReadersOfAnotherTypeGiveEmptyAnswers) {
    const SwJsonValue values[] = {SwJsonValue(),
                                  SwJsonValue(true),
                                  SwJsonValue(-7),
                                  SwJsonValue(2.5),
                                  SwJsonValue("a text longer than sixteen bytes"),
                                  SwJsonValue(SwJsonObject{{"k", SwJsonValue(1)}}),
                                  SwJsonValue(SwJsonArray{SwJsonValue(1)})};
    for (const SwJsonValue& v : values) {
        SCOPED_TRACE(v.type());
        // Each reader is skipped only for its own type; for the other values it has to give the
        // empty answer. The two pointer checks further down need no guard, since they must agree
        // with the type in both directions.
        if (!v.isBool()) {
            EXPECT_FALSE(v.boolValue());
        }
        if (!v.isInteger()) {
            EXPECT_EQ(v.intValue(), 0);
        }
        if (!v.isDouble()) {
            EXPECT_EQ(v.doubleValue(), 0.0);
        }
        if (!v.isString()) {
            EXPECT_TRUE(v.stringValue().empty());
        }
        EXPECT_EQ(static_cast<bool>(v.objectPtr()), v.isObject());
        EXPECT_EQ(static_cast<bool>(v.arrayPtr()), v.isArray());
        // A copy and a move keep type and payload; the moved-from value is Null.
        SwJsonValue copy(v);
        EXPECT_EQ(copy, v);
        SwJsonValue moved(std::move(copy));
        EXPECT_EQ(moved, v);
        EXPECT_TRUE(copy.isNull());
        EXPECT_FALSE(copy.objectPtr() || copy.arrayPtr() || !copy.stringValue().empty());
    }
}

TEST(SwJsonWriter, KeyOrderIndentationAndNumberForms) {
    SwJsonObject obj;
    obj["b"] = SwJsonValue(2);
    obj["a"] = SwJsonValue("x");
    EXPECT_EQ(compact(obj), "{\"a\": \"x\",\"b\": 2}");
    EXPECT_EQ(compact(obj, 0, true), "{\n  \"a\": \"x\",\n  \"b\": 2\n}");
    // At depth 1 the members get four spaces and the closing brace two. The opening brace gets
    // none, because it follows text already on its line.
    EXPECT_EQ(compact(obj, 1, true), "{\n    \"a\": \"x\",\n    \"b\": 2\n  }");

    SwJsonObject order;
    order["ab"] = SwJsonValue(1);
    order["B"] = SwJsonValue(2);
    order["a"] = SwJsonValue(3);
    // Keys are ordered by byte, not alphabetically: "B" (0x42) comes before "a" (0x61), and "a"
    // before "ab", which it begins.
    EXPECT_EQ(compact(order), "{\"B\": 2,\"a\": 3,\"ab\": 1}");

    const SwJsonValue nested(SwJsonArray{SwJsonValue(1),
                                         SwJsonValue(SwJsonArray{SwJsonValue(2), SwJsonValue(3)}),
                                         SwJsonValue(SwJsonObject{})});
    EXPECT_EQ(compact(nested), "[1,[2,3],{}]");
    EXPECT_EQ(compact(nested, 0, true), "[\n  1,\n  [\n    2,\n    3\n  ],\n  {}\n]");

    struct Case {
        double value;
        const char* text;
    };
    // A double without a fraction is written as a 64-bit integer, so 3.0 loses its point, -0.0 its
    // sign, and values beyond the range, infinity included, stop at its ends. Any fraction brings
    // six decimals, even when they all come out as zero.
    const Case cases[] = {
        {3.0, "3"},
        {-0.0, "0"},
        {0.1, "0.100000"},
        {2.5, "2.500000"},
        {1e20, "9223372036854775807"},
        {-1e20, "-9223372036854775808"},
        {std::numeric_limits<double>::infinity(), "9223372036854775807"},
        {0.0000001, "0.000000"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(compact(SwJsonValue(c.value)), c.text) << c.value;
    EXPECT_EQ(compact(SwJsonValue(std::numeric_limits<std::int64_t>::min())),
              "-9223372036854775808");
    EXPECT_EQ(compact(SwJsonValue("\n\"\x01\xC3\xA9")), "\"\\n\\\"\\u0001\xC3\xA9\"");
    EXPECT_EQ(compact(SwJsonValue()), "null");
}

TEST(SwJsonWriter, FractionalDoublesMatchPrintfExactly) {
    // The fixed seed repeats the same values on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937_64 rng(1234);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 12);
    // Values at or close to half of the sixth decimal, where rounding in the wrong direction would
    // show, and 999999.9999995, where it can carry through every digit.
    std::vector<double> values = {0.5e-6,         1.5e-6,         2.5e-6,         0.0000005,
                                  999999.9999995, -0.0000001,     123456.0000005, 0.1234565,
                                  1e-7,           -999999.5000004};
    for (int i = 0; i < 200000; ++i)
        values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
    for (double v : values) {
        double whole = 0;
        // Whole numbers are written without decimals and would not match "%f".
        if (std::modf(v, &whole) == 0.0) continue;
        // Enough for any double: the largest has 309 digits before the point, and sign, point and
        // six decimals bring that to 317.
        char expected[400];
        std::snprintf(expected, sizeof expected, "%f", v);
        ASSERT_EQ(compact(SwJsonValue(v)), expected) << v;
    }
}

TEST(SwJsonWriter, DocumentEqualityAndRoundTrip) {
    SwJsonObject x, y;
    x["b"] = SwJsonValue(1);
    x["a"] = SwJsonValue(2);
    y["a"] = SwJsonValue(2);
    y["b"] = SwJsonValue(1);
    // The order in which members were set does not matter.
    EXPECT_TRUE(SwJsonDocument(x) == SwJsonDocument(y));
    EXPECT_TRUE(SwJsonDocument(SwJsonValue(7)) == SwJsonDocument(SwJsonValue(7.0)));
    // Different doubles, but both are written as 0.100000.
    EXPECT_TRUE(SwJsonDocument(SwJsonValue(0.1)) == SwJsonDocument(SwJsonValue(0.1000001)));
    EXPECT_FALSE(SwJsonDocument(SwJsonValue(1)) == SwJsonDocument(SwJsonValue("1x")));

    // The text is already in the writer's own form, with sorted keys, two spaces per level and six
    // decimals; only then can reading and writing give back the same bytes.
    const std::string text =
        "{\n  \"array\": [\n    1,\n    -2.500000,\n    \"s\\\\t\",\n    null,\n    true\n  ],\n"
        "  \"empty\": {},\n  \"name\": \"caf\xC3\xA9\"\n}";
    SwJsonDocument doc;
    SwString error;
    ASSERT_TRUE(doc.loadFromJson(text, error)) << error;
    EXPECT_EQ(doc.toJson(true), text);
}

// Every module that writes JSON by hand escapes its texts here: whatever bytes a text holds, the
// quoted result is one valid JSON string (no raw control byte left) that reads back to the text.
TEST(SwJsonWriter, EscapedTextsStayValidJsonForEveryControlByte) {
    std::string all;
    for (int c = 0; c < 0x20; ++c) {
        SCOPED_TRACE(c);
        // The letters around the byte keep the text from looking like a number or literal, which
        // the reader would retype.
        const std::string one = std::string("a") + static_cast<char>(c) + "b";
        const std::string escaped = SwJsonValue::escapeString(one);
        for (const char e : escaped) EXPECT_GE(static_cast<unsigned char>(e), 0x20u) << escaped;
        EXPECT_EQ(parsed("\"" + escaped + "\"").stringValue(), one);
        all += static_cast<char>(c);
    }
    all += "\"\\/\x7F\xC3\xA9";
    std::string appended = "[\"";
    // Pointer and length are passed because `all` begins with a zero byte. The result is added
    // after the opening bracket and quote already in `appended`.
    SwJsonValue::appendEscaped(appended, all.data(), all.size());
    appended += "\"]";
    EXPECT_EQ(parsed(appended).toArray()[0].stringValue(), all);
    EXPECT_EQ(SwJsonValue::escapeString("\b\t\n\f\r\x01\x1F\"\\"),
              "\\b\\t\\n\\f\\r\\u0001\\u001F\\\"\\\\");
}
