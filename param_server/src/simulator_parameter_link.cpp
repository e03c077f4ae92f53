#include "simulator_parameter_link.hpp"

#include <algorithm>
#include <future>

#include "rclcpp/parameter.hpp"

namespace param_server {

SimulatorParameterLink::SimulatorParameterLink(rclcpp_lifecycle::LifecycleNode* node,
                                               std::chrono::milliseconds timeout)
    : node_(node),
      timeout_(timeout),
      client_(std::make_shared<rclcpp::AsyncParametersClient>(node, kSimulatorNode)) {}

SimulatorSettings::Result SimulatorParameterLink::apply(const std::vector<ConfigUpdate>& updates,
                                                        std::string& error) {
  const std::vector<std::string> nodes = node_->get_node_names();
  if (std::find(nodes.begin(), nodes.end(), kSimulatorNode) == nodes.end()) {
    return Result::NotRunning;
  }
  // The simulator runs: a file edit would be overwritten by its next own change, so it must
  // take the change itself or the request fails.
  if (!client_->wait_for_service(timeout_)) {
    error = "Simulator settings service is not available";
    return Result::Failed;
  }
  std::vector<rclcpp::Parameter> parameters;
  parameters.reserve(updates.size());
  for (const ConfigUpdate& u : updates) parameters.emplace_back(u.first, u.second);
  auto answer = client_->set_parameters_atomically(parameters);
  if (answer.wait_for(timeout_) != std::future_status::ready) {
    error = "Simulator did not answer within " + std::to_string(timeout_.count()) +
            " ms: the change was sent and may still take effect; reload to see the current state";
    return Result::Unanswered;
  }
  try {
    const auto result = answer.get();
    if (!result.successful) {
      error = "Simulator refused the settings: " + result.reason;
      return Result::Failed;
    }
  } catch (const std::exception& e) {
    error = std::string("Simulator settings request failed: ") + e.what();
    return Result::Failed;
  }
  return Result::Applied;
}

}  // namespace param_server
