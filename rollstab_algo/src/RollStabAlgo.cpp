// RollStabAlgo: levels the horizon. From the platform attitude and the gimbal angles stamped into
// each picture's metadata it computes how far the picture is rolled and writes, per frame, one
// "transformation.v1" whose rotation turns it back; the correction fades out as the line of
// sight approaches the vertical, where roll means nothing. Every unusable input gives the zero
// transform, so the warp always finds a payload for the frame.
#include <pluginlib/class_list_macros.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwString.h"
#include "algomanager/AlgoPluginMetadata.hpp"
#include "algomanager/AlgoPluginOutputs.hpp"
#include "algomanager/IAlgoPlugin.hpp"
#include "rollstab_algo/RollSolver.hpp"
#include "vision/VisionPicture.hpp"

namespace roll_stab {

// The correction of one frame: shifts as fractions of the picture, rotation in degrees.
struct StabilizationResult {
  double shiftX = 0.0;
  double shiftY = 0.0;
  double rotationDeg = 0.0;
};

}  // namespace roll_stab

// The instance carries smoothing state from frame to frame, so it should see one stream, in
// picture order. The limits come from setConfig(); init() clears the smoothing but leaves them
// alone.
class RollStabAlgo : public IAlgoPlugin {
 public:
  ~RollStabAlgo() override = default;

  std::vector<AlgoOutput> init(const AlgoPictureList&, const BBox&, bool* ok) override {
    if (ok != nullptr) *ok = true;
    // The smoothed angle itself can stay: while primed_ is false the next usable frame overwrites
    // it.
    primed_ = false;
    previousTimestampNs_ = 0.0;
    return {};
  }

  std::vector<AlgoOutputDeclaration> getOutputDeclarations() const override {
    return {AlgoOutputDeclaration{"transformation.v1", 10, 30, false}};
  }

  // Uses only the first picture, and reports ok even when the correction is zero. An empty list
  // becomes a null picture, so there is still one output. Shifts are always 0, as this plugin only
  // rotates.
  std::vector<AlgoOutput> update(const AlgoPictureList& pictures, bool* ok) override {
    if (ok != nullptr) *ok = true;
    const std::shared_ptr<vision::VisionPicture> picture =
        pictures.empty() ? nullptr : pictures.front();
    return {makeTransformOutput_(roll_stab::StabilizationResult{0.0, 0.0, correction_(picture)},
                                 picture)};
  }

  bool isAlive() override { return true; }
  std::string getName() const override { return "RollStabAlgo"; }
  std::string getUuid() override {
    // Built from the object's address on first request and then kept: distinct among instances
    // alive at the same time, but different from run to run.
    if (uuid_.empty()) uuid_ = "rollstab-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    return uuid_;
  }
  bool isDynamic() const override { return false; }
  void changePerformance(int) override {}
  // The host calls this before every frame: its setting wins over "use_debug".
  void enableDebug(bool enabled) override { debug_ = enabled; }

