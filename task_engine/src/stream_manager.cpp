#include "task_engine/stream_manager.hpp"

#include <cctype>
#include <iostream>

#include "rule_parsing.hpp"
#include "task_engine/utils.hpp"

namespace task_engine {

namespace {

constexpr std::int32_t kMaxDelayMs = 1000;

std::int32_t readStreamInt32(const SwJsonValue& value) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(utils::detail::jsonNumberBits(value)));
}

void releaseActionExpressions(js::JsBackend* backend, data::StreamAction& action) {
    if (backend == nullptr) {
        return;
    }
    detail::releaseExpr(backend, action.whenExpr);
    for (auto& message : action.outputMessages) {
        detail::releaseOutputMessageExpressions(backend, message);
    }
    for (auto& arg : action.refArgExprs) {
        detail::releaseExpr(backend, arg.second);
    }
}

void releaseRefDefinitionExpressions(js::JsBackend* backend, data::RefDefinition& definition) {
    if (backend == nullptr) {
        return;
    }
    for (auto& message : definition.outputMessages) {
        detail::releaseOutputMessageExpressions(backend, message);
    }
}

bool checkedTopics(const StreamManager& manager, const std::string& prefix,
                   const std::vector<std::string>& topics) {
    const std::string error = manager.checkTopics(topics);
    if (!error.empty()) {
        manager.log(prefix + error);
        return false;
    }
    return true;
}

// Topics of "output_topics" (actions and refs): a non-empty string, or the non-empty strings of
// an array. `prefix` starts each refusal message.
bool readOutputTopics(const SwJsonObject& object, const std::string& prefix,
                      const StreamManager& manager, std::vector<std::string>& topics) {
    if (!object.contains("output_topics")) {
        manager.log(prefix + "'output_topics' is missing");
        return false;
    }
    const SwJsonValue& value = object["output_topics"];
    if (value.isString()) {
        if (value.stringValue().empty()) {
            manager.log(prefix + "'output_topics' string is empty");
            return false;
        }
        topics.push_back(value.stringValue());
        return checkedTopics(manager, prefix, topics);
    }
    if (value.isArray()) {
        for (const auto& element : value.toArray()) {
            if (element.isString() && !element.stringValue().empty()) {
                topics.push_back(element.stringValue());
            }
        }
        if (topics.empty()) {
            manager.log(prefix + "'output_topics' array is empty or contains no valid topics");
            return false;
        }
        return checkedTopics(manager, prefix, topics);
    }
    manager.log(prefix + "'output_topics' must be a string or array");
    return false;
}

}  // namespace

StreamManager::StreamManager(LogFn log)
    : logFn_(std::move(log)), jsBackend_(std::make_shared<js::JsBackend>()) {}

StreamManager::StreamManager(const std::string& directory, LogFn log,
                             const js::JsBackend::Limits& limits)
    : logFn_(std::move(log)), jsBackend_(std::make_shared<js::JsBackend>(directory, limits)) {}

void StreamManager::log(const std::string& message) const {
    if (logFn_) {
        logFn_(message);
    }
}

bool StreamManager::parseConfig(const SwJsonObject& root) {
    return parseConfigImpl(root, true);
}

bool StreamManager::parseConfigAdditive(const SwJsonObject& root) {
    return parseConfigImpl(root, false);
}

bool StreamManager::parseConfigImpl(const SwJsonObject& root, bool clearFirst) {
    if (clearFirst) {
        clear();
    }
    const bool ok = loadSections(root);
    // Index rules and routes on every way out: a file without "streams" still has routes that
    // must fire.
    optimize();
    return ok;
}

