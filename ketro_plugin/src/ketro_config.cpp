// The configuration table of the Siamese tracker plugin: one row per key drives both the reader
// and the schema text, so the two cannot drift apart.
#include "ketro_plugin/KetroConfig.hpp"

#include <cstring>
#include <vector>

#include "algomanager/AlgoPluginSupport.hpp"

namespace ketro_cfg {

namespace {

enum class Kind { kString, kNumber, kInteger, kBoolean };

struct Key {
  const char* path;  // group/name
  Kind kind;
  // Clamp bounds as numbers for the reader, and as the texts the schema writes.
  double min;
  double max;
  const char* minText;
  const char* maxText;
  const char* defaultText;  // schema default, as written (differs from the field's for two keys)
  std::string KetroConfig::*text;
  float KetroConfig::*number;
  int32_t KetroConfig::*integer;
  bool KetroConfig::*flag;
};

Key text(const char* path, std::string KetroConfig::*field, const char* def) {
  return {path, Kind::kString, 0, 0, nullptr, nullptr, def, field, nullptr, nullptr, nullptr};
}
Key number(const char* path, float KetroConfig::*field, double min, double max, const char* minText,
           const char* maxText, const char* def) {
  return {path, Kind::kNumber, min, max, minText, maxText, def, nullptr, field, nullptr, nullptr};
}
Key integer(const char* path, int32_t KetroConfig::*field, double min, double max,
            const char* minText, const char* maxText, const char* def) {
  return {path, Kind::kInteger, min, max, minText, maxText, def, nullptr, nullptr, field, nullptr};
}
Key boolean(const char* path, bool KetroConfig::*field, const char* def) {
  return {path, Kind::kBoolean, 0, 0, nullptr, nullptr, def, nullptr, nullptr, nullptr, field};
}

// In reading order, which is also the schema's order.
const std::vector<Key>& keys() {
  using C = KetroConfig;
  static const std::vector<Key> table = {
      text("model/engine_dir", &C::engine_dir, "\"models/IA_engine/tracker/ketro_search288_fp16\""),
      number("model/context_amount", &C::context_amount, 0.0, 2.0, "0.0", "2.0", "0.5"),
      number("model/min_scale_ratio_from_init", &C::min_scale_ratio_from_init, 0.01, 100.0, "0.01",
             "100.0", "1.0"),
      number("model/max_scale_ratio_from_init", &C::max_scale_ratio_from_init, 0.01, 100.0, "0.01",
             "100.0", "2.5"),
      number("input/resize_scale", &C::resize_scale, 0.25, 1.0, "0.25", "1.0", "1.0"),
      boolean("preposition/enabled", &C::preposition_enabled, "false"),
      number("preposition/direct_init_center_tol_norm", &C::direct_init_center_tol_norm, 0.0, 0.5,
             "0.0", "0.5", "0.10"),
      number("preposition/alignment_tol_norm", &C::alignment_tol_norm, 0.001, 0.25, "0.001", "0.25",
             "0.001"),
      integer("preposition/alignment_hold_frames", &C::alignment_hold_frames, 1, 10, "1", "10",
              "1"),
      number("preposition/match_min_score", &C::match_min_score, 0.0, 1.0, "0.0", "1.0", "0.15"),
      integer("target/class_id", &C::target_class_id, -1, 65535, "-1", "65535", "-1"),
      integer("target/tracker_id", &C::target_tracker_id, -1, 65535, "-1", "65535", "0"),
      text("target/class_name", &C::target_class_name, "\"KetRo\""),
      number("quality/min_score", &C::score_timeout_threshold, 0.0, 1.0, "0.0", "1.0", "0.70"),
      integer("quality/max_low_score_frames", &C::score_timeout_frames, 0, 10000, "0", "10000",
              "50"),
      boolean("quality/hold_last_bbox_on_low_score", &C::hold_last_bbox_on_low_score, "false"),
      integer("overlays/score_timeout_frames", &C::score_timeout_frames, 0, 10000, "0", "10000",
              "5"),
      number("overlays/score_timeout_threshold", &C::score_timeout_threshold, 0.0, 1.0, "0.0",
             "1.0", "0.75"),
      integer("overlays/score_rearm_frames", &C::score_rearm_frames, 0, 1000, "0", "1000", "10"),
      number("tracking/lock_confidence_threshold", &C::lock_confidence_threshold, 0.0, 1.0, "0.0",
             "1.0", "0.82"),
      integer("tracking/lock_confidence_frames", &C::lock_confidence_frames, 0, 1000, "0", "1000",
              "8"),
      number("tracking/lost_confidence_threshold", &C::lost_confidence_threshold, 0.0, 1.0, "0.0",
             "1.0", "0.55"),
      integer("tracking/lost_confidence_frames", &C::lost_confidence_frames, 0, 1000, "0", "1000",
              "5"),
      number("tracking/reacquire_confidence_threshold", &C::reacquire_confidence_threshold, 0.0,
             1.0, "0.0", "1.0", "0.85"),
      integer("tracking/reacquire_confidence_frames", &C::reacquire_confidence_frames, 0, 1000, "0",
              "1000", "2"),
      number("tracking/locked_jump_ratio", &C::locked_jump_ratio, 0.0, 100.0, "0.0", "100.0",
             "0.08"),
      number("tracking/searching_jump_ratio", &C::searching_jump_ratio, 0.0, 100.0, "0.0", "100.0",
             "0.20"),
      number("tracking/reacquire_jump_ratio", &C::reacquire_jump_ratio, 0.0, 100.0, "0.0", "100.0",
             "6.0"),
      integer("tracking/occlusion_timeout_ms", &C::occlusion_timeout_ms, 0, 600000, "0", "600000",
              "5000"),
      boolean("misc/debug", &C::debug, "false"),
      integer("misc/debug_log_period", &C::debug_log_period, 1, 10000, "1", "10000", "10"),
      boolean("misc/trace_enabled", &C::trace_enabled, "false"),
  };
  return table;
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kInteger:
      return "integer";
    case Kind::kBoolean:
      return "boolean";
  }
  return "string";
}

std::string indent(int level) {
  return std::string(static_cast<size_t>(level) * 2, ' ');
}

// The members of one leaf, at `level`.
std::string leafText(const Key& key, int level) {
  std::string out = indent(level) + "\"type\": \"" + kindName(key.kind) + "\"";
  if (key.minText != nullptr) {
    out += ",\n" + indent(level) + "\"minimum\": " + key.minText;
    out += ",\n" + indent(level) + "\"maximum\": " + key.maxText;
  }
  out += ",\n" + indent(level) + "\"default\": " + key.defaultText;
  return out;
}

std::string buildSchema() {
  std::string out = "\n{\n";
  out += "  \"$schema\": \"http://json-schema.org/draft-07/schema#\",\n";
  out += "  \"title\": \"KetroAlgo configuration\",\n";
  out += "  \"type\": \"object\",\n";
  out += "  \"properties\": {\n";
  const std::vector<Key>& table = keys();
  std::string group;
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string path = table[i].path;
    const size_t slash = path.find('/');
    const std::string g = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (g != group) {
      if (!group.empty()) out += "\n      },\n      \"additionalProperties\": false\n    },\n";
      group = g;
      out += "    \"" + g + "\": {\n      \"type\": \"object\",\n      \"properties\": {\n";
    } else {
      out += ",\n";
    }
    out += "        \"" + name + "\": {\n" + leafText(table[i], 5) + "\n        }";
  }
  out += "\n      },\n      \"additionalProperties\": false\n    }\n";
  out += "  },\n  \"additionalProperties\": false\n}\n";
  return out;
}

