#ifndef RCLCPP__PUBLISHER_BASE_HPP_
#define RCLCPP__PUBLISHER_BASE_HPP_

#include <chrono>
#include <memory>
#include <string>

#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/transport/transport.hpp"

namespace rclcpp {

class PublisherBase : public std::enable_shared_from_this<PublisherBase> {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(PublisherBase)

  PublisherBase(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& topic,
                const std::shared_ptr<const transport::TypeSupport>& type, const rclcpp::QoS& qos,
                bool intra_process);
  virtual ~PublisherBase();

  const char* get_topic_name() const { return topic_.c_str(); }
  size_t get_queue_size() const { return qos_.depth(); }
  const rmw_gid_t& get_gid() const { return gid_; }
  /// Matched subscriptions, local ones included.
  size_t get_subscription_count() const;
  /// Matched subscriptions that take intra-process delivery (0 when this publisher does not).
  size_t get_intra_process_subscription_count() const;
  rclcpp::QoS get_actual_qos() const { return qos_; }
  /// Waits until every matched subscription has acknowledged every message published so far,
  /// at most `timeout` (negative: no limit). True when they have; a best-effort publisher has
  /// nothing to wait for.
  template <typename DurationRepT = int64_t, typename DurationT = std::milli>
  bool wait_for_all_acked(std::chrono::duration<DurationRepT, DurationT> timeout =
                              std::chrono::duration<DurationRepT, DurationT>(-1)) const {
    if (qos_.reliability() != rclcpp::ReliabilityPolicy::Reliable) {
      return true;
    }
    return wait_for_all_acked_(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }
  bool assert_liveliness() const { return true; }
  bool can_loan_messages() const { return false; }
  bool is_durability_transient_local() const {
    return qos_.durability() == rclcpp::DurabilityPolicy::TransientLocal;
  }

 protected:
  /// Hands a message to the transport. After shutdown the message is dropped silently;
  /// any other failure throws std::runtime_error("failed to publish message: ...").
  void do_publish(transport::MessagePtr message);
  /// The same for a message the caller keeps; `copy` is called when someone must hold it.
  void do_publish_borrowed(const void* message, const std::function<transport::MessagePtr()>& copy);

 private:
  bool wait_for_all_acked_(std::chrono::nanoseconds timeout) const;

 private:
  std::string topic_;
  rclcpp::QoS qos_;
  rclcpp::Context::SharedPtr context_;
  std::unique_ptr<transport::PublisherEndpoint> endpoint_;
  rmw_gid_t gid_{};
};

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_BASE_HPP_
