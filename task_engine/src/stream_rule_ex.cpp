#include "task_engine/stream_rule_ex.hpp"

#include <iostream>
#include <utility>

#include "rule_parsing.hpp"
#include "task_engine/utils.hpp"

namespace task_engine {

namespace {

using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;
using rcl_interfaces::msg::ParameterType;
using ParameterValue = rcl_interfaces::msg::ParameterValue;

// An action's output per topic, in the order its topics first appear.
using OrderedTopicMessages = std::vector<std::pair<std::string, DeviceMessageArray>>;

DeviceMessageArray& entryOf(OrderedTopicMessages& map, const std::string& topic) {
    for (auto& entry : map) {
        if (entry.first == topic) {
            return entry.second;
        }
    }
    map.emplace_back(topic, DeviceMessageArray{});
    return map.back().second;
}

bool isReceived(const std::vector<bool>& received, std::uint64_t index) {
    return index < received.size() && received[static_cast<std::size_t>(index)];
}

bool allReceived(const std::vector<bool>& received, const std::vector<std::uint64_t>& indexes) {
    for (const auto index : indexes) {
        if (!isReceived(received, index)) {
            return false;
        }
    }
    return true;
}

void merge(OrderedTopicMessages&& map, std::int32_t delayMs, StreamActionResult& result) {
    for (auto& entry : map) {
        if (entry.second.messages.empty()) {
            continue;
        }
        if (delayMs <= 0) {
            auto& target = result.immediate[entry.first].messages;
            for (auto& message : entry.second.messages) {
                target.push_back(std::move(message));
            }
        } else {
            result.delayed.push_back(DelayedStreamBatch{entry.first, std::move(entry.second),
                                                        static_cast<std::uint32_t>(delayMs)});
        }
    }
}

// The ref invocation with its topics in order (see executeRefInvocation).
OrderedTopicMessages invokeRef(const StreamRuleEx& rule, const data::StreamAction& action,
                               const data::RefDefinition& definition,
                               const std::vector<js::JsValue>& args) {
    OrderedTopicMessages out;
    if (!rule.jsBackend) {
        rule.log("Missing js_backend in executeRefInvocation");
        return out;
    }
    js::JsBackend& backend = *rule.jsBackend;
    for (const auto& param : definition.params) {
        if (action.refArgs.find(param) == action.refArgs.end()) {
            rule.log("Error: Missing required argument '" + param + "' for ref '" +
                     definition.name + "' - skipping ref invocation");
            return out;
        }
    }
    js::JsParams params;
    std::map<std::string, ParameterValue> values;
    for (const auto& arg : action.refArgs) {
        const auto found = action.refArgExprs.find(arg.first);
        if (found == action.refArgExprs.end() || !found->second ||
            found->second->kind == js::JsExpr::Kind::None) {
            rule.log("Error: No compiled expression for argument '" + arg.first + "' in ref '" +
                     definition.name + "' - skipping ref invocation");
            return out;
        }
        js::JsValue result;
        js::JsFailure why = js::JsFailure::None;
        if (!backend.eval_value(*found->second, args, result, &why)) {
            if (why == js::JsFailure::Timeout) {
                rule.reportTimeout("argument '" + arg.first + "' of ref '" + definition.name + "'",
                                   "ref invocation skipped");
            } else {
                rule.log("Error: Failed to evaluate argument '" + arg.first + "' for ref '" +
                         definition.name + "' - skipping ref invocation");
            }
            return out;
        }
        values[arg.first] = utils::param::jsValueToPv(result);
        params[arg.first] = std::move(result);
    }
    for (const auto& message : definition.outputMessages) {
        const std::size_t n = std::min(message.stringKeys.size(), message.values.size());
        for (std::size_t i = 0; i < n; ++i) {
            DeviceMessage item = detail::makeItem(message, i);
            if (item.key.empty()) {
                rule.log("Warning: Ref '" + definition.name + "' message has empty stringKey");
            }
            const std::string* paramRef =
                i < message.paramRefs.size() && !message.paramRefs[i].empty()
                    ? &message.paramRefs[i]
                    : nullptr;
            if (paramRef != nullptr) {
                const auto value = values.find(*paramRef);
                if (value == values.end()) {
                    rule.log("Error: Parameter '" + *paramRef + "' not resolved in ref '" +
                             definition.name + "'");
                    continue;
                }
                item.value = value->second;
            } else if (i < message.valueExprs.size() && message.valueExprs[i]) {
                js::JsValue result;
                js::JsFailure why = js::JsFailure::None;
                if (!backend.eval_value_with_params(*message.valueExprs[i], args, params, result,
                                                    &why)) {
                    // The outputs of one ref belong together (a command and its mode): none
                    // goes out with a stand-in for a value that could not be computed.
                    rule.reportValueFailure(
                        why, "the value of key '" + item.key + "' of ref '" + definition.name + "'",
                        "ref invocation skipped");
                    return OrderedTopicMessages{};
                }
                item.value = utils::param::jsValueToPv(result);
            } else {
                item.value = utils::type_resolution::jsonValueToParamValue(message.values[i]);
            }
            for (const auto& topic : definition.outputTopics) {
                entryOf(out, topic).messages.push_back(item);
            }
        }
    }
    return out;
}

}  // namespace

void StreamActionResult::append(StreamActionResult&& other) {
    for (auto& entry : other.immediate) {
        auto& target = immediate[entry.first].messages;
        if (target.empty()) {
            target = std::move(entry.second.messages);
            continue;
        }
        for (auto& message : entry.second.messages) {
            target.push_back(std::move(message));
        }
    }
    for (auto& batch : other.delayed) {
        delayed.push_back(std::move(batch));
    }
}

void StreamRuleEx::log(const std::string& message) const {
    if (logFn) {
        logFn(message);
        return;
    }
    std::cout << "[StreamRuleEx] " << message << std::endl;
}

void StreamRuleEx::reportValueFailure(js::JsFailure why, const std::string& what,
                                      const std::string& effect) const {
    if (why == js::JsFailure::Timeout) {
        reportTimeout(what, effect);
        return;
    }
    detail::reportValueFailure(
        failureLog, [this](const std::string& m) { log(m); }, why, what, "in " + describe(), effect,
        "rule");
}

void StreamRuleEx::reportTimeout(const std::string& what, const std::string& effect) const {
    if (jsBackend) {
        detail::reportScriptTimeout(
            timeoutLog, [this](const std::string& m) { log(m); }, *jsBackend, what,
            "in " + describe(), effect, "rule");
    }
}

std::string StreamRuleEx::describe() const {
    std::string topics;
    for (const auto& topic : inputTopics) {
        topics += (topics.empty() ? "" : ",") + topic;
    }
    return "the stream rule on " + topics + " (device " + std::to_string(deviceId) + ", packet " +
           std::to_string(packetId) + ")";
}

bool StreamRuleEx::collectArguments(const DeviceMessageArray& array, std::vector<js::JsValue>& args,
                                    std::vector<bool>& received) const {
    const std::size_t k = stringKeys.size();
    args.assign(k, js::JsValue::number(0.0));
    received.assign(k, false);
    for (const auto& item : array.messages) {
        if (item.device_id != deviceId || item.message_id != packetId) {
            continue;
        }
        const auto found = keyIndex.find(item.key);
        if (found == keyIndex.end() || found->second >= k) {
            continue;
        }
        args[found->second] = utils::param::pvToJsValue(item.value);
        received[found->second] = true;
    }
    std::size_t count = 0;
    for (const bool flag : received) {
        count += flag ? 1 : 0;
    }
    return matchAny ? count > 0 : count == k;
}

StreamActionResult StreamRuleEx::processActionsWithDelays(const std::vector<js::JsValue>& args,
                                                          const std::vector<bool>& received) const {
    StreamActionResult result;
    if (!jsBackend) {
        log("Missing js_backend, skipping processActions");
        return result;
    }
    static const js::JsParams kEmptyParams;
    js::JsBackend& backend = *jsBackend;
    for (const auto& action : actions) {
        if (action.whenExpr) {
            if (!allReceived(received, action.whenDeps)) {
                continue;
            }
            bool value = false;
            js::JsFailure why = js::JsFailure::None;
            const bool ok = backend.eval_bool(*action.whenExpr, args, value, &why);
            if (why == js::JsFailure::Timeout) {
                reportTimeout("the 'when' condition '" + action.when + "'", "action skipped");
            }
            if (!ok || !value) {
                continue;
            }
        }
        if (action.isRef) {
            bool ready = true;
            for (const auto& deps : action.refArgDeps) {
                ready = ready && allReceived(received, deps.second);
            }
            if (!ready) {
                continue;
            }
            const auto ref = refs.find(action.refName);
            if (ref == refs.end() || !ref->second) {
                log("Warning: Ref definition '" + action.refName + "' not found");
                continue;
            }
            merge(invokeRef(*this, action, *ref->second, args), action.delayMs, result);
            continue;
        }
        // The items of one action belong together (a position command and its mode): a value
        // that cannot be computed drops the whole action instead of sending a stand-in.
        OrderedTopicMessages map;
        bool dropped = false;
        for (const auto& message : action.outputMessages) {
            const std::size_t n = std::min(message.stringKeys.size(), message.values.size());
            for (std::size_t i = 0; i < n && !dropped; ++i) {
                if (i < message.argDeps.size() && !allReceived(received, message.argDeps[i])) {
                    continue;
                }
                DeviceMessage item = detail::makeItem(message, i);
                if (i < message.valueExprs.size() && message.valueExprs[i]) {
                    js::JsValue value;
                    js::JsFailure why = js::JsFailure::None;
                    if (!backend.eval_value_with_params(*message.valueExprs[i], args, kEmptyParams,
                                                        value, &why)) {
                        reportValueFailure(why, "the value of key '" + item.key + "'",
                                           "action dropped");
                        dropped = true;
                        continue;
                    }
                    item.value = utils::param::jsValueToPv(value);
                } else {
                    item.value = utils::type_resolution::jsonValueToParamValue(message.values[i]);
                }
                for (const auto& topic : action.outputTopics) {
                    entryOf(map, topic).messages.push_back(item);
                }
            }
        }
        if (!dropped) {
            merge(std::move(map), action.delayMs, result);
        }
    }
    return result;
}

TopicMessages StreamRuleEx::processActions(const std::vector<js::JsValue>& args,
                                           const std::vector<bool>& received) const {
    return processActionsWithDelays(args, received).immediate;
}

TopicMessages StreamRuleEx::executeRefInvocation(const data::StreamAction& action,
                                                 const data::RefDefinition& definition,
                                                 const std::vector<js::JsValue>& args) const {
    TopicMessages out;
    for (auto& entry : invokeRef(*this, action, definition, args)) {
        out[entry.first] = std::move(entry.second);
    }
    return out;
}

void runStreamRules(const std::vector<StreamRuleEx*>& rules, const DeviceMessageArray& array,
                    StreamActionResult& result) {
    std::vector<js::JsValue> args;
    std::vector<bool> received;
    for (const StreamRuleEx* rule : rules) {
        if (rule != nullptr && rule->collectArguments(array, args, received)) {
            result.append(rule->processActionsWithDelays(args, received));
        }
    }
}

}  // namespace task_engine