bool StreamManager::loadSections(const SwJsonObject& root) {
    if (root.contains("refs") && root["refs"].isArray()) {
        parseRefDefinitions(root["refs"].toArray());
    }
    if (root.contains("reqid_routes")) {
        const SwJsonValue& routes = root["reqid_routes"];
        if (!routes.isArray()) {
            log("'reqid_routes' section is not an array");
            return false;
        }
        if (!parseReqIdRoutes(routes.toArray())) {
            log("Warning: Failed to parse some reqid routes");
        }
    }
    if (!root.contains("streams")) {
        log("No 'streams' section found in configuration");
        return true;
    }
    const SwJsonValue& streams = root["streams"];
    if (!streams.isArray()) {
        log("'streams' section is not an array");
        return false;
    }
    log("Parsing " + std::to_string(streams.toArray().size()) + " stream(s)");
    for (const auto& element : streams.toArray()) {
        if (!element.isObject()) {
            log("Stream entry is not an object, skipping");
            continue;
        }
        data::StreamRule rule = parseStreamRuleBase(element.toObject());
        if (!rule.actions.empty()) {
            addRule(std::move(rule));
        }
    }
    log("Successfully parsed " + std::to_string(getRuleCount()) +
        " stream rule(s) (all DeviceMessageArray type)");
    return true;
}

data::StreamRule StreamManager::parseStreamRuleBase(const SwJsonObject& object) {
    data::StreamRule rule;
    if (!object.contains("src") || !object["src"].isObject()) {
        log("Stream rule skipped: missing 'src' section");
        return rule;
    }
    if (!parseStreamSourceBase(object["src"].toObject(), rule)) {
        log("Stream rule skipped: invalid source configuration");
        return data::StreamRule{};
    }
    if (object.contains("actions") && object["actions"].isArray()) {
        rule.actions = parseActions(object["actions"].toArray());
    }
    validateArgReferences(rule);
    if (rule.actions.empty()) {
        log("Stream rule skipped: no valid actions found");
    }
    return rule;
}

bool StreamManager::parseStreamSourceBase(const SwJsonObject& source, data::StreamRule& rule) {
    if (!source.contains("input_topic") || !source.contains("stringKey") ||
        !source.contains("deviceId") || !source.contains("packetId")) {
        log("Stream source skipped: missing required fields (input_topic, stringKey, deviceId, "
            "packetId)");
        return false;
    }
    const SwJsonValue& topic = source["input_topic"];
    if (topic.isString()) {
        if (topic.stringValue().empty()) {
            log("Stream source skipped: 'input_topic' string is empty");
            return false;
        }
        rule.inputTopics.push_back(topic.stringValue());
    } else if (topic.isArray()) {
        for (const auto& element : topic.toArray()) {
            if (element.isString() && !element.stringValue().empty()) {
                rule.inputTopics.push_back(element.stringValue());
            }
        }
        if (rule.inputTopics.empty()) {
            log("Stream source skipped: 'input_topic' array is empty or contains no valid topics");
            return false;
        }
    } else {
        log("Stream source skipped: 'input_topic' must be a string or array");
        return false;
    }
    if (const std::string error = checkTopics(rule.inputTopics); !error.empty()) {
        log("Stream source skipped: " + error);
        return false;
    }
    const SwJsonValue& deviceId = source["deviceId"];
    if (!deviceId.isNumber()) {
        log("Stream source skipped: deviceId must be a number");
        return false;
    }
    rule.deviceId = static_cast<std::uint16_t>(utils::detail::jsonNumberBits(deviceId));
    const SwJsonValue& packetId = source["packetId"];
    if (!packetId.isNumber()) {
        log("Stream source skipped: packetId must be a number");
        return false;
    }
    rule.packetId = static_cast<std::uint16_t>(utils::detail::jsonNumberBits(packetId));
    const SwJsonValue& keys = source["stringKey"];
    if (keys.isArray()) {
        for (const auto& element : keys.toArray()) {
            if (element.isString()) {
                rule.stringKeys.push_back(element.stringValue());
            }
        }
        if (rule.stringKeys.empty()) {
            log("Stream source skipped: empty stringKey array");
            return false;
        }
    } else if (keys.isString()) {
        if (keys.stringValue().empty()) {
            log("Stream source skipped: empty stringKey");
            return false;
        }
        rule.stringKeys.push_back(keys.stringValue());
    } else {
        log("Stream source skipped: invalid stringKey type");
        return false;
    }
    if (source.contains("match_mode")) {
        const SwJsonValue& mode = source["match_mode"];
        if (!mode.isString()) {
            log("Stream source skipped: match_mode must be a string ('all' or 'any')");
            return false;
        }
        std::string text = utils::string::trim(mode.stringValue());
        for (auto& c : text) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (text == "ANY") {
            rule.matchAny = true;
        } else if (text == "ALL") {
            rule.matchAny = false;
        } else {
            log("Stream source skipped: invalid match_mode '" + mode.stringValue() +
                "' (expected 'all' or 'any')");
            return false;
        }
    }
    return true;
}

