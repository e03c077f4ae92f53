// Streaming parameter mirror: per camera, the settings of the streaming server "<ns>/RtspServer"
// (followed parameters, parameter events, fetches), reported on item 0x90 + camera id.
#include <algorithm>
#include <unordered_set>

#include "CommandValues.hpp"
#include "NodeSupport.hpp"
#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "StreamingNames.hpp"
#include "StreamingSupport.hpp"
#include "rcl_interfaces/srv/list_parameters.hpp"

namespace {

using namespace std::chrono_literals;
using ground_control::kStreamingIntParams;
using ground_control::kStreamingSettings;
using ground_control::kStreamingStringParams;
using ground_control::normalizeNs;
using ground_control::normalizeStreamingParamName;
using ground_control::streamingValueFromText;
using ground_control::streamingValueValid;
using ListResult = rcl_interfaces::msg::ListParametersResult;
using ParameterList = std::vector<rclcpp::Parameter>;
using Clock = std::chrono::steady_clock;

constexpr char kServerName[] = "RtspServer";
constexpr char kServerPattern[] = "*RtspServer*";
constexpr int kReportedCameras = 2;  // cameras 0 and 1 are reported, fetched and completed
constexpr auto kStatusPeriod = 1s;
constexpr auto kInitPeriod = 300ms;
constexpr auto kRepublishIncompleteAfter = 2s;
constexpr double kRescanPeriodSec = 2.0;
// A missing-settings fetch or a read-back follows a server's own event or answer, so the server
// is there: a short wait.
constexpr auto kServerPresentWait = 100ms;

// Values of other cameras may still be stored from snapshots and events; this test keeps them from
// being fetched or published. It also rejects negative ids before startStreamingFetch_ casts the
// id to an unsigned index.
bool reportedCamera(int camId) {
  return camId >= 0 && camId < kReportedCameras;
}

// "/cam0/RtspServer" gives "RtspServer"; a name without a slash comes back whole.
std::string bareNodeName(const std::string& fqn) {
  const auto slash = fqn.rfind('/');
  return slash == std::string::npos ? fqn : fqn.substr(slash + 1);
}

// Walks the settings table, not the values held, so a setting with no entry makes the set
// incomplete. That includes settings the server was found not to declare: such a camera stays
// incomplete and keeps being sent whole by publishAllStreamingStatus.
bool complete(const GroundControlApp::StreamingValues& values) {
  for (const auto& setting : kStreamingSettings) {
    const auto found = values.find(setting.canonical);
    if (found == values.end() || !streamingValueValid(found->first, found->second)) return false;
  }
  return true;
}

// The value as published: a text for a string setting, an int for an int setting.
std::optional<SwAny> cleanValue(const std::string& name, const SwAny& value) {
  if (kStreamingIntParams.count(name) && value.holds<int>()) return value;
  if (kStreamingStringParams.count(name) && value.holds<SwString>()) {
    const SwString text = value.get<SwString>().trimmed();
    if (text.isEmpty()) return std::nullopt;
    return SwAny(text);
  }
  // A value of another type is converted through its text, so a text "8000" held for an int
  // setting goes out as the int 8000. If the text does not convert, the setting is left out of the
  // report.
  if (!value.isValid()) return std::nullopt;
  return streamingValueFromText(name, value.toString());
}

// The type names are compared first, so an int 1 and a text "1" count as different whatever ==
// would make of them.
bool sameValue(const SwAny& a, const SwAny& b) {
  return a.typeName() == b.typeName() && a == b;
}

}  // namespace

// ---- names, cameras, clients ------------------------------------------------------------------

