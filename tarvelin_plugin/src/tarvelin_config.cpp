// Configuration of the tracker plugin: schema text, document reader and runtime mapping.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "algomanager/AlgoPluginSupport.hpp"
#include "tarvelin_plugin/TarvelinConfig.hpp"

namespace tarvelin_cfg {

namespace {

// Turns a JSON document into the plugin's settings, and those settings into the configuration the
// tracker runtime takes. apply() walks the document path by path through the small read helpers,
// each of which writes a field of TarvelinConfig only when the value differs and then raises a
// shared changed flag. buildTrackerRuntimeConfig() later lays these settings over the runtime's
// own defaults. The schema text is only handed out by schema() and is not consulted while reading,
// so a range stands both here and in apply(), and the two must be changed together.
const char kSchema[] = R"SCHEMA(
{
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "Tarvelin Tracker",
  "type": "object",
  "properties": {
    "engine": {
      "type": "object",
      "properties": {
        "tracker_engine_path": { "type": "string", "default": "models/IA_engine/tracker/resnet18_192_opt5.engine" },
        "reference_trace_path": { "type": "string", "default": "" }
      },
      "additionalProperties": false
    },
    "processing": {
      "type": "object",
      "properties": {
        "frame_scale":        { "type": "number", "minimum": 0.4, "maximum": 1.0, "default": 1.0 },
        "search_area_factor": { "type": "number", "minimum": 2.0, "maximum": 20.0, "default": 7.0 },
        "search_scales":      { "type": "array", "items": { "type": "number" }, "default": [0.950392, 1.0, 1.05] }
      },
      "additionalProperties": false
    },
    "learning": {
      "type": "object",
      "properties": {
        "update_iterations":                   { "type": "integer", "minimum": 1, "maximum": 100, "default": 45 },
        "learning_rate":                       { "type": "number",  "minimum": 0.0, "maximum": 1.0, "default": 0.04 },
        "filter_regularization":               { "type": "number",  "minimum": 0.0, "maximum": 10.0, "default": 3.0 },
        "feature_projection_dim":              { "type": "integer", "minimum": 1, "maximum": 256, "default": 256 },
        "frames_between_learning":             { "type": "integer", "minimum": 1, "maximum": 200, "default": 4 },
        "max_sample_history":                  { "type": "integer", "minimum": 8, "maximum": 250, "default": 10 },
        "max_hard_negative_history":           { "type": "integer", "minimum": 8, "maximum": 250, "default": 128 },
        "startup_filter_iterations":           { "type": "integer", "minimum": 1, "maximum": 500, "default": 60 },
        "startup_box_refinement_iterations":   { "type": "integer", "minimum": 1, "maximum": 50,  "default": 20 }
      },
      "additionalProperties": false
    },
    "tracking": {
      "type": "object",
      "properties": {
        "target_not_found_score_threshold": { "type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.1 },
        "position_smoothing":               { "type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.88 },
        "micro_motion_deadband_px":         { "type": "number", "minimum": 0.0, "maximum": 10.0, "default": 0.75 },
        "micro_motion_deadband_ratio":      { "type": "number", "minimum": 0.0, "maximum": 0.1, "default": 0.004 },
        "min_update_confidence":            { "type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.75 },
        "min_update_scale_margin":          { "type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.02 },
        "motion_prior_sigma":               { "type": "number", "minimum": 0.0, "maximum": 5.0, "default": 0.0 }
      },
      "additionalProperties": false
    },
    "scale": {
      "type": "object",
      "properties": {
        "scale_smoothing":                      { "type": "number",  "minimum": 0.0, "maximum": 1.0, "default": 1.0 },
        "scale_change_deadband":               { "type": "number",  "minimum": 0.0, "maximum": 0.2, "default": 0.01 },
        "roi_scale_deadband_px":               { "type": "number",  "minimum": 0.0, "maximum": 50.0, "default": 1.5 },
        "roi_scale_deadband_ratio":            { "type": "number",  "minimum": 0.0, "maximum": 0.2, "default": 0.015 },
        "enable_scale_predictor":              { "type": "boolean", "default": true },
        "scale_predictor_process_noise_scale": { "type": "number",  "minimum": 0.0, "maximum": 1.0, "default": 0.0002 },
        "scale_predictor_process_noise_velocity": { "type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.00005 },
        "scale_predictor_measurement_noise_scale": { "type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.03 },
        "use_log_scale_peak_refinement":       { "type": "boolean", "default": true },
        "size_from_designated_look":           { "type": "boolean", "default": true },
        "size_look_min_correlation":           { "type": "number",  "minimum": 0.0, "maximum": 1.0, "default": 0.5 },
        "min_ratio_from_initial_size":         { "type": "number",  "minimum": 0.01, "maximum": 100.0, "default": 0.4 },
        "max_ratio_from_initial_size":         { "type": "number",  "minimum": 0.01, "maximum": 100.0, "default": 2.5 }
      },
      "additionalProperties": false
    },
    "reacquisition": {
      "type": "object",
      "properties": {
        "prefer_stable_reacquisition": { "type": "boolean", "default": true },
        "confirm_frames":              { "type": "integer", "minimum": 1, "maximum": 20, "default": 1 },
        "min_score":                   { "type": "number",  "minimum": 0.0, "maximum": 1.0, "default": 0.80 },
        "max_motion_factor":           { "type": "number",  "minimum": 0.5, "maximum": 10.0, "default": 4.0 },
        "max_frames":                  { "type": "integer", "minimum": 0, "maximum": 600, "default": 200 }
      },
      "additionalProperties": false
    },
    "jump_filter": {
      "type": "object",
      "properties": {
        "enabled":           { "type": "boolean", "default": true },
        "min_score":         { "type": "number",  "minimum": 0.0, "maximum": 1.0, "default": 0.7 },
        "max_motion_factor": { "type": "number",  "minimum": 0.0, "maximum": 5.0, "default": 0.25 },
        "max_scale_change":  { "type": "number",  "minimum": 0.0, "maximum": 1.0, "default": 0.06 }
      },
      "additionalProperties": false
    },
    "preposition": {
      "type": "object",
      "properties": {
        "enabled": { "type": "boolean", "default": false }
      },
      "additionalProperties": false
    },
    "target": {
      "type": "object",
      "properties": {
        "class_id":   { "type": "integer", "minimum": -1, "maximum": 65535, "default": -1 },
        "tracker_id": { "type": "integer", "minimum": -1, "maximum": 65535, "default": 0 },
        "class_name": { "type": "string",  "default": "BrisalTracking" }
      },
      "additionalProperties": false
    },
    "publication": {
      "type": "object",
      "properties": {
        "lost_after_low_score_frames": { "type": "integer", "minimum": 0, "maximum": 10000, "default": 10 },
        "lost_score_threshold":        { "type": "number",  "minimum": 0.0, "maximum": 1.0, "default": 0.7 },
        "publish_after_confirm_frames": { "type": "integer", "minimum": 0, "maximum": 1000, "default": 5 },
        "dead_status_confirm_frames":  { "type": "integer", "minimum": 0, "maximum": 1000, "default": 5 }
      },
      "additionalProperties": false
    },
    "runtime": {
      "type": "object",
      "properties": {
        "dead_timeout_s": { "type": "number", "minimum": 0.0, "maximum": 300.0, "default": 10.0 }
      },
      "additionalProperties": false
    },
    "debug": {
      "type": "object",
      "properties": {
        "enabled":            { "type": "boolean", "default": false },
        "log_every_n_frames": { "type": "integer", "minimum": 1, "maximum": 10000, "default": 5 }
      },
      "additionalProperties": false
    }
  },
  "additionalProperties": false
}
)SCHEMA";

// Works on a copy so that the field is touched only when the read succeeds and brings a different
// text. The flag is raised but never lowered, which lets one flag collect the outcome of a whole
// series of reads.
void readString(const SwJsonDocument& doc, const char* path, std::string& field, bool& changed) {
  std::string v = field;
  if (swcfg::assignString(doc, path, v) && v != field) {
    field = v;
    changed = true;
  }
}

// Same pattern as readString(): writing the value already held, for example true over true, does
// not count as a change.
void readBool(const SwJsonDocument& doc, const char* path, bool& field, bool& changed) {
  bool v = field;
  if (swcfg::assignBool(doc, path, v) && v != field) {
    field = v;
    changed = true;
  }
}

// The bounds lo and hi go to swcfg::assignInt together with the copy, and the field follows only
// if that call reports success. They must match the minimum and maximum the schema gives for the
// same path.
void readInt(const SwJsonDocument& doc, const char* path, int& field, int lo, int hi,
             bool& changed) {
  int v = field;
  if (swcfg::assignInt(doc, path, v, lo, hi) && v != field) {
    field = v;
    changed = true;
  }
}

// The bounds are doubles but the value lands in a float before it is compared. Both sides of the
// comparison therefore have float precision: a document that repeats 0.88 for a field holding
// 0.88f yields the same float and reports no change. Comparing the document's double with the
// field would report one every time.
void readFloat(const SwJsonDocument& doc, const char* path, float& field, double lo, double hi,
               bool& changed) {
  float v = field;
  if (swcfg::assignDouble(doc, path, v, lo, hi) && v != field) {
    field = v;
    changed = true;
  }
}

// A list of numbers (integers, doubles or numeric strings); anything else leaves the list. Every
// scale is one search patch through the backbone under the plugin's lock on every frame: the list
// must hold 1 to kMaxSearchScales finite factors in [kMinSearchScale, kMaxSearchScale] (a NaN
// made the runtime's sort undefined; 400 scales cost 2.8 s and 2.8 GB per frame).
void readScales(const SwJsonDocument& doc, std::vector<float>& field, bool& changed,
                std::string* refused) {
  SwJsonValue value;
  // A document without this entry leaves the present list alone and is no refusal, so a partial
  // document can change other settings only.
  if (!swcfg::getValue(doc, "processing/search_scales", value)) return;
  if (!value.isArray() || !value.arrayPtr()) return;
  // Writes the reason for the caller, who may pass null when not interested. The text is set only
  // on a refusal and is never cleared here, so a caller that tests it for emptiness has to start
  // with an empty string.
  auto refuse = [refused](const std::string& why) {
    if (refused) *refused = "processing/search_scales " + why;
  };
  // The length is checked before any entry is converted, so an overlong list costs no conversion
  // work and the reason names its real length. A list of exactly kMaxSearchScales entries passes.
  if (value.arrayPtr()->size() > static_cast<size_t>(kMaxSearchScales)) {
    refuse("holds " + std::to_string(value.arrayPtr()->size()) + " scales; at most " +
           std::to_string(kMaxSearchScales) + " are accepted");
    return;
  }
  // Entries are gathered in a local list and reach the field only after every check has passed. A
  // return halfway through, for a bad third entry say, thus leaves the old scales complete and in
  // use.
  std::vector<float> list;
  for (const SwJsonValue& e : *value.arrayPtr()) {
    switch (e.type()) {
      // Integers have a case of their own because a JSON number written without a fraction may
      // arrive as that type: [1, 1.05] is a valid list and gives 1.0f and 1.05f.
      case SwJsonValue::Integer:
        list.push_back(static_cast<float>(e.intValue()));
        break;
      case SwJsonValue::Double:
        list.push_back(static_cast<float>(e.doubleValue()));
        break;
      case SwJsonValue::String: {
        const std::string text = e.stringValue();
        char* end = nullptr;
        // strtof sets errno on a range error but does not reset it on success, so a value left by
        // an earlier call would make a good number look out of range.
        errno = 0;
        const float f = std::strtof(text.c_str(), &end);
        // An end pointer still at the start means no number was found, as with an empty string or
        // "abc". ERANGE marks a number a float can't represent, such as "1e99". Either one drops
        // the whole list without giving a reason.
        if (end == text.c_str() || errno == ERANGE) return;
        list.push_back(f);
        break;
      }
      // An entry of another type, such as null, a boolean or a nested list, drops the whole list:
      // [1.0, null] does not become [1.0]. Skipping only the bad entry would run the tracker on a
      // set of scales nobody asked for.
      default:
        return;
    }
  }
  // An empty list changes nothing. This is also what keeps the loop below from accepting a list
  // without a single factor.
  if (list.empty()) return;
  for (const float f : list) {
    // Every comparison with NaN is false, so the two range tests alone would let NaN through;
    // isfinite() catches it. "nan" and "inf" can get this far because strtof accepts both as text.
    // The bounds themselves are accepted values.
    if (!std::isfinite(f) || f < kMinSearchScale || f > kMaxSearchScale) {
      char text[96];
      // The floats are cast for the variadic call, where %g expects a double. snprintf stops at
      // the size of the buffer and always terminates it, so a long number can at worst shorten the
      // reason.
      std::snprintf(text, sizeof text, "holds %g; scales lie in [%g, %g]", static_cast<double>(f),
                    static_cast<double>(kMinSearchScale), static_cast<double>(kMaxSearchScale));
      refuse(text);
      return;
    }
  }
  // Order and length count in this comparison: [1.0, 1.05] after [1.05, 1.0] is a change although
  // the factors are the same. The list holds no NaN at this point, which would make it differ from
  // itself on every read.
  if (list != field) {
    field = std::move(list);
    changed = true;
  }
}

}  // namespace

// The returned text has static storage, so the pointer stays valid while the plugin is loaded and
// the caller must not free it.
const char* schema() {
  return kSchema;
}

// Updates c in place and returns true if at least one field got a new value. The reads are
// independent of each other: one that fails leaves its own field as it was and the rest go on, so
// a document may be applied in part. False therefore means that nothing changed, not that the
// document was bad. Only the search scales report a reason through refused, and that reason can
// come with either return value.
bool apply(const SwJsonDocument& doc, TarvelinConfig& c, std::string* refused) {
  bool ch = false;
  readString(doc, "engine/tracker_engine_path", c.tracker_engine_path, ch);
  readString(doc, "engine/reference_trace_path", c.reference_trace_path, ch);
  // The numbers in these calls repeat the minimum and maximum of the schema entry with the same
  // path. A wider range in only one of the two places would offer values that the other does not
  // foresee.
  readFloat(doc, "processing/frame_scale", c.frame_scale, 0.4, 1.0, ch);
  readFloat(doc, "processing/search_area_factor", c.search_area_factor, 2.0, 20.0, ch);
  // The scales take no bounds here because the schema gives none either: readScales() holds the
  // limits on their number and size and can say why it refused a list.
  readScales(doc, c.search_scales, ch, refused);
  readInt(doc, "learning/update_iterations", c.update_iterations, 1, 100, ch);
  readFloat(doc, "learning/learning_rate", c.learning_rate, 0.0, 1.0, ch);
  readFloat(doc, "learning/filter_regularization", c.filter_regularization, 0.0, 10.0, ch);
  readInt(doc, "learning/feature_projection_dim", c.feature_projection_dim, 1, 256, ch);
  readInt(doc, "learning/frames_between_learning", c.frames_between_learning, 1, 200, ch);
  readInt(doc, "learning/max_sample_history", c.max_sample_history, 8, 250, ch);
  readInt(doc, "learning/max_hard_negative_history", c.max_hard_negative_history, 8, 250, ch);
  readInt(doc, "learning/startup_filter_iterations", c.startup_filter_iterations, 1, 500, ch);
  readInt(doc, "learning/startup_box_refinement_iterations", c.startup_box_refinement_iterations, 1,
          50, ch);
  readFloat(doc, "tracking/target_not_found_score_threshold", c.target_not_found_score_threshold,
            0.0, 1.0, ch);
  readFloat(doc, "tracking/position_smoothing", c.position_smoothing, 0.0, 1.0, ch);
  readFloat(doc, "tracking/micro_motion_deadband_px", c.micro_motion_deadband_px, 0.0, 10.0, ch);
  readFloat(doc, "tracking/micro_motion_deadband_ratio", c.micro_motion_deadband_ratio, 0.0, 0.1,
            ch);
  readFloat(doc, "tracking/min_update_confidence", c.min_update_confidence, 0.0, 1.0, ch);
  readFloat(doc, "tracking/min_update_scale_margin", c.min_update_scale_margin, 0.0, 1.0, ch);
  readFloat(doc, "tracking/motion_prior_sigma", c.motion_prior_sigma, 0.0, 5.0, ch);
  readFloat(doc, "scale/scale_smoothing", c.scale_smoothing, 0.0, 1.0, ch);
  readFloat(doc, "scale/scale_change_deadband", c.scale_change_deadband, 0.0, 0.2, ch);
  readFloat(doc, "scale/roi_scale_deadband_px", c.roi_scale_deadband_px, 0.0, 50.0, ch);
  readFloat(doc, "scale/roi_scale_deadband_ratio", c.roi_scale_deadband_ratio, 0.0, 0.2, ch);
  readBool(doc, "scale/enable_scale_predictor", c.enable_scale_predictor, ch);
  readFloat(doc, "scale/scale_predictor_process_noise_scale", c.scale_predictor_process_noise_scale,
            0.0, 1.0, ch);
  readFloat(doc, "scale/scale_predictor_process_noise_velocity",
            c.scale_predictor_process_noise_velocity, 0.0, 1.0, ch);
  readFloat(doc, "scale/scale_predictor_measurement_noise_scale",
            c.scale_predictor_measurement_noise_scale, 0.0, 1.0, ch);
  readBool(doc, "scale/use_log_scale_peak_refinement", c.use_log_scale_peak_refinement, ch);
  readBool(doc, "scale/size_from_designated_look", c.size_from_designated_look, ch);
  readFloat(doc, "scale/size_look_min_correlation", c.size_look_min_correlation, 0.0, 1.0, ch);
  readFloat(doc, "scale/min_ratio_from_initial_size", c.min_ratio_from_initial_size, 0.01, 100.0,
            ch);
  readFloat(doc, "scale/max_ratio_from_initial_size", c.max_ratio_from_initial_size, 0.01, 100.0,
            ch);
  readBool(doc, "reacquisition/prefer_stable_reacquisition", c.prefer_stable_reacquisition, ch);
  // Keys such as min_score, max_motion_factor and enabled occur in several groups of the document,
  // so the flat struct puts the group's name in front. Mixing up reacquisition_min_score and
  // jump_filter_min_score would compile without complaint, as both are floats with the range 0 to
  // 1.
  readInt(doc, "reacquisition/confirm_frames", c.reacquisition_confirm_frames, 1, 20, ch);
  readFloat(doc, "reacquisition/min_score", c.reacquisition_min_score, 0.0, 1.0, ch);
  readFloat(doc, "reacquisition/max_motion_factor", c.reacquisition_max_motion_factor, 0.5, 10.0,
            ch);
  readInt(doc, "reacquisition/max_frames", c.reacquisition_max_frames, 0, 600, ch);
  readBool(doc, "jump_filter/enabled", c.jump_filter_enabled, ch);
  readFloat(doc, "jump_filter/min_score", c.jump_filter_min_score, 0.0, 1.0, ch);
  readFloat(doc, "jump_filter/max_motion_factor", c.jump_filter_max_motion_factor, 0.0, 5.0, ch);
  readFloat(doc, "jump_filter/max_scale_change", c.jump_filter_max_scale_change, 0.0, 1.0, ch);
  readBool(doc, "preposition/enabled", c.preposition_enabled, ch);
  // The lower bound is -1, not 0, for both identifiers, so code that stores them in an unsigned
  // type has to deal with -1 first.
  readInt(doc, "target/class_id", c.class_id, -1, 65535, ch);
  readInt(doc, "target/tracker_id", c.tracker_id, -1, 65535, ch);
  readString(doc, "target/class_name", c.class_name, ch);
  readInt(doc, "publication/lost_after_low_score_frames", c.lost_after_low_score_frames, 0, 10000,
          ch);
  readFloat(doc, "publication/lost_score_threshold", c.lost_score_threshold, 0.0, 1.0, ch);
  readInt(doc, "publication/publish_after_confirm_frames", c.publish_after_confirm_frames, 0, 1000,
          ch);
  readInt(doc, "publication/dead_status_confirm_frames", c.dead_status_confirm_frames, 0, 1000, ch);
  readFloat(doc, "runtime/dead_timeout_s", c.dead_timeout_s, 0.0, 300.0, ch);
  readBool(doc, "debug/enabled", c.debug_enabled, ch);
  readInt(doc, "debug/log_every_n_frames", c.log_every_n_frames, 1, 10000, ch);
  return ch;
}

}  // namespace tarvelin_cfg

namespace tarvelin_algo_internal {

// Starts from the runtime's own parameters and overwrites what the plugin controls, so a runtime
// setting not named here keeps its default. Settings the tracker itself does not use stay behind
// in TarvelinConfig: frame_scale, preposition, target, publication, dead_timeout_s and debug are
// not copied. A new tracker setting needs a schema entry, a read in apply() and a line here;
// without the last it would be accepted and have no effect.
RuntimeConfig buildTrackerRuntimeConfig(const TarvelinConfig& c) {
  RuntimeConfig r = brisal_tracker::tracking_runtime::parameter::atom::parameters();
  // An empty path means "use the runtime's default engine", so it must not overwrite that default
  // with an empty string.
  if (!c.tracker_engine_path.empty()) r.trt_engine_path = c.tracker_engine_path;
  r.runtime_backend = "cuda";
  // The projection starts from the principal directions of the target's own features, not from a
  // random draw: the start-up optimisation does not wash a random start out, so the track (a faint
  // target's confidence above the publication threshold or under it) depended on the draw.
  r.projection_init_method = "pca";
  // Copied even when empty, unlike the engine path above, so clearing the setting also clears
  // whatever the defaults hold.
  r.reference_trace_path = c.reference_trace_path;
  // Fixed in code and absent from the schema, so no document can change it. The area that is
  // searched is tuned through search_area_factor instead.
  r.search_size = 192;
  r.search_area_factor = c.search_area_factor;
  // An empty list would leave the runtime without a scale to search, so its default list stays.
  // apply() never stores an empty list, but a TarvelinConfig filled in another way might hold one.
  if (!c.search_scales.empty()) r.search_scales = c.search_scales;
  r.target_not_found_score_threshold = c.target_not_found_score_threshold;
  r.frames_between_learning = c.frames_between_learning;
  r.max_sample_history = c.max_sample_history;
  r.max_hard_negative_history = c.max_hard_negative_history;
  r.update_iterations = c.update_iterations;
  r.learning_rate = c.learning_rate;
  r.filter_regularization = c.filter_regularization;
  // The next three fields have other names in the runtime than in the settings:
  // feature_projection_dim becomes compressed_dim, startup_filter_iterations becomes
  // init_cg_iterations and startup_box_refinement_iterations becomes init_gn_iterations. The
  // start-up logs print the last two as init_cg and init_gn.
  r.compressed_dim = c.feature_projection_dim;
  r.init_cg_iterations = c.startup_filter_iterations;
  r.init_gn_iterations = c.startup_box_refinement_iterations;
  r.min_ratio_from_initial_size = c.min_ratio_from_initial_size;
  r.max_ratio_from_initial_size = c.max_ratio_from_initial_size;
  r.position_smoothing = c.position_smoothing;
  r.micro_motion_deadband_px = c.micro_motion_deadband_px;
  r.micro_motion_deadband_ratio = c.micro_motion_deadband_ratio;
  r.scale_smoothing = c.scale_smoothing;
  r.scale_change_deadband = c.scale_change_deadband;
  r.roi_scale_deadband_px = c.roi_scale_deadband_px;
  r.roi_scale_deadband_ratio = c.roi_scale_deadband_ratio;
  r.enable_scale_predictor = c.enable_scale_predictor;
  r.scale_predictor_process_noise_scale = c.scale_predictor_process_noise_scale;
  r.scale_predictor_process_noise_velocity = c.scale_predictor_process_noise_velocity;
  r.scale_predictor_measurement_noise_scale = c.scale_predictor_measurement_noise_scale;
  r.size_from_designated_look = c.size_from_designated_look;
  r.size_look_min_correlation = c.size_look_min_correlation;
  r.prefer_stable_reacquisition = c.prefer_stable_reacquisition;
  r.reacquisition_confirm_frames = c.reacquisition_confirm_frames;
  r.reacquisition_min_score = c.reacquisition_min_score;
  r.reacquisition_max_motion_factor = c.reacquisition_max_motion_factor;
  r.reacquisition_max_frames = c.reacquisition_max_frames;
  r.use_log_scale_peak_refinement = c.use_log_scale_peak_refinement;
  r.min_update_confidence = c.min_update_confidence;
  r.min_update_scale_margin = c.min_update_scale_margin;
  r.motion_prior_sigma = c.motion_prior_sigma;
  r.jump_filter_enabled = c.jump_filter_enabled;
  r.jump_filter_min_score = c.jump_filter_min_score;
  r.jump_filter_max_motion_factor = c.jump_filter_max_motion_factor;
  r.jump_filter_max_scale_change = c.jump_filter_max_scale_change;
  return r;
}

// Decides whether a configured engine path names an existing regular file below the models
// directory of the current working directory. The text is checked first, then the file system,
// where symbolic links are resolved before the comparison. The answer depends on the working
// directory and on the files present at the time of the call. Neither apply() nor
// buildTrackerRuntimeConfig() asks this question, so it is up to their caller.
bool engineOperatorPathAllowed(const std::string& path) {
  namespace fs = std::filesystem;
  // An empty path is no path at all: buildTrackerRuntimeConfig() then keeps the runtime's default
  // engine.
  if (path.empty()) return true;
  const fs::path p(path);
  // Appending an absolute path with operator/ replaces the left side, so the join with the working
  // directory below only means something for a relative path.
  if (p.is_absolute()) return false;
  for (const fs::path& part : p) {
    // Any parent step is refused, even one that would stay inside: "models/a/../b.engine" fails
    // although it names a file below models. Only whole components count, so a file called "a..b"
    // passes.
    if (part == "..") return false;
  }
  std::error_code ec;
  // canonical() needs an existing path and reports an error otherwise, so without a models
  // directory every non-empty path is refused. Resolving this side as well keeps the comparison
  // valid when models is itself a symbolic link.
  const fs::path models = fs::canonical(fs::current_path(ec) / "models", ec);
  if (ec) return false;
  // Because links are followed, a link inside models that leads to a file elsewhere is judged by
  // where the file really is, and fails the prefix check.
  const fs::path target = fs::canonical(fs::current_path(ec) / p, ec);
  // Directories and other special files are refused here, and so is a path that does not exist,
  // through ec.
  if (ec || !fs::is_regular_file(target, ec)) return false;
  // Component-wise prefix: "models2/x" must not pass as inside "models".
  auto m = models.begin();
  auto t = target.begin();
  // Walks both paths in step. With models at /srv/app/models, the target
  // /srv/app/models/t/a.engine matches up to "models" and leaves "t" over, while
  // /srv/app/data/a.engine differs at "data". The end test comes first because a target shorter
  // than the prefix must not be dereferenced.
  for (; m != models.end(); ++m, ++t) {
    if (t == target.end() || *m != *t) return false;
  }
  // Something must remain after the prefix: the target has to lie below models and can't be models
  // itself.
  return t != target.end();
}

}  // namespace tarvelin_algo_internal
