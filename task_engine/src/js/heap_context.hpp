#pragma once

// Internal to the task engine library: what the engine's callbacks (allocator, deadline check,
// native functions) find in the heap's user data.

#include <cstddef>
#include <cstdint>
#include <string>

#include "duktape.h"

namespace task_engine {
class DeviceMessageCache;
}

namespace task_engine::js::detail {

struct HeapContext {
    // Work reported by native code since the clock was last read (units of about a byte of
    // simple work; a property access counts 1024). The engine's patched code adds to it in place
    // through the heap's user data pointer, so it stays the first member.
    std::size_t work = 0;
    // Steady-clock nanoseconds after which the executor throws "execution timeout"; 0: none.
    std::int64_t deadlineNs = 0;
    // Set by the deadline check when it fired during the current call.
    bool timedOut = false;
    // The call's budget, and the check windows used once the wall deadline passed: a thread
    // preempted on a loaded machine has not used its budget, so the call ends only once the
    // thread is seen running for most of a window.
    std::int64_t budgetNs = 0;
    std::uint32_t graceWindows = 0;
    std::int64_t windowWallNs = 0;
    std::int64_t windowCpuNs = 0;
    // Bytes handed out by the heap's allocator, and their cap.
    std::size_t allocated = 0;
    std::size_t cap = 0;
    // The last allocation was refused (the cap, or the deadline): the engine must not retry it
    // after collections.
    bool lastAllocRefused = false;
    // An allocation was refused for the cap during the current entry into the engine.
    bool capRefused = false;
    // Bytes handed out since the deadline passed (for the error object of the timeout).
    std::size_t allocatedAfterDeadline = 0;
    // The cache getMsg reads; owned by the backend.
    DeviceMessageCache* cache = nullptr;
    // getMsg's string result: it lives here, not on the native's stack, so that no C++ object
    // is alive when the engine may unwind the native with longjmp.
    std::string scratch;
};

static_assert(offsetof(HeapContext, work) == 0, "the engine adds to the work counter in place");

inline HeapContext* heapContext(duk_context* ctx) {
    duk_memory_functions functions;
    duk_get_memory_functions(ctx, &functions);
    return static_cast<HeapContext*>(functions.udata);
}

}  // namespace task_engine::js::detail

namespace task_engine::native_functions {
// The script function getMsg(device_id, msg_id, stringkey).
duk_ret_t native_getMsg(duk_context* ctx);
}  // namespace task_engine::native_functions
