#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "device_linker/msg/device_message_array.hpp"
#include "task_engine/data/stream_rule.hpp"
#include "task_engine/js/js_backend.hpp"
#include "task_engine/log_throttle.hpp"

namespace task_engine {

using TopicMessages = std::unordered_map<std::string, device_linker::msg::DeviceMessageArray>;

// Messages to publish after `delayMs` (1 to 1000) milliseconds.
struct DelayedStreamBatch {
    std::string topic;
    device_linker::msg::DeviceMessageArray messageArray;
    std::uint32_t delayMs = 0;
};

// What stream rules and request-id routes hand back for one received array.
struct StreamActionResult {
    TopicMessages immediate;
    std::vector<DelayedStreamBatch> delayed;

    // Appends `other`: its immediate messages after those held for the same topic, its delayed
    // batches after those held.
    void append(StreamActionResult&& other);
};

// One executable stream rule: the parsed rule, its key index, and a private copy of every ref
// the manager held when the rule was added.
struct StreamRuleEx {
    using LogFn = std::function<void(const std::string&)>;

    std::vector<std::string> inputTopics;
    std::uint16_t deviceId = 0;
    std::uint16_t packetId = 0;
    std::vector<std::string> stringKeys;
    bool matchAny = false;
    std::vector<data::StreamAction> actions;

    std::unordered_map<std::string, std::size_t> keyIndex;
    std::shared_ptr<js::JsBackend> jsBackend;
    LogFn logFn;
    std::unordered_map<std::string, std::shared_ptr<data::RefDefinition>> refs;
    // Script time-outs of this rule are logged at most once per 2 s, and so are its other
    // values that could not be computed.
    std::shared_ptr<LogThrottle> timeoutLog = std::make_shared<LogThrottle>();
    std::shared_ptr<LogThrottle> failureLog = std::make_shared<LogThrottle>();

    // Fills one argument and one received flag per stringKey from the items of `array` that carry
    // the rule's device and packet ids (a later item of a key wins) and tells whether the rule
    // fires: every key received in mode "all", at least one in mode "any".
    bool collectArguments(const device_linker::msg::DeviceMessageArray& array,
                          std::vector<js::JsValue>& args, std::vector<bool>& received) const;

    StreamActionResult processActionsWithDelays(const std::vector<js::JsValue>& args,
                                                const std::vector<bool>& received) const;
    TopicMessages processActions(const std::vector<js::JsValue>& args,
                                 const std::vector<bool>& received) const;
    TopicMessages executeRefInvocation(const data::StreamAction& action,
                                       const data::RefDefinition& definition,
                                       const std::vector<js::JsValue>& args) const;

    void log(const std::string& message) const;

    // A short name for log lines: the rule's topics, device and packet ids.
    std::string describe() const;
    // A script of this rule ran out of time (logged at most once per 2 s).
    void reportTimeout(const std::string& what, const std::string& effect) const;
    // A value of this rule could not be computed (`why`; logged at most once per 2 s per kind).
    void reportValueFailure(js::JsFailure why, const std::string& what,
                            const std::string& effect) const;
};

// Runs every rule of `rules` on one received array, in order, and appends what fires to
// `result` (the road of one array through the stream rules of its topic).
void runStreamRules(const std::vector<StreamRuleEx*>& rules,
                    const device_linker::msg::DeviceMessageArray& array,
                    StreamActionResult& result);

}  // namespace task_engine