std::optional<int> GroundControlApp::camIdFromFqn(const std::string& fqn) const {
  // "/cam1/RtspServer" is cut to "/cam1" and looked up in video_ns, whose index is the camera id.
  // Both sides are normalized, so an entry written "cam1/" matches too. If two cameras share a
  // namespace, the lower id wins. This takes stateMutex, and the callers here do so before they
  // take streamingMutex, never inside it.
  const auto slash = fqn.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string ns = normalizeNs(fqn.substr(0, slash));
  std::lock_guard<std::mutex> lock(stateMutex);
  for (std::size_t i = 0; i < video_ns.size(); ++i) {
    if (normalizeNs(video_ns[i]) == ns) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Keeps one client per node name. The lock is held through the construction, so two threads asking
// for the same node cannot build two clients.
rclcpp::AsyncParametersClient::SharedPtr GroundControlApp::getParamClient(const std::string& node) {
  std::lock_guard<std::mutex> lock(paramClientsMutex);
  auto& client = paramClients[node];
  if (!client) {
    try {
      client = std::make_shared<rclcpp::AsyncParametersClient>(
          get_node_base_interface(), get_node_topics_interface(), get_node_graph_interface(),
          get_node_services_interface(), node, rmw_qos_profile_parameters);
    } catch (...) {
      // The lookup above has already inserted an empty slot; it is removed so that a refused node
      // name leaves no null entry in the map.
      paramClients.erase(node);
      throw;
    }
  }
  return client;
}

// For callers that have a fetch to close or simply give up: a refused client becomes a logged null
// pointer instead of an exception, so the result must be tested before use.
rclcpp::AsyncParametersClient::SharedPtr GroundControlApp::paramClientOrNull_(
    const std::string& node) {
  try {
    return getParamClient(node);
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Parameter client for %s refused: %s", node.c_str(), e.what());
    return nullptr;
  }
}

void GroundControlApp::releaseParamClient_(const std::string& node,
                                           const rclcpp::AsyncParametersClient::SharedPtr& client) {
  rclcpp::AsyncParametersClient::SharedPtr released;
  {
    std::lock_guard<std::mutex> lock(paramClientsMutex);
    const auto found = paramClients.find(node);
    // Only the very client the caller used is dropped. If another thread has already replaced it
    // under the same node name, the newer one stays.
    if (found == paramClients.end() || !client || found->second != client) return;
    released = std::move(found->second);
    paramClients.erase(found);
  }
  // `released` goes here, outside the lock, with the requests it still held.
}

// Takes publisherMutex, so it is called before streamingMutex is locked. The sum is tested against
// zero and against the previous sum; before the publisher exists it is 0, which reads as nobody
// listening.
std::size_t GroundControlApp::dvSubscriberCount_() {
  std::lock_guard<std::mutex> lock(publisherMutex);
  if (!dvPublisher_) return 0;
  return dvPublisher_->get_subscription_count() +
         dvPublisher_->get_intra_process_subscription_count();
}

// ---- the watch ----------------------------------------------------------------------------------

void GroundControlApp::startStreamingParamWatch() {
  GC_DEBUG("startStreamingParamWatch");
  // The watch can be started again: the former subscriptions go first, otherwise a snapshot would
  // be handled once per start.
  for (const std::uint64_t id : streamingConfigSubs) unsubscribeExternalConfig(id);
  streamingConfigSubs.clear();
  // Only the names a server declares: reading a name it lacks only ever answers nothing.
  for (const std::string& name : ground_control::streamingServerNames()) {
    streamingConfigSubs.push_back(subscribeExternalConfig(
        kServerPattern, name,
        [this, name](const SwJsonArray& entries) { onStreamingParamSnapshot(name, entries); }));
  }
  // One subscription hears the events of all nodes and does not depend on the camera list, so a
  // restart keeps it; the handler sorts out the nodes.
  if (!streamingEventsSub) {
    streamingEventsSub = create_subscription<rcl_interfaces::msg::ParameterEvent>(
        "/parameter_events", rclcpp::ParameterEventsQoS(),
        [this](const rcl_interfaces::msg::ParameterEvent& event) { onStreamingParamEvent(event); });
  }
  if (streamingStatusTimer) streamingStatusTimer->cancel();
  streamingStatusTimer = create_wall_timer(kStatusPeriod, [this] { publishAllStreamingStatus(); });
  publishAllStreamingStatus();
  setExternalConfigRescanPeriod(kRescanPeriodSec);
  scheduleStreamingInitFetch();
}

void GroundControlApp::onStreamingParamSnapshot(const std::string& key,
                                                const SwJsonArray& entries) {
  // The key is the server's spelling, such as "video_path"; it is turned into "videoPath" once
  // here, and the stored maps are keyed by that form.
  const auto canonical = normalizeStreamingParamName(key);
  if (!canonical) return;
  const bool isString = kStreamingStringParams.count(*canonical) > 0;
  for (const SwJsonValue& entry : entries) {
    if (!entry.isObject()) continue;
    const SwJsonObject& object = entry.toObject();
    if (!object.contains("fqn") || !object.contains("value")) continue;
    const std::string fqn = object.value("fqn").toString();
    const SwJsonValue raw = object.value("value");
    // A null becomes an empty text, so null and blank values share the same way out: dropped just
    // below for a string setting, refused by streamingValueFromText for an int one.
    const SwString text = raw.isNull() ? SwString() : SwString(raw.toString()).trimmed();
    if (isString && text.isEmpty()) {
      GC_DEBUG("snapshot drop empty " + fqn + " " + *canonical + " " + text);
      continue;
    }
    GC_DEBUG("snapshot update " + fqn + " " + *canonical + " " + text);
    const auto camId = camIdFromFqn(fqn);
    if (!camId) continue;
    const auto value = streamingValueFromText(*canonical, text);
    if (!value) continue;
    bool stored = false;
    {
      std::lock_guard<std::mutex> lock(streamingMutex);
      auto& values = streamingParams[*camId];
      const auto found = values.find(*canonical);
      // A snapshot may be older than what the server said since: it only fills gaps.
      if (found == values.end() || !streamingValueValid(found->first, found->second)) {
        values[*canonical] = *value;
        // A value proves that the server has the setting after all, so it may be asked for again
        // if it goes missing later.
        streamingLacking[*camId].erase(*canonical);
        stored = true;
      }
    }
    // Both calls lock streamingMutex themselves, and a std::mutex cannot be locked twice by one
    // thread; hence the flag, read after the block above has released it.
    if (stored) {
      publishStreamingStatus(*camId);
      requestMissingStreamingParams(*camId);
    }
  }
}

void GroundControlApp::onStreamingParamEvent(const rcl_interfaces::msg::ParameterEvent& event) {
  // Only the streaming server speaks for the mirror: the recorder of the same namespace has
  // parameters of the same names.
  if (bareNodeName(event.node) != kServerName) return;
  const auto camId = camIdFromFqn(event.node);
  if (!camId) return;
  bool publish = false;
  bool fetch = false;
  {
    std::lock_guard<std::mutex> lock(streamingMutex);
    for (const auto* list : {&event.new_parameters, &event.changed_parameters}) {
      for (const auto& parameter : *list) {
        const auto canonical = normalizeStreamingParamName(parameter.name);
        if (!canonical) continue;
        // Set even when the value turns out unusable: the event shows that the server is up, which
        // is a good moment to ask for whatever is still missing.
        fetch = true;
        const SwString text = ground_control::valueText(parameter.value).trimmed();
        const auto value = streamingValueFromText(*canonical, text);
        // An unusable value, such as a blank text, leaves the value already held in place.
        if (!value) {
          if (kStreamingStringParams.count(*canonical)) {
            GC_DEBUG("event drop empty " + event.node + " " + *canonical + " " + text);
          }
          continue;
        }
        GC_DEBUG("event update " + event.node + " " + *canonical + " " + text);
        // Unlike a snapshot, an event overwrites a valid value, since it is the server's latest
        // word.
        streamingParams[*camId][*canonical] = *value;
        streamingLacking[*camId].erase(*canonical);
        publish = true;
      }
    }
    for (const auto& parameter : event.deleted_parameters) {
      const auto canonical = normalizeStreamingParamName(parameter.name);
      if (!canonical) continue;
      // Looked up with find because [] would create an entry for the camera, and the mere presence
      // of an entry lets requestMissingStreamingParams start a fetch.
      const auto values = streamingParams.find(*camId);
      if (values != streamingParams.end()) values->second.erase(*canonical);
      publish = true;
      fetch = true;
    }
  }
  if (publish) publishStreamingStatus(*camId);
  if (fetch) requestMissingStreamingParams(*camId);
}

// ---- fetches --------------------------------------------------------------------------------

void GroundControlApp::scheduleStreamingInitFetch() {
  // Read before streamingMutex is taken, so the camera list and the mirror are not locked together
  // here.
  const std::vector<std::string> namespaces = cameraNamespaces();
  {
    std::lock_guard<std::mutex> lock(streamingMutex);
    // A camera now served by another namespace holds the values of another server: forget
    // them (a fetch fills only gaps) and drop its fetch under way.
    const std::size_t n = std::max(namespaces.size(), streamingNamespaces_.size());
    // The longer of the two lists is walked, so added and removed cameras both count as changed.
    // Going from three cameras to two, index 2 has no new namespace and its values are forgotten.
    for (std::size_t i = 0; i < n; ++i) {
      const bool same = i < namespaces.size() && i < streamingNamespaces_.size() &&
                        normalizeNs(namespaces[i]) == normalizeNs(streamingNamespaces_[i]);
      if (same) continue;
      const int camId = static_cast<int>(i);
      streamingParams.erase(camId);
      streamingLacking.erase(camId);
      // With its token gone, a late answer from the former server fails the token check in
      // onStreamingListed_ or in the read handler, and its values are not stored.
      streamingFetchInFlight.erase(camId);
    }
    streamingNamespaces_ = namespaces;
    // Cleared for unchanged cameras as well. One with nothing missing costs no request:
    // startStreamingFetch_ finds an empty list and marks it done again.
    streamingInitDone.clear();
  }
  // The timer has its own mutex because the tick cancels it too, possibly from another thread.
  std::lock_guard<std::mutex> lock(streamingInitMutex);
  if (streamingInitTimer) streamingInitTimer->cancel();
  streamingInitTimer = create_wall_timer(kInitPeriod, [this] { onStreamingInitTick(); });
}

void GroundControlApp::onStreamingInitTick() {
  const int n = std::min<int>(static_cast<int>(cameraNamespaces().size()), kReportedCameras);
  for (int camId = 0; camId < n; ++camId) {
    {
      // Released before the fetch starts, since startStreamingFetch_ takes the same mutex. A
      // failed fetch clears its in-flight entry without marking the camera done, so a later tick
      // tries again.
      std::lock_guard<std::mutex> lock(streamingMutex);
      if (streamingInitDone.count(camId) || streamingFetchInFlight.count(camId)) continue;
    }
    // The tick comes again in 300 ms: it does not wait for a server that is not there yet.
    startStreamingFetch_(camId, true, 0ms);
  }
  // Checked in a second pass because startStreamingFetch_ may have marked a camera done at once,
  // when nothing was missing. With no camera at all, the loop is empty and the timer stops at the
  // first tick.
  bool finished = true;
  {
    std::lock_guard<std::mutex> lock(streamingMutex);
    for (int camId = 0; camId < n; ++camId) {
      if (!streamingInitDone.count(camId) || streamingFetchInFlight.count(camId)) finished = false;
    }
  }
  if (finished) {
    std::lock_guard<std::mutex> lock(streamingInitMutex);
    if (streamingInitTimer) streamingInitTimer->cancel();
  }
}

// Does nothing for a camera that has no entry in the mirror yet; its first fetch belongs to the
// initial timer.
void GroundControlApp::requestMissingStreamingParams(int camId) {
  startStreamingFetch_(camId, false, kServerPresentWait);
}

// Fetches in two calls: the server lists which of the wanted names it declares, then those are
// read. At most one fetch per camera is under way, identified by a token that the later steps
// check. The wait for the service blocks the calling thread for up to serviceWait.
void GroundControlApp::startStreamingFetch_(int camId, bool initial,
                                            std::chrono::milliseconds serviceWait) {
  if (!reportedCamera(camId)) return;
  std::string ns;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (static_cast<std::size_t>(camId) >= video_ns.size()) return;
    ns = video_ns[static_cast<std::size_t>(camId)];
  }
  const std::string node = ground_control::streamingServerNode(ns);
  std::vector<std::string> missing;
  std::uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lock(streamingMutex);
    if (streamingFetchInFlight.count(camId)) return;
    const auto values = streamingParams.find(camId);
    if (!initial && values == streamingParams.end()) return;
    const auto lacking = streamingLacking.find(camId);
    for (const auto& setting : kStreamingSettings) {
      // Settings the server was found not to declare are skipped, otherwise each event would ask
      // for them again.
      if (lacking != streamingLacking.end() && lacking->second.count(setting.canonical)) continue;
      if (values != streamingParams.end()) {
        const auto found = values->second.find(setting.canonical);
        if (found != values->second.end() && streamingValueValid(found->first, found->second))
          continue;
      }
      missing.emplace_back(setting.canonical);
    }
    // Nothing to ask for counts as done, which is how the initial timer learns that events or
    // snapshots have already filled the set.
    if (missing.empty()) {
      streamingInitDone.insert(camId);
      return;
    }
    token = nextStreamingFetch_++;
    // From here on each way out has to reach endStreamingFetch_: an entry left behind would block
    // later fetches for this camera until its namespace changes.
    streamingFetchInFlight[camId] = token;
  }
  const auto client = paramClientOrNull_(node);
  if (!client || !client->wait_for_service(serviceWait)) {
    endStreamingFetch_(camId, token, false);
    return;
  }
  // Stock parameter services answer a read naming one undeclared parameter with nothing at all,
  // so the server is first asked which of the names it declares.
  const std::vector<std::string> asked = ground_control::streamingNamesToAsk(missing);
  GC_DEBUG("[stream] fetch cam " + std::to_string(camId) + " from " + node + ": " +
           std::to_string(missing.size()) + " setting(s)");
  // The answer handler keeps copies of the names and the token, because it can run after this
  // function has returned.
  callParamService_<ListResult>(
      node, client,
      [&](auto callback) {
        client->list_parameters(
            asked, rcl_interfaces::srv::ListParameters::Request::DEPTH_RECURSIVE, callback);
      },
      [this, camId, token, node, missing, asked](const std::shared_future<ListResult>& future) {
        std::string reason;
        const auto listed = ground_control::resultOf(future, reason);
        if (!listed) {
          GC_DEBUG("[stream] list " + node + " failed: " + reason);
          endStreamingFetch_(camId, token, false);
          return;
        }
        onStreamingListed_(camId, token, node, missing, asked, *listed);
      });
}

