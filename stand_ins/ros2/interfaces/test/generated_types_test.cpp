// Generated interface types: layout, defaults, constants, traits and CDR as ROS 2 peers write it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "lifecycle_msgs/msg/state.hpp"
#include "lifecycle_msgs/msg/transition.hpp"
#include "lifecycle_msgs/srv/change_state.hpp"
#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/parameter_event.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"
#include "rcl_interfaces/srv/get_parameters.hpp"
#include "rosidl_test_interfaces/msg/arrays.hpp"
#include "rosidl_test_interfaces/msg/constants.hpp"
#include "rosidl_test_interfaces/msg/empty.hpp"
#include "rosidl_test_interfaces/msg/primitives.hpp"
#include "rosidl_test_interfaces/msg/strings.hpp"
#include "rosidl_test_interfaces/srv/compute.hpp"
#include "rosidl_typesupport_cdr/message_type_support.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "std_msgs/msg/header.hpp"
#include "std_msgs/msg/string.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "std_srvs/srv/set_bool.hpp"
#include "std_srvs/srv/trigger.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using rosidl_typesupport_cdr::deserialize;
using rosidl_typesupport_cdr::serialize;
namespace test_msgs = rosidl_test_interfaces::msg;

// Writes a message and reads it back. The target starts with all fields zero instead of their
// declared defaults, so a field the reader skipped cannot pass by already holding the right
// default.
template <typename T>
T roundTrip(const T& in) {
  const Bytes bytes = serialize(in);
  T out(rosidl_runtime_cpp::MessageInitialization::ZERO);
  EXPECT_TRUE(deserialize(bytes, out));
  return out;
}

// Shared sample with every kind of array: fixed, bounded, unbounded and nested, with empty strings
// in between and bounded_ints filled to its limit of 4. The equality test changes bools[2],
// headers[1] and fixed_strings[0], so those elements must exist and differ from the values written
// there.
test_msgs::Arrays filledArrays() {
  test_msgs::Arrays m;
  m.fixed_ints = {-1, 0, 1};
  m.bounded_ints = {7, 8, 9, 10};
  m.unbounded_ints = {1, 2, 3, 4, 5};
  m.fixed_bools = {false, true};
  m.bools = {true, true, false};
  m.doubles = {1e300, -0.0, 3.5};
  m.fixed_strings = {"", "second"};
  m.bounded_strings = {"abcde", ""};
  m.strings = {"one", "", "three"};
  m.bytes = {0, 255, 7};
  m.fixed_times[0].sec = -5;
  m.fixed_times[1].nanosec = 999999999u;
  m.bounded_nested.resize(1);
  m.bounded_nested[0].value = 42;
  m.headers.resize(2);
  m.headers[0].frame_id = "map";
  m.headers[1].stamp.sec = 12;
  return m;
}

