// What the render executor, its runtime manager and the image preprocess executor share: class
// tokens, the stored form of plugin configurations, the 3-second monitoring window, the seams
// for time and for the render backend, and the discovery of pluginlib loader packages.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "node_utility/StoredPluginConfig.hpp"
#include "rclcpp/logger.hpp"
#include "vision/Painter.hpp"

namespace render_node_pkg {

using SteadyClock = std::chrono::steady_clock;
// Where the executors read the time: the steady clock, or a test's own.
using SteadyClockSource = std::function<SteadyClock::time_point()>;
SteadyClockSource steadyClockOrDefault(SteadyClockSource source);

// Where the hosts get their render backend: vision::createDefaultRenderBackend unless a test
// gives its own (the imaging layer's backend is never empty, so "unavailable" needs one).
using RenderBackendFactory = std::function<std::unique_ptr<IRenderBackend>()>;
RenderBackendFactory renderBackendFactoryOrDefault(RenderBackendFactory factory);

// The render class token: blanks (space, tab, CR, LF) trimmed, then the text after the last '/'
// unless the '/' ends the text. Blanks after the slash stay.
std::string normalizeRenderClassToken(std::string name);

// Blanks (space, tab, CR, LF) removed at both ends.
std::string trimBlanks(const std::string& text);
// After trimming: one complete JSON object or array, as the utility library reads a whole
// document. A text that only has the braces of one ("{broken}") is none: stored, it would be
// handed to the plugin and saved in the user file. The plugins check their own keys.
using node_utility::isJsonObjectOrArray;

// A preferred class list as class tokens: empty ones dropped, each token once (first wins).
std::vector<std::string> distinctClassTokens(std::vector<std::string> classes,
                                             std::string (*token)(std::string));

// Plugin configurations by class token. A configuration is a JSON object or array text, stored
// trimmed as it is (node_utility/StoredPluginConfig.hpp); the base64 of one, the form older
// settings files hold, is read as well, and any other stored text stays but gives no
// configuration.
class PluginConfigRegistry {
 public:
  explicit PluginConfigRegistry(std::string (*token)(std::string)) : token_(token) {}

  // Replaces every value: keys as tokens (empty ones dropped), values trimmed, the base64 of a
  // JSON text decoded.
  void replace(const std::unordered_map<std::string, std::string>& registry);
  const std::unordered_map<std::string, std::string>& values() const { return values_; }
  // Stores `json` for the class and gives its token; nothing is stored (and the empty token
  // given) for an empty token or a text that is not a JSON object or array.
  std::string store(const std::string& cls, const std::string& json);
  // The configuration JSON stored for a token: the stored text when it is a JSON object or
  // array, else its base64 decoding (up to the first character outside the alphabet) when that
  // is one.
  std::optional<std::string> configFor(const std::string& token) const;

 private:
  std::string (*token_)(std::string);
  std::unordered_map<std::string, std::string> values_;
};

// Monitoring samples older than this are dropped; a sample exactly this old stays.
constexpr std::chrono::nanoseconds kMonitoringWindow{3'000'000'000};

inline void pruneSamples(std::deque<SteadyClock::time_point>& samples,
                         SteadyClock::time_point now) {
  while (!samples.empty() && now - samples.front() > kMonitoringWindow) samples.pop_front();
}
inline void pruneSamples(std::deque<std::pair<SteadyClock::time_point, double>>& samples,
                         SteadyClock::time_point now) {
  while (!samples.empty() && now - samples.front().first > kMonitoringWindow) samples.pop_front();
}

inline double durationMs(SteadyClock::time_point start, SteadyClock::time_point end) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
         1000000.0;
}

// A plugin's getName text; the empty text for a null pointer.
inline std::string nameText(const char* name) {
  return name ? std::string(name) : std::string();
}

// Loader packages of pluginlib exports: every resource type "<package>__pluginlib__plugin" under
// share/ament_index/resource_index of the ament prefixes, each package once, `excluded` left out,
// sorted. A failure stops the walk with an error naming `exportsLabel`; what was found is kept.
std::vector<std::string> discoverLoaderPackages(const rclcpp::Logger& logger,
                                                const std::string& exportsLabel,
                                                const std::string& excluded);

}  // namespace render_node_pkg
