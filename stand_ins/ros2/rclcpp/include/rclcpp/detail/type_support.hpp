// Builds the transport's description of a message or service type from its generated traits.
#ifndef RCLCPP__DETAIL__TYPE_SUPPORT_HPP_
#define RCLCPP__DETAIL__TYPE_SUPPORT_HPP_

#include <memory>
#include <typeindex>

#include "rclcpp/detail/rosidl_traits.hpp"
#include "rclcpp/transport/transport.hpp"
#include "rosidl_typesupport_cdr/message_type_support.hpp"

namespace rclcpp {
namespace detail {

template <typename MessageT>
const std::shared_ptr<const transport::TypeSupport>& message_type_support() {
  static const std::shared_ptr<const transport::TypeSupport> ts = [] {
    auto t = std::make_shared<transport::TypeSupport>();
    t->name = rosidl_generator_traits::name<MessageT>();
    t->cpp_type = std::type_index(typeid(MessageT));
    t->create = [] { return std::static_pointer_cast<void>(std::make_shared<MessageT>()); };
    // Generated CDR support, for transports that leave the process.
    const auto& cdr = rosidl_typesupport_cdr::get_message_type_support<MessageT>();
    t->serialize = cdr.serialize;
    t->deserialize = cdr.deserialize;
    t->serialized_size = cdr.serialized_size;
    t->serialize_into = cdr.serialize_into;
    return std::shared_ptr<const transport::TypeSupport>(std::move(t));
  }();
  return ts;
}

template <typename ServiceT>
const std::shared_ptr<const transport::ServiceTypeSupport>& service_type_support() {
  static const std::shared_ptr<const transport::ServiceTypeSupport> ts = [] {
    auto t = std::make_shared<transport::ServiceTypeSupport>();
    t->name = rosidl_generator_traits::name<ServiceT>();
    t->request = message_type_support<typename ServiceT::Request>();
    t->response = message_type_support<typename ServiceT::Response>();
    return std::shared_ptr<const transport::ServiceTypeSupport>(std::move(t));
  }();
  return ts;
}

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__TYPE_SUPPORT_HPP_
