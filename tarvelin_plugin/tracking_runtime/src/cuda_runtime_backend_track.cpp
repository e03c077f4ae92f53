// Per-frame localisation: search patches at several scales, score maps, best scale with
// log-scale refinement, second-peak analysis, jump filter, reacquisition, state update and
// learning; teleport and zoom changes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>

#include <opencv2/imgproc.hpp>

#include "track_clocks.hpp"
#include "tracking_runtime/cuda_runtime_backend.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

namespace {
using Clock = std::chrono::steady_clock;
double track_ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}
}  // namespace

struct CudaRuntimeBackend::Candidate {
  float rel_scale = 1.0f;
  float sample_scale = 1.0f;
  float raw_score = 0.0f;
  float max2_score = 0.0f;
  cv::Point peak;
  FeatureMap feature;
  cv::Mat response;
};

cv::Point_<float> soft_argmax_2d(const cv::Mat& map, cv::Point peak, int radius, float sharpness) {
  const int r0 = std::max(peak.y - radius, 0);
  const int r1 = std::min(peak.y + radius + 1, map.rows);
  const int c0 = std::max(peak.x - radius, 0);
  const int c1 = std::min(peak.x + radius + 1, map.cols);
  if (map.empty() || r0 >= r1 || c0 >= c1)
    return {static_cast<float>(peak.x), static_cast<float>(peak.y)};
  float M = -std::numeric_limits<float>::infinity();
  for (int i = r0; i < r1; ++i)
    for (int j = c0; j < c1; ++j) M = std::max(M, map.at<float>(i, j));
  double sum = 0.0, sx = 0.0, sy = 0.0;
  for (int i = r0; i < r1; ++i)
    for (int j = c0; j < c1; ++j) {
      const float w = std::exp((map.at<float>(i, j) - M) * sharpness);
      sum += w;
      sx += static_cast<double>(w) * j;
      sy += static_cast<double>(w) * i;
    }
  if (!(sum > 1e-8)) sum = 1e-8;
  return {static_cast<float>(sx / sum), static_cast<float>(sy / sum)};
}

std::optional<float> quadratic_peak_log_scale(float x0, float y0, float x1, float y1, float x2,
                                              float y2) {
  for (const float v : {x0, y0, x1, y1, x2, y2})
    if (!std::isfinite(v)) return std::nullopt;
  const float D = (x0 - x1) * (x0 - x2) * (x1 - x2);
  if (std::fabs(D) <= 1e-8f) return std::nullopt;
  const float A = ((y0 - y2) * x1 + (y1 - y0) * x2 + (y2 - y1) * x0) / D;
  if (!(A < -1e-6f)) return std::nullopt;
  const float B = (x2 * x2 * (y0 - y1) + x1 * x1 * (y2 - y0) + x0 * x0 * (y1 - y2)) / D;
  const float v = -B / (2.0f * A);
  if (!std::isfinite(v) || v < std::min({x0, x1, x2}) || v > std::max({x0, x1, x2}))
    return std::nullopt;
  return v;
}

float apply_soft_deadband(float value, float deadband) {
  if (!(deadband > 0.0f) || !std::isfinite(std::fabs(value))) return value;
  if (std::fabs(value) <= deadband) return 0.0f;
  return value > 0.0f ? value - deadband : value + deadband;
}

std::vector<float> CudaRuntimeBackend::frame_scales_() const {
  // Only finite factors are sorted (a NaN breaks the ordering std::sort relies on); factors not
  // above 0 are skipped where the patches are cut.
  std::vector<float> scales;
  for (const float f : config_.search_scales)
    if (std::isfinite(f)) scales.push_back(f);
  if (config_.search_scales.empty()) scales = {1.0f};
  std::sort(scales.begin(), scales.end());
  scales.erase(std::unique(scales.begin(), scales.end()), scales.end());
  return scales;
}

cv::Point_<float> CudaRuntimeBackend::predicted_pos_() const {
  cv::Point_<float> v = motion_velocity_;
  const float n = std::sqrt(v.x * v.x + v.y * v.y);
  const float reach = config_.jump_filter_max_motion_factor *
                      std::max(std::max(target_sz_.width, 2.0f), std::max(target_sz_.height, 2.0f));
  if (!std::isfinite(n)) return target_pos_;
  if (n > reach) v *= reach / n;
  return target_pos_ + v;
}

bool CudaRuntimeBackend::search_square_(float f, int* side, int* left, int* top) const {
  const float area = target_sz_.width * target_sz_.height;
  const float base = area > 1.0f ? std::sqrt(area) : 1.0f;
  const float s =
      config_.search_area_factor * f > 1.0f ? base * config_.search_area_factor * f : base;
  if (!(s > 1.0f)) return false;
  *side = std::max(2, static_cast<int>(std::lround(s)));
  const int half = (*side - 1) / 2;
  // The corner comes from the truncated position, the new position from the rounded one.
  *left = static_cast<int>(std::trunc(target_pos_.x)) - half;
  *top = static_cast<int>(std::trunc(target_pos_.y)) - half;
  return true;
}

