/*
 * Turns a plugin's output value into an SwAny that holds a JSON object. algoValueToJson walks the
 * value recursively and algoValueToSwAny wraps the result if its top level is not an object.
 */
#include "AlgoValueSwAny.hpp"

#include <limits>

#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"

namespace {

SwJsonValue algoValueToJson(const AlgoValue& value) {
  switch (value.index()) {
    case AlgoValue::kBool:
      return SwJsonValue(value.asBool());
    case AlgoValue::kInt: {
      const int64_t v = value.asInt();
      // Consumers read integers as 32-bit values; wider ones travel as the nearest double.
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
        // An integer such as 3000000000 exceeds the 32-bit range and takes the double path below;
        // doubles hold integers exactly up to 2^53.
        return SwJsonValue(v);
      }
      return SwJsonValue(static_cast<double>(v));
    }
    case AlgoValue::kDouble:
      return SwJsonValue(value.asDouble());
    case AlgoValue::kString:
      return SwJsonValue(value.asString());
    case AlgoValue::kObject: {
      SwJsonObject object;
      for (const auto& member : value.asObject()) {
        object[member.first.c_str()] = algoValueToJson(member.second);  // last occurrence wins
      }
      return SwJsonValue(object);
    }
    case AlgoValue::kArray: {
      SwJsonArray array;
      for (const AlgoValue& element : value.asArray()) array.append(algoValueToJson(element));
      return SwJsonValue(array);
    }
    default:
      // A value of no listed kind becomes JSON null, so at the top level it is written as
      // {"value": null}.
      return SwJsonValue();
  }
}

}  // namespace

SwAny algoValueToSwAny(const AlgoValue& value) {
  SwJsonValue json = algoValueToJson(value);
  // Wrapping applies to the top level alone. Scalars inside an object or array stay bare.
  if (json.isObject()) return SwAny(json.toObject());
  SwJsonObject wrapper;
  wrapper["value"] = std::move(json);
  return SwAny(wrapper);
}
