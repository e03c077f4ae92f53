/*
 * Keeps one reliable publisher per topic and hands it out by topic name, creating it on first use
 * or ahead of time for a whole list. One mutex guards the map in every public method, and creation
 * happens under that lock, so two threads asking for the same topic get the same publisher. A
 * failed creation is logged and not stored, so a later request tries again.
 */
#include "task_engine/publisher_registry.hpp"

#include <exception>

namespace task_engine {

// The caller must hold mutex_; locking it here again would deadlock.
PublisherRegistry::PublisherPtr PublisherRegistry::createLocked(
    const std::string& topic, rclcpp_lifecycle::LifecycleNode& node, std::size_t depth) {
    try {
        PublisherPtr publisher =
            node.create_publisher<Message>(topic, rclcpp::QoS(rclcpp::KeepLast(depth)).reliable());
        publishers_[topic] = publisher;
        return publisher;
    } catch (const std::exception& e) {
        RCLCPP_ERROR(node.get_logger(), "Failed to create publisher for topic '%s': %s",
                     topic.c_str(), e.what());
        return nullptr;
    }
}

// Returns null when creation fails, so callers must check. The depth counts only for a new
// publisher; an existing one keeps its own.
PublisherRegistry::PublisherPtr PublisherRegistry::getOrCreatePublisher(
    const std::string& topic, rclcpp_lifecycle::LifecycleNode& node, std::size_t depth) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = publishers_.find(topic);
    if (found != publishers_.end()) {
        return found->second;
    }
    return createLocked(topic, node, depth);
}

void PublisherRegistry::ensurePublishers(const std::vector<std::string>& topics,
                                         rclcpp_lifecycle::LifecycleNode& node, std::size_t depth) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& topic : topics) {
        // One topic that fails does not stop the rest of the list.
        if (publishers_.find(topic) == publishers_.end()) {
            createLocked(topic, node, depth);
        }
    }
}

PublisherRegistry::PublisherPtr PublisherRegistry::getPublisher(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = publishers_.find(topic);
    return found == publishers_.end() ? nullptr : found->second;
}

bool PublisherRegistry::hasPublisher(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return publishers_.count(topic) != 0;
}

std::vector<std::string> PublisherRegistry::getTopics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> topics;
    topics.reserve(publishers_.size());
    for (const auto& entry : publishers_) {
        topics.push_back(entry.first);
    }
    return topics;
}

// Drops only the registry's references; a publisher still held by a caller lives until that caller
// lets go.
void PublisherRegistry::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    publishers_.clear();
}

}  // namespace task_engine
