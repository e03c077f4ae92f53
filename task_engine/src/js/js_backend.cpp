#include "task_engine/js/js_backend.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "js/heap_context.hpp"
#include "task_engine/device_message_cache.hpp"
#include "task_engine/utils.hpp"
#include "text_scan.hpp"

using task_engine::js::detail::HeapContext;
namespace scan = task_engine::detail;

namespace {

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A system call (about a microsecond here): read only once a wall deadline has passed.
std::int64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Windows after the wall deadline: a script that runs stops after one (1.25 budgets in all); a
// thread kept off the processor gets at most this many (3 budgets in all).
constexpr std::uint32_t kMaxGraceWindows = 8;

// Native work between two clock readings (the same figure as in TASK_ENGINE_JS_WORK).
constexpr std::size_t kWorkPerClockRead = 64 * 1024;
// What an allocation counts, on top of its size.
constexpr std::size_t kWorkPerAllocation = 256;

}  // namespace

// Called by the engine's executor every 1024 instructions (see cmake/EmbeddedDuktape.cmake).
// Once the deadline passed it keeps answering true, so the error cannot be caught by the script
// and the whole call unwinds.
extern "C" __attribute__((visibility("hidden"))) int task_engine_js_deadline_passed(void* udata) {
    auto* context = static_cast<HeapContext*>(udata);
    if (context == nullptr || context->deadlineNs == 0) {
        return 0;
    }
    if (context->timedOut) {
        return 1;
    }
    const std::int64_t now = steadyNowNs();
    if (now < context->deadlineNs) {
        return 0;
    }
    if (context->graceWindows < kMaxGraceWindows) {
        const std::int64_t cpu = threadCpuNs();
        const bool ranThroughWindow =
            context->graceWindows > 0 &&
            (cpu - context->windowCpuNs) * 4 >= (now - context->windowWallNs) * 3;
        if (!ranThroughWindow) {
            context->graceWindows += 1;
            context->windowWallNs = now;
            context->windowCpuNs = cpu;
            context->deadlineNs = now + std::max<std::int64_t>(context->budgetNs / 4, 1000000);
            return 0;
        }
    }
    context->timedOut = true;
    return 1;
}

// Called by native code once the work it reported (see cmake/EmbeddedDuktape.cmake and
// HeapContext::work) reached kWorkPerClockRead: property reads and writes, the lexers, the regex
// matcher, decoded characters, string comparisons, native calls by the size of their arguments,
// allocations. About 5 us of work pass between two clock readings; a report in between costs an
// addition. Once the deadline passed every report ends here and answers true.
extern "C" __attribute__((visibility("hidden"))) int task_engine_js_work_due(void* udata) {
    auto* context = static_cast<HeapContext*>(udata);
    if (context->deadlineNs == 0) {
        context->work = 0;
        return 0;
    }
    if (context->timedOut || task_engine_js_deadline_passed(udata)) {
        context->work = kWorkPerClockRead;
        return 1;
    }
    context->work = 0;
    return 0;
}

extern "C" __attribute__((visibility("hidden"))) int task_engine_js_native_work(void* udata,
                                                                                std::size_t units) {
    auto* context = static_cast<HeapContext*>(udata);
    if (context == nullptr) {
        return 0;
    }
    context->work += units;
    return context->work >= kWorkPerClockRead ? task_engine_js_work_due(udata) : 0;
}

// Asked before the engine collects garbage to retry an allocation. A refused allocation fails at
// once: retrying it after ten full collections (compacting from the third) cost every allocation
// of every later call near the cap hundreds of milliseconds, none of it under a deadline. Only a
// voluntary collection (the allocation before it succeeded) runs.
extern "C" __attribute__((visibility("hidden"))) int task_engine_js_alloc_gc_allowed(void* udata) {
    auto* context = static_cast<HeapContext*>(udata);
    return context != nullptr && !context->lastAllocRefused ? 1 : 0;
}

