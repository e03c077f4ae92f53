// Target initialisation: first search patch, target state and scale limits, template features,
// projection and filter starts, augmentation, first-frame samples (direct GPU path or host path),
// sample memory and first training.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include <opencv2/imgproc.hpp>

#include "NvInferRuntime.h"
#include "trt_dims.hpp"
#include "cuda_runtime.h"
#include "tracking_runtime/cuda_runtime_backend.hpp"
#include "tracking_runtime/random_seed.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Folds ASCII letters alone and ignores the locale, so the method name from the configuration
// compares the same on each system.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Fractions of the search square's side in image pixels, applied to x and y alike, so both shifted
// patches lie on one diagonal, on opposite sides of the target.
constexpr float kInitRelativeShifts[2][2] = {{0.6f, 0.6f}, {-0.6f, -0.6f}};
// Degrees, as cv::getRotationMatrix2D expects them; a positive angle turns the patch
// counter-clockwise.
constexpr double kInitRotationAngles[2] = {10.0, -10.0};

}  // namespace

// Local state of one initialize.
struct CudaRuntimeBackend::InitRun {
  InitTimings timings;
  cv::Rect bbox;
  cv::Mat template_patch;
  FeatureMap template_raw;
  // Owned by this struct and freed in its destructor. Null means there is no device copy, and the
  // template then comes from template_raw on the host.
  float* template_device = nullptr;
  // Stream on which the copy into template_device was queued. The copy may still be pending, so
  // the stream travels with the pointer to the optimiser.
  cudaStream_t template_stream = nullptr;
  // Backbone feature size. It stays zero until the device run or the host extraction fills it, and
  // initialize reads zero as "still to be extracted".
  int32_t C = 0, H = 0, W = 0;
  bool template_extracted = false;
  bool template_line = false;
  // Entry 0 is the unmodified template and the rest are augmentations. Each carries the image
  // position for which its label is built.
  std::vector<AugPatch> patches;
  // Two blocks of C factors, one block per dropout copy: copy k scales channel c by entry k * C +
  // c.
  std::vector<float> dropout_scales;
  int32_t iterations = 1;
  std::vector<FeatureMap> features;
  std::vector<LabelMap> labels;
  // Set by the direct GPU path, which trains the filter itself, and handed to
  // finalize_init_training_ so that it knows.
  bool filter_already_trained = false;

  ~InitRun() {
    if (template_device) cudaFree(template_device);
  }
  // Both the device run and the host extraction may report the template. The flag keeps it to one
  // line per start-up, and nothing is printed while the size is unknown.
  void print_template_line() {
    if (template_line || C <= 0 || H <= 0 || W <= 0) return;
    template_line = true;
    std::fprintf(stderr, "[CudaRuntimeBackend] init stage=template_feature raw=[1,%d,%d,%d]\n", C,
                 H, W);
  }
};

// Cuts a square of side sqrt(area) * factor around center and scales it to search_size. For a
// 50x128 target and factor 5 the side is 80 * 5 = 400 pixels. Unusable input gives an empty Mat,
// which callers must test for.
cv::Mat CudaRuntimeBackend::sample_init_patch_(const cv::Mat& image, cv::Point_<float> center,
                                               float area, float factor) const {
  const float big = std::numeric_limits<float>::max();
  // The comparisons are written negated so that NaN is rejected too: NaN <= big is false. An
  // infinite centre fails the same way, before the casts to int below, which would be undefined
  // for it.
  if (image.empty() || config_.search_size < 1 || !(std::fabs(center.x) <= big) ||
      !(std::fabs(center.y) <= big))
    return {};
  // A factor of 1 or less, or NaN, counts as 1, so the square does not get smaller than the
  // target's own area.
  const float s = std::sqrt(std::max(area, 1.0f)) * (factor > 1.0f ? factor : 1.0f);
  // Also catches a NaN area, which passes through std::max and the square root unchanged.
  if (!(s > 1.0f)) return {};
  const int side = std::max(static_cast<int>(std::lround(s)), 2);
  // For an even side the extra pixel falls on the right: side 400 leaves 199 pixels before the
  // centre pixel and 200 after it. Near the border left and top may be negative.
  const int left = static_cast<int>(std::trunc(center.x)) - (side - 1) / 2;
  const int top = static_cast<int>(std::trunc(center.y)) - (side - 1) / 2;
  const cv::Mat region = replicated_square(image, left, top, side);
  cv::Mat out;
  // The clone gives the result its own pixels, whatever memory the region uses. The resize branch
  // allocates a new image anyway.
  if (side == config_.search_size)
    out = region.clone();
  else
    cv::resize(region, out, cv::Size(config_.search_size, config_.search_size), 0, 0,
               cv::INTER_LINEAR);
  return out;
}

