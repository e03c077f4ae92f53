// Backend state: construction and destruction, configuration changes, scale limits, the
// log-scale Kalman filter, state updates, boxes, and the reference trace.
#include "tracking_runtime/cuda_runtime_backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <sstream>
#include <utility>

#include "tracking_runtime/random_seed.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

// ---- seeds ----------------------------------------------------------------------------------

namespace {
// Function-local statics are built on first use, so a seed can be set or drawn even while other
// static objects are still being initialised.
std::mutex& seed_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the shared optional, so a caller must hold seed_mutex() for as long as
// it reads or writes through it.
std::optional<uint32_t>& fixed_seed() {
  static std::optional<uint32_t> seed;
  return seed;
}
}  // namespace

// While a fixed seed is set, each call returns that same number, so two generators seeded from
// here produce identical sequences. Without one, the value comes from the system's random device.
uint32_t next_random_seed() {
  {
    std::lock_guard<std::mutex> lock(seed_mutex());
    if (fixed_seed()) return *fixed_seed();
  }
  // Reached with the lock already released, so opening the device does not hold up a thread that
  // is setting the seed.
  std::random_device device("default");
  return device();
}

// Passing nullopt removes the fixed seed and returns next_random_seed to the random device.
// Generators that were already seeded are not affected.
void set_fixed_random_seed(std::optional<uint32_t> seed) {
  std::lock_guard<std::mutex> lock(seed_mutex());
  fixed_seed() = seed;
}

// ---- reference trace ------------------------------------------------------------------------

