/*
 * Switches a set of simulation services on and the real capture services off, or the reverse, and
 * releases the simulated camera images once the captures have stopped. setActive sends the
 * requests, and a periodic tick expires unanswered ones and, while active, asks again. Answers
 * come back through the handle functions, where settle makes sure each request is finished once.
 * mutex_ guards the bookkeeping and clients_mutex_ the client maps; callbacks into the owner that
 * switch images run with mutex_ released.
 */
#include "gimbal_simu/simulation_orchestrator.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "rclcpp/logging.hpp"

namespace gimbal_simu {

SimulationOrchestrator::SimulationOrchestrator(rclcpp_lifecycle::LifecycleNode& node,
                                               ProviderFunction providers,
                                               ActivityCallback activity)
    : node_(node), providers_(std::move(providers)), activity_(std::move(activity)) {
  auto_start_ = node_.declare_parameter<bool>("auto_start", false);
  auto_start_delay_ms_ = node_.declare_parameter<int64_t>("auto_start_delay_ms", 1000);

  // The clients exist from the start so that discovery has matched them by the first request.
  if (providers_) {
    const SimulationProviderInfo info = providers_();
    for (const auto& name : info.simulation_services) simulationClient(name);
    for (const auto& name : info.capture_services) captureClient(name);
  }

  start_stop_service_ = node_.create_service<SetBool>(
      "start_stop_simu", [this](const std::shared_ptr<SetBool::Request> request,
                                std::shared_ptr<SetBool::Response> response) {
        // The answer reports success even when nothing was queued: it confirms the request, not
        // the providers' state. The count covers requests sent now, without services that are not
        // ready or are still being waited for.
        const size_t queued = setActive(request->data);
        response->success = true;
        response->message =
            std::string(request->data ? "simulation start requested; providers queued="
                                      : "simulation stop requested; providers queued=") +
            std::to_string(queued);
      });
  status_service_ = node_.create_service<Trigger>(
      "simulation_status",
      [this](const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> response) {
        response->success = true;
        response->message = active_.load() ? "enabled" : "disabled";
      });
  retry_timer_ = node_.create_wall_timer(kRetryPeriod, [this] { onRetryTick(); });
  if (auto_start_) {
    // Zero or negative delays become 1 ms.
    const auto delay = std::chrono::milliseconds(std::max<int64_t>(auto_start_delay_ms_, 1));
    auto_start_timer_ = node_.create_wall_timer(delay, [this] {
      // A wall timer repeats, so it cancels itself on the first firing to act only once.
      auto_start_timer_->cancel();
      const size_t queued = setActive(true);
      RCLCPP_INFO(node_.get_logger(), "[GimbalSimu] auto-start requested; providers queued=%zu",
                  queued);
    });
  }
}

SimulationOrchestrator::~SimulationOrchestrator() {
  // Timers and services go first, so that they start no new requests while the pending ones are
  // being dropped.
  auto_start_timer_.reset();
  retry_timer_.reset();
  status_service_.reset();
  start_stop_service_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_.clear();  // their closures hold clients
  }
  // Answers still to come would call back into this object: forget the requests first.
  std::lock_guard<std::mutex> lock(clients_mutex_);
  for (auto& [name, client] : simulation_clients_) client->prune_pending_requests();
  for (auto& [name, client] : capture_clients_) client->prune_pending_requests();
  simulation_clients_.clear();
  capture_clients_.clear();
}

// Start and stop of the same service get different keys, such as "cam:enabled" and "cam:disabled",
// so a stop can go out while the start is still unanswered.
std::string SimulationOrchestrator::configuredKey(const std::string& name, bool enable) {
  return name + (enable ? ":enabled" : ":disabled");
}

bool SimulationOrchestrator::imagesStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return images_started_;
}

rclcpp::Client<SimulationOrchestrator::ConfigureSimulation>::SharedPtr
SimulationOrchestrator::simulationClient(const std::string& name) {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  // A new map entry is an empty pointer, so the client is created on first use and shared by later
  // calls. Lookup and creation share one lock so that two threads cannot create it twice.
  auto& client = simulation_clients_[name];
  if (!client) client = node_.create_client<ConfigureSimulation>(name);
  return client;
}

rclcpp::Client<SimulationOrchestrator::SetBool>::SharedPtr SimulationOrchestrator::captureClient(
    const std::string& name) {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  auto& client = capture_clients_[name];
  if (!client) client = node_.create_client<SetBool>(name);
  return client;
}

size_t SimulationOrchestrator::setActive(bool active) {
  // The exchange returns the old state in one atomic step, so of two simultaneous calls with the
  // same value just one sees a change.
  const bool previous = active_.exchange(active);
  if (previous != active && activity_) {
    // Switching on also keeps the simulated cameras off until the real captures stopped.
    activity_(false);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (previous != active) {
      images_started_ = false;
      // A wait of the previous state is over; its late answers only log.
      ++capture_wait_;
      pending_capture_stops_ = 0;
      capture_stop_tracking_ = false;
      failed_capture_stops_.clear();
    }
    // Cleared even when the state did not change, so calling with the same value again sends the
    // requests again, except those still in flight.
    configured_keys_.clear();
  }
  // Captures are tracked only on the change from off to on, since that is when images wait for
  // them.
  return configureTargets(active, !previous && active);
}

