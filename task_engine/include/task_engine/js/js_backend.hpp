#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace task_engine {
class DeviceMessageCache;
}

namespace task_engine::js {

// One value going into or coming out of JavaScript. Fields other than the one of `type` hold
// their empty values in every value the backend produces.
struct JsValue {
    enum class Type : std::uint8_t { String = 0, Number = 1, Bool = 2, Null = 3, Undefined = 4 };

    Type type = Type::Undefined;
    std::string string_value;
    double number_value = 0.0;
    bool bool_value = false;

    static JsValue string(std::string text);
    static JsValue number(double value);
    static JsValue boolean(bool value);
    static JsValue null();
    static JsValue undefined();
};

// One compiled expression: a constant, or a handle to a function anchored in the backend's heap.
// A plain value: copies share the compiled function; nothing is released by a destructor.
struct JsExpr {
    enum class Kind : std::uint8_t { None = 0, Number = 1, Bool = 2, String = 3, Function = 4 };
    enum class CallStyle : std::uint8_t { Positional = 1, ArgsAndParams = 2 };

    void* fn_heapptr = nullptr;
    std::uint32_t stash_index = 0;
    Kind kind = Kind::None;
    CallStyle call_style = static_cast<CallStyle>(0);
    bool as_bool = false;
    double number_value = 0.0;
    bool bool_value = false;
    std::string string_value;
};

using JsParams = std::map<std::string, JsValue>;

// Why a compile or evaluation failed; callers that log time-outs pass a pointer to one.
enum class JsFailure : std::uint8_t {
    None = 0,
    NoHeap,       // the backend has no heap
    TooLong,      // the text is longer than Limits::maxExpressionBytes
    NotCompiled,  // nothing compiled, released, or compiled before the heap was replaced
    Rejected,     // syntax error, or a text that is not what the call accepts
    ScriptError,  // the script threw
    Timeout,      // the deadline of the call passed
    OutOfMemory,  // an allocation was refused for the heap's memory cap
};

const char* toString(JsFailure failure);

// Turns the short JavaScript texts of the rule file into constants or functions kept in one
// engine heap, and evaluates them with the values of a device message as arguments.
//
// The heap is a sandbox: every entry into the engine runs under a deadline, the heap's memory is
// capped, the array methods that walk a length refuse lengths above a cap, and every engine step
// of this class runs inside a protected call, so no script, rule text or allocation failure can
// reach the engine's fatal handler.
//
// A heap that reaches its cap is rebuilt: a call that fails for memory while the heap holds half
// its cap or more gets a fresh heap (sandbox, custom functions, getMsg) in which every anchored
// expression is compiled again from its text at its index, and runs once more there. Handles
// stay valid across a rebuild; a text that does not compile again, or whose run fills the heap
// again, is left out and its handle fails as released.
class JsBackend {
 public:
    struct Limits {
        std::chrono::milliseconds evaluation{10};
        std::chrono::milliseconds compile{50};
        std::chrono::milliseconds preload{500};
        // Garbage collection and heap destruction.
        std::chrono::milliseconds collection{50};
        std::size_t heapBytes = 32u * 1024u * 1024u;
        std::size_t maxArrayLength = 1000000;
        std::size_t maxExpressionBytes = 4096;
    };

    JsBackend();
    explicit JsBackend(const std::string& customFunctionsDir);
    JsBackend(const std::string& customFunctionsDir, const Limits& limits);
    ~JsBackend();

    JsBackend(const JsBackend&) = delete;
    JsBackend& operator=(const JsBackend&) = delete;

    bool compile(const std::string& text, bool asBool, JsExpr& out, JsFailure* why = nullptr);
    bool compile_with_params(const std::string& text, const std::vector<std::string>& paramNames,
                             bool asBool, JsExpr& out, JsFailure* why = nullptr);

