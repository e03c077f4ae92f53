// Request-id routes of the stream manager: parsing, the index by input topic, and processing.

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "rule_parsing.hpp"
#include "task_engine/stream_manager.hpp"
#include "task_engine/utils.hpp"

namespace task_engine {

namespace {

using device_linker::msg::DeviceMessage;
using rcl_interfaces::msg::ParameterType;
using ParameterValue = rcl_interfaces::msg::ParameterValue;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bloc ids a request text names: tokens split at blanks and , : ; each an optional 0x and
// pairs of hexadecimal digits (an odd count gets a leading 0).
std::optional<std::vector<std::uint8_t>> parseReqIdBytes(const std::string& text) {
    const std::string trimmed = utils::string::trim(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> tokens;
    std::string current;
    for (const char c : trimmed) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == ',' ||
            c == ':' || c == ';') {
            if (!current.empty()) {
                tokens.push_back(current);
                current.clear();
            }
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) {
        tokens.push_back(current);
    }
    if (tokens.empty()) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (auto token : tokens) {
        if (token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
            token.erase(0, 2);
        }
        if (token.empty()) {
            return std::nullopt;
        }
        if (token.size() % 2 != 0) {
            token.insert(token.begin(), '0');
        }
        for (std::size_t i = 0; i < token.size(); i += 2) {
            const int high = hexDigit(token[i]);
            const int low = hexDigit(token[i + 1]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        }
    }
    return bytes;
}

std::string paramValueToRouteString(const ParameterValue& value) {
    switch (value.type) {
        case ParameterType::PARAMETER_BOOL:
            return value.bool_value ? "1" : "0";
        case ParameterType::PARAMETER_INTEGER:
            return std::to_string(value.integer_value);
        case ParameterType::PARAMETER_DOUBLE: {
            char text[64];
            std::snprintf(text, sizeof text, "%g", value.double_value);
            return text;
        }
        case ParameterType::PARAMETER_STRING:
            return value.string_value;
        default:
            return std::string();
    }
}

void releaseReqIdRouteOutputExpressions(js::JsBackend* backend, data::ReqIdRouteOutput& output) {
    if (backend == nullptr) {
        return;
    }
    detail::releaseExpr(backend, output.whenExpr);
    detail::releaseOutputMessageExpressions(backend, output.message);
}

}  // namespace

bool StreamManager::parseReqIdRoutes(const SwJsonArray& array) {
    bool all = true;
    for (const auto& element : array) {
        if (!element.isObject()) {
            log("REQID route skipped: route entry is not an object");
            all = false;
            continue;
        }
        auto route = parseReqIdRoute(element.toObject());
        if (!route) {
            all = false;
            continue;
        }
        reqIdRoutes_.push_back(std::move(*route));
    }
    return all;
}

std::optional<data::ReqIdRoute> StreamManager::parseReqIdRoute(const SwJsonObject& object) {
    data::ReqIdRoute route;
    if (!object.contains("input_topic") || !object["input_topic"].isString()) {
        log("REQID route skipped: missing string input_topic");
        return std::nullopt;
    }
    route.inputTopic = object["input_topic"].stringValue();
    if (route.inputTopic.empty()) {
        log("REQID route skipped: empty input_topic");
        return std::nullopt;
    }
    if (const std::string error = checkTopics({route.inputTopic}); !error.empty()) {
        log("REQID route skipped: " + error);
        return std::nullopt;
    }
    if (!object.contains("from") || !object["from"].isObject()) {
        log("REQID route skipped: missing from object");
        return std::nullopt;
    }
    const SwJsonObject& from = object["from"].toObject();
    if (!from.contains("deviceId") || !from["deviceId"].isNumber()) {
        log("REQID route skipped: from.deviceId must be numeric");
        return std::nullopt;
    }
    route.deviceId = static_cast<std::uint16_t>(utils::detail::jsonNumberBits(from["deviceId"]));
    if (from.contains("packetId")) {
        if (!from["packetId"].isNumber()) {
            log("REQID route skipped: from.packetId must be numeric when provided");
            return std::nullopt;
        }
        route.packetId =
            static_cast<std::uint16_t>(utils::detail::jsonNumberBits(from["packetId"]));
    }
    if (!from.contains("reqId")) {
        log("REQID route skipped: missing from.reqId");
        return std::nullopt;
    }
    const SwJsonValue& reqId = from["reqId"];
    if (!reqId.isString() && !reqId.isNumber()) {
        log("REQID route skipped: from.reqId must be a hex string");
        return std::nullopt;
    }
    const std::string reqIdText =
        reqId.isString() ? reqId.stringValue() : utils::detail::jsonNumberText(reqId);
    auto bytes = parseReqIdBytes(reqIdText);
    if (!bytes) {
        log("REQID route skipped: invalid from.reqId '" + reqIdText + "'");
        return std::nullopt;
    }
    route.reqIds = std::move(*bytes);
    if (!object.contains("outputs") || !object["outputs"].isArray()) {
        log("REQID route skipped: outputs must be an array");
        return std::nullopt;
    }
    js::JsBackend* backend = jsBackend_.get();
    for (const auto& element : object["outputs"].toArray()) {
        if (!element.isObject()) {
            log("REQID route output skipped: output is not an object");
            continue;
        }
        const SwJsonObject& out = element.toObject();
        if (!out.contains("output_topic") || !out["output_topic"].isString()) {
            log("REQID route output skipped: missing string output_topic");
            continue;
        }
        if (!out.contains("output_msg") || !out["output_msg"].isObject()) {
            log("REQID route output skipped: missing output_msg object");
            continue;
        }
        data::ReqIdRouteOutput output;
        detail::ExpressionCleanupGuard<data::ReqIdRouteOutput> guard(
            backend, &output, &releaseReqIdRouteOutputExpressions);
        output.outputTopic = out["output_topic"].stringValue();
        if (output.outputTopic.empty()) {
            log("REQID route output skipped: empty output_topic");
            continue;
        }
        if (const std::string error = checkTopics({output.outputTopic}); !error.empty()) {
            log("REQID route output skipped: " + error);
            continue;
        }
        if (out.contains("delay_ms")) {
            const SwJsonValue& delay = out["delay_ms"];
            if (!delay.isNumber()) {
                log("REQID route output skipped: delay_ms must be numeric");
                continue;
            }
            const auto ms = static_cast<std::int32_t>(
                static_cast<std::uint32_t>(utils::detail::jsonNumberBits(delay)));
            output.delayMs = std::clamp<std::int32_t>(ms, 0, 1000);
        }
        if (out.contains("when")) {
            if (!out["when"].isString()) {
                log("REQID route output skipped: when must be a string");
                continue;
            }
            output.when = out["when"].stringValue();
            if (!output.when.empty()) {
                js::JsExpr expr;
                if (backend == nullptr || !backend->compile(output.when, true, expr)) {
                    log("REQID route output skipped: failed to compile when expression");
                    continue;
                }
                output.whenExpr = expr;
            }
        }
        auto message = parseOutputMessage(out["output_msg"].toObject());
        if (!message) {
            log("REQID route output skipped: invalid output_msg");
            continue;
        }
        output.message = std::move(*message);
        guard.dismiss();
        route.outputs.push_back(std::move(output));
    }
    if (route.outputs.empty()) {
        log("REQID route skipped: no valid outputs");
        return std::nullopt;
    }
    return route;
}

void StreamManager::buildReqIdRouteMapping() {
    reqIdTopicRoutes_.clear();
    for (const auto& route : reqIdRoutes_) {
        if (!route.inputTopic.empty()) {
            reqIdTopicRoutes_[route.inputTopic].push_back(&route);
        }
    }
}

StreamActionResult StreamManager::processReqIdRoutes(
    const std::string& inputTopic, const device_linker::msg::DeviceMessageArray& array) const {
    StreamActionResult result;
    const auto found = reqIdTopicRoutes_.find(inputTopic);
    if (found == reqIdTopicRoutes_.end()) {
        return result;
    }
    static const std::vector<js::JsValue> kNoArgs;
    std::unordered_set<std::string> signatures;
    for (const auto& item : array.messages) {
        if (item.key != "REQID") {
            continue;
        }
        const auto bytes = parseReqIdBytes(paramValueToRouteString(item.value));
        if (!bytes) {
            continue;
        }
        for (const data::ReqIdRoute* route : found->second) {
            if (item.device_id != route->deviceId || item.message_id != route->packetId) {
                continue;
            }
            const bool listed = std::any_of(bytes->begin(), bytes->end(), [&](std::uint8_t b) {
                return std::find(route->reqIds.begin(), route->reqIds.end(), b) !=
                       route->reqIds.end();
            });
            if (!listed) {
                continue;
            }
            for (const auto& output : route->outputs) {
                if (output.whenExpr) {
                    bool value = false;
                    js::JsFailure why = js::JsFailure::None;
                    const bool ok =
                        jsBackend_ && jsBackend_->eval_bool(*output.whenExpr, kNoArgs, value, &why);
                    if (why == js::JsFailure::Timeout) {
                        detail::reportScriptTimeout(
                            route->timeoutLog, [this](const std::string& m) { log(m); },
                            *jsBackend_, "the 'when' condition '" + output.when + "'",
                            "of the request-id route on " + route->inputTopic, "output skipped",
                            "route");
                    }
                    if (!ok || !value) {
                        continue;
                    }
                }
                const auto& message = output.message;
                const std::size_t n = std::min(message.stringKeys.size(), message.values.size());
                for (std::size_t i = 0; i < n; ++i) {
                    DeviceMessage produced = detail::makeItem(message, i);
                    produced.value =
                        utils::type_resolution::jsonValueToParamValue(message.values[i]);
                    const std::string signature =
                        output.outputTopic + "|" +
                        std::to_string(static_cast<std::uint32_t>(output.delayMs)) + "|" +
                        std::to_string(message.deviceId) + "|" + std::to_string(message.packetId) +
                        "|" + produced.key + "|" + paramValueToRouteString(produced.value);
                    if (!signatures.insert(signature).second) {
                        continue;
                    }
                    if (output.delayMs == 0) {
                        result.immediate[output.outputTopic].messages.push_back(
                            std::move(produced));
                        continue;
                    }
                    auto batch = std::find_if(
                        result.delayed.begin(), result.delayed.end(), [&](const auto& b) {
                            return b.topic == output.outputTopic &&
                                   b.delayMs == static_cast<std::uint32_t>(output.delayMs);
                        });
                    if (batch == result.delayed.end()) {
                        DelayedStreamBatch fresh;
                        fresh.topic = output.outputTopic;
                        fresh.delayMs = static_cast<std::uint32_t>(output.delayMs);
                        result.delayed.push_back(std::move(fresh));
                        batch = std::prev(result.delayed.end());
                    }
                    batch->messageArray.messages.push_back(std::move(produced));
                }
            }
        }
    }
    return result;
}

}  // namespace task_engine