TEST(GeneratedTypes, HeaderNamesAndTraitsFollowRos) {
  using rosidl_generator_traits::data_type;
  using rosidl_generator_traits::name;
  // name gives the ROS spelling with slashes, data_type the C++ spelling with colons. The request
  // and response of a service are reported under their real struct names, such as Trigger_Request,
  // even when asked for through the nested alias.
  EXPECT_STREQ(name<std_msgs::msg::UInt64>(), "std_msgs/msg/UInt64");
  EXPECT_STREQ(data_type<std_msgs::msg::UInt64>(), "std_msgs::msg::UInt64");
  EXPECT_STREQ(name<std_srvs::srv::Trigger>(), "std_srvs/srv/Trigger");
  EXPECT_STREQ(name<std_srvs::srv::Trigger::Request>(), "std_srvs/srv/Trigger_Request");
  EXPECT_STREQ(data_type<std_srvs::srv::Trigger::Response>(), "std_srvs::srv::Trigger_Response");

  // These traits are compile-time values, so a wrong one stops the build instead of failing the
  // test run.
  static_assert(rosidl_generator_traits::is_message<std_msgs::msg::Header>::value);
  static_assert(!rosidl_generator_traits::is_message<std_srvs::srv::Trigger>::value);
  static_assert(rosidl_generator_traits::is_service<std_srvs::srv::Trigger>::value);
  static_assert(rosidl_generator_traits::is_service_request<std_srvs::srv::Trigger_Request>::value);
  static_assert(
      rosidl_generator_traits::is_service_response<std_srvs::srv::Trigger::Response>::value);
  // A string such as Header's frame_id is enough to lose the fixed size. Bounded is the weaker
  // property: it needs an upper limit for every field, which the unbounded sequences in Arrays do
  // not have.
  static_assert(rosidl_generator_traits::has_fixed_size<std_msgs::msg::UInt64>::value);
  static_assert(rosidl_generator_traits::has_fixed_size<builtin_interfaces::msg::Time>::value);
  static_assert(!rosidl_generator_traits::has_fixed_size<std_msgs::msg::Header>::value);
  static_assert(rosidl_generator_traits::has_bounded_size<test_msgs::Constants>::value);
  static_assert(!rosidl_generator_traits::has_bounded_size<test_msgs::Arrays>::value);

  static_assert(std::is_same<std_msgs::msg::UInt64::SharedPtr,
                             std::shared_ptr<std_msgs::msg::UInt64>>::value);
  static_assert(std::is_same<std_msgs::msg::UInt64::ConstSharedPtr,
                             std::shared_ptr<const std_msgs::msg::UInt64>>::value);
  static_assert(std::is_same<std_msgs::msg::UInt64::UniquePtr,
                             std::unique_ptr<std_msgs::msg::UInt64>>::value);
  static_assert(
      std::is_same<std_msgs::msg::UInt64::WeakPtr, std::weak_ptr<std_msgs::msg::UInt64>>::value);
  // The message name is an alias of a template over the allocator; code that spells out either
  // form must get the same type.
  static_assert(
      std::is_same<std_msgs::msg::UInt64, std_msgs::msg::UInt64_<std::allocator<void>>>::value);
  static_assert(
      std::is_same<std_srvs::srv::Trigger::Request, std_srvs::srv::Trigger_Request>::value);
  static_assert(
      std::is_same<std_msgs::msg::ByteMultiArray::_data_type, std::vector<unsigned char>>::value);
  // The array forms of the interface language map to three containers: a fixed length to
  // std::array, an upper bound to BoundedVector, and no limit to std::vector. Wide strings hold
  // UTF-16 units, not wchar_t.
  static_assert(std::is_same<test_msgs::Arrays::_fixed_ints_type, std::array<int32_t, 3>>::value);
  static_assert(std::is_same<test_msgs::Arrays::_bounded_ints_type,
                             rosidl_runtime_cpp::BoundedVector<int32_t, 4>>::value);
  static_assert(std::is_same<test_msgs::Strings::_wides_type, std::vector<std::u16string>>::value);

  // Fields without members get ROS's placeholder byte.
  test_msgs::Empty empty;
  EXPECT_EQ(empty.structure_needs_at_least_one_member, 0u);
}

TEST(GeneratedTypes, DddsTypeNamesComeWithTheTypeSupport) {
  using rosidl_typesupport_cdr::get_message_type_support;
  // The DDS name differs from the C++ name by an extra dds_ namespace and a trailing underscore.
  // Peers match topics by this string, so it must be exact.
  EXPECT_STREQ(get_message_type_support<std_msgs::msg::UInt64>().dds_name,
               "std_msgs::msg::dds_::UInt64_");
  EXPECT_STREQ(get_message_type_support<std_msgs::msg::UInt64>().ros_name, "std_msgs/msg/UInt64");
  // A service has no encoding of its own; its type support points to those of the request and the
  // response.
  const auto& service = rosidl_typesupport_cdr::get_service_type_support<std_srvs::srv::SetBool>();
  EXPECT_STREQ(service.ros_name, "std_srvs/srv/SetBool");
  EXPECT_STREQ(service.request->dds_name, "std_srvs::srv::dds_::SetBool_Request_");
  EXPECT_STREQ(service.response->dds_name, "std_srvs::srv::dds_::SetBool_Response_");

  // Type-erased creation for transports that do not know the C++ type.
  const auto& ts = get_message_type_support<std_msgs::msg::String>();
  // The caller owns the object behind this void pointer and must give it back to destroy of the
  // same type support, since a plain delete does not know the type.
  void* message = ts.create();
  const Bytes bytes = {0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'o', 'k', 0x00};
  ASSERT_TRUE(ts.deserialize(bytes.data(), bytes.size(), message));
  EXPECT_EQ(static_cast<std_msgs::msg::String*>(message)->data, "ok");
  ts.destroy(message);
}

