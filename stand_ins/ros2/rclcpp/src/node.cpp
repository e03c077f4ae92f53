#include "rclcpp/node.hpp"

namespace rclcpp
{

Node::Node(const std::string & node_name, const NodeOptions & options)
: Node(node_name, "", options) {}

Node::Node(
  const std::string & node_name, const std::string & namespace_, const NodeOptions & options)
: node_options_(options),
  node_base_(std::make_shared<node_interfaces::NodeBase>(node_name, namespace_, options))
{
  node_graph_ = std::make_shared<node_interfaces::NodeGraph>(node_base_.get());
  node_logging_ = std::make_shared<node_interfaces::NodeLogging>(node_base_.get());
  node_timers_ = std::make_shared<node_interfaces::NodeTimers>(node_base_.get());
  node_topics_ = std::make_shared<node_interfaces::NodeTopics>(
    node_base_.get(), node_timers_.get());
  node_services_ = std::make_shared<node_interfaces::NodeServices>(node_base_.get());
  node_clock_ = std::make_shared<node_interfaces::NodeClock>();
}

Node::~Node() = default;

const char * Node::get_name() const {return node_base_->get_name();}
const char * Node::get_namespace() const {return node_base_->get_namespace();}
const char * Node::get_fully_qualified_name() const
{
  return node_base_->get_fully_qualified_name();
}
rclcpp::Logger Node::get_logger() const {return node_logging_->get_logger();}

rclcpp::CallbackGroup::SharedPtr Node::create_callback_group(
  rclcpp::CallbackGroupType group_type, bool automatically_add_to_executor_with_node)
{
  return node_base_->create_callback_group(group_type, automatically_add_to_executor_with_node);
}

std::vector<std::string> Node::get_node_names() const {return node_graph_->get_node_names();}
std::map<std::string, std::vector<std::string>> Node::get_topic_names_and_types() const
{
  return node_graph_->get_topic_names_and_types();
}
std::map<std::string, std::vector<std::string>> Node::get_service_names_and_types() const
{
  return node_graph_->get_service_names_and_types();
}
size_t Node::count_publishers(const std::string & topic_name) const
{
  return node_graph_->count_publishers(topic_name);
}
size_t Node::count_subscribers(const std::string & topic_name) const
{
  return node_graph_->count_subscribers(topic_name);
}

rclcpp::Clock::SharedPtr Node::get_clock() {return node_clock_->get_clock();}
rclcpp::Clock::ConstSharedPtr Node::get_clock() const
{
  return std::const_pointer_cast<const node_interfaces::NodeClockInterface>(node_clock_)
         ->get_clock();
}
rclcpp::Time Node::now() const {return node_clock_->get_clock()->now();}

node_interfaces::NodeBaseInterface::SharedPtr Node::get_node_base_interface()
{
  return node_base_;
}
node_interfaces::NodeClockInterface::SharedPtr Node::get_node_clock_interface()
{
  return node_clock_;
}
node_interfaces::NodeGraphInterface::SharedPtr Node::get_node_graph_interface()
{
  return node_graph_;
}
node_interfaces::NodeLoggingInterface::SharedPtr Node::get_node_logging_interface()
{
  return node_logging_;
}
node_interfaces::NodeTimersInterface::SharedPtr Node::get_node_timers_interface()
{
  return node_timers_;
}
node_interfaces::NodeTopicsInterface::SharedPtr Node::get_node_topics_interface()
{
  return node_topics_;
}
node_interfaces::NodeServicesInterface::SharedPtr Node::get_node_services_interface()
{
  return node_services_;
}

}  // namespace rclcpp
