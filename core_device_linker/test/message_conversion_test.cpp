// What the node does with each message: set-value conversion, data-change messages, received
// payloads, outgoing payload arrays and the decode-error encoding; and the messages' CDR form.
#include <gtest/gtest.h>

#include "device_linker/message_conversion.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rosidl_typesupport_cdr/message_type_support.hpp"

using rcl_interfaces::msg::ParameterType;
using rcl_interfaces::msg::ParameterValue;

namespace {

ParameterValue param(uint8_t type) {
  ParameterValue v;
  v.type = type;
  return v;
}

}  // namespace

TEST(MessageConversion, SetValuesTable) {
  device_linker::msg::DeviceMessageArray batch;
  auto add = [&](ParameterValue v) {
    device_linker::msg::DeviceMessage m;
    m.device_id = 0;
    m.message_id = 1;
    m.key = "Azi";
    m.value = v;
    batch.messages.push_back(m);
  };
  ParameterValue b = param(ParameterType::PARAMETER_BOOL);
  b.bool_value = true;
  add(b);
  ParameterValue i = param(ParameterType::PARAMETER_INTEGER);
  i.integer_value = -7;
  add(i);
  ParameterValue d = param(ParameterType::PARAMETER_DOUBLE);
  d.double_value = 0.25;
  add(d);
  ParameterValue s = param(ParameterType::PARAMETER_STRING);
  s.string_value = "x";
  add(s);
  ParameterValue bytes = param(ParameterType::PARAMETER_BYTE_ARRAY);
  bytes.byte_array_value = {0x41, 0x00, 0x42};
  add(bytes);
  ParameterValue ints = param(ParameterType::PARAMETER_INTEGER_ARRAY);
  ints.integer_array_value = {1, 2};
  add(ints);
  add(param(ParameterType::PARAMETER_NOT_SET));

  const auto updates = device_linker::toTypedValueUpdates(batch);
  ASSERT_EQ(updates.size(), 7u);
  EXPECT_EQ(updates[0].value.get<unsigned long>(), 1u);
  EXPECT_EQ(updates[1].value.get<long>(), -7);
  EXPECT_EQ(updates[2].value.get<double>(), 0.25);
  EXPECT_EQ(std::string(updates[3].value.get<SwString>()), "x");
  EXPECT_EQ(std::string(updates[4].value.get<SwString>()), std::string("A\0B", 3));
  EXPECT_TRUE(updates[5].value.get<SwString>().empty());
  EXPECT_TRUE(updates[6].value.get<SwString>().empty());
  EXPECT_TRUE(device_linker::toTypedValueUpdates(device_linker::msg::DeviceMessageArray()).empty());
}

TEST(MessageConversion, ChangesPayloadsAndCdr) {
  DeviceLinker::DataChange empty;
  empty.classCode = 3;
  DeviceLinker::DataChange c;
  c.classCode = 0;
  c.blocId = 0x81;
  c.keys = {SwString("PanPos"), SwString("Health.Imu")};
  c.values = {SwString("12.5"), SwString("1")};
  const auto out = device_linker::toDeviceMessages({empty, c});
  ASSERT_EQ(out.messages.size(), 2u);
  EXPECT_EQ(out.messages[1].key, "Health.Imu");
  EXPECT_EQ(out.messages[1].message_id, 0x81u);
  EXPECT_EQ(out.messages[1].value.type, ParameterType::PARAMETER_STRING);
  EXPECT_EQ(out.messages[1].value.string_value, "1");

  device_linker::msg::ProtocolPayload p;
  p.data = {0x10};
  EXPECT_FALSE(device_linker::toProtocolBloc(p).has_value());
  p.data = {0x10, 0x81};
  ASSERT_TRUE(device_linker::toProtocolBloc(p).has_value());
  EXPECT_TRUE(device_linker::toProtocolBloc(p)->payload.empty());

  const auto arr = device_linker::toPayloadArray({{0x10, 0x81, {}}, {0x00, 0x01, {1, 2}}});
  ASSERT_EQ(arr.payloads.size(), 2u);
  EXPECT_EQ(arr.payloads[0].data, (std::vector<uint8_t>{0x10, 0x81}));
  EXPECT_EQ(arr.payloads[1].data, (std::vector<uint8_t>{0x00, 0x01, 1, 2}));

  // The messages travel as CDR; what goes out comes back unchanged.
  const auto bytes = rosidl_typesupport_cdr::serialize(out);
  device_linker::msg::DeviceMessageArray back;
  ASSERT_TRUE(rosidl_typesupport_cdr::deserialize(bytes, back));
  EXPECT_EQ(back, out);
  device_linker::msg::ProtocolPayloadArray arrBack;
  ASSERT_TRUE(rosidl_typesupport_cdr::deserialize(rosidl_typesupport_cdr::serialize(arr), arrBack));
  EXPECT_EQ(arrBack, arr);
}

TEST(MessageConversion, DecodeErrorEncoding) {
  DeviceLinker::DecodeError e;
  e.reason = "unknown_bloc";
  e.length = 0;
  e.bufferSize = 0;
  e.classCode = 0x10;
  e.blocId = 0x8A;
  auto text = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  EXPECT_EQ(text(device_linker::encodeDecodeError(e, "device_linker_node", "/gimbal")),
            "reason=unknown_bloc length=0 buffer_size=0 class=0x10 id=0x8A node=device_linker_node "
            "ns=/gimbal");
  e.classCode = -1;
  e.blocId = -1;
  e.ptr = 3;
  EXPECT_EQ(text(device_linker::encodeDecodeError(e, "", "")),
            "reason=unknown_bloc ptr=3 length=0 buffer_size=0");
  e.classCode = 5;
  e.blocId = 171;
  EXPECT_NE(text(device_linker::encodeDecodeError(e, "", "")).find("class=0x05 id=0xAB"),
            std::string::npos);

  e.bytes.assign(255, 0x11);
  auto data = device_linker::encodeDecodeError(e, "n", "/ns");
  ASSERT_EQ(data.size(), 256u);
  EXPECT_EQ(data[0], 0xFF);
  e.bytes.assign(256, 0x22);
  data = device_linker::encodeDecodeError(e, "n", "/ns");
  EXPECT_EQ(data, e.bytes);
}
