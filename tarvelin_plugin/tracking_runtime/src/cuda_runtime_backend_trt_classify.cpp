// Classification through the backbones: inference, projection and correlation stay on the
// device; only the responses (and on request the projected features) come back.
#include <algorithm>
#include <chrono>

#include "NvInferRuntime.h"
#include "trt_dims.hpp"
#include "cuda_runtime.h"
#include "tracking_runtime/cuda_runtime_backend.hpp"
#include "vision/TensorAccess.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom {

namespace {

using Clock = std::chrono::steady_clock;

struct ClassifierSnapshot {
  std::vector<float> projection;
  int32_t projection_input = 0, projection_output = 0;
  uint64_t projection_version = 0;
  std::vector<float> filter;
  int32_t filter_channels = 0, filter_height = 0, filter_width = 0;
  uint64_t filter_version = 0;
  bool use_projection = false;
  int32_t feature_channels = 0, projected_channels = 0;
};

}  // namespace

namespace {

// Steps 1 and 2 of both paths: the shapes a copy of the weights implies.
bool check_snapshot(bool use_projection_config, int32_t feature_channels, bool tensor,
                    ClassifierSnapshot* s, std::string* error) {
  if (s->filter_width < 1 || s->filter_height < 1 || s->filter_channels < 1 || s->filter.empty()) {
    if (error)
      *error = tensor ? "classifier filter state is not ready for TensorBatch classify path"
                      : "classifier filter state is not ready for GPU classify path";
    return false;
  }
  s->feature_channels = feature_channels;
  s->use_projection = use_projection_config && !s->projection.empty() && s->projection_output >= 1;
  if (s->use_projection) {
    s->projected_channels = s->projection_output;
    if (s->projection_input != feature_channels) {
      if (error)
        *error = tensor ? "projection matrix input channels do not match TensorRT TensorBatch "
                          "features"
                        : "projection matrix input channels do not match TensorRT feature "
                          "channels";
      return false;
    }
  } else {
    s->projected_channels = feature_channels;
  }
  if (s->filter.size() !=
          static_cast<size_t>(s->filter_height) * s->filter_width * s->projected_channels ||
      s->filter_channels != s->projected_channels) {
    if (error)
      *error = tensor ? "classifier filter shape does not match TensorBatch classify path"
                      : "classifier filter shape does not match GPU classify path";
    return false;
  }
  return true;
}

// Step 3: the weights move to a backbone's classifier only when they or their shapes changed.
bool upload_if_changed(CudaRuntimeBackend::TrtBackbone* b, const ClassifierSnapshot& s,
                       GpuTrackTimings* timings, std::string* error) {
  const bool same = b->uploaded_filter_version == static_cast<int64_t>(s.filter_version) &&
                    b->uploaded_use_projection == s.use_projection &&
                    (!s.use_projection || b->uploaded_projection_version ==
                                              static_cast<int64_t>(s.projection_version)) &&
                    b->uploaded_feature_channels == s.feature_channels &&
                    b->uploaded_projected_channels == s.projected_channels &&
                    b->uploaded_filter_height == s.filter_height &&
                    b->uploaded_filter_width == s.filter_width;
  if (same) return true;
  const auto t0 = Clock::now();
  if (!b->classifier->upload_weights(s.projection, s.use_projection, s.feature_channels,
                                     s.projected_channels, s.filter, s.filter_height,
                                     s.filter_width, error))
    return false;
  if (timings)
    timings->upload_weights_gpu +=
        static_cast<float>(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  b->uploaded_filter_version = static_cast<int64_t>(s.filter_version);
  b->uploaded_use_projection = s.use_projection;
  b->uploaded_projection_version = static_cast<int64_t>(s.projection_version);
  b->uploaded_feature_channels = s.feature_channels;
  b->uploaded_projected_channels = s.projected_channels;
  b->uploaded_filter_height = s.filter_height;
  b->uploaded_filter_width = s.filter_width;
  ++b->weight_uploads;
  return true;
}

}  // namespace

void CudaRuntimeBackend::copy_classifier_state_(
    std::vector<float>* projection, int32_t* projection_input, int32_t* projection_output,
    uint64_t* projection_version, std::vector<float>* filter, int32_t* filter_channels,
    int32_t* filter_height, int32_t* filter_width, uint64_t* filter_version) const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  *projection = projection_matrix_;
  *projection_input = projection_input_dim_;
  *projection_output = projection_output_dim_;
  *projection_version = projection_version_;
  *filter = filter_weights_;
  *filter_channels = filter_channels_;
  *filter_height = filter_height_;
  *filter_width = filter_width_;
  *filter_version = filter_version_;
}

