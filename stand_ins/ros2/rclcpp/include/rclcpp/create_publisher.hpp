/*
 * Creates a publisher through a node's topics interface, which supplies the node base, resolves
 * the name and finally registers the new object.
 */
#ifndef RCLCPP__CREATE_PUBLISHER_HPP_
#define RCLCPP__CREATE_PUBLISHER_HPP_

#include <memory>
#include <string>

#include "rclcpp/node_interfaces/node_topics_interface.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/qos.hpp"

namespace rclcpp {

/// Creates a publisher on the node behind `node_topics`; the topic name is resolved there.
template <typename MessageT, typename AllocatorT = std::allocator<void>,
          typename PublisherT = rclcpp::Publisher<MessageT, AllocatorT>, typename NodeTopicsT>
std::shared_ptr<PublisherT> create_publisher(
    NodeTopicsT&& node_topics, const std::string& topic_name, const rclcpp::QoS& qos,
    const rclcpp::PublisherOptionsWithAllocator<AllocatorT>& options =
        rclcpp::PublisherOptionsWithAllocator<AllocatorT>()) {
  // Dereferencing and taking the address again accepts raw and smart pointers alike; `node_topics`
  // must not be null.
  rclcpp::node_interfaces::NodeTopicsInterface* topics = &*node_topics;
  auto publisher = std::make_shared<PublisherT>(
      topics->get_node_base_interface(), topics->resolve_topic_name(topic_name), qos, options);
  // The callback group travels inside `options`, unlike for clients and services, where it is a
  // separate argument.
  topics->add_publisher(publisher, options.callback_group);
  return publisher;
}

}  // namespace rclcpp

#endif  // RCLCPP__CREATE_PUBLISHER_HPP_