namespace task_engine::js {

JsValue JsValue::string(std::string text) {
    JsValue v;
    v.type = Type::String;
    v.string_value = std::move(text);
    return v;
}

JsValue JsValue::number(double value) {
    JsValue v;
    v.type = Type::Number;
    v.number_value = value;
    return v;
}

JsValue JsValue::boolean(bool value) {
    JsValue v;
    v.type = Type::Bool;
    v.bool_value = value;
    return v;
}

JsValue JsValue::null() {
    JsValue v;
    v.type = Type::Null;
    return v;
}

JsValue JsValue::undefined() {
    return JsValue{};
}

const char* toString(JsFailure failure) {
    switch (failure) {
        case JsFailure::None:
            return "none";
        case JsFailure::NoHeap:
            return "no heap";
        case JsFailure::TooLong:
            return "text too long";
        case JsFailure::NotCompiled:
            return "not compiled";
        case JsFailure::Rejected:
            return "does not compile";
        case JsFailure::ScriptError:
            return "script error";
        case JsFailure::Timeout:
            return "execution timeout";
        case JsFailure::OutOfMemory:
            return "heap memory cap reached";
    }
    return "unknown";
}

namespace {

// Engine callbacks --------------------------------------------------------------------------

void jsb_fatal_handler(void* /*udata*/, const char* msg) {
    std::fprintf(stderr, "[JsBackend][FATAL] %s\n", msg != nullptr ? msg : "(null)");
    std::fflush(stderr);
    std::abort();
}

// Every block carries its size in front, so the heap's total is known and can be capped.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

// Refuses an allocation: for the cap, or because the deadline passed (charged by its size, so a
// loop that builds large values stops at the deadline though it reads no property).
void* refuse(HeapContext* context, bool forCap) {
    context->lastAllocRefused = true;
    context->capRefused = context->capRefused || forCap;
    return nullptr;
}

// Once the deadline passed, a little memory is still handed out so that the engine can build the
// timeout's error object (without it every failure read "error in error handling").
constexpr std::size_t kAllocationAfterDeadline = 256 * 1024;

bool pastDeadline(HeapContext* context, std::size_t grow) {
    context->work += grow + kWorkPerAllocation;
    if (context->work < kWorkPerClockRead || task_engine_js_work_due(context) == 0) {
        return false;
    }
    if (grow > kAllocationAfterDeadline - context->allocatedAfterDeadline) {
        return true;
    }
    context->allocatedAfterDeadline += grow;
    return false;
}

void* cappedAlloc(void* udata, duk_size_t size) {
    auto* context = static_cast<HeapContext*>(udata);
    if (size > context->cap - context->allocated) {
        return refuse(context, true);
    }
    if (pastDeadline(context, size)) {
        return refuse(context, false);
    }
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
    if (raw == nullptr) {
        return refuse(context, false);
    }
    std::memcpy(raw, &size, sizeof size);
    context->allocated += size;
    context->lastAllocRefused = false;
    return raw + kBlockHeader;
}

void cappedFree(void* udata, void* ptr) {
    if (ptr == nullptr) {
        return;
    }
    auto* context = static_cast<HeapContext*>(udata);
    auto* raw = static_cast<unsigned char*>(ptr) - kBlockHeader;
    std::size_t size = 0;
    std::memcpy(&size, raw, sizeof size);
    context->allocated -= size;
    std::free(raw);
}

void* cappedRealloc(void* udata, void* ptr, duk_size_t size) {
    if (ptr == nullptr) {
        return cappedAlloc(udata, size);
    }
    if (size == 0) {
        cappedFree(udata, ptr);
        return nullptr;
    }
    auto* context = static_cast<HeapContext*>(udata);
    auto* raw = static_cast<unsigned char*>(ptr) - kBlockHeader;
    std::size_t old = 0;
    std::memcpy(&old, raw, sizeof old);
    if (size > old) {
        if (size - old > context->cap - context->allocated) {
            return refuse(context, true);
        }
        if (pastDeadline(context, size - old)) {
            return refuse(context, false);
        }
    }
    auto* moved = static_cast<unsigned char*>(std::realloc(raw, size + kBlockHeader));
    if (moved == nullptr) {
        return refuse(context, false);
    }
    std::memcpy(moved, &size, sizeof size);
    context->allocated = context->allocated - old + size;
    context->lastAllocRefused = false;
    return moved + kBlockHeader;
}

// Arms the heap's deadline for one entry into the engine.
class Deadline {
 public:
    Deadline(HeapContext& context, std::chrono::milliseconds budget) : context_(context) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(budget, std::chrono::milliseconds(1)));
        context_.timedOut = false;
        context_.capRefused = false;
        context_.work = 0;
        context_.allocatedAfterDeadline = 0;
        context_.budgetNs = ns.count();
        context_.graceWindows = 0;
        context_.deadlineNs = steadyNowNs() + ns.count();
    }
    ~Deadline() { context_.deadlineNs = 0; }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

 private:
    HeapContext& context_;
};

// Protected steps. Each runs inside duk_safe_call, so an error (a script throw, a deadline, a
// refused allocation) unwinds to the safe call and never reaches the fatal handler. They use
// only plain data: the engine unwinds with longjmp, which would skip C++ destructors.