bool CudaRuntimeBackend::has_filter_() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return !filter_weights_.empty();
}

bool CudaRuntimeBackend::classify_patches_on_gpu_(const std::vector<cv::Mat>& patches,
                                                  std::vector<cv::Mat>* responses,
                                                  std::vector<FeatureMap>* projected_features,
                                                  GpuTrackTimings* timings, std::string* error) {
  if (!responses) {
    if (error) *error = "null GPU response output";
    return false;
  }
  responses->clear();
  if (projected_features) projected_features->clear();
  if (timings) *timings = GpuTrackTimings{};
  std::string local;
  auto fail = [&](const std::string& text) {
    if (error) *error = text.empty() ? local : text;
    return false;
  };
  if (!backbone_ || !backbone_->ready || patches.empty())
    return fail("TensorRT backbone is not ready for GPU classify path");
  const bool second = backbone_->second_output_preferred();
  const int32_t feature_channels = second ? backbone_->out1_channels : backbone_->out0_channels;
  ClassifierSnapshot s;
  copy_classifier_state_(&s.projection, &s.projection_input, &s.projection_output,
                         &s.projection_version, &s.filter, &s.filter_channels, &s.filter_height,
                         &s.filter_width, &s.filter_version);
  if (!check_snapshot(config_.use_projection_matrix, feature_channels, false, &s, &local))
    return fail(local);
  std::vector<TrtBackbone*> usable{backbone_.get()};
  for (auto& w : worker_backbones_)
    if (w && w->ready) usable.push_back(w.get());
  const int32_t fh = second ? backbone_->out1_height : backbone_->out0_height;
  const int32_t fw = second ? backbone_->out1_width : backbone_->out0_width;
  responses->resize(patches.size());
  if (projected_features) projected_features->resize(patches.size());
  for (size_t offset = 0; offset < patches.size();) {
    const size_t k = std::min(usable.size(), patches.size() - offset);
    for (size_t j = 0; j < k; ++j) {
      TrtBackbone* b = usable[j];
      if (!b || !b->ready) return fail("invalid TensorRT worker");
      // One patch is sample 0: a dynamic batch runs as one sample rather than as whatever batch
      // the context was last shaped for.
      if (b->dynamic_batch) {
        const nvinfer1::Dims one = input_dims(1, b->input_height, b->input_width);
        if (!b->context->setInputShape(b->input_name.c_str(), one))
          return fail("failed to set TensorRT input shape");
      }
      if (!b->context->setTensorAddress(b->input_name.c_str(), b->input_device))
        return fail("failed to bind TensorRT batched input tensor");
      if (!upload_trt_input_patches_(b, {patches[offset + j]}, &local)) return fail(local);
      if (!record_cuda_event(b->trt_wait_events.start, b->stream, "trt_wait start", &local))
        return fail(local);
      if (!b->context->enqueueV3(b->stream))
        return fail("TensorRT enqueue failed for GPU classify path");
      if (!b->classifier) b->classifier = std::make_unique<CudaProjectionClassifier>();
      if (!b->classifier->ensure_capacity(1, s.feature_channels, s.projected_channels, fh, fw,
                                          s.filter_height, s.filter_width, &local))
        return fail(local);
      if (!upload_if_changed(b, s, timings, &local)) return fail(local);
      const float* features = second ? b->out1_device : b->out0_device;
      if (!b->classifier->project_and_classify(features, 1, b->stream, &local)) return fail(local);
      if (!record_cuda_event(b->trt_wait_events.stop, b->stream, "trt_wait stop", &local))
        return fail(local);
    }
    for (size_t j = 0; j < k; ++j) {
      TrtBackbone* b = usable[j];
      std::vector<float> values;
      if (!b->classifier->download_responses(1, &values, b->stream, &local,
                                             b->d2h_response_events.start,
                                             b->d2h_response_events.stop))
        return fail(local);
      cv::Mat r(fh, fw, CV_32F);
      std::copy(values.begin(), values.begin() + std::min<size_t>(values.size(), r.total()),
                r.ptr<float>());
      (*responses)[offset + j] = r;
      if (projected_features) {
        std::vector<float> projected;
        if (!b->classifier->download_projected_sample(0, &projected, b->stream, &local,
                                                      b->d2h_projected_events.start,
                                                      b->d2h_projected_events.stop))
          return fail(local);
        FeatureMap& m = (*projected_features)[offset + j];
        m.num = 1;
        m.channels = b->classifier->output_channels();
        m.height = b->classifier->height();
        m.width = b->classifier->width();
        m.data = std::move(projected);
      }
    }
    if (timings) {
      float up = 0, pre = 0, wait = 0, resp = 0, proj = 0;
      for (size_t j = 0; j < k; ++j) {
        TrtBackbone* b = usable[j];
        up = std::max(up, elapsed_cuda_event_pair_ms(b->upload_u8_events));
        pre = std::max(pre, elapsed_cuda_event_pair_ms(b->preprocess_cuda_events));
        wait = std::max(wait, elapsed_cuda_event_pair_ms(b->trt_wait_events));
        resp = std::max(resp, elapsed_cuda_event_pair_ms(b->d2h_response_events));
        proj = std::max(proj, elapsed_cuda_event_pair_ms(b->d2h_projected_events));
      }
      timings->upload_u8 += up;
      timings->preprocess_cuda += pre;
      timings->trt_wait += wait;
      timings->d2h_response += resp;
      timings->d2h_projected += proj;
    }
    offset += k;
  }
  return true;
}

