#ifndef ROSIDL_TYPESUPPORT_CDR__MESSAGE_TYPE_SUPPORT_HPP_
#define ROSIDL_TYPESUPPORT_CDR__MESSAGE_TYPE_SUPPORT_HPP_

// Type-erased access to the CDR serialisation of every generated interface, for transports that
// move messages between processes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rosidl_typesupport_cdr {

struct MessageTypeSupport {
  /// Interface name, e.g. "std_msgs/msg/UInt64".
  const char* ros_name;
  /// DDS type name as ROS 2 middlewares register it, e.g. "std_msgs::msg::dds_::UInt64_".
  const char* dds_name;
  /// Replaces `out` with the encapsulation header and the CDR of `*message`.
  /// Throws std::length_error when a bounded string or sequence holds too many elements.
  void (*serialize)(const void* message, std::vector<std::uint8_t>& out);
  /// Fills `*message` from `data`; false (message unspecified) when the bytes are malformed,
  /// truncated or break a bound. Never reads outside [data, data + size).
  bool (*deserialize)(const std::uint8_t* data, std::size_t size, void* message);
  /// A default-initialised message on the heap, released with destroy().
  void* (*create)();
  void (*destroy)(void* message);
  /// Bytes serialize() would write for `*message` (header included), without writing them.
  std::size_t (*serialized_size)(const void* message);
  /// Writes what serialize() writes straight into `capacity` bytes at `data`; returns the bytes
  /// written. Throws std::length_error when the message does not fit (or breaks a bound).
  std::size_t (*serialize_into)(const void* message, std::uint8_t* data, std::size_t capacity);
};

struct ServiceTypeSupport {
  /// Interface name, e.g. "std_srvs/srv/Trigger".
  const char* ros_name;
  const MessageTypeSupport* request;
  const MessageTypeSupport* response;
};

/// Specialised for every generated message (including service requests and responses).
template <typename MessageT>
const MessageTypeSupport& get_message_type_support();

/// Specialised for every generated service.
template <typename ServiceT>
const ServiceTypeSupport& get_service_type_support();

/// Serialises a message with its encapsulation header.
template <typename MessageT>
std::vector<std::uint8_t> serialize(const MessageT& message) {
  std::vector<std::uint8_t> out;
  get_message_type_support<MessageT>().serialize(&message, out);
  return out;
}

/// Deserialises bytes produced by serialize() or by a ROS 2 peer; false on malformed input.
template <typename MessageT>
bool deserialize(const std::uint8_t* data, std::size_t size, MessageT& message) {
  return get_message_type_support<MessageT>().deserialize(data, size, &message);
}

template <typename MessageT>
bool deserialize(const std::vector<std::uint8_t>& data, MessageT& message) {
  return deserialize(data.data(), data.size(), message);
}

}  // namespace rosidl_typesupport_cdr

#endif  // ROSIDL_TYPESUPPORT_CDR__MESSAGE_TYPE_SUPPORT_HPP_