std::string buildPropertySchema() {
  static const char* const kIntegers[] = {"init_generation",
                                          "init_worker_count",
                                          "preposition_alignment_hits",
                                          "low_score_streak",
                                          "score_rearm_streak",
                                          "score_timeout_frames",
                                          "score_rearm_frames",
                                          "occlusion_elapsed_ms",
                                          "occlusion_timeout_ms",
                                          "tracking_lock_confidence_frames",
                                          "tracking_lost_confidence_frames",
                                          "tracking_reacquire_confidence_frames",
                                          "source_width",
                                          "source_height",
                                          "tracker_input_width",
                                          "tracker_input_height"};
  static const char* const kStrings[] = {"last_init_stage", "init_phase", "runtime_status",
                                         "runtime_detail", "engine_dir"};
  static const char* const kBooleans[] = {
      "initialized", "tracking_armed",  "have_preposition_target",
      "alive",       "update_accepted", "score_timeout_latched"};
  // The keys of the live-property report, in its order.
  static const char* const kOrder[] = {"init_generation",
                                       "init_worker_count",
                                       "last_init_stage",
                                       "last_init_total_ms",
                                       "last_init_resize_ms",
                                       "last_init_tracker_ctor_ms",
                                       "last_init_tracker_initialize_ms",
                                       "init_phase",
                                       "initialized",
                                       "tracking_armed",
                                       "have_preposition_target",
                                       "alive",
                                       "target_pan_deg",
                                       "target_tilt_deg",
                                       "preposition_alignment_hits",
                                       "preposition_match_score",
                                       "score",
                                       "peak_ratio",
                                       "relative_shift",
                                       "scale_change",
                                       "update_accepted",
                                       "update_damping",
                                       "low_score_streak",
                                       "score_rearm_streak",
                                       "score_timeout_latched",
                                       "score_timeout_frames",
                                       "score_timeout_threshold",
                                       "score_rearm_frames",
                                       "occlusion_elapsed_ms",
                                       "occlusion_timeout_ms",
                                       "tracking_lock_confidence_threshold",
                                       "tracking_lock_confidence_frames",
                                       "tracking_lost_confidence_threshold",
                                       "tracking_lost_confidence_frames",
                                       "tracking_reacquire_confidence_threshold",
                                       "tracking_reacquire_confidence_frames",
                                       "tracking_locked_jump_ratio",
                                       "tracking_searching_jump_ratio",
                                       "tracking_reacquire_jump_ratio",
                                       "bbox",
                                       "raw_bbox",
                                       "runtime_status",
                                       "runtime_detail",
                                       "engine_dir",
                                       "resize_scale",
                                       "active_resize_scale",
                                       "source_width",
                                       "source_height",
                                       "tracker_input_width",
                                       "tracker_input_height",
                                       "stats"};
  auto in = [](const char* name, const auto& list) {
    for (const char* entry : list) {
      if (std::strcmp(entry, name) == 0) return true;
    }
    return false;
  };
  std::string out = "\n{\n  \"type\": \"object\",\n  \"properties\": {\n";
  bool first = true;
  for (const char* name : kOrder) {
    if (!first) out += ",\n";
    first = false;
    out += "    \"" + std::string(name) + "\": {\n";
    const std::string n = name;
    if (n == "bbox" || n == "raw_bbox") {
      out +=
          "      \"type\": \"array\",\n      \"items\": {\n        \"type\": \"number\"\n"
          "      },\n      \"minItems\": 4,\n      \"maxItems\": 4\n";
    } else if (n == "stats") {
      out += "      \"type\": \"object\",\n      \"properties\": {\n";
      const char* const stats[] = {"update_calls", "track_ok", "track_low_score",
                                   "track_exception"};
      for (size_t i = 0; i < 4; ++i) {
        out += std::string("        \"") + stats[i] +
               "\": {\n          \"type\": \"integer\"\n        }" + (i < 3 ? ",\n" : "\n");
      }
      out += "      },\n      \"additionalProperties\": false\n";
    } else {
      const char* type = in(name, kIntegers)   ? "integer"
                         : in(name, kStrings)  ? "string"
                         : in(name, kBooleans) ? "boolean"
                                               : "number";
      out += std::string("      \"type\": \"") + type + "\"\n";
    }
    out += "    }";
  }
  out += "\n  },\n  \"additionalProperties\": false\n}\n";
  return out;
}

}  // namespace

