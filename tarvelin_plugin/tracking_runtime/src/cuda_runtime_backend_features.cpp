// Feature maps, labels, projection and correlation on the host, Fourier upsampling, and the
// classifier's start-up (projection and filter starts, joint optimisation, first training).
#include "tracking_runtime/cuda_runtime_backend_features.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "cuda_runtime.h"
#include "NvInferRuntime.h"
#include "trt_dims.hpp"
#include "tracking_runtime/cuda_runtime_backend.hpp"
#include "tracking_runtime/dcf.hpp"
#include "tracking_runtime/random_seed.hpp"

#include <cstring>
#include <stdexcept>

namespace brisal_tracker::tracking_runtime::tracker::atom {

// Mixes channels at each pixel, as a 1 x 1 convolution without bias would. Data is ordered sample,
// channel, row, column, and the projection holds one row of input weights per output channel. With
// two inputs worth 4 and 3 and weights 0.5 and 2, the output is 8.
std::vector<float> project_feature_values(const std::vector<float>& features, int32_t num,
                                          int32_t in_channels, int32_t height, int32_t width,
                                          const std::vector<float>& projection,
                                          int32_t out_channels) {
  if (num <= 0 || in_channels <= 0 || height <= 0 || width <= 0 || out_channels <= 0) return {};
  const size_t plane = static_cast<size_t>(height) * static_cast<size_t>(width);
  const size_t in_sample = static_cast<size_t>(in_channels) * plane;
  const size_t out_sample = static_cast<size_t>(out_channels) * plane;
  // Buffers may be longer than needed but not shorter. A short one gives an empty result, which
  // callers read as failure.
  if (features.size() < static_cast<size_t>(num) * in_sample ||
      projection.size() < static_cast<size_t>(out_channels) * static_cast<size_t>(in_channels))
    return {};
  std::vector<float> out(static_cast<size_t>(num) * out_sample, 0.0f);
  for (int32_t n = 0; n < num; ++n) {
    const float* x = features.data() + n * in_sample;
    for (int32_t o = 0; o < out_channels; ++o) {
      float* dst = out.data() + n * out_sample + o * plane;
      const float* p = projection.data() + static_cast<size_t>(o) * in_channels;
      for (int32_t c = 0; c < in_channels; ++c) {
        const float weight = p[c];
        const float* src = x + c * plane;
        // The plane is the innermost loop, so memory is read and written in sequence; the output
        // starts at zero because each input channel adds to it.
        for (size_t k = 0; k < plane; ++k) dst[k] += weight * src[k];
      }
    }
  }
  return out;
}

// Correlates each channel with its own filter plane and sums the channels into one score map of
// the input's size. The filter is not flipped, so this is correlation as in neural networks and
// not mathematical convolution.
cv::Mat classify_single_sample(const std::vector<float>& features, int32_t channels, int32_t rows,
                               int32_t cols, const std::vector<float>& filter, int32_t filter_rows,
                               int32_t filter_cols) {
  if (channels <= 0 || rows <= 0 || cols <= 0 || filter_rows <= 0 || filter_cols <= 0) return {};
  const size_t plane = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  const size_t taps = static_cast<size_t>(filter_rows) * static_cast<size_t>(filter_cols);
  if (features.size() < static_cast<size_t>(channels) * plane ||
      filter.size() < static_cast<size_t>(channels) * taps)
    return {};
  // For an even filter the window is lopsided: with 4 taps the padding is 2 and cell i sees cells
  // i-2 to i+1. build_label_for_sample_ adds half a cell to the label centre for that case.
  const int pad_y = filter_rows / 2;
  const int pad_x = filter_cols / 2;
  cv::Mat response = cv::Mat::zeros(rows, cols, CV_32F);
  for (int32_t c = 0; c < channels; ++c) {
    const float* x = features.data() + c * plane;
    const float* f = filter.data() + c * taps;
    for (int i = 0; i < rows; ++i) {
      float* out = response.ptr<float>(i);
      for (int j = 0; j < cols; ++j) {
        // padded(i + a, j + b) is x(i + a - pad_y, j + b - pad_x), zero in the border.
        float sum = 0.0f;
        for (int a = 0; a < filter_rows; ++a) {
          const int y = i + a - pad_y;
          // Taps that fall outside the map contribute nothing, which equals padding with zeros
          // without building a padded copy.
          if (y < 0 || y >= rows) continue;
          for (int b = 0; b < filter_cols; ++b) {
            const int xx = j + b - pad_x;
            if (xx >= 0 && xx < cols) sum += x[y * cols + xx] * f[a * filter_cols + b];
          }
        }
        out[j] += sum;
      }
    }
  }
  return response;
}

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Converts ASCII letters alone and does not depend on the locale, which is enough to compare
// configured method names.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Runs one patch through the primary network. On false, error holds a reason if the caller passed
// one, and the map may have been overwritten with an undefined result.
bool CudaRuntimeBackend::extract_feature_map_(const cv::Mat& patch, FeatureMap* map,
                                              std::string* error) {
  if (!map) {
    if (error) *error = "null output feature map";
    return false;
  }
  if (!backbone_ || !backbone_->ready) {
    if (error) *error = "TensorRT backbone is not ready";
    return false;
  }
  *map = run_trt_forward_(patch, error);
  if (!map->defined()) {
    if (error && error->empty()) *error = "TensorRT forward failed in extract_feature_map_";
    return false;
  }
  return true;
}

// Tries three routes in turn: batched on the primary network, one patch per network in parallel,
// then one by one. A failure in a faster route discards its partial results and the next route
// starts again from the first patch.
std::vector<CudaRuntimeBackend::FeatureMap> CudaRuntimeBackend::extract_feature_maps_batched_(
    const std::vector<cv::Mat>& patches) {
  const size_t n = patches.size();
  if (n == 0) return {};
  // Batched: chunks of the primary's batch capacity.
  if (backbone_ && backbone_->ready && backbone_->batch > 1) {
    std::vector<FeatureMap> out;
    out.reserve(n);
    bool ok = true;
    // With 10 patches and a capacity of 4 the chunks hold 4, 4 and 2, so the forward pass must
    // accept a chunk that is not full.
    for (size_t offset = 0; offset < n && ok; offset += static_cast<size_t>(backbone_->batch)) {
      const size_t count = std::min(n - offset, static_cast<size_t>(backbone_->batch));
      std::vector<cv::Mat> chunk(patches.begin() + static_cast<std::ptrdiff_t>(offset),
                                 patches.begin() + static_cast<std::ptrdiff_t>(offset + count));
      std::string e;
      FeatureMap m = run_trt_forward_batched_(chunk, &e);
      // The number of samples is checked against the chunk, because the split below would
      // otherwise read past the data or pair maps with the wrong patches.
      if (!m.defined() || static_cast<size_t>(m.num) != count) {
        std::fprintf(stderr, "[CudaRuntimeBackend] TRT batched forward failed at offset %zu: %s\n",
                     offset, e.c_str());
        ok = false;
        break;
      }
      const size_t stride = m.sample_stride();
      for (size_t k = 0; k < count; ++k) {
        FeatureMap single;
        single.num = 1;
        single.channels = m.channels;
        single.height = m.height;
        single.width = m.width;
        // Each sample is copied into a map of its own, so the results do not depend on the batch
        // once it goes out of scope.
        single.data.assign(m.data.begin() + static_cast<std::ptrdiff_t>(k * stride),
                           m.data.begin() + static_cast<std::ptrdiff_t>((k + 1) * stride));
        out.push_back(std::move(single));
      }
    }
    if (ok) return out;
  }
  // Parallel: one patch per ready backbone, passes of W patches.
  std::vector<TrtBackbone*> ready;
  if (backbone_ && backbone_->ready) {
    for (auto& w : worker_backbones_)
      if (w && w->ready) ready.push_back(w.get());
    // The primary joins only when at least one worker is ready. On its own it would gain nothing
    // here, so the list stays empty and the sequential route runs.
    if (!ready.empty()) ready.insert(ready.begin(), backbone_.get());
  }
  if (!ready.empty()) {
    std::vector<FeatureMap> out(n);
    bool ok = true;
    const size_t W = ready.size();
    // One pass has two loops: the first queues work on each network's stream, the second waits and
    // collects. Joining them would make each network wait for the one before and lose the parallel
    // work. Ten patches on 4 networks take passes of 4, 4 and 2.
    for (size_t start = 0; start < n && ok; start += W) {
      const size_t k_end = std::min(W, n - start);
      for (size_t k = 0; k < k_end && ok; ++k) {
        TrtBackbone* b = ready[k];
        std::string e;
        const nvinfer1::Dims in = input_dims(1, b->input_height, b->input_width);
        if (!b->ready) {
          e = "invalid TensorRT worker";
        } else if (!b->context->setInputShape(b->input_name.c_str(), in)) {
          e = "failed to set TensorRT worker input shape";
        } else {
          // The shape is read back after being set, so a network that resolved to other dimensions
          // is caught before its input is uploaded and run.
          const nvinfer1::Dims got = b->context->getTensorShape(b->input_name.c_str());
          if (got.nbDims != 4 || got.d[0] != 1 || got.d[2] != b->input_height ||
              got.d[3] != b->input_width)
            e = "TensorRT worker resolved input shape mismatch";
          else if (!b->context->setTensorAddress(b->input_name.c_str(), b->input_device))
            e = "failed to bind TensorRT worker input tensor";
          else if (!upload_trt_input_patches_(b, {patches[start + k]}, &e))
            ;
          else if (!b->context->enqueueV3(b->stream))
            e = "TensorRT worker enqueue failed";
        }
        // The error text doubles as the status: the launch counts as good when e is still empty
        // after the chain above.
        if (!e.empty()) {
          std::fprintf(
              stderr, "[CudaRuntimeBackend] TRT parallel forward launch failed at offset %zu: %s\n",
              start + k, e.c_str());
          ok = false;
        }
      }
      for (size_t k = 0; k < k_end && ok; ++k) {
        TrtBackbone* b = ready[k];
        const size_t index = start + k;
        // The second output is used when the network has one with a device buffer; otherwise the
        // first. Name, device buffer and host buffer must come from the same choice.
        const bool second = !b->out1_name.empty() && b->out1_device;
        float* dev = second ? b->out1_device : b->out0_device;
        float* host = second ? b->out1_host : b->out0_host;
        const char* failure = nullptr;
        nvinfer1::Dims od{};
        if (!dev || !host) {
          failure = "missing output buffer";
        } else {
          // The output shape is asked for after the run has been queued, and its dimensions set
          // both the number of values copied and the shape of the map.
          od = b->context->getTensorShape((second ? b->out1_name : b->out0_name).c_str());
          if (od.nbDims != 4 || od.d[0] != 1) failure = "output shape mismatch";
        }
        size_t values = 0;
        if (!failure) {
          values = static_cast<size_t>(od.d[1] * od.d[2] * od.d[3]);
          // The copy is queued on the stream that runs the network, so it starts after the
          // inference. The host buffer may be read only once the synchronise call has returned.
          if (cudaMemcpyAsync(host, dev, values * sizeof(float), cudaMemcpyDeviceToHost,
                              b->stream) != cudaSuccess)
            failure = "d2h copy failed";
          else if (cudaStreamSynchronize(b->stream) != cudaSuccess)
            failure = "stream sync failed";
        }
        if (failure) {
          std::fprintf(stderr,
                       "[CudaRuntimeBackend] TRT parallel forward copy failed at offset %zu: %s\n",
                       index, failure);
          ok = false;
          break;
        }
        FeatureMap& m = out[index];
        m.num = 1;
        m.channels = static_cast<int32_t>(od.d[1]);
        m.height = static_cast<int32_t>(od.d[2]);
        m.width = static_cast<int32_t>(od.d[3]);
        // The host buffer belongs to the network and is filled again in the next pass, so the
        // values are copied out here.
        m.data.assign(host, host + values);
      }
    }
    if (ok) {
      // An undefined map among the results sends the whole set to the sequential route.
      for (const FeatureMap& m : out)
        if (!m.defined()) ok = false;
      if (ok) return out;
    }
  }
  // Sequential.
  std::vector<FeatureMap> out(n);
  // Stops at the first failure. The returned vector still has n entries, with the failed one and
  // those after it undefined, so callers must check each map before use.
  for (size_t i = 0; i < n; ++i) {
    std::string e;
    if (!extract_feature_map_(patches[i], &out[i], &e) || !out[i].defined()) {
      out[i] = FeatureMap{};
      std::fprintf(stderr, "[CudaRuntimeBackend] TRT forward failed at batch index %zu: %s\n", i,
                   e.c_str());
      break;
    }
  }
  return out;
}

// Builds the score map the classifier should produce for a sample cropped around the given centre:
// a peak where the target lies, measured in feature cells.
CudaRuntimeBackend::LabelMap CudaRuntimeBackend::build_label_for_sample_(int32_t rows, int32_t cols,
                                                                         cv::Point_<float> center,
                                                                         float scale) const {
  if (rows <= 0 || cols <= 0) return {};
  const float S = static_cast<float>(std::max(config_.search_size, 1));
  const float bw = base_target_sz_.width;
  const float bh = base_target_sz_.height;
  // Sigma is a quarter of the target's mean side in cells. With 18 cells over a search size of 288
  // and a base target of 64 x 64, the target covers 4 x 4 cells and sigma is 1. The base size is
  // used because cropping at the sample's scale brings the target back to it.
  const float sigma = 0.25f * std::sqrt((static_cast<float>(rows) / S * std::max(bh, 1.0f)) *
                                        (static_cast<float>(cols) / S * std::max(bw, 1.0f)));
  // An even filter has its centre between two cells, so the label moves by half a cell to match.
  const float offset = (std::max(config_.filter_size, 1) % 2 == 0) ? 0.5f : 0.0f;
  // The sample spans search size times scale in image pixels, with a floor to avoid dividing by
  // zero. With 18 cells, a span of 288 and a target 32 pixels below the centre, the vertical shift
  // is 18 * 32 / 288 = 2 cells.
  const float d = std::max(S * scale, 1e-6f);
  const float cy = static_cast<float>(rows) * (target_pos_.y - center.y) / d + offset;
  const float cx = static_cast<float>(cols) * (target_pos_.x - center.x) / d + offset;
  const cv::Mat label = libs::dcf::label_function_spatial({rows, cols}, cv::Vec2f(sigma, sigma),
                                                          cv::Vec2f(cy, cx), cv::Vec2i(0, 0));
  if (label.empty()) return {};
  LabelMap out;
  out.channels = 1;
  out.height = rows;
  out.width = cols;
  out.data.assign(label.begin<float>(), label.end<float>());
  return out;
}

CudaRuntimeBackend::LabelMap CudaRuntimeBackend::build_label_for_sample_(const FeatureMap& map,
                                                                         cv::Point_<float> center,
                                                                         float scale) const {
  // The label fits one sample, so a batch of several is refused with an empty label.
  if (!map.defined() || map.num != 1) return {};
  return build_label_for_sample_(map.height, map.width, center, scale);
}

// With projection off or no matrix set, the map passes through unchanged. A map whose channel
// count differs from the matrix gives an empty map, so callers must check the result.
CudaRuntimeBackend::FeatureMap CudaRuntimeBackend::project_feature_(const FeatureMap& map) const {
  if (!map.defined()) return {};
  if (!config_.use_projection_matrix || projection_matrix_.empty() || projection_output_dim_ <= 0)
    return map;
  if (map.channels != projection_input_dim_) return {};
  FeatureMap out;
  out.num = map.num;
  out.channels = projection_output_dim_;
  out.height = map.height;
  out.width = map.width;
  out.data = project_feature_values(map.data, map.num, map.channels, map.height, map.width,
                                    projection_matrix_, projection_output_dim_);
  if (!out.defined()) return {};
  return out;
}

bool CudaRuntimeBackend::init_projection_matrix_(int32_t C, int32_t H, int32_t W,
                                                 const FeatureMap* map) {
  // Bad dimensions are refused before any member changes, so an earlier matrix stays usable.
  if (C < 1 || H < 1 || W < 1) return false;
  projection_input_dim_ = C;
  // The output never has more channels than the input: 256 channels with a setting of 64 give 64,
  // while 32 channels stay at 32. The identity fallback below relies on this to find its diagonal.
  projection_output_dim_ = std::max(std::min(C, config_.compressed_dim), 1);
  projection_matrix_.clear();
  // Dimensions of 0 and an empty matrix make project_feature_ pass maps through. The version still
  // goes up, because the projection in force has changed.
  if (!config_.use_projection_matrix) {
    projection_input_dim_ = 0;
    projection_output_dim_ = 0;
    ++projection_version_;
    return true;
  }
  const int32_t P = projection_output_dim_;
  projection_matrix_.assign(static_cast<size_t>(P) * C, 0.0f);
  if (lower(config_.projection_init_method) == "randn") {
    std::mt19937 rng(next_random_seed());
    // A spread of 1/sqrt(C) keeps a projected value about as large as one input channel: for C=256
    // each weight has a standard deviation of 0.0625.
    std::normal_distribution<float> dist(0.0f,
                                         1.0f / std::sqrt(static_cast<float>(std::max(C, 1))));
    for (float& v : projection_matrix_) v = dist(rng);
    ++projection_version_;
    return true;
  }
  // Any method name other than randn leads to the principal component start, which needs the
  // actual features and so fails without a matching single-sample map.
  if (!map || !map->defined() || map->num != 1 || map->channels != C || map->height != H ||
      map->width != W)
    return false;
  try {
    const int pixels = H * W;
    // One row per pixel and one column per channel, so that the covariance below relates channels
    // to each other.
    cv::Mat X(pixels, C, CV_32F);
    for (int c = 0; c < C; ++c)
      for (int k = 0; k < pixels; ++k)
        X.at<float>(k, c) = map->data[static_cast<size_t>(c) * pixels + k];
    cv::Mat mean;
    cv::reduce(X, mean, 0, cv::REDUCE_AVG);
    // The mean is removed first; otherwise the leading direction would mostly follow each
    // channel's average level and not its variation.
    X -= cv::repeat(mean, pixels, 1);
    cv::Mat K;
    // The true flag computes X transposed times X, a C x C matrix however many pixels there are.
    // It is not divided by the pixel count, which would scale the singular values but leave the
    // directions as they are.
    cv::mulTransposed(X, K, true);
    cv::Mat w, u, vt;
    cv::SVD::compute(K, w, u, vt, cv::SVD::FULL_UV);
    if (u.rows != C || u.cols != C) throw std::runtime_error("invalid SVD output");
    // Singular values come in descending order, so the first P columns of u are the directions
    // with the most variation. Each column becomes one row of the projection, hence the swapped
    // indices.
    for (int r = 0; r < P; ++r)
      for (int c = 0; c < C; ++c)
        projection_matrix_[static_cast<size_t>(r) * C + c] = u.at<float>(c, r);
  } catch (...) {
    // A failed decomposition falls back to passing the first P channels through. The matrix is
    // cleared first because the copy may have been partly done, and start-up then goes on instead
    // of failing.
    std::fill(projection_matrix_.begin(), projection_matrix_.end(), 0.0f);
    for (int r = 0; r < P; ++r) projection_matrix_[static_cast<size_t>(r) * C + r] = 1.0f;
  }
  ++projection_version_;
  return true;
}

bool CudaRuntimeBackend::init_projection_matrix_(const FeatureMap& map) {
  if (!map.defined() || map.num != 1) return false;
  return init_projection_matrix_(map.channels, map.height, map.width, &map);
}

// H and W are checked but do not set the filter's size, which is square and comes from the
// configuration. The weights start at zero unless the method is randn.
bool CudaRuntimeBackend::init_filter_weights_(int32_t C, int32_t H, int32_t W,
                                              const cv::Rect_<float>& /*box*/) {
  if (H <= 0 || W <= 0 || C <= 0) return false;
  filter_channels_ = C;
  filter_height_ = std::max(config_.filter_size, 1);
  filter_width_ = filter_height_;
  const size_t taps = static_cast<size_t>(filter_height_) * filter_width_;
  filter_weights_.assign(static_cast<size_t>(C) * taps, 0.0f);
  if (lower(config_.filter_init_method) == "randn") {
    const float product = static_cast<float>(C) * filter_height_ * filter_width_;
    std::mt19937 rng(next_random_seed());
    // The spread is one over the number of weights, so the first responses stay small: 64 channels
    // with a 4 x 4 filter give 1024 weights and a standard deviation of about 0.001.
    std::normal_distribution<float> dist(0.0f, product > 0.0f ? 1.0f / product : 1.0f);
    for (float& v : filter_weights_) v = dist(rng);
  }
  ++filter_version_;
  return true;
}

// The filter and its dimensions are copied together under the lock, so they belong to the same
// version. The correlation then runs on the copy without holding up a thread that wants to store
// new weights.
cv::Mat CudaRuntimeBackend::classify_feature_(const FeatureMap& map) const {
  std::vector<float> filter;
  int32_t fc = 0, fh = 0, fw = 0;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    filter = filter_weights_;
    fc = filter_channels_;
    fh = filter_height_;
    fw = filter_width_;
  }
  // An empty result means the map or the filter is missing or their channel counts differ, for
  // instance after the projection was changed and the filter was not.
  if (!map.defined() || map.num != 1 || filter.empty() || fc != map.channels) return {};
  return classify_single_sample(map.data, map.channels, map.height, map.width, filter, fh, fw);
}

