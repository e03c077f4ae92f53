// The one seam between the client API and the middleware that moves data.
//
// Every publisher, subscription, service server, service client and graph query of the client
// layer goes through a Transport. The default transport delivers inside the process by handing
// over shared pointers (no serialisation). An inter-process transport implements the same
// interface and is installed with set_transport() before the first context is initialised; the
// client API above does not change. See docs/ros2_layer.md.
#ifndef RCLCPP__TRANSPORT__TRANSPORT_HPP_
#define RCLCPP__TRANSPORT__TRANSPORT_HPP_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "rmw/types.h"

namespace rclcpp {
namespace transport {

/// A type-erased message: the in-process transport passes these on without copying.
using MessagePtr = std::shared_ptr<const void>;

/// What a transport knows about one message type.
struct TypeSupport {
  /// ROS type name, e.g. "std_msgs/msg/UInt64"; endpoints match on it.
  std::string name;
  /// C++ identity, checked before a type-erased pointer is handed to a typed endpoint.
  std::type_index cpp_type = std::type_index(typeid(void));
  /// Creates a default-constructed message (used by transports that deserialise).
  std::function<std::shared_ptr<void>()> create;
  /// Serialisation hooks for transports that leave the process; empty when the type has none.
  std::function<void(const void* message, std::vector<uint8_t>& out)> serialize;
  std::function<bool(const uint8_t* data, size_t size, void* message)> deserialize;
  /// The same bytes as serialize(), written straight into a buffer of the size serialized_size()
  /// gives (for transports that own the sample's memory); both set or both empty.
  std::function<size_t(const void* message)> serialized_size;
  std::function<size_t(const void* message, uint8_t* data, size_t capacity)> serialize_into;
};

/// What a transport knows about one service type.
struct ServiceTypeSupport {
  std::string name;  ///< e.g. "std_srvs/srv/Trigger"
  std::shared_ptr<const TypeSupport> request;
  std::shared_ptr<const TypeSupport> response;
};

struct EndpointInfo {
  std::string node_name;
  std::string node_namespace;
  std::string topic_name;  ///< fully resolved
  std::shared_ptr<const TypeSupport> type;
  rmw_qos_profile_t qos;  ///< system defaults already resolved
  bool intra_process = false;
};

struct ServiceEndpointInfo {
  std::string node_name;
  std::string node_namespace;
  std::string service_name;  ///< fully resolved
  std::shared_ptr<const ServiceTypeSupport> type;
  rmw_qos_profile_t qos;
};

/// Receives the messages of one subscription; called on the publishing thread.
class SubscriptionListener {
 public:
  virtual ~SubscriptionListener() = default;
  virtual void on_message(MessagePtr message, const rmw_message_info_t& info) = 0;
};

class ServiceListener {
 public:
  virtual ~ServiceListener() = default;
  virtual void on_request(const rmw_request_id_t& request_id, MessagePtr request) = 0;
};

class ClientListener {
 public:
  virtual ~ClientListener() = default;
  virtual void on_response(const rmw_request_id_t& request_id, MessagePtr response) = 0;
};

/// Publishing side of a topic. Thread-safe. Destroying it removes it from the graph.
class PublisherEndpoint {
 public:
  virtual ~PublisherEndpoint() = default;
  /// Delivers to every matched subscription. Throws std::runtime_error on failure.
  virtual void publish(MessagePtr message) = 0;
  /// Publishes a message the caller keeps. `copy` makes the shared copy that subscriptions of
  /// this process (or a transient-local history) hold on to, and is called only when one needs
  /// it; other processes get the message serialised from `message` itself.
  virtual void publish_borrowed(const void* message, const std::function<MessagePtr()>& copy) {
    (void)message;
    publish(copy());
  }
  virtual size_t subscription_count() const = 0;
  virtual size_t intra_process_subscription_count() const = 0;
  virtual rmw_gid_t gid() const = 0;
  /// Waits until every matched subscription of another process has acknowledged what was
  /// published so far, at most `timeout` (negative: no limit); in-process delivery is
  /// synchronous, so only other processes can lag.
  virtual bool wait_for_all_acked(std::chrono::nanoseconds timeout) {
    (void)timeout;
    return true;
  }
};

class SubscriptionEndpoint {
 public:
  virtual ~SubscriptionEndpoint() = default;
  virtual size_t publisher_count() const = 0;
};

class ServiceEndpoint {
 public:
  virtual ~ServiceEndpoint() = default;
  /// Sends the answer to the client that sent `request_id`; dropped when that client is gone.
  virtual void send_response(const rmw_request_id_t& request_id, MessagePtr response) = 0;
};

class ClientEndpoint {
 public:
  virtual ~ClientEndpoint() = default;
  /// Sends a request numbered `sequence_number`; false when no server is there to take it.
  virtual bool send_request(int64_t sequence_number, MessagePtr request) = 0;
  virtual bool service_is_available() const = 0;
};

/// Presence of a node in the graph for as long as the object lives.
class NodeRegistration {
 public:
  virtual ~NodeRegistration() = default;
};

class Transport {
 public:
  virtual ~Transport() = default;

