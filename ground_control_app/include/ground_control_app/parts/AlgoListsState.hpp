#pragma once
// The state of GroundControlApp's available algorithm lists (reply 0x85), with the mutex that
// guards it: src/services/handlers_algolist.cpp. GroundControlApp holds it as a base, so its
// functions there use the members by name.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace ground_control {

struct AlgoListsState {
  std::mutex algoListMutex;
  // Available algorithm lists (algoListMutex). The stored dynamic names are those merged, before
  // the forced tracking algorithm masks any.
  bool algoListPublished = false;
  std::size_t algoListFetchAttempts = 0;
  std::vector<std::string> availableStaticAlgoNames;
  std::vector<std::string> availableDynamicAlgoNames;
  std::vector<std::string> shownDynamicAlgoNames;  // as published
  std::size_t algoListSubscriberCount = 0;
};

}  // namespace ground_control