// Shifts cyclically, so that the pixel at (i, j) moves to (i + dy, j + dx) and what leaves one
// side enters on the other. Works for any element type because it copies bytes.
cv::Mat roll_mat(const cv::Mat& m, int dy, int dx) {
  if (m.empty()) return {};
  // Brings a shift of any size or sign into [0, rows). In C++ the remainder of a negative number
  // is negative, so for 5 rows a shift of -1 gives -1 + 5 = 4.
  dy = ((dy % m.rows) + m.rows) % m.rows;
  dx = ((dx % m.cols) + m.cols) % m.cols;
  if (dy == 0 && dx == 0) return m.clone();
  cv::Mat out(m.size(), m.type());
  for (int i = 0; i < m.rows; ++i) {
    const int ti = (i + dy) % m.rows;
    const uchar* src = m.ptr(i);
    uchar* dst = out.ptr(ti);
    const size_t elem = m.elemSize();
    // Each row is copied in two pieces: the first cols - dx elements move right, and the last dx
    // wrap round to the front. With 5 columns and dx=2, three elements move and two wrap.
    const size_t tail = static_cast<size_t>(m.cols - dx) * elem;
    std::memcpy(dst + dx * elem, src, tail);
    if (dx) std::memcpy(dst, src + tail, static_cast<size_t>(dx) * elem);
  }
  return out;
}

