/*
 * Holds back error reports until all input topics of a route have sent one with the same error
 * key, then publishes the first of them and forgets the key. The constructor reads the settings
 * and builds one runtime per usable route; each subscription then hands its messages to
 * onErrorMessage, which derives the key and updates the route's maps. Keys that never complete
 * leave through the expiry timer or by eviction when the route is full. Subscriptions and timer
 * share these maps, so they are touched only under the route's mutex.
 */
#include "filter_proxy/FilterProxyNode.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <utility>

#include "SwByteArray.h"
#include "rclcpp_components/register_node_macro.hpp"

namespace {

// This limit and the next shorten log text only; the keys compared and the payloads forwarded keep
// their full length.
constexpr size_t kShownKeyChars = 120;
constexpr size_t kShownHexBytes = 64;
constexpr int64_t kWarningPeriodNs = 5LL * 1000 * 1000 * 1000;

// Works on a copy because the caller's options are const. It is a function so that the changed
// options are ready in the initializer list, where the base class needs them.
rclcpp::NodeOptions withIntraProcess(const rclcpp::NodeOptions& options) {
  rclcpp::NodeOptions copy = options;
  copy.use_intra_process_comms(true);
  return copy;
}

// Text made up only of white space gives an empty string. The casts to unsigned char matter
// because std::isspace is undefined for negative char values.
std::string trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string upperHex(const uint8_t* data, size_t size) {
  const SwByteArray bytes(reinterpret_cast<const char*>(data), size);
  std::string hex = bytes.toHex().toStdString();
  // The digits become part of the raw_hex key, so one fixed letter case keeps equal payloads on
  // equal keys.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string shownKey(const std::string& key) {
  if (key.size() <= kShownKeyChars) return key;
  return key.substr(0, kShownKeyChars) + "...";
}

// Shows at most 64 bytes, that is 128 digits, and marks the cut with dots. A large report
// therefore does not flood the log.
std::string shownHex(const std::vector<uint8_t>& data) {
  const size_t n = std::min(data.size(), kShownHexBytes);
  std::string hex = upperHex(data.data(), n);
  if (data.size() > kShownHexBytes) hex += " ...";
  return hex;
}

}  // namespace

// A macro and not a function for two reasons: the text is built only when debugging is on, and the
// file and line are those of the caller. The do-while form makes it one statement, usable in an if
// without braces.
#define FILTER_PROXY_DEBUG(text)                          \
  do {                                                    \
    if (debugOn()) debugLine(__FILE__, __LINE__, (text)); \
  } while (0)

FilterProxyNode::FilterProxyNode(const rclcpp::NodeOptions& options)
    : node_utility::ConfigurableNode("filter_proxy_node", withIntraProcess(options)) {
  registerConfig<std::vector<std::string>>(errorRoutes_, "error_routes", {});
  registerConfig<int>(errorSyncTimeoutMs_, "error_sync_timeout_ms", 2000);
  FILTER_PROXY_DEBUG("Error routes count=" + std::to_string(errorRoutes_.size()) +
                     " | sync_timeout_ms=" + std::to_string(errorSyncTimeoutMs_));
  // Both settings are registered before this point because the setup reads them. With no routes
  // configured, neither topics nor the expiry timer are created.
  if (!errorRoutes_.empty()) setupErrorRoutes();
}

FilterProxyNode::~FilterProxyNode() {
  // The timer goes first because its callback walks routeRuntimes_, which the next line empties.
  cleanupTimer_.reset();
  routeRuntimes_.clear();
  errorRoutes_.clear();
}

