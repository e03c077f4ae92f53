// Template expansion of the KLV overlay's text blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SwJsonObject.h"
#include "stanag_overlay_condition.hpp"
#include "stanag_overlay_config.hpp"

namespace stanag_overlay {

class OverlayTextFormatter {
 public:
  std::string expandTemplate(const std::string& tmpl, const SwJsonObject* root,
                             const OverlayCfg& block, OverlayRuntime& runtime, uint64_t now,
                             const std::vector<std::string>& availableKeys) const;
  std::string lookupFormatted(const SwJsonObject* root, const std::string& key,
                              const OverlayCfg& block, OverlayRuntime& runtime, uint64_t now) const;
};

// Exposed for tests: fixed notation with `decimals` digits, optional trimming; non-numeric
// values as their text form.
std::string formatNumber(const SwJsonValue& v, int decimals, bool trim);

}  // namespace stanag_overlay