// Enlarges the score map to the search size by Fourier interpolation: transform, shift through the
// phase, surround the spectrum with zero high frequencies and transform back. Peaks can then be
// found between feature cells.
cv::Mat CudaRuntimeBackend::upsample_response_fft_(const cv::Mat& response) const {
  if (response.empty()) return {};
  cv::Mat r;
  response.convertTo(r, CV_32F);
  const int H = r.rows;
  const int W = r.cols;
  const int M = std::max(config_.search_size, 1);
  // A response larger than the output would not fit into the padded spectrum, so it is refused
  // with an empty result.
  if (H > M || W > M) return {};
  cv::Mat spectrum;
  // The full complex spectrum is requested, since the steps below address negative frequencies as
  // well as positive ones.
  cv::dft(r, spectrum, cv::DFT_COMPLEX_OUTPUT);
  // Moves frequency zero from the corner to (H/2, W/2), so that u and v in the loop below are
  // simply the distance from that cell. For H=4 the rows then stand for -2, -1, 0 and 1.
  spectrum = roll_mat(spectrum, H / 2, W / 2);
  // A phase that grows linearly with frequency shifts the result. A slope of pi brings input
  // position W/2 to output index 0, and an odd filter reduces this by half a cell: for W=18 the
  // position is 9 with an even filter and 8.5 with an odd one. The output is therefore cyclic
  // about its corner.
  const double ax = CV_PI * (1.0 - (W > 1 ? static_cast<double>(filter_width_ % 2) / W
                                          : static_cast<double>(filter_width_ % 2)));
  const double ay = CV_PI * (1.0 - (H > 1 ? static_cast<double>(filter_height_ % 2) / H
                                          : static_cast<double>(filter_height_ % 2)));
  for (int row = 0; row < H; ++row) {
    const int u = row - H / 2;
    cv::Vec2f* line = spectrum.ptr<cv::Vec2f>(row);
    for (int col = 0; col < W; ++col) {
      const int v = col - W / 2;
      const double phase = v * ax + u * ay;
      const double c = std::cos(phase), s = std::sin(phase);
      // Both parts are read before the cell is written, because each new part needs both old ones.
      const double re = line[col][0], im = line[col][1];
      line[col] =
          cv::Vec2f(static_cast<float>(re * c - im * s), static_cast<float>(re * s + im * c));
    }
  }
  cv::Mat big = cv::Mat::zeros(M, M, CV_32FC2);
  spectrum.copyTo(big(cv::Rect((M - W) / 2, (M - H) / 2, W, H)));
  big = roll_mat(big, (M + 1) / 2, (M + 1) / 2);
  cv::Mat out;
  cv::idft(big, out, cv::DFT_REAL_OUTPUT);
  // Neither transform is normalised, so the interpolation comes out H x W times the response;
  // divided back here so that peaks compare with thresholds on the label scale.
  out *= 1.0 / static_cast<double>(H * W);
  return out;
}

