/*
 * Turns the "timers" section of a configuration into timer groups, one for each output topic, and
 * computes the device messages of a group on request. Loading compiles conditions and values with
 * the JsBackend, so that buildMessages has only to evaluate them. An entry that cannot be used is
 * logged and skipped, and the remaining ones are still loaded. The groups stay in groups_ until
 * clear(), which also releases their compiled expressions. No clock is kept here: the period and
 * the offset are stored, not acted on.
 */
#include "task_engine/timer_manager.hpp"

#include <cctype>
#include <iostream>

#include "SwJsonArray.h"
#include "rule_parsing.hpp"
#include "task_engine/utils.hpp"

namespace task_engine {

namespace {

using rcl_interfaces::msg::ParameterType;

// Drops the fraction, keeps the low 32 bits and reads them as signed: 2.9 becomes 2, and
// 2147483648 becomes -2147483648, which the range checks of the callers then see as negative.
std::int32_t readInt32(const SwJsonValue& value) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(utils::detail::jsonNumberBits(value)));
}

// Used by clear() and as the callback of the cleanup guard in parseCommand, so the command may be
// only partly filled: a condition may be there with no messages yet.
void releaseCommandExpressions(js::JsBackend* backend, TimerCommand& command) {
    if (backend == nullptr) {
        return;
    }
    detail::releaseExpr(backend, command.whenExpr);
    for (auto& message : command.messages) {
        detail::releaseOutputMessageExpressions(backend, message);
    }
}

// Whether the text of a "REQID" value lists bloc `reqId`: three decimal digits are one number,
// otherwise an even run of hexadecimal digit pairs.
bool listsReqId(const SwJsonValue& value, std::uint8_t reqId) {
    std::string text;
    if (value.isString()) {
        text = value.stringValue();
    } else if (value.isNumber()) {
        // A number is judged by its text. The integer 12 gives "12", which is read below as the
        // hexadecimal pair 0x12, that is 18, while 123 has three digits and is read as decimal. A
        // double gets six decimals and fails the tests because of its decimal point.
        text = utils::detail::jsonNumberText(value);
    } else {
        return false;
    }
    text = utils::string::trim(text);
    if (text.empty()) {
        return false;
    }
    for (auto& c : text) {
        // Upper case lets one comparison catch both "0x" and "0X". The cast to unsigned char is
        // needed because toupper is undefined for negative char values.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (text.compare(0, 2, "0X") == 0) {
        text.erase(0, 2);
    }
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // Since all three characters are known to be digits, stoi cannot throw. "012" is 12, and "300"
    // matches nothing because a bloc number fits in one byte.
    if (text.size() == 3 && isDigit(text[0]) && isDigit(text[1]) && isDigit(text[2])) {
        const int number = std::stoi(text);
        return number < 256 && number == reqId;
    }
    // This also catches the empty text left when the value was just "0x".
    if (text.size() < 2 || text.size() % 2 != 0) {
        return false;
    }
    // The whole text is checked before a pair is converted: stoi throws on a pair without a
    // leading hexadecimal digit, and one bad character voids the list even if an earlier pair
    // would have matched.
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    // Each pair is one bloc number: "0A1F" lists 10 and 31.
    for (std::size_t i = 0; i < text.size(); i += 2) {
        if (std::stoi(text.substr(i, 2), nullptr, 16) == reqId) {
            return true;
        }
    }
    return false;
}

}  // namespace

TimerManager::TimerManager(LogFn log)
    : jsBackend_(std::make_shared<js::JsBackend>()), logFn_(std::move(log)) {}

void TimerManager::log(const std::string& message) const {
    // Without a callback the messages go to standard output, so they are not lost.
    if (logFn_) {
        logFn_(message);
        return;
    }
    std::cout << "[TimerManager] " << message << std::endl;
}

bool TimerManager::parseConfig(const SwJsonObject& root) {
    return parseConfigImpl(root, true);
}

bool TimerManager::parseConfigAdditive(const SwJsonObject& root) {
    return parseConfigImpl(root, false);
}

// The return value tells whether the section could be read, not whether its timers were good:
// skipped entries still give true. An absent section is no error either.
bool TimerManager::parseConfigImpl(const SwJsonObject& root, bool clearFirst) {
    if (!jsBackend_) {
        log("TimerManager has no JsBackend configured");
        return false;
    }
    // Clearing comes before the section is looked up, so a configuration without "timers" leaves
    // the manager empty. The additive variant skips this and appends to the groups already loaded.
    if (clearFirst) {
        clear();
    }
    if (!root.contains("timers")) {
        log("No 'timers' section found in configuration");
        return true;
    }
    const SwJsonValue& timers = root["timers"];
    if (!timers.isArray()) {
        log("'timers' section is not an array");
        return false;
    }
    log("Parsing " + std::to_string(timers.toArray().size()) + " timer(s)");
    for (const auto& entry : timers.toArray()) {
        if (!entry.isObject()) {
            log("Timer entry is not an object, skipping");
            continue;
        }
        for (auto& group : parseTimerGroup(entry.toObject())) {
            groups_.push_back(std::move(group));
        }
    }
    log("Successfully parsed " + std::to_string(getTimerCount()) + " timer group(s)");
    return true;
}

