#pragma once
// Names of the streaming server's settings: each has a canonical name (the device-value key, and
// the name inside this node) and a server name (the streaming server's parameter name).

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "SwAny.h"
#include "SwString.h"

namespace ground_control {

struct StreamingSetting {
  const char* canonical;
  bool isString;
  const char* server;
};

// The 28 settings in watch order.
extern const std::vector<StreamingSetting> kStreamingSettings;
extern const std::unordered_set<std::string> kStreamingStringParams;
extern const std::unordered_set<std::string> kStreamingIntParams;
// Server name -> canonical name, and back, for the settings whose two names differ.
extern const std::unordered_map<std::string, std::string> kStreamingParamAliasToCanonical;
extern const std::unordered_map<std::string, std::string> kStreamingParamCanonicalToServer;

// The canonical name of a canonical or server name.
std::optional<std::string> normalizeStreamingParamName(const std::string& name);
// The server name of a canonical name; any other name unchanged.
std::string toServerStreamingParamName(const std::string& canonical);
// "" -> "/", a leading '/' added, trailing '/' removed.
std::string normalizeNs(const std::string& ns);
// "<ns>/RtspServer", or "/RtspServer" for the root namespace.
std::string streamingServerNode(const std::string& ns);

// For each setting in watch order, its canonical name, then its server name when it differs.
std::vector<std::string> streamingRequestList();
// The names of `canonicals` as a server may hold them: the canonical name, then the server name
// when it differs.
std::vector<std::string> streamingNamesToAsk(const std::vector<std::string>& canonicals);
// The 28 server names, in watch order.
std::vector<std::string> streamingServerNames();

// The value a setting is stored as: a trimmed non-empty text for a string setting, an int that
// SwString::toInt accepts for an int setting; nothing otherwise.
std::optional<SwAny> streamingValueFromText(const std::string& canonical, const SwString& text);
// Whether a stored value still qualifies as above.
bool streamingValueValid(const std::string& canonical, const SwAny& value);

}  // namespace ground_control
