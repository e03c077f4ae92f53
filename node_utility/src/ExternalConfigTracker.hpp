#pragma once
// Follows one named parameter on every node whose bare name matches a shell wildcard pattern:
// values come from "/parameter_events" at once and from periodic reads of the matching nodes,
// and each subscription hears the complete list whenever it changes.
//
// Not thread-safe on its own: every entry point runs in the owning node's default callback
// group (or before the node is spun), which serialises them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "SwJsonArray.h"
#include "rcl_interfaces/msg/parameter_event.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_client.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/timer.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"

namespace node_utility {
namespace detail {

// "/ns/Name" for a namespace other than "" and "/", else "/Name".
std::string fullyQualifiedName(const std::string& bare, const std::string& ns);
// "ns_Name" (one leading "/" dropped, inner ones kept) or the bare name in the root namespace.
std::string displayName(const std::string& bare, const std::string& ns);
// Everything after the last "/", or the whole text.
std::string bareNameOf(const std::string& fqn);
bool patternMatches(const std::string& pattern, const std::string& bareName);
// The text a parameter event carries for a value; false for kinds events do not deliver.
bool eventValueText(const rcl_interfaces::msg::ParameterValue& value, std::string& text);

class ExternalConfigTracker {
 public:
  using Callback = std::function<void(const SwJsonArray&)>;
  using Clock = std::chrono::steady_clock;

  static constexpr double kMinRescanPeriod = 0.05;
  static constexpr double kMaxRescanPeriod = 86400.0;
  static constexpr double kDefaultRescanPeriod = 2.0;
  // A read not answered within max(kMinReadDeadline, kReadDeadlinePeriods rescan periods) is
  // given up, so a lost request or a node restarted under the same name cannot keep that
  // parameter from being read again.
  static constexpr std::chrono::milliseconds kMinReadDeadline{2000};
  static constexpr int kReadDeadlinePeriods = 3;

  explicit ExternalConfigTracker(rclcpp_lifecycle::LifecycleNode& node);
  ~ExternalConfigTracker();
  ExternalConfigTracker(const ExternalConfigTracker&) = delete;
  ExternalConfigTracker& operator=(const ExternalConfigTracker&) = delete;

  std::uint64_t subscribe(const std::string& pattern, const std::string& key, Callback callback);
  bool unsubscribe(std::uint64_t id);
  void setRescanPeriod(double seconds);

  double rescanPeriod() const { return rescanPeriod_; }
  std::chrono::nanoseconds readDeadline() const;

 private:
  struct ExtSub {
    std::string pattern;
    std::string key;
    Callback callback;
    std::unordered_map<std::string, std::string> lastValues;  // fqn -> value text
    std::string lastSignature;
  };
  struct PendingRead {
    std::shared_future<std::vector<rclcpp::Parameter>> future;
    Clock::time_point deadline;
    // Set when an event for the same parameter arrives while the read is out: the reply may
    // predate the change and must not overwrite the newer value.
    bool superseded = false;
  };

  void ensureTracking_();
  void discoverNodesTick_();
  void emitIfChanged_(std::uint64_t id);
  rclcpp::AsyncParametersClient::SharedPtr ensureParamClient_(const std::string& fqn);
  void primeParamOnce_(const std::string& fqn, const std::string& key);
  void onParameterEvent_(const rcl_interfaces::msg::ParameterEvent& event);
  // Stores `text` for every subscription following `key` on that node, then lets each one
  // deliver its list if it changed.
  void storeValue_(const std::string& fqn, const std::string& key, const std::string& text);
  std::vector<std::uint64_t> subscriptionIds_() const;
  void startTimer_();

  rclcpp_lifecycle::LifecycleNode& node_;
  std::map<std::uint64_t, ExtSub> subs_;  // walked in id order
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::string, rclcpp::AsyncParametersClient::SharedPtr> clients_;
  std::map<std::string, PendingRead> pending_;  // "fqn|key"
  double rescanPeriod_ = kDefaultRescanPeriod;
  bool trackingStarted_ = false;
  // Last, so that they go first: no event or tick reaches a half-destroyed tracker.
  rclcpp::Subscription<rcl_interfaces::msg::ParameterEvent>::SharedPtr eventSub_;
  rclcpp::TimerBase::SharedPtr rescanTimer_;
};

}  // namespace detail
}  // namespace node_utility
