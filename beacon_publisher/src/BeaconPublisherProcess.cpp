// The node's application control: the three services, the driver preparations and, when the
// beacon has no application of its own to stop, the lifecycle shutdown of the other nodes.

#include <pthread.h>

#include <algorithm>
#include <future>

#include "beacon_publisher/BeaconPublisher.hpp"
#include "lifecycle_msgs/msg/state.hpp"
#include "lifecycle_msgs/msg/transition.hpp"
#include "lifecycle_msgs/srv/change_state.hpp"
#include "lifecycle_msgs/srv/get_state.hpp"
#include "platform/hardware.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"

namespace bp = beacon_publisher;

namespace {

constexpr std::chrono::milliseconds kServiceWait{200};
constexpr std::chrono::seconds kReplyWait{2};
// How long an idle process-control thread sleeps before it looks at its stop flag again.
constexpr std::chrono::milliseconds kSpinSlice{100};

}  // namespace

const std::vector<std::string>& BeaconPublisher::protectedNodeNames() {
  static const std::vector<std::string> kNames{"beacon_publisher", "static_file_server",
                                               "rosbridge_server", "rosapi_node",
                                               "rosapi_node_params"};
  return kNames;
}

void BeaconPublisher::startProcessControlThreads_() {
  process_executor_ = std::make_shared<rclcpp::executors::SingleThreadedExecutor>();
  process_executor_->add_callback_group(process_group_, get_node_base_interface());
  lifecycle_client_executor_ = std::make_shared<rclcpp::executors::SingleThreadedExecutor>();
  lifecycle_client_executor_->add_callback_group(lifecycle_client_group_,
                                                 get_node_base_interface());
  threads_running_ = true;
  const auto serve = [this](std::shared_ptr<rclcpp::Executor> executor, const char* name) {
    pthread_setname_np(pthread_self(), name);
    while (threads_running_.load() && rclcpp::ok()) executor->spin_once(kSpinSlice);
  };
  process_thread_ = std::thread(serve, process_executor_, "beacon-process");
  lifecycle_client_thread_ = std::thread(serve, lifecycle_client_executor_, "beacon-lcycle");
}

void BeaconPublisher::stopProcessControlThreads_() {
  threads_running_ = false;
  for (const auto& executor : {process_executor_, lifecycle_client_executor_}) {
    if (executor) executor->cancel();
  }
  for (std::thread* thread : {&process_thread_, &lifecycle_client_thread_}) {
    if (thread->joinable()) thread->join();
  }
}

void BeaconPublisher::prepareHardware_() {
  platform::SdiMipiHardwareOptions sdi;
  sdi.driverPath = sdi_driver_at_start_;
  sdi.lines = {{"/dev/spidev0.0", "gpiochip1", 13},
               {"/dev/spidev0.1", "gpiochip1", 14},
               {"/dev/spidev0.0", "gpiochip0", 125}};
  sdi.spiSpeedHz = 1000000;
  sdi.bridgeSetting = 346;
  const platform::OperationResult sdiResult =
      platform::SdiMipiHardware(sdi, hardware_runner_).prepare();
  if (sdiResult.success) {
    RCLCPP_INFO(get_logger(), "%s", sdiResult.message.c_str());
  } else {
    RCLCPP_WARN(get_logger(),
                "SDI/MIPI hardware preparation failed, continuing for compatibility: %s",
                sdiResult.message.c_str());
  }

  platform::UartDriverHardwareOptions uart;
  uart.moduleName = "xr_usb_serial_common";
  uart.driverPath = uart_driver_at_start_;
  uart.devicePrefix = "/dev/ttyXRUSB";
  uart.expectedPorts = 4;
  uart.settleSeconds = 1;
  const platform::OperationResult uartResult =
      platform::UartDriverHardware(uart, hardware_runner_).prepare();
  if (uartResult.success) {
    RCLCPP_INFO(get_logger(), "%s", uartResult.message.c_str());
  } else {
    RCLCPP_WARN(get_logger(), "UART hardware preparation failed, continuing for compatibility: %s",
                uartResult.message.c_str());
  }
}

bool BeaconPublisher::startExternalApplication(std::string& message) {
  prepareHardware_();
  std::string warning;
  const bool started = application_.start(message, warning);
  if (!warning.empty()) RCLCPP_WARN(get_logger(), "%s", warning.c_str());
  if (started) {
    RCLCPP_INFO(get_logger(), "%s", message.c_str());
  } else if (application_.pid() >= 1) {
    RCLCPP_WARN(get_logger(), "%s", message.c_str());
  } else {
    RCLCPP_ERROR(get_logger(), "%s", message.c_str());
  }
  return started;
}

bool BeaconPublisher::stopExternalApplication(std::string& message) {
  switch (application_.stop(message)) {
    case bp::ApplicationProcess::StopResult::NoApplication:
      return shutdownAllRosNodes(message);
    case bp::ApplicationProcess::StopResult::Stopped:
      RCLCPP_INFO(get_logger(), "%s", message.c_str());
      return true;
    case bp::ApplicationProcess::StopResult::StillRunning:
      break;
  }
  RCLCPP_ERROR(get_logger(), "%s", message.c_str());
  return false;
}