// Installed at heap creation: array methods that walk a length refuse lengths above `cap`
// (the engine runs them in one native call that no deadline interrupts), and the hooks through
// which a script could run code outside a rule's evaluation are removed.
constexpr char kSandboxSource[] = R"JS(function (cap) {
    'use strict';
    var apply = Reflect.apply;
    var defineProperty = Object.defineProperty;
    var preventExtensions = Object.preventExtensions;
    var isArray = Array.isArray;
    var toObject = Object;
    var Range = RangeError;
    var proto = Array.prototype;

    function refuse(n) {
        return new Range('array length ' + n + ' is above the limit of ' + cap);
    }
    function checked(original) {
        return function () {
            var n = toObject(this).length;
            if (n > cap) { throw refuse(n); }
            return apply(original, this, arguments);
        };
    }
    function checkedConcat(original) {
        return function () {
            var total = isArray(this) ? this.length : 1;
            for (var i = 0; i < arguments.length; i++) {
                total += isArray(arguments[i]) ? arguments[i].length : 1;
            }
            if (total > cap) { throw refuse(total); }
            return apply(original, this, arguments);
        };
    }
    var names = ['concat', 'every', 'filter', 'forEach', 'indexOf', 'join', 'lastIndexOf', 'map',
                 'reduce', 'reduceRight', 'reverse', 'shift', 'slice', 'some', 'sort', 'splice',
                 'toLocaleString', 'toString', 'unshift'];
    for (var i = 0; i < names.length; i++) {
        var original = proto[names[i]];
        if (typeof original !== 'function') { continue; }
        defineProperty(proto, names[i], {
            value: names[i] === 'concat' ? checkedConcat(original) : checked(original),
            writable: false, enumerable: false, configurable: false
        });
    }

    // No finalizers, and no error hooks: Duktape.errCreate and errThrow do not exist and can
    // no longer be added. No collections on demand: a loop of them on a full heap ran for
    // seconds, and the backend collects on its own schedule.
    var engine = Duktape;
    delete engine.fin;
    delete engine.errCreate;
    delete engine.errThrow;
    delete engine.gc;
    delete engine.compact;
    preventExtensions(engine);
})JS";

struct SetupCall {
    double arrayCap = 0;
    void* exprs = nullptr;
};

duk_ret_t setupStep(duk_context* ctx, void* udata) {
    auto* call = static_cast<SetupCall*>(udata);
    duk_push_heap_stash(ctx);
    duk_push_array(ctx);
    call->exprs = duk_get_heapptr(ctx, -1);
    duk_put_prop_string(ctx, -2, "exprs");
    duk_pop(ctx);
    duk_compile_lstring(ctx, DUK_COMPILE_FUNCTION, kSandboxSource, sizeof kSandboxSource - 1);
    duk_push_number(ctx, call->arrayCap);
    duk_call(ctx, 1);
    return 0;
}

struct ResetStashCall {
    void* exprs = nullptr;
};

duk_ret_t resetStashStep(duk_context* ctx, void* udata) {
    auto* call = static_cast<ResetStashCall*>(udata);
    duk_push_heap_stash(ctx);
    duk_push_array(ctx);
    call->exprs = duk_get_heapptr(ctx, -1);
    duk_put_prop_string(ctx, -2, "exprs");
    return 0;
}

struct CompileCall {
    const char* source = nullptr;
    std::size_t length = 0;
    bool functionText = false;
    void* exprs = nullptr;
    // Where the function goes in the stash array.
    std::uint32_t index = 0;
    bool isFunction = false;
    void* function = nullptr;
};

duk_ret_t compileStep(duk_context* ctx, void* udata) {
    auto* call = static_cast<CompileCall*>(udata);
    if (call->functionText) {
        // Runs the text once: "(" + text + ")" must evaluate to a function.
        duk_eval_lstring(ctx, call->source, call->length);
    } else {
        duk_compile_lstring(ctx, DUK_COMPILE_FUNCTION, call->source, call->length);
    }
    if (!duk_is_function(ctx, -1)) {
        return 0;
    }
    duk_push_heapptr(ctx, call->exprs);
    duk_dup(ctx, -2);
    duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(call->index));
    call->isFunction = true;
    call->function = duk_get_heapptr(ctx, -2);
    return 0;
}

struct ReleaseCall {
    void* exprs = nullptr;
    std::uint32_t index = 0;
};

duk_ret_t releaseStep(duk_context* ctx, void* udata) {
    auto* call = static_cast<ReleaseCall*>(udata);
    duk_push_heapptr(ctx, call->exprs);
    duk_del_prop_index(ctx, -1, call->index);
    return 0;
}

void pushValue(duk_context* ctx, const JsValue& value) {
    switch (value.type) {
        case JsValue::Type::String:
            duk_push_string(ctx, value.string_value.c_str());
            break;
        case JsValue::Type::Number:
            duk_push_number(ctx, value.number_value);
            break;
        case JsValue::Type::Bool:
            duk_push_boolean(ctx, value.bool_value ? 1 : 0);
            break;
        case JsValue::Type::Null:
            duk_push_null(ctx);
            break;
        case JsValue::Type::Undefined:
            duk_push_undefined(ctx);
            break;
    }
}

struct EvalCall {
    void* function = nullptr;
    const std::vector<JsValue>* args = nullptr;
    const JsParams* params = nullptr;  // null: positional call
    bool asBool = false;
};

