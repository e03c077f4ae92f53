// The configuration record, the keys of ia_cfg::apply, the class filter list and the schema
// texts of the AI vision plugin.
#include <cctype>
#include <string>

#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"
#include "algomanager/AlgoPluginSupport.hpp"
#include "ia_vision_plugin/IaVisionConfig.hpp"

// Keeps the plugin's settings in step with JSON documents and describes them in a schema. apply
// copies recognised keys into an IAVisionConfig and reports whether anything changed and whether
// the model settings call for a rebuild; whyRefused then judges values that are only wrong in
// combination. buildRuntimeSchema narrows the fixed schema to the models on offer. The assignment
// operator copies field by field, with debug going through load and store, so a new field must be
// added there by hand or it is silently left behind.
IAVisionConfig& IAVisionConfig::operator=(const IAVisionConfig& other) {
  if (this == &other) return *this;
  model_template = other.model_template;
  name = other.name;
  size = other.size;
  precision = other.precision;
  batch = other.batch;
  dla_core = other.dla_core;
  color_bgr = other.color_bgr;
  side = other.side;
  max_trackers = other.max_trackers;
  conf_thresh = other.conf_thresh;
  iou_thresh = other.iou_thresh;
  max_box_area = other.max_box_area;
  max_aspect = other.max_aspect;
  frame_stride = other.frame_stride;
  mask_payload_downscale = other.mask_payload_downscale;
  debug.store(other.debug.load());
  filtered_classes = other.filtered_classes;
  tracker_config = other.tracker_config;
  return *this;
}

namespace ia_cfg {

// The ranges here are repeated by hand in apply, so a changed limit belongs in both places, and a
// new key needs an entry here because additionalProperties is false. The enums of name, size and
// precision are only a fallback: buildRuntimeSchema replaces them, and apply accepts more sizes
// and precisions than are listed.
const char* const kSchema = R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "RAZorureDaro (TRT10+, full-frame)",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "model": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "name": { "type": "string", "enum": ["yolo"], "default": "yolo" },
        "size": { "type": "string", "enum": ["m", "l"], "default": "m" },
        "precision": { "type": "string", "enum": ["int8"], "default": "int8" },
        "batch": { "type": "integer", "enum": [1], "default": 1 },
        "dlaCore": { "type": "integer", "enum": [0, 1], "default": 0 },
        "color_order": { "type": "string", "enum": ["RGB", "BGR"], "default": "RGB" },
        "side": { "type": "integer", "minimum": 32, "maximum": 4096, "default": 640 },
        "filtered_classes": {
          "type": "array",
          "items": {
            "type": "string",
            "enum": ["person", "car", "boat", "drone", "airplane", "motorcycle", "bicycle", "truck", "bus", "train"]
          },
          "default": ["person", "car", "boat", "drone", "airplane", "motorcycle", "bicycle", "truck", "bus", "train"]
        }
      }
    },
    "max_trackers": { "type": "integer", "minimum": 1, "maximum": 15, "default": 15 },
    "infer": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "conf_thresh": { "type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.40 },
        "iou_thresh": { "type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.20 },
        "max_box_area": { "type": "number", "minimum": 0.0, "maximum": 1000000000.0, "default": 0.015 },
        "max_aspect": { "type": "number", "minimum": 0.0, "maximum": 1000.0, "default": 6.0 },
        "frame_stride": { "type": "integer", "minimum": 1, "maximum": 1000, "default": 1 }
      }
    },
    "segmentation": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "mask_payload_downscale": { "type": "integer", "minimum": 1, "maximum": 16, "default": 4 }
      }
    },
    "tracker": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "max_age": { "type": "integer", "minimum": 1, "maximum": 10000, "default": 10 },
        "min_hits": { "type": "integer", "minimum": 1, "maximum": 1000, "default": 2 },
        "iou_min": { "type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.20 },
        "center_max": { "type": "number", "minimum": 0.0, "maximum": 10.0, "default": 0.50 },
        "iou_weight": { "type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.70 },
        "score_high": { "type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.20 },
        "score_low": { "type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.10 },
        "id_start": { "type": "integer", "minimum": 1, "maximum": 1000000, "default": 1 }
      }
    },
    "misc": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "debug": { "type": "boolean", "default": false }
      }
    }
  }
}
)json";

// The class list of a default-built config doubles as the list of permitted names, so the two
// cannot drift apart. It is built once, on first use. Its names must be lower case, since
// isAllowedFilteredClass compares them with a lowered key.
const std::vector<std::string>& allowedFilteredClasses() {
  static const std::vector<std::string> names = IAVisionConfig().filtered_classes;
  return names;
}

bool isAllowedFilteredClass(const std::string& name) {
  const std::string key = swcfg::toLower(swcfg::trim(name));
  for (const std::string& allowed : allowedFilteredClasses()) {
    if (allowed == key) return true;
  }
  return false;
}