// Second step of a fetch. With "videoPath" missing, both "videoPath" and "video_path" were asked
// about; if the server lists only "video_path", only that name is read, and the setting is not
// marked as lacking.
void GroundControlApp::onStreamingListed_(int camId, std::uint64_t token, const std::string& node,
                                          const std::vector<std::string>& missing,
                                          const std::vector<std::string>& asked,
                                          const ListResult& listed) {
  const std::unordered_set<std::string> declared(listed.names.begin(), listed.names.end());
  std::vector<std::string> names;
  for (const std::string& name : asked) {
    if (declared.count(name)) names.push_back(name);
  }
  std::vector<std::string> newlyLacking;
  {
    std::lock_guard<std::mutex> lock(streamingMutex);
    const auto current = streamingFetchInFlight.find(camId);
    // The fetch may have been dropped or replaced while the server was answering; an outdated
    // answer must not mark settings as lacking for another server.
    if (current == streamingFetchInFlight.end() || current->second != token) return;
    auto& lacking = streamingLacking[camId];
    for (const std::string& canonical : missing) {
      if (declared.count(canonical) ||
          declared.count(ground_control::toServerStreamingParamName(canonical)))
        continue;
      // insert reports whether the name is new to the set, so the warning below is logged once and
      // not on each fetch. It is written after the lock is released.
      if (lacking.insert(canonical).second) newlyLacking.push_back(canonical);
    }
  }
  for (const std::string& canonical : newlyLacking) {
    RCLCPP_WARN(get_logger(),
                "%s does not declare the streaming setting %s; it is not asked for again",
                node.c_str(), ground_control::toServerStreamingParamName(canonical).c_str());
  }
  // The server did answer, it just has none of the missing settings, so the camera counts as done
  // and the initial timer can stop.
  if (names.empty()) {
    endStreamingFetch_(camId, token, true);
    return;
  }
  // Looked up again by name because the client used for the list may have been released in the
  // meantime.
  const auto client = paramClientOrNull_(node);
  if (!client) {
    endStreamingFetch_(camId, token, false);
    return;
  }
  const std::size_t expected = names.size();
  callParamService_<ParameterList>(
      node, client, [&](auto callback) { client->get_parameters(names, callback); },
      [this, camId, token, node, expected](const std::shared_future<ParameterList>& future) {
        std::string reason;
        const auto params = ground_control::resultOf(future, reason);
        if (!params) {
          GC_DEBUG("[stream] get " + node + " failed: " + reason);
          endStreamingFetch_(camId, token, false);
          return;
        }
        bool stored = false;
        {
          std::lock_guard<std::mutex> lock(streamingMutex);
          // Checked again since a second round trip has passed; a change of camera namespace
          // during the read makes these values foreign.
          const auto current = streamingFetchInFlight.find(camId);
          if (current == streamingFetchInFlight.end() || current->second != token) return;
          // Values that arrived meanwhile by event are newer than this answer: only gaps are
          // filled.
          stored = mergeStreamingParams_unsafe(camId, *params, false, "fetch", node);
        }
        // An empty answer means a name went away between the list and the read: not done.
        endStreamingFetch_(camId, token, params->size() == expected);
        if (stored) publishStreamingStatus(camId);
      });
}