const std::string kSchema = buildSchema();
const std::string kPropertySchema = buildPropertySchema();

bool apply(const SwJsonDocument& doc, KetroConfig& cfg) {
  bool changed = false;
  for (const Key& key : keys()) {
    switch (key.kind) {
      case Kind::kString: {
        std::string value = cfg.*key.text;
        if (swcfg::assignString(doc, key.path, value) && value != cfg.*key.text) {
          cfg.*key.text = value;
          changed = true;
        }
        break;
      }
      case Kind::kNumber: {
        double value = cfg.*key.number;
        if (swcfg::assignDouble(doc, key.path, value, key.min, key.max)) {
          const float stored = static_cast<float>(value);
          if (stored != cfg.*key.number) changed = true;
          cfg.*key.number = stored;
        }
        break;
      }
      case Kind::kInteger: {
        int value = cfg.*key.integer;
        if (swcfg::assignInt(doc, key.path, value, static_cast<int>(key.min),
                             static_cast<int>(key.max)) &&
            value != cfg.*key.integer) {
          cfg.*key.integer = value;
          changed = true;
        }
        break;
      }
      case Kind::kBoolean: {
        bool value = cfg.*key.flag;
        if (swcfg::assignBool(doc, key.path, value) && value != cfg.*key.flag) {
          cfg.*key.flag = value;
          changed = true;
        }
        break;
      }
    }
  }
  return changed;
}

}  // namespace ketro_cfg
