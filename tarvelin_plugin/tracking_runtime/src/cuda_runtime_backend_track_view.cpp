// Localisation on a picture of the imaging library: the search patches are cut, resampled and
// converted to float planes by the library in one batch, then classified on the primary backbone.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "track_clocks.hpp"
#include "tracking_runtime/cuda_runtime_backend.hpp"
#include "vision/CudaAccess.hpp"
#include "vision/TensorAccess.hpp"
#include "vision/VisionPicture.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

namespace {
using Clock = std::chrono::steady_clock;
// Fractional milliseconds on a steady clock, so a change of the system time cannot distort a
// measurement.
double view_ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}
}  // namespace

bool CudaRuntimeBackend::track(const std::shared_ptr<vision::VisionPicture>& picture,
                               float view_scale_x, float view_scale_y, int view_width,
                               int view_height, base::BBox* box, float* score,
                               std::string* status) {
  return track_view_(picture, view_scale_x, view_scale_y, view_width, view_height, box, score,
                     status);
}

bool CudaRuntimeBackend::track_view_(const std::shared_ptr<vision::VisionPicture>& picture,
                                     float view_scale_x, float view_scale_y, int view_width,
                                     int view_height, base::BBox* box, float* score,
                                     std::string* status) {
  // Returns false so that each check can report and leave in one statement; a null status only
  // loses the text.
  auto fail = [status](const std::string& text) {
    if (status) *status = text;
    return false;
  };
  if (!box || !score) return fail("invalid_track_arguments");
  if (!runtime_ready_ || !initialized_) return fail("backend_not_initialized");
  if (!picture) return fail("null_frame_view");
  // The scales are tested as !(x > 0) rather than x <= 0 so that NaN is rejected too.
  if (!(view_scale_x > 0.0f) || !(view_scale_y > 0.0f) || view_width <= 0 || view_height <= 0)
    return fail("invalid_view_mapping");
  // Target geometry is kept in view pixels; the view scales turn it into picture pixels only when
  // the crops are built.
  image_size_ = {view_width, view_height};
  settle_training_(frame_index_ + 1);
  if (!has_filter_()) return fail("classifier_filter_missing");
  // lround sends halves away from zero, so a target at x = 100.5 is sampled at 101.
  const cv::Point_<float> sample_pos(static_cast<float>(std::lround(target_pos_.x)),
                                     static_cast<float>(std::lround(target_pos_.y)));
  const float t = target_scale_;
  const std::vector<float> scales = frame_scales_();
  FrameClocks clocks;
  // The total starts after settle_training_, so time spent there is not counted in it.
  clocks.total_start = Clock::now();

  const int N = config_.search_size;
  std::vector<vision::AffineCrop> crops;
  std::vector<float> factors;
  auto t0 = Clock::now();
  // A skipped scale is left out of both crops and factors, which keeps entry i of each describing
  // the same patch.
  for (const float f : scales) {
    if (!(f > 0.0f)) continue;
    int X = 0, left = 0, top = 0;
    if (!search_square_(f, &X, &left, &top)) continue;
    vision::AffineCrop crop;
    // Picture pixels per output pixel: with X = 576, N = 288 and a view scale of 1.5 the step is
    // 3.
    crop.sx = view_scale_x * static_cast<float>(X) / static_cast<float>(N);
    crop.sy = view_scale_y * static_cast<float>(X) / static_cast<float>(N);
    // Centre of the first output pixel, in coordinates where whole numbers are pixel centres. With
    // left = 10, view scale 1.5 and step 3 it is 15 + 1.5 - 0.5 = 16, the middle of picture pixels
    // 15 to 17.
    crop.x0 = static_cast<float>(left) * view_scale_x + crop.sx / 2.0f - 0.5f;
    crop.y0 = static_cast<float>(top) * view_scale_y + crop.sy / 2.0f - 0.5f;
    crops.push_back(crop);
    factors.push_back(f);
  }
  bool ok = false;
  const vision::TensorBatch batch =
      vision::tensor_access::getAffineBatchFloat32(picture, crops, N, N, 0, 1, false, &ok);
  clocks.crop = view_ms_since(t0);
  // A batch of another size would no longer line up with factors, which localize_ receives beside
  // the maps.
  if (!ok || !batch.data || batch.n != static_cast<int32_t>(crops.size()))
    return fail("gpu_affine_crop_failed");

  t0 = Clock::now();
  std::vector<cv::Mat> maps;
  std::vector<FeatureMap> features;
  std::string e;
  if (!classify_tensor_batch_on_gpu_(batch, &maps, &features, &clocks.gpu, &e))
    return fail(e.empty() ? "gpu_tensor_batch_classify_failed" : e);
  clocks.feat = view_ms_since(t0);
  return localize_(maps, features, factors, sample_pos, t, true, vision::host_access::y(*picture),
                   view_scale_x, view_scale_y, clocks, box, score, status);
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
