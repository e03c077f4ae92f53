#pragma once

#include <functional>
#include <string>
#include <vector>

namespace task_engine {

// Why a topic name of the rule file cannot be used, or empty when it can. The node checks names
// as the client library would expand them, so that a bad name rejects its entry at load instead
// of failing later, when the subscription or publisher is created.
using TopicCheck = std::function<std::string(const std::string&)>;

// The refusal of the first name of `topics` that `check` refuses; empty without a check.
inline std::string firstTopicError(const TopicCheck& check,
                                   const std::vector<std::string>& topics) {
    if (!check) {
        return {};
    }
    for (const auto& topic : topics) {
        std::string error = check(topic);
        if (!error.empty()) {
            return error;
        }
    }
    return {};
}

}  // namespace task_engine
