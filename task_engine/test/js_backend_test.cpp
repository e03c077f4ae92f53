// The expression backend: classification and compilation of texts, evaluation and its results,
// bookkeeping of compiled functions, custom function folders.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "task_engine/js/js_backend.hpp"

namespace {

using task_engine::js::JsBackend;
using task_engine::js::JsExpr;
using task_engine::js::JsFailure;
using task_engine::js::JsParams;
using task_engine::js::JsValue;

// Position in the list decides the name in a script: nums({7, 3}) makes 7 arg_0 and 3 arg_1.
std::vector<JsValue> nums(std::initializer_list<double> values) {
    std::vector<JsValue> out;
    for (const double v : values) {
        out.push_back(JsValue::number(v));
    }
    return out;
}

// One row of the table below. A row with compiles false carries kind None, and its expected text
// is never compared because nothing can be evaluated.
struct CompileCase {
    const char* text;
    bool asBool;
    bool compiles;
    JsExpr::Kind kind;
    // For constants: the value; for functions: what evaluating with args (7, 3) gives
    // ("fails" when the evaluation must fail).
    const char* expected;
};

// Turns an evaluation into text so that one table can check every result type. The value form
// carries a type prefix, so the number 7 ("n:7") cannot pass for the string "7" ("s:7"); the bool
// form has a single type and gives plain "true" or "false".
std::string describe(JsBackend& backend, const JsExpr& expr, bool asBool) {
    const auto args = nums({7, 3});
    if (asBool) {
        bool out = false;
        // The return value tells whether the evaluation succeeded and the result travels in out,
        // so a falsy result is not mistaken for a failure.
        if (!backend.eval_bool(expr, args, out)) return "fails";
        return out ? "true" : "false";
    }
    JsValue out;
    if (!backend.eval_value(expr, args, out)) return "fails";
    switch (out.type) {
        case JsValue::Type::String:
            return "s:" + out.string_value;
        case JsValue::Type::Number: {
            char text[64];
            // %g drops trailing zeros, so 1000 becomes "n:1000" and 0.5 becomes "n:0.5". NaN
            // prints as "nan", which the object row of the table relies on.
            std::snprintf(text, sizeof text, "n:%g", out.number_value);
            return text;
        }
        case JsValue::Type::Bool:
            return out.bool_value ? "b:true" : "b:false";
        case JsValue::Type::Null:
            return "null";
        case JsValue::Type::Undefined:
            return "undefined";
    }
    return "?";
}

// Each text is compiled, its classification is checked even when it was refused, and a compiled
// one is then evaluated with (7, 3). The flag asked for matters to the kind: "0" becomes a Bool
// constant under asBool, while " 0 " without it becomes a Number.
TEST(JsBackendCompile, ClassifiesAndEvaluatesTexts) {
    using K = JsExpr::Kind;
    // Some rows pin down surprising edges. 0x10 is not taken as a decimal constant but runs as a
    // function giving 16. 'a' + 'b' opens and closes with the same quote, so it counts as one
    // literal holding a' + 'b. arg_12 is a valid argument name beyond the two given and yields
    // undefined, whereas myarg_1 is an unknown name and fails. An object or array comes back as a
    // number: ({a: 1}) as NaN, [3] as 3.
    const CompileCase cases[] = {
        {"", true, true, K::Bool, "false"},
        {"   ", false, true, K::Bool, "b:false"},
        {"0", true, true, K::Bool, "false"},
        {" 0 ", false, true, K::Number, "n:0"},
        {"1e3", false, true, K::Number, "n:1000"},
        {"+.5", false, true, K::Number, "n:0.5"},
        {"5.", false, true, K::Number, "n:5"},
        {"-3.5", true, true, K::Bool, "true"},
        {"0x10", false, true, K::Function, "n:16"},
        {"1_000", false, false, K::None, ""},
        {"\t7\t", false, true, K::Number, "n:7"},
        {"5e", false, false, K::None, ""},
        {"1.2.3", false, false, K::None, ""},
        {"true", false, true, K::Bool, "b:true"},
        {"True", true, true, K::Function, "fails"},
        {"'it\\'s'", false, true, K::String, "s:it's"},
        {"'\\q'", false, true, K::String, "s:\\q"},
        {"\"x\"", false, true, K::String, "s:x"},
        {"'a\\n'", false, true, K::String, "s:a\n"},
        {"'a' + 'b'", false, true, K::String, "s:a' + 'b"},
        {"\"\"", true, true, K::String, "false"},
        {"arg_0 > 5", true, true, K::Function, "true"},
        {"arg_0 > 5;", true, false, K::None, ""},
        {"arg_1 * 2", false, true, K::Function, "n:6"},
        {"arg_12", false, true, K::Function, "undefined"},
        {"myarg_1", false, true, K::Function, "fails"},
        {"function(a, b){ return a - b; }", false, true, K::Function, "n:4"},
        // The engine has no arrow functions: such a text is a function text that fails.
        {"(a, b) => a * b", false, false, K::None, ""},
        {"functionCount + 1", false, false, K::None, ""},
        {"function(){ return 1 }; 2", false, false, K::None, ""},
        {"({a: 1})", false, true, K::Function, "n:nan"},
        {"[3]", false, true, K::Function, "n:3"},
        {"null", false, true, K::Function, "null"},
        {"undefined", false, true, K::Function, "undefined"},
        {"'x' + arg_0", false, true, K::Function, "s:x7"},
        {"undeclared = 1", false, true, K::Function, "fails"},
    };
    JsBackend backend;
    for (const auto& c : cases) {
        // Adds the text of the row to any failure message, since all rows share the same
        // assertions.
        SCOPED_TRACE(c.text);
        JsExpr expr;
        EXPECT_EQ(backend.compile(c.text, c.asBool, expr), c.compiles);
        EXPECT_EQ(expr.kind, c.kind);
        // The requested flag is recorded even on refusal: "arg_0 > 5;" does not compile, yet
        // as_bool is expected to be true.
        EXPECT_EQ(expr.as_bool, c.asBool);
        if (c.compiles) {
            EXPECT_EQ(describe(backend, expr, c.asBool), c.expected);
        }
    }
}

TEST(JsBackendCompile, FunctionsAreCalledPositionallyOrWithArgsAndParams) {
    JsBackend backend;
    JsExpr positional;
    ASSERT_TRUE(backend.compile("arg_0 - arg_1", false, positional));
    EXPECT_EQ(positional.call_style, JsExpr::CallStyle::Positional);

    JsExpr withParams;
    // The listed name gain makes param:gain readable in the text. With args (0, 3) and gain 2, the
    // result is 2 * 3 = 6; arg_0 is passed but unused.
    ASSERT_TRUE(backend.compile_with_params("param:gain * arg_1", {"gain"}, false, withParams));
    EXPECT_EQ(withParams.call_style, JsExpr::CallStyle::ArgsAndParams);
    JsValue out;
    ASSERT_TRUE(backend.eval_value_with_params(withParams, nums({0, 3}),
                                               JsParams{{"gain", JsValue::number(2)}}, out));
    EXPECT_EQ(out.number_value, 6.0);
    // The rewriting is textual: it also reaches into string literals.
    JsExpr quoted;
    // Both occurrences lose their param: prefix, so the literal becomes 'gain=' and the parameter
    // adds "g", giving "gain=g".
    ASSERT_TRUE(backend.compile_with_params("'param:gain=' + param:gain", {"gain"}, false, quoted));
    ASSERT_TRUE(
        backend.eval_value_with_params(quoted, {}, JsParams{{"gain", JsValue::string("g")}}, out));
    EXPECT_EQ(out.string_value, "gain=g");

    JsExpr refused;
    // A complete function text is refused in the form with parameters, even with an empty name
    // list, although plain compile accepts such texts.
    EXPECT_FALSE(backend.compile_with_params("function(){ return 1; }", {}, false, refused));
    EXPECT_EQ(refused.kind, JsExpr::Kind::None);
    // A constant needs no parameters.
    ASSERT_TRUE(backend.compile_with_params("42", {"x"}, false, refused));
    // The handle refused above is filled anew by a later successful compile, so a failed one does
    // not spoil it.
    EXPECT_EQ(refused.kind, JsExpr::Kind::Number);
}

TEST(JsBackendCompile, ArgumentsKeepTheirTypes) {
    JsBackend backend;
    JsExpr expr;
    // typeof is used where joining would hide the type: true and "true" look the same once
    // concatenated. For null it would give "object", so arg_2 is joined directly and shows as
    // null.
    ASSERT_TRUE(
        backend.compile("typeof arg_0 + ',' + typeof arg_1 + ',' + arg_2 + ',' + arg_3 "
                        "+ ',' + typeof arg_4 + ',' + arg_1.length",
                        false, expr));
    const std::vector<JsValue> args{JsValue::boolean(true), JsValue::string("ab"), JsValue::null(),
                                    JsValue::number(1.5), JsValue::undefined()};
    JsValue out;
    ASSERT_TRUE(backend.eval_value(expr, args, out));
    EXPECT_EQ(out.string_value, "boolean,string,null,1.5,undefined,2");
    // A string argument ends at its first zero byte.
    ASSERT_TRUE(backend.compile("arg_0.length", false, expr));
    // The explicit length 5 keeps the zero byte and "cd" in the std::string. Without it the
    // constructor itself would stop at the zero, and the test would say nothing about the backend.
    ASSERT_TRUE(backend.eval_value(expr, {JsValue::string(std::string("ab\0cd", 5))}, out));
    EXPECT_EQ(out.number_value, 2.0);
}

// Device values arrive as text. Decimals of up to 15 digits within 22 powers of ten take the
// engine's fast path: each must give exactly the double strtod gives (signed zero included).
TEST(JsBackendCompile, ShortDecimalTextsBecomeTheCorrectlyRoundedNumber) {
    // Hand-picked edges: signed zero, powers of ten at both ends of the range, surrounding blanks,
    // and decimals such as 4.35 and 2.675 that have no exact double. 9007199254740991 is 2^53 - 1
    // and has 16 digits, one more than the fast path takes.
    std::vector<std::string> texts = {"0",
                                      "-0",
                                      "12.5",
                                      "-3.25",
                                      "0.1",
                                      "0.3",
                                      "1e22",
                                      "-1e-22",
                                      "9007199254740991",
                                      "0.000001",
                                      " 42 ",
                                      "123456789012345",
                                      "0.000000000000000000000123",
                                      "4.35",
                                      "2.675",
                                      "1e15"};
    // A fixed seed repeats the same texts from run to run with the same C library, so a failing
    // text can be reproduced.
    std::srand(12345);
    for (int i = 0; i < 5000; ++i) {
        std::string digits;
        const int count = 1 + std::rand() % 15;
        for (int d = 0; d < count; ++d) {
            digits.push_back(static_cast<char>('0' + std::rand() % 10));
        }
        // The point may fall anywhere from before the first digit to after the last. For digits
        // 4072, point 0 gives 0.4072, point 2 gives 40.72 and point 4 gives 4072 without a point.
        const int point = std::rand() % (count + 1);
        std::string text = (std::rand() % 4 == 0 ? "-" : "") +
                           (point == 0 ? "0" : digits.substr(0, point)) +
                           (point < count ? "." + digits.substr(point) : "");
        if (std::rand() % 3 == 0) {
            // The exponent runs from -7 to 7. In the extreme case 15 decimals with e-7 scale by
            // 10^-22, which is still inside the 22 powers of ten.
            text += "e" + std::to_string(std::rand() % 15 - 7);
        }
        texts.push_back(text);
    }
    JsBackend backend;
    JsExpr expr;
    ASSERT_TRUE(backend.compile("Number(arg_0)", false, expr));
    for (const auto& text : texts) {
        JsValue out;
        ASSERT_TRUE(backend.eval_value(expr, {JsValue::string(text)}, out)) << text;
        const double expected = std::strtod(text.c_str(), nullptr);
        // Compares the bytes because == treats 0 and -0 as equal and would let a lost sign pass.
        EXPECT_EQ(std::memcmp(&out.number_value, &expected, sizeof expected), 0)
            << text << ": " << out.number_value << " instead of " << expected;
    }
}

TEST(JsBackendBookkeeping, ReleasedAndClearedExpressionsFail) {
    JsBackend backend;
    JsExpr a, b;
    ASSERT_TRUE(backend.compile("arg_0 + 1", false, a));
    ASSERT_TRUE(backend.compile("arg_0 + 2", false, b));
    EXPECT_EQ(a.stash_index, 0u);
    EXPECT_EQ(b.stash_index, 1u);
    EXPECT_EQ(backend.compiledExpressionCount(), 2u);

    backend.release(a);
    // The second release of the same handle changes nothing: the count goes from 2 to 1, not to 0.
    backend.release(a);
    EXPECT_EQ(backend.compiledExpressionCount(), 1u);
    JsValue out;
    JsFailure why = JsFailure::None;
    EXPECT_FALSE(backend.eval_value(a, nums({1}), out, &why));
    EXPECT_EQ(why, JsFailure::NotCompiled);
    ASSERT_TRUE(backend.eval_value(b, nums({1}), out));
    EXPECT_EQ(out.number_value, 3.0);

    // Indexes are never reused before a clear: the hole stays.
    JsExpr c;
    ASSERT_TRUE(backend.compile("arg_0 + 3", false, c));
    EXPECT_EQ(c.stash_index, 2u);

    // Clearing drops the functions along with the holes left by release, so numbering starts again
    // at 0 for d.
    EXPECT_TRUE(backend.clearCompiledExpressions());
    EXPECT_EQ(backend.compiledExpressionCount(), 0u);
    EXPECT_FALSE(backend.eval_value(b, nums({1}), out));
    JsExpr d;
    ASSERT_TRUE(backend.compile("arg_0 + 4", false, d));
    EXPECT_EQ(d.stash_index, 0u);
    // A handle from before the clear stays dead even where its index was given out again.
    EXPECT_FALSE(backend.eval_value(b, nums({1}), out));
    // Releasing a dead handle must leave functions compiled since the clear alone: d still gives 1
    // + 4 = 5.
    backend.release(b);
    ASSERT_TRUE(backend.eval_value(d, nums({1}), out));
    EXPECT_EQ(out.number_value, 5.0);

    // Constants never enter the engine and survive everything.
    JsExpr constant;
    ASSERT_TRUE(backend.compile("7", false, constant));
    backend.release(constant);
    ASSERT_TRUE(backend.eval_value(constant, {}, out));
    EXPECT_EQ(out.number_value, 7.0);
}

// Constants are evaluated alongside the function to show that they do not count. If they did, the
// 2046 evaluations of the first loop would already have caused a collection.
TEST(JsBackendBookkeeping, CollectsGarbageEvery1024FunctionEvaluations) {
    JsBackend backend;
    JsExpr function, constant;
    ASSERT_TRUE(backend.compile("[arg_0]", false, function));
    ASSERT_TRUE(backend.compile("1", false, constant));
    JsValue out;
    for (int i = 0; i < 1023; ++i) {
        ASSERT_TRUE(backend.eval_value(function, nums({1}), out));
        ASSERT_TRUE(backend.eval_value(constant, {}, out));
    }
    EXPECT_EQ(backend.collectionCount(), 0u);
    ASSERT_TRUE(backend.eval_value(function, nums({1}), out));
    EXPECT_EQ(backend.collectionCount(), 1u);
    // Failed evaluations count as well.
    JsExpr throwing;
    // This compiles because the unknown name is looked up only when the function runs, so each
    // evaluation below fails.
    ASSERT_TRUE(backend.compile("nothing.here", false, throwing));
    for (int i = 0; i < 1024; ++i) {
        EXPECT_FALSE(backend.eval_value(throwing, {}, out));
    }
    EXPECT_EQ(backend.collectionCount(), 2u);
}

TEST(JsBackendBookkeeping, TooLongTextsAreRefused) {
    JsBackend backend;
    JsExpr expr;
    JsFailure why = JsFailure::None;
    // 1 + 4094 + 2 characters make 4097, one over the limit. The text begins and ends with a
    // digit, so trimming blanks could not shorten it.
    const std::string longest = "1" + std::string(4094, ' ') + "+1";
    ASSERT_EQ(longest.size(), 4097u);
    EXPECT_FALSE(backend.compile(longest, false, expr, &why));
    EXPECT_EQ(why, JsFailure::TooLong);
    // Dropping the leading 1 leaves exactly 4096 characters, the longest text accepted.
    EXPECT_TRUE(backend.compile(longest.substr(1), false, expr));
}

// Gives each test a real folder of its own, which the test fills before it builds a backend on it.
class CustomFunctions : public ::testing::Test {
 protected:
    void SetUp() override {
        // The process id and the test name keep test processes running side by side out of each
        // other's folders.
        dir_ = std::filesystem::temp_directory_path() /
               ("te_custom_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& name, const std::string& content) {
        // The temporary stream closes at the end of this statement, so the content is written
        // before a backend reads the folder.
        std::ofstream(dir_ / name) << content;
    }
    std::filesystem::path dir_;
};

TEST_F(CustomFunctions, FilesLoadInNameOrderAsOneProgram) {
    // b.js uses what a.js defines at load time: it only works when a.js comes first.
    write("b.js", "var fromB = twice(21);\nfunction half(x) { return x / 2; }");
    // Written after b.js on purpose: loading in order of creation would run twice(21) before twice
    // exists.
    write("a.js", "function twice(x) { return 2 * x; }");
    write("c.JS", "function upper() { return 1; }");
    write("notes.txt", "this is not javascript");
    std::filesystem::create_directory(dir_ / "d.js");

    const auto files = JsBackend::findJsFiles(dir_.string());
    // Neither c.JS nor the folder d.js counts: the extension is matched by case, and directories
    // are skipped.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(std::filesystem::path(files[0]).filename(), "a.js");
    EXPECT_EQ(std::filesystem::path(files[1]).filename(), "b.js");

    JsBackend backend(dir_.string());
    JsExpr expr;
    // fromB is 42 and half(10) is 5, so the sum is 47 before the text is appended. typeof on a
    // name that was never defined gives "undefined" instead of throwing, which proves c.JS was not
    // loaded.
    ASSERT_TRUE(backend.compile("fromB + half(arg_0) + typeof upper", false, expr));
    JsValue out;
    ASSERT_TRUE(backend.eval_value(expr, nums({10}), out));
    EXPECT_EQ(out.string_value, "47undefined");
    // A fresh heap gets them again.
    EXPECT_TRUE(backend.clearCompiledExpressions());
    ASSERT_TRUE(backend.compile("twice(arg_0)", false, expr));
    ASSERT_TRUE(backend.eval_value(expr, nums({4}), out));
    EXPECT_EQ(out.number_value, 8.0);
}

// The valid a.js does not rescue the load: the constructor throws, so no backend with half of the
// functions comes into being.
TEST_F(CustomFunctions, ASyntaxErrorRejectsTheWholeSet) {
    write("a.js", "function fine() { return 1; }");
    write("b.js", "function broken( { return 1; }");
    try {
        JsBackend backend(dir_.string());
        FAIL() << "construction must fail";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the start, so this is a prefix check; the
        // engine's wording after it may vary.
        EXPECT_EQ(std::string(e.what()).rfind("JS preload failed: SyntaxError", 0), 0u) << e.what();
    }
}

TEST_F(CustomFunctions, MissingOrEmptyFoldersGiveNoFunctions) {
    EXPECT_TRUE(JsBackend::findJsFiles("").empty());
    EXPECT_TRUE(JsBackend::findJsFiles((dir_ / "absent").string()).empty());
    write("a.js", "x");
    // A path that names a file instead of a folder gives an empty list, even though the file
    // itself ends in .js.
    EXPECT_TRUE(JsBackend::findJsFiles((dir_ / "a.js").string()).empty());
    JsBackend backend((dir_ / "absent").string());
    // A missing folder is not an error for the constructor either: the backend has its heap, just
    // no custom functions.
    EXPECT_TRUE(backend.hasHeap());
}

}  // namespace