// Queues one backbone run over the patches and returns a pointer into the backbone's own output
// buffer. It does not wait: the values are valid for work queued on *stream after this run, and
// the next inference overwrites them. The output arguments are written on success alone, so a
// caller's zeros survive a failure.
bool CudaRuntimeBackend::run_init_device_batch_(const std::vector<cv::Mat>& patches,
                                                const float** data, int32_t* count,
                                                int32_t* channels, int32_t* height, int32_t* width,
                                                cudaStream_t* stream, std::string* error) {
  auto fail = [error](const char* text) {
    if (error) *error = text;
    return false;
  };
  TrtBackbone* b = backbone_.get();
  if (!b || !b->ready) return fail("TensorRT backbone is not ready for device init batch");
  const int32_t N = static_cast<int32_t>(patches.size());
  // The device buffers are sized for b->batch patches, so a longer list must be split by the
  // caller, as build_init_samples_direct_gpu_ does.
  if (N > b->batch) return fail("TensorRT init batch request exceeds allocated capacity");
  const nvinfer1::Dims in = input_dims(N, b->input_height, b->input_width);
  if (!b->context->setInputShape(b->input_name.c_str(), in))
    return fail("failed to set TensorRT init device batch input shape");
  // Reads the shape back before the upload, so that a batch size or image size the engine did not
  // take over stops here and not as a misread buffer.
  const nvinfer1::Dims got = b->context->getTensorShape(b->input_name.c_str());
  if (got.nbDims != 4 || got.d[0] != N || got.d[2] != b->input_height || got.d[3] != b->input_width)
    return fail("TensorRT init device batch input shape mismatch");
  if (!b->context->setTensorAddress(b->input_name.c_str(), b->input_device))
    return fail("failed to bind TensorRT init device batch input tensor");
  if (!upload_trt_input_patches_(b, patches, error)) return false;
  if (!b->context->enqueueV3(b->stream))
    return fail("TensorRT enqueue failed for init device batch");
  // The backbone may expose two outputs. The name used for the shape query and the pointer handed
  // out below must come from the same choice.
  const bool second = b->second_output_preferred();
  if (!second && !b->out0_device) return fail("TensorRT init device batch output shape is invalid");
  const nvinfer1::Dims od =
      b->context->getTensorShape((second ? b->out1_name : b->out0_name).c_str());
  if (od.nbDims != 4 || od.d[0] != N || od.d[1] < 1 || od.d[2] < 1 || od.d[3] < 1)
    return fail("TensorRT init device batch output shape is invalid");
  *data = second ? b->out1_device : b->out0_device;
  *count = N;
  *channels = static_cast<int32_t>(od.d[1]);
  *height = static_cast<int32_t>(od.d[2]);
  *width = static_cast<int32_t>(od.d[3]);
  *stream = b->stream;
  return true;
}

// Host extraction of the template, done at most once per start-up: later calls return at once, so
// each path can call it without checking first. It also sets C, H and W, replacing sizes that a
// device run may have stored.
bool CudaRuntimeBackend::extract_template_feature_(InitRun& run, std::string* error) {
  if (run.template_extracted) return true;
  const auto t0 = Clock::now();
  std::string local;
  if (!extract_feature_map_(run.template_patch, &run.template_raw, &local) ||
      !run.template_raw.defined()) {
    if (error) *error = local.empty() ? "failed to extract template feature" : local;
    return false;
  }
  run.timings.template_host += ms_since(t0);
  run.template_extracted = true;
  run.C = run.template_raw.channels;
  run.H = run.template_raw.height;
  run.W = run.template_raw.width;
  run.print_template_line();
  return true;
}

// The fixed text is used only when the caller passed no error pointer, so *error has to be filled
// in before this call.
void CudaRuntimeBackend::trace_init_fail_(const std::string* error, const char* fixed,
                                          const cv::Rect_<int>& box) {
  trace_("init_fail", error ? *error : std::string(fixed), box, 0.0f, 0.0f, 0.0f, 1.0f,
         target_scale_);
}

