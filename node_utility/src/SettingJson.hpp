#pragma once
// Conversions between the nine setting types and JSON values. Never throw, never log: the caller
// decides what to keep and what to say.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "SwJsonObject.h"
#include "SwJsonValue.h"

namespace node_utility {
namespace detail {

using StringList = std::vector<std::string>;
using Int64List = std::vector<std::int64_t>;
using StringMap = std::unordered_map<std::string, std::string>;

// Integer rule. Numbers outside the 32-bit range are refused rather than wrapped, so a value
// never reads back as something else than what was written.
bool from_json_value(const SwJsonValue& v, int& out);
// Text rule.
bool from_json_value(const SwJsonValue& v, std::string& out);
// Object -> map of its String members; anything else refused (map untouched).
bool from_json_value_fallback(const SwJsonValue& v, StringMap& out);

SwJsonValue to_json_value(const Int64List& list);
SwJsonValue to_json_value_fallback(const StringMap& map);

// Text -> object; false (object untouched) unless the whole text is one JSON object.
bool json_string_to_obj(const std::string& text, SwJsonObject& out);
// Compact form: {"a": "1","b": "x"}
std::string obj_to_json_string(const SwJsonObject& obj);

// JSON -> setting, one overload per setting type; `out` is written only on success.
bool settingFromJson(const SwJsonValue& v, bool& out);
bool settingFromJson(const SwJsonValue& v, int& out);
bool settingFromJson(const SwJsonValue& v, float& out);
bool settingFromJson(const SwJsonValue& v, double& out);
bool settingFromJson(const SwJsonValue& v, unsigned char& out);
bool settingFromJson(const SwJsonValue& v, std::string& out);
bool settingFromJson(const SwJsonValue& v, StringList& out);
bool settingFromJson(const SwJsonValue& v, Int64List& out);
bool settingFromJson(const SwJsonValue& v, StringMap& out);

// Setting -> JSON.
SwJsonValue settingToJson(bool v);
SwJsonValue settingToJson(int v);
SwJsonValue settingToJson(float v);
SwJsonValue settingToJson(double v);
SwJsonValue settingToJson(unsigned char v);
SwJsonValue settingToJson(const std::string& v);
SwJsonValue settingToJson(const StringList& v);
SwJsonValue settingToJson(const Int64List& v);
SwJsonValue settingToJson(const StringMap& v);

}  // namespace detail
}  // namespace node_utility
