// KetroTrt: construction, runtime configuration, initialisation, teleport and the crops.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "ketro_plugin/EngineFiles.hpp"
#include "ketro_plugin/KetroTrt.hpp"
#include "ketro_plugin/Trace.hpp"
#include "ketro_trt_internal.hpp"
#include "vision/TensorAccess.hpp"
#include "vision/VisionPicture.hpp"

namespace ketro_plugin {

using internal::Clock;
using internal::msBetween;

KetroTrt::KetroTrt(const std::string& enginePath, TrackerOptions trackerOptions)
    : options(trackerOptions) {
  trace::line("trt.tracker", "construct_begin", enginePath);
  const detail::ResolvedEngineFile resolved = detail::resolveEngineFile(enginePath);
  std::string detailText = "requested=" + resolved.requested.string() +
                           " selected=" + resolved.selected.string() +
                           " precision_hint=" + resolved.precision_hint;
  if (!resolved.candidates.empty()) {
    detailText += " candidates=" + detail::candidateListToString(resolved.candidates);
  }
  trace::line("trt.tracker", "engine_resolved", detailText);
  engine_ = std::make_unique<EngineWrapper>(resolved.selected.string());
  pad_color = imageNetPadBgr_();
  trace::line("trt.tracker", "construct_ok", resolved.selected.string());
}

// The decoder's device tables go before the engine, as the members are declared.
KetroTrt::~KetroTrt() = default;

const TrtEngineInfo& KetroTrt::engine_info() const {
  if (engine_) return engine_->info;
  static const TrtEngineInfo* const empty = new TrtEngineInfo;
  return *empty;
}

cv::Scalar KetroTrt::imageNetPadBgr_() {
  return {103.53, 116.28, 123.675, 0.0};
}

float KetroTrt::change(float r) {
  return std::max(r, 1.0f / r);
}

float KetroTrt::sz(float w, float h) {
  const float pad = (w + h) * 0.5f;
  return std::sqrt((w + pad) * (h + pad));
}

float KetroTrt::sz_wh(const cv::Size2f& s) {
  return sz(s.width, s.height);
}

void KetroTrt::resetTrackingState_() {
  last_score = 0.0f;
  last_peak = 1.0f;
  last_shift = 0.0f;
  last_scale = 1.0f;
  confidence = 0.0f;
  gate_moved = true;
  gate_alpha = 1.0f;
  reacquired = false;
  motion_state = kSearching;
  lock_streak = 0;
  lost_streak = 0;
  reacquire_streak = 0;
  seen_motion = {0.0f, 0.0f};
}

cv::Rect2f KetroTrt::clampRectToFrame_(const cv::Rect2f& box, int frameWidth, int frameHeight) {
  const float fw = static_cast<float>(std::max(frameWidth, 1));
  const float fh = static_cast<float>(std::max(frameHeight, 1));
  cv::Rect2f r;
  r.width = box.width < 1.0f ? 1.0f : std::min(box.width, fw);
  r.height = box.height < 1.0f ? 1.0f : std::min(box.height, fh);
  r.x = box.x < 0.0f ? 0.0f : std::min(box.x, fw - r.width);
  r.y = box.y < 0.0f ? 0.0f : std::min(box.y, fh - r.height);
  return r;
}

void KetroTrt::cropGeometry_(float& sZ, float& scaleZ, float& sX) const {
  const float w = size.width;
  const float h = size.height;
  const float context = cfg.context_amount * (w + h);
  sZ = std::sqrt((w + context) * (h + context));
  scaleZ = static_cast<float>(cfg.exemplar_size) / sZ;
  sX = sZ + 2.0f * ((static_cast<float>(cfg.instance_size - cfg.exemplar_size)) * 0.5f / scaleZ);
}

void KetroTrt::set_grids(const RuntimeConfig& config) {
  const int n = config.score_size;
  if (n <= 0) return;
  grid_x.assign(static_cast<size_t>(n) * n, 0.0f);
  grid_y.assign(static_cast<size_t>(n) * n, 0.0f);
  const float half = static_cast<float>(config.instance_size) / 2.0f;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const size_t k = static_cast<size_t>(i) * n + j;
      grid_x[k] = static_cast<float>(config.stride * (j - n / 2)) + half;
      grid_y[k] = static_cast<float>(config.stride * (i - n / 2)) + half;
    }
  }
}

