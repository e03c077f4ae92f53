// Outside text as a model's metadata file and as the plugin's configuration: labels stay within
// their bounds, a configuration is applied within its ranges or refused, and nothing crashes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SwJsonDocument.h"
#include "ia_vision_plugin/IaModelUtils.hpp"
#include "ia_vision_plugin/IaVisionConfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path =
      "/tmp/ia_vision_metadata_fuzz_" + std::to_string(::getpid()) + ".json";
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::string problem;
    for (const auto& label : ia_vision::getLabelsMap(path, &problem)) {
      if (label.first < 0 || label.second.size() > ia_vision::kMaxClassNameBytes) std::abort();
    }
  }

  SwJsonDocument doc;
  SwString error;
  if (!doc.loadFromJson(SwString(text), error) || !doc.root().isObject()) return 0;
  IAVisionConfig config;
  ia_cfg::apply(doc, config);
  const bool refused = !ia_cfg::whyRefused(config).empty();
  if (refused != (config.tracker_config.max_age < config.frame_stride)) std::abort();
  if (config.frame_stride < 1 || config.frame_stride > 1000 || config.tracker_config.max_age < 1 ||
      config.tracker_config.max_age > 10000 || config.max_trackers < 1 ||
      config.max_trackers > 15) {
    std::abort();
  }
  return 0;
}
