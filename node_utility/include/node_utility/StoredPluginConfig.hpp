#pragma once
// Plugin configurations as the algorithm manager and the render node keep them, by class, in a
// settings map ("config_registry_json"). A JSON object or array text is kept as it is, so that
// the settings file shows it as JSON a person can read and a diff can show; any other text is
// kept as its base64, the form older files hold for every value (read the same way).

#include <string>

class SwJsonValue;

namespace node_utility {

// True when the text, blanks around it aside, is one JSON object or array.
bool isJsonObjectOrArray(const std::string& text);
// The stored form of a configuration text.
std::string encodeStoredPluginConfig(const std::string& text);
// The configuration text of a stored value: itself when it is a JSON object or array, else its
// base64 decoding (up to the first character outside the alphabet).
std::string decodeStoredPluginConfig(const std::string& stored);
// The configuration text of one member of a settings file's map, as the nodes read it: an object
// or array as its compact JSON text, a string decoded as above; empty for anything else.
std::string storedPluginConfigMember(const SwJsonValue& member);

}  // namespace node_utility