std::vector<data::StreamAction> StreamManager::parseActions(const SwJsonArray& array) {
    std::vector<data::StreamAction> actions;
    for (const auto& element : array) {
        if (!element.isObject()) {
            log("Action entry is not an object, skipping");
            continue;
        }
        auto action = parseAction(element.toObject());
        if (!action) {
            log("Action skipped: invalid action");
            continue;
        }
        actions.push_back(std::move(*action));
    }
    return actions;
}

std::optional<data::StreamAction> StreamManager::parseAction(const SwJsonObject& object) {
    data::StreamAction action;
    js::JsBackend* backend = jsBackend_.get();
    detail::ExpressionCleanupGuard<data::StreamAction> guard(backend, &action,
                                                             &releaseActionExpressions);
    if (object.contains("delay")) {
        const SwJsonValue& delay = object["delay"];
        if (delay.isNumber()) {
            const std::int32_t ms = readStreamInt32(delay);
            if (ms < 0) {
                log("Action delay must be >= 0, clamping to 0");
                action.delayMs = 0;
            } else if (ms > kMaxDelayMs) {
                log("Action delay exceeds " + std::to_string(kMaxDelayMs) + "ms, clamping to " +
                    std::to_string(kMaxDelayMs) + "ms");
                action.delayMs = kMaxDelayMs;
            } else {
                action.delayMs = ms;
            }
        } else {
            log("Action delay must be a number in milliseconds, ignoring delay");
        }
    }
    if (object.contains("when")) {
        const SwJsonValue& when = object["when"];
        if (when.isString()) {
            action.when = when.stringValue();
            action.whenDeps = detail::extractArgDependencies(action.when);
            if (!action.when.empty()) {
                // A condition that does not compile must not turn a guarded action into an
                // unconditional one.
                js::JsExpr expr;
                if (backend == nullptr || !backend->compile(action.when, true, expr)) {
                    log("Action skipped: failed to compile 'when' condition");
                    return std::nullopt;
                }
                action.whenExpr = expr;
            }
        } else if (when.isBool()) {
            action.when = when.boolValue() ? "true" : "false";
            if (!when.boolValue()) {
                log("Warning: action 'when' is false: the action never runs");
                js::JsExpr never;
                never.kind = js::JsExpr::Kind::Bool;
                never.as_bool = true;
                never.bool_value = false;
                action.whenExpr = never;
            }
        } else {
            log("Action skipped: 'when' must be a string or boolean");
            return std::nullopt;
        }
    }
    if (object.contains("ref")) {
        const SwJsonValue& ref = object["ref"];
        if (!ref.isObject()) {
            log("Action skipped: 'ref' field must be an object");
            return std::nullopt;
        }
        const SwJsonObject& refObject = ref.toObject();
        if (!refObject.contains("name") || !refObject["name"].isString()) {
            log("Action skipped: 'ref.name' is missing or not a string");
            return std::nullopt;
        }
        const std::string name = refObject["name"].stringValue();
        if (name.empty()) {
            log("Action skipped: 'ref.name' is empty");
            return std::nullopt;
        }
        if (!refObject.contains("args") || !refObject["args"].isObject()) {
            log("Action skipped: 'ref.args' is missing or not an object");
            return std::nullopt;
        }
        for (const auto& member : refObject["args"].toObject()) {
            const std::string& key = member.first;
            if (key.empty()) {
                log("Warning: Ref '" + name + "' has arg with empty key");
                continue;
            }
            const std::optional<std::string> text = detail::scalarText(member.second);
            if (!text) {
                log("Warning: Ref '" + name + "' arg '" + key + "' has unsupported type");
                continue;
            }
            if (text->empty()) {
                log("Warning: Ref '" + name + "' arg '" + key + "' is empty");
                continue;
            }
            action.refArgs[key] = *text;
            action.refArgDeps[key] = detail::extractArgDependencies(*text);
            js::JsExpr expr;
            if (backend != nullptr && backend->compile(*text, false, expr)) {
                action.refArgExprs[key] = expr;
            } else {
                action.refArgExprs[key] = std::nullopt;
                log("Warning: Ref '" + name + "' arg '" + key + "' failed to compile: " + *text);
            }
        }
        action.refName = name;
        action.isRef = true;
        guard.dismiss();
        return action;
    }
    if (!readOutputTopics(object, "Action skipped: ", *this, action.outputTopics)) {
        return std::nullopt;
    }
    if (!object.contains("output_msg")) {
        log("Action skipped: 'output_msg' is missing");
        return std::nullopt;
    }
    const SwJsonValue& output = object["output_msg"];
    if (output.isObject()) {
        auto message = parseOutputMessage(output.toObject());
        if (!message) {
            log("Action skipped: output_msg validation failed");
            return std::nullopt;
        }
        action.outputMessages.push_back(std::move(*message));
    } else if (output.isArray()) {
        if (output.toArray().empty()) {
            log("Action skipped: output_msg array is empty");
            return std::nullopt;
        }
        for (const auto& element : output.toArray()) {
            if (!element.isObject()) {
                log("Warning: Skipping non-object element in output_msg array");
                continue;
            }
            auto message = parseOutputMessage(element.toObject());
            if (!message) {
                log("Warning: Skipping invalid output_msg in array");
                continue;
            }
            action.outputMessages.push_back(std::move(*message));
        }
        if (action.outputMessages.empty()) {
            log("Action skipped: no valid output_msg in array");
            return std::nullopt;
        }
    } else {
        log("Action skipped: 'output_msg' must be an object or array");
        return std::nullopt;
    }
    guard.dismiss();
    return action;
}