// Gives one group for each accepted topic, or an empty vector once the reason for the refusal has
// been logged. The plain fields are all checked before the commands, so no script is compiled for
// an entry that those checks turn down.
std::vector<TimerGroup> TimerManager::parseTimerGroup(const SwJsonObject& entry) {
    if (!entry.contains("period_ms") || !entry.contains("output_topic") ||
        !entry.contains("cmds")) {
        log("Timer skipped: missing required fields (period_ms, output_topic, cmds)");
        return {};
    }
    const SwJsonValue& period = entry["period_ms"];
    if (!period.isNumber()) {
        log("Timer skipped: period_ms must be a number");
        return {};
    }
    const std::int32_t periodMs = readInt32(period);
    // The check runs on the converted value, so a period of 0.5 has become 0 and is refused.
    if (periodMs < 1) {
        log("Timer skipped: invalid period_ms (" + std::to_string(periodMs) + "), must be > 0");
        return {};
    }
    std::int32_t startOffsetMs = 0;
    if (entry.contains("start_offset_ms")) {
        const SwJsonValue& offset = entry["start_offset_ms"];
        if (!offset.isNumber()) {
            log("Timer skipped: start_offset_ms must be a number");
            return {};
        }
        startOffsetMs = readInt32(offset);
        // A negative offset does not cost the timer: -50 is logged and becomes 0. A value that is
        // not a number does.
        if (startOffsetMs < 0) {
            log("Timer start_offset_ms must be >= 0, clamping to 0");
            startOffsetMs = 0;
        }
    }
    std::vector<std::string> topics;
    const SwJsonValue& topic = entry["output_topic"];
    if (topic.isString()) {
        if (!topic.stringValue().empty()) {
            topics.push_back(topic.stringValue());
        }
    } else if (topic.isArray()) {
        for (const auto& element : topic.toArray()) {
            // Unusable elements are left out without a message: ["a", "", 3] keeps just "a". The
            // timer is refused below only if nothing remains.
            if (element.isString() && !element.stringValue().empty()) {
                topics.push_back(element.stringValue());
            }
        }
    } else {
        log("Timer skipped: output_topic must be a string or array of strings");
        return {};
    }
    if (topics.empty()) {
        log("Timer skipped: empty output_topic");
        return {};
    }
    // An empty string means that no topic was objected to. A single bad topic refuses the whole
    // entry, including the topics that would have passed.
    if (const std::string error = firstTopicError(topicCheck_, topics); !error.empty()) {
        log("Timer skipped: " + error);
        return {};
    }
    const SwJsonValue& cmds = entry["cmds"];
    if (!cmds.isArray()) {
        log("Timer skipped: cmds must be an array");
        return {};
    }
    std::vector<TimerCommand> commands;
    for (const auto& element : cmds.toArray()) {
        if (!element.isObject()) {
            log("Command entry is not an object, skipping");
            continue;
        }
        // A command that fails to parse is dropped alone; the timer needs just one good command to
        // be kept.
        if (auto command = parseCommand(element.toObject())) {
            commands.push_back(std::move(*command));
        }
    }
    if (commands.empty()) {
        log("Timer skipped: no valid commands found");
        return {};
    }
    std::vector<TimerGroup> groups;
    // The throttles are created once per entry and shared by its groups. The topics run the same
    // commands, so a script that fails on all of them is throttled as one source.
    auto timeoutLog = std::make_shared<LogThrottle>();
    auto failureLog = std::make_shared<LogThrottle>();
    for (const auto& name : topics) {
        TimerGroup group;
        group.outputTopic = name;
        group.periodMs = periodMs;
        group.startOffsetMs = startOffsetMs;
        group.commands = commands;
        group.timeoutLog = timeoutLog;
        group.failureLog = failureLog;
        groups.push_back(std::move(group));
    }
    return groups;
}