  virtual std::unique_ptr<NodeRegistration> register_node(const std::string& node_name,
                                                          const std::string& node_namespace) = 0;

  virtual std::unique_ptr<PublisherEndpoint> create_publisher(const EndpointInfo& info) = 0;
  /// The listener is held weakly: a message arriving while it is being destroyed is dropped.
  virtual std::unique_ptr<SubscriptionEndpoint> create_subscription(
      const EndpointInfo& info, std::weak_ptr<SubscriptionListener> listener) = 0;
  virtual std::unique_ptr<ServiceEndpoint> create_service(
      const ServiceEndpointInfo& info, std::weak_ptr<ServiceListener> listener) = 0;
  virtual std::unique_ptr<ClientEndpoint> create_client(const ServiceEndpointInfo& info,
                                                        std::weak_ptr<ClientListener> listener) = 0;

  /// Nodes in the order they joined the graph; a name present twice is listed twice.
  virtual std::vector<std::pair<std::string, std::string>> get_node_names_and_namespaces()
      const = 0;
  virtual std::map<std::string, std::vector<std::string>> get_topic_names_and_types() const = 0;
  virtual std::map<std::string, std::vector<std::string>> get_service_names_and_types() const = 0;
  virtual size_t count_publishers(const std::string& topic_name) const = 0;
  virtual size_t count_subscribers(const std::string& topic_name) const = 0;
  virtual size_t count_services(const std::string& service_name) const = 0;

  /// Monotonic counter bumped by every graph change and every wake_graph_waiters().
  virtual uint64_t graph_version() const = 0;
  /// Blocks until the graph version differs from `seen` (a graph change or a wake-up after
  /// `seen` was read) or the deadline passes. Returns the current version.
  virtual uint64_t wait_for_graph_change(uint64_t seen,
                                         std::chrono::steady_clock::time_point deadline) = 0;
  virtual void wake_graph_waiters() = 0;
};

/// The process-wide transport. Unless another was installed, chosen by the environment setting
/// PAYLOAD_ROS_TRANSPORT: "dds" (the default: the DDS transport, which keeps the in-process fast
/// path for endpoints of this process) or "in_process" (nothing leaves the process; unit tests).
/// Throws std::runtime_error for another value or when the DDS participant cannot be created.
std::shared_ptr<Transport> get_transport();
/// Installs another transport; only effective before the first call to get_transport().
/// Returns false when a transport is already in use.
bool set_transport(std::shared_ptr<Transport> transport);

/// The in-process transport on its own (an inter-process transport may wrap it).
std::shared_ptr<Transport> create_in_process_transport();

/// The inter-process transport: one Fast DDS participant (domain ROS_DOMAIN_ID) wrapping a new
/// in-process transport for local delivery. Throws std::runtime_error when DDS cannot start.
std::shared_ptr<Transport> create_dds_transport();

}  // namespace transport
}  // namespace rclcpp

#endif  // RCLCPP__TRANSPORT__TRANSPORT_HPP_