namespace {

bool bare_trace_name(const std::string& name) {
  // Refusing a leading dot rules out "." and ".." as well as hidden files. The slash is missing
  // from the allowed characters below, so the name cannot step into another folder.
  if (name.empty() || name.front() == '.' || name.size() > 255) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The trace is tab separated with one row per event, so a tab or line break inside a status would
// shift the columns or split the row. Each becomes one space and the length stays the same.
std::string clean_status(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

std::string ReferenceTraceWriter::trace_directory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty value is ignored, because the folder would then depend on the current
  // working directory.
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/tarvelin-trace";
  // The user id keeps the fallback folders of different users apart in the shared /tmp.
  return "/tmp/tarvelin-trace-" + std::to_string(static_cast<unsigned long>(::getuid()));
}

// Stores the name without touching the disk. The file is created by the first log call, so a
// backend that never logs leaves no file behind.
ReferenceTraceWriter::ReferenceTraceWriter(std::string path) : path_(std::move(path)) {}

ReferenceTraceWriter::~ReferenceTraceWriter() {
  if (out_) std::fclose(out_);
}

bool ReferenceTraceWriter::open_() {
  // The path comes from an operator's configuration: only a bare name inside our own folder may
  // be created or truncated, never a file elsewhere and never through a link.
  if (!bare_trace_name(path_)) {
    std::fprintf(stderr,
                 "[CudaRuntimeBackend] reference trace refused: '%s' is not a bare file name\n",
                 path_.c_str());
    return false;
  }
  const std::string dir = trace_directory();
  // An existing folder is accepted here, whatever its owner or mode; those are checked below on
  // the opened descriptor.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "[CudaRuntimeBackend] reference trace refused: cannot create %s: %s\n",
                 dir.c_str(), std::strerror(errno));
    return false;
  }
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // The checks use fstat on the descriptor, and openat later uses the same descriptor, so the
  // folder that was checked is the one written to even if the path is renamed in between. Mask
  // 0077 covers the group and other bits: 0700 passes, 0750 is refused.
  if (dir_fd < 0 || ::fstat(dir_fd, &st) != 0 || st.st_uid != ::getuid() ||
      (st.st_mode & 0077) != 0) {
    if (dir_fd >= 0) ::close(dir_fd);
    std::fprintf(stderr,
                 "[CudaRuntimeBackend] reference trace refused: %s is not a private folder of "
                 "this user\n",
                 dir.c_str());
    return false;
  }
  const int fd =
      ::openat(dir_fd, path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(dir_fd);
  if (fd < 0) {
    std::fprintf(stderr, "[CudaRuntimeBackend] reference trace refused: cannot open %s/%s: %s\n",
                 dir.c_str(), path_.c_str(), std::strerror(errno));
    return false;
  }
  // On success the stream owns fd and fclose closes both; on failure fd is still ours and has to
  // be closed by hand.
  out_ = ::fdopen(fd, "w");
  if (!out_) {
    ::close(fd);
    return false;
  }
  std::fputs(
      "event\tframe\tbackend\tstatus\tx\ty\tw\th\tscore\traw_score\tmax2_score\trel_scale\t"
      "target_scale\n",
      out_);
  // A false result here leaves out_ set, unlike the earlier failures. log() therefore closes the
  // stream itself when open_ fails.
  return !std::ferror(out_);
}

// Appends one row, opening the file on the first call. An empty path switches tracing off, and a
// failed open or write makes later calls return without effect, so tracing trouble does not reach
// the tracker.
void ReferenceTraceWriter::log(const std::string& event, int32_t frame, const std::string& backend,
                               const std::string& status, const cv::Rect_<int>& box, float score,
                               float raw_score, float max2_score, float rel_scale,
                               float target_scale) {
  if (path_.empty()) return;
  if (!opened_) {
    // Set before the attempt, so a refused file is reported once and not again on each frame.
    opened_ = true;
    if (!open_()) {
      if (out_) {
        std::fclose(out_);
        out_ = nullptr;
      }
      return;
    }
  }
  if (!out_ || std::ferror(out_)) return;
  // Default stream formatting of doubles: six significant digits, shortest form.
  std::ostringstream line;
  line << event << '\t' << frame << '\t' << backend << '\t' << clean_status(status) << '\t' << box.x
       << '\t' << box.y << '\t' << box.width << '\t' << box.height << '\t'
       << static_cast<double>(score) << '\t' << static_cast<double>(raw_score) << '\t'
       << static_cast<double>(max2_score) << '\t' << static_cast<double>(rel_scale) << '\t'
       << static_cast<double>(target_scale) << '\n';
  const std::string text = line.str();
  std::fwrite(text.data(), 1, text.size(), out_);
  // Flushing after each row keeps the rows written so far readable if the process ends abruptly.
  std::fflush(out_);
}

// ---- free helpers ---------------------------------------------------------------------------

cv::Rect_<int> clamp_rect(const cv::Rect_<int>& rect, const cv::Size_<int>& image_size) {
  // The size is limited first and the corner second, so the box moves inward and keeps its width
  // where it can. With an image 100 wide, x=90 and width=30 give x=70 and width=30. An empty image
  // counts as 1 x 1.
  const int W = std::max(image_size.width, 1);
  const int H = std::max(image_size.height, 1);
  const int w = std::min(std::max(rect.width, 1), W);
  const int h = std::min(std::max(rect.height, 1), H);
  int x = std::max(rect.x, 0);
  int y = std::max(rect.y, 0);
  if (x + w > W) x = W - w;
  if (y + h > H) y = H - h;
  return {x, y, w, h};
}

namespace {

// One axis of replicated_square: the image span [first, last) to copy and the border before and
// after it, so that before + (last - first) + after == side.
void replicated_span(int start, int side, int length, int* first, int* last, int* before,
                     int* after) {
  // For side 10 and length 100, start -3 copies [0, 7) with 3 pixels before. Start -20 copies
  // pixel 0 alone with 9 before, and start 120 copies pixel 99 with 9 after. The copied span holds
  // at least one pixel, which border replication needs.
  if (start + side <= 0) {  // wholly before the image: its first pixel repeated
    *first = 0;
    *last = 1;
  } else if (start >= length) {  // wholly after it: its last pixel repeated
    *first = length - 1;
    *last = length;
  } else {
    *first = std::max(start, 0);
    *last = std::min(start + side, length);
  }
  *before = std::max(0, std::min(*first - start, side - (*last - *first)));
  *after = side - (*last - *first) - *before;
}

}  // namespace

cv::Mat replicated_square(const cv::Mat& image, int left, int top, int side) {
  if (image.empty() || side < 1) return {};
  // A square wholly inside comes back as a view that shares pixels with the image. Writing to it
  // would change the image, and the caller needs a clone for a separate buffer. The bordered path
  // below returns its own pixels.
  if (left >= 0 && top >= 0 && left + side <= image.cols && top + side <= image.rows)
    return image(cv::Rect(left, top, side, side));
  int x0 = 0, x1 = 0, pad_left = 0, pad_right = 0;
  int y0 = 0, y1 = 0, pad_top = 0, pad_bottom = 0;
  replicated_span(left, side, image.cols, &x0, &x1, &pad_left, &pad_right);
  replicated_span(top, side, image.rows, &y0, &y1, &pad_top, &pad_bottom);
  // Only the part of the image the square touches is extended, which gives the pixels of the
  // whole image extended; a square wholly outside repeats the nearest edge row or column.
  cv::Mat square;
  cv::copyMakeBorder(image(cv::Rect(x0, y0, x1 - x0, y1 - y0)), square, pad_top, pad_bottom,
                     pad_left, pad_right, cv::BORDER_REPLICATE);
  return square;
}

// ---- life cycle -----------------------------------------------------------------------------

CudaRuntimeBackend::CudaRuntimeBackend(NativeCppBackend::Config config)
    : config_(std::move(config)),
      trace_writer_(std::make_unique<ReferenceTraceWriter>(config_.reference_trace_path)) {}

// The training job is waited for before the networks and optimisers are released, so it cannot be
// left running on members that are already gone.
CudaRuntimeBackend::~CudaRuntimeBackend() {
  if (training_job_.valid()) {
    std::fprintf(stderr, "[CudaRuntimeBackend][train] shutdown wait active_job=%d\n",
                 active_training_job_.load());
    training_job_.wait();
  }
  worker_backbones_.clear();
  backbone_.reset();
  joint_optimizer_.reset();
  filter_trainer_.reset();
}

std::string CudaRuntimeBackend::not_implemented_error_(const char* stage) const {
  std::string text = "runtime_backend='" + config_.runtime_backend +
                     "' selected, but this ATOM stage is not implemented";
  if (stage && *stage) text += std::string(" at stage '") + stage + "'";
  return text;
}

// The config pointer is both input and output. Settings that need a new start are put back to
// their current values, and the caller receives the configuration really in force, with a note in
// status for each one put back.
bool CudaRuntimeBackend::updateConfig(NativeCppBackend::Config* config, std::string* status) {
  auto add_note = [status](const std::string& note) {
    if (!status || note.empty()) return;
    if (!status->empty()) *status += "; ";
    *status += note;
  };
  if (!config) {
    if (status) *status = "invalid_config_pointer";
    return false;
  }
  if (status) status->clear();
  // The earlier job is collected before state_mutex_ is taken below; a job needing that mutex to
  // finish could otherwise block this call for good. An exception from it becomes a note and does
  // not stop the update.
  if (training_job_.valid()) {
    const std::string exception = collect_training_job_(true);
    if (!exception.empty()) add_note("previous_training_exception=" + exception);
  }
  NativeCppBackend::Config candidate = *config;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // This field and the five after it are compared with the running values and restored on a
    // difference, so a mixed request still applies its other settings.
    if (candidate.runtime_backend != config_.runtime_backend) {
      candidate.runtime_backend = config_.runtime_backend;
      add_note("runtime_backend requires reinit");
    }
    if (candidate.trt_engine_path != config_.trt_engine_path) {
      candidate.trt_engine_path = config_.trt_engine_path;
      add_note("trt_engine_path requires reinit");
    }
    if (candidate.template_size != config_.template_size) {
      candidate.template_size = config_.template_size;
      add_note("template_size requires reinit");
    }
    if (candidate.search_size != config_.search_size) {
      candidate.search_size = config_.search_size;
      add_note("search_size requires reinit");
    }
    if (candidate.compressed_dim != config_.compressed_dim) {
      candidate.compressed_dim = config_.compressed_dim;
      add_note("compressed_dim requires reinit");
    }
    if (candidate.use_projection_matrix != config_.use_projection_matrix) {
      candidate.use_projection_matrix = config_.use_projection_matrix;
      add_note("use_projection_matrix requires reinit");
    }
    // The differences are worked out before config_ is overwritten; afterwards both sides would be
    // equal and neither the trace nor the filter would follow the change.
    const bool trace_changed = candidate.reference_trace_path != config_.reference_trace_path;
    auto differs = [](float a, float b) { return std::fabs(a - b) > 1e-9f; };
    const bool scale_changed = candidate.enable_scale_predictor != config_.enable_scale_predictor ||
                               differs(candidate.scale_predictor_process_noise_scale,
                                       config_.scale_predictor_process_noise_scale) ||
                               differs(candidate.scale_predictor_process_noise_velocity,
                                       config_.scale_predictor_process_noise_velocity) ||
                               differs(candidate.scale_predictor_measurement_noise_scale,
                                       config_.scale_predictor_measurement_noise_scale);
    config_ = candidate;
    // Replacing the writer closes the old file. With an unchanged name the writer stays, because a
    // new one would truncate the trace on its first row.
    if (trace_changed)
      trace_writer_ = std::make_unique<ReferenceTraceWriter>(config_.reference_trace_path);
    // Changed noise settings restart the filter from the current scale, since its covariance was
    // built with the old ones. Switching the predictor off clears the filter.
    if (scale_changed) {
      if (!config_.enable_scale_predictor)
        reset_scale_kalman_();
      else
        seed_scale_kalman_(std::max(target_scale_, 1e-6f));
    }
  }
  *config = candidate;
  if (status && status->empty()) *status = "config_updated";
  return true;
}

