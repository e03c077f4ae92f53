// SimpleWarpPlugin: adds the frame's "transformation.v1" corrections (at most one per producer)
// and shifts and rotates the output picture in place.
//
// Convention (docs/vision.md): "translation_x/y" is the content's displacement since the
// reference, as fractions of the picture (positive right, down), so the picture moves by
// -tx * W, -ty * H; "rotation_deg" is the correcting rotation, positive counter-clockwise on
// screen about the picture centre, handed unchanged to transformPicture.
#include <pluginlib/class_list_macros.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "render/RenderBase.hpp"

namespace {
// The steady clock never runs backwards, which the rate limits below rely on: a wall clock set
// back would make the unsigned difference in warnBeyondBounds_ wrap to a huge value.
uint64_t steadyNowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Serves only the aggregation diagnostic. A number outside 0..4 is printed as "unknown" and is not
// treated as an error.
const char* stateName(int32_t state) {
  switch (state) {
    case 0:
      return "available";
    case 1:
      return "pending";
    case 2:
      return "skipped";
    case 3:
      return "failed";
    case 4:
      return "missing_provider";
    default:
      return "unknown";
  }
}

// An unchanged diagnostic is held back while now <= last + this value, so it can appear again
// 500000000 ns (half a second) after the previous one at the earliest. A changed diagnostic is not
// held back.
constexpr uint64_t kDiagRepeatNs = 499999999;

// A correction beyond these is no stabilisation but a fault of its producer: half the picture
// (normalised translation) and a quarter turn. Applied, it would move the picture out of view.
constexpr double kMaxTranslationNorm = 0.5;
constexpr double kMaxRotationDeg = 90.0;
constexpr uint64_t kBoundsWarningPeriodNs = 2000000000;

// The limits themselves are accepted: 0.5 passes, 0.51 does not. A NaN fails each comparison it
// takes part in and so counts as out of bounds.
bool withinBounds(double tx, double ty, double rz) {
  return std::fabs(tx) <= kMaxTranslationNorm && std::fabs(ty) <= kMaxTranslationNorm &&
         std::fabs(rz) <= kMaxRotationDeg;
}
}  // namespace

// render() runs the whole path: aggregateTransforms_ picks one correction per producer and sums
// them, the sum is checked against the bounds and turned into pixels, and only then is a writable
// picture requested and transformed. The const helpers update the mutable diagnostic memory
// without a lock, so render() calls on one instance must not overlap.
class SimpleWarpPlugin : public RenderBase {
 public:
  // Holds either one producer's correction or, as AggregateResult::combined, the sum of several.
  // The sum fills in the three numbers only; the identity fields and best_effort keep their
  // defaults there.
  struct TransformSample {
    double tx_norm = 0.0;
    double ty_norm = 0.0;
    double rot_deg = 0.0;
    std::string producer;
    std::string producer_uuid;
    std::string registry_key;
    bool best_effort = false;
  };

  // current_used and fallback_used split the summed samples by best_effort, so together they equal
  // the number of producers that contributed.
  struct AggregateResult {
    TransformSample combined;
    uint64_t current_used = 0;
    uint64_t fallback_used = 0;
  };

  ~SimpleWarpPlugin() override = default;

