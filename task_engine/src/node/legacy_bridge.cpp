// The fixed bridge between the legacy control station's device linker and the gimbal's: gimbal
// data goes to the station unchanged; the station's requests go to the gimbal through an
// allowlist and an AUTO OUTPUT filter.

#include <cctype>
#include <cmath>
#include <cstdio>
#include <utility>

#include "node_debug.hpp"
#include "task_engine/task_engine_node.hpp"
#include "task_engine/utils.hpp"

namespace task_engine {

namespace {

using rcl_interfaces::msg::ParameterType;

constexpr std::uint32_t kAutoOutputMessageId = 0x3F;
constexpr std::uint32_t kRequestMessageId = 0x40;
constexpr std::uint8_t kFirstStatusBloc = 0x80;
// AUTO OUTPUT requests for a bloc the timers already poll at least this often are dropped.
constexpr int kTimerCoverMs = 1000;

// At least two digits and no upper limit but the type: 5 gives "05", 0x3F gives "3F". The longest
// result, 16 digits and the terminator, fits the buffer.
std::string hex2(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%02llX", static_cast<unsigned long long>(value));
    return text;
}

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string upper(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// What one array says about AUTO OUTPUT for one device. The class and the bloc id come in separate
// messages, so each has a flag that tells a received 0 from a value that never came. The drop flag
// is set only together with a known period.
struct AutoOutputRecord {
    std::uint32_t deviceId = 0;
    std::uint8_t reqClass = 0;
    bool hasReqClass = false;
    std::uint8_t reqId = 0;
    bool hasReqId = false;
    std::int32_t periodMs = 0;
    bool hasPeriod = false;
    bool drop = false;
};

// Finds or adds the record of a device. The reference is good only until the next call, because
// adding a record may move the vector's storage.
AutoOutputRecord& recordOf(std::vector<AutoOutputRecord>& records, std::uint32_t deviceId) {
    for (auto& record : records) {
        if (record.deviceId == deviceId) {
            return record;
        }
    }
    records.push_back(AutoOutputRecord{});
    records.back().deviceId = deviceId;
    return records.back();
}

}  // namespace

// Each object is made only if it does not exist yet, so a repeated call adds no second
// subscription that would forward everything twice. The publisher comes first, ready before the
// gimbal data it has to carry can arrive.
void TaskEngineNode::setupLegacyBridges() {
    const rclcpp::QoS qos = rclcpp::QoS(rclcpp::KeepLast(kQueueDepth)).reliable();
    if (!legacyPublisher_) {
        legacyPublisher_ = create_publisher<DeviceMessageArray>(kLegacyCommandTopic, qos);
    }
    if (!legacyDataSubscription_) {
        legacyDataSubscription_ = create_subscription<DeviceMessageArray>(
            kLegacyDataTopic, qos, [this](std::shared_ptr<const DeviceMessageArray> message) {
                onRxControlStationLegacyArray(*message);
            });
        TASK_ENGINE_DEBUG(std::string("Legacy bridge subscription created: ") + kLegacyDataTopic);
    }
    if (!gimbalForwardSubscription_) {
        gimbalForwardSubscription_ = create_subscription<DeviceMessageArray>(
            kGimbalDataTopic, qos, [this](std::shared_ptr<const DeviceMessageArray> message) {
                onRxGimbalForwardArray(*message);
            });
        TASK_ENGINE_DEBUG(std::string("Legacy bridge subscription created: ") + kGimbalDataTopic);
    }
    if (!legacyReqIdSubscription_) {
        legacyReqIdSubscription_ = create_subscription<DeviceMessageArray>(
            kLegacyReqIdTopic, qos, [this](std::shared_ptr<const DeviceMessageArray> message) {
                onRxLegacyReqIdArray(*message);
            });
        TASK_ENGINE_DEBUG(std::string("Legacy REQID forward subscription created: ") +
                          kLegacyReqIdTopic);
    }
}

// The inputs go before the publisher they feed. Since all pointers end up null, setupLegacyBridges
// can build the bridge again.
void TaskEngineNode::teardownLegacyBridges() {
    legacyDataSubscription_.reset();
    gimbalForwardSubscription_.reset();
    legacyReqIdSubscription_.reset();
    legacyPublisher_.reset();
}

// Every array on this topic is a sign of life for the watchdog, whatever it contains and whether
// or not the station's publisher exists.
void TaskEngineNode::onRxGimbalForwardArray(const DeviceMessageArray& array) {
    onGimbalDataReceived();
    if (legacyPublisher_) {
        legacyPublisher_->publish(array);
    }
}

void TaskEngineNode::onRxLegacyReqIdArray(const DeviceMessageArray& array) {
    TASK_ENGINE_DEBUG("Received message on legacy REQID");
    // The check around the loop saves building the strings for each message when debugging is off.
    if (debugOn()) {
        for (const auto& message : array.messages) {
            TASK_ENGINE_DEBUG("  message_id=0x" + hex2(message.message_id) + " device_id=" +
                              std::to_string(message.device_id) + " name=" + message.key);
        }
    }
    // While the backoff is active the request is discarded, not queued: the station has to ask
    // again once the link is back.
    if (!shouldSuppressGimbalOutput(kGimbalCommandTopic)) {
        publishTo(kGimbalCommandTopic, array.messages);
    }
}

// Entries are trimmed and put in upper case, the form getRequestIdString gives to text ids, so "
// 8a " in the setting matches a request for "8A". Blank entries are skipped and duplicates merge,
// so the logged size may be smaller than the list.
void TaskEngineNode::setLegacyRequestAllowlist(const std::vector<std::string>& entries) {
    std::unordered_set<std::string> allowlist;
    for (const auto& entry : entries) {
        const std::string text = utils::string::trim(entry);
        if (!text.empty()) {
            allowlist.insert(upper(text));
        }
    }
    const std::size_t size = allowlist.size();
    {
        // The new set is built outside the lock and moved in whole, so a lookup sees either the
        // old list or the new one and never waits for the parsing.
        std::lock_guard<std::mutex> lock(legacyAllowlistMutex_);
        legacyAllowlist_ = std::move(allowlist);
    }
    RCLCPP_INFO(get_logger(), "controlStationLegacy_request_allowlist set (size=%zu)", size);
}

// An empty list allows nothing, which is also the state with the default setting. The comparison
// is exact text, so the caller passes the normalised id.
bool TaskEngineNode::isAllowedLegacyRequestId(const std::string& text) const {
    std::lock_guard<std::mutex> lock(legacyAllowlistMutex_);
    return !legacyAllowlist_.empty() && legacyAllowlist_.count(text) != 0;
}

bool TaskEngineNode::isRequestMessage(const DeviceMessage& message) const {
    return message.message_id == kRequestMessageId && message.key == "REQID";
}

// Turns the value into the text that is looked up in the allowlist, or nothing when it cannot be
// an id; the caller then drops the message. Numbers become decimal text, while strings are read as
// hex digits and keep their leading zeros, so "080" and "80" are different ids.
std::optional<std::string> TaskEngineNode::getRequestIdString(const DeviceMessage& message) const {
    const auto& value = message.value;
    switch (value.type) {
        case ParameterType::PARAMETER_INTEGER:
            if (value.integer_value < 0) {
                return std::nullopt;
            }
            return std::to_string(value.integer_value);
        case ParameterType::PARAMETER_DOUBLE: {
            if (!std::isfinite(value.double_value) || value.double_value < 0) {
                return std::nullopt;
            }
            // The largest double has 309 digits before the point, so the buffer holds any finite
            // value. The fraction is cut, not rounded: 80.9 gives "80".
            char text[400];
            std::snprintf(text, sizeof text, "%.0f", std::trunc(value.double_value));
            return std::string(text);
        }
        case ParameterType::PARAMETER_STRING: {
            const std::string text = upper(utils::string::trim(value.string_value));
            if (text.empty()) {
                return std::nullopt;
            }
            // One character that is not a hex digit rejects the whole text, so "0x80" fails on its
            // x.
            for (const char c : text) {
                if (!std::isxdigit(static_cast<unsigned char>(c))) {
                    return std::nullopt;
                }
            }
            return text;
        }
        default:
            return std::nullopt;
    }
}

// Works in three steps: collect the AUTO OUTPUT fields per device, decide per device, then filter
// the messages in their original order. Collecting has to finish first, because a device's
// REQCLASS and REQID may stand anywhere in the array and the decision covers all of its AUTO
// OUTPUT messages.
void TaskEngineNode::onRxControlStationLegacyArray(const DeviceMessageArray& array) {
    if (array.messages.empty()) {
        return;
    }
    std::vector<AutoOutputRecord> records;
    for (const auto& message : array.messages) {
        if (message.message_id != kAutoOutputMessageId) {
            continue;
        }
        if (debugOn()) {
            char line[512];
            std::snprintf(line, sizeof line,
                          "Detected AUTO OUTPUT message_id=0x3F device_id=%u name=%s",
                          static_cast<unsigned>(message.device_id), message.key.c_str());
            TASK_ENGINE_DEBUG(line);
        }
        AutoOutputRecord& record = recordOf(records, message.device_id);
        if (message.key == "REQCLASS") {
            // A value that does not convert leaves the flag unset, so the record stays undecided
            // and its messages pass. If a key comes twice for one device, the last good value
            // counts.
            if (const auto value = utils::param::pvToUint8(message.value)) {
                record.reqClass = *value;
                record.hasReqClass = true;
            }
        } else if (message.key == "REQID") {
            if (const auto value = utils::param::pvToUint8(message.value)) {
                record.reqId = *value;
                record.hasReqId = true;
            }
        }
    }

    for (auto& record : records) {
        // Only a complete pair with a status bloc id can be compared with the timers; anything
        // else passes.
        if (record.hasReqClass && record.hasReqId && record.reqId >= kFirstStatusBloc) {
            const auto period = timerManager_->findMinPeriodMsForReqId(
                record.reqClass, record.reqId, static_cast<std::uint16_t>(kRequestMessageId));
            if (period) {
                record.periodMs = *period;
                record.hasPeriod = true;
                // With REQCLASS 0 and REQID 0x80, a timer polling every 500 ms covers the request
                // and it is dropped. A timer at 2000 ms is too slow, so the request goes through,
                // as it does when no timer asks for the bloc.
                if (*period <= kTimerCoverMs) {
                    record.drop = true;
                    if (debugOn()) {
                        char line[512];
                        std::snprintf(line, sizeof line,
                                      "AUTO OUTPUT (packetId=0x3F) for REQCLASS=%u REQID=0x%02X: "
                                      "dropping, already requested by timers with period_ms=%d "
                                      "(<= %d ms)",
                                      static_cast<unsigned>(record.reqClass),
                                      static_cast<unsigned>(record.reqId), *period, kTimerCoverMs);
                        TASK_ENGINE_DEBUG(line);
                    }
                }
            }
        } else if (debugOn()) {
            char line[512];
            std::snprintf(line, sizeof line,
                          "AUTO OUTPUT (packetId=0x3F) for device_id=%u ; has REQCLASS=%d REQID=%d "
                          "req_id=0x%02X => cannot decide, allowing to pass through",
                          static_cast<unsigned>(record.deviceId), record.hasReqClass ? 1 : 0,
                          record.hasReqId ? 1 : 0, static_cast<unsigned>(record.reqId));
            TASK_ENGINE_DEBUG(line);
        }
    }

    std::vector<DeviceMessage> passed;
    for (const auto& message : array.messages) {
        if (message.message_id == kAutoOutputMessageId) {
            // The first pass made a record for every AUTO OUTPUT device, so this lookup never adds
            // one.
            const AutoOutputRecord& record = recordOf(records, message.device_id);
            if (record.hasPeriod && record.drop) {
                if (debugOn()) {
                    char line[512];
                    std::snprintf(line, sizeof line,
                                  "Dropping AUTO OUTPUT message_id=0x3F device_id=%u name=%s (per "
                                  "decision)",
                                  static_cast<unsigned>(message.device_id), message.key.c_str());
                    TASK_ENGINE_DEBUG(line);
                }
                // Drops every AUTO OUTPUT message of the device, whatever its key, so that no half
                // request reaches the gimbal.
                continue;
            }
        }
        // AUTO OUTPUT messages that were kept take the other branch, since their id is 0x3F and
        // not 0x40; the allowlist is not asked about them.
        if (isRequestMessage(message)) {
            const auto text = getRequestIdString(message);
            if (!text || !isAllowedLegacyRequestId(*text)) {
                continue;
            }
            TASK_ENGINE_DEBUG("Allowing request message_id=0x" + hex2(message.message_id) +
                              " device_id=" + std::to_string(message.device_id) +
                              " name=" + message.key + " with REQID=" + *text);
        } else {
            TASK_ENGINE_DEBUG("Non-request message_id=0x" + hex2(message.message_id) +
                              " device_id=" + std::to_string(message.device_id) + " name=" +
                              message.key + " => allowing to pass through without REQID checks");
        }
        passed.push_back(message);
    }
    // The messages that passed leave as one array, so fields that belong together stay together.
    // Nothing is published when all were filtered out.
    if (!passed.empty() && !shouldSuppressGimbalOutput(kGimbalCommandTopic)) {
        publishTo(kGimbalCommandTopic, std::move(passed));
    }
}

}  // namespace task_engine
