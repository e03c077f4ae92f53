// Fuzz target: CDR from the network must never be read past its end, and what is accepted must
// serialise back to bytes that read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rcl_interfaces/msg/detail/parameter_event__cdr.hpp"
#include "rosidl_test_interfaces/msg/detail/arrays__cdr.hpp"
#include "rosidl_test_interfaces/msg/detail/primitives__cdr.hpp"
#include "rosidl_test_interfaces/msg/detail/strings__cdr.hpp"

namespace {

template <typename MessageT>
void check(const std::uint8_t* data, std::size_t size) {
  MessageT message;
  if (!rosidl_typesupport_cdr::deserialize(data, size, message)) {
    return;
  }
  const std::vector<std::uint8_t> once = rosidl_typesupport_cdr::serialize(message);
  MessageT again;
  if (!rosidl_typesupport_cdr::deserialize(once, again)) {
    std::abort();
  }
  if (rosidl_typesupport_cdr::serialize(again) != once) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check<rcl_interfaces::msg::ParameterEvent>(data, size);
  check<rosidl_test_interfaces::msg::Arrays>(data, size);
  check<rosidl_test_interfaces::msg::Primitives>(data, size);
  check<rosidl_test_interfaces::msg::Strings>(data, size);
  return 0;
}