// ---- scale ----------------------------------------------------------------------------------

float CudaRuntimeBackend::clamp_target_scale_physical_(float s) const {
  if (s < min_scale_factor_) s = min_scale_factor_;
  if (s > max_scale_factor_) s = max_scale_factor_;
  return s;
}

float CudaRuntimeBackend::clamp_target_scale_(float s) const {
  s = clamp_target_scale_physical_(s);
  // An initial scale near zero means no reference has been set, so only the physical limits apply.
  if (initial_target_scale_ > 1e-6f) {
    const float a = config_.min_ratio_from_initial_size;
    const float b = config_.max_ratio_from_initial_size;
    // The two ratios may come in either order. With 2.0 and 0.5 and an initial scale of 1.2, the
    // result is held between 0.6 and 2.4. This band is applied after the physical limits, so it
    // decides where the two disagree.
    const float lo = std::max(std::min(a, b), 0.001f);
    const float hi = std::max(std::max(a, b), lo);
    if (s < initial_target_scale_ * lo) s = initial_target_scale_ * lo;
    if (s > initial_target_scale_ * hi) s = initial_target_scale_ * hi;
  }
  return s;
}

// Clearing the seeded flag is what matters to filter_target_scale_: its next measurement starts
// the filter afresh and the values below are replaced.
void CudaRuntimeBackend::reset_scale_kalman_() {
  scale_kalman_seeded_ = false;
  scale_kalman_log_scale_ = 0.0f;
  scale_kalman_velocity_ = 0.0f;
  scale_kalman_cov_[0] = 1.0f;
  scale_kalman_cov_[1] = 0.0f;
  scale_kalman_cov_[2] = 0.0f;
  scale_kalman_cov_[3] = 1.0f;
}

