#include "csrt_tracking_plugin/CsrtTrackQuality.hpp"

#include <algorithm>
#include <cstdint>

namespace csrt_tracking {

cv::Rect clipRect(const cv::Rect& r, int width, int height) {
  // In 64 bits: boxes come from outside (the designation) and x + width may not fit in an int.
  const int64_t x0 = std::max<int64_t>(r.x, 0);
  const int64_t y0 = std::max<int64_t>(r.y, 0);
  const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(r.x) + r.width, width);
  const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(r.y) + r.height, height);
  if (r.width <= 0 || r.height <= 0 || x1 <= x0 || y1 <= y0) return {};
  return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
          static_cast<int>(y1 - y0)};
}

cv::Rect computeProcWindow(const CsrtConfig& config, const cv::Rect& box, cv::Size frame,
                           const WindowInputs& inputs) {
  if (!config.roi.enable || !hasArea(box)) return {0, 0, frame.width, frame.height};
  const double speed = std::hypot(inputs.velocity.x, inputs.velocity.y);
  const double w = box.width;
  const double h = box.height;
  const double diag = std::sqrt(w * w + h * h);
  double lack = 1.0;  // missing confidence
  if (inputs.score >= 1.0) {
    lack = 0.0;
  } else if (inputs.score > 0.0) {
    lack = 1.0 - inputs.score;
  }
  const double c = config.roi.confGain * lack;
  const double grow = config.roi.speedGain * speed + 0.5 * diag * c;
  const int desiredW = roundHalfAway(w + 2.0 * (w * config.roi.marginFactor + grow));
  const int desiredH = roundHalfAway(h + 2.0 * (h * config.roi.marginFactor + grow));
  const cv::Size size =
      computeProcSizeWithHyst(config, desiredW, desiredH, frame, inputs.procWindow);
  const cv::Point2f centre = centreOf(box);
  const int x = roundHalfAway(centre.x - size.width * 0.5);
  const int y = roundHalfAway(centre.y - size.height * 0.5);
  return {std::clamp(x, 0, std::max(frame.width - size.width, 0)),
          std::clamp(y, 0, std::max(frame.height - size.height, 0)), size.width, size.height};
}

cv::Size computeProcSizeWithHyst(const CsrtConfig& config, int desiredWidth, int desiredHeight,
                                 cv::Size frame, const cv::Rect& procWindow) {
  const bool haveReference = hasArea(procWindow);
  const double h = config.roi.hysteresisRatio;
  auto hysteresis = [h](int desired, int reference) {
    const bool outside = desired > roundHalfAway(reference * (1.0 + h)) ||
                         desired < roundHalfAway(reference * (1.0 - h));
    return outside ? desired : reference;
  };
  int width = hysteresis(desiredWidth, haveReference ? procWindow.width : desiredWidth);
  int height = hysteresis(desiredHeight, haveReference ? procWindow.height : desiredHeight);
  auto limit = [&config](int v, int frameSide) {
    int upper = frameSide;
    if (config.roi.maxSize > 0) upper = std::min(upper, config.roi.maxSize);
    return std::max(std::min(v, upper), config.roi.minSize);
  };
  width = limit(width, frame.width);
  height = limit(height, frame.height);
  width = std::min(alignToMultiple(width, config.roi.roundTo), frame.width);
  height = std::min(alignToMultiple(height, config.roi.roundTo), frame.height);
  return {width, height};
}

int alignToMultiple(int v, int m) {
  if (m <= 1) return v;
  return v < m ? m : (v / m) * m;
}

