#ifndef RCLCPP_LIFECYCLE__STATE_HPP_
#define RCLCPP_LIFECYCLE__STATE_HPP_

#include <cstdint>
#include <string>

namespace rclcpp_lifecycle {

/// A lifecycle state: its id (lifecycle_msgs/msg/State) and label.
class State {
 public:
  State() : id_(0), label_("unknown") {}
  State(uint8_t id, const std::string& label) : id_(id), label_(label) {}
  virtual ~State() = default;

  uint8_t id() const { return id_; }
  std::string label() const { return label_; }

 private:
  uint8_t id_;
  std::string label_;
};

}  // namespace rclcpp_lifecycle

#endif  // RCLCPP_LIFECYCLE__STATE_HPP_
