/*
 * Keeps, for each subscription, the last known value text per node and hands the whole list to its
 * callback when that list changes. Values arrive from parameter events and from asynchronous reads
 * that the rescan tick starts and later collects; both paths meet in storeValue_, and
 * emitIfChanged_ decides whether there is news. Reads are polled with a zero timeout, so a silent
 * node does not hold up the tick. Callbacks run synchronously and may re-enter the tracker, which
 * is why subscriptions are looked up by id again after each delivery.
 */
#include "ExternalConfigTracker.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <set>
#include <tuple>

#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "rclcpp/logging.hpp"
#include "rclcpp/qos.hpp"

namespace node_utility {
namespace detail {

namespace {

bool isRootOrEmpty(const std::string& ns) {
  return ns.empty() || ns == "/";
}

// Key of pending_, for example "/cam/Front|port". The tick splits it at the first bar, and since a
// ROS node name cannot contain one, a bar inside the parameter name survives.
std::string requestKey(const std::string& fqn, const std::string& key) {
  return fqn + "|" + key;
}

std::string fixedSix(double value) {
  // Same text as printf "%f", whatever the locale says.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
  // 0.1 becomes "0.100000"; a failed conversion becomes empty text.
  if (result.ec != std::errc()) return std::string();
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string fullyQualifiedName(const std::string& bare, const std::string& ns) {
  return isRootOrEmpty(ns) ? "/" + bare : ns + "/" + bare;
}

std::string displayName(const std::string& bare, const std::string& ns) {
  if (isRootOrEmpty(ns)) return bare;
  // Namespace "/a/b" with node "Cam" gives "a/b_Cam".
  const std::string trimmed = ns.front() == '/' ? ns.substr(1) : ns;
  return trimmed + "_" + bare;
}

std::string bareNameOf(const std::string& fqn) {
  const auto slash = fqn.rfind('/');
  return slash == std::string::npos ? fqn : fqn.substr(slash + 1);
}

// Only the bare name is compared, so "Cam*" matches both /a/Cam1 and /b/Cam1.
bool patternMatches(const std::string& pattern, const std::string& bareName) {
  return ::fnmatch(pattern.c_str(), bareName.c_str(), 0) == 0;
}

// When the result is false, text is left untouched; arrays and unset values end up there.
bool eventValueText(const rcl_interfaces::msg::ParameterValue& value, std::string& text) {
  switch (value.type) {
    case rcl_interfaces::msg::ParameterType::PARAMETER_BOOL:
      text = value.bool_value ? "1" : "0";
      return true;
    case rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER:
      text = std::to_string(value.integer_value);
      return true;
    case rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE:
      text = fixedSix(value.double_value);
      return true;
    case rcl_interfaces::msg::ParameterType::PARAMETER_STRING:
      text = value.string_value;
      return true;
    default:
      return false;
  }
}

// Holds the node by reference, so the node must outlive the tracker.
ExternalConfigTracker::ExternalConfigTracker(rclcpp_lifecycle::LifecycleNode& node) : node_(node) {}

ExternalConfigTracker::~ExternalConfigTracker() {
  if (rescanTimer_) rescanTimer_->cancel();
}

// With the default 2 s period the deadline is 6 s; with the shortest, 0.05 s, three periods make
// only 0.15 s and the 2 s floor applies.
std::chrono::nanoseconds ExternalConfigTracker::readDeadline() const {
  const auto periods = std::chrono::nanoseconds(
      static_cast<std::int64_t>(rescanPeriod_ * kReadDeadlinePeriods * 1e9));
  return std::max<std::chrono::nanoseconds>(kMinReadDeadline, periods);
}

std::uint64_t ExternalConfigTracker::subscribe(const std::string& pattern, const std::string& key,
                                               Callback callback) {
  if (!callback) {
    RCLCPP_INFO(node_.get_logger(),
                "[ConfigurableNode] subscribeExternalConfig ignored: callback is null");
    // Ids start at 1, so 0 cannot be mistaken for a subscription.
    return 0;
  }
  ensureTracking_();
  const std::uint64_t id = nextId_++;
  ExtSub sub;
  sub.pattern = pattern;
  sub.key = key;
  sub.callback = std::move(callback);
  // The entry must be in subs_ before the tick below, because the tick only requests parameters
  // that some subscription follows. That tick may also deliver a reply already waiting, so the
  // callback can run before the caller has received its id.
  subs_.emplace(id, std::move(sub));
  discoverNodesTick_();
  emitIfChanged_(id);
  return id;
}

// Reads already sent are not cancelled; their replies simply find one subscriber fewer. The timer
// and the event subscription stay up even when no subscription is left.
bool ExternalConfigTracker::unsubscribe(std::uint64_t id) {
  return subs_.erase(id) > 0;
}

void ExternalConfigTracker::setRescanPeriod(double seconds) {
  // std::clamp would pass NaN through, and converting it to an integer period is undefined.
  // Infinity is fine: it clamps to the 86400 s maximum.
  if (std::isnan(seconds)) {
    RCLCPP_WARN(node_.get_logger(),
                "[ConfigurableNode] external config rescan period is not a number; kept %g s",
                rescanPeriod_);
    return;
  }
  rescanPeriod_ = std::clamp(seconds, kMinRescanPeriod, kMaxRescanPeriod);
  // A timer keeps the period it was created with, so a running one is replaced. Before the first
  // subscription there is none, and the stored period is used once tracking starts.
  if (rescanTimer_) {
    rescanTimer_->cancel();
    startTimer_();
  }
}

void ExternalConfigTracker::startTimer_() {
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(rescanPeriod_ * 1e9));
  rescanTimer_ = node_.create_wall_timer(period, [this]() { discoverNodesTick_(); });
}

void ExternalConfigTracker::ensureTracking_() {
  if (trackingStarted_) return;
  trackingStarted_ = true;
  // Listening starts before the first read is sent, so a change made while a read is out is heard
  // rather than lost.
  eventSub_ = node_.create_subscription<rcl_interfaces::msg::ParameterEvent>(
      "/parameter_events", rclcpp::SystemDefaultsQoS(),
      [this](const rcl_interfaces::msg::ParameterEvent& event) { onParameterEvent_(event); });
  startTimer_();
  discoverNodesTick_();
}

// A callback that unsubscribes would invalidate an iterator into subs_; a copied id merely fails
// its next lookup.
std::vector<std::uint64_t> ExternalConfigTracker::subscriptionIds_() const {
  std::vector<std::uint64_t> ids;
  ids.reserve(subs_.size());
  for (const auto& entry : subs_) ids.push_back(entry.first);
  return ids;
}

// Subscribers may subscribe or unsubscribe from their callback, so every walk below works on a
// copy of the ids (or of the ready replies) and looks each one up again.
void ExternalConfigTracker::discoverNodesTick_() {
  const auto graph = node_.get_node_graph_interface()->get_node_names_and_namespaces();
  std::set<std::string> matched;
  if (!graph.empty()) {
    for (const std::uint64_t id : subscriptionIds_()) {
      const auto sub = subs_.find(id);
      if (sub == subs_.end()) continue;
      const std::string pattern = sub->second.pattern;
      const std::string key = sub->second.key;
      for (const auto& [bare, ns] : graph) {
        if (!patternMatches(pattern, bare)) continue;
        const std::string fqn = fullyQualifiedName(bare, ns);
        // Recorded even if the node's parameter service is not ready yet, so its client and known
        // values survive the pruning further down.
        matched.insert(fqn);
        primeParamOnce_(fqn, key);
      }
    }
  }

  // Take the finished reads out first, then deliver them.
  std::vector<std::tuple<std::string, std::shared_future<std::vector<rclcpp::Parameter>>, bool>>
      ready;
  const Clock::time_point now = Clock::now();
  // Delivering runs callbacks, and one that subscribes enters this function again and alters
  // pending_; no iterator into the map may be live by then.
  for (auto it = pending_.begin(); it != pending_.end();) {
    const auto& future = it->second.future;
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      ready.emplace_back(it->first, future, it->second.superseded);
      it = pending_.erase(it);
    } else if (now >= it->second.deadline) {
      // Never answered: release the client (breaking its lost request) so the next rescan
      // reads the parameter again through a fresh one.
      const std::string fqn = it->first.substr(0, it->first.find('|'));
      RCLCPP_DEBUG(node_.get_logger(),
                   "[ConfigurableNode] parameter read '%s' unanswered; retrying",
                   it->first.c_str());
      it = pending_.erase(it);
      clients_.erase(fqn);
    } else {
      ++it;
    }
  }
  for (const auto& [request, future, superseded] : ready) {
    // The entry has already left pending_, so the next tick is free to ask again.
    if (superseded) continue;
    std::vector<rclcpp::Parameter> reply;
    try {
      reply = future.get();
    } catch (const std::exception&) {
      continue;  // client released or node gone; a later rescan reads again
    }
    // The first bar ends the node name; the rest is the parameter name.
    const auto bar = request.find('|');
    const std::string fqn = request.substr(0, bar);
    const std::string key = request.substr(bar + 1);
    const std::string text = reply.empty() ? std::string() : reply.front().value_to_string();
    // An empty reply or empty text leaves the last known value in place.
    if (!text.empty()) storeValue_(fqn, key, text);
  }