cv::Rect guardWindowForCSRT(double padding, const cv::Rect& window, const cv::Rect& box,
                            cv::Size frame) {
  if (!hasArea(window) || frame.width <= 0 || frame.height <= 0) return {};
  cv::Rect win = clipRect(window, frame.width, frame.height);
  if (!hasArea(win)) return {};
  if (!hasArea(box)) return win;

  cv::Rect local = clipRect(box - win.tl(), win.width, win.height);
  if (!hasArea(local)) {
    const int bw = std::max(std::min(box.width, win.width), 1);
    const int bh = std::max(std::min(box.height, win.height), 1);
    local = {std::max(win.width / 2 - bw / 2, 0), std::max(win.height / 2 - bh / 2, 0), bw, bh};
  }
  const int mx = std::max(static_cast<int>(std::ceil(local.width * padding * 0.5)), 8);
  const int my = std::max(static_cast<int>(std::ceil(local.height * padding * 0.5)), 8);
  // The box keeps its place in the frame: after moving the window's left (top) edge out, the box
  // starts one margin in, which the right (bottom) test below must see.
  if (local.x < mx) {
    const int d = mx - local.x;
    win.x -= d;
    win.width += d;
    local.x = mx;
  }
  if (local.y < my) {
    const int d = my - local.y;
    win.y -= d;
    win.height += d;
    local.y = my;
  }
  if (local.x + local.width + mx > win.width) win.width = local.x + local.width + mx;
  if (local.y + local.height + my > win.height) win.height = local.y + local.height + my;

  win = clipRect(win, frame.width, frame.height);
  if (win.width < 32) {
    win.x = std::max(win.x - (32 - win.width) / 2, 0);
    win.width = std::min(frame.width - win.x, 32);
  }
  if (win.height < 32) {
    win.y = std::max(win.y - (32 - win.height) / 2, 0);
    win.height = std::min(frame.height - win.y, 32);
  }
  return win;
}

cv::Rect applyCropSizePolicyAndClamp(const CsrtConfig& config, const cv::Rect& window,
                                     const cv::Rect& previous, cv::Size frame) {
  cv::Rect win = window;
  if (hasArea(previous)) {
    const bool widthDue = std::abs(win.width - previous.width) >= config.roi.minDeltaX;
    const bool heightDue = std::abs(win.height - previous.height) >= config.roi.minDeltaY;
    if (config.roi.minDeltaBoth) {
      if (!(widthDue && heightDue)) {
        win.width = previous.width;
        win.height = previous.height;
      }
    } else {
      if (!widthDue) win.width = previous.width;
      if (!heightDue) win.height = previous.height;
    }
  }
  const int r = config.roi.roundTo;
  if (r > 1) {
    win.width = (win.width / r) * r;
    win.height = (win.height / r) * r;
  }
  auto limit = [&config](int v, int frameSide) {
    int upper = frameSide;
    if (config.roi.maxSize > 0) upper = std::min(upper, config.roi.maxSize);
    return std::max(std::min(v, upper), config.roi.minSize);
  };
  win.width = limit(win.width, frame.width);
  win.height = limit(win.height, frame.height);
  if (win.x + win.width > frame.width) win.x = std::max(frame.width - win.width, 0);
  if (win.y + win.height > frame.height) win.y = std::max(frame.height - win.height, 0);
  return win;
}

double computeStabilityScore(const CsrtConfig::Stability& stability, const cv::Rect& previous,
                             const cv::Rect& box, cv::Size frame) {
  if (!hasArea(previous) || !hasArea(box)) return 0.0;
  const cv::Point2f d = centreOf(box) - centreOf(previous);
  const double dist = std::hypot(d.x, d.y);
  const double travelled = dist / stability.maxMotion;
  const double motion = travelled < 1.0 ? 1.0 - travelled : 0.0;
  const double ratio = static_cast<double>(box.area()) / static_cast<double>(previous.area());
  const double scaleOk =
      ratio >= stability.minScaleRatio && ratio <= stability.maxScaleRatio ? 1.0 : 0.0;
  double visible = 0.0;
  if (frame.width > 0 && frame.height > 0) {
    const cv::Rect inside = clipRect(box, frame.width, frame.height);
    if (hasArea(inside)) {
      visible = static_cast<double>(inside.area()) / static_cast<double>(box.area());
    }
  }
  return std::max((scaleOk + motion + visible) / 3.0, 0.0);
}

float detectionScore(double score) {
  if (!std::isfinite(score)) return 1.0f;
  return static_cast<float>(std::clamp(score, 0.0, 1.0));
}