// Returns 1 when samples, projection and filter are ready, 0 when the host path should take over,
// and -1 when the start-up must fail with *error set. Problems with an augmented chunk give 0;
// problems with the labels, the template or the optimiser's later steps give -1.
int CudaRuntimeBackend::build_init_samples_direct_gpu_(InitRun& run, std::string* error) {
  auto fail = [error](const std::string& e, const char* fallback) {
    if (error) *error = e.empty() ? std::string(fallback) : e;
    return -1;
  };
  const int32_t n = static_cast<int32_t>(run.patches.size());
  const int32_t A = n - 1;
  // Slot 0 holds the template, slots 1 to A the augmentations, and A + 1 and A + 2 the two dropout
  // copies. With all seven patches A is 6 and N is 9.
  const int32_t N = A + 3;
  const int32_t C = run.C, H = run.H, W = run.W;

  auto t0 = Clock::now();
  const LabelMap template_label = build_label_for_sample_(H, W, target_pos_, target_scale_);
  if (!template_label.defined()) {
    if (error) *error = "failed to build initialization labels";
    trace_init_fail_(error, "failed_to_build_initialization_labels",
                     clamp_rect(run.bbox, image_size_));
    return -1;
  }
  std::vector<LabelMap> labels{template_label};
  for (int32_t i = 1; i < n; ++i) {
    LabelMap l =
        build_label_for_sample_(H, W, run.patches[static_cast<size_t>(i)].center, target_scale_);
    // A missing label is replaced and not skipped, because labels and feature slots are matched by
    // index alone.
    labels.push_back(l.defined() ? std::move(l) : template_label);
  }
  // The dropout copies show the target where the template does, so both share its label.
  labels.push_back(template_label);
  labels.push_back(template_label);
  std::fprintf(stderr, "[CudaRuntimeBackend] init stage=aug_raw count=%zu\n", labels.size());
  std::vector<float> label_values;
  // The joint optimiser takes all labels as one flat array in slot order.
  for (const LabelMap& l : labels)
    label_values.insert(label_values.end(), l.data.begin(), l.data.end());
  run.timings.direct_labels += ms_since(t0);

  std::vector<float> filter, projection;
  {
    // Start values are copied under the lock, so state_mutex_ is not held during the long
    // optimisation.
    std::lock_guard<std::mutex> lock(state_mutex_);
    filter = filter_weights_;
    projection = projection_matrix_;
  }
  const float lambda_f = std::max(config_.filter_regularization, config_.min_filter_regularization);
  const float lambda_p = config_.projection_regularization;
  std::fprintf(stderr, "[CudaRuntimeBackend] init stage=joint_opt start samples=%d\n", N);

  // Held until the function returns, since the view and the download further down still read the
  // optimiser's buffers. state_mutex_ is taken inside it later, so code that needs both must lock
  // in this order.
  std::unique_lock<std::mutex> joint_lock(joint_optimizer_mutex_);
  if (!joint_optimizer_) joint_optimizer_ = std::make_unique<CudaJointOptimizer>();
  joint_optimizer_->set_cancel_flag(cancel_.get());
  std::string e;
  if (!joint_optimizer_->ensure_capacity(N, C, projection_output_dim_, H, W, filter_height_,
                                         filter_width_, &e))
    return fail(e, "CUDA joint optimizer failed to initialize buffers");
  CudaJointOptimizer::RawFeatureSpan span;
  if (run.template_device) {
    span.device_data = run.template_device;
    span.stream = run.template_stream;
  } else {
    // Without a device copy, initialize has already extracted the template on the host, so this
    // normally returns at once.
    if (!extract_template_feature_(run, &e))
      return fail(e, "failed to extract template feature for direct GPU init");
    span.host_data = run.template_raw.data.data();
  }
  span.first_sample = 0;
  span.sample_count = 1;
  t0 = Clock::now();
  if (!joint_optimizer_->preload_raw_feature_spans({span}, &e))
    return fail(e, "CUDA joint optimizer failed to preload init raw features");
  run.timings.direct_preload += ms_since(t0);

  if (A > 0) {
    // Chunks are as large as the backbone's batch. For A = 6 and K = 4 the first run fills slots 1
    // to 4 and the second fills slots 5 and 6.
    const int32_t K = std::max(1, backbone_->batch);
    cudaEvent_t copied = nullptr;
    for (int32_t start = 0; start < A; start += K) {
      const int32_t len = std::min(K, A - start);
      std::vector<cv::Mat> chunk;
      for (int32_t i = 0; i < len; ++i)
        chunk.push_back(run.patches[static_cast<size_t>(start + 1 + i)].patch);
      // The next inference rewrites the backbone's output buffer: it waits until the optimiser
      // has copied the previous chunk out of it.
      if (copied) {
        // This makes the backbone's stream wait on the GPU; the host thread carries on queueing.
        cudaStreamWaitEvent(backbone_->stream, copied, 0);
      }
      const float* data = nullptr;
      int32_t count = 0, c = 0, h = 0, w = 0;
      cudaStream_t stream = nullptr;
      std::string be;
      t0 = Clock::now();
      const bool ran = run_init_device_batch_(chunk, &data, &count, &c, &h, &w, &stream, &be);
      run.timings.direct_trt += ms_since(t0);
      // Drops the event and reports 0. Slots already loaded are simply abandoned, because the host
      // path builds its own sample list from run.patches.
      auto fall_back = [&]() {
        if (copied) cudaEventDestroy(copied);
        return 0;
      };
      if (!ran) {
        std::fprintf(stderr,
                     "[CudaRuntimeBackend] init: direct GPU augmented batch chunk unavailable, "
                     "falling back to host extraction: %s\n",
                     be.empty() ? "unknown_error" : be.c_str());
        return fall_back();
      }
      // The optimiser's buffers were sized from the template's C, H and W, so a chunk of another
      // shape cannot go into them.
      if (count != len || c != C || h != H || w != W) {
        std::fprintf(stderr,
                     "[CudaRuntimeBackend] init: direct GPU augmented batch chunk shape mismatch, "
                     "falling back to host extraction\n");
        return fall_back();
      }
      CudaJointOptimizer::RawFeatureSpan chunk_span;
      chunk_span.device_data = data;
      // Shifted by one because slot 0 belongs to the template.
      chunk_span.first_sample = start + 1;
      chunk_span.sample_count = count;
      chunk_span.stream = stream;
      t0 = Clock::now();
      if (!joint_optimizer_->preload_raw_feature_spans({chunk_span}, &be)) {
        std::fprintf(stderr,
                     "[CudaRuntimeBackend] init: direct GPU augmented batch chunk preload failed, "
                     "falling back to host extraction: %s\n",
                     be.empty() ? "unknown_error" : be.c_str());
        return fall_back();
      }
      run.timings.direct_preload += ms_since(t0);
      // After the last chunk no further inference in this loop touches the output buffer, so no
      // event is recorded.
      if (start + K < A) {
        // One event is created on first use and recorded again for each later chunk.
        if (!copied && cudaEventCreateWithFlags(&copied, cudaEventDisableTiming) != cudaSuccess)
          copied = nullptr;
        // Without a usable event the host blocks until the optimiser's stream has drained. That
        // gives the same ordering, and the null event makes the next round skip its wait.
        if (!copied || cudaEventRecord(copied, joint_optimizer_->stream()) != cudaSuccess) {
          if (copied) cudaEventDestroy(copied);
          copied = nullptr;
          cudaStreamSynchronize(joint_optimizer_->stream());
        }
      }
    }
    if (copied) cudaEventDestroy(copied);
  }
  // Set after the last chunk is loaded, so a fallback leaves the path unset for the host path to
  // name.
  run.timings.path = "direct_gpu";

  if (!run.dropout_scales.empty()) {
    t0 = Clock::now();
    // Derives both copies from slot 0 and places them from slot A + 1 on. The template must
    // therefore be loaded before this, and the optimiser run after it.
    if (!joint_optimizer_->materialize_scaled_sample_copies(0, A + 1, 2, run.dropout_scales, &e))
      return fail(e, "CUDA joint optimizer failed to materialize init dropout samples");
    run.timings.direct_dropout += ms_since(t0);
  }
  const int G = std::max(1, config_.init_gn_iterations);
  // The CG budget is shared among the Gauss-Newton rounds: 50 iterations over 6 rounds give 8
  // each, with the remainder dropped. A budget smaller than G still gives one per round.
  const int Kcg =
      static_cast<int>(std::max(1u, static_cast<unsigned>(std::max(1, config_.init_cg_iterations)) /
                                        static_cast<unsigned>(G)));
  std::vector<float> filter_out, projection_out;
  t0 = Clock::now();
  // Each sample has the same weight 1/N, about 0.111 for nine samples.
  if (!joint_optimizer_->optimize_preloaded_raw_features(
          label_values, N, filter, projection, lambda_f, lambda_p,
          1.0f / static_cast<float>(std::max(N, 1)), G, Kcg, &filter_out, &projection_out, &e))
    return fail(e, "CUDA joint optimizer failed to optimize jointly");
  run.timings.joint_opt += ms_since(t0);
  {
    // Both results are stored under one lock together with their version counters, so a reader
    // holding the lock cannot pair a new projection with an old filter.
    std::lock_guard<std::mutex> lock(state_mutex_);
    projection_matrix_ = std::move(projection_out);
    filter_weights_ = std::move(filter_out);
    ++projection_version_;
    ++filter_version_;
  }
  CudaJointOptimizer::ProjectedFeatureView view;
  if (!joint_optimizer_->get_projected_feature_device_view(&view, &e))
    return fail(e, "CUDA joint optimizer failed to expose projected init features");
  t0 = Clock::now();
  // Trains the filter on the projected features while they are still on the device. The labels
  // keep slot order, which is also the order of the batch.
  if (!train_filter_from_device_batch_(view.data, view.stream, labels, view.samples, view.channels,
                                       view.height, view.width, run.iterations, &e))
    return fail(e, "CUDA filter trainer failed on direct init projected batch");
  run.timings.direct_filter_train += ms_since(t0);
  std::vector<float> values;
  t0 = Clock::now();
  if (!joint_optimizer_->download_projected_features(&values, &e))
    return fail(e, "CUDA joint optimizer failed to export projected init features");
  run.timings.projected_download += ms_since(t0);
  const int32_t P = projection_output_dim_;
  // Floats per projected sample: 64 channels of 18x18 would give 20736, and sample i starts at i *
  // stride.
  const size_t stride = static_cast<size_t>(P) * H * W;
  run.features.clear();
  for (int32_t i = 0; i < N; ++i) {
    FeatureMap m;
    m.num = 1;
    m.channels = P;
    m.height = H;
    m.width = W;
    if (values.size() >= (static_cast<size_t>(i) + 1) * stride)
      m.data.assign(values.begin() + static_cast<std::ptrdiff_t>(i * stride),
                    values.begin() + static_cast<std::ptrdiff_t>((i + 1) * stride));
    // Pushed for each slot, so features and labels stay equally long and index i means the same
    // sample in both.
    run.features.push_back(std::move(m));
  }
  std::fprintf(stderr, "[CudaRuntimeBackend] init stage=joint_opt done samples=%d\n", N);
  run.labels = std::move(labels);
  run.filter_already_trained = true;
  return 1;
}