// Returns the command with its scripts compiled, or nullopt after logging why. The guard must
// exist before the first compile, because every early return below counts on it to release what
// has been compiled so far.
std::optional<TimerCommand> TimerManager::parseCommand(const SwJsonObject& object) {
    TimerCommand command;
    detail::ExpressionCleanupGuard<TimerCommand> guard(jsBackend_.get(), &command,
                                                       &releaseCommandExpressions);
    if (object.contains("when")) {
        const SwJsonValue& when = object["when"];
        if (when.isBool()) {
            command.hasWhen = true;
            command.when = when.boolValue() ? "true" : "false";
            // Constant conditions are settled at load time, which spares buildMessages a script
            // call on each tick.
            command.whenAlwaysTrue = when.boolValue();
            command.whenAlwaysFalse = !when.boolValue();
        } else if (when.isString()) {
            command.hasWhen = true;
            command.when = when.stringValue();
            const std::string text = utils::string::trim(command.when);
            // The trimmed text is used just to spot constants; the compiler gets the text as
            // written. A blank text sets neither a flag nor an expression, and buildMessages then
            // does not run the command.
            if (text == "true" || text == "1") {
                command.whenAlwaysTrue = true;
            } else if (text == "false" || text == "0") {
                command.whenAlwaysFalse = true;
            } else if (!text.empty()) {
                js::JsExpr expr;
                if (!jsBackend_ || !jsBackend_->compile(command.when, true, expr)) {
                    log("Command skipped: failed to compile 'when' condition");
                    return std::nullopt;
                }
                // Stored in the command at once, so the guard covers it: if output_msg turns out
                // to be invalid further down, this expression is released with the command.
                command.whenExpr = expr;
            }
        } else {
            log("Command skipped: 'when' must be a string or boolean");
            return std::nullopt;
        }
    }
    if (!object.contains("output_msg")) {
        log("Command skipped: missing required field 'output_msg'");
        return std::nullopt;
    }
    const SwJsonValue& output = object["output_msg"];
    if (output.isObject()) {
        // A single object must be valid. In the array form a bad element is skipped, and the
        // command is refused only if no message is left.
        auto message = parseOutputMessage(output.toObject());
        if (!message) {
            log("Command skipped: invalid output_msg object");
            return std::nullopt;
        }
        command.messages.push_back(std::move(*message));
    } else if (output.isArray()) {
        if (output.toArray().empty()) {
            log("Command skipped: output_msg array is empty");
            return std::nullopt;
        }
        for (const auto& element : output.toArray()) {
            if (!element.isObject()) {
                log("Warning: output_msg entry is not an object, skipping");
                continue;
            }
            if (auto message = parseOutputMessage(element.toObject())) {
                command.messages.push_back(std::move(*message));
            }
        }
        if (command.messages.empty()) {
            log("Command skipped: no valid output_msg in array");
            return std::nullopt;
        }
    } else {
        log("Command skipped: output_msg must be object or array");
        return std::nullopt;
    }
    // Must follow the last check that can fail and precede the return: without it the guard would
    // release expressions that the returned command still uses.
    guard.dismiss();
    return command;
}

std::optional<data::OutputMessage> TimerManager::parseOutputMessage(const SwJsonObject& object) {
    // Uses the same backend as the conditions, so releaseCommandExpressions can release the values
    // and the condition through one pointer.
    return detail::parseOutputMessage(object, jsBackend_.get(), detail::OutputDialect::Timer,
                                      [this](const std::string& m) { log(m); });
}