  // Clients are kept only for nodes that some subscription matched in this tick.
  for (auto it = clients_.begin(); it != clients_.end();) {
    it = matched.count(it->first) ? std::next(it) : clients_.erase(it);
  }

  for (const std::uint64_t id : subscriptionIds_()) {
    const auto sub = subs_.find(id);
    if (sub == subs_.end()) continue;
    auto& values = sub->second.lastValues;
    // Forgetting departed nodes keeps an old value from reappearing when a node of the same name
    // returns. If the last one goes, the subscriber is sent an empty list.
    for (auto it = values.begin(); it != values.end();) {
      it = matched.count(it->first) ? std::next(it) : values.erase(it);
    }
    emitIfChanged_(id);
  }
}

void ExternalConfigTracker::storeValue_(const std::string& fqn, const std::string& key,
                                        const std::string& text) {
  const std::string bare = bareNameOf(fqn);
  for (const std::uint64_t id : subscriptionIds_()) {
    const auto sub = subs_.find(id);
    if (sub == subs_.end()) continue;
    if (sub->second.key != key || !patternMatches(sub->second.pattern, bare)) continue;
    // Stored even when the graph does not show the node yet; emitIfChanged_ leaves it out of the
    // list until it does.
    sub->second.lastValues[fqn] = text;
    emitIfChanged_(id);
  }
}

// Rebuilds the list in graph order and compares it as one string with what was last delivered.
// Nodes without a known value are skipped, so a list can start partial and grow as replies come
// in.
void ExternalConfigTracker::emitIfChanged_(std::uint64_t id) {
  auto sub = subs_.find(id);
  if (sub == subs_.end()) return;
  const auto graph = node_.get_node_graph_interface()->get_node_names_and_namespaces();
  SwJsonArray list;
  std::string signature;
  for (const auto& [bare, ns] : graph) {
    if (!patternMatches(sub->second.pattern, bare)) continue;
    const std::string fqn = fullyQualifiedName(bare, ns);
    const auto value = sub->second.lastValues.find(fqn);
    if (value == sub->second.lastValues.end()) continue;
    SwJsonObject element;
    element.insert("name", SwJsonValue(displayName(bare, ns)));
    element.insert("fqn", SwJsonValue(fqn));
    element.insert("value", SwJsonValue(value->second));
    list.append(SwJsonValue(element));
    signature += fqn;
    // The control characters mark where name and value end; without them "/a" with "bc" and "/ab"
    // with "c" would look the same.
    signature += '\x1F';
    signature += value->second;
    signature += '\x1E';
  }
  // A new subscription starts with an empty signature, so it is not called for an initial empty
  // list.
  if (signature == sub->second.lastSignature) return;
  // Saved before the callback runs, so a nested tick started from it does not deliver the same
  // list again.
  sub->second.lastSignature = std::move(signature);
  // A copy: the callback may unsubscribe itself.
  const Callback callback = sub->second.callback;
  callback(list);
}

rclcpp::AsyncParametersClient::SharedPtr ExternalConfigTracker::ensureParamClient_(
    const std::string& fqn) {
  // One client per node serves all the parameters followed there.
  auto& client = clients_[fqn];
  if (!client) {
    client = std::make_shared<rclcpp::AsyncParametersClient>(
        node_.get_node_base_interface(), node_.get_node_topics_interface(),
        node_.get_node_graph_interface(), node_.get_node_services_interface(), fqn,
        rmw_qos_profile_parameters);
  }
  return client;
}

// Allows one outstanding read per node and parameter. Once that read is collected or expires, the
// next tick sends another, so values are refreshed periodically.
void ExternalConfigTracker::primeParamOnce_(const std::string& fqn, const std::string& key) {
  const std::string request = requestKey(fqn, key);
  if (pending_.count(request)) return;
  const auto client = ensureParamClient_(fqn);
  // A zero wait only tests whether the service is there. Nothing is recorded on failure, so the
  // next tick tries again.
  if (!client->wait_for_service(std::chrono::nanoseconds(0))) return;
  pending_[request] = PendingRead{client->get_parameters({key}), Clock::now() + readDeadline()};
}

void ExternalConfigTracker::onParameterEvent_(const rcl_interfaces::msg::ParameterEvent& event) {
  const std::string& fqn = event.node;
  for (const auto* params : {&event.new_parameters, &event.changed_parameters}) {
    for (const auto& param : *params) {
      std::string text;
      if (!eventValueText(param.value, text)) continue;
      const auto inFlight = pending_.find(requestKey(fqn, param.name));
      // Must come before storeValue_: its callbacks can start a tick that collects the older
      // reply, which would then overwrite this value.
      if (inFlight != pending_.end()) inFlight->second.superseded = true;
      storeValue_(fqn, param.name, text);
    }
  }
}

}  // namespace detail
}  // namespace node_utility
