#pragma once
// Makes rcl_interfaces::msg::ParameterValue a type of the variant SwAny, with text, bool, int,
// long, float and double conversions both ways. Registers once per process; later calls return.

namespace node_utility {

void registerParameterValueSwAny();

}  // namespace node_utility