void KetroTrt::configureRuntime_() {
  if (active_engine_ != nullptr) return;
  active_engine_ = engine_.get();
  if (active_engine_ == nullptr) throw std::runtime_error("Tracker engine set is empty");
  cfg = RuntimeConfig();
  cfg.context_amount = options.context_amount;
  cfg.instance_size = active_engine_->search_size;
  cfg.score_size = active_engine_->score_size;
  int stride = cfg.instance_size / std::max(cfg.score_size, 1);
  if (stride <= 0) stride = 1;
  cfg.total_stride = cfg.stride = stride;
  set_grids(cfg);
  cv::createHanningWindow(hanning_window, cv::Size(cfg.score_size, cfg.score_size), CV_32F);
  if (!decoder_) decoder_ = std::make_unique<detail::SearchDecodeCuda>();
  decoder_->configure(grid_x, grid_y, hanning_window);
  std::ostringstream detail;
  detail << "instance_size=" << cfg.instance_size << " score_size=" << cfg.score_size
         << " stride=" << cfg.stride << " context_amount=" << cfg.context_amount;
  trace::line("trt.tracker", "runtime_configured", detail.str());
}

cv::Rect KetroTrt::buildFullCropRect_(const cv::Point2f& centre, int cropSide, float scaleX,
                                      float scaleY) const {
  const float x0 = std::round(centre.x - (static_cast<float>(cropSide) + 1.0f) * 0.5f);
  const float y0 = std::round(centre.y - (static_cast<float>(cropSide) + 1.0f) * 0.5f);
  cv::Rect rect;
  rect.x = static_cast<int>(std::lround(x0 * scaleX));
  rect.y = static_cast<int>(std::lround(y0 * scaleY));
  rect.width = std::max(1, static_cast<int>(std::lround(static_cast<float>(cropSide) * scaleX)));
  rect.height = std::max(1, static_cast<int>(std::lround(static_cast<float>(cropSide) * scaleY)));
  return rect;
}

vision::TensorBatch internal::cropTensor(const KetroTrt::PicturePtr& picture, const cv::Rect& rect,
                                         int side, const cv::Scalar& pad, bool& accepted) {
  bool ok = false;
  vision::TensorBatch batch = vision::tensor_access::getCropFloat32Padded(
      picture, vision::Rect{rect.x, rect.y, rect.width, rect.height}, side, side,
      static_cast<float>(pad[0]), static_cast<float>(pad[1]), static_cast<float>(pad[2]),
      vision::tensor_access::kRGB, vision::tensor_access::kImageNet, false, &ok);
  accepted = ok && batch.data != nullptr && batch.isHalf == 0 && batch.isInt8 == 0 &&
             batch.n == 1 && batch.c == 3 && batch.h == side && batch.w == side;
  return batch;
}

std::string internal::tensorFieldsText(const vision::TensorBatch& batch) {
  std::ostringstream text;
  text << " tensor_bytes=" << batch.bytes << " dims=[" << batch.n << "," << batch.c << ","
       << batch.h << "," << batch.w << "]"
       << " fp16=false int8=false ready_evt=" << (batch.readyEvent != nullptr ? "true" : "false");
  return text.str();
}

void KetroTrt::set_template_from_picture_(const PicturePtr& picture, float scaleX, float scaleY,
                                          int cropSide, double& cropMs, double& uploadMs) {
  if (active_engine_ == nullptr) throw std::runtime_error("Tracker is not initialized");
  if (!picture) throw std::runtime_error("VisionPicture is null");
  const Clock::time_point start = Clock::now();
  const cv::Rect rect = buildFullCropRect_(center, cropSide, scaleX, scaleY);
  bool accepted = false;
  const vision::TensorBatch batch =
      internal::cropTensor(picture, rect, active_engine_->template_size, pad_color, accepted);
  const Clock::time_point cropped = Clock::now();
  if (!accepted) throw std::runtime_error("Failed to build GPU template tensor from VisionPicture");
  trace::line("trt.tracker", "template_tensor_ready",
              "roi_full=" + internal::rectText(rect) + internal::tensorFieldsText(batch));
  active_engine_->set_template_device(batch.data, batch.bytes, batch.readyEvent);
  cropMs = msBetween(start, cropped);
  uploadMs = active_engine_->timings.template_total_ms;
}