cv::Rect mapSmallToFull(const cv::Rect& box, int fromWidth, int fromHeight, int toWidth,
                        int toHeight) {
  const double sx = fromWidth > 0 ? static_cast<double>(toWidth) / fromWidth : 1.0;
  const double sy = fromHeight > 0 ? static_cast<double>(toHeight) / fromHeight : 1.0;
  const int w = roundHalfAway(sx * box.width);
  const int h = roundHalfAway(sy * box.height);
  if (toWidth <= 0 || toHeight <= 0 || w <= 0 || h <= 0) return {};
  return clipRect({roundHalfAway(sx * box.x), roundHalfAway(sy * box.y), w, h}, toWidth, toHeight);
}

cv::Rect advancePrediction(cv::Rect& predBox, cv::Point2f& velocity, double damping,
                           cv::Size frame) {
  predBox.x += roundHalfAway(velocity.x);
  predBox.y += roundHalfAway(velocity.y);
  velocity *= static_cast<float>(damping);
  predBox = clipRect(predBox, frame.width, frame.height);
  return predBox;
}

cv::Rect OutputSmoother::apply(const cv::Rect& box, bool enabled, double alpha) {
  if (!hasArea(box)) {
    box_ = box;
    valid_ = false;
    return box;
  }
  if (enabled && valid_ && hasArea(box_)) {
    if (!(alpha < 1.0)) {  // also NaN
      box_ = box;
      return box;
    }
    if (alpha <= 0.0) return box_;
    auto mix = [alpha](int now, int before) {
      return roundHalfAway(alpha * now + (1.0 - alpha) * before);
    };
    box_ = {mix(box.x, box_.x), mix(box.y, box_.y), mix(box.width, box_.width),
            mix(box.height, box_.height)};
    return box_;
  }
  box_ = box;
  valid_ = true;
  return box;
}

void CsrtTrackerHealth::reset() {
  faulted = false;
  reason.clear();
  edgeSinceSec = 0.0;
  jumpCount = 0;
  speedCount = 0;
  lastCenterNorm = {-1.0f, -1.0f};
  lastTimeSec = 0.0;
}

double CsrtTrackerHealth::nowSec_() const {
  return clock != nullptr ? clock->nowSec()
                          : static_cast<double>(algo_plugin::SteadyClock::realNowNs()) / 1e9;
}

bool CsrtTrackerHealth::update(const cv::Rect& box, cv::Size frame,
                               const std::function<bool()>& targetStillThere) {
  if (faulted) return true;
  if (!hasArea(box) || frame.width <= 0 || frame.height <= 0) return false;
  const double t = nowSec_();
  const cv::Point2f c(
      (static_cast<float>(box.x) + static_cast<float>(box.width) * 0.5f) / std::max(frame.width, 1),
      (static_cast<float>(box.y) + static_cast<float>(box.height) * 0.5f) /
          std::max(frame.height, 1));
  auto latch = [this](const char* text) {
    faulted = true;
    reason = text;
    return true;
  };
  const float m = edgeMarginNorm;
  if (c.x < m || c.x > 1.0f - m || c.y < m || c.y > 1.0f - m) {
    if (edgeSinceSec <= 0.0) edgeSinceSec = t;
    if (t - edgeSinceSec > edgeHoldSec) {
      if (!targetStillThere || !targetStillThere()) return latch("bbox collée au bord");
      edgeSinceSec = t;
    }
  } else {
    edgeSinceSec = 0.0;
  }
  if (lastCenterNorm.x >= 0.0f && lastCenterNorm.y >= 0.0f) {
    const cv::Point2f d = c - lastCenterNorm;
    const double dist = std::hypot(d.x, d.y);
    if (dist > maxJumpNorm) {
      if (++jumpCount >= maxJumpFrames) return latch("sauts successifs trop importants");
    } else {
      jumpCount = 0;
    }
    if (lastTimeSec > 0.0) {
      const double v = dist / std::max(t - lastTimeSec, 1e-6);
      if (v > maxSpeedNorm) {
        if (++speedCount >= maxSpeedFrames) return latch("vitesse tracking irréaliste");
      } else {
        speedCount = 0;
      }
    }
  }
  lastCenterNorm = c;
  lastTimeSec = t;
  return false;
}

}  // namespace csrt_tracking
