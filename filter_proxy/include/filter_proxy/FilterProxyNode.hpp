// FilterProxyNode: lets an error report through only when every input topic of its route has
// reported the same error. Routes are "t1,t2->out" texts of the "error_routes" setting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "node_utility/ConfigurableNode.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/u_int8_multi_array.hpp"

class FilterProxyNode : public node_utility::ConfigurableNode {
 public:
  // Keys one route remembers at most: without expiry (a timeout of 0 or less) and with every
  // distinct payload a key of its own, the maps would otherwise grow without bound.
  static constexpr size_t kMaxKeysPerRoute = 1024;
  // Bytes one route holds at most: each waiting key and the copy of its first report. A report
  // whose key and bytes alone exceed it is not kept (a route with one input still forwards it).
  static constexpr size_t kMaxBytesPerRoute = 1024 * 1024;

  struct ErrorRouteRuntime {
    std::vector<std::string> inputs;  // sorted, without duplicates
    std::string output;
    rclcpp::Publisher<std_msgs::msg::UInt8MultiArray>::SharedPtr publisher;
    std::vector<rclcpp::Subscription<std_msgs::msg::UInt8MultiArray>::SharedPtr> subscriptions;
    std::unordered_map<std::string, std::unordered_set<std::string>> seenTopics;
    std::unordered_map<std::string, std::vector<uint8_t>> firstPayload;
    // Steady time: a step of the wall clock (an NTP correction) must neither expire every key
    // at once nor keep them for ever, nor make the newest look the oldest.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastSeen;
    size_t heldBytes = 0;  // key and first-report bytes of every waiting key
    std::mutex mutex;
  };

  explicit FilterProxyNode(const rclcpp::NodeOptions& options);
  ~FilterProxyNode() override;

  // Splits "t1,t2->out" into its sorted, distinct inputs and its output; false (arguments left
  // unchanged) when the text is not a route or names a topic the node could not use, with the
  // reason in `problem` when given.
  bool parseErrorRoute(const std::string& route, std::vector<std::string>& inputs,
                       std::string& output, std::string* problem = nullptr) const;

  // The error key of a payload: "raw_hex=..." for bytes that are not text, else the fields
  // reason, class, id, ptr, length and buffer_size, else "text=" + the text.
  static std::string makeErrorKey(const std::vector<uint8_t>& data);

 private:
  void setupErrorRoutes();
  void onErrorMessage(ErrorRouteRuntime& route, const std::string& topic,
                      const std_msgs::msg::UInt8MultiArray& msg);
  void cleanupExpiredErrors();
  // Forgets the least recently reported key of a full route (its lock held).
  void evictOldestKey(ErrorRouteRuntime& route);
  // Removes a key from the three maps and its bytes from the route's count (its lock held).
  static void forgetKey(ErrorRouteRuntime& route, const std::string& key);
  // True at most once per period for one gate.
  bool warningAllowed(std::atomic<int64_t>& lastNs);

  bool debugOn() const { return private_debug_mode || private_debug_verbeux_mode; }
  void debugLine(const char* file, int line, const std::string& text) const;

  std::vector<std::string> errorRoutes_;
  int errorSyncTimeoutMs_ = 2000;
  std::vector<std::unique_ptr<ErrorRouteRuntime>> routeRuntimes_;
  rclcpp::TimerBase::SharedPtr cleanupTimer_;
  std::atomic<int64_t> lastEvictionWarningNs_{INT64_MIN};
  std::atomic<int64_t> lastOversizeWarningNs_{INT64_MIN};
};
