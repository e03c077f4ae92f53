#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "device_linker/msg/device_message_array.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"

namespace task_engine {

// One DeviceMessageArray publisher per output topic, shared by every rule, timer, delayed batch,
// probe and bridge that writes to it. Topics are keys exactly as written: "a/b" and "/a/b" are two
// entries. Publishers are made by the lifecycle node but used through the plain publisher
// interface, so they publish whatever the node's lifecycle state. Every operation takes the
// registry's mutex.
class PublisherRegistry {
 public:
    using Message = device_linker::msg::DeviceMessageArray;
    using PublisherPtr = std::shared_ptr<rclcpp::Publisher<Message>>;

    // The topic's publisher, created on first use (keep-last `depth`, reliable); empty when the
    // client library refuses it (logged; a later call tries again).
    PublisherPtr getOrCreatePublisher(const std::string& topic,
                                      rclcpp_lifecycle::LifecycleNode& node, std::size_t depth);
    // Creates the publishers of the topics that have none; a refused topic costs only itself.
    void ensurePublishers(const std::vector<std::string>& topics,
                          rclcpp_lifecycle::LifecycleNode& node, std::size_t depth);

    PublisherPtr getPublisher(const std::string& topic) const;
    bool hasPublisher(const std::string& topic) const;
    std::vector<std::string> getTopics() const;
    void clear();

 private:
    PublisherPtr createLocked(const std::string& topic, rclcpp_lifecycle::LifecycleNode& node,
                              std::size_t depth);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, PublisherPtr> publishers_;
};

}  // namespace task_engine