// Starts the filter at a known scale with zero velocity. The initial variances come from the
// measurement and velocity noise, with a floor of 1e-4 so that the filter stays open to
// correction.
void CudaRuntimeBackend::seed_scale_kalman_(float scale) {
  const float s = clamp_target_scale_(scale);
  scale_kalman_seeded_ = true;
  scale_kalman_log_scale_ = std::log(std::max(s, 1e-6f));
  scale_kalman_velocity_ = 0.0f;
  scale_kalman_cov_[0] = std::max(config_.scale_predictor_measurement_noise_scale, 1e-4f);
  scale_kalman_cov_[1] = 0.0f;
  scale_kalman_cov_[2] = 0.0f;
  scale_kalman_cov_[3] = std::max(config_.scale_predictor_process_noise_velocity, 1e-4f);
}

// Smooths a measured scale with a two-state Kalman filter over log scale and its change per call.
// Working in logs makes doubling and halving equal steps in opposite directions and keeps the
// result positive.
float CudaRuntimeBackend::filter_target_scale_(float scale) {
  const float z = std::max(clamp_target_scale_(scale), 1e-6f);
  if (!config_.enable_scale_predictor) return z;
  // The first measurement becomes the starting state and is returned unsmoothed, as there is no
  // prediction to weigh it against.
  if (!scale_kalman_seeded_) {
    seed_scale_kalman_(clamp_target_scale_(z));
    return z;
  }
  const float q0 = std::max(config_.scale_predictor_process_noise_scale, 1e-8f);
  const float q1 = std::max(config_.scale_predictor_process_noise_velocity, 1e-8f);
  const float r = std::max(config_.scale_predictor_measurement_noise_scale, 1e-8f);
  float* P = scale_kalman_cov_;
  // Prediction over one step: the log scale moves on by the velocity and the velocity stays. The
  // four p values are the covariance carried through that same step, with the process noise added
  // on the diagonal.
  const float x0p = scale_kalman_log_scale_ + scale_kalman_velocity_;
  const float x1p = scale_kalman_velocity_;
  const float p00 = P[0] + P[1] + P[2] + P[3] + q0;
  const float p01 = P[1] + P[3];
  const float p10 = P[2] + P[3];
  const float p11 = P[3] + q1;
  const float y = std::log(z) - x0p;
  // The gain weighs prediction against measurement. With p00=0.03 and r=0.01, S is 0.04 and k0 is
  // 0.75, so three quarters of the log error is taken over. The floor on r keeps the divisor above
  // zero.
  const float S = p00 + r;
  const float k0 = p00 / S;
  const float k1 = p10 / S;
  scale_kalman_log_scale_ = x0p + k0 * y;
  scale_kalman_velocity_ = x1p + k1 * y;
  P[0] = (1.0f - k0) * p00;
  P[3] = p11 - k1 * p01;
  // Both off-diagonal terms are equal in exact arithmetic; averaging them stops rounding from
  // making the covariance drift out of symmetry.
  const float off = ((1.0f - k0) * p01 + (p10 - k1 * p00)) / 2.0f;
  P[1] = off;
  P[2] = off;
  // The limits apply to the returned scale, while the stored log scale keeps its unclamped value.
  return clamp_target_scale_(std::exp(scale_kalman_log_scale_));
}

