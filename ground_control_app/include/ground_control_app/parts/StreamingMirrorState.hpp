#pragma once
// The state of GroundControlApp's streaming parameter mirror (replies 0x90, 0x91), with the mutex
// that guards it: src/StreamingMirror.cpp. GroundControlApp holds it as a base, so its functions
// there use the members by name.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "SwAny.h"
#include "rclcpp/parameter_client.hpp"

namespace ground_control {

// Streaming settings of one camera: canonical name -> SwString or int.
using StreamingValues = std::map<std::string, SwAny>;

struct StreamingMirrorState {
  // Streaming mirror (streamingMutex; camera id = index in video_ns).
  std::mutex streamingMutex;
  std::unordered_map<int, StreamingValues> streamingParams;
  std::unordered_map<int, StreamingValues> streamingPublished;  // the clean set last published
  std::unordered_map<int, std::chrono::steady_clock::time_point> streamingRepublishAt;
  // Cameras with a fetch under way, each with the fetch's token: a fetch started for an earlier
  // camera list finds its token gone and drops its answer.
  std::unordered_map<int, std::uint64_t> streamingFetchInFlight;
  std::uint64_t nextStreamingFetch_ = 1;
  // Cameras whose server has answered for every setting it declares.
  std::unordered_set<int> streamingInitDone;
  // Settings a camera's server does not declare: logged once and not asked for again.
  std::unordered_map<int, std::set<std::string>> streamingLacking;
  // The camera list the mirror holds values for.
  std::vector<std::string> streamingNamespaces_;
  std::size_t dvSubscriberCount = 0;
  // Parameter clients of other nodes, created on first use (paramClientsMutex).
  std::mutex paramClientsMutex;
  std::unordered_map<std::string, rclcpp::AsyncParametersClient::SharedPtr> paramClients;
};

}  // namespace ground_control