bool CudaRuntimeBackend::track(const cv::Mat& image, base::BBox* box, float* score,
                               std::string* status) {
  auto fail = [status](const char* text) {
    if (status) *status = text;
    return false;
  };
  if (!box || !score) return fail("invalid_track_arguments");
  if (!runtime_ready_ || !initialized_) return fail("backend_not_initialized");
  if (image.empty()) return fail("empty_image");
  image_size_ = {image.cols, image.rows};
  settle_training_(frame_index_ + 1);
  if (!has_filter_()) return fail("classifier_filter_missing");
  const cv::Point_<float> sample_pos(static_cast<float>(std::lround(target_pos_.x)),
                                     static_cast<float>(std::lround(target_pos_.y)));
  const float t = target_scale_;

  const std::vector<float> scales = frame_scales_();
  FrameClocks clocks;
  clocks.total_start = Clock::now();

  // Patches.
  const int N = config_.search_size;
  std::vector<cv::Mat> patches;
  std::vector<float> factors;
  auto t0 = Clock::now();
  for (const float f : scales) {
    if (!(f > 0.0f)) continue;
    if (N <= 0 || !std::isfinite(target_pos_.x) || !std::isfinite(target_pos_.y) ||
        !(target_sz_.width > 0.0f) || !(target_sz_.height > 0.0f))
      continue;
    int X = 0, left = 0, top = 0;
    if (!search_square_(f, &X, &left, &top)) continue;
    const cv::Mat square = replicated_square(image, left, top, X);
    cv::Mat patch;
    if (X == N)
      patch = square.clone();
    else
      cv::resize(square, patch, cv::Size(N, N), 0, 0, cv::INTER_LINEAR);
    if (patch.empty()) continue;
    patches.push_back(std::move(patch));
    factors.push_back(f);
  }
  clocks.crop = track_ms_since(t0);

  // Features and score maps.
  t0 = Clock::now();
  std::vector<cv::Mat> maps;
  std::vector<FeatureMap> features;
  std::string gpu_error;
  if (!classify_patches_on_gpu_(patches, &maps, &features, &clocks.gpu, &gpu_error)) {
    maps.assign(patches.size(), cv::Mat());
    std::vector<FeatureMap> raw = extract_feature_maps_batched_(patches);
    features.assign(patches.size(), FeatureMap{});
    for (size_t j = 0; j < patches.size() && j < raw.size(); ++j) {
      if (!raw[j].defined()) continue;
      auto tp = Clock::now();
      features[j] = project_feature_(raw[j]);
      clocks.proj += track_ms_since(tp);
      if (!features[j].defined()) continue;
      tp = Clock::now();
      maps[j] = classify_feature_(features[j]);
      clocks.clf += track_ms_since(tp);
    }
  }
  clocks.feat = track_ms_since(t0);
  return localize_(maps, features, factors, sample_pos, t, false, image, 1.0f, 1.0f, clocks, box,
                   score, status);
}