TEST(GeneratedTypes, DefaultValuesAndInitializationModes) {
  // Default construction applies the defaults declared in the interface. The integers sit at the
  // ends of their ranges, where a literal with the wrong sign or suffix would not survive.
  const test_msgs::Primitives p;
  EXPECT_TRUE(p.flag);
  EXPECT_EQ(p.octet, 255);
  EXPECT_EQ(p.letter, 'A');
  EXPECT_FLOAT_EQ(p.ratio, 1.5f);
  EXPECT_DOUBLE_EQ(p.precise, -2.25e-3);
  EXPECT_EQ(p.i8, -128);
  EXPECT_EQ(p.u8, 200);
  EXPECT_EQ(p.i16, -32768);
  EXPECT_EQ(p.u16, 65535);
  EXPECT_EQ(p.i32, INT32_MIN);
  EXPECT_EQ(p.u32, UINT32_MAX);
  EXPECT_EQ(p.i64, INT64_MIN);
  EXPECT_EQ(p.u64, UINT64_MAX);
  // A # inside quotes belongs to the text and must not start a comment; the escaped quotes must
  // not end it either.
  EXPECT_EQ(p.text, "say \"hi\" # not a comment");
  EXPECT_EQ(p.plain, "unquoted text");
  EXPECT_EQ(p.wide, u"wide");
  EXPECT_EQ(p.no_default, 0);

  const test_msgs::Arrays a;
  EXPECT_EQ(a.fixed_ints, (std::array<int32_t, 3>{1, 2, 3}));
  // The default has two elements although the bound is 4: a bound limits the size but does not set
  // it.
  EXPECT_EQ(a.bounded_ints.size(), 2u);
  EXPECT_EQ(a.bounded_ints[1], 6);
  EXPECT_TRUE(a.unbounded_ints.empty());
  EXPECT_EQ(a.fixed_bools, (std::array<bool, 2>{true, false}));
  EXPECT_EQ(a.doubles, std::vector<double>{0.5});
  // The comma is part of the quoted element, so splitting the default list at every comma would
  // break it.
  EXPECT_EQ(a.fixed_strings[1], "b,c");
  ASSERT_EQ(a.bounded_strings.size(), 2u);
  EXPECT_EQ(a.bounded_strings[1], "yz");

  // A field without a declared default is still zeroed in the default mode, never left
  // uninitialised.
  EXPECT_EQ(std_msgs::msg::UInt64().data, 0u);
  EXPECT_FALSE(rcl_interfaces::msg::ParameterDescriptor().read_only);

  // ZERO overrides the declared defaults: flag goes from true to false and u64 from its maximum to
  // 0.
  const test_msgs::Primitives zero(rosidl_runtime_cpp::MessageInitialization::ZERO);
  EXPECT_FALSE(zero.flag);
  EXPECT_EQ(zero.u64, 0u);
  EXPECT_EQ(zero.text, "");
  const test_msgs::Arrays zero_arrays(rosidl_runtime_cpp::MessageInitialization::ZERO);
  EXPECT_EQ(zero_arrays.fixed_ints, (std::array<int32_t, 3>{0, 0, 0}));
  // Under ZERO a sequence becomes empty rather than keeping its default length with zeros in it,
  // while the fixed array above keeps its three elements.
  EXPECT_TRUE(zero_arrays.bounded_ints.empty());

  const rosidl_test_interfaces::srv::Compute::Request request;
  EXPECT_EQ(request.b, 2);
  EXPECT_EQ(rosidl_test_interfaces::srv::Compute::Response().note, "ok");
}

