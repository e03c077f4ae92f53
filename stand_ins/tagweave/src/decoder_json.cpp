// Conversion of decoded KLV values to the in-house JSON model.
#include <cmath>

#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "tagweave/KlvDecoder.hpp"

namespace {

using tagweave::KlvValue;

bool toJson(const KlvValue& value, SwJsonValue& out);

SwJsonObject objectToJson(const KlvValue& value) {
  SwJsonObject object;
  for (const auto& member : value.members) {
    SwJsonValue json;
    if (toJson(member.second, json)) object.emplace(member.first, std::move(json));
  }
  return object;
}

// False for values JSON cannot carry (NaN and infinities).
bool toJson(const KlvValue& value, SwJsonValue& out) {
  switch (value.type) {
    case KlvValue::Type::Null:
      out = SwJsonValue();
      return true;
    case KlvValue::Type::Integer:
      out = SwJsonValue(static_cast<long long>(value.integer));
      return true;
    case KlvValue::Type::Double:
      if (!std::isfinite(value.number)) return false;
      out = SwJsonValue(value.number);
      return true;
    case KlvValue::Type::String:
      out = SwJsonValue(value.text);
      return true;
    case KlvValue::Type::Object:
      out = SwJsonValue(objectToJson(value));
      return true;
    case KlvValue::Type::Array: {
      SwJsonArray array;
      for (const KlvValue& element : value.elements) {
        SwJsonValue json;
        if (toJson(element, json)) array.append(std::move(json));
      }
      out = SwJsonValue(std::move(array));
      return true;
    }
  }
  return false;
}

}  // namespace

SwJsonObject KlvDecoder::decode(const std::vector<std::uint8_t>& bytes) const noexcept {
  try {
    tagweave::DecodeResult result = decodePacket(bytes);
    if (!result.ok()) return {};
    return objectToJson(result.fields);
  } catch (...) {
    return {};  // allocation failure: no members rather than an exception into the caller
  }
}