bool CudaRuntimeBackend::localize_(std::vector<cv::Mat>& maps, std::vector<FeatureMap>& features,
                                   const std::vector<float>& factors, cv::Point_<float> sample_pos,
                                   float t, bool picture_form, const cv::Mat& plane, float plane_sx,
                                   float plane_sy, FrameClocks& clocks, base::BBox* box,
                                   float* score, std::string* status) {
  const int N = config_.search_size;
  // The velocity follows the frames whose position is taken on their own confidence and decays
  // on every other frame (held, hidden, uncertain), whichever way this frame ends.
  const cv::Point_<float> pos_before = target_pos_;
  bool moved_on_own = false;
  struct OnExit {
    std::function<void()> f;
    ~OnExit() { f(); }
  } velocity_update{[&] {
    motion_gap_frames_ = moved_on_own ? 0 : motion_gap_frames_ + 1;
    if (moved_on_own) {
      const float a = std::clamp(config_.motion_velocity_smoothing, 0.0f, 1.0f);
      motion_velocity_ = a * (target_pos_ - pos_before) + (1.0f - a) * motion_velocity_;
    } else {
      motion_velocity_ *= std::clamp(config_.motion_velocity_decay, 0.0f, 1.0f);
    }
    if (!std::isfinite(motion_velocity_.x) || !std::isfinite(motion_velocity_.y))
      motion_velocity_ = {0.0f, 0.0f};
  }};
  const cv::Point_<float> predicted = predicted_pos_();
  // Only on the frame after one localised on its own confidence: a held or hidden target may
  // come back anywhere in the search area, and the last move says nothing of where.
  const bool prior_on = config_.motion_prior_sigma > 0.0f && motion_gap_frames_ == 0;
  // Motion prior: a map of the search factor f weighted by a Gaussian around the predicted
  // position, 1 there.
  const auto weigh_by_motion = [&](cv::Mat& map, float f) {
    const float k =
        (map.cols > 1 ? static_cast<float>(N) / map.cols : static_cast<float>(N)) * t * f;
    const float side = std::sqrt(std::max(target_sz_.width * target_sz_.height, 1.0f));
    const float sigma = config_.motion_prior_sigma * side / std::max(k, 1e-6f);
    const float cx = static_cast<float>(map.cols / 2) + (predicted.x - sample_pos.x) / k;
    const float cy = static_cast<float>(map.rows / 2) + (predicted.y - sample_pos.y) / k;
    const float inv = 1.0f / (2.0f * sigma * sigma);
    // The Gaussian is separable: one weight per column and one per row.
    std::vector<float> wx(static_cast<size_t>(map.cols));
    for (int c = 0; c < map.cols; ++c)
      wx[static_cast<size_t>(c)] =
          std::exp(-(static_cast<float>(c) - cx) * (static_cast<float>(c) - cx) * inv);
    for (int i = 0; i < map.rows; ++i) {
      float* row = map.ptr<float>(i);
      const float wy = std::exp(-(static_cast<float>(i) - cy) * (static_cast<float>(i) - cy) * inv);
      for (int c = 0; c < map.cols; ++c) row[c] *= wy * wx[static_cast<size_t>(c)];
    }
  };
  // 5. Candidates.
  std::vector<Candidate> candidates;
  for (size_t j = 0; j < maps.size() && j < factors.size(); ++j) {
    if (maps[j].empty()) continue;
    // A map with a value that is not a number yields no candidate: its peak would be arbitrary.
    if (!cv::checkRange(maps[j])) continue;
    auto tf = Clock::now();
    cv::Mat U = upsample_response_fft_(maps[j]);
    clocks.fft += track_ms_since(tf);
    if (U.empty()) continue;
    cv::Mat rolled = roll_mat(U, (U.rows + 1) / 2, (U.cols + 1) / 2);
    if (rolled.empty() || !cv::checkRange(rolled)) continue;
    double maxv = 0.0;
    cv::Point peak;
    cv::minMaxLoc(rolled, nullptr, &maxv, nullptr, &peak);
    Candidate c;
    c.rel_scale = factors[j];
    c.sample_scale = t * factors[j];
    c.raw_score = static_cast<float>(maxv);
    c.peak = peak;
    if (j < features.size() && features[j].defined()) c.feature = std::move(features[j]);
    c.response = rolled;
    candidates.push_back(std::move(c));
  }
  ++frame_index_;
  if (candidates.empty()) {
    if (status) *status = "no_valid_candidate";
    trace_("track_fail", status ? *status : std::string(), {0, 0, 0, 0}, 0.0f, 0.0f, 0.0f, 1.0f, t);
    return false;
  }

  // Smallest relative step between neighbouring search scales (0 with a single scale).
  float min_scale_step = 0.0f;
  for (size_t i = 1; i < candidates.size(); ++i) {
    const float step =
        candidates[i].rel_scale / std::max(candidates[i - 1].rel_scale, 1e-6f) - 1.0f;
    if (step > 0.0f && (min_scale_step == 0.0f || step < min_scale_step)) min_scale_step = step;
  }

  // 6. Best candidate and scale refinement.
  size_t best = 0;
  for (size_t i = 1; i < candidates.size(); ++i)
    if (candidates[i].raw_score > candidates[best].raw_score) best = i;
  Candidate& B = candidates[best];
  float refined = B.rel_scale;
  if (config_.use_log_scale_peak_refinement && best > 0 && best + 1 < candidates.size()) {
    const Candidate& a = candidates[best - 1];
    const Candidate& c = candidates[best + 1];
    const auto v = quadratic_peak_log_scale(std::log(std::max(a.rel_scale, 1e-6f)), a.raw_score,
                                            std::log(std::max(B.rel_scale, 1e-6f)), B.raw_score,
                                            std::log(std::max(c.rel_scale, 1e-6f)), c.raw_score);
    if (v) refined = std::exp(*v);
  }
  const float raw = B.raw_score;
  // 7. Margin.
  float m2 = 0.0f;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (i != best) m2 = std::max(m2, candidates[i].raw_score);
  const float margin = raw > 1e-6f ? std::min(std::max(1.0f - m2 / raw, 0.0f), 1.0f) : 0.0f;

  // 8. Peak and displacement.
  const int rows = B.response.rows, cols = B.response.cols;
  cv::Point_<float> p(static_cast<float>(B.peak.x), static_cast<float>(B.peak.y));
  if (config_.soft_argmax_refinement)
    p = soft_argmax_2d(B.response, B.peak, config_.soft_argmax_radius,
                       config_.soft_argmax_sharpness);
  const float dx = p.x - static_cast<float>(cols / 2);
  const float dy = p.y - static_cast<float>(rows / 2);
  // A map pixel is a patch pixel, and the patch was cut at the target's scale times its search
  // factor: a move seen in a zoomed view converted at the target's scale alone lagged (factor
  // above 1) or overshot (below 1) by that factor.
  const float view_scale = t * B.rel_scale;
  const float kx = (cols > 1 ? static_cast<float>(N) / cols : static_cast<float>(N)) * view_scale;
  const float ky = (rows > 1 ? static_cast<float>(N) / rows : static_cast<float>(N)) * view_scale;
  float Dx = dx * kx;
  float Dy = dy * ky;

  // 9. Outcome.
  const float T = config_.target_not_found_score_threshold;
  int flag = 0;
  bool switched = false;        // the position follows the second peak, not the map's maximum
  bool target_at_best = false;  // hard negative: the target where it was, a look-alike elsewhere
  bool beyond_search = false;   // the position taken lies beyond the search radius
  const bool not_found = raw < T;
  // The search radius (map pixels): how far from the last position a peak may be the target.
  const float search_radius =
      config_.displacement_scale * std::sqrt(static_cast<float>(rows * cols)) / 2.0f;
  const float d_best = std::sqrt(dx * dx + dy * dy);
  float d_taken = d_best;  // map distance of the peak whose position is taken
  if (!not_found) {
    if (config_.advanced_localization) {
      cv::Mat masked = B.response.clone();
      const float tt = t > 1e-6f ? t : 1e-6f;
      const float cn = N > 1 ? static_cast<float>(cols) / N : static_cast<float>(cols);
      const float rn = N > 1 ? static_cast<float>(rows) / N : static_cast<float>(rows);
      const float nx = config_.target_neighborhood_scale * target_sz_.width / tt * cn;
      const float ny = config_.target_neighborhood_scale * target_sz_.height / tt * rn;
      const int x0 = std::max(static_cast<int>(std::lround(B.peak.x - nx / 2.0f)), 0);
      const int x1 = std::min(static_cast<int>(std::lround(B.peak.x + nx / 2.0f + 1.0f)), cols);
      const int y0 = std::max(static_cast<int>(std::lround(B.peak.y - ny / 2.0f)), 0);
      const int y1 = std::min(static_cast<int>(std::lround(B.peak.y + ny / 2.0f + 1.0f)), rows);
      if (x1 > x0 && y1 > y0) masked(cv::Rect(x0, y0, x1 - x0, y1 - y0)).setTo(0.0f);
      // A faint target's confidence fell with the clutter's own peaks elsewhere in the map (the
      // second peak's share), so it was withheld and not learnt from: with the prior, peaks far
      // from where the target is heading count less as doubt about it. The position is the
      // map's own maximum either way.
      if (prior_on) weigh_by_motion(masked, B.rel_scale);
      double max2 = 0.0;
      cv::Point q;
      cv::minMaxLoc(masked, nullptr, &max2, nullptr, &q);
      B.max2_score = std::max(static_cast<float>(max2), 0.0f);
      if (raw * config_.distractor_threshold < static_cast<float>(max2)) {
        const float d1 = d_best;
        const float qx = static_cast<float>(q.x - cols / 2);
        const float qy = static_cast<float>(q.y - rows / 2);
        const float d2 = std::sqrt(qx * qx + qy * qy);
        const float R = search_radius;
        if (d2 > R && d1 < R) {
          flag = 2;
          target_at_best = true;
        } else if (d2 < R && d1 > R) {
          flag = 2;
          switched = true;
          d_taken = d2;
          Dx = qx * kx;
          Dy = qy * ky;
        } else if (d2 < R && d1 < R) {
          // A look-alike close to the target: continuity decides. When the stronger peak is
          // also the nearer one the target is where it was and the look-alike is learnt as
          // background (a hard negative); otherwise the nearer peak is followed, uncertain,
          // and nothing is learnt. Taking the stronger peak let a look-alike passing by win
          // the box.
          if (d1 <= d2) {
            flag = 2;
            target_at_best = true;
          } else {
            flag = 3;
            switched = true;
            d_taken = d2;
            Dx = qx * kx;
            Dy = qy * ky;
          }
        } else {
          flag = 3;
        }
      } else if (raw * config_.hard_negative_threshold < static_cast<float>(max2) &&
                 T < static_cast<float>(max2)) {
        // A second peak strong enough to be a look-alike. The best one is the target only when it
        // is also the nearer: a look-alike passing closer to the target than the target moved
        // would otherwise win the box with a healthy score. Else the nearer peak is followed,
        // uncertain, and nothing is learnt.
        const float qx = static_cast<float>(q.x - cols / 2);
        const float qy = static_cast<float>(q.y - rows / 2);
        const float d2 = std::sqrt(qx * qx + qy * qy);
        if (d_best <= d2) {
          flag = 2;
          target_at_best = true;
        } else {
          flag = 3;
          switched = true;
          d_taken = d2;
          Dx = qx * kx;
          Dy = qy * ky;
        }
      }
    }
  }
  beyond_search = !not_found && d_taken > search_radius;
  // The nearer peak followed while a stronger look-alike lies beyond the target's neighbourhood:
  // when that peak is a found target in its own right and no further than the target may move in
  // a frame, continuity has settled which peak is the target. It is then the mirror of a hard
  // negative with the target at the best peak: the look-alike is learnt as background, and the
  // confidence is the target's own peak, not its ratio to the look-alike's (which held it near
  // 0.2 for the whole crossing, so every box was withheld and the box froze behind the target).
  bool target_at_nearer = false;
  const bool nearer_like_target =
      B.max2_score >= T && (!(accepted_raw_ > 0.0f) || B.max2_score >= 0.5f * accepted_raw_);
  if (switched && !beyond_search && nearer_like_target) {
    const float max_side_now =
        std::max(std::max(target_sz_.width, 2.0f), std::max(target_sz_.height, 2.0f));
    if (std::sqrt(Dx * Dx + Dy * Dy) <= config_.jump_filter_max_motion_factor * max_side_now) {
      target_at_nearer = true;
      flag = 2;
    }
  }

  // 10. New position.
  cv::Point_<float> new_pos;
  if (flag == 0) {
    const float deadband = std::max(
        config_.micro_motion_deadband_ratio * std::max(target_sz_.width, target_sz_.height),
        config_.micro_motion_deadband_px);
    if (deadband > 0.0f) {
      Dx = apply_soft_deadband(Dx, deadband);
      Dy = apply_soft_deadband(Dy, deadband);
    }
    new_pos = {sample_pos.x + Dx, sample_pos.y + Dy};
    const float ps = config_.position_smoothing;
    if (ps < 0.999f) new_pos = ps * new_pos + (1.0f - ps) * target_pos_;
  } else {
    new_pos = {sample_pos.x + Dx, sample_pos.y + Dy};
  }

  // 11. Confidence.
  float c = 1.0f / (1.0f + std::exp(-10.0f * (raw - T)));
  if (raw > 1e-4f) {
    const float r = 1.0f - B.max2_score / raw;
    if (r < 0.0f)
      c *= 0.35f;
    else if (r <= 1.0f)
      c *= 0.35f + 0.65f * r;
  } else {
    c *= 0.35f;
  }
  if (flag == 2) c *= 0.75f;
  if (flag == 3) c *= 0.5f;
  c = std::min(std::max(c, 0.0f), 1.0f);
  // How sure the frame is of the target itself. A hard negative at the best peak has the target
  // where it was and the look-alike elsewhere: the look-alike's share of the peaks is not doubt
  // about the target, so holds, confirmations and learning go by the target's own peak, and the
  // reported confidence is that times the hard-negative factor.
  float target_confidence = c;
  if (target_at_best || target_at_nearer) {
    const float own = target_at_best ? raw : B.max2_score;
    target_confidence =
        std::min(std::max(1.0f / (1.0f + std::exp(-10.0f * (own - T))), 0.0f), 1.0f);
    c = 0.75f * target_confidence;
  }

  // 12. Motion and scale measures.
  const float s_new = std::max(t * refined, 1e-6f);
  const float s_old = std::max(t, 1e-6f);
  const float rel_change = std::fabs(s_new - s_old) / s_old;
  const float size_change = std::max(
      std::fabs(std::max(s_new * base_target_sz_.width, 2.0f) - std::max(target_sz_.width, 2.0f)),
      std::fabs(std::max(s_new * base_target_sz_.height, 2.0f) -
                std::max(target_sz_.height, 2.0f)));
  const float jump_norm = std::sqrt(Dx * Dx + Dy * Dy);
  const float max_side =
      std::max(std::max(target_sz_.width, 2.0f), std::max(target_sz_.height, 2.0f));

  auto set_box = [&](const cv::Rect_<float>& r, float sc) {
    *box = {r.x, r.y, r.width, r.height};
    *score = sc;
  };

  // 13. Not found.
  if (not_found) {
    reacquisition_active_ = config_.prefer_stable_reacquisition;
    reacquire_confirm_frames_ = 0;
    set_box(bboxf_from_state_(image_size_), 0.0f);
    if (status) *status = "ok_low_confidence_hold";
    trace_("track_hold", status ? *status : std::string(), bbox_from_state_(image_size_), 0.0f, raw,
           B.max2_score, B.rel_scale, t);
    return true;
  }

  // A peak beyond the search radius is no continuation of the track, however well it scores:
  // the state is held (and times out in reacquisition) with a score no higher than the jump
  // filter's, so nothing downstream takes the hold for a sound track.
  if (beyond_search) {
    if (config_.prefer_stable_reacquisition) {
      reacquire_elapsed_frames_ = reacquisition_active_ ? reacquire_elapsed_frames_ + 1 : 1;
      reacquisition_active_ = true;
      reacquire_confirm_frames_ = 0;
      if (config_.reacquisition_max_frames > 0 &&
          reacquire_elapsed_frames_ > config_.reacquisition_max_frames) {
        reacquisition_active_ = false;
        reacquire_elapsed_frames_ = 0;
        set_box(bboxf_from_state_(image_size_), 0.0f);
        if (status) *status = "reacquire_timeout";
        return false;
      }
    }
    const float held = std::min(c, config_.jump_filter_min_score);
    set_box(bboxf_from_state_(image_size_), held);
    if (status) *status = "ok_low_confidence_jump_hold";
    trace_("track_hold", status ? *status : std::string("ok_low_confidence_jump_hold"),
           bbox_from_state_(image_size_), held, raw, B.max2_score, refined, t);
    return true;
  }

  // 14. Jump filter. A low score can also come from the held box itself (the target moved on
  // while it was held): after a bounded number of held frames the low-confidence frames follow
  // the best peak, without learning and in reacquisition, until a confident frame.
  bool learn = !learning_held_;
  if (config_.jump_filter_enabled && target_confidence <= config_.jump_filter_min_score) {
    const bool jump = config_.jump_filter_max_motion_factor * max_side < jump_norm ||
                      config_.jump_filter_max_scale_change < rel_change;
    if (config_.prefer_stable_reacquisition) {
      reacquisition_active_ = true;
      reacquire_confirm_frames_ = 0;
    }
    // Released only onto a peak the target could be: as far as it could have moved since the
    // box was last taken (the filter's motion limit per frame, over at most the bounded number
    // of held frames), and scoring at least half of what the target scored on the frames whose
    // position was taken. Clutter seen while the target is hidden scores far less than the
    // target did, and stays held.
    const int32_t max_hold = std::max(0, config_.jump_filter_max_hold_frames);
    const float reach = static_cast<float>(std::min(jump_hold_frames_, max_hold) + 1) *
                        config_.jump_filter_max_motion_factor * max_side;
    const bool like_target = !(accepted_raw_ > 0.0f) || raw >= 0.5f * accepted_raw_;
    const bool hold = jump_hold_frames_ < max_hold || jump_norm > reach ||
                      config_.jump_filter_max_scale_change < rel_change || !like_target;
    ++jump_hold_frames_;
    learn = false;
    if (hold) {
      set_box(bboxf_from_state_(image_size_), c);
      const char* word = jump ? "ok_low_confidence_jump_hold" : "ok_low_confidence_freeze_hold";
      if (status) *status = word;
      trace_("track_hold", status ? *status : std::string("ok_low_confidence_freeze_hold"),
             bbox_from_state_(image_size_), c, raw, B.max2_score, refined, t);
      return true;
    }
  } else {
    jump_hold_frames_ = 0;
  }

  // The target's peak level: frames taken on their own confidence, at the map's maximum (not the
  // released ones, which would let the level sink while the target is hidden).
  if (learn && !switched)
    accepted_raw_ = accepted_raw_ > 0.0f ? 0.8f * accepted_raw_ + 0.2f * raw : raw;

  // 15. State update.
  if (config_.update_state_from_classifier) {
    std::optional<float> scale;
    // The best scale belongs to the map's maximum: not taken when the position follows the
    // other peak.
    if (flag == 2) {
      scale = switched ? s_old : t * refined;
    } else if (flag == 3) {
      if (config_.update_scale_when_uncertain && !switched) scale = t * refined;
    } else {
      // The dead band stays below half the smallest step between search scales: a box whose
      // best scale is the next one always changes size, whatever its size (with 1.5 px and
      // steps of 5 %, boxes of 60 px and less never grew or shrank).
      float thr =
          std::max(max_side * config_.roi_scale_deadband_ratio, config_.roi_scale_deadband_px);
      if (min_scale_step > 0.0f) thr = std::min(thr, 0.25f * min_scale_step * max_side);
      if (0.5f * size_change <= thr || rel_change <= config_.scale_change_deadband) {
        scale = s_old;
      } else if (config_.scale_smoothing < 0.999f) {
        const float a = std::min(std::max(config_.scale_smoothing, 0.0f), 1.0f);
        scale = a * s_new + (1.0f - a) * s_old;
      } else {
        scale = t * refined;
      }
    }
    // The classifier's peaks rise with the search factor whatever the target's size, so the
    // best scale of a constant target was mostly the zoomed-out one and its box grew by a
    // quarter or more. Where the box's surroundings still look like the designated target, its
    // size is taken from that look; where they do not (hidden, faded, changed), from the peaks.
    if (flag == 0 || (flag == 2 && !switched)) {
      if (const std::optional<float> looked = size_from_look_(plane, plane_sx, plane_sy, new_pos))
        scale = *looked;
    }
    update_state_(new_pos, scale, image_size_);
    moved_on_own = learn && (flag == 0 || target_at_best || target_at_nearer);
  }
  const cv::Rect_<float> out_box = bboxf_from_state_(image_size_);

  // 16. Stable reacquisition. A hard negative with the target where it was is a localised frame
  // with a look-alike in view: it is learnt from (the look-alike as background), not held.
  const int reacq_flag = (flag == 2 && (target_at_best || target_at_nearer)) ? 0 : flag;
  if (config_.prefer_stable_reacquisition && !(reacq_flag == 0 && !reacquisition_active_)) {
    if (reacq_flag != 0) {
      reacquire_elapsed_frames_ = reacquisition_active_ ? reacquire_elapsed_frames_ + 1 : 1;
      reacquire_confirm_frames_ = 0;
      reacquisition_active_ = true;
    } else {
      reacquire_elapsed_frames_ += 1;
    }
    bool hold = true;
    if (config_.reacquisition_max_frames > 0 &&
        reacquire_elapsed_frames_ > config_.reacquisition_max_frames) {
      reacquisition_active_ = false;
      reacquire_confirm_frames_ = 0;
      reacquire_elapsed_frames_ = 0;
      set_box(out_box, 0.0f);
      if (status) *status = "reacquire_timeout";
      return false;
    }
    if (reacq_flag == 0) {
      const bool confirms = target_confidence >= config_.reacquisition_min_score &&
                            jump_norm <= config_.reacquisition_max_motion_factor *
                                             std::max(target_sz_.width, target_sz_.height);
      if (confirms) {
        ++reacquire_confirm_frames_;
        if (reacquire_confirm_frames_ >= std::max(1, config_.reacquisition_confirm_frames)) {
          reacquisition_active_ = false;
          reacquire_confirm_frames_ = 0;
          reacquire_elapsed_frames_ = 0;
          hold = false;
        }
      } else {
        reacquire_confirm_frames_ = 0;
      }
    }
    if (hold) {
      set_box(out_box, c);
      if (status) *status = "ok_reacquire_hold";
      trace_("track_hold", status ? *status : std::string(), bbox_from_state_(image_size_), c, raw,
             B.max2_score, B.rel_scale, t);
      return true;
    }
  }

  // 17. Success and learning.
  set_box(out_box, c);
  bool gate = false;
  if (learn && flag != 3 && (!switched || target_at_nearer) &&
      target_confidence >= config_.min_update_confidence &&
      margin >= config_.min_update_scale_margin) {
    gate = true;
    if (config_.update_state_from_classifier && B.feature.defined()) {
      const LabelMap label = build_label_for_sample_(B.feature, sample_pos, B.sample_scale);
      if (label.defined()) {
        store_training_sample_(
            B.feature, label,
            flag == 2 ? config_.hard_negative_learning_rate : config_.learning_rate);
        const auto tt = Clock::now();
        if (flag == 2) {
          train_filter_async_(std::max(1, config_.hard_negative_update_iterations),
                              std::max(1, config_.max_hard_negative_history), "hard_negative",
                              frame_index_);
        } else if (config_.frames_between_learning <= 1 ||
                   frame_index_ % config_.frames_between_learning == 0) {
          train_filter_async_(std::max(1, config_.update_iterations),
                              std::max(1, config_.max_sample_history), "periodic", frame_index_);
        }
        clocks.train = track_ms_since(tt);
      } else if (picture_form) {
        gate = false;
      }
    }
  }
  static const char* kImageWords[] = {"ok_native_cpp_backend", "", "ok_native_cpp_hard_negative",
                                      "ok_native_cpp_uncertain"};
  static const char* kPictureWords[] = {"ok", "", "ok_hard_negative", "ok_uncertain"};
  const char* word = picture_form ? kPictureWords[flag] : kImageWords[flag];
  if (status) *status = word;
  const cv::Rect_<int> trace_box(static_cast<int>(std::lround(out_box.x)),
                                 static_cast<int>(std::lround(out_box.y)),
                                 std::max(1, static_cast<int>(std::lround(out_box.width))),
                                 std::max(1, static_cast<int>(std::lround(out_box.height))));
  trace_("track_ok", status ? *status : std::string(picture_form ? "ok" : "ok_native_cpp_backend"),
         trace_box, c, raw, B.max2_score, refined, target_scale_);
  if (frame_index_ % 30 == 0) {
    const GpuTrackTimings& g = clocks.gpu;
    const double gpu_sum = g.upload_u8 + g.preprocess_cuda + g.upload_weights_gpu + g.trt_wait +
                           g.d2h_response + g.d2h_projected;
    static const char* kFlags[] = {"ok", "", "hard_neg", "uncertain"};
    std::fprintf(stderr,
                 "[CudaRuntimeBackend] frame=%d total=%.1fms crop=%.1f feat=%.1f upload_u8=%.1f "
                 "preprocess_cuda=%.1f upload_weights_gpu=%.1f trt_wait=%.1f d2h_response=%.1f "
                 "d2h_projected=%.1f feat_other=%.1f proj=%.1f clf=%.1f fft=%.1f train=%.1f | "
                 "score=%.3f raw=%.3f max2=%.3f scale=%.4f margin=%.3f jump_norm=%.1f "
                 "jump_hold=%d mem=%d flag=%s\n",
                 frame_index_, track_ms_since(clocks.total_start), clocks.crop, clocks.feat,
                 g.upload_u8, g.preprocess_cuda, g.upload_weights_gpu, g.trt_wait, g.d2h_response,
                 g.d2h_projected, std::max(0.0, clocks.feat - gpu_sum), clocks.proj, clocks.clf,
                 clocks.fft, clocks.train, c, raw, B.max2_score, refined, margin, jump_norm, 0,
                 gate ? 1 : 0, kFlags[flag]);
  }
  return true;
}

