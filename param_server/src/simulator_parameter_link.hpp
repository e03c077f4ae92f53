#pragma once
// Selections sent to the running simulator through its parameter services.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "param_server/panorama_manager.hpp"
#include "rclcpp/parameter_client.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"

namespace param_server {

class SimulatorParameterLink : public SimulatorSettings {
 public:
  static constexpr const char* kSimulatorNode = "/lumaTide/GimbalSimu";

  // The answers arrive on the executor that spins `node`; apply() must not run on it.
  SimulatorParameterLink(rclcpp_lifecycle::LifecycleNode* node, std::chrono::milliseconds timeout);

  Result apply(const std::vector<ConfigUpdate>& updates, std::string& error) override;

 private:
  rclcpp_lifecycle::LifecycleNode* node_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<rclcpp::AsyncParametersClient> client_;
};

}  // namespace param_server
