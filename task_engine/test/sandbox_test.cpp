// The sandbox around the script engine: deadlines on every entry, capped memory, array methods
// that refuse huge lengths, locked-down engine hooks, a fresh heap on reload, and allocation
// failures that end in a failed call instead of the engine's fatal handler.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "task_engine/device_message_cache.hpp"
#include "task_engine/js/js_backend.hpp"
#include "task_engine/native_functions.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"

namespace {

using task_engine::js::JsBackend;
using task_engine::js::JsExpr;
using task_engine::js::JsFailure;
using task_engine::js::JsValue;
using Clock = std::chrono::steady_clock;

// Far above the 10 ms evaluation budget, far below what each case takes in an unguarded engine
// (seconds, or forever). Sanitizer builds spend up to ~1.5 s on a loaded machine in the one
// native step no deadline interrupts (copying the last 16 MB string of the doubling case), so
// they get a wider bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kBound = std::chrono::milliseconds(4000);
#else
constexpr auto kBound = std::chrono::milliseconds(750);
#endif

struct RunawayCase {
    const char* name;
    const char* text;
    JsFailure failure;
    // A second way to stop that is as good, when which comes first depends on the machine's speed.
    JsFailure alternative = JsFailure::None;
};

TEST(Sandbox, RunawayScriptsStopWithinTheDeadlineAndTheNextCallWorks) {
    const RunawayCase cases[] = {
        {"endless loop", "function(){ while (true) {} }", JsFailure::Timeout},
        {"timeout cannot be caught",
         "function(){ for (;;) { try { while (true) {} } catch (e) {} } }", JsFailure::Timeout},
        {"catastrophic regex",
         "function(){ return /(a+)+b/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'); }",
         JsFailure::Timeout,
         JsFailure::ScriptError},  // the deadline, or the regex step limit on a fast core
        {"many short native calls", "function(){ for (;;) { new Array(1000).join('y'); } }",
         JsFailure::Timeout},
        {"join over a huge length", "function(){ return new Array(1e7).join(''); }",
         JsFailure::ScriptError},
        {"join over a huge array-like",
         "function(){ return Array.prototype.join.call({length: 1e9}); }", JsFailure::ScriptError},
        {"length that grows after the check",
         "function(){ var n = 0; return Array.prototype.join.call("
         "{get length() { return n++ ? 1e9 : 0; }}); }",
         JsFailure::Timeout},
        {"sort of a sparse array", "function(){ return new Array(1e6).sort().length; }",
         JsFailure::Timeout},
        {"typed array from an array-like",
         "function(){ return new Uint8Array({length: 3e7}).length; }", JsFailure::Timeout},
        {"global replace on a long string",
         "function(){ return 'ab'.repeat(5e6).replace(/a/g, 'c').length; }", JsFailure::Timeout},
        {"stringify of a long array", "function(){ return JSON.stringify(new Array(1e7)); }",
         JsFailure::Timeout},
        {"eval of generated source", "function(){ return eval('1+'.repeat(4e6) + '1'); }",
         JsFailure::Timeout},
        {"string that doubles forever", "function(){ var s = 'x'; for (;;) { s = s + s; } }",
         JsFailure::OutOfMemory, JsFailure::Timeout},  // the cap, or the deadline when slow
        // The string searches compare the pattern at every position: 24 s for this one alone.
        {"indexOf of a long near-match",
         "function(){ return 'a'.repeat(2e6).indexOf('a'.repeat(1e6) + 'b'); }",
         JsFailure::Timeout},
        {"lastIndexOf of a long near-match",
         "function(){ return 'a'.repeat(2e6).lastIndexOf('a'.repeat(1e6) + 'b'); }",
         JsFailure::Timeout},
        {"includes of a long near-match",
         "function(){ return 'a'.repeat(2e6).includes('a'.repeat(1e6) + 'b'); }",
         JsFailure::Timeout},
        {"replace with a long string pattern",
         "function(){ return 'a'.repeat(2e6).replace('a'.repeat(1e6) + 'b', '').length; }",
         JsFailure::Timeout},
        {"split at a long string separator",
         "function(){ return 'a'.repeat(2e6).split('a'.repeat(1e6) + 'b').length; }",
         JsFailure::Timeout},
        // Linear built-ins on a long text, called in a loop: one property read per call, so the
        // clock was read once per 64 calls of 20 ms each.
        {"trim of a long text in a loop",
         "function(){ var s = ' '.repeat(4e6) + 'x'; for (;;) { s.trim(); } }", JsFailure::Timeout},
        {"number from a long text in a loop",
         "function(){ var s = ' '.repeat(4e6) + '1'; for (;;) { Number(s); } }",
         JsFailure::Timeout},
    };
    JsBackend backend;
    JsExpr healthy;
    ASSERT_TRUE(backend.compile("arg_0 + 1", false, healthy));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsExpr expr;
        ASSERT_TRUE(backend.compile(c.text, false, expr));
        JsValue out;
        JsFailure why = JsFailure::None;
        const auto start = Clock::now();
        EXPECT_FALSE(backend.eval_value(expr, {}, out, &why));
        EXPECT_LT(Clock::now() - start, backend.limits().evaluation + kBound);
        if (c.alternative == JsFailure::None || why != c.alternative) {
            EXPECT_EQ(why, c.failure) << toString(why);
        }
        ASSERT_TRUE(backend.eval_value(healthy, {JsValue::number(1)}, out));
        EXPECT_EQ(out.number_value, 2.0);
    }
}