// Accepts an array of strings or one comma-separated string. False means the key is missing or of
// another type, and out is untouched; true replaces out, possibly with an empty list. Unknown
// names are dropped without an error, so a list of nothing but unknown names also ends up empty.
// Duplicates are kept.
bool assignFilteredClassesAllowEmpty(const SwJsonDocument& doc, const char* key,
                                     std::vector<std::string>& out) {
  SwJsonValue value;
  if (!swcfg::getValue(doc, key != nullptr ? key : "", value)) return false;
  std::vector<std::string> names;
  if (value.isArray()) {
    if (!value.arrayPtr()) return false;
    for (const SwJsonValue& element : *value.arrayPtr()) {
      if (!element.isString()) continue;
      const std::string name = swcfg::toLower(swcfg::trim(element.stringValue()));
      if (isAllowedFilteredClass(name)) names.push_back(name);
    }
  } else if (value.isString()) {
    const std::string& text = value.stringValue();
    size_t start = 0;
    // The last piece has no comma, so its end is the text size and start then moves past it to end
    // the loop. "person, dog,,Car" gives person and car: dog is not permitted and the empty piece
    // is skipped.
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      const std::string piece = swcfg::trim(text.substr(start, comma - start));
      if (!piece.empty() && isAllowedFilteredClass(piece)) names.push_back(swcfg::toLower(piece));
      start = comma + 1;
    }
  } else {
    return false;
  }
  out = std::move(names);
  return true;
}

namespace {

struct Flags {
  bool changed = false;
  bool rebuild = false;
  // rebuild is sticky: a later change that needs none cannot clear it, and it is never set without
  // changed.
  void mark(bool needsRebuild) {
    changed = true;
    rebuild = rebuild || needsRebuild;
  }
};

// A lower-cased text key whose value must be one of `accepted`.
void applyChoice(const SwJsonDocument& doc, const char* key,
                 std::initializer_list<const char*> accepted, std::string& field, Flags& flags) {
  std::string text;
  if (!swcfg::assignString(doc, key, text)) return;
  text = swcfg::toLower(text);
  for (const char* candidate : accepted) {
    if (text != candidate) continue;
    // Only a real difference is marked, so sending the current value again causes no rebuild. A
    // text outside the accepted list leaves the field as it was.
    if (field != text) {
      field = text;
      flags.mark(true);
    }
    return;
  }
}

void applyInt(const SwJsonDocument& doc, const char* key, int32_t& field, int min, int max,
              bool rebuild, Flags& flags) {
  // Works on a copy, so the field changes only when assignInt succeeds and the value differs.
  int value = field;
  if (swcfg::assignInt(doc, key, value, min, max) && value != field) {
    field = value;
    flags.mark(rebuild);
  }
}

void applyFloat(const SwJsonDocument& doc, const char* key, float& field, double min, double max,
                Flags& flags) {
  float value = field;
  if (swcfg::assignDouble(doc, key, value, min, max) && value != field) {
    field = value;
    flags.mark(false);
  }
}

// Covers values that reached the config by another way than applyChoice, which lowers its own. A
// field holding "YOLO" becomes "yolo" and asks for a rebuild even if the document does not mention
// it.
void lowerInPlace(std::string& field, Flags& flags) {
  const std::string lowered = swcfg::toLower(field);
  if (lowered != field) {
    field = lowered;
    flags.mark(true);
  }
}

}  // namespace

// Keys are applied one by one and nothing is rolled back, so a caller that may have to reject the
// result should pass a copy of its config. Changes under model/ ask for a rebuild, while the other
// keys only report a change.
uint16_t apply(const SwJsonDocument& doc, IAVisionConfig& config) {
  Flags flags;
  applyChoice(doc, "model/name", {"yolo"}, config.name, flags);
  applyChoice(doc, "model/size", {"n", "s", "m", "l", "x"}, config.size, flags);
  applyChoice(doc, "model/precision", {"fp16", "int8"}, config.precision, flags);
  lowerInPlace(config.name, flags);
  lowerInPlace(config.size, flags);
  lowerInPlace(config.precision, flags);
  applyInt(doc, "model/batch", config.batch, 1, 1, true, flags);
  applyInt(doc, "model/dlaCore", config.dla_core, 0, 1, true, flags);
  applyInt(doc, "model/side", config.side, 32, 4096, true, flags);
  std::vector<std::string> classes;
  // The comparison depends on order: the same classes listed in another sequence count as a change
  // and ask for a rebuild.
  if (assignFilteredClassesAllowEmpty(doc, "model/filtered_classes", classes) &&
      classes != config.filtered_classes) {
    config.filtered_classes = std::move(classes);
    flags.mark(true);
  }
  std::string order;
  if (swcfg::assignString(doc, "model/color_order", order)) {
    order = swcfg::toLower(order);
    if (order == "rgb" || order == "bgr") {
      const bool bgr = order == "bgr";
      if (bgr != config.color_bgr) {
        config.color_bgr = bgr;
        flags.mark(true);
      }
    }
  }
  applyInt(doc, "max_trackers", config.max_trackers, 1, 15, false, flags);
  applyFloat(doc, "infer/conf_thresh", config.conf_thresh, 0.0, 1.0, flags);
  applyFloat(doc, "infer/iou_thresh", config.iou_thresh, 0.0, 1.0, flags);
  applyFloat(doc, "infer/max_box_area", config.max_box_area, 0.0, 1000000000.0, flags);
  applyFloat(doc, "infer/max_aspect", config.max_aspect, 0.0, 1000.0, flags);
  applyInt(doc, "infer/frame_stride", config.frame_stride, 1, 1000, false, flags);
  applyInt(doc, "segmentation/mask_payload_downscale", config.mask_payload_downscale, 1, 16, false,
           flags);
  TrackerConfig& t = config.tracker_config;
  // max_age and frame_stride are each checked only against their own range here; whyRefused
  // compares them once both are in place, so one document can move both.
  applyInt(doc, "tracker/max_age", t.max_age, 1, 10000, false, flags);
  applyInt(doc, "tracker/min_hits", t.min_hits, 1, 1000, false, flags);
  applyFloat(doc, "tracker/iou_min", t.iou_min, 0.0, 1.0, flags);
  applyFloat(doc, "tracker/center_max", t.center_max, 0.0, 10.0, flags);
  applyFloat(doc, "tracker/iou_weight", t.iou_weight, 0.0, 1.0, flags);
  applyFloat(doc, "tracker/score_high", t.score_high, 0.0, 1.0, flags);
  applyFloat(doc, "tracker/score_low", t.score_low, 0.0, 1.0, flags);
  applyInt(doc, "tracker/id_start", t.id_start, 1, 1000000, false, flags);
  bool debug = config.debug.load();
  if (swcfg::assignBool(doc, "misc/debug", debug) && debug != config.debug.load()) {
    config.debug.store(debug);
    flags.mark(false);
  }
  return static_cast<uint16_t>((flags.changed ? kChanged : 0) | (flags.rebuild ? kRebuild : 0));
}