// Improves the filter and the projection together on the augmented start-up samples. The work runs
// on copies and local results, and the members are replaced only at the end, so a failure leaves
// the current pair in place.
bool CudaRuntimeBackend::optimize_joint_init_(const std::vector<const FeatureMap*>& raw,
                                              const std::vector<LabelMap>& labels,
                                              std::vector<FeatureMap>* projected,
                                              std::string* error) {
  auto fail = [error](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (raw.empty() || raw.size() != labels.size())
    return fail("joint optimization got an invalid augmented sample set");
  // The projection's output feeds the filter, so their channel counts must match. Both
  // init_projection_matrix_ and init_filter_weights_ have to run first, and with projection off
  // this call fails on the empty matrix.
  if (projection_matrix_.empty() || filter_weights_.empty() || projection_input_dim_ <= 0 ||
      projection_output_dim_ <= 0 || projection_output_dim_ != filter_channels_)
    return fail("joint optimization state is incomplete");
  const int32_t H = raw[0] ? raw[0]->height : 0;
  const int32_t W = raw[0] ? raw[0]->width : 0;
  // The samples are packed into one flat buffer below, so a sample of another shape would shift
  // the ones after it.
  for (size_t i = 0; i < raw.size(); ++i) {
    const FeatureMap* m = raw[i];
    const LabelMap& l = labels[i];
    if (!m || !m->defined() || m->num != 1 || m->channels != projection_input_dim_ ||
        m->height != H || m->width != W || !l.defined() || l.channels != 1 || l.height != H ||
        l.width != W)
      return fail("joint optimization received inconsistent augmented sample dimensions");
  }
  const int N = static_cast<int>(raw.size());
  std::vector<float> raw_values, label_values;
  raw_values.reserve(raw.size() * raw[0]->data.size());
  for (const FeatureMap* m : raw)
    raw_values.insert(raw_values.end(), m->data.begin(), m->data.end());
  for (const LabelMap& l : labels)
    label_values.insert(label_values.end(), l.data.begin(), l.data.end());
  const std::vector<float> filter = filter_weights_;
  const std::vector<float> projection = projection_matrix_;
  std::vector<float> out_filter, out_projection, values;
  {
    // One optimiser and its buffers are reused between calls, so the lock covers sizing,
    // optimising and the download. It is released before state_mutex_ is taken, and the two are
    // not held together here.
    std::lock_guard<std::mutex> lock(joint_optimizer_mutex_);
    if (!joint_optimizer_) joint_optimizer_ = std::make_unique<CudaJointOptimizer>();
    // The flag is handed over on each call, before any work starts, so that the optimiser uses the
    // current one.
    joint_optimizer_->set_cancel_flag(cancel_.get());
    std::string e;
    if (!joint_optimizer_->ensure_capacity(N, projection_input_dim_, projection_output_dim_, H, W,
                                           filter_height_, filter_width_, &e))
      return fail(e.empty() ? "CUDA joint optimizer failed to initialize buffers" : e);
    const int G = std::max(config_.init_gn_iterations, 1);
    // The configured conjugate gradient steps are a total shared among the Gauss-Newton rounds: 60
    // steps over 6 rounds give 10 each. Integer division drops a remainder, and at least one step
    // per round is kept.
    const int K = std::max(std::max(config_.init_cg_iterations, 1) / G, 1);
    if (!joint_optimizer_->optimize(
            raw_values, label_values, N, filter, projection,
            std::max(config_.filter_regularization, config_.min_filter_regularization),
            config_.projection_regularization, 1.0f / static_cast<float>(std::max(N, 1)), G, K,
            &out_filter, &out_projection, &e))
      return fail(e.empty() ? "CUDA joint optimizer failed to optimize jointly" : e);
    // Downloaded under the same lock, before another call can overwrite the optimiser's buffers.
    // It also comes before the members are replaced, so a failed download changes nothing.
    if (projected && !joint_optimizer_->download_projected_features(&values, &e))
      return fail(e.empty() ? "CUDA joint optimizer failed to export projected init features" : e);
  }
  if (projected) {
    projected->clear();
    // The values come back as one block with the samples in input order; each is cut out into a
    // map of its own.
    const size_t stride = static_cast<size_t>(projection_output_dim_) * H * W;
    for (int i = 0; i < N; ++i) {
      FeatureMap m;
      m.num = 1;
      m.channels = projection_output_dim_;
      m.height = H;
      m.width = W;
      m.data.assign(values.begin() + static_cast<std::ptrdiff_t>(i * stride),
                    values.begin() + static_cast<std::ptrdiff_t>((i + 1) * stride));
      projected->push_back(std::move(m));
    }
  }
  // Filter and projection change under one lock because they were fitted to each other. A reader
  // that takes the lock cannot see the new filter beside the old projection.
  std::lock_guard<std::mutex> lock(state_mutex_);
  projection_matrix_ = std::move(out_projection);
  filter_weights_ = std::move(out_filter);
  ++projection_version_;
  ++filter_version_;
  return true;
}

// Last step of start-up: the samples go into the memory first, because the training that follows
// reads them from there. When the joint optimisation has already produced the filter, the caller
// skips the training with already_trained.
bool CudaRuntimeBackend::finalize_init_training_(const std::vector<FeatureMap>& samples,
                                                 const std::vector<LabelMap>& labels,
                                                 int32_t iterations, bool already_trained,
                                                 InitTimings* timings, std::string* error) {
  if (!timings) {
    if (error) *error = "missing init timings state";
    return false;
  }
  auto t0 = std::chrono::steady_clock::now();
  const bool filled = batch_init_memory_(samples, labels);
  // Times are added to what is already there, so a start-up that reaches this step more than once
  // reports the sum. The time is recorded before the result is checked, so it includes failed
  // attempts.
  timings->memory_init += ms_since(t0);
  if (!filled) {
    if (error) *error = "failed to initialize non-Torch training memory";
    return false;
  }
  if (!already_trained) {
    t0 = std::chrono::steady_clock::now();
    const bool trained =
        train_filter_from_memory_(iterations, config_.sample_memory_size, nullptr, nullptr);
    timings->memory_train += ms_since(t0);
    if (!trained) {
      if (error) *error = "failed to optimize initial classifier";
      return false;
    }
  }
  if (error) error->clear();
  return true;
}

// Reports the sizes of the filled memory and the time of each stage, so it belongs after
// finalize_init_training_ has succeeded. aug_cpu is not measured separately; it is the sum of the
// shift, flip, blur, rotate and dropout_prep times printed after it.
void CudaRuntimeBackend::log_init_ready_(const cv::Rect_<int>& box, cv::Size_<int> image_size,
                                         const InitTimings& t) {
  std::fprintf(stderr,
               "[CudaRuntimeBackend] init ready: samples=%d feature=[1,%d,%d,%d] label=[1,%d,%d]\n",
               num_stored_samples_, memory_channels_, memory_height_, memory_width_, label_height_,
               label_width_);
  std::fprintf(stderr,
               "[CudaRuntimeBackend] init timing cpu: total=%.1fms wait_prev_train=%.1f "
               "runtime=%.1f template_patch=%.1f template_host=%.1f template_device=%.1f "
               "projection_init=%.1f filter_init=%.1f aug_cpu=%.1f shift=%.1f flip=%.1f "
               "blur=%.1f rotate=%.1f dropout_prep=%.1f path=%s\n",
               t.total, t.wait_prev_train, t.runtime, t.template_patch, t.template_host,
               t.template_device, t.projection_init, t.filter_init,
               t.shift + t.flip + t.blur + t.rotate + t.dropout_prep, t.shift, t.flip, t.blur,
               t.rotate, t.dropout_prep, t.path.c_str());
  std::fprintf(stderr,
               "[CudaRuntimeBackend] init timing path: direct_labels=%.1f direct_trt=%.1f "
               "direct_preload=%.1f direct_dropout=%.1f joint_opt=%.1f direct_filter_train=%.1f "
               "projected_download=%.1f host_aug_feat=%.1f host_dropout=%.1f host_labels=%.1f "
               "host_project=%.1f memory_init=%.1f memory_train=%.1f template_only=%.1f\n",
               t.direct_labels, t.direct_trt, t.direct_preload, t.direct_dropout, t.joint_opt,
               t.direct_filter_train, t.projected_download, t.host_aug_feat, t.host_dropout,
               t.host_labels, t.host_project, t.memory_init, t.memory_train, t.template_only);
  // The start-up row has no measured scores, so it carries fixed ones: full score, no second peak
  // and a relative scale of 1. The box is brought inside the image first.
  trace_("init_ok", "ok_memory_ready", clamp_rect(box, image_size), 1.0f, 1.0f, 0.0f, 1.0f,
         target_scale_);
}

}  // namespace brisal_tracker::tracking_runtime::tracker::atom