// Leaves one value: the truth value for a condition; otherwise a string, boolean, null or
// undefined as returned, anything else through ToNumber (which may run script code).
duk_ret_t evalStep(duk_context* ctx, void* udata) {
    auto* call = static_cast<EvalCall*>(udata);
    const auto& args = *call->args;
    duk_push_heapptr(ctx, call->function);
    duk_idx_t nargs = 0;
    if (call->params == nullptr) {
        duk_require_stack(ctx, static_cast<duk_idx_t>(args.size()) + 1);
        for (const auto& arg : args) {
            pushValue(ctx, arg);
        }
        nargs = static_cast<duk_idx_t>(args.size());
    } else {
        duk_push_array(ctx);
        for (std::size_t i = 0; i < args.size(); ++i) {
            pushValue(ctx, args[i]);
            duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
        }
        duk_push_object(ctx);
        for (const auto& param : *call->params) {
            pushValue(ctx, param.second);
            duk_put_prop_lstring(ctx, -2, param.first.data(), param.first.size());
        }
        nargs = 2;
    }
    duk_call(ctx, nargs);
    if (call->asBool) {
        duk_push_boolean(ctx, duk_to_boolean(ctx, -1));
        return 1;
    }
    switch (duk_get_type(ctx, -1)) {
        case DUK_TYPE_STRING:
        case DUK_TYPE_BOOLEAN:
        case DUK_TYPE_NULL:
        case DUK_TYPE_UNDEFINED:
            break;
        default:
            duk_to_number(ctx, -1);
            break;
    }
    return 1;
}

// The result of a successful evalStep, on top of the stack.
void takeResult(duk_context* ctx, bool asBool, bool& boolOut, JsValue& valueOut) {
    if (asBool) {
        boolOut = duk_get_boolean(ctx, -1) != 0;
        return;
    }
    switch (duk_get_type(ctx, -1)) {
        case DUK_TYPE_STRING: {
            const char* s = duk_get_string(ctx, -1);
            valueOut = JsValue::string(s != nullptr ? s : "");
            break;
        }
        case DUK_TYPE_BOOLEAN:
            valueOut = JsValue::boolean(duk_get_boolean(ctx, -1) != 0);
            break;
        case DUK_TYPE_NULL:
            valueOut = JsValue::null();
            break;
        case DUK_TYPE_UNDEFINED:
            valueOut = JsValue::undefined();
            break;
        default:
            valueOut = JsValue::number(duk_get_number(ctx, -1));
            break;
    }
}

duk_ret_t collectStep(duk_context* ctx, void* /*udata*/) {
    duk_gc(ctx, DUK_GC_COMPACT);
    return 0;
}

struct PreloadCall {
    const char* program = nullptr;
};

duk_ret_t preloadStep(duk_context* ctx, void* udata) {
    duk_eval_string_noresult(ctx, static_cast<PreloadCall*>(udata)->program);
    return 0;
}

duk_ret_t toStringStep(duk_context* ctx, void* /*udata*/) {
    duk_to_string(ctx, -1);
    return 1;
}

duk_ret_t defineGetMsgStep(duk_context* ctx, void* /*udata*/) {
    duk_push_global_object(ctx);
    duk_push_string(ctx, "getMsg");
    duk_push_c_function(ctx, task_engine::native_functions::native_getMsg, 3);
    // A rule can neither replace nor delete it.
    duk_def_prop(ctx, -3,
                 DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_CLEAR_WRITABLE |
                     DUK_DEFPROP_CLEAR_CONFIGURABLE | DUK_DEFPROP_CLEAR_ENUMERABLE);
    return 0;
}

// The error on top of the stack as text, popped; "" when not even that works.
std::string takeErrorText(duk_context* ctx) {
    std::string text;
    if (duk_safe_call(ctx, toStringStep, nullptr, 1, 1) == DUK_EXEC_SUCCESS) {
        const char* s = duk_get_string(ctx, -1);
        text = s != nullptr ? s : "";
    }
    duk_pop(ctx);
    return text;
}

// Restores the value stack height on every way out.
class StackGuard {
 public:
    explicit StackGuard(duk_context* ctx) : ctx_(ctx), top_(duk_get_top(ctx)) {}
    ~StackGuard() { duk_set_top(ctx_, top_); }
    StackGuard(const StackGuard&) = delete;
    StackGuard& operator=(const StackGuard&) = delete;

 private:
    duk_context* ctx_;
    duk_idx_t top_;
};

// Text classification and rewriting -----------------------------------------------------------

bool compile_literal(const std::string& text, bool asBool, JsExpr& out) {
    double number = 0.0;
    bool boolean = false;
    switch (scan::classifyLiteral(text, number, boolean)) {
        case scan::LiteralKind::Empty:
            out.kind = JsExpr::Kind::Bool;
            out.bool_value = false;
            return true;
        case scan::LiteralKind::Number:
            if (asBool) {
                out.kind = JsExpr::Kind::Bool;
                out.bool_value = number != 0.0;
            } else {
                out.kind = JsExpr::Kind::Number;
                out.number_value = number;
            }
            return true;
        case scan::LiteralKind::Bool:
            out.kind = JsExpr::Kind::Bool;
            out.bool_value = boolean;
            return true;
        case scan::LiteralKind::String:
            out.kind = JsExpr::Kind::String;
            out.string_value = scan::unescapeStringLiteral(text);
            return true;
        case scan::LiteralKind::Function:
        case scan::LiteralKind::Expression:
            return false;
    }
    return false;
}

