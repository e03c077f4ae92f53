// Nodes, as rclcpp::Node.
#ifndef RCLCPP__NODE_HPP_
#define RCLCPP__NODE_HPP_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/create_client.hpp"
#include "rclcpp/create_publisher.hpp"
#include "rclcpp/create_service.hpp"
#include "rclcpp/create_subscription.hpp"
#include "rclcpp/create_timer.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/detail/node_parameters_api.hpp"
#include "rclcpp/node_interfaces/node_core.hpp"
#include "rclcpp/node_interfaces/node_parameters.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_client.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp/timer.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp {

// Acts as a front for core_, which holds the interface objects: the create_* templates pass the
// relevant parts of it to free functions of the same name, and the parameter API inherited from
// NodeParametersApi reaches it through params(). shared_from_this() works only when the node is
// owned by a shared_ptr, for example one from make_shared().
class Node : public std::enable_shared_from_this<Node>, public rclcpp::detail::NodeParametersApi {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Node)

  explicit Node(const std::string& node_name, const NodeOptions& options = NodeOptions());
  explicit Node(const std::string& node_name, const std::string& namespace_,
                const NodeOptions& options = NodeOptions());
  ~Node() override;

  const char* get_name() const;
  const char* get_namespace() const;
  const char* get_fully_qualified_name() const;
  rclcpp::Logger get_logger() const;

  rclcpp::CallbackGroup::SharedPtr create_callback_group(
      rclcpp::CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true);

  // Only MessageT has to be named. PublisherT can be replaced to obtain another publisher class,
  // and the returned pointer then has that type.
  template <typename MessageT, typename AllocatorT = std::allocator<void>,
            typename PublisherT = rclcpp::Publisher<MessageT, AllocatorT>>
  std::shared_ptr<PublisherT> create_publisher(
      const std::string& topic_name, const rclcpp::QoS& qos,
      const PublisherOptionsWithAllocator<AllocatorT>& options =
          PublisherOptionsWithAllocator<AllocatorT>()) {
    return rclcpp::create_publisher<MessageT, AllocatorT, PublisherT>(core_.topics, topic_name, qos,
                                                                      options);
  }

  // MessageT is given explicitly while CallbackT is deduced, so callers can pass a lambda without
  // naming its type.
  template <typename MessageT, typename CallbackT, typename AllocatorT = std::allocator<void>,
            typename SubscriptionT = rclcpp::Subscription<MessageT, AllocatorT>>
  std::shared_ptr<SubscriptionT> create_subscription(
      const std::string& topic_name, const rclcpp::QoS& qos, CallbackT&& callback,
      const SubscriptionOptionsWithAllocator<AllocatorT>& options =
          SubscriptionOptionsWithAllocator<AllocatorT>()) {
    // CallbackT is passed on explicitly because for an lvalue callback it is deduced as a
    // reference type; together with std::forward this preserves whether the callback may be moved
    // from.
    return rclcpp::create_subscription<MessageT, CallbackT, AllocatorT, SubscriptionT>(
        core_.topics, topic_name, qos, std::forward<CallbackT>(callback), options);
  }

  // The duration's representation and unit are deduced from the argument, so 500ms and 2s both
  // work without a cast. The callback type is part of the returned timer type, so a member holding
  // the result needs a common base or the exact type.
  template <typename DurationRepT = int64_t, typename DurationT = std::milli, typename CallbackT>
  typename rclcpp::WallTimer<CallbackT>::SharedPtr create_wall_timer(
      std::chrono::duration<DurationRepT, DurationT> period, CallbackT callback,
      rclcpp::CallbackGroup::SharedPtr group = nullptr) {
    // The callback was taken by value, so it can be moved on here. The two interfaces go as raw
    // pointers, which transfer no ownership; core_ keeps it.
    return rclcpp::create_wall_timer(period, std::move(callback), group, core_.base.get(),
                                     core_.timers.get());
  }

  template <typename ServiceT>
  typename rclcpp::Client<ServiceT>::SharedPtr create_client(
      const std::string& service_name,
      const rmw_qos_profile_t& qos_profile = rmw_qos_profile_services_default,
      rclcpp::CallbackGroup::SharedPtr group = nullptr) {
    // Passes the graph interface as well, which service creation below does not need. A null group
    // is forwarded unchanged, not replaced here.
    return rclcpp::create_client<ServiceT>(core_.base, core_.graph, core_.services, service_name,
                                           qos_profile, group);
  }

  template <typename ServiceT, typename CallbackT>
  typename rclcpp::Service<ServiceT>::SharedPtr create_service(
      const std::string& service_name, CallbackT&& callback,
      const rmw_qos_profile_t& qos_profile = rmw_qos_profile_services_default,
      rclcpp::CallbackGroup::SharedPtr group = nullptr) {
    // Forwards the callback with its original value category, as create_subscription() does.
    return rclcpp::create_service<ServiceT, CallbackT>(core_.base, core_.services, service_name,
                                                       std::forward<CallbackT>(callback),
                                                       qos_profile, group);
  }

  std::vector<std::string> get_node_names() const;
  std::map<std::string, std::vector<std::string>> get_topic_names_and_types() const;
  std::map<std::string, std::vector<std::string>> get_service_names_and_types() const;
  size_t count_publishers(const std::string& topic_name) const;
  size_t count_subscribers(const std::string& topic_name) const;

  rclcpp::Clock::SharedPtr get_clock();
  // The const overload gives a pointer to a const clock, so a const node does not hand out a
  // modifiable one.
  rclcpp::Clock::ConstSharedPtr get_clock() const;
  rclcpp::Time now() const;

  // This getter and those after it hand out shared pointers, so code can work with one aspect of a
  // node without depending on the Node class.
  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr get_node_base_interface();
  rclcpp::node_interfaces::NodeClockInterface::SharedPtr get_node_clock_interface();
  rclcpp::node_interfaces::NodeGraphInterface::SharedPtr get_node_graph_interface();
  rclcpp::node_interfaces::NodeLoggingInterface::SharedPtr get_node_logging_interface();
  rclcpp::node_interfaces::NodeTimersInterface::SharedPtr get_node_timers_interface();
  rclcpp::node_interfaces::NodeTopicsInterface::SharedPtr get_node_topics_interface();
  rclcpp::node_interfaces::NodeServicesInterface::SharedPtr get_node_services_interface();
  rclcpp::node_interfaces::NodeParametersInterface::SharedPtr get_node_parameters_interface();

  // Returns a reference into core_, so it must not be used after the node is destroyed.
  const rclcpp::NodeOptions& get_node_options() const { return core_.options; }

 protected:
  // Supplies the inherited parameter methods with their target. The pointer is non-owning, and
  // although this method is const it permits changes to the parameters.
  rclcpp::node_interfaces::NodeParametersInterface* params() const override {
    return core_.parameters.get();
  }

 private:
  // A copy would share the interface pointers held in core_ with the original. Nodes are therefore
  // passed around by pointer.
  RCLCPP_DISABLE_COPY(Node)

  rclcpp::node_interfaces::NodeCore core_;
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_HPP_
