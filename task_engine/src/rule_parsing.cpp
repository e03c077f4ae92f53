#include "rule_parsing.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "SwJsonArray.h"
#include "task_engine/utils.hpp"
#include "text_scan.hpp"

namespace task_engine::detail {

namespace {

std::int32_t low32(std::uint64_t bits) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

struct DialectTexts {
    const char* missingFields;
    const char* deviceIdNotNumber;
    const char* packetIdNotNumber;
};

const DialectTexts& textsOf(OutputDialect dialect) {
    static const DialectTexts timer{
        "Error: output_msg missing required fields (deviceId, packetId, stringKey, value)",
        "Error: output_msg.deviceId must be a number",
        "Error: output_msg.packetId must be a number"};
    static const DialectTexts stream{
        "Error: output_msg missing required fields (stringKey, value, deviceId, or packetId)",
        "Error: output_msg deviceId must be a number",
        "Error: output_msg packetId must be a number"};
    return dialect == OutputDialect::Timer ? timer : stream;
}

// Reads "stringKey" into `keys`; false (after logging) when the template is rejected.
bool readKeys(const SwJsonValue& value, OutputDialect dialect, const LogFn& log,
              std::vector<std::string>& keys) {
    if (value.isString()) {
        if (value.stringValue().empty()) {
            log("Error: output_msg has empty stringKey");
            return false;
        }
        keys.push_back(value.stringValue());
        return true;
    }
    if (!value.isArray()) {
        log("Error: output_msg stringKey must be string or array");
        return false;
    }
    for (const auto& element : value.toArray()) {
        if (!element.isString()) {
            if (dialect == OutputDialect::Stream) {
                log("Error: output_msg stringKey array contains non-string element");
                return false;
            }
            continue;
        }
        if (element.stringValue().empty() && dialect == OutputDialect::Stream) {
            log("Error: output_msg has empty stringKey element");
            return false;
        }
        keys.push_back(element.stringValue());
    }
    if (keys.empty() && dialect == OutputDialect::Timer) {
        log("Error: output_msg has empty stringKey array");
        return false;
    }
    return true;
}

}  // namespace

device_linker::msg::DeviceMessage makeItem(const data::OutputMessage& message, std::size_t i) {
    device_linker::msg::DeviceMessage item;
    item.device_id = message.deviceId;
    item.message_id = message.packetId;
    item.key = message.stringKeys[i];
    return item;
}

void releaseExpr(js::JsBackend* backend, std::optional<js::JsExpr>& expr) {
    if (backend != nullptr && expr) {
        backend->release(*expr);
    }
    expr.reset();
}

void releaseOutputMessageExpressions(js::JsBackend* backend, data::OutputMessage& message) {
    if (backend == nullptr) {
        return;
    }
    for (auto& expr : message.valueExprs) {
        releaseExpr(backend, expr);
    }
}

std::vector<std::uint64_t> extractArgDependencies(const std::string& text) {
    std::vector<std::uint64_t> indexes;
    for (const auto& match : findArgTokens(text)) {
        const std::string& digits = match.group;
        errno = 0;
        std::uint64_t index = std::strtoull(digits.c_str(), nullptr, 10);
        if (errno == ERANGE) {
            index = UINT64_MAX;
        }
        bool seen = false;
        for (const auto known : indexes) {
            seen = seen || known == index;
        }
        if (!seen) {
            indexes.push_back(index);
        }
    }
    return indexes;
}

std::optional<std::string> scalarText(const SwJsonValue& value) {
    switch (value.type()) {
        case SwJsonValue::String:
            return value.stringValue();
        case SwJsonValue::Integer:
            return std::to_string(low32(static_cast<std::uint64_t>(value.intValue())));
        case SwJsonValue::Double: {
            const double d = value.doubleValue();
            if (std::isfinite(d) && std::trunc(d) == d) {
                return std::to_string(low32(utils::detail::truncatedBits(d)));
            }
            return utils::detail::fixed6(d);
        }
        case SwJsonValue::Bool:
            return std::string(value.boolValue() ? "true" : "false");
        default:
            return std::nullopt;
    }
}

std::optional<data::OutputMessage> parseOutputMessage(const SwJsonObject& object,
                                                      js::JsBackend* backend, OutputDialect dialect,
                                                      const LogFn& log) {
    const DialectTexts& texts = textsOf(dialect);
    if (!object.contains("deviceId") || !object.contains("packetId") ||
        !object.contains("stringKey") || !object.contains("value")) {
        log(texts.missingFields);
        return std::nullopt;
    }
    data::OutputMessage message;
    const SwJsonValue& deviceId = object["deviceId"];
    if (!deviceId.isNumber()) {
        log(texts.deviceIdNotNumber);
        return std::nullopt;
    }
    message.deviceId = static_cast<std::uint16_t>(utils::detail::jsonNumberBits(deviceId));
    const SwJsonValue& packetId = object["packetId"];
    if (!packetId.isNumber()) {
        log(texts.packetIdNotNumber);
        return std::nullopt;
    }
    message.packetId = static_cast<std::uint16_t>(utils::detail::jsonNumberBits(packetId));
    if (!readKeys(object["stringKey"], dialect, log, message.stringKeys)) {
        return std::nullopt;
    }
    const SwJsonValue& value = object["value"];
    if (value.isArray()) {
        for (const auto& element : value.toArray()) {
            message.values.push_back(element);
        }
    } else {
        message.values.push_back(value);
    }
    const std::size_t keys = message.stringKeys.size();
    const std::size_t count = message.values.size();
    if (keys != count) {
        log("Error: output_msg stringKey size (" + std::to_string(keys) +
            ") doesn't match value size (" + std::to_string(count) + ")");
        return std::nullopt;
    }
    if (count == 0) {
        log("Error: output_msg has no key-value pairs");
        return std::nullopt;
    }

    message.valueExprs.resize(count);
    message.paramRefs.resize(count);
    if (dialect == OutputDialect::Stream) {
        message.argDeps.resize(count);
    }
    ExpressionCleanupGuard<data::OutputMessage> guard(backend, &message,
                                                      &releaseOutputMessageExpressions);
    for (std::size_t i = 0; i < count; ++i) {
        const SwJsonValue& element = message.values[i];
        const std::string& key = message.stringKeys[i];
        const std::optional<std::string> text = scalarText(element);
        if (!text) {
            continue;
        }
        if (dialect == OutputDialect::Stream) {
            message.argDeps[i] = extractArgDependencies(*text);
        }
        std::string name;
        if (utils::type_resolution::extractParamReference(element, name)) {
            message.paramRefs[i] = name;
            continue;
        }
        if (dialect == OutputDialect::Timer && key == "REQID" && element.isString()) {
            continue;
        }
        js::JsExpr expr;
        if (text->find("param:") == std::string::npos) {
            if (backend != nullptr && backend->compile(*text, false, expr)) {
                message.valueExprs[i] = expr;
            } else {
                log("Warning: Failed to compile JS expression for key '" + key + "': '" + *text +
                    "'");
            }
            continue;
        }
        const auto names = utils::type_resolution::findParamReferences(*text);
        if (names.empty()) {
            std::string error = "Error: Value for key '" + key +
                                "' contains 'param:' but no valid parameter references found.";
            if (dialect == OutputDialect::Stream) {
                error += " Check for typos like 'param::name' (should be 'param:name'). Value: '" +
                         *text + "'";
            }
            log(error);
            return std::nullopt;
        }
        if (backend != nullptr && backend->compile_with_params(*text, names, false, expr)) {
            message.valueExprs[i] = expr;
        } else {
            log("Warning: Failed to compile JS expression with params for key '" + key + "': '" +
                *text + "'");
        }
    }
    guard.dismiss();
    return message;
}

}  // namespace task_engine::detail