std::string to_js_arguments_expr(const std::string& text) {
    return scan::replaceTokens(text, scan::findArgTokens(text), "arguments[", "]");
}

std::string to_js_expr(const std::string& text) {
    return scan::replaceTokens(text, scan::findArgTokens(text), "args[", "]");
}

std::string strip_param_prefixes(const std::string& text) {
    return scan::replaceTokens(text, scan::findParamTokens(text), "", "");
}

std::string make_wrapper_expr(const std::string& body) {
    return "function(){'use strict';return (" + body + ");}";
}

std::string make_wrapper_expr_with_params(const std::string& body,
                                          const std::vector<std::string>& names) {
    std::string text = "function(args, params){'use strict';";
    for (const auto& name : names) {
        text += "var " + name + "=params." + name + ";";
    }
    return text + "return (" + body + ");}";
}

void setFailure(JsFailure* why, JsFailure failure) {
    if (why != nullptr) {
        *why = failure;
    }
}

}  // namespace

// Heap --------------------------------------------------------------------------------------

struct JsBackend::Heap {
    HeapContext context;
    duk_context* ctx = nullptr;
    // Heap pointer of the stash array "exprs", which anchors every compiled function.
    void* exprs = nullptr;
    // The function anchored at each stash index in this heap; null for released entries and for
    // texts that no longer compiled when the heap was rebuilt.
    std::vector<void*> functions;
};

std::unique_ptr<JsBackend::Heap> JsBackend::createHeap() const {
    auto heap = std::make_unique<Heap>();
    heap->context.cap = limits_.heapBytes;
    heap->ctx =
        duk_create_heap(cappedAlloc, cappedRealloc, cappedFree, &heap->context, jsb_fatal_handler);
    if (heap->ctx == nullptr) {
        return nullptr;
    }
    SetupCall setup;
    setup.arrayCap = static_cast<double>(limits_.maxArrayLength);
    int rc = DUK_EXEC_ERROR;
    {
        Deadline deadline(heap->context, limits_.preload);
        rc = duk_safe_call(heap->ctx, setupStep, &setup, 0, 1);
    }
    duk_set_top(heap->ctx, 0);
    if (rc != DUK_EXEC_SUCCESS) {
        destroyHeap(std::move(heap));
        return nullptr;
    }
    heap->exprs = setup.exprs;
    return heap;
}

void JsBackend::destroyHeap(std::unique_ptr<Heap> heap) const {
    if (!heap || heap->ctx == nullptr) {
        return;
    }
    Deadline deadline(heap->context, limits_.collection);
    duk_destroy_heap(heap->ctx);
    heap->ctx = nullptr;
}

bool JsBackend::installNatives(Heap& heap) {
    heap.context.cache = cache_.get();
    if (!cache_) {
        return true;
    }
    StackGuard stack(heap.ctx);
    Deadline deadline(heap.context, limits_.compile);
    return duk_safe_call(heap.ctx, defineGetMsgStep, nullptr, 0, 1) == DUK_EXEC_SUCCESS;
}

void JsBackend::preload(Heap& heap, const std::string& program) {
    StackGuard stack(heap.ctx);
    PreloadCall call;
    call.program = program.c_str();
    int rc = DUK_EXEC_ERROR;
    {
        Deadline deadline(heap.context, limits_.preload);
        rc = duk_safe_call(heap.ctx, preloadStep, &call, 0, 1);
    }
    if (rc != DUK_EXEC_SUCCESS) {
        std::string text;
        {
            // The error's text comes from script code too; it gets a deadline of its own.
            Deadline deadline(heap.context, limits_.compile);
            text = takeErrorText(heap.ctx);
        }
        throw std::runtime_error("JS preload failed: " + text);
    }
}

// Construction ------------------------------------------------------------------------------

JsBackend::JsBackend() : JsBackend(std::string(), Limits{}) {}

JsBackend::JsBackend(const std::string& customFunctionsDir)
    : JsBackend(customFunctionsDir, Limits{}) {}

JsBackend::JsBackend(const std::string& customFunctionsDir, const Limits& limits)
    : limits_(limits) {
    heap_ = createHeap();
    if (!heap_) {
        throw std::runtime_error("Duktape heap creation failed");
    }
    hasHeap_.store(true);
    try {
        registerJavaScriptFunctions(customFunctionsDir);
    } catch (...) {
        destroyHeap(std::move(heap_));
        throw;
    }
}

JsBackend::~JsBackend() {
    destroyHeap(std::move(heap_));
}

bool JsBackend::hasHeap() const {
    return hasHeap_.load(std::memory_order_relaxed);
}

// Compilation -------------------------------------------------------------------------------