bool StreamManager::parseRefDefinitions(const SwJsonArray& array) {
    for (const auto& element : array) {
        if (!element.isObject()) {
            log("Ref entry is not an object, skipping");
            continue;
        }
        data::RefDefinition definition = parseRefDefinition(element.toObject());
        if (definition.name.empty()) {
            continue;
        }
        const auto old = refDefinitions_.find(definition.name);
        if (old != refDefinitions_.end()) {
            bool held = false;
            for (const auto& rule : rules_) {
                held = held || rule.refs.count(definition.name) != 0;
            }
            if (!held) {
                releaseRefDefinitionExpressions(jsBackend_.get(), old->second);
            }
        }
        const std::string name = definition.name;
        refDefinitions_[name] = std::move(definition);
        log("Ref definition parsed: " + name);
    }
    return true;
}

data::RefDefinition StreamManager::parseRefDefinition(const SwJsonObject& object) {
    data::RefDefinition definition;
    const std::string name =
        object.contains("name") && object["name"].isString() ? object["name"].stringValue() : "";
    if (name.empty()) {
        log("Ref skipped: empty or missing name");
        return definition;
    }
    if (!readOutputTopics(object, "Ref '" + name + "' skipped: ", *this, definition.outputTopics)) {
        return data::RefDefinition{};
    }
    if (object.contains("params") && object["params"].isArray()) {
        for (const auto& param : object["params"].toArray()) {
            if (!param.isObject()) {
                log("Warning: Ref '" + name + "' has non-object param entry");
                continue;
            }
            const SwJsonObject& paramObject = param.toObject();
            const std::string paramName =
                paramObject.contains("name") ? paramObject["name"].toString() : std::string();
            if (paramName.empty()) {
                log("Warning: Ref '" + name + "' has param with empty name");
                continue;
            }
            definition.params.push_back(paramName);
        }
    }
    if (object.contains("output_msg") && object["output_msg"].isArray()) {
        for (const auto& element : object["output_msg"].toArray()) {
            if (!element.isObject()) {
                continue;
            }
            auto message = parseOutputMessage(element.toObject());
            if (!message) {
                log("Error: Ref '" + name + "' has invalid output_msg (validation failed)");
                std::cout << "+++output_msg: empty" << std::endl;
                releaseRefDefinitionExpressions(jsBackend_.get(), definition);
                return data::RefDefinition{};
            }
            definition.outputMessages.push_back(std::move(*message));
        }
    }
    definition.name = name;
    return definition;
}