size_t SimulationOrchestrator::configureTargets(bool active, bool track_capture_stop) {
  // The two groups get opposite values: simulation on means captures off.
  return configureSimulationServices(active) +
         configureCaptureServices(!active, track_capture_stop);
}

void SimulationOrchestrator::onRetryTick() {
  // Comes before the active check, so that unanswered stop requests expire too, and before the new
  // round, so that an expired request can be repeated in the same tick.
  expireUnanswered();
  if (!active_.load()) return;
  bool images_started = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    images_started = images_started_;
    // Confirmed before is not confirmed now: the provider may have been started again since.
    if (providers_) {
      // The provider function runs here with mutex_ held, so it must not call back into methods
      // that take this lock, such as imagesStarted.
      for (const auto& name : providers_().simulation_services)
        configured_keys_.erase(configuredKey(name, true));
    }
  }
  // Until the images run, each tick counts capture stops again; this is how a capture that refused
  // earlier gets another chance to release them.
  configureTargets(true, !images_started);
}

size_t SimulationOrchestrator::configureSimulationServices(bool enable) {
  if (!providers_) return 0;
  const SimulationProviderInfo info = providers_();
  size_t count = 0;
  for (const auto& name : info.simulation_services) {
    const std::string key = configuredKey(name, enable);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (configured_keys_.count(key) || in_flight_.count(key)) continue;
    }
    auto client = simulationClient(name);
    // Nothing is recorded for a service that is not ready, so a later tick can still pick it up.
    if (!client->service_is_ready()) continue;
    // Recorded before sending: the answer may come back on another executor thread at once.
    auto request_id = std::make_shared<std::atomic<int64_t>>(-1);
    uint64_t token = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      token = next_token_++;
      // Only starts are remembered. A stop is held back solely while an identical one is in
      // flight.
      if (enable) configured_keys_.insert(key);
      in_flight_[key] = {token, std::chrono::steady_clock::now(),
                         [this, client, request_id, name, enable, token] {
                           // The client gives up a request only if it is still pending. If the
                           // answer has already been taken, its own callback finishes the entry
                           // and the expiry stays silent.
                           if (client->remove_pending_request(request_id->load())) {
                             handleResponse(name, enable, enable, token, nullptr);
                           }
                         }};
    }
    auto request = std::make_shared<ConfigureSimulation::Request>();
    request->enable = enable;
    request_id->store(
        client
            ->async_send_request(request,
                                 [this, name, enable,
                                  token](rclcpp::Client<ConfigureSimulation>::SharedFuture future) {
                                   handleResponse(name, enable, enable, token, future.get());
                                 })
            .request_id);
    ++count;
  }
  return count;
}

size_t SimulationOrchestrator::configureCaptureServices(bool enable, bool track) {
  if (!providers_) return 0;
  const SimulationProviderInfo info = providers_();
  // Gathered first, because the number of expected answers must be in place before the first
  // request goes out. Otherwise a quick answer could bring the count to zero too early.
  std::vector<std::pair<std::string, rclcpp::Client<SetBool>::SharedPtr>> kept;
  for (const auto& name : info.capture_services) {
    const std::string key = configuredKey(name, enable);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Sent and confirmed, or still awaited: neither is asked again nor taken as done.
      if (configured_keys_.count(key) || in_flight_.count(key)) continue;
    }
    auto client = captureClient(name);
    if (client->service_is_ready()) kept.emplace_back(name, client);
  }

  const bool tracked = track && !enable;
  uint64_t wait = 0;
  bool start_now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tracked) {
      // With nothing pending a new round begins, so old failures no longer count.
      if (pending_capture_stops_ == 0) failed_capture_stops_.clear();
      capture_stop_tracking_ = true;
      // Added, not assigned, since a tick may join a running round. With captures A and B, if A
      // fails while B is pending the count is 1; asking A again makes it 2 and takes A off the
      // failed list.
      pending_capture_stops_ += kept.size();
      for (const auto& entry : kept) failed_capture_stops_.erase(entry.first);
      if (pending_capture_stops_ == 0) {
        // No capture to wait for (none reachable, every one already stopped).
        capture_stop_tracking_ = false;
        start_now = failed_capture_stops_.empty() && active_.load();
      }
    }
    // Read under the same lock as the counters, so the requests below belong to the round just
    // counted.
    wait = capture_wait_;
  }
  // Called after the lock is released, because startImages takes it again.
  if (start_now) startImages();

  size_t count = 0;
  for (const auto& entry : kept) {
    // Named, not bound: a structured binding cannot be captured before C++20.
    const std::string& name = entry.first;
    const auto& client = entry.second;
    const std::string key = configuredKey(name, enable);
    auto request_id = std::make_shared<std::atomic<int64_t>>(-1);
    uint64_t token = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      token = next_token_++;
      configured_keys_.insert(key);
      in_flight_[key] = {token, std::chrono::steady_clock::now(),
                         [this, client, request_id, name, enable, tracked, token, wait] {
                           if (client->remove_pending_request(request_id->load())) {
                             handleCaptureResponse(name, enable, true, tracked, token, wait,
                                                   nullptr);
                           }
                         }};
    }
    auto request = std::make_shared<SetBool::Request>();
    request->data = enable;
    request_id->store(client
                          ->async_send_request(request,
                                               [this, name, enable, tracked, token, wait](
                                                   rclcpp::Client<SetBool>::SharedFuture future) {
                                                 handleCaptureResponse(name, enable, true, tracked,
                                                                       token, wait, future.get());
                                               })
                          .request_id);
    ++count;
  }
  return count;
}