// The steps both compilers share: checks, reset of `out`, literals. Returns whether the text
// still needs the engine; `done` tells the result otherwise.
bool JsBackend::prepareCompile(const std::string& text, bool asBool, JsExpr& out, JsFailure* why,
                               std::string& trimmed, bool& done) const {
    setFailure(why, JsFailure::None);
    done = false;
    if (!hasHeap()) {
        setFailure(why, JsFailure::NoHeap);
        return false;
    }
    out = JsExpr{};
    out.as_bool = asBool;
    if (text.size() > limits_.maxExpressionBytes) {
        setFailure(why, JsFailure::TooLong);
        return false;
    }
    trimmed = utils::string::trim(text);
    done = compile_literal(trimmed, asBool, out);
    return !done;
}

bool JsBackend::compile(const std::string& text, bool asBool, JsExpr& out, JsFailure* why) {
    std::string trimmed;
    bool done = false;
    if (!prepareCompile(text, asBool, out, why, trimmed, done)) {
        return done;
    }
    if (scan::looksLikeFunction(trimmed)) {
        return compileFunction("(" + trimmed + ")", true, out, why);
    }
    return compileFunction(make_wrapper_expr(to_js_arguments_expr(trimmed)), false, out, why);
}

bool JsBackend::compile_with_params(const std::string& text,
                                    const std::vector<std::string>& paramNames, bool asBool,
                                    JsExpr& out, JsFailure* why) {
    std::string trimmed;
    bool done = false;
    if (!prepareCompile(text, asBool, out, why, trimmed, done)) {
        return done;
    }
    if (scan::looksLikeFunction(trimmed)) {
        setFailure(why, JsFailure::Rejected);
        return false;
    }
    const std::string body = to_js_expr(strip_param_prefixes(trimmed));
    if (!compileFunction(make_wrapper_expr_with_params(body, paramNames), false, out, why)) {
        return false;
    }
    out.call_style = JsExpr::CallStyle::ArgsAndParams;
    return true;
}

bool JsBackend::compileFunction(const std::string& source, bool functionText, JsExpr& out,
                                JsFailure* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto index = static_cast<std::uint32_t>(slots_.size());
    void* function = nullptr;
    JsFailure failure = compileInto(*heap_, source, functionText, index, function);
    if (failure == JsFailure::OutOfMemory && heapIsFull(*heap_) && rebuildHeap()) {
        failure = compileInto(*heap_, source, functionText, index, function);
    }
    if (failure != JsFailure::None) {
        setFailure(why, failure);
        return false;
    }
    slots_.push_back(Slot{function, source, functionText});
    ++anchoredCount_;
    rebuildHopeless_ = false;
    out.fn_heapptr = function;
    out.stash_index = index;
    out.kind = JsExpr::Kind::Function;
    out.call_style = JsExpr::CallStyle::Positional;
    return true;
}

JsFailure JsBackend::compileInto(Heap& heap, const std::string& source, bool functionText,
                                 std::uint32_t index, void*& function) const {
    StackGuard stack(heap.ctx);
    CompileCall call;
    call.source = source.data();
    call.length = source.size();
    call.functionText = functionText;
    call.exprs = heap.exprs;
    call.index = index;
    const std::size_t before = heap.context.allocated;
    int rc = DUK_EXEC_ERROR;
    {
        Deadline deadline(heap.context, limits_.compile);
        rc = duk_safe_call(heap.ctx, compileStep, &call, 0, 1);
    }
    if (rc != DUK_EXEC_SUCCESS) {
        return heap.context.timedOut     ? JsFailure::Timeout
               : heap.context.capRefused ? JsFailure::OutOfMemory
                                         : JsFailure::Rejected;
    }
    if (!call.isFunction) {
        return JsFailure::Rejected;
    }
    // A function text runs once here; one that keeps a quarter of the heap (a table filled at
    // load) would leave every rule short of memory, and fill the heap again at every rebuild.
    if (heap.context.allocated > before + heap.context.cap / 4) {
        releaseFrom(heap, index);
        return JsFailure::OutOfMemory;
    }
    if (heap.functions.size() <= index) {
        heap.functions.resize(static_cast<std::size_t>(index) + 1, nullptr);
    }
    heap.functions[index] = call.function;
    function = call.function;
    return JsFailure::None;
}

bool JsBackend::heapIsFull(const Heap& heap) {
    return heap.context.allocated >= heap.context.cap / 2;
}

// Evaluation --------------------------------------------------------------------------------

bool JsBackend::eval_bool(const JsExpr& expr, const std::vector<JsValue>& args, bool& out,
                          JsFailure* why) {
    setFailure(why, JsFailure::None);
    if (!hasHeap()) {
        setFailure(why, JsFailure::NoHeap);
        return false;
    }
    switch (expr.kind) {
        case JsExpr::Kind::Bool:
            out = expr.bool_value;
            return true;
        case JsExpr::Kind::Number:
            out = expr.number_value != 0.0;
            return true;
        case JsExpr::Kind::String:
            out = !expr.string_value.empty();
            return true;
        default:
            break;
    }
    JsValue unused;
    return evaluate(expr, args, nullptr, true, out, unused, why);
}

bool JsBackend::eval_value(const JsExpr& expr, const std::vector<JsValue>& args, JsValue& out,
                           JsFailure* why) {
    static const JsParams emptyParams;
    return eval_value_with_params(expr, args, emptyParams, out, why);
}