void StreamManager::validateArgReferences(const data::StreamRule& rule) const {
    const std::size_t k = rule.stringKeys.size();
    auto check = [&](const std::string& subject, const std::vector<std::uint64_t>& indexes) {
        for (const auto index : indexes) {
            if (index >= k) {
                log("Warning: " + subject + " references arg_" + std::to_string(index) +
                    " but source stringKey has only " + std::to_string(k) + " element(s)");
            }
        }
    };
    for (const auto& action : rule.actions) {
        if (!action.when.empty()) {
            check("when expression", action.whenDeps);
        }
        for (const auto& deps : action.refArgDeps) {
            check("ref arg '" + deps.first + "'", deps.second);
        }
        for (const auto& message : action.outputMessages) {
            for (std::size_t i = 0; i < message.argDeps.size(); ++i) {
                const std::string key =
                    i < message.stringKeys.size() ? message.stringKeys[i] : std::string("?");
                check("output value for key '" + key + "'", message.argDeps[i]);
            }
        }
    }
}

std::optional<data::OutputMessage> StreamManager::parseOutputMessage(const SwJsonObject& object) {
    return detail::parseOutputMessage(object, jsBackend_.get(), detail::OutputDialect::Stream,
                                      [this](const std::string& m) { log(m); });
}

void StreamManager::addRule(data::StreamRule&& rule) {
    rules_.emplace_back();
    StreamRuleEx& ex = rules_.back();
    ex.inputTopics = std::move(rule.inputTopics);
    ex.deviceId = rule.deviceId;
    ex.packetId = rule.packetId;
    ex.stringKeys = std::move(rule.stringKeys);
    ex.matchAny = rule.matchAny;
    ex.actions = std::move(rule.actions);
    ex.jsBackend = jsBackend_;
    ex.logFn = logFn_;
    for (const auto& definition : refDefinitions_) {
        ex.refs[definition.first] = std::make_shared<data::RefDefinition>(definition.second);
    }
    for (std::size_t i = 0; i < ex.stringKeys.size(); ++i) {
        ex.keyIndex[ex.stringKeys[i]] = i;
    }
}

void StreamManager::buildTopicMapping() {
    topicRules_.clear();
    for (auto& rule : rules_) {
        for (const auto& topic : rule.inputTopics) {
            topicRules_[topic].push_back(&rule);
        }
    }
}

void StreamManager::optimize() {
    buildTopicMapping();
    buildReqIdRouteMapping();
}

const data::RefDefinition* StreamManager::getRefDefinition(const std::string& name) const {
    const auto found = refDefinitions_.find(name);
    return found == refDefinitions_.end() ? nullptr : &found->second;
}

std::vector<const data::RefDefinition*> StreamManager::getRefDefinitions() const {
    std::vector<const data::RefDefinition*> out;
    out.reserve(refDefinitions_.size());
    for (const auto& definition : refDefinitions_) {
        out.push_back(&definition.second);
    }
    return out;
}

void StreamManager::clear() {
    js::JsBackend* backend = jsBackend_.get();
    for (auto& rule : rules_) {
        for (auto& action : rule.actions) {
            releaseActionExpressions(backend, action);
        }
        for (auto& ref : rule.refs) {
            if (ref.second) {
                releaseRefDefinitionExpressions(backend, *ref.second);
            }
        }
    }
    for (auto& route : reqIdRoutes_) {
        for (auto& output : route.outputs) {
            detail::releaseExpr(backend, output.whenExpr);
            detail::releaseOutputMessageExpressions(backend, output.message);
        }
    }
    for (auto& definition : refDefinitions_) {
        releaseRefDefinitionExpressions(backend, definition.second);
    }
    rules_.clear();
    topicRules_.clear();
    reqIdRoutes_.clear();
    reqIdTopicRoutes_.clear();
    refDefinitions_.clear();
}

}  // namespace task_engine
