// Switches the payload between its real hardware and the simulator: asks the simulation
// providers (the turret link) to enter or leave simulation, the real captures to stop or start,
// and starts the simulated cameras once every reachable capture has confirmed its stop. Offers
// "start_stop_simu" and "simulation_status" on the simulator node and retries every 2 s while
// the simulation is on. While it is on, every simulation provider is asked again at each retry
// (a provider already in simulation answers so and changes nothing): a provider whose process
// was started again comes up on its real hardware, and only this node knows it should not.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include "gimbal_simu/simulation_provider_info.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/timer.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "simulation_interfaces/srv/configure_simulation.hpp"
#include "std_srvs/srv/set_bool.hpp"
#include "std_srvs/srv/trigger.hpp"

namespace gimbal_simu {

class SimulationOrchestrator {
 public:
  using ConfigureSimulation = simulation_interfaces::srv::ConfigureSimulation;
  using SetBool = std_srvs::srv::SetBool;
  using Trigger = std_srvs::srv::Trigger;
  using ProviderFunction = std::function<SimulationProviderInfo()>;
  using ActivityCallback = std::function<void(bool)>;

  static constexpr std::chrono::milliseconds kRetryPeriod{2000};
  // A request still unanswered after this long counts as failed and is sent again.
  static constexpr std::chrono::milliseconds kAnswerTimeout{5000};

  SimulationOrchestrator(rclcpp_lifecycle::LifecycleNode& node, ProviderFunction providers,
                         ActivityCallback activity);
  ~SimulationOrchestrator();
  SimulationOrchestrator(const SimulationOrchestrator&) = delete;
  SimulationOrchestrator& operator=(const SimulationOrchestrator&) = delete;

  // Simulation requested on or off; the number of requests sent.
  size_t setActive(bool active);
  bool active() const { return active_.load(); }
  bool imagesStarted() const;
  // The retry timer's work (also the auto-start's and the tests').
  void onRetryTick();

  static std::string configuredKey(const std::string& name, bool enable);

 private:
  struct InFlight {
    uint64_t token = 0;
    std::chrono::steady_clock::time_point sent;
    std::function<void()> expire;  // forgets the request and handles it as unanswered
  };

  size_t configureTargets(bool active, bool track_capture_stop);
  size_t configureSimulationServices(bool enable);
  size_t configureCaptureServices(bool enable, bool track_capture_stop);
  void handleResponse(const std::string& name, bool enable, bool remember, uint64_t token,
                      const ConfigureSimulation::Response::SharedPtr& answer);
  void handleCaptureResponse(const std::string& name, bool enable, bool remember, bool track,
                             uint64_t token, uint64_t wait,
                             const SetBool::Response::SharedPtr& answer);
  void finishCaptureStopForImageActivation(const std::string& name, bool success, uint64_t wait);
  // Drops the in-flight record of `key` when it is still request `token`; false when it was
  // replaced or expired (a late answer).
  bool settle(const std::string& key, uint64_t token);
  void expireUnanswered();
  void startImages();

  rclcpp::Client<ConfigureSimulation>::SharedPtr simulationClient(const std::string& name);
  rclcpp::Client<SetBool>::SharedPtr captureClient(const std::string& name);

  rclcpp_lifecycle::LifecycleNode& node_;
  ProviderFunction providers_;
  ActivityCallback activity_;
  std::atomic<bool> active_{false};

  // Guards everything below except the clients, the services and the timers.
  mutable std::mutex mutex_;
  bool images_started_ = false;
  std::unordered_set<std::string> configured_keys_;
  std::map<std::string, InFlight> in_flight_;
  uint64_t next_token_ = 1;
  // The wait for capture stops before the simulated cameras start.
  uint64_t capture_wait_ = 0;  // generation; answers of an older wait only log
  uint64_t pending_capture_stops_ = 0;
  bool capture_stop_tracking_ = false;
  std::set<std::string> failed_capture_stops_;
  // Each simulation provider's last answer, so that only a change of it is logged.
  std::map<std::string, std::string> last_provider_answer_;

  bool auto_start_ = false;
  int64_t auto_start_delay_ms_ = 1000;

  // One client per service name for the node's life: a remote service is only reachable once
  // discovery has matched the client, which a client made for one request never is.
  std::mutex clients_mutex_;
  std::map<std::string, rclcpp::Client<ConfigureSimulation>::SharedPtr> simulation_clients_;
  std::map<std::string, rclcpp::Client<SetBool>::SharedPtr> capture_clients_;

  rclcpp::Service<SetBool>::SharedPtr start_stop_service_;
  rclcpp::Service<Trigger>::SharedPtr status_service_;
  rclcpp::TimerBase::SharedPtr retry_timer_;
  rclcpp::TimerBase::SharedPtr auto_start_timer_;
};

}  // namespace gimbal_simu