bool SimulationOrchestrator::settle(const std::string& key, uint64_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = in_flight_.find(key);
  // The token tells apart two requests that used the same key one after the other, so a leftover
  // callback cannot close the newer one. Takes mutex_ itself: callers must not hold it.
  if (it == in_flight_.end() || it->second.token != token) return false;
  in_flight_.erase(it);
  return true;
}

void SimulationOrchestrator::expireUnanswered() {
  std::vector<std::function<void()>> expired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [key, entry] : in_flight_) {
      // The closure is copied because running it erases the entry that holds it. It runs after the
      // lock is released, since settle locks the same mutex.
      if (now - entry.sent >= kAnswerTimeout) expired.push_back(entry.expire);
    }
  }
  for (const auto& expire : expired) expire();
}

void SimulationOrchestrator::handleResponse(
    const std::string& name, bool enable, bool remember, uint64_t token,
    const ConfigureSimulation::Response::SharedPtr& answer) {
  const std::string key = configuredKey(name, enable);
  if (!settle(key, token)) return;
  if (answer && answer->success) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string& last = last_provider_answer_[name];
      if (last == answer->message) return;  // the same again at a retry: nothing changed
      last = answer->message;
    }
    RCLCPP_INFO(node_.get_logger(), "[GimbalSimu] simulation provider '%s': %s", name.c_str(),
                answer->message.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Forgetting the key lets the next tick ask again.
    if (remember) configured_keys_.erase(key);
    // Drops the last message too, so that a recovery is logged even if its text is the same as
    // before the failure.
    last_provider_answer_.erase(name);
  }
  RCLCPP_WARN(node_.get_logger(), "[GimbalSimu] simulation provider '%s' rejected request: %s",
              name.c_str(), answer ? answer->message.c_str() : "no response");
}

void SimulationOrchestrator::handleCaptureResponse(const std::string& name, bool enable,
                                                   bool remember, bool track, uint64_t token,
                                                   uint64_t wait,
                                                   const SetBool::Response::SharedPtr& answer) {
  const std::string key = configuredKey(name, enable);
  if (!settle(key, token)) return;
  const bool success = answer && answer->success;
  if (success) {
    RCLCPP_INFO(node_.get_logger(), "[GimbalSimu] capture provider '%s': %s", name.c_str(),
                answer->message.c_str());
  } else {
    if (remember) {
      std::lock_guard<std::mutex> lock(mutex_);
      // A refused or unanswered stop becomes eligible again on the next tick while the simulation
      // is active.
      configured_keys_.erase(key);
    }
    RCLCPP_WARN(node_.get_logger(), "[GimbalSimu] capture provider '%s' rejected request: %s",
                name.c_str(), answer ? answer->message.c_str() : "no response");
  }
  if (track) finishCaptureStopForImageActivation(name, success, wait);
}

void SimulationOrchestrator::finishCaptureStopForImageActivation(const std::string& name,
                                                                 bool success, uint64_t wait) {
  bool start = false;
  bool stalled = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ignores answers from an earlier on or off state and answers arriving when no round is being
    // counted; this also keeps the unsigned count from wrapping below zero.
    if (wait != capture_wait_ || !capture_stop_tracking_ || pending_capture_stops_ == 0) return;
    --pending_capture_stops_;
    if (!success) failed_capture_stops_.insert(name);
    if (pending_capture_stops_ == 0) {
      capture_stop_tracking_ = false;
      // One failure holds back the images even if the other captures stopped. With three captures
      // and one refusal, the third answer ends the round as stalled.
      if (failed_capture_stops_.empty()) {
        start = active_.load();
      } else {
        stalled = true;
      }
    }
  }
  if (start) startImages();
  if (stalled) {
    RCLCPP_WARN(
        node_.get_logger(),
        "[GimbalSimu] simulated camera images not started because a V4L capture did not stop");
  }
}

void SimulationOrchestrator::startImages() {
  if (!activity_) return;
  // Runs without the lock, so the callback may itself ask imagesStarted. The flag is set only
  // afterwards, and stays false when there is no callback.
  activity_(true);
  std::lock_guard<std::mutex> lock(mutex_);
  images_started_ = true;
}

}  // namespace gimbal_simu