bool CudaRuntimeBackend::teleport(const base::BBox& expected, base::BBox* box,
                                  std::string* status) {
  auto fail = [status](const char* text) {
    if (status) *status = text;
    return false;
  };
  if (!runtime_ready_ || !initialized_) return fail("backend_not_initialized");
  if (!std::isfinite(expected.x) || !std::isfinite(expected.y) || !std::isfinite(expected.w) ||
      !std::isfinite(expected.h) || !(expected.w > 1.0f) || !(expected.h > 1.0f))
    return fail("invalid_expected_bbox");
  if (image_size_.width <= 0 || image_size_.height <= 0) return fail("unknown_frame_size");
  const float W = static_cast<float>(image_size_.width);
  const float H = static_cast<float>(image_size_.height);
  float x = std::round(expected.x), y = std::round(expected.y);
  float w = std::min(std::max(std::round(expected.w), 1.0f), W);
  float h = std::min(std::max(std::round(expected.h), 1.0f), H);
  x = std::max(x, 0.0f);
  y = std::max(y, 0.0f);
  if (x + w > W) x = W - w;
  if (y + h > H) y = H - h;
  const cv::Point_<float> center(x + (w - 1.0f) / 2.0f, y + (h - 1.0f) / 2.0f);
  std::optional<float> scale;
  if (base_target_sz_.width > 1e-6f && base_target_sz_.height > 1e-6f) {
    const float sw = base_target_sz_.width > 1.0f ? w / base_target_sz_.width : w;
    const float sh = base_target_sz_.height > 1.0f ? h / base_target_sz_.height : h;
    if (sw * sh > 1e-6f) {
      const float s = std::sqrt(sw * sh);
      if (std::isfinite(s) && s > 1e-6f) scale = s;
    } else {
      scale = 0.001f;
    }
  }
  apply_external_state_(center, scale, image_size_, false);
  enter_recovery_mode_();
  if (box) {
    const cv::Rect_<float> r = bboxf_from_state_(image_size_);
    *box = {r.x, r.y, r.width, r.height};
  }
  if (status) *status = "teleport_ok";
  trace_("teleport", status ? *status : std::string("teleport_ok"), bbox_from_state_(image_size_),
         0.0f, 0.0f, 0.0f, 1.0f, target_scale_);
  return true;
}

bool CudaRuntimeBackend::zoomChanged(float factor, base::BBox* box, std::string* status) {
  auto fail = [status](const char* text) {
    if (status) *status = text;
    return false;
  };
  if (!runtime_ready_ || !initialized_) return fail("backend_not_initialized");
  if (!(factor > 0.0f) || !std::isfinite(factor)) return fail("invalid_scale_factor");
  if (image_size_.width <= 0 || image_size_.height <= 0) return fail("unknown_frame_size");
  apply_external_state_(target_pos_, std::max(factor * target_scale_, 1e-6f), image_size_, true);
  enter_recovery_mode_();
  if (box) {
    const cv::Rect_<float> r = bboxf_from_state_(image_size_);
    *box = {r.x, r.y, r.width, r.height};
  }
  if (status) *status = "zoom_changed_ok";
  trace_("zoom_changed", status ? *status : std::string("zoom_changed_ok"),
         bbox_from_state_(image_size_), 0.0f, 0.0f, 0.0f, factor, target_scale_);
  return true;
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