bool CudaRuntimeBackend::classify_tensor_batch_on_gpu_(const vision::TensorBatch& batch,
                                                       std::vector<cv::Mat>* responses,
                                                       std::vector<FeatureMap>* projected_features,
                                                       GpuTrackTimings* timings,
                                                       std::string* error) {
  auto fail = [error](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (!responses) return fail("null GPU response output");
  responses->clear();
  if (projected_features) projected_features->clear();
  if (timings) *timings = GpuTrackTimings{};
  TrtBackbone* P = backbone_.get();
  if (!P || !P->ready) return fail("TensorRT backbone is not ready for TensorBatch classify path");
  if (!batch.data || batch.n < 1 || batch.c != 3 || batch.h != P->input_height ||
      batch.w != P->input_width || batch.isHalf != 0 || batch.isInt8 != 0)
    return fail("invalid TensorBatch shape or dtype for TensorRT classify path");
  const int32_t n = batch.n;
  if (n > P->batch) return fail("TensorBatch exceeds TensorRT batch capacity");
  const bool second = P->second_output_preferred();
  const int32_t feature_channels = second ? P->out1_channels : P->out0_channels;
  ClassifierSnapshot s;
  std::string local;
  copy_classifier_state_(&s.projection, &s.projection_input, &s.projection_output,
                         &s.projection_version, &s.filter, &s.filter_channels, &s.filter_height,
                         &s.filter_width, &s.filter_version);
  if (!check_snapshot(config_.use_projection_matrix, feature_channels, true, &s, &local))
    return fail(local);
  const nvinfer1::Dims in = input_dims(n, P->input_height, P->input_width);
  if (!P->context->setInputShape(P->input_name.c_str(), in))
    return fail("failed to set TensorRT TensorBatch input shape");
  const nvinfer1::Dims got = P->context->getTensorShape(P->input_name.c_str());
  if (got.nbDims != 4 || got.d[0] != n || got.d[2] != P->input_height || got.d[3] != P->input_width)
    return fail("TensorRT resolved TensorBatch input shape does not match request");
  if (!P->context->setTensorAddress(P->input_name.c_str(), batch.data))
    return fail("failed to bind external TensorBatch input tensor");
  if (batch.readyEvent &&
      cudaStreamWaitEvent(P->stream, reinterpret_cast<cudaEvent_t>(batch.readyEvent), 0) !=
          cudaSuccess)
    return fail("failed to wait for TensorBatch ready event");
  const nvinfer1::Dims od =
      P->context->getTensorShape((second ? P->out1_name : P->out0_name).c_str());
  if (od.nbDims != 4 || od.d[0] != n)
    return fail("TensorRT resolved TensorBatch output shape does not match request");
  const int32_t fh = static_cast<int32_t>(od.d[2]);
  const int32_t fw = static_cast<int32_t>(od.d[3]);
  if (!P->classifier) P->classifier = std::make_unique<CudaProjectionClassifier>();
  if (!P->classifier->ensure_capacity(P->batch, s.feature_channels, s.projected_channels, fh, fw,
                                      s.filter_height, s.filter_width, &local))
    return fail(local);
  if (!upload_if_changed(P, s, timings, &local)) return fail(local);
  if (!record_cuda_event(P->trt_wait_events.start, P->stream, "trt_wait start", &local))
    return fail(local);
  if (!P->context->enqueueV3(P->stream))
    return fail("TensorRT enqueue failed for TensorBatch classify path");
  const float* features = second ? P->out1_device : P->out0_device;
  if (!P->classifier->project_and_classify(features, n, P->stream, &local)) return fail(local);
  if (!record_cuda_event(P->trt_wait_events.stop, P->stream, "trt_wait stop", &local))
    return fail(local);
  std::vector<float> values;
  if (!P->classifier->download_responses(n, &values, P->stream, &local,
                                         P->d2h_response_events.start, P->d2h_response_events.stop))
    return fail(local);
  const size_t plane = static_cast<size_t>(fh) * fw;
  for (int32_t j = 0; j < n; ++j) {
    cv::Mat r(fh, fw, CV_32F);
    if (values.size() >= (static_cast<size_t>(j) + 1) * plane)
      std::copy(values.begin() + static_cast<std::ptrdiff_t>(j * plane),
                values.begin() + static_cast<std::ptrdiff_t>((j + 1) * plane), r.ptr<float>());
    responses->push_back(r);
  }
  if (projected_features) {
    for (int32_t j = 0; j < n; ++j) {
      std::vector<float> projected;
      if (!P->classifier->download_projected_sample(j, &projected, P->stream, &local,
                                                    P->d2h_projected_events.start,
                                                    P->d2h_projected_events.stop))
        return fail(local);
      FeatureMap m;
      m.num = 1;
      m.channels = P->classifier->output_channels();
      m.height = P->classifier->height();
      m.width = P->classifier->width();
      m.data = std::move(projected);
      projected_features->push_back(std::move(m));
    }
  }
  if (timings) {
    timings->trt_wait = elapsed_cuda_event_pair_ms(P->trt_wait_events);
    timings->d2h_response = elapsed_cuda_event_pair_ms(P->d2h_response_events);
    timings->d2h_projected = elapsed_cuda_event_pair_ms(P->d2h_projected_events);
  }
  return true;
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