  const char* getName() const override { return "SimpleWarpPlugin"; }
  std::string getUuid() const override {
    // Made on the first call and then kept. The object's address makes it distinct among live
    // instances of one process, but it is not stable from one run to the next.
    if (uuid_.empty()) uuid_ = "warp-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    return uuid_;
  }
  std::vector<std::string> input_types() const override { return {"transformation.v1"}; }
  std::vector<RenderInputRequirement> input_requirements() const override {
    return {RenderInputRequirement{"transformation.v1", false}};
  }
  void enableDebug(bool enabled) override { debug_ = enabled; }
  bool init(const RenderInit&) override { return true; }
  std::string getConfigList() override {
    // The property listed here is the one setConfig looks up by name; the two have to change
    // together.
    static const char kSchema[] = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "SimpleWarpPlugin configuration",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "active_color_on_stab": {"type": "boolean", "default": false}
  }
})";
    return kSchema;
  }

  // Text that loadConfigObject refuses changes nothing, and an object without the key keeps the
  // current value and does not go back to the schema's default.
  void setConfig(std::string json) override {
    SwJsonObject root;
    if (!loadConfigObject(json, root)) return;
    const auto it = root.find("active_color_on_stab");
    if (it != root.end()) activeColorOnStab_ = jsonTruth(it->second);
  }

  void render(RenderContext& ctx) override {
    {
      // The lock covers this check alone and is released before the aggregation starts. Without a
      // source picture the frame ends here, so no aggregation diagnostic is written for it either.
      std::lock_guard<std::mutex> lock(ctx.output.mutex);
      if (!ctx.output.source) return;
    }
    const std::optional<AggregateResult> result = aggregateTransforms_(ctx, steadyNowNs());
    if (!result) return;
    // Each producer's correction is within bounds, their sum may not be.
    if (!withinBounds(result->combined.tx_norm, result->combined.ty_norm,
                      result->combined.rot_deg)) {
      // Two producers at tx 0.3 each pass on their own but add up to 0.6, above 0.5. The sum is
      // then dropped as a whole, neither clamped nor reduced to one of the two.
      warnBeyondBounds_("the combined transformation", result->combined, "picture left unwarped");
      return;
    }
    // Read-only access is enough for the size. The writable picture is requested only once a
    // correction is certain to be applied, so frames that leave earlier never ask for one.
    const std::shared_ptr<const vision::VisionPicture> picture = ctx.output.readablePicture();
    const double W = static_cast<double>(picture->width());
    const double H = static_cast<double>(picture->height());
    const TransformSample& t = result->combined;
    // Content that drifted right by tx 0.01 on a 1920 pixel wide picture gives dx = -19.2, which
    // moves it back left. The fraction of a pixel is kept.
    const double dx = -(t.tx_norm * W);
    const double dy = -(t.ty_norm * H);
    const double rotation = t.rot_deg;
    // Each sample is finite, but their sum (or its product with the size) may not be: a
    // non-finite warp would blank the picture, so nothing is applied.
    if (!std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(rotation)) return;
    if (debug_) emitApplyDiag_(ctx.frameId, W, H, t, dx, dy, rotation);
    releaseMappedTarget(ctx);
    const std::shared_ptr<vision::VisionPicture> writable = ctx.output.ensureWritablePicShared();
    if (!writable)
      throw std::runtime_error("LazyDetachedPicture failed to create writable picture");
    writable->transformPicture(dx, dy, rotation, activeColorOnStab_, nullptr);
  }

 private:
  // Fills the sample only after every check has passed, so a refused payload leaves it untouched.
  // A payload that does not name its unit is refused like one with another unit: pixel values read
  // as fractions would be wildly wrong.
  static bool parseTransformFromPayload_(const SwJsonObject& payload, TransformSample& sample) {
    if (payload.empty()) return false;
    const auto unit = payload.find("translation_unit");
    if (unit == payload.end() || unit->second.toString() != "normalized") return false;
    const double tx = jsonNumber(payload["translation_x"]);
    const double ty = jsonNumber(payload["translation_y"]);
    const double rz = jsonNumber(payload["rotation_deg"]);
    // One bad number rejects the whole correction. Let through to the sum, a NaN would spoil the
    // other producers' contributions as well.
    if (!std::isfinite(tx) || !std::isfinite(ty) || !std::isfinite(rz)) return false;
    sample.tx_norm = tx;
    sample.ty_norm = ty;
    sample.rot_deg = rz;
    return true;
  }

  // Returns the sum of the accepted corrections, or nothing when no producer supplied a usable
  // one. The diagnostic is emitted in both cases, so a frame left unwarped can be explained too.
  std::optional<AggregateResult> aggregateTransforms_(const RenderContext& ctx,
                                                      uint64_t now) const {
    const RenderProducerTypeView& view = producerTypeView(ctx, "transformation.v1");
    std::unordered_map<std::string, TransformSample> samples;
    for (const auto& [key, inputs] : view.inputsByProducer) {
      if (key.empty()) continue;
      // The inputs are tried in the order the view gives them and the first acceptable one wins. A
      // malformed or out-of-bounds input therefore does not cost the producer its correction if a
      // later one is good.
      for (const RenderInput* input : inputs) {
        if (input == nullptr) continue;
        TransformSample sample;
        if (!parseTransformFromPayload_(payloadObject(ctx, *input), sample)) continue;
        if (!withinBounds(sample.tx_norm, sample.ty_norm, sample.rot_deg)) {
          warnBeyondBounds_("the transformation of producer '" + key + "'", sample, "not applied");
          continue;
        }
        sample.producer = input->producer;
        sample.producer_uuid = input->uuid;
        sample.registry_key = input->registryKey;
        // An input taken from lookback counts as a fallback in the totals, yet it enters the sum
        // with the same weight as a current one.
        sample.best_effort = input->fromLookback;
        samples.emplace(key, std::move(sample));
        break;
      }
    }
    // Producers with a status count as expected even if they sent nothing usable, which is how a
    // partial result is recognised. Without any status, the samples found are the only measure.
    uint64_t expected = view.statusByProducer.size();
    if (expected == 0) expected = samples.size();
    AggregateResult result;
    for (const auto& entry : samples) {
      const TransformSample& s = entry.second;
      result.combined.tx_norm += s.tx_norm;
      result.combined.ty_norm += s.ty_norm;
      result.combined.rot_deg += s.rot_deg;
      if (s.best_effort) {
        ++result.fallback_used;
      } else {
        ++result.current_used;
      }
    }
    const char* decision;
    // The decision is only a label for the diagnostic; any accepted sample is summed whatever it
    // says. With three expected, 3 current give "full_current_aggregate", 2 current and 1 fallback
    // "partial_render_best_effort", 2 current alone "partial_current_only_aggregate", and 3
    // fallbacks "all_render_best_effort".
    if (samples.empty()) {
      decision = "all_missing_skip";
    } else if (expected != 0 && result.current_used < expected) {
      decision = result.current_used == 0    ? "all_render_best_effort"
                 : result.fallback_used != 0 ? "partial_render_best_effort"
                                             : "partial_current_only_aggregate";
    } else {
      decision = result.current_used == 0 ? "all_render_best_effort" : "full_current_aggregate";
    }
    std::optional<AggregateResult> out;
    // No samples and a zero sum are different results: corrections that cancel out are still
    // returned, and render() still transforms the picture.
    if (!samples.empty()) out = result;
    emitAggregationDiag_(ctx.frameId, now, decision, expected, samples.size(), view.producers,
                         samples, view.statusByProducer, out);
    return out;
  }

  void emitAggregationDiag_(uint64_t frameId, uint64_t now, const char* decision, uint64_t expected,
                            size_t count, const std::vector<std::string>& producers,
                            const std::unordered_map<std::string, TransformSample>& samples,
                            const std::unordered_map<std::string, RenderProducerStatus>& statuses,
                            const std::optional<AggregateResult>& result) const {
    if (!debug_) return;
    std::ostringstream sources;
    sources.precision(12);
    for (size_t i = 0; i < producers.size(); ++i) {
      const std::string& key = producers[i];
      if (i > 0) sources << " | ";
      sources << key;
      const auto status = statuses.find(key);
      if (status != statuses.end()) {
        sources << "{state=" << stateName(status->second.state)
                << ",lookback=" << status->second.lookbackDepth
                << ",best_effort_key=" << status->second.payloadKey << "}";
      } else {
        sources << "{state=?}";
      }
      const auto sample = samples.find(key);
      if (sample != samples.end()) {
        sources << "[tx=" << sample->second.tx_norm << ",ty=" << sample->second.ty_norm
                << ",rz=" << sample->second.rot_deg;
        if (sample->second.best_effort) sources << ",best_effort=1";
        sources << "]";
      } else {
        // Means no accepted sample, whether the producer sent nothing or each of its inputs was
        // refused.
        sources << "[missing]";
      }
    }
    std::ostringstream signature;
    // The frame number is left out on purpose of the comparison: it changes with each frame and
    // would make every line look new.
    signature << decision << "|e=" << expected << "|c=" << count << "|" << sources.str();
    if (signature.str() == lastAggDiag_ && now <= lastAggDiagNs_ + kDiagRepeatNs) return;
    lastAggDiag_ = signature.str();
    lastAggDiagNs_ = now;
    std::ostringstream line;
    line.precision(12);
    line << "[SimpleWarpPlugin] warp_diag: frame=" << frameId << " decision=" << decision
         << " expected=" << expected << " current=" << count;
    if (result) {
      line << " current_used=" << result->current_used << " fallback_used=" << result->fallback_used
           << " combined(tx_norm=" << result->combined.tx_norm
           << " ty_norm=" << result->combined.ty_norm << " rot_deg=" << result->combined.rot_deg
           << ")";
    }
    line << " sources=" << sources.str();
    std::cerr << line.str() << std::endl;
  }

  // One line at most every 2 s, whatever the debug switch: a producer sending absurd corrections
  // is a fault the operator must see, but not once per frame.
  void warnBeyondBounds_(const std::string& what, const TransformSample& t,
                         const char* outcome) const {
    const uint64_t now = steadyNowNs();
    // Zero stands for "not warned yet", so the first warning is printed at once. The period is
    // shared by all producers and the combined check: if two producers are out of bounds in one
    // frame, only the first one met is reported.
    if (lastBoundsWarningNs_ != 0 && now - lastBoundsWarningNs_ < kBoundsWarningPeriodNs) return;
    lastBoundsWarningNs_ = now;
    std::ostringstream line;
    line.precision(6);
    line << "[SimpleWarpPlugin] warning: " << what << " is beyond bounds (tx_norm=" << t.tx_norm
         << " ty_norm=" << t.ty_norm << " rot_deg=" << t.rot_deg << "; at most "
         << kMaxTranslationNorm << " of the picture and " << kMaxRotationDeg
         << " degrees): " << outcome;
    std::cerr << line.str() << std::endl;
  }

  void emitApplyDiag_(uint64_t frameId, double W, double H, const TransformSample& t, double dx,
                      double dy, double rotation) const {
    const uint64_t now = steadyNowNs();
    std::ostringstream signature;
    // Six significant digits also set what counts as a change: 0.1234561 and 0.1234562 both print
    // as 0.123456 and are taken as the same correction.
    signature.precision(6);
    signature << W << "x" << H << "|tx=" << t.tx_norm << "|ty=" << t.ty_norm << "|rz=" << rotation
              << "|dx=" << dx << "|dy=" << dy;
    if (signature.str() == lastApplyDiag_ && now <= lastApplyDiagNs_ + kDiagRepeatNs) return;
    lastApplyDiag_ = signature.str();
    lastApplyDiagNs_ = now;
    std::ostringstream line;
    line.precision(6);
    line << "[SimpleWarpPlugin] warp_apply: frame=" << frameId << " image=" << W << "x" << H
         << " input(tx_norm=" << t.tx_norm << " ty_norm=" << t.ty_norm << " rot_deg=" << t.rot_deg
         << ") apply(dx_px=" << dx << " dy_px=" << dy << " rot_deg=" << rotation
         << ") producer=" << t.producer << " uuid=" << t.producer_uuid
         << " best_effort=" << (t.best_effort ? 1 : 0);
    std::cerr << line.str() << std::endl;
  }

  bool activeColorOnStab_ = false;
  mutable std::string uuid_;
  bool debug_ = false;
  // Text and time of the last line printed, one pair per diagnostic, so that a repeated
  // aggregation line does not hold back an apply line. They are mutable because the emitting
  // methods are const.
  mutable std::string lastAggDiag_;
  mutable uint64_t lastAggDiagNs_ = 0;
  mutable std::string lastApplyDiag_;
  mutable uint64_t lastApplyDiagNs_ = 0;
  mutable uint64_t lastBoundsWarningNs_ = 0;
};

// Registers the class with pluginlib under this name and base, so a loader can create it at run
// time. It has to stay default-constructible, and a rename must be carried into the plugin
// description.
PLUGINLIB_EXPORT_CLASS(SimpleWarpPlugin, IRenderPlugin)