bool FilterProxyNode::parseErrorRoute(const std::string& route, std::vector<std::string>& inputs,
                                      std::string& output, std::string* problem) const {
  auto fail = [problem](const std::string& why) {
    if (problem) *problem = why;
    return false;
  };
  // Splits at the first arrow only: in "a->b->c" the output would be the text "b->c", which then
  // has to pass the name check below.
  const size_t arrow = route.find("->");
  if (arrow == std::string::npos) return fail("no '->'");
  const std::string left = trim(route.substr(0, arrow));
  const std::string right = trim(route.substr(arrow + 2));
  if (left.empty()) return fail("no input topic");
  if (right.empty()) return fail("no output topic");
  std::vector<std::string> parsed;
  size_t start = 0;
  // The comparison includes the end because a trailing comma puts start exactly there. For "a,"
  // the last round finds an empty piece, drops it and leaves the loop. "a,,b" gives a and b in the
  // same way.
  while (start <= left.size()) {
    const size_t comma = left.find(',', start);
    const size_t end = comma == std::string::npos ? left.size() : comma;
    std::string piece = trim(left.substr(start, end - start));
    if (!piece.empty()) parsed.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The left side can be non-empty and still name nothing, as with a lone comma.
  if (parsed.empty()) return fail("no input topic");
  // std::unique removes only neighbours, so the list is sorted first. Duplicates have to go
  // because the list's size is the number of distinct topics a key must collect: "a,a" would wait
  // for two and could never get past one.
  std::sort(parsed.begin(), parsed.end());
  parsed.erase(std::unique(parsed.begin(), parsed.end()), parsed.end());

  // Every name is checked here, so that a bad one skips its route instead of failing inside
  // the client library (which would stop the whole component at every start).
  std::vector<const std::string*> names;
  for (const std::string& in : parsed) names.push_back(&in);
  names.push_back(&right);
  for (const std::string* name : names) {
    const std::string error = topicNameError(*name);
    if (!error.empty()) return fail(error);
  }
  inputs = std::move(parsed);
  output = right;
  return true;
}

void FilterProxyNode::setupErrorRoutes() {
  // The publisher and all subscriptions share this profile. A reliable subscription does not
  // connect to a best-effort publisher, so the senders of error reports must publish reliably.
  const rclcpp::QoS qos = rclcpp::QoS(rclcpp::KeepLast(10)).reliable();
  for (const std::string& text : errorRoutes_) {
    // Each runtime lives on the heap because the callbacks keep a plain pointer to it. That
    // address stays the same when routeRuntimes_ grows and the unique_ptr is moved.
    auto runtime = std::make_unique<ErrorRouteRuntime>();
    std::string problem;
    if (!parseErrorRoute(text, runtime->inputs, runtime->output, &problem)) {
      FILTER_PROXY_DEBUG("Invalid error route '" + text + "', expected 't1,t2->out'. Skipping.");
      RCLCPP_WARN(get_logger(), "Invalid error route '%s', expected 't1,t2->out' (%s). Skipping.",
                  text.c_str(), problem.c_str());
      continue;
    }
    ErrorRouteRuntime* route = runtime.get();
    try {
      // The publisher comes before the subscriptions because a callback may need it with the very
      // first message: a route with one input publishes at once.
      route->publisher = create_publisher<std_msgs::msg::UInt8MultiArray>(route->output, qos);
      FILTER_PROXY_DEBUG("Configured error route (" + std::to_string(route->inputs.size()) +
                         " inputs) -> '" + route->output + "'");
      for (const std::string& input : route->inputs) {
        FILTER_PROXY_DEBUG("Subscribing error topic '" + input + "' -> '" + route->output + "'");
        // The callback captures the topic name by value, as the message itself does not say which
        // input it came from.
        route->subscriptions.push_back(create_subscription<std_msgs::msg::UInt8MultiArray>(
            input, qos,
            [this, route, input](const std_msgs::msg::UInt8MultiArray::ConstSharedPtr& msg) {
              if (msg) onErrorMessage(*route, input, *msg);
            }));
      }
    } catch (const std::exception& e) {
      // The runtime, with what it created, goes away here; the other routes are still set up.
      RCLCPP_WARN(get_logger(), "Error route '%s' could not be set up (%s). Skipping.",
                  text.c_str(), e.what());
      continue;
    }
    routeRuntimes_.push_back(std::move(runtime));
  }

  // With a timeout of zero or less no timer runs, and incomplete keys stay until they complete or
  // are evicted.
  if (errorSyncTimeoutMs_ > 0) {
    // Checks twice per timeout, but not more often than every 100 ms: 2000 gives 1000 ms, 150
    // gives 100 ms. A key can thus outlive its timeout by up to about one period.
    const int periodMs = errorSyncTimeoutMs_ >= 200 ? errorSyncTimeoutMs_ / 2 : 100;
    try {
      cleanupTimer_ = create_wall_timer(std::chrono::milliseconds(periodMs),
                                        [this] { cleanupExpiredErrors(); });
    } catch (const std::exception& e) {
      RCLCPP_WARN(get_logger(), "Expiry timer not created (%s): error keys will not expire.",
                  e.what());
    }
  }
}

std::string FilterProxyNode::makeErrorKey(const std::vector<uint8_t>& data) {
  // One byte outside tab, line feed, carriage return and 32 to 126 turns the whole payload into a
  // hex key. An empty payload passes as text and ends up with the key "text=".
  for (uint8_t b : data) {
    const bool text = b == 9 || b == 10 || b == 13 || (b >= 32 && b <= 126);
    if (!text) return "raw_hex=" + upperHex(data.data(), data.size());
  }
  const std::string text(data.begin(), data.end());
  std::map<std::string, std::string> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    size_t end = pos;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end > pos) {
      const std::string token = text.substr(pos, end - pos);
      const size_t eq = token.find('=');
      // Splits at the first equals sign, so a value may contain more of them, and a token that
      // starts with one is ignored. When a field is repeated, the last value wins.
      if (eq != std::string::npos && eq > 0) fields[token.substr(0, eq)] = token.substr(eq + 1);
    }
    pos = end;
  }
  std::string key;
  // Only the fields that name the fault: "node" and "ns" name the reporter, so the same fault
  // from two linkers gives one key.
  auto append = [&](const char* name) {
    const auto it = fields.find(name);
    if (it == fields.end()) return;
    if (!key.empty()) key += ' ';
    key += name;
    key += '=';
    key += it->second;
  };
  // The fixed order makes the key independent of the order in the payload: "id=5 reason=crc
  // node=a" and "reason=crc id=5 node=b" both give "reason=crc id=5".
  for (const char* name : {"reason", "class", "id", "ptr", "length", "buffer_size"}) append(name);
  // Without a known field the whole text is the key, so even a difference in white space keeps two
  // reports apart.
  if (key.empty()) key = "text=" + text;
  return key;
}

