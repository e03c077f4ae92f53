/*
 * Gives the engine's tests a shared shorthand: builders turn plain C++ values into parameter
 * values and device messages, and the show overloads turn those back into short text, so that an
 * expectation can compare strings instead of message fields. Rule files go in as JSON text through
 * parseObject. Log lines are gathered in arrival order by a LogCapture, whose callback is handed
 * to the object under test and whose lines the test then searches. The free functions are inline
 * so that several test sources can include the header.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "device_linker/msg/device_message.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"

namespace task_engine_test {

using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;
using rcl_interfaces::msg::ParameterType;
using rcl_interfaces::msg::ParameterValue;

// Collects what a manager logs.
struct LogCapture {
    std::vector<std::string> lines;

    // The callback holds the address of this capture, so the capture must outlive whatever keeps
    // the callback and must not be moved meanwhile. Declaring it before the manager gives that
    // order, as locals are destroyed in reverse.
    std::function<void(const std::string&)> fn() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
    bool has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::size_t count(const std::string& line) const {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // A line shorter than the prefix compares unequal instead of throwing, because compare clips
    // the length to what the line has.
    std::size_t countStartingWith(const std::string& prefix) const {
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(),
            [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; }));
    }
    std::string all() const {
        std::string text;
        for (const auto& line : lines) {
            text += line + "\n";
        }
        return text;
    }
};

// A parse error is a non-fatal failure: the test is marked failed with the error and the text, but
// the document's object is still returned and the caller goes on.
inline SwJsonObject parseObject(const std::string& text) {
    SwJsonDocument document;
    SwString error;
    document.loadFromJson(SwString(text), error);
    EXPECT_TRUE(error.empty()) << error << " in " << text;
    return document.object();
}

inline ParameterValue pvBool(bool v) {
    ParameterValue p;
    p.type = ParameterType::PARAMETER_BOOL;
    p.bool_value = v;
    return p;
}
inline ParameterValue pvInt(std::int64_t v) {
    ParameterValue p;
    p.type = ParameterType::PARAMETER_INTEGER;
    p.integer_value = v;
    return p;
}
inline ParameterValue pvDouble(double v) {
    ParameterValue p;
    p.type = ParameterType::PARAMETER_DOUBLE;
    p.double_value = v;
    return p;
}
inline ParameterValue pvString(const std::string& v) {
    ParameterValue p;
    p.type = ParameterType::PARAMETER_STRING;
    p.string_value = v;
    return p;
}
// A value outside the four scalar types, for the cases where a conversion has nothing to read;
// show gives it through its default branch.
inline ParameterValue pvBytes() {
    ParameterValue p;
    p.type = ParameterType::PARAMETER_BYTE_ARRAY;
    p.byte_array_value = {1, 2};
    return p;
}

inline DeviceMessage item(std::uint32_t device, std::uint32_t message, const std::string& key,
                          const ParameterValue& value) {
    DeviceMessage m;
    m.device_id = device;
    m.message_id = message;
    m.key = key;
    m.value = value;
    return m;
}

inline DeviceMessageArray arrayOf(std::vector<DeviceMessage> messages) {
    DeviceMessageArray a;
    a.messages = std::move(messages);
    return a;
}

// "type:value" of a parameter value, for compact expectations.
inline std::string show(const ParameterValue& p) {
    switch (p.type) {
        case ParameterType::PARAMETER_BOOL:
            return std::string("bool:") + (p.bool_value ? "true" : "false");
        case ParameterType::PARAMETER_INTEGER:
            return "int:" + std::to_string(p.integer_value);
        case ParameterType::PARAMETER_DOUBLE: {
            char text[64];
            // %g keeps six significant digits and drops trailing zeros, so 1.0 shows as double:1
            // and 3.9 as double:3.9.
            std::snprintf(text, sizeof text, "double:%g", p.double_value);
            return text;
        }
        case ParameterType::PARAMETER_STRING:
            return "string:" + p.string_value;
        default:
            return "type" + std::to_string(p.type);
    }
}

// "key=type:value" of each item, in order.
inline std::vector<std::string> show(const std::vector<DeviceMessage>& items) {
    std::vector<std::string> out;
    for (const auto& m : items) {
        out.push_back(m.key + "=" + show(m.value));
    }
    return out;
}

inline std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

}  // namespace task_engine_test