// An empty result means the configuration is accepted. A max_age of 10 with a frame_stride of 15
// is refused, while equal values pass.
std::string whyRefused(const IAVisionConfig& config) {
  if (config.tracker_config.max_age < config.frame_stride) {
    return "tracker/max_age " + std::to_string(config.tracker_config.max_age) +
           " is below infer/frame_stride " + std::to_string(config.frame_stride) +
           ": a track must outlive the frames between two detection passes";
  }
  return std::string();
}

namespace {

// The returned pointer does not own the object, so it may be used only while the parent still
// holds it. A missing key and a value of another type both give nullptr.
SwJsonObject* memberObject(SwJsonObject& parent, const char* key) {
  const auto it = parent.find(key);
  if (it == parent.end() || !it->second.isObject() || !it->second.objectPtr()) return nullptr;
  return it->second.objectPtr().get();
}

// Offers `values` as the enum of a model property, with the configured value as default when
// it is offered. False when the property exists but is not an object.
bool offer(SwJsonObject& modelProperties, const char* key, const std::vector<SwString>& values,
           const std::string& configured) {
  // Nothing to offer is not a failure: the property keeps the enum and default of the fixed
  // schema.
  if (values.empty()) return true;
  SwJsonObject* property = memberObject(modelProperties, key);
  if (property == nullptr) return false;
  SwJsonArray list;
  bool offered = false;
  const std::string lowered = swcfg::toLower(configured);
  // The configured value is lowered before the comparison but the offered ones are taken as
  // spelled. With "m" and "l" on offer, a configured "L" makes "l" the default; a configured "x"
  // falls back to the first entry, "m".
  for (const SwString& value : values) {
    list.push_back(SwJsonValue(std::string(value)));
    offered = offered || value == lowered;
  }
  (*property)["enum"] = SwJsonValue(std::move(list));
  (*property)["default"] = SwJsonValue(offered ? lowered : std::string(values.front()));
  return true;
}

}  // namespace

// Falls back to the fixed schema whenever a step fails. The edits are made on a local document, so
// a failure halfway, say at size after name was replaced, leaves no half-changed schema behind.
std::string buildRuntimeSchema(const std::vector<SwString>& names,
                               const std::vector<SwString>& sizes,
                               const std::vector<SwString>& precisions,
                               const IAVisionConfig& config) {
  if (names.empty()) return kSchema;
  SwJsonDocument doc;
  SwString error;
  if (!doc.loadFromJson(kSchema, error) || !error.empty() || !doc.root().isObject()) return kSchema;
  // The path is properties, model, properties; each step depends on the one before, and a null
  // anywhere ends in the fallback below.
  SwJsonObject* properties = memberObject(doc.root().objectRef(), "properties");
  SwJsonObject* model = properties != nullptr ? memberObject(*properties, "model") : nullptr;
  SwJsonObject* modelProperties = model != nullptr ? memberObject(*model, "properties") : nullptr;
  if (modelProperties == nullptr) return kSchema;
  if (!offer(*modelProperties, "name", names, config.name) ||
      !offer(*modelProperties, "size", sizes, config.size) ||
      !offer(*modelProperties, "precision", precisions, config.precision)) {
    return kSchema;
  }
  return doc.toJson(false);
}

}  // namespace ia_cfg