TEST(GeneratedTypes, Constants) {
  EXPECT_EQ(test_msgs::Constants::MINUS_ONE, -1);
  EXPECT_EQ(test_msgs::Constants::BIG, UINT64_MAX);
  EXPECT_DOUBLE_EQ(test_msgs::Constants::PI, 3.14159);
  EXPECT_TRUE(test_msgs::Constants::YES);
  EXPECT_EQ(test_msgs::Constants::GREETING, "hello # world");
  EXPECT_EQ(test_msgs::Constants::MASK, 0x0f);
  EXPECT_EQ(rosidl_test_interfaces::srv::Compute::Request::A_CONSTANT, 7);
  // Checked at compile time, which also shows that the constants can be used in constant
  // expressions such as case labels.
  static_assert(rcl_interfaces::msg::ParameterType::PARAMETER_STRING_ARRAY == 9);
  static_assert(lifecycle_msgs::msg::Transition::TRANSITION_ACTIVE_SHUTDOWN == 7);
  static_assert(lifecycle_msgs::msg::State::PRIMARY_STATE_FINALIZED == 4);
  static_assert(std::is_same<decltype(rcl_interfaces::msg::ParameterType::PARAMETER_BOOL),
                             const uint8_t>::value);
}

TEST(GeneratedTypes, EqualityComparesEveryField) {
  const test_msgs::Arrays base = filledArrays();
  test_msgs::Arrays copy = base;
  EXPECT_EQ(copy, base);
  // The change lies three levels down, in the stamp of a sequence element, so comparison has to
  // descend into nested messages.
  copy.headers[1].stamp.nanosec = 1;
  EXPECT_NE(copy, base);
  // Back to an equal copy, so that the next difference is the only one.
  copy = base;
  copy.bools[2] = true;
  EXPECT_NE(copy, base);
  copy = base;
  copy.fixed_strings[0] = "x";
  // Both operators are called by name here, because EXPECT_EQ uses only == and EXPECT_NE only !=.
  EXPECT_FALSE(copy == base);
  EXPECT_TRUE(copy != base);
}

TEST(GeneratedTypes, SettersChain) {
  // The chain starts from a temporary. Plain auto gives header an object of its own, which
  // outlives that temporary; a reference in its place could dangle.
  const auto header = std_msgs::msg::Header().set__frame_id("base").set__stamp(
      builtin_interfaces::msg::Time().set__sec(3).set__nanosec(4));
  EXPECT_EQ(header.frame_id, "base");
  EXPECT_EQ(header.stamp.nanosec, 4u);
}

TEST(GeneratedTypes, BoundedSequencesRefuseToGrowPastTheirBound) {
  test_msgs::Arrays m;
  // Filled exactly to the bound, so each way of growing below is one element too many.
  m.bounded_ints = {1, 2, 3, 4};
  EXPECT_THROW(m.bounded_ints.push_back(5), std::length_error);
  EXPECT_THROW(m.bounded_ints.resize(5), std::length_error);
  EXPECT_THROW(m.bounded_ints.insert(m.bounded_ints.begin(), 0), std::length_error);
  // The three refused calls must leave the size unchanged.
  EXPECT_EQ(m.bounded_ints.size(), 4u);
  EXPECT_EQ(m.bounded_ints.max_size(), 4u);
  m.bounded_ints.pop_back();
  // After pop_back there is room for one element again, so the bound depends on the current size
  // and not on earlier failures.
  m.bounded_ints.emplace_back(9);
  EXPECT_EQ(m.bounded_ints.back(), 9);
}