// Closes a fetch only if its token is still the current one: if fetch 7 was dropped and 8 has
// started, a late end of 7 leaves 8 alone. With answered false the camera is not marked done, so a
// running initial timer retries it.
void GroundControlApp::endStreamingFetch_(int camId, std::uint64_t token, bool answered) {
  std::lock_guard<std::mutex> lock(streamingMutex);
  const auto current = streamingFetchInFlight.find(camId);
  if (current == streamingFetchInFlight.end() || current->second != token) return;
  streamingFetchInFlight.erase(current);
  if (answered) streamingInitDone.insert(camId);
}

// The caller must hold streamingMutex, and publishes after releasing it when the result is true.
// With replace false only missing or invalid values are filled; with replace true a differing
// value is overwritten.
bool GroundControlApp::mergeStreamingParams_unsafe(int camId,
                                                   const std::vector<rclcpp::Parameter>& params,
                                                   bool replace, const char* trace,
                                                   const std::string& source) {
  bool changed = false;
  auto& values = streamingParams[camId];
  for (const rclcpp::Parameter& parameter : params) {
    const auto canonical = normalizeStreamingParamName(parameter.get_name());
    if (!canonical) continue;
    const SwString text = ground_control::valueText(parameter.get_value_message()).trimmed();
    const auto value = streamingValueFromText(*canonical, text);
    if (!value) {
      if (kStreamingStringParams.count(*canonical)) {
        GC_DEBUG(std::string(trace) + " drop empty " + source + " " + *canonical + " " + text);
      }
      continue;
    }
    auto found = values.find(*canonical);
    if (found != values.end()) {
      if (!replace && streamingValueValid(found->first, found->second)) continue;
      // An equal value is not counted as a change, so a read-back that confirms what is known
      // triggers no report.
      if (sameValue(found->second, *value)) continue;
    }
    GC_DEBUG(std::string(trace) + " update " + source + " " + *canonical + " " + text);
    values[*canonical] = *value;
    streamingLacking[camId].erase(*canonical);
    changed = true;
  }
  return changed;
}

