#pragma once

// Internal to the task engine library: what the timer, stream and route parsers share.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SwJsonObject.h"
#include "device_linker/msg/device_message.hpp"
#include "task_engine/data/output_message.hpp"
#include "task_engine/js/js_backend.hpp"
#include "task_engine/log_throttle.hpp"

namespace task_engine::detail {

using LogFn = std::function<void(const std::string&)>;

// The two readers of "output_msg" agree on the format but differ in a few messages and rules.
enum class OutputDialect { Timer, Stream };

std::optional<data::OutputMessage> parseOutputMessage(const SwJsonObject& object,
                                                      js::JsBackend* backend, OutputDialect dialect,
                                                      const LogFn& log);

void releaseOutputMessageExpressions(js::JsBackend* backend, data::OutputMessage& message);

// Releases what a parser compiled for an object it then rejects.
template <class T>
class ExpressionCleanupGuard {
 public:
    using ReleaseFn = void (*)(js::JsBackend*, T&);
    ExpressionCleanupGuard(js::JsBackend* backend, T* object, ReleaseFn release)
        : backend_(backend), object_(object), release_(release) {}
    ~ExpressionCleanupGuard() {
        if (armed_ && release_ != nullptr && object_ != nullptr) {
            release_(backend_, *object_);
        }
    }
    void dismiss() { armed_ = false; }
    ExpressionCleanupGuard(const ExpressionCleanupGuard&) = delete;
    ExpressionCleanupGuard& operator=(const ExpressionCleanupGuard&) = delete;

 private:
    js::JsBackend* backend_;
    T* object_;
    ReleaseFn release_;
    bool armed_ = true;
};

// Releases and empties an optional compiled expression.
void releaseExpr(js::JsBackend* backend, std::optional<js::JsExpr>& expr);

// The N of every arg_N token, in order of first appearance, without repeats. A number too large
// for 64 bits counts as the largest index, which no rule ever receives.
std::vector<std::uint64_t> extractArgDependencies(const std::string& text);

// The text of an "output_msg" value or a ref argument: a string as it is, an integer as the
// decimal of its low 32 bits (signed), a double without fraction the same way after truncation,
// another double in "%f" form, a boolean as true/false; none for null, objects and arrays.
std::optional<std::string> scalarText(const SwJsonValue& value);

// Item i of a template, without its value: the template's ids (zero-extended) and key i.
device_linker::msg::DeviceMessage makeItem(const data::OutputMessage& message, std::size_t i);

// Logs, at most once per 2 s per rule (`throttle`), that a value of a rule could not be computed
// for another reason than time: "Warning: <what> <where> could not be computed (<why>); <effect>
// (further failures of this <kind> are not logged for 2 s)".
template <class Log>
void reportValueFailure(const std::shared_ptr<LogThrottle>& throttle, Log&& log, js::JsFailure why,
                        const std::string& what, const std::string& where,
                        const std::string& effect, const char* kind) {
    if (!throttle || !throttle->allow()) {
        return;
    }
    log("Warning: " + what + " " + where + " could not be computed (" + js::toString(why) + "); " +
        effect + " (further failures of this " + kind + " are not logged for 2 s)");
}

// Logs, at most once per 2 s per rule (`throttle`), that a script of a rule ran out of time:
// "Warning: script time limit (10 ms) reached by <what> <where>; <effect> (further time-outs of
// this <kind> are not logged for 2 s)".
template <class Log>
void reportScriptTimeout(const std::shared_ptr<LogThrottle>& throttle, Log&& log,
                         const js::JsBackend& backend, const std::string& what,
                         const std::string& where, const std::string& effect, const char* kind) {
    if (!throttle || !throttle->allow()) {
        return;
    }
    log("Warning: script time limit (" + std::to_string(backend.limits().evaluation.count()) +
        " ms) reached by " + what + " " + where + "; " + effect + " (further time-outs of this " +
        kind + " are not logged for 2 s)");
}

}  // namespace task_engine::detail