// Bytes as Fast DDS writes them for a ROS 2 peer (little-endian plain CDR).
TEST(GeneratedTypesCdr, KnownMessagesAreByteExact) {
  // All eight bytes differ, so any mistake in byte order shows up in the comparison.
  std_msgs::msg::UInt64 id;
  id.data = 0x0102030405060708ull;
  EXPECT_EQ(serialize(id),
            (Bytes{0x00, 0x01, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));

  std_msgs::msg::String text;
  text.data = "hi";
  EXPECT_EQ(serialize(text), (Bytes{0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'h', 'i',
                                    0x00}));  // length counts the NUL

  // An empty string is not written as length 0: its NUL still counts, which gives length 1 and one
  // zero byte.
  text.data.clear();
  EXPECT_EQ(serialize(text), (Bytes{0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));

  std_msgs::msg::Header header;
  header.stamp.sec = 1;
  header.stamp.nanosec = 2;
  header.frame_id = "f";
  EXPECT_EQ(serialize(header), (Bytes{0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // stamp.sec
                                      0x02, 0x00, 0x00, 0x00,                // stamp.nanosec
                                      0x02, 0x00, 0x00, 0x00, 'f', 0x00}));  // frame_id

  std_msgs::msg::ByteMultiArray klv;
  // Shows padding after a string. Counted from the end of the 4-byte encapsulation header, the
  // label's characters start at 8 and end with the NUL at 14, so one byte of padding brings size
  // to 16. The data bytes need no alignment and follow their count directly.
  klv.layout.dim.resize(1);
  klv.layout.dim[0].label = "packet";
  klv.layout.dim[0].size = 3;
  klv.layout.dim[0].stride = 1;
  klv.data = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(serialize(klv),
            (Bytes{0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,                  // dim count
                   0x07, 0x00, 0x00, 0x00, 'p',  'a',  'c',  'k',  'e', 't', 0x00,  // label
                   0x00,                                                            // pad to 4
                   0x03, 0x00, 0x00, 0x00,                                          // size
                   0x01, 0x00, 0x00, 0x00,                                          // stride
                   0x00, 0x00, 0x00, 0x00,                                          // data_offset
                   0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}));                     // data

  // 8-byte members align to 8 from the end of the encapsulation header.
  rcl_interfaces::msg::ParameterValue value;
  value.type = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER;
  value.integer_value = 5;
  value.double_value = 1.0;
  // Every field is written, whatever type says. The string ends at offset 29 and takes 3 bytes of
  // padding to reach 32. An empty sequence costs just its 4-byte count: the double array's count
  // follows the integer array's at 44, with no alignment to 8 for elements that are not there.
  EXPECT_EQ(serialize(value),
            (Bytes{0x00, 0x01, 0x00, 0x00,
                   0x02,                                            // type
                   0x00,                                            // bool_value
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // pad to 8
                   0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // integer_value
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // double_value
                   0x01, 0x00, 0x00, 0x00, 0x00,                    // string_value ""
                   0x00, 0x00, 0x00,                                // pad to 4
                   0x00, 0x00, 0x00, 0x00,                          // byte_array_value
                   0x00, 0x00, 0x00, 0x00,                          // bool_array_value
                   0x00, 0x00, 0x00, 0x00,                          // integer_array_value
                   0x00, 0x00, 0x00, 0x00,                          // double_array_value
                   0x00, 0x00, 0x00, 0x00}));                       // string_array_value

  // A request without fields still carries the placeholder byte.
  EXPECT_EQ(serialize(std_srvs::srv::Trigger::Request()), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00}));
}

TEST(GeneratedTypesCdr, RoundTripsKeepEveryValue) {
  const test_msgs::Arrays arrays = filledArrays();
  EXPECT_EQ(roundTrip(arrays), arrays);

  test_msgs::Primitives primitives;
  primitives.no_default = 17;
  primitives.wide = u"\u00e9t\u00e9";
  // The explicit length 10 keeps the part after the embedded NUL, which the plain literal
  // constructor would drop. The reader must then go by the encoded length and not stop at the
  // first zero.
  primitives.text = std::string("nul\0inside", 10);
  EXPECT_EQ(roundTrip(primitives), primitives);

  test_msgs::Strings strings;
  strings.pair = {"abcd", ""};
  strings.wide_bounded = u"abc";
  // An empty wide string before a non-ASCII one checks that the reader finds the start of the
  // second.
  strings.wides = {u"", u"\u4e2d"};
  EXPECT_EQ(roundTrip(strings), strings);

  rcl_interfaces::msg::ParameterEvent event;
  event.node = "/camera0/RtspServer";
  event.stamp.sec = 100;
  rcl_interfaces::msg::Parameter parameter;
  parameter.name = "port";
  parameter.value.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING_ARRAY;
  parameter.value.string_array_value = {"a", "bc"};
  // These arrays do not match the declared type, yet they must come back too, because type selects
  // nothing during encoding.
  parameter.value.byte_array_value = {1, 2};
  parameter.value.bool_array_value = {true, false};
  parameter.value.double_array_value = {0.25};
  event.new_parameters.push_back(parameter);
  event.changed_parameters.push_back(parameter);
  EXPECT_EQ(roundTrip(event), event);

  rosidl_test_interfaces::srv::Compute::Request request;
  // Only a is set. b keeps its declared default 2, which must travel as well, since roundTrip
  // starts from zero.
  request.a = -3;
  EXPECT_EQ(roundTrip(request), request);

  std_msgs::msg::ByteMultiArray large;
  large.data.assign(1 << 20, 0x5A);
  EXPECT_EQ(roundTrip(large), large);
}

