/*
 * Pins down edge cases of the string and container classes by comparing results with literal
 * values. Tables of cases drive splitting and numeric parsing, with the input text as the failure
 * message. Failing conversions also write to stderr, so they run between CaptureStderr and
 * GetCapturedStderr and the exact message is compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SwByteArray.h"
#include "SwFlagSet.h"
#include "SwList.h"
#include "SwMap.h"
#include "SwString.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(SwString, TrimMidLeftSplitArg) {
    EXPECT_EQ(SwString("\t a b\r\n").trimmed(), "a b");
    EXPECT_EQ(SwString(" \f").trimmed(), "\f");  // form feed is not white space here
    EXPECT_EQ(SwString("  ").trimmed(), "");

    const SwString s("abcdef");
    // A negative start gives an empty string, but a negative length means up to the end.
    EXPECT_EQ(s.mid(-1, 3), "");
    EXPECT_EQ(s.mid(2, -1), "cdef");
    EXPECT_EQ(s.mid(4, 10), "ef");
    EXPECT_EQ(s.mid(6, 1), "");
    EXPECT_EQ(SwString("hello").left(-3), "");
    EXPECT_EQ(SwString("hello").left(100), "hello");

    struct Case {
        const char* text;
        std::vector<SwString> pieces;
    };
    // A single empty piece at the end is dropped: "a::" gives "a" and "", and ":" gives one empty
    // piece, not two.
    const Case cases[] = {
        {"", {}},          {"abc", {"abc"}}, {"a:b:c", {"a", "b", "c"}}, {"a::b", {"a", "", "b"}},
        {":a", {"", "a"}}, {"a:", {"a"}},    {"a::", {"a", ""}},         {":", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(SwString(c.text).split(':'), c.pieces) << c.text;

    EXPECT_EQ(SwString("100%").arg("x"), "100%");
    EXPECT_EQ(SwString("%a%3b").arg("x"), "%axb");
    // The first placeholder in the text is filled, not the lowest-numbered one; a number is one
    // digit, so "%10" keeps its 0.
    EXPECT_EQ(SwString("%2 and %1").arg("x"), "x and %1");
    EXPECT_EQ(SwString("%10").arg("x"), "x0");
    EXPECT_EQ(SwString("ABC-\xC3\x89").toLower(), "abc-\xC3\x89");
}

TEST(SwString, ToIntAcceptsCNotationsAndReportsFailures) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    // Parsing stops at the first foreign character, so octal "08" gives 0, yet a bad binary digit
    // as in "0b102" fails the whole conversion.
    const Case cases[] = {
        {" 42 ", true, 42},
        {"+7", true, 7},
        {"-0b101", true, -5},
        {"0B11", true, 3},
        {"0b", false, 0},
        {"0b102", false, 0},
        {"0x1F", true, 31},
        {"1_000", true, 1000},
        {"12abc", true, 12},
        {"010", true, 8},
        {"08", true, 0},
        {"0x", true, 0},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"-2147483648", true, std::numeric_limits<int>::min()},
        {"-", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected flag, so a toInt that never writes it fails the
        // check.
        bool ok = !c.ok;
        CaptureStderr();
        EXPECT_EQ(SwString(c.text).toInt(&ok), c.value) << c.text;
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(err,
                  c.ok ? "" : std::string("Invalid int conversion in SwString: ") + c.text + "\n");
    }
}

TEST(SwString, ParseNumericDoubleAndToFloat) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Unlike toInt, a malformed binary text such as "0b12" succeeds here with 0.
    const Case cases[] = {
        {"3.5", true, 3.5}, {"1e3", true, 1000},   {"1_000.5", true, 1000.5}, {"42", true, 42},
        {"0x10", true, 16}, {"-0b11", true, -3},   {"0b12", true, 0},         {"0b", true, 0},
        {"inf", true, inf}, {"1.5xyz", true, 1.5}, {"abc", false, 0},         {"+", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // The marker value shows that a failed parse leaves the output untouched.
        double out = -123;
        EXPECT_EQ(SwString(c.text).parseNumericDouble(out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : -123) << c.text;
    }
    bool ok = true;
    CaptureStderr();
    EXPECT_EQ(SwString("abc").toFloat(&ok), 0.0f);
    EXPECT_EQ(GetCapturedStderr(), "Invalid float conversion in SwString: abc\n");
    EXPECT_FALSE(ok);
    // 1e39 exceeds the largest float, about 3.4e38; overflow gives infinity and still counts as
    // success.
    EXPECT_TRUE(std::isinf(SwString("1e39").toFloat(&ok)));
    EXPECT_TRUE(ok);
}

TEST(SwString, NumberFactoriesAndBase64) {
    EXPECT_EQ(SwString::number(-42), "-42");
    EXPECT_EQ(SwString::number(3.14159, 2), "3.14");
    // Trailing zeros after the point are cut, while a negative precision gives six decimals uncut.
    EXPECT_EQ(SwString::number(2.5, 3), "2.5");
    EXPECT_EQ(SwString::number(100.0, 0), "100");
    EXPECT_EQ(SwString::number(2.0, 4), "2");
    EXPECT_EQ(SwString::number(2.0, -1), "2.000000");
    EXPECT_EQ(SwString("aGVsbG8=").deBase64(), "hello");
    EXPECT_EQ(SwString("aGVs bG8=").deBase64(), "hel");  // stops at the first foreign byte
    EXPECT_EQ(SwString("hello").toBase64(), "aGVsbG8=");
}

TEST(SwContainers, ListMapByteArrayFlagSet) {
    SwList<int> list{1, 2, 3};
    EXPECT_THROW(list.removeAt(3), std::out_of_range);
    try {
        list.removeAt(99);
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Index out of range");
    }
    // Neither failed removal may have changed the list.
    EXPECT_EQ(list, (SwList<int>{1, 2, 3}));
    list.removeAt(0);
    EXPECT_EQ(list, (SwList<int>{2, 3}));

    SwMap<unsigned char, SwString> map;
    map.insert(2, "b");
    map.insert(1, "a");
    // Inserting under an existing key replaces its value, so keys() lists 2 once, in ascending
    // order.
    map.insert(2, "B");
    EXPECT_EQ(map.value(2, "none"), "B");
    EXPECT_EQ(map.value(9, "none"), "none");
    EXPECT_EQ(map.keys(), (std::vector<unsigned char>{1, 2}));

    EXPECT_TRUE(SwByteArray(nullptr, 0).isNull());
    EXPECT_THROW(SwByteArray(nullptr, 3), std::invalid_argument);
    const char raw[] = {'\x00', '\xAB', '\x7f'};
    const SwByteArray bytes(raw, 3);
    EXPECT_EQ(bytes.toHex().toStdString(), "00ab7f");
    // Three bytes make six hex digits, so index 6 is the terminator.
    EXPECT_EQ(bytes.toHex().constData()[6], '\0');
    EXPECT_FALSE(SwByteArray("", 0).isNull());
    EXPECT_TRUE(SwByteArray().toHex().isNull());

    SwFlagSet<WindowFlag> flags(WindowFrameless);
    flags.setFlag(WindowStaysOnTop);
    EXPECT_TRUE(flags.testFlag(WindowStaysOnTop));
    // setFlag adds to the flag given at construction instead of replacing it.
    EXPECT_EQ(flags.toInt(), 3u);
}
