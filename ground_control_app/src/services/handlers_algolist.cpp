// The available algorithm lists (reply 0x85): every camera's algorithm manager is asked which
// plugin classes it runs; the static and dynamic names are merged and published once, after the
// first attempt that reached a manager (or after the tenth attempt, whatever it has). A station
// that starts listening later gets them again.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <unordered_set>

#include "../NodeSupport.hpp"
#include "algo_names.hpp"
#include "algomanager/srv/list_available_plugins.hpp"
#include "ground_control_app/GroundControlApp.hpp"

namespace {

using algomanager::srv::ListAvailablePlugins;
using ground_control::formatText;

constexpr std::size_t kLastAttempt = 10;
constexpr auto kSubscriberWatchPeriod = std::chrono::seconds(1);
constexpr char kMaskedTracker[] = "CSRTTrackingAlgo";

// One attempt, shared by its answer callbacks; it ends when every namespace is accounted for.
struct ListAttempt {
  std::atomic<std::size_t> outstanding{0};
  std::atomic<std::size_t> ready{0};  // namespaces whose manager answered (or may still)
  std::mutex mergeMutex;
  std::unordered_set<std::string> staticNames;
  std::unordered_set<std::string> dynamicNames;
  std::size_t number = 0;
};

bool namesStabilisation(const std::string& name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("stab") != std::string::npos;
}

std::string trimmedForcedName(const std::string& setting) {
  std::string name(setting);
  const auto nul = name.find('\0');
  if (nul != std::string::npos) name.erase(nul);
  const auto first = name.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

void GroundControlApp::scheduleAvailableAlgoListFetch() {
  std::lock_guard<std::mutex> lock(algoListMutex);
  if (algoListPublished) return;
  if (algoListFetchTimer) {
    algoListFetchTimer->cancel();
    algoListFetchTimer.reset();
  }
  algoListFetchTimer = create_wall_timer(algoListFetchPeriod_, [this] {
    {
      // Fires once: the executor keeps the timer alive until this callback returns.
      std::lock_guard<std::mutex> timerLock(algoListMutex);
      if (algoListFetchTimer) {
        algoListFetchTimer->cancel();
        algoListFetchTimer.reset();
      }
    }
    fetchAvailableAlgoListOnce();
  });
}

void GroundControlApp::fetchAvailableAlgoListOnce() {
  std::size_t number = 0;
  {
    std::lock_guard<std::mutex> lock(algoListMutex);
    if (algoListPublished) return;
    number = ++algoListFetchAttempts;
  }
  const std::vector<std::string> namespaces = cameraNamespaces();
  if (namespaces.empty()) {
    RCLCPP_WARN(get_logger(), "Available algo list fetch attempt %zu: no video_ns configured.",
                number);
    if (number >= kLastAttempt) {
      publishAvailableAlgoList({}, {});
    } else {
      scheduleAvailableAlgoListFetch();
    }
    return;
  }
  auto attempt = std::make_shared<ListAttempt>();
  attempt->outstanding = namespaces.size();
  attempt->number = number;

  const auto complete = [this](const std::shared_ptr<ListAttempt>& done) {
    std::vector<std::string> staticNames;
    std::vector<std::string> dynamicNames;
    {
      std::lock_guard<std::mutex> lock(done->mergeMutex);
      staticNames.assign(done->staticNames.begin(), done->staticNames.end());
      dynamicNames.assign(done->dynamicNames.begin(), done->dynamicNames.end());
    }
    std::sort(staticNames.begin(), staticNames.end());
    std::sort(dynamicNames.begin(), dynamicNames.end());
    if (done->ready.load(std::memory_order_acquire) != 0 || done->number >= kLastAttempt) {
      publishAvailableAlgoList(staticNames, dynamicNames);
      return;
    }
    RCLCPP_WARN(
        get_logger(),
        "Available algo list fetch attempt %zu: no AlgoManager service ready yet, retry scheduled.",
        done->number);
    scheduleAvailableAlgoListFetch();
  };
  // Accounts for one namespace; the last one completes the attempt.
  const auto settle = [complete](const std::shared_ptr<ListAttempt>& state) {
    if (state->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) complete(state);
  };

  for (const std::string& ns : namespaces) {
    const SwString name = SwString(ns) + "/AlgoManager/list_available_plugins";
    std::shared_ptr<rclcpp::Client<ListAvailablePlugins>> client;
    try {
      client = getClient<ListAvailablePlugins>(name);
    } catch (const std::exception& e) {
      RCLCPP_ERROR(get_logger(), "Service %s refused: %s", name.c_str(), e.what());
    }
    if (!client || !client->wait_for_service(std::chrono::milliseconds(300))) {
      if (client)
        RCLCPP_WARN(get_logger(), "Service %s unavailable on attempt %zu", name.c_str(), number);
      settle(attempt);
      continue;
    }
    attempt->ready.fetch_add(1, std::memory_order_acq_rel);
    const bool sent = sendWithDeadline_<ListAvailablePlugins>(
        name, client, std::make_shared<ListAvailablePlugins::Request>(),
        [this, attempt, settle,
         name](const std::shared_future<ListAvailablePlugins::Response::SharedPtr>& future) {
          std::string reason;
          const auto answer = answerOf(future, &reason);
          if (!answer) {
            // Counts as a manager not reached: an attempt that got no list tries again.
            RCLCPP_WARN(get_logger(), "Available algo list fetch attempt %zu: no list from %s (%s)",
                        attempt->number, name.c_str(), reason.c_str());
            attempt->ready.fetch_sub(1, std::memory_order_acq_rel);
            settle(attempt);
            return;
          }
          for (std::size_t i = 0; i < answer->classes.size(); ++i) {
            const std::string& cls = answer->classes[i];
            if (namesStabilisation(cls)) continue;
            const bool dynamic = i < answer->dynamic_flags.size() && answer->dynamic_flags[i];
            std::lock_guard<std::mutex> lock(attempt->mergeMutex);
            if (dynamic) {
              attempt->dynamicNames.insert(cls);
              attempt->staticNames.erase(cls);
            } else if (attempt->dynamicNames.count(cls) == 0) {
              attempt->staticNames.insert(cls);
            }
          }
          settle(attempt);
        });
    if (!sent) {
      attempt->ready.fetch_sub(1, std::memory_order_acq_rel);
      settle(attempt);
    }
  }
}

void GroundControlApp::publishAvailableAlgoList(const std::vector<std::string>& staticNames,
                                                const std::vector<std::string>& dynamicNames) {
  std::vector<std::string> shown = dynamicNames;
  const std::string forced = trimmedForcedName(forcedTrackingAlgoName_);
  if (!forced.empty()) {
    const bool available =
        std::any_of(dynamicNames.begin(), dynamicNames.end(), [&](const std::string& entry) {
          return entry == forced || ground_control::algoNameMatches_(entry, forced);
        });
    if (available && ground_control::removeAlgoClass_(shown, kMaskedTracker) > 0) {
      GC_DEBUG("Available algo list: CSRTTrackingAlgo masqué car forced_tracking_algo_name='" +
               forced + "' est disponible");
    }
  }
  const std::size_t subscribers = dvSubscriberCount_();
  {
    std::lock_guard<std::mutex> lock(algoListMutex);
    if (algoListPublished) return;
    availableStaticAlgoNames = staticNames;
    availableDynamicAlgoNames = dynamicNames;
    shownDynamicAlgoNames = shown;
    algoListPublished = true;
    algoListSubscriberCount = subscribers;
  }
  sendStr(kDevice, kItemAlgoLists, "staticAlgoNames", ground_control::toJsonArray_(staticNames));
  sendStr(kDevice, kItemAlgoLists, "dynamicAlgoNames", ground_control::toJsonArray_(shown));
  GC_DEBUG("Available algo list published (static=" + std::to_string(staticNames.size()) +
           ", dynamic=" + std::to_string(shown.size()) + ")");
  // Published once; a station that starts listening afterwards would never get them otherwise.
  auto watch = create_wall_timer(kSubscriberWatchPeriod,
                                 [this] { resendAvailableAlgoListToNewSubscribers_(); });
  std::lock_guard<std::mutex> lock(algoListMutex);
  algoListWatchTimer = std::move(watch);
}

void GroundControlApp::resendAvailableAlgoListToNewSubscribers_() {
  const std::size_t subscribers = dvSubscriberCount_();
  std::string staticText;
  std::string dynamicText;
  {
    std::lock_guard<std::mutex> lock(algoListMutex);
    const bool grown = subscribers > algoListSubscriberCount;
    algoListSubscriberCount = subscribers;
    if (!grown || !algoListPublished) return;
    staticText = ground_control::toJsonArray_(availableStaticAlgoNames);
    dynamicText = ground_control::toJsonArray_(shownDynamicAlgoNames);
  }
  GC_DEBUG("Available algo list sent again to a new subscriber");
  sendStr(kDevice, kItemAlgoLists, "staticAlgoNames", staticText);
  sendStr(kDevice, kItemAlgoLists, "dynamicAlgoNames", dynamicText);
}