// Size is updated before position because the position limits depend on the new size. Without a
// scale, the size and the scale filter are left alone and just the centre moves.
void CudaRuntimeBackend::update_state_(cv::Point_<float> center, std::optional<float> scale,
                                       cv::Size_<int> size) {
  if (scale) {
    float s = clamp_target_scale_(*scale);
    if (config_.enable_scale_predictor) s = filter_target_scale_(s);
    target_scale_ = s;
    target_sz_ = {std::max(s * base_target_sz_.width, 2.0f),
                  std::max(s * base_target_sz_.height, 2.0f)};
  }
  const float w = target_sz_.width;
  const float h = target_sz_.height;
  // The centre may leave the image by 30 percent of the target's size. For a target 100 wide in an
  // image 640 wide, x stays between -30 and 670.
  target_pos_.x =
      std::min(std::max(center.x, -0.3f * w), static_cast<float>(size.width) + 0.3f * w);
  target_pos_.y =
      std::min(std::max(center.y, -0.3f * h), static_cast<float>(size.height) + 0.3f * h);
}

void CudaRuntimeBackend::apply_external_state_(cv::Point_<float> center, std::optional<float> scale,
                                               cv::Size_<int> size, bool reset_initial) {
  if (scale) {
    float s = std::max(*scale, 1e-6f);
    if (reset_initial) {
      // A reset uses the physical limits alone, because the ratio band still refers to the
      // previous initial scale. The new initial scale must be stored before the filter is seeded
      // below, since seeding clamps against it.
      s = clamp_target_scale_physical_(s);
      target_scale_ = s;
      initial_target_scale_ = s;
    } else {
      s = clamp_target_scale_(s);
      target_scale_ = s;
    }
    target_sz_ = {std::max(s * base_target_sz_.width, 2.0f),
                  std::max(s * base_target_sz_.height, 2.0f)};
    if (config_.enable_scale_predictor) seed_scale_kalman_(s);
  }
  // Passing no scale places the centre without sending the outside scale through the filter, which
  // would smooth it towards older measurements.
  update_state_(center, std::nullopt, size);
}