void FilterProxyNode::onErrorMessage(ErrorRouteRuntime& route, const std::string& topic,
                                     const std_msgs::msg::UInt8MultiArray& msg) {
  // The key depends on the message alone, so it is built before the lock is taken and does not
  // hold up other callbacks of the route.
  const std::string key = makeErrorKey(msg.data);
  std::lock_guard<std::mutex> lock(route.mutex);
  auto seen = route.seenTopics.find(key);
  const bool known = seen != route.seenTopics.end();
  // Counts distinct topics including this one. With two topics noted, a report from a third gives
  // 3, while a repeat from one of the two stays at 2. An unknown key starts at 1, which already
  // completes a route with one input.
  const size_t have = known ? seen->second.size() + (seen->second.count(topic) == 0 ? 1 : 0) : 1;
  FILTER_PROXY_DEBUG("Error rx topic='" + topic + "' bytes=" + std::to_string(msg.data.size()) +
                     " key='" + shownKey(key) + "' hex='" + shownHex(msg.data) +
                     "' have=" + std::to_string(have) + "/" + std::to_string(route.inputs.size()));
  if (have == route.inputs.size()) {
    // The set is complete: the first report of it goes out, and nothing of it stays.
    std_msgs::msg::UInt8MultiArray out;
    out.data = known ? std::move(route.firstPayload[key]) : msg.data;
    const size_t bytes = out.data.size();
    route.publisher->publish(out);
    FILTER_PROXY_DEBUG("Error aggregated -> publish '" + route.output +
                       "' bytes=" + std::to_string(bytes) + " key='" + shownKey(key) + "'");
    if (known) forgetKey(route, key);
    return;
  }
  if (!known) {
    // A new key is kept with a copy of its report: bounded in count and in bytes, the least
    // recently reported keys making room; one that could never fit is not kept at all.
    const size_t cost = key.size() + msg.data.size();
    // Checked before any eviction, otherwise a report that can never fit would first push out
    // every waiting key.
    if (cost > kMaxBytesPerRoute) {
      if (warningAllowed(lastOversizeWarningNs_)) {
        RCLCPP_WARN(
            get_logger(),
            "Error route -> '%s': report of %zu bytes on '%s' not kept (a route holds at most "
            "%zu bytes of waiting reports)",
            route.output.c_str(), msg.data.size(), topic.c_str(), kMaxBytesPerRoute);
      }
      return;
    }
    // Each pass drops one key, so a large report can push out several small ones. The test for an
    // empty map ends the loop when nothing is left to drop.
    while (!route.seenTopics.empty() && (route.seenTopics.size() >= kMaxKeysPerRoute ||
                                         route.heldBytes + cost > kMaxBytesPerRoute)) {
      evictOldestKey(route);
    }
    // Points `seen` at the new entry, since the lookup above returned end() and the insert below
    // goes through this iterator.
    seen = route.seenTopics.emplace(key, std::unordered_set<std::string>{}).first;
    route.firstPayload.emplace(key, msg.data);
    route.heldBytes += cost;
  }
  seen->second.insert(topic);
  // Every report renews the time, even a repeat from a topic already noted, so the timeout runs
  // from the latest report and not from the first.
  route.lastSeen[key] = std::chrono::steady_clock::now();
}