void KetroTrt::initialize(const PicturePtr& picture, float scaleX, float scaleY,
                          const cv::Rect2f& box) {
  const Clock::time_point start = Clock::now();
  if (!picture) throw std::runtime_error("VisionPicture is null");
  try {
    configureRuntime_();
    const cv::Rect2f r = placeTarget_(
        static_cast<int>(
            std::lround(static_cast<float>(picture->width()) / std::max(scaleX, 1e-6f))),
        static_cast<int>(
            std::lround(static_cast<float>(picture->height()) / std::max(scaleY, 1e-6f))),
        box);
    float sZ = 0.0f, scaleZ = 0.0f, sX = 0.0f;
    cropGeometry_(sZ, scaleZ, sX);
    double cropMs = 0.0, uploadMs = 0.0;
    set_template_from_picture_(picture, scaleX, scaleY, static_cast<int>(std::lround(sZ)), cropMs,
                               uploadMs);
    resetTrackingState_();
    init_timings = {cropMs, 0.0, uploadMs, msBetween(start, Clock::now())};
    std::ostringstream detail;
    detail << "frame=" << frame_width << "x" << frame_height << " bbox=[" << r.x << "," << r.y
           << "," << r.width << "," << r.height << "]"
           << " sample_ms=" << init_timings.sample_ms
           << " normalize_ms=" << init_timings.normalize_ms
           << " template_upload_ms=" << init_timings.template_upload_ms
           << " total_ms=" << init_timings.total_ms << " path=gpu";
    trace::line("trt.tracker", "initialize_ok", detail.str());
  } catch (const std::exception& e) {
    std::ostringstream detail;
    detail << "total_ms=" << msBetween(start, Clock::now()) << " error=" << e.what();
    trace::line("trt.tracker", "initialize_fail", detail.str());
    throw;
  }
}

void KetroTrt::initialize(const cv::Mat& bgr, const cv::Rect2f& box) {
  const Clock::time_point start = Clock::now();
  {
    std::ostringstream detail;
    detail << "frame=" << bgr.cols << "x" << bgr.rows << " bbox=[" << box.x << "," << box.y << ","
           << box.width << "," << box.height << "]";
    trace::line("trt.tracker", "initialize_begin", detail.str());
  }
  try {
    configureRuntime_();
    const cv::Rect2f r = placeTarget_(bgr.cols, bgr.rows, box);
    float sZ = 0.0f, scaleZ = 0.0f, sX = 0.0f;
    cropGeometry_(sZ, scaleZ, sX);
    const Clock::time_point t0 = Clock::now();
    const cv::Mat patch = sample_target(bgr, center, active_engine_->template_size,
                                        static_cast<int>(std::lround(sZ)), pad_color);
    const Clock::time_point t1 = Clock::now();
    template_chw = normalize_chw(patch);
    const Clock::time_point t2 = Clock::now();
    active_engine_->set_template(template_chw);
    resetTrackingState_();
    init_timings = {msBetween(t0, t1), msBetween(t1, t2), active_engine_->timings.template_total_ms,
                    msBetween(start, Clock::now())};
    std::ostringstream detail;
    detail << "frame=" << frame_width << "x" << frame_height << " bbox=[" << r.x << "," << r.y
           << "," << r.width << "," << r.height << "]"
           << " sample_ms=" << init_timings.sample_ms
           << " normalize_ms=" << init_timings.normalize_ms
           << " template_upload_ms=" << init_timings.template_upload_ms
           << " total_ms=" << init_timings.total_ms;
    trace::line("trt.tracker", "initialize_ok", detail.str());
  } catch (const std::exception& e) {
    std::ostringstream detail;
    detail << "frame=" << bgr.cols << "x" << bgr.rows
           << " total_ms=" << msBetween(start, Clock::now()) << " error=" << e.what();
    trace::line("trt.tracker", "initialize_fail", detail.str());
    throw;
  }
}

cv::Rect2f KetroTrt::placeTarget_(int frameWidth, int frameHeight, const cv::Rect2f& box) {
  frame_width = std::max(1, frameWidth);
  frame_height = std::max(1, frameHeight);
  const cv::Rect2f r = clampRectToFrame_(box, frame_width, frame_height);
  pad_color = imageNetPadBgr_();
  center = {r.x + r.width / 2.0f, r.y + r.height / 2.0f};
  size = {r.width, r.height};
  return r;
}