// Builds the same kinds of sample as the direct path, but in host memory and with more tolerance:
// an augmentation that fails is left out. It does not train the filter and leaves that to
// finalize_init_training_.
bool CudaRuntimeBackend::build_init_samples_host_(InitRun& run, std::string* error) {
  if (run.timings.path == "unresolved") run.timings.path = "host_path";
  std::string e;
  if (!extract_template_feature_(run, &e)) {
    if (error) *error = e.empty() ? "failed to extract template feature" : e;
    trace_init_fail_(error, "failed_to_extract_template_feature", cv::Rect_<int>(0, 0, 0, 0));
    return false;
  }
  // Keeps each feature map with its own centre, so dropping a failed augmentation cannot shift the
  // labels of those after it.
  struct Raw {
    FeatureMap feature;
    cv::Point_<float> center;
  };
  std::vector<Raw> samples;
  samples.push_back({run.template_raw, target_pos_});
  const size_t n = run.patches.size();
  auto t0 = Clock::now();
  if (n > 1) {
    std::vector<cv::Mat> aug;
    for (size_t i = 1; i < n; ++i) aug.push_back(run.patches[i].patch);
    std::vector<FeatureMap> maps = extract_feature_maps_batched_(aug);
    // The batched result is taken whole or not at all. One missing map sends all augmentations
    // through the one-by-one extraction below.
    bool all = maps.size() == n - 1;
    for (const FeatureMap& m : maps) all = all && m.defined();
    if (all) {
      for (size_t i = 1; i < n; ++i)
        samples.push_back({std::move(maps[i - 1]), run.patches[i].center});
    } else {
      std::fprintf(stderr,
                   "[CudaRuntimeBackend] init: batched augmented feature extraction unavailable, "
                   "falling back to sequential\n");
      for (size_t i = 1; i < n; ++i) {
        FeatureMap m;
        std::string fe;
        if (!extract_feature_map_(run.patches[i].patch, &m, &fe) || !m.defined()) {
          std::fprintf(stderr, "[CudaRuntimeBackend] init skip augmented sample %zu: %s\n", i,
                       fe.empty() ? "feature extraction failed" : fe.c_str());
          continue;
        }
        samples.push_back({std::move(m), run.patches[i].center});
      }
    }
  }
  run.timings.host_aug_feat += ms_since(t0);
  t0 = Clock::now();
  if (!extract_template_feature_(run, &e)) {
    if (error) *error = e.empty() ? "failed to build host dropout samples" : e;
    return false;
  }
  const int32_t C = run.template_raw.channels;
  const size_t plane = static_cast<size_t>(run.template_raw.height) * run.template_raw.width;
  // Needs both blocks of factors; with fewer, the dropout copies are left out and the other
  // samples are used alone.
  if (run.dropout_scales.size() >= 2 * static_cast<size_t>(C)) {
    for (int k = 0; k < 2; ++k) {
      FeatureMap d = run.template_raw;
      for (int32_t c = 0; c < C; ++c) {
        const float f = run.dropout_scales[static_cast<size_t>(k) * C + c];
        // Feature data is stored channel after channel, so channel c covers the plane values from
        // c * plane on, and one factor scales or zeroes the whole channel.
        for (size_t p = 0; p < plane; ++p) d.data[static_cast<size_t>(c) * plane + p] *= f;
      }
      samples.push_back({std::move(d), target_pos_});
    }
  }
  run.timings.host_dropout += ms_since(t0);
  std::fprintf(stderr, "[CudaRuntimeBackend] init stage=aug_raw count=%zu\n", samples.size());

  t0 = Clock::now();
  LabelMap template_label = build_label_for_sample_(run.H, run.W, target_pos_, target_scale_);
  std::vector<LabelMap> labels;
  for (const Raw& s : samples) {
    LabelMap l = build_label_for_sample_(s.feature, s.center, target_scale_);
    // Keeps labels parallel to samples when a single label cannot be built.
    labels.push_back(l.defined() ? std::move(l) : template_label);
  }
  run.timings.host_labels += ms_since(t0);
  if (!template_label.defined() || labels.empty()) {
    std::fprintf(stderr,
                 "[CudaRuntimeBackend] init fallback: augmented labels unavailable, using "
                 "template-only initialization\n");
    samples.resize(1);
    samples[0] = {run.template_raw, target_pos_};
    template_label = build_label_for_sample_(run.H, run.W, target_pos_, target_scale_);
    if (!template_label.defined()) {
      if (error) *error = "failed to build initialization labels";
      trace_init_fail_(error, "failed_to_build_initialization_labels",
                       clamp_rect(run.bbox, image_size_));
      return false;
    }
    labels = {template_label};
  }
  std::vector<FeatureMap> projected;
  bool joint = false;
  if (config_.use_projection_matrix && config_.update_projection_matrix &&
      !projection_matrix_.empty()) {
    const size_t M = std::min(samples.size(), labels.size());
    std::fprintf(stderr, "[CudaRuntimeBackend] init stage=joint_opt start samples=%zu\n", M);
    if (M > 0) {
      // Points into samples, so that vector must not grow or shrink until optimize_joint_init_ has
      // returned.
      std::vector<const FeatureMap*> raw;
      std::vector<LabelMap> lab;
      for (size_t i = 0; i < M; ++i) {
        raw.push_back(&samples[i].feature);
        lab.push_back(labels[i]);
      }
      t0 = Clock::now();
      // A failure here ends the start-up; there is no step back to separate projection.
      if (!optimize_joint_init_(raw, lab, &projected, error)) return false;
      run.timings.joint_opt += ms_since(t0);
      joint = true;
      std::fprintf(stderr, "[CudaRuntimeBackend] init stage=joint_opt done samples=%zu\n", M);
    }
  }
  t0 = Clock::now();
  const size_t M = std::min(samples.size(), labels.size());
  run.features.clear();
  run.labels.clear();
  // Joint results are used only if projected maps, samples and labels agree in number. Otherwise
  // index i could pair a map with another sample's label, and each raw map is projected separately
  // instead.
  const bool use_projected =
      joint && projected.size() == samples.size() && labels.size() == projected.size();
  for (size_t i = 0; i < M; ++i) {
    FeatureMap f = use_projected ? projected[i] : project_feature_(samples[i].feature);
    // Feature and label are skipped together, which keeps the two lists paired.
    if (!f.defined()) continue;
    run.features.push_back(std::move(f));
    run.labels.push_back(labels[i]);
  }
  run.timings.host_project += ms_since(t0);
  run.filter_already_trained = false;
  return true;
}

