/*
 * Reads the stabiliser's settings from JSON, picks the processing resolution and keeps the running
 * correction. ConfigReader and readSettings overwrite a setting only when its key is present and
 * convertible, so the defaults held in StabSettings survive a partial configuration.
 * AdaptiveResizeController turns the quality of each frame into streaks that raise the scale
 * quickly and lower it in steps. CorrectionState accumulates one rigid step per compose call;
 * guard clears it when it is no longer finite, recenter draws it back towards zero, and output
 * converts whatever state these have left into a shift and an angle.
 */
#include "simplestabalgo/StabParts.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <random>

#include "SwJsonValue.h"

namespace simple_stab {

namespace {

constexpr double kPi = 3.141592653589793;

// The pointer refers into the object and holds only while that object is unchanged.
const SwJsonValue* member(const SwJsonObject& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

std::string lower(std::string t) {
  // std::tolower is undefined for negative values, which a plain char can hold; hence the unsigned
  // cast.
  for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return t;
}

// A number from an integer, double, bool or numeric text.
bool numberOf(const SwJsonValue& v, double& out) {
  switch (v.type()) {
    case SwJsonValue::Integer:
      out = static_cast<double>(v.intValue());
      return true;
    case SwJsonValue::Double:
      out = v.doubleValue();
      return true;
    case SwJsonValue::Bool:
      out = v.boolValue() ? 1.0 : 0.0;
      return true;
    case SwJsonValue::String: {
      const char* text = v.stringValue().c_str();
      char* end = nullptr;
      errno = 0;
      const double d = std::strtod(text, &end);
      // Fails only when no number starts the text or it is out of range. Trailing characters are
      // ignored, so "12px" reads as 12.
      if (end == text || errno == ERANGE) return false;
      out = d;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Null for a missing key and also for a value that is not an object, so readSettings skips such a
// section and its defaults remain.
std::shared_ptr<SwJsonObject> ConfigReader::child(const SwJsonObject& object, const char* key) {
  const SwJsonValue* v = member(object, key);
  if (v == nullptr || !v->isObject()) return nullptr;
  return v->objectPtr();
}

void ConfigReader::assignBool(const SwJsonObject& object, const char* key, bool& out) {
  const SwJsonValue* v = member(object, key);
  if (v == nullptr) return;
  switch (v->type()) {
    case SwJsonValue::Bool:
      out = v->boolValue();
      return;
    case SwJsonValue::Integer:
      out = v->intValue() != 0;
      return;
    case SwJsonValue::Double:
      out = v->doubleValue() != 0.0;
      return;  // NaN reads as true
    case SwJsonValue::String: {
      const std::string t = lower(v->stringValue());
      // Any other text leaves the setting as it was.
      if (t == "true" || t == "1" || t == "yes" || t == "on") out = true;
      if (t == "false" || t == "0" || t == "no" || t == "off") out = false;
      return;
    }
    default:
      return;
  }
}

void ConfigReader::assignInt(const SwJsonObject& object, const char* key, int& out, int lo,
                             int hi) {
  const SwJsonValue* v = member(object, key);
  if (v == nullptr) return;
  int value = 0;
  switch (v->type()) {
    case SwJsonValue::Integer:
      value = static_cast<int>(static_cast<uint32_t>(v->intValue()));
      break;
    case SwJsonValue::Double: {
      const double d = v->doubleValue();
      if (std::isnan(d)) return;
      // Whole doubles take the same route as integers, so 20 and 20.0 give the same result. The
      // bound lies just below 2^63, about 9.22e18, which keeps the 64-bit cast defined. Fractions
      // are cut towards zero, and values beyond int stop at its limits.
      if (d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        value = static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(d)));
      } else {
        value = d >= INT_MAX ? INT_MAX : (d <= INT_MIN ? INT_MIN : static_cast<int>(d));
      }
      break;
    }
    case SwJsonValue::Bool:
      value = v->boolValue() ? 1 : 0;
      break;
    case SwJsonValue::String: {
      const char* text = v->stringValue().c_str();
      char* end = nullptr;
      errno = 0;
      const long long n = std::strtoll(text, &end, 10);
      // Text outside the range of int is ignored, not clamped. Parsing stops at the first
      // non-digit, so "12.7" gives 12.
      if (end == text || errno == ERANGE || n > INT_MAX || n < INT_MIN) return;
      value = static_cast<int>(n);
      break;
    }
    default:
      return;
  }
  // The lower limit is applied last and would win if the two ever crossed.
  value = std::min(value, hi);
  out = std::max(value, lo);
}

void ConfigReader::assignDouble(const SwJsonObject& object, const char* key, double& out, double lo,
                                double hi) {
  const SwJsonValue* v = member(object, key);
  double d = 0.0;
  if (v == nullptr || !numberOf(*v, d)) return;
  // NaN would slip through plain comparisons, so it is sent to the upper limit. With limits 40 and
  // 100, 25 becomes 40 and 250 becomes 100.
  d = (std::isnan(d) || d > hi) ? hi : d;
  out = d < lo ? lo : d;
}

void ConfigReader::assignSign(const SwJsonObject& object, const char* key, double& out) {
  const SwJsonValue* v = member(object, key);
  double d = 0.0;
  if (v == nullptr || !numberOf(*v, d)) return;
  // Only the sign counts: -0.2 gives -1, while 0 and NaN give 1.
  out = (d < 0.0) ? -1.0 : 1.0;
}

// 0 stands for translation only and 1 for rotation with translation. Any text other than
// "translation", in whatever case, selects 1, a misspelling included.
void ConfigReader::assignMode(const SwJsonObject& object, const char* key, int& out) {
  const SwJsonValue* v = member(object, key);
  if (v == nullptr) return;
  switch (v->type()) {
    case SwJsonValue::String:
      out = lower(v->stringValue()) == "translation" ? 0 : 1;
      return;
    case SwJsonValue::Integer:
      out = v->intValue() != 0 ? 1 : 0;
      return;
    case SwJsonValue::Double: {
      const double d = v->doubleValue();
      // Fractions and non-finite numbers leave the mode unchanged.
      if (std::isfinite(d) && d == std::trunc(d)) out = d != 0.0 ? 1 : 0;
      return;
    }
    default:
      return;
  }
}

// Works section by section. The limits are applied to each value on its own; relations between
// values, such as a minimum above its maximum, are not settled here.
void readSettings(const SwJsonObject& root, StabSettings& s) {
  using R = ConfigReader;
  if (auto pre = R::child(root, "preprocess")) {
    R::assignBool(*pre, "enable_segmentation", s.enableSegmentation);
    if (auto resize = R::child(*pre, "resize")) {
      R::assignDouble(*resize, "scale_percent", s.scalePercent, 40.0, 100.0);
    }
    if (auto adaptive = R::child(*pre, "adaptive_resize")) {
      R::assignBool(*adaptive, "enabled", s.adaptiveEnabled);
      // Shares its target with scale_percent above and is read later, so it wins when both are
      // given, even if adaptive resizing is disabled.
      R::assignDouble(*adaptive, "min_percent", s.scalePercent, 40.0, 100.0);
      R::assignDouble(*adaptive, "max_percent", s.maxPercent, 40.0, 100.0);
    }
  }
  if (auto motion = R::child(root, "motion")) R::assignMode(*motion, "mode", s.motionMode);
  if (auto algo = R::child(root, "algo")) {
    if (auto f = R::child(*algo, "features")) {
      R::assignInt(*f, "grid_step_px", s.gridStepPx, 4, 4096);
      R::assignInt(*f, "grid_max_points", s.gridMaxPoints, 32, 1000000);
    }
    if (auto lk = R::child(*algo, "lk")) {
      if (auto win = R::child(*lk, "win")) {
        R::assignInt(*win, "w", s.lkWinWidth, 3, 255);
        R::assignInt(*win, "h", s.lkWinHeight, 3, 255);
      }
      R::assignInt(*lk, "levels", s.lkLevels, 0, 10);
      R::assignInt(*lk, "max_iters", s.lkMaxIters, 1, 200);
    }
    if (auto f = R::child(*algo, "filters")) {
      R::assignDouble(*f, "fb_thresh_px", s.fbThreshPx, 0.0, 1000000.0);
      R::assignInt(*f, "fb_check_period", s.fbCheckPeriod, 0, 1000);
    }
    if (auto r = R::child(*algo, "ransac")) {
      R::assignDouble(*r, "reproj_error_px", s.reprojErrorPx, 0.0, 1000000.0);
      R::assignDouble(*r, "confidence", s.ransacConfidence, 0.5, 0.999999);
      R::assignInt(*r, "min_inliers", s.minInliers, 4, 1000000);
      R::assignInt(*r, "max_points", s.ransacMaxPoints, 32, 1000000);
    }
  }
  if (auto rc = R::child(root, "recenter")) {
    R::assignBool(*rc, "enabled", s.recenterEnabled);
    R::assignDouble(*rc, "start_px", s.recenterStartPx, 0.0, 1000000.0);
    R::assignDouble(*rc, "response_px", s.recenterResponsePx, 1.0, 1000000.0);
    R::assignDouble(*rc, "max_alpha", s.recenterMaxAlpha, 0.0, 0.95);
    R::assignDouble(*rc, "rot_alpha", s.recenterRotAlpha, 0.0, 0.25);
  }
  if (auto out = R::child(root, "output")) {
    R::assignSign(*out, "sign_tx", s.signTx);
    R::assignSign(*out, "sign_ty", s.signTy);
    R::assignSign(*out, "sign_rot", s.signRot);
  }
  if (auto dbg = R::child(root, "debug")) {
    R::assignBool(*dbg, "enable_debug", s.configDebug);
    R::assignInt(*dbg, "log_every", s.logEvery, 1, 1000000);
    if (auto freq = R::child(*dbg, "frequency")) {
      R::assignBool(*freq, "enabled", s.frequencyEnabled);
      R::assignDouble(*freq, "recompute_period_s", s.recomputePeriodS, 0.05, 10.0);
    }
  }
}

// This text is independent of readSettings: a new key, default or limit has to be entered in both
// places. Some upper limits exist only in the reader, such as 4096 for grid_step_px.
std::string configSchema() {
  return R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "SimpleStabAlgo",
  "type": "object",
  "properties": {
    "preprocess": {"type": "object", "properties": {
      "enable_segmentation": {"type": "boolean", "default": false},
      "resize": {"type": "object", "properties": {
        "scale_percent": {"type": "number", "default": 40.0, "minimum": 40, "maximum": 100}}},
      "adaptive_resize": {"type": "object", "properties": {
        "enabled": {"type": "boolean", "default": true},
        "min_percent": {"type": "number", "default": 40.0, "minimum": 40, "maximum": 100},
        "max_percent": {"type": "number", "default": 80.0, "minimum": 40, "maximum": 100}}}}},
    "motion": {"type": "object", "properties": {
      "mode": {"type": "string", "enum": ["translation", "rot_plus_trans"], "default": "rot_plus_trans"}}},
    "algo": {"type": "object", "properties": {
      "features": {"type": "object", "properties": {
        "grid_step_px": {"type": "integer", "default": 20, "minimum": 4},
        "grid_max_points": {"type": "integer", "default": 480, "minimum": 32}}},
      "lk": {"type": "object", "properties": {
        "win": {"type": "object", "properties": {
          "w": {"type": "integer", "default": 21, "minimum": 3},
          "h": {"type": "integer", "default": 21, "minimum": 3}}},
        "levels": {"type": "integer", "default": 2, "minimum": 0},
        "max_iters": {"type": "integer", "default": 15, "minimum": 1}}},
      "filters": {"type": "object", "properties": {
        "fb_thresh_px": {"type": "number", "default": 0.75, "minimum": 0},
        "fb_check_period": {"type": "integer", "default": 4, "minimum": 0}}},
      "ransac": {"type": "object", "properties": {
        "reproj_error_px": {"type": "number", "default": 3.0, "minimum": 0},
        "confidence": {"type": "number", "default": 0.995, "minimum": 0.5},
        "min_inliers": {"type": "integer", "default": 24, "minimum": 4},
        "max_points": {"type": "integer", "default": 800, "minimum": 32}}}}},
    "recenter": {"type": "object", "properties": {
      "enabled": {"type": "boolean", "default": true},
      "start_px": {"type": "number", "default": 10.0, "minimum": 0},
      "response_px": {"type": "number", "default": 35.0, "minimum": 1},
      "max_alpha": {"type": "number", "default": 0.55, "minimum": 0, "maximum": 0.95},
      "rot_alpha": {"type": "number", "default": 0.04, "minimum": 0, "maximum": 0.25}}},
    "output": {"type": "object", "properties": {
      "sign_tx": {"type": "number", "enum": [-1, 1], "default": -1},
      "sign_ty": {"type": "number", "enum": [-1, 1], "default": -1},
      "sign_rot": {"type": "number", "enum": [-1, 1], "default": 1}}},
    "debug": {"type": "object", "properties": {
      "enable_debug": {"type": "boolean", "default": false},
      "log_every": {"type": "integer", "default": 1, "minimum": 1},
      "frequency": {"type": "object", "properties": {
        "enabled": {"type": "boolean", "default": false},
        "recompute_period_s": {"type": "number", "default": 0.5, "minimum": 0.05, "maximum": 10}}}}}
  }
})";
}

// Without a source size it falls back to a fixed one, so callers always get a usable result.
// Percentages below 1 count as 1 and those above 100 as 100.
Size2i processingSize(int srcWidth, int srcHeight, double percent) {
  if (srcWidth <= 0 || srcHeight <= 0) return {340, 200};
  const double f = percent < 1.0 ? 0.01 : (percent > 100.0 ? 1.0 : percent * 0.01);
  auto side = [f](int src) {
    int v = static_cast<int>(std::lround(src * f));
    // Clearing the lowest bit makes the side even: 1366 at 50 percent gives 683, then 682. Very
    // small sources stop at 8. Each side is rounded by itself, so the aspect ratio can shift
    // slightly.
    v &= ~1;
    return std::max(v, 8);
  };
  return {side(srcWidth), side(srcHeight)};
}

// Compares every listed field exactly, without tolerance. A field added to the structure must be
// added here, or a change to it would go unnoticed.
bool operator==(const AdaptiveResizeConfig& a, const AdaptiveResizeConfig& b) {
  return a.enabled == b.enabled && a.minPercent == b.minPercent && a.maxPercent == b.maxPercent &&
         a.downStepPercent == b.downStepPercent && a.badFramesToUpscale == b.badFramesToUpscale &&
         a.goodFramesToDownscale == b.goodFramesToDownscale &&
         a.cooldownFrames == b.cooldownFrames && a.badLkPressure == b.badLkPressure &&
         a.badValidRatio == b.badValidRatio && a.badInlierRatio == b.badInlierRatio &&
         a.badOutputDeltaPx == b.badOutputDeltaPx && a.goodLkPressure == b.goodLkPressure &&
         a.goodValidRatio == b.goodValidRatio && a.goodInlierRatio == b.goodInlierRatio &&
         a.goodOutputDeltaPx == b.goodOutputDeltaPx;
}

namespace {
double atLeastZero(double v) {
  return v >= 0.0 ? v : 0.0;
}  // NaN -> 0
// NaN fails the comparison and becomes 0, as in atLeastZero.
double unit(double v) {
  return v >= 0.0 ? std::min(v, 1.0) : 0.0;
}
}  // namespace

// Brings the settings into a consistent state before storing them, so observe can use them
// unchecked. It also drops the current scale and streaks, so calling it restarts the adaptation.
void AdaptiveResizeController::configure(AdaptiveResizeConfig c) {
  c.minPercent = std::clamp(c.minPercent, 40.0, 100.0);
  c.maxPercent = std::clamp(c.maxPercent, 40.0, 100.0);
  if (c.maxPercent < c.minPercent) std::swap(c.minPercent, c.maxPercent);
  // The floor of 0.1 keeps the limits of the next clamp in order when minimum and maximum are
  // equal; std::clamp is undefined if they cross.
  const double span = std::max(c.maxPercent - c.minPercent, 0.1);
  c.downStepPercent = std::clamp(c.downStepPercent, 0.1, span);
  c.badFramesToUpscale = std::max(c.badFramesToUpscale, 1);
  c.goodFramesToDownscale = std::max(c.goodFramesToDownscale, 1);
  c.cooldownFrames = std::max(c.cooldownFrames, 0);
  c.badLkPressure = atLeastZero(c.badLkPressure);
  c.badOutputDeltaPx = atLeastZero(c.badOutputDeltaPx);
  c.goodLkPressure = atLeastZero(c.goodLkPressure);
  c.goodOutputDeltaPx = atLeastZero(c.goodOutputDeltaPx);
  c.badValidRatio = unit(c.badValidRatio);
  c.badInlierRatio = unit(c.badInlierRatio);
  c.goodValidRatio = unit(c.goodValidRatio);
  c.goodInlierRatio = unit(c.goodInlierRatio);
  config_ = c;
  // Must follow the assignment, as reset takes its starting scale from config_.
  reset();
}

// Starts at the smallest scale and raises it only when frames turn out badly. The source size is
// kept.
void AdaptiveResizeController::reset() {
  currentPercent_ = config_.minPercent;
  badStreak_ = goodStreak_ = cooldown_ = 0;
}

// Reports a change of the processing size, not of the source: two sources that round to the same
// size return false. The scale and streaks carry on unchanged.
bool AdaptiveResizeController::setSourceSize(int width, int height) {
  const Size2i before = currentSize();
  sourceWidth_ = std::max(width, 0);
  sourceHeight_ = std::max(height, 0);
  return currentSize() != before;
}

// Takes a snapshot of the current state, so observe calls it after updating the scale, streaks and
// cooldown.
AdaptiveResizeDecision AdaptiveResizeController::makeDecision_(const char* reason) const {
  AdaptiveResizeDecision d;
  const Size2i size = currentSize();
  d.width = size.width;
  d.height = size.height;
  d.scalePercent = currentPercent_;
  d.minPercent = config_.minPercent;
  d.maxPercent = config_.maxPercent;
  d.badStreak = badStreak_;
  d.goodStreak = goodStreak_;
  d.cooldown = cooldown_;
  d.reason = reason;
  return d;
}

AdaptiveResizeDecision AdaptiveResizeController::observe(const AdaptiveResizeFrameQuality& q) {
  const AdaptiveResizeConfig& c = config_;
  if (!c.enabled) return makeDecision_("disabled");
  // Frames right after a change are not judged at all. With cooldownFrames at 3, the next three
  // calls return "settling" and leave both streaks at zero.
  if (cooldown_ > 0) {
    --cooldown_;
    return makeDecision_("settling");
  }
  // Such a frame says nothing about the scale, so it breaks both streaks.
  if (!q.pointsOk) {
    badStreak_ = goodStreak_ = 0;
    return makeDecision_("neutral");
  }
  // One failing measure is enough for a bad frame, while a good one must meet all its limits. A
  // NaN measure makes no comparison true, so by itself it does not count as bad but does prevent
  // good.
  const bool bad = q.rejected || !q.modelOk || q.validRatio < c.badValidRatio ||
                   q.inlierRatio < c.badInlierRatio || q.lkPressure > c.badLkPressure ||
                   q.outputDeltaPx > c.badOutputDeltaPx;
  if (bad) {
    ++badStreak_;
    goodStreak_ = 0;
    // The small tolerance absorbs rounding left by repeated steps. At the maximum scale no change
    // is possible, and the streak simply keeps growing.
    if (badStreak_ >= c.badFramesToUpscale && currentPercent_ < c.maxPercent - 0.000001) {
      // Goes to the maximum in one move, whereas the way down takes single steps: with limits 40
      // and 80 and a step of 10, one upscale is undone by four downscales, each needing its own
      // good streak and cooldown.
      currentPercent_ = c.maxPercent;
      badStreak_ = 0;
      cooldown_ = c.cooldownFrames;
      AdaptiveResizeDecision d = makeDecision_("upscale_fast_reseed");
      d.changed = true;
      return d;
    }
    return makeDecision_("bad_hold");
  }
  const bool good = q.validRatio >= c.goodValidRatio && q.inlierRatio >= c.goodInlierRatio &&
                    q.lkPressure <= c.goodLkPressure && q.outputDeltaPx <= c.goodOutputDeltaPx;
  if (good) {
    ++goodStreak_;
    badStreak_ = 0;
    if (goodStreak_ >= c.goodFramesToDownscale && currentPercent_ > c.minPercent + 0.000001) {
      // The clamp shortens the last step so that it lands on the minimum.
      currentPercent_ = std::clamp(currentPercent_ - c.downStepPercent, c.minPercent, c.maxPercent);
      goodStreak_ = 0;
      cooldown_ = c.cooldownFrames;
      AdaptiveResizeDecision d = makeDecision_("downscale_stable_scene");
      d.changed = true;
      return d;
    }
    return makeDecision_("good_hold");
  }
  // Neither good nor bad: both streaks end, so they only ever measure consecutive judged frames.
  badStreak_ = goodStreak_ = 0;
  return makeDecision_("neutral");
}

void CorrectionState::compose(const RigidStep& step, bool translationOnly) {
  double c = 1.0, s = 0.0;
  if (!translationOnly) {
    // Going through the angle removes any deviation of the step from unit length; otherwise a
    // small scale error would build up frame after frame.
    const double a = std::atan2(step.sinA, step.cosA);
    c = std::cos(a);
    s = std::sin(a);
  }
  // Applies the step after the existing correction: the old translation is rotated by the step and
  // then shifted. From (10, 0), a quarter turn with tx = 1 and ty = 0 gives (1, 10). All four
  // results are computed before any is stored, since each needs the old values.
  const double C = c * c_ - s * s_;
  const double S = c * s_ + s * c_;
  const double X = c * x_ - s * y_ + step.tx;
  const double Y = c * y_ + s * x_ + step.ty;
  c_ = C;
  s_ = S;
  x_ = X;
  y_ = Y;
}

// Returns true when it had to reset. Without it a single NaN would stay for good, because compose
// carries it into every later state.
bool CorrectionState::guard() {
  const double r = std::atan2(s_, c_);
  const bool finite = std::isfinite(r) && std::isfinite(x_) && std::isfinite(y_) &&
                      std::isfinite(c_) && std::isfinite(s_);
  if (finite) return false;
  reset();
  return true;
}

void CorrectionState::recenter(const StabSettings& s, double* alphaOut, double* rotAlphaOut) {
  double alpha = 0.0, rotAlpha = 0.0;
  double r = std::atan2(s_, c_);
  if (s.recenterEnabled) {
    const double m = std::hypot(x_, y_);
    if (m > s.recenterStartPx && s.recenterResponsePx > 0.0 && s.recenterMaxAlpha > 0.0) {
      // The pull rises smoothly from zero at the start distance towards the maximum. With start
      // 10, response 35, maximum 0.55 and a distance of 45, u is 35 / 70 = 0.5 and alpha is 0.55 *
      // 0.5 * 0.707, about 0.19.
      const double u = (m - s.recenterStartPx) / (s.recenterResponsePx + (m - s.recenterStartPx));
      alpha = std::clamp(s.recenterMaxAlpha * u * std::sqrt(u), 0.0, 0.95);
    }
    // Within the start distance the correction still settles back to zero, slowly: a residual
    // left by a slew or a shake otherwise stayed for good, and the warp kept a band of the
    // picture black while the camera was still. Per-frame jitter is still taken out whole.
    if (m > 0.0 && s.recenterMaxAlpha > 0.0)
      alpha = std::max(alpha, std::min(kSettleAlpha, s.recenterMaxAlpha));
    // Above 0.05 degrees the angle shrinks by the configured share on each call: 0.01 rad at 0.04
    // becomes 0.0096.
    if (std::fabs(r) > 0.0008726646259971648 && s.recenterRotAlpha > 0.0) {
      rotAlpha = std::min(s.recenterRotAlpha, 0.25);
      r *= (1.0 - rotAlpha);
    } else if (r != 0.0 && s.recenterRotAlpha > 0.0) {
      // Below it the angle settles as the translation does: 0.05 degrees kept for good turned
      // the picture's corners 0.5 px into the black.
      rotAlpha = std::min(kSettleAlpha, s.recenterRotAlpha);
      r *= (1.0 - rotAlpha);
    }
    if (alpha > 0.0 || rotAlpha > 0.0) {
      // What is left below a hundredth of a pixel is none: the warp then leaves the picture as
      // it is.
      if (std::fabs(r) < kSettledRad) r = 0.0;
      // Rebuilding both from the angle also brings the pair back to unit length.
      c_ = std::cos(r);
      s_ = std::sin(r);
      x_ *= (1.0 - alpha);
      y_ *= (1.0 - alpha);
      // Both axes are cleared together, judged by their joint distance, so the direction does not
      // bend on the way to zero.
      if (std::hypot(x_, y_) < kSettledPx) x_ = y_ = 0.0;
    }
  }
  // Either pointer may be null. With recentring disabled both values are reported as 0.
  if (alphaOut) *alphaOut = alpha;
  if (rotAlphaOut) *rotAlphaOut = rotAlpha;
}

// The angle as accumulated, without the sign setting that output applies.
double CorrectionState::angleDeg() const {
  return std::atan2(s_, c_) * 180.0 / kPi;
}

// Only reads the state. The translation is turned back by the accumulated angle, which expresses
// the shift in the axes before the rotation: at 90 degrees, (0, 10) becomes (10, 0), and a signTx
// of -1 then gives a shiftX of 10.
StabilizationResult CorrectionState::output(const StabSettings& s) const {
  const double r = std::atan2(s_, c_);
  const double cr = std::cos(r), sr = std::sin(r);
  // R(-r) (X, Y)
  const double bx = cr * x_ + sr * y_;
  const double by = -sr * x_ + cr * y_;
  StabilizationResult out;
  out.shiftX = -(bx * s.signTx);
  out.shiftY = -(by * s.signTy);
  out.rotationDeg = r * 180.0 / kPi * s.signRot;
  return out;
}

}  // namespace simple_stab