void GroundControlApp::refreshStreamingParams_(int camId, const std::string& node,
                                               const std::vector<std::string>& canonicals) {
  // Reads back settings after a command. It uses no token and leaves the in-flight entry alone, so
  // it can run beside a fetch, and it marks nothing as done or lacking.
  std::vector<std::string> names;
  for (const std::string& canonical : canonicals)
    names.push_back(ground_control::toServerStreamingParamName(canonical));
  if (names.empty()) return;
  // The server answered the command a moment ago: a short wait. When its parameters are gone
  // meanwhile, its events will tell.
  const auto client = paramClientOrNull_(node);
  if (!client || !client->wait_for_service(kServerPresentWait)) return;
  callParamService_<ParameterList>(
      node, client, [&](auto callback) { client->get_parameters(names, callback); },
      [this, camId, node](const std::shared_future<ParameterList>& future) {
        std::string reason;
        const auto params = ground_control::resultOf(future, reason);
        if (!params) {
          GC_DEBUG("[stream] read back " + node + " failed: " + reason);
          return;
        }
        bool stored = false;
        {
          std::lock_guard<std::mutex> lock(streamingMutex);
          // Here the answer replaces valid values: those held may date from before the command.
          stored = mergeStreamingParams_unsafe(camId, *params, true, "command", node);
        }
        if (stored) publishStreamingStatus(camId);
      });
}