  std::string getConfigList() override {
    return R"(
{
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "RollStabAlgo configuration",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "roll_max_deg": {"type": "number", "default": 40.0},
    "pitch_max_deg": {"type": "number", "default": 20.0},
    "pitch_delta_correction": {"type": "number", "default": 20.0},
    "smooth_tau_ms": {"type": "number", "default": 80.0},
    "use_debug": {"type": "boolean", "default": false}
  }
}
)";
  }

  // Text that does not parse, or whose root is not an object, changes nothing. Keys that are
  // absent keep their present value, so a partial configuration is possible.
  void setConfig(std::string json) override {
    SwJsonDocument document;
    SwString error;
    if (!document.loadFromJson(SwString(json), error) || !document.root().isObject()) return;
    const SwJsonObject& root = document.root().toObject();
    // JSON tells 40 from 40.0, so both forms are accepted; a value of another type is ignored.
    auto number = [&root](const char* key, double& into) {
      const auto it = root.find(key);
      if (it == root.end()) return;
      if (it->second.isInteger()) {
        into = static_cast<double>(it->second.intValue());
      } else if (it->second.isDouble()) {
        into = it->second.doubleValue();
      }
    };
    number("roll_max_deg", rollLimitDeg_);
    number("pitch_max_deg", pitchStartDeg_);
    number("pitch_delta_correction", fadeWidthDeg_);
    number("smooth_tau_ms", tauMs_);
    const auto debug = root.find("use_debug");
    if (debug != root.end()) {
      const SwJsonValue& v = debug->second;
      // Numbers count as true unless zero; any other type switches debug output off.
      debug_ = v.isBool()      ? v.boolValue()
               : v.isInteger() ? v.intValue() != 0
               : v.isDouble()  ? v.doubleValue() != 0.0
                               : false;
    }
    // Runs after all keys are read, because the cut-off depends on the pitch start and the fade
    // width together.
    sanitize_();
  }

  std::string getPropertyList() override { return "{}"; }
  void setProperty(std::string, std::string) override {}
  std::string property(std::string) override { return std::string(); }

  // Test seam: the limits as they stand (roll limit, pitch start, fade width, cut-off, time
  // constant).
  void settings(double out[5]) const {
    out[0] = rollLimitDeg_;
    out[1] = pitchStartDeg_;
    out[2] = fadeWidthDeg_;
    out[3] = cutoffDeg_;
    out[4] = tauMs_;
  }

 private:
  // Brings the limits into a usable order: pitch start at most 50, cut-off at most 70 and not
  // below the start. Unusable values become 90, 50 and 10 for roll limit, start and fade. A start
  // of 45 with a fade of 40 would end at 85, so the cut-off is 70.
  void sanitize_() {
    rollLimitDeg_ = std::isfinite(rollLimitDeg_) && rollLimitDeg_ > 0.0 ? rollLimitDeg_ : 90.0;
    pitchStartDeg_ = std::isfinite(pitchStartDeg_) && pitchStartDeg_ > 0.0
                         ? std::min(pitchStartDeg_, 50.0)
                         : 50.0;
    const double fade = std::isfinite(fadeWidthDeg_) && fadeWidthDeg_ > 0.0 ? fadeWidthDeg_ : 10.0;
    cutoffDeg_ = std::max(std::min(pitchStartDeg_ + fade, 70.0), pitchStartDeg_);
    // The width is taken back from the cut-off, so the fade reaches 0 exactly there: 70 - 45 = 25
    // in place of 40.
    fadeWidthDeg_ = cutoffDeg_ - pitchStartDeg_;
    // Written as a negation so that NaN is caught along with negative values. Zero is valid and
    // turns smoothing off.
    if (!(tauMs_ >= 0.0)) tauMs_ = 0.0;
  }

  // The correcting rotation for `picture`, 0 whenever an input is missing or unusable.
  double correction_(const std::shared_ptr<vision::VisionPicture>& picture) {
    if (!picture) return 0.0;
    double dt = 0.0;
    const double t = static_cast<double>(picture->getTimestamp());
    if (t > 0.0) {
      // Nanoseconds to seconds. The first stamped frame has no predecessor and keeps dt at 0.
      if (previousTimestampNs_ > 0.0) dt = (t - previousTimestampNs_) / 1e9;
      // A repeated timestamp or one that runs backwards counts as no usable step; the smoothing
      // below then takes the measured angle directly.
      if (!(dt > 0.0)) dt = 0.0;
      previousTimestampNs_ = t;
    }
    // Going through reset_() makes the next usable frame start afresh instead of blending with an
    // angle from before the gap.
    if (!picture->hasBaseMetadata()) return reset_();
    const vision::VisionPicture::BaseMetadata meta = picture->baseMetadata();
    using Keys = vision::VisionPicture::BaseMetadata::Keys;

    roll_stab::CameraRollInput in;
    const char* source = "direct";
    // Roll and pitch are needed together, while a missing yaw counts as 0. If only one of the two
    // is present, the quaternion replaces all three angles, so the sources are not mixed.
    if (algo_meta::readFiniteDouble(meta, Keys::kRollDeg, in.platformRollDeg) &&
        algo_meta::readFiniteDouble(meta, Keys::kPitchDeg, in.platformPitchDeg)) {
      if (!algo_meta::readFiniteDouble(meta, Keys::kYawDeg, in.platformYawDeg))
        in.platformYawDeg = 0.0;
    } else {
      double x = 0.0, y = 0.0, z = 0.0, w = 0.0;
      if (!algo_meta::readFiniteDouble(meta, Keys::kQuatX, x) ||
          !algo_meta::readFiniteDouble(meta, Keys::kQuatY, y) ||
          !algo_meta::readFiniteDouble(meta, Keys::kQuatZ, z) ||
          !algo_meta::readFiniteDouble(meta, Keys::kQuatW, w) ||
          !roll_stab::quaternionToEulerDeg(x, y, z, w, in.platformRollDeg, in.platformPitchDeg,
                                           in.platformYawDeg)) {
        return reset_();
      }
      source = "quaternion";
    }
    // Pan and tilt get no default: without them the camera's direction relative to the platform is
    // unknown, and a correction from the platform alone could turn the picture wrongly.
    if (!algo_meta::readFiniteDouble(meta, Keys::kPanDeg, in.gimbalPanDeg) ||
        !algo_meta::readFiniteDouble(meta, Keys::kTiltDeg, in.gimbalTiltDeg)) {
      if (debug_)
        std::fprintf(stderr, "RollStab metadata missing pan/tilt; no physical correction\n");
      return reset_();
    }
    roll_stab::CameraRollSolution solution;
    if (!roll_stab::computeCameraRoll(in, solution)) return reset_();
    const double imageRoll = algo_meta::normalizeAngle180(solution.imageRollDeg);
    if (debug_) {
      std::fprintf(stderr,
                   "RollStab metadata %s platform roll=%+.3f pitch=%+.3f yaw=%+.3f pan=%+.3f "
                   "tilt=%+.3f image_roll=%+.3f los_elev=%+.3f\n",
                   source, in.platformRollDeg, in.platformPitchDeg, in.platformYawDeg,
                   in.gimbalPanDeg, in.gimbalTiltDeg, imageRoll, solution.losElevationDeg);
    }

    // Looking up and looking down are treated alike.
    const double elevation = std::fabs(solution.losElevationDeg);
    double fade = 1.0;
    if (elevation > pitchStartDeg_) {
      if (elevation >= cutoffDeg_) return reset_();
      // Linear from 1 at the pitch start to 0 at the cut-off: with a start of 20 and a width of
      // 20, an elevation of 25 gives 1 - 5/20 = 0.75. The width test avoids a division by zero.
      fade = fadeWidthDeg_ > 1e-9
                 ? std::clamp(1.0 - (elevation - pitchStartDeg_) / fadeWidthDeg_, 0.0, 1.0)
                 : 0.0;
    }

    double roll = imageRoll;
    if (tauMs_ > 0.0) {
      if (!primed_) {
        // The first frame takes the measured angle as it is, so the picture does not swing in from
        // 0.
        smoothedRollDeg_ = imageRoll;
        primed_ = true;
      } else if (dt > 0.0) {
        // The share of the new angle follows the elapsed time, so the smoothing acts alike at any
        // frame rate: 33.3 ms with a time constant of 80 ms gives about 0.34.
        const double alpha = 1.0 - std::exp(-dt / (tauMs_ / 1000.0));
        // The difference is normalised so that the angle goes the short way round: from 179 to
        // -179 is a step of +2, not -358. The sum is normalised again because it may pass 180.
        smoothedRollDeg_ = algo_meta::normalizeAngle180(
            smoothedRollDeg_ + alpha * algo_meta::normalizeAngle180(imageRoll - smoothedRollDeg_));
      } else {
        smoothedRollDeg_ = imageRoll;
      }
      roll = smoothedRollDeg_;
    }
    // Negative because the output turns the roll back: 10 degrees at a fade of 0.75 gives -7.5.
    // The fade is applied after smoothing, so the stored angle stays the unfaded one.
    const double c = std::clamp(-(roll * fade), -rollLimitDeg_, rollLimitDeg_);
    // A result too small to matter becomes a plain 0. The smoothing state is kept here, since a
    // level picture is a valid measurement.
    if (!std::isfinite(roll) || !std::isfinite(c) || std::fabs(c) < 1e-6) return 0.0;
    return c;
  }

  // Returns the zero correction so that an early exit can drop the smoothing state and leave in
  // one statement.
  double reset_() {
    primed_ = false;
    return 0.0;
  }

  // Shifts are already fractions of the picture; pixels only when the picture's size is known.
  AlgoOutput makeTransformOutput_(const roll_stab::StabilizationResult& r,
                                  const std::shared_ptr<vision::VisionPicture>& picture) const {
    double xPx = 0.0, yPx = 0.0;
    if (picture && picture->width() != 0 && picture->height() != 0) {
      xPx = picture->width() * r.shiftX;
      yPx = picture->height() * r.shiftY;
    }
    return algo_out::transformation(r.shiftX, r.shiftY, r.rotationDeg, xPx, yPx);
  }

  std::string uuid_;
  bool debug_ = false;
  double rollLimitDeg_ = 50.0;
  double pitchStartDeg_ = 30.0;
  double fadeWidthDeg_ = 20.0;
  // Derived in sanitize_() and not a configuration key.
  double cutoffDeg_ = 70.0;
  double tauMs_ = 80.0;
  // True while smoothedRollDeg_ holds an angle that the next frame may blend with.
  bool primed_ = false;
  double smoothedRollDeg_ = 0.0;
  // Time of the last frame that had a timestamp; 0 means none yet.
  double previousTimestampNs_ = 0.0;
};

// Registers the class with pluginlib under its base class, which lets it be created by name at run
// time.
PLUGINLIB_EXPORT_CLASS(RollStabAlgo, IAlgoPlugin)

extern "C" {

// The instance's limits into out[0..4] (roll limit, pitch start, fade width, cut-off, time
// constant); false for another class.
__attribute__((visibility("default"))) bool roll_stab_test_settings(IAlgoPlugin* plugin,
                                                                    double* out) {
  // The cast gives null for another class and for a null plugin, so one test covers both. `out`
  // must have room for five doubles.
  auto* algo = dynamic_cast<RollStabAlgo*>(plugin);
  if (algo == nullptr || out == nullptr) return false;
  algo->settings(out);
  return true;
}
}