bool JsBackend::eval_value_with_params(const JsExpr& expr, const std::vector<JsValue>& args,
                                       const JsParams& params, JsValue& out, JsFailure* why) {
    setFailure(why, JsFailure::None);
    if (!hasHeap()) {
        setFailure(why, JsFailure::NoHeap);
        return false;
    }
    switch (expr.kind) {
        case JsExpr::Kind::Number:
            out = JsValue::number(expr.number_value);
            return true;
        case JsExpr::Kind::Bool:
            out = JsValue::boolean(expr.bool_value);
            return true;
        case JsExpr::Kind::String:
            out = JsValue::string(expr.string_value);
            return true;
        default:
            break;
    }
    bool unused = false;
    const bool withParams = expr.call_style == JsExpr::CallStyle::ArgsAndParams;
    return evaluate(expr, args, withParams ? &params : nullptr, false, unused, out, why);
}

bool JsBackend::evaluate(const JsExpr& expr, const std::vector<JsValue>& args,
                         const JsParams* params, bool asBool, bool& boolOut, JsValue& valueOut,
                         JsFailure* why) {
    if (expr.kind != JsExpr::Kind::Function || expr.fn_heapptr == nullptr) {
        setFailure(why, JsFailure::NotCompiled);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    bool retried = false;
    for (;;) {
        // Only a function still anchored at its index is called: released handles, handles from
        // before a clear, and texts that did not compile again in a rebuilt heap fail.
        void* function = anchoredFunction(expr);
        if (function == nullptr) {
            setFailure(why, JsFailure::NotCompiled);
            return false;
        }
        Heap& heap = *heap_;
        JsFailure failure = JsFailure::None;
        {
            StackGuard stack(heap.ctx);
            EvalCall call;
            call.function = function;
            call.args = &args;
            call.params = params;
            call.asBool = asBool;
            int rc = DUK_EXEC_ERROR;
            {
                Deadline deadline(heap.context, limits_.evaluation);
                rc = duk_safe_call(heap.ctx, evalStep, &call, 0, 1);
            }
            if (rc == DUK_EXEC_SUCCESS) {
                takeResult(heap.ctx, asBool, boolOut, valueOut);
            } else {
                failure = heap.context.timedOut     ? JsFailure::Timeout
                          : heap.context.capRefused ? JsFailure::OutOfMemory
                                                    : JsFailure::ScriptError;
            }
        }
        if (failure == JsFailure::None) {
            collectTemporaryObjectsIfNeeded();
            return true;
        }
        setFailure(why, failure);
        // A heap at its cap fails every later call of every rule: it is replaced by a fresh one
        // with every expression compiled again, and the call runs once more there.
        if (failure == JsFailure::OutOfMemory && heapIsFull(*heap_) && rebuildHeap() && !retried) {
            retried = true;
            continue;
        }
        collectTemporaryObjectsIfNeeded();
        return false;
    }
}

void* JsBackend::anchoredFunction(const JsExpr& expr) const {
    const std::size_t index = expr.stash_index;
    if (index >= slots_.size() || slots_[index].token != expr.fn_heapptr ||
        index >= heap_->functions.size()) {
        return nullptr;
    }
    return heap_->functions[index];
}

// Bookkeeping -------------------------------------------------------------------------------

void JsBackend::release(const JsExpr& expr) {
    if (expr.kind != JsExpr::Kind::Function || expr.fn_heapptr == nullptr || !hasHeap()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t index = expr.stash_index;
    if (index >= slots_.size() || slots_[index].token != expr.fn_heapptr) {
        return;
    }
    releaseFrom(*heap_, expr.stash_index);
    slots_[index] = Slot{};
    rebuildHopeless_ = false;
    if (anchoredCount_ > 0) {
        --anchoredCount_;
    }
}

void JsBackend::releaseFrom(Heap& heap, std::uint32_t index) const {
    StackGuard stack(heap.ctx);
    ReleaseCall call;
    call.exprs = heap.exprs;
    call.index = index;
    {
        Deadline deadline(heap.context, limits_.collection);
        // Should the delete fail, the function stays anchored until the next clear; the handle
        // is dropped all the same.
        (void)duk_safe_call(heap.ctx, releaseStep, &call, 0, 1);
    }
    if (index < heap.functions.size()) {
        heap.functions[index] = nullptr;
    }
}

std::unique_ptr<JsBackend::Heap> JsBackend::createReadyHeap() {
    std::unique_ptr<Heap> fresh = createHeap();
    bool ready = fresh != nullptr;
    if (ready && !customProgram_.empty()) {
        try {
            preload(*fresh, customProgram_);
        } catch (const std::exception&) {
            ready = false;
        }
    }
    if (ready) {
        ready = installNatives(*fresh);
    }
    if (!ready) {
        destroyHeap(std::move(fresh));
        return nullptr;
    }
    return fresh;
}

void JsBackend::replaceHeap(std::unique_ptr<Heap> fresh) {
    std::swap(heap_, fresh);
    destroyHeap(std::move(fresh));
    evaluationsSinceCollection_ = 0;
}

bool JsBackend::rebuildHeap() {
    // When the compiled expressions alone (nearly) fill the heap, a rebuild cannot help: it is
    // not tried again until the set of expressions changes.
    if (rebuildHopeless_) {
        return false;
    }
    // A text that no longer compiles is left out: its handle fails from now on. A function text
    // whose run keeps a quarter of the heap is left out too, and the heap made once more without
    // what it kept.
    std::vector<bool> leftOut(slots_.size(), false);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_ptr<Heap> fresh = createReadyHeap();
        if (!fresh) {
            return false;
        }
        fresh->functions.assign(slots_.size(), nullptr);
        bool again = false;
        for (std::size_t i = 0; i < slots_.size() && !again; ++i) {
            const Slot& slot = slots_[i];
            if (slot.token == nullptr || leftOut[i]) {
                continue;
            }
            void* function = nullptr;
            const JsFailure failure = compileInto(*fresh, slot.source, slot.functionText,
                                                  static_cast<std::uint32_t>(i), function);
            if (failure == JsFailure::OutOfMemory && fresh->context.capRefused) {
                destroyHeap(std::move(fresh));
                rebuildHopeless_ = true;
                return false;
            }
            if (failure != JsFailure::None) {
                leftOut[i] = true;
                again = failure == JsFailure::OutOfMemory;
            }
        }
        if (again && attempt == 0) {
            destroyHeap(std::move(fresh));
            continue;
        }
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (leftOut[i] && slots_[i].token != nullptr) {
                slots_[i] = Slot{};
                if (anchoredCount_ > 0) {
                    --anchoredCount_;
                }
            }
        }
        // Compiled expressions that fill half the heap by themselves leave no room a rebuild
        // could win back.
        rebuildHopeless_ = heapIsFull(*fresh);
        replaceHeap(std::move(fresh));
        ++rebuilds_;
        return true;
    }
    return false;
}