// Last resort when the first training on the full set fails: one sample, the template, goes
// through projection, label, memory and training. It sends no trace itself; initialize does that.
bool CudaRuntimeBackend::init_template_only_(InitRun& run, std::string* error) {
  const auto t0 = Clock::now();
  std::string e;
  if (!run.template_extracted && !extract_template_feature_(run, &e)) {
    if (error) *error = e.empty() ? "failed to extract template feature" : e;
    return false;
  }
  const FeatureMap projected = project_feature_(run.template_raw);
  if (!projected.defined()) {
    if (error) *error = "failed to project template feature";
    return false;
  }
  // The label takes its size from the projected map, since the two are compared cell by cell in
  // training.
  const LabelMap label =
      build_label_for_sample_(projected.height, projected.width, target_pos_, target_scale_);
  if (!label.defined()) {
    if (error) *error = "failed to build template label";
    return false;
  }
  // The memory has to be filled first, because the training below reads its samples from there.
  if (!batch_init_memory_({projected}, {label})) {
    if (error) *error = "failed to initialize template-only training memory";
    return false;
  }
  run.timings.memory_init += ms_since(t0);
  const auto t1 = Clock::now();
  if (!train_filter_from_memory_(run.iterations, config_.sample_memory_size, nullptr, nullptr)) {
    if (error) *error = "failed to optimize template-only classifier";
    return false;
  }
  run.timings.memory_train += ms_since(t1);
  // Counted from the start of the function, so it includes the memory_init and memory_train times
  // and must not be added to them.
  run.timings.template_only += ms_since(t0);
  run.timings.path = "template_only";
  return true;
}