// Clears the counters and the motion estimate, so that nothing measured before the target was
// placed influences the frames that follow.
void CudaRuntimeBackend::enter_recovery_mode_() {
  reacquisition_active_ = config_.prefer_stable_reacquisition;
  reacquire_confirm_frames_ = 0;
  reacquire_elapsed_frames_ = 0;
  jump_hold_frames_ = 0;
  motion_velocity_ = {0.0f, 0.0f};  // the target was placed from outside
  motion_gap_frames_ = 0;
}

cv::Rect_<int> CudaRuntimeBackend::bbox_from_state_(cv::Size_<int> size) const {
  const int W = std::max(size.width, 1);
  const int H = std::max(size.height, 1);
  const float w2 = std::max(target_sz_.width, 2.0f);
  const float h2 = std::max(target_sz_.height, 2.0f);
  // lround rounds halves away from zero: a centre at 50 with width 21 gives 39.5 and a left edge
  // of 40.
  int left = static_cast<int>(std::lround(target_pos_.x - w2 / 2.0f));
  int top = static_cast<int>(std::lround(target_pos_.y - h2 / 2.0f));
  int width = std::min(std::max(static_cast<int>(std::lround(w2)), 2), W);
  int height = std::min(std::max(static_cast<int>(std::lround(h2)), 2), H);
  left = std::max(left, 0);
  top = std::max(top, 0);
  // Width is at most W, so shifting the box back cannot make the left edge negative.
  if (left + width > W) left = W - width;
  if (top + height > H) top = H - height;
  return {left, top, width, height};
}

// The same box without rounding. The size is limited to the image before the corner is derived, so
// a target larger than the image yields the full image side starting at 0.
cv::Rect_<float> CudaRuntimeBackend::bboxf_from_state_(cv::Size_<int> size) const {
  const float W = static_cast<float>(std::max(size.width, 1));
  const float H = static_cast<float>(std::max(size.height, 1));
  const float width = std::min(std::max(target_sz_.width, 2.0f), W);
  const float height = std::min(std::max(target_sz_.height, 2.0f), H);
  float left = target_pos_.x - width / 2.0f;
  float top = target_pos_.y - height / 2.0f;
  left = std::min(std::max(left, 0.0f), std::max(W - width, 0.0f));
  top = std::min(std::max(top, 0.0f), std::max(H - height, 0.0f));
  return {left, top, width, height};
}

void CudaRuntimeBackend::trace_(const std::string& event, const std::string& status,
                                const cv::Rect_<int>& box, float score, float raw, float max2,
                                float rel_scale, float target_scale) {
  if (trace_writer_)
    trace_writer_->log(event, frame_index_, name(), status, box, score, raw, max2, rel_scale,
                       target_scale);
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
