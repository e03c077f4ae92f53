// Configuration of the AI vision plugin: the record the detector and the tracker read, and the
// functions that apply a JSON configuration to it and build the schema texts it serves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "SwString.h"

class SwJsonDocument;

// Settings of the DCF multi-object tracker's association and track life.
struct TrackerConfig {
  int32_t max_age = 10;
  int32_t min_hits = 2;
  float iou_min = 0.20f;
  float center_max = 0.50f;
  float iou_weight = 0.70f;
  float score_high = 0.20f;
  float score_low = 0.10f;
  int32_t id_start = 1;
};

struct IAVisionConfig {
  IAVisionConfig() = default;
  IAVisionConfig(const IAVisionConfig& other) { *this = other; }
  IAVisionConfig& operator=(const IAVisionConfig& other);

  std::string model_template =
      "models/IA_engine/{task}/{name}{size}{seg}.b{batch}_640.{prec}.engine";
  std::string name = "yolo";
  std::string size = "m";
  std::string precision = "int8";
  int32_t batch = 1;
  int32_t dla_core = 0;
  bool color_bgr = false;
  int32_t side = 640;
  int32_t max_trackers = 15;
  float conf_thresh = 0.40f;
  float iou_thresh = 0.20f;
  float max_box_area = 0.015f;
  float max_aspect = 6.0f;
  int32_t frame_stride = 1;
  int32_t mask_payload_downscale = 4;
  // The host sets it before every frame (enableDebug) while an engine build may be reading it
  // on its own thread.
  std::atomic<bool> debug{false};
  std::vector<std::string> filtered_classes = {"person",   "car",        "boat",    "drone",
                                               "airplane", "motorcycle", "bicycle", "truck",
                                               "bus",      "train"};
  TrackerConfig tracker_config;
};

namespace ia_cfg {

// Flags of apply(): the low byte "changed", the high byte "rebuild" (engine or labels).
constexpr uint16_t kChanged = 0x0001;
constexpr uint16_t kRebuild = 0x0100;

// The base JSON Schema (draft-07) of the configuration, pretty-printed.
extern const char* const kSchema;

// The ten class names a filter may hold, in their default order.
const std::vector<std::string>& allowedFilteredClasses();
bool isAllowedFilteredClass(const std::string& name);

// Reads a class list (array of names, or one comma-separated text) at `key`. True when the key
// held a usable form; `out` is then replaced by the allowed names, possibly none.
bool assignFilteredClassesAllowEmpty(const SwJsonDocument& doc, const char* key,
                                     std::vector<std::string>& out);

// Applies every known key of the document; kChanged and kRebuild tell what changed.
uint16_t apply(const SwJsonDocument& doc, IAVisionConfig& config);

// Why the tracker cannot work with a configuration (empty when it can): a track retired for
// misses before the next detection pass could confirm or keep it.
std::string whyRefused(const IAVisionConfig& config);

// The base schema with the model name, sizes and precisions offered from the model repository;
// the base schema itself when the names are empty or the literal cannot be completed.
std::string buildRuntimeSchema(const std::vector<SwString>& names,
                               const std::vector<SwString>& sizes,
                               const std::vector<SwString>& precisions,
                               const IAVisionConfig& config);

}  // namespace ia_cfg