// Handles the commands in order: first the condition, then the values, gathered per command and
// added to the result when all could be computed. The result is empty when no command runs. The
// group is only read, so each call evaluates the scripts afresh.
std::vector<TimerManager::DeviceMessage> TimerManager::buildMessages(
    const TimerGroup& group) const {
    std::vector<DeviceMessage> items;
    if (!jsBackend_) {
        log("TimerManager missing JsBackend during buildMessages");
        return items;
    }
    // Timer scripts are evaluated without arguments, so one empty list serves all the calls.
    static const std::vector<js::JsValue> kNoArgs;
    js::JsBackend& backend = *jsBackend_;
    auto reportTimeout = [&](const std::string& what, const std::string& effect) {
        detail::reportScriptTimeout(
            group.timeoutLog, [this](const std::string& m) { log(m); }, backend, what,
            "of the timer on " + group.outputTopic, effect, "timer");
    };
    for (const auto& command : group.commands) {
        bool runs = true;
        if (command.hasWhen && command.whenAlwaysFalse) {
            runs = false;
        } else if (command.hasWhen && !command.whenAlwaysTrue) {
            bool value = false;
            js::JsFailure why = js::JsFailure::None;
            // The evaluation has to succeed and to yield true; a condition that fails counts as
            // false. Of the failures only a timeout is reported here, and why stays None when
            // there is no expression to run.
            runs = command.whenExpr && backend.eval_bool(*command.whenExpr, kNoArgs, value, &why) &&
                   value;
            if (why == js::JsFailure::Timeout) {
                reportTimeout("the 'when' condition '" + command.when + "'", "command skipped");
            }
        }
        if (!runs) {
            continue;
        }
        // The items of one command go out together or not at all: a value that cannot be
        // computed drops the command for this tick instead of sending a stand-in.
        std::vector<DeviceMessage> commandItems;
        bool dropped = false;
        for (const auto& message : command.messages) {
            // The shorter length bounds the index, so a key without a value, or a value without a
            // key, is never reached.
            const std::size_t n = std::min(message.stringKeys.size(), message.values.size());
            // Once dropped is set this loop ends, and it does not start again for the later
            // messages of the command.
            for (std::size_t i = 0; i < n && !dropped; ++i) {
                DeviceMessage item = detail::makeItem(message, i);
                auto& value = item.value;
                // Tested before the expressions, so a bloc list goes out as its text and is not
                // evaluated as a number. findMinPeriodMsForReqId reads the same stored value.
                if (item.key == "REQID") {
                    value.type = ParameterType::PARAMETER_STRING;
                    value.string_value = message.values[i].toString();
                    commandItems.push_back(std::move(item));
                    continue;
                }
                if (i < message.valueExprs.size() && message.valueExprs[i]) {
                    js::JsValue result;
                    js::JsFailure why = js::JsFailure::None;
                    if (backend.eval_value(*message.valueExprs[i], kNoArgs, result, &why)) {
                        // The type comes from the script result: a number goes out as a double, a
                        // truth value as a bool, a text as a string.
                        value = utils::param::jsValueToPv(result);
                        commandItems.push_back(std::move(item));
                        continue;
                    }
                    const std::string what = "the value of key '" + item.key + "'";
                    if (why == js::JsFailure::Timeout) {
                        reportTimeout(what, "command dropped");
                    } else {
                        detail::reportValueFailure(
                            group.failureLog, [this](const std::string& m) { log(m); }, why, what,
                            "of the timer on " + group.outputTopic, "command dropped", "timer");
                    }
                    dropped = true;
                    continue;
                }
                if (i < message.paramRefs.size() && !message.paramRefs[i].empty()) {
                    log("Warning: param references are not supported in timer commands (" +
                        message.paramRefs[i] + ")");
                    // Leaves out this one item and, unlike a failed evaluation, does not drop the
                    // command: its other items are still sent.
                    continue;
                }
                // A text that did not compile at load is sent as written.
                value.type = ParameterType::PARAMETER_STRING;
                value.string_value = message.values[i].toString();
                commandItems.push_back(std::move(item));
            }
        }
        // Only here do the items reach the result. If the second of three values fails, the first
        // one, already computed, is discarded with commandItems.
        if (!dropped) {
            for (auto& item : commandItems) {
                items.push_back(std::move(item));
            }
        }
    }
    return items;
}

// The expressions are released while the groups still hold their handles; once groups_ is emptied
// they could no longer be reached from here.
void TimerManager::clear() {
    if (jsBackend_) {
        for (auto& group : groups_) {
            for (auto& command : group.commands) {
                releaseCommandExpressions(jsBackend_.get(), command);
            }
        }
    }
    groups_.clear();
}

// Looks for the fastest timer that asks for the bloc: with matching groups of 500 and 100 ms the
// answer is 100, and with none it is nullopt. Conditions are not evaluated, so a command counts
// even if its 'when' is false at the moment.
std::optional<int> TimerManager::findMinPeriodMsForReqId(std::uint16_t deviceId, std::uint8_t reqId,
                                                         std::uint16_t packetId) const {
    std::optional<int> best;
    for (const auto& group : groups_) {
        if (group.periodMs <= 0) {
            continue;
        }
        // Set anew for each group, since the period belongs to the group: one matching item in one
        // of its commands is enough.
        bool requests = false;
        for (const auto& command : group.commands) {
            for (const auto& message : command.messages) {
                if (message.deviceId != deviceId || message.packetId != packetId) {
                    continue;
                }
                const std::size_t n = std::min(message.stringKeys.size(), message.values.size());
                // Stopping at the first hit keeps a later item from overwriting requests with
                // false.
                for (std::size_t i = 0; i < n && !requests; ++i) {
                    requests =
                        message.stringKeys[i] == "REQID" && listsReqId(message.values[i], reqId);
                }
            }
        }
        if (requests && (!best || group.periodMs < *best)) {
            best = group.periodMs;
        }
    }
    return best;
}

}  // namespace task_engine