bool JsBackend::clearCompiledExpressions() {
    std::lock_guard<std::mutex> lock(mutex_);
    anchoredCount_ = 0;
    evaluationsSinceCollection_ = 0;
    slots_.clear();
    rebuildHopeless_ = false;
    // A fresh heap: globals a rule file altered (an altered Math, functions it defined) go with
    // the old one.
    if (std::unique_ptr<Heap> fresh = createReadyHeap()) {
        replaceHeap(std::move(fresh));
        return true;
    }
    // Keep the old heap, but drop its expressions.
    Heap& heap = *heap_;
    StackGuard stack(heap.ctx);
    ResetStashCall call;
    {
        Deadline deadline(heap.context, limits_.collection);
        if (duk_safe_call(heap.ctx, resetStashStep, &call, 0, 1) == DUK_EXEC_SUCCESS) {
            heap.exprs = call.exprs;
        }
    }
    heap.functions.clear();
    collectTemporaryObjectsNow();
    return false;
}

std::uint64_t JsBackend::compiledExpressionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return anchoredCount_;
}

std::uint64_t JsBackend::collectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return collections_;
}

std::uint64_t JsBackend::heapRebuildCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rebuilds_;
}

std::size_t JsBackend::heapBytesInUse() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heap_ ? heap_->context.allocated : 0;
}

void JsBackend::collectTemporaryObjectsNow() {
    evaluationsSinceCollection_ = 0;
    ++collections_;
    Heap& heap = *heap_;
    StackGuard stack(heap.ctx);
    Deadline deadline(heap.context, limits_.collection);
    (void)duk_safe_call(heap.ctx, collectStep, nullptr, 0, 1);
}

void JsBackend::collectTemporaryObjectsIfNeeded() {
    if (++evaluationsSinceCollection_ >= kEvaluationsPerCollection) {
        collectTemporaryObjectsNow();
    }
}

// Custom functions --------------------------------------------------------------------------

std::vector<std::string> JsBackend::findJsFiles(const std::string& directory) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    if (directory.empty()) {
        return files;
    }
    const fs::path dir(directory);
    if (!fs::exists(dir) || !fs::is_directory(dir)) {
        return files;
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".js") {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool JsBackend::loadJsFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

void JsBackend::registerJavaScriptFunctions(const std::string& directory) {
    if (!hasHeap() || directory.empty()) {
        return;
    }
    std::string program;
    for (const auto& path : findJsFiles(directory)) {
        std::string content;
        if (!loadJsFile(path, content)) {
            continue;
        }
        program += "\n/* " + std::filesystem::path(path).filename().string() + " */\n";
        program += content;
        program += "\n";
    }
    if (program.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    preload(*heap_, program);
    customProgram_ += program;
}

bool JsBackend::attachMessageCache(std::shared_ptr<DeviceMessageCache> cache) {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_ = std::move(cache);
    if (!heap_) {
        return false;
    }
    return installNatives(*heap_);
}

}  // namespace task_engine::js