// ---- reporting ------------------------------------------------------------------------------

void GroundControlApp::publishStreamingStatus(int camId) {
  if (!reportedCamera(camId)) return;
  // Both sets are copied under the lock, so the comparison and the sending run without it and do
  // not hold up event handlers.
  StreamingValues current;
  StreamingValues published;
  {
    std::lock_guard<std::mutex> lock(streamingMutex);
    const auto values = streamingParams.find(camId);
    if (values == streamingParams.end() || values->second.empty()) return;
    current = values->second;
    const auto last = streamingPublished.find(camId);
    if (last != streamingPublished.end()) published = last->second;
  }
  StreamingValues clean;
  for (const auto& [name, value] : current) {
    if (auto v = cleanValue(name, value)) clean.emplace(name, std::move(*v));
  }
  if (clean.empty()) return;
  // Holds pointers into clean, so clean must stay untouched until the sending loop is over; it is
  // moved away only after that.
  std::vector<const StreamingValues::value_type*> changes;
  for (const auto& entry : clean) {
    const auto last = published.find(entry.first);
    if (last == published.end() || !sameValue(last->second, entry.second))
      changes.push_back(&entry);
  }
  if (changes.empty()) return;
  // Nobody listens: nothing is remembered as published, so a first subscriber gets it all.
  if (dvSubscriberCount_() == 0) return;
  const int item = kItemStreamingBase + camId;
  for (const auto* change : changes) {
    GC_DEBUG(ground_control::formatText("[stream] publish status dev=%d msg=0x%X ", kDevice, item) +
             change->first + " = " + change->second.toString());
    // The type held picks the message: an int goes out through sendDv, and cleanValue guarantees a
    // text otherwise.
    if (change->second.holds<int>()) {
      sendDv(kDevice, item, change->first, change->second.get<int>());
    } else {
      sendStr(kDevice, item, change->first, change->second.get<SwString>());
    }
  }
  std::lock_guard<std::mutex> lock(streamingMutex);
  // The whole clean set is remembered, not just the changes, and it is the set that was sent. A
  // value that arrived during the sending differs from it and goes out with the next call.
  streamingPublished[camId] = std::move(clean);
}

