// Small hand-written interface types so the core tests do not depend on generated packages.
#ifndef RCLCPP_TEST__TEST_MSGS_HPP_
#define RCLCPP_TEST__TEST_MSGS_HPP_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rclcpp/detail/rosidl_traits.hpp"

namespace test_msgs
{
namespace msg
{
// Plain structs play the part of generated message and service types, and specializations of the
// name trait tie each one to its interface string. The C++ type is the sole key to that string, so
// Num and OtherNum count as different interfaces although both hold one int64_t.
struct Num
{
  using SharedPtr = std::shared_ptr<Num>;
  using ConstSharedPtr = std::shared_ptr<const Num>;
  using UniquePtr = std::unique_ptr<Num>;
  int64_t data = 0;
  bool operator==(const Num & o) const {return data == o.data;}
};

struct Blob
{
  using SharedPtr = std::shared_ptr<Blob>;
  using ConstSharedPtr = std::shared_ptr<const Blob>;
  using UniquePtr = std::unique_ptr<Blob>;
  std::vector<uint8_t> data;
};

/// Same C++ shape as Num under another interface name.
struct OtherNum
{
  using SharedPtr = std::shared_ptr<OtherNum>;
  int64_t data = 0;
};
}  // namespace msg

namespace srv
{
struct AddTwoInts
{
  // Both halves are nested, so code that is given the service type can reach them as Request and
  // Response.
  struct Request
  {
    using SharedPtr = std::shared_ptr<Request>;
    int64_t a = 0;
    int64_t b = 0;
  };
  struct Response
  {
    using SharedPtr = std::shared_ptr<Response>;
    int64_t sum = 0;
  };
};
}  // namespace srv
}  // namespace test_msgs

namespace rosidl_generator_traits
{
// A full specialization of a function template is not implicitly inline; without the keyword, two
// sources including this header would clash at link time.
template<>
inline const char * name<test_msgs::msg::Num>() {return "test_msgs/msg/Num";}
template<>
inline const char * name<test_msgs::msg::Blob>() {return "test_msgs/msg/Blob";}
template<>
inline const char * name<test_msgs::msg::OtherNum>() {return "test_msgs/msg/OtherNum";}
template<>
inline const char * name<test_msgs::srv::AddTwoInts>() {return "test_msgs/srv/AddTwoInts";}
template<>
inline const char * name<test_msgs::srv::AddTwoInts::Request>()
{
  return "test_msgs/srv/AddTwoInts_Request";
}
template<>
inline const char * name<test_msgs::srv::AddTwoInts::Response>()
{
  return "test_msgs/srv/AddTwoInts_Response";
}
}  // namespace rosidl_generator_traits

#endif  // RCLCPP_TEST__TEST_MSGS_HPP_