bool CudaRuntimeBackend::initialize(const cv::Mat& image, const cv::Rect& bbox,
                                    std::string* error) {
  const auto t_start = Clock::now();
  InitRun run;
  run.bbox = bbox;
  const int32_t frame_before = frame_index_;
  auto trace_fail = [&](const char* fixed, const cv::Rect_<int>& box) {
    trace_("init_fail", error ? *error : std::string(fixed), box, 0.0f, 0.0f, 0.0f, 1.0f,
           target_scale_);
  };
  // Writes *error before tracing, because the trace prefers that text to the fixed one.
  auto fail = [&](const std::string& text, const char* fixed, bool trace,
                  const cv::Rect_<int>& box) {
    if (error) *error = text;
    if (trace) trace_fail(fixed, box);
    return false;
  };
  (void)frame_before;
  // A start-up nobody waits for any more stops at the next of these checks.
  auto cancelled = [&]() {
    if (!cancelled_()) return false;
    if (error) *error = "initialization cancelled";
    return true;
  };

  // 2. A job of the previous target.
  auto t0 = Clock::now();
  if (training_job_.valid()) {
    const std::string exception = collect_training_job_(false);
    // A failure of the old target's job is logged and does not stop the new target from starting.
    if (!exception.empty())
      std::fprintf(stderr, "[CudaRuntimeBackend][train] initialize previous_job_exception=%s\n",
                   exception.c_str());
  }
  run.timings.wait_prev_train = ms_since(t0);

  // 3. Reset.
  training_busy_.store(false, std::memory_order_release);
  // The reset comes before the input checks, so a call that fails on an empty image has still
  // dropped the previous target's counters and pending request.
  active_training_job_.store(0, std::memory_order_release);
  pending_training_.reset();  // a request of the previous target
  reacquisition_active_ = false;
  reacquire_confirm_frames_ = 0;
  reacquire_elapsed_frames_ = 0;
  jump_hold_frames_ = 0;
  accepted_raw_ = 0.0f;
  motion_velocity_ = {0.0f, 0.0f};
  motion_gap_frames_ = 0;
  reset_scale_kalman_();

  // 4. Checks.
  if (image.empty())
    return fail("initialize image is empty", "initialize image is empty", true, {0, 0, 0, 0});
  if (bbox.width < 1 || bbox.height < 1)
    return fail("initialize bbox is invalid", "initialize bbox is invalid", true, {0, 0, 0, 0});

  // 5. Runtime.
  image_size_ = {image.cols, image.rows};
  t0 = Clock::now();
  {
    std::string e;
    // Has to succeed before step 8, which runs the backbone.
    if (!initialize_runtime_(&e)) {
      if (error) *error = e;
      trace_fail("initialize_runtime_failed", {0, 0, 0, 0});
      return false;
    }
  }
  run.timings.runtime = ms_since(t0);
  if (cancelled()) return false;

  // 6. Search patch.
  const float x = static_cast<float>(bbox.x), y = static_cast<float>(bbox.y);
  const float w = static_cast<float>(bbox.width), h = static_cast<float>(bbox.height);
  // Centre in pixel indices: a box at x = 100 with width 50 covers pixels 100 to 149, so its
  // centre is 124.5 and not 125.
  const cv::Point_<float> center(x + (w - 1.0f) / 2.0f, y + (h - 1.0f) / 2.0f);
  t0 = Clock::now();
  run.template_patch = sample_init_patch_(image, center, w * h, config_.search_area_factor);
  if (run.template_patch.empty())
    return fail("failed to sample initialization search patch",
                "failed_to_sample_initialization_search_patch", true, {0, 0, 0, 0});
  run.timings.template_patch = ms_since(t0);

  // 7. Target state and scale limits.
  target_pos_ = center;
  target_sz_ = {w, h};
  const float f = config_.search_area_factor;
  // Side of the search square in image pixels, so scale is image pixels per patch pixel. For a
  // 50x128 target, factor 5 and search_size 320, the extent is 400 and the scale 1.25.
  const float extent = std::sqrt(std::max(w * f, 1.0f) * std::max(h * f, 1.0f));
  const float scale = extent / static_cast<float>(std::max(config_.search_size, 1));
  float bw = w, bh = h;
  if (scale > 1e-6f && std::isfinite(scale)) {
    target_scale_ = scale;
    bw = w / scale;
    bh = h / scale;
  } else {
    target_scale_ = 1.0f;
  }
  // Target size at scale 1, here 40 x 102.4. The floor of 2 keeps the divisions below away from
  // zero.
  base_target_sz_ = {std::max(bw, 2.0f), std::max(bh, 2.0f)};
  // The smallest scale at which both sides still measure 10 pixels: 10 / 40 = 0.25 in the example.
  min_scale_factor_ = std::max(10.0f / base_target_sz_.width, 10.0f / base_target_sz_.height);
  const float ry = static_cast<float>(image.rows) / base_target_sz_.height;
  const float rx = static_cast<float>(image.cols) / base_target_sz_.width;
  // The largest scale at which the target still fits the frame: for 1280x720 the height decides,
  // 720 / 102.4, about 7.03. A base size that reaches the frame in either direction limits the
  // scale to 1.
  max_scale_factor_ = (ry > 1.0f && rx > 1.0f) ? std::min(ry, rx) : 1.0f;
  // The upper limit is applied last, so it wins when a very small target makes the minimum larger
  // than the maximum.
  target_scale_ = std::min(std::max(target_scale_, min_scale_factor_), max_scale_factor_);
  initial_target_scale_ = target_scale_;
  if (config_.enable_scale_predictor) seed_scale_kalman_(target_scale_);
  keep_size_template_(image, center, {w, h});

  // 8. Template features.
  const std::string method = lower(config_.projection_init_method);
  // Any method other than "randn" derives the projection from the template's values, which must
  // then be on the host.
  const bool data_driven = config_.use_projection_matrix && method != "randn";
  // With a random start only the feature size is needed at this point, so the values can stay on
  // the device for the joint optimiser.
  if (config_.use_projection_matrix && config_.update_projection_matrix && method == "randn") {
    t0 = Clock::now();
    const float* data = nullptr;
    int32_t count = 0;
    cudaStream_t stream = nullptr;
    std::string e;
    if (run_init_device_batch_({run.template_patch}, &data, &count, &run.C, &run.H, &run.W, &stream,
                               &e) &&
        count == 1) {
      const size_t bytes = static_cast<size_t>(run.C) * run.H * run.W * sizeof(float);
      cudaError_t status = cudaMalloc(reinterpret_cast<void**>(&run.template_device), bytes);
      // The source is the backbone's output buffer, which the augmented chunks will overwrite, so
      // the template needs a copy of its own. Queued on the same stream, the copy runs after the
      // inference without a host wait.
      if (status == cudaSuccess)
        status =
            cudaMemcpyAsync(run.template_device, data, bytes, cudaMemcpyDeviceToDevice, stream);
      if (status == cudaSuccess) {
        run.template_stream = stream;
        run.timings.template_device += ms_since(t0);
        run.print_template_line();
      } else {
        std::fprintf(stderr,
                     "[CudaRuntimeBackend] init: direct GPU template unavailable, falling back "
                     "to host extraction: %s\n",
                     cudaGetErrorString(status));
        if (run.template_device) cudaFree(run.template_device);
        // Cleared so that the destructor does not free the block a second time.
        run.template_device = nullptr;
        // Zero sizes send the template to the host extraction just below.
        run.C = run.H = run.W = 0;
      }
    } else {
      std::fprintf(stderr,
                   "[CudaRuntimeBackend] init: direct GPU template unavailable, falling back to "
                   "host extraction: %s\n",
                   e.empty() ? "unknown_error" : e.c_str());
      run.C = run.H = run.W = 0;
    }
  }
  if (run.C <= 0 || run.H <= 0 || run.W <= 0) {
    std::string e;
    if (!extract_template_feature_(run, &e)) {
      if (error) *error = e;
      trace_fail("failed_to_extract_template_feature", {0, 0, 0, 0});
      return false;
    }
  }

  if (cancelled()) return false;
  const cv::Rect_<int> clamped = clamp_rect(bbox, image_size_);
  // 9. Projection start.
  t0 = Clock::now();
  // When data_driven is true the device branch was not taken, so the sizes were still zero and
  // template_raw has been filled by the host extraction.
  const bool projection_ok = data_driven ? init_projection_matrix_(run.template_raw)
                                         : init_projection_matrix_(run.C, run.H, run.W, nullptr);
  if (!projection_ok)
    return fail("failed to initialize projection matrix", "failed_to_initialize_projection_matrix",
                true, clamped);
  run.timings.projection_init = ms_since(t0);

  // 10. Filter start.
  t0 = Clock::now();
  const float s = std::max(target_scale_, 1e-6f);
  const float sw = target_sz_.width / s, sh = target_sz_.height / s;
  const float S = static_cast<float>(config_.search_size);
  // The target's box in patch pixels, centred in the patch: with scale 1.25 the 50x128 target
  // becomes 40 x 102.4 at (140, 108.8) in a 320 patch.
  const cv::Rect_<float> sample_box((S - sw) / 2.0f, (S - sh) / 2.0f, sw, sh);
  // The filter runs on projected features when there is a projection, so its depth follows the
  // projection's output. This is why step 9 must come first.
  const int32_t filter_channels =
      (config_.use_projection_matrix && !projection_matrix_.empty() && projection_output_dim_ > 0)
          ? projection_output_dim_
          : run.C;
  if (!init_filter_weights_(filter_channels, run.H, run.W, sample_box))
    return fail("failed to initialize classifier filter weights",
                "failed_to_initialize_classifier_filter_weights", true, clamped);
  run.timings.filter_init = ms_since(t0);

  // 11. Augmentation.
  if (!run.template_patch.empty()) run.patches.push_back({run.template_patch.clone(), target_pos_});
  t0 = Clock::now();
  // Side of the search square in image pixels. With 320 * 1.25 = 400, a relative shift of 0.6
  // moves the crop by 240 pixels.
  const float d = static_cast<float>(config_.search_size) * target_scale_;
  for (const auto& shift : kInitRelativeShifts) {
    const cv::Point_<float> c(target_pos_.x + shift[0] * d, target_pos_.y + shift[1] * d);
    if (!std::isfinite(c.x) || !std::isfinite(c.y)) continue;
    cv::Mat p = sample_init_patch_(image, c, w * h, config_.search_area_factor);
    // Stores the shifted centre c, not the target's position, because the target is off-centre in
    // this patch and its label has to follow.
    if (!p.empty()) run.patches.push_back({std::move(p), c});
  }
  run.timings.shift = ms_since(t0);
  t0 = Clock::now();
  if (!run.template_patch.empty()) {
    cv::Mat flipped;
    cv::flip(run.template_patch, flipped, 1);
    // The target sits in the middle of the patch, so mirroring, blurring or turning it leaves its
    // position, and hence the label centre, unchanged.
    if (!flipped.empty()) run.patches.push_back({std::move(flipped), target_pos_});
  }
  run.timings.flip = ms_since(t0);
  t0 = Clock::now();
  if (!run.template_patch.empty()) {
    cv::Mat blurred;
    // With a zero kernel size OpenCV derives the kernel from the sigma of 2.
    cv::GaussianBlur(run.template_patch, blurred, cv::Size(0, 0), 2.0, 2.0, cv::BORDER_REPLICATE);
    if (!blurred.empty()) run.patches.push_back({std::move(blurred), target_pos_});
  }
  run.timings.blur = ms_since(t0);
  t0 = Clock::now();
  if (!run.template_patch.empty()) {
    for (const double angle : kInitRotationAngles) {
      const cv::Point2f mid(static_cast<float>(run.template_patch.cols) / 2.0f,
                            static_cast<float>(run.template_patch.rows) / 2.0f);
      const cv::Mat rot = cv::getRotationMatrix2D(mid, angle, 1.0);
      cv::Mat rotated;
      // Keeps the patch size; corners uncovered by the turn are filled from the nearest edge
      // pixels.
      cv::warpAffine(run.template_patch, rotated, rot, run.template_patch.size(), cv::INTER_LINEAR,
                     cv::BORDER_REPLICATE);
      if (!rotated.empty()) run.patches.push_back({std::move(rotated), target_pos_});
    }
  }
  run.timings.rotate = ms_since(t0);
  std::fprintf(stderr, "[CudaRuntimeBackend] init stage=aug_patches count=%zu\n",
               run.patches.size());

  // 12. Dropout factors.
  t0 = Clock::now();
  {
    std::mt19937 rng(next_random_seed());
    run.dropout_scales.reserve(2 * static_cast<size_t>(run.C));
    for (int k = 0; k < 2; ++k)
      for (int32_t c = 0; c < run.C; ++c) {
        // Takes two 32-bit draws per value, so changing the type or the order of these loops
        // changes the factors obtained from a given seed.
        const double u = std::generate_canonical<double, 64>(rng);
        // A channel is kept with probability 0.8 and scaled by 1 / 0.8 = 1.25, which leaves its
        // expected value unchanged: 0.8 * 1.25 = 1.
        run.dropout_scales.push_back(u < 0.8 ? 1.25f : 0.0f);
      }
  }
  run.timings.dropout_prep = ms_since(t0);

  // 13. First-frame samples.
  if (cancelled()) return false;
  run.iterations = std::max(1, config_.init_cg_iterations);
  bool done = false;
  if (config_.use_projection_matrix && config_.update_projection_matrix &&
      !projection_matrix_.empty()) {
    // Zero is not an error here: done stays false and the host path below builds the samples.
    const int direct = build_init_samples_direct_gpu_(run, error);
    if (direct < 0) return false;
    done = direct > 0;
  }
  if (!done && !build_init_samples_host_(run, error)) return false;

  // 14. First training, else 15. template only.
  if (cancelled()) return false;
  std::string finalize_error;
  if (!finalize_init_training_(run.features, run.labels, run.iterations, run.filter_already_trained,
                               &run.timings, &finalize_error)) {
    // Works on a copy, because init_template_only_ overwrites it, while the first failure is still
    // needed as the trace text for callers without an error pointer.
    std::string e = finalize_error;
    if (!init_template_only_(run, &e)) {
      if (error) *error = e;
      trace_fail(finalize_error.c_str(), clamped);
      return false;
    }
  }

  // 16. Ready.
  frame_index_ = 0;
  // Set after all stages have succeeded; each failing or cancelled path returns before this line.
  initialized_ = true;
  // Removes text the caller's string may still hold, so an empty string goes with success.
  if (error) error->clear();
  run.timings.total = ms_since(t_start);
  log_init_ready_(bbox, image_size_, run.timings);
  return true;
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