// The budget is the script's, not the scheduler's: an evaluation whose process is kept off the
// processor past its wall deadline (a loaded machine) still completes. The child stops itself
// with a timer on its thread's CPU clock, so the stop lands inside the loop however loaded the
// machine is; the parent keeps it stopped past the deadline.
TEST(Sandbox, AnEvaluationKeptOffTheProcessorStillCompletes) {
    // A budget wide against the CPU timer's granularity (a scheduler tick): the stop comes after
    // 10-20 ms of the loop's 30-60 ms, and the rest must fit the quarter-budget window a running
    // script gets after a stop past its deadline.
    JsBackend::Limits limits;
    limits.evaluation = std::chrono::milliseconds(500);
    constexpr auto kStopAfterCpu = std::chrono::milliseconds(10);
    constexpr auto kLoopCpu = std::chrono::milliseconds(30);
    const auto threadCpu = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        JsBackend backend(std::string(), limits);
        JsExpr work;
        JsValue out;
        // Sized by this thread's CPU time, which a loaded machine does not inflate.
        bool sized = false;
        for (long iterations = 1000; iterations < (1L << 40) && !sized; iterations *= 2) {
            const std::string text = "function(){ var s = 0; for (var i = 0; i < " +
                                     std::to_string(iterations) + "; ++i) { s += i; } return s; }";
            if (!backend.compile(text, false, work)) ::_exit(2);
            const auto start = threadCpu();
            if (!backend.eval_value(work, {}, out)) ::_exit(3);
            sized = threadCpu() - start >= kLoopCpu;
        }
        if (!sized) ::_exit(4);
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGSTOP;
        timer_t timer{};
        if (::timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer) != 0) ::_exit(5);
        itimerspec arm{};
        arm.it_value.tv_nsec = std::chrono::nanoseconds(kStopAfterCpu).count();
        if (::timer_settime(timer, 0, &arm, nullptr) != 0) ::_exit(5);
        const auto start = Clock::now();
        const bool completed = backend.eval_value(work, {}, out);
        const auto wall = Clock::now() - start;
        itimerspec left{};
        ::timer_gettime(timer, &left);
        if (left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0) ::_exit(6);
        if (!completed) ::_exit(1);
        ::_exit(wall > limits.evaluation ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    if (WIFSTOPPED(status)) {
        std::this_thread::sleep_for(limits.evaluation + std::chrono::milliseconds(100));
        ::kill(pid, SIGCONT);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: the stopped evaluation was timed out; 6: the loop ended before the stop; 7: the "
           "evaluation did not outlast its wall deadline";
}

TEST(Sandbox, CompileAndPreloadRunUnderTheirOwnDeadlines) {
    JsBackend::Limits limits;
    limits.compile = std::chrono::milliseconds(20);
    limits.preload = std::chrono::milliseconds(40);
    JsBackend backend(std::string(), limits);
    // A function text runs once at compile time.
    JsExpr expr;
    JsFailure why = JsFailure::None;
    const auto start = Clock::now();
    EXPECT_FALSE(
        backend.compile("function(){}, (function(){ while (true) {} })(), function(){ return 1; }",
                        false, expr, &why));
    EXPECT_LT(Clock::now() - start, limits.compile + kBound);
    EXPECT_EQ(why, JsFailure::Timeout);
    EXPECT_TRUE(backend.compile("function(){}, 5, function(){ return 1; }", false, expr));

    const auto dir =
        std::filesystem::temp_directory_path() / ("te_preload_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "spin.js") << "while (true) {}\n";
    const auto preloadStart = Clock::now();
    try {
        JsBackend spinning(dir.string(), limits);
        ADD_FAILURE() << "preload must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JS preload failed: RangeError: execution timeout");
    }
    EXPECT_LT(Clock::now() - preloadStart, limits.preload + kBound);
    std::filesystem::remove_all(dir);
}

TEST(Sandbox, ArrayMethodWrappersCannotBeReplaced) {
    JsBackend backend;
    JsExpr expr;
    ASSERT_TRUE(backend.compile(
        "function(){ var d = Object.getOwnPropertyDescriptor(Array.prototype, 'join');"
        " try { Array.prototype.join = function(){ return 'mine'; }; } catch (e) {}"
        " return [d.writable, d.configurable, [1, 2].join('-'), [1, [2, 3]].toString(),"
        " [1].concat([2], 3).length].join(','); }",
        false, expr));
    JsValue out;
    ASSERT_TRUE(backend.eval_value(expr, {}, out));
    EXPECT_EQ(out.string_value, "false,false,1-2,1,2,3,3");

    // Lengths at the cap still work.
    JsBackend::Limits limits;
    limits.maxArrayLength = 10;
    JsBackend small(std::string(), limits);
    ASSERT_TRUE(small.compile("new Array(arg_0).join('x').length", false, expr));
    ASSERT_TRUE(small.eval_value(expr, {JsValue::number(10)}, out));
    EXPECT_EQ(out.number_value, 9.0);
    EXPECT_FALSE(small.eval_value(expr, {JsValue::number(11)}, out));
}

TEST(Sandbox, EngineHooksAreRemoved) {
    JsBackend backend;
    JsExpr expr;
    // Finalizers and error hooks would run script code outside any rule's evaluation; a loop of
    // collections on a full heap ran for seconds.
    ASSERT_TRUE(backend.compile(
        "function(){ try { Duktape.fin = function(){}; } catch (e) {}"
        " try { Duktape.errCreate = function(e){ while (true) {} }; } catch (e) {}"
        " try { Duktape.gc = function(){}; } catch (e) {}"
        " return typeof Duktape.fin + ',' + typeof Duktape.errCreate + ',' +"
        " typeof Duktape.errThrow + ',' + typeof Duktape.gc + ',' + typeof Duktape.compact +"
        " ',' + new Error('fine').message; }",
        false, expr));
    JsValue out;
    ASSERT_TRUE(backend.eval_value(expr, {}, out));
    EXPECT_EQ(out.string_value, "undefined,undefined,undefined,undefined,undefined,fine");
}

TEST(Sandbox, GetMsgCannotBeReplaced) {
    JsBackend backend;
    auto cache = std::make_shared<task_engine::DeviceMessageCache>();
    ASSERT_TRUE(task_engine::native_functions::registerTaskEngineNatives(backend, cache));
    JsExpr expr;
    ASSERT_TRUE(backend.compile(
        "function(){ try { getMsg = function(){ return 42; }; } catch (e) {}"
        " try { delete globalThis.getMsg; } catch (e) {}"
        " try { Object.defineProperty(this || {}, 'getMsg', {value: 1}); } catch (e) {}"
        " return getMsg(1, 2, 'k'); }",
        false, expr));
    JsValue out;
    ASSERT_TRUE(backend.eval_value(expr, {}, out));
    EXPECT_EQ(out.type, JsValue::Type::Null);
    // In strict rule expressions the attempt itself fails.
    ASSERT_TRUE(backend.compile("(getMsg = 5)", false, expr));
    EXPECT_FALSE(backend.eval_value(expr, {}, out));
}

TEST(Sandbox, GlobalsDoNotSurviveAReload) {
    JsBackend backend;
    auto cache = std::make_shared<task_engine::DeviceMessageCache>();
    ASSERT_TRUE(task_engine::native_functions::registerTaskEngineNatives(backend, cache));
    cache->saveMessage([] {
        device_linker::msg::DeviceMessage m;
        m.device_id = 1;
        m.message_id = 2;
        m.key = "k";
        m.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
        m.value.integer_value = 9;
        return m;
    }());
    JsExpr expr;
    // A rule file's function text runs at load and can change what later rules see.
    ASSERT_TRUE(
        backend.compile("function(){}, (Math.max = function(){ return -1; }), (leaked = 1),"
                        " function(){ return Math.max(1, 2); }",
                        false, expr));
    JsValue out;
    ASSERT_TRUE(backend.eval_value(expr, {}, out));
    EXPECT_EQ(out.number_value, -1.0);

    EXPECT_TRUE(backend.clearCompiledExpressions());
    ASSERT_TRUE(backend.compile("Math.max(1, 2) + ',' + typeof leaked + ',' + getMsg(1, 2, 'k')",
                                false, expr));
    ASSERT_TRUE(backend.eval_value(expr, {}, out));
    EXPECT_EQ(out.string_value, "2,undefined,9");
}

// One rule keeps data until the heap refuses; before, every allocation of every later call ran
// ten full collections first, and an unrelated rule took 1.6-2.5 s per call and failed. Now the
// refused call fails at once, the heap is rebuilt with every expression compiled again, and the
// call runs once more there.
TEST(Sandbox, AHeapFilledByOneRuleIsRebuiltAndTheOthersKeepWorking) {
    JsBackend backend;
    JsExpr other;
    ASSERT_TRUE(backend.compile("String(arg_0).length + arg_1.length", false, other));
    JsExpr hog;
    ASSERT_TRUE(backend.compile(
        "function(){}, (globalThis.keep = []), function(){"
        " for (var n = 65536; n >= 8; n /= 2) { try { for (;;) {"
        " keep.push(keep.length + 'x'.repeat(n)); } } catch (e) {} } return keep.length; }",
        false, hog));
    // Each call adds what its budget allows, so the number of calls to fill the heap depends on
    // the build and the machine (some 700 under ThreadSanitizer): bounded by time instead.
    JsValue out;
    bool full = false;
    const auto fillDeadline = Clock::now() + std::chrono::seconds(120);
    for (int i = 0; i < 100000 && !full && Clock::now() < fillDeadline; ++i) {
        full = backend.eval_value(hog, {}, out);
    }
    ASSERT_TRUE(full);
    ASSERT_EQ(backend.heapRebuildCount(), 0u);

    for (int call = 0; call < 3; ++call) {
        const auto start = Clock::now();
        JsFailure why = JsFailure::None;
        ASSERT_TRUE(
            backend.eval_value(other, {JsValue::number(12345), JsValue::string("abc")}, out, &why))
            << toString(why);
        EXPECT_LT(Clock::now() - start, backend.limits().evaluation * 2 + kBound);
        EXPECT_EQ(out.number_value, 8.0);
    }
    EXPECT_EQ(backend.heapRebuildCount(), 1u);
    // The hog's handle is valid in the rebuilt heap, where its table started empty again.
    ASSERT_TRUE(backend.compile("keep.length", false, other));
    ASSERT_TRUE(backend.eval_value(other, {}, out));
    EXPECT_EQ(out.number_value, 0.0);
    JsFailure why = JsFailure::None;
    (void)backend.eval_value(hog, {}, out, &why);
    EXPECT_NE(why, JsFailure::NotCompiled);
}

// A function text runs once when compiled; one that keeps a quarter of the heap is refused, and
// it cannot come back at a rebuild.
TEST(Sandbox, AFunctionTextThatKeepsAQuarterOfTheHeapIsRefused) {
    JsBackend::Limits limits;
    limits.heapBytes = 4u * 1024u * 1024u;
    JsBackend backend(std::string(), limits);
    JsExpr expr;
    JsFailure why = JsFailure::None;
    EXPECT_FALSE(backend.compile(
        "function(){}, (globalThis.table = 'x'.repeat(1500000)), function(){ return 1; }", false,
        expr, &why));
    EXPECT_EQ(why, JsFailure::OutOfMemory);
    ASSERT_TRUE(
        backend.compile("function(){}, (globalThis.small = 'y'.repeat(1000)),"
                        " function(){ return small.length; }",
                        false, expr));
    JsValue out;
    ASSERT_TRUE(backend.eval_value(expr, {}, out));
    EXPECT_EQ(out.number_value, 1000.0);
}

// A heap filled to its cap by a script: compiling (stash writes) and pushing a large argument
// must fail as calls. Run in a child process: reaching the engine's fatal handler aborts.
void exhaustHeapThenKeepWorking() {
    const auto dir =
        std::filesystem::temp_directory_path() / ("te_alloc_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "hog.js")
        << "var hog = [];\n"
           "function fill() { try { for (;;) { hog.push('x'.repeat(512) + hog.length); } }"
           " catch (e) {} return hog.length; }\n";
    JsBackend::Limits limits;
    limits.heapBytes = 2u * 1024u * 1024u;
    limits.evaluation = std::chrono::milliseconds(2000);
    JsBackend backend(dir.string(), limits);
    std::filesystem::remove_all(dir);

    JsExpr fill;
    if (!backend.compile("fill()", false, fill)) std::exit(10);
    JsValue out;
    if (!backend.eval_value(fill, {}, out) || out.number_value < 100) std::exit(11);

    // Stash writes: compile until the heap refuses.
    int refused = 0;
    for (int i = 0; i < 20000 && refused == 0; ++i) {
        JsExpr expr;
        if (!backend.compile("arg_0 + " + std::to_string(i), false, expr)) {
            ++refused;
        }
    }
    if (refused == 0) std::exit(12);
    // Argument pushes: a string argument the heap cannot hold.
    JsExpr length;
    if (backend.compile("arg_0.length", false, length) &&
        backend.eval_value(length, {JsValue::string(std::string(1 << 20, 'y'))}, out)) {
        std::exit(13);
    }
    // Registering getMsg on a full heap fails as a call too.
    (void)task_engine::native_functions::registerTaskEngineNatives(
        backend, std::make_shared<task_engine::DeviceMessageCache>());

    // A fresh heap works again.
    if (!backend.clearCompiledExpressions()) std::exit(14);
    if (!backend.compile("arg_0.length", false, length)) std::exit(15);
    if (!backend.eval_value(length, {JsValue::string("abc")}, out) || out.number_value != 3.0) {
        std::exit(16);
    }
    std::exit(0);
}

TEST(SandboxDeathTest, AllocationFailuresEndInFailedCallsNotAnAbort) {
    EXPECT_EXIT(exhaustHeapThenKeepWorking(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