bool KetroTrt::finishTeleport_(bool refreshed, std::chrono::steady_clock::time_point t0,
                               const cv::Rect2f& r, bool gpuPath, std::string* status) {
  const TeleportTimings& t = teleport_timings;
  init_timings = refreshed
                     ? InitTimings{t.sample_ms, t.normalize_ms, t.template_upload_ms, t.refresh_ms}
                     : InitTimings();
  const std::string statusText =
      refreshed ? "teleport_ok_template_refreshed" : "teleport_ok_state_only";
  resetTrackingState_();
  if (status != nullptr) *status = statusText;
  std::ostringstream detail;
  detail << "status=" << (status != nullptr ? statusText : std::string("teleport_ok"))
         << " total_ms=" << msBetween(t0, Clock::now()) << " refresh_ms=" << t.refresh_ms
         << " sample_ms=" << t.sample_ms << " normalize_ms=" << t.normalize_ms
         << " template_upload_ms=" << t.template_upload_ms << " bbox=[" << r.x << "," << r.y << ","
         << r.width << "," << r.height << "]";
  if (gpuPath) detail << " path=gpu";
  trace::line("trt.tracker", "teleport_ok", detail.str());
  return true;
}

bool KetroTrt::teleport(const PicturePtr& picture, float scaleX, float scaleY,
                        const cv::Rect2f& box, bool refreshTemplate, std::string* status) {
  if (status != nullptr) status->clear();
  if (!picture) {
    if (status != nullptr) *status = "null_frame";
    return false;
  }
  const Clock::time_point t0 = Clock::now();
  try {
    configureRuntime_();
    const cv::Rect2f r = placeTarget_(
        static_cast<int>(
            std::lround(static_cast<float>(picture->width()) / std::max(scaleX, 1e-6f))),
        static_cast<int>(
            std::lround(static_cast<float>(picture->height()) / std::max(scaleY, 1e-6f))),
        box);
    const Clock::time_point t1 = Clock::now();
    if (refreshTemplate) {
      float sZ = 0.0f, scaleZ = 0.0f, sX = 0.0f;
      cropGeometry_(sZ, scaleZ, sX);
      double cropMs = 0.0, uploadMs = 0.0;
      set_template_from_picture_(picture, scaleX, scaleY, static_cast<int>(std::lround(sZ)), cropMs,
                                 uploadMs);
      teleport_timings = {cropMs, 0.0, uploadMs, msBetween(t1, Clock::now())};
    } else {
      teleport_timings = {0.0, 0.0, 0.0, msBetween(t1, Clock::now())};
    }
    return finishTeleport_(refreshTemplate, t0, r, true, status);
  } catch (const std::exception& e) {
    if (status != nullptr) *status = e.what();
    trace::line("trt.tracker", "teleport_fail", e.what());
    return false;
  }
}

bool KetroTrt::teleport(const cv::Mat& bgr, const cv::Rect2f& box, bool refreshTemplate,
                        std::string* status) {
  if (status != nullptr) status->clear();
  {
    std::ostringstream detail;
    detail << "frame=" << bgr.cols << "x" << bgr.rows << " bbox=[" << box.x << "," << box.y << ","
           << box.width << "," << box.height << "]"
           << " refresh_template=" << (refreshTemplate ? "true" : "false");
    trace::line("trt.tracker", "teleport_begin", detail.str());
  }
  auto fail = [&](const char* word) {
    if (status != nullptr) *status = word;
    trace::line("trt.tracker", "teleport_fail", std::string("status=") + word);
    return false;
  };
  if (bgr.empty()) return fail("empty_frame");
  const Clock::time_point t0 = Clock::now();
  try {
    configureRuntime_();
    if (bgr.cols < 1 || bgr.rows < 1) return fail("invalid_frame_size");
    const cv::Rect2f r = placeTarget_(bgr.cols, bgr.rows, box);
    const Clock::time_point t1 = Clock::now();
    if (refreshTemplate) {
      float sZ = 0.0f, scaleZ = 0.0f, sX = 0.0f;
      cropGeometry_(sZ, scaleZ, sX);
      const Clock::time_point c0 = Clock::now();
      const cv::Mat patch = sample_target(bgr, center, active_engine_->template_size,
                                          static_cast<int>(std::lround(sZ)), pad_color);
      if (patch.empty()) return fail("empty_template_patch");
      const Clock::time_point c1 = Clock::now();
      template_chw = normalize_chw(patch);
      const Clock::time_point c2 = Clock::now();
      active_engine_->set_template(template_chw);
      teleport_timings = {msBetween(c0, c1), msBetween(c1, c2),
                          active_engine_->timings.template_total_ms, msBetween(t1, Clock::now())};
    } else {
      teleport_timings = {0.0, 0.0, 0.0, msBetween(t1, Clock::now())};
    }
    return finishTeleport_(refreshTemplate, t0, r, false, status);
  } catch (const std::exception& e) {
    if (status != nullptr) *status = e.what();
    trace::line("trt.tracker", "teleport_fail", e.what());
    return false;
  }
}

