#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "device_linker/msg/device_message_array.hpp"
#include "task_engine/data/stream_rule.hpp"
#include "task_engine/js/js_backend.hpp"
#include "task_engine/stream_rule_ex.hpp"
#include "task_engine/topic_check.hpp"

namespace task_engine {

// The "streams", "refs" and "reqid_routes" sections of the rule file, and the one JavaScript
// backend through which every expression of the file is compiled.
class StreamManager {
 public:
    using LogFn = std::function<void(const std::string&)>;
    using TopicRuleMap = std::unordered_map<std::string, std::vector<StreamRuleEx*>>;
    using TopicRouteMap = std::unordered_map<std::string, std::vector<const data::ReqIdRoute*>>;

    explicit StreamManager(LogFn log);
    // The backend preloads the custom functions of `directory` (throws like JsBackend).
    StreamManager(const std::string& directory, LogFn log,
                  const js::JsBackend::Limits& limits = js::JsBackend::Limits{});

    bool parseConfig(const SwJsonObject& root);
    bool parseConfigAdditive(const SwJsonObject& root);
    void clear();
    void optimize();
    void buildTopicMapping();

    std::size_t getRuleCount() const { return rules_.size(); }
    const data::RefDefinition* getRefDefinition(const std::string& name) const;
    std::vector<const data::RefDefinition*> getRefDefinitions() const;

    const std::deque<StreamRuleEx>& rules() const { return rules_; }
    const TopicRuleMap& topicRules() const { return topicRules_; }
    const std::deque<data::ReqIdRoute>& reqIdRoutes() const { return reqIdRoutes_; }
    const TopicRouteMap& reqIdTopicRoutes() const { return reqIdTopicRoutes_; }
    const std::shared_ptr<js::JsBackend>& jsBackend() const { return jsBackend_; }

    void log(const std::string& message) const;

    // Names of topics are checked at load from then on; an entry naming a refused topic is
    // rejected with the reason.
    void setTopicCheck(TopicCheck check) { topicCheck_ = std::move(check); }
    // The refusal of the first refused name of `topics`, or empty.
    std::string checkTopics(const std::vector<std::string>& topics) const {
        return firstTopicError(topicCheck_, topics);
    }

    // Loading steps.
    data::StreamRule parseStreamRuleBase(const SwJsonObject& object);
    bool parseStreamSourceBase(const SwJsonObject& source, data::StreamRule& rule);
    std::vector<data::StreamAction> parseActions(const SwJsonArray& array);
    std::optional<data::StreamAction> parseAction(const SwJsonObject& object);
    bool parseRefDefinitions(const SwJsonArray& array);
    data::RefDefinition parseRefDefinition(const SwJsonObject& object);
    void validateArgReferences(const data::StreamRule& rule) const;
    std::optional<data::OutputMessage> parseOutputMessage(const SwJsonObject& object);

    // Request-id routes.
    bool parseReqIdRoutes(const SwJsonArray& array);
    std::optional<data::ReqIdRoute> parseReqIdRoute(const SwJsonObject& object);
    void buildReqIdRouteMapping();
    StreamActionResult processReqIdRoutes(
        const std::string& inputTopic, const device_linker::msg::DeviceMessageArray& array) const;

 private:
    bool parseConfigImpl(const SwJsonObject& root, bool clearFirst);
    bool loadSections(const SwJsonObject& root);
    void addRule(data::StreamRule&& rule);

    std::deque<StreamRuleEx> rules_;
    TopicRuleMap topicRules_;
    std::deque<data::ReqIdRoute> reqIdRoutes_;
    TopicRouteMap reqIdTopicRoutes_;
    std::unordered_map<std::string, data::RefDefinition> refDefinitions_;
    LogFn logFn_;
    std::shared_ptr<js::JsBackend> jsBackend_;
    TopicCheck topicCheck_;
};

}  // namespace task_engine