    bool eval_bool(const JsExpr& expr, const std::vector<JsValue>& args, bool& out,
                   JsFailure* why = nullptr);
    bool eval_value(const JsExpr& expr, const std::vector<JsValue>& args, JsValue& out,
                    JsFailure* why = nullptr);
    bool eval_value_with_params(const JsExpr& expr, const std::vector<JsValue>& args,
                                const JsParams& params, JsValue& out, JsFailure* why = nullptr);

    void release(const JsExpr& expr);

    // Drops every compiled expression and every global a rule file set: the heap is replaced by
    // a fresh one with the sandbox, the custom functions and getMsg installed again. Returns false
    // when no fresh heap could be made; the old heap is then kept with its expressions dropped.
    bool clearCompiledExpressions();
    std::uint64_t compiledExpressionCount() const;

    // Custom functions: every ".js" file of `directory`, evaluated once as one program. Throws
    // std::runtime_error "JS preload failed: ..." when the program fails.
    void registerJavaScriptFunctions(const std::string& directory);
    static std::vector<std::string> findJsFiles(const std::string& directory);
    static bool loadJsFile(const std::string& path, std::string& out);

    // Makes the script function getMsg read `cache` (see native_functions.hpp).
    bool attachMessageCache(std::shared_ptr<DeviceMessageCache> cache);

    bool hasHeap() const;
    const Limits& limits() const { return limits_; }
    // Compacting collections run so far (every 1024 function evaluations).
    std::uint64_t collectionCount() const;
    // Heaps rebuilt so far because one reached its memory cap.
    std::uint64_t heapRebuildCount() const;
    // Bytes the current heap holds against `Limits::heapBytes` (0 without a heap).
    std::size_t heapBytesInUse() const;

    static constexpr std::uint64_t kEvaluationsPerCollection = 1024;

 private:
    struct Heap;
    // One stash index: what was compiled there, kept to compile it again in a rebuilt heap.
    struct Slot {
        // The handle's fn_heapptr (the function's heap pointer when it was first compiled);
        // null once released.
        void* token = nullptr;
        std::string source;
        bool functionText = false;
    };

    std::unique_ptr<Heap> createHeap() const;
    // A heap with the sandbox, the custom functions and getMsg; null when one cannot be made.
    std::unique_ptr<Heap> createReadyHeap();
    void destroyHeap(std::unique_ptr<Heap> heap) const;
    void replaceHeap(std::unique_ptr<Heap> fresh);
    bool rebuildHeap();
    static bool heapIsFull(const Heap& heap);
    bool installNatives(Heap& heap);
    void preload(Heap& heap, const std::string& program);
    bool prepareCompile(const std::string& text, bool asBool, JsExpr& out, JsFailure* why,
                        std::string& trimmed, bool& done) const;
    bool compileFunction(const std::string& source, bool functionText, JsExpr& out, JsFailure* why);
    JsFailure compileInto(Heap& heap, const std::string& source, bool functionText,
                          std::uint32_t index, void*& function) const;
    void releaseFrom(Heap& heap, std::uint32_t index) const;
    void* anchoredFunction(const JsExpr& expr) const;
    bool evaluate(const JsExpr& expr, const std::vector<JsValue>& args, const JsParams* params,
                  bool asBool, bool& boolOut, JsValue& valueOut, JsFailure* why);
    void collectTemporaryObjectsNow();
    void collectTemporaryObjectsIfNeeded();

    Limits limits_;
    std::unique_ptr<Heap> heap_;
    std::atomic<bool> hasHeap_{false};
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::uint64_t anchoredCount_ = 0;
    std::uint64_t evaluationsSinceCollection_ = 0;
    std::uint64_t collections_ = 0;
    std::uint64_t rebuilds_ = 0;
    // The last rebuild ran out of memory compiling the anchored expressions again.
    bool rebuildHopeless_ = false;
    // What every fresh heap gets again.
    std::string customProgram_;
    std::shared_ptr<DeviceMessageCache> cache_;
};

}  // namespace task_engine::js
