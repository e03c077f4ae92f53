// CDR serialisation speed of typical messages: picture ids, 1 MB payloads, parameter events.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/parameter_event.hpp"
#include "rosidl_typesupport_cdr/message_type_support.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "std_msgs/msg/u_int64.hpp"

namespace {

template <typename MessageT>
void measure(const char* what, const MessageT& message, int iterations) {
  using Clock = std::chrono::steady_clock;
  const auto& ts = rosidl_typesupport_cdr::get_message_type_support<MessageT>();
  std::vector<std::uint8_t> bytes;
  // One untimed run yields the encoded size and lets the vector grow before the clock starts.
  ts.serialize(&message, bytes);
  const std::size_t size = bytes.size();

  auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    ts.serialize(&message, bytes);
  }
  // Mean seconds per call. The printout derives the rate from it: 1,000,000 bytes in 0.001 s give
  // 1000 MB/s.
  const double ser = std::chrono::duration<double>(Clock::now() - start).count() / iterations;

  MessageT out;
  bool ok = true;
  start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    // The call stands before ok on purpose: the other way round, one failure would short-circuit
    // the rest and the loop would time nothing.
    ok = ts.deserialize(bytes.data(), bytes.size(), &out) && ok;
  }
  const double de = std::chrono::duration<double>(Clock::now() - start).count() / iterations;
  std::printf(
      "%-34s %9zu bytes  serialise %10.3f us (%8.1f MB/s)  deserialise %10.3f us "
      "(%8.1f MB/s)%s\n",
      what, size, ser * 1e6, size / ser / 1e6, de * 1e6, size / de / 1e6, ok ? "" : "  FAILED");
}

}  // namespace

int main() {
  std_msgs::msg::UInt64 id;
  id.data = 123456789;
  measure("std_msgs/UInt64", id, 1000000);

  std_msgs::msg::ByteMultiArray klv;
  klv.layout.dim.resize(1);
  klv.layout.dim[0].label = "packet";
  klv.layout.dim[0].size = 1 << 20;
  klv.layout.dim[0].stride = 1;
  klv.data.assign(1 << 20, 0x5A);
  // Far fewer rounds than for the small messages, as each one moves a whole mebibyte.
  measure("std_msgs/ByteMultiArray 1 MiB", klv, 2000);

  rcl_interfaces::msg::ParameterEvent event;
  event.node = "/camera0/RtspServer";
  for (int i = 0; i < 20; ++i) {
    rcl_interfaces::msg::Parameter p;
    p.name = "stream.setting_" + std::to_string(i);
    // Odd entries are marked as integers (2), even ones as strings (4). Both value fields are
    // filled anyway, because CDR writes every field of a ParameterValue whatever its type says.
    p.value.type = i % 2 ? 2 : 4;
    p.value.integer_value = i;
    p.value.string_value = "value number " + std::to_string(i);
    event.changed_parameters.push_back(p);
  }
  measure("rcl_interfaces/ParameterEvent x20", event, 100000);
  return 0;
}