bool BeaconPublisher::shutdownAllRosNodes(std::string& message) {
  const auto nodes = get_node_graph_interface()->get_node_names_and_namespaces();
  RCLCPP_INFO(get_logger(), "shutdownAllRosNodes: found %zu node(s)", nodes.size());
  unsigned done = 0;
  unsigned notStopped = 0;
  const auto& protectedNames = protectedNodeNames();
  for (const auto& [name, ns] : nodes) {
    if (name == get_name() && ns == get_namespace()) {
      RCLCPP_INFO(get_logger(), "  skip self node: %s", name.c_str());
      continue;
    }
    if (std::find(protectedNames.begin(), protectedNames.end(), name) != protectedNames.end()) {
      RCLCPP_INFO(get_logger(), "  skip infra node: %s", name.c_str());
      continue;
    }
    if (!name.empty() && name[0] == '_') {
      RCLCPP_INFO(get_logger(), "  skip hidden node: %s", name.c_str());
      continue;
    }
    const std::string fqName = bp::buildFQName(ns, name);
    RCLCPP_INFO(get_logger(), "  Attempting to shutdown node '%s' (FQ: '%s')", name.c_str(),
                fqName.c_str());
    if (shutdownLifecycleNode_(fqName) == NodeShutdown::Done) {
      ++done;
    } else {
      ++notStopped;
    }
  }
  message = "Shutdown: " + std::to_string(done) + " lifecycle node(s) OK, " +
            std::to_string(notStopped) + " not stopped.";
  RCLCPP_INFO(get_logger(), "%s", message.c_str());
  return notStopped == 0;
}

BeaconPublisher::NodeShutdown BeaconPublisher::shutdownLifecycleNode_(const std::string& fqName) {
  using lifecycle_msgs::msg::State;
  using lifecycle_msgs::msg::Transition;
  // The replies are taken by the lifecycle client thread while this one waits.
  const auto getState = create_client<lifecycle_msgs::srv::GetState>(
      fqName + "/get_state", rmw_qos_profile_services_default, lifecycle_client_group_);
  if (!getState->wait_for_service(kServiceWait)) {
    RCLCPP_WARN(get_logger(), "    -> Not a lifecycle node (service not found): not stopped.");
    return NodeShutdown::NotStopped;
  }
  auto stateReply =
      getState->async_send_request(std::make_shared<lifecycle_msgs::srv::GetState::Request>());
  if (stateReply.wait_for(kReplyWait) != std::future_status::ready) {
    RCLCPP_WARN(get_logger(), "    -> Lifecycle state request timed out for node '%s'.",
                fqName.c_str());
    return NodeShutdown::NotStopped;
  }
  // Only the shutdown transition of the node's own state is accepted by a lifecycle node.
  const std::uint8_t state = stateReply.get()->current_state.id;
  std::uint8_t transition = 0;
  switch (state) {
    case State::PRIMARY_STATE_UNCONFIGURED:
      transition = Transition::TRANSITION_UNCONFIGURED_SHUTDOWN;
      break;
    case State::PRIMARY_STATE_INACTIVE:
      transition = Transition::TRANSITION_INACTIVE_SHUTDOWN;
      break;
    case State::PRIMARY_STATE_ACTIVE:
      transition = Transition::TRANSITION_ACTIVE_SHUTDOWN;
      break;
    case State::PRIMARY_STATE_FINALIZED:
      RCLCPP_INFO(get_logger(), "    -> Node '%s' is already finalized.", fqName.c_str());
      return NodeShutdown::Done;
    default:
      RCLCPP_WARN(get_logger(), "    -> Node '%s' is in transition (state %u): not stopped.",
                  fqName.c_str(), static_cast<unsigned>(state));
      return NodeShutdown::NotStopped;
  }
  const auto changeState = create_client<lifecycle_msgs::srv::ChangeState>(
      fqName + "/change_state", rmw_qos_profile_services_default, lifecycle_client_group_);
  if (!changeState->wait_for_service(kServiceWait)) {
    RCLCPP_WARN(get_logger(), "    -> Lifecycle change_state service not found for node '%s'.",
                fqName.c_str());
    return NodeShutdown::NotStopped;
  }
  auto request = std::make_shared<lifecycle_msgs::srv::ChangeState::Request>();
  request->transition.id = transition;
  RCLCPP_INFO(get_logger(), "    -> Found lifecycle service, sending shutdown transition %u...",
              static_cast<unsigned>(transition));
  auto reply = changeState->async_send_request(request);
  if (reply.wait_for(kReplyWait) != std::future_status::ready) {
    RCLCPP_WARN(get_logger(), "    -> Lifecycle request timed out for node '%s'.", fqName.c_str());
    return NodeShutdown::NotStopped;
  }
  if (!reply.get()->success) {
    RCLCPP_WARN(get_logger(), "    -> Lifecycle shutdown rejected by node '%s'.", fqName.c_str());
    return NodeShutdown::NotStopped;
  }
  RCLCPP_INFO(get_logger(), "    -> Lifecycle shutdown success for node '%s'.", fqName.c_str());
  return NodeShutdown::Done;
}

void BeaconPublisher::startApplicationCB(const std::shared_ptr<Trigger::Request>,
                                         std::shared_ptr<Trigger::Response> response) {
  response->success = startExternalApplication(response->message);
}

void BeaconPublisher::stopApplicationCB(const std::shared_ptr<Trigger::Request>,
                                        std::shared_ptr<Trigger::Response> response) {
  response->success = stopExternalApplication(response->message);
}

void BeaconPublisher::restartApplicationCB(const std::shared_ptr<Trigger::Request>,
                                           std::shared_ptr<Trigger::Response> response) {
  std::string stopMessage;
  if (!stopExternalApplication(stopMessage)) {
    response->success = false;
    response->message = "Restart failed (stop phase): " + stopMessage;
    return;
  }
  std::string startMessage;
  response->success = startExternalApplication(startMessage);
  response->message = response->success ? std::string("Application restarted")
                                        : "Restart failed (start phase): " + startMessage;
}