void FilterProxyNode::forgetKey(ErrorRouteRuntime& route, const std::string& key) {
  const auto payload = route.firstPayload.find(key);
  if (payload != route.firstPayload.end()) {
    route.heldBytes -= std::min(route.heldBytes, key.size() + payload->second.size());
    route.firstPayload.erase(payload);
  }
  // Erases the key's own entries, which is why callers that take the key from lastSeen pass a copy
  // rather than a reference into the map.
  route.seenTopics.erase(key);
  route.lastSeen.erase(key);
}

bool FilterProxyNode::warningAllowed(std::atomic<int64_t>& lastNs) {
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  int64_t last = lastNs.load(std::memory_order_relaxed);
  // INT64_MIN means no warning yet and is tested first, because subtracting it would overflow.
  // When two threads load the same time, only one exchange succeeds and the other gets false.
  return (last == INT64_MIN || nowNs < last || nowNs - last >= kWarningPeriodNs) &&
         lastNs.compare_exchange_strong(last, nowNs, std::memory_order_relaxed);
}

// Scans all keys of the route for the earliest time; the key limit of 1024 bounds the work. The
// caller's loop relies on one key going away per call.
void FilterProxyNode::evictOldestKey(ErrorRouteRuntime& route) {
  auto oldest = route.lastSeen.begin();
  for (auto it = route.lastSeen.begin(); it != route.lastSeen.end(); ++it) {
    if (it->second < oldest->second) oldest = it;
  }
  if (oldest == route.lastSeen.end()) return;
  const std::string key = oldest->first;
  if (warningAllowed(lastEvictionWarningNs_)) {
    RCLCPP_WARN(
        get_logger(),
        "Error route -> '%s' holds %zu keys: forgetting the least recently reported one ('%s'); "
        "%zu bytes held",
        route.output.c_str(), route.seenTopics.size(), shownKey(key).c_str(), route.heldBytes);
  }
  FILTER_PROXY_DEBUG("Error key evicted '" + shownKey(key) + "'");
  forgetKey(route, key);
}

void FilterProxyNode::cleanupExpiredErrors() {
  const int timeoutMs = errorSyncTimeoutMs_;
  if (timeoutMs <= 0) return;
  const auto current = std::chrono::steady_clock::now();
  const std::chrono::milliseconds limit(timeoutMs);
  for (const auto& route : routeRuntimes_) {
    // Locks one route at a time, so the other routes keep handling messages while this one is
    // scanned.
    std::lock_guard<std::mutex> lock(route->mutex);
    for (auto it = route->lastSeen.begin(); it != route->lastSeen.end();) {
      // Strictly greater: a key whose age equals the timeout stays until the next run.
      if (current - it->second > limit) {
        const std::string key = it->first;
        FILTER_PROXY_DEBUG("Error key expired '" + shownKey(key) +
                           "' (timeout_ms=" + std::to_string(timeoutMs) + ")");
        // Steps on before the key is forgotten, because erasing from an unordered_map invalidates
        // only iterators to the erased element. Stepping afterwards would use a dead iterator.
        ++it;
        forgetKey(*route, key);
      } else {
        ++it;
      }
    }
  }
}

void FilterProxyNode::debugLine(const char* file, int line, const std::string& text) const {
  if (!debugOn()) return;
  // The verbose flag adds the caller's file and line. Both forms go to a logger with its own name,
  // so their level can be set apart from the node's warnings.
  if (private_debug_verbeux_mode) {
    RCLCPP_INFO(rclcpp::get_logger("debug_logger"), "%s:%d - %s", file, line, text.c_str());
  } else {
    RCLCPP_INFO(rclcpp::get_logger("debug_logger"), "%s", text.c_str());
  }
}

// Registers the class as a component, which lets a container load it at run time. This relies on
// the constructor that takes NodeOptions.
RCLCPP_COMPONENTS_REGISTER_NODE(FilterProxyNode)
