/*
 * Tests SwAny, a value holder that remembers the type of its content. Typed access must match that
 * type and throws otherwise, while the toX readers and convert() translate between types and
 * report failure through a flag, a zero or an empty value. The tests pin exact results, including
 * limits, rounding and diagnostic lines, so a change in any conversion rule shows up here. The
 * registry test adds converters for a type of its own, which leaves the rules of the built-in
 * types as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "SwAny.h"
#include "SwFlagSet.h"
#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Returns the message of a std::runtime_error, or an empty string when f does not throw. Other
// exception types pass through and fail the test.
std::string mismatchOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

const std::string kMismatch = "Type mismatch in SwAny::get";

}  // namespace

// Even types that could hold the value are refused: an int is not readable as long or unsigned
// int.
TEST(SwAnyStorage, TypedAccessNeverConverts) {
    const SwAny empty;
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(mismatchOf([&] { empty.get<int>(); }), kMismatch);

    const SwAny five(5);
    // Type names are the compiler's mangled names: i is int, l long, j unsigned int, and 8SwString
    // is a class name preceded by its length.
    EXPECT_EQ(five.typeName(), "i");
    EXPECT_EQ(five.get<int>(), 5);
    EXPECT_EQ(mismatchOf([&] { five.get<long>(); }), kMismatch);
    EXPECT_EQ(mismatchOf([&] { five.get<unsigned int>(); }), kMismatch);

    SwAny text(SwString("x"));
    EXPECT_EQ(text.typeName(), "8SwString");
    EXPECT_EQ(mismatchOf([&] { text.get<std::string>(); }), kMismatch);
    // Cleared after copying, so the copy has to own its text and not share it with the source.
    const SwAny copy = text;
    text.clear();
    EXPECT_TRUE(text.isEmpty());
    EXPECT_EQ(copy.get<SwString>(), "x");

    SwAny v(3);
    // Assigning through a reference makes this a self-assignment, which must not destroy the
    // payload before copying it.
    const SwAny& alias = v;
    v = alias;
    EXPECT_EQ(v.get<int>(), 3);
    // store replaces the type along with the value, so reading the old type afterwards has to
    // throw.
    v.store(SwString("y"));
    EXPECT_EQ(v.get<SwString>(), "y");
    EXPECT_EQ(mismatchOf([&] { v.get<int>(); }), kMismatch);

    SwAny l(5000000000L);
    // On a non-const value, get returns a reference to the stored object, so the addition changes
    // it in place.
    l.get<long>() += 1;
    EXPECT_EQ(l.get<long>(), 5000000001L);
    EXPECT_EQ(mismatchOf([&] { SwAny(7UL).get<long>(); }), kMismatch);

    EXPECT_EQ(SwAny("literal").typeName(), "8SwString");  // never a pointer, never a bool
    EXPECT_EQ(SwAny::from(1.5f).typeName(), "f");
    SwAny s;
    s.store(std::string("std"));
    // The mangled name of std::string depends on the standard library, so it is compared with
    // typeNameOf and not with a literal.
    EXPECT_EQ(s.typeName(), SwAny::typeNameOf<std::string>());
    EXPECT_EQ(SwAny(SwJsonObject{}).typeName(), "12SwJsonObject");
    EXPECT_EQ(SwAny(SwJsonArray{}).typeName(), "11SwJsonArray");
    // 6SwListIhE is SwList with one template argument, h, which stands for unsigned char.
    EXPECT_EQ(SwAny(SwList<unsigned char>{}).typeName(), "6SwListIhE");
    EXPECT_EQ(SwAny::from(SwFlagSet<DrawTextFormat>()).typeName(), "9SwFlagSetI14DrawTextFormatE");

    SwAny moved(std::move(s));
    EXPECT_EQ(moved.get<std::string>(), "std");
}

TEST(SwAnyReaders, ToIntReportsWhetherItRead) {
    struct Case {
        SwAny value;
        int result;
        bool ok;
    };
    // Integers beyond the int range are clamped and still count as read: 3000000000 gives
    // 2147483647. Bool and double are refused with 0, although toInt64 below accepts both. The
    // lowest int is spelled -2147483647 - 1 because 2147483648 does not fit an int literal.
    const Case cases[] = {
        {SwAny(3000000000L), 2147483647, true},
        {SwAny(-3000000000L), -2147483647 - 1, true},
        {SwAny(5000000000UL), 2147483647, true},
        {SwAny(true), 0, false},
        {SwAny(2.7), 0, false},
        {SwAny(SwString("12")), 12, true},
        {SwAny(SwString("abc")), 0, false},
        {SwAny(), 0, false},
        {SwAny::from<short>(-12), -12, true},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected flag, so a reader that forgets to set it fails
        // the test.
        bool ok = !c.ok;
        // Keeps the diagnostic for abc out of the test log; its text is not checked here.
        CaptureStderr();
        EXPECT_EQ(c.value.toInt(&ok), c.result) << c.value.typeName();
        GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.value.typeName();
    }
}

TEST(SwAnyReaders, BoolDoubleFloatAndText) {
    // Tiny values count as false: the limit for double lies between 1e-17 and 1e-15, and a float
    // of 1e-8 is still below its own.
    EXPECT_FALSE(SwAny(1e-17).toBool());
    EXPECT_TRUE(SwAny(1e-15).toBool());
    EXPECT_FALSE(SwAny::from(1e-8f).toBool());
    // Blanks and letter case are ignored in text, but the accepted words are limited: enabled is
    // false.
    EXPECT_TRUE(SwAny(SwString(" YES ")).toBool());
    EXPECT_FALSE(SwAny(SwString("no")).toBool());
    EXPECT_FALSE(SwAny(SwString("enabled")).toBool());
    EXPECT_FALSE(SwAny().toBool());

    EXPECT_EQ(SwAny().toDouble(), 0.0);
    EXPECT_EQ(SwAny(true).toDouble(), 1.0);
    EXPECT_EQ(SwAny(SwString("1_000.5")).toDouble(), 1000.5);
    // Reading stops at the first character that does not belong to the number, so a unit after it
    // does no harm.
    EXPECT_EQ(SwAny(std::string("2.5kg")).toDouble(), 2.5);
    CaptureStderr();
    EXPECT_EQ(SwAny(SwString("abc")).toDouble(), 0.0);
    EXPECT_EQ(
        GetCapturedStderr(),
        "Invalid double conversion in SwString: abc\nInvalid double conversion in SwString: abc\n");

    EXPECT_EQ(SwAny(2.5).toFloat(), 2.5f);  // numbers convert directly
    EXPECT_EQ(SwAny(7).toFloat(), 7.0f);
    EXPECT_EQ(SwAny(SwString("2.5")).toFloat(), 2.5f);

    // The argument counts significant digits, not decimals: 3.14159265 keeps 3.14159, and 1e20
    // needs an exponent.
    EXPECT_EQ(SwAny(1e20).toString(6), "1e+20");
    EXPECT_EQ(SwAny(3.14159265).toString(6), "3.14159");
    EXPECT_EQ(SwAny::from(0.1f).toString(6), "0.1");
    // A byte vector has no text form and gives an empty string; the equality test below depends on
    // this too.
    EXPECT_EQ(SwAny(std::vector<unsigned char>{1, 2}).toString(), "");
    EXPECT_EQ(SwAny().toString(), "");
    EXPECT_EQ(SwAny(-5).toString(), "-5");
    EXPECT_EQ(SwAny(true).toString(), "true");
}

TEST(SwAnyReaders, SixtyFourBitReaders) {
    struct Case {
        SwAny value;
        std::uint64_t u;
        std::int64_t s;
        bool ok;
    };
    // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. Negative numbers clamp to 0
    // in the unsigned reader, and 2^63 clamps to the largest signed value; both still report
    // success.
    const Case cases[] = {
        {SwAny(SwString("-7")), 0, -7, true},
        {SwAny(2.5), 3, 3, true},
        {SwAny(-2.5), 0, -3, true},
        {SwAny(SwString("0x10")), 16, 16, true},
        {SwAny(9223372036854775808UL), 9223372036854775808UL, 9223372036854775807L, true},
        {SwAny(SwString("abc")), 0, 0, false},
        {SwAny(std::string(" 12 ")), 12, 12, true},
        {SwAny(true), 1, 1, true},
        {SwAny(SwJsonObject{}), 0, 0, false},
    };
    for (const auto& c : cases) {
        // Separate flags, each preset to the wrong answer, show that both readers set theirs.
        bool ok1 = !c.ok, ok2 = !c.ok;
        EXPECT_EQ(c.value.toUInt64(&ok1), c.u) << c.value.toString();
        EXPECT_EQ(c.value.toInt64(&ok2), c.s) << c.value.toString();
        EXPECT_EQ(ok1, c.ok);
        EXPECT_EQ(ok2, c.ok);
    }
}

TEST(SwAnyConversions, BuiltInTextForms) {
    auto text = [](const SwAny& v) { return v.convert("8SwString").get<SwString>(); };
    EXPECT_EQ(text(SwAny(18446744073709551615UL)), "18446744073709551615");
    // Floats get ten significant digits, which makes the inexact 0.1f visible and puts 1e10f, with
    // eleven digits, into exponent form. Doubles get fifteen, so 0.1 stays short and 1e10 is
    // written in full.
    EXPECT_EQ(text(SwAny::from(0.1f)), "0.1000000015");
    EXPECT_EQ(text(SwAny::from(3.0f)), "3");
    EXPECT_EQ(text(SwAny::from(1e10f)), "1e+10");
    EXPECT_EQ(text(SwAny(0.1)), "0.1");
    EXPECT_EQ(text(SwAny(1e10)), "10000000000");
    EXPECT_EQ(text(SwAny(1.0 / 3)), "0.333333333333333");
    EXPECT_EQ(text(SwAny(1e21)), "1e+21");
    EXPECT_EQ(text(SwAny(SwJsonValue(2.0))), "2");
    // A lone JSON number uses the short form, whereas one inside an array carries the six decimals
    // of JSON text, as the next line shows.
    EXPECT_EQ(text(SwAny(SwJsonValue(2.5))), "2.5");
    EXPECT_EQ(text(SwAny(SwJsonArray{SwJsonValue(2.5)})), "[2.500000]");
    // A JSON string keeps its quotation marks because the result is JSON text, not the bare
    // content.
    EXPECT_EQ(text(SwAny(SwJsonValue("hello"))), "\"hello\"");
    EXPECT_EQ(text(SwAny(SwJsonObject{})), "{}");
    EXPECT_EQ(text(SwAny(SwJsonValue())), "null");
    EXPECT_EQ(text(SwAny(std::vector<std::string>{"a", "b"})), "a,b");
    EXPECT_EQ(text(SwAny(SwList<unsigned char>{0x0A, 0xFF})), "0AFF");
    EXPECT_EQ(text(SwAny::from<const char*>(nullptr)), "");

    auto from = [](const char* s, const char* type) { return SwAny(SwString(s)).convert(type); };
    // Hex text is read in pairs of digits regardless of case. An odd last digit is dropped, so ABC
    // gives the single byte AB, and a pair that is not hex gives 0.
    EXPECT_EQ(from("0aFF10", "6SwListIhE").get<SwList<unsigned char>>(),
              (SwList<unsigned char>{0x0A, 0xFF, 0x10}));
    EXPECT_EQ(from("ABC", "6SwListIhE").get<SwList<unsigned char>>(),
              (SwList<unsigned char>{0xAB}));
    EXPECT_EQ(from("zz", "6SwListIhE").get<SwList<unsigned char>>(), (SwList<unsigned char>{0x00}));
    EXPECT_EQ(from("-1", "j").get<unsigned int>(), 0u);
    // 4294967297 is 2^32 + 1, and the low 32 bits leave 1; the negative number above gives 0
    // instead.
    EXPECT_EQ(from("4294967297", "j").get<unsigned int>(), 1u);
    EXPECT_EQ(from(" 7 ", "j").get<unsigned int>(), 7u);
    EXPECT_EQ(from("12 apples", "l").get<long>(), 12);
    // 2^63 is one more than a long can hold, and the conversion gives 0 where the 64-bit readers
    // would clamp.
    EXPECT_EQ(from("9223372036854775808", "l").get<long>(), 0);
    EXPECT_TRUE(from("true", "b").get<bool>());
    // Conversion to bool wants the exact word true, without the trimming and case folding that
    // toBool applies.
    EXPECT_FALSE(from(" true", "b").get<bool>());
    EXPECT_FALSE(from("True", "b").get<bool>());
    // For std::vector the characters themselves become the bytes, while the same text converted to
    // SwList would be read as hex.
    EXPECT_EQ(from("0A", SwAny::typeNameOf<std::vector<unsigned char>>().c_str())
                  .get<std::vector<unsigned char>>(),
              (std::vector<unsigned char>{'0', 'A'}));
    // Items are trimmed after splitting at commas, and an empty item keeps its place.
    const auto list = from("a , b ,,c", SwAny::typeNameOf<std::vector<std::string>>().c_str());
    EXPECT_EQ(list.get<std::vector<std::string>>(), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_STREQ(from("ptr", "PKc").get<const char*>(), "ptr");

    CaptureStderr();
    const SwAny none = SwAny(5).convert("d");
    EXPECT_EQ(GetCapturedStderr(), "No conversion rule registered from i to d\n");
    EXPECT_TRUE(none.isEmpty());
    EXPECT_TRUE(SwAny().canConvert(""));
    // Converting to the type already held works without a rule.
    EXPECT_EQ(SwAny(5).convert("i").get<int>(), 5);

    EXPECT_EQ(SwAny(SwJsonObject{{"k", SwJsonValue(1)}}).toJsonObject().size(), 1u);
    EXPECT_TRUE(SwAny(5).toJsonObject().empty());
}

// Different types compare through their text, so 5 equals 5.0, whose text is also 5, but not the
// string 5.0.
TEST(SwAnyEquality, SameTypeByValueOtherwiseByText) {
    EXPECT_TRUE(SwAny() == SwAny());
    EXPECT_FALSE(SwAny() == SwAny(0));
    EXPECT_TRUE(SwAny(5) == SwAny(SwString("5")));
    EXPECT_TRUE(SwAny(5) == SwAny(5L));
    EXPECT_TRUE(SwAny(5) == SwAny(5.0));
    EXPECT_TRUE(SwAny(0.1) == SwAny(SwString("0.1")));
    EXPECT_FALSE(SwAny(5) == SwAny(SwString("5.0")));
    EXPECT_TRUE(SwAny(true) == SwAny(SwString("true")));
    EXPECT_TRUE(SwAny(std::vector<unsigned char>{1}) == SwAny(std::vector<unsigned char>{1}));
    // The byte vector's text is empty, which makes it equal to an empty string despite its
    // content.
    EXPECT_TRUE(SwAny(std::vector<unsigned char>{1}) == SwAny(SwString("")));
    // Same types compare by value, and NaN is unequal to itself.
    EXPECT_FALSE(SwAny(std::nan("")) == SwAny(std::nan("")));
    // JSON payloads compare by content: a value equals its copy.
    SwJsonObject obj;
    obj["nested"] = SwJsonValue(SwJsonArray{SwJsonValue(1)});
    const SwAny a(obj);
    const SwAny b(a);
    EXPECT_TRUE(a == b);
    // Changes obj after a was built from it, so the next check also shows that a kept its own
    // content.
    obj["nested"] = SwJsonValue(SwJsonArray{SwJsonValue(2)});
    EXPECT_FALSE(a == SwAny(obj));
    EXPECT_TRUE(SwAny(SwJsonValue(obj)) == SwAny(SwJsonValue(obj)));
}

namespace {
// A type private to this file, so the rules registered for it cannot collide with built-in ones.
struct Probe {
    int id = 0;
};
}  // namespace

TEST(SwAnyRegistry, RegistrationRules) {
    SwAny::registerMetaType<Probe>();
    SwAny::registerMetaType<Probe>();
    EXPECT_EQ(SwAny::getDynamicClearMap().count(SwAny::typeNameOf<Probe>()), 1u);

    const std::string probe = SwAny::typeNameOf<Probe>();
    SwAny::registerConversion<Probe, int>([](const Probe& p) { return p.id; });
    SwAny::registerConversion<Probe, int>([](const Probe& p) { return p.id * 10; });
    const auto& targets = SwAny::getConversionRules()[probe];
    // Both registrations stay in the list of targets, but the converter itself is replaced:
    // Probe{4} gives 4 * 10 = 40, not 4.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "i"), 2);
    const SwAny value = SwAny::from(Probe{4});
    EXPECT_EQ(value.toInt(), 40);  // the second converter is in force

    // An empty function is accepted at registration and throws once a conversion calls it.
    SwAny::registerConversion<Probe, double>(std::function<double(const Probe&)>());
    EXPECT_THROW(value.convert("d"), std::bad_function_call);
    // The rule above belongs to Probe, so int to double still has none: it yields an empty value
    // without throwing.
    EXPECT_EQ(mismatchOf([] { SwAny(1).convert("d"); }), "");
    const auto& converter = SwAny::getConverters()[{probe, std::string("d")}];
    // Called directly, a converter does not get the type lookup of convert(), so its own typed
    // access has to reject a wrong or empty payload.
    EXPECT_EQ(mismatchOf([&] { converter(SwAny(5)); }), kMismatch);
    EXPECT_EQ(mismatchOf([&] {
                  SwAny::getConverters()[{"i", "8SwString"}](SwAny(SwString("x")));
              }),
              kMismatch);
    EXPECT_EQ(mismatchOf([&] { SwAny::getConverters()[{"i", "8SwString"}](SwAny()); }), kMismatch);

    // Wrap copies the object at an address; move hands it over and empties the source.
    SwString source("wrapped");
    SwAny wrapped = SwAny::getDynamicFromVoidPtrMap()["8SwString"](&source);
    source = "changed";
    EXPECT_EQ(wrapped.get<SwString>(), "wrapped");
    SwAny arraySource(SwJsonArray{SwJsonValue(1)});
    SwAny destination;
    SwAny::getDynamicMoveFromMap()["11SwJsonArray"](destination, std::move(arraySource));
    EXPECT_TRUE(arraySource.isEmpty());
    EXPECT_EQ(arraySource.data(), nullptr);
    EXPECT_EQ(destination.get<SwJsonArray>().size(), 1u);
}

TEST(SwAnyRegistry, ConcurrentReadersShareOneSetUp) {
    std::vector<std::thread> threads;
    std::vector<int> results(4);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while threads run. results
        // is shared without a lock: each thread writes its own element, and the vector is not
        // resized.
        threads.emplace_back([t, &results] {
            int sum = 0;
            for (int i = 0; i < 200; ++i) {
                SwAny v(SwString(std::to_string(i)));
                SwAny copy(v);
                sum += copy.toInt();
                // The pointer is used after the temporary SwAny is gone, so the test relies on the
                // text outliving the value it was converted from.
                const char* p =
                    SwAny(SwString("t" + std::to_string(t))).convert("PKc").get<const char*>();
                // The text is t followed by the thread's number, so p[1] reveals text from another
                // thread. A mismatch adds a million, far above the correct total.
                sum += p[1] - '0' == t ? 0 : 1000000;
            }
            results[t] = sum;
        });
    }
    for (auto& th : threads) th.join();
    // Each thread adds 0 to 199, which is 19900.
    for (int r : results) EXPECT_EQ(r, 199 * 200 / 2);
}
