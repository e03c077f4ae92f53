#pragma once
// The state of GroundControlApp's service clients and the deadlines of sent requests, with the
// mutex that guards it: src/ServiceCalls.cpp. GroundControlApp holds it as a base, so its functions
// there use the members by name.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "SwString.h"
#include "rclcpp/client.hpp"
#include "rclcpp/timer.hpp"

namespace ground_control {

struct ServiceCallsState {
  std::mutex clientCacheMutex;
  // Service clients (clientCacheMutex) and the deadlines of sent requests (callsMutex_).
  std::unordered_map<std::type_index,
                     std::unordered_map<SwString, std::shared_ptr<rclcpp::ClientBase>>>
      clientCache;
  // When each cached client was made (clientCacheMutex): a new client must first be matched with
  // the server by discovery, which can take well over the usual wait on a loaded machine.
  std::unordered_map<const rclcpp::ClientBase*, std::chrono::steady_clock::time_point> clientBorn_;
  std::mutex callsMutex_;
  std::unordered_map<std::uint64_t, rclcpp::TimerBase::SharedPtr> openCalls_;
  std::uint64_t nextCallId_ = 1;
};

}  // namespace ground_control