void GroundControlApp::publishAllStreamingStatus() {
  const std::size_t namespaces = cameraNamespaces().size();
  const std::size_t subscribers = dvSubscriberCount_();
  {
    std::lock_guard<std::mutex> lock(streamingMutex);
    // A new subscriber gets every camera's whole set: also one that joins a station already
    // listening (a tool beside the ground station), which a first-subscriber rule would miss.
    if (subscribers > dvSubscriberCount) streamingPublished.clear();
    // Stored on a fall as well, so the next rise is noticed: with counts 2, 1, 2 the last step
    // clears the published sets and everything is sent again.
    dvSubscriberCount = subscribers;
  }
  const int n = std::min<int>(static_cast<int>(namespaces), kReportedCameras);
  const Clock::time_point now = Clock::now();
  for (int camId = 0; camId < n; ++camId) {
    {
      std::lock_guard<std::mutex> lock(streamingMutex);
      const auto values = streamingParams.find(camId);
      if (values != streamingParams.end() && !values->second.empty() && !complete(values->second)) {
        // An incomplete set goes out whole again every 2 s.
        const auto last = streamingRepublishAt.find(camId);
        if (last == streamingRepublishAt.end() || now - last->second >= kRepublishIncompleteAfter) {
          // Forgetting what was published makes each held value look changed, so the call below
          // sends them all. The first time no timestamp exists and this happens at once; on ticks
          // less than 2 s later only real changes go out.
          streamingPublished.erase(camId);
          streamingRepublishAt[camId] = now;
        }
      }
    }
    // Called after the block above has released streamingMutex, which publishStreamingStatus takes
    // itself.
    publishStreamingStatus(camId);
  }
}
