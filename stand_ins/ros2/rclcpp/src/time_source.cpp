#include "time_source.hpp"

#include <pthread.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "rclcpp/create_subscription.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/node_interfaces/node_parameters.hpp"

namespace rclcpp {
namespace detail {
namespace {
constexpr const char* kUseSimTime = "use_sim_time";

int64_t to_nanoseconds(const builtin_interfaces::msg::Time& t) {
  return static_cast<int64_t>(t.sec) * 1000000000LL + static_cast<int64_t>(t.nanosec);
}
}  // namespace

TimeSource::TimeSource(node_interfaces::NodeBaseInterface::SharedPtr node_base,
                       node_interfaces::NodeTopicsInterface::SharedPtr node_topics,
                       node_interfaces::NodeLoggingInterface::SharedPtr node_logging,
                       node_interfaces::NodeParameters& node_parameters, Clock::SharedPtr clock,
                       const rclcpp::NodeOptions& options)
    : node_base_(std::move(node_base)),
      node_topics_(std::move(node_topics)),
      node_logging_(std::move(node_logging)),
      node_parameters_(node_parameters),
      clock_(std::move(clock)),
      qos_(options.clock_qos()),
      use_clock_thread_(options.use_clock_thread()) {
  rclcpp::ParameterValue value;
  if (node_parameters_.has_parameter(kUseSimTime)) {
    value = node_parameters_.get_parameter(kUseSimTime).get_parameter_value();
  } else {
    value = node_parameters_.declare_parameter(kUseSimTime, rclcpp::ParameterValue(false));
  }
  if (value.get_type() != rclcpp::PARAMETER_BOOL) {
    RCLCPP_ERROR(node_logging_->get_logger(),
                 "Invalid type '%s' for parameter 'use_sim_time', should be 'bool'",
                 rclcpp::to_string(value.get_type()).c_str());
    throw std::invalid_argument("Invalid type for parameter 'use_sim_time', should be 'bool'");
  }
  if (value.get<bool>()) {
    enable();
  }
  node_parameters_.set_event_hook(
      [this](const rcl_interfaces::msg::ParameterEvent& event) { on_parameter_event(event); });
}

TimeSource::~TimeSource() {
  node_parameters_.set_event_hook(nullptr);
  disable();
}

void TimeSource::on_parameter_event(const rcl_interfaces::msg::ParameterEvent& event) {
  // The node's own changes of "use_sim_time" (declared bool, so no other type gets through).
  for (const auto* list : {&event.new_parameters, &event.changed_parameters}) {
    for (const auto& p : *list) {
      if (p.name != kUseSimTime) {
        continue;
      }
      if (p.value.type != rcl_interfaces::msg::ParameterType::PARAMETER_BOOL) {
        RCLCPP_ERROR(node_logging_->get_logger(),
                     "use_sim_time parameter cannot be set to anything but a bool");
        continue;
      }
      if (p.value.bool_value) {
        enable();
      } else {
        disable();
      }
    }
  }
}

void TimeSource::enable() {
  std::lock_guard<std::mutex> switching(switch_mutex_);
  if (active_) {
    return;
  }
  active_ = true;
  {
    // Until the first "/clock" message the simulated time is 0 (or the last one received).
    std::lock_guard<std::mutex> lock(clock_mutex_);
    clock_->set_ros_time_override(true, last_clock_ns_.value_or(0));
  }
  rclcpp::SubscriptionOptions sub_options;
  if (use_clock_thread_) {
    // The clock is served on a thread of its own, so it follows "/clock" whether or not the
    // node is spun.
    clock_group_ =
        node_base_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
    sub_options.callback_group = clock_group_;
  }
  subscription_ = rclcpp::create_subscription<rosgraph_msgs::msg::Clock>(
      node_topics_, "/clock", qos_,
      [this](std::shared_ptr<const rosgraph_msgs::msg::Clock> message) { on_clock(*message); },
      sub_options);
  if (use_clock_thread_) {
    rclcpp::ExecutorOptions exec_options;
    exec_options.context = node_base_->get_context();
    clock_executor_ = std::make_shared<rclcpp::executors::SingleThreadedExecutor>(exec_options);
    clock_executor_->add_callback_group(clock_group_, node_base_);
    stop_clock_thread_ = std::promise<void>();
    clock_thread_ =
        std::thread([executor = clock_executor_, stop = stop_clock_thread_.get_future()]() {
          pthread_setname_np(pthread_self(), "ros-clock");
          executor->spin_until_future_complete(stop);
        });
  }
}

void TimeSource::disable() {
  std::lock_guard<std::mutex> switching(switch_mutex_);
  if (!active_) {
    return;
  }
  active_ = false;
  if (clock_thread_.joinable()) {
    stop_clock_thread_.set_value();
    clock_executor_->cancel();
    clock_thread_.join();
    clock_executor_->remove_callback_group(clock_group_);
  }
  clock_executor_.reset();
  subscription_.reset();
  clock_group_.reset();
  std::lock_guard<std::mutex> lock(clock_mutex_);
  clock_->set_ros_time_override(false, 0);
}

void TimeSource::on_clock(const rosgraph_msgs::msg::Clock& message) {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  last_clock_ns_ = to_nanoseconds(message.clock);
  if (clock_->ros_time_is_active()) {
    clock_->set_ros_time(*last_clock_ns_);
  }
}

}  // namespace detail
}  // namespace rclcpp
