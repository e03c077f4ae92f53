// The task engine node: construction, rule file loading, the ROS objects made from it, the road
// of one received array, and cleanup. Delayed publishes and timers, the gimbal link and the legacy
// bridge are in the neighbouring files.

#include "task_engine/task_engine_node.hpp"

#include <exception>
#include <set>
#include <utility>

#include "SwJsonDocument.h"
#include "ament_index_cpp/get_package_share_directory.hpp"
#include "node_debug.hpp"
#include "node_utility/LastGoodCopy.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "task_engine/log_throttle.hpp"
#include "task_engine/native_functions.hpp"
#include "task_engine/utils.hpp"

namespace task_engine {

namespace {

// Forces intra-process delivery whatever the caller's options say, leaving those options
// untouched. Together with the unique_ptr in publishTo, it lets rclcpp hand messages over within
// the process without serialising them.
rclcpp::NodeOptions withIntraProcess(const rclcpp::NodeOptions& options) {
    rclcpp::NodeOptions copy = options;
    copy.use_intra_process_comms(true);
    return copy;
}

}  // namespace

// Measures the scope the object lives in, so early returns are timed too. The log object decides
// whether a line is due; without one nothing is written.
SwDebugScopedTimer::~SwDebugScopedTimer() {
    const auto now = std::chrono::steady_clock::now();
    if (const auto line =
            slowLog.note(topic, items, now - start, std::chrono::milliseconds(limitMs), now)) {
        RCLCPP_INFO(logger, "%s", line->c_str());
    }
}

// The order matters: the managers exist before any setting callback can use them, the settings
// take effect before the link state is set, and the rules load last. The backoff, the probe and
// the watchdog all read those effective values.
TaskEngineNode::TaskEngineNode(const rclcpp::NodeOptions& options)
    : node_utility::ConfigurableNode("task_engine_node", withIntraProcess(options)),
      cache_(std::make_shared<DeviceMessageCache>(
          DeviceMessageCache::Limits{},
          [this, throttle = std::make_shared<LogThrottle>()](const std::string& text) {
              if (throttle->allow()) {
                  RCLCPP_WARN(get_logger(), "%s (further refusals are not logged for 2 s)",
                              text.c_str());
              }
          })) {
    initializeManagers();

    registerConfig<std::string>(taskConfigFile_, "task_config_file",
                                "config/task_engine_config.json",
                                [this](const std::string& path) { loadConfig(path); });
    RCLCPP_INFO(get_logger(), "TaskEngineNode created");

    registerConfig<std::vector<std::string>>(
        legacyAllowlistSetting_, "controlStationLegacy_request_allowlist", {},
        [this](const std::vector<std::string>& entries) { setLegacyRequestAllowlist(entries); });
    // Applies the starting value explicitly; the callback above serves later changes.
    setLegacyRequestAllowlist(legacyAllowlistSetting_);

    registerConfig<int>(gimbalConnectionTimeoutMs_, "gimbal_connection_timeout_ms", 3000,
                        [this](const int& value) { applyTimeoutSetting(value); });
    registerConfig<bool>(gimbalOfflineBackoffSetting_, "gimbal_offline_backoff_enabled", false,
                         [this](const bool& enabled) {
                             gimbalOfflineBackoffEnabled_ = enabled;
                             RCLCPP_INFO(get_logger(), "gimbal_offline_backoff_enabled set to %s",
                                         enabled ? "true" : "false");
                             // Switching the backoff while the gimbal is offline must act at once:
                             // on, it cancels the gimbal timers and starts the probe; off, it
                             // restarts those timers and stops the probe.
                             applyGimbalOfflineBackoffState();
                         });
    registerConfig<int>(gimbalOfflineProbePeriodMs_, "gimbal_offline_probe_period_ms", 1000,
                        [this](const int& value) {
                            applyProbePeriodSetting(value);
                            // Restarts the probe so that the new period holds now. While the link
                            // is up there is no probe to restart.
                            if (isGimbalOfflineBackoffActive()) {
                                startGimbalOfflineProbeTimer();
                            }
                        });
    registerConfig<bool>(skipAllTimerSetting_, "skip_all_timer", false, [this](const bool& skip) {
        skipAllTimers_ = skip;
        RCLCPP_INFO(get_logger(), "skip_all_timer set to %s", skip ? "true" : "false");
    });

    applyTimeoutSetting(gimbalConnectionTimeoutMs_);
    applyProbePeriodSetting(gimbalOfflineProbePeriodMs_);
    gimbalOfflineBackoffEnabled_ = gimbalOfflineBackoffSetting_;
    skipAllTimers_ = skipAllTimerSetting_;

    // Makes the state known as offline until the first gimbal array arrives, so an enabled backoff
    // holds from the start.
    setGimbalConnectionState(false);
    startPipelineOnce();
}

// Members go in reverse order of declaration: timers and subscriptions stop with their handles.
TaskEngineNode::~TaskEngineNode() = default;

void TaskEngineNode::debugLine(const char* file, int line, const std::string& text) const {
    if (private_debug_verbeux_mode) {
        const std::string located = std::string(file) + ":" + std::to_string(line) + " - " + text;
        RCLCPP_INFO(rclcpp::get_logger("debug_logger"), "%s", located.c_str());
    } else {
        RCLCPP_INFO(rclcpp::get_logger("debug_logger"), "%s", text.c_str());
    }
}

// Lines from the managers pass through here, so in verbose mode the location shown is that of this
// method and not of the manager that wrote the text.
void TaskEngineNode::logCallback(const std::string& text) const {
    TASK_ENGINE_DEBUG(text);
}

// Builds the managers and the publisher registry and connects them. Neither a missing package
// directory nor faulty custom functions stop the node; it goes on with fewer functions.
void TaskEngineNode::initializeManagers() {
    std::string directory;
    try {
        directory =
            ament_index_cpp::get_package_share_directory("task_engine") + "/custom_functions";
    } catch (const std::exception& e) {
        RCLCPP_WARN(get_logger(),
                    "Failed to get package share directory: %s. JsBackend will use no custom "
                    "functions.",
                    e.what());
        directory.clear();
    }
    const auto log = [this](const std::string& text) { logCallback(text); };
    timerManager_ = std::make_unique<TimerManager>(log);
    try {
        streamManager_ = std::make_unique<StreamManager>(directory, log);
    } catch (const std::exception& e) {
        // One faulty file rejects the whole set; the rules that need none of it still run.
        RCLCPP_ERROR(get_logger(),
                     "Custom functions of %s could not be loaded (%s); the rules run without "
                     "custom functions",
                     directory.c_str(), e.what());
        streamManager_ = std::make_unique<StreamManager>(log);
    }
    publisherRegistry_ = std::make_shared<PublisherRegistry>();
    // Timers and streams share one script backend. This has to wait until the stream manager is
    // final, because the fallback above makes a different one.
    timerManager_->setJsBackend(streamManager_->jsBackend());

    // Both managers get the same check, so a topic name is judged alike in timer groups and stream
    // rules.
    const TopicCheck check = [this](const std::string& topic) { return topicNameError(topic); };
    timerManager_->setTopicCheck(check);
    streamManager_->setTopicCheck(check);

    if (const auto& backend = streamManager_->jsBackend()) {
        // The natives receive the node's own cache, the one onRxArray fills, so expressions see
        // the messages that arrived last.
        if (native_functions::registerTaskEngineNatives(*backend, cache_)) {
            TASK_ENGINE_DEBUG("Registered getMsg() native function with JsBackend");
        } else {
            TASK_ENGINE_DEBUG("JsBackend unavailable, could not register getMsg()");
        }
    }
    TASK_ENGINE_DEBUG("Managers initialized with custom_functions_dir: " + directory);
}

// The atomic exchange lets exactly one caller through, even if two arrive together; later calls
// return without touching the running rules.
void TaskEngineNode::startPipelineOnce() {
    bool expected = false;
    if (!pipelineStarted_.compare_exchange_strong(expected, true)) {
        return;
    }
    TASK_ENGINE_DEBUG("Loading initial configuration from: " + taskConfigFile_);
    loadInitialConfig(taskConfigFile_);
    setGimbalConnectionState(false);
    // The watchdog starts after the rules are loaded, and the legacy bridges open last, when the
    // timers they compare AUTO OUTPUT requests with are in place.
    startGimbalWatchdog();
    setupLegacyBridges();
}

// Replaces all running rules, whereas loadConfigAdditive keeps them and adds to them.
void TaskEngineNode::loadConfig(const std::string& path) {
    loadConfigImpl(path, true);
}

void TaskEngineNode::loadConfigAdditive(const std::string& path) {
    loadConfigImpl(path, false);
}

namespace {

// Why the rule text cannot be used as a whole, or "" when it is a JSON object.
std::string ruleTextError(const std::string& text, SwJsonDocument& document) {
    SwString parseError;
    document.loadFromJson(SwString(text), parseError, SwString());
    if (document.isObject()) return "";
    std::string why = "Invalid JSON root (expected object).";
    if (!parseError.empty()) why += std::string(" ") + parseError.toStdString();
    return why;
}

}  // namespace

// Checks the file before using it and falls back on the last good copy when it is missing, too
// large or not a JSON object. Later loads go straight to loadConfig, where such a file is refused
// and the running rules stay.
void TaskEngineNode::loadInitialConfig(const std::string& path) {
    // Returns an empty text for a usable file, else the reason. The recovery gets the same
    // function, so a copy has to pass the same test as the original.
    auto problem = [](const std::string& file) {
        std::string why;
        const std::optional<std::string> text =
            utils::file::readRegularFile(file, kMaxRuleFileBytes, why);
        SwJsonDocument document;
        return text ? ruleTextError(*text, document) : why;
    };
    const std::string why = problem(path);
    if (why.empty()) {
        loadConfig(path);
        return;
    }
    const node_utility::StartFileRecovery recovery = node_utility::recoverFromLastGoodCopy(
        path, "Rule file", why, problem,
        "the task engine runs without rules; no command reaches the turret until a rule file is "
        "loaded");
    for (const auto& [isError, line] : recovery.lines) {
        if (isError) {
            RCLCPP_ERROR(get_logger(), "%s", line.c_str());
        } else {
            RCLCPP_WARN(get_logger(), "%s", line.c_str());
        }
    }
    // With nothing to recover the engine keeps running without rules, and a later change of the
    // setting can still load a file.
    if (!recovery.load.empty()) loadConfig(recovery.load);
}

// A failed copy costs only the fallback at a later start, so it is a warning and the load itself
// still counts.
void TaskEngineNode::keepLastGoodCopy(const std::string& path, const std::string& text) {
    std::string error;
    if (!node_utility::keepLastGoodCopy(path, text, error)) {
        RCLCPP_WARN(get_logger(),
                    "No last good copy of %s kept (%s): a damaged file at the next start "
                    "would leave the engine without rules",
                    path.c_str(), error.c_str());
    }
}

// Reading and the JSON check come before anything is cleared, so an unreadable file leaves the
// running rules alone. A file whose rules fail to parse returns before the copy is made and never
// becomes the fallback. Additive files are not kept either.
bool TaskEngineNode::loadConfigImpl(const std::string& path, bool replace) {
    TASK_ENGINE_DEBUG(
        (replace ? "Loading task_config_file: " : "Loading additional task_config_file: ") + path);
    std::string why;
    const std::optional<std::string> text =
        utils::file::readRegularFile(path, kMaxRuleFileBytes, why);
    if (!text) {
        RCLCPP_ERROR(get_logger(), "Cannot read file: %s (%s)", path.c_str(), why.c_str());
        return false;
    }
    SwJsonDocument document;
    why = ruleTextError(*text, document);
    if (!why.empty()) {
        RCLCPP_ERROR(get_logger(), "%s: %s", path.c_str(), why.c_str());
        return false;
    }
    const SwJsonObject root = document.object();

    if (replace) {
        // The order protects the pointers: subscription callbacks hold plain pointers to the
        // rules, so they go before the stream manager frees them. Pending publishes of the old
        // rules go first, so that none fires under the new ones.
        cancelDelayedPublishes();
        streamSubscriptions_.clear();
        timerManager_->clear();
        streamManager_->clear();
        if (const auto& backend = streamManager_->jsBackend()) {
            // The backend outlives the rules, so the old expressions would otherwise pile up with
            // each reload.
            backend->clearCompiledExpressions();
        }
        publisherRegistry_->clear();
    }

    const bool timersParsed =
        replace ? timerManager_->parseConfig(root) : timerManager_->parseConfigAdditive(root);
    // Both parsers run before either result is checked, so one load shows the problems of both
    // parts.
    const bool streamsParsed =
        replace ? streamManager_->parseConfig(root) : streamManager_->parseConfigAdditive(root);
    if (!timersParsed) {
        RCLCPP_ERROR(get_logger(), "Failed to parse timer configuration");
        return false;
    }
    if (!streamsParsed) {
        RCLCPP_ERROR(get_logger(), "Failed to parse stream configuration");
        return false;
    }
    if (createRosObjects(root)) {
        RCLCPP_INFO(get_logger(), "Config loaded. Timer groups=%zu | stream rules=%zu",
                    timerManager_->getTimerCount(), streamManager_->getRuleCount());
    } else {
        RCLCPP_ERROR(get_logger(), "Failed to create ROS 2 objects");
    }
    // A file the engine took is the one to fall back on should a later one be damaged.
    if (replace) keepLastGoodCopy(path, *text);
    return true;
}

// Every step runs: an object that cannot be made costs only itself (its step logs why).
bool TaskEngineNode::createRosObjects(const SwJsonObject& /*root*/) {
    bool ok = createTimers();
    // The call stands left of &&, so an earlier failure cannot skip it through short-circuiting.
    ok = createPublishers() && ok;
    ok = createStreamSubscriptions() && ok;
    return ok;
}

// Collects the output topics of stream actions, shared definitions, timer groups and request
// routes, and makes their publishers ahead of the first message. The set merges repeats: three
// rules writing to one topic need one publisher.
bool TaskEngineNode::createPublishers() {
    std::set<std::string> topics;
    auto add = [&topics](const std::string& topic) {
        if (!topic.empty()) {
            topics.insert(topic);
        }
    };
    for (const auto& rule : streamManager_->rules()) {
        for (const auto& action : rule.actions) {
            // A reference gets its topics from its definition, which the next loop visits.
            if (!action.isRef) {
                for (const auto& topic : action.outputTopics) {
                    add(topic);
                }
            }
        }
    }
    for (const auto* definition : streamManager_->getRefDefinitions()) {
        for (const auto& topic : definition->outputTopics) {
            add(topic);
        }
    }
    for (const auto& group : timerManager_->groups()) {
        add(group.outputTopic);
    }
    for (const auto& route : streamManager_->reqIdRoutes()) {
        for (const auto& output : route.outputs) {
            add(output.outputTopic);
        }
    }
    if (topics.empty()) {
        return true;
    }
    try {
        publisherRegistry_->ensurePublishers(std::vector<std::string>(topics.begin(), topics.end()),
                                             *this, kQueueDepth);
    } catch (const std::exception& e) {
        RCLCPP_ERROR(get_logger(), "Failed to create publishers: %s", e.what());
        return false;
    }
    return true;
}

// A topic used by both rules and request routes gets one subscription, so an array is handled
// once. A topic found only in the routes gets an empty rule list, and onRxArray then runs just its
// routes.
bool TaskEngineNode::createStreamSubscriptions() {
    std::set<std::string> topics;
    for (const auto& entry : streamManager_->topicRules()) {
        topics.insert(entry.first);
    }
    for (const auto& entry : streamManager_->reqIdTopicRoutes()) {
        topics.insert(entry.first);
    }
    const rclcpp::QoS qos = rclcpp::QoS(rclcpp::KeepLast(kQueueDepth)).reliable();
    bool ok = true;
    for (const auto& topic : topics) {
        std::vector<StreamRuleEx*> rules;
        const auto found = streamManager_->topicRules().find(topic);
        if (found != streamManager_->topicRules().end()) {
            rules = found->second;
        }
        try {
            auto subscription = create_subscription<DeviceMessageArray>(
                topic, qos,
                [this, topic, rules](std::shared_ptr<const DeviceMessageArray> message) {
                    onRxArray(topic, *message, rules);
                });
            streamSubscriptions_.push_back(std::move(subscription));
            TASK_ENGINE_DEBUG("Subscription created: " + topic);
        } catch (const std::exception& e) {
            RCLCPP_ERROR(get_logger(), "Failed to subscribe to %s: %s", topic.c_str(), e.what());
            // The remaining topics are still subscribed; only the result tells that one is
            // missing.
            ok = false;
        }
    }
    return ok;
}

// Creates the publisher when the topic was not prepared, as for the probe or the legacy bridge. If
// that fails the messages are dropped, and the registry has logged why.
void TaskEngineNode::publishTo(const std::string& topic, std::vector<DeviceMessage> messages,
                               std::int64_t receivedNs) {
    const auto publisher = publisherRegistry_->getOrCreatePublisher(topic, *this, kQueueDepth);
    if (!publisher) {
        return;
    }
    auto array = std::make_unique<DeviceMessageArray>();
    array->messages = std::move(messages);
    array->received_ns = receivedNs;
    // Handing over ownership lets rclcpp pass the array on within the process without a copy where
    // it can.
    publisher->publish(std::move(array));
}

// Handles one received array from start to end: link state, cache, rules, request routes, then
// publishing. Empty results and commands to an offline gimbal are left out.
void TaskEngineNode::onRxArray(const std::string& topic, const DeviceMessageArray& array,
                               const std::vector<StreamRuleEx*>& rules) {
    const SwDebugScopedTimer timer(get_logger(), topic, array.messages.size(), kRxBudgetMs,
                                   slowRxLog_);
    if (topic == kGimbalDataTopic) {
        // Comes before the rules, so that the array which restores the link can already trigger
        // gimbal commands; later, their output would still be suppressed.
        onGimbalDataReceived();
    }
    // Saved before the rules run, so expressions that read the cache see this array's values and
    // not those of the one before.
    cache_->saveMessages(array.messages);

    StreamActionResult result;
    runStreamRules(rules, array, result);
    // The routes' output joins that of the rules, so both take the same path through delay,
    // suppression and publishing.
    result.append(streamManager_->processReqIdRoutes(topic, array));
    for (auto& batch : result.delayed) {
        scheduleDelayedPublish(batch.topic, batch.messageArray, batch.delayMs);
    }
    for (auto& entry : result.immediate) {
        if (entry.second.messages.empty() || shouldSuppressGimbalOutput(entry.first)) {
            continue;
        }
        // Forwarded reports keep the time the link read them: the transport's delay is not theirs.
        publishTo(entry.first, std::move(entry.second.messages), array.received_ns);
    }
    // Checked after the rules, since running them is what can fill the script heap.
    reportHeapRebuilds();
}

// Compares the backend's running count with the last one seen, so an array that caused no rebuild
// ends here without a log line. The warning is throttled, as a greedy rule could cause rebuilds in
// quick succession.
void TaskEngineNode::reportHeapRebuilds() {
    const js::JsBackend* backend = streamManager_ ? streamManager_->jsBackend().get() : nullptr;
    if (backend == nullptr) {
        return;
    }
    const std::uint64_t rebuilds = backend->heapRebuildCount();
    if (rebuilds == heapRebuildsSeen_) {
        return;
    }
    const std::uint64_t fresh = rebuilds - heapRebuildsSeen_;
    heapRebuildsSeen_ = rebuilds;
    if (heapRebuildLog_.allow()) {
        RCLCPP_WARN(get_logger(),
                    "The rules' script heap reached its memory cap (%zu bytes) and was rebuilt "
                    "(%llu time(s) since the last report, %llu in all): a rule keeps too much "
                    "data; every expression was compiled again and script globals were reset",
                    backend->limits().heapBytes, static_cast<unsigned long long>(fresh),
                    static_cast<unsigned long long>(rebuilds));
    }
}

bool TaskEngineNode::onCleanupImpl() {
    // The probe stays off for good: setting the state below must not start it again.
    probeRetired_ = true;
    cancelDelayedPublishes();
    // Subscriptions hold plain pointers to the rules: they go first.
    streamSubscriptions_.clear();
    timerManager_->clear();
    streamManager_->clear();
    publisherRegistry_->clear();
    // The bridge also feeds onGimbalDataReceived, so it is closed before the state is set to
    // offline; data arriving through it could otherwise set the link up again.
    teardownLegacyBridges();
    setGimbalConnectionState(false);
    // With the state already offline the watchdog has nothing left to detect, and both timers are
    // released here.
    stopGimbalWatchdog();
    stopGimbalOfflineProbeTimer();
    TASK_ENGINE_DEBUG("TaskEngineNode cleanup complete");
    return true;
}

// A wall timer follows the steady clock and not ROS time, so the watchdog and the probe keep their
// pace under simulated time.
rclcpp::TimerBase::SharedPtr TaskEngineNode::makeTimer(std::chrono::nanoseconds period,
                                                       std::function<void()> callback) {
    return create_wall_timer(period, std::move(callback));
}

}  // namespace task_engine

// Lets a component container load the node at run time, which needs the constructor that takes
// only NodeOptions.
RCLCPP_COMPONENTS_REGISTER_NODE(task_engine::TaskEngineNode)