TEST(GeneratedTypesCdr, BigEndianInputIsAccepted) {
  // The second byte names the byte order: 0x00 for big-endian, 0x01 for little-endian as in the
  // other tests. The reader must then swap on little-endian machines to get the same value.
  const Bytes bytes = {0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  std_msgs::msg::UInt64 id;
  ASSERT_TRUE(deserialize(bytes, id));
  EXPECT_EQ(id.data, 0x0102030405060708ull);
}

TEST(GeneratedTypesCdr, EveryTruncationIsRejectedWithoutReadingPastTheEnd) {
  const Bytes full = serialize(filledArrays());
  // Runs from the empty input, through cuts inside the encapsulation header, up to the message
  // without its last byte. The full length is left out because it is valid.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    // A new target for each prefix, so nothing read from a shorter one is left in it.
    test_msgs::Arrays out;
    // Exact-size heap copies let AddressSanitizer catch a read past the end.
    EXPECT_FALSE(deserialize(cut.data(), cut.size(), out)) << "prefix of " << n << " bytes";
  }
}

TEST(GeneratedTypesCdr, MalformedInputIsRejected) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // The request is a sequence of strings: a count, then a length and characters for each. The
  // second case claims 4294967295 elements with 4 bytes left, so the count must be checked against
  // the input before memory is reserved for it. The third claims a string of 16 bytes where 2
  // remain.
  const Case cases[] = {
      {"unknown encapsulation", {0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"huge element count",
       {0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},
      {"string longer than the input",
       {0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 'a', 0x00}},
  };
  for (const auto& c : cases) {
    rcl_interfaces::srv::GetParameters::Request request;
    EXPECT_FALSE(deserialize(c.bytes, request)) << c.what;
  }

  // A bool must be 0 or 1.
  lifecycle_msgs::srv::ChangeState::Response response;
  EXPECT_FALSE(deserialize(Bytes{0x00, 0x01, 0x00, 0x00, 0x02}, response));
  // Same bytes apart from the value, which shows that the 2 was the reason for the refusal above.
  EXPECT_TRUE(deserialize(Bytes{0x00, 0x01, 0x00, 0x00, 0x01}, response));
  EXPECT_TRUE(response.success);

  // Bounds of the interface hold on input too.
  test_msgs::Strings strings;
  // Exactly 8 characters, the largest length allowed, so this input must still be accepted.
  strings.bounded = "12345678";
  Bytes bytes = serialize(strings);
  EXPECT_TRUE(deserialize(bytes, strings));
  bytes[4] = 10;  // length 9 + NUL, bound is 8
  // Index 8 is the first character, behind 4 bytes of encapsulation header and 4 of length. The
  // insertion makes the text really 9 characters long, matching the raised count.
  bytes.insert(bytes.begin() + 8, '9');
  EXPECT_FALSE(deserialize(bytes, strings));

  rcl_interfaces::msg::ParameterDescriptor descriptor;
  // integer_range is the last field: its count is the last uint32 while it is empty.
  const std::size_t count_at = serialize(descriptor).size() - 4;
  // One element is the most this field allows, so the message is still valid.
  descriptor.integer_range.resize(1);
  bytes = serialize(descriptor);
  // Makes sure that count_at really points at the element count before that byte is altered below.
  ASSERT_EQ(bytes[count_at], 0x01);
  EXPECT_TRUE(deserialize(bytes, descriptor));
  bytes[count_at] = 0x02;
  // One range takes three 8-byte numbers, so 24 zero bytes supply a complete second element. The
  // input is then long enough, and the bound of 1 is what must reject it.
  bytes.insert(bytes.end(), 24, 0);
  EXPECT_FALSE(deserialize(bytes, descriptor));
}

// A transport writes straight into the middleware's sample: the size it announces and the bytes
// it writes there must be exactly those of serialize(), padding included.
template <typename T>
void expectSameBytesInPlace(const T& message, const char* what) {
  SCOPED_TRACE(what);
  const auto& ts = rosidl_typesupport_cdr::get_message_type_support<T>();
  const Bytes expected = serialize(message);
  // Fatal on mismatch, since the buffer and the checks below rely on this size.
  ASSERT_EQ(ts.serialized_size(&message), expected.size());
  // The 0xEE fill has two uses: the 8 extra bytes reveal a write past the end, and padding that
  // was skipped instead of zeroed shows up as 0xEE in the comparison.
  Bytes buffer(expected.size() + 8, 0xEE);
  // Passes the exact size as capacity, not the larger real size of the buffer, so the writer has
  // to manage without the spare bytes.
  ASSERT_EQ(ts.serialize_into(&message, buffer.data(), expected.size()), expected.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  EXPECT_EQ(buffer[expected.size()], 0xEE) << "wrote past the announced size";
  // One byte short is refused, not overrun.
  EXPECT_THROW(ts.serialize_into(&message, buffer.data(), expected.size() - 1), std::length_error);
}

TEST(GeneratedTypesCdr, WritingIntoAGivenBufferGivesTheSameBytes) {
  expectSameBytesInPlace(filledArrays(), "arrays");
  test_msgs::Primitives primitives;
  primitives.wide = u"\u00e9t\u00e9";
  primitives.text = "odd";
  expectSameBytesInPlace(primitives, "primitives");
  test_msgs::Strings strings;
  strings.wides = {u"", u"\u4e2d"};
  expectSameBytesInPlace(strings, "strings");
  rcl_interfaces::msg::ParameterValue value;
  value.double_array_value = {0.5};
  expectSameBytesInPlace(value, "8-byte alignment");
  expectSameBytesInPlace(std_srvs::srv::Trigger::Request(), "empty request");
  // An empty payload, two shorter than a 4-byte word, and 3145729 bytes, a large odd length that
  // ends one byte past a word boundary.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{3 << 20} + 1}) {
    std_msgs::msg::ByteMultiArray bytes;
    bytes.layout.dim.resize(1);
    bytes.layout.dim[0].label = "x";
    for (size_t i = 0; i < size; ++i) {
      // The pattern repeats only after 256 bytes, so a block that is lost or copied to a slightly
      // wrong place changes the result.
      bytes.data.push_back(static_cast<uint8_t>(i * 31 + 7));
    }
    // The temporary string lives until the end of this statement, so the pointer from c_str stays
    // valid for the whole call.
    expectSameBytesInPlace(bytes, ("bytes " + std::to_string(size)).c_str());
    EXPECT_EQ(roundTrip(bytes), bytes);
  }
  // Bounds are checked before anything is written.
  test_msgs::Strings too_long;
  // Nine characters against a bound of 8. The size query already throws, so a caller that asks for
  // the size first never gets to writing.
  too_long.bounded = "123456789";
  const auto& ts = rosidl_typesupport_cdr::get_message_type_support<test_msgs::Strings>();
  EXPECT_THROW(ts.serialized_size(&too_long), std::length_error);
}

TEST(GeneratedTypesCdr, SerialisingPastABoundThrows) {
  test_msgs::Strings strings;
  strings.bounded = "123456789";
  EXPECT_THROW(serialize(strings), std::length_error);
  test_msgs::Arrays arrays;
  // Here the sequence itself is short enough; it is the limit on the length of each string in it
  // that is exceeded.
  arrays.bounded_strings = {"toolong"};
  EXPECT_THROW(serialize(arrays), std::length_error);
}

}  // namespace