cv::Mat KetroTrt::sample_target(const cv::Mat& bgr, const cv::Point2f& centre, int outSide,
                                int cropSide, const cv::Scalar& pad) {
  const int c = cropSide;
  int x0 = static_cast<int>(std::lround(centre.x - (static_cast<float>(c) + 1.0f) * 0.5f));
  int y0 = static_cast<int>(std::lround(centre.y - (static_cast<float>(c) + 1.0f) * 0.5f));
  const int x1 = x0 + c - 1;
  const int y1 = y0 + c - 1;
  const int left = std::max(0, -x0);
  const int top = std::max(0, -y0);
  const int right = std::max(0, x1 - bgr.cols + 1);
  const int bottom = std::max(0, y1 - bgr.rows + 1);
  cv::Mat source = bgr;
  if (left > 0 || top > 0 || right > 0 || bottom > 0) {
    cv::copyMakeBorder(bgr, source, top, bottom, left, right, cv::BORDER_CONSTANT, pad);
    x0 += left;
    y0 += top;
  }
  cv::Mat patch = source(cv::Rect(x0, y0, c, c)).clone();
  if (outSide != c) {
    cv::Mat resized;
    cv::resize(patch, resized, cv::Size(outSide, outSide), 0, 0, cv::INTER_LINEAR);
    return resized;
  }
  return patch;
}

cv::Mat KetroTrt::sample_target_rect(const cv::Mat& bgr, const cv::Rect& rectIn, int outSide,
                                     const cv::Scalar& pad) {
  cv::Rect rect = rectIn;
  rect.width = std::max(rect.width, 1);
  rect.height = std::max(rect.height, 1);
  const int left = std::max(0, -rect.x);
  const int top = std::max(0, -rect.y);
  const int right = std::max(0, rect.x + rect.width - bgr.cols);
  const int bottom = std::max(0, rect.y + rect.height - bgr.rows);
  cv::Mat source = bgr;
  if (left > 0 || top > 0 || right > 0 || bottom > 0) {
    cv::copyMakeBorder(bgr, source, top, bottom, left, right, cv::BORDER_CONSTANT, pad);
    rect.x += left;
    rect.y += top;
  }
  cv::Mat patch = source(rect).clone();
  if (patch.cols != outSide || patch.rows != outSide) {
    cv::Mat resized;
    cv::resize(patch, resized, cv::Size(outSide, outSide), 0, 0, cv::INTER_LINEAR);
    return resized;
  }
  return patch;
}

std::vector<float> KetroTrt::normalize_chw(const cv::Mat& bgr) {
  static const float kMean[3] = {0.485f, 0.456f, 0.406f};
  static const float kStd[3] = {0.229f, 0.224f, 0.225f};
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  const size_t plane = static_cast<size_t>(rgb.rows) * rgb.cols;
  std::vector<float> out(plane * 3);
  for (int y = 0; y < rgb.rows; ++y) {
    const cv::Vec3b* row = rgb.ptr<cv::Vec3b>(y);
    for (int x = 0; x < rgb.cols; ++x) {
      const size_t k = static_cast<size_t>(y) * rgb.cols + x;
      for (int c = 0; c < 3; ++c) {
        out[c * plane + k] = (static_cast<float>(row[x][c]) / 255.0f - kMean[c]) / kStd[c];
      }
    }
  }
  return out;
}

}  // namespace ketro_plugin
